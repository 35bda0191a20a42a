/*
 * Carries out the manager's commands on physical devices: adding, refreshing and removing them,
 * and changing their snapshot reserve, throttling, scan and RAM cache settings.
 * contCmd_FindDevHandler maps a message code to a handler, which checks the record and works on
 * devices found in the registry by id. An ADD_DEV group runs one uthread per element, and each
 * writes its own slot of the reply. In a reconfiguration the group marks the registered devices
 * first, naming a device clears its mark, and contCmd_RemMarkedDevs removes those still marked.
 * The add group and the removal commands hold addRemDevSem while they work, so code that already
 * runs under it must use contCmd_RemDevIntern.
 */
#include "cont/cont_cmd_dev.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd_fcache.h"
#include "cont/cont_cmd_obj.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Lower bound for a quiet period that is set; zero is outside this rule and means none is set.
#define CONT_CMD_DEV__MIN_QUIET_PERIOD_MS 10u
// These two values are the whole accepted range of the RAM cache write mode, both when a device is
// added and in UPDATE_DEV_RAMCACHE_WRITE_MODE; zero is refused.
#define CONT_CMD_DEV__CACHE_MODE_PASSTHROUGH 1u
#define CONT_CMD_DEV__CACHE_MODE_CACHED 2u

// ---- Registry -------------------------------------------------------------------------------
static ContDev *contCmdDev_Acquire(Cont *pCont, UINT64 devId)
{
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    // A registered object without a PhyDev is answered as not registered, because callers go on to
    // use pPhyDev without a check. The hold just taken is given back here, so a null return leaves
    // nothing to release, while a non-null one must be paired with contCmdDev_Release.
    if (pDev != nullptr && pDev->pPhyDev == nullptr) {
        contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
        return nullptr;
    }
    return pDev;
}

static void contCmdDev_Release(Cont *pCont, UINT64 devId)
{
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
}

// ---- Throttling rules ------------------------------------------------------------------------
static BOOL contCmdDev_IsThrottleKindValid(UINT32 concurrentIOLimit, UINT32 bwLimitKB, UINT32 quietPeriodMs,
                                           UINT32 appIopsThreshold, UINT32 appBwThresholdKB)
{
    // The settings build on each other: a bandwidth limit needs a limit on concurrent I/Os, and
    // the quiet period and application thresholds need a bandwidth limit. All zeroes passes.
    if (concurrentIOLimit == 0 && bwLimitKB != 0) {
        return FALSE;
    }
    if (bwLimitKB == 0 && (quietPeriodMs != 0 || appIopsThreshold != 0 || appBwThresholdKB != 0)) {
        return FALSE;
    }
    // A quiet period also needs both application thresholds. With a concurrent limit of 4, a
    // bandwidth limit of 1024 and both thresholds set, a period of 9 is refused and 10 passes. The
    // reverse is not required: thresholds with a zero period pass.
    if (quietPeriodMs != 0 &&
        (quietPeriodMs < CONT_CMD_DEV__MIN_QUIET_PERIOD_MS || appIopsThreshold == 0 || appBwThresholdKB == 0)) {
        return FALSE;
    }
    return TRUE;
}

// Applies the same rule to the rebuild and the rebalance settings; one bad kind refuses the whole
// structure. It changes nothing, so callers can run it before they touch a device.
Mos_RC contCmd_ValidateThrottlingInfo(const RudTgtThrottlingInfo *pThrottleInfo)
{
    const RudTgtThrottlingInfo t = *pThrottleInfo;
    if (!contCmdDev_IsThrottleKindValid(t.rebuildConcurrentIOLimit, t.rebuildBWLimitKB, t.rebuildQuietPeriodMs,
                                        t.rebuildAppIopsPerDeviceThreshold, t.rebuildAppBwPerDeviceThresholdKB) ||
        !contCmdDev_IsThrottleKindValid(t.rebalanceConcurrentIOLimit, t.rebalanceBWLimitKB, t.rebalanceQuietPeriodMs,
                                        t.rebalanceAppIopsPerDeviceThreshold,
                                        t.rebalanceAppBwPerDeviceThresholdKB)) {
        return MOS_RC__INVALID_THROTTLE_INFO;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED,
              "Throttling info: rebuildConcurrentIOLimit=%u, rebalanceConcurrentIOLimit=%u, rebuildBWLimitKB=%u, "
              "rebalanceBWLimitKB=%u, rebuildQuietPeriodMs=%u, rebalanceQuietPeriodMs=%u, "
              "rebuildAppIopsPerDeviceThreshold=%u, rebalanceAppIopsPerDeviceThreshold=%u, "
              "rebuildAppBwPerDeviceThresholdKB=%u, rebalanceAppBwPerDeviceThresholdKB=%u",
              t.rebuildConcurrentIOLimit, t.rebalanceConcurrentIOLimit, t.rebuildBWLimitKB, t.rebalanceBWLimitKB,
              t.rebuildQuietPeriodMs, t.rebalanceQuietPeriodMs, t.rebuildAppIopsPerDeviceThreshold,
              t.rebalanceAppIopsPerDeviceThreshold, t.rebuildAppBwPerDeviceThresholdKB,
              t.rebalanceAppBwPerDeviceThresholdKB);
    return MOS_RC__SUCCESS;
}

