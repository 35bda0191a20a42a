/*
 * Adds, removes, migrates and sets the state of combs on behalf of the control commands, and
 * reports their dirty capacity. A handler copies its fields out of the record, takes the comb from
 * the registry by id, held or write-locked, and lets the raidComb functions do the work. An
 * ADD_COMB group sent during a reconfiguration replaces the whole set: the present combs are
 * marked, uthreads unmark the listed ones, whatever stays marked is removed, and the uthreads then
 * add the rest. Outside a reconfiguration the group is exactly one comb, handled on the calling
 * uthread.
 */
#include "cont/cont_cmd_comb.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd_obj.h"
#include "cont/cont_comb.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// ---- Registry -------------------------------------------------------------------------------
static ContComb *contCmdComb_Acquire(Cont *pCont, CombId combId)
{
    // A comb found here stays held until contCmdComb_Release is called with the same id; after
    // NULL there is nothing to release.
    return static_cast<ContComb *>(contObj_Acquire(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
}

static void contCmdComb_Release(Cont *pCont, CombId combId)
{
    contObj_Release(&pCont->objs, combId, CONT_OBJ_TYPE__COMB);
}

// A device in service (its device part open); NULL otherwise.
static ContDev *contCmdComb_AcquireDev(Cont *pCont, UINT64 devId)
{
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    // The hold is given back before NULL is returned, so callers release the device only after a
    // non-NULL answer.
    if (pDev != nullptr && pDev->pPhyDev == nullptr) {
        contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
        return nullptr;
    }
    return pDev;
}

static void contCmdComb_ReleaseDev(Cont *pCont, UINT64 devId)
{
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
}

// Clears the mark contCmdComb_SweepMarked goes by, so the comb survives the sweep. FALSE means
// that the comb is not registered, which the first worker phase takes as its cue to ask whether
// the device layer is rebuilding it.
BOOL contCmd_UnmarkComb(Cont *pCont, CombId combId)
{
    ContComb *pComb = contCmdComb_Acquire(pCont, combId);
    if (pComb == nullptr) {
        return FALSE;
    }
    pComb->bMark = FALSE;
    contCmdComb_Release(pCont, combId);
    return TRUE;
}

// FALSE also covers a device that is not in service. Such a comb is then left to the later add
// phases, where contCmdComb_AddComb reports the missing device.
BOOL contCmd_IsCombInRebuild(Cont *pCont, CombId combId, UINT64 devId)
{
    ContDev *pDev = contCmdComb_AcquireDev(pCont, devId);
    if (pDev == nullptr) {
        return FALSE;
    }
    const BOOL bInRebuild = phy_IsCombInRebuild(pDev->pPhyDev, combId, devId);
    contCmdComb_ReleaseDev(pCont, devId);
    return bInRebuild;
}

// ---- Removal ---------------------------------------------------------------------------------
Mos_RC contCmd_RemCombIntern(Cont *pCont, CombId combId, BOOL bRollback, BOOL bLock)
{
    // The scan is stopped while the comb is still registered, and both holds are returned before
    // contObj_Rem. The comb may be gone by then, so the pointer from this step is not used again
    // and contObj_Rem gives its own answer.
    ContComb *pHeld = contCmdComb_Acquire(pCont, combId);
    if (pHeld != nullptr) {
        raidComb_AbortScan(&pHeld->raidComb);
        ContDev *pDev = contCmdComb_AcquireDev(pCont, pHeld->devId);
        MOS_ASSERT_DESC(pDev != nullptr, "comb on a device not registered");
        // The device may be scanning another comb, whose place in the limiter must stay, so the
        // limiter is popped only if the scan is on this very comb.
        if (__atomic_load_n(&pDev->combIdInScan, __ATOMIC_ACQUIRE) == combId) {
            phyDev_PopFromScanLimiter(pDev->pPhyDev);
        }
        contCmdComb_ReleaseDev(pCont, pHeld->devId);
        contCmdComb_Release(pCont, combId);
    }
    ContComb *pComb = static_cast<ContComb *>(contObj_Rem(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    if (pComb == nullptr) {
        // A rollback follows directly on the caller's own registration of the comb, so finding
        // nothing breaks an invariant there, while for a plain removal it is an ordinary answer.
        MOS_ASSERT_DESC(!bRollback, "rollback of a comb not registered");
        return MOS_RC__NOT_FOUND;
    }
    contCombMngr_CombPrepareDestroy(&pCont->combMngr, pComb);
    ContDev *pDev = contCmdComb_AcquireDev(pCont, pComb->devId);
    MOS_ASSERT_DESC(pDev != nullptr, "comb on a device not registered");
    contDev_RemCombFromList(pDev, pComb);
    // A rolled-back comb never reached contCombMngr_CombAdd and got no place on the device, so
    // there is neither a manager entry nor an allocation to undo. The device list is different:
    // contCmdComb_AddNew joins it even when the placement fails.
    if (!bRollback) {
        contCombMngr_CombRem(&pCont->combMngr, pComb, bLock);
        raidComb_FreeComb(&pComb->raidComb, &pCont->phy);
    }
    // The device id is read from the comb, so this release has to come before the comb is
    // destroyed and its memory freed.
    contCmdComb_ReleaseDev(pCont, pComb->devId);
    contCombMngr_CombDestroy(&pCont->combMngr, pComb);
    mos_MemFree(pComb);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Comb %lx removed%s", combId, bRollback ? " (rollback)" : "");
    return MOS_RC__SUCCESS;
}

// ---- Adding one comb ----------------------------------------------------------------------------
typedef struct _ContCmdCombAdd {
    // The input of one addition, gathered from the request element, the command's flags and the
    // caller's access mode. The two target ids stay 0 when the element has no secondary or
    // maintenance entry.
    CombId combId;
    UINT64 devId;
    TgtId raidTgtId;
    TgtId maintTgtId;
    BOOL bHasMig;
    UINT16 tgtCombCmdGenNum;
    // Limits the check of a comb that already exists; a comb not yet registered is added whatever
    // this says.
    BOOL bReadOnly;
    // Passed on to the comb manager. FALSE in the group's workers, because the comb list is
    // already held for writing during their run.
    BOOL bLock;
    BOOL bForceCombCmdGen;
    BOOL bTKav;
    BOOL bNew;
} ContCmdCombAdd;

// A new comb, published and placed on its device (held by the caller).
static Mos_RC contCmdComb_AddNew(Cont *pCont, const ContCmdCombAdd *pAdd, ContDev *pDev)
{
    // Built before the registry add: between a start that finds nothing and
    // the publication nothing may wait.
    ContComb *pComb = static_cast<ContComb *>(MOS_MEM_CALLOC(sizeof(ContComb)));
    contCombMngr_CombInit(&pCont->combMngr, pComb, pCont, pAdd->devId, pAdd->combId, pAdd->raidTgtId,
                          pAdd->maintTgtId, pAdd->tgtCombCmdGenNum, pAdd->bTKav);
    // NULL means that this call may go on and add. Otherwise the comb already registered comes
    // back write-locked, which is why the branch below ends with contObj_ReleaseWriteLock.
    void *pRaced = contObj_AddStart(&pCont->objs, pAdd->combId, CONT_OBJ_TYPE__COMB);
    if (pRaced != nullptr) {
        // A concurrent addition won: the comb it made is checked as any
        // existing one, with write access.
        ContComb *pOther = static_cast<ContComb *>(pRaced);
        pOther->bMark = FALSE;
        const Mos_RC rc = raidComb_ValidateRaidId(&pOther->raidComb, pAdd->raidTgtId, pAdd->tgtCombCmdGenNum,
                                                  pAdd->bHasMig, FALSE, pAdd->bForceCombCmdGen, pAdd->bTKav);
        contObj_ReleaseWriteLock(&pCont->objs, pAdd->combId, CONT_OBJ_TYPE__COMB);
        // The losing comb was never registered or put on the device's list, so it is destroyed
        // directly and not through contCmd_RemCombIntern.
        contCombMngr_CombDestroy(&pCont->combMngr, pComb);
        mos_MemFree(pComb);
        return rc == MOS_RC__SUCCESS ? MOS_RC__ALREADY_EXISTS : rc;
    }
    // The registry add has two closing steps: this one hands over the comb, and contObj_AddDone
    // follows once the placement on the device has been tried. Both work with the comb's own
    // accessLock.
    contObj_AddSyncDone(&pCont->objs, &pComb->lists.accessLock, pAdd->combId, CONT_OBJ_TYPE__COMB, pComb,
                        &pComb->lists.hashRecord);
    // Teeth left on the device by an earlier life of a comb are dropped only
    // for a new comb of a maintenance holder.
    const BOOL bPlaced = raidComb_AllocComb(&pComb->raidComb, pAdd->combId, pAdd->devId, &pCont->phy, pDev->pPhyDev,
                                            pDev, pAdd->bTKav && pAdd->bNew);
    contObj_AddDone(&pCont->objs, &pComb->lists.accessLock, pAdd->combId, CONT_OBJ_TYPE__COMB);
    // Done before the placement result is looked at, since the rollback takes the comb off this
    // list unconditionally.
    contDev_AddCombToList(pDev, pComb);
    if (bPlaced) {
        contCombMngr_CombAdd(&pCont->combMngr, pComb, pAdd->bLock);
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Comb %lx not placed on device %lx", pAdd->combId, pAdd->devId);
    const Mos_RC remRc = contCmd_RemCombIntern(pCont, pAdd->combId, TRUE, pAdd->bLock);
    MOS_ASSERT_DESC(remRc == MOS_RC__SUCCESS, "rollback of a new comb failed");
    return MOS_RC__ERROR;
}

static Mos_RC contCmdComb_AddComb(Cont *pCont, const ContCmdCombAdd *pAdd)
{
    // A comb already registered is only validated against the request. MOS_RC__ALREADY_EXISTS then
    // stands for a good match, which lets contCmd_AddCombAndSetState tell a comb it added from one
    // it found.
    ContComb *pExisting = contCmdComb_Acquire(pCont, pAdd->combId);
    if (pExisting != nullptr) {
        const Mos_RC rc = raidComb_ValidateRaidId(&pExisting->raidComb, pAdd->raidTgtId, pAdd->tgtCombCmdGenNum,
                                                  pAdd->bHasMig, pAdd->bReadOnly, pAdd->bForceCombCmdGen, pAdd->bTKav);
        contCmdComb_Release(pCont, pAdd->combId);
        return rc == MOS_RC__SUCCESS ? MOS_RC__ALREADY_EXISTS : rc;
    }
    ContDev *pDev = contCmdComb_AcquireDev(pCont, pAdd->devId);
    if (pDev == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add comb %lx: device %lx not registered", pAdd->combId,
                  pAdd->devId);
        return MOS_RC__INVALID_DEV_ID;
    }
    // The device stays held across the whole addition, as contCmdComb_AddNew uses its pPhyDev. A
    // rollback inside takes and returns a second hold on the same device.
    const Mos_RC rc = contCmdComb_AddNew(pCont, pAdd, pDev);
    contCmdComb_ReleaseDev(pCont, pAdd->devId);
    return rc;
}

// The protection entries: partner and maintenance holder into *pAdd, each
// entry into the state request. FALSE for an entry of another type.
static BOOL contCmdComb_ReadProt(const RudTgtReq_AddComb *pElem, ContCmdCombAdd *pAdd, RaidComb_SetStateReq *pReq)
{
    // If two entries have the same type, the later one sets the target id. On FALSE both outputs
    // may be partly filled, and the caller drops them.
    for (UINT32 i = 0; i < CONT_CMD_COMB__PROT_ELEMS; i++) {
        const RudTgtReq_AddCombProt e = pElem->raidArray[i];
        switch (e.raidType) {
        case RAID_PROT_TYPE__SECONDARY:
            pAdd->raidTgtId = e.raidTgtId;
            // The flag depends on two fields together: the comb's own state must be secondary and
            // the entry's state COMB_RAID_STATE__MM_NORMAL. In any other case this entry leaves it
            // as it was.
            if (pElem->combState == COMB_STATE__SECONDARY) {
                pAdd->bTKav = e.raidState == COMB_RAID_STATE__MM_NORMAL;
            }
            break;
        case RAID_PROT_TYPE__MAINTENANCE:
            pAdd->maintTgtId = e.raidTgtId;
            break;
        case RAID_PROT_TYPE__NONE:
            break;
        default:
            return FALSE;
        }
        // Empty entries are copied too, so index i means the same entry in the request and in the
        // state request. The current state is given as unknown, because an ADD_COMB element
        // carries just the wanted one.
        pReq->protState[i] = {e.raidTgtId, (CombRAIDState)e.raidState, COMB_RAID_STATE__UNKNOWN_IN_TGT,
                              (RaidProtType)e.raidType};
    }
    return TRUE;
}

// Works in two steps: the comb is added or validated, then brought to the element's state. With
// bReadOnly a new comb may be registered by the first step and still end in
// MOS_RC__NEED_WRITE_ACCESS from the second; the repeat with write access then finds it existing
// and goes on to the state.
Mos_RC contCmd_AddCombAndSetState(Cont *pCont, const ContCmdAddCombFlags *pFlags, const RudTgtReq_AddComb *pElem,
                                  BOOL bReadOnly, BOOL bLock)
{
    const CombId combId = pElem->combId;
    if (combId == 0) {
        return MOS_RC__INVALID;
    }
    ContCmdCombAdd add = {};
    RaidComb_SetStateReq req = {};
    if (!contCmdComb_ReadProt(pElem, &add, &req)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add comb %lx: protection entry of a wrong type", combId);
        return MOS_RC__INVALID;
    }
    add.combId = combId;
    add.devId = pElem->devId;
    add.bHasMig = pElem->bHasMig != 0;
    add.tgtCombCmdGenNum = pElem->tgtCombCmdGenNum;
    add.bReadOnly = bReadOnly;
    add.bLock = bLock;
    add.bForceCombCmdGen = pFlags->bReconfigInProgress;
    add.bNew = pElem->bNew != 0;
    const Mos_RC addRc = contCmdComb_AddComb(pCont, &add);
    if (addRc != MOS_RC__SUCCESS && addRc != MOS_RC__ALREADY_EXISTS) {
        // MOS_RC__NEED_WRITE_ACCESS is kept apart because it asks for a retry with write access;
        // other failures, such as an unknown device, become MOS_RC__ERROR.
        return addRc == MOS_RC__NEED_WRITE_ACCESS ? MOS_RC__NEED_WRITE_ACCESS : MOS_RC__ERROR;
    }
    req.combId = combId;
    req.newState = (CombState)pElem->combState;
    req.curState = COMB_STATE__FREE;
    req.primaryTgtGenNum = pElem->primaryTgtGenNum;
    req.tgtCombCmdGenNum = pElem->tgtCombCmdGenNum;
    req.bForceReconfig = pFlags->bForceReconfig;
    req.bReconfigInProgress = pFlags->bReconfigInProgress;
    req.bReadOnly = bReadOnly;
    const Mos_RC stateRc = contCmd_SetCombStateIntern(pCont, &req, nullptr);
    if (stateRc == MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    if (stateRc == MOS_RC__NEED_WRITE_ACCESS) {
        MOS_ASSERT_DESC(bReadOnly, "write access asked by a read-write state step");
        return stateRc;
    }
    // During a reconfiguration a failed state step is traced but does not fail the command, so for
    // a group just the add step and malformed elements can turn the result into an error.
    if (pFlags->bReconfigInProgress) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Set comb state (reconstruct) failed %lx new state %u", combId,
                  pElem->combState);
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Set comb state failed %lx new state %u", combId, pElem->combState);
    // Outside a reconfiguration the failure is reported if this call added the comb; for a comb
    // that was already there it is traced and answered with success.
    return addRc == MOS_RC__SUCCESS ? MOS_RC__ERROR : MOS_RC__SUCCESS;
}

// ---- Setting a comb's state ---------------------------------------------------------------------
Mos_RC contCmd_SetCombStateIntern(Cont *pCont, const RaidComb_SetStateReq *pReq, RudTgtRsp_SetCombState *pRsp)
{
    ContComb *pComb = contCmdComb_Acquire(pCont, pReq->combId);
    if (pComb == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    // Success here means that the request needs no change, so it is answered under the shared hold
    // without taking the write lock.
    const Mos_RC skipRc = raidComb_SkipSetState(&pComb->raidComb, pReq);
    contCmdComb_Release(pCont, pReq->combId);
    if (skipRc == MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    if (pReq->bReadOnly) {
        return MOS_RC__NEED_WRITE_ACCESS;
    }
    // The shared hold was released above, so the comb may have been removed in between and the
    // lookup must be checked a second time.
    pComb = static_cast<ContComb *>(contObj_AcquireWriteLock(&pCont->objs, pReq->combId, CONT_OBJ_TYPE__COMB));
    if (pComb == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    const Mos_RC rc = raidComb_SetState(&pComb->raidComb, pReq, pRsp);
    // The primary's generation is stored under the same write lock as the new state, and not at
    // all when the state was refused.
    if (rc == MOS_RC__SUCCESS) {
        raidComb_SetPriTgtGenNum(&pComb->raidComb, pReq->primaryTgtGenNum, TRUE);
    }
    contObj_ReleaseWriteLock(&pCont->objs, pReq->combId, CONT_OBJ_TYPE__COMB);
    return rc;
}

// ---- ADD_COMB group ----------------------------------------------------------------------------
BOOL contCmd_AddCombWorkers(UINT32 numOfCombs, UINT32 osThreads, UINT32 *pWorkers)
{
    *pWorkers = 0;
    // An empty list is valid and needs no workers. contCmd_RemoveAllCombs relies on this.
    if (numOfCombs == 0) {
        return TRUE;
    }
    // One OS thread is kept out of the count, so with fewer than two there is none for a worker
    // and the group is refused.
    if (osThreads < 2) {
        return FALSE;
    }
    UINT32 t = osThreads - 1 < numOfCombs ? osThreads - 1 : numOfCombs;
    // Below this every slice of ceil(N / T) combs is not sure to be non-empty.
    if ((UINT64)numOfCombs < 2ull * (t - 1) * (t - 1) + 2) {
        // With T workers the last slice starts at (T - 1) * ceil(N / T), which must lie below N.
        // For N = 10 and T = 8 the slices hold 2 combs and the last would start at 14, so one
        // worker takes all. For N = 100 and T = 8 they hold 13, the last starts at 91 and has 9
        // combs.
        t = 1;
    }
    *pWorkers = t;
    return TRUE;
}

// Shared by the uthread that runs the command and its workers. It lives on that uthread's stack,
// so it may not go out of scope before each worker has given its second addCombDoneSem signal.
typedef struct _ContCmdCombGroup {
    Cont *pCont;
    ContCmdAddCombFlags flags;
    RudTgtReq_AddComb *pElems; // a copy: bAdded is the workers' own
    UINT32 numOfCombs;
    UINT32 parallel;
    // Hands each worker the number of its slice; the uthreads all get the same argument and have
    // no other way to tell themselves apart.
    UINT32 startIndex; // atomic
    Mos_RC cmdRc;      // only ever set to MOS_RC__ERROR
    MosUmt_Sem addCombDoneSem;
    MosUmt_Sem addCombSecondPhaseSem;
    UINT32 addOldCounter;
    UINT32 addRoCounter;
    UINT32 addRoFailedCounter;
    UINT32 addRwCounter;
} ContCmdCombGroup;

// Workers may store at the same time without a lock because they all write the same value. The
// result is read after the last semaphore wait.
static void contCmdComb_Failed(ContCmdCombGroup *pGroup, Mos_RC rc)
{
    if (rc != MOS_RC__SUCCESS) {
        __atomic_store_n(&pGroup->cmdRc, MOS_RC__ERROR, __ATOMIC_RELAXED);
    }
}

// Phase 1: a comb not registered that the device layer rebuilds is added
// at once, with write access.
static UINT32 contCmdComb_PhaseInRebuild(ContCmdCombGroup *pGroup, UINT32 begin, UINT32 end)
{
    UINT32 old = 0;
    for (UINT32 i = begin; i < end; i++) {
        RudTgtReq_AddComb *pElem = &pGroup->pElems[i];
        // The value that came with the request is discarded; from here on the field records
        // whether a phase has dealt with the comb.
        pElem->bAdded = 0;
        // The order matters: a registered comb is unmarked and left to the later phases, and the
        // device layer is asked only about combs that are not registered.
        if (!contCmd_UnmarkComb(pGroup->pCont, pElem->combId) &&
            contCmd_IsCombInRebuild(pGroup->pCont, pElem->combId, pElem->devId)) {
            contCmdComb_Failed(pGroup, contCmd_AddCombAndSetState(pGroup->pCont, &pGroup->flags, pElem, FALSE, FALSE));
            // Set after a failure as well, so a comb that could not be added is reported once and
            // not tried again by the later phases.
            pElem->bAdded = 1;
            old++;
        }
        mosUmt_Yield();
    }
    return old;
}

// Phases 2 (read-only) and 3 (read-write) over the combs not yet added.
static void contCmdComb_PhaseAdd(ContCmdCombGroup *pGroup, UINT32 begin, UINT32 end, BOOL bReadOnly, UINT32 *pDone,
                                 UINT32 *pFailed)
{
    for (UINT32 i = begin; i < end; i++) {
        RudTgtReq_AddComb *pElem = &pGroup->pElems[i];
        if (pElem->bAdded != 0) {
            continue;
        }
        const Mos_RC rc = contCmd_AddCombAndSetState(pGroup->pCont, &pGroup->flags, pElem, bReadOnly, FALSE);
        // The comb keeps bAdded at 0, which is how the read-write phase finds it. Other results,
        // errors included, finish the comb.
        if (rc == MOS_RC__NEED_WRITE_ACCESS) {
            MOS_ASSERT_DESC(bReadOnly, "write access asked by the read-write phase");
            (*pFailed)++;
        } else {
            pElem->bAdded = 1;
            (*pDone)++;
            contCmdComb_Failed(pGroup, rc);
        }
        mosUmt_Yield();
    }
}

static void contCmd_AddComb_Async(void *pArg)
{
    ContCmdCombGroup *pGroup = static_cast<ContCmdCombGroup *>(pArg);
    const BOOL bDit = tgtInitParam_G.bDit;
    const UINT32 n = pGroup->numOfCombs;
    const UINT32 sliceLen = (n + pGroup->parallel - 1) / pGroup->parallel;
    // Slices go by order of arrival. With 100 combs and 8 workers, the worker that draws 7 handles
    // combs 91 to 99.
    const UINT32 slice = __atomic_fetch_add(&pGroup->startIndex, 1u, __ATOMIC_SEQ_CST);
    const UINT32 begin = slice * sliceLen;
    MOS_ASSERT_DESC(begin < n, "comb worker with an empty slice");
    const UINT32 end = begin + sliceLen < n ? begin + sliceLen : n;
    if (bDit) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add Comb part - start, index %u (%u). Thread ID %u (dit)", begin,
                  end - begin, slice);
    }
    const UINT32 old = contCmdComb_PhaseInRebuild(pGroup, begin, end);
    // The first signal says that this slice is unmarked. The worker then waits, since the sweep
    // must run before the remaining combs are added.
    mosUmtSem_Inc(&pGroup->addCombDoneSem, 1);
    (void)mosUmtSem_Dec(&pGroup->addCombSecondPhaseSem, 1);
    UINT32 ro = 0;
    UINT32 roFailed = 0;
    UINT32 rw = 0;
    UINT32 rwFailed = 0;
    contCmdComb_PhaseAdd(pGroup, begin, end, TRUE, &ro, &roFailed);
    contCmdComb_PhaseAdd(pGroup, begin, end, FALSE, &rw, &rwFailed);
    // Each comb of the slice is finished in exactly one phase, and the read-write phase finishes
    // just those the read-only phase turned back. With 13 combs, 2 in rebuild and 4 turned back,
    // the sum is 2 + 7 + 4.
    MOS_ASSERT_DESC(old + ro + rw == end - begin && rw == roFailed && rwFailed == 0, "comb phases do not add up");
    __atomic_fetch_add(&pGroup->addOldCounter, old, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&pGroup->addRoCounter, ro, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&pGroup->addRoFailedCounter, roFailed, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&pGroup->addRwCounter, rw, __ATOMIC_SEQ_CST);
    if (bDit) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add Comb part - end, index %u (dit)", begin);
    }
    // The group's memory is not touched after this signal.
    mosUmtSem_Inc(&pGroup->addCombDoneSem, 1);
}

// Every comb still marked, from the head each time, one at a time.
static void contCmdComb_SweepMarked(Cont *pCont)
{
    // A removal frees the comb, so the search cannot continue from it and starts again at the
    // head. The loop ends because each round removes the comb it found; a failed removal would
    // bring up the same one again, hence the assertion.
    for (ContComb *pComb = contCombMngr_GetNextMarkedNode(&pCont->combMngr, nullptr); pComb != nullptr;
         pComb = contCombMngr_GetNextMarkedNode(&pCont->combMngr, nullptr)) {
        const Mos_RC rc = contCmd_RemCombIntern(pCont, pComb->combId, FALSE, FALSE);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a marked comb not removed");
        mosUmt_Yield();
    }
}

// With the comb list marked and write-held: the workers' three phases with
// the sweep and the stage's end between the first and the second.
static void contCmdComb_RunWorkers(ContCmdCombGroup *pGroup)
{
    Cont *pCont = pGroup->pCont;
    for (UINT32 i = 0; i < pGroup->parallel; i++) {
        HMosUmt_UThread h = mosUmt_CreateUThreadEx(contCmd_AddComb_Async, pGroup, nullptr, nullptr, FALSE,
                                                   tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_ADD_COMB));
        MOS_ASSERT_DESC(h != nullptr, "comb addition uthread not started");
    }
    // Waits until all slices are unmarked. Sweeping earlier would remove combs that the request
    // lists but a worker has not reached yet.
    if (pGroup->parallel != 0) {
        (void)mosUmtSem_Dec(&pGroup->addCombDoneSem, pGroup->parallel);
    }
    contCmdComb_SweepMarked(pCont);
    // Reported after the sweep and before any worker goes on to its second phase, and also when
    // the list is empty.
    phy_ReconfigureStageDone(&pCont->phy);
    if (pGroup->parallel != 0) {
        // One count per worker opens the second phase, and the wait after it collects their final
        // signals, after which the caller may destroy the semaphores.
        mosUmtSem_Inc(&pGroup->addCombSecondPhaseSem, pGroup->parallel);
        (void)mosUmtSem_Dec(&pGroup->addCombDoneSem, pGroup->parallel);
    }
}

static void contCmdComb_AbortAllRebuilds(Cont *pCont)
{
    if (pCont->rud.syncPool.bInit) {
        raidSyncPool_AbortAllRebuilds(&pCont->rud.syncPool);
    }
}

static Mos_RC contCmdComb_Group(Cont *pCont, const ContCmdAddCombFlags *pFlags, RudTgtReq_AddComb *pElems, UINT32 n)
{
    if (pFlags->bReconfigInProgress) {
        // Marks the present combs and leaves the comb list held until contCombMngr_FinishCombLoop,
        // so every path from here has to reach that call.
        contCombMngr_MarkAllCombs(&pCont->combMngr);
        mosUmt_Yield();
    }
    if (pFlags->bForceReconfig) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Force add combs from RUD %u (dit)", n);
        contCmdComb_AbortAllRebuilds(pCont);
    }
    // The caller has checked that there is exactly one element. No list is held on this path, so
    // bLock is TRUE.
    if (!pFlags->bReconfigInProgress) {
        return contCmd_AddCombAndSetState(pCont, pFlags, &pElems[0], FALSE, TRUE) == MOS_RC__SUCCESS ? MOS_RC__SUCCESS
                                                                                                  : MOS_RC__ERROR;
    }
    ContCmdCombGroup group = {};
    group.pCont = pCont;
    group.flags = *pFlags;
    group.pElems = pElems;
    group.numOfCombs = n;
    group.cmdRc = MOS_RC__SUCCESS;
    // The same inputs were checked before anything was marked. A refusal at this point would come
    // with the list already marked and held.
    const BOOL bWorkers = contCmd_AddCombWorkers(n, tgtPerfInitParam_G.umtOsThrds, &group.parallel);
    MOS_ASSERT_DESC(bWorkers, "comb workers refused after the check");
    mosUmtSem_Init(&group.addCombDoneSem);
    mosUmtSem_Init(&group.addCombSecondPhaseSem);
    contCmdComb_RunWorkers(&group);
    mosUmtSem_Destroy(&group.addCombDoneSem);
    mosUmtSem_Destroy(&group.addCombSecondPhaseSem);
    contCombMngr_FinishCombLoop(&pCont->combMngr);
    if (tgtInitParam_G.bDit) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add Comb group - done %u. Old %u, Ro %u(%u), Rw %u (dit)", n,
                  group.addOldCounter, group.addRoCounter, group.addRoFailedCounter, group.addRwCounter);
    }
    return group.cmdRc;
}

