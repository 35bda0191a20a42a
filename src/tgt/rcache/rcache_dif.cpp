/*
 * Keeps the guard array that parallels the cached user data, and a separate pool of buffers for
 * gathering guards. The pool lives from init to destroy, while the array is replaced at each
 * change of size. The array's pointer, byte size and core-dump flag describe one allocation and
 * must change together, because freeing relies on all three.
 */
#include "rcache/rcache_dif.h"

#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define RCACHE_DIF__ALLOC_ROUND 4096ull

// Expects a zeroed structure, as rcacheMd_Init provides: bCoreDumpExcluded is not set here.
void rcacheDif_Init(PCacheDif pCacheDif)
{
    pCacheDif->pDifBuf = nullptr;
    pCacheDif->sizeToAlloc = 0;
    mosMemPool_CreateEx(&pCacheDif->t10DifHitCoaleceBufferPool, RCACHE_DIF__POOL_NAME, nullptr, nullptr,
                        RCACHE_DIF__T10DIF_COALESCE_BUF_SIZE_IN_BYTES, (UINT32)tgtInitParam_G.netParam.maxRcvMsg, 0,
                        FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    pCacheDif->bPoolCreated = TRUE;
}

static void rcacheDif_FreeShadow(PCacheDif pCacheDif)
{
    if (pCacheDif->pDifBuf == nullptr) {
        return;
    }
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW, "(T10DIF) RCache DIF Destroy: pDif=%p\n", (void *)pCacheDif->pDifBuf);
    // Undone while the address and size are still known and the memory is still ours.
    if (pCacheDif->bCoreDumpExcluded) {
        mos_CoreDumpExcludeInclude(pCacheDif->pDifBuf, pCacheDif->sizeToAlloc, FALSE);
    }
    mos_FreePageAligned(pCacheDif->pDifBuf);
    pCacheDif->pDifBuf = nullptr;
    pCacheDif->sizeToAlloc = 0;
    pCacheDif->bCoreDumpExcluded = FALSE;
}

void rcacheDif_Destroy(PCacheDif pCacheDif)
{
    rcacheDif_FreeShadow(pCacheDif);
    if (pCacheDif->bPoolCreated) {
        mosMemPool_Destroy(&pCacheDif->t10DifHitCoaleceBufferPool);
        pCacheDif->bPoolCreated = FALSE;
    }
}

Mos_RC rcacheDif_ChangeSize(PCacheDif pCacheDif, UINT32 cacheSizeInLb)
{
    // The old array goes first, so its guards are not kept, and a failed allocation leaves no
    // array at all.
    rcacheDif_FreeShadow(pCacheDif);
    if (cacheSizeInLb == 0) {
        return MOS_RC__SUCCESS;
    }
    // Widened before multiplying so that a large LB count cannot overflow 32 bits. For 262400 LB,
    // 524800 bytes round up to 129 * 4096 = 528384.
    const UINT64 size = ((UINT64)cacheSizeInLb * RCACHE_DIF__BYTES_PER_LB + RCACHE_DIF__ALLOC_ROUND - 1) /
                        RCACHE_DIF__ALLOC_ROUND * RCACHE_DIF__ALLOC_ROUND;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Size of T10DIF cache: allocation size: %lu\n", size);
    T10Dif *pDif = static_cast<T10Dif *>(mos_AllocPageAligned(size));
    if (pDif == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Failed to allocate cache DIF (requested cache DIF size: %dMB)\n",
                  (int)(size >> 20));
        return MOS_RC__NO_RESOURCES;
    }
    if (tgtInitParam_G.bRamcacheCoreDumpExclude) {
        mos_CoreDumpExcludeInclude(pDif, size, TRUE);
        pCacheDif->bCoreDumpExcluded = TRUE;
    }
    pCacheDif->pDifBuf = pDif;
    pCacheDif->sizeToAlloc = size;
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW, "(T10DIF) RCache DIF Init: pDif=%p, sizeToAlloc=%lu\n", (void *)pDif,
              size);
    return MOS_RC__SUCCESS;
}

T10Dif *rcacheDif_GetDifBufIndexPtr(PCacheDif pCacheDif, UINT64 index)
{
    // The index counts LBs but the size counts bytes, hence the factor. Without an array the size
    // is 0, so every index fails here.
    MOS_ASSERT_DESC(index * RCACHE_DIF__BYTES_PER_LB < pCacheDif->sizeToAlloc, "DIF index beyond the shadow");
    return pCacheDif->pDifBuf + index;
}

// rcacheMd_EmitPieces calls this with slot locks held, so it must not wait for a buffer. The
// buffer stays taken until rcacheDif_FreeT10DifBufReadHitCoalescing returns it.
PUINT8 rcacheDif_AllocT10DifBufForReadHitCoalescing(PCacheDif pCacheDif)
{
    void *pBuf = nullptr;
    // One buffer per message the server can receive at once: none free means
    // a buffer was lost.
    const Mos_RC rc = mosMemPool_AllocNoWait(&pCacheDif->t10DifHitCoaleceBufferPool, &pBuf);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS && pBuf != nullptr, "no free DIF coalescing buffer");
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_HIGH, "(T10DIF) Alloc RCACHE_T10DIF_COALESCE buffer: pDifBuf=%p\n", pBuf);
    return static_cast<PUINT8>(pBuf);
}

void rcacheDif_FreeT10DifBufReadHitCoalescing(PCacheDif pCacheDif, PUINT8 pDifBuf)
{
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_HIGH, "(T10DIF) Free RCACHE_T10DIF_COALESCE buffer: pDifBuf=%p\n",
              (void *)pDifBuf);
    mosMemPool_Free(&pCacheDif->t10DifHitCoaleceBufferPool, pDifBuf);
}

BOOL rcacheDif_IsT10DifCoalesceUsed(PCacheDif pCacheDif)
{
    MosMemPool *pPool = &pCacheDif->t10DifHitCoaleceBufferPool;
    // Any buffer still out makes the free count differ from the pool's size.
    return mosMemPool_GetNumOfFreeEntries(pPool) != mosMemPool_GetSize(pPool);
}

void rcacheDif_AssertValid(PCacheDif pCacheDif)
{
    mosMemPool_AssertValid(&pCacheDif->t10DifHitCoaleceBufferPool);
}
