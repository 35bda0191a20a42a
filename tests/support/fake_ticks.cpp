/*
 * Feeds the tick layer from two atomics, a counter and a rate, that tests set by hand. The tick
 * layer reads them through a table of two callbacks; time stands still until a test sets or
 * advances the counter.
 */
#include "support/fake_ticks.h"

#include <atomic>
#include <gtest/gtest.h>

#include "mos_obj.h"
#include "mos_timer.h"

namespace {

std::atomic<MosTicks_Cnt> fakeNow_G{0};
std::atomic<INT64> fakeRate_G{100};

MosTicks_Cnt FakeTick()
{
    return fakeNow_G.load();
}

INT64 FakeRate()
{
    return fakeRate_G.load();
}

const MosTicks_OsSource kFakeSource = {FakeTick, FakeRate};

} // namespace

void kavTest_FakeTicksInstall(INT64 rate, MosTicks_Cnt start)
{
    // Rate and counter are set before the source goes in, so initialisation already reads the new
    // values.
    fakeRate_G = rate;
    fakeNow_G = start;
    mosTicks_SetOsSource(&kFakeSource);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
}

void kavTest_FakeTicksUninstall(void)
{
    mosTicks_Destroy();
    mosTicks_SetOsSource(nullptr);
}

MosTicks_Cnt kavTest_FakeTicksNow(void)
{
    return fakeNow_G.load();
}

void kavTest_FakeTicksSet(MosTicks_Cnt now)
{
    fakeNow_G = now;
}

void kavTest_FakeTicksAdvance(MosTicks_Cnt ticks)
{
    // An atomic add, so advances made by several threads at once are not lost.
    fakeNow_G += ticks;
}

void kavTest_PolledTimersStart(INT64 rate, MosTicks_Cnt start)
{
    kavTest_FakeTicksInstall(rate, start);
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    // Sets the first member of the struct; the others become zero.
    MosTimer_InitParam params = {TRUE};
    ASSERT_EQ(mosTimer_Init(&params), MOS_RC__SUCCESS);
}

void kavTest_PolledTimersStop(void)
{
    // Panics when a test left a request armed.
    mosTimer_Delete();
    mosObjLayer_Destroy();
    kavTest_FakeTicksUninstall();
}
