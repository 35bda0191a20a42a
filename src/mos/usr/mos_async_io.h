// Asynchronous disk I/O: one context over the kernel's native AIO through
// which all device I/O goes. Files and devices are opened in it for direct
// I/O; callers build requests and hand them over with a completion callback
// (or wait for them from a user-mode thread, with or without a time limit).
//
// Two levels of admission keep the kernel context from overflowing: a file
// has at most maxInflights requests in flight (MOS_ASYNC_IO__MAX_INFLIGHT by
// default), the context at most as many as its kernel context holds;
// requests beyond either wait in order. Reaper threads collect completions
// in batches, run the callbacks on their own thread, hand freed slots to
// waiting requests and submit them in batches. Requests that uthreads wait
// for at once are gathered per scheduler pool thread and go to the kernel in
// one call when that thread has nothing else to run; an idle pool thread
// collects completions itself while it watches for work, so that the
// uthreads they wake run there.
//
// Lock order: the context's lock and a file's lock are never held together,
// nor fileListLock and a file's lock; timedIoLock is taken alone.
#pragma once

#include "mit/mos_mit.h"
#include "mos_async_obj.h"
#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_async_io.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/mos_io.h"

#define MOS_ASYNC_IO__MAX_INFLIGHT 100
// Events reaped and requests submitted per system call.
#define MOS_ASYNC_IO__MAX_EVT_ON_STACK 20
// Longest wait of a reaper for events.
#define MOS_ASYNC_IO__REAPER_SLEEP_SECOND 1
// Buffers of the context's allocator are counted in blocks of this size.
#define MOS_ASYNC_IO__BLOCK_SIZE 512

typedef struct _MosAsyncIO_File MosAsyncIO_File, *PMosAsyncIO_File;
typedef struct _MosAsyncIO MosAsyncIO, *PMosAsyncIO;

typedef struct _MosAsyncIO_Req {
    MosAsyncObj callerCK;  // list node and completion callback (takes the request)
    MosAsyncIO_OsReq req;  // the kernel control block; its data is this request
    PMosAsyncIO_File pFile;
    int osRC;              // 0, or the positive errno of the completion
    UINT32 bytesIO;        // bytes transferred
    MosTicks_Cnt ioSubmitedTick; // submission to the kernel; 0 while not submitted
    MosTicks_Cnt ioTimeInTicks;  // duration, set by the synchronous completions
} MosAsyncIO_Req, *PMosAsyncIO_Req;

// A request whose completion runs a continuation task on the reaper.
typedef struct _MosAsyncIOReq_Mit {
    MosAsyncIO_Req req;
    PMosMit pMit;
} MosAsyncIOReq_Mit;

// A request a uthread waits for: the completion adds one unit to pSem.
typedef struct _MosAsyncIOReq_Sync {
    MosAsyncIO_Req req;
    MosUmt_Sem *pSem; // NULL once the completion has run or a timed waiter gave up
} MosAsyncIOReq_Sync;

// One request of a synchronous bulk; syncReq is filled by the operation.
typedef struct _MosAsyncIO_BulkReq {
    PMosAsyncIO_File pFile;
    UINT64 offset; // bytes
    void *pBuf;
    UINT32 size;   // bytes
    BOOL bWrite;
    MosAsyncIOReq_Sync syncReq;
} MosAsyncIO_BulkReq;

// The context's allocator of page-aligned, zeroed buffers of numBlocks
// blocks; NULL when none is available.
typedef void *(*PMosAsyncIO_MemAllocFunc)(void *pMemPool, UINT32 numBlocks);
typedef void (*PMosAsyncIO_MemFreeFunc)(void *pMemPool, void *pMem, UINT32 numBlocks);

struct _MosAsyncIO {
    MosAsyncIO_OS os; // first: the kernel context, its lock and the waiting requests
    MosObj obj;
    MosOsThrd *pReapers;
    GenericListAnchor files; // open files, in opening order
    MosFastlock_Base fileListLock;
    void *memPool;
    PMosAsyncIO_MemAllocFunc memAllocFunc;
    PMosAsyncIO_MemFreeFunc memFreeFunc;
    UINT32 inflights;    // requests handed to the kernel (context lock)
    UINT32 maxInflights; // the kernel context's size
    UINT32 thrdNum;      // reaper threads running
    UINT32 krnLowRsrc;   // submissions the kernel refused with EAGAIN (context lock)
    BOOL bDie;
};

