// Worker pools of uthreads: a FIFO of work requests served by a number of
// worker uthreads of one class. A request is a node embedded in the caller's
// work item; the worker function finds the item from it. Workers run
// requests concurrently on the scheduler's OS threads, so the worker
// function protects shared data itself. The number of workers can change
// while the pool runs: workers told to leave do so after their current
// request.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

typedef void (*PMosUMT_UThreadPoolWorkerFunc)(GenericListNode *pNode);

typedef struct _MosUMT_UThreadPool {
    // One unit per queued request plus one per worker told to leave.
    MosUmt_Sem workCountSem;
    MosFastlock_Base fastlock; // guards everything below
    GenericListAnchor workReqQueue; // oldest at the head
    PMosUMT_UThreadPoolWorkerFunc workerFunc;
    MosUmtClassId umtClassId;
    BOOL bStarted;
    UINT32 numOfConfiguredThreads; // workers that should exist
    UINT32 numOfThreadsToRemove;   // workers told to leave that have not left yet
    // Workers were created and have not all been told to leave: from the
    // start until mosUmtPool_Destroy (bStarted ends earlier, when Destroy
    // stops taking requests).
    BOOL bWorkersStarted;
} MosUMT_UThreadPool;

// Tries of mosUmtPool_Destroy, shared by its two waits, one period of the
// 100 ms timer queue each.
#define MOS_UMT_POOL__DESTROY_RETRIES 20

// Sets up a pool of numThreads workers of class classId; with bStartThreads
// the workers start at once.
void mosUmtPool_Init(MosUMT_UThreadPool *pPool, UINT32 numThreads, PMosUMT_UThreadPoolWorkerFunc workerFunc,
                     BOOL bStartThreads, MosUmtClassId classId);
// Starts the configured workers; panics when started already or when a
// worker cannot be created.
void mosUmtPool_Start(MosUMT_UThreadPool *pPool);
// Queues pNode (not queued anywhere) at the tail; panics unless started.
void mosUmtPool_AddWorkRequest(MosUMT_UThreadPool *pPool, GenericListNode *pNode);
// Moves a still queued node to the head, so that it is served next; nothing
// for a node a worker has taken.
void mosUmtPool_HigherThePriority(MosUMT_UThreadPool *pPool, GenericListNode *pNode);
// Takes a queued request back: MOS_RC__SUCCESS, or MOS_RC__NOT_FOUND when a
// worker has it already.
Mos_RC mosUmtPool_RemoveWorkRequest(MosUMT_UThreadPool *pPool, GenericListNode *pNode);
// Changes the number of workers. Growing a started pool starts the new
// workers at once (panic when one cannot be created; check
// mosUmt_GetNumOfAvailableThreads first); shrinking tells the surplus to
// leave, idle ones at once, busy ones after their request. 0 panics while
// started. A pool not started only takes the number, for its start.
void mosUmtPool_Resize(MosUMT_UThreadPool *pPool, UINT32 newSize);
UINT32 mosUmtPool_GetNumOfWorkers(MosUMT_UThreadPool *pPool);
UINT32 mosUmtPool_GetNumOfRemovePending(MosUMT_UThreadPool *pPool);
// Queued requests, read without the lock.
UINT32 mosUmtPool_GetNumOfPendingTasksUnlocked(MosUMT_UThreadPool *pPool);
// From a uthread: stops taking requests, waits (sleeping 100 ms at a time,
// MOS_UMT_POOL__DESTROY_RETRIES times in all) for the queue to empty and the
// workers to leave, then releases the pool: MOS_RC__SUCCESS. MOS_RC__BUSY
// when requests or workers remain: the pool memory must then stay valid
// (workers still use it) and Destroy may be called again.
Mos_RC mosUmtPool_Destroy(MosUMT_UThreadPool *pPool);

// The routine of every worker uthread.
void mosUmtPool_WorkerThreadStartRoutine(void *pArg);
