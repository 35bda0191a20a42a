#include "phy/phy_tooth_map.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_bit.h"
#include "file/file.h"
#include "mos_trace_conf.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"
#include "umt/mos_umt_utils.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// ---- List anchors -------------------------------------------------------------

namespace {

constexpr UINT32 kFirstMask = 0x1FFFFFFFu;   // bits 0..28 of firstWord
constexpr UINT32 kIterShift = 29;            // activeIter: bits 29..31 of firstWord
constexpr UINT32 kLastMask = 0x3FFFFFFFu;    // bits 0..29 of lastWord
constexpr UINT32 kThinBit = 0x80000000u;     // bit 31 of lastWord

static_assert(PHY_TOOTH_INDEX__INVALID == kFirstMask);
static_assert(TOOTH_LIST_MAX_CONCURRENT_ITER < (1u << (32 - kIterShift)));

// The fast lock of the map guards first; the iterator count beside it is
// changed by the comb iterators without that lock, so both sides change the
// word only by compare-and-swap of the whole word.
void listSetFirst(PhyToothList *pList, PhyToothIndex first)
{
    UINT32 old = __atomic_load_n(&pList->firstWord, __ATOMIC_RELAXED);
    UINT32 want;
    do {
        want = (old & ~kFirstMask) | (first & kFirstMask);
    } while (!__atomic_compare_exchange_n(&pList->firstWord, &old, want, TRUE, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
}

void listSetLast(PhyToothList *pList, PhyToothIndex last)
{
    pList->lastWord = (pList->lastWord & ~kLastMask) | (last & kLastMask);
}

void listSetThin(PhyToothList *pList, BOOL bThin)
{
    pList->lastWord = bThin ? (pList->lastWord | kThinBit) : (pList->lastWord & ~kThinBit);
}

} // namespace

void phyToothList_Reset(PhyToothList *pList)
{
    __atomic_store_n(&pList->firstWord, PHY_TOOTH_INDEX__INVALID, __ATOMIC_RELEASE);
    pList->lastWord = PHY_TOOTH_INDEX__INVALID;
}

PhyToothIndex phyToothList_GetFirst(const PhyToothList *pList)
{
    return __atomic_load_n(&pList->firstWord, __ATOMIC_ACQUIRE) & kFirstMask;
}

PhyToothIndex phyToothList_GetLast(const PhyToothList *pList)
{
    PhyToothIndex last = pList->lastWord & kLastMask;
    return last == kLastMask ? PHY_TOOTH_INDEX__INVALID : last;
}

BOOL phyToothList_IsEmpty(const PhyToothList *pList)
{
    return phyToothList_GetFirst(pList) == PHY_TOOTH_INDEX__INVALID;
}

BOOL phyToothList_IsThin(const PhyToothList *pList)
{
    return (pList->lastWord & kThinBit) != 0;
}

UINT32 phyToothList_GetActiveIter(const PhyToothList *pList)
{
    return __atomic_load_n(&pList->firstWord, __ATOMIC_ACQUIRE) >> kIterShift;
}

BOOL phyToothList_IterStart(PhyToothList *pList)
{
    UINT32 old = __atomic_load_n(&pList->firstWord, __ATOMIC_RELAXED);
    do {
        if ((old >> kIterShift) >= TOOTH_LIST_MAX_CONCURRENT_ITER) {
            return FALSE;
        }
    } while (!__atomic_compare_exchange_n(&pList->firstWord, &old, old + (1u << kIterShift), TRUE,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return TRUE;
}

void phyToothList_IterEnd(PhyToothList *pList)
{
    UINT32 old = __atomic_fetch_sub(&pList->firstWord, 1u << kIterShift, __ATOMIC_ACQ_REL);
    MOS_ASSERT_DESC((old >> kIterShift) != 0, "tooth list iterator count underflow");
}

// ---- Nodes --------------------------------------------------------------------

namespace {

PhyToothNode *node(PhyToothMap *pMap, PhyToothIndex t)
{
    MOS_ASSERT(t < pMap->maxNumOfTeeth);
    return &pMap->pTeethArray[t];
}

// The tooth's own links are written before the link that makes it
// reachable from the anchor.
void listPushHead(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t)
{
    PhyToothIndex first = phyToothList_GetFirst(pList);
    PhyToothNode *pNode = node(pMap, t);
    pNode->prev = PHY_TOOTH_INDEX__INVALID;
    pNode->next = first;
    if (first == PHY_TOOTH_INDEX__INVALID) {
        listSetLast(pList, t);
    } else {
        node(pMap, first)->prev = t;
    }
    listSetFirst(pList, t);
}

void listUnlink(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t)
{
    PhyToothNode *pNode = node(pMap, t);
    PhyToothIndex prev = pNode->prev;
    PhyToothIndex next = pNode->next;
    if (prev == PHY_TOOTH_INDEX__INVALID) {
        MOS_ASSERT_DESC(phyToothList_GetFirst(pList) == t, "tooth is not on the list");
        listSetFirst(pList, next);
    } else {
        node(pMap, prev)->next = next;
    }
    if (next == PHY_TOOTH_INDEX__INVALID) {
        MOS_ASSERT_DESC(phyToothList_GetLast(pList) == t, "tooth is not on the list");
        listSetLast(pList, prev);
    } else {
        node(pMap, next)->prev = prev;
    }
    pNode->next = PHY_TOOTH_INDEX__INVALID;
    pNode->prev = PHY_TOOTH_INDEX__INVALID;
}

PhyToothIndex listPopHead(PhyToothMap *pMap, PhyToothList *pList)
{
    PhyToothIndex t = phyToothList_GetFirst(pList);
    if (t != PHY_TOOTH_INDEX__INVALID) {
        listUnlink(pMap, pList, t);
    }
    return t;
}

BOOL vtoBefore(const VtoOnDev &a, const VtoOnDev &b)
{
    return a.time < b.time || (a.time == b.time && a.vtoId < b.vtoId);
}

void markDirty(PhyToothMap *pMap, PhyToothIndex t)
{
    UINT32 bit = phyToothMap_GetToothIndexBit(t);
    MOS_ASSERT(bit < pMap->numOfDirtyBits);
    pMap->bNeedHarden = TRUE;
    pMap->memDirtyArray[bit / 8] |= (UINT8)(0x80u >> (bit % 8));
}

UINT32 nextUpdate(PhyToothMap *pMap)
{
    pMap->mapUpdates++;
    if (pMap->mapUpdates == PHY_TOOTH_MAP__UNKNOWN_UPDATE) {
        pMap->mapUpdates = 1;
    }
    return pMap->mapUpdates;
}

// Counts a tooth that joins pList as a base tooth (empty list) or a
// snapshot tooth; TRUE for a base tooth.
BOOL accountJoin(PhyToothMap *pMap, PhyToothList *pList, BOOL bThin)
{
    if (!phyToothList_IsEmpty(pList)) {
        pMap->currSnapTeeth++;
        return FALSE;
    }
    pMap->currBaseTeeth++;
    if (bThin) {
        pMap->currThinBaseTeeth++;
    }
    listSetThin(pList, bThin);
    return TRUE;
}

// Counts off a tooth that just left pList.
void accountLeave(PhyToothMap *pMap, const PhyToothList *pList)
{
    if (!phyToothList_IsEmpty(pList)) {
        MOS_ASSERT_DESC(pMap->currSnapTeeth != 0, "snapshot tooth count underflow");
        pMap->currSnapTeeth--;
        return;
    }
    MOS_ASSERT_DESC(pMap->currBaseTeeth != 0, "base tooth count underflow");
    pMap->currBaseTeeth--;
    if (phyToothList_IsThin(pList)) {
        MOS_ASSERT_DESC(pMap->currThinBaseTeeth != 0, "thin base tooth count underflow");
        pMap->currThinBaseTeeth--;
    }
}

// Thin base teeth and snapshot teeth must stay below the reserve, less the
// remainder the caller wants to keep.
BOOL reserveAllows(const PhyToothMap *pMap, UINT64 remainder)
{
    return pMap->currThinBaseTeeth + remainder + pMap->currSnapTeeth < pMap->snapReservedTeeth;
}

BOOL needsReserve(const PhyToothList *pList, BOOL bThin)
{
    return !phyToothList_IsEmpty(pList) || bThin;
}

// The inner step of every assignment; returns the change's update number
// when bCountUpdate, else PHY_TOOTH_MAP__UNKNOWN_UPDATE.
UINT32 recordUpdate(PhyToothMap *pMap, PhyToothIndex t, CombId combId, UINT32 toothInComb, VtoId vtoId,
                    VtoTime time, PhyToothList *pList, BOOL bCountUpdate)
{
    MOS_ASSERT_DESC(time != 0, "tooth version time 0");
    PhyToothData *pRec = &pMap->pCombTidArray[t];
    pRec->combTId = COMBTID__BUILD(combId, toothInComb);
    pRec->devVto.vtoId = vtoId;
    pRec->devVto.time = time;
    phyToothMap_AddToothToList(pMap, t, pList);
    markDirty(pMap, t);
    UINT32 update = bCountUpdate ? nextUpdate(pMap) : PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    if (tgtInitParam_G.bDit && time != 1) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate tooth %u comb %lx offset %u, %u) %u (dit)\n", t, combId,
                  toothInComb, vtoId, time);
    }
    return update;
}

struct MapLockGuard {
    explicit MapLockGuard(PhyToothMap *pMap) : pLock(&pMap->mapFastlock) { mosFastlockBase_Acquire(pLock); }
    ~MapLockGuard() { mosFastlockBase_Release(pLock); }
    MapLockGuard(const MapLockGuard &) = delete;
    MapLockGuard &operator=(const MapLockGuard &) = delete;
    MosFastlock_Base *pLock;
};

} // namespace

// ---- Creation ------------------------------------------------------------------

UINT32 phyToothMap_SizeInLbs(UINT64 maxNumOfTeeth)
{
    if (maxNumOfTeeth == 0) {
        return 1;
    }
    UINT64 lbs = (maxNumOfTeeth * sizeof(PhyToothData) + 511) / 512;
    lbs = (lbs + PHY_TOOTH_MAP__BITARR_GRN_LBS - 1) / PHY_TOOTH_MAP__BITARR_GRN_LBS * PHY_TOOTH_MAP__BITARR_GRN_LBS;
    return lbs > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)lbs;
}

