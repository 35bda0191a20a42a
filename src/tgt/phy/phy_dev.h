// One data device: where its header, scan counters, comb map, tooth map,
// dirty-region bitmaps and teeth lie (all following from the device size),
// the 128-byte header that makes a device known to this server, the bring-up
// of a new or known device, the change of the bitmaps between disk and memory
// mode, the copy throttling of the device, its persistent scan counters and
// the disk performance test.
//
// Every offset and size is in logical blocks (LB, 512 bytes) unless bytes are
// named; every multi-byte field on the device is little-endian. The layout is
// a contract with every device this server ever formatted: none of it may
// move.
//
// The code is split along these concerns: phy_dev_bringup.cpp (layout,
// bring-up and release), phy_dev_bm.cpp (the dirty-region logs and their
// mode change), phy_dev_disktest.cpp (the disk test) and phy_dev.cpp (header
// operations, accessors, copy throttling, scan counters); phy_dev_intern.h
// holds what they share.
//
// Concurrency: bring-up runs on the uthread that adds the device, before any
// other thread can reach the record. limiterFastLock guards the throttling
// limits and windows; the copy semaphores block outside it.
#pragma once

#include <cstddef>

#include "bm/drl.h"
#include "bwc/tgt_bwc.h"
#include "file/file.h"
#include "mos_limiter.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy_dev_comb.h"
#include "phy/phy_tooth_map.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"

struct _Cont;
struct _ContGlbBwc;

// ---- Fixed places ---------------------------------------------------------------

#define PHY_DEV__HEADER_OFFSET 64ul
#define PHY_DEV__HEADER_SIZE 2u
#define PHY_DEV__COUNTERS_OFFSET 66ul
#define PHY_DEV__COUNTERS_SIZE 14u
#define PHY_DEV__EMPTY_OFFSET 80ul
#define PHY_DEV__EMPTY_SIZE 16u
#define PHY_DEV__COMBS_MAP_OFFSET 96ul
#define PHY_DEV__COMBS_MAP_SIZE 8096u
#define PHY_DEV__TEETH_MAP_OFFSET 8192ul
#define PHY_DEV__TEETH_MAP_SIZE 401408u
#define PHY_DEV__BM_OFFSET 409600ul
#define PHY_DEV__START_USER_DATA 2097152ul
#define PHY_DEV__PAD_AT_THE_END 128ul

static_assert(PHY_DEV__HEADER_OFFSET + PHY_DEV__HEADER_SIZE == PHY_DEV__COUNTERS_OFFSET);
static_assert(PHY_DEV__COUNTERS_OFFSET + PHY_DEV__COUNTERS_SIZE == PHY_DEV__EMPTY_OFFSET);
static_assert(PHY_DEV__EMPTY_OFFSET + PHY_DEV__EMPTY_SIZE == PHY_DEV__COMBS_MAP_OFFSET);
static_assert(PHY_DEV__COMBS_MAP_OFFSET + PHY_DEV__COMBS_MAP_SIZE == PHY_DEV__TEETH_MAP_OFFSET);
static_assert(PHY_DEV__TEETH_MAP_OFFSET + PHY_DEV__TEETH_MAP_SIZE == PHY_DEV__BM_OFFSET);
static_assert(PHY_DEV__COMBS_MAP_SIZE == PHY_DEV_COMB__MAX_SIZE_IN_LBS);
static_assert(PHY_DEV__TEETH_MAP_SIZE == PHY_TOOTH_MAP__MAX_SIZE_IN_LBS);

#define PHY_DEV__SIGNATURE 0x1357924680ACDFEBul
#define PHY_DEV__STRUCT_VERSION 5ul
#define PHY_DEV__DIRTY_GRANULARITY 2048u
// Granularity of the log whose size each bitmap region is given.
#define PHY_DEV__BM_REGION_GRANULARITY 1024u
#define PHY_DEV__TOOTH_LBS 2048ul
#define PHY_DEV__MIN_NUM_OF_COMBS 5120u
#define PHY_DEV__COMB_SLOTS_PER_COMB 128u

#define PHY_DEV_HDR_FLAG__MEM_DRL 0x01u
#define PHY_DEV_HDR_FLAG__MD_ZEROED 0x02u

// Concurrent copies when the manager gives no limit.
#define REBUILD_UNLIMITED 1000u
#define REBALANCE_UNLIMITED 1000u

// ---- On-device records ---------------------------------------------------------

