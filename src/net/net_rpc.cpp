/*
 * Matches replies to the requests that wait for them and sends one-way messages through the same
 * hand-over. A request gets its table record and its timer before it reaches the connection layer.
 * After that the reply, the time-out and a failed send compete to unlink the record, and the one
 * that succeeds settles the result. Flags changed under the message lock tell the send end and the
 * reply which of them came second, as that one queues the completion of an asynchronous request.
 * Once its sender is released or its completion queued, a message may be gone.
 */
#include "net/net_rpc.h"

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net_con.h"
#include "net/net_recv_group.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/mos_trace.h"

// Both limits are compared with a strict greater-than, and the second test sits inside the first.
// A reply after 3,500,000 microseconds counts in both counters, one after 2,000,000 only in the
// first, one after exactly 1,000,000 in neither.
#define NET_RPC__LINGER_1SEC_MICROS 1000000ull
#define NET_RPC__LINGER_3SEC_MICROS 3000000ull

// The pointer is stored without a lock and read again for each message in netRpc_HandOver. While
// it is null every send is refused with MOS_RC__ERROR.
void netRpc_SetConSendFunc(PNet pNet, PNetConSendMsgFunc pFunc)
{
    pNet->pConSendMsgFunc = pFunc;
}

// The connection layer's end of a send.
static void netRpc_ConMsgDone(PNetConMsg pConMsg)
{
    PNetRpcMsg pMsg = static_cast<PNetRpcMsg>(pConMsg->pArg);
    // A message that could not be sent, also one whose connection was lost
    // while it waited in a queue, ends as not connected.
    netRpc_SendDone(pMsg, pConMsg->rc == MOS_RC__SUCCESS ? MOS_RC__SUCCESS : MOS_RC__NOT_CONN);
}

BOOL netRpc_ConSendMsg(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend)
{
    PNetMsgSnd pSnd = &pMsg->msgSnd;
    PNetConMsg pConMsg = &pSnd->conMsg;
    const UINT32 chanNum = bPrivilegedSend ? NET_CHAN__INIT_SEQ_NUM : net_GetConChannelSendNum(pNet, hCon);
    pSnd->chanNum = chanNum;
    // Only a pointer to the vector is passed on, so the message and its buffers must stay in place
    // until the done callback has run.
    pConMsg->pIov = &pSnd->rpcReq.iov;
    pConMsg->msgType = pSnd->msgType;
    pConMsg->context = pSnd->rpcReq.context;
    pConMsg->grpId = pSnd->rpcReq.grpId;
    pConMsg->msgId = pSnd->msgId;
    pConMsg->chanNum = chanNum;
    pConMsg->pDoneCK = netRpc_ConMsgDone;
    pConMsg->pArg = pMsg;
    return netCon_SendMsg(pNet, hCon, pConMsg, bHead, bPrivilegedSend);
}

UINT64 netRpc_GetNumOfPending(PNet pNet)
{
    // The count is changed after the table, in a separate step, so a reader can briefly see a
    // number that differs from the records present. It orders nothing and serves as a figure only.
    return __atomic_load_n(&pNet->numOfPendingReqs, __ATOMIC_RELAXED);
}

static PNetRpcMsg netRpc_FromHashRecord(MosHash_Record *pRecord)
{
    return MOS_START_OF_STRUCT(pRecord, NetRpcMsg, msgHashNode);
}

static void netRpc_AddToHash(PNet pNet, PNetRpcMsg pMsg)
{
    // hOldCon goes in as the record's value, and netRpc_TakePendingOnCon compares it with the
    // connection a reply came on. It must therefore be set before this call.
    mosHash_Add(&pNet->rpcHash, &pMsg->msgHashNode, pMsg->msgSnd.msgId, pMsg->msgSnd.hOldCon);
    __atomic_add_fetch(&pNet->numOfPendingReqs, 1, __ATOMIC_RELAXED);
}

