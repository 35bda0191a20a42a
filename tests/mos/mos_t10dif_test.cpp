/*
 * Checks the 16-bit T10 DIF guards of data blocks, with ISA-L's CRC as the outside reference. The
 * first tests compare the CRC implementations with the reference and with each other, then check
 * which one mosT10Dif_Init selects for the processor's features. The remaining tests generate,
 * verify, encrypt and compare several blocks at once through the selected function. That is why
 * their fixture creates the CPU layer and runs mosT10Dif_Init before it makes any guards.
 */
#include <gtest/gtest.h>

#include <isa-l/crc.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linux/crc_t10dif_pcl.h"
#include "mos_cpu.h"
#include "mos_t10dif.h"
#include "support/cpu_feature_override.h"
#include "support/keyed_data.h"
#include "support/trace_capture.h"

namespace {

constexpr UINT32 kLb = MOS_T10DIF__LB_SIZE;

// Guards from the outside reference.
std::vector<T10Dif> isalGuards(const UINT8 *pData, UINT32 sizeInLbs)
{
    std::vector<T10Dif> guards(sizeInLbs);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        // Each block starts again from seed 0, so its guard depends on no other block and can be
        // checked alone.
        guards[i].guard = crc16_t10dif(0, pData + (size_t)i * kLb, kLb);
    }
    return guards;
}

bool sameGuards(const std::vector<T10Dif> &a, const std::vector<T10Dif> &b)
{
    // The sizes are compared first so that memcmp never reads past the shorter vector. It covers
    // the whole T10Dif, not just the guard field.
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(T10Dif)) == 0;
}

// One CRC implementation with the check that must pass before it may be called. Running it on a
// processor without the feature would raise an illegal instruction.
struct T10Impl {
    const char *name;
    PMosT10Dif_CrcFunc func;
    BOOL (*pAvailable)(void); // the processor feature the path needs
};

BOOL mosT10DifTest_Always(void)
{
    return TRUE;
}

const T10Impl kImpls[] = {
    {"Generic", mos_generic_t10dif_crc, mosT10DifTest_Always},
    {"Pclmul", crc_t10dif_pcl, mosCpu_IsAvailPCLMULQDQ},
    {"Avx512", crc_t10dif_avx512, mosCpu_IsAvailAvx512Clmul},
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const T10Impl &impl, std::ostream *os)
{
    *os << impl.name;
}

class MosT10DifImplTest : public testing::TestWithParam<T10Impl> {
protected:
    void SetUp() override
    {
        // The CPU layer has to exist before the feature checks below are asked.
        mosCpuLayer_Create();
        if (!GetParam().pAvailable()) {
            // A skip in SetUp also keeps the test body from running, so the unsupported function
            // is never reached.
            GTEST_SKIP() << "the processor lacks the feature";
        }
    }
};

}  // namespace

TEST_P(MosT10DifImplTest, MatchesIsalOnRandomLengthsAlignmentsAndSeeds)
{
    // The spare 64 bytes leave room for the random start offset: the longest run is 2^20 bytes and
    // begins at most 15 bytes in.
    const std::vector<UINT8> buffer = kavTest_RandomBytes((1u << 20) + 64, 7);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 300; ++len) {
        lengths.push_back(len);
    }
    // Many of these lie just below, at and just above a multiple of 64, such as 319, 320 and 321,
    // where an implementation working in wide steps changes its handling of the tail.
    for (size_t len : {319, 320, 321, 383, 384, 385, 511, 512, 513, 575, 576, 767, 768, 4096, 4112, 65536, 1 << 20}) {
        lengths.push_back(len);
    }
    // The fixed seed gives the same lengths, offsets and CRC seeds on each run, so a failure can
    // be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
        lengths.push_back(rng() % 70000);
    }
    for (size_t len : lengths) {
        const size_t offset = rng() % 16;
        const UINT16 seed = (UINT16)rng();
        const UINT8 *p = buffer.data() + offset;
        // These lengths also go to the generic implementation, which ends the process above
        // MOS_T10DIF__GENERIC_MAX_LEN. A longer length added to the list must stay within that
        // limit.
        ASSERT_EQ(GetParam().func(seed, p, len), crc16_t10dif(seed, p, len)) << "len " << len << " offset " << offset;
    }
}

TEST_P(MosT10DifImplTest, ZeroBlockGuardIsZero)
{
    const UINT8 zero[kLb] = {};
    // With seed 0 a run of zero bytes leaves the CRC at 0. The zero-block tests further down count
    // on this when they expect a guard of 0 for plain zeros.
    EXPECT_EQ(GetParam().func(0, zero, kLb), 0);
}

