// Admission, submission and reaping, driven through a wrapper around the
// kernel's calls: it passes requests on to the real kernel but can refuse a
// submission with EAGAIN, accept only part of a batch, fail a completion, and
// hold the reaper before it collects events so that a test sees the state
// between two turns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mos_diag_counters.h"
#include "support/async_io_env.h"
#include "support/direct_io.h"
#include "support/fake_ticks_scope.h"
#include "support/panic_expect.h"
#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "usr/mos_async_io.h"

namespace {

// Length of every read and distance between their offsets, so an offset in a recorded submission
// names its request: 8192 is request 2.
constexpr UINT32 kBlock = 4096;

// Runs one context with one reaper and one file. A typical test closes the gate, waits until the
// reaper stands there, queues reads and then lets a chosen number of completions through with
// Step, so counters can be checked while nothing moves. Buffer, file and request array each hold
// 256 blocks, which bounds the block numbers a test may pass to Reads.
class MosAsyncIOKernelTest : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        path_ = kavTest_TmpPath("aio_os");
        std::filesystem::remove(path_);
        buf_.emplace(256 * kBlock, 5);
    }
    void TearDown() override
    {
        // The gate opens first: a reaper still held there after a failed assertion could not
        // collect the completions that closing and destroying depend on.
        wrap_.OpenGate();
        // A test that closed the file itself left pFile null, so the file is not closed twice. The
        // file goes before the context it was opened on.
        if (file_.pFile != nullptr) {
            mosAsyncIO_CloseFile(&file_);
        }
        if (bCreated_) {
            mosAsyncIO_Destroy(&aio_);
        }
        std::filesystem::remove(path_);
    }
    // A fileLimit of 0 selects the default, which the first test shows to be 100 requests in
    // flight. With bNative FALSE, submissions go through a submitter thread of the file instead of
    // the caller.
    void Start(UINT32 maxReq, UINT32 fileLimit, BOOL bNative = TRUE)
    {
        ASSERT_EQ(mosAsyncIO_Create(&aio_, maxReq, 1, bNative), MOS_RC__SUCCESS);
        // Set before the file is opened, so that TearDown destroys the context even when opening
        // or extending the file fails.
        bCreated_ = true;
        ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio_, &file_, path_.c_str(), fileLimit, TRUE, FALSE), MOS_RC__SUCCESS);
        ASSERT_EQ(mosAsyncIO_ExtendAndReserveFile(&file_, 256 * kBlock), MOS_RC__SUCCESS);
    }
    // Reads of blocks first .. first + num - 1, block i into request i.
    void Reads(UINT32 first, UINT32 num)
    {
        for (UINT32 i = first; i < first + num; i++) {
            kavTest_AioStart(&reqs_[i], &done_, &file_, buf_->p + i * kBlock, (UINT64)i * kBlock, kBlock, false);
        }
    }
    std::vector<UINT64> Blocks(std::initializer_list<UINT32> blocks)
    {
        std::vector<UINT64> offsets;
        for (UINT32 b : blocks) {
            offsets.push_back((UINT64)b * kBlock);
        }
        return offsets;
    }
    MosAsyncIO_Query ContextQuery()
    {
        return kavTest_QueryObj<MosAsyncIO_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO, 0);
    }

    KavTestAioLayers layers_; // first: the context stands on it
    KavTestAioKernel wrap_; // the kernel calls of contexts created while it lives
    std::string path_;
    std::optional<KavTestAlignedBuf> buf_;
    MosAsyncIO aio_;
    bool bCreated_ = false;
    MosAsyncIO_FileHandle file_ = {nullptr};
    KavTestAioReq reqs_[256];
    KavTestAioDone done_;
};

TEST_F(MosAsyncIOKernelTest, FileAdmitsItsLimitAndTheReaperSubmitsTheNextOnACompletion)
{
    // The context has room for 1000, so the file's limit alone holds back the last of the 101
    // reads.
    Start(1000, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 101);
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 100u);
    EXPECT_EQ(mosAsyncIOFile_WaitersNum(&file_), 1u);
    EXPECT_EQ(wrap_.Calls().size(), 100u) << "the first hundred go in one by one from the caller";
    for (const KavTestAioSubmitCall &call : wrap_.Calls()) {
        EXPECT_EQ(call.tid, gettid());
    }

    // One completion frees one file slot, and the reaper itself uses it for block 100.
    ASSERT_TRUE(wrap_.Step(1));
    std::vector<KavTestAioSubmitCall> calls = wrap_.Calls();
    ASSERT_EQ(calls.size(), 101u);
    EXPECT_EQ(calls[100].offsets, Blocks({100}));
    EXPECT_EQ(kavTest_ThreadName(calls[100].tid), "asyncio_reaper");
    EXPECT_EQ(mosAsyncIOFile_WaitersNum(&file_), 0u);

    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(101));
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 0u);
}

