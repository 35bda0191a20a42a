/*
 * Tracks which teeth of one device hold the data at each position of a comb, and moves that data
 * in and out. Each position has a list of teeth told apart by vto stamp, and the lists live in
 * blocks allocated on first use. phyComb_Init comes first, phyComb_AllocComb then places the comb
 * and adopts the teeth a restart found, and phyComb_AllocCombDone yields the change number that
 * reads and writes harden. Usage is counted both in the comb and in the owning tree.
 * phyComb_FreeComb gives back teeth and slot before phyComb_Destroy drops the lists.
 */
#include "phy/phy_comb.h"

#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_head.h"
#include "cont/cont_rud.h"
#include "head/head.h"
#include "mos_assert.h"
#include "mos_trace.h"
#include "phy/phy.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"

#define PHY_COMB__LOCK_ID 0

namespace {

// Rounds up, so that a last, partly used block is counted too: with 10 positions and blocks of 4,
// (10 + 3) / 4 gives 3 blocks.
UINT32 numOfBlocks(const PhyComb *pComb)
{
    return (PHY_COMB__MAX_TEETH + pComb->blockSize - 1) / pComb->blockSize;
}


// Clears the tooth's LB in both logs before it holds new data.
void clearToothDirt(PhyComb *pComb, PhyToothIndex t)
{
    // The tooth index counts teeth on the device, not positions in the comb. It is widened before
    // the multiplication, which could otherwise overflow 32 bits on a large device.
    const UINT64 lb = pComb->pDev->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS;
    // The reset is done inside the assertion, so the macro has to evaluate its argument in every
    // build. The same holds for the other calls wrapped this way below.
    MOS_ASSERT(phyDev_ResetDirty(pComb->pDev, PHY_DEV_DRL_TYPE__ACTIVE, lb, PHY_DEV__TOOTH_LBS, FALSE, TRUE));
    MOS_ASSERT(phyDev_ResetDirty(pComb->pDev, PHY_DEV_DRL_TYPE__REBUILD, lb, PHY_DEV__TOOTH_LBS, FALSE, TRUE));
}

// Adds to or takes from a tree's usage under the tree's own lock, and does nothing for a null
// tree, so callers can pass on a column's missing tree unchecked. The lock is dropped on return,
// before phyComb_UpdateCounters takes the comb's lock, so the two are not nested there.
void addToTree(Vtree *pVtree, UINT32 teeth, UINT32 baseTeeth, BOOL bSub)
{
    if (pVtree == nullptr) {
        return;
    }
    MosFastlockGuard guard(&pVtree->fastLock);
    if (bSub) {
        // Checked before the subtraction, because the counters are unsigned and would wrap to a
        // huge usage instead of going negative.
        MOS_ASSERT_DESC(pVtree->vtreeUsageMB >= teeth && pVtree->baseVolUsageMB >= baseTeeth, "tree usage below 0");
        pVtree->vtreeUsageMB -= teeth;
        pVtree->baseVolUsageMB -= baseTeeth;
    } else {
        pVtree->vtreeUsageMB += teeth;
        pVtree->baseVolUsageMB += baseTeeth;
    }
    MOS_ASSERT_DESC(pVtree->baseVolUsageMB <= pVtree->vtreeUsageMB, "tree base usage above usage");
    if (tgtInitParam_G.bVtreeCnt) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Vtree %lx usage %u base %u\n", pVtree->vtreeId,
                  pVtree->vtreeUsageMB, pVtree->baseVolUsageMB);
    }
}

// The found teeth of a comb, sorted by position and stamp, for the checks
// that come before anything is adopted.
struct FoundTooth {
    UINT32 toothInComb;
    VtoOnDev vto;
};

// Orders by position, then time, then vto id. It compares instead of subtracting, since a
// difference of unsigned values could wrap and give the wrong sign. A result of 0 means the same
// stamp at the same position, which foundTeethFit refuses.
int foundCmp(const void *a, const void *b)
{
    const FoundTooth *x = static_cast<const FoundTooth *>(a);
    const FoundTooth *y = static_cast<const FoundTooth *>(b);
    if (x->toothInComb != y->toothInComb) {
        return x->toothInComb < y->toothInComb ? -1 : 1;
    }
    if (x->vto.time != y->vto.time) {
        return x->vto.time < y->vto.time ? -1 : 1;
    }
    if (x->vto.vtoId != y->vto.vtoId) {
        return x->vto.vtoId < y->vto.vtoId ? -1 : 1;
    }
    return 0;
}

