// The messaging instance: what one process needs to talk the cluster's
// messaging protocol: the network engine (work group, poll thread,
// listener), the settings, the process's identity, the white-list of peer
// addresses, the block state, the message-id counter, the pool of
// received-message records, the pending-request table that matches replies,
// the channels and the receive groups. The connection layers (paths,
// connections) join it from their own modules.
#pragma once

#include "mos_hash.h"
#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_channel.h"
#include "net/net_conf.h"
#include "net/net_listen.h"
#include "net/net_msg.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_addr.h"

typedef UINT64 ConId;

#define NET_OWNER_TYPES_TABLE(X)     \
    X(NET_OWNER_TYPE__NONE, 0, "NONE")     \
    X(NET_OWNER_TYPE__TGT, 0x1000, "TGT")  \
    X(NET_OWNER_TYPE__INI, 0x2000, "INI")  \
    X(NET_OWNER_TYPE__RUD, 0x3000, "RUD")  \
    X(NET_OWNER_TYPE__SIM, 0x4000, "SIM")  \
    X(NET_OWNER_TYPE__CLI, 0x5000, "CLI")  \
    X(NET_OWNER_TYPE__CLS, 0x6000, "CLS")  \
    X(NET_OWNER_TYPE__IXO, 0x7000, "IXO")  \
    X(NET_OWNER_TYPE__RUD_S, 0x8000, "RUD_S") \
    X(NET_OWNER_TYPE__WEX, 0x9000, "WEX")

typedef enum NetOwnerType : UINT32 {
#define NET_OWNER_TYPE__ENUMERATOR(name, value, str) name = (value),
    NET_OWNER_TYPES_TABLE(NET_OWNER_TYPE__ENUMERATOR)
#undef NET_OWNER_TYPE__ENUMERATOR
} NetOwnerType;

// "TGT" and so on; "INVALID" for any other value.
const CHAR_A *NET_OWNER_TYPE__GET_STR(UINT32 ownerType);

// The incarnation of a messaging process, sent in connection frames.
typedef struct _NetIdentifier {
    UINT32 timeStamp;
    UINT32 magicNumber;
} NetIdentifier;

typedef struct _NetConCallback NetConCallback, *PNetConCallback;
typedef Mos_RC (*net_NewConnection)(void *pObjNet, ConId conId, NetOwnerType ownerType, PNetConCallback *ppConCB,
                                    BOOL *pbPrivileged);
typedef void (*net_OnFailedToAllocRcvBuffer)(void *pArg);
typedef void (*net_OnNetPausedToggle)(void *pArg);

#define NET__CALLBACKS_NUM 3
typedef struct _NetCallback {
    net_NewConnection pNewConnectionFunc;
    void *pObjNet;
    net_OnFailedToAllocRcvBuffer pOnRcvBufferAllocFailureFunc;
    void *pOnRcvBufferAllocFailureArg;
    net_OnNetPausedToggle pOnNetPausedToggleFunc;
    void *pOnNetPausedToggleArg;
} NetCallback, *PNetCallback;

#define NET_CALLBACK__INIT(pCb, pNewConFunc, pObj) \
    do {                                           \
        net_InitEmptyNetCallback(pCb);             \
        (pCb)->pNewConnectionFunc = (pNewConFunc); \
        (pCb)->pObjNet = (pObj);                   \
    } while (0)

typedef struct _NetRecvGroup NetRecvGroup, *PNetRecvGroup;

// Hands a message to the connection layer: starts its send task (bHead: at
// the head of the queue; bPrivilegedSend: also on a connection in privileged
// mode). FALSE when hCon names no connection. The connection layer later
// calls netRpc_SendDone exactly once for an accepted message.
typedef BOOL (*PNetConSendMsgFunc)(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend);
typedef struct _NetRecvGrpCallback NetRecvGrpCallback, *PNetRecvGrpCallback;

typedef enum NetMsgSchedType : UINT32 {
    NET_MSG_SCHED_METHOD__LINEAR_SEARCH = 0,
    NET_MSG_SCHED_METHOD__SOCKET_RACE = 1,
    NET_MSG_SCHED_METHOD__LAST = 2,
} NetMsgSchedType;

#define NET_WHITELIST_HASH_NUM_BUCKETS 256
#define NET_RPC_HASH_NUM_BUCKETS 4096
#define NET_SOCKET_BUF__MIN_KB 64u
#define NET_SOCKET_BUF__MAX_KB 131072u
#define NET__LOCK_CLASS ((MosContentionId)78)

