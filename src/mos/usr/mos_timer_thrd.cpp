/*
 * Runs a timer queue on a thread of its own. The thread holds the queue's lock while it looks at
 * requests and the shutdown flag, and gives it up while it waits on the condition variable, which
 * a wake-up or a shutdown signals to cut the sleep short. bThrdUsed ties creation to tear-down and
 * turns both the wake-up and the tear-down into no-ops for a polled queue.
 */
#include "usr/mos_timer_thrd.h"

#include <cstdio>

#include "mos_assert.h"
#include "mos_timer.h"

// The longest single sleep of a queue thread; a head due later is waited for
// in several sleeps (the OS wait takes 32-bit milliseconds).
#define MOS_TIMER_THRD__MAX_SLEEP_MILLIS 0x7FFFFFFFULL

Mos_RC mosTimerQ_CreateIntrn(MosTimer_Q *pQ, BOOL bCreateThrd)
{
    MosTimerQ_Intrn *pIntrn = &pQ->intrn;
    pIntrn->bShutdown = FALSE;
    pIntrn->bThrdUsed = bCreateThrd;
    if (!bCreateThrd) {
        return MOS_RC__SUCCESS;
    }
    mosOSWCond_Init(&pIntrn->cond);
    char name[MOS_OS_THRD__NAME_LEN];
    // The name carries the queue's index, so pQ has to be an element of mosTimer_G.timerQs.
    snprintf(name, sizeof(name), "timerQ_%u", (unsigned)(pQ - mosTimer_G.timerQs));
    Mos_RC rc = mosOsThrd_CreateNamed(&pIntrn->timerThrd, mosTimer_ThrdFunc, pQ, name);
    if (rc != MOS_RC__SUCCESS) {
        mosOSWCond_Destroy(&pIntrn->cond);
        // Lets a later mosTimerQ_DestroyIntrn return at once instead of joining a thread that
        // never started.
        pIntrn->bThrdUsed = FALSE;
        return MOS_RC__NO_RESOURCES;
    }
    return MOS_RC__SUCCESS;
}

void mosTimerQ_DestroyIntrn(MosTimer_Q *pQ)
{
    MosTimerQ_Intrn *pIntrn = &pQ->intrn;
    if (!pIntrn->bThrdUsed) {
        return;
    }
    // Under the lock, the flag and signal cannot fall between the thread's test of bShutdown and
    // its wait.
    mosFastlock_Acquire(&pQ->lock);
    pIntrn->bShutdown = TRUE;
    mosOSWCond_Signal(&pIntrn->cond);
    mosFastlock_Release(&pQ->lock);
    // The lock must be free by now, as the thread needs it to leave its wait and finish. The
    // condition variable outlives the join because the thread uses it until then.
    mosOsThrd_Destroy(&pIntrn->timerThrd);
    mosOSWCond_Destroy(&pIntrn->cond);
    pIntrn->bThrdUsed = FALSE;
}

void mosTimer_ThrdFunc(void *pArg)
{
    MosTimer_Q *pQ = static_cast<MosTimer_Q *>(pArg);
    mosFastlock_Acquire(&pQ->lock);
    while (!pQ->intrn.bShutdown) {
        mosTimerQ_PollUnlocked(pQ);
        // The poll lets the lock go while a callback runs; a stop ordered
        // then has signalled already, and a wait from here would never end.
        if (pQ->intrn.bShutdown) {
            break;
        }
        MosAsyncObj_Node *pHead = MOS_DLIST__GET_FIRST(&pQ->reqAnchor);
        if (pHead == nullptr) {
            mosOSWCond_Wait(&pQ->intrn.cond, &pQ->lock);
            continue;
        }
        MosTimer_Req *pReq = MOS_START_OF_STRUCT(mosAsyncObj_FromNode(pHead), MosTimer_Req, asyncObj);
        MosTicks_Cnt now = mosTicks_GetCurrentTick();
        // The head came due since the poll, so the loop goes round to fire it instead of sleeping.
        if (!mosTicks_IsFirstBigger(pReq->expiration, now)) {
            continue;
        }
        UINT64 millis = mosTicks_TicksToMillis(mosTicks_DiffInTicks(pReq->expiration, now));
        if (millis > MOS_TIMER_THRD__MAX_SLEEP_MILLIS) {
            millis = MOS_TIMER_THRD__MAX_SLEEP_MILLIS;
        }
        mosOSWCond_TimedWait(&pQ->intrn.cond, &pQ->lock, (UINT32)millis);
    }
    mosFastlock_Release(&pQ->lock);
}

void mosTimerQ_WakeupUnlocked(MosTimer_Q *pQ)
{
    if (pQ->intrn.bThrdUsed) {
        mosOSWCond_Signal(&pQ->intrn.cond);
    }
}

BOOL mosTimerQ_IsPoll(const MosTimer_Q *pQ)
{
    return pQ->intrn.bThrdUsed ? FALSE : TRUE;
}

void mosTimerQ_ReqAbortedUnlocked(MosTimer_Q *)
{
}
