#include "cont/cont_dev.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "rcache/rcache.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_DEV__LOCK_ID 0
#define CONT_DEV__RUD_RECV_GROUP CONT_NET__RECV_GROUP__RUD_CONTROL

// ---- Error word -----------------------------------------------------------------------

static std::atomic_ref<UINT32> contDev_ErrorWord(ContDev *pDev)
{
    return std::atomic_ref<UINT32>(pDev->deviceErrorState);
}

ContDevState contDev_GetErrorState(ContDev *pDev)
{
    return contDev_ErrorWord(pDev).load();
}

void contDev_ClearErrorState(ContDev *pDev)
{
    contDev_ErrorWord(pDev).store(0);
}

BOOL contDev_IsDeviceInError(ContDev *pDev)
{
    return (contDev_GetErrorState(pDev) & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR)) != 0;
}

BOOL contDev_IsInWriteError(ContDev *pDev)
{
    return (contDev_GetErrorState(pDev) & CONT_DEV_STATE__WRITE_ERROR) != 0;
}

Mos_RC contDev_SendDeviceError(ContDev *pDev, struct _Cont *pCont, BOOL bReadError, BOOL bWriteError)
{
    if (pCont->bWasShutdownCalled) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Skipping device error notification due to shutdown process");
        return MOS_RC__SUCCESS;
    }
    RudTgtReq_UpdateDevState rec = {};
    rec.devId = pDev->devId;
    rec.bReadError = bReadError ? 1 : 0;
    rec.bWriteError = bWriteError ? 1 : 0;
    const Mos_RC rc =
        contRud_SendRequest(pCont, RUD_MSG_TYPE__UPDATE_DEV_STATE, CONT_DEV__RUD_RECV_GROUP, &rec, sizeof(rec));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx error state read %u write %u sent: %s",
              (unsigned long)pDev->devId, rec.bReadError, rec.bWriteError, mosRC_GetStr(rc));
    return rc;
}

// Clears an armed notify bit and sends; arms it again when the manager did
// not take the report. Only the sender that cleared the bit sends.
static void contDev_NotifyIfArmed(ContDev *pDev, struct _Cont *pCont)
{
    std::atomic_ref<UINT32> word = contDev_ErrorWord(pDev);
    const UINT32 before = word.fetch_and(~CONT_DEV_STATE__NOTIFY_NEEDED);
    if ((before & CONT_DEV_STATE__NOTIFY_NEEDED) == 0) {
        return;
    }
    const UINT32 now = word.load();
    const Mos_RC rc = contDev_SendDeviceError(pDev, pCont, (now & CONT_DEV_STATE__READ_ERROR) != 0,
                                              (now & CONT_DEV_STATE__WRITE_ERROR) != 0);
    if (rc != MOS_RC__SUCCESS) {
        word.fetch_or(CONT_DEV_STATE__NOTIFY_NEEDED);
    }
}

void contDev_UpdateDeviceError(ContDev *pDev, struct _Cont *pCont, ContDevState newState)
{
    const UINT32 errorBits = newState & (CONT_DEV_STATE__READ_ERROR | CONT_DEV_STATE__WRITE_ERROR);
    std::atomic_ref<UINT32> word = contDev_ErrorWord(pDev);
    UINT32 old = word.load();
    while ((old & errorBits) != errorBits) {
        if (word.compare_exchange_weak(old, old | errorBits | CONT_DEV_STATE__NOTIFY_NEEDED)) {
            break;
        }
    }
    contDev_NotifyIfArmed(pDev, pCont);
}

void contDev_SendDeviceErrorIfNeeded(ContDev *pDev)
{
    contDev_NotifyIfArmed(pDev, pDev->pCont);
}

BOOL contDev_CheckDevAfterError(ContDev *pDev)
{
    return pDev->pPhyDev != nullptr && phyDev_CheckDevAfterError(pDev->pPhyDev);
}

// ---- Manager -----------------------------------------------------------------------------

static void contDev_InitBinarySem(MosUmt_Sem *pSem)
{
    mosUmtSem_Init(pSem);
    mosUmtSem_Inc(pSem, 1);
}

