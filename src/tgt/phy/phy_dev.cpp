#include "phy/phy_dev.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_limiter.h"
#include "usr/mos_debug.h"
#include "usr/mos_trace.h"

// Largest device a header may describe: the key's upper bound of 10240 GiB.
#define PHY_DEV__MAX_DEV_SIZE_IN_LBS (10240ul * 2097152ul)
#define PHY_DEV__MAX_NUM_OF_TEETH ((UINT64)PHY_DEV__TEETH_MAP_SIZE * 512u / sizeof(PhyToothData))
#define PHY_DEV__PROBE_BUFFER_LBS 8u
#define PHY_DEV__BM_INDEX_ACTIVE 1u
#define PHY_DEV__BM_INDEX_REBUILD 2u
// Shortest window the sliding window can be cut into frames for.
#define PHY_DEV__MIN_QUIET_PERIOD_MS 10u

static PPhyDev_FormatStepHook phyDev_formatStepHook_g = nullptr;

void phyDev_SetFormatStepHook(PPhyDev_FormatStepHook pHook)
{
    phyDev_formatStepHook_g = pHook;
}

static void phyDev_FormatStepDone(PhyDevFormatStep step)
{
    if (phyDev_formatStepHook_g != nullptr) {
        phyDev_formatStepHook_g(step);
    }
}

static void phyDev_NewDeviceStepDone(BOOL bNew, PhyDevFormatStep step)
{
    if (bNew) {
        phyDev_FormatStepDone(step);
    }
}

namespace {

const WrZeIoFlags kNoZeFlags = {};
const RdIoFlags kNoRdFlags = {};

// A scratch buffer of the server's budget for the life of a scope.
class PhyDevScratch {
public:
    explicit PhyDevScratch(UINT32 sizeInLbs) : sizeInLbs_(sizeInLbs)
    {
        p_ = stmp_Allocate(&stmp_g, sizeInLbs, TRUE, TRUE);
        MOS_ASSERT_DESC(p_ != nullptr, "scratch request larger than the whole budget");
        memset(p_, 0, (size_t)sizeInLbs * 512u);
    }
    ~PhyDevScratch() { stmp_Free(&stmp_g, p_, sizeInLbs_, TRUE); }
    PhyDevScratch(const PhyDevScratch &) = delete;
    PhyDevScratch &operator=(const PhyDevScratch &) = delete;
    void *get() { return p_; }

private:
    void *p_;
    UINT32 sizeInLbs_;
};

UINT64 phyDev_NowMicros(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (UINT64)ts.tv_sec * 1000000ull + (UINT64)ts.tv_nsec / 1000ull;
}

// Times one step of the bring-up into its member of the progress record.
class PhyDevStepTimer {
public:
    PhyDevStepTimer(AddDevProgress *pProgress, OperExecTime AddDevProgress::*member, const CHAR_A *pDesc)
        : pTime_(pProgress != nullptr ? &(pProgress->*member) : nullptr), pDesc_(pDesc),
          devId_(pProgress != nullptr ? pProgress->devId : 0)
    {
        if (pTime_ != nullptr) {
            pTime_->start = phyDev_NowMicros();
        }
    }
    ~PhyDevStepTimer()
    {
        if (pTime_ == nullptr) {
            return;
        }
        pTime_->end = phyDev_NowMicros();
        pTime_->diff = (UINT32)(pTime_->end - pTime_->start);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "AddDevProgress: osThreadId=%lx, devId=%016lx, Start=%lx [usec], end=%lx [usec], interval=%8u "
                  "[usec], Desc=%s\n",
                  (UINT64)pthread_self(), devId_, pTime_->start, pTime_->end, pTime_->diff, pDesc_);
    }
    PhyDevStepTimer(const PhyDevStepTimer &) = delete;
    PhyDevStepTimer &operator=(const PhyDevStepTimer &) = delete;

private:
    OperExecTime *pTime_;
    const CHAR_A *pDesc_;
    UINT64 devId_;
};

const CHAR_A *phyDev_PathOf(const PhyDev *pDev)
{
    return pDev->pFile != nullptr ? file_GetPath(pDev->pFile) : "N/A";
}

BOOL phyDev_IsIoSimulated(void)
{
    return !tgtInitParam_G.bPhyDevIoEnabled && !tgtInitParam_G.bPhyDevIoEnabledMd;
}

} // namespace

// ---- Layout --------------------------------------------------------------------------

UINT64 phyDev_BmRegionSizeInLbs(UINT64 devSizeInLbs, UINT32 bmWriteSizeInLbs)
{
    MOS_ASSERT(bmWriteSizeInLbs != 0);
    UINT64 bits = (devSizeInLbs + PHY_DEV__BM_REGION_GRANULARITY - 1) / PHY_DEV__BM_REGION_GRANULARITY;
    UINT64 bitsPerUnit = 4096ull * bmWriteSizeInLbs;
    return bmWriteSizeInLbs * ((bits + bitsPerUnit - 1) / bitsPerUnit);
}

void phyDev_BuildOffsetsOnDev(PhyDevOffsets *pOffsets, UINT32 combSizeInLbs)
{
    MOS_ASSERT_DESC(pOffsets->dirtyGranularity >= PHY_DEV__DIRTY_GRANULARITY, "dirty granularity below a tooth");
    MOS_ASSERT(combSizeInLbs != 0);
    pOffsets->combsMapOffset = PHY_DEV__COMBS_MAP_OFFSET;
    pOffsets->teethMapOffset = PHY_DEV__TEETH_MAP_OFFSET;
    pOffsets->activeBmOffset = PHY_DEV__BM_OFFSET;
    UINT64 bmSize = phyDev_BmRegionSizeInLbs(pOffsets->devSizeInLbs, (UINT32)tgtInitParam_G.bmWriteSizeInLbs);
    pOffsets->rebuildBmOffset = pOffsets->activeBmOffset + bmSize;
    pOffsets->freeSpaceOffset = pOffsets->rebuildBmOffset + bmSize;
    pOffsets->teethOffset = (pOffsets->freeSpaceOffset + PHY_DEV__START_USER_DATA - 1) / PHY_DEV__START_USER_DATA *
                            PHY_DEV__START_USER_DATA;
    // Callers refuse devices below the minimum size first, so R never wraps.
    MOS_ASSERT(pOffsets->devSizeInLbs >= pOffsets->teethOffset + PHY_DEV__PAD_AT_THE_END);
    UINT64 r = pOffsets->devSizeInLbs - PHY_DEV__PAD_AT_THE_END - pOffsets->teethOffset;
    UINT64 combs = r / combSizeInLbs * PHY_DEV__COMB_SLOTS_PER_COMB;
    if (combs > PHY_DEV_COMB__MAX_NUM_OF_COMBS) {
        combs = PHY_DEV_COMB__MAX_NUM_OF_COMBS;
    }
    if (combs < PHY_DEV__MIN_NUM_OF_COMBS) {
        combs = PHY_DEV__MIN_NUM_OF_COMBS;
    }
    pOffsets->maxNumOfCombs = combs;
    pOffsets->numOfTeeth = r >> 11;
}

static Mos_RC phyDev_RefuseOffsets(const CHAR_A *pRule, UINT64 a, UINT64 b)
{
    MOS_ERROR(MOS_COMP_TGT_PHY, "Device offsets break the layout: %s (%lu, %lu)\n", pRule, a, b);
    return MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED;
}

