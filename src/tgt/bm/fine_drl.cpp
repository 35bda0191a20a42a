/*
 * Records which part of a dirty tooth was written, either as one fallback bit for the whole tooth
 * or as a pooled object with a bit per fine granule, found through a hash on the coarse bit.
 * fineDrl_SetDirty cuts a write at tooth borders and fineDrl_SetDirtyInternal picks the form for
 * each piece; fineDrl_CopyBits merges a tooth's state from another source. Objects return to the
 * pool with their bits zeroed, because taking one does not clear them. setBitsCounter must follow
 * each bit change exactly, since release and the clean and threshold tests read it instead of the
 * bits.
 */
#include "bm/fine_drl.h"

#include <cstring>

#include "bm/bits.h"
#include "mos_assert.h"
#include "mos_bit.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define FINE_DRL__LOCK_CLASS ((MosContentionId)3431)
#define FINE_DRL__HASH_LOCK_CLASS ((MosContentionId)3432)

static UINT32 fineDrl_LargestPowerOf2(UINT32 n)
{
    // Zero has no set bit, so there would be no power of two to return.
    MOS_ASSERT(n != 0);
    return 1u << (31u - mosBit_MsbSetBitOfUINT32(n));
}

static UINT64 fineDrl_ObjectsBytes(UINT32 numOfTeeth)
{
    return (UINT64)numOfTeeth * sizeof(ToothDirtyBitArray);
}

static UINT64 fineDrl_ObjectBitsBytes(const FineDrl *pFDrl, UINT32 numOfTeeth)
{
    // Both factors are 32-bit, so the cast widens the product before it can wrap. fineDrl_Destroy
    // computes the size again from the same fields and must get the same result.
    return (UINT64)numOfTeeth * pFDrl->numOfBytesInTooth;
}

// Appends at the tail, so released objects are reused oldest first. The object must already be out
// of the hash and have all its bits clear.
static void fineDrl_FreePush(FineDrl *pFDrl, ToothDirtyBitArray *pObj)
{
    pObj->pNextFree = nullptr;
    if (pFDrl->freeObjects.pLast == nullptr) {
        pFDrl->freeObjects.pFirst = pObj;
    } else {
        pFDrl->freeObjects.pLast->pNextFree = pObj;
    }
    pFDrl->freeObjects.pLast = pObj;
}

static ToothDirtyBitArray *fineDrl_FreePop(FineDrl *pFDrl)
{
    // Objects never used yet come first, in index order, as if they had
    // been queued at start: only the ones taken are ever touched, so a
    // device's bring-up faults in none of the pool's pages.
    if (pFDrl->numOfObjectsTaken < pFDrl->numOfSupportedTeeth) {
        // The index only grows, so each object passes here once and keeps its slice of pObjectBits
        // for good. With 32 bytes per tooth, object 3 owns bytes 96 to 127.
        const UINT32 i = pFDrl->numOfObjectsTaken++;
        ToothDirtyBitArray *pNew = &pFDrl->pObjects[i];
        pNew->bitArray = &pFDrl->pObjectBits[(UINT64)i * pFDrl->numOfBytesInTooth];
        return pNew;
    }
    ToothDirtyBitArray *pObj = pFDrl->freeObjects.pFirst;
    if (pObj != nullptr) {
        pFDrl->freeObjects.pFirst = pObj->pNextFree;
        // When the last object leaves, pLast must be cleared too, or the next push would link
        // behind an object that is in use and pFirst would stay null.
        if (pFDrl->freeObjects.pFirst == nullptr) {
            pFDrl->freeObjects.pLast = nullptr;
        }
        pObj->pNextFree = nullptr;
    }
    return pObj;
}

