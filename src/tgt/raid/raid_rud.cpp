// A failed mirrored write changes the protection concerned (after a degrade
// permit when the partner failed on the network, so that two servers cut
// off from each other do not both drop the other's copy), and every change
// the manager must know of is reported to it.
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "raid/raid.h"
#include "usr/mos_trace.h"

namespace {

// Null until raid_SetDegradePermitSource is called. While it is null, a network-related partner
// failure is answered with RETRY, so the permit counts as refused.
PRaid_DegradePermitCK raidPermitSource_G = nullptr;

} // namespace

void raid_SetDegradePermitSource(PRaid_DegradePermitCK pCK)
{
    raidPermitSource_G = pCK;
}

// Picks the partner failures for which a permit must be asked, because the code does not show
// whether the partner is down or only out of reach. SUCCESS falls to the default, so a good
// partner write asks for none.
BOOL raid_IsNetworkRelatedError(Mos_RC rc)
{
    switch (rc) {
    case MOS_RC__ILLEGAL:
    case MOS_RC__ERROR:
    case MOS_RC__NOT_CONN:
    case MOS_RC__ABORTED:
    case MOS_RC__IO_FAULT_BLOCKED:
    case MOS_RC__BUSY:
    case MOS_RC__TIMEOUT:
    case MOS_RC__IO_NET_ERROR:
        return TRUE;
    default:
        return FALSE;
    }
}

// Tells whether a code may cost a side its copy. A full device, a failed block guard check and a
// trim told to retry may not. SUCCESS gives TRUE, and the ABORTED branches of
// raidComb_ApplyWriteError rely on that when the local write went well.
BOOL raidComb_MayDegrade(Mos_RC rc, BOOL bTrim)
{
    return rc != MOS_RC__IO_FAULT_NO_SPACE && rc != MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED &&
           !(bTrim && rc == MOS_RC__RETRY);
}

// SUCCESS here means either that the permit was granted or that none was needed, as with a
// partner's IO_HARD_ERROR. The caller must not hold the comb lock, which is taken inside.
Mos_RC raidComb_CheckDegradePermit(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, Mos_RC remoteRc)
{
    if (!raid_IsNetworkRelatedError(remoteRc)) {
        return MOS_RC__SUCCESS;
    }
    // Copied out under the lock so that the permit source is called without it.
    TgtId peer;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        peer = pProt->remoteTgtId;
    }
    const Mos_RC rc = raidPermitSource_G != nullptr ? raidPermitSource_G(pCont, peer) : MOS_RC__RETRY;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "[DEGRADE permit request] combId=%lx priTgtId=%016lx secTgtId=%016lx response=%s", pComb->combId,
              cont_GetTgtId(pCont), peer, MOS_RC__GET_STR(rc));
    return rc;
}

// ---- The decision table of a failed write ---------------------------------------------

