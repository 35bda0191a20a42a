/*
 * Hands out I/O buffers from five memory pools with blocks of 32 to 2048 LB, each paired with a
 * pool of DIF buffers. The requested size picks the pair through a table built at creation, and
 * freeing repeats that lookup, so a buffer has to be freed with the size it was allocated with. A
 * non-waiting allocation that finds its pool dry marks the pair and reports "blocked" through a
 * callback; the next free into that pair clears the mark and reports "unblocked". One lock per set
 * covers the marks, the callback and the allocation counters, while the blocks themselves are
 * taken and returned outside it.
 */
#include "rcache/rcache_netbuf.h"

#include <cstdio>
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "mos_bit.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_mempool.h"
#include "usr/mos_trace.h"

#define RCACHE_NETBUF__LOCK_ID 0
#define RCACHE_NETBUF__DATA_POOL_NAME "Io buffers - G5"
#define RCACHE_NETBUF__DIF_POOL_NAME "Io DIF buffers"
// Bits of tgtInitParam_G.guardPageEnableMask, one per set: a mask of 0x3 turns guard pages on for
// both. They affect the data pools alone, since the DIF pools are created with FALSE.
#define RCACHE_NETBUF__PRI_GUARD_BIT 0x1u
#define RCACHE_NETBUF__SEC_GUARD_BIT 0x2u

// Index i means the same pool in this table, the two count tables and the name table, so they
// change together. The sizes have to ascend, because rcacheNetBuf_FillSizeClasses walks them once
// from the front. With multiplier 1 the first four pools hold 12288 LB each (32 * 384, 128 * 96
// and so on) and the last 16384, 65536 LB in all.
const UINT32 rcacheMemPoolBlockSize_G[RCACHE__NUM_OF_MEM_POOLS] = {32, 128, 512, 1024, 2048};
const UINT32 rcacheMemPoolBlockCountPri_G[RCACHE__NUM_OF_MEM_POOLS] = {384, 96, 24, 12, 8};
const UINT32 rcacheMemPoolBlockCountSec_G[RCACHE__NUM_OF_MEM_POOLS] = {384, 96, 24, 12, 8};
// Six characters fit the longest name, "1024k", with its terminator and nothing to spare.
const CHAR_A rcahceMemPoolBlockSizeNames[RCACHE__NUM_OF_MEM_POOLS][6] = {"16k", "64k", "256k", "512k", "1024k"};

// The set does not remember whether it is primary, so rcacheNetBuf_Resize has to be given the same
// bPri as rcacheNetBuf_Init, or it would size the pools from the other table.
static const UINT32 *rcacheNetBuf_BaseCounts(BOOL bPri)
{
    return bPri ? rcacheMemPoolBlockCountPri_G : rcacheMemPoolBlockCountSec_G;
}

// A set created without a container has no flow counters; callers test for null and skip the
// update.
static IohIoFlowQuery *rcacheNetBuf_IoFlow(PRcacheNetBuf pCache)
{
    return pCache->pCont != nullptr ? cont_GetIohIoFlow(pCache->pCont) : nullptr;
}

// Step 4 of the build: class k (up to 32 << k LB) points at the smallest
// pool whose block holds it; every pool must be used.
static void rcacheNetBuf_FillSizeClasses(PRcacheNetBuf pCache)
{
    RcacheNetBufPool *pPool = &pCache->cacheMemPool;
    UINT32 poolIdx = 0;
    UINT32 classSize = RCACHE__MIN_POOL_SIZE_IN_LBS;
    // Traced with the sizes above: class 32 takes pool 0, 64 and 128 take pool 1, 256 and 512 take
    // pool 2, 1024 takes pool 3 and 2048 takes pool 4. The index moves on once the class has
    // reached the pool's block size, so it ends at 5, one past the last pool, as the final
    // assertion demands.
    for (UINT32 k = 0; k < RCACHE__NUM_OF_MEM_POOLS_PTRS; k++) {
        MOS_ASSERT(poolIdx < RCACHE__NUM_OF_MEM_POOLS);
        pPool->allocSizeToMemPool[k] = &pPool->memPoolPairArray[poolIdx];
        if (classSize >= rcacheMemPoolBlockSize_G[poolIdx]) {
            poolIdx++;
        }
        classSize *= 2;
    }
    MOS_ASSERT_DESC(poolIdx == RCACHE__NUM_OF_MEM_POOLS, "a pool of the set serves no size class");
}

