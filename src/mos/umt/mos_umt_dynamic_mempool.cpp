/*
 * Turns the pool's asynchronous allocation into a blocking call: the request sits on the caller's
 * stack, and when the pool answers pending, the completion callback posts the semaphore on which
 * the caller sleeps.
 */
#include "umt/mos_umt_dynamic_mempool.h"

#include "mos_assert.h"

void mosUmtDynamicMemPool_AllocCK(MosAsyncObj *pAsyncObj)
{
    MosUmtDynamicMemPool_Req *pReq = MOS_START_OF_STRUCT(pAsyncObj, MosUmtDynamicMemPool_Req, mempoolReq.asyncObj);
    mosUmtSem_Inc(&pReq->sem, 1);
}

Mos_RC mosUmtDynamicMemPool_AllocWait(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pBuffer)
{
    MosUmtDynamicMemPool_Req req;
    mosAsyncObj_Init(&req.mempoolReq.asyncObj, mosUmtDynamicMemPool_AllocCK);
    req.mempoolReq.pBuffer = nullptr;
    mosUmtSem_Init(&req.sem);
    Mos_RC rc = mosDynamicMemPool_AllocWait(pMemPool, &req.mempoolReq, pBuffer);
    // A pending request is still in the pool's hands, so this frame must stay until the callback
    // has posted.
    if (rc == MOS_RC__PENDING) {
        mosUmtSem_Dec(&req.sem, 1);
        rc = MOS_RC__SUCCESS;
    }
    mosUmtSem_Destroy(&req.sem);
    MOS_ASSERT(rc != MOS_RC__SUCCESS || pBuffer->pBuffer != nullptr);
    return rc;
}
