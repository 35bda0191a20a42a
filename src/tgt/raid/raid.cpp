/*
 * Keeps the protection state of a comb: its role, the state of its secondary, maintenance and
 * migration peers, its generations and its start-up phase. A comb is initialised, allocated on a
 * device, and brought into use by the first I/O, which places it or checks the change bits found
 * on the device. State changes go through raidComb_SetCombState, which decides what must be
 * reported and stops a copy that no longer fits. The predicates answer the I/O and copy paths from
 * that state, mostly under combFastLock. Teardown has two steps: raidComb_PrepareDestroy drains
 * the copies, then raidComb_Destroy releases the teeth and locks.
 */
#include "raid/raid.h"

#include <cstdio>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_dev.h"
#include "cont/cont_head.h"
#include "mos_assert.h"
#include "phy/phy.h"
#include "probo/tgt_probo.h"
#include "raid/raid_sync.h"
#include "usr/mos_trace.h"

#define RAID_COMB__LOCK_ID 0
// Half of the 65536 values of a 16-bit command generation; a forward distance below it counts as
// newer or equal.
#define RAID__CMD_GEN_HALF 32768u

// Indexed by the numeric state, so the order has to follow the enum. A state added to the enum
// without a string here leaves a null entry, which raid_CombStateStr would return.
const CHAR_A *const COMB_STATE__STRINGS[COMB_STATE__LAST] = {"FREE", "PRIMARY_PENDING", "PRIMARY",
                                                             "SECONDARY_PENDING", "SECONDARY"};
const CHAR_A *const RAID_PROT_TYPE__STRINGS[RAID_PROT_TYPE__LAST] = {"NONE", "SECONDARY", "MIGRATE", "MAINTENANCE"};

// A value past the table gives "UNKNOWN" rather than an out-of-range read, so raw numbers may be
// passed.
const CHAR_A *raid_CombStateStr(UINT32 state)
{
    return state < COMB_STATE__LAST ? COMB_STATE__STRINGS[state] : "UNKNOWN";
}

const CHAR_A *raid_ProtTypeStr(UINT32 type)
{
    return type < RAID_PROT_TYPE__LAST ? RAID_PROT_TYPE__STRINGS[type] : "UNKNOWN";
}

// ---- State sets ------------------------------------------------------------------

