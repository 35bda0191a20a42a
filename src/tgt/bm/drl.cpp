/*
 * Tracks which parts of a protected LB range are dirty, one bit per tooth of granularity LBs in a
 * bitmap, with an optional fine log that splits a tooth into smaller granules. Calls turn an LB
 * range into first and last tooth numbers, then change or search the bitmap, and where fine logs
 * are on they refine the result through a tooth's fine object under fDrlFastLock. A set tooth bit
 * without a fine object counts as dirty as a whole in the searches. drl_Init must run first, since
 * the positions depend on the granularity and offset it stores.
 */
#include "bm/drl.h"

#include <cstring>

#include "bm/bits.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

// Fine logs exist for this log (allowed, and set up).
static BOOL drl_FineOn(const Drl *pDrl)
{
    // The teeth count stays 0 from the memset in drl_Init until fineDrl_init has run, so a log
    // whose bitmap failed to set up has no fine part even when the setting allows it.
    return tgtInitParam_G.bAllowFineDrl && pDrl->FineGranularityDrl.numOfSupportedTeeth != 0;
}

static UINT32 drl_NumOfBits(const Drl *pDrl)
{
    // This is the count after bitmap_Init rounded it up to whole write units, so it can exceed the
    // number of teeth that drl_CalcDataSize works out.
    return pDrl->bm.bitArrayPend.numOfBits;
}

UINT32 drl_CalcDataSize(UINT64 protectedAreaInLbs, UINT32 granularity, UINT32 *pNumOfBits, UINT32 *pNumOfDiskLbs)
{
    MOS_ASSERT(granularity != 0);
    // Rounds up so that a partial tooth at the end gets its own bit: 1000 LBs at granularity 256
    // give 1255 / 256 = 4 bits.
    UINT64 bits = (protectedAreaInLbs + granularity - 1) / granularity;
    MOS_ASSERT(bits != 0 && bits <= 0xFFFFFFFFULL);
    UINT32 diskLbs = bitmap_CalcDataSize((UINT32)bits);
    // The log has to be smaller than the area it protects.
    MOS_ASSERT(diskLbs < protectedAreaInLbs);
    *pNumOfBits = (UINT32)bits;
    *pNumOfDiskLbs = diskLbs;
    return diskLbs;
}

Mos_RC drl_Init(Drl *pDrl, UINT64 protectedAreaInLbs, UINT64 protectedOffsetInLbs, UINT64 bmOffsetInLbs,
                UINT32 granularity, File *pFile, TgtBwc *pBmWrites, TgtBwc *pBmUnified, BOOL bWrite, BOOL bStartDirty,
                UINT64 devId, UINT32 index)
{
    // Also zeroes the fine log, which drl_FineOn and drl_GetFineGranularity read as not set up.
    memset(pDrl, 0, sizeof(*pDrl));
    pDrl->bmOffsetInLbs = bmOffsetInLbs;
    pDrl->granularity = granularity;
    pDrl->protectedOffsetInLbs = protectedOffsetInLbs;
    UINT32 numOfBits = 0;
    UINT32 diskLbs = 0;
    (void)drl_CalcDataSize(protectedAreaInLbs, granularity, &numOfBits, &diskLbs);
    Mos_RC rc = bitmap_Init(&pDrl->bm, numOfBits, bmOffsetInLbs, pFile, pBmWrites, pBmUnified, bWrite, bStartDirty,
                            devId, index);
    // The fine log comes second because it needs the rounded bit count and the pending buffer,
    // which exist only once bitmap_Init has succeeded. It is given half of the configured memory;
    // the integer division drops an odd megabyte.
    if (rc == MOS_RC__SUCCESS && tgtInitParam_G.bAllowFineDrl) {
        fineDrl_init(&pDrl->FineGranularityDrl, granularity, (UINT32)tgtInitParam_G.phyDevFineDrlSizeOfMemoryMb / 2,
                     (UINT32)tgtInitParam_G.phyDevDirtyFineGranularityInLbs, drl_NumOfBits(pDrl),
                     pDrl->bm.bitArrayPend.pBmBuff);
    }
    return rc;
}

void drl_Destroy(Drl *pDrl)
{
    bitmap_Destroy(&pDrl->bm);
    fineDrl_Destroy(&pDrl->FineGranularityDrl);
}

