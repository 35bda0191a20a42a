// CRC-16/T10-DIF by carry-less multiplication (PCLMULQDQ): the same value
// as mos_generic_t10dif_crc for every input, several times faster. Calling it
// on a processor without PCLMULQDQ ends the process with an illegal
// instruction, so only the T10-DIF layer's selection does.
#pragma once

#include <cstddef>

#include "mos_types.h"

// Continues the seed crc over len bytes of pBuf; the seed for len 0.
UINT16 crc_t10dif_pcl(UINT16 crc, const void *pBuf, size_t len);

// The same on 512-bit registers (AVX-512 and VPCLMULQDQ) from 256 bytes on,
// crc_t10dif_pcl below that and for the last 0 to 63 bytes; only where
// mosCpu_IsAvailAvx512Clmul says so.
UINT16 crc_t10dif_avx512(UINT16 crc, const void *pBuf, size_t len);
