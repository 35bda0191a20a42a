// The messaging instance: what one process needs to talk the cluster's
// messaging protocol: the network engine (work group, poll thread,
// listener), the settings, the process's identity, the white-list of peer
// addresses, the block state, the message-id counter, the pool of
// received-message records, the pending-request table that matches replies,
// the channels and the receive groups. The connection layers (paths,
// connections) join it from their own modules.
#pragma once

#include "mit/mos_mit_cond.h"
#include "mos_hash.h"
#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_channel.h"
#include "net/net_con_manager.h"
#include "net/net_conf.h"
#include "net/net_frame.h"
#include "net/net_listen.h"
#include "net/net_msg.h"
#include "net/net_path_mgr.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_addr.h"

// MOS_RC__SUCCESS accepts a peer's new server connection and supplies its
// callbacks and whether it starts in privileged mode; any other code
// refuses the path.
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
typedef struct _NetRecvGrpCallback NetRecvGrpCallback, *PNetRecvGrpCallback;

// A receive group's slot: the target the paths dispatch its frames to and,
// for a full group, the group that embeds it (NULL for a bare target).
typedef struct _NetRecvGroupSlot {
    PNetRcvTarget pTarget;
    PNetRecvGroup pGroup;
} NetRecvGroupSlot, *PNetRecvGroupSlot;

// Hands a message to the connection layer: starts its send task (bHead: at
// the head of the queue; bPrivilegedSend: also on a connection in privileged
// mode). FALSE when hCon names no connection. The connection layer later
// calls netRpc_SendDone exactly once for an accepted message.
typedef BOOL (*PNetConSendMsgFunc)(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend);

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
    MosNumericVersion myVersion; // announced to peers; 0: the build's own
    NetOwnerType ownerType;
    MosFastlock_Base netFastlock; // block state, socket buffer sizes, record waiters
    MosMemPool recvMsgPool;
    // Receive tasks waiting for a record of recvMsgPool, in arrival order,
    // under netFastlock; frees look at the count without the lock.
    MosMitCond rcvMsgWaiters;
    UINT32 numOfRcvMsgWaiters; // atomic
    BOOL bPaused;
    UINT32 nextMsgId;
    BOOL bHighPrioPollThrd;
    MosTimerQ_ID startQ; // timer queues the poll loop fires
    MosTimerQ_ID endQ;
    NetMsgSchedType netMsgSchedType;
    UINT8 confGeneration; // bumped whenever confParam changes
    // Paths and connections.
    NetPathMgr pathMgr;
    NetConManger conManager;
    UINT32 numOfLivePaths; // path records not yet destroyed (atomic)
    BOOL bStarted;
    // Requests waiting for their replies, by message id.
    MosHash rpcHash;
    UINT64 numOfPendingReqs;
    NetChannelManger channelMng;
    // The one table of receive groups, by group id (below numOfRecvGroups).
    PNetRecvGroupSlot pRecvGroupSlots;
    UINT32 numOfRecvGroups;
    // Requests and notifications that reached a group without workers.
    UINT64 numOfDroppedNoWorkers;
    PNetConSendMsgFunc pConSendMsgFunc; // installed by the connection layer
    // The separate network scheduler (bUseSeparateSched); pNetWorkerSched
    // points at it.
    MosUmt_SchedThrd *pSeparateSched;
};

// OS threads of a separate network scheduler at most.
constexpr UINT32 NET_SEPARATE_SCHED__MAX_THREADS = 32;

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

// Starts the work group, the poll thread, the paths and connections (with
// every receive group allocated so far) and, for a port other than 0, the
// listener (the port actually bound is in listenPort). The listener's
// result: with an error the instance runs without a listener (listenPort 0).
Mos_RC net_Start(PNet pNet, Port listenPort);
// Undoes net_Start; every connection must be gone.
void net_Stop(PNet pNet);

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
// Destroys the record's vector, drops its channel reference, returns it and
// wakes the first receive task waiting for a record.
void net_FreeRecvMsg(PNet pNet, PNetMsgRcv pMsg);
// The same for the record holding the request part pReq.
void net_FreeRpcMsg(PNet pNet, PNetRpcData pReq);
HNetCon net_GetHConFromRPC(PNetRpcData pReq);

// ---- Receive groups ------------------------------------------------------------
// Allocates a group, initialises it and files it under conGrpId.
PNetRecvGroup net_AllocRecvGroup(PNet pNet, UINT32 conGrpId, PNetRecvGrpCallback pRecvCB, MosUmtClassId classId);
// The group filed under grpId; NULL when there is none.
PNetRecvGroup net_GetRecvGroup(PNet pNet, UINT32 grpId);
// The slots of group ids 0 .. numOfRecvGroup-1 (net_Init makes them; an
// instance assembled piece by piece makes them before its paths).
void net_InitRecvGroups(PNet pNet, UINT32 numOfRecvGroup);
// Ends and frees every full group and the slots.
void net_DestroyRecvGroups(PNet pNet);
// The slot of grpId; NULL beyond the table.
PNetRecvGroupSlot net_GetRecvGroupSlot(PNet pNet, UINT32 grpId);