void contDevMngr_Init(ContDevMngr *pDevMngr, struct _Cont *pCont)
{
    memset(static_cast<void *>(pDevMngr), 0, sizeof(*pDevMngr));
    pDevMngr->pCont = pCont;
    mosFastlock_Create(&pDevMngr->fastlock, CONT_DEV__LOCK_ID);
    pDevMngr->pEmptyBuff = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(CONT_DEV__EMPTY_BUFF_BYTES));
    memset(pDevMngr->pEmptyBuff, 0, CONT_DEV__EMPTY_BUFF_BYTES);
    contDev_InitBinarySem(&pDevMngr->addRemDevSem);
    mosUmtRWLock_Init(&pDevMngr->itrRwLock);
    contDev_InitBinarySem(&pDevMngr->longIoSem);
    pDevMngr->lastLongIoTestTick = mosTicks_GetCurrentTick();
}

void contDevMngr_Destroy(ContDevMngr *pDevMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pDevMngr->devAnchor), "devices left at destroy");
    mosUmtSem_Destroy(&pDevMngr->longIoSem);
    mosUmtRWLock_Destroy(&pDevMngr->itrRwLock);
    mosUmtSem_Destroy(&pDevMngr->addRemDevSem);
    mos_FreePageAligned(pDevMngr->pEmptyBuff);
    mosFastlockBase_Destroy(&pDevMngr->fastlock);
    memset(static_cast<void *>(pDevMngr), 0, sizeof(*pDevMngr));
}

UINT32 contDevMngr_GetDevCount(ContDevMngr *pDevMngr)
{
    mosFastlock_Acquire(&pDevMngr->fastlock);
    const UINT32 n = MOS_DLIST__GET_COUNT(&pDevMngr->devAnchor);
    mosFastlock_Release(&pDevMngr->fastlock);
    return n;
}

static BOOL contDev_IsScanFlavorValid(UINT32 scanFlavor)
{
    return scanFlavor >= TGT_SCAN_FLAVOR__OFF && scanFlavor <= TGT_SCAN_FLAVOR__READ_AND_COMPARE;
}

Mos_RC contDevMngr_DevInit(ContDevMngr *pDevMngr, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                           const MosOscCnt_CounterParams *pOscCntParams)
{
    if (!contDev_IsScanFlavorValid(scanFlavor)) {
        return MOS_RC__INVALID;
    }
    contDev_Init(pDevMngr->pCont, pDev, devId, scanFlavor, pOscCntParams);
    // The count is checked and the place taken under one lock, so that
    // additions running in parallel never pass the per-device arrays' size.
    mosFastlock_Acquire(&pDevMngr->fastlock);
    const BOOL bFull = MOS_DLIST__GET_COUNT(&pDevMngr->devAnchor) >= MAX_NUM_DEV_PER_TGT;
    if (!bFull) {
        MOS_DLIST__ADD_NODE_AT_TAIL(&pDevMngr->devAnchor, &pDev->listNode);
    }
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bFull) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx refused: %u devices already", (unsigned long)devId,
                  MAX_NUM_DEV_PER_TGT);
        contDev_Destroy(pDev);
        return MOS_RC__TOO_MANY_DEVICES;
    }
    return MOS_RC__SUCCESS;
}

void contDevMngr_DevDestroy(ContDevMngr *pDevMngr, ContDev *pDev, BOOL bLock)
{
    if (bLock) {
        mosUmtRWLock_AcquireWriteLock(&pDevMngr->itrRwLock);
    }
    mosFastlock_Acquire(&pDevMngr->fastlock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pDev->listNode), "device not on the list");
    MOS_DLIST__REMOVE_NODE(&pDevMngr->devAnchor, &pDev->listNode);
    mosFastlock_Release(&pDevMngr->fastlock);
    if (bLock) {
        mosUmtRWLock_ReleaseWriteLock(&pDevMngr->itrRwLock);
    }
    contDev_Destroy(pDev);
}

// ---- Object ---------------------------------------------------------------------------------

