#include "bm/bitmap.h"

#include <cstring>

#include "bm/bits.h"
#include "mos_assert.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define BITMAP__FAST_LOCK_CLASS ((MosContentionId)3421)
#define BITMAP__COND_LOCK_CLASS ((MosContentionId)3422)

// The write unit in LBs, and in bits.
static UINT32 bitmap_UnitLbs(void)
{
    UINT64 unit = tgtInitParam_G.bmWriteSizeInLbs;
    MOS_ASSERT(unit >= 4 && unit <= 32 && unit % 2 == 0);
    return (UINT32)unit;
}

static UINT32 bitmap_UnitBits(void)
{
    return bitmap_UnitLbs() * BIT_ARRAY__BITS_PER_LB;
}

UINT64 bitmap_CalcDataSizeFor(UINT64 numOfBits, UINT32 unitLbs)
{
    MOS_ASSERT(unitLbs != 0);
    const UINT64 unitBits = (UINT64)unitLbs * BIT_ARRAY__BITS_PER_LB;
    return unitLbs * ((numOfBits + unitBits - 1) / unitBits);
}

UINT32 bitmap_CalcDataSize(UINT32 numOfBits)
{
    return (UINT32)bitmap_CalcDataSizeFor(numOfBits, bitmap_UnitLbs());
}

namespace {

// bitmapLock held shared for a scope (or nothing, for callers holding it).
class BitmapChangeLock {
public:
    explicit BitmapChangeLock(Bitmap *pBm) : pBm_(pBm)
    {
        if (pBm_ != nullptr) {
            mosUmtRWLock_AcquireReadLock(&pBm_->bitmapLock);
        }
    }
    ~BitmapChangeLock()
    {
        if (pBm_ != nullptr) {
            mosUmtRWLock_ReleaseReadLock(&pBm_->bitmapLock);
        }
    }
    BitmapChangeLock(const BitmapChangeLock &) = delete;
    BitmapChangeLock &operator=(const BitmapChangeLock &) = delete;

private:
    Bitmap *pBm_;
};

// The bits a batch changed, lowest to highest.
struct BitmapSpan {
    UINT32 lowBit = 0xFFFFFFFFu;
    UINT32 highBit = 0;
    BOOL bEmpty = TRUE;

    void Widen(UINT32 first, UINT32 last)
    {
        lowBit = first < lowBit ? first : lowBit;
        highBit = last > highBit ? last : highBit;
        bEmpty = FALSE;
    }
};

} // namespace

static BOOL bitmap_IsMemoryMode(const Bitmap *pBm)
{
    return pBm->pFile == nullptr;
}

// One device write of units [firstWriteUnit, +numOfUnits) from pBuf (their bytes).
static BOOL bitmap_WriteUnits(Bitmap *pBm, UINT8 *pBuf, UINT32 firstWriteUnit, UINT32 numOfUnits)
{
    if (pBm->pFile == nullptr) {
        return FALSE;
    }
    UINT32 unitLbs = bitmap_UnitLbs();
    Mos_RC rc = file_Write(pBm->pFile, pBuf, pBm->bmOffsetInLbs + (UINT64)firstWriteUnit * unitLbs,
                           numOfUnits * unitLbs, FILE_IO_TYPE__BM, 0, 0);
    return rc == MOS_RC__SUCCESS;
}

BOOL bitmap_HardenInternal(Bitmap *pBm, UINT32 firstWriteUnit, UINT32 numOfUnits)
{
    return bitmap_WriteUnits(pBm, pBm->bitArrayPend.pBmBuff + (UINT64)firstWriteUnit * bitmap_UnitLbs() * 512,
                             firstWriteUnit, numOfUnits);
}

BOOL bitmap_ReadInternal(Bitmap *pBm, UINT32 firstReadUnit, UINT32 numOfUnits)
{
    MOS_ASSERT(pBm->pFile != nullptr);
    MOS_ASSERT((UINT64)firstReadUnit + numOfUnits <= pBm->numOfDiskUnits);
    UINT32 unitLbs = bitmap_UnitLbs();
    UINT8 *pBuf = pBm->bitArrayMain.pBmBuff + (UINT64)firstReadUnit * unitLbs * 512;
    RdIoFlags flags = {};
    Mos_RC rc = file_Read(pBm->pFile, pBuf, nullptr, pBm->bmOffsetInLbs + (UINT64)firstReadUnit * unitLbs,
                          numOfUnits * unitLbs, FILE_IO_TYPE__BM, TRUE, 0, 0, flags);
    return rc == MOS_RC__SUCCESS;
}

