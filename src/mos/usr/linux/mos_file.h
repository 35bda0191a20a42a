// Files and control devices: whole-file helpers over stdio, files readable
// by their owner only (keys, certificates, repository files), the home and
// working directories, and ioctls to control devices. An open file is a
// FILE * that the caller closes with mos_FileClose.
#pragma once

#include <cstdio>

#include "mos_rc.h"
#include "mos_types.h"

// Longest full file name built here, terminating zero included.
#define MOS_FILE__MAX_FULL_NAME 4096

// directory + "/" + file name into buf, cut to bufLen - 1 characters and
// terminated.
void mos_CreateFullFileName(CHAR_A *buf, UINT32 bufLen, const CHAR_A *directoryName, const CHAR_A *fileName);
// Opens for writing (created or emptied) or reading; NULL on failure.
FILE *mos_FileOpen(const CHAR_A *directory, const CHAR_A *fileName, BOOL bWrite);
FILE *mos_FullFileNameOpen(const CHAR_A *fileName, BOOL bWrite);
// MOS_RC__SUCCESS only when every byte was written.
Mos_RC mos_FileWrite(FILE *file, const void *data, UINT64 dataLen);
// Reads up to *inout_dataLen bytes and stores the count read; MOS_RC__ERROR
// when nothing was read.
Mos_RC mos_FileRead(FILE *file, void *out_data, UINT64 *inout_dataLen);
void mos_FileRewind(FILE *file);
// The path of an open file, terminated within the buffer.
Mos_RC mos_FileGetName(FILE *file, CHAR_A *outBuffer, UINT32 outBufferSize);
// Closes; MOS_RC__ERROR when the close failed.
Mos_RC mos_FileClose(FILE *file);
// TRUE when the file was removed.
BOOL mos_FullFileNameDelete(const CHAR_A *fileName);

// Creates or empties the file, readable and writable by its owner only.
Mos_RC mos_FullFileNameCreateRestricted(const CHAR_A *fileName);
Mos_RC mos_FileCreateRestricted(const CHAR_A *directory, const CHAR_A *fileName);
// The same, then opened for writing; NULL on failure.
FILE *mos_FullFileNameOpenRestricted(const CHAR_A *fileName);
FILE *mos_FileOpenRestricted(const CHAR_A *directory, const CHAR_A *fileName);
// Owner-only mode on an existing file.
Mos_RC mos_FullFileNameSetRestrictedMode(const CHAR_A *fileName);
Mos_RC mos_FileSetRestrictedMode(const CHAR_A *directory, const CHAR_A *fileName);

// The user's home directory from the password database; MOS_RC__ERROR when
// unknown or longer than the buffer.
Mos_RC mos_GetHomeDirectory(CHAR_A *out, UINT32 bufLength);
// The working directory; MOS_RC__ERROR on failure.
Mos_RC mos_GetCurrDirectory(CHAR_A *buf, UINT32 bufSize);

// Opens a control device read-write (mode: further open(2) flags); the
// descriptor, or -1.
int mos_DevOpen(const CHAR_A *fullDevPath, int mode);
void mos_DevClose(int hDev);
// One ioctl with the record and its size; MOS_RC__ERROR when refused.
Mos_RC mos_DevSendIoctl(int hDev, UINT32 opcode, void *pBuf, UINT32 bufSize);
