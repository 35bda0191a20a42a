/*
 * Wraps each Vtree with the bookkeeping the server needs around it: a place in the manager's list,
 * three deletion generations and the answers to the manager's size and generation queries.
 * contVtree_Update raises the new generation, contVtreeMngr_CleanCombsStart copies it to pending,
 * and contVtreeMngr_CleanCombsDone copies pending to done, so that done <= pending <= new holds.
 * The manager's fastlock guards the list, delFastlock the generations, and the embedded Vtree's
 * fastLock the sizes and the quiesce count. Before a tree is taken apart, its volumes are made to
 * let go of it.
 */
#include "cont/cont_vtree.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd.h"
#include "cont/cont_list.h"
#include "probo/tgt_probo.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_VTREE__LOCK_ID 0
// Starting above 0 leaves 0 free to mean "none", both as the result of
// contVtreeMngr_CleanCombsStart and in the reply for a tree that was not found.
#define CONT_VTREE__FIRST_GENERATION 1ull

ContVtree *cont_AcquireVtree(Cont *pCont, VTreeId vtreeId)
{
    return static_cast<ContVtree *>(contObj_Acquire(&pCont->objs, vtreeId, CONT_OBJ_TYPE__VTREE));
}

void cont_ReleaseVtree(Cont *pCont, ContVtree *pContVtree)
{
    contObj_Release(&pCont->objs, pContVtree->vtreeId, CONT_OBJ_TYPE__VTREE);
}

// ---- Manager ---------------------------------------------------------------------

void contVtreeMngr_Init(ContVtreeMngr *pVtreeMngr, Cont *pCont)
{
    memset(static_cast<void *>(pVtreeMngr), 0, sizeof(*pVtreeMngr));
    mosFastlock_Create(&pVtreeMngr->fastlock, CONT_VTREE__LOCK_ID);
    vtreeMap_Init(&pVtreeMngr->vtreeMap);
    // Kept so that destroying a tree can reach the volume manager, whose volumes may point to it.
    pVtreeMngr->pCont = pCont;
}

void contVtreeMngr_Destroy(ContVtreeMngr *pVtreeMngr)
{
    // Every tree is initialised with this manager's vtreeMap, so the trees have to be gone before
    // the map is destroyed.
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pVtreeMngr->vtreeAnchor), "volume trees left at destruction");
    vtreeMap_Destroy(&pVtreeMngr->vtreeMap);
    mosFastlock_Destroy(&pVtreeMngr->fastlock);
    memset(static_cast<void *>(pVtreeMngr), 0, sizeof(*pVtreeMngr));
}

Mos_RC contVtreeMngr_VtreeInit(ContVtreeMngr *pVtreeMngr, ContVtree *pVtree, VTreeId vtreeId, UINT64 encryption,
                               VtoTime currentSnapTime, BOOL bThin, BOOL bSuppressTrace)
{
    memset(static_cast<void *>(pVtree), 0, sizeof(*pVtree));
    const Mos_RC rc = vtree_Init(&pVtree->vtree, vtreeId, &pVtreeMngr->vtreeMap, encryption, currentSnapTime, bThin,
                                 bSuppressTrace);
    // On failure the tree is neither registered nor linked and delFastlock has not been created,
    // so contVtreeMngr_VtreeDestroy must not be called for it.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    pVtree->vtreeId = vtreeId;
    // All three start equal, so a new tree has no deletion waiting and a cleaning pass skips it
    // until an update raises the new generation.
    pVtree->newSnapDelGeneration = CONT_VTREE__FIRST_GENERATION;
    pVtree->pendSnapDelGeneration = CONT_VTREE__FIRST_GENERATION;
    pVtree->doneSnapDelGeneration = CONT_VTREE__FIRST_GENERATION;
    mosFastlock_Create(&pVtree->delFastlock, CONT_VTREE__LOCK_ID);
    TGT_PROBO__REG_OBJ(vtreeObjType, &pVtree->proboObj);
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    // Linked last: walks over the list then find only trees whose generations and lock are set up.
    MOS_DLIST__ADD_NODE_AT_TAIL(&pVtreeMngr->vtreeAnchor, &pVtree->listNode);
    return MOS_RC__SUCCESS;
}

