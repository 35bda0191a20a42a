/*
 * Reads, writes and checks the header at the start of a physical device, and throttles the
 * background copies and scans that run against it. The header functions go through the device's
 * File, which has to be set before any of them is called. Copies are limited by counting
 * semaphores, a bandwidth limiter and a sliding window of application I/O; phyDev_StartThrottling
 * takes the units and phyDev_EndThrottling gives them back. phyDev_SetBandwidthAndWindows supplies
 * the figures that phyDev_CreateSync builds the limiters from, and phyDev_DestroySync releases
 * both. Scan counters live in memory and are copied to one LB of the device.
 */
#include "phy/phy_dev.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "phy/phy_dev_intern.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"
#include "umt/mos_umt_limiter.h"

// Null means no hook is installed and finished steps go unreported. The pointer is plain static
// data without a lock, shared by all devices of the process.
static PPhyDev_FormatStepHook phyDev_formatStepHook_g = nullptr;

// Replaces any earlier hook; passing nullptr turns the reports off again.
void phyDev_SetFormatStepHook(PPhyDev_FormatStepHook pHook)
{
    phyDev_formatStepHook_g = pHook;
}

void phyDev_FormatStepDone(PhyDevFormatStep step)
{
    if (phyDev_formatStepHook_g != nullptr) {
        phyDev_formatStepHook_g(step);
    }
}

void phyDev_NewDeviceStepDone(BOOL bNew, PhyDevFormatStep step)
{
    if (bNew) {
        phyDev_FormatStepDone(step);
    }
}

const CHAR_A *phyDev_PathOf(const PhyDev *pDev)
{
    return pDev->pFile != nullptr ? file_GetPath(pDev->pFile) : "N/A";
}

// Either flag alone is enough to count as real I/O; simulation needs both switched off.
BOOL phyDev_IsIoSimulated(void)
{
    return !tgtInitParam_G.bPhyDevIoEnabled && !tgtInitParam_G.bPhyDevIoEnabledMd;
}

// ---- Header ----------------------------------------------------------------------------

// Both signatures and this layout's version: the device was formatted by a
// server of this layout.
BOOL phyDev_HasSignature(const PhyDevHeader *pHeader)
{
    return pHeader->devVersion == PHY_DEV__STRUCT_VERSION && pHeader->sigStart == PHY_DEV__SIGNATURE &&
           pHeader->sigEnd == PHY_DEV__SIGNATURE;
}

// Reads LB 64 and 65 of pFile through a scratch buffer and copies the first
// 128 bytes out, also on failure.
Mos_RC phyDev_ReadHeaderOf(File *pFile, PhyDevHeader *pHeader, BOOL bReportErrors)
{
    StmpScratch buf(PHY_DEV__HEADER_SIZE, TRUE);
    Mos_RC rc = file_Read(pFile, buf.get(), nullptr, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE,
                          FILE_IO_TYPE__GENERAL, bReportErrors, 0, 0, kPhyDevNoRdFlags);
    memcpy(pHeader, buf.get(), sizeof(*pHeader));
    return rc;
}

// An id of 0 matches whatever the header holds: tgtId 0 with devId 7 accepts device 7 of any
// target. Signature, version and comb size have no such wildcard.
Mos_RC phyDev_ValidateDeviceHeaderIntern(const PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId)
{
    // Success is returned before the header is looked at, so with simulated I/O its contents may
    // be anything.
    if (phyDev_IsIoSimulated()) {
        return MOS_RC__SUCCESS;
    }
    if (phyDev_HasSignature(pHeader) && pHeader->combSizeInLbs == combSizeInLbs_g &&
        (tgtId == 0 || tgtId == pHeader->tgtId) && (devId == 0 || devId == pHeader->devId)) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
              "Wrong device ,disk signature %lx (expected %lx) ,version %lu (expected %lu) ,comb size %u (expected "
              "%u) ,tgt id %lx (expected %lx) ,dev id %lx (expected %lx)\n",
              pHeader->sigStart, PHY_DEV__SIGNATURE, pHeader->devVersion, PHY_DEV__STRUCT_VERSION,
              pHeader->combSizeInLbs, combSizeInLbs_g, pHeader->tgtId, tgtId, pHeader->devId, devId);
    return MOS_RC__ERROR;
}

// pIoBuffer must hold PHY_DEV__HEADER_SIZE LBs, not just a PhyDevHeader, because the whole range
// is written from it. phyDev_WriteHeader wraps this for callers that have only the struct.
Mos_RC phyDev_WriteHeaderAligned(PhyDev *pDev, void *pIoBuffer)
{
    return file_Write(pDev->pFile, pIoBuffer, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE, FILE_IO_TYPE__GENERAL, 0,
                      0);
}

