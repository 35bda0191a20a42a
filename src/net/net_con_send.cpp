// The send task of a connection's messages and its choice of a path.
//
// Who owns a path when. A path's right to carry the next queued message
// belongs to one owner at a time; the owner changes only under the
// connection lock, under which bSndMitActive, bSndLoopWaiting, bDirectSend
// and prioSenderCount are read and written.
// - Its send loop (netPath_SendLoop_CK), from its start (bSndMitActive set)
//   until the receive loop stops it (bSndMitActive cleared). With both
//   queues empty it waits on senderCond with bSndLoopWaiting set.
// - A queued message's send task, from the moment the send loop or the task
//   before it takes the message off a queue and puts the path, with a path
//   reference, in the task's area, until that attempt ends. The task then
//   hands the path on (netCon_HandPathOn) to the next queued message, at
//   most maxPrioritySends times in a row (prioSenderCount), and otherwise
//   back to the send loop. A path no longer connected or whose send loop
//   stops is handed back, never on.
// - While it owns the path, the task takes the messages queued behind its own
//   (netCon_GatherBatch, bounded by the path's batch) off the queues and writes
//   all their frames, in queue order, with its own; a write that stops inside
//   a frame waits for the socket and goes on, so the path stays the task's
//   until the last byte is out and no other frame comes between. Each message
//   taken is then resumed with its result (NET_MIT_FLAG__BATCHED): sent when
//   its whole frame went out, else a failed attempt on the path. It never
//   owned the path, so it hands nothing on.
// Two choices write on a path without taking it from its owner:
// - The direct send (NET_MIT_FLAG__DIRECT_SEND in the task's area): only on
//   empty queues and when no other uthread waits to run on the sender's OS
//   thread (netCon_MoreSendsComing), a task borrows a connected path whose
//   send loop waits (netCon_TakeIdlePathUnlocked sets bDirectSend: one
//   direct sender per path) and returns it with netCon_ReleaseDirectPath. The
//   send loop keeps owning the path: a message queued meanwhile wakes it, and
//   the socket writes the two frames whole, one after the other.
// - The linear choice (NET_MSG_SCHED_METHOD__LINEAR_SEARCH): nothing is
//   queued; a task writes on the connected path with the fewest sends in
//   flight and hands nothing on.
// Whatever the choice, for one attempt the task holds a path reference in
// its area's pPath and counts itself in the path's inflightSends; it drops
// both when the attempt ends, before a next attempt chooses again.
#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con_intern.h"
#include "net/net_mit.h"
#include "net/net_path.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

static PNetConMsg netCon_MsgOfNode(MsgListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, NetConMsg, node);
}

static PNetConMsg netCon_MsgOfMit(PMosMit pMit)
{
    return reinterpret_cast<PNetConMsg>(netMit_FromMit(pMit));
}

// What a step of the send task works on: its message, its area and the
// message's connection.
typedef struct _NetCon_SendTask {
    PNetConMsg pMsg;
    Net_MitArea *pArea;
    PNetCon pCon;
} NetCon_SendTask;

// Found from the task at a step's entry and again after each continuation
// call: a step's locals do not survive a wait.
static NetCon_SendTask netCon_RefindSendTask(PMosMit pMit)
{
    PNetConMsg pMsg = netCon_MsgOfMit(pMit);
    return NetCon_SendTask{pMsg, netMit_AreaOf(pMit), pMsg->pOldConPtr};
}

// Lock held: the queue the next message is taken from, NULL when both are
// empty.
static MsgListAnchor *netCon_NextQueue(PNetCon pCon)
{
    if (pCon->prioritizedMsgQueue.counter > 0) {
        return &pCon->prioritizedMsgQueue;
    }
    return pCon->msgQueue.counter > 0 ? &pCon->msgQueue : nullptr;
}

PNetConMsg netCon_FetchMsg(PNetCon pCon)
{
    MsgListAnchor *pQueue = netCon_NextQueue(pCon);
    if (pQueue == nullptr) {
        return nullptr;
    }
    MsgListNode *pNode = pQueue->pFirst;
    MOS_DLIST__REMOVE_NODE(pQueue, pNode);
    return netCon_MsgOfNode(pNode);
}

