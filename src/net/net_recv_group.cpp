/*
 * Turns the frames and finished sends of one group into work for a pool of uthreads. A reply frame
 * goes straight to the matching of pending requests; requests, notifications and asynchronous
 * completions join recvMsgList, from which workers pop entries and call the owner's callbacks with
 * the lock released. recvFastlock guards the queue, the wanted and leaving worker counts and the
 * query counters. waiterCond wakes idle workers, and condVar tells that the last requested removal
 * was taken up. The group is set up first, then given workers, and it must have an empty queue
 * when it is destroyed.
 */
#include "net/net_recv_group.h"

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net_probo.h"
#include "net/net_rpc.h"
#include "usr/mos_trace.h"

#include <cstring>
#include <unistd.h>

// Looks, 1 ms apart, for the workers of an ending group to have left.
#define NET_RECV_GROUP__EXIT_WAIT_LOOKS 10000

static void netRecvGroup_TargetAlloc(void *pArg, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 grpId,
                                     UINT32 type, const Socket_ExtendedHeader *pExtHeader);
static void netRecvGroup_TargetRecv(void *pArg, PNetRcvData pData);
static void netRecvGroup_TargetFree(void *pArg, NetSmallIov *pIov);

// Needs netProbo_Register to have run, because netProbo_GetTypes asserts on it. The callback table
// is copied, so the caller's may go out of scope afterwards. pRecvRequestIsReadFunc is not
// asserted here: it may be null, and requests then count as not being reads.
void netRecvGroup_Init(PNetRecvGroup pRcvGrp, PNetRecvGrpCallback pCallback, PNet pNet, MosUmtClassId classId,
                       UINT32 grpId)
{
    MOS_ASSERT(pCallback->pAllocBufferFunc != nullptr);
    MOS_ASSERT(pCallback->pFreeBufferFunc != nullptr);
    MOS_ASSERT(pCallback->pRecvNotifFunc != nullptr);
    MOS_ASSERT(pCallback->pRecvRequestFunc != nullptr);
    MOS_ASSERT(pCallback->pRecvRpcResponseFunc != nullptr);
    MOS_ASSERT(pCallback->pSendAsyncDoneFunc != nullptr);
    *pRcvGrp = NetRecvGroup{};
    mosFastlock_Create(&pRcvGrp->recvFastlock, NET_RECV_GROUP__LOCK_CLASS);
    MOS_DLIST__RESET_LIST(&pRcvGrp->recvMsgList);
    pRcvGrp->recvCB = *pCallback;
    pRcvGrp->pNet = pNet;
    pRcvGrp->classId = classId;
    mosUmtCond_Init(&pRcvGrp->waiterCond);
    mosUmtCond_Init(&pRcvGrp->condVar);
    pRcvGrp->grpId = grpId;
    NetRcvTargetCallback targetCB{netRecvGroup_TargetAlloc, netRecvGroup_TargetRecv, netRecvGroup_TargetFree,
                                  pRcvGrp};
    // The bound of 0 only holds the place: netRcvTarget_IsLenAllowed asserts on it, so a real one
    // must be stored before the first frame is checked.
    netRcvTarget_Init(&pRcvGrp->target, grpId, &targetCB, 0);
    mosObjType_RegObj(&netProbo_GetTypes()->recvGrpObjType, &pRcvGrp->proboObj, "net_recv_group");
}

// ---- What the paths hand over --------------------------------------------------

static void netRecvGroup_TargetAlloc(void *pArg, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 grpId,
                                     UINT32 type, const Socket_ExtendedHeader *pExtHeader)
{
    PNetRecvGroup pRcvGrp = static_cast<PNetRecvGroup>(pArg);
    // The result code is not passed on, as the target callback returns nothing; the path learns of
    // a failure from a vector left empty.
    netRecvGroup_AllocBufferForRecv(pRcvGrp, grpId, pIov, len, context, type,
                                    const_cast<Socket_ExtendedHeader *>(pExtHeader));
}

static void netRecvGroup_TargetFree(void *pArg, NetSmallIov *pIov)
{
    PNetRecvGroup pRcvGrp = static_cast<PNetRecvGroup>(pArg);
    // The target callback carries no group id, so the group's own stands in for it.
    netRecvGroup_FreeBuffer(pRcvGrp, pRcvGrp->grpId, pIov);
}

