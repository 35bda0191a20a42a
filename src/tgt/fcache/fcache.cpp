// The control half of the flash read cache: the driver commands, enabling,
// the state taken from the driver's statistics, the monitor and the error
// report. The manager's requests and the counters are in fcache_req.cpp.
#include "fcache/fcache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cont/cont.h"
#include "fcache/fcache_drv.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "probo/tgt_probo.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

#define FCACHE__LOCK_ID 0
#define FCACHE__RUD_RECV_GROUP CONT_NET__RECV_GROUP__RUD_CONTROL

#define FCACHE_TRACE(...) MOS_TRACE(MOS_COMP_TGT_FCACHE, MOS_FREQ_LOW, __VA_ARGS__)

// ---- Small rules ------------------------------------------------------------------------

UINT32 fcache_RudToDriverOpmode(UINT32 opmode)
{
    // The manager's modes and the driver's flags are separate numberings, so each one is mapped by
    // name and not cast. A mode outside the five becomes QCACHE_DFLAG__MAX; fcache_PassEnabled
    // asks fcache_CacheRuns before a cache start, so FCACHE_OPMODE__INVALID does not reach that
    // command.
    switch (opmode) {
    case FCACHE_OPMODE__PASS_THROUGH_NONE:
        return QCACHE_DFLAG__NO_PASSTHRU;
    case FCACHE_OPMODE__PASS_THROUGH_READ:
        return QCACHE_DFLAG__PASSTHRU_RD;
    case FCACHE_OPMODE__PASS_THROUGH_WRITE:
        return QCACHE_DFLAG__PASSTHRU_WR;
    case FCACHE_OPMODE__PASS_THROUGH_READ_AND_WRITE:
        return QCACHE_DFLAG__PASSTHRU_RW;
    // The write-miss mode pairs with the driver's STARTED flag. fcache_DriverOpmodeToRud must stay
    // the exact inverse of this switch: fcache_CheckConsistency compares the configured mode with
    // the one read back, and a pair that differs would look like a cache running in the wrong mode
    // on each pass.
    case FCACHE_OPMODE__PASS_THROUGH_WRITE_MISS:
        return QCACHE_DFLAG__STARTED;
    default:
        return QCACHE_DFLAG__MAX;
    }
}

// Turns the mode in the driver's statistics back into the manager's numbering. A flag that is not
// listed becomes FCACHE_OPMODE__INVALID, which fcache_CacheRuns takes as a cache that is not
// running.
UINT32 fcache_DriverOpmodeToRud(UINT64 driverState)
{
    switch (driverState) {
    case QCACHE_DFLAG__NO_PASSTHRU:
        return FCACHE_OPMODE__PASS_THROUGH_NONE;
    case QCACHE_DFLAG__PASSTHRU_RD:
        return FCACHE_OPMODE__PASS_THROUGH_READ;
    case QCACHE_DFLAG__PASSTHRU_WR:
        return FCACHE_OPMODE__PASS_THROUGH_WRITE;
    case QCACHE_DFLAG__PASSTHRU_RW:
        return FCACHE_OPMODE__PASS_THROUGH_READ_AND_WRITE;
    case QCACHE_DFLAG__STARTED:
        return FCACHE_OPMODE__PASS_THROUGH_WRITE_MISS;
    default:
        return FCACHE_OPMODE__INVALID;
    }
}

// Hands out the ids by which this process names devices to the driver. The counter starts on the
// first call, not in fcache_Init, at driverCacheHandle * FCACHE__OBJECT_IDS_PER_HANDLE, so each
// cache handle counts from a base of its own.
UINT32 fcache_GenerateDriverObjectId(Fcache *pFcache)
{
    MosFastlockGuard guard(&pFcache->DriverObjectIdLock);
    if (!pFcache->bDriverObjectIdStarted) {
        pFcache->driverObjectIdCounter = pFcache->driverCacheHandle * FCACHE__OBJECT_IDS_PER_HANDLE;
        pFcache->bDriverObjectIdStarted = TRUE;
    }
    // The increment comes first, so the base itself is not handed out: the first id is base + 1,
    // the second base + 2.
    return (UINT32)++pFcache->driverObjectIdCounter;
}

static BOOL fcache_IdListed(FcacheDevId id, const UINT64 *pList, UINT32 n)
{
    for (UINT32 i = 0; i < n; i++) {
        if (pList[i] == id) {
            return TRUE;
        }
    }
    return FALSE;
}

// Compares what the cache is made of and leaves cachConfId out, so a configuration read from the
// driver, which carries no id, can be matched with one from the manager.
BOOL fcache_CacheConfigurationEqual(const Fcache_cacheConf *pA, const Fcache_cacheConf *pB)
{
    if (pA->cacheObjDevListSize != pB->cacheObjDevListSize) {
        FCACHE_TRACE("fcache_CacheConfigurationEqual: cacheObjDevListSize: (%d) != (%d)", pA->cacheObjDevListSize,
                     pB->cacheObjDevListSize);
        return FALSE;
    }
    // Two configurations without devices are equal whatever their page size, I/O size and mode
    // say: neither describes a running cache, and the driver's values for a stopped one need not
    // match the manager's.
    if (pA->cacheObjDevListSize == 0) {
        return TRUE;
    }
    if (pA->maxIoSize != pB->maxIoSize || pA->opmode != pB->opmode || pA->pageSize != pB->pageSize) {
        FCACHE_TRACE("fcache_CacheConfigurationEqual: maxIoSize: (%d ? %d),opmode: (%d ? %d), pageSize: (%d ? %d)",
                     pA->maxIoSize, pB->maxIoSize, pA->opmode, pB->opmode, pA->pageSize, pB->pageSize);
        return FALSE;
    }
    const UINT32 n = std::min<UINT32>(pA->cacheObjDevListSize, FCACHE__MAX_CACHE_DEVS);
    for (UINT32 i = 0; i < n; i++) {
        // Looking up A's ids in B is enough because the sizes are already equal and an id is
        // expected once per list. Order does not count: devices {5, 9} equal {9, 5}, while {5, 9}
        // and {5, 7} differ at 9.
        if (!fcache_IdListed(pA->cacheDevList[i], pB->cacheDevList, n)) {
            FCACHE_TRACE("fcache_CacheConfigurationEqual: cacheDev: FcacheDevId(%lu ? %lu)",
                         (unsigned long)pA->cacheDevList[i], (unsigned long)pB->cacheDevList[i]);
            return FALSE;
        }
    }
    return TRUE;
}

static BOOL fcache_InSources(TgtDevId id, const Fcache_sourceConf *pList)
{
    const UINT32 n = std::min<UINT32>(pList->sourceDevListSize, FCACHE__MAX_SOURCES);
    for (UINT32 i = 0; i < n; i++) {
        if (pList->sourceDevList[i] == id) {
            return TRUE;
        }
    }
    return FALSE;
}

