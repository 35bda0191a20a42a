#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_semaphore.h"

KAV_UMT_TEST_ENV(4);

namespace {

const UINT32 kQ100ms = 0x10000000u | MOS_TIMER_QUEUE_ID__100MILLI;
const UINT32 kQ500ms = 0x10000000u | MOS_TIMER_QUEUE_ID__500MILLI;

// A semaphore and uthreads taking from it, each recording its result.
class MosUmtSemTest : public testing::Test {
protected:
    void SetUp() override { mosUmtSem_Init(&sem); }
    void TearDown() override
    {
        // A taker left waiting by a failed test is served, so that it can be
        // joined.
        while (mosUmtSem_Waiters(&sem) != 0) {
            mosUmtSem_Inc(&sem, 1000);
        }
        for (HMosUmt_UThread hUmt : takers) {
            kavUmt_Join(hUmt);
        }
        mosUmtSem_Destroy(&sem);
    }

    // Starts a uthread taking count units within timeArg and returns once it
    // waits (or has its units).
    size_t startTaker(UINT32 count, UINT32 timeArg)
    {
        size_t index = takers.size();
        results[index] = -1;
        UINT32 before = mosUmtSem_Waiters(&sem);
        takers.push_back(kavUmt_Spawn([this, index, count, timeArg] {
            results[index] = mosUmtSem_DecTimed(&sem, count, timeArg);
        }));
        EXPECT_TRUE(
            kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&sem) == before + 1 || results[index] != -1; }));
        return index;
    }

    int resultOf(size_t index)
    {
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return results[index] != -1; }));
        return results[index];
    }

    UINT32 owedTo(size_t index)
    {
        MosFastlockGuard guard(&sem.lock);
        return mosUmtCond_GetWeight(takers[index]);
    }

    MosUmt_Sem sem;
    std::vector<HMosUmt_UThread> takers;
    std::atomic<int> results[8];
};

TEST_F(MosUmtSemTest, WeightedWaiterIsServedInPartsAndTheRestIsCounted)
{
    size_t taker = startTaker(5, 0);
    mosUmtSem_Inc(&sem, 3);
    EXPECT_EQ(owedTo(taker), 2u);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
    EXPECT_EQ(results[taker], -1);
    mosUmtSem_Inc(&sem, 4);
    EXPECT_EQ(resultOf(taker), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 2u);
}

TEST_F(MosUmtSemTest, TryDecTakesAllOrNothing)
{
    struct Case {
        UINT32 available, asked;
        Mos_RC rc;
        UINT32 left;
    } cases[] = {
        {2, 3, MOS_RC__NO_RESOURCES, 2},
        {2, 2, MOS_RC__SUCCESS, 0},
        {5, 1, MOS_RC__SUCCESS, 4},
        {0, 1, MOS_RC__NO_RESOURCES, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << " available, " << c.asked << " asked");
        mosUmtSem_DecAll(&sem, FALSE);
        if (c.available != 0) {
            mosUmtSem_Inc(&sem, c.available);
        }
        EXPECT_EQ(mosUmtSem_TryDec(&sem, c.asked), c.rc);
        EXPECT_EQ(mosUmtSem_GetCount(&sem), c.left);
    }
}

TEST_F(MosUmtSemTest, DecAllTakesEverythingOrWaitsForOneUnitWhenAsked)
{
    mosUmtSem_Inc(&sem, 3);
    std::atomic<int> rc{-1};
    kavUmt_Run([&] { rc = mosUmtSem_DecAll(&sem, FALSE); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
    kavUmt_Run([&] { rc = mosUmtSem_DecAll(&sem, FALSE); });
    EXPECT_EQ(rc, MOS_RC__NO_RESOURCES);

    rc = -1;
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] { rc = mosUmtSem_DecAll(&sem, TRUE); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&sem) == 1; }));
    mosUmtSem_Inc(&sem, 2);
    kavUmt_Join(hUmt);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 1u);
}

TEST_F(MosUmtSemTest, TimedOutTakerGivesBackWhatItTookFromTheCount)
{
    mosUmtSem_Inc(&sem, 2);
    auto start = std::chrono::steady_clock::now();
    size_t taker = startTaker(3, 100);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
    EXPECT_EQ(resultOf(taker), MOS_RC__TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 2u);
}