typedef struct _PhyDevOffsets {
    UINT64 combsMapOffset;
    UINT64 teethMapOffset;
    UINT64 activeBmOffset;
    UINT64 rebuildBmOffset;
    UINT64 freeSpaceOffset;
    UINT64 teethOffset;
    UINT64 devSizeInLbs;  // rounded down to a multiple of 2048
    UINT64 maxNumOfCombs;
    UINT64 numOfTeeth;
    UINT32 dirtyGranularity;
} MOS_PACKED PhyDevOffsets;
static_assert(sizeof(PhyDevOffsets) == 76);

typedef struct _PhyDevHeader {
    UINT64 sigStart;
    UINT64 devVersion;
    UINT64 tgtId;
    UINT64 devId;
    PhyDevOffsets devOffsets;
    UINT32 combSizeInLbs;
    UINT64 sigEnd;
    UINT32 flags;
    UINT32 type; // DevType
} MOS_PACKED PhyDevHeader;
static_assert(sizeof(PhyDevHeader) == 128);
static_assert(offsetof(PhyDevHeader, sigStart) == 0);
static_assert(offsetof(PhyDevHeader, devVersion) == 8);
static_assert(offsetof(PhyDevHeader, tgtId) == 16);
static_assert(offsetof(PhyDevHeader, devId) == 24);
static_assert(offsetof(PhyDevHeader, devOffsets) == 32);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, combsMapOffset) == 32);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, teethMapOffset) == 40);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, activeBmOffset) == 48);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, rebuildBmOffset) == 56);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, freeSpaceOffset) == 64);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, teethOffset) == 72);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, devSizeInLbs) == 80);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, maxNumOfCombs) == 88);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, numOfTeeth) == 96);
static_assert(offsetof(PhyDevHeader, devOffsets) + offsetof(PhyDevOffsets, dirtyGranularity) == 104);
static_assert(offsetof(PhyDevHeader, combSizeInLbs) == 108);
static_assert(offsetof(PhyDevHeader, sigEnd) == 112);
static_assert(offsetof(PhyDevHeader, flags) == 120);
static_assert(offsetof(PhyDevHeader, type) == 124);

// The scan counters in LB 66; the rest of the block is zero.
typedef struct _PhyDevScanCounters {
    UINT32 scanCompareErrors;
    UINT32 localDiskFixes;
    UINT32 MBsScanned;
} MOS_PACKED PhyDevScanCounters;
static_assert(sizeof(PhyDevScanCounters) == 12);
static_assert(offsetof(PhyDevScanCounters, localDiskFixes) == 4);
static_assert(offsetof(PhyDevScanCounters, MBsScanned) == 8);
// The counters are written each time MiB scanned passes a multiple of this.
#define PHY_DEV__MBS_SCANNED_HARDEN_EVERY 3000u

// ---- Records of server control and the manager -----------------------------------

// Step timing of one device addition, microseconds of the monotonic clock.
typedef struct _OperExecTime {
    UINT64 start;
    UINT64 end;
    UINT32 diff;
} OperExecTime;

typedef struct _AddDevProgress {
    UINT64 devId;
    OperExecTime readCounters;
    OperExecTime zeroNewDevHdr;
    OperExecTime zeroPadDevHdr;
    OperExecTime testReadOnly;
    OperExecTime readHdr;
    OperExecTime initCombMap;
    OperExecTime initToothMap;
    OperExecTime initDbmActive;
    OperExecTime initDbmRebuild;
    OperExecTime writeHdr;
} AddDevProgress;

typedef struct _RudTgtThrottlingInfo {
    UINT32 rebuildConcurrentIOLimit;
    UINT32 rebalanceConcurrentIOLimit;
    UINT32 rebuildBWLimitKB;
    UINT32 rebalanceBWLimitKB;
    UINT32 rebuildQuietPeriodMs;
    UINT32 rebalanceQuietPeriodMs;
    UINT32 rebuildAppIopsPerDeviceThreshold;
    UINT32 rebalanceAppIopsPerDeviceThreshold;
    UINT32 rebuildAppBwPerDeviceThresholdKB;
    UINT32 rebalanceAppBwPerDeviceThresholdKB;
} MOS_PACKED RudTgtThrottlingInfo;
static_assert(sizeof(RudTgtThrottlingInfo) == 40);

typedef struct _RudTgt_DeviceDestRebBwLimits {
    UINT64 devId;
    UINT32 rebuildDestBwLimitInLBs;
    UINT32 rebalanceDestBwLimitInLBs;
} MOS_PACKED RudTgt_DeviceDestRebBwLimits;
static_assert(sizeof(RudTgt_DeviceDestRebBwLimits) == 16);

