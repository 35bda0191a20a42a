#include "usr/mos_cyclic_file.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_time.h"

#define MOS_CYCLIC_FILE__LAYER_LOCK_ID 40
// The '*' fill of a skipped ring tail is broken into lines of this length.
#define MOS_CYCLIC_FILE__SKIP_FILL_LINE_LEN 160
// Destroying a file waits for the writer to finish dumping it in steps of
// this length.
#define MOS_CYCLIC_FILE__DESTROY_POLL_MICROS 1000

static MosCyclicFileLayer cyclicLayer_G;

// bIoIsBlocked is set without the lock, by a panicking thread that may
// already hold it.
static BOOL mosCyclicFile_IoBlocked(void)
{
    return __atomic_load_n(&cyclicLayer_G.bIoIsBlocked, __ATOMIC_RELAXED);
}

void mosCyclicFile_BlockAllIO(void)
{
    __atomic_store_n(&cyclicLayer_G.bIoIsBlocked, TRUE, __ATOMIC_RELAXED);
}

// ---- Time prefix and line formatting ------------------------------------

// "dd/mm hh:mm:ss.uuuuuu " of the local time into pOut (22 characters, not
// terminated). The calendar part changes once a second, so each thread keeps
// the last one it converted and only the microseconds are written per line.
static void mosCyclicFile_TimePrefix(CHAR_A *pOut)
{
    static constexpr UINT32 CALENDAR_LEN = 15; // "dd/mm hh:mm:ss."
    static thread_local time_t cachedSecond_G = -1;
    static thread_local CHAR_A cachedCalendar_G[32];
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec != cachedSecond_G) {
        UINT32 month = 0, day = 0, hour = 0, minute = 0, second = 0;
        mosTimeVal_GetDetails(&now, nullptr, &month, &day, &hour, &minute, &second, nullptr);
        snprintf(cachedCalendar_G, sizeof(cachedCalendar_G), "%02u/%02u %02u:%02u:%02u.", day % 100, month % 100,
                 hour % 100, minute % 100, second % 100);
        cachedSecond_G = now.tv_sec;
    }
    memcpy(pOut, cachedCalendar_G, CALENDAR_LEN);
    UINT32 micros = (UINT32)now.tv_usec % 1000000;
    for (int i = 5; i >= 0; i--) {
        pOut[CALENDAR_LEN + i] = (CHAR_A)('0' + micros % 10);
        micros /= 10;
    }
    pOut[MOS_CYCLIC_FILE__TIME_PREFIX_LEN - 1] = ' ';
}

// The time prefix when asked (its length, else 0), taken before the lock.
static UINT32 mosCyclicFile_OptionalTimePrefix(BOOL bWriteTime, CHAR_A *pOut)
{
    if (!bWriteTime) {
        return 0;
    }
    mosCyclicFile_TimePrefix(pOut);
    return MOS_CYCLIC_FILE__TIME_PREFIX_LEN;
}

// A line too long for the room is cut and its last byte made a newline; a
// line without one gets one.
UINT32 mosCyclicFile_FormatLine(CHAR_A *pBuf, UINT32 room, const CHAR_A *pFormat, va_list args)
{
    int formatted = vsnprintf(pBuf, room, pFormat, args);
    UINT32 len = formatted > 0 ? (UINT32)formatted : 0;
    if (len >= room) {
        pBuf[room - 1] = '\n';
        return room;
    }
    if (len == 0 || pBuf[len - 1] != '\n') {
        pBuf[len++] = '\n'; // over the terminating zero, which lies inside the room
    }
    return len;
}

// ---- Files of the set and rotation --------------------------------------

static void mosCyclicFile_FileName(const MosCyclicFile *pCyclicFile, UINT32 index, CHAR_A *pOut)
{
    snprintf(pOut, MOS_CYCLIC_FILE__MAX_PATH_LEN, "%s/%s.%u", pCyclicFile->pDirName, pCyclicFile->namePrefix, index);
}

