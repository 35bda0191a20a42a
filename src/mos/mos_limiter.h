// Rate limiter: a budget of units per second (bytes, blocks, operations: the
// user decides) spread over ten slots of 100 ms. A request that fits the
// current slot is granted at once; otherwise it takes what room is left and
// waits, first come first served, for later slots, which a 100-millisecond
// timer releases. A slot may use up to a multiple of its average share; what
// it used above the average is a loan that the following slots pay back.
//
// Time is read from the tick source (mos_ticks.h); the release timer is a
// request on the 100-millisecond timer queue (mos_timer.h).
#pragma once

#include "mos_async_obj.h"
#include "mos_contention.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

#define MOS_LIMITER__SLOT_IN_SEC 10
// Slot multiple used when the caller gives 0.
#define MOS_LIMITER__DEFAULT_SLOT_MUL 10
// slotMax of an unlimited limiter.
#define MOS_LIMITER__UNLIMITED_SLOT_MAX 0xFFFFFFFFu
#define MOS_LIMITER__LOCK_CLASS ((MosContentionId)37)

typedef struct _MosLimiter {
    // First member: the release timer. Its callback gets &timer.asyncObj.
    MosTimer_Req timer;
    MosAsyncObj_Anchor waitList; // waiting MosLimiter_Req, oldest first
    MosFastlock_Base lock;       // guards every field
    UINT32 slotUsage;      // units charged to the current slot
    UINT32 loanToOldSlots; // units used above the average earlier, not yet paid back
    UINT32 avgSlotMax;     // average budget of one slot; 0 = unlimited
    UINT32 slotMax;        // the most one slot may use
    UINT64 currSlot;       // current tick / tickInSlot
    UINT32 tickInSlot;     // ticks per slot, at least 1
    BOOL bTimerActive;     // the release timer is armed
    BOOL bLastPopWasEmpty; // the last mosLimiter_Pop found no waiter
} MosLimiter, *PMosLimiter;

// Embedded by its user. asyncObj.pCK is called (with &asyncObj) when a
// request that had to wait is granted.
typedef struct _MosLimiter_Req {
    MosAsyncObj asyncObj;
    UINT32 usage; // units still to be granted; reduced by partial grants
} MosLimiter_Req, *PMosLimiter_Req;

typedef struct _MosLimiter_Query {
    UINT64 currSlot;
    UINT32 waiters;
    UINT32 slotUsage;
    UINT32 loanToOldSlots;
    UINT32 avgSlotMax;
    UINT32 slotMax;
    UINT32 tickInSlot;
    BOOL bTimerActive;
} MOS_PACKED MosLimiter_Query;
static_assert(sizeof(MosLimiter_Query) == 36);

// Sets up a limiter of avgMaxInSec units per second (0 = unlimited) whose
// slots may use slotMulMax times their average (0 = 10). The tick and timer
// layers must be up.
void mosLimiter_Init(MosLimiter *pLimiter, UINT64 avgMaxInSec, UINT32 slotMulMax);
// Changes the budget. When it changes, the loan is forgiven and the current
// slot's usage is rescaled to the new average. Waiters are not released
// before the next slot.
void mosLimiter_UpdateLimits(MosLimiter *pLimiter, UINT64 avgMaxInSec, UINT32 slotMulMax);
// The budget per second as the limiter keeps it (avgSlotMax * 10).
UINT64 mosLimiter_GetMaxRsrcInSec(MosLimiter *pLimiter);
// Asks for pLimiterReq->usage units. MOS_RC__SUCCESS when granted now;
// MOS_RC__PENDING when queued: the request's callback runs when it is
// granted, possibly on another thread before this call returns. Callbacks of
// other waiters that this call released run on the caller's thread first.
Mos_RC mosLimiter_Add(MosLimiter *pLimiter, MosLimiter_Req *pLimiterReq);
// Grants the oldest waiter at once, whatever the budget, and runs its
// callback on the caller's thread: MOS_RC__SUCCESS. MOS_RC__NOT_FOUND when
// none waits (the next request that exceeds the slot is then granted
// anyway); MOS_RC__DISABLED for an unlimited limiter.
Mos_RC mosLimiter_Pop(MosLimiter *pLimiter);
// Removes a limiter without waiters (a waiter is a broken invariant). Waits
// for a release-timer callback that runs now, so the memory may be freed on
// return; the caller must not hold the limiter's lock.
void mosLimiter_Destroy(MosLimiter *pLimiter);
// Fills the debug-query record.
void mosLimiter_Query(MosLimiter *pLimiter, MosLimiter_Query *pQuery);
