// The data server's handle on one device path: a block device, or a
// preallocated file standing in for one. Every read and write of a device's
// metadata and user data goes through it. Over the runtime's asynchronous
// direct I/O it adds a close lock that keeps the path open while I/O runs, two
// attempts per synchronous I/O, refusal of I/O once a device has failed, a
// simulated mode that touches no device, per-kind counters, size and latency
// windows, and the detection of slow devices (gaps and long I/Os).
//
// Concurrency: any number of uthreads do I/O at once under the shared close
// lock; open, reopen, close and extend hold it exclusively. The error and gap
// fields change under ioErrorFastlock; the kind counters and bHasIoFailed are
// plain stores.
#pragma once

#include <cstddef>

#include "bwc/tgt_bwc.h"
#include "mos_bwc.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_t10dif.h"
#include "mos_types.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"

struct _Cont;
struct _ContDev;

#define NUM_OF_IO_RETRIES 2
#define FILE__LONG_IO_THRESHOLD_IN_MS 5000
#define FILE__NUM_OF_LONG_IO_ERROR_TO_DEV_ERROR 2
#define FILE__LONG_IO_LIMIT_FOR_RETRY_IN_MS (5 * FILE__LONG_IO_THRESHOLD_IN_MS)
#define NUM_OF_SEQ_LONG_SHORT_IOS 5
#define TGT_FILE__GAPS_BWC 30
// The metadata area at the start of a device (210 MiB), real even in
// simulated mode when the metadata key says so.
#define TGT_FILE__SIM_REAL_VOL_SIZE 430080
#define FILE_QUERY__MAX_DEV_NAME_LEN 64
// A name with this prefix is a device of the block-device client driver,
// never a data device.
#define FILE__REFUSED_PREFIX "/dev/lomix"
#define FILE__SIM_DEV_PATTERN "/tmp/mos_sim_dev_%u_%u_size_%u"
#define FILE__SIM_DEV_MARK "mos_sim_dev"
#define FILE__LBS_PER_GB 2097152ULL

#define FILE_IO_TYPE__TABLE(X) \
    X(GENERAL, 0)              \
    X(BM, 1)                   \
    X(COMB_MAP, 2)             \
    X(TOOTH_MAP, 3)            \
    X(IO, 4)

typedef enum FileIoType : UINT32 {
#define FILE_IO_TYPE__ENUMERATOR(name, number) FILE_IO_TYPE__##name = (number),
    FILE_IO_TYPE__TABLE(FILE_IO_TYPE__ENUMERATOR)
#undef FILE_IO_TYPE__ENUMERATOR
    FILE_IO_TYPE__COUNT = 5,
} FileIoType;

// The kind's name without its prefix, "UNKNOWN" out of range.
const CHAR_A *file_IoTypeStr(UINT32 ioType);
#define FILE_IO_TYPE__GET_STR(ioType) file_IoTypeStr(ioType)

// The device kind a probe decides (as the device header stores it).
typedef enum DevType : UINT32 {
    DEV_TYPE__NONE = 0,
    DEV_TYPE__FCACHE_FLASH = 1,
    DEV_TYPE__DATA_SPINDLE = 2,
    DEV_TYPE__DATA_FLASH = 3,
} DevType;


// A failed attempt counts in writes / reads and the data LBs as well as in
// the error counter.
typedef struct _FileIoCounters {
    UINT64 writes;
    UINT64 reads;
    UINT64 writeErrors;
    UINT64 readErrors;
    UINT64 writeDataInLbs;
    UINT64 readDataInLbs;
} MOS_PACKED FileIoCounters;
static_assert(sizeof(FileIoCounters) == 48);

