#include "umt/mos_umt_semaphore.h"

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "usr/linux/mos_os_thrd.h"

#define MOS_UMT_SEM__LOCK_CLASS ((MosContentionId)201)

void mosUmtSem_Init(MosUmt_Sem *pSem)
{
    mosUmtCond_Init(&pSem->cond);
    mosFastlock_Create(&pSem->lock, MOS_UMT_SEM__LOCK_CLASS);
    pSem->count = 0;
}

void mosUmtSem_Destroy(MosUmt_Sem *pSem)
{
    UINT32 numOfWaiters = mosUmtSem_Waiters(pSem);
    MOS_ASSERT(0 == numOfWaiters);
    mosUmtCond_Destroy(&pSem->cond);
    mosFastlock_Destroy(&pSem->lock);
    pSem->count = 0;
}

UINT32 mosUmtSem_Waiters(MosUmt_Sem *pSem)
{
    MosFastlockGuard guard(&pSem->lock);
    return mosUmtCond_Waiters(&pSem->cond);
}

UINT32 mosUmtSem_GetCount(MosUmt_Sem *pSem)
{
    MosFastlockGuard guard(&pSem->lock);
    return pSem->count;
}

// The adding step with the lock held; woken takers go to *pWoken when given,
// else they are resumed at once.
static void mosUmtSem_AddLocked(MosUmt_Sem *pSem, UINT32 count, BOOL bFifo, MosUmt_UThreadListAnchor *pWoken)
{
    UINT32 left = count;
    if (pSem->count == 0 && mosUmtCond_Waiters(&pSem->cond) != 0) {
        left -= mosUmtCond_SignalDeferred(&pSem->cond, count, bFifo, pWoken);
    }
    // Units are left over either because nobody could take them or because
    // the waiters still listed are timing out right now (their timers could
    // not be stopped): those will not be served, so the units are counted
    // here rather than lost with them.
    MOS_ASSERT(pSem->count + left >= left);
    pSem->count += left;
}

void mosUmtSem_IncInterNoLock(MosUmt_Sem *pSem, UINT32 count, BOOL bFifo)
{
    mosUmtSem_AddLocked(pSem, count, bFifo, nullptr);
}

void mosUmtSem_IncInter(MosUmt_Sem *pSem, UINT32 count, BOOL bFifo)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    {
        MosFastlockGuard guard(&pSem->lock);
        mosUmtSem_AddLocked(pSem, count, bFifo, &woken);
    }
    // Nothing of the semaphore is touched from here on: a taker that wakes
    // may destroy it at once.
    mosUmtCond_ResumeWoken(&woken);
}

void mosUmtSem_Inc(MosUmt_Sem *pSem, UINT32 count)
{
    mosUmtSem_IncInter(pSem, count, TRUE);
}

void mosUmtSem_IncLifo(MosUmt_Sem *pSem, UINT32 count)
{
    mosUmtSem_IncInter(pSem, count, FALSE);
}

// Takes count units with pSem's lock held, waiting for the ones missing;
// the caller has made the blocking check.
// Takers that the units of a timed-out wait serve go to *pWoken.
static Mos_RC mosUmtSem_DecLocked(MosUmt_Sem *pSem, UINT32 count, UINT32 timeToWaitMillis,
                                  MosUmt_UThreadListAnchor *pWoken)
{
    UINT32 taken = pSem->count;
    if (taken >= count) {
        pSem->count -= count;
        return MOS_RC__SUCCESS;
    }
    pSem->count = 0;
    UINT32 granted = 0;
    Mos_RC rc = mosUmtCond_TimedWaitChecked(&pSem->cond, &pSem->lock, timeToWaitMillis, count - taken, &granted);
    if (rc == MOS_RC__TIMEOUT) {
        // The units granted in part while waiting are as much ours to give
        // back as the ones taken from the count before.
        UINT32 giveBack = taken + granted;
        if (giveBack != 0) {
            mosUmtSem_AddLocked(pSem, giveBack, TRUE, pWoken);
        }
    }
    return rc;
}

Mos_RC mosUmtSem_DecTimed(MosUmt_Sem *pSem, UINT32 count, UINT32 timeToWaitMillis)
{
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    MOS_ASSERT(count > 0);
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    Mos_RC rc;
    {
        MosFastlockGuard guard(&pSem->lock);
        rc = mosUmtSem_DecLocked(pSem, count, timeToWaitMillis, &woken);
    }
    mosUmtCond_ResumeWoken(&woken);
    return rc;
}

Mos_RC mosUmtSem_Dec(MosUmt_Sem *pSem, UINT32 count)
{
    return mosUmtSem_DecTimed(pSem, count, 0);
}

Mos_RC mosUmtSem_TryDec(MosUmt_Sem *pSem, UINT32 count)
{
    MosFastlockGuard guard(&pSem->lock);
    if (pSem->count < count) {
        return MOS_RC__NO_RESOURCES;
    }
    pSem->count -= count;
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtSem_DecAll(MosUmt_Sem *pSem, BOOL bBlock)
{
    MosFastlockGuard guard(&pSem->lock);
    if (pSem->count != 0) {
        pSem->count = 0;
        return MOS_RC__SUCCESS;
    }
    if (!bBlock) {
        return MOS_RC__NO_RESOURCES;
    }
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    // Without a time limit no units are ever given back.
    return mosUmtSem_DecLocked(pSem, 1, 0, nullptr);
}
