// A connection: the messaging layer's link to one peer process, named by the
// peer's connection id. Up to 8 portals (one per peer address), each with up
// to 8 paths. Its state follows its paths; its owner hears of connect,
// disconnect, identity, version and path failures through callbacks, always
// called without the connection's lock.
#pragma once

#include "mit/mos_mit.h"
#include "mit/mos_mit_cond.h"
#include "net/net_mit.h"
#include "mos_bwc.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_pmem.h"
#include "usr/linux/mos_ticks.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "net/net_frame.h"
#include "net/net_path.h"
#include "net/net_path_mgr.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_event.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_addr.h"

constexpr UINT32 NET_CON__MAX_NUM_OF_IP_PER_HOST = 8;
constexpr UINT32 NET_CON__MAX_NUM_OF_SOCKETS_PER_IP = 8;
constexpr UINT32 NET_CON_MAX_SOCKET_FOR_CON = NET_CON__MAX_NUM_OF_IP_PER_HOST * NET_CON__MAX_NUM_OF_SOCKETS_PER_IP;
constexpr UINT32 NET_CON_MAX_MSG_SEND_ATTEMPTS = 3;
constexpr UINT32 NET_CON__DEF_CONSEQ_PRIORITY_SENDS = 16;
constexpr UINT8 NET__ILLEGAL_PATH_IDX = 255;
constexpr UINT32 NET_CON__HOST_NAME_LEN = 64;
static_assert(NET_CON_MAX_SOCKET_FOR_CON == 64);

typedef MosPMem_Factory NetConPMemFactory;
typedef HMosPMem HNetCon;
constexpr HNetCon NET_CON__INVALID_HCON = 0;

#define CON_TYPE__TABLE(X) \
    X(NONE, 0)             \
    X(SERVER, 1)           \
    X(CLIENT, 2)
enum ConType : UINT32 {
#define CON_TYPE__ENUM(name, value) CON_TYPE__##name = value,
    CON_TYPE__TABLE(CON_TYPE__ENUM)
#undef CON_TYPE__ENUM
};

#define CON_STATE__TABLE(X) \
    X(NONE, 0)              \
    X(INIT, 1)              \
    X(CONNECTING, 2)        \
    X(CONNECTED, 3)         \
    X(DISCONNECTING, 4)     \
    X(DISCONNECTED, 5)      \
    X(CANCELLED, 6)
enum ConState : UINT32 {
#define CON_STATE__ENUM(name, value) CON_STATE__##name = value,
    CON_STATE__TABLE(CON_STATE__ENUM)
#undef CON_STATE__ENUM
};
// Names of types and states, "UNKNOWN" out of range.
const CHAR_A *CON_TYPE__STRINGS(UINT32 conType);
const CHAR_A *CON_STATE__STRINGS(UINT32 conState);

typedef struct _NetConChannelData {
    ObjectId channelId;
    UINT32 sendChannelNum;
    UINT32 recvChannelNum;
} NetConChannelData, *PNetConChannelData;

typedef void (*NetCon_ConnEvt)(void *pObjCon, HNetCon hCon, ConId conId, NetOwnerType ownerType,
                               PNetConChannelData pChanData);
typedef void (*NetCon_PeerVerficationEvt)(void *pObjCon, HNetCon hCon, ConId conId, BOOL bMatched);
typedef void (*NetCon_VersionDiscoveryEvt)(void *pObjCon, HNetCon hCon, ConId conId, UINT32 version);
typedef void (*NetCon_OscEvt)(void *pObjCon, HNetCon hCon, ConId conId, NetOscType oscType, const NetAddress *pAddr);

typedef struct _NetConCallback {
    NetCon_ConnEvt pConFunc;    // required
    NetCon_ConnEvt pDisconFunc; // required
    NetCon_PeerVerficationEvt pPeerVerificationCK;
    NetCon_VersionDiscoveryEvt pVersionDiscoveryCK;
    NetCon_OscEvt pOscCK;
    void *pObjCon;              // required
} NetConCallback, *PNetConCallback;

typedef struct _NetPortal {
    ConState state;
    NetAddress addr;
    UINT8 configuredNumOfPaths;
    PNetCon pCon;
    PNetPath pPathsArr[NET_CON__MAX_NUM_OF_SOCKETS_PER_IP]; // packed from 0
    UINT8 chooseConPortalPathIdx;
} NetPortal;

