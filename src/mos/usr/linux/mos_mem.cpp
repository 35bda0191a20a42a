/*
 * Wraps the C allocator and the kernel's memory calls behind functions with one policy for
 * failure. The malloc family checks the size, allocates, applies the caller's choice between NULL
 * and an assertion, and keeps the calling thread's count of blocks through mos_os_thrd.
 * Page-aligned blocks and zeroed mappings stay outside that count, so each kind must go back
 * through its own free function. The rest changes protection, pinning, huge-page use and core-dump
 * contents of memory the caller already has.
 */
#include "usr/linux/mos_mem.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_trace.h"

// A size from a bad record must not become a huge allocation: refuse it
// loudly, naming the caller.
static void mos_MemCheckSize(const char *pKind, UINT64 size, UINT64 maxSize, const char *func)
{
    if (size > maxSize) {
        printf("!!!!!!!!!!!!!! %s: %s size %ld!!!!!!!!! SIZE TOO LARGE !!!!!!!!!!\n", pKind, func, (long)size);
        // Flushed before the assertion, since buffered text could be lost when the process ends
        // there.
        fflush(stdout);
        MOS_ASSERT(size <= maxSize);
    }
}

static void *mos_MemCheckResult(void *pMem, BOOL bCanFail)
{
    if (pMem == nullptr) {
        // Callers that did not pass bCanFail never see NULL and need not test for it.
        MOS_ASSERT(bCanFail);
        return nullptr;
    }
    return pMem;
}

void *mos_MemMalloc(UINT64 size, UINT64 maxSize, const char *func, BOOL bCanFail)
{
    mos_MemCheckSize("Malloc", size, maxSize, func);
    void *pMem = mos_MemCheckResult(malloc(size), bCanFail);
    if (pMem != nullptr) {
        // Only a block really handed out counts, because mos_MemFree takes one off for each block
        // given back.
        mosOsThrd_UpdateMallocCount();
    }
    return pMem;
}

void *mos_MemCalloc(UINT64 size, UINT64 maxSize, const char *func, BOOL bCanFail)
{
    mos_MemCheckSize("Calloc", size, maxSize, func);
    void *pMem = mos_MemCheckResult(calloc(1, size), bCanFail);
    if (pMem != nullptr) {
        mosOsThrd_UpdateMallocCount();
    }
    return pMem;
}

// The block count does not change: the old block becomes the new one.
void *mos_MemRealloc(UINT64 size, UINT64 maxSize, void *ptr, const char *func, BOOL bCanFail)
{
    MOS_ASSERT(ptr != nullptr);
    mos_MemCheckSize("Realloc", size, maxSize, func);
    return mos_MemCheckResult(realloc(ptr, size), bCanFail);
}

void mos_MemFree(void *pMem)
{
    // free(NULL) frees nothing, so it must not count.
    if (pMem == nullptr) {
        return;
    }
    // Charged to the thread that frees, not to the one that allocated, so a thread that frees
    // other threads' blocks can have a count below zero.
    mosOsThrd_UpdateFreeCount();
    free(pMem);
}

UINT32 mos_PageSize(void)
{
    long pageSize = sysconf(_SC_PAGESIZE);
    MOS_ASSERT(pageSize != -1);
    return (UINT32)pageSize;
}

void *mos_AllocPageAligned(UINT64 sizeBytes)
{
    void *pMem = nullptr;
    if (posix_memalign(&pMem, mos_PageSize(), sizeBytes) != 0) {
        return nullptr;
    }
    return pMem;
}

void *mos_AllocPageAlignedOrPanic(UINT64 sizeBytes)
{
    void *pMem = mos_AllocPageAligned(sizeBytes);
    MOS_ASSERT(pMem != nullptr);
    return pMem;
}

void mos_FreePageAligned(void *pMem)
{
    // No count is taken off here, as mos_AllocPageAligned added none; mos_MemFree would unbalance
    // the thread's count.
    free(pMem);
}

static UINT64 mos_ZeroedPagesBytes(UINT64 sizeBytes)
{
    const UINT64 page = mos_PageSize();
    // With 4096-byte pages, 1 gives 4096 and 4097 gives 8192. Size 0 becomes one page because mmap
    // refuses a length of zero. Allocation and release both use this result, so the same length is
    // unmapped as was mapped.
    return sizeBytes == 0 ? page : (sizeBytes + page - 1) / page * page;
}

