// The manager's requests of the flash read cache and its counters: they
// change only the target configuration, the flash-cache device objects and
// the source entries; the monitor applies the target to the driver.
#include <cstring>

#include "cont/cont.h"
#include "fcache/fcache.h"
#include "fcache/fcache_drv.h"
#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define FCACHE_TRACE(...) MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW, __VA_ARGS__)

// Turns an internal return code into the error number sent to the manager, where 0 means no error.
// ALREADY_EXISTS also maps to 0. Several codes share one number: a device taken by another and a
// partitioned one both read as in use. A code without a case reads as a card I/O error, so a new
// one needs its own case to be told apart.
UINT32 fcache_RcToFCacheError(Mos_RC rc)
{
    switch (rc) {
    case MOS_RC__SUCCESS:
    case MOS_RC__ALREADY_EXISTS:
        return 0;
    case MOS_RC__NO_RESOURCES:
    case MOS_RC__NO_MEMORY:
        return FCACHE_ERR__LOW_RESOURCES;
    case MOS_RC__FCACHE_INVALID_DRIVER_PATH:
        return FCACHE_ERR__INVALID_DRIVER_PATH;
    case MOS_RC__FCACHE_API_VERSION_MISMATCH:
        return FCACHE_ERR__API_VERSION_MISMATCH;
    case MOS_RC__FCACHE_DEV_NOT_FOUND:
        return FCACHE_ERR__DEVICE_DOES_NOT_EXIST;
    case MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER:
    case MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER:
    case MOS_RC__FCACHE_DEV_IS_PARTITIONED:
        return FCACHE_ERR__DEVICE_INUSE;
    default:
        return FCACHE_ERR__CARD_IO_ERROR;
    }
}

// Copies the path into pName, cut to nameLen - 1 characters and terminated: a nameLen of 10 gives
// at most 9 characters and the NUL, and 0 writes nothing. A short buffer is traced, not refused.
// The copy comes before the path count is judged, so pName is filled even when the result is
// MULTIPLE_PATHS_TO_DEVICE, while an unknown id leaves it untouched.
Mos_RC fcache_GetDevicePathFromId(Fcache *pFcache, FcacheDevId devId, CHAR_A *pName, UINT32 nameLen)
{
    if (nameLen < FCACHE__PATH_LEN) {
        FCACHE_TRACE("nameLen < %d", FCACHE__PATH_LEN);
    }
    CHAR_A path[FCACHE__PATH_LEN] = {};
    UINT32 numOfDevices = 0;
    if (!phy_GetDevPath(&pFcache->pCont->phy, devId, path, &numOfDevices)) {
        return MOS_RC__INVALID_FCACHE_DEV_ID;
    }
    if (nameLen != 0) {
        strncpy(pName, path, nameLen - 1);
        pName[nameLen - 1] = '\0';
    }
    return numOfDevices == 1 ? MOS_RC__SUCCESS : MOS_RC__FCACHE_MULTIPLE_PATHS_TO_DEVICE;
}

// ---- Preparing cache devices ---------------------------------------------------------------

