// Thread-pool schedulers: uthreads multiplexed on a pool of OS threads.
// Each OS thread has a local run queue, touched only by itself and so
// without a lock, and a remote run queue under its lock for wake-ups from
// any other thread; it takes at most three uthreads in a row from one queue
// while the other has work. A placement policy chooses the thread a
// uthread is queued on. A guard thread samples every pool and reports
// threads that have run one uthread for longer than a threshold without a
// switch (stuck threads).
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"

#define MOS_UMT_SCHED_THRD__Q_MAX_CONSEC_UMT 3
#define MOS_UMT_SCHED_THRD__PAUSE_POLL_INTERVAL_NS (100ULL * 1000 * 1000)
// How long an idle thread outside a request-reply exchange watches for new
// work before it sleeps (in one, MOS_SPIN__EXCHANGE_NS).
#define MOS_UMT_SCHED_THRD__IDLE_SPIN_NS (20ULL * 1000)
// Placements that may land on a dying thread before one is a broken invariant.
#define MOS_UMT_SCHED_THRD__PLACEMENT_RETRIES 100
// Tries, one millisecond apart, to find a pool without a start or stop in
// progress when it is destroyed.
#define MOS_UMT_SCHED_THRD__DESTROY_RETRIES 1000
#define MOS_UMT_SCHED_GUARD__MIN_PANIC_RATIO 2
#define MOS_UMT_SCHED_GUARD__DEF_PANIC_RATIO 3
#define MOS_UMT_SCHED_GUARD__SLEEP_INTERVAL_MILLI 100
#define MOS_UMT_SCHED_THRD__OBJ_TYPE 10
#define MOS_UMT_SCHED_THRD__CACHE_LINE 64

#define MOS_UMT_SCHED_THRD_POLICY__TABLE(X) \
    X(LEAST_Q_DEPTH, 0)                     \
    X(LEAST_Q_DEPTH_FULL, 1)                \
    X(RR, 2)                                \
    X(SOFT_AFFINITY, 3)

typedef enum MosUmtSchedThrd_Policy : UINT32 {
#define MOS_UMT_SCHED_THRD_POLICY__ENUMERATOR(name, value) MOS_UMT_SCHED_THRD_POLICY__##name = (value),
    MOS_UMT_SCHED_THRD_POLICY__TABLE(MOS_UMT_SCHED_THRD_POLICY__ENUMERATOR)
#undef MOS_UMT_SCHED_THRD_POLICY__ENUMERATOR
    MOS_UMT_SCHED_THRD_POLICY__LAST = 4,
} MosUmtSchedThrd_Policy;

// "LEAST_Q_DEPTH" and so on; "POLICY_UNKNOWN" past the end.
const CHAR_A *mosUmtSchedThrd_PolicyToStr(UINT32 policy);

struct _MosUmt_SchedThrd;

// One OS thread slot. The fields the guard samples sit on cache lines of
// their own, so that sampling does not disturb the running thread.
typedef struct _MosUmtSchedThrd_Thrd {
    BOOL bDie; // no running thread, or told to end
    BOOL bPoll;
    HMosUmt_UThread pRunningUmt; // NULL at the base
    MosUmt_BaseContext *pBaseContext;
    struct _MosUmt_SchedThrd *pSched;
    MosOsThrd osThrd;
    UINT32 remoteScheds; // uthreads taken from each queue
    UINT32 localScheds;
    UINT32 consecUmt;    // taken in a row from the current queue
    BOOL bLocalQ;        // the queue taken from next
    UINT64 idleSpinNs;   // the next idle watch; this OS thread only
    MosUmt_UThreadListAnchor localWaiters; // this OS thread only, no lock
    MosUmt_UThreadListAnchor remoteWaites; // under lock
    MosFastlock_Base lock; // a spin lock when polling, else adaptive
    MosOsw_CondVar cond;
    UINT8 padActive[MOS_UMT_SCHED_THRD__CACHE_LINE];
    BOOL bActive; // running, or woken; under lock
    UINT8 padGen[MOS_UMT_SCHED_THRD__CACHE_LINE];
    UINT32 activityGen; // raised at every switch and wake-up; cleared by the guard
    UINT8 padSample[MOS_UMT_SCHED_THRD__CACHE_LINE];
    MosTicks_Cnt activitySampleTick;
    UINT8 padEnd[MOS_UMT_SCHED_THRD__CACHE_LINE];
} MosUmtSchedThrd_Thrd;

