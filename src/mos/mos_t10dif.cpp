/*
 * Computes and checks a 16-bit CRC guard for each data block, including blocks that have a key
 * pattern applied. Start-up picks a CRC routine for the processor and stores it in one function
 * pointer, through which the block digests run. Generating, verifying and comparing are loops over
 * those digests, and a null data pointer stands for blocks of zeros where a function accepts it.
 * The shortcuts for zero blocks and for keyed data rest on the CRC starting from 0 with no final
 * XOR, so a replacement routine must keep that.
 */
#include "mos_t10dif.h"

#include <cstdlib>
#include <cstring>

#include "linux/crc_t10dif_pcl.h"
#include "mos_assert.h"
#include "mos_cpu.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

// The data-key helpers count in the same blocks as the guards.
static_assert(MOS_T10DIF__LB_SIZE == MOS_UTILS__LB_SIZE);

namespace {

// The T10 DIF polynomial without its x^16 term.
constexpr UINT32 kPoly = 0x8BB7;

constexpr std::array<UINT16, 256> mosT10Dif_MakeTable()
{
    std::array<UINT16, 256> table = {};
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            // Bits shifted above bit 15 stay in the 32-bit value but do not affect the test, and
            // the final cast drops them. For i = 1 seven shifts give 0x8000, the eighth gives
            // 0x10000 ^ 0x8BB7 = 0x18BB7, and 0x8BB7 is stored.
            crc = (crc & 0x8000) ? (crc << 1) ^ kPoly : crc << 1;
        }
        table[i] = (UINT16)crc;
    }
    return table;
}

inline const UINT8 *mosT10Dif_Block(const void *pData, UINT32 index)
{
    // The index is widened before the multiplication so that a large buffer's offset does not wrap
    // at 32 bits.
    return static_cast<const UINT8 *>(pData) + (size_t)index * MOS_T10DIF__LB_SIZE;
}

}  // namespace

const std::array<UINT16, 256> mos_generic_t10dif_crc_lookup_tbl = mosT10Dif_MakeTable();
static_assert(mosT10Dif_MakeTable()[1] == 0x8BB7);

// Starts as the table version, so digests already work before mosT10Dif_Init has chosen a routine.
PMosT10Dif_CrcFunc mosT10Dif_CrcImpl = mos_generic_t10dif_crc;

// Continues from crc, so a buffer may be digested in pieces by passing each result to the next
// call; a fresh digest starts at 0.
UINT16 mos_generic_t10dif_crc(UINT16 crc, const void *pBuf, size_t len)
{
    size_t i = 0;
    if (len > MOS_T10DIF__GENERIC_MAX_LEN) {
        // The addresses of the length and the index tell a caller's bad
        // length from a corrupted stack.
        MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW, "(T10DIF) len %lu pLen %p i %lu pI %p pBuf %p, crc %d",
                  (unsigned long)len, (void *)&len, (unsigned long)i, (void *)&i, pBuf, (int)crc);
    }
    MOS_ASSERT_DESC(len <= MOS_T10DIF__GENERIC_MAX_LEN, "(T10DIF) buffer longer than a tooth");
    const UINT8 *p = static_cast<const UINT8 *>(pBuf);
    for (; i < len; ++i) {
        // The top byte of the running CRC XOR the data byte picks the table entry. From crc 0,
        // byte 0x01 gives 0x8BB7, while byte 0x00 picks entry 0 and leaves 0, which is why a zero
        // block has guard 0.
        crc = (UINT16)((crc << 8) ^ mos_generic_t10dif_crc_lookup_tbl[((crc >> 8) ^ p[i]) & 0xFF]);
    }
    return crc;
}

Mos_RC mosT10Dif_Init(void)
{
    // The AVX-512 routine is preferred, so it is tested first; a processor offering both features
    // would otherwise stop at the PCLMUL branch.
    if (mosCpu_IsAvailAvx512Clmul()) {
        mosT10Dif_CrcImpl = crc_t10dif_avx512;
        MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_MED,
                  "(T10DIF) T10DIF layer using CPU (VPCLMULQDQ, AVX-512) acceleration !!!");
    } else if (mosCpu_IsAvailPCLMULQDQ()) {
        mosT10Dif_CrcImpl = crc_t10dif_pcl;
        MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_MED, "(T10DIF) T10DIF layer using CPU (PCLMUL) acceleration !!!");
    } else {
        mosT10Dif_CrcImpl = mos_generic_t10dif_crc;
        MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_MED,
                  "(T10DIF) T10DIF layer built with CPU (PCLMUL) acceleration,  using generic impl !!!");
    }
    // Runs after the choice so that it exercises the selected routine.
    mosT10Dif_VerifyZeroBlockGuard();
    return MOS_RC__SUCCESS;
}

void mosT10Dif_Destroy(void)
{
}

