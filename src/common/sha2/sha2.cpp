/*
 * Computes SHA-256, SHA-384 and SHA-512 digests, either piecewise through a caller-owned context
 * or in one call that returns hexadecimal text. The context carries the chaining state, the
 * message length in bits and a partly filled block. Init must come first, Update may repeat, and
 * Final or End zeroes the context, so another digest needs a new Init. The public functions only
 * pick a traits type, initial words and a digest length; the templates do the work and pass full
 * blocks to sha2_Transform.
 */
#include "sha2.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/mos_utils.h"

// SHA-256 and SHA-512 are one algorithm over 32-bit and 64-bit words with
// other constants, rotations, round counts and length fields; the steps are
// written once as templates over these traits.

namespace {

constexpr UINT64 kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr UINT32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr UINT32 kSha256Initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// sha2_ConstantsAgree does not cover these words, so a changed value here still compiles and
// alters SHA-384 digests.
constexpr UINT64 kSha384Initial[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

constexpr UINT64 kSha512Initial[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Both sets come from the same cube and square roots of primes: the 32-bit
// constants are the top halves of the 64-bit ones.
constexpr bool sha2_ConstantsAgree()
{
    for (int i = 0; i < 64; ++i) {
        // For i = 0 the 64-bit 0x428a2f98d728ae22 shifted right by 32 gives 0x428a2f98. The last
        // 16 entries of kSha512K have no 32-bit partner and stay unchecked.
        if (kSha256K[i] != (UINT32)(kSha512K[i] >> 32)) {
            return false;
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (kSha256Initial[i] != (UINT32)(kSha512Initial[i] >> 32)) {
            return false;
        }
    }
    return true;
}
// Evaluated at compile time, so a mistyped 32-bit constant or upper half stops the build.
static_assert(sha2_ConstantsAgree());

template <typename W>
void sha2_StoreBe(UINT8 *p, W value)
{
    for (size_t i = 0; i < sizeof(W); ++i) {
        // The highest byte goes first whatever the host's byte order: a 32-bit 0x11223344 is
        // shifted by 24, 16, 8 and 0 and stored as 11 22 33 44.
        p[i] = (UINT8)(value >> (8 * (sizeof(W) - 1 - i)));
    }
}

struct Sha256Traits {
    using Word = UINT32;
    using Ctx = SHA256_CTX;
    static constexpr size_t kBlock = SHA256_BLOCK_LENGTH;
    // Bytes reserved for the message length at the end of the last block, which leaves 64 - 8 = 56
    // for data and padding.
    static constexpr size_t kLengthField = 8;
    static constexpr int kRounds = 64;
    static constexpr const Word *K = kSha256K;
    static constexpr int kBigSigma0[3] = {2, 13, 22};
    static constexpr int kBigSigma1[3] = {6, 11, 25};
    static constexpr int kSmallSigma0[3] = {7, 18, 3};
    static constexpr int kSmallSigma1[3] = {17, 19, 10};

    // The buffer's fill level is not stored but derived from the bit count: 800 bits are 100
    // bytes, so 100 % 64 = 36 bytes are waiting.
    static size_t UsedBytes(const Ctx *ctx) { return (size_t)((ctx->bitcount >> 3) % kBlock); }
    static void AddBytes(Ctx *ctx, size_t len) { ctx->bitcount += (UINT64)len << 3; }
    static void StoreLength(const Ctx *ctx, UINT8 *p) { sha2_StoreBe<UINT64>(p, ctx->bitcount); }
};

struct Sha512Traits {
    using Word = UINT64;
    using Ctx = SHA512_CTX;
    static constexpr size_t kBlock = SHA512_BLOCK_LENGTH;
    static constexpr size_t kLengthField = 16;
    static constexpr int kRounds = 80;
    static constexpr const Word *K = kSha512K;
    static constexpr int kBigSigma0[3] = {28, 34, 39};
    static constexpr int kBigSigma1[3] = {14, 18, 41};
    static constexpr int kSmallSigma0[3] = {1, 8, 7};
    static constexpr int kSmallSigma1[3] = {19, 61, 6};

    // The low word is enough, because a carry into the high word stands for 2^61 bytes, a multiple
    // of the 128-byte block.
    static size_t UsedBytes(const Ctx *ctx) { return (size_t)((ctx->bitcount[0] >> 3) % kBlock); }
    static void AddBytes(Ctx *ctx, size_t len)
    {
        const UINT64 bits = (UINT64)len << 3;
        ctx->bitcount[0] += bits;
        // The shift by 3 drops the top three bits of len, which belong in the high word. An
        // unsigned sum smaller than its addend has wrapped: a low word of 0xFFFFFFFFFFFFFFF8 plus
        // 8 bits becomes 0, and 0 < 8 carries 1.
        ctx->bitcount[1] += ((UINT64)len >> 61) + (ctx->bitcount[0] < bits ? 1 : 0);
    }
    static void StoreLength(const Ctx *ctx, UINT8 *p)
    {
        sha2_StoreBe<UINT64>(p, ctx->bitcount[1]);
        sha2_StoreBe<UINT64>(p + 8, ctx->bitcount[0]);
    }
};

template <typename W>
constexpr W sha2_Rotr(W x, int n)
{
    // W must be unsigned and n strictly between 0 and the word's width; n = 0 would shift left by
    // the full width, which is undefined.
    return (x >> n) | (x << (8 * sizeof(W) - n));
}

// Rotations a and b, then a rotation (big sigma) or a shift (small sigma) c.
template <typename W>
constexpr W sha2_BigSigma(W x, const int (&r)[3])
{
    return sha2_Rotr(x, r[0]) ^ sha2_Rotr(x, r[1]) ^ sha2_Rotr(x, r[2]);
}

template <typename W>
constexpr W sha2_SmallSigma(W x, const int (&r)[3])
{
    return sha2_Rotr(x, r[0]) ^ sha2_Rotr(x, r[1]) ^ (x >> r[2]);
}

template <typename W>
W sha2_LoadBe(const UINT8 *p)
{
    W value = 0;
    for (size_t i = 0; i < sizeof(W); ++i) {
        // Building the word byte by byte needs no alignment, so sha2_Update can pass the caller's
        // data directly.
        value = (W)((value << 8) | p[i]);
    }
    return value;
}

// One block into the state (SHA256_Transform / SHA512_Transform).
template <class T>
void sha2_Transform(typename T::Word state[8], const UINT8 *block)
{
    using W = typename T::Word;
    // A ring of the last 16 schedule words replaces the full schedule of 64 or 80, since no round
    // looks back further than 16.
    W w[16];
    W a = state[0], b = state[1], c = state[2], d = state[3];
    W e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < T::kRounds; ++t) {
        W wt;
        if (t < 16) {
            wt = sha2_LoadBe<W>(block + t * sizeof(W));
        } else {
            // Slot t & 15 still holds the word from 16 rounds ago until it is overwritten below.
            // At t = 16 this reads slots 14, 9, 1 and 0, then replaces slot 0.
            wt = sha2_SmallSigma(w[(t - 2) & 15], T::kSmallSigma1) + w[(t - 7) & 15] +
                 sha2_SmallSigma(w[(t - 15) & 15], T::kSmallSigma0) + w[t & 15];
        }
        w[t & 15] = wt;
        // The masked term takes each bit from f where e has a 1 and from g where e has a 0. Sums
        // wrap at the word size, as the algorithm requires.
        const W t1 = h + sha2_BigSigma(e, T::kBigSigma1) + ((e & f) ^ (~e & g)) + T::K[t] + wt;
        // The last term is the bitwise majority of a, b and c.
        const W t2 = sha2_BigSigma(a, T::kBigSigma0) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a so that each variable receives its neighbour's old
        // value; e must take d before d changes, and a is written last.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

template <class T>
void sha2_Init(typename T::Ctx *ctx, const typename T::Word (&initial)[8])
{
    if (ctx == nullptr) {
        return;
    }
    // Zeroing sets the bit count to 0, which also marks the buffer as empty.
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, initial, sizeof(ctx->state));
}

template <class T>
void sha2_Update(typename T::Ctx *ctx, const void *data, size_t len)
{
    if (len == 0) {
        return;
    }
    MOS_ASSERT(ctx != nullptr && data != nullptr);
    const UINT8 *p = static_cast<const UINT8 *>(data);
    // The fill level must be read before AddBytes, as it is derived from the count that AddBytes
    // changes.
    const size_t used = T::UsedBytes(ctx);
    T::AddBytes(ctx, len);
    if (used > 0) {
        // Tops up a partial block first. With SHA-256, 60 bytes waiting and len 100, take is 4;
        // the buffer is hashed, the loop below hashes 64 bytes in place, and 32 remain for the
        // buffer.
        const size_t take = len < T::kBlock - used ? len : T::kBlock - used;
        memcpy(ctx->buffer + used, p, take);
        p += take;
        len -= take;
        // The block is still not full, so all the input has been buffered.
        if (used + take < T::kBlock) {
            return;
        }
        sha2_Transform<T>(ctx->state, ctx->buffer);
    }
    for (; len >= T::kBlock; p += T::kBlock, len -= T::kBlock) {
        sha2_Transform<T>(ctx->state, p);
    }
    // Here the buffer holds nothing unhashed and len is below kBlock, so the remainder fits at its
    // start.
    memcpy(ctx->buffer, p, len);
}

// The padding and length of the last block (SHA512_Last for SHA-384 and
// SHA-512).
template <class T>
void sha2_Last(typename T::Ctx *ctx)
{
    size_t used = T::UsedBytes(ctx);
    // Full blocks are hashed as soon as they fill, so used is at most kBlock - 1 and the marker
    // byte has room.
    ctx->buffer[used++] = 0x80;
    // If the length field no longer fits, the padding takes a second block. For SHA-256, 55
    // waiting bytes give used = 56 and fit exactly; 56 give 57 and spill over.
    if (used > T::kBlock - T::kLengthField) {
        memset(ctx->buffer + used, 0, T::kBlock - used);
        sha2_Transform<T>(ctx->state, ctx->buffer);
        used = 0;
    }
    memset(ctx->buffer + used, 0, T::kBlock - T::kLengthField - used);
    // Padding is written straight to the buffer, not through sha2_Update, so the count still
    // covers the message alone.
    T::StoreLength(ctx, ctx->buffer + T::kBlock - T::kLengthField);
    sha2_Transform<T>(ctx->state, ctx->buffer);
}

// Pads, writes digestLength bytes of the state big-endian (when digest is not
// NULL) and clears the context.
template <class T>
void sha2_Final(UINT8 *digest, size_t digestLength, typename T::Ctx *ctx)
{
    MOS_ASSERT(ctx != nullptr);
    if (digest != nullptr) {
        sha2_Last<T>(ctx);
        // digestLength must be a multiple of the word size. SHA-384 writes 48 / 8 = 6 words and
        // leaves out the last two of the state.
        for (size_t i = 0; i < digestLength / sizeof(typename T::Word); ++i) {
            sha2_StoreBe<typename T::Word>(digest + i * sizeof(typename T::Word), ctx->state[i]);
        }
    }
    memset(ctx, 0, sizeof(*ctx));
}

template <class T, size_t kDigestLength>
CHAR_A *sha2_End(typename T::Ctx *ctx, CHAR_A *buffer)
{
    MOS_ASSERT(ctx != nullptr);
    if (buffer == nullptr) {
        memset(ctx, 0, sizeof(*ctx));
        return nullptr;
    }
    UINT8 digest[kDigestLength];
    sha2_Final<T>(digest, kDigestLength, ctx);
    mos_HexDump(digest, kDigestLength, buffer, 2 * kDigestLength + 1);
    return buffer;
}

// The context is local, so calls share no state. With len 0 the update returns before it looks at
// data, and the result is the digest of the empty message.
template <class T, size_t kDigestLength>
CHAR_A *sha2_Data(const typename T::Word (&initial)[8], const void *data, size_t len, CHAR_A *digest)
{
    typename T::Ctx context;
    sha2_Init<T>(&context, initial);
    sha2_Update<T>(&context, data, len);
    return sha2_End<T, kDigestLength>(&context, digest);
}

}  // namespace

void SHA256_Init(SHA256_CTX *context)
{
    sha2_Init<Sha256Traits>(context, kSha256Initial);
}

void SHA256_Update(SHA256_CTX *context, const void *data, size_t len)
{
    sha2_Update<Sha256Traits>(context, data, len);
}

void SHA256_Final(UINT8 digest[SHA256_DIGEST_LENGTH], SHA256_CTX *context)
{
    sha2_Final<Sha256Traits>(digest, SHA256_DIGEST_LENGTH, context);
}

CHAR_A *SHA256_End(SHA256_CTX *context, CHAR_A buffer[SHA256_DIGEST_STRING_LENGTH])
{
    return sha2_End<Sha256Traits, SHA256_DIGEST_LENGTH>(context, buffer);
}

CHAR_A *SHA256_Data(const void *data, size_t len, CHAR_A digest[SHA256_DIGEST_STRING_LENGTH])
{
    return sha2_Data<Sha256Traits, SHA256_DIGEST_LENGTH>(kSha256Initial, data, len, digest);
}

// SHA-384 differs from SHA-512 only in these initial words and its shorter output.
void SHA384_Init(SHA384_CTX *context)
{
    sha2_Init<Sha512Traits>(context, kSha384Initial);
}

void SHA384_Update(SHA384_CTX *context, const void *data, size_t len)
{
    sha2_Update<Sha512Traits>(context, data, len);
}

void SHA384_Final(UINT8 digest[SHA384_DIGEST_LENGTH], SHA384_CTX *context)
{
    sha2_Final<Sha512Traits>(digest, SHA384_DIGEST_LENGTH, context);
}

CHAR_A *SHA384_End(SHA384_CTX *context, CHAR_A buffer[SHA384_DIGEST_STRING_LENGTH])
{
    return sha2_End<Sha512Traits, SHA384_DIGEST_LENGTH>(context, buffer);
}

CHAR_A *SHA384_Data(const void *data, size_t len, CHAR_A digest[SHA384_DIGEST_STRING_LENGTH])
{
    return sha2_Data<Sha512Traits, SHA384_DIGEST_LENGTH>(kSha384Initial, data, len, digest);
}

void SHA512_Init(SHA512_CTX *context)
{
    sha2_Init<Sha512Traits>(context, kSha512Initial);
}

void SHA512_Update(SHA512_CTX *context, const void *data, size_t len)
{
    sha2_Update<Sha512Traits>(context, data, len);
}

void SHA512_Final(UINT8 digest[SHA512_DIGEST_LENGTH], SHA512_CTX *context)
{
    sha2_Final<Sha512Traits>(digest, SHA512_DIGEST_LENGTH, context);
}

CHAR_A *SHA512_End(SHA512_CTX *context, CHAR_A buffer[SHA512_DIGEST_STRING_LENGTH])
{
    return sha2_End<Sha512Traits, SHA512_DIGEST_LENGTH>(context, buffer);
}

CHAR_A *SHA512_Data(const void *data, size_t len, CHAR_A digest[SHA512_DIGEST_STRING_LENGTH])
{
    return sha2_Data<Sha512Traits, SHA512_DIGEST_LENGTH>(kSha512Initial, data, len, digest);
}
