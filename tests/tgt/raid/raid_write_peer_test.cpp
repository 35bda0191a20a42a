// The mirrored write and trim with their peers over loopback: a comb on a
// real device file (O_DIRECT, libaio) sends to a storing test peer in this
// process through the root object's own messaging instance. What a peer
// acknowledged is in its file; a peer that fails is retried about a second
// apart within the total time, the local write never twice; a failure
// becomes the state change the manager allows, reported before the answer;
// a peer without room drops a new tooth, but on an existing tooth it took
// the partner out of step and the write fails.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_vtree.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "raid_write_fixture.h"
#include "rcache/rcache.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt/raid/raid_peer_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(peerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3503;
constexpr CombId kComb = ((UINT64)0x23 << 15) | 0x2;
constexpr VTreeId kTree = 0xC;
constexpr TgtId kPeer = 0x78;
constexpr TgtId kHolder = 0x79;
constexpr CombGenNum kGen = 7;

std::atomic<int> dataWrites_G{0};
std::atomic<bool> failData_G{false};
UINT64 teethOffset_G = ~0ull;

Mos_RC CountingSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (!bWrite || offsetInLbs < teethOffset_G) {
        return MOS_RC__SUCCESS;
    }
    dataWrites_G++;
    return failData_G ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

std::atomic<Mos_RC> permit_G{MOS_RC__SUCCESS};
Mos_RC ScriptedPermit(Cont *, TgtId)
{
    return permit_G.load();
}

using Buf = RaidTestBuf;

KavTestPeerAnswer Code(Mos_RC rc, int delayMs = 0)
{
    KavTestPeerAnswer a;
    a.code = rc;
    a.delayMs = delayMs;
    return a;
}

class RaidWritePeerTest : public RaidWriteFixture {
protected:
    explicit RaidWritePeerTest(bool bHolder = false) : bHolder_(bHolder) {}

    void SetUp() override
    {
        savedTimeLimit_ = tgtInitParam_G.ioTimeLimit;
        dataWrites_G = 0;
        failData_G = false;
        permit_G = MOS_RC__SUCCESS;
        raid_SetDegradePermitSource(ScriptedPermit);
        StartComb({"raidpeer", kTgt, kDevId, kComb, kTree, kPeer, bHolder_ ? kHolder : 0, kGen});
        if (HasFatalFailure()) {
            return;
        }
        teethOffset_G = pDev_->teethOffsetInLbs;
        store_ = std::make_unique<KavTestPeerStore>(kavTest_TmpPath("raidpeer_store"));
        peer_.Start(kPeer);
        store_->Attach(&peer_);
        contNet_.Start(env_.RootObj(), kTgt);
        ASSERT_TRUE(contNet_.AddPeer(kPeer, peer_.port));
        if (bHolder_) {
            holderStore_ = std::make_unique<KavTestPeerStore>(kavTest_TmpPath("raidpeer_holder"));
            holder_.Start(kHolder);
            holderStore_->Attach(&holder_);
            ASSERT_TRUE(contNet_.AddPeer(kHolder, holder_.port));
        }
        file_SetIoSeam(CountingSeam, nullptr);
    }
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        EXPECT_TRUE(contNet_.Stop());
        EXPECT_TRUE(peer_.Stop());
        if (bHolder_) {
            EXPECT_TRUE(holder_.Stop());
        }
        StopComb();
        tgtInitParam_G.ioTimeLimit = savedTimeLimit_;
    }

    Mos_RC WriteIn(PhyToothIndex t, UINT32 offsetInComb, UINT32 sizeInLbs, const void *pData,
                   PhyCombTooth *pNew = nullptr, BOOL bZero = FALSE)
    {
        WrIoFlags f = {};
        f.bPrimary = 1;
        f.bNewTooth = pNew != nullptr ? 1 : 0;
        f.bZeroWrite = bZero ? 1 : 0;
        BOOL bLimiter = FALSE;
        return raidComb_Write(env_.RootObj(), &comb_, nullptr, (void *)pData, nullptr, t, offsetInComb, sizeInLbs,
                              kGen, COPY_TYPE__NONE, pNew, 0, pTree_, &bLimiter, f);
    }
    Mos_RC Write(PhyToothIndex t, UINT32 offsetInComb, UINT32 sizeInLbs, const void *pData,
                 PhyCombTooth *pNew = nullptr, BOOL bZero = FALSE)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = WriteIn(t, offsetInComb, sizeInLbs, pData, pNew, bZero); });
        return rc;
    }
    Mos_RC Trim(PhyToothIndex t, UINT32 pos)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_Trim(env_.RootObj(), &comb_, t, pos << 11, kGen, TRUE, pTree_, nullptr); });
        return rc;
    }
    bool HasTooth(UINT32 pos)
    {
        PhyToothList *pList = phyComb_GetToothList(&comb_.phyComb, pos);
        return pList != nullptr && !phyToothList_IsEmpty(pList);
    }
    // The requests of one type the peer got, in order.
    static std::vector<KavTestPeerRequest> Of(KavTestPeer &peer, UINT32 type)
    {
        std::vector<KavTestPeerRequest> out;
        for (const KavTestPeerRequest &r : peer.Requests()) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }
    static TgtReq_IoWriteSec WriteHeader(const KavTestPeerRequest &r)
    {
        TgtReq_IoWriteSec h = {};
        memcpy(&h, r.body.data(), sizeof(h));
        return h;
    }

    bool bHolder_;
    UINT64 savedTimeLimit_ = 0;
    RaidTestContNet contNet_;
    KavTestPeer peer_;
    std::unique_ptr<KavTestPeerStore> store_;
    KavTestPeer holder_;
    std::unique_ptr<KavTestPeerStore> holderStore_;
};

