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

typedef struct _ContDev {
    ContGlbBwc devBwc;
    UINT64 devId;
    BOOL bRemInProg;
    MosHash_Record hashRecord;
    MosObj proboObj;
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
} ContDev;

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

// ---- Addition, validation, removal ----------------------------------------------

// Brings a device not yet registered into service. pPath (CONT_DEV__PATH_LEN
// characters) is in and out: a known device takes the path of the device
// map. The counts are the device's room for combs and teeth (0 on failure).
Mos_RC contDev_Add(struct _Cont *pCont, ContDev *pDev, CHAR_A *pPath, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth,
                   BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, BOOL bNew,
                   BOOL bForceDeviceTakeover, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb);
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