BOOL phyToothMap_IsUpdateLater(UINT32 a, UINT32 b)
{
    return (INT32)(a - b) > 0;
}

void phyToothMap_Create(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile)
{
    memset(pMap, 0, sizeof(*pMap));
    pMap->bInit = TRUE;
    mosFastlock_Create(&pMap->mapFastlock, 0);
    mosUmtRWLock_Init(&pMap->diskRwLock);
    pMap->pFile = pFile;
    pMap->mapOffsetInLbs = mapOffset;
    pMap->maxNumOfTeeth = maxNumOfTeeth;
    pMap->mapSizeInLbs = phyToothMap_SizeInLbs(maxNumOfTeeth);
    MOS_ASSERT_DESC(pMap->mapSizeInLbs <= PHY_TOOTH_MAP__MAX_SIZE_IN_LBS, "tooth map larger than its region");

    pMap->numOfDirtyBits = (pMap->mapSizeInLbs + PHY_TOOTH_MAP__BITARR_GRN_LBS - 1) / PHY_TOOTH_MAP__BITARR_GRN_LBS;
    UINT32 dirtyBytes = (pMap->numOfDirtyBits + 7) / 8;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u B, for Dirty array\n", dirtyBytes);
    pMap->memDirtyArray = static_cast<UINT8 *>(mos_MemCalloc(dirtyBytes, dirtyBytes, __func__, FALSE));

    UINT64 nodeBytes = (UINT64)(maxNumOfTeeth == 0 ? 1 : maxNumOfTeeth) * sizeof(PhyToothNode);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u KB, for in memory tooth array - D1\n",
              (UINT32)(nodeBytes / 1024));
    pMap->pTeethArray = static_cast<PhyToothNode *>(mos_MemMalloc(nodeBytes, nodeBytes, __func__, FALSE));
    UINT64 recordBytes = (UINT64)pMap->mapSizeInLbs * 512;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u KB, for harden tooth array - D2\n",
              (UINT32)(recordBytes / 1024));
    pMap->pCombTidArray = static_cast<PhyToothData *>(mos_AllocPageAlignedOrPanic(recordBytes));
    if (mosUmt_GetUThreadHdlNoAssert() != nullptr && tgtInitParam_G.largeMemsetSizeThresholdBytes != 0) {
        // Bring-up runs in a uthread: a map of up to 196 MiB is zeroed in
        // slices that let the scheduler's other uthreads run.
        mosUmtUtils_MemSetGeneric(pMap->pCombTidArray, 0, recordBytes, tgtInitParam_G.largeMemsetTimeoutThresholdMillis,
                                  tgtInitParam_G.largeMemsetSizeThresholdBytes);
    } else {
        memset(static_cast<void *>(pMap->pCombTidArray), 0, recordBytes);
    }
    pMap->bNeedHarden = FALSE;
    phyToothList_Reset(&pMap->toothFreeList);
    phyToothList_Reset(&pMap->toothAllocList);
}

