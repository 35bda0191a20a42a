// Continuation tasks (MosMit): stackless units of work. A task is a record
// with a small stack of frames; each frame names a step function and the
// point inside it at which the step continues. A step that has to wait
// records its resume point and returns MOS_RC__PENDING up the chain of steps
// to whoever ran it, so nothing of the task lives on a machine stack while
// it waits. The completion resumes the task with a return code, the task's
// scheduler runs it again, the innermost step continues at its resume point
// with that code, and a finished step hands its result to its caller's step.
//
// The one rule every step and every helper here keeps: once a step has
// returned MOS_RC__PENDING, nothing on that machine stack touches the task
// again. The state is set to SUSPENDED before an asynchronous call is
// issued, so the completion may already run the task on another thread (or
// end and destroy it) while the issuing step is still returning.
//
// Steps are written with the MOS_MIT__ constructs below: MOS_MIT__VARS and
// MOS_MIT__BEGIN open a step, MOS_MIT__FINISH closes it. A resume point is
// a case of a switch that MOS_MIT__BEGIN opens over the step's body, so:
//   - a local variable does not survive a wait; state that must outlive one
//     lives in the owner's context or the scratch area. A local initialised
//     before a wait and still in scope behind it is a compile error;
//   - a wait may sit inside loops and if blocks, but not inside a switch of
//     the step's own (its resume would find no point and panic).
// The constructs use the names pMit, __rc and __rp of the step.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_limiter.h"
#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

// ---- Constants ------------------------------------------------------------------

// Frames a user needs at least: the start step's.
#define MOS_MIT__MIN_CLIENT_STACK_SIZE 1
// Frames the task keeps for itself: the entry wrapper's.
#define MOS_MIT__INTERNAL_STACK_SIZE 1
// The frame count is a UINT8.
#define MOS_MIT__MAX_CLIENT_STACK_SIZE (255 - MOS_MIT__INTERNAL_STACK_SIZE)
// joinRef of a joinable task before its start.
#define MOS_MIT__JOINABLE_REF 2

// ---- Types ------------------------------------------------------------------------

typedef enum MosMit_State : UINT32 {
    MOS_MIT_STATE__INIT = 1,            // initialised, not started
    MOS_MIT_STATE__RUNNING = 2,         // a step of the task is executing
    MOS_MIT_STATE__READY = 3,           // handed to its scheduler, waiting to be run
    MOS_MIT_STATE__SUSPENDED = 4,       // waiting for a completion or a signal
    MOS_MIT_STATE__TIMED_SUSPENDED = 5, // waiting on a condition with a time-out armed
    MOS_MIT_STATE__DEAD = 6,            // its start step has finished
} MosMit_State;

struct _MosMit;
typedef struct _MosMit MosMit, *PMosMit;

// A resume point: the case number of a wait inside its step.
typedef UINT32 MosMit_RP;
#define MOS_MIT_RP__INVALID ((MosMit_RP)0) // the step starts from its beginning

// A step: the task and the last return code in, its result out.
typedef Mos_RC (*PMosMit_CK)(PMosMit pMit, Mos_RC rc);
// Called exactly once, when the task is dead and nobody needs it any more;
// the owner may free or reuse the record from then on.
typedef void (*PMosMit_Dtor)(PMosMit pMit);
// A scheduler's queueing call; it links the task through its node.
typedef void (*PMosMit_SchedCK)(PMosMit pMit);

typedef struct _MosMit_StackElem {
    PMosMit_CK ck;
    MosMit_RP rp;
} MosMit_StackElem;

// Supplied by the owner of the threads that run tasks. Each task handed in
// must eventually be run with mosMit_Run(pMit, pMit->nextRC) on one of the
// scheduler's threads.
typedef struct _MosMit_Scheduler {
    PMosMit_SchedCK pSchedCK;     // queue a READY task behind the others
    PMosMit_SchedCK pSchedNextCK; // queue it to run next (caller runs on this scheduler); may be NULL
} MosMit_Scheduler, *PMosMit_Scheduler;

// A task sits on one list at a time: a scheduler's ready list or a
// condition's waiter list.
MOS_DLIST__TYPEDEF_BASIC_NODE(MosMit_Node);
MOS_DLIST__TYPEDEF_ANCHOR(MosMit_Anchor, MosMit_Node);

struct _MosMitCond;