namespace {

// States in which a copy exists, including one that has finished or failed but has not yet been
// moved to another state.
constexpr UINT32 kRaidCopyStates = COMB_RAID_STATE__COPY | COMB_RAID_STATE__COPY_STARTED |
                                   COMB_RAID_STATE__COPY_DONE | COMB_RAID_STATE__COPY_ERROR;
// States in which a tooth may still differ from the peer. Unlike the set above it leaves out
// COPY_DONE and takes in NORMAL_NEED_REBUILD, where the copy has not begun.
constexpr UINT32 kRaidRebuildDerived = COMB_RAID_STATE__COPY | COMB_RAID_STATE__COPY_STARTED |
                                       COMB_RAID_STATE__NORMAL_NEED_REBUILD | COMB_RAID_STATE__COPY_ERROR;

// The state is one of the set; a combination of bits is in no set.
BOOL raidIn(const RaidCombProt *pProt, UINT32 set)
{
    // A missing peer reads as state 0, which is in no set, so callers may pass a null pMaintenance
    // or pMigrate.
    const UINT32 s = pProt != nullptr ? (UINT32)pProt->combRaidState : 0u;
    // s & (s - 1) clears the lowest set bit, so it is zero just for a single bit: 4 & 3 is 0 and
    // passes, 6 & 5 is 4 and fails.
    return s != 0 && (s & (s - 1)) == 0 && (s & set) != 0;
}

// The reason counts only while a copy state holds; a reason left over from an earlier copy does
// not match.
BOOL raidCopyWithReason(const RaidCombProt *pProt, CombCopyReason reason)
{
    return raidIn(pProt, kRaidCopyStates) && pProt->copyReason == reason;
}

// Runs pred under the comb lock when bLock.
template <typename F>
BOOL raidLocked(RaidComb *pComb, BOOL bLock, F pred)
{
    // Nothing is locked here, so a caller that needs an answer that stays true has to hold
    // combFastLock itself.
    if (!bLock) {
        return pred();
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return pred();
}

// Wipes the whole slot first, so abort flags, counters and pending notifications of an earlier use
// are gone.
void raidProtInit(RaidComb *pComb, RaidCombProt *pProt, TgtId peer, RaidProtType type, CombRAIDState state)
{
    memset(static_cast<void *>(pProt), 0, sizeof(*pProt));
    pProt->pComb = pComb;
    pProt->remoteTgtId = peer;
    pProt->protType = type;
    pProt->combRaidState = state;
    pProt->copyReason = COPY_TYPE__NONE;
    pProt->bIsProtValid = TRUE;
    pProt->bMutualOrDrls = type == RAID_PROT_TYPE__MAINTENANCE;
}

} // namespace

// ---- Life cycle ------------------------------------------------------------------

void raidComb_Init(RaidComb *pComb, Cont *pCont, ElockComb *pElock, CombId combId, TgtId raidTgtId,
                   TgtId maintTgtId, UINT16 tgtCombCmdGenNum, BOOL bTKav)
{
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
    phyComb_Init(&pComb->phyComb, bTKav);
    mosUmtRWLock_Init(&pComb->combRudNotifyLock);
    mosFastlock_Create(&pComb->combFastLock, RAID_COMB__LOCK_ID);
    mosFastlock_Create(&pComb->combGenUpdateFastLock, RAID_COMB__LOCK_ID);
    mosUmtSem_Init(&pComb->combHardenPendingFreeSem);
    // One token makes the semaphore work as a mutex that can be waited for;
    // raidComb_PrepareDestroy takes it for good.
    mosUmtSem_Inc(&pComb->combHardenPendingFreeSem, 1);
    mosUmtSem_Init(&pComb->abortCopySem);
    // Copy jobs borrow from these tokens, so whoever holds all of them knows that no copy is
    // running.
    mosUmtSem_Inc(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    pComb->pCont = pCont;
    pComb->pElock = pElock;
    pComb->combId = combId;
    pComb->combState = COMB_STATE__FREE;
    pComb->raidCombInitState = RAID_COMB_INIT_STATE__PREPARE;
    pComb->tgtCombCmdGenNum = tgtCombCmdGenNum;
    pComb->bTKav = bTKav;
    // The peer's state is unknown until it is set, and raidComb_IsIoValid refuses I/O while it is.
    raidProtInit(pComb, &pComb->protState[0], raidTgtId, RAID_PROT_TYPE__SECONDARY,
                 COMB_RAID_STATE__UNKNOWN_IN_TGT);
    pComb->pRebuild = &pComb->protState[0];
    if (maintTgtId != 0) {
        raidProtInit(pComb, &pComb->protState[1], maintTgtId, RAID_PROT_TYPE__MAINTENANCE,
                     COMB_RAID_STATE__UNKNOWN_IN_TGT);
        pComb->pMaintenance = &pComb->protState[1];
    } else {
        raidProtInit(pComb, &pComb->protState[1], 0, RAID_PROT_TYPE__NONE, COMB_RAID_STATE__NONE);
    }
    phyToothList_Reset(&pComb->pendingFreeTeeth.pendingFreeTeeth);
    // No map update is tied to the empty list yet.
    pComb->pendingFreeTeeth.pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
}

// Moves the comb from PREPARE to NEW or FOUND_ON_DEV, depending on whether the device already held
// it. On failure the phase stays PREPARE, so the call may be repeated. The comb is not yet INIT;
// raidComb_FirstAccess does that.
BOOL raidComb_AllocComb(RaidComb *pComb, CombId combId, ObjectId devId, Phy *pPhy, PhyDev *pPhyDev,
                        ContDev *pContDev, BOOL bRemoveAllTeeth)
{
    MOS_ASSERT_DESC(pComb->raidCombInitState == RAID_COMB_INIT_STATE__PREPARE, "comb allocated twice");
    BOOL bOnDevice = FALSE;
    if (!phyComb_AllocComb(&pComb->phyComb, combId, devId, pPhy, pPhyDev, bRemoveAllTeeth, &bOnDevice)) {
        return FALSE;
    }
    pComb->pContDev = pContDev;
    pComb->raidCombInitState = bOnDevice ? RAID_COMB_INIT_STATE__FOUND_ON_DEV : RAID_COMB_INIT_STATE__NEW;
    return TRUE;
}

void raidComb_FreeComb(RaidComb *pComb, Phy *pPhy)
{
    phyComb_FreeComb(&pComb->phyComb, pPhy);
}

namespace {

// The head's state as server control holds it; FALSE when the head is gone.
BOOL raidHeadState(RaidComb *pComb, PhyCombHead *pState)
{
    ContHead *pHead = cont_AcquireHead(pComb->pCont, COMBID__GET_MULTI_HEAD_ID(pComb->combId));
    if (pHead == nullptr) {
        return FALSE;
    }
    contHead_CopyHeadState(pHead, pState);
    cont_ReleaseHead(pComb->pCont, pHead);
    return TRUE;
}

void raidLockAllExtents(RaidComb *pComb, BOOL bLock)
{
    // Does nothing for a comb without an extent lock, or when the caller passes FALSE because it
    // already holds the extents.
    if (bLock && pComb->pElock != nullptr) {
        elockComb_LockAll(pComb->pElock, TRUE);
    }
}

void raidUnlockAllExtents(RaidComb *pComb, BOOL bLock)
{
    if (bLock && pComb->pElock != nullptr) {
        elockComb_UnlockAll(pComb->pElock, TRUE);
    }
}

// The device part's pass against the head when the head's capacity changed.
BOOL raidCapacityCheck(RaidComb *pComb, BOOL bLock)
{
    PhyCombHead state;
    if (!raidHeadState(pComb, &state)) {
        return FALSE;
    }
    if (!phyComb_HasCapacityChanged(&pComb->phyComb, &state)) {
        return TRUE;
    }
    raidLockAllExtents(pComb, bLock);
    const BOOL bRes = phyComb_FirstAccess(&pComb->phyComb, pComb->pCont, &state);
    raidUnlockAllExtents(pComb, bLock);
    return bRes;
}

} // namespace

// A comb that is not yet INIT passes unchecked, because its first access does the work.
BOOL raidComb_ValidateTeethInComb(RaidComb *pComb, BOOL bLock)
{
    if (!raidComb_WasCombInit(pComb, TRUE)) {
        return TRUE;
    }
    return raidCapacityCheck(pComb, bLock);
}

// Runs before I/O and takes the comb to INIT once. A NEW comb is checked against the head and its
// allocation completed; a FOUND_ON_DEV comb has its change bits examined; an INIT comb only gets
// the capacity check; in another phase nothing is done. A FALSE return leaves a NEW comb in its
// phase, so the next access tries again.
BOOL raidComb_FirstAccess(RaidComb *pComb, Phy *pPhy)
{
    RaidCombInitState state;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        state = pComb->raidCombInitState;
    }
    switch (state) {
    case RAID_COMB_INIT_STATE__INIT:
        return raidComb_ValidateTeethInComb(pComb, TRUE);
    case RAID_COMB_INIT_STATE__NEW:
    case RAID_COMB_INIT_STATE__FOUND_ON_DEV:
        break;
    default:
        return TRUE;
    }
    BOOL bRes = TRUE;
    BOOL bReport = FALSE;
    raidLockAllExtents(pComb, TRUE);
    {
        // Concurrent first I/Os all see the state before the extents are
        // theirs: the one that got them first may have placed the comb.
        MosFastlockGuard guard(&pComb->combFastLock);
        state = pComb->raidCombInitState;
    }
    if (state == RAID_COMB_INIT_STATE__NEW) {
        // FALSE because all extents are already held here; asking for them again would lock them
        // twice.
        bRes = raidCapacityCheck(pComb, FALSE);
        if (bRes) {
            phyComb_AllocCombDone(&pComb->phyComb, pPhy);
            MosFastlockGuard guard(&pComb->combFastLock);
            // Set only after the allocation is complete, since other threads that read INIT skip
            // this path.
            pComb->raidCombInitState = RAID_COMB_INIT_STATE__INIT;
        }
    } else if (state == RAID_COMB_INIT_STATE__FOUND_ON_DEV) {
        raidComb_CheckBitsOnInit(pComb);
        MosFastlockGuard guard(&pComb->combFastLock);
        // Picks up a notification that the check of the bits may just have raised, so that it is
        // sent from here.
        bReport = pComb->pRebuild->bNotificationNeeded;
    }
    // Released before the report, so that I/O to the comb does not wait while it is sent.
    raidUnlockAllExtents(pComb, TRUE);
    if (bReport) {
        // The uthread that changed the state reports it; the watchdog
        // repeats what fails here.
        UpdateRaidStateParams params;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            // The parameters are a snapshot taken under the lock; the sending works from it
            // without holding the lock.
            raidComb_FillRudParams(pComb, pComb->pRebuild, &params);
        }
        (void)raidComb_SendRudCombStateIfNeeded(pComb->pCont, pComb, pComb->pRebuild, &params);
    }
    return bRes;
}