// A whole frame of this group, from a path's receive step: a reply goes to
// the matching of pending requests, anything else becomes a work entry in
// the record the path took for it.
static void netRecvGroup_TargetRecv(void *pArg, PNetRcvData pData)
{
    PNetRecvGroup pRcvGrp = static_cast<PNetRecvGroup>(pArg);
    PNet pNet = pRcvGrp->pNet;
    // A working copy on the stack: both branches below hand it on by pointer and then destroy its
    // vector, so nothing may keep the address of data itself.
    NetRpcData data{};
    netIov_Reset(&data.iov);
    netIov_AddIov(&data.iov, pData->pIov);
    // The owner's tag of the buffers (its per-message context) travels with
    // them, so that whoever frees them gives the tag back too.
    netIov_AttachUserCtx(&data.iov, netIov_GetUserCtx(pData->pIov));
    data.context = pData->context;
    data.grpId = pData->grpId;
    data.bOriginatedInLocalHost = pData->bOriginatedInLocalHost;
    data.senderVersion = pData->senderVersion;
    data.recvChanNum = pData->recvChanNum;
    if (pData->msgType == NET_MSG_TYPE__SNDRCV_CB) {
        NetOwnerType ownerType = NET_OWNER_TYPE__NONE;
        net_GetConOwnerType(pNet, pData->hCon, &ownerType);
        netRpc_RecvResponse(pNet, pData->hCon, &data, pData->msgId, ownerType != NET_OWNER_TYPE__IXO);
        netIov_Destroy(&data.iov);
        return;
    }
    PNetMsgRcv pRcv = pData->pRcvMsg;
    MOS_ASSERT_DESC(pRcv != nullptr, "a request or notification comes with its record");
    // Clearing the field takes the record over; left set, the path would give back a record that
    // is about to sit in the queue.
    pData->pRcvMsg = nullptr;
    PNetChannel pChan = net_GetConChannel(pNet, pData->hCon);
    netMsgRcv_Init(pRcv, &data, (NetMsgType)pData->msgType, pData->msgId, pData->hCon, pChan, pData->recvChanNum,
                   nullptr);
    netIov_Destroy(&data.iov);
    netRecvGroup_RecvMsg(pRcvGrp, pRcv);
}

void netRecvGroup_SetMaxDataLen(PNetRecvGroup pGroup, UINT32 maxDataLen)
{
    MOS_ASSERT_DESC(maxDataLen != 0, "a group bound of 0 bytes");
    // Pairs with the relaxed load in netRcvTarget_IsLenAllowed. The bound stands alone and
    // publishes no other data, so it may change while frames arrive without taking the lock.
    __atomic_store_n(&pGroup->target.maxDataLen, maxDataLen, __ATOMIC_RELAXED);
}

// Gives the wanted number, not the living one: right after a cut from 5 to 2 it returns 2, though
// three workers may still be inside callbacks.
UINT32 netRecvGroup_GetNumOfWorkers(PNetRecvGroup pGroup)
{
    mosFastlock_Acquire(&pGroup->recvFastlock);
    UINT32 n = pGroup->numOfThreads;
    mosFastlock_Release(&pGroup->recvFastlock);
    return n;
}

BOOL netRecvGroup_IsRemoveInProgress(PNetRecvGroup pGroup)
{
    mosFastlock_Acquire(&pGroup->recvFastlock);
    BOOL bInProgress = pGroup->numOfThreadsToRemove != 0;
    mosFastlock_Release(&pGroup->recvFastlock);
    return bInProgress;
}

void netRecvGroup_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PNetRecvGroup pGroup = MOS_START_OF_STRUCT(pObj, NetRecvGroup, proboObj);
    // Under the lock the record is copied as a whole, so a message moving from pending to in
    // progress is not caught between the two counters.
    MosFastlockGuard guard(&pGroup->recvFastlock);
    memcpy(pData, &pGroup->dbgQuery, sizeof(pGroup->dbgQuery));
}

// Returns success at once when no removal is pending, otherwise the result of the timed wait.
// Success means that the workers have accepted their removal; they may still be running their last
// instructions, which only numOfLiveWorkers tells.
Mos_RC netRecvGroup_WaitForAllUmtRemoval(PNetRecvGroup pGroup, UINT32 timeOutMilli)
{
    mosFastlock_Acquire(&pGroup->recvFastlock);
    Mos_RC rc = MOS_RC__SUCCESS;
    if (pGroup->numOfThreadsToRemove != 0) {
        rc = mosUmtCond_TimedWait(&pGroup->condVar, &pGroup->recvFastlock, timeOutMilli);
        MOS_ASSERT_DESC(rc != MOS_RC__SUCCESS || pGroup->numOfThreadsToRemove == 0, "removal still in progress");
    }
    mosFastlock_Release(&pGroup->recvFastlock);
    return rc;
}

