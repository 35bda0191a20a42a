/*
 * Hands out fixed-size units carved from larger blocks, adding a block when the free list runs dry
 * and the block limit allows it. Free units are linked through their own memory on one list shared
 * by the blocks, and each carries its block's slot number as the handle the caller later frees it
 * with. A request that meets the limit can wait: a freed unit goes straight to the oldest waiter,
 * and raising the limit serves waiters too. The fastlock guards this state, and waiters' callbacks
 * run after it is released.
 */
#include "mos_dynamic_mem_pool.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define MOS_DYNAMIC_MEM_POOL__LOCK_ID 39

static MosObj_Type mosDynamicMemPoolObjType_G;

// Units hold pointers when free: keep them 8 bytes apart at least.
static UINT32 mosDynamicMemPool_UnitSize(UINT32 unitSize)
{
    if (unitSize < MOS_DYNAMIC_MEM_POOL__MIN_UNIT_SIZE) {
        unitSize = MOS_DYNAMIC_MEM_POOL__MIN_UNIT_SIZE;
    }
    // Rounds up to a multiple of 8: 1001 becomes 1008, and 1008 stays. The sum is 64-bit because a
    // size within 7 of the UINT32 maximum would wrap; the assertion then catches a result that no
    // longer fits.
    UINT64 rounded = ((UINT64)unitSize + 7) / 8 * 8;
    MOS_ASSERT(rounded <= 0xFFFFFFFFULL);
    return (UINT32)rounded;
}

static UINT8 *mosDynamicMemPool_UnitOf(const MosDynamicMemPool_AllocBlock *pBlock, UINT32 unitSize, UINT32 i)
{
    return pBlock->pBlockAlignedStart + (UINT64)i * unitSize;
}

// Writes the list node over the start of the unit, so what the last user stored there is lost.
// Going in at the tail while units are taken from the head means a unit just freed is reused last.
static void mosDynamicMemPool_AppendFree(MosDynamicMemPool *pMemPool, void *pUnit, UINT32 handle)
{
    MosDynamicMemPool_FreeNode *pNode = static_cast<MosDynamicMemPool_FreeNode *>(pUnit);
    pNode->pNext = nullptr;
    pNode->pPrev = nullptr;
    pNode->handle = handle;
    MOS_DLIST__ADD_NODE_AT_TAIL(&pMemPool->freeList, pNode);
}

// Allocates a block into the lowest free slot and appends its units, in
// address order, to the free list. Called with the lock held.
static Mos_RC mosDynamicMemPool_AllocBlockLocked(MosDynamicMemPool *pMemPool)
{
    // Zeroed, so the block's count of units in use starts at 0.
    MosDynamicMemPool_AllocBlock *pBlock = static_cast<MosDynamicMemPool_AllocBlock *>(
        mos_MemCalloc(sizeof(MosDynamicMemPool_AllocBlock), MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pBlock == nullptr) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Could not allocate new MosDynamicMemPool_AllocBlock\n");
        return MOS_RC__NO_RESOURCES;
    }
    UINT64 bytes = (UINT64)pMemPool->unitSize * pMemPool->allocationSize;
    // The extra alignment bytes leave room to move the start up and still fit all units behind it.
    pBlock->pBlock = static_cast<UINT8 *>(
        mos_MemMalloc(bytes + pMemPool->alignment, MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pBlock->pBlock == nullptr) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Could not allocate new block\n");
        // Both failure paths leave the pool as it was: no slot is filled and no unit is listed
        // yet.
        mos_MemFree(pBlock);
        return MOS_RC__NO_RESOURCES;
    }
    UINT8 *pStart = pBlock->pBlock;
    if (pMemPool->alignment != 0) {
        // With alignment 64 and an address 16 past a boundary, the start moves up 48 bytes. On a
        // boundary the inner result is 64, and the outer remainder turns it into 0. This places
        // the first unit; unit i follows i * unitSize bytes later.
        pStart += (pMemPool->alignment - (uintptr_t)pStart % pMemPool->alignment) % pMemPool->alignment;
    }
    pBlock->pBlockAlignedStart = pStart;
    // One past the last unit, not the end of the allocation. The free paths test addresses against
    // this half-open range.
    pBlock->pBlockEnd = pStart + bytes;

    // Slots need not be filled in order, since releasing a block leaves a hole that is reused
    // here.
    UINT32 slot = 0;
    while (slot < pMemPool->allocedNumBlocks && pMemPool->pBlocks[slot] != nullptr) {
        slot++;
    }
    // A slot is free because callers add a block only while numBlocks is below a limit that is
    // itself at most allocedNumBlocks.
    MOS_ASSERT(slot < pMemPool->allocedNumBlocks);
    pMemPool->pBlocks[slot] = pBlock;
    for (UINT32 i = 0; i < pMemPool->allocationSize; i++) {
        mosDynamicMemPool_AppendFree(pMemPool, mosDynamicMemPool_UnitOf(pBlock, pMemPool->unitSize, i), slot);
    }
    pMemPool->numBlocks++;
    return MOS_RC__SUCCESS;
}

