/*
 * Reads, writes and zeroes one device or file in 512-byte blocks, for real or simulated as the
 * init parameters choose. Synchronous calls fill one request record and pass it through a retry
 * loop, whose attempts check for refusal, do the I/O and keep the books; asynchronous calls share
 * one submit path. Open, reopen and close hold the close lock exclusively, while I/O needs it
 * shared. Errors and gaps gather in a state under its own lock, which decides on refusing later
 * I/O and feeds the health query. A probe tells flash from spindle by timing random reads.
 */
#include "file/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cont/cont_dev.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_blkdev.h"
#include "usr/mos_trace.h"

#define FILE__ERROR_LOCK_CLASS ((MosContentionId)3411)
#define FILE__LB_SIZE 512ULL
// Probe: reads, and the run that decides, and its speed limits.
#define FILE__PROBE_MAX_READS 50
#define FILE__PROBE_RUN_TO_DECIDE 6
#define FILE__PROBE_FAST_MICROS 500
#define FILE__PROBE_SLOW_MICROS 5000
// Both sizes are in 512-byte blocks, so a probe read covers 4 to 32 KiB.
#define FILE__PROBE_MIN_LBS 8
#define FILE__PROBE_MAX_LBS 64

namespace {

PFile_IoSeamFunc fileIoSeam_G = nullptr;
void *fileIoSeamCtx_G = nullptr;

// The names take the table's row order and the number column is dropped, so a row's position has
// to equal its number for file_IoTypeStr to find the right name.
const CHAR_A *const kIoTypeNames[FILE_IO_TYPE__COUNT] = {
#define FILE_IO_TYPE__NAME(name, number) #name,
    FILE_IO_TYPE__TABLE(FILE_IO_TYPE__NAME)
#undef FILE_IO_TYPE__NAME
};

// Holds the close lock shared (or exclusively) for a scope; a null handle
// holds nothing, for callers that hold it already.
class FileCloseLock {
public:
    FileCloseLock(File *pFile, BOOL bExclusive) : pFile_(pFile), bExclusive_(bExclusive)
    {
        if (pFile_ == nullptr) {
            return;
        }
        if (bExclusive_) {
            mosUmtRWLock_AcquireWriteLock(&pFile_->closeRwLock);
        } else {
            mosUmtRWLock_AcquireReadLock(&pFile_->closeRwLock);
        }
    }
    ~FileCloseLock()
    {
        if (pFile_ == nullptr) {
            return;
        }
        if (bExclusive_) {
            mosUmtRWLock_ReleaseWriteLock(&pFile_->closeRwLock);
        } else {
            mosUmtRWLock_ReleaseReadLock(&pFile_->closeRwLock);
        }
    }
    // A copy would release the same lock a second time.
    FileCloseLock(const FileCloseLock &) = delete;
    FileCloseLock &operator=(const FileCloseLock &) = delete;

private:
    File *pFile_;
    BOOL bExclusive_;
};

enum FileSyncKind { FILE_SYNC__WRITE, FILE_SYNC__READ, FILE_SYNC__ZERO };

// One synchronous operation as the attempts see it.
struct FileSyncIo {
    FileSyncKind kind;
    void *pBuff;
    // Written only by a read with bT10Dif set; file_WriteEx and file_WriteZero pass null.
    T10Dif *pDifBuf;
    UINT64 offsetInLbs;
    UINT64 sizeInLbs;
    UINT32 ioType;
    // Passes over the checks for earlier errors; a closed file is refused all the same.
    BOOL bIgnorePrevIoErr;
    BOOL bT10Dif;
    BOOL bTakeLock; // FALSE when the caller holds the close lock already
    BOOL bReportErrors; // a failed read is the device's read error
};

// The product needs 128 bits: at a tick rate of 1 GHz, ticks times 1000000 overflows 64 bits after
// about five hours of ticks. At 2 GHz, 3000000 ticks give 1500 microseconds.
UINT64 file_TicksToMicros(MosTicks_Cnt ticks)
{
    return (UINT64)((unsigned __int128)ticks * 1000000 / mosTicks_GetFreq());
}

} // namespace

// The context is stored before the function, because the I/O paths test only the function pointer
// and then pass the context along.
void file_SetIoSeam(PFile_IoSeamFunc pSeam, void *pCtx)
{
    fileIoSeamCtx_G = pCtx;
    fileIoSeam_G = pSeam;
}

const CHAR_A *file_IoTypeStr(UINT32 ioType)
{
    return ioType < FILE_IO_TYPE__COUNT ? kIoTypeNames[ioType] : "UNKNOWN";
}

// ---- Which I/O is real ------------------------------------------------------------

// An operation on the device at offsetInLbs touches the device.
static BOOL file_IsIoEnabled(const File *pFile, UINT64 offsetInLbs)
{
    // With only bPhyDevIoEnabledMd set, the start offset alone decides: an I/O that starts below
    // TGT_FILE__SIM_REAL_VOL_SIZE is real in full, even if it runs past that limit.
    return tgtInitParam_G.bPhyDevIoEnabled || pFile->bAlwaysEnableIo ||
           (tgtInitParam_G.bPhyDevIoEnabledMd && offsetInLbs < TGT_FILE__SIM_REAL_VOL_SIZE);
}

// Open, reopen, close, extend and the sector size: either key or the flag.
static BOOL file_IsIoEnabledForPath(const File *pFile)
{
    return tgtInitParam_G.bPhyDevIoEnabled || tgtInitParam_G.bPhyDevIoEnabledMd || pFile->bAlwaysEnableIo;
}

// Leaves out bPhyDevIoEnabledMd: in that mode the device is opened and partly used, yet its size
// is the simulated one.
static BOOL file_IsSizeReal(const File *pFile)
{
    return tgtInitParam_G.bPhyDevIoEnabled || pFile->bAlwaysEnableIo;
}

// ---- Life ---------------------------------------------------------------------------

