// Message objects. An outgoing message (NetMsgSnd, or NetRpcMsg for anything
// that may carry a request) belongs to its sender; the messaging layer gives
// it a process-wide id, sends it and completes it either synchronously (the
// sending uthread waits on a semaphore: once for the send phase, once more
// for a request's reply phase) or asynchronously (the completion is queued
// on a receive group). A received request or notification travels to its
// handler as a NetMsgRcv taken from the instance's pool.
#pragma once

#include "mos_hash.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_channel.h"
#include "net/net_con.h"
#include "net/net_conf.h"
#include "net/net_frame.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_iov.h"
#include "mos_version.h"

typedef struct _Net Net, *PNet;

// One direction of a message.
typedef struct _NetRpcData {
    union {
        struct {
            // Request or notification: the application's message type; reply:
            // the handler's Mos_RC.
            UINT32 context;
            UINT32 grpId; // the receive group at the receiver
        };
        void *pContextPtr;
        void *sNode;
    };
    NetSmallIov iov;
    BOOL bOriginatedInLocalHost;
    NetSecModeType recvSecMode;
    MosNumericVersion senderVersion;
    void *pSample;
    UINT32 recvChanNum;
} NetRpcData, *PNetRpcData;

// Why a work entry sits on a receive group's queue.
#define NET_MSG_NODE_CODE__RECV 0x1u
#define NET_MSG_NODE_CODE__SEND 0x2u
#define NET_MSG_NODE_CODE__SND_DONE 0x4u

// The start of every work entry of a receive group.
typedef struct _NetMsgNode {
    MsgListNode msgListNode;
    UINT32 msgCode;
} NetMsgNode, *PNetMsgNode;

#define NET_MSG_SND__LOCK_CLASS ((MosContentionId)75)

// An outgoing message. conMsg is what the connection layer sends: the send
// task, the connection queue's link and the frame's words, filled from the
// request part when the message is handed over.
typedef struct _NetMsgSnd {
    NetMsgNode sndMsgNode;
    NetConMsg conMsg;
    NetRpcData rpcReq; // what is sent
    NetRpcData rpcRes; // the reply
    MosFastlock_Base lock;
    PNet pNet;
    HNetCon hOldCon; // the connection it was given to
    void *pPerfRound;
    NetMsgType msgType;
    UINT32 chanNum;
    UINT32 msgId;
    UINT32 flags;
    Mos_RC netRc; // the result; MOS_RC__ILLEGAL until set
    BOOL bSync;
    BOOL bMsgAborted;
    UINT64 sample;
} NetMsgSnd, *PNetMsgSnd;

typedef struct _NetRpcMsg {
    NetMsgSnd msgSnd;
    MosTimer_Req timerReq;      // the reply time-out
    MosHash_Record msgHashNode; // entry in the pending-request table
    MosUmt_Sem *pWaitForMsg;    // the synchronous sender's semaphore, NULL otherwise
    void *pPerfRound;
    MosTicks_Cnt startTime;     // when the send was handed to the connection
    MosTicks_Cnt sendEndTime;   // when a synchronous send phase ended
    union {
        void *sNode;
        void *pUserArg1;
    };
    union {
        void *pUserArg2;
        UINT64 userArg2;
    };
} NetRpcMsg, *PNetRpcMsg;

// A received request or notification.
typedef struct _NetMsgRcv {
    NetMsgNode rcvMsgNode;
    NetMsgType msgType;
    NetRpcData req;
    PNetChannel pChan;
    UINT32 recvChanNum;
    UINT32 recvChanSyncNum; // the channel's sync number when it was taken in
    UINT32 msgId;
    HNetCon hCon;           // never 0
    void *pPerfRound;
    UINT64 sample;
} NetMsgRcv, *PNetMsgRcv;

