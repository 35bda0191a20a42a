// Waiting for asynchronous disk I/O from user-mode threads: synchronous and
// bulk requests woken from the reaper, zero writes in pieces, timed requests
// that give up without leaving the kernel the caller's memory, the fault
// injection, and flushes that leave the scheduler thread free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/async_io_env.h"
#include "support/direct_io.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "usr/mos_async_io.h"
#include "usr/mos_blocking.h"

// Runs the blocking calls of the I/O layer on user-mode threads and checks their return codes,
// trace lines, reported ticks and the bytes that end up in memory and on disk. The fixture holds a
// KavTestAioKernel, a context and one 4 MiB file; a test steers the kernel object with its gate,
// failure and refusal switches, starts I/O through kavUmt_Run and then reads the record of submit
// calls. Stop has to open the gate before it takes down the file, the context and the layers in
// that order. InflightsOrWaiting returning to zero is the usual proof that a test left no request
// behind. The last test builds its own context without the fixture.
KAV_UMT_TEST_ENV(2);

namespace {

constexpr UINT32 kMiB = 1048576;
// Also serves as an offset: a read that starts here, at 4194304, lies wholly past the end and is
// how the tests get a request that fails on its own.
constexpr UINT32 kFileSize = 4 * kMiB;

// The flags and the null file handle record how far Start got. Stop goes by them, so it can run
// again in TearDown after a test has called it, and a test can restart the layers with other
// parameters.
class MosAsyncIOSyncTest : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        // Null parameters leave the fault injection off; the tests that want it call Stop and then
        // Start with their own.
        Start(nullptr);
    }
    // Removes a leftover file first, so the open creates a fresh one. The context gets 256 slots
    // and a single reaper, which makes it possible to hold back all completions at one gate.
    void Start(const MosAsyncIO_InitParams *pParams)
    {
        path_ = kavTest_TmpPath("aio_sync");
        std::filesystem::remove(path_);
        ASSERT_EQ(mosIOLayer_Init(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosAsyncIOLayer_Create(pParams), MOS_RC__SUCCESS);
        // Set only once both layers are up, because Stop destroys both on the strength of this one
        // flag.
        bLayers_ = true;
        ASSERT_EQ(mosAsyncIO_Create(&aio_, 256, 1, TRUE), MOS_RC__SUCCESS);
        bCreated_ = true;
        ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio_, &file_, path_.c_str(), 0, TRUE, FALSE), MOS_RC__SUCCESS);
        ASSERT_EQ(mosAsyncIO_ExtendAndReserveFile(&file_, kFileSize), MOS_RC__SUCCESS);
    }
    // The gate comes first so that a reaper which a test left held there can run again before the
    // file and the context it serves go away.
    void Stop()
    {
        kernel_.OpenGate();
        // Closing sets pFile back to null, so a second Stop skips this step.
        if (file_.pFile != nullptr) {
            mosAsyncIO_CloseFile(&file_);
        }
        if (bCreated_) {
            mosAsyncIO_Destroy(&aio_);
            bCreated_ = false;
        }
        if (bLayers_) {
            mosAsyncIOLayer_Destroy();
            mosIOLayer_Destroy();
            bLayers_ = false;
        }
        std::filesystem::remove(path_);
    }
    void TearDown() override { Stop(); }

    // The whole file as bytes, read with plain I/O.
    std::vector<unsigned char> FileBytes()
    {
        std::vector<unsigned char> data(kFileSize);
        FILE *pFile = fopen(path_.c_str(), "rb");
        // The vector starts out as zeros, so a short file would otherwise pass for zeroed data;
        // the count check catches that.
        EXPECT_EQ(fread(data.data(), 1, data.size(), pFile), data.size());
        fclose(pFile);
        return data;
    }
    // Fills the file with one byte value through the layer, from a uthread.
    void Fill(unsigned char value)
    {
        KavTestAlignedBuf buf(kFileSize);
        memset(buf.p, value, buf.size);
        // The whole 4 MiB goes out as one request, so a Fill adds one entry to the record of
        // kernel calls. The call returns only after the completion has run, so Fill must not be
        // used while the gate is closed.
        kavUmt_Run([&] { EXPECT_EQ(mosAsyncIO_DoIOSync(&file_, 0, buf.p, kFileSize, TRUE), MOS_RC__SUCCESS); });
    }
    UINT32 InflightsOrWaiting()
    {
        // A request is either with the kernel or queued for a slot, and only the sum of both
        // counts says that the file has nothing outstanding.
        return mosAsyncIOFile_InflightsNum(&file_) + mosAsyncIOFile_WaitersNum(&file_);
    }

    KavTestAioKernel kernel_; // first: the context is created while it lives
    std::string path_;
    bool bLayers_ = false;
    MosAsyncIO aio_;
    bool bCreated_ = false;
    MosAsyncIO_FileHandle file_ = {nullptr};
};

