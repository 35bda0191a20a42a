// OS condition variables: what OS threads of the runtime (timer threads, the
// blocking pool, trace writer, watchdogs) wait on, together with a fast lock.
// User-mode threads never wait here. The clock is the monotonic one, so
// wall-clock changes neither shorten nor stretch a timed wait.
#pragma once

#include <pthread.h>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosOsw_CondVar {
    pthread_cond_t cond;
} MosOsw_CondVar;

void mosOSWCond_Init(MosOsw_CondVar *pCondVar);
void mosOSWCond_Destroy(MosOsw_CondVar *pCondVar);
void mosOSWCond_Signal(MosOsw_CondVar *pCondVar);
void mosOSWCond_Broadcast(MosOsw_CondVar *pCondVar);

// The caller holds pLock, an adaptive mutex (a spin lock ends the process);
// it is released while waiting and held again on return. Wakes may be
// spurious: callers wait in a loop over their condition.
void mosOSWCond_Wait(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock);
// The same with a limit: MOS_RC__SUCCESS when woken, MOS_RC__TIMEOUT once
// timeToWaitMillis have passed (counted from the next whole millisecond).
Mos_RC mosOSWCond_TimedWait(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock, UINT32 timeToWaitMillis);
// The two waits without the owner and held-count bookkeeping.
void mosOSWCond_WaitBase(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock);
Mos_RC mosOSWCond_TimedWaitBase(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock, UINT32 timeToWaitMillis);

// ---- Joiners ------------------------------------------------------------------
// An OS thread that waits, on its own stack, for the end of a uthread or a
// task it joins, reported once by another thread. Where a field holds
// either a joining uthread or task or such a record, the record is stored
// tagged (its address with bit 0 set) so that the reporter tells them apart.

typedef struct _MosOsw_Joiner {
    MosOsw_CondVar cond;
    MosFastlock_Base lock; // adaptive; guards bWakeup and finalRC
    BOOL bWakeup;
    Mos_RC finalRC;        // what the reporter passed; MOS_RC__ILLEGAL before
} MosOsw_Joiner;

void mosOSWJoiner_Init(MosOsw_Joiner *pJoiner, MosContentionId lockClass);
void mosOSWJoiner_Destroy(MosOsw_Joiner *pJoiner);
// Waits, through spurious wakes of the condition, until the end is
// reported; returns the reporter's finalRc. At once when already reported.
Mos_RC mosOSWJoiner_Wait(MosOsw_Joiner *pJoiner);
// Reports the end. The waiter may tear the record down as soon as it sees
// bWakeup: nothing of it is touched after this returns.
void mosOSWJoiner_Wake(MosOsw_Joiner *pJoiner, Mos_RC finalRc);
void *mosOSWJoiner_Tag(MosOsw_Joiner *pJoiner);
// The record of a tagged pointer; NULL for a pointer that is not tagged.
MosOsw_Joiner *mosOSWJoiner_FromTag(void *pTagged);
