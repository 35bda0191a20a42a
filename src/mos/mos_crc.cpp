/*
 * Computes CRC-32C through one function pointer chosen at start-up. The public calls all funnel
 * into mosCrc_CalcCrc32Update, which calls the chosen routine; the software routine works from
 * tables built at compile time. Detection reads the CPU layer's bits, so that layer must be
 * created first, and the pointer is switched without synchronisation, so select before other
 * threads compute.
 */
#include "mos_crc.h"

#include "mos_cpu.h"
#include "usr/linux/mos_crc_hw.h"

namespace {

struct SlicingTables {
    MosCrc_Table t[8];
};

// Table k holds the effect of a byte followed by k zero bytes.
constexpr SlicingTables mosCrc_MakeSlicingTables()
{
    SlicingTables tables = {};
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            // For i = 1 the first round gives 0x82F63B78 and the seven plain or folded shifts
            // after it end at 0xF26B8303, the value asserted below.
            crc = (crc & 1) ? (crc >> 1) ^ MOS_CRC__POLY_REFLECTED : crc >> 1;
        }
        tables.t[0][i] = crc;
    }
    for (int k = 1; k < 8; ++k) {
        for (UINT32 i = 0; i < 256; ++i) {
            UINT32 prev = tables.t[k - 1][i];
            // Pushes one more zero byte through the previous table's entry.
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    }
    return tables;
}

constexpr SlicingTables kSlicing = mosCrc_MakeSlicingTables();
static_assert(kSlicing.t[0][1] == 0xF26B8303u);

// Built from single bytes, so neither host byte order nor alignment matters: 01 02 03 04 gives
// 0x04030201.
inline UINT32 mosCrc_LoadLe32(const UINT8 *p)
{
    return (UINT32)p[0] | ((UINT32)p[1] << 8) | ((UINT32)p[2] << 16) | ((UINT32)p[3] << 24);
}

inline UINT32 mosCrc_SoftwareByte(UINT32 crc, UINT8 byte)
{
    return (crc >> 8) ^ mosCrc_CrcTable32[(crc ^ byte) & 0xFF];
}

}  // namespace

const MosCrc_Table mosCrc_CrcTable32 = kSlicing.t[0];
const MosCrc_Table mosCrc_CrcTable40 = kSlicing.t[1];
const MosCrc_Table mosCrc_CrcTable48 = kSlicing.t[2];
const MosCrc_Table mosCrc_CrcTable56 = kSlicing.t[3];
const MosCrc_Table mosCrc_CrcTable64 = kSlicing.t[4];
const MosCrc_Table mosCrc_CrcTable72 = kSlicing.t[5];
const MosCrc_Table mosCrc_CrcTable80 = kSlicing.t[6];
const MosCrc_Table mosCrc_CrcTable88 = kSlicing.t[7];

MosCrc_Layer mosCrcLayer_G = {MOS_CRC__NO_ENFORCEMENT, mosCrc_CalcCrcSlicingBy8Software};

UINT32 mosCrc_CalcCrcSlicingBy8Software(UINT32 crc, const void *pData, UINT32 length)
{
    const UINT8 *p = static_cast<const UINT8 *>(pData);
    // Up to three single bytes bring p to a 4-byte boundary. The split does not affect the result,
    // as each step continues the same register.
    while (length > 0 && ((uintptr_t)p & 3) != 0) {
        crc = mosCrc_SoftwareByte(crc, *p++);
        --length;
    }
    while (length >= 8) {
        // The 32-bit register overlaps just the first four bytes. p[0] has seven bytes after it
        // and so uses table 88; p[7] has none and uses table 32.
        UINT32 first = crc ^ mosCrc_LoadLe32(p);
        UINT32 second = mosCrc_LoadLe32(p + 4);
        crc = mosCrc_CrcTable88[first & 0xFF] ^ mosCrc_CrcTable80[(first >> 8) & 0xFF] ^
              mosCrc_CrcTable72[(first >> 16) & 0xFF] ^ mosCrc_CrcTable64[first >> 24] ^
              mosCrc_CrcTable56[second & 0xFF] ^ mosCrc_CrcTable48[(second >> 8) & 0xFF] ^
              mosCrc_CrcTable40[(second >> 16) & 0xFF] ^ mosCrc_CrcTable32[second >> 24];
        p += 8;
        length -= 8;
    }
    while (length > 0) {
        crc = mosCrc_SoftwareByte(crc, *p++);
        --length;
    }
    return crc;
}

Mos_RC mosCrcLayer_Create(const MosCrc_InitParams *pInitParams)
{
    // A null argument or NO_ENFORCEMENT leaves an earlier enforced method in place rather than
    // clearing it.
    if (pInitParams != nullptr && pInitParams->crcEnforcedMethodToUse != MOS_CRC__NO_ENFORCEMENT) {
        mosCrcLayer_G.crcEnforcedMethodToUse = pInitParams->crcEnforcedMethodToUse;
    }
    mosCrcLayer_DetectCrc32MethodToUse();
    return MOS_RC__SUCCESS;
}

void mosCrcLayer_DetectCrc32MethodToUse(void)
{
    switch (mosCrcLayer_G.crcEnforcedMethodToUse) {
    case MOS_CRC__SOFTWARE_ENFORCEMENT:
        mosCrcLayer_G.mosCrc_CalcCrc32Ptr = mosCrc_CalcCrcSlicingBy8Software;
        break;
    case MOS_CRC__HARDWARE_32_ENFORCEMENT:
        mosCrcLayer_G.mosCrc_CalcCrc32Ptr = mosCrc_CalcCrc32Hardware32;
        break;
    case MOS_CRC__HARDWARE_64_ENFORCEMENT:
        mosCrcLayer_G.mosCrc_CalcCrc32Ptr = mosCrc_CalcCrc32Hardware64;
        break;
    // Also taken for values outside the enumeration.
    default:
        if (mosCpu_IsAvailAvx512Clmul()) {
            mosCrcLayer_G.mosCrc_CalcCrc32Ptr = mosCrc_CalcCrc32Avx512;
        } else {
            mosCrcLayer_G.mosCrc_CalcCrc32Ptr =
                mosCpu_IsAvailSSE42() ? mosCrc_CalcCrc32Hardware64 : mosCrc_CalcCrcSlicingBy8Software;
        }
        break;
    }
}

void mosCrcLayer_Destroy(void)
{
}

UINT32 mosCrc_CalcCrc32Update(UINT32 prevCrc, const void *pData, UINT32 length)
{
    // Returns before the data pointer is used, so pData may be null when length is 0.
    if (length == 0) {
        return prevCrc;
    }
    return mosCrcLayer_G.mosCrc_CalcCrc32Ptr(prevCrc, pData, length);
}

UINT32 mosCrc_CalcCrc32Start(const void *pData, UINT32 length)
{
    // The raw register is returned uninverted, which is what lets the result be passed straight to
    // mosCrc_CalcCrc32Update as prevCrc.
    return mosCrc_CalcCrc32Update(MOS_CRC__START_VALUE, pData, length);
}

UINT32 mosCrc_CalcCrc32OneBuffer(const void *pData, UINT32 length)
{
    return mosCrc_CalcCrc32Start(pData, length);
}

BOOL mosCrc_IsCrcValidOneBuffer(UINT32 crc, const void *pBuffer, UINT32 size)
{
    // An empty buffer matches just 0xFFFFFFFF.
    return mosCrc_CalcCrc32OneBuffer(pBuffer, size) == crc ? TRUE : FALSE;
}
