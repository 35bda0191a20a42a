/*
 * Keeps a volume tree's nodes in a list ordered by time, with a hash from vtoId to node, and a map
 * shared between trees that tells which tree holds a vtoId. An update is first checked in full
 * against the list without changing it, then merged, then settled by renumbering, so a refused
 * update leaves the tree as it was. Locks are taken in the order tree write lock, map updateLock,
 * tree fastLock; lookups use the read side of the tree lock. The positions written by settling
 * serve the next check as bit numbers.
 */
#include "vtree/vtree.h"

#include <cstdlib>
#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define VTREE__LOCK_ID 0

// ---- VTO map ---------------------------------------------------------------

void vtreeMap_Init(VtreeMap *pVtreeMap)
{
    memset(pVtreeMap, 0, sizeof(*pVtreeMap));
    const BOOL bOk = mosHash_CreateNamedHash(&pVtreeMap->vtoIdMap, VTREE_MAP__BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                                             nullptr, nullptr, VTREE__LOCK_ID, VTREE_MAP__NAME);
    MOS_ASSERT_DESC(bOk, "VTO map not created");
    mosFastlock_Create(&pVtreeMap->updateLock, VTREE__LOCK_ID);
}

void vtreeMap_Destroy(VtreeMap *pVtreeMap)
{
    mosHash_Delete(&pVtreeMap->vtoIdMap);
    mosFastlock_Destroy(&pVtreeMap->updateLock);
    memset(pVtreeMap, 0, sizeof(*pVtreeMap));
}

void vtreeMap_AddVto(VtreeMap *pVtreeMap, MosHash_Record *pRecord, VtoId vtoId, VTreeId vtreeId)
{
    // 0 is what vtreeMap_GetVtoVtree returns for an unknown vtoId, so it cannot be stored as an
    // owner.
    MOS_ASSERT(vtreeId != 0);
    mosHash_Add(&pVtreeMap->vtoIdMap, pRecord, vtoId, vtreeId);
}

void vtreeMap_RemVto(VtreeMap *pVtreeMap, MosHash_Record *pRecord, VtoId vtoId)
{
    const BOOL bFound = mosHash_DeleteRecordByKeyAndPtr(&pVtreeMap->vtoIdMap, vtoId, pRecord);
    MOS_ASSERT_DESC(bFound, "VTO map record missing");
}

VTreeId vtreeMap_GetVtoVtree(VtreeMap *pVtreeMap, VtoId vtoId)
{
    UINT64 vtreeId = 0;
    if (mosHash_GetRecordByKey(&pVtreeMap->vtoIdMap, vtoId, 0, &vtreeId) == nullptr) {
        return 0;
    }
    return vtreeId;
}

// ---- Nodes -------------------------------------------------------------------

static VtreeNode *vtree_NodeOf(VtreeListNode *pLink)
{
    // The end of the list gives a null link, which must stay null: stepping back by the member
    // offset could turn it into a non-null pointer, and the list loops would not end.
    return pLink == nullptr ? nullptr : MOS_START_OF_STRUCT(pLink, VtreeNode, node);
}

static VtreeNode *vtree_First(Vtree *pVtree)
{
    return vtree_NodeOf(MOS_DLIST__GET_FIRST(&pVtree->snapNodeAnchor));
}

static VtreeNode *vtree_Next(VtreeNode *pNode)
{
    return vtree_NodeOf(MOS_DLIST__GET_NEXT(&pNode->node));
}

