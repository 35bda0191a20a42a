// Utilities: the utilities layer's settings, numbers and strings, IPv4 text,
// hex dumps, UUID text, and the data-key helpers applied to stored data.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// Layer settings from the runtime keys "intr_violation_crash",
// "max_callback_time_usec", "poll_loop_time_factor" and
// "poll_loop_max_overshoot_factor".
typedef struct _MosUtils_InitParams {
    BOOL bCrashOnIntrViolation;
    UINT64 maxCkTimeUsec;
    UINT32 pollLoopTimeFactor; // carried; changes nothing
    UINT32 pollLoopMaxOvershootFactor;
} MosUtils_InitParams;

// Stores the settings (NULL keeps zeros); MOS_RC__SUCCESS.
Mos_RC mosUtilsLayer_Init(const MosUtils_InitParams *pInitParams);
// Clears the settings.
void mosUtilsLayer_Destroy(void);
BOOL mosUtilsLayer_GetCrashOnIntrViolation(void);
UINT64 mosUtilsLayer_GetMaxIntrUsec(void);
UINT32 mosUtilsLayer_GetPollLoopTimeFactor(void);
UINT32 mosUtilsLayer_GetPollLoopMaxOvershootFactor(void);

// Signed division by shifting and subtracting: the quotient is truncated
// toward zero, the remainder (stored when pRem is not NULL) has the sign of
// x. A divisor of 0 gives quotient 0 and remainder x.
INT64 mos_DivRem64(INT64 x, INT64 y, INT64 *pRem);

#define MOS_STR_TO_ULL__ILLEGAL 0xFFFFFFFFFFFFFFFFULL

// Parses at most strLen characters (fewer at a zero character): an optional
// "-" (the result is negated, two's complement), then "0x"/"0X" and hex
// digits, or decimal digits. Text that is not a number of that base, or a
// magnitude above 64 bits, gives MOS_STR_TO_ULL__ILLEGAL. Empty text gives 0.
UINT64 mosStrToUll(const CHAR_A *pStrIn, UINT32 strLen);

// The first delim within maxStrLen characters before the terminating zero,
// or NULL.
CHAR_A *mos_StrChr(const CHAR_A *pStrIn, UINT32 maxStrLen, CHAR_A delim);
// Cuts trailing blanks (writing a zero) and returns the first non-blank
// character of pStr.
CHAR_A *mos_TrimWhitespace(CHAR_A *pStr);

// Formats value into pStr (cut to bufSize) and returns pStr. Base 10 is
// decimal, 16 hex, 17 hex with 16 digits and leading zeros; any other base
// ends the process.
CHAR_A *mos_Uint64ToStr(UINT64 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);
CHAR_A *mos_Int64ToStr(INT64 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);
CHAR_A *mos_Uint32ToStr(UINT32 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);
CHAR_A *mos_Int32ToStr(INT32 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);
CHAR_A *mos_Uint16ToStr(UINT16 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);
CHAR_A *mos_Uint8ToStr(UINT8 value, CHAR_A *pStr, UINT32 bufSize, UINT32 base);

// Dotted text of an IPv4 address in network byte order, in a buffer of the
// calling thread that the next call overwrites.
const CHAR_A *mos_IpToStr(UINT32 ip);
// The address (network byte order) of dotted text; MOS_RC__INVALID for text
// that is not an IPv4 address.
Mos_RC mosIpFromStr(const CHAR_A *ipStr, UINT32 *out_pIp);

// Two lower-case hex digits per byte, as many as fit in pDest with its
// terminating zero.
void mos_HexDump(const void *pSrc, UINT32 srcLen, CHAR_A *pDest, UINT32 destLen);
// Pairs of hex digits to bytes (an odd last digit stands alone); dataLen
// must hold half the text length rounded up. MOS_RC__INVALID at a character
// that is not a hex digit.
Mos_RC mos_HexDumpToData(const CHAR_A *pHexDump, UINT8 *pData, UINT32 dataLen);

typedef struct _MosUuid {
    UINT8 bytes[16];
} MosUuid;

// 32 hex digits in the 8-4-4-4-12 layout; MOS_RC__INVALID for anything else.
Mos_RC mos_StrToUuidNoAssert(const CHAR_A *pStr, MosUuid *pUuid);
// The same; bad text ends the process.
void mos_StrToUuid(const CHAR_A *pStr, MosUuid *pUuid);

#define MOS_UTILS__LB_SIZE 512

// Every byte of sizeInLbs blocks of 512 bytes is zero (below 4 GiB).
BOOL mos_IsZeroBufLbs(const void *pData, UINT32 sizeInLbs);
// Data keys: stored data is every 64-bit word XOR the volume tree's key.
// XORs every word in place (key 0 changes nothing; the same key twice
// restores the data).
void mos_Encrypt(void *pData, UINT32 sizeInLbs, UINT64 encryption);
// Fills the blocks with zeros as stored under the key.
void mos_InitEncryptedZero(void *pData, UINT32 sizeInLbs, UINT64 encryption);
// TRUE when the blocks hold zeros as stored under the key.
BOOL mos_IsZeroEncrypt(const void *pData, UINT32 sizeInLbs, UINT64 encryption);
