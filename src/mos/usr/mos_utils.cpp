/*
 * Collects helpers for integer division, number and text conversion, IPv4, hex and UUID parsing,
 * and word-wise work on data buffers, and keeps a copy of the layer's settings. The settings are
 * read without a lock and are zero before mosUtilsLayer_Init and after mosUtilsLayer_Destroy, so
 * Init belongs ahead of their users. The integer, hex and UUID parsers share the digit decoder
 * mosStrToUll_Digit, and the integer formatters end in mos_IntToStr. Zero data XORed with a value
 * is that value repeated, which lets mos_IsZeroEncrypt recognise zeros without decrypting.
 */
#include "usr/mos_utils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

static MosUtils_InitParams mosUtilsLayer_G;

Mos_RC mosUtilsLayer_Init(const MosUtils_InitParams *pInitParams)
{
    memset(&mosUtilsLayer_G, 0, sizeof(mosUtilsLayer_G));
    // Without parameters every setting stays zero.
    if (pInitParams != nullptr) {
        mosUtilsLayer_G = *pInitParams;
    }
    return MOS_RC__SUCCESS;
}

void mosUtilsLayer_Destroy(void)
{
    memset(&mosUtilsLayer_G, 0, sizeof(mosUtilsLayer_G));
}

BOOL mosUtilsLayer_GetCrashOnIntrViolation(void)
{
    return mosUtilsLayer_G.bCrashOnIntrViolation;
}

UINT64 mosUtilsLayer_GetMaxIntrUsec(void)
{
    return mosUtilsLayer_G.maxCkTimeUsec;
}

UINT32 mosUtilsLayer_GetPollLoopTimeFactor(void)
{
    return mosUtilsLayer_G.pollLoopTimeFactor;
}

UINT32 mosUtilsLayer_GetPollLoopMaxOvershootFactor(void)
{
    return mosUtilsLayer_G.pollLoopMaxOvershootFactor;
}

// Magnitudes divided bit by bit, so no 64-bit division instruction is needed.
static UINT64 mos_DivRemU64(UINT64 dividend, UINT64 divisor, UINT64 *pRem)
{
    // Long division from the top bit: rem takes in the next bit of the dividend, and where it
    // reaches the divisor the quotient gets a 1. For 13 / 3 the last four steps leave rem at 1, 0,
    // 0, 1 and the quotient at binary 0100, so 4 remainder 1. The divisor must be between 1 and
    // 2^63, or the shift of rem could lose its top bit; the magnitudes from mos_DivRem64 keep to
    // that.
    UINT64 quotient = 0;
    UINT64 rem = 0;
    for (int bit = 63; bit >= 0; bit--) {
        rem = (rem << 1) | ((dividend >> bit) & 1);
        if (rem >= divisor) {
            rem -= divisor;
            quotient |= 1ULL << bit;
        }
    }
    *pRem = rem;
    return quotient;
}

INT64 mos_DivRem64(INT64 x, INT64 y, INT64 *pRem)
{
    // Division by zero does not trap: quotient 0 and remainder x still satisfy x = quotient * y +
    // remainder.
    if (y == 0) {
        if (pRem != nullptr) {
            *pRem = x;
        }
        return 0;
    }
    // Negated as unsigned, because the magnitude of the smallest INT64, 2^63, does not fit a
    // signed 64-bit value.
    UINT64 magX = x < 0 ? 0 - (UINT64)x : (UINT64)x;
    UINT64 magY = y < 0 ? 0 - (UINT64)y : (UINT64)y;
    UINT64 magRem = 0;
    UINT64 magQuot = mos_DivRemU64(magX, magY, &magRem);
    // The remainder takes the sign of x and the quotient is cut towards zero, as with the C
    // operators: -7 by 2 gives -3 remainder -1.
    if (pRem != nullptr) {
        *pRem = (INT64)(x < 0 ? 0 - magRem : magRem);
    }
    return (INT64)(((x < 0) != (y < 0)) ? 0 - magQuot : magQuot);
}

