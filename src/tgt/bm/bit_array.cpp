/*
 * Keeps a fixed-size array of bits in one buffer and moves that buffer between private
 * page-aligned memory and a named shared-memory object. Bit operations check their range first and
 * then hand pBmBuff to the helpers of bm/bits.h or work on its bytes, so they run the same
 * wherever the bits live. bSharedMem records which kind of memory pBmBuff points to, and with it
 * who must release it. Going shared takes two calls in order, bitArray_CreateShm and then
 * bitArray_MoveToSharedMem; going back takes bitArray_MoveToDisk and then bitArray_DestroyShm.
 * Nothing here takes a lock, so callers serialize changes themselves.
 */
#include "bm/bit_array.h"

#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bm/bits.h"
#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Compared for equality, so an object with fewer permissions, say 0400, is refused just like one
// with more.
#define BIT_ARRAY__SHM_MODE 0600

// The size is that of whole LBs, not of the bits asked for: 5000 bits take 2 LBs, hence 1024
// bytes. Whole-buffer copies and fills therefore also cover the unused bits behind numOfBits.
static UINT32 bitArray_BufSize(const BitArray *pBitArray)
{
    return pBitArray->numOfLb * 512;
}

// An empty range still needs a bitNum inside the array. In an array of 100 bits, bitNum 90 with 10
// bits ends at 99 and passes, with 11 bits it ends at 100 and fails.
static void bitArray_AssertRange(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    MOS_ASSERT(bitNum < pBitArray->numOfBits);
    MOS_ASSERT(numOfBits <= pBitArray->numOfBits);
    // The sum is taken in 64 bits, since a 32-bit one could wrap and let a range far outside pass.
    MOS_ASSERT(numOfBits == 0 || (UINT64)bitNum + numOfBits - 1 < pBitArray->numOfBits);
}

static void bitArray_AssertByteRange(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    MOS_ASSERT(bitNum % 8 == 0);
    MOS_ASSERT(numOfBits % 8 == 0);
}

// The exact length leaves room for a single index digit: 5 characters of prefix, 16 hex digits,
// then "_", index, "_" and type make 25. An index of 10 would make 26 and trip the assertion.
static void bitArray_MakeName(BitArray *pBitArray, UINT64 devId, UINT32 index, CHAR_A type)
{
    int len = snprintf(pBitArray->sharedMemName, sizeof(pBitArray->sharedMemName), BIT_ARRAY__SHARED_MEM_FORMAT,
                       (unsigned long)devId, index, type);
    MOS_ASSERT_DESC(len == BIT_ARRAY__SHARED_MEM_NAME_LEN - 1, "shared-memory name of unexpected length");
}

// An object left by an earlier run is only trusted when it can only have
// been made by this server: another owner or a looser mode could have
// planted bits that clear dirty marks, and a size other than the array's
// would fault on access or leave bits unset.
static BOOL bitArray_IsOurObject(const MosShm *pShm, UINT32 expectedSize)
{
    struct stat info;
    if (fstat(pShm->shmFD, &info) != 0) {
        return FALSE;
    }
    // The mask drops the file-type bits that st_mode also carries but keeps setuid, setgid and
    // sticky, so those must be clear too.
    return info.st_uid == geteuid() && (info.st_mode & 07777) == BIT_ARRAY__SHM_MODE &&
           (UINT64)info.st_size == expectedSize;
}

// Opens the existing object without resizing it: TRUE when it is there and
// trusted; an untrusted one is closed and removed, so that a fresh one takes
// its name.
static BOOL bitArray_OpenExisting(BitArray *pBitArray)
{
    MosShm probe;
    // Size 0: keep the object's size, so that a mismatch is seen, not fixed.
    if (mosShmUmt_Create(&probe, pBitArray->sharedMemName, 0, FALSE, FALSE) != MOS_RC__SUCCESS) {
        // Absent, or present but unusable (empty, or not ours to open): gone
        // either way, so that the exclusive creation can take the name.
        (void)shm_unlink(pBitArray->sharedMemName);
        return FALSE;
    }
    if (!bitArray_IsOurObject(&probe, bitArray_BufSize(pBitArray))) {
        MOS_WARNING(MOS_COMP_TGT_PHY, "untrusted shared-memory object %s replaced (owner, mode or size)\n",
                       pBitArray->sharedMemName);
        mosShmUmt_Destroy(&probe);
        return FALSE;
    }
    // The open handle passes to the array by structure copy, so probe must not be destroyed on
    // this path.
    pBitArray->sharedMem = probe;
    return TRUE;
}

