// Tooth stamps compare and print by their fields in test expectations
// (found by argument lookup).
#pragma once

#include <ostream>

#include "tgt_io_flags.h"

inline bool operator==(const VtoOnDev &a, const VtoOnDev &b)
{
    return a.vtoId == b.vtoId && a.time == b.time;
}
inline void PrintTo(const VtoOnDev &v, std::ostream *pOs)
{
    *pOs << "{" << v.vtoId << ", " << v.time << "}";
}
