// The element of every queue of waiting asynchronous requests (pool waiters,
// timer requests, rate-limiter waiters, blocking-pool work): a list node and
// the completion callback. The request embeds it and owns its memory; a queue
// links it first in, first out and calls pCK after releasing its own lock.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_types.h"

struct _MosAsyncObj;

// Called with the element of the completed request; the callback finds its
// request with MOS_START_OF_STRUCT.
typedef void (*PMosAsyncObj_CK)(struct _MosAsyncObj *pAsyncObj);

MOS_DLIST__TYPEDEF_BASIC_NODE(MosAsyncObj_Node);
MOS_DLIST__TYPEDEF_ANCHOR(MosAsyncObj_Anchor, MosAsyncObj_Node);

typedef struct _MosAsyncObj {
    MosAsyncObj_Node node; // NULL links while on no queue
    PMosAsyncObj_CK pCK;
} MosAsyncObj, *PMosAsyncObj;

// Unlinked node, callback set.
static inline void mosAsyncObj_Init(MosAsyncObj *pAsyncObj, PMosAsyncObj_CK pCK)
{
    MOS_DLIST__RESET_NODE(&pAsyncObj->node);
    pAsyncObj->pCK = pCK;
}

// The element a queue node belongs to.
static inline MosAsyncObj *mosAsyncObj_FromNode(MosAsyncObj_Node *pNode)
{
    return MOS_START_OF_STRUCT(pNode, MosAsyncObj, node);
}

static inline BOOL mosAsyncObj_IsLinked(const MosAsyncObj *pAsyncObj)
{
    return MOS_DLIST__IS_NODE_PART_OF_DLIST(&pAsyncObj->node) ? TRUE : FALSE;
}
