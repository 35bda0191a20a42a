/*
 * Runs tasks on a group of worker uthreads. A task reaches the group through the two calls stored
 * in its scheduler member, which put it in a worker's locked queue, its unlocked local queue or
 * its single priority slot. The worker loop alternates between the queues in short batches and
 * sleeps on its condition when both are empty. The active count decides which workers are offered
 * tasks, while the count of ongoing operations, guarded by the group lock, keeps resizes and
 * destruction from overlapping. Init comes first, and Destroy may run only when nothing will
 * schedule on the group any more.
 */
#include "net/net_work_group.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mos_assert.h"
#include "net/net.h"
#include "net/net_probo.h"
#include "common_umt/common_umt.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/linux/mos_spin.h"
#include "usr/mos_trace.h"

// The component's class table names the shared class; a process that
// installed none (a test of the layer alone) runs it without a class.
static MosUmtClassId netWorkGroup_WorkerClass(void)
{
    if (common_GetClassIdFunc_G == nullptr) {
        return MOS_UMT_CLASS__INVALID_ID;
    }
    return common_GetUmtClassId(MOS_UMT_CLASS_TYPE__NET_COMMON_EPOLL_WORK_GROUP);
}

// Steps back from the embedded scheduler member to the group that holds it, so the task's pSched
// must point at the sched member of a NetWorkGroup and at no other scheduler.
static PNetWorkGroup netWorkGroup_OfMit(PMosMit pMit)
{
    return MOS_START_OF_STRUCT(pMit->pSched, NetWorkGroup, sched);
}

static MosUmt_Sched *netWorkGroup_UmtSched(PNetWorkGroup pWorkGrp)
{
    return pWorkGrp->pNet != nullptr ? pWorkGrp->pNet->pNetWorkerSched : nullptr;
}

// The two counters are loaded one after the other, so the sum may mix two moments. That is enough
// for balancing, but not for deciding that a worker is idle.
UINT32 netWorkThread_Waiters(PNetWorkThread pWorker)
{
    return __atomic_load_n(&pWorker->remoteWaiters.counter, __ATOMIC_RELAXED) +
           __atomic_load_n(&pWorker->localWaiters.counter, __ATOMIC_RELAXED);
}

BOOL netWorkThread_IsDying(PNetWorkThread pWorker)
{
    return __atomic_load_n(&pWorker->bDie, __ATOMIC_RELAXED);
}

static BOOL netWorkThread_IsCurrent(PNetWorkThread pWorker)
{
    // A caller outside a uthread has no handle. Without the null test it would match a record that
    // was never started, whose hUmt is null too, and would then touch a local queue without a
    // lock.
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdlNoAssert();
    return hSelf != nullptr && hSelf == __atomic_load_n(&pWorker->hUmt, __ATOMIC_ACQUIRE);
}

// The least-loaded active worker, the lowest index on a tie. The counts are
// read without locks: the balance is approximate by design.
static PNetWorkThread netWorkGroup_ChooseWorker(PNetWorkGroup pWorkGrp)
{
    PNetWorkThread pChosenWorker = nullptr;
    UINT32 minWaiters = 0;
    UINT32 numActive = __atomic_load_n(&pWorkGrp->numOfActiveThreads, __ATOMIC_ACQUIRE);
    for (UINT32 i = 0; i < numActive; i++) {
        PNetWorkThread pCurWorker = &pWorkGrp->pWorkThreadArr[i];
        UINT32 waiters = netWorkThread_Waiters(pCurWorker);
        if (pChosenWorker == nullptr || waiters < minWaiters) {
            pChosenWorker = pCurWorker;
            minWaiters = waiters;
        }
    }
    // Holds as long as one worker is active. Init and Resize both refuse a count of zero, so only
    // Destroy takes the group there.
    MOS_ASSERT(pChosenWorker != nullptr);
    return pChosenWorker;
}

