// Records of the flash read cache that cross the manager interface or the
// debug-query port: the four configuration commands with their replies, the
// error report (1006), the counters of GET_TGT_COUNTERS and of the device
// queries, and the two debug-query records. Little-endian, packed, every
// field the manager reads pinned by offset.
#pragma once

#include <cstddef>

#include "mos_types.h"

// Fixes the byte layout of the cache's messages and debug records, so that they can be read and
// written in place as plain structures. Device lists take two forms: FCACHE_SET_CONF has a short
// header that gives the count, element size and offset of an array, while the other records embed
// arrays of full capacity beside a count of the entries in use. The two capacities below therefore
// set record sizes and offsets, and changing either breaks the assertions as well as the agreement
// with the manager. Packing removes all implicit padding, so fields may lie at unaligned
// addresses.
#define FCACHE__MAX_CACHE_DEVS 8u   // cache devices per server
#define FCACHE__MAX_SOURCES 64u     // sources in one configuration
#define FCACHE__PATH_LEN 64u

typedef UINT64 FcacheDevId;
// Both id types are the same integer type, so the compiler does not notice a flash-cache device id
// passed where a data device id belongs.
typedef UINT64 TgtDevId;

// The underlying type is fixed at 32 bits to match the UINT32 opmode fields that hold these
// values. Zero is no mode, so a zero-filled configuration does not run a cache.
typedef enum FcacheOperationalMode : UINT32 {
    FCACHE_OPMODE__INVALID = 0,
    FCACHE_OPMODE__PASS_THROUGH_NONE = 1,
    FCACHE_OPMODE__PASS_THROUGH_READ = 2,
    FCACHE_OPMODE__PASS_THROUGH_WRITE = 3,
    FCACHE_OPMODE__PASS_THROUGH_READ_AND_WRITE = 4,
    FCACHE_OPMODE__PASS_THROUGH_WRITE_MISS = 5,
} FcacheOperationalMode;

// Fcache_errCode bits.
#define FCACHE_ERR__DEVICE_INUSE 1u
#define FCACHE_ERR__DEVICE_DOES_NOT_EXIST 2u
#define FCACHE_ERR__LOW_RESOURCES 4u
#define FCACHE_ERR__STUCK_IO 8u
#define FCACHE_ERR__HEAVY_LOAD_CACHE_SKIP 16u
#define FCACHE_ERR__API_VERSION_MISMATCH 32u
#define FCACHE_ERR__CARD_IO_ERROR 64u
// Each code is one bit, so several can be reported in one word: both INCONSISTENT bits together
// give 128 + 256 = 384.
#define FCACHE_ERR__INCONSISTENT_CACHE_CONFIGURATION 128u
#define FCACHE_ERR__INCONSISTENT_SOURCE_CONFIGURATION 256u
#define FCACHE_ERR__INVALID_DRIVER_PATH 512u

// ---- FCACHE_SET_CONF (2238) -------------------------------------------------------
typedef struct _RudTgtReq_FCacheConf {
    UINT16 rudTgtConnectionGenNum;
    UINT8 bReconfigInProgress;
    UINT8 bForceIgnoreSignature;
    UINT32 maxIoSize;
    UINT32 opmode;
    UINT32 pageSize; // KB
    // These three values come from the manager and must be checked before an element is read: at
    // most 8 devices, with every element inside the received record.
    UINT32 numDevs;
    UINT32 elementSize;
    UINT32 devArrOffset;
} MOS_PACKED RudTgtReq_FCacheConf;
static_assert(sizeof(RudTgtReq_FCacheConf) == 28);
static_assert(offsetof(RudTgtReq_FCacheConf, bForceIgnoreSignature) == 3 &&
              offsetof(RudTgtReq_FCacheConf, maxIoSize) == 4 && offsetof(RudTgtReq_FCacheConf, opmode) == 8 &&
              offsetof(RudTgtReq_FCacheConf, pageSize) == 12 && offsetof(RudTgtReq_FCacheConf, numDevs) == 16 &&
              offsetof(RudTgtReq_FCacheConf, elementSize) == 20 &&
              offsetof(RudTgtReq_FCacheConf, devArrOffset) == 24);

