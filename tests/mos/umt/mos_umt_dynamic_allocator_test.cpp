/*
 * Exercises the allocator that makes uthread blocks on demand: it reports an unlimited thread
 * count, rounds guarded blocks up to whole pages, and panics if destroyed while a block is out.
 * The first test calls the allocator's function pointers itself, standing in for the uthread layer
 * that would otherwise allocate, run and retire a block.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_dynamic_allocator.h"

KAV_TEST_UMT_LAYERS();

namespace {

TEST(UmtDynamicAllocatorTest, NeverRunsOutAndRoundsGuardedBlocksToWholePages)
{
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(MOS_UMT_ALLOCATOR__DYNAMIC), MOS_UMT__UNLIMITED_ENTRIES);
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(nullptr), MOS_UMT__UNLIMITED_ENTRIES) << "the default until a pool";
    UINT32 pageSize = (UINT32)sysconf(_SC_PAGESIZE);
    struct Row {
        BOOL bGuardPage;
        UINT32 objSize;
        UINT32 expected;
    };
    // With 4096-byte pages, 10000 becomes 12288 when guarded and stays 10000 otherwise; the last
    // row is already page-aligned and must not grow.
    for (const Row &row : {Row{TRUE, 10000, (10000 + pageSize - 1) / pageSize * pageSize}, Row{FALSE, 10000, 10000},
                           Row{TRUE, 8 * pageSize, 8 * pageSize}}) {
        MosUmt_DynamicAllocator alloc;
        mosUmtDynamicAllocator_Create(&alloc, row.objSize, row.bGuardPage);
        EXPECT_EQ(alloc.umtSize, row.expected) << row.objSize << (row.bGuardPage ? " guarded" : "");
        HMosUmt_UThread hUmt = alloc.allocator.pAllocFunc(&alloc.allocator);
        ASSERT_NE(hUmt, nullptr);
        EXPECT_EQ(hUmt->state, MOS_UMT_STATE__TRAMPOLINE);
        // The record shares the block with the stack, so it must end within the block's size
        // counted from pEndStack.
        EXPECT_LE((UINT8 *)hUmt + sizeof(MosUmt), (UINT8 *)hUmt->pEndStack + row.expected);
        // This block never ran a uthread, so the test marks it dead by hand before giving it back.
        hUmt->state = MOS_UMT_STATE__DEAD;
        alloc.allocator.pFreeFunc(&alloc.allocator, hUmt);
        mosUmtDynamicAllocator_Destroy(&alloc);
    }
}

TEST(UmtDynamicAllocatorDeathTest, DestroyingWhileABlockIsLivePanics)
{
    KAV_EXPECT_PANIC("uthread blocks still live", {
        MosUmt_DynamicAllocator alloc;
        mosUmtDynamicAllocator_Create(&alloc, MOS_UMT__DEFAULT_UMT_SIZE, TRUE);
        (void)alloc.allocator.pAllocFunc(&alloc.allocator);
        mosUmtDynamicAllocator_Destroy(&alloc);
    });
}

} // namespace
