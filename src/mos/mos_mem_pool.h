// Fixed memory pools: blocks of one size carved from one region allocated at
// creation. Nothing is allocated per block. Free blocks are kept either on an
// intrusive list (LIST: the most recently freed block is handed out next) or
// on a stack of pointers (STACK: the same order, without ever writing into a
// free block, for blocks that must not be touched while free). Callers that
// would rather wait than fail queue a request that a later free serves, oldest
// first. A pool can be resized while blocks are out: the old region drains.
//
// Every operation takes the pool's one fast lock briefly; waiter callbacks
// run after it is released, on the thread that freed the block.
#pragma once

#include <cstddef>

#include "mos_async_obj.h"
#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// A free block of a LIST pool: its first 8 bytes link it to the next one.
MOS_SLIST__TYPEDEF_NODE(MosMemPool_Block);
MOS_SLIST__TYPEDEF_ANCHOR(MosMemPool_Anchor, MosMemPool_Block);

typedef struct _MosMemPool_StackMechanism {
    void **pFreeStackArray; // numBlocks slots; [nextFreeobject, numBlocks) hold free blocks
    UINT32 nextFreeobject;  // slot of the next block to hand out; numBlocks when none is left
} MosMemPool_StackMechanism;

typedef enum MosMempool_FreeHandlingType : UINT32 {
    MOS_TIMER__FREE_HANDLER_LIST = 0,
    MOS_TIMER__FREE_HANDLER_STACK = 1,
    MOS_TIMER__FREE_HANDLER_LAST = 2,
} MosMempool_FreeHandlingType;

struct _MosMemPool;
// Called before each block is initialised, so that a long initialisation can
// give up the processor; bLockHeld tells whether the pool's lock is held.
typedef void (*PMosMemPool_YieldCK)(struct _MosMemPool *pMemPool, BOOL bLockHeld);
// Called once per block of a LIST pool while its free list is built; must
// leave the block's first 8 bytes zero (they become the free-list link).
typedef void (*PMosMemPool_InitCK)(void *pBlock, UINT32 blockSizeInBytes);
// Called by mosMemPool_DestroyEx once per free block of a LIST pool.
typedef void (*PMosMemPool_DestroyCK)(void *pBlock);

typedef struct _MosMemPool {
    union {
        MosMemPool_Anchor freeList;            // LIST
        MosMemPool_StackMechanism freeStack;   // STACK
    };
    MosMempool_FreeHandlingType freeHandlingType;
    MosFastlock_Base fastlock;  // guards everything below
    MosAsyncObj_Anchor waiters; // MosMemPool_Req waiting for a block, oldest first
    PMosMemPool_YieldCK pYieldCK;
    PMosMemPool_InitCK pInitCK;
    MosObj obj;                 // debug-query registration; obj.pName is the pool's name
    UINT8 *pMem;                // the region as allocated
    UINT8 *pMemAlignedStart;    // first byte at the requested alignment
    UINT8 *pMemEnd;             // end of the used part of the region
    UINT32 blockSizeInBytes;
    UINT32 numBlocks;
    BOOL bGuardPage;            // an inaccessible page precedes every block
    UINT32 alignment;           // 0 for none; at least a page with guard pages
    BOOL bIsReadyToUse;         // FALSE only while a resize rebuilds the free mechanism
    UINT8 *pOldMem;             // region replaced by a resize, until its last block returns
    UINT8 *pOldMemEnd;
    UINT32 oldNumAllocatedBlocks; // blocks of the old region still out
} MosMemPool;

typedef struct _MosMemPool_Req {
    MosAsyncObj asyncObj; // pCK is called once the request holds a block
    void *pMem;           // the block, filled when the request is served
} MosMemPool_Req;

#define MOS_MEM_POOL__QUERY_NAME_LEN 32

// Debug-query record of one pool.
typedef struct _MosMemPool_Query {
    CHAR_A name[MOS_MEM_POOL__QUERY_NAME_LEN]; // not terminated when the name fills it
    UINT32 objSize;
    UINT32 objNum;
    UINT32 objFree;
    UINT32 objAcquired;
    UINT32 waiters;
    BOOL bGuardPage;
} MOS_PACKED MosMemPool_Query;
static_assert(sizeof(MosMemPool_Query) == 56);
static_assert(offsetof(MosMemPool_Query, objSize) == 32);
static_assert(offsetof(MosMemPool_Query, objNum) == 36);
static_assert(offsetof(MosMemPool_Query, objFree) == 40);
static_assert(offsetof(MosMemPool_Query, objAcquired) == 44);
static_assert(offsetof(MosMemPool_Query, waiters) == 48);
static_assert(offsetof(MosMemPool_Query, bGuardPage) == 52);

