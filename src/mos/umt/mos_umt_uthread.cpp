// The switch protocol. Every other file that switches (the base loops of
// the schedulers in mos_umt_sched_thrd.cpp and mos_umt_sched_foreign.cpp, the
// Linux side in usr/linux/umt/mos_umt_uthread.cpp) follows this account and
// points here.
//
// 1. Whoever runs next finishes the suspension of the previous uthread. A
//    uthread that leaves its OS thread never finishes its own suspension: it
//    sets its state (PREPARE_TO_SUSPEND with its wait list's fast lock held,
//    YIELD, or PREPARE_TO_DELETE) and hands the OS thread to its scheduler
//    (mosUmt_SuspendIntrn calls pSuspendCK through mos_SaveAndCall, on its own
//    stack). The scheduler jumps to the next READY uthread or to its base
//    loop, and the first thing that code does, on the new stack, is
//    mosUmt_FinalizeSuspend: the uthread that left (still the OS thread's
//    pUmt) becomes SUSPENDED and its lock is released (a wait), is queued
//    again (a yield), or gives its block back or wakes its joiner (an end).
//    Only then may a waker find it, so a uthread is never resumed while it
//    still runs on its old stack. The three places that gain an OS thread
//    this way are mosUmt_StartFunc (a fresh uthread), the return from
//    mos_SaveAndCall in mosUmt_SuspendIntrn (a resumed one) and the return of
//    1 from mos_Setjmp in a scheduler's base loop.
// 2. Thread-local state is read only through accessors that cannot be inlined
//    (mosUmt_Tls and the mosUmt_GetCur.../SetCur... calls, noipa on the Linux
//    side). A uthread may go on on another OS thread after any switch, and
//    an address of a thread-local computed before it would still name the
//    old thread's copy: after a switch the record is read again
//    (mosUmt_SuspendIntrn takes pNowTls, never its pTls of before).
// 3. Under the address sanitizer every switch is announced, since it cannot
//    see a stack change made by a long jump: before leaving a context,
//    mosUmt_SwitchOut names the local that keeps that context's fake-stack
//    state (NULL for a context that never runs again, an ending uthread);
//    mosUmt_JumpTo / mosUmt_JumpToBase call mosUmt_SwitchStart with the
//    bounds of the stack they land on (a uthread's block, or the base stack
//    recorded by mosUmt_BaseContextPrepare); and the first call on the
//    landing side is mosUmt_SwitchIn with its own saved local, before
//    mosUmt_FinalizeSuspend. In other builds the three calls are empty.
#include "umt/mos_umt_uthread.h"

#include <cstdio>
#include <cstring>

#include "mos_assert.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_dynamic_allocator.h"
#include "umt/mos_umt_sched_foreign.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/umt/mos_umt_uthread.h"
#include "usr/mos_debug.h"
#include "usr/mos_trace.h"

#define MOS_UMT__LOCK_CLASS ((MosContentionId)100)
#define MOS_UMT__JOIN_REF_JOINABLE 2

// ---- Manager --------------------------------------------------------------------

typedef struct _MosUmt_Mgr {
    MosUmt_SchedForeign schedForeign;
    MosUmt_DynamicAllocator dynamicAlloc;
    MosUmt_Sched *pDefSched;
    MosUmt_Allocator *pDefAllocator;
    MosTicks_Cnt umtRunThreshTicks;
    BOOL umtShouldPanicOnThreshTicks;
    MosTicks_Cnt umtRunOptimumTicks;
    MosFastlock_Base activeListLock;
    GenericListAnchor activeList; // every uthread from creation to death
} MosUmt_Mgr;

static MosUmt_Mgr umtMgr_G;

// How a joining uthread waits for the end of another.
typedef struct _MosUmt_UmtJoiner {
    MosFastlock_Base lock;
    HMosUmt_UThread hJoiner;
    BOOL bWakeup;
} MosUmt_UmtJoiner;

// A private timed sleep.
typedef struct _MosUmt_Sleeper {
    MosFastlock_Base lock;
    BOOL bExpired;
} MosUmt_Sleeper;

static const CHAR_A *const mosUmtStateStr_G[] = {
#define MOS_UMT_STATE__STRING(name, value) "MOS_UMT_STATE__" #name,
    MOS_UMT_STATE__TABLE(MOS_UMT_STATE__STRING)
#undef MOS_UMT_STATE__STRING
};
static_assert(MOS_ARRAY_SIZE(mosUmtStateStr_G) == MOS_UMT_STATE__LAST, "one name per state");

