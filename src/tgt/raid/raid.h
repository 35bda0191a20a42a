// The mirrored comb: the role this server plays for one comb (primary or
// secondary copy), its generations, and up to two protections: the mirror
// partner (secondary protection, always slot 0) and either a migration
// target or a maintenance-mode holder (slot 1). It owns the comb's device
// part and the list of teeth freed but not yet released on the device.
//
// Every protection state change goes through raidComb_SetCombState, which
// counts it in rudStateCounter and marks what the manager must hear of;
// raid_rud.cpp sends those reports (UPDATE_COMB_STATE) and holds the
// decision table of a failed mirrored write with its degrade permit.
// raid_tooth.cpp holds the pending-free teeth and the tooth-list records
// exchanged with peers.
//
// Locks: combFastLock guards states, flags, pointers and generations and is
// never held across a wait. Order: the comb's extent locks, then the copy
// tokens, then combRudNotifyLock, then combFastLock; combGenUpdateFastLock
// guards only the I/O generation check.
#pragma once

#include <cstddef>

#include "cont/cont_rud.h"
#include "elock/elock.h"
#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "net/net.h"
#include "phy/phy_comb.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;
struct _ContDev;
struct _Phy;
struct _PhyCombHead;

// ---- States --------------------------------------------------------------------

typedef enum _CombState : UINT32 {
    COMB_STATE__FREE = 0,
    COMB_STATE__PRIMARY_PENDING = 1,
    COMB_STATE__PRIMARY = 2,
    COMB_STATE__SECONDARY_PENDING = 3,
    COMB_STATE__SECONDARY = 4,
    COMB_STATE__LAST = 5,
} CombState;

// The state of one protection: single bits, except the one combination the
// manager may send for a maintenance element (a reverse rebuild).
typedef enum _CombRAIDState : UINT32 {
    COMB_RAID_STATE__NONE = 0,
    COMB_RAID_STATE__NORMAL = 1,
    COMB_RAID_STATE__COPY = 2,
    COMB_RAID_STATE__COPY_STARTED = 4,
    COMB_RAID_STATE__COPY_DONE = 8,
    COMB_RAID_STATE__DEGRADED_REMOTE_ERROR = 16,
    COMB_RAID_STATE__DEGRADED_LOCAL_ERROR = 32,
    COMB_RAID_STATE__NORMAL_NEED_REBUILD = 64,
    COMB_RAID_STATE__COPY_ERROR = 128,
    COMB_RAID_STATE__UNKNOWN_IN_TGT = 256,
    COMB_RAID_STATE__MM_NORMAL = 512,
    COMB_RAID_STATE__MM_DIFF_SYNC = 1024,
    COMB_RAID_STATE__MM_DEGRADED = 2048,
    COMB_RAID_STATE__REVERSE_REBUILD_REQ = 1026, // COPY with MM_DIFF_SYNC
} CombRAIDState;
static_assert(sizeof(CombRAIDState) == 4);

typedef enum _RaidProtType : UINT32 {
    RAID_PROT_TYPE__NONE = 0,
    RAID_PROT_TYPE__SECONDARY = 1,
    RAID_PROT_TYPE__MIGRATE = 2,
    RAID_PROT_TYPE__MAINTENANCE = 3,
    RAID_PROT_TYPE__LAST = 4,
} RaidProtType;
static_assert(sizeof(RaidProtType) == 4);

typedef enum _RaidCombInitState : UINT32 {
    RAID_COMB_INIT_STATE__NONE = 0,
    RAID_COMB_INIT_STATE__PREPARE = 1,
    RAID_COMB_INIT_STATE__INIT = 2,
    RAID_COMB_INIT_STATE__FOUND_ON_DEV = 3,
    RAID_COMB_INIT_STATE__NEW = 4,
} RaidCombInitState;

extern const CHAR_A *const COMB_STATE__STRINGS[COMB_STATE__LAST];
extern const CHAR_A *const RAID_PROT_TYPE__STRINGS[RAID_PROT_TYPE__LAST];
// The printable name; "UNKNOWN" past the table.
const CHAR_A *raid_CombStateStr(UINT32 state);
const CHAR_A *raid_ProtTypeStr(UINT32 type);

// ---- Objects -------------------------------------------------------------------

struct _RaidComb;