// FALSE when the worker is dying and another must be chosen.
static BOOL netWorkThread_QueueRemote(PNetWorkThread pWorker, PMosMit pMit)
{
    mosFastlock_Acquire(&pWorker->lock);
    // The caller chose this worker without a lock, so it may have left the active range since.
    // Testing bDie under the lock settles the race: either the task is queued before the order to
    // die and the worker still runs it, or the caller is told to choose again.
    if (pWorker->bDie) {
        mosFastlock_Release(&pWorker->lock);
        return FALSE;
    }
    // A task has a single list node, so it can wait in one queue at a time; scheduling it again
    // before it was taken off would corrupt both lists.
    MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pMit->node));
    MOS_DLIST__ADD_NODE_AT_TAIL(&pWorker->remoteWaiters, &pMit->node);
    UINT32 remote = MOS_DLIST__GET_COUNT(&pWorker->remoteWaiters);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH,
              "Remote scheduling thread %p index %d. Remote Mits %d. Local Mits %d. UMT waits %d. Mit %p (start ck %p)",
              pWorker->hUmt, (int)(pWorker - pWorker->pWrkGrp->pWorkThreadArr), (int)remote,
              (int)MOS_DLIST__GET_COUNT(&pWorker->localWaiters), (int)mosUmtCond_Waiters(&pWorker->cond), pMit,
              (void *)pMit->stack[1].ck);
    // The worker is resumed after the lock is let go: it takes the lock
    // first thing, and may do so on another OS thread at once.
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    // Only the step from empty to one task needs a signal. The worker sleeps only after seeing the
    // queue empty under this lock, so with two or more tasks queued it is already awake or has
    // been signalled.
    if (remote == 1) {
        (void)mosUmtCond_SignalDeferred(&pWorker->cond, 1, TRUE, &woken);
    }
    mosFastlock_Release(&pWorker->lock);
    mosUmtCond_ResumeWoken(&woken);
    return TRUE;
}

static void netWorkGroup_QueueOnLeastLoaded(PNetWorkGroup pWorkGrp, PMosMit pMit)
{
    // A second round happens only when the chosen worker was dying. Shrink lowers the active count
    // before bDie is set under the worker's lock, so whoever saw bDie there also sees the smaller
    // count and cannot pick the same worker for ever.
    for (;;) {
        PNetWorkThread pWorker = netWorkGroup_ChooseWorker(pWorkGrp);
        if (netWorkThread_IsCurrent(pWorker)) {
            // No lock and no signal are needed here: the caller is the worker itself, and it looks
            // at this queue before it sleeps or ends.
            MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pMit->node));
            MOS_DLIST__ADD_NODE_AT_TAIL(&pWorker->localWaiters, &pMit->node);
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH,
                      "Local scheduling thread %p index %d. Local Mits %d. Remote Mits %d. Mit %p (start ck %p)",
                      pWorker->hUmt, (int)(pWorker - pWorkGrp->pWorkThreadArr),
                      (int)MOS_DLIST__GET_COUNT(&pWorker->localWaiters),
                      (int)MOS_DLIST__GET_COUNT(&pWorker->remoteWaiters), pMit, (void *)pMit->stack[1].ck);
            return;
        }
        if (netWorkThread_QueueRemote(pWorker, pMit)) {
            return;
        }
    }
}

void netWorkGroup_SchedMit(PMosMit pMit)
{
    netWorkGroup_QueueOnLeastLoaded(netWorkGroup_OfMit(pMit), pMit);
}

// Looks for the calling worker among the active ones. A caller from outside the group, or a worker
// that has already left the active range, finds no match, and its task is queued in the ordinary
// way.
void netWorkGroup_SchedMitNow(PMosMit pMit)
{
    PNetWorkGroup pWorkGrp = netWorkGroup_OfMit(pMit);
    UINT32 numActive = __atomic_load_n(&pWorkGrp->numOfActiveThreads, __ATOMIC_ACQUIRE);
    for (UINT32 i = 0; i < numActive; i++) {
        PNetWorkThread pCurWorker = &pWorkGrp->pWorkThreadArr[i];
        if (netWorkThread_IsCurrent(pCurWorker)) {
            // The slot holds one task, so a running task may use this call once; a second call
            // before it returns trips the assertion.
            MOS_ASSERT(pCurWorker->pPriorityWaiter == nullptr);
            pCurWorker->pPriorityWaiter = pMit;
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH,
                      "Priority scheduling thread %p index %d.Local Mits %d. Remote Mits %d. Mit %p (start ck %p)",
                      pCurWorker->hUmt, (int)i, (int)MOS_DLIST__GET_COUNT(&pCurWorker->localWaiters),
                      (int)MOS_DLIST__GET_COUNT(&pCurWorker->remoteWaiters), pMit, (void *)pMit->stack[1].ck);
            return;
        }
    }
    netWorkGroup_QueueOnLeastLoaded(pWorkGrp, pMit);
}

