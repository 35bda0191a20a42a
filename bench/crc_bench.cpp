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

    // Each size over 256 KiB of buffers (fits the second-level cache).
    constexpr UINT32 kSpan = 256 * 1024;
    constexpr int kIterations = 100;
    struct Row {
        const char *pTarget;
        const char *pWhat;
        SideBySide best;
    };
    std::vector<Row> rows;
    for (UINT32 size : {4096u, 512u}) {
        const UINT32 count = kSpan / size;
        const SideBySide crc = measure(
            [&] {
                UINT64 sum = 0;
                for (UINT32 i = 0; i < count; ++i) {
                    sum += mosCrc_CalcCrc32Start(data.data() + (size_t)i * size, size);
                }
                sink_g = sink_g + sum;
            },
            [&] {
                UINT64 sum = 0;
                for (UINT32 i = 0; i < count; ++i) {
                    sum += crc32_iscsi(data.data() + (size_t)i * size, (int)size, MOS_CRC__START_VALUE);
                }
                sink_g = sink_g + sum;
            },
            kIterations);
        rows.push_back({size == 4096 ? "crc32c_vs_isal_4k" : "crc32c_vs_isal_512",
                        size == 4096 ? "crc32c 4 KiB buffers" : "crc32c 512-byte buffers", crc});
    }
    // T10-DIF: one CRC over each 4 KiB buffer, and the guards of 512-byte
    // blocks as the I/O path makes them.
    const UINT32 count4k = kSpan / 4096;
    const SideBySide dif4k = measure(
        [&] {
            UINT64 sum = 0;
            for (UINT32 i = 0; i < count4k; ++i) {
                sum += mosT10Dif_CrcImpl(0, data.data() + (size_t)i * 4096, 4096);
            }
            sink_g = sink_g + sum;
        },
        [&] {
            UINT64 sum = 0;
            for (UINT32 i = 0; i < count4k; ++i) {
                sum += crc16_t10dif(0, data.data() + (size_t)i * 4096, 4096);
            }
            sink_g = sink_g + sum;
        },
        kIterations);
    rows.push_back({"t10dif_vs_isal_4k", "t10dif 4 KiB buffers", dif4k});
    const UINT32 blocks = kSpan / MOS_T10DIF__LB_SIZE;
    std::vector<T10Dif> guards(blocks);
    const SideBySide dif512 = measure(
        [&] {
            mosT10Dif_GenT10DIF(data.data(), guards.data(), 0, 0, 0, blocks);
            sink_g = sink_g + guards[blocks - 1].guard;
        },
        [&] {
            for (UINT32 i = 0; i < blocks; ++i) {
                guards[i].guard = crc16_t10dif(0, data.data() + (size_t)i * MOS_T10DIF__LB_SIZE, MOS_T10DIF__LB_SIZE);
            }
            sink_g = sink_g + guards[blocks - 1].guard;
        },
        kIterations);
    rows.push_back({"t10dif_vs_isal_512", "t10dif 512-byte guards", dif512});

    const double bytes = (double)kSpan * kIterations;
    for (const Row &row : rows) {
        printf("%s: ours %.2f GB/s, isal %.2f GB/s\n", row.pWhat, gbPerSecond(bytes, row.best.oursNs),
               gbPerSecond(bytes, row.best.theirsNs));
    }
    // Noisy on a shared machine: each side is the best of its trials,
    // taken in turns.
    for (const Row &row : rows) {
        printf("target %s: %.2f (goal >= 0.95)\n", row.pTarget, row.best.theirsNs / row.best.oursNs);
    }
    return 0;
}