// The value of a digit of the base, or -1.
static int mosStrToUll_Digit(CHAR_A c, UINT32 base)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// How much of a refused text its warning shows.
#define MOS_STR_TO_ULL__MAX_SHOWN 64

// The refused text as handed, which need not end within strLen, as a string
// for the warning.
static const CHAR_A *mosStrToUll_Shown(const CHAR_A *pStrIn, UINT32 strLen,
                                       CHAR_A (&shown)[MOS_STR_TO_ULL__MAX_SHOWN + 1])
{
    size_t len = strnlen(pStrIn, strLen < MOS_STR_TO_ULL__MAX_SHOWN ? strLen : MOS_STR_TO_ULL__MAX_SHOWN);
    memcpy(shown, pStrIn, len);
    shown[len] = '\0';
    return shown;
}

UINT64 mosStrToUll(const CHAR_A *pStrIn, UINT32 strLen)
{
    UINT32 pos = 0;
    BOOL bNegative = FALSE;
    if (pos < strLen && pStrIn[pos] == '-') {
        bNegative = TRUE;
        pos++;
    }
    UINT32 base = 10;
    // strnlen keeps the look-ahead within strLen and the terminator. At least one character must
    // follow the prefix, so a bare "0x" stays decimal and is refused at the x.
    if (strnlen(pStrIn + pos, strLen - pos) >= 3 && pStrIn[pos] == '0' &&
        (pStrIn[pos + 1] == 'x' || pStrIn[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    while (pos < strLen && pStrIn[pos] == '0') {
        pos++;
    }
    // Empty text and a lone minus sign never enter the loop and give 0 without a warning.
    UINT64 value = 0;
    for (; pos < strLen && pStrIn[pos] != '\0'; pos++) {
        // The limit is tested before multiplying, since the product could wrap unnoticed. In base
        // 10, after 1844674407370955161 a further 5 is accepted, which makes 2^64 - 1, and a 6 is
        // refused.
        int digit = mosStrToUll_Digit(pStrIn[pos], base);
        // A letter in decimal text, or more than 64 bits, is no number.
        if (digit < 0 || value > (0xFFFFFFFFFFFFFFFFULL - (UINT64)digit) / base) {
            CHAR_A shown[MOS_STR_TO_ULL__MAX_SHOWN + 1];
            MOS_WARNING(MOS_COMP_MOS, "Illegal string handed(%s), forsaking",
                        mosStrToUll_Shown(pStrIn, strLen, shown));
            return MOS_STR_TO_ULL__ILLEGAL;
        }
        value = value * base + (UINT64)digit;
    }
    // The negative is taken modulo 2^64, so "-1" returns 0xFFFFFFFFFFFFFFFF and reads as -1 once
    // cast to INT64.
    return bNegative ? 0 - value : value;
}

CHAR_A *mos_StrChr(const CHAR_A *pStrIn, UINT32 maxStrLen, CHAR_A delim)
{
    // The scan stops before the terminator, so unlike strchr a delim of '\0' finds nothing.
    for (UINT32 i = 0; i < maxStrLen && pStrIn[i] != '\0'; i++) {
        if (pStrIn[i] == delim) {
            return const_cast<CHAR_A *>(pStrIn + i);
        }
    }
    return nullptr;
}

// Works in place: the end is cut in the caller's buffer and the result may point past its start,
// so a buffer that has to be freed needs its original pointer. Text of whitespace alone gives an
// empty string.
CHAR_A *mos_TrimWhitespace(CHAR_A *pStr)
{
    // isspace is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 127.
    while (isspace((unsigned char)*pStr)) {
        pStr++;
    }
    size_t len = strlen(pStr);
    while (len > 0 && isspace((unsigned char)pStr[len - 1])) {
        len--;
    }
    pStr[len] = '\0';
    return pStr;
}

// Base 10 prints the value (signed when bSigned), 16 and 17 its 64-bit
// pattern.
static CHAR_A *mos_IntToStr(UINT64 bits, BOOL bSigned, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    switch (base) {
    case 10:
        if (bSigned) {
            snprintf(pStr, bufSize, "%ld", (long)(INT64)bits);
        } else {
            snprintf(pStr, bufSize, "%lu", (unsigned long)bits);
        }
        break;
    case 16:
        snprintf(pStr, bufSize, "%lx", (unsigned long)bits);
        break;
    case 17:
        // Here 17 selects a layout and is not a radix: hex padded with zeros to 16 digits, which
        // needs a buffer of 17 characters to come out whole.
        snprintf(pStr, bufSize, "%016lx", (unsigned long)bits);
        break;
    default:
        MOS_ASSERT_DESC(base == 10 || base == 16 || base == 17, "unsupported base");
    }
    return pStr;
}

CHAR_A *mos_Uint64ToStr(UINT64 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    return mos_IntToStr(value, FALSE, pStr, bufSize, base);
}

CHAR_A *mos_Int64ToStr(INT64 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    return mos_IntToStr((UINT64)value, TRUE, pStr, bufSize, base);
}

CHAR_A *mos_Uint32ToStr(UINT32 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    return mos_IntToStr(value, FALSE, pStr, bufSize, base);
}

CHAR_A *mos_Int32ToStr(INT32 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    // Going through INT64 extends the sign, so -1 prints as -1 in base 10 and as sixteen f digits
    // in base 16.
    return mos_IntToStr((UINT64)(INT64)value, TRUE, pStr, bufSize, base);
}

CHAR_A *mos_Uint16ToStr(UINT16 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    return mos_IntToStr(value, FALSE, pStr, bufSize, base);
}

CHAR_A *mos_Uint8ToStr(UINT8 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base)
{
    return mos_IntToStr(value, FALSE, pStr, bufSize, base);
}

const CHAR_A *mos_IpToStr(UINT32 ip)
{
    // Each thread has one buffer, which its next call overwrites; two results used in the same
    // print statement would show the same address.
    static thread_local CHAR_A ipText[INET_ADDRSTRLEN];
    struct in_addr addr;
    // ip is in network byte order, the form mosIpFromStr hands out.
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, ipText, sizeof(ipText));
    return ipText;
}

Mos_RC mosIpFromStr(const CHAR_A *ipStr, UINT32 *out_pIp)
{
    struct in_addr addr;
    // inet_pton returns 1 only for a valid dotted address; otherwise the output is left as it was.
    if (inet_pton(AF_INET, ipStr, &addr) != 1) {
        return MOS_RC__INVALID;
    }
    *out_pIp = addr.s_addr;
    return MOS_RC__SUCCESS;
}

void mos_HexDump(const void *pSrc, UINT32 srcLen, CHAR_A *pDest, UINT32 destLen)
{
    static const CHAR_A hexDigits[] = "0123456789abcdef";
    if (destLen == 0) {
        return;
    }
    const UINT8 *pBytes = (const UINT8 *)pSrc;
    UINT32 out = 0;
    // Goes on only while two digits and the terminator fit, so the text is cut at a whole byte: a
    // destLen of 6 takes two bytes as four digits.
    for (UINT32 i = 0; i < srcLen && out + 2 < destLen; i++) {
        pDest[out++] = hexDigits[pBytes[i] >> 4];
        pDest[out++] = hexDigits[pBytes[i] & 0xF];
    }
    pDest[out] = '\0';
}

static int mos_HexDigitValue(CHAR_A c)
{
    return mosStrToUll_Digit(c, 16);
}

Mos_RC mos_HexDumpToData(const CHAR_A *pHexDump, UINT8 *pData, UINT32 dataLen)
{
    size_t textLen = strlen(pHexDump);
    // Rounded up, because an odd last digit takes a byte of its own.
    MOS_ASSERT(dataLen >= (textLen + 1) / 2);
    for (size_t i = 0; i < textLen; i += 2) {
        int high = mos_HexDigitValue(pHexDump[i]);
        int low = i + 1 < textLen ? mos_HexDigitValue(pHexDump[i + 1]) : 0;
        if (high < 0 || low < 0) {
            // Bytes decoded before the bad digit have already been written to pData.
            return MOS_RC__INVALID;
        }
        // A digit without a partner becomes the low half of its byte: "abc" gives 0xab and 0x0c.
        pData[i / 2] = (UINT8)(i + 1 < textLen ? (high << 4) | low : high);
    }
    return MOS_RC__SUCCESS;
}

static BOOL mos_ParseUuid(const CHAR_A *pStr, MosUuid *pUuid)
{
    const CHAR_A *p = pStr;
    for (UINT32 byte = 0; byte < sizeof(pUuid->bytes); byte++) {
        // Dashes ahead of these bytes give the usual 8-4-4-4-12 grouping of digits.
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
            if (*p != '-') {
                return FALSE;
            }
            p++;
        }
        int high = mos_HexDigitValue(p[0]);
        // p[1] is read only once p[0] has proved to be a digit, so a short string is not read past
        // its terminator.
        int low = high < 0 ? -1 : mos_HexDigitValue(p[1]);
        if (low < 0) {
            return FALSE;
        }
        pUuid->bytes[byte] = (UINT8)((high << 4) | low);
        p += 2;
    }
    return TRUE;
}

Mos_RC mos_StrToUuidNoAssert(const CHAR_A *pStr, MosUuid *pUuid)
{
    if (!mos_ParseUuid(pStr, pUuid)) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid UUID %s", pStr);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

void mos_StrToUuid(const CHAR_A *pStr, MosUuid *pUuid)
{
    if (mos_StrToUuidNoAssert(pStr, pUuid) != MOS_RC__SUCCESS) {
        fprintf(stderr, "failed reading GUID string: %s\n", pStr);
        MOS_PANIC("failed reading GUID string");
    }
}

// Data buffers need not be aligned to 8 bytes.
typedef UINT64 __attribute__((may_alias, aligned(1))) MosUnalignedWord;

static UINT64 mos_LbsToWords(UINT32 sizeInLbs)
{
    // Widened before the multiplication, so a large block count does not wrap at 32 bits.
    return (UINT64)sizeInLbs * MOS_UTILS__LB_SIZE / sizeof(UINT64);
}

static BOOL mos_AllWordsEqual(const void *pData, UINT32 sizeInLbs, UINT64 value)
{
    const MosUnalignedWord *pWords = (const MosUnalignedWord *)pData;
    UINT64 numWords = mos_LbsToWords(sizeInLbs);
    for (UINT64 i = 0; i < numWords; i++) {
        if (pWords[i] != value) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL mos_IsZeroBufLbs(const void *pData, UINT32 sizeInLbs)
{
    MOS_ASSERT((UINT64)sizeInLbs * MOS_UTILS__LB_SIZE < 0x100000000ULL);
    return mos_AllWordsEqual(pData, sizeInLbs, 0);
}

void mos_Encrypt(void *pData, UINT32 sizeInLbs, UINT64 encryption)
{
    if (encryption == 0) {
        return;
    }
    MosUnalignedWord *pWords = (MosUnalignedWord *)pData;
    UINT64 numWords = mos_LbsToWords(sizeInLbs);
    // XOR undoes itself, so a second call with the same value restores the data.
    for (UINT64 i = 0; i < numWords; i++) {
        pWords[i] ^= encryption;
    }
}

void mos_InitEncryptedZero(void *pData, UINT32 sizeInLbs, UINT64 encryption)
{
    MosUnalignedWord *pWords = (MosUnalignedWord *)pData;
    UINT64 numWords = mos_LbsToWords(sizeInLbs);
    for (UINT64 i = 0; i < numWords; i++) {
        // Leaves the same bytes as clearing the buffer and then calling mos_Encrypt, in a single
        // pass.
        pWords[i] = encryption;
    }
}

BOOL mos_IsZeroEncrypt(const void *pData, UINT32 sizeInLbs, UINT64 encryption)
{
    if (encryption == 0) {
        return mos_IsZeroBufLbs(pData, sizeInLbs);
    }
    return mos_AllWordsEqual(pData, sizeInLbs, encryption);
}
