// The manager's comb state commands on a comb without a device: every
// refusal of SET_COMB_STATE with its code and the comb left as it was, the
// reply's view, the application rules, the copy jobs queued in a copy-job
// pool that runs none (so that the queue can be read), an abort that moves
// a queued job to the front, the form with nothing to change, the
// migrations and the re-add of a comb.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

// Each id has one role in the tests: kOwnId is the container's own target, kPeerId the partner
// every comb is made with, kMaintId the maintenance holder, kMigId the migration target and
// kOtherId a target that is neither partner nor connected.
constexpr TgtId kOwnId = 0x5eed01;
constexpr TgtId kPeerId = 0x0001000000000007ull;
constexpr TgtId kMaintId = 0x0001000000000009ull;
constexpr TgtId kMigId = 0x000100000000000bull;
constexpr TgtId kOtherId = 0x000100000000000dull;
constexpr CombId kCombId = 0x108001;
// The primary generation Make gives a comb. Requests with kGen - 1 count as older, and one with
// kGen + 1 as newer.
constexpr CombGenNum kGen = 0x40;

// Copy jobs reach their peers through this source: only kMigId is up.
HNetCon UpAcquire(Cont *, TgtId tgtId, PNet *ppNet)
{
    *ppNet = nullptr;
    // The handle 1 is no real connection, it just has to differ from the invalid one. That is
    // enough while the pool has no worker, because no queued job gets to send over it.
    return tgtId == kMigId ? (HNetCon)1 : NET_CON__INVALID_HCON;
}
void UpRelease(Cont *, TgtId) {}

typedef RaidComb_SetProtStateReq Elem;

// Element for the partner's protection. With the default current state UNKNOWN_IN_TGT the request
// is accepted from whatever state the comb is in; a concrete value must match the comb's own
// state, or the request is refused.
Elem Reb(CombRAIDState newState, CombRAIDState cur = COMB_RAID_STATE__UNKNOWN_IN_TGT)
{
    return {kPeerId, newState, cur, RAID_PROT_TYPE__SECONDARY};
}
// The same for the maintenance holder. A comb made with maint 0 has no protection for this element
// to match, which several cases use to get a refusal.
Elem Maint(CombRAIDState newState, TgtId id = kMaintId, CombRAIDState cur = COMB_RAID_STATE__UNKNOWN_IN_TGT)
{
    return {id, newState, cur, RAID_PROT_TYPE__MAINTENANCE};
}

