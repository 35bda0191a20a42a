/*
 * Hands out equal blocks from a preallocated region and takes them back, through either a linked
 * list or an array of pointers. Creation computes the layout, allocates the region, builds the
 * free mechanism and registers the pool. Allocation and free then move blocks under the pool's
 * fast lock, and a freed block goes straight to the oldest waiter if there is one. A resize swaps
 * in a new region and counts down the blocks still out of the old one. Drained regions are freed
 * and waiter callbacks run after the lock is released. The layer must be initialised before the
 * first pool is created.
 */
#include "mos_mem_pool.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define MOS_MEM_POOL__LOCK_ID 38
// Regions above this size are worth a line in the trace.
#define MOS_MEM_POOL__BIG_REGION_BYTES 1048576ULL

// Shared by all pools: each registers under this type on creation and leaves it on destruction.
static MosObj_Type mosMemPoolObjType_G;

static const char *mosMemPool_Name(const MosMemPool *pMemPool)
{
    return pMemPool->obj.pName != nullptr ? pMemPool->obj.pName : "No name";
}

// ---- Region layout ------------------------------------------------------

static UINT64 mosMemPool_GuardSize(const MosMemPool *pMemPool)
{
    // Zero without guard pages, so the address formulas below serve both layouts without a special
    // case.
    return pMemPool->bGuardPage ? mos_PageSize() : 0;
}

// Distance from one block to the next: the block, and the guard page in
// front of the next one.
static UINT64 mosMemPool_Stride(const MosMemPool *pMemPool)
{
    return pMemPool->blockSizeInBytes + mosMemPool_GuardSize(pMemPool);
}

static UINT64 mosMemPool_RegionSize(const MosMemPool *pMemPool, UINT32 numBlocks)
{
    // Computed in 64 bits: 1,048,576 blocks with a stride of 8192 bytes need 8 GiB, which a UINT32
    // could not hold.
    return (UINT64)numBlocks * mosMemPool_Stride(pMemPool);
}

static UINT8 *mosMemPool_AlignUp(UINT8 *p, UINT32 alignment)
{
    // 0 means no alignment was asked for; it must leave here, before the modulo below would divide
    // by zero.
    if (alignment == 0) {
        return p;
    }
    uintptr_t addr = (uintptr_t)p;
    // The outer modulo keeps an aligned address where it is. With alignment 64, address 0x1010 has
    // remainder 16 and moves 48 bytes to 0x1040, while 0x1040 gives (64 - 0) % 64 = 0. The
    // alignment need not be a power of two.
    return p + (alignment - addr % alignment) % alignment;
}

static UINT8 *mosMemPool_GuardPageOf(const MosMemPool *pMemPool, UINT32 index)
{
    // Start of the stride that belongs to this block. Without guard pages this is the block
    // itself, so callers that change page protection must check bGuardPage first.
    return pMemPool->pMemAlignedStart + (UINT64)index * mosMemPool_Stride(pMemPool);
}

void *mosMemPool_MemByIndex(const MosMemPool *pMemPool, UINT32 index)
{
    MOS_ASSERT(index < pMemPool->numBlocks);
    // With 4096-byte pages and blocks, the stride is 8192 and block 1 starts at offset 8192 + 4096
    // = 12288.
    return mosMemPool_GuardPageOf(pMemPool, index) + mosMemPool_GuardSize(pMemPool);
}

UINT32 mosMemPool_IndexFromMem(const MosMemPool *pMemPool, const void *pMem)
{
    // pMem may point anywhere inside a block, as the division drops the remainder: with a stride
    // of 8192, offsets 12288 and 16383 both give index 1. Only the current region is considered,
    // so a block still out from before a resize fails the assertion.
    const UINT8 *p = static_cast<const UINT8 *>(pMem);
    MOS_ASSERT(p >= pMemPool->pMemAlignedStart && p < pMemPool->pMemEnd);
    UINT64 index = (UINT64)(p - pMemPool->pMemAlignedStart) / mosMemPool_Stride(pMemPool);
    MOS_ASSERT(index < pMemPool->numBlocks);
    return (UINT32)index;
}

static BOOL mosMemPool_InRegion(const void *pBlock, const UINT8 *pStart, const UINT8 *pEnd)
{
    const UINT8 *p = static_cast<const UINT8 *>(pBlock);
    // The end is exclusive. When no old region exists both bounds are NULL and nothing matches, so
    // callers need no separate test.
    return p >= pStart && p < pEnd;
}

