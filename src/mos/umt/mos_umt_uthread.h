// User-mode threads (uthreads): the unit of execution of every request
// handler, worker and background task. Each uthread owns one memory block,
// with its record at the top and its stack below, and is multiplexed
// cooperatively on OS threads by a scheduler: it gives up its OS thread only
// inside a runtime wait, a yield, or when its routine returns.
//
// Schedulers and block allocators sit behind operation tables (MosUmt_Sched,
// MosUmt_Allocator) so that this core never knows how OS threads or memory
// are organised; the thread-pool, bound and foreign schedulers and the pool
// and dynamic allocators are modules of their own.
//
// The lost-wake-up rule: a waiter links itself on a wait list and suspends
// while it still holds the list's fast lock, the only fast lock it holds.
// That lock is released for it by the next code that runs on its OS thread,
// after it has left its stack and is marked SUSPENDED (mosUmt_FinalizeSuspend);
// a waker takes the same lock to find the waiter, so it can never resume a
// uthread that is still running. Resuming only queues the uthread with its
// scheduler and is safe from any OS thread.
//
// A uthread may continue on another OS thread after every suspension. Code
// running in a uthread must not keep OS-thread-local state across a wait;
// this module reads its own thread-local state through accessors that the
// compiler cannot cache across a switch. The whole switch protocol (who
// finishes a suspension, the thread-local accessors, the sanitizer hooks) is
// written once, at the top of mos_umt_uthread.cpp.
#pragma once

#include <cstddef>

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/linux/x86_64/mos_jmp.h"

// ---- Constants ----------------------------------------------------------------

#define MOS_UMT__DEFAULT_UMT_SIZE (32 * 1024)
#define MOS_UMT__DEFAULT_GUARD_PAGE TRUE
// A block must hold the record plus more than this much stack.
#define MOS_UMT__MIN_STACK_BYTES 2048
#define MOS_UMT__SCRATCH_SPACE_IN_BYTES 32
#define MOS_UMT__RUN_THRESHOLD_MILLI 300
// A uthread that has run longer than this without a wait should yield when
// others wait for its OS thread.
#define MOS_UMT__RUN_OPTIMUM_MILLI 5
// OS threads of one thread-pool scheduler.
#define MOS_UMT__MAX_OS_THRDS 32

// ---- Types --------------------------------------------------------------------

typedef MosJmpBuf MosUmt_Context;

#define MOS_UMT_STATE__TABLE(X) \
    X(INIT, 0)                  \
    X(TRAMPOLINE, 1)            \
    X(RUNNING, 2)               \
    X(READY, 3)                 \
    X(PREPARE_TO_SUSPEND, 4)    \
    X(SUSPENDED, 5)             \
    X(PREPARE_TO_DELETE, 6)     \
    X(YIELD, 7)                 \
    X(DEAD, 8)

typedef enum MosUmtState : UINT32 {
#define MOS_UMT_STATE__ENUMERATOR(name, value) MOS_UMT_STATE__##name = (value),
    MOS_UMT_STATE__TABLE(MOS_UMT_STATE__ENUMERATOR)
#undef MOS_UMT_STATE__ENUMERATOR
    MOS_UMT_STATE__LAST = 9,
} MosUmtState;

// "MOS_UMT_STATE__RUNNING" and so on; "UMT_STATE_UNKNOWN" past the end.
const CHAR_A *mosUmt_StateToStr(UINT32 state);

typedef enum UserContextSematicsType : UINT32 {
    USER_CONTEXT__USER_CONTEXT = 0,
    USER_CONTEXT__TIME_LIMIT_TICKS = 1,
} UserContextSematicsType;

struct _MosUmt;
typedef struct _MosUmt *HMosUmt_UThread;
#define MOS_UMT__INVALID_HANDLE ((HMosUmt_UThread)0)

typedef void (*PMosUmt_StartFunc)(void *pArg);

// The node by which a uthread sits on one scheduler queue or wait list.
MOS_DLIST__TYPEDEF_BASIC_NODE(MosUmt_UThreadListNode);
MOS_DLIST__TYPEDEF_ANCHOR(MosUmt_UThreadListAnchor, MosUmt_UThreadListNode);

// Class membership (the class module owns classes and their ids; the record
// only carries the link and the id types).
struct _MosUmtClass;
typedef struct _MosUmtClassId {
    UINT32 opaqueLow;  // index into the class array
    UINT32 opaqueHigh; // magic of a valid id
} MosUmtClassId;
MOS_DLIST__TYPEDEF_NODE(MosUmtClassListNode, struct _MosUmtClass *);
MOS_DLIST__TYPEDEF_ANCHOR(MosUmtClassListAnchor, MosUmtClassListNode);

