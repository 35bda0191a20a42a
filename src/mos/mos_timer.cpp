#include "mos_timer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sched.h>

#include "mos_assert.h"
#include "probo/probo_exports.h"
#include "usr/mos_trace.h"

const char *const mosTimerQStr_G[MOS_TIMER_QUEUE_ID__LAST] = {
#define MOS_TIMER_QUEUE_ID__NAME(id, millis) #id,
    MOS_TIMER_QUEUE_ID__ENUM(MOS_TIMER_QUEUE_ID__NAME)
#undef MOS_TIMER_QUEUE_ID__NAME
};

const UINT32 mosTimerQMillis_G[MOS_TIMER_QUEUE_ID__LAST] = {
#define MOS_TIMER_QUEUE_ID__MILLIS(id, millis) (millis),
    MOS_TIMER_QUEUE_ID__ENUM(MOS_TIMER_QUEUE_ID__MILLIS)
#undef MOS_TIMER_QUEUE_ID__MILLIS
};

MosTimer mosTimer_G;

// The request whose callback this thread runs now, so that an abort-and-wait
// from inside that callback does not wait for itself.
static thread_local MosTimer_Req *tlsFiringReq_G;

static MosTimer_Req *mosTimerReq_FromNode(MosAsyncObj_Node *pNode)
{
    return MOS_START_OF_STRUCT(mosAsyncObj_FromNode(pNode), MosTimer_Req, asyncObj);
}

static void mosTimerQ_CheckId(MosTimerQ_ID qID)
{
    MOS_ASSERT_DESC((UINT32)qID < MOS_TIMER_QUEUE_ID__LAST, "no such timer queue");
}

// ---- Layer --------------------------------------------------------------

static void mosTimerQ_DestroyOne(MosTimer_Q *pQ)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pQ->reqAnchor), "timer queue deleted with armed requests");
    mosTimerQ_DestroyIntrn(pQ);
    mosObjType_UnregObj(&mosTimer_G.timerQObjType, &pQ->obj);
    mosFastlock_Destroy(&pQ->lock);
}

static Mos_RC mosTimerQ_CreateOne(MosTimer_Q *pQ, MosTimerQ_ID qID, BOOL bThrds)
{
    memset(pQ, 0, sizeof(*pQ));
    pQ->timeoutInTicks = mosTicks_MillisToTicks(mosTimerQMillis_G[qID]);
    // A queue thread waits on an OS condition variable with this lock, which
    // therefore must be a mutex whatever kind of fast lock is configured.
    if (bThrds) {
        mosFastlock_CreateAdaptive(&pQ->lock, MOS_TIMER__LOCK_CLASS);
    } else {
        mosFastlock_CreateWithRank(&pQ->lock, MOS_TIMER__LOCK_CLASS, MOS_TIMER__LOCK_RANK);
    }
    MOS_DLIST__RESET_LIST(&pQ->reqAnchor);
    pQ->expirationTicks = mosTicks_GetCurrentTick();
    mosObjType_RegObj(&mosTimer_G.timerQObjType, &pQ->obj, mosTimerQStr_G[qID]);
    Mos_RC rc = mosTimerQ_CreateIntrn(pQ, bThrds);
    if (rc != MOS_RC__SUCCESS) {
        mosObjType_UnregObj(&mosTimer_G.timerQObjType, &pQ->obj);
        mosFastlock_Destroy(&pQ->lock);
    }
    return rc;
}

Mos_RC mosTimer_Init(const MosTimer_InitParam *pParams)
{
    MOS_ASSERT_DESC(mosTimer_G.activeQs == 0, "timer layer started twice");
    memset(&mosTimer_G, 0, sizeof(mosTimer_G));
    mosTimer_G.bThrdsUsed = (pParams == nullptr || !pParams->bDontUseThrds) ? TRUE : FALSE;
    mosObjType_RegObjType(&mosTimer_G.timerQObjType, mosTimerQ_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_TIMERQ,
                          sizeof(MosTimerQ_Query));
    for (UINT32 i = 0; i < MOS_TIMER_QUEUE_ID__LAST; i++) {
        Mos_RC rc = mosTimerQ_CreateOne(&mosTimer_G.timerQs[i], (MosTimerQ_ID)i, mosTimer_G.bThrdsUsed);
        if (rc != MOS_RC__SUCCESS) {
            mosTimer_Delete();
            return MOS_RC__NO_RESOURCES;
        }
        mosTimer_G.activeQs++;
    }
    return MOS_RC__SUCCESS;
}