const CHAR_A *mosUmt_StateToStr(UINT32 state)
{
    return state < MOS_UMT_STATE__LAST ? mosUmtStateStr_G[state] : "UMT_STATE_UNKNOWN";
}

void mosUmtMgr_Init(PMosUmt_ClassInitFunc classInitFunc)
{
    Mos_RC rc = mosUmtSchedThrdLayer_Init();
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    memset(static_cast<void *>(&umtMgr_G), 0, sizeof(umtMgr_G));
    mosFastlock_Create(&umtMgr_G.activeListLock, MOS_UMT__LOCK_CLASS);
    mosUmtSchedForeign_Create(&umtMgr_G.schedForeign);
    umtMgr_G.pDefSched = &umtMgr_G.schedForeign.base;
    mosUmtDynamicAllocator_Create(&umtMgr_G.dynamicAlloc, MOS_UMT__DEFAULT_UMT_SIZE, MOS_UMT__DEFAULT_GUARD_PAGE);
    umtMgr_G.pDefAllocator = &umtMgr_G.dynamicAlloc.allocator;
    mosUmtMgr_SetRunThreshTicks(mosTicks_MillisToTicks(MOS_UMT__RUN_THRESHOLD_MILLI), FALSE);
    umtMgr_G.umtRunOptimumTicks = mosTicks_MillisToTicks(MOS_UMT__RUN_OPTIMUM_MILLI);
    MOS_DLIST__RESET_LIST(&umtMgr_G.activeList);
    if (classInitFunc != nullptr) {
        classInitFunc();
    }
}

void mosUmtMgr_Destroy(void)
{
    mosUmtSchedForeign_Destroy(&umtMgr_G.schedForeign);
    mosUmtSchedThrdLayer_Destroy();
    mosUmtDynamicAllocator_Destroy(&umtMgr_G.dynamicAlloc);
    MOS_ASSERT(MOS_DLIST__IS_EMPTY(&umtMgr_G.activeList));
    mosUmtClassMgr_Fini();
    mosFastlock_Destroy(&umtMgr_G.activeListLock);
    memset(static_cast<void *>(&umtMgr_G), 0, sizeof(umtMgr_G));
}

void mosUmtMgr_SetDefaults(MosUmt_Sched *pNewSched, MosUmt_Allocator *pNewAllocator)
{
    if (pNewSched != nullptr) {
        umtMgr_G.pDefSched = mosUmtMgr_ResolveSched(pNewSched);
    }
    if (pNewAllocator != nullptr) {
        umtMgr_G.pDefAllocator = mosUmtMgr_ResolveAllocator(pNewAllocator);
    }
}

void mosUmtMgr_SetRunThreshTicks(MosTicks_Cnt threshTicks, BOOL bShouldPanic)
{
    umtMgr_G.umtRunThreshTicks = threshTicks;
    umtMgr_G.umtShouldPanicOnThreshTicks = bShouldPanic;
}

MosUmt_Sched *mosUmt_GetDefaultScheduler(void)
{
    return umtMgr_G.pDefSched;
}

MosUmt_Allocator *mosUmt_GetDefaultAllocator(void)
{
    return umtMgr_G.pDefAllocator;
}

MosUmt_Sched *mosUmtMgr_ResolveSched(MosUmt_Sched *pSched)
{
    if (pSched == nullptr) {
        return umtMgr_G.pDefSched;
    }
    return pSched == MOS_UMT_SCHED__FOREIGN ? &umtMgr_G.schedForeign.base : pSched;
}

MosUmt_Allocator *mosUmtMgr_ResolveAllocator(MosUmt_Allocator *pAllocator)
{
    if (pAllocator == nullptr) {
        return umtMgr_G.pDefAllocator;
    }
    return pAllocator == MOS_UMT_ALLOCATOR__DYNAMIC ? &umtMgr_G.dynamicAlloc.allocator : pAllocator;
}

UINT32 mosUmt_GetNumOfAvailableThreads(MosUmt_Allocator *pAllocator)
{
    pAllocator = mosUmtMgr_ResolveAllocator(pAllocator);
    return pAllocator->pNumOfFreeEntries(pAllocator);
}

// ---- Blocks ---------------------------------------------------------------------

// The record sits at the top of the block, aligned as a stack top must be.
static MosUmt *mosUmt_RecordOf(void *pUmtMem, UINT64 memSize)
{
    uintptr_t record = (uintptr_t)pUmtMem + memSize - sizeof(MosUmt);
    return (MosUmt *)(record & ~(uintptr_t)15);
}

void *mosUmt_StackTop(HMosUmt_UThread hUmt)
{
    return hUmt;
}

