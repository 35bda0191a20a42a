// The mirrored comb without a device: creation, print and query, the
// transition operation, every predicate over every protection state, the
// generations and I/O admission, the decision table of a failed write with
// its degrade permit asked of a stand-in manager (1008), and the state
// reports (1002) with their order, retries and pending flag.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_tgt.h"
#include "net_msg_types.h"
#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

// Drives one RaidComb by hand and checks the fields it leaves, the codes it returns and the
// messages it sends. The fixture gives the comb a Cont whose request operation is FakeRequest, so
// reports and permit questions end up in the FakeManager of the running test, found through the
// global pManager_G. A test usually writes the starting state straight into the comb, runs the
// operation under test inside kavUmt_Run, and looks at the result once that call has returned.
// Tests about the order of reports also spawn uthreads and hold the manager's answer to fix the
// interleaving. pManager_G and permit_G are process-wide, so SetUp must set them up before the
// first message, and two fixtures cannot be alive at once.
KAV_UMT_TEST_ENV(2);

namespace {

// The server ids differ so that a report naming the wrong server fails its check. kPeerId and
// kCombId also appear as hex text in the print test, so a new value has to be changed there too.
constexpr TgtId kOwnId = 0x5eed01;
constexpr TgtId kPeerId = 0x5eed07;
constexpr TgtId kMaintId = 0x5eed09;
constexpr CombId kCombId = 0x108001;

// The states that the predicate test walks through. The list is kept by hand: a state added to the
// enum is not covered until it is added here. COMB_RAID_STATE__REVERSE_REBUILD_REQ is left out on
// purpose, because that test checks it separately after the loop.
constexpr CombRAIDState kStates[] = {
    COMB_RAID_STATE__NORMAL,         COMB_RAID_STATE__COPY,
    COMB_RAID_STATE__COPY_STARTED,   COMB_RAID_STATE__COPY_DONE,
    COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR,
    COMB_RAID_STATE__NORMAL_NEED_REBUILD,   COMB_RAID_STATE__COPY_ERROR,
    COMB_RAID_STATE__UNKNOWN_IN_TGT, COMB_RAID_STATE__MM_NORMAL,
    COMB_RAID_STATE__MM_DIFF_SYNC,   COMB_RAID_STATE__MM_DEGRADED,
};

// The manager's side of the link: every message recorded; requests answered
// from a script (then SUCCESS), 1008 with `permit`; a request may be held.
struct FakeManager {
    // One request as it arrived. The body is a copy of the bytes, so it can still be read after
    // the sender's buffer is gone.
    struct Msg {
        UINT32 type, group;
        std::vector<UINT8> body;
    };
    // Guards msgs and reportAnswers. Tests assign reportAnswers without taking it, so they must do
    // that while no request is running.
    std::mutex mu;
    std::vector<Msg> msgs;
    // Answers for requests other than the permit, taken from the front, one per request. Once it
    // is empty the answer is SUCCESS, so a test scripts just the failures it needs: {TIMEOUT,
    // ERROR} means two failures and then success.
    std::deque<Mos_RC> reportAnswers;
    std::atomic<int> permit{MOS_RC__SUCCESS};
    // Holds state reports only; permit requests pass. A held report is already recorded and its
    // answer already taken from the script.
    std::atomic<bool> bHold{false};
    // Number of reports waiting in FakeRequest right now. Tests wait for 1 to know that a report
    // is out and unanswered.
    std::atomic<int> held{0};

    // Returns the state reports in order of arrival, as copies made under the lock, so the caller
    // can go on reading them while more requests come in. Group and size are checked here, which
    // covers each test that looks at reports.
    std::vector<RudTgtReq_UpdateCombState> Reports()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<RudTgtReq_UpdateCombState> out;
        for (const Msg &m : msgs) {
            if (m.type == RUD_MSG_TYPE__UPDATE_COMB_STATE) {
                EXPECT_EQ(m.group, RAID__RUD_RECV_GROUP);
                EXPECT_EQ(m.body.size(), sizeof(RudTgtReq_UpdateCombState));
                RudTgtReq_UpdateCombState r;
                // Copied into a typed struct instead of cast, because a byte vector says nothing
                // about the alignment or type the struct needs.
                memcpy(&r, m.body.data(), sizeof(r));
                out.push_back(r);
            }
        }
        return out;
    }
    // Counts from the start of the test, since each test gets a new manager_. To check a single
    // step, compare the count before and after it.
    int Count(UINT32 type)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (const Msg &m : msgs) {
            n += m.type == type ? 1 : 0;
        }
        return n;
    }
};
// A global because the send operation is a plain function pointer and cannot carry the fixture
// along. It points at the manager_ member of the fixture, so it is valid only while that test
// runs.
FakeManager *pManager_G;

// Runs on the uthread of the sender. It records the message and picks the answer in one locked
// step, then waits if reports are held, and only then returns the answer. The order of msgs is
// therefore the order in which requests were made, not the order in which they were answered.
Mos_RC FakeRequest(Cont *, UINT32 type, UINT32 group, const void *pBody, UINT32 len)
{
    FakeManager *pM = pManager_G;
    Mos_RC answer = MOS_RC__SUCCESS;
    {
        // The inner block ends the lock before the wait below. If mu were still held there, a test
        // calling Reports() while a report is held would block until the wait gives up.
        std::lock_guard<std::mutex> g(pM->mu);
        const UINT8 *p = static_cast<const UINT8 *>(pBody);
        pM->msgs.push_back({type, group, std::vector<UINT8>(p, p + len)});
        // A permit request does not use up a scripted answer, so a test can script reports without
        // counting permit questions.
        if (type == RUD_MSG_TYPE__DEGRADE_COMB_PERMIT) {
            answer = (Mos_RC)pM->permit.load();
        } else if (!pM->reportAnswers.empty()) {
            answer = pM->reportAnswers.front();
            pM->reportAnswers.pop_front();
        }
    }
    if (type == RUD_MSG_TYPE__UPDATE_COMB_STATE && pM->bHold) {
        // Raised after the message was recorded and the answer chosen, so a test that sees held ==
        // 1 can change the comb without affecting this report. The wait has a limit, so a test
        // that stops early does not leave the uthread here for good.
        pM->held++;
        kavUmt_WaitUntil([&] { return !pM->bHold.load(); }, 20000);
        pM->held--;
    }
    return answer;
}

// The permit source as the peer manager gives it: one permit object for
// the one peer these tests know.
ContTgtDegradePermit permit_G;
// Another peer than kPeerId gets RETRY, which callers take as "no decision". The permit test uses
// this by pointing the protection at kMaintId.
Mos_RC PermitOfPeer(Cont *pCont, TgtId peer)
{
    return peer == kPeerId ? contTgt_CheckDegradePermit(&permit_G, pCont, peer) : MOS_RC__RETRY;
}

