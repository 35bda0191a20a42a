// A process that starts the runtime's debug layer as the runtime does and
// then fails in the way its command line asks, so that tests can watch the
// panic path from outside: exit status, records and backtraces.
//
//   mos_crash_probe <action> <work dir> [key=value ...]
//
// The work directory is the log directory (panic-record files "exp.<n>",
// trace files "trc.<n>") and the working directory.
//
// Actions: panic, segv, segv-thread, planned-crash, crash-module,
// signal=<n>, sigterm, parent-death, double-panic, stop-layers (stops the
// layers again and exits with 0).
// Keys: exp=0|1 (panic-record files in the work directory, the default),
// core=0|1, min_space_mb=<n>, backtrace=0|1, double_wait_sec=<n>,
// cwd_gone=1 (the working directory is removed before the action),
// no_ptrace=1 (no other process may trace this one).
//
// Lines starting with "probe: " on standard output tell the test what the
// probe did (thread ids, function addresses). The probe never writes a core
// file: its core size limit is 0, and with core dumps enabled it also makes
// itself non-dumpable.

// The failing functions must keep their code in one piece so that a test can
// tell whether a return address lies inside them.
#pragma GCC optimize("no-reorder-blocks-and-partition")

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mos_assert.h"
#include "mos_obj.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_service.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_cyclic_file.h"
#include "usr/mos_debug.h"
#include "usr/mos_trace.h"

namespace {

// A probe that is not ended by what it provoked says so with this status.
const int kProbeSurvived = 3;
const UINT64 kSurviveLimitNanos = 5000000000ULL;
const UINT64 kPollNanos = 1000000ULL;

struct ProbeOptions {
    MosDbg_InitParams dbg;
    MosTrc_InitParams trc;
    bool bCwdGone = false;
    bool bNoPtrace = false;
};

// Says so if the process ever runs static destructors: the panic path must
// not, while other threads still run.
struct ProbeExitWitness {
    ~ProbeExitWitness() { mosDbg_WriteLine(STDOUT_FILENO, "probe: static destructor ran"); }
} probeExitWitness_G;

void probe_Say(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
void probe_Say(const char *pFormat, ...)
{
    char text[256];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(text, sizeof(text), pFormat, args);
    va_end(args);
    mosDbg_WriteLine(STDOUT_FILENO, "probe: %s", text);
}

[[noreturn]] void probe_Usage(void)
{
    fprintf(stderr, "usage: mos_crash_probe <action> <work dir> [key=value ...]\n");
    exit(2);
}

// The defaults of the runtime's key table.
void probe_DefaultParams(MosDbg_InitParams *pParams, const char *pLogDir)
{
    memset(pParams, 0, sizeof(*pParams));
    pParams->fileInfo.bUseFile = TRUE;
    pParams->fileInfo.bAsync = FALSE;
    pParams->fileInfo.pDir = pLogDir;
    pParams->fileInfo.pPrefix = "exp";
    pParams->fileInfo.history = 5;
    pParams->fileInfo.maxFileSize = 1048576;
    pParams->coreMinDiskSpaceBytes = 500ULL << 20;
    pParams->milliToDumpTraces = 100;
    pParams->bEnableDump = FALSE;
    pParams->bEnableBacktrace = TRUE;
    pParams->bDumpTraces = TRUE;
    pParams->coreType = MOS_DBG_CORE_TYPE__NONE;
    pParams->doubleExpWaitSec = 1;
    pParams->bPlannedCrashPanic = FALSE;
}

// Asynchronous trace files as the runtime writes them, with the smallest
// ring the runtime allows.
void probe_DefaultTraceParams(MosTrc_InitParams *pParams, const char *pLogDir)
{
    memset(pParams, 0, sizeof(*pParams));
    MosCyclicFile_InitParams *pFile = &pParams->traceFileParams;
    pFile->bUseFile = TRUE;
    pFile->bAsync = TRUE;
    pFile->pDir = pLogDir;
    pFile->pPrefix = "trc";
    pFile->history = 5;
    pFile->maxFileSize = 52428800;
    pFile->dumpOnPercent = 10;
    pFile->thrdSleepMilli = 1000;
    pFile->logBufSize = 262144;
}

void probe_ParseOption(const char *pArg, ProbeOptions *pOptions)
{
    const char *pEq = strchr(pArg, '=');
    if (pEq == nullptr) {
        probe_Usage();
    }
    std::string key(pArg, (size_t)(pEq - pArg));
    unsigned long long value = strtoull(pEq + 1, nullptr, 0);
    if (key == "exp") {
        pOptions->dbg.fileInfo.bUseFile = value != 0;
    } else if (key == "core") {
        pOptions->dbg.bEnableDump = value != 0;
    } else if (key == "min_space_mb") {
        pOptions->dbg.coreMinDiskSpaceBytes = value << 20;
    } else if (key == "backtrace") {
        pOptions->dbg.bEnableBacktrace = value != 0;
    } else if (key == "double_wait_sec") {
        pOptions->dbg.doubleExpWaitSec = (UINT32)value;
    } else if (key == "cwd_gone") {
        pOptions->bCwdGone = value != 0;
    } else if (key == "no_ptrace") {
        pOptions->bNoPtrace = value != 0;
    } else {
        probe_Usage();
    }
}

void probe_KeepCoresAway(BOOL bCoreDumps)
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // A core pattern that pipes to a program ignores the size limit.
    if (bCoreDumps) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

// A process that is not dumpable can be traced only with the tracing
// capability, which the probe gives up as well (children inherit both).
void probe_ForbidTracing(void)
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct __user_cap_header_struct header;
    struct __user_cap_data_struct data[2];
    memset(&header, 0, sizeof(header));
    memset(data, 0, sizeof(data));
    header.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header, data) == 0) {
        data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
        data[CAP_TO_INDEX(CAP_SYS_PTRACE)].permitted &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
        (void)syscall(SYS_capset, &header, data);
    }
}

