// The device's two dirty-region logs and their change between disk and
// memory mode (see phy_dev.h).
#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "phy/phy_dev_intern.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"
#include "usr/mos_debug.h"

// ---- Dirty-region bitmaps ---------------------------------------------------------------

Mos_RC phyDevDbm_Init(PhyDevBm *pDevDbm, UINT64 protectedAreaInLbs, UINT64 protectedOffsetInLbs,
                      UINT64 bmOffsetInLbs, UINT32 granularity, File *pFile, TgtBwc *pBmWrites, TgtBwc *pBmUnified,
                      UINT64 devId, UINT32 index, BOOL bMemDrl, BOOL bNew)
{
    pDevDbm->dirtyOffset = bmOffsetInLbs;
    UINT32 bits = 0;
    UINT32 lbs = 0;
    pDevDbm->dirtySizeInLbs = drl_CalcDataSize(protectedAreaInLbs, granularity, &bits, &lbs);
    Mos_RC rc = drl_Init(&pDevDbm->drl, protectedAreaInLbs, protectedOffsetInLbs, bmOffsetInLbs, granularity,
                         bMemDrl ? nullptr : pFile, pBmWrites, pBmUnified, bNew, bMemDrl && !bNew, devId, index);
    // A log whose first read failed was made all the same: released here,
    // since its operations and its release look at bEnabled only.
    pDevDbm->bEnabled = rc == MOS_RC__SUCCESS;
    if (rc != MOS_RC__SUCCESS) {
        drl_Close(&pDevDbm->drl);
    }
    return rc;
}

UINT32 phyDevBm_GetSizeOnDisk(const PhyDevBm *pDevBm)
{
    return pDevBm->dirtySizeInLbs;
}

// bKeepShm: a memory-mode log's shared object stays for the next bring-up.
void phyDevBm_Release(PhyDevBm *pDevBm, BOOL bKeepShm)
{
    if (pDevBm->bEnabled) {
        if (bKeepShm) {
            drl_Close(&pDevBm->drl);
        } else {
            drl_Destroy(&pDevBm->drl);
        }
        pDevBm->bEnabled = FALSE;
    }
}

void phyDevBm_Destroy(PhyDevBm *pDevBm)
{
    phyDevBm_Release(pDevBm, FALSE);
}

Mos_RC phyDev_ValidateBmWorkMode(PhyDev *pDev, BOOL bMemDrl)
{
    BOOL bRecorded = (pDev->header.flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0;
    if (bRecorded == (bMemDrl != FALSE)) {
        return MOS_RC__SUCCESS;
    }
    return phyDev_ChangeBmWorkMode(pDev, pDev->header.devId, bMemDrl, &pDev->header);
}

[[noreturn]] static void phyDev_BmModeCrash(void)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode failed due to device error - Planned exception\n");
    mosDbg_PlannedCrashModuleWithDesc("Change BM mode failed due to device error");
}

Mos_RC phyDev_ChangeBmWorkMode(PhyDev *pDev, UINT64 devId, BOOL bMemDrl, PhyDevHeader *pHeader)
{
    if (file_WriteZero(pDev->pFile, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, kPhyDevNoZeFlags) !=
        MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx, failed. Device write error\n", devId);
        return MOS_RC__IO_HARD_ERROR;
    }
    Drl *pActive = &pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE].drl;
    Drl *pRebuild = &pDev->drls[PHY_DEV_DRL_TYPE__REBUILD].drl;
    drl_Lock(pActive, TRUE);
    drl_Lock(pRebuild, TRUE);
    BOOL bDestroyActive = FALSE;
    BOOL bDestroyRebuild = FALSE;
    if (bMemDrl) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx to memory\n", devId);
        drl_MoveToSharedMem(pActive, devId, PHY_DEV__BM_INDEX_ACTIVE);
        drl_MoveToSharedMem(pRebuild, devId, PHY_DEV__BM_INDEX_REBUILD);
        phyDev_SetMemDrlFlag(&pDev->header, TRUE);
    } else {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx to disk\n", devId);
        bDestroyActive = drl_MoveToDisk(pActive, devId, PHY_DEV__BM_INDEX_ACTIVE, pDev->pFile);
        bDestroyRebuild = drl_MoveToDisk(pRebuild, devId, PHY_DEV__BM_INDEX_REBUILD, pDev->pFile);
        // The header may say "on the device" only once both bitmaps are there.
        if (!drl_Flush(pRebuild, FALSE) || !drl_Flush(pActive, FALSE)) {
            phyDev_BmModeCrash();
        }
        phyDev_SetMemDrlFlag(&pDev->header, FALSE);
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__BM_MOVED);
    Mos_RC rc = phyDev_WriteHeader(pDev, pHeader);
    if (rc != MOS_RC__SUCCESS) {
        phyDev_BmModeCrash();
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__BM_MODE_HEADER);
    // The shared objects go only after the header names the device as the
    // bitmaps' home: a crash before this point finds them still in memory.
    if (bDestroyActive) {
        drl_DestroyShm(pActive);
    }
    if (bDestroyRebuild) {
        drl_DestroyShm(pRebuild);
    }
    drl_Unlock(pRebuild, TRUE);
    drl_Unlock(pActive, TRUE);
    return rc;
}
