// The dirty-region logs seen per comb: mirroring thinks in teeth-in-comb, the
// logs in device LBs. Bulk operations mark without hardening and flush each
// log once, so that a whole-comb change costs one bitmap write per log.
#include <cstring>

#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "mos_trace.h"
#include "phy/phy_comb.h"
#include "tgt_conf/tgt_conf.h"

namespace {

// Teeth lie one after another in device LBs from teethOffsetInLbs, so tooth 3 at offset 5 is three
// whole teeth plus 5 LBs past that start. The index is widened before the multiply, which keeps
// the product from wrapping at the width of the index.
UINT64 toothLb(const PhyComb *pComb, PhyToothIndex t, UINT32 offsetInTooth)
{
    return pComb->pDev->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS + offsetInTooth;
}

Drl *drlOf(PhyComb *pComb, PhyDevDrlType type)
{
    return &pComb->pDev->drls[type].drl;
}

// A disabled log counts as clean: isToothDirty, phyComb_IsRangeDrlReset and
// phyComb_FindNextDirtyLb ask this before they query it.
BOOL enabled(PhyComb *pComb, PhyDevDrlType type)
{
    return pComb->pDev->drls[type].bEnabled;
}

UINT32 keyOf(PhyComb *pComb, PhyDevDrlType type, PhyToothIndex t)
{
    Drl *pDrl = drlOf(pComb, type);
    // The key counts coarse regions from the log's own protected start to the start of the tooth:
    // with that start at LB 1000 and a granularity of 500, a tooth at LB 2500 has key 3. The
    // subtraction is unsigned, so the tooth must not start before the protected range.
    return (UINT32)((toothLb(pComb, t, 0) - pDrl->protectedOffsetInLbs) / drl_GetGranularity(pDrl));
}

// A single dirty region within the tooth's range makes the whole tooth count as dirty.
BOOL isToothDirty(PhyComb *pComb, PhyDevDrlType type, PhyToothIndex t)
{
    return enabled(pComb, type) && !drl_IsAllClean(drlOf(pComb, type), toothLb(pComb, t, 0), PHY_DEV__TOOTH_LBS);
}

// Calls step(toothInComb, tooth) for every tooth of the comb, positions
// ascending and versions oldest first; stops at the first FALSE.
template <typename Step>
BOOL forEachTooth(PhyComb *pComb, Step step)
{
    for (UINT32 pos = 0; pos < teethInComb_g; pos++) {
        PhyToothList *pList = phyComb_GetToothList(pComb, pos);
        if (pList == nullptr) {
            continue;
        }
        for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;) {
            // The successor is read before step runs, so the walk does not depend on the link of t
            // afterwards.
            const PhyToothIndex next = phyToothMap_GetNext(&pComb->pDev->toothMap, t, nullptr);
            if (!step(pos, t)) {
                return FALSE;
            }
            t = next;
        }
    }
    return TRUE;
}

// Marks a whole tooth dirty without hardening: the coarse bit alone, or the
// whole tooth also in the fine log.
void markTooth(PhyComb *pComb, PhyDevDrlType type, PhyToothIndex t, BOOL bCoarseOnly)
{
    // The mark must be followed by phyDev_FlushBm to reach the stored bitmap. The callers here do
    // that once after their walk, except phyComb_SetEntireBits with bHarden FALSE, which leaves
    // the flush to its own caller.
    MOS_ASSERT(phyDev_SetDirty(pComb->pDev, type, toothLb(pComb, t, 0), PHY_DEV__TOOTH_LBS, FALSE, 0, !bCoarseOnly));
}

} // namespace

BOOL phyComb_SetDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                      UINT32 sizeInLbs)
{
    // The range has to stay inside one tooth. The device LB after a tooth's last one belongs to
    // the tooth with the next index, which may hold another position or version, and an overrun
    // would mark that one.
    MOS_ASSERT(offsetInTooth + sizeInLbs <= PHY_DEV__TOOTH_LBS);
    return phyDev_SetDirty(pComb->pDev, type, toothLb(pComb, toothIndex, offsetInTooth), sizeInLbs, TRUE,
                           offsetInTooth, TRUE);
}