typedef struct _RudTgt_DevThrottlingCounters {
    UINT32 rebuildWaitingCnt;
    UINT32 rebalanceWaitingCnt;
} MOS_PACKED RudTgt_DevThrottlingCounters;
static_assert(sizeof(RudTgt_DevThrottlingCounters) == 8);

typedef struct _TgtBackgroundScanCounters {
    UINT32 compareErrors;
    UINT32 MBsScanned;
} MOS_PACKED TgtBackgroundScanCounters;
static_assert(sizeof(TgtBackgroundScanCounters) == 8);

typedef enum _DevTestPatternType : UINT32 {
    DEV_TEST_PATTERN_TYPE__WRITE_SEQ = 1,
    DEV_TEST_PATTERN_TYPE__WRITE_RAND = 2,
    DEV_TEST_PATTERN_TYPE__READ_SEQ = 3,
    DEV_TEST_PATTERN_TYPE__READ_RAND = 4,
} DevTestPatternType;

typedef struct _DevTestResults {
    UINT32 testTime;
    UINT64 totalLbs;
    UINT32 numOfIos;
    UINT32 millis;
    UINT32 testNum;
    UINT32 pattern;
    UINT32 rc;
} MOS_PACKED DevTestResults;

typedef struct _MultiDevTestResult {
    UINT64 devId;
    DevTestResults results;
} MOS_PACKED MultiDevTestResult;

// ---- The device record ---------------------------------------------------------

typedef struct _PhyDevRebLimiter {
    MosLimiter duringHighPrioLimiter;
    UINT32 waitingCnt;           // copy I/Os inside phyDev_StartThrottling (atomic)
    UINT32 maxLbsDuringHighPrio; // LB per second while application I/O is busy; 0: unthrottled
    BOOL bSlidingWindowIsUsed;
    BOOL bSlidingWindowInit;
    TgtBwcSlidingWindow slidingWindow;
} PhyDevRebLimiter;

typedef struct _PhyDevBm {
    Drl drl;
    UINT64 dirtyOffset;
    UINT32 dirtySizeInLbs;
    BOOL bEnabled;
} PhyDevBm;

#define PHY_DEV__NUM_OF_DRLS 2
#define PHY_DEV__NUM_OF_TEST_RESULTS 2

// How the RAM read cache treats a device's client writes.
typedef enum TgtCacheHandlingMode : UINT32 {
    TGT_CACHE_HANDLING_MODE__PASSTHROUGH = 1,
    TGT_CACHE_HANDLING_MODE__CACHED = 2,
} TgtCacheHandlingMode;

typedef struct _PhyDev {
    struct _ContGlbBwc *pDevBwc;
    File *pFile;
    struct _Cont *pCont;
    MosFastlock_Base *pmDevFastlock;
    UINT64 teethOffsetInLbs;
    UINT64 totalSizeInLbs; // 0: not initialised
    UINT64 numOfTeeth;
    UINT32 maxNumOfCombs;
    UINT32 zeroCount;
    UINT32 zeroIOSize;
    UINT32 zeroOverhead;
    MultiDevTestResult lastTestResultsArr[PHY_DEV__NUM_OF_TEST_RESULTS];
    UINT32 nextTest;
    PhyDevComb devComb;
    PhyDevHeader header;
    PhyDevBm drls[PHY_DEV__NUM_OF_DRLS];
    MosUmt_Sem parallelRebuildToDev;
    MosUmt_Sem parallelRebalanceToDev;
    MosUmt_Sem parallelLowPrioOperationsToDev;
    UINT32 rebuildLimit;
    UINT32 rebalanceLimit;
    UINT32 destRebuildBwLimitLbs;
    UINT32 destRebalanceBwLimitLbs;
    MosFastlock_Base limiterFastLock;
    UINT32 curHighPrioOps;
    MosTicks_Cnt lastHighPrioTimeStamp;
    PhyDevRebLimiter rebuildLimiter;
    PhyDevRebLimiter rebalanceLimiter;
    BOOL bQaDevError;
    PhyToothMap toothMap;
    BOOL bAbortTest;
    BOOL bDevZeroPadEnabled;
    BOOL bChecksumEnabled;
    BOOL bZeroingInProgress;
    UINT32 localDiskFixesCounter;
    UINT32 ramcacheWriteMode; // a TgtCacheHandlingMode
    UINT16 ramcacheGenNum;
    MosLimiter scanLimiter;
    UINT32 scanCompareErrorsCounter;
    UINT32 MBsScannedCounter;
    void *pReadPerfTest; // always NULL here
    // What bring-up created, so that a failed bring-up releases exactly that.
    BOOL bSyncCreated;
    BOOL bCombMapCreated;
    BOOL bToothMapCreated;
} PhyDev;

