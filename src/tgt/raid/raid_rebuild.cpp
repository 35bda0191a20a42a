// Forward and maintenance rebuild: the primary copies every dirty range of
// the comb to its partner (the secondary protection), resp. to the
// maintenance holder, then clears what the copy made clean.
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_head.h"
#include "head/head.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "raid/raid_sync.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

namespace {

// What one dirty-range copy loop needs beyond the job.
typedef struct _RaidRangeCopy {
    TgtId peer;
    CombCopyReason reason;     // the job's reason: reads, limiters, counters
    CombCopyReason wireReason; // the reason the copy write carries
    UINT32 granularity;
    BOOL bPeerFine;            // the peer keeps fine dirty logs
    BOOL bCountIo;             // forward rebuild: count the copy I/Os in the pool
    const CHAR_A *pWhat;       // "Rebuild" or "Maint Rebuild"
} RaidRangeCopy;

// The whole tooth becomes dirty in the coarse REBUILD log, for a peer that
// cannot take a fine range.
BOOL raidRebuildWidenToTooth(RaidComb *pComb, const PhyCombItr &itr)
{
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Found a fine bit but secondary with id %lx does not support - fallback",
              raidComb_GetRaidTgtId(pComb, TRUE));
    return phyComb_SetDirty(&pComb->phyComb, itr.toothIndex, PHY_DEV_DRL_TYPE__REBUILD, 0,
                            (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs);
}

// One range: read, copy, charge. FALSE fails the job.
BOOL raidRebuildCopyRange(RaidCopyJob *pJob, const RaidRangeCopy *pCopy, PhyCombItr *pItr, UINT32 sizeInLbs)
{
    RaidComb *pComb = pJob->pComb;
    const UINT32 offset = pItr->toothInComb * PHY_DEV__TOOTH_LBS + pItr->offsetInTooth;
    if (pCopy->bCountIo) {
        raidSyncPool_CountRebuildIo(pJob->pSync, sizeInLbs);
    }
    const Mos_RC readRc = raidCopy_ReadRange(pJob, pItr->toothIndex, offset, sizeInLbs, pCopy->reason, TRUE);
    MOS_ASSERT_DESC(readRc != MOS_RC__IO_ZERO_BUF, "an existing tooth read as a zero buffer");
    if (readRc != MOS_RC__SUCCESS) {
        raidCopy_UnlockRange(pComb, FALSE, offset, sizeInLbs);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "%s comb %lx read at %u failed with %s (dit)", pCopy->pWhat,
                  pComb->combId, offset, MOS_RC__GET_STR(readRc));
        pJob->bReadError = TRUE;
        return FALSE;
    }
    raidComb_UpdateIoBwc(pComb, pCopy->reason, 1, sizeInLbs);
    if (cont_IsRudBlocked(pJob->pCont)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "%s comb %lx to tgt %lx failed - Tgt blocked (keep-alive) (dit)",
                  pCopy->pWhat, pComb->combId, pCopy->peer);
        raidCopy_UnlockRange(pComb, FALSE, offset, sizeInLbs);
        return FALSE;
    }
    TgtRes_WriteSecCopy rsp;
    Mos_RC sendRc;
    // The range's read lock is held until the peer has the copy, so that no
    // write of the range slips between the read and the peer's write.
    const Mos_RC rc = raidCopy_SendWriteSec(pJob, pJob->pNet, pJob->hCon, offset, sizeInLbs, pCopy->wireReason,
                                            raidCopy_ToothVto(pComb, pItr->toothIndex), &rsp, &sendRc);
    pJob->copiedLbs += sizeInLbs;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->rebuildStat.progress = pItr->toothInComb;
    }
    raidCopy_UnlockRange(pComb, FALSE, offset, sizeInLbs);
    if (rc != MOS_RC__SUCCESS) {
        raidCopy_NetError(pJob, pCopy->peer, rc);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "WriteSec failed:CombId=%lx, offsetInComb=%u, rc=%s, rsp_rc=%s",
                  pComb->combId, offset, MOS_RC__GET_STR(sendRc), MOS_RC__GET_STR(rc));
        return FALSE;
    }
    raidCopy_Charge(pJob, rsp.lbsPerRebuildJobLimit, sizeInLbs, pCopy->reason);
    return !raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY_STARTED);
}

