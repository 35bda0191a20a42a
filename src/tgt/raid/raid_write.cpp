// The mirrored write and trim of one comb. On the primary the range is
// marked dirty (and the marking hardened) before anything is written or sent,
// so that a write answered SUCCESS is on every copy or its range stays dirty
// with the partner out of NORMAL, and nothing clears those bits before a
// rebuild copied them. On the secondary only the local tooth is written.
//
// The peer leg (sending to the partner and the maintenance holder and
// waiting for their replies) is not part of this file yet: a peer that is
// reachable and must receive the write makes the write fail before any bit
// is set; an unreachable one goes through its degrade permit.
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_tgt.h"
#include "mos_assert.h"
#include "usr/linux/mos_ticks.h"
#include "mos_timer.h"
#include "raid/raid.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

namespace {

// States in which a protection receives every write.
constexpr UINT32 kRaidWriteStates = COMB_RAID_STATE__NORMAL | COMB_RAID_STATE__COPY | COMB_RAID_STATE__COPY_STARTED |
                                    COMB_RAID_STATE__COPY_DONE | COMB_RAID_STATE__NORMAL_NEED_REBUILD |
                                    COMB_RAID_STATE__COPY_ERROR | COMB_RAID_STATE__MM_NORMAL |
                                    COMB_RAID_STATE__MM_DIFF_SYNC;

BOOL raidWrIn(const RaidCombProt *pProt, UINT32 set)
{
    return pProt != nullptr && (pProt->combRaidState & set) != 0;
}

void raidMarkDirtyArray(RaidComb *pComb, UINT32 toothInComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    pComb->dirtyArray[toothInComb / 8] |= (UINT8)(0x80u >> (toothInComb % 8));
}

void raidReportWriteError(RaidComb *pComb)
{
    if (pComb->pContDev != nullptr) {
        contDev_UpdateDeviceError(pComb->pContDev, pComb->pCont, CONT_DEV_STATE__WRITE_ERROR);
    }
}

void raidRollbackNewTooth(RaidComb *pComb, UINT32 offsetInComb, const PhyCombTooth *pCombTooth, WrIoFlags flags)
{
    if (flags.bNewTooth && pCombTooth != nullptr && pCombTooth->dstToothIndex != PHY_TOOTH_INDEX__INVALID) {
        phyComb_RollbackAllocTooth(&pComb->phyComb, offsetInComb, pCombTooth->dstToothIndex);
    }
}

void raidDecInFlight(RaidComb *pComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    MOS_ASSERT_DESC(pComb->inFlightWrites > 0, "in-flight writes below zero");
    pComb->inFlightWrites--;
}

struct RaidWriteCtx {
    Cont *pCont;
    RaidComb *pComb;
    void *pData;
    T10Dif *pDifBuf;
    PhyToothIndex toothIndex;
    UINT32 offsetInComb;
    UINT32 sizeInLbs;
    CombCopyReason copyReason;
    PhyCombTooth *pCombTooth;
    Vtree *pVtree;
    WrIoFlags flags;
    RaidRemoteAction actions[RAID_COMB__PROT_SLOTS];
    RaidCombProt *pSlots[RAID_COMB__PROT_SLOTS];
};

// Admission and the remote actions, under the comb lock.
Mos_RC raidDetermineRemoteActions(RaidWriteCtx *pCtx, CombGenNum combGenNum)
{
    RaidComb *pComb = pCtx->pComb;
    // Admission takes the comb lock itself; a state change between it and
    // the actions is seen by the results' table.
    const Mos_RC rc = raidComb_IsIoValid(pComb, pCtx->flags.bPrimary, combGenNum);
    if (rc != MOS_RC__SUCCESS || !pCtx->flags.bPrimary) {
        return rc;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidCombProt *pProt = &pComb->protState[i];
        RaidRemoteAction *pAct = &pCtx->actions[i];
        pCtx->pSlots[i] = pProt;
        pAct->remoteRc = MOS_RC__SUCCESS;
        pAct->combGenOnIoStart = pComb->combGenNum;
        pAct->tgtCombGenOnIoStart = pComb->tgtCombCmdGenNum;
        pAct->protType = pProt->protType;
        if (pProt->protType != RAID_PROT_TYPE__NONE && raidWrIn(pProt, kRaidWriteStates)) {
            pAct->bActionNeeded = TRUE;
            pAct->remoteTgtId = pProt->remoteTgtId;
            pAct->randId = (UINT32)lrand48();
        }
    }
    return MOS_RC__SUCCESS;
}

void raidReleaseConnections(RaidWriteCtx *pCtx)
{
    for (RaidRemoteAction &act : pCtx->actions) {
        if (act.bConnected) {
            cont_ReleaseTgtCon(pCtx->pCont, act.remoteTgtId);
            act.bConnected = FALSE;
        }
    }
}

// Connections to the peers and the degrade permits of the unreachable ones:
// SUCCESS to go on (*pbAborted: the permit was refused and the write goes
// straight to the results with a failed local side).
Mos_RC raidAcquire(RaidWriteCtx *pCtx, BOOL *pbAborted)
{
    RaidComb *pComb = pCtx->pComb;
    BOOL bAnyUnreachable = FALSE;
    for (RaidRemoteAction &act : pCtx->actions) {
        if (!act.bActionNeeded) {
            continue;
        }
        ContTgt *pTgt = nullptr;
        BOOL bNotReachable = FALSE;
        HNetCon hCon = cont_AcquireTgtCon2(pCtx->pCont, act.remoteTgtId, &pTgt, &bNotReachable);
        act.bConnected = hCon != NET_CON__INVALID_HCON;
        if (hCon == NET_CON__INVALID_HCON || bNotReachable) {
            act.bNotReachable = TRUE;
            act.remoteRc = MOS_RC__IO_NET_ERROR;
            (void)cont_LogNetHiccup(pCtx->pCont, act.remoteTgtId);
            bAnyUnreachable = TRUE;
            continue;
        }
        // A reachable peer must receive the write, which this server cannot
        // send yet: nothing is marked or written.
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) no remote write to tgt %lx, aborting",
                  pComb->combId, act.remoteTgtId);
        return MOS_RC__IO_HARD_ERROR;
    }
    if (!bAnyUnreachable) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "(combId=%lx) peer is unreachable (rc=%s), attempting to acquire degrade permits", pComb->combId,
              MOS_RC__GET_STR(MOS_RC__IO_NET_ERROR));
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidRemoteAction *pAct = &pCtx->actions[i];
        if (!pAct->bActionNeeded || !pAct->bNotReachable) {
            continue;
        }
        const Mos_RC permit = raidComb_CheckDegradePermit(pCtx->pCont, pComb, pCtx->pSlots[i], MOS_RC__IO_NET_ERROR);
        if (permit == MOS_RC__SUCCESS) {
            pAct->bActionDone = TRUE;
        } else if (permit == MOS_RC__ABORTED) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "(combId=%lx) peer is unreachable and degrade permit denied (rc=%s)", pComb->combId,
                      MOS_RC__GET_STR(permit));
            *pbAborted = TRUE;
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) acquire failed, aborting", pComb->combId);
            return MOS_RC__IO_HARD_ERROR;
        }
    }
    return MOS_RC__SUCCESS;
}

