/*
 * Wraps stdio streams, owner-only files, directory lookups and device ioctls behind calls that
 * mostly report a Mos_RC, a BOOL, NULL or -1. Variants taking a directory and a name join the two
 * in a stack buffer and hand the result to the full-name variant, so the real work sits in the
 * latter. Restricted files are first created or emptied with their mode set, then reopened by name
 * for writing. No state is kept between calls; the caller owns each FILE or descriptor it gets and
 * closes it.
 */
#include "usr/linux/mos_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_FILE__RESTRICTED_MODE 0600
// Password-database records are small; this bounds the buffer getpwuid_r
// may ask for.
#define MOS_FILE__MAX_PASSWD_BUF 65536

// A result that does not fit is cut without any report: "/a" and "key" in a 5-byte buffer give
// "/a/k".
void mos_CreateFullFileName(CHAR_A *buf, UINT32 bufLen, const CHAR_A *directoryName, const CHAR_A *fileName)
{
    if (bufLen == 0) {
        return;
    }
    snprintf(buf, bufLen, "%s%s%s", directoryName, "/", fileName);
}

FILE *mos_FullFileNameOpen(const CHAR_A *fileName, BOOL bWrite)
{
    return fopen(fileName, bWrite ? "w" : "r");
}

FILE *mos_FileOpen(const CHAR_A *directory, const CHAR_A *fileName, BOOL bWrite)
{
    CHAR_A fullName[MOS_FILE__MAX_FULL_NAME];
    mos_CreateFullFileName(fullName, sizeof(fullName), directory, fileName);
    return mos_FullFileNameOpen(fullName, bWrite);
}

