/*
 * Bodies that do nothing and touch none of their lock arguments, so a lock's embedded record keeps
 * the content its owner gave it. Functions returning a code report success, which lets lock
 * creation and start-up carry on.
 */
#include "mos_contention.h"

Mos_RC MosContention_Init(MosContentionLock *, MosContentionId, MosContentionLockType, const char *,
                          UINT32)
{
    return MOS_RC__SUCCESS;
}

void MosContention_Destroy(MosContentionLock *) {}
void MosContention_AfterAcquire(MosContentionLock *) {}
void MosContention_BeforeRelease(MosContentionLock *) {}
void MosContention_GotContentionDuringAcquire(MosContentionLock *) {}
void MosContention_Reset(void) {}

BOOL MosContention_IsEnabled(void)
{
    // Holds whatever MosContention_Enable was given, since that call stores no flag.
    return TRUE;
}

void MosContention_Enable(BOOL) {}

Mos_RC MosContention_ThreadCtxCreate(void **ppCtx)
{
    *ppCtx = nullptr;
    return MOS_RC__SUCCESS;
}

void MosContention_ThreadCtxDestroy(void *) {}

Mos_RC MosContentionLayer_Create(void)
{
    return MOS_RC__SUCCESS;
}

void MosContentionLayer_Destroy(void) {}

Mos_RC mosContention_RegisterProbo(void)
{
    return MOS_RC__SUCCESS;
}

void mosContention_UnregisterProbo(void) {}