// ---- Layout ------------------------------------------------------------------------

// LBs of one dirty-region bitmap region for a device of devSizeInLbs with
// the given bitmap write unit.
UINT64 phyDev_BmRegionSizeInLbs(UINT64 devSizeInLbs, UINT32 bmWriteSizeInLbs);
// Fills every field of *pOffsets from its devSizeInLbs and dirtyGranularity
// (set by the caller) under a comb size of combSizeInLbs.
void phyDev_BuildOffsetsOnDev(PhyDevOffsets *pOffsets, UINT32 combSizeInLbs);
// MOS_RC__SUCCESS when offsets read from a device keep the layout rules
// (each region after its predecessor, counts within their regions, the
// teeth inside the device); MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED with a
// trace naming the first broken rule otherwise.
Mos_RC phyDev_CheckOffsets(const PhyDevOffsets *pOffsets);
void phyDev_PrintOffsets(const PhyDevOffsets *pOffsets, BOOL bMemDrl);

// ---- Header ------------------------------------------------------------------------

// The validation rule: MOS_RC__SUCCESS or MOS_RC__ERROR. tgtId or devId 0
// matches any value.
Mos_RC phyDev_ValidateDeviceHeaderIntern(const PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId);
// Reads the header and validates it; an unreadable header is MOS_RC__ERROR.
Mos_RC phyDev_ValidateDeviceHeader(PhyDev *pDev, UINT64 tgtId, UINT64 devId);
// Re-validation of an added device: 73 unreadable, 37 invalid, 72 the size
// (rounded down to whole teeth) shrank below the record's, else
// MOS_RC__SUCCESS.
Mos_RC phyDev_Validate(PhyDev *pDev, UINT64 sizeInLbs, UINT32 dirtyGranularity, UINT64 tgtId, UINT64 devId);
// Writes the 128 bytes followed by 896 zeros to LB 64 and 65.
Mos_RC phyDev_WriteHeader(PhyDev *pDev, const PhyDevHeader *pHeader);
// Writes a caller's 2-LB aligned buffer to LB 64 and 65.
Mos_RC phyDev_WriteHeaderAligned(PhyDev *pDev, void *pIoBuffer);
// Reads LB 64 and 65 and copies the first 128 bytes out (also on failure).
Mos_RC phyDev_ReadHeader(PhyDev *pDev, PhyDevHeader *pHeader);
Mos_RC phyDev_ReadHeaderAligned(PhyDev *pDev, void *pIoBuffer);
// Zeroes LB 64 to 79: the device is new to every later bring-up.
Mos_RC phyDev_WriteZeroHeaderAndCounters(PhyDev *pDev);
// The identity of a path opened on pAsyncIO: MOS_RC__SUCCESS with the
// header's ids (pTgtId may be NULL), the open's or read's code, or
// MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE. Both ids are 0 unless successful.
Mos_RC phyDev_ReadDevIdOnAio(const CHAR_A *pPath, PMosAsyncIO pAsyncIO, UINT64 *pDevId, UINT64 *pTgtId);
// Fills a zeroed header that marks a flash read-cache device of tgtId.
void phyDev_BuildFcachePhyDevHeaderFor(PhyDevHeader *pHeader, UINT64 tgtId, UINT64 tgtDevId);
void phyDev_BuildFcachePhyDevHeader(struct _Cont *pCont, PhyDevHeader *pHeader, UINT64 tgtDevId);
// Zero write and read back of LB 80 past the file's refusal after errors.
BOOL phyDev_CheckDevAfterError(PhyDev *pDev);

// ---- Debug query --------------------------------------------------------------------------

typedef struct _PhyDevFineDrlQuery {
    UINT32 succsefullTeethAllocs;
    UINT32 failedTeethAllocs;
    UINT32 currentTeethAllocs;
} MOS_PACKED PhyDevFineDrlQuery;
static_assert(sizeof(PhyDevFineDrlQuery) == 12);