void file_InitEx(File *pFile, struct _Cont *pCont, struct _ContDev *pDev, BOOL bAlwaysEnableIo, BOOL bAppendable)
{
    // Clearing comes first, as it would wipe the lock and counters set up below. Registration
    // comes last, so that file_Query meets a complete object.
    memset(pFile, 0, sizeof(*pFile));
    pFile->pCont = pCont;
    pFile->pContDev = pDev;
    pFile->bAlwaysEnableIo = bAlwaysEnableIo;
    pFile->bAppendable = bAppendable;
    mosUmtRWLock_Init(&pFile->closeRwLock);
    mosFastlock_Create(&pFile->ioErrorFastlock, FILE__ERROR_LOCK_CLASS);
    tgtBwc_Init(&pFile->readSizeBwc);
    tgtBwc_Init(&pFile->writeSizeBwc);
    tgtBwc_Init(&pFile->readLatencyBwc);
    tgtBwc_Init(&pFile->writeLatencyBwc);
    mosBWC_Create(&pFile->gapsBwc, TGT_FILE__GAPS_BWC);
    pFile->dbg.sampleGrn = (UINT32)file_TicksToMicros(mosTicks_GetCurrentTick());
    TGT_PROBO__REG_OBJ(fileObjType, &pFile->proboObj);
}

void file_Init(File *pFile, struct _Cont *pCont, struct _ContDev *pDev)
{
    file_InitEx(pFile, pCont, pDev, FALSE, FALSE);
}

// Unregisters first, so that file_Query no longer finds the object while its counters are taken
// down. A handle still open is closed here without the close lock, so no I/O may be running or
// start any more.
void file_Destroy(File *pFile)
{
    TGT_PROBO__UNREG_OBJ(fileObjType, &pFile->proboObj);
    if (pFile->mosDev.pFile != nullptr) {
        mosAsyncIO_CloseFile(&pFile->mosDev);
    }
    mosBWC_Destroy(&pFile->gapsBwc);
    tgtBwc_Destroy(&pFile->writeLatencyBwc);
    tgtBwc_Destroy(&pFile->readLatencyBwc);
    tgtBwc_Destroy(&pFile->writeSizeBwc);
    tgtBwc_Destroy(&pFile->readSizeBwc);
    mosFastlock_Destroy(&pFile->ioErrorFastlock);
    mosUmtRWLock_Destroy(&pFile->closeRwLock);
    memset(pFile, 0, sizeof(*pFile));
}

// A simulated device carries its size in its name: when all three numbers match, the third is the
// size in GB. Any other name leaves the stored size as it was. A name too long for the field is
// cut and still terminated.
void file_UpdateName(File *pFile, const CHAR_A *name)
{
    snprintf(pFile->name, sizeof(pFile->name), "%s", name);
    memcpy(pFile->dbg.name, pFile->name, sizeof(pFile->dbg.name));
    UINT32 a = 0;
    UINT32 b = 0;
    UINT32 sizeInGb = 0;
    if (sscanf(pFile->name, FILE__SIM_DEV_PATTERN, &a, &b, &sizeInGb) == 3) {
        pFile->dbg.fileSizeInLbs = (UINT64)sizeInGb * FILE__LBS_PER_GB;
    }
    pFile->dbg.bIsSimDev = strstr(pFile->name, FILE__SIM_DEV_MARK) != nullptr;
}

// The name is stored before anything can fail, so a failed open still shows under the new name.
// Without real I/O for this path, opening only sets the flag. Failures return before bOpen is set,
// and file_IsRefused turns away I/O while it is FALSE.
Mos_RC file_OpenEx(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO, BOOL bCreateFileIfNeeded,
                   BOOL bAllowPartialIO)
{
    FileCloseLock lock(pFile, TRUE);
    file_UpdateName(pFile, name);
    if (strncmp(name, FILE__REFUSED_PREFIX, strlen(FILE__REFUSED_PREFIX)) == 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Open error %s, %s\n", name, mosRC_GetStr(MOS_RC__ERROR));
        return MOS_RC__ERROR;
    }
    pFile->pAsyncIO = pAsyncIO;
    if (file_IsIoEnabledForPath(pFile)) {
        pFile->bMosOpenInProcess = TRUE;
        Mos_RC rc = mosAsyncIO_OpenFileEx(pAsyncIO, &pFile->mosDev, name, tgtPerfInitParam_G.maxReqPerAsyncFile,
                                          bCreateFileIfNeeded, bAllowPartialIO);
        pFile->bMosOpenInProcess = FALSE;
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Open error %s, %s\n", name, mosRC_GetStr(rc));
            return rc;
        }
    }
    pFile->bOpen = TRUE;
    return MOS_RC__SUCCESS;
}

Mos_RC file_Open(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO)
{
    return file_OpenEx(pFile, name, pAsyncIO, FALSE, FALSE);
}

// The old handle is closed before the new one is opened, so a failure leaves the file closed, with
// its former name and pAsyncIO. The error state is not reset here, in contrast to file_Close.
Mos_RC file_ReopenStart(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO)
{
    FileCloseLock lock(pFile, TRUE);
    if (file_IsIoEnabledForPath(pFile)) {
        if (pFile->mosDev.pFile != nullptr) {
            mosAsyncIO_CloseFile(&pFile->mosDev);
        }
        pFile->bOpen = FALSE;
        pFile->bMosOpenInProcess = TRUE;
        Mos_RC rc = mosAsyncIO_OpenFile(pAsyncIO, &pFile->mosDev, name, tgtPerfInitParam_G.maxReqPerAsyncFile);
        pFile->bMosOpenInProcess = FALSE;
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Open error %s, %s\n", name, mosRC_GetStr(rc));
            return rc;
        }
    }
    pFile->pAsyncIO = pAsyncIO;
    file_UpdateName(pFile, name);
    pFile->bOpen = TRUE;
    return MOS_RC__SUCCESS;
}

