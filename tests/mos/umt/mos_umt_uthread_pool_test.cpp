#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_event.h"
#include "umt/mos_umt_uthread_pool.h"

KAV_UMT_TEST_ENV(4);

namespace {

// A work item: the request node, an event that holds the worker until the
// test lets it go, and the order in which items were started.
struct Item {
    GenericListNode node = {};
    int id = 0;
    BOOL bHold = FALSE;
    MosUmt_Event release;
    std::atomic<bool> started{false}, finished{false};
};

std::mutex orderMutex_G;
std::vector<int> startOrder_G;

void runItem(GenericListNode *pNode)
{
    Item *pItem = MOS_START_OF_STRUCT(pNode, Item, node);
    {
        std::lock_guard<std::mutex> guard(orderMutex_G);
        startOrder_G.push_back(pItem->id);
    }
    pItem->started = true;
    if (pItem->bHold) {
        mosUmtEvent_Wait(&pItem->release);
    }
    pItem->finished = true;
}

class MosUmtPoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(orderMutex_G);
        startOrder_G.clear();
    }
    void TearDown() override
    {
        for (auto &pItem : items) {
            mosUmtEvent_Set(&pItem->release);
        }
        if (bPoolLive) {
            destroyPool();
        }
        for (auto &pItem : items) {
            mosUmtEvent_Destroy(&pItem->release);
        }
    }

    void initPool(UINT32 numWorkers, BOOL bStart)
    {
        mosUmtPool_Init(&pool, numWorkers, runItem, bStart, MOS_UMT_CLASS__INVALID_ID);
        bPoolLive = true;
    }

    Mos_RC destroyPool()
    {
        std::atomic<int> rc{-1};
        kavUmt_Run([&] { rc = mosUmtPool_Destroy(&pool); });
        if (rc == MOS_RC__SUCCESS) {
            bPoolLive = false;
        }
        return (Mos_RC)rc.load();
    }

    Item *newItem(BOOL bHold)
    {
        items.push_back(std::make_unique<Item>());
        Item *pItem = items.back().get();
        pItem->id = (int)items.size() - 1;
        pItem->bHold = bHold;
        mosUmtEvent_Init(&pItem->release, FALSE);
        return pItem;
    }

    Item *add(BOOL bHold)
    {
        Item *pItem = newItem(bHold);
        mosUmtPool_AddWorkRequest(&pool, &pItem->node);
        return pItem;
    }

    // Idle workers, found by queueing one request more than expected that
    // each hold its worker: exactly `expected` of them start. The requests
    // are let go again.
    void expectIdleWorkers(UINT32 expected)
    {
        std::vector<Item *> probes;
        for (UINT32 i = 0; i <= expected; i++) {
            probes.push_back(add(TRUE));
        }
        auto numStarted = [&] {
            UINT32 n = 0;
            for (Item *pProbe : probes) {
                n += pProbe->started ? 1 : 0;
            }
            return n;
        };
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return numStarted() >= expected; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(numStarted(), expected);
        for (Item *pProbe : probes) {
            mosUmtEvent_Set(&pProbe->release);
        }
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return probes.back()->finished.load(); }));
    }

    std::vector<int> startOrder()
    {
        std::lock_guard<std::mutex> guard(orderMutex_G);
        return startOrder_G;
    }

    MosUMT_UThreadPool pool;
    bool bPoolLive = false;
    std::vector<std::unique_ptr<Item>> items;
};

TEST_F(MosUmtPoolTest, OneWorkerServesRequestsOldestFirst)
{
    initPool(1, TRUE);
    for (int i = 0; i < 5; i++) {
        add(FALSE);
    }
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return items.back()->finished.load(); }));
    EXPECT_EQ(startOrder(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MosUmtPoolTest, ARequestMovedForwardIsServedBeforeEarlierOnes)
{
    initPool(1, TRUE);
    Item *pBusy = add(TRUE);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return pBusy->started.load(); }));
    add(FALSE);
    add(FALSE);
    Item *pUrgent = add(FALSE);
    mosUmtPool_HigherThePriority(&pool, &pUrgent->node);
    // The request a worker already has is not affected.
    mosUmtPool_HigherThePriority(&pool, &pBusy->node);
    EXPECT_EQ(mosUmtPool_GetNumOfPendingTasksUnlocked(&pool), 3u);
    mosUmtEvent_Set(&pBusy->release);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return startOrder().size() == 4; }));
    EXPECT_EQ(startOrder(), (std::vector<int>{0, 3, 1, 2}));
}

