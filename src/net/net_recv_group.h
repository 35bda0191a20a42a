// A receive group in its minimal form: the target a path's receive loop
// dispatches a frame to, by the group id in the frame header. It supplies
// receive buffers for a frame, takes the completed message and takes back
// buffers of a frame that was dropped. Its callbacks run on the path's
// receive task and must not block.
#pragma once

#include "mos_types.h"
#include "net/net_frame.h"
#include "usr/mos_net_addr.h"
#include "usr/mos_net_iov.h"

typedef UINT64 HNetConRef; // same value as HNetCon

// A received request, notification or reply as the group sees it. The
// vector's buffers are the group's own, from its allocation callback.
typedef struct _NetRpcData {
    UINT32 context;
    UINT32 grpId;
    UINT32 msgType; // NET_MSG_TYPE__NOTIFICATION, __SNDRCV or __SNDRCV_CB
    UINT32 msgId;
    UINT32 recvChanNum;
    UINT32 senderVersion;
    BOOL bOriginatedInLocalHost;
    HNetConRef hCon;
    ConId conId;
    NetSmallIov *pIov;
} NetRpcData, *PNetRpcData;

// Fills pIov with buffers of exactly len bytes (the first holding at least
// min(len, 100)), or leaves it empty when none are free.
typedef void (*NetRecvGroup_AllocBufferCK)(void *pArg, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 grpId,
                                           UINT32 type, const Socket_ExtendedHeader *pExtHeader);
// Takes a completed message; its buffers belong to the group from here on.
typedef void (*NetRecvGroup_RecvMsgCK)(void *pArg, PNetRpcData pData);
// Takes back the buffers of a frame whose payload was dropped.
typedef void (*NetRecvGroup_FreeBufferCK)(void *pArg, NetSmallIov *pIov);

typedef struct _NetRecvGroupCallback {
    NetRecvGroup_AllocBufferCK pAllocBuffer;
    NetRecvGroup_RecvMsgCK pRecvMsg;
    NetRecvGroup_FreeBufferCK pFreeBuffer;
    void *pArg;
} NetRecvGroupCallback;

// Payload bound of a group unless the instance sets another: frames larger
// than this are refused before any buffer is asked for, so that a peer
// cannot make the process allocate past the allocator's per-call limit.
constexpr UINT32 NET_RECV_GROUP__DEF_MAX_DATA_LEN = 0x5000000;

typedef struct _NetRecvGroup {
    NetRecvGroupCallback cb;
    UINT32 grpId;
    UINT32 maxDataLen;
} NetRecvGroup, *PNetRecvGroup;

// Sets up a group; maxDataLen 0 leaves the bound to the instance's setting
// when the group is added (NET_RECV_GROUP__DEF_MAX_DATA_LEN without one).
void netRecvGroup_Init(PNetRecvGroup pGrp, UINT32 grpId, const NetRecvGroupCallback *pCb, UINT32 maxDataLen);
// A frame of dataLen payload bytes may be received by this group.
BOOL netRecvGroup_IsLenAllowed(const NetRecvGroup *pGrp, UINT32 dataLen);
void netRecvGroup_AllocBufferForRecv(PNetRecvGroup pGrp, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 type,
                                     const Socket_ExtendedHeader *pExtHeader);
void netRecvGroup_RecvMsg(PNetRecvGroup pGrp, PNetRpcData pData);
void netRecvGroup_FreeBuffer(PNetRecvGroup pGrp, NetSmallIov *pIov);