void bitmap_CopyPendToMain(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_CopyBytesOfRange(&pBm->bitArrayMain, &pBm->bitArrayPend, bitNum, numOfBits);
}

void bitmap_CopyMainToPend(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_CopyBytesOfRange(&pBm->bitArrayPend, &pBm->bitArrayMain, bitNum, numOfBits);
}

// ---- Life ------------------------------------------------------------------------

// The initial device I/O: all units written, or read into the main bits and
// copied to the pending ones.
static Mos_RC bitmap_InitDevice(Bitmap *pBm, BOOL bWrite, BOOL bStartSet, UINT64 devId)
{
    BOOL bOk;
    if (bWrite && !bStartSet) {
        // All clear: a zero write skips what reads as zeros already (a
        // file's holes) instead of allocating it.
        WrZeIoFlags flags = {};
        bOk = file_WriteZero(pBm->pFile, pBm->bmOffsetInLbs, (UINT64)pBm->numOfDiskUnits * bitmap_UnitLbs(),
                             FILE_IO_TYPE__BM, flags) == MOS_RC__SUCCESS;
    } else if (bWrite) {
        bOk = bitmap_HardenInternal(pBm, 0, pBm->numOfDiskUnits);
    } else {
        bOk = bitmap_ReadInternal(pBm, 0, pBm->numOfDiskUnits);
        if (bOk) {
            bitmap_CopyMainToPend(pBm, 0, pBm->bitArrayMain.numOfBits);
        }
    }
    if (bOk) {
        bitArray_CopyBytesOfRange(&pBm->bitArrayDisk, &pBm->bitArrayPend, 0, pBm->bitArrayPend.numOfBits);
    }
    if (!bOk) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH,
                  "Unable to perform %s IO for bit map on deviceID: %lx device name: %s\n", bWrite ? "write" : "read",
                  (unsigned long)devId, file_GetPath(pBm->pFile));
        return MOS_RC__TGT_ADD_DEV_IO_ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC bitmap_Init(Bitmap *pBm, UINT32 numOfBits, UINT64 bmOffsetInLbs, File *pFile, TgtBwc *pBmWrites,
                   TgtBwc *pBmUnified, BOOL bWrite, BOOL bStartSet, UINT64 devId, UINT32 index)
{
    memset(pBm, 0, sizeof(*pBm));
    UINT32 diskLbs = bitmap_CalcDataSize(numOfBits);
    UINT64 roundedBits = (UINT64)diskLbs * BIT_ARRAY__BITS_PER_LB;
    MOS_ASSERT(roundedBits != 0 && roundedBits <= 0xFFFFFFFFULL);
    numOfBits = (UINT32)roundedBits;
    pBm->pFile = pFile;
    pBm->bmOffsetInLbs = bmOffsetInLbs;
    pBm->bmBwc.pBmWrites = pBmWrites;
    pBm->bmBwc.pBmUnified = pBmUnified;
    pBm->numOfDiskUnits = (diskLbs + bitmap_UnitLbs() - 1) / bitmap_UnitLbs();
    (void)bitArray_Init(&pBm->bitArrayPend, numOfBits, bStartSet, bWrite, pFile == nullptr, devId, index,
                        BITMAP__SHM_TYPE_PEND);
    if (pFile != nullptr) {
        (void)bitArray_Init(&pBm->bitArrayMain, numOfBits, bStartSet, bWrite, FALSE, devId, index,
                            BITMAP__SHM_TYPE_MAIN);
        (void)bitArray_Init(&pBm->bitArrayDisk, numOfBits, FALSE, TRUE, FALSE, devId, index, BITMAP__SHM_TYPE_MAIN);
    } else {
        pBm->bitArrayMain = pBm->bitArrayPend;
    }
    mosFastlock_Create(&pBm->bmFastLock, BITMAP__FAST_LOCK_CLASS);
    mosFastlock_Create(&pBm->condFastLock, BITMAP__COND_LOCK_CLASS);
    mosUmtCond_Init(&pBm->cond[0]);
    mosUmtCond_Init(&pBm->cond[1]);
    mosUmtRWLock_Init(&pBm->bitmapLock);
    pBm->pCond = &pBm->cond[0];
    pBm->bFirst = TRUE;
    if (pFile == nullptr) {
        return MOS_RC__SUCCESS;
    }
    return bitmap_InitDevice(pBm, bWrite, bStartSet, devId);
}