// Stops the copies and waits until they are gone. The order matters: the aborts come first,
// because otherwise the wait for the tokens would last as long as the copies do. The tokens are
// not given back, so no copy can start afterwards. Has to run before raidComb_Destroy, which
// destroys both semaphores.
void raidComb_PrepareDestroy(RaidComb *pComb)
{
    raidComb_AbortRebuild(pComb, pComb->pRebuild);
    if (pComb->pMaintenance != nullptr) {
        raidComb_AbortRebuild(pComb, pComb->pMaintenance);
    }
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (pComb->pMigrate != nullptr) {
            // A migration is stopped by its flags alone, whatever state it is in, whereas
            // raidComb_AbortRebuild acts only on a copy that is queued or started.
            pComb->pMigrate->bAbortCopy = TRUE;
            pComb->pMigrate->bRudAbortMigrate = TRUE;
        }
    }
    // Blocks until each running copy has returned its tokens.
    mosUmtSem_Dec(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
    mosUmtSem_Dec(&pComb->combHardenPendingFreeSem, 1);
}

// Expects raidComb_PrepareDestroy to have run, so that nothing uses the comb any more. Pending
// teeth are dealt with first, while the device part still exists, and the comb is zeroed at the
// end.
void raidComb_Destroy(RaidComb *pComb)
{
    PhyDev *pDev = pComb->phyComb.pDev;
    if (!phyToothList_IsEmpty(&pComb->pendingFreeTeeth.pendingFreeTeeth)) {
        MOS_ASSERT_DESC(pDev != nullptr, "pending teeth on a comb without a device");
        // Only teeth whose release is on the device may be reused; the others
        // stay off the free list until a restart finds them without a comb.
        if (phyDev_HardenTeethInList(pDev, &pComb->pendingFreeTeeth)) {
            phyToothMap_ReclaimFreeTeeth(&pDev->toothMap, &pComb->pendingFreeTeeth);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx destroyed with pending free teeth whose release is not on the device", pComb->combId);
        }
    }
    phyComb_Destroy(&pComb->phyComb);
    mosUmtRWLock_Destroy(&pComb->combRudNotifyLock);
    mosFastlock_Destroy(&pComb->combFastLock);
    mosFastlock_Destroy(&pComb->combGenUpdateFastLock);
    mosUmtSem_Destroy(&pComb->combHardenPendingFreeSem);
    mosUmtSem_Destroy(&pComb->abortCopySem);
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
}

void raidComb_AbortScan(RaidComb *pComb)
{
    pComb->bAbortScan = TRUE;
}

void raid_Init(RaidLayer *pRaid)
{
    memset(static_cast<void *>(pRaid), 0, sizeof(*pRaid));
    // Spelled out instead of using TGT_PROBO__REG_OBJ because that macro passes no name, and the
    // layer object has one.
    if (pTgtProbo_g != nullptr) {
        mosObjType_RegObj(&pTgtProbo_g->raidLayerObjType, &pRaid->obj, RAID__LAYER_OBJ_NAME);
    }
}

void raid_Destroy(RaidLayer *pRaid)
{
    TGT_PROBO__UNREG_OBJ(raidLayerObjType, &pRaid->obj);
}

void raid_Query(MosObj *, const CHAR_A *, void *pData)
{
    RaidLayerQuery *pQuery = static_cast<RaidLayerQuery *>(pData);
    // Relaxed loads are enough for statistics; the two counters are read separately and need not
    // belong to the same moment.
    pQuery->syncWriteSec = (UINT32)__atomic_load_n(&raidDbgCounters_G.syncWriteSec, __ATOMIC_RELAXED);
    pQuery->asyncWriteSec = (UINT32)__atomic_load_n(&raidDbgCounters_G.asyncWriteSec, __ATOMIC_RELAXED);
}

// Takes all fields under one hold of the lock, so they describe the same moment. Without a
// migration the migrate fields stay zero.
void raidComb_Query(RaidComb *pComb, RaidQuery *pQuery)
{
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    MosFastlockGuard guard(&pComb->combFastLock);
    pQuery->rebuildStat = pComb->rebuildStat;
    pQuery->raidTgtId = pComb->pRebuild->remoteTgtId;
    pQuery->genNum = pComb->combGenNum;
    pQuery->combId = pComb->combId;
    pQuery->combState = pComb->combState;
    pQuery->combRaidState = pComb->pRebuild->combRaidState;
    if (pComb->pMigrate != nullptr) {
        pQuery->migrateTgtId = pComb->pMigrate->remoteTgtId;
        pQuery->migrateState = pComb->pMigrate->combRaidState;
    }
}

// Writes to stdout when pFile is null. Slots whose state is 0 are left out.
void raidComb_PrintComb(RaidComb *pComb, FILE *pFile)
{
    FILE *pOut = pFile != nullptr ? pFile : stdout;
    MosFastlockGuard guard(&pComb->combFastLock);
    fprintf(pOut, "================================================================\n");
    fprintf(pOut, "Comb %lx Gen %lx state %s, writes %u\n", pComb->combId, pComb->combGenNum,
            raid_CombStateStr(pComb->combState), pComb->inFlightWrites);
    for (const RaidCombProt &prot : pComb->protState) {
        if (prot.combRaidState != 0) {
            fprintf(pOut, " %s state %3u , aborted %s (%s) Tgt Id %lx\n", raid_ProtTypeStr(prot.protType),
                    (UINT32)prot.combRaidState, prot.bAbortCopy ? "TRUE" : "FALSE",
                    prot.bRudAbortMigrate ? "TRUE" : "FALSE", prot.remoteTgtId);
        }
    }
    fprintf(pOut, "\n");
}

// ---- The transition operation -----------------------------------------------------

namespace {

// The caller holds combFastLock. Succeeds once per copy: a second abort, a missing peer, or a copy
// that has already ended gives NOT_FOUND. The flag only asks the job to stop; it does not wait for
// it.
Mos_RC raidAbortRebuildLocked(RaidCombProt *pProt)
{
    if (pProt == nullptr || pProt->bAbortCopy ||
        !raidIn(pProt, COMB_RAID_STATE__COPY | COMB_RAID_STATE__COPY_STARTED)) {
        return MOS_RC__NOT_FOUND;
    }
    pProt->bAbortCopy = TRUE;
    // A job still queued goes to the front, so that it starts, sees its
    // abort and gives the comb's copy tokens back at once.
    raidComb_RaiseCopyJob(pProt);
    return MOS_RC__SUCCESS;
}

} // namespace

