// Non-blocking TCP sockets of the messaging layer: the listening socket of an
// instance and the socket of each path. All work on a socket is done by
// continuation steps of messaging tasks running on the work group: connect,
// accept, send and receive a vector, disconnect. A step that would block
// records its direction's readiness counter, waits on the direction's task
// condition and is woken by the readiness callbacks that the poll thread
// calls. Sends on one socket are serialised through a queue of tasks;
// receives are made by one task at a time.
//
// Lock rules: the send direction's lock guards the state, the send queue and
// the send condition; the receive lock guards the receive condition. A step
// waits only when the readiness counter is unchanged under the direction's
// lock, and the poll thread bumps it and signals under the same lock, so no
// edge-triggered event is lost.
#pragma once

#include <cstddef>

#include "mit/mos_mit.h"
#include "mit/mos_mit_cond.h"
#include "mos_rc.h"
#include "mos_stat.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "net/net_mit.h"
#include "net/net_poll.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_net_addr.h"

typedef enum SocketState : UINT32 {
    SOCKET_STATE__NONE = 0,
    SOCKET_STATE__INIT = 1,
    SOCKET_STATE__CONNECTING = 2,
    SOCKET_STATE__CONNECT_DONE = 3,
    SOCKET_STATE__CONNECTED = 4,
    SOCKET_STATE__IN_ERR = 5,
    SOCKET_STATE__CLOSING = 6,
    SOCKET_STATE__CLOSED = 7, // never entered
} SocketState;

typedef enum NetSocketRole : UINT32 {
    SOCKET_ROLE__NONE = 0,
    SOCKET_ROLE__LISTEN = 1,
    SOCKET_ROLE__SNDRCV = 2,
} NetSocketRole;

typedef enum MosCondWaitStatus : UINT32 {
    MOS_COND_WAIT_STATUS__READY = 0,
    MOS_COND_WAIT_STATUS__WAIT_COND = 1,  // waiting for readiness
    MOS_COND_WAIT_STATUS__WAIT_SCHED = 2, // the read event woke the receiver
} MosCondWaitStatus;

typedef struct _NetSocket_Direction {
    MosFastlock_Base lock;
    MosMitCond cond;         // the task waiting for readiness
    volatile UINT64 readyID; // bumped by every readiness event of the direction
} NetSocket_Direction;

// A serialised queue of tasks.
typedef struct _NetSocketMitList {
    MosMit_Anchor mitList; // waiting tasks in order
    MosMitCond stopCond;   // signalled when the queue is drained after a disconnect
    PMosMit pCurrMit;      // the owner
} NetSocketMitList;

typedef struct _NetSocket_OS {
    NetSocket_Direction directions[NET_SOCKET_DIRECTION_VAL__LAST];
    NetSocketMitList sendList;
    UINT32 quickAck; // TCP_QUICKACK value set before each receive wait; 0: none
} NetSocket_OS;

typedef struct _NetSocket_DirectionStat {
    MosStat totalBytes; // bytes moved per call
    UINT32 numCalls;
    UINT32 numFailures;
    UINT32 brokenOps;   // waits for readiness
    MosCondWaitStatus condWaitStatus;
} NetSocket_DirectionStat;

// Where a TLS step parked the caller's transfer while it moves ciphertext
// through the socket on a vector of its own.
typedef struct _NetSecSavedIo {
    PNetSmallIov pIov;
    UINT32 offsetInReq;
    NetIovBuf *pGather;
    UINT32 gatherCount;
    UINT32 gatherTotal;
    BOOL bPartialRecv;
} NetSecSavedIo;

// TLS state of a socket (net_sec.h). Plain until the TLS exchange of a path
// attaches a handle; the handle lives until the socket is disconnected.
typedef struct _NetSecSocket {
    NetSecModeType secMode;
    NetSocketMitList secSendList;          // one task at a time encrypts and sends
    MosFastlock_Base secSendListLock;      // guards secSendList and the handle's replacement
    struct _MosSslSocketHandle *pSslSocketHandle;
    UINT8 *pRawReadBuf;                    // NET_SEC__RAW_READ_SIZE bytes; NULL until the first TLS use
    NetSmallIov cipherIov[NET_SOCKET_DIRECTION_VAL__LAST]; // ciphertext vectors of a raw send and receive
    NetSecSavedIo saved[NET_SOCKET_DIRECTION_VAL__LAST];
    BOOL bShouldRead;                      // the handshake's last answer
    BOOL bShouldWrite;
} NetSecSocket;

