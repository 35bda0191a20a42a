// The device handle on a real file: two attempts and none after a 25-s
// failure, the sticky failed state and the forced read that clears it, the
// metadata exception of simulated mode, gaps and the slow-disk alert, the
// device-kind probe. Slow and failing I/O comes from the handle's seam, and
// time from a tick source the test moves (one tick a millisecond).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

#include "support/file_env.h"
#include "file/file.h"
#include "support/direct_io.h"
#include "support/fake_ticks.h"
#include "support/runtime_layers.h"
#include "support/tgt_dev_env.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/tgt_probo_scope.h"
#include "tgt_conf/tgt_conf.h"

namespace {

// Uthreads over a tick source that stands still unless a test moves it, so
// that an I/O takes exactly as long as the seam says.
class FileTestEnv : public testing::Environment {
public:
    // The tick source goes in before the uthreads start, so that they run on fake time from their
    // first tick. TearDown undoes the two in reverse order.
    void SetUp() override
    {
        kavTest_FakeTicksInstall(1000, kStartTick);
        kavUmt_Start(2);
    }
    void TearDown() override
    {
        kavUmt_Stop();
        kavTest_FakeTicksUninstall();
    }
    // A multiple of the 30-s gap windows, so a test knows where they turn.
    static constexpr MosTicks_Cnt kStartTick = 30000ULL * 100000;
};

KAV_TEST_FILE_ENV(fileTestEnv_G, new FileTestEnv);

// 4 MiB, which is 8192 LB of 512 bytes, so the LB numbers up to 4007 used below lie well inside
// the file.
constexpr UINT64 kFileBytes = 4ULL << 20;

// delayMs is how far the fake clock moves while the I/O is under way, and rc is what the I/O then
// returns.
struct SeamStep {
    UINT64 delayMs;
    Mos_RC rc;
};

// Each device I/O takes the next scripted step (none left: instant success)
// and is recorded.
class ScriptedSeam {
public:
    // The seam gets a raw pointer to this object, so the destructor takes it out again before the
    // object's memory goes.
    ScriptedSeam() { file_SetIoSeam(&ScriptedSeam::Call, this); }
    ~ScriptedSeam() { file_SetIoSeam(nullptr, nullptr); }
    void Script(std::vector<SeamStep> steps)
    {
        // The test body and the I/O path both use steps_ and calls_, so each access to them takes
        // the mutex. Script replaces steps still queued and leaves the recorded calls alone.
        std::lock_guard<std::mutex> guard(mutex_);
        steps_.assign(steps.begin(), steps.end());
    }
    size_t Calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_.size();
    }
    std::vector<UINT64> Offsets()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    void Reset()
    {
        // Steps go as well as calls: a step that a case did not use, such as the second one after
        // a 25000-ms failure, would otherwise be taken by the next I/O.
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.clear();
        steps_.clear();
    }

private:
    // A static function, since the seam takes a plain function and a context pointer; pCtx brings
    // back the object. It only records the offset and returns the scripted result.
    static Mos_RC Call(void *pCtx, File *, UINT64 offsetInLbs, UINT64, BOOL)
    {
        ScriptedSeam *pSelf = static_cast<ScriptedSeam *>(pCtx);
        SeamStep step = {0, MOS_RC__SUCCESS};
        {
            std::lock_guard<std::mutex> guard(pSelf->mutex_);
            pSelf->calls_.push_back(offsetInLbs);
            if (!pSelf->steps_.empty()) {
                step = pSelf->steps_.front();
                pSelf->steps_.pop_front();
            }
        }
        // The clock moves after the lock is released, so nothing that reacts to the new time can
        // run into a held mutex_.
        kavTest_FakeTicksAdvance(step.delayMs);
        return step.rc;
    }

    std::mutex mutex_;
    std::deque<SeamStep> steps_;
    std::vector<UINT64> calls_;
};

class FileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // If SetUp ends here, both owning pointers stay null, and the resets in TearDown do
        // nothing.
        KAV_SKIP_WITHOUT_DIRECT_IO();
        // Tests share one clock, and earlier ones have moved it. Each starts again at the
        // beginning of a gap window.
        kavTest_FakeTicksSet(FileTestEnv::kStartTick);
        pLayers_ = std::make_unique<KavTestDevLayers>();
        Open(kFileBytes);
    }
    void TearDown() override
    {
        // The device file was opened on top of the layers, so it has to go before them.
        pDev_.reset();
        pLayers_.reset();
    }
    void Open(UINT64 bytes)
    {
        // The old device is destroyed first. Assignment alone would build the new one while the
        // old one still existed. pFile_ only borrows the handle, so any copy of it taken before
        // Open is dangling afterwards.
        pDev_.reset();
        pDev_ = std::make_unique<KavTestDevFile>("file", bytes);
        pFile_ = pDev_->file();
    }

    Mos_RC Write(UINT64 lb)
    {
        // Starting from an error means that a body which never ran cannot pass for a successful
        // write. The 8 LB are the whole 4096 bytes of buf_.
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = file_Write(pFile_, buf_.p, lb, 8, FILE_IO_TYPE__IO, 0, 0); });
        return rc;
    }
    Mos_RC Read(UINT64 lb, BOOL bIgnorePrevIoErr)
    {
        // bIgnorePrevIoErr makes this the forced read, which is tried even when the handle is in
        // its failed state. A successful read overwrites buf_, the same buffer that Write sends.
        RdIoFlags flags = {};
        flags.bIgnorePrevIoErr = bIgnorePrevIoErr ? 1 : 0;
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = file_Read(pFile_, buf_.p, nullptr, lb, 8, FILE_IO_TYPE__IO, TRUE, 0, 0, flags); });
        return rc;
    }
    // Hands back the state by value and, when asked, the return value of file_GetFileState, which
    // tells whether there is something to report.
    RudTgt_FileState State(BOOL *pbReport = nullptr)
    {
        RudTgt_FileState state;
        BOOL bReport = file_GetFileState(pFile_, &state, nullptr);
        if (pbReport != nullptr) {
            *pbReport = bReport;
        }
        return state;
    }

    ScriptedSeam seam_;
    KavTestAlignedBuf buf_{4096, 7};
    std::unique_ptr<KavTestDevLayers> pLayers_;
    std::unique_ptr<KavTestDevFile> pDev_;
    File *pFile_ = nullptr;
};

TEST_F(FileTest, AFailedAttemptIsRetriedUnlessItTook25Seconds)
{
    struct Case {
        UINT64 firstDelayMs;
        Mos_RC secondRc;
        size_t attempts;
        Mos_RC result;
    };
    // The limit is taken on both sides: a failure after 24999 ms still gets its second attempt,
    // one after 25000 ms does not, even though the second step would have succeeded.
    const Case cases[] = {
        {0, MOS_RC__SUCCESS, 2, MOS_RC__SUCCESS},
        {24999, MOS_RC__ERROR, 2, MOS_RC__IO_HARD_ERROR},
        {25000, MOS_RC__SUCCESS, 1, MOS_RC__IO_HARD_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firstDelayMs);
        // The failed state and the counters stay with a handle, so each case needs a new one.
        Open(kFileBytes);
        seam_.Reset();
        seam_.Script({{c.firstDelayMs, MOS_RC__ERROR}, {0, c.secondRc}});
        EXPECT_EQ(Write(16), c.result);
        EXPECT_EQ(seam_.Calls(), c.attempts);
        EXPECT_EQ(pFile_->bHasIoFailed, c.result != MOS_RC__SUCCESS);
        const FileIoCounters &cnt = pFile_->dbg.ioCounters[FILE_IO_TYPE__IO];
        // The counters go by attempt, not by request: a write that succeeds on its retry counts as
        // 2 writes, 16 LB and 1 error.
        EXPECT_EQ(cnt.writes, c.attempts);
        EXPECT_EQ(cnt.writeDataInLbs, 8 * c.attempts);
        EXPECT_EQ(cnt.writeErrors, c.result == MOS_RC__SUCCESS ? 1u : c.attempts);
    }
}