// ---- Threads whose backtraces the test looks for -----------------------------

MosOsThrd sleeperThrd_G;

// The bare system call keeps this function's frame pointer in place while
// the thread waits in the kernel, so a frame walk from the stopped thread
// starts here and finds the return address into probe_SleeperBody.
__attribute__((noinline)) void probe_SleeperWait(void)
{
    syscall(SYS_pause);
    __asm__ volatile("" ::: "memory"); // no tail call
}

__attribute__((noinline)) void probe_SleeperBody(void *pArg)
{
    (void)pArg;
    for (;;) {
        probe_SleeperWait();
    }
}

void probe_StartSleeper(void)
{
    Mos_RC rc = mosOsThrd_CreateNamed(&sleeperThrd_G, probe_SleeperBody, nullptr, "probe_sleeper");
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    while (__atomic_load_n(&sleeperThrd_G.tid, __ATOMIC_SEQ_CST) == 0) {
        mos_NanoSleep(kPollNanos);
    }
    probe_Say("sleeper tid %d fn %p", (int)sleeperThrd_G.tid, (void *)probe_SleeperBody);
}

[[noreturn]] void probe_WaitToBeEnded(void)
{
    mos_NanoSleep(kSurviveLimitNanos);
    probe_Say("survived");
    _exit(kProbeSurvived);
}

// ---- Actions ----------------------------------------------------------------

volatile int probeValue_G = 3;
// Read through a volatile pointer so that the compiler cannot see the fault.
int *volatile pFaultAddr_G = (int *)(uintptr_t)0x10;

__attribute__((noinline)) void probe_PanicHere(void)
{
    probe_Say("panic fn %p tid %d", (void *)probe_PanicHere, (int)mosOsThrd_GetCurThrdID());
    MOS_ASSERT_DESC(probeValue_G == 4, "probe assert");
}

__attribute__((noinline)) void probe_SegvHere(void)
{
    probe_Say("segv fn %p tid %d", (void *)probe_SegvHere, (int)mosOsThrd_GetCurThrdID());
    *pFaultAddr_G = 1;
}

void probe_SegvThreadBody(void *pArg)
{
    (void)pArg;
    probe_SegvHere();
}

// A signal handler runs with every signal blocked; the stop routine must not.
void probe_StopRoutine(void)
{
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    probe_Say("stop routine ran with SIGSEGV blocked %d", sigismember(&current, SIGSEGV));
}

void probe_InitSendsSigterm(void)
{
    kill(getpid(), SIGTERM);
}

// double-panic: SIGTERM starts the first report; its stop routine, which
// runs inside that report, lets a second thread panic and returns only once
// that thread is asleep in the gate.
pid_t secondPanicTid_G;

void probe_SecondPanicBody(void *pArg)
{
    (void)pArg;
    while (!mosDbg_PanicInProgress()) {
        mos_NanoSleep(kPollNanos);
    }
    __atomic_store_n(&secondPanicTid_G, mosOsThrd_GetCurThrdID(), __ATOMIC_SEQ_CST);
    probe_Say("second panic");
    MOS_PANIC("second");
}

