/*
 * Exercises the command FIFO from parser to running reader: a table checks the word parser alone,
 * then fixture tests start the reader through mosFifoLayer_Create, put words into a real FIFO and
 * watch what follows. An accepted SHUTDOWN shows as a rise of numStops_G, which the stop routine
 * handed to the service frame increments; a wrong word shows as an error line in the trace
 * capture. The counter lives as long as the process and is not reset, so tests compare it with a
 * value read beforehand. The default FIFO name is relative, so the layer must be created after
 * SetUp has changed the working directory.
 */
#include "usr/mos_fifo.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "support/wait_for.h"
#include "usr/linux/mos_service.h"

namespace {

TEST(MosFifoParseTest, OnlyExactWordsWithAtMostOneLineFeedAreCommands)
{
    struct Case {
        // A std::string carries its own length, so a row can hold an embedded NUL: the "STOP\0"
        // row reaches the parser as five bytes and must not pass as STOP.
        std::string input;
        MosFifo_Type expected;
    };
    const Case cases[] = {
        {"SHUTDOWN", MOS_FIFO_TYPE__SHUTDOWN},
        {"SHUTDOWN\n", MOS_FIFO_TYPE__SHUTDOWN},
        {"STOP", MOS_FIFO_TYPE__STOP},
        {"STOP\n", MOS_FIFO_TYPE__STOP},
        {"shutdown", MOS_FIFO_TYPE__UNKNOWN},
        {"SHUTDOWN\r\n", MOS_FIFO_TYPE__UNKNOWN},
        {"SHUTDOWN\n\n", MOS_FIFO_TYPE__UNKNOWN},
        {"SHUTDOWNSTOP", MOS_FIFO_TYPE__UNKNOWN},
        {"SHUTDOW", MOS_FIFO_TYPE__UNKNOWN},
        {"SHUTDOWN ", MOS_FIFO_TYPE__UNKNOWN},
        {std::string("STOP\0", 5), MOS_FIFO_TYPE__UNKNOWN},
        {"S", MOS_FIFO_TYPE__UNKNOWN},
        {"\n", MOS_FIFO_TYPE__UNKNOWN},
        {"", MOS_FIFO_TYPE__UNKNOWN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mosFifo_ParseFifoInput(c.input.data(), (UINT32)c.input.size()), c.expected)
            << "input \"" << c.input << "\"";
    }
}

// The component's stop routine, as the service frame runs it; the frame's
// main loop never returns, so it runs on a thread of its own that the process
// leaves behind when it ends.
std::atomic<int> numStops_G{0};
void CountStop(void)
{
    numStops_G++;
}
void StartServiceFrameOnce(void)
{
    static std::once_flag started;
    // SetUp asks for the frame before every fixture test, but it may start only once per process.
    // The thread is detached because destroying a joinable std::thread would terminate the
    // program.
    std::call_once(started, [] { std::thread([] { mosService_Start(nullptr, CountStop); }).detach(); });
}

bool IsFifo(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link to a FIFO does not count as one.
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every test runs its FIFO in a folder of its own, which is also the working
// directory, since the default path is relative. The trace capture brings the
// layers the reader thread stands on.
class MosFifoTest : public testing::Test {
protected:
    void SetUp() override
    {
        StartServiceFrameOnce();
        dir_ = kavTest_TmpPath("fifo");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // The layer goes down while the working directory still matches its relative path. Some
        // tests have destroyed it already, so a second Destroy has to be harmless.
        mosFifoLayer_Destroy();
        std::filesystem::current_path(oldCwd_);
        std::filesystem::remove_all(dir_);
    }
    void Start(const char *pPath = MOS_FIFO__DEFAULT_FILE_NAME)
    {
        MosFifo_InitParams params = {TRUE, pPath};
        ASSERT_EQ(mosFifoLayer_Create(&params), MOS_RC__SUCCESS);
        // Ready once the reader holds the FIFO open: only then can a writer get in.
        ASSERT_TRUE(kavTest_WaitFor([&] {
            // A plain file would accept the open below at once and look like a ready reader, so
            // the file type is checked first.
            if (!IsFifo(pPath)) {
                return false;
            }
            // With O_NONBLOCK, opening a FIFO for writing fails while nobody reads it, instead of
            // blocking. Getting a descriptor therefore proves that the reader is there.
            const int fd = open(pPath, O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
            }
            return fd >= 0;
        }));
    }
    // Writes one command and waits until the reader has taken it.
    void Send(const std::string &cmd)
    {
        // The temporary stream dies at the end of this statement, so the write end is closed
        // before the polling starts.
        std::ofstream(MOS_FIFO__DEFAULT_FILE_NAME, std::ios::binary | std::ios::app) << cmd << std::flush;
        ASSERT_TRUE(kavTest_WaitFor([] {
            int pending = 0;
            const int fd = open(MOS_FIFO__DEFAULT_FILE_NAME, O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                return true;
            }
            // FIONREAD gives the number of unread bytes. Zero means the word has left the pipe,
            // not that it has been acted on, so callers wait for the effect separately.
            ioctl(fd, FIONREAD, &pending);
            close(fd);
            return pending == 0;
        }));
    }
    KavTestTraceCapture capture_;
    std::string dir_;
    std::filesystem::path oldCwd_;
};

TEST_F(MosFifoTest, ShutdownWithOrWithoutLineFeedStopsTheComponentAndReaderGoesOn)
{
    Start();
    struct stat st;
    ASSERT_EQ(stat(MOS_FIFO__DEFAULT_FILE_NAME, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int before = numStops_G.load();
    Send("SHUTDOWN\n");
    // Waiting here also keeps the two words apart: a pipe has no message boundaries, and two words
    // read together would not parse as one command.
    EXPECT_TRUE(kavTest_WaitFor([&] { return numStops_G.load() == before + 1; }));
    Send("SHUTDOWN");
    EXPECT_TRUE(kavTest_WaitFor([&] { return numStops_G.load() == before + 2; }));
    EXPECT_TRUE(IsFifo(MOS_FIFO__DEFAULT_FILE_NAME)) << "SHUTDOWN leaves the FIFO in place";
}

TEST_F(MosFifoTest, WrongWordsAreReportedAsUnknownAndStopNothing)
{
    Start();
    const int before = numStops_G.load();
    for (const char *pWord : {"shutdown", "SHUTDOWN\r\n", "SHUTDOWNSTOP"}) {
        SCOPED_TRACE(pWord);
        Send(pWord);
        EXPECT_TRUE(kavTest_WaitFor([&] {
            for (const std::string &line : capture_.TakeErrorLines()) {
                if (line.find("Received unknown Fifo 0 Type for PID " + std::to_string(getpid())) !=
                    std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
    }
    EXPECT_EQ(numStops_G.load(), before);
    EXPECT_TRUE(IsFifo(MOS_FIFO__DEFAULT_FILE_NAME));
}

TEST_F(MosFifoTest, StopEndsTheReaderAndRemovesTheFifo)
{
    Start();
    ASSERT_EQ(mosFifo_WriteToFifo(MOS_FIFO__DEFAULT_FILE_NAME, "STOP"), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([] { return !Exists(MOS_FIFO__DEFAULT_FILE_NAME); }));
    EXPECT_EQ(mosFifo_WriteToFifo(MOS_FIFO__DEFAULT_FILE_NAME, "SHUTDOWN"), MOS_RC__CLOSED);
    mosFifoLayer_Destroy(); // the reader is gone already: must not wait for it
}

TEST_F(MosFifoTest, LayerStopRemovesTheFifo)
{
    Start();
    // Unlike after STOP, nothing is polled here: the FIFO must be gone by the time Destroy
    // returns.
    mosFifoLayer_Destroy();
    EXPECT_FALSE(Exists(MOS_FIFO__DEFAULT_FILE_NAME));
    EXPECT_EQ(mosFifo_WriteToFifo(MOS_FIFO__DEFAULT_FILE_NAME, "SHUTDOWN"), MOS_RC__CLOSED);
}

TEST_F(MosFifoTest, PlainFileAtThePathIsReplacedByTheFifo)
{
    std::ofstream(MOS_FIFO__DEFAULT_FILE_NAME) << "left over";
    EXPECT_EQ(mosFifo_WriteToFifo(MOS_FIFO__DEFAULT_FILE_NAME, "STOP"), MOS_RC__CLOSED)
        << "a plain file is not a FIFO to write commands into";
    Start();
    EXPECT_TRUE(IsFifo(MOS_FIFO__DEFAULT_FILE_NAME));
}

TEST_F(MosFifoTest, StopRightAfterStartReturns)
{
    // The reader may not have made its FIFO yet, or may meet a plain file at
    // the path; stopping must end it in either case.
    for (int i = 0; i < 20; i++) {
        // Odd rounds put a plain file at the path and even rounds leave it empty, ten of each.
        if (i % 2 == 1) {
            std::ofstream(MOS_FIFO__DEFAULT_FILE_NAME) << "left over";
        }
        // Start() is avoided because it waits for the reader and would close the very window this
        // test aims at.
        MosFifo_InitParams params = {TRUE, MOS_FIFO__DEFAULT_FILE_NAME};
        ASSERT_EQ(mosFifoLayer_Create(&params), MOS_RC__SUCCESS);
        mosFifoLayer_Destroy();
        // Only a FIFO is ruled out: a reader stopped early may leave the plain file behind, and
        // the next line clears it for the following round.
        EXPECT_FALSE(IsFifo(MOS_FIFO__DEFAULT_FILE_NAME)) << "round " << i;
        std::filesystem::remove(MOS_FIFO__DEFAULT_FILE_NAME);
    }
}

TEST_F(MosFifoTest, InterruptedReadDoesNotEndTheReader)
{
    struct sigaction action = {};
    // An empty handler is needed: the default action of SIGUSR2 ends the process, and an ignored
    // signal would not interrupt the read.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the read returns EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // the reader is past its first second
    for (int i = 0; i < 3; i++) {
        // Aimed at the reader's thread, since a signal sent to the process could land on another
        // one. The pause keeps the three signals from merging into one pending signal.
        pthread_kill(mosFifoLayer_G.fifoThrd.nativeThrd, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int before = numStops_G.load();
    Send("SHUTDOWN");
    EXPECT_TRUE(kavTest_WaitFor([&] { return numStops_G.load() == before + 1; }));
    mosFifoLayer_Destroy();
    sigaction(SIGUSR2, &old, nullptr);
}

TEST_F(MosFifoTest, DisabledOrOverlongPathStartsNoReader)
{
    EXPECT_EQ(mosFifoLayer_Create(nullptr), MOS_RC__SUCCESS);
    MosFifo_InitParams off = {FALSE, MOS_FIFO__DEFAULT_FILE_NAME};
    EXPECT_EQ(mosFifoLayer_Create(&off), MOS_RC__SUCCESS);
    // With its terminating NUL this name needs one byte more than MOS_FIFO__FILE_NAME_SIZE.
    const std::string longPath(MOS_FIFO__FILE_NAME_SIZE, 'f');
    MosFifo_InitParams tooLong = {TRUE, longPath.c_str()};
    EXPECT_EQ(mosFifoLayer_Create(&tooLong), MOS_RC__INVALID);
    EXPECT_FALSE(mosFifoLayer_G.bInit);
    // Absence cannot be waited for, so a wrongly started reader gets a moment to make its FIFO.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Exists(MOS_FIFO__DEFAULT_FILE_NAME));
}

} // namespace
