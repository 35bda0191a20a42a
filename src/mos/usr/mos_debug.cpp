#include "usr/mos_debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

#ifdef KAV_SANITIZE
#include <sanitizer/common_interface_defs.h>
#endif

#include "eventlog/mos_eventlog.h"
#include "usr/linux/mos_file.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_service.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_time.h"
#include "usr/mos_trace.h"

typedef struct _MosDbgLayer {
    UINT64 coreMinDiskSpaceBytes;
    MosCyclicFile expFile;
    CHAR_A coreFileName[MOS_DBG__CORE_FILE_NAME_LEN];
    MosOsThrd_ID panicThrd; // the first panicking OS thread
    BOOL bInit;             // the panic-record file exists
    BOOL bDump;
    BOOL bBacktrace;
    MosDbgCore_Type coreType;
    BOOL bDumpTraces;
    UINT32 milliToDumpTraces;
    UINT32 panicNum; // only grows, atomically
    UINT32 doubleExpWaitMillis;
    BOOL bPlannedCrashPanic;
    BOOL bExpBlocked; // the panic blocked the cyclic files: records go to standard output
} MosDbgLayer;

// A panic before the layer starts still passes the gate and reports to the
// standard streams.
static constexpr MosDbgLayer mosDbg_LayerBeforeStart(void)
{
    MosDbgLayer layer{};
    layer.doubleExpWaitMillis = MOS_DBG__DEFAULT_DOUBLE_EXP_WAIT_MILLIS;
    return layer;
}
static constinit MosDbgLayer mosDbgLayer_G = mosDbg_LayerBeforeStart();

// Longest record line; longer ones are cut.
#define MOS_DBG__RECORD_LEN 1024
#define MOS_DBG__BYTES_PER_MB 1048576ULL

Mos_RC mosDbgLayer_Create(const MosDbg_InitParams *pParams)
{
    memset(&mosDbgLayer_G, 0, sizeof(mosDbgLayer_G));
    mosTime_InitSystemUpTimestamp();
    mosDbgLayer_G.doubleExpWaitMillis = MOS_DBG__DEFAULT_DOUBLE_EXP_WAIT_MILLIS;
    if (pParams == nullptr) {
        return mosDbg_PrepareForExceptions(FALSE);
    }
    mosDbgLayer_G.coreMinDiskSpaceBytes = pParams->coreMinDiskSpaceBytes;
    mosDbgLayer_G.bDump = pParams->bEnableDump;
    mosDbgLayer_G.bBacktrace = pParams->bEnableBacktrace;
    mosDbgLayer_G.coreType = pParams->coreType;
    mosDbgLayer_G.bDumpTraces = pParams->bDumpTraces;
    mosDbgLayer_G.milliToDumpTraces = pParams->milliToDumpTraces;
    mosDbgLayer_G.doubleExpWaitMillis = pParams->doubleExpWaitSec * 1000;
    mosDbgLayer_G.bPlannedCrashPanic = pParams->bPlannedCrashPanic;
    const CHAR_A *pLogDir = pParams->fileInfo.pDir != nullptr ? pParams->fileInfo.pDir : ".";
    snprintf(mosDbgLayer_G.coreFileName, sizeof(mosDbgLayer_G.coreFileName), "%s/core-%d.dmp", pLogDir,
             (int)getpid());
    Mos_RC rc = mosDbg_PrepareForExceptions(pParams->bEnableDump);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (pParams->fileInfo.bUseFile && pParams->fileInfo.history > 0) {
        // A panic must find its record on disk even when the process ends
        // before any writer thread runs again.
        MosCyclicFile_InitParams fileInfo = pParams->fileInfo;
        fileInfo.bAsync = FALSE;
        if (mosCyclicFile_Create(&mosDbgLayer_G.expFile, &fileInfo) == MOS_RC__SUCCESS) {
            mosDbgLayer_G.bInit = TRUE;
        }
    }
    return MOS_RC__SUCCESS;
}