Mos_RC phyDev_CheckOffsets(const PhyDevOffsets *pOffsets)
{
    const PhyDevOffsets &o = *pOffsets;
    // Every value is bounded first, so that no sum below can wrap.
    if (o.devSizeInLbs > PHY_DEV__MAX_DEV_SIZE_IN_LBS) {
        return phyDev_RefuseOffsets("device size", o.devSizeInLbs, PHY_DEV__MAX_DEV_SIZE_IN_LBS);
    }
    const UINT64 regions[] = {o.combsMapOffset, o.teethMapOffset, o.activeBmOffset,
                              o.rebuildBmOffset, o.freeSpaceOffset, o.teethOffset};
    for (UINT64 offset : regions) {
        if (offset >= o.devSizeInLbs) {
            return phyDev_RefuseOffsets("region past the device", offset, o.devSizeInLbs);
        }
    }
    if (o.maxNumOfCombs == 0 || o.maxNumOfCombs > PHY_DEV_COMB__MAX_NUM_OF_COMBS) {
        return phyDev_RefuseOffsets("comb slots", o.maxNumOfCombs, PHY_DEV_COMB__MAX_NUM_OF_COMBS);
    }
    if (o.numOfTeeth == 0 || o.numOfTeeth > PHY_DEV__MAX_NUM_OF_TEETH) {
        return phyDev_RefuseOffsets("teeth", o.numOfTeeth, PHY_DEV__MAX_NUM_OF_TEETH);
    }
    if (o.combsMapOffset < PHY_DEV__COMBS_MAP_OFFSET) {
        return phyDev_RefuseOffsets("comb map inside the header area", o.combsMapOffset, PHY_DEV__COMBS_MAP_OFFSET);
    }
    if (o.teethMapOffset < o.combsMapOffset + PHY_DEV__COMBS_MAP_SIZE) {
        return phyDev_RefuseOffsets("tooth map inside the comb map", o.teethMapOffset, o.combsMapOffset);
    }
    if (o.activeBmOffset < o.teethMapOffset + PHY_DEV__TEETH_MAP_SIZE) {
        return phyDev_RefuseOffsets("active bitmap inside the tooth map", o.activeBmOffset, o.teethMapOffset);
    }
    UINT32 bits = 0;
    UINT32 logLbs = 0;
    (void)drl_CalcDataSize(o.numOfTeeth * PHY_DEV__TOOTH_LBS, PHY_DEV__DIRTY_GRANULARITY, &bits, &logLbs);
    if (o.rebuildBmOffset < o.activeBmOffset + logLbs) {
        return phyDev_RefuseOffsets("rebuild bitmap inside the active bitmap", o.rebuildBmOffset, o.activeBmOffset);
    }
    if (o.freeSpaceOffset < o.rebuildBmOffset + logLbs) {
        return phyDev_RefuseOffsets("free space inside the rebuild bitmap", o.freeSpaceOffset, o.rebuildBmOffset);
    }
    if (o.teethOffset < o.freeSpaceOffset) {
        return phyDev_RefuseOffsets("teeth inside the metadata", o.teethOffset, o.freeSpaceOffset);
    }
    if (o.teethOffset + o.numOfTeeth * PHY_DEV__TOOTH_LBS > o.devSizeInLbs) {
        return phyDev_RefuseOffsets("teeth past the device", o.teethOffset + o.numOfTeeth * PHY_DEV__TOOTH_LBS,
                                    o.devSizeInLbs);
    }
    return MOS_RC__SUCCESS;
}

void phyDev_PrintOffsets(const PhyDevOffsets *pOffsets, BOOL bMemDrl)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Offsets: %lu - %lu - %lu - %lu - %lu - %lu\n", pOffsets->combsMapOffset,
              pOffsets->teethMapOffset, pOffsets->activeBmOffset, pOffsets->rebuildBmOffset,
              pOffsets->freeSpaceOffset, pOffsets->teethOffset);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
              "Sizes: devSize %lu number of combs %lu number of teeth %lu dirty granularity %u,BM mode %s\n",
              pOffsets->devSizeInLbs, pOffsets->maxNumOfCombs, pOffsets->numOfTeeth, pOffsets->dirtyGranularity,
              bMemDrl ? "memory" : "disk");
}

// ---- Header ----------------------------------------------------------------------------

// Both signatures and this layout's version: the device was formatted by a
// server of this layout.
static BOOL phyDev_HasSignature(const PhyDevHeader *pHeader)
{
    return pHeader->devVersion == PHY_DEV__STRUCT_VERSION && pHeader->sigStart == PHY_DEV__SIGNATURE &&
           pHeader->sigEnd == PHY_DEV__SIGNATURE;
}

// Reads LB 64 and 65 of pFile through a scratch buffer and copies the first
// 128 bytes out, also on failure.
static Mos_RC phyDev_ReadHeaderOf(File *pFile, PhyDevHeader *pHeader, BOOL bReportErrors)
{
    PhyDevScratch buf(PHY_DEV__HEADER_SIZE);
    Mos_RC rc = file_Read(pFile, buf.get(), nullptr, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE,
                          FILE_IO_TYPE__GENERAL, bReportErrors, 0, 0, kNoRdFlags);
    memcpy(pHeader, buf.get(), sizeof(*pHeader));
    return rc;
}