// Fixture with one container, its copy pool and any number of combs on it. Tests put combs into a
// state by writing their fields, send a command through Set or Run, then read the fields, the
// pool's queue and the copy tokens.
class RaidStateTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
        pCont_.reset(new Cont());
        contRud_Init(&pCont_->rud, pCont_.get());
        // StartMigrate has to refuse the comb's own server as a target, so the container needs an
        // id that differs from the peers' ids.
        pCont_->rud.tgtId = kOwnId;
        // Whatever the commands send is accepted and dropped here, so no test needs a network or a
        // manager to answer.
        const ContRudSendOps ops = {nullptr, [](Cont *, UINT32, UINT32, const void *, UINT32) {
                                        return MOS_RC__SUCCESS;
                                    }};
        contRud_SetSendOps(&pCont_->rud, &ops);
        // The source is set without naming a container, so it outlives this one; TearDown has to
        // set it back to null.
        raid_SetCopyConSource(UpAcquire, UpRelease);
        // No worker: queued jobs stay where the test can see them.
        kavUmt_Run([&] { raidSyncPool_Init(&pCont_->rud.syncPool, 0); });
        // The first comb is comb_, without a maintenance holder. Tests that call Make again get
        // further combs on the same container and pool.
        Make(0);
    }
    // The order matters: the queue links through copyNode, which lies inside the comb, so each job
    // must be off the queue before its comb is destroyed, and all combs must be gone before the
    // pool and the container's rud.
    void TearDown() override
    {
        kavUmt_Run([&] {
            for (RaidComb *pComb : combs_) {
                Drain(pComb);
                raidComb_Destroy(pComb);
            }
            raidSyncPool_Destroy(&pCont_->rud.syncPool);
        });
        raid_SetCopyConSource(nullptr, nullptr);
        contRud_Destroy(&pCont_->rud);
    }
    // Queued jobs of the comb taken out of the pool with the tokens they keep.
    void Drain(RaidComb *pComb)
    {
        RaidSyncPool *pPool = &pCont_->rud.syncPool;
        // Goes through the slots and not through pRebuild and pMigrate, because an aborted
        // migration leaves pMigrate null while its job is still queued.
        for (RaidCombProt &prot : pComb->protState) {
            // A failed removal means that this slot has no job in the queue, so there is no count
            // to take back.
            if (mosUmtPool_RemoveWorkRequest(&pPool->rebuildThreadPool, &prot.copyNode) != MOS_RC__SUCCESS) {
                continue;
            }
            // The counters to lower are chosen by the slot's type, one in the pool and one in its
            // query data, just as a job that ended would have to leave them.
            const BOOL bMig = prot.protType == RAID_PROT_TYPE__MIGRATE;
            UINT32 *pCount = bMig ? &pPool->numOfMigrationsInProg : &pPool->numOfRebuildsInProg;
            (*pCount)--;
            (bMig ? pPool->raidSyncPoolQuery.numOfMigrations : pPool->raidSyncPoolQuery.numOfRebuilds)--;
            pComb->bRebuildRunning = FALSE;
        }
        // Tops the semaphore up to its full count whatever is left: with two tokens in all, a
        // queued job left 0 and gets 2 back, an untouched comb gets 0. This also returns the token
        // a migration keeps, so a test that goes on with the migration must take it again.
        mosUmtSem_Inc(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS - mosUmtSem_GetCount(&pComb->abortCopySem));
    }
    // Makes a comb with partner kPeerId and lists it for TearDown. The default command generation
    // 7 is one below the 8 that Req, Start and End send, so an unchanged request passes the
    // generation check.
    RaidComb *Make(TgtId maint, CombState state = COMB_STATE__PRIMARY, UINT16 cmdGen = 7)
    {
        RaidComb *pComb = &comb_;
        if (!combs_.empty()) {
            // Each further comb has its own allocation, so its address stays the same when extra_
            // grows. combs_ and the pool's queue both hold pointers into it.
            extra_.push_back(std::make_unique<RaidComb>());
            pComb = extra_.back().get();
        }
        kavUmt_Run([&] { raidComb_Init(pComb, pCont_.get(), nullptr, kCombId, kPeerId, maint, cmdGen, FALSE); });
        // The role and generation are written directly after raidComb_Init, not reached through
        // commands, so a test starts without a queued job and with all copy tokens free.
        pComb->combState = state;
        pComb->combGenNum = kGen;
        pComb->raidCombInitState = RAID_COMB_INIT_STATE__INIT;
        combs_.push_back(pComb);
        return pComb;
    }
    // Builds a request that passes the generation checks by default; each case then changes the
    // one thing it is about. The current comb state is sent as PRIMARY even to combs in another
    // role.
    static RaidComb_SetStateReq Req(CombState newState, std::vector<Elem> elems, BOOL bSetStateOnly = TRUE,
                                    UINT16 cmdGen = 8, CombGenNum gen = kGen)
    {
        RaidComb_SetStateReq r = {};
        r.combId = kCombId;
        r.newState = newState;
        r.curState = COMB_STATE__PRIMARY;
        r.primaryTgtGenNum = gen;
        r.tgtCombCmdGenNum = cmdGen;
        r.bSetStateOnly = bSetStateOnly;
        // Elements past the request's array are dropped, and entries not given stay zero from the
        // initialisation above.
        for (size_t i = 0; i < elems.size() && i < RAID_COMB__SET_STATE_ELEMS; i++) {
            r.protState[i] = elems[i];
        }
        return r;
    }
    Mos_RC Set(const RaidComb_SetStateReq &req, RudTgtRsp_SetCombState *pRsp = nullptr, RaidComb *pComb = nullptr)
    {
        // Starts with a code no test expects, so a command that did not run cannot pass for a
        // success. The result is read right after kavUmt_Run, which relies on that call returning
        // after the lambda has finished.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_SetState(pComb != nullptr ? pComb : &comb_, &req, pRsp); });
        return rc;
    }
    // Set's counterpart for the other commands: f calls one and returns its code, which comes back
    // to the test's own thread for the EXPECT.
    template <typename F>
    Mos_RC Run(F f)
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = f(); });
        return rc;
    }
    // The job next in line. Comparing it with the address of a slot's copyNode tells both whose
    // job it is and that it stands at the front.
    GenericListNode *QueueHead() { return MOS_DLIST__GET_FIRST(&pCont_->rud.syncPool.rebuildThreadPool.workReqQueue); }
    UINT32 Queued() { return MOS_DLIST__GET_COUNT(&pCont_->rud.syncPool.rebuildThreadPool.workReqQueue); }
    // The copy tokens left on the comb, by default comb_. The count shows who holds them: 2 when
    // idle, 0 with a queued copy, 1 while a migration is kept after its job has ended.
    UINT32 Tokens(RaidComb *pComb = nullptr)
    {
        return mosUmtSem_GetCount(&(pComb != nullptr ? pComb : &comb_)->abortCopySem);
    }
    // A migration request that a fresh primary comb accepts: its generation, command generation 8
    // and the one target that is connected. copyNum identifies the migration when the request is
    // repeated or ended.
    RudTgtReq_StartMigrate Start(UINT32 reason = COPY_TYPE__MIGRATION, UINT16 copyNum = 3, TgtId target = kMigId)
    {
        RudTgtReq_StartMigrate r = {};
        r.combId = kCombId;
        r.primaryTgtGenNum = kGen;
        r.migrateTgtId = target;
        r.copyReason = reason;
        r.tgtCombCmdGenNum = 8;
        r.copyNum = copyNum;
        return r;
    }
    // Matches Start by default: the new secondary is the migration's target, the old one the
    // present partner, and copyNum is the same 3. A different copyNum is refused.
    RudTgtReq_EndMigrate End(TgtId newSec = kMigId, TgtId oldSec = kPeerId, UINT16 copyNum = 3)
    {
        RudTgtReq_EndMigrate r = {};
        r.combId = kCombId;
        r.newSecondaryTgt = newSec;
        r.oldSecondaryTgt = oldSec;
        r.primaryTgtGenNum = kGen;
        r.tgtCombCmdGenNum = 8;
        r.copyNum = copyNum;
        return r;
    }

    std::unique_ptr<Cont> pCont_;
    RaidComb comb_{};
    // Every comb made, comb_ included, in the order of creation. The pointers own nothing;
    // TearDown walks them to drain and destroy.
    std::vector<RaidComb *> combs_;
    std::vector<std::unique_ptr<RaidComb>> extra_;
};