// ---- The wire ------------------------------------------------------------------------

// Each kind of request to its message type and receive group, with what the
// peer must keep; a write acknowledged by a NORMAL partner leaves no bits.
TEST_F(RaidWritePeerTest, EachKindGoesToItsTypeAndGroupAndThePeerKeepsIt)
{
    const PhyToothIndex t1 = Link(1);
    const PhyToothIndex t2 = Link(2);
    auto small = Pattern(8, 1);
    auto whole = Pattern(2048, 2);

    ASSERT_EQ(Write(t1, (1u << 11) + 16, 8, small.get()), MOS_RC__SUCCESS);
    ASSERT_EQ(Write(t2, 2u << 11, 2048, whole.get()), MOS_RC__SUCCESS);
    auto writes = Of(peer_, TGT_MSG_TYPE__IO_WRITE_SEC);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].grpId, RAID__PEER_GROUP_MAIN);
    EXPECT_EQ(writes[0].body.size(), sizeof(TgtReq_IoWriteSec) + 8 * 512);
    EXPECT_EQ(writes[1].grpId, RAID__PEER_GROUP_TOOTH);
    const TgtReq_IoWriteSec h = WriteHeader(writes[0]);
    EXPECT_EQ(h.combId, kComb);
    EXPECT_EQ(h.combGenNum, kGen);
    EXPECT_EQ(h.devVto.vtoId, 2u);
    EXPECT_EQ(h.devVto.time, 2u);
    EXPECT_EQ(h.flags, TGT_IO_WR__NONE);
    EXPECT_EQ(store_->Data(kComb, (1u << 11) + 16, 8), Bytes(small, 8));
    EXPECT_EQ(store_->Data(kComb, 2u << 11, 2048), Bytes(whole, 2048));
    EXPECT_EQ(OnDisk(t1, 16, 8), Bytes(small, 8));
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 1));
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 2));
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(raidTestReports_G.empty());
    EXPECT_EQ(raidDbgCounters_G.asyncWriteSec, 0);

    // A zero write travels as its header alone, asking the peer to obfuscate.
    Buf zero((UINT8 *)aligned_alloc(4096, 8 * 512));
    memset(zero.get(), 0, 8 * 512);
    ASSERT_EQ(Write(t1, (1u << 11) + 16, 8, zero.get(), nullptr, TRUE), MOS_RC__SUCCESS);
    auto zeros = Of(peer_, TGT_MSG_TYPE__IO_WRITE_SEC_ZERO);
    ASSERT_EQ(zeros.size(), 1u);
    EXPECT_EQ(zeros[0].grpId, RAID__PEER_GROUP_MAIN);
    EXPECT_EQ(zeros[0].body.size(), sizeof(TgtReq_IoWriteSec));
    EXPECT_EQ(WriteHeader(zeros[0]).flags, TGT_IO_WR__SEC_DO_OBFUSCATE);
    EXPECT_EQ(store_->Data(kComb, (1u << 11) + 16, 8), std::vector<UINT8>(8 * 512, 0));

    // A trim: the peer first, then the local tooth, header only.
    ASSERT_EQ(Trim(t2, 2), MOS_RC__SUCCESS);
    auto trims = Of(peer_, TGT_MSG_TYPE__TRIM_SEC);
    ASSERT_EQ(trims.size(), 1u);
    EXPECT_EQ(trims[0].grpId, RAID__PEER_GROUP_MAIN);
    EXPECT_EQ(trims[0].body.size(), sizeof(TgtReq_TrimSec));
    EXPECT_EQ(store_->Data(kComb, 2u << 11, 2048), std::vector<UINT8>(2048 * 512, 0));
    EXPECT_FALSE(HasTooth(2));
}

