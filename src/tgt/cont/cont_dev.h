// The data devices of the server: one ContDev per device the metadata
// manager added, registered under its device id with type
// CONT_OBJ_TYPE__DEV. The device manager opens the path, decides whether a
// device that already carries a header may be taken, brings it up in the
// device layer, zeroes the unused part of its metadata area once, keeps per
// device the lists of combs that live on it, runs its background scan uthread,
// and keeps the sticky error bits that the manager hears of (message 1003).
//
// Lock order: itrRwLock before fastlock; fastlock is never held across a call
// into the device layer or the registry. addRemCombFastlock is a short lock
// over a device's two comb lists. addRemDevSem serialises whole additions and
// removals of devices.
#pragma once

#include <cstddef>

#include "bwc/tgt_bwc.h"
#include "cont/cont_obj_lock.h"
#include "file/file.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_osc_cnt.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy_dev.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_media.h"

struct _Cont;
struct _ContComb;

#define MAX_NUM_DEV_PER_TGT 64u
#define CONT_DEV__PATH_LEN FILE_QUERY__MAX_DEV_NAME_LEN
#define CONT_DEV__EMPTY_BUFF_BYTES 8192u
// The metadata area that a new device has zeroed once, up to its first tooth.
#define CONT_DEV__ZERO_END_LBS PHY_DEV__START_USER_DATA
#define CONT_DEV__ZERO_CHUNK_LBS 2048u
#define CONT_DEV__SCAN_FIRST_SLEEP_MS 30000u
#define CONT_DEV__SCAN_ROUND_MS 1000u
#define CONT_DEV__CLEAN_YIELD_EVERY 16u

typedef enum _CombBwcIoCounter : UINT32 {
    CONT_BWC_IO_COUNTER__NONE = 0,
    CONT_BWC_IO_COUNTER__MIGRATION = 1,
    CONT_BWC_IO_COUNTER__FWD_REBUILD = 2,
    CONT_BWC_IO_COUNTER__DEGRADED_BCK_REBUILD = 3,
    CONT_BWC_IO_COUNTER__SCAN = 4,
    CONT_BWC_IO_COUNTER__NORM_BCK_REBUILD = 6,
    CONT_BWC_IO_COUNTER__PRI_IO = 7,
    CONT_BWC_IO_COUNTER__PRI_IO_FROM_DEV = 8,
    CONT_BWC_IO_COUNTER__SEC_IO = 9,
    CONT_BWC_IO_COUNTER__SEC_IO_FROM_DEV = 10,
    CONT_BWC_IO_COUNTER__ZERO_IO = 11,
    CONT_BWC_IO_COUNTER__IO_ERRORS = 12,
    CONT_BWC_IO_COUNTER__PRI_IO_FROM_RAMCACHE = 13,
    CONT_BWC_IO_COUNTER__SEC_IO_FROM_RAMCACHE = 14,
    CONT_BWC_IO_COUNTER__COUNT = 15,
} CombBwcIoCounter;

#define CONT_BWC__NUM_DIRECTIONS 2 // 0 write, 1 read
#define CONT_BWC__NUM_BM_COUNTERS 3

typedef struct _ContGlbBwc {
    TgtBwc bwcIoArray[CONT_BWC_IO_COUNTER__COUNT][CONT_BWC__NUM_DIRECTIONS];
    TgtBwc bwcBmArray[CONT_BWC__NUM_BM_COUNTERS];
} ContGlbBwc;

typedef enum _TgtBackgroundScanFlavor : UINT32 {
    TGT_SCAN_FLAVOR__INVALID = 0,
    TGT_SCAN_FLAVOR__OFF = 1,
    TGT_SCAN_FLAVOR__READ = 2,
    TGT_SCAN_FLAVOR__READ_AND_COMPARE = 3,
    TGT_SCAN_FLAVOR__END = 4,
} TgtBackgroundScanFlavor;