// ---- Snapshot reserve ----------------------------------------------------------------------
// Stored when it covers the teeth snapshots and thin base data use now.
static BOOL contCmdDev_SetSnapReserve(PhyDev *pPhyDev, UINT64 snapReservedTeeth)
{
    PhyToothMap *pMap = &pPhyDev->toothMap;
    // The sum of the two counters and the store must be one step under the map lock; otherwise the
    // usage could grow between them and end up above the new reserve. With 30 snapshot teeth and
    // 20 thin base teeth in use, 50 is stored, while 49 is refused and the old reserve stays.
    mosFastlock_Acquire(&pMap->mapFastlock);
    const BOOL bCovers = snapReservedTeeth >= pMap->currSnapTeeth + pMap->currThinBaseTeeth;
    if (bCovers) {
        pMap->snapReservedTeeth = snapReservedTeeth;
    }
    mosFastlock_Release(&pMap->mapFastlock);
    return bCovers;
}

// ---- Adding one device ---------------------------------------------------------------------
static BOOL contCmdDev_IsIoEnabled(void)
{
    // Either flag is enough, so a target with only the second one set still validates its devices
    // and keeps an element's bNew as sent.
    return tgtInitParam_G.bPhyDevIoEnabled || tgtInitParam_G.bPhyDevIoEnabledMd;
}

// A registered device named again (write- or read-held by the caller).
static Mos_RC contCmdDev_RefreshExisting(Cont *pCont, ContDev *pDev, const RudTgtReq_AddDev *pElem,
                                         BOOL bValidate, CHAR_A *pPath, UINT64 *pNumOfTeeth)
{
    // Clearing the mark takes the device out of the next contCmd_RemMarkedDevs. It comes before
    // the validation, so a device that fails validation below is reported with an error but is not
    // swept as unlisted.
    pDev->bMark = FALSE;
    UINT32 numOfCombs = 0;
    contDev_GetMaxNumOfCombs(pDev, &numOfCombs, pNumOfTeeth);
    contDev_CopyDevPath(pDev, pPath);
    // MOS_RC__ALREADY_EXISTS is the good answer of a refresh, not a failure. Without bValidate the
    // call ends here and the element's settings are not applied.
    if (!bValidate) {
        return MOS_RC__ALREADY_EXISTS;
    }
    // With device I/O off the validation is skipped and the refresh goes on. A failed validation
    // returns before the error state, checksum mode or snapshot reserve are touched here.
    if (contCmdDev_IsIoEnabled() && !contDev_ValidateIfNeeded(pCont, pDev, pElem->bRefresh != 0)) {
        return MOS_RC__ERROR;
    }
    Mos_RC rc = MOS_RC__ALREADY_EXISTS;
    // A work mode that does not match the element's bMemDrl puts the device in the read error
    // state, and a match clears an earlier error. The settings below are applied in both cases;
    // only the answer differs.
    if (contDev_ValidateBmWorkMode(pDev, pElem->bMemDrl != 0) != MOS_RC__SUCCESS) {
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR);
        rc = MOS_RC__ERROR;
    } else {
        contDev_ClearErrorState(pDev);
    }
    (void)phyDev_UpdateT10DIFNonPersistent(pDev->pPhyDev, pElem->bChecksumEnabled);
    (void)contCmdDev_SetSnapReserve(pDev->pPhyDev, pElem->snapReservedTeeth);
    contDev_CopyDevPath(pDev, pPath);
    return rc;
}

static BOOL contCmdDev_IsFlavorValid(UINT32 flavor)
{
    // A range check, so it holds only while the scan flavors are consecutive values between these
    // two enumerators.
    return flavor >= TGT_SCAN_FLAVOR__OFF && flavor <= TGT_SCAN_FLAVOR__READ_AND_COMPARE;
}