void contVtreeMngr_VtreeDestroy(ContVtreeMngr *pVtreeMngr, ContVtree *pVtree)
{
    // Volumes keep a bare pointer to their tree: they must let go of it
    // before the memory goes.
    contVolMngr_DetachVtree(&pVtreeMngr->pCont->volMngr, pVtree);
    {
        // Taken only after the detach has returned, so the volume manager's lock is not nested
        // inside this one. Once unlinked, the tree can no longer be found by cleaning passes or by
        // the query for all sizes.
        MosFastlockGuard guard(&pVtreeMngr->fastlock);
        MOS_DLIST__REMOVE_NODE(&pVtreeMngr->vtreeAnchor, &pVtree->listNode);
    }
    // Traced before vtree_Destroy because it reads the usage figures from the embedded Vtree.
    MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Rem Vtree: %lx Used MB: %u Base Vol MB: %u (dit)", pVtree->vtreeId,
              pVtree->vtree.vtreeUsageMB, pVtree->vtree.baseVolUsageMB);
    TGT_PROBO__UNREG_OBJ(vtreeObjType, &pVtree->proboObj);
    mosFastlock_Destroy(&pVtree->delFastlock);
    vtree_Destroy(&pVtree->vtree);
    memset(static_cast<void *>(pVtree), 0, sizeof(*pVtree));
}

void contVtreeMngr_MarkAllVtrees(ContVtreeMngr *pVtreeMngr)
{
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    contList_ForEach(&pVtreeMngr->vtreeAnchor, &ContVtree::listNode, [](ContVtree *p) { p->bMark = TRUE; });
}

ContVtree *contVtreeMngr_GetFirstMarkedNode(ContVtreeMngr *pVtreeMngr)
{
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    return contList_RotateToMarked(&pVtreeMngr->vtreeAnchor, &ContVtree::listNode, &ContVtree::bMark);
}

// Opens a cleaning pass: for each tree with deletions outstanding, the newest generation becomes
// the one this pass will complete. Returns the highest generation among those trees, or 0 when
// none has work.
UINT64 contVtreeMngr_CleanCombsStart(ContVtreeMngr *pVtreeMngr)
{
    UINT64 highest = 0;
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    contList_ForEach(&pVtreeMngr->vtreeAnchor, &ContVtree::listNode, [&](ContVtree *p) {
        MosFastlockGuard treeGuard(&p->delFastlock);
        // Compared with done and not with pending, so a tree whose pass was started but not
        // completed is taken again. For example, new 5, pending 5, done 3 still counts, while 5,
        // 5, 5 is skipped.
        if (p->newSnapDelGeneration == p->doneSnapDelGeneration) {
            return;
        }
        MOS_ASSERT_DESC(p->pendSnapDelGeneration <= p->newSnapDelGeneration, "pending deletion generation above new");
        // Fixes what the pass covers. With new 5 and pending 3, pending becomes 5; if an update
        // then raises new to 6, that generation waits for the next pass.
        p->pendSnapDelGeneration = p->newSnapDelGeneration;
        MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Start clean teeth vtree %lx generation %lu", p->vtreeId,
                  p->pendSnapDelGeneration);
        if (p->newSnapDelGeneration > highest) {
            highest = p->newSnapDelGeneration;
        }
    });
    if (highest > 0) {
        MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Start clean teeth highest generation %lu", highest);
    }
    return highest;
}

// Closes the pass opened by contVtreeMngr_CleanCombsStart and must follow the actual cleaning,
// since done is the generation reported to the manager.
void contVtreeMngr_CleanCombsDone(ContVtreeMngr *pVtreeMngr)
{
    UINT64 highest = 0;
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    contList_ForEach(&pVtreeMngr->vtreeAnchor, &ContVtree::listNode, [&](ContVtree *p) {
        MosFastlockGuard treeGuard(&p->delFastlock);
        MOS_ASSERT_DESC(p->doneSnapDelGeneration <= p->pendSnapDelGeneration, "done deletion generation above pending");
        // Takes pending, not new: with new 6 and pending 5, done becomes 5 and the tree still has
        // generation 6 outstanding. For trees that the pass skipped, pending already equals done
        // and nothing changes.
        p->doneSnapDelGeneration = p->pendSnapDelGeneration;
        // Counts every tree, also those with nothing to clean, so the traced figure can be higher
        // than the one traced at the start.
        if (p->doneSnapDelGeneration > highest) {
            highest = p->doneSnapDelGeneration;
        }
    });
    MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Done clean teeth highest generation %lu", highest);
}

