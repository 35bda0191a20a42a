/*
 * Exercises the task machinery by running small step callbacks and comparing the log they leave
 * with an expected list. A test builds a context on its own stack, creates tasks that point to it
 * through pContext, starts them, and resumes them with recognisable codes whenever they suspend. A
 * step finds the delivered code in __rc, so the logged numbers show which path brought the task
 * back. Because tasks use the test's stack, a test has to see them end before it returns. The last
 * part turns to misuse and expects a panic for each broken invariant.
 */
#include "mit/mos_mit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mit/mos_mit_timer.h"
#include "support/mit_sched.h"
#include "support/panic_expect.h"
#include "support/umt_env.h"

KAV_TEST_UMT_LAYERS();

namespace {

using MitTest = KavTest_MitFixture;

void SleepMillis(int millis)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

// What happened in a task, as "<who><event>:<code>" lines, in order.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
    // The code is written in decimal behind the name, so Add("1w", 901) stores "1w:901". The lock
    // is needed because steps may run on different workers and threads.
    void Add(const std::string &who, UINT32 code)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(who + ":" + std::to_string(code));
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

// ---- A chain of steps that may wait anywhere -------------------------------------

enum class Wait { NONE, STASH, TIMER, ASYNC_DONE, ASYNC_SELF };

// These words become part of the parameterised test names, where GoogleTest accepts only letters,
// digits and underscores. A new enumerator therefore needs its own case here; falling through to
// "?" would give an invalid name.
const char *WaitName(Wait wait)
{
    switch (wait) {
    case Wait::NONE:
        return "none";
    case Wait::STASH:
        return "stash";
    case Wait::TIMER:
        return "timer";
    case Wait::ASYNC_DONE:
        return "asyncDone";
    case Wait::ASYNC_SELF:
        return "asyncSelf";
    }
    return "?";
}

// The code a step continues with after its wait at level.
UINT32 CodeAfterWait(Wait wait, UINT32 level)
{
    switch (wait) {
    case Wait::STASH:
        return 1000 + level; // what the resumer delivers
    case Wait::ASYNC_DONE:
        return 900 + level; // the call's own answer
    case Wait::ASYNC_SELF:
        return 800 + level; // what the completion delivers
    case Wait::NONE:
    case Wait::TIMER:
        break;
    }
    return MOS_RC__SUCCESS;
}

// Everything the chain must remember across a wait lives here, since a waiting step unwinds and is
// entered again later. waits is indexed by level: 0 for ChainStart, 1 to 3 for ChainL1 to ChainL3.
// stashLevel and bStashed form a handshake with the test's resumer thread: the level is stored
// first, so whoever sees the flag also reads the right level.
struct ChainCtx {
    Wait waits[4];
    EventLog log;
    UINT32 intfArg = 0;
    std::atomic<UINT32> stashLevel{0};
    std::atomic<bool> bStashed{false};
};

ChainCtx *Chain(PMosMit pMit)
{
    return static_cast<ChainCtx *>(pMit->pContext);
}

// Any answer other than MOS_RC__PENDING means the call is already complete, so the step goes
// straight on with it: level 2 yields 902.
Mos_RC AsyncAnswersAtOnce(PMosMit pMit, UINT32 level)
{
    (void)pMit;
    return (Mos_RC)(900 + level);
}

// The completion comes before the call returns: the task may run on the
// other worker while the step that issued the call is still unwinding.
Mos_RC AsyncCompletesInside(PMosMit pMit, UINT32 level)
{
    // Resume accepts only a READY or SUSPENDED task, so the calling macro must have suspended the
    // task before it enters this function. After this line the task may already have run to its
    // end elsewhere, so pMit must not be used any more.
    mosMit_Resume(pMit, (Mos_RC)(800 + level));
    return MOS_RC__PENDING;
}

// Performs the wait chosen for this level, then logs the code the step continues with; with
// ASYNC_DONE at level 1 that is "1w:901". All branches, Wait::NONE included, meet at the one log
// line, so each level logs exactly one "w" event. The flag is set through the DO argument because
// the resumer may act on it at once, and by then the task must be resumable. It expects pMit and
// __rc in the surrounding step.
#define CHAIN_WAIT(level)                                                                     \
    do {                                                                                      \
        if (Chain(pMit)->waits[level] == Wait::STASH) {                                       \
            Chain(pMit)->stashLevel = (level);                                                \
            MOS_MIT__STASH_AND_DO(Chain(pMit)->bStashed.store(true), FALSE);                  \
        } else if (Chain(pMit)->waits[level] == Wait::TIMER) {                                \
            MOS_MIT_TIMER__WAIT(100);                                                         \
        } else if (Chain(pMit)->waits[level] == Wait::ASYNC_DONE) {                           \
            MOS_MIT__CALL_ASYNC_FUNC(AsyncAnswersAtOnce, pMit, (level));                      \
        } else if (Chain(pMit)->waits[level] == Wait::ASYNC_SELF) {                           \
            MOS_MIT__CALL_ASYNC_FUNC(AsyncCompletesInside, pMit, (level));                    \
        }                                                                                     \
        Chain(pMit)->log.Add(std::to_string(level) + "w", __rc);                              \
    } while (0)

// Logs 65 on entry whatever code the caller's own wait delivered, because a called step begins
// with MOS_RC__SUCCESS. Its result is fixed at 102, which tells it apart from the wait codes.
MOS_MIT__DEFINE_CALLBACK(ChainL1)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Chain(pMit)->log.Add("1>", __rc);
    CHAIN_WAIT(1);
    MOS_MIT__RETURN((Mos_RC)102);
    MOS_MIT__FINISH;
}

