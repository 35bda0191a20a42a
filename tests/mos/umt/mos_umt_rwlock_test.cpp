/*
 * Checks the uthread read-write lock and the array built from such locks: who gets the lock on
 * each release, what the try forms refuse, exclusion under load, and panics on misuse. In the
 * fixture each actor is a uthread that takes the lock, reports it through got and holds on until
 * letGo is set. Actors are started one by one, each holding or queued before the next, so the
 * queue follows the order of the start calls. The array tests lock whole ranges from inside
 * uthreads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_rwlock.h"

KAV_UMT_TEST_ENV(2);

namespace {

enum Kind { READ, WRITE };

// A uthread that takes the lock, holds it until told to let go, and
// releases it.
struct Actor {
    // Written before the uthread is spawned and not changed afterwards, so the actor reads it
    // without synchronisation.
    Kind kind;
    // Set by the actor once it has the lock, and cleared by the test when it tells the actor to
    // let go.
    std::atomic<bool> got{false};
    std::atomic<bool> letGo{false};
    // Null before the spawn and again after a join, so that letAllGo does not join the same
    // uthread twice.
    HMosUmt_UThread hUmt = nullptr;
};

class MosUmtRWLockTest : public testing::Test {
protected:
    void SetUp() override { mosUmtRWLock_Init(&rw); }
    void TearDown() override
    {
        // Destroying the lock panics while a reader or writer holds it, so every actor has to be
        // gone first.
        letAllGo();
        mosUmtRWLock_Destroy(&rw);
    }

    void letAllGo()
    {
        // All flags are set before the first join: a queued actor cannot end until those ahead of
        // it release, so none may be left holding while another is joined.
        for (auto &pActor : actors) {
            pActor->letGo = true;
        }
        for (auto &pActor : actors) {
            if (pActor->hUmt != nullptr) {
                kavUmt_Join(pActor->hUmt);
            }
        }
        actors.clear();
    }

    // Starts an actor and returns once it holds the lock or waits for it.
    Actor *start(Kind kind)
    {
        actors.push_back(std::make_unique<Actor>());
        Actor *pActor = actors.back().get();
        pActor->kind = kind;
        // Read before the spawn, as the actor may already be queued when kavUmt_Spawn returns.
        UINT32 waitingBefore = waiting();
        pActor->hUmt = kavUmt_Spawn([this, pActor] {
            if (pActor->kind == READ) {
                mosUmtRWLock_AcquireReadLock(&rw);
            } else {
                mosUmtRWLock_AcquireWriteLock(&rw);
            }
            pActor->got = true;
            kavUmt_WaitUntil([&] { return pActor->letGo.load(); }, 60000);
            if (pActor->kind == READ) {
                mosUmtRWLock_ReleaseReadLock(&rw);
            } else {
                mosUmtRWLock_ReleaseWriteLock(&rw);
            }
        });
        // The waiter count identifies this actor only because no other actor joins or leaves the
        // queue meanwhile.
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return pActor->got || waiting() == waitingBefore + 1; }));
        return pActor;
    }

    UINT32 waiting()
    {
        // Uthreads on other OS threads change the list under this lock, so its count is read under
        // it too.
        MosFastlockGuard guard(&rw.fastlock);
        return MOS_DLIST__GET_COUNT(&rw.lock.waitersList);
    }

    // Which actors hold the lock, once the expected ones have got it.
    std::vector<bool> holders(std::initializer_list<Actor *> expected)
    {
        // Waiting for the expected actors first lets a hand-over finish; an empty list takes the
        // snapshot at once.
        for (Actor *pActor : expected) {
            EXPECT_TRUE(kavUmt_WaitUntil([&] { return pActor->got.load(); }));
        }
        std::vector<bool> got;
        for (auto &pActor : actors) {
            // One entry per actor in start order, so an actor that got the lock out of turn shows
            // up as an extra true.
            got.push_back(pActor->got && !pActor->letGo);
        }
        return got;
    }

    void letGo(Actor *pActor)
    {
        // The actor sets got just once, after acquiring, so clearing it here is final provided the
        // actor already holds the lock.
        pActor->got = false;
        pActor->letGo = true;
        // After the join the release is complete, and the lock has been handed on before the
        // caller looks at the holders.
        kavUmt_Join(pActor->hUmt);
        pActor->hUmt = nullptr;
    }

    MosUmt_RWLock rw;
    // Held by pointer so that an actor keeps its address when the vector grows; its uthread goes
    // on using that address.
    std::vector<std::unique_ptr<Actor>> actors;
};

// Readers hold; a writer waits; a reader behind it waits too. Each release
// hands the lock to the oldest waiter: the writer alone, then every reader
// queued before the next writer.
TEST_F(MosUmtRWLockTest, ReleaseHandsTheLockToTheOldestWaiterAndTheReadersBehindIt)
{
    Actor *r1 = start(READ);
    Actor *w1 = start(WRITE);
    Actor *r2 = start(READ);
    Actor *r3 = start(READ);
    Actor *w2 = start(WRITE);
    Actor *r4 = start(READ);
    using V = std::vector<bool>;
    // r2 and r3 could share the lock with r1, but w1 is queued ahead of them and they may not
    // overtake it.
    EXPECT_EQ(holders({r1}), (V{true, false, false, false, false, false}));
    // The try obeys the same rule: only a reader holds the lock, yet the waiting writer makes it
    // busy.
    EXPECT_EQ(mosUmtRWLock_TryAcquireReadLock(&rw), MOS_RC__BUSY);

    letGo(r1);
    EXPECT_EQ(holders({w1}), (V{false, true, false, false, false, false}));
    letGo(w1);
    // The hand-over takes both readers and stops at w2, so r4 stays queued although it could read
    // alongside them.
    EXPECT_EQ(holders({r2, r3}), (V{false, false, true, true, false, false}));
    EXPECT_EQ(rw.lock.countActiveReaders, 2u);
    letGo(r2);
    // r3 is still reading, so one reader's release does not yet let w2 in.
    EXPECT_EQ(holders({}), (V{false, false, false, true, false, false}));
    letGo(r3);
    EXPECT_EQ(holders({w2}), (V{false, false, false, false, true, false}));
    letGo(w2);
    EXPECT_EQ(holders({r4}), (V{false, false, false, false, false, true}));
}

TEST_F(MosUmtRWLockTest, TryFormsRefuseWhatWouldHaveToWait)
{
    struct Case {
        const char *pState;
        std::vector<Kind> holders; // taken in order; a second holder may wait
        Mos_RC tryRead, tryWrite;
    } cases[] = {
        {"free", {}, MOS_RC__SUCCESS, MOS_RC__SUCCESS},
        {"read-held", {READ}, MOS_RC__SUCCESS, MOS_RC__BUSY},
        {"write-held", {WRITE}, MOS_RC__BUSY, MOS_RC__BUSY},
        {"read-held, writer waiting", {READ, WRITE}, MOS_RC__BUSY, MOS_RC__BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pState);
        // In the last row the writer queues behind the reader, and start returns as soon as it is
        // waiting.
        for (Kind kind : c.holders) {
            start(kind);
        }
        std::atomic<int> readRc{-1}, writeRc{-1};
        kavUmt_Run([&] {
            readRc = mosUmtRWLock_TryAcquireReadLock(&rw);
            // The read lock must be given back before the write try, or in the free state the
            // test's own read would make that try fail.
            if (readRc == MOS_RC__SUCCESS) {
                mosUmtRWLock_ReleaseReadLock(&rw);
            }
            writeRc = mosUmtRWLock_TryAcquireWriteLock(&rw);
            if (writeRc == MOS_RC__SUCCESS) {
                mosUmtRWLock_ReleaseWriteLock(&rw);
            }
        });
        EXPECT_EQ(readRc, c.tryRead);
        EXPECT_EQ(writeRc, c.tryWrite);
        // Empties the lock and the actor list, so that the next row starts from a free lock.
        letAllGo();
    }
}

// Many uthreads on two OS threads: writers must be alone, readers together.
TEST_F(MosUmtRWLockTest, WritersAreExclusiveUnderLoad)
{
    std::atomic<int> readers{0}, writers{0}, violations{0}, finished{0};
    const int kUmts = 16;
    std::vector<HMosUmt_UThread> umts;
    for (int u = 0; u < kUmts; u++) {
        umts.push_back(kavUmt_Spawn([&, u] {
            for (int i = 0; i < 200; i++) {
                // Every fourth round writes, shifted by u: in round 0, uthreads 0, 4, 8 and 12
                // write while the others read. Each uthread thus writes in 50 of its 200 rounds.
                if ((u + i) % 4 == 0) {
                    mosUmtRWLock_AcquireWriteLock(&rw);
                    if (++writers != 1 || readers != 0) {
                        violations++;
                    }
                    // Yielding with the lock held lets other uthreads on the same OS thread run
                    // into it.
                    mosUmt_Yield();
                    // Lowered before the release, otherwise the next holder could see a writer
                    // that has already finished and count a false violation.
                    writers--;
                    mosUmtRWLock_ReleaseWriteLock(&rw);
                } else {
                    mosUmtRWLock_AcquireReadLock(&rw);
                    readers++;
                    // Other readers are allowed here, so only a writer counts as a violation.
                    if (writers != 0) {
                        violations++;
                    }
                    mosUmt_Yield();
                    readers--;
                    mosUmtRWLock_ReleaseReadLock(&rw);
                }
            }
            finished++;
        }));
    }
    kavUmt_AwaitOrDie([&] { return finished == kUmts; }, "the lock users' end");
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    EXPECT_EQ(violations, 0);
}

TEST(MosUmtRWLockArrTest, ARangeIsTakenInAscendingOrderAndReleasedAgain)
{
    MosUmt_RWLockArr arr;
    mosUmtRWLockArr_Init(&arr, 5);
    kavUmt_Run([&] {
        // Start 2 and count 3 cover locks 2, 3 and 4; the first two must stay untouched.
        mosUmtRWLockArr_AcquireWriteLock(&arr, 2, 3);
        for (UINT32 i = 0; i < 5; i++) {
            EXPECT_EQ(arr.lockArr[i].bHasWriter, i >= 2 ? TRUE : FALSE) << i;
        }
        mosUmtRWLockArr_ReleaseWriteLock(&arr, 2, 3);
        mosUmtRWLockArr_AcquireReadLock(&arr, 0, 5);
        // Lock 1 now has two reads from the same uthread. That works because no writer is queued;
        // behind a waiting writer the second read would sleep while the first keeps the writer
        // out.
        mosUmtRWLockArr_AcquireReadLock(&arr, 1, 1);
        EXPECT_EQ(arr.lockArr[1].countActiveReaders, 2u);
        mosUmtRWLockArr_ReleaseReadLock(&arr, 1, 1);
        mosUmtRWLockArr_ReleaseReadLock(&arr, 0, 5);
    });
    mosUmtRWLockArr_Destroy(&arr);
}

// Two users of overlapping ranges in opposite directions of interest cannot
// deadlock: both take their locks in ascending order.
TEST(MosUmtRWLockArrTest, OverlappingRangesDoNotDeadlock)
{
    MosUmt_RWLockArr arr;
    mosUmtRWLockArr_Init(&arr, 8);
    std::atomic<int> finished{0};
    std::vector<HMosUmt_UThread> umts;
    for (int u = 0; u < 6; u++) {
        umts.push_back(kavUmt_Spawn([&, u] {
            for (int i = 0; i < 100; i++) {
                // The start runs from 0 to 4, so four locks end at index 7 at most, the last of
                // the eight. Starts 0 and 2, for example, compete for locks 2 and 3.
                UINT32 start = (u * 3 + i) % 5;
                mosUmtRWLockArr_AcquireWriteLock(&arr, start, 4);
                mosUmt_Yield();
                mosUmtRWLockArr_ReleaseWriteLock(&arr, start, 4);
            }
            finished++;
        }));
    }
    // A deadlock would keep the count below six, so the end is awaited here before any join.
    kavUmt_AwaitOrDie([&] { return finished == 6; }, "the array users' end");
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    mosUmtRWLockArr_Destroy(&arr);
}

TEST(MosUmtRWLockDeathTest, MisuseEndsTheProcess)
{
    // The child process runs the test afresh instead of continuing from a fork that lacks the
    // scheduler threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MosUmt_RWLockArr arr;
    mosUmtRWLockArr_Init(&arr, 5);
    // Start 3 and count 3 would need lock 5, while the array ends at 4.
    KAV_EXPECT_PANIC("lock range past the end of the array",
                     kavUmt_Run([&] { mosUmtRWLockArr_AcquireWriteLock(&arr, 3, 3); }));
    // Runs in the child process, so the parent's array keeps its five locks until it is destroyed
    // below.
    KAV_EXPECT_PANIC("size != 0", mosUmtRWLockArr_Init(&arr, 0));

    MosUmt_RWLock rw;
    mosUmtRWLock_Init(&rw);
    KAV_EXPECT_PANIC("pRWLock->countActiveReaders > 0", kavUmt_Run([&] { mosUmtRWLock_ReleaseReadLock(&rw); }));
    // The uthread ends with the write lock still held. This too happens only in the child, so the
    // parent's lock stays free for the last destroy.
    KAV_EXPECT_PANIC("pRWLock->lock.bHasWriter == ((BOOL)0)", {
        kavUmt_Run([&] { mosUmtRWLock_AcquireWriteLock(&rw); });
        mosUmtRWLock_Destroy(&rw);
    });
    KAV_EXPECT_PANIC("pRWLock->lock.countActiveReaders == 0", {
        kavUmt_Run([&] { mosUmtRWLock_AcquireReadLock(&rw); });
        mosUmtRWLock_Destroy(&rw);
    });
    mosUmtRWLock_Destroy(&rw);
    mosUmtRWLockArr_Destroy(&arr);
}

} // namespace
