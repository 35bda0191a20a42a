/*
 * Tests tick counting and its conversion to and from milliseconds, mostly on a fake source whose
 * counter and rate are file-level variables. The fixture resets both, installs the source and then
 * initialises, because initialisation derives the multiplier from the rate. Tick counts are signed
 * and may wrap, so the order, difference and deadline tests place values on both sides of the
 * wrap. The tests outside the fixture that need a real clock select the operating system's source
 * and compare with its own calls.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <sys/resource.h>
#include <sys/times.h>
#include <unistd.h>

#include "usr/linux/mos_ticks.h"

namespace {

// A tick source the test drives: a settable counter and rate.
MosTicks_Cnt fakeNow_G;
INT64 fakeRate_G = 100;

MosTicks_Cnt FakeTick()
{
    return fakeNow_G;
}

INT64 FakeRate()
{
    return fakeRate_G;
}

const MosTicks_OsSource kFakeSource = {FakeTick, FakeRate};

class TicksTest : public testing::Test {
protected:
    void SetUp() override
    {
        fakeNow_G = 1000;
        fakeRate_G = 100;
        mosTicks_SetOsSource(&kFakeSource);
        ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    }
    // Reverse order of SetUp: the module is shut down while the fake source is still installed,
    // and only then is the source dropped.
    void TearDown() override
    {
        mosTicks_Destroy();
        mosTicks_SetOsSource(nullptr);
    }
};

struct RateCase {
    INT64 rate;
    Mos_RC expectedRc;
    UINT64 expectedMult;
};

void PrintTo(const RateCase &c, std::ostream *os)
{
    *os << "rate " << c.rate;
}

class TicksRateTest : public TicksTest, public testing::WithParamInterface<RateCase> {};

// Only rates that divide 1000 give whole milliseconds per tick.
TEST_P(TicksRateTest, InitAcceptsOnlyRatesThatDivideAThousand)
{
    // The fixture has already initialised at rate 100, so the call below is a second one with no
    // destroy between, and it must pick up the new rate.
    fakeRate_G = GetParam().rate;
    ASSERT_EQ(mosTicks_Init(nullptr), GetParam().expectedRc);
    if (GetParam().expectedRc == MOS_RC__SUCCESS) {
        EXPECT_EQ(mosTicks_G.mult, GetParam().expectedMult);
        EXPECT_FALSE(mosTicks_G.bMultShifted);
        EXPECT_EQ(mosTicks_GetFreq(), GetParam().rate);
    }
}

// The multiplier is 1000 / rate: 250 gives 4 ms per tick. 300 leaves a remainder of 100, 1024 and
// 2000 would need less than 1 ms per tick, and 0 cannot be a divisor.
INSTANTIATE_TEST_SUITE_P(Rates, TicksRateTest,
                         testing::Values(RateCase{100, MOS_RC__SUCCESS, 10}, RateCase{1000, MOS_RC__SUCCESS, 1},
                                         RateCase{250, MOS_RC__SUCCESS, 4}, RateCase{1024, MOS_RC__ERROR, 0},
                                         RateCase{300, MOS_RC__ERROR, 0}, RateCase{2000, MOS_RC__ERROR, 0},
                                         RateCase{0, MOS_RC__ERROR, 0}));

TEST_F(TicksTest, ConversionsAtOneHundredTicksPerSecond)
{
    EXPECT_EQ(mosTicks_TicksToMillis(1), 10u);
    EXPECT_EQ(mosTicks_TicksToMillis(0), 0u);
    EXPECT_EQ(mosTicks_MillisToTicks(5), 1) << "a non-zero time is never 0 ticks";
    // 15 / 10 rounds down to 1, whereas 5 / 10 would be 0 and is raised to 1 above.
    EXPECT_EQ(mosTicks_MillisToTicks(15), 1);
    EXPECT_EQ(mosTicks_MillisToTicks(0), 0);
    EXPECT_EQ(mosTicks_MillisToTicks(1000), 100);
    // The time is cut to 4294967295 ms before the division, giving 429496729 ticks.
    EXPECT_EQ(mosTicks_MillisToTicks(1ULL << 40), (MosTicks_Cnt)(0xFFFFFFFFULL / 10)) << "clamped to 32 bits";
}

struct OrderCase {
    MosTicks_Cnt first;
    MosTicks_Cnt second;
    BOOL expected;
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << "(" << c.first << ", " << c.second << ")";
}

class TicksOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(TicksOrderTest, IsFirstBiggerHoldsAcrossTheWrap)
{
    EXPECT_EQ(mosTicks_IsFirstBigger(GetParam().first, GetParam().second), GetParam().expected);
}

// Order follows the wrapped distance: 5 is 8 ticks after -3. LLONG_MIN comes one tick after
// LLONG_MAX, so a plain signed comparison would get the last two pairs wrong.
INSTANTIATE_TEST_SUITE_P(Pairs, TicksOrderTest,
                         testing::Values(OrderCase{5, -3, TRUE},  // 5 after 2^64 - 3: wrapped
                                         OrderCase{-3, 5, FALSE}, OrderCase{7, 7, FALSE}, OrderCase{8, 7, TRUE},
                                         OrderCase{LLONG_MIN, LLONG_MAX, TRUE}, OrderCase{LLONG_MAX, LLONG_MIN, FALSE}));

TEST_F(TicksTest, DiffInTicksCountsAcrossTheWrap)
{
    // Two ticks lead up to LLONG_MAX, one crosses to LLONG_MIN and two more follow, 5 in all.
    EXPECT_EQ(mosTicks_DiffInTicks(LLONG_MIN + 2, LLONG_MAX - 2), 5);
    EXPECT_EQ(mosTicks_DiffInTicks(10, 4), 6);
}

TEST_F(TicksTest, MilliBudgetOfADeadline)
{
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(0), 0xFFFFFFFFFFFFFFFFULL) << "0 is no deadline";
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(fakeNow_G - 1), 0u);
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(fakeNow_G), 0u);
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(fakeNow_G + 5), 50u);
    fakeNow_G = LLONG_MAX - 1;
    // From LLONG_MAX - 1 it takes one tick to the maximum, one over the wrap and three more: 5
    // ticks of 10 ms.
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(LLONG_MIN + 3), 50u) << "deadline beyond the wrap";
    EXPECT_EQ(mosTicks_TimeLimitMilliBudget(LLONG_MAX - 2), 0u);
}

TEST_F(TicksTest, ThreadTickIsTheProcessTickByDefault)
{
    fakeNow_G = 4242;
    EXPECT_EQ(mosTicks_GetCurrentThreadTick(), 4242);
}

TEST_F(TicksTest, RealThreadTicksCountTheThreadsProcessorTime)
{
    MosTicks_InitParams params = {TRUE};
    ASSERT_EQ(mosTicks_Init(&params), MOS_RC__SUCCESS);
    // Holding the fake process counter at 1 means the final check of at least 5 cannot be met by
    // the process tick.
    fakeNow_G = 1;
    // Work in user mode until this thread has used 50 ms of user time.
    volatile UINT64 sink = 0;
    for (;;) {
        for (int i = 0; i < 1000000; i++) {
            sink = sink + (UINT64)i;
        }
        struct rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        if (usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec >= 50000L) {
            break;
        }
    }
    // Only a lower bound, as the thread may have used more than 50 ms by the time it is read.
    EXPECT_GE(mosTicks_GetCurrentThreadTick(), 5) << "50 ms are 5 ticks of 10 ms";
}

TEST(TicksOsTest, TheOsRateIsTheClockTickRate)
{
    mosTicks_SetOsSource(nullptr);
    EXPECT_EQ(mosTicks_GetOsFreq(), sysconf(_SC_CLK_TCK));
}

// The tick is read without a system call but stays the times(2) count: the
// reads on either side bound it, give or take the tick they straddle.
TEST(TicksOsTest, TheOsTickFollowsTimes)
{
    mosTicks_SetOsSource(nullptr);
    for (int round = 0; round < 4; round++) {
        MosTicks_Cnt before = (MosTicks_Cnt)times(nullptr);
        MosTicks_Cnt tick = mosTicks_GetCurrentTick();
        MosTicks_Cnt after = (MosTicks_Cnt)times(nullptr);
        EXPECT_GE(tick, before - 1);
        EXPECT_LE(tick, after + 1);
        // At 100 ticks per second 15 ms is longer than one tick, so successive rounds read
        // different counts.
        struct timespec pause = {0, 15 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace
