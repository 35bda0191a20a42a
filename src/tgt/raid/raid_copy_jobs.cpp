// The job bodies of the copy-job pool: migration, reverse rebuild (and the
// holder's answer to it), maintenance rebuild and forward rebuild, with
// their end-of-job reports.
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "mos_timer.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "raid/raid_sync.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

// ---- End-of-job reports ---------------------------------------------------------------

namespace {

// The caller holds combFastLock. COPY is a job that has not begun, COPY_STARTED one that is
// running.
BOOL raidCopyIsCopying(const RaidCombProt *pProt)
{
    return pProt->combRaidState == COMB_RAID_STATE__COPY || pProt->combRaidState == COMB_RAID_STATE__COPY_STARTED;
}

// COPY or COPY_STARTED becomes COPY_DONE or COPY_ERROR; then any state in
// reportable reaches the manager. A state the manager set while the job
// ran (NORMAL or UNKNOWN_IN_TGT on a copying protection are both allowed)
// is only traced and, when its report is pending, reported: the job ends
// either way. Returns with the comb lock released.
void raidCopyEndState(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, BOOL bDone, UINT32 reportable,
                      const CHAR_A *pWho)
{
    mosFastlock_Acquire(&pComb->combFastLock);
    if (raidCopyIsCopying(pProt)) {
        // bCopyError overrides the job's own success: a copy that walked every tooth still ends as
        // COPY_ERROR when the flag was raised meanwhile.
        const BOOL bOk = bDone && !pProt->bCopyError;
        // A job aborted before its start is still in COPY here. That is fine for the error end,
        // but success is only possible from COPY_STARTED.
        MOS_ASSERT_DESC(!bOk || pProt->combRaidState == COMB_RAID_STATE__COPY_STARTED,
                        "copy done that never started");
        raidComb_SetCombState(pComb, pProt, bOk ? COMB_RAID_STATE__COPY_DONE : COMB_RAID_STATE__COPY_ERROR, TRUE);
    } else if ((pProt->combRaidState & reportable) == 0) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "%s wrong raid state %lx state %u raid state %u (dit)", pWho,
                  pComb->combId, (UINT32)pComb->combState, (UINT32)pProt->combRaidState);
    }
    // The report is filled under the lock and sent after its release, so the fast lock is not held
    // across the send and the report is one consistent view of the state.
    UpdateRaidStateParams params;
    raidComb_FillRudParams(pComb, pProt, &params);
    mosFastlock_Release(&pComb->combFastLock);
    (void)raidComb_SendRudCombStateIfNeeded(pCont, pComb, pProt, &params);
}

} // namespace

void raidRebuild_UpdateRebuildStatus(Cont *pCont, RaidComb *pComb, BOOL bRebuildDone)
{
    raidCopyEndState(pCont, pComb, pComb->pRebuild, bRebuildDone,
                     COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__DEGRADED_LOCAL_ERROR |
                         COMB_RAID_STATE__NORMAL_NEED_REBUILD | COMB_RAID_STATE__COPY_DONE |
                         COMB_RAID_STATE__COPY_ERROR,
                     "Rebuild");
}

// Works on pMaintenance, not pRebuild, and expects MM_DEGRADED where the forward rebuild expects
// NORMAL_NEED_REBUILD.
void raidMaintRebuild_UpdateRebuildStatus(Cont *pCont, RaidComb *pComb, BOOL bRebuildDone)
{
    raidCopyEndState(pCont, pComb, pComb->pMaintenance, bRebuildDone,
                     COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__DEGRADED_LOCAL_ERROR |
                         COMB_RAID_STATE__MM_DEGRADED | COMB_RAID_STATE__COPY_DONE | COMB_RAID_STATE__COPY_ERROR,
                     "Maint rebuild");
}

// Shares pMaintenance with the maintenance rebuild, but also accepts MM_DIFF_SYNC as a state that
// needs no trace.
void raidReverseRebuild_UpdateRebuildStatus(Cont *pCont, RaidComb *pComb, BOOL bRebuildDone)
{
    raidCopyEndState(pCont, pComb, pComb->pMaintenance, bRebuildDone,
                     COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__DEGRADED_LOCAL_ERROR |
                         COMB_RAID_STATE__MM_DIFF_SYNC | COMB_RAID_STATE__MM_DEGRADED | COMB_RAID_STATE__COPY_DONE |
                         COMB_RAID_STATE__COPY_ERROR,
                     "Reverse rebuild");
}