// Units granted in part to a taker that then times out are not lost with it.
TEST_F(MosUmtSemTest, TimedOutTakerGivesBackWhatWasGrantedWhileItWaited)
{
    struct Case {
        UINT32 initial, asked, addedWhileWaiting;
    } cases[] = {{0, 5, 3}, {1, 5, 2}, {2, 9, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << " initial, " << c.asked << " asked");
        mosUmtSem_DecAll(&sem, FALSE);
        if (c.initial != 0) {
            mosUmtSem_Inc(&sem, c.initial);
        }
        size_t taker = startTaker(c.asked, kQ500ms);
        mosUmtSem_Inc(&sem, c.addedWhileWaiting);
        EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
        EXPECT_EQ(resultOf(taker), MOS_RC__TIMEOUT);
        EXPECT_EQ(mosUmtSem_GetCount(&sem), c.initial + c.addedWhileWaiting);
    }
}

// Units added while a taker's time-out is already firing (its timer can no
// longer be stopped) stay in the semaphore, whether they would have served
// it in full or in part.
TEST_F(MosUmtSemTest, UnitsAddedWhileATimeoutFiresAreNotLost)
{
    struct Case {
        UINT32 asked, added;
    } cases[] = {{1, 1}, {2, 5}, {3, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.asked << " asked, " << c.added << " added");
        mosUmtSem_DecAll(&sem, FALSE);
        size_t taker = startTaker(c.asked, kQ100ms);
        mosFastlock_Acquire(&sem.lock);
        MosTimer_Req *pReq = &takers[taker]->timerReq;
        EXPECT_TRUE(kavUmt_WaitUntil(
            [&] { return __atomic_load_n(&pReq->state, __ATOMIC_ACQUIRE) != MOS_TIMER_REQ_STATE__ACTIVE; }));
        mosUmtSem_IncInterNoLock(&sem, c.added, TRUE);
        mosFastlock_Release(&sem.lock);
        EXPECT_EQ(resultOf(taker), MOS_RC__TIMEOUT);
        EXPECT_EQ(mosUmtSem_GetCount(&sem), c.added);
        EXPECT_EQ(mosUmtSem_Waiters(&sem), 0u);
    }
}

