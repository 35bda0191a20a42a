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
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "net/net.h"
#include "net/net_msg.h"
#include "phy/phy_comb.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;
struct _ContDev;
struct _Phy;
struct _PhyCombHead;
struct _RCacheIoBuf;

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
// The protection's copy job, when still queued in the server's copy-job
// pool, moves to the front of the queue.
void raidComb_RaiseCopyJob(RaidCombProt *pProt);

// ---- Generations and admission ------------------------------------------------------

// The 16-bit command generation: equal, newer by less than 32768, or forced
// passes and is stored at once; FALSE leaves it.
BOOL raidComb_ValidateCmdGen(RaidComb *pComb, UINT16 tgtCombCmdGenNum, BOOL bForceCombCmdGen);
// The same with combFastLock held by the caller.
BOOL raidComb_ValidateCmdGenLocked(RaidComb *pComb, UINT16 tgtCombCmdGenNum, BOOL bForceCombCmdGen);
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
// The device's read-cache write mode is CACHED: client writes become
// cache entries.
BOOL raidComb_WritesAreCached(RaidComb *pComb);
// Charges sizeInLbs to the copy-job pool's general I/O limiter (the
// uthread may wait there while the limit is exceeded).
void raidComb_AddToIoLimiter(RaidComb *pComb, UINT32 sizeInLbs);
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
// The bytes of a received vector, and its first len bytes into pDst.
UINT32 raid_IovBytes(const NetSmallIov *pIov);
void raid_IovCopy(const NetSmallIov *pIov, void *pDst, UINT32 len);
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

// Receive groups of the peer writes: whole teeth go to the copy group.
#define RAID__PEER_GROUP_MAIN 23u
#define RAID__PEER_GROUP_TOOTH 24u

// One protection slot's part in a primary write: its request, the message
// that carries it and the reply's semaphore (both peers' writes and the
// local write run in parallel; the uthread blocks only for the replies).
typedef struct _RaidRemoteAction {
    NetRpcMsg msg;
    MosUmt_Sem semForRsp;
    union {
        TgtReq_IoWriteSec write;
        TgtReq_TrimSec trim;
    } req;
    HNetCon hRemoteCon;
    TgtId remoteTgtId;
    Mos_RC remoteRc;
    RaidProtType protType;
    CombGenNum combGenOnIoStart;
    UINT16 tgtCombGenOnIoStart;
    UINT32 randId;
    UINT8 *pToothBuf;       // the merged whole tooth for the maintenance holder (data, then guard tags)
    BOOL bActionNeeded;
    BOOL bActionDone;       // the peer has the write, or a degrade permit made it unnecessary
    BOOL bNotReachable;
    BOOL bConnected;        // a connection was taken and must be given back
    BOOL bSent;             // a request is in flight and its reply not yet taken
    BOOL bToothWriteNeeded; // the maintenance holder gets the whole tooth
    BOOL bToothReadNeeded;  // the whole tooth must come from the maintenance holder first
} RaidRemoteAction;

// Remote writes of the raid layer in flight: synchronous repair writes and
// sent mirrored writes and trims whose replies were not yet taken.
typedef struct _RaidDbgCounters {
    INT64 syncWriteSec;
    INT64 asyncWriteSec;
} RaidDbgCounters;
extern RaidDbgCounters raidDbgCounters_G;

// Debug-query record of the raid layer: the remote writes in flight
// (raidDbgCounters_G) when it was read.
typedef struct _RaidLayerQuery {
    UINT32 syncWriteSec;
    UINT32 asyncWriteSec;
} MOS_PACKED RaidLayerQuery;
static_assert(sizeof(RaidLayerQuery) == 8);
static_assert(offsetof(RaidLayerQuery, asyncWriteSec) == 4);

// The raid layer of the root object: its debug object "TGT Raid Layer".
typedef struct _RaidLayer {
    MosObj obj;
} RaidLayer;

#define RAID__LAYER_OBJ_NAME "TGT Raid Layer"

