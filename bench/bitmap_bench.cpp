// Group commit of a persistent bitmap: 64 uthreads each harden one bit of the
// same bitmap at once, against one synchronous 4 KiB direct write through the
// same device handle on the same file (a file in the build tree). Both are
// medians over many rounds; the target is their ratio. The two alternate,
// round by round: writes issued back to back find the I/O path awake and
// ran three times faster than the same write issued alone, as every group
// round is, and a shared disk's latency drifts by several times within a
// run. Alternating, both meet the same state and the same load.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "bench_env.h"
#include "bm/bitmap.h"
#include "file/file.h"
#include "mos_bwc.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"
#include "usr/mos_blocking.h"
#include "usr/mos_conf.h"
#include "usr/mos_io.h"

namespace {

constexpr UINT32 kUthreads = 64;
constexpr UINT32 kRounds = 200;
constexpr UINT64 kFileBytes = 16ULL << 20;
constexpr UINT64 kBmOffsetLbs = 2048;
constexpr UINT32 kNumOfBits = kUthreads * kRounds;

MosUmt_SchedThrd sched_G;

double nowUs()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Body>
HMosUmt_UThread spawn(Body *pBody)
{
    return mosUmt_CreateUThreadEx([](void *pArg) { (*static_cast<Body *>(pArg))(); }, pBody, &sched_G.base, nullptr,
                                  TRUE, MOS_UMT_CLASS__INVALID_ID);
}

template <typename Body>
void runInUthread(Body body)
{
    HMosUmt_UThread hUmt = spawn(&body);
    mosUmt_JoinSync(hUmt);
}

void die(const char *pWhat)
{
    fprintf(stderr, "bitmap_bench: %s\n", pWhat);
    exit(1);
}

void startRuntime()
{
    if (!benchEnv_StartRuntime(&sched_G, "bench", 1, 2, nullptr)) {
        die("cannot start the scheduler or set the server keys");
    }
}

// A scratch file beside the program (the build tree takes direct I/O).
std::string scratchPath()
{
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path() / "bitmap_bench.img").string();
}

double singleWriteUs(File *pFile, void *pBuf, UINT32 round)
{
    double elapsed = 0;
    runInUthread([&] {
        double start = nowUs();
        if (file_Write(pFile, pBuf, 8 * (round % 256), 8, FILE_IO_TYPE__GENERAL, 0, 0) != MOS_RC__SUCCESS) {
            die("write failed");
        }
        elapsed = nowUs() - start;
    });
    return elapsed;
}

// One round: kUthreads uthreads blocked on a semaphore are let go at once by
// a coordinating uthread, each hardens its own bit and reports on a second
// semaphore; the time until the last has reported. Everything runs on the
// scheduler's one OS thread, so the round measures the bitmap, not wake-ups
// across OS threads.
struct Hardener {
    Bitmap *pBm;
    MosUmt_Sem *pStart;
    MosUmt_Sem *pDone;
    std::atomic<UINT32> *pFailed;
    UINT32 bit;
    void operator()()
    {
        (void)mosUmtSem_DecTimed(pStart, 1, 0);
        if (!bitmap_ChangeBits(pBm, bit, 1, TRUE, TRUE, TRUE)) {
            pFailed->fetch_add(1);
        }
        mosUmtSem_IncInter(pDone, 1, TRUE);
    }
};

double groupCommitRoundUs(Bitmap *pBm, UINT32 round)
{
    MosUmt_Sem start;
    MosUmt_Sem done;
    mosUmtSem_Init(&start);
    mosUmtSem_Init(&done);
    std::atomic<UINT32> failed{0};
    std::vector<Hardener> bodies;
    bodies.reserve(kUthreads);
    std::vector<HMosUmt_UThread> umts;
    for (UINT32 i = 0; i < kUthreads; i++) {
        bodies.push_back({pBm, &start, &done, &failed, round * kUthreads + i});
        umts.push_back(spawn(&bodies.back()));
    }
    double elapsed = 0;
    runInUthread([&] {
        // Every hardener waits at the start line before the clock starts.
        while (start.cond.waitersList.counter < kUthreads) {
            mosUmt_Yield();
        }
        double t0 = nowUs();
        mosUmtSem_IncInter(&start, kUthreads, TRUE);
        (void)mosUmtSem_DecTimed(&done, kUthreads, 0);
        elapsed = nowUs() - t0;
    });
    for (HMosUmt_UThread hUmt : umts) {
        mosUmt_JoinSync(hUmt);
    }
    mosUmtSem_Destroy(&done);
    mosUmtSem_Destroy(&start);
    if (failed.load() != 0) {
        die("a hardening failed");
    }
    return elapsed;
}

struct Medians {
    double singleUs;
    double groupUs;
};

// Rounds of one single write, then one group commit; the device writes of
// each group round go to pWrites.
Medians alternate(Bitmap *pBm, File *pFile, std::vector<double> *pWrites)
{
    void *pBuf = mos_AllocPageAlignedOrPanic(4096);
    std::vector<double> single;
    std::vector<double> group;
    for (UINT32 round = 0; round < kRounds; round++) {
        single.push_back(singleWriteUs(pFile, pBuf, round));
        UINT64 writesBefore = pFile->dbg.ioCounters[FILE_IO_TYPE__BM].writes;
        group.push_back(groupCommitRoundUs(pBm, round));
        pWrites->push_back((double)(pFile->dbg.ioCounters[FILE_IO_TYPE__BM].writes - writesBefore));
    }
    mos_FreePageAligned(pBuf);
    return {median(single), median(group)};
}

} // namespace

int main()
{
    startRuntime();
    std::string path = scratchPath();
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || fallocate(fd, 0, 0, (off_t)kFileBytes) != 0) {
        die("cannot make the scratch file");
    }
    close(fd);
    MosAsyncIO aio;
    if (mosAsyncIO_Create(&aio, 256, 1, TRUE) != MOS_RC__SUCCESS) {
        die("cannot create the I/O context");
    }
    File file;
    Bitmap bm;
    runInUthread([&] {
        file_Init(&file, nullptr, nullptr);
        if (file_Open(&file, path.c_str(), &aio) != MOS_RC__SUCCESS) {
            die("cannot open the scratch file");
        }
        if (bitmap_Init(&bm, kNumOfBits, kBmOffsetLbs, &file, nullptr, nullptr, TRUE, FALSE, 0, 0) !=
            MOS_RC__SUCCESS) {
            die("cannot write the bitmap");
        }
    });
    std::vector<double> writes;
    const Medians medians = alternate(&bm, &file, &writes);
    const double singleUs = medians.singleUs;
    const double groupUs = medians.groupUs;
    runInUthread([&] {
        bitmap_Destroy(&bm);
        file_Close(&file);
        file_Destroy(&file);
    });
    mosAsyncIO_Destroy(&aio);
    std::filesystem::remove(path);

    printf("one synchronous 4 KiB direct write: %.1f us (median of %u)\n", singleUs, kRounds);
    printf("%u uthreads hardening a bit each at once: %.1f us (median of %u); device writes a round: %.0f "
           "(median; at most %.0f)\n",
           kUthreads, groupUs, kRounds, median(writes), *std::max_element(writes.begin(), writes.end()));
    printf("target bitmap_group_commit_64_vs_single_write: %.2f (goal <= 4)\n", groupUs / singleUs);
    return 0;
}