HMosUmt_UThread mosUmt_Init(void *pUmtMem, UINT64 memSize)
{
    MOS_ASSERT(memSize > (sizeof(MosUmt) + MOS_UMT__MIN_STACK_BYTES));
    MosUmt *pUmt = mosUmt_RecordOf(pUmtMem, memSize);
    memset(static_cast<void *>(pUmt), 0, sizeof(*pUmt));
    pUmt->pEndStack = pUmtMem;
    pUmt->state = MOS_UMT_STATE__INIT;
    // Idle, so that an abort of a wait that never armed it is well defined.
    mosTimerReq_Init(&pUmt->timerReq, nullptr);
    mosUmt_PrepareEntry(pUmt);
    pUmt->state = MOS_UMT_STATE__TRAMPOLINE;
    return pUmt;
}

HMosUmt_UThread mosUmt_Reuse(void *pUmtMem, UINT64 memSize)
{
    MosUmt *pUmt = mosUmt_RecordOf(pUmtMem, memSize);
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__TRAMPOLINE || pUmt->state == MOS_UMT_STATE__DEAD);
    MOS_ASSERT(pUmt->pEndStack == pUmtMem);
    pUmt->state = MOS_UMT_STATE__TRAMPOLINE;
    return pUmt;
}

static void mosUmt_ChangeState(MosUmt *pUmt, UINT32 state)
{
    if (state > MOS_UMT_STATE__DEAD) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Warning: invalid state %d", (int)state);
        return;
    }
    pUmt->state = (MosUmtState)state;
}

// ---- Creation -------------------------------------------------------------------

static void mosUmt_SetCreationContext(MosUmt *pUmt, BOOL bInheritUserContext)
{
    MosUmt *pCreator = mosUmt_GetUThreadHdlNoAssert();
    if (bInheritUserContext && pCreator != nullptr) {
        pUmt->userContextType = pCreator->userContextType;
        pUmt->userContext = pCreator->userContext;
    } else {
        pUmt->userContextType = USER_CONTEXT__USER_CONTEXT;
        pUmt->userContext.pUserContext = nullptr;
    }
}

static HMosUmt_UThread mosUmt_CreateIntrn(PMosUmt_StartFunc pStartFunc, void *pArg, MosUmt_Sched *pSched,
                                          MosUmt_Allocator *pAlloc, BOOL bJoinable, MosUmtClassId classId,
                                          BOOL bInheritUserContext)
{
    MOS_ASSERT(pStartFunc != nullptr);
    pSched = mosUmtMgr_ResolveSched(pSched);
    pAlloc = mosUmtMgr_ResolveAllocator(pAlloc);
    MosUmt *pUmt = pAlloc->pAllocFunc(pAlloc);
    if (pUmt == nullptr) {
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Failed creating UMT");
        return nullptr;
    }
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__TRAMPOLINE);
    {
        MosFastlockGuard guard(&umtMgr_G.activeListLock);
        MOS_DLIST__ADD_NODE_AT_TAIL(&umtMgr_G.activeList, &pUmt->activeUmtListNode);
    }
    pUmt->pAllocator = pAlloc;
    pUmt->pSched = pSched;
    pUmt->pStartFunc = pStartFunc;
    pUmt->pArg = pArg;
    pUmt->pUmtLastSuspend = &pUmt->umtEntry;
    pUmt->joinRef = bJoinable ? MOS_UMT__JOIN_REF_JOINABLE : 0;
    pUmt->pJoinerSem = nullptr;
    pUmt->pSuspendLock = nullptr;
    // A reused block must not show its previous life.
    pUmt->debugInfo = 0;
    pUmt->suspendNum = 0;
    pUmt->pMit = nullptr;
    // Membership first: soft-affinity placement reads idInClass. An unknown
    // class is traced and leaves the uthread in no class.
    (void)mosUmtClass_AddToClass(classId, &pUmt->classRefNode, &pUmt->idInClass);
    mosUmt_SetCreationContext(pUmt, bInheritUserContext);
    pUmt->state = MOS_UMT_STATE__SUSPENDED;
    pUmt->bImportant = FALSE;
    pUmt->bCommonSuspend = FALSE;
    mosUmt_Sched(pUmt);
    return pUmt;
}

HMosUmt_UThread mosUmt_CreateUThreadEx(PMosUmt_StartFunc pStartFunc, void *pArg, MosUmt_Sched *pSched,
                                       MosUmt_Allocator *pAlloc, BOOL bJoinable, MosUmtClassId classId)
{
    return mosUmt_CreateIntrn(pStartFunc, pArg, pSched, pAlloc, bJoinable, classId, FALSE);
}

