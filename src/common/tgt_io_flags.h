// Flag words of the data path: the 32-bit request flags that travel in the
// data-path records, and the in-memory flag words that the data path hands
// to mirroring and mirroring to the device layer (one-bit fields of a
// 32-bit word, from bit 0).
#pragma once

#include "mos_types.h"

// Request flags of reads.
#define TGT_IO_RD__NONE 0x0u
#define TGT_IO_RD__T10DIF_STRICT_VERIFY 0x10u
// Request flags of writes.
#define TGT_IO_WR__NONE 0x0u
#define TGT_IO_WR__SEC_DO_OBFUSCATE 0x1u
#define TGT_IO_WR__PRI_OBFUSCATED 0x2u
#define TGT_IO_WR__T10DIF_ATTACHED 0x4u
#define TGT_IO_WR__T10DIF_ATTACH_FAIL 0x8u
#define TGT_IO_WR__T10DIF_STRICT_VERIFY 0x10u

typedef union _RdIoFlags {
    struct {
        UINT32 bPrimary : 1;
        UINT32 bLocalOnly : 1;
        UINT32 bT10Dif : 1;
        UINT32 bIgnorePrevIoErr : 1;
    };
    UINT32 word;
} RdIoFlags;

typedef union _WrIoFlags {
    struct {
        UINT32 bPrimary : 1;
        UINT32 bThrottle : 1;
        UINT32 bZeroWrite : 1;
        UINT32 bZeroPad : 1;
        UINT32 bTestAndSet : 1;
        UINT32 bT10Dif : 1;
        UINT32 bNewTooth : 1;
        UINT32 bTrim : 1;
    };
    UINT32 word;
} WrIoFlags;

static_assert(sizeof(RdIoFlags) == 4 && sizeof(WrIoFlags) == 4);