BOOL phyComb_ResetDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                        UINT32 sizeInLbs, BOOL bLock)
{
    MOS_ASSERT(offsetInTooth + sizeInLbs <= PHY_DEV__TOOTH_LBS);
    return phyDev_ResetDirty(pComb->pDev, type, toothLb(pComb, toothIndex, offsetInTooth), sizeInLbs, FALSE, bLock);
}

BOOL phyComb_ResetFineDirty(PhyComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInTooth,
                            UINT32 sizeInLbs)
{
    MOS_ASSERT(offsetInTooth + sizeInLbs <= PHY_DEV__TOOTH_LBS);
    return phyDev_ResetFineDirty(pComb->pDev, type, toothLb(pComb, toothIndex, offsetInTooth), sizeInLbs,
                                 offsetInTooth);
}

// Clears the bits of every version at the position, not just the newest. A position without a list
// counts as done. The first failed reset ends the walk, and the versions handled before it stay
// cleared.
BOOL phyComb_ResetEntireToothBits(PhyComb *pComb, PhyDevDrlType type, UINT32 toothInComb, BOOL bLock)
{
    PhyToothList *pList = phyComb_GetToothList(pComb, toothInComb);
    if (pList == nullptr) {
        return TRUE;
    }
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_GetNext(&pComb->pDev->toothMap, t, nullptr)) {
        if (!phyComb_ResetDirty(pComb, t, type, 0, PHY_DEV__TOOTH_LBS, bLock)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL phyComb_ResetEntireBits(PhyComb *pComb, PhyDevDrlType type, BOOL bHarden)
{
    if (tgtInitParam_G.bDit) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "About to reset %s bits on comb %lx, bHarden: %s (dit)\n",
                  phyDev_GetDrlTypeName(type), pComb->combId, bHarden ? "TRUE" : "FALSE");
    }
    const BOOL bOk = forEachTooth(pComb, [&](UINT32 pos, PhyToothIndex) {
        return phyComb_ResetEntireToothBits(pComb, type, pos, TRUE);
    });
    // A failed reset returns before the flush, so the bits cleared so far are not hardened by this
    // call.
    if (!bOk) {
        return FALSE;
    }
    // With bHarden FALSE the cleared bits are left for the caller to flush.
    return !bHarden || phyDev_FlushBm(pComb->pDev, type, TRUE);
}

BOOL phyComb_SetEntireBits(PhyComb *pComb, PhyDevDrlType type, BOOL bHarden)
{
    // The step cannot fail, so the walk's result is not looked at. Positions without teeth have no
    // device LBs and get no mark, which is why phyComb_SetBits reports missing teeth separately.
    forEachTooth(pComb, [&](UINT32, PhyToothIndex t) {
        markTooth(pComb, type, t, FALSE);
        return TRUE;
    });
    return !bHarden || phyDev_FlushBm(pComb->pDev, type, TRUE);
}

