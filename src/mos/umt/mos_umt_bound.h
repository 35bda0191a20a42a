// Bound schedulers: one OS thread running one uthread, for loops that must
// keep an OS thread of their own (the messaging poll loop, the device
// watchdog) yet use the uthread wait objects.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"

typedef struct _MosUmt_Bound {
    MosUmt_SchedThrd sched; // one thread, no polling, quota 0, not guarded
    HMosUmt_UThread hUmt;   // its one (joinable) uthread
} MosUmt_Bound;

// Starts the thread and the uthread running pStartFunc(pArg) with a block of
// pAlloc (NULL: the default); pName must outlive the scheduler.
// MOS_RC__SUCCESS; MOS_RC__NO_RESOURCES (nothing left running) when the
// uthread cannot be created; else the pool's code.
Mos_RC mosUmtBound_Create(MosUmt_Bound *pUmtBound, const char *pName, PMosUmt_StartFunc pStartFunc, void *pArg,
                          MosUmt_Allocator *pAlloc, MosUmtClassId classId);
Mos_RC mosUmtBound_CreateEx(MosUmt_Bound *pUmtBound, const char *pName, PMosUmt_StartFunc pStartFunc, void *pArg,
                            MosUmt_Allocator *pAlloc, BOOL bHighPrioThrds, MosUmtClassId classId);
// Binds the thread to one CPU: MOS_RC__INVALID for 128 or more, else the
// OS-thread layer's answer.
Mos_RC mosUmtBound_BindToCpu(MosUmt_Bound *pUmtBound, UINT32 cpu);
// Waits for the uthread to end (from an OS thread that runs no uthread when
// bBlockOs, else from a uthread), then stops the thread.
void mosUmtBound_Destroy(MosUmt_Bound *pUmtBound, BOOL bBlockOs);
