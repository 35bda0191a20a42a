/*
 * Creates, names and prunes the files that receive dumped I/O data, all in one directory fixed at
 * initialization. Two kinds share that directory: numbered dump files, handed to the caller as an
 * open stream, and compare files, written whole here under a name that repeats for the same comb,
 * offset and side. Both paths build the name, then prune old files of their own kind and open the
 * new one under createLock. The bound therefore applies to each kind separately. Initialization
 * must come before any other use of the manager, and each stream handed out goes back through the
 * close function, which keeps the open count right.
 */
#include "tgt_dump_mgr/tgt_dump_mgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mos_assert.h"
#include "usr/linux/mos_file.h"
#include "usr/mos_trace.h"

void dumpMgr_Init(DumpMgr *pDumpMgr, const CHAR_A *pPath)
{
    // This clears createLock too, so it has to come before the lock is created.
    memset(static_cast<void *>(pDumpMgr), 0, sizeof(*pDumpMgr));
    // The default also guarantees at least one character for the pPath[len - 1] test below.
    if (pPath == nullptr || pPath[0] == '\0') {
        pPath = DUMP_MGR__DEFAULT_DIR;
    }
    size_t len = strlen(pPath);
    BOOL bHasSlash = pPath[len - 1] == '/';
    // A path cut short would put the files somewhere else.
    MOS_ASSERT_DESC(len + (bHasSlash ? 0 : 1) < DUMP_MGR__DIR_NAME_MAX_LEN, "dump directory path too long");
    snprintf(pDumpMgr->path, sizeof(pDumpMgr->path), "%s%s", pPath, bHasSlash ? "" : "/");

    // mkdir makes only the last component; a missing parent gives ENOENT and trips the assertion.
    // An existing directory is the normal case after a restart.
    if (mkdir(pDumpMgr->path, 0755) != 0) {
        MOS_ASSERT_DESC(errno == EEXIST, "dump directory cannot be created");
    }
    mosFastlock_Create(&pDumpMgr->createLock, 0);
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_MED, "Dump Manager Initialized: path=%s", pDumpMgr->path);
}

void dumpMgr_Destroy(DumpMgr *pDumpMgr)
{
    mosFastlock_Destroy(&pDumpMgr->createLock);
}

BOOL dumpMgr_BuildFileName(CHAR_A *pBuf, UINT32 bufLen, long pid, UINT32 fileNum, const struct tm *pTime,
                           const CHAR_A *pNamePart)
{
    // Day comes before month, and tm_mon counts from 0. Pid 42, number 3, 5 March 14:07:09 and
    // part "x" give "dump.pid-42.0003.date-05-03.14-07-09.x.log".
    int len = snprintf(pBuf, bufLen, DUMP_MGR__FILE_PREFIX "%ld.%04u.date-%02d-%02d.%02d-%02d-%02d.%s" DUMP_MGR__FILE_SUFFIX,
                       pid, fileNum, pTime->tm_mday, pTime->tm_mon + 1, pTime->tm_hour, pTime->tm_min,
                       pTime->tm_sec, pNamePart);
    // snprintf returns the length it wanted, without the zero, so a result equal to bufLen already
    // means a cut name.
    return len > 0 && (UINT32)len < bufLen;
}

// A name the dump manager makes with this prefix.
static BOOL dumpMgr_IsDumpFileName(const CHAR_A *pName, const CHAR_A *pPrefix)
{
    size_t len = strlen(pName);
    size_t prefixLen = strlen(pPrefix);
    size_t suffixLen = strlen(DUMP_MGR__FILE_SUFFIX);
    // The length test comes first because it keeps the suffix pointer inside the name and stops
    // prefix and suffix from overlapping.
    return len > prefixLen + suffixLen && strncmp(pName, pPrefix, prefixLen) == 0 &&
           strcmp(pName + len - suffixLen, DUMP_MGR__FILE_SUFFIX) == 0;
}

// The name is copied because a later readdir may overwrite the entry it came from.
struct DumpMgr_KeptFile {
    struct timespec mtime;
    std::string name;
};