// Owns one comb and what it needs around it. Tests reach fields of comb_ directly and use the
// helpers for operations that must run on a uthread. A test starts with a comb without maintenance
// holder; call Make again to get another one.
class RaidCombTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
        // Set before the comb exists, since FakeRequest dereferences the pointer without a check.
        pManager_G = &manager_;
        pCont_.reset(new Cont());
        contRud_Init(&pCont_->rud, pCont_.get());
        // This id is the one reports carry as primaryTgtId and permit requests as priTgtId.
        pCont_->rud.tgtId = kOwnId;
        const ContRudSendOps ops = {nullptr, FakeRequest};
        contRud_SetSendOps(&pCont_->rud, &ops);
        contTgt_InitDegradePermit(&permit_G);
        raid_SetDegradePermitSource(PermitOfPeer);
        Make(0);
    }
    void TearDown() override
    {
        // Taken down against the order of SetUp: the comb first, because it was built on pCont_.
        // The permit source is cleared before permit_G is destroyed, so PermitOfPeer can no longer
        // be called with a destroyed object.
        kavUmt_Run([&] { raidComb_Destroy(&comb_); });
        raid_SetDegradePermitSource(nullptr);
        contTgt_DestroyDegradePermit(&permit_G);
        contRud_Destroy(&pCont_->rud);
    }
    // Builds comb_ anew, destroying an earlier one first, so a test can change the maintenance
    // holder halfway. Pointers such as pRebuild must be read again afterwards, and fields a test
    // set by hand must be set again. The default generation 7 is the one the report test expects
    // in tgtCombCmdGenNum.
    void Make(TgtId maint, UINT16 cmdGen = 7)
    {
        kavUmt_Run([&] {
            // On the first call comb_ has only been value-initialised and there is nothing to
            // destroy yet.
            if (bMade_) {
                raidComb_Destroy(&comb_);
            }
            raidComb_Init(&comb_, pCont_.get(), nullptr, kCombId, kPeerId, maint, cmdGen, FALSE);
        });
        bMade_ = true;
    }
    // A protection put into a state as SET_COMB_STATE leaves it.
    void Put(RaidCombProt *pProt, CombRAIDState s, CombCopyReason reason = COPY_TYPE__NONE)
    {
        // Writes the fields directly, with no lock and no transition: rudStateCounter stays as it
        // is and no report becomes due. Use it only while no uthread works on the comb.
        pProt->combRaidState = s;
        pProt->copyReason = reason;
        // Clears what an earlier table row left behind. bFetchRemoteDrl and bCopyError are not
        // touched, so the tests that check those reset them on their own.
        pProt->bNotificationNeeded = FALSE;
        pProt->bAbortCopy = FALSE;
        pProt->bCopyActiveDrl = FALSE;
    }
    // The real transition, unlike Put: raidComb_SetCombState is called with the comb lock held,
    // and both the lock and the call run on one uthread.
    void Transition(RaidCombProt *pProt, CombRAIDState s, BOOL bNeedNotif)
    {
        kavUmt_Run([&] {
            raidComb_LockComb(&comb_);
            raidComb_SetCombState(&comb_, pProt, s, bNeedNotif);
            raidComb_UnlockComb(&comb_);
        });
    }
    Mos_RC UpdateRud()
    {
        // Starts as ILLEGAL so that a call which never stored its result cannot pass for a
        // success. Most result variables in these tests start with a value the check would refuse,
        // for the same reason.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_UpdateRud(&comb_); });
        return rc;
    }

    // Declared before pCont_, so it is destroyed after it and outlives whatever could still send.
    FakeManager manager_;
    std::unique_ptr<Cont> pCont_;
    RaidComb comb_{};
    bool bMade_ = false;
};

// ---- Creation, print, query --------------------------------------------------------

TEST_F(RaidCombTest, CreationSetsTheSecondaryAndAnOptionalMaintenanceProtection)
{
    for (TgtId maint : {(TgtId)0, kMaintId}) {
        SCOPED_TRACE(maint);
        // The generation lies above 0x7FFF to show that it is kept unsigned: read as a signed
        // 16-bit number, 0xFFF0 would come back as -16.
        Make(maint, 0xFFF0);
        EXPECT_EQ(comb_.combState, COMB_STATE__FREE);
        EXPECT_EQ(comb_.raidCombInitState, RAID_COMB_INIT_STATE__PREPARE);
        EXPECT_EQ(comb_.tgtCombCmdGenNum, 0xFFF0);
        // The secondary has slot 0 and the maintenance holder slot 1. Without a maintenance holder
        // slot 1 is free, and the migration tests below borrow it.
        EXPECT_EQ(comb_.pRebuild, &comb_.protState[0]);
        EXPECT_EQ(comb_.pMigrate, nullptr);
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__UNKNOWN_IN_TGT);
        EXPECT_EQ(comb_.pRebuild->protType, RAID_PROT_TYPE__SECONDARY);
        EXPECT_EQ(comb_.pRebuild->remoteTgtId, kPeerId);
        EXPECT_FALSE(comb_.pRebuild->bMutualOrDrls);
        EXPECT_TRUE(comb_.pRebuild->bIsProtValid);
        EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
        // Two tokens here and one on the next line. raidComb_PrepareDestroy takes them all, which
        // the destruction test sees as counts of 0.
        EXPECT_EQ(mosUmtSem_GetCount(&comb_.abortCopySem), 2u);
        EXPECT_EQ(mosUmtSem_GetCount(&comb_.combHardenPendingFreeSem), 1u);
        EXPECT_TRUE(phyToothList_IsEmpty(&comb_.pendingFreeTeeth.pendingFreeTeeth));
        const RaidCombProt &slot1 = comb_.protState[1];
        if (maint == 0) {
            EXPECT_EQ(comb_.pMaintenance, nullptr);
            EXPECT_EQ(slot1.protType, RAID_PROT_TYPE__NONE);
            // A slot not in use has state 0, not UNKNOWN_IN_TGT. The print test gets no line for
            // such a slot.
            EXPECT_EQ((UINT32)slot1.combRaidState, 0u);
        } else {
            EXPECT_EQ(comb_.pMaintenance, &comb_.protState[1]);
            EXPECT_EQ(slot1.protType, RAID_PROT_TYPE__MAINTENANCE);
            EXPECT_EQ(slot1.combRaidState, COMB_RAID_STATE__UNKNOWN_IN_TGT);
            EXPECT_TRUE(slot1.bMutualOrDrls);
        }
        // With no maintenance holder the id returned is 0, the same value that was given to Make.
        EXPECT_EQ(raidComb_GetMaintTgtId(&comb_, FALSE), maint);
    }
}

// Checks the text to the letter. The comb has no maintenance holder, so slot 1 is in state 0 and
// must not appear in the output.
TEST_F(RaidCombTest, PrintListsOnlySlotsInAState)
{
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.combGenNum = 0x2a;
    comb_.inFlightWrites = 3;
    Put(comb_.pRebuild, COMB_RAID_STATE__COPY_STARTED);
    comb_.pRebuild->bAbortCopy = TRUE;
    char *pBuf = nullptr;
    size_t len = 0;
    FILE *pFile = open_memstream(&pBuf, &len);
    kavUmt_Run([&] { raidComb_PrintComb(&comb_, pFile); });
    // open_memstream fills in pBuf and len for good only when the stream is flushed or closed, so
    // this must come before they are read. The buffer is then the caller's to free.
    fclose(pFile);
    const std::string out(pBuf, len);
    free(pBuf);
    // Ids and the generation are printed in hex without a prefix (0x2a gives "2a"), the protection
    // state as a padded decimal (COPY_STARTED gives "  4"). The first TRUE comes from the
    // bAbortCopy set above.
    EXPECT_EQ(out, std::string(64, '=') + "\nComb 108001 Gen 2a state PRIMARY, writes 3\n"
                                           " SECONDARY state   4 , aborted TRUE (FALSE) Tgt Id 5eed07\n\n");
    // A value outside the name tables gives a text instead of a read past their end.
    EXPECT_STREQ(raid_CombStateStr(5), "UNKNOWN");
    EXPECT_STREQ(raid_ProtTypeStr(4), "UNKNOWN");
}

TEST_F(RaidCombTest, QueryNamesTheMigrationOnlyWhenThereIsOne)
{
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.combGenNum = 9;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    RaidQuery q;
    kavUmt_Run([&] { raidComb_Query(&comb_, &q); });
    EXPECT_EQ(q.combId, kCombId);
    EXPECT_EQ(q.genNum, 9u);
    EXPECT_EQ(q.raidTgtId, kPeerId);
    EXPECT_EQ(q.combState, (UINT32)COMB_STATE__PRIMARY);
    EXPECT_EQ(q.combRaidState, (UINT32)COMB_RAID_STATE__NORMAL);
    // Without pMigrate both migration fields are 0, so a reader can use the id 0 as "no
    // migration".
    EXPECT_EQ(q.migrateTgtId, 0u);
    EXPECT_EQ(q.migrateState, 0u);
    // Slot 1 is free because the comb was made without a maintenance holder. The pointer is set by
    // hand; nothing in this test starts a migration.
    comb_.pMigrate = &comb_.protState[1];
    comb_.pMigrate->remoteTgtId = kMaintId;
    Put(comb_.pMigrate, COMB_RAID_STATE__COPY);
    kavUmt_Run([&] { raidComb_Query(&comb_, &q); });
    EXPECT_EQ(q.migrateTgtId, kMaintId);
    EXPECT_EQ(q.migrateState, (UINT32)COMB_RAID_STATE__COPY);
}

// ---- The transition operation ---------------------------------------------------------

struct TransitionCase {
    // The row puts the protection into from without a transition, then moves it to to with one.
    CombRAIDState from, to;
    CombState combState;
    BOOL bNeedNotif;
    // The flags expected after the move, in the order bNotificationNeeded, bFetchRemoteDrl,
    // bCopyActiveDrl, bAbortCopy.
    bool notif, fetchDrl, copyActive, aborted;
};