// Uses intfArg before and after the wait. With the argument 7 it returns 103 + 7 = 110, which also
// shows that the argument outlived the suspension.
MOS_MIT__DEFINE_CALLBACK(ChainL2)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Chain(pMit)->log.Add("2>", Chain(pMit)->intfArg);
    CHAIN_WAIT(2);
    MOS_MIT__RETURN((Mos_RC)(103 + Chain(pMit)->intfArg));
    MOS_MIT__FINISH;
}

// A step callback receives just the task and a code, so the extra argument is parked in the
// context before the step is called.
MOS_MIT__DEFINE_INTF(ChainL2Intf, UINT32 arg)
{
    Chain(pMit)->intfArg = arg;
    MOS_MIT__CALL_CALLBACK(ChainL2);
}

MOS_MIT__DEFINE_CALLBACK(ChainL3)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Chain(pMit)->log.Add("3>", __rc);
    CHAIN_WAIT(3);
    MOS_MIT__RETURN((Mos_RC)104);
    MOS_MIT__FINISH;
}

// Covers the three ways to call a step. After MOS_MIT__CALL and MOS_MIT__CALL_INTF control comes
// back here with the callee's result in __rc, logged as "0c:102" and "0i:110".
// MOS_MIT__CALL_AND_RETURN passes ChainL3's result on as this step's own, so the whole task ends
// with 104.
MOS_MIT__DEFINE_CALLBACK(ChainStart)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Chain(pMit)->log.Add("0>", __rc);
    CHAIN_WAIT(0);
    MOS_MIT__CALL(ChainL1);
    Chain(pMit)->log.Add("0c", __rc);
    MOS_MIT__CALL_INTF(ChainL2Intf, 7);
    Chain(pMit)->log.Add("0i", __rc);
    MOS_MIT__CALL_AND_RETURN(ChainL3);
    MOS_MIT__FINISH;
}

// Each caller continues behind its call with the callee's result, whether
// the callee finished at once or after waits: the events are the same as
// without waits but for the codes the waits deliver.
std::vector<std::string> ExpectedChain(const Wait waits[4])
{
    // For the waits ASYNC_DONE, ASYNC_SELF, STASH, TIMER this gives 900, 801, 1002 and 65. Without
    // a wait __rc is untouched, so the level repeats the 65 logged on entry.
    auto at = [&](UINT32 level) { return std::to_string(CodeAfterWait(waits[level], level)); };
    return {"0>:65", "0w:" + at(0), "1>:65", "1w:" + at(1), "0c:102", "2>:7",
            "2w:" + at(2), "0i:110", "3>:65", "3w:" + at(3)};
}

struct ChainCase {
    Wait waits[4];
    bool bStartNow;
};

class MitChainTest : public MitTest, public testing::WithParamInterface<ChainCase> {};

