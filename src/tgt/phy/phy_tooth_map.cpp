// The tooth map in memory: list anchors and nodes, reserve accounting,
// allocation and free, bring-up. Hardening is in phy_tooth_map_harden.cpp,
// the dump stream in phy_tooth_map_dump.cpp.
#include "phy/phy_tooth_map.h"

#include <cstring>

#include "bm/bits.h"
#include "file/file.h"
#include "mos_assert.h"
#include "mos_trace_conf.h"
#include "phy/phy_tooth_map_list.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// ---- List anchors -------------------------------------------------------------

namespace {

// Keeps a record and a list node for each tooth and moves teeth between the free list, position
// lists and pending-free lists. A tooth is popped off the free list, counted, stamped and linked
// into a position list by version; a free clears its comb and pushes it back. A changed record
// marks its chunk dirty and, except on rollback, takes an update number that tells pending lists
// how far the map must be hardened. After bring-up, records, links and counts change under the
// map's fast lock, while the iterator count relies on atomic operations alone.
constexpr UINT32 kFirstMask = 0x1FFFFFFFu;   // bits 0..28 of firstWord
constexpr UINT32 kIterShift = 29;            // activeIter: bits 29..31 of firstWord
constexpr UINT32 kLastMask = 0x3FFFFFFFu;    // bits 0..29 of lastWord
constexpr UINT32 kThinBit = 0x80000000u;     // bit 31 of lastWord

// The all-ones field is the empty marker, so PHY_TOOTH_INDEX__INVALID passes through the mask
// unchanged and compares equal when read back.
static_assert(PHY_TOOTH_INDEX__INVALID == kFirstMask);
// The count has 3 bits and so ends at 7; a larger limit would let an added iterator carry out of
// the word.
static_assert(TOOTH_LIST_MAX_CONCURRENT_ITER < (1u << (32 - kIterShift)));

// The fast lock of the map guards first; the iterator count beside it is
// changed by the comb iterators without that lock, so both sides change the
// word only by compare-and-swap of the whole word.
void listSetFirst(PhyToothList *pList, PhyToothIndex first)
{
    UINT32 old = __atomic_load_n(&pList->firstWord, __ATOMIC_RELAXED);
    UINT32 want;
    do {
        // Computed afresh from the reloaded word after a failed exchange, so an iterator that
        // started meanwhile stays counted. With two iterators and first 5 the word is 0x40000005;
        // setting first to 9 gives 0x40000009.
        want = (old & ~kFirstMask) | (first & kFirstMask);
    } while (!__atomic_compare_exchange_n(&pList->firstWord, &old, want, TRUE, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
}

void listSetLast(PhyToothList *pList, PhyToothIndex last)
{
    // A plain read and write, hence the need for the fast lock. Bits 30 and 31 are kept, so the
    // thin flag outlives the last tooth of the list, which accountLeave depends on.
    pList->lastWord = (pList->lastWord & ~kLastMask) | (last & kLastMask);
}

void listSetThin(PhyToothList *pList, BOOL bThin)
{
    pList->lastWord = bThin ? (pList->lastWord | kThinBit) : (pList->lastWord & ~kThinBit);
}

} // namespace

void phyToothList_Reset(PhyToothList *pList)
{
    // Stores the whole word, iterator count included. No iterator may be walking the list, or its
    // IterEnd would find a count of zero and assert.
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
    // The field is one bit wider than first, so 30 ones are a second pattern for no tooth, mapped
    // here to the value callers compare with.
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
        // Tested on the same value the exchange expects, so two threads cannot both take the last
        // place. Adding 1 << 29 leaves the first index in the low bits alone.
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
    // The fetch returns the word from before the subtraction, so zero here means an end without a
    // matching start.
    MOS_ASSERT_DESC((old >> kIterShift) != 0, "tooth list iterator count underflow");
}

// ---- Nodes --------------------------------------------------------------------

PhyToothNode *phyToothMap_Node(PhyToothMap *pMap, PhyToothIndex t)
{
    // Stops PHY_TOOTH_INDEX__INVALID as well, so callers must test for the end of a list before
    // they ask for a node.
    MOS_ASSERT(t < pMap->maxNumOfTeeth);
    return &pMap->pTeethArray[t];
}

// The tooth's own links are written before the link that makes it
// reachable from the anchor.
void phyToothMap_ListPushHead(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t)
{
    PhyToothIndex first = phyToothList_GetFirst(pList);
    PhyToothNode *pNode = phyToothMap_Node(pMap, t);
    pNode->prev = PHY_TOOTH_INDEX__INVALID;
    pNode->next = first;
    if (first == PHY_TOOTH_INDEX__INVALID) {
        // In an empty list the new head is also the tail; first and last have to leave the empty
        // state together.
        listSetLast(pList, t);
    } else {
        phyToothMap_Node(pMap, first)->prev = t;
    }
    listSetFirst(pList, t);
}

// The caller must pass the list that holds t, as membership is checked only where t is an end of
// it. A sole tooth takes both end branches, which leaves first and last at
// PHY_TOOTH_INDEX__INVALID, the empty state.
void phyToothMap_ListUnlink(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t)
{
    PhyToothNode *pNode = phyToothMap_Node(pMap, t);
    PhyToothIndex prev = pNode->prev;
    PhyToothIndex next = pNode->next;
    if (prev == PHY_TOOTH_INDEX__INVALID) {
        MOS_ASSERT_DESC(phyToothList_GetFirst(pList) == t, "tooth is not on the list");
        listSetFirst(pList, next);
    } else {
        phyToothMap_Node(pMap, prev)->next = next;
    }
    if (next == PHY_TOOTH_INDEX__INVALID) {
        MOS_ASSERT_DESC(phyToothList_GetLast(pList) == t, "tooth is not on the list");
        listSetLast(pList, prev);
    } else {
        phyToothMap_Node(pMap, next)->prev = prev;
    }
    pNode->next = PHY_TOOTH_INDEX__INVALID;
    pNode->prev = PHY_TOOTH_INDEX__INVALID;
}

namespace {

PhyToothIndex listPopHead(PhyToothMap *pMap, PhyToothList *pList)
{
    PhyToothIndex t = phyToothList_GetFirst(pList);
    if (t != PHY_TOOTH_INDEX__INVALID) {
        phyToothMap_ListUnlink(pMap, pList, t);
    }
    return t;
}

// Orders by time, then by vtoId: time 10 with vtoId 7 comes before time 20 with vtoId 1, which
// comes before time 20 with vtoId 2. Equal stamps are not before each other.
BOOL vtoBefore(const VtoOnDev &a, const VtoOnDev &b)
{
    return a.time < b.time || (a.time == b.time && a.vtoId < b.vtoId);
}

void markDirty(PhyToothMap *pMap, PhyToothIndex t)
{
    // Tooth 300 gives bit 1, the chunk with the records of teeth 256 to 511, so a harden for one
    // of them writes all of them.
    UINT32 bit = phyToothMap_GetToothIndexBit(t);
    MOS_ASSERT(bit < pMap->numOfDirtyBits);
    pMap->bNeedHarden = TRUE;
    (void)bits_SetBit(pMap->memDirtyArray, bit);
}

UINT32 nextUpdate(PhyToothMap *pMap)
{
    pMap->mapUpdates++;
    // Zero stands for no particular update, so the number after 0xFFFFFFFF is 1.
    if (pMap->mapUpdates == PHY_TOOTH_MAP__UNKNOWN_UPDATE) {
        pMap->mapUpdates = 1;
    }
    return pMap->mapUpdates;
}

// Counts a tooth that joins pList as a base tooth (empty list) or a
// snapshot tooth; TRUE for a base tooth.
BOOL accountJoin(PhyToothMap *pMap, PhyToothList *pList, BOOL bThin)
{
    // Must run before the tooth is linked, since the empty list is what marks a base tooth. For a
    // snapshot tooth bThin has no effect, and the list keeps the flag of its base tooth.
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
    // Must run after the unlink. What remains decides, not which tooth left: taking the oldest of
    // three counts off a snapshot tooth, because the next one now serves as base. The base count
    // drops when the list becomes empty.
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
    // With a reserve of 10, 3 thin base teeth and 6 snapshot teeth, 9 < 10 admits one more and the
    // next is refused. A remainder of 1 already refuses at 9.
    return pMap->currThinBaseTeeth + remainder + pMap->currSnapTeeth < pMap->snapReservedTeeth;
}

BOOL needsReserve(const PhyToothList *pList, BOOL bThin)
{
    // The one case outside the reserve is a position's first tooth when it is not thin.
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
    // The stamp must be in the record by now, because the insertion reads its sort key from there.
    phyToothMap_AddToothToList(pMap, t, pList);
    markDirty(pMap, t);
    UINT32 update = bCountUpdate ? nextUpdate(pMap) : PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    if (tgtInitParam_G.bDit && time != 1) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate tooth %u comb %lx offset %u, %u) %u (dit)\n", t, combId,
                  toothInComb, vtoId, time);
    }
    return update;
}

