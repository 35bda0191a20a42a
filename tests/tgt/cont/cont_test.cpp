// Facts the root object works out at the end of the start-up: the read-cache
// limit from the node's RAM and the hypervisor test.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mos_cpu.h"
#include "support/panic_expect.h"
#include "support/trace_capture.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_sched_thrd.h"

namespace {

// Checks three decisions of the root object. The cache limit and the VMware test are plain
// functions, so they run straight from tables of inputs. The stuck-scheduler guard needs a live
// scheduler thread: the fixture starts one, MakeStuck occupies it with a uthread that never
// yields, and the tests then poll the guard from outside. The allowed stuck time is a process-wide
// setting, so each test sets it before use and TearDown puts it back to zero.
constexpr UINT64 kThresholdKb = 33554432; // 32 GiB, the key's default

TEST(ContCacheLimitTest, ShareOfRamBySizeComputedInSixtyFourBits)
{
    // The limit is RAM in KiB times the percentage, divided by 102400 (100 percent times 1024 KiB
    // per MiB), rounded down. 67108864 * 75 is 5033164800, above the 32-bit maximum of 4294967295.
    struct Case {
        UINT64 ramKb;
        UINT32 expectedMb;
    };
    const Case cases[] = {
        {16777216, 8192},                  // 16 GiB, low share: 16777216 * 50 / 102400
        {kThresholdKb - 1, 16383},         // one KiB below the threshold: low share
        {kThresholdKb, 24576},             // exactly the threshold: high share
        {67108864, 49152},                 // 64 GiB: RAM * 75 no longer fits 32 bits
        {1ull << 40, 805306368},           // 1 PiB
        {0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ramKb);
        EXPECT_EQ(cont_CalcCacheSizeLimitInMb(MOS_RC__SUCCESS, c.ramKb, kThresholdKb, 75, 50), c.expectedMb);
    }
}

TEST(ContCacheLimitTest, FailedRamQueryLeavesTheLimitZeroAndIsTraced)
{
    KavTestTraceCapture capture;
    // The RAM figure passed here would give 49152 on success, so the zero comes from the return
    // code alone.
    EXPECT_EQ(cont_CalcCacheSizeLimitInMb(MOS_RC__ERROR, 67108864, kThresholdKb, 75, 50), 0u);
    bool bTraced = false;
    for (const std::string &line : capture.TakeTraceLines()) {
        bTraced = bTraced || line.find("DEBUG ASSERT") != std::string::npos;
    }
    EXPECT_TRUE(bTraced);
}

TEST(ContVmwareTest, HypervisorBitAndEitherVendorString)
{
    struct Case {
        UINT32 ecx;
        const char *pCpuVendor;
        const char *pHypervisorVendor;
        BOOL expected;
    };
    // The hypervisor bit is required, then one full match in either string is enough; the
    // eleven-letter prefix "VMwareVMwar" does not count.
    const Case cases[] = {
        {MOS_CPU__ECX_HYPERVISOR, "GenuineIntel", "VMwareVMware", TRUE},
        {MOS_CPU__ECX_HYPERVISOR, "VMwareVMware", "", TRUE},
        {MOS_CPU__ECX_HYPERVISOR, "GenuineIntel", "KVMKVMKVM", FALSE},
        {MOS_CPU__ECX_HYPERVISOR, "GenuineIntel", "VMwareVMwar", FALSE},
        {0, "VMwareVMware", "VMwareVMware", FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pCpuVendor) + "/" + c.pHypervisorVendor);
        EXPECT_EQ(cont_IsVmware(c.ecx, c.pCpuVendor, c.pHypervisorVendor), c.expected);
    }
}

// A scheduler thread kept busy by one uthread past the guard's threshold.
class ContStuckTest : public testing::Test {
protected:
    static constexpr UINT64 kThreshMillis = 100;

    void SetUp() override
    {
        kavUmt_Start(1);
        ASSERT_EQ(mosUmtSchedThrd_SetLivnessThreshold(kavUmt_Sched(), kThreshMillis), MOS_RC__SUCCESS);
        cont.umtSchedLastNotStuckTicks = 0;
    }
    void TearDown() override
    {
        // The spinner leaves its loop only on this flag, so it must be set before the join, and
        // the join must come before the scheduler stops.
        release = true;
        if (hSpinner != nullptr) {
            kavUmt_Join(hSpinner);
        }
        kavUmt_Stop();
        tgtInitParam_G.schedThrdStuckAllowedMilli = 0;
    }

    void MakeStuck()
    {
        // Shows the guard is quiet beforehand, so the later TRUE is caused by the spinner.
        ASSERT_FALSE(cont_IsSchedThredStuck(&cont));
        hSpinner = kavUmt_Spawn([this] {
            while (!release.load()) {
            }
        });
        ASSERT_TRUE(kavUmt_WaitUntil([this] { return cont_IsSchedThredStuck(&cont) != FALSE; }, 5000));
    }

    Cont cont = {};
    std::atomic<bool> release{false};
    HMosUmt_UThread hSpinner = nullptr;
};

TEST_F(ContStuckTest, WithoutAnAllowedTimeAStuckSchedulerIsReportedAndNeverEndsTheProcess)
{
    tgtInitParam_G.schedThrdStuckAllowedMilli = 0;
    MakeStuck();
    // Three rounds of 200 ms keep the thread stuck well past the 100 ms threshold; the predicate
    // that stays false turns the wait into a plain pause.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(cont_IsSchedThredStuck(&cont));
        kavUmt_WaitUntil([] { return false; }, 2 * kThreshMillis);
    }
    release = true;
    EXPECT_TRUE(kavUmt_WaitUntil([this] { return cont_IsSchedThredStuck(&cont) == FALSE; }, 5000));
}

TEST_F(ContStuckTest, StuckPastTheAllowedTimeEndsTheProcess)
{
    tgtInitParam_G.schedThrdStuckAllowedMilli = 120000;
    MakeStuck();
    EXPECT_TRUE(cont_IsSchedThredStuck(&cont)) << "well within the allowed time";
    // Lowering the limit under a thread that is already stuck avoids a long wait: after the 50 ms
    // pause the 10 ms allowance is used up, and the next check panics.
    tgtInitParam_G.schedThrdStuckAllowedMilli = 10;
    kavUmt_WaitUntil([] { return false; }, 50); // past the allowed time, still stuck
    KAV_EXPECT_PANIC("UMT scheduler hit threshold", cont_IsSchedThredStuck(&cont));
}

} // namespace
