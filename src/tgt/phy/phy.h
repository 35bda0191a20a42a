// The device layer of the server: the array of data devices (128 slots, the
// first device added taking slot 127), the global comb map from comb id to
// comb address, each device's restart map of the combs found on it when it
// was brought back, comb placement, the sweep that frees the combs found on
// a device and not placed again by the end of a reconfiguration, and the
// background loops over all devices.
//
// Lock order: mDevListRwLock, then mDevFastlock, then a device's tooth-map
// fast lock. The global map's fast lock is taken on its own, never while
// mDevFastlock is held. Foreground changes of the lists (add, remove, free
// comb) raise bAbortBgLoops before they wait for the list lock, so that a
// running loop stops at its next device.
#pragma once

#include "mos_hash.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy_dev.h"
#include "phy/phy_dev_map.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_async_io.h"

struct _Cont;

#define PHY__MAX_NUM_OF_DEVS 128u
#define PHY__GLOBAL_MAP_BUCKETS 4096u
#define PHY__SLOT_NONE 0xFFFFFFFFu

// ---- Device array -----------------------------------------------------------------------

typedef struct _PhyDevSlotList {
    UINT32 head;
    UINT32 tail;
    UINT32 count;
} PhyDevSlotList;

typedef struct _PhyDevSlot {
    PhyDev dev;
    UINT32 next;
    UINT32 prev;
} PhyDevSlot;

typedef struct _PhyMultiDev {
    MosFastlock_Base mDevFastlock;  // the lists and every device's comb slots
    MosUmt_RWLock mDevListRwLock;   // readers: foreground changes; writer: a background loop
    MosUmt_Sem asyncDeviceActionSem; // one signal per device of a background loop
    PhyDevSlot *pSlots;             // maxNumOfDevs records
    PhyDevSlotList freeList;
    PhyDevSlotList allocList;
    UINT32 maxNumOfDevs;
    BOOL bAbortBgLoops;
    MosAsyncIO asyncIO;             // the devices' asynchronous I/O context
} PhyMultiDev;

// ---- Comb maps ------------------------------------------------------------------------------

typedef struct _PhyMap {
    MosFastlock_Base mapFastlock;
    MosHash hash; // comb id to the comb's PhyDevCombNode, data: its PhyDevAddr
} PhyMap;

typedef struct _Phy {
    PhyMultiDev multiDev;
    PhyMap map;
    PhyDevMap devMap;
    struct _Cont *pCont;
    BOOL bInit;
} Phy;

// Creates the device array, the global comb map, the devices' I/O context
// and the device path map, and scans the block devices once into the path
// map with the polling wait (failures are broken invariants).
void phy_Init(Phy *pPhy, struct _Cont *pCont);
// Scans the block devices again, with timed waits and the caller's filter.
void phy_ReloadDevMap(Phy *pPhy, struct _Cont *pCont, GenericFilter *pGenericFilter);
BOOL phy_GetDevPath(Phy *pPhy, UINT64 devId, CHAR_A *pDevPath, UINT32 *pNumOfDevices);
// The device ids of the path map one by one, 0 at the end.
UINT64 phy_GetFirstDev(Phy *pPhy);
UINT64 phy_GetNextDev(Phy *pPhy);
// Releases what phy_Init made; every device must have been removed.
void phy_Destroy(Phy *pPhy);
UINT32 phy_GetStructSize(void);
PMosAsyncIO phyMultiDev_GetAsyncIO(PhyMultiDev *pMultiDev);

// Takes a free slot, brings the device up, and for a known device fills its
// restart map with the combs of its comb map and links the teeth found for
// them (a tooth of a comb not in the map is freed); then hardens the whole
// tooth map and forces a comb-map harden. MOS_RC__ERROR without a free
// slot; the bring-up's code; MOS_RC__TGT_ADD_DEV_IO_ERROR when a harden
// failed (the device then stays in the array for phy_RemDev).
Mos_RC phy_AddDev(Phy *pPhy, struct _Cont *pCont, File *pFile, UINT64 sizeInLbs, UINT32 dirtyGranularity,
                  UINT64 tgtId, UINT64 devId, BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bNew,
                  const RudTgtThrottlingInfo *pThrottlingInfo, PhyDev **ppDev, BOOL bQaDevError,
                  BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, struct _ContGlbBwc *pDevBwc, BOOL bUseCache,
                  UINT32 ramcacheWriteMode, AddDevProgress *pProgress, UINT32 scanBWLimitKb);