Mos_RC phyDev_WriteHeader(PhyDev *pDev, const PhyDevHeader *pHeader)
{
    StmpScratch buf(PHY_DEV__HEADER_SIZE, TRUE);
    memcpy(buf.get(), pHeader, sizeof(*pHeader));
    return phyDev_WriteHeaderAligned(pDev, buf.get());
}

// Fills PHY_DEV__HEADER_SIZE LBs of the caller's buffer directly, without the scratch copy of
// phyDev_ReadHeader, and asks for read errors to be reported.
Mos_RC phyDev_ReadHeaderAligned(PhyDev *pDev, void *pIoBuffer)
{
    return file_Read(pDev->pFile, pIoBuffer, nullptr, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE,
                     FILE_IO_TYPE__GENERAL, TRUE, 0, 0, kPhyDevNoRdFlags);
}

// Passes FALSE for bReportErrors, so the callers here trace a failed read themselves. The header
// is filled on failure too and must not be used before the return code is checked.
Mos_RC phyDev_ReadHeader(PhyDev *pDev, PhyDevHeader *pHeader)
{
    return phyDev_ReadHeaderOf(pDev->pFile, pHeader, FALSE);
}

// Clears everything from the header up to, but not including, PHY_DEV__EMPTY_OFFSET, the LB that
// phyDev_CheckDevAfterError uses for its probe. Afterwards the old signatures are gone from the
// device.
Mos_RC phyDev_WriteZeroHeaderAndCounters(PhyDev *pDev)
{
    return file_WriteZero(pDev->pFile, PHY_DEV__HEADER_OFFSET,
                          PHY_DEV__EMPTY_OFFSET - PHY_DEV__HEADER_OFFSET, FILE_IO_TYPE__GENERAL, kPhyDevNoZeFlags);
}

Mos_RC phyDev_ValidateDeviceHeader(PhyDev *pDev, UINT64 tgtId, UINT64 devId)
{
    PhyDevHeader header;
    if (phyDev_ReadHeader(pDev, &header) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
        return MOS_RC__ERROR;
    }
    return phyDev_ValidateDeviceHeaderIntern(&header, tgtId, devId);
}

// Checks in the order read, header, size, and each failure has its own return code, so the caller
// can tell an unreadable device from a foreign one or a shrunken one. The device must already be
// brought up, since the size is compared with pDev->totalSizeInLbs.
Mos_RC phyDev_Validate(PhyDev *pDev, UINT64 sizeInLbs, UINT32 dirtyGranularity, UINT64 tgtId, UINT64 devId)
{
    PhyDevHeader header;
    if (phyDev_ReadHeader(pDev, &header) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    if (phyDev_ValidateDeviceHeaderIntern(&header, tgtId, devId) != MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED;
    }
    // A different granularity is only traced; the value on the device stays in force and
    // validation goes on.
    if (header.devOffsets.dirtyGranularity != dirtyGranularity) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Device granularity ignored ,dirty granularity: on device %u requested %u\n",
                  header.devOffsets.dirtyGranularity, dirtyGranularity);
    }
    // Bring-up's rule: the size counts in whole teeth, and only a device that
    // shrank below what it was brought up with is refused; one that is not
    // a whole number of teeth, or that grew, still holds every tooth.
    if (sizeInLbs / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS < pDev->totalSizeInLbs) {
        // Example: for a device brought up with 10 teeth, a size of 10.5 teeth rounds down to 10
        // and passes, while 9.9 teeth rounds down to 9 and ends here.
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device size changed totalSizeInLbs %lx sizeInLbs %lx\n",
                  pDev->totalSizeInLbs, sizeInLbs);
        return MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM;
    }
    return MOS_RC__SUCCESS;
}

// Identifies a device by path before any PhyDev exists for it, using a temporary File on the
// stack. Both ids are cleared first, so they read 0 after any failure. pTgtId may be null, pDevId
// may not.
Mos_RC phyDev_ReadDevIdOnAio(const CHAR_A *pPath, PMosAsyncIO pAsyncIO, UINT64 *pDevId, UINT64 *pTgtId)
{
    *pDevId = 0;
    if (pTgtId != nullptr) {
        *pTgtId = 0;
    }
    File file;
    file_Init(&file, nullptr, nullptr);
    Mos_RC rc = file_Open(&file, pPath, pAsyncIO);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "failed to open file: path=%s, %s\n", pPath, mosRC_GetStr(rc));
        // The open failed, so there is nothing to close, but file_Init still has to be paired with
        // file_Destroy.
        file_Destroy(&file);
        return rc;
    }
    PhyDevHeader header;
    rc = phyDev_ReadHeaderOf(&file, &header, TRUE);
    // The file is released before the read result is examined, so the returns below need no
    // cleanup of their own. The header was already copied out of the I/O buffer.
    file_Close(&file);
    file_Destroy(&file);
    if (rc != MOS_RC__SUCCESS) {
        if (!phyDev_IsIoSimulated()) {
            return rc;
        }
        // With simulated I/O a failed read is not returned as an error. The header is cleared so
        // that the signature check below works on known contents and not on what the failed read
        // left behind.
        memset(&header, 0, sizeof(header));
    }
    if (phyDev_HasSignature(&header)) {
        *pDevId = header.devId;
        if (pTgtId != nullptr) {
            *pTgtId = header.tgtId;
        }
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
              "Invalid device header signature : path=%s, devVersion=%lx, sigStart=%lx, sigEnd=%lx\n", pPath,
              header.devVersion, header.sigStart, header.sigEnd);
    return MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE;
}