typedef struct _NetCon_RemoteHosts {
    UINT32 numOfSocketPerIp;
    UINT32 hostsCount;
    UINT32 port;
    UINT32 maxNumHosts;
    CHAR_A hosts[NET_CON__MAX_NUM_OF_IP_PER_HOST][NET_CON__HOST_NAME_LEN];
} NetCon_RemoteHosts;

MOS_DLIST__TYPEDEF_BASIC_NODE(MsgListNode);
MOS_DLIST__TYPEDEF_ANCHOR(MsgListAnchor, MsgListNode);

#define NET_MSG_SND_FLAGS__INIT 0x001
#define NET_MSG_SND_FLAGS__SEND_DONE 0x002
#define NET_MSG_SND_FLAGS__PICKED_BY_SOCKET 0x004
#define NET_MSG_SND_FLAGS__SEND_RSP_STARTED 0x008
#define NET_MSG_SND_FLAGS__RSP_ARRIVED 0x010
#define NET_MSG_SND_FLAGS__TIMER_EXP_BEFORE_SEND 0x020
#define NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND 0x040
#define NET_MSG_SND_FLAGS__TIMER_EXP_AFTER_SEND_NOT_FOUND 0x080
#define NET_MSG_SND_FLAGS__SEND_ERROR 0x100
#define NET_MSG_SND_FLAGS__ABNORMAL 0x200

struct _NetConMsg;
typedef struct _NetConMsg NetConMsg, *PNetConMsg;
// Called once when a message's send has ended, with its result in rc.
typedef void (*PNetConMsg_DoneCK)(PNetConMsg pMsg);

// A message to send in its minimal form: its own task, its queue link, the
// frame's words and the caller's payload vector.
struct _NetConMsg {
    NetMit netMit; // first: the task is the message
    MsgListNode node;
    NetSmallIov *pIov;
    UINT32 msgType; // NET_MSG_TYPE__NOTIFICATION, __SNDRCV or __SNDRCV_CB
    UINT32 context;
    UINT32 grpId;
    UINT32 msgId;
    UINT32 chanNum;
    UINT32 flags;   // NET_MSG_SND_FLAGS__*
    BOOL bAborted;
    Mos_RC rc;
    PNetCon pOldConPtr;
    PNetConMsg_DoneCK pDoneCK;
    void *pArg;
};

typedef struct _NetCon {
    MosFastlock_Base conFastlock;
    MosObj proboObj;                 // debug-query registration (NetConQuery)
    MosMitCond conMsgWaiters;        // sends waiting for a CONNECTING connection
    ConType conType;
    NetOwnerType ownerType;
    MosUmt_Event waitForConnect;     // set on every state change
    MosBWC_Counter sendSizeBwc;      // sizes of replied requests, 512-byte units
    MosBWC_Counter sendLatencyBwc;   // their reply latencies, microseconds
    PNetConCallback pConCB;
    PNetPortal pPortalsArr[NET_CON__MAX_NUM_OF_IP_PER_HOST]; // packed from 0
    MsgListAnchor msgQueue;
    MsgListAnchor prioritizedMsgQueue;
    MosMitCond senderCond;           // path send loops waiting for messages
    PNet pNet;
    ConId conId;
    HNetCon hCon;
    ConState conState;
    BOOL bPrivilegedSend;
    MosMitCond privilegedCond;
    BOOL bOngoingStateChange;
    MosMitCond conStateChangeCond;
    UINT64 recvMsg;
    UINT64 sendMsg;
    NetIdentifier peerId;
    UINT32 peerVersion;              // NET_PEER_VERSION__UNKNOWN while unknown
    MosUmt_Cond peerVersionCond;
    MosUmt_Cond peerIdCond;
    BOOL bAlreadyNotifiedValidation;
    NetSecConParams securityParams;
    UINT8 chooseConPortalIdx;
    UINT8 connectedPaths;
    UINT64 independentNetId;
    // A server connection left without paths since orphanSinceTicks is freed
    // by the connection manager once its grace period has passed.
    BOOL bOrphan;
    MosTicks_Cnt orphanSinceTicks;
    UINT64 orphanSeq; // the manager's orphanSeq when it lost its last path
    NetAddress srcAddr;            // server: the peer address that created it
    struct _NetChannel *pChan;     // this peer's channel; the connection holds a reference
    BOOL bRegistered;              // in the manager's id table (its lock)
    MosHash_Record conHashNode;    // the id table's entry
} NetCon;

// Clears and initialises a connection in conState/conType and gives it a
// handle from the instance's connection manager; the handle, or 0 when none
// is free. The callbacks must name both connection events and an owner.
HNetCon netCon_Init(PNetCon pCon, PNet pNet, ConId conId, NetOwnerType ownerType, PNetConCallback pCallback,
                    ConState conState, const NetSecConParams *pSecParams, ConType conType);