typedef struct _RaidCombProt {
    CombRAIDState combRaidState;
    TgtId remoteTgtId;
    GenericListNode copyNode;   // the copy-job pool's queue
    UINT64 rudStateCounter;     // one more on every state change
    UINT64 rudNotifLastError;   // one more on every failed report
    struct _RaidComb *pComb;
    CombCopyReason copyReason;
    RaidProtType protType;
    BOOL bAbortCopy;
    BOOL bRudAbortMigrate;
    BOOL bCopyError;
    BOOL bNotificationNeeded;
    UINT16 copyNum;
    BOOL bFetchRemoteDrl;
    BOOL bRemoteDrlBitSetNoTooth;
    BOOL bCopyActiveDrl;
    BOOL bMutualOrDrls;
    BOOL bIsProtValid;
} RaidCombProt;

typedef struct _RaidRebuildQuery {
    UINT32 sizeCopiedLbs;
    UINT32 lastSizeCopiedLbs;
    UINT32 lastRebuildCopyTimeMillis;
    UINT32 count;
    UINT32 progress;
} MOS_PACKED RaidRebuildQuery;
static_assert(sizeof(RaidRebuildQuery) == 20);

#define RAID_COMB__DIRTY_ARRAY_BYTES 1024u
#define RAID_COMB__PROT_SLOTS 2u
#define RAID_COMB__COPY_TOKENS 2u

typedef struct _RaidComb {
    RaidRebuildQuery rebuildStat;
    MosUmt_RWLock combRudNotifyLock;
    PhyComb phyComb;
    MosFastlock_Base combFastLock;
    MosUmt_Sem combHardenPendingFreeSem;
    RaidCombProt protState[RAID_COMB__PROT_SLOTS];
    RaidCombProt *pMigrate;
    RaidCombProt *pRebuild;
    RaidCombProt *pMaintenance;
    MosUmt_Sem abortCopySem;
    UINT8 dirtyArray[RAID_COMB__DIRTY_ARRAY_BYTES];
    struct _Cont *pCont;
    struct _ContDev *pContDev;
    ElockComb *pElock;
    CombId combId;
    CombState combState;
    UINT32 inFlightWrites;
    CombGenNum combGenNum;
    MosFastlock_Base combGenUpdateFastLock;
    BOOL bRebuildRunning;
    RaidCombInitState raidCombInitState;
    UINT16 tgtCombCmdGenNum;
    BOOL bRequireRemoteCleanup;
    BOOL bAbortScan;
    UINT32 forceRemoteDrlCounter;
    BOOL bTKav;
    PhyCustomPendToothList pendingFreeTeeth;
} RaidComb;

// Debug query of one comb (natural alignment, as the query tools read it).
typedef struct _RaidQuery {
    RaidRebuildQuery rebuildStat;
    UINT64 migrateTgtId;
    UINT64 raidTgtId;
    UINT64 genNum;
    UINT64 combId;
    UINT32 combState;
    UINT32 combRaidState;
    UINT32 migrateState;
} RaidQuery;
static_assert(sizeof(RaidQuery) == 72);
static_assert(offsetof(RaidQuery, migrateTgtId) == 24);
static_assert(offsetof(RaidQuery, combState) == 56);

// ---- Life cycle ------------------------------------------------------------------

// The device part first, then the comb in state FREE, init state PREPARE:
// slot 0 the secondary protection toward raidTgtId, slot 1 the maintenance
// protection when maintTgtId is not 0 (both UNKNOWN_IN_TGT).
void raidComb_Init(RaidComb *pComb, struct _Cont *pCont, ElockComb *pElock, CombId combId, TgtId raidTgtId,
                   TgtId maintTgtId, UINT16 tgtCombCmdGenNum, BOOL bTKav);
// Places the comb on its device; init state FOUND_ON_DEV or NEW. A comb not
// in PREPARE is a broken invariant.
BOOL raidComb_AllocComb(RaidComb *pComb, CombId combId, ObjectId devId, struct _Phy *pPhy, PhyDev *pPhyDev,
                        struct _ContDev *pContDev, BOOL bRemoveAllTeeth);
void raidComb_FreeComb(RaidComb *pComb, struct _Phy *pPhy);
// The comb's first access, by its init state, under the whole-comb extent
// lock: a NEW comb brings its teeth in line with its head and finishes its
// allocation (FALSE: it stays NEW); a FOUND_ON_DEV comb checks its dirty
// logs and reports a state that check changed; an initialised comb reruns
// the capacity check.
BOOL raidComb_FirstAccess(RaidComb *pComb, struct _Phy *pPhy);
// For an initialised comb whose head's capacity changed since: the device
// part's pass against the head (under all extent locks when bLock); else TRUE.
BOOL raidComb_ValidateTeethInComb(RaidComb *pComb, BOOL bLock);
// Stops copies and migration, then takes both copy tokens and the
// hardening token for good.
void raidComb_PrepareDestroy(RaidComb *pComb);
// Gives back to the device's free list only the pending-free teeth whose
// release a harden put on the device; destroys the device part and locks.
void raidComb_Destroy(RaidComb *pComb);
void raidComb_AbortScan(RaidComb *pComb);
void raidComb_Query(RaidComb *pComb, RaidQuery *pQuery);
// Writes the comb (null file: standard output).
void raidComb_PrintComb(RaidComb *pComb, FILE *pFile);

