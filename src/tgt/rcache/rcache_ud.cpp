/*
 * Keeps one large memory area of user data, cut into blocks of 32 pages, and hands out and takes
 * back runs of pages within a block. Free runs sit in buckets by length, while a bitmap per block
 * records the same free pages. An allocation tries the buckets first, then asks the metadata side
 * to demote entries, and last empties one idle block by force. That forced step raises the block's
 * valid counter, which a later free has to match. Allocation and freeing change the buckets,
 * bitmaps and usage count under one fastlock. rcacheUd_Init must come first, and
 * rcacheUd_ChangeSize then creates the area.
 */
#include "rcache/rcache_ud.h"

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "rcache/rcache_bits.h"
#include "rcache/rcache_md.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_blocking.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_blocking.h"
#include "usr/mos_trace.h"

#define RCACHE_UD__LOCK_ID 0
#define RCACHE_UD__ALIGN 4096ull
// Stands for an empty bucket in rcacheUd_BucketHeadPage, and for no idle block found in the forced
// demotion.
#define RCACHE_UD__NO_PAGE 0xFFFFFFFFu

// ---- Buckets -----------------------------------------------------------------------
static void rcacheUd_BucketInsertHead(PRcache_UdBucket pBucket, Rcache_UdFreeNode *pNode)
{
    // The dummy node closes the list into a ring, so an empty bucket points to itself and neither
    // insert nor remove needs a null check.
    Rcache_UdFreeNode *pHead = &pBucket->dummyNode;
    pNode->pNext = pHead->pNext;
    pNode->pPrev = pHead;
    // The old first node must be relinked before pHead->pNext is overwritten, since it is reached
    // through that pointer.
    pHead->pNext->pPrev = pNode;
    pHead->pNext = pNode;
}

// Used when the buckets are rebuilt, so that heads come out in the order of insertion; the
// allocation and free paths insert at the head instead, which makes the run listed last the first
// to be reused.
static void rcacheUd_BucketInsertTail(PRcache_UdBucket pBucket, Rcache_UdFreeNode *pNode)
{
    Rcache_UdFreeNode *pHead = &pBucket->dummyNode;
    pNode->pPrev = pHead->pPrev;
    pNode->pNext = pHead;
    pHead->pPrev->pNext = pNode;
    pHead->pPrev = pNode;
}

static void rcacheUd_BucketRemoveNode(Rcache_UdFreeNode *pNode)
{
    MOS_ASSERT_DESC(pNode->pNext != nullptr && pNode->pPrev != nullptr, "free node not in a bucket");
    pNode->pPrev->pNext = pNode->pNext;
    pNode->pNext->pPrev = pNode->pPrev;
    // Clearing both links lets the assertion above catch a second removal of the same node.
    pNode->pNext = nullptr;
    pNode->pPrev = nullptr;
}

static Rcache_UdFreeNode *rcacheUd_BucketExtractHead(PRcache_UdBucket pBucket)
{
    Rcache_UdFreeNode *pNode = pBucket->dummyNode.pNext;
    if (pNode == &pBucket->dummyNode) {
        return nullptr;
    }
    rcacheUd_BucketRemoveNode(pNode);
    return pNode;
}

// Bucket i lists runs of exactly i + 1 pages, so numPages must be at least 1; a run of 32 pages
// goes to index 31.
static PRcache_UdBucket rcacheUd_BucketOfPages(PRcache_UdDS pUd, UINT32 numPages)
{
    return &pUd->pBuckets[numPages - 1];
}

// There is one node per page of the area, but a free run is listed only through the node of its
// first page. The node's index is the page number within the whole area: block 2, page 5 gives 2 *
// 32 + 5 = 69. The allocator turns a node back into its block and page from that index alone.
static Rcache_UdFreeNode *rcacheUd_Node(PRcache_UdDS pUd, UINT32 block, UINT32 page)
{
    return &pUd->pFreeNodes[block * RCACHE__NUM_PAGES_IN_UD_BLOCK + page];
}

