// The extent-lock step of the primary road (rules in ioh_road.h).
#include "cont/cont.h"
#include "elock/elock.h"
#include "ioh/ioh_road.h"
#include "mos_assert.h"
#include "raid/raid.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

namespace {

// Both constants serve mask arithmetic, which is right only while the number of LBs in a tooth is
// a power of two.
constexpr UINT32 kElToothLbs = ELOCK__LBS_IN_TOOTH;
constexpr UINT32 kElToothMask = kElToothLbs - 1;

// Clears the bits below the tooth size. With a tooth of 2048 LBs, offset 5000 gives 4096, and an
// offset already at a tooth start comes back unchanged.
UINT32 iohToothStart(UINT32 offsetInComb)
{
    return offsetInComb & ~kElToothMask;
}

// Refusal traces: HIGH, or LOW when the data-path trace switch is on.
UINT32 iohDitFreq()
{
    return tgtInitParam_G.bDit ? MOS_FREQ_LOW : MOS_FREQ_HIGH;
}

// Judges the range that is locked, not the range of the I/O: a small I/O that was widened earlier
// counts as holding the whole tooth.
BOOL iohHoldsWholeTooth(UINT32 offsetForElock, UINT32 sizeForElock)
{
    return sizeForElock == kElToothLbs && (offsetForElock & kElToothMask) == 0;
}

} // namespace