// ---- Tree ------------------------------------------------------------------------

Mos_RC contVtree_Update(ContVtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes,
                        UINT64 snapDelGeneration, BOOL bSuppressTrace, BOOL bReconfigInProgress,
                        BOOL *pbMovedToCandidate)
{
    {
        MosFastlockGuard guard(&pVtree->delFastlock);
        // Refused before the merge, so an outdated request leaves the tree's nodes alone. An equal
        // generation is let through, as the nodes may change without any new deletion.
        if (snapDelGeneration < pVtree->newSnapDelGeneration) {
            MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_HIGH, "Vtree %lx update refused: deletion generation %lu below %lu",
                      pVtree->vtreeId, snapDelGeneration, pVtree->newSnapDelGeneration);
            return MOS_RC__INVALID;
        }
    }
    // The merge waits for the snapshot lock: no fast lock may be held over it.
    const Mos_RC rc =
        vtree_Update(&pVtree->vtree, numOfNodes, pNodes, TRUE, bSuppressTrace, bReconfigInProgress, pbMovedToCandidate);
    // A failed merge leaves the generation where it was, so no cleaning pass is triggered for
    // deletions that were not taken in.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    MosFastlockGuard guard(&pVtree->delFastlock);
    // Checked again because the lock was dropped during the merge. If updates with 7 and 6 both
    // passed the first check against 5 and 7 is stored first, 6 must not take it back.
    if (snapDelGeneration > pVtree->newSnapDelGeneration) {
        pVtree->newSnapDelGeneration = snapDelGeneration;
    }
    return MOS_RC__SUCCESS;
}

BOOL contVtree_HandleExistingAddedVtree(ContVtree *pVtree, VtoTime currentSnapTime)
{
    return vtree_HandleExistingAddedVtree(&pVtree->vtree, currentSnapTime);
}

// TRUE between the start and the end of a cleaning pass that covers this tree. With new 6, pending
// 5 and done 5 it is FALSE, because no pass has taken up generation 6 yet.
BOOL contVtree_NeedDelete(ContVtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->delFastlock);
    return pVtree->doneSnapDelGeneration != pVtree->pendSnapDelGeneration;
}

// Wider than contVtree_NeedDelete: deletions not yet taken up by a pass count too. New 6, pending
// 5, done 5 gives TRUE here.
BOOL contVtree_WaitingDelete(ContVtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->delFastlock);
    return pVtree->doneSnapDelGeneration != pVtree->newSnapDelGeneration;
}

UINT64 contVtree_GetDoneDelGen(ContVtree *pVtree)
{
    return __atomic_load_n(&pVtree->doneSnapDelGeneration, __ATOMIC_RELAXED);
}

VTreeId contVtree_GetVtreeId(ContVtree *pVtree)
{
    // Accepts NULL and answers 0, so a caller can pass on the result of a failed lookup unchecked.
    return pVtree == nullptr ? 0 : pVtree->vtreeId;
}

Vtree *contVtree_Get(ContVtree *pContVtree)
{
    return &pContVtree->vtree;
}

Vtree *contVtree_GetVtree(ContVtree *pContVtree)
{
    return &pContVtree->vtree;
}

// The way back from contVtree_Get, by pointer arithmetic. It holds only for a Vtree embedded in a
// ContVtree; for any other it would yield a pointer to unrelated memory.
ContVtree *contVtree_GetOwner(Vtree *pVtree)
{
    return MOS_START_OF_STRUCT(pVtree, ContVtree, vtree);
}

UINT64 contVtree_GetEncryption(ContVtree *pVtree)
{
    return pVtree->vtree.encryption;
}

BOOL contVtree_IsThin(ContVtree *pVtree)
{
    return pVtree->vtree.bThin;
}

BOOL contVtree_HasSnapshots(ContVtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->vtree.fastLock);
    // A single node does not count as a snapshot, so the answer is TRUE from the second node on.
    return MOS_DLIST__GET_COUNT(&pVtree->vtree.snapNodeAnchor) > 1;
}

BOOL contVtree_IsDeleting(ContVtree *pVtree)
{
    return pVtree->vtree.bDeleting;
}

// This is the embedded Vtree's own lock, the same one that contVtree_HasSnapshots and
// contVtree_FillSize take, so neither may be called while it is held. The deletion generations are
// not covered; they have delFastlock.
void contVtree_Lock(ContVtree *pVtree)
{
    mosFastlock_Acquire(&pVtree->vtree.fastLock);
}

