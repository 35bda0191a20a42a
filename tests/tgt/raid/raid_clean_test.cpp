// Tooth-list synchronisation and the cleaning pass over loopback: a comb on
// a real device file, whose head gives its first two columns to one tree
// with a volume and a snapshot, talks to a scripted partner (KavTestPeer)
// that records what it gets. The partner side of the synchronised clean
// and the one-way clean run against the same comb, as the handlers will
// call them.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_vtree.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/raid_dev_env.h"
#include "tgt/raid/raid_peer_con.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt/raid/tooth_map_seam.h"
#include "tgt/raid/vto_stamp_print.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(peerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5c;
constexpr UINT64 kDevId = 0x3403;
constexpr HeadId kHead = 0x23;
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x1;
constexpr VTreeId kTree = 0xC;
constexpr TgtId kPeer = 0x7a;
constexpr UINT32 kPos = 3;           // in a column of kTree
constexpr UINT32 kOtherPos = 9;      // in the other column of kTree
constexpr UINT32 kFreePos = 5 * 8;   // in a column the head gives to no tree
constexpr UINT32 kOffset = kPos << 11;

// The volume 10 wrote A before snapshot 11 was taken and B after it; with
// the snapshot deleted nobody sees A any more.
constexpr VtoOnDev kA = {10, 1};
constexpr VtoOnDev kB = {10, 2};

// The peer's record of notifications, kept beside its requests.
Mos_RC RecordNotif(void *pObj, PNetRpcData pReq)
{
    KavTestPeer *pPeer = static_cast<KavTestPeer *>(pObj);
    KavTestPeerRequest rec{pReq->context, pReq->grpId, {}};
    for (UINT32 i = 0; i < pReq->iov.numOfUsedBuffers; i++) {
        const NetIovBuf *pBuf = netIov_lGet(&pReq->iov, i);
        const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
        rec.body.insert(rec.body.end(), p, p + pBuf->iov_len);
    }
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    std::lock_guard<std::mutex> guard(pPeer->lock);
    pPeer->requests.push_back(rec);
    return MOS_RC__SUCCESS;
}

std::vector<UINT8> SyncReply(const std::vector<VtoOnDev> &teeth, UINT32 numOfTeeth, size_t bytes)
{
    std::vector<UINT8> out(std::max(bytes, sizeof(TgtRsp_SyncedCleanToothList) + teeth.size() * 8), 0);
    memcpy(out.data(), &numOfTeeth, 4);
    std::copy(teeth.begin(), teeth.end(), reinterpret_cast<VtoOnDev *>(out.data() + sizeof(TgtRsp_SyncedCleanToothList)));
    out.resize(bytes);
    return out;
}
std::vector<UINT8> SyncReply(const std::vector<VtoOnDev> &teeth)
{
    return SyncReply(teeth, (UINT32)teeth.size(), sizeof(TgtRsp_SyncedCleanToothList) + teeth.size() * 8);
}

struct SyncRequest {
    TgtReq_SyncedCleanToothList hdr;
    std::vector<VtoOnDev> teeth;
};
SyncRequest DecodeSync(const KavTestPeerRequest &r)
{
    SyncRequest out{};
    memcpy(&out.hdr, r.body.data(), std::min(r.body.size(), sizeof(out.hdr)));
    for (size_t off = sizeof(out.hdr); off + 8 <= r.body.size(); off += 8) {
        VtoOnDev v;
        memcpy(&v, r.body.data() + off, 8);
        out.teeth.push_back(v);
    }
    return out;
}