// The peer's owner type of the connection hCon: MOS_RC__SUCCESS, or
// MOS_RC__NOT_FOUND when the handle names no connection.
Mos_RC net_GetConOwnerType(PNet pNet, HNetCon hCon, NetOwnerType *pOwnerType);
// The peer's connection id of hCon; 0 when the handle names no connection.
ConId net_GetConID(PNet pNet, HNetCon hCon);
// The channel of hCon's peer; NULL when the handle names no connection. The
// connection holds a reference: the channel stays while the caller keeps the
// connection (a reference, or a path of it in its receive step).
PNetChannel net_GetConChannel(PNet pNet, HNetCon hCon);
// The send number of hCon's peer's channel; NET_CHAN__INIT_SEQ_NUM when the
// handle names no connection.
UINT32 net_GetConChannelSendNum(PNet pNet, HNetCon hCon);

// ---- White-list --------------------------------------------------------------
BOOL net_IsAddressInWhiteList(PNet pNet, const PackedNetAddress *pAddr);
// An accepted peer may stay: the white-list is empty, the peer is the local
// host, or its address (an IPv4-mapped one also as IPv4) is listed.
BOOL net_IsPeerAllowed(PNet pNet, const NetAddress *pPeer);
Mos_RC net_AddAddressToWhiteList(PNet pNet, const PackedNetAddress *pAddr);
Mos_RC net_RmvAddressFromWhiteList(PNet pNet, const PackedNetAddress *pAddr);

// ---- Pause and block state --------------------------------------------------------
// Pause: the listener stops and the path manager freezes (closing the
// paths); resume: the listener starts again on listenPort and the path
// manager thaws.
void net_Pause(PNet pNet, BOOL bPause, BOOL bWithLocks);
// Receive back-pressure: a change calls the toggle callback and is counted;
// unblocking always wakes the paths waiting for receive buffers.
void net_SetBlockState(PNet pNet, BOOL bPaused);
BOOL net_IsPaused(PNet pNet);

// ---- Paths and connections --------------------------------------------------------
// Sets up the path manager and the connection manager over an instance
// whose work group, poll thread and group slots exist, and hands accepted
// sockets of the listener to paths.
void net_InitPaths(PNet pNet, NetOwnerType ownerType, ConId myConId, const NetCallback *pCallback);
// Starts the keep-alive task on the poll thread.
void net_StartPaths(PNet pNet);
// Ends the keep-alive task; connections and paths must be gone (the last
// task of an unregistered path is waited for, up to
// NET__PATHS_END_WAIT_MILLIS).
#define NET__PATHS_END_WAIT_MILLIS 10000
void net_DestroyPaths(PNet pNet);
// Registers a receive target in its slot; a target without its own payload
// bound takes the instance's (rcvGroupMaxDataLen, else 80 MiB).
void net_AddRecvGroup(PNet pNet, PNetRcvTarget pGrp);

PNetConManger net_GetConManager(PNet pNet);
PNetPathMgr net_GetPathMgr(PNet pNet);
const NetConfParam *net_GetConf(PNet pNet);
UINT8 net_GetConfGeneration(PNet pNet);
const NetIdentifier *net_GetMyNetIdentifier(PNet pNet);
// The version the instance announces in its connection requests and
// keep-alives: the build's own (mosNumericVersion_G) unless another was set
// (0 sets the build's own again); a version set before a path starts is what
// its peer sees.
MosNumericVersion net_GetMyVersion(PNet pNet);
void net_SetMyVersion(PNet pNet, MosNumericVersion version);
ConId net_GetMyConId(PNet pNet);
NetOwnerType net_GetOwnerType(PNet pNet);
// Calls the process's allocation-failure callback, when set.
void net_NotifyAllocFailure(PNet pNet);
// Asks the new-connection callback, then files an accepted path in its server
// connection; the connection's handle, or 0 when refused.
HNetCon net_AssignPathWithServerCon(PNet pNet, ConId conId, NetOwnerType ownerType, PNetPath pPath);

// ---- Process-wide set-up and single instances --------------------------------------
// Registers the messaging layer's debug-query object types; once per process,
// before any instance.
void net_GlobalInit(void);
// A zeroed instance from the heap, initialised (the caller owns it; there is
// no destroy in a running process).
PNet net_SingleCreate(PNetCallback pCallback, MosUmt_Sched *pUmtSched, UINT32 maxNumReceiveGroups,
                      ConId myConIdPrimary, NetOwnerType ownerType, PNetConfParam pConfParam);
