// Timer waits of continuation tasks: the task sleeps one period of a timer
// queue. The request lives in the task's scratch area, at the task's own
// address, so the expiry callback needs no allocation and no lookup.
#pragma once

#include "mit/mos_mit.h"
#include "mos_async_obj.h"
#include "mos_rc.h"
#include "mos_timer.h"

// Expiry of a task's timer wait: resumes the task with MOS_RC__SUCCESS.
void mosMitTimer_CK(MosAsyncObj *pTimerReq);
// Aborts the task's pending timer wait: MOS_RC__SUCCESS (the task stays
// suspended until whoever aborted resumes it), or MOS_RC__NOT_FOUND when the
// timer has fired already (its expiry resumes the task).
Mos_RC mosMitTimer_Abort(PMosMit pMit);

// Inside a step: waits the period of the timer queue closest to ms / of
// queue q, and continues with MOS_RC__SUCCESS.
#define MOS_MIT_TIMER__WAIT(ms)                                                                  \
    do {                                                                                         \
        mosTimerReq_Init(&pMit->scratch.timer.timerReq, mosMitTimer_CK);                         \
        MOS_MIT__CALL_ASYNC_FUNC(mosTimerReq_Add, &pMit->scratch.timer.timerReq, (UINT64)(ms)); \
    } while (0)
#define MOS_MIT_TIMER__WAIT_BY_Q(q)                                                         \
    do {                                                                                    \
        mosTimerReq_Init(&pMit->scratch.timer.timerReq, mosMitTimer_CK);                    \
        MOS_MIT__CALL_ASYNC_FUNC(mosTimerReq_AddByQ, &pMit->scratch.timer.timerReq, (q));   \
    } while (0)