// Unlike drl_Destroy, this keeps the tooth bits in the shared object in memory mode. The fine log
// is torn down in both cases.
void drl_Close(Drl *pDrl)
{
    bitmap_Close(&pDrl->bm);
    fineDrl_Destroy(&pDrl->FineGranularityDrl);
}

// ---- Positions -------------------------------------------------------------------

UINT32 drl_GetGranularity(Drl *pDrl)
{
    return pDrl->granularity;
}

UINT32 drl_GetFineGranularity(Drl *pDrl)
{
    // Falls back to the configured value while the fine log is not set up, so position arithmetic
    // works without one.
    if (pDrl->FineGranularityDrl.granularity != 0) {
        return pDrl->FineGranularityDrl.granularity;
    }
    return (UINT32)tgtInitParam_G.phyDevDirtyFineGranularityInLbs;
}

UINT32 drl_GetFineDrlNumBits(Drl *pDrl)
{
    return pDrl->granularity / drl_GetFineGranularity(pDrl);
}

UINT64 drl_GetLbaFromBit(Drl *pDrl, UINT32 bitNum, UINT32 fineBitNum)
{
    // The casts widen before multiplying, as a tooth number times the granularity can exceed 32
    // bits. With offset 1000, granularity 256 and fine granularity 8, tooth 3 and granule 2 give
    // 1000 + 768 + 16 = 1784.
    return pDrl->protectedOffsetInLbs + (UINT64)bitNum * pDrl->granularity +
           (UINT64)fineBitNum * drl_GetFineGranularity(pDrl);
}

// Both results are inclusive. At granularity 256, 100 LBs from relative offset 200 end at 299 and
// touch teeth 0 and 1; the - 1 keeps a range that ends on a tooth boundary out of the next tooth.
// A size of 0 is refused because at relative offset 0 the subtraction would wrap.
void drl_calcFirstLastBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 *pFirstBit, UINT32 *pLastBit)
{
    MOS_ASSERT(offsetInLbs >= pDrl->protectedOffsetInLbs);
    MOS_ASSERT(sizeInLbs != 0);
    UINT64 rel = offsetInLbs - pDrl->protectedOffsetInLbs;
    *pFirstBit = (UINT32)(rel / pDrl->granularity);
    *pLastBit = (UINT32)((rel + sizeInLbs - 1) / pDrl->granularity);
}

// Clips the range to tooth bitNum and gives inclusive granule numbers inside it. The range must
// not end before the tooth starts, as the subtraction is unsigned. With granularity 256, fine
// granularity 8 and relative LBs 200 to 299, tooth 0 gives 25 to 31 (37 clipped to the last
// granule) and tooth 1 gives 0 to 5.
void drl_calcFirstLastFineBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 bitNum, UINT32 *pFirstBit,
                               UINT32 *pLastBit)
{
    MOS_ASSERT(offsetInLbs >= pDrl->protectedOffsetInLbs);
    MOS_ASSERT(sizeInLbs != 0 && sizeInLbs <= tgtInitParam_G.phyDevDirtyGranularityInLbs);
    UINT64 toothStart = pDrl->protectedOffsetInLbs + (UINT64)bitNum * pDrl->granularity;
    UINT64 first = offsetInLbs > toothStart ? offsetInLbs - toothStart : 0;
    UINT64 last = offsetInLbs + sizeInLbs - 1 - toothStart;
    UINT32 fineGrn = drl_GetFineGranularity(pDrl);
    UINT32 maxFine = drl_GetFineDrlNumBits(pDrl) - 1;
    *pFirstBit = (UINT32)(first / fineGrn);
    *pLastBit = last / fineGrn > maxFine ? maxFine : (UINT32)(last / fineGrn);
}

// Rounds down counting from LB 0, not from protectedOffsetInLbs: at granularity 256, LB 1000 gives
// 768. drl_GetLastLb then gives 1023 and drl_GetNextFirstLb 1024.
UINT64 drl_GetFirstLb(Drl *pDrl, UINT64 offsetInLbs)
{
    return offsetInLbs - offsetInLbs % pDrl->granularity;
}

UINT64 drl_GetLastLb(Drl *pDrl, UINT64 offsetInLbs)
{
    return drl_GetFirstLb(pDrl, offsetInLbs) + pDrl->granularity - 1;
}

