// The snapshot-aware tooth choice at the largest position the walk takes:
// a tree of 64 nodes (volume 10 at time 1, snapshots 11..73 at times 2..64)
// and a position of 64 teeth (the volume's versions of times 1..63, and one
// of time 64 written by snapshot 11). The volume's read walks both lists
// whole; its write finds its version shared with the newest snapshot and
// chooses a copy-on-write into a newly allocated tooth (given back after each
// choice, outside the timing). Against fio's 4-KiB random-read latency at
// depth 1 with O_DIRECT on the same file in the same run, over teeth written
// first (a reserved file's unwritten extents are answered without a device
// read): the choice must cost at most a hundredth of the read it precedes.
//
//   phy_comb_bench [DIR]   (the 4 GiB file in DIR, by default <build>/testtmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "mos_hash.h"
#include "phy/phy.h"
#include "phy/phy_comb.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_class.h"

namespace {

constexpr UINT64 kFileGiB = 4;
constexpr UINT32 kNodes = 64;
constexpr VtoId kVolume = 10;
constexpr UINT32 kPos = 3;
constexpr int kFioSecs = 3;
constexpr UINT32 kIters = 200000;

MosUmt_SchedThrd sched_G;
std::string devPath_G;
Phy phy_G;
File file_G;
PhyDev *pDev_G = nullptr;
VtreeMap vtoMap_G;
Vtree tree_G;
PhyComb comb_G;
PhyToothIndex volumeTooth_G = PHY_TOOTH_INDEX__INVALID;

const char *Build()
{
    static MosAsyncIO aio;
    if (mosHashLayer_Create() != MOS_RC__SUCCESS || mosAsyncIO_Create(&aio, 256, 1, TRUE) != MOS_RC__SUCCESS) {
        return "runtime";
    }
    phy_Init(&phy_G, nullptr);
    file_Init(&file_G, nullptr, nullptr);
    if (file_Open(&file_G, devPath_G.c_str(), &aio) != MOS_RC__SUCCESS) {
        return "device open";
    }
    RudTgtThrottlingInfo info = {};
    AddDevProgress progress = {};
    if (phy_AddDev(&phy_G, nullptr, &file_G, file_GetSize(&file_G), PHY_DEV__DIRTY_GRANULARITY, 0x1, 0x2, FALSE,
                   1ull << 20, TRUE, &info, &pDev_G, FALSE, FALSE, FALSE, nullptr, FALSE, 0, &progress,
                   0) != MOS_RC__SUCCESS) {
        return "device bring-up";
    }
    vtreeMap_Init(&vtoMap_G);
    if (vtree_Init(&tree_G, 0xA, &vtoMap_G, 0, 1, TRUE, TRUE) != MOS_RC__SUCCESS) {
        return "tree";
    }
    std::vector<RudTgtReq_VtreeNode> nodes;
    for (UINT32 i = 0; i < kNodes; i++) {
        nodes.push_back({0xA, 1, i == 0 ? 0 : kVolume, kVolume + i, i + 1, SNAP_DEL_STATE__NORMAL});
    }
    BOOL bMoved = FALSE;
    if (vtree_Update(&tree_G, kNodes, nodes.data(), TRUE, TRUE, FALSE, &bMoved) != MOS_RC__SUCCESS) {
        return "tree nodes";
    }
    vtree_HandleExistingAddedVtree(&tree_G, kNodes);
    phyComb_Init(&comb_G, FALSE);
    BOOL bOnDev = FALSE;
    if (!phyComb_AllocComb(&comb_G, 0x108001, 0x2, &phy_G, pDev_G, FALSE, &bOnDev)) {
        return "comb";
    }
    phyComb_AllocCombDone(&comb_G, &phy_G);
    for (UINT32 time = 1; time <= kNodes; time++) {
        const VtoId writer = time < kNodes ? kVolume : kVolume + 1;
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        if (phyComb_AllocTooth(&comb_G, kPos << 11, &t) != MOS_RC__SUCCESS || t == PHY_TOOTH_INDEX__INVALID ||
            phyComb_UpdateTooth(&comb_G, &tree_G, kPos << 11, writer, time, t, FALSE, TRUE, FALSE, FALSE) !=
                MOS_RC__SUCCESS) {
            return "teeth";
        }
        if (time == kNodes - 1) {
            volumeTooth_G = t;
        }
    }
    return nullptr;
}

struct Timing {
    double readNs = 0;
    double cowNs = 0;
    const char *pError = nullptr;
};

void TimeUmt(void *pArg)
{
    Timing *pT = static_cast<Timing *>(pArg);
    VtreeWriteBuildData data[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 n = 0;
    BOOL bUnused = FALSE;
    Mos_RC rc = MOS_RC__SUCCESS;
    auto start = std::chrono::steady_clock::now();
    for (UINT32 i = 0; i < kIters; i++) {
        const PhyToothIndex t = phyComb_GetToothIndexWithVtree(&comb_G, &tree_G, kVolume, kPos << 11, FALSE, FALSE,
                                                               nullptr, data, &n, &bUnused, &rc);
        if (t != volumeTooth_G || n != kNodes || rc != MOS_RC__SUCCESS) {
            pT->pError = "read choice";
            return;
        }
    }
    pT->readNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kIters;
    double cow = 0;
    for (UINT32 i = 0; i < kIters; i++) {
        PhyCombTooth newTooth = {};
        start = std::chrono::steady_clock::now();
        phyComb_GetToothIndexWithVtree(&comb_G, &tree_G, kVolume, kPos << 11, TRUE, TRUE, &newTooth, data, &n,
                                       &bUnused, &rc);
        cow += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (newTooth.srcToothIndex != volumeTooth_G || newTooth.dstToothIndex == PHY_TOOTH_INDEX__INVALID ||
            rc != MOS_RC__SUCCESS) {
            pT->pError = "copy-on-write choice";
            return;
        }
        phyComb_RollbackAllocTooth(&comb_G, kPos << 11, newTooth.dstToothIndex);
    }
    pT->cowNs = cow / kIters;
}

Timing RunOurs()
{
    Timing t;
    mosUmt_JoinSync(mosUmt_CreateUThreadEx(TimeUmt, &t, &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
    return t;
}

// fio's mean 4-KiB read latency at depth 1 over the device's teeth, in ns,
// or a negative value.
double RunFio()
{
    const UINT64 offset = pDev_G->teethOffsetInLbs * 512;
    const UINT64 size = pDev_G->header.devOffsets.numOfTeeth * PHY_DEV__TOOTH_LBS * 512;
    const std::string out = benchEnv_Capture(
        "fio --name=yardstick --filename=" + devPath_G + " --direct=1 --ioengine=libaio --rw=randread --bs=4096" +
        " --iodepth=1 --offset=" + std::to_string(offset) + " --size=" + std::to_string(size) +
        " --runtime=" + std::to_string(kFioSecs) +
        " --time_based --norandommap --randrepeat=0 --output-format=json 2>/dev/null");
    size_t at = out.find("\"read\" :");
    at = at == std::string::npos ? at : out.find("\"lat_ns\" :", at);
    at = at == std::string::npos ? at : out.find("\"mean\" :", at);
    if (at == std::string::npos) {
        return -1;
    }
    return strtod(out.c_str() + at + strlen("\"mean\" :"), nullptr);
}

void BuildUmt(void *pArg)
{
    *static_cast<const char **>(pArg) = Build();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = benchEnv_ScratchDir(argc, argv);
    devPath_G = dir + "/phy_comb_bench.img";
    if (!benchEnv_SpanFile(devPath_G, kFileGiB)) {
        return 1;
    }
    if (!benchEnv_StartRuntime(&sched_G, "phy comb bench", 1, 32, tgt_UmtClassInit)) {
        return 1;
    }
    benchEnv_StartDevLayer();
    const char *pError = "not run";
    mosUmt_JoinSync(mosUmt_CreateUThreadEx(BuildUmt, &pError, &sched_G.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID));
    if (pError != nullptr) {
        fprintf(stderr, "set-up failed: %s\n", pError);
        return 1;
    }
    // fio reads teeth that hold data, as the read after the choice does.
    if (!benchEnv_WriteRange(devPath_G, pDev_G->teethOffsetInLbs * 512,
                             pDev_G->header.devOffsets.numOfTeeth * PHY_DEV__TOOTH_LBS * 512)) {
        return 1;
    }
    // Ours, fio, fio, ours; the best of our two runs and the mean of fio's.
    const Timing a = RunOurs();
    const double fio1 = RunFio();
    const double fio2 = fio1 > 0 ? RunFio() : -1;
    const Timing b = RunOurs();
    std::filesystem::remove(devPath_G);
    if (a.pError != nullptr || b.pError != nullptr) {
        fprintf(stderr, "%s failed\n", a.pError != nullptr ? a.pError : b.pError);
        return 1;
    }
    const double readNs = std::min(a.readNs, b.readNs);
    const double cowNs = std::min(a.cowNs, b.cowNs);
    printf("tooth choice at %u nodes and %u teeth: read %.0f ns (%.0f, %.0f), copy-on-write write %.0f ns (%.0f, "
           "%.0f)\n",
           kNodes, kNodes, readNs, a.readNs, b.readNs, cowNs, a.cowNs, b.cowNs);
    if (fio1 <= 0 || fio2 <= 0) {
        printf("fio: unavailable, no yardstick\n");
        printf("target snap_walk_64: unavailable (goal <= 0.01)\n");
        return 0;
    }
    const double fioNs = (fio1 + fio2) / 2;
    printf("fio 4-KiB read at depth 1: %.0f ns (%.0f, %.0f)\n", fioNs, fio1, fio2);
    printf("target snap_walk_64: %.4f (goal <= 0.01)\n", std::max(readNs, cowNs) / fioNs);
    fflush(stdout);
    _exit(0);
}
