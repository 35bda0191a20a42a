// The RAM read cache's front: the set of devices that use the cache, the
// manager's switches (enable, freeze, size, purge), the making and freeing
// of its memory in uthreads of their own while no I/O is in flight toward
// it, the report of its memory state to the manager (message 1004 to the
// manager's group 13), the skip policy, and the entry points of the read
// and write paths, which check the state, count the I/O in flight and hand
// the work to the metadata (rcache_md) and user data (rcache_ud).
//
// The cache is usable when enabled, with memory, and not being modified (no
// delayed action waiting and no purge or size-change uthread running).
// Actions that must wait for the I/O in flight (inProgCount) are delayed
// and run when it reaches 0; meanwhile the control commands answer
// RAMCACHE_WRONG_STATE (300).
//
// The data path counts itself in and out without the fast lock: it adds to
// inProgCount and then reads bUsable, while a control change publishes
// bUsable (under the fast lock) and then reads inProgCount, all sequentially
// consistent, so either the operation sees the cache unusable and backs out,
// or the change sees it in flight and delays its action.
#pragma once

#include <cstddef>

#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "rcache/rcache_def.h"
#include "rcache/rcache_md.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_net_iov.h"

struct _Cont;

#define RCACHE__DELAYED_ACTION__PURGE 0x01u
#define RCACHE__DELAYED_ACTION__CHANGE_SIZE 0x02u
#define RCACHE__DELAYED_ACTION__FREE 0x04u

#define RCACHE__DEV_HASH_BUCKETS 64u
#define RCACHE__DEV_HASH_NAME "rcache_dev_hash"
// The manager's receive group of the memory-state report.
#define RCACHE__RUD_NOTIF_GROUP 13u
#define RCACHE__LB_PER_MB 2048ull

#define TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO 0u
#define TGT_RCACHE_SELF_TEST_CMD__LAST 1u

typedef enum TgtCacheMemAllocationState : UINT32 {
    TGT_CACHE_MEMORY_ALLOCATION_STATE__INVALID = 0,
    TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING = 1,
    TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL = 2,
    TGT_CACHE_MEMORY_ALLOCATION_STATE__FAILED = 3,
    TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED = 4,
} TgtCacheMemAllocationState;

// "INVALID" .. "RAMCACHE_DISABLED"; "TGT_CACHE_MEMORY_ALLOCATION_STATE__UNKNOWN" otherwise.
const CHAR_A *rcache_MemAllocStateStr(UINT32 state);

// The memory-state report, message 1004.
typedef struct _RudTgtReq_UpdateTgtState {
    UINT64 tgtId;
    UINT32 cacheMemState; // TgtCacheMemAllocationState
} MOS_PACKED RudTgtReq_UpdateTgtState;
static_assert(sizeof(RudTgtReq_UpdateTgtState) == 12);
static_assert(offsetof(RudTgtReq_UpdateTgtState, cacheMemState) == 8);

// The read path's cache descriptor of one device read: the slices of a hit
// or the buffer read on a miss, and where the request lies inside them.
typedef struct _RCacheIoBuf {
    NetSmallIov cacheIov;
    NetSmallIov cacheIovDif;
    UINT64 devId;
    UINT16 devGenNum;
    PUINT8 pNetBuf; // a buffer the caller already has, else NULL
    PUINT8 pDifBuf;
    UINT64 obfuscationKey;
    UINT64 devOffsetInLbs; // the read rounded out to 8 LB
    UINT32 bufSizeInLbs;
    UINT32 offsetInCacheBuffers;
    union {
        struct {
            UINT32 bFoundInCache : 1;
            UINT32 bCacheMapped : 1; // the memory belongs to cache entries: released through the completion
            UINT32 bIsCoalesced : 1; // the DIF slices were copied into a coalescing buffer
            UINT32 bReleased : 1;    // its cache memory went back: later slices of it free nothing
        };
        UINT32 word;
    } flags;
} RCacheIoBuf;

typedef struct _Rcache_Counters {
    UINT32 skipCountLargeIo;
    UINT32 skipCountUnaligned4kbIo;
} Rcache_Counters;

typedef struct _Cache {
    MosHash devHash;            // devices using the cache, by 64-bit id
    MosUmt_RWLock rwLock;       // held for writing by the purge and size-change uthreads
    MosFastlock_Base fastlock;  // every field below but the metadata
    UINT32 sizeInLb;            // memory allocated now; 0 when none
    UINT32 reqSizeInLb;         // what the manager asked for
    BOOL bEnable;
    BOOL bFreeze;
    BOOL bCreated;
    UINT32 inProgCount;         // operations holding cache memory or walking the metadata (atomic)
    UINT32 bUsable;             // usable as last published under the fast lock (atomic)
    UINT32 asyncCount;          // purge and size-change uthreads not finished
    UINT32 updateRudCount;      // reports asked of the notification uthread, 0 when none runs (atomic)
    UINT8 delayedActionFlags;
    Rcache_MdDS md;
    MosObj proboObj;            // debug query (rcache_Query), from init to destroy
    Rcache_Counters counters;
    struct _Cont *pCont;
    TgtCacheMemAllocationState memAllocState;
    BOOL bNotifNeeded;          // the manager has not acknowledged memAllocState
    UINT64 rudNotifCounter;     // changes that need a report
    MosUmt_RWLock rudNotifLock; // one report at a time
} Cache, *PCache;

