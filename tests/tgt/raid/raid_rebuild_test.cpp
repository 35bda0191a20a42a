// The forward rebuild's tooth-list pass: before the first copy write, every
// position whose lists may differ between the two copies (dirty here, or
// holding at the partner a version this side lacks) is synchronised with
// the partner, which frees its extra teeth; positions in step and groups
// of teeth the head gives to no tree are left alone.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "raid_copy_env.h"
#include "tgt/raid/raid_peer_con.h"
#include "tgt/raid/vto_stamp_print.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(rebuildPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

// One version of volume 10 per position: the volume sees each of them.
constexpr VtoOnDev kV = {10, 1};
// A version the partner holds and this side never had.
constexpr VtoOnDev kExtra = {10, 5};

struct SyncSeen {
    UINT32 offsetInComb;
    UINT32 bHardenRemote;
    CombGenNum combGenNum;
    size_t before; // requests the peer had seen before it
};

class RaidRebuildPassTest : public RaidRebuildTest {
public:
    void SetUp() override
    {
        headTree_ = kTree;
        RaidRebuildTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        kavUmt_Run([&] {
            RudTgtReq_VtreeNode nodes[] = {{kTree, 2, 0, 10, 1, SNAP_DEL_STATE__NORMAL}};
            BOOL bMoved = FALSE;
            ASSERT_EQ(vtree_Update(pTree_, 1, nodes, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
            vtree_HandleExistingAddedVtree(pTree_, 1);
        });
        raidTest_UsePeerCon(&self_.net, hCon_, kPeer);
        // The partner keeps what it is sent: its list ends as this side's.
        peer_.Handle(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, [this](const KavTestPeerRequest &r) {
            TgtReq_SyncedCleanToothList h;
            memcpy(&h, r.body.data(), sizeof(h));
            {
                std::lock_guard<std::mutex> g(mu_);
                syncs_.push_back({h.offsetInComb, h.bHardenRemote, h.combGenNum, peer_.requests.size() - 1});
                if (onSync_) {
                    onSync_();
                }
            }
            std::vector<UINT8> reply(sizeof(TgtRsp_SyncedCleanToothList), 0);
            memcpy(reply.data(), &h.numOfTeeth, sizeof(h.numOfTeeth));
            reply.insert(reply.end(), r.body.begin() + sizeof(h), r.body.end());
            return KavTestPeerAnswer{MOS_RC__SUCCESS, reply, 0, false};
        });
    }
    void TearDown() override
    {
        raid_SetPeerConOps(nullptr);
        contDev_.deviceErrorState = 0;
        RaidRebuildTest::TearDown();
    }
    std::vector<SyncSeen> Syncs()
    {
        std::lock_guard<std::mutex> g(mu_);
        return syncs_;
    }
    // The index in the peer's record of its first copy write.
    size_t FirstCopy()
    {
        const auto reqs = peer_.Requests();
        for (size_t i = 0; i < reqs.size(); i++) {
            if (reqs[i].type == TGT_MSG_TYPE__IO_WRITE_SEC_COPY) {
                return i;
            }
        }
        return reqs.size();
    }

    std::mutex mu_;
    std::vector<SyncSeen> syncs_;
    std::function<void()> onSync_;
};

// Dirty anywhere in the tooth (the whole tooth, 8 LB of it) or holding at
// the partner a version this side lacks: synchronised, in order, asking the
// partner to harden before it answers, all before the first copy. Clean
// positions the partner holds alike, and a dirty tooth of a column without
// a tree, are not; the dirty teeth are all copied after it.
TEST_F(RaidRebuildPassTest, ThePassSynchronisesEveryPositionThatMayDifferBeforeTheFirstCopy)
{
    const PhyToothIndex whole = Tooth(1, kV, 1);
    Tooth(2, kV, 2);
    Tooth(4, kV, 3);
    const PhyToothIndex part = Tooth(6, kV, 4);
    const PhyToothIndex noTree = Tooth(20, kV, 5);
    Mark(whole, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    Mark(part, PHY_DEV_DRL_TYPE__REBUILD, 100, 8);
    Mark(noTree, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerLog({{4, kExtra}}));
    QueueRebuild();
    WaitJobEnd();
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 2u);
    const std::vector<SyncSeen> syncs = Syncs();
    std::vector<UINT32> offsets;
    for (const SyncSeen &s : syncs) {
        offsets.push_back(s.offsetInComb);
        EXPECT_EQ(s.bHardenRemote, 1u);
        EXPECT_EQ(s.combGenNum, kGen);
        EXPECT_LT(s.before, FirstCopy());
    }
    EXPECT_EQ(offsets, (std::vector<UINT32>{1u << 11, 4u << 11, 6u << 11}));
    std::vector<UINT32> copied;
    for (const auto &c : Copies()) {
        copied.push_back(std::get<0>(c) >> 11);
    }
    EXPECT_EQ(copied, (std::vector<UINT32>{1, 6, 20}));
    EXPECT_TRUE(PeerHas(0));
    EXPECT_TRUE(PeerHas(4));
}

// A position that cannot be synchronised fails the job before anything is
// copied: the partner's refusal degrades it, and the job ends without
// COPY_DONE and gives both tokens back.
TEST_F(RaidRebuildPassTest, AFailedSynchronisationEndsTheJobBeforeAnyCopy)
{
    Mark(Tooth(1, kV, 1), PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    peer_.Handle(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST,
                 [](const KavTestPeerRequest &) { return KavTestPeerAnswer{MOS_RC__IO_HARD_ERROR, {}, 0, false}; });
    QueueRebuild();
    WaitJobEnd();
    EXPECT_EQ(Sent(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST), 1u);
    EXPECT_TRUE(Copies().empty());
    EXPECT_NE(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_NE(LastReported(), (UINT32)COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 2u);
    EXPECT_FALSE(comb_.bRebuildRunning);
}

// An abort or a device error met in the pass ends the job at the next
// position: no further synchronisation, no copy, COPY_ERROR reported.
TEST_F(RaidRebuildPassTest, AnAbortOrADeviceErrorEndsThePassAtTheNextPosition)
{
    const struct {
        const char *name;
        std::function<void()> during;
    } cases[] = {
        {"abort", [this] { comb_.pRebuild->bAbortCopy = TRUE; }},
        {"device error", [this] { contDev_.deviceErrorState = CONT_DEV_STATE__WRITE_ERROR; }},
    };
    Mark(Tooth(1, kV, 1), PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    Mark(Tooth(3, kV, 2), PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        contDev_.deviceErrorState = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            syncs_.clear();
            onSync_ = c.during;
        }
        peer_.requests.clear();
        raidTestReports_G.clear();
        QueueRebuild();
        WaitJobEnd();
        EXPECT_EQ(Syncs().size(), 1u);
        EXPECT_TRUE(Copies().empty());
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(Tokens(), 2u);
    }
}

} // namespace