// Checks the same window of LBs in every version of each position, not one range running across
// teeth. With firstToothInComb 2, numOfTeethToCheck 3, offsetInTeeth 0 and sizeInLbs 10 it looks
// at LBs 0 to 9 of all versions at positions 2, 3 and 4. The first dirty version ends the search
// with FALSE.
BOOL phyComb_IsRangeDrlReset(PhyComb *pComb, PhyDevDrlType drlType, UINT32 firstToothInComb,
                             UINT32 numOfTeethToCheck, UINT32 offsetInTeeth, UINT32 sizeInLbs)
{
    MOS_ASSERT(firstToothInComb + numOfTeethToCheck <= teethInComb_g);
    MOS_ASSERT(offsetInTeeth + sizeInLbs <= PHY_DEV__TOOTH_LBS);
    if (!enabled(pComb, drlType)) {
        return TRUE;
    }
    for (UINT32 pos = firstToothInComb; pos < firstToothInComb + numOfTeethToCheck; pos++) {
        PhyToothList *pList = phyComb_GetToothList(pComb, pos);
        for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
             t != PHY_TOOTH_INDEX__INVALID; t = phyToothMap_GetNext(&pComb->pDev->toothMap, t, nullptr)) {
            if (!drl_IsAllClean(drlOf(pComb, drlType), toothLb(pComb, t, offsetInTeeth), sizeInLbs)) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

BOOL phyComb_IsEntireActiveReset(PhyComb *pComb)
{
    return phyComb_IsRangeDrlReset(pComb, PHY_DEV_DRL_TYPE__ACTIVE, 0, teethInComb_g, 0, PHY_DEV__TOOTH_LBS);
}

BOOL phyComb_IsEntireRebuildReset(PhyComb *pComb)
{
    return phyComb_IsRangeDrlReset(pComb, PHY_DEV_DRL_TYPE__REBUILD, 0, teethInComb_g, 0, PHY_DEV__TOOTH_LBS);
}

// Adds the dirty teeth of one log to another and leaves the source as it is; a caller that wants a
// move resets the source itself once this has returned TRUE.
BOOL phyComb_CopyBits(PhyComb *pComb, PhyDevDrlType srcType, PhyDevDrlType destType, BOOL bIsFine)
{
    MOS_ASSERT(srcType != destType);
    BOOL bCopied = FALSE;
    // Fine copying needs both the caller's wish and a destination with fine bits. In all other
    // cases the destination gets whole teeth.
    const BOOL bFine = bIsFine && drl_IsFineOn(drlOf(pComb, destType));
    forEachTooth(pComb, [&](UINT32, PhyToothIndex t) {
        if (!isToothDirty(pComb, srcType, t)) {
            return TRUE;
        }
        if (tgtInitParam_G.bFineDrlTrace) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Copy bits in index %u. DRL type: %d, fine? %s, offset in tooth: %u\n",
                      t, srcType, bFine ? "TRUE" : "FALSE", 0u);
        }
        // For a fine copy just the coarse bit is set here, because marking the whole tooth in the
        // fine log would hide which parts of it were dirty in the source. Without a fine copy the
        // whole tooth has to be marked, as nothing narrower is known.
        markTooth(pComb, destType, t, bFine);
        if (bFine) {
            phyDev_CopyBits(pComb->pDev, srcType, destType, toothLb(pComb, t, 0));
        }
        bCopied = TRUE;
        return TRUE;
    });
    // When no source tooth was dirty the destination did not change, so the bitmap write is saved.
    return !bCopied || phyDev_FlushBm(pComb->pDev, destType, TRUE);
}

BOOL phyComb_CopyActiveToRebuild(PhyComb *pComb)
{
    return phyComb_CopyBits(pComb, PHY_DEV_DRL_TYPE__ACTIVE, PHY_DEV_DRL_TYPE__REBUILD, TRUE);
}

BOOL phyComb_OrActiveToRebuildAndReset(PhyComb *pComb)
{
    // The order matters: ACTIVE is cleared only after the copy to REBUILD has been made and
    // flushed. If the copy fails, the reset is skipped and ACTIVE still records the dirty teeth.
    return phyComb_CopyActiveToRebuild(pComb) && phyComb_ResetEntireBits(pComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE);
}

