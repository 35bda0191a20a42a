#include "mos_crc_hw.h"

#include <cstring>
#include <nmmintrin.h>

#include "mos_crc.h"

namespace {

// The CRC32 instruction has a latency of about three cycles and a
// throughput of one per cycle, so one dependent chain uses a third of the
// unit. Long buffers are cut into three lanes computed side by side; the
// lane CRCs are then joined by shifting the earlier one over the length of
// the next, which is a multiplication by x^(8 * lane) modulo the polynomial,
// done with four tables per lane length. The lane lengths suit the sizes
// that matter: 24 KiB rounds for teeth and large I/O, 4080-byte rounds for
// 4 KiB buffers, 504-byte rounds for single blocks.
constexpr UINT32 kLongLane = 8192;
constexpr UINT32 kMidLane = 1360;
constexpr UINT32 kShortLane = 168;
static_assert(kLongLane % 8 == 0 && kMidLane % 8 == 0 && kShortLane % 8 == 0);

// a * b modulo the polynomial, both reflected (bit 31 holds x^0).
constexpr UINT32 mosCrc_MulModP(UINT32 a, UINT32 b)
{
    UINT32 product = 0;
    for (UINT32 m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
        }
        b = (b & 1) ? (b >> 1) ^ MOS_CRC__POLY_REFLECTED : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial, reflected.
constexpr UINT32 mosCrc_XPowBytes(UINT32 bytes)
{
    UINT32 value = 1u << 31;
    for (UINT32 byte = 0; byte < bytes; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) ? (value >> 1) ^ MOS_CRC__POLY_REFLECTED : value >> 1;
        }
    }
    return value;
}

// Moves a register over `bytes` zero bytes: t[k][i] is the effect of byte
// k of the register holding i.
struct ShiftTable {
    UINT32 t[4][256];
};

constexpr ShiftTable mosCrc_MakeShiftTable(UINT32 bytes)
{
    ShiftTable table = {};
    const UINT32 xPow = mosCrc_XPowBytes(bytes);
    for (UINT32 k = 0; k < 4; ++k) {
        for (UINT32 i = 0; i < 256; ++i) {
            table.t[k][i] = mosCrc_MulModP(xPow, i << (8 * k));
        }
    }
    return table;
}

constexpr ShiftTable kLongShift = mosCrc_MakeShiftTable(kLongLane);
constexpr ShiftTable kMidShift = mosCrc_MakeShiftTable(kMidLane);
constexpr ShiftTable kShortShift = mosCrc_MakeShiftTable(kShortLane);

inline UINT32 mosCrc_Shift(const ShiftTable &table, UINT32 crc)
{
    return table.t[0][crc & 0xFF] ^ table.t[1][(crc >> 8) & 0xFF] ^ table.t[2][(crc >> 16) & 0xFF] ^
           table.t[3][crc >> 24];
}

inline UINT64 mosCrc_Load64(const UINT8 *p)
{
    UINT64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline UINT32 mosCrc_Load32(const UINT8 *p)
{
    UINT32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline UINT16 mosCrc_Load16(const UINT8 *p)
{
    UINT16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// One round over 3 * lane bytes.
template <UINT32 kLane>
__attribute__((target("sse4.2"))) inline UINT32 mosCrc_ThreeLanes(UINT32 crc, const UINT8 *p,
                                                                 const ShiftTable &shift)
{
    UINT64 crc0 = crc;
    UINT64 crc1 = 0;
    UINT64 crc2 = 0;
    for (UINT32 offset = 0; offset < kLane; offset += 8) {
        crc0 = _mm_crc32_u64(crc0, mosCrc_Load64(p + offset));
        crc1 = _mm_crc32_u64(crc1, mosCrc_Load64(p + kLane + offset));
        crc2 = _mm_crc32_u64(crc2, mosCrc_Load64(p + 2 * kLane + offset));
    }
    UINT32 joined = mosCrc_Shift(shift, (UINT32)crc0) ^ (UINT32)crc1;
    return mosCrc_Shift(shift, joined) ^ (UINT32)crc2;
}

}  // namespace

__attribute__((target("sse4.2"))) UINT32 mosCrc_CalcCrc32Hardware32(UINT32 crc, const void *pData,
                                                                   UINT32 length)
{
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    for (; length >= 4; p += 4, length -= 4) {
        crc = _mm_crc32_u32(crc, mosCrc_Load32(p));
    }
    if (length & 1) {
        crc = _mm_crc32_u8(crc, *p++);
    }
    if (length & 2) {
        crc = _mm_crc32_u16(crc, mosCrc_Load16(p));
    }
    return crc;
}

__attribute__((target("sse4.2"))) UINT32 mosCrc_CalcCrc32Hardware64(UINT32 crc, const void *pData,
                                                                   UINT32 length)
{
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    for (; length >= 3 * kLongLane; p += 3 * kLongLane, length -= 3 * kLongLane) {
        crc = mosCrc_ThreeLanes<kLongLane>(crc, p, kLongShift);
    }
    for (; length >= 3 * kMidLane; p += 3 * kMidLane, length -= 3 * kMidLane) {
        crc = mosCrc_ThreeLanes<kMidLane>(crc, p, kMidShift);
    }
    for (; length >= 3 * kShortLane; p += 3 * kShortLane, length -= 3 * kShortLane) {
        crc = mosCrc_ThreeLanes<kShortLane>(crc, p, kShortShift);
    }
    UINT64 crc64 = crc;
    for (; length >= 8; p += 8, length -= 8) {
        crc64 = _mm_crc32_u64(crc64, mosCrc_Load64(p));
    }
    crc = (UINT32)crc64;
    if (length & 4) {
        crc = _mm_crc32_u32(crc, mosCrc_Load32(p));
        p += 4;
    }
    if (length & 2) {
        crc = _mm_crc32_u16(crc, mosCrc_Load16(p));
        p += 2;
    }
    if (length & 1) {
        crc = _mm_crc32_u8(crc, *p);
    }
    return crc;
}
