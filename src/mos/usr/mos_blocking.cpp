/*
 * Runs possibly blocking work on dedicated OS threads fed from one locked queue. A submitter
 * appends a request and signals the condition; a pool thread unlinks it, runs the work and then
 * the completion callback with the lock dropped, and comes back for the next. Shutdown sets a flag
 * under the same lock, wakes the threads and joins them before any shared state is torn down. The
 * layer functions keep one default pool, which stands in whenever a caller passes NULL.
 */
#include "usr/mos_blocking.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"

#define MOS_BLOCKING__LOCK_ID 36

static MosObj_Type mosBlockingObjType_G;
static MosBlocking mosBlockingDefault_G;
static BOOL mosBlockingDefaultUp_G;

static MosBlocking *mosBlocking_Resolve(MosBlocking *pBlocking)
{
    if (pBlocking != nullptr) {
        return pBlocking;
    }
    MOS_ASSERT_DESC(mosBlockingDefaultUp_G, "the default blocking pool is not running");
    return &mosBlockingDefault_G;
}

// The lock is held at the top of every pass and dropped only around the work and its callback, so
// either may submit to this same pool without deadlocking.
static void mosBlocking_Thread(void *pArg)
{
    MosBlocking *pBlocking = static_cast<MosBlocking *>(pArg);
    mosFastlock_Acquire(&pBlocking->fastlock);
    for (;;) {
        // Checked in a loop because another pool thread can take the request between the signal
        // and this thread's reacquiring the lock.
        while (MOS_DLIST__IS_EMPTY(&pBlocking->waiters) && !pBlocking->bDie) {
            mosOSWCond_Wait(&pBlocking->cond, &pBlocking->fastlock);
        }
        // Tested before dequeuing, so shutdown wins over a non-empty queue and leftover requests
        // get neither work nor callback.
        if (pBlocking->bDie) {
            break;
        }
        MosAsyncObj_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pBlocking->waiters);
        MosBlocking_Req *pReq = MOS_START_OF_STRUCT(pNode, MosBlocking_Req, asyncObj.node);
        pBlocking->numRunningThreads++;
        mosFastlock_Release(&pBlocking->fastlock);

        pReq->status = pReq->workFunc(pReq->pContext);
        // The callback may free or resubmit the request: nothing reads it after.
        if (pReq->asyncObj.pCK != nullptr) {
            pReq->asyncObj.pCK(&pReq->asyncObj);
        }

        mosFastlock_Acquire(&pBlocking->fastlock);
        // The count drops only here, so a thread still inside a completion callback is reported as
        // running.
        pBlocking->numRunningThreads--;
    }
    mosFastlock_Release(&pBlocking->fastlock);
}