// The sticky error word of a device: bits only ever set, except the notify
// bit, which a sender clears just before it sends and sets again when the
// send fails. Changed atomically, as completions on several threads report
// errors at once.
#define CONT_DEV_STATE__READ_ERROR 0x1u
#define CONT_DEV_STATE__WRITE_ERROR 0x2u
#define CONT_DEV_STATE__NOTIFY_NEEDED 0x4u
typedef UINT32 ContDevState;

// 1003: the device's error bits as the manager receives them.
typedef struct _RudTgtReq_UpdateDevState {
    UINT64 devId;
    UINT32 bReadError;
    UINT32 bWriteError;
} MOS_PACKED RudTgtReq_UpdateDevState;
static_assert(sizeof(RudTgtReq_UpdateDevState) == 16);
static_assert(offsetof(RudTgtReq_UpdateDevState, bReadError) == 8);
static_assert(offsetof(RudTgtReq_UpdateDevState, bWriteError) == 12);

// 1009: a device's slow-I/O state as the file layer measured it.
typedef struct _RudTgtReq_UpdateDevStateExt {
    UINT64 devId;
    UINT32 devType; // DevType of the header; DEV_TYPE__NONE without a device-layer object
    RudTgt_FileState fileState;
    UINT8 zeroPad[36];
} MOS_PACKED RudTgtReq_UpdateDevStateExt;
static_assert(sizeof(RudTgtReq_UpdateDevStateExt) == 128);
static_assert(offsetof(RudTgtReq_UpdateDevStateExt, devType) == 8);
static_assert(offsetof(RudTgtReq_UpdateDevStateExt, fileState) == 12);
static_assert(offsetof(RudTgtReq_UpdateDevStateExt, zeroPad) == 92);

// 1010: the manager is asked to hold back reconfiguration for a while.
typedef struct _RudTgtReq_DelayTgtReconfig {
    UINT64 tgtId;
    UINT32 timeToDelayInSec;
    UINT8 zeroPad[52];
} MOS_PACKED RudTgtReq_DelayTgtReconfig;
static_assert(sizeof(RudTgtReq_DelayTgtReconfig) == 64);
static_assert(offsetof(RudTgtReq_DelayTgtReconfig, timeToDelayInSec) == 8);
#define CONT_DEV__DELAY_RECONFIG_SEC 2u

// The slow-I/O reaction's actions at the high threshold
// (tgt_dev__long_inflight_ios_error_action); any other value crashes only.
#define CONT_DEV__LONG_IO_ACTION_NONE 50u
#define CONT_DEV__LONG_IO_ACTION_REBOOT 200u
#define CONT_DEV__LONG_IO_ACTION_POWER_OFF 300u

// One oscillation-counter update of the manager (UPDATE_OSC_COUNTER).
typedef struct _RudTgtReq_OscCounterParams {
    UINT32 counterType;
    MosOscCnt_CounterParams counterParams;
    BOOL shouldReset;
} MOS_PACKED RudTgtReq_OscCounterParams;
static_assert(sizeof(RudTgtReq_OscCounterParams) == 32);
static_assert(offsetof(RudTgtReq_OscCounterParams, shouldReset) == 28);

// SET_REBUILD_REBALANCE_DEST_LIMITS, after the target id; the elements start
// at perDeviceDestRebBwLimitsOffset from the start of this record, one every
// sizeofDeviceDestRebBwLimits bytes.
typedef struct _RudTgtReq_SetRebuildRebalanceDestLimits {
    UINT16 rudTgtConnectionGenNum;
    UINT32 sizeofDeviceDestRebBwLimits;
    UINT32 perDeviceDestRebBwLimitsOffset;
    UINT32 devicesToUpdateNum;
} MOS_PACKED RudTgtReq_SetRebuildRebalanceDestLimits;
static_assert(sizeof(RudTgtReq_SetRebuildRebalanceDestLimits) == 14);
static_assert(offsetof(RudTgtReq_SetRebuildRebalanceDestLimits, sizeofDeviceDestRebBwLimits) == 2);
static_assert(offsetof(RudTgtReq_SetRebuildRebalanceDestLimits, perDeviceDestRebBwLimitsOffset) == 6);
static_assert(offsetof(RudTgtReq_SetRebuildRebalanceDestLimits, devicesToUpdateNum) == 10);