struct _Net {
    MosUmt_Sched *pNetWorkerSched; // first: carries the network workers (NULL: the default)
    MosUmt_Sched *pUmtSched;       // carries receive-group workers (NULL: the default)
    NetWorkGroup wrkGrp;
    NetPoll poll;
    NetListen listen;
    NetConfParam confParam;        // copied at initialisation
    BOOL whitelistEnabled;
    MosHash whitelistHash;
    Port listenPort;
    NetCallback netCB;
    ConId myConId;
    NetIdentifier myNetIdentifier;
    NetOwnerType ownerType;
    MosFastlock_Base netFastlock; // block state, socket buffer sizes
    MosMemPool recvMsgPool;
    BOOL bPaused;
    UINT32 nextMsgId;
    BOOL bHighPrioPollThrd;
    MosTimerQ_ID startQ; // timer queues the poll loop fires
    MosTimerQ_ID endQ;
    NetMsgSchedType netMsgSchedType;
    UINT8 confGeneration;
    // Requests waiting for their replies, by message id.
    MosHash rpcHash;
    UINT64 numOfPendingReqs;
    NetChannelManger channelMng;
    PNetRecvGroup *ppRecvGroups; // numOfRecvGroups slots, by group id
    UINT32 numOfRecvGroups;
    // Requests and notifications that reached a group without workers.
    UINT64 numOfDroppedNoWorkers;
    PNetConSendMsgFunc pConSendMsgFunc; // installed by the connection layer
};

// ---- Life --------------------------------------------------------------------
void net_InitEmptyNetCallback(PNetCallback pCb);
// Settings, identity, white-list, message-id counter, received-message
// pool (confParam.maxRcvMsg records), pending-request table, channels and
// numOfRecvGroup group slots.
void net_Init(PNet pNet, MosUmt_Sched *pUmtSched, PNetCallback pCallback, UINT32 numOfRecvGroup, ConId myConId,
              NetOwnerType ownerType, PNetConfParam pConfParam);
// From a uthread, for tests and a process's orderly end: ends every group's
// workers; every table (white-list included) must be empty.
void net_Destroy(PNet pNet);
void net_UpdateConId(PNet pNet, ConId myConId);
// The poll loop fires the timer queues startQ..endQ (set before it starts).
void net_SetPollTimerQs(PNet pNet, MosTimerQ_ID startQ, MosTimerQ_ID endQ);
// The scheduler of the instance's network tasks (its work group).
PMosMit_Scheduler net_GetWorkGroupSched(PNet pNet);
// How paths take messages on this operating system: from their connection's
// shared queue (NET_MSG_SCHED_METHOD__SOCKET_RACE).
NetMsgSchedType net_GetMsgSchedMethod(void);

// ---- Settings ------------------------------------------------------------------
// MOS_RC__PARAMETER_OUT_OF_RANGE (value unchanged) outside the bounds.
Mos_RC net_SetSendTimeoutTimerQ(PNet pNet, UINT32 timeoutQueueId);
Mos_RC net_SetSendTimeoutInMilli(PNet pNet, UINT32 timeoutInMilli);
Mos_RC net_SetSocketBufferSize(PNet pNet, UINT32 sndBufSizeInKB, UINT32 rcvBufSizeInKB);
Mos_RC net_SetBreakDoIOLoop(PNet pNet, UINT64 value);
Mos_RC net_SetAllocBufferWaitMillis(PNet pNet, UINT64 millis);
MosTimerQ_ID net_GetSendTimeoutQ(PNet pNet);

// ---- Messages ------------------------------------------------------------------
// The next message id (atomic).
UINT32 net_UniqId(PNet pNet);
// A record from the pool without waiting; NULL (counted) when none is left.
PNetMsgRcv net_AllocMsgForRecv(PNet pNet);
// Destroys the record's vector, drops its channel reference, returns it.
void net_FreeRecvMsg(PNet pNet, PNetMsgRcv pMsg);
// The same for the record holding the request part pReq.
void net_FreeRpcMsg(PNet pNet, PNetRpcData pReq);
HNetCon net_GetHConFromRPC(PNetRpcData pReq);

// ---- Receive groups ------------------------------------------------------------
// Allocates a group, initialises it and files it under conGrpId.
PNetRecvGroup net_AllocRecvGroup(PNet pNet, UINT32 conGrpId, PNetRecvGrpCallback pRecvCB, MosUmtClassId classId);
// The group filed under grpId; NULL when there is none.
PNetRecvGroup net_GetRecvGroup(PNet pNet, UINT32 grpId);

// ---- White-list --------------------------------------------------------------
BOOL net_IsAddressInWhiteList(PNet pNet, const PackedNetAddress *pAddr);
Mos_RC net_AddAddressToWhiteList(PNet pNet, const PackedNetAddress *pAddr);
Mos_RC net_RmvAddressFromWhiteList(PNet pNet, const PackedNetAddress *pAddr);

// ---- Block state -----------------------------------------------------------------
void net_SetBlockState(PNet pNet, BOOL bPaused);
BOOL net_IsPaused(PNet pNet);