// Allocates a region for numBlocks blocks and lays it out; NULL when memory
// is short (the pool is then unchanged). The region comes zeroed: a large
// one is a fresh mapping, whose pages cost nothing until a block is used, so
// a pool whose blocks must start zeroed needs no pass that would touch them
// all (on a virtual machine each first touch of a page is a fault that can
// cost tens of microseconds).
static UINT8 *mosMemPool_AllocRegion(const MosMemPool *pMemPool, UINT32 numBlocks)
{
    // The extra alignment bytes make room for moving the start up, which takes at most alignment -
    // 1 bytes; without them the last block could run past the allocation.
    UINT64 size = mosMemPool_RegionSize(pMemPool, numBlocks) + pMemPool->alignment;
    return static_cast<UINT8 *>(mos_MemCalloc(size, MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
}

static void mosMemPool_UseRegion(MosMemPool *pMemPool, UINT8 *pMem, UINT32 numBlocks)
{
    // The unaligned address is kept because that is the one mos_MemFree must get. This step
    // overwrites the previous region's bounds and leaves the free mechanism alone, so a resize
    // saves the bounds first and rebuilds the mechanism afterwards.
    pMemPool->pMem = pMem;
    pMemPool->pMemAlignedStart = mosMemPool_AlignUp(pMem, pMemPool->alignment);
    pMemPool->numBlocks = numBlocks;
    pMemPool->pMemEnd = pMemPool->pMemAlignedStart + mosMemPool_RegionSize(pMemPool, numBlocks);
}

static void mosMemPool_SetGuardPages(MosMemPool *pMemPool, BOOL bAccessible)
{
    // Needed for correctness, not just speed: without guard pages the computed address is the
    // block itself, and protecting it would make the pool's own memory inaccessible.
    if (!pMemPool->bGuardPage) {
        return;
    }
    for (UINT32 i = 0; i < pMemPool->numBlocks; i++) {
        UINT8 *pGuard = mosMemPool_GuardPageOf(pMemPool, i);
        if (bAccessible) {
            mos_MarkPageAvailable(pGuard);
        } else {
            mos_MarkPageNotAvailable(pGuard);
        }
    }
}

// ---- Free mechanisms ----------------------------------------------------

static void mosMemPool_BuildList(MosMemPool *pMemPool, BOOL bLockHeld)
{
    // Blocks are appended in address order, so a new LIST pool hands out the lowest address first.
    // Each block is written here, which means that building the list touches the whole pool; a
    // STACK pool avoids that.
    MOS_SLIST__RESET_LIST(&pMemPool->freeList);
    for (UINT32 i = 0; i < pMemPool->numBlocks; i++) {
        void *pBlock = mosMemPool_MemByIndex(pMemPool, i);
        // Runs before each block, whether or not there is an init callback. During a resize
        // bLockHeld is TRUE, and the callback must then not call pool functions that take the
        // lock.
        if (pMemPool->pYieldCK != nullptr) {
            pMemPool->pYieldCK(pMemPool, bLockHeld);
        }
        if (pMemPool->pInitCK != nullptr) {
            pMemPool->pInitCK(pBlock, pMemPool->blockSizeInBytes);
            UINT64 head;
            // Copied rather than read through a UINT64 pointer, since the block size and alignment
            // need not be multiples of 8. A nonzero value is only reported, and building goes on.
            memcpy(&head, pBlock, sizeof(head));
            if (head != 0) {
                MOS_ERROR(MOS_COMP_MEMPOOL, "ASSERT condition (%s) failed.\n", "(*(PUINT64)pBlock == 0)");
            }
        }
        // Whatever an init callback left there, the link overwrites it.
        MosMemPool_Block *pNode = static_cast<MosMemPool_Block *>(pBlock);
        pNode->pNext = nullptr;
        MOS_SLIST__ADD_NODE_AT_TAIL(&pMemPool->freeList, pNode);
    }
}

// The last block ends up on top, so the stack hands out the highest address
// first.
static void mosMemPool_BuildStack(MosMemPool *pMemPool, void **pStackArray)
{
    UINT32 numBlocks = pMemPool->numBlocks;
    for (UINT32 i = 0; i < numBlocks; i++) {
        // With 4 blocks, block 0 goes to slot 3 and block 3 to slot 0, the slot that is handed out
        // first. Only the pointer array is written, so the blocks stay untouched.
        pStackArray[numBlocks - 1 - i] = mosMemPool_MemByIndex(pMemPool, i);
    }
    pMemPool->freeStack.pFreeStackArray = pStackArray;
    pMemPool->freeStack.nextFreeobject = 0;
}

static void **mosMemPool_AllocStackArray(UINT32 numBlocks, BOOL bCanFail)
{
    // Creation passes FALSE for bCanFail because it returns nothing to its caller; a resize passes
    // TRUE and backs out on NULL.
    return static_cast<void **>(
        mos_MemMalloc((UINT64)numBlocks * sizeof(void *), MOS_MEM__NO_MAX_SIZE, __func__, bCanFail));
}

static UINT32 mosMemPool_FreeCountLocked(const MosMemPool *pMemPool)
{
    // The union holds either the list or the stack, so freeHandlingType must be tested before
    // either member is read. Callers hold the pool's lock.
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        return MOS_SLIST__GET_COUNT(&pMemPool->freeList);
    }
    // With 4 blocks and nextFreeobject at 3, three blocks are out and one is free.
    return pMemPool->numBlocks - pMemPool->freeStack.nextFreeobject;
}

// A free block, or NULL when none is left. Inline: it is most of an
// allocation.
static inline void *mosMemPool_TakeFree(MosMemPool *pMemPool)
{
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        return MOS_SLIST__REMOVE_NODE_AT_HEAD(&pMemPool->freeList);
    }
    MosMemPool_StackMechanism *pStack = &pMemPool->freeStack;
    // All blocks are out. The test must come before the read below, which would otherwise go past
    // the end of the array.
    if (pStack->nextFreeobject == pMemPool->numBlocks) {
        return nullptr;
    }
    // The slot keeps its old pointer after the increment. Slots below nextFreeobject are therefore
    // stale and must not be read as free blocks; later frees overwrite them.
    return pStack->pFreeStackArray[pStack->nextFreeobject++];
}

