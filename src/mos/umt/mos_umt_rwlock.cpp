/*
 * Implements a reader-writer lock for uthreads as one core with two wrappers. The core does no
 * locking of its own: its reader count, writer flag and first-in, first-out queue are changed
 * under a fast lock the caller supplies. One wrapper pairs a core with its own fast lock, the
 * other shares a fast lock among an array of cores. A release hands the lock straight to the next
 * waiters by updating the state on their behalf, so a woken uthread already holds it and tests
 * nothing again. Both wrappers resume the woken uthreads after dropping the fast lock.
 */
#include "umt/mos_umt_rwlock.h"

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"

#define MOS_UMT_RWLOCK__LOCK_CLASS ((MosContentionId)203)
#define MOS_UMT_RWLOCK_ARR__LOCK_CLASS ((MosContentionId)204)

// Whether a waiter wants to read or write is kept in the uthread's own scratch space, so waiting
// needs no allocation. The value counts only while the uthread is queued; the wait sets it back to
// NONE afterwards.
static MosUmtRWLock_Context *mosUmtRWLock_Ctx(HMosUmt_UThread hUmt)
{
    return reinterpret_cast<MosUmtRWLock_Context *>(&hUmt->scratchSpace);
}

static HMosUmt_UThread mosUmtRWLock_UmtOfNode(MosUmt_UThreadListNode *pNode)
{
    return mosUmt_FromNode(pNode);
}

// ---- Without a lock of its own ------------------------------------------

void mosUmtRWLockIntr_Init(MosUmt_RWLockIntr *pRWLock)
{
    pRWLock->countActiveReaders = 0;
    pRWLock->bHasWriter = FALSE;
    MOS_DLIST__RESET_LIST(&pRWLock->waitersList);
    pRWLock->writer = nullptr;
}

void mosUmtRWLockIntr_Destroy(MosUmt_RWLockIntr *pRWLock)
{
    MOS_ASSERT(pRWLock->bHasWriter == ((BOOL)0));
    MOS_ASSERT(pRWLock->countActiveReaders == 0);
    MOS_ASSERT(MOS_DLIST__IS_EMPTY(&pRWLock->waitersList));
}

// Queues the calling uthread as kind and suspends it with pFastlock until a
// release has handed it the lock.
static void mosUmtRWLockIntr_Wait(MosUmt_RWLockIntr *pRWLock, MosFastlock_Base *pFastlock,
                                  MosUMTRW_LockerType kind, MosOsThrd_UmtWaitType waitType)
{
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
    // Must be set before suspending, since a release reads it from the queued uthread to decide
    // whom to admit.
    mosUmtRWLock_Ctx(hSelf)->lockerType = kind;
    MOS_DLIST__ADD_NODE_AT_HEAD(&pRWLock->waitersList, &hSelf->node);
    // The fast lock has to be free while this uthread sleeps, because the releaser needs it to
    // hand the lock over. It is held again on return, as the guards in the wrappers will unlock
    // it.
    mosUmt_SuspendUThread(pFastlock, waitType, pRWLock);
    MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&hSelf->node));
    mosUmtRWLock_Ctx(hSelf)->lockerType = MOS_UMT_RW_TYPE_NONE;
}

void mosUmtRWLockIntr_AcquireReadLock(MosUmt_RWLockIntr *pRWLock, MosFastlock_Base *pFastlock)
{
    // With two active readers and a writer queued, a third reader fails this test on the queue
    // alone and lines up behind the writer.
    if (!pRWLock->bHasWriter && MOS_DLIST__IS_EMPTY(&pRWLock->waitersList)) {
        pRWLock->countActiveReaders++;
        return;
    }
    // Behind a waiting writer even while only readers hold: writers would
    // starve otherwise.
    mosUmtRWLockIntr_Wait(pRWLock, pFastlock, MOS_UMT_RW_TYPE_READER, MOS_OS_THRD__UMT_WAIT_TYPE__READER);
    // The release that woke this reader has already counted it, so the count is not raised again
    // here.
    MOS_ASSERT(pRWLock->countActiveReaders > 0);
}

