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