// Zeros land on every byte of the range that held data, data astride its
// ends keeps what lies outside, and the holes of the file are left holes
// (they read as zeros already).
TEST_F(FileTest, ZeroingClearsTheDataOfTheRangeAndLeavesItsHoles)
{
    constexpr UINT64 kFirst = 8;
    constexpr UINT64 kEnd = 3000;
    // The write at 4 covers LB 4 to 11 and crosses the start of the range; the one at 2996 covers
    // 2996 to 3003 and crosses its end. Those at 16 and 2048 lie inside, and 4000 lies outside.
    const UINT64 dataLbs[] = {4, 16, 2048, 2996, 4000}; // 8 LB each
    for (UINT64 lb : dataLbs) {
        ASSERT_EQ(Write(lb), MOS_RC__SUCCESS) << lb;
    }
    Mos_RC rc = MOS_RC__ERROR;
    kavUmt_Run([&] { rc = file_WriteZero(pFile_, kFirst, kEnd - kFirst, FILE_IO_TYPE__GENERAL, WrZeIoFlags{}); });
    ASSERT_EQ(rc, MOS_RC__SUCCESS);

    const std::string zeros((kEnd - kFirst) * 512, '\0');
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both strings of about 1.5 MB.
    EXPECT_TRUE(pDev_->ReadBytes(kFirst * 512, zeros.size()) == zeros);
    struct Outside {
        UINT64 lb;
        UINT64 writtenAt;
    };
    // These are the first and last LB of each piece that must survive. All writes sent the same
    // buffer, so LB 3000, written at 2996, must hold the bytes from offset 4 * 512 = 2048 of it.
    for (const Outside &o : {Outside{4, 4}, Outside{7, 4}, Outside{3000, 2996}, Outside{3003, 2996},
                             Outside{4000, 4000}, Outside{4007, 4000}}) {
        const char *pWritten = reinterpret_cast<const char *>(buf_.p) + (o.lb - o.writtenAt) * 512;
        EXPECT_EQ(pDev_->ReadBytes(o.lb * 512, 512), std::string(pWritten, 512)) << "LB " << o.lb;
    }

    const int fd = open(pDev_->path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Only where the file system tells holes apart (past the last data).
    if (lseek(fd, 4008 * 512, SEEK_DATA) < 0 && errno == ENXIO) {
        // ENXIO at LB 4008, just behind the last write, shows that holes are reported. The write
        // at 16 ends with LB 23, so a search from 24 must run on to 2048; an earlier hit means
        // that zeros were allocated in between.
        EXPECT_EQ(lseek(fd, 24 * 512, SEEK_DATA), (off_t)(2048 * 512)) << "the hole after LB 24 was written";
    }
    close(fd);
}

TEST_F(FileTest, TwoLongFailuresRefuseIoUntilAForcedReadSucceeds)
{
    // 6000 ms is short enough for the second attempt to be made, yet long enough for both failures
    // to count as long I/O errors.
    seam_.Script({{6000, MOS_RC__ERROR}, {6000, MOS_RC__ERROR}});
    EXPECT_EQ(Write(16), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(State().longIoWriteErrorCount, 2u);
    EXPECT_TRUE(pFile_->bHasIoFailed);

    // The recorded calls are cleared so that the zero expected below covers the refused requests
    // alone.
    seam_.Reset();
    EXPECT_EQ(Write(16), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(Read(16, FALSE), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(seam_.Calls(), 0u) << "refused without reaching the device";

    EXPECT_EQ(Read(16, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(seam_.Calls(), 1u);
    EXPECT_FALSE(pFile_->bHasIoFailed);
    RudTgt_FileState state = State();
    EXPECT_EQ(state.longIoReadErrorCount, 0u);
    EXPECT_EQ(state.longIoWriteErrorCount, 2u) << "a read clears only its own direction";
    // The forced read has cleared bHasIoFailed, but the two long write errors refuse writes on
    // their own, so the call count stays at 1.
    EXPECT_EQ(Write(16), MOS_RC__IO_HARD_ERROR) << "the long write errors still refuse writes";
    EXPECT_EQ(seam_.Calls(), 1u);
}

// A tooth whose reads failed twice makes the handle refuse writes, also the
// repair that would rewrite it: the repair's forced write goes through, as
// forced reads do, and its success lifts the refusal.
TEST_F(FileTest, AForcedWritePassesTheRefusalOfFailedReads)
{
    // Failures without delay set bHasIoFailed but leave no long errors, which is why a single
    // forced success is enough here to bring back both directions.
    seam_.Script({{0, MOS_RC__ERROR}, {0, MOS_RC__ERROR}});
    EXPECT_EQ(Read(16, FALSE), MOS_RC__IO_HARD_ERROR);
    EXPECT_TRUE(pFile_->bHasIoFailed);
    seam_.Reset();
    EXPECT_EQ(Write(16), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(seam_.Calls(), 0u) << "refused without reaching the device";

    Mos_RC rc = MOS_RC__ERROR;
    // The last argument, TRUE, makes the write a forced one; the plain write just above was
    // refused at the same LB.
    kavUmt_Run([&] { rc = file_WriteEx(pFile_, buf_.p, 16, 8, FILE_IO_TYPE__IO, 0, 0, TRUE); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(seam_.Calls(), 1u);
    EXPECT_FALSE(pFile_->bHasIoFailed);
    EXPECT_EQ(Read(16, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(Write(16), MOS_RC__SUCCESS);
}

TEST_F(FileTest, WithOnlyTheMetadataKeyOnIoBelowLb430080StaysReal)
{
    // The file reaches 64 LB past the limit, so a write at the limit would find room on the
    // device, and only simulation keeps it away.
    Open((TGT_FILE__SIM_REAL_VOL_SIZE + 64) * 512);
    tgtInitParam_G.bPhyDevIoEnabled = FALSE;
    tgtInitParam_G.bPhyDevIoEnabledMd = TRUE;
    // 2097152 LB of 512 bytes make one GB.
    UINT64 simulatedSize = tgtInitParam_G.phyDevSimulatedDevSizeInGb * 2097152;
    struct Case {
        UINT64 lb;
        size_t deviceIos;
    };
    // The last real LB and the first simulated one. Both writes succeed, but only the first may
    // reach the seam.
    for (const Case &c : {Case{TGT_FILE__SIM_REAL_VOL_SIZE - 1, 1}, Case{TGT_FILE__SIM_REAL_VOL_SIZE, 0}}) {
        SCOPED_TRACE(c.lb);
        seam_.Reset();
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = file_Write(pFile_, buf_.p, c.lb, 1, FILE_IO_TYPE__IO, 0, 0); });
        EXPECT_EQ(rc, MOS_RC__SUCCESS);
        EXPECT_EQ(seam_.Calls(), c.deviceIos);
        EXPECT_EQ(file_GetSize(pFile_), simulatedSize);
    }
    // The simulated write is counted like the real one.
    EXPECT_EQ(pFile_->dbg.ioCounters[FILE_IO_TYPE__IO].writes, 2u);
    std::string written = pDev_->ReadBytes((TGT_FILE__SIM_REAL_VOL_SIZE - 1) * 512, 512);
    EXPECT_EQ(memcmp(written.data(), buf_.p, 512), 0);
}

TEST_F(FileTest, GapsInOneWindowRaiseTheSlowDiskAlertInTheNext)
{
    struct Case {
        UINT32 slowIos;
        UINT64 ioMs;
        UINT32 gaps;
        BOOL bAlert;
    };
    // An I/O of exactly 3000 ms is no gap, one of 3001 ms is. Two gaps in a window raise no alert,
    // three do. The longest case takes 9003 ms, so all its gaps fall into one 30-s window.
    const Case cases[] = {
        {3, 3000, 0, FALSE},
        {2, 3001, 2, FALSE},
        {3, 3001, 3, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.slowIos << " I/Os of " << c.ioMs << " ms");
        // The previous case left the clock in the next window, so it goes back before the new
        // handle is opened.
        kavTest_FakeTicksSet(FileTestEnv::kStartTick);
        Open(kFileBytes);
        std::vector<SeamStep> steps(c.slowIos, SeamStep{c.ioMs, MOS_RC__SUCCESS});
        seam_.Script(steps);
        for (UINT32 i = 0; i < c.slowIos; i++) {
            EXPECT_EQ(Write(8 * i), MOS_RC__SUCCESS);
        }
        BOOL bReport = FALSE;
        RudTgt_FileState state = State(&bReport);
        EXPECT_EQ(state.gapCount, c.gaps);
        EXPECT_EQ(state.longestGapInMillis, c.gaps != 0 ? c.ioMs : 0u);
        EXPECT_EQ(bReport, c.gaps != 0);
        EXPECT_FALSE(state.bSlowDiskAlert) << "the window of the gaps is not complete yet";

        // 10 ms into the following window: the window with the gaps is now complete and becomes
        // lastGapWindow, from which the alert follows.
        kavTest_FakeTicksSet(FileTestEnv::kStartTick + 30000 + 10);
        state = State();
        EXPECT_EQ(state.lastGapWindow.numOccured, c.gaps);
        EXPECT_EQ(state.bSlowDiskAlert, c.bAlert);

        // The clear carries the generation the caller has seen. With a number that does not match,
        // the longest gap stays; with the current one it drops to 0, while gapCount keeps its
        // total.
        file_ClearDeviceStateGapCounters(pFile_, state.updateGenNum + 1, FALSE);
        EXPECT_EQ(State().longestGapInMillis, state.longestGapInMillis) << "a newer gap is kept";
        file_ClearDeviceStateGapCounters(pFile_, state.updateGenNum, FALSE);
        EXPECT_EQ(State().longestGapInMillis, 0u);
        EXPECT_EQ(State().gapCount, c.gaps);
    }
}

TEST_F(FileTest, TheProbeDecidesOnSixReadsInARow)
{
    struct Case {
        const char *pName;
        std::vector<SeamStep> reads;
        DevType expected;
    };
    // A read of 0 ms counts towards flash and one of 6 ms towards spindle. One of 1 ms counts for
    // neither and does not break a run.
    const SeamStep fast = {0, MOS_RC__SUCCESS};
    const SeamStep between = {1, MOS_RC__SUCCESS};
    const SeamStep slow = {6, MOS_RC__SUCCESS};
    // The first case holds six fast reads among nine. In the third, the slow read throws away five
    // fast ones, so the decision takes 5 + 1 + 6 = 12 reads. The failed read has two error steps
    // because it is retried.
    const Case cases[] = {
        {"six fast with reads between", {fast, between, fast, fast, between, fast, between, fast, fast}, DEV_TYPE__DATA_FLASH},
        {"six slow", {slow, slow, slow, slow, slow, slow}, DEV_TYPE__DATA_SPINDLE},
        {"a slow read restarts the fast run", {fast, fast, fast, fast, fast, slow, fast, fast, fast, fast, fast, fast},
         DEV_TYPE__DATA_FLASH},
        {"a failed read", {fast, {0, MOS_RC__ERROR}, {0, MOS_RC__ERROR}}, DEV_TYPE__NONE},
        {"no decision in 50 reads", std::vector<SeamStep>(50, between), DEV_TYPE__NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        Open(kFileBytes);
        seam_.Reset();
        seam_.Script(c.reads);
        DevType type = DEV_TYPE__NONE;
        KavTestAlignedBuf probeBuf(32 * 512);
        kavUmt_Run([&] { type = file_GetDeviceType(pFile_, probeBuf.p, 32); });
        EXPECT_EQ(type, c.expected);
        size_t expectedReads = c.expected == DEV_TYPE__NONE && c.reads.size() == 50 ? 50 : c.reads.size();
        // Each script ends exactly where the probe must stop, so this also catches a probe that
        // reads on after its decision.
        EXPECT_EQ(seam_.Calls(), expectedReads);
        for (UINT64 offset : seam_.Offsets()) {
            // A probe read is 32 LB long, so it may start no later than LB 8160 of the 8192.
            EXPECT_LE(offset + 32, kFileBytes / 512);
        }
    }
}

TEST_F(FileTest, NamesOfTheBlockDeviceClientAreRefused)
{
    File other;
    // Starts as success, so the error expected below can only come from file_Open. The handle is
    // destroyed even though its open failed.
    Mos_RC rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] {
        file_Init(&other, nullptr, nullptr);
        rc = file_Open(&other, "/dev/lomix3", pDev_->aio());
        file_Destroy(&other);
    });
    EXPECT_EQ(rc, MOS_RC__ERROR);
}

TEST_F(FileTest, ASimulatedDeviceNameGivesItsSize)
{
    tgtInitParam_G.bPhyDevIoEnabled = FALSE;
    tgtInitParam_G.bPhyDevIoEnabledMd = FALSE;
    File sim;
    kavUmt_Run([&] {
        file_Init(&sim, nullptr, nullptr);
        EXPECT_EQ(file_Open(&sim, "/tmp/mos_sim_dev_4_7_size_30", pDev_->aio()), MOS_RC__SUCCESS);
        // The number at the end of the name is the size in GB: 30 * 2097152 = 62914560 LB.
        EXPECT_EQ(file_GetSize(&sim), 30 * 2097152ULL);
        EXPECT_TRUE(sim.dbg.bIsSimDev);
        // A simulated read gives zeros and the guards of zeros.
        KavTestAlignedBuf data(4096, 9);
        T10Dif guards[8];
        // Filled with a pattern other than zero, so guards that the read left untouched would fail
        // the comparison.
        memset(guards, 0xAB, sizeof(guards));
        RdIoFlags flags = {};
        flags.bT10Dif = 1;
        EXPECT_EQ(file_Read(&sim, data.p, guards, 100, 8, FILE_IO_TYPE__IO, TRUE, 0, 0, flags), MOS_RC__SUCCESS);
        EXPECT_EQ(std::string((const char *)data.p, 4096), std::string(4096, '\0'));
        for (const T10Dif &guard : guards) {
            T10Dif zero;
            memset(&zero, 0, sizeof(zero));
            EXPECT_EQ(memcmp(&guard, &zero, sizeof(zero)), 0);
        }
        file_Close(&sim);
        file_Destroy(&sim);
    });
    EXPECT_EQ(seam_.Calls(), 0u);
}

struct AsyncDone {
    static void CK(MosAsyncObj *pAsyncObj)
    {
        // The callback gets the address of req.callerCK and steps back to the AsyncDone around it.
        // The object must therefore stay alive until its request has completed or been refused.
        AsyncDone *pSelf = MOS_START_OF_STRUCT(pAsyncObj, AsyncDone, req.callerCK);
        pSelf->calls++;
    }
    MosAsyncIO_Req req;
    int calls = 0;
};

TEST_F(FileTest, AsynchronousRequestsOfAFailedDeviceAreRefusedTwice)
{
    seam_.Script({{0, MOS_RC__ERROR}, {0, MOS_RC__ERROR}});
    ASSERT_EQ(Write(16), MOS_RC__IO_HARD_ERROR);
    AsyncDone done;
    Mos_RC rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] { rc = file_WriteAsync(pFile_, &done.req, AsyncDone::CK, buf_.p, 16, 8, TRUE, FILE_IO_TYPE__IO); });
    EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
    // A refusal comes back as the return value alone. The callback does not run, so a caller has
    // to finish the request itself.
    EXPECT_EQ(done.calls, 0);
    const FileIoCounters &cnt = pFile_->dbg.ioCounters[FILE_IO_TYPE__IO];
    // Two failed attempts of the synchronous write and two refused ones of the asynchronous
    // request, each counted as a write and as an error.
    EXPECT_EQ(cnt.writes, 4u);
    EXPECT_EQ(cnt.writeErrors, 4u);
}

TEST_F(FileTest, ASimulatedAsynchronousReadCompletesInTheCaller)
{
    tgtInitParam_G.bPhyDevIoEnabled = FALSE;
    tgtInitParam_G.bPhyDevIoEnabledMd = FALSE;
    AsyncDone done;
    Mos_RC rc = MOS_RC__SUCCESS;
    kavUmt_Run([&] {
        // This LB is far behind the end of the 4 MiB file, which does not matter because the read
        // is simulated.
        rc = file_ReadAsync(pFile_, &done.req, AsyncDone::CK, buf_.p, TGT_FILE__SIM_REAL_VOL_SIZE, 8, TRUE,
                            FILE_IO_TYPE__IO);
    });
    // PENDING comes back although the callback has already run, so a caller must be ready for
    // completion before file_ReadAsync returns.
    EXPECT_EQ(rc, MOS_RC__PENDING);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(std::string((const char *)buf_.p, 4096), std::string(4096, '\0'));
}

// What the debug-query server reads of each handle, by type and position:
// its path and kind counters from init on, the size and latency windows
// once one has closed, and nothing once it is destroyed.
TEST_F(FileTest, DebugQueryRecordFollowsTheHandleFromInitToDestroy)
{
    // The handle from SetUp goes before the scope begins, so the one opened inside it is the only
    // object of its type.
    pDev_.reset();
    KavTgtProboScope probo;
    Open(kFileBytes);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE), 1u);
    ASSERT_EQ(Write(16), MOS_RC__SUCCESS);
    ASSERT_EQ(Write(24), MOS_RC__SUCCESS);
    ASSERT_EQ(Read(16, FALSE), MOS_RC__SUCCESS);
    // Into the window after the one the I/Os fell in (the layer's windows
    // are 5 s).
    kavTest_FakeTicksAdvance(5000);

    FileQuery q;
    kavUmt_Run([&] { q = kavTest_QueryObj<FileQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE, 0); });
    // The path as far as the record holds it.
    EXPECT_EQ(std::string(q.raw.name), pDev_->path().substr(0, FILE_QUERY__MAX_DEV_NAME_LEN - 1));
    EXPECT_EQ(q.raw.bIsSimDev, FALSE);
    const FileIoCounters &io = q.raw.ioCounters[FILE_IO_TYPE__IO];
    EXPECT_EQ(io.writes, 2u);
    EXPECT_EQ(io.reads, 1u);
    EXPECT_EQ(io.writeDataInLbs, 16u);
    EXPECT_EQ(io.readDataInLbs, 8u);
    EXPECT_EQ(q.raw.ioCounters[FILE_IO_TYPE__BM].writes, 0u);
    // The closed window holds the number of I/Os and, as weight, their LB: two writes of 8 give 2
    // and 16.
    EXPECT_EQ(q.writeSizeBwc.numOccured, 2u);
    EXPECT_EQ(q.writeSizeBwc.totalWeight, 16u);
    EXPECT_EQ(q.readSizeBwc.numOccured, 1u);
    EXPECT_EQ(q.readSizeBwc.totalWeight, 8u);

    // Destroyed while the scope is still alive, so that its object count can be seen to fall to 0.
    pDev_.reset();
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_FILE), 0u);
}

TEST(FileStateRecord, LaysOutAsTheManagerReadsIt)
{
    RudTgt_FileState state;
    // Clears any bytes between fields too, since the comparison below is made on raw memory.
    memset(&state, 0, sizeof(state));
    // Each byte differs, so the expected array fixes the order in memory: lowest byte first. Most
    // of the later fields also get a value of their own, so that swapped fields show.
    state.updateGenNum = 0x0102030405060708ULL;
    state.longestGapInMillis = 0x11;
    state.pendingGapInMillis = 0x12;
    state.longestPendingIosInMillis = 0x13;
    state.gapCount = 0x14;
    state.inprogressIosCount = 0x15;
    state.lastIoTimeInMillis = 0x16;
    state.longIoReadErrorCount = 0x17;
    state.longIoWriteErrorCount = 0x18;
    state.ioReadErrorCount = 0x19;
    state.ioWriteErrorCount = 0x1A;
    state.bReadError = 1;
    state.bWriteError = 0;
    state.bSlowDiskAlert = 1;
    state.lastGapWindow = {0x21, 0x22, 0x23, 0x24, 0x25};
    // 8 bytes of generation number and 18 words of 4 bytes make the 80.
    UINT8 expected[80] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const UINT32 words[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 1, 0, 1,
                            0x21, 0x22, 0x23, 0x24, 0x25};
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
        // Only the low byte of each word is set, and the other three stay 0 from the initializer.
        // This works because all the values are below 256.
        expected[8 + 4 * i] = (UINT8)words[i];
    }
    EXPECT_EQ(memcmp(&state, expected, sizeof(expected)), 0);
}

} // namespace