Mos_RC phyDev_ValidateDeviceHeaderIntern(const PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId)
{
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

Mos_RC phyDev_WriteHeaderAligned(PhyDev *pDev, void *pIoBuffer)
{
    return file_Write(pDev->pFile, pIoBuffer, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE, FILE_IO_TYPE__GENERAL, 0,
                      0);
}

Mos_RC phyDev_WriteHeader(PhyDev *pDev, const PhyDevHeader *pHeader)
{
    PhyDevScratch buf(PHY_DEV__HEADER_SIZE);
    memcpy(buf.get(), pHeader, sizeof(*pHeader));
    return phyDev_WriteHeaderAligned(pDev, buf.get());
}

Mos_RC phyDev_ReadHeaderAligned(PhyDev *pDev, void *pIoBuffer)
{
    return file_Read(pDev->pFile, pIoBuffer, nullptr, PHY_DEV__HEADER_OFFSET, PHY_DEV__HEADER_SIZE,
                     FILE_IO_TYPE__GENERAL, TRUE, 0, 0, kNoRdFlags);
}

Mos_RC phyDev_ReadHeader(PhyDev *pDev, PhyDevHeader *pHeader)
{
    return phyDev_ReadHeaderOf(pDev->pFile, pHeader, FALSE);
}

Mos_RC phyDev_WriteZeroHeaderAndCounters(PhyDev *pDev)
{
    return file_WriteZero(pDev->pFile, PHY_DEV__HEADER_OFFSET,
                          PHY_DEV__EMPTY_OFFSET - PHY_DEV__HEADER_OFFSET, FILE_IO_TYPE__GENERAL, kNoZeFlags);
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
    if (header.devOffsets.dirtyGranularity != dirtyGranularity) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Device granularity ignored ,dirty granularity: on device %u requested %u\n",
                  header.devOffsets.dirtyGranularity, dirtyGranularity);
    }
    // Bring-up's rule: the size counts in whole teeth, and only a device that
    // shrank below what it was brought up with is refused; one that is not
    // a whole number of teeth, or that grew, still holds every tooth.
    if (sizeInLbs / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS < pDev->totalSizeInLbs) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device size changed totalSizeInLbs %lx sizeInLbs %lx\n",
                  pDev->totalSizeInLbs, sizeInLbs);
        return MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM;
    }
    return MOS_RC__SUCCESS;
}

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
        file_Destroy(&file);
        return rc;
    }
    PhyDevHeader header;
    rc = phyDev_ReadHeaderOf(&file, &header, TRUE);
    file_Close(&file);
    file_Destroy(&file);
    if (rc != MOS_RC__SUCCESS) {
        if (!phyDev_IsIoSimulated()) {
            return rc;
        }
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
static void phyDev_BuildIdentity(PhyDevHeader *pHeader, UINT64 tgtId, UINT64 devId)
{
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

BOOL phyDev_CheckDevAfterError(PhyDev *pDev)
{
    WrZeIoFlags zeFlags = {};
    zeFlags.bIgnorePrevIoErr = 1;
    if (file_WriteZero(pDev->pFile, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, zeFlags) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    PhyDevScratch buf(1);
    RdIoFlags rdFlags = {};
    rdFlags.bIgnorePrevIoErr = 1;
    return file_Read(pDev->pFile, buf.get(), nullptr, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, FALSE, 0, 0,
                     rdFlags) == MOS_RC__SUCCESS;
}

// ---- Small accessors ----------------------------------------------------------------------

BOOL phyDev_IsInitialized(const PhyDev *pDev)
{
    return pDev->totalSizeInLbs != 0;
}

void phyDev_GetMaxNumOfCombs(const PhyDev *pDev, UINT32 *pNumOfCombs, UINT64 *pNumOfTeeth)
{
    *pNumOfCombs = pDev->maxNumOfCombs;
    *pNumOfTeeth = pDev->numOfTeeth;
}

BOOL phyDev_IsSSD(const PhyDev *pDev)
{
    if (pDev == nullptr || tgtInitParam_G.bAllDevicesAreSpindle) {
        return FALSE;
    }
    if (tgtInitParam_G.bAllDevicesAreFlash) {
        return TRUE;
    }
    return pDev->header.type == DEV_TYPE__FCACHE_FLASH || pDev->header.type == DEV_TYPE__DATA_FLASH;
}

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
    pQuery->fineDrlGranularityInKb = drl_GetFineGranularity(pActive) / 2;
    pQuery->fineDrlSupportedTeeth = pActive->FineGranularityDrl.numOfSupportedTeeth;
    for (UINT32 i = 0; i < PHY_DEV__NUM_OF_DRLS; i++) {
        const FineDrl &fine = pDev->drls[i].drl.FineGranularityDrl;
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

// ---- Dirty-region bitmaps ---------------------------------------------------------------

Mos_RC phyDevDbm_Init(PhyDevBm *pDevDbm, UINT64 protectedAreaInLbs, UINT64 protectedOffsetInLbs,
                      UINT64 bmOffsetInLbs, UINT32 granularity, File *pFile, TgtBwc *pBmWrites, TgtBwc *pBmUnified,
                      UINT64 devId, UINT32 index, BOOL bMemDrl, BOOL bNew)
{
    pDevDbm->dirtyOffset = bmOffsetInLbs;
    UINT32 bits = 0;
    UINT32 lbs = 0;
    pDevDbm->dirtySizeInLbs = drl_CalcDataSize(protectedAreaInLbs, granularity, &bits, &lbs);
    Mos_RC rc = drl_Init(&pDevDbm->drl, protectedAreaInLbs, protectedOffsetInLbs, bmOffsetInLbs, granularity,
                         bMemDrl ? nullptr : pFile, pBmWrites, pBmUnified, bNew, bMemDrl && !bNew, devId, index);
    // A log whose first read failed was made all the same: released here,
    // since its operations and its release look at bEnabled only.
    pDevDbm->bEnabled = rc == MOS_RC__SUCCESS;
    if (rc != MOS_RC__SUCCESS) {
        drl_Close(&pDevDbm->drl);
    }
    return rc;
}

UINT32 phyDevBm_GetSizeOnDisk(const PhyDevBm *pDevBm)
{
    return pDevBm->dirtySizeInLbs;
}

// bKeepShm: a memory-mode log's shared object stays for the next bring-up.
static void phyDevBm_Release(PhyDevBm *pDevBm, BOOL bKeepShm)
{
    if (pDevBm->bEnabled) {
        if (bKeepShm) {
            drl_Close(&pDevBm->drl);
        } else {
            drl_Destroy(&pDevBm->drl);
        }
        pDevBm->bEnabled = FALSE;
    }
}

void phyDevBm_Destroy(PhyDevBm *pDevBm)
{
    phyDevBm_Release(pDevBm, FALSE);
}

Mos_RC phyDev_ValidateBmWorkMode(PhyDev *pDev, BOOL bMemDrl)
{
    BOOL bRecorded = (pDev->header.flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0;
    if (bRecorded == (bMemDrl != FALSE)) {
        return MOS_RC__SUCCESS;
    }
    return phyDev_ChangeBmWorkMode(pDev, pDev->header.devId, bMemDrl, &pDev->header);
}

static void phyDev_SetMemDrlFlag(PhyDevHeader *pHeader, BOOL bMemDrl)
{
    UINT32 flags = pHeader->flags;
    pHeader->flags = bMemDrl ? (flags | PHY_DEV_HDR_FLAG__MEM_DRL) : (flags & ~PHY_DEV_HDR_FLAG__MEM_DRL);
}

[[noreturn]] static void phyDev_BmModeCrash(void)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode failed due to device error - Planned exception\n");
    mosDbg_PlannedCrashModuleWithDesc("Change BM mode failed due to device error");
}

Mos_RC phyDev_ChangeBmWorkMode(PhyDev *pDev, UINT64 devId, BOOL bMemDrl, PhyDevHeader *pHeader)
{
    if (file_WriteZero(pDev->pFile, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, kNoZeFlags) !=
        MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx, failed. Device write error\n", devId);
        return MOS_RC__IO_HARD_ERROR;
    }
    Drl *pActive = &pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE].drl;
    Drl *pRebuild = &pDev->drls[PHY_DEV_DRL_TYPE__REBUILD].drl;
    drl_Lock(pActive, TRUE);
    drl_Lock(pRebuild, TRUE);
    BOOL bDestroyActive = FALSE;
    BOOL bDestroyRebuild = FALSE;
    if (bMemDrl) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx to memory\n", devId);
        drl_MoveToSharedMem(pActive, devId, PHY_DEV__BM_INDEX_ACTIVE);
        drl_MoveToSharedMem(pRebuild, devId, PHY_DEV__BM_INDEX_REBUILD);
        phyDev_SetMemDrlFlag(&pDev->header, TRUE);
    } else {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Change BM mode devId %lx to disk\n", devId);
        bDestroyActive = drl_MoveToDisk(pActive, devId, PHY_DEV__BM_INDEX_ACTIVE, pDev->pFile);
        bDestroyRebuild = drl_MoveToDisk(pRebuild, devId, PHY_DEV__BM_INDEX_REBUILD, pDev->pFile);
        // The header may say "on the device" only once both bitmaps are there.
        if (!drl_Flush(pRebuild, FALSE) || !drl_Flush(pActive, FALSE)) {
            phyDev_BmModeCrash();
        }
        phyDev_SetMemDrlFlag(&pDev->header, FALSE);
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__BM_MOVED);
    Mos_RC rc = phyDev_WriteHeader(pDev, pHeader);
    if (rc != MOS_RC__SUCCESS) {
        phyDev_BmModeCrash();
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__BM_MODE_HEADER);
    // The shared objects go only after the header names the device as the
    // bitmaps' home: a crash before this point finds them still in memory.
    if (bDestroyActive) {
        drl_DestroyShm(pActive);
    }
    if (bDestroyRebuild) {
        drl_DestroyShm(pRebuild);
    }
    drl_Unlock(pRebuild, TRUE);
    drl_Unlock(pActive, TRUE);
    return rc;
}

// ---- Copy throttling: creation and release ------------------------------------------------

static void phyDev_InitWindow(PhyDevRebLimiter *pLimiter, UINT32 quietPeriodMs, UINT32 appIops, UINT32 appBwKb)
{
    if (quietPeriodMs == 0) {
        pLimiter->bSlidingWindowIsUsed = FALSE;
        return;
    }
    pLimiter->bSlidingWindowIsUsed = TRUE;
    // The window cannot be cut into frames below 10 ms; a shorter period
    // from the manager is taken as the shortest window there is.
    UINT32 windowMs = quietPeriodMs < PHY_DEV__MIN_QUIET_PERIOD_MS ? PHY_DEV__MIN_QUIET_PERIOD_MS : quietPeriodMs;
    if (pLimiter->bSlidingWindowInit) {
        TgtBwcSlidingWindow_UpdateParams(&pLimiter->slidingWindow, windowMs, appIops, appBwKb * 2);
    } else {
        TgtBwcSlidingWindow_Init(&pLimiter->slidingWindow, windowMs, appIops, appBwKb * 2);
        pLimiter->bSlidingWindowInit = TRUE;
    }
}

// Bandwidth while application I/O is busy (KiB to LB) and the windows that
// tell when it is quiet, from the manager's record.
static void phyDev_SetBandwidthAndWindows(PhyDev *pDev, const RudTgtThrottlingInfo *pInfo)
{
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

static void phyDev_CreateSync(PhyDev *pDev, UINT32 scanBWLimitKb)
{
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
    mosLimiter_Init(&pDev->scanLimiter, (UINT64)scanBWLimitKb * 2, 2);
    pDev->bSyncCreated = TRUE;
}

static void phyDev_DestroySync(PhyDev *pDev)
{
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

// Releases what bring-up created; the comb map only when no slot is taken.
// bKeepShm after a failed bring-up: memory-mode bitmaps hold the only copy
// of the dirty bits, which the retry must find, not start all dirty.
static BOOL phyDev_Release(PhyDev *pDev, BOOL bKeepShm)
{
    if (pDev->bCombMapCreated) {
        if (!phyDevComb_Destroy(&pDev->devComb)) {
            return FALSE;
        }
        pDev->bCombMapCreated = FALSE;
    }
    if (pDev->bToothMapCreated) {
        phyToothMap_Destroy(&pDev->toothMap);
        pDev->bToothMapCreated = FALSE;
    }
    phyDev_DestroySync(pDev);
    phyDevBm_Release(&pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE], bKeepShm);
    phyDevBm_Release(&pDev->drls[PHY_DEV_DRL_TYPE__REBUILD], bKeepShm);
    memset(pDev, 0, sizeof(*pDev));
    return TRUE;
}

BOOL phyDev_Destroy(PhyDev *pDev)
{
    return phyDev_Release(pDev, FALSE);
}

// ---- Bring-up ----------------------------------------------------------------------------

static Mos_RC phyDev_InitInternal(PhyDev *pDev, const PhyDevOffsets *pOffsets, AddDevProgress *pProgress,
                                  UINT64 devId, BOOL bMemDrl, BOOL bNew, UINT32 scanBWLimitKb)
{
    const PhyDevOffsets &o = *pOffsets;
    MOS_ASSERT_DESC(o.maxNumOfCombs != 0 && o.maxNumOfCombs <= 0xFFFFFFFFull, "comb slot count");
    pDev->maxNumOfCombs = (UINT32)o.maxNumOfCombs;
    pDev->numOfTeeth = o.numOfTeeth;
    phyDev_CreateSync(pDev, scanBWLimitKb);
    Mos_RC rc;
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::initCombMap, "Init comb map");
        rc = phyDevComb_Init(&pDev->devComb, o.combsMapOffset, PHY_DEV__COMBS_MAP_SIZE, pDev->maxNumOfCombs,
                             pDev->pFile, bNew);
        pDev->bCombMapCreated = TRUE;
    }
    if (rc != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    phyDev_NewDeviceStepDone(bNew, PHY_DEV_FORMAT_STEP__COMB_MAP);
    MOS_ASSERT(o.teethMapOffset >= o.combsMapOffset + PHY_DEV__COMBS_MAP_SIZE);
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::initToothMap, "Init tooth map");
        rc = phyToothMap_Init(&pDev->toothMap, (UINT32)o.numOfTeeth, o.teethMapOffset, pDev->pFile, bNew);
        pDev->bToothMapCreated = TRUE;
    }
    if (rc != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    phyDev_NewDeviceStepDone(bNew, PHY_DEV_FORMAT_STEP__TOOTH_MAP);
    MOS_ASSERT(o.activeBmOffset >= o.teethMapOffset + PHY_DEV__TEETH_MAP_SIZE);
    // The bandwidth counters of the device object come with server control's
    // device record; the logs count nothing until then.
    struct {
        UINT64 offset;
        OperExecTime AddDevProgress::*member;
        const CHAR_A *pName;
    } logs[PHY_DEV__NUM_OF_DRLS] = {{o.activeBmOffset, &AddDevProgress::initDbmActive, "active"},
                                    {o.rebuildBmOffset, &AddDevProgress::initDbmRebuild, "rebuild"}};
    for (UINT32 i = 0; i < PHY_DEV__NUM_OF_DRLS; i++) {
        PhyDevStepTimer timer(pProgress, logs[i].member, "Init dirty bitmap");
        rc = phyDevDbm_Init(&pDev->drls[i], o.numOfTeeth * PHY_DEV__TOOTH_LBS, o.teethOffset, logs[i].offset,
                            PHY_DEV__DIRTY_GRANULARITY, pDev->pFile, nullptr, nullptr, devId, i + 1, bMemDrl, bNew);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                      "Failed to init dirty %s bit map on device: %lx device name: %s\n", logs[i].pName, devId,
                      phyDev_PathOf(pDev));
            return MOS_RC__ERROR;
        }
        phyDev_NewDeviceStepDone(bNew, i == 0 ? PHY_DEV_FORMAT_STEP__ACTIVE_BM : PHY_DEV_FORMAT_STEP__REBUILD_BM);
    }
    MOS_ASSERT(o.rebuildBmOffset >= o.activeBmOffset + pDev->drls[0].dirtySizeInLbs);
    MOS_ASSERT(o.freeSpaceOffset >= o.rebuildBmOffset + pDev->drls[1].dirtySizeInLbs);
    pDev->teethOffsetInLbs = o.teethOffset;
    MOS_ASSERT(pDev->teethOffsetInLbs >= o.freeSpaceOffset);
    pDev->pReadPerfTest = nullptr;
    return MOS_RC__SUCCESS;
}