struct _MosAsyncIO_File {
    PMosAsyncIO pAsyncIO;
    GenericListNode asyncIONode; // link in the context's files
    MosAsyncIO_FileOS os;
    MosObj obj;
    MosIO fd;
    MosFastlock_Base timedIoLock; // guards the hand-over of timed requests
    UINT32 inflights;             // file slots in use (file lock)
    UINT32 maxInflights;
    BOOL bAllowPartialIO;         // a short transfer still counts as success
    MosTicks_Cnt fileOpenStartTick; // set while the open call runs
    BOOL bSkipLongIoValidation;   // for the device layer's slow-I/O watchdog
    BOOL bClosing;
    UINT32 refCount; // atomic: 1 for the open handle, 1 per request from DoIO to the end of its completion
    CHAR_A *pPath;
};

typedef struct _MosAsyncIO_FileHandle {
    PMosAsyncIO_File pFile; // NULL once closed
} MosAsyncIO_FileHandle, *PMosAsyncIO_FileHandle;

typedef struct _MosAsyncIO_FileEnumContext {
    GenericListNode *pAsyncIoFileNode; // the next file to return
    PMosAsyncIO pAsyncIO;
} MosAsyncIO_FileEnumContext;

typedef struct _MosAsyncIO_InitParams {
    BOOL bDebugTimeouts; // fault injection: synchronous requests fail once deltaGoodIos have passed
    UINT32 deltaGoodIos;
    UINT32 millisTimeout; // how long each refused request waits first
} MosAsyncIO_InitParams;

#define MOS_ASYNC_IO__DEFAULT_GOOD_IOS 5000
#define MOS_ASYNC_IO__DEFAULT_TIMEOUT_MILLIS 15000

typedef struct _MosAsyncIO_Layer {
    MosObj_Type objType;
    MosObj_Type objFileType;
    MosAsyncIO_InitParams initParams;
    UINT32 goodIOs; // atomic: synchronous requests counted while fault injection is on
} MosAsyncIO_Layer;

// Debug-query records.
typedef struct _MosAsyncIO_Query {
    UINT32 bDie;
    UINT32 inflights;
    UINT32 maxInflights;
    UINT32 waiters;
    UINT32 thrdNum;
    UINT32 krnLowRsrc;
} MOS_PACKED MosAsyncIO_Query;
static_assert(sizeof(MosAsyncIO_Query) == 24);
static_assert(offsetof(MosAsyncIO_Query, waiters) == 12);
static_assert(offsetof(MosAsyncIO_Query, krnLowRsrc) == 20);

typedef struct _MosAsyncIOFile_Query {
    UINT32 inflights;
    UINT32 maxInflights;
    UINT32 waiters;
} MOS_PACKED MosAsyncIOFile_Query;
static_assert(sizeof(MosAsyncIOFile_Query) == 12);
static_assert(offsetof(MosAsyncIOFile_Query, waiters) == 8);

// ---- Layer and context ----------------------------------------------------

// Registers the debug-query types of contexts and files and keeps the
// fault-injection settings (NULL: off). MOS_RC__SUCCESS.
Mos_RC mosAsyncIOLayer_Create(const MosAsyncIO_InitParams *pInitParams);
void mosAsyncIOLayer_Destroy(void);

// A context of maxReq kernel requests with maxThrds reaper threads
// ("asyncio_reaper"); a non-native context gives every file a submitter
// thread. MOS_RC__SUCCESS; MOS_RC__NO_RESOURCES when the kernel context or
// the threads cannot be had, or the thread layer's code (nothing is left
// then).
Mos_RC mosAsyncIO_Create(PMosAsyncIO pAsyncIO, UINT32 maxReq, UINT32 maxThrds, BOOL bNativeAsync);
// Ends the reapers and the kernel context.
void mosAsyncIO_Destroy(PMosAsyncIO pAsyncIO);
// Binds the reapers in turn to the CPUs set among the first bitNum bits of
// pBitMask (CPU c: bit c % 8 of byte c / 8), starting over at the lowest
// when there are more reapers; nothing when none is set. The last failure's
// code, or MOS_RC__SUCCESS.
Mos_RC mosAsyncIO_BindToCpus(PMosAsyncIO pAsyncIO, const UINT8 *pBitMask, UINT32 bitNum);
// Raises every reaper's priority; the last failure's code, or MOS_RC__SUCCESS.
Mos_RC mosAsyncIO_RaiseThrdsPrio(PMosAsyncIO pAsyncIO);
// Requests waiting for a context slot.
UINT32 mosAsyncIO_WaitersNum(PMosAsyncIO pAsyncIO);