typedef struct _MosUmt_SchedThrd {
    MosUmt_Sched base; // first: a pointer to the pool is a scheduler
    MosObj obj;
    MosFastlock_Base lock; // thrdNum, numOfOngoingOps and the guard numbers
    MosUmtSchedThrd_Thrd *pThrds; // maxNumOfThreads slots
    GenericListNode guardThreadNode;
    BOOL bIsSomeThreadStuck;
    UINT32 thrdNum; // slots 0 to thrdNum - 1 are placement targets
    UINT32 curGuardThrdNum;
    UINT32 targetGuardThrdNum;
    UINT32 maxNumOfThreads;
    UINT32 numOfOngoingOps; // thread starts and stops not finished yet
    UINT32 umtQuota;        // queue depth up to which a thread counts as free
    BOOL bHighPrioThrds;
    BOOL bPoll;
    MosTicks_Cnt maxIdleTicks; // stuck threshold; 0: not guarded
    BOOL bMaxIdleTicksJustChanged;
    MosTicks_Cnt lastSamplingTick;
    MosUmtSchedThrd_Policy schedPolicy;
    UINT8 padRR[MOS_UMT_SCHED_THRD__CACHE_LINE];
    UINT32 nextThrdToRun; // cursor of the round-robin policy
    UINT8 padEnd[MOS_UMT_SCHED_THRD__CACHE_LINE];
} MosUmt_SchedThrd;

#define MOS_UMT_SCHED_THRD__QUERY_NAME_LEN 32

// Debug-query record of one pool.
typedef struct _MosUmtSchedThrd_Query {
    CHAR_A name[MOS_UMT_SCHED_THRD__QUERY_NAME_LEN];
    CHAR_A schedPolicy[MOS_UMT_SCHED_THRD__QUERY_NAME_LEN];
    UINT32 numThrds;
    UINT32 numActiveThrds;
    UINT32 maxActive; // deepest local plus remote queue of any thread
    UINT32 minActive; // shallowest non-empty one; 0 when all are empty
    UINT32 remoteScheds;
    UINT32 localSched;
    UINT32 remoteWaiters;
    UINT32 localWaiters;
} MOS_PACKED MosUmtSchedThrd_Query;
static_assert(sizeof(MosUmtSchedThrd_Query) == 96);
static_assert(offsetof(MosUmtSchedThrd_Query, schedPolicy) == 32);
static_assert(offsetof(MosUmtSchedThrd_Query, numThrds) == 64);
static_assert(offsetof(MosUmtSchedThrd_Query, minActive) == 76);
static_assert(offsetof(MosUmtSchedThrd_Query, localWaiters) == 92);

// ---- Layer ------------------------------------------------------------------

// Starts the guard thread ("schedThrd guard") and registers debug-query type
// 10 (the registry and the OS-thread layer must be up); a guard that cannot
// start ends the process. MOS_RC__SUCCESS.
Mos_RC mosUmtSchedThrdLayer_Init(void);
// Stops the guard and unregisters the type; every pool must be destroyed.
void mosUmtSchedThrdLayer_Destroy(void);
// Threshold (milliseconds; 0: not guarded) for pools created later, and the
// panic ratio (at least 2), which is only kept.
void mosUmtSchedThrd_SetDefaultSchedGuardValues(UINT64 threshInMilli, UINT64 deadGuardPanicRatio);
// TRUE while the guard's last sample found a stuck thread in any pool.
BOOL mosUmtSchedThrd_IsStuck(void);
// While TRUE, every pool thread stops at its next switch and looks again
// every 100 ms (the panic path freezes uthreads this way).
void mosUmtSchedThrd_SetPaused(BOOL bIsPaused);

// Work a pool thread holds back to hand over in one go (device requests
// gathered for one submission): pFlush(bIdle) runs on the pool thread at
// every switch to another uthread with bIdle FALSE (it may keep the work a
// little longer) and, with bIdle TRUE, before the thread waits for work or
// ends, when it must hand everything over. One function for all pools,
// installed before work is held back (NULL: none).
typedef void (*PMosUmtSchedThrd_FlushFunc)(BOOL bIdle);
void mosUmtSchedThrd_SetFlushFunc(PMosUmtSchedThrd_FlushFunc pFlush);
// Work an idle pool thread may pick up itself while it watches for
// uthreads (completions of device requests): pPoll runs on the thread, at
// its base, now and then during the watch; uthreads it wakes are placed as
// from that thread, on it when it has room, and end the watch. One function
// for all pools (NULL: none).
typedef void (*PMosUmtSchedThrd_PollFunc)(void);
void mosUmtSchedThrd_SetIdlePollFunc(PMosUmtSchedThrd_PollFunc pPoll);
// TRUE on an OS thread of a pool, which calls the flush function: work held
// back there is handed over before the thread waits.
BOOL mosUmtSchedThrd_OnPoolThread(void);