// The same one-way membership test as for cache devices, on source ids: equal sizes first, then
// each id of A looked up in B in any order. Two empty lists are equal.
BOOL fcache_SourceConfigurationEqual(const Fcache_sourceConf *pA, const Fcache_sourceConf *pB)
{
    if (pA->sourceDevListSize != pB->sourceDevListSize) {
        return FALSE;
    }
    const UINT32 n = std::min<UINT32>(pA->sourceDevListSize, FCACHE__MAX_SOURCES);
    for (UINT32 i = 0; i < n; i++) {
        if (!fcache_InSources(pA->sourceDevList[i], pB)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Settled means that the configuration in force carries the ids of the wanted one. The ids are
// compared, not the contents, so a changed target must come with a changed id to be noticed. The
// caller holds confFastlock.
static BOOL fcache_IsSettledLocked(const Fcache *pFcache)
{
    return pFcache->targetConf.cachConfId == pFcache->conf.cachConfId &&
           pFcache->targetConf.sourceConfId == pFcache->conf.sourceConfId;
}

// A configuration describes a running cache when it has both a valid mode and at least one device.
// The manager's order to stop the cache is therefore a configuration that lacks either.
BOOL fcache_CacheRuns(const Fcache_cacheConf *pConf)
{
    return pConf->opmode != FCACHE_OPMODE__INVALID && pConf->cacheObjDevListSize != 0;
}

// Wakes the monitor when it waits on the condition, that is with the cache disabled and settled. A
// monitor in its timed sleep is not woken by this and finds the change when the sleep ends.
void fcache_SignalMonitor(Fcache *pFcache)
{
    mosUmtCond_Broadcast(&pFcache->periodicMonitorCond);
}

// ---- Source entries -------------------------------------------------------------------------

// The in-use entry of tgtDevId; sourceDevArrfFastlock held.
static FcacheSourceDev *fcache_FindSourceDevLocked(Fcache *pFcache, TgtDevId tgtDevId)
{
    // Entries 0 to sourceDevArrLen - 1 of the pointer list are in use and the rest are free. The
    // list is a rearranged set of pointers into sourceDevArr, so an entry's place in the list can
    // change while its address stays.
    for (UINT32 i = 0; i < pFcache->sourceDevArrLen; i++) {
        if (pFcache->pSourceDevList[i]->tgtDevId == tgtDevId) {
            return pFcache->pSourceDevList[i];
        }
    }
    return nullptr;
}

// Finds the entry of a source or, with bCreate, takes the first free one. Null means unknown
// without bCreate, or a full table with it. The list lock is dropped on return, so callers that
// use the entry hold confFastlock, under which the monitor removes entries.
FcacheSourceDev *fcache_GetSourceDev(Fcache *pFcache, TgtDevId tgtDevId, BOOL bCreate)
{
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    FcacheSourceDev *pEntry = fcache_FindSourceDevLocked(pFcache, tgtDevId);
    if (pEntry != nullptr || !bCreate || pFcache->sourceDevArrLen == FCACHE__SOURCE_ENTRIES) {
        return pEntry;
    }
    pEntry = pFcache->pSourceDevList[pFcache->sourceDevArrLen++];
    // A free entry has id 0 because fcache_Init zeroes the array and fcache_RemUnusedSourceDev
    // wipes what it frees. Another id here means that the in-use count and the list no longer
    // agree.
    MOS_ASSERT_DESC(pEntry->tgtDevId == 0, "free source entry in use");
    pEntry->tgtDevId = tgtDevId;
    // Marks the device number as not yet known. fcache_SendStopSourceIoctl refuses an entry with
    // this mark, and fcache_UpdateSourceDevState fills it from the statistics.
    pEntry->fcacheDriverHandle = FCACHE_DRV__NO_HANDLE;
    return pEntry;
}

// The id of the in-use entry that matches; 0 if none (the last match wins).
template <typename Match>
static TgtDevId fcache_FindSourceId(Fcache *pFcache, Match match)
{
    TgtDevId found = 0;
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    for (UINT32 i = 0; i < pFcache->sourceDevArrLen; i++) {
        if (match(pFcache->pSourceDevList[i])) {
            found = pFcache->pSourceDevList[i]->tgtDevId;
        }
    }
    return found;
}

static TgtDevId fcache_GetTgtIdFromDriverHandle(Fcache *pFcache, UINT64 handle)
{
    return fcache_FindSourceId(pFcache, [&](const FcacheSourceDev *p) { return p->fcacheDriverHandle == handle; });
}

static TgtDevId fcache_GetTgtIdFromPath(Fcache *pFcache, const CHAR_A *pPath)
{
    return fcache_FindSourceId(
        pFcache, [&](const FcacheSourceDev *p) { return strncmp(p->sourceDevPath, pPath, FCACHE__PATH_LEN) == 0; });
}

// Removes entries whose bUseFcache is not set by swapping them with the last one in use. With A,
// B, C in use and A unwanted, the list becomes C, B, A with two in use; i stays at 0, so that C,
// now in A's place, is tested too.
void fcache_RemUnusedSourceDev(Fcache *pFcache)
{
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    UINT32 i = 0;
    while (i < pFcache->sourceDevArrLen) {
        FcacheSourceDev *pEntry = pFcache->pSourceDevList[i];
        if (pEntry->bUseFcache) {
            i++;
            continue;
        }
        const UINT32 last = --pFcache->sourceDevArrLen;
        pFcache->pSourceDevList[i] = pFcache->pSourceDevList[last];
        pFcache->pSourceDevList[last] = pEntry;
        // The wipe gives the entry id 0, which fcache_GetSourceDev asserts when it hands the entry
        // out again, and drops the path, errors and counters of the old source.
        memset(static_cast<void *>(pEntry), 0, sizeof(*pEntry));
    }
}

// ---- Driver commands --------------------------------------------------------------------

static Mos_RC fcache_SendIoctl(Fcache *pFcache, UINT32 command, void *pRec, UINT32 recSize, UINT32 *pStatus)
{
    // A command has two results: the code of the ioctl itself and the status the driver writes
    // into cmd. The record is passed by address and must live until the call returns. A caller
    // that gives no pStatus goes by the code alone; the status is still traced.
    DwcIocmd cmd = {};
    cmd.command = command;
    cmd.iocmdBufSize = recSize;
    cmd.pUserIocmdBuf = (UINT64)(uintptr_t)pRec;
    const Mos_RC rc = fcacheDrv_Ioctl(pFcache->driverControlFileHandle, &cmd);
    FCACHE_TRACE("fcache ioctl command %u: %s, status %u", command, mosRC_GetStr(rc), cmd.status);
    if (pStatus != nullptr) {
        *pStatus = cmd.status;
    }
    return rc;
}

static DwcIocmdCacheStats *fcache_StatsRecord(Fcache *pFcache)
{
    // The record starts sizeof(DwcIocmd) bytes into the buffer. Its content holds until the next
    // query, which reuses the same memory, so what is needed longer has to be copied out.
    return reinterpret_cast<DwcIocmdCacheStats *>(pFcache->pIocmd + sizeof(DwcIocmd));
}

// The statistics into the buffer: MOS_RC__SUCCESS (a record the driver
// refused is zeroed, listing nothing), MOS_RC__ERROR when the ioctl fails or
// the driver stays busy past the bound.
static Mos_RC fcache_SendWaitingQueryIoctl(Fcache *pFcache)
{
    // Allocated by the first query after the driver is opened and kept until fcache_CloseDriver,
    // so the periodic passes do not allocate it anew.
    if (pFcache->pIocmd == nullptr) {
        pFcache->pIocmd = static_cast<UINT8 *>(MOS_MEM_MALLOC(FCACHE__STATS_BUF_SIZE));
    }
    DwcIocmdCacheStats *pStats = fcache_StatsRecord(pFcache);
    // The first attempt goes out at once and each later one after a sleep, so a limit of 3 would
    // mean four attempts and three sleeps. The sleep is a uthread wait, so callers must not hold a
    // fast lock here.
    for (UINT32 attempt = 0; attempt <= FCACHE__BUSY_RETRY_LIMIT; attempt++) {
        if (attempt != 0) {
            mosUmt_SleepByQ(FCACHE__BUSY_RETRY_QUEUE);
        }
        // The request fields share the record with the answer, so each attempt clears the buffer
        // and fills them in again; what a busy answer left behind is not read as statistics.
        memset(pFcache->pIocmd, 0, FCACHE__STATS_BUF_SIZE);
        pStats->kmd_id = (UINT32)pFcache->driverCacheHandle;
        pStats->number_sources = QCACHE__EXTRA_SOURCES;
        UINT32 status = 0;
        const Mos_RC rc = fcache_SendIoctl(pFcache, QCACHE_CMD__STATISTICS, pStats,
                                           (UINT32)QCACHE__STATS_RECORD_SIZE, &status);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        if (status == QCACHE_STATUS__BUSY) {
            continue;
        }
        if (status != 0) {
            // A refusal is not an error for the callers: the zeroed record lists 0 cache devices
            // and 0 sources, so fcache_StopListed has nothing to stop and fcache_UpdateState
            // records an empty configuration.
            FCACHE_TRACE("fcache_SendWaitingQueryIoctl: ioctlRc(%d)", status);
            memset(pStats, 0, QCACHE__STATS_RECORD_SIZE);
        }
        return MOS_RC__SUCCESS;
    }
    FCACHE_TRACE("fcache_SendWaitingQueryIoctl: driver busy %u times", FCACHE__BUSY_RETRY_LIMIT + 1);
    return MOS_RC__ERROR;
}

static Mos_RC fcache_SendStopCacheIoctl(Fcache *pFcache)
{
    DwcIocmdConfigCachePool rec = {};
    // The handle names the whole cache, so one command stops it with all its devices. Callers stop
    // the sources first.
    rec.cache_handle = (UINT32)pFcache->driverCacheHandle;
    return fcache_SendIoctl(pFcache, QCACHE_CMD__STOP_CACHE, &rec, sizeof(rec), nullptr);
}

static Mos_RC fcache_SendStopSourceIoctlByKernelHandle(Fcache *pFcache, UINT64 handle)
{
    // Stops a source by its device number alone, which also works for sources that another process
    // started and that have no entry here.
    DwcIocmdEnableSource rec = {};
    rec.es_devKernelHandle = handle;
    return fcache_SendIoctl(pFcache, QCACHE_CMD__STOP_SOURCE, &rec, sizeof(rec), nullptr);
}

static Mos_RC fcache_SendStopSourceIoctl(Fcache *pFcache, TgtDevId sourceDevId)
{
    // The device number is copied under the lock and the command is sent after the lock is
    // dropped, so a fast lock is not held across an ioctl. A source without an entry, or whose
    // number is not known, gives MOS_RC__ERROR without asking the driver.
    UINT64 handle = FCACHE_DRV__NO_HANDLE;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        const FcacheSourceDev *pEntry = fcache_GetSourceDev(pFcache, sourceDevId, FALSE);
        if (pEntry != nullptr) {
            handle = pEntry->fcacheDriverHandle;
        }
    }
    if (handle == FCACHE_DRV__NO_HANDLE) {
        return MOS_RC__ERROR;
    }
    return fcache_SendStopSourceIoctlByKernelHandle(pFcache, handle);
}

// The device number of a cache device's path, kept as its driver handle:
// its path in pPath; FALSE (DEVICE_DOES_NOT_EXIST set) when unresolved or
// the object is gone.
static BOOL fcache_ResolveCacheDev(Fcache *pFcache, FcacheDevId id, CHAR_A *pPath, UINT64 *pHandle)
{
    // The acquired object is released by id further down, on the good and the bad path alike, and
    // pDev must not be used after that. The path outlives it in the caller's buffer.
    ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, id);
    if (pDev == nullptr) {
        FCACHE_TRACE("fcache_SendStartCacheIoctl: no cache device %lu", (unsigned long)id);
        return FALSE;
    }
    FcacheFlashDev data;
    contFcacheDev_GetData(pDev, &data);
    memcpy(pPath, data.cacheDevPath, FCACHE__PATH_LEN);
    *pHandle = fcacheDrv_GetKernelHandle(pPath);
    {
        // The object's own lock covers the write of either result: an error bit, added to those
        // already set, or the device number, by which the statistics are later matched to this
        // object.
        MosFastlockGuard guard(&pDev->fastLock);
        if (*pHandle == FCACHE_DRV__NO_HANDLE) {
            pDev->cacheDevData.fcacheErr |= FCACHE_ERR__DEVICE_DOES_NOT_EXIST;
        } else {
            pDev->cacheDevData.fcacheDriverHandle = *pHandle;
        }
    }
    cont_ReleaseFcacheCacheDev(pFcache->pCont, id);
    if (*pHandle == FCACHE_DRV__NO_HANDLE) {
        FCACHE_TRACE("fcache_SendStartCacheIoctl: get_kernel_handle_from_path failed for device %s!!!", pPath);
        return FALSE;
    }
    return TRUE;
}

// Builds one pool record with all devices and sends it. The record is on the heap, so each return
// has to free it. One device that cannot be resolved ends the start before anything is sent.
static Mos_RC fcache_SendStartCacheIoctl(Fcache *pFcache, const Fcache_cacheConf *pConf)
{
    DwcIocmdConfigCachePool *pRec = static_cast<DwcIocmdConfigCachePool *>(MOS_MEM_CALLOC(sizeof(*pRec)));
    pRec->cache_handle = (UINT32)pFcache->driverCacheHandle;
    // Copying at most QCACHE__NAME_LEN - 1 characters into a zeroed record leaves a closing zero
    // whatever the length of the name.
    strncpy(pRec->cache_name, QCACHE__CACHE_NAME, QCACHE__NAME_LEN - 1);
    pRec->num_devs = pConf->cacheObjDevListSize;
    for (UINT32 i = 0; i < pConf->cacheObjDevListSize; i++) {
        CHAR_A path[FCACHE__PATH_LEN] = {};
        UINT64 handle = 0;
        if (!fcache_ResolveCacheDev(pFcache, pConf->cacheDevList[i], path, &handle)) {
            mos_MemFree(pRec);
            return MOS_RC__ERROR;
        }
        DwcConfigCacheDevice *pDev = &pRec->cache_devs[i];
        // Two numbers per device: ccd_kmd_handle is an id made here, new at each start, while
        // ccd_deviceKernelHandle is the device number found from the path.
        pDev->ccd_kmd_handle = fcache_GenerateDriverObjectId(pFcache);
        pDev->ccd_deviceKernelHandle = handle;
        memcpy(pDev->ccd_deviceName, path, FCACHE__PATH_LEN);
    }
    DwcConfigCachePoolParams *pParams = &pRec->pool_config_params;
    // The configuration holds the page size in KB and the driver takes bytes: 4 becomes 4096. The
    // statistics report KB again, so fcache_UpdateState stores them without converting.
    pParams->ccd_page_size = pConf->pageSize * 1024u;
    pParams->ccd_max_io_size = pConf->maxIoSize;
    pParams->ccd_opmode_override = fcache_RudToDriverOpmode(pConf->opmode);
    // The upper size bound is 2^32 pages. The cast must come before the shift, since shifting a
    // 32-bit value by 32 is undefined; with 4096-byte pages the result is 2^44 bytes.
    pParams->cpd_maxSize = (UINT64)pParams->ccd_page_size << 32;
    FCACHE_TRACE("fcache_SendStartCacheIoctl: cache_handle(%d), cache_name(%s), page_size(%d), max_io_size(%d), "
                 "opmode(%d), maxSize(%lu), num_devs(%d)",
                 pRec->cache_handle, pRec->cache_name, pParams->ccd_page_size, pParams->ccd_max_io_size,
                 pParams->ccd_opmode_override, (unsigned long)pParams->cpd_maxSize, pRec->num_devs);
    const Mos_RC rc = fcache_SendIoctl(pFcache, QCACHE_CMD__CONFIG_CACHE_POOL, pRec, sizeof(*pRec), nullptr);
    mos_MemFree(pRec);
    return rc;
}

// Works in three steps: copy the path under confFastlock, find the device number with no lock
// held, then store the result under the lock again. The cache named by driverCacheHandle has to be
// configured before, as the record refers to it.
static Mos_RC fcache_SendStartSourceIoctl(Fcache *pFcache, TgtDevId sourceDevId, UINT32 opmode)
{
    DwcIocmdEnableSource rec = {};
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        const FcacheSourceDev *pEntry = fcache_GetSourceDev(pFcache, sourceDevId, FALSE);
        if (pEntry == nullptr) {
            return MOS_RC__ERROR;
        }
        memcpy(rec.es_deviceName, pEntry->sourceDevPath, FCACHE__PATH_LEN);
    }
    const UINT64 handle = fcacheDrv_GetKernelHandle(rec.es_deviceName);
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        // The entry is looked up again because it may have been removed while the lock was
        // dropped. The number is stored even if it is FCACHE_DRV__NO_HANDLE, so that an old one is
        // not used for a later stop.
        FcacheSourceDev *pEntry = fcache_GetSourceDev(pFcache, sourceDevId, FALSE);
        if (pEntry != nullptr) {
            pEntry->fcacheDriverHandle = handle;
            if (handle == FCACHE_DRV__NO_HANDLE) {
                pEntry->fcacheErr |= FCACHE_ERR__DEVICE_DOES_NOT_EXIST;
            }
        }
    }
    if (handle == FCACHE_DRV__NO_HANDLE) {
        FCACHE_TRACE("fcache_SendStartSourceIoctl: get_kernel_handle_from_path failed for device %s!!!",
                     rec.es_deviceName);
        return MOS_RC__ERROR;
    }
    rec.es_kmdHandle = (INT32)fcache_GenerateDriverObjectId(pFcache);
    // This number is what fcache_SendStopSourceIoctl later uses to stop the source; es_kmdHandle
    // is a new id on each start and is not kept here.
    rec.es_devKernelHandle = handle;
    rec.es_cache_handle = (UINT32)pFcache->driverCacheHandle;
    rec.es_opmode_override = fcache_RudToDriverOpmode(opmode);
    return fcache_SendIoctl(pFcache, QCACHE_CMD__ENABLE_SOURCE, &rec, sizeof(rec), nullptr);
}

