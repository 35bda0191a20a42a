/*
 * Locks block ranges inside a comb for reading or writing, each range within one tooth. A range
 * first takes a shared hold on the comb-wide lock of its kind, then finds or installs the tooth's
 * lock array under the comb's fast lock, and last waits for the granules it covers. Lock arrays
 * are a limited stock shared by all combs and counted by a semaphore, so a range may have to wait
 * for one. Usage counts keep an array and the comb's pointer block in place while ranges need
 * them, and the last release gives them back. Whole-comb locks take the comb-wide locks
 * exclusively.
 */
#include "elock/elock.h"

#include <cstring>

#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

#define ELOCK__LOCK_ID 0

// The largest power of two not above n: the granule count must divide a
// tooth, or the tooth's last LB would fall outside every granule.
static UINT32 elock_LocksThatDivideTooth(UINT64 n)
{
    UINT32 locks = 1;
    // For n = 12 the count goes 1, 2, 4, 8 and stops, as 16 is above 12. The first product is 64
    // bits wide so that it cannot wrap before it is compared with n.
    while ((UINT64)locks * 2 <= n && locks * 2 <= ELOCK__LBS_IN_TOOTH) {
        locks *= 2;
    }
    return locks;
}

void elockCombToothArray_InitCK(void *pBlock, UINT32 blockSizeInBytes)
{
    memset(pBlock, 0, blockSizeInBytes);
}

void elockTeethLockArray_InitCK(ElockTeethLockArray *pLockArray, UINT32 blockSizeInBytes, UINT32 numLocks)
{
    // The block must have been sized for this same count: setting up more locks than it has room
    // for would write past its end.
    MOS_ASSERT(blockSizeInBytes == ELOCK__TEETH_LOCK_ARRAY_SIZE(numLocks));
    pLockArray->magic = ELOCK_TEETH_LOCK_ARR__MAGIC;
    pLockArray->usage = 0;
    mosUmtRWLockArr_Init(&pLockArray->rwLockArray, numLocks);
}

void elockTeethLockArray_DestroyCK(void *pBlock)
{
    ElockTeethLockArray *pLockArray = static_cast<ElockTeethLockArray *>(pBlock);
    // A nonzero usage means a range still counts on this array, so its locks must not be torn
    // down.
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC && pLockArray->usage == 0);
    mosUmtRWLockArr_Destroy(&pLockArray->rwLockArray);
}

void elock_Init(Elock *pElock, UINT32 numOfCombs)
{
    const UINT64 configured = tgtInitParam_G.elockNumberOfLocksInTooth;
    MOS_ASSERT_DESC(numOfCombs != 0, "extent locks for no comb");
    // The upper limit keeps a granule from getting smaller than the minimum. Rounding the count
    // down later only makes granules larger, so the limit still holds then.
    MOS_ASSERT_DESC(configured != 0 && configured * ELOCK__MIN_LBS_PER_LOCK <= ELOCK__LBS_IN_TOOTH,
                    "granule locks per tooth out of range");
    MOS_ASSERT(teethInComb_g != 0);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Elock initialize %u combs", numOfCombs);
    memset(static_cast<void *>(pElock), 0, sizeof(*pElock));
    pElock->numOfCombs = numOfCombs;
    pElock->locksInTooth = elock_LocksThatDivideTooth(configured);
    pElock->teethInComb = teethInComb_g;
    if (pElock->locksInTooth != configured) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Elock uses %u locks in a tooth instead of %lu",
                  pElock->locksInTooth, configured);
    }

    // A pool's region comes zeroed, so the pointer blocks start all null
    // without a zeroing pass: at the default sizes that pass would write a
    // hundred megabytes, fault in every page and hold up the first
    // registration's reply for seconds on a loaded machine. Only the pages
    // of pointer blocks in use are ever touched.
    mosMemPool_CreateEx(&pElock->combTeethArrPtrPool, ELOCK__PTR_POOL_NAME, nullptr, nullptr,
                        pElock->teethInComb * (UINT32)sizeof(ElockTeethLockArray *), numOfCombs, 0, FALSE,
                        MOS_TIMER__FREE_HANDLER_LIST);
    // The lock arrays need N, which a pool's block callback is not told: they
    // are made here, block by block, on the pool's free blocks.
    const UINT32 arraySize = ELOCK__TEETH_LOCK_ARRAY_SIZE(pElock->locksInTooth);
    // There are as many arrays as combs, not as many as teeth. With 1000 combs, 1000 teeth can be
    // in use at once, in whichever combs they lie; a range on one more tooth waits until an array
    // comes back.
    mosMemPool_CreateEx(&pElock->teethLockArrPool, ELOCK__LOCK_ARR_POOL_NAME, nullptr, nullptr, arraySize,
                        numOfCombs, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    // The locks are set up once for the life of the pool. An array goes back with its locks
    // released and is handed out again without a new set-up.
    for (UINT32 i = 0; i < numOfCombs; i++) {
        elockTeethLockArray_InitCK(static_cast<ElockTeethLockArray *>(mosMemPool_MemByIndex(&pElock->teethLockArrPool, i)),
                                   arraySize, pElock->locksInTooth);
    }
    mosUmtSem_Init(&pElock->elockSegSem);
    // One token for each free array, given out only when all arrays are ready. Whoever holds a
    // token may count on finding a block in the pool.
    mosUmtSem_IncInter(&pElock->elockSegSem, numOfCombs, TRUE);
    pElock->bInitialized = TRUE;
}

