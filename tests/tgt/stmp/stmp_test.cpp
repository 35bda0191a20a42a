/*
 * Exercises the stmp budget, which hands out memory counted in blocks and can make a uthread wait
 * until enough blocks are free. The fixture owns one budget; each test initialises it, takes and
 * returns buffers, and checks the counters through a registry query. Requests that may block run
 * in uthreads of their own, so the test body stays free to release the blocks they wait for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"

KAV_UMT_TEST_ENV(2);

namespace {

const UINT32 kDefaultBudgetInLbs = 262144;

// A budget registered under the scratch debug type, read back through the
// registry the way the debug-query server reads it.
class StmpTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The type is registered first because init() passes it to stmp_Init.
        mosObjType_RegObjType(&objType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
        // Zeroing leaves no stale dbgMagic behind, which TearDown reads to decide whether there is
        // a budget to destroy.
        memset(static_cast<void *>(&stmp), 0, sizeof(stmp));
    }
    void TearDown() override
    {
        // The budget goes before the type it was registered under.
        if (stmp.dbgMagic == TGT_STMP__INIT_MAGIC) {
            stmp_Destroy(&stmp);
        }
        mosObjType_UnregObjType(&objType);
    }

    void init(UINT32 sizeInLbs) { stmp_Init(&stmp, sizeInLbs, &objType); }
    // Index 0 is enough because the fixture's budget is the only object of this type.
    StmpQuery query() { return kavTest_QueryObj<StmpQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, 0); }

    // A uthread asking for sizeInLbs with waiting; returns once it waits or
    // has its buffer (stored in *ppOut).
    HMosUmt_UThread startWaiter(UINT32 sizeInLbs, std::atomic<void *> *ppOut)
    {
        // Read before the spawn so that the new waiter shows up as one more: with one uthread
        // already waiting, the loop looks for 2. A request refused with null meets neither
        // condition and fails the expectation. *ppOut must outlive the uthread, so join it before
        // the atomic leaves scope.
        UINT32 before = query().numOfWaitings;
        HMosUmt_UThread h = kavUmt_Spawn([this, sizeInLbs, ppOut] { *ppOut = stmp_Allocate(&stmp, sizeInLbs, TRUE, FALSE); });
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return query().numOfWaitings == before + 1 || ppOut->load() != nullptr; }));
        return h;
    }

    MosObj_Type objType;
    Stmp stmp;
};

TEST_F(StmpTest, WholeBudgetIsServedOnlyWhenNothingElseIsOut)
{
    init(kDefaultBudgetInLbs);
    // One block out is enough to block the next request, as 1 + 262144 exceeds the budget.
    void *pSmall = stmp_Allocate(&stmp, 1, FALSE, FALSE);
    ASSERT_NE(pSmall, nullptr);

    std::atomic<void *> pWhole{nullptr};
    HMosUmt_UThread hWaiter = startWaiter(kDefaultBudgetInLbs, &pWhole);
    // startWaiter also returns when the buffer was granted, so the null check tells waiting from
    // served.
    EXPECT_EQ(pWhole.load(), nullptr);
    EXPECT_EQ(query().numOfWaitings, 1u);

    stmp_Free(&stmp, pSmall, 1, FALSE);
    kavUmt_Join(hWaiter);
    ASSERT_NE(pWhole.load(), nullptr);
    // The whole buffer is usable memory.
    memset(pWhole.load(), 0xA5, (size_t)kDefaultBudgetInLbs * TGT_STMP__LB_SIZE);

    // numOfAllocated is a running total (the small and the whole buffer, 2), while
    // numOfAllocations counts only what is still out (1). A maximum of 262144 rather than 262145
    // shows the two were never out together.
    StmpQuery q = query();
    EXPECT_EQ(q.numOfWaitings, 0u);
    EXPECT_EQ(q.numOfAllocations, 1u);
    EXPECT_EQ(q.currentAllocatedInLbs, kDefaultBudgetInLbs);
    EXPECT_EQ(q.maxAllocatedInLbs, kDefaultBudgetInLbs);
    EXPECT_EQ(q.numOfAllocated, 2u);
    EXPECT_EQ(q.totalSizeInLbs, kDefaultBudgetInLbs);
    stmp_Free(&stmp, pWhole.load(), kDefaultBudgetInLbs, FALSE);
    EXPECT_EQ(query().currentAllocatedInLbs, 0u);
}

// A request that can never be served is refused at once, waiting or not,
// and leaves every counter as it was: the caller can fall back to slices.
TEST_F(StmpTest, RequestAboveTheBudgetIsRefusedWithoutWaiting)
{
    init(kDefaultBudgetInLbs);
    struct Case {
        UINT32 sizeInLbs;
        BOOL bWait;
    } cases[] = {
        {kDefaultBudgetInLbs + 1, TRUE},
        {kDefaultBudgetInLbs + 1, FALSE},
        {16777217, TRUE}, // above the comb size too
        {0xFFFFFFFF, TRUE},
    };
    for (const Case &c : cases) {
        // A non-null start value proves that the null seen afterwards came from stmp_Allocate.
        void *pData = reinterpret_cast<void *>(1);
        kavUmt_Run([&] { pData = stmp_Allocate(&stmp, c.sizeInLbs, c.bWait, TRUE); });
        EXPECT_EQ(pData, nullptr) << c.sizeInLbs;
        StmpQuery q = query();
        EXPECT_EQ(q.numOfAllocated, 0u);
        EXPECT_EQ(q.currentAllocatedInLbs, 0u);
        EXPECT_EQ(q.numOfWaitings, 0u);
    }
    EXPECT_EQ(stmp_GetTotalSizeInLbs(&stmp), kDefaultBudgetInLbs);
}

TEST_F(StmpTest, NonWaitingRequestThatDoesNotFitReturnsNullAndChangesNoCounter)
{
    init(100);
    void *pHeld = stmp_Allocate(&stmp, 60, FALSE, FALSE);
    ASSERT_NE(pHeld, nullptr);
    StmpQuery before = query();

    // 60 + 41 = 101 is one block too many; the 40 requested below brings the sum to exactly 100
    // and fits, so the refusal reserved nothing.
    EXPECT_EQ(stmp_Allocate(&stmp, 41, FALSE, FALSE), nullptr);
    StmpQuery after = query();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);

    void *pRest = stmp_Allocate(&stmp, 40, FALSE, FALSE);
    EXPECT_NE(pRest, nullptr);
    stmp_Free(&stmp, pRest, 40, FALSE);
    stmp_Free(&stmp, pHeld, 60, FALSE);
}

// The budget counts blocks in arrival order: a small request that would fit
// waits behind an earlier large one.
TEST_F(StmpTest, LargeWaiterHoldsBackALaterSmallOne)
{
    init(100);
    void *pHeld = stmp_Allocate(&stmp, 60, FALSE, FALSE);
    std::atomic<void *> pLarge{nullptr}, pSmall{nullptr};
    // 60 + 50 does not fit. startWaiter returns only once this request is queued, which fixes the
    // arrival order before the small one starts.
    HMosUmt_UThread hLarge = startWaiter(50, &pLarge);
    HMosUmt_UThread hSmall = startWaiter(10, &pSmall);
    EXPECT_EQ(pLarge.load(), nullptr);
    EXPECT_EQ(pSmall.load(), nullptr);
    EXPECT_EQ(query().numOfWaitings, 2u);

    stmp_Free(&stmp, pHeld, 60, FALSE);
    kavUmt_Join(hLarge);
    kavUmt_Join(hSmall);
    ASSERT_NE(pLarge.load(), nullptr);
    ASSERT_NE(pSmall.load(), nullptr);
    EXPECT_EQ(query().currentAllocatedInLbs, 60u);
    // Had the request for 10 overtaken the one for 50, the peak would have been 60 + 10 = 70.
    EXPECT_EQ(query().maxAllocatedInLbs, 60u);
    stmp_Free(&stmp, pLarge.load(), 50, FALSE);
    stmp_Free(&stmp, pSmall.load(), 10, FALSE);
}

TEST_F(StmpTest, AlignedBufferIsPageAligned)
{
    init(100);
    void *pData = stmp_Allocate(&stmp, 9, FALSE, TRUE);
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pData) % 4096, 0u);
    memset(pData, 0x5A, 9 * TGT_STMP__LB_SIZE);
    // The alignment flag passed here matches the one used to allocate.
    stmp_Free(&stmp, pData, 9, TRUE);
    EXPECT_EQ(query().numOfAllocations, 0u);
}

TEST_F(StmpTest, SecondInitOfAnInitialisedBudgetChangesNothing)
{
    init(100);
    void *pHeld = stmp_Allocate(&stmp, 30, FALSE, FALSE);
    // The different size makes an overwrite visible: the total would become 200, and the 30 blocks
    // still out would be lost from the count.
    init(200);
    EXPECT_EQ(stmp_GetTotalSizeInLbs(&stmp), 100u);
    EXPECT_EQ(query().currentAllocatedInLbs, 30u);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_STMP), 1u);
    stmp_Free(&stmp, pHeld, 30, FALSE);
}

using StmpDeathTest = StmpTest;

TEST_F(StmpDeathTest, CallerErrorsAreBrokenInvariants)
{
    // This style re-executes the test binary for the child, which avoids running on in a bare fork
    // of a process that has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init(100);
    KAV_EXPECT_PANIC("sizeInLbs > 0", stmp_Allocate(&stmp, 0, FALSE, FALSE));
    // The check compares against all blocks out, so it fires here because these 10 are the only
    // ones: 10 < 11.
    KAV_EXPECT_PANIC("currentAllocatedInLbs >= sizeInLbs", {
        void *pData = stmp_Allocate(&stmp, 10, FALSE, FALSE);
        stmp_Free(&stmp, pData, 11, FALSE);
    });
    KAV_EXPECT_PANIC("the server's debug types are not registered", {
        Stmp other = {};
        stmp_Init(&other, 100, nullptr);
    });
}

} // namespace