static void bitmap_Release(Bitmap *pBm, BOOL bRemoveShm)
{
    if (!bitmap_IsMemoryMode(pBm)) {
        bitArray_Destroy(&pBm->bitArrayMain, FALSE);
    }
    bitArray_Destroy(&pBm->bitArrayDisk, FALSE);
    bitArray_Destroy(&pBm->bitArrayPend, bRemoveShm);
    mosUmtRWLock_Destroy(&pBm->bitmapLock);
    mosUmtCond_Destroy(&pBm->cond[0]);
    mosUmtCond_Destroy(&pBm->cond[1]);
    mosFastlock_Destroy(&pBm->condFastLock);
    mosFastlock_Destroy(&pBm->bmFastLock);
    memset(pBm, 0, sizeof(*pBm));
}

void bitmap_Destroy(Bitmap *pBm)
{
    bitmap_Release(pBm, TRUE);
}

void bitmap_Close(Bitmap *pBm)
{
    bitmap_Release(pBm, FALSE);
}

// ---- Changes ------------------------------------------------------------------------

// A change without hardening (or in memory mode): the pending bits, and the
// main bits as well when they differ.
static void bitmap_ChangeInMemory(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, BOOL bSet, const UINT8 *pSrcBuf)
{
    MOS_ASSERT(numOfBits != 0);
    MosFastlockGuard guard(&pBm->bmFastLock);
    UINT32 changed;
    if (pSrcBuf != nullptr) {
        MOS_ASSERT(bSet);
        (void)bitArray_SetBits(&pBm->bitArrayPend, bitNum, numOfBits, pSrcBuf);
        changed = 1;
    } else {
        changed = bitArray_ChangeBits(&pBm->bitArrayPend, bitNum, numOfBits, bSet);
    }
    if (changed != 0 && !bitmap_IsMemoryMode(pBm)) {
        bitmap_CopyPendToMain(pBm, bitNum, numOfBits);
    }
}

// Whether a request of the batch only clears bits.
static BOOL bitmap_TrnsClears(const BmTrns *pTrns)
{
    return pTrns->numOfBits != 0 && pTrns->pSrcBuf == nullptr && !pTrns->bSet;
}

// Applies one request of the batch to the pending bits, widening the span by
// what it changed.
static void bitmap_ApplyTrns(Bitmap *pBm, const BmTrns *pTrns, BitmapSpan *pSpan)
{
    BitArray *pPend = &pBm->bitArrayPend;
    if (pTrns->numOfBits == 0) {
        pSpan->Widen(0, pPend->numOfBits - 1);
        return;
    }
    UINT32 last = pTrns->bitNum + pTrns->numOfBits - 1;
    if (pTrns->pSrcBuf != nullptr) {
        MOS_ASSERT(pTrns->bSet);
        (void)bitArray_SetBits(pPend, pTrns->bitNum, pTrns->numOfBits, pTrns->pSrcBuf);
        pSpan->Widen(pTrns->bitNum, last);
        return;
    }
    const UINT32 changed = bitArray_ChangeBits(pPend, pTrns->bitNum, pTrns->numOfBits, pTrns->bSet);
    if (!pTrns->bSet) {
        if (changed != 0) {
            pSpan->Widen(pTrns->bitNum, last);
        }
        return;
    }
    // A set is durable once the device holds its bits, whatever the pending
    // array said before: bits set there without hardening are not on the
    // device yet, and bits cleared there without hardening still are.
    if (!bitArray_IsAllSet(&pBm->bitArrayDisk, pTrns->bitNum, pTrns->numOfBits)) {
        pSpan->Widen(pTrns->bitNum, last);
    } else if (changed != 0) {
        bitmap_CopyPendToMain(pBm, pTrns->bitNum, pTrns->numOfBits);
    }
}

