// Linux side of file I/O: the descriptor type, and the test whether a block
// device is in use before it is opened.
//
// A block device counts as in use when it, or any partition of it (read from
// sysfs, so NVMe and MMC partition names are covered), is the source of a
// mounted file system, and when the kernel refuses an exclusive open of it
// (a file system, a RAID or device-mapper layer, or another program holds
// it). While this process has a block device open it holds one exclusive
// claim on it, so that nobody can mount it meanwhile; further opens of the
// same device by this process share that claim.
//
// Where these checks read the host (mount table, sysfs, device nodes) they go
// through a replaceable environment, so that tests drive them with files of
// their own and never touch a real disk.
#pragma once

#include <sys/types.h>

#include "mos_rc.h"
#include "mos_types.h"

// An open descriptor; -1 when closed.
typedef int MosIo_Os;

#define MOS_IO__MOUNT_FILE "/etc/mtab"
#define MOS_IO__SYS_ROOT "/sys"
// Block devices one process can hold open at a time (the server holds at most
// 72 devices; device scans add short-lived opens).
#define MOS_IO__MAX_CLAIMED_BLK_DEVS 1024

// What the in-use test and the block-device open ask of the host.
typedef struct _MosIOOS_BlkDevEnv {
    const CHAR_A *pMountFile; // mount table in mtab format
    const CHAR_A *pSysRoot;   // where sysfs is mounted
    // MOS_RC__NOT_FOUND when pPath does not exist; else MOS_RC__SUCCESS with
    // *pBBlk, and for a block device its device number (following links).
    Mos_RC (*pStatFunc)(const CHAR_A *pPath, BOOL *pBBlk, dev_t *pDevNum);
    // open(2) / close(2) of the device node; -1 with errno on failure.
    int (*pOpenFunc)(const CHAR_A *pPath, int flags);
    int (*pCloseFunc)(int fd);
    // The device's size in bytes (BLKGETSIZE64); -1 with errno on failure.
    int (*pGetSizeFunc)(int fd, UINT64 *pSize);
} MosIOOS_BlkDevEnv;

// Nothing to prepare on Linux: MOS_RC__SUCCESS.
Mos_RC mosIOLayerOS_Init(void);

// Installs an environment (NULL: the host's, which is the start value). The
// record must outlive its use; no block device may be open while it changes.
void mosIOOS_SetBlkDevEnv(const MosIOOS_BlkDevEnv *pEnv);
// The environment in use.
const MosIOOS_BlkDevEnv *mosIOOS_GetBlkDevEnv(void);

// Block devices this process holds a claim on now.
UINT32 mosIOOS_ClaimedBlkDevsNum(void);
