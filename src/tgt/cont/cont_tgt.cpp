#include "cont/cont_tgt.h"

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "usr/mos_trace.h"

#define CONT_TGT__PERMIT_LOCK_ID 0

void contTgt_InitDegradePermit(ContTgtDegradePermit *pPermit)
{
    memset(static_cast<void *>(pPermit), 0, sizeof(*pPermit));
    mosFastlock_Create(&pPermit->fastlock, CONT_TGT__PERMIT_LOCK_ID);
    mosUmtCond_Init(&pPermit->cond);
    pPermit->lastResponse = MOS_RC__RETRY;
}

void contTgt_DestroyDegradePermit(ContTgtDegradePermit *pPermit)
{
    {
        MosFastlockGuard guard(&pPermit->fastlock);
        mosUmtCond_Destroy(&pPermit->cond);
    }
    mosFastlock_Destroy(&pPermit->fastlock);
}

BOOL contTgt_IsPermitValid(ContTgtDegradePermit *pPermit)
{
    if (!pPermit->bAnswered) {
        return FALSE;
    }
    const MosTicks_Cnt age = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pPermit->lastTicks);
    return age >= 0 && mosTicks_TicksToMillis(age) < CONT_TGT__PERMIT_VALID_MS;
}

static Mos_RC contTgt_KeptAnswer(Mos_RC rc)
{
    return rc == MOS_RC__SUCCESS || rc == MOS_RC__ABORTED ? rc : MOS_RC__RETRY;
}

Mos_RC contTgt_SendDegradeRequest(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId)
{
    pPermit->bInProgress = TRUE;
    mosFastlock_Release(&pPermit->fastlock);

    const RudTgtReq_DegradeCombPermit req = {cont_GetTgtId(pCont), peerTgtId};
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "[DEGRADE permit request] - sending degrade permit request (priTgtId=%016lx, secTgtId=%016lx)",
              (UINT64)req.priTgtId, (UINT64)req.secTgtId);
    const Mos_RC rc = contRud_SendRequest(pCont, RUD_MSG_TYPE__DEGRADE_COMB_PERMIT,
                                          CONT_TGT__DEGRADE_PERMIT_RUD_GROUP, &req, sizeof(req));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "[DEGRADE permit request] - responseRC= %s (priTgtId=%016lx, secTgtId=%016lx)", MOS_RC__GET_STR(rc),
              (UINT64)req.priTgtId, (UINT64)req.secTgtId);

    mosFastlock_Acquire(&pPermit->fastlock);
    pPermit->lastResponse = contTgt_KeptAnswer(rc);
    pPermit->lastTicks = mosTicks_GetCurrentTick();
    pPermit->bAnswered = TRUE;
    pPermit->bInProgress = FALSE;
    return pPermit->lastResponse;
}

// Wakes the askers once the lock is let go, so that none of them runs into
// it still held.
static void contTgt_ReleaseAndWake(ContTgtDegradePermit *pPermit)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    mosUmtCond_SignalDeferred(&pPermit->cond, pPermit->cond.totalWeight, TRUE, &woken);
    mosFastlock_Release(&pPermit->fastlock);
    mosUmtCond_ResumeWoken(&woken);
}

Mos_RC contTgt_CheckDegradePermit(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId)
{
    mosFastlock_Acquire(&pPermit->fastlock);
    if (contTgt_IsPermitValid(pPermit)) {
        const Mos_RC rc = pPermit->lastResponse;
        mosFastlock_Release(&pPermit->fastlock);
        return rc;
    }
    if (pPermit->bInProgress) {
        (void)mosUmtCond_TimedWait(&pPermit->cond, &pPermit->fastlock, CONT_TGT__PERMIT_WAIT_MS);
        const Mos_RC rc = contTgt_IsPermitValid(pPermit) ? pPermit->lastResponse : MOS_RC__RETRY;
        mosFastlock_Release(&pPermit->fastlock);
        return rc;
    }
    const Mos_RC rc = contTgt_SendDegradeRequest(pPermit, pCont, peerTgtId);
    contTgt_ReleaseAndWake(pPermit);
    return rc;
}