void file_Close(File *pFile)
{
    FileCloseLock lock(pFile, TRUE);
    if (file_IsIoEnabledForPath(pFile) && pFile->mosDev.pFile != nullptr) {
        mosAsyncIO_CloseFile(&pFile->mosDev);
    }
    pFile->bOpen = FALSE;
    // Wipes the error history with the handle. Without this, long-I/O errors or a failed I/O from
    // before would make file_IsRefused turn away I/O after the next open.
    MosFastlockGuard guard(&pFile->ioErrorFastlock);
    memset(&pFile->fileState, 0, sizeof(pFile->fileState));
    pFile->bHasIoFailed = FALSE;
}

// The stored size only grows: a request smaller than it leaves it as it is. It is updated for real
// files too, though file_GetSize reads it only for simulated sizes.
Mos_RC file_ExtendAndReserveFile(File *pFile, UINT64 sizeLbs)
{
    FileCloseLock lock(pFile, TRUE);
    if (file_IsIoEnabledForPath(pFile)) {
        Mos_RC rc = mosAsyncIO_ExtendAndReserveFile(&pFile->mosDev, sizeLbs * FILE__LB_SIZE);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    if (pFile->dbg.fileSizeInLbs < sizeLbs) {
        pFile->dbg.fileSizeInLbs = sizeLbs;
    }
    return MOS_RC__SUCCESS;
}

const CHAR_A *file_GetPath(File *pFile)
{
    return pFile->name;
}

// Copies a fixed FILE_QUERY__MAX_DEV_NAME_LEN bytes, whatever the length of the name, so pName
// needs that much room.
void file_CopyPath(File *pFile, CHAR_A *pName)
{
    memcpy(pName, pFile->name, FILE_QUERY__MAX_DEV_NAME_LEN);
}

UINT32 file_GetStructSize(void)
{
    return (UINT32)sizeof(File);
}

BOOL file_IsDiskPartitioned(File *pFile)
{
    return mos_IsDiskPartitioned(pFile->name);
}

void file_SetFileMaxInflight(File *pFile, UINT32 maxInFlight)
{
    mosAsyncIO_SetFileMaxInflight(&pFile->mosDev, maxInFlight);
}

// In blocks. A real file without a handle has size 0. A simulated one without a size takes the
// configured default on first use and keeps it, so later calls agree.
UINT64 file_GetSize(File *pFile)
{
    if (file_IsSizeReal(pFile)) {
        return pFile->mosDev.pFile != nullptr ? mosIO_GetSizeLb(&pFile->mosDev.pFile->fd) : 0;
    }
    if (pFile->dbg.fileSizeInLbs == 0) {
        pFile->dbg.fileSizeInLbs = tgtInitParam_G.phyDevSimulatedDevSizeInGb * FILE__LBS_PER_GB;
    }
    return pFile->dbg.fileSizeInLbs;
}

UINT64 file_GetSizeBytes(File *pFile)
{
    return file_GetSize(pFile) * FILE__LB_SIZE;
}

Mos_RC file_GetSectorSizeInBytes(File *pFile, UINT32 *pSectorSize)
{
    // Simulated and unopened files report 512 bytes and success.
    if (!file_IsIoEnabledForPath(pFile) || pFile->mosDev.pFile == nullptr) {
        *pSectorSize = (UINT32)FILE__LB_SIZE;
        return MOS_RC__SUCCESS;
    }
    return mosIO_GetSectorSizeInBytes(&pFile->mosDev.pFile->fd, pSectorSize);
}

// For callers that keep the file from being closed across several calls; the asynchronous calls
// then take a bLock of FALSE and rely on this hold. Each call needs its own file_UnLock.
void file_Lock(File *pFile)
{
    mosUmtRWLock_AcquireReadLock(&pFile->closeRwLock);
}

void file_UnLock(File *pFile)
{
    mosUmtRWLock_ReleaseReadLock(&pFile->closeRwLock);
}

// ---- Bookkeeping of one synchronous I/O -----------------------------------------------

static UINT32 file_PendingNow(File *pFile)
{
    // I/O held in the seam counts as pending beside the driver's waiting and in-flight requests,
    // so a seam that delays an I/O shows up like a slow device.
    const UINT32 held = __atomic_load_n(&pFile->seamHeldIos, __ATOMIC_ACQUIRE);
    if (pFile->mosDev.pFile == nullptr) {
        return held;
    }
    return held + mosAsyncIOFile_WaitersNum(&pFile->mosDev) + mosAsyncIOFile_InflightsNum(&pFile->mosDev);
}

void file_UpdateLastIoEndTick(File *pFile)
{
    pFile->lastIoEndTick = mosTicks_GetCurrentTick();
}

// A gap is the time in which the device finished nothing. Both the I/O and the gap must exceed the
// threshold: with 100 ms, an I/O of 120 ms ending 150 ms after the last one is a gap of 150, but
// if another ended 50 ms ago the device was still serving, and no gap is counted.
void file_CheckLongSuccessfulIo(File *pFile, UINT64 ioTimeInMillis, UINT32 pending)
{
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    UINT64 threshold = tgtInitParam_G.devLongSuccessfulIosTimeMs;
    if (pFile->lastIoEndTick != 0 && ioTimeInMillis > threshold && mosTicks_IsFirstBigger(now, pFile->lastIoEndTick)) {
        UINT64 gap = mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, pFile->lastIoEndTick));
        if (gap > threshold) {
            MosFastlockGuard guard(&pFile->ioErrorFastlock);
            RudTgt_FileState *pState = &pFile->fileState;
            pState->gapCount++;
            if (gap > pState->longestGapInMillis) {
                pState->longestGapInMillis = (UINT32)gap;
            }
            // Moves with each recorded gap; file_ClearDeviceStateGapCounters compares it to notice
            // a gap newer than the caller's copy.
            pState->updateGenNum++;
            pState->lastIoTimeInMillis = (UINT32)ioTimeInMillis;
            pState->inprogressIosCount = file_PendingNow(pFile);
            (void)mosBWC_EventOccurrence(&pFile->gapsBwc, (UINT32)gap, 1);
        }
    }
    pFile->lastIoEndTick = now;
    // Slow for its queue: longer than every I/O ahead of it taking the threshold.
    if (ioTimeInMillis > (UINT64)pending * threshold) {
        // With 3 pending, this I/O included, and a threshold of 100 ms, only a time above 300 ms
        // gets here.
        contDev_LongSuccessfulIoOscOccurrence(pFile->pContDev);
    }
}

