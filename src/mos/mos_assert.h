// Assertions: a broken invariant is never returned, it ends the process with
// file, function, expression, description and line recorded by the panic
// path (mos_debug).
#pragma once

#include "mos_types.h"

// The assertion pair; the rest of the panic path is in usr/mos_debug.h, which
// stands on modules that themselves assert.
// Records the cause of a panic (source file, function, failed expression,
// optional description, line) and reports it; aborts when a core dump is
// allowed. Always followed by mosDbg_PanicDo().
void mosDbg_PanicPrepare(const char *pFile, const char *pFunc, const char *pExpr,
                         const char *pExtDescription, int lineNum);
// Ends the process with status 255.
[[noreturn]] void mosDbg_PanicDo(void);

#define MOS_ASSERT_DESC(expr, desc)                                                  \
    (MOS_LIKELY(expr) ? (void)0                                                      \
                      : (mosDbg_PanicPrepare(__FILE__, __func__, #expr, (desc), __LINE__), \
                         mosDbg_PanicDo()))

#define MOS_ASSERT(expr) MOS_ASSERT_DESC(expr, "")

// Unconditional panic with a description.
#define MOS_PANIC(desc) \
    (mosDbg_PanicPrepare(__FILE__, __func__, "", (desc), __LINE__), mosDbg_PanicDo())
