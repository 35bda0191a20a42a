// Cyclic files: rotating sets of text files "<dir>/<prefix>.<index>" (index
// 0 is the file in use, history-1 the oldest) that hold the trace, error and
// panic-record lines of the process. An asynchronous file keeps its lines in
// an in-memory ring that one writer OS thread moves to disk, so that a
// caller never waits for the disk; a synchronous file is written and flushed
// under the layer lock by the caller.
//
// Every line written with a time prefix starts with the 22 characters
// "dd/mm hh:mm:ss.uuuuuu " of the local time.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"

#define MOS_CYCLIC_FILE__MAX_PREFIX_LEN 32
// Directory, prefix and the "/", ".", index and zero that join them.
#define MOS_CYCLIC_FILE__MAX_PATH_LEN 256
#define MOS_CYCLIC_FILE__PATH_EXTRA_LEN 20
#define MOS_CYCLIC_FILE__TIME_PREFIX_LEN 22
// Room a formatted line takes in the ring, time prefix included.
#define MOS_CYCLIC_FILE__MAX_LINE_LEN 512
// Longest formatted line of a synchronous file, time prefix included.
#define MOS_CYCLIC_FILE__MAX_SYNC_LINE_LEN 1024
#define MOS_CYCLIC_FILE__DEFAULT_LOG_BUF_SIZE 0x500000
#define MOS_CYCLIC_FILE__DEFAULT_THRD_SLEEP_MILLI 1000
#define MOS_CYCLIC_FILE__DEFAULT_DUMP_ON_PERCENT 10

typedef struct _MosCyclicFile_InitParams {
    BOOL bUseFile;
    BOOL bAsync;
    const CHAR_A *pDir;
    const CHAR_A *pPrefix;  // at most 32 characters
    UINT32 history;         // files kept, at least 1
    UINT32 maxFileSize;     // bytes; file 0 is rotated once it reaches this size
    UINT32 dumpOnPercent;   // ring fill (1 to 99) that makes a raw write wake the writer; else 10
    UINT32 thrdSleepMilli;  // writer period; 0 is 1000
    UINT32 logBufSize;      // ring bytes; 0 is 5 MiB
} MosCyclicFile_InitParams;

// The ring of an asynchronous file. The bytes from startOffset up to
// endOffset (wrapping at logBufSize) wait for the disk; startOffset ==
// endOffset is an empty ring, and endOffset may equal logBufSize.
typedef struct _MosCyclicFile_Async {
    GenericListNode node;         // link in the layer's list of asynchronous files
    MosTicks_Cnt startTick;       // time of the last dump
    MosOsw_CondVar *pWaitForDump; // condition of a thread waiting for a dump, or NULL
    CHAR_A *pLogBuffer;
    UINT32 dumpOnPercent;
    UINT32 thrdSleepMilli;
    CHAR_A *pBufUsedNow;          // the slot being filled, or NULL
    UINT32 bufUsedSize;
    UINT32 logBufSize;
    UINT32 startOffset;
    UINT32 endOffset;
    UINT32 lostTraces;            // lines lost since the last dump
    BOOL bBusy;                   // the writer is dumping this file
    BOOL bDie;
} MosCyclicFile_Async;

typedef struct _MosCyclicFile {
    MosCyclicFile_Async async;
    FILE *pFile; // file 0, NULL while closed
    CHAR_A namePrefix[MOS_CYCLIC_FILE__MAX_PREFIX_LEN + 1];
    CHAR_A *pDirName; // the file's own copy
    UINT32 maxFileSize;
    UINT32 history;
    BOOL bAsync;
    BOOL bRecycleInProgress; // file 0 is being rotated
} MosCyclicFile;

// One for the process.
typedef struct _MosCyclicFileLayer {
    MosOsThrd asyncThrd;      // the writer
    MosFastlock_Base lock;    // guards every cyclic file's ring and stream
    MosOsw_CondVar cond;      // the writer sleeps on it
    GenericListAnchor asyncFiles;
    UINT32 thrdSleepMillis;   // smallest writer period of the asynchronous files
    BOOL bBusy;               // the writer is dumping
    BOOL bDie;
    BOOL bIoIsBlocked;        // once set, nothing more is written to any cyclic file
    BOOL bWakeRequested;      // a wake-up the writer has not yet seen
    BOOL bInit;
} MosCyclicFileLayer;

// Starts the writer thread; MOS_RC__NO_RESOURCES when it cannot be started.
Mos_RC mosCyclicFileLayer_Create(void);
// Stops the writer thread. Asynchronous files still open end the process.
void mosCyclicFileLayer_Destroy(void);
// TRUE on the writer thread or when the caller holds the layer lock: the
// places where waiting for the writer would wait forever.
BOOL mosCyclicFileLayer_ThrdBelongs(void);

// Opens file 0 of the set for appending (rotating it at once when it is
// already full) and, for an asynchronous file, allocates its ring and hands
// it to the writer (the layer must run). MOS_RC__NO_RESOURCES when the
// prefix is longer than 32 characters, the path longer than 256, or memory
// is short; MOS_RC__ERROR when file 0 cannot be opened or rotated. A history
// of 0 ends the process.
Mos_RC mosCyclicFile_Create(MosCyclicFile *pCyclicFile, const MosCyclicFile_InitParams *pInitParams);
// Writes what the ring still holds, then closes the file and frees its ring.
void mosCyclicFile_Destroy(MosCyclicFile *pCyclicFile);

// One line, formatted from the variable arguments or, when bParamList, from
// *pParamList; with the time prefix when bWriteTime. A line that does not
// end with a newline gets one. A line of an asynchronous file is cut to 512
// bytes and one of a synchronous file to 1024, still ending with a newline.
// bRotate: rotate file 0 after the write when it is full.
void mosCyclicFile_WriteFormatted(MosCyclicFile *pCyclicFile, BOOL bWriteTime, BOOL bRotate, BOOL bParamList,
                                  va_list *pParamList, const CHAR_A *pFormat, ...)
    __attribute__((format(printf, 6, 7)));
// bufSize bytes as they are, with the time prefix in front when bWriteHeader.
// An asynchronous file wakes the writer once its ring is dumpOnPercent full.
void mosCyclicFile_WriteRaw(MosCyclicFile *pCyclicFile, const void *pBuf, UINT32 bufSize, BOOL bWriteHeader,
                            BOOL bRotate);
// Has the writer empty the ring of an asynchronous file now and waits until
// it has, at most millisToWait ms (0: no limit). Returns at once for a
// synchronous file, after mosCyclicFile_BlockAllIO, on the writer thread, or
// while another thread waits for the same file.
void mosCyclicFile_DumpAllNow(MosCyclicFile *pFile, UINT32 millisToWait);
// Formats into pBuf (room bytes, at least 1) as lines of cyclic files are
// formatted: cut to the room and always ending with a newline. Returns the
// bytes used; no terminating zero is kept.
UINT32 mosCyclicFile_FormatLine(CHAR_A *pBuf, UINT32 room, const CHAR_A *pFormat, va_list args);
// From now on every write to every cyclic file is dropped. One-way; safe for
// a thread that holds the layer lock.
void mosCyclicFile_BlockAllIO(void);