// Books one finished device I/O. Success clears the long-error count of its own direction only,
// plus bHasIoFailed; a failure counts as long only above FILE__LONG_IO_THRESHOLD_IN_MS.
Mos_RC file_HandleIoDone(File *pFile, UINT64 ioTimeInMillis, UINT32 pending, Mos_RC rc, BOOL bWrite)
{
    if (rc == MOS_RC__SUCCESS) {
        {
            // Scoped so that the lock is free again before file_CheckLongSuccessfulIo, which takes
            // it itself.
            MosFastlockGuard guard(&pFile->ioErrorFastlock);
            if (bWrite) {
                pFile->fileState.longIoWriteErrorCount = 0;
            } else {
                pFile->fileState.longIoReadErrorCount = 0;
            }
        }
        pFile->bHasIoFailed = FALSE;
        file_CheckLongSuccessfulIo(pFile, ioTimeInMillis, pending);
        return MOS_RC__SUCCESS;
    }
    MosFastlockGuard guard(&pFile->ioErrorFastlock);
    RudTgt_FileState *pState = &pFile->fileState;
    if (ioTimeInMillis > FILE__LONG_IO_THRESHOLD_IN_MS) {
        contDev_LongIoOscOccurrence(pFile->pContDev);
        if (bWrite) {
            pState->longIoWriteErrorCount++;
        } else {
            pState->longIoReadErrorCount++;
        }
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Long IO. w: #%u R: %u detected (%lu ms)\n",
                  pState->longIoWriteErrorCount, pState->longIoReadErrorCount, (unsigned long)ioTimeInMillis);
    }
    if (bWrite) {
        pState->ioWriteErrorCount++;
    } else {
        pState->ioReadErrorCount++;
    }
    // Whatever the device returned, a timeout included, the caller gets this one code.
    return MOS_RC__IO_HARD_ERROR;
}

// Called once per attempt, so an operation that fails and then succeeds counts as two, one of them
// an error. Failed attempts add their size to the data total as well.
static void file_CountIo(File *pFile, UINT32 ioType, BOOL bWrite, UINT64 sizeInLbs, BOOL bError)
{
    MOS_ASSERT(ioType < FILE_IO_TYPE__COUNT);
    FileIoCounters *pCnt = &pFile->dbg.ioCounters[ioType];
    if (bWrite) {
        pCnt->writes++;
        pCnt->writeDataInLbs += sizeInLbs;
        pCnt->writeErrors += bError ? 1 : 0;
    } else {
        pCnt->reads++;
        pCnt->readDataInLbs += sizeInLbs;
        pCnt->readErrors += bError ? 1 : 0;
    }
}

static UINT32 file_LongIoErrors(File *pFile)
{
    MosFastlockGuard guard(&pFile->ioErrorFastlock);
    return pFile->fileState.longIoReadErrorCount + pFile->fileState.longIoWriteErrorCount;
}

// ---- Synchronous I/O ------------------------------------------------------------------

Mos_RC file_DoIOSyncEx(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size, BOOL bWrite,
                       MosTicks_Cnt *pIoTimeInTicks)
{
    // The thread's time budget picks the call: no deadline gives the untimed one, a used-up budget
    // returns TIMEOUT without touching the device, and anything else limits the I/O to what is
    // left.
    UINT64 budget = mosUmt_GetTimeLimitMilliBudget();
    if (budget == MOS_TICKS__NO_DEADLINE_BUDGET) {
        return mosAsyncIO_DoIOSyncEx(pFileHandle, offset, pBuf, size, bWrite, pIoTimeInTicks);
    }
    if (budget == 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Time budget exceeded on reading from %s\n",
                  mosAsyncIOFile_GetPath(pFileHandle));
        return MOS_RC__TIMEOUT;
    }
    return mosAsyncIO_DoIOTimedSync(pFileHandle, offset, pBuf, size, bWrite, budget, pIoTimeInTicks);
}

// A simulated attempt: only counted; reads give zeros with the guards of zeros.
static Mos_RC file_SimulatedAttempt(File *pFile, const FileSyncIo *pIo)
{
    BOOL bWrite = pIo->kind != FILE_SYNC__READ;
    if (bWrite) {
        // Checked against the simulated size, so an out-of-range write stops here even though no
        // data goes anywhere.
        MOS_ASSERT_DESC(pIo->offsetInLbs + pIo->sizeInLbs <= file_GetSize(pFile), "simulated write past the end");
    } else {
        memset(pIo->pBuff, 0, pIo->sizeInLbs * FILE__LB_SIZE);
        if (pIo->bT10Dif) {
            mosT10Dif_GenT10DIF(nullptr, pIo->pDifBuf, 0, 0, 0, (UINT32)pIo->sizeInLbs);
        }
    }
    file_CountIo(pFile, pIo->ioType, bWrite, pIo->sizeInLbs, FALSE);
    return MOS_RC__SUCCESS;
}

static BOOL file_IsRefused(File *pFile, const FileSyncIo *pIo)
{
    // Comes before the bIgnorePrevIoErr test, so that flag cannot get an I/O through to a closed
    // file.
    if (!pFile->bOpen) {
        return TRUE;
    }
    if (pIo->bIgnorePrevIoErr) {
        return FALSE;
    }
    // Both directions add up here: long read errors can refuse a write and the reverse. Refused
    // I/O does not reach the device and so cannot clear the state by succeeding; an I/O with
    // bIgnorePrevIoErr can, and so can file_Close.
    return file_LongIoErrors(pFile) >= FILE__NUM_OF_LONG_IO_ERROR_TO_DEV_ERROR || pFile->bHasIoFailed;
}