void contVtree_Unlock(ContVtree *pVtree)
{
    mosFastlock_Release(&pVtree->vtree.fastLock);
}

void contVtree_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContVtree *pVtree = MOS_START_OF_STRUCT(pObj, ContVtree, proboObj);
    ContVtreeQuery *pQuery = static_cast<ContVtreeQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    pQuery->vtreeId = pVtree->vtreeId;
    {
        // The two locks are taken one after the other, not nested. The generations agree among
        // themselves, as do the sizes, but the two groups may stem from slightly different
        // moments.
        MosFastlockGuard guard(&pVtree->delFastlock);
        pQuery->doneSnapDelGeneration = pVtree->doneSnapDelGeneration;
        pQuery->newSnapDelGeneration = pVtree->newSnapDelGeneration;
    }
    contVtree_Lock(pVtree);
    pQuery->time = pVtree->vtree.time;
    pQuery->vtreeUsageMB = pVtree->vtree.vtreeUsageMB;
    pQuery->baseVolUsageMB = pVtree->vtree.baseVolUsageMB;
    // Reduced to 0 or 1, so the record tells whether the tree is encrypted but not the stored
    // value.
    pQuery->bEncryption = pVtree->vtree.encryption != 0 ? 1 : 0;
    contVtree_Unlock(pVtree);
}

// Call with contVtree_Lock held, as the volume code does, so that the count and a volume's
// bQuiesced change together. Each TRUE needs one matching FALSE.
void contVtree_UpdateQuiescedCounter(ContVtree *pVtree, BOOL bQuiesce)
{
    vtree_UpdateQuiescedCounter(&pVtree->vtree, bQuiesce);
}

BOOL contVtree_IsQuiesced(ContVtree *pVtree)
{
    return vtree_IsQuiesced(&pVtree->vtree);
}

VtoId contVtree_GetHeadVto(ContVtree *pVtree)
{
    return vtree_GetHeadVto(&pVtree->vtree);
}

VtoId contVtree_GetTailVto(ContVtree *pVtree)
{
    return vtree_GetTailVto(&pVtree->vtree);
}

VtoTime contVtree_GetHeadTime(ContVtree *pVtree)
{
    return vtree_GetHeadTime(&pVtree->vtree);
}

// ---- Queries of the manager --------------------------------------------------------

// The sizes of a tree, read under its lock.
static void contVtree_FillSize(ContVtree *pVtree, RudTgtRsp_QueryVtreeSize *pOut)
{
    MosFastlockGuard guard(&pVtree->vtree.fastLock);
    // The base volume's usage is part of the tree's total, so it can equal the total but not
    // exceed it.
    MOS_ASSERT_DESC(pVtree->vtree.baseVolUsageMB <= pVtree->vtree.vtreeUsageMB, "base size above the tree's size");
    pOut->vtreeId = pVtree->vtreeId;
    pOut->vtreeSizeMB = pVtree->vtree.vtreeUsageMB;
    pOut->baseVolSizeMB = pVtree->vtree.baseVolUsageMB;
    // Read atomically because contVol_IncreaseTrimCounter adds to it under a volume's lock, not
    // under the tree's.
    pOut->trimmedSizeMB = __atomic_load_n(&pVtree->numOfTeethTrimmed, __ATOMIC_RELAXED);
}

// Copies byte by byte because an id inside a received record need not be aligned for a direct
// 64-bit read.
static UINT64 contVtree_ReadU64(const UINT8 *p)
{
    UINT64 value = 0;
    memcpy(&value, p, sizeof(value));
    return value;
}