// Base counts times multiplier give the number of blocks: with multiplier 2 the 32-LB pool gets
// 768. pObjType may be null, in which case the set is not registered for queries and
// rcacheNetBuf_Destroy skips the matching removal.
void rcacheNetBuf_Init(PRcacheNetBuf pCache, struct _Cont *pCont, BOOL bPri, const CHAR_A *poolName,
                       UINT8 multiplier, MosObj_Type *pObjType)
{
    MOS_ASSERT(multiplier > 0);
    const UINT32 *baseCounts = rcacheNetBuf_BaseCounts(bPri);
    const UINT64 guardBit = bPri ? RCACHE_NETBUF__PRI_GUARD_BIT : RCACHE_NETBUF__SEC_GUARD_BIT;
    const BOOL bGuardPage = (tgtInitParam_G.guardPageEnableMask & guardBit) != 0;
    if (bGuardPage) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "%s NetBuf MemPool enabling Guard Page: guardPageEnableMask=%lx\n",
                  bPri ? "Primary" : "Secondary", tgtInitParam_G.guardPageEnableMask);
    }
    // Has to come before the lock and the pools are created, as it would wipe them. It also leaves
    // the block-state callback null, so failures are only counted until one is set.
    memset(static_cast<void *>(pCache), 0, sizeof(*pCache));
    mosFastlock_Create(&pCache->fastlock, RCACHE_NETBUF__LOCK_ID);
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS; i++) {
        RcacheNetBufMemDifPairPool *pPair = &pCache->cacheMemPool.memPoolPairArray[i];
        const UINT32 blockLbs = rcacheMemPoolBlockSize_G[i];
        const UINT32 numBlocks = baseCounts[i] * multiplier;
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "T10DIF:Buffers: buf_size=%u KB, num_buf=%u\n", blockLbs / 2,
                  numBlocks);
        // Free blocks are kept on a stack of pointers: a free data block is
        // never written, so untouched buffers cost no resident memory.
        mosMemPool_CreateEx(&pPair->dataPool, RCACHE_NETBUF__DATA_POOL_NAME, nullptr, nullptr,
                            blockLbs * RCACHE_NETBUF__LB_SIZE, numBlocks, RCACHE_NETBUF__DATA_ALIGNMENT, bGuardPage,
                            MOS_TIMER__FREE_HANDLER_STACK);
        // The same number of blocks as the data pool: whoever holds a data block can then count on
        // a DIF block, which rcacheNetBuf_Allocate asserts.
        mosMemPool_CreateEx(&pPair->difPool, RCACHE_NETBUF__DIF_POOL_NAME, nullptr, nullptr,
                            blockLbs * RCACHE_NETBUF__DIF_BYTES_PER_LB, numBlocks, RCACHE_NETBUF__DIF_ALIGNMENT, FALSE,
                            MOS_TIMER__FREE_HANDLER_STACK);
        pPair->index = i;
        pPair->bAllocationFailed = FALSE;
        pCache->stats.totalSizeInLbs += blockLbs * baseCounts[i];
        pCache->stats.perPoolTotalSizeInLbs[i] = blockLbs * baseCounts[i];
    }
    // The table holds pointers into pCache itself, so the structure must not be copied or moved
    // after this.
    rcacheNetBuf_FillSizeClasses(pCache);
    pCache->curMultiplier = multiplier;
    pCache->pCont = pCont;
    snprintf(pCache->stats.poolName, sizeof(pCache->stats.poolName), "%s", poolName);
    pCache->pObjType = pObjType;
    // Registered last, once the pools, the statistics and the name are filled in, because a query
    // may read them from then on.
    if (pObjType != nullptr) {
        mosObjType_RegObj(pObjType, &pCache->proboObj, pCache->stats.poolName);
    }
}

