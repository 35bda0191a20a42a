/*
 * Prepares, reuses and tears down message records, and lets a synchronous sender sleep until its
 * message is done. First use and reuse share one routine for the per-send state, so both begin
 * without a result. A sender's wait takes the semaphore counts that netMsgSndSync_Release adds,
 * one for each phase, while a guard timer on its own stack reports a slow send. The list routines
 * at the end queue the work entries embedded in messages.
 */
#include "net/net_msg.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_rpc.h"
#include "usr/mos_trace.h"

static void netRpcData_Init(PNetRpcData pData)
{
    // The pointer shares a union with context and grpId, so it is cleared first; clearing it later
    // would wipe the time-out code.
    pData->pContextPtr = nullptr;
    pData->context = MOS_RC__TIMEOUT;
    pData->grpId = 0;
    netIov_Reset(&pData->iov);
    pData->bOriginatedInLocalHost = FALSE;
    pData->recvSecMode = NET_SEC_MODE__UNSECURE;
    pData->senderVersion = 0;
    pData->pSample = nullptr;
    pData->recvChanNum = 0;
}

// A field-wise copy: a vector may not be bit-copied.
static void netRpcData_Copy(PNetRpcData pDst, PNetRpcData pSrc)
{
    pDst->pContextPtr = pSrc->pContextPtr;
    pDst->bOriginatedInLocalHost = pSrc->bOriginatedInLocalHost;
    pDst->recvSecMode = pSrc->recvSecMode;
    pDst->senderVersion = pSrc->senderVersion;
    pDst->pSample = pSrc->pSample;
    pDst->recvChanNum = pSrc->recvChanNum;
    // The old vector is not destroyed here, so a destination that may hold buffers must be emptied
    // first, as netMsgSnd_UpdateCbData does.
    netIov_Reset(&pDst->iov);
    netIov_Copy(&pDst->iov, &pSrc->iov);
}

void netMsgSnd_Init(PNetMsgSnd pMsg, PNet pNet, UINT32 msgId, NetMsgType msgType, BOOL bSync)
{
    MOS_ASSERT(pNet != nullptr);
    memset(static_cast<void *>(&pMsg->conMsg), 0, sizeof(pMsg->conMsg));
    pMsg->pNet = pNet;
    pMsg->msgType = msgType;
    pMsg->bSync = bSync;
    pMsg->pPerfRound = nullptr;
    pMsg->sample = 0;
    mosFastlock_Create(&pMsg->lock, NET_MSG_SND__LOCK_CLASS);
    netRpcData_Init(&pMsg->rpcReq);
    // The per-send state, the same as for a message used again.
    netMsgSnd_Reuse(pMsg, msgId);
}

void netMsgSnd_Reuse(PNetMsgSnd pMsg, UINT32 msgId)
{
    pMsg->msgId = msgId;
    // ILLEGAL stands for "no result yet"; netMsgSnd_GetRc asserts on it.
    pMsg->netRc = MOS_RC__ILLEGAL;
    pMsg->flags = NET_MSG_SND_FLAGS__INIT;
    pMsg->bMsgAborted = FALSE;
    pMsg->hOldCon = NET_CON__INVALID_HCON;
    pMsg->chanNum = 0;
    pMsg->sndMsgNode = NetMsgNode{};
    netRpcData_Init(&pMsg->rpcRes);
}

void netMsgSnd_Destroy(PNetMsgSnd pMsg, BOOL bValidate)
{
    if (bValidate) {
        MOS_ASSERT_DESC(pMsg->rpcReq.iov.numOfUsedBuffers == 0 || pMsg->rpcRes.iov.numOfUsedBuffers == 0,
                        "request and reply both hold buffers");
    }
    netIov_Destroy(&pMsg->rpcReq.iov);
    netIov_Destroy(&pMsg->rpcRes.iov);
    mosFastlock_Destroy(&pMsg->lock);
}

void netMsgSnd_UpdateCbData(PNetMsgSnd pMsg, PNetRpcData pRes, Mos_RC netRc)
{
    if (pRes != nullptr) {
        // The old reply is destroyed before the copy, so pRes must not point at this message's own
        // rpcRes.
        netIov_Destroy(&pMsg->rpcRes.iov);
        netRpcData_Copy(&pMsg->rpcRes, pRes);
    }
    pMsg->netRc = netRc;
}

