// Control of the outside flash read-cache driver. The control object Fcache
// (one per server, in the root object) keeps three configurations: the
// target one that the manager's requests set, the current one that the
// monitor has applied, and the last-known one read back from the driver.
// Each has a cache part and a source part, each with a generation id: a
// request that changes the target increments the target's id, the monitor
// copies a changed target into the current configuration and applies the
// difference through the driver, and the configuration is settled when
// target and current ids are equal for both parts.
//
// The monitor uthread runs a pass every FCACHE__MONITOR_QUEUE period (4 s)
// while the cache is enabled or the configuration is not settled, and waits
// on periodicMonitorCond otherwise. A pass reads the driver's statistics,
// takes them as the last-known configuration, and reverts the current
// configuration to it where they differ (reporting INCONSISTENT_* to the
// manager), so that the next pass applies the target again. Statistics that
// this server cannot trust (more devices than a configuration holds, a
// device of the wrong kind, a device it does not know) end the pass without
// touching the configurations; the next pass reads them again.
//
// Locks, in order: confMutex (a whole monitor pass; a request while it
// changes the target), then confFastlock (the configurations, flags, error
// bits and counters), then a flash-cache device's fastLock, then
// sourceDevArrfFastlock (innermost). cacheDevRwLock (creation and removal
// of flash-cache device objects) is never taken with confFastlock held.
// Nothing sleeps with a fast lock held.
#pragma once

#include "fcache/fcache_rec.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "qcache/common/qcache_ioctl.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_mutex.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;

#define FCACHE__SOURCE_ENTRIES 128u   // source entries of the control object
#define FCACHE__HANDLE_FILE "./rfchdl"
#define FCACHE__HANDLE_FILE_CHARS 3u
#define FCACHE__DEFAULT_CACHE_HANDLE 100ull
#define FCACHE__OBJECT_IDS_PER_HANDLE 100ull
#define FCACHE__MONITOR_QUEUE MOS_TIMER_QUEUE_ID__4SEC
#define FCACHE__BUSY_RETRY_QUEUE MOS_TIMER_QUEUE_ID__1SEC
// A driver that answers busy this many times in a row fails the statistics.
#define FCACHE__BUSY_RETRY_LIMIT 60u
#define FCACHE__STATS_BUF_SIZE (sizeof(DwcIocmd) + QCACHE__STATS_RECORD_SIZE)
static_assert(FCACHE__STATS_BUF_SIZE == 59384);
static_assert(QCACHE__MAX_CACHE_DEVS == FCACHE__MAX_CACHE_DEVS);
// The statistics buffer has room for one source more than a configuration holds.
static_assert(QCACHE__STATS_SOURCE_ROOM == FCACHE__MAX_SOURCES + 1);

typedef struct _Fcache_cacheConf {
    UINT32 maxIoSize; // the manager's value, passed on unchanged
    UINT32 opmode;    // FcacheOperationalMode
    UINT32 pageSize;  // KB
    UINT32 cacheObjDevListSize;
    FcacheDevId cacheDevList[FCACHE__MAX_CACHE_DEVS];
} Fcache_cacheConf;

typedef struct _Fcache_conf {
    Fcache_cacheConf cachConf;
    UINT32 cachConfId;
    Fcache_sourceConf sourceConf;
    UINT32 sourceConfId;
} Fcache_conf;

// A data device known to the cache: in the target source list while
// bUseFcache; freed by the monitor once settled without it. A free entry is
// all zero.
typedef struct _FcacheSourceDev {
    BOOL bUseFcache;
    UINT64 fcacheDriverHandle; // FCACHE_DRV__NO_HANDLE until known
    UINT32 fcacheErr;          // FCACHE_ERR__* bits to report
    TgtFcacheSourceDeviceCounters fcacheSourceDevCounters;
    CHAR_A sourceDevPath[FCACHE__PATH_LEN];
    TgtDevId tgtDevId;
} FcacheSourceDev;

typedef struct _Fcache {
    UINT64 driverCacheHandle;
    BOOL bHandleFileValid;         // a handle file that holds no number leaves no handle
    int driverControlFileHandle;   // -1 while closed
    CHAR_A cacheDriverPath[FCACHE__PATH_LEN];
    MosUmt_RWLock cacheDevRwLock;
    MosFastlock_Base confFastlock;
    MosFastlock_Base DriverObjectIdLock; // guards the two below
    UINT64 driverObjectIdCounter;
    BOOL bDriverObjectIdStarted;
    MosUmt_Mutex confMutex;
    BOOL bConfBusy;
    BOOL bEnable;
    Fcache_conf lastKnownConf;
    Fcache_conf targetConf;
    Fcache_conf conf;
    UINT32 globalCacheErrors;
    BOOL bInErrorState;
    RudTgtRsp_FcachePoolCounters poolCounters;
    struct _Cont *pCont;
    UINT8 *pIocmd; // the statistics buffer (header, then record) while enabled
    MosFastlock_Base sourceDevArrfFastlock;
    FcacheSourceDev sourceDevArr[FCACHE__SOURCE_ENTRIES];
    FcacheSourceDev *pSourceDevList[FCACHE__SOURCE_ENTRIES]; // the first sourceDevArrLen in use
    UINT32 sourceDevArrLen;
    MosObj proboObj;
    HMosUmt_UThread hPeriodicMonitorUmt;
    MosUmt_Cond periodicMonitorCond;
} Fcache;

// ---- Control (fcache.cpp) --------------------------------------------------------------

