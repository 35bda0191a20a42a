// Rate-limiter waits for uthreads: a request that does not fit the current
// slot puts the calling uthread to sleep until the limiter grants it.
#pragma once

#include "mos_limiter.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"

// Lives on the waiting uthread's stack; the limiter's callback adds the
// semaphore's one unit.
typedef struct _MosUmtLimiterWait {
    MosLimiter_Req limiterReq;
    MosUmt_Sem sem;
} MosUmtLimiterWait;

void mosUmtLimiterWait_Init(MosUmtLimiterWait *pWaiter, UINT32 usage);
void mosUmtLimiterWait_Destroy(MosUmtLimiterWait *pWaiter);
// Asks for resource units and returns once they are granted, sleeping while
// the limiter keeps the request waiting.
void mosUmtLimiter_Add(MosLimiter *pLimiter, UINT32 resource);
// Gives the limiter's oldest waiter its turn (see mosLimiter_Pop).
Mos_RC mosUmtLimiter_Pop(MosLimiter *pLimiter);
// Completion callback of the waiter's request.
void mosUmtLimiter_ResourceAvailCK(MosAsyncObj *pAsyncObj);