// Every dirty range of the REBUILD log, up to a tooth each.
BOOL raidRebuildCopyLoop(RaidCopyJob *pJob, const RaidRangeCopy *pCopy, BOOL bCheckDevice)
{
    RaidComb *pComb = pJob->pComb;
    const BOOL bAllDirtyIfTooDirty = raid_GetFineDrlType() != REBUILD_DRL_TYPE_FIRST_LAST;
    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    raidComb_LockComb(pComb);
    phyComb_StartIter(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    BOOL bOk = TRUE;
    for (;;) {
        UINT32 size = 0;
        raidComb_LockComb(pComb);
        BOOL bRange = raidComb_FindNextRange(pComb, RAID_COPY__CHUNK_LBS, pCopy->granularity, &size, &itr, FALSE,
                                             bAllDirtyIfTooDirty);
        // The comb ends at the registered comb size, whatever the largest
        // comb could hold.
        bRange = bRange && itr.toothInComb * PHY_DEV__TOOTH_LBS + itr.offsetInTooth < combSizeInLbs_g;
        raidComb_UnlockComb(pComb);
        if (!bRange) {
            break;
        }
        if (size < RAID_COPY__CHUNK_LBS && !pCopy->bPeerFine) {
            // Marked outside the comb lock: the mark is written to the device.
            if (!raidRebuildWidenToTooth(pComb, itr)) {
                bOk = FALSE;
                break;
            }
            itr.offsetInTooth = 0;
            size = RAID_COPY__CHUNK_LBS;
        }
        if (bCheckDevice && raidComb_IsDeviceInError(pComb)) {
            raidComb_SendDeviceErrorIfNeeded(pComb);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx to tgt %lx failed - device is in error (dit)",
                      pComb->combId, pCopy->peer);
            bOk = FALSE;
            break;
        }
        if (!raidRebuildCopyRange(pJob, pCopy, &itr, size)) {
            bOk = FALSE;
            break;
        }
        raidComb_LockComb(pComb);
        phyComb_SkipNextLb(&pComb->phyComb, &itr, size);
        raidComb_UnlockComb(pComb);
        raidCopy_TraceLong(pJob, "Rebuild");
    }
    raidComb_LockComb(pComb);
    phyComb_EndItr(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    return bOk;
}

// Up to three RESET_COMB_BM, one right after another.
BOOL raidRebuildResetRemoteOn(RaidCopyJob *pJob, TgtId peer)
{
    for (UINT32 attempt = 1; attempt <= RAID_COPY__RESET_REMOTE_DRL_TRIES; attempt++) {
        const Mos_RC rc = raidComb_SendResetRemoteDrl(pJob->pComb, pJob->pNet, pJob->hCon);
        if (rc == MOS_RC__SUCCESS) {
            return TRUE;
        }
        raidCopy_NetError(pJob, peer, rc);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Send reset remote DRL on comb: %lx failed on try %u with rc %s",
                  pJob->pComb->combId, attempt, MOS_RC__GET_STR(rc));
    }
    return FALSE;
}

// The end of every rebuild-kind job that read: statistics, trace, the
// job's resources, the report, the device's read error, the tokens.
void raidRebuildEnd(RaidCopyJob *pJob, BOOL bOk, BOOL bMaint)
{
    RaidComb *pComb = pJob->pComb;
    const UINT32 millis = raidCopy_ElapsedMillis(pJob);
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->rebuildStat.lastSizeCopiedLbs = pJob->copiedLbs;
        pComb->rebuildStat.sizeCopiedLbs += pJob->copiedLbs;
        pComb->rebuildStat.lastRebuildCopyTimeMillis = millis;
        pComb->rebuildStat.count++;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild ended comb %lx %s, after %u Seconds (dit)", pComb->combId,
              bOk ? " ok" : " with error", millis / 1000u);
    raidCopy_End(pJob);
    if (bMaint) {
        raidMaintRebuild_UpdateRebuildStatus(pJob->pCont, pComb, bOk);
    } else {
        raidRebuild_UpdateRebuildStatus(pJob->pCont, pComb, bOk);
    }
    if (pJob->bReadError) {
        raidCopy_MarkReadError(pJob);
    }
    raidCopy_GiveTokens(pComb, RAID_COMB__COPY_TOKENS, TRUE);
}

// ---- Forward rebuild steps ---------------------------------------------------------------

