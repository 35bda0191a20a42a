// The mirrored comb on a real device file: teeth freed onto its pending-free
// list reach the device's free list only once their release is on the
// device (a failed harden keeps them pending, a device in error writes
// nothing, destruction hands over only hardened teeth), and a comb left by a
// process killed with -9 (raid_comb_probe) is checked at its first access:
// dirty logs move a PRIMARY comb to NORMAL_NEED_REBUILD with a report to the
// manager, clean logs only end its init, and teeth freed but never hardened
// were not reused.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_head.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt/raid/tooth_map_seam.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5a;
constexpr UINT64 kDevId = 0x3401;
constexpr HeadId kHead = 0x21;
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x1;
constexpr VTreeId kTree = 0xA;
constexpr TgtId kPeer = 0x77;

class RaidCombDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>("raidcomb_env", 1ull << 20);
        file_SetIoSeam(ToothMapSeam, nullptr);
        raidTest_RecordReports(env_.RootObj(), kTgt);
        head_.Init();
    }
    void TearDown() override
    {
        failToothMap_G = false;
        kavUmt_Run([&] {
            raidTest_StopComb(&comb_, bComb_, &phy_);
            head_.Destroy(env_.RootObj());
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        file_SetIoSeam(nullptr, nullptr);
        raidTest_StopRecordingReports(env_.RootObj());
        unlink(path_.c_str());
    }

    // A sparse 4-GiB file, formatted by this process (bNew) or by the probe
    // in the given mode.
    void NewFile()
    {
        path_ = kavTest_TmpPath("raidcomb_dev");
        raidTest_NewFile(path_);
    }
    std::string Probe(const char *pMode)
    {
        NewFile();
        KavTestRunResult r =
            kavTest_Run({std::string(KAV_PROBE_DIR) + "/raid_comb_probe", path_, std::to_string(kComb), pMode});
        EXPECT_EQ(r.status, -1) << "the probe must end by SIGKILL: " << r.out << r.err;
        return r.out;
    }
    void StartDevice(BOOL bNew)
    {
        raidTest_StartDevice(env_.RootObj(), &phy_, &bPhy_, &file_, &bFile_, path_, kTgt, kDevId, bNew, &pDev_);
    }
    // A head whose first two columns (positions 0..15) belong to one thick tree.
    void RegisterHead()
    {
        env_.Add(kTree);
        kavUmt_Run([&] { head_.Register(env_.RootObj(), kHead, kTree); });
    }
    // bFinish: a new comb's allocation is finished here rather than at its
    // first access.
    void PlaceComb(RaidCombInitState expect, ContDev *pContDev = nullptr, bool bFinish = true)
    {
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            raidComb_Init(&comb_, env_.RootObj(), nullptr, kComb, kPeer, 0, 1, FALSE);
            bRes = raidComb_AllocComb(&comb_, kComb, kDevId, &phy_, pDev_, pContDev, FALSE);
            if (bRes && expect == RAID_COMB_INIT_STATE__NEW && bFinish) {
                phyComb_AllocCombDone(&comb_.phyComb, &phy_);
            }
        });
        ASSERT_TRUE(bRes);
        bComb_ = TRUE;
        EXPECT_EQ(comb_.raidCombInitState, expect);
    }
    PhyToothIndex Link(UINT32 pos)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&comb_.phyComb, nullptr, pos << 11, 2, 2, t, TRUE, FALSE, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
        return t;
    }
    void FreePending(UINT32 pos, PhyToothIndex t)
    {
        kavUmt_Run([&] {
            raidComb_LockComb(&comb_);
            EXPECT_EQ(raidComb_FreeToothPending(&comb_, nullptr, pos << 11, t), MOS_RC__SUCCESS);
            raidComb_UnlockComb(&comb_);
        });
    }
    Mos_RC Harden()
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_HardenPendingFreeListIfNeeded(&comb_); });
        return rc;
    }
    std::set<PhyToothIndex> FreeList()
    {
        std::set<PhyToothIndex> out;
        kavUmt_Run([&] {
            PhyToothMap *pMap = &pDev_->toothMap;
            MosFastlockGuard guard(&pMap->mapFastlock);
            for (PhyToothIndex t = phyToothList_GetFirst(&pMap->toothFreeList); t != PHY_TOOTH_INDEX__INVALID;
                 t = pMap->pTeethArray[t].next) {
                out.insert(t);
            }
        });
        return out;
    }
    // The record of tooth t as the device holds it.
    PhyToothData OnDisk(PhyToothIndex t)
    {
        PhyToothData rec = {};
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &rec, sizeof(rec), (off_t)PHY_DEV__TEETH_MAP_OFFSET * 512 + (off_t)t * sizeof(rec)),
                  (ssize_t)sizeof(rec));
        close(fd);
        return rec;
    }
    std::vector<VtoOnDev> Stamps(UINT32 pos)
    {
        std::vector<VtoOnDev> out(PHY_COMB__MAX_TEETH_PER_POS);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(&comb_.phyComb, pos << 11, out.data()); });
        out.resize(n);
        return out;
    }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    KavTestHead head_;
    Phy phy_ = {};
    BOOL bPhy_ = FALSE;
    File file_ = {};
    BOOL bFile_ = FALSE;
    PhyDev *pDev_ = nullptr;
    RaidComb comb_{};
    BOOL bComb_ = FALSE;
    std::string path_;
};