// TRUE when thread tid is in a sleep system call.
bool probe_ThreadSleeps(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
    FILE *pFile = fopen(path, "r");
    if (pFile == nullptr) {
        return false;
    }
    long number = -1;
    int got = fscanf(pFile, "%ld", &number);
    fclose(pFile);
    return got == 1 && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

void probe_StopRoutineWaitsForSecondPanic(void)
{
    for (UINT64 waited = 0; waited < kSurviveLimitNanos; waited += kPollNanos) {
        pid_t tid = __atomic_load_n(&secondPanicTid_G, __ATOMIC_SEQ_CST);
        if (tid != 0 && probe_ThreadSleeps(tid)) {
            probe_Say("second panic waits in the gate");
            return;
        }
        mos_NanoSleep(kPollNanos);
    }
}

void probe_InitStartsSecondPanic(void)
{
    static MosOsThrd secondThrd;
    Mos_RC rc = mosOsThrd_CreateNamed(&secondThrd, probe_SecondPanicBody, nullptr, "probe_second");
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    kill(getpid(), SIGTERM);
}

// The parent of the real probe: it ends as soon as the child's debug layer
// (and with it the parent-death signal) is in place.
void probe_ForkForParentDeath(void)
{
    int ready[2];
    if (pipe(ready) != 0) {
        exit(kProbeSurvived);
    }
    pid_t child = fork();
    if (child < 0) {
        exit(kProbeSurvived);
    }
    if (child == 0) {
        close(ready[0]);
        // The child reports through this descriptor once it is ready. The
        // pipe may have been given descriptor 9 itself (how many descriptors
        // are open here depends on what started the test), and closing it
        // then would leave the parent waiting on a pipe without a writer.
        if (ready[1] != 9) {
            if (dup2(ready[1], 9) < 0) {
                _exit(kProbeSurvived);
            }
            close(ready[1]);
        }
        return;
    }
    close(ready[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) {
        _exit(kProbeSurvived);
    }
    probe_Say("child pid %d", (int)child);
    _exit(0);
}

[[noreturn]] void probe_Run(const std::string &action)
{
    if (action == "panic") {
        probe_PanicHere();
    } else if (action == "segv") {
        probe_SegvHere();
    } else if (action == "segv-thread") {
        static MosOsThrd segvThrd;
        (void)mosOsThrd_CreateNamed(&segvThrd, probe_SegvThreadBody, nullptr, "probe_segv");
    } else if (action == "planned-crash") {
        mosDbg_PlannedCrashModuleWithDesc("probe reason");
    } else if (action == "crash-module") {
        mosDbg_CrashModule("probe_file.cpp", "probe_func", 7, 42);
    } else if (action.rfind("signal=", 0) == 0) {
        kill(getpid(), atoi(action.c_str() + strlen("signal=")));
    } else if (action == "sigterm") {
        mosService_Start(probe_InitSendsSigterm, probe_StopRoutine);
    } else if (action == "parent-death") {
        char byte = 'r';
        (void)write(9, &byte, 1);
    } else if (action == "stop-layers") {
        mosTrcLayer_Destroy();
        mosDbgLayer_Destroy();
        probe_Say("layers stopped");
        exit(0);
    } else if (action == "double-panic") {
        mosService_Start(probe_InitStartsSecondPanic, probe_StopRoutineWaitsForSecondPanic);
    } else {
        probe_Usage();
    }
    probe_WaitToBeEnded();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        probe_Usage();
    }
    std::string action = argv[1];
    ProbeOptions options;
    probe_DefaultParams(&options.dbg, argv[2]);
    probe_DefaultTraceParams(&options.trc, argv[2]);
    for (int i = 3; i < argc; i++) {
        probe_ParseOption(argv[i], &options);
    }
    probe_KeepCoresAway(options.dbg.bEnableDump);
    if (options.bNoPtrace) {
        probe_ForbidTracing();
    }
    if (chdir(argv[2]) != 0) {
        probe_Usage();
    }
    if (action == "parent-death") {
        probe_ForkForParentDeath();
    }
    probe_Say("pid %d", (int)getpid());
    Mos_RC rc = mosObjLayer_Create(nullptr);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    rc = mosOsThrdLayer_Create(nullptr);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    rc = mosTicks_Init(nullptr);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    rc = mosCyclicFileLayer_Create();
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    rc = mosDbgLayer_Create(&options.dbg);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    rc = mosTrcLayer_Create(&options.trc);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    stack_t altStack;
    sigaltstack(nullptr, &altStack);
    probe_Say("alt stack %lu", (unsigned long)altStack.ss_size);
    if (options.bCwdGone) {
        if (mkdir("gone", 0700) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0) {
            probe_Usage();
        }
    }
    probe_StartSleeper();
    probe_Run(action);
}
