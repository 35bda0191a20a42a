#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mos_diag_counters.h"
#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_mempool.h"

// One scheduler thread: whether a uthread yields is then whether another one
// gets to run meanwhile.
KAV_UMT_TEST_ENV(1);

static_assert(MOS_DIAG_COUNTER__MEMPOOL_CAUSED_YIELD == 134);

namespace {

TEST(MosUmtMemPoolTest, AllocationSleepsUntilABlockIsFreedFromAnyThread)
{
    MosMemPool pool;
    mosUmtMemPool_Create(&pool, "umt-test", nullptr, 64, 2, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    void *pFirst = nullptr, *pSecond = nullptr;
    kavUmt_Run([&] {
        mosUmtMemPool_AllocWait(&pool, &pFirst);
        mosUmtMemPool_AllocWait(&pool, &pSecond);
    });
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);

    void *pThird = nullptr;
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] { mosUmtMemPool_AllocWait(&pool, &pThird); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&pool.fastlock);
        return MOS_DLIST__GET_COUNT(&pool.waiters) == 1;
    }));
    EXPECT_EQ(pThird, nullptr);
    std::thread([&] { mosMemPool_Free(&pool, pSecond); }).join();
    kavUmt_Join(hUmt);
    EXPECT_EQ(pThird, pSecond);

    mosMemPool_Free(&pool, pFirst);
    mosMemPool_Free(&pool, pThird);
    mosMemPool_Destroy(&pool);
}

std::atomic<UINT32> blocksInitialised_G{0};

// Each block takes a millisecond to prepare: building the pool runs past the
// uthread's share of its OS thread.
void slowInit(void *pBlock, UINT32 blockSize)
{
    memset(static_cast<UINT8 *>(pBlock) + 8, 0x5A, blockSize - 8);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
    blocksInitialised_G++;
}

TEST(MosUmtMemPoolTest, BuildingALargePoolLetsOtherUthreadsRun)
{
    const UINT32 kBlocks = 60;
    MosMemPool pool;
    std::atomic<UINT32> seenByOther{0};
    std::atomic<bool> building{false};
    UINT32 yieldsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__MEMPOOL_CAUSED_YIELD);
    HMosUmt_UThread hBuilder = kavUmt_Spawn([&] {
        building = true;
        // The other uthread is queued behind this one on the only thread.
        HMosUmt_UThread hOther = kavUmt_Spawn([&] { seenByOther = blocksInitialised_G.load() + 1; });
        mosUmtMemPool_Create(&pool, "slow", slowInit, 64, kBlocks, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
        mosUmt_JoinUThread(hOther);
    });
    kavUmt_Join(hBuilder);
    EXPECT_TRUE(building);
    EXPECT_EQ(blocksInitialised_G, kBlocks);
    // The other uthread ran while blocks were still being prepared.
    EXPECT_GT(seenByOther.load(), 0u);
    EXPECT_LT(seenByOther.load(), kBlocks + 1);
    EXPECT_GT(mosDiagCounters_Get(MOS_DIAG_COUNTER__MEMPOOL_CAUSED_YIELD), yieldsBefore);
    mosMemPool_Destroy(&pool);
}

TEST(MosUmtMemPoolDeathTest, OnlyListPoolsAreAccepted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MosMemPool pool;
    KAV_EXPECT_PANIC("freeHandlingType == MOS_TIMER__FREE_HANDLER_LIST",
                     mosUmtMemPool_Create(&pool, "stack", nullptr, 64, 2, 0, FALSE, MOS_TIMER__FREE_HANDLER_STACK));
}

} // namespace