// TRUE when every tooth found for the comb can sit on its lists.
BOOL foundTeethFit(PhyDev *pDev, CombId combId, PhyToothList *pList)
{
    // The list is only read here and its teeth stay linked, so a refusal changes nothing on the
    // device or in its map.
    UINT32 count = 0;
    UINT32 cap = 64;
    FoundTooth *pArr = static_cast<FoundTooth *>(MOS_MEM_CALLOC(cap * sizeof(FoundTooth)));
    BOOL bOk = TRUE;
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        const PhyToothIndex next = phyToothMap_GetNext(&pDev->toothMap, t, &rec);
        const UINT32 toothInComb = COMBTID__GET_OFFSET(rec.combTId);
        // A position past the comb would have no list to sit on, and time 0 is not accepted as the
        // stamp of a found tooth.
        if (toothInComb >= teethInComb_g || rec.devVto.time == 0) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                      "Comb %lx found tooth %u at position %u time %u cannot be part of the comb\n", combId, t,
                      toothInComb, rec.devVto.time);
            bOk = FALSE;
            break;
        }
        // The array doubles when full: the 65th tooth grows it from 64 to 128 entries, and the
        // teeth already gathered are copied over.
        if (count == cap) {
            cap *= 2;
            FoundTooth *pNew = static_cast<FoundTooth *>(MOS_MEM_CALLOC(cap * sizeof(FoundTooth)));
            memcpy(pNew, pArr, count * sizeof(FoundTooth));
            mos_MemFree(pArr);
            pArr = pNew;
        }
        pArr[count++] = {toothInComb, rec.devVto};
        t = next;
    }
    if (bOk && count > 1) {
        qsort(pArr, count, sizeof(FoundTooth), foundCmp);
        UINT32 run = 1;
        for (UINT32 i = 1; i < count && bOk; i++) {
            // Sorting has put equal stamps side by side, so comparing neighbours is enough to find
            // a duplicate.
            if (foundCmp(&pArr[i - 1], &pArr[i]) == 0) {
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx found stamp {%u, %u} twice at position %u\n",
                          combId, pArr[i].vto.vtoId, pArr[i].vto.time, pArr[i].toothInComb);
                bOk = FALSE;
            }
            // Length of the current run of teeth at one position. Positions 5, 5, 5, 7 give runs
            // of 1, 2, 3 and then 1 again.
            run = pArr[i].toothInComb == pArr[i - 1].toothInComb ? run + 1 : 1;
            if (bOk && run > PHY_COMB__MAX_TEETH_PER_POS) {
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx found more than %u teeth at position %u\n",
                          combId, PHY_COMB__MAX_TEETH_PER_POS, pArr[i].toothInComb);
                bOk = FALSE;
            }
        }
    }
    mos_MemFree(pArr);
    return bOk;
}

} // namespace

// ---- Life cycle ------------------------------------------------------------------

void phyComb_Init(PhyComb *pComb, BOOL bThinAllocation)
{
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
    // The configured size is copied into the comb because the block count and every position
    // lookup divide by it; it must not change while blocks exist. The lower bound of 1 also keeps
    // those divisions from dividing by zero.
    const UINT64 blockSize = tgtInitParam_G.phyCombAllocationSize;
    MOS_ASSERT_DESC(blockSize >= 1 && blockSize <= PHY_COMB__MAX_TEETH, "comb allocation size out of range");
    pComb->blockSize = (UINT32)blockSize;
    pComb->bThinAllocation = bThinAllocation;
    mosFastlock_Create(&pComb->combUsageFastlock, PHY_COMB__LOCK_ID);
    // Only the table of block pointers is made here. A null entry means that no position of that
    // block has been used yet.
    pComb->ppToothBlocks = static_cast<PhyToothList **>(MOS_MEM_CALLOC(numOfBlocks(pComb) * sizeof(PhyToothList *)));
    phyToothList_Reset(&pComb->pendingFree.pendingFreeTeeth);
}

// Frees the memory of the lists only; teeth still on them are not released, so phyComb_FreeComb
// has to run first. The null table pointer marks a comb that is not initialised, and as the final
// memset clears it, a second call skips the frees and the lock.
void phyComb_Destroy(PhyComb *pComb)
{
    if (pComb->ppToothBlocks != nullptr) {
        for (UINT32 b = 0; b < numOfBlocks(pComb); b++) {
            mos_MemFree(pComb->ppToothBlocks[b]);
        }
        mos_MemFree(pComb->ppToothBlocks);
        mosFastlockBase_Destroy(&pComb->combUsageFastlock);
    }
    memset(static_cast<void *>(pComb), 0, sizeof(*pComb));
}

// Returns null when the position's whole block was never used, while a used block also hands out
// empty lists for its untouched positions, so callers must check for both. With blocks of 4,
// position 10 is entry 2 of block 2.
PhyToothList *phyComb_GetToothList(PhyComb *pComb, UINT32 toothInComb)
{
    MOS_ASSERT(toothInComb < PHY_COMB__MAX_TEETH);
    PhyToothList *pBlock = pComb->ppToothBlocks[toothInComb / pComb->blockSize];
    return pBlock == nullptr ? nullptr : &pBlock[toothInComb % pComb->blockSize];
}

// Like phyComb_GetToothList, but makes the block when it is missing and so does not return null.
// It accepts only positions inside the current comb size, where the lookup goes up to the fixed
// maximum.
PhyToothList *phyComb_AllocToothList(PhyComb *pComb, UINT32 toothInComb)
{
    MOS_ASSERT_DESC(toothInComb < teethInComb_g, "position past the comb");
    PhyToothList **ppBlock = &pComb->ppToothBlocks[toothInComb / pComb->blockSize];
    if (*ppBlock == nullptr) {
        PhyToothList *pBlock = static_cast<PhyToothList *>(MOS_MEM_CALLOC(pComb->blockSize * sizeof(PhyToothList)));
        for (UINT32 i = 0; i < pComb->blockSize; i++) {
            // Zeroed memory is not relied on as an empty list; each list is reset before the block
            // is entered in the table.
            phyToothList_Reset(&pBlock[i]);
        }
        *ppBlock = pBlock;
    }
    return &(*ppBlock)[toothInComb % pComb->blockSize];
}