// A block returned twice would be handed to two owners: the free list would
// link the block to itself, the stack would hold it twice. Always caught: a
// free count that would pass numBlocks, and a block that is already the
// head of the list (the self-loop) or the top of the stack. Debug builds also look for the block among the free
// ones, which catches every repeat.
static BOOL mosMemPool_IsFreedTwice(const MosMemPool *pMemPool, const void *pBlock)
{
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        const MosMemPool_Anchor *pList = &pMemPool->freeList;
        if (pList->pFirst == pBlock || MOS_SLIST__GET_COUNT(pList) >= pMemPool->numBlocks) {
            return TRUE;
        }
#ifndef NDEBUG
        // Takes time proportional to the number of free blocks, with the pool's lock held, so
        // frees in debug builds slow down as the pool empties of users.
        for (const MosMemPool_Block *pNode = pList->pFirst;
             pNode != nullptr && pNode != MOS_SLIST__LAST_NODE; pNode = pNode->pNext) {
            if (pNode == pBlock) {
                return TRUE;
            }
        }
#endif
        return FALSE;
    }
    const MosMemPool_StackMechanism *pStack = &pMemPool->freeStack;
    // nextFreeobject 0 means that all blocks are already back, and one more free would wrap the
    // index to 4294967295. The bound in the second half matters when all blocks are out:
    // nextFreeobject then equals numBlocks and there is no top slot to read.
    if (pStack->nextFreeobject == 0 ||
        (pStack->nextFreeobject < pMemPool->numBlocks && pStack->pFreeStackArray[pStack->nextFreeobject] == pBlock)) {
        return TRUE;
    }
#ifndef NDEBUG
    for (UINT32 i = pStack->nextFreeobject; i < pMemPool->numBlocks; i++) {
        if (pStack->pFreeStackArray[i] == pBlock) {
            return TRUE;
        }
    }
#endif
    return FALSE;
}

