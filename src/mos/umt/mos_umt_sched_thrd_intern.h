// What the files of the thread-pool schedulers share and no other module
// uses: mos_umt_sched_thrd.cpp (placement, running, pools, settings),
// mos_umt_sched_guard.cpp (the stuck guard) and mos_umt_sched_resize.cpp
// (changing the number of threads of a pool).
#pragma once

#include "umt/mos_umt_sched_thrd.h"

// Fields that other threads read without the owner's lock.
template <typename T>
static inline T mosUmtSchedThrd_Peek(const T *pField)
{
    return __atomic_load_n(pField, __ATOMIC_RELAXED);
}

template <typename T>
static inline void mosUmtSchedThrd_Poke(T *pField, T value)
{
    __atomic_store_n(pField, value, __ATOMIC_RELAXED);
}

static inline MosUmt_SchedThrd *mosUmtSchedThrd_Of(MosUmt_Sched *pSched)
{
    return reinterpret_cast<MosUmt_SchedThrd *>(pSched);
}

// Starts the OS thread of slot thrdIdx (a slot with no thread): the OS-thread
// layer's code when it cannot start (the slot stays without a thread).
Mos_RC mosUmtSchedThrd_StartInitializedThrd(MosUmt_SchedThrd *pSched, UINT32 thrdIdx);
// Tells the thread of slot thrdIdx to end, waits until it has ended and
// counts the stop done. From an OS thread outside the pool.
void mosUmtSchedThrd_DestroyThrd(MosUmt_SchedThrd *pSched, UINT32 thrdIdx);

// The guard thread of the layer, started by mosUmtSchedThrdLayer_Init
// (ends the process when it cannot start) and stopped by
// mosUmtSchedThrdLayer_Destroy once no pool is guarded.
void schedThrdGuard_Start(void);
void schedThrdGuard_Stop(void);
// A pool enters the guard's list at creation with the default threshold
// and leaves it before its threads stop.
void schedThrdGuard_AddPool(MosUmt_SchedThrd *pSched);
void schedThrdGuard_RemovePool(MosUmt_SchedThrd *pSched);