HMosUmt_UThread mosUmt_CreateUThreadExInheritUserContext(PMosUmt_StartFunc pStartFunc, void *pArg,
                                                         MosUmt_Sched *pSched, MosUmt_Allocator *pAlloc,
                                                         BOOL bJoinable, MosUmtClassId classId)
{
    return mosUmt_CreateIntrn(pStartFunc, pArg, pSched, pAlloc, bJoinable, classId, TRUE);
}

HMosUmt_UThread mosUmt_CreateUThread(PMosUmt_StartFunc pStartFunc, void *pArg, MosUmtClassId classId)
{
    return mosUmt_CreateIntrn(pStartFunc, pArg, nullptr, nullptr, TRUE, classId, FALSE);
}

static void mosUmt_FinalizeSuspendOn(MosUmt_Tls *pTls);

// The uthread has just gained the OS thread of pTls: it runs from now on.
static void mosUmt_BecomeRunning(MosUmt_Tls *pTls, MosUmt *pUmt)
{
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__READY);
    pUmt->state = MOS_UMT_STATE__RUNNING;
    pTls->pUmt = pUmt;
    pUmt->resumeTicks = mosUmt_SampleThreadTick(pTls);
}

[[noreturn]] void mosUmt_StartFunc(void *pArg)
{
    MosUmt *pUmt = static_cast<MosUmt *>(pArg);
    mosUmt_SwitchIn(nullptr);
    MosUmt_Tls *pTls = mosUmt_Tls();
    mosUmt_FinalizeSuspendOn(pTls);
    mosUmt_BecomeRunning(pTls, pUmt);
    pUmt->pStartFunc(pUmt->pArg);
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__RUNNING);
    MOS_ASSERT(mosUmt_Tls()->pUmt == pUmt);
    pUmt->state = MOS_UMT_STATE__PREPARE_TO_DELETE;
    // The block is given back by whatever runs next on this OS thread.
    mosUmt_SwitchOut(nullptr);
    MosUmt_Sched *pSched = mosUmt_Tls()->pSched;
    pSched->pSuspendCK(pSched);
    MOS_PANIC("a scheduler returned to an ended uthread");
}

// ---- Ending and joining ---------------------------------------------------------

static void mosUmt_Free(MosUmt *pUmt)
{
    mosUmt_ChangeState(pUmt, MOS_UMT_STATE__DEAD);
    pUmt->pStartFunc = nullptr;
    pUmt->pArg = nullptr;
    pUmt->pJoinerSem = nullptr;
    {
        MosFastlockGuard guard(&umtMgr_G.activeListLock);
        MOS_DLIST__REMOVE_NODE(&umtMgr_G.activeList, &pUmt->activeUmtListNode);
    }
    mosUmtClass_DelFromClass(&pUmt->classRefNode);
    pUmt->pAllocator->pFreeFunc(pUmt->pAllocator, pUmt);
}

// The joiner's record may vanish as soon as it sees bWakeup: nothing of it
// is touched after the lock is released. A joining uthread is resumed only
// after that, so that on the foreign scheduler it can run here at once
// without finding its own lock held.
// An OS thread that runs no uthread joins through a tagged MosOsw_Joiner.
static void mosUmt_WakeJoiner(void *pJoinerSem)
{
    MosOsw_Joiner *pSyncJoiner = mosOSWJoiner_FromTag(pJoinerSem);
    if (pSyncJoiner != nullptr) {
        mosOSWJoiner_Wake(pSyncJoiner, MOS_RC__SUCCESS);
        return;
    }
    MosUmt_UmtJoiner *pJoiner = static_cast<MosUmt_UmtJoiner *>(pJoinerSem);
    mosFastlock_Acquire(&pJoiner->lock);
    pJoiner->bWakeup = TRUE;
    HMosUmt_UThread hJoiner = pJoiner->hJoiner;
    mosFastlock_Release(&pJoiner->lock);
    mosUmt_ResumeUThread(hJoiner);
}

static void mosUmt_DeleteDone(MosUmt *pUmt)
{
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__PREPARE_TO_DELETE);
    MOS_ASSERT(pUmt != mosUmt_Tls()->pUmt);
    MOS_ASSERT(pUmt->pSuspendLock == nullptr);
    if (__atomic_load_n(&pUmt->joinRef, __ATOMIC_SEQ_CST) == 0) {
        mosUmt_Free(pUmt);
        return;
    }
    UINT32 prevRef = __atomic_fetch_sub(&pUmt->joinRef, 1, __ATOMIC_SEQ_CST);
    if (prevRef == MOS_UMT__JOIN_REF_JOINABLE) {
        return; // the joiner has not come yet; it frees the block
    }
    MOS_ASSERT(prevRef == 1);
    void *pJoinerSem = pUmt->pJoinerSem;
    MOS_ASSERT(pJoinerSem != nullptr);
    mosUmt_WakeJoiner(pJoinerSem);
}

