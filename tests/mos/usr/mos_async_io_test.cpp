// Asynchronous disk I/O against the real kernel on files of the build tree:
// data round trips through callbacks, completion results, files of a
// context, debug queries and reaper binding.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mos_diag_counters.h"
#include "support/async_io_env.h"
#include "support/direct_io.h"
#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "usr/mos_async_io.h"

namespace {

// Starts reads and writes with completion callbacks and checks what comes back in each request:
// the OS result, the byte count, the submit tick and the thread that ran the callback.
// MosAsyncIOTest puts a context of 64 slots and two reapers with one 1 MiB file on top of the
// layers that the base fixture owns. A KavTestAioDone counts callbacks, and a test must wait on it
// before it looks at a request or buffer or lets it go. Other tests view the context from outside,
// through the file walk, the debug queries and the CPU sets of its reapers, or run a continuation
// task through it.
constexpr UINT32 kFileSize = 1048576;

// Has the layers but no context, for tests that create their own. As a base class member, layers_
// is built before and destroyed after all that a derived fixture holds.
class MosAsyncIOBase : public testing::Test {
protected:
    KavTestAioLayers layers_; // first: contexts stand on it
};

class MosAsyncIOTest : public MosAsyncIOBase {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        path_ = kavTest_TmpPath("aio");
        std::filesystem::remove(path_);
        ASSERT_EQ(mosAsyncIO_Create(&aio_, 64, 2, TRUE), MOS_RC__SUCCESS);
        // Tells TearDown whether there is a context to destroy, as aio_ itself has no empty state
        // to test for.
        bCreated_ = true;
        ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio_, &file_, path_.c_str(), 0, TRUE, FALSE), MOS_RC__SUCCESS);
        ASSERT_EQ(mosAsyncIO_ExtendAndReserveFile(&file_, kFileSize), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        // The file has to be closed before the context it was opened in is destroyed.
        if (file_.pFile != nullptr) {
            mosAsyncIO_CloseFile(&file_);
        }
        if (bCreated_) {
            mosAsyncIO_Destroy(&aio_);
        }
        std::filesystem::remove(path_);
    }
    // One request through the context, waited for.
    KavTestAioReq RunOne(MosAsyncIO_FileHandle *pHandle, void *pBuf, UINT64 offset, UINT32 size, bool bWrite)
    {
        // Both objects live in this frame while the reaper uses them, so the function may return
        // only after the callback has run. The caller gets the finished request for its results.
        KavTestAioDone done;
        KavTestAioReq req;
        kavTest_AioStart(&req, &done, pHandle, pBuf, offset, size, bWrite);
        EXPECT_TRUE(done.WaitFor(1));
        return req;
    }
    bool RunOk(MosAsyncIO_FileHandle *pHandle, void *pBuf, UINT64 offset, UINT32 size, bool bWrite)
    {
        KavTestAioReq req = RunOne(pHandle, pBuf, offset, size, bWrite);
        // Stricter than a zero OS result: on file_ a transfer shorter than asked for also counts
        // as a failure.
        return mosAsyncIOReq_IsSuccess(&req.req) != FALSE;
    }

    std::string path_;
    MosAsyncIO aio_;
    bool bCreated_ = false;
    MosAsyncIO_FileHandle file_ = {nullptr};
};

