/*
 * Makes a uthread sleep until the limiter grants its request. The wait record on the caller's
 * stack joins the limiter's request to a semaphore; the callback finds the record from the
 * request's async object and posts the semaphore.
 */
#include "umt/mos_umt_limiter.h"

#include "mos_assert.h"

void mosUmtLimiterWait_Init(MosUmtLimiterWait *pWaiter, UINT32 usage)
{
    mosAsyncObj_Init(&pWaiter->limiterReq.asyncObj, mosUmtLimiter_ResourceAvailCK);
    pWaiter->limiterReq.usage = usage;
    mosUmtSem_Init(&pWaiter->sem);
}

void mosUmtLimiterWait_Destroy(MosUmtLimiterWait *pWaiter)
{
    mosUmtSem_Destroy(&pWaiter->sem);
}

void mosUmtLimiter_ResourceAvailCK(MosAsyncObj *pAsyncObj)
{
    MosUmtLimiterWait *pWaiter = MOS_START_OF_STRUCT(pAsyncObj, MosUmtLimiterWait, limiterReq.asyncObj);
    mosUmtSem_Inc(&pWaiter->sem, 1);
}

void mosUmtLimiter_Add(MosLimiter *pLimiter, UINT32 resource)
{
    MosUmtLimiterWait waiter;
    mosUmtLimiterWait_Init(&waiter, resource);
    // Any result other than pending returns without sleeping.
    if (mosLimiter_Add(pLimiter, &waiter.limiterReq) == MOS_RC__PENDING) {
        mosUmtSem_Dec(&waiter.sem, 1);
    }
    mosUmtLimiterWait_Destroy(&waiter);
}

Mos_RC mosUmtLimiter_Pop(MosLimiter *pLimiter)
{
    return mosLimiter_Pop(pLimiter);
}
