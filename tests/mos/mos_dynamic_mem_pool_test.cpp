/*
 * Exercises a pool of fixed-size units that is made of blocks and grows up to a limit. An
 * allocation fills a descriptor with the unit's address and, as handle, the number of its block,
 * and the ordinary free takes that descriptor back. When no unit is left a request can wait, to be
 * completed by a later free or by a raised limit. The fixture lists taken units in held_ so that
 * teardown can return them first, because destroying a pool with units still out ends the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mos_dynamic_mem_pool.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"

namespace {

KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, KavTest_Layer{mosDynamicMemPoolLayer_Init, mosDynamicMemPoolLayer_Destroy});

constexpr UINT32 kUnit = 64;

// A waiting request with the descriptor it is served into.
struct Waiter {
    MosDynamicMemPool_Req req{};
    MosDynamicMemPool_Buffer buf{};
    // Borrowed from the test and shared by its waiters, so the vector has to outlive their
    // completion.
    std::vector<int> *pOrder = nullptr;
    int id = 0;

    static void Done(MosAsyncObj *pAsyncObj)
    {
        // The callback receives just the embedded asyncObj. Stepping back from it gives the
        // request, and since req is the first member, that address is also the Waiter's.
        Waiter *pW = reinterpret_cast<Waiter *>(MOS_START_OF_STRUCT(pAsyncObj, MosDynamicMemPool_Req, asyncObj));
        pW->pOrder->push_back(pW->id);
    }
    Waiter(int i, std::vector<int> *pO) : pOrder(pO), id(i) { req.asyncObj.pCK = Done; }
};
// Done casts a request's address straight to Waiter, which works only while req sits at offset 0.
static_assert(offsetof(Waiter, req) == 0);

class DynPool : public testing::Test {
protected:
    // allocationSize 4, at most 2 blocks, 1 created at once.
    void SetUp() override { ASSERT_EQ(mosDynamicMemPool_Create(&pool_, "dyn", kUnit, 4, 2, 1, 0), MOS_RC__SUCCESS); }
    void TearDown() override
    {
        for (MosDynamicMemPool_Buffer &b : held_) {
            mosDynamicMemPool_Free(&pool_, &b);
        }
        mosDynamicMemPool_Destroy(&pool_);
    }
    // The descriptor is also kept in held_, so a unit the test does not give back itself is
    // returned in teardown.
    MosDynamicMemPool_Buffer take()
    {
        MosDynamicMemPool_Buffer b{};
        EXPECT_EQ(mosDynamicMemPool_Alloc(&pool_, &b), MOS_RC__SUCCESS);
        held_.push_back(b);
        return b;
    }
    // Finds the entry by address and removes it before freeing, otherwise teardown would free the
    // same unit again. The descriptor is copied first because erase destroys the entry.
    void give(const MosDynamicMemPool_Buffer &b)
    {
        for (size_t i = 0; i < held_.size(); i++) {
            if (held_[i].pBuffer == b.pBuffer) {
                MosDynamicMemPool_Buffer copy = held_[i];
                held_.erase(held_.begin() + (long)i);
                ASSERT_EQ(mosDynamicMemPool_Free(&pool_, &copy), MOS_RC__SUCCESS);
                return;
            }
        }
        FAIL() << "not held";
    }

    MosDynamicMemPool pool_;
    std::vector<MosDynamicMemPool_Buffer> held_;
};

TEST_F(DynPool, GrowsBlockByBlockUpToTheLimitAndThenWaits)
{
    EXPECT_EQ(pool_.numBlocks, 1u);
    for (int i = 0; i < 4; i++) {
        MosDynamicMemPool_Buffer b = take();
        // Block 0 was made at creation and holds four units, so these four need no growth; the
        // fifth brings block 1.
        EXPECT_EQ(b.handle, 0u);
        EXPECT_EQ(pool_.numBlocks, 1u);
    }
    MosDynamicMemPool_Buffer fifth = take();
    EXPECT_EQ(fifth.handle, 1u);
    EXPECT_EQ(pool_.numBlocks, 2u);
    for (int i = 0; i < 3; i++) {
        take();
    }
    EXPECT_EQ(mosDynamicMemPool_GetUsage(&pool_), 8u);

    // The pointer starts non-null, so finding null afterwards proves that the failed call wrote to
    // the descriptor.
    MosDynamicMemPool_Buffer none{0, reinterpret_cast<void *>(1)};
    EXPECT_EQ(mosDynamicMemPool_Alloc(&pool_, &none), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(none.pBuffer, nullptr);
    std::vector<int> order;
    Waiter w(1, &order);
    // w.buf is filled later, when a free serves the request, so w has to stay in place until then.
    EXPECT_EQ(mosDynamicMemPool_AllocWait(&pool_, &w.req, &w.buf), MOS_RC__PENDING);

    MosDynamicMemPool_Buffer given = held_[2];
    // The freed unit goes straight to the waiter: its callback has run by the time give returns,
    // and usage stays at 8 instead of dropping to 7.
    give(given);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(w.buf.pBuffer, given.pBuffer);
    EXPECT_EQ(w.buf.handle, given.handle);
    EXPECT_EQ(mosDynamicMemPool_GetUsage(&pool_), 8u) << "the unit changed hands";
    // give removed this unit from held_, and it is in use again through w.buf, so it is listed
    // anew for teardown.
    held_.push_back(w.buf);
}

TEST_F(DynPool, FreedUnitsAreReusedOldestFirst)
{
    for (int i = 0; i < 4; i++) {
        take();
    }
    // Block 0 is full, so freed units are the only free ones.
    MosDynamicMemPool_Buffer a = held_[1], b = held_[3];
    // a and b were copied beforehand because give shortens held_: after the first call there is no
    // index 3 any more.
    give(a);
    give(b);
    EXPECT_EQ(take().pBuffer, a.pBuffer);
    EXPECT_EQ(take().pBuffer, b.pBuffer);
}

TEST_F(DynPool, UnitsDoNotOverlapAndKeepTheirContents)
{
    for (int i = 0; i < 8; i++) {
        // All eight units, from both blocks, are filled completely before any is read, so an
        // overlap would show as a later number inside an earlier unit.
        memset(take().pBuffer, i, kUnit);
    }
    for (int i = 0; i < 8; i++) {
        const UINT8 *p = static_cast<const UINT8 *>(held_[i].pBuffer);
        for (UINT32 b = 0; b < kUnit; b++) {
            ASSERT_EQ(p[b], (UINT8)i);
        }
    }
}

TEST_F(DynPool, ScanNFreeFindsTheBlockByAddressAndRefusesForeignOnes)
{
    MosDynamicMemPool_Buffer a = take();
    // Memory on the stack lies in none of the pool's blocks, so the scan must answer INVALID and
    // leave both counts alone: one unit used, three free.
    UINT8 foreign[kUnit];
    EXPECT_EQ(mosDynamicMemPool_ScanNFree(&pool_, foreign), MOS_RC__INVALID);
    EXPECT_EQ(mosDynamicMemPool_GetUsage(&pool_), 1u);
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&pool_.freeList), 3u);

    // The scan below returns this unit, so held_ has to forget it or teardown would free it a
    // second time.
    held_.clear();
    EXPECT_EQ(mosDynamicMemPool_ScanNFree(&pool_, a.pBuffer), MOS_RC__SUCCESS);
    EXPECT_EQ(mosDynamicMemPool_GetUsage(&pool_), 0u);
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&pool_.freeList), 4u);
}

TEST(DynamicMemPool, ReleaseMemoryFreesOnlyEmptyBlocksAboveTheMinimum)
{
    struct Case {
        UINT32 toFree;
        UINT32 min;
        UINT32 blocksLeft;
    };
    // Three blocks, one unit in use in block 0.
    for (const Case &c : {Case{5, 1, 1}, Case{1, 1, 2}, Case{5, 2, 2}, Case{5, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << "toFree " << c.toFree << " min " << c.min);
        MosDynamicMemPool pool;
        ASSERT_EQ(mosDynamicMemPool_Create(&pool, nullptr, kUnit, 2, 4, 0, 0), MOS_RC__SUCCESS);
        std::vector<MosDynamicMemPool_Buffer> bufs(6);
        for (auto &b : bufs) {
            ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &b), MOS_RC__SUCCESS);
        }
        for (size_t i = 1; i < bufs.size(); i++) {
            mosDynamicMemPool_Free(&pool, &bufs[i]);
        }
        ASSERT_EQ(bufs[0].handle, 0u);
        mosDynamicMemPool_UpdateMinNumBlocks(&pool, c.min);
        // Six units in blocks of two fill blocks 0 to 2, and bufs[0] pins block 0. Asking for five
        // with minimum 1 therefore frees two blocks, asking for one frees one, minimum 2 stops
        // after one, and minimum 0 still leaves the used block.
        EXPECT_EQ(mosDynamicMemPool_ReleaseMemory(&pool, c.toFree), MOS_RC__SUCCESS);
        EXPECT_EQ(pool.numBlocks, c.blocksLeft);
        EXPECT_NE(pool.pBlocks[0], nullptr);
        // Units of released blocks must have left the free list as well. One remaining block has 2
        // - 1 = 1 free unit, two have 4 - 1 = 3.
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&pool.freeList), c.blocksLeft * 2 - 1);

        // What is left still works.
        MosDynamicMemPool_Buffer more[3];
        // With one block left there is one free unit, so taking three makes the pool grow again
        // after a release; with two blocks left the three free units just suffice.
        for (auto &b : more) {
            ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &b), MOS_RC__SUCCESS);
        }
        for (auto &b : more) {
            mosDynamicMemPool_Free(&pool, &b);
        }
        mosDynamicMemPool_Free(&pool, &bufs[0]);
        mosDynamicMemPool_Destroy(&pool);
    }
}

TEST(DynamicMemPool, RaisingTheMaximumServesWaitersFromANewBlockInArrivalOrder)
{
    MosDynamicMemPool pool;
    ASSERT_EQ(mosDynamicMemPool_Create(&pool, "grow", kUnit, 4, 1, 0, 0), MOS_RC__SUCCESS);
    std::vector<MosDynamicMemPool_Buffer> held(4);
    // The pool starts without a block and may have one, so these four units use up all it can give
    // and the requests below must wait.
    for (auto &b : held) {
        ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &b), MOS_RC__SUCCESS);
    }
    std::vector<int> order;
    Waiter w1(1, &order), w2(2, &order);
    ASSERT_EQ(mosDynamicMemPool_AllocWait(&pool, &w1.req, &w1.buf), MOS_RC__PENDING);
    ASSERT_EQ(mosDynamicMemPool_AllocWait(&pool, &w2.req, &w2.buf), MOS_RC__PENDING);

    // The waiters are served inside this call: the new block has four units, and two of them go to
    // w1 and w2.
    ASSERT_EQ(mosDynamicMemPool_UpdateMaxNumBlocks(&pool, 3), MOS_RC__SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(pool.numBlocks, 2u) << "one new block is enough for both";
    EXPECT_EQ(w1.buf.handle, 1u);
    EXPECT_EQ(w2.buf.handle, 1u);
    EXPECT_NE(w1.buf.pBuffer, w2.buf.pBuffer);
    // The starting values differ from the expected ones, so a result that was never written would
    // be noticed.
    UINT32 usage = 0, maxBlocks = 0, minBlocks = 9;
    mosDynamicMemPool_GetStats(&pool, &usage, &maxBlocks, &minBlocks);
    EXPECT_EQ(usage, 6u);
    EXPECT_EQ(maxBlocks, 3u);
    EXPECT_EQ(minBlocks, 0u);

    // Lowering the maximum frees nothing that exists and stops growth.
    ASSERT_EQ(mosDynamicMemPool_UpdateMaxNumBlocks(&pool, 1), MOS_RC__SUCCESS);
    EXPECT_EQ(pool.numBlocks, 2u);
    // Block 1 still has two free units. They can be handed out although two blocks exceed the new
    // limit of one; after them the pool may not grow.
    std::vector<MosDynamicMemPool_Buffer> rest(2);
    for (auto &b : rest) {
        ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &b), MOS_RC__SUCCESS);
    }
    MosDynamicMemPool_Buffer none{};
    EXPECT_EQ(mosDynamicMemPool_Alloc(&pool, &none), MOS_RC__NO_RESOURCES);

    for (auto *v : {&held, &rest}) {
        for (auto &b : *v) {
            mosDynamicMemPool_Free(&pool, &b);
        }
    }
    mosDynamicMemPool_Free(&pool, &w1.buf);
    mosDynamicMemPool_Free(&pool, &w2.buf);
    mosDynamicMemPool_Destroy(&pool);
}

TEST(DynamicMemPool, UnitsAreAtLeastAFreeNodeAndAlignedAsAsked)
{
    // The smallest stride is 24 bytes, the room a free unit needs for its list node; larger sizes
    // go up to a multiple of 8, so 25 becomes 32 and 100 becomes 104. Alignment concerns where the
    // units start and not their distance: 100 bytes aligned to 4096 still lie 104 apart.
    struct Case {
        UINT32 unitSize;
        UINT32 alignment;
        UINT32 stride;
    };
    for (const Case &c : {Case{1, 0, 24}, Case{25, 0, 32}, Case{100, 4096, 104}, Case{64, 512, 64}}) {
        SCOPED_TRACE(c.unitSize);
        MosDynamicMemPool pool;
        ASSERT_EQ(mosDynamicMemPool_Create(&pool, nullptr, c.unitSize, 3, 2, 1, c.alignment), MOS_RC__SUCCESS);
        MosDynamicMemPool_Buffer b[3];
        for (auto &x : b) {
            ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &x), MOS_RC__SUCCESS);
            // Overwrites the whole requested size, including whatever the free list kept there,
            // before the unit goes back.
            memset(x.pBuffer, 0xA5, c.unitSize);
        }
        if (c.alignment != 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b[0].pBuffer) % c.alignment, 0u);
        }
        // Relies on a fresh block handing out its units in address order.
        EXPECT_EQ(static_cast<UINT8 *>(b[1].pBuffer) - static_cast<UINT8 *>(b[0].pBuffer), (ptrdiff_t)c.stride);
        for (auto &x : b) {
            mosDynamicMemPool_Free(&pool, &x);
        }
        mosDynamicMemPool_Destroy(&pool);
    }
}

TEST(DynamicMemPool, QueryRecordMatchesItsLayoutByteByByte)
{
    MosDynamicMemPool pool;
    ASSERT_EQ(mosDynamicMemPool_Create(&pool, "q", kUnit, 2, 1, 0, 0), MOS_RC__SUCCESS);
    MosDynamicMemPool_Buffer b[2];
    for (auto &x : b) {
        ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &x), MOS_RC__SUCCESS);
    }
    std::vector<int> order;
    Waiter w(1, &order);
    ASSERT_EQ(mosDynamicMemPool_AllocWait(&pool, &w.req, &w.buf), MOS_RC__PENDING);
    mosDynamicMemPool_UpdateMinNumBlocks(&pool, 1);

    MosDynamicMemPool_Query q =
        kavTest_QueryObj<MosDynamicMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_MEMPOOL, 0);
    // 32 bytes of name, zero-filled after the text, and seven little-endian fields of 4 bytes make
    // 60.
    UINT8 expected[60] = {};
    memcpy(expected, "q", 1);
    const UINT32 fields[7] = {kUnit, 1, 1, 1, 1, 2, 1};
    for (int f = 0; f < 7; f++) {
        for (int i = 0; i < 4; i++) {
            expected[32 + 4 * f + i] = (UINT8)(fields[f] >> (8 * i));
        }
    }
    EXPECT_EQ(memcmp(&q, expected, sizeof(expected)), 0);

    // Freeing b[0] hands its unit to the waiter and fills w.buf, so w.buf can be freed only after
    // that.
    mosDynamicMemPool_Free(&pool, &b[0]);
    mosDynamicMemPool_Free(&pool, &b[1]);
    mosDynamicMemPool_Free(&pool, &w.buf);
    mosDynamicMemPool_Destroy(&pool);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_MEMPOOL), 0u);
}

TEST(DynamicMemPoolDeathTest, MisuseEndsTheProcess)
{
    MosDynamicMemPool pool;
    // The initial block count must be below the maximum: 2 of 2 is refused, 1 of 2 is accepted.
    // The test relies on a panicking call leaving its own pool untouched, as it goes on using the
    // same object.
    KAV_EXPECT_PANIC("minNumBlocks < allocedNumBlocks", mosDynamicMemPool_Create(&pool, nullptr, kUnit, 2, 2, 2, 0));
    ASSERT_EQ(mosDynamicMemPool_Create(&pool, nullptr, kUnit, 2, 2, 1, 0), MOS_RC__SUCCESS);
    MosDynamicMemPool_Buffer b{};
    ASSERT_EQ(mosDynamicMemPool_Alloc(&pool, &b), MOS_RC__SUCCESS);
    KAV_EXPECT_PANIC("pMemPool->numOfAllocations == 0", mosDynamicMemPool_Destroy(&pool));
    // The minimum is 1 from creation, so a maximum of 0 would fall below it; likewise a minimum of
    // 3 would exceed the maximum of 2.
    KAV_EXPECT_PANIC("pMemPool->minNumBlocks <= newMaxNumBlocks", mosDynamicMemPool_UpdateMaxNumBlocks(&pool, 0));
    KAV_EXPECT_PANIC("minNumBlocks <= pMemPool->allocedNumBlocks", mosDynamicMemPool_UpdateMinNumBlocks(&pool, 3));
    KAV_EXPECT_PANIC("numOfBlocksToFree > 0", mosDynamicMemPool_ReleaseMemory(&pool, 0));
    // Handle 1 is within the limit of two blocks, but that block was never made; handle 5 is
    // beyond the limit. Each is caught by a check of its own.
    MosDynamicMemPool_Buffer wrongBlock{1, b.pBuffer};
    KAV_EXPECT_PANIC("pBlock != nullptr", mosDynamicMemPool_Free(&pool, &wrongBlock));
    MosDynamicMemPool_Buffer beyond{5, b.pBuffer};
    KAV_EXPECT_PANIC("handle < pMemPool->allocedNumBlocks", mosDynamicMemPool_Free(&pool, &beyond));
    mosDynamicMemPool_Free(&pool, &b);
    // The block's units are all free again: one more free is a double free.
    KAV_EXPECT_PANIC("pBlock->counter != 0", mosDynamicMemPool_Free(&pool, &b));
    mosDynamicMemPool_Destroy(&pool);
}

} // namespace
