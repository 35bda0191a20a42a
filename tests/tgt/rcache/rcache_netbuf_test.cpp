/*
 * Exercises the set of paired data and DIF pools that hands out network buffers: pool choice by
 * size, block counts, statistics, blocking of receiving when a pool runs dry, waiting allocations,
 * resizing, self-test and guard pages. The fixture builds a fresh set before each test and keeps
 * the buffers taken through its helpers in a list, from which they are given back during the test
 * or at tear-down. A buffer allocated directly from the set is not in that list, so the test that
 * took it must free it before the set is destroyed.
 */
#include "rcache/rcache_netbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "cont/cont.h"
#include "probo/probo_exports.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

KAV_UMT_TEST_ENV(2);

namespace {

// Only the I/O handler's in-flight counters of this root object are used.
Cont testCont_g;

// A primary set of the server's starting size, registered for debug queries,
// with a block-state callback that records every change.
class RcacheNetBufTest : public testing::Test {
protected:
    void SetUp() override
    {
        tgtInitParam_G.bProboExtraInfo = TRUE;
        tgtInitParam_G.guardPageEnableMask = 0;
        // The container is a global that outlives each test, so counts left by one test would
        // shift the allocBuffer values expected by the next.
        memset(static_cast<void *>(&testCont_g.ioh.query), 0, sizeof(testCont_g.ioh.query));
        mosObjType_RegObjType(&objType, rcacheNetBuf_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF,
                              sizeof(RcacheNetBufQuery));
        // The multiplier 2 gives every pool twice its base number of blocks. The block counts
        // expected below, such as 768 and 16, depend on it.
        rcacheNetBuf_Init(&set, &testCont_g, TRUE, "Primary", 2, &objType);
        rcacheNetBuf_SetBlockStateCK(&set, RecordBlockState, this);
    }
    void TearDown() override
    {
        // Blocks still out go back before the set is destroyed. A null pDif marks a buffer whose
        // DIF block was already returned on its own.
        for (auto &[pData, pDif, lbs] : out) {
            rcacheNetBuf_Free(&set, pData, pDif, lbs);
        }
        rcacheNetBuf_Destroy(&set);
        mosObjType_UnregObjType(&objType);
    }

    static void RecordBlockState(void *pArg, BOOL bBlocked)
    {
        static_cast<RcacheNetBufTest *>(pArg)->blockStates.push_back(bBlocked);
    }

    // Takes every block of the pool serving sizeInLbs without waiting.
    void Drain(UINT32 sizeInLbs)
    {
        // The count is read once, before the loop, because each Take lowers it. Comparing against
        // the live value would stop halfway.
        const UINT32 n = mosMemPool_GetNumOfFreeEntries(&rcacheNetBuf_GetPoolPair(&set, sizeInLbs)->dataPool);
        for (UINT32 i = 0; i < n; i++) {
            Take(sizeInLbs);
        }
    }
    void Take(UINT32 sizeInLbs)
    {
        UINT8 *pDif = nullptr;
        UINT8 *pData = rcacheNetBuf_Allocate(&set, sizeInLbs, FALSE, &pDif);
        ASSERT_NE(pData, nullptr);
        out.push_back({pData, pDif, sizeInLbs});
    }
    // Frees the oldest buffer that was taken with exactly this size. The match is on the requested
    // size and not on the pool, so a buffer of 33 LB is not found by asking for 128, although both
    // come from pool 1.
    void GiveBack(UINT32 sizeInLbs)
    {
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it->lbs == sizeInLbs) {
                rcacheNetBuf_Free(&set, it->pData, it->pDif, it->lbs);
                out.erase(it);
                return;
            }
        }
        FAIL() << "no buffer of " << sizeInLbs << " LB out";
    }
    RcacheNetBufQuery Query() { return kavTest_QueryObj<RcacheNetBufQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF, 0); }

    struct Out {
        UINT8 *pData;
        UINT8 *pDif;
        UINT32 lbs;
    };
    // The set is given the address of this object, so it is registered before the set is built and
    // unregistered only after the set is destroyed.
    MosObj_Type objType;
    RcacheNetBuf set;
    std::vector<Out> out;
    std::vector<BOOL> blockStates;
};