TEST_F(MosAsyncIOTest, WritesAndReadsRoundTripWithOneCallbackEachOnAReaper)
{
    constexpr int kNum = 40; // more than one batch
    KavTestAlignedBuf out(kNum * 4096, 3);
    KavTestAlignedBuf in(kNum * 4096);
    memset(in.p, 0, in.size);
    std::vector<KavTestAioReq> writes(kNum);
    std::vector<KavTestAioReq> reads(kNum);
    KavTestAioDone writesDone;
    KavTestAioDone readsDone;
    for (int i = 0; i < kNum; i++) {
        // Buffer block i goes to file block 39 - i, so block 0 lands at offset 159744. The reads
        // use the same mapping, which lets the two buffers be compared directly while a mix-up of
        // offsets would show.
        kavTest_AioStart(&writes[i], &writesDone, &file_, out.p + i * 4096, (UINT64)(kNum - 1 - i) * 4096, 4096, true);
    }
    // Requests in flight have no order among themselves, so all writes must be complete before the
    // first read starts.
    ASSERT_TRUE(writesDone.WaitFor(kNum));
    for (int i = 0; i < kNum; i++) {
        kavTest_AioStart(&reads[i], &readsDone, &file_, in.p + i * 4096, (UINT64)(kNum - 1 - i) * 4096, 4096, false);
    }
    ASSERT_TRUE(readsDone.WaitFor(kNum));
    EXPECT_EQ(memcmp(in.p, out.p, in.size), 0);
    std::set<KavTestAioReq *> seen;
    for (KavTestAioReq *pReq : readsDone.Done()) {
        seen.insert(pReq);
    }
    // Forty callbacks for forty different requests; together with numCalls being 1 this rules out
    // one request called twice in place of another.
    EXPECT_EQ(seen.size(), (size_t)kNum);
    for (std::vector<KavTestAioReq> *pReqs : {&writes, &reads}) {
        for (KavTestAioReq &req : *pReqs) {
            EXPECT_EQ(req.numCalls, 1);
            EXPECT_EQ(req.req.osRC, 0);
            EXPECT_EQ(req.req.bytesIO, 4096u);
            EXPECT_TRUE(mosAsyncIOReq_IsSuccess(&req.req));
            EXPECT_NE(req.req.ioSubmitedTick, 0);
            EXPECT_EQ(kavTest_ThreadName(req.ckTid), "asyncio_reaper");
        }
    }
    EXPECT_EQ(mosAsyncIOFile_InflightsNum(&file_), 0u);
    EXPECT_EQ(mosAsyncIOFile_WaitersNum(&file_), 0u);
    EXPECT_EQ(mosAsyncIO_WaitersNum(&aio_), 0u);
}

TEST_F(MosAsyncIOTest, CompletionResultsDecideSuccess)
{
    MosAsyncIO_FileHandle partial = {nullptr};
    // A second handle on the same file, opened without creating it and with partial transfers
    // allowed, so the flag is the only difference between the two short reads.
    ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio_, &partial, path_.c_str(), 0, FALSE, TRUE), MOS_RC__SUCCESS);
    KavTestAlignedBuf buf(8192);
    struct Case {
        const char *pName;
        bool bPartialFile;
        UINT64 offset;
        UINT32 size;
        int osRC;
        UINT32 bytesIO;
        bool bSuccess;
    };
    // The short reads ask for 8192 bytes at 1044480, where only 4096 are left. Both end with OS
    // result 0 and 4096 bytes, and only the file's flag decides. The read past the end also has OS
    // result 0, so that value alone does not mean success.
    const Case cases[] = {
        {"whole read", false, 0, 4096, 0, 4096, true},
        {"short read at the end", false, kFileSize - 4096, 8192, 0, 4096, false},
        {"short read, partial allowed", true, kFileSize - 4096, 8192, 0, 4096, true},
        {"read past the end", false, kFileSize, 4096, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        KavTestAioReq req = RunOne(c.bPartialFile ? &partial : &file_, buf.p, c.offset, c.size, false);
        EXPECT_EQ(req.req.osRC, c.osRC);
        EXPECT_EQ(req.req.bytesIO, c.bytesIO);
        EXPECT_EQ(mosAsyncIOReq_IsSuccess(&req.req) != FALSE, c.bSuccess);
    }
    // TearDown knows only file_, so an additional handle must be closed by the test.
    mosAsyncIO_CloseFile(&partial);
}