bool Disjoint(const std::set<PhyToothIndex> &a, const std::vector<PhyToothIndex> &b)
{
    return std::none_of(b.begin(), b.end(), [&](PhyToothIndex t) { return a.count(t) != 0; });
}

// ---- Pending-free teeth
// ----------------------------------------------------------------

TEST_F(RaidCombDevTest, FreedTeethStayPendingUntilAHardenSucceeds)
{
    NewFile();
    StartDevice(TRUE);
    PlaceComb(RAID_COMB_INIT_STATE__NEW);
    std::vector<PhyToothIndex> teeth;
    for (UINT32 pos = 0; pos < 3; pos++) {
        teeth.push_back(Link(pos));
    }
    // Nothing pending: nothing written.
    mapWrites_G = 0;
    EXPECT_EQ(Harden(), MOS_RC__SUCCESS);
    EXPECT_EQ(mapWrites_G, 0);

    FreePending(0, teeth[0]);
    FreePending(1, teeth[1]);
    EXPECT_TRUE(raidComb_HasPendingFreeList(&comb_));
    EXPECT_TRUE(Disjoint(FreeList(), teeth));

    // The release cannot be written: the teeth stay off the free list, and a
    // tooth taken meanwhile is none of them.
    failToothMap_G = true;
    EXPECT_EQ(Harden(), MOS_RC__IO_HARD_ERROR);
    EXPECT_TRUE(raidComb_HasPendingFreeList(&comb_));
    EXPECT_TRUE(Disjoint(FreeList(), teeth));
    EXPECT_EQ(COMBTID__GET_COMBID(OnDisk(teeth[0]).combTId), kComb);
    failToothMap_G = false;
    const PhyToothIndex other = Link(5);
    EXPECT_EQ(std::count(teeth.begin(), teeth.end(), other), 0);
    FreePending(2, teeth[2]); // joins the teeth still waiting

    mapWrites_G = 0;
    EXPECT_EQ(Harden(), MOS_RC__SUCCESS);
    EXPECT_GT(mapWrites_G, 0);
    EXPECT_FALSE(raidComb_HasPendingFreeList(&comb_));
    const std::set<PhyToothIndex> free = FreeList();
    for (PhyToothIndex t : teeth) {
        EXPECT_EQ(free.count(t), 1u) << t;
        EXPECT_EQ(OnDisk(t).combTId, 0u) << t;
    }
}

TEST_F(RaidCombDevTest, ADeviceInErrorIsNotWrittenAndItsTeethStayPending)
{
    NewFile();
    StartDevice(TRUE);
    std::unique_ptr<ContDev> pContDev(new ContDev{});
    PlaceComb(RAID_COMB_INIT_STATE__NEW, pContDev.get());
    const PhyToothIndex t = Link(0);
    FreePending(0, t);
    pContDev->deviceErrorState = CONT_DEV_STATE__WRITE_ERROR;
    mapWrites_G = 0;
    EXPECT_EQ(Harden(), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(mapWrites_G, 0);
    EXPECT_TRUE(raidComb_HasPendingFreeList(&comb_));
    EXPECT_EQ(FreeList().count(t), 0u);
    pContDev->deviceErrorState = 0;
    EXPECT_EQ(Harden(), MOS_RC__SUCCESS);
    EXPECT_EQ(FreeList().count(t), 1u);
}

class RaidCombDevDestroy : public RaidCombDevTest, public testing::WithParamInterface<bool> {};

TEST_P(RaidCombDevDestroy, HandsOverOnlyHardenedTeeth)
{
    const bool bFail = GetParam();
    NewFile();
    StartDevice(TRUE);
    PlaceComb(RAID_COMB_INIT_STATE__NEW);
    const PhyToothIndex t = Link(0);
    FreePending(0, t);
    kavUmt_Run([&] {
        raidComb_PrepareDestroy(&comb_);
        raidComb_FreeComb(&comb_, &phy_);
    });
    failToothMap_G = bFail;
    kavUmt_Run([&] { raidComb_Destroy(&comb_); });
    failToothMap_G = false;
    bComb_ = FALSE;
    EXPECT_EQ(FreeList().count(t), bFail ? 0u : 1u);
    EXPECT_EQ(OnDisk(t).combTId == 0, !bFail);
}

INSTANTIATE_TEST_SUITE_P(Harden, RaidCombDevDestroy, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Fails" : "Succeeds"; });

// A new comb finishes its allocation at its first access, and only once its
// head is known: the used columns of a thick tree get their teeth then.
TEST_F(RaidCombDevTest, ANewCombFinishesItsAllocationAtAFirstAccessThatFindsItsHead)
{
    NewFile();
    StartDevice(TRUE);
    PlaceComb(RAID_COMB_INIT_STATE__NEW, nullptr, false);
    BOOL bRes = TRUE;
    kavUmt_Run([&] { bRes = raidComb_FirstAccess(&comb_, &phy_); });
    EXPECT_FALSE(bRes);
    EXPECT_EQ(comb_.raidCombInitState, RAID_COMB_INIT_STATE__NEW);
    RegisterHead();
    kavUmt_Run([&] { bRes = raidComb_FirstAccess(&comb_, &phy_); });
    EXPECT_TRUE(bRes);
    EXPECT_EQ(comb_.raidCombInitState, RAID_COMB_INIT_STATE__INIT);
    const std::vector<VtoOnDev> s = Stamps(15);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].vtoId, 1u);
    EXPECT_TRUE(Stamps(16).empty());
    EXPECT_TRUE(raidTestReports_G.empty());
}

