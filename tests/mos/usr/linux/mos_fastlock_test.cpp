/*
 * Tests the fastlock in its adaptive (mutex) and spin forms, the per-thread count of held locks,
 * the scope guard, the layer's settings and the extended lock with statistics. The tests shared by
 * both kinds make their lock through CreateLock. To prove that an acquire really waits, one of
 * them watches the waiting thread from outside through /proc before it releases the lock. Layer
 * settings are shared by the process, so tests that create the layer destroy it again. Misuse that
 * ends the process is run in a child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"

namespace {

const MosContentionId kTestLockId = 1;

enum class LockKind { Adaptive, Spin };

void CreateLock(MosFastlock_Base *pLock, LockKind kind)
{
    if (kind == LockKind::Spin) {
        mosFastlock_CreateSpin(pLock, kTestLockId);
    } else {
        mosFastlock_CreateAdaptive(pLock, kTestLockId);
    }
}

// Kernel scheduling state and processor time (in clock ticks) of a thread of
// this process, from /proc.
bool ReadThreadStat(pid_t tid, char *pState, unsigned long *pCpuTicks)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE *pFile = fopen(path.c_str(), "r");
    if (pFile == nullptr) {
        return false;
    }
    char line[1024];
    bool bOk = fgets(line, sizeof(line), pFile) != nullptr;
    fclose(pFile);
    // The thread name stands in parentheses and may itself hold spaces or a ")", so parsing starts
    // from the last one. In "12 (a) b) S 1 ..." two characters past it is the state letter S.
    const char *pAfterName = bOk ? strrchr(line, ')') : nullptr;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // After the state come ten skipped fields and then user and system time. Skipped fields do not
    // count in sscanf's result, so a full match is 3.
    bOk = pAfterName != nullptr &&
          sscanf(pAfterName + 2, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", pState, &utime, &stime) == 3;
    *pCpuTicks = utime + stime;
    return bOk;
}

// Waits (at most 10 s) until the thread is stuck in its acquire: asleep in
// the kernel for a mutex, or having spun for a while on a spin lock.
bool WaitUntilBlockedInAcquire(pid_t tid, LockKind kind)
{
    for (int i = 0; i < 10000; i++) {
        char state = 0;
        unsigned long cpuTicks = 0;
        if (!ReadThreadStat(tid, &state, &cpuTicks)) {
            return false;
        }
        // A thread waiting for a mutex sleeps and shows state S. A spinning one stays runnable, so
        // its processor time is the sign instead: 3 ticks are 30 ms at the usual 100 ticks a
        // second.
        if (kind == LockKind::Adaptive ? state == 'S' : cpuTicks >= 3) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

class FastlockKindTest : public testing::TestWithParam<LockKind> {};

TEST_P(FastlockKindTest, AcquireReportsWhetherTheCallerHadToWait)
{
    MosFastlock_Base lock;
    CreateLock(&lock, GetParam());
    EXPECT_FALSE(mosFastlockBase_Acquire(&lock));
    EXPECT_EQ(mosFastlock_NumAcquires(), 1u);

    std::atomic<pid_t> waiterTid{0};
    // 99 is neither TRUE nor FALSE, so finding it unchanged shows that the acquire has not
    // returned yet. Both variables are atomic because they are read while the waiter runs, outside
    // the lock.
    std::atomic<UINT32> waited{99};
    std::thread waiter([&] {
        // /proc lists threads by their kernel id, which is not the pthread_t value.
        waiterTid = (pid_t)syscall(SYS_gettid);
        waited = mosFastlockBase_Acquire(&lock);
        mosFastlockBase_Release(&lock);
    });
    while (waiterTid == 0) {
        usleep(100);
    }
    ASSERT_TRUE(WaitUntilBlockedInAcquire(waiterTid, GetParam()));
    EXPECT_EQ(waited, 99u) << "acquired a lock that is held";
    mosFastlockBase_Release(&lock);
    waiter.join();
    EXPECT_TRUE(waited);
    // This is the main thread's own count; the waiter's acquire and release were counted in the
    // waiter.
    EXPECT_EQ(mosFastlock_NumAcquires(), 0u);
    mosFastlockBase_Destroy(&lock);
}

TEST_P(FastlockKindTest, OnlyTheHolderSeesTheLockAsItsOwn)
{
    MosFastlock_Base lock;
    CreateLock(&lock, GetParam());
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&lock));
    mosFastlockBase_Acquire(&lock);
    EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&lock));
    // Starts as TRUE so that the check fails unless the other thread really stores FALSE.
    BOOL bOtherSeesOwn = TRUE;
    std::thread other([&] { bOtherSeesOwn = mosFastlockBase_IsLockedByCurrentThread(&lock); });
    other.join();
    EXPECT_FALSE(bOtherSeesOwn);
    mosFastlockBase_Release(&lock);
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&lock));
    mosFastlockBase_Destroy(&lock);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FastlockKindTest, testing::Values(LockKind::Adaptive, LockKind::Spin),
                         [](const testing::TestParamInfo<LockKind> &info) {
                             return info.param == LockKind::Spin ? "Spin" : "Adaptive";
                         });

TEST(FastlockTest, HeldCountIsPerThreadAndCountsEveryLock)
{
    MosFastlock_Base first;
    MosFastlock_Base second;
    mosFastlock_Create(&first, kTestLockId);
    mosFastlock_Create(&second, kTestLockId);
    mosFastlock_Acquire(&first);
    mosFastlock_Acquire(&second);
    EXPECT_EQ(mosFastlock_NumAcquires(), 2u);
    UINT32 otherCount = 99;
    std::thread other([&] { otherCount = mosFastlock_NumAcquires(); });
    other.join();
    EXPECT_EQ(otherCount, 0u);
    mosFastlock_Release(&second);
    mosFastlock_Release(&first);
    EXPECT_EQ(mosFastlock_NumAcquires(), 0u);
    mosFastlock_Destroy(&first);
    mosFastlock_Destroy(&second);
}

TEST(FastlockTest, GuardReleasesAtTheEndOfItsScope)
{
    MosFastlock_Base lock;
    mosFastlock_Create(&lock, kTestLockId);
    {
        // The inner braces end the guard's life before the count is checked.
        MosFastlockGuard guard(&lock);
        EXPECT_TRUE(mosFastlockBase_IsLockedByCurrentThread(&lock));
    }
    EXPECT_EQ(mosFastlock_NumAcquires(), 0u);
    mosFastlock_Destroy(&lock);
}

// With "lock_use_spinlock" the ordinary create gives spin locks, while the
// adaptive create still gives a mutex that a condition variable can use.
TEST(FastlockLayerTest, SpinSettingChangesOnlyTheOrdinaryCreate)
{
    MosFastlock_InitParams params = {0, 0, 0, TRUE};
    ASSERT_EQ(mosFastlockLayer_Create(&params), MOS_RC__SUCCESS);
    EXPECT_TRUE(mosFastlockLayer_UseSpinlocks());
    // Zero fields keep the defaults.
    EXPECT_EQ(mosFastlockLayer_Get()->acquirePeriodLog, (UINT64)MOS_FASTLOCK__DEFAULT_ACQUIRE_PERIOD_LOG);

    // Both locks are made after the layer, as the setting takes effect when a lock is created.
    MosFastlock_Base ordinary;
    MosFastlock_Base adaptive;
    mosFastlock_Create(&ordinary, kTestLockId);
    mosFastlock_CreateAdaptive(&adaptive, kTestLockId);
    EXPECT_TRUE(ordinary.lock.bSpinLock);
    EXPECT_FALSE(adaptive.lock.bSpinLock);

    // A timed wait that returns is further proof of a mutex, since waiting with a spin lock ends
    // the process.
    MosOsw_CondVar cond;
    mosOSWCond_Init(&cond);
    mosFastlock_Acquire(&adaptive);
    EXPECT_EQ(mosOSWCond_TimedWait(&cond, &adaptive, 1), MOS_RC__TIMEOUT);
    mosFastlock_Release(&adaptive);
    mosOSWCond_Destroy(&cond);

    mosFastlock_Destroy(&ordinary);
    mosFastlock_Destroy(&adaptive);
    // Clears the spin setting again; left on, it would turn the ordinary locks of later tests in
    // this process into spin locks.
    mosFastlockLayer_Destroy();
    EXPECT_FALSE(mosFastlockLayer_UseSpinlocks());
}

TEST(FastlockDeathTest, ReleaseWithoutAHeldLockEndsTheProcess)
{
    MosFastlock_Base lock;
    mosFastlock_Create(&lock, kTestLockId);
    // The release happens in a child, so the parent's lock is still unheld and can be destroyed
    // normally.
    EXPECT_EXIT(mosFastlockBase_ReleaseImplicit(&lock), testing::ExitedWithCode(255), "");
    mosFastlock_Destroy(&lock);
}

TEST(FastlockDeathTest, DestroyingAHeldMutexEndsTheProcess)
{
    EXPECT_EXIT(
        {
            MosFastlock_Base lock;
            mosFastlock_CreateAdaptive(&lock, kTestLockId);
            mosFastlock_Acquire(&lock);
            mosFastlock_Destroy(&lock);
        },
        testing::ExitedWithCode(255), "");
}

// The second acquire by the same thread must end the child with status 255; if it waited for
// itself, the death test would never finish.
TEST(FastlockDeathTest, DebugFormReportsARecursiveAcquire)
{
    EXPECT_EXIT(
        {
            MosFastlock_Base lock;
            mosFastlockBase_CreateDebug(&lock, kTestLockId, __FILE__, __LINE__);
            mosFastlock_Acquire(&lock);
            mosFastlock_Acquire(&lock);
        },
        testing::ExitedWithCode(255), "");
}

class FastlockExTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The first field is a power of two: 2 means 1 << 2 = 4 acquires. The zero fields keep
        // their defaults.
        MosFastlock_InitParams params = {2, 0, 0, FALSE}; // a period of 4 acquires
        mosFastlockLayer_Create(&params);
    }
    void TearDown() override { mosFastlockLayer_Destroy(); }
};

TEST_F(FastlockExTest, CountersRestartEveryPeriod)
{
    MosFastlockEx lock;
    mosFastlockEx_Create(&lock, kTestLockId, __FILE__, __LINE__);
    EXPECT_STREQ(lock.pFileName, __FILE__);
    // Three rounds stay one short of the period of 4, so the count stands at 3. The fourth release
    // brings it back to 0, and the fifth round counts 1 again.
    for (int i = 0; i < 3; i++) {
        mosFastlockEx_Acquire(&lock);
        mosFastlockEx_Release(&lock);
    }
    EXPECT_EQ(lock.numAcquires, 3u);
    EXPECT_EQ(lock.numContentions, 0u);
    mosFastlockEx_Acquire(&lock);
    mosFastlockEx_Release(&lock);
    EXPECT_EQ(lock.numAcquires, 0u) << "the fourth release ends the period";
    EXPECT_EQ(lock.totalCycles, 0u);
    mosFastlockEx_Acquire(&lock);
    mosFastlockEx_Release(&lock);
    EXPECT_EQ(lock.numAcquires, 1u);
    mosFastlockEx_Destroy(&lock);
    EXPECT_EQ(lock.numAcquires, 0u);
}

TEST_F(FastlockExTest, CreatingWithoutAFileNameEndsTheProcess)
{
    MosFastlockEx lock;
    // The create call runs in the child, so the parent's lock was never made and needs no destroy.
    EXPECT_EXIT(mosFastlockEx_CreateAdaptive(&lock, kTestLockId, nullptr, 1), testing::ExitedWithCode(255), "");
}

} // namespace