// The implementation's name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllImplementations, MosT10DifImplTest, testing::ValuesIn(kImpls),
                         [](const testing::TestParamInfo<T10Impl> &info) { return std::string(info.param.name); });

TEST(MosT10DifCrcTest, PclmulEqualsGenericForEverySmallLengthSeedAndBlock)
{
    mosCpuLayer_Create();
    if (!mosCpu_IsAvailPCLMULQDQ()) {
        GTEST_SKIP() << "no PCLMULQDQ";
    }
    const std::vector<UINT8> buffer = kavTest_RandomBytes(MOS_T10DIF__GENERIC_MAX_LEN + 16, 3);
    for (size_t len = 0; len <= 300; ++len) {
        for (UINT16 seed : {0x0000, 0x0001, 0x8000, 0xFFFF, 0x1D0F}) {
            // Starting one byte into the buffer gives the vector code an unaligned address; the
            // longer runs below start at the front.
            ASSERT_EQ(crc_t10dif_pcl(seed, buffer.data() + 1, len), mos_generic_t10dif_crc(seed, buffer.data() + 1, len))
                << "len " << len << " seed " << seed;
        }
    }
    for (size_t len : {(size_t)512, (size_t)MOS_T10DIF__GENERIC_MAX_LEN}) {
        EXPECT_EQ(crc_t10dif_pcl(0, buffer.data(), len), mos_generic_t10dif_crc(0, buffer.data(), len));
    }
    EXPECT_TRUE(mosT10Dif__VerifyCrcImplIdentity());
}

TEST(MosT10DifCrcDeathTest, GenericRefusesMoreThanAToothAndAByte)
{
    // The buffer is all zeros, so the longest accepted length gives 0. One byte more must end the
    // process with status 255 instead of returning a guard.
    static std::vector<UINT8> buffer(MOS_T10DIF__GENERIC_MAX_LEN + 1);
    EXPECT_EQ(mos_generic_t10dif_crc(0, buffer.data(), MOS_T10DIF__GENERIC_MAX_LEN), 0);
    EXPECT_EXIT(mos_generic_t10dif_crc(0, buffer.data(), buffer.size()), testing::ExitedWithCode(255), "");
}

class MosT10DifLayerTest : public testing::Test {
protected:
    CpuFeatureOverride<PMosT10Dif_CrcFunc> cpu_{mosT10Dif_CrcImpl};
};

TEST_F(MosT10DifLayerTest, InitSelectsCarryLessMultiplyOnlyWhenPresent)
{
    ASSERT_EQ(mosT10Dif_Init(), MOS_RC__SUCCESS);
    // The order of preference is AVX-512, then PCLMULQDQ, then generic. The expectation is
    // computed from the real processor, so the test holds on each of them.
    EXPECT_EQ(mosT10Dif_CrcImpl, mosCpu_IsAvailAvx512Clmul() ? crc_t10dif_avx512
                                 : mosCpu_IsAvailPCLMULQDQ()  ? crc_t10dif_pcl
                                                              : mos_generic_t10dif_crc);

    // Features are taken away one at a time, and Init runs again after each step because the
    // function pointer changes only there.
    cpu_.setAvx512Clmul(false);
    const bool present = mosCpu_IsAvailPCLMULQDQ();
    ASSERT_EQ(mosT10Dif_Init(), MOS_RC__SUCCESS);
    EXPECT_EQ(mosT10Dif_CrcImpl, present ? crc_t10dif_pcl : mos_generic_t10dif_crc);

    cpu_.setEcx(MOS_CPU__ECX_PCLMULQDQ, false);
    ASSERT_EQ(mosT10Dif_Init(), MOS_RC__SUCCESS);
    EXPECT_EQ(mosT10Dif_CrcImpl, mos_generic_t10dif_crc);
    // Without PCLMULQDQ the identity check reports false, even though the generic function is
    // selected and usable.
    EXPECT_FALSE(mosT10Dif__VerifyCrcImplIdentity());
}

// Guard operations over a buffer of several blocks, with the layer started.
class MosT10DifGuardTest : public testing::Test {
protected:
    // Five blocks let a test damage the third and still have intact blocks on both sides of it.
    static constexpr UINT32 kBlocks = 5;
    static constexpr UINT64 kKey = 0x0123456789ABCDEFull;

    void SetUp() override
    {
        mosCpuLayer_Create();
        ASSERT_EQ(mosT10Dif_Init(), MOS_RC__SUCCESS);
        data_ = kavTest_RandomBytes(kBlocks * kLb, 21);
        guards_.resize(kBlocks);
        // Needs the CRC function chosen by Init just above. These guards belong to the plain data,
        // and tests that change data_ or guards_ compare with copies.
        mosT10Dif_GenT10DIF(data_.data(), guards_.data(), 0, 0, 0, kBlocks);
    }

