// Memory: allocation with a size limit per call (the guard against a size
// computed from bad input), page-aligned blocks, page protection and pinning.
// Blocks from mos_MemMalloc, mos_MemCalloc and mos_MemRealloc belong to the
// caller and go back through mos_MemFree; page-aligned blocks through
// mos_FreePageAligned.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

// The limit of the usual forms: 80 MiB.
#define MOS_MAX_MALLOC_SIZE (8ULL * 10 * 1024 * 1024)
// No limit.
#define MOS_MEM__NO_MAX_SIZE 0xFFFFFFFFFFFFFFFFULL

// A size above maxSize prints the caller's name and ends the process. A
// failed allocation returns NULL when bCanFail, else ends the process.
// Success counts one allocation on the calling OS thread.
void *mos_MemMalloc(UINT64 size, UINT64 maxSize, const char *func, BOOL bCanFail);
// The same, zero-filled.
void *mos_MemCalloc(UINT64 size, UINT64 maxSize, const char *func, BOOL bCanFail);
// The same rules for growing or shrinking ptr (never NULL); on NULL ptr is
// still the caller's.
void *mos_MemRealloc(UINT64 size, UINT64 maxSize, void *ptr, const char *func, BOOL bCanFail);
// Counts one free on the calling OS thread.
void mos_MemFree(void *pMem);

#define MOS_MEM_MALLOC(size) mos_MemMalloc((size), MOS_MAX_MALLOC_SIZE, __func__, FALSE)
#define MOS_MEM_MALLOC_CAN_FAIL(size) mos_MemMalloc((size), MOS_MAX_MALLOC_SIZE, __func__, TRUE)
#define MOS_MEM_CALLOC(size) mos_MemCalloc((size), MOS_MAX_MALLOC_SIZE, __func__, FALSE)

// Page-aligned block, NULL when none is available.
void *mos_AllocPageAligned(UINT64 sizeBytes);
// The same; ends the process when none is available.
void *mos_AllocPageAlignedOrPanic(UINT64 sizeBytes);
void mos_FreePageAligned(void *pMem);
UINT32 mos_PageSize(void);

// Zero-filled, page-aligned block in a mapping of its own: its pages take no
// memory and no time until first touched, so a large table that is filled
// only in part (a new device's maps) costs only what is used. The allocator
// cannot promise that: once it has handed back a large block it serves the
// next ones from its heap, and zeroes them page by page. NULL when no block
// is available; sizeBytes 0 takes one page.
void *mos_AllocZeroedPages(UINT64 sizeBytes);
// The same; ends the process when no block is available.
void *mos_AllocZeroedPagesOrPanic(UINT64 sizeBytes);
// Gives back a block of mos_AllocZeroedPages; sizeBytes as allocated. NULL
// frees nothing.
void mos_FreeZeroedPages(void *pMem, UINT64 sizeBytes);

// Clears the read-implies-execute personality flag, so that readable memory
// is not executable.
void mos_InitMemProperties(void);
void mos_RemoveReadImpliseExec(void);

// One page (page-aligned address) to no access / read-write; failure ends
// the process.
void mos_MarkPageNotAvailable(void *pMem);
void mos_MarkPageAvailable(void *pMem);
// The same for a page-aligned region.
void mos_MarkRegionReadOnly(void *pMem, UINT64 regionSize);
void mos_MarkRegionReadWrite(void *pMem, UINT64 regionSize);

// The huge page of the address translation that the kernel can back an
// anonymous mapping with.
#define MOS_MEM__HUGE_PAGE_BYTES (2ULL * 1024 * 1024)
// Asks the kernel to back the whole huge pages inside the region with huge
// pages when they are first touched: a large table reached at random then
// misses the address translation far less often. A hint only; FALSE when the
// region holds no whole huge page or the kernel declines.
BOOL mos_MemAdviseHugePages(void *pMem, UINT64 size);

// Pin / unpin in RAM; TRUE on success.
BOOL mos_LockBuf(void *pMem, UINT64 bufSize);
BOOL mos_UnlockBuf(void *pMem, UINT64 bufSize);
// Leaves memory out of core files (bExclude) or takes it in again.
void mos_CoreDumpExcludeInclude(void *pMemAddr, UINT64 length, BOOL bExclude);
// Reads one pointer-sized value only when its page is mapped and resident;
// MOS_RC__ERROR otherwise.
Mos_RC mos_TryReadPtr(const void *p, void **pOut);
// Copy that allows overlap.
void mos_MemMove(void *pDest, const void *pSrc, UINT64 num);
