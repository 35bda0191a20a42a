/*
 * Runs uthreads on a pool of OS threads. The schedule callback picks a thread by the pool's policy
 * and queues the uthread there: in localWaiters without a lock when the caller is that thread,
 * else in remoteWaites under the thread's lock. A suspending uthread jumps straight to the next
 * queued one, and control returns to the thread's base loop when none is found; there the thread
 * flushes, idles or ends. Starts and stops are counted in numOfOngoingOps, which keeps resizing
 * and teardown apart. The layer must be initialised before a pool is created, because creation
 * registers with its object type and with the guard.
 */
#include "umt/mos_umt_sched_thrd.h"

#include <cstdio>
#include <cstring>
#include <immintrin.h>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "umt/mos_umt_sched_thrd_intern.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_spin.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_trace.h"

#define MOS_UMT_SCHED_THRD__LOCK_CLASS ((MosContentionId)102)
// One millisecond: 1000 * 1000 = 1000000 nanoseconds.
#define MOS_UMT_SCHED_THRD__DESTROY_RETRY_NS (1000ULL * 1000)

// ---- Layer state ----------------------------------------------------------------

typedef struct _MosUmtSchedThrd_Layer {
    MosObj_Type objType;
    // Shared by the pools of the process and polled in mosUmtSchedThrd_SuspendCK before a thread
    // goes on.
    BOOL bIsPaused;
} MosUmtSchedThrd_Layer;

static MosUmtSchedThrd_Layer schedThrdLayer_G;
// Both hooks live outside schedThrdLayer_G, so the memset in mosUmtSchedThrdLayer_Init and
// mosUmtSchedThrdLayer_Destroy does not clear them.
static PMosUmtSchedThrd_FlushFunc schedThrdFlush_G;
static PMosUmtSchedThrd_PollFunc schedThrdIdlePoll_G;
static thread_local BOOL schedThrdOnPool_G;

// The release store pairs with the acquire load in mosUmtSchedThrd_Idle, so whatever the caller
// prepared for pPoll is visible to the thread that calls it. Null turns polling off. A thread
// already watching keeps the pointer it loaded and may call the old function a little longer.
void mosUmtSchedThrd_SetIdlePollFunc(PMosUmtSchedThrd_PollFunc pPoll)
{
    __atomic_store_n(&schedThrdIdlePoll_G, pPoll, __ATOMIC_RELEASE);
}

void mosUmtSchedThrd_SetFlushFunc(PMosUmtSchedThrd_FlushFunc pFlush)
{
    __atomic_store_n(&schedThrdFlush_G, pFlush, __ATOMIC_RELEASE);
}

// Not inlined: a uthread may move to another OS thread between two calls,
// and the address of a thread-local variable must not be kept across them.
__attribute__((noinline)) BOOL mosUmtSchedThrd_OnPoolThread(void)
{
    return schedThrdOnPool_G;
}

// bIdle is FALSE on a switch from one uthread to the next and TRUE when the base loop has found
// its local queue empty.
static void mosUmtSchedThrd_Flush(BOOL bIdle)
{
    PMosUmtSchedThrd_FlushFunc pFlush = __atomic_load_n(&schedThrdFlush_G, __ATOMIC_ACQUIRE);
    if (pFlush != nullptr) {
        pFlush(bIdle);
    }
}

// A placement policy; pOwnThrd is the caller's record when the caller runs
// on a thread of pSched, else NULL (read once per placement: every read of
// the caller's scheduler state is a call).
typedef MosUmtSchedThrd_Thrd *(*PMosUmtSchedThrd_PolicyFunc)(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                            MosUmtSchedThrd_Thrd *pOwnThrd);

static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_LeastQDepthFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                             MosUmtSchedThrd_Thrd *pOwnThrd);
static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_RRFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                    MosUmtSchedThrd_Thrd *pOwnThrd);
static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_SoftAffinityFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                              MosUmtSchedThrd_Thrd *pOwnThrd);

// Indexed by schedPolicy, so the order must follow the policy values. The two depth policies share
// a function; they differ in what mosUmtSchedThrd_Depth counts.
static const PMosUmtSchedThrd_PolicyFunc mosUmtSchedThrdPolicyFuncs_G[MOS_UMT_SCHED_THRD_POLICY__LAST] = {
    mosUmtSchedThrd_LeastQDepthFrom, // LEAST_Q_DEPTH
    mosUmtSchedThrd_LeastQDepthFrom, // LEAST_Q_DEPTH_FULL
    mosUmtSchedThrd_RRFrom,
    mosUmtSchedThrd_SoftAffinityFrom,
};

static const CHAR_A *const mosUmtSchedThrdPolicyStr_G[] = {
#define MOS_UMT_SCHED_THRD_POLICY__STRING(name, value) #name,
    MOS_UMT_SCHED_THRD_POLICY__TABLE(MOS_UMT_SCHED_THRD_POLICY__STRING)
#undef MOS_UMT_SCHED_THRD_POLICY__STRING
};
static_assert(MOS_ARRAY_SIZE(mosUmtSchedThrdPolicyStr_G) == MOS_UMT_SCHED_THRD_POLICY__LAST, "one name per policy");

const CHAR_A *mosUmtSchedThrd_PolicyToStr(UINT32 policy)
{
    return policy < MOS_UMT_SCHED_THRD_POLICY__LAST ? mosUmtSchedThrdPolicyStr_G[policy] : "POLICY_UNKNOWN";
}

