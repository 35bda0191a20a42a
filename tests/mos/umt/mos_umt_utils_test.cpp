/*
 * Checks that the chunked memset for uthreads fills exactly the bytes asked for and yields only
 * once enough time has passed. The tick source is swapped for one that moves a fixed step per read
 * on the filling thread, so the yields expected follow from size, chunk and threshold, not from
 * the machine's speed. The chunk tests measure yields by the uthread's suspend count, and the
 * helper compares that with the diagnostic counter. Tick source and layer thresholds outlive a
 * test body, so the fixture resets both.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "mos_diag_counters.h"
#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_utils.h"
#include "usr/linux/mos_ticks.h"

// One scheduler thread: the uthread under test always runs on it.
KAV_UMT_TEST_ENV(1);

static_assert(MOS_DIAG_COUNTER__MALLOC_CAUSED_YIELD == 133);

namespace {

// A tick source under which time on one OS thread moves by a fixed number
// of ticks at every read, while every other thread sees the real ticks.
std::atomic<pthread_t> steppedThread_G{};
std::atomic<MosTicks_Cnt> stepTicks_G{0};
thread_local MosTicks_Cnt steppedNow_G = 1000;

// Adds the step before returning, so two successive reads on the stepped thread differ by exactly
// one step: with step 1 they give 1001, then 1002. The starting value does not matter, as only
// differences are measured.
MosTicks_Cnt steppedTick()
{
    if (pthread_equal(pthread_self(), steppedThread_G.load())) {
        steppedNow_G += stepTicks_G.load();
        return steppedNow_G;
    }
    return (MosTicks_Cnt)times(nullptr);
}

INT64 realRate()
{
    return sysconf(_SC_CLK_TCK);
}

const MosTicks_OsSource kSteppedSource = {steppedTick, realRate};

class MosUmtUtilsTest : public testing::Test {
protected:
    void TearDown() override
    {
        mosTicks_SetOsSource(nullptr);
        mosUmtUtilsLayer_Destroy();
    }

    // Fills size bytes with memset in a uthread while its thread's ticks move
    // by step per read; the number of yields it made.
    UINT32 yieldsOfMemset(UINT64 size, UINT64 timeoutMillis, UINT64 chunk, MosTicks_Cnt step)
    {
        std::vector<UINT8> block(size + 64, 0xEE);
        UINT32 yields = 0;
        UINT32 countedBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__MALLOC_CAUSED_YIELD);
        stepTicks_G = step;
        kavUmt_Run([&] {
            // The thread must be known before the source goes in, because steppedTick compares
            // every caller with it.
            steppedThread_G = pthread_self();
            mosTicks_SetOsSource(&kSteppedSource);
            UINT32 before = mosUmt_GetCurSuspendCnt();
            mosUmtUtils_MemSetGeneric(block.data(), 0x3C, size, timeoutMillis, chunk);
            yields = mosUmt_GetCurSuspendCnt() - before;
            mosTicks_SetOsSource(nullptr);
        });
        for (UINT64 i = 0; i < size; i++) {
            if (block[i] != 0x3C) {
                ADD_FAILURE() << "byte " << i << " not filled";
                // One report is enough; a block left unfilled would otherwise give up to 20
                // million failures.
                break;
            }
        }
        for (UINT64 i = size; i < size + 64; i++) {
            EXPECT_EQ(block[i], 0xEE) << "byte " << i << " past the end written";
        }
        // Every yield is counted.
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__MALLOC_CAUSED_YIELD) - countedBefore, yields);
        return yields;
    }
};

TEST_F(MosUmtUtilsTest, LargeBlockIsFilledInChunksYieldingOnlyWhenTimePassed)
{
    const UINT64 kMiB = 1024 * 1024;
    // Thresholds are given as multiples of one tick so that the yields hold at any tick rate. At
    // 100 ticks a second a tick is 10 ms: with a threshold of 20 ms the first 8 MiB chunk brings
    // 10 ms and no yield, the second brings 20 ms and one yield.
    const MosTicks_Cnt tickMillis = (MosTicks_Cnt)mosTicks_TicksToMillis(1);
    struct Case {
        const char *pName;
        UINT64 size, chunk;
        UINT64 timeoutMillis;
        MosTicks_Cnt step; // ticks per read on the filling thread
        UINT32 yields;
    } cases[] = {
        // 20 MiB in 8 MiB chunks: two chunks and a 4 MiB tail.
        {"time stands still", 20 * kMiB, 8 * kMiB, 10, 0, 0},
        {"each chunk takes the whole threshold", 20 * kMiB, 8 * kMiB, (UINT64)tickMillis, 1, 2},
        {"two chunks make the threshold", 20 * kMiB, 8 * kMiB, 2 * (UINT64)tickMillis, 1, 1},
        {"the tail does not count", 20 * kMiB, 8 * kMiB, 3 * (UINT64)tickMillis, 1, 0},
        {"below one chunk: filled at once", 1000, 1024, 0, 1, 0},
        {"exact chunks", 4 * kMiB, 1 * kMiB, (UINT64)tickMillis, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(yieldsOfMemset(c.size, c.timeoutMillis, c.chunk, c.step), c.yields);
    }
}

TEST_F(MosUmtUtilsTest, LayerKeepsThresholdsWithinTheirBounds)
{
    // Timeouts above 1000 are cut to 1000 and sizes below 1024 raised to 1024, so {5000, 10}
    // becomes {1000, 1024}. A timeout of 0 is valid and stays 0.
    struct Case {
        MosUmtUtils_InitParams params;
        UINT64 timeout, size;
    } cases[] = {
        {{10, 8388608}, 10, 8388608},
        {{5000, 10}, 1000, 1024},
        {{1000, 1024}, 1000, 1024},
        {{0, 1 << 20}, 0, 1 << 20},
    };
    EXPECT_EQ(mosUmtUtils_GetTimeoutInMilliSecondThreshold(), 10u);
    EXPECT_EQ(mosUmtUtils_GetSizeInBytesThreshold(), 8388608u);
    for (const Case &c : cases) {
        EXPECT_EQ(mosUmtUtilsLayer_Create(&c.params), MOS_RC__SUCCESS);
        EXPECT_EQ(mosUmtUtils_GetTimeoutInMilliSecondThreshold(), c.timeout);
        EXPECT_EQ(mosUmtUtils_GetSizeInBytesThreshold(), c.size);
        // No parameters keep what is set.
        EXPECT_EQ(mosUmtUtilsLayer_Create(nullptr), MOS_RC__SUCCESS);
        EXPECT_EQ(mosUmtUtils_GetSizeInBytesThreshold(), c.size);
    }
}

TEST_F(MosUmtUtilsTest, MemSetUsesTheLayerThresholds)
{
    // With a threshold of 0 every full chunk yields: 4196 bytes are four chunks of 1024 and a tail
    // of 100, and the tail adds no yield.
    MosUmtUtils_InitParams params = {0, 1024};
    mosUmtUtilsLayer_Create(&params);
    std::vector<UINT8> block(4096 + 100, 0);
    UINT32 yields = 0;
    stepTicks_G = 1;
    kavUmt_Run([&] {
        steppedThread_G = pthread_self();
        mosTicks_SetOsSource(&kSteppedSource);
        UINT32 before = mosUmt_GetCurSuspendCnt();
        mosUmtUtils_MemSet(block.data(), 0x11, 4096 + 100);
        yields = mosUmt_GetCurSuspendCnt() - before;
        mosTicks_SetOsSource(nullptr);
    });
    EXPECT_EQ(yields, 4u);
    EXPECT_EQ(std::vector<UINT8>(block.size(), 0x11), block);
}

TEST(MosUmtUtilsDeathTest, OnlyFromAUthreadAndNeverOnNull)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UINT8 byte = 0;
    // The pointer is valid here, so only the calling thread can be at fault; the next call runs in
    // a uthread, which leaves the null block as the cause.
    KAV_EXPECT_PANIC("ALWAYS_ASSERT", mosUmtUtils_MemSet(&byte, 0, 1));
    KAV_EXPECT_PANIC("pBlock != nullptr", kavUmt_Run([] { mosUmtUtils_MemSet(nullptr, 0, 1); }));
}

} // namespace