// Zeroes the layer and registers its debug object.
void raid_Init(RaidLayer *pRaid);
// Unregisters the debug object.
void raid_Destroy(RaidLayer *pRaid);
// The layer's debug-query callback (pObj: its obj; pData: a RaidLayerQuery).
void raid_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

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
Mos_RC raidComb_WriteInternal(struct _Cont *pCont, RaidComb *pComb, struct _RCacheIoBuf *pCacheIob, void *pData,
                              T10Dif *pDifBuf,
                              PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              CombCopyReason copyReason, PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree,
                              WrIoFlags wrIoFlags);
// bAddToIoLimiter: a primary write that succeeded. pCacheIob (may be NULL):
// the write's buffer as the read cache sees it, updated after the write.
Mos_RC raidComb_Write(struct _Cont *pCont, RaidComb *pComb, struct _RCacheIoBuf *pCacheIob, void *pData,
                      T10Dif *pDifBuf, PhyToothIndex toothIndex,
                      UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, CombCopyReason copyReason,
                      PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree, BOOL *pbAddToIoLimiter,
                      WrIoFlags wrIoFlags);
// The whole tooth; a primary trim answers SUCCESS once its failures became
// state changes.
Mos_RC raidComb_Trim(struct _Cont *pCont, RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInComb,
                     CombGenNum combGenNum, BOOL bPrimary, Vtree *pVtree, PhyCombTooth *pCombTooth);
// One synchronous write of a range a read found (pReadBuf: its flat buffer,
// else its I/O vector) to the peer of pProt whose copy misses it. A failure
// goes through the failed-write table; the protection is then reported with
// the given generations. SUCCESS, the peer's code, 460 without a
// connection, 20 when the table or the report failed.
Mos_RC raidComb_WriteToRemote(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                              struct _RCacheIoBuf *pReadBuf, PhyToothIndex toothIndex, UINT32 offsetInComb,
                              UINT32 sizeInLbs, CombGenNum combGenNum, RdIoFlags rdIoFlags, CombGenNum curCombGen,
                              UINT16 curCmdGen, BOOL *pbAddToIoLimiter);

// The identity of a tooth of this comb as the device tooth map records it
// ({0, 0} for no tooth).
VtoOnDev raidToothVto(RaidComb *pComb, PhyToothIndex toothIndex);
// The reply's buffers back to the group that took them, the message freed.
void raidFreeReply(PNet pNet, UINT32 grpId, PNetRpcMsg pMsg);

// ---- Mirrored read (raid_read.cpp) --------------------------------------------------------

// A read of the comb into the read buffer, the extent lock of the range held
// as rdIoFlags.bElockWrite and bElockTooth tell (pComb->pElock: a repair
// swaps a read lock for a write lock of the same extent while it rewrites
// the local tooth, and back). vtoId and time
// name the tooth's version for a peer. On the primary: a failed local read
// is repaired from a partner in NORMAL; a read of a region the partner or
// the maintenance holder misses sends the whole tooth to it (bAddToIoLimiter
// then set); during a reverse rebuild the holder answers; with a partner
// degraded by a remote error the range read is marked ACTIVE.
Mos_RC raidComb_Read(struct _Cont *pCont, RaidComb *pComb, struct _RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex,
                     VtoId vtoId, VtoTime time, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                     CombCopyReason copyReason, RdIoFlags rdIoFlags, BOOL *pbAddToIoLimiter);
// IO_READ_SEC (2102) of the range from the protection's peer into the read
// buffer (a flat buffer attached when it has none): MOS_RC__IO_NET_ERROR
// without a connection or on a transport failure, else the peer's code. A
// successful reply carries sizeInLbs x 512 bytes, or x 514 with the guard
// tags: with bT10Dif only the latter (the former MOS_RC__DIF_ATTACH_MISSING),
// and any other size MOS_RC__INTERFACE_ERROR.
Mos_RC raidComb_ReadFromRemote(struct _Cont *pCont, RaidComb *pComb, RaidCombProt *pProt,
                               struct _RCacheIoBuf *pCacheIob, VtoId vtoId, VtoTime time, UINT32 offsetInComb,
                               UINT32 sizeInLbs, RdIoFlags rdIoFlags, CombGenNum combGenNum);
// The same request over hCon of pNet to server tgtId (the caller's
// connection), with its copy reason; a copy reason other than NONE waits
// for the reply on the one-second time-out queue.
Mos_RC raidComb_ReadFromRemoteOn(struct _Cont *pCont, RaidComb *pComb, PNet pNet, HNetCon hCon, TgtId tgtId,
                                 struct _RCacheIoBuf *pCacheIob, VtoOnDev devVto, UINT32 offsetInComb,
                                 UINT32 sizeInLbs, RdIoFlags rdIoFlags, CombGenNum combGenNum,
                                 CombCopyReason copyReason);