    std::vector<UINT8> data_;
    std::vector<T10Dif> guards_;
};

TEST_F(MosT10DifGuardTest, GeneratedGuardsAreThoseOfEachBlockAndVerify)
{
    EXPECT_TRUE(sameGuards(guards_, isalGuards(data_.data(), kBlocks)));
    EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(data_.data(), guards_.data(), 0, 0, 0, kBlocks), MOS_RC__SUCCESS);
    // The data is not keyed, yet passing a key does no harm: for real data the guard is taken over
    // the bytes as they stand. The key matters when the data pointer is null.
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(data_.data(), guards_.data(), 0, 0, 0, kBlocks, kKey), MOS_RC__SUCCESS);
    EXPECT_EQ(mosT10Dif__DigestBlock(data_.data() + kLb), guards_[1].guard);
    // This is one CRC running through all five blocks, not a combination of the five guards.
    EXPECT_EQ(mosT10Dif__DigestBlocks(data_.data(), kBlocks), crc16_t10dif(0, data_.data(), kBlocks * kLb));
}

// The one line a failure traced ("" when it traced none or more).
std::string onlyTraceLine(KavTestTraceCapture &capture)
{
    // Taking the lines also empties the capture, so a test can call this after each failure and
    // see only the newest one.
    std::vector<std::string> lines = capture.TakeTraceLines();
    return lines.size() == 1 ? lines[0] : "";
}

TEST_F(MosT10DifGuardTest, WrongGuardOrDataOfTheThirdBlockFailsVerification)
{
    KavTestTraceCapture capture;
    std::vector<T10Dif> badGuards = guards_;
    // Flipping a single bit leaves the data sound and the stored guard wrong; the second half of
    // the test does the reverse.
    badGuards[2].guard ^= 0x0100;
    EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(data_.data(), badGuards.data(), 0, 0, 0, kBlocks),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    // The failure names the block and both guards.
    char guardsText[64];
    snprintf(guardsText, sizeof(guardsText), "computed_guard=%04x, DIF_guard=%04x", guards_[2].guard,
             badGuards[2].guard);
    std::string line = onlyTraceLine(capture);
    EXPECT_NE(line.find("(T10DIF) DIF Verification Failed: blk=2,"), std::string::npos) << line;
    EXPECT_NE(line.find(guardsText), std::string::npos) << line;
    // The first two blocks alone are still sound: the failure is at index 2.
    EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(data_.data(), badGuards.data(), 0, 0, 0, 2), MOS_RC__SUCCESS);

    std::vector<UINT8> badData = data_;
    badData[2 * kLb + 100] ^= 0x01;
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(badData.data(), guards_.data(), 0, 0, 0, kBlocks, 0),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    line = onlyTraceLine(capture);
    EXPECT_NE(line.find("blk=2,"), std::string::npos) << line;
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(badData.data(), guards_.data(), 0, 0, 0, 2, 0), MOS_RC__SUCCESS);
}

TEST_F(MosT10DifGuardTest, ZeroBlocksWithAndWithoutKey)
{
    // The guards start as 0xFFFF so that a generator that wrote nothing would be noticed.
    std::vector<T10Dif> zeroGuards(kBlocks, T10Dif{0xFFFF});
    // A null data pointer stands for blocks of zeros, so guards can be made and verified without a
    // zero buffer.
    mosT10Dif_GenT10DIF(nullptr, zeroGuards.data(), 0, 0, 0, kBlocks);
    EXPECT_TRUE(sameGuards(zeroGuards, std::vector<T10Dif>(kBlocks, T10Dif{0})));
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(nullptr, zeroGuards.data(), 0, 0, 0, kBlocks, 0), MOS_RC__SUCCESS);
    EXPECT_EQ(mosT10Dif_GetZeroDifGuard(0), 0);

    // Zeros stored under a key are the key pattern; their guard is that of
    // the pattern.
    const std::vector<UINT8> pattern = kavTest_XorKey(std::vector<UINT8>(kBlocks * kLb, 0), kKey);
    // The key pattern is the same in each block, so the guard of the first serves for all five.
    const UINT16 keyedZero = crc16_t10dif(0, pattern.data(), kLb);
    EXPECT_EQ(mosT10Dif_GetZeroDifGuard(kKey), keyedZero);
    EXPECT_EQ(mosT10Dif_GetEncryptedZeroGuard(kKey), keyedZero);

    std::vector<UINT8> created(kBlocks * kLb);
    std::vector<T10Dif> createdGuards(kBlocks);
    mosT10Dif_CreateEncryptedZeroDataAndDif(created.data(), createdGuards.data(), 0, 0, 0, kBlocks, kKey);
    EXPECT_EQ(created, pattern);
    EXPECT_TRUE(sameGuards(createdGuards, std::vector<T10Dif>(kBlocks, T10Dif{keyedZero})));
    // Null data together with a key means keyed zeros, so the guard expected is that of the
    // pattern and not 0.
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(nullptr, createdGuards.data(), 0, 0, 0, kBlocks, kKey), MOS_RC__SUCCESS);
    // Plain zero guards do not pass for keyed zeros, nor the other way round.
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(nullptr, zeroGuards.data(), 0, 0, 0, kBlocks, kKey),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    EXPECT_EQ(mosT10Dif_VerifyT10DIF(nullptr, createdGuards.data(), 0, 0, 0, kBlocks, 0),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
}

