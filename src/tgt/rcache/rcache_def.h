// Constants shared by the RAM read cache's front, metadata, user data and
// DIF shadow, and the page-bitmap numbering they all use.
#pragma once

#include "mos_types.h"

typedef UINT8 *PUINT8;

#define RCACHE__MAX_IO_IN_LB 256u
#define RCACHE__MIN_CACHE_SIZE_IN_LB 262144u
#define RCACHE__PAGE_SIZE_IN_LB 8u
#define RCACHE__LB_SIZE 512u
#define RCACHE__PAGE_SIZE_IN_BYTES (RCACHE__PAGE_SIZE_IN_LB * RCACHE__LB_SIZE)

// Metadata: one slot of 32 entries per 256-LB device block.
#define RCACHE__NUM_MD_ENTRIES_IN_ARRAY 32u
#define RCACHE__MD_DEVICE_BLOCK_IN_LB 256u
#define RCACHE__MD_DEVICE_BLOCK_SHIFT 8u
#define RCACHE__BITMAP_GRANULARITY_IN_LB 8u
#define RCACHE__MAX_ENTRIES_TO_DEMOTE 30u
#define RCACHE__MAX_SIZE_IN_LB_TO_DEMOTE 512u
#define RCACHE__LRU_INDEX_INVALID 0xFFFFFFFFu
#define RCACHE__MD_INVALID_INDEX 0xFFu
// A slot number has 24 bits in a packed LRU link: the hash never has more slots.
#define RCACHE__MD_HASH_SLOT_BITS 24u
#define RCACHE__MD_MAX_HASH_ENTRIES (1u << RCACHE__MD_HASH_SLOT_BITS)

// User data: blocks of 32 pages of 4 KiB.
#define RCACHE__UD_BLOCK_SIZE_IN_LB 256u
#define RCACHE__UD_BLOCK_SIZE_IN_BYTES (RCACHE__UD_BLOCK_SIZE_IN_LB * RCACHE__LB_SIZE)
#define RCACHE__NUM_PAGES_IN_UD_BLOCK 32u
#define RCACHE__UD_ALL_FREE_BITMAP 0xFFFFFFFFu
#define RCACHE_UD__YIELD_COUNT 200u
#define RCACHE__UD_NUM_BUCKETS 32u
#define RCACHE__SIZE_TO_BUCKET_INDEX(sizeInLb) ((sizeInLb) / RCACHE__PAGE_SIZE_IN_LB - 1)

#define RCACHE_DIF__T10DIF_COALESCE_BUF_SIZE_IN_BYTES 512u
#define RCACHE_DIF__COALESCE_THRESHOLD 1u
#define RCACHE_DIF__BYTES_PER_LB 2u

static_assert(RCACHE__UD_BLOCK_SIZE_IN_BYTES == 131072);
static_assert(RCACHE__NUM_PAGES_IN_UD_BLOCK * RCACHE__PAGE_SIZE_IN_LB == RCACHE__UD_BLOCK_SIZE_IN_LB);
static_assert(RCACHE__MD_DEVICE_BLOCK_IN_LB == 1u << RCACHE__MD_DEVICE_BLOCK_SHIFT);
static_assert(RCACHE__MAX_IO_IN_LB == RCACHE__MD_DEVICE_BLOCK_IN_LB);
static_assert(RCACHE_DIF__T10DIF_COALESCE_BUF_SIZE_IN_BYTES == RCACHE__MAX_IO_IN_LB * RCACHE_DIF__BYTES_PER_LB);
static_assert(RCACHE__MIN_CACHE_SIZE_IN_LB % RCACHE__UD_BLOCK_SIZE_IN_LB == 0);

// A 32-bit page bitmap (entry pages, block free pages, slot entries): bit n
// is bit 7 - n % 8 of byte n / 8, counted from the most significant bit of
// the first byte, as the runtime's bit-map helpers count them.
typedef UINT32 Rcache_UdBlockBitmap;
typedef UINT32 Rcache_MdValid;

static inline UINT32 rcacheBits_Mask(UINT32 n)
{
    return 1u << ((n / 8) * 8 + 7 - n % 8);
}

// Bits first .. first + count - 1 (count 1 to 32, first + count at most 32).
static inline UINT32 rcacheBits_RangeMask(UINT32 first, UINT32 count)
{
    UINT32 mask = 0;
    for (UINT32 n = first; n < first + count; n++) {
        mask |= rcacheBits_Mask(n);
    }
    return mask;
}