class RaidSyncTest : public testing::Test {
protected:
    void SetUp() override
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>("raidsync_env", 1ull << 20);
        file_SetIoSeam(ToothMapSeam, nullptr);
        raidTest_RecordReports(env_.RootObj(), kTgt);
        path_ = kavTest_TmpPath("raidsync_dev");
        raidTest_NewFile(path_);
        head_.Init();
        pContTree_ = env_.Add(kTree);
        pTree_ = &pContTree_->vtree;
        // Volume 10 and its snapshot 11, which the manager deleted.
        kavUmt_Run([&] {
            RudTgtReq_VtreeNode nodes[] = {{kTree, 2, 0, 10, 1, SNAP_DEL_STATE__NORMAL},
                                           {kTree, 2, 10, 11, 2, SNAP_DEL_STATE__LOGICALLY_DELETED}};
            BOOL bMoved = FALSE;
            ASSERT_EQ(vtree_Update(pTree_, 2, nodes, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
            vtree_HandleExistingAddedVtree(pTree_, 2);
        });
        DeletionPending(true);
        kavUmt_Run([&] { head_.Register(env_.RootObj(), kHead, kTree); });
        raidTest_StartDevice(env_.RootObj(), &phy_, &bPhy_, &file_, &bFile_, path_, kTgt, kDevId, TRUE, &pDev_);
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            raidComb_Init(&comb_, env_.RootObj(), nullptr, kComb, kPeer, 0, 1, FALSE);
            bRes = raidComb_AllocComb(&comb_, kComb, kDevId, &phy_, pDev_, nullptr, FALSE);
            if (bRes) {
                phyComb_AllocCombDone(&comb_.phyComb, &phy_);
            }
        });
        ASSERT_TRUE(bRes);
        bComb_ = TRUE;
        comb_.combGenNum = 9;
        Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);

        NetRecvGrpCallback peerCb =
            kavPeer_GroupCallbacks(RecordNotif, KavTestPeer::Request, KavTestPeer::Response, KavTestPeer::Done);
        peerCb.pObjCont = &peer_;
        peer_.port = kavTest_UnusedPort(AF_INET);
        kavTestPeer_InitNode(&peer_.node, kPeer, peerCb, peer_.port);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response,
                                                       KavTestPeer::Done);
        kavTestPeer_InitNode(&self_, kTgt, cb, 0);
        hCon_ = self_.Connect(kPeer, NET_OWNER_TYPE__TGT, peer_.port);
        ASSERT_NE(hCon_, NET_CON__INVALID_HCON);
        raidTest_UsePeerCon(&self_.net, hCon_, kPeer);
    }
    void TearDown() override
    {
        failToothMap_G = false;
        raid_SetPeerConOps(nullptr);
        EXPECT_TRUE(kavTestPeer_StopNode(&self_, {hCon_}));
        EXPECT_TRUE(peer_.Stop());
        kavUmt_Run([&] {
            raidTest_StopComb(&comb_, bComb_, &phy_);
            head_.Destroy(env_.RootObj());
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        file_SetIoSeam(nullptr, nullptr);
        raidTest_StopRecordingReports(env_.RootObj());
        unlink(path_.c_str());
    }
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    void DeletionPending(bool bPending)
    {
        pContTree_->doneSnapDelGeneration = 1;
        pContTree_->pendSnapDelGeneration = bPending ? 2 : 1;
        pContTree_->newSnapDelGeneration = pContTree_->pendSnapDelGeneration;
    }
    void Role(CombState state, CombRAIDState partner)
    {
        kavUmt_Run([&] {
            raidComb_LockComb(&comb_);
            comb_.combState = state;
            raidComb_SetCombState(&comb_, comb_.pRebuild, partner, FALSE);
            comb_.pRebuild->bIsProtValid = TRUE;
            raidComb_UnlockComb(&comb_);
        });
    }
    CombRAIDState PartnerState() { return comb_.pRebuild->combRaidState; }
    // Local versions at a position, on the device.
    void Local(UINT32 pos, std::vector<VtoOnDev> teeth)
    {
        kavUmt_Run([&] {
            for (const VtoOnDev &v : teeth) {
                UINT32 update = 0;
                raidComb_LockComb(&comb_);
                const PhyToothIndex t =
                    phyComb_AllocToothWithTime(&comb_.phyComb, pTree_, pos << 11, v.vtoId, v.time, &update);
                raidComb_UnlockComb(&comb_);
                ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
                ASSERT_TRUE(phyDev_HardenTeeth(pDev_, update, &t, 1));
            }
        });
    }
    std::vector<VtoOnDev> Stamps(UINT32 pos = kPos)
    {
        std::vector<VtoOnDev> out(PHY_COMB__MAX_TEETH_PER_POS);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(&comb_.phyComb, pos << 11, out.data()); });
        out.resize(n);
        return out;
    }
    template <typename Body> void InNet(Body body) { kavPeer_RunInUmt(&self_.workers.base, body); }
    BOOL Pass()
    {
        BOOL bRes = FALSE;
        BOOL bRemoved = TRUE;
        InNet([&] {
            std::vector<VtreeWriteBuildData> build(PHY_COMB__MAX_TEETH_PER_POS);
            bRes = raidComb_CleanComb(&comb_, 2, build.data(), &bRemoved);
        });
        EXPECT_FALSE(bRemoved);
        return bRes;
    }
    Mos_RC Intern()
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        InNet([&] { rc = raidComb_SyncedCleanToothListIntern(&comb_, kOffset, FALSE, FALSE, pTree_, nullptr, 0); });
        return rc;
    }
    std::vector<KavTestPeerRequest> Requests(UINT32 type)
    {
        std::vector<KavTestPeerRequest> out;
        for (const KavTestPeerRequest &r : peer_.Requests()) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }
    bool PendingEmpty() { return !raidComb_HasPendingFreeList(&comb_); }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    Phy phy_ = {};
    BOOL bPhy_ = FALSE;
    File file_ = {};
    BOOL bFile_ = FALSE;
    PhyDev *pDev_ = nullptr;
    RaidComb comb_{};
    BOOL bComb_ = FALSE;
    std::string path_;
    KavTestHead head_;
    ContVtree *pContTree_ = nullptr;
    Vtree *pTree_ = nullptr;
    KavTestPeer peer_;
    KavPeerNode self_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
};