void rcacheNetBuf_Destroy(PRcacheNetBuf pCache)
{
    // Unregistered before anything is torn down, since rcacheNetBuf_Query takes the lock that is
    // destroyed below.
    if (pCache->pObjType != nullptr) {
        mosObjType_UnregObj(pCache->pObjType, &pCache->proboObj);
    }
    for (RcacheNetBufMemDifPairPool &pair : pCache->cacheMemPool.memPoolPairArray) {
        mosMemPool_Destroy(&pair.dataPool);
        mosMemPool_Destroy(&pair.difPool);
    }
    mosFastlock_Destroy(&pCache->fastlock);
}

// Function and argument change under the lock, so a concurrent failure or free never calls the new
// function with the old argument. A null pCK turns the reports off.
void rcacheNetBuf_SetBlockStateCK(PRcacheNetBuf pCache, RcacheNetBuf_BlockStateCK pCK, void *pArg)
{
    mosFastlock_Acquire(&pCache->fastlock);
    pCache->pBlockStateCK = pCK;
    pCache->pBlockStateArg = pArg;
    mosFastlock_Release(&pCache->fastlock);
}

// Called with the set's lock held, so that a failing allocation and the
// freeing of a block of the same pool cannot cross.
static void rcacheNetBuf_SetBlockStateLocked(PRcacheNetBuf pCache, BOOL bBlocked)
{
    if (pCache->pBlockStateCK != nullptr) {
        pCache->pBlockStateCK(pCache->pBlockStateArg, bBlocked);
    }
}

PRcacheNetBufMemDifPairPool rcacheNetBuf_GetPoolPair(PRcacheNetBuf pCache, UINT32 sizeInLbs)
{
    MOS_ASSERT_DESC(sizeInLbs > 0 && sizeInLbs <= RCACHE__MAX_POOL_SIZE_IN_LBS, "I/O buffer size out of range");
    const UINT32 size = sizeInLbs < RCACHE__MIN_POOL_SIZE_IN_LBS ? RCACHE__MIN_POOL_SIZE_IN_LBS : sizeInLbs;
    // k: the smallest power of two not below size.
    const UINT32 k = 31u - mosBit_MsbSetBitOfUINT32(2 * size - 1);
    return pCache->cacheMemPool.allocSizeToMemPool[k - (RCACHE__MIN_POOL_SIZE_BIT - 1)];
}

// Step 3 of a non-waiting allocation that found the pool dry.
static void rcacheNetBuf_AllocFailed(PRcacheNetBuf pCache, PRcacheNetBufMemDifPairPool pPair, UINT32 sizeInLbs)
{
    const UINT32 idx = pPair->index;
    mosFastlock_Acquire(&pCache->fastlock);
    // Only the first failure since the last free into this pair counts as "cache full" and is
    // traced. Three failures in a row add 1 to numOfCacheFull but 3 to numOfFailedReq.
    if (!pPair->bAllocationFailed) {
        pCache->stats.numOfCacheFull++;
        pCache->stats.perPoolNumOfCacheFull[idx]++;
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Io buffers no resources %u %u\n", pCache->stats.currentAllocatedInLbs,
                  sizeInLbs);
        rcacheNetBuf_PrintNumAllocStatus(pCache, RCACHE_NET_BUF_PRINT_REASON_ABOUT_TO_BLOCK);
        pPair->bAllocationFailed = TRUE;
    }
    pCache->stats.numOfFailedReq++;
    pCache->stats.perPoolNumOfFailedReq[idx]++;
    // Reported on every failure, not just the first, so the callback has to accept repeated TRUE
    // calls.
    rcacheNetBuf_SetBlockStateLocked(pCache, TRUE);
    mosFastlock_Release(&pCache->fastlock);
}