TEST_F(MosAsyncIOSyncTest, UthreadWritesAndReadsBackWithTheReaperWakingIt)
{
    KavTestAlignedBuf out(64 * 1024, 4);
    KavTestAlignedBuf in(64 * 1024);
    memset(in.p, 0, in.size);
    // No valid result is negative, so the later check for at least 0 proves that the call stored a
    // value.
    MosTicks_Cnt writeTicks = -1;
    kavUmt_Run([&] {
        EXPECT_EQ(mosAsyncIO_DoIOSyncEx(&file_, kMiB, out.p, (UINT32)out.size, TRUE, &writeTicks), MOS_RC__SUCCESS);
        EXPECT_EQ(mosAsyncIO_DoIOSync(&file_, kMiB, in.p, (UINT32)in.size, FALSE), MOS_RC__SUCCESS);
    });
    EXPECT_EQ(memcmp(in.p, out.p, in.size), 0);
    EXPECT_GE(writeTicks, 0);
    EXPECT_EQ(InflightsOrWaiting(), 0u);
}

TEST_F(MosAsyncIOSyncTest, BulkWaitsForAllAndReportsTheFirstFailure)
{
    KavTestAlignedBuf bufs(3 * 4096);
    // Differs from the 0x22 in the file, so a block that still holds 0x11 was not filled by its
    // read.
    memset(bufs.p, 0x11, bufs.size);
    Fill(0x22);
    MosAsyncIO_BulkReq bulk[3] = {};
    const UINT64 offsets[3] = {0, kFileSize, 8192}; // the second reads past the end
    for (int i = 0; i < 3; i++) {
        bulk[i].pFile = file_.pFile;
        bulk[i].offset = offsets[i];
        bulk[i].pBuf = bufs.p + i * 4096;
        bulk[i].size = 4096;
        bulk[i].bWrite = FALSE;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    std::string traces = kavTest_TracesOf([&] { kavUmt_Run([&] { rc = mosAsyncIO_DoIOSyncBulk(bulk, 3); }); });
    EXPECT_EQ(rc, MOS_RC__ERROR);
    // The trace counts from zero: bulk[1], the second request, at offset 4194304, is reported as
    // request 1 of 3.
    EXPECT_NE(traces.find("IO request 1 of 3 failed. offset: " + std::to_string(kFileSize) + " size: 4096 bWrite: 0"),
              std::string::npos)
        << traces;
    EXPECT_EQ(bufs.p[0], 0x22);
    EXPECT_EQ(bufs.p[2 * 4096], 0x22) << "the request after the failure completed too";
    EXPECT_EQ(InflightsOrWaiting(), 0u);
}

TEST_F(MosAsyncIOSyncTest, WriteZeroSyncZerosInPiecesAndStopsAtTheFirstFailedPiece)
{
    const UINT64 offset = 4096;
    // With offset 4096 the range splits into pieces of 1 MiB at 4096, 1 MiB at 1052672 and the
    // remaining 512 KiB at 2101248.
    const UINT64 size = 2 * kMiB + kMiB / 2;
    Fill(0xFF);
    kavUmt_Run([&] { EXPECT_EQ(mosAsyncIO_WriteZeroSync(&file_, offset, size, nullptr), MOS_RC__SUCCESS); });
    std::vector<unsigned char> data = FileBytes();
    for (UINT64 i = 0; i < kFileSize; i++) {
        // Bytes 4096 up to 2625535 must be zero; the first block and everything from 2625536 on
        // must keep 0xFF, which catches a last piece that is rounded up.
        ASSERT_EQ(data[i], i >= offset && i < offset + size ? 0 : 0xFF) << i;
    }

    // The first half has zeroed the range, so without a refill the untouched third piece could not
    // be told from a written one.
    Fill(0xFF);
    // Fails the completion of the middle piece, at 1052672. That leaves one piece before it that
    // must be written and one after it that must not be.
    kernel_.FailCompletionsAt({offset + kMiB});
    Mos_RC rc = MOS_RC__SUCCESS;
    std::string traces = kavTest_TracesOf([&] {
        kavUmt_Run([&] { rc = mosAsyncIO_WriteZeroSync(&file_, offset, size, nullptr); });
    });
    EXPECT_EQ(rc, MOS_RC__ERROR);
    EXPECT_NE(traces.find("mosAsyncIO_DoIOSync returned ERROR, offset = " + std::to_string(offset + kMiB) +
                          ", writeSize = 1048576"),
              std::string::npos)
        << traces;
    data = FileBytes();
    // Only the first and third pieces are looked at; what the failed one left on disk is not part
    // of the check.
    EXPECT_EQ(data[offset], 0);
    EXPECT_EQ(data[offset + 2 * kMiB], 0xFF) << "no piece after the failed one";
}

TEST_F(MosAsyncIOSyncTest, TimedReadThatGivesUpNeverWritesTheCallersBuffer)
{
    Fill(0x77);
    kernel_.CloseGate();
    // Go on only when the reaper is held at the gate; one still on its way there could run the
    // completion within the 100 ms.
    ASSERT_TRUE(kernel_.ReaperAtGate());
    KavTestAlignedBuf buf(8192);
    memset(buf.p, 0xEE, buf.size);
    Mos_RC rc = MOS_RC__SUCCESS;
    MosTicks_Cnt ticks = -1;
    std::string traces = kavTest_TracesOf([&] {
        kavUmt_Run([&] { rc = mosAsyncIO_DoIOTimedSync(&file_, 0, buf.p, 8192, FALSE, 100, &ticks); });
    });
    // Giving up on a request that is already in flight yields ERROR. TIMEOUT is what the zero
    // write below returns when its budget is gone before anything is submitted.
    EXPECT_EQ(rc, MOS_RC__ERROR);
    // The reported time is exactly the limit, not a measured duration.
    EXPECT_EQ(ticks, mosTicks_MillisToTicks(100));
    EXPECT_NE(traces.find("Time budget exceeded during IO to " + path_ + " (Give-up on inflight IO)"),
              std::string::npos)
        << traces;
    // The read completes later into the private buffer, which its
    // completion then frees.
    EXPECT_EQ(InflightsOrWaiting(), 1u);
    kernel_.OpenGate();
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return InflightsOrWaiting() == 0; }, 5000));
    // Compared only after the late completion has run, since a copy into the caller's memory could
    // not show any earlier.
    for (size_t i = 0; i < buf.size; i++) {
        ASSERT_EQ(buf.p[i], 0xEE) << i;
    }
}

