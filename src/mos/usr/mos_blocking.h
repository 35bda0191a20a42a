// The blocking pool: a few OS threads that run work which may block its
// thread for a long time (key generation, library loading, resizing the
// scheduler) on behalf of user-mode threads. Requests are run first in, first
// out; each one's completion callback runs on the pool thread, without the
// pool's lock, once its work function has returned. The runtime keeps one
// default instance, "Default blocker", with one thread.
#pragma once

#include <cstddef>

#include "mos_async_obj.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"

typedef int (*BlockingWorkFunc)(void *pContext);

typedef struct _MosBlocking {
    MosFastlock_Base fastlock;  // guards everything below; an adaptive mutex (cond waits on it)
    MosAsyncObj_Anchor waiters; // MosBlocking_Req not yet started, oldest first
    MosOsw_CondVar cond;        // idle threads wait here
    MosOsThrd *pBlockingThreads;
    UINT32 numBlockingThreads;  // threads started
    UINT32 numRunningThreads;   // threads executing work now
    MosObj obj;                 // debug-query registration; obj.pName is the pool's name
    BOOL bDie;
} MosBlocking;

typedef struct _MosBlocking_Req {
    MosAsyncObj asyncObj; // pCK (may be NULL) is called after workFunc returns
    BlockingWorkFunc workFunc;
    void *pContext;
    int status;           // what workFunc returned
} MosBlocking_Req;

#define MOS_BLOCKING__QUERY_NAME_LEN 32
#define MOS_BLOCKING__DEFAULT_NAME "Default blocker"

// Debug-query record of one pool.
typedef struct _MosBlocking_Query {
    CHAR_A name[MOS_BLOCKING__QUERY_NAME_LEN]; // not terminated when the name fills it
    UINT32 numBlockingThreads;
    UINT32 numRunningThreads;
    UINT32 waiters;
} MOS_PACKED MosBlocking_Query;
static_assert(sizeof(MosBlocking_Query) == 44);
static_assert(offsetof(MosBlocking_Query, numBlockingThreads) == 32);
static_assert(offsetof(MosBlocking_Query, numRunningThreads) == 36);
static_assert(offsetof(MosBlocking_Query, waiters) == 40);

// Starts a pool of numThreads (> 0) threads and registers it for debug
// queries (the layer must be up); pName (may be NULL) must outlive the pool.
// MOS_RC__SUCCESS; MOS_RC__NO_RESOURCES without memory;
// the code of a thread that cannot start (the pool is then destroyed).
Mos_RC mosBlocking_Create(MosBlocking *pBlocking, const char *pName, UINT32 numThreads);
// Queues pReq (not queued already) on pBlocking (NULL: the default
// instance) and wakes one thread; always MOS_RC__PENDING.
Mos_RC mosBlocking_SubmitWait(MosBlocking *pBlocking, MosBlocking_Req *pReq);
// Requests queued and not yet started (NULL: the default instance).
UINT32 mosBlocking_GetNumWaiters(MosBlocking *pBlocking);
// Stops and joins the threads and unregisters the pool; requests still
// queued are not run.
void mosBlocking_Destroy(MosBlocking *pBlocking);
// Debug-query callback: fills the MosBlocking_Query at pData (zeroed first)
// for the pool that embeds pObj.
void mosBlocking_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Layer start: registers the pools' debug-query type and creates the
// default instance, returning its result.
Mos_RC mosBlockingLayer_Init(void *pArg);
// Layer stop: destroys the default instance and unregisters the type.
void mosBlockingLayer_Destroy(void);
