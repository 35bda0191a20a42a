// The stuck guard of the thread-pool schedulers: one OS thread that samples
// every guarded pool and reports threads that have run one uthread for
// longer than the pool's threshold without a switch.
#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "umt/mos_umt_sched_thrd_intern.h"
#include "usr/linux/mos_cond.h"
#include "usr/mos_trace.h"

#define MOS_UMT_SCHED_GUARD__LOCK_CLASS ((MosContentionId)103)

// One record for the process, zeroed by schedThrdGuard_Start and again by schedThrdGuard_Stop. The
// lock also covers the guard's fields inside each listed pool, such as maxIdleTicks and
// bIsSomeThreadStuck.
typedef struct _MosSchedGuard {
    MosOsThrd guardThread;
    MosOsw_CondVar osCondVar;
    MosFastlock_Base lock;        // adaptive: the guard waits on osCondVar with it
    GenericListAnchor threadList; // guarded pools, through guardThreadNode
    // Pools are looked at when this wait ends, so a threshold shorter than the interval does not
    // give earlier reports.
    UINT32 sleepIntervalInMillis;
    // Copied into a pool when it is added; a later change does not reach pools already in the
    // list. 0 leaves new pools unguarded.
    MosTicks_Cnt defaultIdleTicks;
    UINT64 deadGuardPanicRatio;
    BOOL bDie;
    // Written by the guard thread once per pass and read without the lock by
    // mosUmtSchedThrd_IsStuck.
    BOOL bIsStuck;
    UINT64 atomicPanicCounter;
} MosSchedGuard;

static MosSchedGuard schedThrdGuard_G;

// ---- Thresholds ---------------------------------------------------------------------

void mosUmtSchedThrd_SetLivnessThresholdCK(MosUmt_Sched *pSchedBase, UINT64 threshInMilli)
{
    MosUmt_SchedThrd *pSched = mosUmtSchedThrd_Of(pSchedBase);
    MosTicks_Cnt ticks = threshInMilli == 0 ? 0 : mosTicks_MillisToTicks(threshInMilli);
    MosFastlockGuard guard(&schedThrdGuard_G.lock);
    pSched->maxIdleTicks = ticks;
    // The activity counts were last cleared under the old threshold, so the next sample must only
    // start a new period and not judge by them.
    pSched->bMaxIdleTicksJustChanged = TRUE;
    if (ticks == 0) {
        // No sample will look at this pool again: a stuck report must not
        // outlive the guarding.
        pSched->bIsSomeThreadStuck = FALSE;
    }
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Idle thread threshold for sched %p is  set to %lu ticks %lu millis",
              (void *)pSched, (unsigned long)ticks, (unsigned long)threshInMilli);
}

Mos_RC mosUmtSchedThrd_SetLivnessThreshold(MosUmt_Sched *pSched, UINT64 threshInMilli)
{
    pSched = mosUmtMgr_ResolveSched(pSched);
    if (pSched->pSetStuckThreshCK == nullptr) {
        return MOS_RC__INVALID;
    }
    pSched->pSetStuckThreshCK(pSched, threshInMilli);
    return MOS_RC__SUCCESS;
}

void mosUmtSchedThrd_SetDefaultSchedGuardValues(UINT64 threshInMilli, UINT64 deadGuardPanicRatio)
{
    MosSchedGuard *pGuard = &schedThrdGuard_G;
    // Smaller ratios are raised to the minimum rather than refused.
    if (deadGuardPanicRatio < MOS_UMT_SCHED_GUARD__MIN_PANIC_RATIO) {
        deadGuardPanicRatio = MOS_UMT_SCHED_GUARD__MIN_PANIC_RATIO;
    }
    MosFastlockGuard guard(&pGuard->lock);
    pGuard->defaultIdleTicks = threshInMilli == 0 ? 0 : mosTicks_MillisToTicks(threshInMilli);
    pGuard->deadGuardPanicRatio = deadGuardPanicRatio;
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Default Idle thread threshold set to %lu millis, panic ratio set to %lu",
              (unsigned long)threshInMilli, (unsigned long)deadGuardPanicRatio);
}