static inline void mosMemPool_PutFree(MosMemPool *pMemPool, void *pBlock)
{
    // Must run before anything is linked or stored, because the checks compare the block with the
    // free mechanism as it was before this free.
    if (MOS_UNLIKELY(mosMemPool_IsFreedTwice(pMemPool, pBlock))) {
        MOS_ERROR(MOS_COMP_MEMPOOL, "MemPool '%s': block %p is freed twice\n", mosMemPool_Name(pMemPool), pBlock);
        MOS_PANIC("memory pool block freed twice");
    }
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        MosMemPool_Block *pNode = static_cast<MosMemPool_Block *>(pBlock);
        pNode->pNext = nullptr;
        // Adding at the head, where blocks are also taken, is what makes the most recently freed
        // block the next one out.
        MOS_SLIST__ADD_NODE_AT_HEAD(&pMemPool->freeList, pNode);
        return;
    }
    MosMemPool_StackMechanism *pStack = &pMemPool->freeStack;
    // Mirror of the increment in mosMemPool_TakeFree. With nextFreeobject at 2, the block goes
    // into slot 1 and is the next one handed out.
    pStack->pFreeStackArray[--pStack->nextFreeobject] = pBlock;
}

// The oldest waiter, unlinked and holding pBlock; NULL when none waits.
static MosMemPool_Req *mosMemPool_ServeOldest(MosMemPool *pMemPool, void *pBlock)
{
    // Unlinking under the lock gives the request to exactly one thread, which then has to complete
    // it.
    MosAsyncObj_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pMemPool->waiters);
    if (pNode == nullptr) {
        return nullptr;
    }
    MosMemPool_Req *pReq = MOS_START_OF_STRUCT(pNode, MosMemPool_Req, asyncObj.node);
    // Stored before the callback can run, so the callback finds its block in the request.
    pReq->pMem = pBlock;
    return pReq;
}

static void mosMemPool_Complete(MosMemPool_Req *pReq)
{
    // Called without the pool's lock. The request belongs to its owner again from here on, and the
    // callback may reuse or free it, so callers do not touch it afterwards.
    pReq->asyncObj.pCK(&pReq->asyncObj);
}

// ---- Creation and destruction ---------------------------------------------

void mosMemPool_CreateEx(MosMemPool *pMemPool, const char *pName, PMosMemPool_YieldCK pYieldCK,
                         PMosMemPool_InitCK pInitCK, UINT32 blockSizeInBytes, UINT32 numBlocks,
                         UINT32 alignment, BOOL bGuardPage, MosMempool_FreeHandlingType freeHandlingType)
{
    MOS_ASSERT(pMemPool != nullptr);
    MOS_ASSERT(blockSizeInBytes >= sizeof(MosMemPool_Block));
    MOS_ASSERT(numBlocks > 0);
    if (freeHandlingType >= MOS_TIMER__FREE_HANDLER_LAST) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Illegal freeHandlingType %d\n", (int)freeHandlingType);
        MOS_PANIC("Illegal freeHandlingType");
    }
    // An init callback runs while the list is built, and a STACK pool has no such pass, so the
    // callback would never be called.
    MOS_ASSERT((freeHandlingType != MOS_TIMER__FREE_HANDLER_STACK) || (pInitCK == nullptr));

    // Gives the starting state that later code relies on: no old region, not ready, and no blocks
    // out. The settings must be stored after it and before the layout helpers, which read them.
    memset(static_cast<void *>(pMemPool), 0, sizeof(*pMemPool));
    pMemPool->freeHandlingType = freeHandlingType;
    pMemPool->pYieldCK = pYieldCK;
    pMemPool->pInitCK = pInitCK;
    pMemPool->blockSizeInBytes = blockSizeInBytes;
    pMemPool->bGuardPage = bGuardPage;
    pMemPool->alignment = alignment;
    pMemPool->obj.pName = pName;
    if (bGuardPage) {
        UINT32 pageSize = mos_PageSize();
        // A block of 6000 bytes with 4096-byte pages leaves 1904 and is refused: the guard page
        // after it would start in the middle of a page.
        UINT32 tmpBlockSizeInBytes = blockSizeInBytes % pageSize;
        MOS_ASSERT(tmpBlockSizeInBytes == 0);
        // Raised before the region is allocated, because the allocation adds the alignment as
        // slack. An alignment of 64 becomes 4096 with 4096-byte pages; one of 6144 is kept and
        // fails the assertion below.
        if (pMemPool->alignment < pageSize) {
            pMemPool->alignment = pageSize;
        }
        // Guard pages are protected page by page: they must start on one.
        MOS_ASSERT(pMemPool->alignment % pageSize == 0);
    }
    mosFastlock_Create(&pMemPool->fastlock, MOS_MEM_POOL__LOCK_ID);
    MOS_DLIST__RESET_LIST(&pMemPool->waiters);

    // The same sum that mosMemPool_AllocRegion makes, repeated for the trace. The megabytes are
    // rounded down, so 2.5 MB is shown as 2.
    UINT64 allocSize = mosMemPool_RegionSize(pMemPool, numBlocks) + pMemPool->alignment;
    if (allocSize > MOS_MEM_POOL__BIG_REGION_BYTES) {
        MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_MED, "Allocate %u MB, for memory pool %s\n",
                  (UINT32)(allocSize / MOS_MEM_POOL__BIG_REGION_BYTES), mosMemPool_Name(pMemPool));
    }
    UINT8 *pMem = mosMemPool_AllocRegion(pMemPool, numBlocks);
    MOS_ASSERT_DESC(pMem != nullptr, "pMemPool->pMem != NULL");
    mosMemPool_UseRegion(pMemPool, pMem, numBlocks);
    if (freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        mosMemPool_BuildList(pMemPool, FALSE);
    } else {
        mosMemPool_BuildStack(pMemPool, mosMemPool_AllocStackArray(numBlocks, FALSE));
    }
    mosMemPool_SetGuardPages(pMemPool, FALSE);
    pMemPool->bIsReadyToUse = TRUE;
    // Last, because a debug query may reach the pool once it is registered, and the query takes
    // the lock and reads the counts set up above.
    mosObjType_RegObj(&mosMemPoolObjType_G, &pMemPool->obj, pName);
}