Mos_RC raidComb_ApplyWriteError(RaidComb *pComb, RaidCombProt *pProt, Mos_RC localRc, Mos_RC remoteRc,
                                Mos_RC permitRc, BOOL bSecondaryWriteSent, BOOL bTrim)
{
    // Held to the end, so the state read below, the choice made from it and the change all belong
    // to one moment.
    MosFastlockGuard guard(&pComb->combFastLock);
    // One good copy is enough for success, unless the permit was refused or a branch below sets
    // bFail. With local SUCCESS and remote IO_HARD_ERROR no permit is needed, and a NORMAL comb
    // drops the partner and still returns SUCCESS.
    Mos_RC result = localRc == MOS_RC__SUCCESS || remoteRc == MOS_RC__SUCCESS ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
    // Without a permit the partner may still be serving its copy, so even a good local write must
    // not be acknowledged.
    if (permitRc != MOS_RC__SUCCESS) {
        result = MOS_RC__IO_HARD_ERROR;
    }
    const CombRAIDState state = pProt->combRaidState;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Write error comb %lx, raid state 0x%x, local rc %s, remote rc %s",
              pComb->combId, (UINT32)state, MOS_RC__GET_STR(localRc), MOS_RC__GET_STR(remoteRc));
    const BOOL bLocalFailed = localRc != MOS_RC__SUCCESS;
    const BOOL bRemoteOk = remoteRc == MOS_RC__SUCCESS;
    const BOOL bPermit = permitRc == MOS_RC__SUCCESS;
    const BOOL bMdLocal = raidComb_MayDegrade(localRc, bTrim);
    const BOOL bMdRemote = raidComb_MayDegrade(remoteRc, bTrim);
    const BOOL bReverse = pProt->copyReason == COPY_TYPE__REVERSE_REBUILD;
    BOOL bFail = FALSE;
    auto change = [&](CombRAIDState s) { raidComb_SetCombState(pComb, pProt, s, TRUE); };
    // The partner missed the write: a reverse rebuild's holder is marked
    // degraded and the write fails, any other partner is dropped.
    auto remoteDegrade = [&] {
        if (bReverse) {
            change(COMB_RAID_STATE__MM_DEGRADED);
            bFail = TRUE;
        } else {
            change(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
        }
    };
    // Only raises flags: the RAID state stays as it is, and the write fails.
    auto stopCopy = [&] {
        pProt->bAbortCopy = TRUE;
        pProt->bCopyError = TRUE;
        bFail = TRUE;
    };

    switch (state) {
    case COMB_RAID_STATE__NORMAL:
    case COMB_RAID_STATE__NORMAL_NEED_REBUILD:
        // ABORTED is treated like a local failure: this side gives up its own copy. With local
        // SUCCESS, remote TIMEOUT and permit ABORTED, bMdLocal is TRUE, the state becomes
        // DEGRADED_LOCAL_ERROR and the write fails.
        if (bLocalFailed || permitRc == MOS_RC__ABORTED) {
            bFail = TRUE;
            if (bMdLocal) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
            } else if (pComb->combState == COMB_STATE__PRIMARY && bSecondaryWriteSent) {
                // The local side missed a write that was sent to the partner, so the copies may
                // differ. Had it not been sent, as when local NO_SPACE comes first, the state
                // would stay unchanged.
                change(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
            }
        } else if (!bRemoteOk) {
            if (!bMdRemote) {
                // The partner's error, for example NO_SPACE, is no reason to drop it, yet only
                // this side has the data. The mirror is kept but marked for rebuild.
                change(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
                bFail = TRUE;
            } else if (bPermit) {
                // The one failure in this case that leaves bFail unset: the local write is good
                // and the partner is dropped, so the caller sees success.
                change(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
            } else {
                // SUCCESS and ABORTED are handled above, which leaves RETRY as the only answer
                // expected from the permit source.
                MOS_ASSERT_DESC(permitRc == MOS_RC__RETRY, "Unexpected response to degrade permit request");
                change(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
                bFail = TRUE;
            }
        }
        break;
    case COMB_RAID_STATE__COPY:
    case COMB_RAID_STATE__COPY_STARTED:
        // ABORTED costs this side its copy only in a NORM_BACK_REBUILD. For other copy reasons it
        // falls through to the partner branch, where the missing permit stops the copy instead.
        if (bLocalFailed || (permitRc == MOS_RC__ABORTED && pProt->copyReason == COPY_TYPE__NORM_BACK_REBUILD)) {
            if (bMdLocal) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
                bFail = TRUE;
            } else {
                stopCopy();
            }
        } else if (!bRemoteOk) {
            if (bPermit && bMdRemote) {
                remoteDegrade();
            } else {
                stopCopy();
            }
        }
        break;
    case COMB_RAID_STATE__COPY_DONE:
        if (bLocalFailed || (permitRc == MOS_RC__ABORTED && pProt->copyReason == COPY_TYPE__NORM_BACK_REBUILD)) {
            bFail = TRUE;
            // Unlike in the COPY states, the kind of local error does not matter here, only
            // whether the partner was sent the write. If it was not, the state stays COPY_DONE and
            // just the write fails.
            if (bSecondaryWriteSent) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
            }
        } else if (!bRemoteOk) {
            remoteDegrade();
        }
        break;
    case COMB_RAID_STATE__COPY_ERROR:
        if (bLocalFailed || (permitRc == MOS_RC__ABORTED && pProt->copyReason == COPY_TYPE__NORM_BACK_REBUILD)) {
            bFail = TRUE;
            if (bMdLocal) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
            }
        } else if (!bRemoteOk) {
            // Same conditions as in the COPY states, but the copy has already failed, so the write
            // fails without raising the abort flags again.
            if (!bPermit || !bMdRemote) {
                bFail = TRUE;
            } else {
                remoteDegrade();
            }
        }
        break;
    // The partner is already dropped, so its result changes no state here; only a local failure
    // does.
    case COMB_RAID_STATE__DEGRADED_REMOTE_ERROR:
        if (bLocalFailed) {
            bFail = TRUE;
            if (bMdLocal) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
            }
        }
        break;
    case COMB_RAID_STATE__MM_NORMAL:
    case COMB_RAID_STATE__MM_DIFF_SYNC:
        if (bLocalFailed || permitRc == MOS_RC__ABORTED) {
            bFail = TRUE;
            // A comb that is not primary gives up its copy whatever the error. A primary moves to
            // MM_DEGRADED, and only if the partner was sent the write.
            if (pComb->combState != COMB_STATE__PRIMARY) {
                change(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
            } else if (bSecondaryWriteSent) {
                change(COMB_RAID_STATE__MM_DEGRADED);
            }
        } else if (!bRemoteOk) {
            // In the MM states a missed partner write fails even when the permit is granted; the
            // permit only decides whether the state changes.
            bFail = TRUE;
            if (bPermit) {
                change(COMB_RAID_STATE__MM_DEGRADED);
            }
        }
        break;
    default:
        // DEGRADED_LOCAL_ERROR and MM_DEGRADED fail without a change; so does
        // UNKNOWN_IN_TGT, which a SET_COMB_STATE can bring while a write of a
        // primary comb is in flight, and anything else.
        bFail = TRUE;
        break;
    }
    return bFail ? MOS_RC__IO_HARD_ERROR : result;
}