TEST_F(MosAsyncIOSyncTest, TimedRequestsInTimeMoveTheDataThroughTheirOwnBuffer)
{
    KavTestAlignedBuf out(3 * 4096, 8);
    KavTestAlignedBuf in(3 * 4096);
    memset(in.p, 0, in.size);
    MosTicks_Cnt ticks = -1;
    Mos_RC failedRc = MOS_RC__SUCCESS;
    std::string traces = kavTest_TracesOf([&] {
        kavUmt_Run([&] {
            EXPECT_EQ(mosAsyncIO_DoIOTimedSync(&file_, 4096, out.p, (UINT32)out.size, TRUE, 5000, &ticks),
                      MOS_RC__SUCCESS);
            // Clearing the first block after the write has returned must not affect what is on
            // disk, so the read below still has to find nonzero data there.
            memset(out.p, 0, 4096); // the caller's buffer is its own again
            EXPECT_EQ(mosAsyncIO_DoIOTimedSync(&file_, 4096, in.p, (UINT32)in.size, FALSE, 5000, nullptr),
                      MOS_RC__SUCCESS);
            // Fails within its budget: the read starts at the end of the file, so the error stems
            // from the request's result and the trace speaks of a failed request, not of time.
            failedRc = mosAsyncIO_DoIOTimedSync(&file_, kFileSize, in.p, 4096, FALSE, 5000, nullptr);
        });
    });
    EXPECT_GE(ticks, 0);
    EXPECT_NE(in.p[0], 0);
    // Starts at the second block because the first one of out was cleared after the write.
    EXPECT_EQ(memcmp(in.p + 4096, out.p + 4096, 2 * 4096), 0);
    EXPECT_EQ(failedRc, MOS_RC__ERROR);
    EXPECT_NE(traces.find("IO request failed. offset: " + std::to_string(kFileSize) + " size: 4096 bWrite: 0"),
              std::string::npos)
        << traces;
}

