// Linux side of asynchronous disk I/O: admission, submission to the kernel,
// submitter threads and reapers.
#include "usr/linux/mos_async_io.h"

#include <cerrno>
#include <fcntl.h>
#include <immintrin.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_async_io.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/mos_trace.h"

#define MOS_ASYNC_IO__CTX_LOCK_ID 50
#define MOS_ASYNC_IO__FILE_LOCK_ID 51

static const MosAsyncIO_KernelOps mosAsyncIOOS_NativeOps_G = {io_setup, io_submit, io_getevents, io_destroy};
static const MosAsyncIO_KernelOps *mosAsyncIOOS_Ops_G = &mosAsyncIOOS_NativeOps_G;

void mosAsyncIOOS_SetKernelOps(const MosAsyncIO_KernelOps *pOps)
{
    mosAsyncIOOS_Ops_G = pOps != nullptr ? pOps : &mosAsyncIOOS_NativeOps_G;
}

const MosAsyncIO_KernelOps *mosAsyncIOOS_GetNativeOps(void)
{
    return &mosAsyncIOOS_NativeOps_G;
}

static PMosAsyncIO_Req mosAsyncIOOS_ReqOfNode(MosAsyncObj_Node *pNode)
{
    return MOS_START_OF_STRUCT(mosAsyncObj_FromNode(pNode), MosAsyncIO_Req, callerCK);
}

static BOOL mosAsyncIOOS_IsDying(PMosAsyncIO pAsyncIO)
{
    return __atomic_load_n(&pAsyncIO->bDie, __ATOMIC_ACQUIRE);
}

// ---- Control blocks -------------------------------------------------------

void mosAsyncIOOS_PrepReq(MosAsyncIO_OsReq *pOsReq, int fd, void *pBuf, UINT32 size, UINT64 offset, BOOL bWrite)
{
    if (bWrite) {
        io_prep_pwrite(pOsReq, fd, pBuf, size, (long long)offset);
    } else {
        io_prep_pread(pOsReq, fd, pBuf, size, (long long)offset);
    }
}

UINT32 mosAsyncIOOS_ReqSize(const MosAsyncIO_OsReq *pOsReq)
{
    return (UINT32)pOsReq->u.c.nbytes;
}

UINT64 mosAsyncIOOS_ReqOffset(const MosAsyncIO_OsReq *pOsReq)
{
    return (UINT64)pOsReq->u.c.offset;
}

BOOL mosAsyncIOOS_ReqIsWrite(const MosAsyncIO_OsReq *pOsReq)
{
    return pOsReq->aio_lio_opcode == IO_CMD_PWRITE ? TRUE : FALSE;
}

// ---- Bookkeeping of submitted requests -------------------------------------

// Stamps the requests and links each on its file's list of submitted
// requests: a completion may arrive as soon as the kernel has them.
static void mosAsyncIOOS_LinkSubmitted(PMosAsyncIO_Req *ppReqs, UINT32 num)
{
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    for (UINT32 i = 0; i < num; i++) {
        PMosAsyncIO_Req pReq = ppReqs[i];
        pReq->ioSubmitedTick = now;
        pReq->ioTimeInTicks = 0;
        MosFastlockGuard guard(&pReq->pFile->os.lock);
        MOS_DLIST__ADD_NODE_AT_TAIL(&pReq->pFile->os.submitted, &pReq->callerCK.node);
    }
}

// Takes back requests the kernel did not accept, last first.
static void mosAsyncIOOS_UnlinkSubmitted(PMosAsyncIO_Req *ppReqs, UINT32 num)
{
    for (UINT32 i = num; i > 0; i--) {
        PMosAsyncIO_Req pReq = ppReqs[i - 1];
        {
            MosFastlockGuard guard(&pReq->pFile->os.lock);
            MOS_DLIST__REMOVE_NODE(&pReq->pFile->os.submitted, &pReq->callerCK.node);
        }
        pReq->ioSubmitedTick = 0;
    }
}

// Requests the kernel refused for lack of resources go back to the context's
// waiters: at the head (pRequeue, in order, holding context slots that are
// given back) or, for one request submitted from admission, at the tail.
static void mosAsyncIOOS_Requeue(PMosAsyncIO pAsyncIO, MosAsyncIOReq_Anchor *pRequeue, BOOL bAtHead)
{
    MosFastlockGuard guard(&pAsyncIO->os.lock);
    pAsyncIO->krnLowRsrc++;
    mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST);
    MOS_ASSERT(pAsyncIO->inflights >= pRequeue->counter);
    pAsyncIO->inflights -= pRequeue->counter;
    if (bAtHead) {
        MOS_DLIST__APPEND_LIST_AT_HEAD(&pAsyncIO->os.waiters, pRequeue);
    } else {
        MOS_DLIST__APPEND_LIST_AT_TAIL(&pAsyncIO->os.waiters, pRequeue);
    }
}

