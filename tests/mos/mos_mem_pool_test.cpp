/*
 * Drives a fixed-size block pool through allocation, free, resize, query, destruction and
 * deliberate misuse, for both ways it can track free blocks: a list linked through the blocks and
 * a stack kept outside them. A test creates a pool, takes blocks without waiting or queues a
 * request, and compares the indices, contents, free counts and region pointers it sees with fixed
 * expectations. A freed block goes to the oldest queued request, if there is one, before it can
 * count as free. Blocks go back to the pool before an ordinary destroy, because a stack pool
 * panics if one is still out. Checks on bad calls look for either a trace, after which the pool
 * carries on, or a panic with a given text.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mos_mem_pool.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "usr/linux/mos_mem.h"

namespace {

KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, KavTest_Layer{mosMemPoolLayer_Init, mosMemPoolLayer_Destroy});

// Well above the 8 bytes a list pool uses for its link, so there are bytes left in which a test
// can watch for stray writes.
constexpr UINT32 kBlock = 64;

// A waiting request that records what served it and in which order.
struct Waiter {
    // Has to stay the first member: Done turns the address of req straight into the address of the
    // Waiter. The pool is given a pointer to req, so a Waiter must also stay in place while its
    // request is pending.
    MosMemPool_Req req{};
    std::vector<int> *pOrder = nullptr;
    int id = 0;
    int served = 0;

    // Gets back to the Waiter in two steps: from asyncObj to the request around it, then by a cast
    // that holds only because req sits at offset 0. It counts calls instead of setting a flag, so
    // a request served twice shows up.
    static void Done(MosAsyncObj *pAsyncObj)
    {
        Waiter *pW = reinterpret_cast<Waiter *>(MOS_START_OF_STRUCT(pAsyncObj, MosMemPool_Req, asyncObj));
        pW->served++;
        if (pW->pOrder != nullptr) {
            pW->pOrder->push_back(pW->id);
        }
    }
    // pO may be null, in which case Done only counts. The callback has to be set before the
    // request is handed to the pool, since a free can run it from then on.
    Waiter(int i, std::vector<int> *pO) : pOrder(pO), id(i) { req.asyncObj.pCK = Done; }
};
static_assert(offsetof(Waiter, req) == 0);

// Folds every result other than MOS_RC__SUCCESS into nullptr and never queues, so tests can use it
// both to take a block and to show that the pool is empty.
void *allocOrNull(MosMemPool *pPool)
{
    void *pBlock = nullptr;
    return mosMemPool_AllocNoWait(pPool, &pBlock) == MOS_RC__SUCCESS ? pBlock : nullptr;
}

UINT32 indexOf(MosMemPool *pPool, void *pBlock)
{
    return mosMemPool_IndexFromMem(pPool, pBlock);
}

struct OrderCase {
    MosMempool_FreeHandlingType type;
    std::vector<UINT32> firstThree;   // indices handed out by a fresh pool of 3
    // Indices from two allocations made after block 1 and then block 0 were freed. Last freed
    // comes out first, so 0 precedes 1.
    std::vector<UINT32> afterFree1Then0;
};

class MemPoolOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(MemPoolOrder, HandsOutInTheMechanismsOrderAndReusesTheLastFreedFirst)
{
    const OrderCase &c = GetParam();
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, "order", nullptr, nullptr, kBlock, 3, 0, FALSE, c.type);
    std::vector<void *> blocks;
    std::vector<UINT32> got;
    for (int i = 0; i < 3; i++) {
        blocks.push_back(allocOrNull(&pool));
        ASSERT_NE(blocks.back(), nullptr);
        got.push_back(indexOf(&pool, blocks.back()));
    }
    EXPECT_EQ(got, c.firstThree);
    // With three blocks out of three, a fourth request fails; the pool does not grow by itself.
    EXPECT_EQ(allocOrNull(&pool), nullptr);

    mosMemPool_Free(&pool, mosMemPool_MemByIndex(&pool, 1));
    mosMemPool_Free(&pool, mosMemPool_MemByIndex(&pool, 0));
    got.clear();
    got.push_back(indexOf(&pool, allocOrNull(&pool)));
    got.push_back(indexOf(&pool, allocOrNull(&pool)));
    EXPECT_EQ(got, c.afterFree1Then0);
    // The two allocations above took blocks 0 and 1 again and block 2 was never returned, so all
    // three are out and freeing each index once is valid.
    for (UINT32 i = 0; i < 3; i++) {
        mosMemPool_Free(&pool, mosMemPool_MemByIndex(&pool, i));
    }
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 3u);
    mosMemPool_AssertValid(&pool);
    mosMemPool_Destroy(&pool);
}

// A fresh list starts at index 0 and climbs, while a fresh stack starts at the highest index and
// descends, hence {0, 1, 2} against {2, 1, 0}. After the two frees both have 0 on top of 1, so the
// second expectation is the same.
INSTANTIATE_TEST_SUITE_P(Mechanisms, MemPoolOrder,
                         testing::Values(OrderCase{MOS_TIMER__FREE_HANDLER_LIST, {0, 1, 2}, {0, 1}},
                                         OrderCase{MOS_TIMER__FREE_HANDLER_STACK, {2, 1, 0}, {0, 1}}));

// A block never allocated holds zeros, in a region small enough for the heap
// to hand back a chunk just freed dirty as in one that is a fresh mapping.
TEST(MemPool, NeverAllocatedBlocksHoldZeros)
{
    constexpr UINT32 kNum = 8;
    constexpr UINT32 kAlign = 64;
    for (UINT32 blockSize : {40u, 4096u, 65536u}) {
        SCOPED_TRACE(blockSize);
        // Eight blocks plus room for alignment, close to what a pool of this shape needs: 40 * 8 +
        // 64 = 384 bytes for the smallest case and 65536 * 8 + 64 = 524352 for the largest.
        const size_t regionSize = (size_t)blockSize * kNum + kAlign;
        std::vector<void *> dirty;
        for (int i = 0; i < 4; i++) {
            dirty.push_back(malloc(regionSize));
            memset(dirty.back(), 0xA5, regionSize);
        }
        // The chunks are freed only after the last one has been filled, and before the pool is
        // created, so that the heap has several dirty chunks to offer for the pool's region.
        for (void *p : dirty) {
            free(p);
        }
        MosMemPool pool;
        mosMemPool_Create(&pool, blockSize, kNum, kAlign);
        std::vector<UINT8 *> blocks;
        // Blocks are kept until the loop ends. Freeing inside it would bring the same block back
        // each time, as the last freed is reused first, and the other seven would go unchecked.
        for (UINT32 i = 0; i < kNum; i++) {
            blocks.push_back(static_cast<UINT8 *>(allocOrNull(&pool)));
            ASSERT_NE(blocks.back(), nullptr);
            // Counts zero bytes over the whole block, including the first 8, so a link that a list
            // pool keeps there must not show in a block's first allocation.
            EXPECT_EQ(std::count(blocks.back(), blocks.back() + blockSize, 0), (long)blockSize) << "block " << i;
        }
        for (UINT8 *p : blocks) {
            mosMemPool_Free(&pool, p);
        }
        mosMemPool_Destroy(&pool);
    }
}

TEST(MemPool, BlocksAreDistinctNonOverlappingAndAligned)
{
    constexpr UINT32 kAlign = 256;
    constexpr UINT32 kNum = 16;
    MosMemPool pool;
    mosMemPool_Create(&pool, 40, kNum, kAlign);
    // Only the start of block 0 is held to the 256-byte alignment; nothing is asked here of the
    // later 40-byte blocks.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mosMemPool_MemByIndex(&pool, 0)) % kAlign, 0u);
    std::vector<UINT8 *> blocks;
    for (UINT32 i = 0; i < kNum; i++) {
        UINT8 *p = static_cast<UINT8 *>(allocOrNull(&pool));
        ASSERT_NE(p, nullptr);
        // The first 8 bytes come zeroed; the whole block is ours to write.
        UINT64 head;
        memcpy(&head, p, sizeof(head));
        EXPECT_EQ(head, 0u);
        memset(p, (int)i, 40);
        blocks.push_back(p);
    }
    EXPECT_TRUE(mosMemPool_IsFullyAllocated(&pool));
    // Reads back only after every block has been filled with its own number. Had two blocks
    // overlapped, the later fill would have overwritten part of the earlier one, and the byte
    // check would name the block and offset.
    for (UINT32 i = 0; i < kNum; i++) {
        for (UINT32 b = 0; b < 40; b++) {
            ASSERT_EQ(blocks[i][b], (UINT8)i) << "block " << i << " byte " << b;
        }
        EXPECT_EQ(mosMemPool_MemByIndex(&pool, indexOf(&pool, blocks[i])), blocks[i]);
        // Any address inside a block names that block.
        EXPECT_EQ(indexOf(&pool, blocks[i] + 39), indexOf(&pool, blocks[i]));
    }
    for (UINT8 *p : blocks) {
        mosMemPool_Free(&pool, p);
    }
    mosMemPool_Destroy(&pool);
}

// A STACK pool never writes into a free block; a LIST pool only into its
// first 8 bytes (the link).
TEST(MemPool, FreeBlocksAreTouchedOnlyWhereTheMechanismSays)
{
    struct Case {
        MosMempool_FreeHandlingType type;
        // Offset of the first byte that has to survive a free: 0 means the whole block, 8 leaves
        // out the link.
        UINT32 untouchedFrom;
    };
    for (const Case &c : {Case{MOS_TIMER__FREE_HANDLER_STACK, 0}, Case{MOS_TIMER__FREE_HANDLER_LIST, 8}}) {
        SCOPED_TRACE(c.type);
        MosMemPool pool;
        mosMemPool_CreateEx(&pool, nullptr, nullptr, nullptr, kBlock, 4, 0, FALSE, c.type);
        std::vector<UINT8 *> blocks;
        for (int i = 0; i < 4; i++) {
            blocks.push_back(static_cast<UINT8 *>(allocOrNull(&pool)));
            memset(blocks.back(), 0xAB, kBlock);
        }
        for (UINT8 *p : blocks) {
            mosMemPool_Free(&pool, p);
        }
        // Looks at blocks that are already free, which works only before the destroy below, while
        // the pool still owns the region. By now all four are free, so links written by later
        // frees are covered too.
        for (UINT8 *p : blocks) {
            for (UINT32 b = c.untouchedFrom; b < kBlock; b++) {
                ASSERT_EQ(p[b], 0xAB) << "byte " << b;
            }
        }
        mosMemPool_Destroy(&pool);
    }
}

TEST(MemPool, NullAndForeignBlocksAreReportedAndIgnoredOnFree)
{
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, 2, 0);
    void *pHeld = allocOrNull(&pool);
    UINT8 foreign[kBlock];
    // Unlike a double free, these two calls must return after leaving a trace, so they are
    // captured as output and not expected to panic.
    const std::string out = kavTest_TracesOf([&] {
        mosMemPool_Free(&pool, nullptr);
        mosMemPool_Free(&pool, foreign);
    });
    // The search text is the asserted condition as the preprocessor spells it, with NULL already
    // expanded to ((void *)0). Rewording the condition, or changing how it is turned into text,
    // breaks the match even if the behaviour stays the same.
    EXPECT_NE(out.find("ERROR: ASSERT condition (pBlock != ((void *)0)) failed."), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: ASSERT condition ((pBlock >= pMemPool->pMem && pBlock < pMemPool->pMemEnd) || "
                       "(pBlock >= pMemPool->pOldMem && pBlock < pMemPool->pOldMemEnd)) failed."),
              std::string::npos)
        << out;

    // One of the two blocks is held, so one is free. Had either bad free been counted, this would
    // read 2 or 3.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 1u);
    mosMemPool_AssertValid(&pool);
    // The one free block is still handed out once, and only once.
    void *pOther = allocOrNull(&pool);
    EXPECT_NE(pOther, nullptr);
    EXPECT_EQ(allocOrNull(&pool), nullptr);
    mosMemPool_Free(&pool, pOther);
    mosMemPool_Free(&pool, pHeld);
    mosMemPool_Destroy(&pool);
}

TEST(MemPool, WaitersAreServedOldestFirstByTheFreedBlock)
{
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, 1, 0);
    void *pBlock = allocOrNull(&pool);
    ASSERT_NE(pBlock, nullptr);

    void *pNone = nullptr;
    // With no request and the wait flag FALSE, an empty pool answers at once with
    // MOS_RC__NO_RESOURCES and queues nothing.
    EXPECT_EQ(mosMemPool_Alloc(&pool, &pNone, nullptr, FALSE), MOS_RC__NO_RESOURCES);
    std::vector<int> order;
    Waiter first(1, &order), second(2, &order);
    // A queued caller gets its block through req.pMem, so the direct output pointer can be null.
    EXPECT_EQ(mosMemPool_Alloc(&pool, nullptr, &first.req, TRUE), MOS_RC__PENDING);
    EXPECT_EQ(mosMemPool_Alloc(&pool, nullptr, &second.req, TRUE), MOS_RC__PENDING);

    memset(pBlock, 0x5A, kBlock);
    mosMemPool_Free(&pool, pBlock);
    // One free serves one waiter: the second stays queued. The block passes straight to the first
    // request, which is why the free count further down is still 0.
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(first.req.pMem, pBlock);
    // Handed over as it was, not zeroed.
    EXPECT_EQ(static_cast<UINT8 *>(first.req.pMem)[0], 0x5A);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 0u);

    mosMemPool_Free(&pool, first.req.pMem);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(second.req.pMem, pBlock);
    // Together with the order {1, 2}, a sum of 2 shows that neither callback ran twice.
    EXPECT_EQ(first.served + second.served, 2);

    mosMemPool_Free(&pool, second.req.pMem);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 1u);
    mosMemPool_Destroy(&pool);
}

// The callback runs after the pool's lock is released: it may use the pool.
TEST(MemPool, WaiterCallbackMayUseThePoolAgain)
{
    // Done receives only the async object, so the pool and what the callback observes are static
    // to be within its reach.
    static MosMemPool pool;
    static UINT32 freeSeen;
    static void *pSecond;
    struct Req {
        MosMemPool_Req req;
        static void Done(MosAsyncObj *)
        {
            freeSeen = mosMemPool_GetNumOfFreeEntries(&pool);
            pSecond = allocOrNull(&pool);
        }
    } r{};
    r.req.asyncObj.pCK = Req::Done;
    mosMemPool_Create(&pool, kBlock, 2, 0);
    void *a = allocOrNull(&pool);
    void *b = allocOrNull(&pool);
    ASSERT_EQ(mosMemPool_Alloc(&pool, nullptr, &r.req, TRUE), MOS_RC__PENDING);
    // Both blocks are out, so a goes directly to the waiting request. req.pMem is set and the
    // block already taken when Done runs; it therefore sees 0 free entries, and its own allocation
    // fails.
    mosMemPool_Free(&pool, a);
    EXPECT_EQ(r.req.pMem, a);
    EXPECT_EQ(freeSeen, 0u);
    EXPECT_EQ(pSecond, nullptr);
    mosMemPool_Free(&pool, b);
    // Not a double free: a was handed to the request by the first free, and this returns it on the
    // request's behalf.
    mosMemPool_Free(&pool, a);
    mosMemPool_Destroy(&pool);
}

TEST(MemPool, AllocWithRequestAndFreeBlockFillsTheRequestAtOnce)
{
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, 1, 0);
    Waiter w(1, nullptr);
    // With a block available the request is filled before the call returns, and its callback is
    // not run. Callers must go by the result: on MOS_RC__SUCCESS use req.pMem now, on
    // MOS_RC__PENDING wait for the callback.
    EXPECT_EQ(mosMemPool_Alloc(&pool, nullptr, &w.req, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(w.req.pMem, mosMemPool_MemByIndex(&pool, 0));
    EXPECT_EQ(w.served, 0);
    // The request must not remain linked in the wait queue, or a later free would hand it a second
    // block.
    EXPECT_FALSE(MOS_DLIST__IS_NODE_PART_OF_DLIST(&w.req.asyncObj.node));
    mosMemPool_Free(&pool, w.req.pMem);
    mosMemPool_Destroy(&pool);
}

class MemPoolResize : public testing::TestWithParam<MosMempool_FreeHandlingType> {};

// Follows a resize from 4 to 8 blocks with 2 held. Held blocks keep the old region alive as
// pOldMem, while allocation moves to the new one; the free that returns the last held block clears
// pOldMem.
TEST_P(MemPoolResize, GrowsWhileBlocksAreOutAndDrainsTheOldRegion)
{
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, "resize", nullptr, nullptr, kBlock, 4, 0, FALSE, GetParam());
    UINT8 *pHeld[2] = {static_cast<UINT8 *>(allocOrNull(&pool)), static_cast<UINT8 *>(allocOrNull(&pool))};
    memset(pHeld[0], 1, kBlock);
    memset(pHeld[1], 2, kBlock);
    UINT8 *pOldRegion = pool.pMem;

    ASSERT_EQ(mosMemPool_Resize(&pool, 8), MOS_RC__SUCCESS);
    EXPECT_EQ(mosMemPool_GetSize(&pool), 8u);
    // All 8 new blocks are free. The two held blocks belong to the old region and do not reduce
    // the count.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 8u);
    EXPECT_EQ(pool.pOldMem, pOldRegion);
    // The pool tracks a single old region, so another resize is refused until that one has
    // drained.
    EXPECT_EQ(mosMemPool_Resize(&pool, 6), MOS_RC__BUSY);
    mosMemPool_AssertValid(&pool);

    // Held blocks keep their contents; new blocks come from the new region.
    EXPECT_EQ(pHeld[0][kBlock - 1], 1);
    std::vector<void *> fresh;
    for (int i = 0; i < 8; i++) {
        fresh.push_back(allocOrNull(&pool));
        ASSERT_NE(fresh.back(), nullptr);
        // Indices count from the start of the new region, so a block taken after the resize must
        // fall in 0 to 7.
        EXPECT_LT(indexOf(&pool, fresh.back()), 8u);
    }
    EXPECT_EQ(allocOrNull(&pool), nullptr);

    mosMemPool_Free(&pool, pHeld[0]);
    EXPECT_EQ(pool.pOldMem, pOldRegion);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 0u) << "old blocks are not reused";
    EXPECT_EQ(pHeld[1][0], 2);
    mosMemPool_Free(&pool, pHeld[1]);
    EXPECT_EQ(pool.pOldMem, nullptr);

    for (void *p : fresh) {
        mosMemPool_Free(&pool, p);
    }
    EXPECT_EQ(mosMemPool_Resize(&pool, 2), MOS_RC__SUCCESS);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 2u);
    EXPECT_EQ(pool.pOldMem, nullptr) << "nothing was out: the old region goes at once";
    mosMemPool_Destroy(&pool);
}

TEST_P(MemPoolResize, ServesWaitersFromTheNewRegion)
{
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, nullptr, nullptr, nullptr, kBlock, 1, 0, FALSE, GetParam());
    void *pHeld = allocOrNull(&pool);
    std::vector<int> order;
    Waiter a(1, &order), b(2, &order), c(3, &order);
    for (Waiter *w : {&a, &b, &c}) {
        ASSERT_EQ(mosMemPool_Alloc(&pool, nullptr, &w->req, TRUE), MOS_RC__PENDING);
    }
    // Three requests wait and the new region has two blocks, so the resize itself runs the first
    // two callbacks and leaves the third queued.
    ASSERT_EQ(mosMemPool_Resize(&pool, 2), MOS_RC__SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(a.req.pMem, b.req.pMem);
    EXPECT_LT(indexOf(&pool, a.req.pMem), 2u);
    // The old block comes back to the old region, not to the waiter.
    mosMemPool_Free(&pool, pHeld);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // This block belongs to the current region, so its free does reach the third waiter, unlike
    // the free of pHeld above.
    mosMemPool_Free(&pool, a.req.pMem);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    mosMemPool_Free(&pool, b.req.pMem);
    mosMemPool_Free(&pool, c.req.pMem);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 2u);
    mosMemPool_Destroy(&pool);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, MemPoolResize,
                         testing::Values(MOS_TIMER__FREE_HANDLER_LIST, MOS_TIMER__FREE_HANDLER_STACK));

TEST(MemPool, ResizeRefusalsLeaveThePoolAsItWas)
{
    const UINT32 page = mos_PageSize();
    struct Case {
        const char *what;
        BOOL bGuardPage;
        UINT32 newNum;
        Mos_RC rc;
    };
    // The same count succeeds without doing anything, and a pool with guard pages cannot be
    // resized at all. In both cases the held block and the region pointer must come through
    // unchanged.
    for (const Case &c : {Case{"same count", FALSE, 3, MOS_RC__SUCCESS},
                          Case{"guard pages", TRUE, 5, MOS_RC__INVALID}}) {
        SCOPED_TRACE(c.what);
        MosMemPool pool;
        // Blocks are one page long because a pool with guard pages accepts only whole pages; the
        // other case simply shares the size.
        mosMemPool_CreateEx(&pool, nullptr, nullptr, nullptr, page, 3, 0, c.bGuardPage, MOS_TIMER__FREE_HANDLER_LIST);
        void *pHeld = allocOrNull(&pool);
        UINT8 *pRegion = pool.pMem;
        EXPECT_EQ(mosMemPool_Resize(&pool, c.newNum), c.rc);
        EXPECT_EQ(pool.pMem, pRegion);
        EXPECT_EQ(pool.pOldMem, nullptr);
        EXPECT_EQ(mosMemPool_GetSize(&pool), 3u);
        EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), 2u);
        mosMemPool_Free(&pool, pHeld);
        mosMemPool_Destroy(&pool);
    }
}

TEST(MemPool, InitAndYieldCallbacksRunOncePerBlockInAddressOrder)
{
    static std::vector<void *> inits;
    static std::vector<BOOL> yields;
    // Static data outlives a single run of the test, so it is cleared first. It is static because
    // the callbacks are plain function pointers and cannot capture.
    inits.clear();
    yields.clear();
    auto init = [](void *pBlock, UINT32 size) {
        EXPECT_EQ(size, kBlock);
        memset(pBlock, 0, size);
        // Marks the last byte, not the first, because a list pool writes its link into the first 8
        // bytes of a free block and would destroy a mark there.
        static_cast<UINT8 *>(pBlock)[kBlock - 1] = 0x77;
        inits.push_back(pBlock);
    };
    auto yield = [](MosMemPool *, BOOL bLockHeld) { yields.push_back(bLockHeld); };
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, "cb", yield, init, kBlock, 3, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    ASSERT_EQ(inits.size(), 3u);
    for (UINT32 i = 0; i < 3; i++) {
        EXPECT_EQ(inits[i], mosMemPool_MemByIndex(&pool, i));
    }
    // One yield per block, and FALSE because creation does not hold the pool's lock. A yield
    // callback must look at this argument, since a resize passes TRUE.
    EXPECT_EQ(yields, (std::vector<BOOL>{FALSE, FALSE, FALSE}));
    UINT8 *p = static_cast<UINT8 *>(allocOrNull(&pool));
    EXPECT_EQ(p[kBlock - 1], 0x77);
    mosMemPool_Free(&pool, p);

    // A resize initialises the new blocks, with the lock held.
    inits.clear();
    yields.clear();
    ASSERT_EQ(mosMemPool_Resize(&pool, 2), MOS_RC__SUCCESS);
    EXPECT_EQ(inits.size(), 2u);
    EXPECT_EQ(yields, (std::vector<BOOL>{TRUE, TRUE}));
    mosMemPool_Destroy(&pool);
}

TEST(MemPool, DestroyExVisitsEveryFreeBlockAndNoHeldOne)
{
    static std::vector<void *> visited;
    visited.clear();
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, 4, 0);
    void *pHeld = allocOrNull(&pool);
    // Three of four blocks are free, so three calls are expected. As the callback may overwrite
    // the link, the walk has to read the next link before handing a block over. The held block is
    // neither visited nor a reason to panic here.
    mosMemPool_DestroyEx(&pool, [](void *pBlock) {
        // The callback may scribble over the link of the block it is given.
        memset(pBlock, 0xEE, kBlock);
        visited.push_back(pBlock);
    });
    EXPECT_EQ(visited.size(), 3u);
    for (void *p : visited) {
        EXPECT_NE(p, pHeld);
    }
}

TEST(MemPool, QueryRecordMatchesItsLayoutByteByByte)
{
    const char *pLong = "a pool whose name is longer than thirty-two characters";
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, pLong, nullptr, nullptr, 48, 5, 0, FALSE, MOS_TIMER__FREE_HANDLER_STACK);
    std::vector<void *> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(allocOrNull(&pool));
    }
    // Counts every registered pool, so a pool left undestroyed by an earlier test would break both
    // this count and the use of index 0.
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL), 1u);
    MosMemPool_Query q = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 0);

    // 32 bytes of name followed by six 32-bit fields: 32 + 6 * 4 = 56.
    UINT8 expected[56] = {};
    memcpy(expected, pLong, 32); // cut, no terminator
    // Stores the low byte first, so 48 at offset 32 becomes the bytes 48, 0, 0, 0.
    auto put32 = [&](int off, UINT32 v) {
        for (int i = 0; i < 4; i++) {
            expected[off + i] = (UINT8)(v >> (8 * i));
        }
    };
    put32(32, 48); // objSize
    put32(36, 5);  // objNum
    put32(40, 2);  // objFree
    put32(44, 3);  // objAcquired
    put32(48, 0);  // waiters
    put32(52, 0);  // bGuardPage
    EXPECT_EQ(memcmp(&q, expected, sizeof(expected)), 0);

    // Waiters are counted; an unnamed pool has a zero name.
    held.push_back(allocOrNull(&pool));
    held.push_back(allocOrNull(&pool));
    Waiter w(1, nullptr);
    // Three blocks were held before and two more were just taken, so all five are out and this
    // request has to wait.
    ASSERT_EQ(mosMemPool_Alloc(&pool, nullptr, &w.req, TRUE), MOS_RC__PENDING);
    MosMemPool guarded;
    mosMemPool_CreateEx(&guarded, nullptr, nullptr, nullptr, mos_PageSize(), 1, 0, TRUE, MOS_TIMER__FREE_HANDLER_LIST);
    q = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 0);
    EXPECT_EQ(q.waiters, 1u);
    EXPECT_EQ(q.objFree, 0u);
    EXPECT_EQ(q.objAcquired, 5u);
    q = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 1);
    // The length is given explicitly because the name field need not be terminated; without it,
    // the string would end at the first zero and the other bytes would go unchecked.
    EXPECT_EQ(std::string(q.name, sizeof(q.name)), std::string(32, '\0'));
    EXPECT_EQ(q.bGuardPage, TRUE);
    // The first free in this loop hands its block to w, so w.req.pMem is set by the time it is
    // freed below.
    for (void *p : held) {
        mosMemPool_Free(&pool, p);
    }
    mosMemPool_Free(&pool, w.req.pMem);
    mosMemPool_Destroy(&pool);
    mosMemPool_Destroy(&guarded);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL), 0u) << "destroyed pools leave the registry";
}

TEST(MemPool, ThreadsSharingOnePoolLoseNoBlock)
{
    constexpr UINT32 kNum = 8;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, kNum, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop variable changes while threads run. The pool and
        // the counter are captured by reference, so the threads must be joined before either is
        // read or destroyed.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                UINT8 *p = static_cast<UINT8 *>(allocOrNull(&pool));
                // An empty result ends the round without counting as a failure; what is counted is
                // a block whose contents changed while it was held.
                if (p == nullptr) {
                    continue;
                }
                // A block handed to two threads at once shows up here.
                memset(p + 8, t, kBlock - 8);
                for (UINT32 b = 8; b < kBlock; b++) {
                    if (p[b] != (UINT8)t) {
                        failures++;
                        break;
                    }
                }
                mosMemPool_Free(&pool, p);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every successful allocation was paired with a free, so a lower count would mean a block was
    // lost and a higher one that it was returned twice.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pool), kNum);
    mosMemPool_AssertValid(&pool);
    mosMemPool_Destroy(&pool);
}

// ---- Guard pages and misuse ----------------------------------------------

TEST(MemPool, GuardPagePoolBlocksArePageAlignedAndUsable)
{
    const UINT32 page = mos_PageSize();
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, "stacks", nullptr, nullptr, 2 * page, 3, 0, TRUE, MOS_TIMER__FREE_HANDLER_STACK);
    for (UINT32 i = 0; i < 3; i++) {
        UINT8 *p = static_cast<UINT8 *>(mosMemPool_MemByIndex(&pool, i));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
        // The last byte of a two-page block must still give index i, so the lookup has to allow
        // for the guard pages between blocks.
        EXPECT_EQ(mosMemPool_IndexFromMem(&pool, p + 2 * page - 1), i);
    }
    std::vector<UINT8 *> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(static_cast<UINT8 *>(allocOrNull(&pool)));
        // Writes both pages in full; a guard page placed inside a block would fault here.
        memset(held.back(), 0xCD, 2 * page);
    }
    for (UINT8 *p : held) {
        mosMemPool_Free(&pool, p);
    }
    mosMemPool_Destroy(&pool);
}

// Exit predicate for the death test below; it receives the child's wait status. Either SIGSEGV or
// SIGBUS counts as hitting the guard page, and in a KAV_SANITIZE build so does any nonzero exit
// code.
bool diedOfSegv(int status)
{
#ifdef KAV_SANITIZE
    // The address sanitizer reports the fault itself and exits.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return true;
    }
#endif
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
}

class MemPoolGuardDeathTest : public testing::TestWithParam<MosMempool_FreeHandlingType> {};

TEST_P(MemPoolGuardDeathTest, OverrunIntoTheNextGuardPageEndsTheProcess)
{
    const UINT32 page = mos_PageSize();
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, "guarded", nullptr, nullptr, page, 2, 0, TRUE, GetParam());
    // volatile keeps the compiler from dropping the stores, whose only purpose is whether they
    // fault.
    volatile UINT8 *p = static_cast<UINT8 *>(mosMemPool_MemByIndex(&pool, 0));
    p[page - 1] = 1; // the block's own last byte is fine
    // p[page] is the first byte past the block. The write happens in the child process that
    // EXPECT_EXIT starts, so the parent's pool is intact and can be destroyed normally.
    EXPECT_EXIT(p[page] = 1, diedOfSegv, "");
    mosMemPool_Destroy(&pool);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, MemPoolGuardDeathTest,
                         testing::Values(MOS_TIMER__FREE_HANDLER_LIST, MOS_TIMER__FREE_HANDLER_STACK));

TEST(MemPoolDeathTest, CreationMisuseEndsTheProcess)
{
    auto init = [](void *, UINT32) {};
    struct Case {
        // Part of the expected panic text, also used to label the case when it fails.
        const char *expr;
        UINT32 blockSize;
        UINT32 numBlocks;
        BOOL bGuardPage;
        MosMempool_FreeHandlingType type;
        PMosMemPool_InitCK pInit;
    };
    // One broken rule per row: a block of 4 bytes is too small for the link, a pool needs at least
    // one block, 100 bytes is not a whole number of pages, a stack pool takes no init callback,
    // and MOS_TIMER__FREE_HANDLER_LAST is not a mechanism.
    const Case cases[] = {
        {"blockSizeInBytes >= sizeof(MosMemPool_Block)", 4, 1, FALSE, MOS_TIMER__FREE_HANDLER_LIST, nullptr},
        {"numBlocks > 0", 64, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST, nullptr},
        {"tmpBlockSizeInBytes == 0", 100, 2, TRUE, MOS_TIMER__FREE_HANDLER_LIST, nullptr},
        {"(pInitCK == nullptr)", 64, 2, FALSE, MOS_TIMER__FREE_HANDLER_STACK, init},
        {"Illegal freeHandlingType", 64, 2, FALSE, MOS_TIMER__FREE_HANDLER_LAST, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        // Never destroyed, because no creation in this loop is expected to succeed.
        MosMemPool pool;
        KAV_EXPECT_PANIC(c.expr, mosMemPool_CreateEx(&pool, nullptr, nullptr, c.pInit, c.blockSize, c.numBlocks,
                                                     0, c.bGuardPage, c.type));
    }
}

TEST(MemPoolDeathTest, MisuseOfALivePoolEndsTheProcess)
{
    MosMemPool pool;
    mosMemPool_Create(&pool, kBlock, 2, 0);
    void *pBlock = allocOrNull(&pool);
    KAV_EXPECT_PANIC("newNumBlocks > 0", mosMemPool_Resize(&pool, 0));
    // Valid indices are 0 and 1, so 2 is the first one out of range.
    KAV_EXPECT_PANIC("index < pMemPool->numBlocks", mosMemPool_MemByIndex(&pool, 2));
    // Waiting needs a request to hand the block to.
    void *pOther = allocOrNull(&pool);
    // Both blocks are out by now; with one still free, the call would not have to wait.
    KAV_EXPECT_PANIC("pReq != nullptr", mosMemPool_Alloc(&pool, nullptr, nullptr, TRUE));
    // A corrupt free list is caught.
    mosMemPool_Free(&pool, pOther);
    *static_cast<UINT8 **>(pOther) = static_cast<UINT8 *>(pBlock) + 1;
    // The forged link points one byte into pBlock: inside the region, but not at a multiple of the
    // stride, which the walk over the free list rejects.
    KAV_EXPECT_PANIC("% stride == 0", mosMemPool_AssertValid(&pool));
    *static_cast<UINT8 **>(pOther) = static_cast<UINT8 *>(MOS_SLIST__LAST_NODE);
    // The link had to be repaired before this free. pOther was the only free block, so the
    // end-of-list mark is its correct link.
    mosMemPool_Free(&pool, pBlock);
    mosMemPool_Destroy(&pool);
}

// A second free of one block would give it to two owners; it ends the
// process instead, for the most recently freed block of a list (whose link
// would point to itself), for one freed while the pool is full, and on the
// stack.
TEST(MemPoolDeathTest, BlockFreedTwiceEndsTheProcess)
{
    for (MosMempool_FreeHandlingType type : {MOS_TIMER__FREE_HANDLER_LIST, MOS_TIMER__FREE_HANDLER_STACK}) {
        SCOPED_TRACE(type);
        MosMemPool pool;
        mosMemPool_CreateEx(&pool, nullptr, nullptr, nullptr, kBlock, 4, 0, FALSE, type);
        void *pA = allocOrNull(&pool);
        void *pB = allocOrNull(&pool);
        mosMemPool_Free(&pool, pA);
        // pA is the block freed last, so it heads the list: the case in which its link would point
        // to itself.
        KAV_EXPECT_PANIC("memory pool block freed twice", mosMemPool_Free(&pool, pA));
        mosMemPool_Free(&pool, pB);
        // Freeing pB brought the pool back to four free blocks and put pB ahead of pA, so this
        // covers both a full pool and a block that is no longer the latest one freed.
        KAV_EXPECT_PANIC("memory pool block freed twice", mosMemPool_Free(&pool, pA));
        // Nothing was shared: four distinct blocks come out again.
        std::vector<void *> blocks;
        for (void *p = allocOrNull(&pool); p != nullptr; p = allocOrNull(&pool)) {
            blocks.push_back(p);
        }
        std::sort(blocks.begin(), blocks.end());
        // std::unique removes only adjacent duplicates, hence the sort. A distance of 4 means four
        // different addresses; a block handed out twice would change it.
        EXPECT_EQ(std::unique(blocks.begin(), blocks.end()) - blocks.begin(), 4);
        for (void *p : blocks) {
            mosMemPool_Free(&pool, p);
        }
        mosMemPool_Destroy(&pool);
    }
}

TEST(MemPoolDeathTest, DestroyingAStackPoolWithBlocksOutEndsTheProcess)
{
    MosMemPool pool;
    mosMemPool_CreateEx(&pool, nullptr, nullptr, nullptr, kBlock, 2, 0, FALSE, MOS_TIMER__FREE_HANDLER_STACK);
    void *pBlock = allocOrNull(&pool);
    // The stack's position returns to 0 only when every block is back. One is out here, so the
    // destroy panics; after the free below, the same call goes through.
    KAV_EXPECT_PANIC("nextFreeobject == 0", mosMemPool_Destroy(&pool));
    mosMemPool_Free(&pool, pBlock);
    mosMemPool_Destroy(&pool);
}

} // namespace