// A zeroed header with the signatures, the version and the ids: all that a
// flash read-cache device's header holds besides its type.
void phyDev_BuildIdentity(PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId)
{
    // Fields not set below stay zero, combSizeInLbs among them. Such a header satisfies
    // phyDev_HasSignature, but phyDev_ValidateDeviceHeaderIntern refuses it on real I/O whenever
    // combSizeInLbs_g is not 0.
    memset(pHeader, 0, sizeof(*pHeader));
    pHeader->sigStart = PHY_DEV__SIGNATURE;
    pHeader->sigEnd = PHY_DEV__SIGNATURE;
    pHeader->devVersion = PHY_DEV__STRUCT_VERSION;
    pHeader->tgtId = tgtId;
    pHeader->devId = devId;
}

void phyDev_BuildFcachePhyDevHeaderFor(PhyDevHeader *pHeader, UINT64 tgtId, UINT64 tgtDevId)
{
    phyDev_BuildIdentity(pHeader, tgtId, tgtDevId);
    pHeader->type = DEV_TYPE__FCACHE_FLASH;
}

void phyDev_BuildFcachePhyDevHeader(Cont *pCont, PhyDevHeader *pHeader, UINT64 tgtDevId)
{
    phyDev_BuildFcachePhyDevHeaderFor(pHeader, cont_GetTgtId(pCont), tgtDevId);
}

