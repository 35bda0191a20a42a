// The manager's comb state commands: SET_COMB_STATE (validation, a change
// of the maintenance holder, application, the copy jobs it makes due), its
// form with nothing to change, the migrations and the re-add of a comb.
//
// What the manager sends is input: a request the comb cannot follow (an
// unknown element type or state, a generation going backwards, a migration
// in the way) is refused with a code before anything changes.
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "raid/raid_sync.h"
#include "usr/mos_trace.h"

namespace {

// States a secondary element may ask for when the comb is to be primary. These constants are sets
// of state bits that a requested state is tested against, so a state missing here, such as
// COPY_DONE or COPY_STARTED, is refused.
constexpr UINT32 kRebuildNewPrimary = COMB_RAID_STATE__UNKNOWN_IN_TGT | COMB_RAID_STATE__NORMAL |
                                      COMB_RAID_STATE__COPY | COMB_RAID_STATE__DEGRADED_REMOTE_ERROR |
                                      COMB_RAID_STATE__DEGRADED_LOCAL_ERROR | COMB_RAID_STATE__NORMAL_NEED_REBUILD;
// COPY is absent on purpose of the check: with no maintenance element allowed either, a request
// for the secondary role cannot make a copy job due.
constexpr UINT32 kRebuildNewSecondary =
    COMB_RAID_STATE__DEGRADED_LOCAL_ERROR | COMB_RAID_STATE__NORMAL | COMB_RAID_STATE__MM_NORMAL;
// REVERSE_REBUILD_REQ is not in this set; raidStateCheckRole admits it by a separate test, because
// it is a request and is never stored as a state.
constexpr UINT32 kMaintNewPrimary = COMB_RAID_STATE__MM_DIFF_SYNC | COMB_RAID_STATE__MM_DEGRADED |
                                    COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__DEGRADED_LOCAL_ERROR |
                                    COMB_RAID_STATE__COPY | COMB_RAID_STATE__UNKNOWN_IN_TGT |
                                    COMB_RAID_STATE__MM_NORMAL;
// Narrower than kMaintNewPrimary: a holder now in MM_DIFF_SYNC cannot be sent to MM_NORMAL or
// UNKNOWN_IN_TGT.
constexpr UINT32 kMaintFromDiffSync =
    COMB_RAID_STATE__MM_DIFF_SYNC | COMB_RAID_STATE__MM_DEGRADED | COMB_RAID_STATE__COPY;
// The maintenance protection states from which a reverse rebuild starts.
constexpr UINT32 kReverseFrom =
    COMB_RAID_STATE__MM_DIFF_SYNC | COMB_RAID_STATE__MM_DEGRADED | COMB_RAID_STATE__UNKNOWN_IN_TGT;

// A single state of the set (the manager's combined value is none).
BOOL raidStateIsOneOf(UINT32 state, UINT32 set)
{
    // The middle term rejects values with more than one bit. For 0x6, 0x6 & 0x5 is 0x4, so it
    // fails even if both bits are in the set; for 0x4, 0x4 & 0x3 is 0 and the set decides.
    return state != 0 && (state & (state - 1)) == 0 && (state & set) != 0;
}

// Both values end in a copy job: raidStateSetInternal turns the reverse rebuild request into COPY
// with its own copy reason.
BOOL raidStateIsCopyAsk(UINT32 state)
{
    return state == COMB_RAID_STATE__COPY || state == COMB_RAID_STATE__REVERSE_REBUILD_REQ;
}

// The first element of each kind; NULL when the request has none.
const RaidComb_SetProtStateReq *raidStateElem(const RaidComb_SetStateReq *pReq, RaidProtType type)
{
    // A second element of the same kind is never acted on, since validation and application both
    // look elements up through here.
    for (const RaidComb_SetProtStateReq &e : pReq->protState) {
        if (e.raidType == type) {
            return &e;
        }
    }
    return nullptr;
}

BOOL raidStateIsPeerValid(TgtId tgtId)
{
    // Only the upper 32 bits count: 0x100000005 is a peer, 0x5 is not, and neither is 0, the id
    // used when a request names no holder.
    return (tgtId >> 32) != 0;
}

UINT32 raidStateMaintState(const RaidComb *pComb)
{
    // A comb without a maintenance protection reads as UNKNOWN_IN_TGT, so the state checks and the
    // response need no null test of their own.
    return pComb->pMaintenance != nullptr ? (UINT32)pComb->pMaintenance->combRaidState
                                          : (UINT32)COMB_RAID_STATE__UNKNOWN_IN_TGT;
}

// The protection's copy job has started and was not aborted: a job only
// queued (COPY) is not yet "in progress", so that asking again answers
// MOS_RC__RETRY rather than a notification of a state not reached.
BOOL raidStateCopyRuns(const RaidCombProt *pProt)
{
    // Null is accepted because the first validation pass may run before the maintenance protection
    // has been created.
    return pProt != nullptr && pProt->combRaidState == COMB_RAID_STATE__COPY_STARTED && !pProt->bAbortCopy;
}

Mos_RC raidStateRefuse(const RaidComb *pComb, const CHAR_A *pWhy)
{
    // One place for the trace and the code of a final refusal. A rebuild still running is not
    // reported through here: it is answered with MOS_RC__RETRY, as it will pass.
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Set comb state failed %lx, %s", pComb->combId, pWhy);
    return MOS_RC__WRONG_STATE_TRANS;
}

// Rules 3 and 4: the states each element may ask for in the new role.
Mos_RC raidStateCheckRole(RaidComb *pComb, const RaidComb_SetStateReq *pReq, const RaidComb_SetProtStateReq *pReb,
                          const RaidComb_SetProtStateReq *pMaint)
{
    if (pReq->newState == COMB_STATE__SECONDARY) {
        if (pMaint != nullptr) {
            return raidStateRefuse(pComb, "maintenance element for a secondary");
        }
        if (pReb != nullptr && !raidStateIsOneOf(pReb->newRaidState, kRebuildNewSecondary)) {
            return raidStateRefuse(pComb, "wrong raid state for a secondary");
        }
        // Migrations are started, ended and aborted on a PRIMARY comb only, so a demotion with
        // pMigrate set would leave a migration that no command could finish.
        if (pComb->pMigrate != nullptr) {
            return raidStateRefuse(pComb, "migration in progress");
        }
        if (pComb->bRebuildRunning) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Set comb state failed %lx, rebuild in progress", pComb->combId);
            return MOS_RC__RETRY;
        }
        return MOS_RC__SUCCESS;
    }
    if (pReb != nullptr && !raidStateIsOneOf(pReb->newRaidState, kRebuildNewPrimary)) {
        return raidStateRefuse(pComb, "wrong raid state for a primary");
    }
    // The reverse rebuild request is let through here; whether the holder's state allows it is
    // decided in the final validation pass.
    if (pMaint != nullptr && pMaint->newRaidState != COMB_RAID_STATE__REVERSE_REBUILD_REQ &&
        !raidStateIsOneOf(pMaint->newRaidState, kMaintNewPrimary)) {
        return raidStateRefuse(pComb, "wrong maintenance state for a primary");
    }
    // The checks below compare the new state with that of a comb that is already primary. A comb
    // being promoted skips them.
    if (pComb->combState != COMB_STATE__PRIMARY) {
        return MOS_RC__SUCCESS;
    }
    // pRebuild is used without a null test here and in the rest of the code: a comb must have its
    // secondary element, whatever its role.
    const UINT32 cur = pComb->pRebuild->combRaidState;
    const BOOL bCurDegraded =
        cur == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR || cur == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR;
    // Three moves are stopped: either degraded state straight to NORMAL, a remote error to
    // NORMAL_NEED_REBUILD, and a local error to COPY while the device is still in error. A remote
    // error to COPY passes, so that partner returns by way of a copy.
    if (pReb != nullptr &&
        ((bCurDegraded && pReb->newRaidState == COMB_RAID_STATE__NORMAL) ||
         (cur == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR && pReb->newRaidState == COMB_RAID_STATE__NORMAL_NEED_REBUILD) ||
         (cur == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR && pReb->newRaidState == COMB_RAID_STATE__COPY &&
          raidComb_IsDeviceInError(pComb)))) {
        return raidStateRefuse(pComb, "degraded partner");
    }
    // A comb without a holder reads as UNKNOWN_IN_TGT and skips this test. In diff sync, a request
    // for DEGRADED_REMOTE_ERROR, for example, is refused although the wider set for primaries
    // holds it.
    if (pMaint != nullptr && raidStateMaintState(pComb) == COMB_RAID_STATE__MM_DIFF_SYNC &&
        pMaint->newRaidState != COMB_RAID_STATE__REVERSE_REBUILD_REQ &&
        !raidStateIsOneOf(pMaint->newRaidState, kMaintFromDiffSync)) {
        return raidStateRefuse(pComb, "maintenance in diff sync");
    }
    return MOS_RC__SUCCESS;
}