// Applies the batch: every clear first, then every set. A caller told that
// its set is durable must find its bits set on the device, whatever a clear
// of the same bits in the same batch asked for; a clear that loses only
// leaves a region marked dirty a while longer.
static BitmapSpan bitmap_ApplyBatch(Bitmap *pBm, BmTrns *pBatch)
{
    BitmapSpan span;
    MosFastlockGuard guard(&pBm->bmFastLock);
    for (BmTrns *pTrns = pBatch; pTrns != nullptr; pTrns = pTrns->pNext) {
        if (bitmap_TrnsClears(pTrns)) {
            bitmap_ApplyTrns(pBm, pTrns, &span);
        }
    }
    for (BmTrns *pTrns = pBatch; pTrns != nullptr; pTrns = pTrns->pNext) {
        if (!bitmap_TrnsClears(pTrns)) {
            bitmap_ApplyTrns(pBm, pTrns, &span);
        }
    }
    return span;
}

// Writes the units of the span from the device image, which takes the
// pending bits under bmFastLock first (so it is exactly what was written);
// on failure the pending bits of the span go back to the durable state,
// undoing the whole batch, and the image of the span is cleared (nothing is
// known of what the device kept). A batch of sets alone keeps the bits the
// device holds set: clears made without hardening reach the device with the
// next clear or flush, and a set of such a bit later needs no write. Only
// the leader, one at a time, reads or writes the image while bits change, so
// it may hold the bytes in flight.
static BOOL bitmap_WriteSpan(Bitmap *pBm, const BitmapSpan &span, BOOL bSetsOnly)
{
    if (span.bEmpty) {
        return TRUE;
    }
    UINT32 unitBits = bitmap_UnitBits();
    UINT32 firstUnit = span.lowBit / unitBits;
    UINT32 numOfUnits = span.highBit / unitBits - firstUnit + 1;
    if (pBm->bmBwc.pBmWrites != nullptr) {
        (void)tgtBWC_EventOccurrenceNoValidation(pBm->bmBwc.pBmWrites, numOfUnits * bitmap_UnitLbs(), 1);
    }
    const size_t unitBytes = (size_t)bitmap_UnitLbs() * 512;
    const size_t firstByte = (size_t)firstUnit * unitBytes;
    const size_t bytes = (size_t)numOfUnits * unitBytes;
    UINT8 *pImage = pBm->bitArrayDisk.pBmBuff + firstByte;
    {
        MosFastlockGuard guard(&pBm->bmFastLock);
        const UINT8 *pPend = pBm->bitArrayPend.pBmBuff + firstByte;
        if (bSetsOnly) {
            for (size_t b = 0; b < bytes; b++) {
                pImage[b] |= pPend[b];
            }
        } else {
            memcpy(pImage, pPend, bytes);
        }
    }
    BOOL bOk = bitmap_WriteUnits(pBm, pImage, firstUnit, numOfUnits);
    MosFastlockGuard guard(&pBm->bmFastLock);
    UINT32 numOfBits = span.highBit - span.lowBit + 1;
    if (bOk) {
        bitmap_CopyPendToMain(pBm, span.lowBit, numOfBits);
    } else {
        bitmap_CopyMainToPend(pBm, span.lowBit, numOfBits);
        memset(pImage, 0, bytes);
    }
    return bOk;
}

// Steps of the leader between taking the batch and handing over: apply,
// write, answer every request.
static BOOL bitmap_ServeBatch(Bitmap *pBm, BmTrns *pBatch)
{
    BOOL bSetsOnly = TRUE;
    for (const BmTrns *pTrns = pBatch; pTrns != nullptr; pTrns = pTrns->pNext) {
        bSetsOnly = bSetsOnly && pTrns->numOfBits != 0 && pTrns->bSet;
    }
    BitmapSpan span = bitmap_ApplyBatch(pBm, pBatch);
    BOOL bOk = bitmap_WriteSpan(pBm, span, bSetsOnly);
    UINT64 sumBits = 0;
    UINT32 numOfTrns = 0;
    BmTrns *pNext;
    for (BmTrns *pTrns = pBatch; pTrns != nullptr; pTrns = pNext) {
        pNext = pTrns->pNext;
        sumBits += pTrns->numOfBits;
        numOfTrns++;
        pTrns->pNext = nullptr;
        pTrns->rc = bOk ? MOS_RC__SUCCESS : MOS_RC__ERROR;
    }
    if (pBm->bmBwc.pBmUnified != nullptr) {
        (void)tgtBWC_EventOccurrenceNoValidation(pBm->bmBwc.pBmUnified, (UINT32)sumBits, numOfTrns);
    }
    return bOk;
}

