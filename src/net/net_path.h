// A path: one TCP socket of a connection, with the handshake that brings it
// up (connecting or accepting side), the identity rule, its reference count
// and its teardown. Its frames are in net_frame.h.
#pragma once

#include "mos_obj.h"
#include "mos_types.h"
#include "net/net_frame.h"
#include "net/net_mit.h"
#include "net/net_path_mgr.h"
#include "net/net_socket.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_addr.h"

struct _NetPortal;
typedef struct _NetPortal NetPortal, *PNetPortal;
struct _NetCon;
typedef struct _NetCon NetCon, *PNetCon;

#define PATH_CON_TYPE__TABLE(X) \
    X(NONE, 0)                  \
    X(SERVER, 1)                \
    X(CLIENT, 2)

enum Path_ConType : UINT32 {
#define PATH_CON_TYPE__ENUM(name, value) PATH_CON_TYPE__##name = value,
    PATH_CON_TYPE__TABLE(PATH_CON_TYPE__ENUM)
#undef PATH_CON_TYPE__ENUM
};
// Name of a path type, "UNKNOWN" for any other value.
const CHAR_A *PATH_CON_TYPE__STRINGS(UINT32 conType);

// Frames written with one system call by the path's owner (who owns a path
// when is written at the top of net_con_send.cpp): its own frame first, then
// the messages it took off its connection's queues behind it, in queue
// order. The bounds keep the write below IOV_MAX slots and a send buffer's
// worth of bytes; a single frame larger than that still goes out alone.
#define NET_PATH__BATCH_FRAMES 64
#define NET_PATH__BATCH_SLOTS 256
#define NET_PATH__BATCH_BYTES (256 * 1024)

typedef struct _NetPath_SndBatch {
    UINT32 numFrames;
    UINT32 numSlots; // bound on the slots of the frames taken
    UINT32 numBytes; // bound on their bytes
    Net_MitArea *pAreas[NET_PATH__BATCH_FRAMES]; // [0] the owner's
    UINT32 frameEnd[NET_PATH__BATCH_FRAMES];     // where frame i ends in the write
    NetIovBuf slots[NET_PATH__BATCH_SLOTS];
} NetPath_SndBatch;

typedef struct _NetPath {
    NetMit rcvMit;         // handshake, then the receive loop
    // The send-side fields below follow the path ownership rule at the top of
    // net_con_send.cpp.
    BOOL bSndMitActive;    // the send loop runs (connection lock)
    BOOL bSndLoopWaiting;  // the send loop waits for messages (connection lock)
    BOOL bDirectSend;      // a sender writes on the path itself (connection lock)
    NetMit sndMit;         // the send loop
    NetSmallIov rcvIov;
    MosFastlock_Base lock; // bConnected, bDie, refCount
    MosMitCond cond;       // pause between connect attempts
    NetSocket sock;
    MosObj proboObj;
    NetPathMgr_Reg regMgr;
    NetAddress peerAddr;   // learned from the socket (accepting side) or the portal (connecting side)
    PNet pNet;
    PNetPortal pPortal;    // NULL on a freshly accepted path
    NetPath_KA ka[2];
    UINT32 dataToDrop;
    UINT32 inflightSends;  // atomic
    UINT32 prioSenderCount;
    Path_ConType conType;
    BOOL bConnected;
    BOOL bDie;
    UINT32 refCount;
    NetIdentifier peerId;
    UINT32 peerVersion;
    UINT8 netConfGeneration;
    UINT8 maxConnectRetries;
    // State of the receive task that must outlive its waits.
    UINT32 rcvBudget;
    UINT32 frameAction;
    BOOL bBuffersTaken;
    UINT32 allocFreeId;
    MosTimerQ_ID allocWaitQ;
    // The record taken for the request or notification being received,
    // until its group takes it.
    struct _NetMsgRcv *pRcvMsg;
    BOOL bWaitForRcvMsg; // the receive task waits for a record (read without a lock)
    // The path owner's batch, taken at its first use; NULL while none could be.
    NetPath_SndBatch *pSndBatch;
} NetPath, *PNetPath;