// The thread's progress mark. Not an atomic addition: a clear by the guard
// that this store overwrites only makes a thread that did switch look as
// moving, which it is, and a locked addition would cost every switch.
static inline void mosUmtSchedThrd_MarkActivity(MosUmtSchedThrd_Thrd *pThrd)
{
    mosUmtSchedThrd_Poke(&pThrd->activityGen, mosUmtSchedThrd_Peek(&pThrd->activityGen) + 1);
}

// ---- Placement --------------------------------------------------------------------

static UINT32 mosUmtSchedThrd_Depth(const MosUmt_SchedThrd *pSched, const MosUmtSchedThrd_Thrd *pThrd)
{
    // Read without the queue's lock, so the depth is a hint that may be outdated at once. A thread
    // running one uthread with both queues empty has depth 0, but 1 under LEAST_Q_DEPTH_FULL.
    UINT32 depth = mosUmtSchedThrd_Peek(&pThrd->localWaiters.counter) +
                   mosUmtSchedThrd_Peek(&pThrd->remoteWaites.counter);
    if (pSched->schedPolicy == MOS_UMT_SCHED_THRD_POLICY__LEAST_Q_DEPTH_FULL && mosUmtSchedThrd_Peek(&pThrd->bActive)) {
        depth++;
    }
    return depth;
}

// The caller's own record only when it is a thread of this pool (a thread
// of another scheduler keeps a record of another type there).
static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_OwnThrdIn(const MosUmt_SchedThrd *pSched)
{
    void *pSchedThrd = nullptr;
    MosUmt_Sched *pCurSched = mosUmt_GetCurSchedAndThrd(&pSchedThrd);
    return pCurSched == &pSched->base ? static_cast<MosUmtSchedThrd_Thrd *>(pSchedThrd) : nullptr;
}

// Settles for a good enough thread before it looks for the best. With umtQuota 2, a caller on a
// pool thread of depth 2 or less keeps the uthread; otherwise the first live thread of depth 2 or
// less gets it; if there is none, the shallowest does, the lowest index winning a tie. An
// important uthread skips both shortcuts and goes to the shallowest queue.
static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_LeastQDepthFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                             MosUmtSchedThrd_Thrd *pOwnThrd)
{
    BOOL bImportant = hUmt->bImportant;
    if (!bImportant && pOwnThrd != nullptr) {
        // No test of bDie is needed here: a dying thread still runs its local queue empty before
        // it ends.
        if (mosUmtSchedThrd_Depth(pSched, pOwnThrd) <= pSched->umtQuota) {
            return pOwnThrd;
        }
    }
    MosUmtSchedThrd_Thrd *pChosenThrd = nullptr;
    UINT32 chosenDepth = 0;
    UINT32 thrdNum = mosUmtSchedThrd_Peek(&pSched->thrdNum);
    for (UINT32 i = 0; i < thrdNum; i++) {
        MosUmtSchedThrd_Thrd *pThrd = &pSched->pThrds[i];
        if (mosUmtSchedThrd_Peek(&pThrd->bDie)) {
            continue;
        }
        UINT32 depth = mosUmtSchedThrd_Depth(pSched, pThrd);
        if (!bImportant && depth <= pSched->umtQuota) {
            return pThrd;
        }
        if (pChosenThrd == nullptr || depth < chosenDepth) {
            pChosenThrd = pThrd;
            chosenDepth = depth;
        }
    }
    // A shrink leaves at least one thread and stops the highest indexes first, so slot 0 stays
    // live until the pool is torn down.
    MOS_ASSERT(pChosenThrd != ((void *)0));
    return pChosenThrd;
}

MosUmtSchedThrd_Thrd *mosUmtSchedThrd_LeastQDepth(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt)
{
    return mosUmtSchedThrd_LeastQDepthFrom(pSched, hUmt, mosUmtSchedThrd_OwnThrdIn(pSched));
}

// Both cyclic policies give up on finding a live thread after one round
// and answer a dying one, which the placement then retries.
static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_RRFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                    MosUmtSchedThrd_Thrd *pOwnThrd)
{
    (void)hUmt;
    (void)pOwnThrd;
    MosUmtSchedThrd_Thrd *pThrd = nullptr;
    for (UINT32 tries = 0; tries <= pSched->maxNumOfThreads; tries++) {
        // The counter is shared by the callers and goes up before use, so four threads are picked
        // in the order 1, 2, 3, 0. Relaxed order is enough, as the number only spreads the load
        // and guards no other data.
        UINT32 next = __atomic_add_fetch(&pSched->nextThrdToRun, 1, __ATOMIC_RELAXED);
        pThrd = &pSched->pThrds[next % mosUmtSchedThrd_Peek(&pSched->thrdNum)];
        if (!mosUmtSchedThrd_Peek(&pThrd->bDie)) {
            break;
        }
    }
    return pThrd;
}

MosUmtSchedThrd_Thrd *mosUmtSchedThrd_RR(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt)
{
    return mosUmtSchedThrd_RRFrom(pSched, hUmt, nullptr);
}

static MosUmtSchedThrd_Thrd *mosUmtSchedThrd_SoftAffinityFrom(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt,
                                                              MosUmtSchedThrd_Thrd *pOwnThrd)
{
    (void)pOwnThrd;
    MosUmtSchedThrd_Thrd *pThrd = nullptr;
    for (UINT32 tries = 0; tries <= pSched->maxNumOfThreads; tries++) {
        // A uthread keeps its thread while the pool keeps its size: idInClass 10 goes to thread 2
        // of 4, but to thread 0 of 5. A retry can pick another thread only after thrdNum has
        // changed, as it does during a shrink.
        pThrd = &pSched->pThrds[hUmt->idInClass % mosUmtSchedThrd_Peek(&pSched->thrdNum)];
        if (!mosUmtSchedThrd_Peek(&pThrd->bDie)) {
            break;
        }
    }
    return pThrd;
}