// ---- SET_COMB_STATE refusals --------------------------------------------------------

TEST_F(RaidStateTest, RefusalsAnswerTheirCodeAndLeaveTheComb)
{
    struct Case {
        const char *pName;
        std::function<void(RaidComb *)> setup;
        RaidComb_SetStateReq req;
        Mos_RC code;
    };
    auto none = [](RaidComb *) {};
    // Returns a setup that writes the partner's state. The state is captured by value because the
    // inner lambda is called long after this one has returned.
    auto partner = [](CombRAIDState s) { return [s](RaidComb *p) { p->pRebuild->combRaidState = s; }; };
    // A migration written by hand into the second slot, with its copy started. It neither queues a
    // job nor takes tokens, so the checks for an empty queue and a full token count hold for these
    // cases too.
    auto migrating = [](RaidComb *p) {
        p->pMigrate = &p->protState[1];
        p->protState[1].protType = RAID_PROT_TYPE__MIGRATE;
        p->protState[1].combRaidState = COMB_RAID_STATE__COPY_STARTED;
    };
    // The flag alone stands for a queued rebuild, and it is enough to get RETRY without any job in
    // the pool.
    auto running = [](RaidComb *p) { p->bRebuildRunning = TRUE; };
    RaidComb_SetStateReq oldCmdGen = Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 7 - 1);
    RaidComb_SetStateReq migType = Req(COMB_STATE__PRIMARY, {{kPeerId, COMB_RAID_STATE__NORMAL,
                                                              COMB_RAID_STATE__UNKNOWN_IN_TGT, RAID_PROT_TYPE__MIGRATE}});
    RaidComb_SetStateReq typeFive = Req(COMB_STATE__PRIMARY, {{kPeerId, COMB_RAID_STATE__NORMAL,
                                                               COMB_RAID_STATE__UNKNOWN_IN_TGT, (RaidProtType)5}});
    // Two kinds of refusal are told apart: RETRY where a queued rebuild is in the way and the same
    // request can pass later, WRONG_STATE_TRANS where the change itself is not allowed, as with a
    // running migration.
    const Case cases[] = {
        {"command generation older", none, oldCmdGen, MOS_RC__WRONG_COMB_CMD_GEN},
        {"new state FREE", none, Req(COMB_STATE__FREE, {Reb(COMB_RAID_STATE__NORMAL)}), MOS_RC__WRONG_STATE_TRANS},
        {"new state past the enumeration", none, Req((CombState)9, {}), MOS_RC__WRONG_STATE_TRANS},
        {"element of type MIGRATE", none, migType, MOS_RC__WRONG_STATE_TRANS},
        {"element of an unknown type", none, typeFive, MOS_RC__WRONG_STATE_TRANS},
        {"primary generation older", none,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 8, kGen - 1), MOS_RC__WRONG_STATE_TRANS},
        {"maintenance element for a secondary", none,
         Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__NORMAL), Maint(COMB_RAID_STATE__MM_NORMAL)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"secondary asked to copy", none, Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__COPY)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"demotion during a migration", migrating, Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__NORMAL)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"demotion while a rebuild job is queued", running, Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__NORMAL)}),
         MOS_RC__RETRY},
        {"primary partner asked for MM_DEGRADED", none, Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__MM_DEGRADED)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"remote degraded to NORMAL", partner(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR),
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}), MOS_RC__WRONG_STATE_TRANS},
        {"local degraded to NORMAL", partner(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR),
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}), MOS_RC__WRONG_STATE_TRANS},
        {"remote degraded to NORMAL_NEED_REBUILD", partner(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR),
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL_NEED_REBUILD)}), MOS_RC__WRONG_STATE_TRANS},
        {"current state not the comb's", partner(COMB_RAID_STATE__NORMAL),
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__COPY_DONE)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"copy during a migration", migrating, Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"forced copy during a migration", migrating,
         [] {
             // Req has no parameter for the force flag, so the request is finished in a lambda
             // called on the spot. Force lets an older command generation through, but it does not
             // let a copy start beside a migration.
             RaidComb_SetStateReq r = Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)});
             r.bForceReconfig = TRUE;
             return r;
         }(),
         MOS_RC__WRONG_STATE_TRANS},
        {"copy while a rebuild job is queued", running, Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}),
         MOS_RC__RETRY},
        {"MM_NORMAL without a maintenance protection", none,
         Req(COMB_STATE__PRIMARY, {Maint(COMB_RAID_STATE__MM_NORMAL)}), MOS_RC__WRONG_STATE_TRANS},
        {"two copies at once",
         [](RaidComb *p) {
             // Puts a degraded maintenance holder into the second slot, so that both COPY elements
             // have a protection to act on and the refusal comes from asking for two at once.
             p->pMaintenance = &p->protState[1];
             p->protState[1].protType = RAID_PROT_TYPE__MAINTENANCE;
             p->protState[1].remoteTgtId = kMaintId;
             p->protState[1].combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
         },
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY), Maint(COMB_RAID_STATE__COPY)}),
         MOS_RC__WRONG_STATE_TRANS},
        {"maintenance holder change during a migration", migrating,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL), Maint(COMB_RAID_STATE__MM_NORMAL)}, FALSE),
         MOS_RC__WRONG_STATE_TRANS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // A fresh comb for each case, so neither the setup nor the command generation of one case
        // reaches the next.
        RaidComb *pComb = Make(0);
        c.setup(pComb);
        // Read after the setup, since the setup itself changes the partner's state and the slot
        // pointers that must then stay as they are.
        const CombRAIDState before = pComb->pRebuild->combRaidState;
        const BOOL bMig = pComb->pMigrate != nullptr;
        RaidCombProt *pMaintBefore = pComb->pMaintenance;
        EXPECT_EQ(Set(c.req, nullptr, pComb), c.code);
        EXPECT_EQ(pComb->combState, COMB_STATE__PRIMARY);
        EXPECT_EQ(pComb->pRebuild->combRaidState, before);
        EXPECT_EQ(pComb->combGenNum, kGen);
        EXPECT_EQ(pComb->pMaintenance, pMaintBefore);
        EXPECT_EQ(pComb->pMigrate != nullptr, bMig);
        // The pool is shared by all the cases, so one job queued by any refused request would show
        // here and in every later case.
        EXPECT_EQ(Queued(), 0u);
        EXPECT_EQ(Tokens(pComb), RAID_COMB__COPY_TOKENS);
        // A command generation that passed is kept even when refused.
        EXPECT_EQ(pComb->tgtCombCmdGenNum, c.code == MOS_RC__WRONG_COMB_CMD_GEN ? 7 : 8);
    }
}