void raidMigrate_UpdateMigrateStatus(Cont *pCont, RaidCombProt *pMigrate, RaidComb *pComb, BOOL bMigrateDone,
                                     UINT32 offsetInComb)
{
    {
        // The braces end the guard before the send loop, which may sleep for seconds and must not
        // hold the fast lock.
        MosFastlockGuard guard(&pComb->combFastLock);
        if (raidCopyIsCopying(pMigrate)) {
            if (bMigrateDone && !pMigrate->bCopyError) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migrate comb %lx to tgt %lx done successfully (dit)",
                          pComb->combId, pMigrate->remoteTgtId);
                pMigrate->combRaidState = COMB_RAID_STATE__COPY_DONE;
            } else {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migrate comb %lx to tgt %lx done with error, (%x) (dit)",
                          pComb->combId, pMigrate->remoteTgtId, offsetInComb);
                pMigrate->combRaidState = COMB_RAID_STATE__COPY_ERROR;
            }
        } else if (pMigrate->combRaidState != COMB_RAID_STATE__DEGRADED_REMOTE_ERROR &&
                   pMigrate->combRaidState != COMB_RAID_STATE__DEGRADED_LOCAL_ERROR) {
            // The manager changed the migration while it ran: nothing of
            // this job is left to say.
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migrate comb %lx wrong raid state %u at its end (dit)",
                      pComb->combId, (UINT32)pMigrate->combRaidState);
            return;
        }
    }
    // Only a timeout is retried, once a second; any other code, good or bad, ends the loop. The
    // job's token is not given back while this runs, so the abort flag is what bounds the wait
    // when the manager stays silent.
    while (raidComb_SendRudMigState(pCont, pComb, pMigrate) == MOS_RC__TIMEOUT &&
           !__atomic_load_n(&pCont->rud.syncPool.bAbortAllMigrations, __ATOMIC_RELAXED)) {
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__1SEC);
    }
}

// ---- Migration ---------------------------------------------------------------------------