// The areas of the waits, one in use at a time. A request that a
// completion hands back lies at the start of its area, and the area at the
// start of the task, so that the request pointer is the task's address.
typedef struct _MosMitCond_ScratchArea {
    struct _MosMitCond *pCond;
    PMosFastlock_Base pLock; // guards pCond
    MosTimer_Req timerReq;   // the time-out
    MosTimerQ_ID timerQ;     // MOS_TIMER_QUEUE_ID__LAST: no time-out
} MosMitCond_ScratchArea;

typedef struct _MosMitTimer_ScratchArea {
    MosTimer_Req timerReq;
} MosMitTimer_ScratchArea;

// Reserved for a wait on a rate limiter.
typedef struct _MosMitLimiter_ScratchArea {
    MosLimiter_Req limiterReq;
} MosMitLimiter_ScratchArea;

typedef struct _MosMitMempool_ScratchArea {
    MosMemPool_Req poolReq;
} MosMitMempool_ScratchArea;

typedef union _MosMit_Scratch {
    MosMitCond_ScratchArea cond;
    MosMitTimer_ScratchArea timer;
    MosMitLimiter_ScratchArea limiter;
    MosMitMempool_ScratchArea mempool;
} MosMit_Scratch;

struct _MosMit {
    MosMit_Scratch scratch; // first: see the scratch areas
    MosMit_Node node;       // pPrev NULL: unlinked
    PMosMit_Dtor pDtorCK;
    PMosMit_Scheduler pSched;     // runs the task now
    PMosMit_Scheduler pPrevSched; // before the last switch
    void *pContext;               // the owner's, MOS_MIT__GET_CALLER_CONTEXT
    // The joiner: a task, or a MosMit_SyncJoiner tagged (mosOSWJoiner_Tag).
    void *pWaiter;
    void *pTls;      // per-run context of mosMit_RunWithTLS; cleared by mosMit_Run
    UINT32 joinRef;  // 0: not joinable; MOS_MIT__JOINABLE_REF: joinable (atomic)
    MosMit_State state;
    MosTicks_Cnt stateTicks; // tick of the last state change
    Mos_RC nextRC;           // what the next run delivers; after death the final result
    UINT8 stackIndex;        // the innermost frame
    UINT8 stackSize;         // frames: the user's plus the wrapper's
    // Frame 0 is the entry wrapper's, frame 1 the start step's; a task with
    // more frames continues past the record (MOS_MIT__SIZE).
    MosMit_StackElem stack[MOS_MIT__INTERNAL_STACK_SIZE + MOS_MIT__MIN_CLIENT_STACK_SIZE];
};

static_assert(offsetof(MosMit, scratch) == 0);
static_assert(offsetof(MosMitTimer_ScratchArea, timerReq) == 0);
static_assert(offsetof(MosMitMempool_ScratchArea, poolReq) == 0);
static_assert(offsetof(MosMitLimiter_ScratchArea, limiterReq) == 0);
static_assert(offsetof(MosTimer_Req, asyncObj) == 0);
static_assert(offsetof(MosMemPool_Req, asyncObj) == 0);

// Bytes of a task with a user stack of usrStackSize frames.
#define MOS_MIT__SIZE(usrStackSize) \
    (sizeof(MosMit) + ((usrStackSize) - MOS_MIT__MIN_CLIENT_STACK_SIZE) * sizeof(MosMit_StackElem))

// An OS thread joining a task; lives on that thread's stack.
typedef MosOsw_Joiner MosMit_SyncJoiner;

// ---- Life cycle ---------------------------------------------------------------------

// Clears the fixed record: INIT, not joinable, on pSched, destructor pDtor
// (NULL: mosMit_DefDtor), context pCallerContext, stackSize user frames
// (MOS_MIT__MIN_CLIENT_STACK_SIZE to MOS_MIT__MAX_CLIENT_STACK_SIZE; the
// memory must hold MOS_MIT__SIZE(stackSize) bytes).
void mosMit_Init(PMosMit pMit, PMosMit_Scheduler pSched, PMosMit_Dtor pDtor, void *pCallerContext,
                 UINT32 stackSize);