// Empties the buckets and lists every block, in address order, as one run of
// 32 pages; yields every 200 blocks when run on a uthread.
static void rcacheUd_BucketInit(PRcache_UdDS pUd, BOOL bYield)
{
    for (UINT32 i = 0; i < pUd->numOfBuckets; i++) {
        pUd->pBuckets[i].dummyNode.pNext = &pUd->pBuckets[i].dummyNode;
        pUd->pBuckets[i].dummyNode.pPrev = &pUd->pBuckets[i].dummyNode;
        pUd->pBuckets[i].sizeInLb = RCACHE__PAGE_SIZE_IN_LB * (i + 1);
    }
    for (UINT32 blk = 0; blk < pUd->numOfUdBlocks; blk++) {
        __atomic_store_n(&pUd->pUdMd[blk].validCounter, 0, __ATOMIC_RELAXED);
        pUd->pUdMd[blk].freeBitmap = RCACHE__UD_ALL_FREE_BITMAP;
        __atomic_store_n(&pUd->pUdMd[blk].inProgressRefCnt, 0, __ATOMIC_RELAXED);
        // Only the node of page 0 is listed, matching the all-free bitmap: one run that covers the
        // whole block.
        rcacheUd_BucketInsertTail(rcacheUd_BucketOfPages(pUd, RCACHE__NUM_PAGES_IN_UD_BLOCK),
                                  rcacheUd_Node(pUd, blk, 0));
        if (bYield && (blk + 1) % RCACHE_UD__YIELD_COUNT == 0) {
            mosUmt_Yield();
        }
    }
}

// ---- Life --------------------------------------------------------------------------
void rcacheUd_Init(PRcache_UdDS pUd)
{
    memset(static_cast<void *>(pUd), 0, sizeof(*pUd));
    // The seed must not be zero: the shift-and-xor generator in rcacheUd_Random31 would stay at
    // zero forever.
    pUd->randState = 0x9E3779B97F4A7C15ull;
    mosFastlock_Create(&pUd->fastlock, RCACHE_UD__LOCK_ID);
}

// Undoes whatever part of the creation took place, guided by the pointers and the two flags, so it
// also serves a creation that failed halfway and an area that was never created.
static void rcacheUd_FreeMemory(PRcache_UdDS pUd)
{
    if (pUd->pUdBlocksOrig != nullptr) {
        // Needs numOfUdBlocks as it was at creation, so the count may be cleared only after this
        // point.
        const UINT64 blocksBytes = (UINT64)pUd->numOfUdBlocks * RCACHE__UD_BLOCK_SIZE_IN_BYTES;
        if (pUd->bCoreDumpExcluded) {
            // The dump exclusion and the memory lock are lifted while the range is still ours;
            // after mos_MemFree the addresses may belong to another allocation.
            mos_CoreDumpExcludeInclude(pUd->pUdBlocks, blocksBytes, FALSE);
        }
        if (pUd->bLockedInMem) {
            mos_UnlockBuf(pUd->pUdBlocksOrig, pUd->totalSizeAllocatedInBytes);
        }
        mos_MemFree(pUd->pUdBlocksOrig);
    }
    if (pUd->pFreeNodes != nullptr) {
        mos_FreePageAligned(pUd->pFreeNodes);
    }
    pUd->pUdBlocks = nullptr;
    pUd->pUdBlocksOrig = nullptr;
    // The block records and buckets lie inside the area just freed, so these pointers are only
    // dropped, not freed on their own.
    pUd->pUdMd = nullptr;
    pUd->pBuckets = nullptr;
    pUd->pFreeNodes = nullptr;
    pUd->totalSizeAllocatedInBytes = 0;
    pUd->freeNodesSizeInBytes = 0;
    pUd->numOfUdBlocks = 0;
    pUd->bLockedInMem = FALSE;
    pUd->bCoreDumpExcluded = FALSE;
}

// No other thread may still use the cache, as the memory goes without the lock being taken and the
// lock itself goes next.
void rcacheUd_Destroy(PRcache_UdDS pUd)
{
    rcacheUd_FreeMemory(pUd);
    mosFastlock_Destroy(&pUd->fastlock);
}

// Carries the arguments of rcacheUd_ChangeSize to the worker thread.
typedef struct _RcacheUd_CreateCtx {
    PRcache_UdDS pUd;
    UINT32 sizeInLb;
} RcacheUd_CreateCtx;