// Per-uthread statistics; none are kept.
typedef struct _MosUmtUthreadStats {
} MosUmtUthreadStats;

// ---- Scheduler and allocator operation tables -------------------------------

struct _MosUmt_Sched;
// Makes a READY uthread runnable; callable from any OS thread.
typedef void (*PMosUmtSched_SchedCK)(struct _MosUmt_Sched *pSched, HMosUmt_UThread hUmt);
// Runs on the OS thread of a uthread that has just saved its context (or of
// a base loop); switches to the next uthread or to the thread's base
// context. Never returns.
typedef void (*PMosUmtSched_SuspendCK)(struct _MosUmt_Sched *pSched);
// TRUE when other uthreads wait for the calling OS thread.
typedef BOOL (*PMosUmtSched_ShouldYieldCK)(void);
typedef Mos_RC (*PMosUmtSched_ResizeCK)(struct _MosUmt_Sched *pSched, UINT32 numOfThrds);
typedef void (*PMosUmtSched_SetStuckThreshCK)(struct _MosUmt_Sched *pSched, UINT64 threshInMilli);

typedef struct _MosUmt_Sched {
    PMosUmtSched_SchedCK pSchedCK;
    PMosUmtSched_SuspendCK pSuspendCK;
    PMosUmtSched_ShouldYieldCK pShouldYieldCK;
    PMosUmtSched_ResizeCK pResizeCK;                 // may be NULL
    PMosUmtSched_SetStuckThreshCK pSetStuckThreshCK; // may be NULL
} MosUmt_Sched;

struct _MosUmt_Allocator;
// A block whose record is in state TRAMPOLINE, or NULL when none is free.
typedef HMosUmt_UThread (*PMosUmtAllocate)(struct _MosUmt_Allocator *pAllocator);
// Takes back the block of a DEAD uthread.
typedef void (*PMosUmtFree)(struct _MosUmt_Allocator *pAllocator, HMosUmt_UThread hUmt);
// Free blocks; MOS_UMT__UNLIMITED_ENTRIES when there is no limit.
typedef UINT32 (*PMosUmtGetNumOfAvailableEntries)(struct _MosUmt_Allocator *pAllocator);

#define MOS_UMT__UNLIMITED_ENTRIES 0xFFFFFFFFu

typedef struct _MosUmt_Allocator {
    PMosUmtAllocate pAllocFunc;
    PMosUmtFree pFreeFunc;
    PMosUmtGetNumOfAvailableEntries pNumOfFreeEntries;
} MosUmt_Allocator;

// Special values accepted where a scheduler or an allocator is passed; NULL
// names the manager's default.
#define MOS_UMT_SCHED__FOREIGN ((MosUmt_Sched *)1)
#define MOS_UMT_ALLOCATOR__DYNAMIC ((MosUmt_Allocator *)2)

// ---- The uthread record -------------------------------------------------------

typedef struct _MosUmt {
    MosUmt_UThreadListNode node; // on one scheduler queue or wait list at a time
    PMosUmt_StartFunc pStartFunc;
    UINT64 debugInfo;            // a free tag of the owner, shown in debug output
    union {
        void *pArg; // the routine's argument, until it has started
        // Per-wait context of the timed waits once the routine runs.
        UINT64 scratchSpace[MOS_UMT__SCRATCH_SPACE_IN_BYTES / sizeof(UINT64)];
    };
    MosUmt_Allocator *pAllocator; // owns the block
    MosUmt_Sched *pSched;         // where the uthread is made runnable
    MosTimer_Req timerReq;        // armed by timed waits
    MosFastlock_Base *pSuspendLock; // held at the last suspension; NULL while running
    void *pEndStack;              // the block's start, the low end of the stack
    MosUmt_Context umtEntry;      // the context in which the routine starts
    MosUmt_Context *pUmtLastSuspend; // where the uthread continues when it next runs
    // How to wake the joiner: a join record of a joining uthread, or the
    // address of an OS thread's join record with bit 0 set.
    void *pJoinerSem;
    UINT32 joinRef;     // 2: joinable and not joined yet; 0: detached (atomic)
    MosUmtState state;
    int valgrindStackId; // 0: no memory-checker registration
    UINT32 suspendNum;
    BOOL bImportant;     // placement hint for the schedulers
    BOOL bCommonSuspend; // in a routine idle wait: left out of backtrace dumps
    MosTicks_Cnt resumeTicks; // thread tick at the last resumption
    UserContextSematicsType userContextType;
    union {
        void *pUserContext;
        MosTicks_Cnt timeLimitTick; // 0: no deadline
    } userContext;
    GenericListNode dynamicUmtListNode; // in the dynamic allocator's list of live blocks
    GenericListNode activeUmtListNode;  // in the manager's list of live uthreads
    MosUmtClassListNode classRefNode;
    UINT32 idInClass; // drives soft-affinity placement
    MosUmtUthreadStats stats;
    void *pMit; // the continuation task the uthread runs now
} MosUmt;

