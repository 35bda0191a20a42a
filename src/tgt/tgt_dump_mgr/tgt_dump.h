// Dump file contents: one I/O's parameters, guards and data as text, every
// line ended by CR LF. A file holds an information section, then guard
// sections ("DIF:", guards as "%04x " eight to a line, an empty line), then
// data sections ("Data:", per LB "Block#<n>" and its 512 bytes as "%02x "
// eight to a line). Write errors are ignored: a dump is a best effort.
#pragma once

#include <cstdio>

#include "mos_t10dif.h"
#include "mos_types.h"
#include "usr/mos_net_iov.h"

// The information section: combId, offsetInComb and sizeInLbs.
void tgtDump_WriteIoParam(FILE *pFile, UINT64 combId, UINT32 offsetInComb, UINT32 sizeInLbs);
// A guard section of sizeInLbs guards.
void tgtDump_WriteIoDif(FILE *pFile, const T10Dif *pDifBuf, UINT32 sizeInLbs);
// A data section of sizeInLbs blocks numbered from blockOffset; nothing for 0.
void tgtDump_WriteIoData(FILE *pFile, const void *pData, UINT32 blockOffset, UINT32 sizeInLbs);

// The three sections for one buffer and its guards (pDifBuf null: no guard
// section).
void tgtDump_WriteIO(FILE *pFile, const void *pData, const T10Dif *pDifBuf, UINT64 combId, UINT32 offsetInComb,
                     UINT32 sizeInLbs);
// The information section once, a guard section per guard element (pDifIov
// null: none) and a data section per data element, block numbers running
// on across the data elements.
void tgtDump_WriteIOIov(FILE *pFile, NetSmallIov *pDataIov, NetSmallIov *pDifIov, UINT64 combId,
                        UINT32 offsetInComb, UINT32 sizeInLbs);