static void mosDynamicMemPool_FreeBlockLocked(MosDynamicMemPool *pMemPool, UINT32 slot)
{
    // The block's units must be off the free list already, unless the whole pool is going away.
    // The address freed is the one the allocator returned, not the aligned start.
    MosDynamicMemPool_AllocBlock *pBlock = pMemPool->pBlocks[slot];
    mos_MemFree(pBlock->pBlock);
    mos_MemFree(pBlock);
    pMemPool->pBlocks[slot] = nullptr;
    pMemPool->numBlocks--;
}

// Hands the head of the free list (which must not be empty) to *pBuffer.
static void mosDynamicMemPool_TakeUnitLocked(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pBuffer)
{
    // The node is the buffer itself, so its handle is read here, before the caller can overwrite
    // it. The unit is not cleared.
    MosDynamicMemPool_FreeNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pMemPool->freeList);
    MOS_ASSERT(pNode != nullptr);
    pBuffer->handle = pNode->handle;
    pBuffer->pBuffer = pNode;
    // The two counters move together: numOfAllocations is the sum of the blocks' counters.
    pMemPool->pBlocks[pNode->handle]->counter++;
    pMemPool->numOfAllocations++;
}

// A unit (free, or from a new block) when one can be had; the lock is held.
static BOOL mosDynamicMemPool_GetUnitLocked(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pBuffer,
                                            Mos_RC *pBlockRc)
{
    // FALSE has two meanings, told apart by *pBlockRc: untouched when the block limit is reached,
    // an error when memory ran out. Callers therefore set it to MOS_RC__SUCCESS first.
    if (MOS_DLIST__IS_EMPTY(&pMemPool->freeList)) {
        // Not a test for equality, because the limit can be lowered below the number of blocks
        // that exist. With 5 blocks and a limit of 3, units are still reused but no block is
        // added.
        if (pMemPool->numBlocks >= pMemPool->allowedNumBlocks) {
            return FALSE;
        }
        *pBlockRc = mosDynamicMemPool_AllocBlockLocked(pMemPool);
        if (*pBlockRc != MOS_RC__SUCCESS) {
            return FALSE;
        }
    }
    mosDynamicMemPool_TakeUnitLocked(pMemPool, pBuffer);
    return TRUE;
}

static MosDynamicMemPool_Req *mosDynamicMemPool_ReqOf(MosAsyncObj_Node *pNode)
{
    return MOS_START_OF_STRUCT(pNode, MosDynamicMemPool_Req, asyncObj.node);
}

// Call without the pool's lock. The request is not touched after its callback starts, so the
// callback may reuse it.
static void mosDynamicMemPool_Complete(MosDynamicMemPool_Req *pReq)
{
    pReq->asyncObj.pCK(&pReq->asyncObj);
}

// ---- Creation and destruction ---------------------------------------------

