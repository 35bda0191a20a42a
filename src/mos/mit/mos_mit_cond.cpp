#include "mit/mos_mit_cond.h"

#include "mos_assert.h"

static PMosMit mosMitCond_MitOf(MosMit_Node *pNode)
{
    return MOS_START_OF_STRUCT(pNode, MosMit, node);
}

void mosMitCond_Init(PMosMitCond pCond)
{
    MOS_DLIST__RESET_LIST(&pCond->waiters);
}

void mosMitCond_Destroy(PMosMitCond pCond)
{
    UINT32 waitNum = MOS_DLIST__GET_COUNT(&pCond->waiters);
    MOS_ASSERT(waitNum == 0);
}

UINT32 mosMitCond_WaitersNum(PMosMitCond pCond)
{
    return MOS_DLIST__GET_COUNT(&pCond->waiters);
}

PMosMit mosMitCond_NextMitToWake(PMosMitCond pCond)
{
    MosMit_Node *pNode = MOS_DLIST__GET_FIRST(&pCond->waiters);
    return pNode != nullptr ? mosMitCond_MitOf(pNode) : nullptr;
}

// The time-out of a timed wait. A signal that found the timer firing has
// left the task linked for this callback to take.
static void mosMitCond_TimeoutCK(MosAsyncObj *pAsyncObj)
{
    PMosMit pMit = MOS_START_OF_STRUCT(pAsyncObj, MosMit, scratch.cond.timerReq.asyncObj);
    MosMitCond_ScratchArea *pArea = &pMit->scratch.cond;
    PMosFastlock_Base pLock = pArea->pLock;
    mosFastlock_Acquire(pLock);
    MOS_ASSERT(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pMit->node));
    MOS_DLIST__REMOVE_NODE(&pArea->pCond->waiters, &pMit->node);
    mosFastlock_Release(pLock);
    MOS_ASSERT(pMit->state == MOS_MIT_STATE__TIMED_SUSPENDED);
    mosMit_SetState(pMit, MOS_MIT_STATE__SUSPENDED);
    mosMit_Resume(pMit, MOS_RC__TIMEOUT);
}

// The wait itself, entered with the lock held; it continues with the lock
// held again and the wake status as its result.
static MOS_MIT__DEFINE_CALLBACK(mosMitCond_WaitCK)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    {
        MosMitCond_ScratchArea *pArea = &pMit->scratch.cond;
        if (pArea->timerQ != MOS_TIMER_QUEUE_ID__LAST) {
            // The time-out takes the lock first, so it cannot overtake the
            // linking below.
            mosTimerReq_Init(&pArea->timerReq, mosMitCond_TimeoutCK);
            (void)mosTimerReq_AddByQ(&pArea->timerReq, pArea->timerQ);
        }
        MOS_DLIST__ADD_NODE_AT_TAIL(&pArea->pCond->waiters, &pMit->node);
    }
    MOS_MIT__STASH_AND_UNLOCK(pMit->scratch.cond.pLock, pMit->scratch.cond.timerQ != MOS_TIMER_QUEUE_ID__LAST);
    mosFastlock_Acquire(pMit->scratch.cond.pLock);
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_INTF(mosMitCond_WaitByQIntf, PMosMitCond pCond, PMosFastlock_Base pLock, MosTimerQ_ID timerQ)
{
    MOS_ASSERT(timerQ <= MOS_TIMER_QUEUE_ID__LAST);
    MosMitCond_ScratchArea *pArea = &pMit->scratch.cond;
    pArea->pCond = pCond;
    pArea->pLock = pLock;
    pArea->timerQ = timerQ;
    MOS_MIT__CALL_CALLBACK(mosMitCond_WaitCK);
}