void netCon_AbortQueuedMsgsUnlocked(PNetCon pCon)
{
    for (PNetConMsg pMsg = netCon_FetchMsg(pCon); pMsg != nullptr; pMsg = netCon_FetchMsg(pCon)) {
        netMit_AreaOf(&pMsg->netMit.mit)->pPath = nullptr;
        mosMit_Resume(&pMsg->netMit.mit, MOS_RC__ABORTED);
    }
}

static void netCon_CountUnreachable(PNetCon pCon)
{
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__REMOTE_IS_UNREACHABLE, pCon->conId);
    if (pCon->ownerType == NET_OWNER_TYPE__RUD) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RUD_IS_UNREACHABLE, pCon->conId);
    }
}

// Task destructor: reports the result and drops the send's connection
// reference.
static void netCon_SendDone(PMosMit pMit)
{
    PNetConMsg pMsg = netCon_MsgOfMit(pMit);
    PNetCon pCon = pMsg->pOldConPtr;
    pMsg->rc = pMit->nextRC;
    pMsg->flags |= NET_MSG_SND_FLAGS__SEND_DONE;
    PNetConManger pMgr = netCon_Mgr(pCon);
    if (pMsg->pDoneCK != nullptr) {
        pMsg->pDoneCK(pMsg);
    }
    netConManager_ReleaseCon(pMgr, pCon);
}

// Hands the path that just sent on to the next queued message, or back to its
// own send loop.
static void netCon_HandPathOn(PNetCon pCon, PNetPath pPath)
{
    const UINT64 maxInRow = net_GetConf(pCon->pNet)->maxPrioritySends != 0 ? net_GetConf(pCon->pNet)->maxPrioritySends
                                                                           : NET_CON__DEF_CONSEQ_PRIORITY_SENDS;
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pPath->prioSenderCount < maxInRow && pPath->bSndMitActive && pPath->bConnected) {
        PNetConMsg pNext = netCon_FetchMsg(pCon);
        if (pNext != nullptr) {
            netMit_AreaOf(&pNext->netMit.mit)->pPath = pPath;
            netPath_IncreaseRefCount(pPath);
            pPath->prioSenderCount++;
            mosFastlock_Release(&pCon->conFastlock);
            mosMit_ResumeNow(&pNext->netMit.mit, MOS_RC__SUCCESS);
            return;
        }
    } else if (pPath->prioSenderCount >= maxInRow) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__PRIO_SND_LIMIT_REACHED, pCon->conId);
    }
    pPath->prioSenderCount = 0;
    mosFastlock_Release(&pCon->conFastlock);
    mosMit_Resume(&pPath->sndMit.mit, MOS_RC__NOTHING_TO_DO);
}

// Lock held: a connected path whose send loop waits for messages and that no
// other sender writes on directly, taken for the caller (a path reference
// and the direct-send mark); NULL when there is none or messages are queued.
// Queued messages keep their order: a direct send only starts on empty
// queues, and the socket writes whole frames one after another.
static PNetPath netCon_TakeIdlePathUnlocked(PNetCon pCon)
{
    if (pCon->prioritizedMsgQueue.counter != 0 || pCon->msgQueue.counter != 0) {
        return nullptr;
    }
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        PNetPortal pPortal = pCon->pPortalsArr[i];
        for (UINT32 j = 0; j < netPortal_GetNumPaths(pPortal); j++) {
            PNetPath pPath = pPortal->pPathsArr[j];
            if (pPath->bSndLoopWaiting && !pPath->bDirectSend && pPath->bSndMitActive && pPath->bConnected) {
                pPath->bDirectSend = TRUE;
                netPath_IncreaseRefCount(pPath);
                return pPath;
            }
        }
    }
    return nullptr;
}

