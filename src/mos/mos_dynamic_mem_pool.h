// Growable pools: units of one size handed out from blocks of many units,
// allocated as demand rises up to an allowed number of blocks and given back
// when empty. Units never move: an address stays valid while it is held.
// Free units are reused oldest first. Callers that would rather wait than
// fail queue a request that a later free (or a raised maximum) serves, oldest
// first; request callbacks run after the pool's lock is released.
#pragma once

#include <cstddef>

#include "mos_async_obj.h"
#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// The head of every free unit.
typedef struct _MosDynamicMemPool_FreeNode {
    struct _MosDynamicMemPool_FreeNode *pNext;
    struct _MosDynamicMemPool_FreeNode *pPrev;
    UINT32 handle; // index of the unit's block
} MosDynamicMemPool_FreeNode;
MOS_DLIST__TYPEDEF_ANCHOR(MosDynamicMemPool_Anchor, MosDynamicMemPool_FreeNode);

// The smallest unit: a free unit holds its node.
#define MOS_DYNAMIC_MEM_POOL__MIN_UNIT_SIZE ((UINT32)sizeof(MosDynamicMemPool_FreeNode))
static_assert(MOS_DYNAMIC_MEM_POOL__MIN_UNIT_SIZE == 24);

typedef struct _MosDynamicMemPool_AllocBlock {
    GenericListNode node;      // not linked by the pool
    UINT8 *pBlock;             // memory as allocated
    UINT8 *pBlockAlignedStart; // first unit
    UINT8 *pBlockEnd;          // pBlockAlignedStart + unitSize * allocationSize
    UINT32 counter;            // units of this block in use
} MosDynamicMemPool_AllocBlock;

typedef struct _MosDynamicMemPool {
    MosFastlock_Base fastlock;    // guards everything below
    MosAsyncObj_Anchor waiters;   // MosDynamicMemPool_Req, oldest first
    MosObj obj;                   // debug-query registration; obj.pName is the pool's name
    MosDynamicMemPool_Anchor freeList;
    MosDynamicMemPool_AllocBlock **pBlocks; // allocedNumBlocks slots, NULL where no block is
    UINT32 numBlocks;             // blocks allocated now
    UINT32 allowedNumBlocks;      // most blocks allowed now
    UINT32 allocedNumBlocks;      // slots in pBlocks
    UINT32 minNumBlocks;          // created at once, never released
    UINT32 unitSize;              // bytes per unit
    UINT32 allocationSize;        // units per block
    UINT32 numOfAllocations;      // units in use
    UINT32 alignment;             // of each block's first unit; 0 for none
} MosDynamicMemPool;

// What a caller holds for a unit.
typedef struct _MosDynamicMemPool_Buffer {
    UINT32 handle; // index of the unit's block
    void *pBuffer; // the unit
} MosDynamicMemPool_Buffer;

typedef struct _MosDynamicMemPool_Req {
    MosAsyncObj asyncObj;              // pCK is called once *pBuffer holds a unit
    MosDynamicMemPool_Buffer *pBuffer; // the caller's descriptor
} MosDynamicMemPool_Req;

#define MOS_DYNAMIC_MEM_POOL__QUERY_NAME_LEN 32

// Debug-query record of one pool.
typedef struct _MosDynamicMemPool_Query {
    CHAR_A name[MOS_DYNAMIC_MEM_POOL__QUERY_NAME_LEN]; // not terminated when the name fills it
    UINT32 unitSize;
    UINT32 allocedNumBlocks;
    UINT32 allowedNumBlocks;
    UINT32 minNumBlocks;
    UINT32 numBlocks;
    UINT32 allocationSize;
    UINT32 waiters;
} MOS_PACKED MosDynamicMemPool_Query;
static_assert(sizeof(MosDynamicMemPool_Query) == 60);
static_assert(offsetof(MosDynamicMemPool_Query, unitSize) == 32);
static_assert(offsetof(MosDynamicMemPool_Query, allocedNumBlocks) == 36);
static_assert(offsetof(MosDynamicMemPool_Query, allowedNumBlocks) == 40);
static_assert(offsetof(MosDynamicMemPool_Query, minNumBlocks) == 44);
static_assert(offsetof(MosDynamicMemPool_Query, numBlocks) == 48);
static_assert(offsetof(MosDynamicMemPool_Query, allocationSize) == 52);
static_assert(offsetof(MosDynamicMemPool_Query, waiters) == 56);

