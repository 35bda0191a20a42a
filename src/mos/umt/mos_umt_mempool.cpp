/*
 * Adapts the fixed memory pool to uthreads in two ways. An allocation that comes back pending
 * sleeps on a semaphore in its stack-held request until the callback posts it, then takes the
 * block from the request. The yield hook, handed to the pool at creation, gives up the OS thread
 * during pool work when the current uthread should yield.
 */
#include "umt/mos_umt_mempool.h"

#include "mos_assert.h"
#include "mos_diag_counters.h"

void mosUmtMemPool_Create(MosMemPool *pMemPool, const char *pName, PMosMemPool_InitCK pInitCK,
                          UINT32 blockSizeInBytes, UINT32 numBlocks, UINT32 alignment, BOOL bGuardPage,
                          MosMempool_FreeHandlingType freeHandlingType)
{
    MOS_ASSERT(freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST);
    mosMemPool_CreateEx(pMemPool, pName, mosUmtMemPool_YieldIfShould, pInitCK, blockSizeInBytes, numBlocks,
                        alignment, bGuardPage, freeHandlingType);
}

void mosUmtMemPool_AllocCK(MosAsyncObj *pAsyncObj)
{
    MosUmtMempool_Req *pReq = MOS_START_OF_STRUCT(pAsyncObj, MosUmtMempool_Req, mempoolReq.asyncObj);
    mosUmtSem_Inc(&pReq->sem, 1);
}

void mosUmtMemPool_AllocWait(MosMemPool *pMemPool, void **ppAllocated)
{
    MosUmtMempool_Req req;
    mosAsyncObj_Init(&req.mempoolReq.asyncObj, mosUmtMemPool_AllocCK);
    req.mempoolReq.pMem = nullptr;
    mosUmtSem_Init(&req.sem);
    if (mosMemPool_Alloc(pMemPool, ppAllocated, &req.mempoolReq, TRUE) == MOS_RC__PENDING) {
        // On this path the block arrives in the request, not in *ppAllocated, so it is copied out
        // after the wake-up.
        mosUmtSem_Dec(&req.sem, 1);
        *ppAllocated = req.mempoolReq.pMem;
    }
    mosUmtSem_Destroy(&req.sem);
    MOS_ASSERT(*ppAllocated != nullptr);
}

void mosUmtMemPool_YieldIfShould(MosMemPool *pMemPool, BOOL bLockHeld)
{
    // Pools are also built and resized at start-up, outside any uthread.
    if (mosUmt_GetUThreadHdlNoAssert() == nullptr || !mosUmt_ShouldYield()) {
        return;
    }
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__MEMPOOL_CAUSED_YIELD, (UINT64)(uintptr_t)pMemPool);
    // A uthread suspends holding no fast lock but its own.
    if (bLockHeld) {
        mosFastlock_Release(&pMemPool->fastlock);
    }
    mosUmt_Yield();
    // A caller that held the lock gets it back, but the pool may have changed while it was free.
    if (bLockHeld) {
        mosFastlock_Acquire(&pMemPool->fastlock);
    }
}