// The manager's counters record of the read cache (GET_TGT_COUNTERS).
typedef struct _RudTgtRsp_RAMCacheCounters {
    UINT32 totalSizeInKB;
    UINT32 sizeInUseInKB;
    UINT64 bigBlockEvictionSizeCountInKB;
    UINT32 bigBlockEvictionCount;
    UINT64 entryEvictionSizeCountInKB;
    UINT32 entryEvictionCount;
    UINT32 noEvictionCount;
    UINT32 entryCount[RCACHE_MD__NUM_SIZE_CLASSES];      // 4 KiB .. 128 KiB
    UINT32 totalEntryCount[RCACHE_MD__NUM_SIZE_CLASSES]; // 4 KiB .. 128 KiB
    UINT32 skipCountLargeIo;
    UINT32 skipCountUnaligned4kbIo;
    UINT32 skipCountCacheAllBusy;
} MOS_PACKED RudTgtRsp_RAMCacheCounters;
static_assert(sizeof(RudTgtRsp_RAMCacheCounters) == 96);
static_assert(offsetof(RudTgtRsp_RAMCacheCounters, bigBlockEvictionSizeCountInKB) == 8);
static_assert(offsetof(RudTgtRsp_RAMCacheCounters, entryEvictionSizeCountInKB) == 20);
static_assert(offsetof(RudTgtRsp_RAMCacheCounters, entryCount) == 36);
static_assert(offsetof(RudTgtRsp_RAMCacheCounters, totalEntryCount) == 60);
static_assert(offsetof(RudTgtRsp_RAMCacheCounters, skipCountLargeIo) == 84);

// ---- Control -------------------------------------------------------------------------
// Enabled, not frozen, without memory, state PENDING, requested size 0.
// Debug-query record of the cache (144 bytes on the debug-query wire). The
// leading five fields and the padding stay zero: this cache keeps no such
// counts.
typedef struct _RcacheQuery {
    UINT32 numOfAllocations;
    UINT32 currentAllocatedInLbs;
    UINT32 totalSizeInLbs;
    UINT32 numOfCacheFull;
    UINT32 numOfFailedReq;
    BOOL bDisabled;
    BOOL bFrozen;
    UINT32 sizeInKb;      // the size the manager asked for
    UINT32 sizeInUseInKb;
    UINT32 reserved0;
    UINT64 entryEvictionCountInKb;
    UINT32 entryEvictionCount;
    UINT32 mdEntryEvictionCount;
    UINT64 bigBlockEvictionCountInKb;
    UINT32 bigBlockEvictionCount;
    UINT32 noEvictionCount;
    UINT32 skipCountLargeIo;
    UINT32 skipCountUnaligned4kbIo;
    UINT32 skipCountCacheAllBusy;
    UINT32 inProgressCountInKb;
    UINT32 entryCount[RCACHE_MD__NUM_SIZE_CLASSES];
    UINT32 totalEntryCount[RCACHE_MD__NUM_SIZE_CLASSES];
    UINT32 freeCountDIFCoalescePool; // free blocks of the DIF coalescing pool
    UINT8 memoryAllocState;          // a TgtCacheMemAllocationState
    UINT8 reserved1[3];
} MOS_PACKED RcacheQuery;
static_assert(sizeof(RcacheQuery) == 144);
static_assert(offsetof(RcacheQuery, bDisabled) == 20);
static_assert(offsetof(RcacheQuery, sizeInKb) == 28);
static_assert(offsetof(RcacheQuery, entryEvictionCountInKb) == 40);
static_assert(offsetof(RcacheQuery, bigBlockEvictionCountInKb) == 56);
static_assert(offsetof(RcacheQuery, skipCountLargeIo) == 72);
static_assert(offsetof(RcacheQuery, inProgressCountInKb) == 84);
static_assert(offsetof(RcacheQuery, entryCount) == 88);
static_assert(offsetof(RcacheQuery, totalEntryCount) == 112);
static_assert(offsetof(RcacheQuery, freeCountDIFCoalescePool) == 136);
static_assert(offsetof(RcacheQuery, memoryAllocState) == 140);