// Writers of an asynchronous file test the stream under the lock while the
// writer thread rotates it without holding the lock.
static void mosCyclicFile_SetStream(MosCyclicFile *pCyclicFile, FILE *pStream, BOOL bRecycling, BOOL bLockHeld)
{
    if (!bLockHeld) {
        mosFastlock_Acquire(&cyclicLayer_G.lock);
    }
    pCyclicFile->pFile = pStream;
    pCyclicFile->bRecycleInProgress = bRecycling;
    if (!bLockHeld) {
        mosFastlock_Release(&cyclicLayer_G.lock);
    }
}

// Rotates the set once file 0 has reached maxFileSize: file k-1 becomes file
// k, the oldest is deleted and a new, empty file 0 is opened. MOS_RC__ERROR
// when the size cannot be read (nothing changes) or the new file cannot be
// opened (the set then stays closed).
static Mos_RC mosCyclicFile_RecycleIfNeeded(MosCyclicFile *pCyclicFile, BOOL bLockHeld)
{
    FILE *pOld = pCyclicFile->pFile;
    if (pOld == nullptr) {
        return MOS_RC__ERROR;
    }
    off_t size = ftello(pOld);
    if (size < 0) {
        return MOS_RC__ERROR;
    }
    if ((UINT64)size < pCyclicFile->maxFileSize) {
        return MOS_RC__SUCCESS;
    }
    mosCyclicFile_SetStream(pCyclicFile, nullptr, TRUE, bLockHeld);
    fclose(pOld);
    CHAR_A from[MOS_CYCLIC_FILE__MAX_PATH_LEN];
    CHAR_A to[MOS_CYCLIC_FILE__MAX_PATH_LEN];
    mosCyclicFile_FileName(pCyclicFile, pCyclicFile->history - 1, to);
    (void)unlink(to); // absent until the set is full
    for (UINT32 k = pCyclicFile->history - 1; k >= 1; k--) {
        mosCyclicFile_FileName(pCyclicFile, k - 1, from);
        mosCyclicFile_FileName(pCyclicFile, k, to);
        (void)rename(from, to); // a younger file may not exist yet
    }
    mosCyclicFile_FileName(pCyclicFile, 0, to);
    FILE *pNew = fopen(to, "w");
    mosCyclicFile_SetStream(pCyclicFile, pNew, FALSE, bLockHeld);
    return pNew != nullptr ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

// ---- Synchronous writes -------------------------------------------------

// Writes and flushes bytes to file 0 (with the time prefix in front when
// pPrefix is not NULL): lines of a synchronous file must be on disk before a
// panic ends the process without flushing streams.
static void mosCyclicFile_WriteSync(MosCyclicFile *pCyclicFile, BOOL bTakeLock, const CHAR_A *pPrefix,
                                    const void *pBuf, UINT32 size, BOOL bRotate)
{
    if (bTakeLock) {
        mosFastlock_Acquire(&cyclicLayer_G.lock);
    }
    if (!mosCyclicFile_IoBlocked() && pCyclicFile->pFile != nullptr) {
        if (pPrefix != nullptr) {
            (void)fwrite(pPrefix, 1, MOS_CYCLIC_FILE__TIME_PREFIX_LEN, pCyclicFile->pFile);
        }
        (void)fwrite(pBuf, 1, size, pCyclicFile->pFile);
        (void)fflush(pCyclicFile->pFile);
        if (bRotate) {
            (void)mosCyclicFile_RecycleIfNeeded(pCyclicFile, bTakeLock);
        }
    }
    if (bTakeLock) {
        mosFastlock_Release(&cyclicLayer_G.lock);
    }
}

static void mosCyclicFile_WriteFormattedSync(MosCyclicFile *pCyclicFile, BOOL bTakeLock, BOOL bWriteTime,
                                             BOOL bRotate, const CHAR_A *pFormat, va_list args)
{
    CHAR_A line[MOS_CYCLIC_FILE__MAX_SYNC_LINE_LEN];
    UINT32 prefixLen = mosCyclicFile_OptionalTimePrefix(bWriteTime, line);
    UINT32 len = prefixLen + mosCyclicFile_FormatLine(line + prefixLen, sizeof(line) - prefixLen, pFormat, args);
    mosCyclicFile_WriteSync(pCyclicFile, bTakeLock, nullptr, line, len, bRotate);
}

// Formatted write without the lock, from the thread that alone uses the
// stream at the moment.
static void mosCyclicFile_WriteLineUnlocked(MosCyclicFile *pCyclicFile, const CHAR_A *pFormat, ...)
    __attribute__((format(printf, 2, 3)));
static void mosCyclicFile_WriteLineUnlocked(MosCyclicFile *pCyclicFile, const CHAR_A *pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    mosCyclicFile_WriteFormattedSync(pCyclicFile, FALSE, TRUE, FALSE, pFormat, args);
    va_end(args);
}

// ---- The ring -----------------------------------------------------------

static UINT32 mosCyclicFile_UsedBytes(const MosCyclicFile_Async *pAsync)
{
    if (pAsync->endOffset >= pAsync->startOffset) {
        return pAsync->endOffset - pAsync->startOffset;
    }
    return pAsync->logBufSize - pAsync->startOffset + pAsync->endOffset;
}

// A tail too short for a line is skipped: it is filled with '*' behind a
// notice that says how much was skipped, in lines of 160 bytes, so that the
// dump still writes readable lines for it.
static void mosCyclicFile_FillSkippedTail(CHAR_A *pTail, UINT32 len)
{
    if (len == 0) {
        return;
    }
    static const CHAR_A stars[] = "***********************************";
    CHAR_A notice[128];
    int noticeLen = snprintf(notice, sizeof(notice), "\n%sSkipped %d bytes due to wrapping%s", stars, (int)len, stars);
    UINT32 textLen = std::min<UINT32>((UINT32)std::max(noticeLen, 0), len);
    memset(pTail, '*', len);
    memcpy(pTail, notice, textLen);
    for (UINT32 pos = textLen; pos < len; pos += MOS_CYCLIC_FILE__SKIP_FILL_LINE_LEN) {
        pTail[pos] = '\n';
    }
    pTail[len - 1] = '\n';
}

// Reserves size contiguous bytes at the end of the data (lock held); NULL,
// with the line counted as lost, when they are not free. The slot belongs to
// the caller until mosCyclicFile_CommitBuf. One byte before startOffset
// always stays free, since a ring filled up to it would look empty.
static CHAR_A *mosCyclicFile_AcquireBuf(MosCyclicFile_Async *pAsync, UINT32 size)
{
    UINT32 start = pAsync->startOffset;
    UINT32 end = pAsync->endOffset;
    if (end < start) {
        if (start - end <= size) {
            pAsync->lostTraces++;
            return nullptr;
        }
    } else if (pAsync->logBufSize - end < size) {
        if (start <= size) {
            pAsync->lostTraces++;
            return nullptr;
        }
        mosCyclicFile_FillSkippedTail(pAsync->pLogBuffer + end, pAsync->logBufSize - end);
        pAsync->endOffset = 0;
    }
    pAsync->pBufUsedNow = pAsync->pLogBuffer + pAsync->endOffset;
    pAsync->bufUsedSize = size;
    return pAsync->pBufUsedNow;
}

// Keeps the first used bytes of the reserved slot.
static void mosCyclicFile_CommitBuf(MosCyclicFile_Async *pAsync, UINT32 used)
{
    MOS_ASSERT(pAsync->pBufUsedNow != nullptr && used <= pAsync->bufUsedSize);
    pAsync->endOffset += used;
    pAsync->pBufUsedNow = nullptr;
    pAsync->bufUsedSize = 0;
}

static void mosCyclicFile_WakeWriter(void)
{
    cyclicLayer_G.bWakeRequested = TRUE;
    mosOSWCond_Signal(&cyclicLayer_G.cond);
}

// Lock held. bTimeRule: the writer asks after its sleep, and a ring that has
// waited thrdSleepMilli since the last dump is due.
static BOOL mosCyclicFile_ShouldDumpAsync(const MosCyclicFile *pCyclicFile, BOOL bTimeRule)
{
    const MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    if (pCyclicFile->pFile == nullptr) {
        return FALSE;
    }
    if (pAsync->pWaitForDump != nullptr && pAsync->lostTraces > 0) {
        return TRUE;
    }
    UINT32 used = mosCyclicFile_UsedBytes(pAsync);
    if ((UINT64)used * 100 >= (UINT64)pAsync->logBufSize * pAsync->dumpOnPercent) {
        return TRUE;
    }
    if (used == 0) {
        return FALSE;
    }
    if (pAsync->pWaitForDump != nullptr) {
        return TRUE;
    }
    if (!bTimeRule) {
        return FALSE;
    }
    MosTicks_Cnt elapsed = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pAsync->startTick);
    return elapsed >= 0 && mosTicks_TicksToMillis(elapsed) >= pAsync->thrdSleepMilli ? TRUE : FALSE;
}