static inline MosUmt *mosUmt_FromNode(MosUmt_UThreadListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, MosUmt, node);
}

// A context of a scheduler's base loop, which runs no uthread, with the
// stack it was saved on (the address sanitizer must be told which stack a
// switch lands on).
typedef struct _MosUmt_BaseContext {
    MosUmt_Context ctx;
    const void *pStackBottom;
    size_t stackSize;
} MosUmt_BaseContext;

typedef void (*PMosUmt_ClassInitFunc)(void);

// ---- Manager --------------------------------------------------------------------

// Starts the scheduler layer (panics unless it starts), makes the foreign
// scheduler and a dynamic allocator of 32 KiB blocks with guard pages the
// defaults, sets the run threshold (300 ms, no panic) and the yield optimum
// (5 ms), then calls classInitFunc (may be NULL). The tick layer, the object
// registry and the OS-thread layer must be up.
void mosUmtMgr_Init(PMosUmt_ClassInitFunc classInitFunc);
// Stops what mosUmtMgr_Init started; no uthread may be alive.
void mosUmtMgr_Destroy(void);
// Replaces either default when the argument is not NULL.
void mosUmtMgr_SetDefaults(MosUmt_Sched *pNewSched, MosUmt_Allocator *pNewAllocator);
// Kept for the operator; nothing in the runtime acts on it.
void mosUmtMgr_SetRunThreshTicks(MosTicks_Cnt threshTicks, BOOL bShouldPanic);
MosUmt_Sched *mosUmt_GetDefaultScheduler(void);
MosUmt_Allocator *mosUmt_GetDefaultAllocator(void);
// The scheduler or allocator a caller's argument names (NULL: the default;
// the special values: the foreign scheduler, the dynamic allocator).
MosUmt_Sched *mosUmtMgr_ResolveSched(MosUmt_Sched *pSched);
MosUmt_Allocator *mosUmtMgr_ResolveAllocator(MosUmt_Allocator *pAllocator);
// Free blocks of the allocator (NULL: the default).
UINT32 mosUmt_GetNumOfAvailableThreads(MosUmt_Allocator *pAllocator);

// ---- Creation and joining ---------------------------------------------------

// A new uthread running pStartFunc(pArg) on pSched with a block of pAlloc;
// NULL (traced "Failed creating UMT") when the allocator has no block. On
// the foreign scheduler the routine runs inside this call until it first
// waits. A detached uthread's handle may be gone by the time it is returned.
HMosUmt_UThread mosUmt_CreateUThreadEx(PMosUmt_StartFunc pStartFunc, void *pArg, MosUmt_Sched *pSched,
                                       MosUmt_Allocator *pAlloc, BOOL bJoinable, MosUmtClassId classId);
// The same; a uthread creator's user context is copied to the new uthread.
HMosUmt_UThread mosUmt_CreateUThreadExInheritUserContext(PMosUmt_StartFunc pStartFunc, void *pArg,
                                                         MosUmt_Sched *pSched, MosUmt_Allocator *pAlloc,
                                                         BOOL bJoinable, MosUmtClassId classId);
// Joinable, on the default scheduler and allocator.
HMosUmt_UThread mosUmt_CreateUThread(PMosUmt_StartFunc pStartFunc, void *pArg, MosUmtClassId classId);
// From a uthread: waits until the joinable hUmt has ended and frees its block.
void mosUmt_JoinUThread(HMosUmt_UThread hUmt);
// The same from an OS thread that runs no uthread.
void mosUmt_JoinSync(HMosUmt_UThread hUmt);

// ---- The running uthread ------------------------------------------------------
// All of these panic when no uthread runs on the calling OS thread, except
// the NoAssert forms.