typedef struct _PhyDevQuery {
    UINT64 teethOffsetInLbs;
    UINT64 totalSizeInLbs;
    UINT64 combArrayHardenInLbs;
    UINT32 combArrayHardens;
    UINT32 curNumOfCombs;
    UINT32 numOfCombsAddedFromRestart;
    UINT32 maxNumOfCombs;
    UINT64 toothArrayHardenInLbs;
    UINT32 toothArrayHardens;
    UINT32 toothArrayHardenMaxInLbs;
    UINT32 maxNumOfTeeth;
    UINT64 currBaseTeeth;
    UINT64 currThinBaseTeeth;
    UINT64 currSnapTeeth;
    UINT64 snapReservedTeeth;
    UINT32 zeroCount;
    UINT32 zeroIOSize;
    UINT32 zeroOverhead;
    UINT32 fineDrlGranularityInKb;
    UINT32 fineDrlSupportedTeeth;
    PhyDevFineDrlQuery fineDrl[PHY_DEV__NUM_OF_DRLS]; // active, rebuild
} MOS_PACKED PhyDevQuery;
static_assert(sizeof(PhyDevQuery) == 136);
static_assert(offsetof(PhyDevQuery, toothArrayHardenInLbs) == 40);
static_assert(offsetof(PhyDevQuery, currBaseTeeth) == 60);
static_assert(offsetof(PhyDevQuery, zeroCount) == 92);
static_assert(offsetof(PhyDevQuery, fineDrl) == 112);

// Fills the debug-query record; the counters are read without locks.
void phyDev_Query(PhyDev *pDev, PhyDevQuery *pQuery);

// ---- Bring-up and release ------------------------------------------------------------

Mos_RC phyDev_Init(PhyDev *pDev, struct _Cont *pCont, File *pFile, UINT64 sizeInLbs, UINT32 dirtyGranularity,
                   UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew, const RudTgtThrottlingInfo *pThrottlingInfo,
                   BOOL bQaDevError, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, MosFastlock_Base *pmDevFastlock,
                   struct _ContGlbBwc *pDevBwc, AddDevProgress *pProgress, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   UINT32 scanBWLimitKb);
// The bring-up with the caller's zeroed 2-LB aligned buffer. A failed
// bring-up leaves the record released and zeroed.
Mos_RC phyDev_InitWithBuf(PhyDev *pDev, struct _Cont *pCont, File *pFile, void *pIoBuffer, UINT64 sizeInLbs,
                          UINT32 dirtyGranularity, UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew,
                          const RudTgtThrottlingInfo *pThrottlingInfo, BOOL bQaDevError, BOOL bDevZeroPadEnabled,
                          BOOL bChecksumEnabled, MosFastlock_Base *pmDevFastlock, struct _ContGlbBwc *pDevBwc,
                          AddDevProgress *pProgress, BOOL bUseCache, UINT32 ramcacheWriteMode,
                          UINT32 scanBWLimitKb);
// FALSE (nothing released) while a comb slot is taken; else releases
// everything bring-up created, zeroes the record and returns TRUE.
BOOL phyDev_Destroy(PhyDev *pDev);
BOOL phyDev_IsInitialized(const PhyDev *pDev);
void phyDev_GetMaxNumOfCombs(const PhyDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth);
BOOL phyDev_IsSSD(const PhyDev *pDev);
void phyDev_SetFile(PhyDev *pDev, File *pFile);
void phyDev_SetFileMaxInflight(PhyDev *pDev, UINT32 maxInFlight);
UINT32 phyDev_GetStructSize(void);
UINT32 phyDev_GetHeaderStructSize(void);

// The steps of formatting a new device, in order, and of a change of the
// bitmaps' mode; a hook set for tests runs after each.
typedef enum _PhyDevFormatStep : UINT32 {
    PHY_DEV_FORMAT_STEP__ZERO_MD = 1,    // LB 0 to 409599 zeroed
    PHY_DEV_FORMAT_STEP__ZERO_PAD = 2,   // the end pad zeroed
    PHY_DEV_FORMAT_STEP__COMB_MAP = 3,   // the empty comb map written
    PHY_DEV_FORMAT_STEP__TOOTH_MAP = 4,  // the empty tooth map written
    PHY_DEV_FORMAT_STEP__ACTIVE_BM = 5,  // the active bitmap written
    PHY_DEV_FORMAT_STEP__REBUILD_BM = 6, // the rebuild bitmap written
    PHY_DEV_FORMAT_STEP__HEADER = 7,     // header written: the device is formatted
    PHY_DEV_FORMAT_STEP__COUNT = 7,
    // Inside a change of the bitmaps' mode:
    PHY_DEV_FORMAT_STEP__BM_MOVED = 8,       // both logs moved (and flushed when moved to the device)
    PHY_DEV_FORMAT_STEP__BM_MODE_HEADER = 9, // the header with the new mode written
} PhyDevFormatStep;
typedef void (*PPhyDev_FormatStepHook)(PhyDevFormatStep step);
// For tests only; NULL removes the hook.
void phyDev_SetFormatStepHook(PPhyDev_FormatStepHook pHook);

