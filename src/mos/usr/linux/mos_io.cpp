// Linux side of file I/O: open, positional I/O, space reservation, flushing
// and the in-use test of block devices (mount table, sysfs partitions and
// exclusive claims).
#include "usr/linux/mos_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "umt/mos_umt_blocking.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_io.h"
#include "usr/mos_trace.h"

// ---- The host's environment ----------------------------------------------

static Mos_RC mosIOOS_HostStat(const CHAR_A *pPath, BOOL *pBBlk, dev_t *pDevNum)
{
    struct stat st;
    if (stat(pPath, &st) != 0) {
        return MOS_RC__NOT_FOUND;
    }
    *pBBlk = S_ISBLK(st.st_mode) ? TRUE : FALSE;
    *pDevNum = *pBBlk ? st.st_rdev : 0;
    return MOS_RC__SUCCESS;
}

static int mosIOOS_HostOpen(const CHAR_A *pPath, int flags)
{
    return open(pPath, flags);
}

static int mosIOOS_HostGetSize(int fd, UINT64 *pSize)
{
    return ioctl(fd, BLKGETSIZE64, pSize);
}

static const MosIOOS_BlkDevEnv mosIOOS_HostEnv_G = {
    MOS_IO__MOUNT_FILE, MOS_IO__SYS_ROOT, mosIOOS_HostStat, mosIOOS_HostOpen, close, mosIOOS_HostGetSize,
};

static const MosIOOS_BlkDevEnv *mosIOOS_Env_G = &mosIOOS_HostEnv_G;

void mosIOOS_SetBlkDevEnv(const MosIOOS_BlkDevEnv *pEnv)
{
    mosIOOS_Env_G = pEnv != nullptr ? pEnv : &mosIOOS_HostEnv_G;
}

const MosIOOS_BlkDevEnv *mosIOOS_GetBlkDevEnv(void)
{
    return mosIOOS_Env_G;
}

Mos_RC mosIOLayerOS_Init(void)
{
    return MOS_RC__SUCCESS;
}

// ---- Exclusive claims -----------------------------------------------------

// One exclusive descriptor per block device this process has open: the
// kernel lets only one exclusive opener hold a device, and counts our own
// further exclusive opens as other holders. So the first open of a device
// takes the claim on a descriptor of its own and every open of this process
// opens without O_EXCL; the claim goes when the last of them closes.
typedef struct _MosIOOS_Claim {
    dev_t devNum; // 0: free slot
    int claimFd;
    UINT32 users;
} MosIOOS_Claim;

// A plain mutex: the table is touched only around opens and closes.
static std::mutex mosIOOS_ClaimLock_G;
static MosIOOS_Claim mosIOOS_Claims_G[MOS_IO__MAX_CLAIMED_BLK_DEVS];

static MosIOOS_Claim *mosIOOS_FindClaim(dev_t devNum)
{
    for (MosIOOS_Claim &claim : mosIOOS_Claims_G) {
        if (claim.devNum == devNum) {
            return &claim;
        }
    }
    return nullptr;
}

// Joins an existing claim of devNum; FALSE when there is none.
static BOOL mosIOOS_JoinClaim(dev_t devNum)
{
    MosIOOS_Claim *pClaim = mosIOOS_FindClaim(devNum);
    if (pClaim == nullptr) {
        return FALSE;
    }
    pClaim->users++;
    return TRUE;
}

// MOS_RC__SUCCESS with the device claimed for one more user;
// MOS_RC__DEV_MOUNTED when another holder has it; MOS_RC__ERROR with *pErr
// when the device cannot be opened at all; MOS_RC__NO_RESOURCES when the
// table is full.
static Mos_RC mosIOOS_Claim(const CHAR_A *pPath, dev_t devNum, int *pErr)
{
    const MosIOOS_BlkDevEnv *pEnv = mosIOOS_Env_G;
    {
        std::lock_guard<std::mutex> guard(mosIOOS_ClaimLock_G);
        if (mosIOOS_JoinClaim(devNum)) {
            return MOS_RC__SUCCESS;
        }
    }
    // Opening may take long on a sick device: not under the lock.
    int claimFd = pEnv->pOpenFunc(pPath, O_RDONLY | O_EXCL | O_CLOEXEC);
    *pErr = errno;
    std::unique_lock<std::mutex> guard(mosIOOS_ClaimLock_G);
    if (claimFd < 0) {
        // Refused because another thread of ours claimed it meanwhile?
        if (*pErr == EBUSY && mosIOOS_JoinClaim(devNum)) {
            return MOS_RC__SUCCESS;
        }
        return *pErr == EBUSY ? MOS_RC__DEV_MOUNTED : MOS_RC__ERROR;
    }
    MosIOOS_Claim *pFree = mosIOOS_FindClaim(0);
    if (pFree == nullptr) {
        guard.unlock();
        pEnv->pCloseFunc(claimFd);
        return MOS_RC__NO_RESOURCES;
    }
    *pFree = MosIOOS_Claim{devNum, claimFd, 1};
    return MOS_RC__SUCCESS;
}