// The element's own fields, before any device is touched.
static Mos_RC contCmdDev_CheckElement(const RudTgtReq_AddDev *pElem)
{
    // The checks run in a fixed order and the first failure decides the answer: throttling, then
    // path, then scan flavor and cache mode.
    const RudTgtThrottlingInfo info = pElem->throttlingInfo;
    const Mos_RC rc = contCmd_ValidateThrottlingInfo(&info);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // A known device may come without a path: the path map finds it by id.
    if (memchr(pElem->path, '\0', sizeof(pElem->path)) == nullptr || (pElem->bNew != 0 && pElem->path[0] == '\0')) {
        return MOS_RC__INVALID_DEVICE_PATH;
    }
    const UINT32 mode = pElem->ramcacheWriteMode;
    if (!contCmdDev_IsFlavorValid(pElem->tgtBackgroundScanInfo.flavor) ||
        (mode != CONT_CMD_DEV__CACHE_MODE_PASSTHROUGH && mode != CONT_CMD_DEV__CACHE_MODE_CACHED)) {
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// Adds the element's device, or refreshes it when the id is already registered. pPath must have
// room for CONT_CMD_DEV__PATH_MAX_LEN bytes. The outputs are cleared first, so a refused element
// leaves an empty path, zero teeth and no request for zeroing.
Mos_RC contCmd_AddDev(Cont *pCont, const RudTgtReq_AddDev *pElem, CHAR_A *pPath, UINT64 *pNumOfTeeth,
                      BOOL *pbNeedMDZeroing)
{
    *pNumOfTeeth = 0;
    *pbNeedMDZeroing = FALSE;
    memset(pPath, 0, CONT_CMD_DEV__PATH_MAX_LEN);
    Mos_RC rc = contCmdDev_CheckElement(pElem);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    memcpy(pPath, pElem->path, CONT_CMD_DEV__PATH_MAX_LEN);
    const UINT64 devId = pElem->devId;
    ContDev *pExisting = contCmdDev_Acquire(pCont, devId);
    if (pExisting != nullptr) {
        // The device is only held for reading here, and the hold lasts until the refresh and its
        // validation are done.
        rc = contCmdDev_RefreshExisting(pCont, pExisting, pElem, TRUE, pPath, pNumOfTeeth);
        contCmdDev_Release(pCont, devId);
        return rc;
    }
    BOOL bNew = pElem->bNew != 0;
    // With device I/O off, an element that names a known device is still added as new. Only the
    // local flag changes; the element keeps its bNew, which contCmdDev_AddPass uses to choose the
    // pass.
    if (!contCmdDev_IsIoEnabled()) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Force Add Dev to be new, no io enabled");
        bNew = TRUE;
    }
    // Built before the registry add: between a start that finds nothing and
    // the publication nothing may wait, and the object starts a uthread.
    ContDev *pDev = static_cast<ContDev *>(MOS_MEM_CALLOC(sizeof(ContDev)));
    // Passed by position: entry 0 is the counter of long I/Os, entry 1 that of long I/Os that
    // succeeded.
    MosOscCnt_CounterParams oscParams[2];
    oscParams[0] = pElem->devLongIOsCntrParams;
    oscParams[1] = pElem->devLongSuccessfulIOsCntrParams;
    rc = contDevMngr_DevInit(&pCont->devMngr, pDev, devId, (TgtBackgroundScanFlavor)pElem->tgtBackgroundScanInfo.flavor,
                             oscParams);
    if (rc != MOS_RC__SUCCESS) {
        mos_MemFree(pDev);
        return rc;
    }
    void *pRaced = contObj_AddStart(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    // Another add registered this id after the lookup above. The winner is refreshed without
    // validation because it is write-held here, and the object built for nothing is torn down with
    // contDevMngr_DevDestroy before it is freed, since contDevMngr_DevInit has already run on it.
    if (pRaced != nullptr) {
        rc = contCmdDev_RefreshExisting(pCont, static_cast<ContDev *>(pRaced), pElem, FALSE, pPath, pNumOfTeeth);
        contObj_ReleaseWriteLock(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
        contDevMngr_DevDestroy(&pCont->devMngr, pDev, TRUE);
        mos_MemFree(pDev);
        return rc;
    }
    // The object enters the registry before the device layer opens the device, and contObj_AddDone
    // closes the add only after contDev_Add has answered. Each path from here must therefore reach
    // contObj_AddDone, failures included.
    contObj_AddSyncDone(&pCont->objs, &pDev->accessLock, devId, CONT_OBJ_TYPE__DEV, pDev, &pDev->hashRecord);
    UINT32 numOfCombs = 0;
    const RudTgtThrottlingInfo info = pElem->throttlingInfo;
    rc = contDev_Add(pCont, pDev, pPath, &numOfCombs, pNumOfTeeth, pElem->bMemDrl != 0, pElem->snapReservedTeeth,
                     pElem->bDevZeroPadEnabled != 0, pElem->bChecksumEnabled != 0, bNew,
                     pElem->bForceDeviceTakeover != 0, pElem->bUseCache != 0, pElem->ramcacheWriteMode, &info,
                     pElem->tgtBackgroundScanInfo.scanBWLimitKb, pElem->bUseFcache != 0);
    if (rc == MOS_RC__SUCCESS) {
        *pbNeedMDZeroing = !contDev_IsDeviceZeroingDone(pDev);
    } else if (rc == MOS_RC__TGT_ADD_DEV_IO_ERROR) {
        // Only an I/O error is recorded as a device error; other failures go straight to the
        // rollback below.
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR);
    }
    contObj_AddDone(&pCont->objs, &pDev->accessLock, devId, CONT_OBJ_TYPE__DEV);
    if (rc == MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    *pNumOfTeeth = 0;
    // The rollback is an ordinary removal with bRollback set, so it has to follow contObj_AddDone.
    // It calls the internal function because an ADD_DEV group already holds addRemDevSem here, and
    // contCmd_RemDev would wait for it.
    const Mos_RC remRc = contCmd_RemDevIntern(pCont, devId, TRUE, TRUE);
    MOS_ASSERT_DESC(remRc == MOS_RC__SUCCESS, "rollback of a new device failed");
    // The narrower code is one of the three for which contCmd_AddDev_Async puts the path in the
    // reply.
    return rc == MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER ? MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER : rc;
}

// ---- Removal ---------------------------------------------------------------------------------
Mos_RC contCmd_RemDevIntern(Cont *pCont, UINT64 devId, BOOL bRollback, BOOL bLock)
{
    // Taken straight from the registry rather than through contCmdDev_Acquire, so that a device
    // whose PhyDev was not set up, as after a failed add, is prepared for removal too.
    ContDev *pHeld = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pHeld != nullptr) {
        contDev_PrepareRem(pCont, pHeld);
        contCmdDev_Release(pCont, devId);
    }
    // Takes the device out of the registry before the device layer is asked, so new lookups no
    // longer find it. The hold from the preparation was given back first.
    ContDev *pDev = static_cast<ContDev *>(contObj_Rem(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        MOS_ASSERT_DESC(!bRollback, "rollback of a device not registered");
        return MOS_RC__NOT_FOUND;
    }
    // A rollback does not ask contDev_Rem and cannot be refused. In a normal removal contDev_Rem
    // may refuse, and the object must then stay allocated, because it is registered again below.
    if (bRollback || contDev_Rem(pCont, pDev)) {
        contDevMngr_DevDestroy(&pCont->devMngr, pDev, bLock);
        mos_MemFree(pDev);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx removed", devId);
        return MOS_RC__SUCCESS;
    }
    // Refused: back into the registry as it was.
    void *pOther = contObj_AddStart(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    // The device commands here keep adds and removals apart with addRemDevSem, so the id is
    // expected to be still free.
    MOS_ASSERT_DESC(pOther == nullptr, "a device re-registered during its removal");
    contObj_AddSyncDone(&pCont->objs, &pDev->accessLock, devId, CONT_OBJ_TYPE__DEV, pDev, &pDev->hashRecord);
    contObj_AddDone(&pCont->objs, &pDev->accessLock, devId, CONT_OBJ_TYPE__DEV);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx kept: the device layer refused its removal", devId);
    return MOS_RC__ERROR;
}

// Removes one device on command. addRemDevSem is taken as a lock around the whole removal, so it
// does not overlap an ADD_DEV group or a sweep of marked devices.
Mos_RC contCmd_RemDev(Cont *pCont, UINT64 devId)
{
    ContDevMngr *pDevMngr = &pCont->devMngr;
    (void)mosUmtSem_Dec(&pDevMngr->addRemDevSem, 1);
    const Mos_RC rc = contCmd_RemDevIntern(pCont, devId, FALSE, TRUE);
    mosUmtSem_Inc(&pDevMngr->addRemDevSem, 1);
    return rc;
}

// One removal of a sweep. The entries live on the stack of contCmd_RemMarkedDevs, which must not
// return before each uthread has signalled.
typedef struct _ContCmdDevRemParam {
    Cont *pCont;
    UINT64 devId;
    MosUmt_Sem *pDoneSem;
    // Starts as MOS_RC__NO_RESULTS_RETURNED, which the sweep would count as a failure if it were
    // not overwritten.
    Mos_RC rc;
} ContCmdDevRemParam;

static void contCmd_RemMarkedDevIntern_Async(void *pArg)
{
    ContCmdDevRemParam *pParam = static_cast<ContCmdDevRemParam *>(pArg);
    // The result is stored before the semaphore is raised. After that signal the waiting sweep may
    // return, and the memory behind pParam is gone.
    pParam->rc = contCmd_RemDevIntern(pParam->pCont, pParam->devId, FALSE, TRUE);
    mosUmt_SetTimeLimitMilli(MOS_UMT__NO_TIME_LIMIT_MILLI);
    mosUmtSem_Inc(pParam->pDoneSem, 1);
}

// Removes the marked devices in parallel, one uthread each, and waits for them all. One failure
// does not stop the others: the answer is MOS_RC__SUCCESS only when each removal succeeded, which
// includes the case of no marked device.
Mos_RC contCmd_RemMarkedDevs(Cont *pCont)
{
    ContDevMngr *pDevMngr = &pCont->devMngr;
    (void)mosUmtSem_Dec(&pDevMngr->addRemDevSem, 1);
    UINT64 ids[MAX_NUM_DEV_PER_TGT];
    // The ids are gathered under addRemDevSem, so an id taken here cannot be removed by another
    // command before its uthread runs. The later assertion on MOS_RC__NOT_FOUND rests on this.
    const UINT32 n = contDevMngr_TakeMarkedIds(pDevMngr, ids, MAX_NUM_DEV_PER_TGT);
    ContCmdDevRemParam params[MAX_NUM_DEV_PER_TGT];
    MosUmt_Sem doneSem;
    mosUmtSem_Init(&doneSem);
    // Each removal takes the list lock only around its unlink: a walk that
    // holds it meanwhile (a validation, a slow-I/O check) is not waited for
    // across a whole removal.
    for (UINT32 i = 0; i < n; i++) {
        params[i] = {pCont, ids[i], &doneSem, MOS_RC__NO_RESULTS_RETURNED};
        HMosUmt_UThread h = mosUmt_CreateUThreadEx(contCmd_RemMarkedDevIntern_Async, &params[i], nullptr, nullptr,
                                                   FALSE, tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_REM_DEV));
        MOS_ASSERT_DESC(h != nullptr, "device removal uthread not started");
    }
    // Waits for exactly as many signals as uthreads were started: five marked devices need five.
    // The semaphore and params can be given up only after that.
    if (n != 0) {
        (void)mosUmtSem_Dec(&doneSem, n);
    }
    mosUmtSem_Destroy(&doneSem);
    mosUmtSem_Inc(&pDevMngr->addRemDevSem, 1);
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < n; i++) {
        MOS_ASSERT_DESC(params[i].rc != MOS_RC__NOT_FOUND, "a marked device vanished");
        if (params[i].rc != MOS_RC__SUCCESS) {
            rc = MOS_RC__ERROR;
        }
    }
    return rc;
}

// ---- ADD_DEV group -------------------------------------------------------------------------
typedef struct _ContCmdDevGroup {
    // State shared by the uthreads of one ADD_DEV group. pElems and pRsp run in parallel: entry i
    // of the reply answers element i, so the uthreads need no lock between them.
    Cont *pCont;
    const RudTgtReq_AddDev *pElems;
    RudTgtRsp_AddDev *pRsp;
    UINT32 numOfDevs;
    MosUmt_Sem addDevDoneSem;
} ContCmdDevGroup;

// The argument of one uthread: the shared group and the slot that belongs to it.
typedef struct _AddDevAsyncParam {
    ContCmdDevGroup *pGroup;
    UINT32 index;
} AddDevAsyncParam;

// The path filter of a device-map reload: a listed device is recognised by
// its path when new, else by the id its header names.
static BOOL contCmd_AddDevGroupFilter(void *pContext, void *pItem)
{
    ContCmdDevGroup *pGroup = static_cast<ContCmdDevGroup *>(pContext);
    // A null item asks whether the search is complete: TRUE once each element has been matched. Of
    // three elements with only 0 and 2 found, the answer stays FALSE until 1 turns up.
    if (pItem == nullptr) {
        for (UINT32 i = 0; i < pGroup->numOfDevs; i++) {
            // specRc doubles as the found mark until the device is added. The reply buffer starts
            // zeroed, so zero means not found yet, and this depends on MOS_RC__SUCCESS being
            // non-zero. The acquire load pairs with the release store below.
            if (__atomic_load_n(&pGroup->pRsp[i].specRc, __ATOMIC_ACQUIRE) == 0) {
                return FALSE;
            }
        }
        return TRUE;
    }
    const DevPathToFilter *pCand = static_cast<const DevPathToFilter *>(pItem);
    for (UINT32 i = 0; i < pGroup->numOfDevs; i++) {
        const RudTgtReq_AddDev *pElem = &pGroup->pElems[i];
        BOOL bMatch = FALSE;
        if (pElem->bNew != 0) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Compare new dev %s with %s", pElem->path, pCand->pDevPath);
            bMatch = strncmp(pElem->path, pCand->pDevPath, CONT_CMD_DEV__PATH_MAX_LEN) == 0;
        } else {
            bMatch = pElem->devId == pCand->devId;
        }
        if (bMatch) {
            __atomic_store_n(&pGroup->pRsp[i].specRc, (UINT32)MOS_RC__SUCCESS, __ATOMIC_RELEASE);
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH, "Found %s dev %s, devId:%016lx",
                      pElem->bNew != 0 ? "new" : "old", pCand->pDevPath, pCand->devId);
            return TRUE;
        }
    }
    return FALSE;
}

