// Panic path of the runtime: a broken invariant, a planned crash or a fatal
// signal ends the process here, leaving the most evidence it can: a record
// of the cause in the panic-record file (or on standard output when there is
// none), the backtrace of the failing thread and of every other OS thread,
// and optionally a core file. Only the first panic reports; every later one
// ends the process through the gate.
//
// Exit statuses: MOS_DBG__EXIT_PANIC after a panic, a second panic or a
// handled signal; MOS_DBG__EXIT_PLANNED_CRASH after a planned crash; an
// abort (SIGABRT, leaving a core file) when core dumps are enabled and the
// working directory has room for one.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "mos_assert.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_cyclic_file.h"

#define MOS_DBG__EXIT_PANIC 255
#define MOS_DBG__EXIT_PLANNED_CRASH 254

// A second panicking thread waits this long (unless configured) so that the
// first can finish its report.
#define MOS_DBG__DEFAULT_DOUBLE_EXP_WAIT_MILLIS 1000
// Collecting all backtraces is cut after this many seconds by SIGALRM.
#define MOS_DBG__BACKTRACE_ALARM_SEC 3
// Frames followed from a saved frame pointer.
#define MOS_DBG__MAX_EBP_FRAMES 10
// Frames of the calling thread's own backtrace.
#define MOS_DBG__MAX_BACKTRACE_FRAMES 64
#define MOS_DBG__CORE_FILE_NAME_LEN 256

// Stored and reported only.
typedef enum MosDbgCore_Type : UINT32 {
    MOS_DBG_CORE_TYPE__NONE = 0,
    MOS_DBG_CORE_TYPE__SMALL = 1,
    MOS_DBG_CORE_TYPE__MEDIUM = 2,
    MOS_DBG_CORE_TYPE__FULL = 3,
    MOS_DBG_CORE_TYPE__LAST = 4,
} MosDbgCore_Type;

typedef struct _MosDbg_InitParams {
    UINT64 coreMinDiskSpaceBytes; // free space a core file must leave; 0: no check
    MosCyclicFile_InitParams fileInfo; // the panic-record file (always written synchronously)
    UINT32 milliToDumpTraces;     // how long a panic waits for the trace flush
    BOOL bEnableDump;             // core dumps
    BOOL bEnableBacktrace;        // all backtraces on a panic
    BOOL bDumpTraces;             // flush the trace ring on a panic
    MosDbgCore_Type coreType;
    UINT32 doubleExpWaitSec;
    BOOL bPlannedCrashPanic; // kept; nothing depends on it
} MosDbg_InitParams;

// ---- Layer ------------------------------------------------------------------

// Installs the signal handling on the calling thread (whose signal mask every
// thread created later inherits) with the settings of pParams (NULL: no core
// dumps, no backtraces of other threads, no panic-record file) and opens the
// panic-record file when it is wanted; a file that cannot be opened leaves
// records on standard output. The OS-thread and cyclic-file layers must be
// up: SIGTERM is served by a thread of its own. MOS_RC__ERROR when a signal
// call fails.
Mos_RC mosDbgLayer_Create(const MosDbg_InitParams *pParams);
// Stops the SIGTERM thread, gives the calling thread its former alternate
// signal stack back and closes the panic-record file; must run on the thread
// that created the layer.
void mosDbgLayer_Destroy(void);

// ---- Panic ------------------------------------------------------------------

// mosDbg_PanicPrepare and mosDbg_PanicDo, the assertion pair, are declared
// in mos_assert.h. The report of a panic or a handled signal runs on a stack
// of the panic path's own, whatever stack the failing thread was on.

// Ends the process with MOS_DBG__EXIT_PLANNED_CRASH after flushing the
// traces; no backtraces, no core file.
[[noreturn]] void mosDbg_PlannedCrashModuleWithDesc(const char *desc);
// The same with a record line naming the caller.
[[noreturn]] void mosDbg_CrashModule(const char *pFile, const char *pFunc, UINT32 counter, int lineNum);