// Group commit: the request joins the list; the first requester while no
// leader is active leads, everybody else waits to be served by a leader (or
// to be chosen to lead the next batch). At most one bitmap write is in
// flight; requests arriving during it are served by the next single write.
static BOOL bitmap_GroupCommit(Bitmap *pBm, BmTrns *pTrns)
{
    mosFastlock_Acquire(&pBm->condFastLock);
    BmTrnsList *pList = &pBm->pendListAnchor;
    pTrns->pNext = pList->pFirst;
    pList->pFirst = pTrns;
    if (pList->pLast == nullptr) {
        pList->pLast = pTrns;
    }
    pList->counter++;
    if (pBm->bFirst) {
        pBm->bFirst = FALSE;
    } else {
        Mos_RC waitRc = mosUmtCond_Wait(pBm->pCond, &pBm->condFastLock);
        MOS_ASSERT(waitRc == MOS_RC__SUCCESS);
        if (pTrns->rc != 0) {
            Mos_RC rc = pTrns->rc;
            mosFastlock_Release(&pBm->condFastLock);
            return rc == MOS_RC__SUCCESS;
        }
    }
    MOS_ASSERT_DESC(!pBm->bDbgHarden, "a second bitmap leader");
    pBm->bDbgHarden = TRUE;
    // Requesters already runnable on this scheduler join the batch before it
    // is taken: uthreads woken together would otherwise cost one write for
    // the first and a second for the rest.
    mosFastlock_Release(&pBm->condFastLock);
    mosUmt_Yield();
    mosFastlock_Acquire(&pBm->condFastLock);
    MosUmt_Cond *pBatchCond = pBm->pCond;
    pBm->pCond = pBatchCond == &pBm->cond[0] ? &pBm->cond[1] : &pBm->cond[0];
    BmTrns *pBatch = pList->pFirst;
    UINT32 batchSize = pList->counter;
    memset(pList, 0, sizeof(*pList));
    mosFastlock_Release(&pBm->condFastLock);

    BOOL bOk = bitmap_ServeBatch(pBm, pBatch);

    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    mosFastlock_Acquire(&pBm->condFastLock);
    if (batchSize > 1) {
        MOS_ASSERT(mosUmtCond_Waiters(pBatchCond) == batchSize - 1);
        (void)mosUmtCond_SignalDeferred(pBatchCond, pBatchCond->totalWeight, TRUE, &woken);
    }
    pBm->bDbgHarden = FALSE;
    if (pList->counter != 0) {
        (void)mosUmtCond_SignalDeferred(pBm->pCond, 1, TRUE, &woken);
    } else {
        pBm->bFirst = TRUE;
    }
    mosFastlock_Release(&pBm->condFastLock);
    mosUmtCond_ResumeWoken(&woken);
    return bOk;
}

BOOL bitmap_ChangeBitsInter(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, BOOL bSet, const UINT8 *pSrcBuf,
                            BOOL bHarden, BOOL bLock)
{
    BitmapChangeLock lock(bLock ? pBm : nullptr);
    if (bitmap_IsMemoryMode(pBm) && numOfBits == 0) {
        return TRUE;
    }
    if (!bHarden || bitmap_IsMemoryMode(pBm)) {
        bitmap_ChangeInMemory(pBm, bitNum, numOfBits, bSet, pSrcBuf);
        return TRUE;
    }
    BmTrns trns = {nullptr, bSet, bitNum, numOfBits, (Mos_RC)0, pSrcBuf};
    return bitmap_GroupCommit(pBm, &trns);
}

BOOL bitmap_ChangeBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, BOOL bSet, BOOL bHarden, BOOL bLock)
{
    return bitmap_ChangeBitsInter(pBm, bitNum, numOfBits, bSet, nullptr, bHarden, bLock);
}

BOOL bitmap_SetBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, const UINT8 *pSrcBuf)
{
    return bitmap_ChangeBitsInter(pBm, bitNum, numOfBits, TRUE, pSrcBuf, TRUE, TRUE);
}

BOOL bitmap_Flush(Bitmap *pBm, BOOL bLock)
{
    return bitmap_ChangeBitsInter(pBm, 0, 0, TRUE, nullptr, TRUE, bLock);
}

// ---- Queries ---------------------------------------------------------------------------

