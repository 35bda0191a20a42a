/*
 * Checks a memory tracker that puts a header in front of every caller block, lists the live blocks
 * and counts successes, frees and failures. The fixture brings up the tracker, object and
 * oscillation counter layers; its helpers get a raw allocation large enough for block and header,
 * hand it to the tracker and remember the result. Tests then read the effect through the query,
 * the header bytes, the trace output or the exit of a child process. A block still listed when the
 * tracker layer is destroyed ends the process, so the fixture frees leftovers before it takes the
 * layers down.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mos_mem_tracker.h"
#include "mos_osc_cnt.h"
#include "support/fake_ticks_scope.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

struct HeadroomCase {
    UINT32 alignment;
    // Bytes between the raw allocation and the caller's block. The header takes 128, so alignments
    // up to 128 share that value, and larger ones need a whole alignment step: 256 gives 256.
    UINT32 headroom;
};

// gtest picks this up by argument lookup, so a failing case shows its alignment rather than the
// bytes of the struct.
void PrintTo(const HeadroomCase &c, std::ostream *os)
{
    *os << "alignment " << c.alignment;
}

class MemTrackerHeadroomTest : public testing::TestWithParam<HeadroomCase> {};

TEST_P(MemTrackerHeadroomTest, HeadroomIsTheSmallestAlignedRoomForTheHeader)
{
    EXPECT_EQ(mos_TrackMemGetHeadroom(GetParam().alignment), GetParam().headroom);
    // The size to allocate is payload plus headroom, for example 1000 + 4096 = 5096 at alignment
    // 4096.
    EXPECT_EQ(mos_TrackMemGetAllocSizeBytesAligned(1000, GetParam().alignment), 1000u + GetParam().headroom);
}

INSTANTIATE_TEST_SUITE_P(Alignments, MemTrackerHeadroomTest,
                         testing::Values(HeadroomCase{1, 128}, HeadroomCase{8, 128}, HeadroomCase{128, 128},
                                         HeadroomCase{256, 256}, HeadroomCase{4096, 4096},
                                         HeadroomCase{32768, 32768}));

TEST(MemTrackerSizeTest, PageAllocationsTakeOnePageMore)
{
    // Page allocations are sized in whole pages, so the header costs a full page: 10 become 11.
    EXPECT_EQ(mos_TrackMemGetAllocSizePages(10), 11u);
}

class MemTrackerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosMemTrackerLayer_Init(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        // Has to come before the tracker layer goes down, which would end the process on a listed
        // block. Layers are then destroyed in the reverse of their start order.
        for (void *pBlock : blocks_) {
            free(mos_TrackMemFree(pBlock));
        }
        mosOscCntLayer_Destroy();
        mosObjLayer_Destroy();
        mosMemTrackerLayer_Destroy();
    }

    void *Alloc(UINT64 size, UINT32 alignment = 8, const char *pFile = "mos_mem_tracker_test.cpp", int line = 1)
    {
        // aligned_alloc wants a size that is a multiple of the alignment, so the tracked size is
        // rounded up: 40 bytes at 4096 need 40 + 4096 = 4136, which becomes 8192.
        void *pRaw = aligned_alloc(alignment < 8 ? 8 : alignment,
                                   (mos_TrackMemGetAllocSizeBytesAligned(size, alignment) + alignment - 1) /
                                       alignment * alignment);
        void *pBlock = mos_TrackMemAlloc(pRaw, size, alignment, pFile, line);
        blocks_.push_back(pBlock);
        return pBlock;
    }

    void Free(void *pBlock)
    {
        // Dropped from the list first, or TearDown would free the same block a second time.
        std::erase(blocks_, pBlock);
        free(mos_TrackMemFree(pBlock));
    }

    static MosMemoryTracker_Query Query()
    {
        MosMemoryTracker_Query query;
        mosMemTracker_GetQuery(&query);
        return query;
    }

    // Constructed before SetUp runs, so every block of a test carries the timestamp 424242 unless
    // the ticks are moved.
    KavFakeTicks ticks_{424242};
    std::vector<void *> blocks_;
};

TEST_F(MemTrackerTest, QueryCountsListedBlocksAndTheirMegabytes)
{
    void *pLarge = Alloc(1024 * 1024);
    Alloc(3);
    MosMemoryTracker_Query query = Query();
    EXPECT_EQ(query.numAllocatedMemoryBlocks, 2u);
    // Whole megabytes, rounded down: 1048576 + 3 bytes count as 1, and the 3 bytes left after the
    // free count as 0.
    EXPECT_EQ(query.totalAllocatedMemorySizeMB, 1u);
    EXPECT_EQ(query.numAllocationsSucceeded, 2u);

    Free(pLarge);
    query = Query();
    EXPECT_EQ(query.numAllocatedMemoryBlocks, 1u);
    EXPECT_EQ(query.totalAllocatedMemorySizeMB, 0u);
    // Successes are a running total that a free does not lower, unlike the number of listed
    // blocks.
    EXPECT_EQ(query.numAllocationsSucceeded, 2u);
    EXPECT_EQ(query.numAllocationsFreed, 1u);
    EXPECT_EQ(query.numAllocationsFailed, 0u);
}

TEST_F(MemTrackerTest, HeaderRecordsWhereAndWhenTheBlockWasAllocated)
{
    const std::string longName(200, 'f');
    UINT8 *pBlock = static_cast<UINT8 *>(Alloc(40, 4096, longName.c_str(), 77));
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % 4096, 0u);
    // Filled before the header is read, so a block overlapping its header would spoil the values
    // checked below.
    memset(pBlock, 0xCC, 40); // the block is the caller's to fill

    // The header sits in the 128 bytes directly before the block, not at the start of the 4096
    // byte headroom. The stored headroom size is what leads back to the raw address.
    const MemTrackEntry *pEntry = reinterpret_cast<const MemTrackEntry *>(pBlock - 128);
    EXPECT_EQ(pEntry->size, 40u);
    EXPECT_EQ(pEntry->headroomSize, 4096u);
    EXPECT_EQ(pEntry->line, 77u);
    EXPECT_EQ(pEntry->timestamp, 424242);
    // A longer file name is cut to 87 characters and still terminated, since the string ends
    // there.
    EXPECT_EQ(std::string(pEntry->fileName), std::string(87, 'f'));
    EXPECT_EQ(mos_TrackMemGetReAllocOriginalAddress(pBlock, 4096), pBlock - 4096);
}

TEST_F(MemTrackerTest, FreeReturnsTheRawAllocation)
{
    const UINT64 rawSize = mos_TrackMemGetAllocSizeBytesAligned(16, 8);
    // Bypasses Alloc so the raw pointer is known; the block is not in blocks_ and the test frees
    // it itself.
    void *pRaw = malloc(rawSize);
    void *pBlock = mos_TrackMemAlloc(pRaw, 16, 8, __FILE__, __LINE__);
    EXPECT_EQ(pBlock, static_cast<char *>(pRaw) + 128);
    EXPECT_EQ(mos_TrackMemFree(pBlock), pRaw);
    EXPECT_EQ(mos_TrackMemFree(nullptr), nullptr);
    free(pRaw);
}

// The callback is a plain function without a context argument, so what it saw is kept in statics.
// They outlive a test, which is why the count is cleared before use.
struct FailureSeen {
    static inline int calls;
    static inline MosOscCnt_CounterType type;
    static void CK(MosOscCnt_CounterType t, UINT32 weight)
    {
        calls += (int)weight;
        type = t;
    }
};

TEST_F(MemTrackerTest, FailedAllocationIsCountedHereAndOnTheOscillationCounters)
{
    FailureSeen::calls = 0;
    ASSERT_EQ(mosOscCnt_RegisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES, FailureSeen::CK),
              MOS_RC__SUCCESS);
    // A null raw pointer is how a failed allocation reaches the tracker: it is counted and null is
    // handed back, with no block listed.
    EXPECT_EQ(mos_TrackMemAlloc(nullptr, 100, 8, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(Query().numAllocationsFailed, 1u);
    EXPECT_EQ(Query().numAllocatedMemoryBlocks, 0u);
    EXPECT_EQ(FailureSeen::calls, 1);
    EXPECT_EQ(FailureSeen::type, MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES);

    int dummy;
    // Only the address of dummy matters; a pointer that is not null passes through unchanged and
    // notifies nobody.
    EXPECT_EQ(mos_CheckMemAllocStatus(&dummy, 4), &dummy);
    EXPECT_EQ(FailureSeen::calls, 1) << "a successful allocation is not a failure";
    mosOscCnt_UnregisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES, FailureSeen::CK);
}

TEST_F(MemTrackerTest, ConcurrentFailuresAreAllCounted)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 10000; i++) {
                mos_TrackMemAlloc(nullptr, 1, 8, __FILE__, __LINE__);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // 4 threads times 10000 failures; an increment that was not atomic could lose some and end
    // lower.
    EXPECT_EQ(Query().numAllocationsFailed, 40000u);
}

TEST_F(MemTrackerTest, ResetForgetsBlocksWhichThenFreeUncounted)
{
    void *pBlock = Alloc(10);
    mos_TrackMemReset();
    MosMemoryTracker_Query zero = {};
    MosMemoryTracker_Query query = Query();
    EXPECT_EQ(memcmp(&query, &zero, sizeof(zero)), 0);

    // The block is no longer listed, yet its header still yields the raw address to free.
    Free(pBlock);
    EXPECT_EQ(Query().numAllocationsFreed, 0u);
}

TEST_F(MemTrackerTest, DebugQueryAndDumpCommandShowTheBlocks)
{
    ASSERT_EQ(mosMemTrackerLayer_ProboRegister(nullptr), MOS_RC__SUCCESS);
    void *pBlock = Alloc(2 * 1024 * 1024, 8, "io.cpp", 12);
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMORY_TRACKER);
    ASSERT_NE(pType, nullptr);
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    // A found object comes back with the type's lock held until mosObjType_ReleaseNthObj below.
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(pObj->pName, nullptr);
    MosMemoryTracker_Query query;
    mosObj_Query(pObj, pType, &query);
    EXPECT_EQ(query.numAllocatedMemoryBlocks, 1u);
    EXPECT_EQ(query.totalAllocatedMemorySizeMB, 2u);

    mosTrcLayer_DumpToStdout(TRUE);
    testing::internal::CaptureStdout();
    // Operation 2 is not the dump command and has to print nothing.
    mosObj_Backdoor(pObj, pType, 2, 0, nullptr);
    const std::string ignored = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    mosObj_Backdoor(pObj, pType, MOS_MEM_TRACK__BACKDOOR_OP_DUMP, 0, nullptr);
    const std::string dump = testing::internal::GetCapturedStdout();
    mosTrcLayer_DumpToStdout(FALSE);
    mosObjType_ReleaseNthObj(pType);

    EXPECT_EQ(ignored, "");
    // Built at run time because the block's address differs from run to run; 2 * 1024 * 1024 is
    // 2097152.
    char blockLine[128];
    snprintf(blockLine, sizeof(blockLine), "Memory %p: allocated at io.cpp:12 time 424242 size 2097152 bytes\n",
             pBlock);
    EXPECT_NE(dump.find("Dumping memory tracker contents - allocated blocks 1, allocated memory 2MB\n total num "
                        "success allocations 1, total num freed allocations 0, total num failed allocations 0\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find(blockLine), std::string::npos) << dump;
    EXPECT_NE(dump.find("Finished dumping memory tracker contents\n"), std::string::npos) << dump;
    mosMemTrackerLayer_ProboUnregister();
    EXPECT_EQ(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMORY_TRACKER), nullptr);
}

TEST(MemTrackerDeathTest, UnloadingWithABlockListedTracesTheLeakAndEndsTheProcess)
{
    // EXPECT_EXIT matches the child's stderr while the trace goes to stdout, so the child first
    // points stdout at stderr. Layer start, fake ticks and the leak all stay in the child.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            KavFakeTicks ticks(5150);
            mosMemTrackerLayer_Init(nullptr);
            mosTrcLayer_DumpToStdout(TRUE);
            void *pRaw = malloc(mos_TrackMemGetAllocSizeBytesAligned(8, 8));
            mos_TrackMemAlloc(pRaw, 8, 8, "leaky.cpp", 99);
            mosMemTrackerLayer_Destroy();
        },
        testing::ExitedWithCode(255), "leaked: allocated at leaky\\.cpp:99 time 5150 size 8");
}

TEST(MemTrackerDeathTest, FreeingAnUntrackedBlockIsABrokenInvariant)
{
    // Passing the middle of the buffer keeps the 128 bytes before it, where a header would be,
    // inside the buffer and zero.
    std::vector<UINT8> buffer(512, 0);
    EXPECT_EXIT(mos_TrackMemFree(buffer.data() + 256), testing::ExitedWithCode(255), "");
}

} // namespace