Mos_RC mosBlocking_Create(MosBlocking *pBlocking, const char *pName, UINT32 numThreads)
{
    MOS_ASSERT(pBlocking != nullptr);
    MOS_ASSERT(numThreads > 0);
    // Zeroing clears bDie and the thread count, on which both the new threads and the failure path
    // below rely.
    memset(static_cast<void *>(pBlocking), 0, sizeof(*pBlocking));
    pBlocking->pBlockingThreads = static_cast<MosOsThrd *>(
        mos_MemCalloc((UINT64)numThreads * sizeof(MosOsThrd), MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pBlocking->pBlockingThreads == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    mosFastlock_CreateAdaptive(&pBlocking->fastlock, MOS_BLOCKING__LOCK_ID);
    mosOSWCond_Init(&pBlocking->cond);
    MOS_DLIST__RESET_LIST(&pBlocking->waiters);
    mosObjType_RegObj(&mosBlockingObjType_G, &pBlocking->obj, pName);
    for (UINT32 i = 0; i < numThreads; i++) {
        Mos_RC rc = mosOsThrd_CreateNamed(&pBlocking->pBlockingThreads[i], mosBlocking_Thread, pBlocking,
                                          pName != nullptr ? pName : "blocking");
        if (rc != MOS_RC__SUCCESS) {
            // Joins only the threads counted so far: if the third of four fails, i is 2, the count
            // is 2, and slots 0 and 1 are joined.
            mosBlocking_Destroy(pBlocking);
            return rc;
        }
        // Under the lock: a query may read it meanwhile.
        MosFastlockGuard guard(&pBlocking->fastlock);
        pBlocking->numBlockingThreads++;
    }
    return MOS_RC__SUCCESS;
}

void mosBlocking_Destroy(MosBlocking *pBlocking)
{
    MOS_ASSERT(pBlocking != nullptr);
    {
        // The scope ends before the joins because woken threads need this lock to see bDie and
        // exit.
        MosFastlockGuard guard(&pBlocking->fastlock);
        pBlocking->bDie = TRUE;
        mosOSWCond_Broadcast(&pBlocking->cond);
    }
    for (UINT32 i = 0; i < pBlocking->numBlockingThreads; i++) {
        mosOsThrd_Destroy(&pBlocking->pBlockingThreads[i]);
    }
    // Unregistered while the lock still exists, since the query callback acquires it.
    mosObjType_UnregObj(&mosBlockingObjType_G, &pBlocking->obj);
    mosOSWCond_Destroy(&pBlocking->cond);
    mosFastlock_Destroy(&pBlocking->fastlock);
    mos_MemFree(pBlocking->pBlockingThreads);
    memset(static_cast<void *>(pBlocking), 0, sizeof(*pBlocking));
}

// The request is linked in, not copied, so it must stay valid until its callback runs, which can
// happen before this call returns.
Mos_RC mosBlocking_SubmitWait(MosBlocking *pBlocking, MosBlocking_Req *pReq)
{
    pBlocking = mosBlocking_Resolve(pBlocking);
    MOS_ASSERT(pReq != nullptr);
    MOS_ASSERT(pReq->workFunc != nullptr);
    MosFastlockGuard guard(&pBlocking->fastlock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pBlocking->waiters, &pReq->asyncObj.node);
    mosOSWCond_Signal(&pBlocking->cond);
    return MOS_RC__PENDING;
}

UINT32 mosBlocking_GetNumWaiters(MosBlocking *pBlocking)
{
    pBlocking = mosBlocking_Resolve(pBlocking);
    MosFastlockGuard guard(&pBlocking->fastlock);
    return MOS_DLIST__GET_COUNT(&pBlocking->waiters);
}

void mosBlocking_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosBlocking *pBlocking = MOS_START_OF_STRUCT(pObj, MosBlocking, obj);
    MosBlocking_Query *pQuery = static_cast<MosBlocking_Query *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    mosObj_CopyQueryName(pQuery->name, sizeof(pQuery->name), pName);
    MosFastlockGuard guard(&pBlocking->fastlock);
    pQuery->numBlockingThreads = pBlocking->numBlockingThreads;
    pQuery->numRunningThreads = pBlocking->numRunningThreads;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pBlocking->waiters);
}

Mos_RC mosBlockingLayer_Init(void *pArg)
{
    (void)pArg;
    // The type comes first because creating the pool registers an object under it.
    mosObjType_RegObjType(&mosBlockingObjType_G, mosBlocking_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_BLOCKING,
                          sizeof(MosBlocking_Query));
    Mos_RC rc = mosBlocking_Create(&mosBlockingDefault_G, MOS_BLOCKING__DEFAULT_NAME, 1);
    mosBlockingDefaultUp_G = rc == MOS_RC__SUCCESS;
    if (!mosBlockingDefaultUp_G) {
        // The loader does not unload a layer whose load failed.
        mosObjType_UnregObjType(&mosBlockingObjType_G);
    }
    return rc;
}

void mosBlockingLayer_Destroy(void)
{
    // Makes this a no-op after a failed start, where the type is already unregistered, and on a
    // repeated call.
    if (mosBlockingDefaultUp_G) {
        mosBlockingDefaultUp_G = FALSE;
        mosBlocking_Destroy(&mosBlockingDefault_G);
        mosObjType_UnregObjType(&mosBlockingObjType_G);
    }
}