TEST_F(MosUmtSemTest, AHeavyTakerKeepsLaterLightOnesWaitingUntilServed)
{
    size_t heavy = startTaker(3, 0);
    size_t light = startTaker(1, 0);
    mosUmtSem_Inc(&sem, 1);
    EXPECT_EQ(owedTo(heavy), 2u);
    EXPECT_EQ(owedTo(light), 1u);
    mosUmtSem_Inc(&sem, 2);
    EXPECT_EQ(resultOf(heavy), MOS_RC__SUCCESS);
    EXPECT_EQ(results[light], -1);
    mosUmtSem_Inc(&sem, 1);
    EXPECT_EQ(resultOf(light), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
}

TEST_F(MosUmtSemTest, LifoAddingServesTheNewestTaker)
{
    size_t older = startTaker(1, 0);
    size_t newer = startTaker(1, 0);
    mosUmtSem_IncLifo(&sem, 1);
    EXPECT_EQ(resultOf(newer), MOS_RC__SUCCESS);
    EXPECT_EQ(results[older], -1);
    mosUmtSem_Inc(&sem, 1);
    EXPECT_EQ(resultOf(older), MOS_RC__SUCCESS);
}

// What a timed-out heavy taker held in part goes straight on to the taker
// behind it.
TEST_F(MosUmtSemTest, UnitsOfATimedOutTakerGoToTheNextOne)
{
    size_t heavy = startTaker(5, kQ100ms);
    size_t light = startTaker(1, 0);
    mosUmtSem_Inc(&sem, 1);
    EXPECT_EQ(owedTo(heavy), 4u);
    EXPECT_EQ(resultOf(heavy), MOS_RC__TIMEOUT);
    EXPECT_EQ(resultOf(light), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtSem_GetCount(&sem), 0u);
}

// A uthread of the foreign scheduler runs inside whatever resumes it: the
// adding thread and the timer thread must have let go of the semaphore's
// lock by then, or the taker could never take it again.
TEST_F(MosUmtSemTest, TakerOnTheForeignSchedulerIsWokenByAddingAndByItsTimeout)
{
    const UINT32 timeArgs[] = {0, kQ100ms};
    for (UINT32 timeArg : timeArgs) {
        SCOPED_TRACE(timeArg);
        std::atomic<int> rc{-1};
        auto body = [&] { rc = mosUmtSem_DecTimed(&sem, 1, timeArg); };
        // Runs on this thread until it waits.
        HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(
            [](void *pArg) { (*static_cast<decltype(body) *>(pArg))(); }, &body, MOS_UMT_SCHED__FOREIGN, nullptr,
            TRUE, MOS_UMT_CLASS__INVALID_ID);
        ASSERT_NE(hUmt, nullptr);
        EXPECT_EQ(mosUmtSem_Waiters(&sem), 1u);
        std::thread adder;
        if (timeArg == 0) {
            adder = std::thread([&] { mosUmtSem_Inc(&sem, 1); });
        }
        kavUmt_AwaitOrDie([&] { return rc != -1; }, "the foreign taker's wake-up");
        if (adder.joinable()) {
            adder.join();
        }
        kavUmt_Join(hUmt);
        EXPECT_EQ(rc, timeArg == 0 ? MOS_RC__SUCCESS : MOS_RC__TIMEOUT);
    }
}

// Takers with weights and short time-outs race units that circulate between
// them: every unit taken is given back, so at the end the semaphore must
// hold exactly what was put in, whichever waits timed out, were served in
// part or were passed over.
TEST_F(MosUmtSemTest, UnitsAreNeitherLostNorDuplicatedWhenTimeoutsRaceGrants)
{
    const UINT32 kUnits = 5;
    const int kTakers = 48;
    const int kAttempts = 12;
    std::atomic<int> timeouts{0}, successes{0}, finished{0};
    for (int t = 0; t < kTakers; t++) {
        takers.push_back(kavUmt_Spawn([&, t] {
            UINT32 asked = 1 + t % 4;
            for (int i = 0; i < kAttempts; i++) {
                if (mosUmtSem_DecTimed(&sem, asked, kQ100ms) == MOS_RC__SUCCESS) {
                    successes++;
                    mosUmt_Yield();
                    mosUmtSem_IncInter(&sem, asked, (t + i) % 2 == 0 ? TRUE : FALSE);
                } else {
                    timeouts++;
                }
            }
            finished++;
        }));
    }
    // Units also arrive from a plain OS thread, one at a time, while the
    // takers run.
    std::thread feeder([&] {
        for (UINT32 i = 0; i < kUnits; i++) {
            mosUmtSem_Inc(&sem, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    feeder.join();
    kavUmt_AwaitOrDie([&] { return finished == kTakers; }, "the takers' end");
    EXPECT_EQ(mosUmtSem_GetCount(&sem), kUnits);
    EXPECT_EQ(mosUmtSem_Waiters(&sem), 0u);
    // Both paths were taken, or the test proved nothing.
    EXPECT_GT(timeouts.load(), 0);
    EXPECT_GT(successes.load(), 0);
}

// ---- Wake-up stress ---------------------------------------------------------

// A wake-up request: the waiter it is for, and whether that waiter sleeps
// on a semaphore or on a condition.
struct Sleeper {
    MosUmt_Sem sem;
    MosUmt_Cond cond;
    MosFastlock_Base lock; // the condition's lock
    BOOL bPosted = FALSE;  // under lock: the wake-up for the current round
    std::atomic<int> rounds{0};
    MosTimer_Req timerReq; // for rounds woken by a timer callback
};

std::atomic<int> failedSignals_G{0};

void wakeSleeper(Sleeper *pSleeper, bool bUsesCond)
{
    if (!bUsesCond) {
        mosUmtSem_Inc(&pSleeper->sem, 1);
        return;
    }
    MosFastlockGuard guard(&pSleeper->lock);
    pSleeper->bPosted = TRUE;
    // The sleeper listed itself before letting go of the lock: a signal that
    // finds nobody is a lost wake-up.
    if (mosUmtCond_Signal(&pSleeper->cond) != MOS_RC__SUCCESS) {
        failedSignals_G++;
    }
}

// Requests for wakers that are OS threads or uthreads.
class WakeQueue {
public:
    void push(Sleeper *pSleeper)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(pSleeper);
        cv_.notify_one();
    }
    // NULL once closed and empty; with bWait FALSE also when empty.
    Sleeper *pop(bool bWait)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (bWait) {
            cv_.wait(guard, [&] { return !queue_.empty() || bClosed_; });
        }
        if (queue_.empty()) {
            return nullptr;
        }
        Sleeper *pSleeper = queue_.front();
        queue_.pop_front();
        return pSleeper;
    }
    void close()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        bClosed_ = true;
        cv_.notify_all();
    }
    bool closed()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return bClosed_ && queue_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Sleeper *> queue_;
    bool bClosed_ = false;
};

const int kSleepers = 48;
Sleeper sleepers_G[kSleepers];

bool usesCond(const Sleeper *pSleeper)
{
    return (pSleeper - sleepers_G) % 2 == 1;
}

void timerWake(MosAsyncObj *pAsyncObj)
{
    Sleeper *pSleeper = MOS_START_OF_STRUCT(pAsyncObj, Sleeper, timerReq.asyncObj);
    wakeSleeper(pSleeper, usesCond(pSleeper));
}

// Every sleeper waits kRounds times, each time for exactly one wake-up that
// comes in turn from a timer callback, a plain OS thread or another uthread.
// A lost wake-up leaves a sleeper waiting for ever (the program then ends
// after the bound); a double one leaves a unit in a semaphore or makes a
// condition wait return with nothing posted.
TEST(MosUmtWakeupStressTest, NoWakeUpIsLostOrDoubledWhoeverWakes)
{
    const int kRounds = 24;
    WakeQueue osQueue, umtQueue;
    std::atomic<int> finished{0}, spurious{0};
    for (Sleeper &sleeper : sleepers_G) {
        mosUmtSem_Init(&sleeper.sem);
        mosUmtCond_Init(&sleeper.cond);
        mosFastlock_Create(&sleeper.lock, 0);
        mosTimerReq_Init(&sleeper.timerReq, timerWake);
    }

    std::vector<HMosUmt_UThread> umts;
    for (Sleeper &sleeper : sleepers_G) {
        Sleeper *pSleeper = &sleeper;
        umts.push_back(kavUmt_Spawn([&, pSleeper] {
            bool bCond = usesCond(pSleeper);
            for (int round = 0; round < kRounds; round++) {
                int waker = ((pSleeper - sleepers_G) + round) % 3;
                if (bCond) {
                    mosFastlock_Acquire(&pSleeper->lock);
                }
                // The request goes out before the sleeper waits: the waker
                // may well come first.
                if (waker == 0) {
                    mosTimerReq_AddByQ(&pSleeper->timerReq, MOS_TIMER_QUEUE_ID__100MILLI);
                } else {
                    (waker == 1 ? osQueue : umtQueue).push(pSleeper);
                }
                if (bCond) {
                    mosUmtCond_Wait(&pSleeper->cond, &pSleeper->lock);
                    if (!pSleeper->bPosted) {
                        spurious++;
                    }
                    pSleeper->bPosted = FALSE;
                    mosFastlock_Release(&pSleeper->lock);
                } else {
                    mosUmtSem_Dec(&pSleeper->sem, 1);
                }
                pSleeper->rounds++;
            }
            finished++;
        }));
    }
    std::vector<std::thread> osWakers;
    for (int i = 0; i < 2; i++) {
        osWakers.emplace_back([&] {
            while (Sleeper *pSleeper = osQueue.pop(true)) {
                wakeSleeper(pSleeper, usesCond(pSleeper));
            }
        });
    }
    for (int i = 0; i < 2; i++) {
        umts.push_back(kavUmt_Spawn([&] {
            while (!umtQueue.closed()) {
                Sleeper *pSleeper = umtQueue.pop(false);
                if (pSleeper == nullptr) {
                    mosUmt_Yield();
                    continue;
                }
                wakeSleeper(pSleeper, usesCond(pSleeper));
            }
        }));
    }

    kavUmt_AwaitOrDie([&] { return finished == kSleepers; }, "every sleeper's last round");
    osQueue.close();
    umtQueue.close();
    for (std::thread &t : osWakers) {
        t.join();
    }
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    EXPECT_EQ(failedSignals_G.load(), 0);
    EXPECT_EQ(spurious.load(), 0);
    for (Sleeper &sleeper : sleepers_G) {
        EXPECT_EQ(sleeper.rounds.load(), kRounds);
        EXPECT_EQ(mosUmtSem_GetCount(&sleeper.sem), 0u);
        mosTimerReq_AbortAndWait(&sleeper.timerReq);
        mosUmtSem_Destroy(&sleeper.sem);
        mosUmtCond_Destroy(&sleeper.cond);
        mosFastlock_Destroy(&sleeper.lock);
    }
}

using MosUmtSemDeathTest = MosUmtSemTest;

TEST_F(MosUmtSemDeathTest, DestroyingWithWaitersEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KAV_EXPECT_PANIC("0 == numOfWaiters", {
        startTaker(1, 0);
        mosUmtSem_Destroy(&sem);
    });
}

} // namespace
