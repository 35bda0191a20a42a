/*
 * Drives the timer queues from a fake tick clock, so that the test decides when a request is due.
 * In the poll fixture requests fire on whichever thread calls the poll functions; in the thread
 * fixture the queues' own threads fire them. The probes embed a MosTimer_Req, and their callbacks
 * get back from the async object to the probe by stepping out through the enclosing structs. A
 * request has to be initialised before it is armed, and its memory may go away only when it is no
 * longer armed and its callback is done with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "mos_timer.h"
#include "support/fake_ticks.h"
#include "support/panic_expect.h"
#include "usr/mos_trace.h"

namespace {

// 100 ticks per second: a tick is 10 ms, the 1-second queue is 100 ticks.
const INT64 kRate = 100;
// A start other than zero keeps tick readings apart from tick differences: a 1-second request
// armed here is due at 1100, not at 100.
const MosTicks_Cnt kStart = 1000;

// A timer request with what its callback saw.
struct Probe {
    MosTimer_Req req;
    int id;
    // Atomic because a polling thread counts here while another thread arms and aborts the same
    // request.
    std::atomic<int> fired;
    std::vector<int> *pOrder; // callback appends id when set
    MosTimerQ_ID reArmQ;      // callback arms again on this queue unless LAST
};

// Steps outwards twice, from the async object to the request around it and then to the probe
// around that. The result is valid only for a request that is the req member of a Probe.
Probe *ProbeOf(MosAsyncObj *pAsyncObj)
{
    return MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), Probe, req);
}

void ProbeCK(MosAsyncObj *pAsyncObj)
{
    Probe *pProbe = ProbeOf(pAsyncObj);
    pProbe->fired++;
    if (pProbe->pOrder != nullptr) {
        pProbe->pOrder->push_back(pProbe->id);
    }
    // The request must already count as unarmed when its callback runs, since arming an active one
    // panics with "armed twice". Count and id are recorded first, because after this call another
    // thread could fire the request again.
    if (pProbe->reArmQ != MOS_TIMER_QUEUE_ID__LAST) {
        mosTimerReq_AddByQ(&pProbe->req, pProbe->reArmQ);
    }
}

// Leaves the probe firing once per arming. A test that wants it to re-arm sets reArmQ after this
// call, which would otherwise overwrite it with LAST. The id matters only when pOrder is given.
void InitProbe(Probe *pProbe, int id = 0, std::vector<int> *pOrder = nullptr)
{
    pProbe->id = id;
    pProbe->fired = 0;
    pProbe->pOrder = pOrder;
    pProbe->reArmQ = MOS_TIMER_QUEUE_ID__LAST;
    mosTimerReq_Init(&pProbe->req, ProbeCK);
}

class TimerPollTest : public testing::Test {
protected:
    void SetUp() override { kavTest_PolledTimersStart(kRate, kStart); }
    void TearDown() override { kavTest_PolledTimersStop(); }
};

using TimerPollDeathTest = TimerPollTest;

// Request i is armed at tick 1000 + i and so is due at 1100 + i. Each one is polled a tick early
// and then on time, which catches both an early and a late firing.
TEST_F(TimerPollTest, RequestsFireInArmingOrderEachAtTheFirstPollAtOrAfterItsExpiry)
{
    std::vector<int> order;
    Probe probes[10];
    for (int i = 0; i < 10; i++) {
        InitProbe(&probes[i], i, &order);
        kavTest_FakeTicksSet(kStart + i);
        ASSERT_EQ(mosTimerReq_AddByQ(&probes[i].req, MOS_TIMER_QUEUE_ID__1SEC), MOS_RC__PENDING);
    }
    for (int i = 0; i < 10; i++) {
        // One tick early: for i = 3 the clock reads 1102, where requests 0 to 2 have fired and
        // request 3 must still wait.
        kavTest_FakeTicksSet(kStart + 100 + i - 1);
        mosTimer_Poll();
        ASSERT_EQ(order.size(), (size_t)i) << "request " << i << " fired before its expiry";
        kavTest_FakeTicksSet(kStart + 100 + i);
        mosTimer_Poll();
        ASSERT_EQ(order.size(), (size_t)i + 1) << "request " << i << " did not fire at its expiry";
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (auto &probe : probes) {
        // Firing leaves a request idle and unlinked, the same state an abort leaves, so it can be
        // armed again.
        EXPECT_EQ(probe.req.state, MOS_TIMER_REQ_STATE__IDLE);
        EXPECT_FALSE(mosAsyncObj_IsLinked(&probe.req.asyncObj));
    }
}

// Every queue fires its request exactly one period after arming, however
// late it is polled after that.
TEST_F(TimerPollTest, EachQueueFiresOnePeriodAfterArming)
{
    for (UINT32 q = 0; q < MOS_TIMER_QUEUE_ID__LAST; q++) {
        SCOPED_TRACE(mosTimerQStr_G[q]);
        Probe probe;
        InitProbe(&probe);
        // The clock runs on from queue to queue, so the expiry is reckoned from the current
        // reading and not from kStart.
        MosTicks_Cnt armed = kavTest_FakeTicksNow();
        mosTimerReq_AddByQ(&probe.req, (MosTimerQ_ID)q);
        // A tick is 10 ms at this rate, so the 500 ms queue has a period of 50 ticks.
        MosTicks_Cnt period = (MosTicks_Cnt)mosTimerQMillis_G[q] / 10;
        // The queue's one request has just been armed, so the time left to sleep is the whole
        // period.
        EXPECT_EQ(mosTimerQ_GetSleepTimeTicks((MosTimerQ_ID)q), period);
        kavTest_FakeTicksSet(armed + period - 1);
        mosTimer_PollQRange((MosTimerQ_ID)q, (MosTimerQ_ID)q);
        EXPECT_EQ(probe.fired, 0);
        kavTest_FakeTicksSet(armed + period);
        mosTimer_PollQRange((MosTimerQ_ID)q, (MosTimerQ_ID)q);
        EXPECT_EQ(probe.fired, 1);
    }
}

TEST_F(TimerPollTest, PollingARangeLeavesTheOtherQueuesAlone)
{
    Probe fast, slow;
    InitProbe(&fast);
    InitProbe(&slow);
    mosTimerReq_AddByQ(&fast.req, MOS_TIMER_QUEUE_ID__100MILLI);
    mosTimerReq_AddByQ(&slow.req, MOS_TIMER_QUEUE_ID__1SEC);
    // 1000 ticks are ten seconds, so both requests are overdue and the polled range alone decides
    // which one fires.
    kavTest_FakeTicksAdvance(1000);
    mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__1SEC, MOS_TIMER_QUEUE_ID__5MIN);
    EXPECT_EQ(fast.fired, 0);
    EXPECT_EQ(slow.fired, 1);
    // Both ends of the range are included, so naming a queue twice polls just that queue.
    mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI);
    EXPECT_EQ(fast.fired, 1);
}

TEST_F(TimerPollTest, AbortedRequestNeverFiresAndASecondAbortFindsNothing)
{
    std::vector<int> order;
    Probe probes[3];
    for (int i = 0; i < 3; i++) {
        InitProbe(&probes[i], i, &order);
    }
    // Aborting needs an initialised request but not an armed one: it reports NOT_FOUND and does
    // not panic.
    EXPECT_EQ(mosTimerReq_Abort(&probes[0].req), MOS_RC__NOT_FOUND) << "never armed";
    for (auto &probe : probes) {
        mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__500MILLI);
    }
    // The middle one: its neighbours must stay linked to each other.
    EXPECT_EQ(mosTimerReq_Abort(&probes[1].req), MOS_RC__SUCCESS);
    EXPECT_EQ(probes[1].req.state, MOS_TIMER_REQ_STATE__IDLE);
    EXPECT_FALSE(mosAsyncObj_IsLinked(&probes[1].req.asyncObj));
    // The first abort unlinked the request, so the second has nothing to remove and must leave the
    // two neighbours alone.
    EXPECT_EQ(mosTimerReq_Abort(&probes[1].req), MOS_RC__NOT_FOUND);

    // 50 ticks are the full 500 ms, so the two requests still linked are due exactly now.
    kavTest_FakeTicksAdvance(50);
    mosTimer_Poll();
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_EQ(mosTimerReq_Abort(&probes[0].req), MOS_RC__NOT_FOUND) << "already fired";

    // An aborted request can be armed again.
    mosTimerReq_AddByQ(&probes[1].req, MOS_TIMER_QUEUE_ID__500MILLI);
    // The new period counts from the second arming: armed at 1050, the request is due at 1100.
    kavTest_FakeTicksAdvance(50);
    mosTimer_Poll();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

TEST_F(TimerPollTest, CallbackThatReArmsFiresAgainOnePeriodLaterNotInTheSamePoll)
{
    Probe probe;
    InitProbe(&probe);
    probe.reArmQ = MOS_TIMER_QUEUE_ID__1SEC;
    mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__1SEC);

    // The callback runs at 1100 and arms the request again from there, so its next expiry is 1200.
    kavTest_FakeTicksAdvance(100);
    mosTimer_Poll();
    EXPECT_EQ(probe.fired, 1);
    EXPECT_EQ(probe.req.state, MOS_TIMER_REQ_STATE__ACTIVE);
    // The clock has not moved, so a request re-armed for 1200 must stay queued. If it fired here,
    // a callback that re-arms could keep one poll busy for good.
    mosTimer_Poll();
    EXPECT_EQ(probe.fired, 1);

    kavTest_FakeTicksAdvance(99);
    mosTimer_Poll();
    EXPECT_EQ(probe.fired, 1);
    // Ends the re-arming before the last firing. Otherwise the queue would still link to the probe
    // when it goes out of scope.
    probe.reArmQ = MOS_TIMER_QUEUE_ID__LAST;
    kavTest_FakeTicksAdvance(1);
    mosTimer_Poll();
    EXPECT_EQ(probe.fired, 2);
}

// The callback owns the request once it runs: it may free it, and the firing
// code must not touch it afterwards (the sanitizer build sees it if it does).
struct OwnedProbe {
    MosTimer_Req req;
    // The count lives outside the probe, because the probe no longer exists when the test reads
    // it.
    int *pFired;
};

// Counts before deleting, since pFired is itself a member of the freed memory.
void FreeingCK(MosAsyncObj *pAsyncObj)
{
    OwnedProbe *pProbe = MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), OwnedProbe, req);
    (*pProbe->pFired)++;
    delete pProbe;
}

TEST_F(TimerPollTest, CallbackMayFreeItsOwnRequest)
{
    int fired = 0;
    // Three requests expire in the same poll, so the firing code has to get from one to the next
    // without reading the one just freed.
    for (int i = 0; i < 3; i++) {
        OwnedProbe *pProbe = new OwnedProbe;
        pProbe->pFired = &fired;
        mosTimerReq_Init(&pProbe->req, FreeingCK);
        mosTimerReq_AddByQ(&pProbe->req, MOS_TIMER_QUEUE_ID__100MILLI);
    }
    kavTest_FakeTicksAdvance(10);
    mosTimer_Poll();
    EXPECT_EQ(fired, 3);
}

// The expected answers for one time value. LAST in below or above means that no queue lies on that
// side.
struct ClosestCase {
    UINT64 millis;
    MosTimerQ_ID closest;
    MosTimerQ_ID below;
    MosTimerQ_ID above;
};

TEST_F(TimerPollTest, ClosestQueueTiesGoToTheShorterQueue)
{
    // 300 is 200 ms from both the 100 ms and the 500 ms queue, and the tie goes to the shorter.
    // 310 is 210 from the one and 190 from the other, so it goes to the longer. An exact period is
    // its own answer in all three columns. Outside the range the closest queue is still a real
    // one: 0 gives the shortest and 300010 the longest.
    const ClosestCase cases[] = {
        {0, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__LAST, MOS_TIMER_QUEUE_ID__100MILLI},
        {50, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__LAST, MOS_TIMER_QUEUE_ID__100MILLI},
        {100, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI},
        {300, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__500MILLI},
        {310, MOS_TIMER_QUEUE_ID__500MILLI, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__500MILLI},
        {750, MOS_TIMER_QUEUE_ID__500MILLI, MOS_TIMER_QUEUE_ID__500MILLI, MOS_TIMER_QUEUE_ID__1SEC},
        {800, MOS_TIMER_QUEUE_ID__1SEC, MOS_TIMER_QUEUE_ID__500MILLI, MOS_TIMER_QUEUE_ID__1SEC},
        {1500, MOS_TIMER_QUEUE_ID__1SEC, MOS_TIMER_QUEUE_ID__1SEC, MOS_TIMER_QUEUE_ID__2SEC},
        {4500, MOS_TIMER_QUEUE_ID__4SEC, MOS_TIMER_QUEUE_ID__4SEC, MOS_TIMER_QUEUE_ID__5SEC},
        {12500, MOS_TIMER_QUEUE_ID__10SEC, MOS_TIMER_QUEUE_ID__10SEC, MOS_TIMER_QUEUE_ID__15SEC},
        {180000, MOS_TIMER_QUEUE_ID__1MIN, MOS_TIMER_QUEUE_ID__1MIN, MOS_TIMER_QUEUE_ID__5MIN},
        {180010, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__1MIN, MOS_TIMER_QUEUE_ID__5MIN},
        {300000, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__5MIN},
        {300010, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__LAST},
        {0xFFFFFFFFFFULL, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__5MIN, MOS_TIMER_QUEUE_ID__LAST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.millis);
        EXPECT_EQ(mosTimer_GetClosestQ(c.millis), c.closest);
        EXPECT_EQ(mosTimer_GetClosestQBelow(c.millis), c.below);
        EXPECT_EQ(mosTimer_GetClosestQAbove(c.millis), c.above);
        // Arming by milliseconds uses the closest queue.
        Probe probe;
        InitProbe(&probe);
        EXPECT_EQ(mosTimerReq_Add(&probe.req, c.millis), MOS_RC__PENDING);
        EXPECT_EQ(probe.req.qID, c.closest);
        // A count of one holds only because each round aborts its request again: several rows in
        // succession share a closest queue.
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&mosTimerQ_GetPtr(c.closest)->reqAnchor), 1u);
        EXPECT_EQ(mosTimerReq_Abort(&probe.req), MOS_RC__SUCCESS);
    }
}

// A timed wait's time argument names a queue only for the ten real ids;
// every other value, bit 28 or not, is milliseconds.
TEST_F(TimerPollTest, TimeArgumentNamesAQueueOnlyForRealIds)
{
    // Bit 28 marks a queue and the rest holds its id, so 0x10000002 is queue 2, the 1-second one.
    // In 0x1000000A the id would be 10, one past the last, so the whole value is taken as
    // milliseconds; that is far above five minutes and lands on the longest queue. 0x30000001 has
    // a further bit set and is read as milliseconds too.
    const struct {
        UINT32 timeArg;
        BOOL bIsQ;
        MosTimerQ_ID q;
    } cases[] = {
        {750, FALSE, MOS_TIMER_QUEUE_ID__500MILLI},
        {0x10000000, TRUE, MOS_TIMER_QUEUE_ID__100MILLI},
        {0x10000002, TRUE, MOS_TIMER_QUEUE_ID__1SEC},
        {0x10000009, TRUE, MOS_TIMER_QUEUE_ID__5MIN},
        {0x1000000A, FALSE, MOS_TIMER_QUEUE_ID__5MIN},
        {0x10000100, FALSE, MOS_TIMER_QUEUE_ID__5MIN},
        {0x30000001, FALSE, MOS_TIMER_QUEUE_ID__5MIN},
        {0x7FFFFFFF, FALSE, MOS_TIMER_QUEUE_ID__5MIN},
        {0x0FFFFFFF, FALSE, MOS_TIMER_QUEUE_ID__5MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeArg);
        // Starts as INVALID, so a match with the expected queue shows that the call wrote its
        // result.
        MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__INVALID;
        EXPECT_EQ(mosTimer_TimeArgIsQ(c.timeArg, &q), c.bIsQ);
        if (c.bIsQ) {
            EXPECT_EQ(q, c.q);
            EXPECT_EQ(mosTimer_QToTimeArg(c.q), c.timeArg);
        }
        // This call accepts both kinds of argument: a named queue comes back as it is, while
        // milliseconds are turned into the closest queue, as 750 is into 500 ms.
        EXPECT_EQ(mosTimer_TimeArgToQ(c.timeArg), c.q);
    }
}

// The record the debug-query port reads for queue qID, found in the registry.
MosTimerQ_Query QueryQ(MosTimerQ_ID qID)
{
    MosTimerQ_Query query = {};
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_TIMERQ);
    // EXPECT and a plain test of the pointer are used because ASSERT macros return without a value
    // and do not compile in a function that returns one.
    EXPECT_NE(pType, nullptr);
    if (pType == nullptr) {
        return query;
    }
    // Queues sit in the registry in id order, so the id serves as the index.
    MosObj *pObj = mosObjType_GetNthObj(pType, qID);
    EXPECT_EQ(pObj, &mosTimerQ_GetPtr(qID)->obj);
    if (pObj != nullptr) {
        mosObj_Query(pObj, pType, &query);
        // Comes after the query has read the object, and only when GetNthObj returned one: each
        // successful get is paired with one release.
        mosObjType_ReleaseNthObj(pType);
    }
    return query;
}

TEST_F(TimerPollTest, QueuesAreRegisteredAsDebugObjectsUnderTheirNames)
{
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_TIMERQ);
    ASSERT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_GetObjNum(pType), 10u);
    EXPECT_EQ(mosObjType_SizeAssociated(pType), 80u);
    // Start and Stop bracket the walk. It yields the ten queues in id order and then null, and is
    // closed even though it has reached the end.
    mosObjType_EnumStart(pType);
    for (UINT32 q = 0; q < MOS_TIMER_QUEUE_ID__LAST; q++) {
        MosObj *pObj = mosObjType_EnumGetNextObj(pType);
        ASSERT_NE(pObj, nullptr);
        EXPECT_STREQ(pObj->pName, mosTimerQStr_G[q]);
    }
    EXPECT_EQ(mosObjType_EnumGetNextObj(pType), nullptr);
    mosObjType_EnumStop(pType);
    EXPECT_STREQ(mosTimerQStr_G[MOS_TIMER_QUEUE_ID__1MIN], "MOS_TIMER_QUEUE_ID__1MIN");
    EXPECT_STREQ(MOS_TIMER_QUEUE_ID__TO_STR(MOS_TIMER_QUEUE_ID__LAST), "INVALID");

    // Deleting the timers takes the whole type out of the registry, not just the ten objects. The
    // fixture's teardown still follows this early delete.
    mosTimer_Delete();
    EXPECT_EQ(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_TIMERQ), nullptr);
}

TEST_F(TimerPollTest, QueryShowsWaitersAndOverdueHead)
{
    Probe probes[3];
    for (auto &probe : probes) {
        InitProbe(&probe);
        mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__2SEC);
    }
    // All three were armed at the same tick, so the head has the full 200 ticks left, which are
    // 2000 ms.
    MosTimerQ_Query query = QueryQ(MOS_TIMER_QUEUE_ID__2SEC);
    EXPECT_STREQ(query.name, "MOS_TIMER_QUEUE_ID__2SEC");
    EXPECT_EQ(query.ticks, 200u);
    EXPECT_EQ(query.millis, 2000u);
    EXPECT_EQ(query.numWaiters, 3u);
    EXPECT_EQ(query.ticksToExpiration, 200);
    EXPECT_TRUE(query.bPoll);

    // 205 ticks after an arming for 200, the head is 5 ticks late. The remaining time is signed,
    // so it reads -5 and does not wrap.
    kavTest_FakeTicksAdvance(205);
    query = QueryQ(MOS_TIMER_QUEUE_ID__2SEC);
    EXPECT_EQ(query.ticksToExpiration, -5) << "the head is overdue";
    // Moving the clock fires nothing by itself; expirations count at the poll.
    EXPECT_EQ(query.numExpirations, 0u);

    mosTimer_Poll();
    query = QueryQ(MOS_TIMER_QUEUE_ID__2SEC);
    EXPECT_EQ(query.numWaiters, 0u);
    EXPECT_EQ(query.numExpirations, 3u);
    EXPECT_EQ(query.maxDiffTicks, 5u) << "lateness of the late firing";
}

// ---- Abort while the callback runs on another thread ------------------

struct BlockingProbe {
    MosTimer_Req req;
    // The callback sets entered on its way in and finished as its last step, and the test sets
    // release to let it go on. They are atomic because the two sides run on different threads.
    std::atomic<bool> entered;
    std::atomic<bool> release;
    std::atomic<bool> finished;
};

void BlockingCK(MosAsyncObj *pAsyncObj)
{
    BlockingProbe *pProbe =
        MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), BlockingProbe, req);
    pProbe->entered = true;
    // Bounded, so that a broken test cannot hang.
    for (int i = 0; i < 5000 && !pProbe->release; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pProbe->finished = true;
}

// Sleeps in 1 ms steps, at most 5000 of them, so it gives up after about five seconds or somewhat
// more. The result is the flag's last value, hence false on a timeout.
bool WaitFor(const std::atomic<bool> &flag)
{
    for (int i = 0; i < 5000 && !flag; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
}

TEST_F(TimerPollTest, AbortAndWaitReturnsOnlyAfterARunningCallbackHasReturned)
{
    // make_unique value-initialises the probe, so its three flags start out false.
    auto pProbe = std::make_unique<BlockingProbe>();
    mosTimerReq_Init(&pProbe->req, BlockingCK);
    mosTimerReq_AddByQ(&pProbe->req, MOS_TIMER_QUEUE_ID__100MILLI);
    kavTest_FakeTicksAdvance(10);
    // The poll needs a thread of its own, because it does not return until the callback has been
    // released.
    std::thread poller([] { mosTimer_Poll(); });
    ASSERT_TRUE(WaitFor(pProbe->entered));

    // The plain abort cannot tell a running callback from a finished one.
    EXPECT_EQ(mosTimerReq_Abort(&pProbe->req), MOS_RC__NOT_FOUND);

    std::atomic<bool> waitReturned{false};
    bool finishedWhenReturned = false;
    Mos_RC waitRc = MOS_RC__ILLEGAL;
    std::thread aborter([&] {
        waitRc = mosTimerReq_AbortAndWait(&pProbe->req);
        // Taken before waitReturned is set, to record whether the callback was done at the moment
        // the wait ended.
        finishedWhenReturned = pProbe->finished;
        waitReturned = true;
    });
    // Gives the aborter time to come back too early. A slow aborter cannot make the next check
    // fail, since the flag then just stays false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waitReturned) << "returned while the callback still ran";
    pProbe->release = true;
    // The joins come before the checks because finishedWhenReturned and waitRc are plain
    // variables: joining makes the aborter's writes visible here.
    aborter.join();
    poller.join();
    EXPECT_TRUE(finishedWhenReturned);
    // The code tells whether the abort removed the request, not whether it had to wait. This one
    // had already left the queue to fire.
    EXPECT_EQ(waitRc, MOS_RC__NOT_FOUND);
    // What an owner does once the wait is over.
    mosTimerReq_Destroy(&pProbe->req);
    pProbe.reset();
}

TEST_F(TimerPollTest, AbortAndWaitOfAnArmedRequestRemovesItAtOnce)
{
    Probe probe;
    InitProbe(&probe);
    EXPECT_EQ(mosTimerReq_AbortAndWait(&probe.req), MOS_RC__NOT_FOUND) << "never armed";
    mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__100MILLI);
    // SUCCESS means the request was still queued, so its callback has not started and will not run
    // for this arming.
    EXPECT_EQ(mosTimerReq_AbortAndWait(&probe.req), MOS_RC__SUCCESS);
    kavTest_FakeTicksAdvance(10);
    mosTimer_Poll();
    EXPECT_EQ(probe.fired, 0);
}

struct SelfAbortProbe {
    MosTimer_Req req;
    Mos_RC rc;
};

void SelfAbortCK(MosAsyncObj *pAsyncObj)
{
    SelfAbortProbe *pProbe =
        MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosTimer_Req, asyncObj), SelfAbortProbe, req);
    // Runs inside the callback it would wait for. Waiting here would block the firing thread on
    // itself, so the call has to notice that and return.
    pProbe->rc = mosTimerReq_AbortAndWait(&pProbe->req);
}

TEST_F(TimerPollTest, AbortAndWaitFromItsOwnCallbackDoesNotWaitForItself)
{
    SelfAbortProbe probe;
    // A start value the abort is not expected to give tells a callback that did not run from one
    // that got NOT_FOUND.
    probe.rc = MOS_RC__ILLEGAL;
    mosTimerReq_Init(&probe.req, SelfAbortCK);
    mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__100MILLI);
    kavTest_FakeTicksAdvance(10);
    mosTimer_Poll();
    EXPECT_EQ(probe.rc, MOS_RC__NOT_FOUND);
}

// Threads arm and abort their own requests while another thread fires the
// queue: every arming ends either aborted or fired, never both or neither.
TEST_F(TimerPollTest, ConcurrentArmAbortAndFireAccountForEveryArming)
{
    const int kThreads = 4;
    const int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            // The poller moves the clock itself, so ten of its rounds make up a 100 ms period and
            // firings race with the workers' aborts.
            kavTest_FakeTicksAdvance(1);
            mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI);
        }
    });
    std::vector<std::unique_ptr<Probe>> probes;
    // Each worker writes its own element only, and the sums are read after the joins, so plain
    // ints are enough.
    std::vector<int> aborted(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        // Each probe is allocated on its own, because a queue links to the request by address and
        // the vector moves its elements as it grows.
        probes.push_back(std::make_unique<Probe>());
        InitProbe(probes.back().get(), t);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            Probe *pProbe = probes[t].get();
            for (int r = 0; r < kRounds; r++) {
                mosTimerReq_AddByQ(&pProbe->req, MOS_TIMER_QUEUE_ID__100MILLI);
                // Two rounds in three give up the processor first, which varies whether the abort
                // or the firing wins.
                if (r % 3 != 0) {
                    std::this_thread::yield();
                }
                // The waiting form is needed here: on NOT_FOUND the callback has returned by now,
                // so the next round may arm the same request.
                if (mosTimerReq_AbortAndWait(&pProbe->req) == MOS_RC__SUCCESS) {
                    aborted[t]++;
                }
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    stop = true;
    poller.join();
    for (int t = 0; t < kThreads; t++) {
        // Each arming must add one to exactly one of the two counts. With 2000 rounds, 700 aborts
        // have to go with 1300 firings; a lost or doubled one breaks the sum.
        EXPECT_EQ(aborted[t] + probes[t]->fired, kRounds) << "thread " << t;
    }
}

// The panicking calls run in a child process, so the parent's request stays armed through both of
// them and the abort that follows still finds it.
TEST_F(TimerPollDeathTest, MisuseEndsTheProcess)
{
    Probe probe;
    InitProbe(&probe);
    mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__1SEC);
    KAV_EXPECT_PANIC("armed twice", mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__1SEC));
    KAV_EXPECT_PANIC("deleted with armed requests", mosTimer_Delete());
    EXPECT_EQ(mosTimerReq_Abort(&probe.req), MOS_RC__SUCCESS);

    // LAST is the first id past the real queues. The next line shows that ids further out are
    // refused as well.
    KAV_EXPECT_PANIC("no such timer queue", mosTimerReq_AddByQ(&probe.req, MOS_TIMER_QUEUE_ID__LAST));
    KAV_EXPECT_PANIC("no such timer queue", mosTimerQ_GetSleepTimeMillis((MosTimerQ_ID)12));

    // Destroying overwrites the state word but leaves the queue id, so a later use is recognised
    // and the error line can still name queue 2, where the request was last armed.
    mosTimerReq_Destroy(&probe.req);
    // The error line names the request's queue and state word.
    KAV_EXPECT_PANIC(", qID 2, state 44332211", (mosTrcLayer_DumpToStdout(TRUE), mosTimerReq_Abort(&probe.req)));
    // A zeroed request that has not been through mosTimerReq_Init is caught as well, because zero
    // is not a legal state.
    MosTimer_Req garbage = {};
    KAV_EXPECT_PANIC("illegal state", mosTimerReq_Abort(&garbage));
}

// The fixture has set up polled timers, so the child first deletes them, then brings up the thread
// layer and initialises again. The order matters: it is with the thread layer up that the queues
// come up in thread mode.
TEST_F(TimerPollDeathTest, PollingInThreadModeEndsTheProcess)
{
    // Thread mode only in the child, so that the parent forks no threads.
    KAV_EXPECT_PANIC("polled in thread mode",
                     (mosTimer_Delete(), mosOsThrdLayer_Create(nullptr), mosTimer_Init(nullptr), mosTimer_Poll()));
}

// ---- Thread mode ------------------------------------------------------

class TimerThreadTest : public testing::Test {
protected:
    // Builds from the bottom up: the clock, the object registry that queues register in, the
    // threads, and last the timers that use all three.
    void SetUp() override
    {
        kavTest_FakeTicksInstall(kRate, kStart);
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosTimer_Init(nullptr), MOS_RC__SUCCESS);
    }
    // Takes things down in reverse. The timers go first, because their threads still use the
    // layers below.
    void TearDown() override
    {
        mosTimer_Delete();
        mosOsThrdLayer_Destroy();
        mosObjLayer_Destroy();
        kavTest_FakeTicksUninstall();
    }
};

// The queue's thread sleeps on an empty queue, is woken by the arming, then
// sleeps until the head is due (real time: one 100 ms period at most).
TEST_F(TimerThreadTest, QueueThreadFiresWithoutPolling)
{
    EXPECT_FALSE(QueryQ(MOS_TIMER_QUEUE_ID__100MILLI).bPoll);

    auto pProbe = std::make_unique<BlockingProbe>();
    // Released in advance, so the callback passes straight through its waiting loop.
    pProbe->release = true;
    mosTimerReq_Init(&pProbe->req, BlockingCK);
    mosTimerReq_AddByQ(&pProbe->req, MOS_TIMER_QUEUE_ID__100MILLI);
    kavTest_FakeTicksAdvance(10);
    EXPECT_TRUE(WaitFor(pProbe->finished));
    // The finished flag is set inside the callback, which may not have returned yet. This wait
    // keeps the probe alive until it has.
    EXPECT_EQ(mosTimerReq_AbortAndWait(&pProbe->req), MOS_RC__NOT_FOUND);
}

// A stop ordered while a callback runs must still end the queue's thread,
// which let the queue's lock go for the callback and finds the queue empty
// when it comes back.
TEST_F(TimerThreadTest, StopOrderedWhileACallbackRunsEndsTheQueueThread)
{
    auto pProbe = std::make_unique<BlockingProbe>();
    mosTimerReq_Init(&pProbe->req, BlockingCK);
    mosTimerReq_AddByQ(&pProbe->req, MOS_TIMER_QUEUE_ID__100MILLI);
    kavTest_FakeTicksAdvance(10);
    ASSERT_TRUE(WaitFor(pProbe->entered));
    std::atomic<bool> deleted{false};
    // The delete waits for the queue's thread, which is held in the callback. It needs a thread of
    // its own so that the test can still release that callback.
    std::thread deleter([&] {
        mosTimer_Delete();
        deleted = true;
    });
    BOOL *pStop = &mosTimerQ_GetPtr(MOS_TIMER_QUEUE_ID__100MILLI)->intrn.bShutdown;
    // Holds the release back until the stop has been ordered, so that the callback returns to a
    // queue that is both empty and shutting down. The flag is written by the deleter's thread,
    // hence the atomic load.
    for (int i = 0; i < 5000 && !__atomic_load_n(pStop, __ATOMIC_SEQ_CST); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pProbe->release = true;
    if (!WaitFor(deleted)) {
        // The queue's thread sleeps for good and the deleter waits for it.
        ADD_FAILURE() << "the queue's thread missed the stop";
        // _Exit runs no destructors and need not flush streams, so the failure text is flushed by
        // hand. Joining the deleter here would hang instead.
        fflush(stdout);
        std::_Exit(3);
    }
    // The fixture's teardown calls mosTimer_Delete once more after this.
    deleter.join();
    EXPECT_TRUE(pProbe->finished);
}

} // namespace
