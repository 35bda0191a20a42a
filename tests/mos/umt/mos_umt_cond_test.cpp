#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_cond.h"

KAV_UMT_TEST_ENV(2);

namespace {

// A condition with its lock and one uthread per waiter, each recording the
// result of its wait.
class MosUmtCondTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosFastlock_Create(&lock, 0);
        mosUmtCond_Init(&cond);
    }
    void TearDown() override
    {
        for (HMosUmt_UThread hUmt : waiters) {
            kavUmt_Join(hUmt);
        }
        mosUmtCond_Destroy(&cond);
        mosFastlock_Destroy(&lock);
    }

    // Starts a uthread that waits with timeArg and weight, and returns once
    // it is on the condition's list (so waiters queue in call order).
    size_t startWaiter(UINT32 timeArg, UINT32 weight, UINT64 tag = 0)
    {
        size_t index = waiters.size();
        results[index] = -1;
        UINT32 before = waitersNow();
        waiters.push_back(kavUmt_Spawn([this, index, timeArg, weight, tag] {
            mosUmt_SetMyDebugInfo(tag);
            MosFastlockGuard guard(&lock);
            results[index] = mosUmtCond_TimedWaitIntrn(&cond, &lock, timeArg, weight, nullptr);
        }));
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return waitersNow() == before + 1; }));
        return index;
    }

    UINT32 waitersNow()
    {
        MosFastlockGuard guard(&lock);
        return mosUmtCond_Waiters(&cond);
    }

    // Waits for waiter index to have returned; its result.
    int resultOf(size_t index)
    {
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return results[index] != -1; }));
        return results[index];
    }

    // Holds the lock until waiter index's timer has fired: its time-out
    // callback is then blocked on the lock and cannot be stopped.
    void holdLockUntilTimerFired(size_t index)
    {
        mosFastlock_Acquire(&lock);
        MosTimer_Req *pReq = &waiters[index]->timerReq;
        EXPECT_TRUE(kavUmt_WaitUntil(
            [&] { return __atomic_load_n(&pReq->state, __ATOMIC_ACQUIRE) != MOS_TIMER_REQ_STATE__ACTIVE; }, 5000));
    }

    MosFastlock_Base lock;
    MosUmt_Cond cond;
    std::vector<HMosUmt_UThread> waiters;
    std::atomic<int> results[8];
};

const UINT32 kForever = 0;
const UINT32 kQ100ms = 0x10000000u | MOS_TIMER_QUEUE_ID__100MILLI;

TEST_F(MosUmtCondTest, SignalAndBroadcastOnAnEmptyConditionFindNobody)
{
    MosFastlockGuard guard(&lock);
    EXPECT_EQ(mosUmtCond_Signal(&cond), MOS_RC__NOT_FOUND);
    EXPECT_EQ(mosUmtCond_Broadcast(&cond), 0u);
    EXPECT_EQ(mosUmtCond_BroadcastEx(&cond, 7, FALSE), 0u);
}

TEST_F(MosUmtCondTest, GrantsServeTheOldestWaiterFirstAndWeightsAccumulate)
{
    size_t heavy = startWaiter(kForever, 3);
    size_t light = startWaiter(kForever, 1);
    {
        MosFastlockGuard guard(&lock);
        // A partial grant keeps the oldest waiter in front of the light one.
        EXPECT_EQ(mosUmtCond_Signal(&cond), MOS_RC__SUCCESS);
        EXPECT_EQ(mosUmtCond_GetWeight(waiters[heavy]), 2u);
        EXPECT_EQ(cond.totalWeight, 3u);
        EXPECT_EQ(mosUmtCond_BroadcastEx(&cond, 2, TRUE), 2u);
        EXPECT_EQ(mosUmtCond_Waiters(&cond), 1u);
    }
    EXPECT_EQ(resultOf(heavy), MOS_RC__SUCCESS);
    EXPECT_EQ(results[light], -1);
    {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_Broadcast(&cond), 1u);
        EXPECT_EQ(cond.totalWeight, 0u);
    }
    EXPECT_EQ(resultOf(light), MOS_RC__SUCCESS);
}

TEST_F(MosUmtCondTest, LifoGrantWakesTheNewestWaiter)
{
    size_t older = startWaiter(kForever, 1);
    size_t newer = startWaiter(kForever, 1);
    {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_BroadcastEx(&cond, 1, FALSE), 1u);
    }
    EXPECT_EQ(resultOf(newer), MOS_RC__SUCCESS);
    EXPECT_EQ(results[older], -1);
    MosFastlockGuard guard(&lock);
    EXPECT_EQ(mosUmtCond_Broadcast(&cond), 1u);
}

