/*
 * Exercises the scheduler that runs uthreads on a pool of OS threads. The placement tests call the
 * policy functions directly on zeroed records, so no thread runs and the choice depends on the
 * numbers alone. The other tests start real pools, steer them into a known state with atomics and
 * spinning uthreads, act, and then compare counters, run order or CPU affinity. Pausing and the
 * stuck state are reached through calls that name no pool, so a test must lift its pause and
 * compare the stuck counter with an earlier reading. A spinning uthread has to be released before
 * it is joined, or the join never returns.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mos_diag_counters.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_sched_thrd.h"

KAV_TEST_UMT_LAYERS();

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A live pool plus the views of its inner state that the tests poll. Its constructors are
// inherited, so the arguments are those of the base.
struct TestPool : KavTest_UmtPool {
    using KavTest_UmtPool::KavTest_UmtPool;
    MosUmtSchedThrd_Query Query()
    {
        // Starts uninitialised and relies on the query to fill it in.
        MosUmtSchedThrd_Query record;
        mosUmtSchedThrd_Query(&sched.obj, sched.obj.pName, &record);
        return record;
    }
    // Pool threads change these fields while the test polls them, so the read has to be atomic; a
    // plain read would be a data race.
    UINT32 Peek(const UINT32 *pField) { return __atomic_load_n(pField, __ATOMIC_SEQ_CST); }
    // Every thread has started (the last start ends the operations in
    // progress) and gone idle at its base.
    bool AllIdle() { return Peek(&sched.numOfOngoingOps) == 0 && Query().numActiveThrds == 0; }
};

// The index of the pool thread the calling uthread runs on.
int CurrentThrdIndex(MosUmt_SchedThrd *pSched)
{
    // Subtracting the start of the pool's thread array turns the current thread's pointer into an
    // index. This holds only inside a uthread running on pSched; elsewhere the pointer does not
    // point into that array.
    return (int)(static_cast<MosUmtSchedThrd_Thrd *>(mosUmt_GetCurSchedThrd()) - pSched->pThrds);
}

// ---- Placement policies on a pool of hand-made thread records ---------------------

struct Slot {
    // Together with remote this makes up a thread's queue depth; the test copies both into the
    // waiter counters and queues no real uthread.
    UINT32 local;
    UINT32 remote;
    bool bActive;
    bool bDie;
};

// One placement decision: the pool's state, the caller's position in it and the index that must be
// chosen.
struct PlacementCase {
    // Also serves as the test's name suffix, so it must be unique within the suite and hold only
    // characters that googletest accepts in a name.
    const char *name;
    MosUmtSchedThrd_Policy policy;
    // The queue depth up to which a thread is still acceptable. The bound is inclusive: with quota
    // 2 a thread holding 2 is kept, one holding 3 is not.
    UINT32 quota;
    std::vector<Slot> slots;
    int callerThrd; // -1: the caller runs on no thread of this pool
    bool bImportant;
    int expectedThrd;
};

class PlacementTest : public testing::TestWithParam<PlacementCase> {};

// Builds a pool from the case's slots, poses as a uthread on the caller's thread if there is one,
// and compares the index of the returned record with the expected one.
TEST_P(PlacementTest, LeastQueueDepthChoosesAsTheQuotaAndTheLoadsSay)
{
    const PlacementCase &c = GetParam();
    MosUmt_SchedThrd sched;
    // Zeroing stands in for creating the pool: no OS thread starts, and each field the case does
    // not set reads as 0, FALSE or null.
    memset(static_cast<void *>(&sched), 0, sizeof(sched));
    std::vector<MosUmtSchedThrd_Thrd> thrds(c.slots.size());
    memset(static_cast<void *>(thrds.data()), 0, thrds.size() * sizeof(thrds[0]));
    for (size_t i = 0; i < c.slots.size(); i++) {
        thrds[i].localWaiters.counter = c.slots[i].local;
        thrds[i].remoteWaites.counter = c.slots[i].remote;
        thrds[i].bActive = c.slots[i].bActive;
        thrds[i].bDie = c.slots[i].bDie;
        thrds[i].pSched = &sched;
    }
    sched.pThrds = thrds.data();
    sched.thrdNum = sched.maxNumOfThreads = (UINT32)thrds.size();
    sched.umtQuota = c.quota;
    sched.schedPolicy = c.policy;
    MosUmt umt;
    memset(static_cast<void *>(&umt), 0, sizeof(umt));
    umt.bImportant = c.bImportant;
    // The policy learns its caller from the current scheduler and thread, so both are set to make
    // this test thread look like a member of the pool. With -1 they stay unset.
    if (c.callerThrd >= 0) {
        mosUmt_SetCurSched(&sched.base);
        mosUmt_SetCurSchedThrd(&thrds[c.callerThrd]);
    }
    MosUmtSchedThrd_Thrd *pChosen = mosUmtSchedThrd_LeastQDepth(&sched, &umt);
    // Both pointers refer to locals of this test, so they are cleared before the records go out of
    // scope; otherwise the next case would start with a stale caller.
    mosUmt_SetCurSched(nullptr);
    mosUmt_SetCurSchedThrd(nullptr);
    EXPECT_EQ(pChosen - thrds.data(), c.expectedThrd);
}

const MosUmtSchedThrd_Policy kLQD = MOS_UMT_SCHED_THRD_POLICY__LEAST_Q_DEPTH;
const MosUmtSchedThrd_Policy kFull = MOS_UMT_SCHED_THRD_POLICY__LEAST_Q_DEPTH_FULL;

// The slots read local, remote, active, dying. In the second case the depths are 3, 3, 2, 0 with
// quota 2: thread 2 wins over the empty thread 3 because the first one within the quota is taken,
// not the least loaded. In the fourth case 5, 4, 3, 3 all exceed 2, so the minimum decides and the
// tie goes to index 2. The last two cases share the same slots: only the full policy adds the
// running uthread, making the depths 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    testing::Values(
        PlacementCase{"OwnThreadAtTheQuotaKeepsIt", kLQD, 2, {{2, 0, 1, 0}, {0, 0, 0, 0}}, 0, false, 0},
        PlacementCase{"OwnThreadOverTheQuotaFirstOtherWithinIt", kLQD, 2,
                      {{3, 0, 1, 0}, {3, 0, 1, 0}, {2, 0, 1, 0}, {0, 0, 0, 0}}, 0, false, 2},
        PlacementCase{"RemoteQueueCountsToo", kLQD, 2, {{1, 2, 1, 0}, {0, 0, 0, 0}}, 0, false, 1},
        PlacementCase{"NoneWithinTheQuotaLeastLoadedLowestIndex", kLQD, 2,
                      {{5, 0, 1, 0}, {4, 0, 1, 0}, {3, 0, 1, 0}, {3, 0, 1, 0}}, 0, false, 2},
        PlacementCase{"ImportantSkipsTheOwnThreadForTheLeastLoaded", kLQD, 2,
                      {{1, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0, true, 1},
        PlacementCase{"DyingThreadIsSkipped", kLQD, 0, {{3, 0, 1, 0}, {0, 0, 0, 1}, {1, 0, 1, 0}}, -1, false, 2},
        PlacementCase{"OutsideCallerTakesTheFirstWithinTheQuota", kLQD, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}}, -1, false, 0},
        PlacementCase{"PlainDepthIgnoresActivity", kLQD, 0, {{0, 0, 1, 0}, {0, 0, 0, 0}}, -1, false, 0},
        PlacementCase{"FullDepthCountsAnActiveThread", kFull, 0, {{0, 0, 1, 0}, {0, 0, 0, 0}}, -1, false, 1}),
    [](const testing::TestParamInfo<PlacementCase> &info) { return info.param.name; });

// Uses the same kind of zeroed records, but keeps one pool across all calls, because round robin
// carries its position from one call to the next.
TEST(PlacementPolicyTest, RoundRobinAndSoftAffinitySkipDyingThreads)
{
    MosUmt_SchedThrd sched;
    memset(static_cast<void *>(&sched), 0, sizeof(sched));
    MosUmtSchedThrd_Thrd thrds[3];
    memset(static_cast<void *>(thrds), 0, sizeof(thrds));
    sched.pThrds = thrds;
    sched.thrdNum = sched.maxNumOfThreads = 3;
    MosUmt umt;
    memset(static_cast<void *>(&umt), 0, sizeof(umt));
    std::vector<long> rr;
    for (int i = 0; i < 4; i++) {
        rr.push_back(mosUmtSchedThrd_RR(&sched, &umt) - thrds);
    }
    // The position starts at 0 and moves on before a thread is picked, hence 1 comes first and 0
    // only after the wrap.
    EXPECT_EQ(rr, (std::vector<long>{1, 2, 0, 1}));
    thrds[2].bDie = TRUE;
    rr.clear();
    for (int i = 0; i < 4; i++) {
        rr.push_back(mosUmtSchedThrd_RR(&sched, &umt) - thrds);
    }
    // The last pick was 1, so the next would be 2; as that thread is dying, the turn passes to 0,
    // and from there 0 and 1 alternate.
    EXPECT_EQ(rr, (std::vector<long>{0, 1, 0, 1}));
    // Soft affinity maps the id onto the thread count: 4 % 3 and 7 % 3 are both 1, so two
    // different ids land on the same live thread.
    for (UINT32 id : {4u, 7u}) {
        umt.idInClass = id;
        EXPECT_EQ(mosUmtSchedThrd_SOFT_AFFINITY(&sched, &umt) - thrds, (long)(id % 3)) << "id " << id;
    }
}

// ---- Running --------------------------------------------------------------------------

TEST(SchedThrdTest, ThreadTakesAtMostThreeInARowFromOneQueueWhileTheOtherHasWork)
{
    TestPool pool(1, 100);
    std::vector<std::string> order; // written by the one pool thread only
    std::atomic<bool> remoteQueued{false};
    // Owns the function objects; the uthreads get raw pointers to them, so this must outlive the
    // joins below. Holding them by unique_ptr keeps the addresses fixed when the vector grows.
    std::vector<std::unique_ptr<std::function<void()>>> bodies;
    std::vector<HMosUmt_UThread> handles;
    auto makeBody = [&](std::string name) {
        bodies.push_back(std::make_unique<std::function<void()>>([&order, name] { order.push_back(name); }));
        return bodies.back().get();
    };
    std::vector<std::function<void()> *> localBodies;
    std::vector<std::function<void()> *> remoteBodies;
    for (int i = 1; i <= 6; i++) {
        localBodies.push_back(makeBody("L" + std::to_string(i)));
        remoteBodies.push_back(makeBody("R" + std::to_string(i)));
    }
    std::vector<HMosUmt_UThread> localHandles(6);
    std::function<void()> driver = [&] {
        order.push_back("D");
        // Created by a uthread of this thread: the local queue.
        for (int i = 0; i < 6; i++) {
            localHandles[i] = kavTest_CreateUmt(localBodies[i], pool.Sched());
        }
        // A plain OS thread is no member of the pool, so what it creates goes to the remote queue.
        std::thread outsider([&] {
            for (int i = 0; i < 6; i++) {
                handles.push_back(kavTest_CreateUmt(remoteBodies[i], pool.Sched()));
            }
            remoteQueued = true;
        });
        outsider.detach();
        // Spins without yielding on purpose: a switch here would let the pool thread start on the
        // local queue before the remote one is full.
        while (!remoteQueued.load()) {
        }
    };
    HMosUmt_UThread hDriver = kavTest_CreateUmt(&driver, pool.Sched());
    mosUmt_JoinSync(hDriver);
    // The flag is set after the last push_back, so once it is seen, the handles written by the
    // other thread can be read.
    ASSERT_TRUE(kavTest_WaitFor([&] { return remoteQueued.load(); }));
    for (HMosUmt_UThread hUmt : handles) {
        mosUmt_JoinSync(hUmt);
    }
    for (HMosUmt_UThread hUmt : localHandles) {
        mosUmt_JoinSync(hUmt);
    }
    // The driver came from outside and counts as the first of three from the remote queue, so only
    // R1 and R2 follow it. Then come L1 to L3, R3 to R5 and L4 to L6, and R6 is left over.
    EXPECT_EQ(order, (std::vector<std::string>{"D", "R1", "R2", "L1", "L2", "L3", "R3", "R4", "R5", "L4", "L5", "L6",
                                               "R6"}));
}

TEST(SchedThrdTest, UthreadWokenFromATimerThreadGoesToTheRemoteQueueAndWakesTheIdleThread)
{
    TestPool pool(1);
    KavTest_UmtEvent event;
    std::atomic<bool> done{false};
    std::function<void()> body = [&] {
        event.Wait();
        done = true;
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pool.Sched());
    // Waiting for the idle state as well as for the waiter makes the counters stand still, so the
    // difference taken later comes from the wake-up alone.
    ASSERT_TRUE(kavTest_WaitFor([&] { return event.HasWaiter() && pool.AllIdle(); }));
    MosUmtSchedThrd_Query before = pool.Query();
    struct Waker {
        MosTimer_Req req;
        KavTest_UmtEvent *pEvent;
    } waker;
    waker.pEvent = &event;
    // The callback receives only the embedded async object. Two steps lead back to the enclosing
    // struct: from asyncObj to the timer request, then from req to Waker, where the event pointer
    // is.
    mosTimerReq_Init(&waker.req, [](MosAsyncObj *pAsyncObj) {
        MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), Waker, req)->pEvent->Signal();
    });
    mosTimerReq_AddByQ(&waker.req, MOS_TIMER_QUEUE_ID__100MILLI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return done.load(); }));
    MosUmtSchedThrd_Query after = pool.Query();
    EXPECT_EQ(after.remoteScheds, before.remoteScheds + 1);
    EXPECT_EQ(after.localSched, before.localSched);
    mosUmt_JoinSync(hUmt);
    mosTimerReq_Destroy(&waker.req);
}

// Counts the CPU time of all threads in the process, so a pool thread that keeps polling shows up
// even while the test thread sleeps. For example, 1 s and 500,000,000 ns give 1500.
double ProcessCpuMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// A thread woken again and again within microseconds watches for work
// before it sleeps; once the exchange ends, it sleeps and takes no CPU.
TEST(SchedThrdTest, ThreadOfAQuickExchangeStopsWatchingOnceItEnds)
{
    TestPool pool(1);
    KavTest_UmtEvent event;
    std::atomic<int> taken{0};
    constexpr int kRounds = 2000;
    std::function<void()> body = [&] {
        for (int i = 0; i < kRounds; i++) {
            event.Wait();
            taken++;
        }
    };
    // The waker spins, so that each wake-up follows the last within
    // microseconds.
    auto spinUntil = [](auto pred) {
        // The deadline turns a lost wake-up into a failed assertion instead of an endless spin.
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        while (!pred() && steady_clock::now() < deadline) {
        }
        return pred();
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pool.Sched());
    for (int i = 0; i < kRounds; i++) {
        // Signalling only once the uthread waits, and then waiting for the count to reach i + 1,
        // keeps the two sides in step, with one signal for each round.
        ASSERT_TRUE(spinUntil([&] { return event.HasWaiter(); }));
        event.Signal();
        ASSERT_TRUE(spinUntil([&] { return taken.load() == i + 1; }));
    }
    mosUmt_JoinSync(hUmt);
    // Leaves the thread a short while to give up watching before the measurement starts.
    std::this_thread::sleep_for(milliseconds(20));
    const double before = ProcessCpuMillis();
    std::this_thread::sleep_for(milliseconds(200));
    // A thread still polling would use up to about 200 ms of CPU in this window; the limit of 20
    // leaves room for unrelated activity.
    EXPECT_LT(ProcessCpuMillis() - before, 20.0);
}

TEST(SchedThrdTest, PausedThreadsStopAtTheirNextSwitchUntilReleased)
{
    TestPool pool(1);
    std::atomic<long> rounds{0};
    std::atomic<bool> stop{false};
    std::function<void()> body = [&] {
        while (!stop.load()) {
            rounds++;
            mosUmt_Yield();
        }
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pool.Sched());
    ASSERT_TRUE(kavTest_WaitFor([&] { return rounds.load() > 100; }));
    mosUmtSchedThrd_SetPaused(TRUE);
    // The pause takes effect only at a switch, so the uthread gets time to reach its next yield
    // before the count is taken as frozen.
    std::this_thread::sleep_for(milliseconds(50));
    long frozen = rounds.load();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(rounds.load(), frozen);
    mosUmtSchedThrd_SetPaused(FALSE);
    EXPECT_TRUE(kavTest_WaitFor([&] { return rounds.load() > frozen + 100; }));
    stop = true;
    mosUmt_JoinSync(hUmt);
}

// Checks that a stopping thread looks at its queues again: the late uthread arrives after they
// were found empty but before the stop order, and must not be left behind.
TEST(SchedThrdTest, UthreadQueuedJustBeforeAStopIsOrderedStillRunsBeforeTheThreadEnds)
{
    auto pPool = std::make_unique<TestPool>(1);
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> lateRan{false};
    std::function<void()> first = [&] {
        started = true;
        while (!release.load()) {
        }
    };
    std::function<void()> late = [&] { lateRan = true; };
    HMosUmt_UThread hFirst = kavTest_CreateUmt(&first, pPool->Sched());
    ASSERT_TRUE(kavTest_WaitFor([&] { return started.load(); }));
    // The thread leaves the first uthread, finds both queues empty and is
    // held on its way to the base.
    mosUmtSchedThrd_SetPaused(TRUE);
    release = true;
    ASSERT_TRUE(kavTest_WaitFor(
        [&] { return __atomic_load_n(&hFirst->state, __ATOMIC_SEQ_CST) == MOS_UMT_STATE__PREPARE_TO_DELETE; }));
    // The state shows that the first uthread has ended, but nothing visible tells when the thread
    // reaches the point where it is held, so a short sleep covers that stretch.
    std::this_thread::sleep_for(milliseconds(20));
    HMosUmt_UThread hLate = kavTest_CreateUmt(&late, pPool->Sched());
    // Taken now because pPool is emptied by the other thread; from then on the record can no
    // longer be reached through it.
    MosUmtSchedThrd_Thrd *pThrd = &pPool->sched.pThrds[0];
    // Destroying the pool waits for its thread, which is still held. It therefore runs on a thread
    // of its own, leaving this one free to lift the pause.
    std::thread destroyer([&] { pPool.reset(); });
    // The pause is lifted only after the stop order is visible, so the thread wakes to find both
    // the order and the queued uthread.
    ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&pThrd->bDie, __ATOMIC_SEQ_CST) != FALSE; }));
    mosUmtSchedThrd_SetPaused(FALSE);
    destroyer.join();
    EXPECT_TRUE(lateRan.load());
    mosUmt_JoinSync(hFirst);
    mosUmt_JoinSync(hLate);
}

// ---- Creating and resizing ------------------------------------------------------------------

TEST(SchedThrdTest, ThreadCountsOutsideOneToTheMaximumAreRefused)
{
    struct Row {
        UINT32 maxThreads;
        UINT32 numThreads;
        const char *line;
    };
    // The values 0 and 5 lie just outside the range on either side. The trace is checked too,
    // since the return code does not tell which bound was broken.
    for (const Row &row : {Row{4, 0, "ERROR: numThreads (0) out of bound [1..4]"},
                           Row{4, 5, "ERROR: numThreads (5) out of bound [1..4]"}}) {
        MosUmt_SchedThrd sched;
        Mos_RC rc = MOS_RC__SUCCESS;
        std::string traces =
            kavTest_TracesOf([&] { rc = mosUmtSchedThrd_Create(&sched, "bad", row.maxThreads, row.numThreads, 0); });
        EXPECT_EQ(rc, MOS_RC__PARAMETER_OUT_OF_RANGE);
        EXPECT_NE(traces.find(row.line), std::string::npos) << traces;
    }
    TestPool pool(2);
    for (UINT32 numOfThrds : {0u, 3u}) {
        EXPECT_EQ(mosUmtSched_Resize(pool.Sched(), numOfThrds), MOS_RC__PARAMETER_OUT_OF_RANGE) << numOfThrds;
    }
    // The foreign scheduler can be neither resized nor guarded, and it answers INVALID even though
    // the values passed are ordinary ones.
    EXPECT_EQ(mosUmtSched_Resize(MOS_UMT_SCHED__FOREIGN, 2), MOS_RC__INVALID);
    EXPECT_EQ(mosUmtSchedThrd_SetLivnessThreshold(MOS_UMT_SCHED__FOREIGN, 100), MOS_RC__INVALID);
}

// Keeps threads 2 and 3 busy during a shrink from 4 to 2, so that its two stages can be seen
// apart: placement narrows at once, while the guarded count follows only when both threads have
// ended.
TEST(SchedThrdTest, ShrinkStopsPlacingAtOnceAndGuardsTheNewCountOnlyWhenTheThreadsHaveEnded)
{
    TestPool pool(4);
    // Full depth counts a busy thread, so four placements fill four threads.
    mosUmtSchedThrd_SetSchedPolicy(&pool.sched, MOS_UMT_SCHED_THRD_POLICY__LEAST_Q_DEPTH_FULL);
    ASSERT_TRUE(kavTest_WaitFor([&] { return pool.AllIdle(); }));
    std::atomic<bool> release[4] = {};
    std::atomic<int> startedOn[4] = {};
    std::function<void()> spinner = [&] {
        // A uthread cannot know beforehand where it will be placed, so it looks up its thread and
        // then obeys that thread's release flag.
        int idx = CurrentThrdIndex(&pool.sched);
        startedOn[idx]++;
        while (!release[idx].load()) {
        }
    };
    std::vector<HMosUmt_UThread> spinners;
    for (int i = 0; i < 4; i++) {
        spinners.push_back(kavTest_CreateUmt(&spinner, pool.Sched()));
    }
    ASSERT_TRUE(kavTest_WaitFor([&] {
        return startedOn[0].load() == 1 && startedOn[1].load() == 1 && startedOn[2].load() == 1 &&
               startedOn[3].load() == 1;
    }));
    // Frees the two threads that stay; 2 and 3 keep spinning, so the shrink below cannot complete
    // yet.
    release[0] = true;
    release[1] = true;

    EXPECT_EQ(mosUmtSched_Resize(pool.Sched(), 2), MOS_RC__SUCCESS);
    EXPECT_EQ(pool.Query().numThrds, 2u) << "threads 2 and 3 are no placement targets any more";
    // The earlier resize is still in progress, and a second one is refused rather than queued.
    EXPECT_EQ(mosUmtSched_Resize(pool.Sched(), 3), MOS_RC__BUSY);
    release[3] = true;
    // Each ending thread is one operation in progress: two after the shrink, one once thread 3 has
    // gone.
    ASSERT_TRUE(kavTest_WaitFor([&] { return pool.Peek(&pool.sched.numOfOngoingOps) == 1; }));
    EXPECT_EQ(pool.Peek(&pool.sched.curGuardThrdNum), 4u) << "thread 2 still runs";
    release[2] = true;
    ASSERT_TRUE(kavTest_WaitFor([&] { return pool.Peek(&pool.sched.curGuardThrdNum) == 2; }));

    std::set<pid_t> tids;
    std::function<void()> recordTid = [&] { tids.insert(kavTest_RealTid()); };
    for (int i = 0; i < 8; i++) {
        kavTest_RunInUmt(pool.Sched(), recordTid);
    }
    std::set<pid_t> remaining = {pool.sched.pThrds[0].osThrd.tid, pool.sched.pThrds[1].osThrd.tid};
    // Only a subset is required: the eight uthreads may all run on one of the two remaining
    // threads, but none may run elsewhere. Both sets are sorted, as std::includes demands.
    EXPECT_TRUE(std::includes(remaining.begin(), remaining.end(), tids.begin(), tids.end()));

    EXPECT_EQ(mosUmtSched_Resize(pool.Sched(), 4), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] { return pool.Peek(&pool.sched.curGuardThrdNum) == 4; }));
    for (HMosUmt_UThread hUmt : spinners) {
        mosUmt_JoinSync(hUmt);
    }
}

// ---- Stuck guard ---------------------------------------------------------------------------

TEST(SchedGuardTest, ThreadRunningOneUthreadPastTheThresholdIsReportedOncePerPeriodUntilItMovesAgain)
{
    const UINT64 kThreshMillis = 200;
    TestPool pool(1);
    ASSERT_EQ(mosUmtSchedThrd_SetLivnessThreshold(pool.Sched(), kThreshMillis), MOS_RC__SUCCESS);
    EXPECT_FALSE(mosUmtSchedThrd_IsStuck());
    std::atomic<bool> release{false};
    std::function<void()> spinner = [&] {
        while (!release.load()) {
        }
    };
    // The counter is not tied to this pool, so only its growth from here on is meaningful.
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__SCHEDULER_STUCK);
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&spinner, pool.Sched());
    ASSERT_TRUE(kavTest_WaitFor([] { return mosUmtSchedThrd_IsStuck() != FALSE; }));
    auto firstReport = steady_clock::now();
    UINT32 first = mosDiagCounters_Get(MOS_DIAG_COUNTER__SCHEDULER_STUCK);
    EXPECT_GE(first, before + 1);
    // Two further reports take two periods of 200 ms. The check below asks for at least 350 ms,
    // allowing 50 for the delay in noticing the first report.
    ASSERT_TRUE(kavTest_WaitFor([&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__SCHEDULER_STUCK) >= first + 2; }));
    EXPECT_GE(steady_clock::now() - firstReport, milliseconds(2 * kThreshMillis - 50))
        << "reported more often than once per threshold period";
    EXPECT_TRUE(mosUmtSchedThrd_IsStuck());
    release = true;
    mosUmt_JoinSync(hUmt);
    EXPECT_TRUE(kavTest_WaitFor([] { return mosUmtSchedThrd_IsStuck() == FALSE; }));
}

TEST(SchedGuardTest, IdleThreadsAreNeverStuck)
{
    TestPool pool(2);
    ASSERT_EQ(mosUmtSchedThrd_SetLivnessThreshold(pool.Sched(), 100), MOS_RC__SUCCESS);
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__SCHEDULER_STUCK);
    // Six times the threshold, so a guard that mistook idling for being stuck would have had
    // several chances to report.
    auto end = steady_clock::now() + milliseconds(600);
    bool everStuck = false;
    while (steady_clock::now() < end) {
        everStuck = everStuck || mosUmtSchedThrd_IsStuck();
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(everStuck);
    // Catches a report that came and went between two of the 10 ms samples.
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__SCHEDULER_STUCK), before);
}

TEST(SchedGuardTest, SwitchingTheGuardOffEndsAStuckReport)
{
    TestPool pool(1);
    ASSERT_EQ(mosUmtSchedThrd_SetLivnessThreshold(pool.Sched(), 100), MOS_RC__SUCCESS);
    std::atomic<bool> release{false};
    std::function<void()> spinner = [&] {
        while (!release.load()) {
        }
    };
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&spinner, pool.Sched());
    ASSERT_TRUE(kavTest_WaitFor([] { return mosUmtSchedThrd_IsStuck() != FALSE; }));
    // A threshold of 0 turns the guard off. The uthread is still spinning here, so the stuck state
    // can end only because of this call and not because the thread moved.
    ASSERT_EQ(mosUmtSchedThrd_SetLivnessThreshold(pool.Sched(), 0), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([] { return mosUmtSchedThrd_IsStuck() == FALSE; }))
        << "a pool no longer guarded still reported stuck";
    release = true;
    mosUmt_JoinSync(hUmt);
}

// ---- CPU binding -----------------------------------------------------------------------------

std::vector<int> AllowedCpus()
{
    // Process id 0 means the calling thread. The scan stops at CPU 127 because the binding test
    // passes a mask of two 64-bit words.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int c = 0; c < 128; c++) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

// Affinity on Linux belongs to a single thread, so this takes the kernel id of one pool thread and
// can show what each was bound to.
std::vector<int> CpusOf(pid_t tid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(tid, sizeof(set), &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

TEST(SchedThrdTest, ThreadsTakeTheMasksCpusByteByByteHighestFirstAndWrap)
{
    std::vector<int> allowed = AllowedCpus();
    if (allowed.size() < 3) {
        GTEST_SKIP() << "needs three processors";
    }
    std::vector<int> chosen = {allowed[0], allowed[1], allowed[2]};
    UINT64 mask[2] = {0, 0};
    for (int c : chosen) {
        // CPU 70, for example, becomes bit 6 of the second word.
        mask[c / 64] |= 1ULL << (c % 64);
    }
    // Scan order: bytes upwards, within a byte from the highest CPU down.
    std::vector<int> order = chosen;
    // CPUs 7, 8 and 9 would give 7, 9, 8: 7 is alone in byte 0, while 8 and 9 share byte 1, where
    // the higher one comes first.
    std::sort(order.begin(), order.end(), [](int a, int b) { return a / 8 != b / 8 ? a / 8 < b / 8 : a > b; });
    TestPool pool(4);
    // Each thread writes its own kernel id when it starts.
    ASSERT_TRUE(kavTest_WaitFor([&] { return pool.AllIdle(); }));
    EXPECT_EQ(mosUmtSchedThrd_BindToCpus(&pool.sched, mask, 128), MOS_RC__SUCCESS);
    // Four threads share three CPUs, so thread 3 wraps round to the CPU of thread 0.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(CpusOf(pool.sched.pThrds[i].osThrd.tid), std::vector<int>{order[i % 3]}) << "thread " << i;
    }
    // An empty mask is accepted as a request to change nothing: the call succeeds and the thread
    // keeps the affinity it had.
    TestPool untouched(2);
    ASSERT_TRUE(kavTest_WaitFor([&] { return untouched.AllIdle(); }));
    UINT64 empty[2] = {0, 0};
    EXPECT_EQ(mosUmtSchedThrd_BindToCpus(&untouched.sched, empty, 128), MOS_RC__SUCCESS);
    EXPECT_EQ(CpusOf(untouched.sched.pThrds[0].osThrd.tid), allowed);
}

// ---- Debug query ---------------------------------------------------------------------------

TEST(SchedThrdTest, QueryRecordLaysOutNamePolicyAndCounts)
{
    TestPool pool(3, 0, "query-pool");
    mosUmtSchedThrd_SetSchedPolicy(&pool.sched, MOS_UMT_SCHED_THRD_POLICY__RR);
    // Once all threads are idle, the counts for running threads and waiting uthreads are 0, which
    // the byte comparison depends on.
    ASSERT_TRUE(kavTest_WaitFor([&] { return pool.AllIdle(); }));
    // The record is 96 bytes: the name at 0, the policy name at 32 and the counts from 64. As the
    // whole block is compared, the bytes behind both names must be zero as well.
    UINT8 expected[96] = {};
    memcpy(expected, "query-pool", 10);
    memcpy(expected + 32, "RR", 2);
    expected[64] = 3; // numThrds, little-endian; every other count is 0
    // Through the registry, as the debug-query server reads it.
    MosUmtSchedThrd_Query record = kavTest_QueryObj<MosUmtSchedThrd_Query>(MOS_UMT_SCHED_THRD__OBJ_TYPE, 0);
    EXPECT_EQ(memcmp(&record, expected, sizeof(expected)), 0);
}

} // namespace