// ---- Retries ---------------------------------------------------------------------------

// A partner failing twice (once saying it timed out) and then keeping the
// write: three attempts about a second apart, the local write once.
TEST_F(RaidWritePeerTest, APartnerThatFailsTwiceGetsThreeAttemptsAndTheLocalWriteIsDoneOnce)
{
    const PhyToothIndex t = Link(3);
    auto data = Pattern(16, 3);
    // What one local write costs the device.
    ASSERT_EQ(Write(t, (3u << 11) + 40, 16, data.get()), MOS_RC__SUCCESS);
    const int oneWrite = dataWrites_G.exchange(0);
    store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__TIMEOUT));
    store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__IO_NET_ERROR));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Write(t, (3u << 11) + 40, 16, data.get()), MOS_RC__SUCCESS);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(store_->Served(TGT_MSG_TYPE__IO_WRITE_SEC), 4);
    EXPECT_EQ(dataWrites_G, oneWrite);
    EXPECT_TRUE(contNet_.Hiccups(kPeer));
    auto writes = Of(peer_, TGT_MSG_TYPE__IO_WRITE_SEC);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_NE(WriteHeader(writes[1]).randId, WriteHeader(writes[3]).randId);
    EXPECT_EQ(store_->Data(kComb, (3u << 11) + 40, 16), Bytes(data, 16));
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 3));
}

// With a total time of one second, a partner whose answer takes 1.5 s gets
// no second attempt; its timeout counts as a network error, so the granted
// permit degrades it and the write stands on the local copy.
TEST_F(RaidWritePeerTest, APartnerSlowerThanTheTotalTimeIsNotTriedAgain)
{
    tgtInitParam_G.ioTimeLimit = 1000;
    const PhyToothIndex t = Link(4);
    auto data = Pattern(8, 4);
    store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__TIMEOUT, 1500));
    ASSERT_EQ(Write(t, 4u << 11, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(store_->Served(TGT_MSG_TYPE__IO_WRITE_SEC), 1);
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    ASSERT_EQ(raidTestReports_G.size(), 1u);
    EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 4, 0, 8));
}

// ---- Failures and the manager's permit ----------------------------------------------------

// The partner misses the write on every attempt: the permit decides.
TEST_F(RaidWritePeerTest, APermitDecidesWhatAPartnerThatMissedTheWriteBecomes)
{
    tgtInitParam_G.ioTimeLimit = 1000;
    struct Case {
        Mos_RC permit;
        CombRAIDState after;
        Mos_RC answer;
    } cases[] = {
        {MOS_RC__SUCCESS, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, MOS_RC__SUCCESS},
        {MOS_RC__RETRY, COMB_RAID_STATE__NORMAL_NEED_REBUILD, MOS_RC__IO_HARD_ERROR},
        {MOS_RC__ABORTED, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, MOS_RC__IO_HARD_ERROR},
    };
    UINT32 pos = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(MOS_RC__GET_STR(c.permit));
        Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
        permit_G = c.permit;
        raidTestReports_G.clear();
        const PhyToothIndex t = Link(pos);
        auto data = Pattern(8, (UINT8)pos);
        store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__IO_NET_ERROR), 3);
        EXPECT_EQ(Write(t, pos << 11, 8, data.get()), c.answer);
        EXPECT_EQ(comb_.pRebuild->combRaidState, c.after);
        // Reported before the write answered.
        ASSERT_EQ(raidTestReports_G.size(), 1u);
        EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)c.after);
        EXPECT_EQ(OnDisk(t, 0, 8), Bytes(data, 8));
        EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos, 0, 8));
        EXPECT_EQ(comb_.inFlightWrites, 0u);
        pos++;
    }
}