// Sleeps up to millis, woken early by the destroy; TRUE when the scan is to end.
static BOOL contDev_ScanSleep(ContDev *pDev, UINT32 millis)
{
    (void)mosUmtSem_DecTimed(&pDev->scanSleepSem, 1, millis);
    return pDev->bAbortScan;
}

// The first comb of the scan list taken off it, with a registry reference; NULL
// when the list is empty or its first comb is gone.
static ContComb *contDev_TakeFirstComb(ContDev *pDev)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pDev->combAnchor);
    const CombId combId = pNode == nullptr ? 0 : contList_Owner(pNode, &ContComb::nodeInDevCombList)->combId;
    mosFastlock_Release(&pDev->addRemCombFastlock);
    if (combId == 0) {
        return nullptr;
    }
    ContComb *pComb = static_cast<ContComb *>(contObj_Acquire(&pDev->pCont->objs, combId, CONT_OBJ_TYPE__COMB));
    if (pComb == nullptr) {
        return nullptr;
    }
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
        MOS_DLIST__REMOVE_NODE(&pDev->combAnchor, &pComb->nodeInDevCombList);
    }
    mosFastlock_Release(&pDev->addRemCombFastlock);
    return pComb;
}

// One uthread per device: after a first wait, one comb a second, round robin
// from a random start, while the flavor asks for a scan and the manager link
// is alive. The comb's own scan joins with mirroring.
static void contDev_BackgroundScan(void *pArg)
{
    ContDev *pDev = static_cast<ContDev *>(pArg);
    BOOL bEnd = contDev_ScanSleep(pDev, CONT_DEV__SCAN_FIRST_SLEEP_MS);
    while (!bEnd) {
        mosFastlock_Acquire(&pDev->addRemCombFastlock);
        const UINT32 n = MOS_DLIST__GET_COUNT(&pDev->combAnchor);
        if (n != 0) {
            const UINT64 r = (UINT64)lrand48();
            MOS_DLIST__SHIFT_FROM_HEAD_TO_TAIL(&pDev->combAnchor, (UINT32)((n * r) >> 31));
        }
        mosFastlock_Release(&pDev->addRemCombFastlock);
        if (n != 0) {
            break;
        }
        bEnd = contDev_ScanSleep(pDev, CONT_DEV__SCAN_ROUND_MS);
    }
    while (!bEnd && !contDev_ScanSleep(pDev, CONT_DEV__SCAN_ROUND_MS)) {
        if (pDev->scanFlavor == TGT_SCAN_FLAVOR__OFF || cont_IsRudBlocked(pDev->pCont)) {
            continue;
        }
        ContComb *pComb = contDev_TakeFirstComb(pDev);
        if (pComb == nullptr) {
            continue;
        }
        const CombId combId = pComb->combId;
        pDev->combIdInScan = combId;
        mosFastlock_Acquire(&pDev->addRemCombFastlock);
        if (!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combAnchor, &pComb->nodeInDevCombList);
        }
        mosFastlock_Release(&pDev->addRemCombFastlock);
        pDev->combIdInScan = 0;
        contObj_Release(&pDev->pCont->objs, combId, CONT_OBJ_TYPE__COMB);
    }
    mosUmtSem_Inc(&pDev->waitForScanToEndSem, 1);
}