// Removes the oldest files of one kind (pPrefix) until fewer than the bound
// are left, so that one more can be made. Only regular files with such a
// name count, pKeep (about to be rewritten, or null) aside; a symbolic link
// is never followed or removed.
static void dumpMgr_PruneOldFiles(DumpMgr *pDumpMgr, const CHAR_A *pPrefix, const CHAR_A *pKeep)
{
    // Pruning is best effort: if the directory cannot be listed, the caller still tries to create
    // its file.
    DIR *pDir = opendir(pDumpMgr->path);
    if (pDir == nullptr) {
        return;
    }
    // The descriptor belongs to pDir, so closedir must wait until the last unlinkat.
    int dirFd = dirfd(pDir);
    std::vector<DumpMgr_KeptFile> files;
    for (struct dirent *pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir)) {
        struct stat st;
        if (dumpMgr_IsDumpFileName(pEntry->d_name, pPrefix) && (pKeep == nullptr || strcmp(pEntry->d_name, pKeep) != 0) &&
            fstatat(dirFd, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            files.push_back({st.st_mtim, pEntry->d_name});
        }
    }
    if (files.size() >= DUMP_MGR__MAX_KEPT_FILES) {
        // Leaves one place free: 32 files lose 1 and 35 lose 4, so 31 remain before the new one is
        // made.
        size_t numToRemove = files.size() - DUMP_MGR__MAX_KEPT_FILES + 1;
        auto older = [](const DumpMgr_KeptFile &a, const DumpMgr_KeptFile &b) {
            if (a.mtime.tv_sec != b.mtime.tv_sec) {
                return a.mtime.tv_sec < b.mtime.tv_sec;
            }
            if (a.mtime.tv_nsec != b.mtime.tv_nsec) {
                return a.mtime.tv_nsec < b.mtime.tv_nsec;
            }
            // Names break ties between equal times, so the order is the same whatever order
            // readdir returns.
            return a.name < b.name;
        };
        // Only the oldest numToRemove entries need sorting; the rest stay in unspecified order.
        std::partial_sort(files.begin(), files.begin() + numToRemove, files.end(), older);
        for (size_t i = 0; i < numToRemove; i++) {
            if (unlinkat(dirFd, files[i].name.c_str(), 0) == 0) {
                MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_MED, "Removed old dump file: fileName=%s",
                          files[i].name.c_str());
            }
        }
    }
    closedir(pDir);
}

// Creates the file new, for the owner alone; NULL when that fails.
static FILE *dumpMgr_OpenNew(const CHAR_A *pFullName)
{
    // O_EXCL makes an existing name an error, even if it is a symbolic link, so no earlier dump is
    // overwritten.
    int fd = open(pFullName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE *pFile = fdopen(fd, "w");
    if (pFile == nullptr) {
        // After a successful fdopen the stream owns fd; only on failure must it be closed here.
        close(fd);
    }
    return pFile;
}

Mos_RC dumpMgr_CreateFile(DumpMgr *pDumpMgr, const CHAR_A *pNamePart, FILE **ppFile)
{
    // A "/" in the part would move the file out of the dump directory, where pruning would not
    // find it.
    MOS_ASSERT(strchr(pNamePart, '/') == nullptr && strlen(pNamePart) <= DUMP_MGR__NAME_PART_MAX_LEN);
    *ppFile = nullptr;
    // Taken outside the lock, so the atomic add alone keeps numbers distinct between threads. A
    // failed creation still uses up its number.
    UINT32 fileNum = __atomic_fetch_add(&pDumpMgr->numDumpFilesCreated, 1, __ATOMIC_RELAXED);
    time_t now = time(nullptr);
    struct tm localNow;
    localtime_r(&now, &localNow);

    // The 64 extra bytes hold everything around the part: with a 10-digit pid and a 10-digit file
    // number that is 55 characters and the zero.
    CHAR_A fileName[DUMP_MGR__NAME_PART_MAX_LEN + 64];
    BOOL bNameFits =
        dumpMgr_BuildFileName(fileName, sizeof(fileName), (long)getpid(), fileNum, &localNow, pNamePart);
    MOS_ASSERT(bNameFits);
    CHAR_A fullName[DUMP_MGR__DIR_NAME_MAX_LEN + sizeof(fileName)];
    snprintf(fullName, sizeof(fullName), "%s%s", pDumpMgr->path, fileName);
    {
        // Pruning and creating share one lock hold. Otherwise two threads could both count 31
        // files, remove none and leave 33.
        MosFastlockGuard guard(&pDumpMgr->createLock);
        dumpMgr_PruneOldFiles(pDumpMgr, DUMP_MGR__FILE_PREFIX, nullptr);
        *ppFile = dumpMgr_OpenNew(fullName);
    }
    // Only a file that was opened is counted, matching the decrement in dumpMgr_CloseFile.
    if (*ppFile != nullptr) {
        __atomic_add_fetch(&pDumpMgr->numOpenFiles, 1, __ATOMIC_RELAXED);
    }
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_MED, "Creating dump file: fileName=%s, pFile=%p", fullName,
              static_cast<void *>(*ppFile));
    return MOS_RC__SUCCESS;
}