// Each worker calls this twice in its life, when it starts and just before it ends. Whoever starts
// or stops workers must therefore have added them to ongoingOperations beforehand, or the
// assertion below fires.
static void netWorkGroup_CountOperationDone(PNetWorkGroup pWorkGrp)
{
    mosFastlock_Acquire(&pWorkGrp->lock);
    MOS_ASSERT(0 != pWorkGrp->ongoingOperations);
    pWorkGrp->ongoingOperations--;
    mosFastlock_Release(&pWorkGrp->lock);
}

// Runs a task, then the tasks it handed to run next, giving up the OS thread
// between them when this uthread has run too long.
static void netWorkThread_RunTask(PNetWorkThread pWorker, PMosMit pMit)
{
    mosMit_Run(pMit, pMit->nextRC);
    mosUmt_YieldIfShould();
    while (pWorker->pPriorityWaiter != nullptr) {
        PMosMit pNext = pWorker->pPriorityWaiter;
        // Emptied before the task runs, because that task may itself put a successor in the slot.
        // A chain of such tasks runs to its end before either queue is looked at again.
        pWorker->pPriorityWaiter = nullptr;
        pWorker->priorityScheds++;
        mosMit_Run(pNext, pNext->nextRC);
        mosUmt_YieldIfShould();
    }
}

// Entered and left with the worker's lock held: up to NET_WORKER__CONSEQ_LOCKED
// tasks of the locked queue.
static void netWorkThread_RunRemote(PNetWorkThread pWorker)
{
    // With 7 tasks queued here and none local, the worker loop calls this three times and runs 3,
    // 3 and 1 of them, with a look at the local queue after each call.
    for (UINT32 ran = 0; ran < NET_WORKER__CONSEQ_LOCKED; ran++) {
        MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pWorker->remoteWaiters);
        if (pNode == nullptr) {
            return;
        }
        // The lock is dropped while the task runs, so that other threads can go on queueing and a
        // long task does not hold them up.
        mosFastlock_Release(&pWorker->lock);
        pWorker->remoteScheds++;
        netWorkThread_RunTask(pWorker, MOS_START_OF_STRUCT(pNode, MosMit, node));
        mosFastlock_Acquire(&pWorker->lock);
    }
}

// Batches of local tasks for as long as nobody hands the worker work.
static void netWorkThread_RunLocal(PNetWorkThread pWorker)
{
    while (MOS_DLIST__GET_COUNT(&pWorker->localWaiters) != 0) {
        // The batch limit keeps tasks that reschedule themselves from starving the locked queue:
        // after at most three local tasks, each with its chain of priority tasks, the remote
        // counter is read.
        for (UINT32 ran = 0; ran < NET_WORKER__CONSEQ_LOCAL; ran++) {
            MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pWorker->localWaiters);
            if (pNode == nullptr) {
                break;
            }
            pWorker->localScheds++;
            netWorkThread_RunTask(pWorker, MOS_START_OF_STRUCT(pNode, MosMit, node));
        }
        // Read without the lock, so a task just handed in may be missed. It is then seen after the
        // next batch, or under the lock once the local queue is empty.
        if (__atomic_load_n(&pWorker->remoteWaiters.counter, __ATOMIC_RELAXED) != 0) {
            return;
        }
    }
}

