// Which version of a position a VTO sees, whether a write goes in place or
// copies, and which versions nobody sees any more. Counts are not stored:
// every walk recomputes them from the tree's node list and the position's
// tooth list under the tree's snapshot lock held for reading.
#include <cstring>

#include "mos_assert.h"
#include "mos_trace.h"
#include "phy/phy_comb.h"
#include "cont/cont_rud.h"
#include "tgt_conf/tgt_conf.h"

namespace {

// Orders versions by time, then by VTO: time 5 of VTO 9 comes before time 6 of VTO 1, and at equal
// times the lower VTO is first. The merges in phyComb_CleanToothList and phyComb_CleanZeroRefTeeth
// work only if both lists follow this order.
BOOL stampBefore(const VtoOnDev &a, const VtoOnDev &b)
{
    return a.time != b.time ? a.time < b.time : a.vtoId < b.vtoId;
}

// Walks the live node list, so it needs the same lookup lock as the walk that was refused.
void printVtreeAndTeeth(PhyComb *pComb, Vtree *pVtree, UINT32 toothInComb)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Vtree nodes\n");
    for (VtreeListNode *p = pVtree->snapNodeAnchor.pFirst; p != nullptr; p = MOS_DLIST__GET_NEXT(p)) {
        const VtreeNode *pNode = MOS_START_OF_STRUCT(p, VtreeNode, node);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "%u) %u => %u, state %u\n", pNode->time, pNode->parentId,
                  pNode->vtoId, pNode->nodeState);
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Teeth\n");
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
         t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        t = phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "%u) %u\n", rec.devVto.time, rec.devVto.vtoId);
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Done\n");
}

// A list the walk cannot take: traced with the tree, never an assertion on
// the I/O path.
Mos_RC refuseWalk(PhyComb *pComb, Vtree *pVtree, UINT32 toothInComb, const char *pWhy)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx tooth in comb %u: %s\n", pComb->combId, toothInComb, pWhy);
    printVtreeAndTeeth(pComb, pVtree, toothInComb);
    // Callers can tell this from MOS_RC__RETRY, which means that a lock or an iterator was in the
    // way and not that the list is bad.
    return MOS_RC__INVALID;
}

// Must run after the frees, since it asks whether the list is empty now. An emptied position is
// taken off the counters once, together with its teeth, before the list is reset. The test for
// zero keeps a list that was already empty from being counted again.
void subtractFreed(PhyComb *pComb, Vtree *pVtree, PhyToothList *pList, UINT32 freed)
{
    if (freed == 0) {
        return;
    }
    const BOOL bEmpty = phyToothList_IsEmpty(pList);
    phyComb_UpdateCounters(pComb, pVtree, freed, bEmpty ? 1 : 0, TRUE);
    if (bEmpty) {
        phyToothList_Reset(pList);
    }
}

void freeOne(PhyComb *pComb, PhyToothList *pList, UINT32 toothInComb, PhyToothIndex t,
             PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate)
{
    UINT32 update = 0;
    phyDev_FreeTooth(pComb->pDev, pComb->combId, pList, toothInComb, t, TRUE, pCustomFreeList, nullptr, &update);
    // Over several frees *pMapUpdate ends up as the latest map update among them, so the caller
    // has one value to go by. It should start as PHY_TOOTH_MAP__UNKNOWN_UPDATE or as an earlier
    // update.
    if (pMapUpdate != nullptr &&
        (*pMapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE || phyToothMap_IsUpdateLater(update, *pMapUpdate))) {
        *pMapUpdate = update;
    }
}

