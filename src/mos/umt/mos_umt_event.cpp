/*
 * Keeps a flag and a queue of sleeping uthreads, both guarded by one fast lock. A wait either
 * passes on the flag or links the caller's own node at the head and suspends; a set takes nodes
 * from the tail, so service is first in, first out. Woken uthreads are gathered on a local list
 * and resumed only once the lock is free.
 */
#include "umt/mos_umt_event.h"

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_os_thrd.h"

#define MOS_UMT_EVENT__LOCK_CLASS ((MosContentionId)202)

void mosUmtEvent_Init(MosUmt_Event *pEvent, BOOL bAutomatic)
{
    mosFastlock_Create(&pEvent->lock, MOS_UMT_EVENT__LOCK_CLASS);
    pEvent->bSignalled = FALSE;
    pEvent->bAutomatic = bAutomatic;
    MOS_DLIST__RESET_LIST(&pEvent->waitersList);
}

void mosUmtEvent_Destroy(MosUmt_Event *pEvent)
{
    UINT32 numOfWaiters = mosUmtEvent_Waiters(pEvent);
    MOS_ASSERT(0 == numOfWaiters);
    mosFastlock_Destroy(&pEvent->lock);
}

UINT32 mosUmtEvent_Waiters(MosUmt_Event *pEvent)
{
    MosFastlockGuard guard(&pEvent->lock);
    return MOS_DLIST__GET_COUNT(&pEvent->waitersList);
}

// Moves the oldest waiter to *pWoken; the caller holds the event's lock.
static void mosUmtEvent_TakeOldest(MosUmt_Event *pEvent, MosUmt_UThreadListAnchor *pWoken)
{
    MOS_DLIST__ADD_NODE_AT_TAIL(pWoken, MOS_DLIST__REMOVE_NODE_AT_TAIL(&pEvent->waitersList));
}

void mosUmtEvent_Set(MosUmt_Event *pEvent)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    {
        MosFastlockGuard guard(&pEvent->lock);
        if (MOS_DLIST__IS_EMPTY(&pEvent->waitersList)) {
            pEvent->bSignalled = TRUE;
        } else if (pEvent->bAutomatic) {
            // The set is spent on this waiter: bSignalled stays FALSE, so a later wait sleeps
            // until another set.
            mosUmtEvent_TakeOldest(pEvent, &woken);
        } else {
            pEvent->bSignalled = TRUE;
            while (!MOS_DLIST__IS_EMPTY(&pEvent->waitersList)) {
                mosUmtEvent_TakeOldest(pEvent, &woken);
            }
        }
    }
    // Resumed, oldest first, after the lock is let go (see
    // mosUmtCond_ResumeWoken).
    mosUmtCond_ResumeWoken(&woken);
}

void mosUmtEvent_Reset(MosUmt_Event *pEvent)
{
    MOS_ASSERT(!pEvent->bAutomatic);
    MosFastlockGuard guard(&pEvent->lock);
    pEvent->bSignalled = FALSE;
}

void mosUmtEvent_Wait(MosUmt_Event *pEvent)
{
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
    // The flag is tested and the node queued under one hold of the lock, so no set can slip in
    // between and be missed.
    MosFastlockGuard guard(&pEvent->lock);
    if (pEvent->bSignalled) {
        if (pEvent->bAutomatic) {
            pEvent->bSignalled = FALSE;
        }
        return;
    }
    // The node is part of the uthread itself, so queuing allocates nothing, and the uthread can be
    // on one such list at a time.
    MOS_DLIST__ADD_NODE_AT_HEAD(&pEvent->waitersList, &hSelf->node);
    mosUmt_SuspendUThread(&pEvent->lock, MOS_OS_THRD__UMT_WAIT_TYPE__EVENT, pEvent);
    // Only a set unlinks a waiter, and only to let it through.
    MOS_ASSERT(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&hSelf->node));
}

void mosUmtEvent_Pulse(MosUmt_Event *)
{
    MOS_PANIC("mosUmtEvent_Pulse is not supported");
    __builtin_unreachable();
}