BOOL phyComb_MutualOrActiveRebuild(PhyComb *pComb)
{
    BOOL bActiveGained = FALSE;
    BOOL bRebuildGained = FALSE;
    forEachTooth(pComb, [&](UINT32, PhyToothIndex t) {
        // Both states are sampled before either log is marked, so a mark made for one direction
        // cannot be mistaken for a dirty tooth in the other. With teeth 1 and 2 dirty in ACTIVE
        // and teeth 2 and 3 in REBUILD, tooth 1 is added to REBUILD, tooth 3 to ACTIVE, and tooth
        // 2 needs no coarse mark.
        const BOOL bA = isToothDirty(pComb, PHY_DEV_DRL_TYPE__ACTIVE, t);
        const BOOL bR = isToothDirty(pComb, PHY_DEV_DRL_TYPE__REBUILD, t);
        if (bA && !bR) {
            markTooth(pComb, PHY_DEV_DRL_TYPE__REBUILD, t, TRUE);
            bRebuildGained = TRUE;
        } else if (bR && !bA) {
            markTooth(pComb, PHY_DEV_DRL_TYPE__ACTIVE, t, TRUE);
            bActiveGained = TRUE;
        }
        // The ACTIVE log's fine setting decides for both directions. Fine bits are exchanged even
        // when both coarse bits were already set, since the two logs may cover different parts of
        // the same tooth.
        if (drl_IsFineOn(drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE))) {
            const UINT64 lb = toothLb(pComb, t, 0);
            if (bA) {
                phyDev_CopyBits(pComb->pDev, PHY_DEV_DRL_TYPE__ACTIVE, PHY_DEV_DRL_TYPE__REBUILD, lb);
            }
            if (bR) {
                phyDev_CopyBits(pComb->pDev, PHY_DEV_DRL_TYPE__REBUILD, PHY_DEV_DRL_TYPE__ACTIVE, lb);
            }
        }
        return TRUE;
    });
    // A log is flushed only if it gained a coarse mark. If the ACTIVE flush fails, REBUILD is not
    // flushed by this call.
    if (bActiveGained && !phyDev_FlushBm(pComb->pDev, PHY_DEV_DRL_TYPE__ACTIVE, TRUE)) {
        return FALSE;
    }
    return !bRebuildGained || phyDev_FlushBm(pComb->pDev, PHY_DEV_DRL_TYPE__REBUILD, TRUE);
}

BOOL phyComb_ReadBits(PhyComb *pComb, PhyDevDrlType type, TgtRsp_ReadCombFineDrl *pReadCombRsp, BOOL bIsFine)
{
    // The entry size travels with the data so that phyComb_SetBits can refuse entries of another
    // layout. numOfBits is not set here: entries are appended after the count passed in, so a
    // fresh response must arrive with it at zero.
    pReadCombRsp->readCombDrlDataSize = sizeof(ReadCombFineDrl_Data);
    forEachTooth(pComb, [&](UINT32 pos, PhyToothIndex t) {
        if (!isToothDirty(pComb, type, t)) {
            return TRUE;
        }
        // The limit is tested when a further dirty tooth turns up, so a comb with exactly as many
        // dirty teeth as there are entries is still reported tooth by tooth. One more turns the
        // count into TOO_MANY, which phyComb_SetBits answers by marking the entire comb.
        if (pReadCombRsp->numOfBits == TGT_MSG__READ_COMB_DRL__NUM_OF_BITS) {
            pReadCombRsp->numOfBits = TGT_MSG__READ_COMB_DRL__TOO_MANY;
            return FALSE;
        }
        ReadCombFineDrl_Data *pEntry = &pReadCombRsp->data[pReadCombRsp->numOfBits++];
        // Clearing the entry keeps old buffer contents out of the message when the fine array is
        // not filled below.
        memset(pEntry, 0, sizeof(*pEntry));
        PhyToothData rec;
        phyToothMap_GetNext(&pComb->pDev->toothMap, t, &rec);
        pEntry->data.devVto = rec.devVto;
        pEntry->data.toothInComb = pos;
        BOOL bAllSet = TRUE;
        if (!bIsFine || !drl_CopyFineDrlArray(drlOf(pComb, type), keyOf(pComb, type, t), pEntry->FineDrlArray,
                                              &bAllSet)) {
            // If fine bits were not asked for or could not be copied, the entry claims the whole
            // tooth. That may resynchronise too much but never too little.
            bAllSet = TRUE;
        }
        pEntry->bIsAllSet = bAllSet ? 1 : 0;
        return TRUE;
    });
    // An overflow also returns TRUE; the caller recognises it by the value of numOfBits.
    return TRUE;
}