// One requested device, with cacheDevRwLock held for writing: its object
// exists (*pbCreated when this call made it) and pPath holds the path in
// use. The device's failure code otherwise.
static Mos_RC fcache_PrepareCacheDev(Fcache *pFcache, FcacheDevId id, const CHAR_A *pMgrPath, BOOL bForce,
                                     CHAR_A *pPath, BOOL *pbCreated)
{
    Cont *pCont = pFcache->pCont;
    *pbCreated = FALSE;
    Mos_RC rc = fcache_GetDevicePathFromId(pFcache, id, pPath, FCACHE__PATH_LEN);
    // Several paths leave no single one to use, so the device fails here. The other failure, an id
    // the physical layer does not know, goes on with the manager's path instead.
    if (rc == MOS_RC__FCACHE_MULTIPLE_PATHS_TO_DEVICE) {
        return rc;
    }
    const BOOL bKnown = rc == MOS_RC__SUCCESS;
    if (!bKnown) {
        strncpy(pPath, pMgrPath, FCACHE__PATH_LEN - 1);
        pPath[FCACHE__PATH_LEN - 1] = '\0';
    }
    rc = contFcacheDev_ValidateNoOtherSignatures(pCont, id, pPath, bForce);
    // TAKEN_BY_US_OR_ANOTHER is accepted only for a device whose id gave a path above; with the
    // manager's path the same code is a refusal. The check runs before any object is removed or
    // added, so a refusal here leaves nothing to undo for this device.
    if (rc != MOS_RC__SUCCESS && !(bKnown && rc == MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER)) {
        FCACHE_TRACE("fcache_CacheReconfig: contFcacheDev_ValidateNoOtherSignatures failed for device %s!!!", pPath);
        return rc;
    }
    const UINT64 handle = fcacheDrv_GetKernelHandle(pPath);
    if (handle == FCACHE_DRV__NO_HANDLE) {
        FCACHE_TRACE("fcache_CacheReconfig: get_kernel_handle_from_path failed for device %s!!!", pPath);
        return MOS_RC__FCACHE_DEV_NOT_FOUND;
    }
    // The lookup goes by driver handle, so it finds the same device under another id. That object
    // is removed before the new one is added: if id 4 holds the handle and the request names id 7,
    // 4 goes and 7 takes its place. The same id is left alone, and the add below then reports it
    // as existing.
    const FcacheDevId other = contDev_GetTgtCacheDevIdFromDriverHandle(pCont, handle);
    if (other != 0 && other != id) {
        FCACHE_TRACE("fcache_CacheReconfig: path: %s already has deprecated ObjectId(%lu), ObjectId(%lu), remove it.",
                     pPath, (unsigned long)other, (unsigned long)id);
        rc = contFcacheDevMngr_RemCacheDev(pCont, other);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "superseded flash-cache device not removed");
    }
    FCACHE_TRACE("fcache_CacheReconfig: add cache device: device_name(%s), driver_handle(%lu), ObjectId(%lu)", pPath,
                 (unsigned long)handle, (unsigned long)id);
    // ALREADY_EXISTS becomes success for the caller but leaves *pbCreated FALSE, so a later
    // failure of the request does not remove an object that was there before it.
    rc = contFcacheDevMngr_AddCacheDev(pCont, id, pPath, handle);
    *pbCreated = rc == MOS_RC__SUCCESS;
    return rc == MOS_RC__ALREADY_EXISTS ? MOS_RC__SUCCESS : rc;
}

// Undoes the creations of a failed request. It takes cacheDevRwLock for writing itself, so it must
// run after fcache_PrepareCacheDevs has released that lock. Removal results are ignored.
static void fcache_RemoveObjects(Fcache *pFcache, const FcacheDevId *pIds, UINT32 n)
{
    mosUmtRWLock_AcquireWriteLock(&pFcache->cacheDevRwLock);
    for (UINT32 i = 0; i < n; i++) {
        (void)contFcacheDevMngr_RemCacheDev(pFcache->pCont, pIds[i]);
    }
    mosUmtRWLock_ReleaseWriteLock(&pFcache->cacheDevRwLock);
}

// The devices of a request, prepared in order until one fails.
typedef struct _FcacheDevsOfRequest {
    UINT32 num;
    FcacheDevId ids[FCACHE__MAX_CACHE_DEVS];
    // Borrowed pointers into the request, which must stay valid until the struct is freed.
    const CHAR_A *pMgrPaths[FCACHE__MAX_CACHE_DEVS];
    BOOL bForce;
    // Out:
    UINT32 prepared;
    // Entry n is the path in use for ids[n]; only entries below prepared are complete.
    CHAR_A paths[FCACHE__MAX_CACHE_DEVS][FCACHE__PATH_LEN];
    UINT32 numCreated;
    // The ids whose objects this request made. With ids 3, 5 and 8, where 5 existed before, it
    // holds 3 and 8. Rollback goes by this list, not by ids.
    FcacheDevId created[FCACHE__MAX_CACHE_DEVS];
} FcacheDevsOfRequest;

// Needs a zeroed pDevs, as numCreated is only counted up here. The write lock is held across the
// whole list, so another holder of that lock cannot change the devices between two steps.
static Mos_RC fcache_PrepareCacheDevs(Fcache *pFcache, FcacheDevsOfRequest *pDevs)
{
    MOS_ASSERT(pDevs->num <= FCACHE__MAX_CACHE_DEVS);
    Mos_RC rc = MOS_RC__SUCCESS;
    mosUmtRWLock_AcquireWriteLock(&pFcache->cacheDevRwLock);
    // The out field is the loop counter, so after a break it is the index of the device that
    // failed, and a value equal to num means that all were prepared. With 4 devices and a failure
    // on the third, prepared is 2 and ids[2] is the one that failed.
    for (pDevs->prepared = 0; pDevs->prepared < pDevs->num; pDevs->prepared++) {
        const UINT32 n = pDevs->prepared;
        BOOL bCreated = FALSE;
        rc = fcache_PrepareCacheDev(pFcache, pDevs->ids[n], pDevs->pMgrPaths[n], pDevs->bForce, pDevs->paths[n],
                                    &bCreated);
        if (rc != MOS_RC__SUCCESS) {
            break;
        }
        if (bCreated) {
            pDevs->created[pDevs->numCreated++] = pDevs->ids[n];
        }
    }
    mosUmtRWLock_ReleaseWriteLock(&pFcache->cacheDevRwLock);
    return rc;
}

