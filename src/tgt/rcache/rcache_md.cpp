#include "rcache/rcache_md.h"

#include <emmintrin.h>

#include <cstring>

#include "cont/cont_net.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "rcache/rcache_bits.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define RCACHE_MD__LOCK_ID 0
#define RCACHE_MD__SLOT_ALIGN 64ull

// ---- Indices and helpers -----------------------------------------------------------
static Rcache_MdIndex rcacheMd_Index(UINT32 slot, UINT32 entry)
{
    Rcache_MdIndex idx;
    idx.mdIndexBits.hashSlot = slot;
    idx.mdIndexBits.entryIndex = entry;
    return idx;
}

static BOOL rcacheMd_IsNone(Rcache_MdIndex idx)
{
    return idx.mdIndex == RCACHE__LRU_INDEX_INVALID;
}

static Rcache_MdIndex rcacheMd_None(void)
{
    Rcache_MdIndex idx;
    idx.mdIndex = RCACHE__LRU_INDEX_INVALID;
    return idx;
}

static Rcache_MdEntry *rcacheMd_EntryAt(PRcache_MdDS pMd, Rcache_MdIndex idx)
{
    return &pMd->hash[idx.mdIndexBits.hashSlot].mdArray[idx.mdIndexBits.entryIndex];
}

static UINT32 rcacheMd_SizeClass(UINT32 sizeInLb)
{
    UINT32 cls = 0;
    while ((RCACHE__PAGE_SIZE_IN_LB << cls) < sizeInLb) {
        cls++;
    }
    MOS_ASSERT_DESC(cls < RCACHE_MD__NUM_SIZE_CLASSES, "entry larger than 256 LB");
    return cls;
}

UINT32 rcacheMd_CalcNumHashEntries(UINT32 sizeInLb, UINT32 multiplier)
{
    const UINT64 n = (UINT64)(sizeInLb / RCACHE__MD_DEVICE_BLOCK_IN_LB) * multiplier;
    // A slot number travels in 24 bits of a global LRU link.
    return n > RCACHE__MD_MAX_HASH_ENTRIES ? RCACHE__MD_MAX_HASH_ENTRIES : (UINT32)n;
}

UINT32 rcacheMd_HashSlot(UINT64 lba, UINT64 devId, UINT32 numOfHashEntries)
{
    const UINT64 n = numOfHashEntries;
    const UINT64 devIndex = devId & 0xFFFFull;
    return (UINT32)(((lba + devIndex * (n / 8) * RCACHE__MD_DEVICE_BLOCK_IN_LB) >> RCACHE__MD_DEVICE_BLOCK_SHIFT) % n);
}

static UINT32 rcacheMd_DevHigh(UINT64 devId)
{
    return (UINT32)(devId >> 32);
}

UINT8 rcacheMd_KeyTag(UINT64 lba, UINT64 devId)
{
    // The blocks of one device that share a slot differ by multiples of the
    // slot count, so their low bits are alike: the tag is the top byte of a
    // multiplicative hash of the whole block number and the device.
    const UINT64 key = (lba >> RCACHE__MD_DEVICE_BLOCK_SHIFT) ^ ((UINT64)rcacheMd_DevHigh(devId) << 40);
    return (UINT8)((key * 0x9E3779B97F4A7C15ull) >> 56);
}

// The slot's entries in use whose tag is tag, in ascending deviceLba order:
// their indices in pOrder, their number answered. Their lines are fetched
// together, so that their misses overlap.
static UINT32 rcacheMd_TaggedEntries(const Rcache_MdHashEntry *pSlot, UINT8 tag, UINT8 *pOrder)
{
    static_assert(RCACHE__NUM_MD_ENTRIES_IN_ARRAY == 32, "two 16-byte compares cover the tags");
    const __m128i want = _mm_set1_epi8((char)tag);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSlot->keyTags));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSlot->keyTags + 16));
    UINT32 match = (UINT32)_mm_movemask_epi8(_mm_cmpeq_epi8(low, want)) |
                   ((UINT32)_mm_movemask_epi8(_mm_cmpeq_epi8(high, want)) << 16);
    UINT32 n = 0;
    while (match != 0) {
        const UINT8 i = (UINT8)__builtin_ctz(match);
        match &= match - 1;
        if ((pSlot->validMds & rcacheBits_Mask(i)) == 0) {
            continue;
        }
        const UINT8 *pEntry = reinterpret_cast<const UINT8 *>(&pSlot->mdArray[i]);
        __builtin_prefetch(pEntry, 1);
        __builtin_prefetch(pEntry + sizeof(Rcache_MdEntry) - 1, 1);
        pOrder[n++] = i;
    }
    for (UINT32 a = 1; a < n; a++) {
        const UINT8 i = pOrder[a];
        const UINT64 lba = pSlot->mdArray[i].deviceLba;
        UINT32 b = a;
        for (; b > 0 && pSlot->mdArray[pOrder[b - 1]].deviceLba > lba; b--) {
            pOrder[b] = pOrder[b - 1];
        }
        pOrder[b] = i;
    }
    return n;
}

// ---- Global LRU (metadata lock held) -----------------------------------------------
static BOOL rcacheMd_LruIsLinked(PRcache_MdDS pMd, Rcache_MdIndex idx, const Rcache_MdEntry *pEntry)
{
    return !rcacheMd_IsNone(pEntry->lruNode.lruPrev) || pMd->lruHead.mdIndex == idx.mdIndex;
}

static void rcacheMd_LruRemoveEntry(PRcache_MdDS pMd, Rcache_MdIndex idx)
{
    Rcache_MdEntry *pEntry = rcacheMd_EntryAt(pMd, idx);
    if (!rcacheMd_LruIsLinked(pMd, idx, pEntry)) {
        return;
    }
    const Rcache_MdIndex prev = pEntry->lruNode.lruPrev;
    const Rcache_MdIndex next = pEntry->lruNode.lruNext;
    if (rcacheMd_IsNone(prev)) {
        pMd->lruHead = next;
    } else {
        rcacheMd_EntryAt(pMd, prev)->lruNode.lruNext = next;
    }
    if (rcacheMd_IsNone(next)) {
        pMd->lruTail = prev;
    } else {
        rcacheMd_EntryAt(pMd, next)->lruNode.lruPrev = prev;
    }
    pEntry->lruNode.lruPrev = rcacheMd_None();
    pEntry->lruNode.lruNext = rcacheMd_None();
}

static void rcacheMd_LruMoveToHead(PRcache_MdDS pMd, Rcache_MdIndex idx)
{
    if (pMd->lruHead.mdIndex == idx.mdIndex) {
        return;
    }
    rcacheMd_LruRemoveEntry(pMd, idx);
    Rcache_MdEntry *pEntry = rcacheMd_EntryAt(pMd, idx);
    pEntry->lruNode.lruPrev = rcacheMd_None();
    pEntry->lruNode.lruNext = pMd->lruHead;
    if (rcacheMd_IsNone(pMd->lruHead)) {
        pMd->lruTail = idx;
    } else {
        rcacheMd_EntryAt(pMd, pMd->lruHead)->lruNode.lruPrev = idx;
    }
    pMd->lruHead = idx;
}

// ---- Slot lists (slot lock held) -----------------------------------------------------
// An end element points to itself. The lists are linked before the entry's
// validMds bit is set and unlinked before it is cleared, so validMds tells
// whether the lists are empty or hold only this entry.
static void rcacheMd_HashLruInsertEntry(PRcache_MdhashEntry pSlot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    if (pSlot->validMds == 0) {
        pEntry->hashLruNextIdx = i;
        pEntry->hashLruPrevIdx = i;
        pSlot->hashLruHeadIdx = i;
        pSlot->hashLruTailIdx = i;
        return;
    }
    pEntry->hashLruNextIdx = pSlot->hashLruHeadIdx;
    pEntry->hashLruPrevIdx = i;
    pSlot->mdArray[pSlot->hashLruHeadIdx].hashLruPrevIdx = i;
    pSlot->hashLruHeadIdx = i;
}