void elock_Destroy(Elock *pElock)
{
    MOS_ASSERT(pElock->bInitialized);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Elock destroy");
    // Full pools prove that no range is held, since a held range keeps both a lock array and a
    // pointer block out.
    MOS_ASSERT_DESC(mosMemPool_GetNumOfFreeEntries(&pElock->teethLockArrPool) == pElock->numOfCombs &&
                        mosMemPool_GetNumOfFreeEntries(&pElock->combTeethArrPtrPool) == pElock->numOfCombs,
                    "extent locks destroyed while ranges are held");
    mosMemPool_Destroy(&pElock->combTeethArrPtrPool);
    // Only this pool needs a callback, as its blocks contain locks to destroy; the other holds
    // plain pointers.
    mosMemPool_DestroyEx(&pElock->teethLockArrPool, elockTeethLockArray_DestroyCK);
    mosUmtSem_Destroy(&pElock->elockSegSem);
    pElock->bInitialized = FALSE;
}

BOOL elock_IsInitialized(const Elock *pElock)
{
    return pElock->bInitialized;
}

ElockTeethLockArray **elock_AllocPtrArray(Elock *pElock)
{
    void *pBlock = nullptr;
    // Called under the comb's fast lock, where waiting is not allowed, so an empty pool is fatal
    // here.
    const Mos_RC rc = mosMemPool_AllocNoWait(&pElock->combTeethArrPtrPool, &pBlock);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "no tooth-pointer block left");
    return static_cast<ElockTeethLockArray **>(pBlock);
}

void elock_FreePtrArray(Elock *pElock, ElockTeethLockArray **ppBuff)
{
    // The block must go back all null because nothing here clears it for its next user. A pointer
    // left behind would be taken for a live array of another comb.
    for (UINT32 i = 0; i < pElock->teethInComb; i++) {
        MOS_ASSERT(ppBuff[i] == nullptr);
    }
    mosMemPool_Free(&pElock->combTeethArrPtrPool, ppBuff);
}

// Takes a block for a token already held.
static ElockTeethLockArray *elock_TakeTeethLockArray(Elock *pElock)
{
    void *pBlock = nullptr;
    const Mos_RC rc = mosMemPool_AllocNoWait(&pElock->teethLockArrPool, &pBlock);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a token without a lock array");
    ElockTeethLockArray *pLockArray = static_cast<ElockTeethLockArray *>(pBlock);
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC && pLockArray->usage == 0);
    return pLockArray;
}

ElockTeethLockArray *elock_AllocTeethLockArray(Elock *pElock)
{
    // May wait, so it must not be called with a comb's fast lock held. Token first, then block:
    // the token is what guarantees the block.
    const Mos_RC rc = mosUmtSem_Dec(&pElock->elockSegSem, 1);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    return elock_TakeTeethLockArray(pElock);
}

void elock_FreeTeethLockArray(Elock *pElock, ElockTeethLockArray *pLockArray)
{
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC && pLockArray->usage == 0);
    // Block before token: a waiter woken by the token takes a block at once and would stop the
    // process if the block were not back yet.
    mosMemPool_Free(&pElock->teethLockArrPool, pLockArray);
    mosUmtSem_IncInter(&pElock->elockSegSem, 1, TRUE);
}

UINT32 elock_FreePtrArrays(Elock *pElock)
{
    return mosMemPool_GetNumOfFreeEntries(&pElock->combTeethArrPtrPool);
}