// ---- Admission --------------------------------------------------------------

// ---- Gathered submissions ----------------------------------------------------

// Requests a pool thread's uthreads issued and then went to wait for: they
// go to the kernel together, in one call, when the thread has no other
// uthread to run, when the batch is full, or once the oldest has waited
// MOS_ASYNC_IO__GATHER_MICROS, whichever comes first. One call rings the
// device once for the batch rather than once per request.
#define MOS_ASYNC_IO__GATHER_MICROS 30

typedef struct _MosAsyncIOOS_Batch {
    PMosAsyncIO pAsyncIO;
    PMosAsyncIO_Req reqs[MOS_ASYNC_IO__MAX_EVT_ON_STACK];
    UINT32 num;
    MosTicks_Cnt firstTick;
} MosAsyncIOOS_Batch;

static thread_local MosAsyncIOOS_Batch mosAsyncIOOS_Batch_G;
static MosTicks_Cnt mosAsyncIOOS_GatherTicks_G;

// Not inlined: a uthread may move to another OS thread between two calls,
// and the address of a thread-local variable must not be kept across them.
__attribute__((noinline)) static MosAsyncIOOS_Batch *mosAsyncIOOS_ThisBatch(void)
{
    return &mosAsyncIOOS_Batch_G;
}

static BOOL mosAsyncIOOS_SubmitBatch(PMosAsyncIO pAsyncIO, PMosAsyncIO_Req *ppReqs, UINT32 num,
                                     UINT32 *pNumAccepted);

// The batch to the kernel; what it refuses for lack of resources waits for
// a context slot behind the requests that wait already, as a single refused
// request does.
static void mosAsyncIOOS_SubmitGathered(MosAsyncIOOS_Batch *pBatch)
{
    const UINT32 num = pBatch->num;
    pBatch->num = 0;
    UINT32 numAccepted = 0;
    if (mosAsyncIOOS_SubmitBatch(pBatch->pAsyncIO, pBatch->reqs, num, &numAccepted)) {
        return;
    }
    MosAsyncIOReq_Anchor requeue;
    MOS_DLIST__RESET_LIST(&requeue);
    for (UINT32 i = numAccepted; i < num; i++) {
        MOS_DLIST__ADD_NODE_AT_TAIL(&requeue, &pBatch->reqs[i]->callerCK.node);
    }
    mosAsyncIOOS_Requeue(pBatch->pAsyncIO, &requeue, FALSE);
}

// The pool threads' flush function.
static void mosAsyncIOOS_FlushGathered(BOOL bIdle)
{
    MosAsyncIOOS_Batch *pBatch = mosAsyncIOOS_ThisBatch();
    if (pBatch->num == 0) {
        return;
    }
    if (!bIdle && mosTicks_GetCurrentTick() - pBatch->firstTick < mosAsyncIOOS_GatherTicks_G) {
        return;
    }
    PMosAsyncIO pAsyncIO = pBatch->pAsyncIO;
    mosAsyncIOOS_SubmitGathered(pBatch);
    // At the base of an idle thread: requests that completed within their
    // submission wake their uthreads here, without a reaper between.
    if (bIdle) {
        mosAsyncIOOS_ReapReady(pAsyncIO);
    }
}

