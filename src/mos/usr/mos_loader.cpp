/*
 * Starts a table of layers in order and stops it in reverse; a load failing at row 2 unloads rows
 * 1 and 0 before its code is returned.
 */
#include "usr/mos_loader.h"

Mos_RC mosLoader_Load(MosLoader_FuncPair *pFuncs, UINT32 numOfFuncs)
{
    for (UINT32 row = 0; row < numOfFuncs; row++) {
        const Mos_RC rc = pFuncs[row].pLoadCK(pFuncs[row].pLoadFuncParam);
        if (rc != MOS_RC__SUCCESS) {
            mosLoader_Unload(pFuncs, row);
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

void mosLoader_Unload(MosLoader_FuncPair *pFuncs, UINT32 numOfFuncs)
{
    while (numOfFuncs > 0) {
        numOfFuncs--;
        pFuncs[numOfFuncs].pUnloadCK();
    }
}