void raidComb_RaiseCopyJob(RaidCombProt *pProt)
{
    Cont *pCont = pProt->pComb != nullptr ? pProt->pComb->pCont : nullptr;
    // The pool may not be running, and then there is no queue to reorder. When reached through an
    // abort this runs under combFastLock, so the pool must not take that lock in turn.
    if (pCont != nullptr && pCont->rud.syncPool.bInit) {
        raidSyncPool_HigherJobPriority(&pCont->rud.syncPool, pProt);
    }
}

Mos_RC raidComb_AbortRebuild(RaidComb *pComb, RaidCombProt *pProt)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    return raidAbortRebuildLocked(pProt);
}

// The one place where a peer's state changes with its side effects; the caller holds combFastLock.
// Setting the current state again does nothing, so it raises no second notification and leaves the
// counter alone. Otherwise the new state decides which notification and bitmap flags are set, a
// running copy is aborted if the new state rules it out, and the state is stored last.
void raidComb_SetCombState(RaidComb *pComb, RaidCombProt *pProt, CombRAIDState raidState, BOOL bNeedNotif)
{
    const CombRAIDState cur = pProt->combRaidState;
    if (raidState == cur) {
        return;
    }
    const BOOL bCurDegraded =
        cur == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR || cur == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR;
    switch (raidState) {
    case COMB_RAID_STATE__NORMAL:
    case COMB_RAID_STATE__COPY:
    case COMB_RAID_STATE__COPY_STARTED:
    case COMB_RAID_STATE__UNKNOWN_IN_TGT:
    case COMB_RAID_STATE__MM_NORMAL:
    case COMB_RAID_STATE__MM_DIFF_SYNC:
        break;
    case COMB_RAID_STATE__COPY_DONE:
    case COMB_RAID_STATE__COPY_ERROR:
        // A degrade overrides a copy: its end may no longer turn the state back to done or failed.
        MOS_ASSERT_DESC(!bCurDegraded, "copy end from a degraded state");
        pProt->bNotificationNeeded = TRUE;
        break;
    case COMB_RAID_STATE__DEGRADED_REMOTE_ERROR:
    case COMB_RAID_STATE__MM_DEGRADED:
        MOS_ASSERT_DESC(pComb->combState == COMB_STATE__PRIMARY, "remote degrade of a comb that is not primary");
        pProt->bNotificationNeeded = TRUE;
        break;
    case COMB_RAID_STATE__DEGRADED_LOCAL_ERROR:
        // Here the caller decides whether this degrade has to be reported; the other error states
        // are always reported.
        if (bNeedNotif) {
            pProt->bNotificationNeeded = TRUE;
        }
        break;
    case COMB_RAID_STATE__NORMAL_NEED_REBUILD:
        pProt->bNotificationNeeded = TRUE;
        if (pComb->combState == COMB_STATE__PRIMARY) {
            // Only the primary fetches the peer's bitmap, while both roles mark their own active
            // bits to be copied.
            pProt->bFetchRemoteDrl = TRUE;
        }
        pProt->bCopyActiveDrl = TRUE;
        break;
    default:
        MOS_ASSERT_DESC(FALSE, "unknown protection state");
    }
    // Has to run before the new state is stored: raidAbortRebuildLocked looks for COPY or
    // COPY_STARTED in combRaidState and would otherwise find no copy to stop.
    if ((cur == COMB_RAID_STATE__COPY || cur == COMB_RAID_STATE__COPY_STARTED) &&
        (raidState == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR || raidState == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR ||
         raidState == COMB_RAID_STATE__NORMAL_NEED_REBUILD)) {
        (void)raidAbortRebuildLocked(pProt);
    }
    // Counts real changes, so a holder of an earlier value can tell that the state has moved on,
    // even if it came back to the same value.
    pProt->rudStateCounter++;
    pProt->combRaidState = raidState;
}

// ---- Generations and admission ------------------------------------------------------

BOOL raid_IsGenNewer(UINT64 a, UINT64 b)
{
    // Subtracting before the signed test keeps the order across the wrap: a = 2 and b = 2^64 - 1
    // give 3, so a is newer. Equal values are not newer.
    return (INT64)(a - b) > 0;
}

BOOL raidComb_ValidateCmdGen(RaidComb *pComb, UINT16 tgtCombCmdGenNum, BOOL bForceCombCmdGen)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    return raidComb_ValidateCmdGenLocked(pComb, tgtCombCmdGenNum, bForceCombCmdGen);
}