// ---- The transition operation -----------------------------------------------------

// Caller holds combFastLock. The same state changes nothing; otherwise the
// flags of the new state, an abort of a running copy left for a degraded or
// need-rebuild state, the counter and the state.
void raidComb_SetCombState(RaidComb *pComb, RaidCombProt *pProt, CombRAIDState raidState, BOOL bNeedNotif);
// Under the comb lock: MOS_RC__SUCCESS when a copy of pProt ran and is now
// marked aborted, MOS_RC__NOT_FOUND otherwise.
Mos_RC raidComb_AbortRebuild(RaidComb *pComb, RaidCombProt *pProt);

// ---- Generations and admission ------------------------------------------------------

// The 16-bit command generation: equal, newer by less than 32768, or forced
// passes and is stored at once; FALSE leaves it.
BOOL raidComb_ValidateCmdGen(RaidComb *pComb, UINT16 tgtCombCmdGenNum, BOOL bForceCombCmdGen);
// The 64-bit I/O generation by signed difference: older fails, equal passes,
// newer passes only with bUpdateGenNumOnMismatch, and is adopted then.
BOOL raidComb_ValidateCombGen(RaidComb *pComb, CombGenNum combGen, BOOL bUpdateGenNumOnMismatch);
// TRUE when a is newer than b modulo 2^64.
BOOL raid_IsGenNewer(UINT64 a, UINT64 b);
// MOS_RC__IO_FAULT_WRONG_COMB_GEN for a primary I/O of another generation,
// before any state; MOS_RC__IO_HARD_ERROR while the local copy is not to be
// used; MOS_RC__SUCCESS.
Mos_RC raidComb_IsIoValid(RaidComb *pComb, BOOL bPrimary, CombGenNum combGenNum);
// The dirty-log check of a comb found on its device (init state
// FOUND_ON_DEV only): clean logs only end the init; a dirty PRIMARY comb
// whose partner is NORMAL goes to NORMAL_NEED_REBUILD first.
void raidComb_CheckBitsOnInit(RaidComb *pComb);

// ---- Predicates and getters (bLock: take combFastLock, else the caller holds it) ----