// phyComb_UpdateCounters changes both usage counters under this lock, so a holder reads them as a
// matching pair.
void phyComb_LockCombUsage(PhyComb *pComb)
{
    mosFastlockBase_Acquire(&pComb->combUsageFastlock);
}

void phyComb_UnlockCombUsage(PhyComb *pComb)
{
    mosFastlockBase_Release(&pComb->combUsageFastlock);
}

// teeth counts single teeth, baseTeeth counts positions that gained their first tooth or lost
// their last one. A second tooth at a used position is therefore 1 and 0. This is why base usage
// can't exceed usage, as asserted for both the tree and the comb.
void phyComb_UpdateCounters(PhyComb *pComb, Vtree *pVtree, UINT32 teeth, UINT32 baseTeeth, BOOL bSub)
{
    addToTree(pVtree, teeth, baseTeeth, bSub);
    MosFastlockGuard guard(&pComb->combUsageFastlock);
    if (bSub) {
        MOS_ASSERT_DESC(pComb->combUsageMB >= teeth && pComb->combBaseUsageMB >= baseTeeth, "comb usage below 0");
        pComb->combUsageMB -= teeth;
        pComb->combBaseUsageMB -= baseTeeth;
    } else {
        pComb->combUsageMB += teeth;
        pComb->combBaseUsageMB += baseTeeth;
    }
    MOS_ASSERT_DESC(pComb->combBaseUsageMB <= pComb->combUsageMB, "comb base usage above usage");
    if (tgtInitParam_G.bCombCntTrace) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx usage %u base %u\n", pComb->combId, pComb->combUsageMB,
                  pComb->combBaseUsageMB);
    }
}

BOOL phyComb_AllocComb(PhyComb *pComb, CombId combId, ObjectId devId, Phy *pPhy, PhyDev *pDev,
                       BOOL bRemoveAllTeeth, BOOL *pBOnDevice)
{
    // Everything that can refuse a found comb is checked before the comb
    // is placed, so that a refusal leaves its teeth where the restart put them.
    BOOL bFound = FALSE;
    PhyDevAddr foundAddr = phyMap_GetDevAddr(&pPhy->map, &pDev->devComb, combId, devId, &bFound);
    PhyDevCombNode *pNode = nullptr;
    ContHead *pHead = nullptr;
    // Only a comb in this device's restart map has teeth to check. An address from the global map
    // means the comb is already placed, and phy_AllocComb below refuses that.
    if (foundAddr.devAddr != 0 && bFound) {
        pNode = phyDev_GetCombNode(pDev, foundAddr);
        // When all teeth are to be dropped, neither their owners nor their fit matter, so the comb
        // is taken even without a head.
        if (!bRemoveAllTeeth) {
            pHead = cont_AcquireHead(pPhy->pCont, COMBID__GET_MULTI_HEAD_ID(combId));
            if (pHead == nullptr) {
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx found on the device has no head %x\n", combId,
                          COMBID__GET_MULTI_HEAD_ID(combId));
                return FALSE;
            }
            if (!foundTeethFit(pDev, combId, &pNode->toothList)) {
                cont_ReleaseHead(pPhy->pCont, pHead);
                return FALSE;
            }
        }
    }
    PhyDevAddr addr;
    // From here the head may be held, and each way out has to release it.
    if (!phy_AllocComb(pPhy, combId, devId, pDev, pBOnDevice, &addr)) {
        if (pHead != nullptr) {
            cont_ReleaseHead(pPhy->pCont, pHead);
        }
        return FALSE;
    }
    pComb->combId = combId;
    pComb->pDev = pDev;
    pComb->pCont = pPhy->pCont;
    pComb->devAddrForMap = addr;
    // A comb new to the device has no teeth to adopt, and its usage stays at the zero set by
    // phyComb_Init.
    if (!*pBOnDevice) {
        if (pHead != nullptr) {
            cont_ReleaseHead(pPhy->pCont, pHead);
        }
        return TRUE;
    }
    pNode = phyDev_GetCombNode(pDev, addr);
    HeadItr itr;
    head_ItrInit(&itr);
    UINT32 teeth = 0, baseTeeth = 0;       // the comb's
    UINT32 treeTeeth = 0, treeBaseTeeth = 0; // the tree held by itr
    PhyToothData rec;
    // Each tooth is unlinked from the found list before it is linked to its position's list or
    // freed, and the loop ends when the found list is empty.
    for (PhyToothIndex t = phyToothMap_PopFirst(&pDev->toothMap, &pNode->toothList, &rec);
         t != PHY_TOOTH_INDEX__INVALID; t = phyToothMap_PopFirst(&pDev->toothMap, &pNode->toothList, &rec)) {
        const UINT32 toothInComb = COMBTID__GET_OFFSET(rec.combTId);
        if (bRemoveAllTeeth) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH,
                      "Cleaning all teeth while adding a comb %lx toothIndex %u toothInComb %u\n", combId, t,
                      toothInComb);
            phyDev_FreeTooth(pDev, combId, nullptr, toothInComb, t, TRUE, nullptr, nullptr, nullptr);
            continue;
        }
        // Ownership is kept per column of teeth, not per tooth, so the position is shifted down to
        // its column to find the tree.
        const VTreeId owner = pHead->head.usageMap[toothInComb >> HEAD__TEETH_PER_COLUMN_SHIFT];
        // Totals are gathered per tree to avoid taking the tree's lock for each tooth. They belong
        // to the tree now held by the iterator, so they are posted before head_ItrGetVtree moves
        // on. Three teeth of tree A followed by two of B post 3 to A at B's first tooth, and 2 to
        // B after the loop.
        if (owner != itr.currVtreeId && itr.pVtree != nullptr) {
            addToTree(contVtree_GetVtree(itr.pVtree), treeTeeth, treeBaseTeeth, FALSE);
            treeTeeth = treeBaseTeeth = 0;
        }
        Vtree *pVtree = head_ItrGetVtree(&itr, &pHead->head, toothInComb);
        // No tree owns this column any more, so the tooth is freed instead of adopted and the comb
        // is still placed. The list argument is null because the tooth is on no position's list
        // yet.
        if (pVtree == nullptr) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Vtree not found, comb %lx toothIndex %u toothInComb %u\n",
                      combId, t, toothInComb);
            phyDev_FreeTooth(pDev, combId, nullptr, toothInComb, t, TRUE, nullptr, nullptr, nullptr);
            continue;
        }
        BOOL bFirst = FALSE;
        phyDev_AllocToothSpecific(pDev, combId, phyComb_AllocToothList(pComb, toothInComb), t, pVtree->bThin,
                                  &bFirst);
        teeth++;
        treeTeeth++;
        baseTeeth += bFirst ? 1 : 0;
        treeBaseTeeth += bFirst ? 1 : 0;
    }
    // The old teeth must be gone from the device before the comb is used: if their release were
    // lost, a restart could find them again as this comb's data. There is no way back at this
    // point, hence the panic.
    if (bRemoveAllTeeth && !phyDev_HardenToothArr(pDev, PHY_TOOTH_MAP__UNKNOWN_UPDATE)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "Failed to harden combArray removing all teeth found on device, combID: %lx\n", combId);
        MOS_PANIC("Harden combArray failed after cleaning new T comb");
    }
    // Posts the totals of the last tree, which no later change of owner has flushed. It has to
    // come before head_ItrEnd, while the iterator still holds the tree.
    if (itr.pVtree != nullptr) {
        addToTree(contVtree_GetVtree(itr.pVtree), treeTeeth, treeBaseTeeth, FALSE);
    }
    if (pHead != nullptr) {
        head_ItrEnd(&itr, pPhy->pCont);
        cont_ReleaseHead(pPhy->pCont, pHead);
    }
    MosFastlockGuard guard(&pComb->combUsageFastlock);
    // The totals are assigned, not added, which is right only for a comb that has counted nothing
    // yet.
    MOS_ASSERT(pComb->combUsageMB == 0);
    pComb->combUsageMB = teeth;
    pComb->combBaseUsageMB = baseTeeth;
    return TRUE;
}

