/*
 * Serves queued work items with detached worker uthreads that all wait on one counting semaphore.
 * A request is linked under the pool's lock and then announced with a unit; a worker takes a unit
 * first and only then looks under the lock for what it stands for. Shrinking and destroying use
 * the same channel: they raise a leave count and add units, so idle workers wake up to leave.
 * Units therefore never outnumber queued nodes plus pending leaves, and each path that adds or
 * takes a unit has to preserve that.
 */
#include "umt/mos_umt_uthread_pool.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_timer.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

#define MOS_UMT_POOL__LOCK_CLASS ((MosContentionId)205)

void mosUmtPool_Init(MosUMT_UThreadPool *pPool, UINT32 numThreads, PMosUMT_UThreadPoolWorkerFunc workerFunc,
                     BOOL bStartThreads, MosUmtClassId classId)
{
    mosUmtSem_Init(&pPool->workCountSem);
    mosFastlock_Create(&pPool->fastlock, MOS_UMT_POOL__LOCK_CLASS);
    MOS_DLIST__RESET_LIST(&pPool->workReqQueue);
    pPool->workerFunc = workerFunc;
    pPool->umtClassId = classId;
    pPool->bStarted = FALSE;
    pPool->numOfConfiguredThreads = numThreads;
    pPool->numOfThreadsToRemove = 0;
    pPool->bWorkersStarted = FALSE;
    // Comes last because workers may run, and use the semaphore and lock, before this call
    // returns.
    if (bStartThreads) {
        mosUmtPool_Start(pPool);
    }
}

static void mosUmtPool_CreateWorkers(MosUMT_UThreadPool *pPool, UINT32 numWorkers)
{
    for (UINT32 i = 0; i < numWorkers; i++) {
        // The workers are detached, so nobody joins them; their departure shows only in
        // numOfThreadsToRemove.
        HMosUmt_UThread hUThread = mosUmt_CreateUThreadEx(mosUmtPool_WorkerThreadStartRoutine, pPool, nullptr,
                                                          nullptr, FALSE, pPool->umtClassId);
        MOS_ASSERT(hUThread != ((void *)0));
    }
}

void mosUmtPool_Start(MosUMT_UThreadPool *pPool)
{
    UINT32 numWorkers;
    {
        MosFastlockGuard guard(&pPool->fastlock);
        MOS_ASSERT_DESC(!pPool->bStarted, "pool started twice");
        pPool->bStarted = TRUE;
        pPool->bWorkersStarted = TRUE;
        numWorkers = pPool->numOfConfiguredThreads;
    }
    // Creation happens after the lock is released: on the foreign scheduler a new worker runs
    // inside the create call up to its first wait, and a uthread may suspend holding only the wait
    // list's lock.
    mosUmtPool_CreateWorkers(pPool, numWorkers);
}

void mosUmtPool_WorkerThreadStartRoutine(void *pArg)
{
    MosUMT_UThreadPool *pPool = static_cast<MosUMT_UThreadPool *>(pArg);
    mosUmt_SetMyDebugInfo((UINT64)(uintptr_t)pPool->workerFunc);
    for (;;) {
        mosUmt_SetCommonSuspend(TRUE);
        mosUmtSem_Dec(&pPool->workCountSem, 1);
        mosUmt_SetCommonSuspend(FALSE);

        mosFastlock_Acquire(&pPool->fastlock);
        // Leaving goes before work. With 2 requests queued and 1 leave pending there are 3 units:
        // the first worker to get here leaves, and the other 2 units still cover the 2 requests.
        if (pPool->numOfThreadsToRemove != 0) {
            pPool->numOfThreadsToRemove--;
            mosFastlock_Release(&pPool->fastlock);
            // The pool may be gone from here on.
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Worker %p is going to die", (void *)mosUmt_GetUThreadHdl());
            return;
        }
        GenericListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pPool->workReqQueue);
        PMosUMT_UThreadPoolWorkerFunc workerFunc = pPool->workerFunc;
        // The lock is dropped before the call so that requests run in parallel and the worker
        // function may itself wait or queue more work.
        mosFastlock_Release(&pPool->fastlock);
        // Every unit stands for a queued request or a worker to remove.
        MOS_ASSERT(pNode != nullptr);
        workerFunc(pNode);
    }
}