// Whoever takes a request out of the table completes it.
static BOOL netRpc_RemFromHash(PNet pNet, PNetRpcMsg pMsg)
{
    // Deleting by key and record address removes this message only, even when another record has
    // the same id. FALSE means another party took it first, and the count is left to that party.
    if (!mosHash_DeleteRecordByKeyAndPtr(&pNet->rpcHash, pMsg->msgSnd.msgId, &pMsg->msgHashNode)) {
        return FALSE;
    }
    __atomic_sub_fetch(&pNet->numOfPendingReqs, 1, __ATOMIC_RELAXED);
    return TRUE;
}

// The pending request with msgId that was sent on hCon, unlinked; NULL when
// there is none.
static PNetRpcMsg netRpc_TakePendingOnCon(PNet pNet, UINT32 msgId, HNetCon hCon)
{
    MosHash_Bucket *pBucket = nullptr;
    // The bucket is held from the search to the delete, so the time-out cannot unlink the found
    // record in between.
    MOS_HASH__GET_BUCKET_HANDLE(&pNet->rpcHash, msgId, pBucket);
    UINT64 recordCon = 0;
    MosHash_Record *pRecord = mosHash_GetRecordFromBucket(&pNet->rpcHash, msgId, 0, pBucket, &recordCon);
    // Records with the same id but another connection are passed over. If id 7 is pending on
    // connections A and B and the reply comes on B, the record of A is skipped and stays in the
    // table.
    while (pRecord != nullptr && recordCon != hCon) {
        MosHash_Record *pNext = nullptr;
        if (!mosHash_GetNextRecordFromBucket(&pNet->rpcHash, pBucket, msgId, pRecord, &pNext, &recordCon)) {
            pNext = nullptr;
        }
        pRecord = pNext;
    }
    if (pRecord != nullptr) {
        mosHash_DeleteRecordFromBucket(&pNet->rpcHash, pRecord, pBucket);
    }
    MOS_HASH__RELEASE_BUCKET(pBucket);
    if (pRecord == nullptr) {
        return nullptr;
    }
    __atomic_sub_fetch(&pNet->numOfPendingReqs, 1, __ATOMIC_RELAXED);
    return netRpc_FromHashRecord(pRecord);
}

static void netRpc_QueueAsyncRes(PNetRpcMsg pMsg, UINT32 grpId)
{
    PNetRecvGroup pGroup = net_GetRecvGroup(pMsg->msgSnd.pNet, grpId);
    MOS_ASSERT_DESC(pGroup != nullptr, "completion for a group that does not exist");
    netRecvGroup_RecvAsyncRes(pGroup, pMsg);
}

// The end of the reply phase without a reply. Entered with the message
// lock held; releases it.
static void netRpc_MsgEndedAbnormally(PNetRpcMsg pMsg)
{
    pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__ABNORMAL;
    // Both values are copied under the lock, because the message must not be read once the sender
    // is released or the completion is queued.
    BOOL bSync = pMsg->msgSnd.bSync;
    UINT32 grpId = pMsg->msgSnd.rpcReq.grpId;
    mosFastlock_Release(&pMsg->msgSnd.lock);
    if (bSync) {
        netMsgSndSync_Release(pMsg);
    } else {
        netRpc_QueueAsyncRes(pMsg, grpId);
    }
}

BOOL netRpc_AbortTimer(PNetRpcMsg pMsg)
{
    BOOL bPending = netRpc_RemFromHash(pMsg->msgSnd.pNet, pMsg);
    // A time-out callback that runs now takes the message lock and, finding
    // nothing in the table, steps back; waiting for it here (never under
    // the message lock) keeps it from touching a completed message.
    if (mosTimerReq_AbortAndWait(&pMsg->timerReq) == MOS_RC__NOT_FOUND) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ABORT_TIMER, pMsg->msgSnd.msgId);
    }
    return bPending;
}