TEST_P(MitChainTest, CallersContinueBehindTheirCallsWithTheCalleesResult)
{
    const ChainCase &param = GetParam();
    ChainCtx ctx;
    std::copy(std::begin(param.waits), std::end(param.waits), ctx.waits);
    PMosMit pMit = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);

    std::atomic<bool> bDone{false};
    // Plays the outside party that wakes stashed steps. It has to run beside the test because a
    // chain may stash at several levels, and the main thread is busy waiting for the end.
    std::thread resumer([&] {
        while (!bDone) {
            // The exchange clears the flag while reading it, so each stash gets exactly one
            // resume; for level 1 the code is 1001.
            if (ctx.bStashed.exchange(false)) {
                mosMit_Resume(pMit, (Mos_RC)(1000 + ctx.stashLevel));
            }
            SleepMillis(1);
        }
    });
    if (param.bStartNow) {
        mosMit_StartNow(pMit, ChainStart);
    } else {
        mosMit_Start(pMit, ChainStart);
    }
    // The resumer must stay alive until the task is dead, or a later stash would find nobody to
    // wake it. EXPECT is used rather than ASSERT because an early return would destroy a
    // std::thread that is still joinable, which terminates the process.
    EXPECT_TRUE(kavTest_WaitFor([&] { return kavTest_MitState(pMit) == MOS_MIT_STATE__DEAD; }));
    bDone = true;
    resumer.join();

    EXPECT_EQ(ends.dtors, 0); // a joinable task waits for its joiner
    EXPECT_EQ(mosMit_JoinSync(pMit), (Mos_RC)104);
    EXPECT_EQ(ends.dtors, 1);
    EXPECT_EQ(ctx.log.Get(), ExpectedChain(param.waits));
}

// Builds names such as "Start_none_stash_timer_none". They must differ between cases, so two
// entries with equal waits need different start modes.
std::string ChainCaseName(const testing::TestParamInfo<ChainCase> &info)
{
    std::string name = info.param.bStartNow ? "StartNow" : "Start";
    for (Wait wait : info.param.waits) {
        name += std::string("_") + WaitName(wait);
    }
    return name;
}

constexpr Wait N = Wait::NONE;
constexpr Wait S = Wait::STASH;
constexpr Wait T = Wait::TIMER;
constexpr Wait D = Wait::ASYNC_DONE;
constexpr Wait A = Wait::ASYNC_SELF;

INSTANTIATE_TEST_SUITE_P(Waits, MitChainTest,
                         testing::Values(ChainCase{{N, N, N, N}, true}, ChainCase{{N, N, N, N}, false},
                                         ChainCase{{S, N, N, N}, true}, ChainCase{{N, S, T, N}, false},
                                         ChainCase{{A, A, A, A}, false}, ChainCase{{A, A, A, A}, true},
                                         ChainCase{{D, A, S, T}, true}, ChainCase{{T, S, A, S}, false},
                                         ChainCase{{D, D, D, D}, false}),
                         ChainCaseName);

// ---- Waits that depend on a condition or on a pend status of the callee's own ----------

struct VariantCtx {
    EventLog log;
    std::atomic<int> stashed{0};
    std::atomic<int> didOnPend{0};
};

VariantCtx *Variant(PMosMit pMit)
{
    return static_cast<VariantCtx *>(pMit->pContext);
}

// An asynchronous call that reports "pending" as MOS_RC__BUSY and completes
// before it returns.
Mos_RC BusyMeansPending(PMosMit pMit, Mos_RC completion)
{
    mosMit_Resume(pMit, completion);
    return MOS_RC__BUSY;
}

Mos_RC AnswersAtOnce(Mos_RC answer)
{
    return answer;
}