void mosMemPool_Create(MosMemPool *pMemPool, UINT32 blockSizeInBytes, UINT32 numBlocks, UINT32 alignment)
{
    mosMemPool_CreateEx(pMemPool, nullptr, nullptr, nullptr, blockSizeInBytes, numBlocks, alignment, FALSE,
                        MOS_TIMER__FREE_HANDLER_LIST);
}

void mosMemPool_DestroyEx(MosMemPool *pMemPool, PMosMemPool_DestroyCK pDestroyCK)
{
    // Runs without the lock, so no other thread may still be using the pool. Blocks of a LIST pool
    // that are still out become invalid with the region, and so do those of an old region.
    MOS_ASSERT(pMemPool != nullptr);
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        if (pDestroyCK != nullptr) {
            // The callback may write over the link: read it first.
            MosMemPool_Block *pNext = nullptr;
            for (MosMemPool_Block *pNode = MOS_SLIST__GET_FIRST(&pMemPool->freeList); pNode != nullptr;
                 pNode = pNext) {
                pNext = MOS_SLIST__GET_NEXT(pNode);
                if (pMemPool->pYieldCK != nullptr) {
                    pMemPool->pYieldCK(pMemPool, FALSE);
                }
                // Sees free blocks only; a block that is still out gets no callback.
                pDestroyCK(pNode);
            }
        }
    } else {
        // nextFreeobject counts the blocks that are out, so 0 means that all blocks of the current
        // region are back.
        MOS_ASSERT(pMemPool->freeStack.nextFreeobject == 0);
        mos_MemFree(pMemPool->freeStack.pFreeStackArray);
    }
    // Must come before the region is freed: otherwise the memory would go back to the allocator
    // with inaccessible pages in it, and its next user would fault.
    mosMemPool_SetGuardPages(pMemPool, TRUE);
    // The debug query reads the pool through its lock, so the pool leaves the registry before the
    // lock and the fields go away.
    mosObjType_UnregObj(&mosMemPoolObjType_G, &pMemPool->obj);
    mos_MemFree(pMemPool->pMem);
    mos_MemFree(pMemPool->pOldMem);
    mosFastlock_Destroy(&pMemPool->fastlock);
    memset(static_cast<void *>(pMemPool), 0, sizeof(*pMemPool));
}

void mosMemPool_Destroy(MosMemPool *pMemPool)
{
    mosMemPool_DestroyEx(pMemPool, nullptr);
}

// ---- Allocation and free ----------------------------------------------------

