// Assertions: a broken invariant is never returned, it ends the process with
// file, function, expression, description and line recorded by the panic
// path (mos_debug).
#pragma once

#include "mos_types.h"
#include "usr/mos_debug.h"

#define MOS_ASSERT_DESC(expr, desc)                                                  \
    (MOS_LIKELY(expr) ? (void)0                                                      \
                      : (mosDbg_PanicPrepare(__FILE__, __func__, #expr, (desc), __LINE__), \
                         mosDbg_PanicDo()))

#define MOS_ASSERT(expr) MOS_ASSERT_DESC(expr, "")

// Unconditional panic with a description.
#define MOS_PANIC(desc) \
    (mosDbg_PanicPrepare(__FILE__, __func__, "", (desc), __LINE__), mosDbg_PanicDo())