void mosDbgLayer_Destroy(void)
{
    mosDbg_UnprepareForExceptions();
    if (mosDbgLayer_G.bInit) {
        mosDbgLayer_G.bInit = FALSE;
        mosCyclicFile_Destroy(&mosDbgLayer_G.expFile);
    }
}

// ---- Records ------------------------------------------------------------------

static void mosDbg_WriteAll(int fd, const char *pBuf, size_t len)
{
    while (len > 0) {
        ssize_t written = write(fd, pBuf, len);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        pBuf += written;
        len -= (size_t)written;
    }
}

void mosDbg_WriteLine(int fd, const char *pFormat, ...)
{
    char line[MOS_DBG__RECORD_LEN];
    va_list args;
    va_start(args, pFormat);
    int len = vsnprintf(line, sizeof(line) - 1, pFormat, args);
    va_end(args);
    if (len < 0) {
        return;
    }
    size_t used = (size_t)len < sizeof(line) - 1 ? (size_t)len : sizeof(line) - 2;
    line[used++] = '\n';
    mosDbg_WriteAll(fd, line, used);
}

static BOOL mosDbg_ExpFileUsable(void)
{
    return (mosDbgLayer_G.bInit && !__atomic_load_n(&mosDbgLayer_G.bExpBlocked, __ATOMIC_SEQ_CST)) ? TRUE : FALSE;
}

void mosDbg_Record(BOOL bTimePrefix, const char *pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    if (mosDbg_ExpFileUsable()) {
        mosCyclicFile_WriteFormatted(&mosDbgLayer_G.expFile, bTimePrefix, TRUE, TRUE, &args, pFormat);
    } else {
        // Straight to the descriptor: the stdio lock may be held by the code
        // a signal interrupted.
        char text[MOS_DBG__RECORD_LEN];
        vsnprintf(text, sizeof(text), pFormat, args);
        mosDbg_WriteLine(STDOUT_FILENO, "%s", text);
    }
    va_end(args);
}

// ---- Panic stack ------------------------------------------------------------

// The report of a panic or a fatal signal runs on a stack of its own: the
// failing thread may be on an alternate signal stack of a few KiB or on a
// small uthread stack, and the report formats records, forks and unwinds.
// Only the one thread past the gate ever uses it.
#define MOS_DBG__PANIC_STACK_SIZE (256 * 1024)

alignas(64) static UINT8 mosDbgPanicStack_G[MOS_DBG__PANIC_STACK_SIZE];
static void (*pMosDbgReportBody_G)(void);

#ifdef KAV_SANITIZE
// The address sanitizer must know which stack the thread is on.
static const void *pMosDbgCallerStackBottom_G;
static size_t mosDbgCallerStackSize_G;
#endif

static void mosDbg_PanicStackEntry(void)
{
#ifdef KAV_SANITIZE
    __sanitizer_finish_switch_fiber(nullptr, &pMosDbgCallerStackBottom_G, &mosDbgCallerStackSize_G);
#endif
    pMosDbgReportBody_G();
#ifdef KAV_SANITIZE
    __sanitizer_start_switch_fiber(nullptr, pMosDbgCallerStackBottom_G, mosDbgCallerStackSize_G);
#endif
}

