// The uthread mutex: a one-unit semaphore with an owner. Not recursive;
// waiters are served first in, first out.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"

typedef struct _MosUmt_Mutex {
    MosUmt_Sem sem;         // one unit while free
    HMosUmt_UThread hOwner; // NULL while free
} MosUmt_Mutex;

void mosUmtMutex_Init(MosUmt_Mutex *pMutex);
// Panics while owned.
void mosUmtMutex_Destroy(MosUmt_Mutex *pMutex);
// Takes the mutex, waiting for it; panics when the caller owns it already.
void mosUmtMutex_Acquire(MosUmt_Mutex *pMutex);
// TRUE when taken without waiting.
BOOL mosUmtMutex_TryAcquire(MosUmt_Mutex *pMutex);
// Panics unless the calling uthread owns the mutex.
void mosUmtMutex_Release(MosUmt_Mutex *pMutex);
// The owner, NULL while free (a snapshot).
HMosUmt_UThread mosUmtMutex_GetOwner(const MosUmt_Mutex *pMutex);
