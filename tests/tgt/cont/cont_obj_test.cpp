// The object registry under concurrent uthreads: adds that are hidden until
// they finish, removers that wait for users and for adds, and exactly one
// remover that gets the object to free.
#include "cont/cont_obj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"

// Drives the registry through whole object lives, from add through acquire and release to removal,
// with contended steps on uthreads of their own. An add takes three calls in order:
// contObj_AddStart finds the id free, contObj_AddSyncDone registers the caller's object still
// write-locked, and contObj_AddDone opens it to users. The tests hold one uthread in the middle of
// such a sequence with an atomic flag, wait until a lock or semaphore counts the expected waiters,
// and then check what the others are given. Removal returns the object's pointer without freeing
// it, so a test that removes an object also deletes it.
KAV_UMT_TEST_ENV(4);

namespace {

// The lock and the hash record sit inside the object and their addresses go to the registry, so an
// object must neither move nor be freed while it is registered.
struct TestObj {
    ContObjLock lock;
    MosHash_Record record;
    UINT64 id;
};

constexpr ContObjType kType = CONT_OBJ_TYPE__VOL;

// Each test gets an empty registry. AddSync lists the ids it registers in created, and the
// tear-down removes and deletes whatever the test did not take out itself.
class ContObjTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        // Types from RUD to EXAMPLE are valid here. VOL and EXAMPLE lie inside that range, and the
        // misuse test passes END, which lies beyond it.
        contObj_Init(&objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    }
    void TearDown() override
    {
        for (UINT64 id : created) {
            // Removal may have to wait, so it runs on a uthread. An id that is already gone yields
            // NULL, and deleting NULL does nothing.
            kavUmt_Run([&] { delete static_cast<TestObj *>(contObj_Rem(&objs, id, kType)); });
        }
        contObj_Destroy(&objs);
        mosHashLayer_Destroy();
    }

    // Registers id (ADD_IN_PROG, write-locked by the caller); NULL when the
    // id was there already (then the existing object is write-locked).
    TestObj *AddSync(UINT64 id)
    {
        // A non-NULL answer leaves the write lock of the existing object with the caller, who must
        // release it.
        if (contObj_AddStart(&objs, id, kType) != nullptr) {
            return nullptr;
        }
        TestObj *pObj = new TestObj{};
        pObj->id = id;
        contObj_AddSyncDone(&objs, &pObj->lock, id, kType, pObj, &pObj->record);
        created.push_back(id);
        return pObj;
    }

    // Runs the complete add on one uthread. The id must be free: AddSync would otherwise return
    // NULL, and the address of its lock is taken right afterwards.
    TestObj *Add(UINT64 id)
    {
        TestObj *pObj = nullptr;
        kavUmt_Run([&] {
            pObj = AddSync(id);
            contObj_AddDone(&objs, &pObj->lock, id, kType);
        });
        return pObj;
    }

    bool InHash(UINT64 id) { return contObj_IsInHash(&objs, id, kType) != FALSE; }

    // Atomic read of a plain counter that other uthreads change while the test polls it.
    static UINT32 Load(const UINT32 &value) { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
    // Number of uthreads queued on the object's read-write lock. Waiting for it to reach 1 proves
    // that a uthread is really blocked, where an unset flag could just mean that it has not run
    // yet.
    static UINT32 RwWaiters(TestObj *pObj) { return Load(pObj->lock.rwlock.lock.waitersList.counter); }

    // Removes id on a new uthread; *pResult receives what it got.
    HMosUmt_UThread SpawnRemover(UINT64 id, std::atomic<TestObj *> *pResult, std::atomic<bool> *pDone)
    {
        // Captures by value, because the uthread can outlive this call and its parameters. The
        // result is stored before the done flag, so whoever sees done also sees the result.
        return kavUmt_Spawn([=, this] {
            *pResult = static_cast<TestObj *>(contObj_Rem(&objs, id, kType));
            *pDone = true;
        });
    }

    // For an object the test removed and will delete itself. It erases every entry equal to id, so
    // it must come before the same id is added again.
    void Forget(UINT64 id) { std::erase(created, id); }

    ContObj objs = {};
    std::vector<UINT64> created;
};

TEST_F(ContObjTest, ObjectBeingAddedIsHiddenFromAcquireWhileWriteLockWaitsForTheAdd)
{
    std::atomic<bool> added{false}, finish{false}, gotWriteLock{false};
    TestObj *pAdded = nullptr;
    HMosUmt_UThread hAdder = kavUmt_Spawn([&] {
        pAdded = AddSync(7);
        added = true;
        // Parks the adder between AddSyncDone and AddDone, the window in which the object is
        // registered but not yet usable.
        kavUmt_WaitUntil([&] { return finish.load(); });
        contObj_AddDone(&objs, &pAdded->lock, 7, kType);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return added.load(); }));