static void mosIOOS_Unclaim(dev_t devNum)
{
    int claimFd = -1;
    {
        std::lock_guard<std::mutex> guard(mosIOOS_ClaimLock_G);
        MosIOOS_Claim *pClaim = mosIOOS_FindClaim(devNum);
        MOS_ASSERT(pClaim != nullptr && pClaim->users > 0);
        if (--pClaim->users == 0) {
            claimFd = pClaim->claimFd;
            *pClaim = MosIOOS_Claim{0, -1, 0};
        }
    }
    if (claimFd >= 0) {
        mosIOOS_Env_G->pCloseFunc(claimFd);
    }
}

UINT32 mosIOOS_ClaimedBlkDevsNum(void)
{
    std::lock_guard<std::mutex> guard(mosIOOS_ClaimLock_G);
    UINT32 num = 0;
    for (const MosIOOS_Claim &claim : mosIOOS_Claims_G) {
        num += claim.devNum != 0 ? 1 : 0;
    }
    return num;
}

// ---- Mount test -----------------------------------------------------------

// The device numbers of the partitions sysfs lists for the disk devNum
// (none for a partition or an unknown device).
static std::vector<dev_t> mosIOOS_PartitionsOf(const CHAR_A *pSysRoot, dev_t devNum)
{
    std::vector<dev_t> partitions;
    std::string diskDir =
        std::string(pSysRoot) + "/dev/block/" + std::to_string(major(devNum)) + ":" + std::to_string(minor(devNum));
    DIR *pDir = opendir(diskDir.c_str());
    if (pDir == nullptr) {
        return partitions;
    }
    while (struct dirent *pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        std::string entryDir = diskDir + "/" + pEntry->d_name;
        if (access((entryDir + "/partition").c_str(), F_OK) != 0) {
            continue;
        }
        FILE *pDevFile = fopen((entryDir + "/dev").c_str(), "r");
        if (pDevFile == nullptr) {
            continue;
        }
        unsigned int partMajor = 0;
        unsigned int partMinor = 0;
        if (fscanf(pDevFile, "%u:%u", &partMajor, &partMinor) == 2) {
            partitions.push_back(makedev(partMajor, partMinor));
        }
        fclose(pDevFile);
    }
    closedir(pDir);
    return partitions;
}

Mos_RC mosIO_IsMounted(const CHAR_A *pDevName, BOOL *pBMounted)
{
    const MosIOOS_BlkDevEnv *pEnv = mosIOOS_Env_G;
    *pBMounted = FALSE;
    BOOL bBlk = FALSE;
    dev_t devNum = 0;
    Mos_RC rc = pEnv->pStatFunc(pDevName, &bBlk, &devNum);
    if (rc != MOS_RC__SUCCESS || !bBlk) {
        return rc;
    }
    // A mounted partition holds the whole disk as much as a mounted disk.
    std::vector<dev_t> inUse = mosIOOS_PartitionsOf(pEnv->pSysRoot, devNum);
    inUse.push_back(devNum);

    FILE *pMounts = setmntent(pEnv->pMountFile, "r");
    if (pMounts == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to open mount file: errno %d %s", errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    while (struct mntent *pEntry = getmntent(pMounts)) {
        BOOL bSourceBlk = FALSE;
        dev_t sourceNum = 0;
        if (pEnv->pStatFunc(pEntry->mnt_fsname, &bSourceBlk, &sourceNum) != MOS_RC__SUCCESS || !bSourceBlk) {
            continue;
        }
        for (dev_t num : inUse) {
            if (num == sourceNum) {
                MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "%s is in use: %s is mounted on %s", pDevName,
                          pEntry->mnt_fsname, pEntry->mnt_dir);
                *pBMounted = TRUE;
            }
        }
    }
    endmntent(pMounts);
    return MOS_RC__SUCCESS;
}

