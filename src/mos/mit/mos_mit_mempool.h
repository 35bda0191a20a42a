// Memory-pool waits of continuation tasks: a task that finds its pool empty
// waits, first in first out, for the next block returned. The request lives
// in the task's scratch area, at the task's own address.
#pragma once

#include "mit/mos_mit.h"
#include "mos_async_obj.h"
#include "mos_mem_pool.h"
#include "mos_rc.h"

// A block was handed to a task's pool wait: resumes it with MOS_RC__SUCCESS.
void mosMitMempool_CK(MosAsyncObj *pAsyncObj);
// The block the task's last pool wait obtained; the task owns it.
void *mosMitMemPool_GetAllocRes(PMosMit pMit);

// Inside a step: takes a block of pPool, waiting while there is none, and
// continues with MOS_RC__SUCCESS; the block is mosMitMemPool_GetAllocRes.
#define MOS_MIT_MEMPOOL__ALLOC(pPool)                                                                        \
    do {                                                                                                     \
        mosAsyncObj_Init(&pMit->scratch.mempool.poolReq.asyncObj, mosMitMempool_CK);                         \
        pMit->scratch.mempool.poolReq.pMem = nullptr;                                                        \
        MOS_MIT__CALL_ASYNC_FUNC(mosMemPool_Alloc, (pPool), nullptr, &pMit->scratch.mempool.poolReq, TRUE); \
    } while (0)
