// Asynchronous disk I/O: the layer, contexts, files and requests. Admission,
// submission and the reapers are in usr/linux/mos_async_io.cpp.
#include "usr/mos_async_io.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sched.h>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Opens files on an I/O context, prepares read and write requests for them and hands these to the
// OS part, whose completions end in a callback, a run of a Mit or the wake-up of a waiting
// uthread. The layer has to be created first, because contexts and files register themselves in
// the object types held by mosAsyncIOLayer_G. A file record is reached through a handle and lives
// by a reference count. Plain synchronous calls are asynchronous requests plus a semaphore on the
// caller's stack. Timed calls put the request and its data in private memory instead, so that a
// waiter can leave while its I/O is still in flight.
#define MOS_ASYNC_IO__FILE_LIST_LOCK_ID 52
#define MOS_ASYNC_IO__TIMED_LOCK_ID 53
#define MOS_ASYNC_IO__CTX_OBJ_NAME "asyncio"

static MosAsyncIO_Layer mosAsyncIOLayer_G;

static void *mosAsyncIO_ZeroSource(UINT32 *pZeroSize);

MosAsyncIO_Layer *mosAsyncIOLayer_Get(void)
{
    return &mosAsyncIOLayer_G;
}

// ---- Debug queries ----------------------------------------------------------

static void mosAsyncIO_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PMosAsyncIO pAsyncIO = MOS_START_OF_STRUCT(pObj, MosAsyncIO, obj);
    MosAsyncIO_Query *pQuery = static_cast<MosAsyncIO_Query *>(pData);
    // The lock makes the counters one consistent snapshot. bDie is loaded atomically all the same.
    MosFastlockGuard guard(&pAsyncIO->os.lock);
    pQuery->bDie = (UINT32)__atomic_load_n(&pAsyncIO->bDie, __ATOMIC_ACQUIRE);
    pQuery->inflights = pAsyncIO->inflights;
    pQuery->maxInflights = pAsyncIO->maxInflights;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pAsyncIO->os.waiters);
    pQuery->thrdNum = pAsyncIO->thrdNum;
    pQuery->krnLowRsrc = pAsyncIO->krnLowRsrc;
}

static void mosAsyncIOFile_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PMosAsyncIO_File pFile = MOS_START_OF_STRUCT(pObj, MosAsyncIO_File, obj);
    MosAsyncIOFile_Query *pQuery = static_cast<MosAsyncIOFile_Query *>(pData);
    MosFastlockGuard guard(&pFile->os.lock);
    pQuery->inflights = pFile->inflights;
    pQuery->maxInflights = pFile->maxInflights;
    pQuery->waiters = MOS_DLIST__GET_COUNT(&pFile->os.waiters);
}

// ---- Layer ------------------------------------------------------------------

Mos_RC mosAsyncIOLayer_Create(const MosAsyncIO_InitParams *pInitParams)
{
    // Clearing the whole layer also sets goodIOs back to 0, so fault injection starts counting
    // anew with each creation.
    memset(static_cast<void *>(&mosAsyncIOLayer_G), 0, sizeof(mosAsyncIOLayer_G));
    // The registered size must stay that of the struct the query callback casts pData to, since
    // the callback fills in its fields without a check. The same holds for the file type below.
    mosObjType_RegObjType(&mosAsyncIOLayer_G.objType, mosAsyncIO_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO,
                          sizeof(MosAsyncIO_Query));
    mosObjType_RegObjType(&mosAsyncIOLayer_G.objFileType, mosAsyncIOFile_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE, sizeof(MosAsyncIOFile_Query));
    if (pInitParams != nullptr) {
        mosAsyncIOLayer_G.initParams = *pInitParams;
    } else {
        // Without parameters fault injection is off, and the two defaults matter only once
        // bDebugTimeouts is set.
        mosAsyncIOLayer_G.initParams = {FALSE, MOS_ASYNC_IO__DEFAULT_GOOD_IOS, MOS_ASYNC_IO__DEFAULT_TIMEOUT_MILLIS};
    }
    return MOS_RC__SUCCESS;
}

void mosAsyncIOLayer_Destroy(void)
{
    mosObjType_UnregObjType(&mosAsyncIOLayer_G.objFileType);
    mosObjType_UnregObjType(&mosAsyncIOLayer_G.objType);
}

// ---- Context ----------------------------------------------------------------

void *mosAsyncIO_MemAllocFunc(void *pMemPool, UINT32 numBlocks)
{
    (void)pMemPool;
    // Widened before the multiplication, so that a large block count does not wrap at 32 bits.
    UINT64 size = (UINT64)numBlocks * MOS_ASYNC_IO__BLOCK_SIZE;
    void *pMem = mos_AllocPageAligned(size);
    if (pMem != nullptr) {
        // Callers get zeroed memory, and NULL rather than a partial block when the allocation
        // fails.
        memset(pMem, 0, size);
    }
    return pMem;
}

void mosAsyncIO_MemFreeFunc(void *pMemPool, void *pMem, UINT32 numBlocks)
{
    (void)pMemPool;
    (void)numBlocks;
    mos_FreePageAligned(pMem);
}

// Builds the part that does not depend on the OS, then lets mosAsyncIOOS_Create do the rest. When
// that fails, the list lock is the one thing undone here, and the context is not registered, so it
// must not be passed to mosAsyncIO_Destroy.
Mos_RC mosAsyncIO_Create(PMosAsyncIO pAsyncIO, UINT32 maxReq, UINT32 maxThrds, BOOL bNativeAsync)
{
    memset(static_cast<void *>(pAsyncIO), 0, sizeof(*pAsyncIO));
    MOS_DLIST__RESET_LIST(&pAsyncIO->files);
    mosFastlock_Create(&pAsyncIO->fileListLock, MOS_ASYNC_IO__FILE_LIST_LOCK_ID);
    // The default allocators ignore memPool, which the memset left NULL. Timed requests take their
    // memory through these two pointers, so they have to be replaced as a pair, together with
    // memPool.
    pAsyncIO->memAllocFunc = mosAsyncIO_MemAllocFunc;
    pAsyncIO->memFreeFunc = mosAsyncIO_MemFreeFunc;
    pAsyncIO->maxInflights = maxReq;
    pAsyncIO->os.bNativeAsync = bNativeAsync;
    Mos_RC rc = mosAsyncIOOS_Create(pAsyncIO, maxReq, maxThrds);
    if (rc != MOS_RC__SUCCESS) {
        mosFastlock_Destroy(&pAsyncIO->fileListLock);
        return rc;
    }
    mosObjType_RegObj(&mosAsyncIOLayer_G.objType, &pAsyncIO->obj, MOS_ASYNC_IO__CTX_OBJ_NAME);
    return MOS_RC__SUCCESS;
}