// Adds one device of the group and fills its reply slot, then finishes the LED and the zeroing on
// its own. Whatever is needed after the signal is first copied to this stack, because the group
// and its parameters belong to the caller, which may go on.
static void contCmd_AddDev_Async(void *pArg)
{
    const AddDevAsyncParam *pParam = static_cast<const AddDevAsyncParam *>(pArg);
    ContCmdDevGroup *pGroup = pParam->pGroup;
    Cont *pCont = pGroup->pCont;
    const RudTgtReq_AddDev *pElem = &pGroup->pElems[pParam->index];
    RudTgtRsp_AddDev *pRsp = &pGroup->pRsp[pParam->index];
    const UINT64 devId = pElem->devId;
    CHAR_A path[CONT_CMD_DEV__PATH_MAX_LEN];
    UINT64 numOfTeeth = 0;
    BOOL bNeedMDZeroing = FALSE;
    const Mos_RC rc = contCmd_AddDev(pCont, pElem, path, &numOfTeeth, &bNeedMDZeroing);
    pRsp->devId = devId;
    pRsp->numOfTeeth = numOfTeeth;
    // Replaces the mark the path filter may have left with the real result of the add.
    pRsp->specRc = (UINT32)rc;
    pRsp->pathMaxLen = CONT_CMD_DEV__PATH_MAX_LEN;
    memset(pRsp->path, 0, sizeof(pRsp->path));
    // The path is answered only for these results; for others it stays zeroed.
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__ALREADY_EXISTS || rc == MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER) {
        memcpy(pRsp->path, path, sizeof(pRsp->path));
        pRsp->path[sizeof(pRsp->path) - 1] = '\0';
    }
    // A device that failed still gets its LED set: when the reply holds no path, the one the
    // manager sent is used.
    CHAR_A ledPath[CONT_CMD_DEV__PATH_MAX_LEN];
    memcpy(ledPath, pRsp->path[0] != '\0' ? pRsp->path : pElem->path, sizeof(ledPath));
    ledPath[sizeof(ledPath) - 1] = '\0';
    const BOOL bLedOn = pElem->bIsLedOn != 0;
    // The group's memory is not touched after this signal.
    mosUmtSem_Inc(&pGroup->addDevDoneSem, 1);
    mosUmt_SetTimeLimitMilli(MOS_UMT__NO_TIME_LIMIT_MILLI);
    // The LED follows the manager's word whatever the agent answers.
    (void)contIxo_LightDevLed(&pCont->contIxo, ledPath, bLedOn);
    // Zeroing starts after the signal, so the group's reply does not wait for it. It is asked for
    // only by a successful add of a device whose zeroing is not done; a refreshed device does not
    // get here.
    if (rc == MOS_RC__SUCCESS && bNeedMDZeroing) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add Dev - zeroing MD Async: devID=%lx", devId);
        (void)contDev_MakeDevOperaionalDelayedZeroing(pCont, devId);
    } else {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add Dev - skip zeroing MD Async: devID=%lx", devId);
    }
}