Mos_RC NetMsgSnd_GetRc(PNetMsgSnd pMsg)
{
    MOS_ASSERT_DESC(pMsg->netRc != MOS_RC__ILLEGAL, "message result not set");
    return pMsg->netRc;
}

void NetMsgSnd_SetRc(PNetMsgSnd pMsg, Mos_RC rc)
{
    // An error may still be replaced by another result. netMsgSnd_UpdateCbData stores its code
    // without this check.
    MOS_ASSERT_DESC(pMsg->netRc != MOS_RC__SUCCESS, "a successful result is final");
    pMsg->netRc = rc;
}

static void netMsgSndAsync_InitCommon(PNetRpcMsg pMsg, PNet pNet, UINT32 msgId, NetMsgType msgType, BOOL bSync)
{
    // Must be NULL before netMsgSndSync_AddSem runs, since that asserts that no semaphore is
    // attached and the record may be raw memory.
    pMsg->pWaitForMsg = nullptr;
    pMsg->pPerfRound = nullptr;
    pMsg->startTime = 0;
    pMsg->sendEndTime = 0;
    netMsgSnd_Init(&pMsg->msgSnd, pNet, msgId, msgType, bSync);
    mosTimerReq_Init(&pMsg->timerReq, netRpc_TimerExpired);
    pMsg->msgHashNode = MosHash_Record{};
}

PNetRpcData netMsgSndAsync_Init(PNetRpcMsg pMsg, PNet pNet, NetMsgType msgType, BOOL bSync, MosUmt_Sem *pSem)
{
    MOS_ASSERT_DESC(pSem == nullptr || bSync, "a semaphore belongs to a synchronous message");
    netMsgSndAsync_InitCommon(pMsg, pNet, net_UniqId(pNet), msgType, bSync);
    if (pSem != nullptr) {
        netMsgSndSync_AddSem(pMsg, pSem);
    }
    return &pMsg->msgSnd.rpcReq;
}

void netMsgSndAsync_Reuse(PNetRpcMsg pMsg)
{
    netMsgSnd_Reuse(&pMsg->msgSnd, net_UniqId(pMsg->msgSnd.pNet));
    mosTimerReq_Init(&pMsg->timerReq, netRpc_TimerExpired);
    pMsg->msgHashNode = MosHash_Record{};
    // The semaphore is detached, so a synchronous message needs netMsgSndSync_AddSem again before
    // its next wait.
    pMsg->pWaitForMsg = nullptr;
    pMsg->startTime = 0;
    pMsg->sendEndTime = 0;
}

PNetRpcData netMsgSndAsync_InitResp(PNetRpcMsg pMsg, PNet pNet, PNetMsgRcv pRcvMsg, NetMsgType msgType,
                                    BOOL bSync)
{
    netMsgSndAsync_InitCommon(pMsg, pNet, pRcvMsg->msgId, msgType, bSync);
    return &pMsg->msgSnd.rpcReq;
}

static void netMsgSndAsync_DestroyEx(PNetRpcMsg pMsg, BOOL bValidate)
{
    netMsgSnd_Destroy(&pMsg->msgSnd, bValidate);
    pMsg->timerReq.state = MOS_TIMER_REQ_STATE__DESTROY;
    // An attached semaphore is destroyed along with the message; netMsgSndSync_RmSem beforehand
    // leaves it to its owner.
    if (pMsg->pWaitForMsg != nullptr) {
        mosUmtSem_Destroy(pMsg->pWaitForMsg);
    }
    memset(static_cast<void *>(pMsg), 0, sizeof(*pMsg));
}

void netMsgSndAsync_Destroy(PNetRpcMsg pMsg)
{
    netMsgSndAsync_DestroyEx(pMsg, FALSE);
}

void netMsgSndAsync_DestroyValidate(PNetRpcMsg pMsg)
{
    netMsgSndAsync_DestroyEx(pMsg, TRUE);
}