// Besides reading, this changes both logs: REBUILD is merged into ACTIVE and then cleared, so the
// single ACTIVE read covers both. The merge comes first, so that a failure between the steps
// leaves the dirty teeth in REBUILD.
BOOL phyComb_GetBothDrl(PhyComb *pComb, TgtRsp_ReadCombFineDrl *pReadCombRsp, BOOL bIsFine)
{
    if (!phyComb_CopyBits(pComb, PHY_DEV_DRL_TYPE__REBUILD, PHY_DEV_DRL_TYPE__ACTIVE, bIsFine) ||
        !phyComb_ResetEntireBits(pComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE)) {
        return FALSE;
    }
    return phyComb_ReadBits(pComb, PHY_DEV_DRL_TYPE__ACTIVE, pReadCombRsp, bIsFine);
}

BOOL phyComb_SetBits(PhyComb *pComb, PhyDevDrlType type, const TgtRsp_ReadCombFineDrl *pReadCombDrlRsp,
                     UINT32 interestingToothInComb, BOOL *pbInterestingBitSetNoTooth, BOOL *pbBitSetNoTooth,
                     BOOL bIsFine, UINT8 *pNonExistTeethBitArr)
{
    const UINT32 n = pReadCombDrlRsp->numOfBits;
    // The overflow value carries no entries, so it is handled ahead of the checks on count and
    // size. Which teeth the peer meant is unknown, so the whole comb is marked and every position
    // is reported as possibly missing.
    if (n == TGT_MSG__READ_COMB_DRL__TOO_MANY) {
        *pbBitSetNoTooth = TRUE;
        if (pNonExistTeethBitArr != nullptr) {
            memset(pNonExistTeethBitArr, 0xFF, PHY_COMB__MISSING_TEETH_BYTES);
        }
        if (pbInterestingBitSetNoTooth != nullptr) {
            *pbInterestingBitSetNoTooth = TRUE;
        }
        return phyComb_SetEntireBits(pComb, type, TRUE);
    }
    // A peer's record is checked whole before anything is marked: a count
    // or position past the limits would read past the entries or write past
    // the missing-tooth array.
    if (n > TGT_MSG__READ_COMB_DRL__NUM_OF_BITS ||
        (n != 0 && pReadCombDrlRsp->readCombDrlDataSize != sizeof(ReadCombFineDrl_Data))) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx peer dirty regions refused: %u entries of %u bytes\n",
                  pComb->combId, n, pReadCombDrlRsp->readCombDrlDataSize);
        return FALSE;
    }
    // Positions get a pass of their own, so a bad last entry cannot leave the earlier ones already
    // marked.
    for (UINT32 i = 0; i < n; i++) {
        if (pReadCombDrlRsp->data[i].data.toothInComb >= teethInComb_g) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Comb %lx peer dirty regions refused: position %u\n",
                      pComb->combId, pReadCombDrlRsp->data[i].data.toothInComb);
            return FALSE;
        }
    }
    *pbBitSetNoTooth = FALSE;
    // The outputs are cleared only once the record is accepted; after a refusal they keep what the
    // caller had in them.
    if (pNonExistTeethBitArr != nullptr) {
        memset(pNonExistTeethBitArr, 0, PHY_COMB__MISSING_TEETH_BYTES);
    }
    if (pbInterestingBitSetNoTooth != nullptr) {
        *pbInterestingBitSetNoTooth = FALSE;
    }
    if (n == 0) {
        return TRUE;
    }
    const BOOL bFineOn = drl_IsFineOn(drlOf(pComb, type));
    for (UINT32 i = 0; i < n; i++) {
        const ReadCombFineDrl_Data *pEntry = &pReadCombDrlRsp->data[i];
        const UINT32 pos = pEntry->data.toothInComb;
        const PhyToothIndex t =
            phyComb_GetToothIndexFromToothList(pComb, pEntry->data.devVto.vtoId, pEntry->data.devVto.time, pos);
        if (t == PHY_TOOTH_INDEX__INVALID) {
            *pbBitSetNoTooth = TRUE;
            if (pNonExistTeethBitArr != nullptr) {
                // Bits run from the most significant down: position 10 sets 0x20 in byte 1.
                pNonExistTeethBitArr[pos / 8] |= (UINT8)(0x80u >> (pos % 8));
            }
            if (pbInterestingBitSetNoTooth != nullptr && pos == interestingToothInComb) {
                *pbInterestingBitSetNoTooth = TRUE;
            }
            continue;
        }
        // Coarse bit only, since the fine bits are set from the entry below, either in part or as
        // a whole.
        markTooth(pComb, type, t, TRUE);
        if (!bFineOn) {
            continue;
        }
        BOOL bWhole = !bIsFine || pEntry->bIsAllSet != 0;
        if (!bWhole) {
            bWhole = TRUE;
            // An array with every byte 0xFF describes the whole tooth even without the flag, and
            // is treated the same way. The loop stops at the first byte that differs.
            for (UINT32 b = 0; b < PHY_COMB__FINE_DRL_BYTES && bWhole; b++) {
                bWhole = pEntry->FineDrlArray[b] == 0xFF;
            }
        }
        drl_SetFineBits(drlOf(pComb, type), keyOf(pComb, type, t), bWhole ? nullptr : pEntry->FineDrlArray);
    }
    // One flush covers the marks of all entries.
    return phyDev_FlushBm(pComb->pDev, type, TRUE);
}

