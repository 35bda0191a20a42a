// The data server's start and stop: what main builds before the service
// starts, the service's init and stop callbacks, and the two uthreads they
// run (the start-up uthread that builds the root object, and the shut-down
// uthread that waits for the stop).
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_pool_allocator.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"

#define TGT__SCHED_NAME "Tgt-UMT-SCHED"
#define TGT__SCHED_MAX_OS_THREADS 32
#define TGT__ALLOCATOR_NAME "Tgt-UMT-Allocator - G4"
#define TGT__PROBO_PORT 25640
#define TGT__NUM_CONF_TABLES 3
// How long a stop request waits for the shut-down uthread.
#define TGT__STOP_WAIT_MILLI 1000

extern MosUmt_SchedThrd tgtSched_g;
extern MosUmt_PoolAllocator tgtAllocator_g;

// The stop handshake between tgt_ServiceStop (an OS thread outside the
// uthread system) and the shut-down uthread.
extern MosUmt_Sem shutDownSem_g;
extern MosFastlock_Base waitForShutDownToEndLock_g;
extern MosOsw_CondVar waitForShutDownToEndCondVar_g;

// main's steps after the loader: performance defaults, the uthread system
// with the server's classes, the scheduler pool and the uthread-block pool
// as defaults, the stop handshake and the shut-down uthread. Every failure
// ends the process.
void tgt_InitUmt(void);
// The service's init callback: registers the server's debug-query types and
// starts mainThread.
void tgt_ServiceInit(void);
// The service's stop callback: wakes the shut-down uthread and waits for it
// at most TGT__STOP_WAIT_MILLI.
void tgt_ServiceStop(void);
// Uthread bodies; their arguments are ignored.
void tgt_ShutdownCode(void *pArg);
void mainThread(void *pArg);