void phyToothMap_BuildListsFromRecords(PhyToothMap *pMap)
{
    MOS_ASSERT(phyToothList_IsEmpty(&pMap->toothFreeList) && phyToothList_IsEmpty(&pMap->toothAllocList));
    for (UINT32 i = pMap->maxNumOfTeeth; i-- > 0;) {
        const PhyToothData &rec = pMap->pCombTidArray[i];
        if (rec.combTId == 0) {
            listPushHead(pMap, &pMap->toothFreeList, i);
            continue;
        }
        if (tgtInitParam_G.bDit) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found tooth %u comb %lx offset %u time %d vtoId %d\n", i,
                      COMBTID__GET_COMBID(rec.combTId), COMBTID__GET_OFFSET(rec.combTId), (int)rec.devVto.time,
                      (int)rec.devVto.vtoId);
        }
        listPushHead(pMap, &pMap->toothAllocList, i);
    }
}

void phyToothMap_Destroy(PhyToothMap *pMap)
{
    MOS_ASSERT_DESC(pMap->currSnapTeeth == 0 && pMap->currBaseTeeth == 0 && pMap->currThinBaseTeeth == 0,
                    "tooth map destroyed while teeth are counted");
    if (!pMap->bInit) {
        return;
    }
    mos_FreePageAligned(pMap->pCombTidArray);
    mos_MemFree(pMap->pTeethArray);
    mos_MemFree(pMap->memDirtyArray);
    mosUmtRWLock_Destroy(&pMap->diskRwLock);
    mosFastlockBase_Destroy(&pMap->mapFastlock);
    memset(pMap, 0, sizeof(*pMap));
}

// ---- Ordered insertion --------------------------------------------------------------

void phyToothMap_AddToothToList(PhyToothMap *pMap, PhyToothIndex t, PhyToothList *pList)
{
    const VtoOnDev v = pMap->pCombTidArray[t].devVto;
    PhyToothIndex last = phyToothList_GetLast(pList);
    PhyToothIndex before = PHY_TOOTH_INDEX__INVALID;
    if (last != PHY_TOOTH_INDEX__INVALID && vtoBefore(v, pMap->pCombTidArray[last].devVto)) {
        PhyToothIndex c = phyToothList_GetFirst(pList);
        MOS_ASSERT_DESC(c != PHY_TOOTH_INDEX__INVALID, "tooth list with a last but no first");
        for (; c != PHY_TOOTH_INDEX__INVALID; c = node(pMap, c)->next) {
            const VtoOnDev &cv = pMap->pCombTidArray[c].devVto;
            MOS_ASSERT_DESC(!(cv.time == v.time && cv.vtoId == v.vtoId), "tooth version already on the list");
            if (vtoBefore(v, cv)) {
                before = c;
                break;
            }
        }
    }
    PhyToothNode *pNode = node(pMap, t);
    if (before == PHY_TOOTH_INDEX__INVALID) {
        pNode->next = PHY_TOOTH_INDEX__INVALID;
        pNode->prev = last;
        listSetLast(pList, t);
        if (last == PHY_TOOTH_INDEX__INVALID) {
            listSetFirst(pList, t);
        } else {
            node(pMap, last)->next = t;
        }
        return;
    }
    PhyToothNode *pBefore = node(pMap, before);
    pNode->next = before;
    pNode->prev = pBefore->prev;
    pBefore->prev = t;
    if (pNode->prev == PHY_TOOTH_INDEX__INVALID) {
        listSetFirst(pList, t);
    } else {
        node(pMap, pNode->prev)->next = t;
    }
}

// ---- Allocation, assignment, free -------------------------------------------------------

PhyToothIndex phyToothMap_AllocToothAndUpdate(PhyToothMap *pMap, CombId combId, UINT32 toothInComb, VtoId vtoId,
                                              VtoTime time, PhyToothList *pToothList, BOOL bThin,
                                              BOOL *out_pbIsFirstTooth, UINT32 *out_pMapUpdate)
{
    MapLockGuard guard(pMap);
    if (needsReserve(pToothList, bThin) && !reserveAllows(pMap, 0)) {
        return PHY_TOOTH_INDEX__INVALID;
    }
    PhyToothIndex t = listPopHead(pMap, &pMap->toothFreeList);
    if (t == PHY_TOOTH_INDEX__INVALID) {
        return PHY_TOOTH_INDEX__INVALID;
    }
    *out_pbIsFirstTooth = accountJoin(pMap, pToothList, bThin);
    *out_pMapUpdate = recordUpdate(pMap, t, combId, toothInComb, vtoId, time, pToothList, TRUE);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Alloc and update tooth: combId=%lx, toothIndex=%u, mapUpdate=%u\n",
              combId, t, *out_pMapUpdate);
    return t;
}

Mos_RC phyToothMap_AllocTooth(PhyToothMap *pMap, PhyToothIndex *pNewToothIndex)
{
    MapLockGuard guard(pMap);
    *pNewToothIndex = listPopHead(pMap, &pMap->toothFreeList);
    return MOS_RC__SUCCESS;
}

BOOL phyToothMap_UpdateTooth(PhyToothMap *pMap, ObjectId devId, CombId combId, UINT32 toothInComb, VtoId vtoId,
                             VtoTime time, PhyToothList *pToothList, PhyToothIndex toothIndex, BOOL bThin,
                             BOOL bForce, BOOL bLeaveRemainder, BOOL *out_pbIsFirstTooth,
                             UINT32 *out_pMapUpdate)
{
    UINT64 remainder = bLeaveRemainder ? tgtInitParam_G.phyToothRemainder : 0;
    MapLockGuard guard(pMap);
    if (needsReserve(pToothList, bThin) && !bForce && !reserveAllows(pMap, remainder)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Failed to allocate MB dev ID 0x%lx, current %lu, base %lu, thin base %lu, reserve %lu, "
                  "remainder %d\n",
                  devId, pMap->currSnapTeeth, pMap->currBaseTeeth, pMap->currThinBaseTeeth,
                  pMap->snapReservedTeeth, (int)remainder);
        return FALSE;
    }
    *out_pbIsFirstTooth = accountJoin(pMap, pToothList, bThin);
    *out_pMapUpdate = recordUpdate(pMap, toothIndex, combId, toothInComb, vtoId, time, pToothList, TRUE);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Allocating tooth: combId=%lx, toothIndex=%u, mapUpdate=%u\n",
              combId, toothIndex, *out_pMapUpdate);
    return TRUE;
}

void phyToothMap_AllocToothSpecific(PhyToothMap *pMap, CombId combId, PhyToothList *pToothList,
                                    PhyToothIndex toothIndex, BOOL bThin, BOOL *out_pbIsNewTooth)
{
    MapLockGuard guard(pMap);
    MOS_ASSERT(toothIndex < pMap->maxNumOfTeeth);
    MOS_ASSERT_DESC(COMBTID__GET_COMBID(pMap->pCombTidArray[toothIndex].combTId) == combId,
                    "found tooth belongs to another comb");
    *out_pbIsNewTooth = accountJoin(pMap, pToothList, bThin);
    phyToothMap_AddToothToList(pMap, toothIndex, pToothList);
}