// The rows fix four rules. A report becomes due only if asked for, and only on entering a
// degraded, need-rebuild, COPY_DONE or COPY_ERROR state. Entering NORMAL_NEED_REBUILD sets
// bCopyActiveDrl in either role, but bFetchRemoteDrl only on a primary. Leaving COPY or
// COPY_STARTED for a degraded or need-rebuild state aborts the copy; a copy that ended by itself,
// as COPY_DONE or COPY_ERROR, is not aborted. COPY to NORMAL_NEED_REBUILD on a primary therefore
// sets all four.
TEST_F(RaidCombTest, TransitionSetsTheFlagsOfTheNewStateAndAbortsACopyLeftForDegradeOrRebuild)
{
    const TransitionCase cases[] = {
        {COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_STATE__PRIMARY, TRUE, 1, 1, 1, 0},
        {COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_STATE__SECONDARY, TRUE, 1, 0, 1, 0},
        {COMB_RAID_STATE__COPY_STARTED, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_STATE__PRIMARY, TRUE, 1, 0, 0, 1},
        {COMB_RAID_STATE__COPY, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, COMB_STATE__PRIMARY, FALSE, 0, 0, 0, 1},
        {COMB_RAID_STATE__COPY, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, COMB_STATE__SECONDARY, TRUE, 1, 0, 0, 1},
        {COMB_RAID_STATE__COPY, COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_STATE__PRIMARY, TRUE, 1, 1, 1, 1},
        {COMB_RAID_STATE__COPY_DONE, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_STATE__PRIMARY, TRUE, 1, 0, 0, 0},
        {COMB_RAID_STATE__COPY_ERROR, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_STATE__PRIMARY, TRUE, 1, 0, 0, 0},
        {COMB_RAID_STATE__COPY, COMB_RAID_STATE__COPY_DONE, COMB_STATE__PRIMARY, TRUE, 1, 0, 0, 0},
        {COMB_RAID_STATE__COPY_STARTED, COMB_RAID_STATE__COPY_ERROR, COMB_STATE__SECONDARY, TRUE, 1, 0, 0, 0},
        {COMB_RAID_STATE__MM_NORMAL, COMB_RAID_STATE__MM_DEGRADED, COMB_STATE__PRIMARY, TRUE, 1, 0, 0, 0},
        {COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_RAID_STATE__COPY, COMB_STATE__PRIMARY, TRUE, 0, 0, 0, 0},
        {COMB_RAID_STATE__UNKNOWN_IN_TGT, COMB_RAID_STATE__NORMAL, COMB_STATE__PRIMARY, TRUE, 0, 0, 0, 0},
        {COMB_RAID_STATE__COPY, COMB_RAID_STATE__COPY_STARTED, COMB_STATE__PRIMARY, TRUE, 0, 0, 0, 0},
        {COMB_RAID_STATE__MM_DEGRADED, COMB_RAID_STATE__MM_DIFF_SYNC, COMB_STATE__PRIMARY, TRUE, 0, 0, 0, 0},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " comb " << c.combState);
        RaidCombProt *pProt = comb_.pRebuild;
        comb_.combState = c.combState;
        Put(pProt, c.from);
        // Put leaves this flag alone, so without the reset a row would still see it from the first
        // one.
        pProt->bFetchRemoteDrl = FALSE;
        // Compared as a difference because all rows share one comb and the counter keeps growing
        // from row to row.
        const UINT64 counter = pProt->rudStateCounter;
        Transition(pProt, c.to, c.bNeedNotif);
        EXPECT_EQ(pProt->combRaidState, c.to);
        EXPECT_EQ(pProt->rudStateCounter, counter + 1);
        EXPECT_EQ((bool)pProt->bNotificationNeeded, c.notif);
        EXPECT_EQ((bool)pProt->bFetchRemoteDrl, c.fetchDrl);
        EXPECT_EQ((bool)pProt->bCopyActiveDrl, c.copyActive);
        EXPECT_EQ((bool)pProt->bAbortCopy, c.aborted);
    }
}

// Entering NORMAL_NEED_REBUILD from another state would set two flags here, and
// DEGRADED_REMOTE_ERROR one. Repeating the state must set none, or a second failed write would
// make the same state due for a report again.
TEST_F(RaidCombTest, TransitionToTheSameStateChangesNothingNotEvenTheCounter)
{
    comb_.combState = COMB_STATE__PRIMARY;
    for (CombRAIDState s : {COMB_RAID_STATE__COPY_STARTED, COMB_RAID_STATE__NORMAL_NEED_REBUILD,
                            COMB_RAID_STATE__DEGRADED_REMOTE_ERROR}) {
        Put(comb_.pRebuild, s);
        const UINT64 counter = comb_.pRebuild->rudStateCounter;
        Transition(comb_.pRebuild, s, TRUE);
        EXPECT_EQ(comb_.pRebuild->rudStateCounter, counter);
        EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
        EXPECT_FALSE(comb_.pRebuild->bAbortCopy);
        EXPECT_FALSE(comb_.pRebuild->bCopyActiveDrl);
    }
}

// SUCCESS needs COPY or COPY_STARTED and a copy not yet aborted. A second abort of the same copy
// gives NOT_FOUND, so a caller learns whether it was the one that stopped it.
TEST_F(RaidCombTest, AbortRebuildFindsOnlyARunningCopy)
{
    const struct {
        CombRAIDState s;
        BOOL bAborted;
        Mos_RC rc;
    } cases[] = {
        {COMB_RAID_STATE__COPY, FALSE, MOS_RC__SUCCESS},        {COMB_RAID_STATE__COPY_STARTED, FALSE, MOS_RC__SUCCESS},
        {COMB_RAID_STATE__COPY_STARTED, TRUE, MOS_RC__NOT_FOUND}, {COMB_RAID_STATE__COPY_DONE, FALSE, MOS_RC__NOT_FOUND},
        {COMB_RAID_STATE__NORMAL, FALSE, MOS_RC__NOT_FOUND},
    };
    for (const auto &c : cases) {
        Put(comb_.pRebuild, c.s);
        comb_.pRebuild->bAbortCopy = c.bAborted;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_AbortRebuild(&comb_, comb_.pRebuild); });
        EXPECT_EQ(rc, c.rc) << c.s;
        // Reads as "if SUCCESS, then the flag is set". For the NOT_FOUND rows the flag is not
        // checked.
        EXPECT_TRUE(c.rc != MOS_RC__SUCCESS || comb_.pRebuild->bAbortCopy);
    }
    Mos_RC rc = MOS_RC__ILLEGAL;
    // A missing protection is an ordinary NOT_FOUND, so a caller may pass an optional pointer such
    // as pMaintenance unchecked.
    kavUmt_Run([&] { rc = raidComb_AbortRebuild(&comb_, nullptr); });
    EXPECT_EQ(rc, MOS_RC__NOT_FOUND);
}

// Destruction first stops the copies and the migration, then waits for the
// copy job that holds a token to give it back.
TEST_F(RaidCombTest, PrepareDestroyAbortsCopiesAndWaitsForTheRunningJob)
{
    // A maintenance holder is needed so that two copies run at once, and both have to be aborted.
    Make(kMaintId);
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__COPY_STARTED, COPY_TYPE__FWD_REBUILD);
    Put(comb_.pMaintenance, COMB_RAID_STATE__COPY, COPY_TYPE__MAINT_REBUILD);
    // Takes one of the two tokens, as a running copy job would. One is left, which is not enough
    // for raidComb_PrepareDestroy.
    kavUmt_Run([&] { mosUmtSem_Dec(&comb_.abortCopySem, 1); }); // a job runs
    std::atomic<bool> bDone{false};
    // On its own uthread because it has to block until the token comes back.
    HMosUmt_UThread h = kavUmt_Spawn([&] {
        raidComb_PrepareDestroy(&comb_);
        bDone = true;
    });
    // The abort must show while the token is still out. If the wait came first, the job would
    // never be told to stop and the two would wait for each other.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return comb_.pRebuild->bAbortCopy && comb_.pMaintenance->bAbortCopy; }));
    // This wait is meant to run out: bDone must still be false while the job holds its token.
    EXPECT_FALSE(kavUmt_WaitUntil([&] { return bDone.load(); }, 200));
    kavUmt_Run([&] { mosUmtSem_Inc(&comb_.abortCopySem, 1); }); // the job ends
    kavUmt_Join(h);
    EXPECT_TRUE(bDone);
    // The tokens are kept, not given back, so a copy job that tries to start after this finds
    // none.
    EXPECT_EQ(mosUmtSem_GetCount(&comb_.abortCopySem), 0u);
    EXPECT_EQ(mosUmtSem_GetCount(&comb_.combHardenPendingFreeSem), 0u);
}