// Rule 5: each element's idea of the current state shares a bit with the
// protection's, or does not know it.
Mos_RC raidStateCheckCurrent(RaidComb *pComb, const RaidComb_SetStateReq *pReq, const RaidComb_SetProtStateReq *pReb,
                             const RaidComb_SetProtStateReq *pMaint)
{
    // A forced request overrides the manager's view of the current state, but the role and copy
    // checks still apply to it.
    if (pReq->bForceReconfig) {
        return MOS_RC__SUCCESS;
    }
    const RaidComb_SetProtStateReq *pElems[2] = {pReb, pMaint};
    // Runs parallel to pElems: index 0 is the secondary, index 1 the maintenance holder.
    const UINT32 protStates[2] = {(UINT32)pComb->pRebuild->combRaidState, raidStateMaintState(pComb)};
    for (UINT32 i = 0; i < 2; i++) {
        const RaidComb_SetProtStateReq *pElem = pElems[i];
        // curRaidState may carry several bits, and one in common is enough: 0x6 against a state of
        // 0x4 gives 0x4 and passes, against 0x8 it gives 0 and is refused.
        if (pElem != nullptr && pElem->curRaidState != COMB_RAID_STATE__UNKNOWN_IN_TGT &&
            (pElem->curRaidState & protStates[i]) == 0) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED,
                      "Set raid state failed %lx, (State, raidState, gen) tgt (%s, 0x%x, %lu), rud (%s, 0x%x, %lu)",
                      pComb->combId, raid_CombStateStr(pComb->combState), protStates[i], pComb->combGenNum,
                      raid_CombStateStr(pReq->curState), (UINT32)pElem->curRaidState, pReq->primaryTgtGenNum);
            return MOS_RC__WRONG_STATE_TRANS;
        }
    }
    return MOS_RC__SUCCESS;
}

// Rules 6 and 7 for one element asking for a copy of pProt.
Mos_RC raidStateCheckCopy(RaidComb *pComb, RaidCombProt *pProt, const RaidComb_SetStateReq *pReq)
{
    // Has to come before the bRebuildRunning test. A copy already running passes validation so
    // that raidStateDueCopy can answer MOS_RC__ALREADY_EXISTS and owe a notification, instead of
    // the manager being told to retry.
    if (raidStateCopyRuns(pProt)) {
        return MOS_RC__SUCCESS;
    }
    if (pComb->pMigrate != nullptr) {
        // Forced or not: a migration keeps the comb's second slot and one
        // of its copy tokens.
        return raidStateRefuse(pComb, pReq->bForceReconfig ? "forced copy during a migration" : "migrate in progress");
    }
    // raidStateQueueJobs sets the flag when it queues the job, before the copy starts, so a
    // repeated request in that interval gets MOS_RC__RETRY.
    if (pComb->bRebuildRunning) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Set comb state failed %lx, rebuild in progress", pComb->combId);
        return MOS_RC__RETRY;
    }
    return MOS_RC__SUCCESS;
}

} // namespace

// ---- Validation ----------------------------------------------------------------------