TEST_F(MosAsyncIOSyncTest, TimedZeroWritesFollowTheirBudget)
{
    Fill(0xFF);
    struct Case {
        const char *pName;
        UINT64 limitMillis;
        Mos_RC rc;
        bool bZeroed;
    };
    const Case cases[] = {
        {"no limit", MOS_TICKS__NO_DEADLINE_BUDGET, MOS_RC__SUCCESS, true},
        {"ample", 10000, MOS_RC__SUCCESS, true},
        {"none left", 0, MOS_RC__TIMEOUT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        Fill(0xFF);
        // Taken after the Fill, whose own submission would otherwise count against the case that
        // must not reach the kernel.
        size_t callsBefore = kernel_.Calls().size();
        // Starts as ERROR, which none of the cases expects, so a result that was never stored
        // fails the comparison.
        Mos_RC rc = MOS_RC__ERROR;
        std::string traces = kavTest_TracesOf([&] {
            kavUmt_Run([&] { rc = mosAsyncIO_WriteZeroTimedSync(&file_, 0, 2 * kMiB + 4096, c.limitMillis, nullptr); });
        });
        EXPECT_EQ(rc, c.rc);
        std::vector<unsigned char> data = FileBytes();
        EXPECT_EQ(data[0] == 0, c.bZeroed);
        // The length of 2 MiB + 4096 needs a third, short piece. This is its first byte, and the
        // next check looks at the first byte behind it.
        EXPECT_EQ(data[2 * kMiB] == 0, c.bZeroed);
        EXPECT_EQ(data[2 * kMiB + 4096], 0xFF);
        if (!c.bZeroed) {
            EXPECT_EQ(kernel_.Calls().size(), callsBefore) << "no I/O without a budget";
            EXPECT_NE(traces.find("Time budget exceeded during IO to " + path_), std::string::npos) << traces;
        }
    }
}

TEST_F(MosAsyncIOSyncTest, TimedZeroWriteStopsAtAPieceThatGivesUp)
{
    Fill(0xFF);
    // Closed only after the Fill, which waits for its own completion and would hang behind a
    // closed gate.
    kernel_.CloseGate();
    ASSERT_TRUE(kernel_.ReaperAtGate());
    Mos_RC rc = MOS_RC__SUCCESS;
    std::string traces = kavTest_TracesOf([&] {
        kavUmt_Run([&] { rc = mosAsyncIO_WriteZeroTimedSync(&file_, 0, 3 * kMiB, 100, nullptr); });
    });
    // The piece at offset 0 uses up the 100 ms while its completion is held back; its error ends
    // the loop, so the pieces at 1 MiB and 2 MiB are never submitted.
    EXPECT_EQ(rc, MOS_RC__ERROR);
    EXPECT_NE(traces.find("mosAsyncIO_DoIOTimedSync returned ERROR, offset = 0, writeSize = 1048576"),
              std::string::npos)
        << traces;
    EXPECT_EQ(kernel_.Calls().size(), 2u) << "the fill and the first piece only";
    // The abandoned piece is still in flight, so let its completion run and wait for the counts to
    // drop before the fixture is torn down.
    kernel_.OpenGate();
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return InflightsOrWaiting() == 0; }, 5000));
}

