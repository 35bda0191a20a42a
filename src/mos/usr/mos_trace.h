// The trace layer: every module's diagnostic lines go to the rotating trace
// files "trc.<n>" (and, when asked, to standard output); error and warning
// lines also go to the rotating error files "err.<n>" when those are in use.
// Trace files are asynchronous by default: a trace costs a format into the
// writer's ring under one lock and no system call.
//
// Modules trace through the macros below, which test the component's level
// first, so that a trace whose level is off costs one read and one compare
// and its arguments are not evaluated.
#pragma once

#include <cstdarg>

#include "mos_rc.h"
#include "mos_trace_conf.h"
#include "mos_types.h"
#include "usr/mos_cyclic_file.h"

typedef struct _MosTrc_InitParams {
    MosCyclicFile_InitParams traceFileParams;
    MosCyclicFile_InitParams errFileParams;
    BOOL bToStdout;
    const MosTraceFrequency *pcomponentFreqLevel; // not used: components start at their table levels
} MosTrc_InitParams;

// One for the process.
typedef struct _MosTrcLayer {
    MosCyclicFile logFile;
    MosCyclicFile errFile;
    BOOL bUseErrFile;
    BOOL bInit; // the trace file exists
    BOOL bToStdout;
} MosTrcLayer;

// Starts the layer; always MOS_RC__SUCCESS. Without parameters, or when the
// trace file is not wanted (bUseFile FALSE or history 0) or cannot be
// created, no file is written (standard output still works when asked). An
// error file that is wanted but cannot be created ends the process. Each
// file starts with the process-started line.
Mos_RC mosTrcLayer_Create(const MosTrc_InitParams *pParams);
// Writes what the rings hold and closes the files.
void mosTrcLayer_Destroy(void);
// Copies traces to standard output from now on (or stops doing so).
void mosTrcLayer_DumpToStdout(BOOL bToStdout);

// One line to the trace file, with the time prefix, and the same line
// without it to standard output when asked. Does not test the level.
void mosTrace_Do(MosTraceComponent comp, MosTraceFrequency freq, const CHAR_A *pFormat, ...)
    __attribute__((format(printf, 3, 4)));
// One line to the error file, with the time prefix, when it is in use.
void mosError_Do(MosTraceComponent comp, MosTraceFrequency freq, const CHAR_A *pFormat, ...)
    __attribute__((format(printf, 3, 4)));
// pTag ("ERROR: " or "WARNING: ") and the formatted text, formatted once: to
// the error file as "<function>:<line>: <tag><text>", and when the
// component's level is not NONE to the trace as
// "<uthread>:<function>:<line>: <tag><text>".
void mosTrace_DoTagged(MosTraceComponent comp, const void *pUThread, const CHAR_A *pTag, const CHAR_A *pFunc,
                       UINT32 line, const CHAR_A *pFormat, ...) __attribute__((format(printf, 6, 7)));
// Has the writer empty the trace ring, then the error ring, waiting at most
// millis ms for each (0: no limit).
void mosTrace_DumpNow(UINT32 millis);

// The user-mode thread running the caller, NULL on a plain OS thread.
const void *mosTrace_CurrUThread(void);

// The user-mode thread a trace line names.
#define MOS_TRACE_CURR_UTHREAD() mosTrace_CurrUThread()

// A trace line of level freq for component comp, written when the
// component's level is at least freq: "<uthread>:<function>:<line>: <text>".
#define MOS_TRACE(comp, freq, pFormat, ...)                                                                    \
    do {                                                                                                       \
        if (MOS_UNLIKELY(mosTraceConf_GetComponentFreq(comp) >= (UINT32)(freq))) {                             \
            mosTrace_Do((MosTraceComponent)(comp), (MosTraceFrequency)(freq), "%p:%s:%05u: " pFormat,          \
                        MOS_TRACE_CURR_UTHREAD(), __func__, (UINT32)__LINE__ __VA_OPT__(, ) __VA_ARGS__);      \
        }                                                                                                      \
    } while (0)

// Error and warning lines: to the error file and the trace (see
// mosTrace_DoTagged).
#define MOS_ERROR(comp, pFormat, ...)                                                                          \
    mosTrace_DoTagged((MosTraceComponent)(comp), MOS_TRACE_CURR_UTHREAD(), "ERROR: ", __func__,                \
                      (UINT32)__LINE__, pFormat __VA_OPT__(, ) __VA_ARGS__)
#define MOS_WARNING(comp, pFormat, ...)                                                                        \
    mosTrace_DoTagged((MosTraceComponent)(comp), MOS_TRACE_CURR_UTHREAD(), "WARNING: ", __func__,              \
                      (UINT32)__LINE__, pFormat __VA_OPT__(, ) __VA_ARGS__)