void mosTimer_Delete(void)
{
    for (UINT32 i = 0; i < mosTimer_G.activeQs; i++) {
        mosTimerQ_DestroyOne(&mosTimer_G.timerQs[i]);
    }
    mosTimer_G.activeQs = 0;
    // Registered by a started layer, also one whose start failed.
    if (mosTimer_G.timerQObjType.typeID != 0) {
        mosObjType_UnregObjType(&mosTimer_G.timerQObjType);
    }
}

// ---- Requests -----------------------------------------------------------

void mosTimerReq_Init(MosTimer_Req *pReq, PMosAsyncObj_CK pCK)
{
    mosAsyncObj_Init(&pReq->asyncObj, pCK);
    pReq->expiration = 0;
    pReq->state = MOS_TIMER_REQ_STATE__IDLE;
    pReq->qID = MOS_TIMER_QUEUE_ID__INVALID;
}

void mosTimerReq_Destroy(MosTimer_Req *pReq)
{
    MOS_ASSERT_DESC(pReq->state != MOS_TIMER_REQ_STATE__ACTIVE, "armed timer request destroyed");
    pReq->state = MOS_TIMER_REQ_STATE__DESTROY;
}

Mos_RC mosTimerReq_AddByQ(MosTimer_Req *pReq, MosTimerQ_ID qID)
{
    MosTimer_Q *pQ = mosTimerQ_GetPtr(qID);
    MOS_ASSERT_DESC(!mosAsyncObj_IsLinked(&pReq->asyncObj), "timer request armed twice");
    // The request is idle, so nobody else reads these two before the lock.
    pReq->expiration = (MosTicks_Cnt)((UINT64)mosTicks_GetCurrentTick() + (UINT64)pQ->timeoutInTicks);
    __atomic_store_n(&pReq->qID, qID, __ATOMIC_RELEASE);

    MosFastlockGuard guard(&pQ->lock);
    MOS_ASSERT_DESC(pReq->state == MOS_TIMER_REQ_STATE__IDLE, "timer request armed while not idle");
    pReq->state = MOS_TIMER_REQ_STATE__ACTIVE;
    // A request behind others expires after them: only the first one of an
    // empty queue changes the next due time.
    BOOL bWasEmpty = MOS_DLIST__IS_EMPTY(&pQ->reqAnchor) ? TRUE : FALSE;
    if (bWasEmpty) {
        __atomic_store_n(&pQ->expirationTicks, pReq->expiration, __ATOMIC_RELAXED);
    }
    MOS_DLIST__ADD_NODE_AT_TAIL(&pQ->reqAnchor, &pReq->asyncObj.node);
    if (bWasEmpty) {
        mosTimerQ_WakeupUnlocked(pQ);
    }
    return MOS_RC__PENDING;
}

Mos_RC mosTimerReq_Add(MosTimer_Req *pReq, UINT64 millis)
{
    return mosTimerReq_AddByQ(pReq, mosTimer_GetClosestQ(millis));
}

[[noreturn]] static void mosTimerReq_IllegalState(const MosTimer_Req *pReq)
{
    MOS_ERROR(MOS_COMP_MOS, "Illegal state. pReq %p, qID %d, state %x", (const void *)pReq, (int)pReq->qID,
              (unsigned)pReq->state);
    MOS_PANIC("timer request in an illegal state");
    __builtin_unreachable();
}

// Takes and returns the lock of the queue the request was last armed on;
// NULL (no lock taken) when it was never armed. Retries when the request
// moved to another queue between reading its id and taking the lock.
static MosTimer_Q *mosTimerReq_LockQ(MosTimer_Req *pReq)
{
    for (;;) {
        MosTimerQ_ID qID = __atomic_load_n(&pReq->qID, __ATOMIC_ACQUIRE);
        if (qID == MOS_TIMER_QUEUE_ID__INVALID) {
            return nullptr;
        }
        if ((UINT32)qID > MOS_TIMER_QUEUE_ID__LAST) {
            mosTimerReq_IllegalState(pReq);
        }
        MosTimer_Q *pQ = &mosTimer_G.timerQs[qID];
        mosFastlock_Acquire(&pQ->lock);
        if (pReq->qID == qID) {
            return pQ;
        }
        mosFastlock_Release(&pQ->lock);
    }
}

// The abort itself; pQ is the request's queue, locked, or NULL for a request
// that was never armed.
static Mos_RC mosTimerReq_AbortLocked(MosTimer_Q *pQ, MosTimer_Req *pReq)
{
    switch (pReq->state) {
    case MOS_TIMER_REQ_STATE__ACTIVE:
        if (pQ == nullptr) {
            mosTimerReq_IllegalState(pReq);
        }
        MOS_DLIST__REMOVE_NODE(&pQ->reqAnchor, &pReq->asyncObj.node);
        pReq->state = MOS_TIMER_REQ_STATE__IDLE;
        mosTimerQ_ReqAbortedUnlocked(pQ);
        return MOS_RC__SUCCESS;
    case MOS_TIMER_REQ_STATE__IDLE:
        return MOS_RC__NOT_FOUND;
    default:
        mosTimerReq_IllegalState(pReq);
    }
}

