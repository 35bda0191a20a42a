// Combs through kills: the comb crash probe writes stamped data with
// snapshots, cleaning and comb releases on a device file, is killed with
// SIGKILL at named points and at random moments, and is brought up again on
// the same file and log. Each restart checks, before it prints "ready", that
// no tooth is lost or owned twice, the counters match the lists, no tooth
// holds another comb's or position's data, and every answered write reads
// back for the volume and each snapshot (an unanswered one old or new).
//
// KAV_COMB_CRASH_ROUNDS sets the number of random kills (scripts/comb-crash
// runs hundreds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mos_types.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"

namespace {

constexpr UINT64 kDevBytes = 4ull << 30;
constexpr int kRunLimitMs = 60000;

class CombCrash : public testing::Test {
protected:
    void SetUp() override
    {
        dev_ = kavTest_TmpPath("combcrash_dev");
        log_ = kavTest_TmpPath("combcrash_log");
        unlink(log_.c_str());
        unlink(dev_.c_str());
        int fd = open(dev_.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)kDevBytes), 0);
        close(fd);
        ExpectDone(Run("new", 1, 0));
    }
    void TearDown() override
    {
        unlink(dev_.c_str());
        unlink(log_.c_str());
    }
    std::vector<std::string> Argv(const char *pMode, UINT64 seed, UINT64 ops) const
    {
        return {std::string(KAV_PROBE_DIR) + "/phy_comb_crash_probe", dev_, log_, pMode, std::to_string(seed),
                std::to_string(ops)};
    }
    KavTestRunResult Run(const char *pMode, UINT64 seed, UINT64 ops, const std::string &kill = "") const
    {
        KavTestRunOptions opt;
        if (!kill.empty()) {
            opt.env.emplace_back("KAV_COMB_CRASH_KILL", kill);
        }
        KavTestProcess proc = kavTest_Start(Argv(pMode, seed, ops), opt);
        return kavTest_Wait(proc, kRunLimitMs);
    }
    // A run killed delayMs after it printed "ready" (its restart checks
    // passed), or delayMs after its start when bFromStart.
    KavTestRunResult RunKilled(UINT64 seed, int delayMs, bool bFromStart) const
    {
        KavTestProcess proc = kavTest_Start(Argv("known", seed, 1000000));
        if (!bFromStart) {
            const bool bReady = kavTest_WaitFor(
                [&] {
                    const std::string out = FileText(proc.outPath);
                    return out.find("ready") != std::string::npos || out.find("FAIL") != std::string::npos;
                },
                kRunLimitMs);
            EXPECT_TRUE(bReady);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(proc.pid, SIGKILL);
        return kavTest_Wait(proc, kRunLimitMs);
    }
    static std::string FileText(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The log's last write that was begun and not answered, or "".
    std::string UnansweredWrite() const
    {
        std::istringstream in(FileText(log_));
        std::string line, open;
        while (std::getline(in, line)) {
            if (line[0] == 'W') {
                open = line;
            } else if (line[0] == 'A') {
                open.clear();
            }
        }
        return open;
    }
    // The log's last comb release began and did not end.
    bool CutRelease() const
    {
        std::istringstream in(FileText(log_));
        std::string line;
        bool bOpen = false;
        while (std::getline(in, line)) {
            if (line.rfind("R ", 0) == 0) {
                bOpen = true;
            } else if (line.rfind("RD ", 0) == 0) {
                bOpen = false;
            }
        }
        return bOpen;
    }
    static void ExpectDone(const KavTestRunResult &r)
    {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("ready"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
    }
    static void ExpectKilled(const KavTestRunResult &r)
    {
        EXPECT_EQ(r.status, -1) << r.out << r.err;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }

    std::string dev_;
    std::string log_;
};

struct NamedKill {
    const char *pPoint;
    UINT32 nth;
};

class CombCrashAt : public CombCrash, public testing::WithParamInterface<NamedKill> {};

// Killed between a new tooth's data write and the harden of its record,
// after cleaning freed teeth and before their release is on the device, or
// inside a comb release (the comb, placed again, finds none of its teeth).
TEST_P(CombCrashAt, RestartFindsEveryCombToothAndVersion)
{
    const NamedKill &k = GetParam();
    ExpectDone(Run("known", 11, 150));
    KavTestRunResult killed = Run("known", 12, 100000, std::string(k.pPoint) + ":" + std::to_string(k.nth));
    ExpectKilled(killed);
    if (std::string(k.pPoint) == "data-written") {
        EXPECT_NE(UnansweredWrite(), "") << "the kill cut a write";
    }
    if (std::string(k.pPoint) == "released") {
        EXPECT_TRUE(CutRelease()) << "the kill cut a comb release";
    }
    ExpectDone(Run("known", 13, 150));
    ExpectDone(Run("known", 14, 0));
}

INSTANTIATE_TEST_SUITE_P(Points, CombCrashAt,
                         testing::Values(NamedKill{"data-written", 1}, NamedKill{"data-written", 9},
                                         NamedKill{"freed", 1}, NamedKill{"freed", 4},
                                         NamedKill{"released", 1}, NamedKill{"released", 2}),
                         [](const testing::TestParamInfo<NamedKill> &i) {
                             std::string name = i.param.pPoint;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + std::to_string(i.param.nth);
                         });

TEST_F(CombCrash, RandomKills)
{
    const char *pRounds = getenv("KAV_COMB_CRASH_ROUNDS");
    const UINT32 rounds = pRounds != nullptr ? (UINT32)strtoul(pRounds, nullptr, 0) : 4;
    const UINT64 seed = ((UINT64)getpid() << 20) ^ (UINT64)std::chrono::steady_clock::now().time_since_epoch().count();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (UINT32 round = 0; round < rounds && !HasFailure(); round++) {
        // Every fourth kill lands anywhere from the start: in the restart's
        // adoption, checks and cleaning as well.
        const bool bFromStart = round % 4 == 3;
        const int delayMs = (int)(rng() % (bFromStart ? 1500 : 400));
        KavTestRunResult r = RunKilled(rng(), delayMs, bFromStart);
        ExpectKilled(r);
        if (!bFromStart) {
            EXPECT_NE(r.out.find("ready"), std::string::npos) << "round " << round << ": " << r.out << r.err;
        }
    }
    ExpectDone(Run("known", rng(), 100));
}

} // namespace
