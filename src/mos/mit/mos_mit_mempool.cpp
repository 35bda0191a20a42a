#include "mit/mos_mit_mempool.h"

void mosMitMempool_CK(MosAsyncObj *pAsyncObj)
{
    // The request is the first thing in the task.
    mosMit_Resume((PMosMit)pAsyncObj, MOS_RC__SUCCESS);
}

void *mosMitMemPool_GetAllocRes(PMosMit pMit)
{
    return pMit->scratch.mempool.poolReq.pMem;
}
