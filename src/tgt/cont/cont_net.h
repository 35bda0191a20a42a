// Types of the server's messaging glue that the root object's pools hold:
// the receive groups, the kinds of message buffers and the per-message I/O
// context. The glue itself (instance, groups, buffer callbacks) builds on
// the messaging layer.
#pragma once

#include "mos_types.h"

typedef enum GlbRcvGrp : UINT32 {
    CONT_NET__RECV_GROUP__NONE = 0,
    CONT_NET__RECV_GROUP__RUD_CONTROL = 13,
    CONT_NET__RECV_GROUP__CONTROL = 20,
    CONT_NET__RECV_GROUP__CONTROL_SEC = 21,
    CONT_NET__RECV_GROUP__INI_IO = 22,
    CONT_NET__RECV_GROUP__TGT_IO_MAIN = 23,
    CONT_NET__RECV_GROUP__TGT_IO_COPY = 24,
    CONT_NET__RECV_GROUP__KEEPALIVE = 25,
    CONT_NET__RECV_GROUP__IXO = 26,
    CONT_NET__RECV_GROUP__WEX = 27,
    CONT_NET__RECV_GROUP__COUNT = 28,
} GlbRcvGrp;

// The kind of every buffer in a message's I/O vector; it decides how the
// buffer is freed.
typedef enum ContNetBufType : UINT32 {
    CONT_NET_BUF_TYPE__STATIC = 1,
    CONT_NET_BUF_TYPE__NET_ALLOC = 4,
    CONT_NET_BUF_TYPE__PRI = 5,
    CONT_NET_BUF_TYPE__SEC = 6,
    CONT_NET_BUF_TYPE__COPY_RCV_POOL = 7,
    CONT_NET_BUF_TYPE__RCACHE = 8,
    CONT_NET_BUF_TYPE__RCACHE_T10DIF_COALESCE = 9,
    CONT_NET_BUF_TYPE_STMP = 10,
    CONT_NET_BUF_TYPE__PRI_DIF = 11,
    CONT_NET_BUF_TYPE__SEC_DIF = 12,
    CONT_NET_BUF_TYPE__COPY_RCV_POOL_DIF = 13,
    CONT_NET_BUF_TYPE__RCACHE_DIF = 14,
    CONT_NET_BUF_TYPE__COPY_SND_POOL = 15,
} ContNetBufType;

// A buffer of a message; empty while buffer is NULL.
typedef struct _IOBufferElement {
    UINT8 *buffer;
    UINT32 sizeInBytes;
    ContNetBufType bufferType;
} IOBufferElement;

struct _RCacheIoBuf;
typedef struct _RCacheIoBuf *PRCacheIoBuf;

// The per-message context, from the "KAV IO Context pool", attached to every
// received message.
typedef struct _KAVIOCtx {
    GlbRcvGrp rcvGrp;                    // group the message arrived on
    UINT32 msgCode;                      // message type code
    PRCacheIoBuf pCacheIob;              // read-cache buffer of the request being served
    IOBufferElement localDataBuf;        // data not filled from the wire (zero writes, compare scratch)
    IOBufferElement localDifBuf;         // T10-DIF buffer when the DIF is not on the wire
    IOBufferElement localTestASetDifBuf; // DIF of a test-and-set write when not on the wire
    BOOL bRequest;                       // TRUE for a context of a received message
} KAVIOCtx;

// ---- The messaging glue ---------------------------------------------------------
#include "mos_rc.h"
#include "net/net.h"
#include "net/net_recv_group.h"
#include "usr/linux/mos_fastlock.h"

// The client and peer write records travel first in the payload; the two
// fields the receive step needs.
#define CONT_NET__IO_RECORD_SIZE 100u
#define CONT_NET__IO_WRITE_SIZE_OFFSET 8u
#define CONT_NET__IO_WRITE_FLAGS_OFFSET 56u
#define CONT_NET__IO_WRITE_SEC_FLAGS_OFFSET 36u
#define CONT_NET__LB_SIZE 512u
#define CONT_NET__MAX_COPY_LBS 2048u
// The largest payload of each kind of group: a control record (a manager's
// group commands carry up to this many bytes of elements), the largest
// client, mirrored or copy write with its DIF and record, and the
// keep-alive group's record. Frames announcing more close their path.
#define CONT_NET__MAX_CONTROL_MSG_LEN (4u * 1024u * 1024u)
#define CONT_NET__MAX_IO_LBS 2048u
#define CONT_NET__MAX_IO_MSG_LEN (CONT_NET__IO_RECORD_SIZE + CONT_NET__MAX_IO_LBS * (CONT_NET__LB_SIZE + 2u))
#define CONT_NET__MAX_KEEPALIVE_MSG_LEN CONT_NET__IO_RECORD_SIZE
// The connection id that makes the instance a storage management service.
#define CONT_NET__RUD_S_CON_ID 0x304050607080ull