TEST_F(MosAsyncIOTest, WriteZeroAsyncClearsTheRangeFromTheSharedBuffer)
{
    KavTestAlignedBuf ones(3 * 65536);
    memset(ones.p, 0xFF, ones.size);
    ASSERT_TRUE(RunOk(&file_, ones.p, 0, (UINT32)ones.size, true));
    KavTestAioDone done;
    KavTestAioReq req;
    // These two fields are set by hand because the request does not go through kavTest_AioStart,
    // and the callback reports to pDone.
    req.pDone = &done;
    req.numCalls = 0;
    // Clears the middle one of three 64 KiB parts, bytes 65536 to 131071, so an overrun on either
    // side would hit 0xFF bytes.
    EXPECT_EQ(mosAsyncIO_WriteZeroAsync(&req.req, &file_, KavTestAioDone::CK, 65536, 65536), MOS_RC__PENDING);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_TRUE(mosAsyncIOReq_IsSuccess(&req.req));
    KavTestAlignedBuf back(ones.size);
    ASSERT_TRUE(RunOk(&file_, back.p, 0, (UINT32)back.size, false));
    for (size_t i = 0; i < back.size; i++) {
        ASSERT_EQ(back.p[i], i >= 65536 && i < 131072 ? 0 : 0xFF) << i;
    }
}

TEST_F(MosAsyncIOTest, ReadAsyncFillsTheCallersBuffer)
{
    KavTestAlignedBuf out(4096, 9);
    ASSERT_TRUE(RunOk(&file_, out.p, 8192, 4096, true));
    KavTestAlignedBuf in(4096);
    KavTestAioDone done;
    KavTestAioReq req;
    req.pDone = &done;
    req.numCalls = 0;
    // PENDING says that the result comes through the callback; the buffer may be compared only
    // after the wait below.
    EXPECT_EQ(mosAsyncIO_ReadAsync(&req.req, &file_, KavTestAioDone::CK, 8192, in.p, 4096), MOS_RC__PENDING);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(memcmp(in.p, out.p, 4096), 0);
}

TEST_F(MosAsyncIOTest, FilesAreWalkedInOpeningOrderAndLeaveTheWalkWhenClosed)
{
    std::vector<std::string> paths = {path_ + ".a", path_ + ".b"};
    std::vector<MosAsyncIO_FileHandle> more(2, MosAsyncIO_FileHandle{nullptr});
    for (size_t i = 0; i < more.size(); i++) {
        ASSERT_EQ(mosAsyncIO_OpenFileEx(&aio_, &more[i], paths[i].c_str(), 0, TRUE, FALSE), MOS_RC__SUCCESS);
    }
    // Collects the paths of one complete walk. The walk ends at the first result other than
    // success, which must also leave the handle null, and it is finished explicitly before the
    // result is returned.
    auto walk = [&] {
        std::vector<std::string> seen;
        MosAsyncIO_FileEnumContext context;
        mos_StartAsyncIOFileEnum(&context, &aio_);
        MosAsyncIO_FileHandle handle = {nullptr};
        while (mos_GetNextAsyncIOFile(&context, &handle) == MOS_RC__SUCCESS) {
            seen.push_back(mosAsyncIOFile_GetPath(&handle));
        }
        EXPECT_EQ(handle.pFile, nullptr);
        mos_FinishAsyncIOFileEnum(&context);
        return seen;
    };
    EXPECT_EQ(walk(), (std::vector<std::string>{path_, paths[0], paths[1]}));
    // Closes the file in the middle of the order, so the next walk shows that its neighbours stay
    // linked and keep their order.
    mosAsyncIO_CloseFile(&more[0]);
    EXPECT_EQ(more[0].pFile, nullptr);
    EXPECT_EQ(walk(), (std::vector<std::string>{path_, paths[1]}));
    mosAsyncIO_CloseFile(&more[1]);
    for (const std::string &path : paths) {
        std::filesystem::remove(path);
    }
}

TEST_F(MosAsyncIOTest, FailedOpenLeavesNothingBehind)
{
    std::string missing = path_ + ".missing";
    // Drops the lines captured so far, so the two counted below come from the failed open alone.
    layers_.capture.TakeErrorLines();
    // A non-null start value, never followed, so that the null below proves the failed open
    // cleared the handle.
    MosAsyncIO_FileHandle handle = {reinterpret_cast<MosAsyncIO_File *>(1)};
    EXPECT_EQ(mosAsyncIO_OpenFile(&aio_, &handle, missing.c_str(), 0), MOS_RC__NOT_FOUND);
    EXPECT_EQ(handle.pFile, nullptr);
    // The one object left is file_ from SetUp.
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE), 1u);
    std::vector<std::string> lines = layers_.capture.TakeErrorLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("WARNING: Failed to open IO file " + missing + " with rc 3"), std::string::npos)
        << lines[1];
}

