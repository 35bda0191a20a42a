/*
 * Decides whether output may be coloured, prints with ANSI colour codes and reads single
 * characters through stdio. Printing brackets the text with a colour code and the default code.
 * Reading without echo switches the terminal's mode around one getchar and then puts the saved
 * settings back.
 */
#include "usr/linux/mos_console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"

// Indexed by MosColor, so the order must follow the enum; COLOR_WAIT selects code 37, white.
static const CHAR_A *const mosColorCodes_G[COLOR_LAST] = {
    "\033[0m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[37m",
};

static const CHAR_A *const mosColorTerms_G[] = {"xterm", "xterm-color", "xterm-256color", "screen", "linux", "cygwin"};

BOOL mos_isInteractive(void)
{
    return (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) ? TRUE : FALSE;
}

BOOL mos_ShouldUseColor(void)
{
    const CHAR_A *pTerm = getenv("TERM");
    if (pTerm == nullptr) {
        return FALSE;
    }
    // Whole names are compared, so "screen-256color" gets no colour although "screen" does.
    for (const CHAR_A *pColorTerm : mosColorTerms_G) {
        if (strcmp(pTerm, pColorTerm) == 0) {
            return isatty(STDOUT_FILENO) ? TRUE : FALSE;
        }
    }
    return FALSE;
}

const CHAR_A *mos_GetAnsiColorCode(MosColor color)
{
    MOS_ASSERT(color < COLOR_LAST);
    return mosColorCodes_G[color];
}

void mos_PrettyPrint(MosColor color, const CHAR_A *fmt, ...)
{
    static const BOOL bUseColor = mos_ShouldUseColor();
    BOOL bColored = color != COLOR_DEFAULT && bUseColor;
    if (bColored) {
        fputs(mos_GetAnsiColorCode(color), stdout);
    }
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    if (bColored) {
        fputs(mos_GetAnsiColorCode(COLOR_DEFAULT), stdout);
        fflush(stdout);
    }
}

static Mos_RC mos_ReadOneChar(CHAR_A *pChar)
{
    // Kept as an int so that byte 0xFF stays distinct from EOF; on EOF the caller's character is
    // left untouched.
    int c = getchar();
    if (c == EOF) {
        return MOS_RC__ERROR;
    }
    *pChar = (CHAR_A)c;
    return MOS_RC__SUCCESS;
}

Mos_RC mos_GetChar(CHAR_A *pChar, BOOL bDisplayInputChar)
{
    if (bDisplayInputChar) {
        return mos_ReadOneChar(pChar);
    }
    struct termios oldAttr;
    // Fails when standard input is not a terminal, so redirected input gives an error here before
    // anything is read.
    if (tcgetattr(STDIN_FILENO, &oldAttr) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get console attributes (on tcgetattr), Error : %s", strerror(errno));
        return MOS_RC__ERROR;
    }
    struct termios rawAttr = oldAttr;
    // Signal keys such as Ctrl-C keep working, as ISIG is left alone; VMIN 1 with VTIME 0 blocks
    // until one byte arrives, without a timeout.
    rawAttr.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    rawAttr.c_cc[VMIN] = 1;
    rawAttr.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &rawAttr) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to set console attributes (on tcsetattr), Error : %s", strerror(errno));
        return MOS_RC__ERROR;
    }
    // A failed read is not returned yet: the old settings must be restored first, or the shell
    // would be left without echo.
    Mos_RC rc = mos_ReadOneChar(pChar);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &oldAttr) != 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to reset console attributes (on tcsetattr), Error : %s", strerror(errno));
        return MOS_RC__ERROR;
    }
    return rc;
}