UINT64 drl_GetNextFirstLb(Drl *pDrl, UINT64 offsetInLbs)
{
    return drl_GetFirstLb(pDrl, offsetInLbs) + pDrl->granularity;
}

UINT32 drl_CalcOverlappedBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    return last - first + 1;
}

// ---- Marking and cleaning -----------------------------------------------------------

BOOL drl_SetDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden, UINT32 offsetInToothLbs,
                  BOOL bIsFine)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    BOOL bOk = bitmap_ChangeBits(&pDrl->bm, first, last - first + 1, TRUE, bHarden, TRUE);
    // The fine log follows only when the tooth bits were changed, so a failed device write leaves
    // it untouched.
    if (bOk && bIsFine && drl_FineOn(pDrl)) {
        FineDrl *pFine = &pDrl->FineGranularityDrl;
        MosFastlockGuard guard(&pFine->fDrlFastLock);
        fineDrl_SetDirty(pFine, first, last, offsetInToothLbs, sizeInLbs, pDrl->granularity);
    }
    return bOk;
}

BOOL drl_ResetDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden, BOOL bLock)
{
    // The size is one tooth, but a range that does not start on a tooth boundary still spans two,
    // hence the loop below.
    MOS_ASSERT(sizeInLbs == pDrl->granularity);
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    // Fine state goes before the tooth bits are cleared. If that clear then fails, the tooth bit
    // remains without an object, and the searches take the whole tooth as dirty rather than
    // trusting outdated detail.
    if (drl_FineOn(pDrl)) {
        FineDrl *pFine = &pDrl->FineGranularityDrl;
        for (UINT32 bit = first; bit <= last; bit++) {
            MosFastlockGuard guard(&pFine->fDrlFastLock);
            ToothDirtyBitArray *pObj = nullptr;
            if (fineDrl_GetToothArrayByIndex(pFine, &pObj, bit)) {
                (void)fineDrl_ReleaseObject(pFine, pObj);
            }
            fineDrl_ResetFallBackArrayBit(pFine, bit);
        }
    }
    return bitmap_ChangeBits(&pDrl->bm, first, last - first + 1, FALSE, bHarden, bLock);
}

// Clears granules only; the tooth bits stay set, and a tooth without a fine object is skipped. The
// answer is TRUE on both paths, also with fine logs off.
BOOL drl_ResetFineDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 offsetInToothLbs)
{
    if (!drl_FineOn(pDrl)) {
        return TRUE;
    }
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    FineDrl *pFine = &pDrl->FineGranularityDrl;
    MosFastlockGuard guard(&pFine->fDrlFastLock);
    UINT32 left = sizeInLbs;
    UINT32 offset = offsetInToothLbs;
    for (UINT32 bit = first; bit <= last && left != 0; bit++) {
        // Takes what fits up to the end of this tooth; later teeth start at offset 0. At
        // granularity 256, 100 LBs from offset 200 split into 56 in the first tooth and 44 in the
        // next.
        UINT32 part = left < pDrl->granularity - offset ? left : pDrl->granularity - offset;
        ToothDirtyBitArray *pObj = nullptr;
        if (fineDrl_GetToothArrayByIndex(pFine, &pObj, bit)) {
            (void)fineDrl_ChangeDirty(pFine, pObj, offset, part, FALSE);
        }
        left -= part;
        offset = 0;
    }
    return TRUE;
}

// ---- Searches ---------------------------------------------------------------------------

