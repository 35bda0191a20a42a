// The RAM read cache's user data: one zeroed area cut into blocks of 128 KiB
// (32 pages of 4 KiB). Runs of free pages are listed in 32 buckets by length
// (bucket i holds runs of exactly i + 1 pages, by the free node of the run's
// first page); allocation takes the smallest run that fits. Room is made by
// the metadata's least-recently-used eviction or, failing that, by taking a
// whole random block back at once: its validity counter moves on, which
// makes every metadata entry into it stale without a walk.
//
// Locks: the user-data lock guards buckets, free bitmaps, validity counters
// and counters; a block's inProgressRefCnt is changed atomically without it.
#pragma once

#include "mos_assert.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "rcache/rcache_def.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;
struct _Rcache_MdDS;

typedef struct _Rcache_UdBlock {
    UINT32 validCounter;              // moves on when the block is taken back whole
    Rcache_UdBlockBitmap freeBitmap;  // bit set = page free
    UINT32 inProgressRefCnt;          // allocations, entries being inserted or sent, hits
} Rcache_UdBlock, *PRcache_UdBlock;

typedef struct _Rcache_UdFreeNode {
    struct _Rcache_UdFreeNode *pNext;
    struct _Rcache_UdFreeNode *pPrev;
} Rcache_UdFreeNode;

typedef struct _Rcache_UdBucket {
    Rcache_UdFreeNode dummyNode; // an empty bucket's node points to itself
    UINT32 sizeInLb;
} Rcache_UdBucket, *PRcache_UdBucket;

typedef struct _Rcache_UdCounters {
    UINT32 sizeInUseInLb;
    UINT64 entryEvictionCountInLb;
    UINT32 entryEvictionCount;
    UINT64 bigBlockEvictionCountInLb;
    UINT32 bigBlockEvictionCount;
    UINT32 noEvictionCount;
    UINT32 skipCountCacheAllBusy;
} Rcache_UdCounters;

typedef struct _Rcache_UdDS {
    PUINT8 pUdBlocks;     // the first block, 4096-aligned
    PUINT8 pUdBlocksOrig; // the allocation
    PRcache_UdBlock pUdMd;
    PRcache_UdBucket pBuckets;
    Rcache_UdFreeNode *pFreeNodes; // one per page
    UINT64 totalSizeAllocatedInBytes;
    UINT64 freeNodesSizeInBytes;
    UINT32 numOfUdBlocks;
    UINT32 numOfBuckets;
    MosFastlock_Base fastlock;
    Rcache_UdCounters counters;
    UINT32 demoteFlag; // a global eviction runs; changed atomically
    BOOL bLockedInMem;
    BOOL bCoreDumpExcluded;
    UINT64 randState; // the block-reclaim draw, under the lock
} Rcache_UdDS, *PRcache_UdDS;

void rcacheUd_Init(PRcache_UdDS pUd);
// Frees the area and the node array (included in core dumps again, unlocked
// from memory) and destroys the lock.
void rcacheUd_Destroy(PRcache_UdDS pUd);
// Frees the old area and makes one of sizeInLb (a multiple of 256; 0 makes
// none) on the read cache's blocking worker of pCont while the calling
// uthread sleeps: MOS_RC__SUCCESS or MOS_RC__NO_RESOURCES.
Mos_RC rcacheUd_ChangeSize(struct _Cont *pCont, PRcache_UdDS pUd, UINT32 sizeInLb);
// Every block free, in bucket 31, validity 0; nothing in use.
void rcacheUd_Purge(PRcache_UdDS pUd);

// 8 to 256 LB (a multiple of 8) inside one block, or NULL; the block's
// inProgressRefCnt counts the allocation. pMd is evicted from when no run fits.
PUINT8 rcacheUd_AllocBuffer(PRcache_UdDS pUd, struct _Rcache_MdDS *pMd, UINT32 sizeInLb);
// Gives pages back: MOS_RC__SUCCESS, or MOS_RC__NOT_FOUND (nothing changes)
// when the block was taken back since validCounter, or the pages are free.
// The block's inProgressRefCnt is not touched.
Mos_RC rcacheUd_FreeBuffer(PRcache_UdDS pUd, PUINT8 pBuffer, UINT32 sizeInLb, UINT32 validCounter);

// The accessors below run several times on every hit: inline, so that a hit
// pays for neither the calls nor the block's address computed again.

// TRUE when pBuffer lies inside the area.
inline BOOL rcacheUd_Contains(PRcache_UdDS pUd, const UINT8 *pBuffer)
{
    return pUd->pUdBlocks != nullptr && pBuffer >= pUd->pUdBlocks &&
           pBuffer < pUd->pUdBlocks + (UINT64)pUd->numOfUdBlocks * RCACHE__UD_BLOCK_SIZE_IN_BYTES;
}

// The block of a user-data address.
inline PRcache_UdBlock rcacheUd_GetBlock(PRcache_UdDS pUd, const UINT8 *pBuffer)
{
    MOS_ASSERT_DESC(rcacheUd_Contains(pUd, pBuffer), "address outside the cache's user data");
    const UINT64 offset = (UINT64)(pBuffer - pUd->pUdBlocks);
    MOS_ASSERT_DESC(offset % RCACHE__PAGE_SIZE_IN_BYTES == 0, "user-data address not on a page");
    return &pUd->pUdMd[offset / RCACHE__UD_BLOCK_SIZE_IN_BYTES];
}

inline void rcacheUd_BlockAddUsage(PRcache_UdBlock pBlock)
{
    __atomic_add_fetch(&pBlock->inProgressRefCnt, 1, __ATOMIC_ACQ_REL);
}

// Down from 0 is a broken invariant.
inline void rcacheUd_BlockDropUsage(PRcache_UdBlock pBlock)
{
    const UINT32 before = __atomic_fetch_sub(&pBlock->inProgressRefCnt, 1, __ATOMIC_ACQ_REL);
    MOS_ASSERT_DESC(before > 0, "block usage dropped below 0");
}

inline UINT32 rcacheUd_BlockValidityCounter(const Rcache_UdBlock *pBlock)
{
    return __atomic_load_n(&pBlock->validCounter, __ATOMIC_ACQUIRE);
}

inline void rcacheUd_IncreaseBufferUsage(PRcache_UdDS pUd, PUINT8 pBuffer)
{
    rcacheUd_BlockAddUsage(rcacheUd_GetBlock(pUd, pBuffer));
}

inline void rcacheUd_CompleteBufferUsage(PRcache_UdDS pUd, PUINT8 pBuffer)
{
    rcacheUd_BlockDropUsage(rcacheUd_GetBlock(pUd, pBuffer));
}

inline UINT32 rcacheUd_GetValidityCounter(PRcache_UdDS pUd, PUINT8 pBuffer)
{
    return rcacheUd_BlockValidityCounter(rcacheUd_GetBlock(pUd, pBuffer));
}
// cmd 0 checks that no block holds a reference: MOS_RC__SUCCESS, or
// MOS_RC__ERROR naming the first block that does; any other command
// MOS_RC__INVALID.
Mos_RC rcacheUd_SelfTest(PRcache_UdDS pUd, UINT32 cmd);

// Free pages of a bucket (tests): the number of runs listed in bucket index.
UINT32 rcacheUd_BucketCount(PRcache_UdDS pUd, UINT32 index);
// The page number (over the whole area) of the first run listed in a bucket,
// or 0xFFFFFFFF when it is empty.
UINT32 rcacheUd_BucketHeadPage(PRcache_UdDS pUd, UINT32 index);