Mos_RC contCmd_QueryVtreeDelGen(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    UINT32 numVTrees = 0;
    // The header has to be there in full before the count can be read from it.
    if (pRec->len < CONT_VTREE__DEL_GEN_REQ_HDR) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&numVTrees, pRec->pRec, sizeof(numVTrees));
    // The count comes from the wire: its ids must lie inside the record
    // before anything is sized by it.
    if (CONT_VTREE__DEL_GEN_REQ_HDR + (UINT64)numVTrees * sizeof(UINT64) > pRec->len) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const UINT64 len = sizeof(RudTgtRsp_DelGenHdr) + (UINT64)numVTrees * sizeof(RudTgtRsp_DelGen);
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len));
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    const RudTgtRsp_DelGenHdr hdr = {numVTrees, (UINT32)sizeof(RudTgtRsp_DelGen)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    for (UINT32 i = 0; i < numVTrees; i++) {
        const VTreeId vtreeId = contVtree_ReadU64(pRec->pRec + CONT_VTREE__DEL_GEN_REQ_HDR + i * sizeof(UINT64));
        // Zeroed for each id, so an unknown tree is answered with an element of zeros, not left
        // out. The reply has one element per requested id, in request order, duplicates included.
        RudTgtRsp_DelGen elem = {};
        ContVtree *pVtree = cont_AcquireVtree(pCont, vtreeId);
        if (pVtree != nullptr) {
            {
                MosFastlockGuard guard(&pVtree->delFastlock);
                elem.vtreeId = vtreeId;
                // The done generation is reported, so the manager learns only of deletions whose
                // cleaning pass has ended.
                elem.snapDelGeneration = pVtree->doneSnapDelGeneration;
            }
            cont_ReleaseVtree(pCont, pVtree);
            MOS_TRACE(MOS_COMP_TGT_VTREE, tgtInitParam_G.bDit ? MOS_FREQ_LOW : MOS_FREQ_HIGH,
                      "Delete generation vtree %lx generation %lu (dit)", vtreeId, elem.snapDelGeneration);
        }
        memcpy(pBuf + sizeof(hdr) + i * sizeof(elem), &elem, sizeof(elem));
    }
    // The buffer goes over to the response here and is not freed by this function; no failure can
    // follow that would leave it behind.
    contCmdRsp_AddBuf(pRsp, pBuf, (UINT32)len);
    return MOS_RC__SUCCESS;
}

Mos_RC contCmd_QueryVtreeSize(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    // The id is read at a fixed offset, so the record must reach to the end of its 8 bytes.
    if (pRec->len < CONT_VTREE__SIZE_REQ_ID_OFFSET + sizeof(UINT64)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const VTreeId vtreeId = contVtree_ReadU64(pRec->pRec + CONT_VTREE__SIZE_REQ_ID_OFFSET);
    ContVtree *pVtree = cont_AcquireVtree(pCont, vtreeId);
    if (pVtree == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    // The sizes go to a local copy first, so the tree's reference is released before the
    // allocation and a failed allocation has nothing to give back.
    RudTgtRsp_QueryVtreeSize size = {};
    contVtree_FillSize(pVtree, &size);
    cont_ReleaseVtree(pCont, pVtree);
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(size)));
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memcpy(pBuf, &size, sizeof(size));
    contCmdRsp_AddBuf(pRsp, pBuf, sizeof(size));
    return MOS_RC__SUCCESS;
}

Mos_RC contCmd_QueryAllVtreesSize(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    ContVtreeMngr *pVtreeMngr = &pCont->vtreeMngr;
    // Held from the count to the last element: no tree can be linked or unlinked in between, so
    // the buffer sized for numVTrees is filled exactly. The guard also releases the lock when the
    // allocation fails.
    MosFastlockGuard guard(&pVtreeMngr->fastlock);
    const UINT32 numVTrees = MOS_DLIST__GET_COUNT(&pVtreeMngr->vtreeAnchor);
    const UINT64 len = sizeof(RudTgtRsp_AllVtreesSizeHdr) + (UINT64)numVTrees * sizeof(RudTgtRsp_QueryVtreeSize);
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len));
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    const RudTgtRsp_AllVtreesSizeHdr hdr = {numVTrees, (UINT32)sizeof(RudTgtRsp_QueryVtreeSize)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    UINT8 *pOut = pBuf + sizeof(hdr);
    contList_ForEach(&pVtreeMngr->vtreeAnchor, &ContVtree::listNode, [&](ContVtree *p) {
        RudTgtRsp_QueryVtreeSize size = {};
        // Takes the tree's lock inside the manager's fastlock. Code that already holds a tree's
        // lock must therefore not go on to take this manager's lock.
        contVtree_FillSize(p, &size);
        memcpy(pOut, &size, sizeof(size));
        // Moves on by one whole element, so elements follow the header without gaps, in list
        // order.
        pOut += sizeof(size);
    });
    contCmdRsp_AddBuf(pRsp, pBuf, (UINT32)len);
    return MOS_RC__SUCCESS;
}