Mos_RC raidComb_ValidateStateTransition(RaidComb *pComb, const RaidComb_SetStateReq *pReq, BOOL bFinal)
{
    // The caller holds the comb lock. The command generation is tested first, so a stale command
    // gets its own code whatever else is wrong with it. bFinal is FALSE while the maintenance
    // holder may still change, and TRUE once the request is about to be applied.
    if (!raidComb_ValidateCmdGenLocked(pComb, pReq->tgtCombCmdGenNum, pReq->bForceReconfig)) {
        return MOS_RC__WRONG_COMB_CMD_GEN;
    }
    if (pReq->newState != COMB_STATE__PRIMARY && pReq->newState != COMB_STATE__SECONDARY) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Set comb state failed combId: %lx, Wrong new comb state %s",
                  pComb->combId, raid_CombStateStr(pReq->newState));
        return MOS_RC__WRONG_STATE_TRANS;
    }
    // RAID_PROT_TYPE__NONE marks an unused element and is accepted. All elements are checked,
    // including those raidStateElem would not return.
    for (const RaidComb_SetProtStateReq &e : pReq->protState) {
        if (e.raidType != RAID_PROT_TYPE__NONE && e.raidType != RAID_PROT_TYPE__SECONDARY &&
            e.raidType != RAID_PROT_TYPE__MAINTENANCE) {
            return raidStateRefuse(pComb, "protection element of a wrong type");
        }
    }
    if (raid_IsGenNewer(pComb->combGenNum, pReq->primaryTgtGenNum)) {
        return raidStateRefuse(pComb, "primary generation older than the comb's");
    }
    const RaidComb_SetProtStateReq *pReb = raidStateElem(pReq, RAID_PROT_TYPE__SECONDARY);
    const RaidComb_SetProtStateReq *pMaint = raidStateElem(pReq, RAID_PROT_TYPE__MAINTENANCE);
    Mos_RC rc = raidStateCheckRole(pComb, pReq, pReb, pMaint);
    if (rc == MOS_RC__SUCCESS) {
        rc = raidStateCheckCurrent(pComb, pReq, pReb, pMaint);
    }
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Setting up a holder wipes the slot that pRebuild does not use, which during a migration is
    // the migration's own. The test leaves out requests with bSetStateOnly, as they never change
    // the holder.
    if (pMaint != nullptr && !pReq->bSetStateOnly && pComb->pMigrate != nullptr &&
        (pComb->pMaintenance == nullptr || pComb->pMaintenance->remoteTgtId != pMaint->raidTgtId)) {
        return raidStateRefuse(pComb, "maintenance holder change during a migration");
    }
    // Once the maintenance holder is settled, a maintenance element needs a
    // maintenance protection to act on, and a reverse rebuild a state it
    // starts from.
    if (bFinal && pMaint != nullptr &&
        (pComb->pMaintenance == nullptr ||
         (pMaint->newRaidState == COMB_RAID_STATE__REVERSE_REBUILD_REQ &&
          !raidStateIsOneOf(pComb->pMaintenance->combRaidState, kReverseFrom)))) {
        return raidStateRefuse(pComb, "no maintenance protection for the element");
    }
    const BOOL bRebCopy = pReb != nullptr && pReb->newRaidState == COMB_RAID_STATE__COPY;
    const BOOL bMaintCopy = pMaint != nullptr && raidStateIsCopyAsk(pMaint->newRaidState);
    // raidStateQueueJobs relies on this too: it queues one protection per call, so at most one of
    // the two due flags may be set.
    if (bRebCopy && bMaintCopy) {
        // Both jobs would take the comb's two copy tokens each.
        return raidStateRefuse(pComb, "two copies asked at once");
    }
    if (bRebCopy) {
        return raidStateCheckCopy(pComb, pComb->pRebuild, pReq);
    }
    // On the first pass pMaintenance can still be null here; raidStateCheckCopy only passes it to
    // raidStateCopyRuns, which accepts that.
    if (bMaintCopy) {
        return raidStateCheckCopy(pComb, pComb->pMaintenance, pReq);
    }
    return MOS_RC__SUCCESS;
}

void raidComb_PrepareSetStateResponse(RaidComb *pComb, const RaidComb_SetStateReq *pReq,
                                      RudTgtRsp_SetCombState *pRsp)
{
    // A caller with no response to fill passes null.
    if (pRsp == nullptr) {
        return;
    }
    // Only the first element selects the state reported. If it is anything but SECONDARY, even
    // NONE, the maintenance state is returned, which is UNKNOWN_IN_TGT when there is no holder.
    const RaidProtType firstType = pReq->protState[0].raidType;
    pRsp->curState = pComb->combState;
    pRsp->curRaidState = firstType == RAID_PROT_TYPE__SECONDARY ? (UINT32)pComb->pRebuild->combRaidState
                                                                 : raidStateMaintState(pComb);
    pRsp->curPrimaryTgtGenNum = pComb->combGenNum;
    pRsp->curTgtCombCmdGenNum = pComb->tgtCombCmdGenNum;
    pRsp->raidType = firstType;
}

// ---- The maintenance holder -----------------------------------------------------------

namespace {

// The holder leaves: after a whole copy back (secondary COPY_DONE, asked
// for NORMAL) both logs and the partner's are cleared, so that nothing the
// holder covered is copied again.
void raidStateResetLogsAfterHolder(RaidComb *pComb)
{
    // The calls run in order and stop at the first failure, in which case bRemoteDrlBitSetNoTooth
    // stays as it was. The comb lock is taken only afterwards, for the flag alone.
    if (!phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE) ||
        !phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE) ||
        !raidRebuild_ResetRemoteDrl(pComb->pCont, pComb)) {
        return;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    pComb->pRebuild->bRemoteDrlBitSetNoTooth = FALSE;
}