static void rcacheMd_HashLruRemoveEntry(PRcache_MdhashEntry pSlot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    const BOOL bHead = pSlot->hashLruHeadIdx == i;
    const BOOL bTail = pSlot->hashLruTailIdx == i;
    if (bHead && bTail) {
        return;
    }
    if (bHead) {
        const UINT8 next = pEntry->hashLruNextIdx;
        pSlot->mdArray[next].hashLruPrevIdx = next;
        pSlot->hashLruHeadIdx = next;
    } else if (bTail) {
        const UINT8 prev = pEntry->hashLruPrevIdx;
        pSlot->mdArray[prev].hashLruNextIdx = prev;
        pSlot->hashLruTailIdx = prev;
    } else {
        pSlot->mdArray[pEntry->hashLruPrevIdx].hashLruNextIdx = pEntry->hashLruNextIdx;
        pSlot->mdArray[pEntry->hashLruNextIdx].hashLruPrevIdx = pEntry->hashLruPrevIdx;
    }
}

static void rcacheMd_HashLruMoveToHead(PRcache_MdhashEntry pSlot, UINT8 i)
{
    if (pSlot->hashLruHeadIdx == i) {
        return;
    }
    rcacheMd_HashLruRemoveEntry(pSlot, i);
    rcacheMd_HashLruInsertEntry(pSlot, i);
}

static void rcacheMd_HashSortInsertEntry(PRcache_MdhashEntry pSlot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    if (pSlot->validMds == 0) {
        pEntry->hashSortNextIdx = i;
        pEntry->hashSortPrevIdx = i;
        pSlot->hashSortHeadIdx = i;
        return;
    }
    UINT8 j = pSlot->hashSortHeadIdx;
    for (UINT32 steps = 0;; steps++) {
        MOS_ASSERT_DESC(steps < RCACHE__NUM_MD_ENTRIES_IN_ARRAY, "slot sorted list longer than 32");
        Rcache_MdEntry *pJ = &pSlot->mdArray[j];
        if (pJ->deviceLba >= pEntry->deviceLba) {
            // Before j, also before an entry of the same LBA.
            if (j == pSlot->hashSortHeadIdx) {
                pEntry->hashSortPrevIdx = i;
                pSlot->hashSortHeadIdx = i;
            } else {
                pEntry->hashSortPrevIdx = pJ->hashSortPrevIdx;
                pSlot->mdArray[pJ->hashSortPrevIdx].hashSortNextIdx = i;
            }
            pEntry->hashSortNextIdx = j;
            pJ->hashSortPrevIdx = i;
            return;
        }
        if (pJ->hashSortNextIdx == j) {
            pJ->hashSortNextIdx = i;
            pEntry->hashSortPrevIdx = j;
            pEntry->hashSortNextIdx = i;
            return;
        }
        j = pJ->hashSortNextIdx;
    }
}

static void rcacheMd_HashSortRemoveEntry(PRcache_MdhashEntry pSlot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    const BOOL bLast = pEntry->hashSortNextIdx == i;
    if (pSlot->hashSortHeadIdx == i) {
        if (!bLast) {
            const UINT8 next = pEntry->hashSortNextIdx;
            pSlot->mdArray[next].hashSortPrevIdx = next;
            pSlot->hashSortHeadIdx = next;
        }
        return;
    }
    const UINT8 prev = pEntry->hashSortPrevIdx;
    if (bLast) {
        pSlot->mdArray[prev].hashSortNextIdx = prev;
    } else {
        pSlot->mdArray[prev].hashSortNextIdx = pEntry->hashSortNextIdx;
        pSlot->mdArray[pEntry->hashSortNextIdx].hashSortPrevIdx = prev;
    }
}

// ---- Entries -------------------------------------------------------------------------
// Metadata lock held. An entry pending removal is its evictor's to free.
static void rcacheMd_FreeMdEntryUnlocked(PRcache_MdDS pMd, UINT32 slot, UINT8 i)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    if (pEntry->pendingRemoval) {
        return;
    }
    rcacheMd_LruRemoveEntry(pMd, rcacheMd_Index(slot, i));
    rcacheMd_HashLruRemoveEntry(pSlot, i);
    rcacheMd_HashSortRemoveEntry(pSlot, i);
    const UINT32 cls = rcacheMd_SizeClass(pEntry->sizeInLb);
    MOS_ASSERT_DESC(pMd->counters.entryCount[cls] > 0, "entry count below 0");
    pMd->counters.entryCount[cls]--;
    memset(static_cast<void *>(pEntry), 0, sizeof(*pEntry));
    pEntry->lruNode.lruNext = rcacheMd_None();
    pEntry->lruNode.lruPrev = rcacheMd_None();
    pSlot->validMds &= ~rcacheBits_Mask(i);
}

// The entry's pages go back to user data, then the entry; metadata lock held.
static Mos_RC rcacheMd_FreeEntryAndData(PRcache_MdDS pMd, UINT32 slot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pMd->hash[slot].mdArray[i];
    const Mos_RC rc = rcacheUd_FreeBuffer(&pMd->ud, pEntry->pUdEntry, pEntry->sizeInLb, pEntry->validCounter);
    rcacheMd_FreeMdEntryUnlocked(pMd, slot, i);
    return rc;
}

// Valid: in use and its block not taken back since. A stale entry is freed
// here (its pages went with the block). The counters are compared first
// without the lock: equal counters answer valid as the locked check would.
static BOOL rcacheMd_IsEntryValid(PRcache_MdDS pMd, UINT32 slot, UINT8 i)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    if ((pSlot->validMds & rcacheBits_Mask(i)) == 0) {
        return FALSE;
    }
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    if (pEntry->validCounter == rcacheUd_GetValidityCounter(&pMd->ud, pEntry->pUdEntry)) {
        return TRUE;
    }
    BOOL bValid = TRUE;
    mosFastlock_Acquire(&pMd->fastlock);
    if (!pEntry->pendingRemoval && pEntry->validCounter != rcacheUd_GetValidityCounter(&pMd->ud, pEntry->pUdEntry)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                  "free entry in hash: %d, idx: %d, Device 0x%x, LBA %lu, size In LBs %d.\n", (int)slot, (int)i,
                  pEntry->devId, pEntry->deviceLba, (int)pEntry->sizeInLb);
        rcacheMd_FreeMdEntryUnlocked(pMd, slot, i);
        bValid = FALSE;
    }
    mosFastlock_Release(&pMd->fastlock);
    return bValid;
}

static void rcacheMd_FreeInvalidEntries(PRcache_MdDS pMd, UINT32 slot)
{
    for (UINT8 i = 0; i < RCACHE__NUM_MD_ENTRIES_IN_ARRAY; i++) {
        (void)rcacheMd_IsEntryValid(pMd, slot, i);
    }
}

// Metadata lock held; the entry holds reference 1 for the inserting I/O.
static void rcacheMd_InitMdEntry(PRcache_MdDS pMd, UINT32 slot, UINT8 i, UINT64 devId, UINT16 devGenNum, UINT64 lba,
                                 UINT32 sizeInLb, PUINT8 pUdEntry, BOOL bT10Dif, BOOL bIsObfuscated)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    pEntry->devId = rcacheMd_DevHigh(devId);
    pEntry->devGenNum = devGenNum;
    pEntry->deviceLba = lba;
    pEntry->sizeInLb = sizeInLb;
    pEntry->validCounter = rcacheUd_GetValidityCounter(&pMd->ud, pUdEntry);
    pEntry->pUdEntry = pUdEntry;
    __atomic_store_n(&pEntry->inProgressRefCnt, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pMd->counters.inProgressCountInLb, sizeInLb, __ATOMIC_RELAXED);
    pEntry->validPages = rcacheBits_RangeMask(0, sizeInLb / RCACHE__PAGE_SIZE_IN_LB);
    pEntry->lruNode.lruNext = rcacheMd_None();
    pEntry->lruNode.lruPrev = rcacheMd_None();
    pSlot->keyTags[i] = rcacheMd_KeyTag(lba, devId);
    rcacheMd_HashLruInsertEntry(pSlot, i);
    rcacheMd_HashSortInsertEntry(pSlot, i);
    rcacheMd_LruMoveToHead(pMd, rcacheMd_Index(slot, i));
    pSlot->validMds |= rcacheBits_Mask(i);
    pEntry->bT10Dif = bT10Dif ? 1 : 0;
    pEntry->isObfuscated = bIsObfuscated ? 1 : 0;
    pEntry->pendingRemoval = 0;
    const UINT32 cls = rcacheMd_SizeClass(sizeInLb);
    pMd->counters.entryCount[cls]++;
    pMd->counters.totalEntryCount[cls]++;
}

