#include "umt/mos_umt_pool_allocator.h"

#include "mos_assert.h"

static MosUmt_PoolAllocator *mosUmtPoolAllocator_Of(MosUmt_Allocator *pAllocator)
{
    return MOS_START_OF_STRUCT(pAllocator, MosUmt_PoolAllocator, allocator);
}

// Prepares the record and entry context only. The stack below is left
// alone: pages nobody touched stay out of the resident set, which for 1600
// blocks is most of their memory.
static void mosUmtPoolAllocator_InitBlock(void *pBlock, UINT32 blockSizeInBytes)
{
    *static_cast<UINT64 *>(pBlock) = 0; // the pool's free-list link
    (void)mosUmt_Init(pBlock, blockSizeInBytes);
}

Mos_RC mosUmtPoolAllocator_Create(MosUmt_PoolAllocator *pAllocator, const char *pName, UINT32 numObj,
                                  UINT32 objSize, BOOL bGuardPage)
{
    pAllocator->allocator.pAllocFunc = mosUmtPoolAllocator_Alloc;
    pAllocator->allocator.pFreeFunc = mosUmtPoolAllocator_Free;
    pAllocator->allocator.pNumOfFreeEntries = mosUmtPoolAllocator_NumOfFreeEntries;
    // The record's stack top needs 16-byte alignment at most; guard pages
    // make the pool align blocks to pages anyway.
    mosMemPool_CreateEx(&pAllocator->memPool, pName, nullptr, mosUmtPoolAllocator_InitBlock, objSize, numObj, 16,
                        bGuardPage, MOS_TIMER__FREE_HANDLER_LIST);
    return MOS_RC__SUCCESS;
}

void mosUmtPoolAllocator_Destroy(MosUmt_PoolAllocator *pAllocator)
{
    MOS_ASSERT_DESC(mosMemPool_GetNumOfFreeEntries(&pAllocator->memPool) == mosMemPool_GetSize(&pAllocator->memPool),
                    "uthread blocks still live");
    mosMemPool_Destroy(&pAllocator->memPool);
}

HMosUmt_UThread mosUmtPoolAllocator_Alloc(MosUmt_Allocator *pAllocatorBase)
{
    MosUmt_PoolAllocator *pAllocator = mosUmtPoolAllocator_Of(pAllocatorBase);
    void *pBlock = nullptr;
    if (mosMemPool_AllocNoWait(&pAllocator->memPool, &pBlock) != MOS_RC__SUCCESS) {
        return nullptr;
    }
    return mosUmt_Reuse(pBlock, pAllocator->memPool.blockSizeInBytes);
}

void mosUmtPoolAllocator_Free(MosUmt_Allocator *pAllocatorBase, HMosUmt_UThread hUmt)
{
    mosMemPool_Free(&mosUmtPoolAllocator_Of(pAllocatorBase)->memPool, hUmt->pEndStack);
}

UINT32 mosUmtPoolAllocator_NumOfFreeEntries(MosUmt_Allocator *pAllocatorBase)
{
    return mosMemPool_GetNumOfFreeEntries(&mosUmtPoolAllocator_Of(pAllocatorBase)->memPool);
}
