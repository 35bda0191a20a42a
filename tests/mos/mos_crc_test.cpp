/*
 * Runs each CRC-32C implementation against known values, against the ISA-L library and against
 * itself on split input, then checks how the layer chooses among them. MosCrcImplTest repeats its
 * tests for every row of kImpls and skips rows the processor cannot run; MosCrcLayerTest overrides
 * the reported features and looks at the function pointer that mosCrcLayer_Create picks. All
 * values are in register form, without the final inversion, which is what lets one call's result
 * seed the next.
 */
#include <gtest/gtest.h>

#include <isa-l/crc.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mos_cpu.h"
#include "mos_crc.h"
#include "support/cpu_feature_override.h"
#include "usr/linux/mos_crc_hw.h"

namespace {

struct Crc32Impl {
    const char *name;
    PMosCrc_CalcCrc32Func func;
    BOOL (*pAvailable)(void); // the processor feature the path needs
};

// The software path needs no processor feature; this gives it the same kind of check as the other
// rows.
BOOL mosCrcTest_Always(void)
{
    return TRUE;
}

const Crc32Impl kImpls[] = {
    {"SlicingBy8", mosCrc_CalcCrcSlicingBy8Software, mosCrcTest_Always},
    {"Hardware32", mosCrc_CalcCrc32Hardware32, mosCpu_IsAvailSSE42},
    {"Hardware64", mosCrc_CalcCrc32Hardware64, mosCpu_IsAvailSSE42},
    {"Avx512", mosCrc_CalcCrc32Avx512, mosCpu_IsAvailAvx512Clmul},
};

void PrintTo(const Crc32Impl &impl, std::ostream *os)
{
    *os << impl.name;
}

// The outside reference: the same register form, no inversion.
UINT32 isalCrc(UINT32 seed, const UINT8 *p, UINT32 len)
{
    return crc32_iscsi(const_cast<UINT8 *>(p), (int)len, seed);
}

class MosCrcImplTest : public testing::TestWithParam<Crc32Impl> {
protected:
    void SetUp() override
    {
        // The availability functions read what this call detects, so it comes first. Without the
        // skip, a processor lacking the instructions would stop the whole run with an illegal
        // instruction.
        mosCpuLayer_Create();
        if (!GetParam().pAvailable()) {
            GTEST_SKIP() << "the processor lacks the feature";
        }
    }
    UINT32 crc(UINT32 seed, const void *p, UINT32 len) { return GetParam().func(seed, p, len); }
};

}  // namespace

TEST_P(MosCrcImplTest, KnownValuesInRegisterForm)
{
    // "abc": the standard CRC-32C 0x364B3FB7 inverted; "123456789": the
    // standard check value 0xE3069283 inverted.
    EXPECT_EQ(crc(MOS_CRC__START_VALUE, "abc", 3), 0xC9B4C048u);
    EXPECT_EQ(crc(MOS_CRC__START_VALUE, "123456789", 9), ~0xE3069283u);
}

TEST_P(MosCrcImplTest, MatchesIsalOnRandomLengthsAlignmentsAndSeeds)
{
    std::mt19937_64 rng(1234);
    // The 64 spare bytes leave room for the largest offset, 15, in front of the 1 MiB length.
    std::vector<UINT8> buffer((1u << 20) + 64);
    for (auto &b : buffer) {
        b = (UINT8)rng();
    }
    // Lengths on both sides of every lane boundary of the interleaved path
    // and of the vector path's steps (256, then 64 bytes), then random ones.
    std::vector<UINT32> lengths = {0,    1,    2,    3,    4,     5,     7,     8,     9,     15,     16,
                                   17,   63,   64,   65,   255,   256,   257,   319,   320,   321,    503,
                                   504,  505,  511,  512,  513,   767,   768,   4079,  4080,  4081,   4095,
                                   4096, 4097, 4160, 24575, 24576, 24577, 28656, 28657, 1u << 20};
    std::uniform_int_distribution<UINT32> anyLength(0, 100000);
    for (int i = 0; i < 200; ++i) {
        lengths.push_back(anyLength(rng));
    }
    for (UINT32 len : lengths) {
        // Offsets 0 to 15 cover every alignment within a 16-byte block.
        const UINT32 offset = (UINT32)(rng() % 16);
        const UINT32 seed = (UINT32)rng();
        const UINT8 *p = buffer.data() + offset;
        ASSERT_EQ(crc(seed, p, len), isalCrc(seed, p, len)) << "len " << len << " offset " << offset;
    }
}

TEST_P(MosCrcImplTest, PiecesGiveTheCrcOfTheWhole)
{
    std::mt19937 rng(99);
    std::vector<UINT8> buffer(70001);
    for (auto &b : buffer) {
        b = (UINT8)rng();
    }
    const UINT32 whole = crc(MOS_CRC__START_VALUE, buffer.data(), (UINT32)buffer.size());
    for (int round = 0; round < 20; ++round) {
        UINT32 running = MOS_CRC__START_VALUE;
        size_t at = 0;
        while (at < buffer.size()) {
            // A piece may have length 0; it must leave the running value as it is, and the loop
            // simply draws again. The last piece is cut to what remains.
            const size_t piece = std::min<size_t>(rng() % 30000, buffer.size() - at);
            running = crc(running, buffer.data() + at, (UINT32)piece);
            at += piece;
        }
        ASSERT_EQ(running, whole);
    }
}