void phyToothMap_RollbackUpdateTooth(PhyToothMap *pMap, CombTId combTId, PhyToothList *pToothList,
                                     PhyToothIndex toothIndex)
{
    MapLockGuard guard(pMap);
    MOS_ASSERT(toothIndex < pMap->maxNumOfTeeth);
    (void)combTId;
    pMap->pCombTidArray[toothIndex].combTId = 0;
    if (pToothList != nullptr) {
        listUnlink(pMap, pToothList, toothIndex);
        accountLeave(pMap, pToothList);
    }
    markDirty(pMap, toothIndex);
}

void phyToothMap_FreeTooth(PhyToothMap *pMap, CombTId combTId, PhyToothList *pToothList,
                           PhyToothIndex toothIndex, BOOL bValidate, BOOL bPartOfCombTooth,
                           PhyCustomPendToothList *pCustomFreeList, BOOL *out_isLastTooth,
                           UINT32 *out_mapUpdate)
{
    MapLockGuard guard(pMap);
    MOS_ASSERT(toothIndex < pMap->maxNumOfTeeth);
    PhyToothData *pRec = &pMap->pCombTidArray[toothIndex];
    MOS_ASSERT_DESC(!bValidate || pRec->combTId == combTId, "freed tooth holds another comb position");
    pRec->combTId = 0;
    if (pToothList != nullptr) {
        listUnlink(pMap, pToothList, toothIndex);
        if (bPartOfCombTooth) {
            accountLeave(pMap, pToothList);
        }
        if (out_isLastTooth != nullptr) {
            *out_isLastTooth = phyToothList_IsEmpty(pToothList);
        }
    }
    listPushHead(pMap, pCustomFreeList != nullptr ? &pCustomFreeList->pendingFreeTeeth : &pMap->toothFreeList,
                 toothIndex);
    markDirty(pMap, toothIndex);
    UINT32 update = nextUpdate(pMap);
    if (out_mapUpdate != nullptr) {
        *out_mapUpdate = update;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Freeing tooth: combId=%lx, toothIndex=%u, mapUpdate=%u\n",
              COMBTID__GET_COMBID(combTId), toothIndex, update);
    if (pCustomFreeList != nullptr &&
        (pCustomFreeList->pendingFreeListMapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE ||
         phyToothMap_IsUpdateLater(update, pCustomFreeList->pendingFreeListMapUpdate))) {
        pCustomFreeList->pendingFreeListMapUpdate = update;
    }
}

PhyToothIndex phyToothMap_PopToothFoundOnDev(PhyToothMap *pMap, CombTId *pCombTId)
{
    PhyToothIndex t = listPopHead(pMap, &pMap->toothAllocList);
    if (t != PHY_TOOTH_INDEX__INVALID) {
        *pCombTId = pMap->pCombTidArray[t].combTId;
    }
    return t;
}

void phyToothList_AddListAtHeadAndReset(PhyToothList *pDst, PhyToothList *pSrc, PhyToothMap *pMap)
{
    for (PhyToothIndex t = listPopHead(pMap, pSrc); t != PHY_TOOTH_INDEX__INVALID; t = listPopHead(pMap, pSrc)) {
        listPushHead(pMap, pDst, t);
    }
}

void phyToothMap_ReclaimFreeTeeth(PhyToothMap *pMap, PhyCustomPendToothList *pFreeTeeth)
{
    MapLockGuard guard(pMap);
    phyToothList_AddListAtHeadAndReset(&pMap->toothFreeList, &pFreeTeeth->pendingFreeTeeth, pMap);
}

// ---- Bring-up ---------------------------------------------------------------------------

