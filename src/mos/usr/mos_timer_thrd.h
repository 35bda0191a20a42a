// Timer-queue threads: the mode in which every timer queue has an OS thread
// of its own that sleeps until its head request is due. The other mode, in
// which a loop that already runs polls the queues, needs none of this.
#pragma once

#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_os_thrd.h"

struct _MosTimer_Q;

// The thread-mode part of a queue; all zero in poll mode.
typedef struct _MosTimerQ_Intrn {
    MosOsThrd timerThrd;
    BOOL bShutdown;  // set under the queue's lock to end the thread
    BOOL bThrdUsed;  // the queue is driven by timerThrd
    MosOsw_CondVar cond; // waited on with the queue's lock (an adaptive mutex)
} MosTimerQ_Intrn;

// With bCreateThrd, creates the condition variable and starts the queue's
// thread; otherwise marks the queue as polled. MOS_RC__NO_RESOURCES when the
// thread cannot be started (nothing is left behind), else MOS_RC__SUCCESS.
Mos_RC mosTimerQ_CreateIntrn(struct _MosTimer_Q *pQ, BOOL bCreateThrd);
// Ends and joins the queue's thread (thread mode); nothing in poll mode.
void mosTimerQ_DestroyIntrn(struct _MosTimer_Q *pQ);
// Body of a queue's thread: fires due requests, sleeps until the head is due
// or, with an empty queue, until a request is armed or shut-down is asked.
void mosTimer_ThrdFunc(void *pArg);
// Wakes the queue's thread (the caller holds the queue's lock); nothing in
// poll mode.
void mosTimerQ_WakeupUnlocked(struct _MosTimer_Q *pQ);
// TRUE when the queue is polled rather than driven by its own thread.
BOOL mosTimerQ_IsPoll(const struct _MosTimer_Q *pQ);
// Called with the queue's lock held after a request was aborted; a thread
// recomputes its sleep on its next pass anyway, so there is nothing to do.
void mosTimerQ_ReqAbortedUnlocked(struct _MosTimer_Q *pQ);