void net_SingleStart(PNet pNet, Port listenPort);
// The poll thread runs at high priority (before net_Start).
void net_SetPollThrdPrioHigh(PNet pNet);

// ---- Keep-alive, workers and security settings ---------------------------------------
// Forwarded to the path manager's keep-alive thresholds.
void net_SetKaSndFrequency(PNet pNet, UINT64 freq);
void net_SetKaRcvIdleThreshInMIlli(PNet pNet, UINT64 ms);
void net_SetKaSndIdleThreshInMIlli(PNet pNet, UINT64 ms);
void net_SetKaRcvParams(PNet pNet, UINT64 ms, UINT64 sndFreq);
// Resizes the network workers (and a separate network scheduler with them):
// the work group's answer.
Mos_RC net_ReSetNumOfNetWorkers(PNet pNet, UINT32 numOfWorkers);
UINT32 net_GetNumOfNetWorkers(PNet pNet);
BOOL net_IsNumberOfWorkersBeingConfigured(PNet pNet);
// The instance's security configuration (owned by the instance) / copies
// both halves into it.
PNetSecConf net_GetSecConf(PNet pNet);
void net_SetSecConf(PNet pNet, const NetSecConf *pConf);

// ---- Connections by handle -------------------------------------------------------
// Each takes a reference through the connection manager for the length of the
// call; a handle that names no connection gives the result noted and changes
// nothing.

// A new client connection to pHosts; its handle, 0 on failure.
HNetCon net_AllocClientConList(PNet pNet, ConId conId, NetOwnerType ownerType, PNetConCallback pCallback,
                               const NetCon_RemoteHosts *pHosts, const NetSecConParams *pSecParams);
// The same for one host name or address with one path; conIdType is not used.
HNetCon net_AllocClientConIntr(PNet pNet, ConId conId, UINT32 conIdType, NetOwnerType ownerType,
                               PNetConCallback pCallback, const CHAR_A *pHostName, Port port,
                               const NetSecConParams *pSecParams);
// Starts connecting (with bSync: TRUE once connected); FALSE otherwise.
BOOL net_Connect(PNet pNet, HNetCon hCon, BOOL bSync);
BOOL net_ConnectInternal(PNet pNet, HNetCon hCon, BOOL bSync);
// Disconnects and invalidates a client connection.
void net_Disconnect(PNet pNet, HNetCon hCon);
// New host list: MOS_RC__SUCCESS, else MOS_RC__ERROR.
Mos_RC net_ClientConModRemoteAddr(PNet pNet, HNetCon hCon, const NetCon_RemoteHosts *pHosts);
// Paths per portal (at most 8): MOS_RC__SUCCESS, MOS_RC__ERROR for no connection.
Mos_RC net_UpdateNumOfSocketsPerIp(PNet pNet, HNetCon hCon, UINT32 numOfSocketsPerIp);
// New TLS parameters of a client connection (NULL: plain); its paths
// reconnect with them. MOS_RC__ERROR for no connection, MOS_RC__ILLEGAL for a
// server connection.
Mos_RC net_UpdateConSecParams(PNet pNet, HNetCon hCon, const NetSecConParams *pSecurityParams);
// Privileged mode: MOS_RC__SUCCESS, MOS_RC__INVALID for no connection.
Mos_RC net_SetConPrivilegedSend(PNet pNet, HNetCon hCon, BOOL bPrivileged);
Mos_RC net_GetConPrivilegedSend(PNet pNet, HNetCon hCon, BOOL *pbPrivileged);
Mos_RC net_SetConIndependentId(PNet pNet, HNetCon hCon, UINT64 independentId);
// FALSE for no connection.
BOOL net_IsConnected(PNet pNet, HNetCon hCon);
BOOL net_IsFullyConnected(PNet pNet, HNetCon hCon);
BOOL net_IsFullyValidated(PNet pNet, HNetCon hCon, BOOL bSync);
BOOL net_GetPeerVersion(PNet pNet, HNetCon hCon, BOOL bBlock, UINT32 timeoutMillis, UINT32 *pVersion);
// Fills *pState; FALSE for no connection.
BOOL net_GetConState(PNet pNet, HNetCon hCon, NetCon_GetConState *pState);
BOOL net_GetConInfo(PNet pNet, HNetCon hCon, NetCon_GetConState *pState);
// Last windows of the send-size and reply-latency counters: MOS_RC__SUCCESS,
// MOS_RC__ERROR for no connection.
Mos_RC net_GetConBwc(PNet pNet, HNetCon hCon, NetConBwc *pBwc);
// Clears *pAddr, then the peer address of the first connected path; pAddr.
NetAddress *net_GetPeerAddr(PNet pNet, HNetCon hCon, NetAddress *pAddr);
// The handle of the connection with conId; 0 when none.
HNetCon net_GetCon(PNet pNet, ConId conId);