// Admission of a request holding a file slot to a context slot; submitted
// at once, or gathered (bGather, on a pool thread) into this thread's batch.
static Mos_RC mosAsyncIOOS_Submit(PMosAsyncIO_Req pReq, BOOL bGather)
{
    PMosAsyncIO pAsyncIO = pReq->pFile->pAsyncIO;
    {
        MosFastlockGuard guard(&pAsyncIO->os.lock);
        MOS_ASSERT(pAsyncIO->inflights <= pAsyncIO->maxInflights);
        // Behind requests that wait already, so that order is kept.
        if (!MOS_DLIST__IS_EMPTY(&pAsyncIO->os.waiters) || pAsyncIO->inflights == pAsyncIO->maxInflights) {
            mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST);
            MOS_DLIST__ADD_NODE_AT_TAIL(&pAsyncIO->os.waiters, &pReq->callerCK.node);
            return MOS_RC__PENDING;
        }
        pAsyncIO->inflights++;
    }
    if (bGather && mosUmtSchedThrd_OnPoolThread()) {
        MosAsyncIOOS_Batch *pBatch = mosAsyncIOOS_ThisBatch();
        if (pBatch->num != 0 && pBatch->pAsyncIO != pAsyncIO) {
            mosAsyncIOOS_SubmitGathered(pBatch);
        }
        if (pBatch->num == 0) {
            pBatch->pAsyncIO = pAsyncIO;
            pBatch->firstTick = mosTicks_GetCurrentTick();
        }
        pBatch->reqs[pBatch->num++] = pReq;
        if (pBatch->num == MOS_ASYNC_IO__MAX_EVT_ON_STACK) {
            mosAsyncIOOS_SubmitGathered(pBatch);
        }
        return MOS_RC__PENDING;
    }
    mosAsyncIOOS_LinkSubmitted(&pReq, 1);
    MosAsyncIO_OsReq *pOsReq = &pReq->req;
    int ret = pAsyncIO->os.pOps->pSubmit(pAsyncIO->os.osPort, 1, &pOsReq);
    if (ret == 1) {
        return MOS_RC__PENDING; // the request may be complete already: not touched again
    }
    MOS_ASSERT(ret != 0);
    MOS_ASSERT(ret == -EAGAIN);
    mosAsyncIOOS_UnlinkSubmitted(&pReq, 1);
    MosAsyncIOReq_Anchor requeue;
    MOS_DLIST__RESET_LIST(&requeue);
    MOS_DLIST__ADD_NODE_AT_TAIL(&requeue, &pReq->callerCK.node);
    mosAsyncIOOS_Requeue(pAsyncIO, &requeue, FALSE);
    return MOS_RC__PENDING;
}

Mos_RC mosAsyncIO_DoSubmit(PMosAsyncIO_Req pReq)
{
    return mosAsyncIOOS_Submit(pReq, FALSE);
}

static Mos_RC mosAsyncIOOS_DoIO(PMosAsyncIO_Req pReq, BOOL bGather)
{
    PMosAsyncIO_File pFile = pReq->pFile;
    MOS_ASSERT(!mosAsyncObj_IsLinked(&pReq->callerCK));
    __atomic_add_fetch(&pFile->refCount, 1, __ATOMIC_ACQ_REL);
    {
        MosFastlockGuard guard(&pFile->os.lock);
        // A submitter thread submits for its file: io_submit may block on
        // such files, and callers must not.
        if (pFile->os.pSubmitter != nullptr || !MOS_DLIST__IS_EMPTY(&pFile->os.waiters) ||
            pFile->inflights >= pFile->maxInflights) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&pFile->os.waiters, &pReq->callerCK.node);
            if (pFile->os.pSubmitter != nullptr && MOS_DLIST__GET_COUNT(&pFile->os.waiters) == 1) {
                mosOSWCond_Signal(&pFile->os.pSubmitter->cond);
            }
            return MOS_RC__PENDING;
        }
        pFile->inflights++;
    }
    return mosAsyncIOOS_Submit(pReq, bGather);
}

Mos_RC mosAsyncIO_DoIO(PMosAsyncIO_Req pReq)
{
    return mosAsyncIOOS_DoIO(pReq, FALSE);
}

Mos_RC mosAsyncIO_DoIOGathered(PMosAsyncIO_Req pReq)
{
    return mosAsyncIOOS_DoIO(pReq, TRUE);
}

// ---- Submitter threads ----------------------------------------------------

static void mosAsyncIO_SubmitterLoop(void *pArg)
{
    PMosAsyncIO_File pFile = static_cast<PMosAsyncIO_File>(pArg);
    MosAsyncIO_Submitter *pSubmitter = pFile->os.pSubmitter;
    mosFastlock_Acquire(&pFile->os.lock);
    while (!pSubmitter->bDie) {
        if (!MOS_DLIST__IS_EMPTY(&pFile->os.waiters) && pFile->inflights < pFile->maxInflights) {
            PMosAsyncIO_Req pReq = mosAsyncIOOS_ReqOfNode(MOS_DLIST__REMOVE_NODE_AT_HEAD(&pFile->os.waiters));
            pFile->inflights++;
            mosFastlock_Release(&pFile->os.lock);
            mosAsyncIO_DoSubmit(pReq);
            mosFastlock_Acquire(&pFile->os.lock);
        } else {
            mosOSWCond_Wait(&pSubmitter->cond, &pFile->os.lock);
        }
    }
    MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Submitter %p was ordered to die", (void *)pSubmitter);
    mosFastlock_Release(&pFile->os.lock);
}

