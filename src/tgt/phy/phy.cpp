/*
 * Keeps devices in a fixed array of slots and maps each placed comb to an address on one of them.
 * Adding a device that is not new scans its combs and teeth into that device's restart map;
 * phy_AllocComb then moves a comb from there, or from a fresh comb slot, into the global hash, and
 * phy_FreeComb takes it out again. phy_ReconfigureStageDone frees the combs nobody claimed.
 * mDevFastlock covers the slot lists and comb slots, mapFastlock the global hash, and
 * mDevListRwLock keeps loops over all devices (writers) apart from foreground changes (readers).
 */
#include "phy/phy.h"

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

// ---- Slot lists --------------------------------------------------------------------------

void slotList_Init(PhyDevSlotList *pList)
{
    pList->head = pList->tail = PHY__SLOT_NONE;
    pList->count = 0;
}

// Links are slot numbers into pSlots, and a slot has one prev/next pair for both lists. It must
// therefore be off the other list before it is pushed, since its old links are overwritten.
void slotList_PushHead(PhyMultiDev *pMultiDev, PhyDevSlotList *pList, UINT32 slot)
{
    PhyDevSlot *p = &pMultiDev->pSlots[slot];
    p->prev = PHY__SLOT_NONE;
    p->next = pList->head;
    if (pList->head != PHY__SLOT_NONE) {
        pMultiDev->pSlots[pList->head].prev = slot;
    } else {
        pList->tail = slot;
    }
    pList->head = slot;
    pList->count++;
}

void slotList_PushTail(PhyMultiDev *pMultiDev, PhyDevSlotList *pList, UINT32 slot)
{
    PhyDevSlot *p = &pMultiDev->pSlots[slot];
    p->next = PHY__SLOT_NONE;
    p->prev = pList->tail;
    if (pList->tail != PHY__SLOT_NONE) {
        pMultiDev->pSlots[pList->tail].next = slot;
    } else {
        pList->head = slot;
    }
    pList->tail = slot;
    pList->count++;
}

// The slot must be on this very list, because head, tail and count are corrected on pList alone.
// In a list 5, 3, 8, unlinking 3 joins 5 and 8, while unlinking 5 makes 3 the head.
void slotList_Unlink(PhyMultiDev *pMultiDev, PhyDevSlotList *pList, UINT32 slot)
{
    PhyDevSlot *p = &pMultiDev->pSlots[slot];
    if (p->prev != PHY__SLOT_NONE) {
        pMultiDev->pSlots[p->prev].next = p->next;
    } else {
        pList->head = p->next;
    }
    if (p->next != PHY__SLOT_NONE) {
        pMultiDev->pSlots[p->next].prev = p->prev;
    } else {
        pList->tail = p->prev;
    }
    p->next = p->prev = PHY__SLOT_NONE;
    // Checked before the decrement, as the unsigned count would wrap from 0 to a huge value.
    MOS_ASSERT(pList->count != 0);
    pList->count--;
}

// Called with mDevFastlock held. The sum may be below maxNumOfDevs, because a slot that
// phyMultiDev_AddDev is still initialising is on neither list.
void phyMultiDev_CheckCounts(PhyMultiDev *pMultiDev)
{
    MOS_ASSERT_DESC(pMultiDev->freeList.count + pMultiDev->allocList.count <= pMultiDev->maxNumOfDevs,
                    "device lists hold more records than slots");
}

// A foreground change: stop a running background loop at its next device,
// then wait for the list lock as a reader.
void phyMultiDev_ForegroundLock(PhyMultiDev *pMultiDev)
{
    __atomic_store_n(&pMultiDev->bAbortBgLoops, TRUE, __ATOMIC_SEQ_CST);
    mosUmtRWLock_AcquireReadLock(&pMultiDev->mDevListRwLock);
    // With the read lock held no loop can be running, and a flag left up would make a later loop
    // that checks it quit for nothing.
    __atomic_store_n(&pMultiDev->bAbortBgLoops, FALSE, __ATOMIC_SEQ_CST);
}

BOOL phyMultiDev_IsAborted(PhyMultiDev *pMultiDev)
{
    return __atomic_load_n(&pMultiDev->bAbortBgLoops, __ATOMIC_SEQ_CST);
}

