// An I/O seam (file_SetIoSeam) over a device file's tooth map: every write
// into the map is counted, and fails while failToothMap_G is set.
#pragma once

#include <atomic>

#include "file/file.h"
#include "phy/phy_dev.h"

inline std::atomic<bool> failToothMap_G{false};
inline std::atomic<int> mapWrites_G{0};

inline Mos_RC ToothMapSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (!bWrite || offsetInLbs < PHY_DEV__TEETH_MAP_OFFSET || offsetInLbs >= PHY_DEV__BM_OFFSET) {
        return MOS_RC__SUCCESS;
    }
    mapWrites_G++;
    return failToothMap_G ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}