static Mos_RC phyDev_CheckSize(UINT64 size)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Verifying device size: %lx to min/max: %lx/%lx\n", size,
              tgtInitParam_G.phyDevMinCapacityInLbs, tgtInitParam_G.phyDevMaxCapacityInGbs * 2097152ul);
    if (size == 0 || size < tgtInitParam_G.phyDevMinCapacityInLbs) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device is too small %lx\n", size);
        return MOS_RC__DEV_SIZE_TOO_SMALL;
    }
    if (size > tgtInitParam_G.phyDevMaxCapacityInGbs * 2097152ull) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device is too big %lx\n", size);
        return MOS_RC__DEV_SIZE_TOO_LARGE;
    }
    return MOS_RC__SUCCESS;
}

// Scan counters: read back from a known device. A new device starts from the
// zeroed record, and formatting zeroes LB 66 with the rest of the metadata
// area, so writing zeros there first would only be overwritten.
static_assert(PHY_DEV__COUNTERS_OFFSET + PHY_DEV__COUNTERS_SIZE <= PHY_DEV__BM_OFFSET);
static Mos_RC phyDev_InitScanCounters(PhyDev *pDev, BOOL bNew, AddDevProgress *pProgress)
{
    if (bNew) {
        return MOS_RC__SUCCESS;
    }
    PhyDevStepTimer timer(pProgress, &AddDevProgress::readCounters, "Read scan counters");
    PhyDevScratch buf(1);
    if (file_Read(pDev->pFile, buf.get(), nullptr, PHY_DEV__COUNTERS_OFFSET, 1, FILE_IO_TYPE__GENERAL, TRUE, 0, 0,
                  kNoRdFlags) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Can't read the hardened scan counters from %s\n",
                  phyDev_PathOf(pDev));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    PhyDevScanCounters counters;
    memcpy(&counters, buf.get(), sizeof(counters));
    pDev->scanCompareErrorsCounter = counters.scanCompareErrors;
    pDev->localDiskFixesCounter = counters.localDiskFixes;
    pDev->MBsScannedCounter = counters.MBsScanned;
    return MOS_RC__SUCCESS;
}

