// Wall-clock time. A MosTime is a signed count of seconds: strictly between
// -MOS_TIME__DURATION_LIMIT and MOS_TIME__DURATION_LIMIT it is a duration,
// otherwise an absolute time since the epoch. The helpers refuse to mix the
// two kinds.
#pragma once

#include <ctime>
#include <sys/time.h>

#include "mos_types.h"
#include "usr/linux/mos_ticks.h"

typedef INT64 MosTime;

// About 25 years.
#define MOS_TIME__DURATION_LIMIT 800000000LL
#define MOS_TIME__SECONDS_PER_DAY 86400

static inline BOOL mosTime_IsDuration(MosTime t)
{
    return (t < MOS_TIME__DURATION_LIMIT && t > -MOS_TIME__DURATION_LIMIT) ? TRUE : FALSE;
}

// Seconds since the epoch.
MosTime mosTime_GetCurrentTime(void);
// mosTime + seconds; seconds must be a duration and the result of the same
// kind as mosTime (else the process ends).
MosTime mosTime_AddSeconds(MosTime mosTime, MosTime seconds);
// timeTo - timeFrom, which must be a duration (else the process ends).
// Arguments of different kinds (a duration and an absolute time) are
// reported as an error line; the call goes on.
MosTime mosTime_DiffSeconds(MosTime timeFrom, MosTime timeTo);
// The difference in whole days.
MosTime mosTime_DiffDays(MosTime timeFrom, MosTime timeTo);
// 1 when timeA is later, -1 when earlier, 0 when equal; arguments of
// different kinds are reported as an error line, and compared all the same.
INT8 mosTime_Compare(MosTime timeA, MosTime timeB);
// Local midnight of the current day.
MosTime mosTime_GetToday(void);

// The process start: recorded once by mosTime_InitSystemUpTimestamp.
void mosTime_InitSystemUpTimestamp(void);
MosTime mosTime_GetSystemStartUpTime(void);
void mosTime_GetSystemStartUpTimeVal(struct timeval *pOut);
MosTicks_Cnt mosTime_GetSystemStartUpTicks(void);

void mosTimeVal_AddMilliseconds(struct timeval *pTimeVal, UINT64 ms);
// Subtraction stops at zero, keeping the sub-millisecond microseconds.
void mosTimeVal_DecMilliseconds(struct timeval *pTimeVal, UINT64 ms);

// Local calendar fields (full year, month 1 to 12) into the outputs that are
// not NULL; nothing is written when the conversion fails.
void mosTimeVal_GetDetails(const struct timeval *pTimeVal, UINT32 *pYear, UINT32 *pMonth, UINT32 *pDay,
                           UINT32 *pHour, UINT32 *pMin, UINT32 *pSec, UINT32 *pUSec);
// The same for the current time.
void mos_CurTimeDetails(UINT32 *pYear, UINT32 *pMonth, UINT32 *pDay, UINT32 *pHour, UINT32 *pMin,
                        UINT32 *pSec, UINT32 *pUSec);

// Minutes east of UTC in effect now (daylight-saving time included); 0 when
// the clock cannot be read.
INT32 mos_TimeZoneOffset(void);
// The same at an absolute time.
INT32 mos_TimeZoneOffsetAt(MosTime time);
// Local calendar time of an absolute time.
void mos_TimeToLocalTime(MosTime time, struct tm *pLocalTime);