// Holds the fast lock for a scope, so early returns release it too. Copying is deleted because a
// copy's destructor would release the lock a second time.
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
    // Rounds up to whole LBs, then to whole chunks, the unit of hardening: 300 teeth take 4800
    // bytes, which is 10 LB and so 16 LB.
    UINT64 lbs = (maxNumOfTeeth * sizeof(PhyToothData) + 511) / 512;
    lbs = (lbs + PHY_TOOTH_MAP__BITARR_GRN_LBS - 1) / PHY_TOOTH_MAP__BITARR_GRN_LBS * PHY_TOOTH_MAP__BITARR_GRN_LBS;
    // Capped rather than cut to 32 bits, which could turn an enormous count into a small,
    // plausible size.
    return lbs > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)lbs;
}

BOOL phyToothMap_IsUpdateLater(UINT32 a, UINT32 b)
{
    // The signed difference keeps the order across the wrap: 2 is later than 0xFFFFFFFF, the
    // difference being 3. This holds while the two are less than 2^31 apart; equal numbers are not
    // later.
    return (INT32)(a - b) > 0;
}

void phyToothMap_Create(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile)
{
    // Clears the counts and snapReservedTeeth as well, so until a reserve is set, thin and
    // snapshot teeth are refused unless forced.
    memset(pMap, 0, sizeof(*pMap));
    pMap->bInit = TRUE;
    mosFastlock_Create(&pMap->mapFastlock, 0);
    mosUmtRWLock_Init(&pMap->diskRwLock);
    pMap->pFile = pFile;
    pMap->mapOffsetInLbs = mapOffset;
    pMap->maxNumOfTeeth = maxNumOfTeeth;
    pMap->mapSizeInLbs = phyToothMap_SizeInLbs(maxNumOfTeeth);
    // This limit also bounds the indexes: 401408 LB hold 12845056 records, so a valid index stays
    // far below PHY_TOOTH_INDEX__INVALID and fits the 29 bits of first.
    MOS_ASSERT_DESC(pMap->mapSizeInLbs <= PHY_TOOTH_MAP__MAX_SIZE_IN_LBS, "tooth map larger than its region");

    pMap->numOfDirtyBits = (pMap->mapSizeInLbs + PHY_TOOTH_MAP__BITARR_GRN_LBS - 1) / PHY_TOOTH_MAP__BITARR_GRN_LBS;
    UINT32 dirtyBytes = (pMap->numOfDirtyBits + 7) / 8;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u B, for Dirty array\n", dirtyBytes);
    pMap->memDirtyArray = static_cast<UINT8 *>(mos_MemCalloc(dirtyBytes, dirtyBytes, __func__, FALSE));

    UINT64 nodeBytes = (UINT64)(maxNumOfTeeth == 0 ? 1 : maxNumOfTeeth) * sizeof(PhyToothNode);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u KB, for in memory tooth array - D1\n",
              (UINT32)(nodeBytes / 1024));
    pMap->pTeethArray = static_cast<PhyToothNode *>(mos_MemMalloc(nodeBytes, nodeBytes, __func__, FALSE));
    // Sized by the map region and not by the tooth count, because phyToothMap_Init reads the
    // region whole, up to the end of its last chunk.
    UINT64 recordBytes = (UINT64)pMap->mapSizeInLbs * 512;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Allocate %u KB, for harden tooth array - D2\n",
              (UINT32)(recordBytes / 1024));
    // Zero from its own mapping: a new device's map is all zeros and is
    // touched only where teeth are taken, and a known device's map is read
    // over it. Zeroing it here would fault in every page of a map of up to
    // 196 MiB at each bring-up.
    pMap->pCombTidArray = static_cast<PhyToothData *>(mos_AllocZeroedPagesOrPanic(recordBytes));
    pMap->bNeedHarden = FALSE;
    // Zeroed anchors would read as lists that start at tooth 0, so both need an explicit reset
    // after the memset.
    phyToothList_Reset(&pMap->toothFreeList);
    phyToothList_Reset(&pMap->toothAllocList);
}