// The dirty range: a new tooth is dirty whole.
void raidDirtyRange(const RaidWriteCtx *pCtx, UINT32 *pOffsetInComb, UINT32 *pSizeInLbs)
{
    if (pCtx->flags.bNewTooth) {
        *pOffsetInComb = pCtx->offsetInComb & ~(UINT32)(PHY_DEV__TOOTH_LBS - 1);
        *pSizeInLbs = PHY_DEV__TOOTH_LBS;
    } else {
        *pOffsetInComb = pCtx->offsetInComb;
        *pSizeInLbs = pCtx->sizeInLbs;
    }
}

Mos_RC raidTrimLocal(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    BOOL bFreed;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        bFreed = phyComb_FreeEntireTooth(&pComb->phyComb, phyComb_ToothInCombOf(pCtx->offsetInComb), pCtx->pVtree,
                                         FALSE, &pComb->pendingFreeTeeth);
    }
    if (!bFreed) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to trim (active iter): comb %lx offsetInComb %u",
                  pComb->combId, pCtx->offsetInComb);
        return MOS_RC__RETRY;
    }
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx offsetInComb %u",
                  pComb->combId, pCtx->offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC raidWriteLocal(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    const UINT32 offsetInTooth = pCtx->offsetInComb % PHY_DEV__TOOTH_LBS;
    const UINT64 key = pCtx->pVtree != nullptr ? pCtx->pVtree->encryption : 0;
    Mos_RC rc = MOS_RC__IO_HARD_ERROR;
    for (UINT32 t = 0; t < RAID__LOCAL_WRITE_TRIES; t++) {
        rc = phyComb_WriteTooth(&pComb->phyComb, pCtx->pData, pCtx->pDifBuf, pCtx->toothIndex, offsetInTooth,
                                pCtx->sizeInLbs, pCtx->flags, pCtx->copyReason, pCtx->offsetInComb, key,
                                cont_getZmp(pCtx->pCont, pCtx->flags.bPrimary));
        if (rc == MOS_RC__SUCCESS || rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
            break;
        }
    }
    MOS_ASSERT_DESC(rc != MOS_RC__LOGICAL_BLOCK_CHECK_APP_TAG_FAILED && rc != MOS_RC__LOGICAL_BLOCK_CHECK_REF_TAG_FAILED,
                    "the device part answered a tag the write does not carry");
    if (rc != MOS_RC__SUCCESS) {
        raidRollbackNewTooth(pComb, pCtx->offsetInComb, pCtx->pCombTooth, pCtx->flags);
        return rc;
    }
    if (pCtx->flags.bNewTooth) {
        const PhyCombTooth *pNew = pCtx->pCombTooth;
        rc = raidComb_UpdateTooth(pComb, pCtx->offsetInComb, pNew->vtoId, pNew->time, pNew->dstToothIndex, TRUE,
                                  pCtx->pVtree, pCtx->flags.bPrimary);
        if (rc != MOS_RC__SUCCESS) {
            raidRollbackNewTooth(pComb, pCtx->offsetInComb, pCtx->pCombTooth, pCtx->flags);
        }
    }
    return rc;
}

