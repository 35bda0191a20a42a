/*
 * Keeps the table that says which comb holds which slot of a device, in memory and as a copy on
 * the device, beside a memory-only array with one node per slot. A slot goes from free to pending
 * in phyDevComb_Alloc, gets its comb id in phyDevComb_AllocDone and returns to free in
 * phyDevComb_Free. Confirmations, partial changes and frees raise a change number, and
 * phyDevComb_Harden writes the whole table and records the number it covered. After a restart
 * phyDevComb_Init reads the table back, and the rebuild calls walk it to restore the count of used
 * slots.
 */
#include "phy/phy_dev_comb.h"

#include <cstring>

#include "file/file.h"
#include "mos_assert.h"
#include "mos_trace_conf.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

// Confirmations run under the device array's fast lock, partial changes
// without it: the number is only ever changed atomically.
UINT64 nextChangeNumber(PhyDevComb *pDevComb)
{
    // Returns the number after the increment. phyDevComb_Create starts it at 1, so the first
    // change gets 2.
    return __atomic_add_fetch(&pDevComb->devChangeNumber, 1, __ATOMIC_ACQ_REL);
}

} // namespace

UINT32 phyDevComb_SizeInLbs(UINT32 maxNumOfCombs)
{
    // Rounds up to whole LBs: 512 bytes need 1 and 513 need 2. The product is taken in 64 bits so
    // that a large slot count does not overflow.
    return (UINT32)(((UINT64)maxNumOfCombs * sizeof(PhyDevCombArrNode) + 511) / 512);
}

void phyDevComb_Create(PhyDevComb *pDevComb, UINT64 combOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfCombs,
                       File *pFile)
{
    MOS_ASSERT_DESC(maxNumOfCombs <= PHY_DEV_COMB__MAX_NUM_OF_COMBS, "too many comb slots");
    UINT32 sizeInLbs = phyDevComb_SizeInLbs(maxNumOfCombs);
    // Without this a table with too many slots would be written over the region that follows it on
    // the device.
    MOS_ASSERT_DESC(sizeInLbs <= maxSizeInLbs, "comb map larger than its region");
    memset(pDevComb, 0, sizeof(*pDevComb));
    pDevComb->mapSizeInLbs = sizeInLbs;
    pDevComb->maxNumOfCombs = maxNumOfCombs;
    pDevComb->mapOffsetInLbs = combOffset;
    pDevComb->pFile = pFile;

    UINT64 mapBytes = (UINT64)sizeInLbs * 512;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u MB, for harden comb array - D3\n",
              (UINT32)(mapBytes >> 20));
    // Zero from its own mapping: a new map stays untouched until combs are
    // placed, a known one is read over it.
    pDevComb->pCombArr = static_cast<PhyDevCombArrNode *>(mos_AllocZeroedPagesOrPanic(mapBytes));
    // At least one node is allocated, so a map with no slots does not ask for zero bytes.
    UINT64 nodeBytes = (UINT64)(maxNumOfCombs == 0 ? 1 : maxNumOfCombs) * sizeof(PhyDevCombNode);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u MB, for in memory comb array - D4\n",
              (UINT32)(nodeBytes >> 20));
    pDevComb->pCombNodeArr = static_cast<PhyDevCombNode *>(mos_MemCalloc(nodeBytes, nodeBytes, __func__, FALSE));
    for (UINT32 i = 0; i < maxNumOfCombs; i++) {
        phyToothList_Reset(&pDevComb->pCombNodeArr[i].toothList);
    }
    // Starting one ahead of the hardened number makes the first harden write the table even if
    // nothing has changed since.
    pDevComb->devChangeNumber = 1;
    pDevComb->devHardenChangeNumber = 0;
    mosUmtRWLock_Init(&pDevComb->diskRwLock);
    MOS_ASSERT(mosHash_Create(&pDevComb->restartMap, PHY_DEV_COMB__RESTART_MAP_BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                              nullptr, nullptr, 0));
}