namespace {

// A read code of a migration: SUCCESS, a read error (the job fails and the
// device is marked), or any other code, which fails the job too: the
// device's answer is input, not an invariant.
BOOL raidMigrateIsReadError(Mos_RC rc)
{
    // A failed guard check counts here, while the holder's side of a reverse rebuild marks the
    // device only for the other two codes.
    return rc == MOS_RC__ERROR || rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED || rc == MOS_RC__IO_HARD_ERROR;
}

UINT32 raidMigratePerJobLimit(CombCopyReason reason, const TgtRes_WriteSecCopy &rsp)
{
    MOS_ASSERT_DESC(reason != COPY_TYPE__SCAN, "migration with the scan's reason");
    // The peer reports both limits in each reply. A migration may run for another reason than
    // COPY_TYPE__MIGRATION, and then the rebuild limit applies to it.
    return reason == COPY_TYPE__MIGRATION ? rsp.lbsPerRebalanceJobLimit : rsp.lbsPerRebuildJobLimit;
}

// Copies every tooth the iterator walks; *pOffset the last offset tried.
BOOL raidMigrateLoop(RaidCopyJob *pJob, CombCopyReason reason, UINT32 *pOffset)
{
    RaidComb *pComb = pJob->pComb;
    RaidCombProt *pMigrate = pJob->pProt;
    // Starts out invalid, so a comb with no teeth skips the loop and counts as copied. From
    // phyComb_StartIter on, the iterator has to be ended, so the loop leaves by break and never by
    // return.
    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    // The comb lock covers only the iterator's steps. It is not held across the read, the send or
    // the limiters.
    raidComb_LockComb(pComb);
    phyComb_StartIter(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    BOOL bOk = TRUE;
    while (itr.toothIndex != PHY_TOOTH_INDEX__INVALID) {
        if (raidComb_IsDeviceInError(pComb)) {
            raidComb_SendDeviceErrorIfNeeded(pComb);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migration comb %lx to tgt %lx failed - device is in error (dit)",
                      pComb->combId, pMigrate->remoteTgtId);
            bOk = FALSE;
            break;
        }
        // Position 3 with teeth of 2048 LB and offset 0 gives 6144. The same value names the range
        // for the lock, the read and the write at the peer.
        const UINT32 offset = itr.toothInComb * PHY_DEV__TOOTH_LBS + itr.offsetInTooth;
        *pOffset = offset;
        // The range stays locked for reading until the peer has answered. Without that a write
        // could change the range between the read and the peer's copy, and the peer would keep old
        // data.
        const Mos_RC readRc = raidCopy_ReadRange(pJob, itr.toothIndex, offset, RAID_COPY__CHUNK_LBS, reason, TRUE);
        // Data that was read well is still dropped when the Cont is blocked: nothing may be sent
        // in that state. Both cases share the unlock, as the read leaves the range locked even on
        // failure.
        if (readRc != MOS_RC__SUCCESS || cont_IsRudBlocked(pJob->pCont)) {
            raidCopy_UnlockRange(pComb, FALSE, offset, RAID_COPY__CHUNK_LBS);
            if (readRc == MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "Migration comb %lx to tgt %lx failed - Tgt blocked (keep-alive) (dit)", pComb->combId,
                          pMigrate->remoteTgtId);
            } else {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migration comb %lx read at %u failed with %s (dit)",
                          pComb->combId, offset, MOS_RC__GET_STR(readRc));
                // Only noted here; raidMigrate_Start marks the device after the result was
                // reported.
                pJob->bReadError = raidMigrateIsReadError(readRc);
            }
            bOk = FALSE;
            break;
        }
        raidComb_UpdateIoBwc(pComb, reason, 1, RAID_COPY__CHUNK_LBS);
        // Looked up before the range is unlocked, so that it goes with the data just read.
        const VtoOnDev vto = raidCopy_ToothVto(pComb, itr.toothIndex);
        MOS_ASSERT_DESC(vto.time != 0, "migration of a tooth without a time");
        TgtRes_WriteSecCopy rsp;
        Mos_RC sendRc;
        const Mos_RC rc = raidCopy_SendWriteSec(pJob, pJob->pNet, pJob->hCon, offset, RAID_COPY__CHUNK_LBS, reason,
                                                vto, &rsp, &sendRc);
        // Comes before the test of rc so that success and failure both release the range exactly
        // once.
        raidCopy_UnlockRange(pComb, FALSE, offset, RAID_COPY__CHUNK_LBS);
        if (rc != MOS_RC__SUCCESS) {
            raidCopy_NetError(pJob, pMigrate->remoteTgtId, rc);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Migrate comb %lx error send %s %s (dit)", pComb->combId,
                      MOS_RC__GET_STR(sendRc), MOS_RC__GET_STR(rc));
            bOk = FALSE;
            break;
        }
        pJob->copiedLbs += RAID_COPY__CHUNK_LBS;
        // Charged after the unlock, so time spent in the limiters does not keep the range locked.
        raidCopy_Charge(pJob, raidMigratePerJobLimit(reason, rsp), RAID_COPY__CHUNK_LBS, reason);
        raidComb_LockComb(pComb);
        // Moves on by one chunk and, past the last tooth, leaves toothIndex invalid, which ends
        // the loop.
        phyComb_SkipNextLb(&pComb->phyComb, &itr, RAID_COPY__CHUNK_LBS);
        raidComb_UnlockComb(pComb);
        // Checked once per chunk, after the last one too: an abort that arrives during the final
        // chunk still fails the job.
        if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY_STARTED)) {
            bOk = FALSE;
            break;
        }
    }
    raidComb_LockComb(pComb);
    phyComb_EndItr(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    return bOk;
}

// Takes the whole-comb lock itself, for reading. The reverse rebuild's variant leaves the lock to
// its caller, because its start already holds it for writing.
BOOL raidMigrateHarden(RaidComb *pComb, const CHAR_A *pWhen)
{
    raidCopy_LockAll(pComb, FALSE);
    const Mos_RC rc = raidComb_HardenPendingFreeListIfNeeded(pComb);
    raidCopy_UnlockAll(pComb, FALSE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "failed to harden pending free list at %s of migrate for comb: %lx (dit)",
                  pWhen, pComb->combId);
        return FALSE;
    }
    return TRUE;
}

} // namespace