// The area (blocks, block records, buckets), then the node array.
static Mos_RC rcacheUd_CreateInternal(PRcache_UdDS pUd, UINT32 sizeInLb)
{
    const UINT32 numBlocks = sizeInLb / RCACHE__UD_BLOCK_SIZE_IN_LB;
    const UINT64 blocksBytes = (UINT64)numBlocks * RCACHE__UD_BLOCK_SIZE_IN_BYTES;
    // The extra 4096 bytes leave room for rounding the start up to a page boundary below, which
    // skips at most 4095 bytes.
    const UINT64 size = blocksBytes + (UINT64)numBlocks * sizeof(Rcache_UdBlock) +
                        RCACHE__UD_NUM_BUCKETS * sizeof(Rcache_UdBucket) + RCACHE_UD__ALIGN;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Size of cache: %d, allocation size: %lu, number of UD blocks: %d.\n",
              (int)sizeInLb, size, (int)numBlocks);
    PUINT8 pOrig = static_cast<PUINT8>(mos_MemCalloc(size, MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pOrig == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW,
                  "Failed to allocate cache (requested cache size: %dMB allocation size:%dMB)\n",
                  (int)(sizeInLb / 2048), (int)(size >> 20));
        return MOS_RC__NO_RESOURCES;
    }
    if (tgtInitParam_G.bRamcacheLockInMem) {
        if (!mos_LockBuf(pOrig, size)) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW,
                      "Failed to lock cache in memory (requested cache size: %dMB allocation size:%dMB)\n",
                      (int)(sizeInLb / 2048), (int)(size >> 20));
            // pUdBlocksOrig is not set yet, so rcacheUd_FreeMemory would not find this buffer and
            // it has to be freed here.
            mos_MemFree(pOrig);
            return MOS_RC__NO_RESOURCES;
        }
        pUd->bLockedInMem = TRUE;
    }
    // The unaligned start and the full size are kept because unlocking and freeing need exactly
    // the range that was allocated.
    pUd->pUdBlocksOrig = pOrig;
    pUd->totalSizeAllocatedInBytes = size;
    // Rounds up to the next multiple of 4096: 0x1010 + 0xFFF is 0x200F, and masking gives 0x2000.
    // An address already aligned stays as it is.
    pUd->pUdBlocks = reinterpret_cast<PUINT8>(((UINT64)pOrig + RCACHE_UD__ALIGN - 1) & ~(RCACHE_UD__ALIGN - 1));
    pUd->pUdMd = reinterpret_cast<PRcache_UdBlock>(pUd->pUdBlocks + blocksBytes);
    pUd->pBuckets = reinterpret_cast<PRcache_UdBucket>(pUd->pUdMd + numBlocks);
    pUd->numOfUdBlocks = numBlocks;
    if (tgtInitParam_G.bRamcacheCoreDumpExclude) {
        // Only the data blocks are left out of core dumps; the block records and buckets behind
        // them stay in.
        mos_CoreDumpExcludeInclude(pUd->pUdBlocks, blocksBytes, TRUE);
        pUd->bCoreDumpExcluded = TRUE;
    }
    // Rounds the node array up to whole pages; 5000 bytes, for example, become 8192.
    const UINT64 nodesBytes = ((UINT64)numBlocks * RCACHE__NUM_PAGES_IN_UD_BLOCK * sizeof(Rcache_UdFreeNode) +
                               RCACHE_UD__ALIGN - 1) / RCACHE_UD__ALIGN * RCACHE_UD__ALIGN;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Size of Free Nodes array: %lu Bytes\n", nodesBytes);
    pUd->pFreeNodes = static_cast<Rcache_UdFreeNode *>(mos_AllocPageAligned(nodesBytes));
    if (pUd->pFreeNodes == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Failed to allocate free nodes (size: %lu Bytes)\n", nodesBytes);
        // The area is already recorded in pUd with its flags, so this call also reverts the memory
        // lock and the dump exclusion.
        rcacheUd_FreeMemory(pUd);
        return MOS_RC__NO_RESOURCES;
    }
    memset(static_cast<void *>(pUd->pFreeNodes), 0, nodesBytes);
    pUd->freeNodesSizeInBytes = nodesBytes;
    pUd->numOfBuckets = RCACHE__UD_NUM_BUCKETS;
    rcacheUd_BucketInit(pUd, FALSE);
    return MOS_RC__SUCCESS;
}

// Runs on the blocking worker, an OS thread: no yielding.
static int rcacheUd_CreateInternalBlocking(void *pContext)
{
    RcacheUd_CreateCtx *pCtx = static_cast<RcacheUd_CreateCtx *>(pContext);
    // Size 0 is a valid request that leaves the cache without an area; allocations then return
    // NULL because pUdBlocks is null and the block count is 0.
    if (pCtx->sizeInLb == 0) {
        return (int)MOS_RC__SUCCESS;
    }
    return (int)rcacheUd_CreateInternal(pCtx->pUd, pCtx->sizeInLb);
}