MOS_MIT__DEFINE_CALLBACK(VariantWaits)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH_ON_COND(false, FALSE);
    Variant(pMit)->log.Add("noStash", __rc);
    // Counted between the two conditional stashes: finding 1 after StartNow returns proves that
    // the first one, with a false condition, did not suspend the task.
    Variant(pMit)->stashed++;
    MOS_MIT__STASH_ON_COND(true, FALSE);
    Variant(pMit)->log.Add("stash", __rc);
    // MOS_RC__BUSY is the pend status here, so it is not taken as the answer; the step continues
    // with the completion code 13.
    MOS_MIT__CALL_ASYNC_FUNC_EX(BusyMeansPending, MOS_RC__BUSY, pMit, (Mos_RC)13);
    Variant(pMit)->log.Add("busyPends", __rc);
    MOS_MIT__CALL_ASYNC_FUNC_EX(AnswersAtOnce, MOS_RC__BUSY, (Mos_RC)14);
    Variant(pMit)->log.Add("answer", __rc);
    // The answer 15 differs from the pend status, so the increment is skipped. The next call does
    // return MOS_RC__PENDING, which makes 1 the expected final count.
    MOS_MIT__CALL_ASYNC_FUNC_AND_DO(AnswersAtOnce, Variant(pMit)->didOnPend++, MOS_RC__PENDING, (Mos_RC)15);
    Variant(pMit)->log.Add("noDo", __rc);
    MOS_MIT__CALL_ASYNC_FUNC_AND_DO(AsyncCompletesInside, Variant(pMit)->didOnPend++, MOS_RC__PENDING, pMit, 6);
    Variant(pMit)->log.Add("do", __rc);
    // Reaching the end without an explicit return finishes the task with the current __rc, here
    // the 806 from the last completion (800 + 6).
    MOS_MIT__FINISH;
}

// A conditional stash waits only when its condition holds; an asynchronous
// call waits only when it answers the pend status given, and the statement
// meant for a pending call runs only then.
TEST_F(MitTest, ConditionalAndCustomPendingWaitsWaitOnlyWhenTheySay)
{
    VariantCtx ctx;
    PMosMit pMit = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);
    // StartNow runs the first part on this thread and returns at the first real wait, so the
    // checks below need no polling.
    mosMit_StartNow(pMit, VariantWaits);
    ASSERT_EQ(ctx.stashed, 1);
    EXPECT_EQ(kavTest_MitState(pMit), MOS_MIT_STATE__SUSPENDED);
    mosMit_Resume(pMit, (Mos_RC)12);
    EXPECT_EQ(kavTest_JoinWhenDead(pMit), (Mos_RC)806);
    EXPECT_EQ(ctx.didOnPend, 1);
    EXPECT_EQ(ctx.log.Get(),
              (std::vector<std::string>{"noStash:65", "stash:12", "busyPends:13", "answer:14", "noDo:15", "do:806"}));
}

// ---- Start without waits --------------------------------------------------------------

MOS_MIT__DEFINE_CALLBACK(FinishAt104)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__RETURN((Mos_RC)104);
    MOS_MIT__FINISH;
}

TEST_F(MitTest, StartNowOfATaskThatNeverWaitsReturnsWithTheTaskDestroyed)
{
    // The task is not joinable, so it is destroyed as soon as it ends. After StartNow the pointer
    // is dead, and the checks look only at ends and at the scheduler's run count, which stays 0.
    PMosMit pMit = kavTest_NewMit(sched.Sched(), nullptr, &ends, false);
    mosMit_StartNow(pMit, FinishAt104);
    EXPECT_EQ(ends.dtors, 1);
    EXPECT_EQ(ends.lastFinal, 104u);
    EXPECT_EQ(sched.runs, 0u);
}

// ---- Joining -----------------------------------------------------------------------------

struct JoinCtx {
    std::atomic<bool> bStashed{false};
    PMosMit pTarget = nullptr;
};

// Returns the delivered code plus one, so a resume with 41 ends in 42. A joiner that reported 42
// must therefore have received the final result and not the resume code.
MOS_MIT__DEFINE_CALLBACK(TargetWaitsThenEnds)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH_AND_DO(static_cast<JoinCtx *>(MOS_MIT__GET_CALLER_CONTEXT)->bStashed.store(true), FALSE);
    MOS_MIT__RETURN((Mos_RC)(__rc + 1));
    MOS_MIT__FINISH;
}

// The join puts the target's final result into __rc, and finishing at once makes it the joiner's
// own result as well. That is how the test can read 42 from the joining task.
MOS_MIT__DEFINE_CALLBACK(JoinTarget)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__JOIN(static_cast<JoinCtx *>(MOS_MIT__GET_CALLER_CONTEXT)->pTarget);
    MOS_MIT__FINISH;
}

// Crosses the kind of joiner with the moment of death. bTargetDiesFirst decides whether the joiner
// finds a finished result or has to register and be woken.
struct JoinCase {
    const char *name;
    bool bJoinerIsTask;
    bool bTargetDiesFirst;
};