MosUmtSchedThrd_Thrd *mosUmtSchedThrd_SOFT_AFFINITY(MosUmt_SchedThrd *pSched, HMosUmt_UThread hUmt)
{
    return mosUmtSchedThrd_SoftAffinityFrom(pSched, hUmt, nullptr);
}

void mosUmtSchedThrd_SchedCK(MosUmt_Sched *pSchedBase, HMosUmt_UThread hUmt)
{
    MosUmt_SchedThrd *pSched = mosUmtSchedThrd_Of(pSchedBase);
    MosUmtSchedThrd_Thrd *pOwnThrd = mosUmtSchedThrd_OwnThrdIn(pSched);
    UINT32 allowedRetrysLeft = MOS_UMT_SCHED_THRD__PLACEMENT_RETRIES;
    for (;;) {
        MosUmtSchedThrd_Thrd *pThrd = mosUmtSchedThrdPolicyFuncs_G[pSched->schedPolicy](pSched, hUmt, pOwnThrd);
        // The local queue is changed only by its own OS thread, so no lock is taken and no wake is
        // needed: the caller is running on that thread. For a caller from outside pOwnThrd is null
        // and does not match.
        if (pThrd == pOwnThrd) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&pThrd->localWaiters, &hUmt->node);
            return;
        }
        mosFastlock_Acquire(&pThrd->lock);
        // The policy looked at bDie without the lock. mosUmtSchedThrd_DestroyThrd sets it under
        // this lock, so a uthread queued while it is still FALSE is run before the thread ends.
        if (pThrd->bDie) {
            mosFastlock_Release(&pThrd->lock);
            allowedRetrysLeft--;
            // The retries are bounded; by the time they run out a shrink should long have taken
            // its threads out of thrdNum.
            MOS_ASSERT(0 != allowedRetrysLeft);
            mosDiagCounters_Count(MOS_DIAG_COUNTER__DYING_SCHEDULER_PICKED);
            continue;
        }
        // Once the lock is released the uthread may already be running on the other thread, so
        // hUmt is not touched after this.
        MOS_DLIST__ADD_NODE_AT_TAIL(&pThrd->remoteWaites, &hUmt->node);
        // Only a placement that finds the thread idle has to wake it. It sets bActive itself, so
        // that placements arriving before the thread really wakes do not signal again.
        if (pThrd->remoteWaites.counter == 1 && !pThrd->bActive) {
            mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)TRUE);
            // Released before the signal, so that the woken thread does not run into a lock still
            // held here. A polling thread needs no signal, as it watches bActive.
            mosFastlock_Release(&pThrd->lock);
            if (!pThrd->bPoll) {
                mosOSWCond_Signal(&pThrd->cond);
            }
        } else {
            mosFastlock_Release(&pThrd->lock);
        }
        return;
    }
}

// Looks at the counters without a lock: a placement missed now only delays the yield until the
// next time the uthread asks.
BOOL mosUmtSchedThrd_ShouldYieldCK(void)
{
    const MosUmtSchedThrd_Thrd *pThrd = static_cast<const MosUmtSchedThrd_Thrd *>(mosUmt_GetCurSchedThrd());
    return (mosUmtSchedThrd_Peek(&pThrd->localWaiters.counter) != 0 ||
            mosUmtSchedThrd_Peek(&pThrd->remoteWaites.counter) != 0)
               ? TRUE
               : FALSE;
}

// ---- Running ------------------------------------------------------------------------

// The next uthread of this OS thread: at most three in a row from one queue
// while the other has work.
static HMosUmt_UThread mosUmtSchedThrd_PickNext(MosUmtSchedThrd_Thrd *pThrd)
{
    MOS_ASSERT(pThrd->consecUmt < MOS_UMT_SCHED_THRD__Q_MAX_CONSEC_UMT);
    // One attempt for each queue. After two misses bLocalQ is back where it was and the caller
    // goes to the base.
    for (int attempt = 0; attempt < 2; attempt++) {
        BOOL bFromLocal = pThrd->bLocalQ;
        MosUmt_UThreadListNode *pNode = nullptr;
        if (bFromLocal) {
            pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pThrd->localWaiters);
        } else if (mosUmtSchedThrd_Peek(&pThrd->remoteWaites.counter) != 0) {
            mosFastlock_Acquire(&pThrd->lock);
            pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pThrd->remoteWaites);
            mosFastlock_Release(&pThrd->lock);
        }
        if (pNode != nullptr) {
            // With a limit of 3, consecUmt goes from 0 to 1 to 2; the third pick finds 2, resets
            // it to 0 and turns to the other queue.
            if (pThrd->consecUmt == MOS_UMT_SCHED_THRD__Q_MAX_CONSEC_UMT - 1) {
                pThrd->consecUmt = 0;
                pThrd->bLocalQ = !pThrd->bLocalQ;
            } else {
                pThrd->consecUmt++;
            }
            if (bFromLocal) {
                pThrd->localScheds++;
            } else {
                pThrd->remoteScheds++;
            }
            return mosUmt_FromNode(pNode);
        }
        // An empty queue gives up its turn at once, so the limit on consecutive picks does not
        // hold a thread back when only one queue has work.
        pThrd->bLocalQ = !pThrd->bLocalQ;
        pThrd->consecUmt = 0;
    }
    return nullptr;
}