// ---- After a kill -9
// ----------------------------------------------------------------------

class RaidCombDevRestart : public RaidCombDevTest, public testing::WithParamInterface<const char *> {};

// A PRIMARY comb with dirty bits moves to NORMAL_NEED_REBUILD with a report
// at its first access; with clean logs only its init state changes.
TEST_P(RaidCombDevRestart, FirstAccessChecksTheDirtyLogsOfACombLeftByAKill)
{
    const char *pMode = GetParam();
    const bool bDirty = strcmp(pMode, "dirty") == 0;
    Probe(pMode);
    StartDevice(FALSE);
    RegisterHead();
    PlaceComb(RAID_COMB_INIT_STATE__FOUND_ON_DEV);
    EXPECT_EQ(Stamps(0).size(), 1u);
    // As ADD_COMB carrying the comb's states leaves it.
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.combGenNum = 3;
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    const UINT64 counter = comb_.pRebuild->rudStateCounter;
    BOOL bRes = FALSE;
    kavUmt_Run([&] { bRes = raidComb_FirstAccess(&comb_, &phy_); });
    EXPECT_TRUE(bRes);
    EXPECT_EQ(comb_.raidCombInitState, RAID_COMB_INIT_STATE__INIT);
    EXPECT_EQ(comb_.pRebuild->combRaidState, bDirty ? COMB_RAID_STATE__NORMAL_NEED_REBUILD : COMB_RAID_STATE__NORMAL);
    EXPECT_EQ(comb_.pRebuild->rudStateCounter, counter + (bDirty ? 1 : 0));
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
    {
        std::lock_guard<std::mutex> g(raidTestReportsMu_G);
        ASSERT_EQ(raidTestReports_G.size(), bDirty ? 1u : 0u);
        if (bDirty) {
            EXPECT_EQ(raidTestReports_G[0].combId, kComb);
            EXPECT_EQ(raidTestReports_G[0].primaryTgtGenNum, 3u);
            EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__NORMAL_NEED_REBUILD);
            EXPECT_EQ(raidTestReports_G[0].raidState.raidTgtId, kPeer);
        }
    }
    // The restarted comb admits I/O of its generation only, and a second
    // access changes nothing.
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_IsIoValid(&comb_, TRUE, 3); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    kavUmt_Run([&] { rc = raidComb_IsIoValid(&comb_, TRUE, 2); });
    EXPECT_EQ(rc, MOS_RC__IO_FAULT_WRONG_COMB_GEN);
    kavUmt_Run([&] { bRes = raidComb_FirstAccess(&comb_, &phy_); });
    EXPECT_TRUE(bRes);
    EXPECT_EQ(comb_.pRebuild->rudStateCounter, counter + (bDirty ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Logs, RaidCombDevRestart, testing::Values("dirty", "clean"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST_F(RaidCombDevTest, AKillBetweenFreeAndHardenReusesNoTooth)
{
    std::istringstream out(Probe("free"));
    std::set<PhyToothIndex> freed;
    std::vector<PhyToothIndex> taken;
    std::string word;
    PhyToothIndex t = 0;
    while (out >> word >> t) {
        (word == "freed" ? (void)freed.insert(t) : taken.push_back(t));
    }
    ASSERT_EQ(freed.size(), 4u);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_TRUE(Disjoint(freed, taken));
    // After the restart every tooth has one owner: the new teeth hold the
    // new stamps, and a freed tooth is either free or still the old version.
    StartDevice(FALSE);
    RegisterHead();
    PlaceComb(RAID_COMB_INIT_STATE__FOUND_ON_DEV);
    for (UINT32 pos = 4; pos < 8; pos++) {
        const std::vector<VtoOnDev> s = Stamps(pos);
        ASSERT_EQ(s.size(), 1u) << pos;
        EXPECT_EQ(s[0].vtoId, 3u);
        EXPECT_EQ(s[0].time, 3u);
    }
    for (UINT32 pos = 0; pos < 4; pos++) {
        for (const VtoOnDev &v : Stamps(pos)) {
            EXPECT_EQ(v.vtoId, 2u) << pos;
        }
    }
    for (PhyToothIndex n : taken) {
        const PhyToothData rec = OnDisk(n);
        EXPECT_EQ(rec.devVto.vtoId, 3u) << n;
    }
}

} // namespace