// Stores the change number of the comb map in the comb; phyComb_HardenCombArr uses it to get the
// placement onto the device before reads and writes succeed.
void phyComb_AllocCombDone(PhyComb *pComb, Phy *pPhy)
{
    phy_AllocCombDone(pPhy, pComb->combId, pComb->devAddrForMap, &pComb->combChangeNumber);
}

BOOL phyComb_HasCapacityChanged(PhyComb *pComb, const PhyCombHead *pHeadState)
{
    // Tests for difference, not for a larger value, so any new generation triggers a pass.
    return pHeadState->capChangeGen != pComb->headCapChangeGen;
}

// Brings the comb's teeth in line with the head's column usage, once per capacity generation: used
// columns of thick trees get a tooth at each position, unused or deleting ones lose theirs. FALSE
// tells the caller that the head or the needed teeth could not be had.
BOOL phyComb_FirstAccess(PhyComb *pComb, Cont *pCont, const PhyCombHead *pHeadState)
{
    if (!phyComb_HasCapacityChanged(pComb, pHeadState)) {
        return TRUE;
    }
    ContHead *pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(pComb->combId));
    if (pHead == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx first access without head %x\n", pComb->combId,
                  COMBID__GET_MULTI_HEAD_ID(pComb->combId));
        return FALSE;
    }
    // Two separate outcomes: bComplete decides whether this generation is recorded as done,
    // bResult what the caller is told. A missing tree or an active iterator clears only bComplete,
    // so the access goes ahead and the pass runs again next time.
    BOOL bComplete = TRUE;
    BOOL bResult = TRUE;
    HeadItr itr;
    head_ItrInit(&itr);
    PhyDev *pDev = pComb->pDev;
    // Positions past the comb do not exist when the comb is smaller than 8 GiB.
    for (UINT32 t0 = 0; t0 < teethInComb_g; t0 += 1u << HEAD__TEETH_PER_COLUMN_SHIFT) {
        const UINT32 c = t0 >> HEAD__TEETH_PER_COLUMN_SHIFT;
        // The bitmap is read from the high bit down: column 10 is byte 1, mask 0x80 >> 2 = 0x20.
        const BOOL bUsed = (pHeadState->usageBM[c / 8] & (0x80u >> (c % 8))) != 0;
        Vtree *pVtree = head_ItrGetVtree(&itr, &pHead->head, t0);
        if (bUsed && pVtree == nullptr) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                      "VTree %lx does not exist. Cannot update block %d. This vtree is possibly being removed\n",
                      pHead->head.usageMap[c], c);
            bComplete = FALSE;
            continue;
        }
        // The last column is cut at the end of the comb: with 8 teeth to a column and 20 in the
        // comb, the column starting at 16 ends at 20, not 24.
        const UINT32 tEnd = t0 + (1u << HEAD__TEETH_PER_COLUMN_SHIFT) < teethInComb_g
                                ? t0 + (1u << HEAD__TEETH_PER_COLUMN_SHIFT)
                                : teethInComb_g;
        if (bUsed && !pVtree->bDeleting) {
            // These columns are not filled ahead of time.
            if (pDev->bDevZeroPadEnabled || pVtree->bThin || pComb->bThinAllocation) {
                continue;
            }
            for (UINT32 t = t0; t < tEnd; t++) {
                PhyToothList *pList = phyComb_GetToothList(pComb, t);
                // Positions that already hold a tooth are kept, which lets an incomplete pass be
                // repeated without allocating twice.
                if (pList != nullptr && !phyToothList_IsEmpty(pList)) {
                    continue;
                }
                PhyToothIndex newTooth = PHY_TOOTH_INDEX__INVALID;
                const Mos_RC rc = phyDev_AllocTooth(pDev, &newTooth);
                if (rc != MOS_RC__SUCCESS) {
                    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                              "Comb %016lx failed to allocate tooth rc=%s. Cannot update block %d.\n",
                              pComb->combId, MOS_RC__GET_STR(rc), c);
                    bComplete = FALSE;
                    bResult = FALSE;
                    // Leaves only this column; the remaining columns are still handled, so the
                    // ones to be freed are not held up by a failed allocation.
                    break;
                }
                // Success with an invalid index means the device is full, as opposed to the error
                // code handled above.
                if (newTooth == PHY_TOOTH_INDEX__INVALID) {
                    // The rest of the column gets its teeth when first written;
                    // without the key the pass is refused and runs again later.
                    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %016lx no free tooth for block %d\n",
                              pComb->combId, c);
                    if (!tgtInitParam_G.bPhyCombAllowFirstAccessFailure) {
                        bComplete = FALSE;
                        bResult = FALSE;
                    }
                    break;
                }
                clearToothDirt(pComb, newTooth);
                pList = phyComb_AllocToothList(pComb, t);
                BOOL bFirst = FALSE;
                UINT32 update = 0;
                // The thick stamp belongs to no particular vto: phyComb_GetToothIndexFromToothList
                // accepts it for whichever vto asks with the matching time.
                MOS_ASSERT(phyDev_UpdateTooth(pDev, pComb->combId, t, PHY_COMB__THICK_VTO, PHY_COMB__THICK_TIME,
                                              pList, newTooth, FALSE, TRUE, FALSE, &bFirst, &update));
                MOS_ASSERT_DESC(bFirst, "preallocated tooth is not the first of its position");
                phyComb_UpdateCounters(pComb, pVtree, 1, 1, FALSE);
            }
            continue;
        }
        // The column is unused or its tree is being deleted, so its teeth are given back.
        for (UINT32 t = t0; t < tEnd; t++) {
            PhyToothList *pList = phyComb_GetToothList(pComb, t);
            if (pList == nullptr) {
                continue;
            }
            // An iterator stands on this position and may hold one of its tooth indexes, so the
            // teeth stay until a later pass.
            if (phyToothList_GetActiveIter(pList) != 0) {
                bComplete = FALSE;
                continue;
            }
            // The column's tree, when it still has one, gives its counters back.
            phyComb_FreeEntireTooth(pComb, t, pVtree, FALSE, nullptr);
        }
    }
    if (bComplete) {
        // Recording the generation makes phyComb_HasCapacityChanged answer FALSE, so it is done
        // only when no column was left over.
        pComb->headCapChangeGen = pHeadState->capChangeGen;
    }
    {
        MosFastlockGuard guard(pDev->pmDevFastlock);
        phyDevComb_PartialAllocDone(&pDev->devComb, &pComb->combChangeNumber);
    }
    head_ItrEnd(&itr, pCont);
    cont_ReleaseHead(pCont, pHead);
    return bResult;
}