// The fields add up to 8 + 64 + 16 + 1 = 89 bytes. Unpacked, the structure would grow to 96 and
// every element after the first would be read from the wrong place.
typedef struct _RudTgtReq_FCacheDevConf {
    UINT64 devId;
    CHAR_A devPath[FCACHE__PATH_LEN];
    UINT8 devUuid[16];
    UINT8 bIsLedOn;
} MOS_PACKED RudTgtReq_FCacheDevConf;
static_assert(sizeof(RudTgtReq_FCacheDevConf) == 89);
static_assert(offsetof(RudTgtReq_FCacheDevConf, devPath) == 8);

typedef struct _RudTgtRsp_FCacheConf {
    UINT32 globalErrCode;
    UINT32 numDevs;
    UINT32 elementSize;  // 92
    // The offset counts from the start of the reply and equals this header's size, so the third
    // device starts at 16 + 2 * 92 = 200.
    UINT32 devArrOffset; // 16
} MOS_PACKED RudTgtRsp_FCacheConf;
static_assert(sizeof(RudTgtRsp_FCacheConf) == 16);

typedef struct _RudTgtRsp_FCacheDevConf {
    UINT64 devId;
    CHAR_A devPath[FCACHE__PATH_LEN];
    UINT8 devUuid[16];
    // The 88 bytes before this field have the same layout as in the request's element; only the
    // tail differs, a 4-byte code here against a single byte there.
    UINT32 devErrCode;
} MOS_PACKED RudTgtRsp_FCacheDevConf;
static_assert(sizeof(RudTgtRsp_FCacheDevConf) == 92);
static_assert(offsetof(RudTgtRsp_FCacheDevConf, devErrCode) == 88);
// Room for every device; a failing device follows only those before it.
#define FCACHE__SET_CONF_RSP_SIZE \
    (sizeof(RudTgtRsp_FCacheConf) + FCACHE__MAX_CACHE_DEVS * sizeof(RudTgtRsp_FCacheDevConf))
// 16 + 8 * 92 = 752 is the buffer the caller must provide. The length actually used is returned
// separately and may be smaller.
static_assert(FCACHE__SET_CONF_RSP_SIZE == 752);

// ---- FCACHE_SET_CONF_2_013 (2214) ---------------------------------------------------
typedef struct _RudTgtReq_rudCacheConfV2013 {
    UINT16 rudTgtConnectionGenNum;
    // The flags take four bytes here, not one as in FCACHE_SET_CONF, and follow a 2-byte field
    // directly. This puts them at offsets 2 and 6, so the two requests cannot share a header.
    UINT32 bReconfigInProgress;
    UINT32 bForceIgnoreSignature;
    UINT32 maxIoSize;
    UINT32 opmode;
    UINT32 pageSize;
    UINT32 cacheObjDevListSize;
    // All four arrays keep eight slots whatever cacheObjDevListSize says, which fixes the size at
    // 26 + 512 + 128 + 64 + 32 = 762 bytes.
    CHAR_A cacheDevPath[FCACHE__MAX_CACHE_DEVS][FCACHE__PATH_LEN];
    UINT8 cacheDevUuid[FCACHE__MAX_CACHE_DEVS][16];
    UINT64 cacheObjDevList[FCACHE__MAX_CACHE_DEVS];
    UINT32 bIsLedOn[FCACHE__MAX_CACHE_DEVS];
} MOS_PACKED RudTgtReq_rudCacheConfV2013;
static_assert(sizeof(RudTgtReq_rudCacheConfV2013) == 762);
static_assert(offsetof(RudTgtReq_rudCacheConfV2013, bForceIgnoreSignature) == 6 &&
              offsetof(RudTgtReq_rudCacheConfV2013, maxIoSize) == 10 &&
              offsetof(RudTgtReq_rudCacheConfV2013, cacheObjDevListSize) == 22 &&
              offsetof(RudTgtReq_rudCacheConfV2013, cacheDevPath) == 26 &&
              offsetof(RudTgtReq_rudCacheConfV2013, cacheDevUuid) == 538 &&
              offsetof(RudTgtReq_rudCacheConfV2013, cacheObjDevList) == 666 &&
              offsetof(RudTgtReq_rudCacheConfV2013, bIsLedOn) == 730);