void mosUmtRWLockIntr_AcquireWriteLock(MosUmt_RWLockIntr *pRWLock, MosFastlock_Base *pFastlock)
{
    if (!pRWLock->bHasWriter && pRWLock->countActiveReaders == 0) {
        // A free lock has nobody waiting: every release hands it on.
        MOS_ASSERT(MOS_DLIST__IS_EMPTY(&pRWLock->waitersList));
        pRWLock->bHasWriter = TRUE;
        pRWLock->writer = mosUmt_GetUThreadHdl();
        return;
    }
    mosUmtRWLockIntr_Wait(pRWLock, pFastlock, MOS_UMT_RW_TYPE_WRITER, MOS_OS_THRD__UMT_WAIT_TYPE__WRITER);
    // The hand-over has already set bHasWriter and writer for this uthread.
    MOS_ASSERT(pRWLock->bHasWriter == TRUE);
}

Mos_RC mosUmtRWLockIntr_TryAcquireReadLock(MosUmt_RWLockIntr *pRWLock)
{
    // A non-empty queue refuses the reader too, so that repeated tries cannot overtake a waiting
    // writer.
    if (pRWLock->bHasWriter || !MOS_DLIST__IS_EMPTY(&pRWLock->waitersList)) {
        return MOS_RC__BUSY;
    }
    pRWLock->countActiveReaders++;
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtRWLockIntr_TryAcquireWriteLock(MosUmt_RWLockIntr *pRWLock)
{
    // The queue needs no check here: uthreads wait only while the lock is held, so a lock without
    // holders has no waiters.
    if (pRWLock->bHasWriter || pRWLock->countActiveReaders != 0) {
        return MOS_RC__BUSY;
    }
    pRWLock->bHasWriter = TRUE;
    pRWLock->writer = mosUmt_GetUThreadHdl();
    return MOS_RC__SUCCESS;
}

// A waiter that has been given the lock: resumed at once, or linked on
// *pWoken for the caller to resume once it has let go of its fast lock.
static void mosUmtRWLockIntr_Wake(HMosUmt_UThread hUmt, MosUmt_UThreadListAnchor *pWoken)
{
    // The node has already left waitersList, which frees it to be linked on the woken list.
    if (pWoken != nullptr) {
        MOS_DLIST__ADD_NODE_AT_TAIL(pWoken, &hUmt->node);
    } else {
        mosUmt_ResumeUThread(hUmt);
    }
}

// Makes the oldest waiter, a writer, the holder and wakes it.
static void mosUmtRWLockIntr_HandToWriter(MosUmt_RWLockIntr *pRWLock, MosUmt_UThreadListAnchor *pWoken)
{
    MosUmt_UThreadListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_TAIL(&pRWLock->waitersList);
    HMosUmt_UThread hUmt = mosUmtRWLock_UmtOfNode(pNode);
    MOS_ASSERT(mosUmtRWLock_Ctx(hUmt)->lockerType == MOS_UMT_RW_TYPE_WRITER);
    // Marked as held on the writer's behalf before it runs, so no newcomer can take the lock
    // between the release and the wake-up.
    pRWLock->bHasWriter = TRUE;
    pRWLock->writer = hUmt;
    mosUmtRWLockIntr_Wake(hUmt, pWoken);
}

static void mosUmtRWLockIntr_ReleaseRead(MosUmt_RWLockIntr *pRWLock, MosUmt_UThreadListAnchor *pWoken)
{
    MOS_ASSERT(pRWLock->countActiveReaders > 0);
    pRWLock->countActiveReaders--;
    // Only the last reader hands the lock on: with three active, the first two releases just lower
    // the count to 2 and then 1.
    if (pRWLock->countActiveReaders == 0 && !MOS_DLIST__IS_EMPTY(&pRWLock->waitersList)) {
        // Readers only queue behind a writer or a held write lock, so with
        // readers active the oldest waiter is a writer.
        mosUmtRWLockIntr_HandToWriter(pRWLock, pWoken);
    }
}

static void mosUmtRWLockIntr_ReleaseWrite(MosUmt_RWLockIntr *pRWLock, MosUmt_UThreadListAnchor *pWoken)
{
    MOS_ASSERT(pRWLock->bHasWriter == TRUE);
    MOS_ASSERT(pRWLock->writer != nullptr);
    // Cleared before looking at the queue, so the lock is left free when nobody waits, and readers
    // admitted below hold it with no writer recorded.
    pRWLock->bHasWriter = FALSE;
    pRWLock->writer = nullptr;
    // Only a look at the oldest waiter, which is at the tail because waiters are added at the
    // head. It stays linked until its kind is known.
    MosUmt_UThreadListNode *pOldest = MOS_DLIST__GET_LAST(&pRWLock->waitersList);
    if (pOldest == nullptr) {
        return;
    }
    if (mosUmtRWLock_Ctx(mosUmtRWLock_UmtOfNode(pOldest))->lockerType == MOS_UMT_RW_TYPE_WRITER) {
        mosUmtRWLockIntr_HandToWriter(pRWLock, pWoken);
        return;
    }
    // Every reader up to the next writer gets the lock together.
    while ((pOldest = MOS_DLIST__GET_LAST(&pRWLock->waitersList)) != nullptr) {
        HMosUmt_UThread hUmt = mosUmtRWLock_UmtOfNode(pOldest);
        // If the queue holds, oldest first, readers R1 and R2, writer W and reader R3, then R1 and
        // R2 are admitted and the count becomes 2. The loop stops at W, which gets the lock when
        // both have released, and R3 stays behind it.
        if (mosUmtRWLock_Ctx(hUmt)->lockerType != MOS_UMT_RW_TYPE_READER) {
            MOS_ASSERT(mosUmtRWLock_Ctx(hUmt)->lockerType == MOS_UMT_RW_TYPE_WRITER);
            break;
        }
        // Unlinked before the wake, which may link the same node on the woken list. The next pass
        // then finds the next oldest waiter at the tail.
        MOS_DLIST__REMOVE_NODE(&pRWLock->waitersList, pOldest);
        pRWLock->countActiveReaders++;
        mosUmtRWLockIntr_Wake(hUmt, pWoken);
    }
}

void mosUmtRWLockIntr_ReleaseReadLock(MosUmt_RWLockIntr *pRWLock)
{
    // Without a woken list the new holders are resumed inside this call, so whatever fast lock the
    // caller holds is still held at that moment.
    mosUmtRWLockIntr_ReleaseRead(pRWLock, nullptr);
}

void mosUmtRWLockIntr_ReleaseWriteLock(MosUmt_RWLockIntr *pRWLock)
{
    mosUmtRWLockIntr_ReleaseWrite(pRWLock, nullptr);
}

// Runs a release under pFastlock and resumes the uthreads it handed the lock
// to once pFastlock is let go (see mosUmtCond_ResumeWoken).
template <typename Release>
static void mosUmtRWLock_ReleaseUnder(MosFastlock_Base *pFastlock, Release release)
{
    // The list is private to this call, so it can be walked after the lock is dropped; the
    // uthreads on it stay suspended until they are resumed from here.
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    {
        MosFastlockGuard guard(pFastlock);
        release(&woken);
    }
    mosUmtCond_ResumeWoken(&woken);
}

// ---- With its own fast lock ---------------------------------------------

void mosUmtRWLock_Init(MosUmt_RWLock *pRWLock)
{
    mosFastlock_Create(&pRWLock->fastlock, MOS_UMT_RWLOCK__LOCK_CLASS);
    mosUmtRWLockIntr_Init(&pRWLock->lock);
}

void mosUmtRWLock_Destroy(MosUmt_RWLock *pRWLock)
{
    {
        // The inner scope ends the guard before the fast lock is destroyed; a guard living to the
        // end of the function would unlock a destroyed lock.
        MosFastlockGuard guard(&pRWLock->fastlock);
        MOS_ASSERT(pRWLock->lock.bHasWriter == ((BOOL)0));
        MOS_ASSERT(pRWLock->lock.countActiveReaders == 0);
        mosUmtRWLockIntr_Destroy(&pRWLock->lock);
    }
    mosFastlock_Destroy(&pRWLock->fastlock);
}

void mosUmtRWLock_AcquireReadLock(MosUmt_RWLock *pRWLock)
{
    // The guard spans a possible sleep: other uthreads may take and release the fast lock before
    // the inner call returns.
    MosFastlockGuard guard(&pRWLock->fastlock);
    mosUmtRWLockIntr_AcquireReadLock(&pRWLock->lock, &pRWLock->fastlock);
}

Mos_RC mosUmtRWLock_TryAcquireReadLock(MosUmt_RWLock *pRWLock)
{
    MosFastlockGuard guard(&pRWLock->fastlock);
    return mosUmtRWLockIntr_TryAcquireReadLock(&pRWLock->lock);
}

void mosUmtRWLock_AcquireWriteLock(MosUmt_RWLock *pRWLock)
{
    MosFastlockGuard guard(&pRWLock->fastlock);
    mosUmtRWLockIntr_AcquireWriteLock(&pRWLock->lock, &pRWLock->fastlock);
}

Mos_RC mosUmtRWLock_TryAcquireWriteLock(MosUmt_RWLock *pRWLock)
{
    MosFastlockGuard guard(&pRWLock->fastlock);
    return mosUmtRWLockIntr_TryAcquireWriteLock(&pRWLock->lock);
}

void mosUmtRWLock_ReleaseReadLock(MosUmt_RWLock *pRWLock)
{
    mosUmtRWLock_ReleaseUnder(&pRWLock->fastlock, [pRWLock](MosUmt_UThreadListAnchor *pWoken) {
        mosUmtRWLockIntr_ReleaseRead(&pRWLock->lock, pWoken);
    });
}

void mosUmtRWLock_ReleaseWriteLock(MosUmt_RWLock *pRWLock)
{
    mosUmtRWLock_ReleaseUnder(&pRWLock->fastlock, [pRWLock](MosUmt_UThreadListAnchor *pWoken) {
        mosUmtRWLockIntr_ReleaseWrite(&pRWLock->lock, pWoken);
    });
}

// ---- Arrays -------------------------------------------------------------

void mosUmtRWLockArr_Init(MosUmt_RWLockArr *pArr, UINT32 size)
{
    MOS_ASSERT(size != 0);
    mosFastlock_Create(&pArr->fastlock, MOS_UMT_RWLOCK_ARR__LOCK_CLASS);
    pArr->size = size;
    // The product is formed in 64 bits, so a large size does not wrap.
    pArr->lockArr = static_cast<MosUmt_RWLockIntr *>(MOS_MEM_CALLOC((UINT64)size * sizeof(MosUmt_RWLockIntr)));
    for (UINT32 i = 0; i < size; i++) {
        mosUmtRWLockIntr_Init(&pArr->lockArr[i]);
    }
}

void mosUmtRWLockArr_Destroy(MosUmt_RWLockArr *pArr)
{
    {
        MosFastlockGuard guard(&pArr->fastlock);
        for (UINT32 i = 0; i < pArr->size; i++) {
            mosUmtRWLockIntr_Destroy(&pArr->lockArr[i]);
        }
    }
    // Freed outside the fast lock, so by now nobody else may be using the array.
    mos_MemFree(pArr->lockArr);
    pArr->lockArr = nullptr;
    pArr->size = 0;
    mosFastlock_Destroy(&pArr->fastlock);
}

static void mosUmtRWLockArr_CheckRange(const MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    // The sum is made in 64 bits: startLock 4294967295 with 2 locks gives 4294967297 and is
    // rejected, where a 32-bit sum would wrap to 1 and pass. An empty range starting at size is
    // accepted.
    MOS_ASSERT_DESC((UINT64)startLock + numOfLocks <= pArr->size, "lock range past the end of the array");
}

// Takes every lock of the range, in ascending order, under the array's fast
// lock.
template <typename Acquire>
static void mosUmtRWLockArr_AcquireRange(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks,
                                         Acquire acquire)
{
    // The size changes only in init and destroy, so it can be checked before the fast lock is
    // taken.
    mosUmtRWLockArr_CheckRange(pArr, startLock, numOfLocks);
    MosFastlockGuard guard(&pArr->fastlock);
    for (UINT32 i = startLock; i < startLock + numOfLocks; i++) {
        // This may sleep while the earlier locks of the range stay held. The ascending order keeps
        // two range calls from each holding what the other wants: one taking locks 2 to 4 and one
        // taking 3 to 5 both ask for 3 before 4.
        acquire(&pArr->lockArr[i], &pArr->fastlock);
    }
}

// Releases every lock of the range and wakes the new holders afterwards.
static void mosUmtRWLockArr_ReleaseRange(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks,
                                         void (*release)(MosUmt_RWLockIntr *, MosUmt_UThreadListAnchor *))
{
    mosUmtRWLockArr_CheckRange(pArr, startLock, numOfLocks);
    // One woken list gathers the new holders of all the locks in the range. A uthread can appear
    // on it only once, since it waits for one lock at a time.
    mosUmtRWLock_ReleaseUnder(&pArr->fastlock, [&](MosUmt_UThreadListAnchor *pWoken) {
        for (UINT32 i = startLock; i < startLock + numOfLocks; i++) {
            release(&pArr->lockArr[i], pWoken);
        }
    });
}

void mosUmtRWLockArr_AcquireReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    mosUmtRWLockArr_AcquireRange(pArr, startLock, numOfLocks, mosUmtRWLockIntr_AcquireReadLock);
}