void phyToothMap_BuildListsFromRecords(PhyToothMap *pMap)
{
    MOS_ASSERT(phyToothList_IsEmpty(&pMap->toothFreeList) && phyToothList_IsEmpty(&pMap->toothAllocList));
    // The test i-- > 0 visits the last index down to 0 without an unsigned wrap, and nothing when
    // there are no teeth. If records 0 and 2 of four are free, the free list becomes 0, 2 and
    // toothAllocList 1, 3.
    for (UINT32 i = pMap->maxNumOfTeeth; i-- > 0;) {
        const PhyToothData &rec = pMap->pCombTidArray[i];
        // The comb field alone decides, as a freed record still carries its old stamp.
        if (rec.combTId == 0) {
            phyToothMap_ListPushHead(pMap, &pMap->toothFreeList, i);
            continue;
        }
        if (tgtInitParam_G.bDit) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found tooth %u comb %lx offset %u time %d vtoId %d\n", i,
                      COMBTID__GET_COMBID(rec.combTId), COMBTID__GET_OFFSET(rec.combTId), (int)rec.devVto.time,
                      (int)rec.devVto.vtoId);
        }
        // Not counted yet: phyToothMap_AllocToothSpecific does that when the tooth's comb takes
        // it.
        phyToothMap_ListPushHead(pMap, &pMap->toothAllocList, i);
    }
}