void fineDrl_init(FineDrl *pFDrl, UINT32 drlGranularity, UINT32 sizeOfMemoryInMb, UINT32 fineGranularity,
                  UINT32 numOfDrlBits, const UINT8 *pFallBackInit)
{
    memset(pFDrl, 0, sizeof(*pFDrl));
    // The fine bits of a tooth must fill whole bytes. A tooth of 2048 LBs with fine granules of 8
    // LBs gives 2048 / 64 = 32 bytes, which is 256 bits and just fits the maximum.
    MOS_ASSERT(fineGranularity != 0 && drlGranularity % (fineGranularity * 8) == 0);
    pFDrl->granularity = fineGranularity;
    pFDrl->numOfBytesInTooth = drlGranularity / (fineGranularity * 8);
    MOS_ASSERT(pFDrl->numOfBytesInTooth * 8 <= FINE_DRL__MAX_BITS_IN_TOOTH);
    // The product is taken in 64 bits because 4096 MB would already wrap a 32-bit one. With 1 MB
    // and 32 bytes per tooth, 1048576 / (32 + 64) gives 10922 objects.
    UINT32 numOfTeeth =
        (UINT32)((UINT64)sizeOfMemoryInMb * 1048576 / (pFDrl->numOfBytesInTooth + FINE_DRL__OBJECT_OVERHEAD_BYTES));
    MOS_ASSERT(numOfTeeth != 0);
    mosFastlock_Create(&pFDrl->fDrlFastLock, FINE_DRL__LOCK_CLASS);
    // Every use of the hash is under fDrlFastLock.
    BOOL bHash = mosHash_CreateOwnerSerialised(&pFDrl->markedTeeth, fineDrl_LargestPowerOf2(numOfTeeth),
                                               MOS_HASHING_METHOD__MODULO, 0, nullptr, nullptr,
                                               FINE_DRL__HASH_LOCK_CLASS);
    MOS_ASSERT_DESC(bHash, "cannot create the fine dirty-region hash");
    // Zero from mappings of their own: the pool's pages are touched only as
    // objects are first taken (fineDrl_FreePop), not at every bring-up.
    pFDrl->pObjects = (ToothDirtyBitArray *)mos_AllocZeroedPagesOrPanic(fineDrl_ObjectsBytes(numOfTeeth));
    pFDrl->pObjectBits = (UINT8 *)mos_AllocZeroedPagesOrPanic(fineDrl_ObjectBitsBytes(pFDrl, numOfTeeth));
    // Rounded up to whole bytes, so 13 bits take 2 bytes, and pFallBackInit must be readable for
    // that rounded length.
    UINT32 fallBackBytes = (numOfDrlBits + 7) / 8;
    pFDrl->fallBackBitArray = (UINT8 *)MOS_MEM_CALLOC(fallBackBytes);
    MOS_ASSERT(pFDrl->fallBackBitArray != nullptr);
    memcpy(pFDrl->fallBackBitArray, pFallBackInit, fallBackBytes);
    pFDrl->numOfBitsInFallBack = numOfDrlBits;
    pFDrl->numOfSupportedTeeth = numOfTeeth;
}

void fineDrl_Destroy(FineDrl *pFDrl)
{
    // A zeroed log that was never set up, or one already destroyed, has no objects and leaves
    // here.
    if (pFDrl->numOfSupportedTeeth == 0) {
        return;
    }
    mosHash_Clear(&pFDrl->markedTeeth);
    mosHash_Delete(&pFDrl->markedTeeth);
    // Both sizes are derived from fields of the log, so the final memset has to stay behind these
    // calls.
    mos_FreeZeroedPages(pFDrl->pObjects, fineDrl_ObjectsBytes(pFDrl->numOfSupportedTeeth));
    mos_FreeZeroedPages(pFDrl->pObjectBits, fineDrl_ObjectBitsBytes(pFDrl, pFDrl->numOfSupportedTeeth));
    mos_MemFree(pFDrl->fallBackBitArray);
    mosFastlock_Destroy(&pFDrl->fDrlFastLock);
    memset(pFDrl, 0, sizeof(*pFDrl));
}

BOOL fineDrl_GetToothArrayByIndex(FineDrl *pFDrl, ToothDirtyBitArray **ppToothDirtyBitArray, UINT32 key)
{
    // The record is embedded in the object, so the object's address is found by stepping back from
    // it. The pointer holds only as long as the lock does, because a release can hand the object
    // to another tooth.
    MosHash_Record *pRec = mosHash_GetRecordByKey(&pFDrl->markedTeeth, key, 0, nullptr);
    if (pRec == nullptr) {
        *ppToothDirtyBitArray = nullptr;
        return FALSE;
    }
    *ppToothDirtyBitArray = MOS_START_OF_STRUCT(pRec, ToothDirtyBitArray, hashRecord);
    return TRUE;
}