// The fold of the logs and COPY_STARTED, under the whole-comb lock; the
// pending-free list hardened before anything is copied.
BOOL raidRebuildStartLocked(RaidCopyJob *pJob, BOOL *pbActiveKept)
{
    RaidComb *pComb = pJob->pComb;
    raidCopy_LockAll(pComb, TRUE);
    // With a maintenance holder the ACTIVE log also tells what the holder
    // lacks, so it is kept. Otherwise the comb's ACTIVE bits, hardened in
    // the REBUILD log now, are cleared in memory only: a flush of the ACTIVE
    // log would also write the lazily cleared bits of every other comb of
    // the device, and each of their next writes would wait for a bitmap
    // write of its own behind this copy's reads. A bit left set on the
    // device costs at most a copy after a crash; the watchdog's flush
    // writes it.
    *pbActiveKept = pComb->pMaintenance != nullptr;
    BOOL bOk = phyComb_CopyActiveToRebuild(&pComb->phyComb);
    if (bOk && !*pbActiveKept) {
        bOk = phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, FALSE);
    }
    if (bOk) {
        if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild wrong state %lx state %u (dit)", pComb->combId,
                      (UINT32)pJob->pProt->combRaidState);
            bOk = FALSE;
        } else {
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_SetCombState(pComb, pJob->pProt, COMB_RAID_STATE__COPY_STARTED, FALSE);
        }
    }
    if (bOk && raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "failed to harden pending free list at start of rebuild for comb: %lx (dit)", pComb->combId);
        bOk = FALSE;
    }
    raidCopy_UnlockAll(pComb, TRUE);
    return bOk;
}

// The partner's log merged into the REBUILD log.
BOOL raidRebuildFetchRemote(RaidCopyJob *pJob, BOOL *pbIsAllZero, BOOL *pbPeerFine, UINT8 *pNonExistTeeth)
{
    RaidComb *pComb = pJob->pComb;
    BOOL bBitSetNoTooth = FALSE;
    const Mos_RC rc = raidComb_FetchRemoteDrl(pComb, pJob->pNet, pJob->hCon, pJob->pProt->remoteTgtId, TRUE, 0,
                                              pbIsAllZero, nullptr, &bBitSetNoTooth, pbPeerFine, pNonExistTeeth);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx: the partner's log not read (%s) (dit)",
                  pComb->combId, MOS_RC__GET_STR(rc));
        return FALSE;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    pJob->pProt->bFetchRemoteDrl = FALSE;
    pJob->pProt->bRemoteDrlBitSetNoTooth = bBitSetNoTooth;
    return TRUE;
}

// The positions to bring in step before the copy: one whose partner's log
// named a version this side does not hold (the partner's extra teeth), or
// whose REBUILD log is dirty anywhere. A position the partner holds as
// this side does and that is clean has nothing to copy and nothing to free.
BOOL raidRebuildToothNeedsSync(RaidComb *pComb, UINT32 toothInComb, const UINT8 *pNonExistTeeth)
{
    if ((pNonExistTeeth[toothInComb / 8] & (0x80u >> (toothInComb % 8))) != 0) {
        return TRUE;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return !phyComb_IsRangeDrlReset(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, toothInComb, 1, 0,
                                    PHY_DEV__TOOTH_LBS);
}

// One position's tooth lists brought in step with the partners, the tooth
// held for writing so that no write adds a version meanwhile; the partner
// hardens what it freed before it answers, so that the copy that follows
// never lands on a tooth it is about to reuse.
BOOL raidRebuildSyncTooth(RaidCopyJob *pJob, UINT32 offset, Vtree *pVtree)
{
    RaidComb *pComb = pJob->pComb;
    raidCopy_LockRange(pComb, TRUE, offset, PHY_DEV__TOOTH_LBS);
    const Mos_RC rc = raidComb_SyncedCleanToothListIntern(pComb, offset, FALSE, TRUE, pVtree, nullptr, 0);
    raidCopy_UnlockRange(pComb, TRUE, offset, PHY_DEV__TOOTH_LBS);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Rebuild comb %lx to tgt %lx failed - failed to sync clean tooth list, with rc %s (dit)",
                  pComb->combId, pJob->pProt->remoteTgtId, MOS_RC__GET_STR(rc));
        return FALSE;
    }
    return TRUE;
}