// The caller holds combFastLock. An accepted generation becomes the current one, and an equal one
// is accepted. With bForceCombCmdGen even an older value is taken, which moves the comb back.
BOOL raidComb_ValidateCmdGenLocked(RaidComb *pComb, UINT16 tgtCombCmdGenNum, BOOL bForceCombCmdGen)
{
    // The 16-bit difference survives the wrap: from 65535 to 2 it is 3 and passes, while from 10
    // to 5 it is 65531 and is refused as old.
    const UINT16 diff = (UINT16)(tgtCombCmdGenNum - pComb->tgtCombCmdGenNum);
    if (!bForceCombCmdGen && diff >= RAID__CMD_GEN_HALF) {
        return FALSE;
    }
    pComb->tgtCombCmdGenNum = tgtCombCmdGenNum;
    return TRUE;
}

// Refuses an older generation, accepts an equal one, and takes a newer one only when the caller
// allows the update. With the comb at 7, generation 5 gives 2 and fails; 9 gives -2 and either
// moves the comb to 9 or fails. The lock spans compare and store, so two updates cannot move the
// generation back.
BOOL raidComb_ValidateCombGen(RaidComb *pComb, CombGenNum combGen, BOOL bUpdateGenNumOnMismatch)
{
    MosFastlockGuard guard(&pComb->combGenUpdateFastLock);
    const INT64 diff = (INT64)(pComb->combGenNum - combGen);
    if (diff > 0) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "failed in gen validation - combGen:%lucommand/IO Gen:%lu",
                  pComb->combGenNum, combGen);
        return FALSE;
    }
    if (diff == 0) {
        return TRUE;
    }
    if (!bUpdateGenNumOnMismatch) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED,
                  "failed in gen validation because of combGen mimsatch, and command doesn't allow for mismatch - "
                  "combGen:%lucommand/IO Gen:%lu",
                  pComb->combGenNum, combGen);
        return FALSE;
    }
    pComb->combGenNum = combGen;
    return TRUE;
}

Mos_RC raidComb_IsIoValid(RaidComb *pComb, BOOL bPrimary, CombGenNum combGenNum)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    const UINT32 secState = pComb->pRebuild->combRaidState;
    // Only I/O sent to the primary must carry exactly the comb's generation; a newer one is
    // refused too. Checked first, so a sender with a stale view gets the generation error rather
    // than the hard error.
    if (bPrimary && combGenNum != pComb->combGenNum) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED,
                  "IO to comb %lx - wrong comb generation, ioGen %lx combGenNum %lx combRaidState %x", pComb->combId,
                  combGenNum, pComb->combGenNum, secState);
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    const UINT32 maintState = pComb->pMaintenance != nullptr ? (UINT32)pComb->pMaintenance->combRaidState : 0u;
    // These states mean that the local copy may not be served: it failed, its standing is not
    // known yet, or the maintenance pair is degraded. A remote degrade of the secondary is not
    // among them, so the primary goes on alone.
    if (secState == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR || secState == COMB_RAID_STATE__UNKNOWN_IN_TGT ||
        maintState == COMB_RAID_STATE__MM_DEGRADED) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED,
                  "IO to comb %lx - not allowed, ioGen %lx combGenNum %lx combRaidState 0x%x, maintenance T "
                  "combRaidState 0x%x",
                  pComb->combId, combGenNum, pComb->combGenNum, secState, maintState);
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Change bits still set on a comb found on the device mean that writes may not have reached both
// sides. A primary that was told it is NORMAL is then moved to NORMAL_NEED_REBUILD; other roles
// and states are left as they are. The comb becomes INIT either way.
void raidComb_CheckBitsOnInit(RaidComb *pComb)
{
    if (pComb->raidCombInitState != RAID_COMB_INIT_STATE__FOUND_ON_DEV) {
        return;
    }
    // Both bitmaps are read before the fast lock is taken, which keeps the time under it short.
    const BOOL bClean =
        phyComb_IsEntireActiveReset(&pComb->phyComb) && phyComb_IsEntireRebuildReset(&pComb->phyComb);
    MosFastlockGuard guard(&pComb->combFastLock);
    if (!bClean && pComb->combState == COMB_STATE__PRIMARY &&
        pComb->pRebuild->combRaidState == COMB_RAID_STATE__NORMAL) {
        raidComb_SetCombState(pComb, pComb->pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD, TRUE);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Override comb state to need rebuild %lx new raid state 0x%x",
                  pComb->combId, (UINT32)pComb->pRebuild->combRaidState);
    }
    pComb->raidCombInitState = RAID_COMB_INIT_STATE__INIT;
}

// ---- Predicates and getters ---------------------------------------------------------

void raidComb_LockComb(RaidComb *pComb)
{
    mosFastlock_Acquire(&pComb->combFastLock);
}

void raidComb_UnlockComb(RaidComb *pComb)
{
    mosFastlock_Release(&pComb->combFastLock);
}

// This is the usage lock of the device part, separate from combFastLock.
void raidComb_LockCombUsage(RaidComb *pComb)
{
    phyComb_LockCombUsage(&pComb->phyComb);
}

void raidComb_UnlockCombUsage(RaidComb *pComb)
{
    phyComb_UnlockCombUsage(&pComb->phyComb);
}