BOOL bitmap_IsBitSet(Bitmap *pBm, UINT32 bitNum)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    return bitArray_IsBitSet(&pBm->bitArrayMain, bitNum);
}

BOOL bitmap_IsAllSet(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    return bitArray_IsAllSet(&pBm->bitArrayMain, bitNum, numOfBits);
}

BOOL bitmap_IsAllReset(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    return bitArray_IsAllReset(&pBm->bitArrayMain, bitNum, numOfBits);
}

UINT32 bitmap_FindNextSetBit(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    return bitArray_FindNextSetBit(&pBm->bitArrayMain, bitNum, numOfBits);
}

UINT32 bitmap_FindLastSetBit(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    return bitArray_FindLastSetBit(&pBm->bitArrayMain, bitNum, numOfBits);
}

void bitmap_ReadBits(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, UINT8 *pDstBuf)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    bitArray_ReadBits(&pBm->bitArrayMain, bitNum, numOfBits, pDstBuf);
}

void bitmap_Print(Bitmap *pBm, UINT32 bitNum, UINT32 numOfBits, FILE *pFile)
{
    MosFastlockGuard guard(&pBm->bmFastLock);
    bitArray_Print(&pBm->bitArrayPend, bitNum, numOfBits, pFile, tgtInitParam_G.bDetailedDump);
}

void bitmap_Lock(Bitmap *pBm, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_AcquireWriteLock(&pBm->bitmapLock);
    } else {
        mosUmtRWLock_AcquireReadLock(&pBm->bitmapLock);
    }
}

void bitmap_Unlock(Bitmap *pBm, BOOL bWrite)
{
    if (bWrite) {
        mosUmtRWLock_ReleaseWriteLock(&pBm->bitmapLock);
    } else {
        mosUmtRWLock_ReleaseReadLock(&pBm->bitmapLock);
    }
}

// ---- Mode switches -----------------------------------------------------------------------

void bitmap_MoveToSharedMem(Bitmap *pBm, UINT64 devId, UINT32 index)
{
    if (!bitArray_CreateShm(&pBm->bitArrayPend, devId, index, BITMAP__SHM_TYPE_PEND)) {
        return;
    }
    MosFastlockGuard guard(&pBm->bmFastLock);
    bitArray_MoveToSharedMem(&pBm->bitArrayPend);
    bitArray_Destroy(&pBm->bitArrayMain, FALSE);
    pBm->bitArrayMain = pBm->bitArrayPend;
    pBm->pFile = nullptr;
}

BOOL bitmap_MoveToDisk(Bitmap *pBm, UINT64 devId, UINT32 index, File *pFile)
{
    MOS_ASSERT(pFile != nullptr);
    // Nothing is known of what the device kept while the bits were in memory
    // (the caller holds every change off).
    if (pBm->bitArrayDisk.pBmBuff == nullptr) {
        (void)bitArray_Init(&pBm->bitArrayDisk, pBm->bitArrayPend.numOfBits, FALSE, TRUE, FALSE, devId, index,
                            BITMAP__SHM_TYPE_MAIN);
    } else {
        bitArray_ClearBytesOfRange(&pBm->bitArrayDisk, 0, pBm->bitArrayDisk.numOfBits);
    }
    MosFastlockGuard guard(&pBm->bmFastLock);
    BOOL bWasShared = pBm->bitArrayMain.bSharedMem;
    if (bWasShared) {
        (void)bitArray_MoveToDisk(&pBm->bitArrayPend);
        BitArray *pMain = &pBm->bitArrayMain;
        memset(pMain, 0, sizeof(*pMain));
        pMain->sharedMem.shmFD = MOS_SHM__CLOSED_FD;
        pMain->numOfBits = pBm->bitArrayPend.numOfBits;
        pMain->numOfLb = pBm->bitArrayPend.numOfLb;
        pMain->pBmBuff = (UINT8 *)mos_AllocPageAlignedOrPanic((UINT64)pMain->numOfLb * 512);
        memcpy(pMain->pBmBuff, pBm->bitArrayPend.pBmBuff, (size_t)pMain->numOfLb * 512);
    }
    pBm->pFile = pFile;
    return bWasShared;
}

void bitmap_DestroyShm(Bitmap *pBm)
{
    bitArray_DestroyShm(&pBm->bitArrayPend);
}