BOOL phyDevComb_Destroy(PhyDevComb *pDevComb)
{
    // Refuses while any slot is taken, pending ones included, and leaves the map as it was.
    if (pDevComb->curNumOfCombs != 0) {
        return FALSE;
    }
    // A null array means the map was never created or is already destroyed, so a second call does
    // no harm.
    if (pDevComb->pCombArr != nullptr) {
        mosUmtRWLock_Destroy(&pDevComb->diskRwLock);
        mosHash_Clear(&pDevComb->restartMap);
        mosHash_Delete(&pDevComb->restartMap);
        mos_FreeZeroedPages(pDevComb->pCombArr, (UINT64)pDevComb->mapSizeInLbs * 512);
        mos_MemFree(pDevComb->pCombNodeArr);
    }
    memset(pDevComb, 0, sizeof(*pDevComb));
    return TRUE;
}

BOOL phyDevComb_Alloc(PhyDevComb *pDevComb, CombId combId, UINT32 *pCombIndex)
{
    (void)combId;
    // Lets a full map return at once; the scan below may then count on finding a free slot.
    if (pDevComb->curNumOfCombs == pDevComb->maxNumOfCombs) {
        return FALSE;
    }
    // The scan resumes behind the slot given out last, which avoids walking over the used slots at
    // the front each time.
    UINT32 start = pDevComb->nextCombToStartScan < pDevComb->maxNumOfCombs ? pDevComb->nextCombToStartScan : 0;
    for (UINT32 n = 0; n < pDevComb->maxNumOfCombs; n++) {
        // Wraps around the end: with 8 slots, start 6 and n = 3 the slot is 1.
        UINT32 i = (UINT32)(((UINT64)start + n) % pDevComb->maxNumOfCombs);
        if (pDevComb->pCombArr[i].combId != PHY_DEV_COMB__FREE) {
            continue;
        }
        pDevComb->nextCombToStartScan = (i + 1) % pDevComb->maxNumOfCombs;
        // Pending reserves the slot without naming a comb. If a harden copies the table now and
        // the server stops, the restart scan finds the mark and frees the slot. No change number
        // is taken until the confirmation.
        pDevComb->pCombArr[i].combId = PHY_DEV_COMB__PENDING;
        pDevComb->curNumOfCombs++;
        pDevComb->numOfCombsAddedFromRestart++;
        *pCombIndex = i;
        return TRUE;
    }
    // Reached only if curNumOfCombs and the array disagree, so the bookkeeping is broken and going
    // on could give out a slot twice.
    MOS_PANIC("comb map has no free slot although its count says so");
    return FALSE;
}

void phyDevComb_AllocDone(PhyDevComb *pDevComb, CombId combId, UINT32 combIndex, UINT64 *pChangeNumber)
{
    MOS_ASSERT(combIndex < pDevComb->maxNumOfCombs);
    *pChangeNumber = nextChangeNumber(pDevComb);
    MOS_ASSERT_DESC(pDevComb->pCombArr[combIndex].combId == PHY_DEV_COMB__PENDING, "confirmed slot is not pending");
    // Replaces the pending mark. The caller gets the change number to ask phyDevComb_Harden for,
    // and the comb survives a restart only once that number is hardened.
    pDevComb->pCombArr[combIndex].combId = combId;
    if (tgtInitParam_G.bDit) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Alloc comb done %lx devChangeNumber %lu devHardenChangeNumber %lu\n",
                  combId, *pChangeNumber, __atomic_load_n(&pDevComb->devHardenChangeNumber, __ATOMIC_ACQUIRE));
    }
}

void phyDevComb_PartialAllocDone(PhyDevComb *pDevComb, UINT64 *pChangeNumber)
{
    *pChangeNumber = nextChangeNumber(pDevComb);
}