TEST_F(MosAsyncIOKernelTest, FullContextQueuesInOrderAndDispatchesInBatchesAfterCompletions)
{
    // Here the context is the bottleneck: of 30 reads 4 enter the kernel and 26 wait, while the
    // file's limit of 100 is never reached.
    Start(4, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    UINT32 throttledBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST);
    Reads(0, 30);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST), throttledBefore + 26)
        << "once per request that waits for the context";
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 26u);
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 30u) << "waiting requests keep their file slots";
    MosAsyncIO_Query query = ContextQuery();
    EXPECT_EQ(query.inflights, 4u);
    EXPECT_EQ(query.waiters, 26u);

    // Four completions free four context slots: the next four go in one
    // batch, oldest first.
    ASSERT_TRUE(wrap_.Step(4));
    std::vector<KavTestAioSubmitCall> calls = wrap_.Calls();
    // Four single submissions by the caller and one batch by the reaper.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4].offsets, Blocks({4, 5, 6, 7}));
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 22u);

    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(30));
    // The batches after the gate opens may have any size, so the offsets of all calls are joined
    // and only their order is compared.
    std::vector<UINT64> order;
    for (const KavTestAioSubmitCall &call : wrap_.Calls()) {
        order.insert(order.end(), call.offsets.begin(), call.offsets.end());
    }
    std::vector<UINT64> expected;
    for (UINT32 i = 0; i < 30; i++) {
        expected.push_back((UINT64)i * kBlock);
    }
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(kavTest_AioEventually([&] { return ContextQuery().inflights == 0; }))
        << "the slots of the last completions go back at the reaper's next turn";
}

TEST_F(MosAsyncIOKernelTest, BatchRefusedWithEagainReturnsToTheHeadInOrder)
{
    Start(4, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 12);
    // Armed after the reads, so the refusal hits the reaper's batch and not one of the caller's
    // four submissions.
    wrap_.RefuseWithEagain(1);
    UINT32 throttledBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST);
    ASSERT_TRUE(wrap_.Step(4));
    // Blocks 4..7 were offered and refused; they wait ahead of 8..11.
    EXPECT_EQ(wrap_.Calls().back().offsets, Blocks({4, 5, 6, 7}));
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 8u);
    MosAsyncIO_Query query = ContextQuery();
    EXPECT_EQ(query.krnLowRsrc, 1u);
    EXPECT_EQ(query.inflights, 0u) << "the refused requests gave their context slots back";
    // A refused batch counts once, not once for each of its four requests.
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST), throttledBefore + 1);
    // The context has four free slots now, yet the new request must queue behind the eight
    // waiters. If it went straight in, it would overtake blocks 4 to 11.
    Reads(12, 1);
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 9u);

    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(13));
    std::vector<KavTestAioSubmitCall> calls = wrap_.Calls();
    // Four submissions by the caller, the refused batch and its retry make six; blocks 8 to 12
    // follow in one or more further calls.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[5].offsets, Blocks({4, 5, 6, 7}));
    std::vector<UINT64> rest;
    for (size_t i = 6; i < calls.size(); i++) {
        rest.insert(rest.end(), calls[i].offsets.begin(), calls[i].offsets.end());
    }
    EXPECT_EQ(rest, Blocks({8, 9, 10, 11, 12}));
}