// Under confMutex: the target cache part becomes newConf when it differs
// (TRUE then); *pbEnable when the cache is disabled and must be enabled.
static BOOL fcache_SetTargetCache(Fcache *pFcache, const Fcache_cacheConf *pNew, BOOL bSignal)
{
    // Compare, copy and id change share one hold of confFastlock, so fcache_CacheQuery cannot see
    // the new settings with the old id.
    MosFastlockGuard guard(&pFcache->confFastlock);
    if (fcache_CacheConfigurationEqual(pNew, &pFcache->targetConf.cachConf)) {
        return FALSE;
    }
    pFcache->targetConf.cachConf = *pNew;
    // A target id that differs from the applied one marks a change still to be applied. An equal
    // configuration has returned above and leaves the id alone.
    pFcache->targetConf.cachConfId++;
    FCACHE_TRACE("fcache_CacheReconfig: new configuration: targetCachConfId(%d), maxIoSize(%d), opmode(%d), "
                 "pageSize(%d), cacheObjDevListSize(%d)",
                 pFcache->targetConf.cachConfId, pNew->maxIoSize, pNew->opmode, pNew->pageSize,
                 pNew->cacheObjDevListSize);
    if (bSignal) {
        fcache_SignalMonitor(pFcache);
    }
    return TRUE;
}

// Takes confFastlock itself, so it is called outside that lock; both reconfigure requests call it
// under confMutex.
static BOOL fcache_IsEnabled(Fcache *pFcache)
{
    MosFastlockGuard guard(&pFcache->confFastlock);
    return pFcache->bEnable;
}