TEST_F(MosAsyncIOSyncTest, FaultInjectionRefusesEveryRequestAfterTheGoodOnes)
{
    // The injection parameters are handed over when the layer is created, so the one from SetUp
    // has to go first.
    Stop();
    // Injection on, three requests let through, then a wait of 100 before each refusal.
    const MosAsyncIO_InitParams params = {TRUE, 3, 100};
    Start(&params);
    KavTestAlignedBuf buf(4096);
    std::vector<Mos_RC> results;
    MosTicks_Cnt timedTicks = -1;
    kavUmt_Run([&] {
        for (int i = 0; i < 4; i++) {
            results.push_back(mosAsyncIO_DoIOSync(&file_, 0, buf.p, 4096, FALSE));
        }
        results.push_back(mosAsyncIO_DoIOTimedSync(&file_, 0, buf.p, 4096, FALSE, 2000, &timedTicks));
        results.push_back(mosAsyncIO_DoIOSync(&file_, 0, buf.p, 4096, FALSE));
    });
    // Requests one to three pass and the fourth is refused. The same refusal reads as TIMEOUT from
    // the plain call and as ERROR from the timed one, and it goes on for the sixth.
    EXPECT_EQ(results, (std::vector<Mos_RC>{MOS_RC__SUCCESS, MOS_RC__SUCCESS, MOS_RC__SUCCESS, MOS_RC__TIMEOUT,
                                            MOS_RC__ERROR, MOS_RC__TIMEOUT}));
    EXPECT_EQ(timedTicks, mosTicks_MillisToTicks(2000)) << "a refused timed request reports its limit";
    // The kernel object outlives the restart and neither start submits requests, so the record
    // holds just the three that were let through.
    EXPECT_EQ(kernel_.Calls().size(), 3u) << "refused requests reach no kernel";
}

TEST_F(MosAsyncIOSyncTest, FaultInjectionWithoutAWaitFailsAtOnce)
{
    Stop();
    // With no good requests the very first one is refused, and a wait of 0 means without delay.
    const MosAsyncIO_InitParams params = {TRUE, 0, 0};
    Start(&params);
    KavTestAlignedBuf buf(4096);
    Mos_RC rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] { rc = mosAsyncIO_DoIOSync(&file_, 0, buf.p, 4096, FALSE); });
    EXPECT_EQ(rc, MOS_RC__TIMEOUT);
    EXPECT_TRUE(kernel_.Calls().empty());
}

// A bulk of size 4 KiB reads at blocks 0, 1, ... from one uthread, every
// request its own.
Mos_RC ReadBulk(MosAsyncIO_File *pFile, UINT32 size, KavTestAlignedBuf *pBufs)
{
    std::vector<MosAsyncIO_BulkReq> bulk(size);
    // File offset and buffer offset advance together, so block 3 goes from file offset 12288 to
    // buffer offset 12288 and the caller can check the buffer by position.
    for (UINT32 i = 0; i < size; i++) {
        bulk[i].pFile = pFile;
        bulk[i].offset = (UINT64)i * 4096;
        bulk[i].pBuf = pBufs->p + (size_t)i * 4096;
        bulk[i].size = 4096;
        bulk[i].bWrite = FALSE;
    }
    Mos_RC rc = MOS_RC__ERROR;
    kavUmt_Run([&] { rc = mosAsyncIO_DoIOSyncBulk(bulk.data(), size); });
    return rc;
}

