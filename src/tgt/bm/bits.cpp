#include "bm/bits.h"

#include <array>

#include "mos_bit.h"

namespace {

// Mask of the bits from index i (0 = most significant) to the end of a byte,
// and from the start of a byte up to index i.
constexpr std::array<UINT8, 8> kFromMask = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr std::array<UINT8, 8> kToMask = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

inline UINT8 bits_Mask(UINT32 bitNum)
{
    return (UINT8)(0x80u >> (bitNum & 7));
}

// Calls f(byteIndex, mask) for every byte of the range, first to last, with
// the mask of the range's bits in that byte; stops early when f answers false.
template <typename F>
inline void bits_ForEachByte(UINT32 bitNum, UINT32 numOfBits, F f)
{
    if (numOfBits == 0) {
        return;
    }
    UINT32 lastBit = bitNum + numOfBits - 1;
    UINT32 firstByte = bitNum >> 3;
    UINT32 lastByte = lastBit >> 3;
    for (UINT32 byte = firstByte; byte <= lastByte; byte++) {
        UINT8 mask = 0xFF;
        if (byte == firstByte) {
            mask &= kFromMask[bitNum & 7];
        }
        if (byte == lastByte) {
            mask &= kToMask[lastBit & 7];
        }
        if (!f(byte, mask)) {
            return;
        }
    }
}

} // namespace

UINT32 bits_SetBit(UINT8 *pBitBuff, UINT32 bitNum)
{
    UINT8 mask = bits_Mask(bitNum);
    UINT8 *pByte = &pBitBuff[bitNum >> 3];
    if ((*pByte & mask) != 0) {
        return 0;
    }
    *pByte |= mask;
    return 1;
}

UINT32 bits_ResetBit(UINT8 *pBitBuff, UINT32 bitNum)
{
    UINT8 mask = bits_Mask(bitNum);
    UINT8 *pByte = &pBitBuff[bitNum >> 3];
    if ((*pByte & mask) == 0) {
        return 0;
    }
    *pByte &= (UINT8)~mask;
    return 1;
}

BOOL bits_IsBitSet(const UINT8 *pBitBuff, UINT32 bitNum)
{
    return (pBitBuff[bitNum >> 3] & bits_Mask(bitNum)) != 0;
}

// The ranges here are (first, count), those of the shared bit helpers
// (first, last): a range of 0 bits is answered here.

UINT32 bits_ChangeBits(UINT8 *pBmBuff, UINT32 bitNum, UINT32 numOfBits, BOOL bSet)
{
    if (numOfBits == 0) {
        return 0;
    }
    UINT32 lastBit = bitNum + numOfBits - 1;
    UINT32 changed = mosBit_NumSetResetBitsInBufRange(pBmBuff, bitNum, lastBit, !bSet);
    mosBit_SetResetBitsInBufRange(pBmBuff, bitNum, lastBit, bSet);
    return changed;
}

UINT32 bits_FindNextSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    static_assert(BITS__BIT_NUM_INVALID == MOS_BIT__NOT_FOUND);
    if (numOfBits == 0) {
        return BITS__BIT_NUM_INVALID;
    }
    return mosBit_GetNextSetBit(pBitBuff, bitNum, bitNum + numOfBits - 1);
}

UINT32 bits_FindLastSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    if (numOfBits == 0) {
        return BITS__BIT_NUM_INVALID;
    }
    return mosBit_GetPrevSetBit(pBitBuff, bitNum + numOfBits - 1, bitNum);
}

UINT32 bits_CountSetBits(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    if (numOfBits == 0) {
        return 0;
    }
    return mosBit_NumSetResetBitsInBufRange(pBitBuff, bitNum, bitNum + numOfBits - 1, TRUE);
}

BOOL bits_IsAllReset(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    return bits_FindNextSetBit(pBitBuff, bitNum, numOfBits) == BITS__BIT_NUM_INVALID;
}

UINT32 bit_OrBits(UINT8 *pArrayDst, const UINT8 *pArraySrc, UINT32 bitNum, UINT32 numOfBits)
{
    UINT32 newlySet = 0;
    bits_ForEachByte(bitNum, numOfBits, [&](UINT32 byte, UINT8 mask) {
        UINT8 add = pArraySrc[byte] & mask & (UINT8)~pArrayDst[byte];
        newlySet += setBitArray_G[add];
        pArrayDst[byte] |= add;
        return true;
    });
    return newlySet;
}

BOOL bit_IsAllSet(const UINT8 *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    return numOfBits == 0 || mosBit_GetNextResetBit(pBitArray, bitNum, bitNum + numOfBits - 1) == MOS_BIT__NOT_FOUND;
}