static void bitArray_CreateNewObject(BitArray *pBitArray)
{
    // Exclusive: an object that appeared since it was found missing or
    // removed is not taken over unseen.
    Mos_RC rc = mosShmUmt_Create(&pBitArray->sharedMem, pBitArray->sharedMemName, bitArray_BufSize(pBitArray),
                                 TRUE, TRUE);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "cannot create the shared-memory object of a bit array");
}

// Makes the mapping the working buffer. It suits an array without a private buffer, since the old
// pBmBuff is overwritten without being freed.
static void bitArray_MapShared(BitArray *pBitArray)
{
    Mos_RC rc = mosShm_Map(&pBitArray->sharedMem, TRUE);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "cannot map the shared-memory object of a bit array");
    pBitArray->pBmBuff = (UINT8 *)pBitArray->sharedMem.pMem;
    pBitArray->bSharedMem = TRUE;
}

BOOL bitArray_Init(BitArray *pBitArray, UINT32 numOfBits, BOOL bStartSet, BOOL bWrite, BOOL bUseShm, UINT64 devId,
                   UINT32 index, CHAR_A type)
{
    memset(pBitArray, 0, sizeof(*pBitArray));
    // The memset left 0 here, which is a valid descriptor; bitArray_DestroyShm would then take a
    // private array for one that holds an object.
    pBitArray->sharedMem.shmFD = MOS_SHM__CLOSED_FD;
    MOS_ASSERT(numOfBits != 0);
    pBitArray->numOfBits = numOfBits;
    // Rounded up in 64 bits, because adding 4095 to a numOfBits near the 32-bit limit would wrap.
    // For 5000 bits this is 9095 / 4096 = 2.
    pBitArray->numOfLb = (UINT32)(((UINT64)numOfBits + BIT_ARRAY__BITS_PER_LB - 1) / BIT_ARRAY__BITS_PER_LB);
    MOS_ASSERT(pBitArray->numOfLb != 0);
    BOOL bExisting = FALSE;
    if (bUseShm) {
        bitArray_MakeName(pBitArray, devId, index, type);
        if (!bWrite) {
            bExisting = bitArray_OpenExisting(pBitArray);
        } else {
            (void)shm_unlink(pBitArray->sharedMemName);
        }
        // By now the name is free: either bitArray_OpenExisting gave up the old object or the
        // unlink above removed it, as the exclusive creation requires.
        if (!bExisting) {
            bitArray_CreateNewObject(pBitArray);
        }
        bitArray_MapShared(pBitArray);
    } else {
        pBitArray->pBmBuff = (UINT8 *)mos_AllocPageAlignedOrPanic(bitArray_BufSize(pBitArray));
    }
    // Bits found in an existing object must survive, so the fill is for new buffers.
    if (!bExisting) {
        memset(pBitArray->pBmBuff, bStartSet ? 0xFF : 0, bitArray_BufSize(pBitArray));
    }
    return bExisting;
}

void bitArray_Destroy(BitArray *pBitArray, BOOL bUseShm)
{
    // The branch follows where the bits are now, not bUseShm, because the array may have moved
    // since bitArray_Init.
    if (pBitArray->bSharedMem) {
        if (bUseShm) {
            bitArray_DestroyShm(pBitArray);
        } else {
            // The object outlives this process's use of it: the next
            // bring-up of the device finds its bits there.
            mosShm_Close(&pBitArray->sharedMem);
            pBitArray->bSharedMem = FALSE;
        }
    } else if (pBitArray->pBmBuff != nullptr) {
        mos_FreePageAligned(pBitArray->pBmBuff);
    }
    // With the pointer null and bSharedMem FALSE, a second call finds nothing to release.
    pBitArray->pBmBuff = nullptr;
}

BOOL bitArray_IsBitSet(const BitArray *pBitArray, UINT32 bitNum)
{
    bitArray_AssertRange(pBitArray, bitNum, 1);
    return bits_IsBitSet(pBitArray->pBmBuff, bitNum);
}

UINT32 bitArray_SetBit(BitArray *pBitArray, UINT32 bitNum)
{
    bitArray_AssertRange(pBitArray, bitNum, 1);
    return bits_SetBit(pBitArray->pBmBuff, bitNum);
}

