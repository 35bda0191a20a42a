// NUMA queries and bindings, through libnuma. The operations sit behind a
// table so that tests can drive the multi-node paths of the callers on a
// machine with one node (or none).
#pragma once

#include "mos_types.h"

typedef struct _MosNuma_Ops {
    BOOL (*pIsAvailable)(void);                // the kernel and library offer NUMA
    INT32 (*pMaxNode)(void);                   // highest node number
    BOOL (*pIsNodePresent)(UINT32 node);       // the node exists
    BOOL (*pRunOnNode)(UINT32 node);           // run the process on that node's processors only
    void (*pBindMemoryToNode)(UINT32 node);    // allocate memory from that node only
    BOOL (*pIsMemBoundToNode)(UINT32 node);    // memory allocation may use that node
    INT64 (*pNodeSizeBytes)(UINT32 node);      // memory of the node, -1 when unknown
} MosNuma_Ops;

// Installs a table (NULL: libnuma). The table must outlive its use.
void mosNuma_SetOps(const MosNuma_Ops *pOps);

BOOL mosNuma_IsAvailable(void);
INT32 mosNuma_MaxNode(void);
BOOL mosNuma_IsNodePresent(UINT32 node);
BOOL mosNuma_RunOnNode(UINT32 node);
void mosNuma_BindMemoryToNode(UINT32 node);
BOOL mosNuma_IsMemBoundToNode(UINT32 node);
INT64 mosNuma_NodeSizeBytes(UINT32 node);
