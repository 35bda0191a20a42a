// Extent locks under concurrent uthreads: which granules a range holds, who
// waits for whom, whole-comb locks, the bounded tooth-array pool and the
// narrowing of a whole-tooth range.
#include "elock/elock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cont/cont_rud.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"

// Runs lock and unlock calls of the extent locks on uthreads and checks, from the test's own
// thread, which granules are held, who is queued and what the pools have left. An actor takes
// something, reports it through a flag and keeps it until the test tells it to let go, so a test
// sets the order of grants and releases step by step. Waiting is proved by a waiter count rather
// than by elapsed time. The combs share one pool, so a test that ends with full free counts has
// also shown that nothing was leaked.
KAV_UMT_TEST_ENV(4);

namespace {

// Passed to elock_Init; the tests expect the free counts of both tooth arrays and pointer blocks
// to return to it. The fixture itself has just two combs.
constexpr UINT32 kCombs = 4; // tooth arrays in the pool
constexpr UINT32 kTooth = ELOCK__LBS_IN_TOOTH;

// A uthread that takes something, holds it until told to let go, and
// releases it.
struct Actor {
    // Set once take() has returned; while false, the uthread may be queued or may not have started
    // yet.
    std::atomic<bool> got{false};
    std::atomic<bool> letGo{false};
    // Null again once joined, so that letAllGo does not join the same uthread twice.
    HMosUmt_UThread hUmt = nullptr;
};

// One shared pool, two combs and the actors that use them. SetUp gives 256 locks per tooth, which
// makes a granule 8 LBs: LB 8 is in granule 1, LB 100 in granule 12.
class ElockTest : public testing::Test {
protected:
    void SetUp() override { init(256); }

    void TearDown() override
    {
        // The actors still release through the combs and the pool, so they must have ended before
        // either is destroyed.
        letAllGo();
        for (ElockComb &comb : combs) {
            elockComb_Destroy(&comb);
        }
        elock_Destroy(&elock);
    }

    void init(UINT64 locksInTooth)
    {
        // Must be set before elock_Init, which derives elock.locksInTooth from it.
        tgtInitParam_G.elockNumberOfLocksInTooth = locksInTooth;
        tgtInitParam_G.bProboExtraInfo = TRUE;
        // Number of teeth in a comb, and so the number of entries in a pointer block; it has to be
        // set before the pool is built.
        teethInComb_g = CONT_RUD__START_COMB_SIZE_IN_LBS / CONT_RUD__LBS_IN_TOOTH;
        elock_Init(&elock, kCombs);
        for (ElockComb &comb : combs) {
            elockComb_Init(&comb);
        }
    }

    void reinit(UINT64 locksInTooth)
    {
        // SetUp has already built everything with 256 locks; that is taken down first, and the
        // fixture's own TearDown later destroys what init builds here.
        TearDown();
        init(locksInTooth);
    }

    Actor *spawn(std::function<void()> take, std::function<void()> release)
    {
        // Held by pointer, so the Actor's address stays the same when the vector grows while
        // uthreads are using it.
        actors.push_back(std::make_unique<Actor>());
        Actor *pActor = actors.back().get();
        // The two functions are captured by value because the uthread outlives this call.
        pActor->hUmt = kavUmt_Spawn([pActor, take, release] {
            take();
            pActor->got = true;
            // The result is ignored: if the test never lets go, the wait runs out and the lock is
            // released all the same.
            kavUmt_WaitUntil([&] { return pActor->letGo.load(); }, 60000);
            release();
        });
        return pActor;
    }

    // A uthread holding [offset, offset + size) of comb c.
    Actor *range(BOOL bWrite, UINT32 offset, UINT32 size, UINT32 c = 0)
    {
        ElockComb *pComb = &combs[c];
        // Unlock gets the same mode, offset and size as Lock, since the range is found again from
        // them.
        return spawn([=, this] { elockComb_Lock(pComb, &elock, bWrite, offset, size); },
                     [=, this] { elockComb_Unlock(pComb, &elock, bWrite, offset, size); });
    }

    // Takes the whole comb. With bWrite FALSE, write ranges wait and reads go on; with TRUE, reads
    // wait too.
    Actor *all(BOOL bWrite, UINT32 c = 0)
    {
        ElockComb *pComb = &combs[c];
        return spawn([=] { elockComb_LockAll(pComb, bWrite); }, [=] { elockComb_UnlockAll(pComb, bWrite); });
    }