// The first failing check decides the code, so a comb that is not primary answers NOT_PRI even
// when the generation is wrong too. Both callers hold the comb's short lock, so role, degradation
// and generation belong to one moment. When all checks pass, the caller's own rc comes back
// untouched.
Mos_RC iohComb_TakeElocksValidatePrimaryCombState(RaidComb *pComb, UINT32 offsetInComb, UINT32 sizeInLbs,
                                                  CombGenNum combGenNum, Mos_RC rc)
{
    if (!raidComb_IsPrimary(pComb, FALSE)) {
        return MOS_RC__IO_FAULT_NOT_PRI;
    }
    if (raidComb_IsLocalDegraded(pComb, FALSE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, iohDitFreq(),
                  "comb %lx offset %u size %u -  DEGRADED_LOCAL_ERROR state - IO not allowed", pComb->combId,
                  offsetInComb, sizeInLbs);
        return MOS_RC__IO_HARD_ERROR;
    }
    if (raidComb_IsMmDegraded(pComb, FALSE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, iohDitFreq(), "comb %lx offset %u size %u -  MM_DEGRADED state - IO not allowed",
                  pComb->combId, offsetInComb, sizeInLbs);
        return MOS_RC__IO_HARD_ERROR;
    }
    const CombGenNum curGen = raidComb_GetCombGenNum(pComb, FALSE);
    // Only an equal generation passes: an I/O from a newer generation is refused like one from an
    // older one. Nothing is adopted here, unlike in the peer messages.
    if (curGen != combGenNum) {
        MOS_TRACE(MOS_COMP_TGT_RAID, iohDitFreq(),
                  "IO to comb %lx offset %u size %u - wrong comb generation, ioGen %lx combGenNum %lx", pComb->combId,
                  offsetInComb, sizeInLbs, combGenNum, curGen);
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    return rc;
}

// Trades the held range for the whole tooth. On entry the three in/out values must describe
// exactly the lock that is held; on return, failures included, they describe the whole tooth,
// which the caller still has to unlock. Another I/O may get in between the unlock and the new
// lock, so whatever was looked up before has to be looked up again.
Mos_RC iohComb_TakeElocksSwitchToEntireTooth(Cont *pCont, IohComb *pComb, CombGenNum combGenNum,
                                             UINT32 toothOffsetInComb, BOOL bShouldUpdateOnWRLock,
                                             BOOL *pBWriteLockTaken, UINT32 *pOffsetInCombForElock,
                                             UINT32 *pSizeInLbsForElock)
{
    MOS_ASSERT((toothOffsetInComb & kElToothMask) == 0);
    // Nothing is dropped when the whole tooth is held in a sufficient mode, so the state needs no
    // second check. A whole tooth held for reading when writing is wanted does not qualify and
    // goes through the unlock below.
    if (iohHoldsWholeTooth(*pOffsetInCombForElock, *pSizeInLbsForElock) &&
        (*pBWriteLockTaken || !bShouldUpdateOnWRLock)) {
        return MOS_RC__SUCCESS;
    }
    Elock *pElock = cont_GetElock(pCont);
    // Must come before the in/out values are overwritten, as the unlock has to name the old range
    // and the old mode.
    elockComb_Unlock(pComb->pElock, pElock, *pBWriteLockTaken, *pOffsetInCombForElock, *pSizeInLbsForElock);
    *pOffsetInCombForElock = toothOffsetInComb;
    *pSizeInLbsForElock = kElToothLbs;
    // The mode is only ever raised: FALSE keeps a write lock that is already held.
    if (bShouldUpdateOnWRLock) {
        *pBWriteLockTaken = TRUE;
    }
    // The first access may take the whole-comb lock: it runs while this I/O
    // holds no range of the comb.
    const BOOL bFirstAccess = raidComb_FirstAccess(pComb->pRaid, &pCont->phy);
    // Taken even when the first access failed, because the in/out values already name the whole
    // tooth and the caller will unlock by them.
    elockComb_Lock(pComb->pElock, pElock, *pBWriteLockTaken, toothOffsetInComb, kElToothLbs);
    if (!bFirstAccess) {
        MOS_TRACE(MOS_COMP_TGT_IOH, iohDitFreq(),
                  "comb %lx offset %u size %u -  failed switching to full tooth elock: first access failed.",
                  pComb->pRaid->combId, toothOffsetInComb, kElToothLbs);
        return MOS_RC__IO_HARD_ERROR;
    }
    // The comb may have changed its role, degradation or generation while no range was held, so
    // the checks made before the switch no longer count.
    raidComb_LockComb(pComb->pRaid);
    const Mos_RC rc = iohComb_TakeElocksValidatePrimaryCombState(pComb->pRaid, toothOffsetInComb, kElToothLbs,
                                                                 combGenNum, MOS_RC__SUCCESS);
    raidComb_UnlockComb(pComb->pRaid);
    return rc;
}

namespace {

// The build data and the number of teeth are scratch space of the lookup and are dropped here; the
// callers get the index, the tooth choice, the unused-teeth flag and the code.
PhyToothIndex iohLookUpTooth(RaidComb *pRaid, Vtree *pVtree, VtoId vtoId, UINT32 offsetInComb, BOOL bWrite,
                             BOOL bAllowAllocate, PhyCombTooth *pNewTooth, BOOL *pbFoundUnusedTeeth, Mos_RC *pRc)
{
    VtreeWriteBuildData buildData[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 numOfTeeth = 0;
    // A read passes no tooth choice: the lookup then only reports what the
    // volume's version sees.
    return phyComb_GetToothIndexWithVtree(&pRaid->phyComb, pVtree, vtoId, offsetInComb, bWrite, bAllowAllocate,
                                          pNewTooth, buildData, &numOfTeeth, pbFoundUnusedTeeth, pRc);
}

} // namespace

// Looks the tooth up under the held range and is done if the tooth list needs no work. If the
// caller asks for a clean, unused teeth turn up or the tooth needs a rebuild, it widens to the
// whole tooth for writing, runs the synced clean and looks up again. An invalid index can come
// back with SUCCESS, so the caller must test both.
Mos_RC iohComb_TakeElocksGetToothIndex(Cont *pCont, IohComb *pComb, UINT32 offsetInComb, CombGenNum combGenNum,
                                       Vtree *pVtree, VtoId vtoId, BOOL bNeedToClean, BOOL bWrite,
                                       BOOL bAllowAllocate, UINT32 *pOffsetInCombForElock,
                                       UINT32 *pSizeInLbsForElock, BOOL *pBWriteLockTaken, PhyCombTooth *pNewTooth,
                                       PhyToothIndex *pToothIndex, BOOL *pbCleaned)
{
    RaidComb *pRaid = pComb->pRaid;
    BOOL bFoundUnusedTeeth = FALSE;
    BOOL bNeedRebuild = FALSE;
    // A clean that is still due makes a first lookup pointless, as its answer would be replaced
    // after the clean.
    if (*pbCleaned || !bNeedToClean) {
        Mos_RC rc = MOS_RC__SUCCESS;
        *pToothIndex = iohLookUpTooth(pRaid, pVtree, vtoId, offsetInComb, bWrite, bAllowAllocate, pNewTooth,
                                      &bFoundUnusedTeeth, &rc);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        // One clean per I/O is enough: without this return, a tooth still reported as unused or
        // needing a rebuild would be cleaned again on each later lookup.
        if (*pbCleaned) {
            return MOS_RC__SUCCESS;
        }
        if (*pToothIndex != PHY_TOOTH_INDEX__INVALID && !bFoundUnusedTeeth) {
            bNeedRebuild = raidComb_ToothNeedRebuild(pRaid, phyComb_ToothInCombOf(offsetInComb), TRUE);
        }
        if (!bFoundUnusedTeeth && !bNeedRebuild) {
            return MOS_RC__SUCCESS;
        }
    }
    const UINT32 toothStart = iohToothStart(offsetInComb);
    Mos_RC rc = iohComb_TakeElocksSwitchToEntireTooth(pCont, pComb, combGenNum, toothStart, TRUE, pBWriteLockTaken,
                                                      pOffsetInCombForElock, pSizeInLbsForElock);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Needs the whole tooth held for writing, which the switch above ensured. The clean's own code
    // appears only in the trace; the I/O gets a hard error.
    rc = raidComb_SyncedCleanToothListIntern(pRaid, toothStart, TRUE, TRUE, pVtree, nullptr, 0);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, iohDitFreq(), "Comb %lx Offset: %u. Failed synced clean. rc: %s", pRaid->combId,
                  offsetInComb, MOS_RC__GET_STR(rc));
        return MOS_RC__IO_HARD_ERROR;
    }
    *pbCleaned = TRUE;
    rc = MOS_RC__SUCCESS;
    *pToothIndex =
        iohLookUpTooth(pRaid, pVtree, vtoId, offsetInComb, bWrite, bAllowAllocate, pNewTooth, &bFoundUnusedTeeth, &rc);
    return rc;
}

