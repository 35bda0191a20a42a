#include <gtest/gtest.h>

#include <atomic>

#include "support/umt_sync_env.h"
#include "umt/mos_umt_blocking.h"

// One scheduler thread: other uthreads can only run while the work blocks
// if the submitting uthread gave its OS thread up.
KAV_UMT_TEST_ENV(1);

namespace {

struct Work {
    std::atomic<bool> released{false};
    MosOsThrd_ID workTid = 0;
};

int blockUntilReleased(void *pContext)
{
    Work *pWork = static_cast<Work *>(pContext);
    pWork->workTid = mosOsThrd_GetCurThrdID();
    while (!pWork->released) {
        sched_yield();
    }
    return 4242;
}

TEST(MosUmtBlockingTest, WorkRunsOnAPoolThreadWhileTheSchedulerThreadServesOthers)
{
    Work work;
    std::atomic<int> result{-1};
    MosOsThrd_ID umtTid = 0;
    HMosUmt_UThread hSubmitter = kavUmt_Spawn([&] {
        umtTid = mosOsThrd_GetCurThrdID();
        result = mosUmtBlocking_Submit(nullptr, blockUntilReleased, &work);
    });
    // This uthread shares the one scheduler thread with the submitter.
    kavUmt_Run([&] { work.released = true; });
    kavUmt_Join(hSubmitter);
    EXPECT_EQ(result, 4242);
    EXPECT_NE(work.workTid, 0);
    EXPECT_NE(work.workTid, umtTid);
}

TEST(MosUmtBlockingTest, AnotherPoolRunsTheWorkToo)
{
    MosBlocking blocking;
    ASSERT_EQ(mosBlocking_Create(&blocking, "umt-test", 2), MOS_RC__SUCCESS);
    int seven = 7;
    std::atomic<int> result{-1};
    kavUmt_Run([&] {
        result = mosUmtBlocking_Submit(&blocking, [](void *pContext) { return *static_cast<int *>(pContext); },
                                       &seven);
    });
    EXPECT_EQ(result, 7);
    mosBlocking_Destroy(&blocking);
}

} // namespace