void phyDevComb_Free(PhyDevComb *pDevComb, CombId combId, UINT32 combIndex, PhyToothMap *pToothMap)
{
    MOS_ASSERT_DESC(pDevComb->curNumOfCombs != 0, "comb slot freed on an empty map");
    MOS_ASSERT(combIndex < pDevComb->maxNumOfCombs);
    CombId entry = pDevComb->pCombArr[combIndex].combId;
    // A pending slot is accepted too, which is how an allocation that was never confirmed is given
    // back.
    MOS_ASSERT_DESC(entry == combId || entry == PHY_DEV_COMB__PENDING, "freed slot holds another comb");
    pDevComb->curNumOfCombs--;
    pDevComb->pCombArr[combIndex].combId = PHY_DEV_COMB__FREE;
    // The number itself is not handed out, but raising it makes the next harden that gets past its
    // early returns write the freed slot.
    nextChangeNumber(pDevComb);

    // Teeth found on the device that the comb never took over.
    PhyToothList *pList = &pDevComb->pCombNodeArr[combIndex].toothList;
    // The loop takes the first tooth each time, so it ends only because phyToothMap_FreeTooth
    // takes that tooth off pList.
    while (!phyToothList_IsEmpty(pList)) {
        PhyToothIndex t = phyToothList_GetFirst(pList);
        phyToothMap_FreeTooth(pToothMap, pToothMap->pCombTidArray[t].combTId, pList, t, TRUE, FALSE, nullptr,
                              nullptr, nullptr);
    }
}

PhyDevCombNode *phyDevComb_GetNode(PhyDevComb *pDevComb, UINT32 combIndex)
{
    // Nodes and table entries share one index. The pointer returned stays valid until
    // phyDevComb_Destroy frees the array.
    MOS_ASSERT_DESC(combIndex < pDevComb->maxNumOfCombs, "comb slot index out of the map");
    return &pDevComb->pCombNodeArr[combIndex];
}

CombId phyDevComb_RebuildStart(PhyDevComb *pDevComb, UINT32 *pCombIndex)
{
    MOS_ASSERT(pDevComb->pCombArr != nullptr && pDevComb->maxNumOfCombs != 0);
    // The walk counts each comb it finds, so a second one over the same map would count them
    // twice.
    MOS_ASSERT_DESC(pDevComb->curNumOfCombs == 0, "restart scan over a map in use");
    *pCombIndex = 0;
    return phyDevComb_RebuildGetNext(pDevComb, pCombIndex);
}

CombId phyDevComb_RebuildGetNext(PhyDevComb *pDevComb, UINT32 *pCombIndex)
{
    // The search includes *pCombIndex itself, so the caller must step past a returned slot before
    // calling again. With slots free, A, pending, B the start returns A at 1, a call with 2 frees
    // the pending slot and returns B at 3, and a call with 4 returns COMB_ID_INVALID.
    for (UINT32 i = *pCombIndex; i < pDevComb->maxNumOfCombs; i++) {
        CombId entry = pDevComb->pCombArr[i].combId;
        if (entry == PHY_DEV_COMB__PENDING) {
            // The allocation never completed before the server stopped.
            pDevComb->pCombArr[i].combId = PHY_DEV_COMB__FREE;
            continue;
        }
        if (entry == PHY_DEV_COMB__FREE) {
            continue;
        }
        pDevComb->curNumOfCombs++;
        MOS_ASSERT_DESC(pDevComb->curNumOfCombs <= pDevComb->maxNumOfCombs, "more combs than slots");
        pDevComb->numOfCombsAddedFromRestart++;
        *pCombIndex = i;
        return entry;
    }
    *pCombIndex = pDevComb->maxNumOfCombs;
    return COMB_ID_INVALID;
}

// ---- Bring-up and hardening -------------------------------------------------------------

Mos_RC phyDevComb_Init(PhyDevComb *pDevComb, UINT64 combOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfCombs,
                       File *pFile, BOOL bNew)
{
    // The arrays exist from here on even if the I/O below fails, so the caller must destroy the
    // map in that case too.
    phyDevComb_Create(pDevComb, combOffset, maxSizeInLbs, maxNumOfCombs, pFile);
    if (bNew) {
        // A new map is all zeros: a zero write skips what reads as zeros
        // already (a file's holes) instead of allocating it.
        WrZeIoFlags flags = {};
        return file_WriteZero(pFile, combOffset, pDevComb->mapSizeInLbs, FILE_IO_TYPE__COMB_MAP, flags);
    }
    RdIoFlags flags = {};
    // Reads whole LBs straight into the table, which is why its allocation is rounded up to LBs.
    return file_Read(pFile, pDevComb->pCombArr, nullptr, combOffset, pDevComb->mapSizeInLbs, FILE_IO_TYPE__COMB_MAP,
                     TRUE, 0, 0, flags);
}