void dumpMgr_CloseFile(DumpMgr *pDumpMgr, FILE *pFile)
{
    MOS_ASSERT(pFile != nullptr);
    mos_FileClose(pFile);
    __atomic_sub_fetch(&pDumpMgr->numOpenFiles, 1, __ATOMIC_RELAXED);
}

// ---- Scan compare dumps -------------------------------------------------------------------

BOOL dumpMgr_BuildCompareFileName(CHAR_A *pBuf, UINT32 bufLen, UINT64 combId, UINT32 offsetInComb,
                                  const CHAR_A *pSide)
{
    // The comb id is hexadecimal and the offset decimal: 0x1a, 2048 and "pri" give
    // "compare_1a_2048_pri.log".
    int len = snprintf(pBuf, bufLen, DUMP_MGR__COMPARE_PREFIX "%lx_%u_%s" DUMP_MGR__FILE_SUFFIX, (unsigned long)combId,
                       offsetInComb, pSide);
    return len > 0 && (UINT32)len < bufLen;
}

// Opens the file for writing, truncated, as a regular file of the owner
// alone: an existing file made readable by others is brought to 0600, and a
// symbolic link or anything but a regular file is refused (-1).
static int dumpMgr_OpenCompare(const CHAR_A *pFullName)
{
    // O_NONBLOCK keeps the open from hanging, with createLock held, on a FIFO that has no reader.
    // O_TRUNC is left out because the file is checked first.
    int fd = open(pFullName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // The order matters: the type is checked before anything is changed, and the mode is tightened
    // before data is written, since open applies 0600 only to a file it creates.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Mos_RC dumpMgr_WriteCompareFile(DumpMgr *pDumpMgr, UINT64 combId, UINT32 offsetInComb, const CHAR_A *pSide,
                                const void *pData, UINT64 bytes)
{
    CHAR_A fileName[DUMP_MGR__NAME_PART_MAX_LEN];
    BOOL bNameFits = dumpMgr_BuildCompareFileName(fileName, sizeof(fileName), combId, offsetInComb, pSide);
    MOS_ASSERT(bNameFits && strchr(pSide, '/') == nullptr);
    CHAR_A fullName[DUMP_MGR__DIR_NAME_MAX_LEN + sizeof(fileName)];
    snprintf(fullName, sizeof(fullName), "%s%s", pDumpMgr->path, fileName);
    int fd;
    {
        MosFastlockGuard guard(&pDumpMgr->createLock);
        // The file about to be rewritten is not counted: with 32 others one is removed, and 31
        // plus this one meet the bound.
        dumpMgr_PruneOldFiles(pDumpMgr, DUMP_MGR__COMPARE_PREFIX, fileName);
        fd = dumpMgr_OpenCompare(fullName);
    }
    if (fd < 0) {
        return MOS_RC__ERROR;
    }
    // Writing happens after the lock is released, so a large tooth does not hold up other
    // creations. The open descriptor stays valid even if the name is pruned meanwhile.
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    UINT64 left = bytes;
    while (left != 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Leaving with left above 0 marks the failure; the part already written stays in the
        // directory.
        if (n <= 0) {
            break;
        }
        p += n;
        left -= (UINT64)n;
    }
    // close can report a delayed write error, so success needs both a clean close and left at 0.
    // With bytes 0 the result is an empty file.
    const BOOL bClosed = close(fd) == 0;
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_MED, "Compare file written: fileName=%s, bytes=%lu", fullName,
              (unsigned long)(bytes - left));
    return left == 0 && bClosed ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}