// Debug-query record of a path.
typedef struct MOS_PACKED _NetPath_Query {
    NetSocketQuery sockQuery;
    BOOL bConnected;
    BOOL bDie;
    UINT32 kaSendItr;
    UINT32 kaRcvItr;
    UINT32 remoteTimeStamp;
    UINT32 remoteMagicNumber;
    UINT32 remoteVersion;
    UINT32 ownerType; // the connection's, 0 without one
} NetPath_Query;
static_assert(sizeof(NetPath_Query) == 232);
static_assert(offsetof(NetPath_Query, bConnected) == 200 && offsetof(NetPath_Query, ownerType) == 228);
// Fills NetPath_Query.
void netPath_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Zeroes the record, refCount 1 (the owner's), peer identity and version
// unknown, type NONE.
void netPath_Init(PNetPath pPath, PNet pNet);
// netPath_Init, then type CLIENT with the instance's connect retries.
void netPath_InitClient(PNetPath pPath, PNet pNet, UINT64 connectRetriesNum);
// Frees a path record that no portal holds and clears *ppPath.
void netPath_Destroy(PNetPath *ppPath);

void netPath_IncreaseRefCount(PNetPath pPath);
// When the count reaches 0 the path goes to its portal, or is destroyed when
// it has none.
void netPath_DecreaseRefCount(PNetPath pPath);

// Stores a peer identity; replacing a known one by another is a broken invariant.
void netPath_SetPeerId(PNetPath pPath, const NetIdentifier *pId);
void netPath_ResetPeerIdAndVersion(PNetPath pPath);
void netPath_SetPeerVersion(PNetPath pPath, UINT32 version);
BOOL netPath_IsPeerIdValidated(const NetPath *pPath);
BOOL netPath_IsConnected(PNetPath pPath);
const NetAddress *netPath_GetPeerAddr(const NetPath *pPath);
PNet netPath_GetNet(const NetPath *pPath);
// The connection of the path's portal, NULL without a portal.
PNetCon netPath_GetCon(const NetPath *pPath);

// The identity rule, applied to NEW_CON on the accepting side and to every
// KEEPALIVE: an unknown path identity is offered to the connection, which
// keeps the first one; a path whose identity is known does not compare again.
// FALSE when the connection refuses it.
BOOL netPath_SetOrValidatePeerIdAndVersion(PNetPath pPath, const Socket_Header *pHeader, BOOL bNewCon);

// Starts the accepting side's handshake on an accepted descriptor.
void netPath_StartAsServer(PNetPath pPath, SOCKET sock);
// Starts the connecting side's connect-and-retry task of a portal's path.
void netPath_StartAsClient(PNetPath pPath);
// Sets bDie and starts closing a connected socket.
void netPath_StartDisconnect(PNetPath pPath);
// Starts closing a connected socket (the path fails; a client path reconnects).
void netPath_MarkAsError(PNetPath pPath);
void netPath_MarkAsErrorIfNeeded(PNetPath pPath);
// Hands a new peer address to a client path's socket; a changed address fails
// the path so that it reconnects there.
void netPath_ModifyAddr(PNetPath pPath, const NetAddress *pAddr);
// Task destructor that drops the task's path reference.
void netPath_DecreaseRefCountMitDtor(PMosMit pMit);

// Steps: the frame writer (header in the area, payload in the area's
// vector), the keep-alive sender and the receive and send loops.
MOS_MIT__DEFINE_CALLBACK(netPath_Send_CK);
MOS_MIT__DEFINE_CALLBACK(netPath_SendKA_CK);

// ---- batched frames (the path's owner only) ----
// Starts a batch with the owner's frame (pOwnArea, header filled); FALSE when
// no batch record can be had (the frame then goes alone).
BOOL netPath_BatchStart(PNetPath pPath, Net_MitArea *pOwnArea);
// Adds a queued message's frame (its area, header filled) when it fits.
BOOL netPath_BatchAdd(PNetPath pPath, Net_MitArea *pArea);
UINT32 netPath_BatchNumFrames(const NetPath *pPath);
Net_MitArea *netPath_BatchArea(const NetPath *pPath, UINT32 frame);
// After netPath_SendBatch_CK: frame went out whole (it ends within the bytes
// the write moved, movedInReq of the owner's socket area).
BOOL netPath_BatchFrameSent(const NetPath *pPath, UINT32 frame, UINT32 moved);
// The owner's step: writes every frame of the batch, as many system calls as
// the socket takes, and leaves each vector as it was. The code of the write;
// the owner's sockArea.movedInReq tells how far it came.
MOS_MIT__DEFINE_CALLBACK(netPath_SendBatch_CK);
MOS_MIT__DEFINE_CALLBACK(netPath_RcvLoop_CK);
MOS_MIT__DEFINE_CALLBACK(netPath_SendLoop_CK);

// Takes an accepted descriptor of the instance's listener.
void netPath_NewSocketAccepted(struct _NetListen *pListen, SOCKET socket, void *pCtx);