TEST_F(MosT10DifGuardTest, CreatingKeyedZerosWithoutAKeyIsABrokenInvariant)
{
    // Key 0 means "no key" to the other calls, but here there would be no pattern to create. The
    // call ends the process with status 255 and returns no error code.
    EXPECT_EXIT(mosT10Dif_CreateEncryptedZeroDataAndDif(data_.data(), guards_.data(), 0, 0, 0, kBlocks, 0),
                testing::ExitedWithCode(255), "");
}

TEST_F(MosT10DifGuardTest, EncryptWithKeyZeroChangesNothing)
{
    const std::vector<UINT8> data = data_;
    const std::vector<T10Dif> guards = guards_;
    EXPECT_EQ(mosT10Dif_Encrypt(data_.data(), guards_.data(), 0, 0, 0, kBlocks, 0), MOS_RC__SUCCESS);
    EXPECT_EQ(data_, data);
    EXPECT_TRUE(sameGuards(guards_, guards));
}

// The key is applied by XOR, so a second pass with the same key undoes the first. Guards are
// renewed on each pass to match the bytes then in the buffer.
TEST_F(MosT10DifGuardTest, EncryptKeysDataAndGuardsAndTwiceRestoresBoth)
{
    const std::vector<UINT8> plain = data_;
    const std::vector<T10Dif> plainGuards = guards_;

    ASSERT_EQ(mosT10Dif_Encrypt(data_.data(), guards_.data(), 0, 0, 0, kBlocks, kKey), MOS_RC__SUCCESS);
    EXPECT_EQ(data_, kavTest_XorKey(plain, kKey));
    EXPECT_TRUE(sameGuards(guards_, isalGuards(data_.data(), kBlocks)));

    ASSERT_EQ(mosT10Dif_Encrypt(data_.data(), guards_.data(), 0, 0, 0, kBlocks, kKey), MOS_RC__SUCCESS);
    EXPECT_EQ(data_, plain);
    EXPECT_TRUE(sameGuards(guards_, plainGuards));
}

TEST_F(MosT10DifGuardTest, EncryptRemovesTheKeyFromKeyedZeros)
{
    std::vector<UINT8> data(kBlocks * kLb);
    std::vector<T10Dif> guards(kBlocks);
    mosT10Dif_CreateEncryptedZeroDataAndDif(data.data(), guards.data(), 0, 0, 0, kBlocks, kKey);
    ASSERT_EQ(mosT10Dif_Encrypt(data.data(), guards.data(), 0, 0, 0, kBlocks, kKey), MOS_RC__SUCCESS);
    // XORing the key pattern with the key leaves zeros, whose guard is 0. This function answers
    // with MOS_RC__TRUE, not MOS_RC__SUCCESS.
    EXPECT_EQ(mosT10Dif_VerifyZeroBuffer(data.data(), guards.data(), kBlocks), MOS_RC__TRUE);
}