// A new node, marked and in the VTO map; not yet in the list or the hash.
static VtreeNode *vtree_AllocTreeNode(Vtree *pVtree, VtoId vtoId, VtoId parentId, VtoTime time, SnapDelState state)
{
    // DELETED is not a state a node can be stored in: it is an order to free the node, carried out
    // during the merge.
    MOS_ASSERT(state >= SNAP_DEL_STATE__NORMAL && state <= SNAP_DEL_STATE__LOGICALLY_DELETED);
    VtreeNode *pNode = static_cast<VtreeNode *>(calloc(1, sizeof(VtreeNode)));
    MOS_ASSERT_DESC(pNode != nullptr, "volume-tree node memory exhausted");
    pNode->vtoId = vtoId;
    pNode->parentId = parentId;
    pNode->time = time;
    pNode->nodeState = state;
    // Marked from birth so that the sweep after a full list does not free a node this same update
    // created.
    pNode->bMark = TRUE;
    vtreeMap_AddVto(pVtree->pVtreeMap, &pNode->globalVtoHashNode, vtoId, pVtree->vtreeId);
    return pNode;
}

// Takes the node out of the list, the node hash and the VTO map, and frees it.
static void vtree_FreeTreeNode(Vtree *pVtree, VtreeNode *pNode)
{
    // All three links live inside the node, so each must be cut before the memory goes; vtoId is
    // the key for both hash removals and is read while the node still exists.
    const BOOL bInHash = mosHash_DeleteRecordByKeyAndPtr(&pVtree->snapNodeMap, pNode->vtoId, &pNode->vtreeHashNode);
    MOS_ASSERT_DESC(bInHash, "volume-tree node missing from its hash");
    MOS_DLIST__REMOVE_NODE(&pVtree->snapNodeAnchor, &pNode->node);
    vtreeMap_RemVto(pVtree->pVtreeMap, &pNode->globalVtoHashNode, pNode->vtoId);
    free(pNode);
}

static void vtree_UnmarkAllSnapshots(Vtree *pVtree)
{
    for (VtreeNode *pNode = vtree_First(pVtree); pNode != nullptr; pNode = vtree_Next(pNode)) {
        pNode->bMark = FALSE;
    }
}

static void vtree_FreeSnapshots(Vtree *pVtree, BOOL bOnlyUnmarked)
{
    VtreeNode *pNext = nullptr;
    for (VtreeNode *pNode = vtree_First(pVtree); pNode != nullptr; pNode = pNext) {
        // Read before the node may be freed, as the link to the next one lies inside it.
        pNext = vtree_Next(pNode);
        if (!bOnlyUnmarked || !pNode->bMark) {
            vtree_FreeTreeNode(pVtree, pNode);
        }
    }
}

VtreeNode *vtree_GetTreeNode(Vtree *pVtree, VtoId vtoId)
{
    MosHash_Record *pRecord = mosHash_GetRecordByKey(&pVtree->snapNodeMap, vtoId, 0, nullptr);
    return pRecord == nullptr ? nullptr : MOS_START_OF_STRUCT(pRecord, VtreeNode, vtreeHashNode);
}

// ---- Life cycle ------------------------------------------------------------------

Mos_RC vtree_Init(Vtree *pVtree, VTreeId vtreeId, VtreeMap *pVtreeMap, UINT64 encryption, VtoTime currentSnapTime,
                  BOOL bThin, BOOL bSuppressTrace)
{
    // Refused before anything is written, so after MOS_RC__INVALID the structure has no locks or
    // hash and must not go to vtree_Destroy. A bThin of 2, say, is turned away too.
    if (vtreeId == 0 || (bThin != FALSE && bThin != TRUE) || currentSnapTime == 0) {
        MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_HIGH,
                  "Vtree %lx refused: bThin %d, current snapshot time %u (thin must be 0 or 1, time not 0)\n",
                  vtreeId, bThin, currentSnapTime);
        return MOS_RC__INVALID;
    }
    memset(pVtree, 0, sizeof(*pVtree));
    const BOOL bOk = mosHash_CreateNamedHash(&pVtree->snapNodeMap, VTREE__NODE_MAP_BUCKETS, MOS_HASHING_METHOD__MODULO,
                                             0, nullptr, nullptr, VTREE__LOCK_ID, VTREE__NODE_MAP_NAME);
    MOS_ASSERT_DESC(bOk, "volume-tree node hash not created");
    mosFastlock_Create(&pVtree->fastLock, VTREE__LOCK_ID);
    mosUmtRWLock_Init(&pVtree->snapAlgoRwLock);
    // Borrowed, not owned: vtree_FreeTreeNode removes entries from this map, so it must outlive
    // the tree.
    pVtree->pVtreeMap = pVtreeMap;
    pVtree->time = currentSnapTime;
    pVtree->vtreeId = vtreeId;
    pVtree->encryption = encryption;
    pVtree->bThin = bThin;
    if (!bSuppressTrace) {
        MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Init vtree %lx time %u thin %d\n", vtreeId, currentSnapTime,
                  bThin);
    }
    return MOS_RC__SUCCESS;
}