Mos_RC mosDynamicMemPool_Create(MosDynamicMemPool *pMemPool, const char *pName, UINT32 unitSize,
                                UINT32 allocationSize, UINT32 allocedNumBlocks, UINT32 minNumBlocks,
                                UINT32 alignment)
{
    MOS_ASSERT(pMemPool != nullptr);
    MOS_ASSERT(unitSize > 0);
    MOS_ASSERT(allocationSize > 0);
    MOS_ASSERT(allocedNumBlocks > 0);
    MOS_ASSERT(minNumBlocks < allocedNumBlocks);

    // Destroy relies on pBlocks being NULL when the table was never allocated.
    memset(static_cast<void *>(pMemPool), 0, sizeof(*pMemPool));
    pMemPool->unitSize = mosDynamicMemPool_UnitSize(unitSize);
    pMemPool->allocationSize = allocationSize;
    pMemPool->allocedNumBlocks = allocedNumBlocks;
    pMemPool->allowedNumBlocks = allocedNumBlocks;
    pMemPool->minNumBlocks = minNumBlocks;
    pMemPool->alignment = alignment;
    mosFastlock_Create(&pMemPool->fastlock, MOS_DYNAMIC_MEM_POOL__LOCK_ID);
    MOS_DLIST__RESET_LIST(&pMemPool->waiters);
    MOS_DLIST__RESET_LIST(&pMemPool->freeList);
    // Lock, lists and registration come before the first step that can fail, so
    // mosDynamicMemPool_Destroy can undo any failure below.
    mosObjType_RegObj(&mosDynamicMemPoolObjType_G, &pMemPool->obj, pName);

    pMemPool->pBlocks = static_cast<MosDynamicMemPool_AllocBlock **>(mos_MemCalloc(
        (UINT64)allocedNumBlocks * sizeof(MosDynamicMemPool_AllocBlock *), MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pMemPool->pBlocks == nullptr) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Could not allocate memory to support up to %u blocks\n",
                  allocedNumBlocks);
        mosDynamicMemPool_Destroy(pMemPool);
        return MOS_RC__NO_RESOURCES;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    // The pool is already registered, and a debug query reads numBlocks under this lock.
    mosFastlock_Acquire(&pMemPool->fastlock);
    for (UINT32 i = 0; i < minNumBlocks && rc == MOS_RC__SUCCESS; i++) {
        rc = mosDynamicMemPool_AllocBlockLocked(pMemPool);
    }
    mosFastlock_Release(&pMemPool->fastlock);
    if (rc != MOS_RC__SUCCESS) {
        // Also frees the blocks added before the one that failed.
        mosDynamicMemPool_Destroy(pMemPool);
    }
    return rc;
}

void mosDynamicMemPool_Destroy(MosDynamicMemPool *pMemPool)
{
    // Each unit must have been returned. Blocks are freed below without taking the lock, so no
    // other thread may be using the pool.
    MOS_ASSERT(pMemPool->numOfAllocations == 0);
    if (pMemPool->pBlocks != nullptr) {
        for (UINT32 slot = 0; slot < pMemPool->allocedNumBlocks; slot++) {
            if (pMemPool->pBlocks[slot] != nullptr) {
                mosDynamicMemPool_FreeBlockLocked(pMemPool, slot);
            }
        }
        mos_MemFree(pMemPool->pBlocks);
    }
    mosObjType_UnregObj(&mosDynamicMemPoolObjType_G, &pMemPool->obj);
    mosFastlock_Destroy(&pMemPool->fastlock);
    // This empties the free list, whose nodes lay in the freed blocks. It also zeroes
    // allocedNumBlocks, which the assertion in mosDynamicMemPool_AllocWait checks.
    memset(static_cast<void *>(pMemPool), 0, sizeof(*pMemPool));
}

// ---- Allocation and free ----------------------------------------------------

Mos_RC mosDynamicMemPool_AllocWait(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Req *pReq,
                                   MosDynamicMemPool_Buffer *pAllocatedBuffer)
{
    MOS_ASSERT(pAllocatedBuffer != nullptr);
    // Stays NULL when the call fails, and while a request is pending.
    pAllocatedBuffer->pBuffer = nullptr;
    MosFastlockGuard guard(&pMemPool->fastlock);
    MOS_ASSERT(pMemPool->allocedNumBlocks > 0);
    Mos_RC blockRc = MOS_RC__SUCCESS;
    if (mosDynamicMemPool_GetUnitLocked(pMemPool, pAllocatedBuffer, &blockRc)) {
        return MOS_RC__SUCCESS;
    }
    // Running out of memory is reported at once, even with a request given; waiting is for the
    // block limit alone.
    if (blockRc != MOS_RC__SUCCESS) {
        return blockRc;
    }
    if (pReq == nullptr) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Reached max number of blocks cannot allocate\n");
        return MOS_RC__NO_RESOURCES;
    }
    MOS_ASSERT(pReq->asyncObj.pCK != nullptr);
    // The unit is written through this pointer later, so the caller must keep both the buffer
    // record and the request alive until the callback runs.
    pReq->pBuffer = pAllocatedBuffer;
    MOS_DLIST__ADD_NODE_AT_TAIL(&pMemPool->waiters, &pReq->asyncObj.node);
    return MOS_RC__PENDING;
}

