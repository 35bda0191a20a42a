/*
 * Makes a uthread ready by running it inside that very call. The schedule callback keeps a base
 * context and a thread record on its own stack, jumps into the uthread, and continues when the
 * suspend callback jumps back to that base context. A uthread made ready while the suspension is
 * being completed is passed through the record to the same loop.
 */
#include "umt/mos_umt_sched_foreign.h"

#include "mos_assert.h"

void mosUmtSchedForeign_Create(MosUmt_SchedForeign *pSched)
{
    pSched->base.pSchedCK = mosUmtSchedForeign_SchedCK;
    pSched->base.pSuspendCK = mosUmtSchedForeign_SuspendCK;
    pSched->base.pShouldYieldCK = mosUmtSchedForeign_ShouldYieldCK;
    // Null marks an operation as unsupported: mosUmtSched_Resize and
    // mosUmtSchedThrd_SetLivnessThreshold answer MOS_RC__INVALID for it.
    pSched->base.pResizeCK = nullptr;
    pSched->base.pSetStuckThreshCK = nullptr;
}

void mosUmtSchedForeign_Destroy(MosUmt_SchedForeign *pSched)
{
    (void)pSched;
}

void mosUmtSchedForeign_SchedCK(MosUmt_Sched *pSched, HMosUmt_UThread hUmt)
{
    MosUmt_Sched *pSavedSched = mosUmt_GetCurSched();
    void *pSavedSchedThrd = mosUmt_GetCurSchedThrd();
    if (pSavedSched == pSched) {
        MosUmtSchedForeign_Thrd *pOuter = static_cast<MosUmtSchedForeign_Thrd *>(pSavedSchedThrd);
        // There is room for one handover; a second uthread made ready while hNext is taken falls
        // through and runs in a nested call.
        if (pOuter->bFinalizing && pOuter->hNext == nullptr) {
            pOuter->hNext = hUmt;
            return;
        }
    }
    HMosUmt_UThread hSavedUmt = mosUmt_GetNoStateCheck();
    MosUmt_BaseContext base;
    MosUmtSchedForeign_Thrd thrd;
    thrd.pBaseContext = &base;
    thrd.hNext = hUmt;
    thrd.bFinalizing = FALSE;
    mosUmt_BaseContextPrepare(&base);
    mosUmt_SetCurSchedThrd(&thrd);
    mosUmt_SetCurSched(pSched);
    mosUmt_SetCurUmt(nullptr);
    // The switch protocol at the top of mos_umt_uthread.cpp.
    void *pFakeStack = nullptr;
    while (thrd.hNext != nullptr) {
        if (mos_Setjmp(&base.ctx) == 0) {
            HMosUmt_UThread hRun = thrd.hNext;
            // Cleared before the jump, so the loop ends unless mosUmt_FinalizeSuspend below leads
            // to another handover.
            thrd.hNext = nullptr;
            mosUmt_SwitchOut(&pFakeStack);
            mosUmt_JumpTo(hRun);
        }
        mosUmt_SwitchIn(pFakeStack);
        thrd.bFinalizing = TRUE;
        mosUmt_FinalizeSuspend();
        thrd.bFinalizing = FALSE;
    }
    mosUmt_SetCurSchedThrd(pSavedSchedThrd);
    mosUmt_SetCurSched(pSavedSched);
    mosUmt_SetCurUmt(hSavedUmt);
}

void mosUmtSchedForeign_SuspendCK(MosUmt_Sched *pSched)
{
    (void)pSched;
    MosUmtSchedForeign_Thrd *pThrd = static_cast<MosUmtSchedForeign_Thrd *>(mosUmt_GetCurSchedThrd());
    MOS_ASSERT(pThrd != ((void *)0));
    MOS_ASSERT(pThrd->pBaseContext != ((void *)0));
    mosUmt_JumpToBase(pThrd->pBaseContext);
}

BOOL mosUmtSchedForeign_ShouldYieldCK(void)
{
    return FALSE;
}