// Prepares the devices first and sets the new target only when all of them succeed; a failure at
// either stage turns the target into a disabled cache. The outcome travels only in pRsp:
// globalErrCode for the request as a whole, devErrCode for the one device that stopped it.
void fcache_CacheReconfig(Fcache *pFcache, const RudTgtReq_FCacheConf *pReq, const RudTgtReq_FCacheDevConf *pDevs,
                          RudTgtRsp_FCacheConf *pRsp, UINT32 *pRspLen)
{
    // Clears the full fixed size, so pRsp must have room for FCACHE__SET_CONF_RSP_SIZE bytes
    // whatever the device count. Error fields not set later then read 0, no error.
    memset(pRsp, 0, FCACHE__SET_CONF_RSP_SIZE);
    pRsp->elementSize = sizeof(RudTgtRsp_FCacheDevConf);
    pRsp->devArrOffset = sizeof(RudTgtRsp_FCacheConf);
    RudTgtRsp_FCacheDevConf *pElems = reinterpret_cast<RudTgtRsp_FCacheDevConf *>(pRsp + 1);
    // The zeroing matters: numCreated has to start at 0, and the unused tail of ids is copied into
    // the new configuration below.
    FcacheDevsOfRequest *pReqDevs = static_cast<FcacheDevsOfRequest *>(MOS_MEM_CALLOC(sizeof(FcacheDevsOfRequest)));
    MOS_ASSERT(pReq->numDevs <= FCACHE__MAX_CACHE_DEVS);
    pReqDevs->num = pReq->numDevs;
    pReqDevs->bForce = pReq->bForceIgnoreSignature != 0;
    for (UINT32 n = 0; n < pReq->numDevs; n++) {
        pReqDevs->ids[n] = pDevs[n].devId;
        pReqDevs->pMgrPaths[n] = pDevs[n].devPath;
    }
    Mos_RC rc = fcache_PrepareCacheDevs(pFcache, pReqDevs);
    // Filled on failure too: the devices ahead of the failing one are reported with the paths in
    // use and error 0.
    for (UINT32 n = 0; n < pReqDevs->prepared; n++) {
        pElems[n].devId = pReqDevs->ids[n];
        memcpy(pElems[n].devPath, pReqDevs->paths[n], FCACHE__PATH_LEN);
    }
    pRsp->numDevs = pReqDevs->prepared;
    if (rc == MOS_RC__SUCCESS) {
        Fcache_cacheConf newConf = {pReq->maxIoSize, pReq->opmode, pReq->pageSize, pReq->numDevs, {}};
        memcpy(newConf.cacheDevList, pReqDevs->ids, sizeof(newConf.cacheDevList));
        // Covers both the target change and the decision to enable, so two requests cannot
        // interleave between them. confFastlock is taken inside it, for short accesses only.
        mosUmtMutex_Acquire(&pFcache->confMutex);
        (void)fcache_SetTargetCache(pFcache, &newConf, TRUE);
        // Enabling is tried only when the cache is off and the new settings describe a running
        // one. Its failure takes the same rollback as a failed device.
        if (!fcache_IsEnabled(pFcache) && fcache_CacheRuns(&newConf)) {
            rc = fcache_CacheEnable(pFcache);
            if (rc != MOS_RC__SUCCESS) {
                FCACHE_TRACE("fcache_CacheReconfig: TgtDevId: fcache_CacheEnable failed, rc=%s!!!", mosRC_GetStr(rc));
            }
        }
        mosUmtMutex_Release(&pFcache->confMutex);
    }
    if (rc != MOS_RC__SUCCESS) {
        fcache_RemoveObjects(pFcache, pReqDevs->created, pReqDevs->numCreated);
        // With all devices prepared the failure came from fcache_CacheEnable, which belongs to no
        // single device, so it goes into the global code.
        if (pReqDevs->prepared == pReqDevs->num) {
            pRsp->globalErrCode = fcache_RcToFCacheError(rc);
        } else {
            // The failing device follows the prepared ones: with 2 prepared its element is index 2
            // and numDevs becomes 3. There is room for it, as prepared is below num here. Its path
            // is the manager's, since no resolved one is promised after a failure.
            RudTgtRsp_FCacheDevConf &failed = pElems[pRsp->numDevs++];
            failed.devId = pReqDevs->ids[pReqDevs->prepared];
            strncpy(failed.devPath, pReqDevs->pMgrPaths[pReqDevs->prepared], FCACHE__PATH_LEN - 1);
            failed.devErrCode = fcache_RcToFCacheError(rc);
        }
        FCACHE_TRACE("fcache_CacheReconfig: Failed: %s", mosRC_GetStr(rc));
        FCACHE_TRACE("fcache_CacheReconfig: failed to prepare config - rc %s. Disabling qcache.", mosRC_GetStr(rc));
        MosFastlockGuard guard(&pFcache->confFastlock);
        // After a failed enable the target still names the refused devices, and the objects made
        // for them have just been removed. The last known device list replaces it, together with
        // the invalid mode.
        Fcache_cacheConf &target = pFcache->targetConf.cachConf;
        target.opmode = FCACHE_OPMODE__INVALID;
        target.cacheObjDevListSize = pFcache->lastKnownConf.cachConf.cacheObjDevListSize;
        memcpy(target.cacheDevList, pFcache->lastKnownConf.cachConf.cacheDevList, sizeof(target.cacheDevList));
        // Raised without a comparison, so each failure counts as a change of the target.
        pFcache->targetConf.cachConfId++;
        FCACHE_TRACE("FCache is disabled after reconfig error");
        fcache_SignalMonitor(pFcache);
    }
    mos_MemFree(pReqDevs);
    *pRspLen = sizeof(RudTgtRsp_FCacheConf) + pRsp->numDevs * sizeof(RudTgtRsp_FCacheDevConf);
    FCACHE_TRACE("fcache_CacheReconfig: finished with rc %s", mosRC_GetStr(rc));
}

// Shares preparation and object rollback with fcache_CacheReconfig, but tells the outcome by its
// return code: there are no errors per device, pRsp stays zeroed after a failure, and the target
// is not switched to the invalid mode.
Mos_RC fcache_CacheReconfigV2013(Fcache *pFcache, const RudTgtReq_rudCacheConfV2013 *pReq,
                                 RudTgtRsp_CacheConfArrV2013 *pRsp)
{
    memset(pRsp, 0, sizeof(*pRsp));
    FcacheDevsOfRequest *pReqDevs = static_cast<FcacheDevsOfRequest *>(MOS_MEM_CALLOC(sizeof(FcacheDevsOfRequest)));
    MOS_ASSERT(pReq->cacheObjDevListSize <= FCACHE__MAX_CACHE_DEVS);
    pReqDevs->num = pReq->cacheObjDevListSize;
    pReqDevs->bForce = pReq->bForceIgnoreSignature != 0;
    for (UINT32 n = 0; n < pReqDevs->num; n++) {
        pReqDevs->ids[n] = pReq->cacheObjDevList[n];
        pReqDevs->pMgrPaths[n] = pReq->cacheDevPath[n];
    }
    Mos_RC rc = fcache_PrepareCacheDevs(pFcache, pReqDevs);
    if (rc == MOS_RC__SUCCESS) {
        Fcache_cacheConf newConf = {pReq->maxIoSize, pReq->opmode, pReq->pageSize, pReq->cacheObjDevListSize, {}};
        memcpy(newConf.cacheDevList, pReq->cacheObjDevList, sizeof(newConf.cacheDevList));
        mosUmtMutex_Acquire(&pFcache->confMutex);
        (void)fcache_SetTargetCache(pFcache, &newConf, FALSE);
        // An empty device list does not enable a cache that is off.
        if (!fcache_IsEnabled(pFcache) && newConf.cacheObjDevListSize != 0) {
            rc = fcache_CacheEnable(pFcache); // signals the monitor when it succeeds
        }
        mosUmtMutex_Release(&pFcache->confMutex);
    }
    if (rc != MOS_RC__SUCCESS) {
        // Only what this request created goes: the devices that were there
        // before may be the ones the running cache uses.
        fcache_RemoveObjects(pFcache, pReqDevs->created, pReqDevs->numCreated);
        mos_MemFree(pReqDevs);
        FCACHE_TRACE("fcache_CacheReconfigV2013: Failed: %s", mosRC_GetStr(rc));
        return rc;
    }
    // On success prepared equals this count, so the loop below fills each counted device, with the
    // path in use rather than the one sent.
    pRsp->numOfDevs = pReq->cacheObjDevListSize;
    for (UINT32 n = 0; n < pReqDevs->prepared; n++) {
        pRsp->cacheObjDevList[n] = pReqDevs->ids[n];
        memcpy(pRsp->cacheDevPath[n], pReqDevs->paths[n], FCACHE__PATH_LEN);
    }
    mos_MemFree(pReqDevs);
    return MOS_RC__SUCCESS;
}