void phyToothMap_Destroy(PhyToothMap *pMap)
{
    MOS_ASSERT_DESC(pMap->currSnapTeeth == 0 && pMap->currBaseTeeth == 0 && pMap->currThinBaseTeeth == 0,
                    "tooth map destroyed while teeth are counted");
    // The final memset clears bInit, so a second destroy returns here.
    if (!pMap->bInit) {
        return;
    }
    // Needs the same size as the allocation, so it has to come before the memset wipes
    // mapSizeInLbs. pFile stays open, as the map does not own it.
    mos_FreeZeroedPages(pMap->pCombTidArray, (UINT64)pMap->mapSizeInLbs * 512);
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
    // A stamp that is not before the last one is appended without a walk. Otherwise the walk stops
    // at the first later version: with times 10, 20 and 30 on the list, 25 goes in front of 30,
    // while 40 is appended.
    if (last != PHY_TOOTH_INDEX__INVALID && vtoBefore(v, pMap->pCombTidArray[last].devVto)) {
        PhyToothIndex c = phyToothList_GetFirst(pList);
        MOS_ASSERT_DESC(c != PHY_TOOTH_INDEX__INVALID, "tooth list with a last but no first");
        for (; c != PHY_TOOTH_INDEX__INVALID; c = phyToothMap_Node(pMap, c)->next) {
            const VtoOnDev &cv = pMap->pCombTidArray[c].devVto;
            MOS_ASSERT_DESC(!(cv.time == v.time && cv.vtoId == v.vtoId), "tooth version already on the list");
            if (vtoBefore(v, cv)) {
                before = c;
                break;
            }
        }
    }
    PhyToothNode *pNode = phyToothMap_Node(pMap, t);
    if (before == PHY_TOOTH_INDEX__INVALID) {
        pNode->next = PHY_TOOTH_INDEX__INVALID;
        pNode->prev = last;
        listSetLast(pList, t);
        if (last == PHY_TOOTH_INDEX__INVALID) {
            listSetFirst(pList, t);
        } else {
            phyToothMap_Node(pMap, last)->next = t;
        }
        return;
    }
    PhyToothNode *pBefore = phyToothMap_Node(pMap, before);
    // The tooth's own links are set first; the forward link that puts it on the path from the
    // anchor, in first or in its predecessor, is written last.
    pNode->next = before;
    pNode->prev = pBefore->prev;
    pBefore->prev = t;
    if (pNode->prev == PHY_TOOTH_INDEX__INVALID) {
        listSetFirst(pList, t);
    } else {
        phyToothMap_Node(pMap, pNode->prev)->next = t;
    }
}