Mos_RC mosDynamicMemPool_Alloc(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pAllocatedBuffer)
{
    // Without a request the call cannot return MOS_RC__PENDING.
    return mosDynamicMemPool_AllocWait(pMemPool, nullptr, pAllocatedBuffer);
}

// Returns a unit of block `handle`, or hands it to the oldest waiter, which
// is returned for its callback to be run without the lock.
static MosDynamicMemPool_Req *mosDynamicMemPool_FreeLocked(MosDynamicMemPool *pMemPool, UINT32 handle,
                                                           void *pUnit)
{
    MOS_ASSERT(handle < pMemPool->allocedNumBlocks);
    MosDynamicMemPool_AllocBlock *pBlock = pMemPool->pBlocks[handle];
    MOS_ASSERT(pBlock != nullptr);
    MOS_ASSERT(static_cast<UINT8 *>(pUnit) >= pBlock->pBlockAlignedStart &&
               static_cast<UINT8 *>(pUnit) < pBlock->pBlockEnd);
    // A count of 0 means no unit of this block is handed out, so there is none to return.
    MOS_ASSERT(pBlock->counter != 0);
    // Waiters come before the free list; this keeps the two from both being non-empty once the
    // lock is released.
    MosAsyncObj_Node *pWaiter = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pMemPool->waiters);
    if (pWaiter != nullptr) {
        // The unit stays counted in use: it changes hands.
        MosDynamicMemPool_Req *pReq = mosDynamicMemPool_ReqOf(pWaiter);
        pReq->pBuffer->handle = handle;
        pReq->pBuffer->pBuffer = pUnit;
        return pReq;
    }
    // A block whose count drops to 0 is kept. It merely becomes a candidate for
    // mosDynamicMemPool_ReleaseMemory.
    pBlock->counter--;
    pMemPool->numOfAllocations--;
    mosDynamicMemPool_AppendFree(pMemPool, pUnit, handle);
    return nullptr;
}

