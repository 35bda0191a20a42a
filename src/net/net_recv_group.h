// Receive groups: where the messaging layer hands received messages and
// send completions to the application. Each group owns a queue and a pool
// of worker uthreads that take its entries one at a time and call the
// group's callbacks, so that slow handling in one group (device I/O) never
// holds up another (control commands, keep-alives). The channel check is
// made here, by the worker, before a request or notification reaches the
// application; a refused one is answered MOS_RC__BUSY at once.
//
// A group without workers (one that exists only so that replies addressed
// to it pass the group check) drops requests and notifications sent to it
// and counts them, rather than keeping them queued for ever.
#pragma once

#include "mos_obj.h"

#include "mos_rc.h"
#include "mos_types.h"
#include "net/net.h"
#include "net/net_msg.h"
#include "net/net_rcv_target.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_fastlock.h"

typedef UINT64 Context;

struct _NetRecvGrpCallback {
    // Supplies receive buffers for a frame's payload of length bytes.
    Mos_RC (*pAllocBufferFunc)(void *pObjCont, UINT32 grpId, PNetSmallIov pIov, UINT32 length, Context context,
                               UINT32 type, void *pHeader);
    // Takes back buffers that were supplied and will not be delivered.
    void (*pFreeBufferFunc)(void *pObjCont, UINT32 grpId, PNetSmallIov pIov);
    // MOS_RC__PENDING keeps the message; the application frees it later
    // with net_FreeRpcMsg.
    Mos_RC (*pRecvNotifFunc)(void *pObjCont, PNetRpcData pReq);
    // Answered with netRecvGroup_InitResponse and netRecvGroup_SendResponse.
    void (*pRecvRequestFunc)(HNetCon hCon, void *pObjCont, PNetRpcData pReq);
    // Optional: TRUE for requests that may overtake the channel order.
    BOOL (*pRecvRequestIsReadFunc)(void *pObjCont, PNetRpcData pReq);
    // The reply (or final result) of an asynchronous request of this group.
    void (*pRecvRpcResponseFunc)(void *pObjCont, PNetRpcMsg pMsg);
    // An asynchronous notification or reply of this group has been sent.
    void (*pSendAsyncDoneFunc)(void *pObjCont, PNetRpcMsg pMsg);
    void *pObjCont;
};

typedef struct MOS_PACKED _NetRecvGroupQuery {
    UINT64 numOfReqPending;    // queued entries
    UINT64 numOfReqInProgress; // entries being handled
} NetRecvGroupQuery;
static_assert(sizeof(NetRecvGroupQuery) == 16 && offsetof(NetRecvGroupQuery, numOfReqInProgress) == 8);

#define NET_RECV_GROUP__LOCK_CLASS ((MosContentionId)79)

struct _NetRecvGroup {
    PNet pNet;
    MosUmt_Cond waiterCond; // idle workers
    MsgListAnchor recvMsgList;
    MosFastlock_Base recvFastlock; // list, counts, dbgQuery
    MosUmt_Cond condVar;           // the last worker to be removed has left
    NetRecvGrpCallback recvCB;
    NetRecvGroupQuery dbgQuery;
    MosObj proboObj; // debug-query registration (NetRecvGroupQuery)
    UINT32 numOfThreads;         // target number of workers
    UINT32 numOfThreadsToRemove; // workers still to leave
    UINT32 numOfLiveWorkers;     // workers whose routine has not returned yet
    MosUmtClassId classId;
    UINT32 grpId;
    // What a path's receive step hands frames of this group to.
    NetRcvTarget target;
};

// Copies the callbacks (all but the is-read slot must be set) and sets up
// the receive target of group grpId; no workers.
void netRecvGroup_Init(PNetRecvGroup pRcvGrp, PNetRecvGrpCallback pCallback, PNet pNet, MosUmtClassId classId,
                       UINT32 grpId);
// The largest payload a frame to this group may announce: what its
// messages can be. Larger frames close the path that brought them. Without
// a call the instance's setting applies.
void netRecvGroup_SetMaxDataLen(PNetRecvGroup pGroup, UINT32 maxDataLen);
// Raises or lowers the worker count; 0 is a broken invariant.
void netRecvGroup_SetNumOfWorkers(PNetRecvGroup pGroup, UINT32 numOfThreads);
UINT32 netRecvGroup_GetNumOfWorkers(PNetRecvGroup pGroup);
BOOL netRecvGroup_IsRemoveInProgress(PNetRecvGroup pGroup);
// From a uthread: waits once, at most timeOutMilli, for surplus workers to
// have left. MOS_RC__SUCCESS when none is left to go, else MOS_RC__TIMEOUT.
Mos_RC netRecvGroup_WaitForAllUmtRemoval(PNetRecvGroup pGroup, UINT32 timeOutMilli);
// The debug-query callback: copies dbgQuery.
void netRecvGroup_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// From a uthread, for an instance's orderly end: every worker leaves (its
// queue must be empty) and the group is torn down; the memory stays the
// caller's.
void netRecvGroup_Destroy(PNetRecvGroup pGroup);

// ---- Work entries ------------------------------------------------------------
// A received request or notification. To a group without workers it is
// freed and counted as dropped.
void netRecvGroup_RecvMsg(PNetRecvGroup pRcvGrp, PNetMsgRcv pNetMsg);
void netRecvGroup_RecvAsyncRes(PNetRecvGroup pRcvGrp, PNetRpcMsg pMsg);
void netRecvGroup_SendAsyncDone(PNetRecvGroup pRcvGrp, PNetRpcMsg pMsg);

Mos_RC netRecvGroup_AllocBufferForRecv(PNetRecvGroup pRcvGrp, UINT32 grpId, PNetSmallIov pIov, UINT32 length,
                                       Context context, UINT32 type, void *pHeader);
void netRecvGroup_FreeBuffer(PNetRecvGroup pRcvGrp, UINT32 grpId, PNetSmallIov pIov);

// ---- Replies -------------------------------------------------------------------
// Prepares pMsg as the reply to the received request pReq; returns the part
// to fill with the reply's code (context) and data.
PNetRpcData netRecvGroup_InitResponse(PNet pNet, PNetRpcMsg pMsg, PNetRpcData pReq, BOOL bSync);
// Sends the reply on the request's connection to the request's group,
// returns buffers still attached to the request and frees the received
// message.
Mos_RC netRecvGroup_SendResponse(PNet pNet, PNetRpcMsg pMsg, PNetRpcData pReq, BOOL bBlock);
HNetCon netRecvGroup_GetHcon(PNetRpcData pReq);
// The received message holding the request part pReq.
PNetMsgRcv netRecvGroup_MsgFromReq(PNetRpcData pReq);
