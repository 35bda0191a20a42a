// The dynamic uthread-block allocator: one page-aligned allocation per
// uthread, prepared at each creation and freed at each death, optionally
// with an inaccessible guard page below the stack. It is the default
// allocator until the process creates its block pool, and it never runs out
// short of memory.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosUmt_DynamicAllocator {
    MosUmt_Allocator allocator;
    UINT32 umtSize;   // block size; whole pages with guard pages
    BOOL bGuardPage;  // an inaccessible page below each block
    MosFastlock_Base listLock;
    GenericListAnchor dynamicUmtList; // live blocks, through MosUmt.dynamicUmtListNode
} MosUmt_DynamicAllocator;

void mosUmtDynamicAllocator_Create(MosUmt_DynamicAllocator *pAllocator, UINT32 objSize, BOOL bGuardPage);
// Panics while blocks are live.
void mosUmtDynamicAllocator_Destroy(MosUmt_DynamicAllocator *pAllocator);

// A freshly prepared block, or NULL without memory.
HMosUmt_UThread mosUmtDynamicAllocator_Alloc(MosUmt_Allocator *pAllocator);
void mosUmtDynamicAllocator_Free(MosUmt_Allocator *pAllocator, HMosUmt_UThread hUmt);
// MOS_UMT__UNLIMITED_ENTRIES.
UINT32 mosUmtDynamicAllocator_NumOfFreeEntries(MosUmt_Allocator *pAllocator);