// One pass: a uthread for each element whose bNew is bNew, waited for.
static void contCmdDev_AddPass(ContCmdDevGroup *pGroup, AddDevAsyncParam *pParams, BOOL bNew)
{
    UINT32 started = 0;
    for (UINT32 i = 0; i < pGroup->numOfDevs; i++) {
        // Both sides are reduced to true or false first, since the element's flag is a byte and
        // any non-zero value means new.
        if ((pGroup->pElems[i].bNew != 0) != (bNew != 0)) {
            continue;
        }
        pParams[i] = {pGroup, i};
        HMosUmt_UThread h = mosUmt_CreateUThreadEx(contCmd_AddDev_Async, &pParams[i], nullptr, nullptr, FALSE,
                                                   tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_ADD_DEVICE));
        MOS_ASSERT_DESC(h != nullptr, "device addition uthread not started");
        started++;
    }
    // Waits only for what this pass started. With five elements, two of them new, the first pass
    // waits for three signals and the second for two; a pass without elements does not wait.
    if (started != 0) {
        (void)mosUmtSem_Dec(&pGroup->addDevDoneSem, started);
    }
}

static Mos_RC contCmdDev_AddDevGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    UINT32 n = 0;
    // The memcpy of the elements below relies on this check: n is used as a length only after the
    // record has been accepted for it.
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_DEV__ADD_HDR, sizeof(RudTgtReq_AddDev), &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // The bound also protects the params array below, which has MAX_NUM_DEV_PER_TGT entries on the
    // stack.
    if (n > MAX_NUM_DEV_PER_TGT) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add dev group of %u devices refused", n);
        return MOS_RC__INVALID;
    }
    UINT32 bReconf = 0;
    UINT32 bUpdateDevicePath = 0;
    (void)contCmdObj_Read(pRec, 8, &bReconf, sizeof(bReconf));
    (void)contCmdObj_Read(pRec, 14, &bUpdateDevicePath, sizeof(bUpdateDevicePath));
    // The elements are copied out: the record is not aligned for them.
    ContCmdDevGroup group = {};
    group.pCont = pCont;
    group.numOfDevs = n;
    // One element more than needed, so an empty group still gets a real allocation.
    RudTgtReq_AddDev *pElems = static_cast<RudTgtReq_AddDev *>(MOS_MEM_CALLOC(sizeof(RudTgtReq_AddDev) * (n + 1)));
    memcpy(pElems, pRec->pRec + CONT_CMD_DEV__ADD_HDR, sizeof(RudTgtReq_AddDev) * (size_t)n);
    group.pElems = pElems;
    const UINT32 rspLen = (UINT32)(sizeof(RudTgtRsp_AddDevArr) + sizeof(RudTgtRsp_AddDev) * (size_t)n);
    UINT8 *pRspBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(rspLen));
    RudTgtRsp_AddDevArr hdr = {n, (UINT32)sizeof(RudTgtRsp_AddDev)};
    memcpy(pRspBuf, &hdr, sizeof(hdr));
    // The uthreads write their results straight into the reply buffer, behind its header.
    group.pRsp = reinterpret_cast<RudTgtRsp_AddDev *>(pRspBuf + sizeof(hdr));
    mosUmtSem_Init(&group.addDevDoneSem);
    // Marking has to come before the passes, because the refresh of a listed device clears its
    // mark. Done afterwards, it would leave the listed devices marked for removal as well.
    if (bReconf != 0) {
        contDevMngr_MarkAllDevs(&pCont->devMngr);
    }
    ContDevMngr *pDevMngr = &pCont->devMngr;
    (void)mosUmtSem_Dec(&pDevMngr->addRemDevSem, 1);
    // The device map is reloaded before the adds, which may need it to find a known device that
    // came without a path. The filter reads and marks the group, so the elements and the reply
    // buffer must be in place by now.
    if (bUpdateDevicePath != 0) {
        GenericFilter filter;
        genericFilter_Create(&filter, contCmd_AddDevGroupFilter, &group, n);
        phy_ReloadDevMap(&pCont->phy, pCont, &filter);
    }
    AddDevAsyncParam params[MAX_NUM_DEV_PER_TGT];
    // Known devices are finished before the first new one is started. An element belongs to
    // exactly one pass, so both can share params.
    contCmdDev_AddPass(&group, params, FALSE);
    contCmdDev_AddPass(&group, params, TRUE);
    mosUmtSem_Inc(&pDevMngr->addRemDevSem, 1);
    mosUmtSem_Destroy(&group.addDevDoneSem);
    mos_MemFree(pElems);
    // With a reply the buffer is handed over and must not be freed here; without one it is still
    // ours. The group answers success even when single devices failed, as their results are in
    // specRc.
    if (pRsp != nullptr) {
        contCmdRsp_AddBuf(pRsp, pRspBuf, rspLen);
    } else {
        mos_MemFree(pRspBuf);
    }
    return MOS_RC__SUCCESS;
}

