// The reply context of one client or peer I/O request, owned by server
// control's receive callback for the life of the request: the reply the
// handler fills, the request, the request's I/O buffer descriptor and its
// receive context.
#pragma once

#include "cont/cont_net.h"
#include "net/net_msg.h"
#include "rcache/rcache.h"

typedef struct _IohResp {
    BOOL bDelayResp;    // the reply is held by a quiesced volume and leaves later
    BOOL bNotif;        // a notification: no reply is sent, so none is held
    PNetRpcData pRes;   // the reply: its context word is the code, its vector the buffers
    PNetRpcData pReq;   // the request
    RCacheIoBuf cacheIob;
    KAVIOCtx ioCtx;
} IohResp;
