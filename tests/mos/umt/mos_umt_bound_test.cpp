/*
 * Exercises a scheduler that owns one OS thread and runs one uthread on it, from creation to the
 * join on destroy. Each test passes the address of a local std::function as the uthread's
 * argument, so that object must outlive the uthread. Bodies that park on a KavTest_UmtEvent stay
 * alive while the test inspects them. The event must be signalled before the join, which would
 * otherwise wait forever.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "support/runtime_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_bound.h"
#include "umt/mos_umt_pool_allocator.h"

KAV_TEST_UMT_LAYERS();

namespace {

struct BoundCase {
    const char *name;
    bool bBlockOs; // joined from an OS thread, else from a uthread of another pool
};

class UmtBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(UmtBoundTest, RunsItsOneUthreadOnAThreadOfItsOwnUnguardedAndJoinsItOnDestroy)
{
    // Pools created later are guarded by default; a bound scheduler never.
    mosUmtSchedThrd_SetDefaultSchedGuardValues(100, 3);
    MosUmt_Bound bound;
    KavTest_UmtEvent event;
    std::atomic<pid_t> boundTid{0};
    std::atomic<bool> ended{false};
    std::function<void()> body = [&] {
        boundTid = kavTest_RealTid();
        event.Wait();
        ended = true;
    };
    ASSERT_EQ(mosUmtBound_Create(&bound, "bound", kavTest_UmtBody, &body, nullptr, kavTest_NoClass()),
              MOS_RC__SUCCESS);
    // The non-zero default only has to be in force during the create above. Had the bound
    // scheduler picked it up, maxIdleTicks would not be 0 below.
    mosUmtSchedThrd_SetDefaultSchedGuardValues(0, 3);
    EXPECT_EQ(bound.sched.maxIdleTicks, 0);
    EXPECT_EQ(bound.sched.thrdNum, 1u);
    // The body stores boundTid before it waits, so once the event has a waiter the id comparisons
    // no longer read the initial 0.
    ASSERT_TRUE(kavTest_WaitFor([&] { return event.HasWaiter(); }));
    EXPECT_EQ(boundTid.load(), bound.sched.pThrds[0].osThrd.tid);
    EXPECT_NE(boundTid.load(), kavTest_RealTid());
    event.Signal();
    if (GetParam().bBlockOs) {
        mosUmtBound_Destroy(&bound, TRUE);
    } else {
        MosUmt_SchedThrd joiners;
        ASSERT_EQ(mosUmtSchedThrd_Create(&joiners, "joiners", 1, 1, 0), MOS_RC__SUCCESS);
        kavTest_RunInUmt(&joiners.base, [&] { mosUmtBound_Destroy(&bound, FALSE); });
        mosUmtSchedThrd_Destroy(&joiners);
    }
    // Nothing here waited for the body after the signal, so this holds reliably only because
    // destroy joins the uthread before it returns.
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(kavTest_NumObjs(MOS_UMT_SCHED_THRD__OBJ_TYPE), 0u);
}

INSTANTIATE_TEST_SUITE_P(Joiners, UmtBoundTest,
                         testing::Values(BoundCase{"FromOsThread", true}, BoundCase{"FromUthread", false}),
                         [](const testing::TestParamInfo<BoundCase> &info) { return info.param.name; });

TEST(UmtBoundTest, WithoutABlockForItsUthreadNothingIsLeftRunning)
{
    MosUmt_PoolAllocator blocks;
    ASSERT_EQ(mosUmtPoolAllocator_Create(&blocks, "one-block", 1, MOS_UMT__DEFAULT_UMT_SIZE, FALSE), MOS_RC__SUCCESS);
    KavTest_UmtEvent event;
    std::function<void()> holder = [&] { event.Wait(); };
    // Takes the pool's single block and keeps it by parking on the event, so the create below
    // finds none for its own uthread.
    HMosUmt_UThread hHolder = mosUmt_CreateUThreadEx(kavTest_UmtBody, &holder, MOS_UMT_SCHED__FOREIGN,
                                                     &blocks.allocator, TRUE, kavTest_NoClass());
    ASSERT_NE(hHolder, nullptr);
    MosUmt_Bound bound;
    std::function<void()> body = [] {};
    EXPECT_EQ(mosUmtBound_Create(&bound, "no-block", kavTest_UmtBody, &body, &blocks.allocator, kavTest_NoClass()),
              MOS_RC__NO_RESOURCES);
    EXPECT_EQ(kavTest_NumObjs(MOS_UMT_SCHED_THRD__OBJ_TYPE), 0u);
    event.Signal();
    mosUmt_JoinSync(hHolder);
    mosUmtPoolAllocator_Destroy(&blocks);
}

TEST(UmtBoundTest, BindsToCpuNumbersBelow128Only)
{
    MosUmt_Bound bound;
    KavTest_UmtEvent event;
    std::function<void()> body = [&] { event.Wait(); };
    ASSERT_EQ(mosUmtBound_Create(&bound, "bound", kavTest_UmtBody, &body, nullptr, kavTest_NoClass()),
              MOS_RC__SUCCESS);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int firstCpu = 0;
    // The process may be confined to some processors: with only 4 and 5 allowed, this stops at 4.
    // It relies on at least one bit being set.
    while (!CPU_ISSET(firstCpu, &allowed)) {
        firstCpu++;
    }
    EXPECT_EQ(mosUmtBound_BindToCpu(&bound, (UINT32)firstCpu), MOS_RC__SUCCESS);
    // 127 is passed on to the OS, which refuses a processor it does not have.
    EXPECT_EQ(mosUmtBound_BindToCpu(&bound, 127), CPU_ISSET(127, &allowed) ? MOS_RC__SUCCESS : MOS_RC__ERROR);
    // 128 is the first number out of range. INVALID, as opposed to the ERROR for an absent
    // processor, tells the range check from a refusal by the OS.
    for (UINT32 cpu : {128u, 1000u}) {
        EXPECT_EQ(mosUmtBound_BindToCpu(&bound, cpu), MOS_RC__INVALID) << cpu;
    }
    event.Signal();
    mosUmtBound_Destroy(&bound, TRUE);
}

} // namespace
