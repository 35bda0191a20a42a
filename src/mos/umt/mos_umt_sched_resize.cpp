// Resizing a thread-pool scheduler. A grow starts the new threads at once;
// a shrink takes the threads off the placement targets at once and hands
// each stop to the blocking pool: a stop waits until its thread has run
// what is queued on it and ended, which the resizing thread, often one of
// the pool's own, must not wait for.
#include <cstring>

#include "mos_assert.h"
#include "umt/mos_umt_sched_thrd_intern.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_blocking.h"
#include "usr/mos_trace.h"

// A thread stop handed to the blocking pool during a shrink.
typedef struct _MosUmtSchedThrd_BlockRequest {
    // The blocking pool hands back the asyncObj inside this member, from which
    // mosUmtSchedThrd_BlockingStopDone finds the whole allocation.
    MosBlocking_Req req;
    MosUmt_SchedThrd *pSched;
    UINT32 thrdIdx;
} MosUmtSchedThrd_BlockRequest;

// Runs in the blocking pool, where waiting for the thread to end is allowed.
// mosUmtSchedThrd_DestroyThrd also takes this stop off numOfOngoingOps, which finally lets another
// resize in.
static int mosUmtSchedThrd_BlockingStop(void *pContext)
{
    MosUmtSchedThrd_BlockRequest *pReq = static_cast<MosUmtSchedThrd_BlockRequest *>(pContext);
    mosUmtSchedThrd_DestroyThrd(pReq->pSched, pReq->thrdIdx);
    return 0;
}

// Steps outward twice, from asyncObj to req and from req to the request, and frees the memory that
// mosUmtSchedThrd_SubmitStop allocated.
static void mosUmtSchedThrd_BlockingStopDone(MosAsyncObj *pAsyncObj)
{
    MosBlocking_Req *pBlockingReq = MOS_START_OF_STRUCT(pAsyncObj, MosBlocking_Req, asyncObj);
    mos_MemFree(MOS_START_OF_STRUCT(pBlockingReq, MosUmtSchedThrd_BlockRequest, req));
}

// Takes operations that will not happen off the count; the guard then
// counts the threads that really run.
static void mosUmtSchedThrd_DropOps(MosUmt_SchedThrd *pSched, UINT32 numDropped)
{
    MosFastlockGuard guard(&pSched->lock);
    // Growing from 4 to 8 threads with a failure at index 6 drops 8 - 6 = 2 operations, and the
    // target becomes the 6 threads counted so far.
    pSched->numOfOngoingOps -= numDropped;
    pSched->targetGuardThrdNum = pSched->thrdNum;
    // When the other operations have already finished, no mosUmtSchedThrd_OpDone will follow to
    // publish the target, so it is done here.
    if (pSched->numOfOngoingOps == 0) {
        pSched->curGuardThrdNum = pSched->targetGuardThrdNum;
    }
}

// A thread is counted in thrdNum only after it has started, so placement does not pick a slot
// without one. On failure the threads already started stay in the pool.
static Mos_RC mosUmtSchedThrd_Grow(MosUmt_SchedThrd *pSched, UINT32 fromThrd, UINT32 numOfThrds)
{
    for (UINT32 i = fromThrd; i < numOfThrds; i++) {
        if (mosUmtSchedThrd_StartInitializedThrd(pSched, i) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Failed to create the %u thread", i);
            mosUmtSchedThrd_DropOps(pSched, numOfThrds - i);
            return MOS_RC__NO_RESOURCES;
        }
        MosFastlockGuard guard(&pSched->lock);
        pSched->thrdNum++;
    }
    return MOS_RC__SUCCESS;
}