// Frees the teeth in three steps: gather them on pendingFree, harden their release, then hand them
// to the free list. Reclaiming earlier would let another comb take a tooth that the device still
// shows as this one's. FALSE leaves them on pendingFree, where a repeated call hardens them again.
BOOL phyComb_RemoveAllTeeth(PhyComb *pComb, BOOL bHarden)
{
    (void)bHarden; // a release is always hardened before its teeth can be reused
    PhyDev *pDev = pComb->pDev;
    ContHead *pHead = cont_AcquireHead(pComb->pCont, COMBID__GET_MULTI_HEAD_ID(pComb->combId));
    HeadItr itr;
    head_ItrInit(&itr);
    for (UINT32 t0 = 0; t0 < teethInComb_g; t0 += 1u << HEAD__TEETH_PER_COLUMN_SHIFT) {
        // Without a head the teeth are still released, but no tree gets its usage back.
        Vtree *pVtree = pHead != nullptr ? head_ItrGetVtree(&itr, &pHead->head, t0) : nullptr;
        for (UINT32 t = t0; t < t0 + (1u << HEAD__TEETH_PER_COLUMN_SHIFT) && t < teethInComb_g; t++) {
            PhyToothList *pList = phyComb_GetToothList(pComb, t);
            if (pList != nullptr) {
                MOS_ASSERT_DESC(phyComb_FreeEntireTooth(pComb, t, pVtree, FALSE, &pComb->pendingFree),
                                "comb release with an active iterator");
            }
        }
        mosUmt_YieldIfShould();
    }
    if (pHead != nullptr) {
        head_ItrEnd(&itr, pComb->pCont);
        cont_ReleaseHead(pComb->pCont, pHead);
    }
    // Nothing was gathered now or left by an earlier failed call, so no device write is needed.
    if (phyToothList_IsEmpty(&pComb->pendingFree.pendingFreeTeeth)) {
        return TRUE;
    }
    if (!phyDev_HardenTeethInList(pDev, &pComb->pendingFree)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx released teeth stay pending: harden failed\n",
                  pComb->combId);
        return FALSE;
    }
    phyToothMap_ReclaimFreeTeeth(&pDev->toothMap, &pComb->pendingFree);
    pComb->pendingFree.pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    return TRUE;
}