// Probes the device by zeroing one LB and reading it back. The data is not compared; success of
// both requests is the whole test. The LB at PHY_DEV__EMPTY_OFFSET is overwritten on each call, so
// nothing may be stored there.
BOOL phyDev_CheckDevAfterError(PhyDev *pDev)
{
    WrZeIoFlags zeFlags = {};
    // The probe runs after an error has been seen, so both the write and the read ask for that
    // earlier error to be ignored.
    zeFlags.bIgnorePrevIoErr = 1;
    if (file_WriteZero(pDev->pFile, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, zeFlags) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    StmpScratch buf(1, TRUE);
    RdIoFlags rdFlags = {};
    rdFlags.bIgnorePrevIoErr = 1;
    return file_Read(pDev->pFile, buf.get(), nullptr, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, FALSE, 0, 0,
                     rdFlags) == MOS_RC__SUCCESS;
}

// Changes the header in memory only and keeps the other flag bits; the caller has to write the
// header for the flag to reach the device.
void phyDev_SetMemDrlFlag(PhyDevHeader *pHeader, BOOL bMemDrl)
{
    UINT32 flags = pHeader->flags;
    pHeader->flags = bMemDrl ? (flags | PHY_DEV_HDR_FLAG__MEM_DRL) : (flags & ~PHY_DEV_HDR_FLAG__MEM_DRL);
}

// ---- Small accessors ----------------------------------------------------------------------

BOOL phyDev_IsInitialized(const PhyDev *pDev)
{
    // A size of 0 marks a device that has not been brought up, so the size must not be set before
    // the device is ready to be treated as initialized.
    return pDev->totalSizeInLbs != 0;
}

void phyDev_GetMaxNumOfCombs(const PhyDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth)
{
    *pNumOfCombs = pDev->maxNumOfCombs;
    *pNumOfTeeth = pDev->numOfTeeth;
}

BOOL phyDev_IsSSD(const PhyDev *pDev)
{
    // The spindle override is tested first and wins if both overrides are set. A null device
    // counts as not SSD, even when all devices are declared flash.
    if (pDev == nullptr || tgtInitParam_G.bAllDevicesAreSpindle) {
        return FALSE;
    }
    if (tgtInitParam_G.bAllDevicesAreFlash) {
        return TRUE;
    }
    return pDev->header.type == DEV_TYPE__FCACHE_FLASH || pDev->header.type == DEV_TYPE__DATA_FLASH;
}

// Stores the pointer without touching the File set before it, so the File has to stay valid for as
// long as the device uses it.
void phyDev_SetFile(PhyDev *pDev, File *pFile)
{
    pDev->pFile = pFile;
}

void phyDev_SetFileMaxInflight(PhyDev *pDev, UINT32 maxInFlight)
{
    file_SetFileMaxInflight(pDev->pFile, maxInFlight);
}

UINT32 phyDev_GetStructSize(void)
{
    return (UINT32)sizeof(PhyDev);
}

UINT32 phyDev_GetHeaderStructSize(void)
{
    return (UINT32)sizeof(PhyDevHeader);
}

// Copies the figures without taking a lock, so on a running device they need not all belong to the
// same moment.
void phyDev_Query(PhyDev *pDev, PhyDevQuery *pQuery)
{
    memset(pQuery, 0, sizeof(*pQuery));
    pQuery->teethOffsetInLbs = pDev->teethOffsetInLbs;
    pQuery->totalSizeInLbs = pDev->totalSizeInLbs;
    const PhyDevComb &comb = pDev->devComb;
    pQuery->combArrayHardenInLbs = comb.combArrayHardenInLbs;
    pQuery->combArrayHardens = comb.combArrayHardens;
    pQuery->curNumOfCombs = comb.curNumOfCombs;
    pQuery->numOfCombsAddedFromRestart = comb.numOfCombsAddedFromRestart;
    pQuery->maxNumOfCombs = comb.maxNumOfCombs;
    const PhyToothMap &map = pDev->toothMap;
    pQuery->toothArrayHardenInLbs = map.toothArrayHardenInLbs;
    pQuery->toothArrayHardens = map.toothArrayHardens;
    pQuery->toothArrayHardenMaxInLbs = map.toothArrayHardenMaxInLbs;
    pQuery->maxNumOfTeeth = map.maxNumOfTeeth;
    pQuery->currBaseTeeth = map.currBaseTeeth;
    pQuery->currThinBaseTeeth = map.currThinBaseTeeth;
    pQuery->currSnapTeeth = map.currSnapTeeth;
    pQuery->snapReservedTeeth = map.snapReservedTeeth;
    pQuery->zeroCount = pDev->zeroCount;
    pQuery->zeroIOSize = pDev->zeroIOSize;
    pQuery->zeroOverhead = pDev->zeroOverhead;
    Drl *pActive = &pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE].drl;
    // Halving turns LBs into KiB, two LBs to the KiB: a granularity of 8 LBs is shown as 4.
    pQuery->fineDrlGranularityInKb = drl_GetFineGranularity(pActive) / 2;
    pQuery->fineDrlSupportedTeeth = pActive->FineGranularityDrl.numOfSupportedTeeth;
    for (UINT32 i = 0; i < PHY_DEV__NUM_OF_DRLS; i++) {
        const FineDrl &fine = pDev->drls[i].drl.FineGranularityDrl;
        // Atomic loads keep each count whole if it changes during the query; relaxed order is
        // enough because nothing else is decided from them.
        pQuery->fineDrl[i].succsefullTeethAllocs = __atomic_load_n(&fine.succsefullTeethAllocs, __ATOMIC_RELAXED);
        pQuery->fineDrl[i].failedTeethAllocs = __atomic_load_n(&fine.failedTeethAllocs, __ATOMIC_RELAXED);
        pQuery->fineDrl[i].currentTeethAllocs = __atomic_load_n(&fine.currentTeethAllocs, __ATOMIC_RELAXED);
    }
}

const CHAR_A *phyDev_GetDrlTypeName(UINT32 type)
{
    switch (type) {
    case PHY_DEV_DRL_TYPE__ACTIVE:
        return "ACTIVE";
    case PHY_DEV_DRL_TYPE__REBUILD:
        return "REBUILD";
    default:
        return "UNKNOWN";
    }
}

// ---- Copy throttling: creation and release ------------------------------------------------

static void phyDev_InitWindow(PhyDevRebLimiter *pLimiter, UINT32 quietPeriodMs, UINT32 appIops, UINT32 appBwKb)
{
    // A quiet period of 0 stops the use of the window but does not destroy it. bSlidingWindowInit
    // stays set, so a later nonzero period updates the existing window, and phyDev_DestroyWindow
    // still releases it.
    if (quietPeriodMs == 0) {
        pLimiter->bSlidingWindowIsUsed = FALSE;
        return;
    }
    pLimiter->bSlidingWindowIsUsed = TRUE;
    // The window cannot be cut into frames below 10 ms; a shorter period
    // from the manager is taken as the shortest window there is.
    UINT32 windowMs = quietPeriodMs < PHY_DEV__MIN_QUIET_PERIOD_MS ? PHY_DEV__MIN_QUIET_PERIOD_MS : quietPeriodMs;
    // A second Init on a live window would start over an object that was not destroyed, hence the
    // update path. Doubling turns the KiB threshold into LBs: 1024 KiB becomes 2048.
    if (pLimiter->bSlidingWindowInit) {
        TgtBwcSlidingWindow_UpdateParams(&pLimiter->slidingWindow, windowMs, appIops, appBwKb * 2);
    } else {
        TgtBwcSlidingWindow_Init(&pLimiter->slidingWindow, windowMs, appIops, appBwKb * 2);
        pLimiter->bSlidingWindowInit = TRUE;
    }
}