void mosAsyncIO_Destroy(PMosAsyncIO pAsyncIO)
{
    mosAsyncIOOS_Destroy(pAsyncIO);
    mosObjType_UnregObj(&mosAsyncIOLayer_G.objType, &pAsyncIO->obj);
    mosFastlock_Destroy(&pAsyncIO->fileListLock);
}

// The first CPU at or after `from` (cyclically) whose bit is set among the
// first bitNum; bitNum when none is.
static UINT32 mosAsyncIO_NextCpu(const UINT8 *pBitMask, UINT32 bitNum, UINT32 from)
{
    // With bits 0 and 2 set among 8, a start at 1 gives 2, and a start at 3 wraps round to 0. The
    // modulo also takes care of a start equal to bitNum, which occurs after the last CPU. A bitNum
    // of 0 skips the loop and returns 0, which again equals bitNum and means none.
    for (UINT32 i = 0; i < bitNum; i++) {
        UINT32 cpu = (from + i) % bitNum;
        if ((pBitMask[cpu / 8] >> (cpu % 8)) & 1) {
            return cpu;
        }
    }
    return bitNum;
}

// Deals the CPUs of the mask to the reapers in turn, starting again when there are more reapers
// than CPUs: bits 0 and 2 with three reapers give 0, 2, 0. An empty mask binds nothing and counts
// as success. A failed binding does not stop the others, and the code of the last failure is
// returned.
Mos_RC mosAsyncIO_BindToCpus(PMosAsyncIO pAsyncIO, const UINT8 *pBitMask, UINT32 bitNum)
{
    Mos_RC result = MOS_RC__SUCCESS;
    UINT32 cpu = mosAsyncIO_NextCpu(pBitMask, bitNum, 0);
    for (UINT32 i = 0; cpu < bitNum && i < pAsyncIO->thrdNum; i++) {
        MosOsThrd *pReaper = &pAsyncIO->pReapers[i];
        Mos_RC rc = mosOsThrd_BindToCpu(pReaper, cpu);
        if (rc == MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Successfully bound to CPU %d (pthread 0x%lx, TID %d).Total bits %d",
                      (int)cpu, (unsigned long)pReaper->nativeThrd, (int)pReaper->tid, (int)bitNum);
        } else {
            MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Failed to bind to CPU %d (pthread 0x%lx, TID %d).Total bits %d",
                      (int)cpu, (unsigned long)pReaper->nativeThrd, (int)pReaper->tid, (int)bitNum);
            result = rc;
        }
        cpu = mosAsyncIO_NextCpu(pBitMask, bitNum, cpu + 1);
    }
    return result;
}

Mos_RC mosAsyncIO_RaiseThrdsPrio(PMosAsyncIO pAsyncIO)
{
    // Every reaper is tried even after a failure, and the last failure is what the caller sees.
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < pAsyncIO->thrdNum; i++) {
        Mos_RC rc = mosOsThrd_SetHighPrio(&pAsyncIO->pReapers[i]);
        if (rc != MOS_RC__SUCCESS) {
            result = rc;
        }
    }
    return result;
}

UINT32 mosAsyncIO_WaitersNum(PMosAsyncIO pAsyncIO)
{
    // The count is exact only while the lock is held, so the caller gets a value that may already
    // be out of date.
    MosFastlockGuard guard(&pAsyncIO->os.lock);
    return MOS_DLIST__GET_COUNT(&pAsyncIO->os.waiters);
}

// ---- Files ------------------------------------------------------------------

static UINT32 mosAsyncIO_LimitOrDefault(UINT32 maxInflight)
{
    // A limit of 0 asks for the default, so it cannot be used to stop a file's I/O.
    return maxInflight != 0 ? maxInflight : MOS_ASYNC_IO__MAX_INFLIGHT;
}

static CHAR_A *mosAsyncIO_CopyPath(const CHAR_A *pFileName)
{
    size_t len = strlen(pFileName);
    // The extra byte holds the terminator, which the copy takes along. The copy frees the file
    // from the lifetime of the caller's string, and mosAsyncIO_CloseFileIntern releases it.
    CHAR_A *pPath = static_cast<CHAR_A *>(MOS_MEM_MALLOC(len + 1));
    memcpy(pPath, pFileName, len + 1);
    return pPath;
}

// Whoever looks at a file through a handle it does not own (a watchdog asking
// for the age of pending I/O) takes a reference under this lock, and the
// owner clears the handle under it before dropping the handle's reference:
// so a non-null handle seen under the lock always has a live record behind
// it. Process-wide because a handle names no context.
static std::mutex mosAsyncIOHandleLock_G;

static void mosAsyncIO_PublishHandle(PMosAsyncIO_FileHandle pFileHandle, PMosAsyncIO_File pFile)
{
    std::lock_guard<std::mutex> guard(mosAsyncIOHandleLock_G);
    pFileHandle->pFile = pFile;
}

// The file behind the handle with a reference taken, or NULL.
static PMosAsyncIO_File mosAsyncIO_HoldFile(const MosAsyncIO_FileHandle *pFileHandle)
{
    std::lock_guard<std::mutex> guard(mosAsyncIOHandleLock_G);
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    if (pFile != nullptr) {
        // Counting up inside the lock is what makes the reference valid: the owner has to clear
        // the handle under the same lock before it drops its own reference, so the count cannot be
        // 0 here. The caller must pair this with mosAsyncIO_FileRelease.
        __atomic_add_fetch(&pFile->refCount, 1, __ATOMIC_ACQ_REL);
    }
    return pFile;
}