// The destructor that does nothing.
void mosMit_DefDtor(PMosMit pMit);
// Makes an INIT task joinable: exactly one join must follow its start, and
// the joiner, not the task, ends up calling the destructor when it comes last.
void mosMit_SetJoinable(PMosMit pMit);
// Hands an INIT task to its scheduler; pStartFunc runs with MOS_RC__SUCCESS.
void mosMit_Start(PMosMit pMit, PMosMit_CK pStartFunc);
// Runs an INIT task on the calling thread until it first waits; a task that
// never waits is dead (and, unless joinable, destroyed) when this returns.
void mosMit_StartNow(PMosMit pMit, PMosMit_CK pStartFunc);
// The scheduler's call: runs the innermost step with rc. Inside a uthread
// the task is the uthread's current one for the length of the run.
void mosMit_Run(PMosMit pMit, Mos_RC rc);
// As mosMit_Run with pTls as the run's context; no current task is recorded.
void mosMit_RunWithTLS(PMosMit pMit, Mos_RC rc, void *pTls);
// A READY or SUSPENDED task is handed to its scheduler to continue with rc;
// any thread. The caller must not touch the task afterwards unless it owns it.
void mosMit_Resume(PMosMit pMit, Mos_RC rc);
// The same, to run ahead of the scheduler's other ready tasks (a scheduler
// without that call queues it behind them).
void mosMit_ResumeNow(PMosMit pMit, Mos_RC rc);
// Completion callbacks whose context is a task: resume it / run it at once.
void mosMit_GenCKSched(void *pContext, Mos_RC rc);
void mosMit_GenCKRun(void *pContext, Mos_RC rc);
// From an OS thread (it blocks the thread): waits until the joinable task is
// dead, sees that its destructor has run, and returns its final result.
Mos_RC mosMit_JoinSync(PMosMit pMit);
// Visits the frames; prints nothing.
void mosMit_DbgPrint(PMosMit pMit);

// ---- Internals of the step constructs ------------------------------------------------

static inline MosMit_StackElem *mosMit_FrameAt(PMosMit pMit, UINT32 index)
{
    // The frames run past the declared array; index from its first element
    // so that the arithmetic is over the whole record.
    MosMit_StackElem *pFirst = pMit->stack;
    return pFirst + index;
}

static inline MosMit_StackElem *mosMit_Frame(PMosMit pMit)
{
    return mosMit_FrameAt(pMit, pMit->stackIndex);
}

static inline void mosMit_SetState(PMosMit pMit, MosMit_State state)
{
    pMit->state = state;
    pMit->stateTicks = mosTicks_GetCurrentTick();
}

// Pushes {step, invalid} and enters it from its beginning.
static inline Mos_RC mosMit_PushAndCall(PMosMit pMit, PMosMit_CK step)
{
    pMit->stackIndex++;
    MOS_ASSERT(pMit->stackIndex < pMit->stackSize);
    MosMit_StackElem *pFrame = mosMit_Frame(pMit);
    pFrame->ck = step;
    pFrame->rp = MOS_MIT_RP__INVALID;
    return step(pMit, MOS_RC__SUCCESS);
}

// Pops the finished step's frame and hands rc on: to the caller's step when
// the finished one had been entered by a resume (its caller is no longer on
// the machine stack), else back to the synchronous caller.
static inline Mos_RC mosMit_Return(PMosMit pMit, Mos_RC rc, MosMit_RP rpOnEntry)
{
    MOS_ASSERT(pMit->stackIndex > 0);
    pMit->stackIndex--;
    if (rpOnEntry != MOS_MIT_RP__INVALID) {
        return mosMit_Frame(pMit)->ck(pMit, rc);
    }
    return rc;
}

// A step's current frame was replaced by pStep, which has finished with rc.
static inline Mos_RC mosMit_Deliver(PMosMit pMit, Mos_RC rc, MosMit_RP rpOnEntry)
{
    if (rpOnEntry != MOS_MIT_RP__INVALID) {
        return mosMit_Frame(pMit)->ck(pMit, rc);
    }
    return rc;
}

static inline Mos_RC mosMit_CallAndReturn(PMosMit pMit, PMosMit_CK step, MosMit_RP rpOnEntry)
{
    MosMit_StackElem *pFrame = mosMit_Frame(pMit);
    pFrame->ck = step;
    pFrame->rp = MOS_MIT_RP__INVALID;
    Mos_RC rc = step(pMit, MOS_RC__SUCCESS);
    if (rc == MOS_RC__PENDING) {
        return MOS_RC__PENDING;
    }
    return mosMit_Deliver(pMit, rc, rpOnEntry);
}

// The join of pMit by the task pJoiner: MOS_RC__PENDING when pJoiner waits
// for the death, else pMit's final result (pMit was dead already and its
// destructor has run).
Mos_RC mosMit_JoinIntrn(PMosMit pJoiner, PMosMit pMit);
void mosMit_SwitchSched(PMosMit pMit, PMosMit_Scheduler pNewSched);
void mosMit_SwitchSchedBack(PMosMit pMit);
[[noreturn]] void mosMit_PanicResumePoint(MosMit_RP rp);

