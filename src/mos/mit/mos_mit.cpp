#include "mit/mos_mit.h"

#include <cstdint>
#include <cstring>

#include "mos_assert.h"
#include "umt/mos_umt_uthread.h"

// ---- Joiners ------------------------------------------------------------------------

static void mosMit_WakeJoiner(void *pWaiter, Mos_RC finalRc)
{
    MosMit_SyncJoiner *pJoiner = mosOSWJoiner_FromTag(pWaiter);
    if (pJoiner == nullptr) {
        mosMit_Resume((PMosMit)pWaiter, finalRc);
        return;
    }
    mosOSWJoiner_Wake(pJoiner, finalRc);
}

// ---- Death --------------------------------------------------------------------------

// The start step has finished with finalRc.
static void mosMit_Die(PMosMit pMit, Mos_RC finalRc)
{
    mosMit_SetState(pMit, MOS_MIT_STATE__DEAD);
    pMit->nextRC = finalRc;
    if (pMit->joinRef == 0) {
        pMit->pDtorCK(pMit);
        return;
    }
    if (__atomic_fetch_sub(&pMit->joinRef, 1, __ATOMIC_SEQ_CST) != 1) {
        // The joiner has not arrived; it destroys the task.
        return;
    }
    // The joiner came first. The destructor may free or scribble over the
    // record, so everything the wake-up needs is read before it runs.
    void *pWaiter = pMit->pWaiter;
    MOS_ASSERT(pWaiter != ((void *)0));
    pMit->pDtorCK(pMit);
    mosMit_WakeJoiner(pWaiter, finalRc);
}

static Mos_RC mosMit_EnterStartStep(PMosMit pMit)
{
    pMit->stackIndex = 1;
    return mosMit_Frame(pMit)->ck(pMit, MOS_RC__SUCCESS);
}

// Frame 0 of every task. It always answers MOS_RC__PENDING: after its start
// step has finished the task is gone, and whoever ran it must not look at it.
static MOS_MIT__DEFINE_CALLBACK(mosMit_EntryWrapper)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__DO_AT(mosMit_EnterStartStep(pMit), MOS_MIT__NEW_RP);
    MOS_ASSERT(__rc != MOS_RC__PENDING);
    mosMit_Die(pMit, __rc);
    return MOS_RC__PENDING;
    }
    return MOS_RC__PENDING;
}

// ---- Life cycle -------------------------------------------------------------------

void mosMit_DefDtor(PMosMit pMit)
{
    (void)pMit;
}

void mosMit_Init(PMosMit pMit, PMosMit_Scheduler pSched, PMosMit_Dtor pDtor, void *pCallerContext,
                 UINT32 stackSize)
{
    MOS_ASSERT(stackSize >= MOS_MIT__MIN_CLIENT_STACK_SIZE);
    MOS_ASSERT(stackSize <= MOS_MIT__MAX_CLIENT_STACK_SIZE);
    memset((void *)pMit, 0, sizeof(MosMit));
    mosMit_SetState(pMit, MOS_MIT_STATE__INIT);
    pMit->pSched = pSched;
    pMit->pDtorCK = pDtor != nullptr ? pDtor : mosMit_DefDtor;
    pMit->pContext = pCallerContext;
    pMit->stackSize = (UINT8)(stackSize + MOS_MIT__INTERNAL_STACK_SIZE);
}

void mosMit_SetJoinable(PMosMit pMit)
{
    MOS_ASSERT(pMit->state == MOS_MIT_STATE__INIT);
    pMit->joinRef = MOS_MIT__JOINABLE_REF;
}

static void mosMit_PrepareStart(PMosMit pMit, PMosMit_CK pStartFunc)
{
    MOS_ASSERT(pMit->state == MOS_MIT_STATE__INIT);
    MosMit_StackElem *pWrapper = mosMit_FrameAt(pMit, 0);
    pWrapper->ck = mosMit_EntryWrapper;
    pWrapper->rp = MOS_MIT_RP__INVALID;
    MosMit_StackElem *pStart = mosMit_FrameAt(pMit, 1);
    pStart->ck = pStartFunc;
    pStart->rp = MOS_MIT_RP__INVALID;
    pMit->stackIndex = 0;
    pMit->nextRC = MOS_RC__SUCCESS;
}

void mosMit_Start(PMosMit pMit, PMosMit_CK pStartFunc)
{
    mosMit_PrepareStart(pMit, pStartFunc);
    mosMit_SetState(pMit, MOS_MIT_STATE__READY);
    pMit->pSched->pSchedCK(pMit);
}

void mosMit_StartNow(PMosMit pMit, PMosMit_CK pStartFunc)
{
    mosMit_PrepareStart(pMit, pStartFunc);
    mosMit_SetState(pMit, MOS_MIT_STATE__RUNNING);
    (void)mosMit_EntryWrapper(pMit, MOS_RC__SUCCESS);
}

