// Work groups: the task scheduler on which every messaging activity of an
// instance runs (connects, accepts, the send and receive steps of sockets).
// A group is a MosMit_Scheduler backed by worker uthreads; each worker has a
// locked queue for tasks handed in by other threads, an unlocked queue for
// tasks it schedules to itself and one slot for a task that must run right
// after the current one. A task goes to the least-loaded worker; the number
// of workers changes at run time within a maximum fixed at start.
#pragma once

#include <cstddef>

#include "mit/mos_mit.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

struct _Net;
typedef struct _Net Net, *PNet;

// Tasks a worker takes from one queue in a row before it looks at the other.
#define NET_WORKER__CONSEQ_LOCKED 3
#define NET_WORKER__CONSEQ_LOCAL 3

struct _NetWorkGroup;

typedef struct _NetWorkThread {
    HMosUmt_UThread hUmt;            // NULL while the record has never been started
    struct _NetWorkGroup *pWrkGrp;
    MosUmt_Cond cond;                // where the idle worker sleeps
    MosFastlock_Base lock;           // guards remoteWaiters, bDie and the sleep
    MosMit_Anchor remoteWaiters;     // handed in by other threads, in order
    MosMit_Anchor localWaiters;      // scheduled by the worker itself; only it touches them
    PMosMit pPriorityWaiter;         // runs right after the current task
    UINT32 remoteScheds;
    UINT32 localScheds;
    UINT32 priorityScheds;
    BOOL bDie;                       // end once idle
    UINT64 idleSpinNs;               // the next watch for tasks before sleeping; the worker's own
} NetWorkThread, *PNetWorkThread;

typedef struct _NetWorkGroup {
    MosObj proboObj;
    MosMit_Scheduler sched;          // pSchedCK / pSchedNextCK below
    PNet pNet;                       // its pNetWorkerSched carries the workers (NULL: the default)
    NetWorkThread *pWorkThreadArr;   // maxNumOfThreads records, allocated once
    MosFastlock_Base lock;           // guards ongoingOperations
    BOOL bImportantUmt;
    UINT32 maxNumOfThreads;
    UINT32 numOfActiveThreads;       // records 0 .. numOfActiveThreads - 1 take new tasks
    UINT32 ongoingOperations;        // worker starts and ends still to happen
} NetWorkGroup, *PNetWorkGroup;

// Debug-query record: nine UINT32.
typedef struct _NetWorkGroupQuery {
    UINT32 numUmts;          // active workers
    UINT32 numActiveUmts;    // active workers with queued tasks
    UINT32 maxActiveUmt;     // largest queue
    UINT32 minActiveUmt;     // smallest non-empty queue
    UINT32 remoteScheds;
    UINT32 localScheds;
    UINT32 priorityScheds;
    UINT32 remoteMitWaiters;
    UINT32 localMitWaiters;
} MOS_PACKED NetWorkGroupQuery;
static_assert(sizeof(NetWorkGroupQuery) == 36);
static_assert(offsetof(NetWorkGroupQuery, remoteScheds) == 16);
static_assert(offsetof(NetWorkGroupQuery, localMitWaiters) == 32);

// Sets the group up with numOfActiveThreads running workers (1 to
// maxNumOfThreads) and registers it for debug queries; failures end the
// process.
void netWorkGroup_Init(PNetWorkGroup pWorkGrp, UINT32 maxNumOfThreads, UINT32 numOfActiveThreads,
                       BOOL bImportantUmt, PNet pNet);
// Orders every worker to end once its queues are empty, waits (from an OS
// thread that runs no uthread) until they have, unregisters the group and
// frees the worker array. For an orderly end of a process or test.
void netWorkGroup_Destroy(PNetWorkGroup pWorkGrp);
// Clears a record; with bStart also starts its worker uthread.
void netWorkThread_Init(PNetWorkGroup pWorkGrp, PNetWorkThread pWorker, BOOL bStart);
// The scheduler calls: queue on the least-loaded worker / run next when
// called from a worker of the group, else as the former.
void netWorkGroup_SchedMit(PMosMit pMit);
void netWorkGroup_SchedMitNow(PMosMit pMit);
// Changes the number of active workers: MOS_RC__SUCCESS;
// MOS_RC__PARAMETER_OUT_OF_RANGE outside 1..maxNumOfThreads; MOS_RC__BUSY
// while the workers of an earlier change are still starting or ending;
// MOS_RC__NO_RESOURCES when a worker cannot be created (the group keeps the
// size reached); or the separate scheduler's code when its resize fails.
Mos_RC netWorkGroup_Resize(PNetWorkGroup pWorkGroup, UINT32 numOfThreads);
UINT32 netWorkGroup_GetNumOfWorkers(PNetWorkGroup pWorkGroup);
// TRUE while workers of the last resize are still starting or ending.
BOOL netWorkGroup_IsNumberOfWorkersBeingConfigured(PNetWorkGroup pWorkGroup);
// Queued tasks of the worker (both queues, read without locks).
UINT32 netWorkThread_Waiters(PNetWorkThread pWorker);
BOOL netWorkThread_IsDying(PNetWorkThread pWorker);
// Orders a worker that is not dying yet to end once idle.
void netWorkThread_NotifyShouldDie(PNetWorkThread pWorker);
// Debug-query callback: fills a NetWorkGroupQuery.
void netWorkGroup_Query(MosObj *pObj, const CHAR_A *data, void *pData);