// The requests a uthread issues and then waits for reach the kernel
// together once its pool thread has nothing else to run: in one call, or
// in calls of a full batch each, on the pool thread.
TEST_F(MosAsyncIOSyncTest, RequestsIssuedBeforeTheWaitGoToTheKernelInOneCall)
{
    // The call sizes are listed in order, so a case fixes both how many kernel calls a bulk takes
    // and how the requests are spread over them.
    struct Case {
        UINT32 bulk;
        std::vector<size_t> callSizes;
    };
    const Case cases[] = {{1, {1}}, {8, {8}}, {MOS_ASYNC_IO__MAX_EVT_ON_STACK, {MOS_ASYNC_IO__MAX_EVT_ON_STACK}},
                          {MOS_ASYNC_IO__MAX_EVT_ON_STACK + 5, {MOS_ASYNC_IO__MAX_EVT_ON_STACK, 5}}};
    Fill(0x33);
    for (const Case &c : cases) {
        KavTestAlignedBuf bufs((size_t)c.bulk * 4096);
        memset(bufs.p, 0, bufs.size);
        // The record keeps growing over the cases; this index cuts off the Fill and the earlier
        // bulks.
        const size_t before = kernel_.Calls().size();
        ASSERT_EQ(ReadBulk(file_.pFile, c.bulk, &bufs), MOS_RC__SUCCESS) << "bulk " << c.bulk;
        const std::vector<KavTestAioSubmitCall> calls = kernel_.Calls();
        std::vector<size_t> sizes;
        // Runs on across calls, so the order is checked over the batch boundary too: the second
        // call of the largest case must start at block MOS_ASYNC_IO__MAX_EVT_ON_STACK.
        UINT64 next = 0;
        for (size_t i = before; i < calls.size(); i++) {
            sizes.push_back(calls[i].offsets.size());
            // A match at position 0 means that the thread name begins with umt, so a pool thread
            // made the call and not the reaper.
            EXPECT_EQ(kavTest_ThreadName(calls[i].tid).rfind("umt", 0), 0u)
                << "bulk " << c.bulk << ": submitted by " << kavTest_ThreadName(calls[i].tid);
            for (UINT64 offset : calls[i].offsets) {
                EXPECT_EQ(offset, next * 4096) << "bulk " << c.bulk << ": out of order";
                next++;
            }
        }
        EXPECT_EQ(sizes, c.callSizes) << "bulk " << c.bulk;
        EXPECT_EQ(bufs.p[0], 0x33);
        EXPECT_EQ(bufs.p[bufs.size - 1], 0x33) << "bulk " << c.bulk;
        EXPECT_EQ(InflightsOrWaiting(), 0u);
    }
}

// A gathered call the kernel refuses for lack of resources leaves its
// requests waiting for a slot; the reaper submits them and the waiter wakes.
TEST_F(MosAsyncIOSyncTest, GatheredRequestsTheKernelRefusesAreSubmittedLaterByTheReaper)
{
    Fill(0x44);
    KavTestAlignedBuf bufs(6 * 4096);
    memset(bufs.p, 0, bufs.size);
    // Armed after the Fill, whose submission would otherwise use up the single refusal.
    kernel_.RefuseWithEagain(1);
    const size_t before = kernel_.Calls().size();
    ASSERT_EQ(ReadBulk(file_.pFile, 6, &bufs), MOS_RC__SUCCESS);
    const std::vector<KavTestAioSubmitCall> calls = kernel_.Calls();
    ASSERT_GT(calls.size(), before);
    // Looks at the last call only, so it does not matter whether the refused attempt has an entry
    // of its own. All six requests must arrive in that one call.
    EXPECT_EQ(kavTest_ThreadName(calls.back().tid), "asyncio_reaper");
    EXPECT_EQ(calls.back().offsets.size(), 6u);
    for (size_t i = 0; i < bufs.size; i += 4096) {
        EXPECT_EQ(bufs.p[i], 0x44) << "block " << i / 4096;
    }
    EXPECT_EQ(InflightsOrWaiting(), 0u);
}

int waitForLatch(void *pContext)
{
    std::atomic<bool> *pLatch = static_cast<std::atomic<bool> *>(pContext);
    // Polls about once a millisecond and gives up after 5000 rounds, so a test that fails before
    // it sets the latch does not block the pool thread for good.
    for (int i = 0; i < 5000 && !pLatch->load(); i++) {
        usleep(1000);
    }
    return 0;
}

TEST_F(MosAsyncIOSyncTest, FlushFromAUthreadWaitsOnTheBlockingPool)
{
    // Keep the pool's one thread busy: a flush that goes through it queues.
    std::atomic<bool> latch(false);
    MosBlocking_Req busy = {};
    busy.workFunc = waitForLatch;
    busy.pContext = &latch;
    ASSERT_EQ(mosBlocking_SubmitWait(nullptr, &busy), MOS_RC__PENDING);
    std::atomic<bool> flushed(false);
    Mos_RC rc = MOS_RC__ERROR;
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] {
        rc = mosAsyncIO_Flush(&file_);
        flushed = true;
    });
    // The one waiter is the flush, queued behind busy; until the latch is set it cannot have
    // finished.
    EXPECT_TRUE(kavUmt_WaitUntil([] { return mosBlocking_GetNumWaiters(nullptr) == 1; }, 5000));
    EXPECT_FALSE(flushed.load());
    latch = true;
    // With one pool thread the flush runs after waitForLatch has returned, so this join also
    // outlasts that function's use of the latch on this stack.
    kavUmt_Join(hUmt);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
}

} // namespace

