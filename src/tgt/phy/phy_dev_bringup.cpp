// Layout, bring-up and release of a data device (see phy_dev.h).
#include <ctime>

#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "rcache/rcache.h"
#include "mos_assert.h"
#include "phy/phy_dev_intern.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

// Returns a monotonic time in microseconds, so the difference of two calls is a duration that a
// change of the wall clock cannot disturb. The nanosecond part is cut, not rounded: 2 s and
// 5,000,999 ns give 2,005,000.
UINT64 phyDev_NowMicros(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (UINT64)ts.tv_sec * 1000000ull + (UINT64)ts.tv_nsec / 1000ull;
}

namespace {

// Times one step of the bring-up into its member of the progress record.
class PhyDevStepTimer {
public:
    // The member pointer picks which field of the progress record this step fills, so one class
    // serves every step. A null pProgress leaves pTime_ null and makes the whole timer do nothing.
    // pDesc is kept as a pointer and read in the destructor, so the string must outlive the timer;
    // string literals do.
    PhyDevStepTimer(AddDevProgress *pProgress, OperExecTime AddDevProgress::*member, const CHAR_A *pDesc)
        : pTime_(pProgress != nullptr ? &(pProgress->*member) : nullptr), pDesc_(pDesc),
          devId_(pProgress != nullptr ? pProgress->devId : 0)
    {
        if (pTime_ != nullptr) {
            pTime_->start = phyDev_NowMicros();
        }
    }
    // The end time is taken when the scope closes, so early returns are timed too. Where a timer
    // sits in braces of its own, those braces set what is measured.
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
    // A copy would write the end time and the trace a second time when it is destroyed.
    PhyDevStepTimer(const PhyDevStepTimer &) = delete;
    PhyDevStepTimer &operator=(const PhyDevStepTimer &) = delete;

private:
    OperExecTime *pTime_;
    const CHAR_A *pDesc_;
    UINT64 devId_;
};

} // namespace

// ---- Layout --------------------------------------------------------------------------

UINT64 phyDev_BmRegionSizeInLbs(UINT64 devSizeInLbs, UINT32 bmWriteSizeInLbs)
{
    // Rounds up, so that a last partial region still has a bit: a device one LB longer than a
    // single region needs 2 bits.
    const UINT64 bits = (devSizeInLbs + PHY_DEV__BM_REGION_GRANULARITY - 1) / PHY_DEV__BM_REGION_GRANULARITY;
    return bitmap_CalcDataSizeFor(bits, bmWriteSizeInLbs);
}

// Fills in the offsets from front to back, each region starting where the one before it may end.
// The caller must have set dirtyGranularity and devSizeInLbs in the same structure, since both are
// read here.
void phyDev_BuildOffsetsOnDev(PhyDevOffsets *pOffsets, UINT32 combSizeInLbs)
{
    MOS_ASSERT_DESC(pOffsets->dirtyGranularity >= PHY_DEV__DIRTY_GRANULARITY, "dirty granularity below a tooth");
    MOS_ASSERT(combSizeInLbs != 0);
    pOffsets->combsMapOffset = PHY_DEV__COMBS_MAP_OFFSET;
    pOffsets->teethMapOffset = PHY_DEV__TEETH_MAP_OFFSET;
    pOffsets->activeBmOffset = PHY_DEV__BM_OFFSET;
    // Both bitmaps get the same room, sized from the whole device and not from the teeth alone.
    // The tooth area cannot be known yet, as its start depends on this size.
    UINT64 bmSize = phyDev_BmRegionSizeInLbs(pOffsets->devSizeInLbs, (UINT32)tgtInitParam_G.bmWriteSizeInLbs);
    pOffsets->rebuildBmOffset = pOffsets->activeBmOffset + bmSize;
    pOffsets->freeSpaceOffset = pOffsets->rebuildBmOffset + bmSize;
    // Rounds the start of the teeth up to a multiple of PHY_DEV__START_USER_DATA. A free space
    // offset that is already a multiple stays as it is, which leaves no gap before the teeth.
    pOffsets->teethOffset = (pOffsets->freeSpaceOffset + PHY_DEV__START_USER_DATA - 1) / PHY_DEV__START_USER_DATA *
                            PHY_DEV__START_USER_DATA;
    // Callers refuse devices below the minimum size first, so R never wraps.
    MOS_ASSERT(pOffsets->devSizeInLbs >= pOffsets->teethOffset + PHY_DEV__PAD_AT_THE_END);
    // r is the room for teeth: what remains between the metadata in front and the pad at the end.
    UINT64 r = pOffsets->devSizeInLbs - PHY_DEV__PAD_AT_THE_END - pOffsets->teethOffset;
    // The division comes first, so only whole combs earn slots. With r at 2500 and a comb of 1000
    // LBs the quotient is 2, and the remaining 500 LBs add nothing.
    UINT64 combs = r / combSizeInLbs * PHY_DEV__COMB_SLOTS_PER_COMB;
    // The upper limit is the one phyDevComb_Create asserts, so a very large device gets fewer
    // slots instead of stopping the process there.
    if (combs > PHY_DEV_COMB__MAX_NUM_OF_COMBS) {
        combs = PHY_DEV_COMB__MAX_NUM_OF_COMBS;
    }
    // A small device, even one whose r is less than a single comb, still gets the minimum number
    // of slots.
    if (combs < PHY_DEV__MIN_NUM_OF_COMBS) {
        combs = PHY_DEV__MIN_NUM_OF_COMBS;
    }
    pOffsets->maxNumOfCombs = combs;
    // The shift divides by 2048 and drops the remainder: r = 10000 gives 4 teeth and leaves 1808
    // LBs unused in front of the end pad.
    pOffsets->numOfTeeth = r >> 11;
}