TEST_F(RaidStateTest, ReplyCarriesTheCombsViewForTheFirstElement)
{
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    comb_.tgtCombCmdGenNum = 7;
    RudTgtRsp_SetCombState rsp = {};
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}), &rsp), MOS_RC__WRONG_STATE_TRANS);
    EXPECT_EQ(rsp.curState, (UINT32)COMB_STATE__PRIMARY);
    EXPECT_EQ(rsp.curRaidState, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(rsp.curPrimaryTgtGenNum, kGen);
    // The reply shows 7, the generation before this request, although the comb has taken over 8 by
    // the time the call returns.
    EXPECT_EQ(rsp.curTgtCombCmdGenNum, 7);
    EXPECT_EQ(rsp.raidType, (UINT32)RAID_PROT_TYPE__SECONDARY);
    // A maintenance element first: the maintenance view, unknown without one.
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Maint(COMB_RAID_STATE__MM_NORMAL)}), &rsp), MOS_RC__WRONG_STATE_TRANS);
    // The second request repeats generation 8, which the comb now holds. An equal generation
    // passes, so the refusal here comes from the missing maintenance holder.
    EXPECT_EQ(rsp.curRaidState, (UINT32)COMB_RAID_STATE__UNKNOWN_IN_TGT);
    EXPECT_EQ(rsp.raidType, (UINT32)RAID_PROT_TYPE__MAINTENANCE);
}

TEST_F(RaidStateTest, CommandGenerationWrapsAndPassesOnlyForcedBackwards)
{
    // The generations are compared modulo 65536. Seen from 1, 65535 is two steps back and is
    // refused; seen from 65535, 2 is three steps ahead and passes. The requests carry no elements,
    // so nothing but the generation moves.
    RaidComb *pComb = Make(0, COMB_STATE__PRIMARY, 1);
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {}, TRUE, 65535), nullptr, pComb), MOS_RC__WRONG_COMB_CMD_GEN);
    RaidComb_SetStateReq forced = Req(COMB_STATE__PRIMARY, {}, TRUE, 65535);
    forced.bForceReconfig = TRUE;
    EXPECT_EQ(Set(forced, nullptr, pComb), MOS_RC__SUCCESS);
    EXPECT_EQ(pComb->tgtCombCmdGenNum, 65535);
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {}, TRUE, 2), nullptr, pComb), MOS_RC__SUCCESS);
    EXPECT_EQ(pComb->tgtCombCmdGenNum, 2);
}

// ---- Application ---------------------------------------------------------------------------

