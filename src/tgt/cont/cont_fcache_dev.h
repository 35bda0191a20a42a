// The server's flash-cache devices: flash devices that the outside flash
// read-cache driver uses as cache for the data devices. One ContFcacheDev
// per device, registered as CONT_OBJ_TYPE__FCACHE under its FcacheDevId and
// marked as this server's by a device header of type DEV_TYPE__FCACHE_FLASH
// (signatures, version, own server id and device id; the layout fields
// zero), written when the device is added and zeroed when it is given up
// while it still names this server and device.
//
// The flash-cache control creates and removes the objects (under its
// cacheDevRwLock) and fills cacheDevData under each object's fastLock.
// Locks: the manager's fastlock guards the list and the sweep's rotation;
// header writes use a private device-layer object and File.
#pragma once

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "fcache/fcache_rec.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "phy/phy_dev.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_media.h"

struct _Cont;
struct _RudTgt_DevMetadata;

typedef struct _ContFcacheDev {
    MosHash_Record hashRecord; // registry
    MosObj proboObj;           // debug query (contFcacheDev_Query)
    GenericListNode listNode;  // manager's list
    ContObjLock accessLock;    // life-cycle lock
    MosFastlock_Base fastLock; // guards cacheDevData
    struct _Cont *pCont;
    FcacheFlashDev cacheDevData;
    MosMedia_Metadata cacheDevMetadata; // the flash disk's media records as the installation agent last gave them
    BOOL bMark;                // mark of the unused-device sweep
} ContFcacheDev;

typedef struct _ContFcacheDevMngr {
    MosFastlock_Base fastlock; // guards objAnchor
    GenericListAnchor objAnchor;
} ContFcacheDevMngr;

void contFcacheDevMngr_Init(ContFcacheDevMngr *pMngr);

// A reference on the registered device, or NULL; released with
// cont_ReleaseFcacheCacheDev.
ContFcacheDev *cont_AcquireFcacheCacheDev(struct _Cont *pCont, FcacheDevId id);
void cont_ReleaseFcacheCacheDev(struct _Cont *pCont, FcacheDevId id);
// The id of the device the driver knows by handle; 0 when none.
FcacheDevId contDev_GetTgtCacheDevIdFromDriverHandle(struct _Cont *pCont, UINT64 handle);

// The takeover decision for a flash-cache device's path, as for a data
// device, but an unreadable header is MOS_RC__TGT_ADD_FCACHE_DEV_IO_ERROR.
Mos_RC contFcacheDev_ValidateNoOtherSignatures(struct _Cont *pCont, FcacheDevId devId, const CHAR_A *pPath,
                                              BOOL bForceDeviceTakeover);
// Registers the device and writes its header: the header's result (the
// object stays registered whatever it is: 559 when the path cannot be
// opened, 584 when the write fails). A registered id answers
// MOS_RC__ALREADY_EXISTS when it is marked or named with the same handle
// and path (case ignored), and is unmarked; named with another handle or
// path it is refused with MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER and left as
// it was. pPath must not be NULL.
Mos_RC contFcacheDevMngr_AddCacheDev(struct _Cont *pCont, FcacheDevId id, const CHAR_A *pPath, UINT64 driverHandle);
// Unregisters (waiting for the last user), zeroes the header when it still
// names this server and device, frees: MOS_RC__SUCCESS or MOS_RC__NOT_FOUND.
Mos_RC contFcacheDevMngr_RemCacheDev(struct _Cont *pCont, FcacheDevId id);
// Removes every device whose id is not among the count ids.
void contFcacheDevMngr_RemUnusedCacheDev(struct _Cont *pCont, const FcacheDevId *pIds, UINT32 count);
UINT32 contFcacheDevMngr_GetCount(ContFcacheDevMngr *pMngr);
// The ids and paths (FCACHE__PATH_LEN each) of at most maxDevs devices in
// list order: the number written.
UINT16 contFcacheDevMngr_GetPaths(ContFcacheDevMngr *pMngr, FcacheDevId *pIds, CHAR_A (*pPaths)[FCACHE__PATH_LEN],
                                  UINT32 maxDevs);

// Stores *pMetadata into the registered device id with write access: FALSE
// when no such device is registered.
BOOL contFcacheDevMngr_SetMetadata(struct _Cont *pCont, FcacheDevId id, const MosMedia_Metadata *pMetadata);
// One zeroed record per device listed now (*pNumFcacheDevs), each filled
// with the id and the constant and infrequent media records of the device
// while it can still be read-locked; NULL when there is none or no memory
// (*pNumFcacheDevs 0 then). The caller frees it with mos_MemFree.
struct _RudTgt_DevMetadata *contFcacheDevMngr_GetMetadata(ContFcacheDevMngr *pMngr, struct _Cont *pCont,
                                                          UINT16 *pNumFcacheDevs);
// The device's frequently refreshed media record into *pOut: FALSE when no
// such device is registered.
BOOL contFcacheDevMngr_GetFrequentMetadata(struct _Cont *pCont, FcacheDevId id, MosMedia_FrequentMetadata *pOut);

// The header rule: MOS_RC__SUCCESS when it carries version 5, both
// signatures, tgtId and devId (0 matching any), or when device I/O is
// simulated entirely; else MOS_RC__ERROR.
Mos_RC contFcacheDevMngr_ValidateDeviceHeaderIntrn(const PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId);
// A copy of the device's data under its lock.
void contFcacheDev_GetData(ContFcacheDev *pDev, FcacheFlashDev *pData);
// The debug-query callback (pData: an FcacheFlashDev).
void contFcacheDev_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