#define MOS_MIT__SET_RP(id) (mosMit_Frame(pMit)->rp = (MosMit_RP)(id))

// Every wait expands to a statement whose resume point is the case `id`;
// callExpr evaluates to the step's next code, MOS_RC__PENDING for a wait.
#define MOS_MIT__DO_AT(callExpr, id)                 \
    do {                                             \
        MOS_MIT__SET_RP(id);                         \
        __rc = (callExpr);                           \
        if (__rc == MOS_RC__PENDING) {               \
            return MOS_RC__PENDING;                  \
        }                                            \
        [[fallthrough]];                             \
    case (id):;                                      \
    } while (0)

#define MOS_MIT__ASYNC_AT(fn, whatToDo, pendStatus, id, ...)           \
    do {                                                               \
        MOS_MIT__SET_RP(id);                                           \
        mosMit_SetState(pMit, MOS_MIT_STATE__SUSPENDED);               \
        __rc = fn(__VA_ARGS__);                                        \
        if (__rc == (pendStatus)) {                                    \
            whatToDo;                                                  \
            return MOS_RC__PENDING;                                    \
        }                                                              \
        mosMit_SetState(pMit, MOS_MIT_STATE__RUNNING);                 \
        [[fallthrough]];                                               \
    case (id):;                                                        \
    } while (0)

#define MOS_MIT__STASH_AT(bTimedSuspend, whatToDo, id)                                                   \
    do {                                                                                                 \
        MOS_MIT__SET_RP(id);                                                                             \
        mosMit_SetState(pMit, (bTimedSuspend) ? MOS_MIT_STATE__TIMED_SUSPENDED : MOS_MIT_STATE__SUSPENDED); \
        whatToDo;                                                                                        \
        return MOS_RC__PENDING;                                                                          \
    case (id):;                                                                                          \
    } while (0)

#define MOS_MIT__STASH_ON_COND_AT(cond, bTimedSuspend, id)                                                   \
    do {                                                                                                     \
        if (cond) {                                                                                          \
            MOS_MIT__SET_RP(id);                                                                             \
            mosMit_SetState(pMit, (bTimedSuspend) ? MOS_MIT_STATE__TIMED_SUSPENDED : MOS_MIT_STATE__SUSPENDED); \
            return MOS_RC__PENDING;                                                                          \
        }                                                                                                    \
        [[fallthrough]];                                                                                     \
    case (id):;                                                                                              \
    } while (0)

#define MOS_MIT__YIELD_AT(id)                                  \
    do {                                                       \
        MOS_MIT__SET_RP(id);                                   \
        mosMit_SetState(pMit, MOS_MIT_STATE__SUSPENDED);       \
        mosMit_Resume(pMit, pMit->nextRC);                     \
        return MOS_RC__PENDING;                                \
    case (id):;                                                \
    } while (0)

// A fresh resume point for each construct.
#define MOS_MIT__NEW_RP (__COUNTER__ + 1)

// ---- The step constructs ------------------------------------------------------------

// A step: Mos_RC name(PMosMit pMit, Mos_RC mitEntryRc).
#define MOS_MIT__DEFINE_CALLBACK(name) Mos_RC name(PMosMit pMit, Mos_RC mitEntryRc)
// An interface step: a plain function of the task and further arguments,
// which keeps the arguments in the scratch area and calls a step of its own
// with MOS_MIT__CALL_CALLBACK.
#define MOS_MIT__DEFINE_INTF(name, ...) Mos_RC name(PMosMit pMit, __VA_ARGS__)

// The step's last code (__rc) and the resume point read on entry (__rp).
#define MOS_MIT__VARS \
    Mos_RC __rc;      \
    MosMit_RP __rp
// Continues at the resume point of the step's frame, if any, with the code
// the step was entered with as the last code.
#define MOS_MIT__BEGIN                      \
    __rc = mitEntryRc;                      \
    __rp = mosMit_Frame(pMit)->rp;          \
    switch (__rp) {                         \
    default:                                \
        mosMit_PanicResumePoint(__rp);      \
    case MOS_MIT_RP__INVALID:
// Ends the step with its last code.
#define MOS_MIT__FINISH \
    }                   \
    MOS_MIT__RETURN_LAST_RC