// A peer without room: a new tooth is given back and the write answers no
// space with the partner untouched; an existing tooth was written here and
// missed there, so the partner needs a rebuild and the write fails.
TEST_F(RaidWritePeerTest, NoSpaceAtThePeerDropsANewToothButFailsAWriteOfAnExistingOne)
{
    tgtInitParam_G.ioTimeLimit = 1000;
    auto data = Pattern(16, 6);
    // New tooth.
    PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
    kavUmt_Run([&] { ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, 8u << 11, &t), MOS_RC__SUCCESS); });
    PhyCombTooth nt = {PHY_TOOTH_INDEX__INVALID, t, 0, 9, 3};
    store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__IO_FAULT_NO_SPACE), 3);
    EXPECT_EQ(Write(t, (8u << 11) + 32, 16, data.get(), &nt), MOS_RC__IO_FAULT_NO_SPACE);
    EXPECT_GT(dataWrites_G, 0); // local first
    EXPECT_FALSE(HasTooth(8));
    EXPECT_FALSE(raidComb_HasPendingFreeList(&comb_));
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(raidTestReports_G.empty());

    // Existing tooth.
    const PhyToothIndex e = Link(9);
    store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__IO_FAULT_NO_SPACE), 3);
    EXPECT_EQ(Write(e, 9u << 11, 16, data.get()), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    ASSERT_EQ(raidTestReports_G.size(), 1u);
    EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 9, 0, 16));
}

// A new tooth reaches the peer only after it was written here, under its
// new stamp; one whose local write fails is sent nowhere and given back.
TEST_F(RaidWritePeerTest, ANewToothIsSentOnlyAfterItWasWrittenHere)
{
    auto data = Pattern(8, 7);
    for (bool bFail : {false, true}) {
        SCOPED_TRACE(bFail ? "failing" : "writing");
        const UINT32 pos = bFail ? 11 : 10;
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] { ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS); });
        PhyCombTooth nt = {PHY_TOOTH_INDEX__INVALID, t, 0, 9, 3};
        failData_G = bFail;
        const Mos_RC rc = Write(t, pos << 11, 8, data.get(), &nt);
        failData_G = false;
        auto writes = Of(peer_, TGT_MSG_TYPE__IO_WRITE_SEC);
        ASSERT_EQ(writes.size(), 1u); // the first case's only
        if (bFail) {
            EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
            EXPECT_FALSE(HasTooth(pos));
            EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
        } else {
            ASSERT_EQ(rc, MOS_RC__SUCCESS);
            EXPECT_EQ(WriteHeader(writes[0]).devVto.vtoId, 3u);
            EXPECT_EQ(WriteHeader(writes[0]).devVto.time, 9u);
            EXPECT_EQ(store_->Data(kComb, pos << 11, 8), Bytes(data, 8));
            EXPECT_TRUE(HasTooth(pos));
        }
    }
}

// A trim whose peer keeps refusing leaves the local tooth and still answers
// SUCCESS once the partner was marked for a rebuild.
TEST_F(RaidWritePeerTest, ATrimThatThePeerRefusesKeepsTheLocalToothAndAnswersSuccess)
{
    tgtInitParam_G.ioTimeLimit = 1000;
    const PhyToothIndex t = Link(11);
    store_->Script(TGT_MSG_TYPE__TRIM_SEC, Code(MOS_RC__RETRY), 3);
    EXPECT_EQ(Trim(t, 11), MOS_RC__SUCCESS);
    EXPECT_TRUE(HasTooth(11));
    EXPECT_GE(store_->Served(TGT_MSG_TYPE__TRIM_SEC), 2);
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    ASSERT_EQ(raidTestReports_G.size(), 1u);
}

// ---- Clearing ---------------------------------------------------------------------------

// Writes on different teeth while another write is in flight: each
// leaves its bits, and the write that ends last clears them all.
TEST_F(RaidWritePeerTest, TheBitsOfOverlappingWritesAreClearedByTheLastOne)
{
    // Fine clearing would clear each write's own range at once.
    const BOOL bFine = tgtInitParam_G.bAllowFineDrl;
    tgtInitParam_G.bAllowFineDrl = FALSE;
    const PhyToothIndex a = Link(12);
    const PhyToothIndex b = Link(13);
    auto data = Pattern(8, 8);
    comb_.inFlightWrites = 1; // a write of another tooth, not yet ended
    ASSERT_EQ(Write(a, 12u << 11, 8, data.get()), MOS_RC__SUCCESS);
    ASSERT_EQ(Write(b, 13u << 11, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 12, 0, 8));
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 13, 0, 8));
    comb_.inFlightWrites = 0;
    // The last one ends: only with the partner NORMAL are the bits cleared.
    // A degraded partner is sent nothing and the write stands on the local copy.
    Put(comb_.pRebuild, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const int sent = store_->Served(TGT_MSG_TYPE__IO_WRITE_SEC);
    ASSERT_EQ(Write(b, (13u << 11) + 8, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(store_->Served(TGT_MSG_TYPE__IO_WRITE_SEC), sent);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 12, 0, 8));
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    ASSERT_EQ(Write(b, (13u << 11) + 16, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 12));
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 13));
    EXPECT_EQ(comb_.inFlightWrites, 0u);
    tgtInitParam_G.bAllowFineDrl = bFine;
}