    // A plain acquire does not wait for the add: it returns NULL at once, although the id is in
    // the hash.
    kavUmt_Run([&] { EXPECT_EQ(contObj_Acquire(&objs, 7, kType), nullptr); });
    HMosUmt_UThread hWriter = kavUmt_Spawn([&] {
        EXPECT_EQ(contObj_AcquireWriteLock(&objs, 7, kType), pAdded);
        gotWriteLock = true;
        contObj_ReleaseWriteLock(&objs, 7, kType);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return RwWaiters(pAdded) == 1; }));
    EXPECT_FALSE(gotWriteLock.load());

    finish = true;
    kavUmt_Join(hAdder);
    kavUmt_Join(hWriter);
    EXPECT_TRUE(gotWriteLock.load());
    kavUmt_Run([&] {
        EXPECT_EQ(contObj_Acquire(&objs, 7, kType), pAdded);
        contObj_Release(&objs, 7, kType);
    });
}

// With one user holding the object, both removers sleep on its destroy semaphore until that user
// releases. One then gets the pointer and the other NULL, so the object cannot be freed twice.
TEST_F(ContObjTest, TwoRemoversOfAnObjectInUseWaitAndExactlyOneGetsIt)
{
    TestObj *pObj = Add(0x1234);
    // A failed ASSERT inside a lambda leaves just the lambda, not the test.
    kavUmt_Run([&] { ASSERT_EQ(contObj_Acquire(&objs, 0x1234, kType), pObj); });

    std::atomic<TestObj *> got[2] = {nullptr, nullptr};
    std::atomic<bool> done[2] = {false, false};
    HMosUmt_UThread h0 = SpawnRemover(0x1234, &got[0], &done[0]);
    HMosUmt_UThread h1 = SpawnRemover(0x1234, &got[1], &done[1]);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&pObj->lock.destroySem) == 2; }));
    EXPECT_FALSE(done[0].load() || done[1].load());
    // The object is closed to new users from the moment a removal waits, even though the old user
    // still holds it.
    kavUmt_Run([&] { EXPECT_EQ(contObj_Acquire(&objs, 0x1234, kType), nullptr); });

    kavUmt_Run([&] { contObj_Release(&objs, 0x1234, kType); });
    kavUmt_Join(h0);
    kavUmt_Join(h1);
    // True when just one of the two holds the object: with {pObj, NULL} it compares true with
    // false. The next check then reads false equals false; with {NULL, pObj} it reads true equals
    // true.
    EXPECT_NE(got[0].load() == pObj, got[1].load() == pObj);
    EXPECT_EQ(got[0].load() == nullptr, got[1].load() == pObj);
    EXPECT_FALSE(InHash(0x1234));
    // Still readable, because removal takes the object out of the hash but leaves its memory to
    // the winner.
    EXPECT_EQ(pObj->lock.state, CONT_OBJ_LOCK_STATE__FREE);
    Forget(0x1234);
    delete pObj;
}

TEST_F(ContObjTest, RemoverOfAnUnusedObjectGetsItAtOnce)
{
    TestObj *pObj = Add(3);
    kavUmt_Run([&] {
        EXPECT_EQ(contObj_Rem(&objs, 3, kType), pObj);
        EXPECT_EQ(contObj_Rem(&objs, 3, kType), nullptr);
        EXPECT_EQ(contObj_Acquire(&objs, 3, kType), nullptr);
        EXPECT_EQ(contObj_AcquireReadLock(&objs, 3, kType), nullptr);
    });
    EXPECT_FALSE(InHash(3));
    Forget(3);
    delete pObj;
}

// The remover queues on the write lock held by the adder, not on the destroy semaphore, so
// RwWaiters is what shows that it waits.
TEST_F(ContObjTest, RemoverOfAnObjectBeingAddedWaitsForTheAddToFinish)
{
    std::atomic<bool> added{false}, finish{false};
    TestObj *pAdded = nullptr;
    HMosUmt_UThread hAdder = kavUmt_Spawn([&] {
        pAdded = AddSync(9);
        added = true;
        kavUmt_WaitUntil([&] { return finish.load(); });
        contObj_AddDone(&objs, &pAdded->lock, 9, kType);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return added.load(); }));
    std::atomic<TestObj *> got{nullptr};
    std::atomic<bool> done{false};
    HMosUmt_UThread hRemover = SpawnRemover(9, &got, &done);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return RwWaiters(pAdded) == 1; }));
    EXPECT_FALSE(done.load());

    finish = true;
    kavUmt_Join(hAdder);
    kavUmt_Join(hRemover);
    EXPECT_EQ(got.load(), pAdded);
    Forget(9);
    delete pAdded;
}