// The tree's nodes by VTO, built from the node list once per walk: the walk
// looks up an owner for every tooth and a parent for every node, and the
// tree's own map takes a lock for each look-up.
class NodeTable {
public:
    // FALSE when the tree holds more nodes than the walk's view table.
    BOOL Fill(Vtree *pVtree)
    {
        UINT32 n = 0;
        for (VtreeListNode *p = pVtree->snapNodeAnchor.pFirst; p != nullptr; p = MOS_DLIST__GET_NEXT(p)) {
            VtreeNode *pNode = MOS_START_OF_STRUCT(p, VtreeNode, node);
            // The count keeps the table at most half full, so that probing always meets an empty
            // slot. The index is checked because the walk uses it to address its view array of
            // VTREE__MAX_NODES entries.
            if (++n > VTREE__MAX_NODES || pNode->indexForSnapAlgo >= VTREE__MAX_NODES) {
                return FALSE;
            }
            UINT32 i = slotOf(pNode->vtoId);
            // A taken slot moves the node to the next one, and the last slot wraps round to slot
            // 0. Find follows the same path.
            while (slots_[i].pNode != nullptr) {
                i = (i + 1) % kSlots;
            }
            slots_[i] = {pNode->vtoId, pNode};
        }
        return TRUE;
    }
    VtreeNode *Find(VtoId vtoId) const
    {
        // An empty slot proves the VTO absent, because nodes are never removed from the table.
        for (UINT32 i = slotOf(vtoId); slots_[i].pNode != nullptr; i = (i + 1) % kSlots) {
            if (slots_[i].vtoId == vtoId) {
                return slots_[i].pNode;
            }
        }
        return nullptr;
    }

private:
    static constexpr UINT32 kSlots = 2 * VTREE__MAX_NODES;
    static UINT32 slotOf(VtoId vtoId) { return (UINT32)(vtoId * 0x9E3779B1u) % kSlots; }
    struct Slot {
        VtoId vtoId;
        VtreeNode *pNode;
    };
    // The zero fill matters: a null pNode is what marks a slot as empty.
    Slot slots_[kSlots] = {};
};

} // namespace