// ---- The target source list -----------------------------------------------------------------

static INT32 fcache_TargetSourceIndex(const Fcache *pFcache, TgtDevId devId)
{
    const Fcache_sourceConf &list = pFcache->targetConf.sourceConf;
    for (UINT32 i = 0; i < list.sourceDevListSize; i++) {
        if (list.sourceDevList[i] == devId) {
            return (INT32)i;
        }
    }
    return -1;
}

// What adding the ids would take: new target slots and new entries, with
// confFastlock held. Ids repeated in the call count once.
static void fcache_CountNeeded(Fcache *pFcache, const TgtDevId *pIds, UINT32 n, UINT32 *pSlots, UINT32 *pEntries)
{
    *pSlots = 0;
    *pEntries = 0;
    // This lock nests inside confFastlock, as it does in fcache_GetSourceCounters; taking the two
    // the other way round could deadlock.
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    for (UINT32 i = 0; i < n; i++) {
        BOOL bRepeated = FALSE;
        // Each id is compared with the earlier ones only, so the first of a repeated id counts.
        // With ids 5, 5, 7 and 7 already in the target, one slot is needed, and one entry if 5 has
        // none.
        for (UINT32 k = 0; k < i && !bRepeated; k++) {
            bRepeated = pIds[k] == pIds[i];
        }
        if (bRepeated || fcache_TargetSourceIndex(pFcache, pIds[i]) >= 0) {
            continue;
        }
        (*pSlots)++;
        // An entry can outlive its place in the target, because removal only turns its use off.
        // Such an id takes a slot but no new entry.
        BOOL bHasEntry = FALSE;
        for (UINT32 e = 0; e < pFcache->sourceDevArrLen && !bHasEntry; e++) {
            bHasEntry = pFcache->pSourceDevList[e]->tgtDevId == pIds[i];
        }
        *pEntries += bHasEntry ? 0 : 1;
    }
}

