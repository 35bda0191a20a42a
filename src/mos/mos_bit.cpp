/*
 * Counts, finds and changes bits in byte buffers numbered from the most significant bit. Forward
 * searches and run lengths share two internal scanners that work on 64-bit positions and step over
 * uniform bytes, while the public functions convert to and from 32 bits. Range counts and range
 * writes split the range into a partial first byte, whole middle bytes and a partial last byte. A
 * table of set-bit counts, built at compile time, serves the counting functions. No state is kept
 * between calls.
 */
#include "mos_bit.h"

#include <cstring>

#include "mos_assert.h"

namespace {

// Adds up the low bit while shifting each value right until it is zero: 0xB0 is 10110000 in binary
// and gets 3.
constexpr std::array<UINT8, 256> mosBit_BuildSetBitArray()
{
    // The braces zero the table, which the additions below start from.
    std::array<UINT8, 256> table{};
    for (UINT32 value = 0; value < 256; value++) {
        for (UINT32 v = value; v != 0; v >>= 1) {
            table[value] += v & 1;
        }
    }
    return table;
}

// Bit positions are carried in 64 bits inside the module, so that a maximum
// bit of 0xFFFFFFFF neither wraps a loop nor collides with "not found".
constexpr UINT64 NOT_FOUND_64 = ~(UINT64)0;

// Bit 10 is in byte 1 and is shifted down by 7 - 2 = 5 places.
inline bool mosBit_Test(const UINT8 *pBuf, UINT64 bit)
{
    return ((pBuf[bit >> 3] >> (7 - (bit & 7))) & 1) != 0;
}

// Mask of bits startBit..endBit of a byte, bit 0 being the most significant.
inline UINT8 mosBit_ByteMask(UINT32 startBit, UINT32 endBit)
{
    // The first term drops the bits before startBit, the second those after endBit, and the cast
    // cuts what was shifted beyond the byte. Bits 2..5 give 0x3F & 0x3FC = 0x3C.
    return (UINT8)((0xFFu >> startBit) & (0xFFu << (7 - endBit)));
}

// Returns the first position in startBit..maxBit whose bit equals bSet, or NOT_FOUND_64, also when
// startBit is past maxBit.
UINT64 mosBit_FindNext(const UINT8 *pBuf, UINT64 startBit, UINT64 maxBit, bool bSet)
{
    const UINT8 skipByte = bSet ? 0x00 : 0xFF;
    UINT64 bit = startBit;
    while (bit <= maxBit) {
        if (pBuf[bit >> 3] == skipByte) {
            // Moves to the first bit of the next byte, from bit 10 to bit 16 for example. Starting
            // in the middle of a byte is fine, since all its bits have the unwanted value. The
            // loop condition then checks the new position before the next byte is read.
            bit = (bit | 7) + 1;
            continue;
        }
        if (mosBit_Test(pBuf, bit) == bSet) {
            return bit;
        }
        bit++;
    }
    return NOT_FOUND_64;
}

// Works in three phases: single bits up to a byte boundary, whole uniform bytes, then single bits
// again. With bits 5..20 set and maxBit 30, the first phase reaches 8, the second 16 and the third
// stops at 21, giving 16.
UINT64 mosBit_RunLength(const UINT8 *pBuf, UINT64 startBit, UINT64 maxBit, bool bSet)
{
    if (startBit > maxBit) {
        return 0;
    }
    const UINT8 uniformByte = bSet ? 0xFF : 0x00;
    UINT64 bit = startBit;
    while (bit <= maxBit && (bit & 7) != 0) {
        if (mosBit_Test(pBuf, bit) != bSet) {
            return bit - startBit;
        }
        bit++;
    }
    // A byte is taken whole when all eight of its bits lie within maxBit, so the run cannot be
    // counted past the limit. Testing bit <= maxBit first keeps the unsigned subtraction from
    // wrapping when the first phase ended at maxBit + 1.
    while (bit <= maxBit && maxBit - bit + 1 >= 8 && pBuf[bit >> 3] == uniformByte) {
        bit += 8;
    }
    while (bit <= maxBit && mosBit_Test(pBuf, bit) == bSet) {
        bit++;
    }
    return bit - startBit;
}

} // namespace

// The extern declaration in the header gives this constant external linkage; without it a
// namespace-scope constexpr would be private to this source.
constexpr std::array<UINT8, 256> setBitArray_G = mosBit_BuildSetBitArray();
static_assert(setBitArray_G[0] == 0 && setBitArray_G[0x80] == 1 && setBitArray_G[0xFF] == 8);

UINT32 mosBit_NumConsequtiveSetResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit, BOOL bSet)
{
    return (UINT32)mosBit_RunLength(pBuf, startBit, maxBit, bSet != FALSE);
}

UINT32 mosBit_NumConsequtiveSetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit)
{
    return mosBit_NumConsequtiveSetResetBits(pBuf, startBit, maxBit, TRUE);
}

UINT32 mosBit_NumConsecutiveResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit)
{
    return mosBit_NumConsequtiveSetResetBits(pBuf, startBit, maxBit, FALSE);
}

UINT32 mosBit_NumPrevConsecutiveResetBits(const UINT8 *pBuf, UINT32 startBit)
{
    const UINT32 prevSet = mosBit_GetPrevSetBit(pBuf, startBit, 0);
    // If the nearest set bit is 4 and startBit is 9, bits 5..9 are clear and the result is 5. A
    // set startBit finds itself and gives 0. With no set bit, everything from startBit down to 0
    // counts.
    return prevSet == MOS_BIT__NOT_FOUND ? startBit + 1 : startBit - prevSet;
}