void contDev_Init(struct _Cont *pCont, ContDev *pDev, UINT64 devId, TgtBackgroundScanFlavor scanFlavor,
                  const MosOscCnt_CounterParams *pOscCntParams)
{
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
    MOS_ASSERT_DESC(contDev_IsScanFlavorValid(scanFlavor), "scan flavor out of range");
    pDev->devId = devId;
    pDev->pCont = pCont;
    pDev->scanFlavor = scanFlavor;
    const MosOscCnt_CounterType types[] = {MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS,
                                           MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS};
    MosOscCnt_Counter *counters[] = {&pDev->longIoOscCnt, &pDev->longSuccessfulIoOscCnt};
    for (UINT32 i = 0; i < 2; i++) {
        MosOscCnt_CounterDescriptor desc = {};
        desc.type = types[i];
        desc.descriptorSize = 32;
        desc.OSCDesc.devDesc.devId = devId;
        const Mos_RC rc = mosOscCnt_Create(counters[i], &pOscCntParams[i], &desc);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "device counter not created");
    }
    mosUmtSem_Init(&pDev->waitForScanToEndSem);
    mosUmtSem_Init(&pDev->scanSleepSem);
    for (auto &pair : pDev->devBwc.bwcIoArray) {
        for (TgtBwc &bwc : pair) {
            tgtBwc_Init(&bwc);
        }
    }
    for (TgtBwc &bwc : pDev->devBwc.bwcBmArray) {
        tgtBwc_Init(&bwc);
    }
    file_Init(&pDev->file, pCont, pDev);
    mosFastlock_Create(&pDev->addRemCombFastlock, CONT_DEV__LOCK_ID);
    mosUmtRWLock_Init(&pDev->addRemCombRwLock);
    HMosUmt_UThread h = mosUmt_CreateUThreadEx(contDev_BackgroundScan, pDev, nullptr, nullptr, FALSE,
                                               tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_BACKGROUND_SCAN));
    MOS_ASSERT_DESC(h != nullptr, "scan uthread not started");
}

void contDev_Destroy(ContDev *pDev)
{
    pDev->bAbortScan = TRUE;
    mosUmtSem_Inc(&pDev->scanSleepSem, 1);
    (void)mosUmtSem_Dec(&pDev->waitForScanToEndSem, 1);
    mosUmtSem_Destroy(&pDev->scanSleepSem);
    mosUmtSem_Destroy(&pDev->waitForScanToEndSem);
    mosOscCnt_Destroy(&pDev->longIoOscCnt);
    mosOscCnt_Destroy(&pDev->longSuccessfulIoOscCnt);
    mosUmtRWLock_Destroy(&pDev->addRemCombRwLock);
    mosFastlockBase_Destroy(&pDev->addRemCombFastlock);
    file_Destroy(&pDev->file);
    for (auto &pair : pDev->devBwc.bwcIoArray) {
        for (TgtBwc &bwc : pair) {
            tgtBwc_Destroy(&bwc);
        }
    }
    for (TgtBwc &bwc : pDev->devBwc.bwcBmArray) {
        tgtBwc_Destroy(&bwc);
    }
    memset(static_cast<void *>(pDev), 0, sizeof(*pDev));
}

UINT64 contDev_GetTgtDevId(ContDev *pDev)
{
    return pDev->devId;
}

const CHAR_A *contDev_GetDevPath(ContDev *pDev)
{
    return file_GetPath(&pDev->file);
}

void contDev_CopyDevPath(ContDev *pDev, CHAR_A *pDevPath)
{
    file_CopyPath(&pDev->file, pDevPath);
}

void contDev_SetCombIdInScan(ContDev *pDev, UINT64 combId)
{
    pDev->combIdInScan = combId;
}

void contDev_GetMaxNumOfCombs(ContDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    if (pDev->pPhyDev != nullptr) {
        phyDev_GetMaxNumOfCombs(pDev->pPhyDev, pNumOfCombs, pNumOfTeeth);
    }
}

Mos_RC contDev_SetScanFlavor(ContDev *pDev, UINT32 scanFlavor)
{
    if (!contDev_IsScanFlavorValid(scanFlavor)) {
        return MOS_RC__INVALID;
    }
    pDev->scanFlavor = (TgtBackgroundScanFlavor)scanFlavor;
    return MOS_RC__SUCCESS;
}

// ---- Comb lists -----------------------------------------------------------------------------

void contDev_AddCombToList(ContDev *pDev, ContComb *pComb)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    MOS_ASSERT_DESC(!MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombListForCleanCombs), "comb already listed");
    MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combAnchor, &pComb->nodeInDevCombList);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pDev->combListForCleanCombsAnchor, &pComb->nodeInDevCombListForCleanCombs);
    mosFastlock_Release(&pDev->addRemCombFastlock);
}