TEST_F(MosUmtPoolTest, RemovingAQueuedRequestKeepsItFromBeingServed)
{
    initPool(1, TRUE);
    Item *pBusy = add(TRUE);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return pBusy->started.load(); }));
    Item *pRemoved = add(FALSE);
    Item *pKept = add(FALSE);
    EXPECT_EQ(mosUmtPool_RemoveWorkRequest(&pool, &pRemoved->node), MOS_RC__SUCCESS);
    EXPECT_EQ(mosUmtPool_RemoveWorkRequest(&pool, &pRemoved->node), MOS_RC__NOT_FOUND);
    // The worker holds the busy request: it is no longer queued, and the
    // units the semaphore owes the rest stay as they were.
    UINT32 units = mosUmtSem_GetCount(&pool.workCountSem);
    EXPECT_EQ(mosUmtPool_RemoveWorkRequest(&pool, &pBusy->node), MOS_RC__NOT_FOUND);
    EXPECT_EQ(mosUmtSem_GetCount(&pool.workCountSem), units);
    mosUmtEvent_Set(&pBusy->release);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return pKept->finished.load(); }));
    EXPECT_EQ(startOrder(), (std::vector<int>{0, 2}));
    EXPECT_FALSE(pRemoved->started);
}

// Shrinking from 4 to 2 while all four are busy: the four stay until two
// of them have finished their requests; the queue is served meanwhile.
TEST_F(MosUmtPoolTest, ShrinkingWhileAllWorkersAreBusyWaitsForTheirRequests)
{
    initPool(4, TRUE);
    std::vector<Item *> busy;
    for (int i = 0; i < 4; i++) {
        busy.push_back(add(TRUE));
    }
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        for (Item *pItem : busy) {
            if (!pItem->started) {
                return false;
            }
        }
        return true;
    }));
    mosUmtPool_Resize(&pool, 2);
    EXPECT_EQ(mosUmtPool_GetNumOfWorkers(&pool), 2u);
    EXPECT_EQ(mosUmtPool_GetNumOfRemovePending(&pool), 2u);

    // The first two workers to finish leave before they look at the queue.
    Item *pQueued = add(FALSE);
    mosUmtEvent_Set(&busy[0]->release);
    mosUmtEvent_Set(&busy[1]->release);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtPool_GetNumOfRemovePending(&pool) == 0; }));
    EXPECT_FALSE(pQueued->started);
    // The two left go on serving.
    mosUmtEvent_Set(&busy[2]->release);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return pQueued->finished.load(); }));
    mosUmtEvent_Set(&busy[3]->release);
    expectIdleWorkers(2);
}

TEST_F(MosUmtPoolTest, GrowingStartsTheNewWorkersAtOnce)
{
    initPool(1, TRUE);
    mosUmtPool_Resize(&pool, 3);
    EXPECT_EQ(mosUmtPool_GetNumOfWorkers(&pool), 3u);
    expectIdleWorkers(3);
}

// A pool resized before its start starts with the new number, and one that
// never started is destroyed at once.
TEST_F(MosUmtPoolTest, APoolNotStartedOnlyTakesTheNumber)
{
    initPool(2, FALSE);
    mosUmtPool_Resize(&pool, 3);
    mosUmtPool_Start(&pool);
    expectIdleWorkers(3);
    EXPECT_EQ(destroyPool(), MOS_RC__SUCCESS);

    initPool(4, FALSE);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(destroyPool(), MOS_RC__SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(MosUmtPoolTest, DestroyLetsTheWorkersGo)
{
    initPool(3, TRUE);
    for (int i = 0; i < 6; i++) {
        add(FALSE);
    }
    EXPECT_EQ(destroyPool(), MOS_RC__SUCCESS);
    for (auto &pItem : items) {
        EXPECT_TRUE(pItem->finished);
    }
}

// A request that never finishes keeps its worker: Destroy gives up after its
// 20 sleeps of 100 ms, and succeeds once the request is done.
TEST_F(MosUmtPoolTest, DestroyAnswersBusyWhileAWorkerNeverComesBack)
{
    initPool(2, TRUE);
    Item *pStuck = add(TRUE);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return pStuck->started.load(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(destroyPool(), MOS_RC__BUSY);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(mosUmtPool_GetNumOfRemovePending(&pool), 1u);
    mosUmtEvent_Set(&pStuck->release);
    EXPECT_EQ(destroyPool(), MOS_RC__SUCCESS);
}

using MosUmtPoolDeathTest = MosUmtPoolTest;

TEST_F(MosUmtPoolDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    initPool(1, FALSE);
    Item *pItem = newItem(FALSE);
    KAV_EXPECT_PANIC("work added to a pool that is not started", mosUmtPool_AddWorkRequest(&pool, &pItem->node));
    KAV_EXPECT_PANIC("started pool resized to 0", {
        mosUmtPool_Start(&pool);
        mosUmtPool_Resize(&pool, 0);
    });
    KAV_EXPECT_PANIC("pool started twice", {
        mosUmtPool_Start(&pool);
        mosUmtPool_Start(&pool);
    });
    KAV_EXPECT_PANIC("work request queued twice", {
        mosUmtPool_Start(&pool);
        Item *pHeld = add(TRUE);
        kavUmt_WaitUntil([&] { return pHeld->started.load(); });
        mosUmtPool_AddWorkRequest(&pool, &pItem->node);
        mosUmtPool_AddWorkRequest(&pool, &pItem->node);
    });
}

} // namespace