// Undoes the first steps of an open that failed. Holders that took the file
// from the handle meanwhile only read it and let go at once.
static Mos_RC mosAsyncIO_OpenFailed(PMosAsyncIO_FileHandle pFileHandle, PMosAsyncIO_File pFile, Mos_RC rc)
{
    // Clearing the handle comes first: after that no new holder can appear, and the wait below has
    // an end.
    mosAsyncIO_PublishHandle(pFileHandle, nullptr);
    // Waits for 1, not 0, because the handle's own reference is never dropped on this path. A
    // holder's release therefore never reaches 0 and cannot start the full close of a file that
    // was only half opened.
    while (__atomic_load_n(&pFile->refCount, __ATOMIC_ACQUIRE) != 1) {
        sched_yield();
    }
    mosAsyncIOOS_FileDestroy(pFile);
    mos_MemFree(pFile);
    return rc;
}

// Opens in stages: the record, the handle, the OS file, the I/O side, and last the list and the
// object registration. A failure in the middle stages goes through mosAsyncIO_OpenFailed, which
// leaves the handle NULL. Nothing fails after mosAsyncIOOS_FileStart, so the list entry, the timed
// lock and the path need no undoing here.
Mos_RC mosAsyncIO_OpenFileEx(PMosAsyncIO pAsyncIO, PMosAsyncIO_FileHandle pFileHandle, const CHAR_A *pFileName,
                             UINT32 maxInflight, BOOL bCreateFileIfNeeded, BOOL bAllowPartialIO)
{
    PMosAsyncIO_File pFile = static_cast<PMosAsyncIO_File>(MOS_MEM_CALLOC(sizeof(MosAsyncIO_File)));
    pFile->pAsyncIO = pAsyncIO;
    pFile->fd = MosIO{-1, 0, 0};
    pFile->refCount = 1; // the handle's
    // Must come before the handle is published, because mosAsyncIo_GetLongestPendingIo takes the
    // file's os.lock as soon as it finds the record.
    mosAsyncIOOS_FileInit(pFile);
    // The handle shows the record while the open runs, so that a watchdog
    // sees how long an open hangs.
    mosAsyncIO_PublishHandle(pFileHandle, pFile);
    __atomic_store_n(&pFile->fileOpenStartTick, mosTicks_GetCurrentTick(), __ATOMIC_RELEASE);
    Mos_RC rc = mosIO_open(&pFile->fd, pFileName, bCreateFileIfNeeded, TRUE);
    // Back to 0, which mosAsyncIo_GetLongestPendingIo reads as no open in progress. It is cleared
    // on failure as well as on success.
    __atomic_store_n(&pFile->fileOpenStartTick, 0, __ATOMIC_RELEASE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_IO, "Failed to open IO file %s with rc %u", pFileName, (UINT32)rc);
        return mosAsyncIO_OpenFailed(pFileHandle, pFile, rc);
    }
    pFile->maxInflights = mosAsyncIO_LimitOrDefault(maxInflight);
    pFile->bAllowPartialIO = bAllowPartialIO;
    rc = mosAsyncIOOS_FileStart(pFile);
    if (rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_IO, "Failed to open AsyncIO file %s with rc %u", pFileName, (UINT32)rc);
        // The descriptor is open by now, and mosAsyncIO_OpenFailed does not close it.
        mosIO_close(&pFile->fd);
        return mosAsyncIO_OpenFailed(pFileHandle, pFile, rc);
    }
    pFile->pPath = mosAsyncIO_CopyPath(pFileName);
    {
        MosFastlockGuard guard(&pAsyncIO->fileListLock);
        MOS_DLIST__ADD_NODE_AT_TAIL(&pAsyncIO->files, &pFile->asyncIONode);
    }
    mosFastlock_Create(&pFile->timedIoLock, MOS_ASYNC_IO__TIMED_LOCK_ID);
    // The object is registered under pPath, so the string has to exist before this call and
    // outlive the registration.
    mosObjType_RegObj(&mosAsyncIOLayer_G.objFileType, &pFile->obj, pFile->pPath);
    return MOS_RC__SUCCESS;
}

Mos_RC mosAsyncIO_OpenFile(PMosAsyncIO pAsyncIO, PMosAsyncIO_FileHandle pFileHandle, const CHAR_A *pFileName,
                           UINT32 maxInflight)
{
    return mosAsyncIO_OpenFileEx(pAsyncIO, pFileHandle, pFileName, maxInflight, FALSE, FALSE);
}

static BOOL mosAsyncIOFile_hasWaitersOrInflights(PMosAsyncIO_File pFile)
{
    // Counts, waiting requests and the submitted list are looked at under one lock, so a request
    // moving from one to another is not missed between the checks.
    MosFastlockGuard guard(&pFile->os.lock);
    return pFile->inflights != 0 || !MOS_DLIST__IS_EMPTY(&pFile->os.waiters) ||
           !MOS_DLIST__IS_EMPTY(&pFile->os.submitted);
}

// Tears the file down once its last reference is gone. It leaves the context's list early, so that
// an enumeration no longer finds it. The path is freed only after the object is unregistered,
// since it serves as the object's name, and the record goes last because the steps before it still
// read it.
static void mosAsyncIO_CloseFileIntern(PMosAsyncIO_File pFile)
{
    MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Closing device path:%s", pFile->pPath);
    __atomic_store_n(&pFile->bSkipLongIoValidation, TRUE, __ATOMIC_RELEASE);
    {
        MosFastlockGuard guard(&pFile->pAsyncIO->fileListLock);
        MOS_DLIST__REMOVE_NODE(&pFile->pAsyncIO->files, &pFile->asyncIONode);
    }
    mosFastlock_Destroy(&pFile->timedIoLock);
    MOS_ASSERT(!mosAsyncIOFile_hasWaitersOrInflights(pFile));
    mosAsyncIOOS_FileDestroy(pFile);
    mosObjType_UnregObj(&mosAsyncIOLayer_G.objFileType, &pFile->obj);
    mosIO_close(&pFile->fd);
    mos_MemFree(pFile->pPath);
    mos_MemFree(pFile);
}

