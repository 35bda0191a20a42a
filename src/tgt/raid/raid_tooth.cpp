// Teeth freed by cleaning and by writes wait on the comb's pending-free
// list until the device's tooth map records their release. A tooth handed
// to the free list before that record is on the device could be taken by
// another comb and written, while after a restart the map still names the
// old owner, which would then read the new owner's data as its own: so a
// failed harden keeps the teeth pending for the next one.
#include "mos_assert.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "usr/mos_trace.h"

namespace {

// Moves every tooth of pSrc onto pDst with the later update number of the
// two; pSrc is left empty. Caller holds the comb lock.
void raidMovePending(PhyToothMap *pMap, PhyCustomPendToothList *pDst, PhyCustomPendToothList *pSrc)
{
    MosFastlockGuard guard(&pMap->mapFastlock);
    phyToothList_AddListAtHeadAndReset(&pDst->pendingFreeTeeth, &pSrc->pendingFreeTeeth, pMap);
    if (pDst->pendingFreeListMapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE ||
        (pSrc->pendingFreeListMapUpdate != PHY_TOOTH_MAP__UNKNOWN_UPDATE &&
         phyToothMap_IsUpdateLater(pSrc->pendingFreeListMapUpdate, pDst->pendingFreeListMapUpdate))) {
        pDst->pendingFreeListMapUpdate = pSrc->pendingFreeListMapUpdate;
    }
    pSrc->pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
}

} // namespace

BOOL raidComb_HasPendingFreeList(RaidComb *pComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    return !phyToothList_IsEmpty(&pComb->pendingFreeTeeth.pendingFreeTeeth);
}

Mos_RC raidComb_FreeToothPending(RaidComb *pComb, Vtree *pVtree, UINT32 offsetInComb, PhyToothIndex toothIndex)
{
    UINT32 mapUpdate = 0;
    return phyComb_FreeTooth(&pComb->phyComb, pVtree, offsetInComb, toothIndex, &pComb->pendingFreeTeeth,
                             &mapUpdate);
}

Mos_RC raidComb_HardenPendingFreeListIfNeeded(RaidComb *pComb)
{
    if (raidComb_IsDeviceInError(pComb)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "device already in error, skipping harden pending for comb %lx",
                  pComb->combId);
        return MOS_RC__IO_HARD_ERROR;
    }
    mosUmtSem_Dec(&pComb->combHardenPendingFreeSem, 1);
    PhyDev *pDev = pComb->phyComb.pDev;
    PhyCustomPendToothList local;
    phyToothList_Reset(&local.pendingFreeTeeth);
    local.pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (!phyToothList_IsEmpty(&pComb->pendingFreeTeeth.pendingFreeTeeth)) {
            raidMovePending(&pDev->toothMap, &local, &pComb->pendingFreeTeeth);
        }
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!phyToothList_IsEmpty(&local.pendingFreeTeeth)) {
        if (phyDev_HardenTeethInList(pDev, &local)) {
            phyToothMap_ReclaimFreeTeeth(&pDev->toothMap, &local);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden pending free tooth list for comb %lx",
                      pComb->combId);
            rc = MOS_RC__IO_HARD_ERROR;
            MosFastlockGuard guard(&pComb->combFastLock);
            raidMovePending(&pDev->toothMap, &pComb->pendingFreeTeeth, &local);
        }
    }
    mosUmtSem_Inc(&pComb->combHardenPendingFreeSem, 1);
    return rc;
}