    // False when the actor still has nothing at the end of the default wait, so it serves for
    // grants and not to prove that somebody waits.
    bool gets(Actor *pActor) { return kavUmt_WaitUntil([&] { return pActor->got.load(); }); }

    void letGo(Actor *pActor)
    {
        pActor->letGo = true;
        // Joining means release() has finished, so the caller can check free counts and held
        // granules right after.
        kavUmt_Join(pActor->hUmt);
        pActor->hUmt = nullptr;
    }

    void letAllGo()
    {
        // All flags are set before the first join: an actor queued behind another ends only after
        // that one has released, whichever comes first in the vector.
        for (auto &pActor : actors) {
            pActor->letGo = true;
        }
        for (auto &pActor : actors) {
            if (pActor->hUmt != nullptr) {
                kavUmt_Join(pActor->hUmt);
            }
        }
        // The uthreads use raw pointers to the actors, so these are freed only after the joins.
        actors.clear();
    }

    // The tooth's array, or null; read under the comb's fast lock.
    ElockTeethLockArray *array(UINT32 tooth, UINT32 c = 0)
    {
        MosFastlockGuard guard(&combs[c].eCombFastLock);
        // The guard ends on return. A caller that uses the array relies on some range of that
        // tooth staying held meanwhile, as the last one to go gives the array back to the pool.
        return combs[c].ppTeethLockArr == nullptr ? nullptr : combs[c].ppTeethLockArr[tooth];
    }

    // Granule g of the tooth: 'R' per reader, 'W' for a writer, '-' free;
    // and its waiters.
    struct Granule {
        UINT32 readers;
        BOOL bWriter;
        UINT32 waiters;
    };
    Granule granule(UINT32 tooth, UINT32 g, UINT32 c = 0)
    {
        ElockTeethLockArray *pArr = array(tooth, c);
        // A tooth without an array has no range in it, so its granules count as free.
        if (pArr == nullptr) {
            return Granule{0, FALSE, 0};
        }
        // Readers, writer and waiters are read under one hold of the array's lock, so the three
        // belong to the same moment.
        MosFastlockGuard guard(&pArr->rwLockArray.fastlock);
        MosUmt_RWLockIntr *pLock = &pArr->rwLockArray.lockArr[g];
        return Granule{pLock->countActiveReaders, pLock->bHasWriter, MOS_DLIST__GET_COUNT(&pLock->waitersList)};
    }

    // Granules of the tooth held by anybody.
    std::vector<UINT32> held(UINT32 tooth, UINT32 c = 0)
    {
        // Each granule is read separately, so the list is exact only while no actor is taking or
        // releasing in this tooth.
        std::vector<UINT32> out;
        for (UINT32 g = 0; g < elock.locksInTooth; g++) {
            Granule gr = granule(tooth, g, c);
            if (gr.readers != 0 || gr.bWriter) {
                out.push_back(g);
            }
        }
        return out;
    }

    // Number of uthreads queued on one of the comb-wide locks, as granule() tells it for a single
    // granule.
    static UINT32 waiters(MosUmt_RWLock *pLock)
    {
        MosFastlockGuard guard(&pLock->fastlock);
        return MOS_DLIST__GET_COUNT(&pLock->lock.waitersList);
    }