class MitJoinTest : public MitTest, public testing::WithParamInterface<JoinCase> {};

// The target's destructor scribbles over and frees its record: a joiner
// that arrived first still gets the final result and is woken.
TEST_P(MitJoinTest, JoinerGetsTheFinalResultAndTheTaskIsDestroyedOnce)
{
    const JoinCase &param = GetParam();
    JoinCtx ctx;
    ctx.pTarget = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);
    PMosMit pTarget = ctx.pTarget;
    mosMit_Start(pTarget, TargetWaitsThenEnds);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ctx.bStashed.load(); }));

    if (param.bTargetDiesFirst) {
        mosMit_Resume(pTarget, (Mos_RC)41);
        // A dead joinable task keeps its record until somebody joins it, so its state can still be
        // read here.
        ASSERT_TRUE(kavTest_WaitFor([&] { return kavTest_MitState(pTarget) == MOS_MIT_STATE__DEAD; }));
    }

    // The joining task gets a separate counter, so that ends.dtors counts the destruction of the
    // target alone.
    KavTest_MitEnds joinerEnds;
    PMosMit pJoiner = nullptr;
    std::atomic<bool> bJoined{false};
    std::atomic<UINT32> joinedRc{0};
    std::thread osJoiner;
    if (param.bJoinerIsTask) {
        pJoiner = kavTest_NewMit(sched.Sched(), &ctx, &joinerEnds, true);
        mosMit_Start(pJoiner, JoinTarget);
    } else {
        osJoiner = std::thread([&] {
            joinedRc = mosMit_JoinSync(pTarget);
            bJoined = true;
        });
    }

    if (!param.bTargetDiesFirst) {
        // A joinRef of 1 shows that the joiner has registered. Resuming earlier could let the
        // target die first and turn this into the other case. The record can still be read because
        // the target stays suspended until the resume below.
        ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&pTarget->joinRef, __ATOMIC_SEQ_CST) == 1; }));
        EXPECT_EQ(ends.dtors, 0);
        mosMit_Resume(pTarget, (Mos_RC)41);
    }

    if (param.bJoinerIsTask) {
        EXPECT_EQ(kavTest_JoinWhenDead(pJoiner), (Mos_RC)42);
    } else {
        EXPECT_TRUE(kavTest_WaitFor([&] { return bJoined.load(); }));
        osJoiner.join();
        EXPECT_EQ(joinedRc, 42u);
    }
    // By now the target's record is gone, so its end is checked through ends, which belongs to the
    // test.
    EXPECT_EQ(ends.dtors, 1);
    EXPECT_EQ(ends.lastFinal, 42u);
}

INSTANTIATE_TEST_SUITE_P(Joiners, MitJoinTest,
                         testing::Values(JoinCase{"TaskJoinsDeadTask", true, true},
                                         JoinCase{"TaskJoinsLiveTask", true, false},
                                         JoinCase{"OsThreadJoinsDeadTask", false, true},
                                         JoinCase{"OsThreadJoinsLiveTask", false, false}),
                         [](const testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

TEST_F(MitTest, JoinSyncWaitsThroughSpuriousWakeUps)
{
    JoinCtx ctx;
    PMosMit pTarget = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);
    mosMit_Start(pTarget, TargetWaitsThenEnds);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ctx.bStashed.load(); }));

    std::atomic<bool> bJoined{false};
    std::atomic<UINT32> joinedRc{0};
    std::thread joiner([&] {
        joinedRc = mosMit_JoinSync(pTarget);
        bJoined = true;
    });
    ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&pTarget->joinRef, __ATOMIC_SEQ_CST) == 1; }));
    // Wake the joiner's condition variable without the task having died.
    MosMit_SyncJoiner *pSync = (MosMit_SyncJoiner *)((uintptr_t)pTarget->pWaiter & ~(uintptr_t)1);
    // The lowest bit of pWaiter is masked off above to get the joiner's address. Twenty broadcasts
    // with a pause after each give the joiner time to return wrongly if it trusted the wake-up
    // itself instead of checking for the task's death.
    for (int i = 0; i < 20; i++) {
        mosFastlock_Acquire(&pSync->lock);
        mosOSWCond_Broadcast(&pSync->cond);
        mosFastlock_Release(&pSync->lock);
        SleepMillis(1);
    }
    EXPECT_FALSE(bJoined);

    mosMit_Resume(pTarget, (Mos_RC)41);
    EXPECT_TRUE(kavTest_WaitFor([&] { return bJoined.load(); }));
    joiner.join();
    EXPECT_EQ(joinedRc, 42u);
    EXPECT_EQ(ends.dtors, 1);
}

