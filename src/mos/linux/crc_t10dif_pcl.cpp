#include "crc_t10dif_pcl.h"

#include <immintrin.h>

#include <cstring>

#include "mos_t10dif.h"

// The data is read as one long polynomial, first byte highest. A 16-byte
// block loaded big-endian is a 128-bit polynomial A = Ah * x^64 + Al; moving
// it d bits further up and reducing, A * x^d = Ah * (x^(d+64) mod P) +
// Al * (x^d mod P), is two carry-less products of at most 79 bits, so it
// fits a 128-bit lane again ("folding"). Eight lanes fold 128 bytes per step
// side by side; at the end they fold into one, a partial last block is
// shifted in, and the 128-bit rest R gives the CRC as R * x^16 mod P, reduced
// by two folds and a Barrett step.

// GCC 12's AVX-512 intrinsics pass an undefined register as the unused merge
// source, which its flow analysis reports as an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr UINT32 kPoly = 0x18BB7;  // with its x^16 term

// x^n mod P.
constexpr UINT64 mosT10Dif_XPowModP(UINT32 n)
{
    UINT32 value = 1;
    for (UINT32 i = 0; i < n; ++i) {
        value <<= 1;
        if (value & 0x10000) {
            value ^= kPoly;
        }
    }
    return value;
}

// floor(x^64 / P), the Barrett multiplier.
constexpr UINT64 mosT10Dif_BarrettMu()
{
    unsigned __int128 rest = (unsigned __int128)1 << 64;
    UINT64 quotient = 0;
    for (int bit = 64; bit >= 16; --bit) {
        if ((rest >> bit) & 1) {
            rest ^= (unsigned __int128)kPoly << (bit - 16);
            quotient |= 1ull << (bit - 16);
        }
    }
    return quotient;
}

// Folding constants over a distance of d bits: the low half multiplies the
// high half of a lane, the high half the low half.
struct FoldKey {
    UINT64 lo;
    UINT64 hi;
};

constexpr FoldKey mosT10Dif_FoldKey(UINT32 d)
{
    return FoldKey{mosT10Dif_XPowModP(d + 64), mosT10Dif_XPowModP(d)};
}

constexpr FoldKey kFold128 = mosT10Dif_FoldKey(128);
constexpr FoldKey kFold1024 = mosT10Dif_FoldKey(1024);
// Lane i of eight lies 128 * (7 - i) bits above lane 7.
constexpr FoldKey kFoldLanes[7] = {
    mosT10Dif_FoldKey(896), mosT10Dif_FoldKey(768), mosT10Dif_FoldKey(640), mosT10Dif_FoldKey(512),
    mosT10Dif_FoldKey(384), mosT10Dif_FoldKey(256), mosT10Dif_FoldKey(128),
};
// The 512-bit path: four registers of four lanes fold 256 bytes per step,
// then into one register over 512 bits, whose lanes 0 to 2 lie 384, 256 and
// 128 bits before lane 3.
constexpr FoldKey kFold2048 = mosT10Dif_FoldKey(2048);
constexpr FoldKey kFold512 = mosT10Dif_FoldKey(512);
constexpr FoldKey kFoldRegisterLanes[3] = {mosT10Dif_FoldKey(384), mosT10Dif_FoldKey(256), mosT10Dif_FoldKey(128)};
// Final reduction: R * x^16 = Rh * x^80 + Rl * x^16, then the bits above 64.
constexpr FoldKey kFinal = {mosT10Dif_XPowModP(80), mosT10Dif_XPowModP(64)};
constexpr FoldKey kBarrett = {mosT10Dif_BarrettMu(), kPoly};

constexpr size_t kLaneBytes = 16;
constexpr size_t kLanes = 8;
constexpr size_t kWideMin = 256;

#define MOS_T10DIF_PCL_TARGET __attribute__((target("pclmul,ssse3")))

MOS_T10DIF_PCL_TARGET inline __m128i mosT10Dif_Key(const FoldKey &key)
{
    return _mm_set_epi64x((long long)key.hi, (long long)key.lo);
}

MOS_T10DIF_PCL_TARGET inline __m128i mosT10Dif_LoadBe(const UINT8 *p)
{
    const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), byteSwap);
}

MOS_T10DIF_PCL_TARGET inline void mosT10Dif_StoreBe(UINT8 *p, __m128i value)
{
    const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(value, byteSwap));
}

// lane * x^d, reduced to 79 bits.
MOS_T10DIF_PCL_TARGET inline __m128i mosT10Dif_Fold(__m128i lane, __m128i key)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, key, 0x01), _mm_clmulepi64_si128(lane, key, 0x10));
}