void netMsgRcv_Init(PNetMsgRcv pMsg, PNetRpcData pReq, NetMsgType msgType, UINT32 msgId, HNetCon hCon,
                    PNetChannel pChan, UINT32 recvChanNum, void *pPerfRound)
{
    MOS_ASSERT_DESC(hCon != NET_CON__INVALID_HCON, "a received message has a connection");
    pMsg->rcvMsgNode = NetMsgNode{};
    netRpcData_Copy(&pMsg->req, pReq);
    pMsg->req.context = pReq->context;
    pMsg->req.grpId = pReq->grpId;
    pMsg->msgType = msgType;
    pMsg->msgId = msgId;
    pMsg->hCon = hCon;
    pMsg->pChan = pChan;
    pMsg->recvChanNum = recvChanNum;
    pMsg->pPerfRound = pPerfRound;
    pMsg->sample = 0;
    pMsg->recvChanSyncNum = 0;
    if (pChan != nullptr) {
        // The reference is taken first, so the channel is held while its sync number is read.
        netChannel_IncRef(pChan);
        pMsg->recvChanSyncNum = netChannel_GetSyncNum(pChan);
    }
}

void netMsgSndSync_AddSem(PNetRpcMsg pMsg, MosUmt_Sem *pSem)
{
    MOS_ASSERT_DESC(pMsg->pWaitForMsg == nullptr, "one semaphore per message");
    mosUmtSem_Init(pSem);
    pMsg->pWaitForMsg = pSem;
}

void netMsgSndSync_RmSem(PNetRpcMsg pMsg)
{
    pMsg->pWaitForMsg = nullptr;
}

void netMsgSndSync_StartCount(PNetRpcMsg pMsg)
{
    pMsg->startTime = mosTicks_GetCurrentTick();
}

// Microseconds from the hand-over to tick end (0 if negative).
static UINT64 netMsgSndSync_MicrosUntil(const NetRpcMsg *pMsg, MosTicks_Cnt end)
{
    if (!mosTicks_IsFirstBigger(end, pMsg->startTime)) {
        return 0;
    }
    MosTicks_Cnt diff = mosTicks_DiffInTicks(end, pMsg->startTime);
    // Multiplying first keeps the fraction: at 1,000,000,000 ticks a second, 2,500,000 ticks give
    // 2,500 microseconds. In signed 64 bits the product would overflow after about 2.6 hours at
    // that rate.
    return (UINT64)((__int128)diff * 1000000 / mosTicks_GetFreq());
}

UINT64 netMsgSndSync_GetCount(PNetRpcMsg pMsg)
{
    return netMsgSndSync_MicrosUntil(pMsg, mosTicks_GetCurrentTick());
}

void netMsgSndSync_Release(PNetRpcMsg pMsg)
{
    MOS_ASSERT_DESC(pMsg->msgSnd.bSync && pMsg->pWaitForMsg != nullptr, "only a synchronous sender waits");
    // Once the last awaited count is added, the waiter may return and destroy the message, so the
    // caller must not touch pMsg after that.
    mosUmtSem_Inc(pMsg->pWaitForMsg, 1);
}

void netMsgSndSync_MarkSendEnd(PNetRpcMsg pMsg)
{
    // Without this stamp a wait for both ends would measure against an old or zero end time and
    // could miss a slow send.
    pMsg->sendEndTime = mosTicks_GetCurrentTick();
}

namespace {
// The guard of one synchronous wait, on the waiter's stack.
struct NetMsgSndSyncGuard {
    MosTimer_Req timerReq;
    PNetRpcMsg pMsg;
    BOOL bBothEnds; // the wait goes on past the send phase
    // Set by the timer callback, read by the waiter once the timer is stopped.
    BOOL bFired;
};
} // namespace

// A request waits for both of its ends in one sleep when its reply phase is
// bounded by its own time-out, one shorter than the guard.
static BOOL netMsgSndSync_WaitsForBothEnds(const NetRpcMsg *pMsg)
{
    // Comparing queue ids relies on a lower id meaning a shorter time-out. A request on the
    // guard's own one-minute queue sleeps twice.
    return pMsg->msgSnd.msgType == NET_MSG_TYPE__SNDRCV && pMsg->timerReq.qID < NET_MSG_SND_SYNC_GUARD_QUEUE_ID
               ? TRUE
               : FALSE;
}

// Unless the instance asks for a crash, this only reports: the sender sleeps on and netRc is
// unchanged.
void netMsgSndSync_GuardExpired(PNetRpcMsg pMsg)
{
    MOS_WARNING(MOS_COMP_NET_RPC, "Message send timed out. Message ID is %d", (INT32)pMsg->msgSnd.msgId);
    if (pMsg->msgSnd.pNet->confParam.bCrashOnSendTimeout) {
        MOS_PANIC("Message send timed out. Crashing.");
    }
}