// The primary's pass sends the position's list, sorted, with the stamp
// nobody sees marked in the first bit of zeroRefs, to group 23 with the
// comb's generation; it then frees what the partner's reply lacks and
// hardens those frees before it answers clean.
struct ReplyCase {
    const char *name;
    std::vector<VtoOnDev> reply, after;
};
const ReplyCase kReplyCases[] = {
    {"PartnerKeptB", {kB}, {kB}},
    {"PartnerKeptBoth", {kA, kB}, {kA, kB}},
    {"PartnerKeptNone", {}, {}},
};

class RaidSyncReply : public RaidSyncTest, public testing::WithParamInterface<size_t> {};

TEST_P(RaidSyncReply, ThePrimaryFreesWhatThePartnerNoLongerHas)
{
    const ReplyCase &c = kReplyCases[GetParam()];
    Local(kPos, {kA, kB});
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__SUCCESS, SyncReply(c.reply), 0, false});
    EXPECT_TRUE(Pass());
    const std::vector<KavTestPeerRequest> reqs = Requests(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].grpId, 23u);
    ASSERT_EQ(reqs[0].body.size(), 148u + 2 * 8);
    const SyncRequest req = DecodeSync(reqs[0]);
    EXPECT_EQ(req.hdr.combId, kComb);
    EXPECT_EQ(req.hdr.offsetInComb, kOffset);
    EXPECT_EQ(req.hdr.numOfTeeth, 2u);
    EXPECT_EQ(req.hdr.combGenNum, 9u);
    EXPECT_LT(req.hdr.randId, 0x80000000u);
    EXPECT_EQ(req.hdr.bByRemoteOnly, 0u);
    EXPECT_EQ(req.hdr.bHardenRemote, 0u);
    EXPECT_EQ(req.hdr.zeroRefs[0], 0x80) << "A, the first stamp, has no user: the most significant bit";
    EXPECT_EQ(std::count(req.hdr.zeroRefs + 1, req.hdr.zeroRefs + 8, 0), 7);
    EXPECT_EQ(req.teeth, (std::vector<VtoOnDev>{kA, kB}));
    EXPECT_EQ(Stamps(), c.after);
    EXPECT_TRUE(PendingEmpty());
    EXPECT_EQ(PartnerState(), COMB_RAID_STATE__NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Replies, RaidSyncReply, testing::Range((size_t)0, std::size(kReplyCases)),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(kReplyCases[i.param].name); });

TEST_F(RaidSyncTest, APassOverTreesWithNoDeletionPendingFreesNothing)
{
    Local(kPos, {kA, kB});
    DeletionPending(false);
    EXPECT_TRUE(Pass());
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
}