// Queues one entry and wakes the most recently idle worker. The worker is
// resumed once the queue's lock is let go: woken on another OS thread, it
// would otherwise run at once, find the lock still held and sleep on it,
// a second pair of switches for every message.
static void netRecvGroup_Queue(PNetRecvGroup pRcvGrp, PNetMsgNode pNode, UINT32 msgCode)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    mosFastlock_Acquire(&pRcvGrp->recvFastlock);
    if (pRcvGrp->numOfThreads == 0) {
        MOS_ERROR(MOS_COMP_NET, "ASSERT condition (%s) failed.", "pRcvGrp->numOfThreads != 0");
    }
    // The code is set before the push, since a worker uses it to tell which structure the node is
    // embedded in.
    pNode->msgCode = msgCode;
    netMsgList_PushTail(&pRcvGrp->recvMsgList, pNode);
    pRcvGrp->dbgQuery.numOfReqPending++;
    (void)mosUmtCond_SignalDeferred(&pRcvGrp->waiterCond, 1, FALSE, &woken);
    mosFastlock_Release(&pRcvGrp->recvFastlock);
    mosUmtCond_ResumeWoken(&woken);
}

static void netRecvGroup_DropMsg(PNetRecvGroup pRcvGrp, PNetMsgRcv pNetMsg)
{
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Dropped message %u to group %u without workers", pNetMsg->msgId,
              pNetMsg->req.grpId);
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__DROPPED_REQUESTS, pNetMsg->req.grpId);
    __atomic_add_fetch(&pRcvGrp->pNet->numOfDroppedNoWorkers, 1, __ATOMIC_RELAXED);
    // The buffers go first, because their vector lies inside the record that net_FreeRecvMsg gives
    // back.
    if (pNetMsg->req.iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(pRcvGrp, pNetMsg->req.grpId, &pNetMsg->req.iov);
    }
    net_FreeRecvMsg(pRcvGrp->pNet, pNetMsg);
}

void netRecvGroup_RecvMsg(PNetRecvGroup pRcvGrp, PNetMsgRcv pNetMsg)
{
    // A group that exists only for replies never gets workers: what is sent
    // to it would otherwise wait in its queue for ever.
    if (netRecvGroup_GetNumOfWorkers(pRcvGrp) == 0) {
        netRecvGroup_DropMsg(pRcvGrp, pNetMsg);
        return;
    }
    netRecvGroup_Queue(pRcvGrp, &pNetMsg->rcvMsgNode, NET_MSG_NODE_CODE__RECV);
}

void netRecvGroup_RecvAsyncRes(PNetRecvGroup pRcvGrp, PNetRpcMsg pMsg)
{
    netRecvGroup_Queue(pRcvGrp, &pMsg->msgSnd.sndMsgNode, NET_MSG_NODE_CODE__SEND);
}

void netRecvGroup_SendAsyncDone(PNetRecvGroup pRcvGrp, PNetRpcMsg pMsg)
{
    MOS_ASSERT_DESC(pMsg->msgSnd.msgType != NET_MSG_TYPE__SNDRCV, "a request completes through its reply");
    netRecvGroup_Queue(pRcvGrp, &pMsg->msgSnd.sndMsgNode, NET_MSG_NODE_CODE__SEND | NET_MSG_NODE_CODE__SND_DONE);
}

Mos_RC netRecvGroup_AllocBufferForRecv(PNetRecvGroup pRcvGrp, UINT32 grpId, PNetSmallIov pIov, UINT32 length,
                                       Context context, UINT32 type, void *pHeader)
{
    return pRcvGrp->recvCB.pAllocBufferFunc(pRcvGrp->recvCB.pObjCont, grpId, pIov, length, context, type, pHeader);
}

void netRecvGroup_FreeBuffer(PNetRecvGroup pRcvGrp, UINT32 grpId, PNetSmallIov pIov)
{
    pRcvGrp->recvCB.pFreeBufferFunc(pRcvGrp->recvCB.pObjCont, grpId, pIov);
}

