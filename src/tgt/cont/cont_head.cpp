/*
 * Maintains the server's heads, each holding a generation, a usage bitmap and a map from columns
 * to volume trees. Heads are found by id through the object registry, while the manager's list
 * serves the reconfiguration sweep. Updates change a head's state under its fastLock, but lookups
 * from an offset to a tree id read the map with atomic loads and take no lock. A caller normally
 * compares generations with contHead_IsUpdateNeeded before replacing the state with
 * contHead_UpdateFull.
 */
#include "cont/cont_head.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "probo/tgt_probo.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

#define CONT_HEAD__LOCK_ID 0
#define CONT_HEAD__PRINT_WORDS 8u

ContHead *cont_AcquireHead(Cont *pCont, HeadId headId)
{
    return static_cast<ContHead *>(contObj_Acquire(&pCont->objs, headId, CONT_OBJ_TYPE__HEAD));
}

void cont_ReleaseHead(Cont *pCont, ContHead *pHead)
{
    // The id is read from the head itself, so the caller's reference must still be held here.
    contObj_Release(&pCont->objs, pHead->headId, CONT_OBJ_TYPE__HEAD);
}

// The shift turns an offset in the comb into a column index, so the offset must lie inside the
// comb or the assertion fires. The load is atomic but relaxed: during an update a reader gets
// either the old or the new id of the column, with no ordering against the bitmap or generation.
VTreeId cont_GetVtreeFromHead(ContHead *pHead, UINT32 offsetInComb)
{
    const UINT32 column = offsetInComb >> HEAD__LBS_PER_COLUMN_SHIFT;
    MOS_ASSERT(column < HEAD__NUM_COLUMNS);
    return __atomic_load_n(&pHead->head.usageMap[column], __ATOMIC_RELAXED);
}

ContVtree *cont_AcquireVtreeFromHead(Cont *pCont, ContHead *pHead, UINT32 offsetInComb)
{
    const VTreeId vtreeId = cont_GetVtreeFromHead(pHead, offsetInComb);
    // 0 marks an unused column and is never looked up. The id was read without a lock, so its tree
    // may be gone by now, and callers must handle NULL for a used column too.
    return vtreeId == 0 ? nullptr : cont_AcquireVtree(pCont, vtreeId);
}

void contHeadMngr_Init(ContHeadMngr *pHeadMngr)
{
    memset(static_cast<void *>(pHeadMngr), 0, sizeof(*pHeadMngr));
    mosFastlock_Create(&pHeadMngr->fastlock, CONT_HEAD__LOCK_ID);
}

void contHeadMngr_Destroy(ContHeadMngr *pHeadMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pHeadMngr->headAnchor), "heads left at destruction");
    mosFastlock_Destroy(&pHeadMngr->fastlock);
    memset(static_cast<void *>(pHeadMngr), 0, sizeof(*pHeadMngr));
}

void contHeadMngr_HeadInit(ContHeadMngr *pHeadMngr, Cont *pCont, ContHead *pHead, HeadId headId,
                           GenNum capChangeGen, const CombUsageBM *pUsageBM, const VTreeId usageMap[HEAD__NUM_COLUMNS])
{
    memset(static_cast<void *>(pHead), 0, sizeof(*pHead));
    pHead->headId = headId;
    pHead->headState.capChangeGen = capChangeGen;
    // Copies the whole bitmap, so the caller's buffer is not needed afterwards.
    memcpy(pHead->headState.usageBM, *pUsageBM, sizeof(CombUsageBM));
    head_Init(&pHead->head, pCont, usageMap);
    mosFastlock_Create(&pHead->fastLock, CONT_HEAD__LOCK_ID);
    TGT_PROBO__REG_OBJ(headObjType, &pHead->proboObj);
    // Needs the fastLock created above, because printing copies the state under it. It runs before
    // the manager's lock is taken, which keeps tracing out of that lock.
    contHead_PrintHead(pHead);
    MosFastlockGuard guard(&pHeadMngr->fastlock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pHeadMngr->headAnchor, &pHead->listNode);
}