// The default allocator: page-aligned zeroed blocks (pMemPool unused).
void *mosAsyncIO_MemAllocFunc(void *pMemPool, UINT32 numBlocks);
void mosAsyncIO_MemFreeFunc(void *pMemPool, void *pMem, UINT32 numBlocks);

// ---- Files ----------------------------------------------------------------

// Opens pFileName for direct I/O in the context (created when asked) with
// at most maxInflight requests in flight (0: MOS_ASYNC_IO__MAX_INFLIGHT).
// With bAllowPartialIO a short transfer counts as success. MOS_RC__SUCCESS
// with *pFileHandle set; the open's code (file I/O) or the submitter's.
Mos_RC mosAsyncIO_OpenFileEx(PMosAsyncIO pAsyncIO, PMosAsyncIO_FileHandle pFileHandle, const CHAR_A *pFileName,
                             UINT32 maxInflight, BOOL bCreateFileIfNeeded, BOOL bAllowPartialIO);
// The same, without creation and without partial I/O.
Mos_RC mosAsyncIO_OpenFile(PMosAsyncIO pAsyncIO, PMosAsyncIO_FileHandle pFileHandle, const CHAR_A *pFileName,
                           UINT32 maxInflight);
// Marks the file closing and clears the handle; the file is closed by
// whoever drops its last reference (maybe a reaper after the last
// completion). No request may be started on it afterwards.
void mosAsyncIO_CloseFile(PMosAsyncIO_FileHandle pFileHandle);
// File I/O's reservation and flush on the file's descriptor.
Mos_RC mosAsyncIO_ExtendAndReserveFile(PMosAsyncIO_FileHandle pFileHandle, UINT64 size);
Mos_RC mosAsyncIO_Flush(PMosAsyncIO_FileHandle pFileHandle);
// A new per-file limit (0: MOS_ASYNC_IO__MAX_INFLIGHT), in force from the
// next admission.
void mosAsyncIO_SetFileMaxInflight(PMosAsyncIO_FileHandle pFileHandle, UINT32 maxInFlight);
// Requests waiting for a file slot / holding one.
UINT32 mosAsyncIOFile_WaitersNum(PMosAsyncIO_FileHandle pFileHandle);
UINT32 mosAsyncIOFile_InflightsNum(PMosAsyncIO_FileHandle pFileHandle);
// The path the file was opened with (owned by the file).
const CHAR_A *mosAsyncIOFile_GetPath(PMosAsyncIO_FileHandle pFileHandle);
void mosAsyncIOFile_SetSkipLongIoValidation(PMosAsyncIO_FileHandle pFileHandle, BOOL bSkip);
BOOL mosAsyncIOFile_ShouldSkipLongIoValidation(PMosAsyncIO_FileHandle pFileHandle);
// Milliseconds the oldest submitted request of the file has been in the
// kernel, or an open in progress if that is longer; 0 with neither.
UINT64 mosAsyncIo_GetLongestPendingIo(PMosAsyncIO_FileHandle pFileHandle);

// Walk over the open files in opening order. Start takes fileListLock,
// which finish releases; no file may be opened or closed in between by the
// walking thread. Next: MOS_RC__SUCCESS with the handle set, or
// MOS_RC__NO_MORE_ELEMENTS with a NULL handle.
void mos_StartAsyncIOFileEnum(MosAsyncIO_FileEnumContext *pEnumContext, PMosAsyncIO pAsyncIO);
Mos_RC mos_GetNextAsyncIOFile(MosAsyncIO_FileEnumContext *pEnumContext, PMosAsyncIO_FileHandle pFileHandle);
void mos_FinishAsyncIOFileEnum(MosAsyncIO_FileEnumContext *pEnumContext);

// ---- Requests -------------------------------------------------------------

// Prepares a read or write of size bytes at the byte offset (buffer, offset
// and size aligned for direct I/O) on a file that is not closing; pCK runs
// once on a reaper thread when it completes.
void mosAsyncIOReq_Init(PMosAsyncIO_Req pReq, PMosAsyncIO_File pFile, PMosAsyncObj_CK pCK, void *pBuf,
                        UINT64 offset, UINT32 size, BOOL bWrite);
// Hands a prepared request over: MOS_RC__PENDING. The request belongs to the
// layer until its callback runs.
Mos_RC mosAsyncIO_DoIO(PMosAsyncIO_Req pReq);
// The same for a request its issuer waits for at once: on a scheduler pool
// thread it may go to the kernel with others the thread's uthreads issue
// meanwhile, at the latest when the thread has nothing else to run.
Mos_RC mosAsyncIO_DoIOGathered(PMosAsyncIO_Req pReq);
// Prepares and hands over a read / a write of size (1 to the zero buffer's
// size) zero bytes; MOS_RC__PENDING.
Mos_RC mosAsyncIO_ReadAsync(PMosAsyncIO_Req pReq, PMosAsyncIO_FileHandle pFileHandle, PMosAsyncObj_CK pCK,
                            UINT64 offset, void *pBuf, UINT32 size);