// The teeth go first and the slot last, so the comb's place is not given up while its teeth are
// still linked to it.
void phyComb_FreeComb(PhyComb *pComb, Phy *pPhy)
{
    if (!phyComb_RemoveAllTeeth(pComb, FALSE)) {
        // Teeth whose release is not on the device stay off the free list
        // until the next restart finds them without a comb.
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx freed with teeth not released on the device\n",
                  pComb->combId);
        phyToothList_Reset(&pComb->pendingFree.pendingFreeTeeth);
    }
    phy_FreeComb(pPhy, pComb->combId);
}

// ---- Teeth -----------------------------------------------------------------------

Mos_RC phyComb_AllocTooth(PhyComb *pComb, UINT32 offsetInComb, PhyToothIndex *pNewToothIndex)
{
    // Makes the position's list in advance and checks the offset before a tooth is taken. The
    // tooth is not linked or counted here: the caller finishes with phyComb_UpdateTooth or undoes
    // it with phyComb_RollbackAllocTooth.
    phyComb_AllocToothList(pComb, phyComb_ToothInCombOf(offsetInComb));
    const Mos_RC rc = phyDev_AllocTooth(pComb->pDev, pNewToothIndex);
    // Success can also come with an invalid index when no tooth is free, and then there is no dirt
    // to clear.
    if (rc == MOS_RC__SUCCESS && *pNewToothIndex != PHY_TOOTH_INDEX__INVALID) {
        clearToothDirt(pComb, *pNewToothIndex);
    }
    return rc;
}

Mos_RC phyComb_UpdateTooth(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, VtoId vtoId, VtoTime time,
                           PhyToothIndex toothIndex, BOOL bHardenTooth, BOOL bThin, BOOL bForce,
                           BOOL bLeaveRemainder)
{
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    PhyToothList *pList = phyComb_AllocToothList(pComb, toothInComb);
    BOOL bFirst = FALSE;
    UINT32 update = 0;
    if (!phyDev_UpdateTooth(pComb->pDev, pComb->combId, toothInComb, vtoId, time, pList, toothIndex, bThin, bForce,
                            bLeaveRemainder, &bFirst, &update)) {
        return MOS_RC__IO_FAULT_NO_SPACE;
    }
    // On failure the link is undone before anything is counted, so usage covers only updates that
    // were reported as successful.
    if (bHardenTooth && !phyDev_HardenTeeth(pComb->pDev, update, &toothIndex, 1)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx, tooth index %u\n",
                  pComb->combId, toothIndex);
        phyDev_RollbackUpdateTooth(pComb->pDev, pComb->combId, toothInComb, pList, toothIndex);
        return MOS_RC__IO_HARD_ERROR;
    }
    phyComb_UpdateCounters(pComb, pVtree, 1, bFirst ? 1 : 0, FALSE);
    return MOS_RC__SUCCESS;
}

// For a tooth taken by phyComb_AllocTooth and not yet linked: there is no list to remove it from
// and no counter to reduce.
void phyComb_RollbackAllocTooth(PhyComb *pComb, UINT32 offsetInComb, PhyToothIndex toothIndex)
{
    phyDev_FreeTooth(pComb->pDev, pComb->combId, nullptr, phyComb_ToothInCombOf(offsetInComb), toothIndex, FALSE, nullptr,
                     nullptr, nullptr);
}

// Allocates, stamps and links a tooth in one call. It hardens nothing; *pMapUpdate is passed
// through from the tooth map for the caller. An invalid index is returned with the counters
// unchanged, and a null tree counts as not thin.
PhyToothIndex phyComb_AllocToothWithTime(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, VtoId vtoId,
                                         VtoTime time, UINT32 *pMapUpdate)
{
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    PhyToothList *pList = phyComb_AllocToothList(pComb, toothInComb);
    BOOL bFirst = FALSE;
    const PhyToothIndex t = phyDev_AllocToothAndUpdate(pComb->pDev, pComb->combId, toothInComb, vtoId, time, pList,
                                                       pVtree != nullptr && pVtree->bThin, &bFirst, pMapUpdate);
    if (t == PHY_TOOTH_INDEX__INVALID) {
        return t;
    }
    clearToothDirt(pComb, t);
    phyComb_UpdateCounters(pComb, pVtree, 1, bFirst ? 1 : 0, FALSE);
    return t;
}