HMosUmt_UThread mosUmt_GetUThreadHdl(void);
// NULL unless a uthread in state RUNNING runs on this OS thread.
HMosUmt_UThread mosUmt_GetUThreadHdlNoAssert(void);
// Lets every uthread queued for this OS thread run first.
void mosUmt_Yield(void);
// TRUE when the uthread has run past the yield optimum since its last
// resumption and other uthreads wait for its OS thread; past the optimum
// with none waiting the measurement restarts.
BOOL mosUmt_ShouldYield(void);
void mosUmt_YieldIfShould(void);
BOOL mosUmt_CurrentSchedulerHasWaiters(void);
// Sleeps one period of timer queue qID (the timer layer must be up).
void mosUmt_SleepByQ(MosTimerQ_ID qID);
void mosUmt_SetMyDebugInfo(UINT64 debugInfo);
UINT64 mosUmt_GetMyDebugInfo(void);
void mosUmt_SetDebugInfo(HMosUmt_UThread hUmt, UINT64 debugInfo);
UINT64 mosUmt_GetDebugInfo(HMosUmt_UThread hUmt);
void mosUmt_SetImportant(BOOL bImportant);
// Name of the uthread's class (static text of the class table), "" when it
// belongs to none.
const CHAR_A *mosUmt_GetClassName(HMosUmt_UThread hUmt);
BOOL mosUmt_GetImportant(HMosUmt_UThread hUmt);
void mosUmt_SetCommonSuspend(BOOL bCommon);
UINT32 mosUmt_GetCurSuspendCnt(void);
// The uthread's statistics container (owned by the uthread).
MosUmtUthreadStats *mosUmt_GetUThreadStats(HMosUmt_UThread hUmt);
// The continuation task the running uthread runs; the getter answers NULL
// outside a uthread.
void mosUmt_SetCurrMit(void *pMit);
void *mosUmt_GetCurrMit(void);

// User context: one word that is either an owner's pointer or a deadline in
// ticks. The pointer forms panic unless the type is USER_CONTEXT__USER_CONTEXT,
// the tick forms unless it is USER_CONTEXT__TIME_LIMIT_TICKS.
void mosUmt_SetUserContext(void *pUserContext);
void *mosUmt_GetUserContext(void);
void mosUmt_SetTimeLimitTick(MosTicks_Cnt timeLimitTick);
MosTicks_Cnt mosUmt_GetTimeLimitTick(void);
UserContextSematicsType mosUmt_GetUserContextSematicsType(void);
#define MOS_UMT__NO_TIME_LIMIT_MILLI 0xFFFFFFFFu
// Makes the context a deadline of now + millis (none for
// MOS_UMT__NO_TIME_LIMIT_MILLI).
void mosUmt_SetTimeLimitMilli(UINT32 millis);
// Milliseconds left until the deadline: MOS_TICKS__NO_DEADLINE_BUDGET without
// a deadline or for a pointer context, 0 once it has passed.
UINT64 mosUmt_GetTimeLimitMilliBudget(void);

// ---- Scheduling primitives (schedulers and wait objects) ---------------------

// Suspends the calling uthread. pLock must be the one fast lock the OS
// thread holds; it is released once the uthread has left the OS thread, and
// held again when this returns, after someone resumed the uthread. waitType
// is counted by the OS-thread layer; pObj names the wait object.
void mosUmt_SuspendUThread(MosFastlock_Base *pLock, MosOsThrd_UmtWaitType waitType, void *pObj);
// SUSPENDED to READY, handed to the uthread's scheduler; any OS thread.
void mosUmt_ResumeUThread(HMosUmt_UThread hUmt);
void mosUmt_Sched(HMosUmt_UThread hUmt);
// SUSPENDED to READY and run at once on the calling OS thread through the
// foreign scheduler, until it suspends.
void mosUmt_ResumeNow(HMosUmt_UThread hUmt);
// Switches to a READY uthread (inline, below).
[[noreturn]] static inline void mosUmt_JumpTo(HMosUmt_UThread hUmt);
// A base loop saves where it continues in two steps: this call, on the stack
// the context will be saved on, then mos_Setjmp(&pBase->ctx). After each
// return of 1 the loop runs mosUmt_SwitchIn first.
void mosUmt_BaseContextPrepare(MosUmt_BaseContext *pBase);
// Switches to a base context of the calling OS thread (inline, below).
[[noreturn]] static inline void mosUmt_JumpToBase(const MosUmt_BaseContext *pBase);
// First step of every code path that gained an OS thread from a uthread
// that left it: completes that uthread's suspension, yield or end.
void mosUmt_FinalizeSuspend(void);
void mosUmt_StartTickSampling(HMosUmt_UThread hUmt);
void mosUmt_EndTickSampling(HMosUmt_UThread hUmt);