static void mosMit_RunIntrn(PMosMit pMit, Mos_RC rc)
{
    mosMit_SetState(pMit, MOS_MIT_STATE__RUNNING);
    pMit->nextRC = rc;
    (void)mosMit_Frame(pMit)->ck(pMit, rc);
}

void mosMit_Run(PMosMit pMit, Mos_RC rc)
{
    pMit->pTls = nullptr;
    // Completions also run tasks on plain OS threads (the asynchronous I/O
    // reaper), which have no uthread to record the task in.
    HMosUmt_UThread hUmt = mosUmt_GetUThreadHdlNoAssert();
    if (hUmt == MOS_UMT__INVALID_HANDLE) {
        mosMit_RunIntrn(pMit, rc);
        return;
    }
    // A task may run another one inside a step; the outer one is current
    // again afterwards. The task itself is not read after the run.
    void *pOuterMit = mosUmt_GetCurrMit();
    mosUmt_SetCurrMit(pMit);
    mosMit_RunIntrn(pMit, rc);
    mosUmt_SetCurrMit(pOuterMit);
}

void mosMit_RunWithTLS(PMosMit pMit, Mos_RC rc, void *pTls)
{
    pMit->pTls = pTls;
    mosMit_RunIntrn(pMit, rc);
}

static void mosMit_MakeReady(PMosMit pMit, Mos_RC rc)
{
    MOS_ASSERT((pMit->state == MOS_MIT_STATE__READY) || (pMit->state == MOS_MIT_STATE__SUSPENDED));
    pMit->nextRC = rc;
    mosMit_SetState(pMit, MOS_MIT_STATE__READY);
}

void mosMit_Resume(PMosMit pMit, Mos_RC rc)
{
    mosMit_MakeReady(pMit, rc);
    pMit->pSched->pSchedCK(pMit);
}

void mosMit_ResumeNow(PMosMit pMit, Mos_RC rc)
{
    mosMit_MakeReady(pMit, rc);
    PMosMit_Scheduler pSched = pMit->pSched;
    if (pSched->pSchedNextCK != nullptr) {
        pSched->pSchedNextCK(pMit);
    } else {
        pSched->pSchedCK(pMit);
    }
}

void mosMit_GenCKSched(void *pContext, Mos_RC rc)
{
    mosMit_Resume((PMosMit)pContext, rc);
}

void mosMit_GenCKRun(void *pContext, Mos_RC rc)
{
    mosMit_Run((PMosMit)pContext, rc);
}

// ---- Joining ---------------------------------------------------------------------

Mos_RC mosMit_JoinIntrn(PMosMit pJoiner, PMosMit pMit)
{
    pMit->pWaiter = pJoiner;
    MOS_ASSERT(pMit->joinRef != 0);
    mosMit_SetState(pJoiner, MOS_MIT_STATE__SUSPENDED);
    if (__atomic_fetch_sub(&pMit->joinRef, 1, __ATOMIC_SEQ_CST) != 1) {
        // The target's death resumes pJoiner, possibly before this returns.
        return MOS_RC__PENDING;
    }
    Mos_RC finalRc = pMit->nextRC;
    mosMit_SetState(pJoiner, MOS_MIT_STATE__RUNNING);
    MOS_ASSERT(pMit->state == MOS_MIT_STATE__DEAD);
    pMit->pDtorCK(pMit);
    return finalRc;
}

Mos_RC mosMit_JoinSync(PMosMit pMit)
{
    MosMit_SyncJoiner joiner;
    mosOSWJoiner_Init(&joiner, 0);
    pMit->pWaiter = mosOSWJoiner_Tag(&joiner);
    MOS_ASSERT(pMit->joinRef != 0);
    Mos_RC finalRc;
    if (__atomic_fetch_sub(&pMit->joinRef, 1, __ATOMIC_SEQ_CST) == 1) {
        MOS_ASSERT(pMit->state == MOS_MIT_STATE__DEAD);
        finalRc = pMit->nextRC;
        pMit->pDtorCK(pMit);
    } else {
        finalRc = mosOSWJoiner_Wait(&joiner);
    }
    mosOSWJoiner_Destroy(&joiner);
    return finalRc;
}

// ---- Schedulers and debugging ----------------------------------------------------

void mosMit_SwitchSched(PMosMit pMit, PMosMit_Scheduler pNewSched)
{
    pMit->pPrevSched = pMit->pSched;
    pMit->pSched = pNewSched;
}

void mosMit_SwitchSchedBack(PMosMit pMit)
{
    PMosMit_Scheduler pLeft = pMit->pSched;
    pMit->pSched = pMit->pPrevSched;
    pMit->pPrevSched = pLeft;
}

void mosMit_PanicResumePoint(MosMit_RP rp)
{
    (void)rp;
    MOS_PANIC("resume point of no wait in this step (a wait inside a switch of the step?)");
}

void mosMit_DbgPrint(PMosMit pMit)
{
    for (UINT32 index = 0; index <= pMit->stackIndex && index < pMit->stackSize; index++) {
        MosMit_StackElem *pFrame = mosMit_FrameAt(pMit, index);
        (void)pFrame;
    }
}