// Answers from the guard's last pass, so a thread that has moved on since then still counts as
// stuck until the next one.
BOOL mosUmtSchedThrd_IsStuck(void)
{
    return mosUmtSchedThrd_Peek(&schedThrdGuard_G.bIsStuck);
}

// ---- Guard ----------------------------------------------------------------------------

// One sample of a pool, the guard's lock held: an active thread that has
// not switched since the last sample is stuck.
static void schedThrdGuard_SamplePool(MosUmt_SchedThrd *pSched, MosTicks_Cnt now)
{
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_HIGH, "Sampling SchedThrd %p", (void *)pSched);
    // The check spans two samples. A thread whose activityGen is 5 is cleared to 0 here; if it is
    // still active and still at 0 at the next sample, it has not switched in between and is
    // reported.
    BOOL bJustChanged = pSched->bMaxIdleTicksJustChanged;
    // A sample that only starts a new period neither clears nor sets the flag, having nothing to
    // judge by.
    if (!bJustChanged) {
        pSched->bIsSomeThreadStuck = FALSE;
    }
    UINT32 thrdNum = mosUmtSchedThrd_Peek(&pSched->thrdNum);
    for (UINT32 i = 0; i < thrdNum; i++) {
        MosUmtSchedThrd_Thrd *pThrd = &pSched->pThrds[i];
        mosUmtSchedThrd_Poke(&pThrd->activitySampleTick, now);
        // A thread without work makes no switches, so its count says nothing and is left as it is.
        if (!mosUmtSchedThrd_Peek(&pThrd->bActive)) {
            continue;
        }
        if (mosUmtSchedThrd_Peek(&pThrd->activityGen) == 0 && !bJustChanged) {
            MOS_WARNING(MOS_COMP_UTHREAD, "pThread %p(%d) in scheduler %p, running UMT %p, found to be stuck.",
                        (void *)pThrd, (int)i, (void *)pSched, (void *)mosUmtSchedThrd_Peek(&pThrd->pRunningUmt));
            pSched->bIsSomeThreadStuck = TRUE;
            mosDiagCounters_Count(MOS_DIAG_COUNTER__SCHEDULER_STUCK);
        }
        mosUmtSchedThrd_Poke(&pThrd->activityGen, (UINT32)0);
    }
    // The next sample falls due maxIdleTicks after this point.
    pSched->lastSamplingTick = now;
    pSched->bMaxIdleTicksJustChanged = FALSE;
}

// Body of the guard thread. It holds the lock except inside the timed wait, so
// schedThrdGuard_RemovePool cannot return while a scan is still reading the pool's thread records.
static void schedThrdGuard_SampleLivnes(void *pArg)
{
    MosSchedGuard *pGuard = static_cast<MosSchedGuard *>(pArg);
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Sched guard thread is now live");
    mosFastlock_Acquire(&pGuard->lock);
    while (!pGuard->bDie) {
        (void)mosOSWCond_TimedWait(&pGuard->osCondVar, &pGuard->lock, pGuard->sleepIntervalInMillis);
        // The wait ends on the interval as well as on the signal of schedThrdGuard_Stop, so the
        // flag tells the two apart.
        if (pGuard->bDie) {
            break;
        }
        MosTicks_Cnt now = mosTicks_GetCurrentTick();
        BOOL bStuck = FALSE;
        GenericListNode *pNode;
        MOS_DLIST__SCAN_FORWARD(&pGuard->threadList, pNode)
        {
            MosUmt_SchedThrd *pSched = MOS_START_OF_STRUCT(pNode, MosUmt_SchedThrd, guardThreadNode);
            // With maxIdleTicks 1000 and the last sample at tick 5000, the pool is sampled at the
            // first wake at or after tick 6000. A thread that stalls just after a sample still
            // shows one switch at the next, so its report can take about two thresholds.
            if (pSched->maxIdleTicks != 0 &&
                mosTicks_DiffInTicks(now, pSched->lastSamplingTick) >= pSched->maxIdleTicks) {
                schedThrdGuard_SamplePool(pSched, now);
            }
            // Pools not due in this pass contribute the result of their last sample, so the
            // overall flag does not drop between samples.
            if (pSched->bIsSomeThreadStuck) {
                bStuck = TRUE;
            }
        }
        if (pGuard->bIsStuck && !bStuck) {
            MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "All schedulers are now considered live");
        }
        mosUmtSchedThrd_Poke(&pGuard->bIsStuck, bStuck);
    }
    mosFastlock_Release(&pGuard->lock);
    MOS_TRACE(MOS_COMP_UTHREAD, MOS_FREQ_LOW, "Sched guard thread is now dying");
}

