#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/trace_capture.h"
#include "usr/mos_utils.h"

namespace {

struct StrToUllCase {
    std::string text; // may hold zero characters
    UINT32 strLen;
    UINT64 expected;
    bool bRefused = false; // not a number: reported, and 0xFFFFFFFFFFFFFFFF
};

void PrintTo(const StrToUllCase &c, std::ostream *os)
{
    *os << "\"" << c.text.c_str() << "\" len " << c.strLen;
}

class StrToUllTest : public testing::TestWithParam<StrToUllCase> {};

// Refused text is reported with the text as handed; a number, even the
// largest, is not.
TEST_P(StrToUllTest, ParsesAndReportsRefusedText)
{
    const StrToUllCase &c = GetParam();
    KavTestTraceCapture capture;
    EXPECT_EQ(mosStrToUll(c.text.c_str(), c.strLen), c.expected);
    std::vector<std::string> errors = capture.TakeErrorLines();
    if (!c.bRefused) {
        EXPECT_TRUE(errors.empty()) << errors[0];
        return;
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string handed = std::string(c.text.c_str()).substr(0, c.strLen);
    EXPECT_NE(errors[0].find("WARNING: Illegal string handed(" + handed + "), forsaking"), std::string::npos)
        << errors[0];
}

const UINT64 kIllegal = MOS_STR_TO_ULL__ILLEGAL;

INSTANTIATE_TEST_SUITE_P(
    Texts, StrToUllTest,
    testing::Values(StrToUllCase{"0x1F", 4, 31}, StrToUllCase{"0X1f", 4, 31}, StrToUllCase{"-5", 2, 0 - 5ULL},
                    StrToUllCase{"-0x10", 5, 0 - 16ULL}, StrToUllCase{"12g", 3, kIllegal, true},
                    StrToUllCase{"000", 3, 0}, StrToUllCase{"", 0, 0}, StrToUllCase{"-", 1, 0},
                    StrToUllCase{"123456", 3, 123}, StrToUllCase{std::string("12\0" "99", 5), 5, 12},
                    StrToUllCase{"0x", 2, kIllegal, true}, StrToUllCase{"0x1", 3, 1},
                    StrToUllCase{"0000000000000000000000000000007", 31, 7},
                    StrToUllCase{"18446744073709551615", 20, 0xFFFFFFFFFFFFFFFFULL},
                    StrToUllCase{"0xFFFFFFFFFFFFFFFF", 18, 0xFFFFFFFFFFFFFFFFULL},
                    // Hex digits are no decimal digits.
                    StrToUllCase{"1a", 2, kIllegal, true}, StrToUllCase{"ff", 2, kIllegal, true},
                    // Past 64 bits: 2^64 + 1 and 2^65 would wrap to 1 and 0.
                    StrToUllCase{"18446744073709551617", 20, kIllegal, true},
                    StrToUllCase{"36893488147419103232", 20, kIllegal, true},
                    StrToUllCase{"0x10000000000000001", 19, kIllegal, true}));

struct DivCase {
    INT64 x;
    INT64 y;
    INT64 quotient;
    INT64 remainder;
};

void PrintTo(const DivCase &c, std::ostream *os)
{
    *os << c.x << " / " << c.y;
}

class DivRemTest : public testing::TestWithParam<DivCase> {};

TEST_P(DivRemTest, TruncatesTowardZeroWithTheRemainderSignOfX)
{
    INT64 rem = 99;
    EXPECT_EQ(mos_DivRem64(GetParam().x, GetParam().y, &rem), GetParam().quotient);
    EXPECT_EQ(rem, GetParam().remainder);
    EXPECT_EQ(mos_DivRem64(GetParam().x, GetParam().y, nullptr), GetParam().quotient);
}

INSTANTIATE_TEST_SUITE_P(Pairs, DivRemTest,
                         testing::Values(DivCase{-7, 2, -3, -1}, DivCase{7, -2, -3, 1}, DivCase{7, 2, 3, 1},
                                         DivCase{-7, -2, 3, -1}, DivCase{0, 5, 0, 0}, DivCase{6, 3, 2, 0},
                                         DivCase{LLONG_MAX, 1, LLONG_MAX, 0}, DivCase{LLONG_MIN, 2, LLONG_MIN / 2, 0},
                                         DivCase{LLONG_MIN + 1, LLONG_MAX, -1, 0},
                                         DivCase{1000000000007LL, 1000, 1000000000, 7}, DivCase{5, 0, 0, 5}));

TEST(UtilsTest, IntegersToText)
{
    char buf[32];
    EXPECT_STREQ(mos_Uint64ToStr(255, buf, sizeof(buf), 17), "00000000000000ff");
    EXPECT_STREQ(mos_Uint64ToStr(255, buf, sizeof(buf), 16), "ff");
    EXPECT_STREQ(mos_Uint64ToStr(18446744073709551615ULL, buf, sizeof(buf), 10), "18446744073709551615");
    EXPECT_STREQ(mos_Int64ToStr(-42, buf, sizeof(buf), 10), "-42");
    EXPECT_STREQ(mos_Int32ToStr(-1, buf, sizeof(buf), 10), "-1");
    EXPECT_STREQ(mos_Uint32ToStr(4000000000U, buf, sizeof(buf), 10), "4000000000");
    EXPECT_STREQ(mos_Uint16ToStr(0xBEEF, buf, sizeof(buf), 16), "beef");
    EXPECT_STREQ(mos_Uint8ToStr(7, buf, sizeof(buf), 17), "0000000000000007");
    EXPECT_STREQ(mos_Uint64ToStr(123456, buf, 4, 10), "123") << "cut to the buffer";
}

TEST(UtilsDeathTest, UnknownBaseEndsTheProcess)
{
    char buf[32];
    EXPECT_EXIT(mos_Uint64ToStr(255, buf, sizeof(buf), 8), testing::ExitedWithCode(255), "");
}

TEST(UtilsTest, StrChrLooksOnlyWithinTheLimitAndTheString)
{
    const char text[] = "key=value\0=hidden";
    EXPECT_EQ(mos_StrChr(text, 20, '='), text + 3);
    EXPECT_EQ(mos_StrChr(text, 3, '='), nullptr) << "beyond the limit";
    EXPECT_EQ(mos_StrChr(text + 4, 20, '='), nullptr) << "beyond the terminating zero";
}

TEST(UtilsTest, TrimWhitespaceCutsBothEnds)
{
    char text[] = " \t value with blanks \n ";
    EXPECT_STREQ(mos_TrimWhitespace(text), "value with blanks");
    char blank[] = "   ";
    EXPECT_STREQ(mos_TrimWhitespace(blank), "");
}

TEST(UtilsTest, Ipv4TextRoundTrip)
{
    UINT32 ip = 0;
    ASSERT_EQ(mosIpFromStr("192.168.10.254", &ip), MOS_RC__SUCCESS);
    const UINT8 *pBytes = (const UINT8 *)&ip;
    EXPECT_EQ(pBytes[0], 192) << "network byte order";
    EXPECT_EQ(pBytes[3], 254);
    EXPECT_STREQ(mos_IpToStr(ip), "192.168.10.254");
    for (const char *pBad : {"256.1.1.1", "1.2.3", "abc", "", "::1"}) {
        EXPECT_EQ(mosIpFromStr(pBad, &ip), MOS_RC__INVALID) << pBad;
    }
}

TEST(UtilsTest, HexDumpStopsWhenTheTextIsFull)
{
    const UINT8 bytes[] = {0x00, 0xAB, 0x10, 0xFF};
    char text[16];
    mos_HexDump(bytes, sizeof(bytes), text, sizeof(text));
    EXPECT_STREQ(text, "00ab10ff");
    mos_HexDump(bytes, sizeof(bytes), text, 6);
    EXPECT_STREQ(text, "00ab") << "two pairs and the terminating zero fit in 6";
}

TEST(UtilsTest, HexTextToBytes)
{
    UINT8 data[3] = {9, 9, 9};
    ASSERT_EQ(mos_HexDumpToData("00aB1", data, sizeof(data)), MOS_RC__SUCCESS);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[1], 0xAB);
    EXPECT_EQ(data[2], 0x1) << "an odd last digit stands alone";
    EXPECT_EQ(mos_HexDumpToData("0g", data, sizeof(data)), MOS_RC__INVALID);
}

TEST(UtilsTest, UuidText)
{
    KavTestTraceCapture capture;
    MosUuid uuid;
    ASSERT_EQ(mos_StrToUuidNoAssert("0123abcd-EF01-2345-6789-abcdef012345", &uuid), MOS_RC__SUCCESS);
    const UINT8 expected[16] = {0x01, 0x23, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                                0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45};
    EXPECT_EQ(memcmp(uuid.bytes, expected, 16), 0);
    EXPECT_TRUE(capture.TakeErrorLines().empty());
    for (const char *pBad : {"0123abcd0EF01-2345-6789-abcdef012345", "0123abcd-EF01-2345-6789-abcdef01234",
                             "0123abcd-EF01-2345-6789-abcdefg12345", "0123abcdEF0123456789abcdef012345", ""}) {
        EXPECT_EQ(mos_StrToUuidNoAssert(pBad, &uuid), MOS_RC__INVALID) << pBad;
        std::vector<std::string> errors = capture.TakeErrorLines();
        ASSERT_EQ(errors.size(), 1u) << pBad;
        EXPECT_NE(errors[0].find(std::string("ERROR: Invalid UUID ") + pBad), std::string::npos) << errors[0];
    }
}

TEST(UtilsDeathTest, BadUuidTextEndsTheProcess)
{
    MosUuid uuid;
    EXPECT_EXIT(mos_StrToUuid("not-a-uuid", &uuid), testing::ExitedWithCode(255),
                "failed reading GUID string: not-a-uuid");
}

class DataKeyTest : public testing::Test {
protected:
    static constexpr UINT32 kLbs = 3;
    static constexpr UINT64 kKey = 0x0123456789ABCDEFULL;
    // One byte more than the blocks, so the data can start off an 8-byte
    // boundary.
    std::vector<UINT8> storage_ = std::vector<UINT8>(kLbs * 512 + 1);
    UINT8 *Data() { return storage_.data() + 1; }
};

TEST_F(DataKeyTest, ApplyingTheKeyTwiceRestoresTheData)
{
    for (size_t i = 0; i < kLbs * 512; i++) {
        Data()[i] = (UINT8)(i * 7);
    }
    std::vector<UINT8> original(Data(), Data() + kLbs * 512);
    mos_Encrypt(Data(), kLbs, kKey);
    EXPECT_NE(memcmp(Data(), original.data(), original.size()), 0);
    mos_Encrypt(Data(), kLbs, kKey);
    EXPECT_EQ(memcmp(Data(), original.data(), original.size()), 0);
    mos_Encrypt(Data(), kLbs, 0);
    EXPECT_EQ(memcmp(Data(), original.data(), original.size()), 0) << "key 0 changes nothing";
}

TEST_F(DataKeyTest, KeyedZerosAreRecognisedOnlyUnderTheirKey)
{
    mos_InitEncryptedZero(Data(), kLbs, kKey);
    EXPECT_TRUE(mos_IsZeroEncrypt(Data(), kLbs, kKey));
    EXPECT_FALSE(mos_IsZeroEncrypt(Data(), kLbs, kKey + 1));
    EXPECT_FALSE(mos_IsZeroEncrypt(Data(), kLbs, 0));
    mos_Encrypt(Data(), kLbs, kKey);
    EXPECT_TRUE(mos_IsZeroBufLbs(Data(), kLbs)) << "keyed zeros read back as zeros";
    EXPECT_TRUE(mos_IsZeroEncrypt(Data(), kLbs, 0));
}

TEST_F(DataKeyTest, OneNonZeroByteInTheLastBlockIsSeen)
{
    memset(Data(), 0, kLbs * 512);
    Data()[kLbs * 512 - 1] = 1;
    EXPECT_FALSE(mos_IsZeroBufLbs(Data(), kLbs));
    EXPECT_TRUE(mos_IsZeroBufLbs(Data(), kLbs - 1));
}

} // namespace
