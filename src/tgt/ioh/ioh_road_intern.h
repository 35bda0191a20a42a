// Pieces the read, write and trim roads share.
#pragma once

#include "elock/elock.h"
#include "ioh/ioh_road.h"

#define IOH__TOOTH_LBS ELOCK__LBS_IN_TOOTH
// The first sender version that receives and sends guards.
#define IOH__PEER_VER_WITH_DIF 0x01280000u

constexpr UINT32 iohRoad_ToothStart(UINT32 offsetInComb)
{
    return offsetInComb & ~(IOH__TOOTH_LBS - 1);
}
// The comb's pending-free teeth hardened when needed; 20 when that failed.
Mos_RC iohRoad_HardenPendingFree(struct _RaidComb *pRaid);
// The comb acquired into *ppComb (NULL: 16), its device not in error (362
// after the report); the caller releases a comb it got.
Mos_RC iohRoad_AcquireComb(struct _Cont *pCont, CombId combId, IohComb **ppComb);
