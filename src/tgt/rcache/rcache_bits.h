// Runs of set bits in a 32-bit page bitmap (numbered as rcache_def.h says),
// found a byte at a time through a 256-entry table rather than bit by bit.
#pragma once

#include "mos_types.h"
#include "rcache/rcache_def.h"

#define RCACHE_BITS__MAX_SEQS 16u

typedef struct _RcacheBits_Seq {
    UINT8 start;
    UINT8 len;
} RcacheBits_Seq;

// Kinds of a run described by one place of a byte's table entry.
#define RCACHE_BITS__TYPE_EMPTY 0u
#define RCACHE_BITS__TYPE_NON_EMPTY 1u // inside the byte
#define RCACHE_BITS__TYPE_LSB 2u       // reaches bit 7; always in the last place
#define RCACHE_BITS__TYPE_MSB 3u       // starts at bit 0, ends before bit 7; always in the first place

// A described run: bits 0-2 its first bit, bits 3-5 its length - 1, bits 6-7 its type.
typedef struct _RcacheBits_ByteRuns {
    UINT8 run[4];
} RcacheBits_ByteRuns;

// The table entry of a byte value.
const RcacheBits_ByteRuns *rcacheBits_ByteTable(UINT8 value);

// The runs of set bits of the 4 bytes at pBuf as (start, length) pairs in
// ascending order, at most 16, into pSeqArray; their count in *pNumOfSeqs.
void rcacheBits_CalcSeqIn4BytesBuf(const UINT8 *pBuf, RcacheBits_Seq *pSeqArray, UINT32 *pNumOfSeqs);
