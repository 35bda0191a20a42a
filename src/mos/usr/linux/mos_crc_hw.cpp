#include "mos_crc_hw.h"

#include <cstring>
#include <immintrin.h>
#include <nmmintrin.h>

#include "mos_crc.h"

// GCC 12's AVX-512 intrinsics pass an undefined register as the unused merge
// source, which its flow analysis reports as an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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

// ---- Folding with carry-less multiplication on 512-bit registers ----------
//
// A 16-byte lane of data, as loaded (little-endian), holds the message bits
// highest degree first from bit 0: the lane is L(x) = lo(x) * x^64 + hi(x),
// lo and hi being its two 64-bit halves read bit 0 first. Moving the lane d
// bits further on, L * x^d = lo * (x^(d+64) mod P) + hi * (x^d mod P), is two
// carry-less products of a 64-bit half by a 32-bit constant; the product of
// two such bit-reversed operands comes out one degree low, so the constants
// are x^(d+63) and x^(d-1) mod P. The products fit one lane again, which is
// XORed onto the data d bits further on ("folding"). Four registers of four
// lanes fold 256 bytes per step side by side; at the end they fold into one
// lane R, whose CRC is R * x^32 mod P: that is two CRC32 instructions over R
// as 16 bytes of data, from which the instruction continues over the rest.
namespace {

// The polynomial without its x^32 term, highest degree first.
constexpr UINT32 kCastagnoli = 0x1EDC6F41;

constexpr UINT32 mosCrc_XPowModPNormal(UINT32 n)
{
    UINT32 value = 1;
    for (UINT32 i = 0; i < n; ++i) {
        value = (value & 0x80000000u) ? (value << 1) ^ kCastagnoli : value << 1;
    }
    return value;
}

constexpr UINT32 mosCrc_Reverse32(UINT32 v)
{
    UINT32 r = 0;
    for (int i = 0; i < 32; ++i) {
        r |= ((v >> i) & 1u) << (31 - i);
    }
    return r;
}

static_assert(mosCrc_Reverse32(kCastagnoli) == MOS_CRC__POLY_REFLECTED);

// x^n mod P as a 64-bit operand read bit 0 first: its x^k at bit 63 - k.
constexpr UINT64 mosCrc_FoldConst(UINT32 n)
{
    return (UINT64)mosCrc_Reverse32(mosCrc_XPowModPNormal(n)) << 32;
}

// Constants of a fold over d bits: the low half multiplies the lane's low
// half, the high half its high half.
struct FoldKey {
    UINT64 lo;
    UINT64 hi;
};

constexpr FoldKey mosCrc_FoldKey(UINT32 d)
{
    return FoldKey{mosCrc_FoldConst(d + 63), mosCrc_FoldConst(d - 1)};
}

constexpr FoldKey kFold2048 = mosCrc_FoldKey(2048);
constexpr FoldKey kFold512 = mosCrc_FoldKey(512);
// Lanes 0, 1 and 2 of a register lie 384, 256 and 128 bits before lane 3.
constexpr FoldKey kFoldLanes[3] = {mosCrc_FoldKey(384), mosCrc_FoldKey(256), mosCrc_FoldKey(128)};

constexpr UINT32 kVectorMin = 256;

#define MOS_CRC_AVX512_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,sse4.2")))

MOS_CRC_AVX512_TARGET inline __m512i mosCrc_Key512(const FoldKey &key)
{
    // Set directly: GCC 12 takes the broadcast intrinsic's undefined upper
    // part for an uninitialised read.
    return _mm512_set_epi64((long long)key.hi, (long long)key.lo, (long long)key.hi, (long long)key.lo,
                            (long long)key.hi, (long long)key.lo, (long long)key.hi, (long long)key.lo);
}

// Each lane of z moved on by its key, XORed onto next.
MOS_CRC_AVX512_TARGET inline __m512i mosCrc_Fold512(__m512i z, __m512i key, __m512i next)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, key, 0x00), _mm512_clmulepi64_epi128(z, key, 0x11),
                                     next, 0x96);
}

MOS_CRC_AVX512_TARGET inline __m512i mosCrc_Load512(const UINT8 *p)
{
    return _mm512_loadu_si512(p);
}

}  // namespace

MOS_CRC_AVX512_TARGET UINT32 mosCrc_CalcCrc32Avx512(UINT32 crc, const void *pData, UINT32 length)
{
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    if (length < kVectorMin) {
        return mosCrc_CalcCrc32Hardware64(crc, p, length);
    }
    // The register before the data is the same as the data's first four
    // bytes XORed with it.
    __m512i z0 = _mm512_xor_si512(mosCrc_Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128((int)crc)));
    __m512i z1 = mosCrc_Load512(p + 64);
    __m512i z2 = mosCrc_Load512(p + 128);
    __m512i z3 = mosCrc_Load512(p + 192);
    p += 256;
    length -= 256;
    const __m512i key2048 = mosCrc_Key512(kFold2048);
    for (; length >= 256; p += 256, length -= 256) {
        z0 = mosCrc_Fold512(z0, key2048, mosCrc_Load512(p));
        z1 = mosCrc_Fold512(z1, key2048, mosCrc_Load512(p + 64));
        z2 = mosCrc_Fold512(z2, key2048, mosCrc_Load512(p + 128));
        z3 = mosCrc_Fold512(z3, key2048, mosCrc_Load512(p + 192));
    }
    const __m512i key512 = mosCrc_Key512(kFold512);
    __m512i z = mosCrc_Fold512(z0, key512, z1);
    z = mosCrc_Fold512(z, key512, z2);
    z = mosCrc_Fold512(z, key512, z3);
    for (; length >= 64; p += 64, length -= 64) {
        z = mosCrc_Fold512(z, key512, mosCrc_Load512(p));
    }
    // Lanes 0 to 2 onto lane 3 (whose key is zero, so it adds nothing).
    const __m512i laneKeys = _mm512_set_epi64(0, 0, (long long)kFoldLanes[2].hi, (long long)kFoldLanes[2].lo,
                                              (long long)kFoldLanes[1].hi, (long long)kFoldLanes[1].lo,
                                              (long long)kFoldLanes[0].hi, (long long)kFoldLanes[0].lo);
    const __m512i folded = mosCrc_Fold512(z, laneKeys, _mm512_setzero_si512());
    __m128i r = _mm_xor_si128(_mm512_extracti32x4_epi32(z, 3), _mm512_extracti32x4_epi32(folded, 0));
    r = _mm_xor_si128(r, _mm_xor_si128(_mm512_extracti32x4_epi32(folded, 1), _mm512_extracti32x4_epi32(folded, 2)));
    UINT64 crc64 = _mm_crc32_u64(0, (UINT64)_mm_cvtsi128_si64(r));
    crc64 = _mm_crc32_u64(crc64, (UINT64)_mm_extract_epi64(r, 1));
    return mosCrc_CalcCrc32Hardware64((UINT32)crc64, p, length);
}