Mos_RC mos_FileWrite(FILE *file, const void *data, UINT64 dataLen)
{
    // Success means stdio took the bytes, which may still sit in its buffer; a late write error
    // shows up when mos_FileClose flushes them. A length of 0 succeeds.
    return fwrite(data, 1, dataLen, file) == dataLen ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mos_FileRead(FILE *file, void *out_data, UINT64 *inout_dataLen)
{
    // A short read still counts as success, so the caller must look at the stored count. A read at
    // end of file, or a request for 0 bytes, gives the error.
    size_t numRead = fread(out_data, 1, *inout_dataLen, file);
    *inout_dataLen = numRead;
    return numRead == 0 ? MOS_RC__ERROR : MOS_RC__SUCCESS;
}

void mos_FileRewind(FILE *file)
{
    rewind(file);
}

Mos_RC mos_FileGetName(FILE *file, CHAR_A *outBuffer, UINT32 outBufferSize)
{
    if (outBufferSize == 0) {
        return MOS_RC__ERROR;
    }
    CHAR_A linkName[64];
    snprintf(linkName, sizeof(linkName), "/proc/self/fd/%d", fileno(file));
    // readlink adds no terminator, so one byte is held back for it. A path longer than the buffer
    // is cut and still returns success.
    ssize_t len = readlink(linkName, outBuffer, outBufferSize - 1);
    if (len < 0) {
        outBuffer[0] = '\0';
        return MOS_RC__ERROR;
    }
    outBuffer[len] = '\0';
    return MOS_RC__SUCCESS;
}

Mos_RC mos_FileClose(FILE *file)
{
    // The path can only be had while the file is open.
    CHAR_A name[MOS_FILE__MAX_FULL_NAME];
    if (mos_FileGetName(file, name, sizeof(name)) != MOS_RC__SUCCESS) {
        snprintf(name, sizeof(name), "%s", "<unknown>");
    }
    // fclose flushes first, so a full disk can surface here. The stream is gone even when this
    // fails and must not be used or closed again.
    if (fclose(file) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to close file %s, (errno %d: %s)", name, errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

BOOL mos_FullFileNameDelete(const CHAR_A *fileName)
{
    // remove also takes an empty directory, not only a file.
    if (remove(fileName) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to delete file (%s)", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

Mos_RC mos_FullFileNameSetRestrictedMode(const CHAR_A *fileName)
{
    return chmod(fileName, MOS_FILE__RESTRICTED_MODE) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mos_FileSetRestrictedMode(const CHAR_A *directory, const CHAR_A *fileName)
{
    CHAR_A fullName[MOS_FILE__MAX_FULL_NAME];
    mos_CreateFullFileName(fullName, sizeof(fullName), directory, fileName);
    return mos_FullFileNameSetRestrictedMode(fullName);
}

// The mode is set on the open descriptor too: an existing file keeps its
// old mode through open(2).
Mos_RC mos_FullFileNameCreateRestricted(const CHAR_A *fileName)
{
    // Passing the mode here gives a new file no wider access even before fchmod runs; the umask
    // can only take bits away.
    int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC, MOS_FILE__RESTRICTED_MODE);
    if (fd == -1) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to open file '%s'", fileName);
        return MOS_RC__ERROR;
    }
    BOOL bModeSet = fchmod(fd, MOS_FILE__RESTRICTED_MODE) == 0;
    if (!bModeSet) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to change mode of file '%s'. errono %d: %s", fileName, errno,
                    strerror(errno));
    }
    // The descriptor is closed even when the mode could not be set. On either failure the emptied
    // file stays on disk.
    BOOL bClosed = close(fd) == 0;
    return (bModeSet && bClosed) ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mos_FileCreateRestricted(const CHAR_A *directory, const CHAR_A *fileName)
{
    CHAR_A fullName[MOS_FILE__MAX_FULL_NAME];
    mos_CreateFullFileName(fullName, sizeof(fullName), directory, fileName);
    return mos_FullFileNameCreateRestricted(fullName);
}

FILE *mos_FullFileNameOpenRestricted(const CHAR_A *fileName)
{
    if (mos_FullFileNameCreateRestricted(fileName) != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to create file '%s'", fileName);
        return nullptr;
    }
    // The second open empties the file again but keeps its mode, since fopen applies a mode only
    // to files it creates.
    return mos_FullFileNameOpen(fileName, TRUE);
}

FILE *mos_FileOpenRestricted(const CHAR_A *directory, const CHAR_A *fileName)
{
    CHAR_A fullName[MOS_FILE__MAX_FULL_NAME];
    mos_CreateFullFileName(fullName, sizeof(fullName), directory, fileName);
    return mos_FullFileNameOpenRestricted(fullName);
}

// Copies all or nothing: a text of 4 characters needs a bufLength of at least 5, and on failure
// out is left untouched.
static Mos_RC mos_CopyOut(const CHAR_A *pText, CHAR_A *out, UINT32 bufLength)
{
    size_t len = strlen(pText);
    if (len >= bufLength) {
        return MOS_RC__ERROR;
    }
    memcpy(out, pText, len + 1);
    return MOS_RC__SUCCESS;
}

Mos_RC mos_GetHomeDirectory(CHAR_A *out, UINT32 bufLength)
{
    // sysconf gives -1 when the system names no size, hence the fallback of 1024.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t bufSize = suggested > 0 ? (size_t)suggested : 1024;
    while (bufSize <= MOS_FILE__MAX_PASSWD_BUF) {
        // The strings in pwd point into this buffer, so pw_dir has to be copied out before the
        // iteration ends.
        std::vector<CHAR_A> buf(bufSize);
        struct passwd pwd;
        struct passwd *pResult = nullptr;
        int ret = getpwuid_r(getuid(), &pwd, buf.data(), bufSize, &pResult);
        if (ret == ERANGE) {
            bufSize *= 2;
            continue;
        }
        // A user without a record is reported as ret 0 with a null pResult, so both are tested.
        if (ret != 0 || pResult == nullptr || pwd.pw_dir == nullptr) {
            return MOS_RC__ERROR;
        }
        return mos_CopyOut(pwd.pw_dir, out, bufLength);
    }
    return MOS_RC__ERROR;
}

Mos_RC mos_GetCurrDirectory(CHAR_A *buf, UINT32 bufSize)
{
    // A buffer that is too small makes getcwd fail; the path is not cut.
    if (getcwd(buf, bufSize) == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to get the current directory. errono %d: %s", errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

int mos_DevOpen(const CHAR_A *fullDevPath, int mode)
{
    // No permission argument is passed, so mode must not contain O_CREAT.
    int hDev = open(fullDevPath, O_RDWR | mode);
    if (hDev == -1) {
        MOS_TRACE(MOS_COMP_VOG_IOCTL, MOS_FREQ_LOW, "Failed to open device %s. errono %d: %s\n", fullDevPath, errno,
                  strerror(errno));
    }
    return hDev;
}

void mos_DevClose(int hDev)
{
    MOS_ASSERT(hDev != -1);
    (void)close(hDev);
}

// The driver learns the record's size from the record itself; bufSize only
// documents what the caller passes.
Mos_RC mos_DevSendIoctl(int hDev, UINT32 opcode, void *pBuf, UINT32 bufSize)
{
    (void)bufSize;
    // Any non-zero result counts as failure, so an ioctl that answers with a positive value cannot
    // be sent through here.
    if (ioctl(hDev, (unsigned long)opcode, pBuf) != 0) {
        MOS_TRACE(MOS_COMP_VOG_IOCTL, MOS_FREQ_LOW, "Failed to send ioctl %d to fd %d. errno %d: %s\n", (int)opcode,
                  hDev, errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}
