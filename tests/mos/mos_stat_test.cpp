/*
 * Checks a running statistic of 64-bit counters: count, sum, sum of squares and maximum, with
 * counts of overflows and discarded samples. Most cases start from statOf, which feeds samples
 * into a fresh statistic, and compare the fields with sums worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mos_stat.h"

namespace {

constexpr UINT64 MAX32 = 0xFFFFFFFFull;
// Only 2^33 - 2 remains before 64 bits overflow, so a second square of about this size cannot be
// added.
constexpr UINT64 MAX32_SQUARE = MAX32 * MAX32; // 2^64 - 2^33 + 1

struct Expected {
    UINT64 sampleNum, total, totalPow2, max, overflows, discardValues;
};

void expectStat(const MosStat &s, const Expected &e)
{
    EXPECT_EQ(s.sampleNum, e.sampleNum);
    EXPECT_EQ(s.total, e.total);
    EXPECT_EQ(s.totalPow2, e.totalPow2);
    EXPECT_EQ(s.max, e.max);
    EXPECT_EQ(s.overflows, e.overflows);
    EXPECT_EQ(s.discardValues, e.discardValues);
}

MosStat statOf(std::vector<UINT64> samples)
{
    MosStat s;
    mosStat_Init(&s);
    for (UINT64 v : samples) {
        mosStat_AddValue(&s, v);
    }
    return s;
}

} // namespace

TEST(MosStatTest, AddValueCountsRefusesAndRestarts)
{
    // The first row works out as 3 + 5 + 0 = 8 and 9 + 25 + 0 = 34, with the zero counted as a
    // sample.
    const struct {
        const char *pWhat;
        std::vector<UINT64> samples;
        Expected expected;
    } cases[] = {
        {"plain samples", {3, 5, 0}, {3, 8, 34, 5, 0, 0}},
        {"largest 32-bit sample is counted", {MAX32}, {1, MAX32, MAX32_SQUARE, MAX32, 0, 0}},
        {"2^32 only counts as discarded", {7, 1ull << 32}, {1, 7, 49, 7, 0, 1}},
        // The second square does not fit: the statistic restarts from it and
        // keeps the maximum of the first.
        {"overflow restarts from the sample", {MAX32, MAX32 - 1},
         {1, MAX32 - 1, (MAX32 - 1) * (MAX32 - 1), MAX32, 1, 0}},
        {"restart then go on", {MAX32, MAX32, 2}, {2, MAX32 + 2, MAX32_SQUARE + 4, MAX32, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pWhat);
        expectStat(statOf(c.samples), c.expected);
    }
}

TEST(MosStatTest, InitResetAndDestroyTreatTheCycleFlagDifferently)
{
    MosStat s = statOf({1, 2});
    EXPECT_TRUE(s.bDataInCycles);
    mosStat_InitEx(&s, FALSE);
    EXPECT_FALSE(s.bDataInCycles);

    // The oversized third sample makes the discard count nonzero, so that Reset has something to
    // clear there too.
    s = statOf({1, 2, 1ull << 40});
    mosStat_Reset(&s);
    expectStat(s, {0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(s.bDataInCycles);

    s = statOf({1});
    mosStat_Destroy(&s);
    expectStat(s, {0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(s.bDataInCycles);
}

TEST(MosStatTest, AggregateAddsOrRestartsOnOverflow)
{
    MosStat dst = statOf({2, 3, 1ull << 33});
    MosStat src = statOf({10});
    src.overflows = 4;
    mosStat_Aggregate(&dst, &src);
    // The sums are 5 + 10 = 15 and 4 + 9 + 100 = 113; the source's overflow count is added as
    // well.
    expectStat(dst, {3, 15, 113, 10, 4, 1});

    MosStat big = statOf({MAX32});
    MosStat alsoBig = statOf({MAX32 - 5});
    mosStat_Aggregate(&big, &alsoBig);
    // Unlike an added sample, an overflowing merge keeps neither side's sums, only the larger
    // maximum.
    expectStat(big, {0, 0, 0, MAX32, 1, 0});
}

TEST(MosStatTest, QueryRecordHasThePublishedLayout)
{
    MosStat s = statOf({MAX32, MAX32, 1ull << 32, 1});
    MosStat_Query query;
    // The nonzero fill reveals any byte, padding included, that the query leaves unwritten.
    memset(&query, 0xAA, sizeof(query));
    mosStat_Query(&s, &query);

    // sampleNum, max, overflows, totalPow2, total, discardValues (u64 LE),
    // bDataInCycles (u32 LE), 4 bytes of zero padding.
    const UINT64 words[] = {s.sampleNum, s.max, s.overflows, s.totalPow2, s.total, s.discardValues};
    UINT8 expected[56] = {};
    for (size_t w = 0; w < 6; w++) {
        for (size_t b = 0; b < 8; b++) {
            expected[w * 8 + b] = (UINT8)(words[w] >> (8 * b));
        }
    }
    expected[48] = 1;
    EXPECT_EQ(s.sampleNum, 2u);
    EXPECT_EQ(s.overflows, 1u);
    EXPECT_EQ(memcmp(&query, expected, sizeof(expected)), 0);
}