// With bWait the call waits for a data block and leaves the failure counters and the callback
// alone. Without it a dry pool gives nullptr, and *ppDIF is then left unwritten. A null ppDIF asks
// for a buffer without DIF.
UINT8 *rcacheNetBuf_Allocate(PRcacheNetBuf pCache, UINT32 sizeInLbs, BOOL bWait, UINT8 **ppDIF)
{
    PRcacheNetBufMemDifPairPool pPair = rcacheNetBuf_GetPoolPair(pCache, sizeInLbs);
    void *pData = nullptr;
    if (bWait) {
        mosUmtMemPool_AllocWait(&pPair->dataPool, &pData);
    } else {
        const Mos_RC rc = mosMemPool_AllocNoWait(&pPair->dataPool, &pData);
        if (rc == MOS_RC__NO_RESOURCES) {
            rcacheNetBuf_AllocFailed(pCache, pPair, sizeInLbs);
            return nullptr;
        }
        MOS_ASSERT(rc == MOS_RC__SUCCESS);
    }
    if (ppDIF != nullptr) {
        void *pDif = nullptr;
        // Need not wait even when bWait is set: the DIF pool has at least as many blocks as the
        // data pool, and a DIF block goes out only to the holder of a data block.
        const Mos_RC rc = mosMemPool_AllocNoWait(&pPair->difPool, &pDif);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "DIF pool smaller than its data pool");
        *ppDIF = static_cast<UINT8 *>(pDif);
        MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_HIGH,
                  "(T10DIF) alloc DIF buffer: data buffer %p, attached with DIF buffer %p size In LBs %d.\n", pData,
                  pDif, sizeInLbs);
    }
    // Counts the LBs asked for, not the block's size: a 40-LB request occupies a 128-LB block but
    // adds 40. rcacheNetBuf_Free subtracts under the same setting, so the setting must not change
    // while buffers are out, or the counters no longer balance.
    if (tgtInitParam_G.bProboExtraInfo) {
        mosFastlock_Acquire(&pCache->fastlock);
        pCache->stats.currentAllocatedInLbs += sizeInLbs;
        pCache->stats.perPoolCurrentAllocatedInLbs[pPair->index] += sizeInLbs;
        pCache->stats.numOfAllocations++;
        pCache->stats.perPoolNumOfAllocations[pPair->index]++;
        mosFastlock_Release(&pCache->fastlock);
        if (IohIoFlowQuery *pFlow = rcacheNetBuf_IoFlow(pCache)) {
            // Atomic because this counter belongs to the container's flow object and is updated
            // outside the set's lock.
            __atomic_fetch_add(&pFlow->allocBuffer, 1, __ATOMIC_RELAXED);
        }
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "alloc buffer %p, size In LBs %d.\n", pData, sizeInLbs);
    return static_cast<UINT8 *>(pData);
}

// pDif is null for a buffer allocated without DIF, or one whose DIF already went back through
// rcacheNetBuf_FreeDIF.
void rcacheNetBuf_Free(PRcacheNetBuf pCache, UINT8 *pData, UINT8 *pDif, UINT32 sizeInLbs)
{
    PRcacheNetBufMemDifPairPool pPair = rcacheNetBuf_GetPoolPair(pCache, sizeInLbs);
    const UINT32 idx = pPair->index;
    mosFastlock_Acquire(&pCache->fastlock);
    if (tgtInitParam_G.bProboExtraInfo) {
        MOS_ASSERT_DESC(pCache->stats.currentAllocatedInLbs >= sizeInLbs, "I/O buffer freed more than allocated");
        pCache->stats.currentAllocatedInLbs -= sizeInLbs;
        pCache->stats.perPoolCurrentAllocatedInLbs[idx] -= sizeInLbs;
        pCache->stats.numOfAllocations--;
        pCache->stats.perPoolNumOfAllocations[idx]--;
    }
    if (pPair->bAllocationFailed) {
        pPair->bAllocationFailed = FALSE;
        rcacheNetBuf_SetBlockStateLocked(pCache, FALSE);
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Io buffers has resources %u (%u)\n",
                  pCache->stats.currentAllocatedInLbs, sizeInLbs);
        rcacheNetBuf_PrintNumAllocStatus(pCache, RCACHE_NET_BUF_PRINT_REASON_ABOUT_TO_FREE);
    }
    mosFastlock_Release(&pCache->fastlock);
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_HIGH,
              "(T10DIF) RCache NetBuf free buffer: pData=%p (objSize=%u), pDIF=%p (objSize=%u)\n", pData,
              pPair->dataPool.blockSizeInBytes, pDif, pPair->difPool.blockSizeInBytes);
    // The DIF block goes back before the data block. In the other order a concurrent allocation
    // could take the data block, find no DIF block yet and hit the assertion in
    // rcacheNetBuf_Allocate.
    if (pDif != nullptr) {
        mosMemPool_Free(&pPair->difPool, pDif);
    }
    mosMemPool_Free(&pPair->dataPool, pData);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "free buffer %p, DIF %p, size In LBs %d.\n", pData, pDif,
              sizeInLbs);
    if (tgtInitParam_G.bProboExtraInfo) {
        if (IohIoFlowQuery *pFlow = rcacheNetBuf_IoFlow(pCache)) {
            __atomic_fetch_sub(&pFlow->allocBuffer, 1, __ATOMIC_RELAXED);
        }
    }
}