// The name becomes the test's suffix, so the names in kImpls must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllImplementations, MosCrcImplTest, testing::ValuesIn(kImpls),
                         [](const testing::TestParamInfo<Crc32Impl> &info) { return std::string(info.param.name); });

class MosCrcLayerTest : public testing::Test {
protected:
    CpuFeatureOverride<MosCrc_Layer> cpu_{mosCrcLayer_G};
};

// Without enforcement the vector path needs both features, the 64-bit instruction path needs
// SSE4.2 alone, and software takes the rest. The unknown value 7 behaves like no enforcement.
TEST_F(MosCrcLayerTest, SelectionFollowsEnforcementThenTheProcessor)
{
    const struct {
        MosCrc_CrcInitLayerValue enforced;
        bool sse42;
        bool avx512;
        PMosCrc_CalcCrc32Func expected;
    } cases[] = {
        {MOS_CRC__NO_ENFORCEMENT, true, true, mosCrc_CalcCrc32Avx512},
        {MOS_CRC__NO_ENFORCEMENT, true, false, mosCrc_CalcCrc32Hardware64},
        {MOS_CRC__NO_ENFORCEMENT, false, false, mosCrc_CalcCrcSlicingBy8Software},
        // The vector path finishes with the CRC32 instruction.
        {MOS_CRC__NO_ENFORCEMENT, false, true, mosCrc_CalcCrcSlicingBy8Software},
        {MOS_CRC__SOFTWARE_ENFORCEMENT, true, true, mosCrc_CalcCrcSlicingBy8Software},
        // A forced instruction is taken without asking the processor.
        {MOS_CRC__HARDWARE_32_ENFORCEMENT, false, false, mosCrc_CalcCrc32Hardware32},
        {MOS_CRC__HARDWARE_64_ENFORCEMENT, false, true, mosCrc_CalcCrc32Hardware64},
        {(MosCrc_CrcInitLayerValue)7, true, false, mosCrc_CalcCrc32Hardware64},
    };
    for (const auto &c : cases) {
        cpu_.setEcx(MOS_CPU__ECX_SSE42, c.sse42);
        cpu_.setAvx512Clmul(c.avx512);
        // Clears the method left by the row before, so that it cannot decide this one. It matters
        // most for the value 7, which follows a row that forces the same function it expects.
        mosCrcLayer_G.crcEnforcedMethodToUse = MOS_CRC__NO_ENFORCEMENT;
        const MosCrc_InitParams params = {c.enforced};
        EXPECT_EQ(mosCrcLayer_Create(&params), MOS_RC__SUCCESS);
        // Only the pointer is compared and the function is not called, so rows that force an
        // instruction work on any processor.
        EXPECT_EQ(mosCrcLayer_G.mosCrc_CalcCrc32Ptr, c.expected)
            << "enforced " << c.enforced << " sse42 " << c.sse42 << " avx512 " << c.avx512;
    }
}

TEST_F(MosCrcLayerTest, LayerCreatedWithoutParametersPicksTheFastestAvailable)
{
    mosCrcLayer_G.crcEnforcedMethodToUse = MOS_CRC__NO_ENFORCEMENT;
    ASSERT_EQ(mosCrcLayer_Create(nullptr), MOS_RC__SUCCESS);
    // The expected function is worked out from the same availability checks, fastest first, so the
    // test holds on any processor.
    EXPECT_EQ(mosCrcLayer_G.mosCrc_CalcCrc32Ptr,
              mosCpu_IsAvailAvx512Clmul() ? mosCrc_CalcCrc32Avx512
              : mosCpu_IsAvailSSE42()     ? mosCrc_CalcCrc32Hardware64
                                          : mosCrc_CalcCrcSlicingBy8Software);
}

TEST_F(MosCrcLayerTest, StartUpdateAndValidityThroughTheLayer)
{
    mosCrcLayer_Create(nullptr);
    // Length 0 touches no data: a null pointer is never read.
    EXPECT_EQ(mosCrc_CalcCrc32Start(nullptr, 0), 0xFFFFFFFFu);
    // With no data the seed comes back unchanged.
    EXPECT_EQ(mosCrc_CalcCrc32Update(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(mosCrc_CalcCrc32Start("abc", 3), 0xC9B4C048u);
    // Feeding "a" and then "bc" must give the value of "abc", because the start result is already
    // a valid seed for the update.
    EXPECT_EQ(mosCrc_CalcCrc32Update(mosCrc_CalcCrc32Start("a", 1), "bc", 2), 0xC9B4C048u);
    // The one-buffer form gives the same register value as the start call; no inversion is added
    // at the end.
    EXPECT_EQ(mosCrc_CalcCrc32OneBuffer("abc", 3), 0xC9B4C048u);
    EXPECT_TRUE(mosCrc_IsCrcValidOneBuffer(0xC9B4C048u, "abc", 3));
    EXPECT_FALSE(mosCrc_IsCrcValidOneBuffer(0xC9B4C048u, "abd", 3));
}
