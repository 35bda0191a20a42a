// Client I/O records for the volume a KavPair configures.
#pragma once

#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

// A read, write or trim of sizeInLbs at offsetInComb of comb i (KavPair::CombIdOf)
// on the pair's volume, every generation 1.
inline KavClientIo kavPair_Io(UINT32 comb, uint32_t offsetInComb, uint32_t sizeInLbs)
{
    KavClientIo io;
    io.combId = KavPair::CombIdOf(comb);
    io.offsetInComb = offsetInComb;
    io.sizeInLbs = sizeInLbs;
    io.combGenNum = 1;
    io.volId = KavPair::kVol;
    io.volGenNum = 1;
    return io;
}