typedef struct _FileQueryRaw {
    FileIoCounters ioCounters[FILE_IO_TYPE__COUNT];
    UINT64 fileSizeInLbs; // the simulated size
    CHAR_A name[FILE_QUERY__MAX_DEV_NAME_LEN];
    UINT32 sampleGrn;     // microsecond clock sample taken at initialisation
    BOOL bIsSimDev;
} MOS_PACKED FileQueryRaw;
static_assert(sizeof(FileQueryRaw) == 240 + 8 + 64 + 4 + 4);
static_assert(offsetof(FileQueryRaw, fileSizeInLbs) == 240);
static_assert(offsetof(FileQueryRaw, name) == 248);
static_assert(offsetof(FileQueryRaw, sampleGrn) == 312);
static_assert(offsetof(FileQueryRaw, bIsSimDev) == 316);

// The debug query's record.
typedef struct _FileQuery {
    MosBWC_QueryWindow readSizeBwc;
    MosBWC_QueryWindow writeSizeBwc;
    MosBWC_QueryWindow readLatencyBwc;
    MosBWC_QueryWindow writeLatencyBwc;
    FileQueryRaw raw;
} MOS_PACKED FileQuery;
static_assert(sizeof(FileQuery) == 80 + sizeof(FileQueryRaw));
static_assert(offsetof(FileQuery, raw) == 80);

// The device's health as the metadata manager receives it (80 bytes, little
// endian, inside the extended device-state record).
typedef struct _RudTgt_FileState {
    UINT64 updateGenNum; // generation of this state; echoed to clear it
    UINT32 longestGapInMillis;
    UINT32 pendingGapInMillis;
    UINT32 longestPendingIosInMillis;
    UINT32 gapCount;
    UINT32 inprogressIosCount;
    UINT32 lastIoTimeInMillis;
    UINT32 longIoReadErrorCount;
    UINT32 longIoWriteErrorCount;
    UINT32 ioReadErrorCount;
    UINT32 ioWriteErrorCount;
    BOOL bReadError;
    BOOL bWriteError;
    BOOL bSlowDiskAlert;
    MosBWC_QueryWindow lastGapWindow;
} MOS_PACKED RudTgt_FileState;
static_assert(sizeof(BOOL) == 4);
static_assert(sizeof(RudTgt_FileState) == 80);
static_assert(offsetof(RudTgt_FileState, longestGapInMillis) == 8);
static_assert(offsetof(RudTgt_FileState, pendingGapInMillis) == 12);
static_assert(offsetof(RudTgt_FileState, longestPendingIosInMillis) == 16);
static_assert(offsetof(RudTgt_FileState, gapCount) == 20);
static_assert(offsetof(RudTgt_FileState, inprogressIosCount) == 24);
static_assert(offsetof(RudTgt_FileState, lastIoTimeInMillis) == 28);
static_assert(offsetof(RudTgt_FileState, longIoReadErrorCount) == 32);
static_assert(offsetof(RudTgt_FileState, longIoWriteErrorCount) == 36);
static_assert(offsetof(RudTgt_FileState, ioReadErrorCount) == 40);
static_assert(offsetof(RudTgt_FileState, ioWriteErrorCount) == 44);
static_assert(offsetof(RudTgt_FileState, bReadError) == 48);
static_assert(offsetof(RudTgt_FileState, bWriteError) == 52);
static_assert(offsetof(RudTgt_FileState, bSlowDiskAlert) == 56);
static_assert(offsetof(RudTgt_FileState, lastGapWindow) == 60);