UINT64 drl_FindNextDirtyLb(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bReturnCurrentOffsetIfAllDirty,
                           BOOL *pbIsFine, BOOL *pbConsideredAllDirty)
{
    MOS_ASSERT(pbConsideredAllDirty != nullptr);
    *pbConsideredAllDirty = FALSE;
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    UINT32 bit = bitmap_FindNextSetBit(&pDrl->bm, first, last - first + 1);
    if (bit == BITS__BIT_NUM_INVALID) {
        return DRL__NO_DIRTY_LB;
    }
    // pbIsFine is input and output: the caller asks for a fine answer and gets FALSE back when the
    // result is a tooth's first LB, which may lie before offsetInLbs.
    if (!*pbIsFine || !drl_FineOn(pDrl)) {
        *pbIsFine = FALSE;
        return drl_GetLbaFromBit(pDrl, bit, 0);
    }
    FineDrl *pFine = &pDrl->FineGranularityDrl;
    // Held while the object is read: a reset may free and reuse it meanwhile.
    MosFastlockGuard guard(&pFine->fDrlFastLock);
    ToothDirtyBitArray *pObj = nullptr;
    if (!fineDrl_GetToothArrayByIndex(pFine, &pObj, bit)) {
        *pbIsFine = FALSE;
        return drl_GetLbaFromBit(pDrl, bit, 0);
    }
    MOS_ASSERT_DESC(bit == first, "fine object on a later tooth of the range");
    *pbConsideredAllDirty = fineDrl_IsConsideredAllDirty(pFine, pObj);
    // Clips the size to what drl_calcFirstLastFineBits accepts. The clipped range still starts at
    // offsetInLbs and might end before a later tooth, which is why the found tooth has to be the
    // first one.
    UINT32 maxSize = (UINT32)tgtInitParam_G.phyDevDirtyGranularityInLbs;
    UINT32 firstFine = 0;
    UINT32 lastFine = 0;
    drl_calcFirstLastFineBits(pDrl, offsetInLbs, sizeInLbs < maxSize ? sizeInLbs : maxSize, bit, &firstFine,
                              &lastFine);
    UINT32 fineBit;
    if (*pbConsideredAllDirty && bReturnCurrentOffsetIfAllDirty) {
        // Skips the search and answers with the granule holding offsetInLbs. The LB is that
        // granule's start: at fine granularity 8, relative LB 203 falls in granule 25 and gives
        // 200.
        fineBit = firstFine;
    } else {
        fineBit = fineDrl_FindNextSetBit(pObj, firstFine, lastFine - firstFine + 1);
        if (fineBit == BITS__BIT_NUM_INVALID) {
            return DRL__NO_DIRTY_LB;
        }
    }
    return drl_GetLbaFromBit(pDrl, bit, fineBit);
}

// The result is the first LB of the last dirty granule, or of the last dirty tooth when fine logs
// are off, not the last dirty LB itself.
UINT64 drl_FindLastDirtyLb(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    UINT32 bit = bitmap_FindLastSetBit(&pDrl->bm, first, last - first + 1);
    if (bit == BITS__BIT_NUM_INVALID) {
        return DRL__NO_DIRTY_LB;
    }
    if (!drl_FineOn(pDrl)) {
        return drl_GetLbaFromBit(pDrl, bit, 0);
    }
    FineDrl *pFine = &pDrl->FineGranularityDrl;
    MosFastlockGuard guard(&pFine->fDrlFastLock);
    ToothDirtyBitArray *pObj = nullptr;
    const BOOL bObj = fineDrl_GetToothArrayByIndex(pFine, &pObj, bit);
    UINT32 firstFine = 0;
    UINT32 lastFine = 0;
    // Worked out before the object is tested, because the answer for a wholly dirty tooth needs
    // lastFine too. With fine logs on, sizeInLbs is therefore bound by the limit asserted in that
    // call.
    drl_calcFirstLastFineBits(pDrl, offsetInLbs, sizeInLbs, bit, &firstFine, &lastFine);
    if (!bObj) {
        // Dirty as a whole: the range's own last fine granule. The tooth's
        // first LB would lie before a range that starts inside the tooth,
        // and a range sized up to it would come out empty or negative.
        return drl_GetLbaFromBit(pDrl, bit, lastFine);
    }
    UINT32 fineBit = fineDrl_FindLastSetBit(pObj, firstFine, lastFine - firstFine + 1);
    if (fineBit == BITS__BIT_NUM_INVALID) {
        return DRL__NO_DIRTY_LB;
    }
    return drl_GetLbaFromBit(pDrl, bit, fineBit);
}

