// The manager's device commands: the ADD_DEV group (known devices first,
// then new ones, one uthread each, the reply carrying each device's own
// result), the single removal, the removal of devices a reconfiguration
// left marked, and the per-device setting lists.
//
// Additions and removals of devices are serialised by the device manager's
// addRemDevSem. A failed addition is always rolled back before the reply.
// A removal the device layer refuses (combs still placed) keeps the device
// registered and is answered MOS_RC__ERROR.
#pragma once

#include <cstddef>

#include "cont/cont_cmd.h"
#include "cont/cont_dev.h"
#include "mos_osc_cnt.h"
#include "mos_types.h"
#include "phy/phy_dev.h"

// ---- Records (after the 8-byte target id) ----------------------------------------------
#define CONT_CMD_DEV__ADD_HDR 18u
#define CONT_CMD_DEV__PATH_MAX_LEN 64u
#define CONT_CMD_DEV__LIST_HDR 10u

typedef struct _RudTgtReq_AddDev {
    UINT64 devId;
    UINT32 bRefresh;
    UINT32 bNew;
    UINT32 bMemDrl;
    UINT64 snapReservedTeeth;
    UINT32 pathMaxLen; // carried, not used: the path is always 64 bytes
    CHAR_A path[CONT_CMD_DEV__PATH_MAX_LEN];
    UINT32 bUseCache;
    UINT32 bDevZeroPadEnabled;
    RudTgtThrottlingInfo throttlingInfo;
    UINT32 ramcacheWriteMode;
    TgtBackgroundScanInfo tgtBackgroundScanInfo;
    UINT32 bChecksumEnabled;
    MosOscCnt_CounterParams devLongIOsCntrParams;
    MosOscCnt_CounterParams devLongSuccessfulIOsCntrParams;
    UINT32 bUseFcache;
    UINT32 bForceDeviceTakeover;
    UINT32 bIsLedOn;
    UINT8 zeroPad[60];
} MOS_PACKED RudTgtReq_AddDev;
static_assert(sizeof(RudTgtReq_AddDev) == 280);
static_assert(offsetof(RudTgtReq_AddDev, snapReservedTeeth) == 20 && offsetof(RudTgtReq_AddDev, path) == 32 &&
              offsetof(RudTgtReq_AddDev, throttlingInfo) == 104 &&
              offsetof(RudTgtReq_AddDev, tgtBackgroundScanInfo) == 148 &&
              offsetof(RudTgtReq_AddDev, devLongIOsCntrParams) == 160 && offsetof(RudTgtReq_AddDev, bUseFcache) == 208 &&
              offsetof(RudTgtReq_AddDev, bForceDeviceTakeover) == 212 && offsetof(RudTgtReq_AddDev, zeroPad) == 220);

typedef struct _RudTgtRsp_AddDev {
    UINT64 devId;
    UINT64 numOfTeeth;
    UINT32 specRc;
    UINT32 pathMaxLen;
    CHAR_A path[CONT_CMD_DEV__PATH_MAX_LEN];
} MOS_PACKED RudTgtRsp_AddDev;
static_assert(sizeof(RudTgtRsp_AddDev) == 88 && offsetof(RudTgtRsp_AddDev, specRc) == 16 &&
              offsetof(RudTgtRsp_AddDev, path) == 24);

typedef struct _RudTgtRsp_AddDevArr {
    UINT32 numOfDevs;
    UINT32 addDevStructSize;
} MOS_PACKED RudTgtRsp_AddDevArr;
static_assert(sizeof(RudTgtRsp_AddDevArr) == 8);

typedef struct _RudTgt_DevCapacityRsrv {
    UINT64 tgtDevId;
    UINT64 snapReservedTeeth;
} MOS_PACKED RudTgt_DevCapacityRsrv;
static_assert(sizeof(RudTgt_DevCapacityRsrv) == 16);

typedef struct _RudTgt_DevRC {
    UINT64 tgtDevId;
    UINT32 rc;
} MOS_PACKED RudTgt_DevRC;
static_assert(sizeof(RudTgt_DevRC) == 12);

typedef struct _RudTgt_DevThrottleConf {
    UINT64 devId;
    RudTgtThrottlingInfo throttleConf;
} MOS_PACKED RudTgt_DevThrottleConf;
static_assert(sizeof(RudTgt_DevThrottleConf) == 48);

typedef struct _RudTgt_DevScanConf {
    UINT64 devId;
    TgtBackgroundScanInfo scanInfo;
    UINT32 bResetCompareCounter;
    UINT32 bResetReadErrorCounter;
} MOS_PACKED RudTgt_DevScanConf;
static_assert(sizeof(RudTgt_DevScanConf) == 24);

// The handler of a device row; NULL for any other code.
ContCmdHandler contCmd_FindDevHandler(UINT32 code);

// ---- Operations -----------------------------------------------------------------------
// The throttling rules: MOS_RC__INVALID_THROTTLE_INFO when one is broken.
Mos_RC contCmd_ValidateThrottlingInfo(const RudTgtThrottlingInfo *pThrottleInfo);
// One device of a group. pPath (CONT_CMD_DEV__PATH_MAX_LEN) receives the
// path in use; *pbNeedMDZeroing tells a new device whose metadata area has
// still to be zeroed.
Mos_RC contCmd_AddDev(Cont *pCont, const RudTgtReq_AddDev *pElem, CHAR_A *pPath, UINT64 *pNumOfTeeth,
                      BOOL *pbNeedMDZeroing);
Mos_RC contCmd_RemDevIntern(Cont *pCont, UINT64 devId, BOOL bRollback, BOOL bLock);
// MOS_RC__NOT_FOUND for a device not registered; MOS_RC__ERROR (nothing
// changed) for a reserve below the teeth snapshots and thin base data use.
Mos_RC contCmd_UpdateDevLimit(Cont *pCont, UINT64 devId, UINT64 snapReservedTeeth);
// REM_DEV: the removal under addRemDevSem.
Mos_RC contCmd_RemDev(Cont *pCont, UINT64 devId);
// RECONF_DONE's step: every device still marked is removed, in parallel;
// MOS_RC__ERROR when the device layer refused one (it stays, unmarked).
Mos_RC contCmd_RemMarkedDevs(Cont *pCont);