// Takes a slot off the free list, initialises the device in it without holding the array's locks,
// and only then links it into allocList, so a loop over the devices does not meet a half-built
// one. If the initialisation fails, the slot goes back to the free list and *ppDev is NULL.
Mos_RC phyMultiDev_AddDev(PhyMultiDev *pMultiDev, struct _Cont *pCont, File *pFile, UINT64 sizeInLbs,
                          UINT32 dirtyGranularity, UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew,
                          const RudTgtThrottlingInfo *pThrottlingInfo, PhyDev **ppDev, BOOL bQaDevError,
                          BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, struct _ContGlbBwc *pDevBwc,
                          BOOL bUseCache, UINT32 ramcacheWriteMode, AddDevProgress *pProgress, UINT32 scanBWLimitKb)
{
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    const UINT32 slot = pMultiDev->freeList.head;
    if (slot == PHY__SLOT_NONE) {
        mosFastlockBase_Release(&pMultiDev->mDevFastlock);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "No free device nodes\n");
        *ppDev = nullptr;
        return MOS_RC__ERROR;
    }
    // Unlinked under the same hold of the lock that read the head, or two adds could take the same
    // slot.
    slotList_Unlink(pMultiDev, &pMultiDev->freeList, slot);
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);

    PhyDev *pDev = &pMultiDev->pSlots[slot].dev;
    *ppDev = pDev;
    Mos_RC rc = phyDev_Init(pDev, pCont, pFile, sizeInLbs, dirtyGranularity, tgtId, devId, bMemDrl, bNew,
                            pThrottlingInfo, bQaDevError, bDevZeroPadEnabled, bChecksumEnabled,
                            &pMultiDev->mDevFastlock, pDevBwc, pProgress, bUseCache, ramcacheWriteMode,
                            scanBWLimitKb);
    // The list lock comes before mDevFastlock, as in phyMultiDev_FreeComb and phy_RemDev; taking
    // them the other way round in one place could deadlock.
    phyMultiDev_ForegroundLock(pMultiDev);
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    if (rc == MOS_RC__SUCCESS) {
        slotList_PushTail(pMultiDev, &pMultiDev->allocList, slot);
    } else {
        slotList_PushTail(pMultiDev, &pMultiDev->freeList, slot);
        *ppDev = nullptr;
    }
    phyMultiDev_CheckCounts(pMultiDev);
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);
    mosUmtRWLock_ReleaseReadLock(&pMultiDev->mDevListRwLock);
    return rc;
}

// Writes the tooth array first and the comb array only if that worked. FALSE from either write
// makes phy_AddDev report an I/O error.
BOOL phyMultiDev_AddDevDone(PhyDev *pDev)
{
    if (!phyDev_HardenToothArr(pDev, PHY_TOOTH_MAP__UNKNOWN_UPDATE)) {
        return FALSE;
    }
    return phyDev_HardenCombArr(pDev, TRUE, 0);
}

// The restart scan: every comb of the comb map read from the device enters
// the restart map, then every tooth found allocated joins its comb's node or
// is freed.
void phy_RestartScan(Phy *pPhy, PhyDev *pDev)
{
    PhyMultiDev *pMultiDev = &pPhy->multiDev;
    PhyDevComb *pDevComb = &pDev->devComb;
    const ObjectId devId = pDev->header.devId;
    UINT32 combIndex = 0;
    for (CombId combId = phyDevComb_RebuildStart(pDevComb, &combIndex); combId != COMB_ID_INVALID;
         combId = phyDevComb_RebuildGetNext(pDevComb, &combIndex)) {
        PhyDevAddr addr = phyMultiDev_CombIndexToDevAddr(pMultiDev, pDev, combIndex);
        // Held for one comb at a time, so that lookups in the maps can get in between during a
        // long scan.
        mosFastlockBase_Acquire(&pPhy->map.mapFastlock);
        phyDevCombMap_AddCombInRebuild(pDevComb, phyDevComb_GetNode(pDevComb, combIndex), combId, devId, addr);
        mosFastlockBase_Release(&pPhy->map.mapFastlock);
        // The walk leaves the index of the comb it found in combIndex; stepping past it makes the
        // next search begin behind that comb.
        combIndex++;
    }
    // The teeth come after all the combs, since a tooth whose comb is not yet in the restart map
    // would be taken for an orphan and freed.
    PhyToothMap *pToothMap = &pDev->toothMap;
    CombTId combTId = 0;
    for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(pToothMap, &combTId); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_PopToothFoundOnDev(pToothMap, &combTId)) {
        const CombId combId = COMBTID__GET_COMBID(combTId);
        PhyDevAddr addr;
        PhyDevCombNode *pNode = phyDevCombMap_GetCombRecordFromRebuildMap(pDevComb, combId, devId, &addr);
        if (pNode != nullptr) {
            // At the head; the list keeps no order until the comb takes its teeth.
            PhyToothList *pList = &pNode->toothList;
            // Teeth are chained by index through pTeethArray. If tooth 4 and then tooth 9 are
            // popped for an empty node, 4 becomes first and last; then 9 gets next 4, 4 gets prev
            // 9, and the list has first 9 and last 4.
            PhyToothIndex oldFirst = phyToothList_GetFirst(pList);
            pToothMap->pTeethArray[t].next = oldFirst;
            pToothMap->pTeethArray[t].prev = PHY_TOOTH_INDEX__INVALID;
            if (oldFirst != PHY_TOOTH_INDEX__INVALID) {
                pToothMap->pTeethArray[oldFirst].prev = t;
            } else {
                // The first tooth to arrive is also the last of the list. The index fills the low
                // 30 bits of lastWord, and the two bits above them are kept.
                pList->lastWord = (pList->lastWord & ~0x3FFFFFFFu) | t;
            }
            // Here the index has the low 29 bits, and the three above are kept. t is or-ed in
            // unmasked, so it has to be below 536870912 or it would spill into them.
            pList->firstWord = (pList->firstWord & ~0x1FFFFFFFu) | t;
        } else {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Tooth not found, comb %lx toothIndex %u\n", combId, t);
            phyToothMap_FreeTooth(pToothMap, combTId, nullptr, t, TRUE, FALSE, nullptr, nullptr, nullptr);
        }
    }
}