// Moves the ring bytes from start to end (wrapping) and the notice of lost
// lines to file 0, rotates when full and flushes. Runs without the lock, on
// the one thread that owns the stream at the moment.
static void mosCyclicFile_WriteRingData(MosCyclicFile *pCyclicFile, UINT32 start, UINT32 end, UINT32 lost)
{
    MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    if (mosCyclicFile_IoBlocked() || pCyclicFile->pFile == nullptr) {
        return;
    }
    if (end < start) {
        (void)fwrite(pAsync->pLogBuffer + start, 1, pAsync->logBufSize - start, pCyclicFile->pFile);
        start = 0;
    }
    (void)fwrite(pAsync->pLogBuffer + start, 1, end - start, pCyclicFile->pFile);
    (void)mosCyclicFile_RecycleIfNeeded(pCyclicFile, FALSE);
    if (lost > 0) {
        mosCyclicFile_WriteLineUnlocked(pCyclicFile, "-----Skipped %d traces-----", (int)lost);
    }
    if (pCyclicFile->pFile != nullptr) {
        (void)fflush(pCyclicFile->pFile);
    }
}

// One file's turn on the writer thread (lock held; released while writing).
static void mosCyclicFile_AsyncDump(MosCyclicFile *pCyclicFile, BOOL bTimeRule)
{
    MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    // Only a waiter that came before the snapshot is answered by this dump;
    // one that comes during it may have written lines the snapshot misses,
    // and its wake-up makes the writer come round again.
    MosOsw_CondVar *pWaiter = pAsync->pWaitForDump;
    if (!pAsync->bDie && mosCyclicFile_ShouldDumpAsync(pCyclicFile, bTimeRule)) {
        pAsync->bBusy = TRUE;
        UINT32 start = pAsync->startOffset;
        UINT32 end = pAsync->endOffset;
        UINT32 lost = pAsync->lostTraces;
        pAsync->lostTraces = 0;
        mosFastlock_Release(&cyclicLayer_G.lock);
        mosCyclicFile_WriteRingData(pCyclicFile, start, end, lost);
        mosFastlock_Acquire(&cyclicLayer_G.lock);
        if (end == pAsync->logBufSize) {
            pAsync->startOffset = 0;
            if (pAsync->endOffset == end) {
                pAsync->endOffset = 0;
            }
        } else {
            pAsync->startOffset = end;
        }
        pAsync->startTick = mosTicks_GetCurrentTick();
    }
    if (pAsync->pWaitForDump != nullptr && pAsync->pWaitForDump == pWaiter) {
        mosOSWCond_Signal(pAsync->pWaitForDump);
        pAsync->pWaitForDump = nullptr;
    }
    pAsync->bBusy = FALSE;
}