// A synchronous send taking longer than this is reported.
#define NET_MSG_SND_SYNC_GUARD_QUEUE_ID MOS_TIMER_QUEUE_ID__1MIN
#define NET_MSG_SND_SYNC_WARNING_THRESH_MICROS 5000000ull
#define NET_RPC_TIMEOUT__MIN_MILLI 100u
#define NET_RPC_TIMEOUT__MAX_MILLI 300000u

// ---- Outgoing messages -------------------------------------------------------
void netMsgSnd_Init(PNetMsgSnd pMsg, PNet pNet, UINT32 msgId, NetMsgType msgType, BOOL bSync);
// New id and state; the request part is kept, the reply part emptied.
void netMsgSnd_Reuse(PNetMsgSnd pMsg, UINT32 msgId);
// With bValidate, request and reply must not both still hold buffers.
void netMsgSnd_Destroy(PNetMsgSnd pMsg, BOOL bValidate);
// Sets netRc and, when pRes is given, replaces the reply part by a copy of it.
void netMsgSnd_UpdateCbData(PNetMsgSnd pMsg, PNetRpcData pRes, Mos_RC netRc);
Mos_RC NetMsgSnd_GetRc(PNetMsgSnd pMsg);
// A netRc of MOS_RC__SUCCESS is never overwritten.
void NetMsgSnd_SetRc(PNetMsgSnd pMsg, Mos_RC rc);

// Returns the request part to fill. pSem only with bSync.
PNetRpcData netMsgSndAsync_Init(PNetRpcMsg pMsg, PNet pNet, NetMsgType msgType, BOOL bSync, MosUmt_Sem *pSem);
void netMsgSndAsync_Reuse(PNetRpcMsg pMsg);
// A reply to pRcvMsg: its id, no semaphore; returns the part to fill.
PNetRpcData netMsgSndAsync_InitResp(PNetRpcMsg pMsg, PNet pNet, PNetMsgRcv pRcvMsg, NetMsgType msgType,
                                    BOOL bSync);
void netMsgSndAsync_Destroy(PNetRpcMsg pMsg);
void netMsgSndAsync_DestroyValidate(PNetRpcMsg pMsg);

// ---- Received messages ----------------------------------------------------
// Copies pReq (its vector too), stamps the channel's sync number and takes
// a channel reference (pChan may be NULL).
void netMsgRcv_Init(PNetMsgRcv pMsg, PNetRpcData pReq, NetMsgType msgType, UINT32 msgId, HNetCon hCon,
                    PNetChannel pChan, UINT32 recvChanNum, void *pPerfRound);

// ---- Synchronous waiting ------------------------------------------------------
void netMsgSndSync_AddSem(PNetRpcMsg pMsg, MosUmt_Sem *pSem);
void netMsgSndSync_RmSem(PNetRpcMsg pMsg);
void netMsgSndSync_StartCount(PNetRpcMsg pMsg);
// Microseconds since the hand-over (0 if negative).
UINT64 netMsgSndSync_GetCount(PNetRpcMsg pMsg);
void netMsgSndSync_Release(PNetRpcMsg pMsg);
// Records the end of a synchronous send phase, before its release.
void netMsgSndSync_MarkSendEnd(PNetRpcMsg pMsg);
// Waits for the end of the send phase under the one-minute guard, and for
// a request also for the reply phase. A request whose own time-out is
// shorter than the guard waits for both ends in one sleep (its reply
// phase cannot outlast the guard; the guard then reports only a send phase
// still running). The result is in netRc.
void netMsgSndSync_Wait(PNetRpcMsg pMsg);
// The guard's expiry: traces and, when the instance says so, ends the
// process. Exposed for the instance's tests.
void netMsgSndSync_GuardExpired(PNetRpcMsg pMsg);

// ---- Work-entry queue --------------------------------------------------------
void netMsgList_PushTail(MsgListAnchor *pAnchor, PNetMsgNode pNode);
// NULL when empty.
PNetMsgNode netMsgList_PopHead(MsgListAnchor *pAnchor);