UINT32 elock_FreeTeethLockArrays(Elock *pElock)
{
    return mosMemPool_GetNumOfFreeEntries(&pElock->teethLockArrPool);
}

// ---- Granules of one tooth ----------------------------------------------

typedef struct _ElockGranules {
    // Both ends are inclusive, so a range within one granule has first equal to last.
    UINT32 first;
    UINT32 last;
} ElockGranules;

static ElockGranules elock_Granules(UINT32 locksInTooth, UINT32 offsetInTooth, UINT32 sizeInLbs)
{
    // Example with 256 LBs per granule: offset 200 and size 100 cover LBs 200 to 299, so granules
    // 0 to 1. The minus one keeps a range that ends on a granule's edge out of the next granule.
    // Ranges that share a granule conflict even when their blocks do not overlap.
    const UINT32 lbsPerLock = ELOCK__SIZE_COVERED_BY_ONE_LOCK(locksInTooth);
    MOS_ASSERT(sizeInLbs != 0 && (UINT64)offsetInTooth + sizeInLbs <= ELOCK__LBS_IN_TOOTH);
    ElockGranules g = {offsetInTooth / lbsPerLock, (offsetInTooth + sizeInLbs - 1) / lbsPerLock};
    MOS_ASSERT(g.last < locksInTooth);
    return g;
}

static void elock_AcquireGranules(MosUmt_RWLockArr *pArr, BOOL bWrite, UINT32 first, UINT32 count)
{
    if (bWrite) {
        mosUmtRWLockArr_AcquireWriteLock(pArr, first, count);
    } else {
        mosUmtRWLockArr_AcquireReadLock(pArr, first, count);
    }
}

static void elock_ReleaseGranules(MosUmt_RWLockArr *pArr, BOOL bWrite, UINT32 first, UINT32 count)
{
    // Happens when the range kept by elockTeethLockArray_UnlockAllXcluding touches an end of the
    // tooth, leaving nothing to release on that side.
    if (count == 0) {
        return;
    }
    if (bWrite) {
        mosUmtRWLockArr_ReleaseWriteLock(pArr, first, count);
    } else {
        mosUmtRWLockArr_ReleaseReadLock(pArr, first, count);
    }
}

// May wait for other ranges. The caller must already be counted in usage, or the array could go
// back to the pool during the wait.
void elockTeethLockArray_Lock(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                              UINT32 offsetInTooth, UINT32 sizeInLbs)
{
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC);
    const ElockGranules g = elock_Granules(locksInTooth, offsetInTooth, sizeInLbs);
    elock_AcquireGranules(&pLockArray->rwLockArray, bWrite, g.first, g.last - g.first + 1);
}

void elockTeethLockArray_Unlock(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                                UINT32 offsetInTooth, UINT32 sizeInLbs)
{
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC);
    // The granules are worked out again rather than remembered, so the range and bWrite must be
    // the same as when locking.
    const ElockGranules g = elock_Granules(locksInTooth, offsetInTooth, sizeInLbs);
    elock_ReleaseGranules(&pLockArray->rwLockArray, bWrite, g.first, g.last - g.first + 1);
}

void elockTeethLockArray_UnlockAllXcluding(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                                           UINT32 offsetInTooth, UINT32 sizeInLbs)
{
    MOS_ASSERT(pLockArray->magic == ELOCK_TEETH_LOCK_ARR__MAGIC);
    const ElockGranules g = elock_Granules(locksInTooth, offsetInTooth, sizeInLbs);
    // The caller must hold the whole tooth in this mode. Example with 8 granules, keeping 2 to 4:
    // this line releases 2 from granule 0, the next one 8 - 1 - 4 = 3 from granule 5.
    elock_ReleaseGranules(&pLockArray->rwLockArray, bWrite, 0, g.first);
    elock_ReleaseGranules(&pLockArray->rwLockArray, bWrite, g.last + 1, locksInTooth - 1 - g.last);
}

// ---- Combs --------------------------------------------------------------

void elockComb_Init(ElockComb *pComb)
{
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
    // Ranges share these two locks in read mode, reading ranges the first and writing ranges the
    // second. A whole-comb locker takes them in write mode, which shuts out new ranges of that
    // kind and waits for the held ones.
    mosUmtRWLock_Init(&pComb->entireCombRLock);
    mosUmtRWLock_Init(&pComb->entireCombWLock);
    mosFastlock_Create(&pComb->eCombFastLock, ELOCK__LOCK_ID);
}