MOS_MIT__DEFINE_INTF(mosMitCond_WaitIntf, PMosMitCond pCond, PMosFastlock_Base pLock, UINT64 milliToWait)
{
    MosTimerQ_ID timerQ = milliToWait == 0 ? MOS_TIMER_QUEUE_ID__LAST : mosTimer_GetClosestQ(milliToWait);
    return mosMitCond_WaitByQIntf(pMit, pCond, pLock, timerQ);
}

// Takes the waiter pMit off the list, its time-out cancelled, without
// resuming it: MOS_RC__SUCCESS, or the code of the failed timer abort when
// its time-out is firing, which then wakes it instead.
static Mos_RC mosMitCond_TakeOff(PMosMitCond pCond, PMosMit pMit)
{
    if (pMit->state == MOS_MIT_STATE__TIMED_SUSPENDED) {
        Mos_RC rc = mosTimerReq_Abort(&pMit->scratch.cond.timerReq);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        mosMit_SetState(pMit, MOS_MIT_STATE__SUSPENDED);
    }
    MOS_ASSERT(pMit->state == MOS_MIT_STATE__SUSPENDED);
    MOS_DLIST__REMOVE_NODE(&pCond->waiters, &pMit->node);
    return MOS_RC__SUCCESS;
}

Mos_RC mosMitCond_AbortOneIntrn(PMosMitCond pCond, PMosMit pMit, Mos_RC wakeStat)
{
    Mos_RC rc = mosMitCond_TakeOff(pCond, pMit);
    if (rc == MOS_RC__SUCCESS) {
        mosMit_Resume(pMit, wakeStat);
    }
    return rc;
}

// Walks the waiters from the first and stops after maxWakes have woken.
static UINT32 mosMitCond_WakeUpTo(PMosMitCond pCond, UINT32 maxWakes, Mos_RC wakeStat)
{
    UINT32 woken = 0;
    MosMit_Node *pNode;
    MosMit_Node *pNext;
    MOS_DLIST__SCAN_FORWARD_SAFE(&pCond->waiters, pNode, pNext)
    {
        if (woken == maxWakes) {
            break;
        }
        if (mosMitCond_AbortOneIntrn(pCond, mosMitCond_MitOf(pNode), wakeStat) == MOS_RC__SUCCESS) {
            woken++;
        }
    }
    return woken;
}

PMosMit mosMitCond_SignalDeferred(PMosMitCond pCond)
{
    MosMit_Node *pNode;
    MosMit_Node *pNext;
    MOS_DLIST__SCAN_FORWARD_SAFE(&pCond->waiters, pNode, pNext)
    {
        if (mosMitCond_TakeOff(pCond, mosMitCond_MitOf(pNode)) == MOS_RC__SUCCESS) {
            return mosMitCond_MitOf(pNode);
        }
    }
    return nullptr;
}

Mos_RC mosMitCond_Signal(PMosMitCond pCond, Mos_RC wakeStat)
{
    return mosMitCond_WakeUpTo(pCond, 1, wakeStat) == 1 ? MOS_RC__SUCCESS : MOS_RC__NOT_FOUND;
}

UINT32 mosMitCond_Broadcast(PMosMitCond pCond, Mos_RC wakeStat)
{
    return mosMitCond_WakeUpTo(pCond, MOS_DLIST__GET_COUNT(&pCond->waiters), wakeStat);
}

Mos_RC mosMitCond_SignalWaiter(PMosMitCond pCond, PMosMit pMit, Mos_RC wakeStat)
{
    // A task woken a moment ago is linked too, by the same node, on its
    // scheduler's ready list; only its state tells that it waits no more.
    BOOL bWaiting = pMit->state == MOS_MIT_STATE__SUSPENDED || pMit->state == MOS_MIT_STATE__TIMED_SUSPENDED;
    if (!bWaiting || !MOS_DLIST__IS_NODE_PART_OF_DLIST(&pMit->node)) {
        return MOS_RC__NOT_FOUND;
    }
    return mosMitCond_AbortOneIntrn(pCond, pMit, wakeStat);
}