// Sleeps until a task is handed in; the worker's lock is held. A worker in
// an exchange first watches its queue, as long as its OS thread has no
// other uthread to run, so that a task handed in costs no wake-up.
static void netWorkThread_Idle(PNetWorkThread pWorker)
{
    // Taken before the watch, so the time given to mosSpin_NextWatchNs covers both the watch and
    // the sleep.
    const MosSpin_Time start = mosSpin_Now();
    if (pWorker->idleSpinNs != 0) {
        mosFastlock_Release(&pWorker->lock);
        const BOOL bCame = mosSpin_Watch(
            start, pWorker->idleSpinNs,
            [pWorker] {
                return __atomic_load_n(&pWorker->remoteWaiters.counter, __ATOMIC_ACQUIRE) != 0 ||
                       __atomic_load_n(&pWorker->bDie, __ATOMIC_RELAXED);
            },
            [] { return mosUmt_CurrentSchedulerHasWaiters() != FALSE; });
        mosFastlock_Acquire(&pWorker->lock);
        // Either a task or the order to die has come. The worker loop tests both again under the
        // lock, and the length of the watch stays as it was.
        if (bCame) {
            return;
        }
    }
    // Tested again because the lock was free during the watch: a task queued then has sent its
    // signal while nobody slept, and waiting now could miss it. One test is enough, since the
    // worker loop comes back here after a wake-up that brought nothing.
    if (MOS_DLIST__GET_COUNT(&pWorker->remoteWaiters) == 0 && !pWorker->bDie) {
        (void)mosUmtCond_Wait(&pWorker->cond, &pWorker->lock);
    }
    pWorker->idleSpinNs = mosSpin_NextWatchNs(start, 0);
}

