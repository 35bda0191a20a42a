// The data server kav as a real process: its command line, its start-up
// with and without a configuration file, the refused port and the stop on
// SIGTERM. Every run gets a partition list in the build tree and a log
// directory of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"

namespace {

const std::string kKav = std::string(KAV_BIN_DIR) + "/kav";
// Bounds of the waits below; none is a timing assertion tighter than the
// behaviour needs (the stop itself takes about one second at most).
constexpr int kStartLimitMs = 30000; // a sanitized kav on a loaded machine
constexpr int kStopLimitMs = 3000;

class KavTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("kav");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/log");
        partitions_ = dir_ + "/partitions";
        kavTest_WriteFile(partitions_, "major minor  #blocks  name\n\n");
        opt_.cwd = dir_;
        opt_.env = {{"KAV_PARTITION_FILE", partitions_}};
    }
    void TearDown() override
    {
        if (proc_.pid > 0) {
            kill(proc_.pid, SIGKILL);
            kavTest_Wait(proc_, kStopLimitMs);
        }
        std::filesystem::remove_all(dir_);
    }

    // kav listens on tgt_port: every run gets a free one unless the text names one.
    std::vector<std::string> Args(std::string confText = "")
    {
        if (confText.find("tgt_port") == std::string::npos) {
            port_ = kavTest_UnusedPort(AF_INET);
            confText += "tgt_port " + std::to_string(port_) + "\n";
        }
        kavTest_WriteFile(dir_ + "/conf.txt", confText);
        return {kKav, "--log_dir", dir_ + "/log", "--conf_file", dir_ + "/conf.txt"};
    }

    std::string Trace() { return kavTest_ReadFile(dir_ + "/log/trc.0"); }

    // Waits until the trace holds text; FALSE when it does not within the bound.
    bool WaitForTrace(const std::string &text)
    {
        return kavTest_WaitFor([&] { return Trace().find(text) != std::string::npos; }, kStartLimitMs);
    }

    // Starts kav and waits until its start-up has finished.
    void StartAndWaitReady(const std::vector<std::string> &args)
    {
        proc_ = kavTest_Start(args, opt_);
        ASSERT_TRUE(WaitForTrace("Start-up done: stage 100")) << Trace();
    }

    // Threads of the running kav whose name begins with pPrefix.
    int CountThreads(const std::string &prefix)
    {
        int count = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(proc_.pid) + "/task")) {
            count += kavTest_ReadFile(task.path().string() + "/comm").rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    int StopWithSigterm()
    {
        EXPECT_EQ(kill(proc_.pid, SIGTERM), 0);
        return kavTest_Wait(proc_, kStopLimitMs).status;
    }

    std::string dir_, partitions_;
    uint16_t port_ = 0;
    KavTestRunOptions opt_;
    KavTestProcess proc_;
};

TEST_F(KavTest, HelpAndVersionExitZero)
{
    const KavTestRunResult help = kavTest_Run({kKav, "--help"}, opt_);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("conf_file"), std::string::npos);
    const KavTestRunResult version = kavTest_Run({kKav, "--version"}, opt_);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("Version"), std::string::npos);
}

TEST_F(KavTest, ConfigurationFileThatCannotBeReadExitsOne)
{
    std::filesystem::create_directories(dir_ + "/not_a_file");
    const KavTestRunResult r = kavTest_Run({kKav, "--conf_file", dir_ + "/not_a_file", "--log_dir", dir_ + "/log"}, opt_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error loading configuration file"), std::string::npos) << r.out;
}

TEST_F(KavTest, KeysTheFileDoesNotNameKeepTheirDefaults)
{
    StartAndWaitReady(Args());
    const std::string trace = Trace();
    for (const std::string &line :
         {"Conf: tgt_port = " + std::to_string(port_) + " (7072)", std::string("Conf: tgt_umt_num = 1600 (1600)"),
          std::string("Conf: tgt_umt_stack_size_kb = 32 (32)"),
          std::string("Conf: tgt_rep__name = rep_tgt.txt (rep_tgt.txt)")}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(CountThreads("Tgt-UMT-SC-"), 4) << "the scheduler pool starts 4 OS threads";
    std::vector<unsigned> stages;
    const std::string marker = "Start-up stage ";
    for (size_t pos = trace.find(marker); pos != std::string::npos; pos = trace.find(marker, pos + 1)) {
        stages.push_back((unsigned)std::stoul(trace.substr(pos + marker.size())));
    }
    ASSERT_FALSE(stages.empty());
    EXPECT_TRUE(std::is_sorted(stages.begin(), stages.end()) &&
                std::adjacent_find(stages.begin(), stages.end()) == stages.end());
    EXPECT_EQ(stages.back(), 100u);
    EXPECT_EQ(StopWithSigterm(), 255);
}

TEST_F(KavTest, ConfigurationFileValuesAreUsedAndOthersKeepTheirDefaults)
{
    const uint16_t port = kavTest_UnusedPort(AF_INET);
    StartAndWaitReady(Args("tgt_umt_num 2000\ntgt_port = " + std::to_string(port) +
                           "\ntgt_sched_thread_stuck_thresh_milli 1550\n"));
    const std::string trace = Trace();
    for (const std::string &line :
         {std::string("Conf: tgt_umt_num = 2000 (1600)"), "Conf: tgt_port = " + std::to_string(port) + " (7072)",
          std::string("Conf: tgt_sched_thread_stuck_thresh_milli = 1500 (1500)")}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(StopWithSigterm(), 255);
}

TEST_F(KavTest, SigtermRunsTheStopAndExits255)
{
    StartAndWaitReady(Args());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopWithSigterm(), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStopLimitMs));
    EXPECT_TRUE(WaitForTrace("tgt_serviceStop() was called"));
    EXPECT_TRUE(WaitForTrace("Shut-down uthread done")) << "the stop woke the shut-down uthread";
}

TEST_F(KavTest, PortSixtySixElevenEndsTheProcessThroughThePanicPath)
{
    proc_ = kavTest_Start(Args("tgt_port 6611\n"), opt_);
    const KavTestRunResult r = kavTest_Wait(proc_, kStartLimitMs);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(kavTest_ReadFile(dir_ + "/log/exp.0").find("tgt_port 6611 is not allowed"), std::string::npos);
    EXPECT_NE(Trace().find("Start-up done: stage 100"), std::string::npos);
}

} // namespace