void mosUmt_JoinUThread(HMosUmt_UThread pUmtToJoin)
{
    MOS_ASSERT(pUmtToJoin->joinRef != 0);
    MosUmt_UmtJoiner joiner;
    mosFastlock_Create(&joiner.lock, MOS_UMT__LOCK_CLASS);
    joiner.hJoiner = mosUmt_GetUThreadHdl();
    joiner.bWakeup = FALSE;
    mosFastlock_Acquire(&joiner.lock);
    pUmtToJoin->pJoinerSem = &joiner;
    UINT32 prevRef = __atomic_fetch_sub(&pUmtToJoin->joinRef, 1, __ATOMIC_SEQ_CST);
    if (prevRef == MOS_UMT__JOIN_REF_JOINABLE) {
        while (!joiner.bWakeup) {
            mosUmt_SuspendUThread(&joiner.lock, MOS_OS_THRD__UMT_WAIT_TYPE__COND, pUmtToJoin);
        }
    } else {
        MOS_ASSERT(prevRef == 1);
    }
    mosFastlock_Release(&joiner.lock);
    mosFastlock_Destroy(&joiner.lock);
    mosUmt_DeleteDone(pUmtToJoin);
}

void mosUmt_JoinSync(HMosUmt_UThread pUmtToJoin)
{
    MOS_ASSERT(pUmtToJoin->joinRef != 0);
    MosOsw_Joiner joiner;
    mosOSWJoiner_Init(&joiner, MOS_UMT__LOCK_CLASS);
    pUmtToJoin->pJoinerSem = mosOSWJoiner_Tag(&joiner);
    UINT32 prevRef = __atomic_fetch_sub(&pUmtToJoin->joinRef, 1, __ATOMIC_SEQ_CST);
    if (prevRef == MOS_UMT__JOIN_REF_JOINABLE) {
        (void)mosOSWJoiner_Wait(&joiner);
        MOS_ASSERT(__atomic_load_n(&pUmtToJoin->joinRef, __ATOMIC_SEQ_CST) == 0);
    } else {
        MOS_ASSERT(prevRef == 1);
    }
    mosOSWJoiner_Destroy(&joiner);
    mosUmt_DeleteDone(pUmtToJoin);
}

// ---- Switching ------------------------------------------------------------------

// pTls is the calling OS thread's record.
static void mosUmt_FinalizeSuspendOn(MosUmt_Tls *pTls)
{
    MosUmt *pUmt = pTls->pUmt;
    if (pUmt == nullptr) {
        return;
    }
    pTls->pUmt = nullptr;
    MosFastlock_Base *pLock = pUmt->pSuspendLock;
    switch (pUmt->state) {
    case MOS_UMT_STATE__PREPARE_TO_SUSPEND:
        pUmt->state = MOS_UMT_STATE__SUSPENDED;
        mosFastlock_Release(pLock);
        break;
    case MOS_UMT_STATE__YIELD:
        pUmt->state = MOS_UMT_STATE__SUSPENDED;
        if (pLock != nullptr) {
            mosFastlock_Release(pLock);
        }
        mosUmt_ResumeUThread(pUmt);
        break;
    case MOS_UMT_STATE__PREPARE_TO_DELETE:
        mosUmt_DeleteDone(pUmt);
        break;
    default:
        MOS_PANIC(mosUmt_StateToStr(pUmt->state));
    }
}

void mosUmt_FinalizeSuspend(void)
{
    mosUmt_FinalizeSuspendOn(mosUmt_Tls());
}

// +1 or -1 uthreads of the OS thread of pTls waiting in waitType. A
// scheduler thread is the only writer of its own counters, which therefore
// need neither a call nor a locked addition.
static inline void mosUmt_CountWait(MosUmt_Tls *pTls, MosOsThrd_UmtWaitType waitType, BOOL bWait)
{
    MOS_ASSERT(waitType < MOS_OS_THRD__UMT_WAIT_TYPE__LAST);
    UINT64 *pCounters = pTls->pUmtWaits;
    if (pCounters == nullptr) {
        mosOsThrd_UpdateUmtWaits(waitType, bWait);
        return;
    }
    UINT64 *pCounter = &pCounters[waitType];
    __atomic_store_n(pCounter, __atomic_load_n(pCounter, __ATOMIC_RELAXED) + (bWait ? 1 : (UINT64)-1),
                     __ATOMIC_RELAXED);
}