Mos_RC phyComb_FreeTooth(PhyComb *pComb, Vtree *pVtree, UINT32 offsetInComb, PhyToothIndex toothIndex,
                         PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate)
{
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    MOS_ASSERT_DESC(pList != nullptr, "freeing a tooth of a position without a list");
    // Freeing could pull the tooth from under an iterator standing on this position, so the caller
    // is asked to retry and nothing is changed.
    if (phyToothList_GetActiveIter(pList) != 0) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found active iterators on comb %lx tooth in comb %u\n",
                  pComb->combId, toothInComb);
        return MOS_RC__RETRY;
    }
    BOOL bLast = FALSE;
    phyDev_FreeTooth(pComb->pDev, pComb->combId, pList, toothInComb, toothIndex, TRUE, pCustomFreeList, &bLast,
                     pMapUpdate);
    // Base usage drops only with the last tooth: a position with two teeth takes off 1 and 0 for
    // the first, then 1 and 1 for the second.
    phyComb_UpdateCounters(pComb, pVtree, 1, bLast ? 1 : 0, TRUE);
    if (bLast) {
        phyToothList_Reset(pList);
    }
    return MOS_RC__SUCCESS;
}

// Frees all teeth of one position. FALSE has two meanings: with an active iterator nothing was
// freed, while after a failed harden the teeth are already off the list and out of the counters.
BOOL phyComb_FreeEntireTooth(PhyComb *pComb, UINT32 toothInComb, Vtree *pVtree, BOOL bHarden,
                             PhyCustomPendToothList *pCustomFreeList)
{
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        return TRUE;
    }
    if (phyToothList_GetActiveIter(pList) != 0) {
        return FALSE;
    }
    UINT32 freed = 0;
    // Each free removes the tooth from the list, so the loop takes the new first one until none is
    // left.
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothList_GetFirst(pList)) {
        BOOL bLast = FALSE;
        phyDev_FreeTooth(pComb->pDev, pComb->combId, pList, toothInComb, t, TRUE, pCustomFreeList, &bLast, nullptr);
        freed++;
    }
    // The position counts once, however many teeth it had: three teeth take off 3 and 1. An empty
    // list must skip this, or a base tooth never added would be subtracted.
    if (freed != 0) {
        phyComb_UpdateCounters(pComb, pVtree, freed, 1, TRUE);
    }
    phyToothList_Reset(pList);
    if (bHarden && !phyDev_HardenToothArr(pComb->pDev, PHY_TOOTH_MAP__UNKNOWN_UPDATE)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "free entire tooth failed to harden tooth array. comb %lx "
                  "toothInComb %u\n", pComb->combId, toothInComb);
        return FALSE;
    }
    return TRUE;
}

PhyToothIndex phyComb_GetToothIndexFromToothList(PhyComb *pComb, VtoId vtoId, VtoTime time, UINT32 toothInComb)
{
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        return PHY_TOOTH_INDEX__INVALID;
    }
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        const PhyToothIndex next = phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
        // The time has to match exactly, but a preallocated tooth with the thick vto id serves any
        // vto.
        if (rec.devVto.time == time && (rec.devVto.vtoId == vtoId || rec.devVto.vtoId == PHY_COMB__THICK_VTO)) {
            return t;
        }
        t = next;
    }
    return PHY_TOOTH_INDEX__INVALID;
}

PhyToothIndex phyComb_GetToothIndex(PhyComb *pComb, VtoId vtoId, VtoTime time, UINT32 offsetInComb)
{
    return phyComb_GetToothIndexFromToothList(pComb, vtoId, time, phyComb_ToothInCombOf(offsetInComb));
}

// ---- Data ------------------------------------------------------------------------