// Called by a suspending uthread and by the base loop alike. It does not return to either: it
// jumps into the next uthread or back to the base context.
void mosUmtSchedThrd_SuspendCK(MosUmt_Sched *pSchedBase)
{
    MosUmt_SchedThrd *pSched = mosUmtSchedThrd_Of(pSchedBase);
    MosUmtSchedThrd_Thrd *pThrd = static_cast<MosUmtSchedThrd_Thrd *>(mosUmt_GetCurSchedThrd());
    MOS_ASSERT(pThrd != ((void *)0) && pThrd->pSched == pSched);
    HMosUmt_UThread hNext = mosUmtSchedThrd_PickNext(pThrd);
    // A pause takes hold between two uthreads. The one just picked is already off its queue and
    // waits here in hNext until the pause is lifted.
    while (mosUmtSchedThrd_Peek(&schedThrdLayer_G.bIsPaused)) {
        mos_NanoSleep(MOS_UMT_SCHED_THRD__PAUSE_POLL_INTERVAL_NS);
    }
    if (hNext != nullptr) {
        // What the last uthread held back goes out before the next one runs, since that one may
        // run for long.
        mosUmtSchedThrd_Flush(FALSE);
        mosUmtSchedThrd_MarkActivity(pThrd);
        pThrd->pRunningUmt = hNext;
        mosUmt_JumpTo(hNext);
    }
    // Cleared so that a report of the guard does not name a uthread that has left.
    pThrd->pRunningUmt = nullptr;
    mosUmt_JumpToBase(pThrd->pBaseContext);
}

// Called by a new thread from its entry function and by whoever has waited for a stopped thread to
// end. The last operation to finish publishes the number of threads to guard.
static void mosUmtSchedThrd_OpDone(MosUmt_SchedThrd *pSched)
{
    MosFastlockGuard guard(&pSched->lock);
    MOS_ASSERT(pSched->numOfOngoingOps > 0);
    pSched->numOfOngoingOps--;
    if (pSched->numOfOngoingOps == 0) {
        pSched->curGuardThrdNum = pSched->targetGuardThrdNum;
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_MED, "Now guarding %d threads.", (int)pSched->curGuardThrdNum);
    }
}

// Waits at the base, the thread lock held, until a placement or a stop
// marks the thread active again; it watches for a placement a short while
// before it sleeps on the condition. A placement that finds the thread
// inactive still signals the condition, which is harmless when nobody
// sleeps on it.
static void mosUmtSchedThrd_Idle(MosUmtSchedThrd_Thrd *pThrd)
{
    // Cleared under the lock, so a placement that takes the lock afterwards sees an idle thread
    // and wakes it.
    mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)FALSE);
    if (pThrd->bPoll) {
        mosFastlock_Release(&pThrd->lock);
        // A polling pool does not sleep: the thread spins here until a placement or a stop sets
        // bActive.
        while (!mosUmtSchedThrd_Peek(&pThrd->bActive)) {
            _mm_pause();
        }
        mosFastlock_Acquire(&pThrd->lock);
    } else {
        const MosSpin_Time start = mosSpin_Now();
        mosFastlock_Release(&pThrd->lock);
        PMosUmtSchedThrd_PollFunc pPoll = __atomic_load_n(&schedThrdIdlePoll_G, __ATOMIC_ACQUIRE);
        (void)mosSpin_Watch(
            start, pThrd->idleSpinNs, [pThrd] { return mosUmtSchedThrd_Peek(&pThrd->bActive); },
            [pThrd, pPoll] {
                // A completion picked up here wakes its uthread on this
                // thread: no other thread is woken to run it.
                if (pPoll != nullptr) {
                    pPoll();
                }
                // A uthread woken by pPoll on this thread goes to the local queue, which does not
                // set bActive, so the queue has to end the watch as well.
                return !MOS_DLIST__IS_EMPTY(&pThrd->localWaiters);
            });
        mosFastlock_Acquire(&pThrd->lock);
        // Tested again under the lock that a placement holds when it sets bActive: a wake during
        // the watch skips the sleep, and a spurious or outdated signal goes back to it.
        while (!pThrd->bActive && MOS_DLIST__IS_EMPTY(&pThrd->localWaiters)) {
            mosOSWCond_Wait(&pThrd->cond, &pThrd->lock);
        }
        // The length of the next watch follows from how this wait went, measured from its start.
        pThrd->idleSpinNs = mosSpin_NextWatchNs(start, MOS_UMT_SCHED_THRD__IDLE_SPIN_NS);
    }
    // Marked before bActive is set. After a wake through the local queue bActive is still FALSE,
    // and in the other order the guard could see an active thread with no activity.
    mosUmtSchedThrd_MarkActivity(pThrd);
    mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)TRUE);
}