// ---- Tooth-list synchronisation and cleaning of deleted snapshots (raid_clean.cpp) -------

#define RAID__SYNC_ATTEMPTS 3u
#define RAID__SYNC_ATTEMPT_GAP_MS 1000u
// Stamps a synchronised clean carries each way (a position's whole list).
#define RAID__SYNC_MAX_TEETH PHY_COMB__MAX_TEETH_PER_POS
#define RAID__SYNC_ZERO_REFS_BYTES (RAID__SYNC_MAX_TEETH / 8u)
#define RAID__CLEAN_COMB_MAX_MILLIS 15000u
#define RAID__VTREE_LOCK_TRIES 10u
#define RAID__VTREE_LOCK_GAP_MS 100u
#define RAID__CLEAN_YIELD_COLUMNS 16u
#define RAID__CLEAN_COLUMNS 1024u
#define RAID__CLEAN_TEETH_PER_COLUMN 8u

// CLEAN_REMOTE_TOOTH_LIST (2113): the one-way clean, to group 23.
typedef struct _TgtReq_CleanToothList {
    CombId combId;
    UINT32 offsetInComb;
    UINT32 numOfTeeth;
    VtoOnDev vtoBuf[RAID__TOOTH_LIST_MAX_TEETH];
    CombGenNum combGenNum;
    UINT32 randId;
    UINT8 zeroPad[16];
} MOS_PACKED TgtReq_CleanToothList;
static_assert(sizeof(TgtReq_CleanToothList) == 300);
static_assert(offsetof(TgtReq_CleanToothList, numOfTeeth) == 12);
static_assert(offsetof(TgtReq_CleanToothList, vtoBuf) == 16);
static_assert(offsetof(TgtReq_CleanToothList, combGenNum) == 272);
static_assert(offsetof(TgtReq_CleanToothList, randId) == 280);

// SYNCED_CLEAN_TOOTH_LIST (2234): this header, then numOfTeeth stamps.
// zeroRefs: bit 7 - (i % 8) of byte i / 8 for stamp i with no user here.
typedef struct _TgtReq_SyncedCleanToothList {
    CombId combId;
    UINT32 offsetInComb;
    UINT32 numOfTeeth;
    CombGenNum combGenNum;
    UINT32 randId;
    UINT32 bByRemoteOnly;
    UINT32 bHardenRemote;
    UINT8 zeroRefs[RAID__SYNC_ZERO_REFS_BYTES];
    UINT8 zeroPad[104];
} MOS_PACKED TgtReq_SyncedCleanToothList;
static_assert(sizeof(TgtReq_SyncedCleanToothList) == 148);
static_assert(offsetof(TgtReq_SyncedCleanToothList, combGenNum) == 16);
static_assert(offsetof(TgtReq_SyncedCleanToothList, randId) == 24);
static_assert(offsetof(TgtReq_SyncedCleanToothList, bByRemoteOnly) == 28);
static_assert(offsetof(TgtReq_SyncedCleanToothList, bHardenRemote) == 32);
static_assert(offsetof(TgtReq_SyncedCleanToothList, zeroRefs) == 36);
static_assert(offsetof(TgtReq_SyncedCleanToothList, zeroPad) == 44);

// Its reply payload: this header, then numOfTeeth stamps.
typedef struct _TgtRsp_SyncedCleanToothList {
    UINT32 numOfTeeth;
    UINT8 zeroPad[76];
} MOS_PACKED TgtRsp_SyncedCleanToothList;
static_assert(sizeof(TgtRsp_SyncedCleanToothList) == 80);

// SPARE_TOOTH_NOTIF (2235), a notification to the primary.
typedef struct _TgtReq_SpareToothNotif {
    CombId combId;
    UINT32 offsetInComb;
    CombGenNum combGenNum;
    UINT32 randId;
    UINT8 zeroPad[72];
} MOS_PACKED TgtReq_SpareToothNotif;
static_assert(sizeof(TgtReq_SpareToothNotif) == 96);
static_assert(offsetof(TgtReq_SpareToothNotif, combGenNum) == 12);
static_assert(offsetof(TgtReq_SpareToothNotif, randId) == 20);

