/*
 * Puts a small task to sleep on a timer and checks which timer queue the wait lands on and which
 * result the task wakes with. A TimerCtx carries the kind of wait into SleepOnce and the result
 * back out, and StartSleeping hands the test a task whose timer request is already active. The
 * context lives on the test's stack, so each test joins its task before the context goes out of
 * scope.
 */
#include "mit/mos_mit_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/mit_sched.h"
#include "support/umt_env.h"

KAV_TEST_UMT_LAYERS();

namespace {

struct TimerCtx {
    bool bByQ = false;
    UINT64 millis = 0;
    MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__100MILLI;
    // Starts as an error code, so a task that never got past its wait cannot pass for one that
    // succeeded.
    std::atomic<UINT32> result{MOS_RC__ILLEGAL};
};

TimerCtx *Tc(PMosMit pMit)
{
    return static_cast<TimerCtx *>(pMit->pContext);
}

MOS_MIT__DEFINE_CALLBACK(SleepOnce)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    if (Tc(pMit)->bByQ) {
        MOS_MIT_TIMER__WAIT_BY_Q(Tc(pMit)->q);
    } else {
        MOS_MIT_TIMER__WAIT(Tc(pMit)->millis);
    }
    Tc(pMit)->result = __rc;
    MOS_MIT__FINISH;
}

class MitTimerTest : public KavTest_MitFixture {
protected:
    // Starts a joinable sleeper and returns once it waits on its timer.
    PMosMit StartSleeping(TimerCtx *pCtx)
    {
        PMosMit pMit = kavTest_NewMit(sched.Sched(), pCtx, &ends, true);
        mosMit_Start(pMit, SleepOnce);
        // Both conditions matter: the callers go on to read the request's queue or to abort it,
        // and that needs a request that is already active.
        EXPECT_TRUE(kavTest_WaitFor([&] {
            return kavTest_MitState(pMit) == MOS_MIT_STATE__SUSPENDED &&
                   __atomic_load_n(&pMit->scratch.timer.timerReq.state, __ATOMIC_SEQ_CST) ==
                       MOS_TIMER_REQ_STATE__ACTIVE;
        }));
        return pMit;
    }
};

TEST_F(MitTimerTest, TimerWaitsArmTheQueueTheyNameAndContinueWithSuccess)
{
    struct Case {
        bool bByQ;
        UINT64 millis;
        MosTimerQ_ID q;
        MosTimerQ_ID expectedQ;
    };
    // A wait of 130 ms goes to the 100 ms queue. That row sets q to LAST, which SleepOnce does not
    // look at when bByQ is false.
    const Case cases[] = {
        {false, 130, MOS_TIMER_QUEUE_ID__LAST, MOS_TIMER_QUEUE_ID__100MILLI},
        {true, 0, MOS_TIMER_QUEUE_ID__500MILLI, MOS_TIMER_QUEUE_ID__500MILLI},
    };
    for (const Case &c : cases) {
        TimerCtx ctx;
        ctx.bByQ = c.bByQ;
        ctx.millis = c.millis;
        ctx.q = c.q;
        PMosMit pMit = StartSleeping(&ctx);
        EXPECT_EQ(pMit->scratch.timer.timerReq.qID, c.expectedQ);
        kavTest_JoinWhenDead(pMit);
        EXPECT_EQ(ctx.result, (UINT32)MOS_RC__SUCCESS);
    }
}

// An aborted wait leaves the task to whoever aborted it; a wait whose timer
// has fired cannot be aborted any more.
TEST_F(MitTimerTest, AbortStopsAPendingWaitAndFailsOnceTheTimerFired)
{
    TimerCtx longCtx;
    longCtx.bByQ = true;
    longCtx.q = MOS_TIMER_QUEUE_ID__5MIN;
    PMosMit pLong = StartSleeping(&longCtx);
    EXPECT_EQ(mosMitTimer_Abort(pLong), MOS_RC__SUCCESS);
    EXPECT_EQ(kavTest_MitState(pLong), MOS_MIT_STATE__SUSPENDED);
    // The abort took away the timer's wakeup, so the test resumes the task by hand; 33 is an
    // arbitrary code that must come out as the wait's __rc.
    mosMit_Resume(pLong, (Mos_RC)33);
    kavTest_JoinWhenDead(pLong);
    EXPECT_EQ(longCtx.result, 33u);

    TimerCtx shortCtx;
    shortCtx.millis = 100;
    PMosMit pShort = StartSleeping(&shortCtx);
    ASSERT_TRUE(kavTest_WaitFor([&] { return kavTest_MitState(pShort) == MOS_MIT_STATE__DEAD; }));
    // Comes before the join because it still needs the task behind pShort.
    EXPECT_EQ(mosMitTimer_Abort(pShort), MOS_RC__NOT_FOUND);
    kavTest_JoinWhenDead(pShort);
    EXPECT_EQ(shortCtx.result, (UINT32)MOS_RC__SUCCESS);
}

} // namespace