// Body of a worker uthread. Each round serves the locked queue, then the local one, and only a
// round that leaves both empty leads to the end or to sleep.
static void netWorkThread_Worker(void *pArg)
{
    PNetWorkThread pWorker = static_cast<PNetWorkThread>(pArg);
    PNetWorkGroup pWorkGrp = pWorker->pWrkGrp;
    // Reports the start. Until all new workers have done so, Resize answers busy and Destroy
    // waits.
    netWorkGroup_CountOperationDone(pWorkGrp);
    if (pWorkGrp->bImportantUmt) {
        mosUmt_SetImportant(TRUE);
    }
    mosFastlock_Acquire(&pWorker->lock);
    for (;;) {
        netWorkThread_RunRemote(pWorker);
        mosFastlock_Release(&pWorker->lock);
        netWorkThread_RunLocal(pWorker);
        mosFastlock_Acquire(&pWorker->lock);
        if (MOS_DLIST__GET_COUNT(&pWorker->remoteWaiters) != 0) {
            continue;
        }
        // RunLocal returns either with its queue empty or because remote tasks were waiting. Only
        // this worker removes remote tasks, so in the second case the test above has already gone
        // round again.
        MOS_ASSERT(MOS_DLIST__GET_COUNT(&pWorker->localWaiters) == 0);
        // Looked at only when both queues are empty, so a worker ordered to die first finishes
        // what it was given.
        if (pWorker->bDie) {
            break;
        }
        netWorkThread_Idle(pWorker);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Net worker %p is going to die", pWorker);
    mosFastlock_Release(&pWorker->lock);
    // Must stay the worker's last access to the group and its record: once the count reaches zero,
    // Destroy frees the array and Resize may start a new worker on the same record.
    netWorkGroup_CountOperationDone(pWorkGrp);
}

// Returns null when no uthread could be created. A new worker may run before its handle is stored;
// until then it does not recognise itself, and tasks it schedules to itself take the locked queue.
static HMosUmt_UThread netWorkThread_Start(PNetWorkGroup pWorkGrp, PNetWorkThread pWorker)
{
    HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(netWorkThread_Worker, pWorker, netWorkGroup_UmtSched(pWorkGrp),
                                                  nullptr, FALSE, netWorkGroup_WorkerClass());
    // The worker may have ended and its block been reused by the time a
    // detached creation returns; it compares this handle only while active.
    if (hUmt != nullptr) {
        __atomic_store_n(&pWorker->hUmt, hUmt, __ATOMIC_RELEASE);
    }
    return hUmt;
}

void netWorkThread_Init(PNetWorkGroup pWorkGrp, PNetWorkThread pWorker, BOOL bStart)
{
    // Clearing also sets idleSpinNs to zero, so a worker's first idle period goes straight to
    // sleep without a watch. The record must not belong to a running worker.
    memset(static_cast<void *>(pWorker), 0, sizeof(*pWorker));
    mosUmtCond_Init(&pWorker->cond);
    mosFastlock_Create(&pWorker->lock, 0);
    pWorker->pWrkGrp = pWorkGrp;
    if (bStart) {
        MOS_ASSERT(netWorkThread_Start(pWorkGrp, pWorker) != nullptr);
    }
}

void netWorkThread_NotifyShouldDie(PNetWorkThread pWorker)
{
    MOS_ASSERT(!netWorkThread_IsDying(pWorker));
    mosFastlock_Acquire(&pWorker->lock);
    // Set under the lock so that the worker cannot test it and fall asleep in between, which would
    // lose the signal. The store is atomic because IsDying and the idle watch read it without the
    // lock.
    __atomic_store_n(&pWorker->bDie, TRUE, __ATOMIC_RELAXED);
    (void)mosUmtCond_Signal(&pWorker->cond);
    mosFastlock_Release(&pWorker->lock);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Worker %p is ordered to die", pWorker);
}

void netWorkGroup_Init(PNetWorkGroup pWorkGrp, UINT32 maxNumOfThreads, UINT32 numOfActiveThreads,
                       BOOL bImportantUmt, PNet pNet)
{
    memset(static_cast<void *>(pWorkGrp), 0, sizeof(*pWorkGrp));
    MOS_ASSERT_DESC(numOfActiveThreads != 0 && numOfActiveThreads <= maxNumOfThreads,
                    "numOfActiveThreads != 0 && numOfActiveThreads <= maxNumOfThreads");
    mosFastlock_Create(&pWorkGrp->lock, 0);
    pWorkGrp->sched.pSchedCK = netWorkGroup_SchedMit;
    pWorkGrp->sched.pSchedNextCK = netWorkGroup_SchedMitNow;
    pWorkGrp->pNet = pNet;
    pWorkGrp->bImportantUmt = bImportantUmt;
    pWorkGrp->maxNumOfThreads = maxNumOfThreads;
    pWorkGrp->pWorkThreadArr = static_cast<NetWorkThread *>(calloc(maxNumOfThreads, sizeof(NetWorkThread)));
    MOS_ASSERT(pWorkGrp->pWorkThreadArr != nullptr);
    // Set before any worker exists, since each one subtracts itself as soon as it runs.
    pWorkGrp->ongoingOperations = numOfActiveThreads;
    // Counted active before the first worker starts, so that a worker that
    // runs at once already finds its group complete.
    pWorkGrp->numOfActiveThreads = numOfActiveThreads;
    // Records beyond the active ones also get their lock and condition now, so that growing later
    // only has to start a uthread.
    for (UINT32 i = 0; i < maxNumOfThreads; i++) {
        netWorkThread_Init(pWorkGrp, &pWorkGrp->pWorkThreadArr[i], i < numOfActiveThreads ? TRUE : FALSE);
    }
    mosObjType_RegObj(&netProbo_GetTypes()->workGrpObjType, &pWorkGrp->proboObj, "NetWorkGroup");
}

// Growth step of a resize: starts records numOfActiveThreads .. numOfThreads - 1.
static Mos_RC netWorkGroup_Grow(PNetWorkGroup pWorkGroup, UINT32 numOfThreads)
{
    while (pWorkGroup->numOfActiveThreads < numOfThreads) {
        UINT32 index = pWorkGroup->numOfActiveThreads;
        PNetWorkThread pWorker = &pWorkGroup->pWorkThreadArr[index];
        // The record may have served an earlier worker, and a flag left set would end the new one
        // at its first idle moment. The scheduling counters are not cleared and go on from their
        // old values.
        __atomic_store_n(&pWorker->bDie, FALSE, __ATOMIC_RELAXED);
        if (netWorkThread_Start(pWorkGroup, pWorker) == nullptr) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Failed to allocate worker number %u for work-group %p", index,
                      pWorkGroup);
            mosFastlock_Acquire(&pWorkGroup->lock);
            // Takes back the workers that will never report. Growing from 2 to 6 sets the count to
            // 4; a failure at index 4 subtracts 2 and leaves 2 for the workers at 2 and 3.
            pWorkGroup->ongoingOperations -= numOfThreads - index;
            mosFastlock_Release(&pWorkGroup->lock);
            return MOS_RC__NO_RESOURCES;
        }
        // Published last, after the handle is stored, so a thread that reads the new count finds a
        // complete record.
        __atomic_store_n(&pWorkGroup->numOfActiveThreads, index + 1, __ATOMIC_RELEASE);
    }
    return MOS_RC__SUCCESS;
}