// ---- Allocation, assignment, free -------------------------------------------------------

PhyToothIndex phyToothMap_AllocToothAndUpdate(PhyToothMap *pMap, CombId combId, UINT32 toothInComb, VtoId vtoId,
                                              VtoTime time, PhyToothList *pToothList, BOOL bThin,
                                              BOOL *out_pbIsFirstTooth, UINT32 *out_pMapUpdate)
{
    MapLockGuard guard(pMap);
    // Checked before the pop, so a refusal leaves the map as it was. Neither output is written
    // when no tooth is returned.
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
    // Success even when the free list was empty, so the caller must test the index. A popped tooth
    // is on no list and its record still says free.
    return MOS_RC__SUCCESS;
}

BOOL phyToothMap_UpdateTooth(PhyToothMap *pMap, ObjectId devId, CombId combId, UINT32 toothInComb, VtoId vtoId,
                             VtoTime time, PhyToothList *pToothList, PhyToothIndex toothIndex, BOOL bThin,
                             BOOL bForce, BOOL bLeaveRemainder, BOOL *out_pbIsFirstTooth,
                             UINT32 *out_pMapUpdate)
{
    UINT64 remainder = bLeaveRemainder ? tgtInitParam_G.phyToothRemainder : 0;
    MapLockGuard guard(pMap);
    // bForce skips the check but not the counting below, so forced teeth use up the reserve for
    // later callers and can push the counts past it.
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

// Pairs with phyToothMap_PopToothFoundOnDev: the tooth must be off toothAllocList by now, because
// its node has room for one list only. Nothing is marked dirty and no update number is taken, as
// the record already matches the device.
void phyToothMap_AllocToothSpecific(PhyToothMap *pMap, CombId combId, PhyToothList *pToothList,
                                    PhyToothIndex toothIndex, BOOL bThin, BOOL *out_pbIsNewTooth)
{
    MapLockGuard guard(pMap);
    MOS_ASSERT(toothIndex < pMap->maxNumOfTeeth);
    MOS_ASSERT_DESC(COMBTID__GET_COMBID(pMap->pCombTidArray[toothIndex].combTId) == combId,
                    "found tooth belongs to another comb");
    *out_pbIsNewTooth = accountJoin(pMap, pToothList, bThin);
    // Teeth arrive in index order, not by age; the sorted insertion puts the versions right from
    // their recorded stamps.
    phyToothMap_AddToothToList(pMap, toothIndex, pToothList);
}

void phyToothMap_RollbackUpdateTooth(PhyToothMap *pMap, CombTId combTId, PhyToothList *pToothList,
                                     PhyToothIndex toothIndex)
{
    MapLockGuard guard(pMap);
    MOS_ASSERT(toothIndex < pMap->maxNumOfTeeth);
    (void)combTId;
    pMap->pCombTidArray[toothIndex].combTId = 0;
    // Without a list only the record is cleared, and the counts stay as they are.
    if (pToothList != nullptr) {
        phyToothMap_ListUnlink(pMap, pToothList, toothIndex);
        accountLeave(pMap, pToothList);
    }
    // A harden may have written the assignment already, so the cleared record has to go out as
    // well.
    markDirty(pMap, toothIndex);
}

// Caller's tooth must be on pToothList, or on no list when that is null. Clearing, unlinking,
// counting and numbering happen under one hold of the lock, so other holders of it see the free as
// a single step.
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
        // Comes before the push below, which overwrites the same pair of links.
        phyToothMap_ListUnlink(pMap, pToothList, toothIndex);
        if (bPartOfCombTooth) {
            accountLeave(pMap, pToothList);
        }
        // Written only when a list was given; without one the caller's variable keeps its value.
        if (out_isLastTooth != nullptr) {
            *out_isLastTooth = phyToothList_IsEmpty(pToothList);
        }
    }
    // A tooth on a custom list is out of reach of allocation until phyToothMap_ReclaimFreeTeeth
    // returns it. On the free list it becomes the head, so it is the next one handed out.
    phyToothMap_ListPushHead(pMap, pCustomFreeList != nullptr ? &pCustomFreeList->pendingFreeTeeth : &pMap->toothFreeList,
                 toothIndex);
    markDirty(pMap, toothIndex);
    // Taken after the record changed and its chunk was marked, so the number covers a change that
    // a harden can already find.
    UINT32 update = nextUpdate(pMap);
    if (out_mapUpdate != nullptr) {
        *out_mapUpdate = update;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Freeing tooth: combId=%lx, toothIndex=%u, mapUpdate=%u\n",
              COMBTID__GET_COMBID(combTId), toothIndex, update);
    // Keeps the latest number, so one harden up to it covers the whole list. Zero needs its own
    // test: by serial comparison, update 0x90000000 would count as earlier than 0 and would not be
    // kept.
    if (pCustomFreeList != nullptr &&
        (pCustomFreeList->pendingFreeListMapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE ||
         phyToothMap_IsUpdateLater(update, pCustomFreeList->pendingFreeListMapUpdate))) {
        pCustomFreeList->pendingFreeListMapUpdate = update;
    }
}