struct _Cont;

typedef struct _ContNet {
    MosFastlock_Base fastLock;
    Net net;
    PNetRecvGroup recvGroupArr[CONT_NET__RECV_GROUP__COUNT]; // by group id; NULL where none exists
    NetConCallback netConCB;                                 // handed to every connection
    // A receive found the I/O context pool empty; the next context returned
    // wakes the paths waiting for receive buffers (atomic).
    BOOL bIoCtxAllocFailed;
} ContNet;

// Builds the instance (owner type data server) and, with bInitRecvGrps, the
// receive groups 20 to 27 with their workers and group 13 without; sets the
// timer queues the poll loop fires. A group that cannot be made ends the
// process.
void contNet_Init(struct _Cont *pCont, ContNet *pContNet, ConId myConId, BOOL bInitRecvGrps);
// Work group, "net_poll" thread and the listener on port (0: none); the
// listener's result.
Mos_RC contNet_Start(ContNet *pContNet, Port port);
void contNet_UpdateConId(ContNet *pContNet, ConId conId);
// The port the listener bound.
Port contNet_GetListenPort(ContNet *pContNet);

// The receive-buffer callbacks of every group (pObjCont is the Cont). A
// failed allocation leaves the vector empty; the messaging layer then waits.
Mos_RC contNet_AllocBuffer(void *pObjCont, UINT32 grpId, PNetSmallIov pIov, UINT32 length, Context context,
                           UINT32 type, void *pHeader);
void contNet_FreeBuffer(void *pObjCont, UINT32 grpId, PNetSmallIov pIov);
// Returns every buffer of the vector by its kind, the context to its pool.
void contNet_FreeBufferIov(struct _Cont *pCont, PNetSmallIov pIov);
// The write size in LB of a write of msgLen bytes (record and payload), or 0
// when the length disagrees with the record's sizeInLbs.
UINT32 contNet_GetWriteIoSizeInLbs(UINT32 msgLen, UINT32 flags, UINT32 sizeInLbsFromCmd, BOOL bIsWriteZero,
                                   BOOL bIsTestASet);
void contNet_AddBuffToIov(PNetSmallIov pIov, UINT8 *buffer, UINT32 sizeInBytes, ContNetBufType bufferType);
// Returns a unit to the copy-receive pool; the first unit back after the
// pool ran dry lets receiving go on.
void contNet_FreeCopyUnit(struct _Cont *pCont, UINT8 *pBuf);
void contNet_AddLocalBuffsToIov(PNetSmallIov pIov, KAVIOCtx *pCtx);
// Gives back the read-cache memory an I/O buffer descriptor holds: the
// references of a hit or an inserted buffer, a miss buffer that did not
// become an entry, a coalesced guard buffer. Once: later calls, and later
// slices of the same memory, give back nothing.
void contNet_ReleaseCacheIob(struct _Cont *pCont, struct _RCacheIoBuf *pIob);

// Sends pRes as the reply of the I/O request pReq (blocking), then frees the
// reply's buffers by kind; the request is freed by the messaging layer. pRes
// and its vector stay the caller's (their buffers are gone).
void contNet_SendIOResponse(struct _Cont *pCont, PNetRpcData pRes, PNetRpcData pReq);

// Traces how many received-message records and I/O contexts are in their
// pools (all of them once every received message is done).
void contNet_TraceReceivePools(struct _Cont *pCont);

// A client connection to the peer server conId at pHosts (owner type data
// server, the glue's callbacks); 0 on failure.
HNetCon contNet_AllocCon(ContNet *pContNet, ConId conId, const NetCon_RemoteHosts *pHosts);

// Receive and connection callbacks.
Mos_RC contNet_RecvNotif(void *pObjCont, PNetRpcData pReq);
void contNet_RecvRequest(HNetCon hCon, void *pObjCont, PNetRpcData pReq);
void contNet_RecvIORequest(HNetCon hCon, void *pObjCont, PNetRpcData pReq);
Mos_RC contNet_RecvIONotif(void *pObjCont, PNetRpcData pReq);
Mos_RC contNet_NewConArrived(void *pObjNet, ConId conId, NetOwnerType ownerType, PNetConCallback *ppConCB,
                             BOOL *pbPrivileged);