// Slot lock held: from the slot LRU's tail, the first entry free for use (a
// stale one) or the first valid unreferenced one, evicted.
static UINT8 rcacheMd_DemoteEntry(PRcache_MdDS pMd, UINT32 slot)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    if (pSlot->validMds == 0) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Hash LRU list is empty\n");
        return RCACHE__MD_INVALID_INDEX;
    }
    UINT8 i = pSlot->hashLruTailIdx;
    for (UINT32 steps = 0;; steps++) {
        MOS_ASSERT_DESC(steps < RCACHE__NUM_MD_ENTRIES_IN_ARRAY, "slot LRU longer than 32");
        const UINT8 prev = pSlot->mdArray[i].hashLruPrevIdx;
        const BOOL bHead = pSlot->hashLruHeadIdx == i;
        if (!rcacheMd_IsEntryValid(pMd, slot, i)) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Found invalid entry. hash: %d, index: %d.\n", (int)slot,
                      (int)i);
            return i;
        }
        mosFastlock_Acquire(&pMd->fastlock);
        Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
        if (pEntry->inProgressRefCnt == 0 && !pEntry->pendingRemoval) {
            const UINT32 sizeInLb = pEntry->sizeInLb;
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Removed entry. hash: %d, index: %d, LBA: %lu, size in LBs: %d.\n",
                      (int)slot, (int)i, pEntry->deviceLba, (int)sizeInLb);
            (void)rcacheMd_FreeEntryAndData(pMd, slot, i);
            mosFastlock_Acquire(&pMd->ud.fastlock);
            pMd->ud.counters.entryEvictionCountInLb += sizeInLb;
            pMd->ud.counters.entryEvictionCount++;
            mosFastlock_Release(&pMd->ud.fastlock);
            pMd->counters.mdEntryEvictionCount++;
            mosFastlock_Release(&pMd->fastlock);
            return i;
        }
        mosFastlock_Release(&pMd->fastlock);
        if (bHead) {
            return RCACHE__MD_INVALID_INDEX;
        }
        i = prev;
    }
}

// ---- Global eviction -------------------------------------------------------------------
// Metadata lock held: the unreferenced entry nearest the tail, or none.
static Rcache_MdIndex rcacheMd_DemoteCandidate(PRcache_MdDS pMd)
{
    Rcache_MdIndex idx = pMd->lruTail;
    while (!rcacheMd_IsNone(idx)) {
        Rcache_MdEntry *pEntry = rcacheMd_EntryAt(pMd, idx);
        if (__atomic_load_n(&pEntry->inProgressRefCnt, __ATOMIC_ACQUIRE) == 0 && !pEntry->pendingRemoval) {
            return idx;
        }
        idx = pEntry->lruNode.lruPrev;
    }
    return idx;
}

// Entered and left with the metadata lock held; releases it meanwhile to
// take the slot lock in the usual order.
static void rcacheMd_DemoteOne(PRcache_MdDS pMd, Rcache_MdIndex idx)
{
    const UINT32 slot = idx.mdIndexBits.hashSlot;
    const UINT8 i = (UINT8)idx.mdIndexBits.entryIndex;
    Rcache_MdEntry *pEntry = rcacheMd_EntryAt(pMd, idx);
    rcacheMd_LruRemoveEntry(pMd, idx);
    pEntry->pendingRemoval = 1;
    mosFastlock_Release(&pMd->fastlock);

    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    mosFastlock_Acquire(&pSlot->fastlock);
    MOS_ASSERT_DESC(pEntry->inProgressRefCnt == 0, "entry under eviction gained a reference");
    const UINT32 sizeInLb = pEntry->sizeInLb;
    const Mos_RC rc = rcacheUd_FreeBuffer(&pMd->ud, pEntry->pUdEntry, sizeInLb, pEntry->validCounter);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "ud buffer %p %s, Device 0x%x, LBA %lu, size In LBs %d.\n",
              (void *)pEntry->pUdEntry, rc == MOS_RC__SUCCESS ? "will be freed" : "is not valid", pEntry->devId,
              pEntry->deviceLba, (int)sizeInLb);
    mosFastlock_Acquire(&pMd->fastlock);
    if (rc == MOS_RC__SUCCESS) {
        mosFastlock_Acquire(&pMd->ud.fastlock);
        pMd->ud.counters.entryEvictionCountInLb += sizeInLb;
        pMd->ud.counters.entryEvictionCount++;
        mosFastlock_Release(&pMd->ud.fastlock);
        pMd->demotedLbs += sizeInLb;
    }
    pMd->demotedEntries++;
    pEntry->pendingRemoval = 0;
    rcacheMd_FreeMdEntryUnlocked(pMd, slot, i);
    mosFastlock_Release(&pMd->fastlock);
    mosFastlock_Release(&pSlot->fastlock);
    if (mosUmt_GetUThreadHdlNoAssert() != nullptr) {
        mosUmt_Yield();
    }
    mosFastlock_Acquire(&pMd->fastlock);
}

void rcacheMd_DemoteMany(PRcache_MdDS pMd)
{
    mosFastlock_Acquire(&pMd->fastlock);
    pMd->demoteManyCount++;
    while (pMd->hash != nullptr && pMd->demotedLbs < RCACHE__MAX_SIZE_IN_LB_TO_DEMOTE &&
           pMd->demotedEntries < RCACHE__MAX_ENTRIES_TO_DEMOTE) {
        const Rcache_MdIndex idx = rcacheMd_DemoteCandidate(pMd);
        if (rcacheMd_IsNone(idx)) {
            break;
        }
        rcacheMd_DemoteOne(pMd, idx);
    }
    if (--pMd->demoteManyCount == 0) {
        pMd->demotedLbs = 0;
        pMd->demotedEntries = 0;
    }
    mosFastlock_Release(&pMd->fastlock);
}

// ---- Sizing ------------------------------------------------------------------------------
void rcacheMd_Init(PRcache_MdDS pMd)
{
    memset(static_cast<void *>(pMd), 0, sizeof(*pMd));
    rcacheUd_Init(&pMd->ud);
    rcacheDif_Init(&pMd->dif);
    pMd->lruHead = rcacheMd_None();
    pMd->lruTail = rcacheMd_None();
    mosFastlock_Create(&pMd->fastlock, RCACHE_MD__LOCK_ID);
}