// Once it has begun, each step runs only if the ones before it succeeded, but the cleanup, the
// report and the token are reached on every path. A failure therefore shows up as bOk FALSE and
// never as an early return.
void raidMigrate_Start(Cont *pCont, RaidCombProt *pMigrate)
{
    RaidComb *pComb = pMigrate->pComb;
    RaidCopyJob job;
    raidCopy_Begin(&job, pCont, pComb, pMigrate);
    const CombCopyReason reason = pMigrate->copyReason;
    UINT32 offset = 0;
    // The job may have waited in the pool, and the manager may have changed the protection since.
    // In that case no buffer or connection is taken and only the end steps run.
    BOOL bOk = !raidCopy_IsAborted(&job, COMB_RAID_STATE__COPY);
    if (bOk) {
        MosFastlockGuard guard(&pComb->combFastLock);
        pMigrate->combRaidState = COMB_RAID_STATE__COPY_STARTED;
    }
    if (bOk) {
        bOk = raidMigrateHarden(pComb, "start");
        raidCopy_TakeBuffer(&job);
        bOk = bOk && raidCopy_AcquireCon(&job, pMigrate->remoteTgtId) && raidComb_ValidateTeethInComb(pComb, TRUE);
        bOk = bOk && raidMigrateLoop(&job, reason, &offset);
        raidCopy_ReleaseCon(&job);
        // The second hardening runs only after a complete copy, and its failure turns the whole
        // migration into an error.
        bOk = bOk && raidMigrateHarden(pComb, "end");
    }
    // Buffer and connection go back before the report, which can retry for a long time and would
    // otherwise keep them from other jobs.
    raidCopy_End(&job);
    raidMigrate_UpdateMigrateStatus(pCont, pMigrate, pComb, bOk, offset);
    if (job.bReadError) {
        raidCopy_MarkReadError(&job);
    }
    // A migration holds one token and has no running flag to clear, whereas a rebuild gives back
    // RAID_COMB__COPY_TOKENS.
    raidCopy_GiveTokens(pComb, 1, FALSE);
}

// ---- Reverse rebuild ------------------------------------------------------------------------

namespace {

// The caller holds the whole-comb lock: for writing at the start, for reading at the end.
BOOL raidReverseHarden(RaidComb *pComb, const CHAR_A *pWhen)
{
    const Mos_RC rc = raidComb_HardenPendingFreeListIfNeeded(pComb);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "failed to harden pending free list at %s of reverse rebuild for comb: %lx (dit)", pWhen,
                  pComb->combId);
    }
    return rc == MOS_RC__SUCCESS;
}

// COPY becomes COPY_STARTED under the whole-comb lock, with the
// pending-free list hardened before the first tooth arrives.
BOOL raidReverseStart(RaidCopyJob *pJob)
{
    RaidComb *pComb = pJob->pComb;
    // Taken for writing so that no range lock is held while the state changes and the list is
    // hardened. The abort test is made under it as well.
    raidCopy_LockAll(pComb, TRUE);
    BOOL bOk = !raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY);
    // Even a job that will not run hardens the list. The result is ignored because the job fails
    // in either case.
    if (!bOk) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Rebuild wrong state %lx state %s raidState - pRebuild: 0x%x, pMaintenance: 0x%x (dit)",
                  pComb->combId, raid_CombStateStr(pComb->combState), (UINT32)pComb->pRebuild->combRaidState,
                  (UINT32)pComb->pMaintenance->combRaidState);
        (void)raidComb_HardenPendingFreeListIfNeeded(pComb);
    } else {
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_SetCombState(pComb, pJob->pProt, COMB_RAID_STATE__COPY_STARTED, FALSE);
        }
        // When this fails the state is already COPY_STARTED; the end report then turns it into
        // COPY_ERROR.
        bOk = raidReverseHarden(pComb, "start");
    }
    raidCopy_UnlockAll(pComb, TRUE);
    return bOk;
}