namespace {

// The I/O's range and what the step decided so far.
struct IohElockIo {
    Cont *pCont;
    IohComb *pComb;
    Vtree *pVtree;
    UINT32 offsetInComb;
    UINT32 sizeInLbs;
    CombGenNum combGenNum;
    VtoId vtoId;
    BOOL bSkipElock;
    // These three point at the caller's values and describe the lock held at this moment, while
    // offsetInComb and sizeInLbs keep the I/O's own range throughout.
    UINT32 *pOffset;
    UINT32 *pSize;
    BOOL *pBWrite;
    // Set from the partner's dirty-region state in iohSampleState; it forces a whole-tooth write
    // lock and a clean before the first lookup.
    BOOL bNeedToClean;
    // Outlives a single lookup, so that the second lookup of the same I/O does not clean again.
    BOOL bCleaned;
};

// FALSE for bWriteMode means keeping the present mode, not asking for a read lock.
Mos_RC iohWiden(IohElockIo *pIo, BOOL bWriteMode)
{
    return iohComb_TakeElocksSwitchToEntireTooth(pIo->pCont, pIo->pComb, pIo->combGenNum,
                                                 iohToothStart(pIo->offsetInComb), bWriteMode, pIo->pBWrite,
                                                 pIo->pOffset, pIo->pSize);
}

Mos_RC iohLookUp(IohElockIo *pIo, BOOL bWrite, BOOL bAllowAllocate, PhyCombTooth *pNewTooth,
                 PhyToothIndex *pToothIndex)
{
    return iohComb_TakeElocksGetToothIndex(pIo->pCont, pIo->pComb, pIo->offsetInComb, pIo->combGenNum,
                                           pIo->pVtree, pIo->vtoId, pIo->bNeedToClean, bWrite, bAllowAllocate,
                                           pIo->pOffset, pIo->pSize, pIo->pBWrite, pNewTooth, pToothIndex,
                                           &pIo->bCleaned);
}

// Step 8: a read found no tooth.
Mos_RC iohReadNoTooth(IohElockIo *pIo, BOOL bTakeEntireToothOnRead, PhyToothIndex *pToothIndex)
{
    // For a read, the write flag is set only by widening. If it is set, the lookup that found
    // nothing already ran under the whole tooth, and repeating it would give no news.
    if (!pIo->bSkipElock && bTakeEntireToothOnRead && !*pIo->pBWrite) {
        Mos_RC rc = iohWiden(pIo, TRUE);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        rc = iohLookUp(pIo, FALSE, FALSE, nullptr, pToothIndex);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        if (*pToothIndex != PHY_TOOTH_INDEX__INVALID) {
            // Another writer made the tooth meanwhile: keep only the own
            // range, still for writing.
            elockComb_UnlockAllXcluding(pIo->pComb->pElock, cont_GetElock(pIo->pCont), TRUE, pIo->offsetInComb,
                                        pIo->sizeInLbs);
            *pIo->pOffset = pIo->offsetInComb;
            *pIo->pSize = pIo->sizeInLbs;
            return MOS_RC__SUCCESS;
        }
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, iohDitFreq(), "%s - Tooth not found Comb %lx, offset %u, size %u, vtoId %u", "Read",
              pIo->pComb->pRaid->combId, pIo->offsetInComb, pIo->sizeInLbs, pIo->vtoId);
    // The lock is left as it stands: after the widening above, the caller still holds the whole
    // tooth for writing along with this code.
    return MOS_RC__IO_ZERO_BUF;
}

// Steps 9 and 10 after the widening: look again with allocation allowed.
Mos_RC iohWriteAllocate(IohElockIo *pIo, WrIoFlags *pWrIoFlags, PhyCombTooth *pNewTooth, PhyToothIndex *pToothIndex)
{
    Mos_RC rc = iohLookUp(pIo, TRUE, TRUE, pNewTooth, pToothIndex);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    RaidComb *pRaid = pIo->pComb->pRaid;
    // Allocation was allowed this time, so a missing tooth now means that none could be had.
    if (*pToothIndex == PHY_TOOTH_INDEX__INVALID) {
        return MOS_RC__IO_FAULT_NO_SPACE;
    }
    if (pNewTooth->dstToothIndex != PHY_TOOTH_INDEX__INVALID) {
        pWrIoFlags->bNewTooth = 1;
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "No new tooth is required after all. Comb %lx, offset %u, size %u, tooth index %u",
              pRaid->combId, pIo->offsetInComb, pIo->sizeInLbs, *pToothIndex);
    if (raidComb_ToothNeedRebuild(pRaid, phyComb_ToothInCombOf(pIo->offsetInComb), TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Keep entire tooth elock. Comb %lx, offset %u, size %u, tooth index %u",
                  pRaid->combId, pIo->offsetInComb, pIo->sizeInLbs, *pToothIndex);
        // Source and destination name the same tooth, for example 7 and 7, and bNewTooth is left
        // alone: the write works on the existing tooth.
        pNewTooth->srcToothIndex = *pToothIndex;
        pNewTooth->dstToothIndex = *pToothIndex;
        return MOS_RC__SUCCESS;
    }
    // The whole tooth stays held for writing: always safe, and narrowing a
    // write back would reopen the tooth to the whole-tooth work it was
    // widened against for no gain of the one write.
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Unlock elock excluding. Comb %lx, offset %u, size %u, tooth index %u",
              pRaid->combId, pIo->offsetInComb, pIo->sizeInLbs, *pToothIndex);
    return MOS_RC__SUCCESS;
}