// A column the head gives to no tree holds nothing anybody reads: its teeth
// are freed without asking the partner, and the release is on the device
// when the pass answers.
TEST_F(RaidSyncTest, TeethOfAColumnWithoutATreeAreFreedAndHardened)
{
    Local(kFreePos, {kA, kB});
    const UINT32 before = comb_.phyComb.combUsageMB;
    mapWrites_G = 0;
    EXPECT_TRUE(Pass());
    EXPECT_TRUE(Stamps(kFreePos).empty());
    EXPECT_EQ(comb_.phyComb.combUsageMB, before - 2);
    EXPECT_TRUE(PendingEmpty());
    EXPECT_NE(mapWrites_G, 0);
    EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(RaidSyncTest, AFailedHardenAtTheEndLeavesTheCombForTheNextPass)
{
    Local(kFreePos, {kA});
    failToothMap_G = true;
    EXPECT_FALSE(Pass());
    EXPECT_FALSE(PendingEmpty()) << "the freed teeth stay pending";
    failToothMap_G = false;
    EXPECT_TRUE(Pass());
    EXPECT_TRUE(PendingEmpty());
}

TEST_F(RaidSyncTest, AQuiescedTreeIsSkippedUntilTheQuiesceEnds)
{
    Local(kPos, {kA, kB});
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__SUCCESS, SyncReply({kB}), 0, false});
    pTree_->quiesceRefCount = 1;
    EXPECT_FALSE(Pass());
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
    pTree_->quiesceRefCount = 0;
    EXPECT_TRUE(Pass());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kB}));
}

// With the partner out of step, only the teeth nobody here sees go, and
// nothing is sent.
TEST_F(RaidSyncTest, APartnerDegradedByARemoteErrorGetsNothingAndOnlyUnusedTeethGo)
{
    Local(kPos, {kA, kB});
    Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_TRUE(Pass());
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kB}));
}

// Asked of a degraded partner without the by-remote-only flag, the exchange
// still has no partner list to keep: it frees only what nobody here sees,
// never the whole position.
TEST_F(RaidSyncTest, AnExchangeWithADegradedPartnerFreesOnlyUnusedTeeth)
{
    Local(kPos, {kA, kB});
    Mos_RC rc = MOS_RC__ILLEGAL;
    UINT32 mapUpdate = 0;
    InNet([&] {
        rc = raidComb_SyncedCleanToothListWithSec(&comb_, comb_.pRebuild, kOffset, TRUE, FALSE, FALSE, pTree_,
                                                  nullptr, 0, &comb_.pendingFreeTeeth, &mapUpdate);
    });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kB}));
}

TEST_F(RaidSyncTest, AMaintenanceHolderInMmDegradedLeavesThePositionForLater)
{
    Local(kPos, {kA, kB});
    kavUmt_Run([&] {
        raidComb_LockComb(&comb_);
        comb_.protState[1].protType = RAID_PROT_TYPE__MAINTENANCE;
        comb_.protState[1].remoteTgtId = kPeer + 1;
        comb_.pMaintenance = &comb_.protState[1];
        raidComb_SetCombState(&comb_, comb_.pMaintenance, COMB_RAID_STATE__MM_DEGRADED, FALSE);
        raidComb_UnlockComb(&comb_);
    });
    EXPECT_FALSE(Pass());
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
}

// A secondary asks its primary once per pass; allowed, it sends a notice
// per position instead of freeing; refused (or asked of a primary that does
// not know the question), it stops at the first such position.
struct SecondaryCase {
    const char *name;
    UINT32 answer;
    size_t notices;
};
const SecondaryCase kSecondaryCases[] = {
    {"Allowed", MOS_RC__TRUE, 2},
    {"Refused", MOS_RC__FALSE, 0},
    {"UnknownQuestion", MOS_RC__UNKNOWN_MSG, 0},
};

class RaidSyncSecondary : public RaidSyncTest, public testing::WithParamInterface<size_t> {};

