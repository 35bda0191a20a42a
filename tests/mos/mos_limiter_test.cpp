#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "mos_limiter.h"
#include "support/fake_ticks.h"
#include "support/panic_expect.h"

namespace {

// 100 ticks per second: a slot is 10 ticks, as is the release timer's period.
const INT64 kRate = 100;
const MosTicks_Cnt kStart = 1000; // the start of a slot
const MosTicks_Cnt kSlot = 10;

struct Waiter {
    MosLimiter_Req req;
    int id;
    int granted;               // callbacks seen
    std::vector<int> *pGrants; // callback appends id when set
};

void WaiterCK(MosAsyncObj *pAsyncObj)
{
    Waiter *pWaiter =
        MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pAsyncObj, MosLimiter_Req, asyncObj), Waiter, req);
    pWaiter->granted++;
    if (pWaiter->pGrants != nullptr) {
        pWaiter->pGrants->push_back(pWaiter->id);
    }
}

void PrepareWaiter(Waiter *pWaiter, UINT32 usage, int id, std::vector<int> *pGrants)
{
    pWaiter->id = id;
    pWaiter->granted = 0;
    pWaiter->pGrants = pGrants;
    pWaiter->req.usage = usage;
    mosAsyncObj_Init(&pWaiter->req.asyncObj, WaiterCK);
}

class LimiterTest : public testing::Test {
protected:
    void SetUp() override { kavTest_PolledTimersStart(kRate, kStart); }
    void TearDown() override
    {
        if (bLimiterUp_) {
            mosLimiter_Destroy(&limiter_);
        }
        // Panics if the limiter left its release timer armed.
        kavTest_PolledTimersStop();
    }

    void Start(UINT64 avgMaxInSec, UINT32 slotMulMax)
    {
        mosLimiter_Init(&limiter_, avgMaxInSec, slotMulMax);
        bLimiterUp_ = true;
    }

    Mos_RC Add(Waiter *pWaiter, UINT32 usage, int id = 0)
    {
        PrepareWaiter(pWaiter, usage, id, &grants_);
        return mosLimiter_Add(&limiter_, &pWaiter->req);
    }

    // Lets slots pass and fires the release timer as the poll loop would.
    void PassSlots(UINT64 slots)
    {
        kavTest_FakeTicksAdvance((MosTicks_Cnt)(slots * kSlot));
        mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI);
    }

    MosLimiter_Query Query()
    {
        MosLimiter_Query query;
        mosLimiter_Query(&limiter_, &query);
        return query;
    }

    MosLimiter limiter_;
    bool bLimiterUp_ = false;
    std::vector<int> grants_;
};

using LimiterDeathTest = LimiterTest;

TEST_F(LimiterTest, BudgetIsSpreadOverTenSlotsWithABurstFactor)
{
    Start(1000, 0);
    MosLimiter_Query query = Query();
    EXPECT_EQ(query.avgSlotMax, 100u);
    EXPECT_EQ(query.slotMax, 1000u) << "factor 0 means 10";
    EXPECT_EQ(query.tickInSlot, 10u);
    EXPECT_EQ(query.currSlot, 100u);
    EXPECT_EQ(mosLimiter_GetMaxRsrcInSec(&limiter_), 1000u);
}

TEST_F(LimiterTest, BurstWithinTheSlotMaximumIsGrantedAndCarriedAsALoan)
{
    Start(1000, 0);
    Waiter burst, next, over;
    EXPECT_EQ(Add(&burst, 900), MOS_RC__SUCCESS);
    EXPECT_EQ(Query().slotUsage, 900u);
    EXPECT_FALSE(Query().bTimerActive) << "a grant within budget arms no timer";

    // One slot later 800 units are still owed: 200 fit, one more does not.
    kavTest_FakeTicksAdvance(kSlot);
    EXPECT_EQ(Add(&next, 200), MOS_RC__SUCCESS);
    EXPECT_EQ(Query().loanToOldSlots, 800u);
    EXPECT_EQ(Query().slotUsage, 200u);
    EXPECT_EQ(Add(&over, 1), MOS_RC__PENDING);
    PassSlots(1);
    EXPECT_EQ(over.granted, 1);
}