void raidComb_LockComb(RaidComb *pComb);
void raidComb_UnlockComb(RaidComb *pComb);
void raidComb_LockCombUsage(RaidComb *pComb);
void raidComb_UnlockCombUsage(RaidComb *pComb);
BOOL raidComb_IsPrimary(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsSecondary(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsT(RaidComb *pComb);
BOOL raidComb_WasCombInit(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsRebuildInProgress(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock);
BOOL raidComb_IsMigrationInProgress(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock);
BOOL raidComb_IsRebuildDerivedStates(RaidComb *pComb, BOOL bLock);
BOOL raidComb_ToothNeedRebuild(RaidComb *pComb, UINT32 toothInComb, BOOL bLock);
BOOL raidComb_IsBackRebuildOrDegraded(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock);
BOOL raidComb_IsBackRebuildFromRemoteDegrade(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock);
BOOL raidComb_IsRemoteDegraded(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock);
BOOL raidComb_IsLocalDegraded(RaidComb *pComb, BOOL bLock);
BOOL raidComb_ShouldSkipTrim(RaidComb *pComb, BOOL bLock);
BOOL raidComb_ShouldTranslateZeroBufToWriteZero(RaidComb *pComb);
BOOL raidComb_IsReverseRebuild(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsMaintRebuild(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsMaintNormal(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsMmDegraded(RaidComb *pComb, BOOL bLock);
BOOL raidComb_IsResetBitsAllowed(RaidComb *pComb, BOOL bIsFromIoPath, BOOL bLock);
BOOL raidComb_IsResetFineBitsAllowed(RaidComb *pComb, BOOL bIsFromIoPath, BOOL bLock);
BOOL raidComb_IsDeviceInError(RaidComb *pComb);
void raidComb_SendDeviceErrorIfNeeded(RaidComb *pComb);
// The device's non-persistent T10-DIF checking.
BOOL raidComb_IsT10DIFNonPersistentEnabled(RaidComb *pComb);
// Counts an I/O of sizeInLbs in the device's bandwidth window `counter`
// for direction ioType (0 write, 1 read).
void raidComb_UpdateIoBwc(RaidComb *pComb, UINT32 counter, UINT32 ioType, UINT32 sizeInLbs);
// Device throttling of a copy write on this comb as a secondary, and its end.
void raidComb_StartThrottlingSecondary(RaidComb *pComb, UINT32 sizeInLbs, CombCopyReason copyReason);
void raidComb_EndThrottling(RaidComb *pComb, UINT32 sizeInLbs, CombCopyReason copyReason);
// Adds n to the device's local-disk fixes and hardens the scan counters.
void raidComb_IncLocalDiskFixesCounter(RaidComb *pComb, UINT32 n);
CombId raidComb_GetCombId(RaidComb *pComb);
CombGenNum raidComb_GetCombGenNum(RaidComb *pComb, BOOL bLock);
UINT16 raidComb_GetTgtCombCmdGenNum(RaidComb *pComb, BOOL bLock);
ObjectId raidComb_GetDevId(RaidComb *pComb);
TgtId raidComb_GetRaidTgtId(RaidComb *pComb, BOOL bLock);
TgtId raidComb_GetMaintTgtId(RaidComb *pComb, BOOL bLock);

// ---- Failed writes, degrade permits and reports (raid_rud.cpp) ------------------------

#define RAID__RUD_RECV_GROUP 13u
#define RAID__REPORT_ATTEMPTS 3u

typedef struct _UpdateRaidStateParams {
    UINT64 rudStateCounter;
    CombGenNum primaryTgtGenNum;
    UINT16 tgtCombCmdGenNum;
    CombRAIDState raidState;
    RaidProtType raidProtType;
} UpdateRaidStateParams;

typedef struct _RaidCopyState {
    UINT64 raidTgtId;
    UINT32 state;
    UINT32 protType;
} MOS_PACKED RaidCopyState;
static_assert(sizeof(RaidCopyState) == 16);

// UPDATE_COMB_STATE (1002), a request to the manager's group 13.
typedef struct _RudTgtReq_UpdateCombState {
    CombId combId;
    CombGenNum primaryTgtGenNum;
    UINT64 primaryTgtId;
    RaidCopyState raidState;
    UINT16 tgtCombCmdGenNum;
    UINT16 copyNum;
} MOS_PACKED RudTgtReq_UpdateCombState;
static_assert(sizeof(RudTgtReq_UpdateCombState) == 44);
static_assert(offsetof(RudTgtReq_UpdateCombState, primaryTgtGenNum) == 8);
static_assert(offsetof(RudTgtReq_UpdateCombState, primaryTgtId) == 16);
static_assert(offsetof(RudTgtReq_UpdateCombState, raidState) == 24);
static_assert(offsetof(RudTgtReq_UpdateCombState, tgtCombCmdGenNum) == 40);
static_assert(offsetof(RudTgtReq_UpdateCombState, copyNum) == 42);

// Where a degrade permit toward a peer comes from: the peer object's
// permit (SUCCESS, RETRY or ABORTED). The peer manager installs it; until
// then, and for a peer it does not know, the answer is RETRY.
typedef Mos_RC (*PRaid_DegradePermitCK)(struct _Cont *pCont, TgtId peerTgtId);
void raid_SetDegradePermitSource(PRaid_DegradePermitCK pCK);

BOOL raid_IsNetworkRelatedError(Mos_RC rc);
BOOL raidComb_MayDegrade(Mos_RC rc, BOOL bTrim);
Mos_RC raidComb_CheckDegradePermit(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, Mos_RC remoteRc);
// The state change after a mirrored write or trim that did not fully
// succeed (the permit asked first, without the comb lock); the write's
// result. The protection's state, type and counter after it go out for
// the report.
Mos_RC raidComb_UpdateWriteError(RaidComb *pComb, RaidCombProt *pProt, Mos_RC localRc, Mos_RC remoteRc, BOOL bSecondaryWriteSent, BOOL bTrim, CombRAIDState *pState,
                                 RaidProtType *pType, UINT64 *pCounter);
// The decision table alone, under the comb lock, for a given permit outcome.
Mos_RC raidComb_ApplyWriteError(RaidComb *pComb, RaidCombProt *pProt, Mos_RC localRc, Mos_RC remoteRc,
                                Mos_RC permitRc, BOOL bSecondaryWriteSent, BOOL bTrim);
BOOL raidComb_IsCombStateNotificationNeeded(RaidComb *pComb, RaidCombProt *pProt, CombGenNum combGenNumToSend,
                                            UINT16 tgtCombGenNumToSend);
BOOL raidComb_DoesRudNeedThisStateNotification(RaidComb *pComb, CombRAIDState raidStateToSend);
// The params of a report of pProt as it stands; caller holds the comb lock.
void raidComb_FillRudParams(RaidComb *pComb, RaidCombProt *pProt, UpdateRaidStateParams *pParams);
Mos_RC raidComb_SendRudCombState(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                                 const UpdateRaidStateParams *pParams);
Mos_RC raidComb_SendRudCombStateIfNeeded(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                                         const UpdateRaidStateParams *pParams);
Mos_RC raidComb_SendRudMigState(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pMigrate);
Mos_RC raidComb_UpdateRud(RaidComb *pComb);

// ---- Pending-free teeth and tooth-list records (raid_tooth.cpp) ---------------------------

#define RAID__TOOTH_LIST_MAX_TEETH 32u

// READ_TOOTH_LIST (2226) request, to receive group 24.
typedef struct _TgtReq_GetToothList {
    CombId combId;
    CombGenNum combGenNum;
    UINT32 offsetInComb;
    UINT8 zeroPad[80];
} MOS_PACKED TgtReq_GetToothList;
static_assert(sizeof(TgtReq_GetToothList) == 100);
static_assert(offsetof(TgtReq_GetToothList, combGenNum) == 8);
static_assert(offsetof(TgtReq_GetToothList, offsetInComb) == 16);
static_assert(offsetof(TgtReq_GetToothList, zeroPad) == 20);

// Its reply payload with MOS_RC__SUCCESS.
typedef struct _TgtRsp_GetToothList {
    UINT32 numOfTeeth;
    VtoOnDev vtoBuf[RAID__TOOTH_LIST_MAX_TEETH];
    UINT8 zeroPad[40];
} MOS_PACKED TgtRsp_GetToothList;
static_assert(sizeof(TgtRsp_GetToothList) == 300);
static_assert(offsetof(TgtRsp_GetToothList, vtoBuf) == 4);
static_assert(offsetof(TgtRsp_GetToothList, zeroPad) == 260);

// HARDEN_PENDING_FREE_TEETH (2237).
typedef struct _TgtReq_HardenPendingFreeTeeth {
    CombId combId;
    CombGenNum combGenNum;
    UINT32 randId;
    UINT8 zeroPad[30];
} MOS_PACKED TgtReq_HardenPendingFreeTeeth;
static_assert(sizeof(TgtReq_HardenPendingFreeTeeth) == 50);
static_assert(offsetof(TgtReq_HardenPendingFreeTeeth, combGenNum) == 8);
static_assert(offsetof(TgtReq_HardenPendingFreeTeeth, randId) == 16);
static_assert(offsetof(TgtReq_HardenPendingFreeTeeth, zeroPad) == 20);

BOOL raidComb_HasPendingFreeList(RaidComb *pComb);
// One hardener at a time: the pending list moves out under the comb lock,
// its releases are written, and only then do its teeth join the device's
// free list. A failed harden puts them back on the comb's list (the later
// update number kept) for the next one: MOS_RC__IO_HARD_ERROR, as for a
// device already in error (nothing written then).
Mos_RC raidComb_HardenPendingFreeListIfNeeded(RaidComb *pComb);
// A tooth of the comb freed onto its pending list; caller holds the comb
// lock. MOS_RC__RETRY while an iterator stands on the position.
Mos_RC raidComb_FreeToothPending(RaidComb *pComb, Vtree *pVtree, UINT32 offsetInComb, PhyToothIndex toothIndex);

// ---- The maintenance holder's tooth lists (raid_tooth.cpp) ---------------------------------

// Versions one exchange may create at a position (the device's limit of a
// position's list).
#define RAID__TOOTH_LIST_MAX_NEW_TEETH PHY_COMB__MAX_TEETH_PER_POS

// Asks the partner of the comb's maintenance protection for its versions at
// offsetInComb. bOnlyCheckExisting: whether it has (vtoId, time) (SUCCESS
// or NOT_FOUND); else the versions missing here are created and hardened.
// MOS_RC__NOT_CONN without a connection; a failed send its result; a
// refusal its code; a reply that breaks the record (a payload on a
// refusal, a short success, more than 32 teeth) MOS_RC__INTERFACE_ERROR.
Mos_RC raidComb_ReadRemoteToothList(struct _Cont *pCont, RaidComb *pComb, Vtree *pVtree, UINT32 offsetInComb,
                                    BOOL bOnlyCheckExisting, VtoId vtoId, VtoTime time);
// The same exchange over a given connection of pNet (its group 24 takes
// the reply).
Mos_RC raidComb_ExchangeToothList(RaidComb *pComb, Vtree *pVtree, PNet pNet, HNetCon hCon, UINT32 offsetInComb,
                                  BOOL bOnlyCheckExisting, VtoId vtoId, VtoTime time);
// TRUE when the maintenance holder has the version.
BOOL raidComb_DoesTHaveTooth(struct _Cont *pCont, RaidComb *pComb, UINT32 offsetInComb, VtoId vtoId, VtoTime time);
// SUCCESS when a listed tooth has that time and the same VTO, or either
// VTO is 1; else MOS_RC__NOT_FOUND.
Mos_RC raidComb_CheckExistingToothFromRemote(const TgtRsp_GetToothList *pRsp, VtoId vtoId, VtoTime time);
// Creates the listed versions missing here (a local tooth of the same
// time matches when either VTO is 1) and hardens them: SUCCESS,
// MOS_RC__NO_RESOURCES when the device refused one (those made before it
// kept and hardened), MOS_RC__IO_HARD_ERROR when the harden failed.
Mos_RC raidComb_AddTeethRecievedFromRemote(RaidComb *pComb, Vtree *pVtree, const TgtRsp_GetToothList *pRsp,
                                           UINT32 offsetInComb);
// The holder's answer: the position's list, zero-padded. A position with
// more than 32 teeth cannot be described and answers MOS_RC__IO_HARD_ERROR
// rather than a cut list.
Mos_RC raidComb_ReadToothList(RaidComb *pComb, UINT32 offsetInComb, TgtRsp_GetToothList *pRsp);

// ---- Mirrored write and trim (raid_write.cpp) ------------------------------------------

#define RAID__WRITE_ATTEMPTS 3u
#define RAID__WRITE_ATTEMPT_GAP_MS 1000u
#define RAID__SET_DIRTY_TRIES 2u
#define RAID__LOCAL_WRITE_TRIES 2u

// One protection slot's part in a primary write.
typedef struct _RaidRemoteAction {
    TgtId remoteTgtId;
    Mos_RC remoteRc;
    RaidProtType protType;
    CombGenNum combGenOnIoStart;
    UINT16 tgtCombGenOnIoStart;
    UINT32 randId;
    BOOL bActionNeeded;
    BOOL bActionDone;      // the peer has the write, or a degrade permit made it unnecessary
    BOOL bNotReachable;
    BOOL bConnected;       // a connection was taken and must be given back
} RaidRemoteAction;

// Reports the secondary and the maintenance protection as they stand, with
// the comb's current generations (after a refused admission).
void raidComb_ReportCurrentStates(struct _Cont *pCont, RaidComb *pComb);
// Sets the range dirty in the log of type (two tries); each success marks
// the tooth's bit in dirtyArray. A failure reports a device write error.
BOOL raidComb_SetDirtyForIO(RaidComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInComb,
                            UINT32 sizeInLbs);
// The tooth's identity into the device tooth map (the tree's thin flag).
Mos_RC raidComb_UpdateTooth(RaidComb *pComb, UINT32 offsetInComb, VtoId vtoId, VtoTime time,
                            PhyToothIndex toothIndex, BOOL bHardenTooth, Vtree *pVtree, BOOL bLeaveRemainder);
// Every write and trim of a comb, on the primary (dirty marking, peers,
// local tooth, failed-write table, clearing) or the secondary (local tooth
// only). The caller holds the extent lock of the range (of the whole tooth
// for a new tooth); pCombTooth describes a new tooth (bNewTooth).
Mos_RC raidComb_WriteInternal(struct _Cont *pCont, RaidComb *pComb, void *pData, T10Dif *pDifBuf,
                              PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              CombCopyReason copyReason, PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree,
                              WrIoFlags wrIoFlags);
// bAddToIoLimiter: a primary write that succeeded.
Mos_RC raidComb_Write(struct _Cont *pCont, RaidComb *pComb, void *pData, T10Dif *pDifBuf, PhyToothIndex toothIndex,
                      UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                      PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree, BOOL *pbAddToIoLimiter,
                      WrIoFlags wrIoFlags);
// The whole tooth; a primary trim answers SUCCESS once its failures became
// state changes.
Mos_RC raidComb_Trim(struct _Cont *pCont, RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInComb,
                     CombGenNum combGenNum, BOOL bPrimary, Vtree *pVtree, PhyCombTooth *pCombTooth);

// ---- Mirrored read (raid_read.cpp) --------------------------------------------------------

// A read of the local tooth into the read buffer (the extent lock of the
// range held). On the primary with a partner out of step by a remote
// error, the range read is marked ACTIVE (a rebuild copies what the
// partner misses). While the maintenance holder has the newer data
// (reverse rebuild) nothing is read locally: MOS_RC__IO_HARD_ERROR.
Mos_RC raidComb_Read(struct _Cont *pCont, RaidComb *pComb, struct _RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex,
                     UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                     RdIoFlags rdIoFlags, BOOL *pbAddToIoLimiter);

// ---- Dirty-region exchange with peers and the range finder (raid_drl.cpp) ---------------

// The two log replies: 8 + 45 n (fine) or 8 + 12 n (by whole teeth) bytes,
// n <= 1024, or 8 bytes for TGT_MSG__READ_COMB_DRL__TOO_MANY.
#define TGT_RSP__READ_COMB_FINE_DRL__SIZE ((UINT32)sizeof(TgtRsp_ReadCombFineDrl))
#define TGT_RSP__READ_COMB_DRL__HEADER 8u
// Slow-watchdog rounds after which the partner's log is cleaned anyway.
#define RAID__REMOTE_DRL_CLEANUP_ROUNDS 60u
// No tooth of interest to a fetch of the partner's log.
#define RAID__NO_INTERESTING_TOOTH 0xFFFFFFFFu

// Request of READ_COMB_FINE_DRL (2227) and READ_COMB_BM (2201), to receive
// group 24.
typedef struct _TgtReq_ReadCombDrl {
    CombId combId;
    CombGenNum combGenNum;
    UINT32 bAllTeeth; // 0 in 2201
    UINT8 zeroPad[80];
} MOS_PACKED TgtReq_ReadCombDrl;
static_assert(sizeof(TgtReq_ReadCombDrl) == 100);
static_assert(offsetof(TgtReq_ReadCombDrl, combGenNum) == 8);
static_assert(offsetof(TgtReq_ReadCombDrl, bAllTeeth) == 16);
static_assert(offsetof(TgtReq_ReadCombDrl, zeroPad) == 20);

// Request of RESET_COMB_BM (2202), to receive group 24; its reply is the
// code alone.
typedef struct _TgtReq_ResetCombDrl {
    CombId combId;
    CombGenNum combGenNum;
    UINT8 zeroPad[84];
} MOS_PACKED TgtReq_ResetCombDrl;
static_assert(sizeof(TgtReq_ResetCombDrl) == 100);
static_assert(offsetof(TgtReq_ResetCombDrl, combGenNum) == 8);
static_assert(offsetof(TgtReq_ResetCombDrl, zeroPad) == 16);

// Reply of READ_COMB_BM: whole teeth only.
typedef struct _TgtRsp_ReadCombDrl {
    UINT32 numOfBits;
    UINT32 readCombDrlDataSize; // sizeof(ReadCombDrl_Data)
    ReadCombDrl_Data data[TGT_MSG__READ_COMB_DRL__NUM_OF_BITS];
} MOS_PACKED TgtRsp_ReadCombDrl;
static_assert(sizeof(TgtRsp_ReadCombDrl) == 12296);
static_assert(offsetof(TgtRsp_ReadCombDrl, data) == TGT_RSP__READ_COMB_DRL__HEADER);
static_assert(offsetof(TgtRsp_ReadCombFineDrl, data) == TGT_RSP__READ_COMB_DRL__HEADER);
static_assert(sizeof(TgtRsp_ReadCombFineDrl) == 46088);

// One comb of the manager's GET_DIRTY_INFO reply.
typedef struct _RudTgtRsp_CombDirtyInfo {
    CombId combId;
    UINT32 dirtyCapacityLBs;
    UINT32 dirtyIOs;
} MOS_PACKED RudTgtRsp_CombDirtyInfo;
static_assert(sizeof(RudTgtRsp_CombDirtyInfo) == 16);
static_assert(offsetof(RudTgtRsp_CombDirtyInfo, dirtyCapacityLBs) == 8);
static_assert(offsetof(RudTgtRsp_CombDirtyInfo, dirtyIOs) == 12);

// The length a reply of numOfBits entries must have (bFine: 45-byte
// entries, else 12); 0 for a count past the limit.
UINT32 raid_DrlReplyLength(UINT32 numOfBits, BOOL bFine);
// A fine reply in the old form (a partner of this version answering 2201);
// *pOldLen its length.
void raidComb_ConvertNewDrlRspToOld(const TgtRsp_ReadCombFineDrl *pNew, TgtRsp_ReadCombDrl *pOld, UINT32 *pOldLen);
// An old reply (count already checked) as a fine one: whole teeth.
void raidComb_ConvertOldDrlRspToNew(TgtRsp_ReadCombFineDrl *pNew, const TgtRsp_ReadCombDrl *pOld);

// Sends one request for the partner's log (msgType 2227 or 2201) with the
// comb's id and current generation (bAllTeeth only in 2227, the old form
// knows no such request) over hCon and waits for the reply: the
// send's result; the reply's code and payload stay in *pMsg until
// raidComb_FreeRemoteDrlMsg.
Mos_RC raidComb_CreateAndSendGetRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon, NetRpcMsg *pMsg, BOOL bAllTeeth,
                                          UINT32 msgType);
void raidComb_FreeRemoteDrlMsg(PNet pNet, NetRpcMsg *pMsg);
// Reads the partner's log over hCon (2227, repeated as 2201 when the
// partner does not know it) and merges it into the local REBUILD log.
// SUCCESS; a failed send its result; a refusal its code; a reply whose
// length does not match its count MOS_RC__INTERFACE_ERROR before anything
// is converted or marked; a failed merge MOS_RC__IO_HARD_ERROR. Network
// failures are logged against the peer. pbInterestingBitSetNoTooth and
// pNonExistTeethBitArr (1024 bytes) may be null.
Mos_RC raidComb_FetchRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon, TgtId remoteTgtId, BOOL bAllTeeth,
                               UINT32 interestingToothInComb, BOOL *pbIsAllZero, BOOL *pbInterestingBitSetNoTooth,
                               BOOL *pbBitSetNoTooth, BOOL *pbSecFineDrlSupported, UINT8 *pNonExistTeethBitArr);
// The same over the server's connection to remoteTgtId: TRUE on SUCCESS.
BOOL raidComb_GetRemoteDrl(struct _Cont *pCont, RaidComb *pComb, TgtId remoteTgtId, BOOL bAllTeeth,
                           UINT32 interestingToothInComb, BOOL *pbIsAllZero, BOOL *pbInterestingBitSetNoTooth,
                           BOOL *pbBitSetNoTooth, BOOL *pbSecFineDrlSupported, UINT8 *pNonExistTeethBitArr);
// One RESET_COMB_BM with the comb's generation as it is now: the send's
// result, else the partner's code (a payload with it is
// MOS_RC__INTERFACE_ERROR).
Mos_RC raidComb_SendResetRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon);

// The partner's side: merges REBUILD into ACTIVE, clears REBUILD
// (hardened) and lists ACTIVE into pRsp (finely when bIsFine, else by whole
// teeth). FALSE when the merge or the clearing failed.
BOOL raidComb_ReadDrl(RaidComb *pComb, TgtRsp_ReadCombFineDrl *pRsp, BOOL bIsFine);
// The partner's side of 2202: the whole ACTIVE log cleared, hardened.
BOOL raidComb_ResetDrl(RaidComb *pComb);
// Called by the I/O path while the comb is in a rebuild-derived state:
// fetches the partner's log when the secondary protection asks for it.
// *pbNeedToClean: the written tooth is dirty on the partner but not held
// here, or the fetch failed. Always SUCCESS.
Mos_RC raidComb_HandleRemoteDrlDuringIo(RaidComb *pComb, UINT32 offsetInComb, BOOL *pbNeedToClean);
// The same over a given connection to the partner.
Mos_RC raidComb_HandleRemoteDrlDuringIoOn(RaidComb *pComb, PNet pNet, HNetCon hCon, UINT32 offsetInComb,
                                          BOOL *pbNeedToClean);
// Periodic cleanup of the partner's log (slow watchdog, every comb): on a
// PRIMARY comb with a NORMAL partner, when asked for or every
// RAID__REMOTE_DRL_CLEANUP_ROUNDS calls.
void raidComb_ResetRemoteDrl(struct _Cont *pCont, RaidComb *pComb);
// The same over a given connection to the partner.
void raidComb_ResetRemoteDrlOn(RaidComb *pComb, PNet pNet, HNetCon hCon);
// Clears the local ACTIVE log, not hardened, while the comb is quiet
// (raidComb_IsResetBitsAllowed outside the I/O path).
void raidComb_ResetDrlOnQuiet(RaidComb *pComb);

// "tgt_fine_drl_type" in force; values past CONSECUTIVE read as it.
RebuildDrlType raid_GetFineDrlType(void);
// The next dirty range from the iterator: TRUE with its size in
// *pReadSizeLbs (the iterator stands at its start), FALSE at the end of the
// comb. Fine ranges when grnSizeLbs is below a tooth.
BOOL raidComb_FindNextRange(RaidComb *pComb, UINT32 maxReadSizeLbs, UINT32 grnSizeLbs, UINT32 *pReadSizeLbs,
                            PhyCombItr *pItr, BOOL bCheckBothDrls, BOOL bAllDirtyIfTooDirty);
// Dirty ranges and LB of the comb (both 0 for a PRIMARY comb with a NORMAL
// partner and for a comb not initialised).
void raidComb_GetDirtyCapacity(RaidComb *pComb, RudTgtRsp_CombDirtyInfo *pInfo);