// Bandwidth while application I/O is busy (KiB to LB) and the windows that
// tell when it is quiet, from the manager's record.
void phyDev_SetBandwidthAndWindows(PhyDev *pDev, const RudTgtThrottlingInfo *pInfo)
{
    // Only the figures are stored here. phyDev_CreateSync reads them when it makes the limiters,
    // so they must be set before it; on live limiters mosLimiter_UpdateLimits has to follow, as in
    // phyDev_UpdateDevThrottlingConf.
    pDev->rebuildLimiter.maxLbsDuringHighPrio = pInfo->rebuildBWLimitKB * 2;
    pDev->rebalanceLimiter.maxLbsDuringHighPrio = pInfo->rebalanceBWLimitKB * 2;
    phyDev_InitWindow(&pDev->rebuildLimiter, pInfo->rebuildQuietPeriodMs, pInfo->rebuildAppIopsPerDeviceThreshold,
                      pInfo->rebuildAppBwPerDeviceThresholdKB);
    phyDev_InitWindow(&pDev->rebalanceLimiter, pInfo->rebalanceQuietPeriodMs,
                      pInfo->rebalanceAppIopsPerDeviceThreshold, pInfo->rebalanceAppBwPerDeviceThresholdKB);
}

// Windows are made before the limiters, so each is released on its own mark.
static void phyDev_DestroyWindow(PhyDevRebLimiter *pLimiter)
{
    if (pLimiter->bSlidingWindowInit) {
        TgtBwcSlidingWindow_Destroy(&pLimiter->slidingWindow);
        pLimiter->bSlidingWindowInit = FALSE;
    }
}

void phyDev_CreateSync(PhyDev *pDev, UINT32 scanBWLimitKb)
{
    // The replacement for 0 is stored, not just used, because phyDev_UpdateDevThrottlingConf later
    // works out its changes from these fields and they must equal the units put into the
    // semaphores.
    if (pDev->rebuildLimit == 0) {
        pDev->rebuildLimit = REBUILD_UNLIMITED;
    }
    if (pDev->rebalanceLimit == 0) {
        pDev->rebalanceLimit = REBALANCE_UNLIMITED;
    }
    mosUmtSem_Init(&pDev->parallelRebuildToDev);
    mosUmtSem_Init(&pDev->parallelRebalanceToDev);
    mosUmtSem_Init(&pDev->parallelLowPrioOperationsToDev);
    mosUmtSem_Inc(&pDev->parallelRebuildToDev, pDev->rebuildLimit);
    mosUmtSem_Inc(&pDev->parallelRebalanceToDev, pDev->rebalanceLimit);
    // The shared semaphore gets the larger limit, not the sum. With rebuild 4 and rebalance 2 it
    // gets 4: at most 4 copies run together, and at most 2 of them are rebalance copies.
    mosUmtSem_Inc(&pDev->parallelLowPrioOperationsToDev,
                  pDev->rebuildLimit > pDev->rebalanceLimit ? pDev->rebuildLimit : pDev->rebalanceLimit);
    mosFastlock_Create(&pDev->limiterFastLock, 0);
    mosLimiter_Init(&pDev->rebuildLimiter.duringHighPrioLimiter, pDev->rebuildLimiter.maxLbsDuringHighPrio, 1);
    mosLimiter_Init(&pDev->rebalanceLimiter.duringHighPrioLimiter, pDev->rebalanceLimiter.maxLbsDuringHighPrio, 1);
    if (tgtInitParam_G.bScehme3ThrottlingDebug) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: rebuild limiter initiated to %u LBs\n",
                  pDev->rebuildLimiter.maxLbsDuringHighPrio);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: rebalance limiter initiated to %u LBs\n",
                  pDev->rebalanceLimiter.maxLbsDuringHighPrio);
    }
    // Widened to 64 bits before doubling, so a large KiB limit cannot overflow on its way to LBs.
    mosLimiter_Init(&pDev->scanLimiter, (UINT64)scanBWLimitKb * 2, 2);
    pDev->bSyncCreated = TRUE;
}

void phyDev_DestroySync(PhyDev *pDev)
{
    // The windows go first and outside the bSyncCreated test, because they can exist on a device
    // whose phyDev_CreateSync was not reached. With the marks cleared, a repeated call does
    // nothing.
    phyDev_DestroyWindow(&pDev->rebuildLimiter);
    phyDev_DestroyWindow(&pDev->rebalanceLimiter);
    if (!pDev->bSyncCreated) {
        return;
    }
    mosUmtSem_Destroy(&pDev->parallelRebuildToDev);
    mosUmtSem_Destroy(&pDev->parallelRebalanceToDev);
    mosUmtSem_Destroy(&pDev->parallelLowPrioOperationsToDev);
    mosLimiter_Destroy(&pDev->rebuildLimiter.duringHighPrioLimiter);
    mosLimiter_Destroy(&pDev->rebalanceLimiter.duringHighPrioLimiter);
    mosLimiter_Destroy(&pDev->scanLimiter);
    mosFastlockBase_Destroy(&pDev->limiterFastLock);
    pDev->bSyncCreated = FALSE;
}