void netRpc_TimerExpired(MosAsyncObj *pAsyncObj)
{
    PNetRpcMsg pMsg = MOS_START_OF_STRUCT(pAsyncObj, NetRpcMsg, timerReq.asyncObj);
    mosDiagCounters_Count(MOS_DIAG_COUNTER__RPC_TIMED_OUT);
    mosFastlock_Acquire(&pMsg->msgSnd.lock);
    MOS_ASSERT(pMsg->msgSnd.msgType == NET_MSG_TYPE__SNDRCV && pMsg->msgSnd.pNet != nullptr);
    UINT32 msgId = pMsg->msgSnd.msgId;
    // Until the send has ended the connection layer may still use the message, so the time-out
    // only marks it and leaves its record in the table. netRpc_SendDoneRequest finds bMsgAborted
    // later and ends the request, unless a reply has taken the record by then.
    if (!(pMsg->msgSnd.flags & NET_MSG_SND_FLAGS__SEND_DONE)) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Timer expired before send (msgId %u)", msgId);
        MOS_ASSERT(!pMsg->msgSnd.bMsgAborted);
        pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__TIMER_EXP_BEFORE_SEND;
        pMsg->msgSnd.bMsgAborted = TRUE;
        mosFastlock_Release(&pMsg->msgSnd.lock);
        return;
    }
    MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Timer expired (msgId %u) %p", msgId, (void *)pMsg);
    if (netRpc_RemFromHash(pMsg->msgSnd.pNet, pMsg)) {
        pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND;
        pMsg->msgSnd.bMsgAborted = TRUE;
        pMsg->msgSnd.netRc = MOS_RC__TIMEOUT;
        netRpc_MsgEndedAbnormally(pMsg);
        return;
    }
    pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND_NOT_FOUND;
    mosFastlock_Release(&pMsg->msgSnd.lock);
}

// The send phase of a request ended; the message lock is held and stays so.
// TRUE when the reply phase was ended here (the lock was then released).
static BOOL netRpc_SendDoneRequest(PNetRpcMsg pMsg, Mos_RC sendRc)
{
    if (pMsg->msgSnd.bMsgAborted) {
        // The time-out came first and left the request to this completion.
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Send done after timeout");
        // The record is still there when no reply came during the delayed send. The result is then
        // MOS_RC__TIMEOUT even if sendRc says success.
        if (netRpc_RemFromHash(pMsg->msgSnd.pNet, pMsg)) {
            pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND;
            pMsg->msgSnd.netRc = MOS_RC__TIMEOUT;
            netRpc_MsgEndedAbnormally(pMsg);
            return TRUE;
        }
        pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND_NOT_FOUND;
        return FALSE;
    }
    // After a successful send the request stays pending for its reply. A reply that has already
    // arrived counts more than a send error, so that case ends nothing either.
    if (sendRc == MOS_RC__SUCCESS || (pMsg->msgSnd.flags & NET_MSG_SND_FLAGS__RSP_ARRIVED)) {
        return FALSE;
    }
    pMsg->msgSnd.flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
    // netRpc_AbortTimer waits for a running time-out callback, and that callback needs this lock;
    // keeping it would leave both waiting for each other.
    mosFastlock_Release(&pMsg->msgSnd.lock);
    BOOL bPending = netRpc_AbortTimer(pMsg);
    mosFastlock_Acquire(&pMsg->msgSnd.lock);
    if (!bPending) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Send done with error, timer expired");
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Send done with error, timer not expired yet");
    pMsg->msgSnd.netRc = sendRc;
    netRpc_MsgEndedAbnormally(pMsg);
    return TRUE;
}

