/*
 * Links waiting uthreads on a condition and hands out units of weight until each wait is served in
 * full or its timer ends it. A wait fills a context in the uthread's scratch space, optionally
 * arms the uthread's timer and suspends; wakers and the time-out callback both end it through one
 * finishing step, which unlinks the waiter and records the outcome the wait then reads. A waker
 * must stop a waiter's timer before finishing it, so just one side ends each wait. The list, the
 * total weight and the contexts of listed waiters change under the caller's lock.
 */
#include "umt/mos_umt_cond.h"

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "usr/linux/mos_os_thrd.h"

static MosUmtCond_Context *mosUmtCond_Ctx(HMosUmt_UThread hUmt)
{
    return reinterpret_cast<MosUmtCond_Context *>(&hUmt->scratchSpace);
}

// A failed abort still counts as having a timer: the callback is yet to come and asserts this
// state when it ends the wait.
static BOOL mosUmtCond_HasTimer(const MosUmtCond_Context *pCtx)
{
    return (pCtx->state == MOS_UMT_COND_STATE__WAIT_TIMER ||
            pCtx->state == MOS_UMT_COND_STATE__WAIT_TIMER_ABORT_FAILED)
               ? TRUE
               : FALSE;
}

void mosUmtCond_Init(MosUmt_Cond *pCond)
{
    MOS_DLIST__RESET_LIST(&pCond->waitersList);
    pCond->totalWeight = 0;
}

void mosUmtCond_Destroy(MosUmt_Cond *pCond)
{
    // Waiters hold a pointer to the condition in their context, so it may go only once the list is
    // empty.
    MOS_ASSERT((((&pCond->waitersList)->counter) == 0));
    pCond->totalWeight = 0;
}

UINT32 mosUmtCond_Waiters(const MosUmt_Cond *pCond)
{
    return MOS_DLIST__GET_COUNT(&pCond->waitersList);
}

UINT32 mosUmtCond_GetWeight(HMosUmt_UThread hUmt)
{
    return mosUmtCond_Ctx(hUmt)->weight;
}

static void mosUmtCond_ArmTimer(HMosUmt_UThread hUmt, UINT32 timeArg)
{
    mosTimerReq_Init(&hUmt->timerReq, mosUmtCond_TimeoutCK);
    MosTimerQ_ID qID;
    // Only a marked real queue id names a queue: a long wait in milliseconds
    // that happens to have the marker bit set stays milliseconds.
    if (mosTimer_TimeArgIsQ(timeArg, &qID)) {
        mosTimerReq_AddByQ(&hUmt->timerReq, qID);
    } else {
        mosTimerReq_Add(&hUmt->timerReq, timeArg);
    }
}

Mos_RC mosUmtCond_TimedWaitIntrn(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeArg, UINT32 weight,
                                 UINT32 *pGrantedOnTimeout)
{
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    return mosUmtCond_TimedWaitChecked(pCond, pLock, timeArg, weight, pGrantedOnTimeout);
}

Mos_RC mosUmtCond_TimedWaitChecked(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeArg, UINT32 weight,
                                   UINT32 *pGrantedOnTimeout)
{
    MOS_ASSERT(weight > 0);
    MOS_ASSERT(timeArg <= MOS_UMT_COND__MAX_TIME_ARG);
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
    MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hSelf);

    MOS_DLIST__ADD_NODE_AT_TAIL(&pCond->waitersList, &hSelf->node);
    pCtx->pCond = pCond;
    pCtx->pLock = pLock;
    pCtx->weight = weight;
    pCtx->weightGranted = 0;
    // Catches a wrap of the 32-bit total: with 0xFFFFFFFF owed, adding 2 would give 1, which is
    // below 2.
    MOS_ASSERT(pCond->totalWeight + weight >= weight);
    pCond->totalWeight += weight;
    if (timeArg == 0) {
        pCtx->state = MOS_UMT_COND_STATE__WAIT_NO_TIMER;
    } else {
        pCtx->state = MOS_UMT_COND_STATE__WAIT_TIMER;
        // The time-out callback needs pLock, which stays held until this
        // uthread has left its OS thread: it cannot end the wait early.
        mosUmtCond_ArmTimer(hSelf, timeArg);
    }

    // The node, context and timer are all set up by now, because a waker may finish this wait as
    // soon as the lock is let go.
    mosUmt_SuspendUThread(pLock, MOS_OS_THRD__UMT_WAIT_TYPE__COND, pCond);

    // Whoever ended the wait has unlinked the node and set the owed weight to 0, so nothing here
    // touches the waiters list or the total.
    MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&hSelf->node));
    MOS_ASSERT(pCtx->weight == 0);
    // State and granted units are copied out before the context is cleared for the next use of the
    // scratch space.
    MosUmtCond_UmtState state = pCtx->state;
    // A wait that times out may have been served in part before.
    UINT32 granted = pCtx->weightGranted;
    *pCtx = MosUmtCond_Context{};
    if (state == MOS_UMT_COND_STATE__SIGNALLED) {
        return MOS_RC__SUCCESS;
    }
    MOS_ASSERT(state == MOS_UMT_COND_STATE__TIMER_EXPIRED);
    if (pGrantedOnTimeout != nullptr) {
        *pGrantedOnTimeout = granted;
    }
    return MOS_RC__TIMEOUT;
}

