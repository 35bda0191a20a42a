// Short watches for work before a thread or uthread goes to sleep. Work
// handed over in a request-reply exchange usually comes back within
// microseconds; sleeping at once would make every such hand-over pay a
// kernel wake-up. Whoever was woken soon after its last sleep began is in
// such an exchange and watches longer the next time.
#pragma once

#include <immintrin.h>

#include <chrono>

#include "mos_types.h"

// The watch of a party in an exchange, and the pauses between two looks at
// the clock.
#define MOS_SPIN__EXCHANGE_NS (100ULL * 1000)
#define MOS_SPIN__PAUSES 64

typedef std::chrono::steady_clock::time_point MosSpin_Time;

static inline MosSpin_Time mosSpin_Now(void)
{
    return std::chrono::steady_clock::now();
}

// Watches from start until spinNs have passed: TRUE as soon as bCame()
// holds, FALSE at the deadline or once bGiveUp() holds (looked at between
// two rounds of pauses).
template <typename Came, typename GiveUp>
BOOL mosSpin_Watch(MosSpin_Time start, UINT64 spinNs, Came bCame, GiveUp bGiveUp)
{
    const MosSpin_Time deadline = start + std::chrono::nanoseconds(spinNs);
    while (!bGiveUp()) {
        for (UINT32 i = 0; i < MOS_SPIN__PAUSES; i++) {
            if (bCame()) {
                return TRUE;
            }
            _mm_pause();
        }
        if (mosSpin_Now() >= deadline) {
            break;
        }
    }
    return bCame();
}

// The next watch after an idle period that began at start and ends now:
// MOS_SPIN__EXCHANGE_NS when it lasted no longer than that, else otherNs.
UINT64 mosSpin_NextWatchNs(MosSpin_Time start, UINT64 otherNs);