// One device's worker of a cleaning pass.
typedef struct _ContDevCleanCombsContext {
    struct _ContDev *pDev; // acquired through the registry for the pass
    UINT64 maxPendDelGen;
    UINT32 numUmts;        // devices counted at the start of the pass
    UINT32 myIndex;
    MosUmt_Sem *pSem;      // posted when the worker ends
    Mos_RC rc;             // MOS_RC__NO_RESULTS_RETURNED until the worker ends
} ContDevCleanCombsContext;

// A device's scan settings as the manager gives them.
typedef struct _TgtBackgroundScanInfo {
    UINT32 flavor; // TgtBackgroundScanFlavor
    UINT32 scanBWLimitKb;
} MOS_PACKED TgtBackgroundScanInfo;
static_assert(sizeof(TgtBackgroundScanInfo) == 8);

typedef struct _ContDev {
    ContGlbBwc devBwc;
    UINT64 devId;
    BOOL bRemInProg;
    MosHash_Record hashRecord;
    MosObj proboObj;              // debug query (contDev_Query), while the device is in service
    GenericListNode listNode;
    ContObjLock accessLock;
    File file;
    PhyDev *pPhyDev;
    BOOL bMark;
    ContDevState deviceErrorState; // atomic
    BOOL bAbortScan;
    GenericListAnchor combAnchor;                  // scan order
    GenericListAnchor combListForCleanCombsAnchor; // cleaning order
    MosFastlock_Base addRemCombFastlock;
    MosUmt_RWLock addRemCombRwLock;
    TgtBackgroundScanFlavor scanFlavor;
    MosUmt_Sem waitForScanToEndSem;
    MosUmt_Sem scanSleepSem;
    struct _Cont *pCont;
    UINT64 combIdInScan;
    MosOscCnt_Counter longIoOscCnt;
    MosOscCnt_Counter longSuccessfulIoOscCnt;
    BOOL bValidateHeaderScannerInProgress;
    MosMedia_Metadata devMetadata; // the disk's media records as the installation agent last gave them
} ContDev;

// Debug-query record of a device (408 bytes on the debug-query wire): the
// device layer's record, the device's counters as a flash-cache source
// (zero while the cache is off or the device is no source); the last 8
// bytes stay zero.
#define CONT_DEV__FCACHE_COUNTERS_SIZE 256u
typedef struct _PDevQuery {
    UINT64 devId;
    PhyDevQuery phyDev; // zero while the device has no device-layer object
    UINT8 fcacheCounters[CONT_DEV__FCACHE_COUNTERS_SIZE];
    UINT64 reserved;
} MOS_PACKED PDevQuery;
static_assert(sizeof(PDevQuery) == 408);
static_assert(offsetof(PDevQuery, phyDev) == 8);
static_assert(offsetof(PDevQuery, fcacheCounters) == 144);
static_assert(offsetof(PDevQuery, reserved) == 400);

// A disk test's parameters as the device layer takes them.
typedef struct _ContDevDiskTestParam {
    UINT32 pattern; // DevTestPatternType
    UINT32 ioSizeLbs;
    UINT32 totalIoSizeLbs; // 0xFFFFFFFF: no bound on the size
    UINT32 limitInSeconds; // 0xFFFFFFFF: no bound on the time
} ContDevDiskTestParam;

// The disk test in progress (bDiskTestInProg of the manager says whether one
// runs), under the manager's fastlock.
typedef struct _ContDevDiskTest {
    struct _RudTgtReq_DevTestNum *pDevIdArr; // copy of the requested devices
    UINT32 numOfDevs;
    UINT32 testInQueue; // 1: testParamNext follows the current test
    ContDevDiskTestParam testParamCurr;
    ContDevDiskTestParam testParamNext;
} ContDevDiskTest;