// With confFastlock held.
static Mos_RC fcache_AddSourceDeviceLocked(Fcache *pFcache, const TgtDevId *pDevIds,
                                           const CHAR_A (*pPaths)[FCACHE__PATH_LEN], UINT32 numOfDevices)
{
    UINT32 slots = 0;
    UINT32 entries = 0;
    fcache_CountNeeded(pFcache, pDevIds, numOfDevices, &slots, &entries);
    Fcache_sourceConf &list = pFcache->targetConf.sourceConf;
    // Both limits are tested for the whole call before anything changes, so a call that does not
    // fit adds nothing: with two free slots and three new ids, none of the three is listed.
    if (list.sourceDevListSize + slots > FCACHE__MAX_SOURCES ||
        pFcache->sourceDevArrLen + entries > FCACHE__SOURCE_ENTRIES) {
        FCACHE_TRACE("fcache_AddSourceDevice: %u sources and %u entries more do not fit (%u listed, %u entries)",
                     slots, entries, list.sourceDevListSize, pFcache->sourceDevArrLen);
        return MOS_RC__NO_RESOURCES;
    }
    UINT32 added = 0;
    for (UINT32 i = 0; i < numOfDevices; i++) {
        // Also catches an id repeated within the call, as its first occurrence is on the list by
        // now.
        if (fcache_TargetSourceIndex(pFcache, pDevIds[i]) >= 0) {
            FCACHE_TRACE("fcache_AddSourceDevice: TgtDevId: %lu is already exists!!!", (unsigned long)pDevIds[i]);
            continue;
        }
        // Room for a new entry was checked above under the same hold of confFastlock, so a null
        // here means a broken count, not a full table.
        FcacheSourceDev *pEntry = fcache_GetSourceDev(pFcache, pDevIds[i], TRUE);
        MOS_ASSERT_DESC(pEntry != nullptr, "source entries counted but missing");
        {
            MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
            strncpy(pEntry->sourceDevPath, pPaths[i], FCACHE__PATH_LEN - 1);
            pEntry->bUseFcache = TRUE;
        }
        list.sourceDevList[list.sourceDevListSize++] = pDevIds[i];
        added++;
        FCACHE_TRACE("fcache_AddSourceDevice: source_devId(%lu), source_path(%s) was added. "
                     "pTargetSourceConf->sourceDevListSize(%d).",
                     (unsigned long)pDevIds[i], pEntry->sourceDevPath, list.sourceDevListSize);
    }
    // One id step for the whole call, however many sources were added, and none when all were
    // listed already.
    if (added != 0) {
        pFcache->targetConf.sourceConfId++;
        FCACHE_TRACE("fcache_AddSourceDevice: targetSourceConfId(%d)", pFcache->targetConf.sourceConfId);
    }
    return MOS_RC__SUCCESS;
}

// A bConfLock of FALSE means that the caller holds confFastlock already, not that the lock is not
// needed.
Mos_RC fcache_AddSourceDevice(Fcache *pFcache, const TgtDevId *pDevIds, const CHAR_A (*pPaths)[FCACHE__PATH_LEN],
                              UINT32 numOfDevices, BOOL bConfLock)
{
    if (!bConfLock) {
        return fcache_AddSourceDeviceLocked(pFcache, pDevIds, pPaths, numOfDevices);
    }
    MosFastlockGuard guard(&pFcache->confFastlock);
    return fcache_AddSourceDeviceLocked(pFcache, pDevIds, pPaths, numOfDevices);
}

// Callers pass ids taken from the target list. Each of those has an entry, as
// fcache_AddSourceDeviceLocked gets the entry before it lists the id; the assert guards that rule.
static void fcache_SetEntryUse(Fcache *pFcache, TgtDevId devId, BOOL bUse)
{
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    FcacheSourceDev *pEntry = nullptr;
    for (UINT32 e = 0; e < pFcache->sourceDevArrLen && pEntry == nullptr; e++) {
        if (pFcache->pSourceDevList[e]->tgtDevId == devId) {
            pEntry = pFcache->pSourceDevList[e];
        }
    }
    MOS_ASSERT_DESC(pEntry != nullptr, "target source without an entry");
    pEntry->bUseFcache = bUse;
}

static void fcache_RemoveSourceDeviceLocked(Fcache *pFcache, TgtDevId devId)
{
    const INT32 idx = fcache_TargetSourceIndex(pFcache, devId);
    if (idx < 0) {
        FCACHE_TRACE("fcache_RemoveSourceDevice: TgtDevId: %lu wasn't found!!!", (unsigned long)devId);
        return;
    }
    fcache_SetEntryUse(pFcache, devId, FALSE);
    Fcache_sourceConf &list = pFcache->targetConf.sourceConf;
    // The last source fills the hole, so order is not kept: removing 11 from 11, 22, 33 leaves 33,
    // 22 and a size of 2. The freed slot is zeroed. When the removed source is the last one, it is
    // copied onto itself and then cleared.
    list.sourceDevList[idx] = list.sourceDevList[list.sourceDevListSize - 1];
    list.sourceDevList[--list.sourceDevListSize] = 0;
    pFcache->targetConf.sourceConfId++;
    FCACHE_TRACE("fcache_RemoveSourceDevice: devId(%lu) was removed. pTargetSourceConf->sourceDevListSize(%d).",
                 (unsigned long)devId, list.sourceDevListSize);
}

// An id that is not in the target leaves only a trace; the caller is not told. The lock flag works
// as in fcache_AddSourceDevice.
void fcache_RemoveSourceDevice(Fcache *pFcache, TgtDevId devId, BOOL bConfLock)
{
    if (!bConfLock) {
        fcache_RemoveSourceDeviceLocked(pFcache, devId);
        return;
    }
    MosFastlockGuard guard(&pFcache->confFastlock);
    fcache_RemoveSourceDeviceLocked(pFcache, devId);
}