// Shrink step: a worker leaves the active range before it is told to die, so
// that no new task is queued on it.
static void netWorkGroup_Shrink(PNetWorkGroup pWorkGroup, UINT32 numOfThreads)
{
    // Goes from the top down to keep the active records contiguous: from 5 to 3, record 4 is
    // stopped first, then record 3.
    while (pWorkGroup->numOfActiveThreads > numOfThreads) {
        UINT32 index = pWorkGroup->numOfActiveThreads - 1;
        __atomic_store_n(&pWorkGroup->numOfActiveThreads, index, __ATOMIC_RELEASE);
        netWorkThread_NotifyShouldDie(&pWorkGroup->pWorkThreadArr[index]);
    }
}

// Success means that the starts or orders to die have been issued, not that the workers have
// finished starting or ending; IsNumberOfWorkersBeingConfigured tells when they have.
Mos_RC netWorkGroup_Resize(PNetWorkGroup pWorkGroup, UINT32 numOfThreads)
{
    if (numOfThreads < 1 || numOfThreads > pWorkGroup->maxNumOfThreads) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW,
                  "Failed to resize work-group %p, requested value (%u) is out of bounds [1..%u]", pWorkGroup,
                  numOfThreads, pWorkGroup->maxNumOfThreads);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    mosFastlock_Acquire(&pWorkGroup->lock);
    if (pWorkGroup->ongoingOperations != 0) {
        UINT32 ongoing = pWorkGroup->ongoingOperations;
        mosFastlock_Release(&pWorkGroup->lock);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "The module is still processing %u previous operations", ongoing);
        return MOS_RC__BUSY;
    }
    UINT32 current = pWorkGroup->numOfActiveThreads;
    // Reserved before the lock is let go, so a second resize gets busy. From 4 workers, a request
    // for 6 reserves 2 and a request for 1 reserves 3; a request for 4 reserves nothing and starts
    // or stops no worker.
    pWorkGroup->ongoingOperations = numOfThreads > current ? numOfThreads - current : current - numOfThreads;
    mosFastlock_Release(&pWorkGroup->lock);
    if (numOfThreads > current) {
        Mos_RC rc = netWorkGroup_Grow(pWorkGroup, numOfThreads);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    } else {
        netWorkGroup_Shrink(pWorkGroup, numOfThreads);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Successfully updated work-group %p workers number to %u", pWorkGroup,
              numOfThreads);
    PNet pNet = pWorkGroup->pNet;
    if (pNet != nullptr && pNet->confParam.bUseSeparateSched && pNet->pNetWorkerSched != nullptr) {
        // The group already has its new size here, and a failure does not undo it.
        Mos_RC rc = mosUmtSched_Resize(pNet->pNetWorkerSched, numOfThreads);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "Failed to resize the network scheduler with %s", MOS_RC__GET_STR(rc));
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

UINT32 netWorkGroup_GetNumOfWorkers(PNetWorkGroup pWorkGroup)
{
    return __atomic_load_n(&pWorkGroup->numOfActiveThreads, __ATOMIC_ACQUIRE);
}

BOOL netWorkGroup_IsNumberOfWorkersBeingConfigured(PNetWorkGroup pWorkGroup)
{
    mosFastlock_Acquire(&pWorkGroup->lock);
    BOOL bBusy = pWorkGroup->ongoingOperations != 0 ? TRUE : FALSE;
    mosFastlock_Release(&pWorkGroup->lock);
    return bBusy;
}