typedef struct _ContDevMngr {
    MosUmt_Sem addRemDevSem; // binary: one whole device addition or removal at a time
    MosFastlock_Base fastlock; // the device list
    MosUmt_RWLock itrRwLock;   // readers: walks; writer: destroying a device
    MosUmt_Sem longIoSem;      // binary: one slow-I/O check at a time
    MosTicks_Cnt lastLongIoTestTick;
    GenericListAnchor devAnchor; // in order of creation
    struct _Cont *pCont;
    BOOL bIsLowThresh;
    BOOL bDiskTestInProg;
    UINT8 *pEmptyBuff;
    ContDevDiskTest diskTest;
} ContDevMngr;

// ---- Manager and object life ------------------------------------------------------

void contDevMngr_Init(ContDevMngr *pDevMngr, struct _Cont *pCont);
// Every device must have been destroyed.
void contDevMngr_Destroy(ContDevMngr *pDevMngr);
// contDev_Init and the device at the tail of the list. A manager that already
// holds MAX_NUM_DEV_PER_TGT devices refuses with MOS_RC__TOO_MANY_DEVICES (the
// object destroyed again); a flavor outside 1..3 is MOS_RC__INVALID.
Mos_RC contDevMngr_DevInit(ContDevMngr *pDevMngr, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                           const MosOscCnt_CounterParams *pOscCntParams);
// bLock: takes itrRwLock for writing around the unlink. Then contDev_Destroy.
void contDevMngr_DevDestroy(ContDevMngr *pDevMngr, ContDev *pDev, BOOL bLock);
// pOscCntParams: the parameters of counter 26, then of 27. Starts the scan
// uthread.
void contDev_Init(struct _Cont *pCont, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                  const MosOscCnt_CounterParams *pOscCntParams);
// Ends the scan uthread (waiting for it) and releases everything.
void contDev_Destroy(ContDev *pDev);
UINT32 contDevMngr_GetDevCount(ContDevMngr *pDevMngr);
// Sets the reconfiguration mark of every device (an addition clears it).
void contDevMngr_MarkAllDevs(ContDevMngr *pDevMngr);
// The ids of the devices still marked, in list order, at most maxIds, each
// unmarked as it is taken: the number written.
UINT32 contDevMngr_TakeMarkedIds(ContDevMngr *pDevMngr, UINT64 *pIds, UINT32 maxIds);

// ---- Addition, validation, removal ----------------------------------------------

// Brings a device not yet registered into service. pPath (CONT_DEV__PATH_LEN
// characters) is in and out: a known device takes the path of the device
// map. The counts are the device's room for combs and teeth (0 on failure).
// With bUseFcache the device in service is a source of the flash read cache.
Mos_RC contDev_Add(struct _Cont *pCont, ContDev *pDev, CHAR_A *pPath, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth,
                   BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, BOOL bNew,
                   BOOL bForceDeviceTakeover, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb, BOOL bUseFcache);
// The takeover decision for a path whose header may name a server and a device.
Mos_RC contDev_ValidateNoOtherSignatures(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath,
                                        BOOL bForceDeviceTakeover, UINT32 objDevType);
// TRUE when the header at pPath names (tgtDevId, own server id).
BOOL contDev_CheckIfSigMatches(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath);
// A registered device named again: TRUE when it may stay in service.
BOOL contDev_ValidateIfNeeded(struct _Cont *pCont, ContDev *pDev, BOOL bRefresh);
// Stops a running zeroing (and disk test) of the device.
void contDev_PrepareRem(struct _Cont *pCont, ContDev *pDev);
// Takes the device out of the device layer and the read cache: FALSE (the
// device stays as it was, and zeroing may run again) while a comb is placed.
BOOL contDev_Rem(struct _Cont *pCont, ContDev *pDev);