// After a successful submit the request belongs to the blocking pool and is freed by the done
// callback; on failure it is freed here.
static Mos_RC mosUmtSchedThrd_SubmitStop(MosUmt_SchedThrd *pSched, UINT32 thrdIdx)
{
    MosUmtSchedThrd_BlockRequest *pReq =
        static_cast<MosUmtSchedThrd_BlockRequest *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(MosUmtSchedThrd_BlockRequest)));
    if (pReq == nullptr) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW,
                  "Failed to allocate a request for the destruction of thread %u scheduler %p", thrdIdx,
                  (void *)pSched);
        return MOS_RC__NO_RESOURCES;
    }
    memset(static_cast<void *>(pReq), 0, sizeof(*pReq));
    mosAsyncObj_Init(&pReq->req.asyncObj, mosUmtSchedThrd_BlockingStopDone);
    pReq->req.workFunc = mosUmtSchedThrd_BlockingStop;
    pReq->req.pContext = pReq;
    pReq->pSched = pSched;
    pReq->thrdIdx = thrdIdx;
    Mos_RC rc = mosBlocking_SubmitWait(nullptr, &pReq->req);
    // MOS_RC__PENDING is a success too: the stop has been accepted and finishes later.
    if (rc != MOS_RC__SUCCESS && rc != MOS_RC__PENDING) {
        MOS_ERROR(MOS_COMP_UTHREAD, "Failed to submit the destruction of thread %u scheduler %p with rc %s", thrdIdx,
                  (void *)pSched, MOS_RC__GET_STR(rc));
        mos_MemFree(pReq);
        return MOS_RC__NO_RESOURCES;
    }
    return MOS_RC__SUCCESS;
}

// Goes from the highest index down, since placement uses slots 0 to thrdNum - 1 and these must
// stay a gapless range: 8 to 5 submits the stops of 7, 6 and 5. Success means that the stops are
// submitted, not that the threads have ended.
static Mos_RC mosUmtSchedThrd_Shrink(MosUmt_SchedThrd *pSched, UINT32 fromThrdNum, UINT32 numOfThrds)
{
    for (UINT32 i = fromThrdNum; i > numOfThrds; i--) {
        if (mosUmtSchedThrd_SubmitStop(pSched, i - 1) != MOS_RC__SUCCESS) {
            mosUmtSchedThrd_DropOps(pSched, i - numOfThrds);
            return MOS_RC__NO_RESOURCES;
        }
        MosFastlockGuard guard(&pSched->lock);
        // Until this step placement may still pick the thread being stopped;
        // mosUmtSchedThrd_SchedCK notices bDie under the thread's lock and picks again.
        pSched->thrdNum--;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtSchedThrd_ResizeCK(MosUmt_Sched *pSchedBase, UINT32 numOfThrds)
{
    MosUmt_SchedThrd *pSched = mosUmtSchedThrd_Of(pSchedBase);
    if (numOfThrds == 0 || numOfThrds > pSched->maxNumOfThreads) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "pSchedThrd %p requested number %u is out of the allowed range [1..%u]",
                  (void *)pSched, numOfThrds, pSched->maxNumOfThreads);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    UINT32 curThrdNum;
    {
        MosFastlockGuard guard(&pSched->lock);
        // The check and the new count below share one lock scope, so of two concurrent resizes one
        // gets MOS_RC__BUSY. A new pool is busy too until its first threads have entered their
        // loops.
        if (pSched->numOfOngoingOps != 0) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "pSchedThrd %p is busy with %u tasks", (void *)pSched,
                      pSched->numOfOngoingOps);
            return MOS_RC__BUSY;
        }
        curThrdNum = pSched->thrdNum;
        pSched->targetGuardThrdNum = numOfThrds;
        pSched->numOfOngoingOps = numOfThrds > curThrdNum ? numOfThrds - curThrdNum : curThrdNum - numOfThrds;
    }
    if (numOfThrds > curThrdNum) {
        return mosUmtSchedThrd_Grow(pSched, curThrdNum, numOfThrds);
    }
    // An unchanged size ends up here as well: zero operations are counted, the loop has nothing to
    // do and the result is success.
    return mosUmtSchedThrd_Shrink(pSched, curThrdNum, numOfThrds);
}

Mos_RC mosUmtSched_Resize(MosUmt_Sched *pSched, UINT32 numOfThrds)
{
    pSched = mosUmtMgr_ResolveSched(pSched);
    if (pSched->pResizeCK == nullptr) {
        return MOS_RC__INVALID;
    }
    return pSched->pResizeCK(pSched, numOfThrds);
}

