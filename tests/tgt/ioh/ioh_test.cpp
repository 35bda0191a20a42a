/*
 * Checks the I/O handler's bookkeeping on its own, with no comb, device or partner behind it. The
 * handler sorts I/Os by size and latency, counts them by type, tracks a quiesce generation and
 * knows whether a flush covered the I/Os before it. Most tests share a fixture that registers the
 * handler's object type and then sets up a fresh handler, so counts start at zero; some read the
 * counters through the debug query, others straight from the handler. The wait-limit test swaps
 * the process's tick source and configuration and has to put both back.
 */
#include "ioh/ioh.h"
#include "ioh/ioh_road.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net_msg_types.h"
#include "probo/probo_exports.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_ticks.h"

KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ);

namespace {

class IohTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The type is registered before the handler that is set up with it, and TearDown goes the
        // other way round. The query callback and record size given here are what the tests read
        // the counters through.
        mosObjType_RegObjType(&objType, ioh_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_IOH, sizeof(IohQuery));
        ioh_Init(&ioh, &objType);
    }
    void TearDown() override
    {
        ioh_Destroy(&ioh);
        mosObjType_UnregObjType(&objType);
    }

    MosObj_Type objType;
    Ioh ioh;
};

TEST(IohClassTest, SizeClassesAndLatencyBuckets)
{
    const struct {
        UINT32 sizeInLbs;
        // Classes double in width from 8 LB: 12 LB falls in 8 to 15, class 0, and 1024 to 2047 is
        // class 7. Class 8 holds exactly 2048, a whole tooth; anything smaller than 8 or larger
        // than 2048 gives -1.
        INT32 sizeClass;
    } sizes[] = {{0, -1}, {7, -1}, {8, 0}, {12, 0}, {15, 0}, {16, 1}, {1024, 7}, {2047, 7}, {2048, 8}, {2049, -1},
                 {4096, -1}};
    for (const auto &c : sizes) {
        EXPECT_EQ(ioh_SizeClass(c.sizeInLbs), c.sizeClass) << c.sizeInLbs;
    }
    const struct {
        UINT32 micros;
        // Bucket 0 ends at 127 microseconds and each later one starts at a power of two: 128 opens
        // bucket 1, 256 bucket 2. Bucket 11 has no upper end, so the largest value lands there
        // too.
        UINT32 bucket;
    } lats[] = {{1, 0}, {127, 0}, {128, 1}, {255, 1}, {256, 2}, {131071, 10}, {131072, 11}, {0xFFFFFFFF, 11}};
    for (const auto &c : lats) {
        EXPECT_EQ(ioh_LatBucket(c.micros), c.bucket) << c.micros;
    }
}

TEST_F(IohTest, IosOutsideTheSizeClassesCountOnlyAsSmallAndInTotal)
{
    ioh_UpdateStats(&ioh, 7, TGT_MSG_TYPE__IO_WRITE_PRI, TRUE, TRUE, 0);
    ioh_UpdateStats(&ioh, 4096, TGT_MSG_TYPE__IO_WRITE_PRI, TRUE, TRUE, 0);
    ioh_UpdateStats(&ioh, 8, TGT_MSG_TYPE__IO_READ_SEC, FALSE, FALSE, 0);
    ioh_UpdateStats(&ioh, 2048, TGT_MSG_TYPE__TRIM_PRI, TRUE, TRUE, 0);
    ioh_UpdateStats(&ioh, 12, TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, TRUE, TRUE, 0);

    const IohQuery q = kavTest_QueryObj<IohQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_IOH, 0);
    // The 7 LB and the 4096 LB writes both count as small, although one is too large. They add to
    // the total but not to writeCountPri, which stays 0.
    EXPECT_EQ(q.smallIosCount, 2u);
    EXPECT_EQ(q.totalInLbs, 7u + 4096 + 8 + 2048 + 12);
    EXPECT_EQ(q.writeCountPri, 0u);
    // The 8 LB read and the 12 LB test-and-set share class 0: reads and writes use the same size
    // counters.
    EXPECT_EQ(q.ioCount[0], 2u);
    EXPECT_EQ(q.ioCount[8], 1u);
    EXPECT_EQ(q.readCountSec, 1u);
    EXPECT_EQ(q.trimCountPri, 1u);
    EXPECT_EQ(q.writeTestAndSetCountPri, 1u);
}