// Gives back the DIF half early while the data block stays out. The counters are untouched, as
// they follow the data block, and the later rcacheNetBuf_Free must get a null pDif or the block
// would be freed twice.
void rcacheNetBuf_FreeDIF(PRcacheNetBuf pCache, UINT8 *pDif, UINT32 sizeInLbs)
{
    MOS_ASSERT(pDif != nullptr);
    PRcacheNetBufMemDifPairPool pPair = rcacheNetBuf_GetPoolPair(pCache, sizeInLbs);
    mosMemPool_Free(&pPair->difPool, pDif);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "free DIF %p, size In LBs %d.\n", pDif, sizeInLbs);
}

// Resizes one pool, tracing the refusal of a pool that keeps its size.
static BOOL rcacheNetBuf_ResizeOne(MosMemPool *pPool, UINT32 idx, UINT32 numBlocks, const char *pWhat)
{
    const Mos_RC rc = mosMemPool_Resize(pPool, numBlocks);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "%s of memPoolIndex %u keeps its size: %s\n", pWhat, idx,
                  MOS_RC__GET_STR(rc));
        return FALSE;
    }
    return TRUE;
}

Mos_RC rcacheNetBuf_Resize(PRcacheNetBuf pCache, UINT8 cacheSizeMult, BOOL bPri)
{
    MOS_ASSERT(cacheSizeMult > 0);
    const BOOL bExpanding = cacheSizeMult > pCache->curMultiplier;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "IN: rcacheNetBuf_resize. multiplier = %d, primary = %s, %s size\n",
              cacheSizeMult, bPri ? "true" : "false", bExpanding ? "expanding" : "reducing");
    const UINT32 *baseCounts = rcacheNetBuf_BaseCounts(bPri);
    UINT32 totalSizeInLbs = 0;
    BOOL bAllResized = TRUE;
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS; i++) {
        RcacheNetBufMemDifPairPool *pPair = &pCache->cacheMemPool.memPoolPairArray[i];
        const UINT32 n = baseCounts[i] * cacheSizeMult;
        // A DIF pool must never hold fewer blocks than its data pool: it
        // grows first and shrinks last, and only after its data pool did.
        MosMemPool *pFirst = bExpanding ? &pPair->difPool : &pPair->dataPool;
        MosMemPool *pSecond = bExpanding ? &pPair->dataPool : &pPair->difPool;
        // The second pool is not tried when the first refuses. A growth whose DIF pool refuses
        // thus leaves the data pool at its old size instead of letting it outgrow its DIF blocks.
        const BOOL bResized = rcacheNetBuf_ResizeOne(pFirst, i, n, bExpanding ? "difPool" : "dataPool") &&
                              rcacheNetBuf_ResizeOne(pSecond, i, n, bExpanding ? "dataPool" : "difPool");
        if (bResized) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Resized pools of memPoolIndex %u to contain %u blocks - %s\n",
                      i, n, bExpanding ? "expanding" : "reducing");
        }
        // A refusal neither stops the loop nor undoes earlier pools: the others are still resized,
        // even though the call then returns MOS_RC__INVALID and the recorded multiplier stays.
        bAllResized = bAllResized && bResized;
        totalSizeInLbs += rcacheMemPoolBlockSize_G[i] * baseCounts[i] * cacheSizeMult;
    }
    // A set of which a pool kept its size stays at its earlier multiplier;
    // asking again for the same size tries the pools that refused once more.
    if (!bAllResized) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "OUT: rcacheNetBuf_resize refused: a pool kept its size\n");
        return MOS_RC__INVALID;
    }
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS; i++) {
        pCache->stats.perPoolTotalSizeInLbs[i] = rcacheMemPoolBlockSize_G[i] * baseCounts[i];
    }
    pCache->stats.totalSizeInLbs = totalSizeInLbs;
    pCache->curMultiplier = cacheSizeMult;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "OUT: rcacheNetBuf_resize.\n");
    return MOS_RC__SUCCESS;
}

