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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_run.h"

namespace {

constexpr int kStopLimitMs = 3000; // the stop itself takes about one second at most

class KavTest : public testing::Test {
protected:
    std::string Trace() { return kav.Log(); }

    // Waits until the trace holds text; FALSE when it does not within the bound.
    bool WaitForTrace(const std::string &text) { return kav.WaitLogged(text, KAV_RUN__START_LIMIT_MS); }

    // Starts kav with conf and waits until its start-up has finished.
    void StartAndWaitReady(const std::string &conf = "")
    {
        kav.conf = conf;
        ASSERT_TRUE(kav.Start()) << Trace();
    }

    // The names of kav's threads that begin with prefix, each once: a thread
    // carries its creator's name until it has run far enough to set its own,
    // so a pool thread that has just started another is seen twice for a
    // moment.
    std::set<std::string> ThreadNames(const std::string &prefix)
    {
        std::set<std::string> names;
        for (const auto &task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(kav.proc.pid) + "/task")) {
            std::string name = kavTest_ReadFile(task.path().string() + "/comm");
            name = name.substr(0, name.find('\n'));
            if (name.rfind(prefix, 0) == 0) {
                names.insert(name);
            }
        }
        return names;
    }

    KavRun kav{"kav"};
};

TEST_F(KavTest, HelpAndVersionExitZero)
{
    const KavTestRunResult help = kavTest_Run({kavRun_Program(), "--help"}, kav.Options());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("conf_file"), std::string::npos);
    const KavTestRunResult version = kavTest_Run({kavRun_Program(), "--version"}, kav.Options());
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("Version"), std::string::npos);
}

TEST_F(KavTest, ConfigurationFileThatCannotBeReadExitsOne)
{
    std::filesystem::create_directories(kav.dir + "/not_a_file");
    const KavTestRunResult r =
        kavTest_Run({kavRun_Program(), "--conf_file", kav.dir + "/not_a_file", "--log_dir", kav.dir + "/log"},
                    kav.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error loading configuration file"), std::string::npos) << r.out;
}

TEST_F(KavTest, KeysTheFileDoesNotNameKeepTheirDefaults)
{
    StartAndWaitReady();
    const std::string trace = Trace();
    for (const std::string &line :
         {"Conf: tgt_port = " + std::to_string(kav.port) + " (7072)", std::string("Conf: tgt_umt_num = 1600 (1600)"),
          std::string("Conf: tgt_umt_stack_size_kb = 32 (32)"),
          std::string("Conf: tgt_rep__name = rep_tgt.txt (rep_tgt.txt)")}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(ThreadNames("Tgt-UMT-SC-"),
              (std::set<std::string>{"Tgt-UMT-SC-0", "Tgt-UMT-SC-1", "Tgt-UMT-SC-2", "Tgt-UMT-SC-3"}))
        << "the scheduler pool starts 4 OS threads";
    std::vector<unsigned> stages;
    const std::string marker = "Start-up stage ";
    for (size_t pos = trace.find(marker); pos != std::string::npos; pos = trace.find(marker, pos + 1)) {
        stages.push_back((unsigned)std::stoul(trace.substr(pos + marker.size())));
    }
    ASSERT_FALSE(stages.empty());
    EXPECT_TRUE(std::is_sorted(stages.begin(), stages.end()) &&
                std::adjacent_find(stages.begin(), stages.end()) == stages.end());
    EXPECT_EQ(stages.back(), 100u);
    EXPECT_EQ(kav.Stop(kStopLimitMs), 255);
}

TEST_F(KavTest, ConfigurationFileValuesAreUsedAndOthersKeepTheirDefaults)
{
    StartAndWaitReady("tgt_umt_num = 2000\ntgt_sched_thread_stuck_thresh_milli 1550\n");
    const std::string trace = Trace();
    for (const std::string &line :
         {std::string("Conf: tgt_umt_num = 2000 (1600)"), "Conf: tgt_port = " + std::to_string(kav.port) + " (7072)",
          std::string("Conf: tgt_sched_thread_stuck_thresh_milli = 1500 (1500)")}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(kav.Stop(kStopLimitMs), 255);
}

TEST_F(KavTest, SigtermRunsTheStopAndExits255)
{
    StartAndWaitReady();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kav.Stop(kStopLimitMs), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStopLimitMs));
    EXPECT_TRUE(WaitForTrace("tgt_serviceStop() was called"));
    EXPECT_TRUE(WaitForTrace("Shut-down uthread done")) << "the stop woke the shut-down uthread";
}

TEST_F(KavTest, PortSixtySixElevenEndsTheProcessThroughThePanicPath)
{
    kav.port = 6611;
    ASSERT_TRUE(kav.Launch());
    const KavTestRunResult r = kavTest_Wait(kav.proc, KAV_RUN__START_LIMIT_MS);
    kav.proc.pid = 0;
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(kavTest_ReadFile(kav.logDir + "/exp.0").find("tgt_port 6611 is not allowed"), std::string::npos);
    EXPECT_NE(Trace().find("Start-up done: stage 100"), std::string::npos);
}

} // namespace