TEST_F(RcacheNetBufTest, EachSizeTakesTheSmallestPoolThatHoldsIt)
{
    const struct {
        UINT32 lbs;
        UINT32 pool;
    } cases[] = {{1, 0},   {32, 0},   {33, 1},    {64, 1},    {128, 1},   {129, 2},  {256, 2},
                 {512, 2}, {513, 3},  {1024, 3},  {1025, 4},  {2048, 4}};
    // The cases sit on both sides of each limit. The pools hold up to 32, 128, 512, 1024 and 2048
    // LB, so 128 still fits pool 1 while 129 moves to pool 2.
    for (const auto &c : cases) {
        EXPECT_EQ(rcacheNetBuf_GetPoolPair(&set, c.lbs)->index, c.pool) << c.lbs;
    }
    KAV_EXPECT_PANIC("size out of range", rcacheNetBuf_GetPoolPair(&set, 0));
    KAV_EXPECT_PANIC("size out of range", rcacheNetBuf_GetPoolPair(&set, 2049));
}

TEST_F(RcacheNetBufTest, BuildCountsBaseSizesAndHoldsTwiceAsManyBlocks)
{
    const RcacheNetBufQuery q = Query();
    EXPECT_EQ(q.totalSizeInLbs, 65536u);
    EXPECT_STREQ(q.poolName, "Primary");
    // Twice the base size divided by the block size: 2 * 12288 / 32 = 768 for pool 0, and 2 *
    // 16384 / 2048 = 16 for pool 4. The total of 65536 LB is the sum of the base sizes, without
    // the multiplier.
    const UINT32 blocks[] = {768, 192, 48, 24, 16};
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS; i++) {
        EXPECT_EQ(q.perPoolTotalSizeInLbs[i], i < 4 ? 12288u : 16384u) << i;
        const RcacheNetBufMemDifPairPool &pair = set.cacheMemPool.memPoolPairArray[i];
        EXPECT_EQ(mosMemPool_GetSize(const_cast<MosMemPool *>(&pair.dataPool)), blocks[i]);
        EXPECT_EQ(mosMemPool_GetSize(const_cast<MosMemPool *>(&pair.difPool)), blocks[i]);
        // An LB has 512 bytes of data and 2 bytes of DIF, hence the factor of 256 between the
        // blocks of a pair.
        EXPECT_EQ(pair.difPool.blockSizeInBytes * 256, pair.dataPool.blockSizeInBytes);
    }
}

TEST_F(RcacheNetBufTest, BuffersAreAlignedAndCountedWhileOut)
{
    Take(33);
    Take(2048);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out[0].pData) % 4096, 0u);
    EXPECT_NE(out[1].pDif, nullptr);
    memset(out[1].pData, 0xA5, 2048 * 512); // the whole tooth is ours
    memset(out[1].pDif, 0x5A, 2048 * 2);
    RcacheNetBufQuery q = Query();
    EXPECT_EQ(q.numOfAllocations, 2u);
    // Statistics count the LBs asked for, not the block handed out: the 33 LB buffer occupies a
    // 128 LB block but adds only 33.
    EXPECT_EQ(q.currentAllocatedInLbs, 33u + 2048);
    EXPECT_EQ(q.perPoolCurrentAllocatedInLbs[1], 33u);
    EXPECT_EQ(testCont_g.ioh.query.ioFlow.allocBuffer, 2u);
    GiveBack(33);
    q = Query();
    EXPECT_EQ(q.perPoolNumOfAllocations[1], 0u);
    EXPECT_EQ(testCont_g.ioh.query.ioFlow.allocBuffer, 1u);
}