Mos_RC raidLocal(RaidWriteCtx *pCtx)
{
    return pCtx->flags.bTrim ? raidTrimLocal(pCtx) : raidWriteLocal(pCtx);
}

// The failed-write table per slot and the reports; the write's result.
Mos_RC raidHandleWriteResults(RaidWriteCtx *pCtx, Mos_RC localRc, BOOL bSecondaryWriteSent)
{
    RaidComb *pComb = pCtx->pComb;
    Mos_RC result = localRc;
    // Nothing to send: no protection is degraded for this write. (Peers
    // answering no space are the peer leg's.)
    BOOL bNoneNeeded = TRUE;
    for (const RaidRemoteAction &act : pCtx->actions) {
        bNoneNeeded = bNoneNeeded && !act.bActionNeeded;
    }
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidCombProt *pProt = pCtx->pSlots[i];
        RaidRemoteAction *pAct = &pCtx->actions[i];
        BOOL bTable;
        if (pAct->bActionNeeded && !bNoneNeeded) {
            bTable = localRc != MOS_RC__SUCCESS || pAct->remoteRc != MOS_RC__SUCCESS;
        } else {
            bTable = localRc != MOS_RC__SUCCESS && pProt->protType == RAID_PROT_TYPE__SECONDARY;
        }
        UpdateRaidStateParams params;
        if (bTable) {
            CombRAIDState state;
            RaidProtType type;
            UINT64 counter;
            const Mos_RC tableRc = raidComb_UpdateWriteError(pComb, pProt, localRc, pAct->remoteRc,
                                                             bSecondaryWriteSent, pCtx->flags.bTrim, &state, &type,
                                                             &counter);
            if (tableRc != MOS_RC__SUCCESS) {
                result = MOS_RC__IO_HARD_ERROR;
            }
            params.raidState = state;
            params.raidProtType = type;
            params.rudStateCounter = counter;
        } else {
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_FillRudParams(pComb, pProt, &params);
        }
        if (localRc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED ||
            pAct->remoteRc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
            result = MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
        if (pProt->protType == RAID_PROT_TYPE__NONE) {
            continue;
        }
        params.primaryTgtGenNum = pAct->combGenOnIoStart;
        params.tgtCombCmdGenNum = pAct->tgtCombGenOnIoStart;
        if (raidComb_SendRudCombStateIfNeeded(pCtx->pCont, pComb, pProt, &params) != MOS_RC__SUCCESS) {
            result = MOS_RC__IO_HARD_ERROR;
        }
    }
    if (result == MOS_RC__SUCCESS && localRc != MOS_RC__SUCCESS) {
        result = MOS_RC__IO_HARD_ERROR;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "local rc: %s, result rc= %s", MOS_RC__GET_STR(localRc),
              MOS_RC__GET_STR(result));
    return result;
}