static void rcacheMd_FreeHash(PRcache_MdDS pMd)
{
    if (pMd->hash == nullptr) {
        return;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Going to destroy fast locks (%u)\n", pMd->numOfHashEntries);
    for (UINT32 s = 0; s < pMd->numOfHashEntries; s++) {
        mosFastlock_Destroy(&pMd->hash[s].fastlock);
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Completed destroy fast locks (%u)\n", pMd->numOfHashEntries);
    mos_MemFree(pMd->hashPtr);
    pMd->hash = nullptr;
    pMd->hashPtr = nullptr;
    pMd->numOfHashEntries = 0;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Hash is freed\n");
}

static void rcacheMd_EmptySlot(PRcache_MdhashEntry pSlot)
{
    memset(static_cast<void *>(pSlot->mdArray), 0, sizeof(pSlot->mdArray));
    for (Rcache_MdEntry &entry : pSlot->mdArray) {
        entry.lruNode.lruNext = rcacheMd_None();
        entry.lruNode.lruPrev = rcacheMd_None();
    }
    pSlot->validMds = 0;
    pSlot->hashLruHeadIdx = 0;
    pSlot->hashLruTailIdx = 0;
    pSlot->hashSortHeadIdx = 0;
    memset(pSlot->keyTags, 0, sizeof(pSlot->keyTags));
}

static Mos_RC rcacheMd_CreateHash(PRcache_MdDS pMd, UINT32 sizeInLb)
{
    if (sizeInLb == 0) {
        return MOS_RC__SUCCESS;
    }
    const UINT32 n = rcacheMd_CalcNumHashEntries(sizeInLb, (UINT32)tgtInitParam_G.ramcacheHashSizeMultiply);
    const UINT64 size = (UINT64)n * sizeof(Rcache_MdHashEntry) + RCACHE_MD__SLOT_ALIGN;
    PUINT8 p = static_cast<PUINT8>(mos_MemCalloc(size, MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (p == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Failed to allocate hash for cache (size of hash: %dMB)\n",
                  (int)(size >> 20));
        return MOS_RC__NO_RESOURCES;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Size of cache: %d, size of hash: %lu, number of hash entries: %d.\n",
              (int)sizeInLb, size, (int)n);
    // Every lookup reaches a slot at random: on huge pages it misses the
    // address translation far less often. Advised before the slots below
    // are touched for the first time.
    (void)mos_MemAdviseHugePages(p, size);
    pMd->hashPtr = p;
    pMd->hash = reinterpret_cast<PRcache_MdhashEntry>(((UINT64)p + RCACHE_MD__SLOT_ALIGN - 1) &
                                                      ~(RCACHE_MD__SLOT_ALIGN - 1));
    pMd->numOfHashEntries = n;
    for (UINT32 s = 0; s < n; s++) {
        rcacheMd_EmptySlot(&pMd->hash[s]);
        // Held for one range's walk, which takes the metadata lock inside
        // it: a thread that sleeps on that lock, or is preempted, holds its
        // slot meanwhile. An adaptive mutex puts a thread that meets it
        // asleep after a short spin, where a spin lock would burn the CPU
        // that the holder needs to go on; with many threads per core that
        // cost more than the spin lock's cheaper release saved.
        mosFastlock_Create(&pMd->hash[s].fastlock, RCACHE_MD__LOCK_ID);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC rcacheMd_ChangeSize(struct _Cont *pCont, PRcache_MdDS pMd, UINT32 sizeInLb)
{
    memset(static_cast<void *>(&pMd->counters), 0, sizeof(pMd->counters));
    pMd->lruHead = rcacheMd_None();
    pMd->lruTail = rcacheMd_None();
    rcacheMd_FreeHash(pMd);
    Mos_RC rc = rcacheUd_ChangeSize(pCont, &pMd->ud, sizeInLb);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = rcacheDif_ChangeSize(&pMd->dif, sizeInLb);
    if (rc != MOS_RC__SUCCESS) {
        (void)rcacheUd_ChangeSize(pCont, &pMd->ud, 0);
        return rc;
    }
    rc = rcacheMd_CreateHash(pMd, sizeInLb);
    if (rc != MOS_RC__SUCCESS) {
        (void)rcacheDif_ChangeSize(&pMd->dif, 0);
        (void)rcacheUd_ChangeSize(pCont, &pMd->ud, 0);
    }
    return rc;
}

void rcacheMd_Purge(PRcache_MdDS pMd)
{
    rcacheUd_Purge(&pMd->ud);
    mosFastlock_Acquire(&pMd->fastlock);
    memset(pMd->counters.entryCount, 0, sizeof(pMd->counters.entryCount));
    for (UINT32 s = 0; s < pMd->numOfHashEntries; s++) {
        rcacheMd_EmptySlot(&pMd->hash[s]);
    }
    pMd->lruHead = rcacheMd_None();
    pMd->lruTail = rcacheMd_None();
    mosFastlock_Release(&pMd->fastlock);
}

void rcacheMd_Destroy(PRcache_MdDS pMd)
{
    rcacheMd_FreeHash(pMd);
    rcacheUd_Destroy(&pMd->ud);
    rcacheDif_Destroy(&pMd->dif);
    mosFastlock_Destroy(&pMd->fastlock);
}

UINT32 rcacheMd_NumEntries(PRcache_MdDS pMd)
{
    UINT32 n = 0;
    mosFastlock_Acquire(&pMd->fastlock);
    for (UINT32 cls = 0; cls < RCACHE_MD__NUM_SIZE_CLASSES; cls++) {
        n += pMd->counters.entryCount[cls];
    }
    mosFastlock_Release(&pMd->fastlock);
    return n;
}

// ---- User data for the front ----------------------------------------------------------------
PUINT8 rcacheMd_AllocBuffer(PRcache_MdDS pMd, UINT32 sizeInLb)
{
    return rcacheUd_AllocBuffer(&pMd->ud, pMd, sizeInLb);
}

Mos_RC rcacheMd_FreeBuffer(PRcache_MdDS pMd, PUINT8 pBuffer, UINT32 sizeInLb, BOOL bEntireBuffer)
{
    const Mos_RC rc =
        rcacheUd_FreeBuffer(&pMd->ud, pBuffer, sizeInLb, rcacheUd_GetValidityCounter(&pMd->ud, pBuffer));
    if (bEntireBuffer) {
        rcacheUd_CompleteBufferUsage(&pMd->ud, pBuffer);
    }
    return rc;
}

PUINT8 rcacheMd_GetDifPtr(PRcache_MdDS pMd, const UINT8 *pData)
{
    MOS_ASSERT_DESC(rcacheUd_Contains(&pMd->ud, pData), "DIF of an address outside user data");
    const UINT64 offset = (UINT64)(pData - pMd->ud.pUdBlocks);
    MOS_ASSERT_DESC(offset % RCACHE__PAGE_SIZE_IN_BYTES == 0, "DIF of an address not on a page");
    return reinterpret_cast<PUINT8>(rcacheDif_GetDifBufIndexPtr(&pMd->dif, offset / RCACHE__LB_SIZE));
}

// ---- Range operations ------------------------------------------------------------------------
#define RCACHE_MD__MAX_SPLITS 2u
#define RCACHE_MD__MAX_PIECES RCACHE__NUM_PAGES_IN_UD_BLOCK

typedef struct _RcacheMd_Range {
    UINT64 devId;
    UINT16 devGenNum;
    UINT64 lba;
    UINT32 sizeInLb;
    UINT32 numSplits; // blocks touched minus one
    UINT32 slots[RCACHE_MD__MAX_SPLITS];
} RcacheMd_Range;

typedef struct _RcacheMd_Piece {
    PUINT8 pData;
    UINT32 lenInLb;
    UINT32 place; // LB from the range's start
} RcacheMd_Piece;

typedef struct _RcacheMd_Walk {
    rcacheMd_Action action;
    BOOL bT10Dif;           // the read wants guards
    UINT64 obfuscationKey;
    RcacheMd_Piece pieces[RCACHE_MD__MAX_PIECES];
    UINT32 numPieces;
} RcacheMd_Walk;

static UINT64 rcacheMd_SplitStart(const RcacheMd_Range *pRange, UINT32 split)
{
    return split == 0 ? pRange->lba
                      : ((pRange->lba >> RCACHE__MD_DEVICE_BLOCK_SHIFT) + split) << RCACHE__MD_DEVICE_BLOCK_SHIFT;
}

static void rcacheMd_CalcSplits(PRcache_MdDS pMd, RcacheMd_Range *pRange)
{
    MOS_ASSERT_DESC(pRange->sizeInLb >= RCACHE__PAGE_SIZE_IN_LB && pRange->sizeInLb <= RCACHE__MAX_IO_IN_LB &&
                        pRange->sizeInLb % RCACHE__PAGE_SIZE_IN_LB == 0 && pRange->lba % RCACHE__PAGE_SIZE_IN_LB == 0,
                    "cache range not of whole pages up to 256 LB");
    MOS_ASSERT_DESC(pMd->hash != nullptr, "range operation on a cache without memory");
    const UINT64 last = pRange->lba + pRange->sizeInLb - 1;
    pRange->numSplits = (UINT32)((last >> RCACHE__MD_DEVICE_BLOCK_SHIFT) - (pRange->lba >> RCACHE__MD_DEVICE_BLOCK_SHIFT));
    for (UINT32 s = 0; s <= pRange->numSplits; s++) {
        pRange->slots[s] = rcacheMd_HashSlot(rcacheMd_SplitStart(pRange, s), pRange->devId, pMd->numOfHashEntries);
    }
}

static BOOL rcacheMd_SameSlotAsPrevious(const RcacheMd_Range *pRange, UINT32 split)
{
    return split > 0 && pRange->slots[split] == pRange->slots[split - 1];
}

// A range operation reads the slot's lock, entry bitmap and tags, which
// share the slot's last two lines, and then only the entries its tags pick.
static void rcacheMd_PrefetchSlot(const Rcache_MdHashEntry *pSlot)
{
    __builtin_prefetch(&pSlot->fastlock, 1);
    __builtin_prefetch(pSlot->keyTags, 1);
}

static void rcacheMd_LockSlots(PRcache_MdDS pMd, const RcacheMd_Range *pRange)
{
    for (UINT32 s = 0; s <= pRange->numSplits; s++) {
        rcacheMd_PrefetchSlot(&pMd->hash[pRange->slots[s]]);
    }
    for (UINT32 s = 0; s <= pRange->numSplits; s++) {
        if (!rcacheMd_SameSlotAsPrevious(pRange, s)) {
            mosFastlock_Acquire(&pMd->hash[pRange->slots[s]].fastlock);
        }
    }
}

static void rcacheMd_UnlockSlots(PRcache_MdDS pMd, const RcacheMd_Range *pRange)
{
    for (INT32 s = (INT32)pRange->numSplits; s >= 0; s--) {
        if (!rcacheMd_SameSlotAsPrevious(pRange, (UINT32)s)) {
            mosFastlock_Release(&pMd->hash[pRange->slots[s]].fastlock);
        }
    }
}

// Every change of an entry's reference count happens under its slot lock;
// global eviction alone reads the counts without it (under the metadata
// lock). So a change is a plain read and write, no locked instruction, and
// a drop is a release: what the holder did with the data comes before an
// evictor sees the count at 0.
static UINT32 rcacheMd_AddRefSlotLocked(Rcache_MdEntry *pEntry)
{
    const UINT32 before = __atomic_load_n(&pEntry->inProgressRefCnt, __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->inProgressRefCnt, before + 1, __ATOMIC_RELAXED);
    return before;
}

// Drops one reference of an entry and its block usage; the slot lock held.
// A drop needs the metadata lock only when it may free the entry.
static void rcacheMd_DropRefLocked(PRcache_MdDS pMd, Rcache_MdEntry *pEntry)
{
    const UINT32 before = __atomic_load_n(&pEntry->inProgressRefCnt, __ATOMIC_RELAXED);
    MOS_ASSERT_DESC(before > 0, "entry reference below 0");
    __atomic_store_n(&pEntry->inProgressRefCnt, before - 1, __ATOMIC_RELEASE);
    if (before == 1) {
        __atomic_sub_fetch(&pMd->counters.inProgressCountInLb, pEntry->sizeInLb, __ATOMIC_RELAXED);
    }
    rcacheUd_CompleteBufferUsage(&pMd->ud, pEntry->pUdEntry);
}

static void rcacheMd_XorKey(PUINT8 pData, UINT32 sizeInLb, UINT64 key)
{
    UINT64 *pWords = reinterpret_cast<UINT64 *>(pData);
    const UINT64 numWords = (UINT64)sizeInLb * RCACHE__LB_SIZE / sizeof(UINT64);
    for (UINT64 w = 0; w < numWords; w++) {
        pWords[w] ^= key;
    }
}

// The first hit of an entry, slot locks held: guards made when the read
// wants them, then the data key removed. Keyed data with valid guards goes
// through the keyed routine, which checks the old guards and rewrites them;
// a plain XOR would leave guards that describe the keyed data.
// FALSE: a guard did not match; the entry must not be served.
static BOOL rcacheMd_PrepareEntry(PRcache_MdDS pMd, Rcache_MdEntry *pEntry, const RcacheMd_Walk *pWalk)
{
    T10Dif *pDif = reinterpret_cast<T10Dif *>(rcacheMd_GetDifPtr(pMd, pEntry->pUdEntry));
    if (pWalk->bT10Dif && !pEntry->bT10Dif) {
        mosT10Dif__GenT10DIFDataBuffer(pEntry->pUdEntry, pDif, 0, 0, 0, pEntry->sizeInLb);
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_GEN_READ_CACHE);
        pEntry->bT10Dif = 1;
    }
    if (!pEntry->isObfuscated) {
        return TRUE;
    }
    pEntry->isObfuscated = 0;
    if (!pEntry->bT10Dif) {
        rcacheMd_XorKey(pEntry->pUdEntry, pEntry->sizeInLb, pWalk->obfuscationKey);
        return TRUE;
    }
    const Mos_RC rc = mosT10Dif_Encrypt(pEntry->pUdEntry, pDif, 0, 0, 0, pEntry->sizeInLb, pWalk->obfuscationKey);
    if (rc == MOS_RC__SUCCESS) {
        return TRUE;
    }
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW,
              "(T10DIF) T10 DIF verification failure while decrypting a cache buffer. rc=%u\n", (UINT32)rc);
    tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_CACHE_DCRPT);
    return FALSE;
}

// READ of one run: TRUE when it was taken (references held, piece recorded).
static BOOL rcacheMd_ReadRun(PRcache_MdDS pMd, UINT32 slot, UINT8 i, PUINT8 pData, UINT32 lenInLb, UINT32 place,
                             RcacheMd_Walk *pWalk)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
    const PRcache_UdBlock pBlock = rcacheUd_GetBlock(&pMd->ud, pEntry->pUdEntry);
    rcacheUd_BlockAddUsage(pBlock);
    if (pEntry->validCounter != rcacheUd_BlockValidityCounter(pBlock)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "(read) buffer %p is not valid (probably demoted)\n",
                  (void *)pEntry->pUdEntry);
        rcacheUd_BlockDropUsage(pBlock);
        return FALSE;
    }
    mosFastlock_Acquire(&pMd->fastlock);
    if (pEntry->pendingRemoval) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "(read) entry is pending removal. hash: %d, idx: %d\n",
                  (int)slot, (int)i);
        mosFastlock_Release(&pMd->fastlock);
        rcacheUd_BlockDropUsage(pBlock);
        return FALSE;
    }
    if (rcacheMd_AddRefSlotLocked(pEntry) == 0) {
        __atomic_add_fetch(&pMd->counters.inProgressCountInLb, pEntry->sizeInLb, __ATOMIC_RELAXED);
    }
    rcacheMd_LruMoveToHead(pMd, rcacheMd_Index(slot, i));
    mosFastlock_Release(&pMd->fastlock);
    // The slot's lists change only under its lock, which the walk holds.
    rcacheMd_HashLruMoveToHead(pSlot, i);
    if (!rcacheMd_PrepareEntry(pMd, pEntry, pWalk)) {
        // Half de-keyed data with stale guards is never served: the entry
        // goes, and the read goes to the device.
        mosFastlock_Acquire(&pMd->fastlock);
        pEntry->validPages = 0;
        rcacheMd_DropRefLocked(pMd, pEntry);
        if (pEntry->inProgressRefCnt == 0) {
            (void)rcacheMd_FreeEntryAndData(pMd, slot, i);
        }
        mosFastlock_Release(&pMd->fastlock);
        return FALSE;
    }
    MOS_ASSERT_DESC(pWalk->numPieces < RCACHE_MD__MAX_PIECES, "more pieces than pages");
    pWalk->pieces[pWalk->numPieces++] = {pData, lenInLb, place};
    return TRUE;
}