Mos_RC mosTimerReq_Abort(MosTimer_Req *pReq)
{
    MosTimer_Q *pQ = mosTimerReq_LockQ(pReq);
    Mos_RC rc = mosTimerReq_AbortLocked(pQ, pReq);
    if (pQ != nullptr) {
        mosFastlock_Release(&pQ->lock);
    }
    return rc;
}

Mos_RC mosTimerReq_AbortAndWait(MosTimer_Req *pReq)
{
    BOOL bCallbackRan = FALSE;
    for (;;) {
        MosTimer_Q *pQ = mosTimerReq_LockQ(pReq);
        Mos_RC rc = mosTimerReq_AbortLocked(pQ, pReq);
        if (pQ == nullptr) {
            return rc;
        }
        BOOL bRunning = (pQ->pFiringReq == pReq && tlsFiringReq_G != pReq) ? TRUE : FALSE;
        mosFastlock_Release(&pQ->lock);
        if (rc == MOS_RC__SUCCESS) {
            return bCallbackRan ? MOS_RC__NOT_FOUND : MOS_RC__SUCCESS;
        }
        if (!bRunning) {
            return MOS_RC__NOT_FOUND;
        }
        // Callbacks are short and the queue's lock is not held while they
        // run, so yielding the processor is enough to let this one finish.
        bCallbackRan = TRUE;
        sched_yield();
    }
}

// ---- Queue choice -------------------------------------------------------

MosTimerQ_ID mosTimer_GetClosestQ(UINT64 millis)
{
    MosTicks_Cnt wanted = mosTicks_MillisToTicks(millis);
    MosTimerQ_ID best = MOS_TIMER_QUEUE_ID__FIRST;
    UINT64 bestDiff = UINT64_MAX;
    for (UINT32 i = 0; i < MOS_TIMER_QUEUE_ID__LAST; i++) {
        MosTicks_Cnt period = mosTicks_MillisToTicks(mosTimerQMillis_G[i]);
        UINT64 diff = period > wanted ? (UINT64)(period - wanted) : (UINT64)(wanted - period);
        // Strictly smaller: a tie keeps the shorter queue found first.
        if (diff < bestDiff) {
            bestDiff = diff;
            best = (MosTimerQ_ID)i;
        }
    }
    return best;
}

MosTimerQ_ID mosTimer_GetClosestQBelow(UINT64 millis)
{
    MosTimerQ_ID qID = mosTimer_GetClosestQ(millis);
    if (millis >= mosTimerQMillis_G[qID]) {
        return qID;
    }
    return qID == MOS_TIMER_QUEUE_ID__FIRST ? MOS_TIMER_QUEUE_ID__LAST : (MosTimerQ_ID)(qID - 1);
}

MosTimerQ_ID mosTimer_GetClosestQAbove(UINT64 millis)
{
    MosTimerQ_ID qID = mosTimer_GetClosestQ(millis);
    if (mosTimerQMillis_G[qID] >= millis) {
        return qID;
    }
    return (MosTimerQ_ID)(qID + 1);
}

UINT32 mosTimer_QToTimeArg(MosTimerQ_ID qID)
{
    mosTimerQ_CheckId(qID);
    return MOS_TIMER__Q_IN_MILLIS_FLAG | (UINT32)qID;
}

BOOL mosTimer_TimeArgIsQ(UINT32 timeArg, MosTimerQ_ID *pQID)
{
    UINT32 id = timeArg & ~MOS_TIMER__Q_IN_MILLIS_FLAG;
    // Only the marked real ids: a long time in milliseconds that happens to
    // have bit 28 set must not turn into a queue id.
    if ((timeArg & MOS_TIMER__Q_IN_MILLIS_FLAG) == 0 || id >= MOS_TIMER_QUEUE_ID__LAST) {
        return FALSE;
    }
    *pQID = (MosTimerQ_ID)id;
    return TRUE;
}

MosTimerQ_ID mosTimer_TimeArgToQ(UINT32 timeArg)
{
    MosTimerQ_ID qID;
    return mosTimer_TimeArgIsQ(timeArg, &qID) ? qID : mosTimer_GetClosestQ(timeArg);
}

// ---- Queues -------------------------------------------------------------

MosTimer_Q *mosTimerQ_GetPtr(MosTimerQ_ID qID)
{
    mosTimerQ_CheckId(qID);
    return &mosTimer_G.timerQs[qID];
}

UINT32 mosTimerQ_GetSleepTimeMillis(MosTimerQ_ID qID)
{
    mosTimerQ_CheckId(qID);
    return mosTimerQMillis_G[qID];
}

