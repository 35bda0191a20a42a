/*
 * Maps each column of a group of combs to its volume tree and hands out the tree behind a tooth.
 * Updates store map entries under the lock while the iterator loads single entries atomically
 * without it, so a reader gets the old or the new owner. The iterator keeps its last tree between
 * calls, so it must be initialised first and ended to give the reference back.
 */
#include "head/head.h"

#include <cstring>

#include "cont/cont_vtree.h"
#include "mos_assert.h"

#define HEAD__LOCK_ID 0

void head_Init(Head *pHead, struct _Cont *pCont, const VTreeId usageMap[HEAD__NUM_COLUMNS])
{
    MOS_ASSERT(pCont != nullptr);
    memset(pHead, 0, sizeof(*pHead));
    mosFastlock_Create(&pHead->fastLock, HEAD__LOCK_ID);
    pHead->pCont = pCont;
    memcpy(pHead->usageMap, usageMap, sizeof(pHead->usageMap));
}

void head_Update(Head *pHead, const VTreeId usageMap[HEAD__NUM_COLUMNS])
{
    MosFastlockGuard guard(&pHead->fastLock);
    for (UINT32 c = 0; c < HEAD__NUM_COLUMNS; c++) {
        if (usageMap[c] != 0) {
            __atomic_store_n(&pHead->usageMap[c], usageMap[c], __ATOMIC_RELAXED);
        }
    }
}

void head_Destroy(Head *pHead)
{
    mosFastlock_Destroy(&pHead->fastLock);
}

void head_ItrInit(HeadItr *pItr)
{
    memset(pItr, 0, sizeof(*pItr));
}

static void head_ItrDrop(HeadItr *pItr, struct _Cont *pCont)
{
    if (pItr->pVtree != nullptr) {
        cont_ReleaseVtree(pCont, pItr->pVtree);
    }
    pItr->pVtree = nullptr;
    pItr->currVtreeId = 0;
}

Vtree *head_ItrGetVtree(HeadItr *pItr, Head *pHead, UINT32 toothInComb)
{
    // Tooth 8191 gives column 1023, the last one; 8192 would give 1024 and fail the assert.
    const UINT32 column = toothInComb >> HEAD__TEETH_PER_COLUMN_SHIFT;
    MOS_ASSERT(column < HEAD__NUM_COLUMNS);
    const VTreeId vtreeId = __atomic_load_n(&pHead->usageMap[column], __ATOMIC_RELAXED);
    if (vtreeId == 0) {
        return nullptr;
    }
    if (vtreeId == pItr->currVtreeId) {
        return contVtree_GetVtree(pItr->pVtree);
    }
    // The old tree goes first, so two are never held; if the acquire then fails, currVtreeId stays
    // 0 and the next call tries again.
    head_ItrDrop(pItr, pHead->pCont);
    pItr->dbgVtreeId = vtreeId;
    ContVtree *pContVtree = cont_AcquireVtree(pHead->pCont, vtreeId);
    if (pContVtree == nullptr) {
        return nullptr;
    }
    pItr->numAcquired++;
    pItr->pVtree = pContVtree;
    pItr->currVtreeId = vtreeId;
    return contVtree_GetVtree(pContVtree);
}

void head_ItrEnd(HeadItr *pItr, struct _Cont *pCont)
{
    head_ItrDrop(pItr, pCont);
    pItr->dbgVtreeId = 0;
}