// Body of a pool thread. The current scheduler, the thread record and the base context are set
// first, because the suspend callback and the placement read them.
static void mosUmtSchedThrd_Entry(void *pArg)
{
    MosUmtSchedThrd_Thrd *pThrd = static_cast<MosUmtSchedThrd_Thrd *>(pArg);
    MosUmt_SchedThrd *pSched = pThrd->pSched;
    mosUmt_SetCurSched(&pSched->base);
    mosUmt_SetCurSchedThrd(pThrd);
    mosUmt_SetCurWaitCounters(pThrd->osThrd.umtWaits);
    MosUmt_BaseContext base;
    mosUmt_BaseContextPrepare(&base);
    pThrd->pBaseContext = &base;
    mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)TRUE);
    // Starts at 1, so that a first sample taken before any switch does not report the new thread.
    mosUmtSchedThrd_Poke(&pThrd->activityGen, (UINT32)1);
    mosUmtSchedThrd_Poke(&pThrd->activitySampleTick, mosTicks_GetCurrentTick());
    // The start counts as done only now, with the thread ready to run uthreads; until the last new
    // thread gets here a resize is refused as busy.
    mosUmtSchedThrd_OpDone(pSched);
    schedThrdOnPool_G = TRUE;
    // The base loop gains the OS thread back from a uthread that left it:
    // the switch protocol at the top of mos_umt_uthread.cpp.
    void *pFakeStack = nullptr;
    for (;;) {
        // Armed anew on each turn. The first return is 0 and leads into a uthread; the jump from
        // mosUmtSchedThrd_SuspendCK comes back here with another value and goes on below.
        if (mos_Setjmp(&base.ctx) == 0) {
            mosUmt_SwitchOut(&pFakeStack);
            mosUmtSchedThrd_SuspendCK(&pSched->base);
        }
        mosUmt_SwitchIn(pFakeStack);
        mosUmt_FinalizeSuspend();
        // Completing the suspension can itself make a uthread ready on this thread, for instance
        // the one that has just yielded.
        if (!MOS_DLIST__IS_EMPTY(&pThrd->localWaiters)) {
            continue;
        }
        // Nothing to run here: what the uthreads held back goes out now,
        // before the thread watches or sleeps (and before it ends).
        mosUmtSchedThrd_Flush(TRUE);
        // The flush may have woken uthreads onto this thread too; idling now would leave them
        // waiting.
        if (!MOS_DLIST__IS_EMPTY(&pThrd->localWaiters)) {
            continue;
        }
        // From here to the wait the decision is made under the lock, so a placement is either seen
        // here or finds the thread marked idle and wakes it.
        mosFastlock_Acquire(&pThrd->lock);
        // A uthread placed just before the stop was ordered still runs here:
        // the thread ends only with both queues empty.
        if (pThrd->bDie && MOS_DLIST__IS_EMPTY(&pThrd->remoteWaites)) {
            // An ended thread must not look active, or the guard would take its silence for being
            // stuck.
            mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)FALSE);
            mosFastlock_Release(&pThrd->lock);
            break;
        }
        if (MOS_DLIST__IS_EMPTY(&pThrd->remoteWaites) && !pThrd->bDie) {
            // Gives up the lock while it waits and returns with it held, which the release below
            // relies on.
            mosUmtSchedThrd_Idle(pThrd);
        }
        mosFastlock_Release(&pThrd->lock);
    }
    schedThrdOnPool_G = FALSE;
    pThrd->pBaseContext = nullptr;
    mosUmt_SetCurWaitCounters(nullptr);
    mosUmt_SetCurSchedThrd(nullptr);
    mosUmt_SetCurSched(nullptr);
}

// ---- Starting and stopping threads -------------------------------------------------

Mos_RC mosUmtSchedThrd_StartInitializedThrd(MosUmt_SchedThrd *pSched, UINT32 thrdIdx)
{
    MosUmtSchedThrd_Thrd *pThrd = &pSched->pThrds[thrdIdx];
    // bDie TRUE also marks a slot without a running thread, be it never started or fully stopped;
    // only such a slot may be started.
    MOS_ASSERT(pThrd->bDie && MOS_DLIST__IS_EMPTY(&pThrd->localWaiters) && MOS_DLIST__IS_EMPTY(&pThrd->remoteWaites));
    // Cleared before the thread exists, as its base loop would otherwise end as soon as it found
    // no work. It is set back when the creation fails, so that the teardown skips the slot.
    mosUmtSchedThrd_Poke(&pThrd->bDie, (BOOL)FALSE);
    pThrd->pRunningUmt = nullptr;
    CHAR_A name[MOS_OS_THRD__NAME_LEN];
    // At most ten characters of the pool's name are used, to keep room for the index: thread 3 of
    // a pool named networkpool becomes networkpoo-3.
    snprintf(name, sizeof(name), "%.10s-%u", pSched->obj.pName != nullptr ? pSched->obj.pName : "umt", thrdIdx);
    Mos_RC rc = mosOsThrd_CreateNamed(&pThrd->osThrd, mosUmtSchedThrd_Entry, pThrd, name);
    if (rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_UTHREAD, "Failed to start pThrd %p with rc %s", (void *)pThrd, MOS_RC__GET_STR(rc));
        mosUmtSchedThrd_Poke(&pThrd->bDie, (BOOL)TRUE);
        mosDiagCounters_Count(MOS_DIAG_COUNTER__FAILED_TO_CREATE_THRD);
        return rc;
    }
    // High priority is a wish: a refusal is logged and the thread runs on as it is.
    if (pSched->bHighPrioThrds) {
        Mos_RC prioRC = mosOsThrd_SetHighPrio(&pThrd->osThrd);
        if (prioRC != MOS_RC__SUCCESS) {
            MOS_WARNING(MOS_COMP_UTHREAD, "Failed to set high priority to pThrd %p with rc %s", (void *)pThrd,
                        MOS_RC__GET_STR(prioRC));
        }
    }
    return MOS_RC__SUCCESS;
}