UINT64 contDev_GetTgtDevId(ContDev *pDev);
const CHAR_A *contDev_GetDevPath(ContDev *pDev);
void contDev_CopyDevPath(ContDev *pDev, CHAR_A *pDevPath);
void contDev_SetCombIdInScan(ContDev *pDev, UINT64 combId);
void contDev_GetMaxNumOfCombs(ContDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth);

// ---- Zeroing of the unused metadata area -----------------------------------------

BOOL contDev_IsDeviceZeroingDone(ContDev *pDev);
// Zeroes [freeSpaceOffset, CONT_DEV__ZERO_END_LBS) and marks the header:
// MOS_RC__SUCCESS; MOS_RC__ERROR when removal aborted it (flag clear);
// MOS_RC__TGT_ADD_DEV_IO_ERROR for a failed chunk (flag clear) or a failed
// header write (flag set in memory only).
Mos_RC contDev_MakeDevOperaional(struct _Cont *pCont, UINT64 devId, ContDev *pDev);
// The delayed form run after the ADD_DEV reply: waits sleepQ (10 s in
// service), then zeroes a device that is still registered.
Mos_RC contDev_MakeDevOperaionalDelayedZeroingEx(struct _Cont *pCont, UINT64 devId, MosTimerQ_ID sleepQ);
Mos_RC contDev_MakeDevOperaionalDelayedZeroing(struct _Cont *pCont, UINT64 devId);

// ---- Comb lists -----------------------------------------------------------------------

void contDev_AddCombToList(ContDev *pDev, struct _ContComb *pComb);
void contDev_RemCombFromList(ContDev *pDev, struct _ContComb *pComb);
void contDev_AcquireAddRemCombRwLock(ContDev *pDev, BOOL bWrite);
void contDev_ReleaseAddRemCombRwLock(ContDev *pDev, BOOL bWrite);
// Sets the flavor: MOS_RC__INVALID (nothing changed) outside 1..3.
Mos_RC contDev_SetScanFlavor(ContDev *pDev, UINT32 scanFlavor);

// ---- Errors ----------------------------------------------------------------------------

// newState: CONT_DEV_STATE__READ_ERROR and/or CONT_DEV_STATE__WRITE_ERROR. A
// bit newly set arms the notify bit; an armed notify sends 1003 with both
// bits and stays armed when the send fails.
void contDev_UpdateDeviceError(ContDev *pDev, struct _Cont *pCont, ContDevState newState);
void contDev_SendDeviceErrorIfNeeded(ContDev *pDev);
Mos_RC contDev_SendDeviceError(ContDev *pDev, struct _Cont *pCont, BOOL bReadError, BOOL bWriteError);
BOOL contDev_IsDeviceInError(ContDev *pDev);
BOOL contDev_IsInWriteError(ContDev *pDev);
ContDevState contDev_GetErrorState(ContDev *pDev);
// Clears the whole word (a device that validates again on ADD_DEV).
void contDev_ClearErrorState(ContDev *pDev);
BOOL contDev_CheckDevAfterError(ContDev *pDev);

// ---- Slow I/O (device watchdog) -------------------------------------------------------

// The file layer's state of the device for a 1009: TRUE when there is
// something to report, with devId, devType and the padding filled.
BOOL contDev_GetDeviceState(ContDev *pDev, RudTgtReq_UpdateDevStateExt *pDeviceState, UINT32 *pMillisInflight);
void contDev_ClearDeviceStateGapCounters(ContDev *pDev, UINT64 updateGenNum, BOOL bForce);
// Sends 1009 (pDeviceState not owned): the manager's answer.
Mos_RC contDev_SendDeviceState(struct _Cont *pCont, const RudTgtReq_UpdateDevStateExt *pDeviceState);
// Sends 1010: the manager's answer.
Mos_RC contDev_SendDelayReconfig(struct _Cont *pCont, UINT32 timeToDelayInSec);
// One slow-I/O check over every device; unforced calls closer together than
// the notify threshold, and a call while another check runs, do nothing.
// May end the process with a planned crash.
void contDevMngr_CheckLongInflightIos(ContDevMngr *pDevMngr, BOOL bForce);
// The reaction to a crossed low (bIsLowThresh) or high threshold.
void contDevMngr_HandleLongInflightIoViolation(struct _Cont *pCont, ContDev *pDev, UINT32 millisInflight,
                                               BOOL bIsLowThresh);
