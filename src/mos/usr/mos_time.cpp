/*
 * Reads the wall clock and does arithmetic on MosTime seconds, struct timeval values and local
 * calendar fields. The MosTime helpers use mosTime_IsDuration to tell a span from an absolute
 * time; adding asserts that the kind is kept, while subtracting and comparing report a mix and
 * carry on. The start-up statics are filled by mosTime_InitSystemUpTimestamp and read without a
 * lock, so it has to run before their getters, which return zeros until then. The calendar
 * functions go through localtime_r and so depend on the process's time zone.
 */
#include "usr/mos_time.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

// Mixing a duration with an absolute time is our own mistake, but one whose
// result is still usable: it is reported on the error channel and the call
// goes on.
#define MOS_TIME__REPORT_UNLESS(expr)                                               \
    do {                                                                            \
        if (!(expr)) {                                                              \
            MOS_ERROR(MOS_COMP_MOS, "ASSERT condition (%s) failed.\n", #expr);      \
        }                                                                           \
    } while (0)

static MosTime startUpTime_G;
static MosTicks_Cnt startUpTick_G;
static struct timeval startUpTimeVal_G;

MosTime mosTime_GetCurrentTime(void)
{
    return (MosTime)time(nullptr);
}

MosTime mosTime_AddSeconds(MosTime mosTime, MosTime seconds)
{
    // These literals equal MOS_TIME__DURATION_LIMIT, so a changed limit has to be carried over
    // here and to mosTime_DiffSeconds.
    MOS_ASSERT((seconds < 800000000ll && seconds > (0-800000000ll)));
    MosTime result = mosTime + seconds;
    // Catches a sum that crosses the limit: 799999999 + 1 is 800000000, which would turn a
    // duration into an absolute time.
    MOS_ASSERT(mosTime_IsDuration(mosTime) == mosTime_IsDuration(result));
    return result;
}

MosTime mosTime_DiffSeconds(MosTime timeFrom, MosTime timeTo)
{
    MOS_TIME__REPORT_UNLESS(mosTime_IsDuration(timeFrom) == mosTime_IsDuration(timeTo));
    MosTime result = timeTo - timeFrom;
    // A reported mix usually stops here: 0 to 1700000000 is too far apart, whereas 700000000 to
    // 900000000 differs by 200000000 and passes.
    MOS_ASSERT((result < 800000000ll && result > (0-800000000ll)));
    return result;
}

MosTime mosTime_DiffDays(MosTime timeFrom, MosTime timeTo)
{
    // Integer division cuts towards zero, so 86399 seconds give 0 days and -90000 give -1. These
    // are spans of 24 hours, not calendar dates.
    return mosTime_DiffSeconds(timeFrom, timeTo) / MOS_TIME__SECONDS_PER_DAY;
}

INT8 mosTime_Compare(MosTime timeA, MosTime timeB)
{
    MOS_TIME__REPORT_UNLESS(mosTime_IsDuration(timeA) == mosTime_IsDuration(timeB));
    if (timeA > timeB) {
        return 1;
    }
    return timeA < timeB ? -1 : 0;
}

MosTime mosTime_GetToday(void)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Has mktime work out whether daylight-saving time applies at midnight; the flag left by
    // localtime_r describes the present hour, which can differ on a changeover day.
    local.tm_isdst = -1;
    return (MosTime)mktime(&local);
}

void mosTime_InitSystemUpTimestamp(void)
{
    // The clocks are read one after another, so this value and the seconds in startUpTimeVal_G can
    // differ when a second boundary falls between the reads.
    startUpTime_G = mosTime_GetCurrentTime();
    startUpTick_G = mosTicks_GetCurrentTick();
    struct timeval *pTimeVal = &startUpTimeVal_G;
    MOS_ASSERT(0 == gettimeofday(pTimeVal, ((void *)0)));
}

