/*
 * Checks the uthread core: creating, joining, yielding, suspending, stacks, wait counts, time
 * limits, backtraces and panics. A test puts its routine into a std::function that captures
 * results by reference, starts it on a TestPool or as a foreign uthread, and checks the results
 * afterwards. Those captured objects must outlive the uthread, so tests join it, or wait until its
 * block is free again, before they leave their scope. Pool uthreads run on the pool's OS threads,
 * while a foreign one runs inside the thread that creates or wakes it.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_pool_allocator.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_debug.h"

KAV_TEST_UMT_LAYERS();

namespace {

using TestPool = KavTest_UmtPool;

// A pool allocator for one test.
struct TestBlocks {
    MosUmt_PoolAllocator alloc;
    TestBlocks(UINT32 numBlocks, BOOL bGuardPage)
    {
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. A failed create is reported but does not stop the test.
        EXPECT_EQ(mosUmtPoolAllocator_Create(&alloc, "test-blocks", numBlocks, MOS_UMT__DEFAULT_UMT_SIZE, bGuardPage),
                  MOS_RC__SUCCESS);
    }
    // The records and stacks of the uthreads lie in this memory, so they must have ended and given
    // their blocks back by now.
    ~TestBlocks() { mosUmtPoolAllocator_Destroy(&alloc); }
    MosUmt_Allocator *Alloc() { return &alloc.allocator; }
    UINT32 Free() { return mosUmt_GetNumOfAvailableThreads(&alloc.allocator); }
};

TEST(UmtCoreTest, ThousandUthreadsOnAOneThreadPoolAllRunOnTheSameOsThread)
{
    const int kNum = 1000;
    TestPool pool(1);
    // Two slots for each uthread, 2 * i at its start and 2 * i + 1 at its end. The vector has its
    // full size from the start, so the routines write to elements that do not move.
    std::vector<pid_t> tids(2 * kNum);
    std::atomic<int> started{0};
    std::atomic<bool> gaveUp{false};
    std::vector<std::function<void()>> bodies;
    bodies.reserve(kNum);
    // All routines are stored before the first uthread is created, because each uthread gets the
    // address of its element and a growing vector would move them.
    for (int i = 0; i < kNum; i++) {
        bodies.emplace_back([&, i] {
            tids[2 * i] = kavTest_RealTid();
            started++;
            // None can leave before all have started: only cooperative
            // switching on one OS thread lets all of them get here.
            for (long yields = 0; started.load() < kNum; yields++) {
                // Bounds the wait, so that a scheduler that cannot switch makes the test fail
                // instead of hang.
                if (yields > 10000000) {
                    gaveUp = true;
                    break;
                }
                mosUmt_Yield();
            }
            tids[2 * i + 1] = kavTest_RealTid();
        });
    }
    std::vector<HMosUmt_UThread> handles;
    for (int i = 0; i < kNum; i++) {
        handles.push_back(kavTest_CreateUmt(&bodies[i], pool.Sched()));
        ASSERT_NE(handles.back(), nullptr);
    }
    // The thread ids are plain memory written by the uthreads; joining all of them first makes the
    // reads below well ordered.
    for (HMosUmt_UThread hUmt : handles) {
        mosUmt_JoinSync(hUmt);
    }
    EXPECT_FALSE(gaveUp.load());
    // The set folds 2000 recorded ids into one if no uthread ever changed its OS thread.
    EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), 1u);
    EXPECT_NE(tids[0], kavTest_RealTid());
    EXPECT_EQ(tids[0], pool.sched.pThrds[0].osThrd.tid);
}

TEST(UmtCoreTest, ForeignUthreadRunsInsideItsCreatorUntilItWaitsAndThenInsideItsWaker)
{
    KavTest_UmtEvent event;
    pid_t tidBeforeWait = 0;
    pid_t tidAfterWait = 0;
    // Needs no atomic: the create call, the start of the waker thread and its join put the
    // accesses in order.
    int step = 0;
    std::function<void()> body = [&] {
        tidBeforeWait = kavTest_RealTid();
        step = 1;
        event.Wait();
        tidAfterWait = kavTest_RealTid();
        step = 2;
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, MOS_UMT_SCHED__FOREIGN);
    ASSERT_NE(hUmt, nullptr);
    EXPECT_EQ(step, 1) << "the create call returns once the routine waits";
    EXPECT_EQ(tidBeforeWait, kavTest_RealTid());
    EXPECT_EQ(mosUmt_GetUThreadHdlNoAssert(), nullptr) << "the creator is no uthread again";

    pid_t wakerTid = 0;
    int stepAfterSignal = 0;
    std::thread waker([&] {
        wakerTid = kavTest_RealTid();
        event.Signal();
        // Read in the waker straight after the signal returns. Reading it after the join would not
        // show that the routine ended within the call.
        stepAfterSignal = step;
    });
    waker.join();
    EXPECT_EQ(stepAfterSignal, 2) << "the routine ran to its end inside the signal";
    EXPECT_EQ(tidAfterWait, wakerTid);
    // The routine has ended, but the uthread is joinable and holds its stack until it is joined.
    mosUmt_JoinSync(hUmt);
}

TEST(UmtCoreTest, ForeignUthreadYieldingManyTimesDoesNotGrowItsRunnersStack)
{
    // Run by a pool uthread, so that the runner's stack is a 32 KiB block:
    // any growth per yield would overflow it long before the end.
    TestPool pool(1);
    // Even 16 bytes left behind per yield would add up to 1,600,000 bytes, against a block of
    // 32,768.
    const int kYields = 100000;
    int yields = 0;
    std::function<void()> yielder = [&] {
        for (int i = 0; i < kYields; i++) {
            mosUmt_Yield();
            yields++;
        }
    };
    // The outer uthread is both creator and joiner, so the foreign one runs on top of its small
    // stack and not on that of the test's thread.
    kavTest_RunInUmt(pool.Sched(), [&] { mosUmt_JoinUThread(kavTest_CreateUmt(&yielder, MOS_UMT_SCHED__FOREIGN)); });
    EXPECT_EQ(yields, kYields);
}

// ---- Joining ----------------------------------------------------------------------

struct JoinCase {
    const char *name;
    // Chooses between mosUmt_JoinUThread, called on a pool uthread, and mosUmt_JoinSync, called on
    // the test's own thread.
    bool bJoinerIsUthread;
    // Chooses whether the join finds an ended routine or has to wait for one that is held by an
    // event.
    bool bRoutineEndsFirst;
};

class UmtJoinTest : public testing::TestWithParam<JoinCase> {};

// Runs once for each mix of joiner and order. The free count of the allocator shows when the block
// goes back: 3 of 4 while the uthread exists, 4 after the join.
TEST_P(UmtJoinTest, JoinReturnsAfterTheRoutineEndedAndOnlyThenFreesTheBlock)
{
    const JoinCase &c = GetParam();
    TestPool pool(2);
    TestBlocks blocks(4, TRUE);
    KavTest_UmtEvent release;
    std::atomic<bool> ended{false};
    std::function<void()> body = [&] {
        if (!c.bRoutineEndsFirst) {
            release.Wait();
        }
        ended = true;
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pool.Sched(), blocks.Alloc());
    ASSERT_NE(hUmt, nullptr);
    if (c.bRoutineEndsFirst) {
        // The ended flag would be too early a sign, as the routine sets it while still running on
        // its stack. The state tells that the uthread itself is finished.
        ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&hUmt->state, __ATOMIC_SEQ_CST) ==
                                                 MOS_UMT_STATE__PREPARE_TO_DELETE; }));
        EXPECT_EQ(blocks.Free(), 3u) << "an ended joinable uthread keeps its block until it is joined";
    } else {
        ASSERT_TRUE(kavTest_WaitFor([&] { return release.HasWaiter(); }));
        // Signal once the joiner has begun to wait.
        std::thread signaller([&] {
            kavTest_WaitFor([&] { return __atomic_load_n(&hUmt->joinRef, __ATOMIC_SEQ_CST) == 1; });
            release.Signal();
        });
        signaller.detach();
    }
    if (c.bJoinerIsUthread) {
        kavTest_RunInUmt(pool.Sched(), [&] {
            mosUmt_JoinUThread(hUmt);
            // Checked on the joining uthread right after the join returns; after kavTest_RunInUmt
            // it could no longer be told which of the two calls had waited.
            EXPECT_TRUE(ended.load());
        });
    } else {
        mosUmt_JoinSync(hUmt);
        EXPECT_TRUE(ended.load());
    }
    EXPECT_EQ(blocks.Free(), 4u);
}

// Both flags in all four combinations. The generator puts the case name into the test name, so
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Orders, UmtJoinTest,
                         testing::Values(JoinCase{"UthreadJoinsAfterEnd", true, true},
                                         JoinCase{"UthreadJoinsBeforeEnd", true, false},
                                         JoinCase{"OsThreadJoinsAfterEnd", false, true},
                                         JoinCase{"OsThreadJoinsBeforeEnd", false, false}),
                         [](const testing::TestParamInfo<JoinCase> &info) { return info.param.name; });

// The allocator has a single block, so the second uthread can only get the one the first has
// returned.
TEST(UmtCoreTest, DetachedUthreadGivesItsPoolBlockBackAndTheBlockIsReusedAsItWas)
{
    TestPool pool(1);
    TestBlocks blocks(1, TRUE);
    std::atomic<int> runs{0};
    std::function<void()> body = [&] { runs++; };
    HMosUmt_UThread hFirst = kavTest_CreateUmt(&body, pool.Sched(), blocks.Alloc(), FALSE);
    ASSERT_NE(hFirst, nullptr);
    // A detached uthread cannot be joined; the free count going back to 1 is how the test learns
    // that it has ended.
    ASSERT_TRUE(kavTest_WaitFor([&] { return blocks.Free() == 1; }));
    // A mark deep in the stack survives: the block is not prepared again.
    UINT64 *pMark = static_cast<UINT64 *>(hFirst->pEndStack) + 16;
    *pMark = 0x5A5A5A5A5A5A5A5AULL;
    // The stack grows down towards pEndStack, and the mark sits 16 * 8 = 128 bytes above that end,
    // deeper than this short routine reaches.
    HMosUmt_UThread hSecond = kavTest_CreateUmt(&body, pool.Sched(), blocks.Alloc(), FALSE);
    EXPECT_EQ(hSecond, hFirst);
    // Both conditions are needed: runs reaches 2 while the second uthread is still on its stack,
    // and the block may be free before it was even taken.
    ASSERT_TRUE(kavTest_WaitFor([&] { return runs.load() == 2 && blocks.Free() == 1; }));
    EXPECT_EQ(*pMark, 0x5A5A5A5A5A5A5A5AULL);
    EXPECT_EQ(hFirst->state, MOS_UMT_STATE__DEAD);
}

// ---- Stacks ---------------------------------------------------------------------------

struct AllocatorCase {
    const char *name;
    bool bPool;
};

// Runs the stack tests with blocks from a pool and with the dynamic allocator, so both must keep
// the same layout and guard page.
class UmtStackTest : public testing::TestWithParam<AllocatorCase> {
protected:
    // Call it once per test: a second call in the pool case would replace blocks_ and destroy the
    // allocator handed out before.
    MosUmt_Allocator *Alloc()
    {
        if (GetParam().bPool) {
            blocks_ = std::make_unique<TestBlocks>(2, TRUE);
            return blocks_->Alloc();
        }
        return MOS_UMT_ALLOCATOR__DYNAMIC;
    }
    // Keeps the pool's memory until the fixture goes. It stays null in the dynamic case, so look
    // at bPool before using it.
    std::unique_ptr<TestBlocks> blocks_;
};

using UmtStackDeathTest = UmtStackTest;

// Kept out of the address sanitizer, which may move instrumented locals to
// a heap of its own.
__attribute__((noinline, no_sanitize_address)) void RecordAddressOfALocal(uintptr_t *pAddress)
{
    // Volatile, so the variable has a real place on the stack. The address leaves as an integer,
    // since the variable is gone once the function returns.
    volatile char probe = 0;
    *pAddress = (uintptr_t)&probe;
}

// Checks the order of addresses in a block: its start, the stack with the local variable, then the
// record, which must end within the block's size.
TEST_P(UmtStackTest, LocalVariablesLieInsideTheBlockTheAllocatorHandedOut)
{
    TestPool pool(1);
    MosUmt_Allocator *pAlloc = Alloc();
    uintptr_t local = 0;
    uintptr_t record = 0;
    uintptr_t blockStart = 0;
    kavTest_RunInUmt(
        pool.Sched(),
        [&] {
            RecordAddressOfALocal(&local);
            record = (uintptr_t)mosUmt_GetUThreadHdl();
            // Copied out as numbers while the uthread lives; its record may no longer be read once
            // it has been joined.
            blockStart = (uintptr_t)mosUmt_GetUThreadHdl()->pEndStack;
        },
        pAlloc);
    EXPECT_GE(local, blockStart);
    EXPECT_LT(local, record);
    EXPECT_LE(record + sizeof(MosUmt), blockStart + MOS_UMT__DEFAULT_UMT_SIZE) << "the record lies at the top of the block";
    // With a pool, the block must also lie wholly between the bounds of the pool's own memory.
    if (GetParam().bPool) {
        EXPECT_GE(blockStart, (uintptr_t)blocks_->alloc.memPool.pMemAlignedStart);
        EXPECT_LE(blockStart + MOS_UMT__DEFAULT_UMT_SIZE, (uintptr_t)blocks_->alloc.memPool.pMemEnd);
    }
}

TEST_P(UmtStackDeathTest, TouchingTheGuardPageBelowTheStackEndsTheProcess)
{
    // gtest runs this statement in the child process alone, so the allocator is created there and
    // blocks_ stays null in the parent.
    auto touchGuard = [this] {
        MosUmt_Allocator *pAlloc = Alloc();
        kavTest_RunInUmt(
            MOS_UMT_SCHED__FOREIGN,
            [] {
                // One byte below the lowest stack address is the last byte of the guard page.
                // Volatile keeps the compiler from dropping a write that nobody reads.
                volatile char *pBelow = static_cast<volatile char *>(mosUmt_GetUThreadHdl()->pEndStack) - 1;
                *pBelow = 1;
            },
            pAlloc);
    };
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer takes the fault and reports it before ending the process.
    EXPECT_DEATH(touchGuard(), "SEGV");
#else
    // The process must die by the signal itself; an ordinary exit with an error code would not
    // pass.
    EXPECT_EXIT(touchGuard(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Allocators, UmtStackTest,
                         testing::Values(AllocatorCase{"Pool", true}, AllocatorCase{"Dynamic", false}),
                         [](const testing::TestParamInfo<AllocatorCase> &info) { return info.param.name; });
// The death suite is an alias of the same fixture, but gtest goes by suite name, so it needs an
// instantiation of its own or its test would not run.
INSTANTIATE_TEST_SUITE_P(Allocators, UmtStackDeathTest,
                         testing::Values(AllocatorCase{"Pool", true}, AllocatorCase{"Dynamic", false}),
                         [](const testing::TestParamInfo<AllocatorCase> &info) { return info.param.name; });

// ---- Moving between OS threads --------------------------------------------------------

TEST(UmtCoreTest, AfterEverySwitchTheUthreadSeesTheStateOfTheOsThreadItNowRunsOn)
{
    TestPool pool(2);
    // Round robin sends every requeued yielder to the other thread.
    mosUmtSchedThrd_SetSchedPolicy(&pool.sched, MOS_UMT_SCHED_THRD_POLICY__RR);
    // Filled from two OS threads in turn but by a single uthread, so it needs no lock.
    std::set<pid_t> tidsSeen;
    int mismatches = 0;
    kavTest_RunInUmt(pool.Sched(), [&] {
        HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
        for (int i = 0; i < 200; i++) {
            mosUmt_Yield();
            pid_t tid = kavTest_RealTid();
            tidsSeen.insert(tid);
            // Asked for again after each yield: a pointer kept from before the switch would
            // describe the thread the uthread has left.
            auto *pThrd = static_cast<MosUmtSchedThrd_Thrd *>(mosUmt_GetCurSchedThrd());
            // Compares several views of the current thread with the id the kernel gives. A
            // thread-local address cached across the switch would show up here as the former
            // thread's data. The count of held fastlocks must be 0 as well.
            if (pThrd->osThrd.tid != tid || mosOsThrd_GetCurrThrd()->tid != tid ||
                mosUmt_GetUThreadHdl() != hSelf || pThrd->pRunningUmt != hSelf || mosFastlock_NumAcquires() != 0) {
                mismatches++;
            }
        }
    });
    // Without this the loop could pass with no move at all, and the mismatch count would prove
    // nothing.
    EXPECT_EQ(tidsSeen.size(), 2u) << "the uthread moved between both threads";
    EXPECT_EQ(mismatches, 0);
}

TEST(UmtCoreTest, UthreadWokenFromPlainOsThreadsAndTimersGoesOnWhereItWaited)
{
    TestPool pool(2);
    KavTest_UmtEvent event;
    const int kRounds = 50;
    std::atomic<int> rounds{0};
    std::chrono::steady_clock::duration slept{};
    std::function<void()> body = [&] {
        for (int i = 0; i < kRounds; i++) {
            event.Wait();
            rounds++;
        }
        // Timed here: the test's thread learns of the last round only after
        // the sleep has begun.
        auto start = std::chrono::steady_clock::now();
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
        slept = std::chrono::steady_clock::now() - start;
        rounds++;
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pool.Sched());
    ASSERT_NE(hUmt, nullptr);
    for (int i = 0; i < kRounds; i++) {
        std::thread waker([&] {
            // Signals only once the uthread waits, so each round goes through a real suspension
            // and a wake-up from a new OS thread.
            kavTest_WaitFor([&] { return event.HasWaiter(); });
            event.Signal();
        });
        waker.join();
        // Holds the next waker back until this round is counted, so it cannot take the old wait
        // for a new one.
        ASSERT_TRUE(kavTest_WaitFor([&] { return rounds.load() == i + 1; }));
    }
    mosUmt_JoinSync(hUmt);
    // 50 event rounds and one for the sleep make 51.
    EXPECT_EQ(rounds.load(), kRounds + 1);
    // Allows 10 ms less than the queue's 100 ms period for the granularity of the timer.
    EXPECT_GE(slept, std::chrono::milliseconds(90)) << "the sleep ended before its timer queue's period";
}

TEST(UmtCoreTest, NoUthreadIsCurrentOnThreadsThatRunNone)
{
    EXPECT_EQ(mosUmt_GetUThreadHdlNoAssert(), nullptr);
    EXPECT_EQ(mosUmt_GetCurrMit(), nullptr);
    struct Probe {
        MosTimer_Req req;
        std::atomic<bool> fired{false};
        // Starts with a value that is not null, so a null found later must have been written by
        // the callback.
        HMosUmt_UThread seen = (HMosUmt_UThread)1;
    } probe;
    // The callback captures nothing and gets only the async object, so it steps back from there to
    // the request and from the request to the probe.
    mosTimerReq_Init(&probe.req, [](MosAsyncObj *pAsyncObj) {
        Probe *pProbe = MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), Probe, req);
        pProbe->seen = mosUmt_GetUThreadHdlNoAssert();
        // Set after seen, which is a plain field: the test reads it only when it has found fired
        // to be true.
        pProbe->fired = true;
    });
    mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__100MILLI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return probe.fired.load(); }));
    EXPECT_EQ(probe.seen, nullptr);
    mosTimerReq_Destroy(&probe.req);
}

// ---- Counting waits ------------------------------------------------------------------

// Waiting uthreads of every type counted by the OS-thread layer, less those
// counted in base.
MosOsThrdLayer_Query WaitsSince(const MosOsThrdLayer_Query &base)
{
    MosOsThrdLayer_Query now;
    mosOsThrdLayer_Query(&now);
    // The counters cover the whole layer, including threads that have nothing to do with the test,
    // so only the difference from the base is of use.
    now.yielders -= base.yielders;
    now.eventWaiters -= base.eventWaiters;
    return now;
}

TEST(UmtCoreTest, UthreadsOfAPoolThreadCountAsWaitingFromTheirSuspensionUntilTheyRunAgain)
{
    TestPool pool(1);
    MosOsThrdLayer_Query base;
    // Taken after the pool exists and before the first uthread is created, so the differences
    // below come from the uthreads of this test.
    mosOsThrdLayer_Query(&base);
    MosOsThrdLayer_Query whileYielded = {};
    MosOsThrdLayer_Query afterYield = {};
    kavTest_RunInUmt(pool.Sched(), [&] {
        // The peer is queued on this one thread and runs while this uthread
        // has yielded.
        std::function<void()> peer = [&] { whileYielded = WaitsSince(base); };
        // The pool's only OS thread is busy with this uthread, so the peer stays queued until the
        // yield.
        HMosUmt_UThread hPeer = kavTest_CreateUmt(&peer, pool.Sched());
        mosUmt_Yield();
        afterYield = WaitsSince(base);
        mosUmt_JoinUThread(hPeer);
    });
    // The peer saw its creator as the one yielder; once the creator ran again the count was back
    // at the base.
    EXPECT_EQ(whileYielded.yielders, 1u);
    EXPECT_EQ(afterYield.yielders, 0u);

    KavTest_UmtEvent event;
    std::function<void()> waiter = [&] { event.Wait(); };
    HMosUmt_UThread hWaiter = kavTest_CreateUmt(&waiter, pool.Sched());
    ASSERT_NE(hWaiter, nullptr);
    ASSERT_TRUE(kavTest_WaitFor([&] { return event.HasWaiter(); }));
    // The waiter holds the event's lock until it has left its OS thread.
    mosFastlock_Acquire(&event.lock);
    mosFastlock_Release(&event.lock);
    EXPECT_EQ(WaitsSince(base).eventWaiters, 1u);
    event.Signal();
    mosUmt_JoinSync(hWaiter);
    EXPECT_EQ(WaitsSince(base).eventWaiters, 0u);
}

// ---- Yield rule and user context -------------------------------------------------------

// Spins until the thread tick has moved by more than the yield optimum.
void RunPastTheYieldOptimum()
{
    MosTicks_Cnt start = mosTicks_GetCurrentThreadTick();
    MosTicks_Cnt optimum = mosTicks_MillisToTicks(MOS_UMT__RUN_OPTIMUM_MILLI);
    // Goes on past one extra tick: with an optimum of 10 ticks it still spins at 11 and ends at
    // 12, clear of the limit itself.
    while (mosTicks_DiffInTicks(mosTicks_GetCurrentThreadTick(), start) <= optimum + 1) {
    }
}

TEST(UmtCoreTest, ShouldYieldOnlyPastTheOptimumWithOthersWaitingAndRestartsWithoutThem)
{
    TestPool pool(1, 10);
    // These start as the opposite of what is expected, so a routine that never ran cannot pass.
    bool aloneLongRun = true;
    bool rightAfterRestart = true;
    bool withWaiter = false;
    std::function<void()> idle = [] {};
    kavTest_RunInUmt(pool.Sched(), [&] {
        // The thread tick is wall time: a loaded machine may take the OS
        // thread away for longer than the optimum between two questions, so
        // a few rounds are allowed for the one right after the restart.
        // Without the restart it answers TRUE in every round.
        for (int round = 0; round < 5 && rightAfterRestart; round++) {
            RunPastTheYieldOptimum();
            // The long run is over the optimum but nobody waits, so the answer is FALSE, and
            // asking also restarts the measurement.
            aloneLongRun = mosUmt_ShouldYield();
            if (aloneLongRun) {
                break;
            }
            // Queued on this thread's local queue.
            HMosUmt_UThread hOther = kavTest_CreateUmt(&idle, pool.Sched());
            // Now another uthread waits, but hardly any time has passed since the restart, so the
            // answer should still be FALSE.
            rightAfterRestart = mosUmt_ShouldYield();
            RunPastTheYieldOptimum();
            // The uthread still waits and the optimum has passed again: both conditions hold, and
            // the answer turns TRUE.
            withWaiter = mosUmt_ShouldYield();
            // Lets the other uthread run and end, so that a further round starts with an empty
            // queue again.
            mosUmt_JoinUThread(hOther);
        }
    });
    EXPECT_FALSE(aloneLongRun);
    EXPECT_FALSE(rightAfterRestart) << "the answer without waiters restarted the measurement";
    EXPECT_TRUE(withWaiter);
}

// Collects the budgets inside one uthread and compares them outside with a table in the same
// order, so a new step needs a row at the same place.
TEST(UmtCoreTest, TimeLimitBudgetFollowsTheDeadline)
{
    struct Row {
        const char *step;
        UINT64 minBudget;
        UINT64 maxBudget;
    };
    std::vector<UINT64> budgets;
    // Starts at -1 because the expected answer is 0, which an untouched variable must not give by
    // chance.
    MosTicks_Cnt noneTick = -1;
    kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [&] {
        budgets.push_back(mosUmt_GetTimeLimitMilliBudget()); // pointer context
        mosUmt_SetTimeLimitMilli(MOS_UMT__NO_TIME_LIMIT_MILLI);
        noneTick = mosUmt_GetTimeLimitTick();
        budgets.push_back(mosUmt_GetTimeLimitMilliBudget());
        mosUmt_SetTimeLimitMilli(60000);
        budgets.push_back(mosUmt_GetTimeLimitMilliBudget());
        // A deadline one tick in the past must give a budget of 0; as the budget is unsigned, a
        // plain subtraction would wrap to a huge number.
        mosUmt_SetTimeLimitTick(mosTicks_GetCurrentTick() - 1);
        budgets.push_back(mosUmt_GetTimeLimitMilliBudget());
    });
    // The one-minute row allows a second for the time between setting the limit and reading it;
    // the other rows are exact.
    const Row rows[] = {
        {"pointer context", MOS_TICKS__NO_DEADLINE_BUDGET, MOS_TICKS__NO_DEADLINE_BUDGET},
        {"no deadline", MOS_TICKS__NO_DEADLINE_BUDGET, MOS_TICKS__NO_DEADLINE_BUDGET},
        {"one minute", 59000, 60000},
        {"passed", 0, 0},
    };
    // ASSERT, since the loop below uses the index of a budget to read the table.
    ASSERT_EQ(budgets.size(), MOS_ARRAY_SIZE(rows));
    for (size_t i = 0; i < budgets.size(); i++) {
        EXPECT_GE(budgets[i], rows[i].minBudget) << rows[i].step;
        EXPECT_LE(budgets[i], rows[i].maxBudget) << rows[i].step;
    }
    EXPECT_EQ(noneTick, 0);
}

TEST(UmtCoreTest, OnlyTheInheritingCreateCopiesTheCreatorsUserContext)
{
    int owner = 0;
    void *pInherited = nullptr;
    // Starts with the creator's value: only a uthread that really read a null context can change
    // it to null.
    void *pPlain = &owner;
    UserContextSematicsType deadlineType = USER_CONTEXT__USER_CONTEXT;
    kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [&] {
        mosUmt_SetUserContext(&owner);
        std::function<void()> readPtr = [&] { pInherited = mosUmt_GetUserContext(); };
        std::function<void()> readPlain = [&] { pPlain = mosUmt_GetUserContext(); };
        mosUmt_JoinUThread(mosUmt_CreateUThreadExInheritUserContext(kavTest_UmtBody, &readPtr, MOS_UMT_SCHED__FOREIGN,
                                                                    nullptr, TRUE, kavTest_NoClass()));
        // Created by the ordinary call from the same creator, whose context is set at this moment,
        // so the null it reads is not due to timing.
        mosUmt_JoinUThread(kavTest_CreateUmt(&readPlain, MOS_UMT_SCHED__FOREIGN));
        // Replaces the pointer by a deadline, so the next child shows that the kind of context is
        // inherited along with its value.
        mosUmt_SetTimeLimitMilli(1000);
        // Asks for the type and not for the pointer, because mosUmt_GetUserContext panics when the
        // context is a time limit.
        std::function<void()> readType = [&] { deadlineType = mosUmt_GetUserContextSematicsType(); };
        mosUmt_JoinUThread(mosUmt_CreateUThreadExInheritUserContext(kavTest_UmtBody, &readType, MOS_UMT_SCHED__FOREIGN,
                                                                    nullptr, TRUE, kavTest_NoClass()));
    });
    EXPECT_EQ(pInherited, &owner);
    EXPECT_EQ(pPlain, nullptr);
    EXPECT_EQ(deadlineType, USER_CONTEXT__TIME_LIMIT_TICKS);
}

// ---- Backtraces -----------------------------------------------------------------------------

std::string TitleOf(HMosUmt_UThread hUmt)
{
    // The text must match the title that the backtrace prints. With glibc it takes at most 17 + 18
    // characters and the terminator, 36 of the 64 bytes.
    char title[64];
    snprintf(title, sizeof(title), "Backtrace of UMT %p", (void *)hUmt);
    return title;
}

TEST(UmtCoreTest, BacktracesCoverSuspendedUthreadsButNotRunningNeverRunOrIdleOnes)
{
    TestPool pool(1);
    KavTest_UmtEvent suspendedEvent;
    KavTest_UmtEvent idleEvent;
    std::atomic<bool> spin{true};
    std::atomic<bool> spinning{false};
    std::function<void()> suspended = [&] { suspendedEvent.Wait(); };
    std::function<void()> idle = [&] {
        // Marks the wait as an ordinary idle one, which keeps this uthread out of the backtraces
        // although it is suspended.
        mosUmt_SetCommonSuspend(TRUE);
        idleEvent.Wait();
    };
    std::function<void()> running = [&] {
        spinning = true;
        while (spin.load()) {
        }
    };
    std::function<void()> neverRun = [] {};
    HMosUmt_UThread hSuspended = kavTest_CreateUmt(&suspended, pool.Sched());
    HMosUmt_UThread hIdle = kavTest_CreateUmt(&idle, pool.Sched());
    // Both must be waiting before the spinning uthread is created, as that one keeps the pool's
    // only OS thread to itself.
    ASSERT_TRUE(kavTest_WaitFor([&] { return suspendedEvent.HasWaiter() && idleEvent.HasWaiter(); }));
    HMosUmt_UThread hRunning = kavTest_CreateUmt(&running, pool.Sched());
    ASSERT_TRUE(kavTest_WaitFor([&] { return spinning.load(); }));
    // Stays queued behind the spinning uthread, so it has surely not run when the backtraces are
    // taken.
    HMosUmt_UThread hNeverRun = kavTest_CreateUmt(&neverRun, pool.Sched());

    testing::internal::CaptureStdout();
    mosUmt_BackTraceAllNotRunning();
    std::string out = testing::internal::GetCapturedStdout();
    // Asked while the spinner still holds the thread. A uthread that never ran has no suspension
    // to walk from, so the call answers with an error.
    EXPECT_EQ(mosUmt_LastSuspendBackTrace(hNeverRun), MOS_RC__ERROR);

    // All uthreads are let go and joined before the first ASSERT below, which may leave the test
    // while they would still use its locals.
    spin = false;
    suspendedEvent.Signal();
    idleEvent.Signal();
    for (HMosUmt_UThread hUmt : {hSuspended, hIdle, hRunning, hNeverRun}) {
        mosUmt_JoinSync(hUmt);
    }
    size_t title = out.find(TitleOf(hSuspended));
    ASSERT_NE(title, std::string::npos) << out;
    // The first frame is on the line after the title, and the search is limited to that line so
    // that another uthread's frame cannot satisfy it.
    size_t firstFrame = out.find('\n', title) + 1;
    EXPECT_NE(out.substr(firstFrame, out.find('\n', firstFrame) - firstFrame).find("[0x"), std::string::npos)
        << "the walk from the saved frame pointer gave no frame: " << out;
    for (HMosUmt_UThread hUmt : {hIdle, hRunning, hNeverRun}) {
        EXPECT_EQ(out.find(TitleOf(hUmt)), std::string::npos) << out;
    }
}

// The layers' threads may be inside the sanitizer's allocator when a death
// test forks, and a forked child that allocates would wait for them forever:
// the children of these tests start afresh instead.
TEST(UmtCoreDeathTest, PanicRecordsTheBacktraceOfASuspendedUthread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KavTest_UmtEvent event;
    std::function<void()> body = [&] { event.Wait(); };
    // Being foreign, it has run up to its wait when the create call returns, so it is suspended by
    // the time of the panic.
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, MOS_UMT_SCHED__FOREIGN);
    MosDbg_InitParams params = {};
    params.bEnableBacktrace = TRUE;
    // The child runs the test anew, so its uthread has an address of its
    // own; it is the only uthread there, suspended like this one.
    KAV_EXPECT_PANIC("========== Backtrace of UMT 0x", {
        ASSERT_EQ(mosDbgLayer_Create(&params), MOS_RC__SUCCESS);
        MOS_PANIC("backtraces wanted");
    });
    // The panic ended only the child; the uthread of this process still waits and has to be woken
    // before it can be joined.
    event.Signal();
    mosUmt_JoinSync(hUmt);
}

// ---- Broken invariants --------------------------------------------------------------------

TEST(UmtCoreDeathTest, BrokenInvariantsPanicNamingTheirExpression)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test's own thread runs no uthread, so there is nothing to yield.
    KAV_EXPECT_PANIC("pUmt != ((void *)0)", mosUmt_Yield());
    // The buffer is exactly the record plus the minimum stack, and the check asks for more than
    // that, so this is the largest size that must be refused.
    KAV_EXPECT_PANIC("memSize > (sizeof(MosUmt) + 2048)", {
        static UINT8 small[sizeof(MosUmt) + MOS_UMT__MIN_STACK_BYTES];
        mosUmt_Init(small, sizeof(small));
    });
    // Created as not joinable. The routine waits on its event, so the uthread is still alive when
    // the join is tried.
    KAV_EXPECT_PANIC("pUmtToJoin->joinRef != 0", {
        KavTest_UmtEvent event;
        std::function<void()> body = [&] { event.Wait(); };
        mosUmt_JoinSync(kavTest_CreateUmt(&body, MOS_UMT_SCHED__FOREIGN, nullptr, FALSE));
    });
    // The empty routine runs to its end inside the create call.
    KAV_EXPECT_PANIC("pUmt->state == MOS_UMT_STATE__SUSPENDED", {
        std::function<void()> body = [] {};
        HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, MOS_UMT_SCHED__FOREIGN);
        mosUmt_ResumeUThread(hUmt); // ended, not suspended
    });
    // A suspending uthread may hold just the lock it passes in; with a second one held the count
    // is 2.
    KAV_EXPECT_PANIC("mosFastlock_NumAcquires() == 1", kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [] {
                         MosFastlock_Base first;
                         MosFastlock_Base second;
                         mosFastlock_Create(&first, 0);
                         mosFastlock_Create(&second, 0);
                         mosFastlock_Acquire(&first);
                         mosFastlock_Acquire(&second);
                         mosUmt_SuspendUThread(&second, MOS_OS_THRD__UMT_WAIT_TYPE__COND, nullptr);
                     }));
    // A yield takes no lock to release, so a single held one is already too many.
    KAV_EXPECT_PANIC("mosFastlock_NumAcquires() == 0", kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [] {
                         MosFastlock_Base held;
                         mosFastlock_Create(&held, 0);
                         mosFastlock_Acquire(&held);
                         mosUmt_Yield();
                     }));
    // The context holds either a pointer or a deadline; reading it as the kind that was not set
    // panics.
    KAV_EXPECT_PANIC("user context of the other type", kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [] {
                         mosUmt_SetTimeLimitMilli(10);
                         mosUmt_GetUserContext();
                     }));
}

} // namespace