// ---- State from the statistics ----------------------------------------------------------

// The ids of what the statistics list, checked before anything is taken
// from them: the driver's counts must fit a configuration, every device
// must be of its kind and known here.
typedef struct _FcacheStatsIds {
    // Filled from the driver's counts before they are checked, so the counts may be used as loop
    // bounds only after fcache_CheckStats has returned TRUE.
    UINT32 numCacheDevs;
    UINT32 numSources;
    FcacheDevId cacheIds[FCACHE__MAX_CACHE_DEVS];
    TgtDevId sourceIds[FCACHE__MAX_SOURCES];
} FcacheStatsIds;

static BOOL fcache_CheckStats(Fcache *pFcache, const DwcIocmdCacheStats *pStats, FcacheStatsIds *pIds)
{
    pIds->numCacheDevs = pStats->number_cache_devs;
    pIds->numSources = pStats->number_sources;
    // The counts come from the driver and index fixed arrays here, so they are checked before any
    // device is read. One too many rejects the whole record rather than cutting the list short.
    if (pIds->numCacheDevs > FCACHE__MAX_CACHE_DEVS || pIds->numSources > FCACHE__MAX_SOURCES) {
        FCACHE_TRACE("fcache_UpdateState: statistics list %u cache devices and %u sources", pIds->numCacheDevs,
                     pIds->numSources);
        return FALSE;
    }
    for (UINT32 i = 0; i < pIds->numCacheDevs; i++) {
        const DwcPhysicalDeviceInfo *pInfo = &pStats->cache_dev_stats[i].cd_phys_dev_info;
        // An id of 0 means that no cache device here has this device number. Such a device, or one
        // of another type, fails the whole check.
        pIds->cacheIds[i] = contDev_GetTgtCacheDevIdFromDriverHandle(pFcache->pCont, pInfo->ds_devHandle);
        if (pInfo->ds_devType != QCACHE_DEV_TYPE__CACHE || pIds->cacheIds[i] == 0) {
            FCACHE_TRACE("fcache_UpdateCacheDevState: cache device %u of type %u, handle %lx unknown", i,
                         pInfo->ds_devType, (unsigned long)pInfo->ds_devHandle);
            return FALSE;
        }
    }
    const DwcSourceStats *pSources = pStats->source_dev_stats;
    for (UINT32 j = 0; j < pIds->numSources; j++) {
        const DwcPhysicalDeviceInfo *pInfo = &pSources[j].ss_phys_dev_info;
        TgtDevId id = fcache_GetTgtIdFromDriverHandle(pFcache, pInfo->ds_devHandle);
        // A source whose entry does not hold this device number is searched by its path instead.
        // This finds sources that the driver runs but whose number was not stored here;
        // fcache_UpdateSourceDevState then fills in the number if the entry has none.
        if (id == 0) {
            CHAR_A name[FCACHE__PATH_LEN] = {};
            // One byte less than the array is copied, so the name ends in a zero even if the
            // driver filled the whole field.
            memcpy(name, pInfo->ds_devName, FCACHE__PATH_LEN - 1);
            id = fcache_GetTgtIdFromPath(pFcache, name);
            if (id != 0) {
                FCACHE_TRACE("fcache_UpdateSourceDevState: found TgtId %lu for device name %s", (unsigned long)id,
                             name);
            }
        }
        if (pInfo->ds_devType != QCACHE_DEV_TYPE__SOURCE || id == 0) {
            FCACHE_TRACE("fcache_UpdateSourceDevState: source %u of type %u, handle %lx unknown", j,
                         pInfo->ds_devType, (unsigned long)pInfo->ds_devHandle);
            return FALSE;
        }
        pIds->sourceIds[j] = id;
    }
    return TRUE;
}