void contDev_RemCombFromList(ContDev *pDev, ContComb *pComb)
{
    mosFastlock_Acquire(&pDev->addRemCombFastlock);
    MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombListForCleanCombs), "comb not listed");
    // The scan holds the comb off its list while it works on it.
    if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&pComb->nodeInDevCombList)) {
        MOS_DLIST__REMOVE_NODE(&pDev->combAnchor, &pComb->nodeInDevCombList);
    }
    MOS_DLIST__REMOVE_NODE(&pDev->combListForCleanCombsAnchor, &pComb->nodeInDevCombListForCleanCombs);
    mosFastlock_Release(&pDev->addRemCombFastlock);
}

void contDev_AcquireAddRemCombRwLock(ContDev *pDev, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_AcquireWriteLock(&pDev->addRemCombRwLock);
    } else {
        mosUmtRWLock_AcquireReadLock(&pDev->addRemCombRwLock);
    }
}

void contDev_ReleaseAddRemCombRwLock(ContDev *pDev, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_ReleaseWriteLock(&pDev->addRemCombRwLock);
    } else {
        mosUmtRWLock_ReleaseReadLock(&pDev->addRemCombRwLock);
    }
}

// ---- Takeover decision ------------------------------------------------------------------

// TRUE when devId is a data or flash-cache device of this server.
static BOOL contDev_IsHeldHere(struct _Cont *pCont, UINT64 devId)
{
    for (ContObjType type : {CONT_OBJ_TYPE__DEV, CONT_OBJ_TYPE__FCACHE}) {
        if (contObj_AcquireReadLock(&pCont->objs, devId, type) != nullptr) {
            contObj_ReleaseReadLock(&pCont->objs, devId, type);
            return TRUE;
        }
    }
    return FALSE;
}

Mos_RC contDev_ValidateNoOtherSignatures(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath,
                                        BOOL bForceDeviceTakeover, UINT32 objDevType)
{
    UINT64 hdrDevId = 0;
    UINT64 hdrTgtId = 0;
    const Mos_RC readRc = phyDevMap_ReadDevId(pPath, &pCont->phy.devMap, pCont, &hdrDevId, &hdrTgtId);
    if (readRc != MOS_RC__SUCCESS && readRc != MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx type %u at %s: header unreadable (%s)",
                  (unsigned long)tgtDevId, objDevType, pPath, mosRC_GetStr(readRc));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    const BOOL bForced = bForceDeviceTakeover || tgtInitParam_G.bAlwaysForceDeviceTakeover;
    if (hdrTgtId == 0 || hdrDevId == 0) {
        return MOS_RC__SUCCESS;
    }
    const UINT64 ownTgtId = cont_GetTgtId(pCont);
    Mos_RC rc = MOS_RC__SUCCESS;
    if (hdrTgtId != ownTgtId) {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER;
    } else if (hdrDevId == tgtDevId) {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER;
    } else if (contDev_IsHeldHere(pCont, hdrDevId)) {
        rc = MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE;
    } else {
        rc = bForced ? MOS_RC__SUCCESS : MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx at %s carries server %lx device %lx: %s%s",
              (unsigned long)tgtDevId, pPath, (unsigned long)hdrTgtId, (unsigned long)hdrDevId, mosRC_GetStr(rc),
              !bForced                ? ""
              : bForceDeviceTakeover ? " (forced: flag in command)"
                                     : " (forced: flag in config file)");
    return rc;
}

BOOL contDev_CheckIfSigMatches(struct _Cont *pCont, UINT64 tgtDevId, const CHAR_A *pPath)
{
    UINT64 hdrDevId = 0;
    UINT64 hdrTgtId = 0;
    const Mos_RC rc = phyDevMap_ReadDevId(pPath, &pCont->phy.devMap, pCont, &hdrDevId, &hdrTgtId);
    return rc == MOS_RC__SUCCESS && hdrDevId == tgtDevId && hdrTgtId == cont_GetTgtId(pCont);
}

// ---- Addition -------------------------------------------------------------------------------