// The old area is released before the new one is requested, so the two never exist together, but a
// failed creation leaves the cache with no area rather than the old one. No buffer may be in use
// and no allocation or free may be running, since the memory is released without the lock.
Mos_RC rcacheUd_ChangeSize(struct _Cont *pCont, PRcache_UdDS pUd, UINT32 sizeInLb)
{
    MOS_ASSERT_DESC(sizeInLb % RCACHE__UD_BLOCK_SIZE_IN_LB == 0, "cache size not of whole blocks");
    rcacheUd_FreeMemory(pUd);
    memset(static_cast<void *>(&pUd->counters), 0, sizeof(pUd->counters));
    __atomic_store_n(&pUd->demoteFlag, 0, __ATOMIC_RELAXED);
    MosBlocking *pBlocking = cont_GetRcacheBlockingThread(pCont);
    MOS_ASSERT_DESC(pBlocking != nullptr, "no blocking worker for the read cache");
    // ctx lives on this stack, so the worker must be done with it before the submit call returns;
    // its result is this function's result.
    RcacheUd_CreateCtx ctx = {pUd, sizeInLb};
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Submit blocking task\n");
    return (Mos_RC)mosUmtBlocking_Submit(pBlocking, rcacheUd_CreateInternalBlocking, &ctx);
}

void rcacheUd_Purge(PRcache_UdDS pUd)
{
    mosFastlock_Acquire(&pUd->fastlock);
    pUd->counters.sizeInUseInLb = 0;
    mosFastlock_Release(&pUd->fastlock);
    if (pUd->pUdBlocks != nullptr) {
        // Yielding is possible only on a uthread, so the handle tells whether the caller runs on
        // one.
        rcacheUd_BucketInit(pUd, mosUmt_GetUThreadHdlNoAssert() != nullptr);
    }
}

// ---- Addresses ---------------------------------------------------------------------
static UINT32 rcacheUd_PageOf(PRcache_UdDS pUd, const UINT8 *pBuffer)
{
    MOS_ASSERT_DESC(rcacheUd_Contains(pUd, pBuffer), "address outside the cache's user data");
    const UINT64 offset = (UINT64)(pBuffer - pUd->pUdBlocks);
    MOS_ASSERT_DESC(offset % RCACHE__PAGE_SIZE_IN_BYTES == 0, "user-data address not on a page");
    return (UINT32)(offset / RCACHE__PAGE_SIZE_IN_BYTES);
}

// ---- Allocation --------------------------------------------------------------------
// Takes the first n pages of a run, the lock held: the block's pages go out
// of the free bitmap and the block counts the allocation.
static PUINT8 rcacheUd_TakePages(PRcache_UdDS pUd, UINT32 block, UINT32 page, UINT32 numPages)
{
    PRcache_UdBlock pBlock = &pUd->pUdMd[block];
    pBlock->freeBitmap &= ~rcacheBits_RangeMask(page, numPages);
    // A count above zero keeps rcacheUd_DemoteBlockAndAllocate from choosing this block, so a
    // buffer just handed out is not taken away while it is being filled.
    __atomic_add_fetch(&pBlock->inProgressRefCnt, 1, __ATOMIC_ACQ_REL);
    pUd->counters.sizeInUseInLb += numPages * RCACHE__PAGE_SIZE_IN_LB;
    // The 64-bit cast keeps the byte offset from wrapping in areas of 4 GB and more. Block 2, page
    // 5 is page 69, at byte 282624.
    PUINT8 pBuf = pUd->pUdBlocks + ((UINT64)block * RCACHE__NUM_PAGES_IN_UD_BLOCK + page) * RCACHE__PAGE_SIZE_IN_BYTES;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "return buffer %p.\n", (void *)pBuf);
    return pBuf;
}

