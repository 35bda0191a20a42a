// What the files of the device module share and nothing outside it uses:
// the scratch guard, the I/O flags of plain device I/O, the formatting
// step hook's call, and the helpers that bring-up, the header operations,
// the bitmaps' mode change and the copy throttling hand each other.
#pragma once

#include <cstring>

#include "mos_assert.h"
#include "phy/phy_dev.h"
#include "stmp/stmp.h"

// Largest device a header may describe: the key's upper bound of 10240 GiB.
#define PHY_DEV__MAX_DEV_SIZE_IN_LBS (10240ul * 2097152ul)
#define PHY_DEV__MAX_NUM_OF_TEETH ((UINT64)PHY_DEV__TEETH_MAP_SIZE * 512u / sizeof(PhyToothData))
#define PHY_DEV__PROBE_BUFFER_LBS 8u
#define PHY_DEV__BM_INDEX_ACTIVE 1u
#define PHY_DEV__BM_INDEX_REBUILD 2u
// Shortest window the sliding window can be cut into frames for.
#define PHY_DEV__MIN_QUIET_PERIOD_MS 10u

inline const WrZeIoFlags kPhyDevNoZeFlags = {};
inline const RdIoFlags kPhyDevNoRdFlags = {};

const CHAR_A *phyDev_PathOf(const PhyDev *pDev);
// Drops a range of the device from the RAM read cache.
void phyDev_InvalidateInCache(PhyDev *pDev, UINT64 offsetInLbs, UINT32 sizeInLbs);
// Microseconds of the monotonic clock.
UINT64 phyDev_NowMicros(void);
BOOL phyDev_IsIoSimulated(void);

// The formatting step hook (phyDev_SetFormatStepHook): step done, and done
// on a new device only.
void phyDev_FormatStepDone(PhyDevFormatStep step);
void phyDev_NewDeviceStepDone(BOOL bNew, PhyDevFormatStep step);

// Header helpers: both signatures and this layout's version; LB 64 and 65
// of pFile read through a scratch buffer, the first 128 bytes copied out
// (also on failure); a zeroed header with signatures, version and ids; the
// MEM_DRL flag set or cleared.
BOOL phyDev_HasSignature(const PhyDevHeader *pHeader);
Mos_RC phyDev_ReadHeaderOf(File *pFile, PhyDevHeader *pHeader, BOOL bReportErrors);
void phyDev_BuildIdentity(PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId);
void phyDev_SetMemDrlFlag(PhyDevHeader *pHeader, BOOL bMemDrl);

// Releases an enabled log; bKeepShm keeps a memory-mode log's shared object.
void phyDevBm_Release(PhyDevBm *pDevBm, BOOL bKeepShm);

// Copy throttling: bandwidth and quiet windows from the manager's record;
// the semaphores, lock and limiters made at bring-up and released with the
// record.
void phyDev_SetBandwidthAndWindows(PhyDev *pDev, const RudTgtThrottlingInfo *pInfo);
void phyDev_CreateSync(PhyDev *pDev, UINT32 scanBWLimitKb);
void phyDev_DestroySync(PhyDev *pDev);
