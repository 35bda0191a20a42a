#include "bm/bits.h"

#include <array>

namespace {

// Mask of the bits from index i (0 = most significant) to the end of a byte,
// and from the start of a byte up to index i.
constexpr std::array<UINT8, 8> kFromMask = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr std::array<UINT8, 8> kToMask = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

constexpr std::array<UINT8, 256> bits_MakeCountTable()
{
    std::array<UINT8, 256> t{};
    for (UINT32 v = 0; v < 256; v++) {
        for (UINT32 b = 0; b < 8; b++) {
            t[v] = (UINT8)(t[v] + ((v >> b) & 1));
        }
    }
    return t;
}

// Index (0 = most significant) of the first / last set bit of each non-zero
// byte value.
constexpr std::array<UINT8, 256> bits_MakeFirstTable()
{
    std::array<UINT8, 256> t{};
    for (UINT32 v = 1; v < 256; v++) {
        UINT32 i = 0;
        while ((v & (0x80u >> i)) == 0) {
            i++;
        }
        t[v] = (UINT8)i;
    }
    return t;
}

constexpr std::array<UINT8, 256> bits_MakeLastTable()
{
    std::array<UINT8, 256> t{};
    for (UINT32 v = 1; v < 256; v++) {
        UINT32 i = 7;
        while ((v & (0x80u >> i)) == 0) {
            i--;
        }
        t[v] = (UINT8)i;
    }
    return t;
}

constexpr std::array<UINT8, 256> kCount = bits_MakeCountTable();
constexpr std::array<UINT8, 256> kFirstSet = bits_MakeFirstTable();
constexpr std::array<UINT8, 256> kLastSet = bits_MakeLastTable();

static_assert(kCount[0xFF] == 8 && kCount[0x81] == 2);
static_assert(kFirstSet[0x80] == 0 && kFirstSet[0x01] == 7 && kLastSet[0x81] == 7 && kLastSet[0x40] == 1);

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

UINT32 bits_ChangeBits(UINT8 *pBmBuff, UINT32 bitNum, UINT32 numOfBits, BOOL bSet)
{
    UINT32 changed = 0;
    bits_ForEachByte(bitNum, numOfBits, [&](UINT32 byte, UINT8 mask) {
        UINT8 old = pBmBuff[byte];
        UINT8 now = bSet ? (UINT8)(old | mask) : (UINT8)(old & ~mask);
        changed += kCount[old ^ now];
        pBmBuff[byte] = now;
        return true;
    });
    return changed;
}

UINT32 bits_FindNextSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    UINT32 found = BITS__BIT_NUM_INVALID;
    bits_ForEachByte(bitNum, numOfBits, [&](UINT32 byte, UINT8 mask) {
        UINT8 v = pBitBuff[byte] & mask;
        if (v == 0) {
            return true;
        }
        found = byte * 8 + kFirstSet[v];
        return false;
    });
    return found;
}

UINT32 bits_FindLastSetBit(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    if (numOfBits == 0) {
        return BITS__BIT_NUM_INVALID;
    }
    UINT32 lastBit = bitNum + numOfBits - 1;
    UINT32 firstByte = bitNum >> 3;
    for (UINT32 byte = lastBit >> 3;; byte--) {
        UINT8 mask = 0xFF;
        if (byte == firstByte) {
            mask &= kFromMask[bitNum & 7];
        }
        if (byte == lastBit >> 3) {
            mask &= kToMask[lastBit & 7];
        }
        UINT8 v = pBitBuff[byte] & mask;
        if (v != 0) {
            return byte * 8 + kLastSet[v];
        }
        if (byte == firstByte) {
            return BITS__BIT_NUM_INVALID;
        }
    }
}

UINT32 bits_CountSetBits(const UINT8 *pBitBuff, UINT32 bitNum, UINT32 numOfBits)
{
    UINT32 count = 0;
    bits_ForEachByte(bitNum, numOfBits, [&](UINT32 byte, UINT8 mask) {
        count += kCount[pBitBuff[byte] & mask];
        return true;
    });
    return count;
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
        newlySet += kCount[add];
        pArrayDst[byte] |= add;
        return true;
    });
    return newlySet;
}

BOOL bit_IsAllSet(const UINT8 *pBitArray, UINT32 bitNum, UINT32 numOfBits)
{
    BOOL bAll = TRUE;
    bits_ForEachByte(bitNum, numOfBits, [&](UINT32 byte, UINT8 mask) {
        if ((pBitArray[byte] & mask) != mask) {
            bAll = FALSE;
            return false;
        }
        return true;
    });
    return bAll;
}