// Bound of the wait for the workers to end at destruction: they only finish
// what is queued.
#define NET_WORK_GROUP__DESTROY_WAIT_MS 10000

void netWorkGroup_Destroy(PNetWorkGroup pWorkGrp)
{
    UINT32 waitedMs = 0;
    // An earlier start or resize must be fully counted off first, because the count is overwritten
    // below.
    while (netWorkGroup_IsNumberOfWorkersBeingConfigured(pWorkGrp)) {
        MOS_ASSERT_DESC(waitedMs++ < NET_WORK_GROUP__DESTROY_WAIT_MS, "work-group workers never settled");
        usleep(1000);
    }
    UINT32 numActive = pWorkGrp->numOfActiveThreads;
    mosFastlock_Acquire(&pWorkGrp->lock);
    // Set before the workers are told to die, since the first may end and subtract itself at once.
    pWorkGrp->ongoingOperations = numActive;
    mosFastlock_Release(&pWorkGrp->lock);
    // Zero is allowed here although Resize rejects it. From this point scheduling a task on the
    // group trips the assertion in ChooseWorker.
    netWorkGroup_Shrink(pWorkGrp, 0);
    waitedMs = 0;
    while (netWorkGroup_IsNumberOfWorkersBeingConfigured(pWorkGrp)) {
        MOS_ASSERT_DESC(waitedMs++ < NET_WORK_GROUP__DESTROY_WAIT_MS, "work-group workers never ended");
        usleep(1000);
    }
    // Done while the worker array still exists, because a debug query walks it.
    mosObjType_UnregObj(&netProbo_GetTypes()->workGrpObjType, &pWorkGrp->proboObj);
    // Covers all records up to the maximum, as Init gave each of them a lock and a condition. The
    // group structure itself stays with the caller.
    for (UINT32 i = 0; i < pWorkGrp->maxNumOfThreads; i++) {
        mosUmtCond_Destroy(&pWorkGrp->pWorkThreadArr[i].cond);
        mosFastlock_Destroy(&pWorkGrp->pWorkThreadArr[i].lock);
    }
    free(pWorkGrp->pWorkThreadArr);
    pWorkGrp->pWorkThreadArr = nullptr;
    mosFastlock_Destroy(&pWorkGrp->lock);
}

// Takes no lock, so the figures may come from slightly different moments. With queues of 0, 5 and
// 2 tasks it reports 3 workers, 2 of them active, a maximum of 5 and a minimum of 2.
void netWorkGroup_Query(MosObj *pObj, const CHAR_A *data, void *pData)
{
    (void)data;
    PNetWorkGroup pWorkGrp = MOS_START_OF_STRUCT(pObj, NetWorkGroup, proboObj);
    NetWorkGroupQuery query = {};
    UINT32 numActive = netWorkGroup_GetNumOfWorkers(pWorkGrp);
    query.numUmts = numActive;
    for (UINT32 i = 0; i < numActive; i++) {
        PNetWorkThread pWorker = &pWorkGrp->pWorkThreadArr[i];
        UINT32 remote = __atomic_load_n(&pWorker->remoteWaiters.counter, __ATOMIC_RELAXED);
        UINT32 local = __atomic_load_n(&pWorker->localWaiters.counter, __ATOMIC_RELAXED);
        UINT32 waiters = remote + local;
        if (waiters != 0) {
            query.numActiveUmts++;
            query.maxActiveUmt = waiters > query.maxActiveUmt ? waiters : query.maxActiveUmt;
            // Zero can stand for no minimum yet, because empty queues never get here.
            query.minActiveUmt = (query.minActiveUmt == 0 || waiters < query.minActiveUmt) ? waiters
                                                                                           : query.minActiveUmt;
        }
        // The totals cover active workers only, so they can drop when the group shrinks.
        query.remoteScheds += pWorker->remoteScheds;
        query.localScheds += pWorker->localScheds;
        query.priorityScheds += pWorker->priorityScheds;
        query.remoteMitWaiters += remote;
        query.localMitWaiters += local;
    }
    // The caller's buffer must have room for the whole record of 36 bytes; copying bytes asks for
    // no alignment of pData.
    memcpy(pData, &query, sizeof(query));
}