Mos_RC mosUmtCond_Wait(MosUmt_Cond *pCond, MosFastlock_Base *pLock)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, 0, 1, nullptr);
}

Mos_RC mosUmtCond_WaitEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 weight)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, 0, weight, nullptr);
}

Mos_RC mosUmtCond_TimedWait(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeToWaitMillis)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, timeToWaitMillis, 1, nullptr);
}

Mos_RC mosUmtCond_TimedWaitEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeToWaitMillis, UINT32 weight)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, timeToWaitMillis, weight, nullptr);
}

Mos_RC mosUmtCond_TimedWaitByQ(MosUmt_Cond *pCond, MosFastlock_Base *pLock, MosTimerQ_ID qID)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, mosTimer_QToTimeArg(qID), 1, nullptr);
}

Mos_RC mosUmtCond_TimedWaitByQEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, MosTimerQ_ID qID, UINT32 weight)
{
    return mosUmtCond_TimedWaitIntrn(pCond, pLock, mosTimer_QToTimeArg(qID), weight, nullptr);
}

// Unlinks a waiter that is granted in full (or whose time ran out) and
// resumes it, or with pWoken links it there to be resumed by the caller.
static void mosUmtCond_Finish(MosUmt_Cond *pCond, HMosUmt_UThread hUmt, MosUmtCond_UmtState newState,
                              MosUmt_UThreadListAnchor *pWoken)
{
    // Order matters: the owed weight is taken off the total and added to the granted units before
    // it is zeroed. A waiter that asked for 5 and got 2 earlier still owes 3: signalled, it ends
    // with 5 granted; timed out, it keeps 2. The total drops by 3 either way.
    MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hUmt);
    MOS_DLIST__REMOVE_NODE(&pCond->waitersList, &hUmt->node);
    pCond->totalWeight -= pCtx->weight;
    if (newState == MOS_UMT_COND_STATE__SIGNALLED) {
        pCtx->weightGranted += pCtx->weight;
    }
    pCtx->weight = 0;
    pCtx->state = newState;
    if (pWoken != nullptr) {
        // The same node serves both lists, so it can join this one only after leaving the waiters
        // list.
        MOS_DLIST__ADD_NODE_AT_TAIL(pWoken, &hUmt->node);
    } else {
        // Comes last, since the resumed uthread may run at once on another OS thread and reuse its
        // context.
        mosUmt_ResumeUThread(hUmt);
    }
}

void mosUmtCond_ResumeWoken(MosUmt_UThreadListAnchor *pWoken)
{
    MosUmt_UThreadListNode *pNode;
    // Each node is taken off before its uthread is resumed, as the uthread may wait again and link
    // that same node elsewhere.
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(pWoken)) != nullptr) {
        mosUmt_ResumeUThread(mosUmt_FromNode(pNode));
    }
}

// Stops the waiter's timer; FALSE when it could not be stopped because it
// is firing (its callback then waits for the condition's lock and will end
// the wait).
static BOOL mosUmtCond_StopTimer(HMosUmt_UThread hUmt)
{
    MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hUmt);
    if (!mosUmtCond_HasTimer(pCtx)) {
        MOS_ASSERT(pCtx->state == MOS_UMT_COND_STATE__WAIT_NO_TIMER);
        return TRUE;
    }
    return mosTimerReq_Abort(&hUmt->timerReq) == MOS_RC__SUCCESS ? TRUE : FALSE;
}

UINT32 mosUmtCond_SignalDeferred(MosUmt_Cond *pCond, UINT32 weightToWake, BOOL bFifo,
                                 MosUmt_UThreadListAnchor *pWoken)
{
    UINT32 sum = 0;
    MosUmt_UThreadListNode *pNode = bFifo ? MOS_DLIST__GET_FIRST(&pCond->waitersList)
                                          : MOS_DLIST__GET_LAST(&pCond->waitersList);
    while (pNode != nullptr && weightToWake > 0) {
        // The neighbour is read first because finishing the waiter unlinks its node.
        MosUmt_UThreadListNode *pNext = bFifo ? MOS_DLIST__GET_NEXT(pNode) : MOS_DLIST__GET_PREV(pNode);
        HMosUmt_UThread hUmt = mosUmt_FromNode(pNode);
        MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hUmt);
        MOS_ASSERT(pCtx->pCond == pCond);
        MOS_ASSERT(pCtx->weight > 0);
        // Too few units for this waiter: it takes them all and sleeps on with its timer untouched.
        // With 2 units left and 5 owed, it now owes 3, has 2 granted, and the walk ends.
        if (weightToWake < pCtx->weight) {
            pCtx->weight -= weightToWake;
            pCtx->weightGranted += weightToWake;
            pCond->totalWeight -= weightToWake;
            return sum + weightToWake;
        }
        // If the timer cannot be stopped, no units are spent on this waiter and they go on to the
        // next one. An exact match, such as 3 units for 3 owed, also comes here and finishes the
        // waiter.
        if (mosUmtCond_StopTimer(hUmt)) {
            weightToWake -= pCtx->weight;
            sum += pCtx->weight;
            mosUmtCond_Finish(pCond, hUmt, MOS_UMT_COND_STATE__SIGNALLED, pWoken);
        }
        pNode = pNext;
    }
    return sum;
}