// With the kernel's own calls a waiter runs the completions that are ready
// when it has submitted, its own and others', and gives their slots on: a
// context of two slots, many uthreads whose requests queue for them, reads
// of unwritten space that complete within their submission.
TEST(MosAsyncIOSyncNativeTest, WaitersRunReadyCompletionsAndPassTheirSlotsOn)
{
    KAV_SKIP_WITHOUT_DIRECT_IO();
    const std::string path = kavTest_TmpPath("aio_sync_native");
    std::filesystem::remove(path);
    ASSERT_EQ(mosIOLayer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosAsyncIOLayer_Create(nullptr), MOS_RC__SUCCESS);
    MosAsyncIO aio;
    // Two slots and one reaper against eight uthreads, so requests keep having to queue.
    ASSERT_EQ(mosAsyncIO_Create(&aio, 2, 1, TRUE), MOS_RC__SUCCESS);
    MosAsyncIO_FileHandle file = {nullptr};
    ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio, &file, path.c_str(), 0, TRUE, FALSE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosAsyncIO_ExtendAndReserveFile(&file, kFileSize), MOS_RC__SUCCESS);

    constexpr UINT32 kUthreads = 8;
    constexpr UINT32 kRounds = 100;
    constexpr UINT32 kBlock = 4096;
    std::atomic<UINT32> failures{0};
    std::vector<HMosUmt_UThread> umts;
    for (UINT32 u = 0; u < kUthreads; u++) {
        // The index is captured by value because the loop goes on changing u while the uthreads
        // run.
        umts.push_back(kavUmt_Spawn([&, u] {
            KavTestAlignedBuf out(kBlock);
            KavTestAlignedBuf in(kBlock);
            // Rounds 64 to 99 come back to the blocks of rounds 0 to 35. For u = 3 and r = 65 the
            // block is 1 * 8 + 3 = 11, the same as in round 1.
            for (UINT32 r = 0; r < kRounds; r++) {
                // Each uthread owns every kUthreads-th block: unwritten ones
                // read as zeros, written ones read back what was written.
                const UINT64 offset = ((UINT64)(r % 64) * kUthreads + u) * kBlock;
                memset(in.p, 0xEE, kBlock);
                // Writes stay within blocks 0 to 511, as 63 * 8 + 7 = 511. Adding 512 moves this
                // read to the upper half of the 1024 blocks, which is reserved but never written
                // and must read as zeros.
                if (mosAsyncIO_DoIOSync(&file, offset + 512 * kBlock, in.p, kBlock, FALSE) != MOS_RC__SUCCESS ||
                    in.p[0] != 0 || in.p[kBlock - 1] != 0) {
                    failures++;
                }
                memset(out.p, (int)(u + 1), kBlock);
                // The round number in the first byte tells a rewritten block from its older
                // content; the rest, u + 1, is never zero and differs between uthreads.
                out.p[0] = (unsigned char)r;
                if (mosAsyncIO_DoIOSync(&file, offset, out.p, kBlock, TRUE) != MOS_RC__SUCCESS ||
                    mosAsyncIO_DoIOSync(&file, offset, in.p, kBlock, FALSE) != MOS_RC__SUCCESS ||
                    memcmp(in.p, out.p, kBlock) != 0) {
                    failures++;
                }
            }
        }));
    }
    for (HMosUmt_UThread h : umts) {
        kavUmt_Join(h);
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file) + mosAsyncIOFile_WaitersNum(&file), 0u);
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio), 0u);
    // The slot count of the context gets up to five seconds to drop, while the file's counts must
    // be zero as soon as the uthreads are joined.
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return __atomic_load_n(&aio.inflights, __ATOMIC_ACQUIRE) == 0; }, 5000));

    // The file goes before its context and the context before the layers, the reverse of how they
    // were set up.
    mosAsyncIO_CloseFile(&file);
    mosAsyncIO_Destroy(&aio);
    mosAsyncIOLayer_Destroy();
    mosIOLayer_Destroy();
    std::filesystem::remove(path);
}
