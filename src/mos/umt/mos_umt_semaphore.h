// The uthread semaphore: a count of units under its own fast lock, with a
// weighted condition for the uthreads that wait for more units than there
// are. Waiters are served first in, first out with their weights: a uthread
// that asks for many units keeps later small requests waiting until it is
// served. Adding may be done from any OS thread; taking with a wait only from
// a uthread.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosUmt_Sem {
    MosUmt_Cond cond;
    MosFastlock_Base lock;
    // Units available. 0 while any uthread waits that can still be served;
    // units can only sit here beside waiters whose time-out is firing.
    UINT32 count;
} MosUmt_Sem;

// Count 0.
void mosUmtSem_Init(MosUmt_Sem *pSem);
// Panics while uthreads wait.
void mosUmtSem_Destroy(MosUmt_Sem *pSem);
// Waiting uthreads.
UINT32 mosUmtSem_Waiters(MosUmt_Sem *pSem);
// Units available now.
UINT32 mosUmtSem_GetCount(MosUmt_Sem *pSem);

// Adds count units: to the waiters first (oldest first when bFifo, else
// newest first), the rest to the count. The NoLock form is for a caller that
// holds the semaphore's lock.
void mosUmtSem_IncInter(MosUmt_Sem *pSem, UINT32 count, BOOL bFifo);
void mosUmtSem_IncInterNoLock(MosUmt_Sem *pSem, UINT32 count, BOOL bFifo);
void mosUmtSem_Inc(MosUmt_Sem *pSem, UINT32 count);
void mosUmtSem_IncLifo(MosUmt_Sem *pSem, UINT32 count);

// Takes count units, waiting at most timeToWaitMillis (0: without limit; a
// timer-queue time argument: one period of that queue). MOS_RC__SUCCESS with
// every unit held, or MOS_RC__TIMEOUT holding none: every unit taken or
// granted before the time ran out is added back.
Mos_RC mosUmtSem_DecTimed(MosUmt_Sem *pSem, UINT32 count, UINT32 timeToWaitMillis);
Mos_RC mosUmtSem_Dec(MosUmt_Sem *pSem, UINT32 count);
// Takes count units without waiting: MOS_RC__SUCCESS, or
// MOS_RC__NO_RESOURCES (nothing taken).
Mos_RC mosUmtSem_TryDec(MosUmt_Sem *pSem, UINT32 count);
// Takes every available unit: MOS_RC__SUCCESS when there was any. With none,
// waits for one unit when bBlock (then MOS_RC__SUCCESS), else
// MOS_RC__NO_RESOURCES.
Mos_RC mosUmtSem_DecAll(MosUmt_Sem *pSem, BOOL bBlock);