// A pushed tooth the holder names must lie in the comb and after the one
// before it: a reply that does not move forward would pull forever.
BOOL raidReverseIsForward(UINT32 lastToothInComb, UINT32 lastToothIndex, const TgtRsp_GetNextTooth &rsp)
{
    // After (5, 17), a reply of (4, 9) is refused here and (5, 17) by the last test, while (5, 12)
    // and (6, 3) pass. Indexes within one position are compared only for being different, because
    // a list need not be in numeric order.
    if (rsp.toothIndex == RAID_COPY__NO_TOOTH_INDEX || rsp.toothInComb >= teethInComb_g ||
        rsp.toothInComb < lastToothInComb) {
        return FALSE;
    }
    return rsp.toothInComb != lastToothInComb || rsp.toothIndex != lastToothIndex;
}

// Pulls tooth after tooth; TRUE when the holder said it has no more.
BOOL raidReverseLoop(RaidCopyJob *pJob)
{
    RaidComb *pComb = pJob->pComb;
    RaidCombProt *pMaint = pJob->pProt;
    TgtReq_GetNextTooth req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.toothInComb = 0;
    // The request doubles as the cursor: it names the last tooth received, and this value stands
    // for none yet, so the first answer is the first tooth of the comb.
    req.toothIndex = RAID_COPY__NO_TOOTH_INDEX;
    for (;;) {
        // Tested before every request, repeated ones included, so a blocked Cont stops pulling at
        // the next round.
        if (cont_IsRudBlocked(pJob->pCont)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Reverse Rebuild comb %lx from tgt %016lx failed - Tgt blocked (keep-alive) (dit)",
                      pComb->combId, pMaint->remoteTgtId);
            return FALSE;
        }
        // Refreshed each round, as the generation can change while the rebuild runs.
        req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
        TgtRsp_GetNextTooth rsp;
        memset(&rsp, 0, sizeof(rsp));
        Mos_RC sendRc;
        const Mos_RC rc = raidCopy_Rpc(pJob->pNet, pJob->hCon, TGT_MSG_TYPE__GET_NEXT_TOOTH, &req, sizeof(req),
                                       nullptr, 0, nullptr, 0, &rsp, sizeof(rsp), &sendRc);
        // Tested before the reply's code, so that a failed send is never taken for an answer of
        // the holder such as NOT_FOUND.
        if (sendRc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx: GET_NEXT_TOOTH request for tgt %016lx failed: sendRC: %s (dit)", pComb->combId,
                      pMaint->remoteTgtId, MOS_RC__GET_STR(sendRc));
            return FALSE;
        }
        // The only way to succeed: every other exit leaves the comb incomplete and returns FALSE.
        if (rc == MOS_RC__NOT_FOUND) {
            return TRUE;
        }
        // The cursor is untouched and nothing is charged, since no tooth arrived. The abort test
        // is repeated in this branch because continue skips the one below, and a tooth that stays
        // busy would otherwise keep the job alive.
        if (rc == MOS_RC__RETRY) {
            // The tooth was busy here (a client write held it, perhaps while
            // writing the holder's copy, which the push kept read-locked):
            // the same tooth is asked for again after a pause.
            mosUmt_SleepByQ(mosTimer_GetClosestQ(RAID_REVERSE__BUSY_PAUSE_MS));
            if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY_STARTED)) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: Abort required. (dit)", pComb->combId);
                return FALSE;
            }
            continue;
        }
        if (rc != MOS_RC__SUCCESS || !raidReverseIsForward(req.toothInComb, req.toothIndex, rsp)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx: GET_NEXT_TOOTH request for tgt %016lx failed: rspRC: %s (%u, %u) (dit)",
                      pComb->combId, pMaint->remoteTgtId, MOS_RC__GET_STR(rc), rsp.toothInComb, rsp.toothIndex);
            return FALSE;
        }
        // Moves only after the reply was accepted. The tooth's data is already here by then: the
        // holder writes it first and answers afterwards.
        req.toothInComb = rsp.toothInComb;
        req.toothIndex = rsp.toothIndex;
        // The limit is this target's own, returned to the holder in the write's reply and echoed
        // back. A whole chunk is charged because the holder pushes exactly that much per request.
        raidCopy_Charge(pJob, rsp.lbsPerRebuildJobLimit, RAID_COPY__CHUNK_LBS, pMaint->copyReason);
        if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY_STARTED)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: Abort required. (dit)", pComb->combId);
            return FALSE;
        }
        raidCopy_TraceLong(pJob, "Reverse Rebuild");
    }
}

} // namespace

