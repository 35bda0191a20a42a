// Bit ranges over byte buffers, checked against a bit-by-bit model on random
// ranges (every edge of every byte), and the numbering the peers and the
// device share: bit 0 is the most significant bit of byte 0.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bm/bits.h"

namespace {

constexpr UINT32 kBytes = 40;
constexpr UINT32 kBits = kBytes * 8;

// Works out one bit at a time without calling the functions under test, so a mistake there cannot
// hide in the model too. Bit 10, for example, lies in byte 1 and is shifted down by 5.
bool ModelBit(const std::vector<UINT8> &buf, UINT32 bit)
{
    return (buf[bit / 8] >> (7 - bit % 8)) & 1;
}

std::vector<UINT8> RandomBytes(std::mt19937 &rng)
{
    std::vector<UINT8> buf(kBytes);
    for (UINT8 &b : buf) {
        b = (UINT8)rng();
    }
    return buf;
}

TEST(Bits, NumberingStartsAtTheMostSignificantBit)
{
    std::vector<UINT8> buf(2, 0);
    // The return value counts bits that changed, so setting bit 0 again gives 0.
    EXPECT_EQ(bits_SetBit(buf.data(), 0), 1u);
    EXPECT_EQ(bits_SetBit(buf.data(), 0), 0u);
    EXPECT_EQ(bits_SetBit(buf.data(), 15), 1u);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(bits_ResetBit(buf.data(), 15), 1u);
    EXPECT_EQ(buf[1], 0x00);
}

TEST(Bits, RangeOperationsMatchABitByBitModel)
{
    // The fixed seed repeats the same ranges and buffers on each run, which lets a failing round
    // be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        UINT32 first = rng() % kBits;
        // first is at most 319, so the divisor is at least 1, and first + count cannot pass kBits.
        // With first 319, count can only be 1.
        UINT32 count = 1 + rng() % (kBits - first);
        std::vector<UINT8> buf = RandomBytes(rng);
        std::vector<UINT8> src = RandomBytes(rng);
        SCOPED_TRACE(testing::Message() << "bits " << first << " + " << count);

        UINT32 modelCount = 0;
        UINT32 modelFirst = BITS__BIT_NUM_INVALID;
        UINT32 modelLast = BITS__BIT_NUM_INVALID;
        // Bits clear in buf but set in src: those that an OR turns on, which is what bit_OrBits
        // returns.
        UINT32 modelNewFromSrc = 0;
        for (UINT32 bit = first; bit < first + count; bit++) {
            if (ModelBit(buf, bit)) {
                modelCount++;
                modelFirst = modelFirst == BITS__BIT_NUM_INVALID ? bit : modelFirst;
                modelLast = bit;
            } else if (ModelBit(src, bit)) {
                modelNewFromSrc++;
            }
        }
        EXPECT_EQ(bits_CountSetBits(buf.data(), first, count), modelCount);
        EXPECT_EQ(bits_FindNextSetBit(buf.data(), first, count), modelFirst);
        EXPECT_EQ(bits_FindLastSetBit(buf.data(), first, count), modelLast);
        EXPECT_EQ(bit_IsAllSet(buf.data(), first, count), modelCount == count);
        EXPECT_EQ(bits_IsAllReset(buf.data(), first, count), modelCount == 0);

        std::vector<UINT8> ored = buf;
        EXPECT_EQ(bit_OrBits(ored.data(), src.data(), first, count), modelNewFromSrc);
        std::vector<UINT8> changed = buf;
        BOOL bSet = rng() % 2;
        EXPECT_EQ(bits_ChangeBits(changed.data(), first, count, bSet), bSet ? count - modelCount : modelCount);
        // Walks the whole buffer, not just the range, so that a write spilling over either edge is
        // caught.
        for (UINT32 bit = 0; bit < kBits; bit++) {
            bool inRange = bit >= first && bit < first + count;
            ASSERT_EQ(ModelBit(changed, bit), inRange ? (bool)bSet : ModelBit(buf, bit)) << bit;
            ASSERT_EQ(ModelBit(ored, bit), ModelBit(buf, bit) || (inRange && ModelBit(src, bit))) << bit;
        }
    }
}

TEST(Bits, TheLastBitOfARangeCounts)
{
    std::vector<UINT8> buf(2, 0);
    bits_SetBit(buf.data(), 8);
    // Bits 0 to 8 take in the set bit; the eight-bit range on the next line stops at bit 7.
    EXPECT_FALSE(bits_IsAllReset(buf.data(), 0, 9));
    EXPECT_TRUE(bits_IsAllReset(buf.data(), 0, 8));
    // An empty range finds nothing. The random rounds draw a count of at least 1 and do not reach
    // this case.
    EXPECT_EQ(bits_FindNextSetBit(buf.data(), 0, 0), BITS__BIT_NUM_INVALID);
}

} // namespace
