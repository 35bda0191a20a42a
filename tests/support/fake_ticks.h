// A tick source that tests drive by hand, so that anything measured in ticks
// (timer queues, rate limiters) is tested without waiting for real time.
#pragma once

#include "usr/linux/mos_ticks.h"

// Puts the fake source in place at `rate` ticks per second, starting at
// `start`, and initialises the tick layer with it.
void kavTest_FakeTicksInstall(INT64 rate, MosTicks_Cnt start);
// Back to the OS source.
void kavTest_FakeTicksUninstall(void);
// The fake counter; safe to use from any thread.
MosTicks_Cnt kavTest_FakeTicksNow(void);
void kavTest_FakeTicksSet(MosTicks_Cnt now);
void kavTest_FakeTicksAdvance(MosTicks_Cnt ticks);

// The fake source plus the object registry and the timer queues in poll
// mode, so that a test fires the queues by polling after moving the counter.
// Stop removes all three again.
void kavTest_PolledTimersStart(INT64 rate, MosTicks_Cnt start);
void kavTest_PolledTimersStop(void);