static void file_TraceIoError(File *pFile, const FileSyncIo *pIo)
{
    if (pIo->kind == FILE_SYNC__READ) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Read error from disk %lu, %u %s\n",
                  (unsigned long)pIo->offsetInLbs, (UINT32)pIo->sizeInLbs, pFile->name);
    } else {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Write error to disk %lu, %u %s\n",
                  (unsigned long)pIo->offsetInLbs, (UINT32)pIo->sizeInLbs, pFile->name);
    }
}

// The device I/O of one attempt (through the seam when one is in place).
static Mos_RC file_DeviceIo(File *pFile, const FileSyncIo *pIo)
{
    BOOL bWrite = pIo->kind != FILE_SYNC__READ;
    if (fileIoSeam_G != nullptr) {
        // The seam stands in for the device: an I/O it holds is in flight.
        __atomic_add_fetch(&pFile->seamHeldIos, 1, __ATOMIC_ACQ_REL);
        Mos_RC seamRc = fileIoSeam_G(fileIoSeamCtx_G, pFile, pIo->offsetInLbs, pIo->sizeInLbs, bWrite);
        __atomic_sub_fetch(&pFile->seamHeldIos, 1, __ATOMIC_ACQ_REL);
        // A seam error replaces the device I/O. On success the I/O still goes on to the device.
        if (seamRc != MOS_RC__SUCCESS) {
            return seamRc;
        }
    }
    UINT64 offset = pIo->offsetInLbs * FILE__LB_SIZE;
    UINT64 size = pIo->sizeInLbs * FILE__LB_SIZE;
    if (pIo->kind == FILE_SYNC__ZERO) {
        return mosAsyncIO_WriteZeroTimedSync(&pFile->mosDev, offset, size, mosUmt_GetTimeLimitMilliBudget(), nullptr);
    }
    // Reads and writes pass a 32-bit byte count, so the largest is 8388607 blocks; one more would
    // be 4 GiB. Zero-writes have returned above with a 64-bit size.
    MOS_ASSERT(size <= 0xFFFFFFFFULL);
    return file_DoIOSyncEx(&pFile->mosDev, offset, pIo->pBuff, (UINT32)size, bWrite, nullptr);
}

// One attempt; *pIoTimeInMillis receives how long the device took.
static Mos_RC file_SyncAttempt(File *pFile, const FileSyncIo *pIo, UINT64 *pIoTimeInMillis)
{
    // Held for one attempt only, so a waiting file_ReopenStart can run between two attempts, and
    // the second then uses the new handle.
    FileCloseLock lock(pIo->bTakeLock ? pFile : nullptr, FALSE);
    BOOL bWrite = pIo->kind != FILE_SYNC__READ;
    *pIoTimeInMillis = 0;
    if (!file_IsIoEnabled(pFile, pIo->offsetInLbs)) {
        return file_SimulatedAttempt(pFile, pIo);
    }
    if (file_IsRefused(pFile, pIo)) {
        file_CountIo(pFile, pIo->ioType, bWrite, pIo->sizeInLbs, TRUE);
        file_TraceIoError(pFile, pIo);
        return MOS_RC__IO_HARD_ERROR;
    }
    UINT32 pending = file_PendingNow(pFile);
    // With nothing pending the device was idle, not slow. Restarting the clock here keeps that
    // idle time from being counted as a gap when this I/O ends.
    if (pending == 0) {
        file_UpdateLastIoEndTick(pFile);
    }
    // An appendable file may grow by writing, so only the others are held to their size.
    if (bWrite && !pFile->bAppendable) {
        MOS_ASSERT_DESC(pIo->offsetInLbs + pIo->sizeInLbs <= file_GetSize(pFile), "write past the end");
    }
    MosTicks_Cnt start = mosTicks_GetCurrentTick();
    Mos_RC rc = file_DeviceIo(pFile, pIo);
    MosTicks_Cnt end = mosTicks_GetCurrentTick();
    // An end tick that is not later than the start counts as no time.
    MosTicks_Cnt elapsed = mosTicks_IsFirstBigger(end, start) ? mosTicks_DiffInTicks(end, start) : 0;
    *pIoTimeInMillis = elapsed == 0 ? 0 : mosTicks_TicksToMillis(elapsed);
    if (rc == MOS_RC__SUCCESS && pIo->kind == FILE_SYNC__READ && pIo->bT10Dif) {
        // The guards are computed from the data just read, after the clock stopped, so this work
        // is not booked as device latency.
        mosT10Dif_GenT10DIF(pIo->pBuff, pIo->pDifBuf, 0, 0, 0, (UINT32)pIo->sizeInLbs);
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_GEN_READ_FROM_DRIVE);
    }
    // Traced here because file_HandleIoDone replaces the device's own code below.
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "device I/O failed on %s: %s\n", pFile->name, mosRC_GetStr(rc));
    }
    // The pending count was taken before the I/O was submitted; the extra one stands for this I/O
    // itself.
    rc = file_HandleIoDone(pFile, *pIoTimeInMillis, pending + 1, rc, bWrite);
    TgtBwc *pLatency = bWrite ? &pFile->writeLatencyBwc : &pFile->readLatencyBwc;
    TgtBwc *pSize = bWrite ? &pFile->writeSizeBwc : &pFile->readSizeBwc;
    (void)tgtBWC_EventOccurrenceNoValidation(pLatency, (UINT32)file_TicksToMicros(elapsed), 1);
    (void)tgtBWC_EventOccurrenceNoValidation(pSize, (UINT32)pIo->sizeInLbs, 1);
    file_CountIo(pFile, pIo->ioType, bWrite, pIo->sizeInLbs, rc != MOS_RC__SUCCESS);
    if (rc != MOS_RC__SUCCESS) {
        file_TraceIoError(pFile, pIo);
    }
    return rc;
}