// One run of valid pages of an entry under the walk's action: TRUE when it
// counts as found.
static BOOL rcacheMd_RunAction(PRcache_MdDS pMd, UINT32 slot, UINT8 i, UINT32 firstPage, UINT32 numPages,
                               const RcacheMd_Range *pRange, RcacheMd_Walk *pWalk)
{
    Rcache_MdEntry *pEntry = &pMd->hash[slot].mdArray[i];
    PUINT8 pData = pEntry->pUdEntry + (UINT64)firstPage * RCACHE__PAGE_SIZE_IN_BYTES;
    const UINT32 place = (UINT32)(pEntry->deviceLba + RCACHE__PAGE_SIZE_IN_LB * firstPage - pRange->lba);
    const UINT32 lenInLb = numPages * RCACHE__PAGE_SIZE_IN_LB;
    switch (pWalk->action) {
    case RCACHE_MD__READ:
        return rcacheMd_ReadRun(pMd, slot, i, pData, lenInLb, place, pWalk);
    case RCACHE_MD__READ_ROLLBACK:
        mosFastlock_Acquire(&pMd->fastlock);
        if (!pEntry->pendingRemoval) {
            rcacheMd_DropRefLocked(pMd, pEntry);
        }
        mosFastlock_Release(&pMd->fastlock);
        return TRUE;
    case RCACHE_MD__INVALIDATE:
    default:
        mosFastlock_Acquire(&pMd->fastlock);
        if (!pEntry->pendingRemoval) {
            pEntry->validPages &= ~rcacheBits_RangeMask(firstPage, numPages);
            if (pEntry->validPages == 0 && pEntry->inProgressRefCnt == 0) {
                MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "(invalidate) free MD entry %d, LBA %lu, size In LBs %d.\n",
                          (int)i, pEntry->deviceLba, (int)pEntry->sizeInLb);
                (void)rcacheMd_FreeEntryAndData(pMd, slot, i);
            }
        }
        mosFastlock_Release(&pMd->fastlock);
        return TRUE;
    }
}