void contHeadMngr_HeadDestroy(ContHeadMngr *pHeadMngr, ContHead *pHead)
{
    {
        // Unlinked in a scope of its own before anything is torn down, so a sweep walking the list
        // cannot meet a half-destroyed head.
        MosFastlockGuard guard(&pHeadMngr->fastlock);
        MOS_DLIST__REMOVE_NODE(&pHeadMngr->headAnchor, &pHead->listNode);
    }
    TGT_PROBO__UNREG_OBJ(headObjType, &pHead->proboObj);
    mosFastlock_Destroy(&pHead->fastLock);
    head_Destroy(&pHead->head);
    memset(static_cast<void *>(pHead), 0, sizeof(*pHead));
}

void contHeadMngr_MarkAllHeads(ContHeadMngr *pHeadMngr)
{
    MosFastlockGuard guard(&pHeadMngr->fastlock);
    contList_ForEach(&pHeadMngr->headAnchor, &ContHead::listNode, [](ContHead *p) { p->bMark = TRUE; });
}

// The pointer is used after the fastlock has been released, so the caller must make sure that the
// head is not destroyed meanwhile.
ContHead *contHeadMngr_GetFirstMarkedNode(ContHeadMngr *pHeadMngr)
{
    MosFastlockGuard guard(&pHeadMngr->fastlock);
    return contList_RotateToMarked(&pHeadMngr->headAnchor, &ContHead::listNode, &ContHead::bMark);
}

BOOL contHead_IsUpdateNeeded(ContHead *pHead, HeadId headId, GenNum capChangeGen)
{
    MosFastlockGuard guard(&pHead->fastLock);
    MOS_ASSERT_DESC(headId == pHead->headId, "head asked about another head's update");
    // Any difference counts, not just a higher number: with generation 7 stored, both 6 and 8 ask
    // for an update.
    return pHead->headState.capChangeGen != capChangeGen;
}

void contHead_UpdateFull(ContHead *pHead, HeadId headId, GenNum capChangeGen, const CombUsageBM *pUsageBM,
                         const VTreeId usageMap[HEAD__NUM_COLUMNS])
{
    {
        // Generation, bitmap and map change in one locked step, so a holder of fastLock never sees
        // a new generation with an old bitmap. Lock-free readers of the map have no such
        // guarantee.
        MosFastlockGuard guard(&pHead->fastLock);
        MOS_ASSERT_DESC(headId == pHead->headId, "head updated with another head's state");
        pHead->headState.capChangeGen = capChangeGen;
        memcpy(pHead->headState.usageBM, *pUsageBM, sizeof(CombUsageBM));
        head_Update(&pHead->head, usageMap);
    }
    // Must stay outside the block above, since printing takes the same fastLock again through
    // contHead_CopyHeadState.
    contHead_PrintHead(pHead);
}

void contHead_CopyHeadState(ContHead *pHead, PhyCombHead *pHeadState)
{
    MosFastlockGuard guard(&pHead->fastLock);
    *pHeadState = pHead->headState;
}

Head *contHead_Get(ContHead *pHead)
{
    // Hands out the embedded Head without a lock or reference; it is valid only as long as the
    // caller keeps the ContHead alive.
    return &pHead->head;
}

void contHead_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    const ContHead *pHead = MOS_START_OF_STRUCT(pObj, ContHead, proboObj);
    ContHeadQuery *pQuery = static_cast<ContHeadQuery *>(pData);
    // The id never changes while the head is registered.
    pQuery->headId = pHead->headId;
}

void contHead_PrintHead(ContHead *pHead)
{
    PhyCombHead state;
    // Works on a copy, so fastLock is not held while tracing.
    contHead_CopyHeadState(pHead, &state);
    UINT64 words[CONT_HEAD__PRINT_WORDS];
    // Takes the first 64 bytes of the bitmap, eight words of eight bytes.
    memcpy(words, state.usageBM, sizeof(words));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Head %x usage %lx %lx %lx %lx %lx %lx %lx %lx gen %lu", pHead->headId,
              words[7], words[6], words[5], words[4], words[3], words[2], words[1], words[0], state.capChangeGen);
    if (!tgtInitParam_G.bVtreeCnt) {
        return;
    }
    for (UINT32 c = 0; c < HEAD__NUM_COLUMNS; c++) {
        // Read after fastLock was released, so a column traced here can be newer than the bitmap
        // line above it.
        const VTreeId vtreeId = __atomic_load_n(&pHead->head.usageMap[c], __ATOMIC_RELAXED);
        if (vtreeId != 0) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Head %x , inx %u vtree %lx", pHead->headId, c, vtreeId);
        }
    }
}