// Two attempts, none after one that took FILE__LONG_IO_LIMIT_FOR_RETRY_IN_MS
// or more (a device that slow would hold the caller for minutes).
static Mos_RC file_SyncIo(File *pFile, const FileSyncIo *pIo)
{
    Mos_RC rc = MOS_RC__IO_HARD_ERROR;
    for (UINT32 attempt = 0; attempt < NUM_OF_IO_RETRIES; attempt++) {
        UINT64 ioTimeInMillis = 0;
        rc = file_SyncAttempt(pFile, pIo, &ioTimeInMillis);
        if (rc == MOS_RC__SUCCESS) {
            return MOS_RC__SUCCESS;
        }
        // Measured per attempt, not in total. A refused attempt took 0 ms, so it does not end the
        // loop.
        if (ioTimeInMillis >= FILE__LONG_IO_LIMIT_FOR_RETRY_IN_MS) {
            break;
        }
    }
    // Set only after the last attempt. Set any earlier, it would make file_IsRefused turn away the
    // retry.
    pFile->bHasIoFailed = TRUE;
    if (pFile->pContDev != nullptr) {
        // Failed writes and zero-writes are reported whatever bReportErrors says; a failed read
        // only when its caller asked for it. A file without a device object reports nothing.
        if (pIo->kind != FILE_SYNC__READ) {
            contDev_UpdateDeviceError(pFile->pContDev, pFile->pCont, CONT_DEV_STATE__WRITE_ERROR);
        } else if (pIo->bReportErrors) {
            contDev_UpdateDeviceError(pFile->pContDev, pFile->pCont, CONT_DEV_STATE__READ_ERROR);
        }
    }
    return rc;
}

Mos_RC file_Write(File *pFile, void *pBuff, UINT64 offsetInLbs, UINT32 buffSizeLBs, UINT32 ioType, UINT64 combId,
                  UINT32 offsetInComb)
{
    return file_WriteEx(pFile, pBuff, offsetInLbs, buffSizeLBs, ioType, combId, offsetInComb, FALSE);
}

// The combId and offsetInComb values serve the trace only and do not affect where the data goes.
Mos_RC file_WriteEx(File *pFile, void *pBuff, UINT64 offsetInLbs, UINT32 buffSizeLBs, UINT32 ioType, UINT64 combId,
                    UINT32 offsetInComb, BOOL bIgnorePrevIoErr)
{
    if (tgtInitParam_G.bDitExtra) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "write %s lb %lu size %u comb %lx offset %u\n", pFile->name,
                  (unsigned long)offsetInLbs, buffSizeLBs, (unsigned long)combId, offsetInComb);
    }
    // Filled by position: the four flags at the end are ignore earlier errors, make guards, take
    // the lock and report errors. A swap among them would compile without a sign.
    FileSyncIo io = {FILE_SYNC__WRITE, pBuff, nullptr, offsetInLbs, buffSizeLBs, ioType, bIgnorePrevIoErr,
                     FALSE, TRUE, FALSE};
    return file_SyncIo(pFile, &io);
}

// A read of the probe or of the device layer.
static Mos_RC file_ReadIntrn(File *pFile, void *pBuff, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                             UINT32 ioType, RdIoFlags rdIoFlags, BOOL bTakeLock, BOOL bReportErrors)
{
    FileSyncIo io = {FILE_SYNC__READ,        pBuff, pDifBuf, offsetInLbs, sizeInLbs, ioType,
                     (BOOL)rdIoFlags.bIgnorePrevIoErr, (BOOL)rdIoFlags.bT10Dif, bTakeLock, bReportErrors};
    return file_SyncIo(pFile, &io);
}

Mos_RC file_Read(File *pFile, void *pBuff, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 ioType,
                 BOOL bReportErrors, UINT64 combId, UINT32 offsetInComb, RdIoFlags rdIoFlags)
{
    if (tgtInitParam_G.bDitExtra) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "read %s lb %lu size %u comb %lx offset %u\n", pFile->name,
                  (unsigned long)offsetInLbs, sizeInLbs, (unsigned long)combId, offsetInComb);
    }
    return file_ReadIntrn(pFile, pBuff, pDifBuf, offsetInLbs, sizeInLbs, ioType, rdIoFlags, TRUE, bReportErrors);
}

// The size is 64-bit, as zeroing sends no buffer; file_DeviceIo puts no 4 GiB limit on it.
Mos_RC file_WriteZero(File *pFile, UINT64 offsetInLbs, UINT64 buffSizeLBs, UINT32 ioType, WrZeIoFlags wrZeIoFlags)
{
    FileSyncIo io = {FILE_SYNC__ZERO, nullptr, nullptr, offsetInLbs, buffSizeLBs, ioType,
                     (BOOL)wrZeIoFlags.bIgnorePrevIoErr, FALSE, TRUE, FALSE};
    return file_SyncIo(pFile, &io);
}

// ---- Asynchronous I/O -------------------------------------------------------------------

enum FileAsyncKind { FILE_ASYNC__WRITE, FILE_ASYNC__READ, FILE_ASYNC__ZERO };

// Long-I/O errors that refuse a request: a write trusts neither direction, a
// read only its own, a zero-write only writes.
static UINT32 file_AsyncLongIoErrors(File *pFile, FileAsyncKind kind)
{
    MosFastlockGuard guard(&pFile->ioErrorFastlock);
    switch (kind) {
    case FILE_ASYNC__WRITE:
        return pFile->fileState.longIoReadErrorCount + pFile->fileState.longIoWriteErrorCount;
    case FILE_ASYNC__READ:
        return pFile->fileState.longIoReadErrorCount;
    case FILE_ASYNC__ZERO:
        return pFile->fileState.longIoWriteErrorCount;
    }
    // Reached only by a value outside the enum.
    return 0;
}