Mos_RC mosMemPool_Alloc(MosMemPool *pMemPool, void **ppAllocated, MosMemPool_Req *pReq, BOOL bWait)
{
    MosFastlockGuard guard(&pMemPool->fastlock);
    // A pool that is not ready counts as having no free block, so the request fails or waits like
    // one that met an empty pool.
    void *pBlock = pMemPool->bIsReadyToUse ? mosMemPool_TakeFree(pMemPool) : nullptr;
    if (pBlock != nullptr) {
        if (ppAllocated != nullptr) {
            // In a LIST pool these bytes still hold the link to the next free block. The rest of a
            // reused block keeps what its previous user left there.
            memset(pBlock, 0, sizeof(MosMemPool_Block));
            *ppAllocated = pBlock;
        }
        if (pReq != nullptr) {
            pReq->pMem = pBlock;
        }
        // The request's callback is not called on this path; the caller already has its block.
        return MOS_RC__SUCCESS;
    }
    if (!bWait) {
        return MOS_RC__NO_RESOURCES;
    }
    MOS_ASSERT(pReq != nullptr);
    MOS_ASSERT(pReq->asyncObj.pCK != nullptr);
    // The request must stay valid until its callback runs. That can happen on another thread
    // before this call returns, since the lock is released on the way out. *ppAllocated is not
    // written for a waiter, which finds its block in pReq->pMem.
    MOS_DLIST__ADD_NODE_AT_TAIL(&pMemPool->waiters, &pReq->asyncObj.node);
    return MOS_RC__PENDING;
}

Mos_RC mosMemPool_AllocNoWait(MosMemPool *pMemPool, void **ppAllocated)
{
    return mosMemPool_Alloc(pMemPool, ppAllocated, nullptr, FALSE);
}

// A block the pool cannot take back is reported and then left alone: linking
// it would corrupt the free mechanism.
void mosMemPool_Free(MosMemPool *pMemPool, void *pBlock)
{
    if (pBlock == nullptr) {
        MOS_ERROR(MOS_COMP_MEMPOOL, "ASSERT condition (%s) failed.\n", "pBlock != ((void *)0)");
        return;
    }
    // These carry the work out of the locked scope: at most one of them is set, and it is dealt
    // with once the lock is free.
    MosMemPool_Req *pServed = nullptr;
    UINT8 *pDrainedRegion = nullptr;
    {
        MosFastlockGuard guard(&pMemPool->fastlock);
        // Only a resize, under this lock, makes the pool not ready.
        if (!pMemPool->bIsReadyToUse) {
            MOS_ERROR(MOS_COMP_MEMPOOL, "MemPool '%s' is in invalid state, pBlock %p, OldMem %p, freeHandlingType %d\n",
                      mosMemPool_Name(pMemPool), pBlock, (void *)pMemPool->pOldMem, (int)pMemPool->freeHandlingType);
            MOS_PANIC("MemPool is in invalid state");
        }
        if (mosMemPool_InRegion(pBlock, pMemPool->pMem, pMemPool->pMemEnd)) {
            // The block passes directly to the waiter, so the free count does not change and no
            // other thread can take the block in between.
            pServed = mosMemPool_ServeOldest(pMemPool, pBlock);
            if (pServed == nullptr) {
                mosMemPool_PutFree(pMemPool, pBlock);
            }
        } else if (mosMemPool_InRegion(pBlock, pMemPool->pOldMem, pMemPool->pOldMemEnd)) {
            MOS_ASSERT(pMemPool->oldNumAllocatedBlocks > 0);
            // A block of the old region is only counted, never reused or given to a waiter, since
            // its region is about to go. Clearing the pointers at zero also lets the next resize
            // start.
            if (--pMemPool->oldNumAllocatedBlocks == 0) {
                pDrainedRegion = pMemPool->pOldMem;
                pMemPool->pOldMem = nullptr;
                pMemPool->pOldMemEnd = nullptr;
            }
        } else {
            MOS_ERROR(MOS_COMP_MEMPOOL, "ASSERT condition (%s) failed.\n",
                      "(pBlock >= pMemPool->pMem && pBlock < pMemPool->pMemEnd) || "
                      "(pBlock >= pMemPool->pOldMem && pBlock < pMemPool->pOldMemEnd)");
        }
    }
    if (MOS_UNLIKELY(pDrainedRegion != nullptr)) {
        mos_MemFree(pDrainedRegion);
    }
    if (pServed != nullptr) {
        // Outside the lock, so that the callback can allocate from or free to this same pool.
        mosMemPool_Complete(pServed);
    }
}

// ---- Resize ---------------------------------------------------------------