void elockComb_Destroy(ElockComb *pComb)
{
    MOS_ASSERT_DESC(pComb->ppTeethLockArr == nullptr && pComb->ioInProgress == 0,
                    "comb destroyed while a range is held");
    mosUmtRWLock_Destroy(&pComb->entireCombRLock);
    mosUmtRWLock_Destroy(&pComb->entireCombWLock);
    mosFastlock_Destroy(&pComb->eCombFastLock);
}

// Where a range lies: its tooth and its offset within the tooth.
typedef struct _ElockRange {
    UINT32 tooth;
    UINT32 offsetInTooth;
    UINT32 sizeInLbs;
} ElockRange;

static ElockRange elock_Range(const Elock *pElock, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    // A size of 0 stands for the first LB of tooth 0, whatever the offset. Such a lock therefore
    // conflicts with ranges in that tooth's first granule, and its unlock must pass size 0 too.
    if (sizeInLbs == 0) {
        return ElockRange{0, 0, 1};
    }
    // Example, if a tooth had 2048 LBs: offset 5000 would be tooth 2, offset 904. A caller with a
    // longer range must split it at tooth borders, as the checks below stop one that crosses.
    ElockRange r = {offsetInComb / ELOCK__LBS_IN_TOOTH, offsetInComb % ELOCK__LBS_IN_TOOTH, sizeInLbs};
    MOS_ASSERT_DESC(r.tooth < pElock->teethInComb, "range beyond the comb");
    MOS_ASSERT_DESC((UINT64)r.offsetInTooth + sizeInLbs <= ELOCK__LBS_IN_TOOTH, "range spans two teeth");
    return r;
}

static void elock_CountAdd(UINT32 *pCounter, INT32 delta)
{
    if (tgtInitParam_G.bProboExtraInfo) {
        // A delta of -1 becomes the largest UINT32, and adding that wraps round to one less. These
        // counters serve queries only; no locking decision reads them.
        __atomic_add_fetch(pCounter, (UINT32)delta, __ATOMIC_RELAXED);
    }
}

static MosUmt_RWLock *elockComb_HoldLock(ElockComb *pComb, BOOL bWrite)
{
    return bWrite ? &pComb->entireCombWLock : &pComb->entireCombRLock;
}

// Under the comb's fast lock: the tooth's array, made when missing. A token
// is waited for outside the fast lock (a uthread may not wait holding a fast
// lock other than the one its wait releases); meanwhile another I/O may
// have made the array, and then the one taken here goes back.
// Without bWait, NULL where it would have to wait for a token.
static ElockTeethLockArray *elockComb_UseTooth(ElockComb *pComb, Elock *pElock, UINT32 tooth, BOOL bWait)
{
    // An array this call owns but has not yet put into the comb. It must end up either installed
    // or given back.
    ElockTeethLockArray *pSpare = nullptr;
    for (;;) {
        // Tested on every turn: while the fast lock was let go for a wait, the comb's last range
        // may have left and taken the pointer block with it.
        if (pComb->ppTeethLockArr == nullptr) {
            pComb->ppTeethLockArr = elock_AllocPtrArray(pElock);
        }
        ElockTeethLockArray *pLockArray = pComb->ppTeethLockArr[tooth];
        // Trying for a token does not wait, so it is allowed under the fast lock.
        if (pLockArray == nullptr && pSpare == nullptr &&
            mosUmtSem_TryDec(&pElock->elockSegSem, 1) == MOS_RC__SUCCESS) {
            pSpare = elock_TakeTeethLockArray(pElock);
        }
        if (pLockArray == nullptr && pSpare != nullptr) {
            pLockArray = pSpare;
            pSpare = nullptr;
            pComb->ppTeethLockArr[tooth] = pLockArray;
        }
        if (pLockArray != nullptr) {
            // Counted before the fast lock is let go. From here on another range's release cannot
            // free the array while this caller still waits for its granules.
            pLockArray->usage++;
            pComb->ioInProgress++;
            if (pSpare != nullptr) {
                elock_FreeTeethLockArray(pElock, pSpare);
            }
            return pLockArray;
        }
        // No array and no token: wait for one with the fast lock let go. The
        // comb's pointer block is kept only while a range is held.
        if (pComb->ioInProgress == 0) {
            // No range is counted, so no tooth has an array and the block is all null, as
            // elock_FreePtrArray demands.
            elock_FreePtrArray(pElock, pComb->ppTeethLockArr);
            pComb->ppTeethLockArr = nullptr;
        }
        if (!bWait) {
            return nullptr;
        }
        mosFastlock_Release(&pComb->eCombFastLock);
        // One wait is enough: on the next turn the tooth either has an array from another I/O or
        // gets this one.
        pSpare = elock_AllocTeethLockArray(pElock);
        mosFastlock_Acquire(&pComb->eCombFastLock);
    }
}

