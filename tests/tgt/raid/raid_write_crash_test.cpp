// The promise of the mirrored write under a crash: a primary in another
// process (raid_write_probe) writes a mirrored stream to a storing peer in
// this process and is killed with -9 at a random moment; brought up from
// its device file, every LB on which its tooth and the peer's copy differ
// is ACTIVE-dirty, so a rebuild copies it. A few kills here;
// KAV_RAID_WRITE_CRASH_ROUNDS=N runs N.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cont/cont.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(peerLayers_G, new KavTestPeerLayersEnv());

namespace {

// As the probe has them.
constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3505;
constexpr TgtId kPeer = 0x78;
constexpr UINT32 kTeeth = 8;
constexpr HeadId kHead = 0x24;
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x3;
constexpr VTreeId kTree = 0xD;

class RaidWriteCrashTest : public testing::Test {
protected:
    void SetUp() override
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>("raidcrash_env", 1ull << 20);
        head_.Init();
        env_.Add(kTree);
        kavUmt_Run([&] { head_.Register(env_.RootObj(), kHead, kTree); });
        peer_.Start(kPeer);
    }
    void TearDown() override
    {
        EXPECT_TRUE(peer_.Stop());
        kavUmt_Run([&] { head_.Destroy(env_.RootObj()); });
    }

    // One run of the probe killed after about `writes` mirrored writes
    // (bHold: the peer takes the last one and never answers, so the kill
    // finds it written here only); the number of LB found different.
    size_t Round(UINT32 seed, int writes, bool bHold)
    {
        KavTestPeerStore store(kavTest_TmpPath("raidcrash_store"));
        store.Attach(&peer_);
        const std::string path = kavTest_TmpPath("raidcrash_dev");
        raidTest_NewFile(path);
        KavTestProcess proc = kavTest_Start({std::string(KAV_PROBE_DIR) + "/raid_write_probe", path,
                                             std::to_string(kComb), std::to_string(peer_.port),
                                             std::to_string(seed)});
        bool bReached = true;
        if (bHold) {
            bReached = kavUmt_WaitUntil([&] { return store.Served(TGT_MSG_TYPE__IO_WRITE_SEC) >= writes - 1; }, 20000);
            KavTestPeerAnswer silent;
            silent.bSilent = true;
            store.Script(TGT_MSG_TYPE__IO_WRITE_SEC, silent);
        }
        bReached = bReached &&
                   kavUmt_WaitUntil([&] { return store.Served(TGT_MSG_TYPE__IO_WRITE_SEC) >= writes; }, 20000);
        if (bHold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the local write lands
        }
        kill(proc.pid, SIGKILL);
        const KavTestRunResult r = kavTest_Wait(proc, 10000);
        EXPECT_TRUE(bReached) << r.out << r.err;
        EXPECT_EQ(r.status, -1) << "the probe must end by the kill: " << r.out << r.err;

        Phy phy = {};
        BOOL bPhy = FALSE;
        File file = {};
        BOOL bFile = FALSE;
        PhyDev *pDev = nullptr;
        RaidComb comb{};
        BOOL bComb = FALSE;
        raidTest_StartDevice(env_.RootObj(), &phy, &bPhy, &file, &bFile, path, kTgt, kDevId, FALSE, &pDev);
        size_t differ = 0;
        if (pDev != nullptr) {
            kavUmt_Run([&] {
                raidComb_Init(&comb, env_.RootObj(), nullptr, kComb, kPeer, 0, 1, FALSE);
                bComb = raidComb_AllocComb(&comb, kComb, kDevId, &phy, pDev, nullptr, FALSE);
            });
            EXPECT_TRUE(bComb);
            EXPECT_EQ(comb.raidCombInitState, RAID_COMB_INIT_STATE__FOUND_ON_DEV);
            for (UINT32 pos = 0; pos < kTeeth && bComb; pos++) {
                differ += CheckTooth(&comb, pDev, path, &store, pos);
            }
        }
        kavUmt_Run([&] {
            raidTest_StopComb(&comb, bComb, &phy);
            raidTest_StopDevice(&phy, bPhy, &file, bFile, pDev);
        });
        unlink(path.c_str());
        return differ;
    }

    // The LB of one position where this side and the peer differ, each of
    // which must be ACTIVE-dirty.
    size_t CheckTooth(RaidComb *pComb, PhyDev *pDev, const std::string &path, KavTestPeerStore *pStore, UINT32 pos)
    {
        PhyToothList *pList = phyComb_GetToothList(&pComb->phyComb, pos);
        EXPECT_TRUE(pList != nullptr && !phyToothList_IsEmpty(pList)) << "position " << pos;
        if (pList == nullptr || phyToothList_IsEmpty(pList)) {
            return 0;
        }
        const PhyToothIndex t = phyToothList_GetFirst(pList);
        std::vector<UINT8> local((size_t)PHY_DEV__TOOTH_LBS * 512);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        const off_t at = (off_t)(pDev->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS) * 512;
        EXPECT_EQ(pread(fd, local.data(), local.size(), at), (ssize_t)local.size());
        close(fd);
        const std::vector<UINT8> remote = pStore->Data(kComb, pos << 11, PHY_DEV__TOOTH_LBS);
        size_t differ = 0;
        for (UINT32 lb = 0; lb < PHY_DEV__TOOTH_LBS; lb++) {
            if (memcmp(local.data() + (size_t)lb * 512, remote.data() + (size_t)lb * 512, 512) == 0) {
                continue;
            }
            differ++;
            BOOL bClean = TRUE;
            kavUmt_Run([&] {
                bClean = phyComb_IsRangeDrlReset(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, pos, 1, lb, 1);
            });
            EXPECT_FALSE(bClean) << "position " << pos << " LB " << lb << " differs and is not dirty";
        }
        return differ;
    }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    KavTestHead head_;
    KavTestPeer peer_;
};

TEST_F(RaidWriteCrashTest, EveryLbWhereTheCopiesDifferAfterAKillIsDirty)
{
    const char *pRounds = getenv("KAV_RAID_WRITE_CRASH_ROUNDS");
    const int rounds = pRounds != nullptr ? atoi(pRounds) : 3;
    std::mt19937 rng(std::random_device{}());
    size_t differ = 0;
    for (int i = 0; i < rounds && !HasFailure(); i++) {
        const UINT32 seed = rng();
        const int writes = 5 + (int)(rng() % 60);
        const bool bHold = i % 2 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(writes) + " writes" +
                     (bHold ? ", the last one held" : ""));
        differ += Round(seed, writes, bHold);
    }
    // A held write is on this side only: the check had something to check.
    EXPECT_GT(differ, 0u);
    RecordProperty("differentLbs", (int)differ);
}

} // namespace