using RaidCombDeathTest = RaidCombTest;

// The suite has its own name because gtest runs suites whose names end in DeathTest before the
// others.
TEST_F(RaidCombDeathTest, BrokenTransitionsEndTheProcess)
{
    // The threadsafe style starts the test binary afresh for each expected death instead of only
    // forking, which matters because this process already has worker threads. The child goes
    // through the test again from the start, including the state set up before the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    comb_.combState = COMB_STATE__SECONDARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    KAV_EXPECT_PANIC("remote degrade of a comb that is not primary",
                     Transition(comb_.pRebuild, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, TRUE));
    // The transition above ended only the child process, so here the comb is unchanged and gets
    // its next starting state. The last two checks both start from DEGRADED_LOCAL_ERROR for the
    // same reason.
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
    KAV_EXPECT_PANIC("copy end from a degraded state", Transition(comb_.pRebuild, COMB_RAID_STATE__COPY_DONE, TRUE));
    KAV_EXPECT_PANIC("unknown protection state", Transition(comb_.pRebuild, (CombRAIDState)3, TRUE));
}

// ---- Predicates ----------------------------------------------------------------------

struct PredicateCase {
    // Shown with the state when a check fails, since many rows run through the same two EXPECT
    // lines.
    const char *pName;
    // Chooses which protection is put through the states: the maintenance holder if true,
    // otherwise the secondary.
    bool bMaintSlot;
    CombCopyReason reason;
    // The complete set, not a sample: the predicate must be false in each state of kStates that is
    // missing here.
    std::set<UINT32> trueIn;
    // A plain function pointer is enough because the lambdas in the table capture nothing. They
    // also hide that the predicates take different arguments.
    BOOL (*pred)(RaidComb *);
};

// Short names so that a table row fits on a line. The failed-write table below uses them as well.
constexpr CombRAIDState C = COMB_RAID_STATE__COPY, CS = COMB_RAID_STATE__COPY_STARTED, CD = COMB_RAID_STATE__COPY_DONE,
                 CE = COMB_RAID_STATE__COPY_ERROR, DRE = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR,
                 DLE = COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, NNR = COMB_RAID_STATE__NORMAL_NEED_REBUILD,
                 N = COMB_RAID_STATE__NORMAL, MMD = COMB_RAID_STATE__MM_DEGRADED,
                 MMN = COMB_RAID_STATE__MM_NORMAL, MMS = COMB_RAID_STATE__MM_DIFF_SYNC;

// Rows ending in OtherReason repeat a predicate with another copy reason and show what depends on
// it. With DEGRADED_BACK_REBUILD, raidComb_IsBackRebuildOrDegraded holds in the two degraded and
// the four copy states; with FWD_REBUILD only the two degraded ones remain. Likewise
// raidComb_IsReverseRebuild holds in MM_DIFF_SYNC whatever the reason, but in the copy states only
// for REVERSE_REBUILD.
TEST_F(RaidCombTest, EveryPredicateHoldsInExactlyItsStates)
{
    const PredicateCase cases[] = {
        {"RebuildInProgress", false, COPY_TYPE__FWD_REBUILD, {C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_IsRebuildInProgress(p, p->pRebuild, TRUE); }},
        {"RebuildDerived", false, COPY_TYPE__FWD_REBUILD, {C, CS, NNR, CE},
         [](RaidComb *p) { return raidComb_IsRebuildDerivedStates(p, TRUE); }},
        {"BackRebuildOrDegraded", false, COPY_TYPE__DEGRADED_BACK_REBUILD, {DRE, DLE, C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_IsBackRebuildOrDegraded(p, p->pRebuild, TRUE); }},
        {"BackRebuildOrDegradedOtherReason", false, COPY_TYPE__FWD_REBUILD, {DRE, DLE},
         [](RaidComb *p) { return raidComb_IsBackRebuildOrDegraded(p, p->pRebuild, TRUE); }},
        {"ZeroBufToWriteZero", false, COPY_TYPE__DEGRADED_BACK_REBUILD, {DRE, DLE, C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_ShouldTranslateZeroBufToWriteZero(p); }},
        {"BackRebuildFromRemoteDegrade", false, COPY_TYPE__DEGRADED_BACK_REBUILD, {C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_IsBackRebuildFromRemoteDegrade(p, p->pRebuild, TRUE); }},
        {"BackRebuildFromRemoteDegradeOtherReason", false, COPY_TYPE__NORM_BACK_REBUILD, {},
         [](RaidComb *p) { return raidComb_IsBackRebuildFromRemoteDegrade(p, p->pRebuild, TRUE); }},
        {"RemoteDegraded", false, COPY_TYPE__NONE, {DRE, MMD},
         [](RaidComb *p) { return raidComb_IsRemoteDegraded(p, p->pRebuild, TRUE); }},
        {"LocalDegraded", false, COPY_TYPE__NONE, {DLE}, [](RaidComb *p) { return raidComb_IsLocalDegraded(p, TRUE); }},
        {"SkipTrim", false, COPY_TYPE__NONE, {DRE}, [](RaidComb *p) { return raidComb_ShouldSkipTrim(p, TRUE); }},
        {"ReverseRebuild", true, COPY_TYPE__REVERSE_REBUILD, {MMS, C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_IsReverseRebuild(p, TRUE); }},
        {"ReverseRebuildOtherReason", true, COPY_TYPE__MAINT_REBUILD, {MMS},
         [](RaidComb *p) { return raidComb_IsReverseRebuild(p, TRUE); }},
        {"MaintRebuild", true, COPY_TYPE__MAINT_REBUILD, {C, CS, CD, CE},
         [](RaidComb *p) { return raidComb_IsMaintRebuild(p, TRUE); }},
        {"MaintRebuildOtherReason", true, COPY_TYPE__REVERSE_REBUILD, {},
         [](RaidComb *p) { return raidComb_IsMaintRebuild(p, TRUE); }},
        {"MaintNormal", true, COPY_TYPE__NONE, {MMN}, [](RaidComb *p) { return raidComb_IsMaintNormal(p, TRUE); }},
        {"MmDegraded", true, COPY_TYPE__NONE, {MMD}, [](RaidComb *p) { return raidComb_IsMmDegraded(p, TRUE); }},
        {"ResetBitsFromIoPath", false, COPY_TYPE__NONE, {N, NNR},
         [](RaidComb *p) { return raidComb_IsResetBitsAllowed(p, TRUE, TRUE); }},
        {"ResetBits", false, COPY_TYPE__NONE, {N}, [](RaidComb *p) { return raidComb_IsResetBitsAllowed(p, FALSE, TRUE); }},
        {"ResetFineBitsFromIoPath", false, COPY_TYPE__NONE, {N, NNR},
         [](RaidComb *p) { return raidComb_IsResetFineBitsAllowed(p, TRUE, TRUE); }},
        {"ResetFineBits", false, COPY_TYPE__NONE, {N},
         [](RaidComb *p) { return raidComb_IsResetFineBitsAllowed(p, FALSE, TRUE); }},
    };
    // Rows with bMaintSlot write through pMaintenance, which is null without a maintenance holder.
    Make(kMaintId);
    comb_.combState = COMB_STATE__PRIMARY;
    for (const PredicateCase &c : cases) {
        RaidCombProt *pProt = c.bMaintSlot ? comb_.pMaintenance : comb_.pRebuild;
        for (CombRAIDState s : kStates) {
            // Both protections go back to normal before each state, and only then the chosen one
            // is changed. A predicate that looks at the wrong protection therefore gives the wrong
            // answer instead of meeting a leftover.
            Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
            Put(comb_.pMaintenance, COMB_RAID_STATE__MM_NORMAL);
            Put(pProt, s, c.reason);
            BOOL b = FALSE;
            kavUmt_Run([&] { b = c.pred(&comb_); });
            EXPECT_EQ((bool)b, c.trueIn.count(s) == 1) << c.pName << " in " << s;
        }
        // The reverse-rebuild request (COPY with MM_DIFF_SYNC) is no single state.
        Put(pProt, COMB_RAID_STATE__REVERSE_REBUILD_REQ, c.reason);
        // Starts TRUE because FALSE is expected. States must be compared as whole values: a
        // predicate that tested for the COPY part alone would answer TRUE for this combined state.
        BOOL b = TRUE;
        kavUmt_Run([&] { b = c.pred(&comb_); });
        EXPECT_FALSE(b) << c.pName << " in 1026";
    }
}