void mosAsyncIO_FileRelease(PMosAsyncIO_File pFile)
{
    // Whoever drops the last reference runs the close on its own thread, which may be a watchdog
    // that was looking at the file while the owner closed it. The record must not be touched after
    // this call.
    if (__atomic_sub_fetch(&pFile->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
        MOS_ASSERT(pFile->bClosing);
        mosAsyncIO_CloseFileIntern(pFile);
    }
}

void mosAsyncIO_CloseFile(PMosAsyncIO_FileHandle pFileHandle)
{
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    MOS_ASSERT(pFile != nullptr);
    // Set before the reference is dropped, because mosAsyncIO_FileRelease asserts it and
    // mosAsyncIOReq_Init refuses files that carry it.
    __atomic_store_n(&pFile->bClosing, TRUE, __ATOMIC_RELEASE);
    // The handle is NULL from here on even if the record lives longer, so closing the same handle
    // twice trips the assertion above.
    mosAsyncIO_PublishHandle(pFileHandle, nullptr);
    mosAsyncIO_FileRelease(pFile);
}

Mos_RC mosAsyncIO_ExtendAndReserveFile(PMosAsyncIO_FileHandle pFileHandle, UINT64 size)
{
    return mosIO_ExtendAndReserveFile(&pFileHandle->pFile->fd, size);
}

Mos_RC mosAsyncIO_Flush(PMosAsyncIO_FileHandle pFileHandle)
{
    return mosIO_flush(&pFileHandle->pFile->fd);
}

void mosAsyncIO_SetFileMaxInflight(PMosAsyncIO_FileHandle pFileHandle, UINT32 maxInFlight)
{
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    MosFastlockGuard guard(&pFile->os.lock);
    // A lowered limit only replaces the number: nothing here touches requests already in flight,
    // so inflights may stay above it for a while.
    pFile->maxInflights = mosAsyncIO_LimitOrDefault(maxInFlight);
    // A raised limit may free slots for requests the submitter holds back.
    if (pFile->os.pSubmitter != nullptr) {
        mosOSWCond_Signal(&pFile->os.pSubmitter->cond);
    }
}

UINT32 mosAsyncIOFile_WaitersNum(PMosAsyncIO_FileHandle pFileHandle)
{
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    MosFastlockGuard guard(&pFile->os.lock);
    return MOS_DLIST__GET_COUNT(&pFile->os.waiters);
}

UINT32 mosAsyncIOFile_InflightsNum(PMosAsyncIO_FileHandle pFileHandle)
{
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    MosFastlockGuard guard(&pFile->os.lock);
    return pFile->inflights;
}

const CHAR_A *mosAsyncIOFile_GetPath(PMosAsyncIO_FileHandle pFileHandle)
{
    // The string belongs to the file and is freed with it. It is NULL while the open is still
    // running, because the path is copied only after mosAsyncIOOS_FileStart succeeded.
    return pFileHandle->pFile->pPath;
}

void mosAsyncIOFile_SetSkipLongIoValidation(PMosAsyncIO_FileHandle pFileHandle, BOOL bSkip)
{
    __atomic_store_n(&pFileHandle->pFile->bSkipLongIoValidation, bSkip, __ATOMIC_RELEASE);
}

BOOL mosAsyncIOFile_ShouldSkipLongIoValidation(PMosAsyncIO_FileHandle pFileHandle)
{
    return __atomic_load_n(&pFileHandle->pFile->bSkipLongIoValidation, __ATOMIC_ACQUIRE);
}

// The age in milliseconds of a stamp taken at or before now; a stamp that is
// later than now (set by an open that started meanwhile) counts as no age.
static UINT64 mosAsyncIO_AgeMillis(MosTicks_Cnt now, MosTicks_Cnt stamp)
{
    return mosTicks_IsFirstBigger(stamp, now) ? 0 : mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, stamp));
}

// Returns the larger of two ages in milliseconds: that of the first request on the submitted list
// and that of an open still running. It returns 0 when the handle is empty or nothing is pending.
// A request submitted 300 ms ago and no open give 300. An open begun 5000 ms ago with no request
// gives 5000.
UINT64 mosAsyncIo_GetLongestPendingIo(PMosAsyncIO_FileHandle pFileHandle)
{
    PMosAsyncIO_File pFile = mosAsyncIO_HoldFile(pFileHandle);
    if (pFile == nullptr) {
        return 0;
    }
    // The open's stamp is read before the clock, so that an open that
    // stamps in between cannot lie in the future.
    const MosTicks_Cnt openStart = __atomic_load_n(&pFile->fileOpenStartTick, __ATOMIC_ACQUIRE);
    MosTicks_Cnt now;
    UINT64 longest = 0;
    BOOL bUsable = FALSE;
    {
        MosFastlockGuard guard(&pFile->os.lock);
        // Read under the lock: a request linked meanwhile was stamped before.
        now = mosTicks_GetCurrentTick();
        // Only the head of the list is examined, so the result is the longest wait only as long as
        // requests are linked in the order of their submission stamps.
        MosAsyncObj_Node *pOldest = MOS_DLIST__GET_FIRST(&pFile->os.submitted);
        if (pOldest != nullptr) {
            MosTicks_Cnt submitted = MOS_START_OF_STRUCT(pOldest, MosAsyncIO_Req, callerCK.node)->ioSubmitedTick;
            MOS_ASSERT(!mosTicks_IsFirstBigger(submitted, now));
            // mosAsyncIOReq_Init leaves the stamp at 0. Such a request has no age to report, and
            // it is counted in the diagnostics rather than shown as waiting since tick 0.
            if (submitted == 0) {
                mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_LONG_INFLIGHT_TICKS_NOT_SET);
            } else {
                longest = mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, submitted));
                bUsable = TRUE;
            }
        }
    }
    if (openStart != 0) {
        const UINT64 openAge = mosAsyncIO_AgeMillis(now, openStart);
        if (!bUsable || openAge >= longest) {
            longest = openAge;
        }
    }
    // Kept until here because the lock and the list belong to the record. If the owner closed the
    // file meanwhile, this release performs the close.
    mosAsyncIO_FileRelease(pFile);
    return longest;
}

