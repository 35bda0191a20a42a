// Fixed memory pools for uthreads: an allocation that finds the pool empty
// sleeps until a freed block is handed to it, and long pool operations give
// up the OS thread to other uthreads now and then.
#pragma once

#include "mos_mem_pool.h"
#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"

// Lives on the waiting uthread's stack; the pool's callback adds the
// semaphore's one unit once the request holds a block.
typedef struct _MosUmtMempool_Req {
    MosMemPool_Req mempoolReq;
    MosUmt_Sem sem;
} MosUmtMempool_Req;

// mosMemPool_CreateEx with mosUmtMemPool_YieldIfShould as the yield hook.
// Only MOS_TIMER__FREE_HANDLER_LIST pools: anything else panics.
void mosUmtMemPool_Create(MosMemPool *pMemPool, const char *pName, PMosMemPool_InitCK pInitCK,
                          UINT32 blockSizeInBytes, UINT32 numBlocks, UINT32 alignment, BOOL bGuardPage,
                          MosMempool_FreeHandlingType freeHandlingType);
// A block into *ppAllocated, sleeping until one is handed over when the pool
// is empty. Never NULL.
void mosUmtMemPool_AllocWait(MosMemPool *pMemPool, void **ppAllocated);
// Yield hook: in a uthread that has run past its share while others wait,
// yields (letting go of the pool's lock meanwhile when bLockHeld).
void mosUmtMemPool_YieldIfShould(MosMemPool *pMemPool, BOOL bLockHeld);
// Completion callback of the waiter's request.
void mosUmtMemPool_AllocCK(MosAsyncObj *pAsyncObj);