TEST_F(MosT10DifGuardTest, EncryptRefusesAWrongOldGuardAndLeavesItFailing)
{
    const std::vector<UINT8> plain = data_;
    // Kept before the bit is flipped, since the failure line must show the guard computed from the
    // unkeyed data next to the wrong one supplied.
    const UINT16 goodOldGuard = guards_[2].guard;
    guards_[2].guard ^= 0x0001;
    const UINT16 badOldGuard = guards_[2].guard;

    KavTestTraceCapture capture;
    EXPECT_EQ(mosT10Dif_Encrypt(data_.data(), guards_.data(), 0, 0, 0, kBlocks, kKey),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    // The failure names the block, the guard its data had before the key and
    // the guard that came with it.
    char failure[128];
    // The pointers in the message are those of the whole buffers, not of block 2; the block number
    // gives the position.
    snprintf(failure, sizeof(failure), "blk=2, pData=%p, pDif=%p, computed_guard=%04x, DIF_guard=%04x",
             (void *)data_.data(), (void *)guards_.data(), goodOldGuard, badOldGuard);
    std::string line = onlyTraceLine(capture);
    EXPECT_NE(line.find(failure), std::string::npos) << line;
    // All data was keyed; the blocks before the bad one carry guards of their
    // new data; the bad block gets no guard that would vouch for it.
    EXPECT_EQ(data_, kavTest_XorKey(plain, kKey));
    EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(data_.data(), guards_.data(), 0, 0, 0, 2), MOS_RC__SUCCESS);
    EXPECT_EQ(guards_[2].guard, badOldGuard);
    // The keyed block is checked alone against the wrong guard it kept. A guard recomputed from
    // the new data would pass here and hide the earlier damage.
    EXPECT_EQ(mosT10Dif_VerifyT10DIFBuffer(data_.data() + 2 * kLb, &guards_[2], 0, 0, 0, 1),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
}

TEST_F(MosT10DifGuardTest, CompareBufferChecksGuardsOfBothThenData)
{
    std::vector<UINT8> other = data_;
    other[3 * kLb + 7] ^= 0x80;
    std::vector<T10Dif> otherGuards(kBlocks);
    // The changed data gets guards of its own, so "different" means two intact buffers with
    // unequal contents and not a corrupted one.
    mosT10Dif_GenT10DIF(other.data(), otherGuards.data(), 0, 0, 0, kBlocks);
    std::vector<T10Dif> badGuards = guards_;
    badGuards[4].guard ^= 0x8000;

    // The first buffer is data_ in each row. Its members are references, so the vectors above must
    // outlive the table. In the last row block 3 of the second buffer differs and does not match
    // its guard; the guard failure must win over a plain "not equal".
    const struct {
        const char *what;
        const std::vector<UINT8> &data2;
        const std::vector<T10Dif> &guards1;
        const std::vector<T10Dif> &guards2;
        Mos_RC expected;
        const char *pCorrupted; // the buffer the failure names
    } cases[] = {
        {"equal", data_, guards_, guards_, MOS_RC__TRUE, nullptr},
        {"different", other, guards_, otherGuards, MOS_RC__FALSE, nullptr},
        {"first corrupted", data_, badGuards, guards_, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED, "first"},
        {"second corrupted", data_, guards_, badGuards, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED, "second"},
        {"different and second corrupted", other, guards_, guards_, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED,
         "second"},
    };
    KavTestTraceCapture capture;
    for (const auto &c : cases) {
        EXPECT_EQ(mosT10Dif_CompareBuffer(data_.data(), c.guards1.data(), c.data2.data(), c.guards2.data(), kBlocks),
                  c.expected)
            << c.what;
        std::vector<std::string> lines = capture.TakeTraceLines();
        if (c.pCorrupted == nullptr) {
            // Unequal but intact buffers are an ordinary answer and trace nothing.
            EXPECT_TRUE(lines.empty()) << c.what;
            continue;
        }
        // The block's own failure, then which buffer it was.
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_NE(lines[1].find(std::string("(T10DIF) CompareBuffer: ") + c.pCorrupted + " buffer is corrupted"),
                  std::string::npos)
            << c.what << ": " << lines[1];
    }
}

TEST_F(MosT10DifGuardTest, VerifyZeroBufferChecksGuardsThenData)
{
    std::vector<UINT8> zeros(kBlocks * kLb, 0);
    std::vector<T10Dif> zeroGuards(kBlocks, T10Dif{0});
    EXPECT_EQ(mosT10Dif_VerifyZeroBuffer(zeros.data(), zeroGuards.data(), kBlocks), MOS_RC__TRUE);
    // Only the very last byte is set, so the scan must reach the end of the last block. The guards
    // are still 0, and the answer is a plain MOS_RC__FALSE: the guards are compared with zero, not
    // with the data.
    zeros[kBlocks * kLb - 1] = 1;
    EXPECT_EQ(mosT10Dif_VerifyZeroBuffer(zeros.data(), zeroGuards.data(), kBlocks), MOS_RC__FALSE);
    // Now both the data and a guard are wrong, and the guard failure is the one reported.
    zeroGuards[3].guard = 1;
    EXPECT_EQ(mosT10Dif_VerifyZeroBuffer(zeros.data(), zeroGuards.data(), kBlocks),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
}
