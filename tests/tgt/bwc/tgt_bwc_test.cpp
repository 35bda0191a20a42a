// Locked bandwidth counters and the sliding window of recent I/O, on a tick
// source the test moves (one tick a millisecond).
#include <gtest/gtest.h>

#include "bwc/tgt_bwc.h"
#include "support/fake_ticks_scope.h"
#include "support/panic_expect.h"

namespace {

class TgtBwcTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mosBWCLayer_Init(nullptr), MOS_RC__SUCCESS); }
    void TearDown() override { mosBWCLayer_Destroy(); }

    // 100000 ms: a multiple of the 1-s window below, so cycles turn at known ticks.
    KavFakeTicks ticks_{100000};
};

TEST_F(TgtBwcTest, EventsShowInTheLastCompleteWindow)
{
    TgtBwc bwc;
    tgtBwc_Init(&bwc);
    EXPECT_EQ(tgtBWC_EventOccurrence(&bwc, 8, 1), MOS_RC__SUCCESS);
    EXPECT_EQ(tgtBWC_EventOccurrence(&bwc, 2048, 1), MOS_RC__SUCCESS);
    EXPECT_EQ(tgtBWC_EventOccurrenceNoValidation(&bwc, 100000, 1), MOS_RC__SUCCESS);
    KavFakeTicks::advanceMs(MOS_BWC__DEFAULT_LAYER_WIN_SIZE_SEC * 1000);
    MosBWC_QueryWindow window;
    ASSERT_EQ(tgtBwc_GetLastWindow(&bwc, &window), MOS_RC__SUCCESS);
    EXPECT_EQ(window.numOccured, 3u);
    EXPECT_EQ(window.totalWeight, 8u + 2048 + 100000);
    EXPECT_EQ(window.maxWeight, 100000u);
    tgtBwc_Destroy(&bwc);
}

TEST_F(TgtBwcTest, AValidatedWeightAboveOneMegabyteIsABrokenInvariant)
{
    TgtBwc bwc;
    tgtBwc_Init(&bwc);
    KAV_EXPECT_PANIC("weight <= 2048", tgtBWC_EventOccurrence(&bwc, 2049, 1));
    tgtBwc_Destroy(&bwc);
}

TEST_F(TgtBwcTest, TheWindowIsSilentWhileNoFrameIsBusy)
{
    TgtBwcSlidingWindow win;
    // 1000 ms in frames of 100 ms; quiet while a frame has at most 2 I/Os and 64 LBs.
    TgtBwcSlidingWindow_Init(&win, 1000, 2, 64);
    EXPECT_TRUE(TgtBwcSlidingWindow_IsSilent(&win));
    TgtBwcSlidingWindow_AddIO(&win, 2, 64);
    EXPECT_TRUE(TgtBwcSlidingWindow_IsSilent(&win)) << "at the limits";
    KavFakeTicks::advanceMs(100);
    TgtBwcSlidingWindow_AddIO(&win, 1, 65);
    EXPECT_FALSE(TgtBwcSlidingWindow_IsSilent(&win)) << "one frame over the LB limit";
    KavFakeTicks::advanceMs(850);
    EXPECT_FALSE(TgtBwcSlidingWindow_IsSilent(&win)) << "same cycle";
    KavFakeTicks::advanceMs(50);
    EXPECT_TRUE(TgtBwcSlidingWindow_IsSilent(&win)) << "a new cycle forgets the busy one";
    TgtBwcSlidingWindow_AddIO(&win, 3, 0);
    EXPECT_FALSE(TgtBwcSlidingWindow_IsSilent(&win));
    TgtBwcSlidingWindow_UpdateParams(&win, 1000, 3, 64);
    EXPECT_TRUE(TgtBwcSlidingWindow_IsSilent(&win)) << "new limits start with empty frames";
    TgtBwcSlidingWindow_Destroy(&win);
}

TEST_F(TgtBwcTest, AWindowUnderTenMillisecondsIsABrokenInvariant)
{
    TgtBwcSlidingWindow win;
    KAV_EXPECT_PANIC("windowSizeInMS >= 10", TgtBwcSlidingWindow_Init(&win, 9, 1, 1));
}

} // namespace
