/*
 * Checks the bit map scans, counts and range writes against slow reference functions that look at
 * one bit at a time. The ref functions all read bits through refTest, which fixes the numbering,
 * and sampleBuffers supplies the data that the main test runs through every start and maximum. The
 * remaining tests pin down single results by hand: bit order, empty ranges, word helpers, and the
 * ranges that end the process. Range ends are inclusive throughout.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mos_bit.h"

namespace {

// Straightforward bit-at-a-time model of a bit map, MSB first, to compare the
// byte-skipping code against.
bool refTest(const std::vector<UINT8> &buf, UINT32 bit)
{
    // Bit 0 is 0x80 of byte 0; bit 12 is in byte 1 under the mask 0x80 >> 4, which is 0x08.
    return (buf[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

// Length of the run that begins exactly at start, cut off at max. It is 0 when the bit at start
// has the other value or when start is past max.
UINT32 refRun(const std::vector<UINT8> &buf, UINT32 start, UINT32 max, bool bSet)
{
    UINT32 n = 0;
    for (UINT32 bit = start; bit <= max && refTest(buf, bit) == bSet; bit++) {
        n++;
    }
    return n;
}

UINT32 refFind(const std::vector<UINT8> &buf, UINT32 start, UINT32 max, bool bSet)
{
    for (UINT32 bit = start; bit <= max; bit++) {
        if (refTest(buf, bit) == bSet) {
            return bit;
        }
    }
    return MOS_BIT__NOT_FOUND;
}

UINT32 refFindLastSet(const std::vector<UINT8> &buf, UINT32 min, UINT32 start)
{
    // The index is signed and wider than UINT32 so that with min 0 it can step down to -1 and end
    // the loop; an unsigned index would wrap round.
    for (INT64 bit = start; bit >= (INT64)min; bit--) {
        if (refTest(buf, (UINT32)bit)) {
            return (UINT32)bit;
        }
    }
    return MOS_BIT__NOT_FOUND;
}

UINT32 refCount(const std::vector<UINT8> &buf, UINT32 start, UINT32 end, bool bSet)
{
    UINT32 n = 0;
    for (UINT32 bit = start; bit <= end; bit++) {
        n += refTest(buf, bit) == bSet;
    }
    return n;
}

// Counts clear bits downwards from start, with start itself included. For the byte 0x80 and start
// 7 the answer is 7, since bits 7 to 1 are clear and bit 0 stops the count.
UINT32 refPrevClear(const std::vector<UINT8> &buf, UINT32 start)
{
    UINT32 n = 0;
    for (INT64 bit = start; bit >= 0 && !refTest(buf, (UINT32)bit); bit--) {
        n++;
    }
    return n;
}

// Buffers mixing whole 0x00 and 0xFF bytes with random ones, so that runs
// cross byte boundaries and the whole-byte shortcuts are taken.
std::vector<std::vector<UINT8>> sampleBuffers()
{
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<std::vector<UINT8>> buffers = {{0x00}, {0xFF}, {0x80}, {0x01}, {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}};
    for (int i = 0; i < 60; i++) {
        std::vector<UINT8> buf(1 + rng() % 5);
        for (UINT8 &byte : buf) {
            // Kinds 0 and 1 give a whole 0x00 or 0xFF byte and the other two a random one, so
            // about half of the bytes are uniform.
            const UINT32 kind = rng() % 4;
            byte = kind == 0 ? 0x00 : kind == 1 ? 0xFF : (UINT8)rng();
        }
        buffers.push_back(buf);
    }
    return buffers;
}

} // namespace

// Every buffer is sized exactly, so a read past the byte of the maximum bit
// shows under the address sanitizer.
TEST(MosBitTest, ScansAndCountsMatchABitAtATimeModel)
{
    for (const std::vector<UINT8> &buf : sampleBuffers()) {
        const UINT32 numBits = (UINT32)buf.size() * 8;
        for (UINT32 start = 0; start < numBits; start++) {
            // Stands outside the inner loop because this scan takes no maximum; it runs down to
            // bit 0.
            EXPECT_EQ(mosBit_NumPrevConsecutiveResetBits(buf.data(), start), refPrevClear(buf, start));
            for (UINT32 max = start; max < numBits; max++) {
                SCOPED_TRACE(testing::Message() << "size " << buf.size() << " start " << start << " max " << max);
                const UINT8 *p = buf.data();
                ASSERT_EQ(mosBit_NumConsequtiveSetBits(p, start, max), refRun(buf, start, max, true));
                ASSERT_EQ(mosBit_NumConsecutiveResetBits(p, start, max), refRun(buf, start, max, false));
                ASSERT_EQ(mosBit_GetNextSetBit(p, start, max), refFind(buf, start, max, true));
                ASSERT_EQ(mosBit_GetNextResetBit(p, start, max), refFind(buf, start, max, false));
                // This search goes downwards, so the arguments swap roles: it begins at max, and
                // start is the lowest bit it may return.
                ASSERT_EQ(mosBit_GetPrevSetBit(p, max, start), refFindLastSet(buf, start, max));
                ASSERT_EQ(mosBit_NumSetResetBitsInBufRange(p, start, max, TRUE), refCount(buf, start, max, true));
                ASSERT_EQ(mosBit_NumSetResetBitsInBufRange(p, start, max, FALSE), refCount(buf, start, max, false));
                for (bool bSet : {true, false}) {
                    // Marker values that show whether the call wrote its outputs. When no bit of
                    // the wanted value exists, the length must be 0 and first must still hold its
                    // marker.
                    UINT32 first = 0xDEAD, last = 0xBEEF;
                    const UINT32 len = mosBit_NextConsecutiveSetResetBits(p, start, max, bSet, &first, &last);
                    const UINT32 expectFirst = refFind(buf, start, max, bSet);
                    if (expectFirst == MOS_BIT__NOT_FOUND) {
                        ASSERT_EQ(len, 0u);
                        ASSERT_EQ(first, 0xDEADu);
                        continue;
                    }
                    ASSERT_EQ(first, expectFirst);
                    // The run is cut off at max even when it goes on in the buffer. For 0xFF with
                    // start 2 and max 4, first is 2, the length 3 and last 4.
                    ASSERT_EQ(len, refRun(buf, expectFirst, max, bSet));
                    ASSERT_EQ(last, first + len - 1);
                }
            }
        }
    }
}

TEST(MosBitTest, SettingARangeTouchesExactlyThatRange)
{
    for (UINT32 start = 0; start < 32; start++) {
        for (UINT32 end = start; end < 32; end++) {
            for (bool bSet : {true, false}) {
                // Filled with the opposite value, so a bit missed inside the range and a bit
                // changed outside it both show.
                std::vector<UINT8> buf(4, bSet ? 0x00 : 0xFF);
                mosBit_SetResetBitsInBufRange(buf.data(), start, end, bSet);
                for (UINT32 bit = 0; bit < 32; bit++) {
                    const bool inRange = bit >= start && bit <= end;
                    // Inside the range a bit must equal bSet, outside it the opposite, which comes
                    // down to comparing inRange with bSet.
                    ASSERT_EQ(refTest(buf, bit), inRange == bSet)
                        << "start " << start << " end " << end << " bit " << bit << " set " << bSet;
                }
            }
        }
    }
}

TEST(MosBitTest, BitZeroIsTheMostSignificantBitOfTheFirstByte)
{
    const UINT8 buf[1] = {0x80};
    EXPECT_EQ(mosBit_GetNextSetBit(buf, 0, 7), 0u);
    EXPECT_EQ(mosBit_NumSetResetBitsInBufRange(buf, 7, 7, TRUE), 0u);
    EXPECT_EQ(mosBit_GetNextSetBit(buf, 1, 7), MOS_BIT__NOT_FOUND);

    std::vector<UINT8> two(2, 0);
    // Bits 3 to 7 are the low five of the first byte, 0x1F; bits 8 to 12 are the high five of the
    // second, 0xF8.
    mosBit_SetResetBitsInBufRange(two.data(), 3, 12, TRUE);
    EXPECT_EQ(two[0], 0x1F);
    EXPECT_EQ(two[1], 0xF8);
}

TEST(MosBitTest, SearchWithStartEqualToMaximumTestsOneBit)
{
    const UINT8 buf[1] = {0x04}; // bit 5
    EXPECT_EQ(mosBit_GetNextSetBit(buf, 5, 5), 5u);
    EXPECT_EQ(mosBit_GetNextSetBit(buf, 4, 4), MOS_BIT__NOT_FOUND);
    // A start past the maximum is an empty range for the searches and run counts and gives a plain
    // "nothing" answer. The range counts and writes end the process on the same input, as the
    // death test below shows.
    EXPECT_EQ(mosBit_GetNextSetBit(buf, 6, 5), MOS_BIT__NOT_FOUND);
    EXPECT_EQ(mosBit_NumConsequtiveSetBits(buf, 6, 5), 0u);
}

TEST(MosBitTest, WordHelpers)
{
    const struct {
        UINT32 value;
        UINT32 numSet;
        // mosBit_MsbSetBitOfUINT32 returns the number of zeros above the highest set bit, not that
        // bit's index: 0x00010001 gives 15, and 0 gives 32.
        UINT32 leadingZeros;
    } cases[] = {
        {0, 0, 32}, {1, 1, 31}, {0x80000000u, 1, 0}, {0xFFFFFFFFu, 32, 0}, {0x00010001u, 2, 15},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mosBit_NumSetBitsInUINT32(c.value), c.numSet) << c.value;
        EXPECT_EQ(mosBit_MsbSetBitOfUINT32(c.value), c.leadingZeros) << c.value;
    }
    // Checks all 256 entries of the per-byte table against the word count.
    for (UINT32 byte = 0; byte < 256; byte++) {
        EXPECT_EQ(setBitArray_G[byte], mosBit_NumSetBitsInUINT32(byte));
    }
}

TEST(MosBitDeathTest, ReversedOrOutOfByteRangesEndTheProcess)
{
    UINT8 buf[4] = {};
    // Inside one byte the last valid bit is 7, so an end of 8 is refused even though start and end
    // are in order.
    EXPECT_EXIT(mosBit_NumSetResetBitRangeInByte(0xFF, 3, 8, TRUE), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosBit_NumSetResetBitRangeInByte(0xFF, 5, 4, TRUE), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosBit_NumSetResetBitsInBufRange(buf, 9, 8, TRUE), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(mosBit_SetResetBitsInBufRange(buf, 9, 8, TRUE), testing::ExitedWithCode(255), "");
    // The range comes before the buffer in this call; here the end, 9, lies outside the byte.
    EXPECT_EXIT(mosBit_SetResetBitsRangeInByte(2, 9, buf, TRUE), testing::ExitedWithCode(255), "");
}