// What a per-device uthread of a background loop works on.
typedef struct _PhyDevAction {
    PhyMultiDev *pMultiDev;
    PhyDev *pDev;
} PhyDevAction;

void phyDev_HardenAllCombArrUmt(void *pArg)
{
    PhyDevAction *pAction = static_cast<PhyDevAction *>(pArg);
    // The semaphore is handed down instead of being raised here; phy_RunOnAllDevs waits on it for
    // one count per device.
    phyDev_HardenAllCombArr_Async(pAction->pDev, &pAction->pMultiDev->asyncDeviceActionSem);
}

void phyMultiDev_ReconfigureDevStageDone_Async(void *pArg)
{
    PhyDevAction *pAction = static_cast<PhyDevAction *>(pArg);
    phyMultiDev_ReconfigureDevStageDone(pAction->pMultiDev, pAction->pDev);
    // The increment has to be the last step: once the counts are in, phy_RunOnAllDevs may return,
    // and pAction points into its stack.
    mosUmtSem_Inc(&pAction->pMultiDev->asyncDeviceActionSem, 1);
}

// One uthread per allocated device running pBody, all waited for, under the
// list lock held for writing.
void phy_RunOnAllDevs(PhyMultiDev *pMultiDev, void (*pBody)(void *), BOOL bCheckAbort)
{
    mosUmtRWLock_AcquireWriteLock(&pMultiDev->mDevListRwLock);
    // Looked at only after the lock is in hand, since a foreground change may have raised the flag
    // during the wait. Callers whose work must not be skipped pass bCheckAbort FALSE.
    if (bCheckAbort && phyMultiDev_IsAborted(pMultiDev)) {
        mosUmtRWLock_ReleaseWriteLock(&pMultiDev->mDevListRwLock);
        return;
    }
    // The uthreads work on these stack records, which is why this function may not return before
    // each of them has reported on the semaphore.
    PhyDevAction actions[PHY__MAX_NUM_OF_DEVS];
    UINT32 started = 0;
    for (UINT32 s = pMultiDev->allocList.head; s != PHY__SLOT_NONE; s = pMultiDev->pSlots[s].next) {
        MOS_ASSERT(started < PHY__MAX_NUM_OF_DEVS);
        actions[started] = {pMultiDev, &pMultiDev->pSlots[s].dev};
        HMosUmt_UThread h = mosUmt_CreateUThreadExInheritUserContext(
            pBody, &actions[started], nullptr, nullptr, FALSE,
            tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_PHY_DEV_PATH));
        MOS_ASSERT_DESC(h != nullptr, "no uthread for a device of the array");
        started++;
    }
    if (started != 0) {
        // Waits for as many counts as uthreads were started, so three devices need three
        // increments. The write lock is held until then, which keeps the list and its devices in
        // place under the running uthreads.
        MOS_ASSERT(mosUmtSem_Dec(&pMultiDev->asyncDeviceActionSem, started) == MOS_RC__SUCCESS);
    }
    mosUmtRWLock_ReleaseWriteLock(&pMultiDev->mDevListRwLock);
}

} // namespace

// ---- Device array ----------------------------------------------------------------------------

