// Growable memory pools for uthreads: an allocation that finds no unit
// sleeps until a freed unit (or a raised maximum) serves it.
#pragma once

#include "mos_dynamic_mem_pool.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"

// Lives on the waiting uthread's stack; the pool's callback adds the
// semaphore's one unit once the descriptor holds a unit.
typedef struct _MosUmtDynamicMemPool_Req {
    MosDynamicMemPool_Req mempoolReq;
    MosUmt_Sem sem;
} MosUmtDynamicMemPool_Req;

// Fills *pBuffer with a unit, sleeping while none can be had:
// MOS_RC__SUCCESS. MOS_RC__NO_RESOURCES (*pBuffer untouched) when the pool
// could not allocate a block it was allowed to.
Mos_RC mosUmtDynamicMemPool_AllocWait(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pBuffer);
// Completion callback of the waiter's request.
void mosUmtDynamicMemPool_AllocCK(MosAsyncObj *pAsyncObj);