void mos_StartAsyncIOFileEnum(MosAsyncIO_FileEnumContext *pEnumContext, PMosAsyncIO pAsyncIO)
{
    pEnumContext->pAsyncIO = pAsyncIO;
    // The lock stays held after return, until mos_FinishAsyncIOFileEnum. Files can neither join
    // nor leave the list meanwhile, and the loop must not open a file on this context or drop a
    // file's last reference, as both take the same lock.
    mosFastlock_Acquire(&pAsyncIO->fileListLock);
    pEnumContext->pAsyncIoFileNode = MOS_DLIST__GET_FIRST(&pAsyncIO->files);
}

Mos_RC mos_GetNextAsyncIOFile(MosAsyncIO_FileEnumContext *pEnumContext, PMosAsyncIO_FileHandle pFileHandle)
{
    GenericListNode *pNode = pEnumContext->pAsyncIoFileNode;
    if (pNode == nullptr) {
        pFileHandle->pFile = nullptr;
        return MOS_RC__NO_MORE_ELEMENTS;
    }
    pFileHandle->pFile = MOS_START_OF_STRUCT(pNode, MosAsyncIO_File, asyncIONode);
    // The successor is fetched now, so the context always holds the next file to hand out, or NULL
    // at the end. The handle filled in above carries no reference of its own and relies on the
    // enumeration's lock.
    pEnumContext->pAsyncIoFileNode = MOS_DLIST__GET_NEXT(pNode);
    return MOS_RC__SUCCESS;
}

void mos_FinishAsyncIOFileEnum(MosAsyncIO_FileEnumContext *pEnumContext)
{
    // Needed also after the enumeration ran to MOS_RC__NO_MORE_ELEMENTS, since reaching the end
    // does not release the lock.
    mosFastlock_Release(&pEnumContext->pAsyncIO->fileListLock);
}

// ---- Requests -----------------------------------------------------------------

void mosAsyncIOReq_Init(PMosAsyncIO_Req pReq, PMosAsyncIO_File pFile, PMosAsyncObj_CK pCK, void *pBuf,
                        UINT64 offset, UINT32 size, BOOL bWrite)
{
    MOS_ASSERT(!pFile->bClosing);
    mosAsyncObj_Init(&pReq->callerCK, pCK);
    mosAsyncIOOS_PrepReq(&pReq->req, pFile->fd.fd, pBuf, size, offset, bWrite);
    // Set after mosAsyncIOOS_PrepReq, so that the preparation cannot overwrite it. It leads from
    // the OS request back to this record.
    pReq->req.data = pReq;
    pReq->pFile = pFile;
    pReq->osRC = 0;
    pReq->bytesIO = 0;
    // A stamp of 0 means not submitted yet. Reusing a request without this reset would show its
    // previous age to mosAsyncIo_GetLongestPendingIo.
    pReq->ioSubmitedTick = 0;
    pReq->ioTimeInTicks = 0;
}

void mosAsyncIO_MitCK(MosAsyncObj *pAsyncObj)
{
    MosAsyncIOReq_Mit *pMitReq = MOS_START_OF_STRUCT(pAsyncObj, MosAsyncIOReq_Mit, req.callerCK);
    // The Mit learns only success or MOS_RC__ERROR. The OS code stays in the request's osRC.
    mosMit_Run(pMitReq->pMit, mosAsyncIOReq_IsSuccess(&pMitReq->req) ? MOS_RC__SUCCESS : MOS_RC__ERROR);
}

void mosAsyncIO_InitMitReq(PMosMit pMit, MosAsyncIOReq_Mit *pReq, PMosAsyncIO_File pFile, void *pBuf, UINT64 offset,
                           UINT32 size, BOOL bWrite)
{
    // Only prepares the request: the caller still has to submit it, and pMit must be set by then
    // because the completion reads it.
    mosAsyncIOReq_Init(&pReq->req, pFile, mosAsyncIO_MitCK, pBuf, offset, size, bWrite);
    pReq->pMit = pMit;
}

Mos_RC mosAsyncIO_ReadAsync(PMosAsyncIO_Req pReq, PMosAsyncIO_FileHandle pFileHandle, PMosAsyncObj_CK pCK,
                            UINT64 offset, void *pBuf, UINT32 size)
{
    mosAsyncIOReq_Init(pReq, pFileHandle->pFile, pCK, pBuf, offset, size, FALSE);
    Mos_RC rc = mosAsyncIO_DoIO(pReq);
    // Even a request that is going to fail is reported as pending here. Its outcome reaches the
    // callback, which asks mosAsyncIOReq_IsSuccess.
    MOS_ASSERT(rc == MOS_RC__PENDING);
    return rc;
}

Mos_RC mosAsyncIO_WriteZeroAsync(PMosAsyncIO_Req pReq, PMosAsyncIO_FileHandle pFileHandle, PMosAsyncObj_CK pCK,
                                 UINT64 offset, UINT32 size)
{
    UINT32 zeroSize = 0;
    void *pZero = mosAsyncIO_ZeroSource(&zeroSize);
    // One request covers the whole range, so it cannot be longer than the shared zero buffer.
    // Longer ranges need mosAsyncIO_WriteZeroSync, which splits them.
    MOS_ASSERT(size >= 1 && size <= zeroSize);
    mosAsyncIOReq_Init(pReq, pFileHandle->pFile, pCK, pZero, offset, size, TRUE);
    Mos_RC rc = mosAsyncIO_DoIO(pReq);
    MOS_ASSERT(rc == MOS_RC__PENDING);
    return rc;
}

BOOL mosAsyncIOReq_IsSuccess(PMosAsyncIO_Req pReq)
{
    if (pReq->osRC != 0) {
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Req failed with return code %u", (UINT32)pReq->osRC);
        return FALSE;
    }
    // A short transfer fails unless the file was opened with bAllowPartialIO: 512 of 4096 bytes
    // without an error is a failure on a normal file and a success on such a one.
    return pReq->bytesIO == mosAsyncIOOS_ReqSize(&pReq->req) || pReq->pFile->bAllowPartialIO ? TRUE : FALSE;
}

// ---- Waiting from a uthread ---------------------------------------------------

// Longest wait a semaphore takes in milliseconds (larger values name timer
// queues).
static UINT32 mosAsyncIO_WaitArg(UINT64 millis)
{
    return (UINT32)std::min<UINT64>(millis, MOS_UMT_COND__MAX_TIME_ARG);
}

