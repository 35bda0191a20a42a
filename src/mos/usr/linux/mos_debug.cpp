// Linux side of the panic path: the signal set-up, the SIGTERM thread and the
// backtraces (the calling thread through the unwinder, other OS threads
// through a forked child that stops them with ptrace).
#include "usr/mos_debug.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mos_assert.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_trace.h"

// The child that collects other threads' backtraces ends itself before the
// parent's alarm would, so that the parent still writes its closing lines.
#define MOS_DBG__BACKTRACE_CHILD_SEC 2
// Longest line copied from the child's pipe.
#define MOS_DBG__PIPE_LINE_LEN 512

typedef struct _MosDbgSignals {
    void *pAltStack; // ours, installed on the thread that prepared the signals
    stack_t prevAltStack;
    int stopEventFd; // the SIGTERM handler wakes the stop thread through it; -1 when none
    MosOsThrd stopThrd;
    BOOL bStopThrdRunning;
} MosDbgSignals;

static MosDbgSignals mosDbgSignals_G = {.pAltStack = nullptr, .prevAltStack = {}, .stopEventFd = -1,
                                        .stopThrd = {}, .bStopThrdRunning = FALSE};

// Handed from the SIGTERM handler to the stop thread.
static int sigtermPending_G;
static int stopThrdDie_G;
static siginfo_t sigtermInfo_G;
static int sigtermErrno_G;

static const int mosDbg_HandledSignals[] = {SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGTERM,
                                            SIGFPE,  SIGTRAP, SIGALRM, SIGUSR2};
// Left deliverable on every thread; all others are blocked.
static const int mosDbg_OpenSignals[] = {SIGUSR1, SIGUSR2, SIGQUIT, SIGINT, SIGSEGV, SIGFPE,
                                         SIGILL,  SIGBUS,  SIGTERM, SIGTRAP, SIGALRM};

// ---- Frame walk -------------------------------------------------------------

typedef BOOL (*MosDbg_ReadWordFunc)(void *pCtx, UINT64 addr, UINT64 *pWord);

// Return addresses of up to maxFrames frames from bp: each frame holds the
// caller's frame pointer at bp and the return address beside it.
static UINT32 mosDbg_WalkFrames(UINT64 bp, MosDbg_ReadWordFunc pRead, void *pCtx, void **pAddrs, UINT32 maxFrames)
{
    UINT32 depth = 0;
    while (depth < maxFrames && bp != 0) {
        UINT64 returnAddr = 0;
        UINT64 nextBp = 0;
        if (!pRead(pCtx, bp + sizeof(UINT64), &returnAddr) || !pRead(pCtx, bp, &nextBp) || returnAddr == 0) {
            break;
        }
        pAddrs[depth++] = (void *)returnAddr;
        bp = nextBp;
    }
    return depth;
}

static BOOL mosDbg_ReadOwnWord(void *pCtx, UINT64 addr, UINT64 *pWord)
{
    (void)pCtx;
    void *pValue = nullptr;
    if (mos_TryReadPtr((const void *)addr, &pValue) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    *pWord = (UINT64)pValue;
    return TRUE;
}

static BOOL mosDbg_ReadTraceeWord(void *pCtx, UINT64 addr, UINT64 *pWord)
{
    pid_t tid = *(const pid_t *)pCtx;
    errno = 0;
    long value = ptrace(PTRACE_PEEKDATA, tid, (void *)addr, nullptr);
    if (errno != 0) {
        return FALSE;
    }
    *pWord = (UINT64)value;
    return TRUE;
}

void mosDbg_BackTraceByEbpToStrArr(void *startBp, CHAR_A ***ppSymbols, UINT32 *pDepth)
{
    void *addrs[MOS_DBG__MAX_EBP_FRAMES];
    UINT32 depth = mosDbg_WalkFrames((UINT64)startBp, mosDbg_ReadOwnWord, nullptr, addrs, MOS_DBG__MAX_EBP_FRAMES);
    *ppSymbols = depth > 0 ? backtrace_symbols(addrs, (int)depth) : nullptr;
    *pDepth = *ppSymbols != nullptr ? depth : 0;
}

void mosDbg_BackTraceByEbp(const char *pTitleStr, void *startBp)
{
    mosDbg_Record(FALSE, "----------========== %s ==========----------", pTitleStr);
    CHAR_A **ppSymbols = nullptr;
    UINT32 depth = 0;
    mosDbg_BackTraceByEbpToStrArr(startBp, &ppSymbols, &depth);
    for (UINT32 i = 0; i < depth; i++) {
        mosDbg_Record(FALSE, "%s", ppSymbols[i]);
    }
    free(ppSymbols);
}

// ---- The calling thread -----------------------------------------------------

// Symbol lines of the frames to the trace, and also as records when bRecord.
static void mosDbg_EmitSymbols(void *const *pFrames, int depth, BOOL bRecord)
{
    char **ppSymbols = backtrace_symbols(pFrames, depth);
    for (int i = 0; i < depth; i++) {
        char raw[32];
        snprintf(raw, sizeof(raw), "[%p]", pFrames[i]);
        const char *pLine = ppSymbols != nullptr ? ppSymbols[i] : raw;
        if (bRecord) {
            mosDbg_Record(FALSE, "%s", pLine);
        }
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "%s", pLine);
    }
    free(ppSymbols);
}