Mos_RC raidComb_UpdateWriteError(RaidComb *pComb, RaidCombProt *pProt, Mos_RC localRc, Mos_RC remoteRc,
                                 BOOL bSecondaryWriteSent, BOOL bTrim, CombRAIDState *pState, RaidProtType *pType,
                                 UINT64 *pCounter)
{
    // Asked before the comb lock is taken, so the state can move while the answer is awaited.
    // raidComb_ApplyWriteError therefore reads the state itself under the lock.
    const Mos_RC permitRc = raidComb_CheckDegradePermit(pComb->pCont, pComb, pProt, remoteRc);
    const Mos_RC rc =
        raidComb_ApplyWriteError(pComb, pProt, localRc, remoteRc, permitRc, bSecondaryWriteSent, bTrim);
    // The lock makes state, type and counter match one another. They may already include a change
    // made by another thread after the decision above.
    MosFastlockGuard guard(&pComb->combFastLock);
    *pState = pProt->combRaidState;
    *pType = pProt->protType;
    *pCounter = pProt->rudStateCounter;
    return rc;
}

// ---- Reports -----------------------------------------------------------------------

BOOL raidComb_IsCombStateNotificationNeeded(RaidComb *pComb, RaidCombProt *pProt, CombGenNum combGenNumToSend,
                                            UINT16 tgtCombGenNumToSend)
{
    // Generations are compared for inequality, not order: a snapshot whose numbers differ from the
    // comb's in either direction counts as needing a report. A protection that is not valid needs
    // none.
    return pProt->bIsProtValid && (pProt->bNotificationNeeded || combGenNumToSend != pComb->combGenNum ||
                                   tgtCombGenNumToSend != pComb->tgtCombCmdGenNum);
}

BOOL raidComb_DoesRudNeedThisStateNotification(RaidComb *pComb, CombRAIDState raidStateToSend)
{
    // Tests the state about to be sent, not the current one. NORMAL_NEED_REBUILD and COPY_DONE are
    // reported, while plain NORMAL and a running copy are not.
    return pComb->combState != COMB_STATE__SECONDARY && raidStateToSend != COMB_RAID_STATE__NORMAL &&
           raidStateToSend != COMB_RAID_STATE__COPY && raidStateToSend != COMB_RAID_STATE__COPY_STARTED;
}