static void fcache_UpdatePoolCounters(Fcache *pFcache, const DwcIocmdCacheStats *pStats)
{
    const DwcCachePoolOnlyStats &s = pStats->cache_pool_only_stats;
    const DwcCommonLogicalCounters &l = s.common_logical_cntrs;
    RudTgtRsp_FcachePoolCounters &c = pFcache->poolCounters;
    c.maxIoSize = s.max_io_size_kb;
    c.pageSize = s.page_size_kb;
    c.opmode = fcache_DriverOpmodeToRud(l.dev_opmode);
    // The pool size is in KB, as the page size is: 4 KB pages and 1000 of them give 4000.
    c.poolSize = s.page_size_kb * s.cache_pages;
    c.numCacheDevs = pStats->number_cache_devs;
    c.numSrcDevs = pStats->number_sources;
    c.cachePages = s.cache_pages;
    c.pagesInuse = s.cache_pages_used;
    c.evictions = s.evictions;
    c.skippedMaxIoSize = s.skipped_max_io_size;
    c.readPendingG1sec = s.rd_pending_g1sec;
    c.readPendingG10milli = s.rd_pending_g10milli;
    c.readPendingG1milli = s.rd_pending_g1milli;
    c.readPendingG500micro = s.rd_pending_g500micro;
    c.writePendingG1sec = s.wr_pending_g1sec;
    c.writePendingG10milli = s.wr_pending_g10milli;
    c.writePendingG1milli = s.wr_pending_g1milli;
    c.writePendingG500micro = s.wr_pending_g500micro;
    c.ioTimeG1min = s.io_time_g_dwc_max_io_time;
    c.lockTimeG1sec = s.lock_time_g1sec;
    c.suspendedRequests = s.suspended_requests;
    c.suspendedRequestsMax = s.suspended_requests_max;
    c.suspendedRequestsRredundantSearches = s.suspended_requests_redundant_searches;
    c.iosOutstanding = l.ios_outstanding;
    c.readsPending = l.cur_rdpending;
    c.writePending = l.cur_wrpending;
    c.readHit = l.read_hit;
    c.readMiss = l.read_miss;
    c.writeHit = l.write_hit;
    c.writeMiss = l.write_miss;
    c.numOfDriverThreads = s.io_workers;
    c.lowResourcesInitiatedPassthroughMode = s.is_special_passthrough_mode;
    c.isEmergencyPoolInuse = s.is_emergency_pool_inuse;
    c.continuousMem = s.continuous_mem;
    c.sourceIdMismatch = s.source_id_mismatch;
    // The driver's own pass-through for lack of resources is raised as an error on each statistics
    // read while it lasts. fcache_ClearReported removes the bit after a report, so a lasting
    // condition is reported again on a later pass.
    if (s.is_special_passthrough_mode != 0) {
        pFcache->globalCacheErrors |= FCACHE_ERR__LOW_RESOURCES;
        pFcache->bInErrorState = TRUE;
    }
}

static void fcache_UpdateCacheDevState(Fcache *pFcache, const DwcCacheDevStats *pStats, FcacheDevId id)
{
    ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, id);
    if (pDev == nullptr) {
        return; // removed since the check; the next statistics will not list it
    }
    const DwcDeviceCntrs &d = pStats->cd_device_cntrs;
    const DwcCacheCntrs &p = pStats->cd_perf_counters;
    {
        // Taken with confFastlock already held. fcache_ClearReported nests the two in the same
        // order, and other code must keep to it or the two could wait for each other.
        MosFastlockGuard guard(&pDev->fastLock);
        FcacheFlashDev &data = pDev->cacheDevData;
        if (data.fcacheDriverHandle == FCACHE_DRV__NO_HANDLE) {
            data.fcacheDriverHandle = pStats->cd_phys_dev_info.ds_devHandle;
            FCACHE_TRACE("fcache_UpdateCacheDevState: setting for TgtCacheDevId %lu, device name %s, "
                         "fcacheDriverHandle=%lu",
                         (unsigned long)id, data.cacheDevPath, (unsigned long)data.fcacheDriverHandle);
        }
        RudTgtRsp_FcacheDevCounters &c = data.fcacheCacheDevCounters;
        // Saved before the counters are overwritten: the driver's count is a running total, and
        // the new errors show only against the previous value.
        const UINT64 prevIoErrors = c.ioErrors;
        c.tgtCacheDevId = id;
        c.readsReceived = d.reads_received;
        c.writesReceived = d.writes_received;
        c.inflightReads = d.inflight_reads;
        c.inflightWrites = d.inflight_writes;
        // Copies the time buckets as one block, starting at readTimeG500milli and running over the
        // fields after it. The order of those fields must match the driver's array.
        memcpy(&c.readTimeG500milli, d.rdwr_time_buckets, sizeof(d.rdwr_time_buckets));
        c.avgRdTime = d.avg_rd_time;
        c.avgWrTime = d.avg_wr_time;
        c.ioErrors = d.io_errors;
        c.monitorErrOutstandingLimit = p.monitor_err_outstanding_limit;
        c.monitorErrStuckIo = p.monitor_err_stuck_io;
        data.devSize = pStats->cd_phys_dev_info.ds_size;
        UINT32 err = 0;
        err |= p.monitor_err_outstanding_limit != 0 ? FCACHE_ERR__HEAVY_LOAD_CACHE_SKIP : 0;
        err |= p.monitor_err_stuck_io != 0 ? FCACHE_ERR__STUCK_IO : 0;
        // Only a changed, non-zero total counts as a new error: from 5 to 7 sets the bit, 7 and
        // again 7 does not, and a reset to 0 does not either.
        err |= d.io_errors != 0 && d.io_errors != prevIoErrors ? FCACHE_ERR__CARD_IO_ERROR : 0;
        if (err != 0) {
            data.fcacheErr |= err;
            pFcache->bInErrorState = TRUE;
        }
    }
    cont_ReleaseFcacheCacheDev(pFcache->pCont, id);
}
// Guards the block copy of the time buckets: seven counters must lie between readTimeG500milli and
// writeTimeG1min. A field added or moved in between breaks the build here instead of shifting
// values at run time.
static_assert(offsetof(RudTgtRsp_FcacheDevCounters, writeTimeG1min) - offsetof(RudTgtRsp_FcacheDevCounters,
                                                                               readTimeG500milli) ==
              7 * sizeof(UINT64));