// ---- Opening and closing --------------------------------------------------

static void mosIOOS_PrintSysError(const CHAR_A *pPrefix, int err)
{
    MOS_ERROR(MOS_COMP_MOS, "%s: %s", pPrefix, strerror(err));
}

BOOL mosIO_IsFile(const CHAR_A *name, UINT64 *pSize)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        return FALSE;
    }
    if (pSize != nullptr) {
        *pSize = (UINT64)st.st_size;
    }
    return TRUE;
}

static int mosIOOS_FsyncWork(void *pContext)
{
    return fsync(*static_cast<int *>(pContext));
}

// fsync may hold its thread for long on a slow device: from a uthread it runs
// on the blocking pool, so that the scheduler thread stays free.
static int mosIOOS_Fsync(int fd)
{
    if (mosUmt_GetUThreadHdlNoAssert() != nullptr) {
        return mosUmtBlocking_Submit(nullptr, mosIOOS_FsyncWork, &fd);
    }
    return fsync(fd);
}

// Makes the directory entry of a file just created durable.
static void mosIOOS_SyncDirOf(const CHAR_A *name)
{
    std::string path(name, strnlen(name, MOS_IO__MAX_DIR_PATH));
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    (void)mosIOOS_Fsync(dirFd);
    close(dirFd);
}

static void mosIOOS_WarnOpenFailed(const CHAR_A *name, BOOL bCreate, BOOL bDisableCache, int err)
{
    MOS_WARNING(MOS_COMP_MOS, "Failed to open file %s (create %d, disable cache %d): errno %d %s", name, bCreate,
                bDisableCache, err, strerror(err));
}