// Works only on the req field inside a NetMsgRcv, such as the pointer a request callback gets. The
// address of a copied NetRpcData would lead to memory that is no record.
PNetMsgRcv netRecvGroup_MsgFromReq(PNetRpcData pReq)
{
    return MOS_START_OF_STRUCT(pReq, NetMsgRcv, req);
}

HNetCon netRecvGroup_GetHcon(PNetRpcData pReq)
{
    return netRecvGroup_MsgFromReq(pReq)->hCon;
}

PNetRpcData netRecvGroup_InitResponse(PNet pNet, PNetRpcMsg pMsg, PNetRpcData pReq, BOOL bSync)
{
    return netMsgSndAsync_InitResp(pMsg, pNet, netRecvGroup_MsgFromReq(pReq), NET_MSG_TYPE__SNDRCV_CB, bSync);
}

// Ends the request: its buffers and its record are given back before the reply is sent, so pReq
// must not be used after this call, whatever it returns. The connection handle is read out first
// because it lives in that record.
Mos_RC netRecvGroup_SendResponse(PNet pNet, PNetRpcMsg pMsg, PNetRpcData pReq, BOOL bBlock)
{
    PNetMsgRcv pRcvMsg = netRecvGroup_MsgFromReq(pReq);
    HNetCon hCon = pRcvMsg->hCon;
    pMsg->msgSnd.rpcReq.grpId = pReq->grpId;
    if (pReq->iov.numOfUsedBuffers != 0) {
        // The group is looked up by id since the caller passes only the instance; its free
        // callback must take the buffers its allocation callback supplied.
        PNetRecvGroup pGroup = net_GetRecvGroup(pNet, pReq->grpId);
        MOS_ASSERT(pGroup != nullptr);
        netRecvGroup_FreeBuffer(pGroup, pReq->grpId, &pReq->iov);
    }
    net_FreeRecvMsg(pNet, pRcvMsg);
    return netRpc_SendResponse(pNet, hCon, pMsg, bBlock);
}

// A message its channel refused is answered BUSY on this worker, at once.
static void netRecvGroup_AnswerBusy(PNetRecvGroup pRcvGrp, PNetMsgRcv pRcvMsg)
{
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Channel blocked message (channel %p, num %u, sync %u)",
              (void *)pRcvMsg->pChan, pRcvMsg->recvChanNum, pRcvMsg->recvChanSyncNum);
    // The reply lives on this stack frame, hence the synchronous setup and the blocking send: it
    // must be finished with before the destroy below. The status travels in the context field,
    // with an empty vector as payload.
    NetRpcMsg busy;
    PNetRpcData pRes = netRecvGroup_InitResponse(pRcvGrp->pNet, &busy, &pRcvMsg->req, TRUE);
    pRes->grpId = pRcvMsg->req.grpId;
    pRes->context = MOS_RC__BUSY;
    netIov_Reset(&pRes->iov);
    netRecvGroup_SendResponse(pRcvGrp->pNet, &busy, &pRcvMsg->req, TRUE);
    netMsgSndAsync_Destroy(&busy);
}

static void netRecvGroup_HandleRecv(PNetRecvGroup pRcvGrp, PNetMsgRcv pRcvMsg)
{
    pRcvMsg->pPerfRound = nullptr;
    // Kept in a local because the callbacks may free the record, while the channel is still needed
    // afterwards.
    PNetChannel pChan = pRcvMsg->pChan;
    if (pChan != nullptr &&
        !netChannel_ValidateChanNum(pChan, pRcvMsg->recvChanNum, pRcvMsg->hCon, pRcvMsg->recvChanSyncNum)) {
        // The busy answer gives the record back through netRecvGroup_SendResponse, so nothing of
        // pRcvMsg may be touched after it, and netChannel_Done is not called for a refused
        // message.
        netRecvGroup_AnswerBusy(pRcvGrp, pRcvMsg);
        return;
    }
    PNet pNet = pRcvGrp->pNet;
    NetRecvGrpCallback *pCB = &pRcvGrp->recvCB;
    if (pRcvMsg->msgType == NET_MSG_TYPE__NOTIFICATION) {
        // MOS_RC__PENDING means that the callback keeps the notification and must free its record
        // later; with any other result it is freed here.
        if (pCB->pRecvNotifFunc(pCB->pObjCont, &pRcvMsg->req) != MOS_RC__PENDING) {
            net_FreeRecvMsg(pNet, pRcvMsg);
        }
    } else {
        MOS_ASSERT_DESC(pRcvMsg->msgType == NET_MSG_TYPE__SNDRCV, "received entry of unknown type");
        // The message may be answered and freed inside the callback.
        HNetCon hCon = pRcvMsg->hCon;
        BOOL bIsRead = pCB->pRecvRequestIsReadFunc != nullptr &&
                       pCB->pRecvRequestIsReadFunc(pCB->pObjCont, &pRcvMsg->req);
        if (bIsRead && pChan != nullptr) {
            // For a read the channel is done before the callback runs instead of after it. The
            // null then keeps the call at the end from finishing the same message twice.
            netChannel_Done(pChan, &pNet->channelMng);
            pChan = nullptr;
        }
        // No free follows, unlike for a notification: the owner ends the request, normally through
        // netRecvGroup_SendResponse.
        pCB->pRecvRequestFunc(hCon, pCB->pObjCont, &pRcvMsg->req);
    }
    if (pChan != nullptr) {
        netChannel_Done(pChan, &pNet->channelMng);
    }
}