// Steps 3 and 4: the state check and sample under the comb's short lock,
// then the partner's dirty-region state.
Mos_RC iohSampleState(IohElockIo *pIo, BOOL *pbR, BOOL *pbMN, BOOL *pbMR, BOOL *pbRD)
{
    RaidComb *pRaid = pIo->pComb->pRaid;
    // One hold of the short lock covers the checks and all four flags, so they fit each other. It
    // is released before the dirty-region step, which runs only in the rebuild-derived states;
    // otherwise bNeedToClean stays FALSE.
    raidComb_LockComb(pRaid);
    const Mos_RC rc = iohComb_TakeElocksValidatePrimaryCombState(pRaid, pIo->offsetInComb, pIo->sizeInLbs,
                                                                 pIo->combGenNum, MOS_RC__SUCCESS);
    *pbR = raidComb_IsReverseRebuild(pRaid, FALSE);
    *pbMN = raidComb_IsMaintNormal(pRaid, FALSE);
    *pbMR = raidComb_IsMaintRebuild(pRaid, FALSE);
    *pbRD = raidComb_IsRebuildDerivedStates(pRaid, FALSE);
    raidComb_UnlockComb(pRaid);
    if (rc != MOS_RC__SUCCESS || !*pbRD) {
        return rc;
    }
    return raidComb_HandleRemoteDrlDuringIo(pRaid, pIo->offsetInComb, &pIo->bNeedToClean);
}

} // namespace