// ---- Order on the scheduler ---------------------------------------------------------

struct OrderCtx {
    EventLog log;
    std::atomic<int> stashed{0};
    // The three task pointers are set before the first task starts and only read afterwards, so
    // they need no lock.
    PMosMit pX = nullptr;
    PMosMit pB = nullptr;
    PMosMit pC = nullptr;
};

OrderCtx *Order(PMosMit pMit)
{
    return static_cast<OrderCtx *>(pMit->pContext);
}

MOS_MIT__DEFINE_CALLBACK(OrderX)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH_AND_DO(Order(pMit)->stashed++, FALSE);
    Order(pMit)->log.Add("X", __rc);
    MOS_MIT__FINISH;
}

// Serves two tasks, which tell themselves apart by comparing pMit with the stored pointer.
MOS_MIT__DEFINE_CALLBACK(OrderB)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Order(pMit)->log.Add(pMit == Order(pMit)->pB ? "B" : "C", __rc);
    MOS_MIT__FINISH;
}

// Once resumed with 77, this step builds the queue by itself. Starting B and C gives B, C;
// ResumeNow puts X in front, giving X, B, C; the yield adds this task at the end. The run order is
// therefore X, B, C and then A2, which still sees 77.
MOS_MIT__DEFINE_CALLBACK(OrderA)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH_AND_DO(Order(pMit)->stashed++, FALSE);
    Order(pMit)->log.Add("A1", __rc);
    mosMit_Start(Order(pMit)->pB, OrderB);
    mosMit_Start(Order(pMit)->pC, OrderB);
    mosMit_ResumeNow(Order(pMit)->pX, (Mos_RC)55);
    MOS_MIT__YIELD;
    Order(pMit)->log.Add("A2", __rc);
    MOS_MIT__FINISH;
}

// One worker, so that the queue order is the run order: a task resumed to
// run next overtakes the ready ones, and a yield goes behind all of them and
// continues with the code of the run that yielded.
TEST(MitOrderTest, ResumeNowGoesFirstAndYieldGoesLastKeepingItsCode)
{
    KavTest_UmtPool pool(2);
    KavTest_MitEnds ends;
    OrderCtx ctx;
    {
        KavTest_MitSched sched(pool.Sched(), 1);
        ctx.pX = kavTest_NewMit(sched.Sched(), &ctx, &ends, false);
        PMosMit pA = kavTest_NewMit(sched.Sched(), &ctx, &ends, false);
        ctx.pB = kavTest_NewMit(sched.Sched(), &ctx, &ends, false);
        ctx.pC = kavTest_NewMit(sched.Sched(), &ctx, &ends, false);
        mosMit_Start(ctx.pX, OrderX);
        mosMit_Start(pA, OrderA);
        // Both tasks must be suspended before A is resumed, so that only A's own calls decide what
        // stands in the queue.
        ASSERT_TRUE(kavTest_WaitFor([&] { return ctx.stashed == 2; }));
        mosMit_Resume(pA, (Mos_RC)77);
        // None of the four tasks is joinable, so the destructor count is the sign that all have
        // ended.
        ASSERT_TRUE(kavTest_WaitFor([&] { return ends.dtors == 4; }));
    }
    EXPECT_EQ(ctx.log.Get(), (std::vector<std::string>{"A1:77", "X:55", "B:65", "C:65", "A2:77"}));
}

// ---- Switching schedulers -------------------------------------------------------------

struct SwitchCtx {
    KavTest_MitSched *pFirst;
    KavTest_MitSched *pSecond;
    std::vector<std::string> places; // written by one step at a time
};

SwitchCtx *Switch(PMosMit pMit)
{
    return static_cast<SwitchCtx *>(pMit->pContext);
}