// Does not look for an object already hashed under key; the callers in this file do that lookup
// first, so that a tooth never gets two.
BOOL fineDrl_AllocateNewObject(FineDrl *pFDrl, ToothDirtyBitArray **ppToothDirtyBitArray, UINT32 key)
{
    ToothDirtyBitArray *pObj = fineDrl_FreePop(pFDrl);
    if (pObj == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "freeObjects list is empty\n");
        __atomic_add_fetch(&pFDrl->failedTeethAllocs, 1, __ATOMIC_RELAXED);
        // The bit sticks: later writes to this tooth stop at it even when objects are free again,
        // until fineDrl_ResetFallBackArrayBit clears it.
        fineDrl_SetFallBackArrayBit(pFDrl, key);
        *ppToothDirtyBitArray = nullptr;
        return FALSE;
    }
    pObj->key = key;
    // Matches the bits, which are zero both in a fresh object and in a released one.
    pObj->setBitsCounter = 0;
    mosHash_Add(&pFDrl->markedTeeth, &pObj->hashRecord, key, 0);
    __atomic_add_fetch(&pFDrl->succsefullTeethAllocs, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pFDrl->currentTeethAllocs, 1, __ATOMIC_RELAXED);
    *ppToothDirtyBitArray = pObj;
    return TRUE;
}

BOOL fineDrl_ReleaseObject(FineDrl *pFDrl, ToothDirtyBitArray *pToothDirtyBitArray)
{
    // The counter stands in for a scan of the bits, so an object that is already clean skips the
    // memset.
    if (pToothDirtyBitArray->setBitsCounter != 0) {
        memset(pToothDirtyBitArray->bitArray, 0, pFDrl->numOfBytesInTooth);
        pToothDirtyBitArray->setBitsCounter = 0;
    }
    // The record is looked up by the stored key, so key must not change while the object is
    // hashed. Removal comes before the push, or a pooled object could still be found under its old
    // tooth.
    BOOL bFound =
        mosHash_DeleteRecordByKeyAndPtr(&pFDrl->markedTeeth, pToothDirtyBitArray->key, &pToothDirtyBitArray->hashRecord);
    MOS_ASSERT_DESC(bFound, "released fine object not in the hash");
    fineDrl_FreePush(pFDrl, pToothDirtyBitArray);
    __atomic_sub_fetch(&pFDrl->currentTeethAllocs, 1, __ATOMIC_RELAXED);
    return TRUE;
}

BOOL fineDrl_ChangeDirty(FineDrl *pFDrl, ToothDirtyBitArray *pToothDirtyBitArray, UINT32 offsetInToothLbs,
                         UINT32 sizeInLbs, BOOL bSet)
{
    MOS_ASSERT(sizeInLbs != 0);
    // Both ends take in the whole granule they touch, for setting and clearing alike. With
    // granules of 8 LBs, offset 12 and size 10 give first bit 12 / 8 = 1 and last bit 21 / 8 = 2.
    UINT32 firstBit = offsetInToothLbs / pFDrl->granularity;
    UINT32 lastBit = (offsetInToothLbs + sizeInLbs - 1) / pFDrl->granularity;
    MOS_ASSERT(lastBit < pFDrl->numOfBytesInTooth * 8);
    UINT32 changed = bits_ChangeBits(pToothDirtyBitArray->bitArray, firstBit, lastBit - firstBit + 1, bSet);
    // Only bits that really changed are counted, so marking the same range twice leaves the
    // counter as it was. The sum is signed so that the assertion can catch a drop below zero.
    INT32 counter = (INT32)pToothDirtyBitArray->setBitsCounter + (bSet ? (INT32)changed : -(INT32)changed);
    MOS_ASSERT(counter >= 0 && counter <= FINE_DRL__MAX_BITS_IN_TOOTH);
    pToothDirtyBitArray->setBitsCounter = (UINT16)counter;
    return TRUE;
}

