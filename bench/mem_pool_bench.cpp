// Fixed memory pool against glibc malloc: 4 KiB blocks allocated and freed
// on one thread side by side (one block at a time, which is the target, and
// in bursts of 64 held blocks), then four threads sharing one pool.
//
// Further lines show what bounds the pool: one acquire and release of a free
// fast lock (a pair of pool calls takes the pool's lock twice), the same pair
// with the layer set for spin locks, and the pair again once the process has
// started threads, as the server always has (the C library then drops its
// single-thread shortcuts, in the mutex's release and in malloc alike).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mos_mem_pool.h"

namespace {

constexpr UINT32 kBlockSize = 4096;
constexpr UINT32 kBurst = 64;
constexpr UINT32 kMaxBatch = kBurst;
constexpr int kPairs = 20000000;
constexpr int kRepeats = 5;
constexpr int kLockPairs = 20000000;

volatile UINT8 sink_g;

double nowNs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void *poolAlloc(MosMemPool *pPool)
{
    void *pBlock = nullptr;
    if (mosMemPool_AllocNoWait(pPool, &pBlock) != MOS_RC__SUCCESS) {
        abort();
    }
    return pBlock;
}

// Rounds of `batch` blocks allocated, each written once, then all freed;
// nanoseconds per allocation and its free.
template <typename Alloc, typename Free>
double nsPerPair(Alloc alloc, Free release, UINT32 batch, int pairs)
{
    void *blocks[kMaxBatch];
    const int rounds = pairs / (int)batch;
    double start = nowNs();
    for (int r = 0; r < rounds; r++) {
        for (UINT32 i = 0; i < batch; i++) {
            blocks[i] = alloc();
            static_cast<UINT8 *>(blocks[i])[8] = (UINT8)i;
        }
        for (UINT32 i = 0; i < batch; i++) {
            sink_g = sink_g + static_cast<UINT8 *>(blocks[i])[8];
            release(blocks[i]);
        }
    }
    return (nowNs() - start) / ((double)rounds * batch);
}

struct SideBySide {
    double oursNs;
    double mallocNs;
};

// Best of several runs, alternating, so that neither side is favoured by
// what the machine did meanwhile.
SideBySide measure(MosMemPool *pPool, UINT32 batch)
{
    SideBySide best{1e30, 1e30};
    for (int rep = 0; rep < kRepeats; rep++) {
        double ours = nsPerPair([&] { return poolAlloc(pPool); }, [&](void *p) { mosMemPool_Free(pPool, p); },
                                batch, kPairs / kRepeats);
        double theirs =
            nsPerPair([] { return malloc(kBlockSize); }, [](void *p) { free(p); }, batch, kPairs / kRepeats);
        best.oursNs = ours < best.oursNs ? ours : best.oursNs;
        best.mallocNs = theirs < best.mallocNs ? theirs : best.mallocNs;
    }
    return best;
}

// Best of several runs of one acquire and release of a free lock.
double nsPerLockPair(MosFastlock_Base *pLock)
{
    double best = 1e30;
    for (int rep = 0; rep < kRepeats; rep++) {
        double start = nowNs();
        for (int i = 0; i < kLockPairs / kRepeats; i++) {
            mosFastlock_Acquire(pLock);
            mosFastlock_Release(pLock);
        }
        double ns = (nowNs() - start) / (kLockPairs / kRepeats);
        best = ns < best ? ns : best;
    }
    return best;
}

double nsPerLockPairOfLayerKind()
{
    MosFastlock_Base lock;
    mosFastlock_Create(&lock, 1);
    double ns = nsPerLockPair(&lock);
    mosFastlock_Destroy(&lock);
    return ns;
}

void createPool(MosMemPool *pPool)
{
    mosMemPool_CreateEx(pPool, "bench", nullptr, nullptr, kBlockSize, 4 * kMaxBatch, 0, FALSE,
                        MOS_TIMER__FREE_HANDLER_LIST);
}

// The one-at-a-time pattern on a pool whose lock is a spin lock.
SideBySide measureWithSpinLocks(double *pLockNs)
{
    MosFastlock_InitParams params = {0, 0, 0, TRUE};
    mosFastlockLayer_Create(&params);
    MosMemPool pool;
    createPool(&pool);
    const SideBySide single = measure(&pool, 1);
    *pLockNs = nsPerLockPairOfLayerKind();
    mosMemPool_Destroy(&pool);
    mosFastlockLayer_Destroy();
    return single;
}

} // namespace

int main()
{
    // Freeing a burst of 64 blocks leaves 256 KiB free at the top of the heap,
    // above glibc's trim threshold: malloc would give it back to the system
    // and fault it in again every round, which times the kernel rather than
    // the allocator (and took minutes). A long-running server does not trim
    // on every burst either.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Pools register themselves for debug queries: their layers come first.
    if (mosObjLayer_Create(nullptr) != MOS_RC__SUCCESS || mosMemPoolLayer_Init(nullptr) != MOS_RC__SUCCESS) {
        fprintf(stderr, "runtime layers did not start\n");
        return 1;
    }
    MosMemPool pool;
    createPool(&pool);
    const SideBySide single = measure(&pool, 1);
    const SideBySide burst = measure(&pool, kBurst);
    const double lockNs = nsPerLockPairOfLayerKind();
    double spinLockNs = 0;
    const SideBySide spin = measureWithSpinLocks(&spinLockNs);

    constexpr int kThreads = 4;
    constexpr int kThreadPairs = 2000000;
    std::vector<std::thread> threads;
    double start = nowNs();
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            nsPerPair([&] { return poolAlloc(&pool); }, [&](void *p) { mosMemPool_Free(&pool, p); }, 1, kThreadPairs);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    double elapsedNs = nowNs() - start;
    // One operation is one allocation and its free.
    double mops = (double)kThreads * kThreadPairs / elapsedNs * 1e3;
    const SideBySide threaded = measure(&pool, 1);
    const double threadedLockNs = nsPerLockPairOfLayerKind();
    mosMemPool_Destroy(&pool);
    mosMemPoolLayer_Destroy();
    mosObjLayer_Destroy();

    printf("4 KiB alloc+free one at a time: pool %.1f ns, malloc %.1f ns\n", single.oursNs, single.mallocNs);
    printf("4 KiB alloc+free in bursts of %u: pool %.1f ns, malloc %.1f ns (speed ratio %.2f)\n", kBurst,
           burst.oursNs, burst.mallocNs, burst.mallocNs / burst.oursNs);
    printf("(a free fast lock taken and released: %.1f ns; a pool alloc+free takes it twice)\n", lockNs);
    printf("(with spin locks: pool %.1f ns, malloc %.1f ns, speed ratio %.2f; the lock pair %.1f ns)\n", spin.oursNs,
           spin.mallocNs, spin.mallocNs / spin.oursNs, spinLockNs);
    printf("(once the process has threads: pool %.1f ns, malloc %.1f ns, speed ratio %.2f; the lock pair %.1f ns)\n",
           threaded.oursNs, threaded.mallocNs, threaded.mallocNs / threaded.oursNs, threadedLockNs);
    printf("target mempool_vs_malloc_4k: %.2f (goal >= 3)\n", single.mallocNs / single.oursNs);
    printf("target mempool_4threads_mops: %.2f (goal report)\n", mops);
    return 0;
}
