// The host's block devices, read from the kernel's partition list (or the
// file named by the environment variable "KAV_PARTITION_FILE"), and the test
// whether a disk carries partitions.
#pragma once

#include <cstddef>
#include <cstdio>

#include "mos_rc.h"
#include "mos_types.h"

#define MOS_BLKDEV__PARTITION_FILE_ENV "KAV_PARTITION_FILE"
#define MOS_BLKDEV__DEFAULT_PARTITION_FILE "/proc/partitions"
// "/dev/" and at least a few characters of a name.
#define MOS_BLKDEV__MIN_NAME_BUF 10

typedef struct _Mos_EnumBlkDevContext {
    FILE *pProcFile; // the open partition list
    CHAR_A *pLine;   // line buffer, grown by the reader
    size_t lineSize;
} Mos_EnumBlkDevContext;

// Opens the partition list; MOS_RC__ERROR when it cannot be opened.
Mos_RC mos_StartBlkDevEnum(Mos_EnumBlkDevContext *pEnumContext);
// The next device as "/dev/<name>": MOS_RC__SUCCESS, MOS_RC__NO_MORE_ELEMENTS
// at the end, MOS_RC__BUF_TOO_SMALL for a buffer under 10 characters. Devices
// of the ignored kinds (device mapper, optical, floppy) and names that do not
// fit into the buffer are skipped.
Mos_RC mos_GetNextBlkDev(Mos_EnumBlkDevContext *pEnumContext, CHAR_A *pDevName, UINT32 devNameSize);
void mos_FinishBlkDevEnum(Mos_EnumBlkDevContext *pEnumContext);

// TRUE when the partition list holds a partition of the disk: the disk's
// name followed by a digit, or for a disk whose name ends in a digit
// (nvme0n1, mmcblk0, loop0) followed by "p" and a digit.
BOOL mos_IsDiskPartitioned(const CHAR_A *pValidateDiskName);