static void phyDev_InitThrottlingFields(PhyDev *pDev, const RudTgtThrottlingInfo *pInfo)
{
    pDev->rebuildLimit = pInfo->rebuildConcurrentIOLimit;
    pDev->rebalanceLimit = pInfo->rebalanceConcurrentIOLimit;
    pDev->destRebuildBwLimitLbs = 0;
    pDev->destRebalanceBwLimitLbs = 0;
    phyDev_SetBandwidthAndWindows(pDev, pInfo);
}

static void phyDev_BuildHeader(PhyDevHeader *pHeader, UINT64 size, UINT64 tgtId, UINT64 devId, BOOL bMemDrl)
{
    phyDev_BuildIdentity(pHeader, tgtId, devId);
    pHeader->combSizeInLbs = combSizeInLbs_g;
    pHeader->devOffsets.dirtyGranularity = PHY_DEV__DIRTY_GRANULARITY;
    pHeader->devOffsets.devSizeInLbs = size;
    phyDev_SetMemDrlFlag(pHeader, bMemDrl);
    phyDev_BuildOffsetsOnDev(&pHeader->devOffsets, combSizeInLbs_g);
    phyDev_PrintOffsets(&pHeader->devOffsets, bMemDrl);
}

// Formatting: zeros over the metadata area and the end pad.
static Mos_RC phyDev_ZeroNewDevice(PhyDev *pDev, UINT64 size, AddDevProgress *pProgress)
{
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::zeroNewDevHdr, "Zero new device metadata");
        if (file_WriteZero(pDev->pFile, 0, PHY_DEV__BM_OFFSET, FILE_IO_TYPE__GENERAL, kNoZeFlags) !=
            MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error %s, size %u\n", phyDev_PathOf(pDev),
                      (UINT32)PHY_DEV__BM_OFFSET);
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__ZERO_MD);
    PhyDevStepTimer timer(pProgress, &AddDevProgress::zeroPadDevHdr, "Zero end pad");
    if (file_WriteZero(pDev->pFile, size - PHY_DEV__PAD_AT_THE_END, PHY_DEV__PAD_AT_THE_END, FILE_IO_TYPE__GENERAL,
                       kNoZeFlags) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__ZERO_PAD);
    return MOS_RC__SUCCESS;
}

// A known device: writability test, header read and its checks.
static Mos_RC phyDev_ReadKnownHeader(PhyDev *pDev, void *pIoBuffer, UINT64 size, UINT32 dirtyGranularity,
                                     UINT64 tgtId, UINT64 devId, AddDevProgress *pProgress)
{
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::testReadOnly, "Writability test");
        if (file_Write(pDev->pFile, pIoBuffer, PHY_DEV__EMPTY_OFFSET, 1, FILE_IO_TYPE__GENERAL, 0, 0) !=
            MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::readHdr, "Read header");
        if (phyDev_ReadHeaderAligned(pDev, pIoBuffer) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    const PhyDevHeader *pHeader = (const PhyDevHeader *)pIoBuffer;
    if (phyDev_ValidateDeviceHeaderIntern(pHeader, tgtId, devId) != MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED;
    }
    if (pHeader->devOffsets.dirtyGranularity != dirtyGranularity) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Device granularity ignored ,dirty granularity: on dev %u requested %u\n",
                  pHeader->devOffsets.dirtyGranularity, dirtyGranularity);
    }
    phyDev_PrintOffsets(&pHeader->devOffsets, (pHeader->flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0);
    // Regions read from a device are checked before anything is placed by
    // them: a damaged header must be refused, not end the process at every
    // restart.
    if (phyDev_CheckOffsets(&pHeader->devOffsets) != MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED;
    }
    // Teeth recorded past today's end would be read and written beyond it.
    if (pHeader->devOffsets.devSizeInLbs > size) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device size changed totalSizeInLbs %lx sizeInLbs %lx\n",
                  pHeader->devOffsets.devSizeInLbs, size);
        return MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM;
    }
    return MOS_RC__SUCCESS;
}