TEST_F(RaidStateTest, ApplicationKeepsANeededRebuildAndTracksTheRemoteCleanup)
{
    RaidComb *pFree = Make(0, COMB_STATE__FREE);
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}), nullptr, pFree), MOS_RC__SUCCESS);
    EXPECT_EQ(pFree->combState, COMB_STATE__PRIMARY);
    // Becoming primary from FREE marks the remote side for cleanup; the demotion at the end of the
    // test clears the mark again.
    EXPECT_TRUE(pFree->bRequireRemoteCleanup);
    EXPECT_EQ(pFree->pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);

    // A partner that still needs its rebuild stays so when asked for NORMAL.
    pFree->pRebuild->combRaidState = COMB_RAID_STATE__NORMAL_NEED_REBUILD;
    // Cleared first, so that finding it set afterwards proves this very request raised it.
    pFree->pRebuild->bNotificationNeeded = FALSE;
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 9), nullptr, pFree),
              MOS_RC__SUCCESS);
    // NORMAL does not overwrite the pending rebuild, otherwise the data still to be copied would
    // be forgotten. The request succeeds all the same, and the state is to be reported back with
    // the reason for the coming copy.
    EXPECT_EQ(pFree->pRebuild->combRaidState, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    EXPECT_TRUE(pFree->pRebuild->bNotificationNeeded);
    EXPECT_TRUE(pFree->pRebuild->bCopyActiveDrl);
    EXPECT_EQ(pFree->pRebuild->copyReason, COPY_TYPE__NORM_BACK_REBUILD);

    EXPECT_EQ(Set(Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 10), nullptr, pFree),
              MOS_RC__SUCCESS);
    EXPECT_EQ(pFree->combState, COMB_STATE__SECONDARY);
    EXPECT_FALSE(pFree->bRequireRemoteCleanup);
}

TEST_F(RaidStateTest, CopyIsQueuedOnceThenRetryThenAlreadyExists)
{
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)})), MOS_RC__SUCCESS);
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY);
    // The reason follows from the state the copy starts from: a degraded partner gives
    // DEGRADED_BACK_REBUILD, a partner in NORMAL_NEED_REBUILD gives NORM_BACK_REBUILD.
    EXPECT_EQ(comb_.pRebuild->copyReason, COPY_TYPE__DEGRADED_BACK_REBUILD);
    // The flag is set from the moment the job is queued, not from its start, which is why the next
    // request is told to retry.
    EXPECT_TRUE(comb_.bRebuildRunning);
    EXPECT_EQ(QueueHead(), &comb_.pRebuild->copyNode);
    EXPECT_EQ(Tokens(), 0u) << "the queued job keeps both copy tokens";
    // Asked again while the job waits in the queue: the manager asks later.
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}, TRUE, 9)), MOS_RC__RETRY);
    // The job started.
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__COPY_STARTED;
    comb_.pRebuild->bNotificationNeeded = FALSE;
    // bRebuildRunning is still set here, so the answer depends on the partner's state: COPY, still
    // waiting, gives RETRY, and COPY_STARTED gives ALREADY_EXISTS.
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}, TRUE, 10)), MOS_RC__ALREADY_EXISTS);
    EXPECT_TRUE(comb_.pRebuild->bNotificationNeeded) << "the manager must hear the state of the running copy";
    // Still the job of the first request; neither repeat has queued another.
    EXPECT_EQ(Queued(), 1u);
}

TEST_F(RaidStateTest, ReverseRebuildRequestFromDiffSyncCopiesWithItsReason)
{
    RaidComb *pComb = Make(kMaintId);
    pComb->pMaintenance->combRaidState = COMB_RAID_STATE__MM_DIFF_SYNC;
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Maint(COMB_RAID_STATE__REVERSE_REBUILD_REQ)}), nullptr, pComb),
              MOS_RC__SUCCESS);
    // The requested state is not stored as such. It turns into an ordinary COPY, and the reverse
    // direction survives in copyReason alone.
    EXPECT_EQ(pComb->pMaintenance->combRaidState, COMB_RAID_STATE__COPY);
    EXPECT_EQ(pComb->pMaintenance->copyReason, COPY_TYPE__REVERSE_REBUILD);
    EXPECT_EQ(QueueHead(), &pComb->pMaintenance->copyNode);
    // From a state no reverse rebuild starts from, the request is refused.
    RaidComb *pDegraded = Make(kMaintId);
    pDegraded->pMaintenance->combRaidState = COMB_RAID_STATE__DEGRADED_LOCAL_ERROR;
    EXPECT_EQ(Set(Req(COMB_STATE__PRIMARY, {Maint(COMB_RAID_STATE__REVERSE_REBUILD_REQ)}), nullptr, pDegraded),
              MOS_RC__WRONG_STATE_TRANS);
    EXPECT_EQ(pDegraded->pMaintenance->combRaidState, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
}

TEST_F(RaidStateTest, AbortedQueuedJobMovesToTheFront)
{
    RaidComb *pFirst = Make(0);
    RaidComb *pSecond = Make(0);
    // Queued in this order, pFirst ends up ahead of pSecond; the ASSERT below makes sure of it, as
    // the move to the front would prove nothing otherwise.
    for (RaidComb *p : {pFirst, pSecond}) {
        p->pRebuild->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
        ASSERT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}), nullptr, p), MOS_RC__SUCCESS);
    }
    ASSERT_EQ(QueueHead(), &pFirst->pRebuild->copyNode);
    // The aborted job overtakes the copy queued before it, so it need not wait for that copy to
    // run before it can end.
    EXPECT_EQ(Run([&] { return raidComb_AbortRebuild(pSecond, pSecond->pRebuild); }), MOS_RC__SUCCESS);
    EXPECT_EQ(QueueHead(), &pSecond->pRebuild->copyNode);
}

// ---- Nothing to change ------------------------------------------------------------------------