// ---- Dirty-region bitmaps --------------------------------------------------------------

Mos_RC phyDevDbm_Init(PhyDevBm *pDevDbm, UINT64 protectedAreaInLbs, UINT64 protectedOffsetInLbs,
                      UINT64 bmOffsetInLbs, UINT32 granularity, File *pFile, TgtBwc *pBmWrites, TgtBwc *pBmUnified,
                      UINT64 devId, UINT32 index, BOOL bMemDrl, BOOL bNew);
UINT32 phyDevBm_GetSizeOnDisk(const PhyDevBm *pDevBm);
void phyDevBm_Destroy(PhyDevBm *pDevBm);
// "ACTIVE", "REBUILD" or "UNKNOWN".
const CHAR_A *phyDev_GetDrlTypeName(UINT32 type);
// MOS_RC__SUCCESS without I/O when the header already records bMemDrl, else
// phyDev_ChangeBmWorkMode.
Mos_RC phyDev_ValidateBmWorkMode(PhyDev *pDev, BOOL bMemDrl);
// Moves both logs to memory or to the device and writes pHeader with the
// mode: MOS_RC__IO_HARD_ERROR with nothing changed when LB 80 is not
// writable; a failed flush or header write ends the process (planned crash).
Mos_RC phyDev_ChangeBmWorkMode(PhyDev *pDev, UINT64 devId, BOOL bMemDrl, PhyDevHeader *pHeader);

// ---- Copy throttling -----------------------------------------------------------------

void phyDev_StartThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason, BOOL bIsPrimary);
void phyDev_EndThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason);
// Caller holds limiterFastLock.
void phyDev_UpdateLimiterIODone(PhyDev *pDev, PhyDevRebLimiter *pRebLimiter, UINT32 sizeInLbs, BOOL bHighPrio);
// Applies new limits; a concurrent limit of 0 becomes 1000, also in the
// caller's record. Lowering a limit waits for running copies to end.
void phyDev_UpdateDevThrottlingConf(PhyDev *pDev, RudTgtThrottlingInfo *pThrottlingInfo);
void phyDev_GetDevThrottlingInfo(PhyDev *pDev, RudTgt_DevThrottlingCounters *pCounters);
void phyDev_SetDestBwLimits(PhyDev *pDev, const RudTgt_DeviceDestRebBwLimits *pLimits);
void phyDev_GetLbsPerRebJob(PhyDev *pDev, UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit);

// ---- Scan counters and limiter ----------------------------------------------------------

void phyDev_AddToScanLimiter(PhyDev *pDev, UINT32 sizeInLbs);
void phyDev_PopFromScanLimiter(PhyDev *pDev);
void phyDev_UpdateScanBWLimit(PhyDev *pDev, UINT32 scanBWLimitKb);
void phyDev_GetScanCounters(PhyDev *pDev, TgtBackgroundScanCounters *pCounters);
// Writes LB 66; the write's code (callers do not act on it).
Mos_RC phyDev_HardenScanCounters(PhyDev *pDev);
void phyDev_IncreaseScanCompareErrorsCounter(PhyDev *pDev);
void phyDev_ResetCompareErrorsCounter(PhyDev *pDev);
void phyDev_ResetReadErrorFixesCounter(PhyDev *pDev);
void phyDev_IncreaseMBsScannedCounter(PhyDev *pDev);

// ---- Disk test --------------------------------------------------------------------------

#define PHY_DEV_TEST__MAX_JOBS 32u
#define PHY_DEV_TEST__MAX_IO_SIZE_LBS 2048u
#define PHY_DEV_TEST__NO_LIMIT ((MosTicks_Cnt)0x7FFFFFFFFFFFFFFFll)

typedef struct _PhyDev_Test PhyDev_Test;

typedef struct _PhyDev_TestJob {
    MosAsyncIO_Req req;
    PhyDev_Test *pTest;
    PhyDev *pDev;
    void *pBuff;
    UINT32 doneCount;
    UINT32 ioCount;
    UINT32 ioSizeLbs;
    UINT64 nextOffset;
    UINT64 offsetInLbs;
    UINT64 lastLB;
    UINT64 lastIoOffset; // first LB of the job's latest I/O
} PhyDev_TestJob;