TEST_F(ContObjTest, AddingAPresentIdHandsOutTheObjectWriteLocked)
{
    TestObj *pObj = Add(11);
    std::atomic<bool> holding{false}, letGo{false}, readerGotIt{false};
    HMosUmt_UThread hAdder = kavUmt_Spawn([&] {
        // Finding the id present turns the add into a write-lock acquire of the existing object,
        // ended by contObj_ReleaseWriteLock instead of AddDone.
        EXPECT_EQ(contObj_AddStart(&objs, 11, kType), pObj);
        holding = true;
        kavUmt_WaitUntil([&] { return letGo.load(); });
        contObj_ReleaseWriteLock(&objs, 11, kType);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return holding.load(); }));
    HMosUmt_UThread hReader = kavUmt_Spawn([&] {
        EXPECT_EQ(contObj_AcquireReadLock(&objs, 11, kType), pObj);
        readerGotIt = true;
        contObj_ReleaseReadLock(&objs, 11, kType);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return RwWaiters(pObj) == 1; }));
    EXPECT_FALSE(readerGotIt.load());
    letGo = true;
    kavUmt_Join(hAdder);
    kavUmt_Join(hReader);
    EXPECT_TRUE(readerGotIt.load());
    // Neither the failed add nor the reader may leave a use behind, or a later removal would wait
    // for it forever.
    EXPECT_EQ(pObj->lock.usage, 0u);
}

// Ids that share a stripe lock serialise only for the lookup: a removal
// waiting for its users does not hold the stripe.
TEST_F(ContObjTest, RemovalWaitingForUsersLeavesIdsOfTheSameStripeFree)
{
    const ContObjHash *pHash = &objs.pObjs[kType].hash;
    UINT64 idB = 0x101;
    // Walks up from 0x101 until an id falls on the stripe of 0x100, so the test holds for whatever
    // hash is in use.
    while (contObjHash_StripeIndex(pHash, idB) != contObjHash_StripeIndex(pHash, 0x100)) {
        idB++;
    }
    TestObj *pA = Add(0x100);
    TestObj *pB = Add(idB);
    kavUmt_Run([&] { ASSERT_EQ(contObj_Acquire(&objs, 0x100, kType), pA); });
    std::atomic<TestObj *> got{nullptr};
    std::atomic<bool> done{false};
    HMosUmt_UThread hRemover = SpawnRemover(0x100, &got, &done);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&pA->lock.destroySem) == 1; }));
    kavUmt_Run([&] {
        // If the waiting remover still held the stripe, this lookup would block and the release of
        // 0x100 below, which the remover needs, would not be reached.
        EXPECT_EQ(contObj_Acquire(&objs, idB, kType), pB);
        contObj_Release(&objs, idB, kType);
        contObj_Release(&objs, 0x100, kType);
    });
    kavUmt_Join(hRemover);
    EXPECT_EQ(got.load(), pA);
    Forget(0x100);
    delete pA;
}

// The manager may add an id again while its removal still waits for a
// user: the add waits for the removal and then registers a new object.
TEST_F(ContObjTest, AddOfAnIdUnderRemovalWaitsAndAddsAfresh)
{
    TestObj *pOld = Add(21);
    kavUmt_Run([&] { ASSERT_EQ(contObj_Acquire(&objs, 21, kType), pOld); });
    std::atomic<TestObj *> got{nullptr};
    std::atomic<bool> removed{false}, readded{false};
    HMosUmt_UThread hRemover = SpawnRemover(21, &got, &removed);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return mosUmtSem_Waiters(&pOld->lock.destroySem) == 1; }));
    TestObj *pNew = nullptr;
    // Drops the old entry before AddSync lists 21 again. Done later, it would erase the new entry
    // as well and the tear-down would leave pNew unfreed.
    Forget(21);
    HMosUmt_UThread hAdder = kavUmt_Spawn([&] {
        pNew = AddSync(21);
        readded = true;
        contObj_AddDone(&objs, &pNew->lock, 21, kType);
    });
    EXPECT_FALSE(readded.load());
    kavUmt_Run([&] { contObj_Release(&objs, 21, kType); });
    kavUmt_Join(hRemover);
    kavUmt_Join(hAdder);
    EXPECT_EQ(got.load(), pOld);
    ASSERT_NE(pNew, nullptr);
    EXPECT_NE(pNew, pOld);
    // Deleted after the comparison with pNew: memory freed earlier could be handed out again at
    // the same address.
    delete pOld;
    kavUmt_Run([&] {
        EXPECT_EQ(contObj_Acquire(&objs, 21, kType), pNew);
        contObj_Release(&objs, 21, kType);
    });
}

