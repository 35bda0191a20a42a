// The CRC-32C implementations on the processor's CRC32 instruction (SSE4.2).
// Same value as mosCrc_CalcCrcSlicingBy8Software for every input; calling
// them on a processor without SSE4.2 ends the process with an illegal
// instruction, so only the CRC layer's selection (or a forced method) does.
#pragma once

#include "mos_types.h"

// The instruction on 4-byte words, then a remaining byte and/or 2-byte word.
UINT32 mosCrc_CalcCrc32Hardware32(UINT32 crc, const void *pData, UINT32 length);

// The instruction on 8-byte words (three interleaved streams on long
// buffers), then the 0 to 7 remaining bytes in address order.
UINT32 mosCrc_CalcCrc32Hardware64(UINT32 crc, const void *pData, UINT32 length);

// Folding with carry-less multiplication on 512-bit registers (AVX-512 and
// VPCLMULQDQ) from 256 bytes on, the 8-byte instruction below that and for
// the last 0 to 63 bytes; only where mosCpu_IsAvailAvx512Clmul says so.
UINT32 mosCrc_CalcCrc32Avx512(UINT32 crc, const void *pData, UINT32 length);