// Lets the first panicking thread through; every later one ends the process
// (a thread other than the first after waiting the double-panic time).
void mosDbg_PanicGate(void);
// TRUE once a panic, planned crash or handled signal has passed the gate.
BOOL mosDbg_PanicInProgress(void);
// Flushes the trace ring (when configured) and the event log.
void mosDbg_PurgeQueues(void);
// TRUE when core dumps are enabled and the working directory has room for
// the estimated core plus the configured minimum; otherwise FALSE, with the
// reason recorded.
BOOL mosDbg_ShouldDump(void);
// Aborts, leaving a core file.
[[noreturn]] void mosDbg_Dump(void);

// One record line: to the panic-record file, or to standard output when
// there is none or when the panic had to block the cyclic files.
// bTimePrefix puts the time stamp in front (file only).
void mosDbg_Record(BOOL bTimePrefix, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
// One formatted line, newline added, straight to a descriptor without stdio:
// usable in signal handlers and in a child forked from a threaded process.
void mosDbg_WriteLine(int fd, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));

// ---- Backtraces -------------------------------------------------------------

// The calling thread's backtrace: to standard error when bStderr, else as
// record lines and trace lines.
void mosDbg_BackTrace(BOOL bStderr);
// The same for frames taken earlier on thread tid.
void mosDbg_BackTraceFrames(pid_t tid, void *const *pFrames, int depth, BOOL bStderr);
// A titled frame walk from a saved frame pointer, as record lines.
void mosDbg_BackTraceByEbp(const char *pTitleStr, void *startBp);
// Up to MOS_DBG__MAX_EBP_FRAMES return addresses from startBp, as symbol
// strings in one block that the caller frees with free(); *ppSymbols is NULL
// and *pDepth 0 when no frame could be read.
void mosDbg_BackTraceByEbpToStrArr(void *startBp, CHAR_A ***ppSymbols, UINT32 *pDepth);
// Every OS thread of the runtime but the calling one, through a child
// process that stops each in turn; failures are recorded and skipped.
void mosDbg_BackTraceAllOsThreads(void);
// All backtraces between the start and end banners, cut by SIGALRM when
// they take longer than MOS_DBG__BACKTRACE_ALARM_SEC.
void mosDbg_TotalBackTrace(void);
// The same without the alarm.
void mosDbg_TotalBackTraceGeneric(void);
// The calling thread's backtrace into the trace.
void mosDbg_PrintStackToTraces(void);

// ---- Signals ----------------------------------------------------------------

// Blocks the signals the runtime does not handle, gives the calling thread an
// alternate signal stack (of mosOsThrd_AltStackSize bytes: at least 8 KiB and
// at least the system's minimum; no memory for it panics) and installs the handler (SIGABRT only when !bDump),
// the parent-death signal (SIGUSR2) and the SIGTERM thread.
// MOS_RC__ERROR when a call fails.
Mos_RC mosDbg_PrepareForExceptions(BOOL bDump);
// Stops the SIGTERM thread and gives the calling thread its former alternate
// signal stack back; the handlers stay installed.
void mosDbg_UnprepareForExceptions(void);
// What a handled signal does: SIGALRM ends the process at once; any other
// passes the gate, is recorded and ends the process (SIGTERM after running
// the service's stop routine). Never returns.
[[noreturn]] void mosDbg_SignalHandler(int signalNum, siginfo_t *pInfo);

// ---- Accessors --------------------------------------------------------------

BOOL mosDbg_DumpEnabled(void);
BOOL mosDbg_BacktraceEnabled(void);
// The core file name the layer reports, and its core type.
const CHAR_A *mosDbg_DumpFileInfo(MosDbgCore_Type *pCoreType);
// TRUE when the panic-record file exists.
BOOL mosDbg_IsInit(void);
// The panic-record file; meaningful only while mosDbg_IsInit().
MosCyclicFile *mosDbg_GetExpFile(void);
// The directory core files go to: the working directory.
Mos_RC mosDbg_GetCoreDumpDirectory(CHAR_A *buf, UINT32 size);
// Does nothing.
void mosDbg_SetIgnoredExceptionCode(UINT32 code);