// Runs on the side that receives. It takes no copy buffer, since the teeth arrive as the holder's
// writes; this job only asks for the next one, keeps the pace and reports the end.
void raidReverseRebuild_Start(Cont *pCont, RaidComb *pComb)
{
    RaidCombProt *pMaint = pComb->pMaintenance;
    MOS_ASSERT_DESC(pMaint != nullptr, "reverse rebuild without a maintenance protection");
    RaidCopyJob job;
    raidCopy_Begin(&job, pCont, pComb, pMaint);
    BOOL bOk = raidReverseStart(&job);
    if (bOk && !raidCopy_AcquireCon(&job, pMaint->remoteTgtId)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Reverse Rebuild comb %lx failed - invalid hCon for tgt %016lx (dit)",
                  pComb->combId, pMaint->remoteTgtId);
        bOk = FALSE;
    }
    bOk = bOk && raidReverseLoop(&job);
    raidCopy_ReleaseCon(&job);
    // Hardened only when all teeth have arrived. A read lock is enough here, while the start needs
    // the write lock for its state change.
    if (bOk) {
        raidCopy_LockAll(pComb, FALSE);
        bOk = raidReverseHarden(pComb, "end");
        raidCopy_UnlockAll(pComb, FALSE);
    }
    raidCopy_End(&job);
    // Follows raidCopy_End, so connection and limiter are gone before the send, and precedes the
    // tokens, so whoever waits for them finds the final state.
    raidReverseRebuild_UpdateRebuildStatus(pCont, pComb, bOk);
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Reverse Rebuild ended comb %lx %s, after %u Seconds (dit)",
              pComb->combId, bOk ? " ok" : " with error", raidCopy_ElapsedMillis(&job) / 1000u);
    raidCopy_GiveTokens(pComb, RAID_COMB__COPY_TOKENS, TRUE);
}

// ---- The holder's side of a reverse rebuild ----------------------------------------------------

namespace {

// The tooth after (toothInComb, toothIndex) in the comb's lists; caller
// holds the comb lock. MOS_RC__INTERFACE_ERROR for a position past the
// comb or a tooth index that is not in its list: the requester's word.
Mos_RC raidHolderNextTooth(RaidComb *pComb, UINT32 toothInComb, UINT32 toothIndex, PhyCombItr *pItr)
{
    // The position comes from the peer, so it is checked before it is used to look up a list.
    if (toothInComb >= teethInComb_g) {
        return MOS_RC__INTERFACE_ERROR;
    }
    PhyToothList *pList = phyComb_GetToothList(&pComb->phyComb, toothInComb);
    // The index is searched for in this position's list rather than used directly: an index from
    // another position would continue the walk in the wrong place. A null list contains no tooth,
    // so any real index is refused.
    if (toothIndex != RAID_COPY__NO_TOOTH_INDEX) {
        BOOL bFound = FALSE;
        for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
             t != PHY_TOOTH_INDEX__INVALID && !bFound;
             t = phyToothMap_GetNext(&pComb->phyComb.pDev->toothMap, t, nullptr)) {
            bFound = t == toothIndex;
        }
        if (!bFound) {
            return MOS_RC__INTERFACE_ERROR;
        }
    }
    pItr->toothInComb = toothInComb;
    pItr->toothIndex = toothIndex;
    // A full tooth as offset means the named tooth is used up, so the search goes on behind it; 0
    // with no tooth starts at the head of the position. With teeth 40 and 41 in position 2, asking
    // after (2, 40) gives 41, and after (2, 41) a tooth of a later position.
    pItr->offsetInTooth = toothIndex == RAID_COPY__NO_TOOTH_INDEX ? 0 : PHY_DEV__TOOTH_LBS;
    if (pList != nullptr) {
        // Registers an iterator on the list before the search moves it, to be matched by
        // phyComb_EndItr.
        MOS_ASSERT_DESC(phyToothList_IterStart(pList), "a fourth iterator on one position");
    }
    phyComb_FindNextLb(&pComb->phyComb, pItr);
    phyComb_EndItr(&pComb->phyComb, pItr);
    // Read after the iterator was ended: pItr keeps the position found, which the caller uses for
    // the read and the reply.
    return pItr->toothIndex == PHY_TOOTH_INDEX__INVALID ? MOS_RC__NOT_FOUND : MOS_RC__SUCCESS;
}

} // namespace