TEST_F(IohTest, EveryTypeCountsInItsOwnCounter)
{
    // Byte offsets in the debug-query record as its readers decode it, so
    // that a type routed to the wrong counter or a counter moved within the
    // record both show.
    const struct {
        UINT32 type;
        BOOL bWrite;
        BOOL bPrimary;
        size_t offset;
    } rows[] = {
        {TGT_MSG_TYPE__IO_WRITE_PRI, TRUE, TRUE, 72},
        {TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, TRUE, TRUE, 76},
        {TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, TRUE, TRUE, 80},
        {TGT_MSG_TYPE__TRIM_PRI, TRUE, TRUE, 84},
        {TGT_MSG_TYPE__IO_READ_PRI, FALSE, TRUE, 88},
        {TGT_MSG_TYPE__IO_WRITE_SEC, TRUE, FALSE, 92},
        {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, TRUE, FALSE, 96},
        {TGT_MSG_TYPE__TRIM_SEC, TRUE, FALSE, 100},
        {TGT_MSG_TYPE__IO_READ_SEC, FALSE, FALSE, 104},
    };
    // Row k is counted k times, from 1 for the first to 9 for the last, so two swapped counters
    // cannot both show the right number.
    UINT32 n = 1;
    for (const auto &row : rows) {
        for (UINT32 i = 0; i < n; i++) {
            ioh_UpdateStats(&ioh, 8, row.type, row.bWrite, row.bPrimary, 0);
        }
        n++;
    }
    const IohQuery q = kavTest_QueryObj<IohQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_IOH, 0);
    const UINT8 *pBytes = reinterpret_cast<const UINT8 *>(&q);
    n = 1;
    for (const auto &row : rows) {
        UINT32 count = 0;
        memcpy(&count, pBytes + row.offset, sizeof(count));
        EXPECT_EQ(count, n) << row.type;
        n++;
    }
}

TEST_F(IohTest, LatenciesGoToTheHistogramOfTheirDirection)
{
    // A latency other than 0 goes to a histogram, chosen by the direction flag: 127 to read bucket
    // 0, 131072 to write bucket 11.
    ioh_UpdateStats(&ioh, 8, TGT_MSG_TYPE__IO_READ_PRI, FALSE, TRUE, 127);
    ioh_UpdateStats(&ioh, 8, TGT_MSG_TYPE__IO_WRITE_PRI, TRUE, TRUE, 131072);
    ioh_UpdateReadCacheStats(&ioh, 128);
    EXPECT_EQ(ioh.query.ioLatRead[0], 1u);
    EXPECT_EQ(ioh.query.ioLatWrite[11], 1u);
    EXPECT_EQ(ioh.query.ioLatReadCache[1], 1u);
    EXPECT_EQ(ioh.query.readCountPri, 0u); // a latency is not an I/O
    EXPECT_EQ(ioh.query.totalInLbs, 0u);
}

TEST_F(IohTest, TypeCountedWithTheWrongDirectionIsABrokenInvariant)
{
    // The direction passed in has to agree with the message type, and the type has to be one that
    // moves data; either mismatch panics instead of being counted.
    KAV_EXPECT_PANIC("wrong direction", ioh_UpdateStats(&ioh, 8, TGT_MSG_TYPE__IO_WRITE_PRI, FALSE, TRUE, 0));
    KAV_EXPECT_PANIC("not a data-path I/O type", ioh_UpdateStats(&ioh, 8, TGT_MSG_TYPE__GET_VER, TRUE, TRUE, 0));
}

TEST_F(IohTest, QuiesceGenerations)
{
    ioh_UpdateQuiesce(&ioh, 4, FALSE);
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 5), MOS_RC__SUCCESS);
    EXPECT_TRUE(ioh_IsQuiesced(&ioh));
    // Repeating the start with the current generation succeeds while quiesced, so a resent request
    // does no harm; an older one is refused. A stop with an older generation is refused too and
    // leaves the handler quiesced.
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 5), MOS_RC__SUCCESS);
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 3), MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_EQ(ioh_StopQuiesce(&ioh, 4), MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_TRUE(ioh_IsQuiesced(&ioh));
    EXPECT_EQ(ioh_StopQuiesce(&ioh, 5), MOS_RC__SUCCESS);
    EXPECT_FALSE(ioh_IsQuiesced(&ioh));
    EXPECT_EQ(ioh_StopQuiesce(&ioh, 5), MOS_RC__SUCCESS);
    // The same generation again while not quiesced is not newer.
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 5), MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_EQ(ioh_GetQuiesceGenNum(&ioh), 5u);
}

