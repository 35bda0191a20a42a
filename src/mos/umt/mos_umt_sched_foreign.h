// The foreign scheduler: runs a uthread on whatever OS thread makes it
// ready, inside that call, until the uthread next waits. It is the default
// scheduler until the process creates its thread pools, and the way to run a
// uthread at once on the calling thread (mosUmt_ResumeNow).
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_uthread.h"

typedef struct _MosUmt_SchedForeign {
    MosUmt_Sched base;
} MosUmt_SchedForeign;

// While a uthread runs on the foreign scheduler, the OS thread's scheduler
// record is one of these, on the stack of the call that runs it.
typedef struct _MosUmtSchedForeign_Thrd {
    MosUmt_BaseContext *pBaseContext; // where the call continues when the uthread waits
    // A uthread made ready while the call completes the last suspension (a
    // yield, a woken joiner): run next by the same call rather than by a
    // nested one, so that a uthread yielding in a loop does not grow the
    // caller's stack.
    HMosUmt_UThread hNext;
    BOOL bFinalizing;
} MosUmtSchedForeign_Thrd;

void mosUmtSchedForeign_Create(MosUmt_SchedForeign *pSched);
// Nothing to release.
void mosUmtSchedForeign_Destroy(MosUmt_SchedForeign *pSched);

// Runs the READY hUmt on the calling OS thread until it suspends (and any
// foreign uthread that becomes ready meanwhile), then restores the caller's
// uthread state.
void mosUmtSchedForeign_SchedCK(MosUmt_Sched *pSched, HMosUmt_UThread hUmt);
// Back to the call that runs the uthread.
void mosUmtSchedForeign_SuspendCK(MosUmt_Sched *pSched);
// Always FALSE: nothing else waits for a foreign OS thread.
BOOL mosUmtSchedForeign_ShouldYieldCK(void);