void netRpc_SendDone(PNetRpcMsg pMsg, Mos_RC sendRc)
{
    PNetMsgSnd pSnd = &pMsg->msgSnd;
    // One-way messages have no table record, timer or reply phase, so their result is final here
    // and a single release or a single queue entry ends them.
    if (pSnd->msgType != NET_MSG_TYPE__SNDRCV) {
        MOS_ASSERT(pSnd->msgType == NET_MSG_TYPE__NOTIFICATION || pSnd->msgType == NET_MSG_TYPE__SNDRCV_CB);
        pSnd->netRc = sendRc;
        if (pSnd->bSync) {
            netMsgSndSync_Release(pMsg);
        } else {
            PNetRecvGroup pGroup = net_GetRecvGroup(pSnd->pNet, pSnd->rpcReq.grpId);
            MOS_ASSERT_DESC(pGroup != nullptr, "completion for a group that does not exist");
            netRecvGroup_SendAsyncDone(pGroup, pMsg);
        }
        return;
    }
    BOOL bSync = pSnd->bSync;
    mosFastlock_Acquire(&pSnd->lock);
    if (bSync) {
        netMsgSndSync_MarkSendEnd(pMsg);
    }
    // Set before netRpc_SendDoneRequest may drop the lock, so that a time-out in that gap takes
    // the path after the send and does not wait for a send end that has already passed.
    pSnd->flags |= NET_MSG_SND_FLAGS__SEND_DONE;
    BOOL bEnded = netRpc_SendDoneRequest(pMsg, sendRc);
    if (bSync) {
        if (!bEnded) {
            mosFastlock_Release(&pSnd->lock);
        }
        // The reply phase may already be over; the sender may then free the
        // message as soon as this release lands.
        netMsgSndSync_Release(pMsg);
        return;
    }
    if (bEnded) {
        return;
    }
    // Send end and reply each set their flag and test the other's under the lock, so just one of
    // them sees both. If the reply came first, netRpc_RecvResponse queued nothing and the
    // completion is queued here.
    BOOL bReplied = (pSnd->flags & NET_MSG_SND_FLAGS__RSP_ARRIVED) != 0;
    UINT32 grpId = pSnd->rpcRes.grpId;
    mosFastlock_Release(&pSnd->lock);
    if (bReplied) {
        netRpc_QueueAsyncRes(pMsg, grpId);
    }
}

// A matched reply: its request enters the connection's size and latency
// counters; a slow one is counted and reported to the connection's owner
// (bCountLinger: not for the installation agent's connections).
static void netRpc_CountReply(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bCountLinger)
{
    const UINT64 elapsedMicros = netMsgSndSync_GetCount(pMsg);
    PNetCon pCon = netConManager_AcquireCon(net_GetConManager(pNet), hCon);
    // The connection may be gone by now. The global counters are still raised then, but no size,
    // latency or event is recorded for it.
    if (pCon != nullptr) {
        netCon_CountReply(pCon, netIov_lGetSize(&pMsg->msgSnd.rpcReq.iov), elapsedMicros);
    }
    if (bCountLinger && elapsedMicros > NET_RPC__LINGER_1SEC_MICROS) {
        NetAddress peerAddr{};
        if (pCon != nullptr) {
            netCon_GetPeerAddr(pCon, &peerAddr);
        }
        mosDiagCounters_Count(MOS_DIAG_COUNTER__RPC_LINGERED_1SEC);
        if (pCon != nullptr) {
            netCon_ReportOscEvent(NET_OSC_TYPE__RPC_LINGERED_1SEC, pCon, &peerAddr);
        }
        if (elapsedMicros > NET_RPC__LINGER_3SEC_MICROS) {
            mosDiagCounters_Count(MOS_DIAG_COUNTER__RPC_LINGERED_3SEC);
            if (pCon != nullptr) {
                netCon_ReportOscEvent(NET_OSC_TYPE__RPC_LINGERED_3SEC, pCon, &peerAddr);
            }
        }
    }
    if (pCon != nullptr) {
        netConManager_ReleaseCon(net_GetConManager(pNet), pCon);
    }
}