// With confFastlock held.
static void fcache_RemoveAllLocked(Fcache *pFcache)
{
    Fcache_sourceConf &list = pFcache->targetConf.sourceConf;
    // Returns before the id is raised, so clearing an empty list is not a change.
    if (list.sourceDevListSize == 0) {
        return;
    }
    for (UINT32 i = 0; i < list.sourceDevListSize; i++) {
        fcache_SetEntryUse(pFcache, list.sourceDevList[i], FALSE);
        list.sourceDevList[i] = 0;
    }
    list.sourceDevListSize = 0;
    pFcache->targetConf.sourceConfId++;
}

void fcache_RemoveAllTargetConfSourceDevice(Fcache *pFcache)
{
    MosFastlockGuard guard(&pFcache->confFastlock);
    fcache_RemoveAllLocked(pFcache);
}

// Answers from the source entry, not from the target list; an id without an entry reads as not
// enabled.
BOOL fcache_IsFcacheEnabledOnDevice(Fcache *pFcache, TgtDevId devId)
{
    MosFastlockGuard guard(&pFcache->confFastlock);
    const FcacheSourceDev *pEntry = fcache_GetSourceDev(pFcache, devId, FALSE);
    return pEntry != nullptr && pEntry->bUseFcache;
}

// Replaces the whole target source list or leaves it as it was. An unknown device and a lack of
// entries are refusals; a list equal to the current one is a success that changes nothing.
Mos_RC fcache_SourceReconfig(Fcache *pFcache, const Fcache_sourceConf *pList)
{
    MOS_ASSERT(pList->sourceDevListSize <= FCACHE__MAX_SOURCES);
    const UINT32 n = pList->sourceDevListSize;
    CHAR_A (*pPaths)[FCACHE__PATH_LEN] =
        static_cast<CHAR_A (*)[FCACHE__PATH_LEN]>(MOS_MEM_CALLOC(FCACHE__MAX_SOURCES * FCACHE__PATH_LEN));
    // Every device is looked up before the target changes: a list naming a
    // device this server does not hold changes nothing.
    for (UINT32 i = 0; i < n; i++) {
        const TgtDevId id = pList->sourceDevList[i];
        // The device object is held only while its path is copied, and released before
        // confFastlock is taken.
        ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pFcache->pCont->objs, id, CONT_OBJ_TYPE__DEV));
        if (pDev == nullptr) {
            FCACHE_TRACE("fcache_SourceReconfig: no data device %lu", (unsigned long)id);
            mos_MemFree(pPaths);
            return MOS_RC__TGT_DEVICE_NOT_FOUND;
        }
        contDev_CopyDevPath(pDev, pPaths[i]);
        pPaths[i][FCACHE__PATH_LEN - 1] = '\0';
        contObj_Release(&pFcache->pCont->objs, id, CONT_OBJ_TYPE__DEV);
    }
    TgtDevId ids[FCACHE__MAX_SOURCES];
    memcpy(ids, pList->sourceDevList, sizeof(ids));
    Mos_RC rc = MOS_RC__SUCCESS;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        if (!fcache_SourceConfigurationEqual(pList, &pFcache->targetConf.sourceConf)) {
            // The entries still held by sources being dropped are freed only
            // by the monitor: check that the new ones fit before dropping.
            UINT32 slots = 0;
            UINT32 entries = 0;
            fcache_CountNeeded(pFcache, ids, n, &slots, &entries);
            // Slots need no test: dropping the old list empties them all, and n is at most
            // FCACHE__MAX_SOURCES. Sources that stay have entries already, so the recount in
            // fcache_AddSourceDeviceLocked comes to the same number.
            if (pFcache->sourceDevArrLen + entries > FCACHE__SOURCE_ENTRIES) {
                FCACHE_TRACE("fcache_SourceReconfig: %u entries more do not fit (%u in use)", entries,
                             pFcache->sourceDevArrLen);
                rc = MOS_RC__NO_RESOURCES;
            } else {
                fcache_RemoveAllLocked(pFcache);
                for (UINT32 i = 0; i < n; i++) {
                    FCACHE_TRACE("fcache_SourceReconfig: configure source: device(%s), tgtDevId(%lu)", pPaths[i],
                                 (unsigned long)ids[i]);
                }
                // Dropping and adding can each raise sourceConfId, so one replacement may move it
                // by two. Both run under one hold of confFastlock, so its other holders do not see
                // the empty list in between.
                rc = fcache_AddSourceDeviceLocked(pFcache, ids, pPaths, n);
                MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "checked source list refused");
            }
        }
    }
    mos_MemFree(pPaths);
    return rc;
}

// ---- Query and counters -----------------------------------------------------------------------