static void fcache_UpdateSourceDevState(Fcache *pFcache, const DwcSourceStats *pStats, TgtDevId id)
{
    MosFastlockGuard guard(&pFcache->sourceDevArrfFastlock);
    FcacheSourceDev *pEntry = fcache_FindSourceDevLocked(pFcache, id);
    // fcache_CheckStats found this source under the same hold of confFastlock, and the monitor
    // removes entries under that lock as well, so the entry must still be there.
    MOS_ASSERT_DESC(pEntry != nullptr, "source entry gone under confFastlock");
    if (pEntry->fcacheDriverHandle == FCACHE_DRV__NO_HANDLE) {
        pEntry->fcacheDriverHandle = pStats->ss_phys_dev_info.ds_devHandle;
    }
    const DwcDeviceCntrs &d = pStats->ss_device_cntrs;
    const DwcSourceCntrs &s = pStats->ss_perf_counters;
    TgtFcacheSourceDeviceCounters &c = pEntry->fcacheSourceDevCounters;
    c.opmode = fcache_DriverOpmodeToRud(s.common_logical_cntrs.dev_opmode);
    c.readsReceived = d.reads_received;
    c.writesReceived = d.writes_received;
    c.ioErrors = d.io_errors;
    c.avgRdTime = d.avg_rd_time;
    c.avgWrTime = d.avg_wr_time;
    c.downReads = s.down_reads;
    c.downWrites = s.down_writes;
    c.iosOutstanding = s.common_logical_cntrs.ios_outstanding;
    c.readsPending = s.common_logical_cntrs.cur_rdpending;
    c.writePending = s.common_logical_cntrs.cur_wrpending;
    c.readHit = s.common_logical_cntrs.read_hit;
    c.readMiss = s.common_logical_cntrs.read_miss;
    c.writeHit = s.common_logical_cntrs.write_hit;
    c.writeMiss = s.common_logical_cntrs.write_miss;
    c.readsFromCache = s.reads_from_cache;
    memcpy(c.skip, s.skip, sizeof(c.skip));
}

// The state from the statistics in the buffer, with confFastlock held:
// MOS_RC__ERROR (nothing changed) when they cannot be trusted.
static Mos_RC fcache_UpdateState(Fcache *pFcache)
{
    const DwcIocmdCacheStats *pStats = fcache_StatsRecord(pFcache);
    FcacheStatsIds ids = {};
    // Everything is checked before the first write, so a record that fails at its last source
    // leaves the counters, the devices and lastKnownConf as they were.
    if (!fcache_CheckStats(pFcache, pStats, &ids)) {
        return MOS_RC__ERROR;
    }
    fcache_UpdatePoolCounters(pFcache, pStats);
    const DwcCachePoolOnlyStats &s = pStats->cache_pool_only_stats;
    Fcache_conf &known = pFcache->lastKnownConf;
    // Takes devices, sources, sizes and mode but leaves cachConfId and sourceConfId alone, since
    // the driver does not know them. They still name the last configuration found running, which
    // fcache_CheckConsistency needs to go back to.
    known.sourceConf.sourceDevListSize = ids.numSources;
    known.cachConf.cacheObjDevListSize = ids.numCacheDevs;
    known.cachConf.maxIoSize = (UINT32)s.max_io_size_kb;
    known.cachConf.opmode = fcache_DriverOpmodeToRud(s.common_logical_cntrs.dev_opmode);
    known.cachConf.pageSize = (UINT32)s.page_size_kb;
    // The lists are cleared first so that a shorter list leaves no ids of the former one behind
    // its end: after {5, 9} a list of one device reads {5, 0}.
    memset(known.cachConf.cacheDevList, 0, sizeof(known.cachConf.cacheDevList));
    memset(known.sourceConf.sourceDevList, 0, sizeof(known.sourceConf.sourceDevList));
    for (UINT32 i = 0; i < ids.numCacheDevs; i++) {
        fcache_UpdateCacheDevState(pFcache, &pStats->cache_dev_stats[i], ids.cacheIds[i]);
        known.cachConf.cacheDevList[i] = ids.cacheIds[i];
    }
    for (UINT32 j = 0; j < ids.numSources; j++) {
        fcache_UpdateSourceDevState(pFcache, &pStats->source_dev_stats[j], ids.sourceIds[j]);
        known.sourceConf.sourceDevList[j] = ids.sourceIds[j];
    }
    return MOS_RC__SUCCESS;
}

// Statistics read and taken as the state.
static Mos_RC fcache_ReadState(Fcache *pFcache)
{
    // The query can sleep and so runs without the lock; the taking of the state needs the lock. A
    // caller that must check the result under the same hold, as fcache_PassEnabled does, calls the
    // two steps itself.
    Mos_RC rc = fcache_SendWaitingQueryIoctl(pFcache);
    if (rc == MOS_RC__SUCCESS) {
        MosFastlockGuard guard(&pFcache->confFastlock);
        rc = fcache_UpdateState(pFcache);
    }
    return rc;
}

// ---- Error report -----------------------------------------------------------------------

static void fcache_BuildErrReport(Fcache *pFcache, RudTgtReq_UpdateFcacheError *pRec)
{
    // The zeroed record also sets both list sizes to 0, and these serve as the next free index
    // below. Devices without an error take no slot, so the lists are dense.
    memset(pRec, 0, sizeof(*pRec));
    pRec->sourceTgtId = cont_GetTgtId(pFcache->pCont);
    MosFastlockGuard guard(&pFcache->confFastlock);
    pRec->globalCacheErrors = pFcache->globalCacheErrors;
    const Fcache_cacheConf &cache = pFcache->conf.cachConf;
    for (UINT32 i = 0; i < cache.cacheObjDevListSize; i++) {
        ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, cache.cacheDevList[i]);
        if (pDev == nullptr) {
            continue;
        }
        FcacheFlashDev data;
        contFcacheDev_GetData(pDev, &data);
        cont_ReleaseFcacheCacheDev(pFcache->pCont, cache.cacheDevList[i]);
        if (data.fcacheErr != 0) {
            pRec->cacheDevErr[pRec->cacheDevErrListSize++] = {cache.cacheDevList[i], data.fcacheErr};
        }
    }
    const Fcache_sourceConf &src = pFcache->conf.sourceConf;
    // The list lock is nested inside confFastlock, as elsewhere. With it held, the entry must be
    // found by fcache_FindSourceDevLocked, because fcache_GetSourceDev would take the same lock
    // again.
    MosFastlockGuard srcGuard(&pFcache->sourceDevArrfFastlock);
    for (UINT32 j = 0; j < src.sourceDevListSize; j++) {
        const FcacheSourceDev *pEntry = fcache_FindSourceDevLocked(pFcache, src.sourceDevList[j]);
        if (pEntry != nullptr && pEntry->fcacheErr != 0) {
            pRec->sourceDevErr[pRec->sourceDevErrListSize++] = {src.sourceDevList[j], pEntry->fcacheErr};
        }
    }
}

// The reported bits are cleared once the manager has accepted the report.
static void fcache_ClearReported(Fcache *pFcache, const RudTgtReq_UpdateFcacheError *pRec)
{
    MosFastlockGuard guard(&pFcache->confFastlock);
    // Clears just the bits that were in the report: if 0x1 was reported and 0x4 was set while the
    // request was under way, 0x5 becomes 0x4. The device and source errors below are treated the
    // same way.
    pFcache->globalCacheErrors &= ~pRec->globalCacheErrors;
    pFcache->bInErrorState = FALSE;
    for (UINT32 i = 0; i < pRec->cacheDevErrListSize; i++) {
        ContFcacheDev *pDev = cont_AcquireFcacheCacheDev(pFcache->pCont, pRec->cacheDevErr[i].devId);
        if (pDev != nullptr) {
            {
                MosFastlockGuard devGuard(&pDev->fastLock);
                pDev->cacheDevData.fcacheErr &= ~pRec->cacheDevErr[i].err;
            }
            cont_ReleaseFcacheCacheDev(pFcache->pCont, pRec->cacheDevErr[i].devId);
        }
    }
    MosFastlockGuard srcGuard(&pFcache->sourceDevArrfFastlock);
    for (UINT32 j = 0; j < pRec->sourceDevErrListSize; j++) {
        FcacheSourceDev *pEntry = fcache_FindSourceDevLocked(pFcache, pRec->sourceDevErr[j].devId);
        if (pEntry != nullptr) {
            pEntry->fcacheErr &= ~pRec->sourceDevErr[j].err;
        }
    }
}

// Builds the report, sends it and clears what it contained. The request goes out with no lock
// held, which is why the record is a copy and why clearing has to compare bits.
static Mos_RC fcache_SendErrNotification(Fcache *pFcache)
{
    RudTgtReq_UpdateFcacheError *pRec =
        static_cast<RudTgtReq_UpdateFcacheError *>(MOS_MEM_MALLOC(sizeof(RudTgtReq_UpdateFcacheError)));
    fcache_BuildErrReport(pFcache, pRec);
    Mos_RC rc = contRud_SendRequest(pFcache->pCont, RUD_MSG_TYPE__UPDATE_FCACHE_ERROR, FCACHE__RUD_RECV_GROUP, pRec,
                                    sizeof(*pRec));
    // These three codes mean that the manager did not take the report. They are returned as
    // MOS_RC__TIMEOUT, and the error bits and bInErrorState stay, so a later pass sends them
    // again. Any other code counts as an answer and clears what was reported.
    if (rc == MOS_RC__ERROR || rc == MOS_RC__RETRY || rc == MOS_RC__TIMEOUT) {
        FCACHE_TRACE("fcache_sendErrNotification: contRud_SendRequest rc is %s", mosRC_GetStr(rc));
        rc = MOS_RC__TIMEOUT;
    } else {
        fcache_ClearReported(pFcache, pRec);
    }
    mos_MemFree(pRec);
    return rc;
}