// ---- Dirty iterator ------------------------------------------------------------------

void phyComb_SkipNextLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 sizeInLbs)
{
    pCombItr->offsetInTooth += sizeInLbs;
    // A skip past the end of the tooth stops at the end and the surplus is dropped, not carried
    // into the next tooth. phyComb_FindNextLb then moves the iterator on.
    if (pCombItr->offsetInTooth > PHY_DEV__TOOTH_LBS) {
        pCombItr->offsetInTooth = PHY_DEV__TOOTH_LBS;
    }
    phyComb_FindNextLb(pComb, pCombItr);
}

BOOL phyComb_FindNextDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, BOOL bCheckBothDrls,
                             BOOL bReturnCurrentOffsetIfAllDirty, BOOL *pbIsFine, BOOL *pbConsideredAllDirty)
{
    MOS_ASSERT(pbConsideredAllDirty != nullptr);
    // *pbIsFine is both request and answer: the wish is saved here because the result overwrites
    // it. When the iterator runs out, both outputs stay as the caller left them.
    const BOOL bWantFine = *pbIsFine;
    for (;;) {
        phyComb_FindNextLb(pComb, pCombItr);
        if (pCombItr->toothIndex == PHY_TOOTH_INDEX__INVALID) {
            return FALSE;
        }
        const UINT64 start = toothLb(pComb, pCombItr->toothIndex, pCombItr->offsetInTooth);
        const UINT32 size = PHY_DEV__TOOTH_LBS - pCombItr->offsetInTooth;
        // These are the values of a log that is disabled or not asked: no dirty LB, and nothing
        // that changes the other log's answer.
        BOOL bFineR = bWantFine, bAllR = FALSE, bFineA = bWantFine, bAllA = FALSE;
        UINT64 lbR = DRL__NO_DIRTY_LB, lbA = DRL__NO_DIRTY_LB;
        if (enabled(pComb, PHY_DEV_DRL_TYPE__REBUILD)) {
            lbR = drl_FindNextDirtyLb(drlOf(pComb, PHY_DEV_DRL_TYPE__REBUILD), start, size,
                                      bReturnCurrentOffsetIfAllDirty, &bFineR, &bAllR);
        }
        if (bCheckBothDrls && enabled(pComb, PHY_DEV_DRL_TYPE__ACTIVE)) {
            lbA = drl_FindNextDirtyLb(drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE), start, size,
                                      bReturnCurrentOffsetIfAllDirty, &bFineA, &bAllA);
        }
        // The earlier hit of the two logs wins. This needs DRL__NO_DIRTY_LB to be above every real
        // LB, so that a clean log loses to a dirty one. On a tie the result is fine only if both
        // logs say so; otherwise the winner decides.
        const UINT64 lb = lbR < lbA ? lbR : lbA;
        if (lb == DRL__NO_DIRTY_LB) {
            // Nothing is dirty in the rest of this tooth, so the offset goes to its end and the
            // next pass lets phyComb_FindNextLb step to the following tooth.
            pCombItr->offsetInTooth = PHY_DEV__TOOTH_LBS;
            continue;
        }
        *pbIsFine = lbR == lbA ? (bFineR && bFineA) : (lb == lbR ? bFineR : bFineA);
        *pbConsideredAllDirty = bAllR || bAllA;
        const UINT64 toothStart = toothLb(pComb, pCombItr->toothIndex, 0);
        MOS_ASSERT(lb >= toothStart && lb < toothStart + PHY_DEV__TOOTH_LBS);
        // The iterator only moves forward; a hit at or before the current offset leaves it in
        // place.
        if ((UINT32)(lb - toothStart) > pCombItr->offsetInTooth) {
            pCombItr->offsetInTooth = (UINT32)(lb - toothStart);
        }
        return TRUE;
    }
}

