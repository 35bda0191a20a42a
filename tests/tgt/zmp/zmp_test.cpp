/*
 * Exercises the zero-pad buffer pool through one fixture, which registers the debug type, builds a
 * pool of eight tooth-sized buffers and undoes both in the opposite order. The tests take and
 * return buffers and compare the counters read through the debug query with the requests made so
 * far. One test parks a ninth request on the pool's semaphore until a buffer comes back. The last
 * one breaks the pool's rules on purpose and expects a panic that names the broken rule.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "probo/probo_exports.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "usr/mos_utils.h"
#include "zmp/zmp.h"

KAV_UMT_TEST_ENV(2);

namespace {

const UINT32 kBuffers = 8;

// A pool of the server's shape (eight buffers of a tooth and its guards),
// registered under the zero-pad debug type.
class ZmpTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosObjType_RegObjType(&objType, zmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP, sizeof(ZmpQuery));
        zmp_Init(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, kBuffers, &objType);
    }
    void TearDown() override
    {
        zmp_Destroy(&zmp);
        mosObjType_UnregObjType(&objType);
    }

    ZmpQuery query() { return kavTest_QueryObj<ZmpQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP, 0); }

    MosObj_Type objType;
    Zmp zmp;
};

TEST_F(ZmpTest, EveryBufferIsDistinctAlignedAndEntirelyZero)
{
    std::vector<void *> bufs;
    for (UINT32 i = 0; i < kBuffers; i++) {
        void *pBuf = zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, FALSE);
        ASSERT_NE(pBuf, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pBuf) % 4096, 0u);
        EXPECT_TRUE(mos_IsZeroBufLbs(pBuf, ZMP__TOOTH_BUFFER_SIZE_IN_LBS)) << i;
        bufs.push_back(pBuf);
    }
    EXPECT_EQ(std::set<void *>(bufs.begin(), bufs.end()).size(), kBuffers);
    // With eight buffers out, even a request for one LB gets null at once, because FALSE asks the
    // pool not to wait.
    EXPECT_EQ(zmp_Allocate(&zmp, 1, FALSE), nullptr);

    ZmpQuery q = query();
    // numOfAllocations counts the buffers now out and drops to 0 after the frees below.
    // numOfAllocated counts the successful requests so far. The refused ninth request adds to
    // neither, so both read 8.
    EXPECT_EQ(q.numOfAllocations, kBuffers);
    EXPECT_EQ(q.numOfAllocated, kBuffers);
    EXPECT_EQ(q.sizeOfBuffer, ZMP__TOOTH_BUFFER_SIZE_IN_LBS);
    EXPECT_EQ(q.totalSizeOfBuffers, kBuffers);
    for (void *pBuf : bufs) {
        zmp_Free(&zmp, pBuf);
    }
    EXPECT_EQ(query().numOfAllocations, 0u);
}

// The user writes into a buffer and zeroes it again; the pool itself only
// clears the link word, and that must be enough for the next user.
TEST_F(ZmpTest, BufferReturnedZeroedIsEntirelyZeroWhenHandedOutNext)
{
    void *pBuf = zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, FALSE);
    const size_t bytes = (size_t)ZMP__TOOTH_BUFFER_SIZE_IN_LBS * ZMP__LB_SIZE;
    // The pattern dirties the buffer first, so that the zeros found later come from the user's
    // second memset and not from memory that was never written.
    memset(pBuf, 0x77, bytes);
    memset(pBuf, 0, bytes);
    zmp_Free(&zmp, pBuf);
    // Every other buffer is free too, so cycle through all of them.
    for (UINT32 i = 0; i < 2 * kBuffers; i++) {
        void *pAgain = zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, FALSE);
        ASSERT_TRUE(mos_IsZeroBufLbs(pAgain, ZMP__TOOTH_BUFFER_SIZE_IN_LBS)) << i;
        zmp_Free(&zmp, pAgain);
    }
    // One request before the loop and 2 * 8 in it give 17; returning a buffer does not lower this
    // counter.
    EXPECT_EQ(query().numOfAllocated, 2 * kBuffers + 1);
}

TEST_F(ZmpTest, NinthWaitingAllocationWaitsUntilOneIsReturned)
{
    std::vector<void *> bufs;
    for (UINT32 i = 0; i < kBuffers; i++) {
        kavUmt_Run([&] { bufs.push_back(zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, TRUE)); });
    }
    std::atomic<void *> pNinth{nullptr};
    HMosUmt_UThread hNinth =
        kavUmt_Spawn([&] { pNinth = zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, TRUE); });
    // Waiting for the waiter count matters: a null pNinth alone would also be seen if the new
    // thread had not started yet.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&zmp.freeWaitSem) == 1; }));
    EXPECT_EQ(pNinth.load(), nullptr);

    zmp_Free(&zmp, bufs[3]);
    kavUmt_Join(hNinth);
    // bufs[3] is the one free buffer, so the woken request must get exactly that address. Storing
    // it back in its slot lets the loop below return eight distinct buffers.
    EXPECT_EQ(pNinth.load(), bufs[3]);
    bufs[3] = pNinth;
    for (void *pBuf : bufs) {
        zmp_Free(&zmp, pBuf);
    }
}

using ZmpDeathTest = ZmpTest;

TEST_F(ZmpDeathTest, MisuseIsABrokenInvariant)
{
    // The threadsafe style starts the test program anew for a death test, where a plain fork would
    // carry over just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KAV_EXPECT_PANIC("zero-pad buffer returned without its zeros", {
        void *pBuf = zmp_Allocate(&zmp, 1, FALSE);
        static_cast<UINT8 *>(pBuf)[3] = 1;
        zmp_Free(&zmp, pBuf);
    });
    // The first return takes the counter from 1 to 0, so the second one finds no buffer out and
    // trips the check.
    KAV_EXPECT_PANIC("numOfAllocations > 0", {
        void *pBuf = zmp_Allocate(&zmp, 1, FALSE);
        zmp_Free(&zmp, pBuf);
        zmp_Free(&zmp, pBuf);
    });
    KAV_EXPECT_PANIC("bufferSizeInLbs <= pZmp->dbgQuery.sizeOfBuffer",
                     zmp_Allocate(&zmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS + 1, FALSE));
    // One LB into a buffer is still an address within the pool's memory, but not the start of a
    // buffer.
    KAV_EXPECT_PANIC("not a buffer of this zero-pad pool", {
        UINT8 *pBuf = static_cast<UINT8 *>(zmp_Allocate(&zmp, 1, FALSE));
        zmp_Free(&zmp, pBuf + ZMP__LB_SIZE);
    });
}

} // namespace