Mos_RC phyToothMap_Init(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile, BOOL bNew)
{
    phyToothMap_Create(pMap, maxNumOfTeeth, mapOffset, pFile);
    if (bNew) {
        phyToothMap_BuildListsFromRecords(pMap);
        return file_Write(pFile, pMap->pCombTidArray, mapOffset, pMap->mapSizeInLbs, FILE_IO_TYPE__TOOTH_MAP, 0, 0);
    }
    RdIoFlags flags = {};
    if (file_Read(pFile, pMap->pCombTidArray, nullptr, mapOffset, pMap->mapSizeInLbs, FILE_IO_TYPE__TOOTH_MAP, TRUE,
                  0, 0, flags) != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    phyToothMap_BuildListsFromRecords(pMap);
    return MOS_RC__SUCCESS;
}

// ---- Hardening ---------------------------------------------------------------------------

namespace {

// One per chunk of a slice, after the slice's copies in its scratch buffer.
// The job of a run's first chunk carries the run's write; pErrors is set in
// the job of every chunk of an issued run, which marks it issued.
typedef struct _PhyToothMapHardenJob {
    MosAsyncIO_Req req; // first: the completion receives it
    PhyToothMap *pMap;
    MosUmt_Sem *pSem;
    UINT32 *pErrors;
} PhyToothMapHardenJob;

constexpr UINT32 kJobLbs(UINT32 numChunks)
{
    return (UINT32)((numChunks * sizeof(PhyToothMapHardenJob) + 511) / 512);
}
// The budget never holds less than this (tgt_mem__stmp_size_in_lbs); a slice
// takes at most a third of it, so other users of the budget are not starved
// while a large map is written.
constexpr UINT32 kSmallestScratchBudgetLbs = 32768;
static_assert(PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS * PHY_TOOTH_MAP__BITARR_GRN_LBS +
                      kJobLbs(PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS) <=
                  kSmallestScratchBudgetLbs / 3);

// Writes in flight before the issuing uthread offers to yield.
constexpr UINT32 kIssuesPerYield = 16;

BOOL isDirty(const PhyToothMap *pMap, UINT32 bit)
{
    return (pMap->memDirtyArray[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

void setDirtyRange(PhyToothMap *pMap, UINT32 firstBit, UINT32 lastBit, BOOL bSet)
{
    mosBit_SetResetBitsInBufRange(pMap->memDirtyArray, firstBit, lastBit, bSet);
}

UINT32 nextDirty(const PhyToothMap *pMap, UINT32 fromBit, UINT32 lastBit)
{
    if (fromBit > lastBit) {
        return MOS_BIT__NOT_FOUND;
    }
    return mosBit_GetNextSetBit(pMap->memDirtyArray, fromBit, lastBit);
}

UINT32 lastDirty(const PhyToothMap *pMap, UINT32 firstBit, UINT32 lastBit)
{
    for (UINT32 bit = lastBit + 1; bit-- > firstBit;) {
        if ((bit % 8) == 7 && bit >= firstBit + 7 && pMap->memDirtyArray[bit / 8] == 0) {
            bit -= 7; // a whole clean byte
            continue;
        }
        if (isDirty(pMap, bit)) {
            return bit;
        }
    }
    return MOS_BIT__NOT_FOUND;
}

UINT32 pendingUmts(const PhyToothMap *pMap)
{
    return pMap->diskRwLock.lock.waitersList.counter;
}

// The next chunk a list harden writes: from tooth *pTooth on along the
// list, the first tooth whose chunk lies in [firstBit, lastBit], is dirty
// and not yet issued in this slice.
UINT32 nextListChunk(PhyToothMap *pMap, PhyToothIndex *pTooth, UINT32 firstBit, UINT32 lastBit,
                     const PhyToothMapHardenJob *pJobs)
{
    for (PhyToothIndex t = *pTooth; t != PHY_TOOTH_INDEX__INVALID; t = node(pMap, t)->next) {
        UINT32 bit = phyToothMap_GetToothIndexBit(t);
        if (bit >= firstBit && bit <= lastBit && pJobs[bit - firstBit].pErrors == nullptr && isDirty(pMap, bit)) {
            *pTooth = t;
            return bit;
        }
    }
    return MOS_BIT__NOT_FOUND;
}

// The chunks [*pFirst, *pLast] of a slice that hold something to write:
// its dirty chunks, or with a list the dirty chunks of the list's teeth.
// FALSE when there are none.
BOOL trimSlice(PhyToothMap *pMap, PhyToothList *pList, UINT32 *pFirst, UINT32 *pLast)
{
    UINT32 first = MOS_BIT__NOT_FOUND;
    UINT32 last = MOS_BIT__NOT_FOUND;
    if (pList == nullptr) {
        first = nextDirty(pMap, *pFirst, *pLast);
        last = first == MOS_BIT__NOT_FOUND ? first : lastDirty(pMap, first, *pLast);
    } else {
        for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID; t = node(pMap, t)->next) {
            UINT32 bit = phyToothMap_GetToothIndexBit(t);
            if (bit < *pFirst || bit > *pLast || !isDirty(pMap, bit)) {
                continue;
            }
            first = (first == MOS_BIT__NOT_FOUND || bit < first) ? bit : first;
            last = (last == MOS_BIT__NOT_FOUND || bit > last) ? bit : last;
        }
    }
    if (first == MOS_BIT__NOT_FOUND) {
        return FALSE;
    }
    *pFirst = first;
    *pLast = last;
    return TRUE;
}

// One slice of a harden: its chunks, its scratch buffer (the copies, then
// one job per chunk) and what its writes have come to.
struct HardenSlice {
    PhyToothMap *pMap;
    PhyToothList *pList; // NULL: every dirty chunk of the slice
    BOOL bForceOneWrite;
    UINT32 firstBit;
    UINT32 lastBit;
    UINT32 bufLbs;
    UINT8 *pBuf;
    PhyToothMapHardenJob *pJobs;
    MosUmt_Sem sem;
    UINT32 errors; // failed writes, counted by the completions
    UINT32 issued;
    Mos_RC issueRc;
};

// The run that starts at curBit: the rest of the slice for one write, else
// curBit and the dirty chunks right after it that are not yet issued.
UINT32 runLength(const HardenSlice &slice, UINT32 curBit)
{
    if (slice.bForceOneWrite) {
        return slice.lastBit - curBit + 1;
    }
    UINT32 run = 1;
    while (curBit + run <= slice.lastBit && isDirty(slice.pMap, curBit + run) &&
           slice.pJobs[curBit + run - slice.firstBit].pErrors == nullptr) {
        run++;
    }
    return run;
}

// Copies one run of chunks into the slice's buffer and marks it issued
// (fast lock held), then issues its write without the fast lock.
void issueRun(HardenSlice &slice, UINT32 curBit, UINT32 run)
{
    PhyToothMap *pMap = slice.pMap;
    const UINT32 runLbs = run * PHY_TOOTH_MAP__BITARR_GRN_LBS;
    pMap->toothArrayHardenInLbs += runLbs;
    if (runLbs > pMap->toothArrayHardenMaxInLbs) {
        pMap->toothArrayHardenMaxInLbs = runLbs;
    }
    setDirtyRange(pMap, curBit, curBit + run - 1, FALSE);
    UINT8 *pCopy = slice.pBuf + (UINT64)(curBit - slice.firstBit) * PHY_TOOTH_MAP__CHUNK_BYTES;
    memcpy(pCopy, reinterpret_cast<UINT8 *>(pMap->pCombTidArray) + (UINT64)curBit * PHY_TOOTH_MAP__CHUNK_BYTES,
           (UINT64)run * PHY_TOOTH_MAP__CHUNK_BYTES);
    for (UINT32 c = curBit; c < curBit + run; c++) {
        slice.pJobs[c - slice.firstBit].pErrors = &slice.errors;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED,
              "Hardening ToothID array: firstBit=%u, lastBit=%u, curBit=%u, numSeqBits=%u, writeSizeLbs=%u, "
              "mapHardenedUpdate=%u, currMapUpdate=%u, pendingUMT's:%u\n",
              slice.firstBit, slice.lastBit, curBit, run, runLbs, pMap->mapHardenedUpdate, pMap->mapUpdates,
              pendingUmts(pMap));
    PhyToothMapHardenJob *pJob = &slice.pJobs[curBit - slice.firstBit];
    pJob->pMap = pMap;
    pJob->pSem = &slice.sem;
    mosFastlockBase_Release(&pMap->mapFastlock);
    slice.issueRc = file_WriteAsync(pMap->pFile, &pJob->req, phyToothMap_HardenJobCK, pCopy,
                                    pMap->mapOffsetInLbs + (UINT64)curBit * PHY_TOOTH_MAP__BITARR_GRN_LBS, runLbs,
                                    TRUE, FILE_IO_TYPE__TOOTH_MAP);
    if (slice.issueRc == MOS_RC__PENDING && ++slice.issued % kIssuesPerYield == 0) {
        mosUmt_YieldIfShould();
    }
    mosFastlockBase_Acquire(&pMap->mapFastlock);
}

// Issues every run of the slice, fast lock held (released around each
// issue); stops at the first issue that fails.
void issueRuns(HardenSlice &slice, PhyToothIndex firstTooth)
{
    PhyToothIndex curTooth = firstTooth;
    UINT32 curBit = slice.pList != nullptr
                        ? nextListChunk(slice.pMap, &curTooth, slice.firstBit, slice.lastBit, slice.pJobs)
                        : slice.firstBit;
    while (curBit != MOS_BIT__NOT_FOUND && curBit <= slice.lastBit) {
        UINT32 run = runLength(slice, curBit);
        MOS_ASSERT(curBit + run - 1 <= slice.lastBit);
        issueRun(slice, curBit, run);
        if (slice.issueRc != MOS_RC__PENDING || curBit + run - 1 >= slice.lastBit) {
            return;
        }
        if (slice.pList != nullptr) {
            curTooth = node(slice.pMap, curTooth)->next;
            curBit = nextListChunk(slice.pMap, &curTooth, slice.firstBit, slice.lastBit, slice.pJobs);
        } else {
            curBit = nextDirty(slice.pMap, curBit + run, slice.lastBit);
        }
    }
}

// Writes the wanted chunks of [firstBit, lastBit] (at most one slice) from
// one scratch buffer and waits for the writes. Entered and left with the
// fast lock held (released meanwhile) and diskRwLock held for writing.
BOOL hardenSlice(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex firstTooth, BOOL bForceOneWrite,
                 UINT32 firstBit, UINT32 lastBit)
{
    const UINT32 numBits = lastBit - firstBit + 1;
    MOS_ASSERT(numBits <= PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS);
    HardenSlice slice = {pMap, pList, bForceOneWrite, firstBit, lastBit, 0, nullptr, nullptr, {}, 0, 0,
                         MOS_RC__PENDING};
    slice.bufLbs = numBits * PHY_TOOTH_MAP__BITARR_GRN_LBS + kJobLbs(numBits);

    mosFastlockBase_Release(&pMap->mapFastlock);
    slice.pBuf = static_cast<UINT8 *>(stmp_Allocate(&stmp_g, slice.bufLbs, TRUE, TRUE));
    MOS_ASSERT_DESC(slice.pBuf != nullptr, "no scratch buffer for a tooth map harden");
    slice.pJobs = reinterpret_cast<PhyToothMapHardenJob *>(slice.pBuf + (UINT64)numBits * PHY_TOOTH_MAP__CHUNK_BYTES);
    memset(static_cast<void *>(slice.pJobs), 0, numBits * sizeof(PhyToothMapHardenJob));
    mosUmtSem_Init(&slice.sem);
    mosFastlockBase_Acquire(&pMap->mapFastlock);

    issueRuns(slice, firstTooth);
    mosFastlockBase_Release(&pMap->mapFastlock);

    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Waiting for %u async writes to complete.\n", slice.issued);
    if (slice.issued != 0) {
        Mos_RC rc = mosUmtSem_DecTimed(&slice.sem, slice.issued, 0);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "tooth map harden wait failed");
    }
    UINT32 failed = __atomic_load_n(&slice.errors, __ATOMIC_ACQUIRE);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "%u async writes completed with %u errors.\n", slice.issued, failed);
    mosUmtSem_Destroy(&slice.sem);
    stmp_Free(&stmp_g, slice.pBuf, slice.bufLbs, TRUE);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    return slice.issueRc == MOS_RC__PENDING && failed == 0;
}

BOOL nothingToHarden(const PhyToothMap *pMap, UINT32 mapUpdate)
{
    return !pMap->bNeedHarden ||
           (mapUpdate != PHY_TOOTH_MAP__UNKNOWN_UPDATE && !phyToothMap_IsUpdateLater(mapUpdate, pMap->mapHardenedUpdate));
}

// "Skip hardening: " with the reason before and after the map's numbers.
void traceSkip(const PhyToothMap *pMap, const char *pBefore = "", const char *pAfter = "")
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH,
              "Skip hardening: %smapHardenedUpdate=%u, currMapUpdate=%u bNeedHarden=%s%s\n", pBefore,
              pMap->mapHardenedUpdate, pMap->mapUpdates, pMap->bNeedHarden ? "TRUE" : "FALSE", pAfter);
}