// Runs the completion in the caller, as a simulated device completes at once.
static void file_CompleteSimulated(PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff, UINT32 sizeInLbs,
                                   BOOL bRead)
{
    // Wipes the whole request, so anything the caller stored in it beforehand is gone when the
    // completion runs.
    memset(pReq, 0, sizeof(*pReq));
    mosAsyncObj_Init(&pReq->callerCK, pCK);
    pReq->bytesIO = (UINT32)(sizeInLbs * FILE__LB_SIZE);
    if (bRead) {
        memset(pBuff, 0, (size_t)sizeInLbs * FILE__LB_SIZE);
    }
    // Runs before the submitting call returns, and with the close lock still held shared when
    // bLock was set. A completion that closes the file from here would wait for its own caller.
    pCK(&pReq->callerCK);
}

// PENDING means that the completion has run or will run, simulated I/O included. With any other
// result it has not been called from here, and the caller still owns the failure.
static Mos_RC file_AsyncIo(File *pFile, FileAsyncKind kind, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff,
                           UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bLock, UINT32 ioType)
{
    BOOL bWrite = kind != FILE_ASYNC__READ;
    for (UINT32 attempt = 0; attempt < NUM_OF_IO_RETRIES; attempt++) {
        FileCloseLock lock(bLock ? pFile : nullptr, FALSE);
        if (!file_IsIoEnabled(pFile, offsetInLbs)) {
            file_CountIo(pFile, ioType, bWrite, sizeInLbs, FALSE);
            file_CompleteSimulated(pReq, pCK, pBuff, sizeInLbs, kind == FILE_ASYNC__READ);
            return MOS_RC__PENDING;
        }
        if (!pFile->bOpen || pFile->bHasIoFailed ||
            file_AsyncLongIoErrors(pFile, kind) >= FILE__NUM_OF_LONG_IO_ERROR_TO_DEV_ERROR) {
            // Only a refusal is retried, at once, and each round is counted as an error. The lock
            // is taken anew each time, so a reopen may slip in between and let the next round
            // pass.
            file_CountIo(pFile, ioType, bWrite, sizeInLbs, TRUE);
            continue;
        }
        MOS_ASSERT_DESC(!pFile->mosDev.pFile->bClosing, "asynchronous I/O on a file being closed");
        // Only writes and zero-writes go through the seam here; the synchronous path sends reads
        // through it too. A seam error returns without counting or submitting the I/O.
        if (bWrite && fileIoSeam_G != nullptr) {
            Mos_RC seamRc = fileIoSeam_G(fileIoSeamCtx_G, pFile, offsetInLbs, sizeInLbs, TRUE);
            if (seamRc != MOS_RC__SUCCESS) {
                return seamRc;
            }
        }
        if (bWrite && file_PendingNow(pFile) == 0) {
            file_UpdateLastIoEndTick(pFile);
        }
        // Booked as error-free at submission; a failure the device reports later is not added
        // here.
        file_CountIo(pFile, ioType, bWrite, sizeInLbs, FALSE);
        UINT64 offset = offsetInLbs * FILE__LB_SIZE;
        UINT32 size = (UINT32)(sizeInLbs * FILE__LB_SIZE);
        Mos_RC rc;
        if (kind == FILE_ASYNC__ZERO) {
            rc = mosAsyncIO_WriteZeroAsync(pReq, &pFile->mosDev, pCK, offset, size);
        } else {
            mosAsyncIOReq_Init(pReq, pFile->mosDev.pFile, pCK, pBuff, offset, size, bWrite);
            rc = mosAsyncIO_DoIO(pReq);
        }
        MOS_ASSERT_DESC(rc == MOS_RC__PENDING, "asynchronous submission not pending");
        return MOS_RC__PENDING;
    }
    // The device object would be told of a write error (writes and
    // zero-writes) or a read error here; that object is not built yet.
    return MOS_RC__IO_HARD_ERROR;
}

Mos_RC file_WriteAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff, UINT64 offsetInLbs,
                       UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType)
{
    return file_AsyncIo(pFile, FILE_ASYNC__WRITE, pReq, pCK, pBuff, offsetInLbs, buffSizeLBs, bLock, ioType);
}

Mos_RC file_ReadAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff, UINT64 offsetInLbs,
                      UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType)
{
    return file_AsyncIo(pFile, FILE_ASYNC__READ, pReq, pCK, pBuff, offsetInLbs, buffSizeLBs, bLock, ioType);
}

Mos_RC file_WriteZeroAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, UINT64 offsetInLbs,
                           UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType)
{
    return file_AsyncIo(pFile, FILE_ASYNC__ZERO, pReq, pCK, nullptr, offsetInLbs, buffSizeLBs, bLock, ioType);
}

// ---- Health -------------------------------------------------------------------------------

