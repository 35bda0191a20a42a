#include "mit/mos_mit_cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mit_sched.h"
#include "support/panic_expect.h"
#include "support/umt_env.h"

KAV_TEST_UMT_LAYERS();

namespace {

// A condition with its guarding lock.
struct GuardedCond {
    MosFastlock_Base lock;
    MosMitCond cond;
    GuardedCond()
    {
        mosFastlock_Create(&lock, 0);
        mosMitCond_Init(&cond);
    }
    ~GuardedCond()
    {
        mosMitCond_Destroy(&cond);
        mosFastlock_Destroy(&lock);
    }
    UINT32 Waiters()
    {
        MosFastlockGuard guard(&lock);
        return mosMitCond_WaitersNum(&cond);
    }
};

enum class WaitBy { MILLIS, QUEUE };

// One waiting task: how it waits and what it saw.
struct Waiter {
    GuardedCond *pCond = nullptr;
    WaitBy by = WaitBy::MILLIS;
    UINT64 millis = 0;
    MosTimerQ_ID timerQ = MOS_TIMER_QUEUE_ID__LAST;
    std::atomic<UINT32> result{MOS_RC__ILLEGAL};
    std::atomic<bool> bHeldLockAfter{false};
    PMosMit pMit = nullptr;
};

Waiter *Of(PMosMit pMit)
{
    return static_cast<Waiter *>(pMit->pContext);
}

MOS_MIT__DEFINE_CALLBACK(WaitOnce)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&Of(pMit)->pCond->lock);
    if (Of(pMit)->by == WaitBy::MILLIS) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &Of(pMit)->pCond->cond, &Of(pMit)->pCond->lock, Of(pMit)->millis);
    } else {
        MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &Of(pMit)->pCond->cond, &Of(pMit)->pCond->lock, Of(pMit)->timerQ);
    }
    Of(pMit)->bHeldLockAfter = mosFastlockBase_IsLockedByCurrentThread(&Of(pMit)->pCond->lock) != FALSE;
    Of(pMit)->result = __rc;
    mosFastlock_Release(&Of(pMit)->pCond->lock);
    MOS_MIT__FINISH;
}

class MitCondTest : public KavTest_MitFixture {
protected:
    GuardedCond guarded;

    // Starts w waiting and returns once it is linked on the condition.
    void StartWaiting(Waiter &w)
    {
        w.pCond = &guarded;
        UINT32 before = guarded.Waiters();
        w.pMit = kavTest_NewMit(sched.Sched(), &w, &ends, true);
        mosMit_Start(w.pMit, WaitOnce);
        ASSERT_TRUE(kavTest_WaitFor([&] { return guarded.Waiters() == before + 1; }));
    }

    // Waits for w's end and joins it.
    void Finish(Waiter &w)
    {
        kavTest_JoinWhenDead(w.pMit);
    }
};

// ---- One waiter ------------------------------------------------------------------

struct WaitCase {
    const char *name;
    WaitBy by;
    UINT64 millis;
    MosTimerQ_ID timerQ;
    bool bTimed;
};

class MitCondWaitTest : public MitCondTest, public testing::WithParamInterface<WaitCase> {};