// A reply nobody waits for: its buffers go back to the group that gave them.
static void netRpc_DropResponse(PNet pNet, PNetRpcData pRes)
{
    mosDiagCounters_Count(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND);
    PNetRecvGroup pGroup = net_GetRecvGroup(pNet, pRes->grpId);
    if (pGroup != nullptr && pRes->iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(pGroup, pRes->grpId, &pRes->iov);
    }
    netIov_Reset(&pRes->iov);
}

BOOL netRpc_RecvResponse(PNet pNet, HNetCon hCon, PNetRpcData pRes, UINT32 msgId, BOOL bCountLinger)
{
    // Unlinking is the decisive step: once it succeeds, the time-out and a failed send find
    // nothing and leave the result to this method.
    PNetRpcMsg pMsg = netRpc_TakePendingOnCon(pNet, msgId, hCon);
    if (pMsg == nullptr) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_MED, "Reply %u on connection %lx matches no pending request", msgId,
                  (unsigned long)hCon);
        netRpc_DropResponse(pNet, pRes);
        return FALSE;
    }
    netRpc_CountReply(pNet, hCon, pMsg, bCountLinger);
    // The time-out callback may run now; having lost the table it steps
    // back, and it must be over before the sender can be released.
    mosTimerReq_AbortAndWait(&pMsg->timerReq);
    PNetMsgSnd pSnd = &pMsg->msgSnd;
    mosFastlock_Acquire(&pSnd->lock);
    pSnd->flags |= NET_MSG_SND_FLAGS__RSP_ARRIVED;
    netMsgSnd_UpdateCbData(pSnd, pRes, MOS_RC__SUCCESS);
    pSnd->rpcRes.context = pRes->context;
    pSnd->rpcRes.grpId = pRes->grpId;
    BOOL bSync = pSnd->bSync;
    BOOL bSendDone = (pSnd->flags & NET_MSG_SND_FLAGS__SEND_DONE) != 0;
    UINT32 grpId = pRes->grpId;
    mosFastlock_Release(&pSnd->lock);
    netIov_Reset(&pRes->iov);
    if (bSync) {
        netMsgSndSync_Release(pMsg);
    } else if (bSendDone) {
        netRpc_QueueAsyncRes(pMsg, grpId);
    }
    return TRUE;
}

// Hands the message to the connection layer; FALSE (netRc MOS_RC__ERROR)
// when it is not accepted.
static BOOL netRpc_HandOver(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend)
{
    netMsgSndSync_StartCount(pMsg);
    pMsg->msgSnd.hOldCon = hCon;
    BOOL bAccepted = FALSE;
    if (pNet->pConSendMsgFunc != nullptr) {
        bAccepted = pNet->pConSendMsgFunc(pNet, hCon, pMsg, bHead, bPrivilegedSend);
    }
    // A refused message gets no netRpc_SendDone, so its result is set here and the caller has to
    // end it.
    if (!bAccepted) {
        pMsg->msgSnd.netRc = MOS_RC__ERROR;
    }
    return bAccepted;
}

static BOOL netRpc_SendInternal(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock, BOOL bHead,
                                BOOL bPrivilegedSend)
{
    MOS_ASSERT_DESC(!bBlock || pMsg->msgSnd.bSync, "a blocking send must be synchronous");
    if (!(pMsg->msgSnd.bSync && bBlock)) {
        return netRpc_HandOver(pNet, hCon, pMsg, bHead, bPrivilegedSend);
    }
    MosUmt_Sem sem;
    // The semaphore lives on this stack, so it is attached before the hand-over, when a completion
    // can first come, and detached before it is destroyed.
    netMsgSndSync_AddSem(pMsg, &sem);
    BOOL bAccepted = netRpc_HandOver(pNet, hCon, pMsg, bHead, bPrivilegedSend);
    if (bAccepted) {
        netMsgSndSync_Wait(pMsg);
    }
    netMsgSndSync_RmSem(pMsg);
    mosUmtSem_Destroy(&sem);
    return bAccepted;
}