// The caller must set the lock offset and size to the I/O's own range beforehand: they are not set
// here, and the first widening unlocks by them. Unless bSkipElock is set, a lock is still held on
// each return, errors included, and has to be released by the values handed back.
Mos_RC iohComb_TakeElocks(Cont *pCont, IohComb *pComb, Vtree *pVtree, UINT32 offsetInComb, UINT32 sizeInLbs,
                          CombGenNum combGenNum, VtoId vtoId, BOOL bWrite, BOOL bTakeEntireToothOnRead,
                          BOOL bSkipElock, WrIoFlags *pWrIoFlags, PhyCombTooth *pNewTooth, PhyToothIndex *pToothIndex,
                          UINT32 *pOffsetInCombForElock, UINT32 *pSizeInLbsForElock, BOOL *pBWriteLockTaken)
{
    // With a tooth of 2048 LBs, offset 2040 and size 8 add up to 2048 and pass; size 9 would reach
    // into the next tooth.
    MOS_ASSERT_DESC((offsetInComb & kElToothMask) + sizeInLbs <= kElToothLbs, "an I/O across a tooth");
    IohElockIo io = {pCont, pComb, pVtree, offsetInComb, sizeInLbs, combGenNum, vtoId, bSkipElock,
                     pOffsetInCombForElock, pSizeInLbsForElock, pBWriteLockTaken, FALSE, FALSE};
    *pToothIndex = PHY_TOOTH_INDEX__INVALID;
    *pBWriteLockTaken = bWrite;
    if (!bSkipElock) {
        elockComb_Lock(pComb->pElock, cont_GetElock(pCont), bWrite, offsetInComb, sizeInLbs);
    }
    BOOL bR = FALSE, bMN = FALSE, bMR = FALSE, bRD = FALSE;
    Mos_RC rc = iohSampleState(&io, &bR, &bMN, &bMR, &bRD);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // A read in reverse rebuild and any I/O with a clean due go to a whole-tooth write lock. Other
    // partial I/Os in these states widen in their own mode, so an 8 LB read in the
    // maintenance-normal state holds the tooth for reading. A whole-tooth write in reverse rebuild
    // already holds what it needs.
    if (!bSkipElock &&
        ((bR && !bWrite) || io.bNeedToClean || (sizeInLbs < kElToothLbs && (bRD || bMN || bR || bMR)))) {
        rc = iohWiden(&io, bR || io.bNeedToClean ? TRUE : bWrite);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    // Asked afresh rather than taken from bR, since the short lock was released after the sample.
    // The remote list has to be read before the lookup that follows.
    if (raidComb_IsReverseRebuild(pComb->pRaid, TRUE)) {
        rc = raidComb_ReadRemoteToothList(pCont, pComb->pRaid, pVtree, offsetInComb, FALSE, 0, 0);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED,
                      "%s - Comb %lx, offset %u Failed to read T-KAV tooth list (rc=%s) - failing IO",
                      bWrite ? "Write" : "Read", pComb->pRaid->combId, offsetInComb, MOS_RC__GET_STR(rc));
            return MOS_RC__IO_HARD_ERROR;
        }
    }
    rc = iohLookUp(&io, bWrite, FALSE, bWrite ? pNewTooth : nullptr, pToothIndex);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (!bWrite) {
        return *pToothIndex == PHY_TOOTH_INDEX__INVALID ? iohReadNoTooth(&io, bTakeEntireToothOnRead, pToothIndex)
                                                        : MOS_RC__SUCCESS;
    }
    const BOOL bNoTooth = *pToothIndex == PHY_TOOTH_INDEX__INVALID;
    // A write to an existing tooth is finished here unless it covers only part of a tooth that
    // needs a rebuild; a whole-tooth write replaces all of it anyway.
    if (!bNoTooth && (bSkipElock || sizeInLbs >= kElToothLbs ||
                      !raidComb_ToothNeedRebuild(pComb->pRaid, phyComb_ToothInCombOf(offsetInComb), TRUE))) {
        return MOS_RC__SUCCESS;
    }
    if (!bSkipElock) {
        rc = iohWiden(&io, TRUE);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    return iohWriteAllocate(&io, pWrIoFlags, pNewTooth, pToothIndex);
}
