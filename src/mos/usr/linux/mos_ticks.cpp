#include "usr/linux/mos_ticks.h"

#include <sys/resource.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_TICKS__MAX_MILLIS 0xFFFFFFFFULL

static INT64 mosTicks_OsFreq(void)
{
    long sysConfRC = sysconf(_SC_CLK_TCK);
    MOS_ASSERT(sysConfRC != -1);
    return sysConfRC;
}

// The coarse monotonic clock in OS ticks. It advances with the same kernel
// tick as times(2) but is read without entering the kernel.
static INT64 mosTicks_CoarseTicks(INT64 nanosPerTick)
{
    struct timespec ts;
    int rc = clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    MOS_ASSERT(rc == 0);
    return ((INT64)ts.tv_sec * 1000000000LL + ts.tv_nsec) / nanosPerTick;
}

// The times(2) count. Tasks and uthreads stamp it on every state change and
// switch, and as a system call each read cost about a microsecond there, so
// it is read once and then carried on by the coarse clock (both count the
// same ticks; they differ by at most the one tick the reads straddle).
static MosTicks_Cnt mosTicks_OsTick(void)
{
    struct Base {
        INT64 nanosPerTick;
        INT64 coarse;
        MosTicks_Cnt times;
    };
    static const Base base = [] {
        Base b;
        b.nanosPerTick = 1000000000LL / mosTicks_OsFreq();
        b.coarse = mosTicks_CoarseTicks(b.nanosPerTick);
        b.times = (MosTicks_Cnt)times(nullptr);
        return b;
    }();
    return base.times + (mosTicks_CoarseTicks(base.nanosPerTick) - base.coarse);
}

static const MosTicks_OsSource mosTicksOsSource_G = {mosTicks_OsTick, mosTicks_OsFreq};
static const MosTicks_OsSource *pTicksSource_G = &mosTicksOsSource_G;

MosTick mosTicks_G = {0, FALSE, mosTicks_GetCurrentTick};

void mosTicks_SetOsSource(const MosTicks_OsSource *pSource)
{
    pTicksSource_G = pSource != nullptr ? pSource : &mosTicksOsSource_G;
}

MosTicks_Cnt mosTicks_GetCurrentTick(void)
{
    return pTicksSource_G->pGetTick();
}

INT64 mosTicks_GetOsFreq(void)
{
    return pTicksSource_G->pGetOsFreq();
}

static MosTicks_Cnt mosTicks_GetRealThreadTick(void)
{
    struct rusage usage;
    int ret = getrusage(RUSAGE_THREAD, &usage);
    MOS_ASSERT_DESC(ret == 0, "ALWAYS_ASSERT");
    UINT64 millis = (UINT64)usage.ru_utime.tv_sec * 1000 + ((UINT64)usage.ru_utime.tv_usec + 999) / 1000;
    return mosTicks_MillisToTicks(millis);
}

MosTicks_Cnt mosTicks_GetCurrentThreadTick(void)
{
    return mosTicks_G.pGetTicksThreadFunc();
}

Mos_RC mosTicks_GetFreqDetails(UINT64 *pMult, BOOL *pBMultShifted)
{
    INT64 rate = mosTicks_GetOsFreq();
    // Only rates that divide 1000 give an exact whole number of milliseconds
    // per tick.
    if (rate <= 0 || rate > 1000 || 1000 % rate != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Cannot handle frequency %ld\n\n", (long)rate);
        return MOS_RC__ERROR;
    }
    *pMult = (UINT64)(1000 / rate);
    *pBMultShifted = FALSE;
    return MOS_RC__SUCCESS;
}

Mos_RC mosTicks_Init(const MosTicks_InitParams *pArgs)
{
    BOOL bRealThreadTicks = pArgs != nullptr && pArgs->bUmtRealThreadTicks;
    mosTicks_G.pGetTicksThreadFunc = bRealThreadTicks ? mosTicks_GetRealThreadTick : mosTicks_GetCurrentTick;
    return mosTicks_GetFreqDetails(&mosTicks_G.mult, &mosTicks_G.bMultShifted);
}

void mosTicks_Destroy(void) {}

MosTicks_Cnt mosTicks_GetFreq(void)
{
    return mosTicks_MillisToTicks(1000);
}

UINT64 mosTicks_TicksToMillis(MosTicks_Cnt ticks)
{
    UINT64 millis = (UINT64)ticks * mosTicks_G.mult;
    return (millis == 0 && ticks != 0) ? 1 : millis;
}

MosTicks_Cnt mosTicks_MillisToTicks(UINT64 millis)
{
    MOS_ASSERT_DESC(mosTicks_G.mult != 0, "ticks used before mosTicks_Init");
    if (millis > MOS_TICKS__MAX_MILLIS) {
        millis = MOS_TICKS__MAX_MILLIS;
    }
    MosTicks_Cnt ticks = (MosTicks_Cnt)(millis / mosTicks_G.mult);
    return (ticks == 0 && millis != 0) ? 1 : ticks;
}

UINT64 mosTicks_TimeLimitMilliBudget(MosTicks_Cnt deadlineTick)
{
    if (deadlineTick == 0) {
        return MOS_TICKS__NO_DEADLINE_BUDGET;
    }
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    if (!mosTicks_IsFirstBigger(deadlineTick, now)) {
        return 0;
    }
    return mosTicks_TicksToMillis(mosTicks_DiffInTicks(deadlineTick, now));
}

UINT64 mosTicks_MonotonicMillis(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (UINT64)now.tv_sec * 1000 + (UINT64)now.tv_nsec / 1000000;
}
