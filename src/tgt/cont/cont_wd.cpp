/*
 * Starts four endless loops of one shape: a first wait, then in each period a look at the loop's
 * enable key and the abort flag, the work if both allow it, and a sleep. Three of them number
 * their periods, skipped ones included, and pick once-a-minute work by that number modulo a count.
 * The rare loop drives volume-tree cleaning by asking the tree manager for a target generation,
 * handing it to the device manager and reporting back only a full success. What a loop remembers
 * between passes is local to it; only the device thread's lock and condition are static.
 */
#include "cont/cont_wd.h"

#include "cont/cont.h"
#include "mos_assert.h"
#include "mos_timer.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_bound.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_WD__LOCK_ID 0
#define CONT_WD__DEV_THREAD_NAME "device thread wd"

// One set for the whole process, so contWd_Init may run only once.
static MosUmt_Bound contWdDevThread_G;
static MosFastlock_Base contWdDevThreadLock_G;
static MosOsw_CondVar contWdDevThreadCond_G; // never signalled: the waits are the period

BOOL contWd_IsActive(void)
{
    // Pairs with the release store in contWd_StopAllWd: a loop that sees the flag also sees what
    // the stopping thread wrote before it.
    return !__atomic_load_n(&tgtInitParam_G.bAbortAllWd, __ATOMIC_ACQUIRE);
}

void contWd_StopAllWd(Cont *)
{
    // Only raises the flag and does not wait. A pass already under way runs to its end, so a loop
    // may still be working on the server's objects when this returns.
    __atomic_store_n(&tgtInitParam_G.bAbortAllWd, TRUE, __ATOMIC_RELEASE);
}

// One period of a loop on timer queue q, marked as a routine wait so that
// the scheduler guard and backtrace dumps leave it out.
static void contWd_Sleep(MosTimerQ_ID q)
{
    mosUmt_SetCommonSuspend(TRUE);
    mosUmt_SleepByQ(q);
    mosUmt_SetCommonSuspend(FALSE);
}

static BOOL contWd_ShouldWork(const BOOL *pbEnabled)
{
    // Both values are read anew on every pass, so a changed key takes effect at the loop's next
    // period.
    return __atomic_load_n(pbEnabled, __ATOMIC_ACQUIRE) && contWd_IsActive();
}

// ---- Frequent loop ------------------------------------------------------------------

static void contWd_Flush(Cont *pCont)
{
    ioh_UpdateFlushInfoStartFlush(&pCont->ioh);
    contCombMngr_UpdateCombs(&pCont->combMngr);
    phy_FlushAllDirtyDrl(&pCont->phy);
    ioh_UpdateFlushInfoEndFlush(&pCont->ioh);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Watchdog: dirty-region logs flushed");
    // The caller still holds combLoopSemaphore here: other uthreads get their turn, but the rare
    // loop's pass stays out.
    mosUmt_Yield();
}

static void contWd_FreqLoop(void *pArg)
{
    Cont *pCont = static_cast<Cont *>(pArg);
    contWd_Sleep(MOS_TIMER_QUEUE_ID__1MIN);
    for (UINT64 pass = 0;; pass++) {
        // Pass 0 flushes right after the first sleep, then passes 60, 120 and so on. A flush
        // missed because the key was off at pass 60 is not made up at 61; it waits for 120.
        if (contWd_ShouldWork(&tgtInitParam_G.bFreqWdEnabled) && pass % CONT_WD__FREQ_PASSES_PER_FLUSH == 0) {
            (void)mosUmtSem_Dec(&pCont->combLoopSemaphore, 1);
            contWd_Flush(pCont);
            mosUmtSem_Inc(&pCont->combLoopSemaphore, 1);
        }
        // Slept with the semaphore given back, so the rare loop can take it. The period starts
        // after the work, so a long flush delays the later ones.
        contWd_Sleep(MOS_TIMER_QUEUE_ID__1SEC);
    }
}

// ---- Rare loop ----------------------------------------------------------------------