std::string Place(SwitchCtx *pCtx)
{
    return pCtx->pFirst->RunsHere() ? "first" : pCtx->pSecond->RunsHere() ? "second" : "elsewhere";
}

// Records the scheduler before the switch, after it and after switching back. Each switch takes
// effect for the statements behind it, so the three entries need to read first, second, first.
MOS_MIT__DEFINE_CALLBACK(SwitchAround)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    Switch(pMit)->places.push_back(Place(Switch(pMit)));
    MOS_MIT__SWITCH_SCHED_NOW(Switch(pMit)->pSecond->Sched());
    Switch(pMit)->places.push_back(Place(Switch(pMit)));
    MOS_MIT__SWITCH_SCHED_BACK_NOW;
    Switch(pMit)->places.push_back(Place(Switch(pMit)));
    MOS_MIT__FINISH;
}

TEST(MitSwitchTest, SwitchSchedNowMovesTheRestOfTheTaskAndBackReturnsIt)
{
    KavTest_UmtPool pool(2);
    KavTest_MitEnds ends;
    KavTest_MitSched first(pool.Sched(), 1);
    KavTest_MitSched second(pool.Sched(), 1);
    SwitchCtx ctx{&first, &second, {}};
    PMosMit pMit = kavTest_NewMit(first.Sched(), &ctx, &ends, true);
    mosMit_Start(pMit, SwitchAround);
    // Joining first means the last step is over, which lets places be read below without a lock.
    kavTest_JoinWhenDead(pMit);
    EXPECT_EQ(ctx.places, (std::vector<std::string>{"first", "second", "first"}));
}

// ---- Running ----------------------------------------------------------------------------

struct RunCtx {
    EventLog log;
    std::atomic<int> stashed{0};
    // Only its address matters: LogRun compares it with pTls to see whether the context given for
    // a run arrived.
    int tlsValue = 0;
};

RunCtx *Runs(PMosMit pMit)
{
    return static_cast<RunCtx *>(pMit->pContext);
}

// Logs whether the task is the current one of the running uthread and what
// its per-run context is.
void LogRun(PMosMit pMit, const char *pWhere, Mos_RC rc)
{
    RunCtx *pCtx = Runs(pMit);
    std::string current = mosUmt_GetCurrMit() == pMit ? "current" : mosUmt_GetCurrMit() == nullptr ? "none" : "other";
    std::string tls = pMit->pTls == &pCtx->tlsValue ? "tls" : pMit->pTls == nullptr ? "noTls" : "badTls";
    pCtx->log.Add(std::string(pWhere) + "/" + current + "/" + tls, rc);
}

// Three stashes divide the step into four runs, and the test starts each run in a different way.
// The labels "worker" and "os" state where the test means the run to happen; LogRun adds what it
// really finds.
MOS_MIT__DEFINE_CALLBACK(RunEverywhere)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    LogRun(pMit, "worker", __rc);
    MOS_MIT__STASH_AND_DO(Runs(pMit)->stashed++, FALSE);
    LogRun(pMit, "os", __rc);
    MOS_MIT__STASH_AND_DO(Runs(pMit)->stashed++, FALSE);
    LogRun(pMit, "os", __rc);
    MOS_MIT__STASH_AND_DO(Runs(pMit)->stashed++, FALSE);
    LogRun(pMit, "worker", __rc);
    MOS_MIT__FINISH;
}

TEST_F(MitTest, RunRecordsTheTaskAsCurrentOnlyInAUthreadAndTlsOnlyForItsRun)
{
    RunCtx ctx;
    PMosMit pMit = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);
    mosMit_Start(pMit, RunEverywhere);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ctx.stashed == 1; }));
    mosMit_RunWithTLS(pMit, (Mos_RC)5, &ctx.tlsValue); // on this plain OS thread
    // RunWithTLS and GenCKRun execute the task on the calling thread up to its next stash, so the
    // counter is already raised when they return.
    ASSERT_EQ(ctx.stashed, 2);
    mosMit_GenCKRun(pMit, (Mos_RC)6);
    ASSERT_EQ(ctx.stashed, 3);
    // This goes through the scheduler instead, so the last part runs in a uthread again and logs
    // "current". Its "noTls", like that of the run before, shows that the context from RunWithTLS
    // ended with that one run.
    mosMit_GenCKSched(pMit, (Mos_RC)7);
    kavTest_JoinWhenDead(pMit);
    EXPECT_EQ(ctx.log.Get(), (std::vector<std::string>{"worker/current/noTls:65", "os/none/tls:5",
                                                       "os/none/noTls:6", "worker/current/noTls:7"}));
}

