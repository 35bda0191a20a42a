// The one-time zeroing of a new device's unused metadata area, from its free
// space up to 1 GiB, against dd writing zeros with O_DIRECT in 1 MiB blocks
// over the same bytes of the same file, in the same run. The ratio is our
// time over dd's.
//
//   dev_zero_bench [DIR]   (the file in DIR, by default <build>/testtmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_env.h"
#include "cont/cont.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/mos_trace.h"

namespace {

// Must exceed the 1 GiB where the zeroing ends, since both the device code and dd write up to that
// point of the file.
constexpr UINT64 kFileGiB = 4;
constexpr UINT64 kDevId = 0x2;
constexpr int kRounds = 3;

MosUmt_SchedThrd sched_G;
Cont cont_G;
ContDev dev_G;
std::string devPath_G;
// First free LB of the device, in 512-byte units. It is set only when BringUpUmt succeeds, so rc
// has to be checked before anything uses it.
UINT64 start_G;
double ours_G;

// Builds a container by hand, just far enough to add one device, and hands its result back through
// pArg. It runs as a UMT thread that main joins, so the globals it fills need no lock.
void BringUpUmt(void *pArg)
{
    Mos_RC *pRc = static_cast<Mos_RC *>(pArg);
    cont_G.rud.tgtId = 0x1;
    contObj_Init(&cont_G.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    phy_Init(&cont_G.phy, &cont_G);
    rcache_Init(&cont_G.readCache, &cont_G);
    contDevMngr_Init(&cont_G.devMngr, &cont_G);
    // Filled by position: the counter of long I/O operations first, that of the successful ones
    // second.
    MosOscCnt_CounterParams params[2];
    mosOscCnt_InitOscParamsWithDefaults(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS, &params[0]);
    mosOscCnt_InitOscParamsWithDefaults(MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS, &params[1]);
    *pRc = contDevMngr_DevInit(&cont_G.devMngr, &dev_G, kDevId, TGT_SCAN_FLAVOR__OFF, params);
    if (*pRc != MOS_RC__SUCCESS) {
        return;
    }
    CHAR_A path[CONT_DEV__PATH_LEN] = {};
    // The array starts zeroed and the last byte is never copied into, so the path stays terminated
    // even when it is cut short.
    strncpy(path, devPath_G.c_str(), sizeof(path) - 1);
    UINT32 combs = 0;
    UINT64 teeth = 0;
    RudTgtThrottlingInfo info = {};
    *pRc = contDev_Add(&cont_G, &dev_G, path, &combs, &teeth, FALSE, 0, FALSE, FALSE, TRUE, TRUE, FALSE, 0, &info, 0, FALSE);
    if (*pRc == MOS_RC__SUCCESS) {
        start_G = dev_G.pPhyDev->header.devOffsets.freeSpaceOffset;
    }
}

void ZeroUmt(void *pArg)
{
    Mos_RC *pRc = static_cast<Mos_RC *>(pArg);
    // Each round has to find the device marked as not yet zeroed. The flag is cleared before the
    // clock starts, so only the call that makes the device operational is timed.
    dev_G.pPhyDev->header.flags &= ~PHY_DEV_HDR_FLAG__MD_ZEROED;
    const auto t0 = std::chrono::steady_clock::now();
    *pRc = contDev_MakeDevOperaional(&cont_G, kDevId, &dev_G);
    ours_G = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the seconds of one dd run, or -1 when the command fails. The time includes starting the
// shell and dd.
double RunDd()
{
    const UINT64 startBytes = start_G * 512;
    const UINT64 bytes = (CONT_DEV__ZERO_END_LBS - start_G) * 512;
    // seek_bytes and count_bytes make dd take both numbers as bytes, so the range need not start
    // or end on a 1 MiB block: a start at LB 2056 gives seek=1052672. notrunc keeps the rest of
    // the device file, which later rounds still use.
    const std::string cmd = "dd if=/dev/zero of=" + devPath_G + " bs=1M oflag=direct,seek_bytes iflag=count_bytes" +
                            " conv=notrunc seek=" + std::to_string(startBytes) + " count=" + std::to_string(bytes) +
                            " 2>/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = benchEnv_ScratchDir(argc, argv);
    devPath_G = dir + "/dev_zero_bench.img";
    if (!benchEnv_SpanFile(devPath_G, kFileGiB)) {
        return 1;
    }
    // The device path map scans only this empty list, never a real disk.
    const std::string parts = dir + "/dev_zero_bench.partitions";
    FILE *pParts = fopen(parts.c_str(), "w");
    if (pParts == nullptr) {
        return 1;
    }
    fputs("major minor  #blocks  name\n\n", pParts);
    fclose(pParts);
    setenv("KAV_PARTITION_FILE", parts.c_str(), 1);

    if (!benchEnv_StartRuntime(&sched_G, "dev zero bench", 2, 32, tgt_UmtClassInit)) {
        return 1;
    }
    mosHashLayer_Create();
    mosOscCntLayer_Init();
    benchEnv_StartDevLayer();

    // Starts as an error, so only a result written by the thread can let the run go on.
    Mos_RC rc = MOS_RC__ERROR;
    mosUmt_JoinSync(mosUmt_CreateUThreadEx(BringUpUmt, &rc, &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
    if (rc != MOS_RC__SUCCESS) {
        fprintf(stderr, "addition of %s failed: %s\n", devPath_G.c_str(), mosRC_GetStr(rc));
        return 1;
    }
    // 2048 LBs of 512 bytes make 1 MiB.
    const double mib = (double)(CONT_DEV__ZERO_END_LBS - start_G) / 2048.0;
    double bestOurs = 1e9;
    double bestDd = 1e9;
    for (int i = 0; i < kRounds; i++) {
        // Ours and dd take turns, so a change in the disk's load tends to touch both, and the
        // fastest round of each is kept.
        mosUmt_JoinSync(mosUmt_CreateUThreadEx(ZeroUmt, &rc, &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
        if (rc != MOS_RC__SUCCESS) {
            fprintf(stderr, "zeroing failed: %s\n", mosRC_GetStr(rc));
            return 1;
        }
        bestOurs = ours_G < bestOurs ? ours_G : bestOurs;
        const double dd = RunDd();
        // Leaves out the -1 of a failed run. If no run succeeds, bestDd keeps its starting 1e9,
        // which the report below takes as dd being unavailable.
        if (dd > 0 && dd < bestDd) {
            bestDd = dd;
        }
    }
    printf("zeroing LB %lu to %lu (%.0f MiB): ours %.3f s (%.0f MiB/s)", (unsigned long)start_G,
           (unsigned long)CONT_DEV__ZERO_END_LBS, mib, bestOurs, mib / bestOurs);
    if (bestDd >= 1e9) {
        printf(", dd unavailable\n");
        printf("target dev_md_zeroing_vs_dd: unavailable (goal <= 1.3)\n");
    } else {
        printf(", dd %.3f s (%.0f MiB/s)\n", bestDd, mib / bestDd);
        // For example, 0.60 s against 0.50 s for dd prints 1.20, within the goal.
        printf("target dev_md_zeroing_vs_dd: %.2f (goal <= 1.3)\n", bestOurs / bestDd);
    }
    std::filesystem::remove(devPath_G);
    std::filesystem::remove(parts);
    // _exit does not flush stdio buffers, so without this the results could be lost when output
    // goes to a pipe or file. It also skips destructors of globals, as the runtime is never shut
    // down here.
    fflush(stdout);
    _exit(0);
}