// Fault injection: TRUE when this synchronous request is to be refused, after
// it has waited the configured time on pSem (which nobody signals).
static BOOL mosAsyncIO_InjectTimeout(MosUmt_Sem *pSem)
{
    const MosAsyncIO_InitParams *pParams = &mosAsyncIOLayer_G.initParams;
    if (!pParams->bDebugTimeouts) {
        return FALSE;
    }
    // Counts calls, not requests, so a bulk of many requests adds one. With deltaGoodIos at 3 the
    // calls that draw 0, 1 and 2 go through, and the one that draws 3 and those after it are
    // refused.
    UINT32 counted = __atomic_fetch_add(&mosAsyncIOLayer_G.goodIOs, 1, __ATOMIC_ACQ_REL);
    if (counted < pParams->deltaGoodIos) {
        return FALSE;
    }
    // A wait of 0 would be a wait without end.
    if (pParams->millisTimeout != 0) {
        (void)mosUmtSem_DecTimed(pSem, 1, mosAsyncIO_WaitArg(pParams->millisTimeout));
    }
    return TRUE;
}

void mosAsyncIO_SyncCK(MosAsyncObj *pAsyncObj)
{
    MosAsyncIOReq_Sync *pSyncReq = MOS_START_OF_STRUCT(pAsyncObj, MosAsyncIOReq_Sync, req.callerCK);
    // The duration is stored before the semaphore is raised. Afterwards the waiter may return, and
    // the request, often on its stack, may be gone.
    pSyncReq->req.ioTimeInTicks = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pSyncReq->req.ioSubmitedTick);
    mosUmtSem_Inc(pSyncReq->pSem, 1);
}

// Submits all requests with one shared semaphore and waits until each has completed. The requests
// and the buffers stay in use until then, so there is no early way out once the first is
// submitted. An injected refusal returns MOS_RC__TIMEOUT before any request is even initialised.
Mos_RC mosAsyncIO_DoIOSyncBulk(MosAsyncIO_BulkReq *pBulkReq, UINT32 numBulkReqs)
{
    MOS_ASSERT(pBulkReq != nullptr);
    MOS_ASSERT(numBulkReqs != 0);
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    if (mosAsyncIO_InjectTimeout(&sem)) {
        mosUmtSem_Destroy(&sem);
        return MOS_RC__TIMEOUT;
    }
    for (UINT32 i = 0; i < numBulkReqs; i++) {
        MosAsyncIO_BulkReq *pBulk = &pBulkReq[i];
        mosAsyncIOReq_Init(&pBulk->syncReq.req, pBulk->pFile, mosAsyncIO_SyncCK, pBulk->pBuf, pBulk->offset,
                           pBulk->size, pBulk->bWrite);
        // Set between the initialisation and the submission, because the completion may run on
        // another thread as soon as the request is handed over.
        pBulk->syncReq.pSem = &sem;
        Mos_RC rc = mosAsyncIO_DoIOGathered(&pBulk->syncReq.req);
        MOS_ASSERT(rc == MOS_RC__PENDING);
    }
    // Only the first request's context is asked to reap here, whatever files the others name.
    mosAsyncIOOS_ReapReady(pBulkReq[0].pFile->pAsyncIO);
    // Takes one count per request, so three requests need three completions. Failed requests count
    // too, and their results are examined only afterwards.
    Mos_RC rc = mosUmtSem_Dec(&sem, numBulkReqs);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    mosUmtSem_Destroy(&sem);
    for (UINT32 i = 0; i < numBulkReqs; i++) {
        MosAsyncIO_BulkReq *pBulk = &pBulkReq[i];
        if (!mosAsyncIOReq_IsSuccess(&pBulk->syncReq.req)) {
            MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "IO request %u of %u failed. offset: %lu size: %u bWrite: %u", i,
                      numBulkReqs, (unsigned long)pBulk->offset, pBulk->size, (UINT32)pBulk->bWrite);
            // The first failure in array order decides, and later requests are not looked at,
            // though they have completed as well. A caller that wants to know which ones failed
            // has to check each request itself.
            return MOS_RC__ERROR;
        }
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosAsyncIO_DoIOSyncEx(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size,
                             BOOL bWrite, MosTicks_Cnt *pIoTimeInTicks)
{
    // Zeroed so that the duration reads 0 when an injected refusal returns before the request was
    // set up.
    MosAsyncIO_BulkReq bulk = {};
    bulk.pFile = pFileHandle->pFile;
    bulk.offset = offset;
    bulk.pBuf = pBuf;
    bulk.size = size;
    bulk.bWrite = bWrite;
    Mos_RC rc = mosAsyncIO_DoIOSyncBulk(&bulk, 1);
    if (pIoTimeInTicks != nullptr) {
        *pIoTimeInTicks = bulk.syncReq.req.ioTimeInTicks;
    }
    return rc;
}

Mos_RC mosAsyncIO_DoIOSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size, BOOL bWrite)
{
    return mosAsyncIO_DoIOSyncEx(pFileHandle, offset, pBuf, size, bWrite, nullptr);
}

// The zero buffer as a write's source.
static void *mosAsyncIO_ZeroSource(UINT32 *pZeroSize)
{
    // The kernel only reads from the buffer of a write.
    void *pZero = const_cast<void *>(mosIOLayer_ZeroBufDetails(pZeroSize));
    MOS_ASSERT(pZero != nullptr);
    return pZero;
}