void contDevMngr_UpdateLongInflightTime(ContDevMngr *pDevMngr);

// The host's reboot or power-off before a planned crash: a fixed argument
// list run without a shell. MOS_RC__SUCCESS when the command ran.
typedef enum _ContDevHostAction : UINT32 {
    CONT_DEV_HOST_ACTION__REBOOT = 1,
    CONT_DEV_HOST_ACTION__POWER_OFF = 2,
} ContDevHostAction;
typedef Mos_RC (*PContDev_HostActionFunc)(ContDevHostAction action);
// Puts pFunc in place of the real commands (NULL: the real ones); for tests.
void contDev_SetHostActionSeam(PContDev_HostActionFunc pFunc);

// ---- Header validation ------------------------------------------------------------------

// Starts one validation uthread for each device in service that has none
// running and can be acquired; each releases its device when it ends.
void contDevMngr_ValidateDevHeader(struct _Cont *pCont, ContDevMngr *pDevMngr, UINT64 tgtId);
// The body of one validation uthread (pDev acquired by the starter).
void contDevMngr_ThreadedValidateDevHeader(ContDev *pDev);

// ---- Oscillation counters -----------------------------------------------------------------

MosOscCnt_Counter *contDev_GetMosOscCntArr(ContDev *pDev, MosOscCnt_CounterType type);
// Resets the counter, or sets its three windows: MOS_RC__PARAMETER_OUT_OF_RANGE
// (nothing changed) when a window is refused, MOS_RC__INVALID for a type
// other than 26 and 27.
Mos_RC contDev_UpdateOscCounter(ContDev *pDev, MosOscCnt_CounterType type, const MosOscCnt_CounterParams *pParams,
                                BOOL bReset);
// One occurrence each (pDev NULL: nothing).
void contDev_LongIoOscOccurrence(ContDev *pDev);
void contDev_LongSuccessfulIoOscOccurrence(ContDev *pDev);
// Applies pParams to the named devices, or with bResetAll to every device
// (reset forced). Every device that can be is updated; the result is
// MOS_RC__NOT_FOUND when a named device is not registered, else the first
// refusal of a device (MOS_RC__PARAMETER_OUT_OF_RANGE for a window,
// MOS_RC__INVALID for a type other than 26 and 27), else MOS_RC__SUCCESS.
Mos_RC contDevMngr_UpdateOscCounter(ContDevMngr *pDevMngr, const RudTgtReq_OscCounterParams *pParams,
                                    const UINT64 *pDevIds, UINT32 numDevs, BOOL bResetAll);
// Appends each device counter changed within timeDeltaMillis to
// pQCountersArr (room for maxCounters): the number appended.
UINT32 contDevMngr_GatherOscCounters(ContDevMngr *pDevMngr, MosOscCnt_QueryCounter *pQCountersArr,
                                     UINT32 maxCounters, UINT64 timeDeltaMillis);

// ---- Setting fan-outs ---------------------------------------------------------------------
// An id not registered is skipped.

void contDevMngr_UpdateDevRamcacheUse(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                      BOOL bUseCache);
void contDevMngr_UpdateDevT10DIFNonPersistentMode(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                                  BOOL bChecksumEnabled);
void contDevMngr_UpdateDevRamcacheWriteMode(ContDevMngr *pDevMngr, UINT32 numDevs, const UINT64 *pDevArr,
                                            UINT32 mode);
