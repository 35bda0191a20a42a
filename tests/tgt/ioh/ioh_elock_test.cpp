// The extent-lock step of the primary road on a real comb: the range and
// mode it leaves held by the comb's state, the tooth it allocates for a
// write, the read that finds its tooth made by another writer while it
// waited for the whole tooth, and the refusals it gives with the lock still
// held. Each case releases what the step reports as held; a report that did
// not match the locks really held would leave the comb locked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ioh/ioh_road.h"
#include "ioh_road_fixture.h"
#include "support/umt_sync_env.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(iohElockPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT32 kPos = 1;
constexpr UINT32 kOffset = (kPos << 11) + 16;
constexpr UINT32 kToothStart = kPos << 11;

struct Held {
    Mos_RC rc = MOS_RC__ILLEGAL;
    UINT32 offset = 0;
    UINT32 size = 0;
    BOOL bWrite = FALSE;
    PhyToothIndex tooth = PHY_TOOTH_INDEX__INVALID;
    PhyCombTooth pair = {};
    WrIoFlags flags = {};
};

struct WidthCase {
    const char *pName;
    CombRAIDState secondary;   // the partner's state
    CombRAIDState maintenance; // the holder's state (holder fixture only)
    CombCopyReason maintReason;
    UINT32 offset;
    UINT32 size;
    BOOL bWrite;
    UINT32 heldOffset;
    UINT32 heldSize;
    BOOL bHeldWrite;
};

class IohElockTest : public IohRoadFixture {
protected:
    void SetUp() override { StartRoad(bHolder_); }
    void TearDown() override { StopRoad(); }

    // The step for an I/O of the volume; what it left held is released
    // again as reported.
    Held Take(UINT32 offset, UINT32 size, BOOL bWrite, BOOL bEntireOnRead = FALSE, CombGenNum gen = IOH_TEST__GEN)
    {
        Held h;
        kavUmt_Run([&] { h = TakeHere(offset, size, bWrite, bEntireOnRead, gen); });
        Release(h);
        return h;
    }
    Held TakeHere(UINT32 offset, UINT32 size, BOOL bWrite, BOOL bEntireOnRead, CombGenNum gen)
    {
        Held h;
        h.offset = offset;
        h.size = size;
        h.bWrite = bWrite;
        h.pair = {PHY_TOOTH_INDEX__INVALID, PHY_TOOTH_INDEX__INVALID, 0, 0, 0};
        h.rc = iohComb_TakeElocks(env_.RootObj(), &iohComb_, pTree_, offset, size, gen, IOH_TEST__VTO, bWrite,
                                  bEntireOnRead, FALSE, &h.flags, &h.pair, &h.tooth, &h.offset, &h.size, &h.bWrite);
        return h;
    }
    void Release(const Held &h)
    {
        kavUmt_Run([&] {
            elockComb_Unlock(&elockComb_, cont_GetElock(env_.RootObj()), h.bWrite, h.offset, h.size);
            if (h.flags.bNewTooth) {
                phyComb_RollbackAllocTooth(&comb_.phyComb, h.offset, h.pair.dstToothIndex);
            }
        });
        EXPECT_TRUE(NothingLocked());
    }
    // A tooth of the volume's version (10, time 1) at pos.
    PhyToothIndex LinkVolTooth(UINT32 pos)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&comb_.phyComb, pTree_, pos << 11, IOH_TEST__VTO, 1, t, TRUE, TRUE, FALSE,
                                          FALSE),
                      MOS_RC__SUCCESS);
        });
        return t;
    }

    // The partner's and the holder's states of a case.
    void PutStates(CombRAIDState secondary, CombRAIDState maintenance, CombCopyReason maintReason)
    {
        Put(comb_.pRebuild, secondary);
        if (comb_.pMaintenance != nullptr) {
            Put(comb_.pMaintenance, maintenance);
            comb_.pMaintenance->copyReason = maintReason;
        }
    }

    // Each case on the tooth t of the volume: the step succeeds, finds t
    // without a new tooth, and holds what the case says.
    template <size_t N>
    void CheckWidths(PhyToothIndex t, const WidthCase (&cases)[N])
    {
        for (const WidthCase &c : cases) {
            PutStates(c.secondary, c.maintenance, c.maintReason);
            const Held h = Take(c.offset, c.size, c.bWrite);
            EXPECT_EQ(h.rc, MOS_RC__SUCCESS) << c.pName;
            EXPECT_EQ(h.tooth, t) << c.pName;
            EXPECT_EQ(h.offset, c.heldOffset) << c.pName;
            EXPECT_EQ(h.size, c.heldSize) << c.pName;
            EXPECT_EQ(h.bWrite, c.bHeldWrite) << c.pName;
            EXPECT_FALSE(h.flags.bNewTooth) << c.pName;
            EXPECT_EQ(h.pair.dstToothIndex, PHY_TOOTH_INDEX__INVALID) << c.pName;
        }
    }

    BOOL bHolder_ = FALSE;
};