static Mos_RC contCmdComb_AddCombGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 n = 0;
    UINT32 bReconf = 0;
    UINT32 bForce = 0;
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_COMB__ADD_HDR, sizeof(RudTgtReq_AddComb), &n) ||
        !contCmdObj_Read(pRec, 8, &bReconf, sizeof(bReconf)) || !contCmdObj_Read(pRec, 12, &bForce, sizeof(bForce))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const ContCmdAddCombFlags flags = {bReconf != 0, bForce != 0};
    UINT32 workers = 0;
    // An empty list passes during a reconfiguration and removes all combs; without one, any count
    // other than 1 is refused.
    if ((!flags.bReconfigInProgress && n != 1) ||
        (flags.bReconfigInProgress && !contCmd_AddCombWorkers(n, tgtPerfInitParam_G.umtOsThrds, &workers))) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add comb group of %u combs refused (reconfiguration %u)", n,
                  bReconf);
        return MOS_RC__INVALID;
    }
    // The elements are copied out: the record is not aligned for them.
    RudTgtReq_AddComb *pElems =
        static_cast<RudTgtReq_AddComb *>(MOS_MEM_CALLOC(sizeof(RudTgtReq_AddComb) * ((size_t)n + 1)));
    // The copy also gives the workers elements they can write bAdded into, as the record is const.
    // The spare element in the allocation keeps its size above zero for an empty list.
    memcpy(pElems, pRec->pRec + CONT_CMD_COMB__ADD_HDR, sizeof(RudTgtReq_AddComb) * (size_t)n);
    const Mos_RC rc = contCmdComb_Group(pCont, &flags, pElems, n);
    mos_MemFree(pElems);
    return rc;
}