UINT32 mosTimerQ_GetSleepTimeMillisByQ(const MosTimer_Q *pQ)
{
    return mosTimerQ_GetSleepTimeMillis((MosTimerQ_ID)(pQ - mosTimer_G.timerQs));
}

MosTicks_Cnt mosTimerQ_GetSleepTimeTicks(MosTimerQ_ID qID)
{
    return mosTimerQ_GetPtr(qID)->timeoutInTicks;
}

void mosTimerQ_PollUnlocked(MosTimer_Q *pQ)
{
    // One firer per queue: pFiringReq then names the one running callback,
    // which is what an abort-and-wait waits for.
    if (pQ->pFiringReq != nullptr) {
        return;
    }
    for (;;) {
        MosAsyncObj_Node *pHead = MOS_DLIST__GET_FIRST(&pQ->reqAnchor);
        if (pHead == nullptr) {
            return;
        }
        MosTimer_Req *pReq = mosTimerReq_FromNode(pHead);
        MosTicks_Cnt now = mosTicks_GetCurrentTick();
        if (mosTicks_IsFirstBigger(pReq->expiration, now)) {
            __atomic_store_n(&pQ->expirationTicks, pReq->expiration, __ATOMIC_RELAXED);
            return;
        }
        MosTicks_Cnt lateness = mosTicks_DiffInTicks(now, pReq->expiration);
        if (lateness > pQ->maxDiffTicks) {
            pQ->maxDiffTicks = lateness;
        }
        MOS_DLIST__REMOVE_NODE(&pQ->reqAnchor, pHead);
        MOS_ASSERT_DESC(pReq->state == MOS_TIMER_REQ_STATE__ACTIVE, "queued timer request not active");
        pReq->state = MOS_TIMER_REQ_STATE__IDLE;
        pQ->numExpirations++;
        pQ->pFiringReq = pReq;
        mosFastlock_Release(&pQ->lock);

        // From here on the request belongs to its callback, which may arm it
        // again or free it: only its address is compared until the end.
        tlsFiringReq_G = pReq;
        pReq->asyncObj.pCK(&pReq->asyncObj);
        tlsFiringReq_G = nullptr;

        mosFastlock_Acquire(&pQ->lock);
        pQ->pFiringReq = nullptr;
    }
}

void mosTimer_PollQRange(MosTimerQ_ID startQ, MosTimerQ_ID endQ)
{
    MOS_ASSERT_DESC(!mosTimer_G.bThrdsUsed, "timer queues polled in thread mode");
    mosTimerQ_CheckId(endQ);
    MOS_ASSERT(startQ <= endQ);
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    for (UINT32 i = startQ; i <= endQ; i++) {
        MosTimer_Q *pQ = &mosTimer_G.timerQs[i];
        // Unlocked looks: an idle queue costs a comparison. expirationTicks is
        // never later than the head's expiry, so nothing due is skipped.
        if (__atomic_load_n(&pQ->reqAnchor.counter, __ATOMIC_RELAXED) == 0 ||
            mosTicks_IsFirstBigger(__atomic_load_n(&pQ->expirationTicks, __ATOMIC_RELAXED), now)) {
            continue;
        }
        MosFastlockGuard guard(&pQ->lock);
        mosTimerQ_PollUnlocked(pQ);
    }
}

void mosTimer_Poll(void)
{
    mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__FIRST, (MosTimerQ_ID)(MOS_TIMER_QUEUE_ID__LAST - 1));
}

void mosTimerQ_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    MosTimer_Q *pQ = MOS_START_OF_STRUCT(pObj, MosTimer_Q, obj);
    MosTimerQ_Query *pQuery = static_cast<MosTimerQ_Query *>(pData);
    MosTimerQ_ID qID = (MosTimerQ_ID)(pQ - mosTimer_G.timerQs);
    mosTimerQ_CheckId(qID);
    memset(pQuery, 0, sizeof(*pQuery));
    snprintf(pQuery->name, sizeof(pQuery->name), "%s", mosTimerQStr_G[qID]);
    pQuery->millis = mosTimerQMillis_G[qID];
    MosFastlockGuard guard(&pQ->lock);
    pQuery->ticks = (UINT64)pQ->timeoutInTicks;
    pQuery->numWaiters = MOS_DLIST__GET_COUNT(&pQ->reqAnchor);
    pQuery->numExpirations = pQ->numExpirations;
    pQuery->ticksToExpiration = (INT64)mosTicks_DiffInTicks(pQ->expirationTicks, mosTicks_GetCurrentTick());
    pQuery->maxDiffTicks = (UINT64)pQ->maxDiffTicks;
    pQuery->bPoll = mosTimerQ_IsPoll(pQ);
}