BOOL raidComb_IsPrimary(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return pComb->combState == COMB_STATE__PRIMARY; });
}

BOOL raidComb_IsSecondary(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return pComb->combState == COMB_STATE__SECONDARY; });
}

BOOL raidComb_IsT(RaidComb *pComb)
{
    return pComb->bTKav;
}

BOOL raidComb_WasCombInit(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return pComb->raidCombInitState == RAID_COMB_INIT_STATE__INIT; });
}

// A copy that was asked to abort no longer counts, even though its job may still be running and
// holding tokens.
BOOL raidComb_IsRebuildInProgress(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidIn(pProt, kRaidCopyStates) && !pProt->bAbortCopy; });
}

BOOL raidComb_IsMigrationInProgress(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return pProt != nullptr; });
}

BOOL raidComb_IsRebuildDerivedStates(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidIn(pComb->pRebuild, kRaidRebuildDerived); });
}

// TRUE when the state allows for differences and either bitmap has a bit set anywhere in the
// tooth. The active bits count as well as the rebuild bits, because the former may not have been
// merged yet. The lock covers only the state, not the bitmaps.
BOOL raidComb_ToothNeedRebuild(RaidComb *pComb, UINT32 toothInComb, BOOL bLock)
{
    if (!raidComb_IsRebuildDerivedStates(pComb, bLock)) {
        return FALSE;
    }
    PhyComb *pPhy = &pComb->phyComb;
    return !phyComb_IsRangeDrlReset(pPhy, PHY_DEV_DRL_TYPE__REBUILD, toothInComb, 1, 0, PHY_DEV__TOOTH_LBS) ||
           !phyComb_IsRangeDrlReset(pPhy, PHY_DEV_DRL_TYPE__ACTIVE, toothInComb, 1, 0, PHY_DEV__TOOTH_LBS);
}

// Also covers the way back from a degrade, since until that copy ends the peer still lacks data.
BOOL raidComb_IsBackRebuildOrDegraded(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] {
        return raidIn(pProt, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__DEGRADED_LOCAL_ERROR) ||
               raidCopyWithReason(pProt, COPY_TYPE__DEGRADED_BACK_REBUILD);
    });
}

BOOL raidComb_IsBackRebuildFromRemoteDegrade(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidCopyWithReason(pProt, COPY_TYPE__DEGRADED_BACK_REBUILD); });
}

BOOL raidComb_IsRemoteDegraded(RaidComb *pComb, RaidCombProt *pProt, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] {
        return raidIn(pProt, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR | COMB_RAID_STATE__MM_DEGRADED);
    });
}

BOOL raidComb_IsLocalDegraded(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidIn(pComb->pRebuild, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR); });
}

// Only a remote degrade of the secondary counts, not one of the maintenance peer;
// raidComb_IsRemoteDegraded tests either for the peer it is given.
BOOL raidComb_ShouldSkipTrim(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock,
                      [&] { return raidIn(pComb->pRebuild, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR); });
}

BOOL raidComb_ShouldTranslateZeroBufToWriteZero(RaidComb *pComb)
{
    return raidComb_IsBackRebuildOrDegraded(pComb, pComb->pRebuild, TRUE);
}

// Either form counts: the difference sync itself or a copy started for that reason. Without a
// maintenance peer both tests are false.
BOOL raidComb_IsReverseRebuild(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] {
        return raidIn(pComb->pMaintenance, COMB_RAID_STATE__MM_DIFF_SYNC) ||
               raidCopyWithReason(pComb->pMaintenance, COPY_TYPE__REVERSE_REBUILD);
    });
}

BOOL raidComb_IsMaintRebuild(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidCopyWithReason(pComb->pMaintenance, COPY_TYPE__MAINT_REBUILD); });
}

BOOL raidComb_IsMaintNormal(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidIn(pComb->pMaintenance, COMB_RAID_STATE__MM_NORMAL); });
}

BOOL raidComb_IsMmDegraded(RaidComb *pComb, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] { return raidIn(pComb->pMaintenance, COMB_RAID_STATE__MM_DEGRADED); });
}

// Clearing is allowed only on a primary with no write in flight, since such a write may have set a
// bit that is still needed. The I/O path may also clear in NORMAL_NEED_REBUILD, but only once
// bCopyActiveDrl is off, because until then the active bits are the source for the rebuild. A
// migration blocks it from COPY onwards.
BOOL raidComb_IsResetBitsAllowed(RaidComb *pComb, BOOL bIsFromIoPath, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] {
        const RaidCombProt *pSec = pComb->pRebuild;
        const BOOL bSecOk = raidIn(pSec, COMB_RAID_STATE__NORMAL) ||
                            (bIsFromIoPath && raidIn(pSec, COMB_RAID_STATE__NORMAL_NEED_REBUILD) &&
                             !pSec->bCopyActiveDrl);
        // Compares the state bits as numbers, so this depends on the states before a copy having
        // lower values than COPY.
        const BOOL bMigOk = pComb->pMigrate == nullptr || pComb->pMigrate->combRaidState < COMB_RAID_STATE__COPY;
        return pComb->combState == COMB_STATE__PRIMARY && pComb->inFlightWrites == 0 && bSecOk && bMigOk;
    });
}