// Leaves the OS thread of pTls until someone resumes the uthread: the part
// shared by waits (pLock held) and yields (no lock).
static void mosUmt_SuspendIntrn(MosUmt_Tls *pTls, MosUmt *pUmt, MosFastlock_Base *pLock,
                                MosOsThrd_UmtWaitType waitType)
{
    mosUmt_CountWait(pTls, waitType, TRUE);
    pUmt->pSuspendLock = pLock;
    MosUmt_Context ctx;
    pUmt->pUmtLastSuspend = &ctx;
    pUmt->suspendNum++;
    void *pFakeStack = nullptr;
    mosUmt_SwitchOut(&pFakeStack);
    MosUmt_Sched *pSched = pTls->pSched;
    // The scheduler runs in the place of this call and never returns from
    // it: it switches away, and whoever resumes ctx returns from the call.
    mos_SaveAndCall(&ctx, reinterpret_cast<PMosJmp_EntryFunc>(pSched->pSuspendCK), pSched);
    // Resumed, possibly on another OS thread: pTls may name the old one.
    mosUmt_SwitchIn(pFakeStack);
    MosUmt_Tls *pNowTls = mosUmt_Tls();
    mosUmt_FinalizeSuspendOn(pNowTls);
    pUmt->pSuspendLock = nullptr;
    mosUmt_CountWait(pNowTls, waitType, FALSE);
    if (pLock != nullptr) {
        mosFastlock_Acquire(pLock);
    }
    mosUmt_BecomeRunning(pNowTls, pUmt);
}

void mosUmt_SuspendUThread(MosFastlock_Base *pLock, MosOsThrd_UmtWaitType waitType, void *pObj)
{
    (void)pObj;
    // Not mosUmt_GetUThreadHdl: a yielder has already left RUNNING.
    MosUmt_Tls *pTls = mosUmt_Tls();
    MosUmt *pUmt = pTls->pUmt;
    MOS_ASSERT(pUmt != ((void *)0));
    MOS_ASSERT(mosFastlock_NumAcquires() == 1);
    MOS_ASSERT(mosFastlockBase_IsLockedByCurrentThread(pLock));
    if (pUmt->state == MOS_UMT_STATE__RUNNING) {
        pUmt->state = MOS_UMT_STATE__PREPARE_TO_SUSPEND;
    } else {
        MOS_ASSERT(pUmt->state == MOS_UMT_STATE__YIELD);
    }
    mosUmt_SuspendIntrn(pTls, pUmt, pLock, waitType);
}

void mosUmt_ResumeUThread(HMosUmt_UThread pUmt)
{
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__SUSPENDED);
    pUmt->state = MOS_UMT_STATE__READY;
    pUmt->pSched->pSchedCK(pUmt->pSched, pUmt);
}

void mosUmt_Sched(HMosUmt_UThread hUmt)
{
    mosUmt_ResumeUThread(hUmt);
}

void mosUmt_ResumeNow(HMosUmt_UThread pUmt)
{
    MOS_ASSERT(pUmt->state == MOS_UMT_STATE__SUSPENDED);
    pUmt->state = MOS_UMT_STATE__READY;
    mosUmtSchedForeign_SchedCK(&umtMgr_G.schedForeign.base, pUmt);
}

void mosUmt_BaseContextPrepare(MosUmt_BaseContext *pBase)
{
    mosUmt_CurrentStackBounds(mosUmt_Tls()->pUmt, &pBase->pStackBottom, &pBase->stackSize);
}

void mosUmt_StartTickSampling(HMosUmt_UThread hUmt)
{
    hUmt->resumeTicks = mosUmt_SampleThreadTick(mosUmt_Tls());
}

void mosUmt_EndTickSampling(HMosUmt_UThread hUmt)
{
    (void)hUmt;
}

// ---- The running uthread --------------------------------------------------------

// The uthread running on the OS thread of pTls, or NULL.
static MosUmt *mosUmt_RunningOrNull(const MosUmt_Tls *pTls)
{
    MosUmt *pUmt = pTls->pUmt;
    return (pUmt != nullptr && pUmt->state == MOS_UMT_STATE__RUNNING) ? pUmt : nullptr;
}

HMosUmt_UThread mosUmt_GetUThreadHdlNoAssert(void)
{
    return mosUmt_RunningOrNull(mosUmt_Tls());
}

