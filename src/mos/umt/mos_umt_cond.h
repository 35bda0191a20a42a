// The weighted uthread condition: the base of every uthread wait. A waiter
// asks for a weight (units); wakers grant units, oldest waiter first (or
// newest first), and a waiter is woken once it has been granted its whole
// weight. A wait may be bounded by a timer queue.
//
// A condition has no lock of its own: every call is made with the caller's
// fast lock held, the same lock for every use of one condition. A waiter
// suspends holding that lock, which the uthread core releases only once the
// waiter has left its OS thread, so a waker that finds a waiter on the list
// always finds it suspended and a wake-up cannot be lost. Waking only queues
// the uthread on its scheduler and may be done from any OS thread; only
// uthreads may wait. The calls here wake with the caller's lock held, so a
// waiter on the foreign scheduler (which would run inside the wake-up) must
// be woken by an object that resumes after releasing its lock: the
// semaphore, the mutex, the event and the reader-writer locks do, and so
// does the time-out.
//
// The per-wait context lives in the waiting uthread's scratch space and the
// timer request is the uthread's own: waiting allocates nothing.
#pragma once

#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosUmt_Cond {
    MosUmt_UThreadListAnchor waitersList; // oldest at the head
    UINT32 totalWeight;                   // units still owed to the waiters
} MosUmt_Cond;

typedef enum MosUmtCond_UmtState : UINT32 {
    MOS_UMT_COND_STATE__IDLE = 0,
    MOS_UMT_COND_STATE__WAIT_TIMER = 1,
    MOS_UMT_COND_STATE__WAIT_NO_TIMER = 2,
    MOS_UMT_COND_STATE__SIGNALLED = 3,
    MOS_UMT_COND_STATE__WAIT_TIMER_ABORT_FAILED = 4,
    MOS_UMT_COND_STATE__TIMER_EXPIRED = 5,
} MosUmtCond_UmtState;

// Kept in the waiting uthread's scratch space for the length of one wait.
typedef struct _MosUmtCond_Context {
    MosUmt_Cond *pCond;
    MosFastlock_Base *pLock; // the lock held when waiting; the time-out takes it
    MosUmtCond_UmtState state;
    UINT32 weight;      // units still owed
    UINT32 weightGranted; // units granted so far
} MosUmtCond_Context;
static_assert(sizeof(MosUmtCond_Context) <= MOS_UMT__SCRATCH_SPACE_IN_BYTES);

// Time arguments of the timed waits: 0 waits without limit; a value made by
// mosTimer_QToTimeArg waits one period of that queue; anything else up to
// MOS_UMT_COND__MAX_TIME_ARG is milliseconds, served by the closest queue.
#define MOS_UMT_COND__MAX_TIME_ARG 0x7FFFFFFFu

// Answers whether a waiter is to be woken by mosUmtCond_SignalSequenceOfMatching.
typedef BOOL (*PMosUmtCond_MatchFunc)(HMosUmt_UThread hUmt);

void mosUmtCond_Init(MosUmt_Cond *pCond);
// Panics while uthreads wait.
void mosUmtCond_Destroy(MosUmt_Cond *pCond);

// Waits, called from a uthread holding pLock (and no other fast lock);
// returns with pLock held. MOS_RC__SUCCESS once granted the whole weight,
// MOS_RC__TIMEOUT when the time ran out first.
Mos_RC mosUmtCond_Wait(MosUmt_Cond *pCond, MosFastlock_Base *pLock);
Mos_RC mosUmtCond_WaitEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 weight);
Mos_RC mosUmtCond_TimedWait(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeToWaitMillis);
Mos_RC mosUmtCond_TimedWaitEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeToWaitMillis, UINT32 weight);
Mos_RC mosUmtCond_TimedWaitByQ(MosUmt_Cond *pCond, MosFastlock_Base *pLock, MosTimerQ_ID qID);
Mos_RC mosUmtCond_TimedWaitByQEx(MosUmt_Cond *pCond, MosFastlock_Base *pLock, MosTimerQ_ID qID, UINT32 weight);
// The common wait behind all of the above (timeArg as described above). On
// MOS_RC__TIMEOUT, *pGrantedOnTimeout (when given) receives the units that
// were granted in part before the time ran out: the caller owns them.
Mos_RC mosUmtCond_TimedWaitIntrn(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeArg, UINT32 weight,
                                 UINT32 *pGrantedOnTimeout);
// The same for a caller that has made the blocking check of the OS-thread
// layer (mosOsThrd_NoIntrViolation) itself.
Mos_RC mosUmtCond_TimedWaitChecked(MosUmt_Cond *pCond, MosFastlock_Base *pLock, UINT32 timeArg, UINT32 weight,
                                   UINT32 *pGrantedOnTimeout);

// Grants one unit to the oldest waiter: MOS_RC__SUCCESS, or
// MOS_RC__NOT_FOUND when no unit could be granted.
Mos_RC mosUmtCond_Signal(MosUmt_Cond *pCond);
// Grants every unit owed, oldest first; returns the units granted (a waiter
// whose time-out is already firing is passed over and keeps its weight).
UINT32 mosUmtCond_Broadcast(MosUmt_Cond *pCond);
// Grants up to weight units, oldest first when bFifo, else newest first;
// returns the units granted.
UINT32 mosUmtCond_BroadcastEx(MosUmt_Cond *pCond, UINT32 weight, BOOL bFifo);
// The grant walk behind Signal and Broadcast.
UINT32 mosUmtCond_SignalIntrn(MosUmt_Cond *pCond, UINT32 weightToWake, BOOL bFifo);
// The same walk for an object that owns the condition's lock: the woken
// uthreads are linked, by their node, on *pWoken, and the caller resumes
// them with mosUmtCond_ResumeWoken once it has let go of the lock.
UINT32 mosUmtCond_SignalDeferred(MosUmt_Cond *pCond, UINT32 weightToWake, BOOL bFifo,
                                 MosUmt_UThreadListAnchor *pWoken);
// Resumes every uthread linked on *pWoken, first linked first, leaving it
// empty. Resuming without holding the wait object's lock lets a uthread of
// the foreign scheduler, which runs inside the resume call, take that lock
// again, and keeps a woken uthread on another OS thread from running into
// the lock still held.
void mosUmtCond_ResumeWoken(MosUmt_UThreadListAnchor *pWoken);
// From the oldest waiter on, wakes each waiter for which pred answers TRUE,
// whatever it owes, and stops at the first FALSE. A waiter whose time-out is
// already firing is marked and passed over without asking pred. With a
// non-zero limit the walk also stops once more than sequenceLengthLimit
// waiters were woken. Returns the number woken.
UINT32 mosUmtCond_SignalSequenceOfMatching(MosUmt_Cond *pCond, PMosUmtCond_MatchFunc pred,
                                           UINT32 sequenceLengthLimit);
// Units still owed to hUmt, which waits on a condition whose lock the
// caller holds.
UINT32 mosUmtCond_GetWeight(HMosUmt_UThread hUmt);
// Waiting uthreads.
UINT32 mosUmtCond_Waiters(const MosUmt_Cond *pCond);

// Timer callback of a bounded wait: ends the wait with MOS_RC__TIMEOUT.
void mosUmtCond_TimeoutCK(MosAsyncObj *pAsyncObj);