// Calls pFunc with the stack pointer at pStackTop (16-byte aligned) and
// returns on the caller's stack. Nothing of the caller is live across the
// call but the callee-saved registers, which pFunc preserves.
__attribute__((noinline)) static void mosDbg_CallOnStack(void (*pFunc)(void), UINT8 *pStackTop)
{
    __asm__ volatile("movq %%rsp, %%r12\n\t"
                     "movq %[top], %%rsp\n\t"
                     "callq *%[func]\n\t"
                     "movq %%r12, %%rsp\n\t"
                     :
                     : [top] "r"(pStackTop), [func] "r"(pFunc)
                     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "memory", "cc",
                       "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                       "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// Runs pBody on the panic stack and returns when it returns.
static void mosDbg_RunOnPanicStack(void (*pBody)(void))
{
    pMosDbgReportBody_G = pBody;
    static_assert(sizeof(mosDbgPanicStack_G) % 16 == 0, "the stack top must keep the call alignment");
#ifdef KAV_SANITIZE
    void *pFakeStack = nullptr;
    __sanitizer_start_switch_fiber(&pFakeStack, mosDbgPanicStack_G, sizeof(mosDbgPanicStack_G));
#endif
    mosDbg_CallOnStack(mosDbg_PanicStackEntry, mosDbgPanicStack_G + sizeof(mosDbgPanicStack_G));
#ifdef KAV_SANITIZE
    __sanitizer_finish_switch_fiber(pFakeStack, nullptr, nullptr);
#endif
}

// What the report needs from the failing thread, taken on its own stack
// before the switch. Written only by the thread past the gate.
typedef struct _MosDbgReport {
    const char *pFile;
    const char *pFunc;
    const char *pExpr;
    const char *pExtDescription;
    int lineNum;
    int signalNum;
    siginfo_t info;
    BOOL bHasInfo;
    int savedErrno;
    MosOsThrd_ID tid;
    void *callerFrames[MOS_DBG__MAX_BACKTRACE_FRAMES];
    int callerDepth;
} MosDbgReport;

static MosDbgReport mosDbgReport_G;

static void mosDbg_CaptureCaller(void)
{
    mosDbgReport_G.tid = mosOsThrd_GetCurThrdID();
    mosDbgReport_G.callerDepth = backtrace(mosDbgReport_G.callerFrames, MOS_DBG__MAX_BACKTRACE_FRAMES);
}

// ---- Gate and panic ---------------------------------------------------------

void mosDbg_PanicGate(void)
{
    // The exp file is written under the cyclic-file lock, and the writer
    // thread is what a flush waits for: a panic on either must not wait on
    // itself.
    if (mosCyclicFileLayer_ThrdBelongs()) {
        mosCyclicFile_BlockAllIO();
        __atomic_store_n(&mosDbgLayer_G.bExpBlocked, TRUE, __ATOMIC_SEQ_CST);
    }
    MosOsThrd_ID self = mosOsThrd_GetCurThrdID();
    UINT32 previous = __atomic_fetch_add(&mosDbgLayer_G.panicNum, 1, __ATOMIC_SEQ_CST);
    if (previous > 0) {
        // A panic inside the panic path ends at once; another thread gives
        // the first time to finish its report.
        if (__atomic_load_n(&mosDbgLayer_G.panicThrd, __ATOMIC_SEQ_CST) != self) {
            mos_NanoSleep((UINT64)mosDbgLayer_G.doubleExpWaitMillis * 1000000ULL);
        }
        _exit(MOS_DBG__EXIT_PANIC);
    }
    __atomic_store_n(&mosDbgLayer_G.panicThrd, self, __ATOMIC_SEQ_CST);
}

BOOL mosDbg_PanicInProgress(void)
{
    return __atomic_load_n(&mosDbgLayer_G.panicNum, __ATOMIC_SEQ_CST) > 0 ? TRUE : FALSE;
}

static void mosDbg_FlushTraces(void)
{
    if (mosDbgLayer_G.bDumpTraces) {
        mosTrace_DumpNow(mosDbgLayer_G.milliToDumpTraces);
    }
    // Trace lines copied to standard output sit in stdio's buffer, which
    // _exit does not flush; they must come out before the panic record.
    (void)fflush(stdout);
}

void mosDbg_PurgeQueues(void)
{
    mosDbg_FlushTraces();
    mosEventlog_DumpNow();
}

// A record line that also goes to the trace, between "---" marks.
static void mosDbg_RecordAndTrace(const char *pText)
{
    mosDbg_Record(TRUE, "%s", pText);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "---%s---", pText);
}

static void mosDbg_PanicReport(void)
{
    MosDbgReport *pReport = &mosDbgReport_G;
    mosDbg_PurgeQueues();
    char text[MOS_DBG__RECORD_LEN];
    snprintf(text, sizeof(text), "Panic in file %s, line %d, function %s, PID %d.Panic Expression %s %s.",
             pReport->pFile, pReport->lineNum, pReport->pFunc, (int)getpid(), pReport->pExpr,
             pReport->pExtDescription);
    mosDbg_RecordAndTrace(text);
    mosDbg_BackTraceFrames(pReport->tid, pReport->callerFrames, pReport->callerDepth,
                           mosDbg_ExpFileUsable() ? FALSE : TRUE);
    if (mosDbgLayer_G.bBacktrace) {
        mosDbg_TotalBackTrace();
    }
    // The panic's own trace lines came after the purge; the process must not
    // end with them still in the ring.
    mosDbg_FlushTraces();
    if (mosDbg_ShouldDump()) {
        mosDbg_Dump();
    }
}

void mosDbg_PanicPrepare(const char *pFile, const char *pFunc, const char *pExpr,
                         const char *pExtDescription, int lineNum)
{
    mosDbg_PanicGate();
    mosDbgReport_G.pFile = pFile != nullptr ? pFile : "";
    mosDbgReport_G.pFunc = pFunc != nullptr ? pFunc : "";
    mosDbgReport_G.pExpr = pExpr != nullptr ? pExpr : "";
    mosDbgReport_G.pExtDescription = pExtDescription != nullptr ? pExtDescription : "";
    mosDbgReport_G.lineNum = lineNum;
    mosDbg_CaptureCaller();
    mosDbg_RunOnPanicStack(mosDbg_PanicReport);
}

void mosDbg_PanicDo(void)
{
    // _exit, not exit: static destructors must not run while other threads do.
    _exit(MOS_DBG__EXIT_PANIC);
}

void mosDbg_PlannedCrashModuleWithDesc(const char *desc)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "---Planned crash, reason: %s ---", desc);
    mosDbg_PanicGate();
    mosDbg_RunOnPanicStack(mosDbg_PurgeQueues);
    _exit(MOS_DBG__EXIT_PLANNED_CRASH);
}

