/*
 * Hands out 64-bit handles for caller objects and counts the references behind them. Allocation
 * takes an entry from the factory's pool, stamps it with a fresh generation and packs that with
 * the entry's index; later calls find the entry by index, and taking a reference or invalidating
 * also needs a matching generation. The last dropped reference zeroes the stamp, returns the entry
 * to the pool and then runs the free callback. Entries and their locks live in the pool, so the
 * factory must outlive all use of its handles.
 */
#include "mos_pmem.h"

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_PMEM__ENTRY_LOCK_ID 80

static void mosPMem_InitEntry(void *pBlock, UINT32 blockSizeInBytes)
{
    MOS_ASSERT(blockSizeInBytes == sizeof(MosPMem));
    MosPMem *pPMem = static_cast<MosPMem *>(pBlock);
    pPMem->pMem = nullptr;
    pPMem->ref = 0;
    pPMem->generation = 0;
    mosFastlock_Create(&pPMem->lock, MOS_PMEM__ENTRY_LOCK_ID);
}

Mos_RC mosPMemFactory_Create(MosPMem_Factory *pFactory, PMosPMem_FreeDoneCK pFree, UINT32 maxObjects)
{
    MOS_ASSERT(pFactory != nullptr);
    mosMemPool_CreateEx(&pFactory->pool, "handle pool", nullptr, mosPMem_InitEntry, sizeof(MosPMem), maxObjects,
                        0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    pFactory->generationIndex.store(0);
    pFactory->pFreeCK = pFree;
    return MOS_RC__SUCCESS;
}

void mosPMemFactory_Destroy(MosPMem_Factory *pFactory)
{
    // The locks live in pool memory, so every block, in use or not, is walked before the pool
    // itself goes.
    for (UINT32 i = 0; i < pFactory->pool.numBlocks; i++) {
        mosFastlock_Destroy(&static_cast<MosPMem *>(mosMemPool_MemByIndex(&pFactory->pool, i))->lock);
    }
    mosMemPool_Destroy(&pFactory->pool);
}

// Never 0, so that no handle of a free entry (generation 0) can match.
static UINT32 mosPMem_NextGeneration(MosPMem_Factory *pFactory)
{
    UINT32 generation;
    // fetch_add returns the old value: the first call on a new factory draws 0, discards it and
    // returns 1. The same skip happens after 0xFFFFFFFF wraps.
    do {
        generation = pFactory->generationIndex.fetch_add(1);
    } while (generation == 0);
    return generation;
}

static MosPMem *mosPMem_EntryOf(MosPMem_Factory *pFactory, HMosPMem hMem)
{
    return static_cast<MosPMem *>(mosMemPool_MemByIndex(&pFactory->pool, MOS_PMEM__INDEX_OF(hMem)));
}

// The entry hMem names, or NULL for a handle no factory gives out. Handles
// come from callers that may keep them past their object's life, so their
// index is checked before any entry is touched.
static MosPMem *mosPMem_CheckedEntryOf(MosPMem_Factory *pFactory, HMosPMem hMem)
{
    if (MOS_PMEM__GENERATION_OF(hMem) == 0 || MOS_PMEM__INDEX_OF(hMem) >= pFactory->pool.numBlocks) {
        return nullptr;
    }
    return mosPMem_EntryOf(pFactory, hMem);
}

HMosPMem mosPMemFactory_AllocHandle(MosPMem_Factory *pFactory, void *pMem)
{
    void *pBlock = nullptr;
    if (mosMemPool_AllocNoWait(&pFactory->pool, &pBlock) != MOS_RC__SUCCESS) {
        return MOS_PMEM__INVALID_HANDLE;
    }
    MosPMem *pPMem = static_cast<MosPMem *>(pBlock);
    UINT32 index = mosMemPool_IndexFromMem(&pFactory->pool, pPMem);
    MosFastlockGuard guard(&pPMem->lock);
    // mosPMem_Deref zeroes the generation before it frees an entry, so one taken from the pool
    // must show 0.
    MOS_ASSERT(!(0 != pPMem->generation));
    pPMem->pMem = pMem;
    pPMem->ref = 1;
    pPMem->generation = mosPMem_NextGeneration(pFactory);
    // Generation 5 at index 3 gives 0x0000000500000003.
    return ((HMosPMem)pPMem->generation << 32) | index;
}

// Runs op on the entry hMem names, under the entry's lock, when hMem is
// the entry's current handle.
template <typename Op>
static Mos_RC mosPMem_OnCurrentEntry(MosPMem_Factory *pFactory, HMosPMem hMem, Op op)
{
    MosPMem *pPMem = mosPMem_CheckedEntryOf(pFactory, hMem);
    if (pPMem == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid memory handle (%lx)\n", (unsigned long)hMem);
        return MOS_RC__INVALID;
    }
    MosFastlockGuard guard(&pPMem->lock);
    // Compared under the lock, because another thread may invalidate or free the entry at any
    // moment before it. A handle of generation 5 on an entry now at 9 is stale, and op does not
    // run.
    if (pPMem->generation != MOS_PMEM__GENERATION_OF(hMem)) {
        return MOS_RC__WRONG_STATE_TRANS;
    }
    op(pPMem);
    return MOS_RC__SUCCESS;
}

Mos_RC mosPMem_Ref(MosPMem_Factory *pFactory, HMosPMem hMem, void **ppMem)
{
    return mosPMem_OnCurrentEntry(pFactory, hMem, [&](MosPMem *pPMem) {
        pPMem->ref++;
        *ppMem = pPMem->pMem;
    });
}

Mos_RC mosPMem_Invalidate(MosPMem_Factory *pFactory, HMosPMem hMem)
{
    return mosPMem_OnCurrentEntry(pFactory, hMem, [&](MosPMem *pPMem) {
        MOS_ASSERT(0 != pPMem->generation);
        // No handle is built from this generation, so hMem stops matching. ref is unchanged: the
        // owner still has to drop its own reference.
        pPMem->generation = mosPMem_NextGeneration(pFactory);
    });
}

void mosPMem_Deref(MosPMem_Factory *pFactory, HMosPMem hMem)
{
    // Only the index is used, since a reference may be dropped after an invalidation; the caller
    // must own one.
    MosPMem *pPMem = mosPMem_EntryOf(pFactory, hMem);
    void *pObject;
    {
        MosFastlockGuard guard(&pPMem->lock);
        MOS_ASSERT(pPMem->ref);
        MOS_ASSERT(0 != pPMem->generation);
        if (--pPMem->ref != 0) {
            return;
        }
        // Copied out because another thread can reuse the entry once it is back in the pool; the
        // callback then runs without the lock.
        pObject = pPMem->pMem;
        pPMem->pMem = nullptr;
        pPMem->generation = 0;
    }
    mosMemPool_Free(&pFactory->pool, pPMem);
    if (pFactory->pFreeCK != nullptr) {
        pFactory->pFreeCK(pObject);
    }
}

Mos_RC mosPMem_QueryHandle(MosPMem_Factory *pFactory, HMosPMem hMem, UINT32 *pUsage)
{
    MosPMem *pPMem = mosPMem_CheckedEntryOf(pFactory, hMem);
    if (pPMem == nullptr) {
        return MOS_RC__INVALID;
    }
    MosFastlockGuard guard(&pPMem->lock);
    if (pUsage != nullptr) {
        *pUsage = pPMem->ref;
    }
    return pPMem->generation == MOS_PMEM__GENERATION_OF(hMem) ? MOS_RC__SUCCESS : MOS_RC__WRONG_STATE_TRANS;
}