TEST_P(RaidSyncSecondary, ASecondaryAsksOnceAndNeverFreesByItself)
{
    const SecondaryCase &c = kSecondaryCases[GetParam()];
    Local(kPos, {kA, kB});
    Local(kOtherPos, {kA, kB});
    Role(COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL);
    peer_.Answer(TGT_MSG_TYPE__IS_SPARE_TOOTH_NOTIF_ALLOWED, {c.answer, {}, 0, false});
    EXPECT_FALSE(Pass());
    const std::vector<KavTestPeerRequest> asks = Requests(TGT_MSG_TYPE__IS_SPARE_TOOTH_NOTIF_ALLOWED);
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_EQ(asks[0].body.size(), sizeof(TgtReq_IsSpareToothNotifAllowed));
    TgtReq_IsSpareToothNotifAllowed ask;
    memcpy(&ask, asks[0].body.data(), sizeof(ask));
    EXPECT_EQ(ask.combId, kComb);
    EXPECT_EQ(ask.maxPendDelGen, 2u);
    EXPECT_EQ(ask.tgtId, kTgt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Requests(TGT_MSG_TYPE__SPARE_TOOTH_NOTIF).size() < c.notices &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<KavTestPeerRequest> notices = Requests(TGT_MSG_TYPE__SPARE_TOOTH_NOTIF);
    ASSERT_EQ(notices.size(), c.notices);
    std::vector<UINT32> offsets;
    for (const KavTestPeerRequest &n : notices) {
        ASSERT_EQ(n.body.size(), sizeof(TgtReq_SpareToothNotif));
        TgtReq_SpareToothNotif rec;
        memcpy(&rec, n.body.data(), sizeof(rec));
        EXPECT_EQ(rec.combId, kComb);
        EXPECT_EQ(rec.combGenNum, 9u);
        offsets.push_back(rec.offsetInComb);
    }
    if (c.notices != 0) {
        EXPECT_EQ(offsets, (std::vector<UINT32>{kPos << 11, kOtherPos << 11}));
    }
    EXPECT_TRUE(Requests(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST).empty());
    EXPECT_EQ(Stamps(kPos), (std::vector<VtoOnDev>{kA, kB}));
    EXPECT_EQ(Stamps(kOtherPos), (std::vector<VtoOnDev>{kA, kB}));
}

INSTANTIATE_TEST_SUITE_P(Answers, RaidSyncSecondary, testing::Range((size_t)0, std::size(kSecondaryCases)),
                         [](const testing::TestParamInfo<size_t> &i) {
                             return std::string(kSecondaryCases[i.param].name);
                         });

// A partner that does not know the synchronised clean gets the one-way
// clean: the position's list in a 300-byte 2113, whose NOT_FOUND (the
// partner does not hold the comb) counts as done.
TEST_F(RaidSyncTest, APartnerThatDoesNotKnowTheSyncedCleanGetsTheOneWayClean)
{
    Local(kPos, {kA, kB});
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__UNKNOWN_MSG, {}, 0, false});
    peer_.Answer(TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, {MOS_RC__NOT_FOUND, {}, 0, false});
    EXPECT_EQ(Intern(), MOS_RC__SUCCESS);
    EXPECT_EQ(Requests(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST).size(), 1u);
    const std::vector<KavTestPeerRequest> cleans = Requests(TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST);
    ASSERT_EQ(cleans.size(), 1u);
    EXPECT_EQ(cleans[0].grpId, 23u);
    ASSERT_EQ(cleans[0].body.size(), 300u);
    TgtReq_CleanToothList req;
    memcpy(&req, cleans[0].body.data(), sizeof(req));
    EXPECT_EQ(req.combId, kComb);
    EXPECT_EQ(req.offsetInComb, kOffset);
    EXPECT_EQ(req.numOfTeeth, 2u);
    EXPECT_EQ(req.vtoBuf[0], kA);
    EXPECT_EQ(req.vtoBuf[1], kB);
    EXPECT_EQ(req.vtoBuf[2], (VtoOnDev{0, 0}));
    EXPECT_EQ(req.combGenNum, 9u);
    EXPECT_EQ(std::count(req.zeroPad, req.zeroPad + 16, 0), 16);
    EXPECT_EQ(PartnerState(), COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(raidTestReports_G.empty());
}

// Anything but success, a hard error or an unknown message is tried again
// a second apart, each try with a new randId; three failed tries go through
// the failed-write table (a network failure without a degrade permit: the
// partner needs a rebuild) and are reported to the manager.
TEST_F(RaidSyncTest, FailedTriesAreASecondApartAndEndInTheFailedWriteTable)
{
    Local(kPos, {kA, kB});
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> times;
    peer_.Handle(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, [&](const KavTestPeerRequest &) {
        std::lock_guard<std::mutex> g(mu);
        times.push_back(std::chrono::steady_clock::now());
        return KavTestPeerAnswer{MOS_RC__BUSY, {}, 0, false};
    });
    EXPECT_EQ(Intern(), MOS_RC__IO_HARD_ERROR);
    const std::vector<KavTestPeerRequest> reqs = Requests(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST);
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(900));
        EXPECT_NE(DecodeSync(reqs[i]).hdr.randId, DecodeSync(reqs[i - 1]).hdr.randId);
    }
    EXPECT_EQ(PartnerState(), COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    ASSERT_EQ(raidTestReports_G.size(), 1u);
    EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    EXPECT_EQ(raidTestReports_G[0].raidState.raidTgtId, kPeer);
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB})) << "nothing freed after a failed exchange";
}

