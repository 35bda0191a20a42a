/*
 * Grants the exchange watch after idle periods up to 100 microseconds, inclusive.
 */
#include "usr/linux/mos_spin.h"

UINT64 mosSpin_NextWatchNs(MosSpin_Time start, UINT64 otherNs)
{
    return mosSpin_Now() - start <= std::chrono::nanoseconds(MOS_SPIN__EXCHANGE_NS) ? MOS_SPIN__EXCHANGE_NS : otherNs;
}