// Opens a block device that is not in use and reads its size.
static Mos_RC mosIOOS_OpenBlkDev(HMosIO hMosIO, const CHAR_A *name, int flags, BOOL bDisableCache)
{
    const MosIOOS_BlkDevEnv *pEnv = mosIOOS_Env_G;
    BOOL bMounted = FALSE;
    Mos_RC rc = mosIO_IsMounted(name, &bMounted);
    if (rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to get mount status for %s (%s)", name, MOS_RC__GET_STR(rc));
        return rc;
    }
    if (bMounted) {
        return MOS_RC__DEV_MOUNTED;
    }
    BOOL bBlk = FALSE;
    dev_t devNum = 0;
    if (pEnv->pStatFunc(name, &bBlk, &devNum) != MOS_RC__SUCCESS) {
        return MOS_RC__NOT_FOUND;
    }
    if (bBlk) {
        int err = 0;
        rc = mosIOOS_Claim(name, devNum, &err);
        if (rc == MOS_RC__DEV_MOUNTED) {
            MOS_WARNING(MOS_COMP_MOS, "Block device %s is held by another user (exclusive open refused)", name);
            return rc;
        }
        if (rc == MOS_RC__NO_RESOURCES) {
            MOS_WARNING(MOS_COMP_MOS, "Cannot open %s: %u block devices are open already", name,
                        (UINT32)MOS_IO__MAX_CLAIMED_BLK_DEVS);
            return rc;
        }
        if (rc != MOS_RC__SUCCESS) {
            mosIOOS_WarnOpenFailed(name, FALSE, bDisableCache, err);
            return MOS_RC__ERROR;
        }
    }
    hMosIO->fd = pEnv->pOpenFunc(name, flags);
    int err = errno;
    if (hMosIO->fd < 0) {
        if (bBlk) {
            mosIOOS_Unclaim(devNum);
        }
        mosIOOS_WarnOpenFailed(name, FALSE, bDisableCache, err);
        return MOS_RC__ERROR;
    }
    hMosIO->blkDevNum = bBlk ? devNum : 0;
    if (pEnv->pGetSizeFunc(hMosIO->fd, &hMosIO->fileSizeInBytes) != 0) {
        mosIOOS_PrintSysError("mosIO_open", errno);
        mosIO_close(hMosIO);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosIO_open(HMosIO hMosIO, const CHAR_A *name, BOOL bCreateFileIfNeeded, BOOL bDisableCache)
{
    *hMosIO = MosIO{-1, 0, 0};
    int flags = O_RDWR | O_CLOEXEC | (bDisableCache ? O_DIRECT : 0);
    UINT64 fileSize = 0;
    if (bCreateFileIfNeeded || mosIO_IsFile(name, &fileSize)) {
        hMosIO->fd = open(name, flags | (bCreateFileIfNeeded ? O_CREAT : 0), 0600);
        if (hMosIO->fd < 0) {
            mosIOOS_WarnOpenFailed(name, bCreateFileIfNeeded, bDisableCache, errno);
            return MOS_RC__ERROR;
        }
        hMosIO->fileSizeInBytes = bCreateFileIfNeeded ? 0 : fileSize;
    } else {
        Mos_RC rc = mosIOOS_OpenBlkDev(hMosIO, name, flags, bDisableCache);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    // Only an open that may have created the file adds a directory entry to
    // make durable; syncing the directory on every open costs each device
    // of a group a journal commit, and those commits queue one behind another.
    if (bCreateFileIfNeeded) {
        mosIOOS_SyncDirOf(name);
    }
    return MOS_RC__SUCCESS;
}

int mosIO_close(HMosIO hMosIO)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Closing FD(%d)", hMosIO->fd);
    int rc = close(hMosIO->fd);
    if (hMosIO->blkDevNum != 0) {
        mosIOOS_Unclaim(hMosIO->blkDevNum);
    }
    *hMosIO = MosIO{-1, 0, 0};
    return rc;
}

// ---- Data -----------------------------------------------------------------

// A failed or short transfer: reported and counted.
static Mos_RC mosIOOS_CheckTransfer(const CHAR_A *pOp, ssize_t done, UINT32 wanted)
{
    if (done == (ssize_t)wanted) {
        return MOS_RC__SUCCESS;
    }
    if (done < 0) {
        mosIOOS_PrintSysError(pOp, errno);
    } else {
        MOS_ERROR(MOS_COMP_MOS, "%s: short transfer of %zd of %u bytes", pOp, done, wanted);
    }
    mosDiagCounters_Count(MOS_DIAG_COUNTER__PHY_IO_ERROR);
    return MOS_RC__ERROR;
}

Mos_RC mosIO_read(HMosIO hMosIO, void *pBuff, UINT32 buffSize, UINT64 offset)
{
    return mosIOOS_CheckTransfer("mosIO_read", pread(hMosIO->fd, pBuff, buffSize, (off_t)offset), buffSize);
}

Mos_RC mosIO_write(HMosIO hMosIO, const void *pBuff, UINT32 buffSize, UINT64 offset)
{
    return mosIOOS_CheckTransfer("mosIO_write", pwrite(hMosIO->fd, pBuff, buffSize, (off_t)offset), buffSize);
}

Mos_RC mosIO_flush(HMosIO hMosIO)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "flushing FD(%d)", hMosIO->fd);
    return mosIOOS_Fsync(hMosIO->fd) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mosIO_ExtendAndReserveFile(HMosIO hIO, UINT64 size)
{
    if (hIO->fileSizeInBytes >= size) {
        return MOS_RC__SUCCESS;
    }
    if (fallocate(hIO->fd, 0, 0, (off_t)size) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            return MOS_RC__IO_HARD_ERROR;
        }
        if (posix_fallocate(hIO->fd, 0, (off_t)size) != 0) {
            return MOS_RC__ERROR;
        }
    }
    hIO->fileSizeInBytes = size;
    return MOS_RC__SUCCESS;
}

Mos_RC mosIO_GetSectorSizeInBytes(HMosIO hMosIO, UINT32 *pSectorSize)
{
    int sectorSize = 0;
    if (ioctl(hMosIO->fd, BLKSSZGET, &sectorSize) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to send ioctl BLKSSZGET. errno %d : %s", errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    *pSectorSize = (UINT32)sectorSize;
    return MOS_RC__SUCCESS;
}

BOOL mos_IsWindowsPhysicalDrive(const CHAR_A *pPath)
{
    (void)pPath;
    return FALSE;
}

BOOL mos_IsWindowsDriveLetter(const CHAR_A *pPath)
{
    (void)pPath;
    return FALSE;
}

BOOL mos_IsWindowsVolume(const CHAR_A *pPath)
{
    (void)pPath;
    return FALSE;
}