// ---- The writer thread --------------------------------------------------

static void mosCyclicFile_Thrd(void *)
{
    mosOsThrd_BlockAllSignals();
    MosFastlockGuard guard(&cyclicLayer_G.lock);
    while (!cyclicLayer_G.bDie) {
        if (!cyclicLayer_G.bWakeRequested) {
            if (MOS_DLIST__IS_EMPTY(&cyclicLayer_G.asyncFiles)) {
                mosOSWCond_Wait(&cyclicLayer_G.cond, &cyclicLayer_G.lock);
            } else {
                (void)mosOSWCond_TimedWait(&cyclicLayer_G.cond, &cyclicLayer_G.lock, cyclicLayer_G.thrdSleepMillis);
            }
        }
        cyclicLayer_G.bWakeRequested = FALSE;
        if (cyclicLayer_G.bDie) {
            break;
        }
        cyclicLayer_G.bBusy = TRUE;
        // The next node is read only after a dump has taken the lock again,
        // so files created or destroyed meanwhile are seen as they are now.
        GenericListNode *pNode;
        MOS_DLIST__SCAN_FORWARD(&cyclicLayer_G.asyncFiles, pNode) {
            mosCyclicFile_AsyncDump(MOS_START_OF_STRUCT(pNode, MosCyclicFile, async.node), TRUE);
        }
        cyclicLayer_G.bBusy = FALSE;
    }
}