void mosDbg_CrashModule(const char *pFile, const char *pFunc, UINT32 counter, int lineNum)
{
    char text[MOS_DBG__RECORD_LEN];
    snprintf(text, sizeof(text), "mosDbg_CrashModule called from file %s, line %d,function %s Counter=%u.",
             pFile != nullptr ? pFile : "", lineNum, pFunc != nullptr ? pFunc : "", counter);
    mosDbg_Record(TRUE, "%s", text);
    mosDbg_PlannedCrashModuleWithDesc(text);
}

// ---- Fatal signals ------------------------------------------------------------

static BOOL mosDbg_IsFaultSignal(int signalNum)
{
    return (signalNum == SIGILL || signalNum == SIGBUS || signalNum == SIGFPE || signalNum == SIGSEGV) ? TRUE
                                                                                                      : FALSE;
}

static void mosDbg_SignalReport(void)
{
    MosDbgReport *pReport = &mosDbgReport_G;
    int signalNum = pReport->signalNum;
    if (signalNum == SIGTERM) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "SIGTERM intercepted. PID is %d. issuing stop CK", (int)getpid());
        mosService_Stop();
    }
    char text[MOS_DBG__RECORD_LEN];
    snprintf(text, sizeof(text), "Termination due to signal %d. PID %d Faulting address %p. errno %d", signalNum,
             (int)getpid(), pReport->bHasInfo ? pReport->info.si_addr : nullptr, pReport->savedErrno);
    mosDbg_RecordAndTrace(text);
    if (mosDbgLayer_G.bBacktrace && signalNum != SIGTERM && signalNum != SIGUSR2) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Writing backtraces for all UMTs:");
        // Where the signal struck is the backtrace that matters most; the
        // collection of the other threads leaves the calling one out.
        mosDbg_BackTraceFrames(pReport->tid, pReport->callerFrames, pReport->callerDepth,
                               mosDbg_ExpFileUsable() ? FALSE : TRUE);
        mosDbg_TotalBackTrace();
    }
    mosDbg_PurgeQueues();
    if (mosDbg_ShouldDump()) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
                  "Termination due to signal %d. Calling abort(), attempting to write core file.", signalNum);
        if (mosDbg_IsFaultSignal(signalNum)) {
            mosDbg_FlushTraces();
            mosDbg_Dump();
        }
    }
}