// IS_SPARE_TOOTH_NOTIF_ALLOWED (2236), answered MOS_RC__TRUE or MOS_RC__FALSE.
typedef struct _TgtReq_IsSpareToothNotifAllowed {
    CombId combId;
    UINT64 maxPendDelGen;
    TgtId tgtId;
    UINT32 randId;
    UINT8 zeroPad[72];
} MOS_PACKED TgtReq_IsSpareToothNotifAllowed;
static_assert(sizeof(TgtReq_IsSpareToothNotifAllowed) == 100);
static_assert(offsetof(TgtReq_IsSpareToothNotifAllowed, tgtId) == 16);
static_assert(offsetof(TgtReq_IsSpareToothNotifAllowed, randId) == 24);

// Where the cleaning's peer messages go: a connection to a peer on a
// messaging instance (NET_CON__INVALID_HCON: none), given back with
// pRelease. Server control's peer table unless replaced (NULL restores it).
typedef struct _RaidPeerConOps {
    HNetCon (*pAcquire)(struct _Cont *pCont, TgtId tgtId, PNet *ppNet);
    void (*pRelease)(struct _Cont *pCont, TgtId tgtId);
} RaidPeerConOps;
void raid_SetPeerConOps(const RaidPeerConOps *pOps);

// TRUE when the stamps are strictly increasing by (time, vtoId): the
// merges of the cleaning rely on it, and a peer's list that is not is
// refused (MOS_RC__INTERFACE_ERROR) before anything is freed.
BOOL raid_IsToothListSorted(const VtoOnDev *pList, UINT32 numOfTeeth);

// The comb-wide pass of a snapshot-deletion generation: TRUE when the comb
// is clean up to maxPendDelGen, or was removed while the pass let go of it
// (*pbCombRemoved; the caller's reference is gone then). pBuildData: 64
// entries. The caller holds a reference on the comb (cont_AcquireRaidComb).
BOOL raidComb_CleanComb(RaidComb *pComb, UINT64 maxPendDelGen, VtreeWriteBuildData *pBuildData, BOOL *pbCombRemoved);
// The primary's synchronised clean of one position with every partner;
// pBuildData: the position's counts just computed (numBuildData), or NULL.
Mos_RC raidComb_SyncedCleanToothListIntern(RaidComb *pComb, UINT32 offsetInComb, BOOL bIsIoPath, BOOL bHardenRemote,
                                           Vtree *pVtree, VtreeWriteBuildData *pBuildData, UINT32 numBuildData);
Mos_RC raidComb_SyncedCleanToothList(RaidComb *pComb, UINT32 offsetInComb, BOOL bIsIoPath, Vtree *pVtree);
// The exchange with one partner; the teeth freed here go to pCustomFreeList.
Mos_RC raidComb_SyncedCleanToothListWithSec(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb,
                                            BOOL bRemoteDegraded, BOOL bByRemoteOnly, BOOL bHardenRemote,
                                            Vtree *pVtree, VtreeWriteBuildData *pBuildData, UINT32 numBuildData,
                                            PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate);
// Sends this side's *pNumOfTeeth stamps of toothData with their zeroRefs;
// toothData and *pNumOfTeeth then hold the partner's list (64 entries).
// A reply that breaks the record (short, over 64 teeth, a length that does
// not match, not sorted) is a failed exchange: MOS_RC__INTERFACE_ERROR
// through the failed-write table.
Mos_RC raidComb_SendSyncedCleanToothListToSec(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb,
                                              BOOL bByRemoteOnly, BOOL bHardenRemote, VtoOnDev *toothData,
                                              const UINT8 *zeroRefs, UINT32 *pNumOfTeeth);
// The partner's side of 2234 (its handler checked the role, the manager
// link and the generation, and holds the position's extent lock); the
// reply's list into localToothList (64 entries).
Mos_RC raidComb_SyncedCleanToothListSec(RaidComb *pComb, UINT32 offsetInComb, BOOL bByRemoteOnly, BOOL bHarden,
                                        UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                        const UINT8 *remoteZeroRefs, UINT32 *pLocalNumOfTeeth,
                                        VtoOnDev *localToothList);