// Frees a connection with no portal left (called when its handle's last
// reference goes).
void netCon_Destroy(PNetCon *ppCon);

// Files an accepted path in a server connection: the portal of its peer
// address (the port not compared), a new one in the next free slot when none
// matches. The path's index in its portal, or NET__ILLEGAL_PATH_IDX when no
// portal or path slot is free or the connection is not a server connection.
UINT8 netCon_AddServerPath(PNetCon pCon, PNetPath pPath);
// Adds one client portal: MOS_RC__ALREADY_EXISTS, MOS_RC__TOO_MANY_IPS.
Mos_RC netCon_ClientAddPortalUnlocked(PNetCon pCon, const NetAddress *pAddr, UINT32 numOfSockets);
// Builds the portals of a new client connection from its host list.
Mos_RC netCon_ClientAddPortalList(PNetCon pCon, const NetCon_RemoteHosts *pHosts);
// Removes a path whose last reference went (it leaves its portal, which dies
// with its last path).
void netPortal_PathDied(PNetPath *ppPath);

// The state-change step, run inside a path's task after the path connected
// (bDueToConnect) or went away. The path is the caller context's.
MOS_MIT__DEFINE_INTF(netCon_UpdateConState, PNetPath pPath, BOOL bDueToConnect);

// Client only: starts connecting (INIT or DISCONNECTED); TRUE when started,
// with bSync when connected.
BOOL netCon_Connect(PNetCon pCon, BOOL bSync);
// Client only: disconnects and invalidates the connection; the caller's
// reference is dropped.
void netCon_Disconnect(PNetCon pCon);

// Client only: replaces the host list (portal i takes host i, portals
// beyond the new count are removed); FALSE on a bad list or state.
BOOL netCon_ReconfigRemotes(PNetCon pCon, const NetCon_RemoteHosts *pConf);
// Client only: removes a portal by address (MOS_RC__NOT_FOUND when absent) or
// by index; one with paths dies with its last path.
Mos_RC netCon_ClientRemovePortal(PNetCon pCon, const NetAddress *pAddr);
void netCon_ClientRemovePortalByIdx(PNetCon pCon, UINT32 portalIdx);
// Client only: sets every portal's path count and adjusts the paths; FALSE
// outside INIT, CONNECTING, CONNECTED and DISCONNECTED.
BOOL netCon_UpdateAllPortalsNumOfSocketsPerIp(PNetCon pCon, UINT32 numOfSocketsPerIp);
// CONNECTED and every path connected.
BOOL netCon_IsFullyConnected(PNetCon pCon);
// Every path's peer identity validated; with bSync waits once (5 s queue).
BOOL netCon_IsFullyValidated(PNetCon pCon, BOOL bSync);
// The peer address of the first connected path; *pAddrIn unchanged when none.
void netCon_GetPeerAddr(PNetCon pCon, NetAddress *pAddrIn);

typedef struct _NetCon_PortalState {
    UINT32 maxHostNameLen;
    CHAR_A hostName[NET_CON__HOST_NAME_LEN];
    BOOL isConnected;
    UINT32 connectedCount;
} NetCon_PortalState;
typedef struct _NetCon_GetConState {
    UINT32 maxHostsLen;
    NetCon_PortalState hosts[NET_CON__MAX_NUM_OF_IP_PER_HOST];
    UINT32 hostsCount;
} NetCon_GetConState;
// Per portal its address, connected path count and whether it is above 0.
void netCon_GetConState(PNetCon pCon, NetCon_GetConState *pState);

// Records or checks a path's peer identity; TRUE when it matches.
BOOL netCon_SetOrMatchPeerId(PNetCon pCon, const NetIdentifier *pId, PNetPath pPath);
// Records the peer's version the first time and reports it to the owner.
void netCon_SetPeerVersionIfNeeded(PNetCon pCon, UINT32 version);
// TRUE with the version when known; with bBlock waits up to timeoutMillis.
BOOL netCon_GetPeerVersion(PNetCon pCon, BOOL bBlock, UINT32 timeoutMillis, UINT32 *pVersion);
void netCon_ResetPeerIdAndVersion(PNetCon pCon);
// State is CONNECTED (read without the lock).
BOOL netCon_IsConnected(PNetCon pCon);
// Calls the owner's failure-event callback when set.
void netCon_ReportOscEvent(NetOscType oscType, PNetCon pCon, const NetAddress *pAddr);
// Sets privileged mode; switching it off wakes waiting ordinary sends.
void netCon_ModifyPrivilegedSend(PNetCon pCon, BOOL newValue);
// Sets the id announced in this connection's handshakes, once.
void netCon_SetIndependentId(PNetCon pCon, UINT64 independentId);

