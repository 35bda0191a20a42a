// The manager's comb and migration commands: the ADD_COMB group (inside a
// reconfiguration: parallel workers over slices of the list, the combs in
// rebuild first, then a read-only pass and a read-write pass for what the
// read-only one could not settle, with the sweep of unlisted combs after
// the first phase), SET_COMB_STATE, REM_COMB, START/ABORT/END_MIGRATE and
// GET_DIRTY_INFO, and the comb step of the clean-up.
//
// A comb whose storage cannot be placed on its device is rolled back
// before the reply. Records are read only within their length: a record
// shorter than its header and the elements its count announces is refused
// with MOS_RC__INTERFACE_ERROR before anything changes.
#pragma once

#include <cstddef>

#include "cont/cont_cmd.h"
#include "mos_types.h"
#include "raid/raid.h"

// ---- Records (after the 8-byte target id) ----------------------------------------------
#define CONT_CMD_COMB__ADD_HDR 18u
#define CONT_CMD_COMB__PROT_ELEMS 3u
#define CONT_CMD_COMB__DIRTY_HDR 16u

typedef struct _RudTgtReq_AddCombProt {
    TgtId raidTgtId;
    UINT32 raidState; // CombRAIDState
    UINT32 raidType;  // RaidProtType
} MOS_PACKED RudTgtReq_AddCombProt;
static_assert(sizeof(RudTgtReq_AddCombProt) == 16);
static_assert(offsetof(RudTgtReq_AddCombProt, raidState) == 8);
static_assert(offsetof(RudTgtReq_AddCombProt, raidType) == 12);

typedef struct _RudTgtReq_AddComb {
    UINT64 devId;
    CombId combId;
    CombGenNum primaryTgtGenNum;
    UINT32 combState; // CombState
    UINT16 tgtCombCmdGenNum;
    UINT8 bHasMig;
    UINT8 numOfRaidProtElem; // carried, not used: the three entries are always read
    RudTgtReq_AddCombProt raidArray[CONT_CMD_COMB__PROT_ELEMS];
    UINT8 bIsMigrateComb;
    UINT8 bAdded; // the group's work byte
    UINT8 bNew;
    UINT8 pad[21];
} MOS_PACKED RudTgtReq_AddComb;
static_assert(sizeof(RudTgtReq_AddComb) == 104);
static_assert(offsetof(RudTgtReq_AddComb, combId) == 8 && offsetof(RudTgtReq_AddComb, primaryTgtGenNum) == 16 &&
              offsetof(RudTgtReq_AddComb, combState) == 24 && offsetof(RudTgtReq_AddComb, tgtCombCmdGenNum) == 28 &&
              offsetof(RudTgtReq_AddComb, bHasMig) == 30 && offsetof(RudTgtReq_AddComb, numOfRaidProtElem) == 31 &&
              offsetof(RudTgtReq_AddComb, raidArray) == 32 && offsetof(RudTgtReq_AddComb, bIsMigrateComb) == 80 &&
              offsetof(RudTgtReq_AddComb, bAdded) == 81 && offsetof(RudTgtReq_AddComb, bNew) == 82);

// The group's flags as its header carries them.
typedef struct _ContCmdAddCombFlags {
    BOOL bReconfigInProgress;
    BOOL bForceReconfig;
} ContCmdAddCombFlags;

typedef struct _RudTgtReq_SetCombState {
    CombId combId;
    UINT32 newState;
    UINT32 curState;
    UINT32 newRaidState;
    UINT32 curRaidState;
    CombGenNum primaryTgtGenNum;
    UINT16 rudTgtConnectionGenNum;
    UINT16 tgtCombCmdGenNum;
    UINT32 raidType;
} MOS_PACKED RudTgtReq_SetCombState;
static_assert(sizeof(RudTgtReq_SetCombState) == 40);
static_assert(offsetof(RudTgtReq_SetCombState, newRaidState) == 16 &&
              offsetof(RudTgtReq_SetCombState, primaryTgtGenNum) == 24 &&
              offsetof(RudTgtReq_SetCombState, tgtCombCmdGenNum) == 34 &&
              offsetof(RudTgtReq_SetCombState, raidType) == 36);

typedef struct _RudTgtRsp_GetDirtyInfo {
    UINT64 destTgtID;
    UINT16 destRudTgtConnectionGenNum;
    UINT64 numCombs;
    UINT64 combInfoStructSize;
} MOS_PACKED RudTgtRsp_GetDirtyInfo;
static_assert(sizeof(RudTgtRsp_GetDirtyInfo) == 26);
static_assert(offsetof(RudTgtRsp_GetDirtyInfo, numCombs) == 10 &&
              offsetof(RudTgtRsp_GetDirtyInfo, combInfoStructSize) == 18);

// The handler of a comb row; NULL for any other code.
ContCmdHandler contCmd_FindCombHandler(UINT32 code);

// ---- Operations -----------------------------------------------------------------------
// Workers of an ADD_COMB group of numOfCombs inside a reconfiguration on a
// scheduler of osThreads threads: every slice of the list non-empty.
// FALSE (nothing may run) with fewer than two threads and combs to add.
BOOL contCmd_AddCombWorkers(UINT32 numOfCombs, UINT32 osThreads, UINT32 *pWorkers);
// One element: its comb added (or checked when it exists) and its state
// set. MOS_RC__SUCCESS, MOS_RC__NEED_WRITE_ACCESS (bReadOnly only),
// MOS_RC__INVALID (comb id 0, a protection entry of another type),
// MOS_RC__INVALID_DEV_ID (device not registered) or MOS_RC__ERROR.
Mos_RC contCmd_AddCombAndSetState(Cont *pCont, const ContCmdAddCombFlags *pFlags, const RudTgtReq_AddComb *pElem,
                                  BOOL bReadOnly, BOOL bLock);
// MOS_RC__NOT_FOUND for a comb not registered; else the state command's answer.
Mos_RC contCmd_SetCombStateIntern(Cont *pCont, const RaidComb_SetStateReq *pReq, RudTgtRsp_SetCombState *pRsp);
// bRollback: the comb's storage was never placed; bLock: outside a sweep.
Mos_RC contCmd_RemCombIntern(Cont *pCont, CombId combId, BOOL bRollback, BOOL bLock);
// TRUE when the comb is registered (its mark cleared).
BOOL contCmd_UnmarkComb(Cont *pCont, CombId combId);
// The device layer's answer (FALSE for a device not registered).
BOOL contCmd_IsCombInRebuild(Cont *pCont, CombId combId, UINT64 devId);
// The clean-up's comb step: an empty ADD_COMB group inside its
// reconfiguration, after the copy jobs were all aborted.
void contCmd_RemoveAllCombs(Cont *pCont);