// Blocks until the thread has run both of its queues empty and ended, so it must not be called on
// that thread itself.
void mosUmtSchedThrd_DestroyThrd(MosUmt_SchedThrd *pSched, UINT32 thrdIdx)
{
    MosUmtSchedThrd_Thrd *pThrd = &pSched->pThrds[thrdIdx];
    mosFastlock_Acquire(&pThrd->lock);
    mosUmtSchedThrd_Poke(&pThrd->bDie, (BOOL)TRUE);
    // bDie alone would not end the wait in mosUmtSchedThrd_Idle: the sleeping loop and the polling
    // loop both test bActive.
    mosUmtSchedThrd_Poke(&pThrd->bActive, (BOOL)TRUE);
    if (!pThrd->bPoll) {
        mosOSWCond_Signal(&pThrd->cond);
    }
    mosFastlock_Release(&pThrd->lock);
    mosOsThrd_Destroy(&pThrd->osThrd);
    // Reported only after the thread has ended, so a later grow cannot start a second thread in a
    // slot still in use.
    mosUmtSchedThrd_OpDone(pSched);
}

// Claims a pool that no start or stop is changing any more: its running
// threads become the operations in progress.
static void mosUmtSchedThrd_ClaimForTeardown(MosUmt_SchedThrd *pSched)
{
    UINT32 prevOnGoingOps = 1;
    for (UINT32 tries = 0; tries < MOS_UMT_SCHED_THRD__DESTROY_RETRIES; tries++) {
        mosFastlock_Acquire(&pSched->lock);
        prevOnGoingOps = pSched->numOfOngoingOps;
        if (prevOnGoingOps == 0) {
            // Set in the same lock scope that found zero, so a resize from now on gets
            // MOS_RC__BUSY. The count matches the slots that mosUmtSchedThrd_Teardown will stop,
            // each of which takes one off.
            pSched->numOfOngoingOps = pSched->thrdNum;
            mosFastlock_Release(&pSched->lock);
            return;
        }
        mosFastlock_Release(&pSched->lock);
        MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_MED,
                  "Ongoing operations in process on sched %p, will sleep for 1 milli and retry", (void *)pSched);
        mos_NanoSleep(MOS_UMT_SCHED_THRD__DESTROY_RETRY_NS);
    }
    // The tries are used up while some start or stop is still in progress; freeing the records
    // under it is not an option.
    MOS_ASSERT(0 == prevOnGoingOps);
}

// Stops every running thread and releases the records.
static void mosUmtSchedThrd_Teardown(MosUmt_SchedThrd *pSched)
{
    for (UINT32 i = 0; i < pSched->maxNumOfThreads; i++) {
        // The whole array is walked, not just thrdNum slots; bDie tells which slots have a thread
        // to stop.
        if (!pSched->pThrds[i].bDie) {
            mosUmtSchedThrd_DestroyThrd(pSched, i);
        }
    }
    // A second pass, because the last uthreads of a thread still running may take the lock of one
    // already stopped when they place others.
    for (UINT32 i = 0; i < pSched->maxNumOfThreads; i++) {
        mosFastlock_Destroy(&pSched->pThrds[i].lock);
        mosOSWCond_Destroy(&pSched->pThrds[i].cond);
    }
    mos_FreePageAligned(pSched->pThrds);
    mosFastlock_Destroy(&pSched->lock);
    memset(static_cast<void *>(pSched), 0, sizeof(*pSched));
}

// ---- Creating and destroying pools -------------------------------------------------

static void mosUmtSchedThrd_InitSlot(MosUmt_SchedThrd *pSched, MosUmtSchedThrd_Thrd *pThrd)
{
    MOS_DLIST__RESET_LIST(&pThrd->localWaiters);
    MOS_DLIST__RESET_LIST(&pThrd->remoteWaites);
    pThrd->bPoll = pSched->bPoll;
    pThrd->idleSpinNs = MOS_UMT_SCHED_THRD__IDLE_SPIN_NS;
    // The threads of a polling pool do not sleep on the condition, so their lock can be a pure
    // spin lock; the others need a lock that can be waited with.
    if (pSched->bPoll) {
        mosFastlock_CreateSpin(&pThrd->lock, MOS_UMT_SCHED_THRD__LOCK_CLASS);
    } else {
        mosFastlock_CreateAdaptive(&pThrd->lock, MOS_UMT_SCHED_THRD__LOCK_CLASS);
    }
    mosOSWCond_Init(&pThrd->cond);
    pThrd->pSched = pSched;
    // The slot begins as one without a thread, which is what mosUmtSchedThrd_StartInitializedThrd
    // asserts.
    pThrd->bDie = TRUE;
}