// ---- Copy throttling ---------------------------------------------------------------------

static BOOL phyDev_IsRebuildReason(CombCopyReason copyReason)
{
    switch (copyReason) {
    case COPY_TYPE__MIGRATION:
        return FALSE;
    case COPY_TYPE__FWD_REBUILD:
    case COPY_TYPE__DEGRADED_BACK_REBUILD:
    case COPY_TYPE__REVERSE_REBUILD:
    case COPY_TYPE__NORM_BACK_REBUILD:
        return TRUE;
    default:
        MOS_PANIC("copy reason without device throttling");
    }
}

// Admits one copy and must be matched by one phyDev_EndThrottling with the same copyReason; a
// different one could return the unit to the wrong semaphore.
void phyDev_StartThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason, BOOL bIsPrimary)
{
    BOOL bRebuild = phyDev_IsRebuildReason(copyReason);
    PhyDevRebLimiter *pLimiter = bRebuild ? &pDev->rebuildLimiter : &pDev->rebalanceLimiter;
    MosUmt_Sem *pSem = bRebuild ? &pDev->parallelRebuildToDev : &pDev->parallelRebalanceToDev;
    // Counts the copy as waiting until it has passed the limiter and both semaphores;
    // phyDev_GetDevThrottlingInfo reports this number.
    UINT32 waiting = __atomic_add_fetch(&pLimiter->waitingCnt, 1, __ATOMIC_SEQ_CST);
    // Only a primary copy is charged for bandwidth, and a limit of 0 means there is no bandwidth
    // cap. The charge comes before the semaphores, so a copy held up by bandwidth occupies no
    // concurrency unit.
    if (bIsPrimary && pLimiter->maxLbsDuringHighPrio != 0) {
        if (tgtInitParam_G.bScehme3ThrottlingDebug) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                      "SCHEME 3: start throttling, add %u LBs to %s limiter , wait count %u\n", sizeInLbs,
                      bRebuild ? "rebuild" : "rebalance", waiting);
        }
        mosUmtLimiter_Add(&pLimiter->duringHighPrioLimiter, sizeInLbs);
    }
    // The unit of the copy's own kind is taken before the shared one. In the other order,
    // rebalance copies waiting for their own limit would hold shared units and keep rebuild copies
    // out.
    MOS_ASSERT(mosUmtSem_Dec(pSem, 1) == MOS_RC__SUCCESS);
    MOS_ASSERT(mosUmtSem_Dec(&pDev->parallelLowPrioOperationsToDev, 1) == MOS_RC__SUCCESS);
    __atomic_sub_fetch(&pLimiter->waitingCnt, 1, __ATOMIC_SEQ_CST);
}

void phyDev_EndThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason)
{
    (void)sizeInLbs;
    BOOL bRebuild = phyDev_IsRebuildReason(copyReason);
    // Both units go back before the lock is taken, so waiting copies can be admitted without
    // waiting for the limiter work below.
    mosUmtSem_Inc(bRebuild ? &pDev->parallelRebuildToDev : &pDev->parallelRebalanceToDev, 1);
    mosUmtSem_Inc(&pDev->parallelLowPrioOperationsToDev, 1);
    MosFastlockGuard guard(&pDev->limiterFastLock);
    // A size of 0 with bHighPrio FALSE adds nothing to the windows; the calls only check for
    // silence. Both limiters are checked, because either may hold queued copies whichever kind has
    // just ended.
    phyDev_UpdateLimiterIODone(pDev, &pDev->rebuildLimiter, 0, FALSE);
    phyDev_UpdateLimiterIODone(pDev, &pDev->rebalanceLimiter, 0, FALSE);
    if (tgtInitParam_G.bScehme3ThrottlingDebug) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: Copy finished, curHighPrioOps is %u\n",
                  pDev->curHighPrioOps);
    }
}

// Adds finished application I/O to the window and, if the window is silent, releases one entry of
// the bandwidth limiter. phyDev_EndThrottling calls it with limiterFastLock held.
void phyDev_UpdateLimiterIODone(PhyDev *pDev, PhyDevRebLimiter *pRebLimiter, UINT32 sizeInLbs, BOOL bHighPrio)
{
    (void)pDev;
    if (bHighPrio) {
        if (!pRebLimiter->bSlidingWindowIsUsed) {
            return;
        }
        // Recorded before the bandwidth limit is tested, so the window has its history even while
        // the limit is 0.
        TgtBwcSlidingWindow_AddIO(&pRebLimiter->slidingWindow, 1, sizeInLbs);
    }
    if (pRebLimiter->maxLbsDuringHighPrio == 0 || !pRebLimiter->bSlidingWindowIsUsed) {
        return;
    }
    if (TgtBwcSlidingWindow_IsSilent(&pRebLimiter->slidingWindow)) {
        // At most one entry is popped per call; a longer queue drains as further I/Os and copies
        // finish.
        if (mosLimiter_Pop(&pRebLimiter->duringHighPrioLimiter) == MOS_RC__SUCCESS &&
            tgtInitParam_G.bScehme3ThrottlingDebug) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: IO finished, pop\n");
        }
    }
}