TEST_F(RaidCombTest, PredicatesBeyondTheProtectionState)
{
    Make(0);
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__COPY_STARTED);
    // The state still says COPY_STARTED, but an aborted copy no longer counts as a rebuild in
    // progress.
    comb_.pRebuild->bAbortCopy = TRUE;
    EXPECT_FALSE(raidComb_IsRebuildInProgress(&comb_, comb_.pRebuild, FALSE));
    EXPECT_FALSE(raidComb_IsRebuildInProgress(&comb_, nullptr, FALSE));
    // Without a maintenance holder no maintenance predicate holds.
    EXPECT_FALSE(raidComb_IsMaintNormal(&comb_, FALSE));
    // These calls pass FALSE as last argument and are made straight from the test thread; the
    // calls with TRUE in this suite run inside kavUmt_Run.
    EXPECT_FALSE(raidComb_IsReverseRebuild(&comb_, FALSE));
    // pMigrate is null here. Further down the same call gives TRUE for a migration in state
    // NORMAL, so it is not the copy states alone that count.
    EXPECT_FALSE(raidComb_IsMigrationInProgress(&comb_, comb_.pMigrate, FALSE));
    // Resetting the logs: only a PRIMARY comb with no write in flight, the
    // active log copied after a need-rebuild, and a migration not yet copying.
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    // This flag is what refuses the coarse bits while the fine bits may still be reset. The
    // predicate table above has it cleared by Put, which is why NORMAL_NEED_REBUILD passes for
    // both there.
    comb_.pRebuild->bCopyActiveDrl = TRUE;
    EXPECT_FALSE(raidComb_IsResetBitsAllowed(&comb_, TRUE, FALSE));
    EXPECT_TRUE(raidComb_IsResetFineBitsAllowed(&comb_, TRUE, FALSE));
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    // One write in flight is enough to refuse, even in state NORMAL.
    comb_.inFlightWrites = 1;
    EXPECT_FALSE(raidComb_IsResetBitsAllowed(&comb_, FALSE, FALSE));
    comb_.inFlightWrites = 0;
    comb_.pMigrate = &comb_.protState[1];
    Put(comb_.pMigrate, COMB_RAID_STATE__NORMAL);
    EXPECT_TRUE(raidComb_IsResetBitsAllowed(&comb_, FALSE, FALSE));
    EXPECT_TRUE(raidComb_IsMigrationInProgress(&comb_, comb_.pMigrate, FALSE));
    // From state NORMAL to COPY is the only change, so the refusal comes from the migration having
    // begun to copy.
    Put(comb_.pMigrate, COMB_RAID_STATE__COPY);
    EXPECT_FALSE(raidComb_IsResetBitsAllowed(&comb_, FALSE, FALSE));
    // Removed before the role changes, so that the refusals below can only come from the comb
    // being a secondary.
    comb_.pMigrate = nullptr;
    comb_.combState = COMB_STATE__SECONDARY;
    EXPECT_FALSE(raidComb_IsResetBitsAllowed(&comb_, FALSE, FALSE));
    EXPECT_FALSE(raidComb_IsResetFineBitsAllowed(&comb_, FALSE, FALSE));
    EXPECT_TRUE(raidComb_IsSecondary(&comb_, FALSE));
    EXPECT_FALSE(raidComb_IsPrimary(&comb_, FALSE));
}

// ---- Generations and admission ---------------------------------------------------------

TEST_F(RaidCombTest, CommandGenerationPassesWhenNewerByLessThanHalfTheRangeAndIsStoredAtOnce)
{
    // A command passes if given minus stored, taken in 16 bits, is below 32768. Stored 7 and given
    // 32774 differ by 32767 and pass; 32775 differs by 32768 and fails. The count may wrap: from
    // 65535 to 0 is a step of 1, while from 0 to 65535 is one of 65535 and fails.
    const struct {
        UINT16 stored, given;
        // Skips the comparison, and the given value is stored even if older: the row 7, 6 leaves 6
        // behind.
        BOOL bForce;
        bool pass;
    } cases[] = {
        {7, 7, FALSE, true},          {7, 8, FALSE, true},         {7, 7 + 32767, FALSE, true},
        {7, 7 + 32768, FALSE, false}, {7, 6, FALSE, false},        {65535, 0, FALSE, true},
        {0, 65535, FALSE, false},     {7, 6, TRUE, true},          {100, 99 + 32768, FALSE, true},
    };
    for (const auto &c : cases) {
        comb_.tgtCombCmdGenNum = c.stored;
        BOOL b = FALSE;
        kavUmt_Run([&] { b = raidComb_ValidateCmdGen(&comb_, c.given, c.bForce); });
        EXPECT_EQ((bool)b, c.pass) << c.stored << " " << c.given;
        // A refused command must leave the stored generation alone, or an old command could move
        // it back.
        EXPECT_EQ(comb_.tgtCombCmdGenNum, c.pass ? c.given : c.stored);
    }
}

// The sign of given minus stored in 64 bits decides. Stored top and given 1 differ by 2, so 1 is
// newer; the other way round it is -2, which is refused even with bUpdate. An equal generation
// passes and changes nothing. A newer one passes only with bUpdate and is then stored, so 10 and
// 11 pass or fail by that flag alone.
TEST_F(RaidCombTest, IoGenerationByTheSignedDifferenceAdoptedOnlyWhenAllowed)
{
    const UINT64 top = ~0ull;
    const struct {
        UINT64 stored, given;
        BOOL bUpdate;
        bool pass;
        UINT64 after;
    } cases[] = {
        {10, 10, FALSE, true, 10}, {10, 9, TRUE, false, 10},  {10, 11, FALSE, false, 10},
        {10, 11, TRUE, true, 11},  {top, 1, TRUE, true, 1},    {1, top, TRUE, false, 1},
    };
    for (const auto &c : cases) {
        comb_.combGenNum = c.stored;
        BOOL b = FALSE;
        kavUmt_Run([&] { b = raidComb_ValidateCombGen(&comb_, c.given, c.bUpdate); });
        EXPECT_EQ((bool)b, c.pass) << c.stored << " " << c.given;
        EXPECT_EQ(comb_.combGenNum, c.after);
    }
    // The first argument is the one asked about. Equal generations are not newer in either
    // direction.
    EXPECT_TRUE(raid_IsGenNewer(1, top));
    EXPECT_FALSE(raid_IsGenNewer(top, 1));
    EXPECT_FALSE(raid_IsGenNewer(5, 5));
}

TEST_F(RaidCombTest, AdmissionChecksThePrimaryGenerationBeforeAnyState)
{
    Make(kMaintId);
    // Set once for all rows. The third row brings generation 5 as a secondary and passes, and
    // later primary rows still match 4, so admission neither compares a secondary's generation nor
    // adopts it.
    comb_.combGenNum = 4;
    // The second row has both faults, a wrong generation and a local degrade, and must report the
    // generation. The others show which states refuse: DEGRADED_LOCAL_ERROR or UNKNOWN_IN_TGT of
    // the secondary and MM_DEGRADED of the maintenance holder. DEGRADED_REMOTE_ERROR does not,
    // because this server can still serve the I/O.
    const struct {
        BOOL bPrimary;
        UINT64 gen;
        CombRAIDState sec, maint;
        Mos_RC rc;
    } cases[] = {
        {TRUE, 4, COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_NORMAL, MOS_RC__SUCCESS},
        {TRUE, 5, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, COMB_RAID_STATE__MM_NORMAL, MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {FALSE, 5, COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_NORMAL, MOS_RC__SUCCESS},
        {TRUE, 4, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR, COMB_RAID_STATE__MM_NORMAL, MOS_RC__IO_HARD_ERROR},
        {FALSE, 4, COMB_RAID_STATE__UNKNOWN_IN_TGT, COMB_RAID_STATE__MM_NORMAL, MOS_RC__IO_HARD_ERROR},
        {TRUE, 4, COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_DEGRADED, MOS_RC__IO_HARD_ERROR},
        {TRUE, 4, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_RAID_STATE__MM_DIFF_SYNC, MOS_RC__SUCCESS},
    };
    for (const auto &c : cases) {
        Put(comb_.pRebuild, c.sec);
        Put(comb_.pMaintenance, c.maint);
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_IsIoValid(&comb_, c.bPrimary, c.gen); });
        EXPECT_EQ(rc, c.rc) << c.bPrimary << " " << c.gen << " " << c.sec << " " << c.maint;
    }
}