static void netMsgSndSync_GuardExpired_CK(MosAsyncObj *pAsyncObj)
{
    NetMsgSndSyncGuard *pGuard = MOS_START_OF_STRUCT(pAsyncObj, NetMsgSndSyncGuard, timerReq.asyncObj);
    // Past the send phase the guard has nothing to report: the request's
    // own time-out ends its reply phase.
    if (pGuard->bBothEnds &&
        (__atomic_load_n(&pGuard->pMsg->msgSnd.flags, __ATOMIC_ACQUIRE) & NET_MSG_SND_FLAGS__SEND_DONE) != 0) {
        return;
    }
    __atomic_store_n(&pGuard->bFired, TRUE, __ATOMIC_RELEASE);
    netMsgSndSync_GuardExpired(pGuard->pMsg);
}

void netMsgSndSync_Wait(PNetRpcMsg pMsg)
{
    MOS_ASSERT_DESC(pMsg->pWaitForMsg != nullptr, "no semaphore attached");
    NetMsgSndSyncGuard guard{};
    guard.pMsg = pMsg;
    guard.bBothEnds = netMsgSndSync_WaitsForBothEnds(pMsg);
    mosTimerReq_Init(&guard.timerReq, netMsgSndSync_GuardExpired_CK);
    mosTimerReq_AddByQ(&guard.timerReq, NET_MSG_SND_SYNC_GUARD_QUEUE_ID);
    // Woken once instead of at each end: the end of the send phase would
    // otherwise cost a wake-up of its own for every request.
    mosUmtSem_Dec(pMsg->pWaitForMsg, guard.bBothEnds ? 2 : 1);
    // The guard lives on this stack frame, so a callback already running must finish before the
    // function can return.
    mosTimerReq_AbortAndWait(&guard.timerReq);
    mosTimerReq_Destroy(&guard.timerReq);
    if (__atomic_load_n(&guard.bFired, __ATOMIC_ACQUIRE)) {
        MOS_TRACE(MOS_COMP_NET_RPC, MOS_FREQ_LOW, "Message (ID %d) sent successfully after send timeout.",
                  (INT32)pMsg->msgSnd.msgId);
    }
    // After a sleep for both ends, the current time would include the reply phase. With the send
    // done at 2 s and the reply at 8 s, the recorded end gives 2,000,000, below the threshold,
    // where the clock would give 8,000,000 and a false warning.
    const UINT64 micros =
        guard.bBothEnds ? netMsgSndSync_MicrosUntil(pMsg, pMsg->sendEndTime) : netMsgSndSync_GetCount(pMsg);
    if (micros > NET_MSG_SND_SYNC_WARNING_THRESH_MICROS) {
        MOS_WARNING(MOS_COMP_NET_RPC, "Message (ID %d) took more than %d seconds to send (%ld micros).",
                    (INT32)pMsg->msgSnd.msgId, 5, (long)micros);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RPC_SEND_LINGERED_5SEC, pMsg->msgSnd.msgId);
    }
    // The second count, for the reply phase, is taken here with the guard already gone. Other
    // message types have just the send phase to wait for.
    if (pMsg->msgSnd.msgType == NET_MSG_TYPE__SNDRCV && !guard.bBothEnds) {
        mosUmtSem_Dec(pMsg->pWaitForMsg, 1);
    }
}

void netMsgList_PushTail(MsgListAnchor *pAnchor, PNetMsgNode pNode)
{
    // Relies on the node having been cleared at initialisation. Neither list routine takes a lock,
    // so callers must serialise access to the anchor.
    MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pNode->msgListNode), "a work entry is queued once");
    MOS_DLIST__ADD_NODE_AT_TAIL(pAnchor, &pNode->msgListNode);
}

PNetMsgNode netMsgList_PopHead(MsgListAnchor *pAnchor)
{
    if (MOS_DLIST__IS_EMPTY(pAnchor)) {
        return nullptr;
    }
    MsgListNode *pFirst = MOS_DLIST__REMOVE_NODE_AT_HEAD(pAnchor);
    // Yields the entry embedded in a message; the caller has to work out from msgCode which kind
    // of record surrounds it.
    return MOS_START_OF_STRUCT(pFirst, NetMsgNode, msgListNode);
}