PhyToothIndex phyToothMap_PopToothFoundOnDev(PhyToothMap *pMap, CombTId *pCombTId)
{
    // Takes teeth in ascending index order, as phyToothMap_BuildListsFromRecords left them.
    // *pCombTId is not written when the list is empty.
    PhyToothIndex t = listPopHead(pMap, &pMap->toothAllocList);
    if (t != PHY_TOOTH_INDEX__INVALID) {
        *pCombTId = pMap->pCombTidArray[t].combTId;
    }
    return t;
}

PhyToothIndex phyToothMap_PopFirst(PhyToothMap *pMap, PhyToothList *pList, PhyToothData *pRecord)
{
    MapLockGuard guard(pMap);
    // Neither the tooth counts nor the record change; the tooth passes to the caller as it is.
    PhyToothIndex t = listPopHead(pMap, pList);
    if (t != PHY_TOOTH_INDEX__INVALID) {
        *pRecord = pMap->pCombTidArray[t];
    }
    return t;
}

PhyToothIndex phyToothMap_GetNext(PhyToothMap *pMap, PhyToothIndex t, PhyToothData *pRecord)
{
    // Record and link are read under one hold and so belong together, but the lock is dropped
    // between calls. The tooth must still be on its list: once freed, its link leads along the
    // list it was moved to.
    MapLockGuard guard(pMap);
    MOS_ASSERT(t < pMap->maxNumOfTeeth);
    if (pRecord != nullptr) {
        *pRecord = pMap->pCombTidArray[t];
    }
    return phyToothMap_Node(pMap, t)->next;
}