// Best fit: looks for a run of exactly n pages, then for ever longer ones, and puts the unused
// tail back. For 24 LB, n is 3; if the shortest run found is 5 pages at page 10, pages 10 to 12 go
// out and page 13 is listed as a run of 2. NULL means no single run is long enough, even if enough
// pages are free in total. Called with the lock held.
static PUINT8 rcacheUd_AllocBufferInternal(PRcache_UdDS pUd, UINT32 sizeInLb)
{
    const UINT32 n = sizeInLb / RCACHE__PAGE_SIZE_IN_LB;
    if (n == 0 || n > RCACHE__NUM_PAGES_IN_UD_BLOCK || pUd->pUdBlocks == nullptr) {
        return nullptr;
    }
    for (UINT32 runPages = n; runPages <= RCACHE__NUM_PAGES_IN_UD_BLOCK; runPages++) {
        Rcache_UdFreeNode *pNode = rcacheUd_BucketExtractHead(rcacheUd_BucketOfPages(pUd, runPages));
        if (pNode == nullptr) {
            continue;
        }
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "buffer size %d, extracted from bucket %d, size %d.\n",
                  (int)sizeInLb, (int)(runPages - 1), (int)(runPages * RCACHE__PAGE_SIZE_IN_LB));
        // The node's position in the array is its page number, which gives the block and the page
        // within it.
        const UINT32 global = (UINT32)(pNode - pUd->pFreeNodes);
        const UINT32 block = global / RCACHE__NUM_PAGES_IN_UD_BLOCK;
        const UINT32 page = global % RCACHE__NUM_PAGES_IN_UD_BLOCK;
        if (runPages > n) {
            rcacheUd_BucketInsertHead(rcacheUd_BucketOfPages(pUd, runPages - n), rcacheUd_Node(pUd, block, page + n));
        }
        return rcacheUd_TakePages(pUd, block, page, n);
    }
    return nullptr;
}

// Takes every listed free run of a block out of its bucket.
static UINT32 rcacheUd_UnlistBlockRuns(PRcache_UdDS pUd, UINT32 block)
{
    RcacheBits_Seq seqs[RCACHE_BITS__MAX_SEQS];
    UINT32 numSeqs = 0;
    rcacheBits_CalcSeqIn4BytesBuf(reinterpret_cast<const UINT8 *>(&pUd->pUdMd[block].freeBitmap), seqs, &numSeqs);
    UINT32 freePages = 0;
    for (UINT32 i = 0; i < numSeqs; i++) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "remove free entry from bucket %d size %d.\n",
                  (int)(seqs[i].len - 1), (int)(seqs[i].len * RCACHE__PAGE_SIZE_IN_LB));
        rcacheUd_BucketRemoveNode(rcacheUd_Node(pUd, block, seqs[i].start));
        freePages += seqs[i].len;
    }
    MOS_ASSERT_DESC(freePages <= RCACHE__NUM_PAGES_IN_UD_BLOCK, "more than 256 LB free in a block");
    return freePages;
}

// Returns the top 31 bits of a 64-bit xorshift state. The state is updated without atomics, which
// is enough because the caller holds the lock.
static UINT32 rcacheUd_Random31(PRcache_UdDS pUd)
{
    UINT64 x = pUd->randState;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    pUd->randState = x;
    return (UINT32)(x >> 33);
}

// Last resort, with the lock held: throws out the whole content of one block whose in-progress
// count is 0 and allocates from its start. NULL when there are no blocks or every one is busy.
static PUINT8 rcacheUd_DemoteBlockAndAllocate(PRcache_UdDS pUd, UINT32 sizeInLb)
{
    const UINT32 numBlocks = pUd->numOfUdBlocks;
    if (numBlocks == 0) {
        return nullptr;
    }
    // Scales the 31-bit random number to 0 to numBlocks - 1 without a division: with 1000 blocks,
    // a draw of 2^30 gives 500. The scan below starts there and wraps round, so it visits each
    // block once at most and evictions spread over the area.
    const UINT32 first = (UINT32)(((UINT64)numBlocks * rcacheUd_Random31(pUd)) >> 31);
    UINT32 block = RCACHE_UD__NO_PAGE;
    for (UINT32 i = 0; i < numBlocks; i++) {
        const UINT32 candidate = (first + i) % numBlocks;
        if (__atomic_load_n(&pUd->pUdMd[candidate].inProgressRefCnt, __ATOMIC_ACQUIRE) == 0) {
            block = candidate;
            break;
        }
    }
    if (block == RCACHE_UD__NO_PAGE) {
        return nullptr;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, tgtInitParam_G.bDit ? MOS_FREQ_MED : MOS_FREQ_HIGH, "Demote block %d.%s\n",
              (int)block, tgtInitParam_G.bDit ? " (dit)" : "");
    // The runs must be unlisted before the bitmap is reset below, since they are found through it.
    // A block with 10 free pages had 22 in use, which makes 176 LB evicted.
    const UINT32 usedLb = (RCACHE__NUM_PAGES_IN_UD_BLOCK - rcacheUd_UnlistBlockRuns(pUd, block)) *
                          RCACHE__PAGE_SIZE_IN_LB;
    PRcache_UdBlock pBlock = &pUd->pUdMd[block];
    // Every metadata entry into this block is stale from here on.
    __atomic_add_fetch(&pBlock->validCounter, 1, __ATOMIC_ACQ_REL);
    pBlock->freeBitmap = RCACHE__UD_ALL_FREE_BITMAP;
    MOS_ASSERT_DESC(pUd->counters.sizeInUseInLb >= usedLb, "user data in use below 0");
    // Takes off only the evicted pages; rcacheUd_TakePages adds the new allocation afterwards.
    pUd->counters.sizeInUseInLb -= usedLb;
    pUd->counters.entryEvictionCountInLb += usedLb;
    pUd->counters.entryEvictionCount++;
    pUd->counters.bigBlockEvictionCountInLb += RCACHE__UD_BLOCK_SIZE_IN_LB;
    pUd->counters.bigBlockEvictionCount++;
    const UINT32 n = sizeInLb / RCACHE__PAGE_SIZE_IN_LB;
    // A request for the full 32 pages leaves no tail, and there is no bucket for 0 pages.
    if (n < RCACHE__NUM_PAGES_IN_UD_BLOCK) {
        rcacheUd_BucketInsertHead(rcacheUd_BucketOfPages(pUd, RCACHE__NUM_PAGES_IN_UD_BLOCK - n),
                                  rcacheUd_Node(pUd, block, n));
    }
    return rcacheUd_TakePages(pUd, block, 0, n);
}