struct _PhyDev_Test {
    PhyDev_TestJob reqArr[PHY_DEV_TEST__MAX_JOBS];
    MosUmt_Sem sem;
    MosTicks_Cnt sTime;
    UINT32 pattern;
    MosTicks_Cnt limitInTicks; // PHY_DEV_TEST__NO_LIMIT: none
    UINT32 testNum;
    UINT32 numOfIos; // atomic
    UINT32 numOfJobs;
    BOOL bIoErr;
    // Called before each issue with the job's offset; tests watch the walk.
    void (*pIssueHook)(PhyDev_TestJob *pJob, UINT64 offsetInLbs);
};

// Starts the jobs and returns at once: MOS_RC__SUCCESS, or
// MOS_RC__PARAMETER_OUT_OF_RANGE (nothing started) for an I/O size outside
// 1..2048, no jobs configured, a testNum of 0, or a tested area smaller than
// one I/O.
Mos_RC phyDev_TestStart(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs, UINT64 totalIoSizeLbs,
                        UINT32 limitInSeconds, UINT32 testNum);
// Issues the job's next I/O or ends the job; also the completion of every
// test I/O.
void phyDev_TestIoCK(MosAsyncObj *pAsyncObj);
// Waits for every job of a started test and records the result.
void phyDev_TestEnd(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs);
// The next offset of a job: sequential patterns walk and wrap, random ones
// draw r (31 bits) over the whole tested area.
UINT64 phyDev_TestNextOffset(PhyDev_TestJob *pJob, UINT32 pattern, UINT32 r);

// ---- Data path ----------------------------------------------------------------------------
// Every device I/O is synchronous on the calling uthread and at most one
// tooth. Application I/O (copyReason COPY_TYPE__NONE) is counted in
// curHighPrioOps while it runs and, once it reached the device, feeds both
// copy limiters.

struct _RCacheIoBuf;
struct _Zmp;

// The read cache keeps whole pages of this many LB.
#define PHY_DEV__CACHE_PAGE_LBS 8u

// MOS_RC__SUCCESS, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED (counted), or
// MOS_RC__IO_HARD_ERROR for any other failure.
Mos_RC phyDev_Read(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                   CombCopyReason copyReason, CombId combId, UINT32 offsetInComb, RdIoFlags rdIoFlags);
// With bT10Dif the guards are checked against the data as stored under
// obfuscationKey (zero data with bZeroWrite) first; a failure is returned
// without writing.
Mos_RC phyDev_Write(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                    WrIoFlags wrIoFlags, CombCopyReason copyReason, CombId combId, UINT32 offsetInComb,
                    UINT64 obfuscationKey);
// A part of a tooth with bZeroPad on a device with zero padding becomes one
// whole-tooth write with zeros (as stored under the key) around it; the
// written range is invalidated in the read cache whatever the result.
Mos_RC phyDev_WriteWithZeroPad(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                               WrIoFlags wrIoFlags, CombCopyReason copyReason, CombId combId, UINT32 offsetInComb,
                               UINT64 obfuscationKey, struct _Zmp *pZmp);
Mos_RC phyDev_WriteWithZeroPadInternal(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs,
                                       UINT32 sizeInLbs, WrIoFlags wrIoFlags, CombCopyReason copyReason,
                                       CombId combId, UINT32 offsetInComb, UINT64 obfuscationKey,
                                       struct _Zmp *pZmp);
// With the I/O buffer's pNetBuf and pDifBuf set: a plain read into them.
// Without: the range rounded out to cache pages is looked up; a miss is read
// into cache memory, keyless, and inserted; without cache memory the asked
// range alone is read into primary-pool buffers (set in the I/O buffer).
Mos_RC phyDev_ReadWithCache(PhyDev *pDev, struct _RCacheIoBuf *pCacheIob, UINT64 offsetInLbs, UINT32 sizeInLbs,
                            CombCopyReason copyReason, RdIoFlags rdIoFlags, CombId combId, UINT32 offsetInComb);
// The I/O buffer's page-aligned view of a range.
void phyDev_AlignToCache(PhyDev *pDev, struct _RCacheIoBuf *pCacheIob, UINT64 offsetInLbs, UINT32 sizeInLbs);
// A write whose data lies in read-cache memory (pNetBuf NULL) is inserted.
void phyDev_UpdateCacheAfterWrite(PhyDev *pDev, struct _RCacheIoBuf *pCacheIob, UINT64 offsetInLbs,
                                  UINT32 sizeInLbs, void *pData, WrIoFlags wrIoFlags);