// Receive read-ahead: every plain read also offers this buffer after the
// bytes asked for, so that small frames in a row arrive with one system
// call. A read that leaves part of it empty found the socket drained; until
// a readiness event comes after that read, the next receive waits without
// a read that could only answer would-block.
#define NET_SOCKET__RCV_AHEAD_SIZE 4096

typedef struct _NetSocket_RcvAhead {
    UINT32 start;          // bytes [start, end) of buf are received and not yet taken
    UINT32 end;
    BOOL bDrained;         // the last read found the socket empty ...
    UINT64 drainedReadyID; // ... with the receive direction's readyID at this value
    UINT8 buf[NET_SOCKET__RCV_AHEAD_SIZE];
} NetSocket_RcvAhead;

typedef struct _NetSocket {
    NetSocket_OS os;
    NetSocket_RcvAhead rcvAhead; // the receiving task's only
    PMosMit pUnregMit; // waits for the poll thread to finish removing the socket
    NetPoll_RegFd pollReg;
    NetSocket_DirectionStat dirStat[NET_SOCKET_DIRECTION_VAL__LAST];
    SocketState state; // guarded by the send direction's lock
    NetSocketRole type;
    SOCKET socket;     // 0: none yet; the descriptor while open; -1 after a failed connect or a disconnect
    PNet pNet;
    NetAddress addr;   // the peer; for the listener the loopback address of its family and the port
    NetSecSocket secSocket;
} NetSocket, *PNetSocket;

// Debug-query record of a socket (part of the path's record).
typedef struct _NetSocketQuery {
    UINT32 socket;
    NetAddress peerAddr;
    UINT16 localPort;
    UINT16 reserved;
    UINT32 quickAck;
    INT32 noDelay;
    INT32 recvBuffer;
    INT32 sendBuffer;
    MosStat_Query sendBytes;
    MosStat_Query rcvBytes;
    UINT32 sendCalls;
    UINT32 rcvCalls;
    UINT32 failedSends;
    UINT32 failedRcvs;
    UINT32 state;
    UINT32 brokenSends;
    UINT32 brokenRcvs;
    UINT32 remoteTimeStamp;   // filled by the path
    UINT32 remoteMagicNumber; // filled by the path
    UINT32 remoteVersion;     // filled by the path
} NetSocketQuery;
static_assert(sizeof(NetSocketQuery) == 200);
static_assert(offsetof(NetSocketQuery, peerAddr) == 4);
static_assert(offsetof(NetSocketQuery, localPort) == 28);
static_assert(offsetof(NetSocketQuery, quickAck) == 32);
static_assert(offsetof(NetSocketQuery, sendBytes) == 48);
static_assert(offsetof(NetSocketQuery, rcvBytes) == 104);
static_assert(offsetof(NetSocketQuery, sendCalls) == 160);
static_assert(offsetof(NetSocketQuery, state) == 176);
static_assert(offsetof(NetSocketQuery, remoteVersion) == 196);

// Moves a vector of iovecs in one system call: MOS_RC__SUCCESS with
// *pBytes, MOS_RC__NOT_READY when it would block, another code on failure.
typedef Mos_RC (*PNetSocket_IOVFunc)(SOCKET sock, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes);
extern const PNetSocket_IOVFunc pIOFuncs[2]; // indexed by bRecv

// ---- Socket objects -----------------------------------------------------------