void fineDrl_SetDirtyInternal(FineDrl *pFDrl, UINT32 index, UINT32 offsetInToothLbs, UINT32 sizeInLbs,
                              UINT32 normalGrn)
{
    MOS_ASSERT(offsetInToothLbs + sizeInLbs <= normalGrn);
    // The whole tooth is dirty already, so a finer record would add nothing and would use up an
    // object.
    if (fineDrl_CheckFallBackSetBit(pFDrl, index)) {
        return;
    }
    // Only a single piece of full tooth size counts as whole. Partial writes that together fill
    // the tooth keep their object, with all its bits set.
    BOOL bWholeTooth = sizeInLbs == normalGrn;
    ToothDirtyBitArray *pObj = nullptr;
    if (fineDrl_GetToothArrayByIndex(pFDrl, &pObj, index)) {
        if (bWholeTooth) {
            // The fallback bit takes over from the object, which goes back to the pool for another
            // tooth.
            fineDrl_SetFallBackArrayBit(pFDrl, index);
            (void)fineDrl_ReleaseObject(pFDrl, pObj);
        } else {
            (void)fineDrl_ChangeDirty(pFDrl, pObj, offsetInToothLbs, sizeInLbs, TRUE);
        }
        return;
    }
    if (bWholeTooth) {
        fineDrl_SetFallBackArrayBit(pFDrl, index);
        return;
    }
    // A failed allocation has made the tooth whole-tooth dirty already.
    if (fineDrl_AllocateNewObject(pFDrl, &pObj, index)) {
        (void)fineDrl_ChangeDirty(pFDrl, pObj, offsetInToothLbs, sizeInLbs, TRUE);
    }
}

void fineDrl_SetDirty(FineDrl *pFDrl, UINT32 firstBit, UINT32 lastBit, UINT32 offsetInToothLbs, UINT32 sizeInLbs,
                      UINT32 normalGrn)
{
    // offsetInToothLbs counts from the start of tooth firstBit and must be below normalGrn. With
    // teeth of 2048 LBs, offset 2000 and size 100 give (2000 + 100 + 2047) / 2048 = 2 teeth, with
    // parts of 48 and 52 LBs.
    UINT32 numOfTeeth = (offsetInToothLbs + sizeInLbs + normalGrn - 1) / normalGrn;
    MOS_ASSERT(numOfTeeth == lastBit - firstBit + 1);
    UINT32 left = sizeInLbs;
    UINT32 offset = offsetInToothLbs;
    for (UINT32 bit = firstBit; bit <= lastBit; bit++) {
        UINT32 part = left < normalGrn - offset ? left : normalGrn - offset;
        fineDrl_SetDirtyInternal(pFDrl, bit, offset, part, normalGrn);
        left -= part;
        offset = 0;
    }
}

void fineDrl_CopyBits(const UINT8 *pSrcBits, FineDrl *pFDrlDest, UINT32 key, UINT32 fineDrlNumBits,
                      BOOL bRemoteFallback)
{
    MosFastlockGuard guard(&pFDrlDest->fDrlFastLock);
    ToothDirtyBitArray *pObj = nullptr;
    BOOL bHasObj = fineDrl_GetToothArrayByIndex(pFDrlDest, &pObj, key);
    // pSrcBits is not read on this path and may be null. Any object here is released first, as the
    // fallback bit covers all that it recorded.
    if (bRemoteFallback) {
        if (bHasObj) {
            (void)fineDrl_ReleaseObject(pFDrlDest, pObj);
        }
        fineDrl_SetFallBackArrayBit(pFDrlDest, key);
        return;
    }
    MOS_ASSERT(pSrcBits != nullptr);
    if (fineDrl_CheckFallBackSetBit(pFDrlDest, key)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED,
                  "Fallback bit is set in destination and not in source, won't copy fine bits in index %d\n",
                  (int)key);
        return;
    }
    // Nothing is lost on failure, because the allocation has set the tooth's fallback bit, which
    // covers the source bits as well.
    if (!bHasObj && !fineDrl_AllocateNewObject(pFDrlDest, &pObj, key)) {
        return;
    }
    // ORing keeps what is already dirty here, and only newly set bits count: with 10 bits set and
    // 6 in the source, 4 of them shared, the counter becomes 12.
    UINT32 newlySet = bit_OrBits(pObj->bitArray, pSrcBits, 0, fineDrlNumBits);
    MOS_ASSERT(pObj->setBitsCounter + newlySet <= FINE_DRL__MAX_BITS_IN_TOOTH);
    pObj->setBitsCounter = (UINT16)(pObj->setBitsCounter + newlySet);
}

