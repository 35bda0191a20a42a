// A tick source the test drives, so that code measuring seconds, minutes or
// days is tested without waiting: 1000 ticks per second (one tick is one
// millisecond), starting wherever the test says. The real source comes back
// when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "usr/linux/mos_ticks.h"

class KavFakeTicks {
public:
    explicit KavFakeTicks(MosTicks_Cnt startTick = 1000000)
    {
        now().store(startTick);
        step_().store(0);
        mosTicks_SetOsSource(&kSource);
        EXPECT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    }
    ~KavFakeTicks()
    {
        mosTicks_SetOsSource(nullptr);
        mosTicks_Init(nullptr);
    }
    KavFakeTicks(const KavFakeTicks &) = delete;
    KavFakeTicks &operator=(const KavFakeTicks &) = delete;

    static void set(MosTicks_Cnt tick) { now().store(tick); }
    static void advanceMs(MosTicks_Cnt millis) { now().fetch_add(millis); }
    static MosTicks_Cnt get() { return now().load(); }
    // Every read of the clock moves it on by this many ticks (0: it stands).
    static void setStepPerRead(MosTicks_Cnt step) { step_().store(step); }

private:
    static std::atomic<MosTicks_Cnt> &now()
    {
        static std::atomic<MosTicks_Cnt> value{0};
        return value;
    }
    static std::atomic<MosTicks_Cnt> &step_()
    {
        static std::atomic<MosTicks_Cnt> value{0};
        return value;
    }
    static MosTicks_Cnt read() { return now().fetch_add(step_().load()); }
    static INT64 rate() { return 1000; }
    static constexpr MosTicks_OsSource kSource = {read, rate};
};