void mosUmtPool_AddWorkRequest(MosUMT_UThreadPool *pPool, GenericListNode *pNode)
{
    {
        MosFastlockGuard guard(&pPool->fastlock);
        MOS_ASSERT_DESC(pPool->bStarted, "work added to a pool that is not started");
        MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(pNode), "work request queued twice");
        MOS_DLIST__ADD_NODE_AT_TAIL(&pPool->workReqQueue, pNode);
    }
    // The unit follows the node. In the opposite order a worker could wake to an empty queue and
    // fail its assertion.
    mosUmtSem_Inc(&pPool->workCountSem, 1);
}

void mosUmtPool_HigherThePriority(MosUMT_UThreadPool *pPool, GenericListNode *pNode)
{
    MosFastlockGuard guard(&pPool->fastlock);
    // Reordering leaves the number of queued nodes unchanged, so the semaphore is not touched. The
    // node's memory must still be valid even if a worker has already taken it.
    if (!MOS_DLIST__IS_NODE_PART_OF_DLIST(pNode)) {
        return;
    }
    MOS_DLIST__REMOVE_NODE(&pPool->workReqQueue, pNode);
    MOS_DLIST__ADD_NODE_AT_HEAD(&pPool->workReqQueue, pNode);
}

Mos_RC mosUmtPool_RemoveWorkRequest(MosUMT_UThreadPool *pPool, GenericListNode *pNode)
{
    // Without a unit every queued request is already owed to a worker.
    if (mosUmtSem_TryDec(&pPool->workCountSem, 1) != MOS_RC__SUCCESS) {
        return MOS_RC__NOT_FOUND;
    }
    BOOL bQueued;
    {
        MosFastlockGuard guard(&pPool->fastlock);
        bQueued = MOS_DLIST__IS_NODE_PART_OF_DLIST(pNode) ? TRUE : FALSE;
        if (bQueued) {
            MOS_DLIST__REMOVE_NODE(&pPool->workReqQueue, pNode);
        }
    }
    if (!bQueued) {
        // The unit taken above belongs to another request or to a leaving worker; keeping it would
        // leave that one unserved.
        mosUmtSem_Inc(&pPool->workCountSem, 1);
        return MOS_RC__NOT_FOUND;
    }
    return MOS_RC__SUCCESS;
}

// Sets the number of workers with the lock held; returns the number of
// workers the caller must create after releasing it. Surplus workers are
// told to leave: their units are added here too, the semaphore having a
// lock of its own.
static UINT32 mosUmtPool_ResizeLocked(MosUMT_UThreadPool *pPool, UINT32 newSize)
{
    UINT32 oldSize = pPool->numOfConfiguredThreads;
    pPool->numOfConfiguredThreads = newSize;
    if (newSize >= oldSize) {
        return newSize - oldSize;
    }
    // Leaves accumulate across calls. Going from 8 to 5 workers records 3 leaves; growing to 6
    // before they are gone creates 1, and 8 + 1 - 3 gives 6.
    pPool->numOfThreadsToRemove += oldSize - newSize;
    mosUmtSem_Inc(&pPool->workCountSem, oldSize - newSize);
    return 0;
}

void mosUmtPool_Resize(MosUMT_UThreadPool *pPool, UINT32 newSize)
{
    UINT32 numToCreate;
    {
        MosFastlockGuard guard(&pPool->fastlock);
        MOS_ASSERT_DESC(!pPool->bStarted || newSize != 0, "started pool resized to 0");
        if (!pPool->bWorkersStarted) {
            // Workers that do not exist cannot leave, and the start creates
            // the configured number: starting some now would double them.
            pPool->numOfConfiguredThreads = newSize;
            return;
        }
        numToCreate = mosUmtPool_ResizeLocked(pPool, newSize);
    }
    mosUmtPool_CreateWorkers(pPool, numToCreate);
}