    Elock elock;
    ElockComb combs[2];
    // Owns the actors until letAllGo; the pointers the tests keep are dead after that call.
    std::vector<std::unique_ptr<Actor>> actors;
};

using V = std::vector<UINT32>;

TEST_F(ElockTest, ReadOfOneGranuleHoldsItAloneAndAnOverlappingWriteWaitsForIt)
{
    Actor *pRead = range(FALSE, 8, 8);
    ASSERT_TRUE(gets(pRead));
    EXPECT_EQ(held(0), (V{1}));

    // [8, 24) needs granules 1 and 2, and the read holds granule 1.
    Actor *pWrite = range(TRUE, 8, 16);
    // Seeing the waiter first gives the next check its meaning: a uthread that has not started
    // would also have got == false.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return granule(0, 1).waiters == 1; }));
    EXPECT_FALSE(pWrite->got);
    ElockQuery q;
    elockComb_Query(&combs[0], &q);
    EXPECT_EQ(q.inProgIos, 1u);
    EXPECT_EQ(q.pendIos, 1u);
    // ioCount counts ranges since the comb's start, held or waiting; the load test below still
    // finds its full total after all are released.
    EXPECT_EQ(q.ioCount, 2u);

    letGo(pRead);
    ASSERT_TRUE(gets(pWrite));
    EXPECT_EQ(held(0), (V{1, 2}));
    EXPECT_TRUE(granule(0, 1).bWriter && granule(0, 2).bWriter);
}

// A second range of the same tooth either runs beside the first or waits
// for it, by granules and modes.
TEST_F(ElockTest, SecondRangeRunsOrWaitsByGranuleAndMode)
{
    // The second range in granules: the read [2, 6) shares granule 0 with [0, 8), [7, 8) is still
    // granule 0, and the write [15, 23) meets [0, 16) in granule 1.
    struct Case {
        const char *pName;
        BOOL firstWrite;
        UINT32 firstOffset, firstSize;
        BOOL secondWrite;
        UINT32 secondOffset, secondSize;
        bool bWaits;
    } cases[] = {
        {"read and write of different granules", FALSE, 0, 8, TRUE, 8, 8, false},
        {"two reads of one granule", FALSE, 0, 8, FALSE, 2, 4, false},
        {"read after write of one granule", TRUE, 0, 8, FALSE, 7, 1, true},
        {"writes overlapping in one granule", TRUE, 0, 16, TRUE, 15, 8, true},
        {"write in another tooth", TRUE, 0, kTooth, TRUE, kTooth, kTooth, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        Actor *pFirst = range(c.firstWrite, c.firstOffset, c.firstSize);
        ASSERT_TRUE(gets(pFirst));
        Actor *pSecond = range(c.secondWrite, c.secondOffset, c.secondSize);
        // The first granule of the second range, where it queues in the waiting cases: LB 7 gives
        // 7 / 8 = 0, LB 15 gives 1.
        const UINT32 g = (c.secondOffset % kTooth) / ELOCK__SIZE_COVERED_BY_ONE_LOCK(256);
        if (c.bWaits) {
            ASSERT_TRUE(kavUmt_WaitUntil([&] { return granule(0, g).waiters == 1; }));
            EXPECT_FALSE(pSecond->got);
            letGo(pFirst);
            EXPECT_TRUE(gets(pSecond));
        } else {
            EXPECT_TRUE(gets(pSecond));
        }
        letAllGo();
        // A full pool here keeps one case from affecting the next.
        EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs);
    }
}

TEST_F(ElockTest, WholeCombLockForReadingWaitsForWritesAndLetsReadsRun)
{
    Actor *pWrite = range(TRUE, 0, 8);
    ASSERT_TRUE(gets(pWrite));
    Actor *pAll = all(FALSE);
    // Write ranges hold entireCombWLock while they run, so a whole-comb lock for reading queues
    // there and leaves reads alone.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return waiters(&combs[0].entireCombWLock) == 1; }));

    Actor *pRead = range(FALSE, 2 * kTooth, 8);
    EXPECT_TRUE(gets(pRead));
    // A write that comes after the whole-comb lock queues behind it.
    Actor *pLateWrite = range(TRUE, 3 * kTooth, 8);
    // Two waiters now: the whole-comb lock and, behind it, the late write, although tooth 3 itself
    // is free.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return waiters(&combs[0].entireCombWLock) == 2; }));
    EXPECT_FALSE(pAll->got);

    letGo(pWrite);
    ASSERT_TRUE(gets(pAll));
    ElockQuery q;
    elockComb_Query(&combs[0], &q);
    EXPECT_TRUE(q.bAllCombLock);
    EXPECT_FALSE(pLateWrite->got);
    letGo(pAll);
    EXPECT_TRUE(gets(pLateWrite));
}

TEST_F(ElockTest, WholeCombLockForWritingWaitsForAllIo)
{
    Actor *pRead = range(FALSE, 0, 8);
    ASSERT_TRUE(gets(pRead));
    Actor *pAll = all(TRUE);
    // Here the queue is on entireCombRLock, which a read range holds for as long as it runs.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return waiters(&combs[0].entireCombRLock) == 1; }));
    EXPECT_FALSE(pAll->got);
    // Another comb is not affected.
    Actor *pOther = range(TRUE, 0, 8, 1);
    EXPECT_TRUE(gets(pOther));

    letGo(pRead);
    ASSERT_TRUE(gets(pAll));
    Actor *pLateRead = range(FALSE, kTooth, 8);
    // The whole-comb lock has left this queue by being granted, so the one waiter is the late
    // read.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return waiters(&combs[0].entireCombRLock) == 1; }));
    letGo(pAll);
    EXPECT_TRUE(gets(pLateRead));
}

TEST_F(ElockTest, LastRangeOfToothReturnsItsArrayAndLastOfCombItsPointerBlock)
{
    Actor *pTooth0a = range(FALSE, 0, 8);
    Actor *pTooth0b = range(FALSE, 100, 8);
    Actor *pTooth5 = range(TRUE, 5 * kTooth + 100, 8);
    ASSERT_TRUE(gets(pTooth0a) && gets(pTooth0b) && gets(pTooth5));
    // Three ranges but two teeth, 0 and 5, so two arrays are out, and a single pointer block
    // because all are in comb 0.
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs - 2);
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs - 1);
    EXPECT_EQ(combs[0].ioInProgress, 3u);

    letGo(pTooth0a);
    // Tooth 0 keeps its array because the range at LB 100 still uses it.
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs - 2);
    letGo(pTooth0b);
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs - 1);
    EXPECT_EQ(array(0), nullptr);
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs - 1);
    letGo(pTooth5);
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs);
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs);
    EXPECT_EQ(combs[0].ppTeethLockArr, nullptr);
}