// Moves a semaphore from oldLimit to newLimit units: a raise at once, a
// lowering returned for the caller to take once the lock is released.
static UINT32 phyDev_RaiseOrOwe(MosUmt_Sem *pSem, UINT32 oldLimit, UINT32 newLimit)
{
    // Going from 4 to 6 adds 2 units and returns 0; going from 6 to 4 changes nothing yet and
    // returns 2; equal limits return 0.
    if (newLimit > oldLimit) {
        mosUmtSem_Inc(pSem, newLimit - oldLimit);
        return 0;
    }
    return oldLimit - newLimit;
}

// Applies new limits while copies are running. It may block until copies end, and it writes to
// pInfo: a concurrency limit of 0 is replaced there by the unlimited value.
void phyDev_UpdateDevThrottlingConf(PhyDev *pDev, RudTgtThrottlingInfo *pInfo)
{
    UINT32 owedRebuild;
    UINT32 owedRebalance;
    UINT32 owedLowPrio;
    {
        MosFastlockGuard guard(&pDev->limiterFastLock);
        phyDev_SetBandwidthAndWindows(pDev, pInfo);
        mosLimiter_UpdateLimits(&pDev->rebuildLimiter.duringHighPrioLimiter, pDev->rebuildLimiter.maxLbsDuringHighPrio,
                                1);
        mosLimiter_UpdateLimits(&pDev->rebalanceLimiter.duringHighPrioLimiter,
                                pDev->rebalanceLimiter.maxLbsDuringHighPrio, 1);
        if (tgtInitParam_G.bScehme3ThrottlingDebug) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: update rebuild BW to %u LBs\n",
                      pDev->rebuildLimiter.maxLbsDuringHighPrio);
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: update rebalance BW to %u LBs\n",
                      pDev->rebalanceLimiter.maxLbsDuringHighPrio);
        }
        if (pInfo->rebuildConcurrentIOLimit == 0) {
            pInfo->rebuildConcurrentIOLimit = REBUILD_UNLIMITED;
        }
        if (pInfo->rebalanceConcurrentIOLimit == 0) {
            pInfo->rebalanceConcurrentIOLimit = REBALANCE_UNLIMITED;
        }
        // Both maxima are needed for the shared semaphore, and the old one must be taken before
        // the limits are overwritten below. Example: rebuild 4 to 2 with rebalance staying at 3
        // gives maxima 4 and 3, so 2 rebuild units and 1 shared unit are owed.
        UINT32 oldMax = pDev->rebuildLimit > pDev->rebalanceLimit ? pDev->rebuildLimit : pDev->rebalanceLimit;
        UINT32 newMax = pInfo->rebuildConcurrentIOLimit > pInfo->rebalanceConcurrentIOLimit
                            ? pInfo->rebuildConcurrentIOLimit
                            : pInfo->rebalanceConcurrentIOLimit;
        owedRebuild =
            phyDev_RaiseOrOwe(&pDev->parallelRebuildToDev, pDev->rebuildLimit, pInfo->rebuildConcurrentIOLimit);
        owedRebalance = phyDev_RaiseOrOwe(&pDev->parallelRebalanceToDev, pDev->rebalanceLimit,
                                          pInfo->rebalanceConcurrentIOLimit);
        owedLowPrio = phyDev_RaiseOrOwe(&pDev->parallelLowPrioOperationsToDev, oldMax, newMax);
        // The new limits are recorded before the owed units have been collected, so the next
        // update computes its difference from them and does not count the same units twice.
        pDev->rebuildLimit = pInfo->rebuildConcurrentIOLimit;
        pDev->rebalanceLimit = pInfo->rebalanceConcurrentIOLimit;
    }
    // Lowering waits, outside the lock, until enough running copies ended.
    if (owedRebuild != 0) {
        // phyDev_EndThrottling takes limiterFastLock for every finished copy, so waiting here with
        // the lock held would stall the very copies being waited for.
        MOS_ASSERT(mosUmtSem_Dec(&pDev->parallelRebuildToDev, owedRebuild) == MOS_RC__SUCCESS);
    }
    if (owedRebalance != 0) {
        MOS_ASSERT(mosUmtSem_Dec(&pDev->parallelRebalanceToDev, owedRebalance) == MOS_RC__SUCCESS);
    }
    if (owedLowPrio != 0) {
        MOS_ASSERT(mosUmtSem_Dec(&pDev->parallelLowPrioOperationsToDev, owedLowPrio) == MOS_RC__SUCCESS);
    }
}

