#include "mos_limiter.h"

#include <cstring>

#include "mos_assert.h"

// Sums and products of units are computed in 64 bits and stored back
// saturated: a long idle period or a large rescale must not wrap into a
// small number (or a huge loan).
static UINT32 mosLimiter_Sat32(UINT64 value)
{
    return value > UINT32_MAX ? UINT32_MAX : (UINT32)value;
}

static MosLimiter_Req *mosLimiterReq_FromNode(MosAsyncObj_Node *pNode)
{
    return MOS_START_OF_STRUCT(mosAsyncObj_FromNode(pNode), MosLimiter_Req, asyncObj);
}

static UINT64 mosLimiter_CurrentSlot(const MosLimiter *pLimiter)
{
    return (UINT64)mosTicks_GetCurrentTick() / pLimiter->tickInSlot;
}

static BOOL mosLimiter_IsUnlimited(MosLimiter *pLimiter)
{
    return __atomic_load_n(&pLimiter->avgSlotMax, __ATOMIC_RELAXED) == 0 ? TRUE : FALSE;
}

// Moves to a new slot: what the old slots used above the average of the
// slots that passed stays as the loan.
static void mosLimiter_UpdateSlot(MosLimiter *pLimiter, UINT64 slot)
{
    // A tick counter that went backwards gives a huge count, which clears
    // the loan: the safe side.
    UINT64 numSlots = slot - pLimiter->currSlot;
    UINT64 total = (UINT64)pLimiter->slotUsage + pLimiter->loanToOldSlots;
    UINT64 paid;
    if (__builtin_mul_overflow(numSlots, (UINT64)pLimiter->avgSlotMax, &paid)) {
        paid = UINT64_MAX;
    }
    pLimiter->loanToOldSlots =
        (total > pLimiter->avgSlotMax && total > paid) ? mosLimiter_Sat32(total - paid) : 0;
    pLimiter->slotUsage = 0;
    pLimiter->currSlot = slot;
}

// Charges one request to the current slot (lock held): MOS_RC__SUCCESS when
// granted, MOS_RC__PENDING when it is now queued on the wait list.
static Mos_RC mosLimiter_Charge(MosLimiter *pLimiter, MosLimiter_Req *pLimiterReq)
{
    // With the timer armed, requests wait behind the waiters whatever the
    // budget says, so that nobody overtakes them.
    if (!pLimiter->bTimerActive) {
        UINT64 used = (UINT64)pLimiter->slotUsage + pLimiter->loanToOldSlots;
        if (used + pLimiterReq->usage <= pLimiter->slotMax) {
            pLimiter->slotUsage = mosLimiter_Sat32((UINT64)pLimiter->slotUsage + pLimiterReq->usage);
            pLimiter->bLastPopWasEmpty = FALSE;
            return MOS_RC__SUCCESS;
        }
        // Fill the slot; the request keeps the rest. Units are conserved: what
        // the slot gives up, when it was already over, moves to the request.
        UINT32 fullUsage = pLimiter->loanToOldSlots < pLimiter->slotMax
                               ? pLimiter->slotMax - pLimiter->loanToOldSlots
                               : 0;
        pLimiterReq->usage =
            mosLimiter_Sat32((UINT64)pLimiterReq->usage + pLimiter->slotUsage - fullUsage);
        pLimiter->slotUsage = fullUsage;
        if (pLimiter->bLastPopWasEmpty) {
            // A consumer found nobody waiting: it has room that the budget
            // does not show.
            pLimiter->bLastPopWasEmpty = FALSE;
            return MOS_RC__SUCCESS;
        }
        mosTimerReq_AddByQ(&pLimiter->timer, MOS_TIMER_QUEUE_ID__100MILLI);
        pLimiter->bTimerActive = TRUE;
    }
    MOS_DLIST__ADD_NODE_AT_TAIL(&pLimiter->waitList, &pLimiterReq->asyncObj.node);
    pLimiter->bLastPopWasEmpty = FALSE;
    return MOS_RC__PENDING;
}