void releaseAll(PhyToothMap *pMap)
{
    mosFastlockBase_Release(&pMap->mapFastlock);
    mosUmtRWLock_ReleaseWriteLock(&pMap->diskRwLock);
}

// The second half of every entry test: with diskRwLock for writing and the
// fast lock, is there still something to do? Returns TRUE holding both,
// FALSE holding neither (another harden did the work meanwhile).
BOOL takeHardenLocks(PhyToothMap *pMap, UINT32 mapUpdate)
{
    mosUmtRWLock_AcquireWriteLock(&pMap->diskRwLock);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    if (nothingToHarden(pMap, mapUpdate)) {
        traceSkip(pMap);
        releaseAll(pMap);
        return FALSE;
    }
    return TRUE;
}

// The first half: with the read lock and the fast lock. Returns TRUE when
// there is nothing to do; holds nothing either way.
BOOL readCheckNothing(PhyToothMap *pMap, UINT32 mapUpdate)
{
    mosUmtRWLock_AcquireReadLock(&pMap->diskRwLock);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    BOOL bNothing = nothingToHarden(pMap, mapUpdate);
    if (bNothing) {
        traceSkip(pMap);
    }
    mosFastlockBase_Release(&pMap->mapFastlock);
    mosUmtRWLock_ReleaseReadLock(&pMap->diskRwLock);
    return bNothing;
}

// What a pending list holds: its teeth, those in dirty chunks, their lowest
// and highest chunk, and the tooth of the lowest (the last met of several).
struct ListSurvey {
    UINT32 numTeeth;
    UINT32 dirty;
    UINT32 firstBit;
    UINT32 lastBit;
    PhyToothIndex lowest;
};

ListSurvey surveyList(PhyToothMap *pMap, const PhyToothList *pList)
{
    ListSurvey survey = {0, 0, MOS_BIT__NOT_FOUND, 0, PHY_TOOTH_INDEX__INVALID};
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID; t = node(pMap, t)->next) {
        survey.numTeeth++;
        UINT32 bit = phyToothMap_GetToothIndexBit(t);
        if (!isDirty(pMap, bit)) {
            continue;
        }
        survey.dirty++;
        if (survey.firstBit == MOS_BIT__NOT_FOUND || bit <= survey.firstBit) {
            survey.firstBit = bit;
            survey.lowest = t;
        }
        survey.lastBit = bit > survey.lastBit ? bit : survey.lastBit;
    }
    return survey;
}

} // namespace

void phyToothMap_HardenJobCK(MosAsyncObj *pAsyncObj)
{
    PhyToothMapHardenJob *pJob = reinterpret_cast<PhyToothMapHardenJob *>(pAsyncObj);
    file_UpdateLastIoEndTick(pJob->pMap->pFile);
    if (!mosAsyncIOReq_IsSuccess(&pJob->req)) {
        __atomic_add_fetch(pJob->pErrors, 1, __ATOMIC_ACQ_REL);
    }
    // The harden frees the jobs once signalled: nothing of the job after this.
    mosUmtSem_IncInter(pJob->pSem, 1, TRUE);
}