void phyMultiDev_Init(PhyMultiDev *pMultiDev, UINT32 maxNumOfDevs)
{
    // The slot number is stored in the devId bits of a comb address, so it must not outgrow them.
    MOS_ASSERT_DESC(maxNumOfDevs <= PHY__MAX_NUM_OF_DEVS, "more device slots than a comb address names");
    memset(static_cast<void *>(pMultiDev), 0, sizeof(*pMultiDev));
    mosFastlock_Create(&pMultiDev->mDevFastlock, 0);
    mosUmtRWLock_Init(&pMultiDev->mDevListRwLock);
    mosUmtSem_Init(&pMultiDev->asyncDeviceActionSem);
    const UINT64 bytes = (UINT64)maxNumOfDevs * sizeof(PhyDevSlot);
    pMultiDev->pSlots = static_cast<PhyDevSlot *>(mos_MemCalloc(bytes, bytes, __func__, FALSE));
    MOS_ASSERT_DESC(pMultiDev->pSlots != nullptr, "no memory for the device array");
    pMultiDev->maxNumOfDevs = maxNumOfDevs;
    MOS_ASSERT(mosAsyncIO_Create(&pMultiDev->asyncIO, (UINT32)tgtInitParam_G.maxGlobalAsyncIOReqs,
                                 (UINT32)tgtInitParam_G.asyncIOThrds, tgtInitParam_G.bNativeAsync) ==
               MOS_RC__SUCCESS);
    // The memset left head and tail at 0, which is a real slot number; only PHY__SLOT_NONE marks a
    // list as empty, and the pushes below depend on it.
    slotList_Init(&pMultiDev->freeList);
    slotList_Init(&pMultiDev->allocList);
    // Pushed at the head in ascending order: the first device takes the
    // highest slot.
    for (UINT32 s = 0; s < maxNumOfDevs; s++) {
        slotList_PushHead(pMultiDev, &pMultiDev->freeList, s);
    }
}

void phyMultiDev_Destroy(PhyMultiDev *pMultiDev)
{
    // Devices must have gone through phy_RemDev first, because the slots holding them are freed
    // here.
    MOS_ASSERT_DESC(pMultiDev->allocList.count == 0, "device array destroyed with devices");
    mosAsyncIO_Destroy(&pMultiDev->asyncIO);
    mos_MemFree(pMultiDev->pSlots);
    mosUmtSem_Destroy(&pMultiDev->asyncDeviceActionSem);
    mosUmtRWLock_Destroy(&pMultiDev->mDevListRwLock);
    mosFastlockBase_Destroy(&pMultiDev->mDevFastlock);
    memset(static_cast<void *>(pMultiDev), 0, sizeof(*pMultiDev));
}

PMosAsyncIO phyMultiDev_GetAsyncIO(PhyMultiDev *pMultiDev)
{
    return &pMultiDev->asyncIO;
}

// The cast holds only while dev is the first member of PhyDevSlot; a field put before it would
// shift the result. pDev must point into this array, and the pointer difference counts whole
// slots.
UINT32 phyMultiDev_GetDevId(PhyMultiDev *pMultiDev, const PhyDev *pDev)
{
    const PhyDevSlot *pSlot = reinterpret_cast<const PhyDevSlot *>(pDev);
    MOS_ASSERT(pSlot >= pMultiDev->pSlots && pSlot < pMultiDev->pSlots + pMultiDev->maxNumOfDevs);
    return (UINT32)(pSlot - pMultiDev->pSlots);
}

PhyDev *phyMultiDev_GetDev(PhyMultiDev *pMultiDev, UINT32 slot)
{
    MOS_ASSERT(slot < pMultiDev->maxNumOfDevs);
    return &pMultiDev->pSlots[slot].dev;
}

UINT32 phyMultiDev_NumOfDevs(PhyMultiDev *pMultiDev)
{
    MosFastlockGuard guard(&pMultiDev->mDevFastlock);
    return pMultiDev->allocList.count;
}

PhyDevAddr phyMultiDev_CombIndexToDevAddr(PhyMultiDev *pMultiDev, PhyDev *pDev, UINT32 combIndex)
{
    PhyDevAddr addr;
    // Clears the bits that the two fields may not cover, because the maps store and compare the
    // address as one whole value.
    addr.devAddr = 0;
    addr.devAddrBits.devId = phyMultiDev_GetDevId(pMultiDev, pDev);
    // With teethOffsetInLbs 2048 and combSizeInLbs 8192, comb index 3 gives 2048 + 3 * 8192 =
    // 26624. The cast keeps the product in 64 bits. Since an address of 0 means none, slot 0
    // relies on a teethOffsetInLbs above 0.
    addr.devAddrBits.devOffset = pDev->teethOffsetInLbs + (UINT64)combIndex * pDev->header.combSizeInLbs;
    return addr;
}

void phyMultiDev_FreeComb(PhyMultiDev *pMultiDev, CombId combId, PhyDevAddr devAddr, BOOL bLock)
{
    const UINT32 slot = (UINT32)devAddr.devAddrBits.devId;
    MOS_ASSERT_DESC(slot < PHY__MAX_NUM_OF_DEVS && slot < pMultiDev->maxNumOfDevs, "comb address of no device");
    PhyDev *pDev = &pMultiDev->pSlots[slot].dev;
    MOS_ASSERT_DESC(phyDev_IsInitialized(pDev), "comb freed on a device that is not up");
    // bLock is FALSE when the caller already holds mDevListRwLock, as phy_RemDev does for reading
    // and phy_RunOnAllDevs for writing; asking for it again under the write lock would wait
    // forever.
    if (bLock) {
        phyMultiDev_ForegroundLock(pMultiDev);
    }
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    // Undoes phyMultiDev_CombIndexToDevAddr: with the same sizes, offset 26624 gives (26624 -
    // 2048) / 8192 = 3.
    const UINT32 combIndex =
        (UINT32)(((UINT64)devAddr.devAddrBits.devOffset - pDev->teethOffsetInLbs) / pDev->header.combSizeInLbs);
    phyDevComb_Free(&pDev->devComb, combId, combIndex, &pDev->toothMap);
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);
    if (bLock) {
        mosUmtRWLock_ReleaseReadLock(&pMultiDev->mDevListRwLock);
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Free comb %lx Dev in vol %lx offset %lx\n", combId,
              (UINT64)devAddr.devAddrBits.devId, (UINT64)devAddr.devAddrBits.devOffset);
}