TEST_F(IohTest, QuiesceGenerationIsNewerAcrossTheWrap)
{
    ioh_UpdateQuiesce(&ioh, 0xFFFFFFF0u, FALSE);
    // Newer is judged by distance, not by size: from 0xFFFFFFF0 to 3 is 19 steps forward, while
    // from 3 to 0xFFFFFFF8 is 11 steps back.
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 3), MOS_RC__SUCCESS);
    EXPECT_EQ(ioh_GetQuiesceGenNum(&ioh), 3u);
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 0xFFFFFFF8u), MOS_RC__WRONG_QUIESCE_GEN);
    ioh_UpdateQuiesce(&ioh, 0x7FFFFFFFu, FALSE);
    // One step forward, though a signed comparison of the two values would call 0x80000000 the
    // older.
    EXPECT_EQ(ioh_StartQuiesce(&ioh, 0x80000000u), MOS_RC__SUCCESS);
}

TEST_F(IohTest, FlushDuringWhichAnIoStartedIsNotFlushed)
{
    EXPECT_FALSE(ioh_QueryIsQuietAndFlushed(&ioh)); // never flushed
    ioh_UpdateFlushInfoStartFlush(&ioh);
    ioh_UpdateFlushInfoEndFlush(&ioh);
    EXPECT_TRUE(ioh_QueryIsQuietAndFlushed(&ioh));

    ioh_UpdateFlushInfoStartFlush(&ioh);
    // This I/O starts and ends inside the flush. The flush may have missed its data, so the
    // handler is not flushed even though nothing is in flight.
    ioh_UpdateFlushInfoStartQuery(&ioh);
    ioh_UpdateFlushInfoEndQuery(&ioh);
    ioh_UpdateFlushInfoEndFlush(&ioh);
    EXPECT_FALSE(ioh_QueryIsQuietAndFlushed(&ioh));

    ioh_UpdateFlushInfoStartQuery(&ioh); // in flight across the next flush
    ioh_UpdateFlushInfoStartFlush(&ioh);
    ioh_UpdateFlushInfoEndFlush(&ioh);
    EXPECT_FALSE(ioh_QueryIsQuietAndFlushed(&ioh));
    // The I/O began before the flush, so once it ends the flush counts again; until then it was
    // the I/O in flight that kept the answer false.
    ioh_UpdateFlushInfoEndQuery(&ioh);
    EXPECT_TRUE(ioh_QueryIsQuietAndFlushed(&ioh));
}

MosTicks_Cnt fakeNow_G = 0;
MosTicks_Cnt FakeTick()
{
    return fakeNow_G;
}
INT64 MillisecondRate()
{
    // At 1000 ticks a second one tick is one millisecond, so the tick values below read as
    // milliseconds.
    return 1000;
}

// The wait limit counts from the request's arrival and allows exactly the
// threshold; the check can be switched off.
TEST(IohWaitLimitTest, AnIoMayWaitExactlyTheThresholdForItsLock)
{
    // Static, so the source outlives any use of the pointer handed over on the next line.
    static const MosTicks_OsSource kFake = {FakeTick, MillisecondRate};
    mosTicks_SetOsSource(&kFake);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    const TgtConfParam saved = tgtInitParam_G;
    tgtInitParam_G.bElockTimeCheck = TRUE;
    tgtInitParam_G.bElockTimeThresh = 15000;
    const MosTicks_Cnt start = 7000;
    const struct {
        MosTicks_Cnt now;
        // With arrival at 7000 and a limit of 15000, tick 22000 still passes and 22001 is one too
        // many. The same 22001 passes with the check off.
        BOOL bCheck;
        BOOL bExceeded;
    } cases[] = {
        {start, TRUE, FALSE},         {start + 15000, TRUE, FALSE}, {start + 15001, TRUE, TRUE},
        {start + 15001, FALSE, FALSE}, {start + 120000, TRUE, TRUE},
    };
    for (const auto &c : cases) {
        fakeNow_G = c.now;
        tgtInitParam_G.bElockTimeCheck = c.bCheck;
        EXPECT_EQ(ioh_IsTimeExceededUpToElock(start, 0x1, 0), c.bExceeded) << c.now - start << " ms";
    }
    tgtInitParam_G = saved;
    // The real clock is put back and the tick layer set up again, since later tests in this
    // process use it.
    mosTicks_SetOsSource(nullptr);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
}

} // namespace
