/*
 * Formats diagnostic lines into the process's cyclic trace and error files and, when asked, onto
 * standard output. mosTrcLayer_Create fills the one static layer and then sets bInit; until that
 * flag is set, the writing and dumping functions leave the files alone. mosTrace_DoTagged formats
 * its text once and hands it to mosError_Do and mosTrace_Do. mosTrcLayer_Destroy clears bInit
 * before it closes the files.
 */
#include "usr/mos_trace.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "mos_assert.h"
#include "mos_version.h"
#include "umt/mos_umt_uthread.h"

static MosTrcLayer trcLayer_G;

// bInit and bToStdout are read by every tracing thread without a lock.
static BOOL mosTrace_Load(const BOOL *pFlag)
{
    return __atomic_load_n(pFlag, __ATOMIC_RELAXED);
}

static void mosTrace_Store(BOOL *pFlag, BOOL value)
{
    __atomic_store_n(pFlag, value, __ATOMIC_RELAXED);
}

static BOOL mosTrace_IsFileWanted(const MosCyclicFile_InitParams *pParams)
{
    return pParams->bUseFile && pParams->history != 0 ? TRUE : FALSE;
}

Mos_RC mosTrcLayer_Create(const MosTrc_InitParams *pParams)
{
    memset(&trcLayer_G, 0, sizeof(trcLayer_G));
    if (pParams == nullptr) {
        return MOS_RC__SUCCESS;
    }
    // Set before the trace file is tried, so that it holds on the early return below as well.
    trcLayer_G.bToStdout = pParams->bToStdout ? TRUE : FALSE;
    // Without its trace file the process runs on untraced.
    if (!mosTrace_IsFileWanted(&pParams->traceFileParams) ||
        mosCyclicFile_Create(&trcLayer_G.logFile, &pParams->traceFileParams) != MOS_RC__SUCCESS) {
        // This return also passes over the error file, so error lines are kept in a file only
        // alongside a trace file.
        return MOS_RC__SUCCESS;
    }
    if (mosTrace_IsFileWanted(&pParams->errFileParams)) {
        Mos_RC rc = mosCyclicFile_Create(&trcLayer_G.errFile, &pParams->errFileParams);
        MOS_ASSERT(MOS_RC__SUCCESS == rc);
        trcLayer_G.bUseErrFile = TRUE;
    }
    // Set once the files exist, because from here on traces are written to them.
    mosTrace_Store(&trcLayer_G.bInit, TRUE);
    static const CHAR_A startLine[] = "---------- Process started. Version %s. PID %d ----------";
    mosCyclicFile_WriteFormatted(&trcLayer_G.logFile, TRUE, TRUE, FALSE, nullptr, startLine, mosVersion_Get(),
                                 (int)getpid());
    if (trcLayer_G.bUseErrFile) {
        mosCyclicFile_WriteFormatted(&trcLayer_G.errFile, TRUE, TRUE, FALSE, nullptr, startLine, mosVersion_Get(),
                                     (int)getpid());
    }
    return MOS_RC__SUCCESS;
}

void mosTrcLayer_Destroy(void)
{
    // Cleared ahead of the bInit test, since standard output can be on without a trace file.
    mosTrace_Store(&trcLayer_G.bToStdout, FALSE);
    if (!mosTrace_Load(&trcLayer_G.bInit)) {
        return;
    }
    mosTrace_Store(&trcLayer_G.bInit, FALSE);
    mosCyclicFile_Destroy(&trcLayer_G.logFile);
    if (trcLayer_G.bUseErrFile) {
        trcLayer_G.bUseErrFile = FALSE;
        mosCyclicFile_Destroy(&trcLayer_G.errFile);
    }
}

void mosTrcLayer_DumpToStdout(BOOL bToStdout)
{
    mosTrace_Store(&trcLayer_G.bToStdout, bToStdout ? TRUE : FALSE);
}

static void mosTrace_ToStdout(const CHAR_A *pFormat, va_list args)
{
    CHAR_A line[MOS_CYCLIC_FILE__MAX_LINE_LEN];
    UINT32 len = mosCyclicFile_FormatLine(line, sizeof(line), pFormat, args);
    (void)fwrite(line, 1, len, stdout);
}

void mosTrace_Do(MosTraceComponent, MosTraceFrequency, const CHAR_A *pFormat, ...)
{
    va_list args;
    if (mosTrace_Load(&trcLayer_G.bInit)) {
        va_start(args, pFormat);
        mosCyclicFile_WriteFormatted(&trcLayer_G.logFile, TRUE, TRUE, TRUE, &args, pFormat);
        va_end(args);
    }
    if (mosTrace_Load(&trcLayer_G.bToStdout)) {
        // The argument list is started afresh, because formatting the file line has used up the
        // first one.
        va_start(args, pFormat);
        mosTrace_ToStdout(pFormat, args);
        va_end(args);
    }
}

// Writes to the error file alone; the copy in the trace and on standard output comes from
// mosTrace_DoTagged calling mosTrace_Do.
void mosError_Do(MosTraceComponent, MosTraceFrequency, const CHAR_A *pFormat, ...)
{
    if (!mosTrace_Load(&trcLayer_G.bInit) || !trcLayer_G.bUseErrFile) {
        return;
    }
    va_list args;
    va_start(args, pFormat);
    mosCyclicFile_WriteFormatted(&trcLayer_G.errFile, TRUE, TRUE, TRUE, &args, pFormat);
    va_end(args);
}

void mosTrace_DoTagged(MosTraceComponent comp, const void *pUThread, const CHAR_A *pTag, const CHAR_A *pFunc,
                       UINT32 line, const CHAR_A *pFormat, ...)
{
    // A line is cut to the ring's slot in any case.
    CHAR_A text[MOS_CYCLIC_FILE__MAX_LINE_LEN];
    va_list args;
    va_start(args, pFormat);
    (void)vsnprintf(text, sizeof(text), pFormat, args);
    va_end(args);
    mosError_Do(comp, MOS_FREQ_LOW, "%s:%05u: %s%s", pFunc, line, pTag, text);
    if (mosTraceConf_GetComponentFreq(comp) >= MOS_FREQ_LOW) {
        mosTrace_Do(comp, MOS_FREQ_LOW, "%p:%s:%05u: %s%s", pUThread, pFunc, line, pTag, text);
    }
}

void mosTrace_DumpNow(UINT32 millis)
{
    if (!mosTrace_Load(&trcLayer_G.bInit)) {
        return;
    }
    mosCyclicFile_DumpAllNow(&trcLayer_G.logFile, millis);
    if (trcLayer_G.bUseErrFile) {
        // This ring gets the full limit again, so the whole call can wait up to twice millis.
        mosCyclicFile_DumpAllNow(&trcLayer_G.errFile, millis);
    }
}

const void *mosTrace_CurrUThread(void)
{
    // Plain OS threads trace too and have no user-mode thread, so the lookup must be the one that
    // does not assert.
    return mosUmt_GetUThreadHdlNoAssert();
}
