// Ticks: the counter in which every time-out, deadline and latency of the
// system is counted. A tick is one OS clock tick (the value of times(2)),
// which starts at an arbitrary point and may wrap: compare ticks only with
// mosTicks_IsFirstBigger and subtract them with mosTicks_DiffInTicks.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef INT64 MosTicks_Cnt;

typedef struct _MosTicks_InitParams {
    BOOL bUmtRealThreadTicks; // key "umt_use_real_thread_ticks"
} MosTicks_InitParams;

typedef MosTicks_Cnt (*MosTicks_GetTicksFunc)(void);

typedef struct _MosTick {
    UINT64 mult;       // milliseconds per tick; 0 until mosTicks_Init
    BOOL bMultShifted; // always FALSE
    MosTicks_GetTicksFunc pGetTicksThreadFunc;
} MosTick;

extern MosTick mosTicks_G;

// Where ticks and the OS tick rate come from. Tests put their own source in
// place to drive rates and wraps the machine does not have.
typedef struct _MosTicks_OsSource {
    MosTicks_GetTicksFunc pGetTick; // the OS tick counter
    INT64 (*pGetOsFreq)(void);      // the OS tick rate, ticks per second
} MosTicks_OsSource;

// Installs a source (NULL: times(2), carried on by the coarse monotonic
// clock, and sysconf(_SC_CLK_TCK)). Takes effect
// for the next reads; mult is computed again only by mosTicks_Init.
void mosTicks_SetOsSource(const MosTicks_OsSource *pSource);

// Computes mult and chooses the thread-tick function (pArgs may be NULL).
// MOS_RC__ERROR when the OS rate is above 1000 or does not divide 1000.
Mos_RC mosTicks_Init(const MosTicks_InitParams *pArgs);
void mosTicks_Destroy(void);
// mult = 1000 / OS rate and bMultShifted = FALSE; MOS_RC__ERROR for a rate
// that is above 1000 or does not divide 1000 (nothing is stored then).
Mos_RC mosTicks_GetFreqDetails(UINT64 *pMult, BOOL *pBMultShifted);

MosTicks_Cnt mosTicks_GetCurrentTick(void);
// Milliseconds of the monotonic clock, not ticks: for the deadlines of OS
// threads that wait in milliseconds whatever the tick rate.
UINT64 mosTicks_MonotonicMillis(void);
// The process tick, or with bUmtRealThreadTicks the calling thread's
// user-mode processor time (rounded up to a whole millisecond) in ticks.
MosTicks_Cnt mosTicks_GetCurrentThreadTick(void);
// OS clock ticks per second.
INT64 mosTicks_GetOsFreq(void);
// Ticks per second as the conversions see them: mosTicks_MillisToTicks(1000).
MosTicks_Cnt mosTicks_GetFreq(void);

// ticks * mult; a non-zero count never gives 0.
UINT64 mosTicks_TicksToMillis(MosTicks_Cnt ticks);
// millis (at most 0xFFFFFFFF) / mult, rounded down; non-zero millis never
// give 0 ticks.
MosTicks_Cnt mosTicks_MillisToTicks(UINT64 millis);

// TRUE when first is later than second, across a wrap of the counter.
static inline BOOL mosTicks_IsFirstBigger(MosTicks_Cnt first, MosTicks_Cnt second)
{
    return (INT64)((UINT64)first - (UINT64)second) > 0 ? TRUE : FALSE;
}

static inline MosTicks_Cnt mosTicks_DiffInTicks(MosTicks_Cnt big, MosTicks_Cnt small)
{
    return (MosTicks_Cnt)((UINT64)big - (UINT64)small);
}

#define MOS_TICKS__NO_DEADLINE_BUDGET 0xFFFFFFFFFFFFFFFFULL

// Milliseconds left until deadlineTick: MOS_TICKS__NO_DEADLINE_BUDGET for
// deadline 0 (none), 0 once it has passed.
UINT64 mosTicks_TimeLimitMilliBudget(MosTicks_Cnt deadlineTick);
