// The device record's entry points into its tooth map and comb slot map.
#include "phy/phy_dev_intern.h"
#include "usr/mos_trace.h"

// Forwards tooth and comb operations on a PhyDev to the tooth map and comb slot map inside it,
// adding what the device knows: its id, its offsets and whether it is an SSD. A tooth is allocated
// and assigned in one call, or taken first with AllocTooth and assigned later with UpdateTooth.
// The changes stay in memory until a harden call writes them, and a comb harden writes the tooth
// map ahead of the comb array.
PhyToothIndex phyDev_AllocToothAndUpdate(PhyDev *pDev, CombId combId, UINT32 toothInComb, VtoId vtoId, VtoTime time,
                                         PhyToothList *pToothList, BOOL bThin, BOOL *out_pbIsFirstTooth,
                                         UINT32 *out_pMapUpdate)
{
    return phyToothMap_AllocToothAndUpdate(&pDev->toothMap, combId, toothInComb, vtoId, time, pToothList, bThin,
                                           out_pbIsFirstTooth, out_pMapUpdate);
}

Mos_RC phyDev_AllocTooth(PhyDev *pDev, PhyToothIndex *pNewToothIndex)
{
    return phyToothMap_AllocTooth(&pDev->toothMap, pNewToothIndex);
}

BOOL phyDev_UpdateTooth(PhyDev *pDev, CombId combId, UINT32 toothInComb, VtoId vtoId, VtoTime time,
                        PhyToothList *pToothList, PhyToothIndex toothIndex, BOOL bThin, BOOL bForce,
                        BOOL bLeaveRemainder, BOOL *out_pbIsFirstTooth, UINT32 *out_pMapUpdate)
{
    return phyToothMap_UpdateTooth(&pDev->toothMap, pDev->header.devId, combId, toothInComb, vtoId, time,
                                   pToothList, toothIndex, bThin, bForce, bLeaveRemainder, out_pbIsFirstTooth,
                                   out_pMapUpdate);
}

void phyDev_RollbackUpdateTooth(PhyDev *pDev, CombId combId, UINT32 toothInComb, PhyToothList *pToothList,
                                PhyToothIndex toothIndex)
{
    // The map takes comb and position as one CombTId, with the position in bit 47 and up: position
    // 2 of comb 0x8001 becomes 0x1000000008001.
    phyToothMap_RollbackUpdateTooth(&pDev->toothMap, COMBTID__BUILD(combId, toothInComb), pToothList, toothIndex);
}

void phyDev_AllocToothSpecific(PhyDev *pDev, CombId combId, PhyToothList *pToothList, PhyToothIndex toothIndex,
                               BOOL bThin, BOOL *out_pbIsNewTooth)
{
    phyToothMap_AllocToothSpecific(&pDev->toothMap, combId, pToothList, toothIndex, bThin, out_pbIsNewTooth);
}

void phyDev_FreeTooth(PhyDev *pDev, CombId combId, PhyToothList *pToothList, UINT32 toothInComb,
                      PhyToothIndex toothIndex, BOOL bValidate, PhyCustomPendToothList *pCustomFreeList,
                      BOOL *out_isLastTooth, UINT32 *out_mapUpdate)
{
    // A tooth given to another comb later must not answer reads from what
    // this one left in the cache.
    phyDev_InvalidateInCache(pDev, pDev->teethOffsetInLbs + (UINT64)toothIndex * PHY_DEV__TOOTH_LBS,
                             (UINT32)PHY_DEV__TOOTH_LBS);
    // TRUE is bPartOfCombTooth: the tooth was counted when it joined pToothList, so it is counted
    // off as it leaves. With a null pToothList nothing is counted.
    phyToothMap_FreeTooth(&pDev->toothMap, COMBTID__BUILD(combId, toothInComb), pToothList, toothIndex, bValidate,
                          TRUE, pCustomFreeList, out_isLastTooth, out_mapUpdate);
}

BOOL phyDev_HardenToothArr(PhyDev *pDev, UINT32 mapUpdate)
{
    // Devices other than SSDs ask for one write per slice, spanning clean chunks between dirty
    // ones, instead of a write per dirty run.
    return phyToothMap_HardenAll(&pDev->toothMap, mapUpdate, !phyDev_IsSSD(pDev));
}

BOOL phyDev_HardenTeeth(PhyDev *pDev, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr, UINT32 numOfTeeth)
{
    return phyToothMap_HardenTeeth(&pDev->toothMap, mapUpdate, pTeethIndexArr, numOfTeeth);
}

BOOL phyDev_HardenTeethInList(PhyDev *pDev, PhyCustomPendToothList *pPendToothList)
{
    return phyToothMap_HardenTeethInList(&pDev->toothMap, pPendToothList, !phyDev_IsSSD(pDev));
}

BOOL phyDev_HardenCombArr(PhyDev *pDev, BOOL bForce, UINT64 combChangeNumber)
{
    // A failed tooth map write ends the harden here, before the comb array is touched.
    if (!phyToothMap_HardenAll(&pDev->toothMap, PHY_TOOTH_MAP__UNKNOWN_UPDATE, !phyDev_IsSSD(pDev))) {
        return FALSE;
    }
    return phyDevComb_Harden(&pDev->devComb, bForce, pDev->pmDevFastlock, combChangeNumber);
}

void phyDev_HardenAllCombArr_Async(PhyDev *pDev, MosUmt_Sem *pDoneSem)
{
    if (!phyDev_HardenCombArr(pDev, TRUE, 0)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device error on harden comb array\n");
    }
    // Raised after a failure too, so that a waiter is not left hanging; the failure itself goes
    // only to the trace.
    mosUmtSem_Inc(pDoneSem, 1);
}

PhyDevCombNode *phyDev_GetCombNode(PhyDev *pDev, PhyDevAddr devAddr)
{
    MOS_ASSERT_DESC(phyDev_IsInitialized(pDev), "comb node of a device that is not up");
    // With teeth starting at LB 1000 and combs of 200 LB, offset 1400 is slot 2. The subtraction
    // is unsigned, so the offset must not lie below teethOffsetInLbs.
    const UINT64 slot = ((UINT64)devAddr.devAddrBits.devOffset - pDev->teethOffsetInLbs) / pDev->header.combSizeInLbs;
    return phyDevComb_GetNode(&pDev->devComb, (UINT32)slot);
}