// The arrays come in the order id, UUID, path, the reverse of the request's path, UUID, id, so
// they have to be copied one by one and not as a block.
typedef struct _RudTgtRsp_CacheConfArrV2013 {
    UINT32 numOfDevs;
    UINT64 cacheObjDevList[FCACHE__MAX_CACHE_DEVS];
    UINT8 cacheDevUuid[FCACHE__MAX_CACHE_DEVS][16];
    CHAR_A cacheDevPath[FCACHE__MAX_CACHE_DEVS][FCACHE__PATH_LEN];
} MOS_PACKED RudTgtRsp_CacheConfArrV2013;
static_assert(sizeof(RudTgtRsp_CacheConfArrV2013) == 708);
static_assert(offsetof(RudTgtRsp_CacheConfArrV2013, cacheDevUuid) == 68 &&
              offsetof(RudTgtRsp_CacheConfArrV2013, cacheDevPath) == 196);

// ---- FCACHE_DEV_USE_UPDATE (2215) and FCACHE_QUERY (2216) ---------------------------
typedef struct _Fcache_sourceConf {
    UINT32 sourceDevListSize;
    // The control object stores its source configurations in this same structure, so a field added
    // for internal use would also change the manager's records.
    TgtDevId sourceDevList[FCACHE__MAX_SOURCES];
} MOS_PACKED Fcache_sourceConf;
static_assert(sizeof(Fcache_sourceConf) == 516);

typedef struct _Fcache_rudSourceConf {
    Fcache_sourceConf sourceDeviceList;
    // The generation number follows the list here, at offset 516, whereas both cache configuration
    // requests begin with it.
    UINT16 rudTgtConnectionGenNum;
    UINT32 bReconfigInProgress;
} MOS_PACKED Fcache_rudSourceConf;
static_assert(sizeof(Fcache_rudSourceConf) == 522);
static_assert(offsetof(Fcache_rudSourceConf, rudTgtConnectionGenNum) == 516);

typedef struct _Fcache_cacheObjQuery {
    UINT64 cacheDevId;
    CHAR_A cacheDevPath[FCACHE__PATH_LEN];
    UINT8 UUId[16];
    UINT64 cacheDevSize;
} MOS_PACKED Fcache_cacheObjQuery;
static_assert(sizeof(Fcache_cacheObjQuery) == 96);

typedef struct _Fcache_rudQueryRes {
    UINT32 valid;
    UINT32 maxIoSize;
    UINT32 opmode;
    UINT32 pageSize;
    UINT32 cacheDevListSize;
    Fcache_cacheObjQuery cacheDevList[FCACHE__MAX_CACHE_DEVS];
    // The count lies behind all eight device slots, used or not: 20 + 8 * 96 = 788.
    UINT32 sourceDevListSize;
    UINT64 sourceDevList[FCACHE__MAX_SOURCES];
} MOS_PACKED Fcache_rudQueryRes;
static_assert(sizeof(Fcache_rudQueryRes) == 1304);
static_assert(offsetof(Fcache_rudQueryRes, cacheDevList) == 20 &&
              offsetof(Fcache_rudQueryRes, sourceDevListSize) == 788 &&
              offsetof(Fcache_rudQueryRes, sourceDevList) == 792);

// ---- UPDATE_FCACHE_ERROR (1006) -----------------------------------------------------
typedef struct _RudTgtReq_DeviceErr {
    UINT64 devId; // sourceDevId or cacheDevId
    UINT32 err;
} MOS_PACKED RudTgtReq_DeviceErr;
static_assert(sizeof(RudTgtReq_DeviceErr) == 12);

typedef struct _RudTgtReq_UpdateFcacheError {
    UINT64 sourceTgtId;
    UINT32 globalCacheErrors;
    // Each array comes before its own count, so a reader must go past the full array to learn how
    // many entries are valid: 12 + 8 * 12 = 108 for cache devices, 112 + 64 * 12 = 880 for
    // sources.
    RudTgtReq_DeviceErr cacheDevErr[FCACHE__MAX_CACHE_DEVS];
    UINT32 cacheDevErrListSize;
    RudTgtReq_DeviceErr sourceDevErr[FCACHE__MAX_SOURCES];
    UINT32 sourceDevErrListSize;
} MOS_PACKED RudTgtReq_UpdateFcacheError;
static_assert(sizeof(RudTgtReq_UpdateFcacheError) == 884);
static_assert(offsetof(RudTgtReq_UpdateFcacheError, cacheDevErr) == 12 &&
              offsetof(RudTgtReq_UpdateFcacheError, cacheDevErrListSize) == 108 &&
              offsetof(RudTgtReq_UpdateFcacheError, sourceDevErr) == 112 &&
              offsetof(RudTgtReq_UpdateFcacheError, sourceDevErrListSize) == 880);