void mosDbg_BackTraceFrames(pid_t tid, void *const *pFrames, int depth, BOOL bStderr)
{
    if (bStderr) {
        mosDbg_WriteLine(STDERR_FILENO, "----------========== Backtrace of current thread %d ==========----------",
                         (int)tid);
        backtrace_symbols_fd(pFrames, depth, STDERR_FILENO);
        return;
    }
    mosDbg_Record(FALSE, "----------========== Backtrace of current thread %d ==========----------", (int)tid);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Backtrace of current thread %d:", (int)tid);
    mosDbg_EmitSymbols(pFrames, depth, TRUE);
}

void mosDbg_BackTrace(BOOL bStderr)
{
    void *frames[MOS_DBG__MAX_BACKTRACE_FRAMES];
    int depth = backtrace(frames, MOS_DBG__MAX_BACKTRACE_FRAMES);
    mosDbg_BackTraceFrames(mosOsThrd_GetCurThrdID(), frames, depth, bStderr);
}

void mosDbg_PrintStackToTraces(void)
{
    void *frames[MOS_DBG__MAX_BACKTRACE_FRAMES];
    int depth = backtrace(frames, MOS_DBG__MAX_BACKTRACE_FRAMES);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Backtrace of current thread %d:", (int)mosOsThrd_GetCurThrdID());
    mosDbg_EmitSymbols(frames, depth, FALSE);
}

// ---- Other OS threads -------------------------------------------------------

// In the child: stops one thread of the parent, writes its frames into the
// pipe and lets it go on.
static void mosDbg_ChildBackTraceThread(int outFd, pid_t tid)
{
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        mosDbg_WriteLine(outFd, "Unable to attach to thread %lu (errno %d)", (unsigned long)tid, errno);
        return;
    }
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        mosDbg_WriteLine(outFd, "Unable to stop thread %lu (errno %d)", (unsigned long)tid, errno);
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(tid, &status, __WALL);
    } while (waited < 0 && errno == EINTR);
    if (waited != tid || !WIFSTOPPED(status)) {
        // The thread ended meanwhile; the kernel has detached it.
        mosDbg_WriteLine(outFd, "Thread %lu did not stop", (unsigned long)tid);
        return;
    }
    // A stop for a signal on its way to the thread passes that signal on.
    int passSignal = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
        mosDbg_WriteLine(outFd, "Unable to read the registers of thread %lu (errno %d)", (unsigned long)tid, errno);
    } else {
        mosDbg_WriteLine(outFd, "----------========== Backtrace of thread %lu ==========----------", (unsigned long)tid);
        void *addrs[MOS_DBG__MAX_EBP_FRAMES + 1];
        addrs[0] = (void *)regs.rip;
        UINT32 depth = 1 + mosDbg_WalkFrames(regs.rbp, mosDbg_ReadTraceeWord, &tid, addrs + 1, MOS_DBG__MAX_EBP_FRAMES);
        backtrace_symbols_fd(addrs, (int)depth, outFd);
    }
    ptrace(PTRACE_DETACH, tid, nullptr, (void *)(long)passSignal);
}

// The child of a raw fork: it may only make system calls and use what takes
// no lock the parent's other threads could have held (no allocation, no
// stdio). Its own alarm bounds it, whatever the parent's signal mask was.
[[noreturn]] static void mosDbg_ChildMain(int outFd, int goFd, pid_t callerTid, const MosOsThrd_ID *pIds,
                                          UINT32 numIds)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    alarm(MOS_DBG__BACKTRACE_CHILD_SEC);
    // The parent allows the tracing first.
    char go = 0;
    while (read(goFd, &go, 1) < 0 && errno == EINTR) {
    }
    for (UINT32 i = 0; i < numIds; i++) {
        if (pIds[i] != callerTid) {
            mosDbg_ChildBackTraceThread(outFd, pIds[i]);
        }
    }
    _exit(0);
}