UINT32 mosBit_GetPrevSetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 minBit)
{
    if (minBit > startBit) {
        return MOS_BIT__NOT_FOUND;
    }
    const UINT32 minByte = minBit >> 3;
    // The loop has no condition of its own: it returns at minByte at the latest, before byte could
    // be decremented below 0.
    for (UINT32 byte = startBit >> 3;; byte--) {
        // The first and last bytes visited are trimmed to the range; when both ends share a byte,
        // both trims apply to it.
        const UINT32 from = byte == minByte ? (minBit & 7) : 0;
        const UINT32 to = byte == (startBit >> 3) ? (startBit & 7) : 7;
        const UINT32 bits = pBuf[byte] & mosBit_ByteMask(from, to);
        // Masked bits of 0x14 in byte 3 have two trailing zeros, so the result is 24 + 7 - 2 = 29.
        if (bits != 0) {
            // The highest bit number of a byte has the lowest weight.
            return byte * 8 + 7 - (UINT32)__builtin_ctz(bits);
        }
        if (byte == minByte) {
            return MOS_BIT__NOT_FOUND;
        }
    }
}

UINT32 mosBit_NumSetResetBitRangeInByte(UINT8 byte, UINT32 startBit, UINT32 endBit, BOOL bSet)
{
    MOS_ASSERT((startBit <= endBit) && (endBit <= 7));
    const UINT32 numSet = setBitArray_G[byte & mosBit_ByteMask(startBit, endBit)];
    // Clear bits are the width of the range minus the set ones, so bits masked off are not taken
    // for clear bits.
    return bSet ? numSet : (endBit - startBit + 1) - numSet;
}

UINT32 mosBit_NumSetResetBitsInBufRange(const UINT8 *pBuf, UINT32 startBit, UINT32 endBit, BOOL bSet)
{
    MOS_ASSERT(startBit <= endBit);
    const UINT32 firstByte = startBit >> 3;
    const UINT32 lastByte = endBit >> 3;
    // A range within one byte is handled apart, as the split below would count that byte twice.
    if (firstByte == lastByte) {
        return mosBit_NumSetResetBitRangeInByte(pBuf[firstByte], startBit & 7, endBit & 7, bSet);
    }
    UINT32 count = mosBit_NumSetResetBitRangeInByte(pBuf[firstByte], startBit & 7, 7, bSet) +
                   mosBit_NumSetResetBitRangeInByte(pBuf[lastByte], 0, endBit & 7, bSet);
    for (UINT32 i = firstByte + 1; i < lastByte; i++) {
        count += bSet ? setBitArray_G[pBuf[i]] : 8 - setBitArray_G[pBuf[i]];
    }
    return count;
}

UINT32 mosBit_NextConsecutiveSetResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit, BOOL bSet,
                                          UINT32 *pFirstBit, UINT32 *pLastBit)
{
    const UINT64 firstBit = mosBit_FindNext(pBuf, startBit, maxBit, bSet != FALSE);
    if (firstBit == NOT_FOUND_64) {
        return 0;
    }
    // The run starts at a bit known to match, so its length is at least 1 and the last bit cannot
    // fall before the first.
    const UINT64 length = mosBit_RunLength(pBuf, firstBit, maxBit, bSet != FALSE);
    *pFirstBit = (UINT32)firstBit;
    *pLastBit = (UINT32)(firstBit + length - 1);
    return (UINT32)length;
}

UINT32 mosBit_GetNextSetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit)
{
    const UINT64 bit = mosBit_FindNext(pBuf, startBit, maxBit, true);
    return bit == NOT_FOUND_64 ? MOS_BIT__NOT_FOUND : (UINT32)bit;
}

UINT32 mosBit_GetNextResetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit)
{
    const UINT64 bit = mosBit_FindNext(pBuf, startBit, maxBit, false);
    return bit == NOT_FOUND_64 ? MOS_BIT__NOT_FOUND : (UINT32)bit;
}

void mosBit_SetResetBitsRangeInByte(UINT8 startBit, UINT8 endBit, UINT8 *pByte, BOOL bSet)
{
    // A bit number above 7 would shift by a negative count.
    MOS_ASSERT((startBit <= endBit) && (endBit <= 7));
    const UINT8 mask = mosBit_ByteMask(startBit, endBit);
    if (bSet) {
        *pByte |= mask;
    } else {
        *pByte &= (UINT8)~mask;
    }
}

void mosBit_SetResetBitsInBufRange(UINT8 *pBuf, UINT64 startBit, UINT64 endBit, BOOL bSet)
{
    MOS_ASSERT(startBit <= endBit);
    const UINT64 firstByte = startBit >> 3;
    const UINT64 lastByte = endBit >> 3;
    // Without this case the two partial writes below would reach beyond the range, to the byte's
    // end and to its start.
    if (firstByte == lastByte) {
        mosBit_SetResetBitsRangeInByte(startBit & 7, endBit & 7, &pBuf[firstByte], bSet);
        return;
    }
    mosBit_SetResetBitsRangeInByte(startBit & 7, 7, &pBuf[firstByte], bSet);
    // lastByte is greater than firstByte here, so the length cannot wrap; it is 0 when the two
    // bytes are neighbours.
    memset(&pBuf[firstByte + 1], bSet ? 0xFF : 0x00, lastByte - firstByte - 1);
    mosBit_SetResetBitsRangeInByte(0, endBit & 7, &pBuf[lastByte], bSet);
}

UINT32 mosBit_NumSetBitsInUINT32(UINT32 value)
{
    return (UINT32)__builtin_popcount(value);
}

UINT32 mosBit_MsbSetBitOfUINT32(UINT32 value)
{
    // __builtin_clz is undefined for 0, hence the separate answer of 32.
    return value == 0 ? 32 : (UINT32)__builtin_clz(value);
}