// Sends 2113. A position with more than 32 teeth is not sent (a cut list
// would make the partner free the rest): MOS_RC__RETRY, nothing degraded.
Mos_RC raidComb_CleanRemoteToothList(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb);
// Frees the local teeth vtoBuf lacks, into the given list (bHardenIfNeeded
// FALSE) or the comb's pending list, then hardened (TRUE). The receiving
// side of 2113 calls it with TRUE.
Mos_RC raidComb_CleanToothList(RaidComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 numOfTeeth,
                               const VtoOnDev *vtoBuf, BOOL bHardenIfNeeded, PhyCustomPendToothList *pGlobalFreeList,
                               UINT32 *pGlobalMapUpdate);
Mos_RC raidComb_CleanZeroRefTeeth(RaidComb *pComb, UINT32 offsetInComb, Vtree *pVtree, BOOL bByRemoteOnly,
                                  UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                  const UINT8 *remoteZeroRefs, UINT32 localNumOfTeeth,
                                  VtreeWriteBuildData *localBuildData, PhyCustomPendToothList *pCustomFreeList,
                                  UINT32 *pMapUpdate);
// A secondary asks its primary whether it may send spare-tooth notices.
Mos_RC raidComb_IsSpareToothNotifAllowed(RaidComb *pComb, UINT64 maxPendDelGen, BOOL *pbNotifAllowed);
// The primary's answer: MOS_RC__TRUE, MOS_RC__FALSE, or MOS_RC__NOT_FOUND
// for a server that is no partner of the comb.
Mos_RC raidComb_HandleIsSpareToothNotifAllowed(RaidComb *pComb, UINT64 combDoneCleanGen, UINT64 remoteMaxPendDelGen,
                                               TgtId remoteTgtId);
void raidComb_SendSpareToothNotif(RaidComb *pComb, UINT32 offsetInComb);

// ---- Copy jobs (raid_copy.cpp) --------------------------------------------------------
//
// The job bodies the copy-job pool (raid_sync.h) runs, on the comb's
// protection element queued there after the state machine took the comb's
// copy tokens: a rebuild kind gives both back at its very end, after
// bRebuildRunning is cleared; a migration gives one. Every failure ends in
// COPY_ERROR reported to the manager; nothing is retried inside a job, but
// for a reverse rebuild's tooth that was busy on this side (MOS_RC__RETRY),
// which is asked for again after RAID_REVERSE__BUSY_PAUSE_MS.

#define RAID_COPY__CHUNK_LBS 2048u
// The tooth index of "no tooth" in GET_NEXT_TOOTH.
#define RAID_COPY__NO_TOOTH_INDEX 0x1FFFFFFFu
static_assert(RAID_COPY__NO_TOOTH_INDEX == PHY_TOOTH_INDEX__INVALID);
#define RAID_COPY__RESET_REMOTE_DRL_TRIES 3u
// A partner at least of this version takes copy reason NORM_BACK_REBUILD.
#define RAID_COPY__NORM_BACK_REBUILD_MIN_VERSION 0x2000000u
#define RAID_COPY__MIGRATE_REPORT_GAP_MS 1000u
#define RAID_REVERSE__BUSY_PAUSE_MS 10u

// GET_NEXT_TOOTH (2218) request, to receive group 24.
typedef struct _TgtReq_GetNextTooth {
    CombId combId;
    CombGenNum combGenNum;
    UINT32 toothInComb; // of the tooth received last; 0 at first
    UINT32 toothIndex;  // the holder's index of that tooth; RAID_COPY__NO_TOOTH_INDEX at first
    UINT8 zeroPad[76];
} MOS_PACKED TgtReq_GetNextTooth;
static_assert(sizeof(TgtReq_GetNextTooth) == 100);
static_assert(offsetof(TgtReq_GetNextTooth, combGenNum) == 8);
static_assert(offsetof(TgtReq_GetNextTooth, toothInComb) == 16);
static_assert(offsetof(TgtReq_GetNextTooth, toothIndex) == 20);
static_assert(offsetof(TgtReq_GetNextTooth, zeroPad) == 24);