// Frees the combs the scan found that were not placed since; phyMap_AddComb has taken the placed
// ones out of the restart map. The caller holds mDevListRwLock.
void phyMultiDev_ReconfigureDevStageDone(PhyMultiDev *pMultiDev, PhyDev *pDev)
{
    MosHash *pHash = &pDev->devComb.restartMap;
    UINT64 combId = 0;
    UINT64 data = 0;
    BOOL bAny = FALSE;
    mosHash_EnumStart(pHash);
    // bAny is FALSE for the first step and TRUE for the later ones, which tells the walk to drop
    // the record it handed out before.
    while (mosHash_EnumGetNextRecord(pHash, bAny, &combId, &data)) {
        bAny = TRUE;
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb found on disk, and removed %lx\n", combId);
        PhyDevAddr addr;
        addr.devAddr = data;
        // The slot's node leaves the map with the next step of the walk; its
        // teeth are freed with the slot.
        phyMultiDev_FreeComb(pMultiDev, combId, addr, FALSE);
    }
    mosHash_EnumStop(pHash);
    mosHash_Clear(pHash);
    if (!bAny) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Didn't find any combs to remove\n");
    }
}

// ---- Comb maps ------------------------------------------------------------------------------

void phyDevCombMap_AddCombInRebuild(PhyDevComb *pDevCombMap, PhyDevCombNode *pCombNode, CombId combId,
                                    ObjectId devId, PhyDevAddr devAddr)
{
    // phy_AllocComb reads address 0 as not found, so a comb stored with 0 would be given a second
    // slot.
    MOS_ASSERT_DESC(devAddr.devAddr != 0, "restart map entry without an address");
    pCombNode->devId = devId;
    // The list must start empty here, since phy_RestartScan later pushes the comb's teeth onto it.
    phyToothList_Reset(&pCombNode->toothList);
    if (mosHash_ContainsKey(&pDevCombMap->restartMap, combId)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb found on disk more than once %lx\n", combId);
    }
    mosHash_Add(&pDevCombMap->restartMap, &pCombNode->hashRecord, combId, devAddr.devAddr);
    if (tgtInitParam_G.bDit) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb found on disk %lx\n", combId);
    }
}

PhyDevCombNode *phyDevCombMap_GetCombRecordFromRebuildMap(PhyDevComb *pMap, CombId combId, ObjectId devId,
                                                          PhyDevAddr *pDevAddr)
{
    UINT64 data = 0;
    MosHash_Record *pRec = mosHash_GetRecordByKey(&pMap->restartMap, combId, 0, &data);
    pDevAddr->devAddr = pRec != nullptr ? data : 0;
    if (pRec == nullptr) {
        return nullptr;
    }
    // The map hands back the embedded hashRecord, so this cast needs hashRecord to be the first
    // member of PhyDevCombNode.
    PhyDevCombNode *pNode = reinterpret_cast<PhyDevCombNode *>(pRec);
    MOS_ASSERT_DESC(pNode->devId == devId, "restart map node of another device");
    return pNode;
}

BOOL phyDevCombMap_IsCombInRebuild(PhyDevComb *pMap, CombId combId)
{
    return mosHash_ContainsKey(&pMap->restartMap, combId);
}

PhyDevAddr phyMap_GetDevAddr(PhyMap *pMap, PhyDevComb *pDevCombMap, CombId combId, ObjectId devId,
                             BOOL *pBOnDeviceOnly)
{
    // One hold of the lock covers both lookups; otherwise phyMap_AddComb could move the comb from
    // the restart map to the hash between them, and a change of order would miss it.
    MosFastlockGuard guard(&pMap->mapFastlock);
    PhyDevAddr addr;
    *pBOnDeviceOnly = FALSE;
    if (phyDevCombMap_GetCombRecordFromRebuildMap(pDevCombMap, combId, devId, &addr) != nullptr) {
        *pBOnDeviceOnly = TRUE;
        return addr;
    }
    UINT64 data = 0;
    // Reached only when the restart map lacks the comb, so *pBOnDeviceOnly stays FALSE here.
    // Address 0 tells the caller that neither map knows it.
    addr.devAddr = mosHash_GetRecordByKey(&pMap->hash, combId, 0, &data) != nullptr ? data : 0;
    return addr;
}