// SET_REBUILD_REBALANCE_DEST_LIMITS (recordLen bytes after the target id):
// MOS_RC__INTERFACE_ERROR, nothing applied, when the elements do not lie
// inside the record; MOS_RC__NOT_FOUND when a device is unknown (the other
// elements applied); else MOS_RC__SUCCESS.
Mos_RC contDevMngr_SetRebuildRebalanceDestLimits(ContDevMngr *pDevMngr, const UINT8 *pRecord, UINT32 recordLen);
void contDevMngr_UpdateDrlModeOnAll(ContDevMngr *pDevMngr, BOOL bMemDrl);
void contDevMngr_SetFileMaxInflight(ContDevMngr *pDevMngr, UINT32 maxInFlight);
void contDevMngr_UpdateDevThrottlingConfForAllDevices(ContDevMngr *pDevMngr, RudTgtThrottlingInfo *pThrottlingInfo);
// FALSE when a device holding a comb could not harden its tooth map.
BOOL contDevMngr_HardenDevToothMaps(ContDevMngr *pDevMngr);
// Flavor and scan bandwidth: MOS_RC__INVALID (nothing changed) for a flavor
// outside 1..3.
Mos_RC contDev_UpdateDevScanConf(ContDev *pDev, const TgtBackgroundScanInfo *pScanInfo);
Mos_RC contDev_ValidateBmWorkMode(ContDev *pDev, BOOL bMemDrl);

// ---- Cleaning after volume-tree deletions -----------------------------------------------

// One pass over every device with the largest pending deletion generation;
// pContexts holds at least MAX_NUM_DEV_PER_TGT entries. TRUE when every
// device's worker succeeded.
BOOL contDevMngr_CleanCombs(ContDevMngr *pDevMngr, UINT64 maxPendDelGen, ContDevCleanCombsContext *pContexts);

// ---- Media metadata (filled by the installation-agent link) -------------------------------

// The manager's record of one device's media metadata.
typedef struct _RudTgt_DevMetadata {
    UINT64 devId;
    MosMedia_ConstMetadata constMetadata;
    MosMedia_InfrequentMetadata infrequentMetadata;
    UINT8 padding[256];
} MOS_PACKED RudTgt_DevMetadata;
static_assert(sizeof(RudTgt_DevMetadata) == 1144);
static_assert(offsetof(RudTgt_DevMetadata, constMetadata) == 8);
static_assert(offsetof(RudTgt_DevMetadata, infrequentMetadata) == 440);
static_assert(offsetof(RudTgt_DevMetadata, padding) == 888);

// Under itrRwLock read, for each device that can be read-locked, in list
// order: its id into devIds and its path (CONT_DEV__PATH_LEN characters) into
// devPaths, both with room for MAX_NUM_DEV_PER_TGT entries; the count.
UINT16 contDevMngr_GetPaths(ContDevMngr *pDevMngr, UINT64 *pDevIds, CHAR_A (*pDevPaths)[CONT_DEV__PATH_LEN]);
// Stores *pMetadata into the registered device devId with write access:
// FALSE when no such device is registered.
BOOL contDevMngr_SetMetadata(ContDevMngr *pDevMngr, UINT64 devId, const MosMedia_Metadata *pMetadata);
// A zeroed heap array (mos_MemFree) of one record per device that can be
// read-locked, *pNumDevs filled; NULL (count 0) when there is none or no
// memory.
RudTgt_DevMetadata *contDevMngr_GetMetadata(ContDevMngr *pDevMngr, UINT16 *pNumDevs);
// Copies the device's frequently refreshed media record under its read
// lock: FALSE when no such device is registered.
BOOL contDevMngr_GetFrequentMetadata(ContDevMngr *pDevMngr, UINT64 devId, MosMedia_FrequentMetadata *pOut);

// The device's debug-query callback (pObj: its proboObj; pData: a PDevQuery).
void contDev_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