TEST_F(RaidStateTest, SkipFormAnswersErrorForAnythingToChange)
{
    struct Case {
        const char *pName;
        CombState combState;
        CombRAIDState partner;
        RaidComb_SetStateReq req;
        Mos_RC code;
        // The comb's generation after the call, which can rise even when nothing else changes.
        CombGenNum genAfter;
    };
    // This form succeeds when the comb already matches the request, and then takes over a newer
    // generation: 0x40 becomes 0x41 in the first case. An older one is tolerated for a secondary
    // in maintenance mode, but the comb keeps 0x40. Differences give ERROR, except an older
    // command generation, which keeps its own code.
    const Case cases[] = {
        {"same view", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 8, kGen + 1), MOS_RC__SUCCESS, kGen + 1},
        {"other role", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__NORMAL)}), MOS_RC__ERROR, kGen},
        {"other partner state", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}), MOS_RC__ERROR, kGen},
        {"maintenance element without a holder", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__PRIMARY, {Maint(COMB_RAID_STATE__MM_NORMAL)}), MOS_RC__ERROR, kGen},
        {"bad new state", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL, Req((CombState)7, {}), MOS_RC__ERROR, kGen},
        {"older generation", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 8, kGen - 1), MOS_RC__ERROR, kGen},
        {"older generation of a maintenance-mode secondary", COMB_STATE__SECONDARY, COMB_RAID_STATE__MM_NORMAL,
         Req(COMB_STATE__SECONDARY, {Reb(COMB_RAID_STATE__MM_NORMAL)}, TRUE, 8, kGen - 1), MOS_RC__SUCCESS, kGen},
        {"command generation older", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL,
         Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__NORMAL)}, TRUE, 6), MOS_RC__WRONG_COMB_CMD_GEN, kGen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        RaidComb *pComb = Make(0, c.combState);
        pComb->pRebuild->combRaidState = c.partner;
        EXPECT_EQ(Run([&] { return raidComb_SkipSetState(pComb, &c.req); }), c.code);
        EXPECT_EQ(pComb->combGenNum, c.genAfter);
    }
}

// ---- Migrations ----------------------------------------------------------------------------------

TEST_F(RaidStateTest, StartMigrateRefusals)
{
    struct Case {
        const char *pName;
        std::function<void(RaidComb *)> setup;
        RudTgtReq_StartMigrate req;
        Mos_RC code;
    };
    auto none = [](RaidComb *) {};
    RudTgtReq_StartMigrate oldGen = Start();
    oldGen.primaryTgtGenNum = kGen - 1;
    RudTgtReq_StartMigrate oldCmd = Start();
    oldCmd.tgtCombCmdGenNum = 6;
    // Most refusals are a plain ERROR. The codes that differ tell the caller more: NOT_READY while
    // the partner's copy runs, REMOTE_NOT_CONNECTED for a target that UpAcquire does not know, and
    // WRONG_COMB_CMD_GEN for an outdated command.
    const Case cases[] = {
        {"own server as target", none, Start(COPY_TYPE__MIGRATION, 3, kOwnId), MOS_RC__ERROR},
        {"reason none", none, Start(COPY_TYPE__NONE), MOS_RC__ERROR},
        {"reason scan", none, Start(COPY_TYPE__SCAN), MOS_RC__ERROR},
        {"reason past the enumeration", none, Start(COPY_TYPE__COUNT), MOS_RC__ERROR},
        {"command generation older", none, oldCmd, MOS_RC__WRONG_COMB_CMD_GEN},
        {"other generation", none, oldGen, MOS_RC__ERROR},
        {"secondary comb", [](RaidComb *p) { p->combState = COMB_STATE__SECONDARY; }, Start(), MOS_RC__ERROR},
        {"maintenance holder in the slot",
         [](RaidComb *p) {
             // A migration needs the second slot for its target, the same one a maintenance holder
             // occupies, so the two cannot exist together on a comb.
             p->pMaintenance = &p->protState[1];
             p->protState[1].protType = RAID_PROT_TYPE__MAINTENANCE;
             p->protState[1].combRaidState = COMB_RAID_STATE__MM_NORMAL;
         },
         Start(), MOS_RC__ERROR},
        {"partner copy in progress", [](RaidComb *p) { p->pRebuild->combRaidState = COMB_RAID_STATE__COPY_STARTED; },
         Start(), MOS_RC__NOT_READY},
        {"target not connected", none, Start(COPY_TYPE__MIGRATION, 3, kOtherId), MOS_RC__REMOTE_NOT_CONNECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        RaidComb *pComb = Make(0);
        c.setup(pComb);
        EXPECT_EQ(Run([&] { return raidComb_StartMigrate(pComb, &c.req); }), c.code);
        EXPECT_EQ(pComb->pMigrate, nullptr);
        // A refusal must not keep tokens, even when it comes as late as the missing connection, or
        // later copies of the comb could not start.
        EXPECT_EQ(Tokens(pComb), RAID_COMB__COPY_TOKENS);
        EXPECT_EQ(Queued(), 0u);
    }
}

TEST_F(RaidStateTest, MigrationStartsEndsOnceAndThenAnswersCompleted)
{
    const RudTgtReq_StartMigrate start = Start(COPY_TYPE__MIGRATION, 3);
    ASSERT_EQ(Run([&] { return raidComb_StartMigrate(&comb_, &start); }), MOS_RC__SUCCESS);
    RaidCombProt *pMig = comb_.pMigrate;
    ASSERT_NE(pMig, nullptr);
    EXPECT_EQ(pMig->protType, RAID_PROT_TYPE__MIGRATE);
    EXPECT_EQ(pMig->combRaidState, COMB_RAID_STATE__COPY);
    EXPECT_EQ(pMig->remoteTgtId, kMigId);
    EXPECT_EQ(pMig->copyNum, 3);
    EXPECT_EQ(QueueHead(), &pMig->copyNode);
    EXPECT_EQ(Tokens(), 0u);
    // The same copyNum and target mean a repeated request, which is answered as already existing;
    // copyNum 4 below is a different migration and has to wait.
    EXPECT_EQ(Run([&] { return raidComb_StartMigrate(&comb_, &start); }), MOS_RC__ALREADY_EXISTS);
    const RudTgtReq_StartMigrate other = Start(COPY_TYPE__MIGRATION, 4);
    EXPECT_EQ(Run([&] { return raidComb_StartMigrate(&comb_, &other); }), MOS_RC__NOT_READY);

    const RudTgtReq_EndMigrate end = End();
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &end); }), MOS_RC__NOT_READY) << "the copy still runs";
    // The job ran to its end: off the queue, one token back; the migration
    // keeps the other.
    kavUmt_Run([&] {
        // Drain returns both tokens, so one is taken again to leave the count at 1, as a finished
        // migration has it.
        Drain(&comb_);
        (void)mosUmtSem_Dec(&comb_.abortCopySem, 1);
    });
    pMig->combRaidState = COMB_RAID_STATE__COPY_DONE;
    // The number 9 does not match the migration's 3, so the end is refused and the migration stays
    // in place for the right request.
    const RudTgtReq_EndMigrate wrongNum = End(kMigId, kPeerId, 9);
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &wrongNum); }), MOS_RC__ERROR);
    EXPECT_EQ(comb_.pMigrate, pMig);
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &end); }), MOS_RC__SUCCESS);
    // The switch moves pointers, not contents: pRebuild now refers to the second slot, whose type
    // becomes SECONDARY. Code that keeps a pointer to a slot must not take the first slot for the
    // partner.
    EXPECT_EQ(comb_.pRebuild, pMig);
    EXPECT_EQ(comb_.pMigrate, nullptr);
    EXPECT_EQ(pMig->protType, RAID_PROT_TYPE__SECONDARY);
    EXPECT_EQ(pMig->combRaidState, COMB_RAID_STATE__NORMAL);
    EXPECT_EQ(pMig->remoteTgtId, kMigId);
    EXPECT_EQ(pMig->copyNum, 0);
    // The first slot, which held kPeerId as the partner, is retired: degraded and no longer valid.
    const RaidCombProt &old = comb_.protState[0];
    EXPECT_EQ(old.combRaidState, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_FALSE(old.bIsProtValid);
    EXPECT_EQ(Tokens(), 2u) << "ending gives the migration's token back";
    // With no migration left, the partner is already the new secondary named in the request, so a
    // repeated end is told that the work is done.
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &end); }), MOS_RC__MIGRATE_COMPLETED);
}