// ---- Single and list commands -----------------------------------------------------------
static Mos_RC contCmdDev_RemDev(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT64 devId = 0;
    if (!contCmdObj_Read(pRec, 0, &devId, sizeof(devId))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return contCmd_RemDev(pCont, devId);
}

// A list of elemSize elements after hdr, counted at countOffset, copied out
// whole (nullptr with the refusal in *pRc).
static UINT8 *contCmdDev_CopyList(const ContCmdRec *pRec, UINT32 countOffset, UINT32 hdr, UINT32 elemSize,
                                  UINT32 *pN, Mos_RC *pRc)
{
    // Gives the caller its own copy, to be freed with mos_MemFree. Null means refused and not
    // empty: the spare element keeps the allocation non-empty for a count of zero. Three ids of 8
    // bytes allocate 32 bytes and copy 24.
    if (!contCmdObj_Count(pRec, countOffset, hdr, elemSize, pN)) {
        *pRc = MOS_RC__INTERFACE_ERROR;
        return nullptr;
    }
    UINT8 *pCopy = static_cast<UINT8 *>(MOS_MEM_CALLOC((size_t)elemSize * (*pN + 1)));
    memcpy(pCopy, pRec->pRec + hdr, (size_t)elemSize * *pN);
    *pRc = MOS_RC__SUCCESS;
    return pCopy;
}

// MOS_RC__ERROR means the new reserve does not cover the teeth in use and the old one was kept.
Mos_RC contCmd_UpdateDevLimit(Cont *pCont, UINT64 devId, UINT64 snapReservedTeeth)
{
    ContDev *pDev = contCmdDev_Acquire(pCont, devId);
    if (pDev == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    const BOOL bSet = contCmdDev_SetSnapReserve(pDev->pPhyDev, snapReservedTeeth);
    contCmdDev_Release(pCont, devId);
    return bSet ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

static Mos_RC contCmdDev_UpdateDevSnapCapGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    UINT32 n = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    UINT8 *pList = contCmdDev_CopyList(pRec, 2, CONT_CMD_DEV__LIST_HDR, sizeof(RudTgt_DevCapacityRsrv), &n, &rc);
    if (pList == nullptr) {
        return rc;
    }
    // An empty list is refused here, while the throttling and scan lists accept one and change
    // nothing.
    if (n == 0) {
        mos_MemFree(pList);
        return MOS_RC__INVALID;
    }
    const RudTgt_DevCapacityRsrv *pElems = reinterpret_cast<const RudTgt_DevCapacityRsrv *>(pList);
    // The reply is a header of two UINT32, 8 bytes with the count and the entry size, followed by
    // one result per element in the order of the request.
    const UINT32 len = 8 + (UINT32)sizeof(RudTgt_DevRC) * n;
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(len));
    const UINT32 hdr[2] = {n, (UINT32)sizeof(RudTgt_DevRC)};
    memcpy(pBuf, hdr, sizeof(hdr));
    // Elements are independent: a device that is missing or refuses its reserve gets its own code,
    // and the loop goes on. The command as a whole still succeeds.
    for (UINT32 i = 0; i < n; i++) {
        const RudTgt_DevRC res = {pElems[i].tgtDevId,
                                  (UINT32)contCmd_UpdateDevLimit(pCont, pElems[i].tgtDevId, pElems[i].snapReservedTeeth)};
        memcpy(pBuf + 8 + sizeof(RudTgt_DevRC) * (size_t)i, &res, sizeof(res));
    }
    mos_MemFree(pList);
    contCmdRsp_AddBuf(pRsp, pBuf, len);
    return MOS_RC__SUCCESS;
}

// UPDATE_DEV_THROTTLING_CONF and UPDATE_DEV_SCAN_CONF: every element passes
// check first; then each is applied in order until a device is not
// registered (notFoundRc), leaving the devices before it changed.
template <typename T, typename Check, typename Apply>
static Mos_RC contCmdDev_ConfList(Cont *pCont, const ContCmdRec *pRec, Mos_RC notFoundRc, Check check, Apply apply)
{
    UINT32 n = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    UINT8 *pList = contCmdDev_CopyList(pRec, 0, CONT_CMD_DEV__LIST_HDR, sizeof(T), &n, &rc);
    if (pList == nullptr) {
        return rc;
    }
    const T *pElems = reinterpret_cast<const T *>(pList);
    // Checking the whole list before the first change means a bad third element leaves the first
    // two devices untouched. A failure here also keeps the second loop from starting.
    for (UINT32 i = 0; i < n && rc == MOS_RC__SUCCESS; i++) {
        rc = check(pElems[i]);
    }
    for (UINT32 i = 0; i < n && rc == MOS_RC__SUCCESS; i++) {
        const UINT64 devId = pElems[i].devId;
        ContDev *pDev = contCmdDev_Acquire(pCont, devId);
        if (pDev == nullptr) {
            rc = notFoundRc;
            break;
        }
        // The device is held while its setting is applied, so it must be released before moving on
        // to the next element.
        apply(pDev, pElems[i]);
        contCmdDev_Release(pCont, devId);
    }
    mos_MemFree(pList);
    return rc;
}

static Mos_RC contCmdDev_UpdateThrottleConf(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdDev_ConfList<RudTgt_DevThrottleConf>(
        pCont, pRec, MOS_RC__NOT_FOUND,
        [](const RudTgt_DevThrottleConf &e) {
            const RudTgtThrottlingInfo info = e.throttleConf;
            return contCmd_ValidateThrottlingInfo(&info);
        },
        [](ContDev *pDev, const RudTgt_DevThrottleConf &e) {
            RudTgtThrottlingInfo info = e.throttleConf;
            phyDev_UpdateDevThrottlingConf(pDev->pPhyDev, &info);
        });
}

// Unlike the throttling command, this one reports an unregistered device as
// MOS_RC__TGT_DEVICE_NOT_FOUND. The counters are reset after the new scan settings are passed on,
// each only when its own flag asks for it.
static Mos_RC contCmdDev_UpdateDevScanConf(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdDev_ConfList<RudTgt_DevScanConf>(
        pCont, pRec, MOS_RC__TGT_DEVICE_NOT_FOUND,
        [](const RudTgt_DevScanConf &e) {
            return contCmdDev_IsFlavorValid(e.scanInfo.flavor) ? MOS_RC__SUCCESS : MOS_RC__INVALID;
        },
        [](ContDev *pDev, const RudTgt_DevScanConf &e) {
            const TgtBackgroundScanInfo scanInfo = e.scanInfo;
            (void)contDev_UpdateDevScanConf(pDev, &scanInfo);
            if (e.bResetCompareCounter != 0) {
                phyDev_ResetCompareErrorsCounter(pDev->pPhyDev);
            }
            if (e.bResetReadErrorCounter != 0) {
                phyDev_ResetReadErrorFixesCounter(pDev->pPhyDev);
            }
        });
}

// UPDATE_DEV_RAMCACHE_USE, _WRITE_MODE and _CHECKSUM: a value at +2, the
// id list counted at +6.
template <typename Apply>
static Mos_RC contCmdDev_IdListCommand(const ContCmdRec *pRec, Apply apply)
{
    UINT32 n = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    UINT8 *pList = contCmdDev_CopyList(pRec, 6, CONT_CMD_DEV__LIST_HDR, sizeof(UINT64), &n, &rc);
    if (pList == nullptr) {
        return rc;
    }
    // The value fills bytes 2 to 5, just before the count at 6 that was already read, so this read
    // needs no check of its own.
    UINT32 value = 0;
    (void)contCmdObj_Read(pRec, 2, &value, sizeof(value));
    rc = apply(value, n, reinterpret_cast<const UINT64 *>(pList));
    mos_MemFree(pList);
    return rc;
}

static Mos_RC contCmdDev_UpdateRamcacheUse(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdDev_IdListCommand(pRec, [&](UINT32 value, UINT32 n, const UINT64 *pIds) {
        contDevMngr_UpdateDevRamcacheUse(&pCont->devMngr, n, pIds, value != 0);
        return MOS_RC__SUCCESS;
    });
}

static Mos_RC contCmdDev_UpdateRamcacheWriteMode(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdDev_IdListCommand(pRec, [&](UINT32 value, UINT32 n, const UINT64 *pIds) {
        // The mode is checked once, before the list is passed on, so a bad value changes no
        // device.
        if (value != CONT_CMD_DEV__CACHE_MODE_PASSTHROUGH && value != CONT_CMD_DEV__CACHE_MODE_CACHED) {
            return MOS_RC__INVALID;
        }
        contDevMngr_UpdateDevRamcacheWriteMode(&pCont->devMngr, n, pIds, value);
        return MOS_RC__SUCCESS;
    });
}

static Mos_RC contCmdDev_UpdateChecksum(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdDev_IdListCommand(pRec, [&](UINT32 value, UINT32 n, const UINT64 *pIds) {
        contDevMngr_UpdateDevT10DIFNonPersistentMode(&pCont->devMngr, n, pIds, value != 0);
        return MOS_RC__SUCCESS;
    });
}

// Accepted for the manager's sake but without effect: the record is not read, nothing changes and
// the answer is success.
static Mos_RC contCmdDev_SetDestLimits_1_30(Cont *, const ContCmdRec *, ContCmdRsp *)
{
    return MOS_RC__SUCCESS;
}

// ---- The handlers of the table's rows -----------------------------------------------------
typedef struct _ContCmdDevHandlerRow {
    UINT32 code;
    ContCmdHandler pHandler;
} ContCmdDevHandlerRow;

// A device command is reachable only through its row here; a new handler needs one, and the first
// row with a matching code wins.
static const ContCmdDevHandlerRow contCmdDevHandlers_G[] = {
    {TGT_MSG_TYPE__REM_DEV, contCmdDev_RemDev},
    {TGT_MSG_TYPE__ADD_DEV, contCmdDev_AddDevGroup},
    {TGT_MSG_TYPE__UPDATE_DEV_SNAP_CAP_LIMIT, contCmdDev_UpdateDevSnapCapGroup},
    {TGT_MSG_TYPE__UPDATE_DEV_THROTTLING_CONF, contCmdDev_UpdateThrottleConf},
    {TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF, contCmdDev_UpdateDevScanConf},
    {TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_USE, contCmdDev_UpdateRamcacheUse},
    {TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_WRITE_MODE, contCmdDev_UpdateRamcacheWriteMode},
    {TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM, contCmdDev_UpdateChecksum},
    {TGT_MSG_TYPE__SET_REBUILD_REBALANCE_DEST_LIMITS_1_30, contCmdDev_SetDestLimits_1_30},
};

// A code without a row is passed on to the fcache commands, whose answer, found or not, is
// returned as it is.
ContCmdHandler contCmd_FindDevHandler(UINT32 code)
{
    for (const ContCmdDevHandlerRow &row : contCmdDevHandlers_G) {
        if (row.code == code) {
            return row.pHandler;
        }
    }
    return contCmd_FindFcacheHandler(code);
}