// A wait without a time-out is ended only by a signal; one with a time-out
// ends with MOS_RC__TIMEOUT when nobody signals. Either way the step goes on
// holding the lock and the task has left the list.
TEST_P(MitCondWaitTest, WaitEndsBySignalOrTimeOutWithTheLockHeld)
{
    const WaitCase &param = GetParam();
    Waiter w;
    w.by = param.by;
    w.millis = param.millis;
    w.timerQ = param.timerQ;
    StartWaiting(w);
    {
        MosFastlockGuard guard(&guarded.lock);
        EXPECT_EQ(w.pMit->state, param.bTimed ? MOS_MIT_STATE__TIMED_SUSPENDED : MOS_MIT_STATE__SUSPENDED);
        EXPECT_EQ(mosMitCond_NextMitToWake(&guarded.cond), w.pMit);
        if (!param.bTimed) {
            EXPECT_EQ(mosMitCond_Signal(&guarded.cond, (Mos_RC)91), MOS_RC__SUCCESS);
        }
    }
    Finish(w);
    EXPECT_EQ(w.result, param.bTimed ? (UINT32)MOS_RC__TIMEOUT : 91u);
    EXPECT_TRUE(w.bHeldLockAfter);
    EXPECT_EQ(guarded.Waiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, MitCondWaitTest,
    testing::Values(WaitCase{"ZeroMillisIsUntimed", WaitBy::MILLIS, 0, MOS_TIMER_QUEUE_ID__LAST, false},
                    WaitCase{"LastQueueIsUntimed", WaitBy::QUEUE, 0, MOS_TIMER_QUEUE_ID__LAST, false},
                    WaitCase{"MillisTimeOut", WaitBy::MILLIS, 120, MOS_TIMER_QUEUE_ID__LAST, true},
                    WaitCase{"QueueTimeOut", WaitBy::QUEUE, 0, MOS_TIMER_QUEUE_ID__100MILLI, true}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

// ---- Several waiters -------------------------------------------------------------

TEST_F(MitCondTest, SignalWakesInArrivalOrderAndBroadcastWakesTheRest)
{
    Waiter w[4];
    for (Waiter &one : w) {
        StartWaiting(one);
    }
    {
        MosFastlockGuard guard(&guarded.lock);
        EXPECT_EQ(mosMitCond_Signal(&guarded.cond, (Mos_RC)1), MOS_RC__SUCCESS);
        EXPECT_EQ(mosMitCond_NextMitToWake(&guarded.cond), w[1].pMit);
        EXPECT_EQ(mosMitCond_SignalWaiter(&guarded.cond, w[2].pMit, (Mos_RC)3), MOS_RC__SUCCESS);
        EXPECT_EQ(mosMitCond_Broadcast(&guarded.cond, (Mos_RC)9), 2u);
    }
    for (Waiter &one : w) {
        Finish(one);
    }
    EXPECT_EQ(w[0].result, 1u);
    EXPECT_EQ(w[1].result, 9u);
    EXPECT_EQ(w[2].result, 3u);
    EXPECT_EQ(w[3].result, 9u);
}

// The woken task stays queued on a scheduler without workers until the test
// runs it: linked, by the same node, on the ready list instead.
TEST_F(MitCondTest, ATaskWokenAndStillQueuedIsNoWaiter)
{
    KavTest_MitSched idleSched(pool.Sched(), 0);
    Waiter w;
    w.pCond = &guarded;
    w.pMit = kavTest_NewMit(idleSched.Sched(), &w, &ends, true);
    mosMit_StartNow(w.pMit, WaitOnce);
    {
        MosFastlockGuard guard(&guarded.lock);
        EXPECT_EQ(mosMitCond_SignalWaiter(&guarded.cond, w.pMit, (Mos_RC)3), MOS_RC__SUCCESS);
        EXPECT_EQ(mosMitCond_SignalWaiter(&guarded.cond, w.pMit, (Mos_RC)4), MOS_RC__NOT_FOUND);
        EXPECT_EQ(mosMitCond_Signal(&guarded.cond, (Mos_RC)5), MOS_RC__NOT_FOUND);
    }
    EXPECT_EQ(idleSched.RunQueued(), 1u);
    kavTest_JoinWhenDead(w.pMit);
    EXPECT_EQ(w.result, 3u);
}

// A deferred signal takes the first waiter off the list, its time-out
// cancelled, and leaves it asleep: it runs, with the lock taken again, only
// once the waker resumes it after letting go of the lock.
TEST_F(MitCondTest, DeferredSignalTakesTheWaiterOffAndItRunsOnlyWhenResumed)
{
    Waiter first;
    first.millis = 60 * 1000;
    Waiter second;
    StartWaiting(first);
    StartWaiting(second);
    PMosMit pWoken = nullptr;
    {
        MosFastlockGuard guard(&guarded.lock);
        pWoken = mosMitCond_SignalDeferred(&guarded.cond);
        ASSERT_EQ(pWoken, first.pMit);
        EXPECT_EQ(first.pMit->state, MOS_MIT_STATE__SUSPENDED);
        EXPECT_EQ(mosMitCond_WaitersNum(&guarded.cond), 1u);
        EXPECT_EQ(mosMitCond_SignalWaiter(&guarded.cond, first.pMit, (Mos_RC)6), MOS_RC__NOT_FOUND);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.result, (UINT32)MOS_RC__ILLEGAL);
    mosMit_Resume(pWoken, (Mos_RC)7);
    Finish(first);
    EXPECT_EQ(first.result, 7u);
    EXPECT_TRUE(first.bHeldLockAfter);
    {
        MosFastlockGuard guard(&guarded.lock);
        EXPECT_EQ(mosMitCond_Signal(&guarded.cond, (Mos_RC)8), MOS_RC__SUCCESS);
    }
    Finish(second);
    EXPECT_EQ(second.result, 8u);
}

TEST_F(MitCondTest, EmptyConditionWakesNobody)
{
    MosFastlockGuard guard(&guarded.lock);
    EXPECT_EQ(mosMitCond_SignalDeferred(&guarded.cond), nullptr);
    EXPECT_EQ(mosMitCond_Broadcast(&guarded.cond, MOS_RC__SUCCESS), 0u);
    EXPECT_EQ(mosMitCond_Signal(&guarded.cond, MOS_RC__SUCCESS), MOS_RC__NOT_FOUND);
    EXPECT_EQ(mosMitCond_NextMitToWake(&guarded.cond), nullptr);
}

// ---- A signal racing a time-out -------------------------------------------------------

enum class Wake { SIGNAL, BROADCAST, DEFERRED };

class MitCondRaceTest : public MitCondTest, public testing::WithParamInterface<Wake> {};

// The first waiter's time-out fires while the test holds the lock, so its
// callback waits for the lock: the waiter can no longer be signalled. The
// signal passes it over and wakes the next one; the first sees its time-out.
// The time-out leaves the second waiter a second to link itself behind the
// first: a loaded machine took longer than a tenth of one.
TEST_P(MitCondRaceTest, SignalPassesOverAWaiterWhoseTimeOutIsFiring)
{
    const Wake wake = GetParam();
    PMosMit pDeferred = nullptr;
    Waiter timed;
    timed.millis = 1000;
    Waiter plain;
    StartWaiting(timed);
    StartWaiting(plain);
    {
        MosFastlockGuard guard(&guarded.lock);
        MosTimer_Req *pTimeout = &timed.pMit->scratch.cond.timerReq;
        ASSERT_TRUE(kavTest_WaitFor(
            [&] { return __atomic_load_n(&pTimeout->state, __ATOMIC_SEQ_CST) != MOS_TIMER_REQ_STATE__ACTIVE; },
            20000));
        if (wake == Wake::BROADCAST) {
            EXPECT_EQ(mosMitCond_Broadcast(&guarded.cond, (Mos_RC)5), 1u);
        } else if (wake == Wake::SIGNAL) {
            EXPECT_EQ(mosMitCond_Signal(&guarded.cond, (Mos_RC)5), MOS_RC__SUCCESS);
        } else {
            pDeferred = mosMitCond_SignalDeferred(&guarded.cond);
            EXPECT_EQ(pDeferred, plain.pMit);
        }
        EXPECT_EQ(mosMitCond_SignalWaiter(&guarded.cond, timed.pMit, (Mos_RC)6), MOS_RC__NOT_FOUND);
        EXPECT_EQ(mosMitCond_WaitersNum(&guarded.cond), 1u);
    }
    if (pDeferred != nullptr) {
        mosMit_Resume(pDeferred, (Mos_RC)5);
    }
    Finish(timed);
    Finish(plain);
    EXPECT_EQ(timed.result, (UINT32)MOS_RC__TIMEOUT);
    EXPECT_EQ(plain.result, 5u);
    EXPECT_EQ(guarded.Waiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wakes, MitCondRaceTest, testing::Values(Wake::SIGNAL, Wake::BROADCAST, Wake::DEFERRED),
                         [](const testing::TestParamInfo<Wake> &info) {
                             return std::string(info.param == Wake::SIGNAL      ? "Signal"
                                                : info.param == Wake::BROADCAST ? "Broadcast"
                                                                                : "Deferred");
                         });

// ---- Many waiters, signals from threads and tasks, time-outs ---------------------------

struct Rounds {
    GuardedCond *pCond = nullptr;
    UINT32 rounds = 0;
    std::atomic<UINT32> wakes{0};    // waits ended by a signal
    std::atomic<UINT32> timeouts{0}; // waits ended by their time-out
    std::atomic<UINT32> signalled{0}; // signals that woke someone
    std::atomic<int> finished{0};
};

struct RoundsTask {
    Rounds *pRounds;
    UINT32 round = 0;
};

RoundsTask *Rt(PMosMit pMit)
{
    return static_cast<RoundsTask *>(pMit->pContext);
}

// Waits with a time-out round after round; after every third wait it
// signals once itself, so that tasks wake each other as well as being woken
// by the test's threads.
MOS_MIT__DEFINE_CALLBACK(WaitRounds)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&Rt(pMit)->pRounds->pCond->lock);
    while (Rt(pMit)->round < Rt(pMit)->pRounds->rounds) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &Rt(pMit)->pRounds->pCond->cond, &Rt(pMit)->pRounds->pCond->lock,
                           100);
        if (__rc == MOS_RC__TIMEOUT) {
            Rt(pMit)->pRounds->timeouts++;
        } else {
            EXPECT_EQ(__rc, (Mos_RC)7);
            Rt(pMit)->pRounds->wakes++;
        }
        if (Rt(pMit)->round % 3 == 2 &&
            mosMitCond_Signal(&Rt(pMit)->pRounds->pCond->cond, (Mos_RC)7) == MOS_RC__SUCCESS) {
            Rt(pMit)->pRounds->signalled++;
        }
        Rt(pMit)->round++;
    }
    mosFastlock_Release(&Rt(pMit)->pRounds->pCond->lock);
    Rt(pMit)->pRounds->finished++;
    delete Rt(pMit);
    MOS_MIT__FINISH;
}