static Mos_RC mosAsyncIOOS_StartSubmitter(PMosAsyncIO_File pFile)
{
    MosAsyncIO_Submitter *pSubmitter = static_cast<MosAsyncIO_Submitter *>(
        mos_MemCalloc(sizeof(MosAsyncIO_Submitter), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    if (pSubmitter == nullptr) {
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Failed to allocate submitter for file %p (fd %d)", (void *)pFile,
                  pFile->fd.fd);
        return MOS_RC__NO_RESOURCES;
    }
    mosOSWCond_Init(&pSubmitter->cond);
    pFile->os.pSubmitter = pSubmitter;
    Mos_RC rc = mosOsThrd_CreateNamed(&pSubmitter->submitterThrd, mosAsyncIO_SubmitterLoop, pFile,
                                      "async_io_submitter");
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Failed to create submitter thread for file %p (fd %d): %s",
                  (void *)pFile, pFile->fd.fd, MOS_RC__GET_STR(rc));
        pFile->os.pSubmitter = nullptr;
        mosOSWCond_Destroy(&pSubmitter->cond);
        mos_MemFree(pSubmitter);
        return rc;
    }
    MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Created submitter %p for file %p (fd %d)", (void *)pSubmitter,
              (void *)pFile, pFile->fd.fd);
    return MOS_RC__SUCCESS;
}

void mosAsyncIOOS_FileInit(PMosAsyncIO_File pFile)
{
    mosFastlock_CreateAdaptive(&pFile->os.lock, MOS_ASYNC_IO__FILE_LOCK_ID);
    MOS_DLIST__RESET_LIST(&pFile->os.waiters);
    MOS_DLIST__RESET_LIST(&pFile->os.submitted);
    pFile->os.pSubmitter = nullptr;
}

Mos_RC mosAsyncIOOS_FileStart(PMosAsyncIO_File pFile)
{
    return pFile->pAsyncIO->os.bNativeAsync ? MOS_RC__SUCCESS : mosAsyncIOOS_StartSubmitter(pFile);
}

void mosAsyncIOOS_FileDestroy(PMosAsyncIO_File pFile)
{
    MosAsyncIO_Submitter *pSubmitter = pFile->os.pSubmitter;
    if (pSubmitter != nullptr) {
        {
            MosFastlockGuard guard(&pFile->os.lock);
            pSubmitter->bDie = TRUE;
            mosOSWCond_Signal(&pSubmitter->cond);
        }
        mosOsThrd_Destroy(&pSubmitter->submitterThrd);
        mosOSWCond_Destroy(&pSubmitter->cond);
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Destroyed submitter %p", (void *)pSubmitter);
        mos_MemFree(pSubmitter);
        pFile->os.pSubmitter = nullptr;
    }
    MOS_ASSERT(MOS_DLIST__IS_EMPTY(&pFile->os.waiters));
    mosFastlock_Destroy(&pFile->os.lock);
}

// ---- Reapers ----------------------------------------------------------------

// Step 1 of a reaper's turn: slots of last turn's completions go back, the
// requests promoted from file waiters queue behind the others, and as many
// waiting requests as there are free slots move to pDispatch.
static void mosAsyncIOOS_Dispatch(PMosAsyncIO pAsyncIO, UINT32 numCompleted, MosAsyncIOReq_Anchor *pPromoted,
                                  MosAsyncIOReq_Anchor *pDispatch)
{
    MosFastlockGuard guard(&pAsyncIO->os.lock);
    MOS_ASSERT(pAsyncIO->inflights >= numCompleted);
    pAsyncIO->inflights -= numCompleted;
    MOS_DLIST__APPEND_LIST_AT_TAIL(&pAsyncIO->os.waiters, pPromoted);
    while (pAsyncIO->inflights < pAsyncIO->maxInflights && !MOS_DLIST__IS_EMPTY(&pAsyncIO->os.waiters)) {
        MOS_DLIST__ADD_NODE_AT_TAIL(pDispatch, MOS_DLIST__REMOVE_NODE_AT_HEAD(&pAsyncIO->os.waiters));
        pAsyncIO->inflights++;
    }
}