BOOL file_GetFileState(File *pFile, RudTgt_FileState *pFileState, UINT32 *pMillisInflight)
{
    // Without a handle there is no queue to ask, so the longest pending time is 0.
    UINT64 longestPending = pFile->mosDev.pFile != nullptr ? mosAsyncIo_GetLongestPendingIo(&pFile->mosDev) : 0;
    UINT64 pendingGap = 0;
    {
        MosFastlockGuard guard(&pFile->ioErrorFastlock);
        MosTicks_Cnt now = mosTicks_GetCurrentTick();
        // Something must be pending for the silence to count: with the last I/O ended 700 ms ago,
        // two waiting requests give a gap of 700, and an idle device gives 0.
        if (file_PendingNow(pFile) != 0 && pFile->lastIoEndTick != 0 &&
            mosTicks_IsFirstBigger(now, pFile->lastIoEndTick)) {
            pendingGap = mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, pFile->lastIoEndTick));
        }
        *pFileState = pFile->fileState;
        pFileState->pendingGapInMillis = (UINT32)pendingGap;
        pFileState->longestPendingIosInMillis = (UINT32)longestPending;
        MosBWC_QueryWindow window;
        memset(&window, 0, sizeof(window));
        BOOL bWindow = mosBWC_GetLastWindow(&pFile->gapsBwc, &window) == MOS_RC__SUCCESS;
        pFileState->lastGapWindow = window;
        // The alert needs a readable last window with at least the configured number of gaps, so
        // one long gap alone raises it only if that number is 1 or less.
        pFileState->bSlowDiskAlert = bWindow && window.numOccured >= tgtInitParam_G.devLongSuccessfulGapToNotify;
    }
    BOOL bLongPending = tgtInitParam_G.bTreatLongIoAsGap && longestPending > tgtInitParam_G.devLongIoToGapThreshold;
    // Reaching the lowest of the three limits is enough.
    BOOL bPendingGap = pendingGap >= tgtInitParam_G.devLongSuccessfulIosTimeMs ||
                       pendingGap >= tgtInitParam_G.devInflightLongIosLowThreas ||
                       pendingGap >= tgtInitParam_G.devInflightLongIosHighThreas;
    // Returns FALSE when there is nothing to report. By then *pFileState is filled, but
    // *pMillisInflight is not written.
    if (pFileState->longestGapInMillis == 0 && !bPendingGap && !bLongPending) {
        return FALSE;
    }
    if (pMillisInflight != nullptr) {
        // The larger of the two times is reported, with the longest pending I/O considered only
        // when it passed its own limit: a gap of 300 and a pending I/O of 900 give 900, or 300
        // when 900 is within that limit.
        UINT64 inflight = pendingGap;
        if (bLongPending && longestPending > inflight) {
            inflight = longestPending;
        }
        *pMillisInflight = (UINT32)inflight;
    }
    return TRUE;
}

void file_ClearDeviceStateGapCounters(File *pFile, UINT64 updateGenNum, BOOL bForce)
{
    MosFastlockGuard guard(&pFile->ioErrorFastlock);
    // A caller passes the number from the state it has read. If a newer gap came in since, the
    // numbers differ and the gap is kept for the next report, unless bForce is set. The gap count
    // and the error counts are not cleared in either case.
    if (updateGenNum == pFile->fileState.updateGenNum || bForce) {
        pFile->fileState.longestGapInMillis = 0;
        pFile->fileState.inprogressIosCount = 0;
        pFile->fileState.lastIoTimeInMillis = 0;
    }
}

// ---- Device-kind probe ---------------------------------------------------------------------

DevType file_GetDeviceType(File *pFile, void *pBuff, UINT32 bufferSizeInLbs)
{
    MOS_ASSERT(bufferSizeInLbs >= FILE__PROBE_MIN_LBS && bufferSizeInLbs <= FILE__PROBE_MAX_LBS);
    // Taken before the size is read, so the handle and the size the offsets are drawn from cannot
    // change during the probe.
    FileCloseLock lock(pFile, FALSE);
    UINT64 size = file_GetSize(pFile);
    MOS_ASSERT(bufferSizeInLbs <= size);
    UINT32 fastRun = 0;
    UINT32 slowRun = 0;
    RdIoFlags flags = {};
    for (UINT32 read = 0; read < FILE__PROBE_MAX_READS; read++) {
        // Scales a 31-bit random number to a start from 0 to size - bufferSizeInLbs. With 1000
        // blocks and reads of 8 the factor is 993, so the largest start is 992 and that read ends
        // exactly at block 999.
        UINT64 offset = ((UINT64)lrand48() * (size - bufferSizeInLbs + 1)) >> 31;
        MosTicks_Cnt start = mosTicks_GetCurrentTick();
        // The close lock is held for the whole probe, so the reads do not take it again.
        if (file_ReadIntrn(pFile, pBuff, nullptr, offset, bufferSizeInLbs, FILE_IO_TYPE__GENERAL, flags, FALSE, FALSE) !=
            MOS_RC__SUCCESS) {
            // One failed read, after its retries, ends the probe without an answer. The device
            // object is not told, as errors are not to be reported, but bHasIoFailed is set.
            return DEV_TYPE__NONE;
        }
        UINT64 micros = file_TicksToMicros(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start));
        // Times from 500 to 5000 microseconds leave both runs as they are. Five fast reads, one of
        // 2000 and another fast one therefore make six and mean flash, while a slow read in
        // between would start the count again.
        if (micros < FILE__PROBE_FAST_MICROS) {
            fastRun++;
            slowRun = 0;
        } else if (micros > FILE__PROBE_SLOW_MICROS) {
            slowRun++;
            fastRun = 0;
        }
        if (fastRun == FILE__PROBE_RUN_TO_DECIDE) {
            return DEV_TYPE__DATA_FLASH;
        }
        if (slowRun == FILE__PROBE_RUN_TO_DECIDE) {
            return DEV_TYPE__DATA_SPINDLE;
        }
    }
    // Mixed timings: no run reached six within the 50 reads.
    return DEV_TYPE__NONE;
}

void file_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The registry hands over the embedded proboObj, and the File around it is found by its
    // offset.
    File *pFile = MOS_START_OF_STRUCT(pObj, File, proboObj);
    FileQuery *pQuery = static_cast<FileQuery *>(pData);
    // The whole answer is cleared first, as the results of the window calls below are ignored.
    memset(pQuery, 0, sizeof(*pQuery));
    (void)tgtBwc_GetLastWindow(&pFile->readSizeBwc, &pQuery->readSizeBwc);
    (void)tgtBwc_GetLastWindow(&pFile->writeSizeBwc, &pQuery->writeSizeBwc);
    (void)tgtBwc_GetLastWindow(&pFile->readLatencyBwc, &pQuery->readLatencyBwc);
    (void)tgtBwc_GetLastWindow(&pFile->writeLatencyBwc, &pQuery->writeLatencyBwc);
    // A plain copy of the debug block, taken without a lock, so counters that running I/O is
    // changing may not match one another.
    pQuery->raw = pFile->dbg;
}