void *mos_AllocZeroedPages(UINT64 sizeBytes)
{
    void *pMem = mmap(nullptr, mos_ZeroedPagesBytes(sizeBytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    // mmap reports failure as MAP_FAILED, which is not NULL, so it is translated for callers that
    // test for NULL.
    return pMem == MAP_FAILED ? nullptr : pMem;
}

void *mos_AllocZeroedPagesOrPanic(UINT64 sizeBytes)
{
    void *pMem = mos_AllocZeroedPages(sizeBytes);
    MOS_ASSERT(pMem != nullptr);
    return pMem;
}

void mos_FreeZeroedPages(void *pMem, UINT64 sizeBytes)
{
    if (pMem == nullptr) {
        return;
    }
    const int rc = munmap(pMem, mos_ZeroedPagesBytes(sizeBytes));
    MOS_ASSERT(rc == 0);
}

void mos_RemoveReadImpliseExec(void)
{
    // The argument 0xffffffff only asks for the current personality and changes nothing.
    int old_persona = personality(0xffffffff);
    MOS_ASSERT(old_persona != -1);
    if ((old_persona & READ_IMPLIES_EXEC) == 0) {
        return;
    }
    // A refusal leaves the process as it was: reported, but nothing else
    // depends on it, so the process goes on.
    if (personality((unsigned long)old_persona & ~(unsigned long)READ_IMPLIES_EXEC) == -1) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to edit the process personality with %s", strerror(errno));
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "DEBUG ASSERT, Reason:%s", "Failed to set personality");
    }
}

void mos_InitMemProperties(void)
{
    mos_RemoveReadImpliseExec();
}

static void mos_Protect(void *pMem, UINT64 size, int prot)
{
    // mprotect needs a page-aligned start. It works on whole pages, so a size that ends inside a
    // page changes that entire page.
    MOS_ASSERT(((uintptr_t)pMem % mos_PageSize()) == 0);
    int err = mprotect(pMem, size, prot);
    if (err != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "mprotect failed: %s\n", strerror(errno));
    }
    MOS_ASSERT(err == 0);
}

void mos_MarkPageNotAvailable(void *pMem)
{
    mos_Protect(pMem, mos_PageSize(), PROT_NONE);
}

void mos_MarkPageAvailable(void *pMem)
{
    mos_Protect(pMem, mos_PageSize(), PROT_READ | PROT_WRITE);
}

void mos_MarkRegionReadOnly(void *pMem, UINT64 regionSize)
{
    mos_Protect(pMem, regionSize, PROT_READ);
}

void mos_MarkRegionReadWrite(void *pMem, UINT64 regionSize)
{
    mos_Protect(pMem, regionSize, PROT_READ | PROT_WRITE);
}

BOOL mos_MemAdviseHugePages(void *pMem, UINT64 size)
{
    uintptr_t start = (uintptr_t)pMem;
    // The start is rounded up and the end down, so no memory outside the region is advised. A
    // region of 6 MiB at 3 MiB gives 4 MiB to 8 MiB; one of 2 MiB at 1 MiB gives 2 MiB for both,
    // which is no whole huge page.
    uintptr_t first = (start + MOS_MEM__HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(MOS_MEM__HUGE_PAGE_BYTES - 1);
    uintptr_t end = (start + size) & ~(uintptr_t)(MOS_MEM__HUGE_PAGE_BYTES - 1);
    if (end <= first) {
        return FALSE;
    }
    return madvise((void *)first, end - first, MADV_HUGEPAGE) == 0 ? TRUE : FALSE;
}

BOOL mos_LockBuf(void *pMem, UINT64 bufSize)
{
    return mlock(pMem, bufSize) == 0 ? TRUE : FALSE;
}

BOOL mos_UnlockBuf(void *pMem, UINT64 bufSize)
{
    return munlock(pMem, bufSize) == 0 ? TRUE : FALSE;
}

void mos_CoreDumpExcludeInclude(void *pMemAddr, UINT64 length, BOOL bExclude)
{
    // A failure is only traced, since it affects what a core file holds and not how the process
    // runs.
    if (madvise(pMemAddr, length, bExclude ? MADV_DONTDUMP : MADV_DODUMP) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "madvise failed: %s\n", strerror(errno));
    }
}

Mos_RC mos_TryReadPtr(const void *p, void **pOut)
{
    UINT32 pageSize = mos_PageSize();
    uintptr_t addr = (uintptr_t)p;
    uintptr_t pageStart = addr - addr % pageSize;
    // The value may straddle two pages; both must be resident.
    uintptr_t lastPage = (addr + sizeof(void *) - 1) - (addr + sizeof(void *) - 1) % pageSize;
    unsigned char residency[2] = {0, 0};
    // mincore wants a page-aligned start and writes one byte per page touched. For an 8-byte value
    // at 0x1ffc the pages are 0x1000 and 0x2000, the length is 4097 and two bytes are written, the
    // most a pointer can need. An unmapped page makes the call fail.
    if (mincore((void *)pageStart, lastPage - pageStart + 1, residency) != 0) {
        return MOS_RC__ERROR;
    }
    if ((residency[0] & 1) == 0 || (lastPage != pageStart && (residency[1] & 1) == 0)) {
        return MOS_RC__ERROR;
    }
    memcpy(pOut, p, sizeof(void *));
    return MOS_RC__SUCCESS;
}

void mos_MemMove(void *pDest, const void *pSrc, UINT64 num)
{
    memmove(pDest, pSrc, num);
}