// Step 5, with no comb lock held. bElockTaken: the demotion holds every
// extent lock already.
void raidStateValidateMaintRaidId(RaidComb *pComb, const RaidComb_SetStateReq *pReq, BOOL bElockTaken)
{
    const RaidComb_SetProtStateReq *pMaint = raidStateElem(pReq, RAID_PROT_TYPE__MAINTENANCE);
    const RaidComb_SetProtStateReq *pReb = raidStateElem(pReq, RAID_PROT_TYPE__SECONDARY);
    // A request without a maintenance element means that the comb is to have no holder: newId
    // becomes 0 and an existing holder is removed further down.
    const TgtId newId = pMaint != nullptr ? pMaint->raidTgtId : 0;
    RaidCombProt *pCur = nullptr;
    {
        // The common case, the same holder or none before and after, leaves here without waiting
        // for tokens or stopping any copy.
        MosFastlockGuard guard(&pComb->combFastLock);
        pCur = pComb->pMaintenance;
        if ((pCur == nullptr && newId == 0) || (pCur != nullptr && pCur->remoteTgtId == newId)) {
            return;
        }
    }
    // A running copy of the old holder is stopped and its queued job raised
    // before the tokens are waited for, so that the wait is short.
    if (pCur != nullptr) {
        (void)raidComb_AbortRebuild(pComb, pCur);
    }
    (void)mosUmtSem_Dec(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    // The extent locks are collected while the copy tokens are held, so earlier copies have given
    // their tokens back by the time the locks are complete.
    if (!bElockTaken) {
        raidCopy_LockAll(pComb, TRUE);
    }
    mosUmtSem_Inc(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    BOOL bResetLogs = FALSE;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pCur = pComb->pMaintenance;
        if (pCur == nullptr) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "New MM tgt id, comb %lx, TGT id %lx", pComb->combId, newId);
            // The two slots have no fixed roles. After one migration pRebuild points at
            // protState[1], so the holder then goes into protState[0].
            RaidCombProt *pSlot = pComb->pRebuild == &pComb->protState[0] ? &pComb->protState[1] : &pComb->protState[0];
            // Clears the flags, copy reason and counters of whatever used the slot before. The
            // back pointer pComb is lost with them and is set again on the next line.
            memset(static_cast<void *>(pSlot), 0, sizeof(*pSlot));
            pSlot->pComb = pComb;
            pSlot->remoteTgtId = newId;
            pSlot->protType = RAID_PROT_TYPE__MAINTENANCE;
            // This start state is in kReverseFrom, so the final validation of the same request can
            // already accept a reverse rebuild from the new holder.
            pSlot->combRaidState = COMB_RAID_STATE__UNKNOWN_IN_TGT;
            pSlot->bIsProtValid = TRUE;
            pSlot->bMutualOrDrls = TRUE;
            pComb->pMaintenance = pSlot;
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "New MM tgt id, comb %lx, old %lx, new %lx", pComb->combId,
                      pCur->remoteTgtId, newId);
            // Another valid peer takes over the element with its state as it stands. An id that is
            // no peer, such as 0, frees the slot instead.
            if (raidStateIsPeerValid(newId)) {
                pCur->remoteTgtId = newId;
            } else {
                pCur->protType = RAID_PROT_TYPE__NONE;
                pCur->combRaidState = COMB_RAID_STATE__NONE;
                pComb->pMaintenance = nullptr;
                // Decided here because the old state is still visible: raidStateSetInternal later
                // replaces COPY_DONE with NORMAL. The reset itself waits until the comb lock is
                // released.
                bResetLogs = pComb->combState == COMB_STATE__PRIMARY && pReq->newState == COMB_STATE__PRIMARY &&
                             pComb->pRebuild->combRaidState == COMB_RAID_STATE__COPY_DONE && pReb != nullptr &&
                             pReb->newRaidState == COMB_RAID_STATE__NORMAL;
            }
        }
    }
    // Runs without the comb lock, which the reset takes itself, but with the extent locks still
    // held. A reset requires the comb to stay primary, so it never coincides with a demotion.
    if (bResetLogs) {
        raidStateResetLogsAfterHolder(pComb);
    }
    if (!bElockTaken) {
        raidCopy_UnlockAll(pComb, TRUE);
    }
}

// ---- Application ------------------------------------------------------------------------

// Steps 6.2 and 6.3 for one protection asked to copy: ALREADY_EXISTS (a
// notification owed) while its copy runs, else a job is due.
Mos_RC raidStateDueCopy(RaidComb *pComb, RaidCombProt *pProt, BOOL *pbDue)
{
    // A running copy is not restarted. Setting bNotificationNeeded is what the repeated request
    // achieves, and *pbDue is left untouched.
    if (raidStateCopyRuns(pProt)) {
        pProt->bNotificationNeeded = TRUE;
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Set comb state failed %lx, rebuild in progress", pComb->combId);
        return MOS_RC__ALREADY_EXISTS;
    }
    *pbDue = TRUE;
    return MOS_RC__SUCCESS;
}

// Step 6 under the comb lock.
Mos_RC raidStateSetInternal(RaidComb *pComb, const RaidComb_SetStateReq *pReq, BOOL *pbRebuild, BOOL *pbMaintRebuild)
{
    const RaidComb_SetProtStateReq *pReb = raidStateElem(pReq, RAID_PROT_TYPE__SECONDARY);
    const RaidComb_SetProtStateReq *pMaint = raidStateElem(pReq, RAID_PROT_TYPE__MAINTENANCE);
    RaidCombProt *pSec = pComb->pRebuild;
    RaidCombProt *pMm = pComb->pMaintenance;
    // NONE only fills the variable when the element is absent; it is not applied, since each state
    // is set only if its element exists.
    CombRAIDState rebNew = pReb != nullptr ? pReb->newRaidState : COMB_RAID_STATE__NONE;
    CombRAIDState maintNew = pMaint != nullptr ? pMaint->newRaidState : COMB_RAID_STATE__NONE;
    const BOOL bStaysPrimary = pComb->combState == COMB_STATE__PRIMARY && pReq->newState == COMB_STATE__PRIMARY;
    // The comb knows that a rebuild is still needed, and a request for NORMAL must not erase that.
    // The request still succeeds, the state remains NORMAL_NEED_REBUILD, and the notification flag
    // is raised so the manager can hear of it.
    if (bStaysPrimary && pSec->combRaidState == COMB_RAID_STATE__NORMAL_NEED_REBUILD &&
        rebNew == COMB_RAID_STATE__NORMAL) {
        rebNew = COMB_RAID_STATE__NORMAL_NEED_REBUILD;
        pSec->bNotificationNeeded = TRUE;
        pSec->bCopyActiveDrl = TRUE;
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Override comb state to need rebuild %lx", pComb->combId);
    }
    // Both copy checks come before the role and the raid states are written, so
    // MOS_RC__ALREADY_EXISTS leaves those as they were.
    if (rebNew == COMB_RAID_STATE__COPY && raidStateDueCopy(pComb, pSec, pbRebuild) != MOS_RC__SUCCESS) {
        return MOS_RC__ALREADY_EXISTS;
    }
    if (pMaint != nullptr) {
        if (raidStateIsCopyAsk(maintNew) && raidStateDueCopy(pComb, pMm, pbMaintRebuild) != MOS_RC__SUCCESS) {
            return MOS_RC__ALREADY_EXISTS;
        }
        // Read before the new state is applied, as the copy reason depends on the state being
        // left. Only a copy from DEGRADED_REMOTE_ERROR or UNKNOWN_IN_TGT becomes a maintenance
        // rebuild; from other states the reason already stored stays.
        const UINT32 mmState = pMm->combRaidState;
        if (maintNew == COMB_RAID_STATE__COPY &&
            (mmState == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR || mmState == COMB_RAID_STATE__UNKNOWN_IN_TGT)) {
            pMm->copyReason = COPY_TYPE__MAINT_REBUILD;
        }
        // The request has to become COPY before it is stored: raidStateQueueJobs drops a job whose
        // protection is in any other state. The direction survives only in copyReason.
        if (maintNew == COMB_RAID_STATE__REVERSE_REBUILD_REQ) {
            maintNew = COMB_RAID_STATE__COPY;
            pMm->copyReason = COPY_TYPE__REVERSE_REBUILD;
        }
    }
    // Becoming primary raises the flag and becoming secondary clears it; a comb that stays primary
    // keeps the value it had.
    if (pReq->newState == COMB_STATE__SECONDARY) {
        pComb->bRequireRemoteCleanup = FALSE;
    } else if (pComb->combState != COMB_STATE__PRIMARY) {
        pComb->bRequireRemoteCleanup = TRUE;
    }
    pComb->combState = pReq->newState;
    if (pReb != nullptr) {
        // Must precede raidComb_SetCombState, which replaces the state tested here. Leaving
        // NORMAL_NEED_REBUILD gives NORM_BACK_REBUILD; any other state, for example
        // DEGRADED_REMOTE_ERROR, gives DEGRADED_BACK_REBUILD.
        pSec->copyReason = pSec->combRaidState == COMB_RAID_STATE__NORMAL_NEED_REBUILD
                               ? COPY_TYPE__NORM_BACK_REBUILD
                               : COPY_TYPE__DEGRADED_BACK_REBUILD;
        raidComb_SetCombState(pComb, pSec, rebNew, FALSE);
    }
    if (pMaint != nullptr) {
        raidComb_SetCombState(pComb, pMm, maintNew, FALSE);
    }
    return MOS_RC__SUCCESS;
}

