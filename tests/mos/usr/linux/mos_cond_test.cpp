/*
 * Tests the condition variable together with the fastlock it waits on: timeouts, a signal to one
 * waiter, a broadcast to several, and the refusal of a spin lock. The fixture supplies one
 * adaptive lock and one condition variable. In the threaded tests plain variables carry the state
 * between threads, and they are touched under that lock while the threads run. The main thread
 * polls until the waiters have announced themselves, changes the condition and wakes them, then
 * joins before it checks results.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "usr/linux/mos_cond.h"

namespace {

const MosContentionId kTestLockId = 2;

// The monotonic clock is not moved by changes to the wall clock. 2 s and 5,500,000 ns give 2005;
// since both readings are rounded down alike, a wait of a full 30 ms never shows as 29.
UINT64 MonotonicMillis()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (UINT64)now.tv_sec * 1000 + (UINT64)now.tv_nsec / 1000000;
}

class OswCondTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosFastlock_CreateAdaptive(&lock_, kTestLockId);
        mosOSWCond_Init(&cond_);
    }
    void TearDown() override
    {
        mosOSWCond_Destroy(&cond_);
        mosFastlock_Destroy(&lock_);
    }

    MosFastlock_Base lock_;
    MosOsw_CondVar cond_;
};

TEST_F(OswCondTest, ZeroWaitTimesOutAtOnce)
{
    mosFastlock_Acquire(&lock_);
    EXPECT_EQ(mosOSWCond_TimedWait(&cond_, &lock_, 0), MOS_RC__TIMEOUT);
    EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&lock_));
    // The wait gives the lock up and takes it back even on a timeout, so the thread's count must
    // be 1 again for the release below to balance.
    EXPECT_EQ(mosFastlock_NumAcquires(), 1u);
    mosFastlock_Release(&lock_);
}

TEST_F(OswCondTest, TimedWaitLastsAtLeastTheTimeAsked)
{
    mosFastlock_Acquire(&lock_);
    UINT64 start = MonotonicMillis();
    EXPECT_EQ(mosOSWCond_TimedWait(&cond_, &lock_, 30), MOS_RC__TIMEOUT);
    EXPECT_GE(MonotonicMillis() - start, 30u);
    mosFastlock_Release(&lock_);
}

// The waiter gives the lock up while it waits (the signaller takes it) and
// holds it again, with its bookkeeping, when it returns.
TEST_F(OswCondTest, SignalWakesAWaiterThatHoldsTheLockAgain)
{
    bool bWaiting = false;
    bool bReady = false;
    Mos_RC waitRc = MOS_RC__ILLEGAL;
    BOOL bHeldAfterWait = FALSE;
    std::thread waiter([&] {
        mosFastlock_Acquire(&lock_);
        bWaiting = true;
        // The loop covers wake-ups that come without a signal. waitRc keeps the result of the last
        // wait, the one after which bReady was seen.
        while (!bReady) {
            waitRc = mosOSWCond_TimedWait(&cond_, &lock_, 10000);
        }
        bHeldAfterWait = mosFastlockBase_IsLockedByCurrentThread(&lock_) && mosFastlock_NumAcquires() == 1;
        mosFastlock_Release(&lock_);
    });
    // Seeing bWaiting under the lock means the waiter is inside its wait.
    for (bool bSignalled = false; !bSignalled; std::this_thread::yield()) {
        mosFastlock_Acquire(&lock_);
        if (bWaiting) {
            // Set under the lock, so the waiter cannot check bReady, miss the change and then go
            // to sleep after the signal.
            bReady = true;
            mosOSWCond_Signal(&cond_);
            bSignalled = true;
        }
        mosFastlock_Release(&lock_);
    }
    waiter.join();
    EXPECT_EQ(waitRc, MOS_RC__SUCCESS);
    EXPECT_TRUE(bHeldAfterWait);
}

// A wake-up that reached one waiter alone would leave the other two asleep, and the joins would
// never return.
TEST_F(OswCondTest, BroadcastWakesEveryWaiter)
{
    const int kWaiters = 3;
    int numWaiting = 0;
    bool bGo = false;
    int numWoken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&] {
            mosFastlock_Acquire(&lock_);
            numWaiting++;
            while (!bGo) {
                mosOSWCond_Wait(&cond_, &lock_);
            }
            numWoken++;
            mosFastlock_Release(&lock_);
        });
    }
    for (;;) {
        mosFastlock_Acquire(&lock_);
        // Copied while the lock is held, because the decision to leave the loop is made after the
        // release.
        bool bAllWaiting = numWaiting == kWaiters;
        if (bAllWaiting) {
            bGo = true;
            mosOSWCond_Broadcast(&cond_);
        }
        mosFastlock_Release(&lock_);
        if (bAllWaiting) {
            break;
        }
        std::this_thread::yield();
    }
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(numWoken, kWaiters);
}

TEST(OswCondDeathTest, WaitingWithASpinLockEndsTheProcess)
{
    // The block runs in a child process, so the exit with status 255 does not end the test
    // program.
    EXPECT_EXIT(
        {
            MosFastlock_Base spin;
            MosOsw_CondVar cond;
            mosFastlock_CreateSpin(&spin, kTestLockId);
            mosOSWCond_Init(&cond);
            mosFastlock_Acquire(&spin);
            mosOSWCond_TimedWait(&cond, &spin, 1);
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