// Starts the send task of a message on the calling thread; FALSE (the
// message's rc MOS_RC__ERROR) when the handle names no connection. The
// message's done callback reports the result.
BOOL netCon_SendMsg(PNet pNet, HNetCon hCon, PNetConMsg pMsg, BOOL bHead, BOOL bPrivilegedSend);
// The next queued message, the prioritised queue first; lock held.
PNetConMsg netCon_FetchMsg(PNetCon pCon);
// Lock held, the linear path choice: from the connection's round-robin
// portal and that portal's round-robin path on, the connected path with the
// fewest sends in flight (the first met wins a tie); both round-robin indices
// move on by one. The path with a reference for the caller, or NULL.
PNetPath netCon_ChoosePathLinearUnlocked(PNetCon pCon);

// Counting helpers, connection lock held.
UINT32 netCon_GetNumPathsUnlocked(const NetCon *pCon);
UINT32 netCon_GetNumConnectedPathsUnlocked(const NetCon *pCon);
UINT32 netCon_GetNumValidatedPahtsUnlocked(const NetCon *pCon);
UINT32 netCon_GetNumPortalsUnlocked(const NetCon *pCon);

// The last complete windows of a connection's request-size and reply-latency
// counters.
typedef struct MOS_PACKED _NetConBwc {
    MosBWC_QueryWindow sendSizeBwc;
    MosBWC_QueryWindow sendLatencyBwc;
} NetConBwc;
static_assert(sizeof(NetConBwc) == 40 && offsetof(NetConBwc, sendLatencyBwc) == 20);
void netCon_GetBwc(PNetCon pCon, NetConBwc *pBwc);
// A reply to a request of reqBytes came back after elapsedMicros: requests of
// at least 512 bytes enter the size and latency counters.
void netCon_CountReply(PNetCon pCon, UINT64 reqBytes, UINT64 elapsedMicros);
// Client only: replaces the TLS parameters (NULL: plain) and fails every path
// so that it reconnects with them. MOS_RC__SUCCESS, MOS_RC__ILLEGAL for a
// server connection.
Mos_RC netCon_UpdateConSecParams(PNetCon pCon, const NetSecConParams *pSecurityParams);

// The peer addresses of a connection as the debug query shows them.
typedef struct MOS_PACKED _NetCon_RemoteIps {
    UINT32 numOfSocketPerIp;
    UINT32 hostsCount;
    Port ports[NET_CON__MAX_NUM_OF_IP_PER_HOST];
    CHAR_A ipAddrs[NET_CON__MAX_NUM_OF_IP_PER_HOST][NET_CON__HOST_NAME_LEN];
} NetCon_RemoteIps;
static_assert(sizeof(NetCon_RemoteIps) == 536 && offsetof(NetCon_RemoteIps, ipAddrs) == 24);

// Debug-query record of a connection; conId keeps its 8-byte alignment.
typedef struct MOS_PACKED _NetConQuery {
    NetCon_RemoteIps peerHostNames;
    MosBWC_QueryWindow sendSizeBwc;
    MosBWC_QueryWindow sendLatencyBwc;
    UINT64 recvMsg;
    UINT64 sendMsg;
    UINT32 usage; // handle users
    BOOL bRemInProgress;
    UINT32 conType;
    UINT32 ownerType;
    ConState conState;
    UINT32 conWaiters;
    UINT32 chanSendNum;
    UINT32 chanRecvNum;
    UINT32 pathNum;
    UINT32 reserved;
    UINT64 conId;
    UINT32 remoteTimeStamp;
    UINT32 remoteMagicNumber;
    UINT32 remoteVersion;
    UINT32 sendWaiters;
} NetConQuery;
static_assert(sizeof(NetConQuery) == 656);
static_assert(offsetof(NetConQuery, sendSizeBwc) == 536 && offsetof(NetConQuery, sendLatencyBwc) == 556);
static_assert(offsetof(NetConQuery, recvMsg) == 576 && offsetof(NetConQuery, usage) == 592);
static_assert(offsetof(NetConQuery, conState) == 608 && offsetof(NetConQuery, pathNum) == 624);
static_assert(offsetof(NetConQuery, conId) == 632 && offsetof(NetConQuery, sendWaiters) == 652);
// The debug-query callback: fills a NetConQuery.
void netCon_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