// The uthread running on the OS thread of pTls; panics when none runs.
static MosUmt *mosUmt_RunningOn(const MosUmt_Tls *pTls)
{
    MosUmt *pUmt = mosUmt_RunningOrNull(pTls);
    MOS_ASSERT(pUmt != ((void *)0));
    return pUmt;
}

HMosUmt_UThread mosUmt_GetUThreadHdl(void)
{
    return mosUmt_RunningOn(mosUmt_Tls());
}

void mosUmt_Yield(void)
{
    MosUmt_Tls *pTls = mosUmt_Tls();
    MosUmt *pUmt = mosUmt_RunningOn(pTls);
    // No waker can find a yielding uthread, so it needs no lock to keep its
    // suspension safe; it must hold none, since it may go on on another OS
    // thread.
    MOS_ASSERT(mosFastlock_NumAcquires() == 0);
    pUmt->state = MOS_UMT_STATE__YIELD;
    mosUmt_SuspendIntrn(pTls, pUmt, nullptr, MOS_OS_THRD__UMT_WAIT_TYPE__YIELD);
}

BOOL mosUmt_ShouldYield(void)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdl();
    MosTicks_Cnt now = mosTicks_GetCurrentThreadTick();
    if (mosTicks_DiffInTicks(now, pUmt->resumeTicks) <= umtMgr_G.umtRunOptimumTicks) {
        return FALSE;
    }
    if (mosUmt_CurrentSchedulerHasWaiters()) {
        return TRUE;
    }
    pUmt->resumeTicks = now;
    return FALSE;
}

void mosUmt_YieldIfShould(void)
{
    if (mosUmt_ShouldYield()) {
        mosUmt_Yield();
    }
}

BOOL mosUmt_CurrentSchedulerHasWaiters(void)
{
    (void)mosUmt_GetUThreadHdl();
    return mosUmt_Tls()->pSched->pShouldYieldCK();
}

static void mosUmt_SleepExpiredCK(MosAsyncObj *pAsyncObj)
{
    MosTimer_Req *pReq = MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj);
    MosUmt *pUmt = MOS_START_OF_STRUCT(pReq, MosUmt, timerReq);
    MosUmt_Sleeper *pSleeper = (MosUmt_Sleeper *)(uintptr_t)pUmt->scratchSpace[0];
    // The sleeper holds its lock until it has left its OS thread, so once
    // the lock is had the uthread is SUSPENDED and nobody else resumes it.
    mosFastlock_Acquire(&pSleeper->lock);
    pSleeper->bExpired = TRUE;
    mosFastlock_Release(&pSleeper->lock);
    mosUmt_ResumeUThread(pUmt);
}

void mosUmt_SleepByQ(MosTimerQ_ID qID)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdl();
    MosUmt_Sleeper sleeper;
    mosFastlock_Create(&sleeper.lock, MOS_UMT__LOCK_CLASS);
    sleeper.bExpired = FALSE;
    pUmt->scratchSpace[0] = (UINT64)(uintptr_t)&sleeper;
    mosFastlock_Acquire(&sleeper.lock);
    mosTimerReq_Init(&pUmt->timerReq, mosUmt_SleepExpiredCK);
    Mos_RC rc = mosTimerReq_AddByQ(&pUmt->timerReq, qID);
    MOS_ASSERT(rc == MOS_RC__PENDING);
    while (!sleeper.bExpired) {
        mosUmt_SuspendUThread(&sleeper.lock, MOS_OS_THRD__UMT_WAIT_TYPE__COND, &sleeper);
    }
    mosFastlock_Release(&sleeper.lock);
    mosFastlock_Destroy(&sleeper.lock);
    mosTimerReq_Destroy(&pUmt->timerReq);
}

void mosUmt_SetMyDebugInfo(UINT64 debugInfo)
{
    mosUmt_GetUThreadHdl()->debugInfo = debugInfo;
}

UINT64 mosUmt_GetMyDebugInfo(void)
{
    return mosUmt_GetUThreadHdl()->debugInfo;
}

void mosUmt_SetDebugInfo(HMosUmt_UThread hUmt, UINT64 debugInfo)
{
    hUmt->debugInfo = debugInfo;
}

UINT64 mosUmt_GetDebugInfo(HMosUmt_UThread hUmt)
{
    return hUmt->debugInfo;
}

void mosUmt_SetImportant(BOOL bImportant)
{
    mosUmt_GetUThreadHdl()->bImportant = bImportant;
}

const CHAR_A *mosUmt_GetClassName(HMosUmt_UThread hUmt)
{
    MOS_ASSERT(hUmt != nullptr);
    const MosUmtClass *pClass = hUmt->classRefNode.userData;
    return pClass != nullptr ? pClass->attr.name : "";
}