// Traces the broken rule with the offending value first and the bound or neighbouring offset
// second, and returns the refusal, so that each check in phyDev_CheckOffsets is a single return.
static Mos_RC phyDev_RefuseOffsets(const CHAR_A *pRule, UINT64 a, UINT64 b)
{
    MOS_ERROR(MOS_COMP_TGT_PHY, "Device offsets break the layout: %s (%lu, %lu)\n", pRule, a, b);
    return MOS_RC__TGT_ADD_DEVICE_VALIDATION_FAILED;
}

// Checks a layout that came from a device. phyDev_InitInternal asserts much of the same order, so
// a bad layout has to be turned into an error code here, before that method sees it. The checks
// build on each other: limits on single values first, then the order of the regions, then the end
// of the teeth.
Mos_RC phyDev_CheckOffsets(const PhyDevOffsets *pOffsets)
{
    const PhyDevOffsets &o = *pOffsets;
    // Every value is bounded first, so that no sum below can wrap.
    if (o.devSizeInLbs > PHY_DEV__MAX_DEV_SIZE_IN_LBS) {
        return phyDev_RefuseOffsets("device size", o.devSizeInLbs, PHY_DEV__MAX_DEV_SIZE_IN_LBS);
    }
    const UINT64 regions[] = {o.combsMapOffset, o.teethMapOffset, o.activeBmOffset,
                              o.rebuildBmOffset, o.freeSpaceOffset, o.teethOffset};
    // Only the start of each region is compared here. Together with the bounded device size this
    // keeps the sums in the later checks small.
    for (UINT64 offset : regions) {
        if (offset >= o.devSizeInLbs) {
            return phyDev_RefuseOffsets("region past the device", offset, o.devSizeInLbs);
        }
    }
    // Zero slots are refused as well, because phyDev_InitInternal asserts a nonzero count that
    // fits 32 bits.
    if (o.maxNumOfCombs == 0 || o.maxNumOfCombs > PHY_DEV_COMB__MAX_NUM_OF_COMBS) {
        return phyDev_RefuseOffsets("comb slots", o.maxNumOfCombs, PHY_DEV_COMB__MAX_NUM_OF_COMBS);
    }
    // The upper bound also matters for the narrowing to UINT32 when the count is handed to
    // phyToothMap_Init.
    if (o.numOfTeeth == 0 || o.numOfTeeth > PHY_DEV__MAX_NUM_OF_TEETH) {
        return phyDev_RefuseOffsets("teeth", o.numOfTeeth, PHY_DEV__MAX_NUM_OF_TEETH);
    }
    // From here each region must start at or after the end of the one before it. Gaps are allowed,
    // overlaps are not, so a layout with more room between regions than phyDev_BuildOffsetsOnDev
    // leaves still passes.
    if (o.combsMapOffset < PHY_DEV__COMBS_MAP_OFFSET) {
        return phyDev_RefuseOffsets("comb map inside the header area", o.combsMapOffset, PHY_DEV__COMBS_MAP_OFFSET);
    }
    if (o.teethMapOffset < o.combsMapOffset + PHY_DEV__COMBS_MAP_SIZE) {
        return phyDev_RefuseOffsets("tooth map inside the comb map", o.teethMapOffset, o.combsMapOffset);
    }
    if (o.activeBmOffset < o.teethMapOffset + PHY_DEV__TEETH_MAP_SIZE) {
        return phyDev_RefuseOffsets("active bitmap inside the tooth map", o.activeBmOffset, o.teethMapOffset);
    }
    // The room a log needs is worked out from the teeth and the fixed granularity, the same inputs
    // phyDev_InitInternal gives to the logs, and not from the granularity recorded in the header.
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
    // Teeth may end exactly at the recorded end of the device. The end pad is not demanded here,
    // only that no tooth reaches past devSizeInLbs.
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

// Releases what bring-up created; the comb map only when no slot is taken.
// bKeepShm after a failed bring-up: memory-mode bitmaps hold the only copy
// of the dirty bits, which the retry must find, not start all dirty.
static BOOL phyDev_Release(PhyDev *pDev, BOOL bKeepShm)
{
    // The comb map goes first because it is the one step that can refuse. On FALSE nothing else
    // has been touched, so the device stays usable and the release can be tried again once its
    // combs are gone.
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
    // phyDevBm_Release acts only on a log marked as enabled, so a bring-up that stopped before one
    // or both logs were made can come through here too.
    phyDevBm_Release(&pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE], bKeepShm);
    phyDevBm_Release(&pDev->drls[PHY_DEV_DRL_TYPE__REBUILD], bKeepShm);
    // Clears the created flags and all pointers, so the structure can be used for a new bring-up.
    memset(pDev, 0, sizeof(*pDev));
    return TRUE;
}