// The end of a direct send. The path's send loop never stopped waiting, and
// every message queued meanwhile signalled it, so nothing is handed on.
static void netCon_ReleaseDirectPath(PNetCon pCon, PNetPath pPath)
{
    mosFastlock_Acquire(&pCon->conFastlock);
    MOS_ASSERT(pPath->bDirectSend);
    pPath->bDirectSend = FALSE;
    mosFastlock_Release(&pCon->conFastlock);
}

// A path's owner, having taken it from the queue, takes the messages queued
// behind it as well (as many as the path's batch holds): their frames go out
// with its own in one write, in queue order. TRUE when it took any.
static BOOL netCon_GatherBatch(PNetCon pCon, PNetPath pPath, Net_MitArea *pOwnArea)
{
    BOOL bTook = FALSE;
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pPath->bSndMitActive && pPath->bConnected && netCon_NextQueue(pCon) != nullptr &&
        netPath_BatchStart(pPath, pOwnArea)) {
        for (MsgListAnchor *pQueue = netCon_NextQueue(pCon); pQueue != nullptr; pQueue = netCon_NextQueue(pCon)) {
            PNetConMsg pNext = netCon_MsgOfNode(pQueue->pFirst);
            Net_MitArea *pArea = netMit_AreaOf(&pNext->netMit.mit);
            if (!netPath_BatchAdd(pPath, pArea)) {
                break;
            }
            MOS_DLIST__REMOVE_NODE(pQueue, &pNext->node);
            pNext->flags |= NET_MSG_SND_FLAGS__PICKED_BY_SOCKET;
            __atomic_add_fetch(&pPath->inflightSends, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&pCon->sendMsg, 1, __ATOMIC_RELAXED);
            bTook = TRUE;
        }
    }
    mosFastlock_Release(&pCon->conFastlock);
    return bTook;
}

// The batch's write has ended with rc. Every message taken into it resumes
// as its own send would have ended: sent when its whole frame went out, else
// failed on the path (and tried again elsewhere while it has attempts). The
// owner's own result is returned. A message's task may end as soon as it is
// run or resumed: nothing of it is read afterwards.
static Mos_RC netCon_FinishBatch(PNetPath pPath, const Net_MitArea *pOwnArea, Mos_RC rc)
{
    const UINT32 moved = pOwnArea->sockArea.movedInReq;
    if (rc != MOS_RC__SUCCESS) {
        netPath_MarkAsErrorIfNeeded(pPath);
    }
    for (UINT32 i = 1; i < netPath_BatchNumFrames(pPath); i++) {
        Net_MitArea *pArea = netPath_BatchArea(pPath, i);
        PNetMit pNetMit = MOS_START_OF_STRUCT(pArea, NetMit, mitArea);
        pArea->pPath = nullptr;
        pArea->mitFlags |= NET_MIT_FLAG__BATCHED;
        const BOOL bSent = netPath_BatchFrameSent(pPath, i, moved);
        __atomic_sub_fetch(&pPath->inflightSends, 1, __ATOMIC_RELAXED);
        if (bSent) {
            // Run here rather than scheduled: what is left of a sent
            // message's task is its completion, and a sender waiting for it
            // is released without a trip through another worker.
            mosMit_Run(&pNetMit->mit, MOS_RC__SUCCESS);
        } else {
            // A failed one tries again on another path; that attempt is
            // its own, never inside this batch's write.
            pArea->mitFlags |= NET_MIT_FLAG__PATH_SEND_FAILED;
            mosMit_Resume(&pNetMit->mit, MOS_RC__SUCCESS);
        }
    }
    if (netPath_BatchFrameSent(pPath, 0, moved)) {
        return MOS_RC__SUCCESS;
    }
    return rc != MOS_RC__SUCCESS ? rc : MOS_RC__NOT_CONN;
}

// The sender's OS thread has other uthreads ready to run: those are often
// more senders (the workers a burst of requests woke), and a frame queued
// now goes out in one write with theirs instead of in a write of its own.
static BOOL netCon_MoreSendsComing(void)
{
    return mosUmt_GetUThreadHdlNoAssert() != nullptr && mosUmt_CurrentSchedulerHasWaiters();
}