Mos_RC mosDynamicMemPool_Free(MosDynamicMemPool *pMemPool, MosDynamicMemPool_Buffer *pFreeBuffer)
{
    MOS_ASSERT(pFreeBuffer != nullptr);
    MOS_ASSERT(pFreeBuffer->pBuffer != nullptr);
    // Carries the served request out of the locked scope. The caller's buffer record is left
    // unchanged, so its pointer must not be used or freed again.
    MosDynamicMemPool_Req *pServed;
    {
        MosFastlockGuard guard(&pMemPool->fastlock);
        pServed = mosDynamicMemPool_FreeLocked(pMemPool, pFreeBuffer->handle, pFreeBuffer->pBuffer);
    }
    if (pServed != nullptr) {
        mosDynamicMemPool_Complete(pServed);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosDynamicMemPool_ScanNFree(MosDynamicMemPool *pMemPool, void *pBuffer)
{
    MosDynamicMemPool_Req *pServed = nullptr;
    {
        MosFastlockGuard guard(&pMemPool->fastlock);
        // For callers that kept the address but not the handle: the slots are searched for the
        // block that contains it, which costs time in proportion to allocedNumBlocks.
        const UINT8 *p = static_cast<const UINT8 *>(pBuffer);
        UINT32 slot = 0;
        for (; slot < pMemPool->allocedNumBlocks; slot++) {
            const MosDynamicMemPool_AllocBlock *pBlock = pMemPool->pBlocks[slot];
            if (pBlock != nullptr && p >= pBlock->pBlockAlignedStart && p < pBlock->pBlockEnd) {
                break;
            }
        }
        // The address lies in no block, and nothing was changed. NULL ends up here too.
        if (slot == pMemPool->allocedNumBlocks) {
            return MOS_RC__INVALID;
        }
        pServed = mosDynamicMemPool_FreeLocked(pMemPool, slot, pBuffer);
    }
    if (pServed != nullptr) {
        mosDynamicMemPool_Complete(pServed);
    }
    return MOS_RC__SUCCESS;
}

// ---- Sizing -------------------------------------------------------------------

Mos_RC mosDynamicMemPool_ReleaseMemory(MosDynamicMemPool *pMemPool, UINT32 numOfBlocksToFree)
{
    MOS_ASSERT(numOfBlocksToFree > 0);
    MosFastlockGuard guard(&pMemPool->fastlock);
    // Stops at the requested number, at the minimum or after the last slot, whichever comes first,
    // and reports success in each case. With 6 blocks, a minimum of 2 and a request for 10, five
    // idle blocks lead to 4 being freed; three idle blocks lead to 3.
    UINT32 numFreed = 0;
    for (UINT32 block = 0; block < pMemPool->allocedNumBlocks && numFreed < numOfBlocksToFree &&
                           pMemPool->numBlocks > pMemPool->minNumBlocks;
         block++) {
        MosDynamicMemPool_AllocBlock *pBlock = pMemPool->pBlocks[block];
        if (pBlock == nullptr || pBlock->counter != 0) {
            continue;
        }
        // With no unit in use, all of the block's units are on the free list. Each must be
        // unlinked before the memory goes, or the list would run through freed memory.
        for (UINT32 i = 0; i < pMemPool->allocationSize; i++) {
            MosDynamicMemPool_FreeNode *pFreeNode = reinterpret_cast<MosDynamicMemPool_FreeNode *>(
                mosDynamicMemPool_UnitOf(pBlock, pMemPool->unitSize, i));
            MOS_ASSERT(pFreeNode->handle == block);
            MOS_DLIST__REMOVE_NODE(&pMemPool->freeList, pFreeNode);
        }
        mosDynamicMemPool_FreeBlockLocked(pMemPool, block);
        numFreed++;
    }
    return MOS_RC__SUCCESS;
}

void mosDynamicMemPool_UpdateMinNumBlocks(MosDynamicMemPool *pMemPool, UINT32 minNumBlocks)
{
    // Under the lock: ReleaseMemory reads the minimum on another thread.
    MosFastlockGuard guard(&pMemPool->fastlock);
    MOS_ASSERT(minNumBlocks <= pMemPool->allocedNumBlocks);
    // Adds and frees nothing: it only moves the floor at which mosDynamicMemPool_ReleaseMemory
    // stops.
    pMemPool->minNumBlocks = minNumBlocks;
}

static void mosDynamicMemPool_GrowSlotsLocked(MosDynamicMemPool *pMemPool, UINT32 newNumSlots)
{
    MosDynamicMemPool_AllocBlock **pNewBlocks = static_cast<MosDynamicMemPool_AllocBlock **>(
        mos_MemRealloc((UINT64)newNumSlots * sizeof(MosDynamicMemPool_AllocBlock *), MOS_MEM__NO_MAX_SIZE,
                       pMemPool->pBlocks, __func__, TRUE));
    MOS_ASSERT(pNewBlocks != nullptr);
    // Reallocation keeps the old entries but leaves the new ones unset, and the search for a free
    // slot recognises one by NULL.
    for (UINT32 slot = pMemPool->allocedNumBlocks; slot < newNumSlots; slot++) {
        pNewBlocks[slot] = nullptr;
    }
    pMemPool->pBlocks = pNewBlocks;
    pMemPool->allocedNumBlocks = newNumSlots;
}

Mos_RC mosDynamicMemPool_UpdateMaxNumBlocks(MosDynamicMemPool *pMemPool, UINT32 newMaxNumBlocks)
{
    // Served requests are collected here so that their callbacks can run after the lock is
    // released, in the order they waited.
    MosAsyncObj_Anchor served;
    MOS_DLIST__RESET_LIST(&served);
    {
        MosFastlockGuard guard(&pMemPool->fastlock);
        MOS_ASSERT(pMemPool->minNumBlocks <= newMaxNumBlocks);
        // The table never shrinks. With 8 slots, a new limit of 4 leaves it at 8, and a limit of
        // 10 grows it to 10.
        if (newMaxNumBlocks > pMemPool->allocedNumBlocks) {
            mosDynamicMemPool_GrowSlotsLocked(pMemPool, newMaxNumBlocks);
        }
        // Lowering the limit frees no block; it stops new ones from being added.
        pMemPool->allowedNumBlocks = newMaxNumBlocks;
        // Requests queue only when no unit is free, and a freed unit goes to a waiter first. A new
        // block breaks this for a moment inside the loop, which runs on until one list is empty or
        // no unit can be had.
        MOS_ASSERT(MOS_DLIST__IS_EMPTY(&pMemPool->waiters) || MOS_DLIST__IS_EMPTY(&pMemPool->freeList));
        while (!MOS_DLIST__IS_EMPTY(&pMemPool->waiters)) {
            // Only looked at, not removed: if no unit can be had, the request keeps its place at
            // the head.
            MosDynamicMemPool_Req *pReq = mosDynamicMemPool_ReqOf(MOS_DLIST__GET_FIRST(&pMemPool->waiters));
            Mos_RC blockRc = MOS_RC__SUCCESS;
            if (!mosDynamicMemPool_GetUnitLocked(pMemPool, pReq->pBuffer, &blockRc)) {
                // Limit reached or out of memory: the remaining requests stay queued and the call
                // still succeeds. With 3 waiters, 2 units per block and room for one more block,
                // two are served and the third waits on.
                break;
            }
            MOS_DLIST__REMOVE_NODE(&pMemPool->waiters, &pReq->asyncObj.node);
            MOS_DLIST__ADD_NODE_AT_TAIL(&served, &pReq->asyncObj.node);
        }
    }
    // Unlinked before the callback: a callback may queue its request again.
    MosAsyncObj_Node *pNode;
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&served)) != nullptr) {
        mosDynamicMemPool_Complete(mosDynamicMemPool_ReqOf(pNode));
    }
    return MOS_RC__SUCCESS;
}