// Moves a comb into the global hash, either out of the restart map or as a fresh entry. The node
// carries a single hashRecord for both maps, so it has to leave the first before it joins the
// second.
void phyMap_AddComb(PhyMap *pMap, PhyDevComb *pCombMap, PhyDevCombNode *pCombNode, CombId combId, ObjectId devId,
                    PhyDevAddr devAddr)
{
    MOS_ASSERT_DESC(devAddr.devAddr != 0, "comb placed without an address");
    MosFastlockGuard guard(&pMap->mapFastlock);
    PhyDevAddr found;
    // A node from the restart map keeps its devId and the teeth the scan gave it; resetting it as
    // in the other branch would lose them.
    if (phyDevCombMap_GetCombRecordFromRebuildMap(pCombMap, combId, devId, &found) != nullptr) {
        MOS_ASSERT_DESC(mosHash_DeleteRecordByKeyAndPtr(&pCombMap->restartMap, combId, &pCombNode->hashRecord),
                        "comb of the restart map could not leave it");
    } else {
        pCombNode->devId = devId;
        phyToothList_Reset(&pCombNode->toothList);
    }
    MOS_ASSERT_DESC(!mosHash_ContainsKey(&pMap->hash, combId), "comb placed twice");
    mosHash_Add(&pMap->hash, &pCombNode->hashRecord, combId, devAddr.devAddr);
}

// Lookup and removal are one call under the lock, so of two callers freeing the same comb only one
// gets TRUE. *pDevAddr is left alone on FALSE.
BOOL phyMap_RemComb(PhyMap *pMap, CombId combId, PhyDevAddr *pDevAddr)
{
    MosFastlockGuard guard(&pMap->mapFastlock);
    UINT64 data = 0;
    if (mosHash_GetRecordByKey(&pMap->hash, combId, MOS_HASH_FLAGS__DELETE_RECORD, &data) == nullptr) {
        return FALSE;
    }
    pDevAddr->devAddr = data;
    return TRUE;
}

// ---- The layer -------------------------------------------------------------------------------

void phy_Init(Phy *pPhy, struct _Cont *pCont)
{
    memset(static_cast<void *>(pPhy), 0, sizeof(*pPhy));
    pPhy->pCont = pCont;
    phyMultiDev_Init(&pPhy->multiDev, PHY__MAX_NUM_OF_DEVS);
    mosFastlock_Create(&pPhy->map.mapFastlock, 0);
    MOS_ASSERT(mosHash_Create(&pPhy->map.hash, PHY__GLOBAL_MAP_BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr,
                              nullptr, 0));
    // Takes a pointer to the array's asyncIO, so phyMultiDev_Init has to come before it, and
    // phy_Destroy drops the map before the array.
    phyDevMap_Init(&pPhy->devMap, &pPhy->multiDev.asyncIO);
    phyDevMap_Reload(&pPhy->devMap, pCont, FALSE, nullptr);
    // Set last, as phy_Destroy does nothing without it. The memset at the end of phy_Destroy
    // clears it again, which makes a second destroy harmless.
    pPhy->bInit = TRUE;
}

void phy_ReloadDevMap(Phy *pPhy, struct _Cont *pCont, GenericFilter *pGenericFilter)
{
    phyDevMap_Reload(&pPhy->devMap, pCont, TRUE, pGenericFilter);
}

BOOL phy_GetDevPath(Phy *pPhy, UINT64 devId, CHAR_A *pDevPath, UINT32 *pNumOfDevices)
{
    return phyDevMap_GetDevPath(&pPhy->devMap, devId, pDevPath, pNumOfDevices);
}

UINT64 phy_GetFirstDev(Phy *pPhy)
{
    // The position of the walk is kept in devMap and not by the caller, so two walks at once would
    // disturb each other. phy_GetNextDev goes on from here.
    phyDevMap_StartDevItr(&pPhy->devMap);
    return phyDevMap_GetNextDev(&pPhy->devMap);
}

UINT64 phy_GetNextDev(Phy *pPhy)
{
    return phyDevMap_GetNextDev(&pPhy->devMap);
}

void phy_Destroy(Phy *pPhy)
{
    if (!pPhy->bInit) {
        return;
    }
    phyDevMap_Destroy(&pPhy->devMap);
    mosHash_Delete(&pPhy->map.hash);
    mosFastlockBase_Destroy(&pPhy->map.mapFastlock);
    phyMultiDev_Destroy(&pPhy->multiDev);
    memset(static_cast<void *>(pPhy), 0, sizeof(*pPhy));
}

UINT32 phy_GetStructSize(void)
{
    return (UINT32)sizeof(Phy);
}