// ---- Broken invariants ---------------------------------------------------------------

MOS_MIT__DEFINE_CALLBACK(CallsOneDeeper)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    // Needs a second user frame, while the misuse test grants one, so the call itself trips the
    // stack limit.
    MOS_MIT__CALL(FinishAt104);
    MOS_MIT__FINISH;
}

// MOS_RC__PENDING is reserved for a call still under way, so returning it as a result must panic.
// The wait in front splits the step: StartNow alone leaves the task suspended, which the join
// misuse relies on, and only a further run reaches the bad return.
MOS_MIT__DEFINE_CALLBACK(WaitsThenReturnsPending)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH(FALSE);
    MOS_MIT__RETURN(MOS_RC__PENDING);
    MOS_MIT__FINISH;
}

// A step is continued by a jump to its resume point through a switch in the macros. A wait placed
// inside the step's own switch puts that point into the inner one, where the outer jump cannot
// find it. The misuse task has a stackSize of 2 and so takes the waiting case.
MOS_MIT__DEFINE_CALLBACK(WaitsInsideItsOwnSwitch)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    switch (pMit->stackSize) {
    case 2:
        MOS_MIT__STASH(FALSE);
        break;
    default:
        break;
    }
    MOS_MIT__FINISH;
}

// Each misuse gets a fresh task with one user frame on the stack of the
// death test's child, which runs no scheduler.
struct MisuseCase {
    const char *pText;
    void (*pMisuse)(PMosMit pMit);
};

// Most texts quote the asserted expression as it appears in the panic, so rewording a check in the
// task code means changing the entry here too.
const MisuseCase kMisuses[] = {
    {"(pMit->state == MOS_MIT_STATE__READY) || (pMit->state == MOS_MIT_STATE__SUSPENDED)",
     [](PMosMit pMit) { mosMit_Resume(pMit, MOS_RC__SUCCESS); }},
    {"pMit->state == MOS_MIT_STATE__INIT",
     [](PMosMit pMit) {
         // The first call runs the task to its end, so the second finds it no longer in the INIT
         // state.
         mosMit_StartNow(pMit, FinishAt104);
         mosMit_StartNow(pMit, FinishAt104);
     }},
    {"pMit->stackIndex < pMit->stackSize", [](PMosMit pMit) { mosMit_StartNow(pMit, CallsOneDeeper); }},
    {"pMit->stackIndex > 0", [](PMosMit pMit) { FinishAt104(pMit, MOS_RC__SUCCESS); }},
    {"__rc != MOS_RC__PENDING",
     [](PMosMit pMit) {
         mosMit_StartNow(pMit, WaitsThenReturnsPending);
         mosMit_GenCKRun(pMit, MOS_RC__SUCCESS);
     }},
    {"pMit->joinRef != 0",
     [](PMosMit pMit) {
         // The task is merely suspended here; the join panics because joinRef is still 0, as Init
         // left it.
         mosMit_StartNow(pMit, WaitsThenReturnsPending);
         mosMit_JoinSync(pMit);
     }},
    {"pWaiter != ((void *)0)",
     [](PMosMit pMit) {
         pMit->joinRef = 1; // a join counted without a joiner
         mosMit_StartNow(pMit, FinishAt104);
     }},
    {"resume point of no wait in this step",
     [](PMosMit pMit) {
         mosMit_StartNow(pMit, WaitsInsideItsOwnSwitch);
         mosMit_GenCKRun(pMit, MOS_RC__SUCCESS);
     }},
};

TEST(MitDeathTest, MisusesPanicNamingTheBrokenInvariant)
{
    for (const MisuseCase &misuse : kMisuses) {
        // All cases share one expectation, so the trace is what tells which misuse failed.
        SCOPED_TRACE(misuse.pText);
        KAV_EXPECT_PANIC(misuse.pText, {
            MosMit mit;
            mosMit_Init(&mit, nullptr, nullptr, nullptr, 1);
            misuse.pMisuse(&mit);
        });
    }
}

} // namespace
