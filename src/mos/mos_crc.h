// CRC-32C (Castagnoli) of buffers, as both copies of a comb compute it to
// compare their data: the register after the data, started from 0xFFFFFFFF
// and without the final inversion of the standard ("abc" gives 0xC9B4C048).
// The implementation is chosen once at start-up (after the CPU layer) and
// called through mosCrcLayer_G for every CRC afterwards.
#pragma once

#include <array>

#include "mos_rc.h"
#include "mos_types.h"

// One implementation: continues prevCrc over length bytes of pData.
typedef UINT32 (*PMosCrc_CalcCrc32Func)(UINT32 prevCrc, const void *pData, UINT32 length);

typedef enum MosCrc_CrcInitLayerValue : UINT32 {
    MOS_CRC__NO_ENFORCEMENT = 0,  // the fastest the processor supports
    MOS_CRC__SOFTWARE_ENFORCEMENT = 1,
    MOS_CRC__HARDWARE_32_ENFORCEMENT = 2,
    MOS_CRC__HARDWARE_64_ENFORCEMENT = 3,
} MosCrc_CrcInitLayerValue;

typedef struct _MosCrc_InitParams {
    MosCrc_CrcInitLayerValue crcEnforcedMethodToUse;
} MosCrc_InitParams;

typedef struct _MosCrc_Layer {
    MosCrc_CrcInitLayerValue crcEnforcedMethodToUse;
    PMosCrc_CalcCrc32Func mosCrc_CalcCrc32Ptr;  // the selected implementation
} MosCrc_Layer;

// Until mosCrcLayer_Create runs, the slicing-by-8 tables serve.
extern MosCrc_Layer mosCrcLayer_G;

#define MOS_CRC__START_VALUE 0xFFFFFFFFu
// The reflected Castagnoli polynomial.
#define MOS_CRC__POLY_REFLECTED 0x82F63B78u

// Slicing-by-8 tables: mosCrc_CrcTable32 is the byte table of the polynomial,
// each following one the effect of a byte one position further back.
typedef std::array<UINT32, 256> MosCrc_Table;
extern const MosCrc_Table mosCrc_CrcTable32;
extern const MosCrc_Table mosCrc_CrcTable40;
extern const MosCrc_Table mosCrc_CrcTable48;
extern const MosCrc_Table mosCrc_CrcTable56;
extern const MosCrc_Table mosCrc_CrcTable64;
extern const MosCrc_Table mosCrc_CrcTable72;
extern const MosCrc_Table mosCrc_CrcTable80;
extern const MosCrc_Table mosCrc_CrcTable88;

// Takes the enforced method from pInitParams when given and not 0, then
// selects the implementation; MOS_RC__SUCCESS.
Mos_RC mosCrcLayer_Create(const MosCrc_InitParams *pInitParams);

// Selects mosCrcLayer_G.mosCrc_CalcCrc32Ptr from the enforced method: 1
// software, 2 the 4-byte instruction, 3 the 8-byte instruction (a forced
// instruction is used without asking the processor); otherwise folding on
// 512-bit registers when the processor has AVX-512 with VPCLMULQDQ, else the
// 8-byte instruction when it has SSE4.2, else software.
void mosCrcLayer_DetectCrc32MethodToUse(void);

// Nothing to release.
void mosCrcLayer_Destroy(void);

// CRC of length bytes from the start value; 0xFFFFFFFF for length 0.
UINT32 mosCrc_CalcCrc32Start(const void *pData, UINT32 length);

// Continues prevCrc over length bytes; prevCrc for length 0. Feeding a buffer
// in pieces gives the value of one mosCrc_CalcCrc32Start over the whole.
UINT32 mosCrc_CalcCrc32Update(UINT32 prevCrc, const void *pData, UINT32 length);

// Same as mosCrc_CalcCrc32Start.
UINT32 mosCrc_CalcCrc32OneBuffer(const void *pData, UINT32 length);

// TRUE when crc is the CRC of the buffer.
BOOL mosCrc_IsCrcValidOneBuffer(UINT32 crc, const void *pBuffer, UINT32 size);

// The table-driven implementation, on any processor.
UINT32 mosCrc_CalcCrcSlicingBy8Software(UINT32 crc, const void *pData, UINT32 length);