// Prepares maxNumOfThreads slots but starts only numThreads of them, so that a later grow needs no
// new records and pThrds never moves. When it fails, what was acquired is released and the pool is
// left zeroed.
Mos_RC mosUmtSchedThrd_CreateEx(MosUmt_SchedThrd *pSched, const char *pName, UINT32 maxNumOfThreads,
                                UINT32 numThreads, UINT32 quota, BOOL bHighPrioThrds, BOOL bPoll)
{
    memset(static_cast<void *>(pSched), 0, sizeof(*pSched));
    if (numThreads < 1 || numThreads > maxNumOfThreads) {
        MOS_ERROR(MOS_COMP_UTHREAD, "numThreads (%u) out of bound [1..%u]", numThreads, maxNumOfThreads);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    UINT64 recordsSize = (UINT64)maxNumOfThreads * sizeof(MosUmtSchedThrd_Thrd);
    // Page-aligned, so that the padded fields really sit on lines of their own.
    pSched->pThrds = static_cast<MosUmtSchedThrd_Thrd *>(mos_AllocPageAligned(recordsSize));
    if (pSched->pThrds == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memset(static_cast<void *>(pSched->pThrds), 0, recordsSize);
    mosFastlock_Create(&pSched->lock, MOS_UMT_SCHED_THRD__LOCK_CLASS);
    pSched->schedPolicy = MOS_UMT_SCHED_THRD_POLICY__LEAST_Q_DEPTH;
    pSched->bHighPrioThrds = bHighPrioThrds;
    pSched->bPoll = bPoll;
    pSched->umtQuota = quota;
    pSched->maxNumOfThreads = maxNumOfThreads;
    // Each thread takes one off as it enters its loop, so the count is set before the first one
    // starts.
    pSched->numOfOngoingOps = numThreads;
    pSched->targetGuardThrdNum = numThreads;
    // Set ahead of the registration below, as the names of the threads are built from it.
    pSched->obj.pName = pName;
    for (UINT32 i = 0; i < maxNumOfThreads; i++) {
        mosUmtSchedThrd_InitSlot(pSched, &pSched->pThrds[i]);
    }
    for (UINT32 i = 0; i < numThreads; i++) {
        Mos_RC rc = mosUmtSchedThrd_StartInitializedThrd(pSched, i);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_UTHREAD, "Failed to start thread %u for scheduler %p", i, (void *)pSched);
            {
                // Threads that never started must not be waited for.
                MosFastlockGuard guard(&pSched->lock);
                // With numThreads 4 and a failure at i = 2, two operations are dropped; the other
                // two go away as threads 0 and 1 enter their loops, and only then can the pool be
                // claimed.
                pSched->numOfOngoingOps -= numThreads - i;
            }
            mosUmtSchedThrd_ClaimForTeardown(pSched);
            mosUmtSchedThrd_Teardown(pSched);
            return rc;
        }
        MosFastlockGuard guard(&pSched->lock);
        pSched->thrdNum++;
    }
    // The threads are already running, but their base loops call mosUmtSchedThrd_SuspendCK
    // directly and do not need these pointers yet.
    pSched->base.pSchedCK = mosUmtSchedThrd_SchedCK;
    pSched->base.pSuspendCK = mosUmtSchedThrd_SuspendCK;
    pSched->base.pShouldYieldCK = mosUmtSchedThrd_ShouldYieldCK;
    pSched->base.pResizeCK = mosUmtSchedThrd_ResizeCK;
    pSched->base.pSetStuckThreshCK = mosUmtSchedThrd_SetLivnessThresholdCK;
    // The pool becomes visible to queries and to the guard only when it is complete, so the
    // failure path above has nothing to undo there.
    mosObjType_RegObj(&schedThrdLayer_G.objType, &pSched->obj, pName);
    schedThrdGuard_AddPool(pSched);
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtSchedThrd_Create(MosUmt_SchedThrd *pSched, const char *pName, UINT32 maxNumThreads,
                              UINT32 numThreads, UINT32 quota)
{
    return mosUmtSchedThrd_CreateEx(pSched, pName, maxNumThreads, numThreads, quota, FALSE, FALSE);
}

// Waits for each thread to end, so it must not be called from a uthread of this pool. The guard
// and the queries are cut off before the records they read are freed.
void mosUmtSchedThrd_Destroy(MosUmt_SchedThrd *pSched)
{
    mosUmtSchedThrd_ClaimForTeardown(pSched);
    schedThrdGuard_RemovePool(pSched);
    mosObjType_UnregObj(&schedThrdLayer_G.objType, &pSched->obj);
    mosUmtSchedThrd_Teardown(pSched);
}

// ---- Settings ---------------------------------------------------------------------------

void mosUmtSchedThrd_SetSchedPolicy(MosUmt_SchedThrd *pSched, MosUmtSchedThrd_Policy policy)
{
    MOS_ASSERT(policy < MOS_UMT_SCHED_THRD_POLICY__LAST);
    // Read anew by each placement, so the change applies from the next one on and queued uthreads
    // stay where they are.
    pSched->schedPolicy = policy;
}

// Position pos of the scan order: byte by byte, within a byte from the
// highest bit down.
static UINT32 mosUmtSchedThrd_CpuAtScanPos(UINT32 pos)
{
    // Position 0 gives CPU 7, position 7 gives CPU 0 and position 8 gives CPU 15.
    return (pos / 8) * 8 + (7 - pos % 8);
}

static BOOL mosUmtSchedThrd_MaskHas(const UINT64 *pBitMask, UINT32 bitNum, UINT32 cpu)
{
    // The range is tested first, because the scan covers whole bytes: with bitNum 12, position 8
    // asks for CPU 15, which the mask does not describe.
    return (cpu < bitNum && ((pBitMask[cpu / 64] >> (cpu % 64)) & 1) != 0) ? TRUE : FALSE;
}

// The first CPU of the mask at or after scan position *pPos, wrapping; the
// position moves past it. -1 for an empty mask.
static INT32 mosUmtSchedThrd_NextCpu(const UINT64 *pBitMask, UINT32 bitNum, UINT32 *pPos)
{
    // Rounded up to whole bytes: 12 bits give 16 positions. With bitNum 0 the loop is not entered,
    // so there is no division by zero and the answer is -1.
    UINT32 numPos = (bitNum + 7) / 8 * 8;
    for (UINT32 step = 0; step < numPos; step++) {
        UINT32 pos = (*pPos + step) % numPos;
        UINT32 cpu = mosUmtSchedThrd_CpuAtScanPos(pos);
        if (mosUmtSchedThrd_MaskHas(pBitMask, bitNum, cpu)) {
            *pPos = pos + 1;
            return (INT32)cpu;
        }
    }
    return -1;
}

// Deals the CPUs of the mask out to the running threads in turn: with CPUs 0, 1 and 3 set and
// bitNum 4, five threads get 3, 1, 0, 3 and 1. An empty mask binds nothing and still succeeds. A
// failed bind does not stop the others, and the last error is returned. Threads started by a later
// grow are not bound.
Mos_RC mosUmtSchedThrd_BindToCpus(MosUmt_SchedThrd *pSched, const UINT64 *pBitMask, UINT32 bitNum)
{
    Mos_RC result = MOS_RC__SUCCESS;
    UINT32 scanPos = 0;
    UINT32 thrdNum = mosUmtSchedThrd_Peek(&pSched->thrdNum);
    for (UINT32 i = 0; i < thrdNum; i++) {
        INT32 cpu = mosUmtSchedThrd_NextCpu(pBitMask, bitNum, &scanPos);
        if (cpu < 0) {
            break;
        }
        MosOsThrd *pOsThrd = &pSched->pThrds[i].osThrd;
        Mos_RC rc = mosOsThrd_BindToCpu(pOsThrd, (UINT32)cpu);
        if (rc == MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Successfully bound to CPU %d (pthread 0x%lx, TID %d).Total bits %d",
                      cpu, (unsigned long)pOsThrd->nativeThrd, (int)pOsThrd->tid, (int)bitNum);
        } else {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Failed to bind to CPU %d (pthread 0x%lx, TID %d).Total bits %d", cpu,
                      (unsigned long)pOsThrd->nativeThrd, (int)pOsThrd->tid, (int)bitNum);
            result = rc;
        }
    }
    return result;
}

