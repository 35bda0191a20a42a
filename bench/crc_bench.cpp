// Throughput of the runtime's CRC-32C and T10-DIF guards against the ISA-L
// library, measured side by side in one run.
#include <isa-l/crc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "mos_cpu.h"
#include "mos_crc.h"
#include "mos_t10dif.h"

namespace {

constexpr int kTrials = 21;

volatile UINT64 sink_g;

// Nanoseconds of `iterations` calls of f, the best of the trials it is given.
template <class F>
double timeNs(F &&f, int iterations)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

struct SideBySide {
    double oursNs = 1e300;
    double theirsNs = 1e300;
};

// Alternates the two sides trial by trial so that both see the same machine.
template <class Ours, class Theirs>
SideBySide measure(Ours &&ours, Theirs &&theirs, int iterations)
{
    SideBySide best;
    ours();
    theirs();
    for (int trial = 0; trial < kTrials; ++trial) {
        best.oursNs = std::min(best.oursNs, timeNs(ours, iterations));
        best.theirsNs = std::min(best.theirsNs, timeNs(theirs, iterations));
    }
    return best;
}

double gbPerSecond(double bytes, double ns)
{
    return bytes / ns;
}

}  // namespace

int main()
{
    mosCpuLayer_Create();
    mosCrcLayer_Create(nullptr);
    mosT10Dif_Init();

    std::mt19937 rng(1);
    std::vector<UINT8> data(1 << 20);
    for (auto &b : data) {
        b = (UINT8)rng();
    }

    // CRC-32C over 64 buffers of 4 KiB (fits the second-level cache).
    constexpr UINT32 kCrcBuf = 4096;
    constexpr UINT32 kCrcBufs = 64;
    constexpr int kCrcIterations = 200;
    const SideBySide crc = measure(
        [&] {
            UINT64 sum = 0;
            for (UINT32 i = 0; i < kCrcBufs; ++i) {
                sum += mosCrc_CalcCrc32Start(data.data() + (size_t)i * kCrcBuf, kCrcBuf);
            }
            sink_g = sink_g + sum;
        },
        [&] {
            UINT64 sum = 0;
            for (UINT32 i = 0; i < kCrcBufs; ++i) {
                sum += crc32_iscsi(data.data() + (size_t)i * kCrcBuf, kCrcBuf, MOS_CRC__START_VALUE);
            }
            sink_g = sink_g + sum;
        },
        kCrcIterations);
    const double crcBytes = (double)kCrcBuf * kCrcBufs * kCrcIterations;

    // Guards of the 128 blocks of a 64 KiB buffer.
    constexpr UINT32 kDifBlocks = 128;
    constexpr int kDifIterations = 500;
    std::vector<T10Dif> guards(kDifBlocks);
    const SideBySide dif = measure(
        [&] {
            mosT10Dif_GenT10DIF(data.data(), guards.data(), 0, 0, 0, kDifBlocks);
            sink_g = sink_g + guards[kDifBlocks - 1].guard;
        },
        [&] {
            for (UINT32 i = 0; i < kDifBlocks; ++i) {
                guards[i].guard = crc16_t10dif(0, data.data() + (size_t)i * MOS_T10DIF__LB_SIZE, MOS_T10DIF__LB_SIZE);
            }
            sink_g = sink_g + guards[kDifBlocks - 1].guard;
        },
        kDifIterations);
    const double difBytes = (double)kDifBlocks * MOS_T10DIF__LB_SIZE * kDifIterations;

    printf("crc32c 4 KiB buffers: ours %.2f GB/s, isal %.2f GB/s\n", gbPerSecond(crcBytes, crc.oursNs),
           gbPerSecond(crcBytes, crc.theirsNs));
    printf("t10dif 512-byte guards: ours %.2f GB/s, isal %.2f GB/s\n", gbPerSecond(difBytes, dif.oursNs),
           gbPerSecond(difBytes, dif.theirsNs));
    printf("target crc32c_vs_isal_4k: %.2f (goal >= 0.8)\n", crc.theirsNs / crc.oursNs);
    printf("target t10dif_vs_isal_512: %.2f (goal >= 0.8)\n", dif.theirsNs / dif.oursNs);
    return 0;
}