static void fcache_ReportIfInError(Fcache *pFcache)
{
    // The flag is copied out because sending takes confFastlock again and waits for the manager,
    // neither of which can be done with the lock held.
    BOOL bInError = FALSE;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        bInError = pFcache->bInErrorState;
    }
    if (bInError) {
        (void)fcache_SendErrNotification(pFcache);
    }
}

// ---- Enabling -------------------------------------------------------------------------------

// Stops every source and the cache that the statistics in the buffer list.
static Mos_RC fcache_StopListed(Fcache *pFcache)
{
    const DwcIocmdCacheStats *pStats = fcache_StatsRecord(pFcache);
    const UINT32 numCacheDevs = pStats->number_cache_devs;
    const UINT32 numSources = pStats->number_sources;
    // The counts are checked here as well, since this runs before fcache_CheckStats, and
    // numSources bounds the writes into handles below.
    if (numCacheDevs > FCACHE__MAX_CACHE_DEVS || numSources > FCACHE__MAX_SOURCES) {
        FCACHE_TRACE("fcache_CacheStateInit: statistics list %u cache devices and %u sources", numCacheDevs,
                     numSources);
        return MOS_RC__ERROR;
    }
    UINT64 handles[FCACHE__MAX_SOURCES];
    for (UINT32 j = 0; j < numSources; j++) {
        handles[j] = pStats->source_dev_stats[j].ss_phys_dev_info.ds_devHandle;
    }
    // Sources are stopped by device number, because those left by an earlier process may have no
    // entry here, and before the cache they belong to. The first refusal ends the work and with it
    // the enabling.
    for (UINT32 j = 0; j < numSources; j++) {
        if (fcache_SendStopSourceIoctlByKernelHandle(pFcache, handles[j]) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("fcache_CacheStateInit: driver refused to stop source %lx", (unsigned long)handles[j]);
            return MOS_RC__ERROR;
        }
    }
    if (numCacheDevs != 0 && fcache_SendStopCacheIoctl(pFcache) != MOS_RC__SUCCESS) {
        FCACHE_TRACE("fcache_CacheStateInit: driver refused to stop the cache");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Steps 4 and 5 of enabling: which of target and current the monitor applies.
static void fcache_AdoptTargetIds(Fcache *pFcache)
{
    // Runs with conf just set to what the driver reports. An id of 0 in the target means that the
    // manager has given no configuration of that part.
    Fcache_conf &target = pFcache->targetConf;
    Fcache_conf &conf = pFcache->conf;
    Fcache_conf &known = pFcache->lastKnownConf;
    if (target.cachConfId != 0) {
        // The driver already runs what is wanted, so the target's id is adopted and the monitor
        // sees nothing to do. Otherwise the ids are left as they are, and where they differ the
        // next pass applies the target.
        if (fcache_CacheConfigurationEqual(&target.cachConf, &conf.cachConf)) {
            conf.cachConfId = known.cachConfId = target.cachConfId;
        }
    } else {
        // Without a wanted cache configuration the current one becomes the target, with equal ids,
        // so that the monitor does not replace it with an empty one.
        target.cachConf = conf.cachConf;
        target.cachConfId = conf.cachConfId;
    }
    if (target.sourceConfId == 0) {
        target.sourceConf = conf.sourceConf;
        target.sourceConfId = conf.sourceConfId;
    } else if (fcache_SourceConfigurationEqual(&target.sourceConf, &conf.sourceConf)) {
        conf.sourceConfId = known.sourceConfId = target.sourceConfId;
    } else {
        // The sources differ although the ids may be the same, as after a disable and a new enable
        // with unchanged sources. With 7 on both sides the target becomes 8, and that difference
        // makes the next pass apply the sources.
        target.sourceConfId++;
    }
}

// Opens the driver, checks its interface version, stops what it still runs and takes the resulting
// state as the current configuration. On an error it returns with whatever is open left open;
// fcache_CacheEnable closes it.
static Mos_RC fcache_CacheStateInit(Fcache *pFcache)
{
    if (!pFcache->bHandleFileValid) {
        FCACHE_TRACE("fcache_CacheStateInit: no driver cache handle in %s", FCACHE__HANDLE_FILE);
        return MOS_RC__ERROR;
    }
    pFcache->driverControlFileHandle = fcacheDrv_Open(pFcache->cacheDriverPath);
    if (pFcache->driverControlFileHandle < 0) {
        FCACHE_TRACE("fcache_CacheStateInit: mos_DevOpen(%s) Failed", pFcache->cacheDriverPath);
        return MOS_RC__FCACHE_INVALID_DRIVER_PATH;
    }
    // The record starts zeroed and the ioctl's own result is ignored: the version found in it
    // decides. The check comes before any command whose record layout depends on the version.
    DwcIocmdGetDriverIoctlVersion version = {};
    (void)fcache_SendIoctl(pFcache, QCACHE_CMD__GET_IOCTL_VERSION, &version, sizeof(version), nullptr);
    if (version.ioctl_version != QCACHE_IOCTL__VERSION) {
        FCACHE_TRACE("fcache_CacheStateInit: driver ioctl version %lu", (unsigned long)version.ioctl_version);
        return MOS_RC__FCACHE_API_VERSION_MISMATCH;
    }
    // What an earlier process left running is stopped before this one
    // drives the cache; a driver that will not stop it is not driven.
    if (fcache_SendWaitingQueryIoctl(pFcache) != MOS_RC__SUCCESS || fcache_StopListed(pFcache) != MOS_RC__SUCCESS ||
        fcache_ReadState(pFcache) != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    MosFastlockGuard guard(&pFcache->confFastlock);
    // Copies the ids along with the contents. After an earlier stop these are the ids that
    // fcache_PassEnabled put into lastKnownConf, and fcache_AdoptTargetIds compares the target
    // with them.
    pFcache->conf = pFcache->lastKnownConf;
    fcache_AdoptTargetIds(pFcache);
    return MOS_RC__SUCCESS;
}

// Gives back the control file and the statistics buffer together. Both fields return to their
// unopened values, so a later enable opens the driver and allocates the buffer again.
static void fcache_CloseDriver(Fcache *pFcache)
{
    fcacheDrv_Close(pFcache->driverControlFileHandle);
    pFcache->driverControlFileHandle = -1;
    if (pFcache->pIocmd != nullptr) {
        mos_MemFree(pFcache->pIocmd);
        pFcache->pIocmd = nullptr;
    }
}

// bEnable is set only after the whole set-up has succeeded; on a failure the driver is closed and
// the flag keeps its value. The caller must not hold confFastlock, since the set-up sends ioctls
// and takes that lock itself.
Mos_RC fcache_CacheEnable(Fcache *pFcache)
{
    const Mos_RC rc = fcache_CacheStateInit(pFcache);
    if (rc != MOS_RC__SUCCESS) {
        FCACHE_TRACE("fcache_CacheEnable: fcache_CacheStateInit Failed");
        fcache_CloseDriver(pFcache);
        return rc;
    }
    MosFastlockGuard guard(&pFcache->confFastlock);
    pFcache->bEnable = TRUE;
    // Signalled under confFastlock: the monitor tests bEnable and starts to wait under the same
    // lock, so the wake-up cannot fall between its test and its wait.
    fcache_SignalMonitor(pFcache);
    return MOS_RC__SUCCESS;
}

void fcache_CacheDisable(Fcache *pFcache)
{
    {
        // The flag goes first and the driver is closed after it, so whoever sees bEnable set under
        // the lock does not find the closing already begun.
        MosFastlockGuard guard(&pFcache->confFastlock);
        pFcache->bEnable = FALSE;
    }
    MOS_ASSERT_DESC(pFcache->pIocmd != nullptr, "enabled cache without a statistics buffer");
    fcache_CloseDriver(pFcache);
}

// ---- The monitor ------------------------------------------------------------------------------

static BOOL fcache_StopRunning(Fcache *pFcache, const Fcache_conf *pKnown)
{
    // A failed stop does not end the loop: the other sources and the cache are still tried. The
    // result is TRUE only if all of them stopped, and just then may the caller start the new
    // configuration.
    BOOL bStopped = TRUE;
    for (UINT32 j = 0; j < pKnown->sourceConf.sourceDevListSize; j++) {
        if (fcache_SendStopSourceIoctl(pFcache, pKnown->sourceConf.sourceDevList[j]) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("Failed to stop source device %016lx", (unsigned long)pKnown->sourceConf.sourceDevList[j]);
            bStopped = FALSE;
        }
    }
    if (fcache_CacheRuns(&pKnown->cachConf) && fcache_SendStopCacheIoctl(pFcache) != MOS_RC__SUCCESS) {
        FCACHE_TRACE("Failed to stop cache");
        bStopped = FALSE;
    }
    return bStopped;
}

static void fcache_StartAll(Fcache *pFcache, const Fcache_conf *pConf)
{
    // The cache comes first, because each source is enabled for the cache's handle; without it no
    // source is started.
    if (fcache_SendStartCacheIoctl(pFcache, &pConf->cachConf) != MOS_RC__SUCCESS) {
        FCACHE_TRACE("Failed to start cache");
        return;
    }
    for (UINT32 j = 0; j < pConf->sourceConf.sourceDevListSize; j++) {
        const TgtDevId id = pConf->sourceConf.sourceDevList[j];
        // The first source that fails ends the start. The sources left out are missing from the
        // next statistics, so fcache_CheckConsistency finds the difference and the target is
        // applied again.
        if (fcache_SendStartSourceIoctl(pFcache, id, pConf->cachConf.opmode) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("Failed to start source device %016lx", (unsigned long)id);
            return;
        }
    }
}

static void fcache_ApplySourceConf(Fcache *pFcache, const Fcache_conf *pConf, const Fcache_conf *pKnown)
{
    // Sends commands for the differences alone. With sources {1, 2} running and {2, 3} wanted, 1
    // is stopped and 3 started, while 2 keeps running throughout. A failure is traced and the rest
    // goes on; the statistics show later what really runs.
    const Fcache_sourceConf &want = pConf->sourceConf;
    const Fcache_sourceConf &have = pKnown->sourceConf;
    for (UINT32 j = 0; j < have.sourceDevListSize; j++) {
        if (!fcache_InSources(have.sourceDevList[j], &want) &&
            fcache_SendStopSourceIoctl(pFcache, have.sourceDevList[j]) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("Failed to stop source device %016lx", (unsigned long)have.sourceDevList[j]);
        }
    }
    for (UINT32 j = 0; j < want.sourceDevListSize; j++) {
        if (!fcache_InSources(want.sourceDevList[j], &have) &&
            fcache_SendStartSourceIoctl(pFcache, want.sourceDevList[j], pConf->cachConf.opmode) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("Failed to start source device %016lx", (unsigned long)want.sourceDevList[j]);
        }
    }
}

// After the commands: what the driver reports is what runs; a part that
// differs from the current configuration is reverted to it (the target
// stays, so the next pass applies it again) and reported.
static void fcache_CheckConsistency(Fcache *pFcache)
{
    Fcache_conf &conf = pFcache->conf;
    Fcache_conf &known = pFcache->lastKnownConf;
    if (!fcache_CacheConfigurationEqual(&conf.cachConf, &known.cachConf)) {
        pFcache->bInErrorState = TRUE;
        pFcache->globalCacheErrors |= FCACHE_ERR__INCONSISTENT_CACHE_CONFIGURATION;
        FCACHE_TRACE("fcache_PeriodicMonitor: inconsistent cache configuration, revert cachConfId to %d!!! "
                     "(devices %u mode %u, driver %u mode %u)",
                     known.cachConfId, conf.cachConf.cacheObjDevListSize, conf.cachConf.opmode,
                     known.cachConf.cacheObjDevListSize, known.cachConf.opmode);
        // Going back restores the old id too. If the target and conf are 8 and the last one found
        // running was 7, conf becomes 7, differs from the target again, and the next pass loads
        // and applies 8 once more.
        conf.cachConf = known.cachConf;
        conf.cachConfId = known.cachConfId;
    }
    if (!fcache_SourceConfigurationEqual(&conf.sourceConf, &known.sourceConf)) {
        pFcache->bInErrorState = TRUE;
        pFcache->globalCacheErrors |= FCACHE_ERR__INCONSISTENT_SOURCE_CONFIGURATION;
        FCACHE_TRACE("fcache_PeriodicMonitor: inconsistent source configuration, revert cachConfId to %d!!! "
                     "(sources %u, driver %u)",
                     known.sourceConfId, conf.sourceConf.sourceDevListSize, known.sourceConf.sourceDevListSize);
        conf.sourceConf = known.sourceConf;
        conf.sourceConfId = known.sourceConfId;
    }
    // Where conf matched the driver, its new id becomes the one to go back to from now on; where
    // it was reverted, both are equal already.
    known.cachConfId = conf.cachConfId;
    known.sourceConfId = conf.sourceConfId;
}

// Step 3 of a pass on an enabled cache; TRUE when the cache is to be stopped.
static BOOL fcache_PassEnabled(Fcache *pFcache, BOOL bNewCache, BOOL bNewSource)
{
    MOS_ASSERT_DESC(pFcache->pIocmd != nullptr && pFcache->driverControlFileHandle >= 0,
                    "enabled cache without its driver");
    // Local copies let the commands run without the lock. conf is what the caller has just loaded,
    // known what the driver last reported, and the difference between them decides what is sent.
    Fcache_conf conf;
    Fcache_conf known;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        conf = pFcache->conf;
        known = pFcache->lastKnownConf;
    }
    if (bNewCache) {
        FCACHE_TRACE("fcache_PeriodicMonitor: new cache configuration, send ioctl");
        // If something would not stop, nothing new is started. The pass goes on to the statistics,
        // which still show the old configuration, and the mismatch leads to a revert and an error
        // report.
        if (fcache_StopRunning(pFcache, &known)) {
            if (!fcache_CacheRuns(&conf.cachConf)) {
                FCACHE_TRACE("stop %d cache devices: ", known.cachConf.cacheObjDevListSize);
                FCACHE_TRACE("fcache_PeriodicMonitor: cache should be stopped");
                {
                    MosFastlockGuard guard(&pFcache->confFastlock);
                    // Sets the recorded sources to the configured ones in case the statistics
                    // below fail; if they succeed, the driver's list replaces this one.
                    pFcache->lastKnownConf.sourceConf = conf.sourceConf;
                }
                if (fcache_ReadState(pFcache) != MOS_RC__SUCCESS) {
                    FCACHE_TRACE("fcache_PeriodicMonitor: statistics of the stopped cache not taken");
                }
                {
                    MosFastlockGuard guard(&pFcache->confFastlock);
                    // Records the stop as done under its ids. A later enable copies lastKnownConf
                    // into conf, ids included, and decides from them what still has to be applied.
                    pFcache->lastKnownConf.cachConfId = pFcache->conf.cachConfId;
                    pFcache->lastKnownConf.sourceConfId = pFcache->conf.sourceConfId;
                }
                fcache_ReportIfInError(pFcache);
                // The driver is still open at this point. fcache_MonitorPass closes it after
                // removing the unused devices, as its last work before it ends the busy mark.
                return TRUE;
            }
            fcache_StartAll(pFcache, &conf);
        }
    } else if (bNewSource) {
        // Reached only when the cache configuration is unchanged. A new cache configuration
        // restarts everything, sources included, so a source change in the same pass needs no
        // separate step.
        FCACHE_TRACE("fcache_PeriodicMonitor: new source configuration, send ioctl");
        fcache_ApplySourceConf(pFcache, &conf, &known);
    }
    if (fcache_SendWaitingQueryIoctl(pFcache) != MOS_RC__SUCCESS) {
        FCACHE_TRACE("fcache_PeriodicMonitor: statistics failed, next pass in 4 s");
        return FALSE;
    }
    {
        // Taking the state and comparing it share one hold of the lock, so a reader does not see
        // the driver's new state next to a configuration that is about to be reverted. This also
        // runs with nothing new, which finds changes in the driver itself.
        MosFastlockGuard guard(&pFcache->confFastlock);
        if (fcache_UpdateState(pFcache) != MOS_RC__SUCCESS) {
            FCACHE_TRACE("fcache_PeriodicMonitor: statistics not trusted, next pass in 4 s");
            return FALSE;
        }
        fcache_CheckConsistency(pFcache);
    }
    fcache_ReportIfInError(pFcache);
    return FALSE;
}

// One pass, marked busy by the caller.
static void fcache_MonitorPass(Fcache *pFcache)
{
    // Held for the whole pass, across ioctls, sleeps and the report to the manager, while
    // confFastlock is taken only for short copies. The mutex is a uthread wait and so is acquired
    // before any fast lock.
    mosUmtMutex_Acquire(&pFcache->confMutex);
    BOOL bNewCache = FALSE;
    BOOL bNewSource = FALSE;
    BOOL bEnable = FALSE;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        Fcache_conf &target = pFcache->targetConf;
        Fcache_conf &conf = pFcache->conf;
        // Any difference of the ids loads the part, not just a higher id, which is what lets a
        // reverted configuration be loaded again. Cache and sources are handled apart, so one can
        // change without the other.
        if (target.cachConfId != conf.cachConfId) {
            conf.cachConf = target.cachConf;
            conf.cachConfId = target.cachConfId;
            bNewCache = TRUE;
            FCACHE_TRACE("fcache_LoadNewConf: set cacheConfId(%d)", conf.cachConfId);
        }
        if (target.sourceConfId != conf.sourceConfId) {
            conf.sourceConf = target.sourceConf;
            conf.sourceConfId = target.sourceConfId;
            bNewSource = TRUE;
            FCACHE_TRACE("fcache_LoadNewConf: set sourceConfId(%d)", conf.sourceConfId);
        }
        bEnable = pFcache->bEnable;
    }
    // On a disabled cache the new configuration is loaded but no command is sent; the right-hand
    // side is not even called.
    const BOOL bStopCache = bEnable && fcache_PassEnabled(pFcache, bNewCache, bNewSource);
    BOOL bSettled = FALSE;
    Fcache_cacheConf cache;
    {
        MosFastlockGuard guard(&pFcache->confFastlock);
        // Asked again after the commands, because a revert or a target that arrived meanwhile
        // makes the ids differ. Removing devices then could take away some that the target needs
        // but conf does not list.
        bSettled = fcache_IsSettledLocked(pFcache);
        cache = pFcache->conf.cachConf;
    }
    if (bNewCache && bSettled) {
        // Keeps users of the cache device list out while objects are removed. The lock can wait,
        // so it is taken outside confFastlock, and the removal works from the local copy of the
        // list.
        mosUmtRWLock_AcquireWriteLock(&pFcache->cacheDevRwLock);
        contFcacheDevMngr_RemUnusedCacheDev(pFcache->pCont, cache.cacheDevList,
                                            std::min<UINT32>(cache.cacheObjDevListSize, FCACHE__MAX_CACHE_DEVS));
        mosUmtRWLock_ReleaseWriteLock(&pFcache->cacheDevRwLock);
    }
    if (bNewSource && bSettled) {
        // confFastlock is held around the removal because other code uses entries found by
        // fcache_GetSourceDev under that lock alone.
        MosFastlockGuard guard(&pFcache->confFastlock);
        fcache_RemUnusedSourceDev(pFcache);
    }
    if (bStopCache) {
        FCACHE_TRACE("fcache_PeriodicMonitor: before cache disable currSrcConfId(%d), numOfSourceDevices(%d)",
                     pFcache->conf.sourceConfId, pFcache->conf.sourceConf.sourceDevListSize);
        fcache_CacheDisable(pFcache);
    }
    {
        // The busy mark ends under confFastlock, where the monitor tests it, and before the mutex
        // is released.
        MosFastlockGuard guard(&pFcache->confFastlock);
        pFcache->bConfBusy = FALSE;
    }
    mosUmtMutex_Release(&pFcache->confMutex);
}

// Runs for the life of the process, one pass per round. While the cache is enabled or a target is
// not yet applied it works on a timer, which also repeats what failed; when disabled and settled
// it waits to be signalled.
static void fcache_PeriodicMonitor(void *pArg)
{
    Fcache *pFcache = static_cast<Fcache *>(pArg);
    for (;;) {
        mosFastlock_Acquire(&pFcache->confFastlock);
        if (pFcache->bEnable || !fcache_IsSettledLocked(pFcache)) {
            // The sleep is taken without the fast lock: requests and the
            // counter queries take it meanwhile.
            mosFastlock_Release(&pFcache->confFastlock);
            mosUmt_SleepByQ(FCACHE__MONITOR_QUEUE);
            mosFastlock_Acquire(&pFcache->confFastlock);
            // Somebody else marked the configuration busy during the sleep. The round is given up
            // without a pass, and the next one tests again after another sleep.
            if (pFcache->bConfBusy) {
                mosFastlock_Release(&pFcache->confFastlock);
                continue;
            }
        } else {
            (void)mosUmtCond_Wait(&pFcache->periodicMonitorCond, &pFcache->confFastlock);
            MOS_ASSERT_DESC(!pFcache->bConfBusy, "monitor woken during a pass");
        }
        // Set under the same hold of the lock that found it clear, so two users cannot both mark
        // the configuration busy. fcache_MonitorPass clears it.
        pFcache->bConfBusy = TRUE;
        mosFastlock_Release(&pFcache->confFastlock);
        fcache_MonitorPass(pFcache);
    }
}

// ---- Start-up -----------------------------------------------------------------------------

// The handle file's first characters: a number, decimal or 0x-hex.
static void fcache_ReadHandleFile(Fcache *pFcache)
{
    // The defaults stand if the file cannot be opened: the default handle, taken as valid. A file
    // that can be opened but holds no usable number clears bHandleFileValid instead, and
    // fcache_CacheStateInit then refuses to enable.
    pFcache->driverCacheHandle = FCACHE__DEFAULT_CACHE_HANDLE;
    pFcache->bHandleFileValid = TRUE;
    const int fd = open(FCACHE__HANDLE_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FCACHE_TRACE("file %s doesn't exists, function returns 100", FCACHE__HANDLE_FILE);
        return;
    }
    CHAR_A text[FCACHE__HANDLE_FILE_CHARS + 1] = {};
    // The array is one longer than what is read and starts zeroed. A failed read gives -1, which
    // becomes length 0 below and ends as an illegal handle, the same as an empty file.
    const ssize_t n = read(fd, text, FCACHE__HANDLE_FILE_CHARS);
    close(fd);
    UINT32 len = n > 0 ? (UINT32)n : 0;
    // Trailing line ends and blanks are dropped before the conversion: the four characters
    // "12\\r\\n" leave a length of 2 and give 12. Leading ones are not removed.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' ' || text[len - 1] == '\r')) {
        len--;
    }
    const UINT64 handle = len != 0 && text[0] != '-' ? mosStrToUll(text, len) : MOS_STR_TO_ULL__ILLEGAL;
    // The upper limit keeps handle * FCACHE__OBJECT_IDS_PER_HANDLE, the base of the object ids,
    // within 32 bits, since fcache_GenerateDriverObjectId returns a UINT32.
    if (handle == MOS_STR_TO_ULL__ILLEGAL || handle > UINT32_MAX / FCACHE__OBJECT_IDS_PER_HANDLE) {
        FCACHE_TRACE("file %s holds no cache handle", FCACHE__HANDLE_FILE);
        pFcache->bHandleFileValid = FALSE;
        return;
    }
    pFcache->driverCacheHandle = handle;
}