// Accessors of the calling OS thread's uthread state.
MosUmt_Sched *mosUmt_GetCurSched(void);
void mosUmt_SetCurSched(MosUmt_Sched *pSched);
void *mosUmt_GetCurSchedThrd(void);
void mosUmt_SetCurSchedThrd(void *pSchedThrd);
// Both of the above in one read: the scheduler, with its record of this OS
// thread in *ppSchedThrd.
MosUmt_Sched *mosUmt_GetCurSchedAndThrd(void **ppSchedThrd);
// Where the waits of uthreads on this OS thread are counted: the umtWaits
// array of its MosOsThrd, which only this thread may write (NULL: through
// mosOsThrd_UpdateUmtWaits, for threads that share the layer's record).
void mosUmt_SetCurWaitCounters(UINT64 *pUmtWaits);
// Returns the previous value.
HMosUmt_UThread mosUmt_SetCurUmt(HMosUmt_UThread hUmt);
// The uthread of this OS thread whatever its state (during a switch: the one
// that left).
HMosUmt_UThread mosUmt_GetNoStateCheck(void);

// Address-sanitizer bookkeeping of a switch. mosUmt_SwitchOut names where the
// sanitizer keeps the state of the context about to be left (a local of the
// frame that saved it; NULL when that context never runs again);
// mosUmt_SwitchIn is the first call after a saved context is resumed, with
// that local. mosUmt_SwitchStart tells the sanitizer that the OS thread is
// about to leave its stack for [pBottom, pBottom + size); the state of the
// context being left goes to the slot named by the last mosUmt_SwitchOut.
// All three do nothing in other builds.
#if defined(__SANITIZE_ADDRESS__)
void mosUmt_SwitchOut(void **ppFakeStack);
void mosUmt_SwitchIn(void *pFakeStack);
void mosUmt_SwitchStart(const void *pBottom, size_t size);
#else
static inline void mosUmt_SwitchOut(void **) {}
static inline void mosUmt_SwitchIn(void *) {}
static inline void mosUmt_SwitchStart(const void *, size_t) {}
#endif

// The switches are inline: a call into them would put a return address on
// the processor's return-prediction stack that no return ever takes, and
// the resumed uthread would pay mispredicted returns for it (see
// mos_SaveAndCall).
static inline void mosUmt_JumpTo(HMosUmt_UThread hUmt)
{
    MOS_ASSERT(hUmt->state == MOS_UMT_STATE__READY);
    mosUmt_SwitchStart(hUmt->pEndStack, (size_t)((UINT8 *)hUmt - (UINT8 *)hUmt->pEndStack));
    mos_Longjmp(hUmt->pUmtLastSuspend, 1);
}

static inline void mosUmt_JumpToBase(const MosUmt_BaseContext *pBase)
{
    mosUmt_SwitchStart(pBase->pStackBottom, pBase->stackSize);
    mos_Longjmp(&pBase->ctx, 1);
}

// ---- Debugging ------------------------------------------------------------------

// The frame chain of a suspended uthread from its saved context, as panic
// records titled "Backtrace of UMT <handle>"; MOS_RC__ERROR when it has
// never suspended.
Mos_RC mosUmt_LastSuspendBackTrace(HMosUmt_UThread hUmt);
// The same for every READY or SUSPENDED uthread not in a routine idle wait
// (the panic path calls it with the schedulers paused).
void mosUmt_BackTraceAllNotRunning(void);

// ---- Blocks (allocators) ------------------------------------------------------

// Builds the record at the top of a fresh block of memSize bytes (which must
// exceed the record by more than MOS_UMT__MIN_STACK_BYTES) and its entry
// context; returns it in state TRAMPOLINE.
HMosUmt_UThread mosUmt_Init(void *pUmtMem, UINT64 memSize);
// Takes a block prepared earlier (record DEAD or TRAMPOLINE) back to
// TRAMPOLINE without preparing it again.
HMosUmt_UThread mosUmt_Reuse(void *pUmtMem, UINT64 memSize);
// The stack of a block: [pEndStack, top).
void *mosUmt_StackTop(HMosUmt_UThread hUmt);