TEST_F(MosAsyncIOKernelTest, PartialAcceptanceResubmitsTheRestAtOnceInOrder)
{
    Start(4, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 12);
    // The kernel takes blocks 4 and 5 of the next batch and leaves 6 and 7, which must be offered
    // again in the same turn. That makes 4 + 2 = 6 calls, and the 8 waiters drop to 4.
    wrap_.AcceptOnly(2);
    ASSERT_TRUE(wrap_.Step(4));
    std::vector<KavTestAioSubmitCall> calls = wrap_.Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].offsets, Blocks({4, 5, 6, 7}));
    EXPECT_EQ(calls[5].offsets, Blocks({6, 7}));
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 4u);
    MosAsyncIO_Query query = ContextQuery();
    EXPECT_EQ(query.inflights, 4u);
    // A partly accepted batch is not a shortage of kernel resources; only a refusal with EAGAIN
    // raises this count.
    EXPECT_EQ(query.krnLowRsrc, 0u);
    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(12));
    for (UINT32 i = 0; i < 12; i++) {
        EXPECT_TRUE(mosAsyncIOReq_IsSuccess(&reqs_[i].req)) << i;
        // Offering 6 and 7 twice must not complete them twice.
        EXPECT_EQ(reqs_[i].numCalls, 1) << i;
    }
}

TEST_F(MosAsyncIOKernelTest, CompletionErrorsReachTheCallback)
{
    Start(64, 0);
    // The failure is tied to the file offset, so it strikes request 2 in whatever order the reads
    // complete.
    wrap_.FailCompletionsAt({2 * kBlock});
    Reads(0, 4);
    ASSERT_TRUE(done_.WaitFor(4));
    for (UINT32 i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // The request holds the positive errno value. EIO is 5 on Linux, which is the code the
        // trace line below must show.
        EXPECT_EQ(reqs_[i].req.osRC, i == 2 ? EIO : 0);
        EXPECT_EQ(reqs_[i].req.bytesIO, i == 2 ? 0u : kBlock);
        EXPECT_EQ(mosAsyncIOReq_IsSuccess(&reqs_[i].req) != FALSE, i != 2);
    }
    std::vector<std::string> lines = layers_.capture.TakeTraceLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Req failed with return code 5"), std::string::npos) << lines.back();
}

TEST_F(MosAsyncIOKernelTest, ClosingWithRequestsInFlightReturnsAndTheReaperClosesTheFile)
{
    Start(64, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 3);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE), 1u);
    // Closing clears the handle at once, but the file object lives on until its last request is
    // done. The final close therefore happens on the reaper.
    mosAsyncIO_CloseFile(&file_);
    EXPECT_EQ(file_.pFile, nullptr);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE), 1u) << "still open for its requests";
    ASSERT_TRUE(wrap_.Step(3));
    ASSERT_TRUE(done_.WaitFor(3));
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE), 0u);
    std::vector<std::string> lines = layers_.capture.TakeTraceLines();
    bool bClosedByReaper = std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find("Closing device path:" + path_) != std::string::npos;
    });
    EXPECT_TRUE(bClosedByReaper);
    for (UINT32 i = 0; i < 3; i++) {
        EXPECT_EQ(reqs_[i].req.osRC, 0);
        // The callbacks too ran on the reaper, not on the thread that started the reads.
        EXPECT_EQ(kavTest_ThreadName(reqs_[i].ckTid), "asyncio_reaper");
    }
}

TEST_F(MosAsyncIOKernelTest, NonNativeContextSubmitsOnlyFromTheFilesSubmitter)
{
    // The file's limit of 4 makes most of the 40 wait for a completion, and
    // whoever frees the slot must leave the submission to the submitter.
    Start(64, 4, FALSE);
    Reads(0, 40);
    ASSERT_TRUE(done_.WaitFor(40));
    // Adds up the requests offered by each thread. The total of exactly 40 also shows that none
    // was offered twice.
    std::map<std::string, size_t> offeredByThread;
    for (const KavTestAioSubmitCall &call : wrap_.Calls()) {
        EXPECT_NE(call.tid, gettid());
        offeredByThread[kavTest_ThreadName(call.tid)] += call.offsets.size();
    }
    // Kernel names hold 15 characters.
    EXPECT_EQ(offeredByThread, (std::map<std::string, size_t>{{"async_io_submit", 40}}));
    mosAsyncIO_CloseFile(&file_);
    // The reaper may still hold the last request's reference.
    ASSERT_TRUE(kavTest_AioEventually([] { return kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE) == 0; }));
    std::vector<std::string> lines = layers_.capture.TakeTraceLines();
    auto has = [&](const char *pText) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(pText) != std::string::npos; });
    };
    EXPECT_TRUE(has("Created submitter "));
    EXPECT_TRUE(has("was ordered to die"));
    EXPECT_TRUE(has("Destroyed submitter "));
}