MosTime mosTime_GetSystemStartUpTime(void)
{
    return startUpTime_G;
}

void mosTime_GetSystemStartUpTimeVal(struct timeval *pOut)
{
    *pOut = startUpTimeVal_G;
}

MosTicks_Cnt mosTime_GetSystemStartUpTicks(void)
{
    return startUpTick_G;
}

void mosTimeVal_AddMilliseconds(struct timeval *pTimeVal, UINT64 ms)
{
    // Only the part below a second goes into the microseconds. Adding 1500 ms to 10 s 700000 us
    // gives usec 1200000, which carries one second: 12 s 200000 us.
    UINT64 usec = (UINT64)pTimeVal->tv_usec + (ms % 1000) * 1000;
    pTimeVal->tv_sec += (time_t)(ms / 1000 + usec / 1000000);
    pTimeVal->tv_usec = (suseconds_t)(usec % 1000000);
}

void mosTimeVal_DecMilliseconds(struct timeval *pTimeVal, UINT64 ms)
{
    // Set aside because the subtraction works in whole milliseconds: 5 s 250300 us less 1300 ms is
    // 5250 - 1300 = 3950 ms, then 3 s 950300 us.
    UINT64 subMilliUsec = (UINT64)pTimeVal->tv_usec % 1000;
    UINT64 totalMs = (UINT64)pTimeVal->tv_sec * 1000 + (UINT64)pTimeVal->tv_usec / 1000;
    // Compared before subtracting, as the unsigned difference would wrap round to a huge time.
    totalMs = ms >= totalMs ? 0 : totalMs - ms;
    pTimeVal->tv_sec = (time_t)(totalMs / 1000);
    pTimeVal->tv_usec = (suseconds_t)((totalMs % 1000) * 1000 + subMilliUsec);
}

void mosTimeVal_GetDetails(const struct timeval *pTimeVal, UINT32 *pYear, UINT32 *pMonth, UINT32 *pDay,
                           UINT32 *pHour, UINT32 *pMin, UINT32 *pSec, UINT32 *pUSec)
{
    struct tm local;
    time_t seconds = pTimeVal->tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        return;
    }
    UINT32 *const pOuts[] = {pYear, pMonth, pDay, pHour, pMin, pSec, pUSec};
    // struct tm counts years from 1900 and months from 0. The order has to match pOuts, since the
    // loop pairs the two arrays by index.
    const UINT32 values[] = {(UINT32)local.tm_year + 1900, (UINT32)local.tm_mon + 1, (UINT32)local.tm_mday,
                             (UINT32)local.tm_hour,        (UINT32)local.tm_min,     (UINT32)local.tm_sec,
                             (UINT32)pTimeVal->tv_usec};
    for (size_t i = 0; i < MOS_ARRAY_SIZE(pOuts); i++) {
        if (pOuts[i] != nullptr) {
            *pOuts[i] = values[i];
        }
    }
}

void mos_CurTimeDetails(UINT32 *pYear, UINT32 *pMonth, UINT32 *pDay, UINT32 *pHour, UINT32 *pMin,
                        UINT32 *pSec, UINT32 *pUSec)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        return;
    }
    mosTimeVal_GetDetails(&now, pYear, pMonth, pDay, pHour, pMin, pSec, pUSec);
}

// The offset comes from the local time itself, so daylight-saving time
// counts only while it is in effect.
INT32 mos_TimeZoneOffsetAt(MosTime time)
{
    time_t seconds = (time_t)time;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, and zones west of UTC come out
    // negative.
    return (INT32)(local.tm_gmtoff / 60);
}

INT32 mos_TimeZoneOffset(void)
{
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        return 0;
    }
    return mos_TimeZoneOffsetAt((MosTime)now);
}

void mos_TimeToLocalTime(MosTime time, struct tm *pLocalTime)
{
    time_t seconds = (time_t)time;
    localtime_r(&seconds, pLocalTime);
}