// TRUE means that the table on the device covers combChangeNumber. pLock must not be held by the
// caller; it is taken and released here several times and is free again on return.
BOOL phyDevComb_Harden(PhyDevComb *pDevComb, BOOL bForce, MosFastlock_Base *pLock, UINT64 combChangeNumber)
{
    mosFastlockBase_Acquire(pLock);
    MOS_ASSERT(pDevComb->maxNumOfCombs != 0);
    if (!bForce && pDevComb->devHardenChangeNumber >= combChangeNumber) {
        mosFastlockBase_Release(pLock);
        return TRUE;
    }
    // pLock is given up before waiting for diskRwLock, because the holder of diskRwLock takes
    // pLock again to finish. Waiting with pLock held would block both for good.
    mosFastlockBase_Release(pLock);
    // Held across the write, so hardens go to the device one at a time and an older copy cannot
    // land on a newer one.
    mosUmtRWLock_AcquireWriteLock(&pDevComb->diskRwLock);
    mosFastlockBase_Acquire(pLock);
    if (!bForce && pDevComb->devHardenChangeNumber >= combChangeNumber) {
        // A harden that ran meanwhile covered the number.
        mosUmtRWLock_ReleaseWriteLock(&pDevComb->diskRwLock);
        mosFastlockBase_Release(pLock);
        return TRUE;
    }
    const UINT64 hardenChangeNumber = __atomic_load_n(&pDevComb->devChangeNumber, __ATOMIC_ACQUIRE);
    BOOL bOk = TRUE;
    // Equal numbers mean the device is up to date, and then even bForce writes nothing; it only
    // skips the two early returns.
    if (hardenChangeNumber != pDevComb->devHardenChangeNumber) {
        const UINT32 sizeInLbs = pDevComb->mapSizeInLbs;
        mosFastlockBase_Release(pLock);
        Mos_RC rc;
        {
            // Given back before the lock is taken again.
            StmpScratch copy(sizeInLbs);
            mosFastlockBase_Acquire(pLock);
            // The copy holds every change numbered up to hardenChangeNumber:
            // all of them were made under this lock before the number was read.
            memcpy(copy.get(), pDevComb->pCombArr, (UINT64)sizeInLbs * 512);
            // Counted before the write, so failed attempts are included.
            pDevComb->combArrayHardens++;
            pDevComb->combArrayHardenInLbs += sizeInLbs;
            mosFastlockBase_Release(pLock);
            rc = file_Write(pDevComb->pFile, copy.get(), pDevComb->mapOffsetInLbs, sizeInLbs, FILE_IO_TYPE__COMB_MAP,
                            0, 0);
        }
        mosFastlockBase_Acquire(pLock);
        // On failure the hardened number stays put, so the next harden for these changes writes
        // again. On success with 5 hardened and 8 read above it becomes 8, and a caller waiting
        // with 7 returns without a write.
        bOk = rc == MOS_RC__SUCCESS;
        if (!bOk) {
            MOS_ERROR(MOS_COMP_TGT_PHY, "Harden comb arr size %u failed\n", sizeInLbs);
        } else {
            if (hardenChangeNumber > pDevComb->devHardenChangeNumber) {
                pDevComb->devHardenChangeNumber = hardenChangeNumber;
            }
            if (tgtInitParam_G.bDit) {
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                          "Harden comb arr size %u devHardenChangeNumber %lu hardenChangeNumber %lu\n", sizeInLbs,
                          pDevComb->devHardenChangeNumber, hardenChangeNumber);
            }
        }
    }
    mosUmtRWLock_ReleaseWriteLock(&pDevComb->diskRwLock);
    mosFastlockBase_Release(pLock);
    return bOk;
}