// Zeros in pieces of at most the zero buffer's size; piece(offset, pZero,
// writeSize, &ticks) writes one and answers its code, the first failure ends
// the write. The duration is the pieces' sum. Holes of a file read as zeros
// already and are skipped: only the parts that may hold data are written.
template <typename Piece>
static Mos_RC mosAsyncIO_WriteZeroPieces(PMosAsyncIO_File pFile, UINT64 offset, UINT64 size,
                                         MosTicks_Cnt *pIoTimeInTicks, Piece piece)
{
    UINT32 zeroSize = 0;
    void *pZero = mosAsyncIO_ZeroSource(&zeroSize);
    MosTicks_Cnt total = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    const UINT64 end = offset + size;
    UINT64 partFirst = 0;
    UINT64 partEnd = 0;
    // Each round asks for the next part with data at or after the end of the last one. If the
    // range is one hole, piece is never called and the result is success with a duration of 0. The
    // code is tested first, so no further part is looked up after a failure.
    for (UINT64 at = offset;
         rc == MOS_RC__SUCCESS && mosAsyncIOOS_NextDataPart(pFile, at, end, &partFirst, &partEnd); at = partEnd) {
        for (UINT64 pos = partFirst; pos < partEnd && rc == MOS_RC__SUCCESS;) {
            // With a zero buffer of 1 MiB, a part of 2.5 MiB is written as 1, 1 and 0.5 MiB.
            UINT32 writeSize = (UINT32)std::min<UINT64>(partEnd - pos, zeroSize);
            // Starts at 0 because a piece may fail without setting it, as the timed variant does
            // once its budget is used up.
            MosTicks_Cnt pieceTicks = 0;
            rc = piece(pos, pZero, writeSize, &pieceTicks);
            total += pieceTicks;
            pos += writeSize;
        }
    }
    if (pIoTimeInTicks != nullptr) {
        *pIoTimeInTicks = total;
    }
    return rc;
}

Mos_RC mosAsyncIO_WriteZeroSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, UINT64 size,
                                MosTicks_Cnt *pIoTimeInTicks)
{
    // Each piece is a full synchronous write, so pieces run one after another and never overlap.
    return mosAsyncIO_WriteZeroPieces(
        pFileHandle->pFile, offset, size, pIoTimeInTicks, [&](UINT64 pieceOffset, void *pZero, UINT32 writeSize, MosTicks_Cnt *pTicks) {
            Mos_RC rc = mosAsyncIO_DoIOSyncEx(pFileHandle, pieceOffset, pZero, writeSize, TRUE, pTicks);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "mosAsyncIO_DoIOSync returned %s, offset = %lu, writeSize = %u",
                          MOS_RC__GET_STR(rc), (unsigned long)pieceOffset, writeSize);
            }
            return rc;
        });
}

// The record of a timed request: one block of the context's allocator,
// owned by the waiter until it gives up, then by the completion.
typedef struct _MosAsyncIO_TimedReq {
    // Its pSem doubles as the ownership flag under the file's timedIoLock: non-NULL while the
    // waiter waits and the I/O runs, NULL once either side has settled the matter.
    MosAsyncIOReq_Sync syncReq;
    void *pPrivBuf;
    UINT32 privBlocks;
} MosAsyncIO_TimedReq;
static_assert(sizeof(MosAsyncIO_TimedReq) <= MOS_ASYNC_IO__BLOCK_SIZE);

static void mosAsyncIO_FreeTimedReq(PMosAsyncIO pAsyncIO, MosAsyncIO_TimedReq *pTimed)
{
    // The buffer goes before the record, which holds its address and block count. A NULL buffer is
    // accepted, as mosAsyncIO_AllocTimedReq needs when only the record could be had.
    if (pTimed->pPrivBuf != nullptr) {
        pAsyncIO->memFreeFunc(pAsyncIO->memPool, pTimed->pPrivBuf, pTimed->privBlocks);
    }
    pAsyncIO->memFreeFunc(pAsyncIO->memPool, pTimed, 1);
}

void mosAsyncIO_TimedSyncCK(MosAsyncObj *pAsyncObj)
{
    MosAsyncIO_TimedReq *pTimed = MOS_START_OF_STRUCT(pAsyncObj, MosAsyncIO_TimedReq, syncReq.req.callerCK);
    // Copied out because the record may be freed by the waiter as soon as the lock below is
    // released.
    PMosAsyncIO_File pFile = pTimed->syncReq.req.pFile;
    pTimed->syncReq.req.ioTimeInTicks =
        mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pTimed->syncReq.req.ioSubmitedTick);
    BOOL bWaiterGone;
    {
        // The waiter decides under the same lock whether it gives up; its
        // semaphore is touched only while it still waits.
        MosFastlockGuard guard(&pFile->timedIoLock);
        bWaiterGone = pTimed->syncReq.pSem == nullptr;
        if (!bWaiterGone) {
            // Raised inside the lock: the woken waiter must take the lock before it destroys the
            // semaphore, so it cannot do so while this call is still using it.
            mosUmtSem_Inc(pTimed->syncReq.pSem, 1);
            // Tells a waiter whose time ran out at this very moment that the completion came
            // first, so it takes the result instead of giving up.
            pTimed->syncReq.pSem = nullptr;
        }
    }
    if (bWaiterGone) {
        mosAsyncIO_FreeTimedReq(pFile->pAsyncIO, pTimed);
    }
}

// Private memory of a timed request: its record and a buffer of size bytes
// rounded up to whole blocks. NULL when either cannot be had.
static MosAsyncIO_TimedReq *mosAsyncIO_AllocTimedReq(PMosAsyncIO pAsyncIO, UINT32 size)
{
    MosAsyncIO_TimedReq *pTimed = static_cast<MosAsyncIO_TimedReq *>(pAsyncIO->memAllocFunc(pAsyncIO->memPool, 1));
    if (pTimed == nullptr) {
        return nullptr;
    }
    // With blocks of 512 bytes, a size of 512 takes one block and 513 takes two. The count is kept
    // because the free function wants it back.
    pTimed->privBlocks = (size + MOS_ASYNC_IO__BLOCK_SIZE - 1) / MOS_ASYNC_IO__BLOCK_SIZE;
    pTimed->pPrivBuf = pAsyncIO->memAllocFunc(pAsyncIO->memPool, pTimed->privBlocks);
    if (pTimed->pPrivBuf == nullptr) {
        mosAsyncIO_FreeTimedReq(pAsyncIO, pTimed);
        return nullptr;
    }
    return pTimed;
}