// The eight-lane loop; returns the one lane it folds into and moves p and len
// past what it consumed (a multiple of 128 bytes).
MOS_T10DIF_PCL_TARGET __m128i mosT10Dif_FoldWide(const UINT8 *&p, size_t &len, __m128i seed)
{
    __m128i lanes[kLanes];
    for (size_t i = 0; i < kLanes; ++i) {
        lanes[i] = mosT10Dif_LoadBe(p + i * kLaneBytes);
    }
    lanes[0] = _mm_xor_si128(lanes[0], seed);
    p += kLanes * kLaneBytes;
    len -= kLanes * kLaneBytes;
    const __m128i key1024 = mosT10Dif_Key(kFold1024);
    while (len >= kLanes * kLaneBytes) {
        for (size_t i = 0; i < kLanes; ++i) {
            lanes[i] = _mm_xor_si128(mosT10Dif_Fold(lanes[i], key1024), mosT10Dif_LoadBe(p + i * kLaneBytes));
        }
        p += kLanes * kLaneBytes;
        len -= kLanes * kLaneBytes;
    }
    __m128i acc = lanes[kLanes - 1];
    for (size_t i = 0; i + 1 < kLanes; ++i) {
        acc = _mm_xor_si128(acc, mosT10Dif_Fold(lanes[i], mosT10Dif_Key(kFoldLanes[i])));
    }
    return acc;
}

// acc covers everything before the last `rest` (1 to 15) bytes at p; the
// buffer holds at least 16 bytes before p + rest. Returns the lane for the
// whole message: the string acc || rest split as its first `rest` bytes,
// moved up by 128 bits, and its last 16 bytes.
MOS_T10DIF_PCL_TARGET __m128i mosT10Dif_FoldTail(__m128i acc, const UINT8 *p, size_t rest)
{
    alignas(16) UINT8 joined[48] = {};
    mosT10Dif_StoreBe(joined + 16, acc);
    memcpy(joined + 32, p, rest);
    const __m128i head = mosT10Dif_LoadBe(joined + rest);
    const __m128i last = mosT10Dif_LoadBe(joined + 16 + rest);
    return _mm_xor_si128(mosT10Dif_Fold(head, mosT10Dif_Key(kFold128)), last);
}

// R * x^16 mod P for the 128-bit lane R.
MOS_T10DIF_PCL_TARGET UINT16 mosT10Dif_Reduce(__m128i r)
{
    const __m128i final = mosT10Dif_Key(kFinal);
    // Rh * (x^80 mod P) + Rl * x^16: at most 80 bits.
    __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(r, final, 0x01), _mm_slli_si128(_mm_move_epi64(r), 2));
    // The 16 bits above 64 times (x^64 mod P), onto the low 64: 64 bits.
    __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(t, final, 0x11), _mm_move_epi64(t));
    // Barrett: q = floor(floor(U / x^16) * mu / x^48), the CRC is U + q * P.
    const __m128i barrett = mosT10Dif_Key(kBarrett);
    __m128i q = _mm_srli_si128(_mm_clmulepi64_si128(_mm_srli_epi64(u, 16), barrett, 0x00), 6);
    __m128i crc = _mm_xor_si128(u, _mm_clmulepi64_si128(q, barrett, 0x10));
    return (UINT16)_mm_cvtsi128_si32(crc);
}

// Everything after the first lane: 16 bytes at a time, then a partial last
// lane, then the reduction.
MOS_T10DIF_PCL_TARGET UINT16 mosT10Dif_Finish(__m128i acc, const UINT8 *p, size_t len)
{
    const __m128i key128 = mosT10Dif_Key(kFold128);
    for (; len >= kLaneBytes; p += kLaneBytes, len -= kLaneBytes) {
        acc = _mm_xor_si128(mosT10Dif_Fold(acc, key128), mosT10Dif_LoadBe(p));
    }
    if (len > 0) {
        acc = mosT10Dif_FoldTail(acc, p, len);
    }
    return mosT10Dif_Reduce(acc);
}

// A seed is the register before the data: it adds seed * x^(8 * len), which
// is the seed XORed into the first two bytes.
MOS_T10DIF_PCL_TARGET inline __m128i mosT10Dif_Seed(UINT16 crc)
{
    return _mm_set_epi64x((long long)((UINT64)crc << 48), 0);
}

#define MOS_T10DIF_AVX512_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// The same 128 bits in every lane (set directly: GCC 12 takes the broadcast
// intrinsic's undefined upper part for an uninitialised read).
MOS_T10DIF_AVX512_TARGET inline __m512i mosT10Dif_EveryLane(UINT64 hi, UINT64 lo)
{
    return _mm512_set_epi64((long long)hi, (long long)lo, (long long)hi, (long long)lo, (long long)hi, (long long)lo,
                            (long long)hi, (long long)lo);
}