// ---- Life of the guard and of its list -----------------------------------------------

void schedThrdGuard_Start(void)
{
    MosSchedGuard *pGuard = &schedThrdGuard_G;
    memset(static_cast<void *>(pGuard), 0, sizeof(*pGuard));
    mosFastlock_CreateAdaptive(&pGuard->lock, MOS_UMT_SCHED_GUARD__LOCK_CLASS);
    mosOSWCond_Init(&pGuard->osCondVar);
    MOS_DLIST__RESET_LIST(&pGuard->threadList);
    pGuard->sleepIntervalInMillis = MOS_UMT_SCHED_GUARD__SLEEP_INTERVAL_MILLI;
    pGuard->defaultIdleTicks = 0;
    pGuard->deadGuardPanicRatio = MOS_UMT_SCHED_GUARD__DEF_PANIC_RATIO;
    // Started last, since the new thread uses the lock, the condition, the list and the interval
    // at once. Without a guard thread the start panics, while a refused high priority is only
    // logged.
    Mos_RC rc = mosOsThrd_CreateNamed(&pGuard->guardThread, schedThrdGuard_SampleLivnes, pGuard, "schedThrd guard");
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_UTHREAD, "Failed to start the scheduling thread with rc %s", MOS_RC__GET_STR(rc));
        MOS_PANIC("Failed to create the guard thread");
    }
    Mos_RC prioRC = mosOsThrd_SetHighPrio(&pGuard->guardThread);
    if (prioRC != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_UTHREAD, "Failed to set high priority to the guard thread with rc %s",
                    MOS_RC__GET_STR(prioRC));
    }
}

void schedThrdGuard_Stop(void)
{
    MosSchedGuard *pGuard = &schedThrdGuard_G;
    mosFastlock_Acquire(&pGuard->lock);
    // Set under the lock, so the guard either sees it before it waits or is already waiting and
    // gets the signal.
    pGuard->bDie = TRUE;
    mosOSWCond_Signal(&pGuard->osCondVar);
    mosFastlock_Release(&pGuard->lock);
    mosOsThrd_Destroy(&pGuard->guardThread);
    // Each pool has to be destroyed before the guard is stopped.
    MOS_ASSERT(MOS_DLIST__IS_EMPTY(&pGuard->threadList));
    mosOSWCond_Destroy(&pGuard->osCondVar);
    mosFastlock_Destroy(&pGuard->lock);
    memset(static_cast<void *>(pGuard), 0, sizeof(*pGuard));
}

// The pool's lastSamplingTick is still 0 from its creation, so its first sample normally comes due
// at once; the flag set here keeps that sample from reporting threads.
void schedThrdGuard_AddPool(MosUmt_SchedThrd *pSched)
{
    MosSchedGuard *pGuard = &schedThrdGuard_G;
    MosFastlockGuard guard(&pGuard->lock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pGuard->threadList, &pSched->guardThreadNode);
    pSched->maxIdleTicks = pGuard->defaultIdleTicks;
    pSched->bMaxIdleTicksJustChanged = TRUE;
}

// Must come before the pool's thread records are freed: once it returns, the guard no longer
// reaches them.
void schedThrdGuard_RemovePool(MosUmt_SchedThrd *pSched)
{
    MosFastlockGuard guard(&schedThrdGuard_G.lock);
    MOS_DLIST__REMOVE_NODE(&schedThrdGuard_G.threadList, &pSched->guardThreadNode);
}