// Protects the shortcut in mosT10Dif_GenT10DIF, which writes zero guards without computing a
// digest.
void mosT10Dif_VerifyZeroBlockGuard(void)
{
    const UINT8 zeroBlock[MOS_T10DIF__LB_SIZE] = {};
    MOS_ASSERT_DESC(mosT10Dif__DigestBlock(zeroBlock) == 0, "(T10DIF) zero block has a non-zero guard");
}

// Compares the PCLMUL routine with the table version on two blocks of pseudo-random bytes. FALSE
// means that the processor lacks the instruction and nothing was compared, not that the results
// differ.
BOOL mosT10Dif__VerifyCrcImplIdentity(void)
{
    if (!mosCpu_IsAvailPCLMULQDQ()) {
        return FALSE;
    }
    UINT8 blocks[2 * MOS_T10DIF__LB_SIZE];
    for (UINT8 &byte : blocks) {
        byte = (UINT8)lrand48();
    }
    MOS_ASSERT_DESC(crc_t10dif_pcl(0, blocks, sizeof(blocks)) == mos_generic_t10dif_crc(0, blocks, sizeof(blocks)),
                    "(T10DIF) the two CRC implementations differ");
    return TRUE;
}

UINT16 mosT10Dif__DigestBlock(const void *pData)
{
    return mosT10Dif_CrcImpl(0, pData, MOS_T10DIF__LB_SIZE);
}

// One CRC over the whole run, not a guard per block, so the result does not match the guards of
// the single blocks. With the table version the run must stay within MOS_T10DIF__GENERIC_MAX_LEN.
UINT16 mosT10Dif__DigestBlocks(const void *pData, UINT32 sizeInLbs)
{
    return mosT10Dif_CrcImpl(0, pData, (size_t)sizeInLbs * MOS_T10DIF__LB_SIZE);
}

void mosT10Dif__GenT10DIFDataBuffer(const void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                                    UINT32 offsetInComb, UINT32 sizeInLbs)
{
    (void)metaTag;
    (void)combIndex;
    (void)offsetInComb;
    MOS_ASSERT(sizeInLbs != 0);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        // Only the guard is written; the null-data path of mosT10Dif_GenT10DIF clears the whole
        // T10Dif instead.
        pDifBuf[i].guard = mosT10Dif__DigestBlock(mosT10Dif_Block(pData, i));
    }
}

void mosT10Dif_GenT10DIF(const void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                         UINT32 offsetInComb, UINT32 sizeInLbs)
{
    if (pData == nullptr) {
        // The guard of a zero block is 0 (checked at start-up).
        memset(pDifBuf, 0, (size_t)sizeInLbs * sizeof(T10Dif));
        return;
    }
    mosT10Dif__GenT10DIFDataBuffer(pData, pDifBuf, metaTag, combIndex, offsetInComb, sizeInLbs);
}

// Stops at the first block whose guard differs. The tag and position arguments take no part in the
// check, which is why mosT10Dif_CompareBuffer can pass 0 for them.
Mos_RC mosT10Dif_VerifyT10DIFBuffer(const void *pData, const T10Dif *pDifBuf, UINT64 metaTag,
                                    UINT32 combIndex, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    (void)metaTag;
    (void)combIndex;
    (void)offsetInComb;
    MOS_ASSERT(sizeInLbs != 0);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        const UINT16 computed = mosT10Dif__DigestBlock(mosT10Dif_Block(pData, i));
        if (computed != pDifBuf[i].guard) {
            MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW,
                      "(T10DIF) DIF Verification Failed: blk=%u, pData=%p, pDif=%p, computed_guard=%04x, "
                      "DIF_guard=%04x",
                      i, pData, (const void *)pDifBuf, computed, pDifBuf[i].guard);
            return MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosT10Dif_VerifyT10DIF(const void *pData, const T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                              UINT32 offsetInComb, UINT32 sizeInLbs, UINT64 obfuscationKey)
{
    // With data present the guard covers the bytes as they stand in the buffer, so the key is not
    // needed. It matters only below, where the expected guard of absent data depends on it.
    if (pData != nullptr) {
        return mosT10Dif_VerifyT10DIFBuffer(pData, pDifBuf, metaTag, combIndex, offsetInComb, sizeInLbs);
    }
    const UINT16 zeroGuard = mosT10Dif_GetZeroDifGuard(obfuscationKey);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        if (pDifBuf[i].guard != zeroGuard) {
            MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW,
                      "(T10DIF) Zero DIF Verification Failed: blk=%u, pDif=%p, zero_guard=%04x, DIF_guard=%04x", i,
                      (const void *)pDifBuf, zeroGuard, pDifBuf[i].guard);
            return MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
    }
    return MOS_RC__SUCCESS;
}

// Builds a single block of the key pattern and digests it. Callers use the result for every block
// of a buffer, which relies on mos_InitEncryptedZero giving each block the same pattern.
UINT16 mosT10Dif_GetEncryptedZeroGuard(UINT64 obfuscationKey)
{
    UINT8 block[MOS_T10DIF__LB_SIZE];
    mos_InitEncryptedZero(block, 1, obfuscationKey);
    return mosT10Dif__DigestBlock(block);
}

