// Memory tracker: keeps every block allocated through it on one list, with
// the allocating source file and line and the tick of the allocation, so
// that leaks can be listed and caught when the runtime is unloaded. Also the
// check that every allocation failure of the runtime passes through.
//
// A tracked block is placed headroom bytes into its raw allocation; its
// 128-byte header sits just before it.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

MOS_DLIST__TYPEDEF_BASIC_NODE(MosMemTrackLockedListNode);

#define MOS_MEM_TRACK__HEADER_SIZE 128
#define MOS_MEM_TRACK__FILE_NAME_LEN 88
// The headroom is held in 16 bits where blocks are placed.
#define MOS_MEM_TRACK__MAX_ALIGNMENT 32768

typedef struct MemTrackEntry {
    MosMemTrackLockedListNode node;
    UINT64 size;         // the caller's size in bytes
    UINT32 headroomSize; // bytes from the raw allocation to the block
    UINT32 line;
    MosTicks_Cnt timestamp; // tick of the allocation
    CHAR_A fileName[MOS_MEM_TRACK__FILE_NAME_LEN];
} MemTrackEntry;

static_assert(sizeof(MemTrackEntry) == MOS_MEM_TRACK__HEADER_SIZE);
static_assert(offsetof(MemTrackEntry, size) == 16);
static_assert(offsetof(MemTrackEntry, headroomSize) == 24);
static_assert(offsetof(MemTrackEntry, timestamp) == 32);
static_assert(offsetof(MemTrackEntry, fileName) == 40);

// The tracker's debug-query record.
typedef struct MosMemoryTracker_Query {
    UINT64 numAllocatedMemoryBlocks;
    UINT64 totalAllocatedMemorySizeMB; // bytes >> 20
    UINT64 numAllocationsSucceeded;
    UINT64 numAllocationsFreed;
    UINT64 numAllocationsFailed;
} MOS_PACKED MosMemoryTracker_Query;

static_assert(sizeof(MosMemoryTracker_Query) == 40);
static_assert(offsetof(MosMemoryTracker_Query, totalAllocatedMemorySizeMB) == 8);
static_assert(offsetof(MosMemoryTracker_Query, numAllocationsSucceeded) == 16);
static_assert(offsetof(MosMemoryTracker_Query, numAllocationsFreed) == 24);
static_assert(offsetof(MosMemoryTracker_Query, numAllocationsFailed) == 32);

// Debug command that lists every block in the trace.
#define MOS_MEM_TRACK__BACKDOOR_OP_DUMP 1

// Clears the tracker and creates its lock; pArgs is not used. MOS_RC__SUCCESS.
Mos_RC mosMemTrackerLayer_Init(void *pArgs);
// Traces every block still listed as leaked; a leak ends the process.
void mosMemTrackerLayer_Destroy(void);
// Registers the tracker's debug-query type and its one object (the registry
// must exist); pArgs is not used. MOS_RC__SUCCESS.
Mos_RC mosMemTrackerLayer_ProboRegister(void *pArgs);
// Removes the object, then the type.
void mosMemTrackerLayer_ProboUnregister(void);

// Returns pMem; a NULL pMem (a failed allocation of size bytes) counts one
// MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES failure through the
// oscillation layer's notification.
void *mos_CheckMemAllocStatus(void *pMem, UINT64 size);

// Bytes before a block of this alignment: the smallest multiple of the
// alignment that holds the header. The alignment must be a power of two of at
// most MOS_MEM_TRACK__MAX_ALIGNMENT.
UINT32 mos_TrackMemGetHeadroom(UINT32 alignment);
// userSizeBytes plus the headroom: the raw size to allocate.
UINT64 mos_TrackMemGetAllocSizeBytesAligned(UINT64 userSizeBytes, UINT32 alignment);
// userSizePages plus the headroom of a page-aligned block, in pages.
UINT64 mos_TrackMemGetAllocSizePages(UINT64 userSizePages);
// The raw allocation of a block (pPtr must not be NULL).
void *mos_TrackMemGetReAllocOriginalAddress(void *pPtr, UINT32 alignment);

// Lists a new block in the raw allocation pMem (of the size
// mos_TrackMemGetAllocSizeBytesAligned gave) and returns the block to hand
// out; NULL, counted as a failed allocation, when pMem is NULL.
void *mos_TrackMemAlloc(void *pMem, UINT64 size, UINT32 alignment, const CHAR_A *pFileName, int line);
// Forgets a block (one no longer listed is left alone) and returns its raw
// allocation for the caller to free; NULL for NULL. A block that was never
// tracked is a broken invariant.
void *mos_TrackMemFree(void *pMem);
// Fills *pQuery (the caller's) with the listed blocks and the counters. A
// list that disagrees with the counters is a broken invariant.
void mosMemTracker_GetQuery(MosMemoryTracker_Query *pQuery);
// Forgets every block (they stay allocated) and zeroes the counters.
void mos_TrackMemReset(void);
// Lists the counters and every block in the trace.
void mos_TrackMemDump(void);
// Debug-query callbacks: the tracker's MosMemoryTracker_Query; op
// MOS_MEM_TRACK__BACKDOOR_OP_DUMP runs mos_TrackMemDump, other ops are ignored.
void mos_TrackMemQuery(MosObj *pObj, const CHAR_A *pName, void *pData);
void mos_TrackMemBackDoor(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);