// Clears what the end of this write allows and ends its in-flight count.
void raidFinalize(RaidWriteCtx *pCtx, Mos_RC result, UINT32 dirtyOffset, UINT32 dirtySize)
{
    RaidComb *pComb = pCtx->pComb;
    PhyComb *pPhyComb = &pComb->phyComb;
    if (result != MOS_RC__SUCCESS) {
        BOOL bNeedRebuildBits;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            bNeedRebuildBits = raidWrIn(pComb->pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD) &&
                               !pComb->pRebuild->bCopyActiveDrl;
        }
        if (bNeedRebuildBits && pCtx->toothIndex != PHY_TOOTH_INDEX__INVALID &&
            !raidComb_SetDirtyForIO(pComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__REBUILD, dirtyOffset, dirtySize)) {
            MosFastlockGuard guard(&pComb->combFastLock);
            pComb->pRebuild->bCopyActiveDrl = TRUE;
        }
        raidDecInFlight(pComb);
        return;
    }
    phyDev_LockDrl(pPhyComb->pDev, FALSE);
    mosFastlock_Acquire(&pComb->combFastLock);
    MOS_ASSERT_DESC(pComb->inFlightWrites > 0, "in-flight writes below zero");
    pComb->inFlightWrites--;
    const BOOL bTooth = pCtx->toothIndex != PHY_TOOTH_INDEX__INVALID;
    if (bTooth && tgtInitParam_G.bAllowFineDrl && raidComb_IsResetFineBitsAllowed(pComb, TRUE, FALSE)) {
        (void)phyComb_ResetFineDirty(pPhyComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__ACTIVE,
                                     dirtyOffset % PHY_DEV__TOOTH_LBS, dirtySize);
    }
    if (raidComb_IsResetBitsAllowed(pComb, TRUE, FALSE) && tgtInitParam_G.raidResetBitsOnLastIo) {
        BOOL bAll = TRUE;
        for (UINT32 t = 0; t < RAID_COMB__DIRTY_ARRAY_BYTES * 8; t++) {
            if ((pComb->dirtyArray[t / 8] & (0x80u >> (t % 8))) != 0) {
                bAll = phyComb_ResetEntireToothBits(pPhyComb, PHY_DEV_DRL_TYPE__ACTIVE, t, FALSE) && bAll;
            }
        }
        if (bAll) {
            memset(pComb->dirtyArray, 0, sizeof(pComb->dirtyArray));
        }
    }
    // The holder has the tooth now, but its REBUILD bits may still be the
    // partner's only record of what it misses: cleared only when the partner
    // needs no rebuild and is not degraded, and never during a maintenance
    // rebuild.
    RaidCombProt *pMaint = pComb->pMaintenance;
    RaidCombProt *pSec = pComb->pRebuild;
    const BOOL bPartnerInStep =
        !raidComb_IsRebuildDerivedStates(pComb, FALSE) && !raidWrIn(pSec, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    if (bTooth && raidWrIn(pMaint, COMB_RAID_STATE__MM_NORMAL) && !raidComb_IsMaintRebuild(pComb, FALSE) &&
        !pMaint->bMutualOrDrls && bPartnerInStep) {
        (void)phyComb_ResetDirty(pPhyComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS, FALSE);
    }
    mosFastlock_Release(&pComb->combFastLock);
    phyDev_UnlockDrl(pPhyComb->pDev, FALSE);
}