// ---- Failed writes ---------------------------------------------------------------------

constexpr Mos_RC OK = MOS_RC__SUCCESS, HARD = MOS_RC__IO_HARD_ERROR, NET = MOS_RC__IO_NET_ERROR,
                 RETRY = MOS_RC__RETRY, ABORT = MOS_RC__ABORTED, GUARD = MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED,
                 NOSPACE = MOS_RC__IO_FAULT_NO_SPACE;

struct WriteCase {
    CombRAIDState state;
    CombState combState;
    CombCopyReason reason;
    // Passed to raidComb_ApplyWriteError in this order.
    Mos_RC L, R, P;
    BOOL bSent, bTrim;
    // The state after the call; it equals the starting state where nothing may change.
    CombRAIDState expect;
    Mos_RC rc;
    // True where the copy is stopped but the protection stays in its copy state. bAbortCopy and
    // bCopyError are then both set.
    bool copyStopped;
};

// Calls raidComb_ApplyWriteError directly with the permit answer as an argument, so no message is
// sent and each combination can be set up. For a network error of the partner in NORMAL, SUCCESS
// drops the partner and the write succeeds, RETRY leaves NORMAL_NEED_REBUILD and fails the write,
// and ABORTED degrades this side and fails it. The permit test repeats these three through the
// manager.
TEST_F(RaidCombTest, FailedWriteTable)
{
    // Local names, again to keep a row on one line.
    const CombState PRI = COMB_STATE__PRIMARY, SEC = COMB_STATE__SECONDARY;
    const CombCopyReason NONE = COPY_TYPE__NONE, REV = COPY_TYPE__REVERSE_REBUILD, NBR = COPY_TYPE__NORM_BACK_REBUILD;
    // The same input can end differently by state. NO_SPACE from the partner with a granted permit
    // gives NORMAL_NEED_REBUILD in NORMAL, stops the copy in COPY_STARTED, and drops the partner
    // in COPY_DONE. The copy reason matters too: a refused permit in COPY_STARTED only stops the
    // copy, but with NORM_BACK_REBUILD it degrades the local side.
    const WriteCase cases[] = {
        // NORMAL: the permit decides who is dropped.
        {N, PRI, NONE, OK, NET, OK, TRUE, FALSE, DRE, OK, false},
        {N, PRI, NONE, OK, NET, RETRY, TRUE, FALSE, NNR, HARD, false},
        {N, PRI, NONE, OK, NET, ABORT, TRUE, FALSE, DLE, HARD, false},
        {N, PRI, NONE, OK, RETRY, OK, TRUE, TRUE, NNR, HARD, false},   // a trim's RETRY degrades nobody
        {N, PRI, NONE, OK, RETRY, OK, TRUE, FALSE, DRE, OK, false},     // a write's RETRY may
        {N, PRI, NONE, OK, NOSPACE, OK, TRUE, FALSE, NNR, HARD, false},
        {N, PRI, NONE, GUARD, OK, OK, TRUE, FALSE, NNR, HARD, false},   // 411 never degrades the local side
        {N, PRI, NONE, GUARD, OK, OK, FALSE, FALSE, N, HARD, false},
        {N, SEC, NONE, GUARD, OK, OK, TRUE, FALSE, N, HARD, false},
        {N, PRI, NONE, HARD, OK, OK, TRUE, FALSE, DLE, HARD, false},
        {N, PRI, NONE, OK, OK, OK, TRUE, FALSE, N, OK, false},
        {NNR, PRI, NONE, OK, NET, OK, TRUE, FALSE, DRE, OK, false},
        // COPY and COPY_STARTED.
        {C, PRI, NONE, HARD, OK, OK, TRUE, FALSE, DLE, HARD, false},
        {CS, PRI, NONE, GUARD, OK, OK, TRUE, FALSE, CS, HARD, true},
        {CS, PRI, NONE, OK, NET, OK, TRUE, FALSE, DRE, OK, false},
        {CS, PRI, REV, OK, NET, OK, TRUE, FALSE, MMD, HARD, false},
        {CS, PRI, NONE, OK, NET, RETRY, TRUE, FALSE, CS, HARD, true},
        {CS, PRI, NONE, OK, NOSPACE, OK, TRUE, FALSE, CS, HARD, true},
        {CS, PRI, NONE, OK, NET, ABORT, TRUE, FALSE, CS, HARD, true},
        {CS, PRI, NBR, OK, NET, ABORT, TRUE, FALSE, DLE, HARD, false},
        // COPY_DONE: neither permit nor MD for the partner.
        {CD, PRI, NONE, OK, NOSPACE, OK, TRUE, FALSE, DRE, OK, false},
        {CD, PRI, REV, OK, NET, OK, TRUE, FALSE, MMD, HARD, false},
        {CD, PRI, NONE, HARD, OK, OK, TRUE, FALSE, DLE, HARD, false},
        {CD, PRI, NONE, HARD, OK, OK, FALSE, FALSE, CD, HARD, false},
        // DEGRADED_REMOTE_ERROR: only the local side matters.
        {DRE, PRI, NONE, OK, NET, OK, TRUE, FALSE, DRE, OK, false},
        {DRE, PRI, NONE, HARD, NET, OK, TRUE, FALSE, DLE, HARD, false},
        {DRE, PRI, NONE, GUARD, NET, OK, TRUE, FALSE, DRE, HARD, false},
        {DRE, PRI, NONE, OK, NET, ABORT, TRUE, FALSE, DRE, HARD, false},
        // DEGRADED_LOCAL_ERROR and MM_DEGRADED: fail, no change.
        {DLE, PRI, NONE, OK, NET, OK, TRUE, FALSE, DLE, HARD, false},
        {MMD, PRI, NONE, OK, OK, OK, TRUE, FALSE, MMD, HARD, false},
        // COPY_ERROR.
        {CE, PRI, NONE, HARD, OK, OK, TRUE, FALSE, DLE, HARD, false},
        {CE, PRI, NONE, OK, NET, RETRY, TRUE, FALSE, CE, HARD, false},
        {CE, PRI, NONE, OK, NET, OK, TRUE, FALSE, DRE, OK, false},
        {CE, PRI, REV, OK, NET, OK, TRUE, FALSE, MMD, HARD, false},
        // Maintenance holder.
        {MMN, PRI, NONE, HARD, OK, OK, TRUE, FALSE, MMD, HARD, false},
        {MMN, PRI, NONE, HARD, OK, OK, FALSE, FALSE, MMN, HARD, false},
        {MMS, SEC, NONE, HARD, OK, OK, FALSE, FALSE, DLE, HARD, false},
        {MMN, PRI, NONE, OK, NET, OK, TRUE, FALSE, MMD, HARD, false},
        {MMN, PRI, NONE, OK, NET, RETRY, TRUE, FALSE, MMN, HARD, false},
        // A protection SET_COMB_STATE reset while the write was in flight.
        {COMB_RAID_STATE__UNKNOWN_IN_TGT, PRI, NONE, OK, NET, OK, TRUE, FALSE, COMB_RAID_STATE__UNKNOWN_IN_TGT, HARD,
         false},
        {COMB_RAID_STATE__REVERSE_REBUILD_REQ, PRI, NONE, OK, NET, OK, TRUE, FALSE,
         COMB_RAID_STATE__REVERSE_REBUILD_REQ, HARD, false},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " comb " << c.combState << " reason " << c.reason
                                        << " L " << c.L << " R " << c.R << " P " << c.P << " sent " << c.bSent
                                        << " trim " << c.bTrim);
        comb_.combState = c.combState;
        Put(comb_.pRebuild, c.state, c.reason);
        // Put does not clear this flag, so a row that stops a copy would otherwise spoil the next
        // one.
        comb_.pRebuild->bCopyError = FALSE;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = raidComb_ApplyWriteError(&comb_, comb_.pRebuild, c.L, c.R, c.P, c.bSent, c.bTrim);
        });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(comb_.pRebuild->combRaidState, c.expect);
        // Checks one direction only: where copyStopped is true the flag must be set. Other rows
        // may set it as well, since leaving COPY_STARTED for a degraded state also aborts the
        // copy.
        EXPECT_EQ((bool)comb_.pRebuild->bAbortCopy, c.copyStopped || comb_.pRebuild->bAbortCopy);
        // Checked both ways: the flag marks a copy stopped in place and must stay clear when the
        // state changes instead.
        EXPECT_EQ((bool)comb_.pRebuild->bCopyError, c.copyStopped);
    }
}

