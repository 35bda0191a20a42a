#include "usr/linux/mos_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_debug.h"
#include "usr/mos_trace.h"

// The child runs in a copy of a multi-threaded process: between fork and exec
// it may only make async-signal-safe calls, so it neither allocates nor
// traces, and it leaves through _exit so that no exit handler of the parent
// runs twice.
[[noreturn]] static void mosProcess_ChildExec(CHAR_A *const argumentsVector[], int outputFd)
{
    if (outputFd >= 0 && dup2(outputFd, STDOUT_FILENO) < 0) {
        _exit(255);
    }
    execv(argumentsVector[0], argumentsVector);
    const int execErrno = errno;
    mosDbg_WriteLine(STDOUT_FILENO, "filename = %s", argumentsVector[0]);
    mosDbg_WriteLine(STDOUT_FILENO, "errno = %d\n", execErrno);
    _exit(255);
}

typedef enum MosProcess_WaitResult : UINT32 {
    MOS_PROCESS_WAIT__ENDED,
    MOS_PROCESS_WAIT__TIMEOUT,
    MOS_PROCESS_WAIT__FAILED,
} MosProcess_WaitResult;

// Waits for this one child (never another child of the process) until the
// deadline; *pStatus holds its wait status when it ended.
static MosProcess_WaitResult mosProcess_WaitChild(pid_t pid, UINT32 timeoutSeconds, int *pStatus)
{
    const int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
    const INT64 deadline = (INT64)mosTicks_MonotonicMillis() + (INT64)timeoutSeconds * 1000;
    MosProcess_WaitResult result;
    for (;;) {
        const pid_t done = waitpid(pid, pStatus, WNOHANG);
        if (done == pid) {
            result = MOS_PROCESS_WAIT__ENDED;
            break;
        }
        if (done < 0 && errno != EINTR) {
            result = MOS_PROCESS_WAIT__FAILED;
            break;
        }
        const INT64 left = deadline - (INT64)mosTicks_MonotonicMillis();
        if (left <= 0) {
            result = MOS_PROCESS_WAIT__TIMEOUT;
            break;
        }
        if (pidFd >= 0) {
            struct pollfd pfd = {pidFd, POLLIN, 0};
            (void)poll(&pfd, 1, (int)(left < 1000 ? left : 1000));
        } else {
            // Kernels without process descriptors: look again shortly.
            usleep(10000);
        }
    }
    if (pidFd >= 0) {
        close(pidFd);
    }
    return result;
}

static void mosProcess_KillAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Forks and runs the program; the child's output goes to outputFd, or stays
// the caller's when it is negative. Then waits and sorts out the ending.
static Mos_RC mosProcess_RunAndWait(CHAR_A *const argumentsVector[], int outputFd, BOOL bPrintErr,
                                    UINT32 timeoutSeconds)
{
    MOS_ASSERT(argumentsVector != nullptr && argumentsVector[0] != nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to fork for %s, errno %d", argumentsVector[0], errno);
        return MOS_RC__ERROR;
    }
    if (pid == 0) {
        mosProcess_ChildExec(argumentsVector, outputFd);
    }
    int status = 0;
    switch (mosProcess_WaitChild(pid, timeoutSeconds, &status)) {
    case MOS_PROCESS_WAIT__TIMEOUT:
        mosProcess_KillAndReap(pid);
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "%s killed after %u seconds", argumentsVector[0], timeoutSeconds);
        return MOS_RC__TIMEOUT;
    case MOS_PROCESS_WAIT__FAILED:
        mosProcess_KillAndReap(pid);
        return MOS_RC__ERROR;
    case MOS_PROCESS_WAIT__ENDED:
        break;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return MOS_RC__SUCCESS;
    }
    if (bPrintErr) {
        if (WIFEXITED(status)) {
            MOS_ERROR(MOS_COMP_MOS, "file %s failed to execute, returned %d", argumentsVector[0],
                      WEXITSTATUS(status));
        } else {
            MOS_ERROR(MOS_COMP_MOS, "file %s failed to execute, killed by signal %d", argumentsVector[0],
                      WTERMSIG(status));
        }
    }
    return MOS_RC__ERROR;
}

Mos_RC mosProcess_RunWithPipeTimeout(CHAR_A *const argumentsVector[], int *pOutput, BOOL bPrintErr,
                                     UINT32 timeoutSeconds)
{
    CHAR_A tmpName[] = MOS_PROCESS__TMP_TEMPLATE;
    // Close-on-exec keeps the file out of programs that other threads start
    // meanwhile; the child's dup2 gives it its own copy as standard output.
    const int fd = mkostemp(tmpName, O_CLOEXEC);
    if (fd < 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create a temporary file for %s, errno %d", argumentsVector[0], errno);
        return MOS_RC__ERROR;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "open temp file %s for command %s", tmpName, argumentsVector[0]);
    // The descriptor is all anyone needs: without a name nothing is left in
    // /tmp whatever happens next.
    unlink(tmpName);
    const Mos_RC rc = mosProcess_RunAndWait(argumentsVector, fd, bPrintErr, timeoutSeconds);
    if (rc == MOS_RC__SUCCESS && pOutput != nullptr && lseek(fd, 0, SEEK_SET) == 0) {
        *pOutput = fd;
        return MOS_RC__SUCCESS;
    }
    close(fd);
    return rc == MOS_RC__SUCCESS && pOutput != nullptr ? MOS_RC__ERROR : rc;
}

Mos_RC mosProcess_RunWithPipe(CHAR_A *const argumentsVector[], int *pOutput, BOOL bPrintErr)
{
    return mosProcess_RunWithPipeTimeout(argumentsVector, pOutput, bPrintErr, MOS_PROCESS__TIMEOUT_SEC);
}

void mos_CreateProcessWithTimeout(CHAR_A *const argumentsVector[], UINT32 timeoutSeconds)
{
    (void)mosProcess_RunAndWait(argumentsVector, -1, TRUE, timeoutSeconds);
}