// Every pointer block is all null when first handed out, with the heap
// dirtied beforehand by chunks of the pool's size: the pool does without a
// zeroing pass, so its region must come zeroed.
TEST_F(ElockTest, EveryPointerBlockStartsAllNull)
{
    // The pool built by SetUp has to go first, so that init allocates a new one from the dirtied
    // heap.
    TearDown();
    const size_t regionSize = (size_t)kCombs * teethInComb_g * sizeof(ElockTeethLockArray *);
    for (int i = 0; i < 2; i++) {
        void *p = malloc(regionSize);
        // A non-zero pattern, so a reused chunk that was not cleared shows up as entries that are
        // not null.
        memset(p, 0xA5, regionSize);
        free(p);
    }
    init(256);
    std::vector<ElockTeethLockArray **> blocks;
    for (UINT32 i = 0; i < kCombs; i++) {
        // The blocks are kept until all kCombs are out; returning each at once could hand out the
        // same one again.
        blocks.push_back(elock_AllocPtrArray(&elock));
        EXPECT_EQ(std::count(blocks.back(), blocks.back() + teethInComb_g, nullptr), (long)teethInComb_g);
    }
    for (ElockTeethLockArray **pp : blocks) {
        elock_FreePtrArray(&elock, pp);
    }
}

TEST_F(ElockTest, SizeZeroTakesGranuleZeroOfToothZero)
{
    // The offset is ignored when the size is zero: tooth 5 gets no array, and the lock lands on
    // the comb's very first granule.
    Actor *pZero = range(TRUE, 5 * kTooth + 700, 0);
    ASSERT_TRUE(gets(pZero));
    EXPECT_EQ(held(0), (V{0}));
    EXPECT_EQ(array(5), nullptr);
    Actor *pRead = range(FALSE, 0, 1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return granule(0, 0).waiters == 1; }));
    letGo(pZero);
    EXPECT_TRUE(gets(pRead));
}

TEST_F(ElockTest, NarrowedWholeToothRangeReleasesEverythingAtTheEnd)
{
    // Handshake between the two sides: the uthread sets the odd steps, the test the even ones, and
    // each waits for the other's.
    std::atomic<int> step{0};
    std::atomic<bool> done{false};
    ElockComb *pComb = &combs[0];
    HMosUmt_UThread hUmt = kavUmt_Spawn([&] {
        elockComb_Lock(pComb, &elock, TRUE, kTooth, kTooth);
        step = 1;
        kavUmt_WaitUntil([&] { return step == 2; });
        // Gives up all 256 granules except those of [8, 24) in tooth 1, which are 1 and 2.
        elockComb_UnlockAllXcluding(pComb, &elock, TRUE, kTooth + 8, 16);
        step = 3;
        kavUmt_WaitUntil([&] { return step == 4; });
        // The final unlock names the kept range, not the whole tooth that was locked at first.
        elockComb_Unlock(pComb, &elock, TRUE, kTooth + 8, 16);
        done = true;
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return step == 1; }));
    EXPECT_EQ(held(1).size(), 256u);
    step = 2;
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return step == 3; }));
    EXPECT_EQ(held(1), (V{1, 2}));
    // A write just outside the kept range runs at once.
    Actor *pNeighbour = range(TRUE, kTooth + 24, 8);
    EXPECT_TRUE(gets(pNeighbour));
    letGo(pNeighbour);
    step = 4;
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return done.load(); }));
    kavUmt_Join(hUmt);
    EXPECT_EQ(array(1), nullptr);
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs);
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs);
}

