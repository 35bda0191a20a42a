// Hardening of the tooth map: the dirty chunks of the map written back to
// the device.
//
// Locks. A harden holds diskRwLock for writing (one harden of a map at a
// time) and, inside it, the map's fast lock, which it drops around every
// wait: for scratch memory, for an issue and for the writes. Whether there
// is anything to do is asked first under the read lock (hardens that find
// nothing do not queue behind a running one) and asked again once the write
// lock is held, since the harden that ran meanwhile may have done the work.
// Every function here takes and releases its own locks, except those named
// ...Intern: they are entered holding the fast lock (and diskRwLock for
// writing) and return holding them, even where they drop the fast lock on
// the way.
#include <cstring>

#include "bm/bits.h"
#include "file/file.h"
#include "mos_assert.h"
#include "mos_trace_conf.h"
#include "phy/phy_tooth_map.h"
#include "phy/phy_tooth_map_list.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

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

// diskRwLock (for writing: a harden; for reading: a check whether one is
// needed), then the fast lock, for one scope.
struct MapLocks {
    MapLocks(PhyToothMap *pMap, BOOL bWrite) : pMap(pMap), bWrite(bWrite)
    {
        if (bWrite) {
            mosUmtRWLock_AcquireWriteLock(&pMap->diskRwLock);
        } else {
            mosUmtRWLock_AcquireReadLock(&pMap->diskRwLock);
        }
        mosFastlockBase_Acquire(&pMap->mapFastlock);
    }
    ~MapLocks()
    {
        mosFastlockBase_Release(&pMap->mapFastlock);
        if (bWrite) {
            mosUmtRWLock_ReleaseWriteLock(&pMap->diskRwLock);
        } else {
            mosUmtRWLock_ReleaseReadLock(&pMap->diskRwLock);
        }
    }
    MapLocks(const MapLocks &) = delete;
    MapLocks &operator=(const MapLocks &) = delete;
    PhyToothMap *pMap;
    BOOL bWrite;
};

struct HardenLocks : MapLocks {
    explicit HardenLocks(PhyToothMap *pMap) : MapLocks(pMap, TRUE) {}
};

struct CheckLocks : MapLocks {
    explicit CheckLocks(PhyToothMap *pMap) : MapLocks(pMap, FALSE) {}
};

BOOL isChunkDirty(const PhyToothMap *pMap, UINT32 bit)
{
    return bits_IsBitSet(pMap->memDirtyArray, bit);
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
    for (PhyToothIndex t = *pTooth; t != PHY_TOOTH_INDEX__INVALID; t = phyToothMap_Node(pMap, t)->next) {
        UINT32 bit = phyToothMap_GetToothIndexBit(t);
        if (bit >= firstBit && bit <= lastBit && pJobs[bit - firstBit].pErrors == nullptr && isChunkDirty(pMap, bit)) {
            *pTooth = t;
            return bit;
        }
    }
    return BITS__BIT_NUM_INVALID;
}

// The chunks [*pFirst, *pLast] of a slice that hold something to write:
// its dirty chunks, or with a list the dirty chunks of the list's teeth.
// FALSE when there are none.
BOOL trimSlice(PhyToothMap *pMap, PhyToothList *pList, UINT32 *pFirst, UINT32 *pLast)
{
    UINT32 first = BITS__BIT_NUM_INVALID;
    UINT32 last = BITS__BIT_NUM_INVALID;
    if (pList == nullptr) {
        first = bits_FindNextSetBit(pMap->memDirtyArray, *pFirst, *pLast - *pFirst + 1);
        last = first == BITS__BIT_NUM_INVALID ? first
                                              : bits_FindLastSetBit(pMap->memDirtyArray, first, *pLast - first + 1);
    } else {
        for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
             t = phyToothMap_Node(pMap, t)->next) {
            UINT32 bit = phyToothMap_GetToothIndexBit(t);
            if (bit < *pFirst || bit > *pLast || !isChunkDirty(pMap, bit)) {
                continue;
            }
            first = (first == BITS__BIT_NUM_INVALID || bit < first) ? bit : first;
            last = (last == BITS__BIT_NUM_INVALID || bit > last) ? bit : last;
        }
    }
    if (first == BITS__BIT_NUM_INVALID) {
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
    while (curBit + run <= slice.lastBit && isChunkDirty(slice.pMap, curBit + run) &&
           slice.pJobs[curBit + run - slice.firstBit].pErrors == nullptr) {
        run++;
    }
    return run;
}

