// The device data path (phyDev_Read / phyDev_Write, one uthread per I/O in
// flight) against fio with O_DIRECT and libaio on the same 4 GiB file made
// by spanfile, with the same pattern over the device's teeth (written over
// first: the reserved file's unwritten extents would be answered without a
// device read): 4 KiB random reads at depth 1 and 16, 1 MiB tooth writes and
// reads at depth 4. Each case runs twice on either side, never both at once,
// and ends with the ratio of our mean IOPS to fio's.
//
//   phy_dev_io_bench [DIR [CASE]]   (the file in DIR, by default <build>/testtmp;
//                                    only CASE when named, for profiling)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "mos_bwc.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "phy/phy_dev.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"
#include "usr/mos_blocking.h"
#include "usr/mos_io.h"

namespace {

constexpr int kSecs = 4;
constexpr UINT64 kFileGiB = 4;

struct Case {
    const char *pName;
    BOOL bWrite;
    UINT32 lbs;
    UINT32 depth;
    const char *pFioRw;
};

const Case kCases[] = {
    {"rand_read_4k_qd1", FALSE, 8, 1, "randread"},
    {"rand_read_4k_qd16", FALSE, 8, 16, "randread"},
    {"tooth_write_1m_qd4", TRUE, 2048, 4, "randwrite"},
    {"tooth_read_1m_qd4", FALSE, 2048, 4, "randread"},
};

MosUmt_SchedThrd sched_G;
std::string devPath_G;
PhyDev dev_G;
File file_G;
MosFastlock_Base devLock_G;

struct Worker {
    const Case *pCase;
    UINT64 seed;
    std::chrono::steady_clock::time_point end;
    UINT64 ops;
    Mos_RC rc;
};

void WorkerUmt(void *pArg)
{
    Worker *w = static_cast<Worker *>(pArg);
    const UINT32 bytes = w->pCase->lbs * 512;
    UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(bytes));
    memset(pBuf, 0x5A, bytes);
    T10Dif *pDif = static_cast<T10Dif *>(malloc((size_t)w->pCase->lbs * sizeof(T10Dif)));
    UINT64 x = w->seed;
    const UINT64 slots = dev_G.numOfTeeth * (PHY_DEV__TOOTH_LBS / w->pCase->lbs);
    while (std::chrono::steady_clock::now() < w->end) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const UINT64 lb = dev_G.teethOffsetInLbs + (x % slots) * w->pCase->lbs;
        Mos_RC rc;
        if (w->pCase->bWrite) {
            WrIoFlags f = {};
            rc = phyDev_Write(&dev_G, pBuf, pDif, lb, w->pCase->lbs, f, COPY_TYPE__NONE, 0, 0, 0);
        } else {
            RdIoFlags f = {};
            rc = phyDev_Read(&dev_G, pBuf, pDif, lb, w->pCase->lbs, COPY_TYPE__NONE, 0, 0, f);
        }
        if (rc != MOS_RC__SUCCESS) {
            w->rc = rc;
            break;
        }
        w->ops++;
    }
    free(pDif);
    mos_FreePageAligned(pBuf);
}