void mosUmtRWLockArr_AcquireWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    mosUmtRWLockArr_AcquireRange(pArr, startLock, numOfLocks, mosUmtRWLockIntr_AcquireWriteLock);
}

// Under the array's fast lock nothing changes between the check and the
// taking, so a range is taken whole or not at all.
static Mos_RC mosUmtRWLockArr_TryRange(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks, BOOL bWrite)
{
    mosUmtRWLockArr_CheckRange(pArr, startLock, numOfLocks);
    MosFastlockGuard guard(&pArr->fastlock);
    for (UINT32 i = startLock; i < startLock + numOfLocks; i++) {
        const MosUmt_RWLockIntr *pLock = &pArr->lockArr[i];
        // These are the conditions of the two try functions: a writer needs a lock with no holder,
        // while a reader can join active readers as long as no writer holds and nobody waits.
        const BOOL bFree = bWrite ? !pLock->bHasWriter && pLock->countActiveReaders == 0
                                  : !pLock->bHasWriter && MOS_DLIST__IS_EMPTY(&pLock->waitersList);
        if (!bFree) {
            // Nothing has been taken yet, so there is nothing to undo: if locks 0 to 2 are asked
            // for and 2 is held, 0 and 1 are still untouched here.
            return MOS_RC__BUSY;
        }
    }
    for (UINT32 i = startLock; i < startLock + numOfLocks; i++) {
        const Mos_RC rc = bWrite ? mosUmtRWLockIntr_TryAcquireWriteLock(&pArr->lockArr[i])
                                 : mosUmtRWLockIntr_TryAcquireReadLock(&pArr->lockArr[i]);
        MOS_ASSERT(rc == MOS_RC__SUCCESS);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtRWLockArr_TryAcquireReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    return mosUmtRWLockArr_TryRange(pArr, startLock, numOfLocks, FALSE);
}

Mos_RC mosUmtRWLockArr_TryAcquireWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    return mosUmtRWLockArr_TryRange(pArr, startLock, numOfLocks, TRUE);
}

void mosUmtRWLockArr_ReleaseReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    // The range need not match an earlier acquire. Each lock is released on its own, so part of a
    // held range can be let go, but every lock named must have an active reader or the inner
    // assertion fails.
    mosUmtRWLockArr_ReleaseRange(pArr, startLock, numOfLocks, mosUmtRWLockIntr_ReleaseRead);
}

void mosUmtRWLockArr_ReleaseWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks)
{
    mosUmtRWLockArr_ReleaseRange(pArr, startLock, numOfLocks, mosUmtRWLockIntr_ReleaseWrite);
}