void fcache_Init(Fcache *pFcache, Cont *pCont)
{
    // Clears everything, so it must come before the locks are made. The zeroes matter later: ids
    // of 0 mean no configuration yet, tgtDevId 0 a free source entry, and a null pIocmd that no
    // buffer is allocated.
    memset(static_cast<void *>(pFcache), 0, sizeof(*pFcache));
    pFcache->pCont = pCont;
    pFcache->driverControlFileHandle = -1;
    mosUmtRWLock_Init(&pFcache->cacheDevRwLock);
    mosFastlock_Create(&pFcache->confFastlock, FCACHE__LOCK_ID);
    mosFastlock_Create(&pFcache->DriverObjectIdLock, FCACHE__LOCK_ID);
    mosFastlock_Create(&pFcache->sourceDevArrfFastlock, FCACHE__LOCK_ID);
    mosUmtMutex_Init(&pFcache->confMutex);
    mosUmtCond_Init(&pFcache->periodicMonitorCond);
    strncpy(pFcache->cacheDriverPath, QCACHE_IOCTL__DEVICE_PATH, FCACHE__PATH_LEN - 1);
    fcache_ReadHandleFile(pFcache);
    // All entries start free and in order. From here on the pointers are only swapped among
    // themselves, so each entry stays in the list exactly once.
    for (UINT32 i = 0; i < FCACHE__SOURCE_ENTRIES; i++) {
        pFcache->pSourceDevList[i] = &pFcache->sourceDevArr[i];
    }
    // The monitor may run as soon as it is created, and it uses the locks, the condition and the
    // source list, so all of them are set up above. With bEnable FALSE and all ids 0 it begins by
    // waiting for a signal.
    pFcache->hPeriodicMonitorUmt = mosUmt_CreateUThreadEx(fcache_PeriodicMonitor, pFcache, nullptr, nullptr, FALSE,
                                                          tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_FCACHE));
    MOS_ASSERT_DESC(pFcache->hPeriodicMonitorUmt != nullptr, "flash-cache monitor not started");
    TGT_PROBO__REG_OBJ(fcacheObjType, &pFcache->proboObj);
}

