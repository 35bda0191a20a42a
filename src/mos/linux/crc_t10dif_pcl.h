// CRC-16/T10-DIF by carry-less multiplication (PCLMULQDQ): the same value
// as mos_generic_t10dif_crc for every input, several times faster. Calling it
// on a processor without PCLMULQDQ ends the process with an illegal
// instruction, so only the T10-DIF layer's selection does.
#pragma once

#include <cstddef>

#include "mos_types.h"

// Continues the seed crc over len bytes of pBuf; the seed for len 0.
UINT16 crc_t10dif_pcl(UINT16 crc, const void *pBuf, size_t len);