typedef struct _File {
    MosAsyncIO_FileHandle mosDev; // first: the File is the engine's file handle
    PMosAsyncIO pAsyncIO;
    MosUmt_RWLock closeRwLock;    // shared: I/O and file_Lock; exclusive: open, reopen, close, extend
    MosFastlock_Base ioErrorFastlock; // the error and gap fields of fileState
    FileQueryRaw dbg;
    MosObj proboObj;              // debug query (file_Query), from init to destroy
    BOOL bOpen;
    BOOL bMosOpenInProcess;       // only while an open call runs
    RudTgt_FileState fileState;   // the kept counters; the rest is filled per report
    BOOL bHasIoFailed;            // both attempts of a synchronous I/O failed
    TgtBwc readSizeBwc;           // LBs per I/O
    TgtBwc writeSizeBwc;
    TgtBwc readLatencyBwc;        // microseconds per I/O
    TgtBwc writeLatencyBwc;
    struct _Cont *pCont;
    struct _ContDev *pContDev;    // NULL for files that are not devices
    BOOL bAlwaysEnableIo;         // real I/O whatever the configuration says
    BOOL bAppendable;             // a write may reach past the current size
    MosTicks_Cnt lastIoEndTick;   // end of the last I/O, or start of one issued while none was pending
    MosBWC_Counter gapsBwc;       // 30-s windows: one event per gap, weight = gap in ms
    CHAR_A name[FILE_QUERY__MAX_DEV_NAME_LEN];
    UINT32 seamHeldIos;           // I/Os the test seam holds, counted as in flight
} File;
static_assert(offsetof(File, mosDev) == 0);

// ---- Test seam ---------------------------------------------------------------
// No slow or failing disk exists where the handle is tested: a seam consulted
// before every synchronous device I/O (reads, writes, zero-writes and the
// probe's reads) and every asynchronous write or zero-write submission may
// fail it without I/O (a refused submission returns the seam's code), or let
// time pass on the tick source to make it slow; while the seam holds an I/O
// it counts as pending. MOS_RC__SUCCESS lets the I/O reach the device.
typedef Mos_RC (*PFile_IoSeamFunc)(void *pCtx, File *pFile, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite);
// Puts the seam in place (NULL removes it); for tests only.
void file_SetIoSeam(PFile_IoSeamFunc pSeam, void *pCtx);

// ---- Life ---------------------------------------------------------------------

// Zeroes the handle, creates its locks, windows and 30-s gap counter and
// samples the microsecond clock.
void file_InitEx(File *pFile, struct _Cont *pCont, struct _ContDev *pDev, BOOL bAlwaysEnableIo, BOOL bAppendable);
void file_Init(File *pFile, struct _Cont *pCont, struct _ContDev *pDev);
// Destroys locks and counters and zeroes the handle (closed first).
void file_Destroy(File *pFile);

// Opens name for direct I/O on pAsyncIO (in simulated mode only records it):
// MOS_RC__SUCCESS; MOS_RC__ERROR for a "/dev/lomix" name; the engine's code.
Mos_RC file_OpenEx(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO, BOOL bCreateFileIfNeeded,
                   BOOL bAllowPartialIO);
Mos_RC file_Open(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO);
// Closes an open file and opens name instead: MOS_RC__SUCCESS, or the
// engine's code with the handle closed.
Mos_RC file_ReopenStart(File *pFile, const CHAR_A *name, PMosAsyncIO pAsyncIO);
// Closes; the state and the failed mark start over.
void file_Close(File *pFile);
// Grows and reserves the file to sizeLbs: MOS_RC__SUCCESS or the engine's code.
Mos_RC file_ExtendAndReserveFile(File *pFile, UINT64 sizeLbs);
// Records the path (at most 63 characters) and the simulated size it implies.
void file_UpdateName(File *pFile, const CHAR_A *name);
// The path (owned by the handle); a copy of FILE_QUERY__MAX_DEV_NAME_LEN bytes.
const CHAR_A *file_GetPath(File *pFile);
void file_CopyPath(File *pFile, CHAR_A *pName);
UINT32 file_GetStructSize(void);
BOOL file_IsDiskPartitioned(File *pFile);
void file_SetFileMaxInflight(File *pFile, UINT32 maxInFlight);

// The size in LBs / bytes: the engine's when real and open, 0 when real and
// closed, the simulated size otherwise.
UINT64 file_GetSize(File *pFile);
UINT64 file_GetSizeBytes(File *pFile);
// The logical sector size (512 in simulated mode).
Mos_RC file_GetSectorSizeInBytes(File *pFile, UINT32 *pSectorSize);

// The close lock, shared: the file is neither closed nor reopened meanwhile.
void file_Lock(File *pFile);
void file_UnLock(File *pFile);