// Step 7: the due jobs, each with both copy tokens, once the comb is quiet.
void raidStateQueueJobs(RaidComb *pComb, BOOL bRebuild, BOOL bMaintRebuild)
{
    RaidSyncPool *pPool = &pComb->pCont->rud.syncPool;
    // A due job has nowhere to go without the pool, so the server must have set it up before a
    // copy is asked for.
    MOS_ASSERT_DESC(pPool->bInit, "copy job due without the server's copy-job pool");
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Wait for old rebuild/migration to end %lx", pComb->combId);
    (void)mosUmtSem_Dec(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    // Taken only after the wait for the tokens. The end and the abort of a migration return a
    // token under this lock, so waiting with it held would block the very commands being waited
    // for.
    MosFastlockGuard guard(&pComb->combFastLock);
    RaidCombProt *pProt = bRebuild ? pComb->pRebuild : pComb->pMaintenance;
    // The state may have changed while the tokens were awaited. If the protection is gone or no
    // longer in COPY, the job is dropped and both tokens go back.
    if (pProt == nullptr || pProt->combRaidState != COMB_RAID_STATE__COPY) {
        if (bMaintRebuild) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Abort adding MM rebuild job %lx", pComb->combId);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Abort adding rebuild job %lx", pComb->combId);
        }
        mosUmtSem_Inc(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
        return;
    }
    // Flags left from an earlier run are cleared before the job is queued; with bAbortCopy still
    // set, raidStateCopyRuns would report the new copy as not running.
    pProt->bAbortCopy = FALSE;
    pProt->bRudAbortMigrate = FALSE;
    pProt->bCopyError = FALSE;
    pComb->bRebuildRunning = TRUE;
    // The tokens are not returned on this path: they stay taken for the queued job.
    raidSyncPool_AddRebuildJob(pPool, pProt);
}

} // namespace

// Validates, settles the maintenance holder, validates again, applies, and queues the copy last.
// The second validation is needed because the comb lock is released in between and another command
// may have changed the comb. With bSetStateOnly the holder is left alone and one final validation
// is enough.
Mos_RC raidComb_SetState(RaidComb *pComb, const RaidComb_SetStateReq *pReq, RudTgtRsp_SetCombState *pRsp)
{
    // A demotion waits for every write in flight: none may cross it.
    const BOOL bDemote = raidComb_IsPrimary(pComb, TRUE) && pReq->newState == COMB_STATE__SECONDARY;
    if (bDemote) {
        // Extent locks are taken before the comb lock, as in the abort, the end of a migration and
        // the re-add. Taking them in the opposite order in one place could deadlock against the
        // others.
        raidCopy_LockAll(pComb, TRUE);
    }
    raidComb_LockComb(pComb);
    raidComb_PrepareSetStateResponse(pComb, pReq, pRsp);
    Mos_RC rc = raidComb_ValidateStateTransition(pComb, pReq, pReq->bSetStateOnly);
    if (rc == MOS_RC__SUCCESS && !pReq->bSetStateOnly) {
        // The holder change takes the comb lock itself and waits for copy tokens, so it cannot run
        // with the lock held.
        raidComb_UnlockComb(pComb);
        raidStateValidateMaintRaidId(pComb, pReq, bDemote);
        raidComb_LockComb(pComb);
        // Filled again so that the response shows the comb after the holder change, not the state
        // read before it.
        raidComb_PrepareSetStateResponse(pComb, pReq, pRsp);
        rc = raidComb_ValidateStateTransition(pComb, pReq, TRUE);
    }
    BOOL bRebuild = FALSE;
    BOOL bMaintRebuild = FALSE;
    if (rc == MOS_RC__SUCCESS) {
        rc = raidStateSetInternal(pComb, pReq, &bRebuild, &bMaintRebuild);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS || rc == MOS_RC__ALREADY_EXISTS, "state application result");
    }
    raidComb_UnlockComb(pComb);
    if (bDemote) {
        raidCopy_UnlockAll(pComb, TRUE);
    }
    raidComb_CheckBitsOnInit(pComb);
    // Queued only after the locks are released, because raidStateQueueJobs waits for running
    // copies to give up their tokens.
    if (rc == MOS_RC__SUCCESS && (bRebuild || bMaintRebuild)) {
        raidStateQueueJobs(pComb, bRebuild, bMaintRebuild);
    }
    // A refusal may stem from a failed local device, as in the degraded check, so the device error
    // is reported along with it.
    if (rc == MOS_RC__WRONG_STATE_TRANS && raidComb_IsDeviceInError(pComb)) {
        raidComb_SendDeviceErrorIfNeeded(pComb);
    }
    return rc;
}