static Mos_RC netRpc_SendRequestInternal(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock,
                                         MosTimerQ_ID sendTimeout, BOOL bPrivilegedSend)
{
    MOS_ASSERT_DESC(pMsg->msgSnd.msgType == NET_MSG_TYPE__SNDRCV, "not a request");
    // The connection is part of the table entry: only a reply on it matches.
    pMsg->msgSnd.hOldCon = hCon;
    // Record and timer precede the hand-over, because the reply can arrive before that call
    // returns and would otherwise match nothing.
    netRpc_AddToHash(pNet, pMsg);
    mosTimerReq_AddByQ(&pMsg->timerReq, sendTimeout);
    if (!netRpc_SendInternal(pNet, hCon, pMsg, bBlock, FALSE, bPrivilegedSend)) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Sending msg %p failed", (void *)pMsg);
        netRpc_AbortTimer(pMsg);
        return MOS_RC__ERROR;
    }
    // netRc is read only after a blocking send. Otherwise the request may still be open, or
    // already completed and freed by its receiver.
    if (bBlock && pMsg->msgSnd.netRc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Send failed return from remote %s",
                  MOS_RC__GET_STR(pMsg->msgSnd.netRc));
        return pMsg->msgSnd.netRc;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC netRpc_SendRequest(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock)
{
    return netRpc_SendRequestInternal(pNet, hCon, pMsg, bBlock, net_GetSendTimeoutQ(pNet), FALSE);
}

Mos_RC netRpc_SendRequestWithTO(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock, MosTimerQ_ID sendTimeout)
{
    return netRpc_SendRequestInternal(pNet, hCon, pMsg, bBlock, sendTimeout, FALSE);
}

Mos_RC netRpc_SendPrivilegedRequest(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock)
{
    return netRpc_SendRequestInternal(pNet, hCon, pMsg, bBlock, net_GetSendTimeoutQ(pNet), TRUE);
}

Mos_RC netRPC_SendPrivilegedRequestWithTO(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock,
                                          MosTimerQ_ID sendTimeout)
{
    return netRpc_SendRequestInternal(pNet, hCon, pMsg, bBlock, sendTimeout, TRUE);
}

static Mos_RC netRpc_SendOneWay(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock, BOOL bHead)
{
    MOS_ASSERT(pMsg->msgSnd.msgType == NET_MSG_TYPE__NOTIFICATION || pMsg->msgSnd.msgType == NET_MSG_TYPE__SNDRCV_CB);
    if (!netRpc_SendInternal(pNet, hCon, pMsg, bBlock, bHead, TRUE)) {
        return MOS_RC__ERROR;
    }
    return bBlock ? pMsg->msgSnd.netRc : MOS_RC__SUCCESS;
}

Mos_RC netRpc_SendNotification(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock)
{
    return netRpc_SendOneWay(pNet, hCon, pMsg, bBlock, FALSE);
}

Mos_RC netRpc_SendResponse(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bBlock)
{
    PNetMsgSnd pSnd = &pMsg->msgSnd;
    MOS_ASSERT_DESC(pSnd->rpcReq.context != MOS_RC__ILLEGAL, "a reply carries a return code");
    // Test and mark happen under one lock, so two threads sending the same reply cannot both pass
    // the assertion.
    mosFastlock_Acquire(&pSnd->lock);
    MOS_ASSERT_DESC(!(pSnd->flags & NET_MSG_SND_FLAGS__SEND_RSP_STARTED), "a reply is sent once");
    pSnd->flags |= NET_MSG_SND_FLAGS__SEND_RSP_STARTED;
    mosFastlock_Release(&pSnd->lock);
    return netRpc_SendOneWay(pNet, hCon, pMsg, bBlock, TRUE);
}

Mos_RC netRpc_WaitForResponse(PNet pNet, PNetRpcMsg pMsg)
{
    (void)pNet;
    netMsgSndSync_Wait(pMsg);
    return pMsg->msgSnd.netRc;
}