// ---- Synchronous I/O (from uthreads) --------------------------------------------
// Each returns MOS_RC__SUCCESS or MOS_RC__IO_HARD_ERROR (the engine's own code
// is only traced); combId and offsetInComb feed traces.
Mos_RC file_Write(File *pFile, void *pBuff, UINT64 offsetInLbs, UINT32 buffSizeLBs, UINT32 ioType, UINT64 combId,
                  UINT32 offsetInComb);
// The same; bIgnorePrevIoErr lets the write reach a failed device (a repair
// of data its failed reads lost), refused only when the file is not open.
Mos_RC file_WriteEx(File *pFile, void *pBuff, UINT64 offsetInLbs, UINT32 buffSizeLBs, UINT32 ioType, UINT64 combId,
                    UINT32 offsetInComb, BOOL bIgnorePrevIoErr);
// bT10Dif fills pDifBuf with one guard per LB; bIgnorePrevIoErr lets the read
// reach a failed device; bReportErrors tells the device object of a failure.
Mos_RC file_Read(File *pFile, void *pBuff, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 ioType,
                 BOOL bReportErrors, UINT64 combId, UINT32 offsetInComb, RdIoFlags rdIoFlags);
Mos_RC file_WriteZero(File *pFile, UINT64 offsetInLbs, UINT64 buffSizeLBs, UINT32 ioType, WrZeIoFlags wrZeIoFlags);
// One I/O within the calling uthread's time budget: MOS_RC__TIMEOUT when it
// is spent, else the engine's code.
Mos_RC file_DoIOSyncEx(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size, BOOL bWrite,
                       MosTicks_Cnt *pIoTimeInTicks);

// ---- Asynchronous I/O ---------------------------------------------------------------
// Issue one request whose completion pCK receives: MOS_RC__PENDING, or
// MOS_RC__IO_HARD_ERROR when refused twice. In simulated mode the completion
// runs at once in the caller. bLock holds the close lock shared around the call.
Mos_RC file_WriteAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff, UINT64 offsetInLbs,
                       UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType);
Mos_RC file_ReadAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, void *pBuff, UINT64 offsetInLbs,
                      UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType);
Mos_RC file_WriteZeroAsync(File *pFile, PMosAsyncIO_Req pReq, PMosAsyncObj_CK pCK, UINT64 offsetInLbs,
                           UINT32 buffSizeLBs, BOOL bLock, UINT32 ioType);

// ---- Health ---------------------------------------------------------------------
// Copies the state for a report into *pFileState: TRUE when there is
// something to report (a gap, or a pending I/O beyond a threshold), with the
// in-flight time in *pMillisInflight when given.
BOOL file_GetFileState(File *pFile, RudTgt_FileState *pFileState, UINT32 *pMillisInflight);
// Forgets the reported gap when no new one came since updateGenNum was read
// (or bForce); gapCount stays.
void file_ClearDeviceStateGapCounters(File *pFile, UINT64 updateGenNum, BOOL bForce);
// Bookkeeping of one synchronous I/O: MOS_RC__SUCCESS, or MOS_RC__IO_HARD_ERROR
// for any failure.
Mos_RC file_HandleIoDone(File *pFile, UINT64 ioTimeInMillis, UINT32 pending, Mos_RC rc, BOOL bWrite);
void file_CheckLongSuccessfulIo(File *pFile, UINT64 ioTimeInMillis, UINT32 pending);
void file_UpdateLastIoEndTick(File *pFile);

// Probes the device kind with up to 50 random reads of bufferSizeInLbs (8..64,
// not above the size) into pBuff: DEV_TYPE__DATA_FLASH after six fast reads in
// a row, DEV_TYPE__DATA_SPINDLE after six slow ones, else DEV_TYPE__NONE.
DevType file_GetDeviceType(File *pFile, void *pBuff, UINT32 bufferSizeInLbs);

// The handle's debug-query callback (pObj: its proboObj; pData: a FileQuery).
void file_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