// Success means that the comb already is what the request asks for. MOS_RC__ERROR covers both a
// difference that needs the full command and a role that is not accepted.
Mos_RC raidComb_SkipSetState(RaidComb *pComb, const RaidComb_SetStateReq *pReq)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    if (pReq->newState != COMB_STATE__PRIMARY && pReq->newState != COMB_STATE__SECONDARY) {
        return MOS_RC__ERROR;
    }
    const RaidComb_SetProtStateReq *pReb = raidStateElem(pReq, RAID_PROT_TYPE__SECONDARY);
    const RaidComb_SetProtStateReq *pMaint = raidStateElem(pReq, RAID_PROT_TYPE__MAINTENANCE);
    const RaidCombProt *pMm = pComb->pMaintenance;
    // The last clause treats a missing maintenance element as a request for no holder, unless
    // bSetStateOnly is set. States must match exactly: COPY asked of a comb in COPY_STARTED counts
    // as a difference.
    if (pComb->combState != pReq->newState ||
        (pReb != nullptr && pReb->newRaidState != pComb->pRebuild->combRaidState) ||
        (pMaint != nullptr &&
         (pMm == nullptr || pMm->combRaidState != pMaint->newRaidState || pMm->remoteTgtId != pMaint->raidTgtId)) ||
        (pMaint == nullptr && !pReq->bSetStateOnly && pMm != nullptr)) {
        return MOS_RC__ERROR;
    }
    if (raid_IsGenNewer(pComb->combGenNum, pReq->primaryTgtGenNum)) {
        // A secondary in maintenance mode keeps a newer generation than the
        // manager's; any other older request has nothing to skip.
        const BOOL bMmSecondary = pComb->combState == COMB_STATE__SECONDARY &&
                                  pComb->pRebuild->combRaidState == COMB_RAID_STATE__MM_NORMAL && pReb != nullptr &&
                                  pReb->newRaidState == COMB_RAID_STATE__MM_NORMAL;
        // Leaves before the assignment below, so the comb's newer generation is not lowered to the
        // manager's.
        return bMmSecondary ? MOS_RC__SUCCESS : MOS_RC__ERROR;
    }
    if (!raidComb_ValidateCmdGenLocked(pComb, pReq->tgtCombCmdGenNum, pReq->bForceReconfig)) {
        return MOS_RC__WRONG_COMB_CMD_GEN;
    }
    // Reached only if the comb's generation is not the newer one, so this never moves it
    // backwards.
    pComb->combGenNum = pReq->primaryTgtGenNum;
    return MOS_RC__SUCCESS;
}

// Raises the generation or leaves it; an older value is traced and ignored. bLock is FALSE for a
// caller that already holds the comb lock.
void raidComb_SetPriTgtGenNum(RaidComb *pComb, CombGenNum gen, BOOL bLock)
{
    if (bLock) {
        raidComb_LockComb(pComb);
    }
    if (raid_IsGenNewer(pComb->combGenNum, gen)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb %lx keeps generation %lx, older %lx not taken", pComb->combId,
                  pComb->combGenNum, gen);
    } else {
        pComb->combGenNum = gen;
    }
    if (bLock) {
        raidComb_UnlockComb(pComb);
    }
}

// ---- Migrations ----------------------------------------------------------------------------

namespace {

// Relies on the order of the enum: the reasons from COPY_TYPE__MIGRATION to
// COPY_TYPE__MAINT_REBUILD are accepted as a range, so inserting or moving a value changes what
// passes.
BOOL raidStateIsMigrateReason(UINT32 reason)
{
    // A scan is no copy a migration job can make.
    return reason >= COPY_TYPE__MIGRATION && reason <= COPY_TYPE__MAINT_REBUILD && reason != COPY_TYPE__SCAN;
}

// Unlike raidStateCopyRuns, this counts a copy that is only queued and ignores bAbortCopy, because
// a queued job already refers to the element.
BOOL raidStateIsCopying(const RaidCombProt *pProt)
{
    return pProt->combRaidState == COMB_RAID_STATE__COPY || pProt->combRaidState == COMB_RAID_STATE__COPY_STARTED;
}

// Caller holds the comb lock. The migration target becomes the partner;
// one copy token comes back (the job keeps the other until its end).
void raidStateEndMigrateInter(RaidComb *pComb)
{
    RaidCombProt *pOld = pComb->pRebuild;
    RaidCombProt *pMig = pComb->pMigrate;
    MOS_ASSERT_DESC(pMig != nullptr && pMig != pOld, "migration end without a migration");
    // The old partner's element is retired in place: marked degraded and invalid, with no
    // notification owed. Its slot becomes the free one.
    pOld->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    pOld->rudStateCounter++;
    pOld->bNotificationNeeded = FALSE;
    pOld->bIsProtValid = FALSE;
    pMig->bAbortCopy = TRUE;
    pMig->bRudAbortMigrate = TRUE;
    pMig->copyNum = 0;
    pMig->protType = RAID_PROT_TYPE__SECONDARY;
    // A finished copy makes the new partner NORMAL at once, and the counter moves with the state.
    // Any other state is carried over unchanged.
    if (pMig->combRaidState == COMB_RAID_STATE__COPY_DONE) {
        pMig->combRaidState = COMB_RAID_STATE__NORMAL;
        pMig->rudStateCounter++;
    }
    // Only the pointers move, not the elements. If pRebuild was protState[0], it is now
    // protState[1], and the next holder or migration will use protState[0].
    pComb->pRebuild = pMig;
    pComb->pMigrate = nullptr;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Switch rebuild, comb %lx", pComb->combId);
    mosUmtSem_Inc(&pComb->abortCopySem, 1);
}

// Caller holds the comb lock and every extent lock for writing.
void raidStateAbortMigrateIntr(RaidComb *pComb, BOOL bFromRud)
{
    // Must not be null: the caller tests pMigrate under the same comb lock.
    RaidCombProt *pMig = pComb->pMigrate;
    if (pMig->bAbortCopy) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Received abort migrate on comb %lx after it was already marked as aborted. %s", pComb->combId,
                  pMig->bRudAbortMigrate ? "RUD already asked for an abort" : "All previous aborts were internal");
    }
    pMig->bAbortCopy = TRUE;
    // Once the manager has asked for the abort, the mark stays; a later internal abort does not
    // clear it.
    pMig->bRudAbortMigrate = pMig->bRudAbortMigrate || bFromRud;
    raidComb_RaiseCopyJob(pMig);
    pMig->bNotificationNeeded = FALSE;
    pMig->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    // The slot now looks free, but the job may still be using it. A new migration waits for both
    // tokens before wiping the slot, and only one is returned here, so it cannot start until the
    // job gives back the other.
    pComb->pMigrate = nullptr;
    mosUmtSem_Inc(&pComb->abortCopySem, 1);
}