TEST_F(MosAsyncIOKernelTest, EagainOnTheCallersSubmissionIsRetriedByTheReaper)
{
    Start(64, 0);
    // Armed before the read, so it is the caller's own submission that is refused.
    wrap_.RefuseWithEagain(1);
    Reads(0, 1);
    // Nothing else completes: the reaper's one-second wait dispatches it.
    ASSERT_TRUE(done_.WaitFor(1));
    EXPECT_TRUE(mosAsyncIOReq_IsSuccess(&reqs_[0].req));
    std::vector<KavTestAioSubmitCall> calls = wrap_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tid, gettid());
    EXPECT_EQ(kavTest_ThreadName(calls[1].tid), "asyncio_reaper");
    EXPECT_EQ(ContextQuery().krnLowRsrc, 1u);
}

TEST_F(MosAsyncIOKernelTest, LoweredFileLimitTakesHoldWhileRequestsWait)
{
    Start(1000, 4);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 10);
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 4u);
    // Lowering the limit does not touch the 4 requests in flight; it governs later admissions.
    // After 4 completions only 2 of the 6 waiters get in, which leaves 4 waiting.
    mosAsyncIO_SetFileMaxInflight(&file_, 2);
    ASSERT_TRUE(wrap_.Step(4));
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 2u);
    EXPECT_EQ(mosAsyncIOFile_WaitersNum(&file_), 4u);
    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(10));
}

TEST_F(MosAsyncIOKernelTest, LongestPendingIsTheAgeOfTheOldestSubmittedRequest)
{
    KavFakeTicks ticks(5000);
    Start(64, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 0u);
    Reads(0, 1);
    KavFakeTicks::advanceMs(500);
    Reads(1, 1);
    KavFakeTicks::advanceMs(200);
    // The first read was stamped at 5000 and the second at 5500; at 5700 the older one gives 700,
    // where the newer would give 200.
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 700u);
    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(2));
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 0u);
}

// A tick source that, once armed, plays an open of the file that stamps its
// start right after the reader took the clock.
std::atomic<MosAsyncIO_File *> openStampsOnNextTick_G{nullptr};
constexpr MosTicks_Cnt kRacingNow = 90000;

// The exchange disarms the source, so the stamp is planted only once. It is written before the
// time is returned: the reader gets 90000 while the file already says 90005.
MosTicks_Cnt RacingTick()
{
    MosAsyncIO_File *pFile = openStampsOnNextTick_G.exchange(nullptr);
    if (pFile != nullptr) {
        __atomic_store_n(&pFile->fileOpenStartTick, kRacingNow + 5, __ATOMIC_RELEASE);
    }
    return kRacingNow;
}

// A rate of 1000 ticks a second makes one tick one millisecond, so tick differences can be
// compared with ages directly.
INT64 RacingRate()
{
    return 1000;
}

TEST_F(MosAsyncIOKernelTest, OpenStampedWhileTheAgeIsReadGivesNoFutureAge)
{
    static const MosTicks_OsSource kRacingSource = {RacingTick, RacingRate};
    mosTicks_SetOsSource(&kRacingSource);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    Start(64, 0);
    // Armed only after Start, since any clock read while the context and file are set up would use
    // up the stamp.
    openStampsOnNextTick_G = file_.pFile;
    // The plain difference is 90000 - 90005, which in an unsigned type wraps to an enormous age;
    // the result must be 0 instead.
    const UINT64 age = mosAsyncIo_GetLongestPendingIo(&file_);
    EXPECT_EQ(openStampsOnNextTick_G.load(), nullptr) << "the clock was read";
    EXPECT_EQ(age, 0u) << "an open that began after the clock was read has no age yet";
    // An open stamped before the reader looked counts from its stamp.
    __atomic_store_n(&file_.pFile->fileOpenStartTick, kRacingNow - 300, __ATOMIC_RELEASE);
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 300u);
    // The stamp was planted by hand and belongs to the racing clock, so it is cleared before the
    // real clock returns.
    __atomic_store_n(&file_.pFile->fileOpenStartTick, 0, __ATOMIC_RELEASE);
    mosTicks_Destroy();
    mosTicks_SetOsSource(nullptr);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
}