void fcache_CacheQuery(Fcache *pFcache, Fcache_rudQueryRes *pRes)
{
    memset(pRes, 0, sizeof(*pRes));
    MosFastlockGuard guard(&pFcache->confFastlock);
    // An answer is given only when both applied ids match the target and bConfBusy is off.
    // Otherwise pRes stays zeroed with valid unset, which means not known now, not an empty cache.
    if (pFcache->bConfBusy || pFcache->targetConf.cachConfId != pFcache->conf.cachConfId ||
        pFcache->targetConf.sourceConfId != pFcache->conf.sourceConfId) {
        return;
    }
    const Fcache_conf &conf = pFcache->conf;
    pRes->valid = TRUE;
    pRes->maxIoSize = conf.cachConf.maxIoSize;
    pRes->opmode = conf.cachConf.opmode;
    pRes->pageSize = conf.cachConf.pageSize;
    pRes->cacheDevListSize = conf.cachConf.cacheObjDevListSize;
    for (UINT32 i = 0; i < conf.cachConf.cacheObjDevListSize; i++) {
        const FcacheDevId id = conf.cachConf.cacheDevList[i];
        pRes->cacheDevList[i].cacheDevId = id;
        ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, id);
        // A device whose object cannot be acquired keeps its id in the answer, with an empty path
        // and size 0.
        if (pDev != nullptr) {
            FcacheFlashDev data;
            contFcacheDev_GetData(pDev, &data);
            memcpy(pRes->cacheDevList[i].cacheDevPath, data.cacheDevPath, FCACHE__PATH_LEN);
            pRes->cacheDevList[i].cacheDevSize = data.devSize;
            cont_ReleaseFcacheCacheDev(pFcache->pCont, id);
        }
    }
    pRes->sourceDevListSize = conf.sourceConf.sourceDevListSize;
    memcpy(pRes->sourceDevList, conf.sourceConf.sourceDevList, sizeof(pRes->sourceDevList));
}

// Slot i belongs to device i of the applied configuration. The count is the configured list size
// even when an object could not be acquired; that slot stays zero. A disabled cache gives a count
// of 0.
void fcache_GetCacheCounters(Fcache *pFcache, UINT32 *pNumFcacheDevs,
                             RudTgtRsp_FcacheDevCounters devCounters[FCACHE__MAX_CACHE_DEVS])
{
    memset(devCounters, 0, FCACHE__MAX_CACHE_DEVS * sizeof(RudTgtRsp_FcacheDevCounters));
    *pNumFcacheDevs = 0;
    MosFastlockGuard guard(&pFcache->confFastlock);
    if (!pFcache->bEnable) {
        return;
    }
    const Fcache_cacheConf &cache = pFcache->conf.cachConf;
    for (UINT32 i = 0; i < cache.cacheObjDevListSize; i++) {
        ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, cache.cacheDevList[i]);
        if (pDev != nullptr) {
            FcacheFlashDev data;
            contFcacheDev_GetData(pDev, &data);
            devCounters[i] = data.fcacheCacheDevCounters;
            cont_ReleaseFcacheCacheDev(pFcache->pCont, cache.cacheDevList[i]);
        }
    }
    *pNumFcacheDevs = cache.cacheObjDevListSize;
}

// The copy is made under confFastlock; a disabled cache gives zeros, not the last values.
void fcache_GetCachePoolCounters(Fcache *pFcache, RudTgtRsp_FcachePoolCounters *pPoolCounters)
{
    MosFastlockGuard guard(&pFcache->confFastlock);
    if (pFcache->bEnable) {
        *pPoolCounters = pFcache->poolCounters;
    } else {
        memset(pPoolCounters, 0, sizeof(*pPoolCounters));
    }
}

// Zeros are the answer both for a disabled cache and for a device without a source entry, so the
// caller cannot tell the two apart.
void fcache_GetSourceCounters(Fcache *pFcache, TgtDevId tgtDevId, TgtFcacheSourceDeviceCounters *pCounters)
{
    memset(pCounters, 0, sizeof(*pCounters));
    // The quick check without the lock: a disabled cache has no counters.
    if (!__atomic_load_n(&pFcache->bEnable, __ATOMIC_RELAXED)) {
        return;
    }
    MosFastlockGuard guard(&pFcache->confFastlock);
    MosFastlockGuard srcGuard(&pFcache->sourceDevArrfFastlock);
    for (UINT32 e = 0; e < pFcache->sourceDevArrLen; e++) {
        if (pFcache->pSourceDevList[e]->tgtDevId == tgtDevId) {
            *pCounters = pFcache->pSourceDevList[e]->fcacheSourceDevCounters;
            return;
        }
    }
}