Mos_RC phyComb_HardenCombArr(PhyComb *pComb)
{
    // Zero means that no placement change is waiting, so ordinary reads and writes pay for no map
    // write.
    if (pComb->combChangeNumber == 0) {
        return MOS_RC__SUCCESS;
    }
    if (!phyDev_HardenCombArr(pComb->pDev, FALSE, pComb->combChangeNumber)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    // Cleared only after success; a failed harden keeps the number and is tried again by the next
    // read or write.
    pComb->combChangeNumber = 0;
    return MOS_RC__SUCCESS;
}

Mos_RC phyComb_WriteTooth(PhyComb *pComb, void *pData, T10Dif *pDifBuf, PhyToothIndex toothIndex,
                          UINT32 offsetInTooth, UINT32 sizeInLbs, WrIoFlags wrIoFlags, CombCopyReason copyReason,
                          UINT32 offsetInComb, UINT64 obfuscationKey, struct _Zmp *pZmp)
{
    // The next tooth on the device may belong to another comb, so a transfer must end inside its
    // own tooth.
    MOS_ASSERT_DESC(offsetInTooth + sizeInLbs <= PHY_DEV__TOOTH_LBS, "write past its tooth");
    const UINT64 lb = pComb->pDev->teethOffsetInLbs + (UINT64)toothIndex * PHY_DEV__TOOTH_LBS + offsetInTooth;
    Mos_RC rc = phyDev_WriteWithZeroPad(pComb->pDev, pData, pDifBuf, lb, sizeInLbs, wrIoFlags, copyReason,
                                        pComb->combId, offsetInComb, obfuscationKey, pZmp);
    // The write is not reported as done until the comb's placement is on the device as well, since
    // after a restart the data would otherwise have no comb to be found under.
    if (rc == MOS_RC__SUCCESS && phyComb_HardenCombArr(pComb) != MOS_RC__SUCCESS) {
        rc = MOS_RC__ERROR;
    }
    return rc;
}

Mos_RC phyComb_ReadTooth(PhyComb *pComb, struct _RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex,
                         UINT32 offsetInTooth, UINT32 sizeInLbs, CombCopyReason copyReason, RdIoFlags rdIoFlags,
                         UINT32 offsetInComb)
{
    MOS_ASSERT_DESC(offsetInTooth + sizeInLbs <= PHY_DEV__TOOTH_LBS, "read past its tooth");
    // Here the placement is hardened first, and when that fails no data is read.
    if (phyComb_HardenCombArr(pComb) != MOS_RC__SUCCESS) {
        return MOS_RC__IO_HARD_ERROR;
    }
    const UINT64 lb = pComb->pDev->teethOffsetInLbs + (UINT64)toothIndex * PHY_DEV__TOOTH_LBS + offsetInTooth;
    return phyDev_ReadWithCache(pComb->pDev, pCacheIob, lb, sizeInLbs, copyReason, rdIoFlags, pComb->combId,
                                offsetInComb);
}

// ---- Iterator --------------------------------------------------------------------

void phyComb_StartIter(PhyComb *pComb, PhyCombItr *pCombItr)
{
    MOS_ASSERT_DESC(pCombItr->toothInComb < teethInComb_g, "iterator starts past the comb");
    MOS_ASSERT_DESC(pCombItr->toothInComb == 0 || pCombItr->toothIndex != PHY_TOOTH_INDEX__INVALID,
                    "iterator starts inside the comb without a tooth");
    PhyToothList *pList = phyComb_GetToothList(pComb, pCombItr->toothInComb);
    if (pList != nullptr) {
        // phyComb_FindNextLb starts by giving back the count of the current position, so one has
        // to be taken first to keep the balance.
        MOS_ASSERT_DESC(phyToothList_IterStart(pList), "a fourth iterator on one position");
    }
    phyComb_FindNextLb(pComb, pCombItr);
}

void phyComb_EndItr(PhyComb *pComb, PhyCombItr *pCombItr)
{
    // An iterator that ran off the end has already given back its last count.
    if (pCombItr->toothInComb >= teethInComb_g) {
        return;
    }
    PhyToothList *pList = phyComb_GetToothList(pComb, pCombItr->toothInComb);
    if (pList != nullptr) {
        phyToothList_IterEnd(pList);
    }
}

// Moves to the next tooth once the caller has set offsetInTooth to the full tooth size; with a
// smaller offset it stays on the same tooth. Say position 0 lists teeth 4 and 9, position 1 has no
// list and position 2 lists tooth 6: successive calls give 4, 9, 6, then an invalid index with
// toothInComb at the comb's end.
void phyComb_FindNextLb(PhyComb *pComb, PhyCombItr *pCombItr)
{
    if (pCombItr->toothInComb >= teethInComb_g) {
        MOS_ASSERT(pCombItr->toothIndex == PHY_TOOTH_INDEX__INVALID && pCombItr->offsetInTooth == 0);
        return;
    }
    PhyToothList *pCur = phyComb_GetToothList(pComb, pCombItr->toothInComb);
    if (pCur != nullptr) {
        // The loop takes the count again if it stays here. On return exactly the position stood on
        // is counted, which blocks freeing its teeth.
        phyToothList_IterEnd(pCur);
    }
    for (; pCombItr->toothInComb < teethInComb_g; pCombItr->toothInComb++) {
        PhyToothList *pList = phyComb_GetToothList(pComb, pCombItr->toothInComb);
        if (pList == nullptr) {
            // The old index belonged to this position; clearing it makes the next one start from
            // its first tooth.
            pCombItr->toothIndex = PHY_TOOTH_INDEX__INVALID;
            continue;
        }
        MOS_ASSERT_DESC(phyToothList_IterStart(pList), "a fourth iterator on one position");
        if (pCombItr->toothIndex == PHY_TOOTH_INDEX__INVALID) {
            pCombItr->toothIndex = phyToothList_GetFirst(pList);
        } else if (pCombItr->offsetInTooth != PHY_DEV__TOOTH_LBS) {
            return;
        } else {
            pCombItr->toothIndex = phyToothMap_GetNext(&pComb->pDev->toothMap, pCombItr->toothIndex, nullptr);
        }
        pCombItr->offsetInTooth = 0;
        if (pCombItr->toothIndex != PHY_TOOTH_INDEX__INVALID) {
            return;
        }
        // This list is used up, so its count goes back before the position advances.
        phyToothList_IterEnd(pList);
    }
    pCombItr->toothIndex = PHY_TOOTH_INDEX__INVALID;
    pCombItr->offsetInTooth = 0;
}

UINT32 phyComb_ToothInCombOf(UINT32 offsetInComb)
{
    // A position covers 2048 LBs: offset 5000 falls in position 2, which spans 4096 to 6143.
    const UINT32 t = offsetInComb >> 11;
    MOS_ASSERT_DESC(t < teethInComb_g, "offset past the comb");
    return t;
}