// Takes no lock itself, so the caller must hold the comb lock. The counter stored here later shows
// whether the state moved on while the report was under way.
void raidComb_FillRudParams(RaidComb *pComb, RaidCombProt *pProt, UpdateRaidStateParams *pParams)
{
    pParams->rudStateCounter = pProt->rudStateCounter;
    pParams->primaryTgtGenNum = pComb->combGenNum;
    pParams->tgtCombCmdGenNum = pComb->tgtCombCmdGenNum;
    pParams->raidState = pProt->combRaidState;
    pParams->raidProtType = pProt->protType;
}

namespace {

// Sends a filled record and waits for the manager's answer; entered and
// left holding the comb lock, which is let go meanwhile.
Mos_RC raidSendReport(Cont *pCont, RaidComb *pComb, const RudTgtReq_UpdateCombState *pReq)
{
    // The protection can change from here until the lock is taken again, so callers must recheck
    // what they rely on. Both callers keep combRudNotifyLock throughout, which keeps reports of
    // one comb in order.
    mosFastlock_Release(&pComb->combFastLock);
    const Mos_RC rc = contRud_SendRequest(pCont, RUD_MSG_TYPE__UPDATE_COMB_STATE, RAID__RUD_RECV_GROUP, pReq,
                                          sizeof(*pReq));
    mosFastlock_Acquire(&pComb->combFastLock);
    return rc;
}

// Generations, state and type come from the caller, so an earlier snapshot can be sent, while the
// partner id and copyNum are read from the protection now. Call it with the comb lock held.
void raidFillReport(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, CombGenNum gen, UINT16 cmdGen,
                    UINT32 state, UINT32 type, RudTgtReq_UpdateCombState *pReq)
{
    // The whole struct is sent by size, so fields not set below and padding must not carry stack
    // contents.
    memset(static_cast<void *>(pReq), 0, sizeof(*pReq));
    pReq->combId = pComb->combId;
    pReq->primaryTgtGenNum = gen;
    pReq->primaryTgtId = cont_GetTgtId(pCont);
    pReq->raidState.raidTgtId = pProt->remoteTgtId;
    pReq->raidState.state = state;
    pReq->raidState.protType = type;
    pReq->tgtCombCmdGenNum = cmdGen;
    pReq->copyNum = pProt->copyNum;
}

} // namespace

// Sends one snapshot, one report at a time per comb. SUCCESS does not mean that the manager has
// the latest state: if that changed during the send, bNotificationNeeded stays set.
Mos_RC raidComb_SendRudCombState(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                                 const UpdateRaidStateParams *pParams)
{
    UINT64 lastError;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        // Must be read before waiting for combRudNotifyLock. If it is 4 here and the report ahead
        // fails, it is 5 once the lock is ours, and this report gives up; read later, it would be
        // 5 both times.
        lastError = pProt->rudNotifLastError;
    }
    // Order matters: this lock first, then the comb lock, which is released during the send while
    // this one stays held.
    mosUmtRWLock_AcquireWriteLock(&pComb->combRudNotifyLock);
    mosFastlock_Acquire(&pComb->combFastLock);
    Mos_RC rc;
    // Checked again because a report that held the lock before may already have delivered this
    // state.
    if (!raidComb_IsCombStateNotificationNeeded(pComb, pProt, pParams->primaryTgtGenNum,
                                                pParams->tgtCombCmdGenNum)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Send Comb State ended, no need to send %lx, current comb gen %lu",
                  pComb->combId, pComb->combGenNum);
        rc = MOS_RC__SUCCESS;
    } else if (pProt->rudNotifLastError != lastError) {
        // A report that failed while this one waited: this one fails too,
        // so that no report overtakes an unsent older state.
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Send Comb State ended, with error %lx, current comb gen %lu",
                  pComb->combId, pComb->combGenNum);
        rc = MOS_RC__ERROR;
    } else if (!raidComb_DoesRudNeedThisStateNotification(pComb, pParams->raidState)) {
        // Nothing is sent for such a state, so the flag may be cleared only if the snapshot is
        // still current. Otherwise ERROR keeps a newer, unreported state pending.
        if (pParams->raidState == pProt->combRaidState && pParams->raidProtType == pProt->protType) {
            pProt->bNotificationNeeded = FALSE;
            rc = MOS_RC__SUCCESS;
        } else {
            rc = MOS_RC__ERROR;
        }
    } else {
        RudTgtReq_UpdateCombState req;
        raidFillReport(pCont, pComb, pProt, pParams->primaryTgtGenNum, pParams->tgtCombCmdGenNum,
                       pParams->raidState, pParams->raidProtType, &req);
        rc = raidSendReport(pCont, pComb, &req);
        if (rc != MOS_RC__SUCCESS) {
            // Makes reports of this protection already waiting for the lock fail as well.
            pProt->rudNotifLastError++;
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Failed to send Comb State, a new try is needed %lx, current comb gen %lu rc %s", pComb->combId,
                      pComb->combGenNum, MOS_RC__GET_STR(rc));
        } else if (pParams->rudStateCounter == pProt->rudStateCounter) {
            // Cleared only if nothing changed during the send. With 7 in the snapshot and 8 now,
            // the flag stays set so that the newer state is still reported.
            pProt->bNotificationNeeded = FALSE;
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Send Comb State done %lx, current comb gen %lu",
                      pComb->combId, pComb->combGenNum);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED,
                      "Send Comb State ended, a new try is needed %lx, current comb gen %lu", pComb->combId,
                      pComb->combGenNum);
        }
    }
    mosFastlock_Release(&pComb->combFastLock);
    mosUmtRWLock_ReleaseWriteLock(&pComb->combRudNotifyLock);
    return rc;
}

