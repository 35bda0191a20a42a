/*
 * Checks uthread blocks drawn from a pool of fixed size: creation fails once the blocks are used
 * up and works again after a join gives one back, prepared but unused stacks take up no memory,
 * and destroying the pool with a block out panics. Bodies that wait for an event keep their blocks
 * occupied; signalling the event and joining the uthread frees the block. The count of available
 * threads is checked after these steps.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_pool_allocator.h"

KAV_TEST_UMT_LAYERS();

namespace {

TEST(UmtPoolAllocatorTest, CreationFailsWithoutAFreeBlockAndSucceedsAgainOnceOneIsBack)
{
    MosUmt_PoolAllocator blocks;
    ASSERT_EQ(mosUmtPoolAllocator_Create(&blocks, "two-blocks", 2, MOS_UMT__DEFAULT_UMT_SIZE, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(&blocks.allocator), 2u);
    KavTest_UmtEvent events[2];
    // Each uthread is given the address of its entry, so the vector is filled before the first
    // creation and must not grow or go away until both are joined.
    std::vector<std::function<void()>> bodies = {[&] { events[0].Wait(); }, [&] { events[1].Wait(); }};
    std::vector<HMosUmt_UThread> handles;
    for (auto &body : bodies) {
        handles.push_back(mosUmt_CreateUThreadEx(kavTest_UmtBody, &body, MOS_UMT_SCHED__FOREIGN, &blocks.allocator,
                                                 TRUE, kavTest_NoClass()));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(&blocks.allocator), 0u);
    std::function<void()> extra = [] {};
    HMosUmt_UThread hExtra = nullptr;
    // Collects what is traced during the call, since the failed creation must both return null and
    // say so in the trace.
    std::string traces = kavTest_TracesOf([&] {
        hExtra = mosUmt_CreateUThreadEx(kavTest_UmtBody, &extra, MOS_UMT_SCHED__FOREIGN, &blocks.allocator, TRUE,
                                        kavTest_NoClass());
    });
    EXPECT_EQ(hExtra, nullptr);
    EXPECT_NE(traces.find("Failed creating UMT"), std::string::npos) << traces;
    events[0].Signal();
    mosUmt_JoinSync(handles[0]);
    // One block is back while the second body still holds the other.
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(&blocks.allocator), 1u);
    // An empty body borrows the free block and has returned it when the call ends, otherwise the
    // final count could not reach two.
    kavTest_RunInUmt(MOS_UMT_SCHED__FOREIGN, [] {}, &blocks.allocator);
    events[1].Signal();
    mosUmt_JoinSync(handles[1]);
    EXPECT_EQ(mosUmt_GetNumOfAvailableThreads(&blocks.allocator), 2u);
    mosUmtPoolAllocator_Destroy(&blocks);
}

TEST(UmtPoolAllocatorTest, PreparedBlocksKeepTheirStacksOutOfTheResidentSet)
{
    const UINT32 kBlocks = 64;
    MosUmt_PoolAllocator blocks;
    ASSERT_EQ(mosUmtPoolAllocator_Create(&blocks, "rss", kBlocks, MOS_UMT__DEFAULT_UMT_SIZE, TRUE), MOS_RC__SUCCESS);
    long pageSize = sysconf(_SC_PAGESIZE);
    UINT8 *pStart = blocks.memPool.pMemAlignedStart;
    // The division drops a partial page at the end, so mincore is asked about whole pages only.
    size_t numPages = (size_t)(blocks.memPool.pMemEnd - pStart) / (size_t)pageSize;
    std::vector<unsigned char> residency(numPages);
    ASSERT_EQ(mincore(pStart, numPages * (size_t)pageSize, residency.data()), 0);
    // For 64 blocks the limit below is 64 * 2 + 2 = 130 pages, whereas filled stacks of eight
    // pages would make 512.
    size_t resident = 0;
    for (unsigned char page : residency) {
        // mincore reports residency in the lowest bit of each byte; the other bits are masked off.
        resident += page & 1;
    }
    // The record's page and the free-list link's page of each block, and the
    // pages the region shares with its neighbours at both ends; a block
    // filled when prepared would hold all eight of its stack pages.
    EXPECT_LE(resident, (size_t)kBlocks * 2 + 2) << "of " << numPages << " pages";
    mosUmtPoolAllocator_Destroy(&blocks);
}

TEST(UmtPoolAllocatorDeathTest, DestroyingWhileABlockIsOutPanics)
{
    // The event is never signalled, so the pool's only block is still in use when the pool is
    // destroyed.
    KAV_EXPECT_PANIC("uthread blocks still live", {
        MosUmt_PoolAllocator blocks;
        mosUmtPoolAllocator_Create(&blocks, "held", 1, MOS_UMT__DEFAULT_UMT_SIZE, FALSE);
        KavTest_UmtEvent event;
        std::function<void()> body = [&] { event.Wait(); };
        mosUmt_CreateUThreadEx(kavTest_UmtBody, &body, MOS_UMT_SCHED__FOREIGN, &blocks.allocator, TRUE,
                               kavTest_NoClass());
        mosUmtPoolAllocator_Destroy(&blocks);
    });
}

} // namespace