TEST_F(RcacheNetBufTest, DryPoolBlocksReceivingUntilABlockOfThatPoolReturns)
{
    Drain(8);
    EXPECT_EQ(out.size(), 768u);
    EXPECT_EQ(rcacheNetBuf_Allocate(&set, 8, FALSE, nullptr), nullptr);
    RcacheNetBufQuery q = Query();
    EXPECT_EQ(q.numOfCacheFull, 1u);
    EXPECT_EQ(q.numOfFailedReq, 1u);
    EXPECT_EQ(blockStates, std::vector<BOOL>({TRUE}));

    EXPECT_EQ(rcacheNetBuf_Allocate(&set, 8, FALSE, nullptr), nullptr);
    q = Query();
    // The pool was already dry, so the second failure raises the failed requests to 2 but does not
    // count as the cache getting full again.
    EXPECT_EQ(q.numOfCacheFull, 1u);
    EXPECT_EQ(q.numOfFailedReq, 2u);
    EXPECT_EQ(q.perPoolNumOfFailedReq[0], 2u);

    Take(128); // another pool: its block coming back lifts nothing
    GiveBack(128);
    EXPECT_EQ(blockStates, std::vector<BOOL>({TRUE, TRUE}));
    EXPECT_TRUE(set.cacheMemPool.memPoolPairArray[0].bAllocationFailed);

    GiveBack(8);
    EXPECT_EQ(blockStates, std::vector<BOOL>({TRUE, TRUE, FALSE}));
    EXPECT_FALSE(set.cacheMemPool.memPoolPairArray[0].bAllocationFailed);
    GiveBack(8); // nothing more to lift
    EXPECT_EQ(blockStates.size(), 3u);
}

TEST_F(RcacheNetBufTest, WaitingAllocationIsServedByTheNextFree)
{
    Drain(2048);
    std::atomic<UINT8 *> pGot{nullptr};
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] { pGot = rcacheNetBuf_Allocate(&set, 2048, TRUE, nullptr); });
    EXPECT_FALSE(kavUmt_WaitUntil([&] { return pGot.load() != nullptr; }, 50));
    // Must be read before GiveBack, which erases this entry from the list.
    UINT8 *pExpected = out.front().pData; // the one GiveBack returns
    GiveBack(2048);
    kavUmt_AwaitOrDie([&] { return pGot.load() != nullptr; }, "waiting allocation served");
    kavUmt_Join(hUmt);
    // All other blocks of the pool are still out, so the waiter can only have received the one
    // just returned.
    EXPECT_EQ(pGot.load(), pExpected);
    EXPECT_TRUE(blockStates.empty()); // a waiting allocation never blocks receiving
    rcacheNetBuf_Free(&set, pGot.load(), nullptr, 2048);
}

