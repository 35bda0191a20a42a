/*
 * Checks the node RAM total, free disk space, the estimated core size and the nanosecond sleep on
 * a running Linux system. The RAM tests install a fake table of NUMA callbacks that answer from
 * two file-level variables, so each case sets those before it calls the function under test. The
 * other tests use the real system, so their numeric checks are bounds and not exact values.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/sysinfo.h>
#include <thread>

#include "support/test_tmp.h"
#include "usr/linux/mos_numa.h"
#include "usr/linux/mos_sysinfo.h"

namespace {

// A machine of four NUMA nodes of 1, 2, 4 and 8 GiB; memory is bound to the
// nodes whose bit is set in boundNodes_G.
UINT32 boundNodes_G;
BOOL numaAvailable_G;

// The lambdas capture nothing, which lets them convert to plain function pointers; per-case state
// therefore has to live in the globals above. Entries are matched to the table's members by
// position alone.
const MosNuma_Ops kFakeNumaOps = {
    [] { return numaAvailable_G; },
    []() -> INT32 { return 3; },
    [](UINT32 node) -> BOOL { return node <= 3; },
    [](UINT32) -> BOOL { return TRUE; },
    [](UINT32) {},
    [](UINT32 node) -> BOOL { return (boundNodes_G >> node) & 1; },
    [](UINT32 node) -> INT64 { return (1LL << 30) << node; },
};

struct RamCase {
    const char *pName;
    BOOL bAvailable;
    UINT32 boundNodes;
    UINT64 expectedKb; // 0: the whole system's RAM
};

void PrintTo(const RamCase &c, std::ostream *os)
{
    *os << c.pName;
}

class NodeRamTest : public testing::TestWithParam<RamCase> {
protected:
    void SetUp() override { mosNuma_SetOps(&kFakeNumaOps); }
    void TearDown() override { mosNuma_SetOps(nullptr); }
};

TEST_P(NodeRamTest, CountsTheBoundNodesOrTheWholeSystem)
{
    numaAvailable_G = GetParam().bAvailable;
    boundNodes_G = GetParam().boundNodes;
    UINT64 totalKb = 0;
    ASSERT_EQ(mos_GetNodeTotalRam(&totalKb), MOS_RC__SUCCESS);
    UINT64 expectedKb = GetParam().expectedKb;
    if (expectedKb == 0) {
        struct sysinfo info;
        ASSERT_EQ(sysinfo(&info), 0);
        // sysinfo counts totalram in units of mem_unit bytes, so the product must come before the
        // division to KiB. The cast keeps it in 64 bits.
        expectedKb = (UINT64)info.totalram * info.mem_unit / 1024;
    }
    EXPECT_EQ(totalKb, expectedKb);
}

// 1 GiB is 1 << 20 KiB. Mask 0x6 sets bits 1 and 2, so 2 + 4 GiB gives 6291456 KiB. With every
// node bound the real system total is expected, not the fake sum of 15 GiB, and an empty mask or
// absent NUMA gives the same.
INSTANTIATE_TEST_SUITE_P(Bindings, NodeRamTest,
                         testing::Values(RamCase{"TwoOfFourNodes", TRUE, 0x6, (2ULL + 4) << 20},
                                         RamCase{"OneNode", TRUE, 0x1, 1ULL << 20},
                                         RamCase{"EveryNode", TRUE, 0xF, 0}, RamCase{"NoNode", TRUE, 0x0, 0},
                                         RamCase{"NoNuma", FALSE, 0x6, 0}),
                         [](const testing::TestParamInfo<RamCase> &info) { return std::string(info.param.pName); });

TEST(SysInfoTest, DiskSpaceOfAnExistingDirectoryOnly)
{
    std::string dir = kavTest_TmpPath("space");
    UINT64 bytes = 0;
    EXPECT_EQ(mos_GetAvailableDiskSpace(KAV_TEST_TMP, &bytes), MOS_RC__SUCCESS);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(mos_GetAvailableDiskSpace((dir + "/missing").c_str(), &bytes), MOS_RC__ERROR);
}

TEST(SysInfoTest, CoreSizeIsResidentMemoryPlusTheOverhead)
{
    UINT64 coreBytes = 0;
    ASSERT_EQ(mos_GetEstimatedCoreSize(&coreBytes), MOS_RC__SUCCESS);
    EXPECT_GT(coreBytes, MOS_SYSINFO__CORE_OVERHEAD_BYTES) << "a running process has resident pages";
    // Resident size varies between runs, so the upper bound is loose.
    EXPECT_LT(coreBytes, MOS_SYSINFO__CORE_OVERHEAD_BYTES + (4ULL << 30));
}

void IgnoreSignal(int) {}

// Signals that interrupt the sleep do not shorten it.
TEST(SysInfoTest, NanoSleepSleepsTheWholeTimeThroughSignals)
{
    struct sigaction action = {};
    // A handler must be installed: the default action of SIGUSR2 ends the process, and an ignored
    // signal would not interrupt a sleep.
    action.sa_handler = IgnoreSignal;
    sigaction(SIGUSR2, &action, nullptr);
    // Taken here because pthread_self inside the lambda would name the interrupting thread.
    pthread_t sleeper = pthread_self();
    // The signals are sent about 5, 10, 15, 20 and 25 ms after the thread starts, which normally
    // falls inside the 60 ms sleep.
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 5; i++) {
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
            pthread_kill(sleeper, SIGUSR2);
        }
    });
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    mos_NanoSleep(60000000);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Must run before the thread object goes out of scope, since destroying a joinable std::thread
    // terminates the process.
    interrupter.join();
    INT64 elapsedNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    EXPECT_GE(elapsedNs, 60000000LL);
}

} // namespace