// Serves waiters from the free blocks, oldest first; the lock (held on entry
// and on return) is released around each callback.
static void mosMemPool_ServeWaitersLocked(MosMemPool *pMemPool)
{
    while (!MOS_DLIST__IS_EMPTY(&pMemPool->waiters)) {
        void *pBlock = mosMemPool_TakeFree(pMemPool);
        if (pBlock == nullptr) {
            return;
        }
        // Cannot be NULL: the list was found non-empty and the lock has been held since.
        MosMemPool_Req *pReq = mosMemPool_ServeOldest(pMemPool, pBlock);
        mosFastlock_Release(&pMemPool->fastlock);
        mosMemPool_Complete(pReq);
        // The caller's guard releases the lock when it ends, so it must be held again here. Other
        // threads may have changed the pool meanwhile, which is why the loop tests the waiters and
        // takes a block afresh each round.
        mosFastlock_Acquire(&pMemPool->fastlock);
    }
}

Mos_RC mosMemPool_Resize(MosMemPool *pMemPool, UINT32 newNumBlocks)
{
    MOS_ASSERT(newNumBlocks > 0);
    UINT8 *pDrainedRegion = nullptr;
    void **pOldStackArray = nullptr;
    {
        MosFastlockGuard guard(&pMemPool->fastlock);
        const char *pName = mosMemPool_Name(pMemPool);
        // Tested first, so asking for the present size succeeds even with guard pages or while an
        // old region drains.
        if (newNumBlocks == pMemPool->numBlocks) {
            MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_MED, "same size resize for memory pool %s\n", pName);
            return MOS_RC__SUCCESS;
        }
        if (pMemPool->bGuardPage) {
            MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Resize is not supported with guard page for mem pool %s\n",
                      pName);
            return MOS_RC__INVALID;
        }
        // The pool can track one old region. A second resize would overwrite its bounds, and
        // blocks still out of it could no longer be recognised when freed.
        if (pMemPool->pOldMem != nullptr) {
            MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "Resize is progress for memory pool %s\n", pName);
            return MOS_RC__BUSY;
        }
        if (!pMemPool->bIsReadyToUse) {
            MOS_TRACE(MOS_COMP_MEMPOOL, MOS_FREQ_LOW, "MemPool %s is in use, Resize is forbidden\n", pName);
            return MOS_RC__BUSY;
        }
        BOOL bStack = pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_STACK;
        // Both allocations are made before any field changes, so a failure leaves the pool as it
        // was. The lock is held meanwhile, and other users of the pool wait.
        void **pNewStackArray = bStack ? mosMemPool_AllocStackArray(newNumBlocks, TRUE) : nullptr;
        UINT8 *pNewMem = mosMemPool_AllocRegion(pMemPool, newNumBlocks);
        if (pNewMem == nullptr || (bStack && pNewStackArray == nullptr)) {
            mos_MemFree(pNewMem);
            mos_MemFree(pNewStackArray);
            return MOS_RC__NO_RESOURCES;
        }

        // Free blocks of the old region are abandoned; only those out come back.
        pMemPool->oldNumAllocatedBlocks = pMemPool->numBlocks - mosMemPool_FreeCountLocked(pMemPool);
        // The count above and these bounds must be taken before mosMemPool_UseRegion replaces
        // them. With 8 blocks of which 5 are free, the count is 3, and the third old block to
        // return releases the region.
        pMemPool->pOldMem = pMemPool->pMem;
        pMemPool->pOldMemEnd = pMemPool->pMemEnd;
        pMemPool->bIsReadyToUse = FALSE;
        mosMemPool_UseRegion(pMemPool, pNewMem, newNumBlocks);
        if (bStack) {
            // Saved first because mosMemPool_BuildStack overwrites the pointer. The old array is
            // not needed while the region drains, as old blocks are only counted.
            pOldStackArray = pMemPool->freeStack.pFreeStackArray;
            mosMemPool_BuildStack(pMemPool, pNewStackArray);
        } else {
            mosMemPool_BuildList(pMemPool, TRUE);
        }
        pMemPool->bIsReadyToUse = TRUE;
        // With no block out, no later free would ever bring the count to zero, so the old region
        // is detached here.
        if (pMemPool->oldNumAllocatedBlocks == 0) {
            pDrainedRegion = pMemPool->pOldMem;
            pMemPool->pOldMem = nullptr;
            pMemPool->pOldMemEnd = nullptr;
        }
        // The new region starts with all its blocks free, so requests that queued on the exhausted
        // pool can be served now instead of waiting for a free.
        mosMemPool_ServeWaitersLocked(pMemPool);
    }
    mos_MemFree(pOldStackArray);
    mos_MemFree(pDrainedRegion);
    return MOS_RC__SUCCESS;
}

