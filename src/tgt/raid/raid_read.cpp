// The mirrored read of one comb, local half: admission, the local read, the
// device read error of a failed one, and the ACTIVE marking of a range read
// while the partner is degraded by a remote error. The peer parts (repair of
// a failed local read from the partner, write-back of a region the partner
// misses, reads served by a maintenance holder in reverse rebuild) are not
// part of this file yet.
#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "raid/raid.h"
#include "usr/mos_trace.h"

Mos_RC raidComb_Read(Cont *pCont, RaidComb *pComb, struct _RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex,
                     UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                     RdIoFlags rdIoFlags, BOOL *pbAddToIoLimiter)
{
    *pbAddToIoLimiter = FALSE;
    const Mos_RC admit = raidComb_IsIoValid(pComb, rdIoFlags.bPrimary, combGenNum);
    if (admit != MOS_RC__SUCCESS) {
        raidComb_ReportCurrentStates(pCont, pComb);
        return admit;
    }
    BOOL bMarkActive;
    BOOL bReverse;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        bMarkActive = rdIoFlags.bPrimary && pComb->pMaintenance == nullptr &&
                      pComb->pRebuild->combRaidState == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
        bReverse = rdIoFlags.bPrimary && raidComb_IsReverseRebuild(pComb, FALSE);
    }
    if (bReverse) {
        // The holder has the newer data and this server cannot read it yet:
        // the local copy must not answer.
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb: %lx Offset %d no read from T-KAV, failing", pComb->combId,
                  offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    const Mos_RC rc = phyComb_ReadTooth(&pComb->phyComb, pCacheIob, toothIndex, offsetInComb % PHY_DEV__TOOTH_LBS,
                                        sizeInLbs, copyReason, rdIoFlags, offsetInComb);
    if (rc != MOS_RC__SUCCESS) {
        if (pComb->pContDev != nullptr) {
            contDev_UpdateDeviceError(pComb->pContDev, pCont, CONT_DEV_STATE__READ_ERROR);
        }
        return rc;
    }
    if (bMarkActive &&
        !raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__ACTIVE, offsetInComb, sizeInLbs)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}