// Replays the position's history by merging nodes and teeth in time order. view holds the tooth
// each node sees so far: a new node inherits its parent's, a new tooth replaces its owner's. Take
// node A at time 10, its child B at 20, and A's teeth T1 at 10 and T2 at 20. A gets T1, B inherits
// it (two users), then T2 moves A away: A sees T2, B sees T1, one user each.
Mos_RC phyComb_GetToothIndexForVtoInter(PhyComb *pComb, Vtree *pVtree, VtoId vtoId, UINT32 toothInComb,
                                        VtreeWriteBuildData *writeData, UINT32 *pWriteCount,
                                        BOOL *pbFoundUnusedTeeth, VtreeWriteBuildData **pRes, VtreeNode **ppNode)
{
    *pWriteCount = 0;
    *pbFoundUnusedTeeth = FALSE;
    if (pRes != nullptr) {
        *pRes = nullptr;
    }
    *ppNode = nullptr;
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr || phyToothList_IsEmpty(pList)) {
        // The node is not looked up for an empty position, so *ppNode stays null even if the VTO
        // is in the tree.
        return MOS_RC__SUCCESS;
    }
    // A tree emptied by a full list, or not yet updated, has no node to own
    // anything: nothing is seen, nothing may be freed from the walk.
    VtreeListNode *pNext = pVtree->snapNodeAnchor.pFirst;
    if (pNext == nullptr) {
        return refuseWalk(pComb, pVtree, toothInComb, "tree without nodes");
    }
    const VtoId firstVto = MOS_START_OF_STRUCT(pNext, VtreeNode, node)->vtoId;
    NodeTable nodes;
    if (!nodes.Fill(pVtree)) {
        return refuseWalk(pComb, pVtree, toothInComb, "tree with more nodes than the walk takes");
    }
    // The list is read once, one tooth more than a position may hold.
    PhyToothIndex teeth[PHY_COMB__MAX_TEETH_PER_POS];
    PhyToothData recs[PHY_COMB__MAX_TEETH_PER_POS];
    const UINT32 numTeeth = phyToothMap_ReadChain(&pComb->pDev->toothMap, phyToothList_GetFirst(pList),
                                                  PHY_COMB__MAX_TEETH_PER_POS, teeth, recs);
    if (numTeeth > PHY_COMB__MAX_TEETH_PER_POS) {
        return refuseWalk(pComb, pVtree, toothInComb, "tooth list out of order or too long");
    }
    VtreeWriteBuildData *view[VTREE__MAX_NODES] = {};
    UINT64 prevTime = 0;
    // Counts the entries that have no user at the moment. It goes down again when a later node
    // inherits such a tooth, so no final scan is needed.
    UINT32 zeroCount = 0;
    // 64 bits: after the last node the limit is its time + 1, which must not
    // wrap for a node of time 0xFFFFFFFF.
    UINT64 limit = 1;
    UINT32 count = 0;
    VtreeNode *pFound = nullptr;
    while (count < numTeeth || pNext != nullptr) {
        // A tooth goes first only if it is strictly older than the next node. At equal times the
        // node goes first, so a snapshot inherits its parent's view from before a tooth with the
        // same stamp.
        const BOOL bTakeTooth = count < numTeeth && (pNext == nullptr || (UINT64)recs[count].devVto.time < limit);
        if (bTakeTooth) {
            const PhyToothData &rec = recs[count];
            if ((UINT64)rec.devVto.time < prevTime) {
                return refuseWalk(pComb, pVtree, toothInComb, "tooth list out of order or too long");
            }
            // Entries keep the order of the tooth list, which the merge in
            // phyComb_CleanZeroRefTeeth relies on. writeData needs room for
            // PHY_COMB__MAX_TEETH_PER_POS of them.
            VtreeWriteBuildData *pEntry = &writeData[count];
            pEntry->devVto = rec.devVto;
            pEntry->toothIndex = teeth[count];
            count++;
            // A tooth with the thick VTO is credited to the first node of the tree.
            const VtoId owner = rec.devVto.vtoId == PHY_COMB__THICK_VTO ? firstVto : rec.devVto.vtoId;
            VtreeNode *pOwner = nodes.Find(owner);
            if (pOwner != nullptr && pOwner->nodeState == SNAP_DEL_STATE__NORMAL) {
                pEntry->usedCounter = 1;
                // The owner stops seeing its earlier tooth, which stays in use as long as other
                // nodes still see it. Only an owner in the normal state gives up a user, as the
                // others were never counted.
                VtreeWriteBuildData *pOld = view[pOwner->indexForSnapAlgo];
                if (pOld != nullptr) {
                    MOS_ASSERT(pOld->usedCounter > 0);
                    if (--pOld->usedCounter == 0) {
                        zeroCount++;
                    }
                }
            } else {
                pEntry->usedCounter = 0;
                zeroCount++;
            }
            // An owner being deleted is not counted as a user, but its view is still updated,
            // because children created later inherit from it.
            if (pOwner != nullptr) {
                view[pOwner->indexForSnapAlgo] = pEntry;
            }
            prevTime = rec.devVto.time;
            continue;
        }
        VtreeNode *pNode = MOS_START_OF_STRUCT(pNext, VtreeNode, node);
        // Node times must rise strictly past everything taken before. A previous time of 0 is
        // exempt, as it is also the starting value.
        if ((UINT64)pNode->time <= prevTime && prevTime != 0) {
            return refuseWalk(pComb, pVtree, toothInComb, "node older than a tooth before it");
        }
        prevTime = pNode->time;
        if (pNode->vtoId == vtoId) {
            pFound = pNode;
        }
        VtreeWriteBuildData *pSeen = nullptr;
        if (pNode->parentId != 0) {
            // A parent no longer in the tree counts as none.
            VtreeNode *pParent = nodes.Find(pNode->parentId);
            pSeen = pParent != nullptr ? view[pParent->indexForSnapAlgo] : nullptr;
        }
        // A node that is not in the normal state passes the view on to its children without
        // counting as a user. A tooth at zero users comes back into use when a normal node
        // inherits it.
        if (pSeen != nullptr && pNode->nodeState == SNAP_DEL_STATE__NORMAL) {
            if (pSeen->usedCounter == 0) {
                MOS_ASSERT(zeroCount > 0);
                zeroCount--;
            }
            pSeen->usedCounter++;
        }
        view[pNode->indexForSnapAlgo] = pSeen;
        pNext = MOS_DLIST__GET_NEXT(pNext);
        // After the last node every remaining tooth is taken.
        limit = pNext != nullptr ? (UINT64)MOS_START_OF_STRUCT(pNext, VtreeNode, node)->time
                                 : (UINT64)pNode->time + 1;
    }
    // The thick VTO stands for no particular node: phyComb_GetToothListWithRefCounts passes it
    // when it wants only the counts.
    if (vtoId != PHY_COMB__THICK_VTO && pFound == nullptr) {
        return refuseWalk(pComb, pVtree, toothInComb, "VTO not in its tree");
    }
    *pWriteCount = count;
    *pbFoundUnusedTeeth = zeroCount != 0;
    VtreeWriteBuildData *pView = pFound != nullptr ? view[pFound->indexForSnapAlgo] : nullptr;
    if (pView != nullptr) {
        MOS_ASSERT(pView->toothIndex != PHY_TOOTH_INDEX__INVALID);
    }
    if (pRes != nullptr) {
        *pRes = pView;
    }
    *ppNode = pFound;
    return MOS_RC__SUCCESS;
}