// Cleaning after volume-tree deletions up to the pending generation, if any.
static void contWd_CleanCombs(Cont *pCont, ContDevCleanCombsContext *pContexts)
{
    // Example: a tree with done 3 and new 5 gets pend 5, and 5 is returned if no other tree has a
    // larger one. A deletion announced during the pass raises new to 6 but leaves pend at 5, so
    // the next pass still finds work.
    const UINT64 maxPendDelGen = contVtreeMngr_CleanCombsStart(&pCont->vtreeMngr);
    if (maxPendDelGen == 0) {
        return;
    }
    const BOOL bAllDone = contDevMngr_CleanCombs(&pCont->devMngr, maxPendDelGen, pContexts);
    // After a partial failure done stays where it was, so the tree still differs from new and the
    // next rare pass tries again. Advancing done here regardless would report teeth as cleaned on
    // a device that failed.
    if (bAllDone) {
        contVtreeMngr_CleanCombsDone(&pCont->vtreeMngr);
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Finish clean combs: %s", bAllDone ? "all done" : "not all done");
}

static void contWd_RarePass(Cont *pCont, UINT64 pass, ContDevCleanCombsContext *pContexts)
{
    // True on passes 0, 6, 12 and so on; the steps without this test run on every pass.
    const BOOL bMinute = pass % CONT_WD__RARE_PASSES_PER_MINUTE == 0;
    if (bMinute && __atomic_load_n(&tgtInitParam_G.bWdFirstAccessEnabled, __ATOMIC_ACQUIRE)) {
        contCombMngr_UpdateAllCombFirstAccess(&pCont->combMngr);
        mosUmt_Yield();
    }
    if (bMinute) {
        contCombMngr_UpdateRudOnAllCombs(&pCont->combMngr, pCont);
        mosUmt_Yield();
    }
    contWd_CleanCombs(pCont, pContexts);
    contCombMngr_ResetRemoteDrls(&pCont->combMngr, pCont);
    mosUmt_Yield();
    if (bMinute) {
        rcache_SendCacheStateToRud(&pCont->readCache);
        mosUmt_Yield();
    }
}

static void contWd_RareLoop(void *pArg)
{
    Cont *pCont = static_cast<Cont *>(pArg);
    // One context per possible device, kept for the life of the loop (too
    // large for a uthread's stack).
    ContDevCleanCombsContext *pContexts = static_cast<ContDevCleanCombsContext *>(
        MOS_MEM_CALLOC(sizeof(ContDevCleanCombsContext) * MAX_NUM_DEV_PER_TGT));
    contWd_Sleep(MOS_TIMER_QUEUE_ID__1MIN);
    for (UINT64 pass = 0;; pass++) {
        if (contWd_ShouldWork(&tgtInitParam_G.bRareWdEnabled)) {
            (void)mosUmtSem_Dec(&pCont->combLoopSemaphore, 1);
            contWd_RarePass(pCont, pass, pContexts);
            mosUmtSem_Inc(&pCont->combLoopSemaphore, 1);
        }
        contWd_Sleep(MOS_TIMER_QUEUE_ID__10SEC);
    }
}

// ---- Device loop --------------------------------------------------------------------

BOOL contWd_PoolCheck(ContWdPoolUse *pUse, UINT32 usage)
{
    // Any use restarts the idle count. With a limit of 3, the usages 5, 0, 0, 0 answer FALSE,
    // FALSE, FALSE, TRUE; further zeros answer FALSE until the pool has been used again, so one
    // idle spell releases memory once.
    if (usage != 0) {
        pUse->idleChecks = 0;
        pUse->bWasUsed = TRUE;
        return FALSE;
    }
    pUse->idleChecks++;
    if (pUse->bWasUsed && pUse->idleChecks >= CONT_WD__COPY_POOL_IDLE_CHECKS) {
        pUse->bWasUsed = FALSE;
        pUse->idleChecks = 0;
        return TRUE;
    }
    return FALSE;
}

typedef struct _ContWdDevState {
    // A high-water mark: the pools' minimum is raised when more devices appear and is not lowered
    // when devices go.
    UINT32 maxDevsSeen;
    ContWdPoolUse poolUse[2]; // send, receive
} ContWdDevState;

static void contWd_TuneCopyPools(Cont *pCont, ContWdDevState *pState)
{
    MosDynamicMemPool *pPools[2] = {cont_GetCopySndPool(pCont), cont_GetCopyRcvPool(pCont)};
    const UINT32 numDevs = contDevMngr_GetDevCount(&pCont->devMngr);
    if (numDevs > pState->maxDevsSeen) {
        pState->maxDevsSeen = numDevs;
        // Whole-number division: 9 devices change nothing, 10 ask for 1 block, 25 for 2.
        if (numDevs > CONT_WD__COPY_POOL_DEV_THRESHOLD) {
            for (MosDynamicMemPool *pPool : pPools) {
                mosDynamicMemPool_UpdateMinNumBlocks(pPool, numDevs / CONT_WD__COPY_POOL_DEVS_PER_BLOCK);
            }
        }
    }
    // The index ties a pool to its history, so pPools and poolUse must keep the same order.
    for (UINT32 i = 0; i < 2; i++) {
        if (contWd_PoolCheck(&pState->poolUse[i], mosDynamicMemPool_GetUsage(pPools[i]))) {
            (void)mosDynamicMemPool_ReleaseMemory(pPools[i], CONT_WD__COPY_POOL_RELEASE_BLOCKS);
        }
    }
}

static void contWd_DevLoop(void *pArg)
{
    Cont *pCont = static_cast<Cont *>(pArg);
    ContWdDevState state = {};
    contWd_Sleep(MOS_TIMER_QUEUE_ID__1MIN);
    for (UINT64 pass = 0;; pass++) {
        if (contWd_ShouldWork(&tgtInitParam_G.bDeviceWdEnabled)) {
            // Runs without combLoopSemaphore, so it can overlap a flush or a rare pass.
            contDevMngr_ValidateDevHeader(pCont, &pCont->devMngr, cont_GetTgtId(pCont));
            if (pass % CONT_WD__DEV_PASSES_PER_MINUTE == 0) {
                contWd_TuneCopyPools(pCont, &state);
            }
        }
        contWd_Sleep(MOS_TIMER_QUEUE_ID__10SEC);
    }
}

// ---- Device thread ------------------------------------------------------------------

static void contWd_DevThreadWait(UINT32 millis)
{
    // A timed wait on a condition needs its lock held. The result is ignored because a timeout is
    // the normal end, and an early wake-up merely brings the next check forward.
    mosFastlock_Acquire(&contWdDevThreadLock_G);
    (void)mosOSWCond_TimedWait(&contWdDevThreadCond_G, &contWdDevThreadLock_G, millis);
    mosFastlock_Release(&contWdDevThreadLock_G);
}

static void contWd_DevThreadLoop(void *pArg)
{
    Cont *pCont = static_cast<Cont *>(pArg);
    contWd_DevThreadWait(CONT_WD__DEV_THREAD_FIRST_WAIT_MILLI);
    for (;;) {
        if (contWd_ShouldWork(&tgtInitParam_G.bThreadDeviceWdEnabled)) {
            contDevMngr_CheckLongInflightIos(&pCont->devMngr, TRUE);
        }
        contWd_DevThreadWait(CONT_WD__DEV_THREAD_WAIT_MILLI);
    }
}

// ---- Start --------------------------------------------------------------------------

static void contWd_StartUThread(PMosUmt_StartFunc pFunc, Cont *pCont, UINT32 classType)
{
    // The loops keep pCont for good, so the object must live as long as the process.
    const HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(pFunc, pCont, nullptr, nullptr, FALSE, tgt_GetUmtClassId(classType));
    MOS_ASSERT_DESC(hUmt != nullptr, "watchdog uthread not created");
}

void contWd_Init(Cont *pCont)
{
    contWd_StartUThread(contWd_FreqLoop, pCont, MOS_UMT_CLASS_TYPE__TGT_WATCHDOG_FREQ);
    contWd_StartUThread(contWd_RareLoop, pCont, MOS_UMT_CLASS_TYPE__TGT_WATCHDOG_RARE);
    contWd_StartUThread(contWd_DevLoop, pCont, MOS_UMT_CLASS_TYPE__TGT_WATCHDOG_DEV);
    // The new thread's first act is to wait on this lock and condition, so both must be ready
    // before it is created.
    mosFastlock_CreateAdaptive(&contWdDevThreadLock_G, CONT_WD__LOCK_ID);
    mosOSWCond_Init(&contWdDevThreadCond_G);
    const Mos_RC rc = mosUmtBound_Create(&contWdDevThread_G, CONT_WD__DEV_THREAD_NAME, contWd_DevThreadLoop, pCont,
                                         nullptr, tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_WATCHDOG_STUCK));
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "device watchdog thread not created");
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Watchdogs started");
}