BOOL mosUmt_GetImportant(HMosUmt_UThread hUmt)
{
    return hUmt->bImportant;
}

void mosUmt_SetCommonSuspend(BOOL bCommon)
{
    mosUmt_GetUThreadHdl()->bCommonSuspend = bCommon;
}

UINT32 mosUmt_GetCurSuspendCnt(void)
{
    return mosUmt_GetUThreadHdl()->suspendNum;
}

MosUmtUthreadStats *mosUmt_GetUThreadStats(HMosUmt_UThread hUmt)
{
    return &hUmt->stats;
}

void mosUmt_SetCurrMit(void *pMit)
{
    mosUmt_GetUThreadHdl()->pMit = pMit;
}

void *mosUmt_GetCurrMit(void)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdlNoAssert();
    return pUmt != nullptr ? pUmt->pMit : nullptr;
}

// ---- Debugging ------------------------------------------------------------------

Mos_RC mosUmt_LastSuspendBackTrace(HMosUmt_UThread hUmt)
{
    const MosUmt_Context *pCtx = hUmt->pUmtLastSuspend;
    if (pCtx == nullptr || pCtx == &hUmt->umtEntry) {
        return MOS_RC__ERROR;
    }
    CHAR_A title[64];
    snprintf(title, sizeof(title), "Backtrace of UMT %p", (void *)hUmt);
    mosDbg_BackTraceByEbp(title, (void *)pCtx->words[MOS_JMP__RBP]);
    return MOS_RC__SUCCESS;
}

void mosUmt_BackTraceAllNotRunning(void)
{
    // A panic raised inside the list lock must not wait for itself.
    BOOL bHeldHere = mosFastlockBase_IsLockedByCurrentThread(&umtMgr_G.activeListLock);
    if (!bHeldHere) {
        mosFastlock_Acquire(&umtMgr_G.activeListLock);
    }
    GenericListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(&umtMgr_G.activeList, pNode)
    {
        MosUmt *pUmt = MOS_START_OF_STRUCT(pNode, MosUmt, activeUmtListNode);
        MosUmtState state = __atomic_load_n(&pUmt->state, __ATOMIC_RELAXED);
        if ((state == MOS_UMT_STATE__READY || state == MOS_UMT_STATE__SUSPENDED) && !pUmt->bCommonSuspend) {
            (void)mosUmt_LastSuspendBackTrace(pUmt);
        }
    }
    if (!bHeldHere) {
        mosFastlock_Release(&umtMgr_G.activeListLock);
    }
}

// ---- User context ---------------------------------------------------------------

static MosUmt *mosUmt_WithContextType(UserContextSematicsType type)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdl();
    MOS_ASSERT_DESC(pUmt->userContextType == type, "user context of the other type");
    return pUmt;
}

void mosUmt_SetUserContext(void *pUserContext)
{
    mosUmt_WithContextType(USER_CONTEXT__USER_CONTEXT)->userContext.pUserContext = pUserContext;
}

void *mosUmt_GetUserContext(void)
{
    return mosUmt_WithContextType(USER_CONTEXT__USER_CONTEXT)->userContext.pUserContext;
}

void mosUmt_SetTimeLimitTick(MosTicks_Cnt timeLimitTick)
{
    mosUmt_WithContextType(USER_CONTEXT__TIME_LIMIT_TICKS)->userContext.timeLimitTick = timeLimitTick;
}

MosTicks_Cnt mosUmt_GetTimeLimitTick(void)
{
    return mosUmt_WithContextType(USER_CONTEXT__TIME_LIMIT_TICKS)->userContext.timeLimitTick;
}

UserContextSematicsType mosUmt_GetUserContextSematicsType(void)
{
    return mosUmt_GetUThreadHdl()->userContextType;
}

void mosUmt_SetTimeLimitMilli(UINT32 millis)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdl();
    pUmt->userContextType = USER_CONTEXT__TIME_LIMIT_TICKS;
    pUmt->userContext.timeLimitTick =
        millis == MOS_UMT__NO_TIME_LIMIT_MILLI ? 0 : mosTicks_GetCurrentTick() + mosTicks_MillisToTicks(millis);
}

UINT64 mosUmt_GetTimeLimitMilliBudget(void)
{
    MosUmt *pUmt = mosUmt_GetUThreadHdl();
    if (pUmt->userContextType != USER_CONTEXT__TIME_LIMIT_TICKS) {
        return MOS_TICKS__NO_DEADLINE_BUDGET;
    }
    return mosTicks_TimeLimitMilliBudget(pUmt->userContext.timeLimitTick);
}