TEST_F(LimiterTest, RequestBeyondTheSlotTakesTheRoomLeftAndTheTimerGrantsTheRest)
{
    Start(1000, 0);
    Waiter first, second;
    EXPECT_EQ(Add(&first, 900), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&second, 200), MOS_RC__PENDING);
    MosLimiter_Query query = Query();
    EXPECT_EQ(query.slotUsage, 1000u);
    EXPECT_EQ(second.req.usage, 100u) << "100 units granted, 100 still to go";
    EXPECT_EQ(query.waiters, 1u);
    EXPECT_TRUE(query.bTimerActive);

    // Nothing is granted before the next slot.
    kavTest_FakeTicksAdvance(kSlot - 1);
    mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI);
    EXPECT_EQ(second.granted, 0);

    // Next slot: loan 900 plus the 100 left fit the maximum of 1000.
    PassSlots(1);
    EXPECT_EQ(second.granted, 1);
    query = Query();
    EXPECT_EQ(query.loanToOldSlots, 900u);
    EXPECT_EQ(query.slotUsage, 100u);
    EXPECT_EQ(query.waiters, 0u);
    EXPECT_FALSE(query.bTimerActive);
}

// A small request behind a big one waits for it, and the big one is paid
// off at the average rate.
TEST_F(LimiterTest, WaitersAreServedFirstComeFirstServed)
{
    Start(1000, 0);
    Waiter fill, big, small;
    EXPECT_EQ(Add(&fill, 1000), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&big, 500, 1), MOS_RC__PENDING);
    EXPECT_EQ(Add(&small, 10, 2), MOS_RC__PENDING) << "queued behind the waiter";
    std::vector<int> slotOfGrant;
    for (int slot = 1; slot <= 6; slot++) {
        PassSlots(1);
        while (slotOfGrant.size() < grants_.size()) {
            slotOfGrant.push_back(slot);
        }
    }
    EXPECT_EQ(grants_, (std::vector<int>{1, 2}));
    EXPECT_EQ(slotOfGrant, (std::vector<int>{5, 6}));
}

// An Add in a new slot first lets the waiters have it, on the caller's
// thread, before it charges its own request.
TEST_F(LimiterTest, AddInANewSlotReleasesTheWaitersFirst)
{
    Start(1000, 0);
    Waiter fill, waiting, late;
    EXPECT_EQ(Add(&fill, 1000), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&waiting, 100, 1), MOS_RC__PENDING);
    kavTest_FakeTicksAdvance(kSlot); // no poll: the timer has not fired
    EXPECT_EQ(Add(&late, 1, 2), MOS_RC__PENDING);
    EXPECT_EQ(grants_, (std::vector<int>{1}));
    MosLimiter_Query query = Query();
    EXPECT_EQ(query.waiters, 1u);
    EXPECT_TRUE(query.bTimerActive) << "armed again for the new waiter";
    PassSlots(1);
    EXPECT_EQ(grants_, (std::vector<int>{1, 2}));
}

TEST_F(LimiterTest, UnlimitedGrantsEverythingAndRefusesPop)
{
    Start(0, 5);
    Waiter huge;
    EXPECT_EQ(Add(&huge, 0xFFFFFFFF), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&huge, 0xFFFFFFFF), MOS_RC__SUCCESS);
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__DISABLED);
    EXPECT_EQ(Query().slotMax, MOS_LIMITER__UNLIMITED_SLOT_MAX);
    EXPECT_FALSE(Query().bTimerActive);
}

TEST_F(LimiterTest, PopOnNoWaiterLetsTheNextOversizedRequestThrough)
{
    Start(1000, 0);
    Waiter first, second, third;
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__NOT_FOUND);
    EXPECT_EQ(Add(&first, 1500), MOS_RC__SUCCESS) << "the consumer had room";
    EXPECT_EQ(Add(&second, 1500), MOS_RC__PENDING);
    EXPECT_EQ(Add(&third, 1), MOS_RC__PENDING);

    // Pop grants the oldest waiter whatever the budget, on this thread.
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
    EXPECT_EQ(second.granted, 1);
    EXPECT_EQ(third.granted, 0);
    EXPECT_EQ(Query().waiters, 1u);
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
    EXPECT_EQ(third.granted, 1);
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__NOT_FOUND);
}