// Submits one batch, resubmitting what a partial acceptance left; FALSE when
// the kernel refused for lack of resources (the unaccepted requests of the
// batch are unlinked again, from ppReqs[*pNumAccepted] on).
static BOOL mosAsyncIOOS_SubmitBatch(PMosAsyncIO pAsyncIO, PMosAsyncIO_Req *ppReqs, UINT32 num,
                                     UINT32 *pNumAccepted)
{
    struct iocb *osReqs[MOS_ASYNC_IO__MAX_EVT_ON_STACK];
    UINT32 done = 0;
    while (done < num) {
        long osReqLong = (long)(num - done);
        mosAsyncIOOS_LinkSubmitted(ppReqs + done, num - done);
        for (UINT32 i = done; i < num; i++) {
            osReqs[i] = &ppReqs[i]->req;
        }
        int ret = pAsyncIO->os.pOps->pSubmit(pAsyncIO->os.osPort, osReqLong, osReqs + done);
        if (ret == osReqLong) {
            break;
        }
        if (ret == -EAGAIN) {
            mosAsyncIOOS_UnlinkSubmitted(ppReqs + done, num - done);
            *pNumAccepted = done;
            return FALSE;
        }
        MOS_ASSERT(ret != 0);
        if (ret < 0) {
            MOS_ASSERT(ret == -11);
        }
        MOS_ASSERT(ret < osReqLong);
        // The kernel took the first ret requests; the rest go again, in order.
        done += (UINT32)ret;
        mosAsyncIOOS_UnlinkSubmitted(ppReqs + done, num - done);
    }
    *pNumAccepted = num;
    return TRUE;
}

// Step 2: the dispatch list in batches of MOS_ASYNC_IO__MAX_EVT_ON_STACK.
// On a refusal for lack of resources every request not accepted goes back to
// the head of the context's waiters, ahead of later requests and in order.
static void mosAsyncIOOS_SubmitDispatch(PMosAsyncIO pAsyncIO, MosAsyncIOReq_Anchor *pDispatch)
{
    PMosAsyncIO_Req reqs[MOS_ASYNC_IO__MAX_EVT_ON_STACK];
    while (!MOS_DLIST__IS_EMPTY(pDispatch)) {
        UINT32 num = 0;
        while (num < MOS_ASYNC_IO__MAX_EVT_ON_STACK && !MOS_DLIST__IS_EMPTY(pDispatch)) {
            reqs[num++] = mosAsyncIOOS_ReqOfNode(MOS_DLIST__REMOVE_NODE_AT_HEAD(pDispatch));
        }
        UINT32 numAccepted = 0;
        if (mosAsyncIOOS_SubmitBatch(pAsyncIO, reqs, num, &numAccepted)) {
            continue;
        }
        MosAsyncIOReq_Anchor requeue;
        MOS_DLIST__RESET_LIST(&requeue);
        for (UINT32 i = numAccepted; i < num; i++) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&requeue, &reqs[i]->callerCK.node);
        }
        MOS_DLIST__APPEND_LIST_AT_TAIL(&requeue, pDispatch);
        mosAsyncIOOS_Requeue(pAsyncIO, &requeue, TRUE);
        return;
    }
}

// Step 5 for one event: the request leaves its file's submitted list, its
// file slot goes to the file's first waiter (which joins pPromoted) or is
// freed, and its callback runs here.
static void mosAsyncIOOS_Complete(const struct io_event *pEvent, MosAsyncIOReq_Anchor *pPromoted)
{
    PMosAsyncIO_Req pReq = static_cast<PMosAsyncIO_Req>(pEvent->data);
    long res = (long)pEvent->res;
    if (res < 0) {
        pReq->osRC = (int)-res;
        pReq->bytesIO = 0;
    } else {
        pReq->osRC = 0;
        pReq->bytesIO = (UINT32)res;
    }
    PMosAsyncIO_File pFile = pReq->pFile;
    {
        MosFastlockGuard guard(&pFile->os.lock);
        MOS_ASSERT(mosAsyncObj_IsLinked(&pReq->callerCK));
        MOS_DLIST__REMOVE_NODE(&pFile->os.submitted, &pReq->callerCK.node);
        MOS_ASSERT(pFile->inflights > 0);
        // The slot passes on only while the file stays within its limit, so
        // that a lowered limit takes hold while requests keep waiting. A file
        // with a submitter gets its slot back and its submitter is woken:
        // io_submit may block on such a file, and a reaper blocked there
        // would hold up the completions of every other file.
        if (pFile->os.pSubmitter != nullptr) {
            pFile->inflights--;
            if (!MOS_DLIST__IS_EMPTY(&pFile->os.waiters)) {
                mosOSWCond_Signal(&pFile->os.pSubmitter->cond);
            }
        } else if (!MOS_DLIST__IS_EMPTY(&pFile->os.waiters) && pFile->inflights <= pFile->maxInflights) {
            MOS_DLIST__ADD_NODE_AT_TAIL(pPromoted, MOS_DLIST__REMOVE_NODE_AT_HEAD(&pFile->os.waiters));
        } else {
            pFile->inflights--;
        }
    }
    // The callback may end the request's life (a waiter's stack): the file
    // was read before.
    pReq->callerCK.pCK(&pReq->callerCK);
    mosAsyncIO_FileRelease(pFile);
}