double RunOurs(const Case &c)
{
    std::vector<Worker> workers(c.depth);
    std::vector<HMosUmt_UThread> umts;
    const auto start = std::chrono::steady_clock::now();
    for (UINT32 i = 0; i < c.depth; i++) {
        workers[i] = {&c, 0x9E3779B97F4A7C15ull * (i + 1), start + std::chrono::seconds(kSecs), 0, MOS_RC__SUCCESS};
        umts.push_back(
            mosUmt_CreateUThreadEx(WorkerUmt, &workers[i], &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
    }
    for (HMosUmt_UThread h : umts) {
        mosUmt_JoinSync(h);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    UINT64 ops = 0;
    for (const Worker &w : workers) {
        if (w.rc != MOS_RC__SUCCESS) {
            fprintf(stderr, "%s: device I/O failed: %s\n", c.pName, mosRC_GetStr(w.rc));
            return -1;
        }
        ops += w.ops;
    }
    return (double)ops / secs;
}

// fio's IOPS for the case over the same region, or a negative value.
double RunFio(const Case &c, const std::string &path)
{
    const UINT64 offset = dev_G.teethOffsetInLbs * 512;
    const UINT64 size = dev_G.numOfTeeth * PHY_DEV__TOOTH_LBS * 512;
    const std::string cmd = "fio --name=yardstick --filename=" + path + " --direct=1 --ioengine=libaio --rw=" +
                            c.pFioRw + " --bs=" + std::to_string(c.lbs * 512) + " --iodepth=" +
                            std::to_string(c.depth) + " --offset=" + std::to_string(offset) +
                            " --size=" + std::to_string(size) + " --runtime=" + std::to_string(kSecs) +
                            " --time_based --norandommap --randrepeat=0 --output-format=json 2>/dev/null";
    const std::string out = benchEnv_Capture(cmd);
    const char *pSide = c.bWrite ? "\"write\" :" : "\"read\" :";
    size_t at = out.find(pSide);
    if (at == std::string::npos) {
        return -1;
    }
    at = out.find("\"iops\" :", at);
    if (at == std::string::npos) {
        return -1;
    }
    return strtod(out.c_str() + at + strlen("\"iops\" :"), nullptr);
}

void BringUpUmt(void *pArg)
{
    Mos_RC *pRc = static_cast<Mos_RC *>(pArg);
    static MosAsyncIO aio;
    *pRc = mosAsyncIO_Create(&aio, 256, 1, TRUE);
    if (*pRc != MOS_RC__SUCCESS) {
        return;
    }
    file_Init(&file_G, nullptr, nullptr);
    *pRc = file_Open(&file_G, devPath_G.c_str(), &aio);
    if (*pRc != MOS_RC__SUCCESS) {
        return;
    }
    RudTgtThrottlingInfo throttling = {};
    AddDevProgress progress = {};
    mosFastlock_Create(&devLock_G, 0);
    *pRc = phyDev_Init(&dev_G, nullptr, &file_G, file_GetSize(&file_G), PHY_DEV__DIRTY_GRANULARITY, 0x1, 0x2, FALSE,
                       TRUE, &throttling, FALSE, FALSE, FALSE, &devLock_G, nullptr, &progress, FALSE, 0, 0);
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = benchEnv_ScratchDir(argc, argv);
    devPath_G = dir + "/phy_io_bench.img";
    if (!benchEnv_SpanFile(devPath_G, kFileGiB)) {
        return 1;
    }

    if (!benchEnv_StartRuntime(&sched_G, "phy io bench", 2, 32, tgt_UmtClassInit)) {
        return 1;
    }
    benchEnv_StartDevLayer();

    Mos_RC rc = MOS_RC__ERROR;
    mosUmt_JoinSync(mosUmt_CreateUThreadEx(BringUpUmt, &rc, &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
    if (rc != MOS_RC__SUCCESS) {
        fprintf(stderr, "bring-up of %s failed: %s\n", devPath_G.c_str(), mosRC_GetStr(rc));
        return 1;
    }
    // The teeth hold data before either side reads them, as a device's
    // teeth do: both sides then wait for the device.
    if (!benchEnv_WriteRange(devPath_G, dev_G.teethOffsetInLbs * 512, dev_G.numOfTeeth * PHY_DEV__TOOTH_LBS * 512)) {
        return 1;
    }
    printf("device: %lu teeth of 1 MiB from LB %lu, written; %d s a run\n", dev_G.numOfTeeth,
           dev_G.teethOffsetInLbs, kSecs);
    const bool bFio = !benchEnv_Capture("fio --version 2>/dev/null").empty();
    if (!bFio) {
        printf("fio: unavailable, no yardstick\n");
    }
    int failures = 0;
    const char *pOnly = argc > 2 ? argv[2] : nullptr;
    for (const Case &c : kCases) {
        if (pOnly != nullptr && strcmp(pOnly, c.pName) != 0) {
            continue;
        }
        // Ours, fio, fio, ours: the file's state drifts as a case runs
        // (extents written, the host's cache warmed) and the first run of a
        // case pays the cold start; the symmetric order gives both sides
        // the same share of either.
        const double ours1 = RunOurs(c);
        const double fio1 = bFio && ours1 >= 0 ? RunFio(c, devPath_G) : -1;
        const double fio2 = fio1 > 0 ? RunFio(c, devPath_G) : -1;
        const double ours2 = ours1 >= 0 ? RunOurs(c) : -1;
        if (ours1 < 0 || ours2 < 0) {
            failures++;
            continue;
        }
        const double ours = (ours1 + ours2) / 2;
        if (fio1 <= 0 || fio2 <= 0) {
            printf("%s: %.0f IOPS, fio unavailable\n", c.pName, ours);
            printf("target phy_dev_%s: unavailable (goal >= 0.9)\n", c.pName);
            continue;
        }
        const double fio = (fio1 + fio2) / 2;
        printf("%s: %.0f IOPS (%.0f, %.0f), fio %.0f IOPS (%.0f, %.0f)\n", c.pName, ours, ours1, ours2, fio, fio1,
               fio2);
        printf("target phy_dev_%s: %.2f (goal >= 0.9)\n", c.pName, ours / fio);
    }
    std::filesystem::remove(devPath_G);
    fflush(stdout);
    _exit(failures == 0 ? 0 : 1);
}
