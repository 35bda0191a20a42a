// The pool uthread-block allocator: a fixed number of blocks, each prepared
// once when the pool is created, so that creating a uthread costs a pool
// allocation and never waits. Blocks are taken and returned through a
// memory pool, optionally with an inaccessible guard page below each stack.
#pragma once

#include "mos_mem_pool.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"

typedef struct _MosUmt_PoolAllocator {
    MosUmt_Allocator allocator;
    MosMemPool memPool; // blocks of objSize bytes
} MosUmt_PoolAllocator;

// numObj blocks of objSize bytes (a whole number of pages with guard pages);
// pName (may be NULL) must outlive the pool. The memory-pool layer must be
// up. Always MOS_RC__SUCCESS: a pool that cannot be had ends the process.
Mos_RC mosUmtPoolAllocator_Create(MosUmt_PoolAllocator *pAllocator, const char *pName, UINT32 numObj,
                                  UINT32 objSize, BOOL bGuardPage);
// Every block must be back.
void mosUmtPoolAllocator_Destroy(MosUmt_PoolAllocator *pAllocator);

// A prepared block without waiting, or NULL when none is free.
HMosUmt_UThread mosUmtPoolAllocator_Alloc(MosUmt_Allocator *pAllocator);
void mosUmtPoolAllocator_Free(MosUmt_Allocator *pAllocator, HMosUmt_UThread hUmt);
UINT32 mosUmtPoolAllocator_NumOfFreeEntries(MosUmt_Allocator *pAllocator);
