// A mirrored comb stood up outside a test (probes, benchmarks): a new device
// of the device array on a file, one comb placed on it, teeth linked.
#pragma once

#include "phy/phy.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"

// Formats pPath as device devId of server tgtId and places combId on it
// (partner peer, no maintenance holder); its allocation finished.
inline Mos_RC raidProbe_NewComb(Phy *pPhy, File *pFile, const char *pPath, UINT64 tgtId, UINT64 devId,
                                struct _Cont *pCont, RaidComb *pComb, CombId combId, TgtId peer, PhyDev **ppDev)
{
    phy_Init(pPhy, nullptr);
    file_Init(pFile, nullptr, nullptr);
    Mos_RC rc = file_Open(pFile, pPath, phyMultiDev_GetAsyncIO(&pPhy->multiDev));
    *ppDev = nullptr;
    if (rc == MOS_RC__SUCCESS) {
        RudTgtThrottlingInfo throttling = {};
        AddDevProgress progress = {};
        rc = phy_AddDev(pPhy, nullptr, pFile, file_GetSize(pFile), PHY_DEV__DIRTY_GRANULARITY, tgtId, devId, FALSE,
                        1ull << 20, TRUE, &throttling, ppDev, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress, 0);
    }
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    raidComb_Init(pComb, pCont, nullptr, combId, peer, 0, 1, FALSE);
    if (!raidComb_AllocComb(pComb, combId, devId, pPhy, *ppDev, nullptr, FALSE)) {
        return MOS_RC__NO_RESOURCES;
    }
    phyComb_AllocCombDone(&pComb->phyComb, pPhy);
    return MOS_RC__SUCCESS;
}

// A new tooth at position pos stamped {stamp, stamp} (its record not hardened).
inline Mos_RC raidProbe_Link(RaidComb *pComb, UINT32 pos, UINT32 stamp, PhyToothIndex *pT)
{
    Mos_RC rc = phyComb_AllocTooth(&pComb->phyComb, pos << 11, pT);
    if (rc == MOS_RC__SUCCESS && *pT == PHY_TOOTH_INDEX__INVALID) {
        rc = MOS_RC__NO_RESOURCES;
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = phyComb_UpdateTooth(&pComb->phyComb, nullptr, pos << 11, stamp, stamp, *pT, TRUE, FALSE, FALSE, FALSE);
    }
    return rc;
}

// Teeth at positions 0..n-1 stamped {stamp, stamp}, hardened.
inline Mos_RC raidProbe_LinkTeeth(RaidComb *pComb, UINT32 n, UINT32 stamp, PhyToothIndex *pTeeth)
{
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 pos = 0; pos < n && rc == MOS_RC__SUCCESS; pos++) {
        rc = raidProbe_Link(pComb, pos, stamp, &pTeeth[pos]);
    }
    return rc == MOS_RC__SUCCESS ? phyComb_HardenCombArr(&pComb->phyComb) : rc;
}