// The pool bounds the teeth in use at once: a range in one tooth more waits
// for a tooth array, holding no pointer block while it waits.
TEST_F(ElockTest, RangeBeyondThePoolWaitsForAToothArray)
{
    std::vector<Actor *> holders;
    for (UINT32 t = 0; t < kCombs; t++) {
        // Four teeth of comb 0 use up the four arrays, though they need just one pointer block.
        holders.push_back(range(FALSE, t * kTooth, 8));
        ASSERT_TRUE(gets(holders.back()));
    }
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), 0u);
    Actor *pWaiting = range(TRUE, 0, 8, 1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&elock.elockSegSem) == 1; }));
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs - 1);
    EXPECT_EQ(combs[1].ppTeethLockArr, nullptr);
    // A range in a tooth that already has its array needs no token.
    Actor *pSameTooth = range(FALSE, 2 * kTooth + 8, 8);
    EXPECT_TRUE(gets(pSameTooth));

    // Tooth 3 has this one reader, so its array returns to the pool and wakes the range waiting in
    // the other comb.
    letGo(holders[3]);
    ASSERT_TRUE(gets(pWaiting));
    EXPECT_NE(array(0, 1), nullptr);
}

TEST_F(ElockTest, LockCountThatDoesNotDivideAToothCoversItsLastLb)
{
    reinit(6);
    // A count of 6 ends up as 4, so the tooth has granules 0 to 3 with no LBs left over at its
    // end.
    EXPECT_EQ(elock.locksInTooth, 4u);
    Actor *pLast = range(TRUE, kTooth - 1, 1);
    ASSERT_TRUE(gets(pLast));
    EXPECT_EQ(held(0), (V{3}));
    // This is the first LB of the last granule, so it waits for a write on the tooth's last LB.
    Actor *pNeighbour = range(FALSE, kTooth - 512, 1);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return granule(0, 3).waiters == 1; }));
    letGo(pLast);
    EXPECT_TRUE(gets(pNeighbour));
}

// Many uthreads on four OS threads write overlapping ranges of a few teeth:
// no LB ever has two writers, and every array and block comes back.
TEST_F(ElockTest, OverlappingWritersAreExclusiveUnderLoad)
{
    constexpr int kUmts = 16;
    constexpr int kRounds = 150;
    constexpr UINT32 kTeeth = 3; // fewer than the pool, so nobody waits for an array
    // One mark per LB: 0 when free, otherwise the writer's number plus one, so that writer 0 can
    // be told from nobody.
    std::vector<std::atomic<int>> owners(kTeeth * kTooth);
    std::atomic<int> violations{0}, finished{0};
    std::vector<HMosUmt_UThread> umts;
    for (int u = 0; u < kUmts; u++) {
        umts.push_back(kavUmt_Spawn([&, u] {
            UINT32 seed = (UINT32)u * 2654435761u + 1;
            for (int i = 0; i < kRounds; i++) {
                seed = seed * 1103515245u + 12345u;
                const UINT32 tooth = (seed >> 8) % kTeeth;
                const UINT32 size = 1 + (seed >> 12) % 40;
                // The start is at most kTooth - size, so a range never crosses into the next
                // tooth; a size of 40 starts no later than kTooth - 40.
                const UINT32 offset = tooth * kTooth + (seed >> 20) % (kTooth - size + 1);
                ElockComb *pComb = &combs[0];
                elockComb_Lock(pComb, &elock, TRUE, offset, size);
                for (UINT32 lb = offset; lb < offset + size; lb++) {
                    // exchange returns the earlier mark, so anything but 0 means another writer is
                    // inside the same LB.
                    if (owners[lb].exchange(u + 1) != 0) {
                        violations++;
                    }
                }
                // Lets other uthreads run while the range is held, which makes overlapping
                // attempts likely.
                mosUmt_Yield();
                // The marks go before the unlock; otherwise the next writer could find them and
                // count a violation that did not happen.
                for (UINT32 lb = offset; lb < offset + size; lb++) {
                    owners[lb] = 0;
                }
                elockComb_Unlock(pComb, &elock, TRUE, offset, size);
            }
            finished++;
        }));
    }
    // The writers refer to this test's locals, so it must not return while any of them runs.
    kavUmt_AwaitOrDie([&] { return finished == kUmts; }, "the writers' end");
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs);
    EXPECT_EQ(elock_FreePtrArrays(&elock), kCombs);
    EXPECT_EQ(combs[0].ioInProgress, 0u);
    ElockQuery q;
    elockComb_Query(&combs[0], &q);
    // 16 uthreads times 150 rounds makes 2400 ranges.
    EXPECT_EQ(q.ioCount, (UINT32)(kUmts * kRounds));
    EXPECT_EQ(q.pendIos + q.inProgIos, 0u);
}

} // namespace