// The end of queueing a message: lets go of the connection lock, then
// resumes the send loop that was woken under it (NULL: none waited).
static void netCon_QueuedRelease(PMosFastlock_Base pConLock, PMosMit pWokenLoop)
{
    mosFastlock_Release(pConLock);
    if (pWokenLoop != nullptr) {
        mosMit_Resume(pWokenLoop, MOS_RC__SUCCESS);
    }
}

// Lock held: fills the frame header of one attempt in the task's area.
static void netCon_FillHeader(Net_MitArea *pArea, const NetConMsg *pMsg)
{
    Socket_ExtendedHeader *pExt = reinterpret_cast<Socket_ExtendedHeader *>(pArea->extHeader);
    memset(pExt, 0, sizeof(*pExt));
    pExt->header.prop = SOCKET_HEADER_STATIC | pMsg->msgType;
    pExt->header.context = pMsg->context;
    pExt->header.grpID = pMsg->grpId;
    pExt->header.msgID = pMsg->msgId;
    pExt->header.chanNum = pMsg->chanNum;
    pArea->pIov = pMsg->pIov;
    pArea->pPath = nullptr;
}

// The waits before a send: for the connect of a CONNECTING connection, and
// for the end of privileged mode. MOS_RC__SUCCESS with the connection lock
// held, or the send's failure with the lock released.
static MOS_MIT__DEFINE_CALLBACK(netCon_SendGates_CK)
{
    MOS_MIT__VARS;
    NetCon_SendTask task = netCon_RefindSendTask(pMit);
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&task.pCon->conFastlock);
    if (task.pCon->conState == CON_STATE__CONNECTING) {
        NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Send when connecting, waiting");
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &task.pCon->conMsgWaiters, &task.pCon->conFastlock, 0);
        task = netCon_RefindSendTask(pMit);
        NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Send finished waiting for connect");
    }
    if (task.pCon->bPrivilegedSend && (task.pArea->mitFlags & NET_MIT_FLAG__PRIVILEGED_SEND) == 0) {
        if (task.pCon->conState == CON_STATE__CONNECTED && !task.pMsg->bAborted) {
            NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Connection is still in privileged mode. Will wait.");
            MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &task.pCon->privilegedCond, &task.pCon->conFastlock,
                               MOS_TIMER_QUEUE_ID__2SEC);
            task = netCon_RefindSendTask(pMit);
            if (__rc != MOS_RC__SUCCESS || task.pCon->bPrivilegedSend) {
                mosFastlock_Release(&task.pCon->conFastlock);
                MOS_MIT__RETURN(MOS_RC__NOT_CONN);
            }
        } else if (task.pCon->conState != CON_STATE__CONNECTED) {
            task.pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Send failed, not connected.");
            mosFastlock_Release(&task.pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        } else {
            NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Send failed, timeout while waiting for non-privileged send.");
            mosFastlock_Release(&task.pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

static MOS_MIT__DEFINE_CALLBACK(netCon_Send_CK)
{
    MOS_MIT__VARS;
    NetCon_SendTask task = netCon_RefindSendTask(pMit);
    MOS_MIT__BEGIN;
    MOS_MIT__CALL(netCon_SendGates_CK);
    task = netCon_RefindSendTask(pMit);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__RETURN_LAST_RC;
    }
    task.pArea->msgSendAttempts =
        (UINT8)(task.pCon->connectedPaths < NET_CON_MAX_MSG_SEND_ATTEMPTS ? task.pCon->connectedPaths
                                                                          : NET_CON_MAX_MSG_SEND_ATTEMPTS);
    if (task.pArea->msgSendAttempts == 0) {
        netCon_CountUnreachable(task.pCon);
        mosFastlock_Release(&task.pCon->conFastlock);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    for (;;) {
        // Lock held at the top of every attempt.
        if (task.pCon->conState != CON_STATE__CONNECTED) {
            task.pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            mosFastlock_Release(&task.pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        if (task.pMsg->bAborted) {
            mosFastlock_Release(&task.pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
        netCon_FillHeader(task.pArea, task.pMsg);
        task.pArea->mitFlags &= (UINT8)~(NET_MIT_FLAG__DIRECT_SEND | NET_MIT_FLAG__BATCHED);
        if (task.pCon->pNet->netMsgSchedType == NET_MSG_SCHED_METHOD__LINEAR_SEARCH) {
            task.pArea->pPath = netCon_ChoosePathLinearUnlocked(task.pCon);
            mosFastlock_Release(&task.pCon->conFastlock);
        } else if (!netCon_MoreSendsComing() &&
                   (task.pArea->pPath = netCon_TakeIdlePathUnlocked(task.pCon)) != nullptr) {
            // An idle path is written on from here: waking its send loop only to
            // have it resume this task would cost two hand-overs per message.
            task.pArea->mitFlags |= NET_MIT_FLAG__DIRECT_SEND;
            mosFastlock_Release(&task.pCon->conFastlock);
        } else {
            MOS_DLIST__ADD_NODE_AT_TAIL(task.pMsg->netMit.bImportant ? &task.pCon->prioritizedMsgQueue
                                                                     : &task.pCon->msgQueue,
                                        &task.pMsg->node);
            task.pArea->mitFlags &= (UINT8)~NET_MIT_FLAG__PATH_SEND_FAILED;
            // The send loop taken off its condition is resumed after the
            // connection lock is let go (it takes that lock first thing);
            // nothing of this task or its connection is touched after the
            // release, as another owner of the path may take it at once.
            MOS_MIT__STASH_AND_DO(netCon_QueuedRelease(&task.pCon->conFastlock,
                                                       mosMitCond_SignalDeferred(&task.pCon->senderCond)),
                                  FALSE);
            task = netCon_RefindSendTask(pMit);
        }
        if (task.pArea->mitFlags & NET_MIT_FLAG__BATCHED) {
            // The path's owner wrote this frame with its own and set the result.
            if ((task.pArea->mitFlags & NET_MIT_FLAG__PATH_SEND_FAILED) == 0) {
                MOS_MIT__RETURN(MOS_RC__SUCCESS);
            }
            NET_CON__TRACE(task.pCon, MOS_FREQ_LOW, "Batched send failed, %d attempts left",
                           task.pArea->msgSendAttempts - 1);
            if (--task.pArea->msgSendAttempts == 0) {
                mosDiagCounters_CountExt(MOS_DIAG_COUNTER__CON_SND_MSG_ABORTED, task.pCon->conId);
                MOS_MIT__RETURN(MOS_RC__NOT_CONN);
            }
            mosFastlock_Acquire(&task.pCon->conFastlock);
            continue;
        }
        if (task.pArea->pPath == nullptr) {
            task.pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            NET_CON__TRACE(task.pCon, MOS_FREQ_MED, "Send failed - no path is eligible.");
            netCon_CountUnreachable(task.pCon);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        task.pMsg->flags |= NET_MSG_SND_FLAGS__PICKED_BY_SOCKET;
        __atomic_add_fetch(&task.pArea->pPath->inflightSends, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&task.pCon->sendMsg, 1, __ATOMIC_RELAXED);
        task.pArea->mitFlags &= (UINT8)~NET_MIT_FLAG__PATH_SEND_FAILED;
        if ((task.pArea->mitFlags & NET_MIT_FLAG__DIRECT_SEND) == 0 &&
            task.pCon->pNet->netMsgSchedType != NET_MSG_SCHED_METHOD__LINEAR_SEARCH &&
            netCon_GatherBatch(task.pCon, task.pArea->pPath, task.pArea)) {
            MOS_MIT__CALL(netPath_SendBatch_CK);
            task = netCon_RefindSendTask(pMit);
            __rc = netCon_FinishBatch(task.pArea->pPath, task.pArea, __rc);
        } else {
            MOS_MIT__CALL(netPath_Send_CK);
            task = netCon_RefindSendTask(pMit);
        }
        if (__rc != MOS_RC__SUCCESS) {
            netPath_MarkAsErrorIfNeeded(task.pArea->pPath);
            task.pArea->mitFlags |= NET_MIT_FLAG__PATH_SEND_FAILED;
            NET_CON__TRACE(task.pCon, MOS_FREQ_LOW, "Send failed on path %p (%s), %d attempts left", task.pArea->pPath,
                           MOS_RC__GET_STR(__rc), task.pArea->msgSendAttempts - 1);
        }
        {
            PNetPath pPath = task.pArea->pPath;
            __atomic_sub_fetch(&pPath->inflightSends, 1, __ATOMIC_RELAXED);
            task.pArea->pPath = nullptr;
            if (task.pArea->mitFlags & NET_MIT_FLAG__DIRECT_SEND) {
                netCon_ReleaseDirectPath(task.pCon, pPath);
            } else if (task.pCon->pNet->netMsgSchedType != NET_MSG_SCHED_METHOD__LINEAR_SEARCH) {
                // A linearly chosen path was never taken from its send loop.
                netCon_HandPathOn(task.pCon, pPath);
            }
            netPath_DecreaseRefCount(pPath);
        }
        if ((task.pArea->mitFlags & NET_MIT_FLAG__PATH_SEND_FAILED) == 0) {
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
        if (--task.pArea->msgSendAttempts == 0) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__CON_SND_MSG_ABORTED, task.pCon->conId);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        mosFastlock_Acquire(&task.pCon->conFastlock);
    }
    MOS_MIT__FINISH;
}

BOOL netCon_SendMsg(PNet pNet, HNetCon hCon, PNetConMsg pMsg, BOOL bHead, BOOL bPrivilegedSend)
{
    PNetCon pCon = netConManager_AcquireCon(net_GetConManager(pNet), hCon);
    if (pCon == nullptr) {
        pMsg->rc = MOS_RC__ERROR;
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Send failed no connection. hCon %lx", hCon);
        return FALSE;
    }
    pMsg->pOldConPtr = pCon;
    pMsg->flags = NET_MSG_SND_FLAGS__INIT;
    pMsg->bAborted = FALSE;
    netMit_InitEx(&pMsg->netMit, net_GetWorkGroupSched(pNet), pNet, netCon_SendDone, bPrivilegedSend, FALSE);
    netMit_SetImportance(&pMsg->netMit, bHead);
    mosMit_StartNow(&pMsg->netMit.mit, netCon_Send_CK);
    return TRUE;
}

// ---- linear path choice
// -----------------------------------------------------------------

PNetPath netCon_ChoosePathLinearUnlocked(PNetCon pCon)
{
    const UINT32 numPortals = netCon_GetNumPortalsUnlocked(pCon);
    PNetPath pBest = nullptr;
    PNetPortal pBestPortal = nullptr;
    UINT32 bestInflight = 0;
    for (UINT32 i = 0; i < numPortals; i++) {
        PNetPortal pPortal = pCon->pPortalsArr[(pCon->chooseConPortalIdx + i) % numPortals];
        const UINT32 numPaths = netPortal_GetNumPaths(pPortal);
        for (UINT32 j = 0; j < numPaths; j++) {
            PNetPath pPath = pPortal->pPathsArr[(pPortal->chooseConPortalPathIdx + j) % numPaths];
            if (!pPath->bConnected) {
                continue;
            }
            const UINT32 inflight = __atomic_load_n(&pPath->inflightSends, __ATOMIC_RELAXED);
            if (pBest == nullptr || inflight < bestInflight) {
                pBest = pPath;
                pBestPortal = pPortal;
                bestInflight = inflight;
            }
        }
    }
    if (pBest == nullptr) {
        return nullptr;
    }
    pCon->chooseConPortalIdx = (UINT8)((pCon->chooseConPortalIdx + 1) % NET_CON__MAX_NUM_OF_IP_PER_HOST);
    pBestPortal->chooseConPortalPathIdx =
        (UINT8)((pBestPortal->chooseConPortalPathIdx + 1) % NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
    netPath_IncreaseRefCount(pBest);
    return pBest;
}