void mosDbg_SignalHandler(int signalNum, siginfo_t *pInfo)
{
    int savedErrno = errno;
    if (signalNum == SIGALRM) {
        _exit(MOS_DBG__EXIT_PANIC);
    }
    mosDbg_PanicGate();
    mosDbgReport_G.signalNum = signalNum;
    mosDbgReport_G.bHasInfo = pInfo != nullptr ? TRUE : FALSE;
    if (pInfo != nullptr) {
        mosDbgReport_G.info = *pInfo;
    }
    mosDbgReport_G.savedErrno = savedErrno;
    mosDbg_CaptureCaller();
    mosDbg_RunOnPanicStack(mosDbg_SignalReport);
    _exit(MOS_DBG__EXIT_PANIC);
}

// ---- Core files -------------------------------------------------------------

BOOL mosDbg_ShouldDump(void)
{
    if (!mosDbgLayer_G.bDump) {
        return FALSE;
    }
    if (mosDbgLayer_G.coreMinDiskSpaceBytes == 0) {
        return TRUE;
    }
    char dir[MOS_DBG__RECORD_LEN];
    if (mosDbg_GetCoreDumpDirectory(dir, sizeof(dir)) != MOS_RC__SUCCESS) {
        mosDbg_Record(TRUE, "Failed to get current directory for core dump");
        return FALSE;
    }
    UINT64 available = 0;
    if (mos_GetAvailableDiskSpace(dir, &available) != MOS_RC__SUCCESS) {
        mosDbg_Record(TRUE, "Failed to get available disk space for core dump");
        return FALSE;
    }
    UINT64 estimate = 0;
    if (mos_GetEstimatedCoreSize(&estimate) != MOS_RC__SUCCESS) {
        mosDbg_Record(TRUE, "Failed to get estimated size of the core dump");
        return FALSE;
    }
    if (available >= estimate && available - estimate >= mosDbgLayer_G.coreMinDiskSpaceBytes) {
        return TRUE;
    }
    mosDbg_Record(TRUE, "Insufficient disk space for a core dump (Estimated size: %luMB, Available: %luMB, Minimum Space: %luMB)",
                  (unsigned long)(estimate / MOS_DBG__BYTES_PER_MB), (unsigned long)(available / MOS_DBG__BYTES_PER_MB),
                  (unsigned long)(mosDbgLayer_G.coreMinDiskSpaceBytes / MOS_DBG__BYTES_PER_MB));
    return FALSE;
}

void mosDbg_Dump(void)
{
    // The default action of SIGABRT is what writes the core file.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &action, nullptr);
    abort();
}

// ---- Accessors --------------------------------------------------------------

BOOL mosDbg_DumpEnabled(void)
{
    return mosDbgLayer_G.bDump;
}

BOOL mosDbg_BacktraceEnabled(void)
{
    return mosDbgLayer_G.bBacktrace;
}

const CHAR_A *mosDbg_DumpFileInfo(MosDbgCore_Type *pCoreType)
{
    *pCoreType = mosDbgLayer_G.coreType;
    return mosDbgLayer_G.coreFileName;
}

BOOL mosDbg_IsInit(void)
{
    return mosDbgLayer_G.bInit;
}

MosCyclicFile *mosDbg_GetExpFile(void)
{
    return &mosDbgLayer_G.expFile;
}

Mos_RC mosDbg_GetCoreDumpDirectory(CHAR_A *buf, UINT32 size)
{
    return mos_GetCurrDirectory(buf, size);
}

void mosDbg_SetIgnoredExceptionCode(UINT32 code)
{
    (void)code;
}