// Old data of the device under another generation goes when unreferenced.
static void rcacheMd_DropOldGeneration(PRcache_MdDS pMd, UINT32 slot, UINT8 i)
{
    Rcache_MdEntry *pEntry = &pMd->hash[slot].mdArray[i];
    mosFastlock_Acquire(&pMd->fastlock);
    if (pEntry->inProgressRefCnt == 0 && !pEntry->pendingRemoval) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                  "(old data) dev 0x%x, gen %d, free MD entry %d, LBA %lu, size In LBs %d.\n", pEntry->devId,
                  (int)pEntry->devGenNum, (int)i, pEntry->deviceLba, (int)pEntry->sizeInLb);
        (void)rcacheMd_FreeEntryAndData(pMd, slot, i);
    }
    mosFastlock_Release(&pMd->fastlock);
}

// The overlap of an entry with [from, splitEnd] as runs of valid pages, each
// under the walk's action; adds what counted to *pFoundInSplit and *pTotal.
static void rcacheMd_EntryRuns(PRcache_MdDS pMd, UINT32 slot, UINT8 i, UINT64 splitEnd, const RcacheMd_Range *pRange,
                               RcacheMd_Walk *pWalk, UINT32 *pFoundInSplit, UINT32 *pTotal)
{
    const Rcache_MdEntry *pEntry = &pMd->hash[slot].mdArray[i];
    const UINT64 entryEnd = pEntry->deviceLba + pEntry->sizeInLb - 1;
    const UINT64 ovStart = pEntry->deviceLba > pRange->lba ? pEntry->deviceLba : pRange->lba;
    const UINT64 ovEnd = entryEnd < splitEnd ? entryEnd : splitEnd;
    if (ovStart > ovEnd) {
        return;
    }
    const UINT32 firstPage = (UINT32)((ovStart - pEntry->deviceLba) / RCACHE__PAGE_SIZE_IN_LB);
    const UINT32 numPages = (UINT32)((ovEnd - ovStart) / RCACHE__PAGE_SIZE_IN_LB) + 1;
    const UINT32 valid = pEntry->validPages & rcacheBits_RangeMask(firstPage, numPages);
    RcacheBits_Seq runs[RCACHE_BITS__MAX_SEQS];
    UINT32 numRuns = 0;
    rcacheBits_CalcSeqIn4BytesBuf(reinterpret_cast<const UINT8 *>(&valid), runs, &numRuns);
    for (UINT32 r = 0; r < numRuns; r++) {
        if (rcacheMd_RunAction(pMd, slot, i, runs[r].start, runs[r].len, pRange, pWalk)) {
            *pFoundInSplit += runs[r].len * RCACHE__PAGE_SIZE_IN_LB;
            *pTotal += runs[r].len * RCACHE__PAGE_SIZE_IN_LB;
        }
    }
}

// An entry a read is about to take: its block record, which the validity
// check reads, and the global LRU entries that its move to the head writes,
// fetched together and before the metadata lock is taken, so that the lock
// is not held across their misses. The links are read without the lock: a
// stale link only fetches a line for nothing.
static void rcacheMd_PrefetchForRead(PRcache_MdDS pMd, Rcache_MdEntry *pEntry)
{
    __builtin_prefetch(rcacheUd_GetBlock(&pMd->ud, pEntry->pUdEntry));
    const Rcache_MdIndex links[3] = {
        {.mdIndex = __atomic_load_n(&pEntry->lruNode.lruPrev.mdIndex, __ATOMIC_RELAXED)},
        {.mdIndex = __atomic_load_n(&pEntry->lruNode.lruNext.mdIndex, __ATOMIC_RELAXED)},
        {.mdIndex = __atomic_load_n(&pMd->lruHead.mdIndex, __ATOMIC_RELAXED)},
    };
    for (const Rcache_MdIndex &link : links) {
        if (!rcacheMd_IsNone(link) && link.mdIndexBits.hashSlot < pMd->numOfHashEntries) {
            __builtin_prefetch(&rcacheMd_EntryAt(pMd, link)->lruNode, 1);
        }
    }
}

// One split's walk of its block's entries in LBA order (the sorted list's
// order), found by their tags: entries of other blocks cannot overlap the
// split, as no entry reaches past its block.
static void rcacheMd_WalkSplit(PRcache_MdDS pMd, const RcacheMd_Range *pRange, UINT32 split, RcacheMd_Walk *pWalk,
                               UINT32 *pTotal)
{
    const UINT32 slot = pRange->slots[split];
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    const UINT64 splitStart = rcacheMd_SplitStart(pRange, split);
    const UINT64 blockEnd = (splitStart | (RCACHE__MD_DEVICE_BLOCK_IN_LB - 1));
    const UINT64 rangeEnd = pRange->lba + pRange->sizeInLb - 1;
    const UINT64 splitEnd = rangeEnd < blockEnd ? rangeEnd : blockEnd;
    const UINT32 splitLen = (UINT32)(splitEnd - splitStart + 1);
    const UINT32 devHigh = rcacheMd_DevHigh(pRange->devId);
    UINT32 foundInSplit = 0;
    if (pSlot->validMds == 0) {
        return;
    }
    UINT8 order[RCACHE__NUM_MD_ENTRIES_IN_ARRAY];
    const UINT32 numTagged = rcacheMd_TaggedEntries(pSlot, rcacheMd_KeyTag(splitStart, pRange->devId), order);
    for (UINT32 k = 0; k < numTagged; k++) {
        const UINT8 i = order[k];
        Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
        // Handling an entry frees at most that entry.
        if ((pSlot->validMds & rcacheBits_Mask(i)) == 0) {
            continue;
        }
        if (pEntry->deviceLba > splitEnd) {
            break;
        }
        // The cheap tests first: the validity check reads the entry's block
        // record, a line of its own.
        const BOOL bOverlaps = pEntry->deviceLba + pEntry->sizeInLb > pRange->lba;
        if (bOverlaps && pWalk->action == RCACHE_MD__READ) {
            rcacheMd_PrefetchForRead(pMd, pEntry);
        }
        if (bOverlaps && pEntry->devId == devHigh && !pEntry->pendingRemoval && rcacheMd_IsEntryValid(pMd, slot, i)) {
            if (pEntry->devGenNum != pRange->devGenNum) {
                rcacheMd_DropOldGeneration(pMd, slot, i);
            } else {
                rcacheMd_EntryRuns(pMd, slot, i, splitEnd, pRange, pWalk, &foundInSplit, pTotal);
                if (foundInSplit == splitLen || *pTotal == pRange->sizeInLb) {
                    return;
                }
            }
        }
    }
}

