// Dump manager: makes the files into which suspicious I/O buffers are
// written (tgt_dump), in the server's log directory. Dump files hold raw user
// data, so each is created new and readable by the server's user alone
// (mode 0600; an existing file or symbolic link at its name is neither
// followed nor overwritten), and the directory keeps at most
// DUMP_MGR__MAX_KEPT_FILES of them: the oldest are removed to make room.
#pragma once

#include <cstdio>
#include <ctime>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// The dump directory, its "/" and terminating zero included.
#define DUMP_MGR__DIR_NAME_MAX_LEN 1024
// Dump files kept in the directory. One whole-tooth dump is about 5 MiB of
// text, so the bound keeps the directory near 160 MiB.
#define DUMP_MGR__MAX_KEPT_FILES 32
// The directory used when the server runs without a log directory.
#define DUMP_MGR__DEFAULT_DIR "./"
// Dump files are named "dump.pid-%ld.%04u.date-%02d-%02d.%02d-%02d-%02d.%s.log";
// these bracket every such name, and only names between them are counted
// and removed.
#define DUMP_MGR__FILE_PREFIX "dump.pid-"
#define DUMP_MGR__FILE_SUFFIX ".log"
// The longest file name part, so that a name fits the file system's limit.
#define DUMP_MGR__NAME_PART_MAX_LEN 128

typedef struct _DumpMgr {
    CHAR_A path[DUMP_MGR__DIR_NAME_MAX_LEN]; // ends in "/"
    UINT32 numDumpFilesCreated;              // atomic: file numbers taken so far
    UINT32 numOpenFiles;                     // atomic
    // One creation at a time, so that pruning and creating keep the bound.
    MosFastlock_Base createLock;
} DumpMgr;

// Takes pPath (the log directory; null or empty: DUMP_MGR__DEFAULT_DIR) with
// a "/" appended when it has none, and creates the directory if needed. A
// path that does not fit DUMP_MGR__DIR_NAME_MAX_LEN with its "/", or a
// directory that can neither be created nor is there, is a broken invariant.
void dumpMgr_Init(DumpMgr *pDumpMgr, const CHAR_A *pPath);
void dumpMgr_Destroy(DumpMgr *pDumpMgr);

// Writes the name of dump file fileNum of process pid made at *pTime with
// pNamePart into pBuf: TRUE when it fits bufLen with its zero.
BOOL dumpMgr_BuildFileName(CHAR_A *pBuf, UINT32 bufLen, long pid, UINT32 fileNum, const struct tm *pTime,
                           const CHAR_A *pNamePart);

// Takes the next file number and creates its file (pNamePart: at most
// DUMP_MGR__NAME_PART_MAX_LEN characters, no "/"), removing the oldest dump
// files first when the directory holds the bound. *ppFile is the file open
// for writing, which the caller closes with dumpMgr_CloseFile, or null when
// it could not be created (the caller skips its dump). Always
// MOS_RC__SUCCESS.
Mos_RC dumpMgr_CreateFile(DumpMgr *pDumpMgr, const CHAR_A *pNamePart, FILE **ppFile);
// Closes a file of dumpMgr_CreateFile (not null).
void dumpMgr_CloseFile(DumpMgr *pDumpMgr, FILE *pFile);

// ---- Scan compare dumps ---------------------------------------------------------------
// "compare_%lx_%u_%s.log" (comb id, offset in comb, side "pri" or "sec") in
// the same directory: the raw data of a tooth whose two copies differ, as
// this side holds it. A file of the same comb and offset is rewritten. Like
// dump files they hold user data: mode 0600, a symbolic link at the name is
// neither followed nor replaced, and at most DUMP_MGR__MAX_KEPT_FILES of
// them are kept (the oldest removed first).
#define DUMP_MGR__COMPARE_PREFIX "compare_"
#define DUMP_MGR__COMPARE_SIDE_PRI "pri"
#define DUMP_MGR__COMPARE_SIDE_SEC "sec"
// The file name into pBuf: TRUE when it fits bufLen with its zero.
BOOL dumpMgr_BuildCompareFileName(CHAR_A *pBuf, UINT32 bufLen, UINT64 combId, UINT32 offsetInComb,
                                  const CHAR_A *pSide);
// Writes the bytes of pData into the file, made or truncated:
// MOS_RC__SUCCESS, or MOS_RC__ERROR (traced by the caller) when it could not
// be opened as a regular file of its own or not be written whole.
Mos_RC dumpMgr_WriteCompareFile(DumpMgr *pDumpMgr, UINT64 combId, UINT32 offsetInComb, const CHAR_A *pSide,
                                const void *pData, UINT64 bytes);