// The rebuilt header of a known device keeps what only the device knows:
// where its bitmaps live (taking the request's mode would bring a
// memory-mode device up from stale bitmaps on the device) and its type.
// A header without the signatures tells neither; the request's mode and a
// type to probe stand then.
static void phyDev_FixKnownHeader(PhyDev *pDev, void *pIoBuffer)
{
    PhyDevHeader *pHeader = (PhyDevHeader *)pIoBuffer;
    PhyDevHeader onDevice;
    if (phyDev_ReadHeader(pDev, &onDevice) == MOS_RC__SUCCESS && phyDev_HasSignature(&onDevice)) {
        phyDev_SetMemDrlFlag(pHeader, (onDevice.flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0);
        pHeader->type = onDevice.type;
    }
    Mos_RC fixRc = phyDev_WriteHeaderAligned(pDev, pIoBuffer);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Fix device header. rc=%u\n", fixRc);
}

// Steps 11 to 16 of a bring-up: the header in the buffer, the device's
// regions created or read, the bitmaps' mode, the header written last.
static Mos_RC phyDev_BringUpRegions(PhyDev *pDev, void *pIoBuffer, UINT64 size, UINT32 dirtyGranularity,
                                    UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew, AddDevProgress *pProgress,
                                    UINT32 scanBWLimitKb)
{
    PhyDevHeader *pHeader = (PhyDevHeader *)pIoBuffer;
    if (bNew || tgtInitParam_G.bPhyDevFixHeader) {
        phyDev_BuildHeader(pHeader, size, tgtId, devId, bMemDrl);
        // A new device gets its header only as the last write of its
        // formatting (below): written now, it would stand valid over maps
        // that are not zeroed yet.
        if (tgtInitParam_G.bPhyDevFixHeader && !bNew) {
            phyDev_FixKnownHeader(pDev, pIoBuffer);
        }
    }
    Mos_RC rc = bNew ? phyDev_ZeroNewDevice(pDev, size, pProgress)
                     : phyDev_ReadKnownHeader(pDev, pIoBuffer, size, dirtyGranularity, tgtId, devId, pProgress);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    PhyDevOffsets offsets = pHeader->devOffsets;
    BOOL bHeaderMemDrl = (pHeader->flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0;
    if (phyDev_InitInternal(pDev, &offsets, pProgress, devId, bHeaderMemDrl, bNew, scanBWLimitKb) !=
        MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    if ((bMemDrl != FALSE) != bHeaderMemDrl) {
        phyDev_SetMemDrlFlag(pHeader, bMemDrl);
        if (phyDev_ChangeBmWorkMode(pDev, devId, bMemDrl, pHeader) != MOS_RC__SUCCESS) {
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    if (bNew || pHeader->type == DEV_TYPE__NONE) {
        {
            PhyDevScratch probeBuf(PHY_DEV__PROBE_BUFFER_LBS);
            pHeader->type = file_GetDeviceType(pDev->pFile, probeBuf.get(), PHY_DEV__PROBE_BUFFER_LBS);
        }
        PhyDevStepTimer timer(pProgress, &AddDevProgress::writeHdr, "Write header");
        if (phyDev_WriteHeaderAligned(pDev, pIoBuffer) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error\n");
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    phyDev_NewDeviceStepDone(bNew, PHY_DEV_FORMAT_STEP__HEADER);
    return MOS_RC__SUCCESS;
}

Mos_RC phyDev_InitWithBuf(PhyDev *pDev, Cont *pCont, File *pFile, void *pIoBuffer, UINT64 sizeInLbs,
                          UINT32 dirtyGranularity, UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew,
                          const RudTgtThrottlingInfo *pThrottlingInfo, BOOL bQaDevError, BOOL bDevZeroPadEnabled,
                          BOOL bChecksumEnabled, MosFastlock_Base *pmDevFastlock, struct _ContGlbBwc *pDevBwc,
                          AddDevProgress *pProgress, BOOL bUseCache, UINT32 ramcacheWriteMode,
                          UINT32 scanBWLimitKb)
{
    MOS_ASSERT_DESC(dirtyGranularity == PHY_DEV__DIRTY_GRANULARITY, "dirty granularity other than a tooth");
    UINT64 size = sizeInLbs / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS;
    Mos_RC rc = phyDev_CheckSize(size);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
              "DevInit: sizeInLbs=%lx, dirtyGranularity=%u, tgtId=%lx, devId=%lx, bDevZeroPadEnabled=%u, "
              "bChecksumEnabled=%u\n",
              sizeInLbs, dirtyGranularity, tgtId, devId, bDevZeroPadEnabled, bChecksumEnabled);
    if (file_IsDiskPartitioned(pFile)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device partitioned\n");
        return MOS_RC__TGT_ADD_DEV_IS_PARTITIONED;
    }
    memset(pDev, 0, sizeof(*pDev));
    memset(pIoBuffer, 0, 512);
    if (pProgress != nullptr) {
        pProgress->devId = devId;
    }
    pDev->totalSizeInLbs = size;
    pDev->pFile = pFile;
    pDev->pCont = pCont;
    rc = phyDev_InitScanCounters(pDev, bNew, pProgress);
    if (rc != MOS_RC__SUCCESS) {
        memset(pDev, 0, sizeof(*pDev));
        return rc;
    }
    phyDev_InitThrottlingFields(pDev, pThrottlingInfo);
    pDev->bQaDevError = bQaDevError;
    pDev->bDevZeroPadEnabled = bDevZeroPadEnabled;
    pDev->bChecksumEnabled = bChecksumEnabled;
    pDev->bAbortTest = FALSE;
    pDev->pmDevFastlock = pmDevFastlock;
    pDev->pDevBwc = pDevBwc;
    pDev->ramcacheWriteMode = ramcacheWriteMode;
    pDev->ramcacheGenNum = 0;
    for (MultiDevTestResult &result : pDev->lastTestResultsArr) {
        result.devId = devId;
        result.results.rc = MOS_RC__NO_TEST;
    }
    rc = phyDev_BringUpRegions(pDev, pIoBuffer, size, dirtyGranularity, tgtId, devId, bMemDrl, bNew, pProgress,
                               scanBWLimitKb);
    if (rc != MOS_RC__SUCCESS) {
        // Nothing can hold a comb yet, so the release cannot be refused.
        MOS_ASSERT(phyDev_Release(pDev, TRUE));
        return rc;
    }
    // Registration with the RAM read cache (bUseCache) comes with the cache.
    (void)bUseCache;
    memcpy(&pDev->header, pIoBuffer, sizeof(pDev->header));
    return MOS_RC__SUCCESS;
}

Mos_RC phyDev_Init(PhyDev *pDev, Cont *pCont, File *pFile, UINT64 sizeInLbs, UINT32 dirtyGranularity, UINT64 tgtId,
                   UINT64 devId, BOOL bMemDrl, BOOL bNew, const RudTgtThrottlingInfo *pThrottlingInfo,
                   BOOL bQaDevError, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, MosFastlock_Base *pmDevFastlock,
                   struct _ContGlbBwc *pDevBwc, AddDevProgress *pProgress, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   UINT32 scanBWLimitKb)
{
    PhyDevScratch buf(PHY_DEV__HEADER_SIZE);
    return phyDev_InitWithBuf(pDev, pCont, pFile, buf.get(), sizeInLbs, dirtyGranularity, tgtId, devId, bMemDrl,
                              bNew, pThrottlingInfo, bQaDevError, bDevZeroPadEnabled, bChecksumEnabled, pmDevFastlock,
                              pDevBwc, pProgress, bUseCache, ramcacheWriteMode, scanBWLimitKb);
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

void phyDev_StartThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason, BOOL bIsPrimary)
{
    BOOL bRebuild = phyDev_IsRebuildReason(copyReason);
    PhyDevRebLimiter *pLimiter = bRebuild ? &pDev->rebuildLimiter : &pDev->rebalanceLimiter;
    MosUmt_Sem *pSem = bRebuild ? &pDev->parallelRebuildToDev : &pDev->parallelRebalanceToDev;
    UINT32 waiting = __atomic_add_fetch(&pLimiter->waitingCnt, 1, __ATOMIC_SEQ_CST);
    if (bIsPrimary && pLimiter->maxLbsDuringHighPrio != 0) {
        if (tgtInitParam_G.bScehme3ThrottlingDebug) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                      "SCHEME 3: start throttling, add %u LBs to %s limiter , wait count %u\n", sizeInLbs,
                      bRebuild ? "rebuild" : "rebalance", waiting);
        }
        mosUmtLimiter_Add(&pLimiter->duringHighPrioLimiter, sizeInLbs);
    }
    MOS_ASSERT(mosUmtSem_Dec(pSem, 1) == MOS_RC__SUCCESS);
    MOS_ASSERT(mosUmtSem_Dec(&pDev->parallelLowPrioOperationsToDev, 1) == MOS_RC__SUCCESS);
    __atomic_sub_fetch(&pLimiter->waitingCnt, 1, __ATOMIC_SEQ_CST);
}

void phyDev_EndThrottling(PhyDev *pDev, UINT32 sizeInLbs, CombCopyReason copyReason)
{
    (void)sizeInLbs;
    BOOL bRebuild = phyDev_IsRebuildReason(copyReason);
    mosUmtSem_Inc(bRebuild ? &pDev->parallelRebuildToDev : &pDev->parallelRebalanceToDev, 1);
    mosUmtSem_Inc(&pDev->parallelLowPrioOperationsToDev, 1);
    MosFastlockGuard guard(&pDev->limiterFastLock);
    phyDev_UpdateLimiterIODone(pDev, &pDev->rebuildLimiter, 0, FALSE);
    phyDev_UpdateLimiterIODone(pDev, &pDev->rebalanceLimiter, 0, FALSE);
    if (tgtInitParam_G.bScehme3ThrottlingDebug) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "SCHEME 3: Copy finished, curHighPrioOps is %u\n",
                  pDev->curHighPrioOps);
    }
}

void phyDev_UpdateLimiterIODone(PhyDev *pDev, PhyDevRebLimiter *pRebLimiter, UINT32 sizeInLbs, BOOL bHighPrio)
{
    (void)pDev;
    if (bHighPrio) {
        if (!pRebLimiter->bSlidingWindowIsUsed) {
            return;
        }
        TgtBwcSlidingWindow_AddIO(&pRebLimiter->slidingWindow, 1, sizeInLbs);
    }
    if (pRebLimiter->maxLbsDuringHighPrio == 0 || !pRebLimiter->bSlidingWindowIsUsed) {
        return;
    }
    if (TgtBwcSlidingWindow_IsSilent(&pRebLimiter->slidingWindow)) {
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
    if (newLimit > oldLimit) {
        mosUmtSem_Inc(pSem, newLimit - oldLimit);
        return 0;
    }
    return oldLimit - newLimit;
}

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
        UINT32 oldMax = pDev->rebuildLimit > pDev->rebalanceLimit ? pDev->rebuildLimit : pDev->rebalanceLimit;
        UINT32 newMax = pInfo->rebuildConcurrentIOLimit > pInfo->rebalanceConcurrentIOLimit
                            ? pInfo->rebuildConcurrentIOLimit
                            : pInfo->rebalanceConcurrentIOLimit;
        owedRebuild =
            phyDev_RaiseOrOwe(&pDev->parallelRebuildToDev, pDev->rebuildLimit, pInfo->rebuildConcurrentIOLimit);
        owedRebalance = phyDev_RaiseOrOwe(&pDev->parallelRebalanceToDev, pDev->rebalanceLimit,
                                          pInfo->rebalanceConcurrentIOLimit);
        owedLowPrio = phyDev_RaiseOrOwe(&pDev->parallelLowPrioOperationsToDev, oldMax, newMax);
        pDev->rebuildLimit = pInfo->rebuildConcurrentIOLimit;
        pDev->rebalanceLimit = pInfo->rebalanceConcurrentIOLimit;
    }
    // Lowering waits, outside the lock, until enough running copies ended.
    if (owedRebuild != 0) {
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

void phyDev_SetDestBwLimits(PhyDev *pDev, const RudTgt_DeviceDestRebBwLimits *pLimits)
{
    pDev->destRebuildBwLimitLbs = pLimits->rebuildDestBwLimitInLBs;
    pDev->destRebalanceBwLimitLbs = pLimits->rebalanceDestBwLimitInLBs;
}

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

Mos_RC phyDev_HardenScanCounters(PhyDev *pDev)
{
    PhyDevScratch buf(1);
    PhyDevScanCounters counters = {pDev->scanCompareErrorsCounter, pDev->localDiskFixesCounter,
                                   pDev->MBsScannedCounter};
    memcpy(buf.get(), &counters, sizeof(counters));
    return file_Write(pDev->pFile, buf.get(), PHY_DEV__COUNTERS_OFFSET, 1, FILE_IO_TYPE__GENERAL, 0, 0);
}

void phyDev_IncreaseScanCompareErrorsCounter(PhyDev *pDev)
{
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
    UINT32 value = __atomic_add_fetch(&pDev->MBsScannedCounter, 1, __ATOMIC_SEQ_CST);
    if (value % PHY_DEV__MBS_SCANNED_HARDEN_EVERY == 0) {
        (void)phyDev_HardenScanCounters(pDev);
    }
}

// ---- Disk test -------------------------------------------------------------------------------

static BOOL phyDev_TestIsWrite(UINT32 pattern)
{
    return pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ || pattern == DEV_TEST_PATTERN_TYPE__WRITE_RAND;
}

static BOOL phyDev_TestIsSequential(UINT32 pattern)
{
    return pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ || pattern == DEV_TEST_PATTERN_TYPE__READ_SEQ;
}

UINT64 phyDev_TestNextOffset(PhyDev_TestJob *pJob, UINT32 pattern, UINT32 r)
{
    if (phyDev_TestIsSequential(pattern)) {
        UINT64 offset = pJob->nextOffset;
        if (offset + pJob->ioSizeLbs > pJob->lastLB) {
            offset = pJob->offsetInLbs;
        }
        pJob->nextOffset = offset + pJob->ioSizeLbs;
        return offset;
    }
    // Formed in 128 bits and never truncated: every LB of the largest device
    // can be drawn.
    UINT64 span = pJob->lastLB - pJob->ioSizeLbs - pJob->offsetInLbs;
    return pJob->offsetInLbs + (UINT64)(((unsigned __int128)span * (r & 0x7FFFFFFFu)) >> 31);
}

static void phyDev_TestJobEnd(PhyDev_TestJob *pJob)
{
    PhyDev_Test *pTest = pJob->pTest;
    __atomic_add_fetch(&pTest->numOfIos, pJob->doneCount, __ATOMIC_SEQ_CST);
    if (tgtInitParam_G.bDiskTestTrace) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Test sem increased to %u\n", mosUmtSem_GetCount(&pTest->sem) + 1);
    }
    mosUmtSem_Inc(&pTest->sem, 1);
}

void phyDev_TestIoCK(MosAsyncObj *pAsyncObj)
{
    PhyDev_TestJob *pJob = (PhyDev_TestJob *)pAsyncObj;
    PhyDev_Test *pTest = pJob->pTest;
    PhyDev *pDev = pJob->pDev;
    file_UpdateLastIoEndTick(pDev->pFile);
    if (tgtInitParam_G.bDiskTestTrace) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "devId %lx, doneCount %u, ioCount %u, ioSizeLbs %u, nextOffset %lu, offsetInLbs %lu, lastLB %lu\n",
                  pDev->lastTestResultsArr[0].devId, pJob->doneCount, pJob->ioCount, pJob->ioSizeLbs,
                  pJob->nextOffset, pJob->offsetInLbs, pJob->lastLB);
    }
    if (pJob->doneCount != 0) {
        BOOL bFailed = pJob->req.osRC != 0 || pJob->req.bytesIO != pJob->ioSizeLbs * 512u;
        if (bFailed || __atomic_load_n(&pDev->bAbortTest, __ATOMIC_RELAXED)) {
            __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        }
    }
    BOOL bWrite = phyDev_TestIsWrite(pTest->pattern);
    MosTicks_Cnt elapsed = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pTest->sTime);
    if (__atomic_load_n(&pTest->bIoErr, __ATOMIC_SEQ_CST) || pJob->doneCount >= pJob->ioCount ||
        elapsed > pTest->limitInTicks || !tgtInitParam_G.bPhyDevIoEnabled) {
        phyDev_TestJobEnd(pJob);
        return;
    }
    UINT64 offset = phyDev_TestNextOffset(pJob, pTest->pattern, (UINT32)lrand48());
    if (pTest->pIssueHook != nullptr) {
        pTest->pIssueHook(pJob, offset);
    }
    // A comb that arrives while a write test runs must not be overwritten:
    // looked at right before each write, not once the one before completed.
    if (bWrite && __atomic_load_n(&pDev->devComb.curNumOfCombs, __ATOMIC_SEQ_CST) != 0) {
        __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        phyDev_TestJobEnd(pJob);
        return;
    }
    pJob->doneCount++;
    pJob->lastIoOffset = offset;
    Mos_RC rc = bWrite ? file_WriteZeroAsync(pDev->pFile, &pJob->req, phyDev_TestIoCK, offset, pJob->ioSizeLbs, FALSE,
                                             FILE_IO_TYPE__GENERAL)
                       : file_ReadAsync(pDev->pFile, &pJob->req, phyDev_TestIoCK, pJob->pBuff, offset,
                                        pJob->ioSizeLbs, FALSE, FILE_IO_TYPE__GENERAL);
    if (rc != MOS_RC__PENDING) {
        // A device that refuses I/O (it failed before) ends the test with an
        // error result rather than the process.
        __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        phyDev_TestJobEnd(pJob);
    }
}