class IohElockHolderTest : public IohElockTest {
protected:
    IohElockHolderTest() { bHolder_ = TRUE; }
    // The holder's answer to the tooth-list reads of a reverse rebuild.
    void HolderAnswers(Mos_RC rc)
    {
        KavTestPeerAnswer a;
        a.code = rc;
        if (rc == MOS_RC__SUCCESS) {
            a.reply.assign(sizeof(TgtRsp_GetToothList), 0);
        }
        holder_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, a);
    }
};


TEST_F(IohElockTest, TheHeldRangeFollowsTheCombState)
{
    const PhyToothIndex t = LinkVolTooth(kPos);
    const WidthCase cases[] = {
        {"normal read", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__NONE, COPY_TYPE__NONE, kOffset, 8, FALSE, kOffset, 8,
         FALSE},
        {"normal write", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__NONE, COPY_TYPE__NONE, kOffset, 8, TRUE, kOffset, 8,
         TRUE},
        {"rebuild-derived read", COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_RAID_STATE__NONE, COPY_TYPE__NONE, kOffset,
         8, FALSE, kToothStart, 2048, FALSE},
        // The tooth needs no rebuild: "unlock excluding" keeps the whole tooth.
        {"rebuild-derived write", COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_RAID_STATE__NONE, COPY_TYPE__NONE,
         kOffset, 8, TRUE, kToothStart, 2048, TRUE},
        {"rebuild-derived whole-tooth write", COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_RAID_STATE__NONE,
         COPY_TYPE__NONE, kToothStart, 2048, TRUE, kToothStart, 2048, TRUE},
    };
    CheckWidths(t, cases);
}

TEST_F(IohElockHolderTest, TheHeldRangeFollowsTheHolderState)
{
    const PhyToothIndex t = LinkVolTooth(kPos);
    HolderAnswers(MOS_RC__SUCCESS);
    const WidthCase cases[] = {
        {"maintenance normal read", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_NORMAL, COPY_TYPE__NONE, kOffset, 8,
         FALSE, kToothStart, 2048, FALSE},
        {"reverse rebuild read", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_DIFF_SYNC, COPY_TYPE__NONE, kOffset, 8,
         FALSE, kToothStart, 2048, TRUE},
        {"maintenance rebuild write", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__COPY, COPY_TYPE__MAINT_REBUILD,
         kOffset, 8, TRUE, kToothStart, 2048, TRUE},
        {"maintenance rebuild whole-tooth write", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__COPY,
         COPY_TYPE__MAINT_REBUILD, kToothStart, 2048, TRUE, kToothStart, 2048, TRUE},
    };
    CheckWidths(t, cases);
}