// A popped waiter is charged what room the slot has left, or all it still
// needs when the slot is already over its maximum (here after the maximum
// was lowered).
TEST_F(LimiterTest, PopChargesTheRoomLeftOrTheWholeRequestWhenTheSlotIsOver)
{
    const struct {
        UINT32 newMul;   // burst factor set while the request waits
        UINT32 expected; // slot usage after the pop
    } cases[] = {
        {10, 1000}, // full slot: nothing more
        {11, 1100}, // 100 of room for the 200 still owed
        {20, 1200}, // room for all of it
        {5, 1200},  // over the new maximum of 500: all of it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.newMul);
        Start(1000, 0);
        Waiter fill, waiting;
        EXPECT_EQ(Add(&fill, 900), MOS_RC__SUCCESS);
        EXPECT_EQ(Add(&waiting, 300), MOS_RC__PENDING);
        EXPECT_EQ(waiting.req.usage, 200u);
        mosLimiter_UpdateLimits(&limiter_, 1000, c.newMul);
        EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
        EXPECT_EQ(waiting.granted, 1);
        EXPECT_EQ(Query().slotUsage, c.expected);
        mosLimiter_Destroy(&limiter_);
        bLimiterUp_ = false;
    }
}

TEST_F(LimiterTest, ChangingTheBudgetRescalesTheSlotAndForgivesTheLoan)
{
    const struct {
        UINT64 from, to;
        UINT32 fromMul, toMul;
        UINT32 usage, expected;
    } cases[] = {
        {1000, 2000, 0, 0, 500, 1000},
        {2000, 1000, 0, 0, 1000, 500},
        {1000, 1000, 10, 20, 500, 500},      // same average, new maximum
        {1000, 0, 0, 0, 500, 0},             // to unlimited
        {10000000, 20000000, 0, 0, 5000000, 10000000}, // 5e6 * 2e6 needs 64 bits
        {100, 100000000000ULL, 0, 0, 10, 0xFFFFFFFF},  // saturates
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        Start(c.from, c.fromMul);
        Waiter loan, used;
        // A loan of one average from the slot before.
        EXPECT_EQ(Add(&loan, 2 * Query().avgSlotMax), MOS_RC__SUCCESS);
        kavTest_FakeTicksAdvance(kSlot);
        EXPECT_EQ(Add(&used, c.usage), MOS_RC__SUCCESS);
        EXPECT_NE(Query().loanToOldSlots, 0u);

        mosLimiter_UpdateLimits(&limiter_, c.to, c.toMul);
        EXPECT_EQ(Query().slotUsage, c.expected);
        EXPECT_EQ(Query().loanToOldSlots, 0u);
        mosLimiter_Destroy(&limiter_);
        bLimiterUp_ = false;
    }
}

TEST_F(LimiterTest, UnchangedBudgetKeepsUsageAndLoan)
{
    Start(1000, 0);
    Waiter burst, used;
    EXPECT_EQ(Add(&burst, 900), MOS_RC__SUCCESS);
    kavTest_FakeTicksAdvance(kSlot);
    EXPECT_EQ(Add(&used, 50), MOS_RC__SUCCESS);
    mosLimiter_UpdateLimits(&limiter_, 1009, 10);
    EXPECT_EQ(Query().slotUsage, 50u);
    EXPECT_EQ(Query().loanToOldSlots, 800u);
}

// The loan shrinks by one average per slot that passes, and an idle period
// of any length, however it would wrap in 32 bits, leaves none.
TEST_F(LimiterTest, LoanIsPaidBackByTheSlotsThatPass)
{
    const struct {
        UINT64 idleSlots;
        UINT32 loan;
    } cases[] = {
        {1, 800},
        {8, 100},
        {9, 0},
        {42949673, 0}, // 42949673 * 100 is 4 in 32 bits
        {1ULL << 40, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.idleSlots);
        Start(1000, 0);
        Waiter burst, probe;
        EXPECT_EQ(Add(&burst, 900), MOS_RC__SUCCESS);
        kavTest_FakeTicksAdvance((MosTicks_Cnt)(c.idleSlots * kSlot));
        EXPECT_EQ(Add(&probe, 0), MOS_RC__SUCCESS);
        EXPECT_EQ(Query().loanToOldSlots, c.loan);
        EXPECT_EQ(Add(&probe, 1000 - c.loan), MOS_RC__SUCCESS) << "the rest of the slot is free";
        mosLimiter_Destroy(&limiter_);
        bLimiterUp_ = false;
    }
}