Mos_RC mosAsyncIO_WriteZeroAsync(PMosAsyncIO_Req pReq, PMosAsyncIO_FileHandle pFileHandle, PMosAsyncObj_CK pCK,
                                 UINT64 offset, UINT32 size);
// As mosAsyncIOReq_Init, with a completion that runs pMit on the reaper
// with MOS_RC__SUCCESS or MOS_RC__ERROR (as mosAsyncIOReq_IsSuccess says).
void mosAsyncIO_InitMitReq(PMosMit pMit, MosAsyncIOReq_Mit *pReq, PMosAsyncIO_File pFile, void *pBuf, UINT64 offset,
                           UINT32 size, BOOL bWrite);
void mosAsyncIO_MitCK(MosAsyncObj *pAsyncObj);
// Inside a step of pMit: hands the prepared pReq (a MosAsyncIOReq_Mit *)
// over; the step continues with the completion's code.
#define MOS_ASYNC_IO__DO_IO_MIT(pReq) MOS_MIT__CALL_ASYNC_FUNC(mosAsyncIO_DoIO, &(pReq)->req)

// TRUE when the completed request moved every byte (or a part, on a file
// that allows it) without error.
BOOL mosAsyncIOReq_IsSuccess(PMosAsyncIO_Req pReq);

// ---- Waiting from a uthread -------------------------------------------------
// Only uthreads may call these. While fault injection is on, each call
// counts one synchronous request; once deltaGoodIos have been counted every
// later one waits millisTimeout and fails without I/O.

// Issues every request and sleeps until all have completed: MOS_RC__SUCCESS
// when all succeeded, else MOS_RC__ERROR (the first failure is traced);
// MOS_RC__TIMEOUT when refused by fault injection.
Mos_RC mosAsyncIO_DoIOSyncBulk(MosAsyncIO_BulkReq *pBulkReq, UINT32 numBulkReqs);
// One request through the bulk operation; the Ex form also gives the I/O's
// duration in ticks (pIoTimeInTicks may be NULL).
Mos_RC mosAsyncIO_DoIOSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size, BOOL bWrite);
Mos_RC mosAsyncIO_DoIOSyncEx(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size,
                             BOOL bWrite, MosTicks_Cnt *pIoTimeInTicks);
// size zero bytes from offset in pieces of at most the zero buffer's size,
// over the parts of the range that may hold data (holes of a regular file
// read as zeros already and are left as they are); the first failing
// piece's code. The duration is the pieces' sum.
Mos_RC mosAsyncIO_WriteZeroSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, UINT64 size,
                                MosTicks_Cnt *pIoTimeInTicks);
// One request waited for at most timeLimitInMillis through a private
// buffer: the caller's buffer is never handed to the kernel, so giving up
// leaves the request to finish on its own memory. MOS_RC__SUCCESS;
// MOS_RC__ERROR when it failed or the time ran out (the duration is then the
// limit); MOS_RC__TIMEOUT for a limit of 0; MOS_RC__NO_RESOURCES when the
// private memory cannot be had.
Mos_RC mosAsyncIO_DoIOTimedSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size,
                                BOOL bWrite, UINT64 timeLimitInMillis, MosTicks_Cnt *pIoTimeInTicks);
// Zeros within an overall time limit (MOS_TICKS__NO_DEADLINE_BUDGET: none,
// as mosAsyncIO_WriteZeroSync); MOS_RC__TIMEOUT when the budget is 0 or runs
// out before a piece, else the first failing piece's code.
Mos_RC mosAsyncIO_WriteZeroTimedSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, UINT64 size,
                                     UINT64 timeLimitInMillis, MosTicks_Cnt *pIoTimeInTicks);
// Completion callbacks of the waits (reaper threads).
void mosAsyncIO_SyncCK(MosAsyncObj *pAsyncObj);
void mosAsyncIO_TimedSyncCK(MosAsyncObj *pAsyncObj);

// ---- Internal to the two halves of the module -----------------------------

// The layer's record (its debug-query types).
MosAsyncIO_Layer *mosAsyncIOLayer_Get(void);
// Drops one reference of the file; the last one closes it.
void mosAsyncIO_FileRelease(PMosAsyncIO_File pFile);