// Calls a step; the caller continues behind it with the step's code (at
// once, or after a wait when the step pends).
#define MOS_MIT__CALL(step) MOS_MIT__DO_AT(mosMit_PushAndCall(pMit, (step)), MOS_MIT__NEW_RP)
// Calls an interface step with its arguments, as MOS_MIT__CALL.
#define MOS_MIT__CALL_INTF(intf, ...) MOS_MIT__DO_AT(intf(pMit, __VA_ARGS__), MOS_MIT__NEW_RP)
// Issues an asynchronous call whose completion resumes the task. The task is
// SUSPENDED before the call; when fn answers pendStatus the step returns
// MOS_RC__PENDING (and continues with the completion's code), else it
// continues at once with fn's code. whatToDo runs only when the call pends,
// and the task may be running elsewhere by then: it must not touch the task.
#define MOS_MIT__CALL_ASYNC_FUNC_AND_DO(fn, whatToDo, pendStatus, ...) \
    MOS_MIT__ASYNC_AT(fn, whatToDo, (pendStatus), MOS_MIT__NEW_RP, __VA_ARGS__)
#define MOS_MIT__CALL_ASYNC_FUNC_EX(fn, pendStatus, ...) \
    MOS_MIT__ASYNC_AT(fn, (void)0, (pendStatus), MOS_MIT__NEW_RP, __VA_ARGS__)
#define MOS_MIT__CALL_ASYNC_FUNC(fn, ...) MOS_MIT__ASYNC_AT(fn, (void)0, MOS_RC__PENDING, MOS_MIT__NEW_RP, __VA_ARGS__)
// From an interface step: pushes step and returns its result as its own.
#define MOS_MIT__CALL_CALLBACK(step) return mosMit_PushAndCall(pMit, (step))
// Hands the rest of the step to another one: replaces the frame by step and
// finishes with its code.
#define MOS_MIT__CALL_AND_RETURN(step) return mosMit_CallAndReturn(pMit, (step), __rp)
// Goes behind the other ready tasks of the scheduler and continues with the
// same nextRC.
#define MOS_MIT__YIELD MOS_MIT__YIELD_AT(MOS_MIT__NEW_RP)
// Waits for someone to resume the task (mosMit_Resume), after releasing
// pLock or running whatToDo (which publishes the task to its waker and must
// not touch it afterwards).
#define MOS_MIT__STASH(bTimedSuspend) MOS_MIT__STASH_AT((bTimedSuspend), (void)0, MOS_MIT__NEW_RP)
#define MOS_MIT__STASH_AND_UNLOCK(pLock, bTimedSuspend) \
    MOS_MIT__STASH_AT((bTimedSuspend), mosFastlock_Release(pLock), MOS_MIT__NEW_RP)
#define MOS_MIT__STASH_AND_DO(whatToDo, bTimedSuspend) MOS_MIT__STASH_AT((bTimedSuspend), whatToDo, MOS_MIT__NEW_RP)
// Waits only when cond holds.
#define MOS_MIT__STASH_ON_COND(cond, bTimedSuspend) MOS_MIT__STASH_ON_COND_AT((cond), (bTimedSuspend), MOS_MIT__NEW_RP)
// Finishes the step with rc / with its last code.
#define MOS_MIT__RETURN(rc) return mosMit_Return(pMit, (rc), __rp)
#define MOS_MIT__RETURN_LAST_RC MOS_MIT__RETURN(__rc)
// Waits for the death of a joinable task and continues with its final result.
#define MOS_MIT__JOIN(pMitToJoin) MOS_MIT__DO_AT(mosMit_JoinIntrn(pMit, (pMitToJoin)), MOS_MIT__NEW_RP)
// Move the task to another scheduler and back; the NOW forms yield so that
// the task continues on the new scheduler's threads.
#define MOS_MIT__SWITCH_SCHED(pNewSched) mosMit_SwitchSched(pMit, (pNewSched))
#define MOS_MIT__SWITCH_SCHED_NOW(pNewSched) \
    do {                                     \
        MOS_MIT__SWITCH_SCHED(pNewSched);    \
        MOS_MIT__YIELD;                      \
    } while (0)
#define MOS_MIT__SWITCH_SCHED_BACK mosMit_SwitchSchedBack(pMit)
#define MOS_MIT__SWITCH_SCHED_BACK_NOW \
    do {                               \
        MOS_MIT__SWITCH_SCHED_BACK;    \
        MOS_MIT__YIELD;                \
    } while (0)
#define MOS_MIT__GET_CALLER_CONTEXT (pMit->pContext)
#define MOS_MIT__LAST_RC (__rc)