TEST_F(MosAsyncIOKernelTest, RequestStampedAtTickZeroIsCountedAndIgnored)
{
    // A request submitted at tick 0 carries the same stamp as one never stamped. It is left out of
    // the age, which stays 0 rather than 300, and the diagnostic counter records it.
    KavFakeTicks ticks(0);
    Start(64, 0);
    wrap_.CloseGate();
    ASSERT_TRUE(wrap_.ReaperAtGate());
    Reads(0, 1);
    KavFakeTicks::advanceMs(300);
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_LONG_INFLIGHT_TICKS_NOT_SET);
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 0u);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_LONG_INFLIGHT_TICKS_NOT_SET), before + 1);
    wrap_.OpenGate();
    ASSERT_TRUE(done_.WaitFor(1));
}

// EAGAIN is 11 on Linux, so the panic text names the only error a submission may return. The
// threadsafe style runs the test again from its start in a child process, which builds its own
// context and reaper.
TEST_F(MosAsyncIOKernelTest, SubmissionErrorOtherThanEagainIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Start(64, 0);
    wrap_.FailSubmissions(EBADF);
    KavTestAioReq req;
    KavTestAioDone done;
    KAV_EXPECT_PANIC("ret == -11", kavTest_AioStart(&req, &done, &file_, buf_->p, 0, kBlock, false));
}

// The waits for events begun, and every one that comes back once the end has
// been asked for, with how many events it brought (0: it ran to its
// time-out).
std::atomic<int> waitsBegun_G{0};
std::atomic<bool> endAsked_G{false};
std::mutex endWaitsLock_G;
std::vector<int> endWaits_G;

// Counts the wait before entering it, so that the test can tell when all reapers have begun
// theirs. The flag is read after the wait returns, which means a wait begun before the end but
// finished after it is recorded. Several reapers may return together, hence the lock.
int RecordEndWaits(io_context_t ctx, long minNr, long nr, struct io_event *pEvents, struct timespec *pTimeout)
{
    waitsBegun_G++;
    const int num = mosAsyncIOOS_GetNativeOps()->pGetEvents(ctx, minNr, nr, pEvents, pTimeout);
    if (endAsked_G.load()) {
        std::lock_guard<std::mutex> guard(endWaitsLock_G);
        endWaits_G.push_back(num);
    }
    return num;
}

// The end of a context wakes its reapers instead of letting each run out its
// one-second wait: no reaper's last wait ends empty, however many reapers
// sleep when it comes (one of several may collect every wake-up at once).
TEST(MosAsyncIOEnd, EveryReaperIsWokenRatherThanTimedOut)
{
    KavTestAioLayers layers;
    // Only the wait for events is replaced; the other three calls go straight to libaio.
    const MosAsyncIO_KernelOps recording = {io_setup, io_submit, RecordEndWaits, io_destroy};
    for (UINT32 reapers : {1u, 3u, 8u}) {
        SCOPED_TRACE(reapers);
        // Cleared before the context is created, because its reapers start counting waits at once.
        endAsked_G = false;
        endWaits_G.clear();
        waitsBegun_G = 0;
        MosAsyncIO aio;
        mosAsyncIOOS_SetKernelOps(&recording);
        ASSERT_EQ(mosAsyncIO_Create(&aio, 16, reapers, TRUE), MOS_RC__SUCCESS);
        // The context keeps the calls it was created with, so its reapers go on recording after
        // the default is back.
        mosAsyncIOOS_SetKernelOps(nullptr);
        // Every reaper asleep in its wait, or the end would find some awake.
        ASSERT_TRUE(kavTest_WaitFor([&] { return waitsBegun_G.load() >= (int)reapers; }, 5000));
        // Set before the destroy, or the first wake-ups could return unrecorded.
        endAsked_G = true;
        mosAsyncIO_Destroy(&aio);
        std::lock_guard<std::mutex> guard(endWaitsLock_G);
        EXPECT_FALSE(endWaits_G.empty());
        // A reaper comes back from at most one wait after the end is asked for. Fewer records than
        // reapers are allowed, but a recorded 0 would mean that a reaper slept until its time-out.
        EXPECT_LE(endWaits_G.size(), reapers);
        EXPECT_EQ(std::count(endWaits_G.begin(), endWaits_G.end(), 0), 0);
    }
}

} // namespace