// Its reply with MOS_RC__SUCCESS: the tooth just pushed.
typedef struct _TgtRsp_GetNextTooth {
    UINT32 toothInComb;
    UINT32 toothIndex;
    UINT32 lbsPerRebuildJobLimit;
    UINT8 zeroPad[88];
} MOS_PACKED TgtRsp_GetNextTooth;
static_assert(sizeof(TgtRsp_GetNextTooth) == 100);
static_assert(offsetof(TgtRsp_GetNextTooth, toothIndex) == 4);
static_assert(offsetof(TgtRsp_GetNextTooth, lbsPerRebuildJobLimit) == 8);
static_assert(offsetof(TgtRsp_GetNextTooth, zeroPad) == 12);

// Where a copy job's peer connection comes from: the peer registry's
// connection on the root object's messaging instance. Tests install their
// own instance's connection.
typedef HNetCon (*PRaid_AcquireCopyConCK)(struct _Cont *pCont, TgtId tgtId, PNet *ppNet);
typedef void (*PRaid_ReleaseCopyConCK)(struct _Cont *pCont, TgtId tgtId);
void raid_SetCopyConSource(PRaid_AcquireCopyConCK pAcquire, PRaid_ReleaseCopyConCK pRelease);

void raidRebuild_Start(struct _Cont *pCont, RaidComb *pComb);
void raidMaintRebuild_Start(struct _Cont *pCont, RaidComb *pComb);
void raidReverseRebuild_Start(struct _Cont *pCont, RaidComb *pComb);
void raidMigrate_Start(struct _Cont *pCont, RaidCombProt *pMigrate);

// End-of-job reports. A protection the manager moved meanwhile to a state
// no job ends in (NORMAL, UNKNOWN_IN_TGT, ...) is traced and reported if
// its report is pending; the job then just ends.
void raidRebuild_UpdateRebuildStatus(struct _Cont *pCont, RaidComb *pComb, BOOL bRebuildDone);
void raidMaintRebuild_UpdateRebuildStatus(struct _Cont *pCont, RaidComb *pComb, BOOL bRebuildDone);
void raidReverseRebuild_UpdateRebuildStatus(struct _Cont *pCont, RaidComb *pComb, BOOL bRebuildDone);
void raidMigrate_UpdateMigrateStatus(struct _Cont *pCont, RaidCombProt *pMigrate, RaidComb *pComb, BOOL bMigrateDone,
                                     UINT32 offsetInComb);
// Under the comb lock: the partner is COPY_STARTED without error or abort.
BOOL raidRebuild_IsResetActiveAllowed(RaidComb *pComb);
// RESET_COMB_BM (2202) to the partner, up to three tries; TRUE on success.
BOOL raidRebuild_ResetRemoteDrl(struct _Cont *pCont, RaidComb *pComb);

// The holder's side of a reverse rebuild: pushes the tooth after
// (toothInComb, toothIndex) (the first tooth at or after toothInComb for
// RAID_COPY__NO_TOOTH_INDEX) with WRITE_SEC_COPY on hCon of pNet and fills
// the reply. MOS_RC__NOT_FOUND when there is none; MOS_RC__INTERFACE_ERROR
// for a position past the comb or an index not in that position's list; a
// read code or the push's send or reply code.
Mos_RC raidReverseRebuild_GetNextTooth(struct _Cont *pCont, RaidComb *pComb, UINT32 toothInComb, UINT32 toothIndex,
                                       TgtRsp_GetNextTooth *pRsp, PNet pNet, HNetCon hCon);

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

// ---- Background scan (raid_scan.cpp) ------------------------------------------------------

// Pause between compare reports that timed out, and the most reports one
// compare error makes while its tooth stays locked (writes to it wait).
#define RAID_SCAN__REPORT_GAP_MS 1000u
#define RAID_SCAN__REPORT_ATTEMPTS 30u

// UPDATE_COMPARE_ERROR (1005), a request to the manager's group 13.
typedef struct _RudTgtReq_UpdateCompareError {
    CombId combId;
    UINT32 offsetInComb;
    UINT64 devId; // the device holding the comb
} MOS_PACKED RudTgtReq_UpdateCompareError;
static_assert(sizeof(RudTgtReq_UpdateCompareError) == 20);
static_assert(offsetof(RudTgtReq_UpdateCompareError, offsetInComb) == 8);
static_assert(offsetof(RudTgtReq_UpdateCompareError, devId) == 12);

