// Conditions on which continuation tasks wait, with or without a time-out.
// A condition has no lock of its own: every wait, signal, broadcast and
// abort is made with the caller's fast lock held, the lock the wait stores
// and the time-out callback takes. A signal and a time-out racing for one
// waiter are settled by the timer abort: exactly one of them wakes it.
#pragma once

#include "mit/mos_mit.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosMitCond {
    MosMit_Anchor waiters; // in arrival order, linked through the tasks' node
} MosMitCond, *PMosMitCond;

// Empty waiter list.
void mosMitCond_Init(PMosMitCond pCond);
// A condition with waiters is a broken invariant.
void mosMitCond_Destroy(PMosMitCond pCond);

// Interface steps (MOS_MIT__CALL_INTF), entered and left with pLock held,
// which the wait releases. The step continues with the wake status of the
// signal that woke the task, or MOS_RC__TIMEOUT. The time-out is the period
// of the timer queue closest to milliToWait (none for 0) / of timerQ (none
// for MOS_TIMER_QUEUE_ID__LAST). The wait takes one frame of the task.
MOS_MIT__DEFINE_INTF(mosMitCond_WaitIntf, PMosMitCond pCond, PMosFastlock_Base pLock, UINT64 milliToWait);
MOS_MIT__DEFINE_INTF(mosMitCond_WaitByQIntf, PMosMitCond pCond, PMosFastlock_Base pLock, MosTimerQ_ID timerQ);

// All of the following are called with the condition's lock held.

// Wakes the first waiter that can be woken (one whose time-out is firing
// cannot): MOS_RC__SUCCESS, or MOS_RC__NOT_FOUND when none could be.
Mos_RC mosMitCond_Signal(PMosMitCond pCond, Mos_RC wakeStat);
// The same walk for a waker that holds the lock only to find the waiter:
// the waiter that can be woken leaves the list and is returned (NULL when
// none could be), and the caller resumes it with mosMit_Resume once it has
// let go of the lock, so that the task, which takes the lock again first
// thing, does not run into it still held on another OS thread.
PMosMit mosMitCond_SignalDeferred(PMosMitCond pCond);
// Wakes up to as many waiters as wait now; returns how many woke.
UINT32 mosMitCond_Broadcast(PMosMitCond pCond, Mos_RC wakeStat);
// Wakes pMit when it waits on a waiter list (it must be this one's): as
// mosMitCond_AbortOneIntrn, or MOS_RC__NOT_FOUND when it does not wait (it
// may already be woken and queued on its scheduler).
Mos_RC mosMitCond_SignalWaiter(PMosMitCond pCond, PMosMit pMit, Mos_RC wakeStat);
// Wakes the waiter pMit of pCond: MOS_RC__SUCCESS, or the code of the failed
// timer abort when its time-out is firing, which then wakes it instead.
Mos_RC mosMitCond_AbortOneIntrn(PMosMitCond pCond, PMosMit pMit, Mos_RC wakeStat);
// The first waiter, or NULL.
PMosMit mosMitCond_NextMitToWake(PMosMitCond pCond);
UINT32 mosMitCond_WaitersNum(PMosMitCond pCond);
