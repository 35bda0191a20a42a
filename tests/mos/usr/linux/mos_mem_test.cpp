/*
 * Checks the memory functions against real memory: size limits and failure handling, the
 * per-thread allocation count, page-aligned and zeroed-page blocks, page protection, guarded
 * pointer reads, huge page advice and locking. Calls that are meant to end the process run in the
 * child of a death test, so the parent keeps its own blocks and still has to free them. Page
 * states are confirmed from outside the functions, through resident page counts, /proc/self/smaps
 * or a write that must crash. Protection has to be lifted before a block is freed or written
 * again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"
#include "support/resident_pages.h"

namespace {

void NamedCaller()
{
    // The message goes to standard output; the death test reads standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // One byte over the limit of 100. The TRUE, which lets a caller take a null for a failed
    // malloc, does not soften the limit.
    mos_MemMalloc(101, 100, "NamedCaller", TRUE);
}

TEST(MemDeathTest, SizeAboveTheLimitEndsTheProcessNamingTheCaller)
{
    // The pattern's "!+" accepts one or more exclamation marks after the size.
    EXPECT_EXIT(NamedCaller(), testing::ExitedWithCode(255), "Malloc: NamedCaller size 101!+ SIZE TOO LARGE");
}

TEST(MemDeathTest, CallocAndReallocKeepTheLimitToo)
{
    EXPECT_EXIT(mos_MemCalloc(MOS_MAX_MALLOC_SIZE + 1, MOS_MAX_MALLOC_SIZE, "c", TRUE), testing::ExitedWithCode(255),
                "");
    void *pMem = MOS_MEM_MALLOC(8);
    // The child dies before the block is changed, and the parent's copy is untouched, so pMem is
    // still the pointer to free.
    EXPECT_EXIT(mos_MemRealloc(200, 100, pMem, "r", TRUE), testing::ExitedWithCode(255), "");
    mos_MemFree(pMem);
}

// The sanitizers refuse impossible sizes themselves, before malloc can fail.
#ifndef KAV_SANITIZE
TEST(MemDeathTest, FailureIsNullOnlyWhenTheCallerCanTakeIt)
{
    // 2 to the power 62 bytes is more than a process can address. With the limit switched off, the
    // request reaches malloc and fails there, and the last argument decides between a null result
    // and the end of the process.
    const UINT64 kImpossible = 1ULL << 62;
    EXPECT_EQ(mos_MemMalloc(kImpossible, MOS_MEM__NO_MAX_SIZE, __func__, TRUE), nullptr);
    EXPECT_EXIT(mos_MemMalloc(kImpossible, MOS_MEM__NO_MAX_SIZE, __func__, FALSE), testing::ExitedWithCode(255), "");
}
#endif

TEST(MemTest, AllocationsAndFreesAreCountedOnTheCallingThread)
{
    MosOsThrd *pCurr = mosOsThrd_GetCurrThrd();
    // The counter goes up on allocation and down on free, so it tells the blocks still held. It is
    // compared with its starting value, because earlier code on this thread may hold blocks.
    UINT64 before = pCurr->numMallocs;
    void *pFirst = MOS_MEM_MALLOC(32);
    void *pSecond = MOS_MEM_CALLOC(32);
    EXPECT_EQ(pCurr->numMallocs, before + 2);
    // Growing may move the block, so pFirst must not be used after this; pGrown takes its place.
    void *pGrown = mos_MemRealloc(4096, MOS_MAX_MALLOC_SIZE, pFirst, __func__, FALSE);
    EXPECT_EQ(pCurr->numMallocs, before + 2) << "a reallocated block is still one block";
    mos_MemFree(pGrown);
    mos_MemFree(pSecond);
    EXPECT_EQ(pCurr->numMallocs, before);
    mos_MemFree(nullptr);
    EXPECT_EQ(pCurr->numMallocs, before) << "freeing NULL frees nothing";
}

TEST(MemTest, CallocZeroFills)
{
    const size_t kSize = 1 << 16;
    // Dirty some memory of this size first so the test is not trivially
    // served with fresh zero pages.
    void *pDirty = MOS_MEM_MALLOC(kSize);
    // At 64 KiB the block is below the size at which glibc's malloc by default maps fresh pages,
    // so the next request is likely to get these dirty bytes back.
    memset(pDirty, 0xA5, kSize);
    mos_MemFree(pDirty);
    UINT8 *pMem = (UINT8 *)MOS_MEM_CALLOC(kSize);
    for (size_t i = 0; i < kSize; i++) {
        ASSERT_EQ(pMem[i], 0) << "byte " << i;
    }
    mos_MemFree(pMem);
}

TEST(MemTest, PageAlignedBlocksStartOnAPage)
{
    // The odd byte makes the size no multiple of the page, which the function must accept: 12289
    // bytes with 4096-byte pages.
    void *pMem = mos_AllocPageAligned(3 * mos_PageSize() + 1);
    ASSERT_NE(pMem, nullptr);
    EXPECT_EQ((uintptr_t)pMem % mos_PageSize(), 0u);
    mos_FreePageAligned(pMem);
    EXPECT_EQ(mos_PageSize(), (UINT32)sysconf(_SC_PAGESIZE));
}

// A table in zeroed pages costs memory only where it is used: its pages are
// not in memory until touched, and they read as zeros; freeing gives the
// mapping back.
TEST(MemTest, ZeroedPagesStayOutOfMemoryUntilTouched)
{
    const UINT64 page = mos_PageSize();
    const UINT64 sizes[] = {0, 1, 64 * page, 64 * page + 100};
    for (UINT64 size : sizes) {
        SCOPED_TRACE(size);
        UINT8 *pMem = (UINT8 *)mos_AllocZeroedPagesOrPanic(size);
        // Rounds up to whole pages, and a size of 0 still gets one. With 4096-byte pages, 64 pages
        // and 100 bytes are 262244 bytes, which become 65 pages or 266240 bytes.
        const UINT64 usable = size == 0 ? page : (size + page - 1) / page * page;
        EXPECT_EQ((uintptr_t)pMem % page, 0u);
        EXPECT_EQ(kavTest_ResidentPages(pMem, usable), 0);
        // The last usable byte can lie past the requested size, as for size 1; the rest of the
        // last page must be there all the same.
        pMem[usable - 1] = 0xA5;
        EXPECT_EQ(kavTest_ResidentPages(pMem, usable), 1) << "only the page written";
        // This comes after the resident counts, because reading a page may bring it into memory
        // too.
        for (UINT64 i = 0; i + 1 < usable; i++) {
            ASSERT_EQ(pMem[i], 0) << "byte " << i;
        }
        mos_FreeZeroedPages(pMem, size);
        // The pointer serves only as an address here; the memory behind it is gone.
        EXPECT_EQ(kavTest_ResidentPages(pMem, usable), -1) << "unmapped";
    }
    mos_FreeZeroedPages(nullptr, page);
}

TEST(MemDeathTest, PageMarkedNotAvailableCannotBeTouchedUntilMarkedAgain)
{
    UINT8 *pPage = (UINT8 *)mos_AllocPageAlignedOrPanic(mos_PageSize());
    mos_MarkPageNotAvailable(pPage);
    // volatile keeps the compiler from dropping a write whose result is not used. Only the child
    // dies; the page stays blocked in the parent until it is marked again.
    EXPECT_DEATH(*(volatile UINT8 *)pPage = 1, "");
    mos_MarkPageAvailable(pPage);
    pPage[0] = 7;
    EXPECT_EQ(pPage[0], 7);
    mos_FreePageAligned(pPage);
}

TEST(MemDeathTest, ReadOnlyRegionRefusesWrites)
{
    UINT32 pageSize = mos_PageSize();
    UINT8 *pRegion = (UINT8 *)mos_AllocPageAlignedOrPanic(2 * pageSize);
    // Written while the region is still writable, and in the second page, so that the checks show
    // the protection reaches beyond the first.
    pRegion[pageSize] = 3;
    mos_MarkRegionReadOnly(pRegion, 2 * pageSize);
    EXPECT_EQ(pRegion[pageSize], 3);
    EXPECT_DEATH(*(volatile UINT8 *)(pRegion + pageSize) = 1, "");
    // The allocator may write into a freed block or hand it out again, so the region must be
    // writable before it is freed.
    mos_MarkRegionReadWrite(pRegion, 2 * pageSize);
    mos_FreePageAligned(pRegion);
}

TEST(MemDeathTest, ProtectingAnUnalignedAddressEndsTheProcess)
{
    UINT8 *pPage = (UINT8 *)mos_AllocPageAlignedOrPanic(mos_PageSize());
    // Protection works on whole pages and the kernel refuses an address inside one, which the
    // function treats as fatal.
    EXPECT_EXIT(mos_MarkPageNotAvailable(pPage + 8), testing::ExitedWithCode(255), "");
    mos_FreePageAligned(pPage);
}

TEST(MemTest, TryReadPtrReadsOnlyResidentMemory)
{
    UINT32 pageSize = mos_PageSize();
    void *pValue = (void *)0x1234;
    void *pOut = nullptr;
    EXPECT_EQ(mos_TryReadPtr(&pValue, &pOut), MOS_RC__SUCCESS);
    EXPECT_EQ(pOut, (void *)0x1234);

    // Mapped directly, because pages from an allocator might have been touched before.
    void *pMap = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pMap, MAP_FAILED);
    EXPECT_EQ(mos_TryReadPtr(pMap, &pOut), MOS_RC__ERROR) << "never touched, so not resident";
    // A value that straddles a resident and a missing page.
    memset(pMap, 0, pageSize);
    // The 8-byte pointer starts 4 bytes before the page end, so its second half lies in the page
    // that was not touched. One missing page is enough to refuse the read.
    EXPECT_EQ(mos_TryReadPtr((UINT8 *)pMap + pageSize - 4, &pOut), MOS_RC__ERROR);
    EXPECT_EQ(mos_TryReadPtr(pMap, &pOut), MOS_RC__SUCCESS);
    munmap(pMap, 2 * pageSize);
    EXPECT_EQ(mos_TryReadPtr(pMap, &pOut), MOS_RC__ERROR) << "unmapped";
}

// The kernel's THPeligible flag of the mapping that holds p, from
// /proc/self/smaps; -1 when it is not there to read.
int HugePageEligible(const void *p)
{
    FILE *pFile = fopen("/proc/self/smaps", "r");
    if (pFile == nullptr) {
        return -1;
    }
    char line[512];
    bool bInMapping = false;
    int eligible = -1;
    while (fgets(line, sizeof(line), pFile) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        // A mapping's header line starts with "start-end ", so its dash comes before its first
        // space; this keeps field lines from being taken for headers. The end address is
        // exclusive.
        if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            bInMapping = (uintptr_t)p >= start && (uintptr_t)p < end;
            continue;
        }
        int value = 0;
        if (bInMapping && sscanf(line, "THPeligible: %d", &value) == 1) {
            eligible = value;
            break;
        }
    }
    fclose(pFile);
    return eligible;
}

std::string HugePageMode()
{
    FILE *pFile = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    char text[128] = "";
    if (pFile != nullptr) {
        if (fgets(text, sizeof(text), pFile) == nullptr) {
            text[0] = '\0';
        }
        fclose(pFile);
    }
    // The file lists the modes with the active one in brackets: "always [madvise] never" gives
    // "madvise". A missing file or bracket gives an empty string.
    const char *pOpen = strchr(text, '[');
    const char *pClose = pOpen != nullptr ? strchr(pOpen, ']') : nullptr;
    return pClose != nullptr ? std::string(pOpen + 1, pClose) : std::string();
}

// Only the whole huge pages inside the region are advised: the partial ones
// at its ends may belong to other allocations.
TEST(MemTest, HugePageAdviceCoversOnlyTheWholeHugePagesInside)
{
    const UINT64 huge = MOS_MEM__HUGE_PAGE_BYTES;
    // The range starts 4096 bytes into one huge page and ends 4096 bytes before its end. The
    // address is made up and must not be read.
    EXPECT_FALSE(mos_MemAdviseHugePages((void *)(huge + 4096), huge - 8192)) << "no whole huge page inside";

    const std::string mode = HugePageMode();
    if (mode != "madvise") {
        GTEST_SKIP() << "transparent huge pages are \"" << mode << "\", the advice makes no difference to see";
    }
    UINT8 *pMap = (UINT8 *)mmap(nullptr, 4 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pMap, MAP_FAILED);
    // Rounds up to a huge page boundary; mmap promises only normal page alignment.
    UINT8 *pFirstWhole = (UINT8 *)(((uintptr_t)pMap + huge - 1) & ~(uintptr_t)(huge - 1));
    // From the middle of the huge page before the first whole one to the
    // middle of the one after it.
    UINT8 *pRegion = pFirstWhole - huge / 2;
    // When the boundary is less than half a huge page into the mapping, the region would start
    // before the mapping, so everything moves up by one. It then ends less than three huge pages
    // in, and the byte checked after the whole page is still inside the four mapped.
    if (pRegion < pMap) {
        pRegion += huge;
        pFirstWhole += huge;
    }
    ASSERT_TRUE(mos_MemAdviseHugePages(pRegion, 2 * huge));
    // The region holds half a huge page, a whole one and another half. The first and last byte of
    // the whole one must be eligible, and the bytes on either side of it must not.
    EXPECT_EQ(HugePageEligible(pFirstWhole), 1);
    EXPECT_EQ(HugePageEligible(pFirstWhole + huge - 1), 1);
    EXPECT_EQ(HugePageEligible(pFirstWhole - 1), 0);
    EXPECT_EQ(HugePageEligible(pFirstWhole + huge), 0);
    munmap(pMap, 4 * huge);
}

TEST(MemTest, LockBufPinsAndUnpins)
{
    UINT8 *pPage = (UINT8 *)mos_AllocPageAlignedOrPanic(mos_PageSize());
    // A low limit on locked memory may refuse the lock, so unlocking is checked only after a lock
    // that worked.
    if (mos_LockBuf(pPage, mos_PageSize())) {
        EXPECT_TRUE(mos_UnlockBuf(pPage, mos_PageSize()));
    }
    mos_FreePageAligned(pPage);
}

} // namespace