void vtree_Destroy(Vtree *pVtree)
{
    // Taking the write side lets lookups that hold the read side finish before their nodes are
    // freed.
    mosUmtRWLock_AcquireWriteLock(&pVtree->snapAlgoRwLock);
    {
        MosFastlockGuard guard(&pVtree->fastLock);
        vtree_FreeSnapshots(pVtree, FALSE);
    }
    mosUmtRWLock_ReleaseWriteLock(&pVtree->snapAlgoRwLock);
    mosHash_Delete(&pVtree->snapNodeMap);
    mosUmtRWLock_Destroy(&pVtree->snapAlgoRwLock);
    mosFastlock_Destroy(&pVtree->fastLock);
    memset(pVtree, 0, sizeof(*pVtree));
}

// ---- Checking an update ---------------------------------------------------------

// What the merge would do, worked out without changing anything. Existing
// nodes are named by their position (indexForSnapAlgo), which the previous
// update left exact.
typedef struct _VtreeUpdatePlan {
    UINT64 matchedMask; // existing nodes named by time
    UINT64 deletedMask; // existing nodes the update frees as DELETED
    UINT32 numCreated;
    // Ids claimed so far by this input; they are kept here because the check puts nothing in the
    // hash or the map.
    VtoId createdIds[VTREE__MAX_NODES];
} VtreeUpdatePlan;

static UINT64 vtree_Bit(const VtreeNode *pNode)
{
    // Positions stay below 64, as vtree_Settle asserts the node limit, so the shift fits the mask;
    // position 5 gives 0x20.
    return 1ull << pNode->indexForSnapAlgo;
}

static UINT32 vtree_PopCount(UINT64 mask)
{
    return (UINT32)__builtin_popcountll(mask);
}

static void vtree_TraceRefusal(const Vtree *pVtree, const RudTgtReq_VtreeNode *pIn, const CHAR_A *pWhy)
{
    MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_HIGH,
              "Vtree %lx update refused, %s: node vtoId %u parent %u time %u state %u\n", pVtree->vtreeId, pWhy,
              pIn->vtoId, pIn->parentId, pIn->time, (UINT32)pIn->nodeState);
}

// A node the merge would create: its vtoId must be free in this tree (after
// the deletions before it in the input) and in every other tree.
static const CHAR_A *vtree_CheckCreate(Vtree *pVtree, const RudTgtReq_VtreeNode *pIn, VtreeUpdatePlan *pPlan)
{
    const VtreeNode *pHolder = vtree_GetTreeNode(pVtree, pIn->vtoId);
    // A vtoId whose holder an earlier input node deletes may be reused, since the merge frees the
    // old node before making the new one. A holder deleted later in the input, or only dropped by
    // the sweep of a full list, still blocks it.
    if (pHolder != nullptr && (pPlan->deletedMask & vtree_Bit(pHolder)) == 0) {
        return "vtoId held by another node of the tree";
    }
    for (UINT32 i = 0; i < pPlan->numCreated; i++) {
        if (pPlan->createdIds[i] == pIn->vtoId) {
            return "vtoId sent twice";
        }
    }
    const VTreeId owner = vtreeMap_GetVtoVtree(pVtree->pVtreeMap, pIn->vtoId);
    if (owner != 0 && owner != pVtree->vtreeId) {
        return "vtoId held by another tree";
    }
    if (pPlan->numCreated == VTREE__MAX_NODES) {
        return "more than 64 nodes";
    }
    pPlan->createdIds[pPlan->numCreated++] = pIn->vtoId;
    return nullptr;
}

