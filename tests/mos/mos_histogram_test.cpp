/*
 * Exercises a histogram that counts 64-bit values in half-open ranges, from its set-up through
 * adding, rebalancing, resetting and querying. Small helpers copy the ranges, sum the counts or
 * find which bucket took a value, and the tests compare these with hand-worked layouts. Tests
 * built on the shared fixture leave clean-up to its TearDown, while the others destroy their own
 * local histogram. Bucket lookup works by comparing counts before and after an add, so it is used
 * only on histograms that are not set to rebalance.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mos_histogram.h"

// Found by argument lookup from the standard algorithms, so not in the
// anonymous namespace.
bool operator==(const MosHistogram_Range &a, const MosHistogram_Range &b)
{
    return a.minValue == b.minValue && a.maxValue == b.maxValue;
}

// GoogleTest finds this overload by argument lookup and uses it in failure messages. The closing
// parenthesis marks maxValue as exclusive.
void PrintTo(const MosHistogram_Range &range, std::ostream *os)
{
    *os << "[" << range.minValue << ", " << range.maxValue << ")";
}

namespace {

constexpr UINT64 kMax = MOS_HISTOGRAM_MAX_VALUE;

// Returns a copy, so a test can hold the layout from before a rebalance or reset and compare it
// afterwards.
std::vector<MosHistogram_Range> Ranges(const MosHistogram &hgram)
{
    std::vector<MosHistogram_Range> ranges;
    for (UINT32 i = 0; i < hgram.numBuckets; i++) {
        ranges.push_back(hgram.pBuckets[i].range);
    }
    return ranges;
}

// Discarded samples sit in no bucket, so the sum should match numValidSamples alone.
UINT64 CountedInBuckets(const MosHistogram &hgram)
{
    UINT64 sum = 0;
    for (UINT32 i = 0; i < hgram.numBuckets; i++) {
        sum += hgram.pBuckets[i].numSamples;
    }
    return sum;
}

// The bucket that counted the next value.
int BucketOf(MosHistogram *pHgram, UINT64 value)
{
    // The add reports no bucket, so the counts are saved first and the one that changed gives the
    // answer.
    std::vector<UINT64> before;
    for (UINT32 i = 0; i < pHgram->numBuckets; i++) {
        before.push_back(pHgram->pBuckets[i].numSamples);
    }
    mosHistogram_AddValue(pHgram, value);
    for (UINT32 i = 0; i < pHgram->numBuckets; i++) {
        if (pHgram->pBuckets[i].numSamples != before[i]) {
            return (int)i;
        }
    }
    // No count moved, which is how a discarded value shows up.
    return -1;
}

class UniformHistogramTest : public testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so the fixture starts from a zeroed struct.
    void TearDown() override { mosHistogram_Destroy(&hgram_); }
    MosHistogram hgram_ = {};
};

TEST_F(UniformHistogramTest, EdgeBucketsFrameTheExpectedRange)
{
    ASSERT_EQ(mosHistogram_Init(&hgram_, 4, 100, 200, 1, FALSE), MOS_RC__SUCCESS);
    // Four inner buckets share 200 - 100, so each is 25 wide, and one edge bucket on each side
    // makes six.
    const std::vector<MosHistogram_Range> expected = {{0, 100}, {100, 125}, {125, 150}, {150, 175}, {175, 200},
                                                       {200, kMax}};
    EXPECT_EQ(Ranges(hgram_), expected);

    // Values sit on both sides of the boundaries: 99 stays below and 100 opens bucket 1. kMax
    // still counts in the last bucket although that range ends at kMax.
    const struct {
        UINT64 value;
        int bucket;
    } cases[] = {{0, 0}, {99, 0}, {100, 1}, {124, 1}, {150, 3}, {199, 4}, {200, 5}, {kMax, 5}};
    for (const auto &c : cases) {
        EXPECT_EQ(BucketOf(&hgram_, c.value), c.bucket) << "value " << c.value;
    }
    EXPECT_EQ(hgram_.numValidSamples, 8u);
    EXPECT_EQ(hgram_.minSample, 0u);
    EXPECT_EQ(hgram_.maxSample, kMax);
}

struct LayoutCase {
    // Inner buckets asked for. An edge bucket is added below unless expectedMin is 0 and above
    // unless expectedMax is kMax, with 32 as the total limit: 3 over 10..20 gives 5, while 32 over
    // 7..1000 stays at 32.
    UINT32 numBuckets;
    UINT64 expectedMin;
    UINT64 expectedMax;
    UINT32 expectedNumBuckets;
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.numBuckets << " over " << c.expectedMin << ".." << c.expectedMax;
}

class HistogramLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Whatever the division leaves over, the buckets cover every value without
// a gap, and each value is counted by the bucket whose range holds it.
TEST_P(HistogramLayoutTest, EveryValueLandsInTheBucketThatHoldsIt)
{
    const LayoutCase &c = GetParam();
    MosHistogram hgram;
    ASSERT_EQ(mosHistogram_Init(&hgram, c.numBuckets, c.expectedMin, c.expectedMax, 1, FALSE), MOS_RC__SUCCESS);
    ASSERT_EQ(hgram.numBuckets, c.expectedNumBuckets);
    EXPECT_EQ(hgram.pBuckets[0].range.minValue, 0u);
    EXPECT_EQ(hgram.pBuckets[hgram.numBuckets - 1].range.maxValue, kMax);
    for (UINT32 i = 1; i < hgram.numBuckets; i++) {
        EXPECT_EQ(hgram.pBuckets[i].range.minValue, hgram.pBuckets[i - 1].range.maxValue) << "gap before " << i;
    }
    for (UINT32 i = 0; i < hgram.numBuckets; i++) {
        const MosHistogram_Range range = hgram.pBuckets[i].range;
        // Happens when the span is smaller than the bucket count: 5..8 holds three values for ten
        // inner buckets, and 50..50 holds none for five.
        if (range.minValue == range.maxValue) {
            continue; // an empty range holds nothing
        }
        EXPECT_EQ(BucketOf(&hgram, range.minValue), (int)i);
        // maxValue belongs to the next bucket, so the last value held here is one less.
        EXPECT_EQ(BucketOf(&hgram, range.maxValue - 1), (int)i);
    }
    mosHistogram_Destroy(&hgram);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HistogramLayoutTest,
                         testing::Values(
                             // A profile stage: 31 inner buckets of 64516129 cycles leave 1 over.
                             LayoutCase{32, 0, 2000000000, 32}, LayoutCase{3, 10, 20, 5},
                             LayoutCase{10, 5, 8, 12},     // narrower than the bucket count
                             LayoutCase{32, 7, 1000, 32},  // both edges do not fit
                             LayoutCase{1, 0, kMax, 1}, LayoutCase{2, 0, kMax, 2}, LayoutCase{5, 50, 50, 7}));

TEST(ManualHistogramTest, ValueOutsideEveryRangeIsDiscarded)
{
    // 15 to 19 lie in two ranges, and 30 to 99 lie in none.
    const MosHistogram_Range ranges[] = {{10, 20}, {15, 30}, {100, kMax}};
    MosHistogram hgram;
    ASSERT_EQ(mosHistogram_InitEx(&hgram, 3, ranges), MOS_RC__SUCCESS);
    EXPECT_EQ(hgram.expectedMinValue, 10u);
    EXPECT_EQ(hgram.expectedMaxValue, kMax);
    EXPECT_EQ(BucketOf(&hgram, 15), 0) << "overlapping ranges: the first counts";
    EXPECT_EQ(BucketOf(&hgram, 25), 1);
    EXPECT_EQ(BucketOf(&hgram, kMax), 2);
    EXPECT_EQ(BucketOf(&hgram, 50), -1);
    EXPECT_EQ(BucketOf(&hgram, 9), -1);
    EXPECT_EQ(hgram.numValidSamples, 3u);
    EXPECT_EQ(hgram.numDiscardedSamples, 2u);
    // 9 was discarded yet still lowered the minimum, so the extremes cover discarded samples too.
    EXPECT_EQ(hgram.minSample, 9u);
    mosHistogram_Destroy(&hgram);
}

TEST(ManualHistogramTest, BucketCountOutsideOneToThirtyTwoIsRefused)
{
    // The same valid range is repeated, so only the count can cause a refusal.
    std::vector<MosHistogram_Range> ranges(33, MosHistogram_Range{0, kMax});
    MosHistogram hgram;
    EXPECT_EQ(mosHistogram_InitEx(&hgram, 33, ranges.data()), MOS_RC__PARAMETER_OUT_OF_RANGE);
    // A refused set-up leaves no buckets behind, and the same struct can be set up again.
    EXPECT_EQ(hgram.pBuckets, nullptr);
    EXPECT_EQ(mosHistogram_InitEx(&hgram, 0, ranges.data()), MOS_RC__PARAMETER_OUT_OF_RANGE);
    ASSERT_EQ(mosHistogram_InitEx(&hgram, 32, ranges.data()), MOS_RC__SUCCESS);
    mosHistogram_Destroy(&hgram);
}

TEST_F(UniformHistogramTest, AutoRebalanceWaitsForAHundredSamples)
{
    // With a minimum of 0 there is no lower edge bucket: four inner buckets of 250000 and one
    // upper edge make five.
    ASSERT_EQ(mosHistogram_Init(&hgram_, 4, 0, 1000000, 1, TRUE), MOS_RC__SUCCESS);
    const std::vector<MosHistogram_Range> initial = Ranges(hgram_);
    for (UINT64 i = 0; i < 100; i++) {
        mosHistogram_AddValue(&hgram_, 100 + i);
    }
    EXPECT_EQ(Ranges(hgram_), initial);
    mosHistogram_AddValue(&hgram_, 150);
    // Nearly every sample sat in bucket 0, so the buckets move to where the
    // samples are: 100 to 199 in three inner buckets.
    const std::vector<MosHistogram_Range> rebalanced = {{0, 100}, {100, 133}, {133, 166}, {166, 199}, {199, kMax}};
    EXPECT_EQ(Ranges(hgram_), rebalanced);
    EXPECT_EQ(hgram_.numValidSamples, 101u);
    // One less than the total, because the 101st call rebalanced before counting its own sample.
    EXPECT_EQ(hgram_.numValidSamplesOnRebalance, 100u);
}

struct CapCase {
    // The 100 outliers bring 900 up to 1000. With 950 only 50 of them fit under the cap, and with
    // 1000 the cap is already reached.
    UINT64 samplesInRange; // all at one value inside the expected range
    bool bRebalances;      // when outliers above the range follow
};

void PrintTo(const CapCase &c, std::ostream *os)
{
    *os << c.samplesInRange << " samples before the outliers";
}

class HistogramRebalanceCapTest : public testing::TestWithParam<CapCase> {};

// Outliers above the expected range make a histogram rebalance, but only
// while fewer than 1000 samples have been counted; a rebalance never loses
// a counted sample.
TEST_P(HistogramRebalanceCapTest, OutliersRebalanceOnlyBeforeAThousandSamples)
{
    MosHistogram hgram;
    ASSERT_EQ(mosHistogram_Init(&hgram, 4, 100, 200, 1, TRUE), MOS_RC__SUCCESS);
    const std::vector<MosHistogram_Range> initial = Ranges(hgram);
    for (UINT64 i = 0; i < GetParam().samplesInRange; i++) {
        mosHistogram_AddValue(&hgram, 150);
    }
    ASSERT_EQ(Ranges(hgram), initial) << "one value alone gives no range to spread over";
    for (int i = 0; i < 100; i++) {
        mosHistogram_AddValue(&hgram, 1000);
    }
    EXPECT_EQ(Ranges(hgram) != initial, GetParam().bRebalances);
    // Moving the ranges must carry the old counts along, so the sum still equals the number of
    // valid samples.
    EXPECT_EQ(CountedInBuckets(hgram), hgram.numValidSamples);
    mosHistogram_Destroy(&hgram);
}

INSTANTIATE_TEST_SUITE_P(Caps, HistogramRebalanceCapTest,
                         testing::Values(CapCase{900, true}, CapCase{950, true}, CapCase{1000, false}));

TEST_F(UniformHistogramTest, ResetKeepsTheRangesAndForgetsTheSamples)
{
    ASSERT_EQ(mosHistogram_Init(&hgram_, 4, 0, 1000000, 1, TRUE), MOS_RC__SUCCESS);
    // More than 100 samples, so the ranges have already moved away from the initial ones and the
    // reset must keep the moved ones.
    for (UINT64 i = 0; i < 150; i++) {
        mosHistogram_AddValue(&hgram_, 100 + i % 100);
    }
    const std::vector<MosHistogram_Range> ranges = Ranges(hgram_);
    mosHistogram_Reset(&hgram_);
    EXPECT_EQ(Ranges(hgram_), ranges);
    EXPECT_EQ(CountedInBuckets(hgram_), 0u);
    EXPECT_EQ(hgram_.numValidSamples, 0u);
    // Minimum and maximum start at opposite extremes, so the next sample replaces both.
    EXPECT_EQ(hgram_.minSample, kMax);
    EXPECT_EQ(hgram_.maxSample, 0u);
    EXPECT_EQ(hgram_.numValidSamplesOnRebalance, 0u);
    EXPECT_FALSE(hgram_.bNoRebalance);
}

TEST_F(UniformHistogramTest, QueryCopiesTheCountsAndZeroesUnusedBuckets)
{
    ASSERT_EQ(mosHistogram_Init(&hgram_, 2, 10, 20, 1, FALSE), MOS_RC__SUCCESS);
    mosHistogram_AddValue(&hgram_, 12);
    mosHistogram_AddValue(&hgram_, 30);
    MosHistogram_Query query;
    // A non-zero fill makes a field, padding byte or unused bucket that the query fails to write
    // show up in the comparison.
    memset(&query, 0xEE, sizeof(query));
    mosHistogram_Query(&hgram_, &query);

    // 56 bytes of header plus 32 buckets of 24 bytes. Only four buckets are filled in below, so
    // the other 28 must read as zero.
    UINT8 expected[824] = {};
    auto put64 = [&expected](size_t offset, UINT64 value) { memcpy(&expected[offset], &value, 8); };
    expected[0] = 4;     // numBuckets, then 4 bytes of zero
    put64(8, 2);         // numValidSamples
    put64(16, 12);       // minSample
    put64(24, 30);       // maxSample
    put64(32, 10);       // expectedMinValue
    put64(40, 20);       // expectedMaxValue
    put64(48, 0);        // numDiscardedSamples
    // Each row is minValue, maxValue, numSamples: 12 falls in 10..15 and 30 in the upper edge
    // bucket.
    const UINT64 buckets[4][3] = {{0, 10, 0}, {10, 15, 1}, {15, 20, 0}, {20, kMax, 1}};
    for (int b = 0; b < 4; b++) {
        for (int f = 0; f < 3; f++) {
            put64(56 + 24 * b + 8 * f, buckets[b][f]);
        }
    }
    EXPECT_EQ(memcmp(&query, expected, sizeof(expected)), 0);
}

TEST(HistogramDeathTest, ZeroBucketsIsABrokenInvariant)
{
    MosHistogram hgram;
    // Unlike mosHistogram_InitEx, which returns an error for 0 buckets, this call ends the
    // process, so it has to run in a death test's child process.
    EXPECT_EXIT(mosHistogram_Init(&hgram, 0, 0, 10, 1, FALSE), testing::ExitedWithCode(255), "");
}

} // namespace