UINT32 phyComb_FindLastDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 rangeInLbs, BOOL bCheckBothDrls)
{
    UINT32 size = PHY_DEV__TOOTH_LBS - pCombItr->offsetInTooth;
    // The search ends with the tooth even if the range is longer: with 40 LBs left and a range of
    // 64, 40 are searched.
    size = rangeInLbs < size ? rangeInLbs : size;
    const UINT64 start = toothLb(pComb, pCombItr->toothIndex, pCombItr->offsetInTooth);
    UINT64 lbR = drl_FindLastDirtyLb(drlOf(pComb, PHY_DEV_DRL_TYPE__REBUILD), start, size);
    UINT64 lbA = bCheckBothDrls ? drl_FindLastDirtyLb(drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE), start, size)
                                : DRL__NO_DIRTY_LB;
    UINT64 lb = lbR;
    // The later hit wins, but DRL__NO_DIRTY_LB has to be ruled out first, since as a number it
    // would beat any real LB. The caller must know that the range holds a dirty LB.
    if (lb == DRL__NO_DIRTY_LB || (lbA != DRL__NO_DIRTY_LB && lbA > lb)) {
        lb = lbA;
    }
    MOS_ASSERT_DESC(lb != DRL__NO_DIRTY_LB, "last dirty LB asked of a clean range");
    return (UINT32)(lb - toothLb(pComb, pCombItr->toothIndex, 0));
}

UINT32 phyComb_FindLastConsecutiveDirtyLb(PhyComb *pComb, PhyCombItr *pCombItr, UINT32 rangeInLbs,
                                          BOOL bCheckBothDrls)
{
    UINT32 size = PHY_DEV__TOOTH_LBS - pCombItr->offsetInTooth;
    size = rangeInLbs < size ? rangeInLbs : size;
    const UINT64 start = toothLb(pComb, pCombItr->toothIndex, pCombItr->offsetInTooth);
    // Both logs go into one call because a run may pass from one log to the other, and its end
    // cannot be worked out from two separate answers. The result is an offset in the tooth, not a
    // device LB.
    const UINT64 lb = drl_FindLastConsecutiveDirtyLb(drlOf(pComb, PHY_DEV_DRL_TYPE__REBUILD),
                                                     drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE), bCheckBothDrls, start,
                                                     size);
    return (UINT32)(lb - toothLb(pComb, pCombItr->toothIndex, 0));
}

UINT32 phyComb_GetGranularity(PhyComb *pComb)
{
    // ACTIVE stands for both logs here; REBUILD's setting is not consulted.
    Drl *pDrl = drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE);
    return drl_IsFineOn(pDrl) ? drl_GetFineGranularity(pDrl) : drl_GetGranularity(pDrl);
}

UINT32 phyComb_GetNormalGranularity(PhyComb *pComb)
{
    return drl_GetGranularity(drlOf(pComb, PHY_DEV_DRL_TYPE__ACTIVE));
}