// Copies one run of chunks into the slice's buffer and marks it issued,
// then issues its write with the fast lock dropped.
void issueRunIntern(HardenSlice &slice, UINT32 curBit, UINT32 run)
{
    PhyToothMap *pMap = slice.pMap;
    const UINT32 runLbs = run * PHY_TOOTH_MAP__BITARR_GRN_LBS;
    pMap->toothArrayHardenInLbs += runLbs;
    if (runLbs > pMap->toothArrayHardenMaxInLbs) {
        pMap->toothArrayHardenMaxInLbs = runLbs;
    }
    (void)bits_ChangeBits(pMap->memDirtyArray, curBit, run, FALSE);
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

// Issues every run of the slice; stops at the first issue that fails.
void issueRunsIntern(HardenSlice &slice, PhyToothIndex firstTooth)
{
    PhyToothIndex curTooth = firstTooth;
    UINT32 curBit = slice.pList != nullptr
                        ? nextListChunk(slice.pMap, &curTooth, slice.firstBit, slice.lastBit, slice.pJobs)
                        : slice.firstBit;
    while (curBit != BITS__BIT_NUM_INVALID && curBit <= slice.lastBit) {
        UINT32 run = runLength(slice, curBit);
        MOS_ASSERT(curBit + run - 1 <= slice.lastBit);
        issueRunIntern(slice, curBit, run);
        if (slice.issueRc != MOS_RC__PENDING || curBit + run - 1 >= slice.lastBit) {
            return;
        }
        if (slice.pList != nullptr) {
            curTooth = phyToothMap_Node(slice.pMap, curTooth)->next;
            curBit = nextListChunk(slice.pMap, &curTooth, slice.firstBit, slice.lastBit, slice.pJobs);
        } else {
            curBit = bits_FindNextSetBit(slice.pMap->memDirtyArray, curBit + run, slice.lastBit - (curBit + run) + 1);
        }
    }
}

// Takes the slice's scratch buffer, issues its runs under the fast lock and
// waits for the writes. Entered without the fast lock (the scratch budget
// may make it wait); the buffer goes back before it returns.
BOOL writeSlice(HardenSlice &slice, PhyToothIndex firstTooth)
{
    PhyToothMap *pMap = slice.pMap;
    const UINT32 numBits = slice.lastBit - slice.firstBit + 1;
    StmpScratch scratch(slice.bufLbs);
    slice.pBuf = static_cast<UINT8 *>(scratch.get());
    slice.pJobs = reinterpret_cast<PhyToothMapHardenJob *>(slice.pBuf + (UINT64)numBits * PHY_TOOTH_MAP__CHUNK_BYTES);
    memset(static_cast<void *>(slice.pJobs), 0, numBits * sizeof(PhyToothMapHardenJob));
    mosUmtSem_Init(&slice.sem);

    mosFastlockBase_Acquire(&pMap->mapFastlock);
    issueRunsIntern(slice, firstTooth);
    mosFastlockBase_Release(&pMap->mapFastlock);

    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Waiting for %u async writes to complete.\n", slice.issued);
    if (slice.issued != 0) {
        Mos_RC rc = mosUmtSem_DecTimed(&slice.sem, slice.issued, 0);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "tooth map harden wait failed");
    }
    UINT32 failed = __atomic_load_n(&slice.errors, __ATOMIC_ACQUIRE);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "%u async writes completed with %u errors.\n", slice.issued, failed);
    mosUmtSem_Destroy(&slice.sem);
    return slice.issueRc == MOS_RC__PENDING && failed == 0;
}

