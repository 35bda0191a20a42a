// Running an outside program: directly (no shell, no search of the path),
// bounded in time, and optionally with its standard output collected in an
// anonymous temporary file that the caller reads afterwards.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// How long a program may run before it is killed.
#define MOS_PROCESS__TIMEOUT_SEC 60
// Template of the temporary file that receives the program's output.
#define MOS_PROCESS__TMP_TEMPLATE "/tmp/ZORV-XXXXXX"

// Runs argumentsVector[0] with argumentsVector (NULL-terminated) as its
// arguments, its standard output in a new temporary file, and waits at most
// MOS_PROCESS__TIMEOUT_SEC for it. MOS_RC__SUCCESS only when the program
// exited normally with status 0: *pOutput (when pOutput is not NULL) is then
// an open descriptor of the output, positioned at its start, of a file that
// has no name any more; the caller reads it and closes it. MOS_RC__TIMEOUT
// when the program had to be killed; MOS_RC__ERROR when the file or the
// process cannot be created, the wait fails, or the program exited with
// another status or was killed by a signal (traced when bPrintErr). A program
// that cannot be executed exits with 255 after writing "filename = <path>"
// and "errno = <n>" into the output.
Mos_RC mosProcess_RunWithPipe(CHAR_A *const argumentsVector[], int *pOutput, BOOL bPrintErr);
// The same with a time-out of timeoutSeconds (at least 1).
Mos_RC mosProcess_RunWithPipeTimeout(CHAR_A *const argumentsVector[], int *pOutput, BOOL bPrintErr,
                                     UINT32 timeoutSeconds);

// Runs argumentsVector[0] the same way, its output going where the caller's
// goes, and kills it after timeoutSeconds; returns once it has ended and
// been reaped.
void mos_CreateProcessWithTimeout(CHAR_A *const argumentsVector[], UINT32 timeoutSeconds);