Mos_RC raidWriteSecondary(RaidWriteCtx *pCtx, CombGenNum combGenNum)
{
    RaidComb *pComb = pCtx->pComb;
    const Mos_RC admit = raidComb_IsIoValid(pComb, FALSE, combGenNum);
    if (admit != MOS_RC__SUCCESS) {
        return admit;
    }
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->inFlightWrites++;
    }
    const Mos_RC rc = raidLocal(pCtx);
    raidDecInFlight(pComb);
    return rc;
}

} // namespace

// Reports both protections as they stand, with the comb's current generations.
void raidComb_ReportCurrentStates(Cont *pCont, RaidComb *pComb)
{
    RaidCombProt *prots[] = {pComb->pRebuild, pComb->pMaintenance};
    for (RaidCombProt *pProt : prots) {
        if (pProt == nullptr) {
            continue;
        }
        UpdateRaidStateParams params;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_FillRudParams(pComb, pProt, &params);
        }
        (void)raidComb_SendRudCombStateIfNeeded(pCont, pComb, pProt, &params);
    }
}

BOOL raidComb_SetDirtyForIO(RaidComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInComb,
                            UINT32 sizeInLbs)
{
    for (UINT32 t = 0; t < RAID__SET_DIRTY_TRIES; t++) {
        if (phyComb_SetDirty(&pComb->phyComb, toothIndex, type, offsetInComb % PHY_DEV__TOOTH_LBS, sizeInLbs)) {
            raidMarkDirtyArray(pComb, phyComb_ToothInCombOf(offsetInComb));
            return TRUE;
        }
    }
    raidReportWriteError(pComb);
    return FALSE;
}

Mos_RC raidComb_UpdateTooth(RaidComb *pComb, UINT32 offsetInComb, VtoId vtoId, VtoTime time,
                            PhyToothIndex toothIndex, BOOL bHardenTooth, Vtree *pVtree, BOOL bLeaveRemainder)
{
    MOS_ASSERT_DESC(pVtree != nullptr, "a written tooth without its volume tree");
    return phyComb_UpdateTooth(&pComb->phyComb, pVtree, offsetInComb, vtoId, time, toothIndex, bHardenTooth,
                               pVtree->bThin, FALSE, bLeaveRemainder);
}