// The node of the tree at the input's time.
static const CHAR_A *vtree_CheckMatch(const VtreeNode *pNode, const RudTgtReq_VtreeNode *pIn, VtreeUpdatePlan *pPlan)
{
    if (pNode->vtoId != pIn->vtoId) {
        return "the tree's node at that time has another vtoId";
    }
    if (pIn->nodeState < pNode->nodeState) {
        return "state going backwards";
    }
    pPlan->matchedMask |= vtree_Bit(pNode);
    if (pIn->nodeState == SNAP_DEL_STATE__DELETED) {
        pPlan->deletedMask |= vtree_Bit(pNode);
    }
    return nullptr;
}

static Mos_RC vtree_CheckUpdate(Vtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes,
                                BOOL bReconfigInProgress)
{
    VtreeUpdatePlan plan = {};
    VtreeNode *pCursor = vtree_First(pVtree);
    for (UINT32 i = 0; i < numOfNodes; i++) {
        const RudTgtReq_VtreeNode *pIn = &pNodes[i];
        const CHAR_A *pWhy = nullptr;
        if (pIn->nodeState < SNAP_DEL_STATE__NORMAL || pIn->nodeState > SNAP_DEL_STATE__DELETED) {
            pWhy = "state outside 1-4";
        } else if (pIn->time == 0) {
            pWhy = "time 0";
        } else if (i > 0 && pIn->time <= pNodes[i - 1].time) {
            // Strict order lets a single forward pass over list and input suffice, and it also
            // rules out two entries for the same time.
            pWhy = "times not strictly increasing";
        } else {
            while (pCursor != nullptr && pCursor->time < pIn->time) {
                pCursor = vtree_Next(pCursor);
            }
            // No node at this time means a creation, except for a DELETED entry, which passes with
            // nothing to delete and is skipped by the merge too.
            if (pCursor != nullptr && pCursor->time == pIn->time) {
                pWhy = vtree_CheckMatch(pCursor, pIn, &plan);
            } else if (pIn->nodeState != SNAP_DEL_STATE__DELETED) {
                pWhy = vtree_CheckCreate(pVtree, pIn, &plan);
            }
        }
        if (pWhy != nullptr) {
            vtree_TraceRefusal(pVtree, pIn, pWhy);
            return MOS_RC__INVALID;
        }
    }
    // A full list keeps only the nodes it names; any other update keeps
    // every node it does not delete.
    const UINT32 numKept = bReconfigInProgress
                               ? vtree_PopCount(plan.matchedMask & ~plan.deletedMask)
                               : MOS_DLIST__GET_COUNT(&pVtree->snapNodeAnchor) - vtree_PopCount(plan.deletedMask);
    // Example: nodes at times 10, 20 and 30, and an input of 20 as DELETED and 25 as NORMAL. Both
    // masks are binary 010. A full list keeps 0 nodes and adds 1, giving 1; a partial update keeps
    // 3 - 1 = 2 and adds 1, giving 3.
    if (numKept + plan.numCreated > VTREE__MAX_NODES) {
        MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_HIGH, "Vtree %lx update refused: %u nodes after the merge\n",
                  pVtree->vtreeId, numKept + plan.numCreated);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// ---- Merging an update ------------------------------------------------------------

// One input node against the cursor (the first node not older than the
// input); returns the cursor for the next input. The input was checked.
static VtreeNode *vtree_MergeNode(Vtree *pVtree, VtreeNode *pCursor, const RudTgtReq_VtreeNode *pIn,
                                  BOOL *pbMovedToCandidate)
{
    while (pCursor != nullptr && pCursor->time < pIn->time) {
        pCursor = vtree_Next(pCursor);
    }
    if (pCursor == nullptr || pCursor->time > pIn->time) {
        if (pIn->nodeState != SNAP_DEL_STATE__DELETED) {
            VtreeNode *pNode = vtree_AllocTreeNode(pVtree, pIn->vtoId, pIn->parentId, pIn->time, pIn->nodeState);
            if (pCursor == nullptr) {
                MOS_DLIST__ADD_NODE_AT_TAIL(&pVtree->snapNodeAnchor, &pNode->node);
            } else {
                MOS_DLIST__ADD_NODE_BEFORE(&pVtree->snapNodeAnchor, &pCursor->node, &pNode->node);
            }
            mosHash_Add(&pVtree->snapNodeMap, &pNode->vtreeHashNode, pNode->vtoId, 0);
        }
        // The cursor stays: it is newer than this input, so it may still match the next one. A
        // null cursor stays null, and later new nodes go to the tail.
        return pCursor;
    }
    // Keeps the node through the sweep that follows a full list; in a partial update no sweep runs
    // and the mark has no effect.
    pCursor->bMark = TRUE;
    if (pIn->nodeState == SNAP_DEL_STATE__DELETED) {
        VtreeNode *pNext = vtree_Next(pCursor);
        vtree_FreeTreeNode(pVtree, pCursor);
        return pNext;
    }
    if (pCursor->nodeState != pIn->nodeState) {
        MOS_ASSERT(pIn->nodeState > pCursor->nodeState);
        pCursor->nodeState = pIn->nodeState;
        // The caller is told only of an existing node that changes to CANDIDATE here, not of a
        // node created in that state.
        if (pIn->nodeState == SNAP_DEL_STATE__CANDIDATE) {
            *pbMovedToCandidate = TRUE;
        }
    }
    return pCursor;
}

// Renumbers the list and marks a tree that keeps no NORMAL node as deleting.
static void vtree_Settle(Vtree *pVtree, BOOL bSuppressTrace)
{
    UINT16 index = 0;
    BOOL bHasNormal = FALSE;
    for (VtreeNode *pNode = vtree_First(pVtree); pNode != nullptr; pNode = vtree_Next(pNode)) {
        // The merge leaves gaps where nodes were freed and 0 in new nodes, so positions are
        // rebuilt from the head; nodes at times 10, 25 and 30 become 0, 1 and 2.
        pNode->indexForSnapAlgo = index++;
        bHasNormal |= pNode->nodeState == SNAP_DEL_STATE__NORMAL;
    }
    MOS_ASSERT(index <= VTREE__MAX_NODES);
    // An empty tree is not marked, and bDeleting is not cleared here, so a NORMAL node added later
    // does not take the mark back.
    if (index != 0 && !bHasNormal && !pVtree->bDeleting) {
        pVtree->bDeleting = TRUE;
        if (!bSuppressTrace) {
            MOS_TRACE(MOS_COMP_TGT_VTREE, MOS_FREQ_MED, "Marking vTree %lx as deleting\n", pVtree->vtreeId);
        }
    }
}

static void vtree_Merge(Vtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes, BOOL bReconfigInProgress,
                        BOOL *pbMovedToCandidate)
{
    if (bReconfigInProgress) {
        // Mark and sweep: the marks are cleared, the merge sets them on matched and new nodes, and
        // the sweep below frees the rest. A full list with no nodes therefore empties the tree.
        vtree_UnmarkAllSnapshots(pVtree);
    }
    VtreeNode *pCursor = vtree_First(pVtree);
    VtoTime highest = 0;
    for (UINT32 i = 0; i < numOfNodes; i++) {
        pCursor = vtree_MergeNode(pVtree, pCursor, &pNodes[i], pbMovedToCandidate);
        highest = pNodes[i].time; // the input's times increase
    }
    {
        MosFastlockGuard guard(&pVtree->fastLock);
        // The time only rises; with no input nodes highest is 0 and nothing changes.
        if (highest > pVtree->time) {
            pVtree->time = highest;
        }
    }
    if (bReconfigInProgress) {
        vtree_FreeSnapshots(pVtree, TRUE);
    }
}

Mos_RC vtree_Update(Vtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes, BOOL bLock,
                    BOOL bSuppressTrace, BOOL bReconfigInProgress, BOOL *pbMovedToCandidate)
{
    *pbMovedToCandidate = FALSE;
    // Without bLock the tree lock is not taken here, so the caller has to keep lookups and other
    // updates out itself.
    if (bLock) {
        mosUmtRWLock_AcquireWriteLock(&pVtree->snapAlgoRwLock);
    }
    Mos_RC rc;
    {
        // Held from the check to the last change, so that no other tree
        // claims a VtoId this update found free.
        MosFastlockGuard guard(&pVtree->pVtreeMap->updateLock);
        rc = vtree_CheckUpdate(pVtree, numOfNodes, pNodes, bReconfigInProgress);
        if (rc == MOS_RC__SUCCESS) {
            vtree_Merge(pVtree, numOfNodes, pNodes, bReconfigInProgress, pbMovedToCandidate);
        }
    }
    if (rc == MOS_RC__SUCCESS) {
        vtree_Settle(pVtree, bSuppressTrace);
    }
    if (bLock) {
        mosUmtRWLock_ReleaseWriteLock(&pVtree->snapAlgoRwLock);
    }
    return rc;
}

// ---- Queries ------------------------------------------------------------------------

BOOL vtree_HandleExistingAddedVtree(Vtree *pVtree, VtoTime currentSnapTime)
{
    MosFastlockGuard guard(&pVtree->fastLock);
    if (currentSnapTime > pVtree->time) {
        pVtree->time = currentSnapTime;
    }
    return TRUE;
}

VtoId vtree_GetHeadVto(Vtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->fastLock);
    const VtreeNode *pNode = vtree_First(pVtree);
    return pNode == nullptr ? 0 : pNode->vtoId;
}