void contCmd_RemoveAllCombs(Cont *pCont)
{
    // Runs the reconfiguration path with an empty list: nothing gets unmarked, so the sweep takes
    // every marked comb. No worker starts and the NULL element pointer is never read.
    const ContCmdAddCombFlags flags = {TRUE, FALSE};
    const Mos_RC rc = contCmdComb_Group(pCont, &flags, nullptr, 0);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "an empty comb list not applied");
}

// ---- Single commands ---------------------------------------------------------------------------
static Mos_RC contCmdComb_SetCombState(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_SetCombState rec;
    if (!contCmdObj_Read(pRec, 0, &rec, sizeof(rec))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    RaidComb_SetStateReq req = {};
    req.combId = rec.combId;
    req.newState = (CombState)rec.newState;
    req.curState = (CombState)rec.curState;
    req.primaryTgtGenNum = rec.primaryTgtGenNum;
    req.tgtCombCmdGenNum = rec.tgtCombCmdGenNum;
    // Sets this request apart from the state step of ADD_COMB, which leaves the flag FALSE.
    // bReadOnly stays FALSE, so the write lock is taken whenever there is something to change.
    req.bSetStateOnly = TRUE;
    req.protState[0] = {0, (CombRAIDState)rec.newRaidState, (CombRAIDState)rec.curRaidState,
                        (RaidProtType)rec.raidType};
    RudTgtRsp_SetCombState view = {};
    const Mos_RC rc = contCmd_SetCombStateIntern(pCont, &req, &view);
    // No body is added for a comb that is not registered, since there is no view of it to send.
    if (rc != MOS_RC__SUCCESS && rc != MOS_RC__NOT_FOUND) {
        // The manager resends with the comb's view as it stands.
        RudTgtRsp_SetCombState *pBody =
            static_cast<RudTgtRsp_SetCombState *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_SetCombState)));
        *pBody = view;
        contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody));
    }
    return rc;
}

