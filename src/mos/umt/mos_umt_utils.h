// A memset for large blocks that gives up the OS thread to other uthreads
// while it works: the block is filled in chunks, and after a chunk the
// uthread yields when enough thread time has passed since it last did.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// From the runtime keys "mos_memset_threshold_in_milliseconds" and
// "mos_memset_threshold_in_bytes".
typedef struct _MosUmtUtils_InitParams {
    UINT64 timeoutThreshold; // milliseconds of thread time between yields
    UINT64 sizeThreshold;    // bytes per chunk
} MosUmtUtils_InitParams;

#define MOS_UMT_UTILS__DEFAULT_TIMEOUT_MILLIS 10
#define MOS_UMT_UTILS__DEFAULT_SIZE_BYTES 8388608
#define MOS_UMT_UTILS__MAX_TIMEOUT_MILLIS 1000
#define MOS_UMT_UTILS__MIN_SIZE_BYTES 1024

// Stores the thresholds, the time cut to at most 1000 ms and the size
// raised to at least 1024 bytes; NULL keeps the current ones. Always
// MOS_RC__SUCCESS.
Mos_RC mosUmtUtilsLayer_Create(const MosUmtUtils_InitParams *pParams);
// Back to the defaults.
void mosUmtUtilsLayer_Destroy(void);
UINT64 mosUmtUtils_GetTimeoutInMilliSecondThreshold(void);
UINT64 mosUmtUtils_GetSizeInBytesThreshold(void);

// memset of size bytes at pBlock with the layer's thresholds. Only from a
// uthread; a NULL block panics.
void mosUmtUtils_MemSet(void *pBlock, int value, UINT64 size);
// The same with the thresholds given (taken as they are).
void mosUmtUtils_MemSetGeneric(void *pBlock, int value, UINT64 size, UINT64 timeoutThreshold,
                               UINT64 sizeThreshold);
