// T10-DIF guards: the CRC-16/T10-DIF (polynomial 0x8BB7, not reflected, no
// final XOR) of every 512-byte logical block, generated after device reads
// and verified before writes. A volume tree's 64-bit data key is XORed into
// every 64-bit little-endian word of stored data, and a guard always covers
// the data as stored or sent, after the key; the keyed helpers here change
// data and guards together. Sizes are in logical blocks (LB) of 512 bytes;
// guard i belongs to block i. No function allocates memory.
#pragma once

#include <array>
#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

#define MOS_T10DIF__LB_SIZE 512u
// The longest buffer one table-driven CRC call accepts (a tooth and a byte).
#define MOS_T10DIF__GENERIC_MAX_LEN 1048577u

// The protection information of one block: the guard alone (no application
// or reference tag), in host byte order.
typedef struct MOS_PACKED _T10Dif {
    UINT16 guard;
} T10Dif, *PT10Dif;

static_assert(sizeof(T10Dif) == 2);

// One CRC-16/T10-DIF implementation: continues the seed crc over len bytes.
typedef UINT16 (*PMosT10Dif_CrcFunc)(UINT16 crc, const void *pBuf, size_t len);

// The selected implementation; the table-driven one until mosT10Dif_Init.
extern PMosT10Dif_CrcFunc mosT10Dif_CrcImpl;

// Byte table of the polynomial (entry 1 is 0x8BB7).
extern const std::array<UINT16, 256> mos_generic_t10dif_crc_lookup_tbl;

// Table-driven CRC-16/T10-DIF, one byte at a time; the seed for len 0. More
// than MOS_T10DIF__GENERIC_MAX_LEN bytes is a broken invariant.
UINT16 mos_generic_t10dif_crc(UINT16 crc, const void *pBuf, size_t len);

// Selects crc_t10dif_avx512 when the processor has AVX-512 with VPCLMULQDQ,
// else crc_t10dif_pcl when it has PCLMULQDQ, else the table,
// and asserts that the guard of a zero block is 0; MOS_RC__SUCCESS. Needs the
// CPU layer.
Mos_RC mosT10Dif_Init(void);

// Nothing to release.
void mosT10Dif_Destroy(void);

// Asserts that the selected implementation gives a zero block the guard 0.
void mosT10Dif_VerifyZeroBlockGuard(void);

// With PCLMULQDQ: asserts that both implementations agree over two blocks of
// random data and returns TRUE. Without it: FALSE.
BOOL mosT10Dif__VerifyCrcImplIdentity(void);

// The guard of one block.
UINT16 mosT10Dif__DigestBlock(const void *pData);

// One CRC (seed 0) over sizeInLbs consecutive blocks.
UINT16 mosT10Dif__DigestBlocks(const void *pData, UINT32 sizeInLbs);

// Writes the guard of each of sizeInLbs blocks of pData into pDifBuf; with
// pData NULL the blocks are taken as zeros and every guard is 0. metaTag,
// combIndex and offsetInComb name the I/O for traces.
void mosT10Dif_GenT10DIF(const void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                         UINT32 offsetInComb, UINT32 sizeInLbs);

// The same over real data; sizeInLbs 0 is a broken invariant.
void mosT10Dif__GenT10DIFDataBuffer(const void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                                    UINT32 offsetInComb, UINT32 sizeInLbs);

// MOS_RC__SUCCESS when every block's guard matches, else
// MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED at the first mismatch. sizeInLbs 0
// is a broken invariant.
Mos_RC mosT10Dif_VerifyT10DIFBuffer(const void *pData, const T10Dif *pDifBuf, UINT64 metaTag,
                                    UINT32 combIndex, UINT32 offsetInComb, UINT32 sizeInLbs);

// With data: mosT10Dif_VerifyT10DIFBuffer. With pData NULL (blocks known to
// be zero as stored under obfuscationKey): every guard must be
// mosT10Dif_GetZeroDifGuard(obfuscationKey), else
// MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED.
Mos_RC mosT10Dif_VerifyT10DIF(const void *pData, const T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                              UINT32 offsetInComb, UINT32 sizeInLbs, UINT64 obfuscationKey);

// Guard of a zero block as stored under the key: 0 for key 0, else
// mosT10Dif_GetEncryptedZeroGuard(key).
UINT16 mosT10Dif_GetZeroDifGuard(UINT64 obfuscationKey);

// Guard of a block whose every 64-bit word is the key.
UINT16 mosT10Dif_GetEncryptedZeroGuard(UINT64 obfuscationKey);

// Fills sizeInLbs blocks with the key pattern (zeros as stored under the key)
// and every guard with the keyed zero guard. Key 0 is a broken invariant.
void mosT10Dif_CreateEncryptedZeroDataAndDif(void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                                             UINT32 offsetInComb, UINT32 sizeInLbs, UINT64 obfuscationKey);

// Applies the key to sizeInLbs blocks (or removes it: the transformation is
// its own inverse) and rewrites each block's guard for its new data, having
// checked that the old guard matched the data before the change. Key 0:
// MOS_RC__SUCCESS, nothing changes. A block whose old guard does not match
// answers MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED; then every block's data
// is transformed, the blocks before it are re-guarded and it and the blocks
// after it keep their old guards.
Mos_RC mosT10Dif_Encrypt(void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex, UINT32 offsetInComb,
                         UINT32 sizeInLbs, UINT64 obfuscationKey);

// Compares the data of two buffers, then verifies the guards of the first and
// of the second: a guard failure answers MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED,
// else MOS_RC__TRUE for equal data and MOS_RC__FALSE for different data.
Mos_RC mosT10Dif_CompareBuffer(const void *pData1, const T10Dif *pDifBuf1, const void *pData2,
                               const T10Dif *pDifBuf2, UINT32 sizeInLbs);

// Every guard must be 0 (else MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED); then
// MOS_RC__TRUE when every data byte is zero, MOS_RC__FALSE otherwise.
Mos_RC mosT10Dif_VerifyZeroBuffer(const void *pData, const T10Dif *pDifBuf, UINT32 sizeInLbs);