// Adds the device, sets its tooth reserve, scans it unless it is new, and writes its arrays. An
// error from phyMultiDev_AddDev leaves no device behind, but after TGT_ADD_DEV_IO_ERROR the device
// is still in allocList and *ppDev still points to it.
Mos_RC phy_AddDev(Phy *pPhy, struct _Cont *pCont, File *pFile, UINT64 sizeInLbs, UINT32 dirtyGranularity,
                  UINT64 tgtId, UINT64 devId, BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bNew,
                  const RudTgtThrottlingInfo *pThrottlingInfo, PhyDev **ppDev, BOOL bQaDevError,
                  BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, struct _ContGlbBwc *pDevBwc, BOOL bUseCache,
                  UINT32 ramcacheWriteMode, AddDevProgress *pProgress, UINT32 scanBWLimitKb)
{
    Mos_RC rc = phyMultiDev_AddDev(&pPhy->multiDev, pCont, pFile, sizeInLbs, dirtyGranularity, tgtId, devId,
                                   bMemDrl, bNew, pThrottlingInfo, ppDev, bQaDevError, bDevZeroPadEnabled,
                                   bChecksumEnabled, pDevBwc, bUseCache, ramcacheWriteMode, pProgress,
                                   scanBWLimitKb);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    PhyDev *pDev = *ppDev;
    {
        PhyToothMap *pMap = &pDev->toothMap;
        MosFastlockGuard guard(&pMap->mapFastlock);
        // The reserve has to cover what already counts against it: 10 thin base teeth and 5 snap
        // teeth need at least 15.
        MOS_ASSERT_DESC(snapReservedTeeth >= pMap->currThinBaseTeeth + pMap->currSnapTeeth,
                        "reserve below the teeth already counted against it");
        pMap->snapReservedTeeth = snapReservedTeeth;
    }
    if (!bNew) {
        // Scanned before the arrays are written, so that the orphan teeth it frees are already
        // dealt with by then.
        phy_RestartScan(pPhy, pDev);
    }
    return phyMultiDev_AddDevDone(pDev) ? MOS_RC__SUCCESS : MOS_RC__TGT_ADD_DEV_IO_ERROR;
}

// Takes a device out and gives its slot back, or returns FALSE while combs are placed on it. The
// list lock is held for reading throughout, so no loop over the devices meets one that is half
// torn down.
BOOL phy_RemDev(Phy *pPhy, PhyDev *pPhyDev, UINT64 tgtId, UINT64 devId)
{
    MOS_ASSERT_DESC(pPhyDev != nullptr, "removal of no device");
    PhyMultiDev *pMultiDev = &pPhy->multiDev;
    const UINT32 slot = phyMultiDev_GetDevId(pMultiDev, pPhyDev);
    phyMultiDev_ForegroundLock(pMultiDev);
    // Refused before anything is written: a device that still holds placed
    // combs must come back as it was, not as a new device.
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    const UINT32 restartCombs = mosHash_GetRecNum(&pPhyDev->devComb.restartMap);
    // curNumOfCombs includes the combs still waiting in the restart map. With 7 combs of which 5
    // wait there, 2 are placed and the removal is refused; with 5 and 5 it goes on.
    const BOOL bPlaced = pPhyDev->devComb.curNumOfCombs > restartCombs;
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);
    if (bPlaced) {
        mosUmtRWLock_ReleaseReadLock(&pMultiDev->mDevListRwLock);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device (devId: %lx) holds placed combs: not removed\n", devId);
        return FALSE;
    }
    phyMultiDev_ReconfigureDevStageDone(pMultiDev, pPhyDev);
    // The header is zeroed only if it still names this target and device. If it does not, the disk
    // is left alone and the removal continues.
    if (phyDev_ValidateDeviceHeader(pPhyDev, tgtId, devId) == MOS_RC__SUCCESS) {
        (void)phyDev_WriteZeroHeaderAndCounters(pPhyDev);
    } else {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device (devId: %lx header was not zeroed - header validation failed\n",
                  devId);
    }
    if (!phyDev_Destroy(pPhyDev)) {
        // A comb placed while the header was written.
        mosUmtRWLock_ReleaseReadLock(&pMultiDev->mDevListRwLock);
        return FALSE;
    }
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    slotList_Unlink(pMultiDev, &pMultiDev->allocList, slot);
    // Goes to the tail, so the slots already free are handed out before this one is used again.
    slotList_PushTail(pMultiDev, &pMultiDev->freeList, slot);
    phyMultiDev_CheckCounts(pMultiDev);
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);
    mosUmtRWLock_ReleaseReadLock(&pMultiDev->mDevListRwLock);
    return TRUE;
}