// The tooth-list pass over the comb before the copy: groups of teeth the
// head gives to no tree are skipped whole.
BOOL raidRebuildToothListPass(RaidCopyJob *pJob, ContHead *pHead, const UINT8 *pNonExistTeeth)
{
    RaidComb *pComb = pJob->pComb;
    const UINT32 groupLbs = PHY_DEV__TOOTH_LBS << HEAD__TEETH_PER_COLUMN_SHIFT;
    HeadItr itr;
    head_ItrInit(&itr);
    BOOL bOk = TRUE;
    for (UINT32 offset = 0; offset < combSizeInLbs_g && bOk;) {
        const UINT32 toothInComb = offset / PHY_DEV__TOOTH_LBS;
        if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY_STARTED)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx aborted in its tooth-list pass (dit)",
                      pComb->combId);
            bOk = FALSE;
        } else if (raidComb_IsDeviceInError(pComb)) {
            raidComb_SendDeviceErrorIfNeeded(pComb);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx to tgt %lx failed - device is in error (dit)",
                      pComb->combId, pJob->pProt->remoteTgtId);
            bOk = FALSE;
        } else {
            Vtree *pVtree = head_ItrGetVtree(&itr, contHead_Get(pHead), toothInComb);
            if (pVtree == nullptr) {
                offset = (offset / groupLbs + 1) * groupLbs;
                continue;
            }
            if (raidRebuildToothNeedsSync(pComb, toothInComb, pNonExistTeeth)) {
                bOk = raidRebuildSyncTooth(pJob, offset, pVtree);
            }
            offset += PHY_DEV__TOOTH_LBS;
        }
    }
    head_ItrEnd(&itr, pJob->pCont);
    return bOk;
}

// After the last range, under the whole-comb lock: the local logs, the
// partner's log, the pending-free list.
BOOL raidRebuildFinish(RaidCopyJob *pJob, BOOL bActiveKept, BOOL bIsAllZero)
{
    RaidComb *pComb = pJob->pComb;
    raidCopy_LockAll(pComb, TRUE);
    BOOL bOk = TRUE;
    if (pComb->pMaintenance == nullptr) {
        bOk = phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE);
        if (bOk && bActiveKept && raidRebuild_IsResetActiveAllowed(pComb)) {
            bOk = phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE);
        }
        if (!bOk) {
            raidCopy_UnlockAll(pComb, TRUE);
            return FALSE;
        }
        if (!bIsAllZero) {
            bOk = raidRebuildResetRemoteOn(pJob, pJob->pProt->remoteTgtId);
            if (bOk) {
                MosFastlockGuard guard(&pComb->combFastLock);
                pJob->pProt->bRemoteDrlBitSetNoTooth = FALSE;
            }
        }
    }
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "failed to harden pending free list at end of rebuild for comb: %lx (dit)",
                  pComb->combId);
        bOk = FALSE;
    }
    raidCopy_UnlockAll(pComb, TRUE);
    return bOk;
}

// The copy reason on the wire: NORM_BACK_REBUILD only to a partner known,
// without waiting, to take it.
CombCopyReason raidRebuildWireReason(RaidCopyJob *pJob, CombCopyReason reason)
{
    UINT32 version = 0;
    if (reason == COPY_TYPE__NORM_BACK_REBUILD && net_GetPeerVersion(pJob->pNet, pJob->hCon, FALSE, 0, &version) &&
        version >= RAID_COPY__NORM_BACK_REBUILD_MIN_VERSION) {
        return COPY_TYPE__NORM_BACK_REBUILD;
    }
    return COPY_TYPE__DEGRADED_BACK_REBUILD;
}

} // namespace

BOOL raidRebuild_IsResetActiveAllowed(RaidComb *pComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    const RaidCombProt *pRebuild = pComb->pRebuild;
    return pRebuild->combRaidState == COMB_RAID_STATE__COPY_STARTED && !pRebuild->bCopyError && !pRebuild->bAbortCopy;
}

BOOL raidRebuild_ResetRemoteDrl(Cont *pCont, RaidComb *pComb)
{
    RaidCopyJob job;
    raidCopy_Begin(&job, pCont, pComb, pComb->pRebuild);
    const TgtId peer = raidComb_GetRaidTgtId(pComb, TRUE);
    const BOOL bOk = raidCopy_AcquireCon(&job, peer) && raidRebuildResetRemoteOn(&job, peer);
    raidCopy_End(&job);
    return bOk;
}