// Every wait ends exactly once, by a signal or by its time-out; the pace of
// the signals keeps the oldest waiters near their time-out, so signals and
// time-outs race. A signal that reports a wake which no waiter sees (or the
// reverse) shows in the counts; a double wake-up runs a task twice and
// breaks its links.
TEST_F(MitCondTest, EveryWaitEndsOnceUnderSignalsFromThreadsTasksAndTimeOuts)
{
    const int kTasks = 32;
    Rounds rounds;
    rounds.pCond = &guarded;
    rounds.rounds = 6;
    for (int i = 0; i < kTasks; i++) {
        PMosMit pMit = kavTest_NewMit(sched.Sched(), new RoundsTask{&rounds}, &ends, false);
        mosMit_Start(pMit, WaitRounds);
    }
    std::atomic<bool> bStop{false};
    std::vector<std::thread> signallers;
    for (int t = 0; t < 2; t++) {
        signallers.emplace_back([&, t] {
            while (!bStop) {
                {
                    MosFastlockGuard guard(&guarded.lock);
                    if (t == 0) {
                        if (mosMitCond_Signal(&guarded.cond, (Mos_RC)7) == MOS_RC__SUCCESS) {
                            rounds.signalled++;
                        }
                    } else if (mosMitCond_NextMitToWake(&guarded.cond) != nullptr) {
                        rounds.signalled += mosMitCond_Broadcast(&guarded.cond, (Mos_RC)7);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(t == 0 ? 6 : 250));
            }
        });
    }
    EXPECT_TRUE(kavTest_WaitFor([&] { return rounds.finished == kTasks; }, 20000));
    bStop = true;
    for (std::thread &signaller : signallers) {
        signaller.join();
    }
    EXPECT_TRUE(kavTest_WaitFor([&] { return ends.dtors == kTasks; }));
    EXPECT_EQ(rounds.wakes + rounds.timeouts, kTasks * rounds.rounds);
    EXPECT_EQ(rounds.signalled, rounds.wakes);
    EXPECT_EQ(guarded.Waiters(), 0u);
}

// ---- Broken invariants ---------------------------------------------------------------

TEST(MitCondDeathTest, DestroyingAConditionWithAWaiterPanics)
{
    KAV_EXPECT_PANIC("waitNum == 0", {
        MosFastlock_Base lock;
        mosFastlock_Create(&lock, 0);
        MosMitCond cond;
        mosMitCond_Init(&cond);
        MosMit mit;
        mosMit_Init(&mit, nullptr, nullptr, nullptr, 1);
        mosFastlock_Acquire(&lock);
        (void)mosMitCond_WaitIntf(&mit, &cond, &lock, 0);
        mosMitCond_Destroy(&cond);
    });
}

} // namespace