TEST_F(RcacheNetBufTest, ResizeChangesBlockCountsAndTotalButNotPerPoolBaseSizes)
{
    EXPECT_EQ(rcacheNetBuf_Resize(&set, 3, TRUE), MOS_RC__SUCCESS);
    // Three times the base size: 3 * 16384 / 2048 = 24 blocks. With multiplier 1, pool 0 has 12288
    // / 32 = 384.
    EXPECT_EQ(mosMemPool_GetSize(&set.cacheMemPool.memPoolPairArray[4].dataPool), 24u);
    EXPECT_EQ(mosMemPool_GetSize(&set.cacheMemPool.memPoolPairArray[4].difPool), 24u);
    const RcacheNetBufQuery q = Query();
    EXPECT_EQ(q.totalSizeInLbs, 196608u);
    EXPECT_EQ(q.perPoolTotalSizeInLbs[0], 12288u);
    EXPECT_EQ(q.perPoolTotalSizeInLbs[4], 16384u);
    EXPECT_EQ(rcacheNetBuf_Resize(&set, 1, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(mosMemPool_GetSize(&set.cacheMemPool.memPoolPairArray[0].dataPool), 384u);
}

// A data pool that cannot shrink yet (an earlier region still drains) keeps
// its DIF pool at its size, so that every data block can still get a DIF.
TEST_F(RcacheNetBufTest, DifPoolIsNeverLeftSmallerThanItsDataPool)
{
    Take(2048);
    ASSERT_EQ(rcacheNetBuf_Resize(&set, 3, TRUE), MOS_RC__SUCCESS); // both regions of pool 4 now drain
    rcacheNetBuf_FreeDIF(&set, out[0].pDif, 2048);                   // the DIF region has drained
    // Keeps tear-down from returning the same DIF block a second time.
    out[0].pDif = nullptr;
    // Pool 4's data pool refuses: the set says so and keeps its multiplier.
    ASSERT_EQ(rcacheNetBuf_Resize(&set, 1, TRUE), MOS_RC__INVALID);
    EXPECT_EQ(Query().totalSizeInLbs, 196608u);
    MosMemPool *pData = &set.cacheMemPool.memPoolPairArray[4].dataPool;
    MosMemPool *pDif = &set.cacheMemPool.memPoolPairArray[4].difPool;
    EXPECT_EQ(mosMemPool_GetSize(pData), 24u);
    EXPECT_EQ(mosMemPool_GetSize(pDif), 24u);
    std::vector<std::pair<UINT8 *, UINT8 *>> taken;
    for (UINT32 i = 0; i < 24; i++) { // every data block still finds a DIF block
        UINT8 *pD = nullptr;
        UINT8 *p = rcacheNetBuf_Allocate(&set, 2048, FALSE, &pD);
        ASSERT_NE(p, nullptr);
        taken.push_back({p, pD});
    }
    for (auto &[p, pD] : taken) {
        rcacheNetBuf_Free(&set, p, pD, 2048);
    }
}

// With FALSE the check fails as soon as one buffer is out. With TRUE buffers may be out, but a
// pool without a free block still fails it.
TEST_F(RcacheNetBufTest, SelfTestOfPoolState)
{
    EXPECT_TRUE(rcacheNetBuf_SelfTestMemPoolState(&set, FALSE));
    EXPECT_TRUE(rcacheNetBuf_SelfTestMemPoolState(&set, TRUE));
    Take(8);
    // A failed check is an answer to the manager, never the end of the process.
    EXPECT_FALSE(rcacheNetBuf_SelfTestMemPoolState(&set, FALSE));
    EXPECT_TRUE(rcacheNetBuf_SelfTestMemPoolState(&set, TRUE));
    Drain(2048);
    EXPECT_FALSE(rcacheNetBuf_SelfTestMemPoolState(&set, TRUE));
    rcacheNetBuf_AssertValid(&set);
}

TEST(RcacheNetBufGuardTest, GuardPagesFollowTheSetsBitOfTheMaskAndSuchPoolsKeepTheirSize)
{
    // Set before the two sets are built. Bit 1 selects the set built with FALSE, so only its data
    // pools get guard pages.
    tgtInitParam_G.guardPageEnableMask = 0x2;
    RcacheNetBuf pri;
    RcacheNetBuf sec;
    rcacheNetBuf_Init(&pri, nullptr, TRUE, "Primary", 1, nullptr);
    rcacheNetBuf_Init(&sec, nullptr, FALSE, "A name longer than nineteen", 1, nullptr);
    for (UINT32 i = 0; i < RCACHE__NUM_OF_MEM_POOLS; i++) {
        EXPECT_FALSE(pri.cacheMemPool.memPoolPairArray[i].dataPool.bGuardPage);
        EXPECT_TRUE(sec.cacheMemPool.memPoolPairArray[i].dataPool.bGuardPage);
        EXPECT_FALSE(sec.cacheMemPool.memPoolPairArray[i].difPool.bGuardPage);
    }
    // The name is cut to 19 characters, the last of them a space, followed by the terminator.
    EXPECT_STREQ(sec.stats.poolName, "A name longer than ");
    EXPECT_EQ(rcacheNetBuf_Resize(&sec, 2, FALSE), MOS_RC__INVALID);
    // The data pools refuse; their DIF pools, grown first, are only larger.
    EXPECT_EQ(mosMemPool_GetSize(&sec.cacheMemPool.memPoolPairArray[0].dataPool), 384u);
    EXPECT_GE(mosMemPool_GetSize(&sec.cacheMemPool.memPoolPairArray[0].difPool), 384u);
    rcacheNetBuf_Destroy(&sec);
    rcacheNetBuf_Destroy(&pri);
    tgtInitParam_G.guardPageEnableMask = 0;
}

} // namespace