// ---- Inspection -------------------------------------------------------------

UINT32 mosDynamicMemPool_GetUsage(MosDynamicMemPool *pMemPool)
{
    MosFastlockGuard guard(&pMemPool->fastlock);
    return pMemPool->numOfAllocations;
}

void mosDynamicMemPool_GetStats(MosDynamicMemPool *pMemPool, UINT32 *pUsage, UINT32 *pMaxNumBlocks,
                                UINT32 *pMinNumBlocks)
{
    // One hold for all three, so the values belong to the same moment. Outputs passed as NULL are
    // skipped.
    MosFastlockGuard guard(&pMemPool->fastlock);
    if (pUsage != nullptr) {
        *pUsage = pMemPool->numOfAllocations;
    }
    if (pMaxNumBlocks != nullptr) {
        *pMaxNumBlocks = pMemPool->allowedNumBlocks;
    }
    if (pMinNumBlocks != nullptr) {
        *pMinNumBlocks = pMemPool->minNumBlocks;
    }
}

void mosDynamicMemPool_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosDynamicMemPool *pMemPool = MOS_START_OF_STRUCT(pObj, MosDynamicMemPool, obj);
    MosDynamicMemPool_Query *pQuery = static_cast<MosDynamicMemPool_Query *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    mosObj_CopyQueryName(pQuery->name, sizeof(pQuery->name), pName);
    // The counts are read under one hold and so agree with each other; the name comes from the
    // caller and needs no lock.
    MosFastlockGuard guard(&pMemPool->fastlock);
    pQuery->unitSize = pMemPool->unitSize;
    pQuery->allocedNumBlocks = pMemPool->allocedNumBlocks;
    pQuery->allowedNumBlocks = pMemPool->allowedNumBlocks;
    pQuery->minNumBlocks = pMemPool->minNumBlocks;
    pQuery->numBlocks = pMemPool->numBlocks;
    pQuery->allocationSize = pMemPool->allocationSize;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pMemPool->waiters);
}

// ---- Layer ------------------------------------------------------------------

Mos_RC mosDynamicMemPoolLayer_Init(void *pArg)
{
    (void)pArg;
    // The size given here is that of the record the callback zeroes and fills, so both must keep
    // using the same struct. This must run before the first pool is created.
    mosObjType_RegObjType(&mosDynamicMemPoolObjType_G, mosDynamicMemPool_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_MEMPOOL, sizeof(MosDynamicMemPool_Query));
    return MOS_RC__SUCCESS;
}

void mosDynamicMemPoolLayer_Destroy(void)
{
    mosObjType_UnregObjType(&mosDynamicMemPoolObjType_G);
}