// A budget below ten units per second still limits (one unit per slot)
// rather than rounding down to 0, which means unlimited.
TEST_F(LimiterTest, BudgetBelowOneUnitPerSlotStillLimits)
{
    Start(5, 0);
    Waiter burst, over;
    EXPECT_EQ(Query().avgSlotMax, 1u);
    EXPECT_EQ(Add(&burst, 10), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&over, 1), MOS_RC__PENDING);
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
}

// Destroy disarms a release timer that outlived its waiters (TearDown's
// mosTimer_Delete would find it otherwise).
TEST_F(LimiterTest, DestroyDisarmsTheReleaseTimer)
{
    Start(1000, 0);
    Waiter fill, waiting;
    EXPECT_EQ(Add(&fill, 1000), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&waiting, 10), MOS_RC__PENDING);
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
    EXPECT_TRUE(Query().bTimerActive);
    mosLimiter_Destroy(&limiter_);
    bLimiterUp_ = false;
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&mosTimerQ_GetPtr(MOS_TIMER_QUEUE_ID__100MILLI)->reqAnchor), 0u);
}

// The release timer fires on the poll thread and its callback waits for the
// limiter's lock while the owner destroys and frees the limiter: Destroy
// must wait for that callback (the sanitizer build sees a late touch).
TEST_F(LimiterTest, DestroyWaitsForAReleaseTimerThatIsFiring)
{
    auto pLimiter = std::make_unique<MosLimiter>();
    mosLimiter_Init(pLimiter.get(), 1000, 0);
    Waiter fill, waiting;
    PrepareWaiter(&fill, 1000, 0, nullptr);
    PrepareWaiter(&waiting, 10, 1, nullptr);
    EXPECT_EQ(mosLimiter_Add(pLimiter.get(), &fill.req), MOS_RC__SUCCESS);
    EXPECT_EQ(mosLimiter_Add(pLimiter.get(), &waiting.req), MOS_RC__PENDING);
    EXPECT_EQ(mosLimiter_Pop(pLimiter.get()), MOS_RC__SUCCESS);

    // With the limiter's lock held, the owner's Destroy blocks on it first,
    // then the firing callback behind it; the owner gets the lock first.
    mosFastlock_Acquire(&pLimiter->lock);
    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        mosLimiter_Destroy(pLimiter.get());
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kavTest_FakeTicksAdvance(kSlot);
    std::thread poller([] { mosTimer_PollQRange(MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__100MILLI); });
    MosTimer_Q *pQ = mosTimerQ_GetPtr(MOS_TIMER_QUEUE_ID__100MILLI);
    for (int i = 0; i < 5000 && __atomic_load_n(&pQ->pFiringReq, __ATOMIC_RELAXED) == nullptr; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(__atomic_load_n(&pQ->pFiringReq, __ATOMIC_RELAXED), &pLimiter->timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(destroyed);
    mosFastlock_Release(&pLimiter->lock);
    owner.join();
    pLimiter.reset();
    poller.join();
    EXPECT_EQ(waiting.granted, 1);
    EXPECT_EQ(fill.granted, 0);
}

TEST_F(LimiterDeathTest, DestroyWithAWaiterEndsTheProcess)
{
    Start(1000, 0);
    Waiter fill, waiting;
    EXPECT_EQ(Add(&fill, 1000), MOS_RC__SUCCESS);
    EXPECT_EQ(Add(&waiting, 10), MOS_RC__PENDING);
    KAV_EXPECT_PANIC("destroyed with waiting requests", mosLimiter_Destroy(&limiter_));
    EXPECT_EQ(mosLimiter_Pop(&limiter_), MOS_RC__SUCCESS);
}

} // namespace