// A hard error ends the tries at once, degrades the partner and is
// reported, for both the synchronised and the one-way clean.
TEST_F(RaidSyncTest, AHardErrorEndsTheTriesAndDegradesThePartner)
{
    Local(kPos, {kA, kB});
    for (UINT32 type : {TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST}) {
        SCOPED_TRACE(type);
        Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);
        raidTestReports_G.clear();
        peer_.requests.clear();
        peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__UNKNOWN_MSG, {}, 0, false});
        peer_.Answer(type, {MOS_RC__IO_HARD_ERROR, {}, 0, false});
        EXPECT_EQ(Intern(), MOS_RC__IO_HARD_ERROR);
        EXPECT_EQ(Requests(type).size(), 1u);
        EXPECT_EQ(PartnerState(), COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
        ASSERT_EQ(raidTestReports_G.size(), 1u);
        EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
        EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
    }
}

// The reply is the partner's word: one that is short, names more than 64
// teeth, does not match its length or is out of order fails the exchange
// (degrading the partner as any failed exchange does) and frees nothing.
TEST_F(RaidSyncTest, AMalformedReplyFailsTheExchangeAndFreesNothing)
{
    Local(kPos, {kA, kB});
    std::vector<VtoOnDev> many(65, kB);
    for (UINT32 i = 0; i < 65; i++) {
        many[i] = {10, 2 + i};
    }
    const struct {
        const char *name;
        std::vector<UINT8> reply;
    } cases[] = {
        {"short", SyncReply({}, 0, 79)},
        {"65 teeth", SyncReply(many)},
        {"longer than its teeth", SyncReply({kB}, 1, 80 + 16)},
        {"shorter than its teeth", SyncReply({kA, kB}, 2, 80 + 8)},
        {"out of order", SyncReply({kB, kA})},
        {"a stamp twice", SyncReply({kB, kB})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);
        peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__SUCCESS, c.reply, 0, false});
        EXPECT_EQ(Intern(), MOS_RC__INTERFACE_ERROR);
        EXPECT_EQ(PartnerState(), COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
        EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
    }
}

// A position with more than 32 teeth does not fit a one-way clean; a cut
// list would make the partner free the rest, so it waits for a later pass
// with the partner left as it is.
TEST_F(RaidSyncTest, APositionWithMoreThan32TeethIsNotSentAsAOneWayClean)
{
    std::vector<VtoOnDev> teeth;
    for (UINT32 i = 0; i < 33; i++) {
        teeth.push_back({10, 1 + i});
    }
    Local(kPos, teeth);
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = raidComb_CleanRemoteToothList(&comb_, comb_.pRebuild, kOffset); });
    EXPECT_EQ(rc, MOS_RC__RETRY);
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(PartnerState(), COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(raidTestReports_G.empty());
    EXPECT_EQ(Stamps().size(), 33u);
}

// The partner's side: it frees what the primary lacks (C) and what the
// primary marks unused, and answers with what it kept; zeroRefs is read
// most significant bit first.
struct SecSideCase {
    const char *name;
    UINT8 zeroRefs;
    BOOL bByRemoteOnly;
    std::vector<VtoOnDev> kept;
};
constexpr VtoOnDev kC = {10, 3};
const SecSideCase kSecSideCases[] = {
    {"FirstStampUnused", 0x80, FALSE, {kB}},
    // B has a user here: only the primary's mark, read MSB first, frees it.
    {"SecondStampUnused", 0x40, FALSE, {}},
    {"NoneMarkedUnusedStillFreesWhatNobodyHereSees", 0x00, FALSE, {kB}},
    // A back rebuild's clean frees no tooth both sides use: it copies only
    // the tooth's dirty ranges afterwards.
    {"ByRemoteOnlyKeepsWhatBothUse", 0x00, TRUE, {kB}},
};

class RaidSyncSecSide : public RaidSyncTest, public testing::WithParamInterface<size_t> {};