UINT64 drl_FindLastConsecutiveDirtyLb(Drl *pDrlRebuild, Drl *pDrlActive, BOOL bCheckBoth, UINT64 offsetInLbs,
                                      UINT32 sizeInLbs)
{
    // One tooth number and one granule range are applied to both logs, so their geometry must be
    // identical.
    MOS_ASSERT(pDrlRebuild->granularity == pDrlActive->granularity);
    MOS_ASSERT(pDrlRebuild->protectedOffsetInLbs == pDrlActive->protectedOffsetInLbs);
    MOS_ASSERT(pDrlRebuild->FineGranularityDrl.granularity == pDrlActive->FineGranularityDrl.granularity);
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrlRebuild, offsetInLbs, sizeInLbs, &first, &last);
    MOS_ASSERT_DESC(first == last, "consecutive search across teeth");
    if (!drl_FineOn(pDrlRebuild)) {
        // Without fine detail there is no run to measure, and the start of the range is returned
        // unchanged.
        return offsetInLbs;
    }
    FineDrl *pActive = &pDrlActive->FineGranularityDrl;
    FineDrl *pRebuild = &pDrlRebuild->FineGranularityDrl;
    // The active log's lock before the rebuild log's.
    if (bCheckBoth) {
        mosFastlock_Acquire(&pActive->fDrlFastLock);
    }
    mosFastlock_Acquire(&pRebuild->fDrlFastLock);
    ToothDirtyBitArray *pObjRebuild = nullptr;
    ToothDirtyBitArray *pObjActive = nullptr;
    (void)fineDrl_GetToothArrayByIndex(pRebuild, &pObjRebuild, first);
    // With bCheckBoth FALSE the active log is neither locked nor read, and its object stays null.
    if (bCheckBoth) {
        (void)fineDrl_GetToothArrayByIndex(pActive, &pObjActive, first);
    }
    UINT64 result = offsetInLbs;
    // One object is enough for the search; the other may be passed as null. With neither, the
    // result stays offsetInLbs.
    if (pObjRebuild != nullptr || pObjActive != nullptr) {
        UINT32 firstFine = 0;
        UINT32 lastFine = 0;
        drl_calcFirstLastFineBits(pDrlRebuild, offsetInLbs, sizeInLbs, first, &firstFine, &lastFine);
        result = drl_GetLbaFromBit(pDrlRebuild, first,
                                   fineDrl_FindLastConsSetBit(pObjRebuild, pObjActive, firstFine, lastFine));
    }
    // Released only after the search, which reads the objects' bits directly.
    mosFastlock_Release(&pRebuild->fDrlFastLock);
    if (bCheckBoth) {
        mosFastlock_Release(&pActive->fDrlFastLock);
    }
    return result;
}

// ---- Coarse tests and bitmap operations ---------------------------------------------------

BOOL drl_IsClean(Drl *pDrl, UINT64 offsetInLbs)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, 1, &first, &last);
    // Reads the durable bits, so a change still waiting for its device write does not show here.
    return !bitmap_IsBitSet(&pDrl->bm, first);
}

BOOL drl_IsAllClean(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    return bitmap_IsAllReset(&pDrl->bm, first, last - first + 1);
}

BOOL drl_IsAllDirty(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    return bitmap_IsAllSet(&pDrl->bm, first, last - first + 1);
}

// The first tooth of the range must fall on a byte boundary of the bitmap, as bitmap_SetBits
// requires. Only tooth bits are merged; drl_SetFineBits carries the fine detail.
BOOL drl_SetBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, const UINT8 *pSrcBuf)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    return bitmap_SetBits(&pDrl->bm, first, last - first + 1, pSrcBuf);
}

void drl_ReadBits(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT8 *pDstBuf)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    bitmap_ReadBits(&pDrl->bm, first, last - first + 1, pDstBuf);
}

BOOL drl_Flush(Drl *pDrl, BOOL bLock)
{
    return bitmap_Flush(&pDrl->bm, bLock);
}

// A caller that already holds this lock passes bLock FALSE to drl_Flush and drl_ResetDirty.
// drl_SetDirty has no such choice and takes the lock shared itself.
void drl_Lock(Drl *pDrl, BOOL bWrite)
{
    bitmap_Lock(&pDrl->bm, bWrite);
}

void drl_Unlock(Drl *pDrl, BOOL bWrite)
{
    bitmap_Unlock(&pDrl->bm, bWrite);
}

void drl_MoveToSharedMem(Drl *pDrl, UINT64 devId, UINT32 index)
{
    bitmap_MoveToSharedMem(&pDrl->bm, devId, index);
}

BOOL drl_MoveToDisk(Drl *pDrl, UINT64 devId, UINT32 index, File *pFile)
{
    return bitmap_MoveToDisk(&pDrl->bm, devId, index, pFile);
}