// Does not interrupt a running uthread: a thread stops at its next switch and notices the end of
// the pause within one poll interval.
void mosUmtSchedThrd_SetPaused(BOOL bIsPaused)
{
    mosUmtSchedThrd_Poke(&schedThrdLayer_G.bIsPaused, bIsPaused);
}

// ---- Layer -------------------------------------------------------------------------------

Mos_RC mosUmtSchedThrdLayer_Init(void)
{
    memset(static_cast<void *>(&schedThrdLayer_G), 0, sizeof(schedThrdLayer_G));
    mosObjType_RegObjType(&schedThrdLayer_G.objType, mosUmtSchedThrd_Query, nullptr, MOS_UMT_SCHED_THRD__OBJ_TYPE,
                          sizeof(MosUmtSchedThrd_Query));
    // There is no error to pass on, since a guard that cannot be started panics.
    schedThrdGuard_Start();
    return MOS_RC__SUCCESS;
}

void mosUmtSchedThrdLayer_Destroy(void)
{
    // The guard goes first and asserts that its list is empty, so the pools must have been
    // destroyed by then.
    schedThrdGuard_Stop();
    mosObjType_UnregObjType(&schedThrdLayer_G.objType);
    memset(static_cast<void *>(&schedThrdLayer_G), 0, sizeof(schedThrdLayer_G));
}

// ---- Debug query ------------------------------------------------------------------------

void mosUmtSchedThrd_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosUmt_SchedThrd *pSched = MOS_START_OF_STRUCT(pObj, MosUmt_SchedThrd, obj);
    // The buffer has to hold one MosUmtSchedThrd_Query, the size given at the registration of the
    // object type.
    MosUmtSchedThrd_Query *pQuery = static_cast<MosUmtSchedThrd_Query *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    mosObj_CopyQueryName(pQuery->name, sizeof(pQuery->name), pName);
    mosObj_CopyQueryName(pQuery->schedPolicy, sizeof(pQuery->schedPolicy),
                         mosUmtSchedThrd_PolicyToStr(pSched->schedPolicy));
    // The counters are read one by one without locks while the threads run on, so the totals are a
    // rough picture and need not add up exactly.
    UINT32 thrdNum = mosUmtSchedThrd_Peek(&pSched->thrdNum);
    pQuery->numThrds = thrdNum;
    for (UINT32 i = 0; i < thrdNum; i++) {
        const MosUmtSchedThrd_Thrd *pThrd = &pSched->pThrds[i];
        UINT32 localDepth = mosUmtSchedThrd_Peek(&pThrd->localWaiters.counter);
        UINT32 remoteDepth = mosUmtSchedThrd_Peek(&pThrd->remoteWaites.counter);
        UINT32 depth = localDepth + remoteDepth;
        if (mosUmtSchedThrd_Peek(&pThrd->bActive)) {
            pQuery->numActiveThrds++;
        }
        if (depth > pQuery->maxActive) {
            pQuery->maxActive = depth;
        }
        // The smallest depth among threads with something queued; 0 means that none was found.
        // Depths 0, 3 and 2 give a minActive of 2 and a maxActive of 3.
        if (depth != 0 && (pQuery->minActive == 0 || depth < pQuery->minActive)) {
            pQuery->minActive = depth;
        }
        pQuery->remoteScheds += mosUmtSchedThrd_Peek(&pThrd->remoteScheds);
        pQuery->localSched += mosUmtSchedThrd_Peek(&pThrd->localScheds);
        pQuery->remoteWaiters += remoteDepth;
        pQuery->localWaiters += localDepth;
    }
}
