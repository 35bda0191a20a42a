/*
 * Passes each NUMA question or binding through a table of function pointers, which is the libnuma
 * table until mosNuma_SetOps installs another. Callers use the mosNuma_ functions and do not see
 * which table answers. The current table is a plain pointer shared by all threads, so it should be
 * swapped only while no other thread is calling. Ask mosNuma_IsAvailable first: libnuma leaves its
 * other functions undefined when it reports -1.
 */
#include "usr/linux/mos_numa.h"

#include <numa.h>

static BOOL mosNuma_LibIsAvailable(void)
{
    return numa_available() != -1 ? TRUE : FALSE;
}

static INT32 mosNuma_LibMaxNode(void)
{
    return numa_max_node();
}

static BOOL mosNuma_LibIsNodePresent(UINT32 node)
{
    // This set holds the nodes the process may allocate from, so a node barred to it reads as not
    // present.
    return numa_bitmask_isbitset(numa_all_nodes_ptr, node) ? TRUE : FALSE;
}

// A mask of one node, released by the caller with numa_bitmask_free.
static struct bitmask *mosNuma_LibSingleNodeMask(UINT32 node)
{
    struct bitmask *pMask = numa_allocate_nodemask();
    numa_bitmask_setbit(pMask, node);
    return pMask;
}

static BOOL mosNuma_LibRunOnNode(UINT32 node)
{
    struct bitmask *pMask = mosNuma_LibSingleNodeMask(node);
    int ret = numa_run_on_node_mask(pMask);
    numa_bitmask_free(pMask);
    return ret == 0 ? TRUE : FALSE;
}

static void mosNuma_LibBindMemoryToNode(UINT32 node)
{
    struct bitmask *pMask = mosNuma_LibSingleNodeMask(node);
    // libnuma returns no result here, so the caller learns of no failure.
    numa_set_membind(pMask);
    numa_bitmask_free(pMask);
}

static BOOL mosNuma_LibIsMemBoundToNode(UINT32 node)
{
    struct bitmask *pMask = numa_get_membind();
    if (pMask == nullptr) {
        return FALSE;
    }
    // With no binding in force libnuma reports all allowed nodes, so TRUE does not mean that
    // memory comes from this node alone.
    BOOL bBound = numa_bitmask_isbitset(pMask, node) ? TRUE : FALSE;
    numa_bitmask_free(pMask);
    return bBound;
}

static INT64 mosNuma_LibNodeSizeBytes(UINT32 node)
{
    return numa_node_size64((int)node, nullptr);
}

// Filled by position, so the order must match MosNuma_Ops. Swapping two entries of the same
// signature, such as the second and third of the UINT32 queries, would still compile.
static const MosNuma_Ops mosNumaLibOps_G = {
    mosNuma_LibIsAvailable,      mosNuma_LibMaxNode,          mosNuma_LibIsNodePresent, mosNuma_LibRunOnNode,
    mosNuma_LibBindMemoryToNode, mosNuma_LibIsMemBoundToNode, mosNuma_LibNodeSizeBytes,
};

static const MosNuma_Ops *pNumaOps_G = &mosNumaLibOps_G;

void mosNuma_SetOps(const MosNuma_Ops *pOps)
{
    pNumaOps_G = pOps != nullptr ? pOps : &mosNumaLibOps_G;
}

BOOL mosNuma_IsAvailable(void)
{
    return pNumaOps_G->pIsAvailable();
}

INT32 mosNuma_MaxNode(void)
{
    return pNumaOps_G->pMaxNode();
}

BOOL mosNuma_IsNodePresent(UINT32 node)
{
    return pNumaOps_G->pIsNodePresent(node);
}

BOOL mosNuma_RunOnNode(UINT32 node)
{
    return pNumaOps_G->pRunOnNode(node);
}

void mosNuma_BindMemoryToNode(UINT32 node)
{
    pNumaOps_G->pBindMemoryToNode(node);
}

BOOL mosNuma_IsMemBoundToNode(UINT32 node)
{
    return pNumaOps_G->pIsMemBoundToNode(node);
}

INT64 mosNuma_NodeSizeBytes(UINT32 node)
{
    return pNumaOps_G->pNodeSizeBytes(node);
}