// Serves one tooth per call and keeps no state between calls, so a repeated request simply pushes
// the same tooth again. The data goes out as a separate write over the given connection before
// this returns. The reply's fields stay zero unless that write succeeded.
Mos_RC raidReverseRebuild_GetNextTooth(Cont *pCont, RaidComb *pComb, UINT32 toothInComb, UINT32 toothIndex,
                                       TgtRsp_GetNextTooth *pRsp, PNet pNet, HNetCon hCon)
{
    memset(pRsp, 0, sizeof(*pRsp));
    PhyCombItr itr;
    // Held only for the search; the read and the send run without it, under the range lock.
    raidComb_LockComb(pComb);
    Mos_RC rc = raidHolderNextTooth(pComb, toothInComb, toothIndex, &itr);
    raidComb_UnlockComb(pComb);
    if (rc == MOS_RC__NOT_FOUND) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Reverse Rebuild for %lx No more teeth (dit)", pComb->combId);
        return rc;
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Reverse Rebuild for %lx asked after (%u, %u): not a tooth (dit)",
                  pComb->combId, toothInComb, toothIndex);
        return rc;
    }
    RaidCopyJob job;
    // There is no protection to follow on this side, hence the null: the requester alone watches
    // for aborts. The connection is the caller's, so the job never acquires one and raidCopy_End
    // releases none.
    raidCopy_Begin(&job, pCont, pComb, nullptr);
    raidCopy_TakeBuffer(&job);
    // Teeth are pushed whole, so the offset is the start of the position: position 4 with teeth of
    // 2048 LB gives 8192.
    const UINT32 offset = itr.toothInComb * PHY_DEV__TOOTH_LBS;
    rc = raidCopy_ReadRange(&job, itr.toothIndex, offset, RAID_COPY__CHUNK_LBS, COPY_TYPE__REVERSE_REBUILD, FALSE);
    if (rc != MOS_RC__SUCCESS) {
        if (rc == MOS_RC__ERROR || rc == MOS_RC__IO_HARD_ERROR) {
            raidCopy_MarkReadError(&job);
        }
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: Read of next tooth %d failed - %s", pComb->combId,
                  itr.toothInComb, MOS_RC__GET_STR(rc));
    } else {
        raidComb_UpdateIoBwc(pComb, COPY_TYPE__REVERSE_REBUILD, 1, RAID_COPY__CHUNK_LBS);
        TgtRes_WriteSecCopy wrRsp;
        Mos_RC sendRc;
        // The code of the write is returned as it is. When the requester finds its own range busy
        // it answers RETRY to this write, gets that code back as the reply to its request, and
        // asks again.
        rc = raidCopy_SendWriteSec(&job, pNet, hCon, offset, RAID_COPY__CHUNK_LBS, COPY_TYPE__REVERSE_REBUILD,
                                   raidCopy_ToothVto(pComb, itr.toothIndex), &wrRsp, &sendRc);
        if (rc != MOS_RC__SUCCESS) {
            // The job has no protection to name the peer, so the target id is taken from the comb.
            raidCopy_NetError(&job, raidComb_GetRaidTgtId(pComb, TRUE), rc);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "WriteSec failed:CombId=%lx, offsetInComb=%u, rc=%s",
                      pComb->combId, offset, MOS_RC__GET_STR(rc));
        } else {
            // Set only now: the position becomes the requester's new cursor, so naming a tooth
            // that was not written would make it skip that tooth.
            pRsp->lbsPerRebuildJobLimit = wrRsp.lbsPerRebuildJobLimit;
            pRsp->toothInComb = itr.toothInComb;
            pRsp->toothIndex = itr.toothIndex;
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_HIGH, "Reverse Rebuild for %lx : Sent tooth (%d, %d) (dit)",
                      pComb->combId, itr.toothInComb, itr.toothIndex);
        }
    }
    // Covers the failed read as well, since raidCopy_ReadRange leaves the range locked in either
    // case. The lock was held across the push, so the range could not change before the peer had
    // it.
    raidCopy_UnlockRange(pComb, FALSE, offset, RAID_COPY__CHUNK_LBS);
    raidCopy_End(&job);
    return rc;
}