// Builds the object, reads the handle file and starts the monitor; the
// cache starts disabled.
void fcache_Init(Fcache *pFcache, struct _Cont *pCont);
// Opens the control device, checks the driver's version, stops what an
// earlier process left running and takes the driver's state as current:
// MOS_RC__SUCCESS (bEnable set), FCACHE_INVALID_DRIVER_PATH (419),
// FCACHE_API_VERSION_MISMATCH (420), or MOS_RC__ERROR when there is no
// usable cache handle, a stop or the statistics failed or could not be
// trusted. Called with confMutex held and no monitor pass running.
Mos_RC fcache_CacheEnable(Fcache *pFcache);
// TRUE once fcache_Init has run (the flash cache exists).
BOOL fcache_IsInitialized(const Fcache *pFcache);
// Clears bEnable, closes the control device, frees the statistics buffer.
void fcache_CacheDisable(Fcache *pFcache);
// The driver's state of a mode, and back (0 for a state without a mode).
UINT32 fcache_RudToDriverOpmode(UINT32 opmode);
UINT32 fcache_DriverOpmodeToRud(UINT64 driverState);
// A new driver object id: handle x 100 + 1 first, never reused.
UINT32 fcache_GenerateDriverObjectId(Fcache *pFcache);
// A configuration with a mode and at least one cache device runs a cache.
BOOL fcache_CacheRuns(const Fcache_cacheConf *pConf);
BOOL fcache_CacheConfigurationEqual(const Fcache_cacheConf *pA, const Fcache_cacheConf *pB);
BOOL fcache_SourceConfigurationEqual(const Fcache_sourceConf *pA, const Fcache_sourceConf *pB);
// The in-use entry of tgtDevId; with bCreate a free entry is taken for it
// (NULL when all FCACHE__SOURCE_ENTRIES are in use). Under
// sourceDevArrfFastlock; the entry stays valid under confFastlock.
FcacheSourceDev *fcache_GetSourceDev(Fcache *pFcache, TgtDevId tgtDevId, BOOL bCreate);
// Frees every in-use entry that is no longer in the target list.
void fcache_RemUnusedSourceDev(Fcache *pFcache);
// The debug-query callback (pData: an FcacheQuery).
void fcache_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// Wakes an idle monitor; called with confFastlock held.
void fcache_SignalMonitor(Fcache *pFcache);

// ---- Manager requests and counters (fcache_req.cpp) --------------------------------------

// The error bit of a request's code.
UINT32 fcache_RcToFCacheError(Mos_RC rc);
// FCACHE_SET_CONF on a checked record (numDevs at most 8, elements inside
// the record, paths terminated): fills the reply (FCACHE__SET_CONF_RSP_SIZE
// bytes, the caller's) and *pRspLen; the outcome travels in the reply.
void fcache_CacheReconfig(Fcache *pFcache, const RudTgtReq_FCacheConf *pReq, const RudTgtReq_FCacheDevConf *pDevs,
                          RudTgtRsp_FCacheConf *pRsp, UINT32 *pRspLen);
// FCACHE_SET_CONF_2_013 on a checked record: MOS_RC__SUCCESS with the reply
// filled, or the failure code (no reply).
Mos_RC fcache_CacheReconfigV2013(Fcache *pFcache, const RudTgtReq_rudCacheConfV2013 *pReq,
                                 RudTgtRsp_CacheConfArrV2013 *pRsp);
// FCACHE_DEV_USE_UPDATE on a checked list (at most 64): MOS_RC__SUCCESS;
// MOS_RC__TGT_DEVICE_NOT_FOUND for a data device the server does not hold
// and MOS_RC__NO_RESOURCES when the entries run out, both leaving the
// target as it was.
Mos_RC fcache_SourceReconfig(Fcache *pFcache, const Fcache_sourceConf *pList);
// FCACHE_QUERY: the configuration in force into the caller's reply.
void fcache_CacheQuery(Fcache *pFcache, Fcache_rudQueryRes *pRes);
// The target source list. Add: MOS_RC__SUCCESS (also for ids already
// listed), or MOS_RC__NO_RESOURCES when the list or the entries are full
// (nothing added). Remove: absent ids are traced only.
Mos_RC fcache_AddSourceDevice(Fcache *pFcache, const TgtDevId *pDevIds, const CHAR_A (*pPaths)[FCACHE__PATH_LEN],
                              UINT32 numOfDevices, BOOL bConfLock);
void fcache_RemoveSourceDevice(Fcache *pFcache, TgtDevId devId, BOOL bConfLock);
void fcache_RemoveAllTargetConfSourceDevice(Fcache *pFcache);
BOOL fcache_IsFcacheEnabledOnDevice(Fcache *pFcache, TgtDevId devId);
// Counters for GET_TGT_COUNTERS and the device queries: the cache devices
// of the current configuration (*pNumFcacheDevs 0 while disabled), the
// pool (zero while disabled), one source (zero unless enabled and known).
void fcache_GetCacheCounters(Fcache *pFcache, UINT32 *pNumFcacheDevs,
                             RudTgtRsp_FcacheDevCounters devCounters[FCACHE__MAX_CACHE_DEVS]);
void fcache_GetCachePoolCounters(Fcache *pFcache, RudTgtRsp_FcachePoolCounters *pPoolCounters);
void fcache_GetSourceCounters(Fcache *pFcache, TgtDevId tgtDevId, TgtFcacheSourceDeviceCounters *pCounters);
// The path of a device id in the device path map: MOS_RC__SUCCESS for one
// path, INVALID_FCACHE_DEV_ID (464) for none, FCACHE_MULTIPLE_PATHS_TO_DEVICE
// (478) for more.
Mos_RC fcache_GetDevicePathFromId(Fcache *pFcache, FcacheDevId devId, CHAR_A *pName, UINT32 nameLen);