// Looser than raidComb_IsResetBitsAllowed: writes in flight, a migration and a pending copy of the
// active bits do not prevent it.
BOOL raidComb_IsResetFineBitsAllowed(RaidComb *pComb, BOOL bIsFromIoPath, BOOL bLock)
{
    return raidLocked(pComb, bLock, [&] {
        return pComb->combState == COMB_STATE__PRIMARY &&
               (raidIn(pComb->pRebuild, COMB_RAID_STATE__NORMAL) ||
                (bIsFromIoPath && raidIn(pComb->pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD)));
    });
}

BOOL raidComb_IsDeviceInError(RaidComb *pComb)
{
    return pComb->pContDev != nullptr && contDev_IsDeviceInError(pComb->pContDev);
}

void raidComb_SendDeviceErrorIfNeeded(RaidComb *pComb)
{
    if (pComb->pContDev != nullptr) {
        contDev_SendDeviceErrorIfNeeded(pComb->pContDev);
    }
}

// Reads the device without a null check, so the comb must have been allocated on one; the same
// holds for raidComb_WritesAreCached and the throttling calls.
BOOL raidComb_IsT10DIFNonPersistentEnabled(RaidComb *pComb)
{
    return pComb->phyComb.pDev->bChecksumEnabled;
}

BOOL raidComb_WritesAreCached(RaidComb *pComb)
{
    return pComb->phyComb.pDev->ramcacheWriteMode == TGT_CACHE_HANDLING_MODE__CACHED;
}

// The limiter belongs to the container's pool, so the combs of one container share it.
void raidComb_AddToIoLimiter(RaidComb *pComb, UINT32 sizeInLbs)
{
    raidSyncPool_AddToIoLimiter(&pComb->pCont->rud.syncPool, sizeInLbs);
}

void raidComb_UpdateIoBwc(RaidComb *pComb, UINT32 counter, UINT32 ioType, UINT32 sizeInLbs)
{
    // Both values index the counter array below, so they are checked before the device is looked
    // at.
    MOS_ASSERT(counter < CONT_BWC_IO_COUNTER__COUNT && ioType < CONT_BWC__NUM_DIRECTIONS);
    if (pComb->pContDev != nullptr) {
        (void)tgtBWC_EventOccurrence(&pComb->pContDev->devBwc.bwcIoArray[counter][ioType], sizeInLbs, 1);
    }
}

void raidComb_StartThrottlingSecondary(RaidComb *pComb, UINT32 sizeInLbs, CombCopyReason copyReason)
{
    phyDev_StartThrottling(pComb->phyComb.pDev, sizeInLbs, copyReason, FALSE);
}

void raidComb_EndThrottling(RaidComb *pComb, UINT32 sizeInLbs, CombCopyReason copyReason)
{
    phyDev_EndThrottling(pComb->phyComb.pDev, sizeInLbs, copyReason);
}

void raidComb_IncLocalDiskFixesCounter(RaidComb *pComb, UINT32 n)
{
    PhyDev *pDev = pComb->phyComb.pDev;
    // Atomic because combs on the same device can add to it at once; the comb lock would not
    // protect a counter of the device.
    __atomic_add_fetch(&pDev->localDiskFixesCounter, n, __ATOMIC_SEQ_CST);
    (void)phyDev_HardenScanCounters(pDev);
}

CombId raidComb_GetCombId(RaidComb *pComb)
{
    return pComb->combId;
}

CombGenNum raidComb_GetCombGenNum(RaidComb *pComb, BOOL bLock)
{
    if (!bLock) {
        return pComb->combGenNum;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return pComb->combGenNum;
}

UINT16 raidComb_GetTgtCombCmdGenNum(RaidComb *pComb, BOOL bLock)
{
    if (!bLock) {
        return pComb->tgtCombCmdGenNum;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return pComb->tgtCombCmdGenNum;
}

// Gives 0 for a comb that has no device yet.
ObjectId raidComb_GetDevId(RaidComb *pComb)
{
    return pComb->phyComb.pDev != nullptr ? pComb->phyComb.pDev->header.devId : 0;
}

TgtId raidComb_GetRaidTgtId(RaidComb *pComb, BOOL bLock)
{
    if (!bLock) {
        return pComb->pRebuild->remoteTgtId;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return pComb->pRebuild->remoteTgtId;
}

// Gives 0 when there is no maintenance peer, the same value that raidComb_Init takes to mean none.
TgtId raidComb_GetMaintTgtId(RaidComb *pComb, BOOL bLock)
{
    if (!bLock) {
        return pComb->pMaintenance != nullptr ? pComb->pMaintenance->remoteTgtId : 0;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    return pComb->pMaintenance != nullptr ? pComb->pMaintenance->remoteTgtId : 0;
}
