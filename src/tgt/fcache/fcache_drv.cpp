#include "fcache/fcache_drv.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usr/linux/mos_file.h"
#include "usr/mos_trace.h"

// ---- The stand-in over a Unix socket ----------------------------------------------

static const CHAR_A *fcacheDrv_DoublePath(void)
{
    const CHAR_A *pPath = getenv(FCACHE_DRV__DOUBLE_ENV);
    // A variable that is set but empty counts as unset and leaves the real device in use.
    return pPath != nullptr && pPath[0] != '\0' ? pPath : nullptr;
}

static int fcacheDrv_Connect(const CHAR_A *pSocketPath)
{
    struct sockaddr_un addr = {};
    // Equality fails too, because strcpy below also writes the terminating zero: with Linux's
    // 108-byte sun_path the longest path accepted is 107 characters.
    if (strlen(pSocketPath) >= sizeof(addr.sun_path)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // 10000 / 1000 gives 10 seconds. The limit holds for each send or recv, not for a whole
    // transfer, so an answer arriving in pieces may take longer in total.
    struct timeval tv = {FCACHE_DRV__IO_LIMIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, pSocketPath);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// All len bytes sent (bSend) or received; FALSE when the stand-in went
// away or did not keep pace within the socket's time limit.
static BOOL fcacheDrv_Transfer(int fd, void *pBuf, size_t len, BOOL bSend)
{
    UINT8 *p = static_cast<UINT8 *>(pBuf);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the server process.
        const ssize_t n = bSend ? send(fd, p, len, MSG_NOSIGNAL) : recv(fd, p, len, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return FALSE;
        }
        p += n;
        len -= (size_t)n;
    }
    return TRUE;
}

static BOOL fcacheDrv_SendAll(int fd, const void *pBuf, size_t len)
{
    return fcacheDrv_Transfer(fd, const_cast<void *>(pBuf), len, TRUE);
}

static BOOL fcacheDrv_RecvAll(int fd, void *pBuf, size_t len)
{
    return fcacheDrv_Transfer(fd, pBuf, len, FALSE);
}

// One exchange: the request's two parts out, the answer into pOut, which
// must come back exactly outLen bytes long.
static Mos_RC fcacheDrv_Exchange(int fd, UINT32 op, const void *pA, UINT32 aLen, const void *pB, UINT32 bLen,
                                 void *pOutA, UINT32 outALen, void *pOutB, UINT32 outBLen)
{
    const UINT32 hdr[2] = {op, aLen + bLen};
    if (!fcacheDrv_SendAll(fd, hdr, sizeof(hdr)) || !fcacheDrv_SendAll(fd, pA, aLen) ||
        (bLen != 0 && !fcacheDrv_SendAll(fd, pB, bLen))) {
        return MOS_RC__ERROR;
    }
    INT32 result = -1;
    UINT32 len = 0;
    // The length is compared before any payload is read, so both parts are known to fit their
    // buffers. The payload is read even when result reports a failure, which leaves the stream at
    // the start of the next answer.
    if (!fcacheDrv_RecvAll(fd, &result, sizeof(result)) || !fcacheDrv_RecvAll(fd, &len, sizeof(len)) ||
        len != outALen + outBLen || !fcacheDrv_RecvAll(fd, pOutA, outALen) ||
        (outBLen != 0 && !fcacheDrv_RecvAll(fd, pOutB, outBLen))) {
        return MOS_RC__ERROR;
    }
    return result == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

// ---- The three calls -----------------------------------------------------------------

int fcacheDrv_Open(const CHAR_A *pPath)
{
    const CHAR_A *pDouble = fcacheDrv_DoublePath();
    if (pDouble == nullptr) {
        return mos_DevOpen(pPath, 0);
    }
    const int fd = fcacheDrv_Connect(pDouble);
    if (fd < 0) {
        return -1;
    }
    // The answer to an open carries eight bytes that have no use here but must still be taken off
    // the stream.
    UINT64 unused = 0;
    if (fcacheDrv_Exchange(fd, FCACHE_DRV__OP_OPEN, pPath, (UINT32)strnlen(pPath, QCACHE__NAME_LEN), nullptr, 0,
                           &unused, sizeof(unused), nullptr, 0) != MOS_RC__SUCCESS) {
        close(fd);
        return -1;
    }
    return fd;
}

void fcacheDrv_Close(int hCtl)
{
    if (hCtl < 0) {
        return;
    }
    if (fcacheDrv_DoublePath() != nullptr) {
        close(hCtl);
    } else {
        mos_DevClose(hCtl);
    }
}

Mos_RC fcacheDrv_Ioctl(int hCtl, DwcIocmd *pCmd)
{
    if (fcacheDrv_DoublePath() == nullptr) {
        return mos_DevSendIoctl(hCtl, QCACHE_IOCTL__REQUEST, pCmd, sizeof(*pCmd));
    }
    void *pRec = reinterpret_cast<void *>(pCmd->pUserIocmdBuf);
    const UINT32 recLen = pCmd->iocmdBufSize;
    // The sum is made in 64 bits so that a huge recLen cannot wrap past the check. The limit is
    // 59384 bytes, which leaves 59360 for the record after the 24-byte header.
    if (sizeof(DwcIocmd) + (UINT64)recLen > FCACHE_DRV__MAX_FRAME) {
        return MOS_RC__ERROR;
    }
    DwcIocmd back = {};
    // The record is sent from pRec and overwritten there by the answer. If no header comes back,
    // status becomes 0, so callers must check the return code before it.
    const Mos_RC rc = fcacheDrv_Exchange(hCtl, FCACHE_DRV__OP_IOCTL, pCmd, sizeof(*pCmd), pRec, recLen, &back,
                                         sizeof(back), pRec, recLen);
    // The pointer is ours; only the status comes back from the stand-in.
    pCmd->status = back.status;
    return rc;
}

UINT64 fcacheDrv_GetKernelHandle(const CHAR_A *pPath)
{
    UINT64 handle = FCACHE_DRV__NO_HANDLE;
    const CHAR_A *pDouble = fcacheDrv_DoublePath();
    if (pDouble != nullptr) {
        const int fd = fcacheDrv_Connect(pDouble);
        if (fd < 0) {
            return FCACHE_DRV__NO_HANDLE;
        }
        const UINT32 pathLen = (UINT32)strnlen(pPath, QCACHE__NAME_LEN);
        if (fcacheDrv_Exchange(fd, FCACHE_DRV__OP_DEVNUM, pPath, pathLen, nullptr, 0, &handle, sizeof(handle),
                               nullptr, 0) != MOS_RC__SUCCESS) {
            handle = FCACHE_DRV__NO_HANDLE;
        }
        close(fd);
    } else {
        struct stat st = {};
        if (stat(pPath, &st) != 0) {
            perror("stat");
            return FCACHE_DRV__NO_HANDLE;
        }
        handle = (UINT64)st.st_rdev;
    }
    // Numbers from either source are printed split up: 0x810 appears as MajMin(8, 16).
    if (handle != FCACHE_DRV__NO_HANDLE) {
        printf("get_kernel_handle_from_path: statbuf.st_rdev MajMin(%d, %d)\n", (int)major(handle),
               (int)minor(handle));
    }
    return handle;
}
