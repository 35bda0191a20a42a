// Bit ranges over plain byte buffers, the numbering every bit array of the
// data server shares: bit n lives in byte n / 8 under the mask 0x80 >> (n % 8).
// No function checks a range against the buffer: the caller guarantees that
// bitNum + numOfBits bits fit. A range of 0 bits changes nothing and finds
// nothing.
#pragma once

#include "mos_types.h"

// Result of the searches when no bit qualifies.
#define BITS__BIT_NUM_INVALID 0xFFFFFFFFu

// Sets / clears one bit: 1 if it changed, 0 if it already had that value.
UINT32 bits_SetBit(UINT8 *pBitBuff, UINT32 bitNum);
UINT32 bits_ResetBit(UINT8 *pBitBuff, UINT32 bitNum);
BOOL bits_IsBitSet(const UINT8 *pBitBuff, UINT32 bitNum);

// Sets (bSet) or clears numOfBits bits from bitNum; the number of bits that
// actually changed.
UINT32 bits_ChangeBits(UINT8 *pBmBuff, UINT32 bitNum, UINT32 numOfBits, BOOL bSet);

// First / last set bit of the range, or BITS__BIT_NUM_INVALID.
UINT32 bits_FindNextSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits);
UINT32 bits_FindLastSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits);

// Number of set bits of the range.
UINT32 bits_CountSetBits(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits);
// TRUE when no bit of the range is set.
BOOL bits_IsAllReset(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits);

// ORs the range of pArraySrc into the same range of pArrayDst; the number of
// bits newly set in pArrayDst.
UINT32 bit_OrBits(UINT8 *pArrayDst, const UINT8 *pArraySrc, UINT32 bitNum, UINT32 numOfBits);
// TRUE when every bit of the range is set.
BOOL bit_IsAllSet(const UINT8 *pBitArray, UINT32 bitNum, UINT32 numOfBits);
