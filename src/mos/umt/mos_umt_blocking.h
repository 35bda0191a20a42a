// Blocking work for uthreads: runs a function that may block its OS thread
// for long on a thread of a blocking pool while the calling uthread sleeps.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/mos_blocking.h"

// Lives on the waiting uthread's stack; the pool's callback adds the
// semaphore's one unit once workFunc has returned.
typedef struct _MosUmtBlocking_Req {
    MosBlocking_Req blockingReq;
    MosUmt_Sem sem;
} MosUmtBlocking_Req;

// Runs workFunc(pContext) on a thread of pBlocking (NULL: the default pool)
// and returns what it returned. A refusal of the pool panics.
int mosUmtBlocking_Submit(MosBlocking *pBlocking, BlockingWorkFunc workFunc, void *pContext);
// Completion callback of the request.
void mosUmtBlocking_CK(MosAsyncObj *pAsyncObj);
