// Console helpers for the tools: colors when the terminal takes them, and
// single-key input.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef enum MosColor : UINT32 {
    COLOR_DEFAULT = 0,
    COLOR_RED = 1,
    COLOR_GREEN = 2,
    COLOR_YELLOW = 3,
    COLOR_BLUE = 4,
    COLOR_MAGENTA = 5,
    COLOR_CYAN = 6,
    COLOR_WAIT = 7,
    COLOR_LAST = 8,
} MosColor;

// Standard input and output are both terminals.
BOOL mos_isInteractive(void);
// TERM names a terminal known to take colors and standard output is one.
BOOL mos_ShouldUseColor(void);
// The escape sequence of a color; any other value ends the process.
const CHAR_A *mos_GetAnsiColorCode(MosColor color);
// Prints to standard output, in the color when it is not COLOR_DEFAULT and
// the terminal takes colors (decided at the first call).
void mos_PrettyPrint(MosColor color, const CHAR_A *fmt, ...) __attribute__((format(printf, 2, 3)));
// One character from standard input; without bDisplayInputChar it is read
// without echo and without waiting for a line. MOS_RC__ERROR on failure.
Mos_RC mos_GetChar(CHAR_A *pChar, BOOL bDisplayInputChar);