// The final release: memory-mode bitmaps lose their shared objects as well, unlike after a failed
// bring-up. FALSE means that combs still hold slots and nothing was released.
BOOL phyDev_Destroy(PhyDev *pDev)
{
    return phyDev_Release(pDev, FALSE);
}

// ---- Bring-up ----------------------------------------------------------------------------

static Mos_RC phyDev_InitInternal(PhyDev *pDev, const PhyDevOffsets *pOffsets, AddDevProgress *pProgress,
                                  UINT64 devId, BOOL bMemDrl, BOOL bNew, UINT32 scanBWLimitKb)
{
    // Creates the parts in the order of their regions on the device: comb map, tooth map, active
    // log, rebuild log. On an error it returns at once and undoes nothing; phyDev_InitWithBuf then
    // calls phyDev_Release, which goes by the flags set along the way.
    const PhyDevOffsets &o = *pOffsets;
    // The count is 64 bits wide in the header and 32 in PhyDev, so it must be in range before the
    // cast below drops the upper half.
    MOS_ASSERT_DESC(o.maxNumOfCombs != 0 && o.maxNumOfCombs <= 0xFFFFFFFFull, "comb slot count");
    pDev->maxNumOfCombs = (UINT32)o.maxNumOfCombs;
    pDev->numOfTeeth = o.numOfTeeth;
    phyDev_CreateSync(pDev, scanBWLimitKb);
    Mos_RC rc;
    {
        PhyDevStepTimer timer(pProgress, &AddDevProgress::initCombMap, "Init comb map");
        rc = phyDevComb_Init(&pDev->devComb, o.combsMapOffset, PHY_DEV__COMBS_MAP_SIZE, pDev->maxNumOfCombs,
                             pDev->pFile, bNew);
        // Set before rc is looked at: phyDevComb_Init allocates its arrays before its first I/O,
        // so even a failed call leaves memory that phyDev_Release must free.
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
        // Set whatever rc says, as with the comb map, so that a failed start is still released.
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
    // The row order in logs decides the place in drls: active goes to 0, rebuild to 1. The index
    // handed on with devId is one higher, so 1 and 2.
    for (UINT32 i = 0; i < PHY_DEV__NUM_OF_DRLS; i++) {
        PhyDevStepTimer timer(pProgress, logs[i].member, "Init dirty bitmap");
        // A log covers the teeth only: its area starts at teethOffset and is numOfTeeth whole
        // teeth long, so metadata writes are not tracked. The two null pointers are the bandwidth
        // counters.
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
    // These checks have to follow the loop, because phyDevDbm_Init is what works out
    // dirtySizeInLbs. They make sure that neither log runs into the region behind it.
    MOS_ASSERT(o.rebuildBmOffset >= o.activeBmOffset + pDev->drls[0].dirtySizeInLbs);
    MOS_ASSERT(o.freeSpaceOffset >= o.rebuildBmOffset + pDev->drls[1].dirtySizeInLbs);
    pDev->teethOffsetInLbs = o.teethOffset;
    MOS_ASSERT(pDev->teethOffsetInLbs >= o.freeSpaceOffset);
    pDev->pReadPerfTest = nullptr;
    return MOS_RC__SUCCESS;
}

// Takes the size already rounded down to whole teeth, so a device slightly above the minimum can
// fall below it through the rounding.
static Mos_RC phyDev_CheckSize(UINT64 size)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Verifying device size: %lx to min/max: %lx/%lx\n", size,
              tgtInitParam_G.phyDevMinCapacityInLbs, tgtInitParam_G.phyDevMaxCapacityInGbs * 2097152ul);
    // Zero is tested by itself, so an empty device is refused even when the configured minimum is
    // 0.
    if (size == 0 || size < tgtInitParam_G.phyDevMinCapacityInLbs) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device is too small %lx\n", size);
        return MOS_RC__DEV_SIZE_TOO_SMALL;
    }
    // The maximum is configured in units of 2097152 LBs, which is 1 GiB at 512 bytes each: a
    // setting of 4 allows up to 8388608 LBs, that size included.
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
    StmpScratch buf(1, TRUE);
    if (file_Read(pDev->pFile, buf.get(), nullptr, PHY_DEV__COUNTERS_OFFSET, 1, FILE_IO_TYPE__GENERAL, TRUE, 0, 0,
                  kPhyDevNoRdFlags) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Can't read the hardened scan counters from %s\n",
                  phyDev_PathOf(pDev));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    PhyDevScanCounters counters;
    // Only the record at the start of the LB is used. It is copied out because the scratch buffer
    // is gone when the method returns.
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
    // Granularity and device size must be in place before phyDev_BuildOffsetsOnDev runs, since it
    // derives the whole layout from them.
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
        // Starts at LB 0 and ends where the active bitmap begins, so an old header and old maps go
        // first. The bitmaps lie behind this range and are left to phyDevDbm_Init, which is told
        // that the device is new.
        if (file_WriteZero(pDev->pFile, 0, PHY_DEV__BM_OFFSET, FILE_IO_TYPE__GENERAL, kPhyDevNoZeFlags) !=
            MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Io error %s, size %u\n", phyDev_PathOf(pDev),
                      (UINT32)PHY_DEV__BM_OFFSET);
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    phyDev_FormatStepDone(PHY_DEV_FORMAT_STEP__ZERO_MD);
    PhyDevStepTimer timer(pProgress, &AddDevProgress::zeroPadDevHdr, "Zero end pad");
    // The subtraction cannot wrap: phyDev_BuildHeader has run for this size, and the layout code
    // asserted room for the metadata and the pad.
    if (file_WriteZero(pDev->pFile, size - PHY_DEV__PAD_AT_THE_END, PHY_DEV__PAD_AT_THE_END, FILE_IO_TYPE__GENERAL,
                       kPhyDevNoZeFlags) != MOS_RC__SUCCESS) {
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
        // Writes one LB of the buffer to a place outside the regions in use, so a device that
        // cannot be written is refused before any of its state is loaded. The header read below
        // then overwrites the buffer.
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
    // A different granularity is only traced. The value on the device stays in the header, and the
    // logs are made with the fixed granularity anyway.
    if (pHeader->devOffsets.dirtyGranularity != dirtyGranularity) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Device granularity ignored ,dirty granularity: on dev %u requested %u\n",
                  pHeader->devOffsets.dirtyGranularity, dirtyGranularity);
    }
    // Printed ahead of the check, so that the trace shows the full layout of a device that is then
    // refused.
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
    // The buffer already holds the header built for this request. The device's own copy is read
    // into a separate structure so that the two can be merged.
    PhyDevHeader *pHeader = (PhyDevHeader *)pIoBuffer;
    PhyDevHeader onDevice;
    if (phyDev_ReadHeader(pDev, &onDevice) == MOS_RC__SUCCESS && phyDev_HasSignature(&onDevice)) {
        phyDev_SetMemDrlFlag(pHeader, (onDevice.flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0);
        pHeader->type = onDevice.type;
    }
    // A failed write is traced but does not stop the bring-up: phyDev_ReadKnownHeader reads the
    // header back next and judges what the device really holds.
    Mos_RC fixRc = phyDev_WriteHeaderAligned(pDev, pIoBuffer);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Fix device header. rc=%u\n", fixRc);
}