VtoTime vtree_GetHeadTime(Vtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->fastLock);
    const VtreeNode *pNode = vtree_First(pVtree);
    // 0 cannot be a real node's time, since vtree_CheckUpdate refuses it, so it can only mean an
    // empty tree.
    return pNode == nullptr ? 0 : pNode->time;
}

VtoId vtree_GetTailVto(Vtree *pVtree)
{
    MosFastlockGuard guard(&pVtree->fastLock);
    const VtreeNode *pNode = vtree_NodeOf(MOS_DLIST__GET_LAST(&pVtree->snapNodeAnchor));
    return pNode == nullptr ? 0 : pNode->vtoId;
}

BOOL vtree_IsQuiesced(Vtree *pVtree)
{
    // Non-zero means at least one quiesce request is still open, as they nest through
    // vtree_UpdateQuiescedCounter.
    return __atomic_load_n(&pVtree->quiesceRefCount, __ATOMIC_SEQ_CST) != 0;
}

void vtree_UpdateQuiescedCounter(Vtree *pVtree, BOOL bQuiesce)
{
    if (bQuiesce) {
        pVtree->quiesceRefCount++;
    } else {
        // Each release must pair with an earlier quiesce; a step below 0 would give a non-zero
        // count and the tree would read as quiesced.
        MOS_ASSERT(pVtree->quiesceRefCount != 0);
        pVtree->quiesceRefCount--;
    }
}

Mos_RC vtree_TryLockForLookup(Vtree *pVtree)
{
    // A caller that does not get MOS_RC__SUCCESS holds nothing and must not call
    // vtree_UnlockForLookup.
    return mosUmtRWLock_TryAcquireReadLock(&pVtree->snapAlgoRwLock);
}

void vtree_UnlockForLookup(Vtree *pVtree)
{
    mosUmtRWLock_ReleaseReadLock(&pVtree->snapAlgoRwLock);
}
