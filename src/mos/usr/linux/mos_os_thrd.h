// OS threads: every OS thread of the runtime is started here, with a 1 MiB
// stack, the processor set the process had when the layer started, and an
// alternate signal stack; it carries a per-thread record that the lock,
// memory and user-mode thread layers update through thread-local storage.
// Also the process-wide thread settings: NUMA binding, the out-of-memory
// killer and processor sets.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

typedef pthread_t MosOsThrd_Native;
typedef pid_t MosOsThrd_ID;
typedef void (*PMosOsThrd_Func)(void *pArg);

// A set of up to 1024 processors.
typedef cpu_set_t Mos_CpuSet;
static_assert(sizeof(Mos_CpuSet) * 8 == 1024, "processor sets hold 1024 processors");

typedef enum MosOsThrd_UmtWaitType : UINT32 {
    MOS_OS_THRD__UMT_WAIT_TYPE__COND = 0,
    MOS_OS_THRD__UMT_WAIT_TYPE__READER = 1,
    MOS_OS_THRD__UMT_WAIT_TYPE__WRITER = 2,
    MOS_OS_THRD__UMT_WAIT_TYPE__YIELD = 3,
    MOS_OS_THRD__UMT_WAIT_TYPE__EVENT = 4,
    MOS_OS_THRD__UMT_WAIT_TYPE__LAST = 5,
} MosOsThrd_UmtWaitType;

// Kernel thread names hold 15 characters and the terminating zero.
#define MOS_OS_THRD__NAME_LEN 16

// One per thread, owned by its creator; must stay in place until
// mosOsThrd_Destroy has returned.
typedef struct _MosOsThrd {
    MosObj obj; // debug-query registration (unnamed) while the body runs
    MosOsThrd_Native nativeThrd;
    PMosOsThrd_Func pStartFunc;
    void *pCKArg;
    MosOsThrd_ID tid; // set by the thread itself when it starts
    CHAR_A name[MOS_OS_THRD__NAME_LEN];
    // Counters written only by their own thread and read without locks.
    UINT64 numLocksAcquires;
    UINT64 numLocksContentions;
    UINT64 numMallocs; // allocations minus frees
    void *pContCtx;
    UINT64 umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__LAST];
    GenericListNode activeListNode; // link in the layer's list of running threads
} MosOsThrd, *PMosOsThrd;

typedef struct _MosOsThrd_InitParams {
    UINT64 numaAffinity;     // node to bind to; MOS_OS_THRD__NO_NUMA_AFFINITY for none
    BOOL numaMemoryAffinity; // bind memory allocation too
    BOOL bConfigOomKiller;
} MosOsThrd_InitParams;

#define MOS_OS_THRD__NO_NUMA_AFFINITY 0xFFFFFFFFFFFFFFFFULL
#define MOS_OS_THRD__STACK_SIZE 1048576
#define MOS_OS_THRD__MIN_ALT_STACK_SIZE 8192
#define MOS_OS_THRD__MAX_CPUS 1024

// Debug-query records.
typedef struct _MosOsThrd_Query {
    UINT64 tid;
    UINT64 numLocksAcquires;
    UINT64 numLocksContentions;
    INT64 numMallocs;
} MOS_PACKED MosOsThrd_Query;
static_assert(sizeof(MosOsThrd_Query) == 32);

// Sums over the running threads.
typedef struct _MosOsThrdLayer_Query {
    UINT64 yielders;
    UINT64 readWaiters;
    UINT64 writeWaiters;
    UINT64 eventWaiters;
    UINT64 condWaiters;
    UINT64 mallocs;
} MOS_PACKED MosOsThrdLayer_Query;
static_assert(sizeof(MosOsThrdLayer_Query) == 48);
static_assert(offsetof(MosOsThrdLayer_Query, condWaiters) == 32);

// Binds the process as pParams asks (NULL: no binding), records the
// processor set every later thread inherits, and registers the debug-query
// types of threads (MOS_OS_THRD) and of the layer (MOS_OS_THRD_LAYER, with
// the layer as its one object); the registry layer must be up. Always
// MOS_RC__SUCCESS.
Mos_RC mosOsThrdLayer_Create(const MosOsThrd_InitParams *pParams);
// Unregisters both types; every thread started here must have ended.
void mosOsThrdLayer_Destroy(void);
// The kernel ids of the running threads in start order, in an array that the
// caller frees with mos_MemFree (NULL when there are none);
// MOS_RC__NO_RESOURCES (array NULL) when it cannot be allocated.
Mos_RC mosOsThrdLayer_GetActiveThrdIDs(MosOsThrd_ID **ppIds, UINT32 *pNumOfThreads);
// Fills the layer's debug-query record.
void mosOsThrdLayer_Query(MosOsThrdLayer_Query *pQuery);

