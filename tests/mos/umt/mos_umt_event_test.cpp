/*
 * Checks how events wake sleeping uthreads: an automatic event lets one wait through per set,
 * while a manual one stays signalled until it is reset. The fixture starts numbered waiters one at
 * a time and confirms that each has queued or passed before the next, so their arrival order is
 * known. Every test calls init first, and has to release all its waiters, because TearDown joins
 * them before it destroys the event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_event.h"

KAV_UMT_TEST_ENV(2);

namespace {

// An event and uthreads waiting for it; each waiter appends its number to
// the order of wake-ups.
class MosUmtEventTest : public testing::Test {
protected:
    void init(BOOL bAutomatic) { mosUmtEvent_Init(&event, bAutomatic); }
    void TearDown() override
    {
        for (HMosUmt_UThread hUmt : waiters) {
            kavUmt_Join(hUmt);
        }
        mosUmtEvent_Destroy(&event);
    }

    // Starts waiter number n and returns once it waits or has passed.
    void startWaiter(int n)
    {
        // Both counts are taken before the spawn, since the new uthread may queue or pass before
        // kavUmt_Spawn returns.
        size_t passedBefore = passed();
        UINT32 waitingBefore = mosUmtEvent_Waiters(&event);
        waiters.push_back(kavUmt_Spawn([this, n] {
            mosUmtEvent_Wait(&event);
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(n);
        }));
        // Either outcome ends the wait, because a signalled event lets the waiter pass without
        // queueing. With two waiting and none passed, it ends at three waiting or one passed.
        EXPECT_TRUE(kavUmt_WaitUntil(
            [&] { return mosUmtEvent_Waiters(&event) == waitingBefore + 1 || passed() == passedBefore + 1; }));
    }

    size_t passed()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return order.size();
    }

    std::vector<int> passedOrder(size_t count)
    {
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return passed() >= count; }));
        // The whole order is copied, not just count entries, so a surplus wake-up that has already
        // happened makes the caller's comparison fail.
        std::lock_guard<std::mutex> guard(mutex);
        return order;
    }

    MosUmt_Event event;
    std::vector<HMosUmt_UThread> waiters;
    // Guards order, which waiters append to while the test's own thread reads it.
    std::mutex mutex;
    std::vector<int> order;
};

TEST_F(MosUmtEventTest, AutomaticEventSetBeforehandLetsExactlyOneWaitThrough)
{
    init(TRUE);
    mosUmtEvent_Set(&event);
    startWaiter(1);
    // The first waiter used up the stored signal, so this one has to queue.
    startWaiter(2);
    EXPECT_EQ(passedOrder(1), std::vector<int>{1});
    EXPECT_EQ(mosUmtEvent_Waiters(&event), 1u);
    EXPECT_FALSE(event.bSignalled);
    mosUmtEvent_Set(&event);
    EXPECT_EQ(passedOrder(2), (std::vector<int>{1, 2}));
}

TEST_F(MosUmtEventTest, AutomaticEventWakesOnlyTheOldestWaiterPerSet)
{
    init(TRUE);
    for (int n = 1; n <= 3; n++) {
        startWaiter(n);
    }
    mosUmtEvent_Set(&event);
    EXPECT_EQ(passedOrder(1), std::vector<int>{1});
    EXPECT_EQ(mosUmtEvent_Waiters(&event), 2u);
    // A set that finds a waiter is spent on waking it and leaves no signal behind for a later
    // wait.
    EXPECT_FALSE(event.bSignalled);
    mosUmtEvent_Set(&event);
    EXPECT_EQ(passedOrder(2), (std::vector<int>{1, 2}));
    mosUmtEvent_Set(&event);
    EXPECT_EQ(passedOrder(3), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(event.bSignalled);
}

TEST_F(MosUmtEventTest, ManualEventWakesEveryWaiterAndStaysSetUntilReset)
{
    init(FALSE);
    for (int n = 1; n <= 3; n++) {
        startWaiter(n);
    }
    std::thread([&] { mosUmtEvent_Set(&event); }).join();
    // Only the number is compared, as waiters woken together may append in any order.
    EXPECT_EQ(passedOrder(3).size(), 3u);
    EXPECT_TRUE(event.bSignalled);
    startWaiter(4);
    startWaiter(5);
    EXPECT_EQ(passedOrder(5).size(), 5u);

    mosUmtEvent_Reset(&event);
    startWaiter(6);
    EXPECT_EQ(mosUmtEvent_Waiters(&event), 1u);
    mosUmtEvent_Set(&event);
    // The other five had already appended before the reset, so the sixth must come last.
    EXPECT_EQ(passedOrder(6).back(), 6);
}

// A uthread of the foreign scheduler runs inside the set that wakes it.
TEST_F(MosUmtEventTest, WaiterOnTheForeignSchedulerIsWokenFromAnotherOsThread)
{
    init(TRUE);
    // Hides the fixture's method of the same name within this test.
    std::atomic<bool> passed{false};
    auto body = [&] {
        mosUmtEvent_Wait(&event);
        passed = true;
    };
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx([](void *pArg) { (*static_cast<decltype(body) *>(pArg))(); }, &body,
                               MOS_UMT_SCHED__FOREIGN, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    ASSERT_NE(hUmt, nullptr);
    // No polling is needed: the foreign uthread has already run up to its wait when the create
    // call returns.
    EXPECT_EQ(mosUmtEvent_Waiters(&event), 1u);
    std::thread setter([&] { mosUmtEvent_Set(&event); });
    kavUmt_AwaitOrDie([&] { return passed.load(); }, "the foreign waiter's wake-up");
    setter.join();
    kavUmt_Join(hUmt);
}

using MosUmtEventDeathTest = MosUmtEventTest;

TEST_F(MosUmtEventDeathTest, MisuseEndsTheProcess)
{
    // Scheduler threads are running, and a plain fork would copy only the calling thread; this
    // style runs the test afresh in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init(TRUE);
    KAV_EXPECT_PANIC("!pEvent->bAutomatic", mosUmtEvent_Reset(&event));
    KAV_EXPECT_PANIC("mosUmtEvent_Pulse is not supported", mosUmtEvent_Pulse(&event));
    // The waiter is started inside the statement, so it exists only in the child; in the parent,
    // TearDown would wait for it forever.
    KAV_EXPECT_PANIC("0 == numOfWaiters", {
        startWaiter(1);
        mosUmtEvent_Destroy(&event);
    });
}

} // namespace