UINT16 mosT10Dif_GetZeroDifGuard(UINT64 obfuscationKey)
{
    return obfuscationKey == 0 ? 0 : mosT10Dif_GetEncryptedZeroGuard(obfuscationKey);
}

void mosT10Dif_CreateEncryptedZeroDataAndDif(void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex,
                                             UINT32 offsetInComb, UINT32 sizeInLbs, UINT64 obfuscationKey)
{
    (void)metaTag;
    (void)combIndex;
    (void)offsetInComb;
    MOS_ASSERT_DESC(obfuscationKey != 0, "plain zeros need no key pattern");
    mos_InitEncryptedZero(pData, sizeInLbs, obfuscationKey);
    const UINT16 guard = mosT10Dif_GetEncryptedZeroGuard(obfuscationKey);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        pDifBuf[i].guard = guard;
    }
}

Mos_RC mosT10Dif_Encrypt(void *pData, T10Dif *pDifBuf, UINT64 metaTag, UINT32 combIndex, UINT32 offsetInComb,
                         UINT32 sizeInLbs, UINT64 obfuscationKey)
{
    (void)metaTag;
    (void)combIndex;
    (void)offsetInComb;
    // Without a key neither data nor guards are touched, and the guards are not checked either.
    if (obfuscationKey == 0) {
        return MOS_RC__SUCCESS;
    }
    // The whole buffer is changed before any guard is checked. If block i then fails, the guards
    // before i are new, those from i on are old, and all the data has the key applied, so the
    // caller must not treat the buffer as unchanged.
    mos_Encrypt(pData, sizeInLbs, obfuscationKey);
    // The CRC has no seed and no final XOR, so it is linear: the guard of a
    // block before the key equals the guard after it XOR the guard of the key
    // pattern. That checks the old guard without a restored copy of the block
    // and without a second CRC per block.
    const UINT16 keyGuard = mosT10Dif_GetEncryptedZeroGuard(obfuscationKey);
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        const UINT16 newGuard = mosT10Dif__DigestBlock(mosT10Dif_Block(pData, i));
        // With old guard 0x1234 and key guard 0x00FF, intact data now digests to 0x12CB, and
        // 0x12CB ^ 0x00FF gives 0x1234 again.
        const UINT16 restoredGuard = (UINT16)(newGuard ^ keyGuard);
        if (restoredGuard != pDifBuf[i].guard) {
            MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW,
                      "(T10DIF) Encrypt DIF Verification Failed: blk=%u, pData=%p, pDif=%p, computed_guard=%04x, "
                      "DIF_guard=%04x",
                      i, pData, (const void *)pDifBuf, restoredGuard, pDifBuf[i].guard);
            // The old guard stays: a new one would vouch for data that was
            // already wrong when it arrived.
            return MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
        pDifBuf[i].guard = newGuard;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosT10Dif_CompareBuffer(const void *pData1, const T10Dif *pDifBuf1, const void *pData2,
                               const T10Dif *pDifBuf2, UINT32 sizeInLbs)
{
    // The result is held back until both buffers pass their guard check, so corruption is reported
    // as such and not as a plain difference. Callers must tell three results apart: MOS_RC__TRUE,
    // MOS_RC__FALSE and the guard error.
    const BOOL bEqual = memcmp(pData1, pData2, (size_t)sizeInLbs * MOS_T10DIF__LB_SIZE) == 0;
    const struct {
        const void *pData;
        const T10Dif *pDifBuf;
        const CHAR_A *pWhich;
    } buffers[] = {{pData1, pDifBuf1, "first"}, {pData2, pDifBuf2, "second"}};
    for (const auto &buffer : buffers) {
        Mos_RC rc = mosT10Dif_VerifyT10DIFBuffer(buffer.pData, buffer.pDifBuf, 0, 0, 0, sizeInLbs);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW,
                      "(T10DIF) CompareBuffer: %s buffer is corrupted: pData=%p, pDif=%p", buffer.pWhich,
                      buffer.pData, (const void *)buffer.pDifBuf);
            return rc;
        }
    }
    return bEqual ? MOS_RC__TRUE : MOS_RC__FALSE;
}

Mos_RC mosT10Dif_VerifyZeroBuffer(const void *pData, const T10Dif *pDifBuf, UINT32 sizeInLbs)
{
    // Guards come first, so a non-zero guard gives the guard error whatever the data holds;
    // MOS_RC__FALSE means zero guards over data that is not all zero.
    for (UINT32 i = 0; i < sizeInLbs; ++i) {
        if (pDifBuf[i].guard != 0) {
            return MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
    }
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    const size_t bytes = (size_t)sizeInLbs * MOS_T10DIF__LB_SIZE;
    // The bytes are read because a 16-bit CRC of 0 does not prove a block is zero: other contents
    // can share that value. With sizeInLbs 0 both loops are skipped and the result is
    // MOS_RC__TRUE.
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0) {
            return MOS_RC__FALSE;
        }
    }
    return MOS_RC__TRUE;
}
