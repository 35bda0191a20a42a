/*
 * Drives the bandwidth counter with a fake millisecond clock and checks what it reports for the
 * last complete window. BwcTest starts the layer, creates a counter with 5-second windows and
 * moves the clock with At; tests record events, move the clock on and read back through Last or
 * the averages. Reports depend only on where the clock stands relative to the window bounds, so
 * the times in each test are chosen around multiples of 5000. Further tests cover the on/off
 * states, the allowed window sizes and a counter that takes its size from the layer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mos_bwc.h"
#include "support/fake_ticks_scope.h"

namespace {

// Ticks are milliseconds; the clock starts on a 5-second boundary.
constexpr MosTicks_Cnt kStart = 1000000;

class BwcTest : public testing::Test {
protected:
    // The layer comes up before the counter and goes down after it. The clock is already faked
    // here, because ticks_ is a member and so is built before SetUp runs; the counter's first
    // window is aligned from that time.
    void SetUp() override
    {
        ASSERT_EQ(mosBWCLayer_Init(nullptr), MOS_RC__SUCCESS);
        mosBWC_Create(&bwc_, 5);
    }
    void TearDown() override
    {
        mosBWC_Destroy(&bwc_);
        mosBWCLayer_Destroy();
    }

    static void At(MosTicks_Cnt millisFromStart) { KavFakeTicks::set(kStart + millisFromStart); }

    MosBWC_QueryWindow Last()
    {
        MosBWC_QueryWindow last;
        EXPECT_EQ(mosBWC_GetLastWindow(&bwc_, &last), MOS_RC__SUCCESS);
        return last;
    }

    KavFakeTicks ticks_{kStart};
    MosBWC_Counter bwc_;
};

// The window as manager replies carry it, laid out by hand.
TEST_F(BwcTest, LastWindowMatchesWireLayoutByteForByte)
{
    At(100);
    mosBWC_EventOccurrence(&bwc_, 300, 1);
    // The weight counts once per call, whatever the number of occurrences: 300 + 0x10000 is
    // 0x1012C, while the occurrences add up to 1 + 2 = 3.
    mosBWC_EventOccurrence(&bwc_, 0x10000, 2);
    At(5100);
    MosBWC_QueryWindow last = Last();
    const UINT8 expected[20] = {
        3,    0,    0, 0, // numOccured
        0x2C, 0x01, 1, 0, // totalWeight 0x1012C
        0,    0,    1, 0, // maxWeight 0x10000
        0x2C, 0x01, 0, 0, // minWeight 300
        5,    0,    0, 0, // numSeconds
    };
    EXPECT_EQ(memcmp(&last, expected, sizeof(expected)), 0);
}

TEST_F(BwcTest, AveragesPerSecondRoundUp)
{
    At(200);
    for (int i = 0; i < 12; i++) {
        mosBWC_EventOccurrence(&bwc_, i == 0 ? 6 : 5, 1); // 61 in all
    }
    At(6000);
    UINT32 avgWeight = 0;
    UINT32 avgOccur = 0;
    ASSERT_EQ(mosBWC_GetLastAvgs(&bwc_, &avgWeight, &avgOccur), MOS_RC__SUCCESS);
    // 61 over 5 seconds is 12.2, rounded up to 13; 12 events over 5 seconds is 2.4, rounded up to
    // 3.
    EXPECT_EQ(avgWeight, 13u);
    EXPECT_EQ(avgOccur, 3u);
}

struct ReadCase {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *pName;
    MosTicks_Cnt readAt; // milliseconds from the start; events come at 1000
    UINT32 expectedOccured;
};

// GoogleTest finds this by argument type and uses it to show the parameter when a test fails.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.pName;
}

class BwcReadTest : public BwcTest, public testing::WithParamInterface<ReadCase> {};

// Events in the window [0, 5 s): it is the last complete window from its
// end until one window length later; after that, or with no later event to
// move the windows on, the reader sees zeros.
TEST_P(BwcReadTest, LastWindowIsTheWindowJustEnded)
{
    At(1000);
    mosBWC_EventOccurrence(&bwc_, 10, 4);
    At(GetParam().readAt);
    MosBWC_QueryWindow last = Last();
    EXPECT_EQ(last.numOccured, GetParam().expectedOccured);
    // The size is reported even when the window is empty or stale.
    EXPECT_EQ(last.numSeconds, 5u);
}

INSTANTIATE_TEST_SUITE_P(Reads, BwcReadTest,
                         testing::Values(ReadCase{"WhileItIsOpen", 4999, 0}, ReadCase{"JustEnded", 5000, 4},
                                         ReadCase{"OneWindowLater", 9999, 4}, ReadCase{"Stale", 10000, 0},
                                         ReadCase{"ThreeWindowsIdle", 20000, 0}),
                         [](const testing::TestParamInfo<ReadCase> &info) { return info.param.pName; });

TEST_F(BwcTest, OpenWindowReportsThePreviousOne)
{
    At(1000);
    mosBWC_EventOccurrence(&bwc_, 10, 4);
    At(6000);
    // Falls in [5 s, 10 s) and closes the window before it, whose 4 occurrences stay readable
    // until 10 s, when this event's own window becomes the last complete one.
    mosBWC_EventOccurrence(&bwc_, 10, 1);
    At(7000);
    EXPECT_EQ(Last().numOccured, 4u);
    At(10000);
    EXPECT_EQ(Last().numOccured, 1u);
}

TEST_F(BwcTest, EventAfterLongIdleStartsFromEmptyWindows)
{
    At(1000);
    mosBWC_EventOccurrence(&bwc_, 10, 4);
    At(17000); // three windows later
    mosBWC_EventOccurrence(&bwc_, 10, 1);
    // The event at 17 s opened [15 s, 20 s), so the last complete window is [10 s, 15 s). The old
    // 4 occurrences must not turn up there.
    At(19000);
    EXPECT_EQ(Last().numOccured, 0u) << "the window before the event's was empty";
    At(20000);
    EXPECT_EQ(Last().numOccured, 1u);
}

// An event exactly two windows after the current one's start belongs to
// the window that starts then, not to the one that has just ended.
TEST_F(BwcTest, EventTwoWindowsLaterLandsInTheWindowOfItsTime)
{
    At(1000);
    mosBWC_EventOccurrence(&bwc_, 10, 4);
    At(10000);
    mosBWC_EventOccurrence(&bwc_, 10, 1);
    At(12000);
    EXPECT_EQ(Last().numOccured, 0u) << "[5 s, 10 s) had no event";
    At(15500);
    EXPECT_EQ(Last().numOccured, 1u);
}

TEST_F(BwcTest, FirstWindowIsAlignedToItsSize)
{
    MosBWC_Counter counter;
    KavFakeTicks::set(1234567);
    mosBWC_Create(&counter, 10);
    // The start is rounded down to a multiple of the window size: 1234567 becomes 1230000 for
    // 10-second windows, so the first window is already partly over when the counter is created.
    EXPECT_EQ(counter.windows[0].startCNT, 1230000u);
    EXPECT_EQ(counter.windows[0].endCNT, 1240000u);
}

// Layer states are 0 for off and 1 for on. A counter has a third state, 2, which makes it follow
// the layer; 0 and 1 override the layer.
struct StateCase {
    UINT32 layerState;
    UINT32 counterState;
    BOOL bEnabled;
};

void PrintTo(const StateCase &c, std::ostream *os)
{
    *os << "layer " << c.layerState << " counter " << c.counterState;
}

class BwcStateTest : public BwcTest, public testing::WithParamInterface<StateCase> {};

TEST_P(BwcStateTest, CounterFollowsItsOwnStateOrTheLayers)
{
    const StateCase &c = GetParam();
    ASSERT_EQ(mosBWC_SetActiveState(MOS_BWC__LAYER, c.layerState), MOS_RC__SUCCESS);
    ASSERT_EQ(mosBWC_SetActiveState(&bwc_, c.counterState), MOS_RC__SUCCESS);
    EXPECT_EQ(mosBWC_IsEnabled(&bwc_), c.bEnabled);
    // A disabled counter refuses to record and to report alike, with the same error code.
    const Mos_RC expectedRc = c.bEnabled ? MOS_RC__SUCCESS : MOS_RC__INVALID;
    EXPECT_EQ(mosBWC_EventOccurrence(&bwc_, 1, 1), expectedRc);
    MosBWC_QueryWindow last;
    EXPECT_EQ(mosBWC_GetLastWindow(&bwc_, &last), expectedRc);
    UINT32 avgWeight;
    UINT32 avgOccur;
    EXPECT_EQ(mosBWC_GetLastAvgs(&bwc_, &avgWeight, &avgOccur), expectedRc);
}

INSTANTIATE_TEST_SUITE_P(States, BwcStateTest,
                         testing::Values(StateCase{1, 2, TRUE}, StateCase{0, 2, FALSE}, StateCase{0, 1, TRUE},
                                         StateCase{1, 0, FALSE}));

struct SettingCase {
    bool bLayer;
    bool bWindowSize; // else the enable state
    UINT32 value;
    Mos_RC expected;
};

void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << (c.bLayer ? "layer " : "counter ") << (c.bWindowSize ? "size " : "state ") << c.value;
}

class BwcSettingTest : public BwcTest, public testing::WithParamInterface<SettingCase> {};

TEST_P(BwcSettingTest, SettingsOutsideTheirRangeAreRefused)
{
    const SettingCase &c = GetParam();
    // The same two calls set the layer or one counter, depending on the target, but the allowed
    // values differ: state 2 and the default window size mean "as the layer", so the layer itself
    // refuses them.
    MosBWC_Counter *pTarget = c.bLayer ? MOS_BWC__LAYER : &bwc_;
    Mos_RC rc = c.bWindowSize ? mosBWC_ChangeWindowSize(pTarget, c.value) : mosBWC_SetActiveState(pTarget, c.value);
    EXPECT_EQ(rc, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BwcSettingTest,
    testing::Values(SettingCase{true, false, 1, MOS_RC__SUCCESS}, SettingCase{true, false, 2, MOS_RC__INVALID},
                    SettingCase{false, false, 2, MOS_RC__SUCCESS}, SettingCase{false, false, 3, MOS_RC__INVALID},
                    SettingCase{true, true, 3600, MOS_RC__SUCCESS}, SettingCase{true, true, 0, MOS_RC__INVALID},
                    SettingCase{true, true, MOS_BWC__DEFAULT_WIN_SIZE, MOS_RC__INVALID},
                    SettingCase{false, true, MOS_BWC__DEFAULT_WIN_SIZE, MOS_RC__SUCCESS},
                    SettingCase{false, true, 1, MOS_RC__SUCCESS}, SettingCase{false, true, 3601, MOS_RC__INVALID}));

TEST_F(BwcTest, CounterOnTheLayerSizeFollowsALayerChange)
{
    MosBWC_Counter counter;
    At(0);
    mosBWC_Create(&counter, MOS_BWC__DEFAULT_WIN_SIZE);
    EXPECT_EQ(counter.windows[0].endCNT - counter.windows[0].startCNT, 5000u);
    ASSERT_EQ(mosBWC_ChangeWindowSize(MOS_BWC__LAYER, 2), MOS_RC__SUCCESS);
    // The window opened at creation keeps its 5-second length, so this event at time 0 still
    // belongs to [0, 5 s).
    mosBWC_EventOccurrence(&counter, 1, 1);
    At(5000);
    // This event opens the next window, which takes the layer's new size and runs from 5 s to 7 s.
    mosBWC_EventOccurrence(&counter, 1, 1);
    MosBWC_QueryWindow last;
    ASSERT_EQ(mosBWC_GetLastWindow(&counter, &last), MOS_RC__SUCCESS);
    EXPECT_EQ(last.numOccured, 1u);
    At(7000);
    ASSERT_EQ(mosBWC_GetLastWindow(&counter, &last), MOS_RC__SUCCESS);
    EXPECT_EQ(last.numSeconds, 2u) << "the window after the change has the new size";
}

TEST(BwcLayerTest, LayerSizeDefaultsToFiveSecondsAndRefusesOverAnHour)
{
    KavFakeTicks ticks(0);
    // A window size of 0 is accepted here and means the default of 5 seconds, although changing
    // the layer's size to 0 later on is refused.
    MosBWC_InitParams params = {0, TRUE};
    ASSERT_EQ(mosBWCLayer_Init(&params), MOS_RC__SUCCESS);
    MosBWC_Counter counter;
    mosBWC_Create(&counter, MOS_BWC__DEFAULT_WIN_SIZE);
    EXPECT_EQ(counter.windows[0].endCNT, 5000u);
    params.winSize = 3601;
    EXPECT_EQ(mosBWCLayer_Init(&params), MOS_RC__INVALID);
    params = {10, FALSE};
    ASSERT_EQ(mosBWCLayer_Init(&params), MOS_RC__SUCCESS);
    EXPECT_FALSE(mosBWC_IsEnabled(MOS_BWC__LAYER));
    mosBWCLayer_Destroy();
}

// Creating a counter with a bad size ends the process, whereas mosBWC_ChangeWindowSize only
// returns an error. The statements run in the death test's child process, so the layer they start
// does not reach other tests.
TEST(BwcDeathTest, WindowSizeOutOfRangeIsABrokenInvariant)
{
    EXPECT_EXIT(
        {
            KavFakeTicks ticks;
            mosBWCLayer_Init(nullptr);
            MosBWC_Counter counter;
            mosBWC_Create(&counter, 0);
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