TEST_F(RaidCombTest, PermitIsAskedOfTheManagerOnlyForNetworkErrors)
{
    // Goes through a whole range of codes, so a code wrongly added to the set is found as well as
    // one missing from it. Code 0 counts as network related too.
    for (int rc = 0; rc < 600; rc++) {
        const bool bNet = rc == 0 || rc == 1 || rc == 4 || rc == 8 || rc == 14 || rc == 28 || rc == 68 || rc == 460;
        EXPECT_EQ((bool)raid_IsNetworkRelatedError((Mos_RC)rc), bNet) << rc;
    }
    EXPECT_FALSE(raidComb_MayDegrade(NOSPACE, FALSE));
    EXPECT_FALSE(raidComb_MayDegrade(GUARD, FALSE));
    // The second argument says whether the write was a trim. RETRY may degrade for a write but not
    // for a trim, which is what the two RETRY rows of the table above rest on; NET_ERROR may for
    // both.
    EXPECT_TRUE(raidComb_MayDegrade(RETRY, FALSE));
    EXPECT_FALSE(raidComb_MayDegrade(RETRY, TRUE));
    EXPECT_TRUE(raidComb_MayDegrade(NET, TRUE));

    comb_.combState = COMB_STATE__PRIMARY;
    // Through the manager: 1008 names this server and the partner.
    const struct {
        Mos_RC answer;
        CombRAIDState expect;
        Mos_RC rc;
    } cases[] = {{OK, DRE, OK}, {RETRY, NNR, HARD}, {ABORT, DLE, HARD}};
    for (const auto &c : cases) {
        Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
        manager_.permit = c.answer;
        {
            // The permit object remembers that it was answered. With the flag left set, the next
            // round could reuse the old answer and the count below would not rise. The flag is
            // changed under the object's own lock.
            MosFastlockGuard guard(&permit_G.fastlock);
            permit_G.bAnswered = FALSE; // a fresh question each time
        }
        const int before = manager_.Count(RUD_MSG_TYPE__DEGRADE_COMB_PERMIT);
        // The three results start with values the checks below would not accept as an answer,
        // except the counter, which is compared with the comb's own.
        CombRAIDState state = COMB_RAID_STATE__NONE;
        RaidProtType type = RAID_PROT_TYPE__LAST;
        UINT64 counter = 0;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            // TIMEOUT stands for the partner's failure here, so the permit is asked without the
            // exact code NET_ERROR.
            rc = raidComb_UpdateWriteError(&comb_, comb_.pRebuild, OK, MOS_RC__TIMEOUT, TRUE, FALSE, &state, &type,
                                           &counter);
        });
        EXPECT_EQ(manager_.Count(RUD_MSG_TYPE__DEGRADE_COMB_PERMIT), before + 1);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(state, c.expect);
        EXPECT_EQ(type, RAID_PROT_TYPE__SECONDARY);
        // State, type and counter describe the protection after the transition, so they belong
        // together and can be used for the report that follows.
        EXPECT_EQ(counter, comb_.pRebuild->rudStateCounter);
    }
    {
        std::lock_guard<std::mutex> g(manager_.mu);
        RudTgtReq_DegradeCombPermit req;
        // Takes the last message for the permit request. This holds because
        // raidComb_UpdateWriteError sends no report itself; the states it set are only marked as
        // pending.
        memcpy(&req, manager_.msgs.back().body.data(), sizeof(req));
        EXPECT_EQ(req.priTgtId, kOwnId);
        EXPECT_EQ(req.secTgtId, kPeerId);
    }
    // A storage error of the partner asks nothing.
    const int before = manager_.Count(RUD_MSG_TYPE__DEGRADE_COMB_PERMIT);
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_CheckDegradePermit(pCont_.get(), &comb_, comb_.pRebuild, HARD); });
    // For an error that is not network related the permit counts as given, without a message.
    EXPECT_EQ(rc, OK);
    EXPECT_EQ(manager_.Count(RUD_MSG_TYPE__DEGRADE_COMB_PERMIT), before);
    // No permit source, or a peer it does not know: no decision.
    comb_.pRebuild->remoteTgtId = kMaintId;
    // PermitOfPeer gives RETRY for this id. In NORMAL that means need-rebuild and a failed write,
    // so a missing decision does not drop the partner.
    kavUmt_Run([&] { rc = raidComb_CheckDegradePermit(pCont_.get(), &comb_, comb_.pRebuild, NET); });
    EXPECT_EQ(rc, RETRY);
    // With no source at all the answer is the same RETRY, not a grant.
    raid_SetDegradePermitSource(nullptr);
    comb_.pRebuild->remoteTgtId = kPeerId;
    kavUmt_Run([&] { rc = raidComb_CheckDegradePermit(pCont_.get(), &comb_, comb_.pRebuild, NET); });
    EXPECT_EQ(rc, RETRY);
}

// ---- Reports -------------------------------------------------------------------------

// Puts the partner into s through the transition operation, as a failed
// write or a copy job does.
void Degrade(RaidComb *pComb, CombRAIDState s)
{
    // Asks for a notification, so states that need a report leave one pending. It sends nothing
    // itself; the report goes out with a later UpdateRud or SendNow.
    kavUmt_Run([&] {
        raidComb_LockComb(pComb);
        raidComb_SetCombState(pComb, pComb->pRebuild, s, TRUE);
        raidComb_UnlockComb(pComb);
    });
}

TEST_F(RaidCombTest, ReportCarriesTheStateTheCombAndThisServer)
{
    // Needed in the report tests: a comb that is not primary sends nothing and clears the pending
    // flag.
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.combGenNum = 0x1234;
    comb_.pRebuild->copyNum = 3;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Degrade(&comb_, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    const auto reports = manager_.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const RudTgtReq_UpdateCombState &r = reports[0];
    EXPECT_EQ(r.combId, kCombId);
    EXPECT_EQ(r.primaryTgtGenNum, 0x1234u);
    EXPECT_EQ(r.primaryTgtId, kOwnId);
    EXPECT_EQ(r.raidState.raidTgtId, kPeerId);
    EXPECT_EQ(r.raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(r.raidState.protType, (UINT32)RAID_PROT_TYPE__SECONDARY);
    // The generation given to Make by default.
    EXPECT_EQ(r.tgtCombCmdGenNum, 7u);
    EXPECT_EQ(r.copyNum, 3u);
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
    // Nothing more is due.
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    EXPECT_EQ(manager_.Reports().size(), 1u);
}

TEST_F(RaidCombTest, NormalAndCopyAreNeverSentAndTheirPendingFlagIsCleared)
{
    comb_.combState = COMB_STATE__PRIMARY;
    for (CombRAIDState s : {COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__COPY, COMB_RAID_STATE__COPY_STARTED}) {
        Put(comb_.pRebuild, s);
        // Set by hand, because a transition into these states does not raise the flag. This way
        // the test reaches the code that drops the report.
        comb_.pRebuild->bNotificationNeeded = TRUE;
        EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
        EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded) << s;
    }
    // A secondary comb reports nothing either.
    comb_.combState = COMB_STATE__SECONDARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__COPY_DONE);
    comb_.pRebuild->bNotificationNeeded = TRUE;
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
    EXPECT_TRUE(manager_.Reports().empty());
    // A protection a migration replaced is never reported.
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.pRebuild->bNotificationNeeded = TRUE;
    comb_.pRebuild->bIsProtValid = FALSE;
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    EXPECT_TRUE(manager_.Reports().empty());
    // Unlike the cases above, a protection that is no longer valid is passed over entirely: its
    // flag is left as it was.
    EXPECT_TRUE(comb_.pRebuild->bNotificationNeeded);
}