// FALSE, with the device and its header untouched, while a comb is placed on
// it. Otherwise zeroes the header (when it still validates), frees the combs
// of the restart map, releases the device and its slot and returns TRUE.
BOOL phy_RemDev(Phy *pPhy, PhyDev *pPhyDev, UINT64 tgtId, UINT64 devId);

// Places a comb on pDev (slot devId of the array): FALSE when the comb is
// already placed (anywhere) or the device has no free slot; a comb found on
// the device at restart keeps its slot and its teeth. TRUE with *pDevAddr;
// *pBOnDevice TRUE when the comb was found on the device.
BOOL phy_AllocComb(Phy *pPhy, CombId combId, ObjectId devId, PhyDev *pDev, BOOL *pBOnDevice, PhyDevAddr *pDevAddr);
void phy_AllocCombDone(Phy *pPhy, CombId combId, PhyDevAddr devAddr, UINT64 *pChangeNumber);
void phy_FreeComb(Phy *pPhy, CombId combId);
BOOL phy_IsCombInRebuild(PhyDev *pDev, CombId combId, ObjectId devId);
// The end-of-reconfiguration sweep of every device.
void phy_ReconfigureStageDone(Phy *pPhy);
void phy_FlushAllDirtyDrl(Phy *pPhy);
void phy_HardenAllCombArr(Phy *pPhy);

// ---- Device array ----------------------------------------------------------------------------

void phyMultiDev_Init(PhyMultiDev *pMultiDev, UINT32 maxNumOfDevs);
void phyMultiDev_Destroy(PhyMultiDev *pMultiDev);
PhyDevAddr phyMultiDev_CombIndexToDevAddr(PhyMultiDev *pMultiDev, PhyDev *pDev, UINT32 combIndex);
// The slot of a record.
UINT32 phyMultiDev_GetDevId(PhyMultiDev *pMultiDev, const PhyDev *pDev);
PhyDev *phyMultiDev_GetDev(PhyMultiDev *pMultiDev, UINT32 slot);
// Frees a comb's slot and the teeth waiting on it; bLock: also take the list
// lock (FALSE from the sweep, which holds it).
void phyMultiDev_FreeComb(PhyMultiDev *pMultiDev, CombId combId, PhyDevAddr devAddr, BOOL bLock);
void phyMultiDev_ReconfigureDevStageDone(PhyMultiDev *pMultiDev, PhyDev *pDev);
// Devices on the allocated list.
UINT32 phyMultiDev_NumOfDevs(PhyMultiDev *pMultiDev);

// ---- Comb maps ------------------------------------------------------------------------------

// The comb's address: from the device's restart map (*pBOnDeviceOnly TRUE),
// else from the global map, else 0.
PhyDevAddr phyMap_GetDevAddr(PhyMap *pMap, PhyDevComb *pDevCombMap, CombId combId, ObjectId devId,
                             BOOL *pBOnDeviceOnly);
void phyMap_AddComb(PhyMap *pMap, PhyDevComb *pCombMap, PhyDevCombNode *pCombNode, CombId combId, ObjectId devId,
                    PhyDevAddr devAddr);
// FALSE when the comb is not placed.
BOOL phyMap_RemComb(PhyMap *pMap, CombId combId, PhyDevAddr *pDevAddr);

void phyDevCombMap_AddCombInRebuild(PhyDevComb *pDevCombMap, PhyDevCombNode *pCombNode, CombId combId,
                                    ObjectId devId, PhyDevAddr devAddr);
PhyDevCombNode *phyDevCombMap_GetCombRecordFromRebuildMap(PhyDevComb *pMap, CombId combId, ObjectId devId,
                                                          PhyDevAddr *pDevAddr);
BOOL phyDevCombMap_IsCombInRebuild(PhyDevComb *pMap, CombId combId);