TEST_F(RaidStateTest, EndWithoutMigrationTellsWhichSideTheSecondaryIsOn)
{
    // The comb's partner is kPeerId. toOld names it as the old secondary, so the answer is that no
    // migration was found; neither names it on no side, which is an ERROR.
    const RudTgtReq_EndMigrate toOld = End(kOtherId, kPeerId);
    const RudTgtReq_EndMigrate neither = End(kOtherId, kMigId);
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &toOld); }), MOS_RC__MIGRATE_NOT_FOUND);
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &neither); }), MOS_RC__ERROR);
    // On a secondary the request that just got MIGRATE_NOT_FOUND is an ERROR, so the role counts
    // before the ids.
    comb_.combState = COMB_STATE__SECONDARY;
    EXPECT_EQ(Run([&] { return raidComb_EndMigrate(&comb_, &toOld); }), MOS_RC__ERROR);
}

TEST_F(RaidStateTest, AbortMigrateRaisesTheJobAndGivesOneTokenBack)
{
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    // Another comb's copy is queued first, so the migration's job starts out second and its move
    // to the front can be seen.
    RaidComb *pOther = Make(0);
    pOther->pRebuild->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    ASSERT_EQ(Set(Req(COMB_STATE__PRIMARY, {Reb(COMB_RAID_STATE__COPY)}), nullptr, pOther), MOS_RC__SUCCESS);
    const RudTgtReq_StartMigrate start = Start();
    ASSERT_EQ(Run([&] { return raidComb_StartMigrate(&comb_, &start); }), MOS_RC__SUCCESS);
    RaidCombProt *pMig = comb_.pMigrate;
    ASSERT_EQ(QueueHead(), &pOther->pRebuild->copyNode);

    RudTgtReq_AbortMigrate abort = {};
    abort.combId = kCombId;
    abort.tgtCombCmdGenNum = 8;
    EXPECT_EQ(Run([&] { return raidComb_AbortMigrate(&comb_, &abort); }), MOS_RC__SUCCESS);
    EXPECT_EQ(QueueHead(), &pMig->copyNode);
    // The comb lets go of the migration at once, while the job is still queued and works on the
    // slot. The flags in the slot tell the job that it was aborted.
    EXPECT_EQ(comb_.pMigrate, nullptr);
    EXPECT_TRUE(pMig->bAbortCopy);
    EXPECT_TRUE(pMig->bRudAbortMigrate);
    EXPECT_EQ(pMig->combRaidState, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    // The queued migration held both tokens. The abort returns the one kept for the migration, and
    // the other follows when the job ends.
    EXPECT_EQ(Tokens(), 1u) << "the job keeps one until it ends";
    EXPECT_EQ(Run([&] { return raidComb_AbortMigrate(&comb_, &abort); }), MOS_RC__MIGRATE_NOT_FOUND);
    // The job left: its kind is known from the queue's count, not its element.
    kavUmt_Run([&] {
        RaidSyncPool *pPool = &pCont_->rud.syncPool;
        // The job is taken out by hand instead of with Drain, which would pick the counters by the
        // slot's type. The migration counters and the job's one token are put right here.
        ASSERT_EQ(mosUmtPool_RemoveWorkRequest(&pPool->rebuildThreadPool, &pMig->copyNode), MOS_RC__SUCCESS);
        pPool->numOfMigrationsInProg--;
        pPool->raidSyncPoolQuery.numOfMigrations--;
        mosUmtSem_Inc(&comb_.abortCopySem, 1);
    });
    comb_.combState = COMB_STATE__SECONDARY;
    // The role is checked first here too: a primary without a migration answers MIGRATE_NOT_FOUND,
    // a secondary ERROR.
    EXPECT_EQ(Run([&] { return raidComb_AbortMigrate(&comb_, &abort); }), MOS_RC__ERROR);
}

// ---- Re-add ---------------------------------------------------------------------------------------

TEST_F(RaidStateTest, ReAddTakesTheMigrationTargetAndRefusesAnyOtherPeer)
{
    struct Case {
        const char *pName;
        CombState state;
        bool bMigDone; // a finished migration to kMigId
        TgtId named;
        BOOL bHasMig;
        BOOL bReadOnly;
        Mos_RC code;
        TgtId peerAfter;
        bool bMigAfter;
    };
    // A re-add that would change the comb answers NEED_WRITE_ACCESS when read-only and leaves it
    // alone. With write access a free comb takes any named partner, while a primary takes a new
    // one just when it is the target of its finished migration. A migration the caller does not
    // list is aborted.
    const Case cases[] = {
        {"same partner", COMB_STATE__PRIMARY, false, kPeerId, FALSE, TRUE, MOS_RC__SUCCESS, kPeerId, false},
        {"other partner, read-only", COMB_STATE__FREE, false, kOtherId, FALSE, TRUE, MOS_RC__NEED_WRITE_ACCESS,
         kPeerId, false},
        {"free comb takes the new partner", COMB_STATE__FREE, false, kOtherId, FALSE, FALSE, MOS_RC__SUCCESS, kOtherId,
         false},
        {"primary names a peer it does not migrate to", COMB_STATE__PRIMARY, false, kOtherId, FALSE, FALSE,
         MOS_RC__ERROR, kPeerId, false},
        {"primary names its migration target", COMB_STATE__PRIMARY, true, kMigId, FALSE, FALSE, MOS_RC__SUCCESS,
         kMigId, false},
        {"migration not listed, read-only", COMB_STATE__PRIMARY, true, kPeerId, FALSE, TRUE,
         MOS_RC__NEED_WRITE_ACCESS, kPeerId, true},
        {"migration listed", COMB_STATE__PRIMARY, true, kPeerId, TRUE, FALSE, MOS_RC__SUCCESS, kPeerId, true},
        {"migration not listed is aborted", COMB_STATE__PRIMARY, true, kPeerId, FALSE, FALSE, MOS_RC__SUCCESS,
         kPeerId, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        RaidComb *pComb = Make(0, c.state);
        if (c.bMigDone) {
            // A finished migration set up by hand: no job in the queue, the copy done and one
            // token held, which leaves 1.
            RaidCombProt *pMig = &pComb->protState[1];
            pMig->protType = RAID_PROT_TYPE__MIGRATE;
            pMig->remoteTgtId = kMigId;
            pMig->combRaidState = COMB_RAID_STATE__COPY_DONE;
            pComb->pMigrate = pMig;
            kavUmt_Run([&] { (void)mosUmtSem_Dec(&pComb->abortCopySem, 1); }); // the one a migration keeps
        }
        EXPECT_EQ(Run([&] {
                      return raidComb_ValidateRaidId(pComb, c.named, 8, c.bHasMig, c.bReadOnly, FALSE, FALSE);
                  }),
                  c.code);
        EXPECT_EQ(pComb->pRebuild->remoteTgtId, c.peerAfter);
        EXPECT_EQ(pComb->pMigrate != nullptr, c.bMigAfter);
        // The count follows the migration: 1 while it is kept, 2 when there was none or when it
        // was completed or aborted and gave its token back.
        EXPECT_EQ(Tokens(pComb), c.bMigAfter ? 1u : 2u);
        // A migration that survived the call was set up by hand, so it is taken down the same way
        // before TearDown destroys the comb.
        if (c.bMigAfter) {
            pComb->pMigrate = nullptr;
            mosUmtSem_Inc(&pComb->abortCopySem, 1);
        }
    }
}

} // namespace