TEST_F(MosUmtCondTest, TimedWaitEndsWithTimeoutAndLeavesNothingOwed)
{
    auto start = std::chrono::steady_clock::now();
    size_t waiter = startWaiter(kQ100ms, 4);
    EXPECT_EQ(resultOf(waiter), MOS_RC__TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    MosFastlockGuard guard(&lock);
    EXPECT_EQ(mosUmtCond_Waiters(&cond), 0u);
    EXPECT_EQ(cond.totalWeight, 0u);
}

// Milliseconds that have the queue marker bit set are still milliseconds:
// only the marked real queue ids name a queue. Each of these waits is far
// longer than the test and must end by the signal.
TEST_F(MosUmtCondTest, LongMillisecondWaitsAreNotTakenForQueueIds)
{
    const UINT32 longMillis[] = {
        0x1000000Au, // the marker with one past the last real queue id
        0x10000100u, // the marker with a large low part
        0x1FFFFFFFu, //
        0x7FFFFFFFu, // the longest wait allowed
    };
    for (UINT32 timeArg : longMillis) {
        startWaiter(timeArg, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitersNow(), MOS_ARRAY_SIZE(longMillis));
    {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_Broadcast(&cond), MOS_ARRAY_SIZE(longMillis));
    }
    for (size_t i = 0; i < MOS_ARRAY_SIZE(longMillis); i++) {
        SCOPED_TRACE(testing::Message() << std::hex << longMillis[i]);
        EXPECT_EQ(resultOf(i), MOS_RC__SUCCESS);
    }
}

TEST_F(MosUmtCondTest, WaitByQueueLastsOnePeriodOfThatQueue)
{
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> rc{-1};
    kavUmt_Run([&] {
        MosFastlockGuard guard(&lock);
        rc = mosUmtCond_TimedWaitByQEx(&cond, &lock, MOS_TIMER_QUEUE_ID__500MILLI, 2);
    });
    EXPECT_EQ(rc, MOS_RC__TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

// A signal that finds a waiter whose time-out is already firing passes it
// over: the unit goes to the next waiter and the first one times out.
TEST_F(MosUmtCondTest, SignalPassesOverAWaiterWhoseTimeoutIsFiring)
{
    size_t expiring = startWaiter(kQ100ms, 1);
    size_t patient = startWaiter(kForever, 1);
    holdLockUntilTimerFired(expiring);
    EXPECT_EQ(mosUmtCond_Signal(&cond), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtCond_Waiters(&cond), 1u);
    mosFastlock_Release(&lock);
    EXPECT_EQ(resultOf(patient), MOS_RC__SUCCESS);
    EXPECT_EQ(resultOf(expiring), MOS_RC__TIMEOUT);
    MosFastlockGuard guard(&lock);
    EXPECT_EQ(cond.totalWeight, 0u);
}

UINT64 matchTag_G = 1;

BOOL hasMatchingTag(HMosUmt_UThread hUmt)
{
    return mosUmt_GetDebugInfo(hUmt) == matchTag_G ? TRUE : FALSE;
}

TEST_F(MosUmtCondTest, SequenceOfMatchingStopsAtTheFirstMismatch)
{
    const UINT64 tags[] = {1, 1, 2, 1};
    for (UINT64 tag : tags) {
        startWaiter(kForever, 5, tag);
    }
    {
        MosFastlockGuard guard(&lock);
        // Woken whatever they owe.
        EXPECT_EQ(mosUmtCond_SignalSequenceOfMatching(&cond, hasMatchingTag, 0), 2u);
        EXPECT_EQ(cond.totalWeight, 10u);
    }
    EXPECT_EQ(resultOf(0), MOS_RC__SUCCESS);
    EXPECT_EQ(resultOf(1), MOS_RC__SUCCESS);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(results[3], -1);
    MosFastlockGuard guard(&lock);
    EXPECT_EQ(mosUmtCond_Broadcast(&cond), 10u);
}

TEST_F(MosUmtCondTest, SequenceOfMatchingStopsOnceMoreThanTheLimitWereWoken)
{
    for (int i = 0; i < 4; i++) {
        startWaiter(kForever, 1, 1);
    }
    {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_SignalSequenceOfMatching(&cond, hasMatchingTag, 2), 3u);
        EXPECT_EQ(mosUmtCond_Waiters(&cond), 1u);
        EXPECT_EQ(mosUmtCond_Broadcast(&cond), 1u);
    }
}

// A waiter whose timer fired is passed over without asking the predicate,
// and the walk goes on behind it; the waiter still times out.
TEST_F(MosUmtCondTest, SequenceOfMatchingPassesOverAFiringTimeout)
{
    size_t expiring = startWaiter(kQ100ms, 1, 2);
    size_t next = startWaiter(kForever, 1, 1);
    holdLockUntilTimerFired(expiring);
    EXPECT_EQ(mosUmtCond_SignalSequenceOfMatching(&cond, hasMatchingTag, 0), 1u);
    mosFastlock_Release(&lock);
    EXPECT_EQ(resultOf(next), MOS_RC__SUCCESS);
    EXPECT_EQ(resultOf(expiring), MOS_RC__TIMEOUT);
}

// A refused waiter keeps its time-out: it still ends with TIMEOUT.
TEST_F(MosUmtCondTest, SequenceOfMatchingLeavesARefusedWaiterItsTimeout)
{
    size_t refused = startWaiter(kQ100ms, 1, 2);
    {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_SignalSequenceOfMatching(&cond, hasMatchingTag, 0), 0u);
    }
    EXPECT_EQ(resultOf(refused), MOS_RC__TIMEOUT);
}

TEST_F(MosUmtCondTest, WakeUpFromAnotherOsThreadHoldingTheLock)
{
    size_t waiter = startWaiter(kForever, 1);
    std::thread([&] {
        MosFastlockGuard guard(&lock);
        EXPECT_EQ(mosUmtCond_Signal(&cond), MOS_RC__SUCCESS);
    }).join();
    EXPECT_EQ(resultOf(waiter), MOS_RC__SUCCESS);
}

using MosUmtCondDeathTest = MosUmtCondTest;

TEST_F(MosUmtCondDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KAV_EXPECT_PANIC("timeArg <= 0x7FFFFFFFu", kavUmt_Run([&] {
                         MosFastlockGuard guard(&lock);
                         mosUmtCond_TimedWait(&cond, &lock, 0x80000000u);
                     }));
    KAV_EXPECT_PANIC("(((&pCond->waitersList)->counter) == 0)", {
        startWaiter(kForever, 1);
        mosUmtCond_Destroy(&cond);
    });
    KAV_EXPECT_PANIC("pUmt != ((void *)0)", {
        MosFastlockGuard guard(&lock);
        mosUmtCond_Wait(&cond, &lock);
    });
}

} // namespace
