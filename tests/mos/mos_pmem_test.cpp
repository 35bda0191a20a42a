/*
 * Exercises the reference-counted handles that a MosPMem_Factory gives out for caller-owned
 * objects. A handle joins a generation in its upper 32 bits with an entry index in the lower 32,
 * and the tests follow it from allocation through Ref, Invalidate and Deref to the free callback.
 * The fixture's factory has two entries and records what it hands back in freed_g, which the tests
 * compare in order. A test must drop the references it holds, the owner's included, before the
 * factory is destroyed in TearDown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mos_pmem.h"
#include "support/panic_expect.h"
#include "support/runtime_layers.h"

namespace {

// The factory takes its entries from a MOS memory pool, so these tests need the pool layer.
KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, KavTest_Layer{mosMemPoolLayer_Init, mosMemPoolLayer_Destroy});

struct Object {
    int value;
};

// The free callback receives nothing but the object pointer, so its record has to be a global.
// SetUp clears it so that one test's frees do not show up in the next.
std::vector<void *> freed_g;

void recordFree(void *pMem)
{
    freed_g.push_back(pMem);
}

class PMem : public testing::Test {
protected:
    void SetUp() override
    {
        freed_g.clear();
        // Two entries are enough to fill the factory with a_ and b_ and have c_ refused. Several
        // tests rely on the valid indexes being exactly 0 and 1.
        ASSERT_EQ(mosPMemFactory_Create(&factory_, recordFree, 2), MOS_RC__SUCCESS);
    }
    void TearDown() override { mosPMemFactory_Destroy(&factory_); }

    MosPMem_Factory factory_;
    // Only the addresses of these objects matter; the numbers are never read.
    Object a_{1}, b_{2}, c_{3};
};

TEST_F(PMem, HandlesComeFromARegisteredPoolOfEntries)
{
    MosMemPool_Query q = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 0);
    EXPECT_STREQ(q.name, "handle pool");
    EXPECT_EQ(q.objNum, 2u);
    EXPECT_EQ(q.objSize, sizeof(MosPMem));
    HMosPMem h = mosPMemFactory_AllocHandle(&factory_, &a_);
    // The query result is a snapshot, so it is taken again to see the entry that the allocation
    // acquired.
    q = kavTest_QueryObj<MosMemPool_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL, 0);
    EXPECT_EQ(q.objAcquired, 1u);
    mosPMem_Deref(&factory_, h);
}

TEST_F(PMem, StaleHandleIsRefusedWhileTheObjectLivesUntilTheLastDeref)
{
    HMosPMem h = mosPMemFactory_AllocHandle(&factory_, &a_);
    ASSERT_NE(h, MOS_PMEM__INVALID_HANDLE);
    void *pObj = nullptr;
    ASSERT_EQ(mosPMem_Ref(&factory_, h, &pObj), MOS_RC__SUCCESS);
    EXPECT_EQ(pObj, &a_);

    ASSERT_EQ(mosPMem_Invalidate(&factory_, h), MOS_RC__SUCCESS);
    pObj = nullptr;
    EXPECT_EQ(mosPMem_Ref(&factory_, h, &pObj), MOS_RC__WRONG_STATE_TRANS);
    EXPECT_EQ(pObj, nullptr);
    EXPECT_EQ(mosPMem_Invalidate(&factory_, h), MOS_RC__WRONG_STATE_TRANS);
    UINT32 usage = 0;
    EXPECT_EQ(mosPMem_QueryHandle(&factory_, h, &usage), MOS_RC__WRONG_STATE_TRANS);
    // A stale handle is refused, yet the count is still reported: one reference from the
    // allocation plus one from Ref makes 2. Invalidation itself drops no reference.
    EXPECT_EQ(usage, 2u);

    // The reference taken before the invalidation and the owner's own.
    mosPMem_Deref(&factory_, h);
    // Deref works with the stale handle, because its holders have no other one with which to give
    // their references back.
    EXPECT_TRUE(freed_g.empty());
    mosPMem_Deref(&factory_, h);
    EXPECT_EQ(freed_g, std::vector<void *>{&a_});
}

TEST_F(PMem, FullFactoryGivesNoHandleAndAReusedEntryGetsANewGeneration)
{
    HMosPMem ha = mosPMemFactory_AllocHandle(&factory_, &a_);
    HMosPMem hb = mosPMemFactory_AllocHandle(&factory_, &b_);
    ASSERT_NE(ha, MOS_PMEM__INVALID_HANDLE);
    ASSERT_NE(hb, MOS_PMEM__INVALID_HANDLE);
    EXPECT_NE(MOS_PMEM__INDEX_OF(ha), MOS_PMEM__INDEX_OF(hb));
    // With both entries in use, the third allocation fails. It must not hand c_ to the free
    // callback either, which the later comparison with a_ alone confirms.
    EXPECT_EQ(mosPMemFactory_AllocHandle(&factory_, &c_), MOS_PMEM__INVALID_HANDLE);

    mosPMem_Deref(&factory_, ha);
    EXPECT_EQ(freed_g, std::vector<void *>{&a_});
    HMosPMem hc = mosPMemFactory_AllocHandle(&factory_, &c_);
    ASSERT_NE(hc, MOS_PMEM__INVALID_HANDLE);
    // b_ still holds the other entry, so c_ can only land in the one a_ left. The index is
    // therefore equal, and the handles can differ only in their generation.
    EXPECT_EQ(MOS_PMEM__INDEX_OF(hc), MOS_PMEM__INDEX_OF(ha));
    EXPECT_NE(hc, ha);

    // The freed object's handle does not reach the entry's new object.
    void *pObj = nullptr;
    EXPECT_EQ(mosPMem_Ref(&factory_, ha, &pObj), MOS_RC__WRONG_STATE_TRANS);
    ASSERT_EQ(mosPMem_Ref(&factory_, hc, &pObj), MOS_RC__SUCCESS);
    EXPECT_EQ(pObj, &c_);
    UINT32 usage = 0;
    EXPECT_EQ(mosPMem_QueryHandle(&factory_, hc, &usage), MOS_RC__SUCCESS);
    EXPECT_EQ(usage, 2u);
    // The usage pointer is optional; with null the call only checks the handle.
    EXPECT_EQ(mosPMem_QueryHandle(&factory_, hc, nullptr), MOS_RC__SUCCESS);

    mosPMem_Deref(&factory_, hc);
    mosPMem_Deref(&factory_, hc);
    mosPMem_Deref(&factory_, hb);
    // Objects are handed back in the order of their last dereference, not of their allocation.
    EXPECT_EQ(freed_g, (std::vector<void *>{&a_, &c_, &b_}));
}

// Handles reach the factory from callers that may have kept them past any
// object's life: a handle that no factory gives out is refused by every
// operation that checks, and never reaches an entry.
TEST_F(PMem, HandlesNoFactoryGivesOutAreInvalid)
{
    HMosPMem h = mosPMemFactory_AllocHandle(&factory_, &a_);
    const UINT32 usedIndex = MOS_PMEM__INDEX_OF(h);
    const UINT32 freeIndex = 1 - usedIndex;
    struct Case {
        const char *what;
        HMosPMem handle;
    };
    // A handle with generation 0 is just its index, as in the second and third cases. The last two
    // keep the live generation so that the index alone is wrong, and 2 is the first index past a
    // pool of two.
    const Case cases[] = {
        {"zero", 0},
        {"generation 0 on a free entry", freeIndex},
        {"generation 0 on a used entry", usedIndex},
        {"index beyond the pool", ((HMosPMem)MOS_PMEM__GENERATION_OF(h) << 32) | 2},
        {"index far beyond the pool", ((HMosPMem)MOS_PMEM__GENERATION_OF(h) << 32) | 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *pObj = nullptr;
        // The marker 77 must survive. An invalid handle leaves the output untouched, whereas a
        // stale one still gets the count written.
        UINT32 usage = 77;
        char expected[64];
        snprintf(expected, sizeof(expected), "ERROR: Invalid memory handle (%lx)", (unsigned long)c.handle);
        EXPECT_NE(kavTest_TracesOf([&] { EXPECT_EQ(mosPMem_Ref(&factory_, c.handle, &pObj), MOS_RC__INVALID); })
                      .find(expected),
                  std::string::npos);
        EXPECT_EQ(pObj, nullptr);
        EXPECT_EQ(mosPMem_Invalidate(&factory_, c.handle), MOS_RC__INVALID);
        EXPECT_EQ(mosPMem_QueryHandle(&factory_, c.handle, &usage), MOS_RC__INVALID);
        EXPECT_EQ(usage, 77u);
    }
    // None of them touched the live handle.
    UINT32 usage = 0;
    EXPECT_EQ(mosPMem_QueryHandle(&factory_, h, &usage), MOS_RC__SUCCESS);
    EXPECT_EQ(usage, 1u);
    mosPMem_Deref(&factory_, h);
}

TEST_F(PMem, GenerationsSkipZeroWhenTheCounterWraps)
{
    // The first allocation takes 0xFFFFFFFF and the counter wraps to 0. The second must pass over
    // 0 and take 1, since a handle of generation 0 counts as invalid.
    factory_.generationIndex.store(0xFFFFFFFFu);
    HMosPMem h1 = mosPMemFactory_AllocHandle(&factory_, &a_);
    HMosPMem h2 = mosPMemFactory_AllocHandle(&factory_, &b_);
    EXPECT_EQ(MOS_PMEM__GENERATION_OF(h1), 0xFFFFFFFFu);
    EXPECT_EQ(MOS_PMEM__GENERATION_OF(h2), 1u);
    // Invalidation draws from the same counter.
    ASSERT_EQ(mosPMem_Invalidate(&factory_, h2), MOS_RC__SUCCESS);
    factory_.generationIndex.store(0);
    ASSERT_EQ(mosPMem_Invalidate(&factory_, h1), MOS_RC__SUCCESS);
    EXPECT_EQ(mosPMem_QueryHandle(&factory_, h1, nullptr), MOS_RC__WRONG_STATE_TRANS);
    // Generation 0 was skipped: the entry now carries 1.
    void *pObj = nullptr;
    // Invalidate does not return the entry's new handle, so the test builds it from generation 1
    // and the old index.
    const HMosPMem hNew = ((HMosPMem)1 << 32) | MOS_PMEM__INDEX_OF(h1);
    ASSERT_EQ(mosPMem_Ref(&factory_, hNew, &pObj), MOS_RC__SUCCESS);
    EXPECT_EQ(pObj, &a_);
    mosPMem_Deref(&factory_, hNew);
    mosPMem_Deref(&factory_, h1);
    mosPMem_Deref(&factory_, h2);
}

// References of several threads and the owner's invalidation race; the
// object is handed back exactly once, after the last reference.
TEST_F(PMem, ConcurrentReferencesEndInExactlyOneFree)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    HMosPMem h = mosPMemFactory_AllocHandle(&factory_, &a_);
    std::atomic<bool> go{false};
    std::atomic<int> wrongObject{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int r = 0; r < kRounds; r++) {
                void *pObj = nullptr;
                // A refusal is the normal way out once the owner has invalidated the handle; a
                // thread that finishes its rounds earlier is fine too.
                if (mosPMem_Ref(&factory_, h, &pObj) != MOS_RC__SUCCESS) {
                    break;
                }
                if (pObj != &a_) {
                    wrongObject++;
                }
                mosPMem_Deref(&factory_, h);
            }
        });
    }
    go.store(true);
    std::this_thread::yield();
    ASSERT_EQ(mosPMem_Invalidate(&factory_, h), MOS_RC__SUCCESS);
    // This need not be the last reference. If a thread still holds one, the callback runs in that
    // thread, so freed_g may be read only after the joins.
    mosPMem_Deref(&factory_, h);
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrongObject.load(), 0);
    EXPECT_EQ(freed_g, std::vector<void *>{&a_});
}

TEST_F(PMem, DerefOfAFreeEntryEndsTheProcess)
{
    HMosPMem h = mosPMemFactory_AllocHandle(&factory_, &a_);
    mosPMem_Deref(&factory_, h);
    // The first Deref already brought the count to zero, so a second one must panic on the
    // reference check instead of freeing a_ again.
    KAV_EXPECT_PANIC("pPMem->ref", mosPMem_Deref(&factory_, h));
}

} // namespace