// Charges the waiters in order (lock held, timer not armed). The granted
// ones go to the head of pReleased; the first that must wait again is queued
// (arming the timer) with the rest behind it in their old order.
static void mosLimiter_FreeWaitersForResources(MosLimiter *pLimiter, MosAsyncObj_Anchor *pReleased)
{
    MosAsyncObj_Anchor waiting;
    MOS_DLIST__RESET_LIST(&waiting);
    MOS_DLIST__APPEND_LIST_AT_TAIL(&waiting, &pLimiter->waitList);
    MosAsyncObj_Node *pNode;
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&waiting)) != nullptr) {
        if (mosLimiter_Charge(pLimiter, mosLimiterReq_FromNode(pNode)) != MOS_RC__SUCCESS) {
            MOS_DLIST__APPEND_LIST_AT_TAIL(&pLimiter->waitList, &waiting);
            return;
        }
        MOS_DLIST__ADD_NODE_AT_HEAD(pReleased, pNode);
    }
}

// Runs the callbacks of the released requests, lock not held.
static void mosLimiter_ReleaseWaiters(MosAsyncObj_Anchor *pReleased)
{
    MosAsyncObj_Node *pNode;
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(pReleased)) != nullptr) {
        MosAsyncObj *pAsyncObj = mosAsyncObj_FromNode(pNode);
        pAsyncObj->pCK(pAsyncObj);
    }
}

// Charging with the slot brought up to date (lock held).
static Mos_RC mosLimiter_AddNoLock(MosLimiter *pLimiter, MosLimiter_Req *pLimiterReq, MosAsyncObj_Anchor *pWaiters)
{
    UINT64 slot = mosLimiter_CurrentSlot(pLimiter);
    if (slot != pLimiter->currSlot) {
        mosLimiter_UpdateSlot(pLimiter, slot);
        // The waiters get the new slot first. When the abort fails the timer
        // is firing and its callback, waiting for this lock, releases them.
        if (pLimiter->bTimerActive && mosTimerReq_Abort(&pLimiter->timer) == MOS_RC__SUCCESS) {
            pLimiter->bTimerActive = FALSE;
            mosLimiter_FreeWaitersForResources(pLimiter, pWaiters);
        }
    }
    return mosLimiter_Charge(pLimiter, pLimiterReq);
}

static void mosLimiter_TimerExpired(MosAsyncObj *pAsyncObj)
{
    MosTimer_Req *pTimer = MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj);
    MosLimiter *pLimiter = MOS_START_OF_STRUCT(pTimer, MosLimiter, timer);
    MosAsyncObj_Anchor released;
    MOS_DLIST__RESET_LIST(&released);

    mosFastlock_Acquire(&pLimiter->lock);
    MOS_ASSERT_DESC(pLimiter->bTimerActive, "limiter timer fired while not armed");
    pLimiter->bTimerActive = FALSE;
    UINT64 slot = mosLimiter_CurrentSlot(pLimiter);
    if (slot != pLimiter->currSlot) {
        mosLimiter_UpdateSlot(pLimiter, slot);
    }
    mosLimiter_FreeWaitersForResources(pLimiter, &released);
    mosFastlock_Release(&pLimiter->lock);

    mosLimiter_ReleaseWaiters(&released);
}

void mosLimiter_Init(MosLimiter *pLimiter, UINT64 avgMaxInSec, UINT32 slotMulMax)
{
    memset(pLimiter, 0, sizeof(*pLimiter));
    mosFastlock_Create(&pLimiter->lock, MOS_LIMITER__LOCK_CLASS);
    MOS_DLIST__RESET_LIST(&pLimiter->waitList);
    mosLimiter_UpdateLimits(pLimiter, avgMaxInSec, slotMulMax);
    MosTicks_Cnt ticksInSlot = mosTicks_GetFreq() / MOS_LIMITER__SLOT_IN_SEC;
    pLimiter->tickInSlot = ticksInSlot < 1 ? 1 : (UINT32)ticksInSlot;
    pLimiter->currSlot = mosLimiter_CurrentSlot(pLimiter);
    mosTimerReq_Init(&pLimiter->timer, mosLimiter_TimerExpired);
}

