// User-mode thread costs: the switch between two uthreads that yield to each
// other on one scheduler thread, and the resident memory of the data
// server's stack pool (1600 blocks of 32 KiB with guard pages).
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_layers.h"

#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "umt/mos_umt_pool_allocator.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

namespace {

const MosUmtClassId kNoClass = {0xFFFFFFFF, 0};
const long kYieldsPerUthread = 5000000;
const UINT32 kPoolBlocks = 1600;

struct PingPong {
    std::atomic<int> ready{0};
    double nanos = 0;    // wall time of the longer loop
    double cpuNanos = 0; // processor time of the scheduler thread meanwhile
};

double ThreadCpuNanos()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

void Yielder(void *pArg)
{
    PingPong *pPingPong = static_cast<PingPong *>(pArg);
    pPingPong->ready++;
    while (pPingPong->ready.load() < 2) {
        mosUmt_Yield();
    }
    // Both uthreads run on the one scheduler thread, whose processor time
    // is therefore all switching and yielding; unlike wall time it leaves
    // out the time other processes of a busy machine take the processor.
    auto start = std::chrono::steady_clock::now();
    double cpuStart = ThreadCpuNanos();
    for (long i = 0; i < kYieldsPerUthread; i++) {
        mosUmt_Yield();
    }
    double cpuNanos = ThreadCpuNanos() - cpuStart;
    double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (nanos > pPingPong->nanos) {
        pPingPong->nanos = nanos;
        pPingPong->cpuNanos = cpuNanos;
    }
}

// Two uthreads each yield kYieldsPerUthread times; every yield is one switch
// to the other. Answers processor nanoseconds per switch (wall nanoseconds in
// *pWallNanos).
double SwitchNanos(double *pWallNanos)
{
    MosUmt_SchedThrd sched;
    mosUmtSchedThrd_Create(&sched, "bench", 1, 1, 8);
    PingPong pingPong;
    HMosUmt_UThread hFirst = mosUmt_CreateUThreadEx(Yielder, &pingPong, &sched.base, nullptr, TRUE, kNoClass);
    HMosUmt_UThread hSecond = mosUmt_CreateUThreadEx(Yielder, &pingPong, &sched.base, nullptr, TRUE, kNoClass);
    mosUmt_JoinSync(hFirst);
    mosUmt_JoinSync(hSecond);
    mosUmtSchedThrd_Destroy(&sched);
    *pWallNanos = pingPong.nanos / (2.0 * kYieldsPerUthread);
    return pingPong.cpuNanos / (2.0 * kYieldsPerUthread);
}

double ResidentMiB(const MosUmt_PoolAllocator *pBlocks)
{
    long pageSize = sysconf(_SC_PAGESIZE);
    UINT8 *pStart = pBlocks->memPool.pMemAlignedStart;
    size_t numPages = (size_t)(pBlocks->memPool.pMemEnd - pStart) / (size_t)pageSize;
    std::vector<unsigned char> residency(numPages);
    if (mincore(pStart, numPages * (size_t)pageSize, residency.data()) != 0) {
        return -1;
    }
    size_t resident = 0;
    for (unsigned char page : residency) {
        resident += page & 1;
    }
    return (double)resident * (double)pageSize / (1024.0 * 1024.0);
}

void Nothing(void *) {}

} // namespace

int main()
{
    benchLayers_Start(nullptr);

    double wallNanos = 0;
    double switchNanos = SwitchNanos(&wallNanos);
    printf("two uthreads, %ld yields each: %.1f ns of processor time per switch, %.1f ns of wall time\n",
           kYieldsPerUthread, switchNanos, wallNanos);

    MosUmt_PoolAllocator blocks;
    mosUmtPoolAllocator_Create(&blocks, "bench stacks", kPoolBlocks, MOS_UMT__DEFAULT_UMT_SIZE, TRUE);
    double createdMiB = ResidentMiB(&blocks);
    printf("stack pool of %u x %u KiB with guard pages: %.2f MiB resident after creation (%.2f MiB reserved)\n",
           kPoolBlocks, MOS_UMT__DEFAULT_UMT_SIZE / 1024, createdMiB,
           (double)kPoolBlocks * MOS_UMT__DEFAULT_UMT_SIZE / (1024.0 * 1024.0));
    // Every block runs one short uthread, as every block of a running server
    // has at some time.
    std::vector<HMosUmt_UThread> handles;
    for (UINT32 i = 0; i < kPoolBlocks; i++) {
        handles.push_back(
            mosUmt_CreateUThreadEx(Nothing, nullptr, MOS_UMT_SCHED__FOREIGN, &blocks.allocator, TRUE, kNoClass));
    }
    for (HMosUmt_UThread hUmt : handles) {
        mosUmt_JoinSync(hUmt);
    }
    double usedMiB = ResidentMiB(&blocks);
    mosUmtPoolAllocator_Destroy(&blocks);

    mosUmtMgr_Destroy();
    mosBlockingLayer_Destroy();
    mosMemPoolLayer_Destroy();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();

    printf("target umt_switch_ns: %.1f (goal < 50)\n", switchNanos);
    printf("target umt_stack_pool_rss_mib: %.2f (goal report)\n", usedMiB);
    return 0;
}