// Creates the pool and registers it for debug queries (the layer must be
// up). pName (may be NULL) must outlive the pool. The region comes zeroed:
// a block never allocated before holds zeros, but for what an init callback
// wrote. Misuse (block
// smaller than 8 bytes, no blocks, an init callback on a STACK pool, guard
// pages with a block size that is not a whole number of pages) and a region
// that cannot be allocated end the process.
void mosMemPool_CreateEx(MosMemPool *pMemPool, const char *pName, PMosMemPool_YieldCK pYieldCK,
                         PMosMemPool_InitCK pInitCK, UINT32 blockSizeInBytes, UINT32 numBlocks,
                         UINT32 alignment, BOOL bGuardPage, MosMempool_FreeHandlingType freeHandlingType);
// Unnamed LIST pool without callbacks or guard pages.
void mosMemPool_Create(MosMemPool *pMemPool, UINT32 blockSizeInBytes, UINT32 numBlocks, UINT32 alignment);

// MOS_RC__SUCCESS with a block (first 8 bytes zeroed) in *ppAllocated (when
// given) and in pReq->pMem (when given). Without a free block: with bWait,
// pReq (required, not queued) is queued and MOS_RC__PENDING returned, its
// callback later gets the block; else MOS_RC__NO_RESOURCES.
Mos_RC mosMemPool_Alloc(MosMemPool *pMemPool, void **ppAllocated, MosMemPool_Req *pReq, BOOL bWait);
// mosMemPool_Alloc without request and without waiting.
Mos_RC mosMemPool_AllocNoWait(MosMemPool *pMemPool, void **ppAllocated);
// Returns a block: to the oldest waiter when one waits (its callback runs on
// this thread after the lock is released), else to the free mechanism. A
// NULL block or one outside the pool's regions is refused and ignored.
void mosMemPool_Free(MosMemPool *pMemPool, void *pBlock);
// Moves the pool to a new region of newNumBlocks blocks; blocks that are out
// stay valid and their old region is freed when the last one returns.
// MOS_RC__SUCCESS (also for the same count); MOS_RC__INVALID with guard
// pages; MOS_RC__BUSY while an old region drains; MOS_RC__NO_RESOURCES when
// the new region cannot be allocated (the pool is unchanged).
Mos_RC mosMemPool_Resize(MosMemPool *pMemPool, UINT32 newNumBlocks);
// Unregisters the pool and frees the region (and a draining old one); a
// STACK pool must have every block back. Waiting requests are left unserved.
void mosMemPool_Destroy(MosMemPool *pMemPool);
// The same, calling pDestroyCK on every free block of a LIST pool first.
void mosMemPool_DestroyEx(MosMemPool *pMemPool, PMosMemPool_DestroyCK pDestroyCK);

// numBlocks.
UINT32 mosMemPool_GetSize(MosMemPool *pMemPool);
// Free blocks now.
UINT32 mosMemPool_GetNumOfFreeEntries(MosMemPool *pMemPool);
// TRUE when no block is free.
BOOL mosMemPool_IsFullyAllocated(MosMemPool *pMemPool);
// Index of the block of the current region that holds pMem (asserted).
UINT32 mosMemPool_IndexFromMem(const MosMemPool *pMemPool, const void *pMem);
// Address of block index (< numBlocks, asserted).
void *mosMemPool_MemByIndex(const MosMemPool *pMemPool, UINT32 index);
// Ends the process when the free structures are corrupt.
void mosMemPool_AssertValid(MosMemPool *pMemPool);
// Debug-query callback: fills the MosMemPool_Query at pData (zeroed first)
// for the pool that embeds pObj.
void mosMemPool_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Layer start and stop of the runtime: page-size properties and the pools'
// debug-query type. MOS_RC__SUCCESS.
Mos_RC mosMemPoolLayer_Init(void *pArg);
void mosMemPoolLayer_Destroy(void);