namespace {

// A try never waits: it gets the range when a lock would have been granted
// at once, else it answers busy holding nothing (no granule, no tooth array,
// no comb-wide hold), and the holder's work goes on undisturbed.
TEST_F(ElockTest, TryLockTakesWhatIsFreeAtOnceAndOtherwiseHoldsNothing)
{
    struct Case {
        const char *pName;
        std::function<Actor *()> hold; // what is held meanwhile (none: nullptr)
        BOOL bWrite;
        UINT32 offset, size;
        Mos_RC rc;
    } cases[] = {
        {"free comb", [] { return (Actor *)nullptr; }, TRUE, 0, kTooth, MOS_RC__SUCCESS},
        {"read beside a read", [this] { return range(FALSE, 0, kTooth); }, FALSE, 8, 8,
         MOS_RC__SUCCESS},
        {"write of another granule", [this] { return range(TRUE, 0, 8); }, TRUE, 8, 8,
         MOS_RC__SUCCESS},
        {"write over a read", [this] { return range(FALSE, 64, 8); }, TRUE, 0, kTooth, MOS_RC__BUSY},
        {"read under a write", [this] { return range(TRUE, 0, kTooth); }, FALSE, 1000, 8,
         MOS_RC__BUSY},
        {"write while the comb is locked for writes", [this] { return all(FALSE); }, TRUE, 0, 8,
         MOS_RC__BUSY},
        {"read while the comb is locked for writes", [this] { return all(FALSE); }, FALSE, 0, 8,
         MOS_RC__SUCCESS},
        {"no tooth array left",
         [this] {
             Actor *pLast = nullptr;
             // Teeth 1 to 4 take every array, so the read in tooth 0 is busy although nothing
             // there conflicts with it.
             for (UINT32 tooth = 1; tooth <= kCombs; tooth++) {
                 pLast = range(FALSE, tooth * kTooth, 8);
                 EXPECT_TRUE(gets(pLast));
             }
             // One actor is enough for the caller to wait on, since each was checked above;
             // letAllGo releases the others.
             return pLast;
         },
         FALSE, 0, 8, MOS_RC__BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        Actor *pHolder = c.hold();
        if (pHolder != nullptr) {
            ASSERT_TRUE(gets(pHolder));
        }
        // The holder's own ranges are counted too, 4 in the last case, so the checks compare with
        // this and not with zero.
        const UINT32 heldBefore = combs[0].ioInProgress;
        // Differs from both expected answers, so a try that never ran would fail the check.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = elockComb_TryLock(&combs[0], &elock, c.bWrite, c.offset, c.size);
            if (rc == MOS_RC__SUCCESS) {
                EXPECT_EQ(combs[0].ioInProgress, heldBefore + 1);
                elockComb_Unlock(&combs[0], &elock, c.bWrite, c.offset, c.size);
            }
        });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(combs[0].ioInProgress, heldBefore);
        // Whatever held the comb still gets out, and nothing is left behind.
        letAllGo();
        EXPECT_EQ(combs[0].ioInProgress, 0u);
        EXPECT_EQ(combs[0].ppTeethLockArr, nullptr);
        EXPECT_EQ(elock_FreeTeethLockArrays(&elock), kCombs);
        // A whole-comb lock for writing is granted only when no read or write hold is left on the
        // comb, so it would stay queued behind anything a failed try had kept.
        Actor *pAfter = all(TRUE);
        EXPECT_TRUE(gets(pAfter));
        letAllGo();
    }
}

} // namespace