UINT32 phyToothMap_ReadChain(PhyToothMap *pMap, PhyToothIndex first, UINT32 max, PhyToothIndex *pTeeth,
                             PhyToothData *pRecords)
{
    MapLockGuard guard(pMap);
    UINT32 n = 0;
    for (PhyToothIndex t = first; t != PHY_TOOTH_INDEX__INVALID; t = phyToothMap_Node(pMap, t)->next) {
        // Tested before the copy, so the arrays need room for max entries only. With max 4, a
        // chain of six returns 5 with four copied, while a chain of exactly four returns 4.
        if (n == max) {
            return max + 1;
        }
        MOS_ASSERT(t < pMap->maxNumOfTeeth);
        pTeeth[n] = t;
        pRecords[n] = pMap->pCombTidArray[t];
        n++;
    }
    return n;
}

void phyToothList_AddListAtHeadAndReset(PhyToothList *pDst, PhyToothList *pSrc, PhyToothMap *pMap)
{
    // Moving 1, 2, 3 onto a list holding 9 gives 3, 2, 1, 9. The two lists must differ, since a
    // tooth pushed back onto the list being emptied would keep the loop running for ever.
    for (PhyToothIndex t = listPopHead(pMap, pSrc); t != PHY_TOOTH_INDEX__INVALID; t = listPopHead(pMap, pSrc)) {
        phyToothMap_ListPushHead(pMap, pDst, t);
    }
}

void phyToothMap_ReclaimFreeTeeth(PhyToothMap *pMap, PhyCustomPendToothList *pFreeTeeth)
{
    // Held for the whole move, because the helper takes no lock itself; a long pending list
    // therefore holds up allocation and free for that time.
    MapLockGuard guard(pMap);
    phyToothList_AddListAtHeadAndReset(&pMap->toothFreeList, &pFreeTeeth->pendingFreeTeeth, pMap);
}

// ---- Bring-up ---------------------------------------------------------------------------

Mos_RC phyToothMap_Init(PhyToothMap *pMap, UINT32 maxNumOfTeeth, UINT64 mapOffset, File *pFile, BOOL bNew)
{
    phyToothMap_Create(pMap, maxNumOfTeeth, mapOffset, pFile);
    if (bNew) {
        // Every record is zero: every tooth is free, and the records are
        // not read to find that out.
        for (UINT32 i = pMap->maxNumOfTeeth; i-- > 0;) {
            phyToothMap_ListPushHead(pMap, &pMap->toothFreeList, i);
        }
        // A new map is all zeros (every tooth free): a zero write skips what
        // reads as zeros already (a file's holes) instead of allocating it.
        WrZeIoFlags flags = {};
        // The lists are filled before the write, so a failed write returns its code with a
        // populated map in memory, which the caller still has to destroy.
        return file_WriteZero(pFile, mapOffset, pMap->mapSizeInLbs, FILE_IO_TYPE__TOOTH_MAP, flags);
    }
    RdIoFlags flags = {};
    if (file_Read(pFile, pMap->pCombTidArray, nullptr, mapOffset, pMap->mapSizeInLbs, FILE_IO_TYPE__TOOTH_MAP, TRUE,
                  0, 0, flags) != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    // Runs only after a good read, since the records decide the list of each tooth. After a failed
    // read both lists stay empty and no tooth can be handed out.
    phyToothMap_BuildListsFromRecords(pMap);
    return MOS_RC__SUCCESS;
}

