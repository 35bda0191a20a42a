/*
 * Gives every uthread its own page-aligned memory block, optionally with an inaccessible guard
 * page below it, and keeps the live ones on a locked list. Callers reach it through the function
 * pointers in the embedded base allocator, from which each call finds the full record. Allocation
 * and freeing both derive the guard size from the same flag, so that flag must not change while
 * blocks are live.
 */
#include "umt/mos_umt_dynamic_allocator.h"

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"

#define MOS_UMT_DYNAMIC_ALLOCATOR__LOCK_CLASS ((MosContentionId)101)

static MosUmt_DynamicAllocator *mosUmtDynamicAllocator_Of(MosUmt_Allocator *pAllocator)
{
    return MOS_START_OF_STRUCT(pAllocator, MosUmt_DynamicAllocator, allocator);
}

// Bytes below the block: the guard page, or nothing.
static UINT32 mosUmtDynamicAllocator_GuardBytes(const MosUmt_DynamicAllocator *pAllocator)
{
    return pAllocator->bGuardPage ? mos_PageSize() : 0;
}

void mosUmtDynamicAllocator_Create(MosUmt_DynamicAllocator *pAllocator, UINT32 objSize, BOOL bGuardPage)
{
    pAllocator->allocator.pAllocFunc = mosUmtDynamicAllocator_Alloc;
    pAllocator->allocator.pFreeFunc = mosUmtDynamicAllocator_Free;
    pAllocator->allocator.pNumOfFreeEntries = mosUmtDynamicAllocator_NumOfFreeEntries;
    pAllocator->bGuardPage = bGuardPage;
    UINT32 pageSize = mos_PageSize();
    // With a guard page the size is rounded up to whole pages: for 4096-byte pages, 10000 becomes
    // 12288, while 8192 stays as it is.
    pAllocator->umtSize = bGuardPage ? (objSize + pageSize - 1) / pageSize * pageSize : objSize;
    mosFastlock_Create(&pAllocator->listLock, MOS_UMT_DYNAMIC_ALLOCATOR__LOCK_CLASS);
    MOS_DLIST__RESET_LIST(&pAllocator->dynamicUmtList);
}

void mosUmtDynamicAllocator_Destroy(MosUmt_DynamicAllocator *pAllocator)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pAllocator->dynamicUmtList), "uthread blocks still live");
    mosFastlock_Destroy(&pAllocator->listLock);
}

HMosUmt_UThread mosUmtDynamicAllocator_Alloc(MosUmt_Allocator *pAllocatorBase)
{
    MosUmt_DynamicAllocator *pAllocator = mosUmtDynamicAllocator_Of(pAllocatorBase);
    UINT32 guardBytes = mosUmtDynamicAllocator_GuardBytes(pAllocator);
    // Widened to 64 bits before adding, so the sum cannot wrap.
    UINT8 *pMem = static_cast<UINT8 *>(mos_AllocPageAligned((UINT64)pAllocator->umtSize + guardBytes));
    if (pMem == nullptr) {
        return nullptr;
    }
    if (guardBytes != 0) {
        mos_MarkPageNotAvailable(pMem);
    }
    // The uthread gets only the part above the guard page; the lock is taken afterwards, just for
    // the list.
    HMosUmt_UThread hUmt = mosUmt_Init(pMem + guardBytes, pAllocator->umtSize);
    MosFastlockGuard guard(&pAllocator->listLock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pAllocator->dynamicUmtList, &hUmt->dynamicUmtListNode);
    return hUmt;
}

void mosUmtDynamicAllocator_Free(MosUmt_Allocator *pAllocatorBase, HMosUmt_UThread hUmt)
{
    MosUmt_DynamicAllocator *pAllocator = mosUmtDynamicAllocator_Of(pAllocatorBase);
    {
        MosFastlockGuard guard(&pAllocator->listLock);
        MOS_DLIST__REMOVE_NODE(&pAllocator->dynamicUmtList, &hUmt->dynamicUmtListNode);
    }
    // Steps back over the guard page to the address first allocated, which relies on pEndStack
    // being the start of the area given to mosUmt_Init.
    UINT8 *pMem = static_cast<UINT8 *>(hUmt->pEndStack) - mosUmtDynamicAllocator_GuardBytes(pAllocator);
    if (pAllocator->bGuardPage) {
        // Access is restored before the block, guard page included, goes back to the page
        // allocator.
        mos_MarkPageAvailable(pMem);
    }
    mos_FreePageAligned(pMem);
}

UINT32 mosUmtDynamicAllocator_NumOfFreeEntries(MosUmt_Allocator *pAllocator)
{
    (void)pAllocator;
    // Blocks are allocated on demand, so there is no pool to count.
    return MOS_UMT__UNLIMITED_ENTRIES;
}
