#include "mos_debug.h"

#include <cstdio>
#include <unistd.h>

void mosDbg_PanicPrepare(const char *pFile, const char *pFunc, const char *pExpr,
                         const char *pExtDescription, int lineNum)
{
    printf("Panic in file %s, line %d, function %s, PID %d.Panic Expression %s %s.\n", pFile, lineNum,
           pFunc, (int)getpid(), pExpr, pExtDescription ? pExtDescription : "");
    fflush(stdout);
}

void mosDbg_PanicDo(void)
{
    // _exit, not exit: static destructors must not run while other threads do.
    _exit(255);
}