UINT32 bitArray_ResetBit(BitArray *pBitArray, UINT32 bitNum)
{
    bitArray_AssertRange(pBitArray, bitNum, 1);
    return bits_ResetBit(pBitArray->pBmBuff, bitNum);
}

UINT32 bitArray_ChangeBits(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, BOOL bSet)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bits_ChangeBits(pBitArray->pBmBuff, bitNum, numOfBits, bSet);
}

UINT32 bitArray_SetBits(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, const UINT8 *pSrcBuf)
{
    bitArray_AssertByteRange(pBitArray, bitNum, numOfBits);
    UINT32 newlySet = 0;
    UINT8 *pDst = pBitArray->pBmBuff + bitNum / 8;
    for (UINT32 i = 0; i < numOfBits / 8; i++) {
        // Must be worked out before the OR below, which would hide what was new. With 0x0F coming
        // in over 0x05, add is 0x0A, so 2 bits count as newly set and the byte becomes 0x0F.
        UINT8 add = (UINT8)(pSrcBuf[i] & ~pDst[i]);
        newlySet += bits_CountSetBits(&add, 0, 8);
        pDst[i] |= pSrcBuf[i];
    }
    return newlySet;
}

void bitArray_ReadBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, UINT8 *pDstBuf)
{
    bitArray_AssertByteRange(pBitArray, bitNum, numOfBits);
    memcpy(pDstBuf, pBitArray->pBmBuff + bitNum / 8, numOfBits / 8);
}

UINT32 bitArray_OrBits(BitArray *pDst, const BitArray *pSrc, UINT32 bitNum, UINT32 numOfBits)
{
    // Equal sizes let the one range check on pDst cover pSrc as well.
    MOS_ASSERT(pDst->numOfBits == pSrc->numOfBits);
    bitArray_AssertRange(pDst, bitNum, numOfBits);
    return bit_OrBits(pDst->pBmBuff, pSrc->pBmBuff, bitNum, numOfBits);
}

UINT32 bitArray_CountSetBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bits_CountSetBits(pBitArray->pBmBuff, bitNum, numOfBits);
}

UINT32 bitArray_CountResetBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    // The range check happens inside bitArray_CountSetBits.
    return numOfBits - bitArray_CountSetBits(pBitArray, bitNum, numOfBits);
}

BOOL bitArray_IsAllSet(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bit_IsAllSet(pBitArray->pBmBuff, bitNum, numOfBits);
}

BOOL bitArray_IsAllReset(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bits_IsAllReset(pBitArray->pBmBuff, bitNum, numOfBits);
}

UINT32 bitArray_FindNextSetBit(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bits_FindNextSetBit(pBitArray->pBmBuff, bitNum, numOfBits);
}

UINT32 bitArray_FindLastSetBit(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    return bits_FindLastSetBit(pBitArray->pBmBuff, bitNum, numOfBits);
}

void bitArray_ResetAll(BitArray *pBitArray)
{
    // Clears the padding behind numOfBits too; in a shared array the named object is cleared with
    // it.
    memset(pBitArray->pBmBuff, 0, bitArray_BufSize(pBitArray));
}

// Neighbouring bits in the first and last byte are copied along. Bits 10 to 19 lie in bytes 1 and
// 2, so bits 8, 9 and 20 to 23 of pDst are overwritten as well.
void bitArray_CopyBytesOfRange(BitArray *pDst, const BitArray *pSrc, UINT32 bitNum, UINT32 numOfBits)
{
    MOS_ASSERT(pDst->numOfBits == pSrc->numOfBits);
    bitArray_AssertRange(pDst, bitNum, numOfBits);
    // An empty range has no last bit to compute a byte from. Two arrays may also share one buffer,
    // as the main and pending bits of a bitmap in memory mode do, and memcpy must not get
    // overlapping memory.
    if (numOfBits == 0 || pDst->pBmBuff == pSrc->pBmBuff) {
        return;
    }
    UINT32 firstByte = bitNum / 8;
    UINT32 lastByte = (bitNum + numOfBits - 1) / 8;
    memcpy(pDst->pBmBuff + firstByte, pSrc->pBmBuff + firstByte, lastByte - firstByte + 1);
}