void mosLimiter_UpdateLimits(MosLimiter *pLimiter, UINT64 avgMaxInSec, UINT32 slotMulMax)
{
    UINT64 avg = avgMaxInSec / MOS_LIMITER__SLOT_IN_SEC;
    // A budget below one unit per slot still limits: one unit per slot, not
    // the 0 that would mean unlimited.
    if (avgMaxInSec != 0 && avg == 0) {
        avg = 1;
    }
    UINT32 newAvg = mosLimiter_Sat32(avg);
    UINT32 mul = slotMulMax != 0 ? slotMulMax : MOS_LIMITER__DEFAULT_SLOT_MUL;
    UINT32 newSlotMax =
        avgMaxInSec == 0 ? MOS_LIMITER__UNLIMITED_SLOT_MAX : mosLimiter_Sat32((UINT64)mul * newAvg);

    MosFastlockGuard guard(&pLimiter->lock);
    UINT32 oldAvg = pLimiter->avgSlotMax;
    if (newAvg == oldAvg && newSlotMax == pLimiter->slotMax) {
        return;
    }
    pLimiter->loanToOldSlots = 0;
    pLimiter->slotUsage =
        oldAvg == 0 ? 0 : mosLimiter_Sat32((UINT64)pLimiter->slotUsage * newAvg / oldAvg);
    __atomic_store_n(&pLimiter->avgSlotMax, newAvg, __ATOMIC_RELAXED);
    pLimiter->slotMax = newSlotMax;
}

UINT64 mosLimiter_GetMaxRsrcInSec(MosLimiter *pLimiter)
{
    return (UINT64)__atomic_load_n(&pLimiter->avgSlotMax, __ATOMIC_RELAXED) * MOS_LIMITER__SLOT_IN_SEC;
}

Mos_RC mosLimiter_Add(MosLimiter *pLimiter, MosLimiter_Req *pLimiterReq)
{
    if (mosLimiter_IsUnlimited(pLimiter)) {
        return MOS_RC__SUCCESS;
    }
    MosAsyncObj_Anchor released;
    MOS_DLIST__RESET_LIST(&released);
    mosFastlock_Acquire(&pLimiter->lock);
    Mos_RC rc = mosLimiter_AddNoLock(pLimiter, pLimiterReq, &released);
    mosFastlock_Release(&pLimiter->lock);
    mosLimiter_ReleaseWaiters(&released);
    return rc;
}

Mos_RC mosLimiter_Pop(MosLimiter *pLimiter)
{
    if (mosLimiter_IsUnlimited(pLimiter)) {
        return MOS_RC__DISABLED;
    }
    mosFastlock_Acquire(&pLimiter->lock);
    MosAsyncObj_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pLimiter->waitList);
    if (pNode == nullptr) {
        pLimiter->bLastPopWasEmpty = TRUE;
        mosFastlock_Release(&pLimiter->lock);
        return MOS_RC__NOT_FOUND;
    }
    MosLimiter_Req *pLimiterReq = mosLimiterReq_FromNode(pNode);
    UINT64 used = (UINT64)pLimiter->slotUsage + pLimiter->loanToOldSlots;
    // A slot already over its maximum is charged the whole request.
    UINT64 charge = pLimiterReq->usage;
    if (used <= pLimiter->slotMax && pLimiter->slotMax - used < charge) {
        charge = pLimiter->slotMax - used;
    }
    pLimiter->slotUsage = mosLimiter_Sat32(pLimiter->slotUsage + charge);
    mosFastlock_Release(&pLimiter->lock);

    pLimiterReq->asyncObj.pCK(&pLimiterReq->asyncObj);
    return MOS_RC__SUCCESS;
}

void mosLimiter_Destroy(MosLimiter *pLimiter)
{
    mosFastlock_Acquire(&pLimiter->lock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pLimiter->waitList), "limiter destroyed with waiting requests");
    mosFastlock_Release(&pLimiter->lock);
    // A release timer that is firing now takes the lock in its callback:
    // wait for it without holding the lock, then nothing touches the limiter.
    mosTimerReq_AbortAndWait(&pLimiter->timer);
    pLimiter->bTimerActive = FALSE;
    mosFastlock_Destroy(&pLimiter->lock);
    mosTimerReq_Destroy(&pLimiter->timer);
}

void mosLimiter_Query(MosLimiter *pLimiter, MosLimiter_Query *pQuery)
{
    MosFastlockGuard guard(&pLimiter->lock);
    pQuery->currSlot = pLimiter->currSlot;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pLimiter->waitList);
    pQuery->slotUsage = pLimiter->slotUsage;
    pQuery->loanToOldSlots = pLimiter->loanToOldSlots;
    pQuery->avgSlotMax = pLimiter->avgSlotMax;
    pQuery->slotMax = pLimiter->slotMax;
    pQuery->tickInSlot = pLimiter->tickInSlot;
    pQuery->bTimerActive = pLimiter->bTimerActive;
}