TEST_F(MosAsyncIOTest, QueriesReportTheContextAndItsFiles)
{
    MosAsyncIO_FileHandle limited = {nullptr};
    // Opens the same path once more with a limit of 7. In the queries the files are numbered in
    // opening order, so file_ is 0 and this one is 1.
    ASSERT_EQ(mosAsyncIO_OpenFile(&aio_, &limited, path_.c_str(), 7), MOS_RC__SUCCESS);
    MosAsyncIO_Query query = kavTest_QueryObj<MosAsyncIO_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO, 0);
    EXPECT_EQ(query.bDie, 0u);
    EXPECT_EQ(query.inflights, 0u);
    EXPECT_EQ(query.maxInflights, 64u);
    EXPECT_EQ(query.waiters, 0u);
    EXPECT_EQ(query.thrdNum, 2u);
    EXPECT_EQ(query.krnLowRsrc, 0u);
    // The default limit for 0, then the one asked for.
    MosAsyncIOFile_Query fileQuery = kavTest_QueryObj<MosAsyncIOFile_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE, 0);
    EXPECT_EQ(fileQuery.maxInflights, 100u);
    fileQuery = kavTest_QueryObj<MosAsyncIOFile_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE, 1);
    EXPECT_EQ(fileQuery.maxInflights, 7u);
    EXPECT_EQ(fileQuery.inflights, 0u);
    EXPECT_EQ(fileQuery.waiters, 0u);
    // Setting 0 brings back the default of 100, just as passing 0 at the open does for file_.
    mosAsyncIO_SetFileMaxInflight(&limited, 0);
    fileQuery = kavTest_QueryObj<MosAsyncIOFile_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE, 1);
    EXPECT_EQ(fileQuery.maxInflights, 100u);
    mosAsyncIO_CloseFile(&limited);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE), 1u);
}

TEST_F(MosAsyncIOTest, SkipLongIoValidationFlag)
{
    EXPECT_FALSE(mosAsyncIOFile_ShouldSkipLongIoValidation(&file_));
    mosAsyncIOFile_SetSkipLongIoValidation(&file_, TRUE);
    EXPECT_TRUE(mosAsyncIOFile_ShouldSkipLongIoValidation(&file_));
    EXPECT_EQ(mosAsyncIo_GetLongestPendingIo(&file_), 0u) << "nothing pending";
    EXPECT_EQ(mosAsyncIO_Flush(&file_), MOS_RC__SUCCESS);
}

// A continuation task that reads one block through the context.
struct MitRead {
    // The request is kept here and not on a stack, because it must last from the step that starts
    // the read until the reaper goes on with the task.
    MosAsyncIOReq_Mit req;
    MosAsyncIO_FileHandle *pFile;
    void *pBuf;
    UINT64 offset;
    Mos_RC rc;
    pid_t tid;
};

// The part after the I/O macro runs on a reaper thread, so all that has to survive the wait is in
// the MitRead, which is reached through the caller context.
MOS_MIT__DEFINE_CALLBACK(mitReadStep)
{
    MOS_MIT__VARS;
    MitRead *pRead = static_cast<MitRead *>(MOS_MIT__GET_CALLER_CONTEXT);
    MOS_MIT__BEGIN
    mosAsyncIO_InitMitReq(pMit, &pRead->req, pRead->pFile->pFile, pRead->pBuf, pRead->offset, 4096, FALSE);
    MOS_ASYNC_IO__DO_IO_MIT(&pRead->req);
    pRead->rc = MOS_MIT__LAST_RC;
    // Taken after the read, so it names the thread that continued the task and not the one that
    // started it.
    pRead->tid = gettid();
    MOS_MIT__FINISH;
}