// Finds or makes the place of a comb on pDev and enters it in the global hash. *pBOnDevice is TRUE
// when the scan had found the comb there. On FALSE neither output is written.
BOOL phy_AllocComb(Phy *pPhy, CombId combId, ObjectId devId, PhyDev *pDev, BOOL *pBOnDevice, PhyDevAddr *pDevAddr)
{
    PhyMultiDev *pMultiDev = &pPhy->multiDev;
    // The global map first: a comb placed from another device may still be
    // in this device's restart map, and must not be placed twice.
    {
        MosFastlockGuard guard(&pPhy->map.mapFastlock);
        if (mosHash_ContainsKey(&pPhy->map.hash, combId)) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx is already placed\n", combId);
            return FALSE;
        }
    }
    BOOL bOnDevice = FALSE;
    PhyDevAddr addr = phyMap_GetDevAddr(&pPhy->map, &pDev->devComb, combId, devId, &bOnDevice);
    mosFastlockBase_Acquire(&pMultiDev->mDevFastlock);
    // A non-zero address means the comb is on the device already, and it keeps that place; only an
    // unknown comb takes a new slot.
    if (addr.devAddr == 0) {
        UINT32 combIndex = 0;
        if (!phyDevComb_Alloc(&pDev->devComb, combId, &combIndex)) {
            mosFastlockBase_Release(&pMultiDev->mDevFastlock);
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "No free comb slot for comb %lx on device %lx\n", combId,
                      (UINT64)devId);
            return FALSE;
        }
        addr = phyMultiDev_CombIndexToDevAddr(pMultiDev, pDev, combIndex);
    }
    // The node belongs to the comb's slot on the device, so for a scanned comb this is the one
    // that already carries its teeth.
    PhyDevCombNode *pNode = phyDev_GetCombNode(pDev, addr);
    mosFastlockBase_Release(&pMultiDev->mDevFastlock);
    phyMap_AddComb(&pPhy->map, &pDev->devComb, pNode, combId, devId, addr);
    *pBOnDevice = bOnDevice;
    *pDevAddr = addr;
    return TRUE;
}

// Second half of an allocation: devAddr must be the address phy_AllocComb returned, as it alone
// selects the device and the comb index.
void phy_AllocCombDone(Phy *pPhy, CombId combId, PhyDevAddr devAddr, UINT64 *pChangeNumber)
{
    PhyMultiDev *pMultiDev = &pPhy->multiDev;
    PhyDev *pDev = phyMultiDev_GetDev(pMultiDev, (UINT32)devAddr.devAddrBits.devId);
    MosFastlockGuard guard(&pMultiDev->mDevFastlock);
    const UINT32 combIndex =
        (UINT32)(((UINT64)devAddr.devAddrBits.devOffset - pDev->teethOffsetInLbs) / pDev->header.combSizeInLbs);
    phyDevComb_AllocDone(&pDev->devComb, combId, combIndex, pChangeNumber);
}

void phy_FreeComb(Phy *pPhy, CombId combId)
{
    PhyDevAddr addr;
    // Out of the hash first, then the slot. The other way round, a new comb could get the slot
    // while the hash still led the old id to it.
    MOS_ASSERT_DESC(phyMap_RemComb(&pPhy->map, combId, &addr), "freeing a comb that is not placed");
    phyMultiDev_FreeComb(&pPhy->multiDev, combId, addr, TRUE);
}

BOOL phy_IsCombInRebuild(PhyDev *pDev, CombId combId, ObjectId devId)
{
    (void)devId;
    return phyDevCombMap_IsCombInRebuild(&pDev->devComb, combId);
}

void phy_ReconfigureStageDone(Phy *pPhy)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Reconfigure stage done%s\n", tgtInitParam_G.bDit ? " (dit)" : "");
    // No abort check: a skipped run would leave unclaimed combs holding their slots.
    phy_RunOnAllDevs(&pPhy->multiDev, phyMultiDev_ReconfigureDevStageDone_Async, FALSE);
}

void phy_HardenAllCombArr(Phy *pPhy)
{
    // Gives way to a waiting foreground change, so a return does not prove that the arrays were
    // written.
    phy_RunOnAllDevs(&pPhy->multiDev, phyDev_HardenAllCombArrUmt, TRUE);
}

// Flushes one device after another in the caller's own uthread and looks at the abort flag before
// each. If a foreground change arrives during the second of three devices, the third is not
// flushed.
void phy_FlushAllDirtyDrl(Phy *pPhy)
{
    PhyMultiDev *pMultiDev = &pPhy->multiDev;
    mosUmtRWLock_AcquireWriteLock(&pMultiDev->mDevListRwLock);
    for (UINT32 s = pMultiDev->allocList.head; s != PHY__SLOT_NONE && !phyMultiDev_IsAborted(pMultiDev);
         s = pMultiDev->pSlots[s].next) {
        (void)phyDev_FlushBm(&pMultiDev->pSlots[s].dev, PHY_DEV_DRL_TYPE__ACTIVE, TRUE);
    }
    mosUmtRWLock_ReleaseWriteLock(&pMultiDev->mDevListRwLock);
}