// Zeroes *pThrd and starts pThrdFunc(pThrdArg) on a new thread;
// MOS_RC__NO_RESOURCES when the OS refuses.
Mos_RC mosOsThrd_Create(MosOsThrd *pThrd, PMosOsThrd_Func pThrdFunc, void *pThrdArg);
// The same, and the thread carries pName (cut to 15 characters) as its
// kernel name, seen in ps, top and core files.
Mos_RC mosOsThrd_CreateNamed(MosOsThrd *pThrd, PMosOsThrd_Func pThrdFunc, void *pThrdArg, const char *pName);
// Waits for the thread to end.
void mosOsThrd_Destroy(MosOsThrd *pThrd);
// Fills the thread's debug-query record.
void mosOsThrd_Query(const MosOsThrd *pThrd, MosOsThrd_Query *pQuery);

// TRUE when the calling thread is the one pThrd runs.
BOOL mosOsThrd_EqualCurr(const MosOsThrd *pThrd);
// The calling thread's record; threads this layer did not start share a
// placeholder record.
MosOsThrd *mosOsThrd_GetCurrThrd(void);
// Round-robin real-time scheduling at the highest priority; MOS_RC__ERROR
// when refused.
Mos_RC mosOsThrd_SetHighPrio(MosOsThrd *pThrd);
// Restricts the thread to one processor (0 to 1023); MOS_RC__ERROR when refused.
Mos_RC mosOsThrd_BindToCpu(MosOsThrd *pThrd, UINT32 cpuNum);
// Every online processor (processor 0 alone when the count is unknown).
void mosOsThrd_PrepareSetCpuMask(Mos_CpuSet *pSet);
void mos_PrepareSetCpuMask(Mos_CpuSet *pSet);
// The calling thread's processor set; MOS_RC__ERROR on failure, with errno set.
Mos_RC mos_GetCurThreadAffinity(Mos_CpuSet *pMask);
MosOsThrd_ID mosOsThrd_GetCurThrdID(void);
[[noreturn]] void mosOsThrd_ExitCurThrd(void);
// Blocks every signal but SIGUSR1 (which starts user-mode threads).
void mosOsThrd_BlockAllSignals(void);

// Alternate signal stack of the calling thread: at least 8 KiB and at least
// what the system asks for (sysconf(_SC_SIGSTKSZ)), page-aligned. None is
// installed when the memory cannot be had.
UINT64 mosOsThrd_AltStackSize(void);
void mosUmt_InitAltStack(void);
void mosUmt_DestroyAltStack(void);

// Counters of the calling thread's record.
void mosOsThrd_UpdateLockStats(UINT64 numAcquires, UINT64 numContentions);
void mosOsThrd_UpdateUmtWaits(MosOsThrd_UmtWaitType umtWaitType, BOOL bWait);
void mosOsThrd_UpdateMallocCount(void);
void mosOsThrd_UpdateFreeCount(void);
void *mosOsThrd_GetContentionCtx(void);

// Interrupt context: code that must not block. Nests: each TRUE adds one,
// each FALSE takes one away.
void mosOsThrd_SetIsInIntrContext(BOOL bIsInIntrContext);
BOOL mosOsThrd_GetIsInIntrContext(void);
// FALSE only when "intr_violation_crash" is set and the thread is in
// interrupt context; callers assert it before blocking.
BOOL mosOsThrd_NoIntrViolation(void);

// Runs the process on one NUMA node's processors (and allocates its memory
// there when numaMemoryAffinity): MOS_RC__ERROR without NUMA or when the
// binding is refused, MOS_RC__INVALID for a node beyond the highest.
Mos_RC mos_SetProcessNumaAffinity(UINT64 numaNode, BOOL numaMemoryAffinity);
// Keeps the kernel's out-of-memory killer away from the process;
// MOS_RC__ERROR unless both settings were written.
Mos_RC mos_ConfigProcessOomKiller(void);