Mos_RC mosCyclicFileLayer_Create(void)
{
    MOS_ASSERT(!cyclicLayer_G.bInit);
    memset(&cyclicLayer_G, 0, sizeof(cyclicLayer_G));
    mosFastlock_CreateAdaptive(&cyclicLayer_G.lock, MOS_CYCLIC_FILE__LAYER_LOCK_ID);
    mosOSWCond_Init(&cyclicLayer_G.cond);
    Mos_RC rc = mosOsThrd_CreateNamed(&cyclicLayer_G.asyncThrd, mosCyclicFile_Thrd, nullptr, "trc_writer");
    if (rc != MOS_RC__SUCCESS) {
        mosOSWCond_Destroy(&cyclicLayer_G.cond);
        mosFastlock_Destroy(&cyclicLayer_G.lock);
        return rc;
    }
    cyclicLayer_G.bInit = TRUE;
    return MOS_RC__SUCCESS;
}

void mosCyclicFileLayer_Destroy(void)
{
    if (!cyclicLayer_G.bInit) {
        return;
    }
    {
        MosFastlockGuard guard(&cyclicLayer_G.lock);
        MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&cyclicLayer_G.asyncFiles), "asynchronous cyclic files remain");
        cyclicLayer_G.bDie = TRUE;
        mosOSWCond_Signal(&cyclicLayer_G.cond);
    }
    mosOsThrd_Destroy(&cyclicLayer_G.asyncThrd);
    mosOSWCond_Destroy(&cyclicLayer_G.cond);
    mosFastlock_Destroy(&cyclicLayer_G.lock);
    cyclicLayer_G.bInit = FALSE;
}

BOOL mosCyclicFileLayer_ThrdBelongs(void)
{
    if (!cyclicLayer_G.bInit) {
        return FALSE;
    }
    return (mosOsThrd_EqualCurr(&cyclicLayer_G.asyncThrd) ||
            mosFastlockBase_IsLockedByCurrentThread(&cyclicLayer_G.lock))
               ? TRUE
               : FALSE;
}

// ---- Creating and destroying a file -------------------------------------