// ---- Wake-ups at the end -----------------------------------------------------

// A wake-up is a read of no bytes from /dev/null: the kernel completes it
// within the submission, so its event ends a reaper's wait for events at once
// instead of at the wait's time-out. It is no request of the context: it
// holds no slot and runs no callback.
static char mosAsyncIOOS_WakeTag_G;

// Hands wake-ups to the kernel; a refused one costs only time, since its
// reaper still notices the end when its wait times out.
static void mosAsyncIOOS_SubmitWakes(PMosAsyncIO pAsyncIO, struct iocb **ppWakes, UINT32 num)
{
    if (num != 0) {
        (void)mosAsyncIOOS_NativeOps_G.pSubmit(pAsyncIO->os.osPort, (long)num, ppWakes);
    }
}

// Step 5 for a batch of events: completes the requests and gathers the
// wake-ups in ppWakes (room for numEvents); the number of requests completed.
static UINT32 mosAsyncIOOS_CompleteEvents(const struct io_event *pEvents, int numEvents,
                                          MosAsyncIOReq_Anchor *pPromoted, struct iocb **ppWakes, UINT32 *pNumWakes)
{
    UINT32 numWakes = 0;
    for (int i = 0; i < numEvents; i++) {
        if (pEvents[i].data == &mosAsyncIOOS_WakeTag_G) {
            ppWakes[numWakes++] = pEvents[i].obj;
        } else {
            mosAsyncIOOS_Complete(&pEvents[i], pPromoted);
        }
    }
    *pNumWakes = numWakes;
    return (UINT32)numEvents - numWakes;
}

static void mosAsyncIO_Reaper(void *pArg)
{
    PMosAsyncIO pAsyncIO = static_cast<PMosAsyncIO>(pArg);
    struct io_event events[MOS_ASYNC_IO__MAX_EVT_ON_STACK];
    MosAsyncIOReq_Anchor promoted;
    MOS_DLIST__RESET_LIST(&promoted);
    UINT32 numCompleted = 0;
    for (;;) {
        MosAsyncIOReq_Anchor dispatch;
        MOS_DLIST__RESET_LIST(&dispatch);
        mosAsyncIOOS_Dispatch(pAsyncIO, numCompleted, &promoted, &dispatch);
        numCompleted = 0;
        mosAsyncIOOS_SubmitDispatch(pAsyncIO, &dispatch);
        if (mosAsyncIOOS_IsDying(pAsyncIO)) {
            break;
        }
        // The time-out also dispatches requests that wait only for a context
        // slot while nothing completes.
        struct timespec timeout = {MOS_ASYNC_IO__REAPER_SLEEP_SECOND, 0};
        int numEvents = pAsyncIO->os.pOps->pGetEvents(pAsyncIO->os.osPort, 1, MOS_ASYNC_IO__MAX_EVT_ON_STACK, events,
                                                     &timeout);
        if (numEvents < 0) {
            MOS_ASSERT(numEvents == -4);
            continue;
        }
        struct iocb *wakes[MOS_ASYNC_IO__MAX_EVT_ON_STACK];
        UINT32 numWakes = 0;
        numCompleted = mosAsyncIOOS_CompleteEvents(events, numEvents, &promoted, wakes, &numWakes);
        // Each reaper needs one wake-up: the others collected here go back
        // for the reapers still waiting.
        if (numWakes > 1) {
            mosAsyncIOOS_SubmitWakes(pAsyncIO, wakes + 1, numWakes - 1);
        }
    }
}

// The kernel's completion ring, mapped at the context's address: the layout
// the kernel keeps for readers in user space.
typedef struct _MosAsyncIOOS_Ring {
    UINT32 id;
    UINT32 nr;
    UINT32 head;
    UINT32 tail;
    UINT32 magic;
} MosAsyncIOOS_Ring;
#define MOS_ASYNC_IO__RING_MAGIC 0xa10a10a1U
#define MOS_ASYNC_IO__READY_EVTS 16

