/*
 * Checks that a task can allocate from a memory pool through the waiting macro, both when a block
 * is free and when it has to queue for one. The fixture owns a pool with a single block, and each
 * task runs TakeBlock, which notes the block and the task in the PoolCtx behind pContext. The
 * tests then compare those notes with the pool's own counters.
 */
#include "mit/mos_mit_mempool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/mit_sched.h"
#include "support/umt_env.h"

KAV_TEST_UMT_LAYERS();

namespace {

struct PoolCtx {
    MosMemPool *pPool = nullptr;
    bool bGiveBack = false; // return the block at once
    std::mutex mutex;
    std::vector<void *> blocks; // in the order the tasks got them
    std::vector<PMosMit> takers;
    // Starts as a failure code, so the success check can only pass once a task has stored its own
    // result.
    std::atomic<UINT32> result{MOS_RC__ILLEGAL};
};

PoolCtx *Pc(PMosMit pMit)
{
    return static_cast<PoolCtx *>(pMit->pContext);
}

MOS_MIT__DEFINE_CALLBACK(TakeBlock)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT_MEMPOOL__ALLOC(Pc(pMit)->pPool);
    Pc(pMit)->result = __rc;
    {
        std::lock_guard<std::mutex> guard(Pc(pMit)->mutex);
        Pc(pMit)->blocks.push_back(mosMitMemPool_GetAllocRes(pMit));
        Pc(pMit)->takers.push_back(pMit);
    }
    // The block goes back after it is recorded: freed earlier, it could let the next waiter record
    // itself first and spoil the order in takers.
    if (Pc(pMit)->bGiveBack) {
        mosMemPool_Free(Pc(pMit)->pPool, mosMitMemPool_GetAllocRes(pMit));
    }
    MOS_MIT__FINISH;
}

class MitMempoolTest : public KavTest_MitFixture {
protected:    MosMemPool memPool;
    MitMempoolTest() { mosMemPool_Create(&memPool, 64, 1, 0); }
    ~MitMempoolTest() override { mosMemPool_Destroy(&memPool); }
};

TEST_F(MitMempoolTest, FreeBlockIsTakenWithoutWaiting)
{
    PoolCtx ctx;
    ctx.pPool = &memPool;
    PMosMit pMit = kavTest_NewMit(sched.Sched(), &ctx, &ends, false);
    mosMit_StartNow(pMit, TakeBlock);
    ASSERT_EQ(ends.dtors, 1); // ended inside StartNow
    ASSERT_EQ(ctx.blocks.size(), 1u);
    EXPECT_EQ(ctx.blocks[0], mosMemPool_MemByIndex(&memPool, 0));
    EXPECT_EQ(ctx.result, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&memPool), 0u);
    mosMemPool_Free(&memPool, ctx.blocks[0]);
}

// Waiters of an empty pool get returned blocks first come first served,
// each handing its block on to the next.
TEST_F(MitMempoolTest, TasksWaitForReturnedBlocksInArrivalOrder)
{
    void *pHeld = nullptr;
    ASSERT_EQ(mosMemPool_AllocNoWait(&memPool, &pHeld), MOS_RC__SUCCESS);
    PoolCtx ctx;
    ctx.pPool = &memPool;
    ctx.bGiveBack = true;
    PMosMit waiters[3];
    for (UINT32 i = 0; i < 3; i++) {
        waiters[i] = kavTest_NewMit(sched.Sched(), &ctx, &ends, true);
        // Waiters start one at a time, the next only when the counter shows the previous one in
        // the queue; otherwise the arrival order would be left to the workers.
        mosMit_Start(waiters[i], TakeBlock);
        // The task is SUSPENDED before it asks; wait until it is queued.
        ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&memPool.waiters.counter, __ATOMIC_SEQ_CST) == i + 1; }));
    }
    EXPECT_TRUE(ctx.blocks.empty());
    mosMemPool_Free(&memPool, pHeld);
    for (PMosMit pMit : waiters) {
        kavTest_JoinWhenDead(pMit);
    }
    EXPECT_EQ(ctx.takers, (std::vector<PMosMit>{waiters[0], waiters[1], waiters[2]}));
    // One block exists, so all three tasks must have received the same pointer.
    EXPECT_EQ(ctx.blocks, (std::vector<void *>(3, pHeld)));
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&memPool), 1u);
}

} // namespace