// Finds the tooth that a read or write by the VTO should use, and for a write decides between
// writing in place and taking a new tooth. Walk, decision and allocation happen under one hold of
// the lookup lock, so the user count cannot be outdated when the choice is made. The lock is no
// longer held on return.
PhyToothIndex phyComb_GetToothIndexWithVtree(PhyComb *pComb, Vtree *pVtree, VtoId vtoId, UINT32 offsetInComb,
                                             BOOL bWrite, BOOL bAllowAllocate, PhyCombTooth *pNewTooth,
                                             VtreeWriteBuildData *pBuildData, UINT32 *pNumOfTeeth,
                                             BOOL *pbFoundUnusedTeeth, Mos_RC *pRc)
{
    *pRc = MOS_RC__SUCCESS;
    *pNumOfTeeth = 0;
    *pbFoundUnusedTeeth = FALSE;
    if (pNewTooth != nullptr) {
        pNewTooth->srcToothIndex = PHY_TOOTH_INDEX__INVALID;
        pNewTooth->dstToothIndex = PHY_TOOTH_INDEX__INVALID;
    }
    if (vtree_TryLockForLookup(pVtree) != MOS_RC__SUCCESS) {
        *pRc = MOS_RC__RETRY;
        return PHY_TOOTH_INDEX__INVALID;
    }
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    VtreeNode *pNode = nullptr;
    VtreeWriteBuildData *pSeen = nullptr;
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList != nullptr && !phyToothList_IsEmpty(pList)) {
        const Mos_RC rc = phyComb_GetToothIndexForVtoInter(pComb, pVtree, vtoId, toothInComb, pBuildData,
                                                           pNumOfTeeth, pbFoundUnusedTeeth, &pSeen, &pNode);
        if (rc != MOS_RC__SUCCESS) {
            vtree_UnlockForLookup(pVtree);
            *pRc = rc;
            return PHY_TOOTH_INDEX__INVALID;
        }
    }
    BOOL bCopy = bWrite;
    PhyToothIndex tooth = PHY_TOOTH_INDEX__INVALID;
    // A write to a tooth with two users must copy, or the other user would see the change. If the
    // VTO sees no tooth, a new one is needed but there is nothing to copy from. With a single user
    // the write goes in place, and a read takes whatever is seen, possibly nothing.
    if (bWrite && pNode != nullptr && pSeen != nullptr && pSeen->usedCounter > 1) {
        tooth = pSeen->toothIndex;
    } else if (bWrite && (pNode == nullptr || pSeen == nullptr)) {
        tooth = PHY_TOOTH_INDEX__INVALID;
    } else {
        bCopy = FALSE;
        tooth = pSeen != nullptr ? pSeen->toothIndex : PHY_TOOTH_INDEX__INVALID;
    }
    if (bCopy) {
        MOS_ASSERT_DESC(pNewTooth != nullptr, "a write without a tooth choice");
        pNewTooth->vtoId = vtoId;
        {
            // The new tooth is stamped with the tree's current time, which is read under the
            // tree's fast lock.
            MosFastlockGuard guard(&pVtree->fastLock);
            pNewTooth->time = pVtree->time;
        }
        if (bAllowAllocate) {
            // The source stays PHY_TOOTH_INDEX__INVALID when nothing was seen, which tells the
            // caller that there is no old data to copy.
            pNewTooth->srcToothIndex = tooth;
            MOS_ASSERT(phyComb_AllocTooth(pComb, offsetInComb, &pNewTooth->dstToothIndex) == MOS_RC__SUCCESS);
            // Read after the allocation, since a value taken earlier could not cover the map
            // change it made.
            pNewTooth->mapUpdateForHarden = pComb->pDev->toothMap.mapUpdates;
            tooth = pNewTooth->dstToothIndex;
        } else {
            // Without permission to allocate, the caller gets no tooth but does get the VTO and
            // time a new one would carry. Both indexes in pNewTooth stay invalid.
            tooth = PHY_TOOTH_INDEX__INVALID;
        }
    } else if (pNewTooth != nullptr) {
        MOS_ASSERT(pNode != nullptr && pSeen != nullptr);
        // In place, the stamp is that of the tooth seen, which may belong to an ancestor and not
        // to the VTO that asked. A read that may find nothing has to pass a null pNewTooth.
        pNewTooth->vtoId = pSeen->devVto.vtoId;
        pNewTooth->time = pSeen->devVto.time;
    }
    vtree_UnlockForLookup(pVtree);
    return tooth;
}