// ---- Inspection -------------------------------------------------------------

UINT32 mosMemPool_GetSize(MosMemPool *pMemPool)
{
    // A resize changes numBlocks under this lock.
    MosFastlockGuard guard(&pMemPool->fastlock);
    return pMemPool->numBlocks;
}

UINT32 mosMemPool_GetNumOfFreeEntries(MosMemPool *pMemPool)
{
    MosFastlockGuard guard(&pMemPool->fastlock);
    return mosMemPool_FreeCountLocked(pMemPool);
}

BOOL mosMemPool_IsFullyAllocated(MosMemPool *pMemPool)
{
    // A snapshot: another thread may free or allocate a block before the caller acts on the
    // answer.
    return mosMemPool_GetNumOfFreeEntries(pMemPool) == 0;
}

void mosMemPool_AssertValid(MosMemPool *pMemPool)
{
    MosFastlockGuard guard(&pMemPool->fastlock);
    // Also catches a stack index that has run too far: with 4 blocks and nextFreeobject at 5, the
    // subtraction wraps to 4294967295.
    MOS_ASSERT(mosMemPool_FreeCountLocked(pMemPool) <= pMemPool->numBlocks);
    if (pMemPool->freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST) {
        const UINT64 guardSize = mosMemPool_GuardSize(pMemPool);
        const UINT64 stride = mosMemPool_Stride(pMemPool);
        MosMemPool_Block *pNode;
        MOS_SLIST__SCAN(&pMemPool->freeList, pNode)
        {
            const UINT8 *p = reinterpret_cast<const UINT8 *>(pNode);
            MOS_ASSERT(p >= pMemPool->pMemAlignedStart + guardSize && p < pMemPool->pMemEnd);
            // A free node must be the exact start of a block. With a guard page and a block of
            // 4096 bytes each, the valid offsets are 4096, 12288, 20480 and so on.
            MOS_ASSERT((UINT64)(p - pMemPool->pMemAlignedStart - guardSize) % stride == 0);
        }
        return;
    }
    // Slots below nextFreeobject are stale and are left out of the check.
    for (UINT32 i = pMemPool->freeStack.nextFreeobject; i < pMemPool->numBlocks; i++) {
        MOS_ASSERT(pMemPool->freeStack.pFreeStackArray[i] != nullptr);
    }
}

void mosMemPool_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosMemPool *pMemPool = MOS_START_OF_STRUCT(pObj, MosMemPool, obj);
    MosMemPool_Query *pQuery = static_cast<MosMemPool_Query *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    mosObj_CopyQueryName(pQuery->name, sizeof(pQuery->name), pName);
    // All counts are read under one hold of the lock, so objFree and objAcquired add up to objNum.
    // Blocks still out of an old region are not included.
    MosFastlockGuard guard(&pMemPool->fastlock);
    UINT32 numFree = mosMemPool_FreeCountLocked(pMemPool);
    pQuery->objSize = pMemPool->blockSizeInBytes;
    pQuery->objNum = pMemPool->numBlocks;
    pQuery->objFree = numFree;
    pQuery->objAcquired = pMemPool->numBlocks - numFree;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pMemPool->waiters);
    pQuery->bGuardPage = pMemPool->bGuardPage;
}

// ---- Layer ------------------------------------------------------------------

Mos_RC mosMemPoolLayer_Init(void *pArg)
{
    (void)pArg;
    // Pools with guard pages rely on the page size for their layout, so this comes before any pool
    // is created.
    mos_InitMemProperties();
    mosObjType_RegObjType(&mosMemPoolObjType_G, mosMemPool_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL,
                          sizeof(MosMemPool_Query));
    return MOS_RC__SUCCESS;
}

void mosMemPoolLayer_Destroy(void)
{
    // Pools unregister from this type when they are destroyed, so they must be gone before the
    // layer stops.
    mosObjType_UnregObjType(&mosMemPoolObjType_G);
}