void drl_DestroyShm(Drl *pDrl)
{
    bitmap_DestroyShm(&pDrl->bm);
}

// Copies one tooth's fine state, key being the tooth number. A set fallback bit marks the whole
// tooth in the destination, an object has its bits copied, and with neither the destination is
// left alone. The source may change between the two steps, so the destination receives a snapshot.
void drl_CopyFineBits(Drl *pDrlSrc, Drl *pDrlDest, UINT32 key, UINT32 fineDrlNumBits)
{
    if (!drl_FineOn(pDrlSrc) || !drl_FineOn(pDrlDest)) {
        return;
    }
    MOS_ASSERT(fineDrlNumBits <= FINE_DRL__MAX_BITS_IN_TOOTH);
    // The source state is copied out under the source's lock and applied
    // under the destination's, so the two logs' locks are never nested here.
    UINT8 srcBits[FINE_DRL__MAX_BITS_IN_TOOTH / 8];
    BOOL bFallback = FALSE;
    BOOL bHasObj = FALSE;
    {
        FineDrl *pSrc = &pDrlSrc->FineGranularityDrl;
        MosFastlockGuard guard(&pSrc->fDrlFastLock);
        bFallback = fineDrl_CheckFallBackSetBit(pSrc, key);
        ToothDirtyBitArray *pObj = nullptr;
        // The object is looked up only without the fallback bit, which takes precedence over it.
        if (!bFallback && fineDrl_GetToothArrayByIndex(pSrc, &pObj, key)) {
            memcpy(srcBits, pObj->bitArray, pSrc->numOfBytesInTooth);
            bHasObj = TRUE;
        }
    }
    if (bFallback) {
        fineDrl_CopyBits(nullptr, &pDrlDest->FineGranularityDrl, key, fineDrlNumBits, TRUE);
    } else if (bHasObj) {
        fineDrl_CopyBits(srcBits, &pDrlDest->FineGranularityDrl, key, fineDrlNumBits, FALSE);
    }
}

// Returns FALSE with fine logs off and leaves both outputs unwritten. Otherwise pBits is filled
// only when *pbAllSet comes back FALSE, and needs room for numOfBytesInTooth bytes. A tooth
// without an object is reported as all set here, whereas drl_CopyFineBits copies nothing for it.
BOOL drl_CopyFineDrlArray(Drl *pDrl, UINT32 key, UINT8 *pBits, BOOL *pbAllSet)
{
    if (!drl_FineOn(pDrl)) {
        return FALSE;
    }
    FineDrl *pFine = &pDrl->FineGranularityDrl;
    MosFastlockGuard guard(&pFine->fDrlFastLock);
    ToothDirtyBitArray *pObj = nullptr;
    *pbAllSet = fineDrl_CheckFallBackSetBit(pFine, key) || !fineDrl_GetToothArrayByIndex(pFine, &pObj, key);
    if (!*pbAllSet) {
        memcpy(pBits, pObj->bitArray, pFine->numOfBytesInTooth);
    }
    return TRUE;
}

void drl_SetFineBits(Drl *pDrl, UINT32 key, const UINT8 *pBits)
{
    if (drl_FineOn(pDrl)) {
        // A null pBits marks the whole tooth, which is how a caller passes on an all-set answer
        // from drl_CopyFineDrlArray.
        fineDrl_CopyBits(pBits, &pDrl->FineGranularityDrl, key, drl_GetFineDrlNumBits(pDrl), pBits == nullptr);
    }
}

BOOL drl_IsFineOn(const Drl *pDrl)
{
    return drl_FineOn(pDrl);
}

void drl_Print(Drl *pDrl, UINT64 offsetInLbs, UINT32 sizeInLbs, FILE *pFile)
{
    UINT32 first = 0;
    UINT32 last = 0;
    drl_calcFirstLastBits(pDrl, offsetInLbs, sizeInLbs, &first, &last);
    bitmap_Print(&pDrl->bm, first, last - first + 1, pFile);
}

void drl_PrintAll(Drl *pDrl, FILE *pFile)
{
    // Prints the rounded-up bit count, so bits past the last protected tooth can appear too.
    bitmap_Print(&pDrl->bm, 0, drl_NumOfBits(pDrl), pFile);
}