BOOL phyToothMap_HardenIntern(PhyToothMap *pMap, UINT32 mapUpdate, PhyToothList *pListToHarden,
                              PhyToothIndex firstToothIndex, BOOL bForceOneWrite, UINT32 firstBit, UINT32 lastBit,
                              BOOL bIsHardenAll)
{
    if (bIsHardenAll) {
        firstBit = nextDirty(pMap, 0, pMap->numOfDirtyBits - 1);
        if (firstBit == MOS_BIT__NOT_FOUND) {
            traceSkip(pMap, "", ", firstBit invalid");
            pMap->bNeedHarden = FALSE;
            releaseAll(pMap);
            return TRUE;
        }
        lastBit = lastDirty(pMap, firstBit, pMap->numOfDirtyBits - 1);
    }
    MOS_ASSERT(firstBit <= lastBit && lastBit < pMap->numOfDirtyBits);
    const UINT32 numBits = lastBit - firstBit + 1;
    MOS_ASSERT_DESC((UINT64)numBits * PHY_TOOTH_MAP__BITARR_GRN_LBS <= pMap->mapSizeInLbs, "harden span past the map");
    pMap->toothArrayHardens++;
    if (bIsHardenAll) {
        pMap->bNeedHarden = FALSE;
    }
    const UINT32 snapshot = pMap->mapUpdates;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED,
              "Hardening ToothID array: firstBit=%u, lastBit=%u, writeSizeLbs=%u, bForceOneWrite=%s, "
              "mapHardenedUpdate=%u, currMapUpdate=%u, pendingUMT's:%u\n",
              firstBit, lastBit, numBits * PHY_TOOTH_MAP__BITARR_GRN_LBS, bForceOneWrite ? "TRUE" : "FALSE",
              pMap->mapHardenedUpdate, snapshot, pendingUmts(pMap));

    BOOL bOk = TRUE;
    for (UINT64 slice = firstBit; bOk && slice <= lastBit; slice += PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS) {
        UINT32 sliceFirst = (UINT32)slice;
        UINT32 sliceLast = (UINT32)(slice + PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS - 1 < lastBit
                                        ? slice + PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS - 1
                                        : lastBit);
        if (trimSlice(pMap, pListToHarden, &sliceFirst, &sliceLast)) {
            bOk = hardenSlice(pMap, pListToHarden, firstToothIndex, bForceOneWrite, sliceFirst, sliceLast);
        }
    }
    if (!bOk) {
        pMap->bNeedHarden = TRUE;
        setDirtyRange(pMap, firstBit, lastBit, TRUE);
    } else if (mapUpdate != PHY_TOOTH_MAP__UNKNOWN_UPDATE && bIsHardenAll) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Hardened ToothID array: mapHardenedUpdate=%u->%u], pendingUMT's:%u\n",
                  pMap->mapHardenedUpdate, snapshot, pendingUmts(pMap));
        pMap->mapHardenedUpdate = snapshot;
    }
    releaseAll(pMap);
    return bOk;
}

BOOL phyToothMap_HardenAll(PhyToothMap *pMap, UINT32 mapUpdate, BOOL bForceOneWrite)
{
    if (mapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE) {
        mosFastlockBase_Acquire(&pMap->mapFastlock);
        mapUpdate = pMap->mapUpdates;
        mosFastlockBase_Release(&pMap->mapFastlock);
    }
    if (readCheckNothing(pMap, mapUpdate) || !takeHardenLocks(pMap, mapUpdate)) {
        return TRUE;
    }
    return phyToothMap_HardenIntern(pMap, mapUpdate, nullptr, PHY_TOOTH_INDEX__INVALID, bForceOneWrite, 0, 0, TRUE);
}

BOOL phyToothMap_HardenTeeth(PhyToothMap *pMap, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr,
                             UINT32 numOfTeeth)
{
    mosUmtRWLock_AcquireReadLock(&pMap->diskRwLock);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    BOOL bAnyDirty = FALSE;
    if (!nothingToHarden(pMap, mapUpdate)) {
        for (UINT32 i = 0; i < numOfTeeth && !bAnyDirty; i++) {
            MOS_ASSERT(pTeethIndexArr[i] < pMap->maxNumOfTeeth);
            bAnyDirty = isDirty(pMap, phyToothMap_GetToothIndexBit(pTeethIndexArr[i]));
        }
    }
    if (!bAnyDirty) {
        traceSkip(pMap, "all the given teeth are hardened. ");
    }
    mosFastlockBase_Release(&pMap->mapFastlock);
    mosUmtRWLock_ReleaseReadLock(&pMap->diskRwLock);
    if (!bAnyDirty || !takeHardenLocks(pMap, mapUpdate)) {
        return TRUE;
    }

    UINT8 *pChunk = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(PHY_TOOTH_MAP__CHUNK_BYTES));
    BOOL bOk = TRUE;
    for (UINT32 i = 0; i < numOfTeeth && bOk; i++) {
        UINT32 bit = phyToothMap_GetToothIndexBit(pTeethIndexArr[i]);
        if (!isDirty(pMap, bit)) {
            continue;
        }
        setDirtyRange(pMap, bit, bit, FALSE);
        memcpy(pChunk, reinterpret_cast<UINT8 *>(pMap->pCombTidArray) + (UINT64)bit * PHY_TOOTH_MAP__CHUNK_BYTES,
               PHY_TOOTH_MAP__CHUNK_BYTES);
        mosFastlockBase_Release(&pMap->mapFastlock);
        Mos_RC rc = file_Write(pMap->pFile, pChunk, pMap->mapOffsetInLbs + (UINT64)bit * PHY_TOOTH_MAP__BITARR_GRN_LBS,
                               PHY_TOOTH_MAP__BITARR_GRN_LBS, FILE_IO_TYPE__TOOTH_MAP, 0, 0);
        mosFastlockBase_Acquire(&pMap->mapFastlock);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED,
                  "Hardening ToothID array: mapBit=%u, sizeInLbs=%u, mapHardenedUpdate=%u, pendingUMT's:%u\n", bit,
                  PHY_TOOTH_MAP__BITARR_GRN_LBS, pMap->mapHardenedUpdate, pendingUmts(pMap));
        if (rc != MOS_RC__SUCCESS) {
            setDirtyRange(pMap, bit, bit, TRUE);
            MOS_ERROR(MOS_COMP_TGT_PHY,
                      "Failed hardening ToothID array: mapBit=%u, sizeInLbs=%u, toothIndex=%u, mapHardenedUpdate=%u, "
                      "pendingUMT's:%u\n",
                      bit, PHY_TOOTH_MAP__BITARR_GRN_LBS, pTeethIndexArr[i], pMap->mapHardenedUpdate,
                      pendingUmts(pMap));
            bOk = FALSE;
        }
    }
    releaseAll(pMap);
    mos_FreePageAligned(pChunk);
    return bOk;
}