// Settings from server control. Turning the cache off moves the device to a
// new cache generation, so nothing cached before is found again.
void phyDev_UpdateDevRamcacheUse(PhyDev *pDev, BOOL bUseCache, BOOL bReconfigInProgress);
void phyDev_UpdateDevRamcacheWriteMode(PhyDev *pDev, UINT32 mode);
// MOS_RC__SUCCESS, or MOS_RC__INVALID (nothing changed) for a value other
// than 0 or 1.
Mos_RC phyDev_UpdateT10DIFNonPersistent(PhyDev *pDev, UINT32 bChecksumEnabled);

// The dirty-region logs; a log that is not enabled answers TRUE to changes.
BOOL phyDev_IsClean(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs);
BOOL phyDev_IsAllDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 *pGranularity);
BOOL phyDev_IsAllClean(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs);
BOOL phyDev_SetDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden,
                     UINT32 offsetInTooth, BOOL bIsFine);
BOOL phyDev_ResetDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden,
                       BOOL bLock);
BOOL phyDev_ResetFineDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs,
                           UINT32 offsetInToothLbs);
void phyDev_CopyBits(PhyDev *pDev, PhyDevDrlType srcType, PhyDevDrlType destType, UINT64 offsetInLbs);
BOOL phyDev_FlushBm(PhyDev *pDev, PhyDevDrlType type, BOOL bLock);
void phyDev_LockDrl(PhyDev *pDev, BOOL bWrite);
void phyDev_UnlockDrl(PhyDev *pDev, BOOL bWrite);

// ---- Tooth and comb maps of the device -------------------------------------------------

PhyToothIndex phyDev_AllocToothAndUpdate(PhyDev *pDev, CombId combId, UINT32 toothInComb, VtoId vtoId, VtoTime time,
                                         PhyToothList *pToothList, BOOL bThin, BOOL *out_pbIsFirstTooth,
                                         UINT32 *out_pMapUpdate);
Mos_RC phyDev_AllocTooth(PhyDev *pDev, PhyToothIndex *pNewToothIndex);
BOOL phyDev_UpdateTooth(PhyDev *pDev, CombId combId, UINT32 toothInComb, VtoId vtoId, VtoTime time,
                        PhyToothList *pToothList, PhyToothIndex toothIndex, BOOL bThin, BOOL bForce,
                        BOOL bLeaveRemainder, BOOL *out_pbIsFirstTooth, UINT32 *out_pMapUpdate);
void phyDev_RollbackUpdateTooth(PhyDev *pDev, CombId combId, UINT32 toothInComb, PhyToothList *pToothList,
                                PhyToothIndex toothIndex);
void phyDev_AllocToothSpecific(PhyDev *pDev, CombId combId, PhyToothList *pToothList, PhyToothIndex toothIndex,
                               BOOL bThin, BOOL *out_pbIsNewTooth);
// Drops the tooth's LB from the read cache before it is freed.
void phyDev_FreeTooth(PhyDev *pDev, CombId combId, PhyToothList *pToothList, UINT32 toothInComb,
                      PhyToothIndex toothIndex, BOOL bValidate, PhyCustomPendToothList *pCustomFreeList,
                      BOOL *out_isLastTooth, UINT32 *out_mapUpdate);
BOOL phyDev_HardenToothArr(PhyDev *pDev, UINT32 mapUpdate);
BOOL phyDev_HardenTeeth(PhyDev *pDev, UINT32 mapUpdate, const PhyToothIndex *pTeethIndexArr, UINT32 numOfTeeth);
BOOL phyDev_HardenTeethInList(PhyDev *pDev, PhyCustomPendToothList *pPendToothList);
// The tooth map first (every tooth record on the device before a slot that
// names its comb), then the comb map under the device array's fast lock.
BOOL phyDev_HardenCombArr(PhyDev *pDev, BOOL bForce, UINT64 combChangeNumber);
// The per-device harden of the device array: a forced comb harden, then one
// signal of pDoneSem.
void phyDev_HardenAllCombArr_Async(PhyDev *pDev, MosUmt_Sem *pDoneSem);
// The node of a comb address on this device.
PhyDevCombNode *phyDev_GetCombNode(PhyDev *pDev, PhyDevAddr devAddr);