// Many users come and go while three removers race: every acquire after
// the removal began fails, and exactly one remover frees.
TEST_F(ContObjTest, RemoversRacingWithManyUsersFreeExactlyOnce)
{
    TestObj *pObj = Add(0x77);
    constexpr int kUsers = 16;
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    std::vector<HMosUmt_UThread> users;
    for (int i = 0; i < kUsers; i++) {
        users.push_back(kavUmt_Spawn([&] {
            running++;
            while (!stop.load()) {
                if (contObj_Acquire(&objs, 0x77, kType) == nullptr) {
                    break;
                }
                // Yields while holding a use, so that removers and other users get to run while
                // the object is busy.
                mosUmt_Yield();
                contObj_Release(&objs, 0x77, kType);
            }
        }));
    }
    // Removal starts after all 16 users are running, so the race is not won before they arrive.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return running.load() == kUsers; }));
    std::atomic<TestObj *> got[3] = {nullptr, nullptr, nullptr};
    std::atomic<bool> done[3] = {false, false, false};
    std::vector<HMosUmt_UThread> removers;
    for (int i = 0; i < 3; i++) {
        removers.push_back(SpawnRemover(0x77, &got[i], &done[i]));
    }
    for (HMosUmt_UThread h : removers) {
        kavUmt_Join(h);
    }
    // A user leaves by a failed acquire or by this flag, whichever it meets first.
    stop = true;
    for (HMosUmt_UThread h : users) {
        kavUmt_Join(h);
    }
    int winners = 0;
    for (auto &g : got) {
        winners += g.load() == pObj ? 1 : 0;
        EXPECT_TRUE(g.load() == nullptr || g.load() == pObj);
    }
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(InHash(0x77));
    Forget(0x77);
    delete pObj;
}

// Many ids per bucket (a type of 1024 buckets), in patterns that a plain
// modulo would pile into few buckets: removals from the head, middle and end
// of chains leave every other id reachable, and every removed one gone.
TEST_F(ContObjTest, CrowdedBucketsKeepEveryIdReachableThroughRemovals)
{
    // With 3000 ids in 1024 buckets, chains average nearly three records. A plain modulo would
    // give every id of the second pattern bucket 0x25A and every id of the third bucket 0.
    constexpr ContObjType kSmall = CONT_OBJ_TYPE__EXAMPLE;
    constexpr UINT64 kCount = 3000;
    const struct {
        const char *pName;
        UINT64 first;
        UINT64 step;
    } patterns[] = {
        {"counting up", 1, 1},
        {"same low 16 bits", 0x5A5A, 1ull << 16},
        {"high bits only", 1ull << 40, 1ull << 40},
    };
    for (const auto &pattern : patterns) {
        SCOPED_TRACE(pattern.pName);
        // Sized once, so the addresses of the embedded locks and records stay put. The vector dies
        // at the end of each round, which is why the odd ids are removed as well.
        std::vector<TestObj> objects(kCount);
        kavUmt_Run([&] {
            for (UINT64 i = 0; i < kCount; i++) {
                TestObj *pObj = &objects[i];
                pObj->id = pattern.first + i * pattern.step;
                ASSERT_EQ(contObj_AddStart(&objs, pObj->id, kSmall), nullptr);
                contObj_AddSyncDone(&objs, &pObj->lock, pObj->id, kSmall, pObj, &pObj->record);
                contObj_AddDone(&objs, &pObj->lock, pObj->id, kSmall);
            }
            // Taking every second id first breaks the chains up while 1500 others must still be
            // found through them.
            for (UINT64 i = 0; i < kCount; i += 2) {
                ASSERT_EQ(contObj_Rem(&objs, objects[i].id, kSmall), &objects[i]);
            }
            for (UINT64 i = 0; i < kCount; i++) {
                TestObj *pObj = &objects[i];
                if (i % 2 == 0) {
                    EXPECT_EQ(contObj_Acquire(&objs, pObj->id, kSmall), nullptr);
                    EXPECT_FALSE(contObj_IsInHash(&objs, pObj->id, kSmall));
                    continue;
                }
                ASSERT_EQ(contObj_Acquire(&objs, pObj->id, kSmall), pObj);
                EXPECT_EQ(pObj->lock.usage, 1u);
                // Releases through the lock already in hand, where contObj_Release is given just
                // the id.
                contObj_ReleaseObj(&objs, &pObj->lock, pObj->id, kSmall);
                EXPECT_EQ(pObj->lock.usage, 0u);
            }
            for (UINT64 i = 1; i < kCount; i += 2) {
                ASSERT_EQ(contObj_Rem(&objs, objects[i].id, kSmall), &objects[i]);
            }
        });
        EXPECT_EQ(objs.pObjs[kSmall].hash.numOfRecords, 0u);
    }
}

TEST_F(ContObjTest, MisuseEndsTheProcess)
{
    KAV_EXPECT_PANIC("objType <= pObj->maxOfObjType", contObj_Acquire(&objs, 1, CONT_OBJ_TYPE__END));
    KAV_EXPECT_PANIC("release of an object that is not registered", contObj_Release(&objs, 99, kType));
}

} // namespace