MOS_T10DIF_AVX512_TARGET inline __m512i mosT10Dif_Key512(const FoldKey &key)
{
    return mosT10Dif_EveryLane(key.hi, key.lo);
}

MOS_T10DIF_AVX512_TARGET inline __m512i mosT10Dif_LoadBe512(const UINT8 *p)
{
    const __m512i byteSwap = mosT10Dif_EveryLane(0x0001020304050607ull, 0x08090A0B0C0D0E0Full);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), byteSwap);
}

// Each lane of z moved on by its key, XORed onto next.
MOS_T10DIF_AVX512_TARGET inline __m512i mosT10Dif_Fold512(__m512i z, __m512i key, __m512i next)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, key, 0x01), _mm512_clmulepi64_epi128(z, key, 0x10),
                                     next, 0x96);
}

}  // namespace

MOS_T10DIF_PCL_TARGET UINT16 crc_t10dif_pcl(UINT16 crc, const void *pBuf, size_t len)
{
    const UINT8 *p = static_cast<const UINT8 *>(pBuf);
    if (len < kLaneBytes) {
        // Shorter than one lane: the folding set-up would cost more than the
        // table steps.
        return mos_generic_t10dif_crc(crc, p, len);
    }
    const __m128i seed = mosT10Dif_Seed(crc);
    __m128i acc;
    if (len >= kWideMin) {
        acc = mosT10Dif_FoldWide(p, len, seed);
    } else {
        acc = _mm_xor_si128(mosT10Dif_LoadBe(p), seed);
        p += kLaneBytes;
        len -= kLaneBytes;
    }
    return mosT10Dif_Finish(acc, p, len);
}

MOS_T10DIF_AVX512_TARGET UINT16 crc_t10dif_avx512(UINT16 crc, const void *pBuf, size_t len)
{
    const UINT8 *p = static_cast<const UINT8 *>(pBuf);
    if (len < kWideMin) {
        return crc_t10dif_pcl(crc, p, len);
    }
    __m512i z0 = _mm512_xor_si512(mosT10Dif_LoadBe512(p), _mm512_zextsi128_si512(mosT10Dif_Seed(crc)));
    __m512i z1 = mosT10Dif_LoadBe512(p + 64);
    __m512i z2 = mosT10Dif_LoadBe512(p + 128);
    __m512i z3 = mosT10Dif_LoadBe512(p + 192);
    p += 256;
    len -= 256;
    const __m512i key2048 = mosT10Dif_Key512(kFold2048);
    for (; len >= 256; p += 256, len -= 256) {
        z0 = mosT10Dif_Fold512(z0, key2048, mosT10Dif_LoadBe512(p));
        z1 = mosT10Dif_Fold512(z1, key2048, mosT10Dif_LoadBe512(p + 64));
        z2 = mosT10Dif_Fold512(z2, key2048, mosT10Dif_LoadBe512(p + 128));
        z3 = mosT10Dif_Fold512(z3, key2048, mosT10Dif_LoadBe512(p + 192));
    }
    const __m512i key512 = mosT10Dif_Key512(kFold512);
    __m512i z = mosT10Dif_Fold512(z0, key512, z1);
    z = mosT10Dif_Fold512(z, key512, z2);
    z = mosT10Dif_Fold512(z, key512, z3);
    for (; len >= 64; p += 64, len -= 64) {
        z = mosT10Dif_Fold512(z, key512, mosT10Dif_LoadBe512(p));
    }
    // Lanes 0 to 2 onto lane 3 (whose key is zero, so it adds nothing).
    const FoldKey *pKeys = kFoldRegisterLanes;
    const __m512i laneKeys =
        _mm512_set_epi64(0, 0, (long long)pKeys[2].hi, (long long)pKeys[2].lo, (long long)pKeys[1].hi,
                         (long long)pKeys[1].lo, (long long)pKeys[0].hi, (long long)pKeys[0].lo);
    const __m512i folded = mosT10Dif_Fold512(z, laneKeys, _mm512_setzero_si512());
    __m128i acc = _mm_xor_si128(_mm512_extracti32x4_epi32(z, 3), _mm512_extracti32x4_epi32(folded, 0));
    acc = _mm_xor_si128(acc, _mm_xor_si128(_mm512_extracti32x4_epi32(folded, 1), _mm512_extracti32x4_epi32(folded, 2)));
    return mosT10Dif_Finish(acc, p, len);
}