UINT32 mosUmtPool_GetNumOfWorkers(MosUMT_UThreadPool *pPool)
{
    MosFastlockGuard guard(&pPool->fastlock);
    return pPool->numOfConfiguredThreads;
}

UINT32 mosUmtPool_GetNumOfRemovePending(MosUMT_UThreadPool *pPool)
{
    MosFastlockGuard guard(&pPool->fastlock);
    return pPool->numOfThreadsToRemove;
}

UINT32 mosUmtPool_GetNumOfPendingTasksUnlocked(MosUMT_UThreadPool *pPool)
{
    // The relaxed read may be out of date by the time the caller uses it, so it suits only
    // estimates.
    return __atomic_load_n(&pPool->workReqQueue.counter, __ATOMIC_RELAXED);
}

static UINT32 mosUmtPool_PendingTasks(MosUMT_UThreadPool *pPool)
{
    MosFastlockGuard guard(&pPool->fastlock);
    return MOS_DLIST__GET_COUNT(&pPool->workReqQueue);
}

// Sleeps one period of the 100 ms queue at a time while count(pPool) is not
// 0, spending the shared budget; FALSE when the budget ran out first.
static BOOL mosUmtPool_SleepWhile(MosUMT_UThreadPool *pPool, UINT32 (*count)(MosUMT_UThreadPool *),
                                  BOOL bTasks, UINT32 *pRetriesLeft)
{
    // The count is checked once more after the last sleep, and a count that is already 0 costs no
    // retry.
    while (count(pPool) != 0) {
        if (*pRetriesLeft == 0) {
            if (bTasks) {
                MOS_ERROR(MOS_COMP_UTHREAD, "Failed to destroy pool %p due to pending tasks", (void *)pPool);
            } else {
                MOS_ERROR(MOS_COMP_UTHREAD, "Failed to destroy pool %p due to existing workers", (void *)pPool);
            }
            return FALSE;
        }
        if (bTasks) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Pool %p is still busy, trying to sleep it out, %u retries left",
                      (void *)pPool, *pRetriesLeft);
        } else {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH,
                      "Pool %p still owns worker, trying to sleep it out, %u retries left", (void *)pPool,
                      *pRetriesLeft);
        }
        (*pRetriesLeft)--;
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
    }
    return TRUE;
}

Mos_RC mosUmtPool_Destroy(MosUMT_UThreadPool *pPool)
{
    {
        MosFastlockGuard guard(&pPool->fastlock);
        // Closing the intake first means the queue can only shrink during the wait below. It stays
        // closed when MOS_RC__BUSY is returned.
        pPool->bStarted = FALSE;
    }
    UINT32 retriesLeft = MOS_UMT_POOL__DESTROY_RETRIES;
    if (!mosUmtPool_SleepWhile(pPool, mosUmtPool_PendingTasks, TRUE, &retriesLeft)) {
        return MOS_RC__BUSY;
    }
    {
        MosFastlockGuard guard(&pPool->fastlock);
        // A pool that never started has no workers to use up leave units, so asking for leaves
        // would keep the second wait from ending. A repeated call after MOS_RC__BUSY skips this
        // too, its leaves being already recorded.
        if (pPool->bWorkersStarted) {
            mosUmtPool_ResizeLocked(pPool, 0);
            pPool->bWorkersStarted = FALSE;
        }
        pPool->numOfConfiguredThreads = 0;
    }
    // This wait gets what the first one left over: if draining the queue took 15 of the 20 tries,
    // 5 remain here. A worker still inside a request keeps the count above 0 until it returns.
    if (!mosUmtPool_SleepWhile(pPool, mosUmtPool_GetNumOfRemovePending, FALSE, &retriesLeft)) {
        return MOS_RC__BUSY;
    }
    mosUmtSem_Destroy(&pPool->workCountSem);
    mosFastlock_Destroy(&pPool->fastlock);
    memset(pPool, 0, sizeof(*pPool));
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Pool %p is destroyed", (void *)pPool);
    return MOS_RC__SUCCESS;
}