static PMosAsyncIO contDev_Aio(struct _Cont *pCont)
{
    return phyMultiDev_GetAsyncIO(&pCont->phy.multiDev);
}

static UINT64 contDev_NowMicros(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (UINT64)ts.tv_sec * 1000000ull + (UINT64)ts.tv_nsec / 1000ull;
}

static void contDev_StepDone(OperExecTime *pStep, UINT64 start, const CHAR_A *pDesc, UINT64 devId)
{
    pStep->start = start;
    pStep->end = contDev_NowMicros();
    pStep->diff = (UINT32)(pStep->end - pStep->start);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddDevProgress device %lx %s: %u us", (unsigned long)devId, pDesc,
              pStep->diff);
}

static Mos_RC contDev_AddIntern(struct _Cont *pCont, ContDev *pDev, const CHAR_A *pPath, UINT32 *pNumOfCombs,
                                UINT64 *pNumOfTeeth, BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled,
                                BOOL bChecksumEnabled, BOOL bNew, BOOL bUseCache, UINT32 ramcacheWriteMode,
                                const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    AddDevProgress progress = {};
    progress.devId = pDev->devId;
    OperExecTime devOpen = {};
    const UINT64 openStart = contDev_NowMicros();
    Mos_RC rc = file_Open(&pDev->file, pPath, contDev_Aio(pCont));
    contDev_StepDone(&devOpen, openStart, "Device Open", pDev->devId);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    const UINT64 sizeInLbs = file_GetSize(&pDev->file);
    if (sizeInLbs == 0) {
        file_Close(&pDev->file);
        return MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM;
    }
    UINT32 sectorSize = 0;
    if (file_GetSectorSizeInBytes(&pDev->file, &sectorSize) == MOS_RC__SUCCESS && sectorSize != 512) {
        file_Close(&pDev->file);
        return MOS_RC__SECTOR_SIZE_NOT_SUPPORTED;
    }
    PhyDev *pPhyDev = nullptr;
    rc = phy_AddDev(&pCont->phy, pCont, &pDev->file, sizeInLbs, (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs,
                    cont_GetTgtId(pCont), pDev->devId, bMemDrl, snapReservedTeeth, bNew, pThrottlingInfo, &pPhyDev,
                    FALSE, bDevZeroPadEnabled, bChecksumEnabled, &pDev->devBwc, bUseCache, ramcacheWriteMode,
                    &progress, scanBWLimitKb);
    if (rc != MOS_RC__SUCCESS) {
        if (pPhyDev != nullptr) {
            const BOOL bRemoved = phy_RemDev(&pCont->phy, pPhyDev, cont_GetTgtId(pCont), pDev->devId);
            MOS_ASSERT_DESC(bRemoved, "device-layer rollback refused");
        }
        file_Close(&pDev->file);
        return rc;
    }
    pDev->pPhyDev = pPhyDev;
    contDev_GetMaxNumOfCombs(pDev, pNumOfCombs, pNumOfTeeth);
    MOS_ASSERT_DESC(*pNumOfCombs != 0, "device with room for no comb");
    return MOS_RC__SUCCESS;
}

Mos_RC contDev_Add(struct _Cont *pCont, ContDev *pDev, CHAR_A *pPath, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth,
                   BOOL bMemDrl, UINT64 snapReservedTeeth, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, BOOL bNew,
                   BOOL bForceDeviceTakeover, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   const RudTgtThrottlingInfo *pThrottlingInfo, UINT32 scanBWLimitKb)
{
    *pNumOfCombs = 0;
    *pNumOfTeeth = 0;
    if (bNew) {
        const Mos_RC rc =
            contDev_ValidateNoOtherSignatures(pCont, pDev->devId, pPath, bForceDeviceTakeover, CONT_OBJ_TYPE__DEV);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    } else {
        CHAR_A found[CONT_DEV__PATH_LEN] = {};
        UINT32 numOfDevices = 0;
        if (phy_GetDevPath(&pCont->phy, pDev->devId, found, &numOfDevices)) {
            strncpy(pPath, found, CONT_DEV__PATH_LEN - 1);
            pPath[CONT_DEV__PATH_LEN - 1] = '\0';
            if (numOfDevices != 1 && !tgtInitParam_G.bPhyDevEnableMultipath) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Device %lx on %u paths without multipath",
                          (unsigned long)pDev->devId, numOfDevices);
                return MOS_RC__TGT_ADD_DEV_OPEN_ERROR;
            }
        } else {
            if (!contDev_CheckIfSigMatches(pCont, pDev->devId, pPath)) {
                return MOS_RC__NOT_FOUND;
            }
            const Mos_RC rc = phyDevMap_ReloadSpecific(&pCont->phy.devMap, pCont, pPath);
            if (rc != MOS_RC__SUCCESS) {
                return rc == MOS_RC__TIMEOUT ? MOS_RC__TGT_ADD_DEV_IO_ERROR : rc;
            }
        }
    }
    return contDev_AddIntern(pCont, pDev, pPath, pNumOfCombs, pNumOfTeeth, bMemDrl, snapReservedTeeth,
                             bDevZeroPadEnabled, bChecksumEnabled, bNew, bUseCache, ramcacheWriteMode,
                             pThrottlingInfo, scanBWLimitKb);
}