static PUINT8 rcacheUd_LockedAlloc(PRcache_UdDS pUd, UINT32 sizeInLb, BOOL bDemoteBlock)
{
    mosFastlock_Acquire(&pUd->fastlock);
    PUINT8 pBuf = bDemoteBlock ? rcacheUd_DemoteBlockAndAllocate(pUd, sizeInLb)
                               : rcacheUd_AllocBufferInternal(pUd, sizeInLb);
    mosFastlock_Release(&pUd->fastlock);
    return pBuf;
}

// Tries in rising order of cost: a free run, a free run after the metadata side has demoted
// entries, then the forced demotion of a block. The result may be NULL, either because another
// caller is already evicting or because every block is busy, so callers must be able to go on
// without a cache buffer.
PUINT8 rcacheUd_AllocBuffer(PRcache_UdDS pUd, struct _Rcache_MdDS *pMd, UINT32 sizeInLb)
{
    MOS_ASSERT_DESC(sizeInLb >= RCACHE__PAGE_SIZE_IN_LB && sizeInLb <= RCACHE__UD_BLOCK_SIZE_IN_LB &&
                        sizeInLb % RCACHE__PAGE_SIZE_IN_LB == 0,
                    "user-data allocation not of whole pages in one block");
    PUINT8 pBuf = rcacheUd_LockedAlloc(pUd, sizeInLb, FALSE);
    if (pBuf != nullptr) {
        // Updated outside the lock, hence the atomic add; it counts only allocations served at the
        // first attempt.
        __atomic_add_fetch(&pUd->counters.noEvictionCount, 1, __ATOMIC_RELAXED);
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "buffer size %d no evictions!\n", (int)sizeInLb);
        return pBuf;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Alloc buffer failed: size %d, going to demote many entries.\n",
              (int)sizeInLb);
    // One global eviction at a time; a second allocator gives up at once
    // rather than wait behind it.
    if (__atomic_fetch_add(&pUd->demoteFlag, 1, __ATOMIC_ACQ_REL) > 0) {
        // Each caller takes back its own increment, the one that gives up included, so the flag
        // returns to 0 once all have left.
        __atomic_sub_fetch(&pUd->demoteFlag, 1, __ATOMIC_ACQ_REL);
        return nullptr;
    }
    // The fastlock is not held here; rcacheUd_FreeBuffer takes it itself, so pages can be given
    // back during the demotion.
    rcacheMd_DemoteMany(pMd);
    __atomic_sub_fetch(&pUd->demoteFlag, 1, __ATOMIC_ACQ_REL);
    // The pages just freed are not reserved for this caller: another thread may take them first,
    // or they may not form a long enough run. That is why the forced demotion follows.
    pBuf = rcacheUd_LockedAlloc(pUd, sizeInLb, FALSE);
    if (pBuf != nullptr) {
        return pBuf;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Alloc buffer failed: size %d, going to demote block.\n",
              (int)sizeInLb);
    pBuf = rcacheUd_LockedAlloc(pUd, sizeInLb, TRUE);
    if (pBuf == nullptr) {
        __atomic_add_fetch(&pUd->counters.skipCountCacheAllBusy, 1, __ATOMIC_RELAXED);
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Alloc buffer failed: size %d, no block to demote - all busy\n",
                  (int)sizeInLb);
    }
    return pBuf;
}