// Touches the bit alone; a caller whose tooth has a fine object must release that object itself.
void fineDrl_SetFallBackArrayBit(FineDrl *pFDrl, UINT32 bitNum)
{
    // The bound is the exact number of coarse bits, not the rounded bytes: with 13 bits, bit 13 is
    // refused although its byte exists.
    MOS_ASSERT(bitNum < pFDrl->numOfBitsInFallBack);
    (void)bits_SetBit(pFDrl->fallBackBitArray, bitNum);
}

void fineDrl_ResetFallBackArrayBit(FineDrl *pFDrl, UINT32 bitNum)
{
    MOS_ASSERT(bitNum < pFDrl->numOfBitsInFallBack);
    (void)bits_ResetBit(pFDrl->fallBackBitArray, bitNum);
}

BOOL fineDrl_CheckFallBackSetBit(FineDrl *pFDrl, UINT32 bitNum)
{
    MOS_ASSERT(bitNum < pFDrl->numOfBitsInFallBack);
    return bits_IsBitSet(pFDrl->fallBackBitArray, bitNum);
}

UINT32 fineDrl_FindNextSetBit(const ToothDirtyBitArray *pToothDirtyBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    return bits_FindNextSetBit(pToothDirtyBitArray->bitArray, bitNum, numOfBits);
}

UINT32 fineDrl_FindLastSetBit(const ToothDirtyBitArray *pToothDirtyBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    return bits_FindLastSetBit(pToothDirtyBitArray->bitArray, bitNum, numOfBits);
}

static BOOL fineDrl_IsSetIn(const ToothDirtyBitArray *pObj, UINT32 bit)
{
    return pObj != nullptr && bits_IsBitSet(pObj->bitArray, bit);
}

// firstBit itself is not tested, so it is the answer when the next bit is clear in both objects.
// With bits 3 and 4 set in one object, 5 and 6 in the other, and a range of 3 to 10, the result is
// 6.
UINT32 fineDrl_FindLastConsSetBit(const ToothDirtyBitArray *pToothRebuild, const ToothDirtyBitArray *pToothActive,
                                  UINT32 firstBit, UINT32 lastBit)
{
    MOS_ASSERT(lastBit < FINE_DRL__MAX_BITS_IN_TOOTH);
    MOS_ASSERT(pToothRebuild != nullptr || pToothActive != nullptr);
    UINT32 bit = firstBit;
    while (bit < lastBit && (fineDrl_IsSetIn(pToothRebuild, bit + 1) || fineDrl_IsSetIn(pToothActive, bit + 1))) {
        bit++;
    }
    return bit;
}

UINT32 fineDrl_GetDirtyBitsThreshold(void)
{
    return (UINT32)tgtInitParam_G.fineDrlToothTooDirtyThreshold;
}

// Compares the counter without scanning bits. The configured threshold is read at each call, and a
// threshold of 0 would make even an empty object count as all dirty.
BOOL fineDrl_IsConsideredAllDirty(FineDrl *pFDrl, const ToothDirtyBitArray *pToothDirtyBitArray)
{
    (void)pFDrl;
    return pToothDirtyBitArray->setBitsCounter >= fineDrl_GetDirtyBitsThreshold();
}

// Clearing the last bit does not release an object, so a tooth can have an object and still be
// clean.
BOOL fineDrl_IsToothClean(const ToothDirtyBitArray *pToothDirtyBitArray)
{
    return pToothDirtyBitArray->setBitsCounter == 0;
}

UINT32 fineDrl_GetMarkedTeethNum(FineDrl *pFDrl)
{
    return mosHash_GetRecNum(&pFDrl->markedTeeth);
}

UINT32 fineDrl_GetFreeObjects(FineDrl *pFDrl)
{
    // Counts objects never taken as well as those queued after a release.
    return pFDrl->numOfSupportedTeeth - __atomic_load_n(&pFDrl->currentTeethAllocs, __ATOMIC_RELAXED);
}

UINT32 fineDrl_GetNumOfSupportedTeeth(FineDrl *pFDrl)
{
    return pFDrl->numOfSupportedTeeth;
}