// ---- The synchronous repair write -------------------------------------------------------

TEST_F(RaidWritePeerTest, ARepairWriteReachesThePeerOrChangesItsState)
{
    const PhyToothIndex t = Link(14);
    auto data = Pattern(8, 9);
    struct Case {
        bool bFail;
        Mos_RC answer;
        CombRAIDState after;
    } cases[] = {
        {false, MOS_RC__SUCCESS, COMB_RAID_STATE__NORMAL},
        {true, MOS_RC__IO_HARD_ERROR, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bFail ? "refused" : "kept");
        if (c.bFail) {
            store_->Script(TGT_MSG_TYPE__IO_WRITE_SEC, Code(MOS_RC__IO_NET_ERROR));
        }
        RCacheIoBuf iob = {};
        iob.pNetBuf = data.get();
        RdIoFlags f = {};
        f.bPrimary = 1;
        BOOL bLimiter = FALSE;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = raidComb_WriteToRemote(env_.RootObj(), &comb_, comb_.pRebuild, &iob, t, (14u << 11) + 8, 8, kGen, f,
                                        kGen, 1, &bLimiter);
        });
        EXPECT_EQ(rc == MOS_RC__SUCCESS, !c.bFail);
        EXPECT_TRUE(bLimiter);
        EXPECT_EQ(comb_.pRebuild->combRaidState, c.after);
        if (!c.bFail) {
            EXPECT_EQ(store_->Data(kComb, (14u << 11) + 8, 8), Bytes(data, 8));
        }
    }
    EXPECT_EQ(raidDbgCounters_G.syncWriteSec, 0);
}

// ---- The maintenance holder ---------------------------------------------------------------

class RaidWriteHolderTest : public RaidWritePeerTest {
protected:
    RaidWriteHolderTest() : RaidWritePeerTest(true) {}
};

// A partial write while the holder may lack the tooth: the holder gets the
// whole tooth merged with the write (to the copy group), the partner only
// the range; once the tooth is ACTIVE-dirty without REBUILD bits, the
// holder gets only the range too.
TEST_F(RaidWriteHolderTest, AHolderThatMayLackTheToothGetsItWhole)
{
    const PhyToothIndex t = Link(15);
    auto base = Pattern(2048, 10);
    // A whole-tooth write goes to both as it is.
    ASSERT_EQ(Write(t, 15u << 11, 2048, base.get()), MOS_RC__SUCCESS);
    ASSERT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 15));

    auto part = Pattern(512, 11);
    ASSERT_EQ(Write(t, (15u << 11) + 512, 512, part.get()), MOS_RC__SUCCESS);
    auto toHolder = Of(holder_, TGT_MSG_TYPE__IO_WRITE_SEC);
    auto toPartner = Of(peer_, TGT_MSG_TYPE__IO_WRITE_SEC);
    ASSERT_EQ(toHolder.size(), 2u);
    EXPECT_EQ(toHolder[1].grpId, RAID__PEER_GROUP_TOOTH);
    EXPECT_EQ(WriteHeader(toHolder[1]).sizeInLbs, 2048u);
    EXPECT_EQ(WriteHeader(toHolder[1]).offsetInComb, 15u << 11);
    ASSERT_EQ(toPartner.size(), 2u);
    EXPECT_EQ(toPartner[1].grpId, RAID__PEER_GROUP_MAIN);
    EXPECT_EQ(WriteHeader(toPartner[1]).sizeInLbs, 512u);
    std::vector<UINT8> merged = Bytes(base, 2048);
    memcpy(merged.data() + 512 * 512, part.get(), 512 * 512);
    EXPECT_EQ(holderStore_->Data(kComb, 15u << 11, 2048), merged);

    // ACTIVE-dirty, REBUILD clean: the holder had the whole tooth.
    kavUmt_Run([&] {
        phyComb_ResetEntireToothBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__REBUILD, 15, TRUE);
        ASSERT_TRUE(phyComb_SetDirty(&comb_.phyComb, t, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8));
    });
    ASSERT_EQ(Write(t, (15u << 11) + 1024, 8, part.get()), MOS_RC__SUCCESS);
    toHolder = Of(holder_, TGT_MSG_TYPE__IO_WRITE_SEC);
    ASSERT_EQ(toHolder.size(), 3u);
    EXPECT_EQ(toHolder[2].grpId, RAID__PEER_GROUP_MAIN);
    EXPECT_EQ(WriteHeader(toHolder[2]).sizeInLbs, 8u);
}

} // namespace