// ---- Freeing -----------------------------------------------------------------------
static void rcacheUd_Runs(Rcache_UdBlockBitmap bitmap, RcacheBits_Seq *pSeqs, UINT32 *pNum)
{
    rcacheBits_CalcSeqIn4BytesBuf(reinterpret_cast<const UINT8 *>(&bitmap), pSeqs, pNum);
}

// Moves the bucket listing of a block from the runs of before to those of
// after (after holds every page of before): a run that keeps its first page
// moves to the bucket of its new length, a new run is listed, a run swallowed
// by one starting before it leaves its bucket.
static void rcacheUd_Relist(PRcache_UdDS pUd, UINT32 block, Rcache_UdBlockBitmap before, Rcache_UdBlockBitmap after,
                            UINT32 sizeInLb)
{
    RcacheBits_Seq oldRuns[RCACHE_BITS__MAX_SEQS];
    RcacheBits_Seq newRuns[RCACHE_BITS__MAX_SEQS];
    UINT32 numOld = 0;
    UINT32 numNew = 0;
    rcacheUd_Runs(before, oldRuns, &numOld);
    rcacheUd_Runs(after, newRuns, &numNew);
    // j is not reset between new runs: both lists must be in ascending page order, and each old
    // run lies inside exactly one new run. With pages 0-3 and 8-9 free, freeing 4-7 gives one run
    // 0-9: node 0 moves from the 4-page to the 10-page bucket and node 8 is removed.
    UINT32 j = 0;
    for (UINT32 i = 0; i < numNew; i++) {
        const UINT32 start = newRuns[i].start;
        const UINT32 end = start + newRuns[i].len;
        BOOL bFirstListed = FALSE;
        for (; j < numOld && oldRuns[j].start < end; j++) {
            Rcache_UdFreeNode *pNode = rcacheUd_Node(pUd, block, oldRuns[j].start);
            if (oldRuns[j].start == start) {
                bFirstListed = TRUE;
                // An unchanged run keeps its place in its bucket.
                if (oldRuns[j].len != newRuns[i].len) {
                    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                              "buffer size %d, insert bigger entry to bucket %d: start bit %d, len %d.\n",
                              (int)sizeInLb, (int)(newRuns[i].len - 1), (int)start, (int)newRuns[i].len);
                    rcacheUd_BucketRemoveNode(pNode);
                    rcacheUd_BucketInsertHead(rcacheUd_BucketOfPages(pUd, newRuns[i].len), pNode);
                }
            } else {
                MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "buffer size %d, remove old entry: start bit %d, len %d.\n",
                          (int)sizeInLb, (int)oldRuns[j].start, (int)oldRuns[j].len);
                rcacheUd_BucketRemoveNode(pNode);
            }
        }
        // No old run began at this page. With only 8-9 free, freeing 4-7 gives the run 4-9: node 8
        // was removed above and node 4 is now listed under 6 pages.
        if (!bFirstListed) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH,
                      "buffer size %d, insert new entry to bucket %d: start bit %d, len %d.\n", (int)sizeInLb,
                      (int)(newRuns[i].len - 1), (int)start, (int)newRuns[i].len);
            rcacheUd_BucketInsertHead(rcacheUd_BucketOfPages(pUd, newRuns[i].len), rcacheUd_Node(pUd, block, start));
        }
    }
}