// Writes the wanted chunks of [firstBit, lastBit] (at most one slice) from
// one scratch buffer and waits for the writes; the fast lock is dropped
// meanwhile.
BOOL hardenSliceIntern(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex firstTooth, BOOL bForceOneWrite,
                       UINT32 firstBit, UINT32 lastBit)
{
    const UINT32 numBits = lastBit - firstBit + 1;
    MOS_ASSERT(numBits <= PHY_TOOTH_MAP__HARDEN_SLICE_CHUNKS);
    HardenSlice slice = {pMap, pList, bForceOneWrite, firstBit, lastBit, 0, nullptr, nullptr, {}, 0, 0,
                         MOS_RC__PENDING};
    slice.bufLbs = numBits * PHY_TOOTH_MAP__BITARR_GRN_LBS + kJobLbs(numBits);
    mosFastlockBase_Release(&pMap->mapFastlock);
    BOOL bOk = writeSlice(slice, firstTooth);
    mosFastlockBase_Acquire(&pMap->mapFastlock);
    return bOk;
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

// The second half of every entry test, under HardenLocks: is there still
// something to do, or did another harden do the work meanwhile?
BOOL stillToHardenIntern(PhyToothMap *pMap, UINT32 mapUpdate)
{
    if (nothingToHarden(pMap, mapUpdate)) {
        traceSkip(pMap);
        return FALSE;
    }
    return TRUE;
}

// The first half, under CheckLocks: TRUE when there is nothing to do.
BOOL readCheckNothing(PhyToothMap *pMap, UINT32 mapUpdate)
{
    CheckLocks locks(pMap);
    BOOL bNothing = nothingToHarden(pMap, mapUpdate);
    if (bNothing) {
        traceSkip(pMap);
    }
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
    ListSurvey survey = {0, 0, BITS__BIT_NUM_INVALID, 0, PHY_TOOTH_INDEX__INVALID};
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_Node(pMap, t)->next) {
        survey.numTeeth++;
        UINT32 bit = phyToothMap_GetToothIndexBit(t);
        if (!isChunkDirty(pMap, bit)) {
            continue;
        }
        survey.dirty++;
        if (survey.firstBit == BITS__BIT_NUM_INVALID || bit <= survey.firstBit) {
            survey.firstBit = bit;
            survey.lowest = t;
        }
        survey.lastBit = bit > survey.lastBit ? bit : survey.lastBit;
    }
    return survey;
}

// Under CheckLocks: TRUE when a chunk of one of the teeth is dirty.
BOOL anyToothDirty(PhyToothMap *pMap, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr, UINT32 numOfTeeth)
{
    CheckLocks locks(pMap);
    BOOL bAnyDirty = FALSE;
    if (!nothingToHarden(pMap, mapUpdate)) {
        for (UINT32 i = 0; i < numOfTeeth && !bAnyDirty; i++) {
            MOS_ASSERT(pTeethIndexArr[i] < pMap->maxNumOfTeeth);
            bAnyDirty = isChunkDirty(pMap, phyToothMap_GetToothIndexBit(pTeethIndexArr[i]));
        }
    }
    if (!bAnyDirty) {
        traceSkip(pMap, "all the given teeth are hardened. ");
    }
    return bAnyDirty;
}

