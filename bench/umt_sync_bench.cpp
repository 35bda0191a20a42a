// Uthread semaphores against pthread condition variables, side by side in
// one run:
//  - ping-pong: two uthreads on one scheduler thread hand a turn back and
//    forth through two semaphores, beside two OS threads doing the same
//    through a mutex and a condition variable;
//  - wake-up from a foreign OS thread: the latency from a plain OS thread's
//    add to the moment a sleeping uthread runs again (its scheduler thread
//    idle in the kernel), beside the latency of a condition-variable signal
//    to a sleeping OS thread.
// Each figure is the best of several batches, so that a batch in which the
// machine's other work took the processor away does not count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "mos_obj.h"
#include "mos_timer.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"

namespace {

using Clock = std::chrono::steady_clock;

INT64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

MosUmt_SchedThrd sched_G;

// Runs body as a uthread on the bench scheduler and waits for it.
template <typename Body>
HMosUmt_UThread spawn(Body *pBody)
{
    return mosUmt_CreateUThreadEx([](void *pArg) { (*static_cast<Body *>(pArg))(); }, pBody, &sched_G.base,
                                  nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
}

// ---- Ping-pong ----------------------------------------------------------

double umtPingPongNs(UINT32 rounds)
{
    MosUmt_Sem ping, pong;
    mosUmtSem_Init(&ping);
    mosUmtSem_Init(&pong);
    auto server = [&] {
        for (UINT32 i = 0; i < rounds; i++) {
            mosUmtSem_Dec(&ping, 1);
            mosUmtSem_Inc(&pong, 1);
        }
    };
    INT64 start = 0, end = 0;
    auto client = [&] {
        start = nowNs();
        for (UINT32 i = 0; i < rounds; i++) {
            mosUmtSem_Inc(&ping, 1);
            mosUmtSem_Dec(&pong, 1);
        }
        end = nowNs();
    };
    HMosUmt_UThread hServer = spawn(&server);
    HMosUmt_UThread hClient = spawn(&client);
    mosUmt_JoinSync(hClient);
    mosUmt_JoinSync(hServer);
    mosUmtSem_Destroy(&ping);
    mosUmtSem_Destroy(&pong);
    return (double)(end - start) / rounds;
}

double pthreadPingPongNs(UINT32 rounds)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool bClientsTurn = true;
    std::thread server([&] {
        for (UINT32 i = 0; i < rounds; i++) {
            std::unique_lock<std::mutex> guard(mutex);
            cv.wait(guard, [&] { return !bClientsTurn; });
            bClientsTurn = true;
            cv.notify_one();
        }
    });
    INT64 start = nowNs();
    for (UINT32 i = 0; i < rounds; i++) {
        std::unique_lock<std::mutex> guard(mutex);
        bClientsTurn = false;
        cv.notify_one();
        cv.wait(guard, [&] { return bClientsTurn; });
    }
    INT64 end = nowNs();
    server.join();
    return (double)(end - start) / rounds;
}

// ---- Wake-up from a foreign OS thread -----------------------------------

// Lets the woken side go back to sleep in the kernel before the next round.
const auto kSettle = std::chrono::microseconds(300);

double median(std::vector<INT64> &samples)
{
    std::sort(samples.begin(), samples.end());
    return (double)samples[samples.size() / 2];
}

double umtForeignWakeupNs(UINT32 rounds)
{
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    std::atomic<INT64> sentAt{0};
    std::vector<INT64> samples;
    samples.reserve(rounds);
    auto sleeper = [&] {
        for (UINT32 i = 0; i < rounds; i++) {
            mosUmtSem_Dec(&sem, 1);
            samples.push_back(nowNs() - sentAt.load());
        }
    };
    HMosUmt_UThread hSleeper = spawn(&sleeper);
    for (UINT32 i = 0; i < rounds; i++) {
        while (mosUmtSem_Waiters(&sem) == 0) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(kSettle);
        sentAt = nowNs();
        mosUmtSem_Inc(&sem, 1);
    }
    mosUmt_JoinSync(hSleeper);
    mosUmtSem_Destroy(&sem);
    return median(samples);
}

double pthreadWakeupNs(UINT32 rounds)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool bWaiting = false, bPosted = false;
    INT64 sentAt = 0;
    std::vector<INT64> samples;
    samples.reserve(rounds);
    std::thread sleeper([&] {
        for (UINT32 i = 0; i < rounds; i++) {
            std::unique_lock<std::mutex> guard(mutex);
            bWaiting = true;
            cv.wait(guard, [&] { return bPosted; });
            samples.push_back(nowNs() - sentAt);
            bPosted = false;
        }
    });
    for (UINT32 i = 0; i < rounds; i++) {
        for (;;) {
            std::lock_guard<std::mutex> guard(mutex);
            if (bWaiting) {
                bWaiting = false;
                break;
            }
        }
        std::this_thread::sleep_for(kSettle);
        std::lock_guard<std::mutex> guard(mutex);
        bPosted = true;
        sentAt = nowNs();
        cv.notify_one();
    }
    sleeper.join();
    return median(samples);
}

void startRuntime()
{
    mosTicks_Init(nullptr);
    mosObjLayer_Create(nullptr);
    mosOsThrdLayer_Create(nullptr);
    mosTimer_Init(nullptr);
    mosUmtMgr_Init(nullptr);
    if (mosUmtSchedThrd_Create(&sched_G, "bench", 1, 1, 2) != MOS_RC__SUCCESS) {
        fprintf(stderr, "cannot start the scheduler\n");
        exit(1);
    }
}

void stopRuntime()
{
    mosUmtSchedThrd_Destroy(&sched_G);
    mosUmtMgr_Destroy();
    mosUmtClassMgr_Fini();
    mosTimer_Delete();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
    mosTicks_Destroy();
}

} // namespace

// The smallest result of batches runs of measure(rounds).
template <typename Measure>
double bestOf(int batches, UINT32 rounds, Measure measure)
{
    double best = measure(rounds);
    for (int i = 1; i < batches; i++) {
        best = std::min(best, measure(rounds));
    }
    return best;
}

int main()
{
    startRuntime();

    // Warm both sides up once, then measure.
    umtPingPongNs(10000);
    pthreadPingPongNs(1000);
    double umtPing = bestOf(20, 100000, umtPingPongNs);
    double pthreadPing = bestOf(10, 20000, pthreadPingPongNs);
    printf("ping-pong round trip (best batch): uthread semaphores %.1f ns, pthread condition variable %.1f ns\n", umtPing,
           pthreadPing);

    umtForeignWakeupNs(50);
    pthreadWakeupNs(50);
    double umtWake = bestOf(3, 1000, umtForeignWakeupNs);
    double pthreadWake = bestOf(3, 1000, pthreadWakeupNs);
    printf("wake-up from a foreign OS thread (median): uthread %.0f ns, pthread %.0f ns\n", umtWake, pthreadWake);

    stopRuntime();
    printf("target umt_sem_pingpong_vs_pthread: %.1f (goal >= 20)\n", pthreadPing / umtPing);
    printf("target umt_foreign_wakeup_vs_pthread: %.2f (goal <= 2)\n", umtWake / pthreadWake);
    return 0;
}