// ---- Pools ------------------------------------------------------------------

// Builds a pool in caller memory (which must stay in place until
// mosUmtSchedThrd_Destroy) and starts numThreads of at most maxNumThreads
// OS threads; pName must outlive the pool. MOS_RC__SUCCESS;
// MOS_RC__PARAMETER_OUT_OF_RANGE unless 1 <= numThreads <= maxNumThreads;
// MOS_RC__NO_RESOURCES without memory for the thread records; the
// OS-thread layer's code when a thread cannot start (nothing is left then).
Mos_RC mosUmtSchedThrd_Create(MosUmt_SchedThrd *pSched, const char *pName, UINT32 maxNumThreads,
                              UINT32 numThreads, UINT32 quota);
Mos_RC mosUmtSchedThrd_CreateEx(MosUmt_SchedThrd *pSched, const char *pName, UINT32 maxOsThreads,
                                UINT32 numThreads, UINT32 quota, BOOL bHighPrioThrds, BOOL bPoll);
// Stops every thread (each first runs what is queued on it) and releases the
// pool. No uthread may be left to wait on it.
void mosUmtSchedThrd_Destroy(MosUmt_SchedThrd *pSched);
// Changes the number of OS threads of pSched (NULL: the default scheduler):
// MOS_RC__INVALID when it cannot be resized, else the pool's answer:
// MOS_RC__PARAMETER_OUT_OF_RANGE, MOS_RC__BUSY while an earlier change
// is still in progress, MOS_RC__NO_RESOURCES, or MOS_RC__SUCCESS. Stopped
// threads stop being placement targets at once and end on a blocking-pool
// thread (the blocking layer must be up).
Mos_RC mosUmtSched_Resize(MosUmt_Sched *pSched, UINT32 numOfThrds);
// Panics for a policy past the end.
void mosUmtSchedThrd_SetSchedPolicy(MosUmt_SchedThrd *pSched, MosUmtSchedThrd_Policy policy);
// Binds threads 0 .. thrdNum - 1 in turn to the CPUs of a mask of bitNum
// bits (CPU c is bit c % 64 of word c / 64), read byte by byte and within a
// byte from the highest CPU down, wrapping. An empty mask binds nothing.
// MOS_RC__SUCCESS, or the code of the last binding that failed.
Mos_RC mosUmtSchedThrd_BindToCpus(MosUmt_SchedThrd *pSched, const UINT64 *pBitMask, UINT32 bitNum);
// Stuck threshold of pSched (NULL: the default scheduler); 0 switches the
// guarding off. MOS_RC__INVALID when the scheduler has no threshold.
Mos_RC mosUmtSchedThrd_SetLivnessThreshold(MosUmt_Sched *pSched, UINT64 threshInMilli);

// ---- Operations (the MosUmt_Sched table) ------------------------------------

void mosUmtSchedThrd_SchedCK(MosUmt_Sched *pSched, HMosUmt_UThread hUmt);
void mosUmtSchedThrd_SuspendCK(MosUmt_Sched *pSched);
BOOL mosUmtSchedThrd_ShouldYieldCK(void);
Mos_RC mosUmtSchedThrd_ResizeCK(MosUmt_Sched *pSched, UINT32 numOfThrds);
void mosUmtSchedThrd_SetLivnessThresholdCK(MosUmt_Sched *pSched, UINT64 threshInMilli);

// ---- Placement policies -------------------------------------------------------
// Each answers the thread hUmt should be queued on; none answers a dying one
// but the caller's own thread.

// The caller's own thread when hUmt is not important and that thread's
// queues are within the quota; else the first thread within the quota (not
// important) or the least loaded one (lowest index on ties).
MosUmtSchedThrd_Thrd *mosUmtSchedThrd_LeastQDepth(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt);
MosUmtSchedThrd_Thrd *mosUmtSchedThrd_RR(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt);
// Thread idInClass modulo the thread count.
MosUmtSchedThrd_Thrd *mosUmtSchedThrd_SOFT_AFFINITY(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt);

// Debug-query callback of type 10.
void mosUmtSchedThrd_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