void phyComb_GetToothListWithRefCounts(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 *pNumOfTeeth,
                                       VtreeWriteBuildData *buildData, BOOL *pbFoundUnusedTeeth, Mos_RC *pRc)
{
    *pNumOfTeeth = 0;
    *pbFoundUnusedTeeth = FALSE;
    *pRc = MOS_RC__SUCCESS;
    // Without a tree there are no users to count; the result is success with zero teeth.
    if (pVtree == nullptr) {
        return;
    }
    if (vtree_TryLockForLookup(pVtree) != MOS_RC__SUCCESS) {
        *pRc = MOS_RC__RETRY;
        return;
    }
    VtreeNode *pNode = nullptr;
    *pRc = phyComb_GetToothIndexForVtoInter(pComb, pVtree, PHY_COMB__THICK_VTO, phyComb_ToothInCombOf(offsetInComb),
                                            buildData, pNumOfTeeth, pbFoundUnusedTeeth, nullptr, &pNode);
    vtree_UnlockForLookup(pVtree);
}

// Copies the stamps in list order, as the merging functions expect from a peer's list. pToothList
// must have room for the whole list, because the walk stops only at its end.
UINT32 phyComb_ReadToothList(PhyComb *pComb, UINT32 offsetInComb, VtoOnDev *pToothList)
{
    PhyToothList *pList = phyComb_GetToothList(pComb, phyComb_ToothInCombOf(offsetInComb));
    UINT32 n = 0;
    for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
         t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        t = phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
        pToothList[n++] = rec.devVto;
    }
    return n;
}

