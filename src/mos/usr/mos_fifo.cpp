#include "usr/mos_fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "usr/linux/mos_service.h"
#include "usr/mos_trace.h"

// Sleeps of the reader thread are cut into slices of this length so that a
// stop request is noticed without waiting out a whole second.
#define MOS_FIFO__SLEEP_SLICE_MILLI 10
// The stopping thread looks again this often whether the reader has ended or
// can be reached through its FIFO.
#define MOS_FIFO__STOP_POLL_MICRO 10000

const CHAR_A fifoCmdArray_G[MOS_FIFO_TYPE__LAST][MOS_FIFO__CMD_SIZE] = {"UNKNOWN", "SHUTDOWN", "STOP"};

MosFifoLayer mosFifoLayer_G;

static BOOL mosFifo_StopAsked(void)
{
    return __atomic_load_n(&mosFifoLayer_G.bStopAsked, __ATOMIC_ACQUIRE);
}

// Sleeps about millis ms; FALSE when a stop was asked meanwhile.
static BOOL mosFifo_SleepUnlessStopped(UINT32 millis)
{
    for (UINT32 slept = 0; slept < millis; slept += MOS_FIFO__SLEEP_SLICE_MILLI) {
        if (mosFifo_StopAsked()) {
            return FALSE;
        }
        usleep(MOS_FIFO__SLEEP_SLICE_MILLI * 1000);
    }
    return !mosFifo_StopAsked();
}

MosFifo_Type mosFifo_ParseFifoInput(const CHAR_A *pInputStr, UINT32 strLen)
{
    if (strLen <= 1) {
        return MOS_FIFO_TYPE__UNKNOWN;
    }
    if (pInputStr[strLen - 1] == '\n') {
        strLen--;
    }
    for (UINT32 type = 0; type < MOS_FIFO_TYPE__LAST; type++) {
        if (strlen(fifoCmdArray_G[type]) == strLen && memcmp(fifoCmdArray_G[type], pInputStr, strLen) == 0) {
            return (MosFifo_Type)type;
        }
    }
    return MOS_FIFO_TYPE__UNKNOWN;
}

// Opens pPath with flags, not following a symbolic link, and keeps the
// descriptor only when it is a FIFO. -1 otherwise, with errno set.
static int mosFifo_OpenFifo(const CHAR_A *pPath, int flags)
{
    const int fd = open(pPath, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        errno = ENOTSUP;
        return -1;
    }
    return fd;
}

Mos_RC mosFifo_WriteToFifo(const CHAR_A *pFifoFileName, const CHAR_A *pCmd)
{
    // Non-blocking: a FIFO that nobody reads refuses the open at once instead
    // of holding the caller; a command is far below the pipe's atomic size.
    const int fd = mosFifo_OpenFifo(pFifoFileName, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mosFifo_WriteToFifo: Failed to create File %s for PID %d",
                  pFifoFileName, (int)getpid());
        return MOS_RC__CLOSED;
    }
    const size_t len = strlen(pCmd);
    ssize_t written;
    do {
        written = write(fd, pCmd, len);
    } while (written < 0 && errno == EINTR);
    close(fd);
    if (written != (ssize_t)len) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
                  "mosFifo_WriteToFifo: Failed to write Stop-Fifo command to File %s for PID %d, expected Len %d, "
                  "wrote %d",
                  pFifoFileName, (int)getpid(), (int)len, (int)written);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Step 1 of the reader: a file left at the path (an old FIFO or anything
// else) goes first.
static void mosFifo_RemoveOld(const CHAR_A *pPath)
{
    for (UINT32 attempt = 1; attempt <= MOS_FIFO__REMOVE_ATTEMPTS; attempt++) {
        if (unlink(pPath) == 0 || errno == ENOENT) {
            return;
        }
        if (attempt == MOS_FIFO__REMOVE_ATTEMPTS) {
            const int err = errno;
            MOS_ERROR(MOS_COMP_MOS, "Failed to remove old Fifo file named %s for PID %d, reason (%d) %s", pPath,
                      (int)getpid(), err, strerror(err));
            return;
        }
        if (!mosFifo_SleepUnlessStopped(1000)) {
            return;
        }
    }
}

// Step 3: opens the FIFO for reading and writing, so that the reader counts
// as a writer itself and never sees an end of file while outside writers
// come and go. Retried every second; -1 once a stop is asked.
static int mosFifo_OpenForReading(const CHAR_A *pPath)
{
    BOOL bTraced = FALSE;
    for (;;) {
        const int fd = mosFifo_OpenFifo(pPath, O_RDWR);
        if (fd >= 0) {
            return fd;
        }
        if (!bTraced) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mosFifo_MainFifoHandlerThread: Failed to open File %s for PID %d",
                      pPath, (int)getpid());
            bTraced = TRUE;
        }
        if (!mosFifo_SleepUnlessStopped(1000)) {
            return -1;
        }
    }
}

