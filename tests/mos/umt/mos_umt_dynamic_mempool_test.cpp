/*
 * Checks that a uthread asking an exhausted dynamic pool for a unit sleeps in the pool's waiter
 * list until a free or a raised block limit provides one. Each test uses up the pool, spawns one
 * more allocation, watches the waiter list under the pool's fastlock until that allocation is
 * queued, and then supplies the unit from outside the uthread. The buffers are given back before
 * the pool is destroyed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/umt_sync_env.h"
#include "umt/mos_umt_dynamic_mempool.h"

KAV_UMT_TEST_ENV(2);

namespace {

TEST(MosUmtDynamicMemPoolTest, AllocationSleepsUntilAUnitIsFreedFromAnyThread)
{
    MosDynamicMemPool pool;
    // One block of two units, and no more allowed.
    ASSERT_EQ(mosDynamicMemPool_Create(&pool, "umt-test", 32, 2, 1, 0, 0), MOS_RC__SUCCESS);
    MosDynamicMemPool_Buffer first = {}, second = {}, third = {};
    // Stays -1 until the third allocation returns, which is how the test sees that it is still
    // asleep.
    std::atomic<int> rc{-1};
    kavUmt_Run([&] {
        EXPECT_EQ(mosUmtDynamicMemPool_AllocWait(&pool, &first), MOS_RC__SUCCESS);
        EXPECT_EQ(mosUmtDynamicMemPool_AllocWait(&pool, &second), MOS_RC__SUCCESS);
    });
    ASSERT_NE(first.pBuffer, nullptr);
    ASSERT_NE(second.pBuffer, nullptr);

    HMosUmt_UThread hUmt = kavUmt_Spawn([&] { rc = mosUmtDynamicMemPool_AllocWait(&pool, &third); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&pool.fastlock);
        return MOS_DLIST__GET_COUNT(&pool.waiters) == 1;
    }));
    EXPECT_EQ(rc, -1);
    std::thread([&] { mosDynamicMemPool_Free(&pool, &first); }).join();
    kavUmt_Join(hUmt);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    // The second unit is still held, so the one just given back is the only unit that can serve
    // the waiter.
    EXPECT_EQ(third.pBuffer, first.pBuffer);

    mosDynamicMemPool_Free(&pool, &second);
    mosDynamicMemPool_Free(&pool, &third);
    mosDynamicMemPool_Destroy(&pool);
}

// A waiter is served by a raised maximum as well as by a free.
TEST(MosUmtDynamicMemPoolTest, RaisingTheMaximumServesASleepingAllocation)
{
    MosDynamicMemPool pool;
    ASSERT_EQ(mosDynamicMemPool_Create(&pool, "umt-test", 32, 1, 4, 0, 0), MOS_RC__SUCCESS);
    // The pool was created for four blocks of one unit; lowering the limit to one makes a single
    // allocation exhaust it.
    mosDynamicMemPool_UpdateMaxNumBlocks(&pool, 1);
    MosDynamicMemPool_Buffer first = {}, second = {};
    kavUmt_Run([&] { mosUmtDynamicMemPool_AllocWait(&pool, &first); });
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] { mosUmtDynamicMemPool_AllocWait(&pool, &second); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&pool.fastlock);
        return MOS_DLIST__GET_COUNT(&pool.waiters) == 1;
    }));
    mosDynamicMemPool_UpdateMaxNumBlocks(&pool, 2);
    kavUmt_Join(hUmt);
    EXPECT_NE(second.pBuffer, nullptr);
    // The first unit was never freed, so the waiter must have got one from the newly permitted
    // block.
    EXPECT_NE(second.pBuffer, first.pBuffer);
    mosDynamicMemPool_Free(&pool, &first);
    mosDynamicMemPool_Free(&pool, &second);
    mosDynamicMemPool_Destroy(&pool);
}

} // namespace