TEST_F(RaidCombTest, AReportIsTriedThreeTimesAndStaysPendingWhenAllFail)
{
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Degrade(&comb_, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    // Two failures, then the empty script gives SUCCESS. One UpdateRud therefore sends three
    // messages and succeeds on the last try.
    manager_.reportAnswers = {MOS_RC__TIMEOUT, MOS_RC__ERROR};
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    EXPECT_EQ(manager_.Reports().size(), 3u);
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
    // Counts failed sends and is not reset by a success: 2 here, and 5 after the three failures
    // further down.
    EXPECT_EQ(comb_.pRebuild->rudNotifLastError, 2u);

    Degrade(&comb_, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    // All three tries fail. The result is the general ERROR, not the TIMEOUT of the last try, and
    // the flag stays set so that the report is not lost.
    manager_.reportAnswers = {MOS_RC__TIMEOUT, MOS_RC__TIMEOUT, MOS_RC__TIMEOUT};
    EXPECT_EQ(UpdateRud(), MOS_RC__ERROR);
    EXPECT_EQ(manager_.Reports().size(), 6u);
    EXPECT_TRUE(comb_.pRebuild->bNotificationNeeded);
    EXPECT_EQ(comb_.pRebuild->rudNotifLastError, 5u);
    // The watchdog's next round sends it.
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    EXPECT_EQ(manager_.Reports().size(), 7u);
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
    // Without a protection there is nothing to report to.
    UpdateRaidStateParams params = {};
    // Starts as SUCCESS because ILLEGAL is the expected result here.
    Mos_RC rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] { rc = raidComb_SendRudCombStateIfNeeded(pCont_.get(), &comb_, nullptr, &params); });
    EXPECT_EQ(rc, MOS_RC__ILLEGAL);
}

// Uthreads queued for the comb's report lock.
UINT32 NotifyWaiters(RaidComb *pComb)
{
    // The waiter list belongs to the lock and changes under its inner fastlock, so the count is
    // read under that too.
    MosFastlockGuard guard(&pComb->combRudNotifyLock.fastlock);
    return MOS_DLIST__GET_COUNT(&pComb->combRudNotifyLock.lock.waitersList);
}

// Sends the report of the partner as it stands now, on its own uthread.
HMosUmt_UThread SendNow(Cont *pCont, RaidComb *pComb, std::atomic<int> *pRc)
{
    // Filled before the uthread starts, so the report carries the state at the time of this call
    // even if the comb changes before it is sent. The lambda must capture by value, since params
    // is gone once this function returns.
    UpdateRaidStateParams params;
    raidComb_FillRudParams(pComb, pComb->pRebuild, &params);
    // Goes to the single send, below the three tries of UpdateRud: one scripted failure is already
    // its final result.
    return kavUmt_Spawn([=] { *pRc = raidComb_SendRudCombState(pCont, pComb, pComb->pRebuild, &params); });
}

TEST_F(RaidCombTest, AStateChangedWhileItsReportIsOutStaysPendingAndIsSentNext)
{
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Degrade(&comb_, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    // The hold also shows that the comb lock is free while a report is out: the transition made
    // before the release has to take that lock.
    manager_.bHold = true;
    // -1 is no result of the send, so a uthread that did not finish cannot look like a success.
    std::atomic<int> rc1{-1};
    HMosUmt_UThread h1 = SendNow(pCont_.get(), &comb_, &rc1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return manager_.held.load() == 1; }));
    // The partner degrades further while the first report is out.
    Degrade(&comb_, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    manager_.bHold = false;
    kavUmt_Join(h1);
    EXPECT_EQ(rc1, MOS_RC__SUCCESS);
    // The report succeeded, but for a state that is no longer the current one. Clearing the flag
    // now would lose the report of the remote degrade.
    EXPECT_TRUE(comb_.pRebuild->bNotificationNeeded);
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    const auto reports = manager_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].raidState.state, (UINT32)COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    EXPECT_EQ(reports[1].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
}

TEST_F(RaidCombTest, AFailedReportFailsTheOneWaitingBehindItSoNoneOvertakesIt)
{
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Degrade(&comb_, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    manager_.bHold = true;
    // Only the first report has a scripted failure. If the second were sent it would succeed, so
    // its ERROR shows that it was given up without being sent.
    manager_.reportAnswers = {MOS_RC__TIMEOUT};
    std::atomic<int> rc1{-1}, rc2{-1};
    HMosUmt_UThread h1 = SendNow(pCont_.get(), &comb_, &rc1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return manager_.held.load() == 1; }));
    Degrade(&comb_, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    HMosUmt_UThread h2 = SendNow(pCont_.get(), &comb_, &rc2);
    // Waits until the second sender is queued for the report lock. Without this the first could
    // finish before the second arrives, and the second would simply be sent.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return NotifyWaiters(&comb_) >= 1; }));
    manager_.bHold = false;
    kavUmt_Join(h1);
    kavUmt_Join(h2);
    EXPECT_EQ(rc1, MOS_RC__TIMEOUT);
    EXPECT_EQ(rc2, MOS_RC__ERROR);
    // One message only: the second gave up behind the failed first, so the manager does not see a
    // later state while an earlier report is unsettled.
    EXPECT_EQ(manager_.Reports().size(), 1u);
    EXPECT_TRUE(comb_.pRebuild->bNotificationNeeded);
    // The next round sends the current state, once.
    EXPECT_EQ(UpdateRud(), MOS_RC__SUCCESS);
    const auto reports = manager_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
}

TEST_F(RaidCombTest, ReportsOfOneCombArriveInTheOrderOfTheirStates)
{
    comb_.combState = COMB_STATE__PRIMARY;
    Put(comb_.pRebuild, COMB_RAID_STATE__NORMAL);
    Degrade(&comb_, COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    manager_.bHold = true;
    std::atomic<int> rc1{-1}, rc2{-1};
    HMosUmt_UThread h1 = SendNow(pCont_.get(), &comb_, &rc1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return manager_.held.load() == 1; }));
    Degrade(&comb_, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    HMosUmt_UThread h2 = SendNow(pCont_.get(), &comb_, &rc2);
    // The second sender must be queued before the hold ends, or the test would pass without two
    // senders ever meeting.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return NotifyWaiters(&comb_) >= 1; }));
    EXPECT_EQ(manager_.Reports().size(), 1u); // the second waits for the first's answer
    manager_.bHold = false;
    kavUmt_Join(h1);
    kavUmt_Join(h2);
    EXPECT_EQ(rc1, MOS_RC__SUCCESS);
    EXPECT_EQ(rc2, MOS_RC__SUCCESS);
    const auto reports = manager_.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].raidState.state, (UINT32)COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    EXPECT_EQ(reports[1].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    // The last report matches the current state, so nothing is pending any more.
    EXPECT_FALSE(comb_.pRebuild->bNotificationNeeded);
}

TEST_F(RaidCombTest, MigrationReportFoldsEveryLostAnswerIntoATimeout)
{
    comb_.combState = COMB_STATE__PRIMARY;
    // Borrows the slot that is free without a maintenance holder, as the query test does.
    comb_.pMigrate = &comb_.protState[1];
    RaidCombProt *pMig = comb_.pMigrate;
    pMig->remoteTgtId = kMaintId;
    pMig->copyNum = 5;
    Put(pMig, COMB_RAID_STATE__COPY_DONE);
    // ERROR, RETRY and TIMEOUT all leave open whether the manager took the report, and come back
    // as TIMEOUT. INVALID is an answer in itself and is passed on unchanged.
    const struct {
        Mos_RC answer, rc;
    } cases[] = {{MOS_RC__SUCCESS, MOS_RC__SUCCESS},
                 {MOS_RC__ERROR, MOS_RC__TIMEOUT},
                 {MOS_RC__RETRY, MOS_RC__TIMEOUT},
                 {MOS_RC__TIMEOUT, MOS_RC__TIMEOUT},
                 {MOS_RC__INVALID, MOS_RC__INVALID}};
    for (const auto &c : cases) {
        // Replaces the script with a single answer. That is enough because a migration report is
        // sent once per call: five calls give the five reports counted below.
        manager_.reportAnswers = {c.answer};
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] { rc = raidComb_SendRudMigState(pCont_.get(), &comb_, pMig); });
        EXPECT_EQ(rc, c.rc) << c.answer;
    }
    const auto reports = manager_.Reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].raidState.protType, (UINT32)RAID_PROT_TYPE__MIGRATE);
    EXPECT_EQ(reports[0].raidState.raidTgtId, kMaintId);
    EXPECT_EQ(reports[0].copyNum, 5u);
    // With the migration aborted by the manager's flag, the call reports SUCCESS without sending,
    // so the count stays at 5.
    pMig->bRudAbortMigrate = TRUE;
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_SendRudMigState(pCont_.get(), &comb_, pMig); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(manager_.Reports().size(), 5u);
}

} // namespace