void phyDev_GetDevThrottlingInfo(PhyDev *pDev, RudTgt_DevThrottlingCounters *pCounters)
{
    pCounters->rebuildWaitingCnt = __atomic_load_n(&pDev->rebuildLimiter.waitingCnt, __ATOMIC_RELAXED);
    pCounters->rebalanceWaitingCnt = __atomic_load_n(&pDev->rebalanceLimiter.waitingCnt, __ATOMIC_RELAXED);
}

// These limits arrive in LBs already and are stored without the doubling that the KiB limits need.
void phyDev_SetDestBwLimits(PhyDev *pDev, const RudTgt_DeviceDestRebBwLimits *pLimits)
{
    pDev->destRebuildBwLimitLbs = pLimits->rebuildDestBwLimitInLBs;
    pDev->destRebalanceBwLimitLbs = pLimits->rebalanceDestBwLimitInLBs;
}

// Either output pointer may be null if the caller wants only the other limit.
void phyDev_GetLbsPerRebJob(PhyDev *pDev, UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit)
{
    if (pLbsPerRebuildJobLimit != nullptr) {
        *pLbsPerRebuildJobLimit = pDev->destRebuildBwLimitLbs;
    }
    if (pLbsPerRebalanceJobLimit != nullptr) {
        *pLbsPerRebalanceJobLimit = pDev->destRebalanceBwLimitLbs;
    }
}

// ---- Scan counters and limiter ---------------------------------------------------------------

void phyDev_AddToScanLimiter(PhyDev *pDev, UINT32 sizeInLbs)
{
    // The limiter exists only between phyDev_CreateSync and phyDev_DestroySync; adding, popping
    // and changing the limit are all confined to that time.
    mosUmtLimiter_Add(&pDev->scanLimiter, sizeInLbs);
}

void phyDev_PopFromScanLimiter(PhyDev *pDev)
{
    (void)mosUmtLimiter_Pop(&pDev->scanLimiter);
}

void phyDev_UpdateScanBWLimit(PhyDev *pDev, UINT32 scanBWLimitKb)
{
    mosLimiter_UpdateLimits(&pDev->scanLimiter, (UINT64)scanBWLimitKb * 2, 2);
}

void phyDev_GetScanCounters(PhyDev *pDev, TgtBackgroundScanCounters *pCounters)
{
    pCounters->compareErrors = pDev->scanCompareErrorsCounter;
    pCounters->MBsScanned = pDev->MBsScannedCounter;
}

// Writes all three counters together in one LB, so a later successful write also makes up for one
// that failed.
Mos_RC phyDev_HardenScanCounters(PhyDev *pDev)
{
    StmpScratch buf(1, TRUE);
    // The values are positional and must follow the field order of PhyDevScanCounters.
    PhyDevScanCounters counters = {pDev->scanCompareErrorsCounter, pDev->localDiskFixesCounter,
                                   pDev->MBsScannedCounter};
    memcpy(buf.get(), &counters, sizeof(counters));
    return file_Write(pDev->pFile, buf.get(), PHY_DEV__COUNTERS_OFFSET, 1, FILE_IO_TYPE__GENERAL, 0, 0);
}

void phyDev_IncreaseScanCompareErrorsCounter(PhyDev *pDev)
{
    // The count is raised before the write so that the record includes it. A failed write is
    // ignored: the count in memory stays right and the next write carries it.
    __atomic_add_fetch(&pDev->scanCompareErrorsCounter, 1, __ATOMIC_SEQ_CST);
    (void)phyDev_HardenScanCounters(pDev);
}

void phyDev_ResetCompareErrorsCounter(PhyDev *pDev)
{
    __atomic_store_n(&pDev->scanCompareErrorsCounter, 0, __ATOMIC_SEQ_CST);
    (void)phyDev_HardenScanCounters(pDev);
}

void phyDev_ResetReadErrorFixesCounter(PhyDev *pDev)
{
    __atomic_store_n(&pDev->localDiskFixesCounter, 0, __ATOMIC_SEQ_CST);
    (void)phyDev_HardenScanCounters(pDev);
}

void phyDev_IncreaseMBsScannedCounter(PhyDev *pDev)
{
    // The test uses the value returned by the atomic add, so concurrent callers get different
    // values and a multiple triggers one write, not several. Between multiples the count on the
    // device may lag by up to PHY_DEV__MBS_SCANNED_HARDEN_EVERY minus 1, which spares a device
    // write per scanned MB.
    UINT32 value = __atomic_add_fetch(&pDev->MBsScannedCounter, 1, __ATOMIC_SEQ_CST);
    if (value % PHY_DEV__MBS_SCANNED_HARDEN_EVERY == 0) {
        (void)phyDev_HardenScanCounters(pDev);
    }
}
