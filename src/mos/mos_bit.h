// Bit maps over plain byte buffers. Bit n lives in byte n / 8 with weight
// 2^(7 - n % 8): bit 0 is the most significant bit of the first byte. Ranges
// include both ends. No function checks the buffer's length: the caller
// guarantees that the maximum or end bit lies inside it, and nothing past the
// byte holding that bit is read or written.
#pragma once

#include <array>

#include "mos_types.h"

// Result of the searches when no bit qualifies.
#define MOS_BIT__NOT_FOUND 0xFFFFFFFFu

// Number of set bits of every byte value.
extern const std::array<UINT8, 256> setBitArray_G;

// Length of the run of bits equal to bSet starting at startBit, not looking
// past maxBit; 0 when startBit differs or lies past maxBit.
UINT32 mosBit_NumConsequtiveSetResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit, BOOL bSet);
UINT32 mosBit_NumConsequtiveSetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit);
UINT32 mosBit_NumConsecutiveResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit);

// Length of the run of clear bits from startBit down toward bit 0, startBit
// included.
UINT32 mosBit_NumPrevConsecutiveResetBits(const UINT8 *pBuf, UINT32 startBit);

// Last set bit in [minBit, startBit], searched from startBit down, or
// MOS_BIT__NOT_FOUND (also when minBit > startBit).
UINT32 mosBit_GetPrevSetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 minBit);

// Number of bits equal to bSet among bits startBit..endBit (0 to 7, same
// numbering as the buffer) of one byte. Asserts startBit <= endBit <= 7.
UINT32 mosBit_NumSetResetBitRangeInByte(UINT8 byte, UINT32 startBit, UINT32 endBit, BOOL bSet);

// Number of bits equal to bSet in [startBit, endBit]. Asserts startBit <= endBit.
UINT32 mosBit_NumSetResetBitsInBufRange(const UINT8 *pBuf, UINT32 startBit, UINT32 endBit, BOOL bSet);

// Finds the next run of bits equal to bSet in [startBit, maxBit]: its length,
// with its first and last bit stored through the outputs; 0 (outputs left
// alone) when there is none.
UINT32 mosBit_NextConsecutiveSetResetBits(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit, BOOL bSet,
                                          UINT32 *pFirstBit, UINT32 *pLastBit);

// First set (clear) bit in [startBit, maxBit], or MOS_BIT__NOT_FOUND.
UINT32 mosBit_GetNextSetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit);
UINT32 mosBit_GetNextResetBit(const UINT8 *pBuf, UINT32 startBit, UINT32 maxBit);

// Sets (bSet) or clears bits startBit..endBit of *pByte. Asserts
// startBit <= endBit <= 7.
void mosBit_SetResetBitsRangeInByte(UINT8 startBit, UINT8 endBit, UINT8 *pByte, BOOL bSet);

// Sets (bSet) or clears every bit of [startBit, endBit]. Asserts startBit <= endBit.
void mosBit_SetResetBitsInBufRange(UINT8 *pBuf, UINT64 startBit, UINT64 endBit, BOOL bSet);

// Number of set bits of value.
UINT32 mosBit_NumSetBitsInUINT32(UINT32 value);

// Number of leading zero bits of value: 0 when bit 31 is set, 31 for 1, 32 for 0.
UINT32 mosBit_MsbSetBitOfUINT32(UINT32 value);