// Decides whether a position can be freed as a whole. TRUE with *pBNeedSyncClean set means that
// its teeth were kept and have to be sorted out one by one; FALSE while iterators are active means
// nothing was touched.
BOOL phyComb_CleanToothInComb(PhyComb *pComb, Vtree *pVtree, BOOL bDeletePending, UINT32 toothInComb,
                              PhyCustomPendToothList *pCustomFreeList, BOOL *pBNeedSyncClean)
{
    *pBNeedSyncClean = FALSE;
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        return TRUE;
    }
    if (phyToothList_GetActiveIter(pList) != 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found active iterators on comb %lx tooth in comb %u\n",
                  pComb->combId, toothInComb);
        return FALSE;
    }
    BOOL bFree = FALSE;
    if (pVtree == nullptr) {
        bFree = TRUE;
    } else {
        // As long as a tree exists and no delete is pending, the position is left alone without
        // asking for a sync clean.
        if (!bDeletePending || phyToothList_IsEmpty(pList)) {
            return TRUE;
        }
        BOOL bOld = FALSE;
        UINT32 n = 0;
        VtoOnDev last = {};
        // Newest first: a tooth of a live VTO decides at once.
        for (PhyToothIndex t = phyToothList_GetLast(pList); t != PHY_TOOTH_INDEX__INVALID && !bFree;) {
            PhyToothData rec;
            phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
            n++;
            last = rec.devVto;
            if (rec.devVto.vtoId != PHY_COMB__THICK_VTO) {
                // A VTO that still maps to a tree keeps the position, unless this tree is itself
                // being deleted, in which case everything goes. An older live tooth found after
                // newer dead ones has the same effect.
                if (vtreeMap_GetVtoVtree(pVtree->pVtreeMap, rec.devVto.vtoId) != 0) {
                    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "vtree is not old - comb %lx, vtree %lx tooth in comb %d\n",
                              pComb->combId, pVtree->vtreeId, toothInComb);
                    if (pVtree->bDeleting) {
                        bFree = TRUE;
                        break;
                    }
                    *pBNeedSyncClean = TRUE;
                    return TRUE;
                }
                bOld = TRUE;
            }
            t = pComb->pDev->toothMap.pTeethArray[t].prev;
        }
        if (!bFree) {
            // At this point no tooth of a live VTO was found. The position goes if some VTO is
            // gone, if the tree is being deleted, or if a thin tree has just one thick tooth left.
            // Thick teeth alone in a tree that is not thin are kept for the sync clean.
            bFree = bOld || pVtree->bDeleting || (n == 1 && last.vtoId == PHY_COMB__THICK_VTO && pVtree->bThin);
        }
        if (!bFree) {
            *pBNeedSyncClean = TRUE;
            return TRUE;
        }
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "free entire tooth - comb %lx tooth in comb %u\n", pComb->combId,
              toothInComb);
    // Every free gives the column's tree its counters back, so that the
    // tree's usage keeps matching the teeth it holds.
    return phyComb_FreeEntireTooth(pComb, toothInComb, pVtree, FALSE, pCustomFreeList);
}

// Keeps exactly the teeth whose stamps appear in vtoBuf and frees the rest, in one pass over two
// sorted lists. With local times 1, 3, 5 and buffer times 3, 4, 5 for one VTO, only 1 is freed: 3
// matches, 4 is passed over, 5 matches. An empty buffer frees every tooth.
Mos_RC phyComb_CleanToothList(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 numOfTeeth,
                              const VtoOnDev *vtoBuf, PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate)
{
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        return MOS_RC__SUCCESS;
    }
    if (pVtree == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Clean tooth list. comb: %lx No VTREE\n", pComb->combId);
        return MOS_RC__SUCCESS;
    }
    const UINT32 iters = phyToothList_GetActiveIter(pList);
    if (iters != 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "comb %lx toothInComb %u. Failed to clean tooth list, it is being iterated by %u iterators\n",
                  pComb->combId, toothInComb, iters);
        // Nothing has been freed at this point, so the caller can simply repeat the call.
        return MOS_RC__RETRY;
    }
    UINT32 peer = 0;
    UINT32 freed = 0;
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        // The successor has to be read first, because freeOne takes t out of the list.
        const PhyToothIndex next = phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
        while (peer < numOfTeeth && stampBefore(vtoBuf[peer], rec.devVto)) {
            peer++;
        }
        if (peer < numOfTeeth && !stampBefore(rec.devVto, vtoBuf[peer])) {
            peer++; // equal: kept
        } else {
            freeOne(pComb, pList, toothInComb, t, pCustomFreeList, pMapUpdate);
            freed++;
        }
        t = next;
    }
    subtractFreed(pComb, pVtree, pList, freed);
    return MOS_RC__SUCCESS;
}