static Mos_RC contCmdComb_RemComb(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    CombId combId = 0;
    if (!contCmdObj_Read(pRec, 0, &combId, sizeof(combId))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // A single removal runs without the list held by a group, so bLock is TRUE, unlike in the
    // sweep.
    return contCmd_RemCombIntern(pCont, combId, FALSE, TRUE);
}

// A migration record of T, handed with its comb write-locked to op.
template <typename T, typename Op>
static Mos_RC contCmdComb_Migration(Cont *pCont, const ContCmdRec *pRec, Op op)
{
    // T must have a combId field, and op takes the RaidComb and the record. The write lock is
    // released whatever op answers, and its result becomes the command's.
    T rec;
    if (!contCmdObj_Read(pRec, 0, &rec, sizeof(rec))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const CombId combId = rec.combId;
    ContComb *pComb = static_cast<ContComb *>(contObj_AcquireWriteLock(&pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    if (pComb == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    const Mos_RC rc = op(&pComb->raidComb, &rec);
    contObj_ReleaseWriteLock(&pCont->objs, combId, CONT_OBJ_TYPE__COMB);
    return rc;
}

static Mos_RC contCmdComb_StartMigrate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdComb_Migration<RudTgtReq_StartMigrate>(pCont, pRec, raidComb_StartMigrate);
}

static Mos_RC contCmdComb_AbortMigrate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdComb_Migration<RudTgtReq_AbortMigrate>(pCont, pRec, raidComb_AbortMigrate);
}

static Mos_RC contCmdComb_EndMigrate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdComb_Migration<RudTgtReq_EndMigrate>(pCont, pRec, raidComb_EndMigrate);
}

static Mos_RC contCmdComb_GetDirtyInfo(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    UINT32 n = 0;
    RudTgtRsp_GetDirtyInfo hdr = {};
    if (!contCmdObj_Count(pRec, 10, CONT_CMD_COMB__DIRTY_HDR, sizeof(CombId), &n) ||
        !contCmdObj_Read(pRec, 0, &hdr.destTgtID, sizeof(hdr.destTgtID)) ||
        !contCmdObj_Read(pRec, 8, &hdr.destRudTgtConnectionGenNum, sizeof(hdr.destRudTgtConnectionGenNum))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Sized for all n combs, although combs that are not registered are left out. With 3 ids of
    // which 1 is unknown, there is room for 3 entries, numCombs is 2 and the reply's length covers
    // 2.
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(sizeof(hdr) + sizeof(RudTgtRsp_CombDirtyInfo) * (size_t)n));
    UINT64 found = 0;
    for (UINT32 i = 0; i < n; i++) {
        CombId combId = 0;
        (void)contCmdObj_Read(pRec, CONT_CMD_COMB__DIRTY_HDR + (UINT64)sizeof(CombId) * i, &combId, sizeof(combId));
        RaidComb *pComb = cont_AcquireRaidComb(pCont, combId);
        if (pComb != nullptr) {
            RudTgtRsp_CombDirtyInfo info = {};
            raidComb_GetDirtyCapacity(pComb, &info);
            // Filled in after raidComb_GetDirtyCapacity, so the entry carries the id that was
            // asked for. Since unknown ids are skipped, the reader has to match entries by this id
            // and not by position.
            info.combId = combId;
            cont_ReleaseRaidComb(pCont, pComb);
            memcpy(pBuf + sizeof(hdr) + sizeof(info) * found, &info, sizeof(info));
            found++;
        }
        mosUmt_Yield();
    }
    // The header goes in last because the number of combs found is known only after the loop.
    hdr.numCombs = found;
    hdr.combInfoStructSize = sizeof(RudTgtRsp_CombDirtyInfo);
    memcpy(pBuf, &hdr, sizeof(hdr));
    contCmdRsp_AddBuf(pRsp, pBuf, (UINT32)(sizeof(hdr) + sizeof(RudTgtRsp_CombDirtyInfo) * found));
    return MOS_RC__SUCCESS;
}

// ---- The handlers of the table's rows -----------------------------------------------------
typedef struct _ContCmdCombHandlerRow {
    UINT32 code;
    ContCmdHandler pHandler;
} ContCmdCombHandlerRow;

static const ContCmdCombHandlerRow contCmdCombHandlers_G[] = {
    {TGT_MSG_TYPE__SET_COMB_STATE, contCmdComb_SetCombState},
    {TGT_MSG_TYPE__REM_COMB, contCmdComb_RemComb},
    {TGT_MSG_TYPE__START_MIGRATE, contCmdComb_StartMigrate},
    {TGT_MSG_TYPE__ABORT_MIGRATE, contCmdComb_AbortMigrate},
    {TGT_MSG_TYPE__END_MIGRATE, contCmdComb_EndMigrate},
    {TGT_MSG_TYPE__GET_DIRTY_INFO, contCmdComb_GetDirtyInfo},
    {TGT_MSG_TYPE__ADD_COMB, contCmdComb_AddCombGroup},
};

ContCmdHandler contCmd_FindCombHandler(UINT32 code)
{
    // The list is short and is searched in order; NULL tells the caller that the code has no comb
    // handler.
    for (const ContCmdCombHandlerRow &row : contCmdCombHandlers_G) {
        if (row.code == code) {
            return row.pHandler;
        }
    }
    return nullptr;
}
