// The fake tick source for the life of a scope, at 1000 ticks per second so
// that one tick is one millisecond: code measuring seconds, minutes or days
// is tested without waiting.
#pragma once

#include "support/fake_ticks.h"

class KavFakeTicks {
public:
    explicit KavFakeTicks(MosTicks_Cnt startTick = 1000000) { kavTest_FakeTicksInstall(1000, startTick); }
    ~KavFakeTicks() { kavTest_FakeTicksUninstall(); }
    KavFakeTicks(const KavFakeTicks &) = delete;
    KavFakeTicks &operator=(const KavFakeTicks &) = delete;

    static void set(MosTicks_Cnt tick) { kavTest_FakeTicksSet(tick); }
    static void advanceMs(MosTicks_Cnt millis) { kavTest_FakeTicksAdvance(millis); }
    static MosTicks_Cnt get() { return kavTest_FakeTicksNow(); }
};