// Neighbours sharing the first or last byte are lost: clearing bits 10 to 19 also clears 8, 9 and
// 20 to 23.
void bitArray_ClearBytesOfRange(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    // Without this, bitNum 0 and numOfBits 0 would wrap the last bit to 0xFFFFFFFF and clear
    // 536870912 bytes.
    if (numOfBits == 0) {
        return;
    }
    UINT32 firstByte = bitNum / 8;
    UINT32 lastByte = (bitNum + numOfBits - 1) / 8;
    memset(pBitArray->pBmBuff + firstByte, 0, lastByte - firstByte + 1);
}

void bitArray_Print(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, FILE *pFile, BOOL bDetailed)
{
    bitArray_AssertRange(pBitArray, bitNum, numOfBits);
    FILE *pOut = pFile != nullptr ? pFile : stdout;
    // An empty range prints bitNum at both ends, which avoids showing bitNum - 1 or a wrapped
    // number for bitNum 0.
    UINT32 lastBit = numOfBits == 0 ? bitNum : bitNum + numOfBits - 1;
    fprintf(pOut, "Bits from %5u to %5u ", bitNum, lastBit);
    if (bDetailed) {
        for (UINT32 bit = bitNum; bit < bitNum + numOfBits; bit++) {
            fputs(bits_IsBitSet(pBitArray->pBmBuff, bit) ? "1" : "0", pOut);
        }
        fputs("\n", pOut);
    }
    fprintf(pOut, "# of bits set %u \n", bits_CountSetBits(pBitArray->pBmBuff, bitNum, numOfBits));
}

// The array keeps working on its private buffer afterwards; pBmBuff and bSharedMem change in
// bitArray_MoveToSharedMem, so bits changed between the two calls are still carried over.
BOOL bitArray_CreateShm(BitArray *pBitArray, UINT64 devId, UINT32 index, CHAR_A type)
{
    if (pBitArray->bSharedMem) {
        return FALSE;
    }
    bitArray_MakeName(pBitArray, devId, index, type);
    // The private bits are the truth now; whatever an earlier run left goes.
    (void)shm_unlink(pBitArray->sharedMemName);
    bitArray_CreateNewObject(pBitArray);
    // bitArray_MapShared would not do here: it redirects pBmBuff, and the private bits would be
    // lost before being copied.
    Mos_RC rc = mosShm_Map(&pBitArray->sharedMem, TRUE);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "cannot map the shared-memory object of a bit array");
    return TRUE;
}

void bitArray_MoveToSharedMem(BitArray *pBitArray)
{
    MOS_ASSERT(!pBitArray->bSharedMem);
    MOS_ASSERT(pBitArray->sharedMem.pMem != nullptr);
    // The copy has to come before the free, and the free before pBmBuff is redirected, as that is
    // the pointer to the private buffer.
    memcpy(pBitArray->sharedMem.pMem, pBitArray->pBmBuff, bitArray_BufSize(pBitArray));
    mos_FreePageAligned(pBitArray->pBmBuff);
    pBitArray->pBmBuff = (UINT8 *)pBitArray->sharedMem.pMem;
    pBitArray->bSharedMem = TRUE;
}

BOOL bitArray_MoveToDisk(BitArray *pBitArray)
{
    if (!pBitArray->bSharedMem) {
        return FALSE;
    }
    UINT8 *pPrivate = (UINT8 *)mos_AllocPageAlignedOrPanic(bitArray_BufSize(pBitArray));
    memcpy(pPrivate, pBitArray->pBmBuff, bitArray_BufSize(pBitArray));
    // Overwriting the pointer leaks nothing, since sharedMem still holds the mapping.
    pBitArray->pBmBuff = pPrivate;
    pBitArray->bSharedMem = FALSE;
    return TRUE;
}

void bitArray_DestroyShm(BitArray *pBitArray)
{
    // Either an open descriptor or a name shows that an object is held; an array that never had
    // one passes through untouched.
    if (pBitArray->sharedMem.shmFD != MOS_SHM__CLOSED_FD || pBitArray->sharedMem.pName != nullptr) {
        mosShmUmt_Destroy(&pBitArray->sharedMem);
    }
    // The bits went away with the mapping, so the pointer would dangle. After bitArray_MoveToDisk
    // bSharedMem is FALSE, and the private copy stays in use.
    if (pBitArray->bSharedMem) {
        pBitArray->pBmBuff = nullptr;
        pBitArray->bSharedMem = FALSE;
    }
}