// Adds a complete hit's pieces in request order, data to pIov and guards to
// pIovDif (coalesced into one buffer when the read wants guards and the hit
// has several pieces).
static void rcacheMd_EmitPieces(PRcache_MdDS pMd, const RcacheMd_Range *pRange, RcacheMd_Walk *pWalk,
                                NetSmallIov *pIov, NetSmallIov *pIovDif, BOOL *pbIsCoalesced)
{
    PUINT8 pCoalesce = nullptr;
    UINT32 coalescePos = 0;
    if (pWalk->bT10Dif && pWalk->numPieces > RCACHE_DIF__COALESCE_THRESHOLD) {
        pCoalesce = rcacheDif_AllocT10DifBufForReadHitCoalescing(&pMd->dif);
        netIov_AddBuffer(pIovDif, pCoalesce, pRange->sizeInLb * RCACHE_DIF__BYTES_PER_LB,
                         CONT_NET_BUF_TYPE__RCACHE_T10DIF_COALESCE);
        *pbIsCoalesced = TRUE;
    }
    BOOL used[RCACHE_MD__MAX_PIECES] = {};
    for (UINT32 n = 0; n < pWalk->numPieces; n++) {
        UINT32 best = RCACHE_MD__MAX_PIECES;
        for (UINT32 p = 0; p < pWalk->numPieces; p++) {
            if (!used[p] && (best == RCACHE_MD__MAX_PIECES || pWalk->pieces[p].place < pWalk->pieces[best].place)) {
                best = p;
            }
        }
        used[best] = TRUE;
        const RcacheMd_Piece &piece = pWalk->pieces[best];
        netIov_AddBuffer(pIov, piece.pData, piece.lenInLb * RCACHE__LB_SIZE, CONT_NET_BUF_TYPE__RCACHE);
        PUINT8 pDif = rcacheMd_GetDifPtr(pMd, piece.pData);
        const UINT32 difLen = piece.lenInLb * RCACHE_DIF__BYTES_PER_LB;
        if (pCoalesce != nullptr) {
            MOS_ASSERT_DESC(coalescePos + difLen <= RCACHE_DIF__T10DIF_COALESCE_BUF_SIZE_IN_BYTES,
                            "coalesced guards past their buffer");
            memcpy(pCoalesce + coalescePos, pDif, difLen);
            coalescePos += difLen;
        } else {
            netIov_AddBuffer(pIovDif, pDif, difLen, CONT_NET_BUF_TYPE__RCACHE_DIF);
        }
    }
}

// The common walk, the slot locks of every split held.
static Mos_RC rcacheMd_LoopEntries(PRcache_MdDS pMd, const RcacheMd_Range *pRange, RcacheMd_Walk *pWalk,
                                   NetSmallIov *pIov, NetSmallIov *pIovDif, BOOL *pbIsCoalesced)
{
    *pbIsCoalesced = FALSE;
    pWalk->numPieces = 0;
    UINT32 total = 0;
    for (UINT32 split = 0; split <= pRange->numSplits && total < pRange->sizeInLb; split++) {
        rcacheMd_WalkSplit(pMd, pRange, split, pWalk, &total);
    }
    if (total != pRange->sizeInLb) {
        return MOS_RC__NOT_FOUND;
    }
    if (pWalk->action == RCACHE_MD__READ) {
        rcacheMd_EmitPieces(pMd, pRange, pWalk, pIov, pIovDif, pbIsCoalesced);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC rcacheMd_RetrieveData(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                             UINT64 obfuscationKey, NetSmallIov *pIov, NetSmallIov *pIovDif, RdIoFlags rdIoFlags,
                             BOOL *pbIsCoalesced)
{
    RcacheMd_Range range = {devId, devGenNum, lba, sizeInLb, 0, {}};
    rcacheMd_CalcSplits(pMd, &range);
    RcacheMd_Walk walk;
    walk.action = RCACHE_MD__READ;
    walk.bT10Dif = rdIoFlags.bT10Dif ? TRUE : FALSE;
    walk.obfuscationKey = obfuscationKey;
    rcacheMd_LockSlots(pMd, &range);
    // The walk adds slices only on a full hit: straight to the caller's vectors.
    Mos_RC rc = rcacheMd_LoopEntries(pMd, &range, &walk, pIov, pIovDif, pbIsCoalesced);
    if (rc == MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Read hit: Device 0x%lx, LBA %lu, size In LBs %d, obfuscation key %lu\n",
                  devId, lba, (int)sizeInLb, obfuscationKey);
    } else {
        MOS_ASSERT_DESC(!*pbIsCoalesced, "a miss took a coalescing buffer");
        // A partial hit holds nothing: what the first walk took goes back.
        walk.action = RCACHE_MD__READ_ROLLBACK;
        BOOL bCoalesced = FALSE;
        (void)rcacheMd_LoopEntries(pMd, &range, &walk, nullptr, nullptr, &bCoalesced);
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Read Miss: Device 0x%lx, LBA %lu, size In LBs %d.\n", devId, lba,
                  (int)sizeInLb);
    }
    rcacheMd_UnlockSlots(pMd, &range);
    return rc;
}

// A free entry of a slot: an unused one, else one freed from stale entries,
// else one evicted from the slot LRU; RCACHE__MD_INVALID_INDEX when none.
static UINT8 rcacheMd_FindFreeEntry(PRcache_MdDS pMd, const RcacheMd_Range *pRange, UINT32 split)
{
    const UINT32 slot = pRange->slots[split];
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    for (UINT32 attempt = 0; attempt < 2; attempt++) {
        for (UINT8 i = 0; i < RCACHE__NUM_MD_ENTRIES_IN_ARRAY; i++) {
            if ((pSlot->validMds & rcacheBits_Mask(i)) == 0) {
                return i;
            }
        }
        if (attempt == 0) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                      "Device 0x%lx, LBA %lu, hash: %d. No reset bits in validMds, going to free invalid entries\n",
                      pRange->devId, pRange->lba, (int)slot);
            rcacheMd_FreeInvalidEntries(pMd, slot);
        }
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
              "Device 0x%lx, LBA %lu, hash: %d. No invalid entries, going to demote one entry\n", pRange->devId,
              pRange->lba, (int)slot);
    return rcacheMd_DemoteEntry(pMd, slot);
}

