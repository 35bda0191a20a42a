/*
 * Checks the rate limiter as uthreads use it: a request within the budget returns at once, while
 * one beyond it sleeps in the wait list until an explicit pop or the limiter's timer gives it its
 * turn. The suspend count, the length of the wait list and a shared counter of finished requests
 * tell these paths apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/umt_sync_env.h"
#include "umt/mos_umt_limiter.h"

KAV_UMT_TEST_ENV(2);

namespace {

class MosUmtLimiterTest : public testing::Test {
protected:
    // 100 units a second: 10 per slot, 100 at most in one slot.
    void SetUp() override { mosLimiter_Init(&limiter, 100, 10); }
    void TearDown() override { mosLimiter_Destroy(&limiter); }

    MosLimiter limiter;
};

TEST_F(MosUmtLimiterTest, RequestWithinTheBudgetReturnsWithoutSleeping)
{
    UINT32 suspensions = 0;
    kavUmt_Run([&] {
        // The count belongs to the running uthread, so the difference covers just the one call; 30
        // units fit the 100 allowed in a slot.
        UINT32 before = mosUmt_GetCurSuspendCnt();
        mosUmtLimiter_Add(&limiter, 30);
        suspensions = mosUmt_GetCurSuspendCnt() - before;
    });
    EXPECT_EQ(suspensions, 0u);
}

TEST_F(MosUmtLimiterTest, RequestOverTheBudgetSleepsUntilItsTurnIsGiven)
{
    std::atomic<bool> done{false};
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] {
        // At 100 units a second this is 10000 seconds' worth, so it is the pop below that wakes
        // the uthread.
        mosUmtLimiter_Add(&limiter, 1000000);
        done = true;
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&limiter.lock);
        return MOS_DLIST__GET_COUNT(&limiter.waitList) == 1;
    }));
    EXPECT_FALSE(done);
    // The turn is given from a plain OS thread.
    std::thread([&] { EXPECT_EQ(mosUmtLimiter_Pop(&limiter), MOS_RC__SUCCESS); }).join();
    kavUmt_Join(hUmt);
    EXPECT_TRUE(done);
    EXPECT_EQ(mosUmtLimiter_Pop(&limiter), MOS_RC__NOT_FOUND);
}

// Requests beyond the budget are released by the limiter's timer, in order.
TEST_F(MosUmtLimiterTest, TimerReleasesSleepingRequestsInArrivalOrder)
{
    std::atomic<int> next{0};
    int order[3] = {-1, -1, -1};
    HMosUmt_UThread umts[3];
    for (int i = 0; i < 3; i++) {
        umts[i] = kavUmt_Spawn([&, i] {
            // Three requests of 60 come to 180, more than one slot may give, so they cannot all
            // pass at once.
            mosUmtLimiter_Add(&limiter, 60);
            // Stores the rank in which this request finished; i is captured by value because the
            // loop moves on meanwhile.
            order[i] = next++;
        });
        ASSERT_TRUE(kavUmt_WaitUntil([&] {
            MosFastlockGuard guard(&limiter.lock);
            return next == i + 1 || MOS_DLIST__GET_COUNT(&limiter.waitList) == (UINT32)i;
        }));
    }
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    EXPECT_EQ(order[0], 0);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(order[2], 2);
}

} // namespace