static void netRecvGroup_HandleSent(PNetRecvGroup pRcvGrp, PNetMsgNode pNode)
{
    PNetRpcMsg pMsg = MOS_START_OF_STRUCT(pNode, NetRpcMsg, msgSnd.sndMsgNode);
    NetRecvGrpCallback *pCB = &pRcvGrp->recvCB;
    NetMsgType type = pMsg->msgSnd.msgType;
    // A request comes here only for its reply, with the plain SEND code from
    // netRecvGroup_RecvAsyncRes. Were SND_DONE set as well, the comparison would fail and the
    // entry would end in the panic.
    if (type == NET_MSG_TYPE__SNDRCV && pNode->msgCode == NET_MSG_NODE_CODE__SEND) {
        pCB->pRecvRpcResponseFunc(pCB->pObjCont, pMsg);
    } else if (type == NET_MSG_TYPE__NOTIFICATION || type == NET_MSG_TYPE__SNDRCV_CB) {
        pCB->pSendAsyncDoneFunc(pCB->pObjCont, pMsg);
    } else {
        MOS_PANIC("sent entry of unknown type");
    }
}

// One pass; TRUE when this worker is to leave.
static BOOL netRecvGroup_WaitForWork(PNetRecvGroup pRcvGrp)
{
    mosFastlock_Acquire(&pRcvGrp->recvFastlock);
    PNetMsgNode pNode = nullptr;
    while (pNode == nullptr) {
        // Removal is looked at before the queue, so a worker leaves even when messages wait; the
        // remaining workers take those. It is tested again after each wake-up, since a wake-up may
        // mean either work or removal.
        if (pRcvGrp->numOfThreadsToRemove != 0) {
            pRcvGrp->numOfThreadsToRemove--;
            if (pRcvGrp->numOfThreadsToRemove == 0) {
                // The last worker to accept removal wakes those waiting in netRecvGroup_Destroy or
                // netRecvGroup_WaitForAllUmtRemoval.
                mosUmtCond_Broadcast(&pRcvGrp->condVar);
            }
            if (MOS_DLIST__GET_COUNT(&pRcvGrp->recvMsgList) != 0) {
                // This worker may have used up the wake-up meant for a queued message. Passing it
                // on keeps the message from lying there while another worker sleeps.
                mosUmtCond_BroadcastEx(&pRcvGrp->waiterCond, 1, FALSE);
            }
            mosFastlock_Release(&pRcvGrp->recvFastlock);
            return TRUE;
        }
        pNode = netMsgList_PopHead(&pRcvGrp->recvMsgList);
        if (pNode == nullptr) {
            mosUmtCond_Wait(&pRcvGrp->waiterCond, &pRcvGrp->recvFastlock);
        }
    }
    pRcvGrp->dbgQuery.numOfReqPending--;
    pRcvGrp->dbgQuery.numOfReqInProgress++;
    // The callbacks run without the lock, so they may block or queue further entries to this same
    // group, which takes the lock again.
    mosFastlock_Release(&pRcvGrp->recvFastlock);
    if (pNode->msgCode & NET_MSG_NODE_CODE__RECV) {
        netRecvGroup_HandleRecv(pRcvGrp, MOS_START_OF_STRUCT(pNode, NetMsgRcv, rcvMsgNode));
    } else {
        netRecvGroup_HandleSent(pRcvGrp, pNode);
    }
    mosFastlock_Acquire(&pRcvGrp->recvFastlock);
    pRcvGrp->dbgQuery.numOfReqInProgress--;
    mosFastlock_Release(&pRcvGrp->recvFastlock);
    return FALSE;
}

