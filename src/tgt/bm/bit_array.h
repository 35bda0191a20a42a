// A bounded bit array, private (page-aligned memory) or in a named POSIX
// shared-memory object that outlives the process ("/qor_<device id>_<index>_<type>"),
// which is how the dirty-region bits of a device in memory mode survive a
// restart. Bit numbering as in bm/bits.h. Every operation checks that its range
// lies inside the array; a range outside is a broken invariant.
#pragma once

#include <cstdio>

#include "mos_types.h"
#include "usr/linux/mos_shm.h"

#define BIT_ARRAY__SHARED_MEM_FORMAT "/qor_%016lx_%u_%c"
// A sample of the name, whose length every name must have.
#define BIT_ARRAY__SHARED_MEM_NAME "/qor_0000000000000000_0_P"
#define BIT_ARRAY__SHARED_MEM_NAME_LEN 26
static_assert(sizeof(BIT_ARRAY__SHARED_MEM_NAME) == BIT_ARRAY__SHARED_MEM_NAME_LEN);

#define BIT_ARRAY__BITS_PER_LB 4096

typedef struct _BitArray {
    MosShm sharedMem;   // the object in memory mode
    UINT8 *pBmBuff;     // the bits
    UINT32 numOfBits;
    UINT32 numOfLb;     // ceil(numOfBits / 4096): the buffer is numOfLb * 512 bytes
    BOOL bSharedMem;    // pBmBuff is the shared mapping
    CHAR_A sharedMemName[BIT_ARRAY__SHARED_MEM_NAME_LEN];
} BitArray;

// Sets the array up with numOfBits bits (not 0). Private: a zeroed or all-ones
// buffer as bStartSet says. Shared (bUseShm): without bWrite the existing object
// of (devId, index, type) is reused when it is this user's, mode 0600 and of the
// array's size; anything else (absent, foreign, other mode or size, or bWrite)
// gives a new object filled as bStartSet says. TRUE when the bits were
// found in an existing object, FALSE when they start fresh.
BOOL bitArray_Init(BitArray *pBitArray, UINT32 numOfBits, BOOL bStartSet, BOOL bWrite, BOOL bUseShm, UINT64 devId,
                   UINT32 index, CHAR_A type);
// Releases the private buffer, or a shared array's mapping: with bUseShm
// the named object is removed, without it the object stays for a later
// bitArray_Init to find.
void bitArray_Destroy(BitArray *pBitArray, BOOL bUseShm);

BOOL bitArray_IsBitSet(const BitArray *pBitArray, UINT32 bitNum);
// 1 when the bit changed, else 0.
UINT32 bitArray_SetBit(BitArray *pBitArray, UINT32 bitNum);
UINT32 bitArray_ResetBit(BitArray *pBitArray, UINT32 bitNum);
// Bits that changed.
UINT32 bitArray_ChangeBits(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, BOOL bSet);
// ORs / copies whole bytes in and out: bitNum and numOfBits multiples of 8.
// SetBits returns the bits newly set.
UINT32 bitArray_SetBits(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, const UINT8 *pSrcBuf);
void bitArray_ReadBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, UINT8 *pDstBuf);
// ORs the range of pSrc into pDst (arrays of the same size); bits newly set.
UINT32 bitArray_OrBits(BitArray *pDst, const BitArray *pSrc, UINT32 bitNum, UINT32 numOfBits);
UINT32 bitArray_CountSetBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
UINT32 bitArray_CountResetBits(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
BOOL bitArray_IsAllSet(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
BOOL bitArray_IsAllReset(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
// First / last set bit of the range, or BITS__BIT_NUM_INVALID.
UINT32 bitArray_FindNextSetBit(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
UINT32 bitArray_FindLastSetBit(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);
void bitArray_ResetAll(BitArray *pBitArray);
// Copies the whole bytes holding the range from pSrc to pDst (arrays of the
// same size).
void bitArray_CopyBytesOfRange(BitArray *pDst, const BitArray *pSrc, UINT32 bitNum, UINT32 numOfBits);
// Clears the whole bytes that hold the range.
void bitArray_ClearBytesOfRange(BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits);

// "Bits from %5u to %5u ", each bit as "1"/"0" and a line end when
// bDetailed, then "# of bits set %u \n", to pFile (NULL: standard output).
void bitArray_Print(const BitArray *pBitArray, UINT32 bitNum, UINT32 numOfBits, FILE *pFile, BOOL bDetailed);

// Creates and maps the named object of (devId, index, type) sized for the
// array: FALSE when the array is already shared; a failure is a broken
// invariant.
BOOL bitArray_CreateShm(BitArray *pBitArray, UINT64 devId, UINT32 index, CHAR_A type);
// Copies the private bits into the mapping made by bitArray_CreateShm, frees
// the private buffer and works on the mapping from now on.
void bitArray_MoveToSharedMem(BitArray *pBitArray);
// Leaves the mapping for a private copy of it: FALSE when not shared. The
// object stays mapped and named until bitArray_DestroyShm.
BOOL bitArray_MoveToDisk(BitArray *pBitArray);
// Closes, unmaps and removes the named object.
void bitArray_DestroyShm(BitArray *pBitArray);
