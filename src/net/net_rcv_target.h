// The receive target of a group: what a path's receive loop dispatches a
// frame to, by the group id in the frame header (a full receive group embeds
// one and turns its frames into work for its workers). It supplies
// receive buffers for a frame, takes the completed message and takes back
// buffers of a frame that was dropped. Its callbacks run on the path's
// receive task and must not block.
#pragma once

#include "mos_types.h"
#include "net/net_frame.h"
#include "usr/mos_net_addr.h"
#include "usr/mos_net_iov.h"

typedef UINT64 HNetConRef; // same value as HNetCon
struct _NetMsgRcv;

// A received request, notification or reply as the group sees it. The
// vector's buffers are the group's own, from its allocation callback.
typedef struct _NetRcvData {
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
    // The record taken for a request or notification before its buffers
    // were asked for (NULL for a reply). A group that keeps it clears the
    // field; otherwise the path gives it back.
    struct _NetMsgRcv *pRcvMsg;
} NetRcvData, *PNetRcvData;

// Fills pIov with buffers of exactly len bytes (the first holding at least
// min(len, 100)), or leaves it empty when none are free.
typedef void (*NetRcvTarget_AllocBufferCK)(void *pArg, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 grpId,
                                           UINT32 type, const Socket_ExtendedHeader *pExtHeader);
// Takes a completed message; its buffers belong to the group from here on.
typedef void (*NetRcvTarget_RecvMsgCK)(void *pArg, PNetRcvData pData);
// Takes back the buffers of a frame whose payload was dropped.
typedef void (*NetRcvTarget_FreeBufferCK)(void *pArg, NetSmallIov *pIov);

typedef struct _NetRecvGroupCallback {
    NetRcvTarget_AllocBufferCK pAllocBuffer;
    NetRcvTarget_RecvMsgCK pRecvMsg;
    NetRcvTarget_FreeBufferCK pFreeBuffer;
    void *pArg;
} NetRcvTargetCallback;

// Payload bound of a group unless the group or the instance sets another:
// frames larger than its group's bound are refused (the path closes) before
// any buffer is asked for, so that a peer cannot make the process allocate
// past what the group's messages can be. Frames that no group takes (no
// such group, unknown type) are refused beyond the largest group bound.
constexpr UINT32 NET_RCV_TARGET__DEF_MAX_DATA_LEN = 0x5000000;

typedef struct _NetRcvTarget {
    NetRcvTargetCallback cb;
    UINT32 grpId;
    UINT32 maxDataLen;
} NetRcvTarget, *PNetRcvTarget;

// Sets up a group; maxDataLen 0 leaves the bound to the instance's setting
// when the group is added (NET_RCV_TARGET__DEF_MAX_DATA_LEN without one).
void netRcvTarget_Init(PNetRcvTarget pGrp, UINT32 grpId, const NetRcvTargetCallback *pCb, UINT32 maxDataLen);
// A frame of dataLen payload bytes may be received by this group.
BOOL netRcvTarget_IsLenAllowed(const NetRcvTarget *pGrp, UINT32 dataLen);
void netRcvTarget_AllocBufferForRecv(PNetRcvTarget pGrp, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 type,
                                     const Socket_ExtendedHeader *pExtHeader);
void netRcvTarget_RecvMsg(PNetRcvTarget pGrp, PNetRcvData pData);
void netRcvTarget_FreeBuffer(PNetRcvTarget pGrp, NetSmallIov *pIov);