BOOL phyToothMap_HardenTeethInList(PhyToothMap *pMap, PhyCustomPendToothList *pPendToothList,
                                   BOOL bAttemptOneWrite)
{
    PhyToothList *pList = &pPendToothList->pendingFreeTeeth;
    mosUmtRWLock_AcquireReadLock(&pMap->diskRwLock);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    const UINT32 update = pPendToothList->pendingFreeListMapUpdate;
    if (nothingToHarden(pMap, update) || phyToothList_IsEmpty(pList)) {
        traceSkip(pMap);
        mosFastlockBase_Release(&pMap->mapFastlock);
        mosUmtRWLock_ReleaseReadLock(&pMap->diskRwLock);
        return TRUE;
    }
    const ListSurvey survey = surveyList(pMap, pList);
    if (survey.dirty != 0) {
        // The first run starts at the head, the lowest dirty chunk.
        listUnlink(pMap, pList, survey.lowest);
        listPushHead(pMap, pList, survey.lowest);
    } else {
        traceSkip(pMap, "all given teeth are hardened. ");
    }
    mosFastlockBase_Release(&pMap->mapFastlock);
    mosUmtRWLock_ReleaseReadLock(&pMap->diskRwLock);
    if (survey.dirty == 0) {
        return TRUE;
    }

    const BOOL bManyIos = survey.dirty > tgtInitParam_G.phyToothMapHardenNumIosThreshold;
    const UINT64 allThreshold = bAttemptOneWrite ? tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllHDD
                                                 : tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllSSD;
    const BOOL bForceOneWrite = bAttemptOneWrite && bManyIos;
    if (!takeHardenLocks(pMap, update)) {
        return TRUE;
    }
    if (survey.numTeeth > allThreshold) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Treating harden list as harden all due to %u num of teeth\n",
                  survey.numTeeth);
        return phyToothMap_HardenIntern(pMap, update, nullptr, PHY_TOOTH_INDEX__INVALID, bForceOneWrite, 0, 0, TRUE);
    }
    return phyToothMap_HardenIntern(pMap, update, pList, phyToothList_GetFirst(pList), bForceOneWrite,
                                    survey.firstBit, survey.lastBit, FALSE);
}

// ---- Dump stream ------------------------------------------------------------------------

namespace {

// The map of a device in a page-aligned buffer, released with the object.
struct MapImage {
    MapImage(UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth) : sizeInLbs(phyToothMap_SizeInLbs(maxNumOfTeeth))
    {
        MOS_ASSERT_DESC(sizeInLbs <= maxSizeInLbs, "tooth map larger than its region");
        pRecords = static_cast<PhyToothData *>(mos_AllocPageAligned((UINT64)sizeInLbs * 512));
        if (pRecords != nullptr) {
            memset(static_cast<void *>(pRecords), 0, (UINT64)sizeInLbs * 512);
        }
    }
    ~MapImage() { mos_FreePageAligned(pRecords); }
    MapImage(const MapImage &) = delete;
    MapImage &operator=(const MapImage &) = delete;

    UINT32 sizeInLbs;
    PhyToothData *pRecords;
};

template <typename T>
BOOL streamPut(FILE *pFile, UINT32 key, const T &value)
{
    return fwrite(&key, sizeof(key), 1, pFile) == 1 && fwrite(&value, sizeof(value), 1, pFile) == 1;
}

} // namespace

Mos_RC phyToothMap_Dump(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile,
                        FILE *pOutFile)
{
    MapImage map(maxSizeInLbs, maxNumOfTeeth);
    if (map.pRecords == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    RdIoFlags flags = {};
    if (file_Read(pDevFile, map.pRecords, nullptr, mapOffset, map.sizeInLbs, FILE_IO_TYPE__TOOTH_MAP, TRUE, 0, 0,
                  flags) != MOS_RC__SUCCESS) {
        return MOS_RC__IO_HARD_ERROR;
    }
    UINT32 key = PHY_DEV_KEY__TEETH_AREA_ST;
    BOOL bOk = fwrite(&key, sizeof(key), 1, pOutFile) == 1;
    for (UINT32 i = maxNumOfTeeth; bOk && i-- > 0;) {
        const PhyToothData rec = map.pRecords[i];
        if (rec.combTId != 0) {
            bOk = streamPut(pOutFile, PHY_DEV_KEY__COMBT_ID, rec.combTId) &&
                  streamPut(pOutFile, PHY_DEV_KEY__VTO, rec.devVto.vtoId) &&
                  streamPut(pOutFile, PHY_DEV_KEY__TOOTH_TIME, rec.devVto.time);
        }
    }
    key = PHY_DEV_KEY__TEETH_AREA_EN;
    bOk = bOk && fwrite(&key, sizeof(key), 1, pOutFile) == 1;
    return bOk ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
}

Mos_RC phyToothMap_Copy(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile, FILE *pInFile,
                        BOOL bValidateOnly)
{
    MapImage map(maxSizeInLbs, maxNumOfTeeth);
    if (map.pRecords == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    UINT32 filled = 0;
    UINT32 key = 0;
    while (fread(&key, sizeof(key), 1, pInFile) == 1) {
        if (key == PHY_DEV_KEY__TEETH_AREA_EN) {
            continue;
        }
        BOOL bOk = FALSE;
        if (key == PHY_DEV_KEY__COMBT_ID) {
            bOk = filled < maxNumOfTeeth && fread(&map.pRecords[filled].combTId, sizeof(CombTId), 1, pInFile) == 1;
            filled++;
        } else if (key == PHY_DEV_KEY__VTO || key == PHY_DEV_KEY__TOOTH_TIME) {
            UINT32 value = 0;
            bOk = filled != 0 && fread(&value, sizeof(value), 1, pInFile) == 1;
            if (bOk && key == PHY_DEV_KEY__VTO) {
                map.pRecords[filled - 1].devVto.vtoId = value;
            } else if (bOk) {
                map.pRecords[filled - 1].devVto.time = value;
            }
        }
        if (!bOk) {
            MOS_ERROR(MOS_COMP_TGT_PHY, "Bad tooth map stream: key %u after %u records\n", key, filled);
            return MOS_RC__ERROR;
        }
    }
    if (!feof(pInFile)) {
        return MOS_RC__ERROR;
    }
    if (bValidateOnly) {
        return MOS_RC__SUCCESS;
    }
    return file_Write(pDevFile, map.pRecords, mapOffset, map.sizeInLbs, FILE_IO_TYPE__TOOTH_MAP, 0, 0);
}