BOOL fcache_IsInitialized(const Fcache *pFcache)
{
    // pCont serves as the mark, as fcache_Init sets it. The answer before that call is FALSE only
    // if the memory was zeroed. It does not say whether the cache is enabled.
    return pFcache->pCont != nullptr;
}

void fcache_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The debug framework passes the embedded object, and the cache around it is found from the
    // member's offset, so proboObj must stay a member of Fcache itself.
    Fcache *pFcache = MOS_START_OF_STRUCT(pObj, Fcache, proboObj);
    FcacheQuery *pQuery = static_cast<FcacheQuery *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    MosFastlockGuard guard(&pFcache->confFastlock);
    pQuery->driverCacheHandle = pFcache->driverCacheHandle;
    memcpy(pQuery->cacheDriverPath, pFcache->cacheDriverPath, FCACHE__PATH_LEN);
    pQuery->bConfBusy = pFcache->bConfBusy;
    pQuery->bEnable = pFcache->bEnable;
    pQuery->globalCacheErrors = pFcache->globalCacheErrors;
    pQuery->bInErrorState = pFcache->bInErrorState;
    // The counters are copied only from an enabled cache. They are not cleared on a disable, so
    // without this test the query would show the last values of a stopped cache; instead they read
    // as 0.
    if (pFcache->bEnable) {
        pQuery->poolCounters = pFcache->poolCounters;
    }
}