// validCounter is the block's counter as it was when the buffer was allocated. MOS_RC__NOT_FOUND
// tells that nothing was changed, because the block was demoted since or all the pages were
// already free.
Mos_RC rcacheUd_FreeBuffer(PRcache_UdDS pUd, PUINT8 pBuffer, UINT32 sizeInLb, UINT32 validCounter)
{
    MOS_TRACE(MOS_COMP_TGT_RCACHE, tgtInitParam_G.bDit ? MOS_FREQ_MED : MOS_FREQ_HIGH, "buffer: %p, size: %d%s\n",
              (void *)pBuffer, (int)sizeInLb, tgtInitParam_G.bDit ? " (dit)" : "");
    const UINT32 global = rcacheUd_PageOf(pUd, pBuffer);
    const UINT32 block = global / RCACHE__NUM_PAGES_IN_UD_BLOCK;
    const UINT32 page = global % RCACHE__NUM_PAGES_IN_UD_BLOCK;
    const UINT32 n = sizeInLb / RCACHE__PAGE_SIZE_IN_LB;
    MOS_ASSERT_DESC(n >= 1 && page + n <= RCACHE__NUM_PAGES_IN_UD_BLOCK, "freed range leaves its block");
    const UINT32 mask = rcacheBits_RangeMask(page, n);
    mosFastlock_Acquire(&pUd->fastlock);
    PRcache_UdBlock pBlock = &pUd->pUdMd[block];
    // Compared under the lock, because a forced demotion raises the counter under the same lock.
    // Without this check a late free would release pages that now belong to a newer allocation.
    if (pBlock->validCounter != validCounter) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "buffer: %p, buffer is not valid %d<->%d\n", (void *)pBuffer,
                  (int)pBlock->validCounter, (int)validCounter);
        mosFastlock_Release(&pUd->fastlock);
        return MOS_RC__NOT_FOUND;
    }
    if ((pBlock->freeBitmap & mask) == mask) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "buffer: %p, buffer is already free\n", (void *)pBuffer);
        mosFastlock_Release(&pUd->fastlock);
        return MOS_RC__NOT_FOUND;
    }
    const Rcache_UdBlockBitmap before = pBlock->freeBitmap;
    // Pages of the range that were already free must not be subtracted twice: freeing pages 4-7
    // while 6-9 are free releases only 4 and 5, which is 16 LB.
    const UINT32 newlyFreeLb = (UINT32)__builtin_popcount(mask & ~before) * RCACHE__PAGE_SIZE_IN_LB;
    pBlock->freeBitmap = before | mask;
    rcacheUd_Relist(pUd, block, before, pBlock->freeBitmap, sizeInLb);
    MOS_ASSERT_DESC(pUd->counters.sizeInUseInLb >= newlyFreeLb, "user data in use below 0");
    pUd->counters.sizeInUseInLb -= newlyFreeLb;
    mosFastlock_Release(&pUd->fastlock);
    return MOS_RC__SUCCESS;
}

// ---- Checks ------------------------------------------------------------------------
Mos_RC rcacheUd_SelfTest(PRcache_UdDS pUd, UINT32 cmd)
{
    if (cmd != 0) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "SelfTest: unknown command %u\n", cmd);
        return MOS_RC__INVALID;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "SelfTest: %s\n", "Verify all RefCount are 0");
    Mos_RC rc = MOS_RC__SUCCESS;
    mosFastlock_Acquire(&pUd->fastlock);
    for (UINT32 blk = 0; blk < pUd->numOfUdBlocks; blk++) {
        const UINT32 refs = __atomic_load_n(&pUd->pUdMd[blk].inProgressRefCnt, __ATOMIC_ACQUIRE);
        if (refs != 0) {
            MOS_ERROR(MOS_COMP_TGT_RCACHE, "SelfTest: block %u holds %u references\n", blk, refs);
            rc = MOS_RC__ERROR;
            break;
        }
    }
    mosFastlock_Release(&pUd->fastlock);
    return rc;
}

// index is the run length in pages minus 1, and must lie within the buckets of an existing area.
// The whole list is walked with the lock held.
UINT32 rcacheUd_BucketCount(PRcache_UdDS pUd, UINT32 index)
{
    UINT32 count = 0;
    mosFastlock_Acquire(&pUd->fastlock);
    const Rcache_UdFreeNode *pHead = &pUd->pBuckets[index].dummyNode;
    for (const Rcache_UdFreeNode *p = pHead->pNext; p != pHead; p = p->pNext) {
        count++;
    }
    mosFastlock_Release(&pUd->fastlock);
    return count;
}

// Gives the page number within the whole area of the run that the next allocation from this bucket
// would take, or RCACHE_UD__NO_PAGE when the bucket is empty.
UINT32 rcacheUd_BucketHeadPage(PRcache_UdDS pUd, UINT32 index)
{
    mosFastlock_Acquire(&pUd->fastlock);
    const Rcache_UdFreeNode *pHead = &pUd->pBuckets[index].dummyNode;
    const UINT32 page = pHead->pNext == pHead ? RCACHE_UD__NO_PAGE : (UINT32)(pHead->pNext - pUd->pFreeNodes);
    mosFastlock_Release(&pUd->fastlock);
    return page;
}