// Writes the dirty chunks of the teeth one at a time through pChunk, the
// fast lock dropped around each write.
BOOL hardenChunksOfTeethIntern(PhyToothMap *pMap, const PhyToothIndex *pTeethIndexArr, UINT32 numOfTeeth,
                               UINT8 *pChunk)
{
    for (UINT32 i = 0; i < numOfTeeth; i++) {
        UINT32 bit = phyToothMap_GetToothIndexBit(pTeethIndexArr[i]);
        if (!isChunkDirty(pMap, bit)) {
            continue;
        }
        (void)bits_ResetBit(pMap->memDirtyArray, bit);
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
            (void)bits_SetBit(pMap->memDirtyArray, bit);
            MOS_ERROR(MOS_COMP_TGT_PHY,
                      "Failed hardening ToothID array: mapBit=%u, sizeInLbs=%u, toothIndex=%u, mapHardenedUpdate=%u, "
                      "pendingUMT's:%u\n",
                      bit, PHY_TOOTH_MAP__BITARR_GRN_LBS, pTeethIndexArr[i], pMap->mapHardenedUpdate,
                      pendingUmts(pMap));
            return FALSE;
        }
    }
    return TRUE;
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
        firstBit = bits_FindNextSetBit(pMap->memDirtyArray, 0, pMap->numOfDirtyBits);
        if (firstBit == BITS__BIT_NUM_INVALID) {
            traceSkip(pMap, "", ", firstBit invalid");
            pMap->bNeedHarden = FALSE;
            return TRUE;
        }
        lastBit = bits_FindLastSetBit(pMap->memDirtyArray, firstBit, pMap->numOfDirtyBits - firstBit);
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
            bOk = hardenSliceIntern(pMap, pListToHarden, firstToothIndex, bForceOneWrite, sliceFirst, sliceLast);
        }
    }
    if (!bOk) {
        pMap->bNeedHarden = TRUE;
        (void)bits_ChangeBits(pMap->memDirtyArray, firstBit, numBits, TRUE);
    } else if (mapUpdate != PHY_TOOTH_MAP__UNKNOWN_UPDATE && bIsHardenAll) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Hardened ToothID array: mapHardenedUpdate=%u->%u], pendingUMT's:%u\n",
                  pMap->mapHardenedUpdate, snapshot, pendingUmts(pMap));
        pMap->mapHardenedUpdate = snapshot;
    }
    return bOk;
}

BOOL phyToothMap_HardenAll(PhyToothMap *pMap, UINT32 mapUpdate, BOOL bForceOneWrite)
{
    if (mapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE) {
        mosFastlockBase_Acquire(&pMap->mapFastlock);
        mapUpdate = pMap->mapUpdates;
        mosFastlockBase_Release(&pMap->mapFastlock);
    }
    if (readCheckNothing(pMap, mapUpdate)) {
        return TRUE;
    }
    HardenLocks locks(pMap);
    if (!stillToHardenIntern(pMap, mapUpdate)) {
        return TRUE;
    }
    return phyToothMap_HardenIntern(pMap, mapUpdate, nullptr, PHY_TOOTH_INDEX__INVALID, bForceOneWrite, 0, 0, TRUE);
}

BOOL phyToothMap_HardenTeeth(PhyToothMap *pMap, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr,
                             UINT32 numOfTeeth)
{
    if (!anyToothDirty(pMap, mapUpdate, pTeethIndexArr, numOfTeeth)) {
        return TRUE;
    }
    UINT8 *pChunk = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(PHY_TOOTH_MAP__CHUNK_BYTES));
    BOOL bOk = TRUE;
    {
        HardenLocks locks(pMap);
        if (stillToHardenIntern(pMap, mapUpdate)) {
            bOk = hardenChunksOfTeethIntern(pMap, pTeethIndexArr, numOfTeeth, pChunk);
        }
    }
    mos_FreePageAligned(pChunk);
    return bOk;
}

BOOL phyToothMap_HardenTeethInList(PhyToothMap *pMap, PhyCustomPendToothList *pPendToothList,
                                   BOOL bAttemptOneWrite)
{
    PhyToothList *pList = &pPendToothList->pendingFreeTeeth;
    UINT32 update;
    ListSurvey survey;
    {
        CheckLocks locks(pMap);
        update = pPendToothList->pendingFreeListMapUpdate;
        if (nothingToHarden(pMap, update) || phyToothList_IsEmpty(pList)) {
            traceSkip(pMap);
            return TRUE;
        }
        survey = surveyList(pMap, pList);
        if (survey.dirty == 0) {
            traceSkip(pMap, "all given teeth are hardened. ");
            return TRUE;
        }
        // The first run starts at the head, the lowest dirty chunk.
        phyToothMap_ListUnlink(pMap, pList, survey.lowest);
        phyToothMap_ListPushHead(pMap, pList, survey.lowest);
    }

    const BOOL bManyIos = survey.dirty > tgtInitParam_G.phyToothMapHardenNumIosThreshold;
    const UINT64 allThreshold = bAttemptOneWrite ? tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllHDD
                                                 : tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllSSD;
    const BOOL bForceOneWrite = bAttemptOneWrite && bManyIos;
    HardenLocks locks(pMap);
    if (!stillToHardenIntern(pMap, update)) {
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
