/*
 * Turns a 4-byte bitmap into (start, length) runs by looking up each byte in a table built at
 * compile time. A table entry describes one byte on its own; a carry handed from byte to byte
 * joins a run that reaches the end of one byte to its continuation in the next. A carried run is
 * written out only when a clear bit or the end of the buffer closes it, so the bytes must be taken
 * in order from byte 0.
 */
#include "rcache/rcache_bits.h"

#include "mos_assert.h"

namespace {

constexpr UINT8 rcacheBits_Describe(UINT32 first, UINT32 len, UINT32 type)
{
    // The length, 1 to 8, is stored less one to fit three bits. The run in 0x1C (first 3, length
    // 3, inside) becomes 3 | 2 << 3 | 1 << 6 = 0x53.
    return (UINT8)(first | ((len - 1) << 3) | (type << 6));
}

// Builds the entry of one byte from the rule: an MSB run in the first place,
// an LSB run in the last, inner runs filling the places from the first.
constexpr RcacheBits_ByteRuns rcacheBits_BuildEntry(UINT32 value)
{
    RcacheBits_ByteRuns e{};
    UINT32 place = 0;
    UINT32 bit = 0;
    while (bit < 8) {
        if ((value & (0x80u >> bit)) == 0) {
            bit++;
            continue;
        }
        UINT32 len = 0;
        while (bit + len < 8 && (value & (0x80u >> (bit + len))) != 0) {
            len++;
        }
        // Tested before bit == 0, so 0xFF is a run reaching bit 7, not a leading one. At most
        // three runs can precede one that ends at bit 7, so place 3 is still free: 0x55 fills
        // places 0 to 2, then 3.
        if (bit + len == 8) {
            e.run[3] = rcacheBits_Describe(bit, len, RCACHE_BITS__TYPE_LSB);
        } else if (bit == 0) {
            e.run[place++] = rcacheBits_Describe(bit, len, RCACHE_BITS__TYPE_MSB);
        } else {
            e.run[place++] = rcacheBits_Describe(bit, len, RCACHE_BITS__TYPE_NON_EMPTY);
        }
        bit += len;
    }
    return e;
}

struct RcacheBits_Table {
    RcacheBits_ByteRuns e[256];
    constexpr RcacheBits_Table() : e()
    {
        for (UINT32 v = 0; v < 256; v++) {
            e[v] = rcacheBits_BuildEntry(v);
        }
    }
};

constexpr RcacheBits_Table setBitsSequenceInByte{};

constexpr UINT32 rcacheBits_Type(UINT8 d)
{
    return d >> 6;
}
constexpr UINT32 rcacheBits_First(UINT8 d)
{
    return d & 7u;
}
constexpr UINT32 rcacheBits_Len(UINT8 d)
{
    return ((d >> 3) & 7u) + 1;
}

static_assert(setBitsSequenceInByte.e[0xFF].run[3] == rcacheBits_Describe(0, 8, RCACHE_BITS__TYPE_LSB));
static_assert(setBitsSequenceInByte.e[0xFF].run[0] == 0);
static_assert(setBitsSequenceInByte.e[0x80].run[0] == rcacheBits_Describe(0, 1, RCACHE_BITS__TYPE_MSB));

struct RcacheBits_Carry {
    BOOL bOpen = FALSE;
    UINT32 start = 0;
    UINT32 len = 0;
};

void rcacheBits_Emit(RcacheBits_Seq *pSeqArray, UINT32 *pNum, UINT32 start, UINT32 len)
{
    MOS_ASSERT_DESC(*pNum < RCACHE_BITS__MAX_SEQS, "more than 16 runs in 32 bits");
    pSeqArray[*pNum].start = (UINT8)start;
    pSeqArray[*pNum].len = (UINT8)len;
    (*pNum)++;
}

void rcacheBits_Extend(RcacheBits_Carry *pCarry, UINT32 start, UINT32 len)
{
    // Only the first part sets the start; later parts just add length.
    if (!pCarry->bOpen) {
        pCarry->bOpen = TRUE;
        pCarry->start = start;
        pCarry->len = 0;
    }
    pCarry->len += len;
}

// One byte's step: the carried run, the inner runs, a run reaching bit 7.
void rcacheBits_CalcSeq(UINT8 value, UINT32 byteNum, RcacheBits_Carry *pCarry, RcacheBits_Seq *pSeqArray,
                        UINT32 *pNum)
{
    const RcacheBits_ByteRuns &e = setBitsSequenceInByte.e[value];
    UINT32 place = 0;
    if (rcacheBits_Type(e.run[0]) == RCACHE_BITS__TYPE_MSB) {
        rcacheBits_Extend(pCarry, 8 * byteNum, rcacheBits_Len(e.run[0]));
        place = 1;
    }
    // Any byte but 0xFF has a clear bit that ends the carried run. Emitting it before the inner
    // runs keeps the output ascending: bytes 01 FF 80 carry 1 + 8 + 1 bits and give (7, 10) at the
    // third.
    if (value != 0xFF && pCarry->bOpen) {
        rcacheBits_Emit(pSeqArray, pNum, pCarry->start, pCarry->len);
        pCarry->bOpen = FALSE;
    }
    for (; place < 4; place++) {
        if (rcacheBits_Type(e.run[place]) == RCACHE_BITS__TYPE_NON_EMPTY) {
            rcacheBits_Emit(pSeqArray, pNum, 8 * byteNum + rcacheBits_First(e.run[place]),
                            rcacheBits_Len(e.run[place]));
        }
    }
    if (rcacheBits_Type(e.run[3]) == RCACHE_BITS__TYPE_LSB) {
        rcacheBits_Extend(pCarry, 8 * byteNum + rcacheBits_First(e.run[3]), rcacheBits_Len(e.run[3]));
    }
}

} // namespace

const RcacheBits_ByteRuns *rcacheBits_ByteTable(UINT8 value)
{
    return &setBitsSequenceInByte.e[value];
}

void rcacheBits_CalcSeqIn4BytesBuf(const UINT8 *pBuf, RcacheBits_Seq *pSeqArray, UINT32 *pNumOfSeqs)
{
    RcacheBits_Carry carry;
    *pNumOfSeqs = 0;
    for (UINT32 byteNum = 0; byteNum < 4; byteNum++) {
        rcacheBits_CalcSeq(pBuf[byteNum], byteNum, &carry, pSeqArray, pNumOfSeqs);
    }
    // A run that includes bit 31 has no later byte to close it.
    if (carry.bOpen) {
        rcacheBits_Emit(pSeqArray, pNumOfSeqs, carry.start, carry.len);
    }
}