Mos_RC phyDev_TestStart(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs, UINT64 totalIoSizeLbs,
                        UINT32 limitInSeconds, UINT32 testNum)
{
    UINT32 numOfJobs = (UINT32)tgtInitParam_G.diskTestNumJobs;
    if (ioSizeLbs == 0 || ioSizeLbs > PHY_DEV_TEST__MAX_IO_SIZE_LBS || numOfJobs == 0 ||
        numOfJobs > PHY_DEV_TEST__MAX_JOBS || testNum == 0 || pattern < DEV_TEST_PATTERN_TYPE__WRITE_SEQ ||
        pattern > DEV_TEST_PATTERN_TYPE__READ_RAND || pDev->teethOffsetInLbs + ioSizeLbs >= pDev->totalSizeInLbs) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Disk test refused: pattern %u ioSizeLbs %u jobs %u testNum %u\n",
                  pattern, ioSizeLbs, numOfJobs, testNum);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    UINT64 ioCount = totalIoSizeLbs / ((UINT64)ioSizeLbs * numOfJobs);
    if (ioCount == 0) {
        ioCount = 1;
    }
    if (ioCount > 0xFFFFFFFFull) {
        ioCount = 0xFFFFFFFFull;
    }
    pDev->nextTest = 1 - pDev->nextTest;
    memset(&pDev->lastTestResultsArr[pDev->nextTest], 0, sizeof(MultiDevTestResult));
    void *pBuff = stmp_Allocate(&stmp_g, PHY_DEV_TEST__MAX_IO_SIZE_LBS, TRUE, TRUE);
    MOS_ASSERT_DESC(pBuff != nullptr, "scratch budget smaller than one test buffer");
    file_Lock(pDev->pFile);
    if (__atomic_load_n(&pDev->devComb.curNumOfCombs, __ATOMIC_SEQ_CST) != 0) {
        if (pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ) {
            pattern = DEV_TEST_PATTERN_TYPE__READ_SEQ;
        } else if (pattern == DEV_TEST_PATTERN_TYPE__WRITE_RAND) {
            pattern = DEV_TEST_PATTERN_TYPE__READ_RAND;
        }
    }
    void (*pIssueHook)(PhyDev_TestJob *, UINT64) = pTest->pIssueHook;
    memset(pTest, 0, sizeof(*pTest));
    pTest->pIssueHook = pIssueHook;
    mosUmtSem_Init(&pTest->sem);
    pTest->pattern = pattern;
    pTest->testNum = testNum;
    pTest->bIoErr = FALSE;
    pTest->sTime = mosTicks_GetCurrentTick();
    pTest->limitInTicks =
        limitInSeconds == 0 ? PHY_DEV_TEST__NO_LIMIT : mosTicks_MillisToTicks((UINT64)limitInSeconds * 1000);
    pTest->numOfJobs = numOfJobs;
    for (UINT32 i = 0; i < numOfJobs; i++) {
        PhyDev_TestJob *pJob = &pTest->reqArr[i];
        pJob->pTest = pTest;
        pJob->pDev = pDev;
        pJob->pBuff = pBuff;
        pJob->ioCount = (UINT32)ioCount;
        pJob->ioSizeLbs = ioSizeLbs;
        pJob->offsetInLbs = pDev->teethOffsetInLbs;
        pJob->nextOffset = pDev->teethOffsetInLbs;
        pJob->lastLB = pDev->totalSizeInLbs;
    }
    for (UINT32 i = 0; i < numOfJobs; i++) {
        if (tgtInitParam_G.bDiskTestTrace) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Now running test job #%d\n", (int)i);
        }
        phyDev_TestIoCK(&pTest->reqArr[i].req.callerCK);
    }
    return MOS_RC__SUCCESS;
}

void phyDev_TestEnd(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs)
{
    MOS_ASSERT(mosUmtSem_Dec(&pTest->sem, pTest->numOfJobs) == MOS_RC__SUCCESS);
    file_UnLock(pDev->pFile);
    stmp_Free(&stmp_g, pTest->reqArr[0].pBuff, PHY_DEV_TEST__MAX_IO_SIZE_LBS, TRUE);
    mosUmtSem_Destroy(&pTest->sem);
    MOS_ASSERT(pTest->testNum != 0);
    MultiDevTestResult *pResult = &pDev->lastTestResultsArr[pDev->nextTest];
    MosTicks_Cnt elapsed = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pTest->sTime);
    pResult->devId = pDev->header.devId;
    pResult->results.rc = pTest->bIoErr ? MOS_RC__ERROR : MOS_RC__SUCCESS;
    pResult->results.testNum = pTest->testNum;
    pResult->results.millis = (UINT32)mosTicks_TicksToMillis(elapsed) + 1;
    pResult->results.numOfIos = pTest->numOfIos;
    pResult->results.totalLbs = (UINT64)ioSizeLbs * pTest->numOfIos;
    pResult->results.pattern = pattern;
}