static void netRecvGroup_WaitForWorkLoop(void *pArg)
{
    PNetRecvGroup pRcvGrp = static_cast<PNetRecvGroup>(pArg);
    while (!netRecvGroup_WaitForWork(pRcvGrp)) {
        mosUmt_YieldIfShould();
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Worker %p is going to die", (void *)mosUmt_GetUThreadHdl());
    // The last touch of the group: its end may free it from here on.
    __atomic_sub_fetch(&pRcvGrp->numOfLiveWorkers, 1, __ATOMIC_RELEASE);
}

// Sets the wanted number and returns without waiting for workers to leave. Going from 5 to 2 adds
// 3 to numOfThreadsToRemove, and whichever three workers look next will go; going from 2 to 5
// creates three; an equal number changes nothing.
void netRecvGroup_SetNumOfWorkers(PNetRecvGroup pGroup, UINT32 numOfThreads)
{
    MOS_ASSERT_DESC(numOfThreads != 0, "a group keeps at least one worker");
    mosFastlock_Acquire(&pGroup->recvFastlock);
    if (numOfThreads <= pGroup->numOfThreads) {
        UINT32 diff = pGroup->numOfThreads - numOfThreads;
        pGroup->numOfThreadsToRemove += diff;
        pGroup->numOfThreads = numOfThreads;
        if (diff != 0) {
            mosUmtCond_BroadcastEx(&pGroup->waiterCond, diff, TRUE);
        }
        mosFastlock_Release(&pGroup->recvFastlock);
        return;
    }
    UINT32 toCreate = numOfThreads - pGroup->numOfThreads;
    pGroup->numOfThreads = numOfThreads;
    mosFastlock_Release(&pGroup->recvFastlock);
    // Counted before the workers exist: one that started and left at once would otherwise take the
    // unsigned count below zero.
    __atomic_add_fetch(&pGroup->numOfLiveWorkers, toCreate, __ATOMIC_RELAXED);
    for (UINT32 i = 0; i < toCreate; i++) {
        HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(netRecvGroup_WaitForWorkLoop, pGroup, pGroup->pNet->pUmtSched,
                                                      nullptr, FALSE, pGroup->classId);
        MOS_ASSERT_DESC(hUmt != nullptr, "receive-group worker");
    }
}

// Must run on a uthread that is not one of this group's workers: such a worker would wait here for
// its own removal. Removals still open from an earlier cut are added to, so the wait covers them
// too.
void netRecvGroup_Destroy(PNetRecvGroup pGroup)
{
    mosFastlock_Acquire(&pGroup->recvFastlock);
    MOS_ASSERT_DESC(pGroup->recvMsgList.counter == 0, "a group ends with an empty queue");
    UINT32 diff = pGroup->numOfThreads;
    pGroup->numOfThreadsToRemove += diff;
    // From here on netRecvGroup_RecvMsg sees no workers and drops new messages instead of queueing
    // them.
    pGroup->numOfThreads = 0;
    if (diff != 0) {
        mosUmtCond_BroadcastEx(&pGroup->waiterCond, diff, TRUE);
    }
    while (pGroup->numOfThreadsToRemove != 0) {
        mosUmtCond_Wait(&pGroup->condVar, &pGroup->recvFastlock);
    }
    mosFastlock_Release(&pGroup->recvFastlock);
    // The last workers may still be on their way out of their final pass;
    // no timer is needed (the instance's poll thread may be gone already).
    for (UINT32 i = 0; __atomic_load_n(&pGroup->numOfLiveWorkers, __ATOMIC_ACQUIRE) != 0; i++) {
        MOS_ASSERT_DESC(i < NET_RECV_GROUP__EXIT_WAIT_LOOKS, "receive-group workers did not end");
        // The yield lets workers that share this OS thread run to their end; the sleep alone would
        // hold the thread. At 1 ms a look, 10000 looks give them at least ten seconds before the
        // assertion.
        mosUmt_Yield();
        usleep(1000);
    }
    mosObjType_UnregObj(&netProbo_GetTypes()->recvGrpObjType, &pGroup->proboObj);
    mosUmtCond_Destroy(&pGroup->condVar);
    mosUmtCond_Destroy(&pGroup->waiterCond);
    mosFastlock_Destroy(&pGroup->recvFastlock);
}