// Copies the child's output into the record, line by line.
static void mosDbg_CopyChildLines(int inFd)
{
    char line[MOS_DBG__PIPE_LINE_LEN];
    size_t used = 0;
    char chunk[256];
    for (;;) {
        ssize_t got = read(inFd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] == '\n' || used == sizeof(line) - 1) {
                line[used] = '\0';
                mosDbg_Record(FALSE, "%s", line);
                used = 0;
                if (chunk[i] == '\n') {
                    continue;
                }
            }
            line[used++] = chunk[i];
        }
    }
    if (used > 0) {
        line[used] = '\0';
        mosDbg_Record(FALSE, "%s", line);
    }
}

static void mosDbg_ClosePair(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

void mosDbg_BackTraceAllOsThreads(void)
{
    int dataPipe[2];
    int goPipe[2];
    if (pipe2(dataPipe, O_CLOEXEC) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Unable to open pipe for backtrace collection.");
        return;
    }
    if (pipe2(goPipe, O_CLOEXEC) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Unable to open pipe for backtrace collection.");
        mosDbg_ClosePair(dataPipe);
        return;
    }
    MosOsThrd_ID *pIds = nullptr;
    UINT32 numIds = 0;
    if (mosOsThrdLayer_GetActiveThrdIDs(&pIds, &numIds) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Unable to obtain running threads IDs.");
        mosDbg_ClosePair(dataPipe);
        mosDbg_ClosePair(goPipe);
        return;
    }
    pid_t callerTid = mosOsThrd_GetCurThrdID();
    // The system call itself, not the library's fork: no fork handlers and
    // no allocator locks, which a panicking thread may be holding.
    pid_t child = (pid_t)syscall(SYS_fork);
    if (child == 0) {
        close(dataPipe[0]);
        close(goPipe[1]);
        mosDbg_ChildMain(dataPipe[1], goPipe[0], callerTid, pIds, numIds);
    }
    close(dataPipe[1]);
    close(goPipe[0]);
    if (child < 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Error forking.");
        close(dataPipe[0]);
        close(goPipe[1]);
        mos_MemFree(pIds);
        return;
    }
    // Where the kernel restricts tracing to ancestors, the child needs our
    // leave; elsewhere the call fails harmlessly.
    (void)prctl(PR_SET_PTRACER, (unsigned long)child, 0, 0, 0);
    char go = 'g';
    (void)write(goPipe[1], &go, 1);
    close(goPipe[1]);
    mosDbg_CopyChildLines(dataPipe[0]);
    close(dataPipe[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    mos_MemFree(pIds);
}

void mosDbg_TotalBackTraceGeneric(void)
{
    mosDbg_Record(TRUE, "************************** BACKTRACES START *****************************");
    // Frozen at their next switch, suspended uthreads keep the contexts
    // their backtraces are walked from.
    mosUmtSchedThrd_SetPaused(TRUE);
    mosUmt_BackTraceAllNotRunning();
    mosDbg_BackTraceAllOsThreads();
    mosDbg_Record(TRUE, "************************** BACKTRACES END *******************************");
    mosDbg_Record(FALSE, "%s", "");
}

void mosDbg_TotalBackTrace(void)
{
    // A signal handler runs with every signal blocked; the alarm must still
    // reach this thread if no other takes it.
    sigset_t alarmSet;
    sigset_t prevSet;
    sigemptyset(&alarmSet);
    sigaddset(&alarmSet, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmSet, &prevSet);
    alarm(MOS_DBG__BACKTRACE_ALARM_SEC);
    mosDbg_TotalBackTraceGeneric();
    alarm(0);
    pthread_sigmask(SIG_SETMASK, &prevSet, nullptr);
}

// ---- Signal set-up ----------------------------------------------------------

static void mosDbg_OsSignalHandler(int signalNum, siginfo_t *pInfo, void *pContext)
{
    (void)pContext;
    if (signalNum == SIGTERM) {
        // The stop routine takes locks and waits; it runs on the stop thread.
        int fd = __atomic_load_n(&mosDbgSignals_G.stopEventFd, __ATOMIC_SEQ_CST);
        if (fd < 0) {
            _exit(MOS_DBG__EXIT_PANIC);
        }
        if (__atomic_exchange_n(&sigtermPending_G, 1, __ATOMIC_SEQ_CST) == 0) {
            sigtermErrno_G = errno;
            sigtermInfo_G = *pInfo;
            UINT64 one = 1;
            int savedErrno = errno;
            (void)write(fd, &one, sizeof(one));
            errno = savedErrno;
        }
        return;
    }
    mosDbg_SignalHandler(signalNum, pInfo);
}

static void mosDbg_StopThrdMain(void *pArg)
{
    (void)pArg;
    for (;;) {
        UINT64 count = 0;
        ssize_t got = read(mosDbgSignals_G.stopEventFd, &count, sizeof(count));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (__atomic_load_n(&sigtermPending_G, __ATOMIC_SEQ_CST) != 0) {
            errno = sigtermErrno_G;
            mosDbg_SignalHandler(SIGTERM, &sigtermInfo_G);
        }
        if (got < 0 || __atomic_load_n(&stopThrdDie_G, __ATOMIC_SEQ_CST) != 0) {
            return;
        }
    }
}

static Mos_RC mosDbg_StartStopThrd(void)
{
    if (mosDbgSignals_G.bStopThrdRunning) {
        return MOS_RC__SUCCESS;
    }
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return MOS_RC__ERROR;
    }
    __atomic_store_n(&stopThrdDie_G, 0, __ATOMIC_SEQ_CST);
    mosDbgSignals_G.stopEventFd = fd;
    if (mosOsThrd_CreateNamed(&mosDbgSignals_G.stopThrd, mosDbg_StopThrdMain, nullptr, "mos_sigterm") !=
        MOS_RC__SUCCESS) {
        __atomic_store_n(&mosDbgSignals_G.stopEventFd, -1, __ATOMIC_SEQ_CST);
        close(fd);
        return MOS_RC__ERROR;
    }
    mosDbgSignals_G.bStopThrdRunning = TRUE;
    return MOS_RC__SUCCESS;
}

static void mosDbg_StopStopThrd(void)
{
    if (!mosDbgSignals_G.bStopThrdRunning) {
        return;
    }
    __atomic_store_n(&stopThrdDie_G, 1, __ATOMIC_SEQ_CST);
    UINT64 one = 1;
    (void)write(mosDbgSignals_G.stopEventFd, &one, sizeof(one));
    mosOsThrd_Destroy(&mosDbgSignals_G.stopThrd);
    int fd = __atomic_exchange_n(&mosDbgSignals_G.stopEventFd, -1, __ATOMIC_SEQ_CST);
    close(fd);
    mosDbgSignals_G.bStopThrdRunning = FALSE;
}

static void mosDbg_InstallAltStack(void)
{
    if (mosDbgSignals_G.pAltStack != nullptr) {
        return;
    }
    UINT64 size = mosOsThrd_AltStackSize();
    void *pStack = mos_AllocPageAligned(size);
    MOS_ASSERT_DESC(pStack != nullptr, "no memory for the alternate signal stack");
    stack_t stack;
    memset(&stack, 0, sizeof(stack));
    stack.ss_sp = pStack;
    stack.ss_size = size;
    MOS_ASSERT(sigaltstack(&stack, &mosDbgSignals_G.prevAltStack) == 0);
    mosDbgSignals_G.pAltStack = pStack;
}

static void mosDbg_RemoveAltStack(void)
{
    if (mosDbgSignals_G.pAltStack == nullptr) {
        return;
    }
    if (sigaltstack(&mosDbgSignals_G.prevAltStack, nullptr) != 0) {
        stack_t disable;
        memset(&disable, 0, sizeof(disable));
        disable.ss_flags = SS_DISABLE;
        MOS_ASSERT(sigaltstack(&disable, nullptr) == 0);
    }
    mos_FreePageAligned(mosDbgSignals_G.pAltStack);
    mosDbgSignals_G.pAltStack = nullptr;
}

static Mos_RC mosDbg_InstallHandler(int signalNum)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = mosDbg_OsSignalHandler;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigfillset(&action.sa_mask);
    return sigaction(signalNum, &action, nullptr) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mosDbg_PrepareForExceptions(BOOL bDump)
{
    sigset_t blocked;
    sigfillset(&blocked);
    for (int signalNum : mosDbg_OpenSignals) {
        sigdelset(&blocked, signalNum);
    }
    if (!bDump) {
        sigdelset(&blocked, SIGABRT);
    }
    if (pthread_sigmask(SIG_SETMASK, &blocked, nullptr) != 0) {
        return MOS_RC__ERROR;
    }
    // The unwinder loads its library on first use; a panic on a small stack
    // must not be the first.
    void *warmUp[1];
    (void)backtrace(warmUp, 1);
    mosDbg_InstallAltStack();
    for (int signalNum : mosDbg_HandledSignals) {
        if (mosDbg_InstallHandler(signalNum) != MOS_RC__SUCCESS) {
            return MOS_RC__ERROR;
        }
    }
    if (!bDump && mosDbg_InstallHandler(SIGABRT) != MOS_RC__SUCCESS) {
        return MOS_RC__ERROR;
    }
    if (prctl(PR_SET_PDEATHSIG, SIGUSR2, 0, 0, 0) != 0) {
        return MOS_RC__ERROR;
    }
    return mosDbg_StartStopThrd();
}

void mosDbg_UnprepareForExceptions(void)
{
    mosDbg_StopStopThrd();
    mosDbg_RemoveAltStack();
}