// Scans every tooth of a PRIMARY comb whose partner is NORMAL and that no
// migration copies, from its first tooth; returns at the comb's end or at a
// stop (manager link blocked, migration, another state, device in write
// error, abort, no partner connection, partner unreachable or deleting the
// tree, a failed repair of this side, both reads failed, a compare error the
// manager did not take). bCompareChecksums: compare both copies by checksum
// (READ_AND_COMPARE); else only failed reads are repaired (READ).
void raidScan_Start(struct _Cont *pCont, struct _ContDev *pContDev, RaidComb *pComb, BOOL bCompareChecksums);
// One compare-error report under combRudNotifyLock: the manager's code, with
// ERROR, RETRY and TIMEOUT all MOS_RC__TIMEOUT.
Mos_RC raidScan_UpdateRudOnCompareError(struct _Cont *pCont, RaidComb *pComb, UINT32 offsetInComb);

// ---- The manager's comb state commands (raid_state.cpp) ---------------------------------
//
// SET_COMB_STATE, its form with nothing to change, the migrations and the
// re-add of an existing comb. Every decision is made from the request and
// the comb as it stands; a request the comb cannot follow is refused with a
// code and changes nothing but a command generation that passed. Locks:
// the comb's extent locks, then the copy tokens, then combFastLock.

#define RAID_COMB__SET_STATE_ELEMS 3u

typedef struct _RaidComb_SetProtStateReq {
    TgtId raidTgtId;
    CombRAIDState newRaidState;
    CombRAIDState curRaidState;
    RaidProtType raidType;
} RaidComb_SetProtStateReq;

typedef struct _RaidComb_SetStateReq {
    CombId combId;
    CombState newState;
    CombState curState;
    CombGenNum primaryTgtGenNum;
    UINT16 tgtCombCmdGenNum;
    BOOL bSetStateOnly;
    BOOL bForceReconfig;
    BOOL bReconfigInProgress;
    BOOL bReadOnly;
    RaidComb_SetProtStateReq protState[RAID_COMB__SET_STATE_ELEMS];
} RaidComb_SetStateReq;

// The comb's view that goes with a refused SET_COMB_STATE (22 bytes).
typedef struct _RudTgtRsp_SetCombState {
    UINT32 curState;
    UINT32 curRaidState;
    CombGenNum curPrimaryTgtGenNum;
    UINT16 curTgtCombCmdGenNum;
    UINT32 raidType;
} MOS_PACKED RudTgtRsp_SetCombState;
static_assert(sizeof(RudTgtRsp_SetCombState) == 22);
static_assert(offsetof(RudTgtRsp_SetCombState, curRaidState) == 4);
static_assert(offsetof(RudTgtRsp_SetCombState, curPrimaryTgtGenNum) == 8);
static_assert(offsetof(RudTgtRsp_SetCombState, curTgtCombCmdGenNum) == 16);
static_assert(offsetof(RudTgtRsp_SetCombState, raidType) == 18);

// The manager's migration records (after the 8-byte target id).
typedef struct _RudTgtReq_StartMigrate {
    CombId combId;
    CombGenNum primaryTgtGenNum;
    TgtId migrateTgtId;
    UINT32 copyReason;
    UINT16 rudTgtConnectionGenNum;
    UINT16 tgtCombCmdGenNum;
    UINT16 copyNum;
} MOS_PACKED RudTgtReq_StartMigrate;
static_assert(sizeof(RudTgtReq_StartMigrate) == 34);
static_assert(offsetof(RudTgtReq_StartMigrate, migrateTgtId) == 16);
static_assert(offsetof(RudTgtReq_StartMigrate, copyReason) == 24);
static_assert(offsetof(RudTgtReq_StartMigrate, rudTgtConnectionGenNum) == 28);
static_assert(offsetof(RudTgtReq_StartMigrate, tgtCombCmdGenNum) == 30);
static_assert(offsetof(RudTgtReq_StartMigrate, copyNum) == 32);