// A socket in state INIT for pNet with role type and peer *pAddr (empty
// when NULL or invalid); TRUE.
BOOL netSocket_Create(PNetSocket pSock, PNet pNet, const NetAddress *pAddr, NetSocketRole type);
// Releases a socket that is INIT with descriptor -1 and has no waiters.
void netSocket_Destroy(PNetSocket pSock);
// Non-blocking, TCP_NODELAY, zero linger, the instance's buffer sizes; an
// IPv6 listening socket (sockType IPV6) also serves IPv4 peers.
void netSocket_PrepSock(PNetSocket pSock, NetSocketType sockType);
void netSocket_ApplyNetConfiguration(PNetSocket pSock);
void netSocket_SetRcvBufSize(PNetSocket pSock, UINT32 sizeInKB);
void netSocket_SetSndBufSize(PNetSocket pSock, UINT32 sizeInKB);
// The kernel's values.
int netSocket_GetRcvBufSizeInBs(PNetSocket pSock);
int netSocket_GetSndBufSizeInBs(PNetSocket pSock);
// Opens, binds (any-address, the port of addr) and listens, then registers
// with the poll thread for read and error events: MOS_RC__SUCCESS, or
// MOS_RC__NOT_SUPPORTED when the host has no such family, MOS_RC__ERROR
// (descriptor closed, socket back to none) when the port cannot be bound
// after the bind's retries.
Mos_RC netSocket_SetServer(PNetSocket pSock);
// Takes an accepted descriptor into an INIT socket, which becomes CONNECTED
// and registered. serverSock is the descriptor.
void netSocket_ConnectViaAccept(PNetSocket pSock, SOCKET serverSock);
// The peer address from the descriptor; FALSE when there is none.
BOOL netSocket_InitPeerAddr(PNetSocket pSock);
NetAddress *netSocket_GetPeerAddr(PNetSocket pSock);
// Stores *pAddr (empty when invalid) when it differs: TRUE; else FALSE.
BOOL netSocket_ModifyAddr(PNetSocket pSock, const NetAddress *pAddr);
NetSocketType netSocket_GetSockType(PNetSocket pSock);
void netSocket_Query(PNetSocket pSock, NetSocketQuery *pQuery);
// Sets TCP_QUICKACK to os.quickAck when that is not 0.
void netSocket_SetQuickAck(PNetSocket pSock);
// The pending error of the descriptor (SO_ERROR), -1 when it cannot be read.
int netSocket_GetSoError(PNetSocket pSock);
// As if the poll thread had seen an error on the socket.
void netSocket_MarkAsError(PNetSocket pSock);
SocketState netSocket_GetState(PNetSocket pSock);
static inline NetSocket_Direction *netSocket_GetSnd(PNetSocket pSock)
{
    return &pSock->os.directions[NET_SOCKET_DIRECTION_VAL__SEND];
}
static inline NetSocket_Direction *netSocket_GetRcv(PNetSocket pSock)
{
    return &pSock->os.directions[NET_SOCKET_DIRECTION_VAL__RCV];
}

// ---- Continuation steps (sockArea.pSock names the socket) -----------------------

// Connects the peer address: MOS_RC__SUCCESS, or MOS_RC__NOT_CONN with the
// socket back in INIT and descriptor -1.
MOS_MIT__DEFINE_CALLBACK(netSock_Connect_CK);
// One accepted descriptor into sockArea.acceptedSocket: MOS_RC__SUCCESS;
// MOS_RC__ERROR when accept fails; MOS_RC__NOT_CONN once the socket is
// closing; the wake code of an abort.
MOS_MIT__DEFINE_CALLBACK(netSock_Accept_CK);
// Moves the whole pIov (a receive with bPartialRecv: at least one byte):
// MOS_RC__SUCCESS; MOS_RC__NOT_CONN when the connection is lost;
// MOS_RC__ABORTED when an error event or a disconnect woke the wait.
// A socket in TLS mode moves the transfer through net_sec.h's steps.
MOS_MIT__DEFINE_CALLBACK(netSock_Send_CK);
MOS_MIT__DEFINE_CALLBACK(netSock_Recv_CK);
MOS_MIT__DEFINE_CALLBACK(netSock_SendRaw_CK);
MOS_MIT__DEFINE_CALLBACK(netSock_RecvRaw_CK);
MOS_MIT__DEFINE_CALLBACK(netSock_DoIO);
// Orderly tear-down of a CONNECTED or IN_ERR socket: queued and blocked
// senders and a blocked receiver end with MOS_RC__ABORTED, the socket is
// removed from the poll thread, closed and back in INIT; MOS_RC__SUCCESS.
MOS_MIT__DEFINE_CALLBACK(netSock_Disconnect_CK);
// Removes the socket from the poll thread and continues once the removal is
// complete (the descriptor may then be closed); MOS_RC__SUCCESS.
MOS_MIT__DEFINE_CALLBACK(netSock_Unregister_CK);
// Hands the queue, which pMit owns, to its next task; on a socket that is no
// longer CONNECTED aborts every waiter and signals stopCond. Returns rc.
Mos_RC netSocket_ReleaseExclusiveMit(PMosMit pMit, PNetSocket pSock, NetSocketMitList *pMitList,
                                     PMosFastlock_Base pLock, Mos_RC rc);

// ---- Poll callbacks (on the poll thread) ----------------------------------------

void netSocket_ReadEvt(PNetPoll_RegFd pRegFd);
void netSocket_WriteEvt(PNetPoll_RegFd pRegFd);
void netSocket_ConnectDoneEvt(PNetPoll_RegFd pRegFd);
void netSocket_ErrorEvt(PNetPoll_RegFd pRegFd);
void netSocket_UnregDoneEvt(PNetPoll_RegFd pRegFd);