void elockComb_Lock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    const ElockRange r = elock_Range(pElock, offsetInComb, sizeInLbs);
    // Pending covers all the waits below: for the comb-wide hold, for an array token and for the
    // granules.
    elock_CountAdd(&pComb->query.pendIos, 1);
    elock_CountAdd(&pComb->query.ioCount, 1);
    // Taken first, so a range held up by a whole-comb lock has not yet tied up an array that other
    // combs may need.
    mosUmtRWLock_AcquireReadLock(elockComb_HoldLock(pComb, bWrite));

    mosFastlock_Acquire(&pComb->eCombFastLock);
    ElockTeethLockArray *pLockArray = elockComb_UseTooth(pComb, pElock, r.tooth, TRUE);
    mosFastlock_Release(&pComb->eCombFastLock);

    // Waits with the fast lock released; otherwise the holder of the granules could not enter
    // elockComb_Drop to release them.
    elockTeethLockArray_Lock(pLockArray, pElock->locksInTooth, bWrite, r.offsetInTooth, r.sizeInLbs);
    elock_CountAdd(&pComb->query.inProgIos, 1);
    elock_CountAdd(&pComb->query.pendIos, -1);
}

// The bookkeeping of a release, with the granules already let go (bRelease
// FALSE) or let go here: the tooth's array and the comb's pointer block go
// back when unused, then the comb-wide hold.
static void elockComb_Drop(ElockComb *pComb, Elock *pElock, BOOL bWrite, const ElockRange &r, BOOL bRelease)
{
    ElockTeethLockArray *pFreeArray = nullptr;
    ElockTeethLockArray **ppFreePtrs = nullptr;
    {
        MosFastlockGuard guard(&pComb->eCombFastLock);
        MOS_ASSERT(pComb->ppTeethLockArr != nullptr);
        ElockTeethLockArray *pLockArray = pComb->ppTeethLockArr[r.tooth];
        MOS_ASSERT_DESC(pLockArray != nullptr, "release of a range that is not held");
        // The granules must be free before usage drops, because at 0 the array goes back to the
        // pool, whose next user expects unlocked locks.
        if (bRelease) {
            elockTeethLockArray_Unlock(pLockArray, pElock->locksInTooth, bWrite, r.offsetInTooth, r.sizeInLbs);
        }
        MOS_ASSERT(pLockArray->usage > 0 && pComb->ioInProgress > 0);
        pLockArray->usage--;
        pComb->ioInProgress--;
        // Example: two ranges in one tooth and none elsewhere give usage 2 and ioInProgress 2. The
        // first release leaves 1 and 1 and frees nothing; the second reaches 0 and 0 and detaches
        // both the array and the pointer block.
        if (pLockArray->usage == 0) {
            pComb->ppTeethLockArr[r.tooth] = nullptr;
            pFreeArray = pLockArray;
        }
        if (pComb->ioInProgress == 0) {
            ppFreePtrs = pComb->ppTeethLockArr;
            pComb->ppTeethLockArr = nullptr;
        }
    }
    // Returning a token may wake a waiter, and releasing the hold may wake
    // whole-comb lockers: done with the comb's fast lock let go.
    if (pFreeArray != nullptr) {
        elock_FreeTeethLockArray(pElock, pFreeArray);
    }
    if (ppFreePtrs != nullptr) {
        elock_FreePtrArray(pElock, ppFreePtrs);
    }
    // Comes last, so a whole-comb locker let in by it finds this range's array and pointer block
    // already given back.
    mosUmtRWLock_ReleaseReadLock(elockComb_HoldLock(pComb, bWrite));
}

void elockComb_Unlock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    // Must be called with the offset, size and bWrite of the lock call; they alone lead back to
    // the tooth, the granules and the comb-wide lock to release.
    const ElockRange r = elock_Range(pElock, offsetInComb, sizeInLbs);
    elock_CountAdd(&pComb->query.inProgIos, -1);
    elockComb_Drop(pComb, pElock, bWrite, r, TRUE);
}