// Steps 11 to 16 of a bring-up: the header in the buffer, the device's
// regions created or read, the bitmaps' mode, the header written last.
static Mos_RC phyDev_BringUpRegions(PhyDev *pDev, void *pIoBuffer, UINT64 size, UINT32 dirtyGranularity,
                                    UINT64 tgtId, UINT64 devId, BOOL bMemDrl, BOOL bNew, AddDevProgress *pProgress,
                                    UINT32 scanBWLimitKb)
{
    // pHeader is a view of pIoBuffer, not a copy. For a known device the header read below
    // replaces whatever was built here, so all later steps work from what the device recorded.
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
    // The logs are opened in the mode the header records, since that is where their bits are now.
    // For a new device the flag was built from bMemDrl, so the mode change below does not happen.
    BOOL bHeaderMemDrl = (pHeader->flags & PHY_DEV_HDR_FLAG__MEM_DRL) != 0;
    if (phyDev_InitInternal(pDev, &offsets, pProgress, devId, bHeaderMemDrl, bNew, scanBWLimitKb) !=
        MOS_RC__SUCCESS) {
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    if ((bMemDrl != FALSE) != bHeaderMemDrl) {
        // The flag must be set in the buffer first: phyDev_ChangeBmWorkMode sets it in
        // pDev->header itself, but what it writes to the device is the header passed in.
        phyDev_SetMemDrlFlag(pHeader, bMemDrl);
        if (phyDev_ChangeBmWorkMode(pDev, devId, bMemDrl, pHeader) != MOS_RC__SUCCESS) {
            return MOS_RC__TGT_ADD_DEV_IO_ERROR;
        }
    }
    // A known device gets here only when its type was never recorded; the probe then fills it in
    // and the header is written once more. Other known devices keep their header as read.
    if (bNew || pHeader->type == DEV_TYPE__NONE) {
        {
            StmpScratch probeBuf(PHY_DEV__PROBE_BUFFER_LBS, TRUE);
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
    // Rounds down to whole teeth; the odd LBs at the end of the device are not used. All later
    // size checks and the end pad work with this rounded value.
    UINT64 size = sizeInLbs / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS;
    Mos_RC rc = phyDev_CheckSize(size);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
              "DevInit: sizeInLbs=%lx, dirtyGranularity=%u, tgtId=%lx, devId=%lx, bDevZeroPadEnabled=%u, "
              "bChecksumEnabled=%u\n",
              sizeInLbs, dirtyGranularity, tgtId, devId, bDevZeroPadEnabled, bChecksumEnabled);
    // Up to this point pDev is untouched, so a refusal for size or partitions leaves the caller's
    // structure as it was.
    if (file_IsDiskPartitioned(pFile)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device partitioned\n");
        return MOS_RC__TGT_ADD_DEV_IS_PARTITIONED;
    }
    // Every field not set below relies on this zeroing: the created flags and bEnabled steer the
    // release, and a new device's scan counters stay at zero.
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
        // No map or log exists yet, so clearing the structure is all there is to undo.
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
    // Marks every slot as holding no test, so that zeroed memory is not taken for the result of
    // one.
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
    // The buffer now holds the header as it was last read or written. pDev->header is filled only
    // here, after success, so code that runs during the bring-up must use the buffer instead.
    memcpy(&pDev->header, pIoBuffer, sizeof(pDev->header));
    // The read cache hears of the device last, so no failure path has to take it out again.
    if (bUseCache) {
        rcache_AddDevice(cont_GetReadCache(pCont), devId, pCont->bReconfigInProgress);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC phyDev_Init(PhyDev *pDev, Cont *pCont, File *pFile, UINT64 sizeInLbs, UINT32 dirtyGranularity, UINT64 tgtId,
                   UINT64 devId, BOOL bMemDrl, BOOL bNew, const RudTgtThrottlingInfo *pThrottlingInfo,
                   BOOL bQaDevError, BOOL bDevZeroPadEnabled, BOOL bChecksumEnabled, MosFastlock_Base *pmDevFastlock,
                   struct _ContGlbBwc *pDevBwc, AddDevProgress *pProgress, BOOL bUseCache, UINT32 ramcacheWriteMode,
                   UINT32 scanBWLimitKb)
{
    // Gives phyDev_InitWithBuf the I/O buffer it needs. The buffer may go on return, because the
    // header has been copied into pDev by then.
    StmpScratch buf(PHY_DEV__HEADER_SIZE, TRUE);
    return phyDev_InitWithBuf(pDev, pCont, pFile, buf.get(), sizeInLbs, dirtyGranularity, tgtId, devId, bMemDrl,
                              bNew, pThrottlingInfo, bQaDevError, bDevZeroPadEnabled, bChecksumEnabled, pmDevFastlock,
                              pDevBwc, pProgress, bUseCache, ramcacheWriteMode, scanBWLimitKb);
}