UINT32 mosUmtCond_SignalIntrn(MosUmt_Cond *pCond, UINT32 weightToWake, BOOL bFifo)
{
    return mosUmtCond_SignalDeferred(pCond, weightToWake, bFifo, nullptr);
}

Mos_RC mosUmtCond_Signal(MosUmt_Cond *pCond)
{
    // Success means a unit was granted, not that a uthread woke: a waiter owed 3 then owes 2 and
    // stays suspended.
    return mosUmtCond_SignalIntrn(pCond, 1, TRUE) != 0 ? MOS_RC__SUCCESS : MOS_RC__NOT_FOUND;
}

UINT32 mosUmtCond_Broadcast(MosUmt_Cond *pCond)
{
    // The total is passed by value, so the budget stays fixed while the walk lowers the field. For
    // waiters owed 1, 2 and 3 it is 6; if the second one's timer is firing, 4 units are granted
    // and 2 remain owed.
    return mosUmtCond_SignalIntrn(pCond, pCond->totalWeight, TRUE);
}

UINT32 mosUmtCond_BroadcastEx(MosUmt_Cond *pCond, UINT32 weight, BOOL bFifo)
{
    return mosUmtCond_SignalIntrn(pCond, weight, bFifo);
}

UINT32 mosUmtCond_SignalSequenceOfMatching(MosUmt_Cond *pCond, PMosUmtCond_MatchFunc pred,
                                           UINT32 sequenceLengthLimit)
{
    UINT32 woken = 0;
    MosUmt_UThreadListNode *pNext;
    for (MosUmt_UThreadListNode *pNode = MOS_DLIST__GET_FIRST(&pCond->waitersList); pNode != nullptr;
         pNode = pNext) {
        pNext = MOS_DLIST__GET_NEXT(pNode);
        HMosUmt_UThread hUmt = mosUmt_FromNode(pNode);
        MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hUmt);
        MOS_ASSERT(pCtx->pCond == pCond);
        // A timer that has already fired is seen without stopping it, so a
        // waiter that pred then refuses keeps its running time-out.
        if (pCtx->state == MOS_UMT_COND_STATE__WAIT_TIMER_ABORT_FAILED ||
            (pCtx->state == MOS_UMT_COND_STATE__WAIT_TIMER &&
             __atomic_load_n(&hUmt->timerReq.state, __ATOMIC_ACQUIRE) != MOS_TIMER_REQ_STATE__ACTIVE)) {
            // Marks the wait as left to its callback, so later walks skip it without looking at
            // the timer request again.
            pCtx->state = MOS_UMT_COND_STATE__WAIT_TIMER_ABORT_FAILED;
            continue;
        }
        if (!pred(hUmt)) {
            break;
        }
        // The timer may fire between the check above and this call, so the abort can still fail
        // after pred has agreed.
        if (!mosUmtCond_StopTimer(hUmt)) {
            pCtx->state = MOS_UMT_COND_STATE__WAIT_TIMER_ABORT_FAILED;
            continue;
        }
        // Grants all that is still owed, without a budget: a waiter owed 4 lowers the total by 4
        // but adds one to the count.
        mosUmtCond_Finish(pCond, hUmt, MOS_UMT_COND_STATE__SIGNALLED, nullptr);
        woken++;
        if (sequenceLengthLimit != 0 && woken > sequenceLengthLimit) {
            break;
        }
    }
    return woken;
}

void mosUmtCond_TimeoutCK(MosAsyncObj *pAsyncObj)
{
    // The timer request is embedded in the uthread record, so the record is found by stepping back
    // from its async object.
    HMosUmt_UThread hUmt = MOS_START_OF_STRUCT(pAsyncObj, MosUmt, timerReq.asyncObj);
    MosUmtCond_Context *pCtx = mosUmtCond_Ctx(hUmt);
    // Stable without the lock: a waiter whose timer fired cannot be finished
    // by anyone else, since every waker must stop the timer first.
    MosFastlock_Base *pLock = pCtx->pLock;
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    mosFastlock_Acquire(pLock);
    MOS_ASSERT(mosUmtCond_HasTimer(pCtx));
    // The woken list defers the resume until the lock is released. Units granted earlier stay in
    // the context for the waiter to report.
    mosUmtCond_Finish(pCtx->pCond, hUmt, MOS_UMT_COND_STATE__TIMER_EXPIRED, &woken);
    mosFastlock_Release(pLock);
    // Unlinked and expired, the waiter is this callback's alone to resume.
    mosUmtCond_ResumeWoken(&woken);
}