// Runs one request on a private copy of the data and waits at most the limit. Giving up yields
// MOS_RC__ERROR with the limit as the duration, and so does an injected refusal. MOS_RC__TIMEOUT
// is returned only for a limit of 0, before anything is allocated and without setting the
// duration.
Mos_RC mosAsyncIO_DoIOTimedSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, void *pBuf, UINT32 size,
                                BOOL bWrite, UINT64 timeLimitInMillis, MosTicks_Cnt *pIoTimeInTicks)
{
    PMosAsyncIO_File pFile = pFileHandle->pFile;
    PMosAsyncIO pAsyncIO = pFile->pAsyncIO;
    MosTicks_Cnt limitTicks = mosTicks_MillisToTicks(std::min<UINT64>(timeLimitInMillis, 0xFFFFFFFFULL));
    MosTicks_Cnt ioTime = limitTicks;
    if (timeLimitInMillis == 0) {
        // A semaphore wait of 0 would never end.
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Time budget exceeded during IO to %s", pFile->pPath);
        return MOS_RC__TIMEOUT;
    }
    MosAsyncIO_TimedReq *pTimed = mosAsyncIO_AllocTimedReq(pAsyncIO, size);
    if (pTimed == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    if (bWrite) {
        // The write is fed from the copy, so the caller may reuse or free its buffer after a
        // give-up although the I/O still runs.
        memcpy(pTimed->pPrivBuf, pBuf, size);
    }
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    Mos_RC result;
    if (mosAsyncIO_InjectTimeout(&sem)) {
        result = MOS_RC__ERROR;
    } else {
        mosAsyncIOReq_Init(&pTimed->syncReq.req, pFile, mosAsyncIO_TimedSyncCK, pTimed->pPrivBuf, offset, size, bWrite);
        pTimed->syncReq.pSem = &sem;
        Mos_RC rc = mosAsyncIO_DoIO(&pTimed->syncReq.req);
        MOS_ASSERT(rc == MOS_RC__PENDING);
        mosAsyncIOOS_ReapReady(pAsyncIO);
        rc = mosUmtSem_DecTimed(&sem, 1, mosAsyncIO_WaitArg(timeLimitInMillis));
        BOOL bGaveUp = FALSE;
        {
            MosFastlockGuard guard(&pFile->timedIoLock);
            // Both conditions are needed. A timeout alone may have lost the race to the
            // completion, which then left pSem NULL, and the finished request is treated like any
            // other. Clearing pSem here passes the record on, and the completion frees it.
            if (rc == MOS_RC__TIMEOUT && pTimed->syncReq.pSem != nullptr) {
                MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "Time budget exceeded during IO to %s (Give-up on inflight IO)",
                          pFile->pPath);
                pTimed->syncReq.pSem = nullptr;
                bGaveUp = TRUE;
            }
        }
        if (bGaveUp) {
            // The record and the private buffer now belong to the completion.
            mosUmtSem_Destroy(&sem);
            if (pIoTimeInTicks != nullptr) {
                *pIoTimeInTicks = limitTicks;
            }
            // Leaves without freeing the record, which may already be gone by now.
            return MOS_RC__ERROR;
        }
        result = mosAsyncIOReq_IsSuccess(&pTimed->syncReq.req) ? MOS_RC__SUCCESS : MOS_RC__ERROR;
        if (result != MOS_RC__SUCCESS && rc == MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_IO, MOS_FREQ_LOW, "IO request failed. offset: %lu size: %u bWrite: %u",
                      (unsigned long)offset, size, (UINT32)bWrite);
        }
        ioTime = pTimed->syncReq.req.ioTimeInTicks;
        if (result == MOS_RC__SUCCESS && !bWrite) {
            // Data reaches the caller's buffer only after a successful read, and from this thread.
            // A late completion can thus never write into it.
            memcpy(pBuf, pTimed->pPrivBuf, size);
        }
    }
    // Reached when the completion is through with the record or when nothing was submitted, so
    // this side owns both and frees them.
    mosUmtSem_Destroy(&sem);
    mosAsyncIO_FreeTimedReq(pAsyncIO, pTimed);
    if (pIoTimeInTicks != nullptr) {
        *pIoTimeInTicks = ioTime;
    }
    return result;
}

Mos_RC mosAsyncIO_WriteZeroTimedSync(PMosAsyncIO_FileHandle pFileHandle, UINT64 offset, UINT64 size,
                                     UINT64 timeLimitInMillis, MosTicks_Cnt *pIoTimeInTicks)
{
    // An unlimited budget has its own path, without the private copies and the deadline
    // arithmetic.
    if (timeLimitInMillis == MOS_TICKS__NO_DEADLINE_BUDGET) {
        return mosAsyncIO_WriteZeroSync(pFileHandle, offset, size, pIoTimeInTicks);
    }
    const CHAR_A *pPath = pFileHandle->pFile->pPath;
    if (timeLimitInMillis == 0) {
        MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED, "Time budget exceeded during IO to %s", pPath);
        return MOS_RC__TIMEOUT;
    }
    // One deadline covers all pieces: with 100 ms in total and 30 ms spent on the first piece, the
    // second gets about 70.
    MosTicks_Cnt deadline = mosTicks_GetCurrentTick() +
                            mosTicks_MillisToTicks(std::min<UINT64>(timeLimitInMillis, 0xFFFFFFFFULL));
    return mosAsyncIO_WriteZeroPieces(
        pFileHandle->pFile, offset, size, pIoTimeInTicks, [&](UINT64 pieceOffset, void *pZero, UINT32 writeSize, MosTicks_Cnt *pTicks) {
            UINT64 budget = mosTicks_TimeLimitMilliBudget(deadline);
            if (budget == 0) {
                MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED,
                          "Time budget exceeded during IO to %s, offset = %lu, writeSize = %u", pPath,
                          (unsigned long)pieceOffset, writeSize);
                // Time that runs out between pieces gives MOS_RC__TIMEOUT, while a piece that
                // gives up on its own I/O gives MOS_RC__ERROR. Either ends the write, and the
                // pieces already written stay.
                return MOS_RC__TIMEOUT;
            }
            Mos_RC rc = mosAsyncIO_DoIOTimedSync(pFileHandle, pieceOffset, pZero, writeSize, TRUE, budget, pTicks);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_IO, MOS_FREQ_MED,
                          "mosAsyncIO_DoIOTimedSync returned %s, offset = %lu, writeSize = %u", MOS_RC__GET_STR(rc),
                          (unsigned long)pieceOffset, writeSize);
            }
            return rc;
        });
}
