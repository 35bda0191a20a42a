/*
 * Checks that a uthread mutex has one owner at a time across OS threads, that a try on an owned
 * mutex fails, and that misuse panics. Ownership belongs to the uthread, not to the OS thread it
 * runs on, so a holder may yield without giving the mutex up. Acquiring and releasing therefore
 * happen inside uthreads, while the test's own thread initialises, inspects and destroys the
 * mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/panic_expect.h"
#include "support/umt_sync_env.h"
#include "umt/mos_umt_mutex.h"

KAV_UMT_TEST_ENV(4);

namespace {

// Uthreads on four OS threads increment a plain counter inside the mutex,
// yielding in the middle: one lost update or two owners at once shows.
TEST(MosUmtMutexTest, OneOwnerAtATimeAcrossOsThreads)
{
    MosUmt_Mutex mutex;
    mosUmtMutex_Init(&mutex);
    const int kUmts = 24, kLoops = 200;
    int counter = 0;
    std::atomic<int> inside{0}, overlaps{0}, finished{0};
    std::vector<HMosUmt_UThread> umts;
    for (int u = 0; u < kUmts; u++) {
        umts.push_back(kavUmt_Spawn([&] {
            for (int i = 0; i < kLoops; i++) {
                mosUmtMutex_Acquire(&mutex);
                if (++inside != 1 || mosUmtMutex_GetOwner(&mutex) != mosUmt_GetUThreadHdl()) {
                    overlaps++;
                }
                // Reading and writing back are split by the yield on purpose: if a second owner
                // got in, both could read 7 and both write 8, losing an increment.
                int seen = counter;
                mosUmt_Yield();
                counter = seen + 1;
                // Must come before the release, or the next owner could count two inside and
                // report an overlap that never happened.
                inside--;
                mosUmtMutex_Release(&mutex);
            }
            finished++;
        }));
    }
    kavUmt_AwaitOrDie([&] { return finished == kUmts; }, "the mutex users' end");
    for (HMosUmt_UThread hUmt : umts) {
        kavUmt_Join(hUmt);
    }
    // 24 uthreads with 200 rounds each must give exactly 4800.
    EXPECT_EQ(counter, kUmts * kLoops);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(mosUmtMutex_GetOwner(&mutex), nullptr);
    mosUmtMutex_Destroy(&mutex);
}

TEST(MosUmtMutexTest, TryAcquireFailsWhileAnotherUthreadOwnsIt)
{
    MosUmt_Mutex mutex;
    mosUmtMutex_Init(&mutex);
    std::atomic<bool> owned{false}, release{false};
    HMosUmt_UThread owner = kavUmt_Spawn([&] {
        mosUmtMutex_Acquire(&mutex);
        owned = true;
        kavUmt_WaitUntil([&] { return release.load(); });
        mosUmtMutex_Release(&mutex);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return owned.load(); }));
    EXPECT_EQ(mosUmtMutex_GetOwner(&mutex), owner);
    // Starts at -1 so that a try that never ran cannot pass for FALSE.
    std::atomic<int> got{-1};
    kavUmt_Run([&] { got = mosUmtMutex_TryAcquire(&mutex); });
    EXPECT_EQ(got, FALSE);
    release = true;
    // Once the owner has ended, its release is done, so the next try has to succeed.
    kavUmt_Join(owner);
    kavUmt_Run([&] {
        got = mosUmtMutex_TryAcquire(&mutex);
        mosUmtMutex_Release(&mutex);
    });
    EXPECT_EQ(got, TRUE);
    mosUmtMutex_Destroy(&mutex);
}

TEST(MosUmtMutexDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MosUmt_Mutex mutex;
    mosUmtMutex_Init(&mutex);
    KAV_EXPECT_PANIC("recursive acquire", kavUmt_Run([&] {
                         // The second acquire would otherwise wait for its own uthread to let go.
                         mosUmtMutex_Acquire(&mutex);
                         mosUmtMutex_Acquire(&mutex);
                     }));
    // The owner stays alive, so that no later uthread can reuse its block.
    std::atomic<bool> owned{false};
    KAV_EXPECT_PANIC("pMutex->hOwner == mosUmt_GetUThreadHdl()", {
        kavUmt_Spawn([&] {
            mosUmtMutex_Acquire(&mutex);
            owned = true;
            // The condition never holds, which keeps the owner alive with the mutex while another
            // uthread tries to release it.
            kavUmt_WaitUntil([] { return false; }, 60000);
        });
        kavUmt_WaitUntil([&] { return owned.load(); });
        kavUmt_Run([&] { mosUmtMutex_Release(&mutex); });
    });
    // The uthread ends without releasing, so the owner is still recorded when the mutex is
    // destroyed.
    KAV_EXPECT_PANIC("pMutex->hOwner == ((void *)0)", {
        kavUmt_Run([&] { mosUmtMutex_Acquire(&mutex); });
        mosUmtMutex_Destroy(&mutex);
    });
}

} // namespace