// With bIsEmpty each pool needs at least one free block; without it every block has to be free, so
// one buffer still out fails the test. The walk goes on after a failure so that each failing pool
// is traced.
BOOL rcacheNetBuf_SelfTestMemPoolState(PRcacheNetBuf pCache, BOOL bIsEmpty)
{
    BOOL bPassed = TRUE;
    for (RcacheNetBufMemDifPairPool &pair : pCache->cacheMemPool.memPoolPairArray) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Verifying pool: Index=%u, blockSize=%u Lbs\n", pair.index,
                  rcacheMemPoolBlockSize_G[pair.index]);
        for (MosMemPool *pPool : {&pair.dataPool, &pair.difPool}) {
            const UINT32 numFree = mosMemPool_GetNumOfFreeEntries(pPool);
            const BOOL bHolds = bIsEmpty ? numFree > 0 : numFree == mosMemPool_GetSize(pPool);
            if (!bHolds) {
                // The manager asked about the pools' state: a state other than
                // the one named is its answer, not a fault of the server.
                MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Self test failed: pool index %u %s", pair.index,
                          bIsEmpty ? "without a free block" : "with a block out");
                bPassed = FALSE;
            }
        }
    }
    return bPassed;
}

void rcacheNetBuf_AssertValid(PRcacheNetBuf pCache)
{
    for (RcacheNetBufMemDifPairPool &pair : pCache->cacheMemPool.memPoolPairArray) {
        mosMemPool_AssertValid(&pair.dataPool);
        mosMemPool_AssertValid(&pair.difPool);
    }
}

// Takes no lock itself; the calls from the allocation failure and from the free already hold it.
// The counts it prints are kept only while bProboExtraInfo is set, and otherwise stay at zero.
void rcacheNetBuf_PrintNumAllocStatus(PRcacheNetBuf pCache, rCacheNetBuf_PoolPrintReason printReason)
{
    const MosTraceFrequency freq = tgtInitParam_G.bDit ? MOS_FREQ_LOW : MOS_FREQ_HIGH;
    // Leaves before any formatting when the trace would be dropped anyway, which matters because
    // callers may hold the set's lock.
    if (mosTraceConf_GetComponentFreq(MOS_COMP_TGT_RCACHE) < freq) {
        return;
    }
    // Indexed by the print reason, so the order has to match the enum; the assertion below catches
    // a reason added without a text.
    static const CHAR_A reasons[][RCACHE_NETBUF_POOL_STATUS_PRINT_REASON_SIZE] = {
        "About to block net", "About to free net", "IOs are quiesced"};
    MOS_ASSERT_DESC((UINT32)printReason < sizeof(reasons) / sizeof(reasons[0]), "unknown print reason");
    CHAR_A status[RCACHE_NETBUF_ALLOC_STATUS_STR_SIZE] = "";
    size_t used = 0;
    // snprintf returns the length it wanted, not what fitted, so used can pass the end of the
    // buffer. The test on used stops the loop before sizeof(status) - used would wrap around to a
    // huge size.
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS && used < sizeof(status); i++) {
        const int n = snprintf(status + used, sizeof(status) - used, "%s:%u ", rcahceMemPoolBlockSizeNames[i],
                               pCache->stats.perPoolNumOfAllocations[i]);
        used += n > 0 ? (size_t)n : 0;
    }
    MOS_TRACE(MOS_COMP_TGT_RCACHE, freq, "%s - Pool allocation status for \"%s\": %s\n", reasons[printReason],
              pCache->stats.poolName, status);
}

// Recovers the set from the object embedded in it. pData must have room for the whole statistics
// structure, which is copied under the lock so that an allocation or free cannot change the totals
// halfway through.
void rcacheNetBuf_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    PRcacheNetBuf pCache = MOS_START_OF_STRUCT(pObj, RcacheNetBuf, proboObj);
    mosFastlock_Acquire(&pCache->fastlock);
    memcpy(pData, &pCache->stats, sizeof(pCache->stats));
    mosFastlock_Release(&pCache->fastlock);
}