// TRUE when the ring may hold completions; a look at shared memory, so that
// a waiter whose request is still in the device pays no system call.
static BOOL mosAsyncIOOS_RingMayHoldEvents(io_context_t osPort)
{
    const MosAsyncIOOS_Ring *pRing = reinterpret_cast<const MosAsyncIOOS_Ring *>(osPort);
    if (__atomic_load_n(&pRing->magic, __ATOMIC_RELAXED) != MOS_ASYNC_IO__RING_MAGIC) {
        return TRUE;
    }
    return __atomic_load_n(&pRing->head, __ATOMIC_ACQUIRE) != __atomic_load_n(&pRing->tail, __ATOMIC_ACQUIRE)
               ? TRUE
               : FALSE;
}

// A request that completes within its submission (a read of unwritten
// space, a device that answers from its cache) would otherwise wait for a
// reaper to be woken and then for its uthread's scheduler thread: two
// hand-overs per request. The completions are accounted as a reaper turn
// accounts them, their slots at once. Callbacks take fastlocks: a caller
// holding one leaves its completions to the reapers.
void mosAsyncIOOS_ReapReady(PMosAsyncIO pAsyncIO)
{
    if (pAsyncIO->os.pOps != &mosAsyncIOOS_NativeOps_G || mosFastlock_NumAcquires() != 0 ||
        !mosAsyncIOOS_RingMayHoldEvents(pAsyncIO->os.osPort)) {
        return;
    }
    struct io_event events[MOS_ASYNC_IO__READY_EVTS];
    struct timespec noWait = {0, 0};
    int numEvents = pAsyncIO->os.pOps->pGetEvents(pAsyncIO->os.osPort, 0, MOS_ASYNC_IO__READY_EVTS, events, &noWait);
    if (numEvents <= 0) {
        return;
    }
    MosAsyncIOReq_Anchor promoted;
    MOS_DLIST__RESET_LIST(&promoted);
    struct iocb *wakes[MOS_ASYNC_IO__READY_EVTS];
    UINT32 numWakes = 0;
    const UINT32 numCompleted = mosAsyncIOOS_CompleteEvents(events, numEvents, &promoted, wakes, &numWakes);
    // The wake-ups are the reapers': they go back for them.
    mosAsyncIOOS_SubmitWakes(pAsyncIO, wakes, numWakes);
    MosAsyncIOReq_Anchor dispatch;
    MOS_DLIST__RESET_LIST(&dispatch);
    mosAsyncIOOS_Dispatch(pAsyncIO, numCompleted, &promoted, &dispatch);
    mosAsyncIOOS_SubmitDispatch(pAsyncIO, &dispatch);
}

// The context idle pool threads reap for (the first one created and still
// alive), and how many of them are at it: its end waits for them to leave.
static PMosAsyncIO mosAsyncIOOS_Polled_G;
static UINT32 mosAsyncIOOS_PollUsers_G;

static void mosAsyncIOOS_IdlePoll(void)
{
    __atomic_add_fetch(&mosAsyncIOOS_PollUsers_G, 1, __ATOMIC_SEQ_CST);
    PMosAsyncIO pAsyncIO = __atomic_load_n(&mosAsyncIOOS_Polled_G, __ATOMIC_SEQ_CST);
    if (pAsyncIO != nullptr) {
        mosAsyncIOOS_ReapReady(pAsyncIO);
    }
    __atomic_sub_fetch(&mosAsyncIOOS_PollUsers_G, 1, __ATOMIC_SEQ_CST);
}