// Under the comb lock: 60, 7, 6, 1 or SUCCESS (the migration may start).
Mos_RC raidStateMayStartMigrate(RaidComb *pComb, const RudTgtReq_StartMigrate *pReq)
{
    if (!raidComb_ValidateCmdGenLocked(pComb, pReq->tgtCombCmdGenNum, FALSE)) {
        return MOS_RC__WRONG_COMB_CMD_GEN;
    }
    // A repeat of the command that started this migration, with the same target and copyNum, gets
    // MOS_RC__ALREADY_EXISTS. The same target with another copyNum is a different migration and
    // gets MOS_RC__NOT_READY.
    if (pComb->pMigrate != nullptr) {
        return pComb->pMigrate->remoteTgtId == pReq->migrateTgtId && pComb->pMigrate->copyNum == pReq->copyNum
                   ? MOS_RC__ALREADY_EXISTS
                   : MOS_RC__NOT_READY;
    }
    const BOOL bCopying = raidComb_IsRebuildInProgress(pComb, pComb->pRebuild, FALSE) ||
                          (pComb->pMaintenance != nullptr &&
                           raidComb_IsRebuildInProgress(pComb, pComb->pMaintenance, FALSE));
    if (bCopying) {
        return MOS_RC__NOT_READY;
    }
    // The second slot holds either a maintenance holder or a migration.
    if (pReq->primaryTgtGenNum != pComb->combGenNum || pComb->combState != COMB_STATE__PRIMARY ||
        pComb->pMaintenance != nullptr) {
        // The generation has to match exactly here: a newer one is refused as well, although
        // SET_COMB_STATE accepts it.
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

} // namespace

Mos_RC raidComb_StartMigrate(RaidComb *pComb, const RudTgtReq_StartMigrate *pReq)
{
    // A comb cannot migrate to the target it already lives on.
    if (pReq->migrateTgtId == cont_GetTgtId(pComb->pCont) || !raidStateIsMigrateReason(pReq->copyReason)) {
        return MOS_RC__ERROR;
    }
    Mos_RC rc;
    {
        // A first check under a short lock, so that a request bound to fail does not wait for the
        // tokens.
        MosFastlockGuard guard(&pComb->combFastLock);
        rc = raidStateMayStartMigrate(pComb, pReq);
    }
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (!raid_IsPeerConnected(pComb->pCont, pReq->migrateTgtId)) {
        return MOS_RC__REMOTE_NOT_CONNECTED;
    }
    (void)mosUmtSem_Dec(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    MosFastlockGuard guard(&pComb->combFastLock);
    // Another command may have taken the slot while the tokens were waited for.
    if (pComb->pMaintenance != nullptr || pComb->pMigrate != nullptr || pComb->combState != COMB_STATE__PRIMARY) {
        // Both tokens must go back on this path, or no later copy of this comb could start.
        mosUmtSem_Inc(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
        return MOS_RC__NOT_READY;
    }
    RaidCombProt *pSlot = pComb->pRebuild == &pComb->protState[0] ? &pComb->protState[1] : &pComb->protState[0];
    // Wiping is allowed because all copy tokens are held: an aborted migration's job keeps one
    // until it has ended.
    memset(static_cast<void *>(pSlot), 0, sizeof(*pSlot));
    pSlot->pComb = pComb;
    pSlot->remoteTgtId = pReq->migrateTgtId;
    // COPY from the start, so raidComb_EndMigrate answers MOS_RC__NOT_READY even before the job
    // has begun.
    pSlot->combRaidState = COMB_RAID_STATE__COPY;
    pSlot->protType = RAID_PROT_TYPE__MIGRATE;
    pSlot->copyReason = (CombCopyReason)pReq->copyReason;
    pSlot->copyNum = pReq->copyNum;
    pSlot->bIsProtValid = TRUE;
    pComb->pMigrate = pSlot;
    // Queued under the comb lock and after every field is set. The tokens remain taken: one
    // returns when the migration is ended or aborted, the other with the job.
    raidSyncPool_AddMigrateJob(&pComb->pCont->rud.syncPool, pSlot);
    return MOS_RC__SUCCESS;
}

Mos_RC raidComb_AbortMigrate(RaidComb *pComb, const RudTgtReq_AbortMigrate *pReq)
{
    // A null pReq marks an abort from within, as raidComb_ValidateRaidId makes: it skips the
    // command generation and is not recorded as asked for by the manager. Holding the extent locks
    // for writing keeps writes out while the migration target is removed.
    raidCopy_LockAll(pComb, TRUE);
    Mos_RC rc = MOS_RC__SUCCESS;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (pComb->combState != COMB_STATE__PRIMARY) {
            rc = MOS_RC__ERROR;
        } else if (pReq != nullptr && !raidComb_ValidateCmdGenLocked(pComb, pReq->tgtCombCmdGenNum, FALSE)) {
            rc = MOS_RC__WRONG_COMB_CMD_GEN;
        } else if (pComb->pMigrate == nullptr) {
            rc = MOS_RC__MIGRATE_NOT_FOUND;
        } else {
            raidStateAbortMigrateIntr(pComb, pReq != nullptr);
        }
    }
    raidCopy_UnlockAll(pComb, TRUE);
    return rc;
}

Mos_RC raidComb_EndMigrate(RaidComb *pComb, const RudTgtReq_EndMigrate *pReq)
{
    raidCopy_LockAll(pComb, FALSE);
    Mos_RC rc = MOS_RC__SUCCESS;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        RaidCombProt *pMig = pComb->pMigrate;
        const TgtId secPeer = pComb->pRebuild->remoteTgtId;
        if (!raidComb_ValidateCmdGenLocked(pComb, pReq->tgtCombCmdGenNum, FALSE)) {
            rc = MOS_RC__WRONG_COMB_CMD_GEN;
        } else if (pComb->combState != COMB_STATE__PRIMARY) {
            rc = MOS_RC__ERROR;
        } else if (pMig == nullptr) {
            // With no migration left, the present partner tells what happened. For a move from A
            // to B, partner B means it was completed, so a repeated command is recognised; partner
            // A means there is none to end, and any other peer is an error.
            rc = secPeer == pReq->newSecondaryTgt   ? MOS_RC__MIGRATE_COMPLETED
                 : secPeer == pReq->oldSecondaryTgt ? MOS_RC__MIGRATE_NOT_FOUND
                                                    : MOS_RC__ERROR;
        } else if (raidStateIsCopying(pMig)) {
            // Its job still runs as a migration: the element cannot change
            // kind under it.
            rc = MOS_RC__NOT_READY;
        } else if (pReq->primaryTgtGenNum == pComb->combGenNum && pReq->copyNum == pMig->copyNum &&
                   pMig->remoteTgtId == pReq->newSecondaryTgt && secPeer == pReq->oldSecondaryTgt) {
            // Generation, copy number, new partner and old partner must all agree before the
            // partner is switched.
            raidStateEndMigrateInter(pComb);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "CombId: %lx primartyTgtGenNum: %lx=>%lx copyNum: %u => %u newSecondary: %lx=>%lx oldSecondary: "
                      "%lx=>%lx",
                      pComb->combId, pComb->combGenNum, pReq->primaryTgtGenNum, (UINT32)pMig->copyNum,
                      (UINT32)pReq->copyNum, pMig->remoteTgtId, pReq->newSecondaryTgt, secPeer, pReq->oldSecondaryTgt);
            rc = MOS_RC__ERROR;
        }
    }
    raidCopy_UnlockAll(pComb, FALSE);
    return rc;
}