TEST_P(RaidSyncSecSide, ThePartnerFreesWhatThePrimaryLacksOrMarksUnused)
{
    const SecSideCase &c = kSecSideCases[GetParam()];
    Local(kPos, {kA, kB, kC});
    Role(COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL);
    const VtoOnDev primary[] = {kA, kB};
    UINT8 zeroRefs[8] = {c.zeroRefs};
    std::vector<VtoOnDev> reply(RAID__SYNC_MAX_TEETH);
    UINT32 n = 99;
    Mos_RC rc = MOS_RC__ILLEGAL;
    mapWrites_G = 0;
    InNet([&] {
        rc = raidComb_SyncedCleanToothListSec(&comb_, kOffset, c.bByRemoteOnly, TRUE, 2, primary, zeroRefs, &n,
                                              reply.data());
    });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    reply.resize(n);
    EXPECT_EQ(reply, c.kept);
    EXPECT_EQ(Stamps(), c.kept);
    EXPECT_TRUE(PendingEmpty()) << "asked to harden, the frees are on the device";
    EXPECT_NE(mapWrites_G, 0);
}

INSTANTIATE_TEST_SUITE_P(Bits, RaidSyncSecSide, testing::Range((size_t)0, std::size(kSecSideCases)),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(kSecSideCases[i.param].name); });

// The merges walk both lists in (time, vtoId) order; a peer's list out of
// that order would free teeth the peer still has. Both receiving sides
// refuse it before freeing anything.
TEST_F(RaidSyncTest, UnsortedPeerListsAreRefusedBeforeAnythingIsFreed)
{
    Local(kPos, {kA, kB, kC});
    const std::vector<std::vector<VtoOnDev>> lists = {{kB, kA}, {kA, kC, kB}, {kA, kA, kB}, {{11, 2}, {10, 2}}};
    for (const std::vector<VtoOnDev> &list : lists) {
        Mos_RC secRc = MOS_RC__ILLEGAL, oneWayRc = MOS_RC__ILLEGAL;
        UINT8 zeroRefs[8] = {};
        std::vector<VtoOnDev> reply(RAID__SYNC_MAX_TEETH);
        UINT32 n = 0;
        InNet([&] {
            secRc = raidComb_SyncedCleanToothListSec(&comb_, kOffset, FALSE, TRUE, (UINT32)list.size(), list.data(),
                                                     zeroRefs, &n, reply.data());
            oneWayRc = raidComb_CleanToothList(&comb_, kOffset, pTree_, (UINT32)list.size(), list.data(), TRUE,
                                               nullptr, nullptr);
        });
        EXPECT_EQ(secRc, MOS_RC__INTERFACE_ERROR);
        EXPECT_EQ(oneWayRc, MOS_RC__INTERFACE_ERROR);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB, kC}));
    }
    // The same teeth in order are cleaned.
    const VtoOnDev sorted[] = {kA, kB};
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = raidComb_CleanToothList(&comb_, kOffset, pTree_, 2, sorted, TRUE, nullptr, nullptr); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{kA, kB}));
    EXPECT_TRUE(PendingEmpty());
}

// The primary's answer to a secondary's question.
TEST_F(RaidSyncTest, ThePrimaryAllowsNoticesOnlyWhenCleanAndNotDegraded)
{
    const struct {
        const char *name;
        CombRAIDState partner;
        UINT64 done, asked;
        TgtId from;
        Mos_RC rc;
    } cases[] = {
        {"clean", COMB_RAID_STATE__NORMAL, 2, 2, kPeer, MOS_RC__TRUE},
        {"cleaner", COMB_RAID_STATE__NORMAL, 3, 2, kPeer, MOS_RC__TRUE},
        {"behind", COMB_RAID_STATE__NORMAL, 1, 2, kPeer, MOS_RC__FALSE},
        {"degraded", COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, 2, 2, kPeer, MOS_RC__FALSE},
        {"stranger", COMB_RAID_STATE__NORMAL, 2, 2, kPeer + 5, MOS_RC__NOT_FOUND},
    };
    for (const auto &c : cases) {
        Role(COMB_STATE__PRIMARY, c.partner);
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_HandleIsSpareToothNotifAllowed(&comb_, c.done, c.asked, c.from); });
        EXPECT_EQ(rc, c.rc) << c.name;
    }
}

} // namespace