// ---- Counters -----------------------------------------------------------------------
typedef struct _RudTgtRsp_FcacheDevCounters {
    UINT64 tgtCacheDevId;
    UINT64 readsReceived, writesReceived, inflightReads, inflightWrites;
    UINT64 readTimeG500milli, readTimeG1sec, readTimeG5sec, readTimeG1min;
    UINT64 writeTimeG500milli, writeTimeG1sec, writeTimeG5sec, writeTimeG1min;
    UINT64 avgRdTime, avgWrTime, ioErrors, monitorErrOutstandingLimit, monitorErrStuckIo;
} MOS_PACKED RudTgtRsp_FcacheDevCounters;
// Eighteen counters of 8 bytes. The structure is also embedded at the start of FcacheFlashDev, so
// another counter would move every field there.
static_assert(sizeof(RudTgtRsp_FcacheDevCounters) == 144);

typedef struct _RudTgtRsp_FcachePoolCounters {
    UINT64 maxIoSize, pageSize, opmode, poolSize, numCacheDevs, numSrcDevs, cachePages, pagesInuse, evictions,
        skippedMaxIoSize;
    UINT64 readPendingG1sec, readPendingG10milli, readPendingG1milli, readPendingG500micro;
    UINT64 writePendingG1sec, writePendingG10milli, writePendingG1milli, writePendingG500micro;
    UINT64 ioTimeG1min, lockTimeG1sec, suspendedRequests, suspendedRequestsMax, suspendedRequestsRredundantSearches;
    UINT64 iosOutstanding, readsPending, writePending, readHit, readMiss, writeHit, writeMiss;
    UINT64 numOfDriverThreads, lowResourcesInitiatedPassthroughMode, isEmergencyPoolInuse, continuousMem,
        sourceIdMismatch;
} MOS_PACKED RudTgtRsp_FcachePoolCounters;
static_assert(sizeof(RudTgtRsp_FcachePoolCounters) == 280);

typedef struct _TgtFcacheSourceDeviceCounters {
    UINT64 opmode, readsReceived, writesReceived, ioErrors, avgRdTime, avgWrTime;
    UINT64 downReads, downWrites, iosOutstanding, readsPending, writePending, readHit, readMiss, writeHit, writeMiss,
        readsFromCache;
    // Sixteen further counters addressed by position only, so their order is part of the format.
    // They fill bytes 128 to 255.
    UINT64 skip[16]; // iosSkipped .. skippedUnalignedWriteTags
} MOS_PACKED TgtFcacheSourceDeviceCounters;
static_assert(sizeof(TgtFcacheSourceDeviceCounters) == 256);

// ---- Debug-query records --------------------------------------------------------------
// A flash-cache device (type 40): its data as the object keeps it.
typedef struct _FcacheFlashDev {
    RudTgtRsp_FcacheDevCounters fcacheCacheDevCounters;
    UINT64 devSize;
    UINT64 fcacheDriverHandle;
    UINT32 fcacheErr;
    // Packing adds no padding of its own, so this explicit word is what brings the id after it to
    // offset 168, a multiple of 8.
    UINT32 pad;
    FcacheDevId tgtCacheDevId;
    CHAR_A cacheDevPath[FCACHE__PATH_LEN];
} MOS_PACKED FcacheFlashDev;
static_assert(sizeof(FcacheFlashDev) == 240);
static_assert(offsetof(FcacheFlashDev, devSize) == 144 && offsetof(FcacheFlashDev, fcacheErr) == 160 &&
              offsetof(FcacheFlashDev, tgtCacheDevId) == 168 && offsetof(FcacheFlashDev, cacheDevPath) == 176);

// The control object (type 39).
typedef struct _FcacheQuery {
    UINT64 driverCacheHandle;
    CHAR_A cacheDriverPath[FCACHE__PATH_LEN];
    // The flags have a fixed 32-bit width and the record repeats only selected fields of the
    // control object, so its locks, pointers and configurations can change without altering this
    // layout. The counters start at 8 + 64 + 4 * 4 = 88.
    UINT32 bConfBusy;
    UINT32 bEnable;
    UINT32 globalCacheErrors;
    UINT32 bInErrorState;
    RudTgtRsp_FcachePoolCounters poolCounters;
} MOS_PACKED FcacheQuery;
static_assert(sizeof(FcacheQuery) == 368);