Mos_RC rcacheMd_InsertData(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                           PUINT8 pBuffer, BOOL bT10Dif, BOOL bIsObfuscated)
{
    RcacheMd_Range range = {devId, devGenNum, lba, sizeInLb, 0, {}};
    rcacheMd_CalcSplits(pMd, &range);
    UINT8 made[RCACHE_MD__MAX_SPLITS];
    UINT32 numMade = 0;
    rcacheMd_LockSlots(pMd, &range);
    RcacheMd_Walk walk;
    walk.action = RCACHE_MD__INVALIDATE;
    walk.bT10Dif = FALSE;
    walk.obfuscationKey = 0;
    BOOL bCoalesced = FALSE;
    (void)rcacheMd_LoopEntries(pMd, &range, &walk, nullptr, nullptr, &bCoalesced);
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 split = 0; split <= range.numSplits; split++) {
        const UINT8 i = rcacheMd_FindFreeEntry(pMd, &range, split);
        if (i == RCACHE__MD_INVALID_INDEX) {
            rc = MOS_RC__NOT_FOUND;
            break;
        }
        const UINT64 splitStart = rcacheMd_SplitStart(&range, split);
        const UINT64 blockEnd = splitStart | (RCACHE__MD_DEVICE_BLOCK_IN_LB - 1);
        const UINT64 rangeEnd = lba + sizeInLb - 1;
        const UINT32 partLb = (UINT32)((rangeEnd < blockEnd ? rangeEnd : blockEnd) - splitStart + 1);
        PUINT8 pUdEntry = pBuffer + (splitStart - lba) * RCACHE__LB_SIZE;
        mosFastlock_Acquire(&pMd->fastlock);
        rcacheMd_InitMdEntry(pMd, range.slots[split], i, devId, devGenNum, splitStart, partLb, pUdEntry, bT10Dif,
                             bIsObfuscated);
        mosFastlock_Release(&pMd->fastlock);
        rcacheUd_IncreaseBufferUsage(&pMd->ud, pUdEntry);
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                  "init md entry: Device: 0x%lx, LBA: %lu,size In LBs: %d, pBuf: %p, hash: %d, idx: %d, obfuscated: %s\n",
                  devId, splitStart, (int)partLb, (void *)pUdEntry, (int)range.slots[split], (int)i,
                  bIsObfuscated ? "yes" : "no");
        made[numMade++] = i;
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Insert data failed: Device 0x%lx, LBA %lu, size In LBs %d.\n",
                  devId, lba, (int)sizeInLb);
        mosFastlock_Acquire(&pMd->fastlock);
        for (UINT32 m = 0; m < numMade; m++) {
            Rcache_MdEntry *pEntry = &pMd->hash[range.slots[m]].mdArray[made[m]];
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                      "(insert rollback) free md entry, hash: %d idx: %d  size In LBs: %d\n", (int)range.slots[m],
                      (int)made[m], (int)pEntry->sizeInLb);
            rcacheMd_DropRefLocked(pMd, pEntry);
            rcacheMd_FreeMdEntryUnlocked(pMd, range.slots[m], made[m]);
        }
        mosFastlock_Release(&pMd->fastlock);
    }
    rcacheMd_UnlockSlots(pMd, &range);
    if (rc == MOS_RC__SUCCESS) {
        // The entries hold their own block references now.
        rcacheUd_CompleteBufferUsage(&pMd->ud, pBuffer);
    }
    return rc;
}

void rcacheMd_Invalidate(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb)
{
    RcacheMd_Range range = {devId, devGenNum, lba, sizeInLb, 0, {}};
    rcacheMd_CalcSplits(pMd, &range);
    RcacheMd_Walk walk;
    walk.action = RCACHE_MD__INVALIDATE;
    walk.bT10Dif = FALSE;
    walk.obfuscationKey = 0;
    BOOL bCoalesced = FALSE;
    rcacheMd_LockSlots(pMd, &range);
    (void)rcacheMd_LoopEntries(pMd, &range, &walk, nullptr, nullptr, &bCoalesced);
    MOS_ASSERT_DESC(!bCoalesced, "an invalidation took a coalescing buffer");
    rcacheMd_UnlockSlots(pMd, &range);
}

// The valid entry of a slot whose data holds pAddr, among the entries of
// tag (those of the block the address was read from or inserted for);
// RCACHE__MD_INVALID_INDEX when none.
static UINT8 rcacheMd_FindEntryOfAddress(PRcache_MdDS pMd, UINT32 slot, UINT8 tag, const UINT8 *pAddr)
{
    PRcache_MdhashEntry pSlot = &pMd->hash[slot];
    UINT8 order[RCACHE__NUM_MD_ENTRIES_IN_ARRAY];
    const UINT32 numTagged = rcacheMd_TaggedEntries(pSlot, tag, order);
    for (UINT32 k = 0; k < numTagged; k++) {
        const UINT8 i = order[k];
        const Rcache_MdEntry *pEntry = &pSlot->mdArray[i];
        if ((pSlot->validMds & rcacheBits_Mask(i)) == 0 || pEntry->pendingRemoval) {
            continue;
        }
        if (pAddr >= pEntry->pUdEntry && pAddr < pEntry->pUdEntry + (UINT64)pEntry->sizeInLb * RCACHE__LB_SIZE &&
            rcacheMd_IsEntryValid(pMd, slot, i)) {
            return i;
        }
    }
    return RCACHE__MD_INVALID_INDEX;
}

static void rcacheMd_CompleteOne(PRcache_MdDS pMd, UINT32 slot, UINT8 tag, const UINT8 *pAddr)
{
    if (pMd->hash[slot].validMds == 0) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "pBuffer: %p, no valid MDs\n", (const void *)pAddr);
        return;
    }
    const UINT8 i = rcacheMd_FindEntryOfAddress(pMd, slot, tag, pAddr);
    MOS_ASSERT_DESC(i != RCACHE__MD_INVALID_INDEX, "completed slice of no cache entry");
    Rcache_MdEntry *pEntry = &pMd->hash[slot].mdArray[i];
    // Valid pages change only under the slot lock: an entry that keeps some
    // is not freed here, and its reference goes without the metadata lock.
    if (pEntry->validPages != 0) {
        rcacheMd_DropRefLocked(pMd, pEntry);
        return;
    }
    mosFastlock_Acquire(&pMd->fastlock);
    rcacheMd_DropRefLocked(pMd, pEntry);
    if (pEntry->inProgressRefCnt == 0 && pEntry->validPages == 0) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "free MD entry %d, LBA %lu, size In LBs %d.\n", (int)i,
                  pEntry->deviceLba, (int)pEntry->sizeInLb);
        (void)rcacheMd_FreeEntryAndData(pMd, slot, i);
    }
    mosFastlock_Release(&pMd->fastlock);
}

void rcacheMd_CompleteBufferUsage(PRcache_MdDS pMd, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                                  NetSmallIov *pIov)
{
    RcacheMd_Range range = {devId, devGenNum, lba, sizeInLb, 0, {}};
    rcacheMd_CalcSplits(pMd, &range);
    rcacheMd_LockSlots(pMd, &range);
    UINT64 bufLba = lba;
    for (UINT32 b = 0; b < pIov->numOfUsedBuffers; b++) {
        const UINT8 *pBuf = static_cast<const UINT8 *>(pIov->buf[b].iov_base);
        const UINT32 bufLb = (UINT32)(pIov->buf[b].iov_len / RCACHE__LB_SIZE);
        const UINT64 bufEnd = bufLba + bufLb;
        // A buffer of an insertion may reach into the second block: each
        // part belongs to that block's entry.
        for (UINT32 split = 0; split <= range.numSplits; split++) {
            const UINT64 splitStart = rcacheMd_SplitStart(&range, split);
            const UINT64 splitNext = (splitStart | (RCACHE__MD_DEVICE_BLOCK_IN_LB - 1)) + 1;
            const UINT64 from = bufLba > splitStart ? bufLba : splitStart;
            if (from >= bufEnd || from >= splitNext) {
                continue;
            }
            rcacheMd_CompleteOne(pMd, range.slots[split], rcacheMd_KeyTag(splitStart, devId),
                                 pBuf + (from - bufLba) * RCACHE__LB_SIZE);
        }
        bufLba = bufEnd;
    }
    rcacheMd_UnlockSlots(pMd, &range);
}