// ---- Re-add --------------------------------------------------------------------------------

namespace {

// The secondary named by a re-add differs from the comb's: under the
// extent locks for reading and the comb lock, the migration to it ends (a
// PRIMARY comb) or a FREE comb takes the new peer.
Mos_RC raidStateTakeNewSecondary(RaidComb *pComb, TgtId raidTgtId)
{
    RaidCombProt *pMig = pComb->pMigrate;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "New raid tgt id, comb %lx, old %lx, mig %lx, new %lx", pComb->combId,
              pComb->pRebuild->remoteTgtId, pMig != nullptr ? pMig->remoteTgtId : 0, raidTgtId);
    // A FREE comb with no migration has no partner role to hand over, so the id is simply
    // replaced.
    if (pComb->combState == COMB_STATE__FREE && pMig == nullptr) {
        pComb->pRebuild->remoteTgtId = raidTgtId;
        return MOS_RC__SUCCESS;
    }
    // Otherwise the new peer must be the target of a migration whose copy is neither queued nor
    // running, and no write may be in flight while the partner changes.
    if (pComb->combState != COMB_STATE__PRIMARY || pMig == nullptr || pMig->remoteTgtId != raidTgtId ||
        raidStateIsCopying(pMig) || pComb->inFlightWrites != 0) {
        return MOS_RC__ERROR;
    }
    raidStateEndMigrateInter(pComb);
    return MOS_RC__SUCCESS;
}

} // namespace

Mos_RC raidComb_ValidateRaidId(RaidComb *pComb, TgtId raidTgtId, UINT16 tgtCombCmdGenNum, BOOL bHasMig,
                               BOOL bReadOnly, BOOL bForceCombCmdGen, BOOL bTKav)
{
    raidComb_LockComb(pComb);
    if (!raidComb_ValidateCmdGenLocked(pComb, tgtCombCmdGenNum, bForceCombCmdGen)) {
        raidComb_UnlockComb(pComb);
        return MOS_RC__WRONG_COMB_CMD_GEN;
    }
    const BOOL bPeerDiffers = pComb->pRebuild->remoteTgtId != raidTgtId;
    const BOOL bDropMig = pComb->pMigrate != nullptr && !bHasMig;
    // A read-only caller is turned away before anything is modified and has to come back with
    // write access.
    if (bReadOnly && (bPeerDiffers || bDropMig)) {
        raidComb_UnlockComb(pComb);
        return MOS_RC__NEED_WRITE_ACCESS;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    // With bTKav the id is replaced directly, without the extent locks and without ending a
    // migration.
    if (bPeerDiffers && bTKav) {
        pComb->pRebuild->remoteTgtId = raidTgtId;
    } else if (bPeerDiffers) {
        // The comb lock is released first to keep the lock order, extents before comb. The peer is
        // compared again afterwards, as another command may have made the switch in the meantime.
        raidComb_UnlockComb(pComb);
        raidCopy_LockAll(pComb, FALSE);
        raidComb_LockComb(pComb);
        if (pComb->pRebuild->remoteTgtId != raidTgtId) {
            rc = raidStateTakeNewSecondary(pComb, raidTgtId);
        }
        raidComb_UnlockComb(pComb);
        raidCopy_UnlockAll(pComb, FALSE);
        raidComb_LockComb(pComb);
    }
    // Evaluated afresh and not taken from bDropMig: if the migration has just ended by becoming
    // the partner, pMigrate is null and there is nothing to abort.
    const BOOL bAbort = rc == MOS_RC__SUCCESS && pComb->pMigrate != nullptr && !bHasMig;
    // raidComb_AbortMigrate works on a PRIMARY comb only, so a leftover migration in another role
    // is reported as an error.
    if (bAbort && pComb->combState != COMB_STATE__PRIMARY) {
        rc = MOS_RC__ERROR;
    }
    raidComb_UnlockComb(pComb);
    // Called after the unlock because the abort takes the extent locks and then the comb lock
    // itself. Its result is dropped: a migration that vanished in between needs no abort.
    if (rc == MOS_RC__SUCCESS && bAbort) {
        (void)raidComb_AbortMigrate(pComb, nullptr);
    }
    return rc;
}