TEST_F(IohElockHolderTest, AReverseRebuildWhosePartnerListFailsFailsTheIoWithTheToothHeld)
{
    LinkVolTooth(kPos);
    Put(comb_.pMaintenance, COMB_RAID_STATE__MM_DIFF_SYNC);
    HolderAnswers(MOS_RC__IO_NET_ERROR);
    const Held h = Take(kOffset, 8, FALSE);
    EXPECT_EQ(h.rc, MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(h.offset, kToothStart);
    EXPECT_EQ(h.size, 2048u);
    EXPECT_TRUE(h.bWrite);
}

TEST_F(IohElockTest, AWriteIntoAnAbsentToothHoldsTheWholeToothWithANewTooth)
{
    const UINT32 freeBefore = FreeTeeth();
    Held h;
    kavUmt_Run([&] { h = TakeHere(kOffset, 8, TRUE, FALSE, IOH_TEST__GEN); });
    EXPECT_EQ(h.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(h.flags.bNewTooth);
    EXPECT_NE(h.pair.dstToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(h.pair.srcToothIndex, PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(h.tooth, h.pair.dstToothIndex);
    EXPECT_EQ(h.offset, kToothStart);
    EXPECT_EQ(h.size, 2048u);
    EXPECT_TRUE(h.bWrite);
    EXPECT_EQ(FreeTeeth(), freeBefore - 1);
    Release(h);
    EXPECT_EQ(FreeTeeth(), freeBefore);
}

TEST_F(IohElockTest, AWriteThatGetsNoToothAnswersNoSpaceHoldingTheWholeTooth)
{
    std::vector<PhyToothIndex> taken;
    kavUmt_Run([&] {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        while (phyComb_AllocTooth(&comb_.phyComb, 0, &t) == MOS_RC__SUCCESS && t != PHY_TOOTH_INDEX__INVALID) {
            taken.push_back(t);
        }
    });
    ASSERT_FALSE(taken.empty());
    const Held h = Take(kOffset, 8, TRUE);
    EXPECT_EQ(h.rc, MOS_RC__IO_FAULT_NO_SPACE);
    EXPECT_FALSE(h.flags.bNewTooth);
    EXPECT_EQ(h.offset, kToothStart);
    EXPECT_EQ(h.size, 2048u);
    EXPECT_TRUE(h.bWrite);
    kavUmt_Run([&] {
        for (PhyToothIndex t : taken) {
            phyComb_RollbackAllocTooth(&comb_.phyComb, 0, t);
        }
    });
}

TEST_F(IohElockTest, AWriteIntoAToothSharedWithASnapshotGetsACopyOfIt)
{
    const PhyToothIndex shared = LinkVolTooth(kPos);
    TakeSnapshot();
    Held h;
    kavUmt_Run([&] { h = TakeHere(kOffset, 8, TRUE, FALSE, IOH_TEST__GEN); });
    EXPECT_EQ(h.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(h.flags.bNewTooth);
    EXPECT_EQ(h.pair.srcToothIndex, shared);
    EXPECT_NE(h.pair.dstToothIndex, shared);
    EXPECT_EQ(h.size, 2048u);
    Release(h);
}

TEST_F(IohElockTest, AWriteIntoAToothThatNeedsItsRebuildRewritesTheWholeTooth)
{
    const PhyToothIndex t = LinkVolTooth(kPos);
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    // Such a tooth's list is first cleaned in step with the partner, which
    // holds the same version.
    KavTestPeerAnswer clean;
    clean.reply.assign(sizeof(TgtRsp_SyncedCleanToothList) + sizeof(VtoOnDev), 0);
    const UINT32 one = 1;
    const VtoOnDev stamp = {IOH_TEST__VTO, 1};
    memcpy(clean.reply.data(), &one, sizeof(one));
    memcpy(clean.reply.data() + sizeof(TgtRsp_SyncedCleanToothList), &stamp, sizeof(stamp));
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, clean);
    kavUmt_Run([&] { ASSERT_TRUE(raidComb_SetDirtyForIO(&comb_, t, PHY_DEV_DRL_TYPE__ACTIVE, kToothStart, 8)); });
    const Held h = Take(kOffset, 8, TRUE);
    EXPECT_EQ(h.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(h.flags.bNewTooth);
    EXPECT_EQ(h.pair.srcToothIndex, t);
    EXPECT_EQ(h.pair.dstToothIndex, t);
    EXPECT_EQ(h.offset, kToothStart);
    EXPECT_EQ(h.size, 2048u);
    EXPECT_TRUE(h.bWrite);
}

TEST_F(IohElockTest, AReadOfAnAbsentToothGivesZeroBufHoldingWhatItAskedFor)
{
    Held plain = Take(kOffset, 8, FALSE, FALSE);
    EXPECT_EQ(plain.rc, MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(plain.offset, kOffset);
    EXPECT_EQ(plain.size, 8u);
    EXPECT_FALSE(plain.bWrite);
    Held whole = Take(kOffset, 8, FALSE, TRUE);
    EXPECT_EQ(whole.rc, MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(whole.offset, kToothStart);
    EXPECT_EQ(whole.size, 2048u);
    EXPECT_TRUE(whole.bWrite);
}

// The reader widens to the whole tooth while a writer holds part of it; the
// writer makes the tooth and lets go; the reader then keeps only its own
// range, for writing.
TEST_F(IohElockTest, AReadThatFindsTheToothMadeWhileItWaitedKeepsOnlyItsRange)
{
    Elock *pElock = cont_GetElock(env_.RootObj());
    kavUmt_Run([&] { elockComb_Lock(&elockComb_, pElock, TRUE, kToothStart + 512, 8); });
    std::atomic<bool> bDone{false};
    Held h;
    std::thread reader([&] {
        kavUmt_Run([&] { h = TakeHere(kOffset, 8, FALSE, TRUE, IOH_TEST__GEN); });
        bDone = true;
    });
    // The reader is waiting for the whole tooth behind the writer.
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        ElockQuery q = {};
        elockComb_Query(&elockComb_, &q);
        return q.pendIos != 0;
    }));
    EXPECT_FALSE(bDone);
    const PhyToothIndex t = LinkVolTooth(kPos);
    kavUmt_Run([&] { elockComb_Unlock(&elockComb_, pElock, TRUE, kToothStart + 512, 8); });
    reader.join();
    EXPECT_EQ(h.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(h.tooth, t);
    EXPECT_EQ(h.offset, kOffset);
    EXPECT_EQ(h.size, 8u);
    EXPECT_TRUE(h.bWrite);
    // The rest of the tooth is free again while the reader holds its range.
    kavUmt_Run([&] {
        elockComb_Lock(&elockComb_, pElock, TRUE, kToothStart + 512, 8);
        elockComb_Unlock(&elockComb_, pElock, TRUE, kToothStart + 512, 8);
    });
    Release(h);
}

TEST_F(IohElockTest, RefusalsComeBeforeTheLookupWithTheRangeHeld)
{
    LinkVolTooth(kPos);
    const struct {
        const char *pName;
        CombState state;
        CombRAIDState secondary;
        CombGenNum gen;
        Mos_RC rc;
    } cases[] = {
        {"not primary", COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL, IOH_TEST__GEN, MOS_RC__IO_FAULT_NOT_PRI},
        {"local error", COMB_STATE__PRIMARY, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, IOH_TEST__GEN,
         MOS_RC__IO_HARD_ERROR},
        {"other generation", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL, IOH_TEST__GEN + 1,
         MOS_RC__IO_FAULT_WRONG_COMB_GEN},
    };
    for (const auto &c : cases) {
        comb_.combState = c.state;
        Put(comb_.pRebuild, c.secondary);
        const Held h = Take(kOffset, 8, TRUE, FALSE, c.gen);
        EXPECT_EQ(h.rc, c.rc) << c.pName;
        EXPECT_EQ(h.tooth, PHY_TOOTH_INDEX__INVALID) << c.pName;
        EXPECT_EQ(h.offset, kOffset) << c.pName;
        EXPECT_EQ(h.size, 8u) << c.pName;
    }
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
}

} // namespace