// Creates a pool of at most allocedNumBlocks blocks of allocationSize units
// and allocates minNumBlocks (< allocedNumBlocks) of them. Units are at least
// MOS_DYNAMIC_MEM_POOL__MIN_UNIT_SIZE bytes and a whole number of 8 bytes
// apart. The pool is registered for debug queries (the layer must be up);
// pName (may be NULL) must outlive it. MOS_RC__SUCCESS, or
// MOS_RC__NO_RESOURCES with nothing left allocated or registered.
Mos_RC mosDynamicMemPool_Create(MosDynamicMemPool *pMemPool, const char *pName, UINT32 unitSize,
                                UINT32 allocationSize, UINT32 allocedNumBlocks, UINT32 minNumBlocks,
                                UINT32 alignment);
// Fills *pAllocatedBuffer with a unit: MOS_RC__SUCCESS. When none can be had:
// with pReq, the request is queued (its callback runs once the descriptor
// holds a unit) and MOS_RC__PENDING returned; else MOS_RC__NO_RESOURCES.
// MOS_RC__NO_RESOURCES also when a new block cannot be allocated.
Mos_RC mosDynamicMemPool_AllocWait(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Req *pReq,
                                   MosDynamicMemPool_Buffer *pAllocatedBuffer);
// mosDynamicMemPool_AllocWait without a request.
Mos_RC mosDynamicMemPool_Alloc(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pAllocatedBuffer);
// Returns the unit *pFreeBuffer describes (to the oldest waiter when one
// waits); MOS_RC__SUCCESS.
Mos_RC mosDynamicMemPool_Free(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pFreeBuffer);
// Returns a unit known only by its address; MOS_RC__INVALID (nothing
// changed) when no block holds it.
Mos_RC mosDynamicMemPool_ScanNFree(MosDynamicMemPool *pMemPool, void *pBuffer);
// Frees up to numOfBlocksToFree blocks without units in use, keeping at
// least minNumBlocks; MOS_RC__SUCCESS.
Mos_RC mosDynamicMemPool_ReleaseMemory(MosDynamicMemPool *pMemPool, UINT32 numOfBlocksToFree);
// Sets the minimum (at most allocedNumBlocks); creates no block.
void mosDynamicMemPool_UpdateMinNumBlocks(MosDynamicMemPool *pMemPool, UINT32 minNumBlocks);
// Sets the most blocks allowed (at least minNumBlocks), growing the slot
// array when needed (failure ends the process), and serves waiting requests
// from free units and new blocks; MOS_RC__SUCCESS.
Mos_RC mosDynamicMemPool_UpdateMaxNumBlocks(MosDynamicMemPool *pMemPool, UINT32 newMaxNumBlocks);
// Units in use.
UINT32 mosDynamicMemPool_GetUsage(MosDynamicMemPool *pMemPool);
// Units in use, allowed blocks and minimum blocks into the outputs given.
void mosDynamicMemPool_GetStats(MosDynamicMemPool *pMemPool, UINT32 *pUsage, UINT32 *pMaxNumBlocks,
                                UINT32 *pMinNumBlocks);
// Unregisters the pool and frees every block; no unit may be in use.
void mosDynamicMemPool_Destroy(MosDynamicMemPool *pMemPool);
// Debug-query callback: fills the MosDynamicMemPool_Query at pData (zeroed
// first) for the pool that embeds pObj.
void mosDynamicMemPool_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Layer start and stop of the runtime: the pools' debug-query type.
// MOS_RC__SUCCESS.
Mos_RC mosDynamicMemPoolLayer_Init(void *pArg);
void mosDynamicMemPoolLayer_Destroy(void);