void raidRebuild_Start(Cont *pCont, RaidComb *pComb)
{
    RaidCombProt *pRebuild = pComb->pRebuild;
    RaidCopyJob job;
    raidCopy_Begin(&job, pCont, pComb, pRebuild);
    raidComb_LockComb(pComb);
    pComb->rebuildStat.progress = 0;
    raidComb_UnlockComb(pComb);
    const CombCopyReason reason = pRebuild->copyReason;
    MOS_ASSERT_DESC(reason == COPY_TYPE__DEGRADED_BACK_REBUILD || reason == COPY_TYPE__NORM_BACK_REBUILD,
                    "forward rebuild with a wrong copy reason");
    raidCopy_TakeBuffer(&job);
    BOOL bActiveKept = FALSE;
    BOOL bIsAllZero = FALSE;
    RaidRangeCopy copy = {pRebuild->remoteTgtId, reason, reason, phyComb_GetGranularity(&pComb->phyComb), TRUE,
                          TRUE, "Rebuild"};
    ContHead *pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(pComb->combId));
    MOS_ASSERT_DESC(pHead != nullptr, "a forward rebuild of a comb without its head");
    UINT8 nonExistTeeth[PHY_COMB__MISSING_TEETH_BYTES] = {};
    BOOL bOk = raidRebuildStartLocked(&job, &bActiveKept);
    if (bOk && !raidCopy_AcquireCon(&job, pRebuild->remoteTgtId)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Rebuild comb %lx to tgt %lx failed - no connection (dit)",
                  pComb->combId, pRebuild->remoteTgtId);
        bOk = FALSE;
    }
    bOk = bOk && raidRebuildFetchRemote(&job, &bIsAllZero, &copy.bPeerFine, nonExistTeeth);
    bOk = bOk && raidRebuildToothListPass(&job, pHead, nonExistTeeth);
    if (bOk) {
        copy.wireReason = raidRebuildWireReason(&job, reason);
        bOk = raidRebuildCopyLoop(&job, &copy, TRUE);
    }
    bOk = bOk && raidRebuildFinish(&job, bActiveKept, bIsAllZero);
    cont_ReleaseHead(pCont, pHead);
    raidRebuildEnd(&job, bOk, FALSE);
}

// ---- Maintenance rebuild ---------------------------------------------------------------------

namespace {

BOOL raidMaintStartLocked(RaidCopyJob *pJob)
{
    RaidComb *pComb = pJob->pComb;
    raidCopy_LockAll(pComb, TRUE);
    BOOL bOk = phyComb_MutualOrActiveRebuild(&pComb->phyComb);
    if (bOk) {
        if (raidCopy_IsAborted(pJob, COMB_RAID_STATE__COPY)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "MaintRebuild wrong state %lx state %u (dit)", pComb->combId,
                      (UINT32)pJob->pProt->combRaidState);
            bOk = FALSE;
        } else {
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_SetCombState(pComb, pJob->pProt, COMB_RAID_STATE__COPY_STARTED, FALSE);
        }
    }
    raidCopy_UnlockAll(pComb, TRUE);
    return bOk;
}

} // namespace

void raidMaintRebuild_Start(Cont *pCont, RaidComb *pComb)
{
    RaidCombProt *pMaint = pComb->pMaintenance;
    MOS_ASSERT_DESC(pMaint != nullptr, "maintenance rebuild without a maintenance protection");
    RaidCopyJob job;
    raidCopy_Begin(&job, pCont, pComb, pMaint);
    raidComb_LockComb(pComb);
    pComb->rebuildStat.progress = 0;
    raidComb_UnlockComb(pComb);
    raidCopy_TakeBuffer(&job);
    const RaidRangeCopy copy = {pMaint->remoteTgtId,
                                COPY_TYPE__DEGRADED_BACK_REBUILD,
                                COPY_TYPE__DEGRADED_BACK_REBUILD,
                                phyComb_GetNormalGranularity(&pComb->phyComb),
                                TRUE,
                                FALSE,
                                "Maint Rebuild"};
    BOOL bOk = raidMaintStartLocked(&job) && raidCopy_AcquireCon(&job, pMaint->remoteTgtId);
    bOk = bOk && raidRebuildCopyLoop(&job, &copy, FALSE);
    raidCopy_ReleaseCon(&job);
    if (bOk) {
        raidCopy_LockAll(pComb, TRUE);
        if (raidComb_IsResetBitsAllowed(pComb, FALSE, TRUE)) {
            bOk = phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE);
        }
        raidCopy_UnlockAll(pComb, TRUE);
    }
    raidRebuildEnd(&job, bOk, TRUE);
}