Mos_RC raidComb_WriteInternal(Cont *pCont, RaidComb *pComb, void *pData, T10Dif *pDifBuf, PhyToothIndex toothIndex,
                              UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              CombCopyReason copyReason, PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree,
                              WrIoFlags wrIoFlags)
{
    (void)volId;
    RaidWriteCtx ctx = {};
    ctx.pCont = pCont;
    ctx.pComb = pComb;
    ctx.pData = pData;
    ctx.pDifBuf = pDifBuf;
    ctx.toothIndex = toothIndex;
    ctx.offsetInComb = offsetInComb;
    ctx.sizeInLbs = sizeInLbs;
    ctx.copyReason = copyReason;
    ctx.pCombTooth = pCombTooth;
    ctx.pVtree = pVtree;
    ctx.flags = wrIoFlags;
    if (!wrIoFlags.bPrimary) {
        return raidWriteSecondary(&ctx, combGenNum);
    }

    Mos_RC rc = raidDetermineRemoteActions(&ctx, combGenNum);
    if (rc != MOS_RC__SUCCESS) {
        raidComb_ReportCurrentStates(pCont, pComb);
        raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) setup failed, aborting", pComb->combId);
        return rc;
    }
    UINT32 dirtyOffset;
    UINT32 dirtySize;
    raidDirtyRange(&ctx, &dirtyOffset, &dirtySize);

    BOOL bAborted = FALSE;
    rc = raidAcquire(&ctx, &bAborted);
    if (rc != MOS_RC__SUCCESS) {
        raidReleaseConnections(&ctx);
        raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
        return rc;
    }
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->inFlightWrites++;
    }

    Mos_RC localRc = MOS_RC__IO_NET_ERROR;
    if (!bAborted) {
        const BOOL bMaint = pComb->pMaintenance != nullptr;
        // A trim of a position without a tooth here has nothing to mark.
        const BOOL bMark = toothIndex != PHY_TOOTH_INDEX__INVALID;
        const BOOL bMarked =
            !bMark ||
            ((!bMaint || raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__REBUILD, dirtyOffset, dirtySize)) &&
             raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__ACTIVE, dirtyOffset, dirtySize));
        if (!bMarked) {
            raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) set DRL failed, aborting", pComb->combId);
            raidDecInFlight(pComb);
            raidReleaseConnections(&ctx);
            return MOS_RC__IO_HARD_ERROR;
        }

        // Attempts: only a local trim that found its tooth in use is tried
        // again here; a failed local write never is.
        const UINT64 firstMs = mosTicks_MonotonicMillis();
        UINT64 attemptMs = firstMs;
        for (UINT32 attempt = 1;; attempt++) {
            localRc = raidLocal(&ctx);
            const BOOL bDue = wrIoFlags.bTrim && localRc != MOS_RC__SUCCESS;
            if (!bDue) {
                break;
            }
            const UINT64 now = mosTicks_MonotonicMillis();
            if (attempt >= RAID__WRITE_ATTEMPTS || now - firstMs > tgtInitParam_G.ioTimeLimit) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "(combId=%lx) allowed attempts or total time exhausted, retry is not allowed. num "
                          "attempts: %u, total time: %lu millis",
                          pComb->combId, attempt, now - firstMs);
                break;
            }
            if (now - attemptMs < RAID__WRITE_ATTEMPT_GAP_MS) {
                mosUmt_SleepByQ(mosTimer_GetClosestQ(RAID__WRITE_ATTEMPT_GAP_MS));
            }
            attemptMs = mosTicks_MonotonicMillis();
        }
    }

    Mos_RC result = raidHandleWriteResults(&ctx, localRc, FALSE);
    raidFinalize(&ctx, result, dirtyOffset, dirtySize);
    raidReleaseConnections(&ctx);
    return wrIoFlags.bTrim ? MOS_RC__SUCCESS : result;
}

Mos_RC raidComb_Write(Cont *pCont, RaidComb *pComb, void *pData, T10Dif *pDifBuf, PhyToothIndex toothIndex,
                      UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                      PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree, BOOL *pbAddToIoLimiter,
                      WrIoFlags wrIoFlags)
{
    wrIoFlags.bTrim = 0;
    const Mos_RC rc = raidComb_WriteInternal(pCont, pComb, pData, pDifBuf, toothIndex, offsetInComb, sizeInLbs,
                                             combGenNum, copyReason, pCombTooth, volId, pVtree, wrIoFlags);
    *pbAddToIoLimiter = rc == MOS_RC__SUCCESS && wrIoFlags.bPrimary;
    return rc;
}

Mos_RC raidComb_Trim(Cont *pCont, RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInComb,
                     CombGenNum combGenNum, BOOL bPrimary, Vtree *pVtree, PhyCombTooth *pCombTooth)
{
    WrIoFlags flags = {};
    flags.bPrimary = bPrimary ? 1 : 0;
    flags.bTrim = 1;
    return raidComb_WriteInternal(pCont, pComb, nullptr, nullptr, toothIndex, offsetInComb, PHY_DEV__TOOTH_LBS,
                                  combGenNum, COPY_TYPE__NONE, pCombTooth, 0, pVtree, flags);
}
