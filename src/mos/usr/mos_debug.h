// Panic path of the runtime.
#pragma once

#include "mos_types.h"

// Records the cause of a panic (file, function, failed expression, optional
// description, line). Always followed by mosDbg_PanicDo().
void mosDbg_PanicPrepare(const char *pFile, const char *pFunc, const char *pExpr,
                         const char *pExtDescription, int lineNum);

// Ends the process with status 255.
[[noreturn]] void mosDbg_PanicDo(void);