typedef struct _RudTgtReq_AbortMigrate {
    CombId combId;
    CombGenNum primaryTgtGenNum;
    UINT16 rudTgtConnectionGenNum;
    UINT16 tgtCombCmdGenNum;
} MOS_PACKED RudTgtReq_AbortMigrate;
static_assert(sizeof(RudTgtReq_AbortMigrate) == 20);
static_assert(offsetof(RudTgtReq_AbortMigrate, rudTgtConnectionGenNum) == 16);
static_assert(offsetof(RudTgtReq_AbortMigrate, tgtCombCmdGenNum) == 18);

typedef struct _RudTgtReq_EndMigrate {
    CombId combId;
    TgtId newSecondaryTgt;
    TgtId oldSecondaryTgt;
    CombGenNum primaryTgtGenNum;
    UINT16 rudTgtConnectionGenNum;
    UINT16 tgtCombCmdGenNum;
    UINT16 copyNum;
} MOS_PACKED RudTgtReq_EndMigrate;
static_assert(sizeof(RudTgtReq_EndMigrate) == 38);
static_assert(offsetof(RudTgtReq_EndMigrate, oldSecondaryTgt) == 16);
static_assert(offsetof(RudTgtReq_EndMigrate, primaryTgtGenNum) == 24);
static_assert(offsetof(RudTgtReq_EndMigrate, rudTgtConnectionGenNum) == 32);
static_assert(offsetof(RudTgtReq_EndMigrate, tgtCombCmdGenNum) == 34);
static_assert(offsetof(RudTgtReq_EndMigrate, copyNum) == 36);

// SET_COMB_STATE: validation, a change of the maintenance holder (unless
// bSetStateOnly), application, and the queueing of the copy jobs it makes
// due. MOS_RC__SUCCESS, MOS_RC__ALREADY_EXISTS (the asked copy runs),
// MOS_RC__WRONG_STATE_TRANS, MOS_RC__RETRY (a copy job of the comb is still
// queued or running) or MOS_RC__WRONG_COMB_CMD_GEN. pRsp (may be null) is
// filled with the comb's view before anything is decided.
Mos_RC raidComb_SetState(RaidComb *pComb, const RaidComb_SetStateReq *pReq, RudTgtRsp_SetCombState *pRsp);
// The validation rules alone, under the comb lock; bFinal: no change of the
// maintenance holder comes between this check and the application.
Mos_RC raidComb_ValidateStateTransition(RaidComb *pComb, const RaidComb_SetStateReq *pReq, BOOL bFinal);
void raidComb_PrepareSetStateResponse(RaidComb *pComb, const RaidComb_SetStateReq *pReq,
                                      RudTgtRsp_SetCombState *pRsp);
// Nothing to change: MOS_RC__SUCCESS (the primary's generation taken),
// MOS_RC__ERROR when the comb differs from the request or the request's
// generation is older, MOS_RC__WRONG_COMB_CMD_GEN.
Mos_RC raidComb_SkipSetState(RaidComb *pComb, const RaidComb_SetStateReq *pReq);
// combGenNum takes gen unless it is older (traced then: an I/O of a newer
// generation may have moved it on meanwhile).
void raidComb_SetPriTgtGenNum(RaidComb *pComb, CombGenNum gen, BOOL bLock);
// The primary's migration commands (pReq null: an internal abort).
Mos_RC raidComb_StartMigrate(RaidComb *pComb, const RudTgtReq_StartMigrate *pReq);
Mos_RC raidComb_AbortMigrate(RaidComb *pComb, const RudTgtReq_AbortMigrate *pReq);
Mos_RC raidComb_EndMigrate(RaidComb *pComb, const RudTgtReq_EndMigrate *pReq);
// Re-add of an existing comb by ADD_COMB: MOS_RC__SUCCESS when it matches or
// has been brought in line; MOS_RC__NEED_WRITE_ACCESS when a read-only check
// finds a change to make; MOS_RC__WRONG_COMB_CMD_GEN; MOS_RC__ERROR for a
// secondary that is neither the comb's nor its migration's target.
Mos_RC raidComb_ValidateRaidId(RaidComb *pComb, TgtId raidTgtId, UINT16 tgtCombCmdGenNum, BOOL bHasMig,
                               BOOL bReadOnly, BOOL bForceCombCmdGen, BOOL bTKav);
// TRUE when the copy connection source has a connection to tgtId now.
BOOL raid_IsPeerConnected(struct _Cont *pCont, TgtId tgtId);