void rcache_Init(PCache pCache, struct _Cont *pCont);
// Frees memory and device records (tests; the server never destroys its cache).
void rcache_Destroy(PCache pCache);
// UPDATE_CACHE_ENABLE: MOS_RC__SUCCESS or RAMCACHE_WRONG_STATE.
Mos_RC rcache_EnableDisable(PCache pCache, BOOL bEnable);
// UPDATE_CACHE_FREEZE: MOS_RC__SUCCESS or RAMCACHE_WRONG_STATE.
Mos_RC rcache_FreezeUnfreeze(PCache pCache, BOOL bFreeze);
// UPDATE_CACHE_SIZE (sizeInLb in 64 bits): raised to the minimum;
// MOS_RC__SUCCESS, RAMCACHE_IS_FROZEN while frozen, RAMCACHE_WRONG_STATE,
// MOS_RC__ERROR when the RAM cannot be read, MOS_RC__NO_RESOURCES above the
// memory limit or above 32-bit LB.
Mos_RC rcache_ChangeSize(PCache pCache, UINT64 sizeInLb);
// PURGE_CACHE: MOS_RC__SUCCESS or RAMCACHE_WRONG_STATE.
Mos_RC rcache_Purge(PCache pCache);
// The settings of an accepted registration: enable or disable, the
// requested size, the freeze, each kept; then a report.
void rcache_UpdateState(PCache pCache, BOOL bEnabled, BOOL bFrozen, UINT64 cacheSizeInLb);
void rcache_AddDevice(PCache pCache, UINT64 devId, BOOL bReconfigInProgress);
void rcache_RemoveDevice(PCache pCache, UINT64 devId);
// The end of a reconfiguration: memory the first device waited for.
void rcache_ReconfDone(PCache pCache);
// Sends the memory state when a report is pending (blocks at most the
// manager link's reply wait).
void rcache_SendCacheStateToRud(PCache pCache);
void rcache_GetCounters(PCache pCache, RudTgtRsp_RAMCacheCounters *pCounters);
// cmd 0: every block free of references (MOS_RC__SUCCESS, or MOS_RC__ERROR
// naming the block); any other command MOS_RC__INVALID.
Mos_RC rcache_SelfTest(PCache pCache, UINT32 cmd);
const CHAR_A *rcache_GetSelfTestCmdDesc(UINT32 cmd);
void rcache_AssertValid(PCache pCache);
// The limit in LB for a node of totalRamKb: RAM x 2 x share / 100, the share
// the high one from thresholdKb up.
UINT64 rcache_CalcLimitInLb(UINT64 totalRamKb, UINT64 thresholdKb, UINT64 highPercent, UINT64 lowPercent);

// ---- Data path -----------------------------------------------------------------------
// Adds to pDst the bytes [skip, skip + bytes) of pSrc's buffers, as
// slices of the same memory, each of type bufType, or of its source
// buffer's type with RCACHE__IOV_KEEP_TYPE.
#define RCACHE__IOV_KEEP_TYPE 0xFFFFFFFFu
void rcacheIov_AddRange(NetSmallIov *pDst, NetSmallIov *pSrc, size_t skip, size_t bytes, UINT32 bufType);
// TRUE when an I/O must not use the cache (counting the large and unaligned skips).
BOOL rcache_IsCacheSkip(PCache pCache, UINT32 sizeInLbs, UINT64 offsetInLbs, BOOL bWrite);
BOOL rcache_IsDeviceCached(PCache pCache, UINT64 devId);
// Cache memory for a read miss or a client write with its DIF shadow in
// *ppDifBuf; NULL when the cache is not usable or full. Counts one
// operation in flight until rcache_FreeBuffer or rcache_CompleteBufferUsage.
PUINT8 rcache_AllocBuffer(PCache pCache, UINT32 sizeInLb, PUINT8 *ppDifBuf);
// Memory never inserted, or whose insertion failed.
void rcache_FreeBuffer(PCache pCache, PUINT8 pBuffer, UINT32 sizeInLb, BOOL bEntireBuffer);
// MOS_RC__SUCCESS, MOS_RC__NOT_READY while frozen, TGT_DEVICE_NOT_FOUND for
// a device not using the cache, or the metadata's MOS_RC__NOT_FOUND.
Mos_RC rcache_InsertData(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                         PUINT8 pBuffer, BOOL bT10Dif, BOOL bIsObfuscated);
// A full hit: MOS_RC__SUCCESS with slices in pIov and pIovDif, one
// operation in flight until rcache_CompleteBufferUsage. MOS_RC__NOT_FOUND,
// MOS_RC__NOT_READY (not usable), TGT_DEVICE_NOT_FOUND.
Mos_RC rcache_RetrieveData(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                           UINT64 obfuscationKey, NetSmallIov *pIov, NetSmallIov *pIovDif, RdIoFlags rdIoFlags,
                           BOOL *pbIsCoalesced);
// After the reply that used a hit or an inserted buffer was sent.
Mos_RC rcache_CompleteBufferUsage(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                                  NetSmallIov *pIov);
// The range rounded out to whole pages: MOS_RC__SUCCESS, MOS_RC__NOT_READY,
// TGT_DEVICE_NOT_FOUND.
Mos_RC rcache_Invalidate(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb);
void rcache_FreeT10DifCoalesceBuffer(PCache pCache, PUINT8 pDifBuf);
BOOL rcache_IsT10DifCoalesceUsed(PCache pCache);
// The cache's debug-query callback (pObj: its proboObj; pData: an
// RcacheQuery).
void rcache_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