Mos_RC elockComb_TryLock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    const ElockRange r = elock_Range(pElock, offsetInComb, sizeInLbs);
    if (mosUmtRWLock_TryAcquireReadLock(elockComb_HoldLock(pComb, bWrite)) != MOS_RC__SUCCESS) {
        return MOS_RC__BUSY;
    }
    mosFastlock_Acquire(&pComb->eCombFastLock);
    ElockTeethLockArray *pLockArray = elockComb_UseTooth(pComb, pElock, r.tooth, FALSE);
    mosFastlock_Release(&pComb->eCombFastLock);
    if (pLockArray == nullptr) {
        // Without an array nothing was counted for this range, so the comb-wide hold is all there
        // is to undo.
        mosUmtRWLock_ReleaseReadLock(elockComb_HoldLock(pComb, bWrite));
        return MOS_RC__BUSY;
    }
    const ElockGranules g = elock_Granules(pElock->locksInTooth, r.offsetInTooth, r.sizeInLbs);
    const UINT32 count = g.last - g.first + 1;
    const Mos_RC rc = bWrite ? mosUmtRWLockArr_TryAcquireWriteLock(&pLockArray->rwLockArray, g.first, count)
                             : mosUmtRWLockArr_TryAcquireReadLock(&pLockArray->rwLockArray, g.first, count);
    if (rc != MOS_RC__SUCCESS) {
        // The range is already counted in usage but has no granules. FALSE undoes the counts and
        // the hold without releasing locks that others own.
        elockComb_Drop(pComb, pElock, bWrite, r, FALSE);
        return MOS_RC__BUSY;
    }
    // Counted only on success; pendIos is left alone because this path does not wait for a lock.
    elock_CountAdd(&pComb->query.ioCount, 1);
    elock_CountAdd(&pComb->query.inProgIos, 1);
    return MOS_RC__SUCCESS;
}

void elockComb_UnlockAllXcluding(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb,
                                 UINT32 sizeInLbs)
{
    // For a caller that holds the whole tooth. The usage count and comb-wide hold stay as they
    // are, since the kept part is still one held range; elockComb_Unlock with this same range ends
    // it.
    const ElockRange r = elock_Range(pElock, offsetInComb, sizeInLbs);
    MosFastlockGuard guard(&pComb->eCombFastLock);
    MOS_ASSERT(pComb->ppTeethLockArr != nullptr && pComb->ppTeethLockArr[r.tooth] != nullptr);
    elockTeethLockArray_UnlockAllXcluding(pComb->ppTeethLockArr[r.tooth], pElock->locksInTooth, bWrite,
                                          r.offsetInTooth, r.sizeInLbs);
}

void elockComb_LockAll(ElockComb *pComb, BOOL bWrite)
{
    // The writers' lock is taken in both modes, so a read lock of the comb keeps writing ranges
    // out but lets reading ones go on. It is exclusive, so two whole-comb readers also exclude
    // each other. The order is fixed, so two whole-comb writers cannot each hold one lock and wait
    // for the other. A caller that still holds a writing range would wait for itself.
    mosUmtRWLock_AcquireWriteLock(&pComb->entireCombWLock);
    if (bWrite) {
        mosUmtRWLock_AcquireWriteLock(&pComb->entireCombRLock);
    }
    __atomic_store_n(&pComb->query.bAllCombLock, TRUE, __ATOMIC_RELAXED);
}

void elockComb_UnlockAll(ElockComb *pComb, BOOL bWrite)
{
    // Cleared while the locks are still held; done later, it could wipe out the TRUE of the next
    // whole-comb locker. bWrite must match the lock call.
    __atomic_store_n(&pComb->query.bAllCombLock, FALSE, __ATOMIC_RELAXED);
    mosUmtRWLock_ReleaseWriteLock(&pComb->entireCombWLock);
    if (bWrite) {
        mosUmtRWLock_ReleaseWriteLock(&pComb->entireCombRLock);
    }
}

void elockComb_Query(ElockComb *pComb, ElockQuery *pQuery)
{
    // The values are read one by one, so together they are no exact snapshot. The three counters
    // move only while bProboExtraInfo is on; bAllCombLock is kept regardless.
    pQuery->pendIos = __atomic_load_n(&pComb->query.pendIos, __ATOMIC_RELAXED);
    pQuery->inProgIos = __atomic_load_n(&pComb->query.inProgIos, __ATOMIC_RELAXED);
    pQuery->ioCount = __atomic_load_n(&pComb->query.ioCount, __ATOMIC_RELAXED);
    pQuery->bAllCombLock = __atomic_load_n(&pComb->query.bAllCombLock, __ATOMIC_RELAXED);
}