static void mosAsyncIOOS_StopIdlePoll(PMosAsyncIO pAsyncIO)
{
    PMosAsyncIO pExpected = pAsyncIO;
    if (!__atomic_compare_exchange_n(&mosAsyncIOOS_Polled_G, &pExpected, nullptr, FALSE, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        return;
    }
    while (__atomic_load_n(&mosAsyncIOOS_PollUsers_G, __ATOMIC_SEQ_CST) != 0) {
        _mm_pause();
    }
}

BOOL mosAsyncIOOS_NextDataPart(PMosAsyncIO_File pFile, UINT64 offset, UINT64 end, UINT64 *pFirst, UINT64 *pEnd)
{
    *pFirst = offset;
    *pEnd = end;
    struct stat st;
    const int fd = pFile->fd.fd;
    if (offset >= end || pFile->pAsyncIO->os.pOps != &mosAsyncIOOS_NativeOps_G || fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return offset < end;
    }
    const off_t data = lseek(fd, (off_t)offset, SEEK_DATA);
    if (data < 0) {
        // ENXIO: no data from offset to the end of the file; anything else
        // tells nothing, and the range is taken whole.
        return errno != ENXIO;
    }
    if ((UINT64)data >= end) {
        return FALSE;
    }
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    *pFirst = (UINT64)data;
    *pEnd = hole < 0 || (UINT64)hole > end ? end : (UINT64)hole;
    return TRUE;
}

// ---- The kernel context -----------------------------------------------------

Mos_RC mosAsyncIOOS_Create(PMosAsyncIO pAsyncIO, UINT32 maxReq, UINT32 thrdNum)
{
    mosAsyncIOOS_GatherTicks_G = mosTicks_MillisToTicks(MOS_ASYNC_IO__GATHER_MICROS * 1000ull) / 1000000ull;
    mosUmtSchedThrd_SetFlushFunc(mosAsyncIOOS_FlushGathered);
    mosUmtSchedThrd_SetIdlePollFunc(mosAsyncIOOS_IdlePoll);
    mosFastlock_Create(&pAsyncIO->os.lock, MOS_ASYNC_IO__CTX_LOCK_ID);
    MOS_DLIST__RESET_LIST(&pAsyncIO->os.waiters);
    pAsyncIO->os.pOps = mosAsyncIOOS_Ops_G;
    pAsyncIO->os.osPort = nullptr;
    int ret = pAsyncIO->os.pOps->pSetup((int)maxReq, &pAsyncIO->os.osPort);
    if (ret < 0) {
        MOS_WARNING(MOS_COMP_IO, "Failed to create a kernel AIO context of %u requests: errno %d %s", maxReq, -ret,
                    strerror(-ret));
        mosFastlock_Destroy(&pAsyncIO->os.lock);
        return MOS_RC__NO_RESOURCES;
    }
    pAsyncIO->pReapers = static_cast<MosOsThrd *>(
        mos_MemCalloc((UINT64)thrdNum * sizeof(MosOsThrd), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    Mos_RC rc = pAsyncIO->pReapers != nullptr ? MOS_RC__SUCCESS : MOS_RC__NO_RESOURCES;
    for (UINT32 i = 0; rc == MOS_RC__SUCCESS && i < thrdNum; i++) {
        rc = mosOsThrd_CreateNamed(&pAsyncIO->pReapers[i], mosAsyncIO_Reaper, pAsyncIO, "asyncio_reaper");
        if (rc == MOS_RC__SUCCESS) {
            pAsyncIO->thrdNum++;
        }
    }
    if (rc != MOS_RC__SUCCESS) {
        mosAsyncIOOS_Destroy(pAsyncIO);
        return rc;
    }
    PMosAsyncIO pNone = nullptr;
    (void)__atomic_compare_exchange_n(&mosAsyncIOOS_Polled_G, &pNone, pAsyncIO, FALSE, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST);
    return rc;
}

// Ends the reapers: each sees bDie after its current wait, which a wake-up
// per reaper cuts short (without them the end takes up to the wait's time-out
// of one second). The wake-ups live here until the reapers are joined.
static void mosAsyncIOOS_EndReapers(PMosAsyncIO pAsyncIO)
{
    __atomic_store_n(&pAsyncIO->bDie, TRUE, __ATOMIC_RELEASE);
    const UINT32 num = pAsyncIO->thrdNum;
    struct iocb *pWakes = static_cast<struct iocb *>(
        mos_MemCalloc((UINT64)num * sizeof(struct iocb), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    struct iocb **ppWakes = static_cast<struct iocb **>(
        mos_MemCalloc((UINT64)num * sizeof(struct iocb *), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    const int fd = num != 0 && pWakes != nullptr && ppWakes != nullptr ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        for (UINT32 i = 0; i < num; i++) {
            io_prep_pread(&pWakes[i], fd, nullptr, 0, 0);
            pWakes[i].data = &mosAsyncIOOS_WakeTag_G;
            ppWakes[i] = &pWakes[i];
        }
        mosAsyncIOOS_SubmitWakes(pAsyncIO, ppWakes, num);
    }
    for (UINT32 i = 0; i < num; i++) {
        mosOsThrd_Destroy(&pAsyncIO->pReapers[i]);
    }
    if (fd >= 0) {
        close(fd);
    }
    mos_MemFree(ppWakes);
    mos_MemFree(pWakes);
}

void mosAsyncIOOS_Destroy(PMosAsyncIO pAsyncIO)
{
    mosAsyncIOOS_StopIdlePoll(pAsyncIO);
    mosAsyncIOOS_EndReapers(pAsyncIO);
    pAsyncIO->thrdNum = 0;
    mos_MemFree(pAsyncIO->pReapers);
    pAsyncIO->pReapers = nullptr;
    int ret = pAsyncIO->os.pOps->pDestroy(pAsyncIO->os.osPort);
    MOS_ASSERT(ret == 0);
    mosFastlock_Destroy(&pAsyncIO->os.lock);
}