static Mos_RC mosCyclicFile_CreateAsync(MosCyclicFile *pCyclicFile, const MosCyclicFile_InitParams *pInitParams)
{
    MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    pAsync->thrdSleepMilli = pInitParams->thrdSleepMilli != 0 ? pInitParams->thrdSleepMilli
                                                              : MOS_CYCLIC_FILE__DEFAULT_THRD_SLEEP_MILLI;
    pAsync->dumpOnPercent = (pInitParams->dumpOnPercent >= 1 && pInitParams->dumpOnPercent <= 99)
                                ? pInitParams->dumpOnPercent
                                : MOS_CYCLIC_FILE__DEFAULT_DUMP_ON_PERCENT;
    pAsync->logBufSize = pInitParams->logBufSize != 0 ? pInitParams->logBufSize : MOS_CYCLIC_FILE__DEFAULT_LOG_BUF_SIZE;
    // The ring's size is a setting of its own, not a size computed from
    // outside input, so it is not held to the usual per-call limit.
    pAsync->pLogBuffer = (CHAR_A *)mos_MemMalloc(pAsync->logBufSize, MOS_MEM__NO_MAX_SIZE, __func__, TRUE);
    if (pAsync->pLogBuffer == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    pAsync->startTick = mosTicks_GetCurrentTick();
    MosFastlockGuard guard(&cyclicLayer_G.lock);
    MOS_ASSERT_DESC(cyclicLayer_G.bInit, "cyclic-file layer not created");
    MOS_DLIST__ADD_NODE_AT_TAIL(&cyclicLayer_G.asyncFiles, &pAsync->node);
    if (cyclicLayer_G.thrdSleepMillis == 0 || pAsync->thrdSleepMilli < cyclicLayer_G.thrdSleepMillis) {
        cyclicLayer_G.thrdSleepMillis = pAsync->thrdSleepMilli;
    }
    if (MOS_DLIST__GET_COUNT(&cyclicLayer_G.asyncFiles) == 1) {
        // The writer sleeps without a limit while it has no file.
        mosCyclicFile_WakeWriter();
    }
    return MOS_RC__SUCCESS;
}

static void mosCyclicFile_Release(MosCyclicFile *pCyclicFile)
{
    if (pCyclicFile->async.pLogBuffer != nullptr) {
        mos_MemFree(pCyclicFile->async.pLogBuffer);
        pCyclicFile->async.pLogBuffer = nullptr;
    }
    if (pCyclicFile->pFile != nullptr) {
        fclose(pCyclicFile->pFile);
        pCyclicFile->pFile = nullptr;
    }
    if (pCyclicFile->pDirName != nullptr) {
        mos_MemFree(pCyclicFile->pDirName);
        pCyclicFile->pDirName = nullptr;
    }
}

Mos_RC mosCyclicFile_Create(MosCyclicFile *pCyclicFile, const MosCyclicFile_InitParams *pInitParams)
{
    MOS_ASSERT(pCyclicFile != nullptr && pInitParams != nullptr);
    MOS_ASSERT(pInitParams->pDir != nullptr && pInitParams->pPrefix != nullptr);
    MOS_ASSERT(pInitParams->history != 0);
    memset(pCyclicFile, 0, sizeof(*pCyclicFile));
    size_t dirLen = strlen(pInitParams->pDir);
    size_t prefixLen = strlen(pInitParams->pPrefix);
    if (prefixLen > MOS_CYCLIC_FILE__MAX_PREFIX_LEN ||
        dirLen + prefixLen + MOS_CYCLIC_FILE__PATH_EXTRA_LEN > MOS_CYCLIC_FILE__MAX_PATH_LEN) {
        return MOS_RC__NO_RESOURCES;
    }
    pCyclicFile->history = pInitParams->history;
    pCyclicFile->maxFileSize = pInitParams->maxFileSize;
    pCyclicFile->bAsync = pInitParams->bAsync ? TRUE : FALSE;
    memcpy(pCyclicFile->namePrefix, pInitParams->pPrefix, prefixLen + 1);
    pCyclicFile->pDirName = (CHAR_A *)MOS_MEM_MALLOC_CAN_FAIL(dirLen + 1);
    if (pCyclicFile->pDirName == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memcpy(pCyclicFile->pDirName, pInitParams->pDir, dirLen + 1);

    CHAR_A name[MOS_CYCLIC_FILE__MAX_PATH_LEN];
    mosCyclicFile_FileName(pCyclicFile, 0, name);
    pCyclicFile->pFile = fopen(name, "a");
    Mos_RC rc = MOS_RC__SUCCESS;
    if (pCyclicFile->pFile == nullptr || fseeko(pCyclicFile->pFile, 0, SEEK_END) != 0 ||
        mosCyclicFile_RecycleIfNeeded(pCyclicFile, TRUE) != MOS_RC__SUCCESS) {
        rc = MOS_RC__ERROR;
    } else if (pCyclicFile->bAsync) {
        rc = mosCyclicFile_CreateAsync(pCyclicFile, pInitParams);
    }
    if (rc != MOS_RC__SUCCESS) {
        mosCyclicFile_Release(pCyclicFile);
    }
    return rc;
}

void mosCyclicFile_Destroy(MosCyclicFile *pCyclicFile)
{
    if (!pCyclicFile->bAsync) {
        MosFastlockGuard guard(&cyclicLayer_G.lock);
        mosCyclicFile_Release(pCyclicFile);
        return;
    }
    MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    mosFastlock_Acquire(&cyclicLayer_G.lock);
    pAsync->bDie = TRUE;
    while (pAsync->bBusy) {
        mosFastlock_Release(&cyclicLayer_G.lock);
        usleep(MOS_CYCLIC_FILE__DESTROY_POLL_MICROS);
        mosFastlock_Acquire(&cyclicLayer_G.lock);
    }
    MOS_DLIST__REMOVE_NODE(&cyclicLayer_G.asyncFiles, &pAsync->node);
    if (pAsync->pWaitForDump != nullptr) {
        mosOSWCond_Signal(pAsync->pWaitForDump);
        pAsync->pWaitForDump = nullptr;
    }
    UINT32 start = pAsync->startOffset;
    UINT32 end = pAsync->endOffset;
    UINT32 lost = pAsync->lostTraces;
    mosFastlock_Release(&cyclicLayer_G.lock);
    // The writer no longer sees the file: what the ring still holds would be
    // lost at every orderly stop unless it is written here.
    mosCyclicFile_WriteRingData(pCyclicFile, start, end, lost);
    mosCyclicFile_Release(pCyclicFile);
}

// ---- Writes -------------------------------------------------------------

// A slot of size bytes in the ring of an open file (lock held); NULL when
// nothing may be written or the line is lost (then counted).
static CHAR_A *mosCyclicFile_ReserveSlot(MosCyclicFile *pCyclicFile, UINT32 size)
{
    MosCyclicFile_Async *pAsync = &pCyclicFile->async;
    if (mosCyclicFile_IoBlocked()) {
        return nullptr;
    }
    if ((pCyclicFile->pFile == nullptr && !pCyclicFile->bRecycleInProgress) || size > pAsync->logBufSize) {
        pAsync->lostTraces++;
        return nullptr;
    }
    return mosCyclicFile_AcquireBuf(pAsync, size);
}

static void mosCyclicFile_WriteFormattedAsync(MosCyclicFile *pCyclicFile, BOOL bWriteTime, const CHAR_A *pFormat,
                                              va_list args)
{
    CHAR_A timePrefix[MOS_CYCLIC_FILE__TIME_PREFIX_LEN];
    UINT32 prefixLen = mosCyclicFile_OptionalTimePrefix(bWriteTime, timePrefix);
    MosFastlockGuard guard(&cyclicLayer_G.lock);
    CHAR_A *pSlot = mosCyclicFile_ReserveSlot(pCyclicFile, MOS_CYCLIC_FILE__MAX_LINE_LEN);
    if (pSlot == nullptr) {
        return;
    }
    memcpy(pSlot, timePrefix, prefixLen);
    UINT32 used = prefixLen + mosCyclicFile_FormatLine(pSlot + prefixLen, MOS_CYCLIC_FILE__MAX_LINE_LEN - prefixLen,
                                                       pFormat, args);
    mosCyclicFile_CommitBuf(&pCyclicFile->async, used);
}

static void mosCyclicFile_AssertNotLockHolder(void)
{
    MOS_ASSERT_DESC(!mosFastlockBase_IsLockedByCurrentThread(&cyclicLayer_G.lock),
                    "writing to a cyclic file while holding the cyclic-file lock");
}

void mosCyclicFile_WriteFormatted(MosCyclicFile *pCyclicFile, BOOL bWriteTime, BOOL bRotate, BOOL bParamList,
                                  va_list *pParamList, const CHAR_A *pFormat, ...)
{
    if (mosCyclicFile_IoBlocked()) {
        return;
    }
    mosCyclicFile_AssertNotLockHolder();
    va_list args;
    va_start(args, pFormat);
    va_list *pArgs = bParamList ? pParamList : &args;
    if (pCyclicFile->bAsync) {
        mosCyclicFile_WriteFormattedAsync(pCyclicFile, bWriteTime, pFormat, *pArgs);
    } else {
        mosCyclicFile_WriteFormattedSync(pCyclicFile, TRUE, bWriteTime, bRotate, pFormat, *pArgs);
    }
    va_end(args);
}

void mosCyclicFile_WriteRaw(MosCyclicFile *pCyclicFile, const void *pBuf, UINT32 bufSize, BOOL bWriteHeader,
                            BOOL bRotate)
{
    if (mosCyclicFile_IoBlocked()) {
        return;
    }
    mosCyclicFile_AssertNotLockHolder();
    CHAR_A timePrefix[MOS_CYCLIC_FILE__TIME_PREFIX_LEN];
    UINT32 prefixLen = mosCyclicFile_OptionalTimePrefix(bWriteHeader, timePrefix);
    if (!pCyclicFile->bAsync) {
        mosCyclicFile_WriteSync(pCyclicFile, TRUE, bWriteHeader ? timePrefix : nullptr, pBuf, bufSize, bRotate);
        return;
    }
    MosFastlockGuard guard(&cyclicLayer_G.lock);
    UINT64 size = (UINT64)bufSize + prefixLen;
    CHAR_A *pSlot = mosCyclicFile_ReserveSlot(pCyclicFile, size > UINT32_MAX ? UINT32_MAX : (UINT32)size);
    if (pSlot == nullptr) {
        return;
    }
    memcpy(pSlot, timePrefix, prefixLen);
    memcpy(pSlot + prefixLen, pBuf, bufSize);
    mosCyclicFile_CommitBuf(&pCyclicFile->async, (UINT32)size);
    if (mosCyclicFile_ShouldDumpAsync(pCyclicFile, FALSE)) {
        mosCyclicFile_WakeWriter();
    }
}

// ---- Dump now -----------------------------------------------------------

void mosCyclicFile_DumpAllNow(MosCyclicFile *pFile, UINT32 millisToWait)
{
    if (!pFile->bAsync || mosCyclicFile_IoBlocked() || mosOsThrd_EqualCurr(&cyclicLayer_G.asyncThrd)) {
        return;
    }
    MosCyclicFile_Async *pAsync = &pFile->async;
    MosOsw_CondVar dumped;
    mosOSWCond_Init(&dumped);
    UINT64 deadline = mosTicks_MonotonicMillis() + millisToWait;
    {
        MosFastlockGuard guard(&cyclicLayer_G.lock);
        if (pAsync->pWaitForDump == nullptr && !pAsync->bDie &&
            (mosCyclicFile_UsedBytes(pAsync) > 0 || pAsync->lostTraces > 0)) {
            pAsync->pWaitForDump = &dumped;
            // Also while the writer is busy: the request makes it come round
            // again rather than wait for its next period.
            mosCyclicFile_WakeWriter();
            while (pAsync->pWaitForDump == &dumped) {
                if (millisToWait == 0) {
                    mosOSWCond_Wait(&dumped, &cyclicLayer_G.lock);
                    continue;
                }
                UINT64 now = mosTicks_MonotonicMillis();
                if (now >= deadline) {
                    break;
                }
                (void)mosOSWCond_TimedWait(&dumped, &cyclicLayer_G.lock, (UINT32)(deadline - now));
            }
            // Given up: the condition ends with this frame.
            if (pAsync->pWaitForDump == &dumped) {
                pAsync->pWaitForDump = nullptr;
            }
        }
    }
    mosOSWCond_Destroy(&dumped);
}