// Retries with the same snapshot and without a pause, so a snapshot that has gone stale is not
// refreshed here. Returns the last error once the attempts run out.
Mos_RC raidComb_SendRudCombStateIfNeeded(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                                         const UpdateRaidStateParams *pParams)
{
    if (pProt == nullptr) {
        return MOS_RC__ILLEGAL;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 attempt = 0; attempt < RAID__REPORT_ATTEMPTS; attempt++) {
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            if (!raidComb_IsCombStateNotificationNeeded(pComb, pProt, pParams->primaryTgtGenNum,
                                                        pParams->tgtCombCmdGenNum)) {
                return MOS_RC__SUCCESS;
            }
        }
        rc = raidComb_SendRudCombState(pCont, pComb, pProt, pParams);
        if (rc == MOS_RC__SUCCESS) {
            break;
        }
    }
    return rc;
}

// Reports the state as it is once the locks are held, not a snapshot, and neither checks nor
// clears bNotificationNeeded. After bRudAbortMigrate nothing is sent and SUCCESS is returned.
Mos_RC raidComb_SendRudMigState(Cont *pCont, RaidComb *pComb, RaidCombProt *pMigrate)
{
    mosUmtRWLock_AcquireWriteLock(&pComb->combRudNotifyLock);
    mosFastlock_Acquire(&pComb->combFastLock);
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!pMigrate->bRudAbortMigrate) {
        RudTgtReq_UpdateCombState req;
        raidFillReport(pCont, pComb, pMigrate, pComb->combGenNum, pComb->tgtCombCmdGenNum, pMigrate->combRaidState,
                       RAID_PROT_TYPE__MIGRATE, &req);
        rc = raidSendReport(pCont, pComb, &req);
        // These three are folded into TIMEOUT, so the caller has one code to test for them; other
        // codes pass unchanged.
        if (rc == MOS_RC__ERROR || rc == MOS_RC__RETRY || rc == MOS_RC__TIMEOUT) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, rc is %s", pComb->combId, MOS_RC__GET_STR(rc));
            rc = MOS_RC__TIMEOUT;
        }
    }
    mosFastlock_Release(&pComb->combFastLock);
    mosUmtRWLock_ReleaseWriteLock(&pComb->combRudNotifyLock);
    return rc;
}

// Reports each protection from a fresh snapshot. One failure does not keep the others from being
// tried, but it turns the result into ERROR.
Mos_RC raidComb_UpdateRud(RaidComb *pComb)
{
    Mos_RC rc = MOS_RC__SUCCESS;
    for (RaidCombProt &prot : pComb->protState) {
        UpdateRaidStateParams params;
        {
            // Held for the snapshot alone, since the send below takes the comb lock itself.
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_FillRudParams(pComb, &prot, &params);
        }
        if (raidComb_SendRudCombStateIfNeeded(pComb->pCont, pComb, &prot, &params) != MOS_RC__SUCCESS) {
            rc = MOS_RC__ERROR;
        }
    }
    return rc;
}
