/*
 * Checks time-zone offsets, arithmetic on MosTime, shifts of timeval values, calendar fields and
 * the start-up record. One MosTime type holds both durations and absolute times, told apart by
 * size: from -799999999 to 799999999 it is a duration, beyond that an absolute time. Many cases
 * sit on those edges. Tests with a fixed local time set TZ through a scoped guard, and calls that
 * must end the process run as death tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/trace_capture.h"
#include "usr/mos_time.h"

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *pZone)
    {
        const char *pOld = getenv("TZ");
        // An unset TZ and an empty one are different settings, so the flag remembers which it was.
        bHadOld_ = pOld != nullptr;
        // Copied into a string, because setenv may invalidate the pointer that getenv returned.
        old_ = bHadOld_ ? pOld : "";
        setenv("TZ", pZone, 1);
        // Makes the C library take up the new TZ now; not every conversion function rereads it by
        // itself.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (bHadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool bHadOld_;
    std::string old_;
};

// 2024-01-15 12:00:00 UTC and 2024-07-15 12:00:00 UTC.
const MosTime kWinter = 1705320000;
const MosTime kSummer = 1721044800;

struct ZoneCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *pName;
    const char *pZone; // POSIX rules, so no time-zone database is needed
    // Offsets are minutes east of UTC, while POSIX rules count hours west. So "EST5" means -5 * 60
    // = -300, and "IST-5:30" means 5 * 60 + 30 = 330.
    INT32 winterOffset;
    INT32 summerOffset;
};

void PrintTo(const ZoneCase &c, std::ostream *os)
{
    *os << c.pZone;
}

class TimeZoneTest : public testing::TestWithParam<ZoneCase> {};

// Daylight-saving time counts only while it is in effect.
TEST_P(TimeZoneTest, OffsetFollowsDaylightSavingTime)
{
    ScopedTimeZone zone(GetParam().pZone);
    EXPECT_EQ(mos_TimeZoneOffsetAt(kWinter), GetParam().winterOffset);
    EXPECT_EQ(mos_TimeZoneOffsetAt(kSummer), GetParam().summerOffset);
    // The offset for the present moment must equal the one looked up for the same moment.
    time_t now = time(nullptr);
    EXPECT_EQ(mos_TimeZoneOffset(), mos_TimeZoneOffsetAt(now));
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneTest,
                         testing::Values(ZoneCase{"CentralEurope", "CET-1CEST,M3.5.0,M10.5.0/3", 60, 120},
                                         ZoneCase{"EasternUs", "EST5EDT,M3.2.0,M11.1.0", -300, -240},
                                         ZoneCase{"Utc", "UTC0", 0, 0},
                                         ZoneCase{"NoDaylightSaving", "IST-5:30", 330, 330}),
                         [](const testing::TestParamInfo<ZoneCase> &info) { return std::string(info.param.pName); });

TEST(TimeTest, AddSecondsKeepsTheKindOfTime)
{
    EXPECT_EQ(mosTime_AddSeconds(5, 10), 15);
    MosTime now = mosTime_GetCurrentTime();
    EXPECT_EQ(mosTime_AddSeconds(now, -10), now - 10);
    // 799999999 is the largest value that still counts as a duration, so it is the largest step
    // that may be added.
    EXPECT_EQ(mosTime_AddSeconds(now, 799999999), now + 799999999);
}

TEST(TimeDeathTest, AddSecondsRefusesToMixKinds)
{
    MosTime now = mosTime_GetCurrentTime();
    EXPECT_EXIT(mosTime_AddSeconds(now, 800000000), testing::ExitedWithCode(255), "") << "an absolute time to add";
    // 799999995 + 10 = 800000005 crosses the edge upwards; the next check takes the same step back
    // down.
    EXPECT_EXIT(mosTime_AddSeconds(799999995, 10), testing::ExitedWithCode(255), "") << "a duration turned absolute";
    EXPECT_EXIT(mosTime_AddSeconds(800000005, -10), testing::ExitedWithCode(255), "") << "absolute turned duration";
}

TEST(TimeTest, DifferencesAndComparison)
{
    EXPECT_EQ(mosTime_DiffSeconds(kWinter, kSummer), kSummer - kWinter);
    // The two dates lie 15724800 seconds apart, which is exactly 182 * 86400.
    EXPECT_EQ(mosTime_DiffDays(kWinter, kSummer), 182);
    EXPECT_EQ(mosTime_DiffDays(kSummer, kWinter), -182);
    EXPECT_EQ(mosTime_Compare(kSummer, kWinter), 1);
    EXPECT_EQ(mosTime_Compare(kWinter, kSummer), -1);
    EXPECT_EQ(mosTime_Compare(kWinter, kWinter), 0);
}

// The error line of a reported mix of kinds, written from function pFunc.
bool IsMixedKindsReport(const std::string &line, const std::string &func)
{
    const std::string condition = "ERROR: ASSERT condition (";
    const std::string end = ") failed.";
    // Searching backwards from position 0 tests for a prefix. The size check must come before the
    // compare, since the subtraction would wrap around for a line shorter than the ending.
    return line.rfind(func + ":", 0) == 0 && line.find(condition) != std::string::npos &&
           line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// A duration and an absolute time in one difference or comparison are
// reported, once, and the call still answers.
TEST(TimeTest, MixingDurationAndAbsoluteTimeIsReportedAndGoesOn)
{
    // A difference is b - a, so 799999999 and 800000001 give 2 although they are of different
    // kinds. A comparison orders the plain numbers in the same way, mixed or not.
    struct Case {
        const char *pWhy;
        bool bCompare; // else a difference
        MosTime a;
        MosTime b;
        MosTime expected;
        bool bMixed;
    } cases[] = {
        {"two durations", false, 10, 20, 10, false},
        {"two absolute times", false, kWinter, kSummer, kSummer - kWinter, false},
        {"last duration and first absolute time", false, 799999999, 800000001, 2, true},
        {"negative ends of the two kinds", false, -799999999, -800000000, -1, true},
        {"compare two durations", true, -5, 5, -1, false},
        {"compare two absolute times", true, kSummer, kWinter, 1, false},
        {"compare a duration with an absolute time", true, 5, kWinter, -1, true},
        {"compare an absolute time with a duration", true, kWinter, 5, 1, true},
        {"compare across the upper edge", true, 800000000, 799999999, 1, true},
        {"compare equal absolute times", true, 800000000, 800000000, 0, false},
    };
    KavTestTraceCapture capture;
    for (const Case &c : cases) {
        MosTime result = c.bCompare ? mosTime_Compare(c.a, c.b) : mosTime_DiffSeconds(c.a, c.b);
        EXPECT_EQ(result, c.expected) << c.pWhy;
        // Taken after each case, so that every mixed case can expect exactly one line of its own.
        std::vector<std::string> errors = capture.TakeErrorLines();
        if (c.bMixed) {
            ASSERT_EQ(errors.size(), 1u) << c.pWhy;
            EXPECT_TRUE(IsMixedKindsReport(errors[0], c.bCompare ? "mosTime_Compare" : "mosTime_DiffSeconds"))
                << c.pWhy << ": " << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << c.pWhy << ": " << (errors.empty() ? "" : errors[0]);
        }
    }
}

TEST(TimeDeathTest, DifferenceBeyondADurationEndsTheProcess)
{
    // The result, 900000000, would itself lie in the range of absolute times.
    EXPECT_EXIT(mosTime_DiffSeconds(0, 900000000), testing::ExitedWithCode(255), "");
}

struct TimeValCase {
    const char *pName;
    long sec;
    long usec;
    UINT64 ms;
    bool bAdd;
    long expectedSec;
    long expectedUsec;
};

void PrintTo(const TimeValCase &c, std::ostream *os)
{
    *os << c.pName;
}

class TimeValTest : public testing::TestWithParam<TimeValCase> {};

TEST_P(TimeValTest, MovesByMilliseconds)
{
    const TimeValCase &c = GetParam();
    struct timeval value = {c.sec, c.usec};
    if (c.bAdd) {
        mosTimeVal_AddMilliseconds(&value, c.ms);
    } else {
        mosTimeVal_DecMilliseconds(&value, c.ms);
    }
    EXPECT_EQ(value.tv_sec, c.expectedSec);
    EXPECT_EQ(value.tv_usec, c.expectedUsec);
}

// Subtraction stops at zero in whole milliseconds: 1 s 400 us less 2000 ms leaves the 400 us.
// Borrowing turns 2.100400 s less 500 ms into 1.600400 s, and carrying turns 0.999500 s plus 1 ms
// into 1.000500 s. Adding 3750 ms to 5.25 s gives exactly 9 s, with no microseconds left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeValTest,
    testing::Values(TimeValCase{"SubtractionStopsAtZero", 1, 500000, 2000, false, 0, 0},
                    TimeValCase{"StopKeepsSubMilliseconds", 1, 400, 2000, false, 0, 400},
                    TimeValCase{"SubtractAcrossASecond", 2, 100400, 500, false, 1, 600400},
                    TimeValCase{"AddCarriesIntoSeconds", 0, 999500, 1, true, 1, 500},
                    TimeValCase{"AddWholeSeconds", 5, 250000, 3750, true, 9, 0}),
    [](const testing::TestParamInfo<TimeValCase> &info) { return std::string(info.param.pName); });

TEST(TimeTest, CalendarDetailsAreLocalAndSkipNullOutputs)
{
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct timeval value = {kSummer, 123456};
    // No clock shows 99 minutes or seconds, so the range checks at the end prove that both were
    // written.
    UINT32 year = 0, month = 0, day = 0, hour = 0, min = 99, sec = 99, usec = 0;
    mosTimeVal_GetDetails(&value, &year, &month, &day, &hour, nullptr, nullptr, &usec);
    EXPECT_EQ(year, 2024u);
    EXPECT_EQ(month, 7u);
    EXPECT_EQ(day, 15u);
    EXPECT_EQ(hour, 14u) << "noon UTC is 14:00 in central European summer time";
    EXPECT_EQ(usec, 123456u);
    mos_CurTimeDetails(nullptr, nullptr, nullptr, nullptr, &min, &sec, nullptr);
    EXPECT_LT(min, 60u);
    // A second of 60 is allowed, because struct tm has room for a leap second.
    EXPECT_LT(sec, 61u);
}

TEST(TimeTest, TodayIsLocalMidnight)
{
    ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    MosTime before = mosTime_GetCurrentTime();
    MosTime today = mosTime_GetToday();
    struct tm local;
    mos_TimeToLocalTime(today, &local);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 0);
    EXPECT_EQ(local.tm_sec, 0);
    EXPECT_LE(today, before);
    // The day on which clocks go back lasts 25 hours, so a limit of 24 would fail late on that
    // day.
    EXPECT_LT(before - today, 25 * 3600);
}

TEST(TimeTest, StartUpIsRecordedOnce)
{
    MosTime before = mosTime_GetCurrentTime();
    mosTime_InitSystemUpTimestamp();
    MosTime after = mosTime_GetCurrentTime();
    // time() reads the coarse clock, which may trail gettimeofday by a tick,
    // so the recorded time of day is bounded by a time of day read after it.
    struct timeval tvAfter;
    gettimeofday(&tvAfter, nullptr);
    EXPECT_GE(mosTime_GetSystemStartUpTime(), before);
    EXPECT_LE(mosTime_GetSystemStartUpTime(), after);
    struct timeval startVal;
    mosTime_GetSystemStartUpTimeVal(&startVal);
    // The same start is kept in two forms, and this one must fall within the bounds of the call as
    // well.
    EXPECT_GE(startVal.tv_sec, before);
    EXPECT_LE(startVal.tv_sec, tvAfter.tv_sec);
    EXPECT_NE(mosTime_GetSystemStartUpTicks(), 0);
}

} // namespace
