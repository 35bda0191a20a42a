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
