// Cost of a trace call: with its level off (one level read and compare), and
// with its level on (a line formatted into the ring under the layer lock),
// while the writer thread moves the ring to a trace file in a scratch folder
// beside this program.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "mos_obj.h"
#include "mos_trace_conf.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_cyclic_file.h"
#include "usr/mos_trace.h"

namespace {

constexpr int kTrials = 7;
constexpr int kOffCalls = 50000000;
// A batch of lines fits the default 5 MiB ring (a slot of 512 bytes is
// reserved per line, about 110 bytes kept), so none is lost; the ring is
// emptied between batches, outside the timed part.
constexpr int kOnBatch = 20000;
constexpr int kOnBatches = 5;

std::string ScratchDir()
{
    char exe[PATH_MAX] = {};
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::filesystem::path base = len > 0 ? std::filesystem::path(exe).parent_path() : std::filesystem::current_path();
    return (base / ("trace_bench_tmp_" + std::to_string(getpid()))).string();
}

double NsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

double TraceOffNs()
{
    mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_IOH, MOS_FREQ_LOW);
    double best = 1e300;
    for (int trial = 0; trial < kTrials; trial++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kOffCalls; i++) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "request %d of volume 0x%lx", i, (unsigned long)i * 7);
        }
        best = std::min(best, NsSince(start) / kOffCalls);
    }
    return best;
}

double TraceOnNs()
{
    mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH);
    double best = 1e300;
    for (int trial = 0; trial < kTrials; trial++) {
        double ns = 0;
        for (int batch = 0; batch < kOnBatches; batch++) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kOnBatch; i++) {
                MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "request %d of volume 0x%lx, offset %lu, %u blocks", i,
                          (unsigned long)i * 7, (unsigned long)i * 4096, 8u);
            }
            ns += NsSince(start);
            mosTrace_DumpNow(0);
        }
        best = std::min(best, ns / (kOnBatch * kOnBatches));
    }
    return best;
}

// Lines the ring had to drop, as the writer reported them in the files, and
// the bytes the files hold.
long LostLines(const std::string &dir, UINT64 *pBytes)
{
    long lost = 0;
    *pBytes = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        *pBytes += entry.file_size();
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            int count = 0;
            if (line.size() > 22 && sscanf(line.c_str() + 22, "-----Skipped %d traces-----", &count) == 1) {
                lost += count;
            }
        }
    }
    return lost;
}

} // namespace

int main()
{
    const std::string dir = ScratchDir();
    std::filesystem::create_directories(dir);
    if (mosObjLayer_Create(nullptr) != MOS_RC__SUCCESS || mosOsThrdLayer_Create(nullptr) != MOS_RC__SUCCESS || mosTicks_Init(nullptr) != MOS_RC__SUCCESS ||
        mosCyclicFileLayer_Create() != MOS_RC__SUCCESS) {
        fprintf(stderr, "runtime layers did not start\n");
        return 1;
    }
    MosTrc_InitParams params = {};
    params.traceFileParams.bUseFile = TRUE;
    params.traceFileParams.bAsync = TRUE;
    params.traceFileParams.pDir = dir.c_str();
    params.traceFileParams.pPrefix = "trc";
    params.traceFileParams.history = 5;
    params.traceFileParams.maxFileSize = 52428800;
    mosTrcLayer_Create(&params);

    double offNs = TraceOffNs();
    double onNs = TraceOnNs();

    mosTrcLayer_Destroy();
    mosCyclicFileLayer_Destroy();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
    UINT64 bytes = 0;
    long lost = LostLines(dir, &bytes);
    std::filesystem::remove_all(dir);
    printf("lines written with the level on: %d, lost: %ld, bytes in the trace files: %lu\n",
           kTrials * kOnBatch * kOnBatches, lost, (unsigned long)bytes);
    printf("target trace_off_ns: %.2f (goal < 2)\n", offNs);
    printf("target trace_on_ns: %.1f (goal < 1000)\n", onNs);
    return lost == 0 ? 0 : 1;
}