// Step 4: one read is one command, until STOP, an end of file or an error.
static void mosFifo_ReadCommands(int fd, const CHAR_A *pPath)
{
    for (;;) {
        CHAR_A buf[MOS_FIFO__CMD_SIZE] = {};
        const ssize_t n = read(fd, buf, MOS_FIFO__READ_SIZE);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mosFifo_MainFifoHandlerThread: Failed to read from File %s for PID %d",
                      pPath, (int)getpid());
            return;
        }
        const MosFifo_Type type = mosFifo_ParseFifoInput(buf, (UINT32)n);
        switch (type) {
        case MOS_FIFO_TYPE__STOP:
            return;
        case MOS_FIFO_TYPE__SHUTDOWN:
            // The FIFO does not end the process: the component's stop routine
            // decides, and the reader goes on reading.
            mosService_Stop();
            break;
        default:
            MOS_ERROR(MOS_COMP_MOS, "Received unknown Fifo %d Type for PID %d", (int)type, (int)getpid());
            break;
        }
    }
}

static void mosFifo_ReaderLoop(const CHAR_A *pPath)
{
    mosFifo_RemoveOld(pPath);
    if (mosFifo_StopAsked()) {
        return;
    }
    // 0600 is asked for as it stands; the process's creation mask may only
    // take permissions away.
    if (mkfifo(pPath, S_IRUSR | S_IWUSR) != 0) {
        const int err = errno;
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mosFifo_MainFifoHandlerThread: Failed calling mkfifo(%s) for PID %d. errno (%d) %s",
                  pPath, (int)getpid(), err, strerror(err));
        return;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "mosFifo_MainFifoHandlerThread: Created Fifo file named %s for PID %d",
              pPath, (int)getpid());
    const int fd = mosFifo_OpenForReading(pPath);
    if (fd >= 0) {
        if (mosFifo_SleepUnlessStopped(1000)) {
            mosFifo_ReadCommands(fd, pPath);
        }
        close(fd);
    }
    if (unlink(pPath) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mosFifo_MainFifoHandlerThread: Failed to delete File %s for PID %d",
                  pPath, (int)getpid());
    }
}

void mosFifo_MainFifoHandlerThread(void *pArg)
{
    mosFifo_ReaderLoop((const CHAR_A *)pArg);
    __atomic_store_n(&mosFifoLayer_G.bThrdEnded, TRUE, __ATOMIC_RELEASE);
}

Mos_RC mosFifoLayer_Create(const MosFifo_InitParams *pParams)
{
    memset(&mosFifoLayer_G, 0, sizeof(mosFifoLayer_G));
    if (pParams == nullptr || !pParams->bIsEnabled) {
        return MOS_RC__SUCCESS;
    }
    if (pParams->pFifoFileName == nullptr ||
        strlen(pParams->pFifoFileName) >= sizeof(mosFifoLayer_G.fifoFileName)) {
        MOS_ERROR(MOS_COMP_MOS, "Fifo file name does not fit %u characters",
                  (UINT32)sizeof(mosFifoLayer_G.fifoFileName) - 1);
        return MOS_RC__INVALID;
    }
    strcpy(mosFifoLayer_G.fifoFileName, pParams->pFifoFileName);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "mosFifo_StartFifoHandler: was called. PID %d", (int)getpid());
    const Mos_RC rc = mosOsThrd_CreateNamed(&mosFifoLayer_G.fifoThrd, mosFifo_MainFifoHandlerThread,
                                            mosFifoLayer_G.fifoFileName, "mos_fifo");
    if (rc == MOS_RC__SUCCESS) {
        mosFifoLayer_G.bInit = TRUE;
    }
    return rc;
}

void mosFifoLayer_Destroy(void)
{
    if (!mosFifoLayer_G.bInit) {
        return;
    }
    mosFifoLayer_G.bInit = FALSE;
    __atomic_store_n(&mosFifoLayer_G.bStopAsked, TRUE, __ATOMIC_RELEASE);
    // The reader may not have made its FIFO yet, or may be retrying, or may
    // already have ended: it notices the request between its steps, and a
    // reader blocked in read() is reached through the FIFO. Keep trying until
    // one of the two works.
    BOOL bTraced = FALSE;
    while (!__atomic_load_n(&mosFifoLayer_G.bThrdEnded, __ATOMIC_ACQUIRE)) {
        if (mosFifo_WriteToFifo(mosFifoLayer_G.fifoFileName, fifoCmdArray_G[MOS_FIFO_TYPE__STOP]) ==
            MOS_RC__SUCCESS) {
            break;
        }
        if (!bTraced) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
                      "mosFifo_StopFifoHandler: Failed to write Stop-Fifo command to File %s for PID %d.",
                      mosFifoLayer_G.fifoFileName, (int)getpid());
            bTraced = TRUE;
        }
        usleep(MOS_FIFO__STOP_POLL_MICRO);
    }
    mosOsThrd_Destroy(&mosFifoLayer_G.fifoThrd);
}