void noSchedCK(PMosMit pMit)
{
    (void)pMit;
    // The scheduler exists only because the task needs one; a call to it means that the completion
    // queued the task where it should have run it directly.
    ADD_FAILURE() << "the task is run by its completion, never queued";
}

TEST_F(MosAsyncIOTest, TaskContinuesOnTheReaperWithTheRequestsResult)
{
    MosMit_Scheduler noSched = {noSchedCK, nullptr};
    KavTestAlignedBuf buf(4096);
    const struct {
        UINT64 offset;
        Mos_RC rc;
    } cases[] = {{4096, MOS_RC__SUCCESS}, {kFileSize, MOS_RC__ERROR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        MitRead read = {};
        read.pFile = &file_;
        read.pBuf = buf.p;
        read.offset = c.offset;
        MosMit mit;
        mosMit_Init(&mit, &noSched, nullptr, &read, 1);
        // Done before the start, as the task may already have finished on the reaper when
        // mosMit_StartNow returns.
        mosMit_SetJoinable(&mit);
        mosMit_StartNow(&mit, mitReadStep);
        // The join must come before read is looked at, since the reaper writes its rc and tid, and
        // before the task and its request go out of scope.
        EXPECT_EQ(mosMit_JoinSync(&mit), c.rc);
        EXPECT_EQ(read.rc, c.rc);
        EXPECT_EQ(kavTest_ThreadName(read.tid), "asyncio_reaper");
    }
}

// The CPUs the reapers may run on.
std::vector<std::set<int>> ReaperCpus(const MosAsyncIO &aio)
{
    std::vector<std::set<int>> result;
    // One set per reaper in the order of pReapers, so the result can be compared by position.
    for (UINT32 i = 0; i < aio.thrdNum; i++) {
        cpu_set_t set;
        CPU_ZERO(&set);
        EXPECT_EQ(pthread_getaffinity_np(aio.pReapers[i].nativeThrd, sizeof(set), &set), 0);
        std::set<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.insert(cpu);
            }
        }
        result.push_back(cpus);
    }
    return result;
}

TEST_F(MosAsyncIOBase, ReapersTakeTheSetCpusInTurn)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The expected sets below name these CPUs, so the test needs both in the set it may run on.
    if (!CPU_ISSET(2, &allowed) || !CPU_ISSET(5, &allowed)) {
        GTEST_SKIP() << "CPUs 2 and 5 are not both available";
    }
    MosAsyncIO aio;
    ASSERT_EQ(mosAsyncIO_Create(&aio, 16, 3, TRUE), MOS_RC__SUCCESS);
    std::vector<std::set<int>> before = ReaperCpus(aio);
    const UINT8 none[2] = {0, 0};
    // A mask without any CPU is accepted and leaves the reapers where they were.
    EXPECT_EQ(mosAsyncIO_BindToCpus(&aio, none, 16), MOS_RC__SUCCESS);
    EXPECT_EQ(ReaperCpus(aio), before);
    // CPU 2 is bit 2 of byte 0, CPU 5 bit 5; CPU 9 lies beyond the 8 bits given.
    const UINT8 mask[2] = {(1 << 2) | (1 << 5), 1 << 1};
    EXPECT_EQ(mosAsyncIO_BindToCpus(&aio, mask, 8), MOS_RC__SUCCESS);
    // Three reapers share two CPUs, so the third starts over at CPU 2. CPU 9 is set in the mask
    // but cut off by the length of 8, or the third would have got it.
    EXPECT_EQ(ReaperCpus(aio), (std::vector<std::set<int>>{{2}, {5}, {2}}));
    mosAsyncIO_Destroy(&aio);
}

TEST_F(MosAsyncIOBase, KernelContextTooLargeIsNoResources)
{
    MosAsyncIO aio;
    // Far beyond the system's limit of AIO requests.
    EXPECT_EQ(mosAsyncIO_Create(&aio, 0x7FFFFFFF, 1, TRUE), MOS_RC__NO_RESOURCES);
    // The failed create must not leave a context object behind in the debug listing; there is none
    // to destroy either.
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO), 0u);
}

} // namespace