// ---- Validation of a registered device --------------------------------------------------

static BOOL contDev_Reopen(struct _Cont *pCont, ContDev *pDev, const CHAR_A *pPath, BOOL bRefresh)
{
    if (file_ReopenStart(&pDev->file, pPath, contDev_Aio(pCont)) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    if (bRefresh && !contDev_CheckDevAfterError(pDev)) {
        return FALSE;
    }
    const UINT64 sizeInLbs = file_GetSize(&pDev->file) / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS;
    const Mos_RC rc = phyDev_Validate(pDev->pPhyDev, sizeInLbs, (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs,
                                      cont_GetTgtId(pCont), pDev->devId);
    if (rc == MOS_RC__SUCCESS && phyDev_HardenToothArr(pDev->pPhyDev, 0)) {
        pDev->bRemInProg = FALSE;
        return TRUE;
    }
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__TGT_ADD_DEV_IO_ERROR) {
        contDev_UpdateDeviceError(pDev, pCont, CONT_DEV_STATE__READ_ERROR);
    }
    return FALSE;
}

BOOL contDev_ValidateIfNeeded(struct _Cont *pCont, ContDev *pDev, BOOL bRefresh)
{
    MOS_ASSERT_DESC(pDev->pPhyDev != nullptr, "validation of a device not in service");
    CHAR_A current[CONT_DEV__PATH_LEN] = {};
    contDev_CopyDevPath(pDev, current);
    CHAR_A found[CONT_DEV__PATH_LEN] = {};
    UINT32 numOfDevices = 0;
    const BOOL bReopenAsked = pDev->bRemInProg || bRefresh;
    if (phy_GetDevPath(&pCont->phy, pDev->devId, found, &numOfDevices)) {
        if (numOfDevices != 1 && !tgtInitParam_G.bPhyDevEnableMultipath) {
            return FALSE;
        }
        if (strncmp(found, current, CONT_DEV__PATH_LEN) == 0 && !bReopenAsked) {
            return TRUE;
        }
        return contDev_Reopen(pCont, pDev, found, bRefresh);
    }
    if (!contDev_CheckIfSigMatches(pCont, pDev->devId, current)) {
        return !bReopenAsked;
    }
    if (phyDevMap_ReloadSpecific(&pCont->phy.devMap, pCont, current) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    return bReopenAsked ? contDev_Reopen(pCont, pDev, current, bRefresh) : TRUE;
}

// ---- Removal ----------------------------------------------------------------------------------

void contDev_PrepareRem(struct _Cont *pCont, ContDev *pDev)
{
    (void)pCont;
    if (pDev->pPhyDev != nullptr) {
        pDev->pPhyDev->bAbortTest = TRUE;
    }
}

BOOL contDev_Rem(struct _Cont *pCont, ContDev *pDev)
{
    pDev->bRemInProg = TRUE;
    if (pDev->pPhyDev != nullptr) {
        if (!phy_RemDev(&pCont->phy, pDev->pPhyDev, cont_GetTgtId(pCont), pDev->devId)) {
            // The device stays in service: the abort that the preparation
            // raised would otherwise stop every later zeroing and disk test.
            pDev->pPhyDev->bAbortTest = FALSE;
            return FALSE;
        }
        pDev->pPhyDev = nullptr;
    }
    rcache_RemoveDevice(cont_GetReadCache(pCont), pDev->devId);
    file_Close(&pDev->file);
    return TRUE;
}

// ---- Zeroing ------------------------------------------------------------------------------------

BOOL contDev_IsDeviceZeroingDone(ContDev *pDev)
{
    return pDev->pPhyDev != nullptr && (pDev->pPhyDev->header.flags & PHY_DEV_HDR_FLAG__MD_ZEROED) != 0;
}

Mos_RC contDev_MakeDevOperaional(struct _Cont *pCont, UINT64 devId, ContDev *pDev)
{
    PhyDev *pPhyDev = pDev->pPhyDev;
    MOS_ASSERT_DESC(pPhyDev != nullptr, "zeroing of a device not in service");
    const UINT64 start = pPhyDev->header.devOffsets.freeSpaceOffset;
    MOS_ASSERT_DESC(start < CONT_DEV__ZERO_END_LBS, "free space beyond the metadata area");
    if (tgtInitParam_G.bWriteZeroesToNewDev) {
        for (UINT64 offset = start; offset < CONT_DEV__ZERO_END_LBS;) {
            while (pCont->devMngr.bDiskTestInProg && !pPhyDev->bAbortTest) {
                mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__1SEC);
            }
            if (pPhyDev->bAbortTest) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Zeroing of device %lx aborted at LB %lu",
                          (unsigned long)devId, (unsigned long)offset);
                return MOS_RC__ERROR;
            }
            const UINT64 size = CONT_DEV__ZERO_END_LBS - offset < CONT_DEV__ZERO_CHUNK_LBS
                                    ? CONT_DEV__ZERO_END_LBS - offset
                                    : CONT_DEV__ZERO_CHUNK_LBS;
            if (file_WriteZero(&pDev->file, offset, size, FILE_IO_TYPE__GENERAL, WrZeIoFlags{}) != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Zeroing of device %lx failed at LB %lu",
                          (unsigned long)devId, (unsigned long)offset);
                return MOS_RC__TGT_ADD_DEV_IO_ERROR;
            }
            offset += size;
        }
    }
    pPhyDev->header.flags |= PHY_DEV_HDR_FLAG__MD_ZEROED;
    const Mos_RC rc = phyDev_WriteHeader(pPhyDev, &pPhyDev->header);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Io error %d on device %s", (int)rc, contDev_GetDevPath(pDev));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC contDev_MakeDevOperaionalDelayedZeroingEx(struct _Cont *pCont, UINT64 devId, MosTimerQ_ID sleepQ)
{
    mosUmt_SleepByQ(sleepQ);
    ContDev *pDev = static_cast<ContDev *>(contObj_Acquire(&pCont->objs, devId, CONT_OBJ_TYPE__DEV));
    if (pDev == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "UMT cannot find device for metadata zeroing");
        return MOS_RC__SUCCESS;
    }
    pDev->pPhyDev->bZeroingInProgress = TRUE;
    const Mos_RC rc = contDev_MakeDevOperaional(pCont, devId, pDev);
    file_ClearDeviceStateGapCounters(&pDev->file, 0, TRUE);
    pDev->pPhyDev->bZeroingInProgress = FALSE;
    contObj_Release(&pCont->objs, devId, CONT_OBJ_TYPE__DEV);
    return rc;
}

Mos_RC contDev_MakeDevOperaionalDelayedZeroing(struct _Cont *pCont, UINT64 devId)
{
    return contDev_MakeDevOperaionalDelayedZeroingEx(pCont, devId, MOS_TIMER_QUEUE_ID__10SEC);
}
