/*
 * Lets a uthread wait for blocking work without holding its own OS thread. The submitter keeps the
 * request on its stack, sleeps on the semaphore until the completion callback posts it, then reads
 * the status from that request.
 */
#include "umt/mos_umt_blocking.h"

#include "mos_assert.h"

void mosUmtBlocking_CK(MosAsyncObj *pAsyncObj)
{
    MosUmtBlocking_Req *pReq = MOS_START_OF_STRUCT(pAsyncObj, MosUmtBlocking_Req, blockingReq.asyncObj);
    mosUmtSem_Inc(&pReq->sem, 1);
}

int mosUmtBlocking_Submit(MosBlocking *pBlocking, BlockingWorkFunc workFunc, void *pContext)
{
    MosUmtBlocking_Req req;
    mosAsyncObj_Init(&req.blockingReq.asyncObj, mosUmtBlocking_CK);
    req.blockingReq.workFunc = workFunc;
    req.blockingReq.pContext = pContext;
    req.blockingReq.status = 0;
    mosUmtSem_Init(&req.sem);
    Mos_RC rc = mosBlocking_SubmitWait(pBlocking, &req.blockingReq);
    MOS_ASSERT(rc != MOS_RC__NO_RESOURCES);
    // Only a pending request will be posted by the callback; after other codes the status is read
    // at once.
    if (rc == MOS_RC__PENDING) {
        mosUmtSem_Dec(&req.sem, 1);
    }
    mosUmtSem_Destroy(&req.sem);
    return req.blockingReq.status;
}
