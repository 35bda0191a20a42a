// Handling of one debug-query request: the body is checked field by field
// before each is read, and the whole reply data is built in memory, so that
// no registry lock is held while a client reads (or does not read) it.
#pragma once

#include "mos_types.h"

// What the connection does with the reply data after a request.
typedef enum ProboReq_Action {
    PROBO_REQ__REPLY,           // send the data, pad to the expected size, read the next request
    PROBO_REQ__REPLY_AND_CLOSE, // send the data as it stands and close (a listed object is gone)
    PROBO_REQ__CLOSE,           // send nothing and close (malformed, or no room for an error word)
} ProboReq_Action;

// Small replies (an error word, a count, the module id) need no allocation.
#define PROBO_REPLY__INLINE_SIZE 16

typedef struct _ProboReply {
    UINT8 *pData;    // inlineData, or a block of the handler's owned by the reply
    UINT32 len;      // bytes of data
    UINT32 capacity; // bytes pData holds
    UINT8 inlineData[PROBO_REPLY__INLINE_SIZE];
} ProboReply;

// An empty reply on its inline buffer.
void proboReply_Init(ProboReply *pReply);
// Frees a block the reply allocated; the reply is empty again.
void proboReply_Release(ProboReply *pReply);

// Handles the body of one request (bodySize bytes, at least the request
// type) for a process of module, building the reply data into pReply (made
// with proboReply_Init; the caller releases it). The data never exceeds
// expectedSize.
ProboReq_Action proboReq_HandleRequest(const UINT8 *pBody, UINT32 bodySize, UINT32 expectedSize, UINT32 module,
                                       ProboReply *pReply);