Mos_RC phyComb_CleanZeroRefTeeth(PhyComb *pComb, UINT32 offsetInComb, Vtree *pVtree, BOOL bByRemoteOnly,
                                 UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                 const UINT8 *remoteZeroRefs, UINT32 localNumOfTeeth,
                                 VtreeWriteBuildData *localBuildData, PhyCustomPendToothList *pCustomFreeList,
                                 UINT32 *pMapUpdate)
{
    (void)bByRemoteOnly; // see the peer-list walk below
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "No tooth list - comb: %lx offset in comb: %u\n", pComb->combId,
                  offsetInComb);
        return MOS_RC__SUCCESS;
    }
    if (pVtree == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "comb: %lx No VTREE\n", pComb->combId);
        return MOS_RC__SUCCESS;
    }
    const UINT32 iters = phyToothList_GetActiveIter(pList);
    if (iters != 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "comb %lx toothInComb %u. Failed to sync tooth list, it is being iterated by %u iterators\n",
                  pComb->combId, toothInComb, iters);
        return MOS_RC__RETRY;
    }
    // An empty peer list frees nothing here, unlike in phyComb_CleanToothList, where it frees
    // everything.
    if (localNumOfTeeth == 0 || (remoteToothList != nullptr && remoteNumOfTeeth == 0)) {
        return MOS_RC__SUCCESS;
    }
    VtoTime startTime;
    {
        MosFastlockGuard guard(&pVtree->fastLock);
        // Teeth stamped later than this time are kept below, whatever their user counts say.
        startTime = pVtree->time;
    }
    // Decide every entry before freeing any: a peer list that lacks a
    // local tooth is refused as a whole.
    BOOL bFree[PHY_COMB__MAX_TEETH_PER_POS] = {};
    MOS_ASSERT(localNumOfTeeth <= PHY_COMB__MAX_TEETH_PER_POS);
    if (remoteToothList == nullptr) {
        for (UINT32 i = 0; i < localNumOfTeeth; i++) {
            bFree[i] = localBuildData[i].usedCounter == 0 && localBuildData[i].devVto.time <= startTime;
        }
    } else {
        UINT32 l = 0;
        // The peer index moves on every pass, the local one only on a match. Local times 2, 4
        // against peer times 2, 3, 4 pass over 3; local 2, 3, 4 against peer 2, 4 are refused, as
        // 3 comes before the peer's 4.
        for (UINT32 r = 0; r < remoteNumOfTeeth && l < localNumOfTeeth; r++) {
            const VtoOnDev &rv = remoteToothList[r];
            const VtoOnDev &lv = localBuildData[l].devVto;
            if (stampBefore(rv, lv)) {
                continue;
            }
            if (stampBefore(lv, rv)) {
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                          "comb %lx toothInComb %u: peer list lacks local tooth {%u, %u}\n", pComb->combId,
                          toothInComb, lv.vtoId, lv.time);
                return MOS_RC__INVALID;
            }
            // A tooth goes when the peer or this side counts no users for
            // it. bByRemoteOnly frees nothing more: a tooth both sides use
            // is live data, and a back rebuild copies only the dirty ranges
            // of the tooth, so the rest of it would be lost on the partner.
            const BOOL bPeerZero = (remoteZeroRefs[r / 8] & (0x80u >> (r % 8))) != 0;
            // The peer's bits are indexed by its own list, most significant bit first: peer entry
            // 9 is bit 0x40 of byte 1.
            bFree[l] = (bPeerZero || localBuildData[l].usedCounter == 0) && lv.time <= startTime;
            l++;
        }
    }
    UINT32 freed = 0;
    for (UINT32 i = 0; i < localNumOfTeeth; i++) {
        if (bFree[i] && localBuildData[i].toothIndex != PHY_TOOTH_INDEX__INVALID) {
            freeOne(pComb, pList, toothInComb, localBuildData[i].toothIndex, pCustomFreeList, pMapUpdate);
            // Marks the entry as gone, so that using the same build data again does not free the
            // tooth twice.
            localBuildData[i].toothIndex = PHY_TOOTH_INDEX__INVALID;
            freed++;
        }
    }
    // The counters are settled once for all frees, when it is known whether the list became empty.
    subtractFreed(pComb, pVtree, pList, freed);
    return MOS_RC__SUCCESS;
}
