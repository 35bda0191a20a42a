// Client I/O through a mirror pair against the disk underneath it, in one
// run: two kav processes, each with a device file of its own on the same
// disk (so every mirrored write lands twice on it), configured by one test
// manager with no I/O limits, no read cache and no checksums. A data client
// pre-writes 1 GiB of a comb, then runs 4 KiB random writes at queue depth
// 1 and 32, 4 KiB random reads at 32 and 128 KiB sequential writes at 8 over
// it. The yardsticks come from the same run: fio (libaio, O_DIRECT) with the
// same loads on a pre-written 1 GiB range of the primary's device file, and
// the round trip of a 4 KiB message to the primary that it answers without
// device work. Last, the writes at queue depth 1 again while the primary
// rebuilds 1 GiB of another comb to its partner, against the same writes
// just before. Ends with the target lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_env.h"
#include "support/file_env.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
using BenchClock = std::chrono::steady_clock;

constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kRangeLbs = 1024 * kToothLbs; // 1 GiB
constexpr uint64_t kRangeBytes = (uint64_t)kRangeLbs * KAV_CLIENT__LB;
// fio's range of the primary's device file: far past the teeth kav places.
constexpr uint64_t kFioOffset = 60ull << 30;
constexpr int kSeconds = 5;
constexpr int kRebuildIdleSeconds = 3;
constexpr int kRttRounds = 5000;
constexpr uint32_t kRemoteDegraded = 16;
constexpr uint32_t kIoComb = 1;
constexpr uint32_t kRebuildComb = 2;

struct Load {
    double iops = 0;
    double mbps = 0; // MB of 10^6 bytes
    double p50us = 0;
    double p99us = 0;
    double cpuUsA = 0; // CPU time of A and of B per request
    double cpuUsB = 0;
    bool bOk = false;
};

// CPU seconds pid has used (user and system, all its threads).
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends at the last ')': utime
    // and stime are the 12th and 13th of them.
    const size_t at = stat.rfind(')');
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> f; i++) {
        if (i >= 12) {
            ticks += strtod(f.c_str(), nullptr);
        }
    }
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()))];
}

// The number after "key" : from at on in text, -1 when absent.
double JsonNumber(const std::string &text, size_t at, const std::string &key)
{
    const size_t k = text.find("\"" + key + "\"", at);
    if (k == std::string::npos) {
        return -1;
    }
    const size_t colon = text.find(':', k);
    return colon == std::string::npos ? -1 : strtod(text.c_str() + colon + 1, nullptr);
}

// One time-based fio job over [kFioOffset, kFioOffset + 1 GiB) of path.
Load Fio(const std::string &path, const char *pRw, uint32_t bs, uint32_t qd, int seconds)
{
    const std::string cmd = "fio --name=y --filename=" + path + " --rw=" + pRw + " --bs=" + std::to_string(bs) +
                            " --direct=1 --ioengine=libaio --iodepth=" + std::to_string(qd) +
                            " --offset=" + std::to_string(kFioOffset) + " --size=" + std::to_string(kRangeBytes) +
                            (seconds > 0 ? " --time_based --runtime=" + std::to_string(seconds) : std::string()) +
                            " --lat_percentiles=1 --percentile_list=50:99 --output-format=json 2>/dev/null";
    Load l;
    const std::string out = benchEnv_Capture(cmd);
    const bool bRead = std::string(pRw).find("read") != std::string::npos;
    const size_t dir = out.find(bRead ? "\"read\" :" : "\"write\" :");
    if (dir == std::string::npos) {
        return l;
    }
    l.iops = JsonNumber(out, dir, "iops");
    l.mbps = JsonNumber(out, dir, "bw_bytes") / 1e6;
    const size_t lat = out.find("\"lat_ns\"", dir);
    l.p50us = JsonNumber(out, lat, "50.000000") / 1000.0;
    l.p99us = JsonNumber(out, lat, "99.000000") / 1000.0;
    l.bOk = lat != std::string::npos && l.iops > 0 && l.p50us > 0;
    return l;
}

// The manager's echo of every keep-alive of the pair, to the server that
// sent it: the run outlasts the lease, after which a server left without
// echoes refuses I/O.
class KeepAliveEcho {
public:
    explicit KeepAliveEcho(KavPair *pPair) : pPair_(pPair), thread_([this] { Run(); }) {}
    ~KeepAliveEcho()
    {
        bStop_ = true;
        thread_.join();
    }

private:
    void Run()
    {
        KavManager &m = env_G->manager;
        size_t seen = 0;
        while (!bStop_) {
            std::vector<std::vector<UINT8>> fresh;
            {
                std::lock_guard<std::mutex> guard(m.kaLock);
                fresh.assign(m.keepAlives.begin() + (long)seen, m.keepAlives.end());
                seen = m.keepAlives.size();
            }
            for (const std::vector<UINT8> &ka : fresh) {
                UINT64 tgtId = 0;
                if (ka.size() >= 16) {
                    memcpy(&tgtId, ka.data() + 8, 8);
                }
                const HNetCon h = tgtId == pPair_->a.tgtId ? pPair_->a.hCon : pPair_->b.hCon;
                if (h != NET_CON__INVALID_HCON) {
                    m.Notify(h, KavManager::KEEP_ALIVE_RSP, ka, 25);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    KavPair *pPair_;
    std::atomic<bool> bStop_{false};
    std::thread thread_;
};

class KavIoBench : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.Start());
        echo_ = std::make_unique<KeepAliveEcho>(&pair);
    }
    void TearDown() override
    {
        echo_.reset();
        client.Close();
        pair.a.Kill();
        pair.b.Kill();
    }

    static KavClientIo Io(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs)
    {
        return KavPair::ClientIo(comb, offsetInComb, sizeInLbs);
    }

    // Requests from next(i, &type, &payload) kept qd in flight on the client
    // until the time is up or, with seconds 0, until next answers false; the
    // latency of each in microseconds. False on a reply that is not a
    // success.
    template <typename Next>
    bool Run(uint32_t qd, int seconds, Next next, std::vector<double> *pMicros, uint64_t *pBytes)
    {
        const BenchClock::time_point end = BenchClock::now() + std::chrono::seconds(seconds);
        std::unordered_map<uint32_t, std::pair<BenchClock::time_point, uint64_t>> inFlight;
        std::vector<uint8_t> payload;
        uint32_t type = 0;
        uint64_t i = 0;
        bool bMore = true;
        bool bOk = true;
        while (true) {
            while (bMore && inFlight.size() < qd) {
                bMore = (seconds == 0 || BenchClock::now() < end) && next(i++, &type, &payload);
                if (bMore) {
                    const BenchClock::time_point t = BenchClock::now();
                    inFlight[client.Send(type, CONT_NET__RECV_GROUP__INI_IO, payload)] = {t, DataBytes(type, payload)};
                }
            }
            if (inFlight.empty()) {
                return bOk;
            }
            KavClientReply r;
            if (!client.Recv(&r)) {
                ADD_FAILURE() << "a reply did not come";
                return false;
            }
            const BenchClock::time_point t = BenchClock::now();
            const auto it = inFlight.find(r.msgId);
            if (r.code != MOS_RC__SUCCESS || it == inFlight.end()) {
                ADD_FAILURE() << "type " << type << " answered " << r.code;
                bOk = false;
                bMore = false;
            } else {
                pMicros->push_back(std::chrono::duration<double, std::micro>(t - it->second.first).count());
                *pBytes += it->second.second;
            }
            if (it != inFlight.end()) {
                inFlight.erase(it);
            }
        }
    }
    static uint64_t DataBytes(uint32_t type, const std::vector<uint8_t> &payload)
    {
        if (type == TGT_MSG_TYPE__IO_WRITE_PRI) {
            return payload.size() - KAV_CLIENT__RECORD;
        }
        uint32_t lbs = 0;
        memcpy(&lbs, payload.data() + 8, 4);
        return (uint64_t)lbs * KAV_CLIENT__LB;
    }
    // A load of sizeInLbs requests of type on comb at qd: random offsets
    // inside the range, or one after another through it.
    Load Measure(uint32_t comb, uint32_t type, uint32_t sizeInLbs, uint32_t qd, bool bRandom, int seconds,
                 std::vector<double> *pMicros = nullptr)
    {
        std::mt19937_64 rng(comb * 1000 + qd);
        const std::vector<uint8_t> data = KavClient::Pattern(KavPair::CombIdOf(comb), 0, sizeInLbs, 3);
        std::vector<double> micros;
        uint64_t bytes = 0;
        const double cpuA = CpuSeconds(pair.a.proc.pid);
        const double cpuB = CpuSeconds(pair.b.proc.pid);
        const BenchClock::time_point t0 = BenchClock::now();
        const bool bOk = Run(
            qd, seconds,
            [&](uint64_t i, uint32_t *pType, std::vector<uint8_t> *pPayload) {
                const uint32_t offset =
                    bRandom ? (uint32_t)(rng() % (kRangeLbs / sizeInLbs)) * sizeInLbs : (uint32_t)(i * sizeInLbs % kRangeLbs);
                *pType = type;
                *pPayload = type == TGT_MSG_TYPE__IO_WRITE_PRI ? KavClient::WritePayload(Io(comb, offset, sizeInLbs), data)
                                                                : KavClient::IoRecord(Io(comb, offset, sizeInLbs));
                return true;
            },
            &micros, &bytes);
        const double s = std::chrono::duration<double>(BenchClock::now() - t0).count();
        Load l;
        l.bOk = bOk && !micros.empty();
        l.iops = (double)micros.size() / s;
        l.mbps = (double)bytes / s / 1e6;
        l.p50us = Percentile(micros, 50);
        l.p99us = Percentile(micros, 99);
        l.cpuUsA = micros.empty() ? 0 : (CpuSeconds(pair.a.proc.pid) - cpuA) * 1e6 / (double)micros.size();
        l.cpuUsB = micros.empty() ? 0 : (CpuSeconds(pair.b.proc.pid) - cpuB) * 1e6 / (double)micros.size();
        if (pMicros != nullptr) {
            *pMicros = micros;
        }
        return l;
    }
    // Every tooth of the range of comb written once, whole, 8 in flight.
    bool Fill(uint32_t comb)
    {
        const std::vector<uint8_t> data = KavClient::Pattern(KavPair::CombIdOf(comb), 0, kToothLbs, 1);
        std::vector<double> micros;
        uint64_t bytes = 0;
        return Run(
            8, 0,
            [&](uint64_t i, uint32_t *pType, std::vector<uint8_t> *pPayload) {
                if (i * kToothLbs >= kRangeLbs) {
                    return false;
                }
                *pType = TGT_MSG_TYPE__IO_WRITE_PRI;
                *pPayload = KavClient::WritePayload(Io(comb, (uint32_t)(i * kToothLbs), kToothLbs), data);
                return true;
            },
            &micros, &bytes);
    }
    // p50 of a 4 KiB message A answers at once, one at a time.
    double RoundTripP50()
    {
        const std::vector<uint8_t> payload(4096, 0x5A);
        std::vector<double> micros;
        for (int i = -kRttRounds / 10; i < kRttRounds; i++) {
            const BenchClock::time_point t0 = BenchClock::now();
            const KavClientReply r = client.Call(TGT_MSG_TYPE__IO_WRITE_DUMMY, CONT_NET__RECV_GROUP__INI_IO, payload);
            const double us = std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count();
            if (r.code != MOS_RC__SUCCESS) {
                ADD_FAILURE() << "the 4 KiB message answered " << r.code;
                return 0;
            }
            if (i >= 0) {
                micros.push_back(us);
            }
        }
        return Percentile(micros, 50);
    }
    // A new data connection to A.
    void Reconnect()
    {
        client.Close();
        ASSERT_TRUE(client.Open(pair.a.port, nextConId_++));
    }
    UINT32 SetCombState(uint32_t comb, UINT32 newRaidState, UINT32 curRaidState)
    {
        const M::CombState s = {KavPair::CombIdOf(comb), M::COMB_PRIMARY, M::COMB_PRIMARY, newRaidState, curRaidState,
                                1, cmdGen_++};
        return pair.a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(pair.a.gen, s));
    }

    KavPair pair{env_G, "kavio"};
    KavClient client;
    std::unique_ptr<KeepAliveEcho> echo_;
    UINT16 cmdGen_ = 2;
    uint64_t nextConId_ = 0x7401;
};

TEST_F(KavIoBench, MirroredClientIoAgainstFioAndTheMessageRoundTrip)
{
    const std::string fileA = KavRun::FileOf(pair.devA);
    // fio's range pre-written the same way.
    ASSERT_TRUE(Fio(fileA, "write", 1 << 20, 8, 0).bOk);
    Reconnect();
    const BenchClock::time_point t0 = BenchClock::now();
    ASSERT_TRUE(Fill(kIoComb));
    printf("pre-write of 1 GiB through the pair: %.1f s\n",
           std::chrono::duration<double>(BenchClock::now() - t0).count());

    // Each load by fio, then through the pair right after it, so that both
    // see much the same machine. The client connects again after each fio
    // run: kav drops a data connection that stays silent for seconds.
    const Load fioW1 = Fio(fileA, "randwrite", 4096, 1, kSeconds);
    Reconnect();
    const double rtt = RoundTripP50();
    ASSERT_GT(rtt, 0);
    const Load w1 = Measure(kIoComb, TGT_MSG_TYPE__IO_WRITE_PRI, 8, 1, true, kSeconds);
    const Load fioW32 = Fio(fileA, "randwrite", 4096, 32, kSeconds);
    Reconnect();
    const Load w32 = Measure(kIoComb, TGT_MSG_TYPE__IO_WRITE_PRI, 8, 32, true, kSeconds);
    const Load fioR32 = Fio(fileA, "randread", 4096, 32, kSeconds);
    Reconnect();
    const Load r32 = Measure(kIoComb, TGT_MSG_TYPE__IO_READ_PRI, 8, 32, true, kSeconds);
    const Load fioSeq = Fio(fileA, "write", 128 << 10, 8, kSeconds);
    Reconnect();
    const Load seq = Measure(kIoComb, TGT_MSG_TYPE__IO_WRITE_PRI, 256, 8, false, kSeconds);
    ASSERT_TRUE(fioW1.bOk && fioW32.bOk && fioR32.bOk && fioSeq.bOk) << "fio failed";
    ASSERT_TRUE(w1.bOk && w32.bOk && r32.bOk && seq.bOk);

    printf("4 KiB message round trip: p50 %.1f us\n", rtt);
    printf("randwrite 4k qd1:  kav p50 %.1f us p99 %.1f us; fio p50 %.1f us p99 %.1f us\n", w1.p50us, w1.p99us,
           fioW1.p50us, fioW1.p99us);
    printf("randwrite 4k qd32: kav %.0f IOPS; fio %.0f IOPS\n", w32.iops, fioW32.iops);
    printf("randread 4k qd32:  kav %.0f IOPS; fio %.0f IOPS\n", r32.iops, fioR32.iops);
    printf("seqwrite 128k qd8: kav %.0f MB/s; fio %.0f MB/s\n", seq.mbps, fioSeq.mbps);
    // What each request cost the servers in CPU time, idle spinning of
    // their scheduler threads included.
    for (const auto &l : {std::make_pair("randwrite 4k qd1", &w1), std::make_pair("randwrite 4k qd32", &w32),
                          std::make_pair("randread 4k qd32", &r32), std::make_pair("seqwrite 128k qd8", &seq)}) {
        printf("%s: CPU per request A %.0f us, B %.0f us\n", l.first, l.second->cpuUsA, l.second->cpuUsB);
    }

    // A forward rebuild of 1 GiB of another comb: written while the partner
    // was degraded, then copied when the manager asks for it.
    ASSERT_EQ(SetCombState(kRebuildComb, kRemoteDegraded, M::RAID_NORMAL), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(Fill(kRebuildComb));
    std::vector<double> beforeMicros;
    const Load before = Measure(kIoComb, TGT_MSG_TYPE__IO_WRITE_PRI, 8, 1, true, kRebuildIdleSeconds, &beforeMicros);
    const size_t reports = env_G->manager.DevReports(M::UPDATE_COMB_STATE).size();
    const BenchClock::time_point rebuildStart = BenchClock::now();
    ASSERT_EQ(SetCombState(kRebuildComb, M::RAID_COPY, kRemoteDegraded), (UINT32)MOS_RC__SUCCESS);
    std::vector<double> duringMicros;
    std::mt19937_64 rng(7);
    const std::vector<uint8_t> data = KavClient::Pattern(KavPair::CombIdOf(kIoComb), 0, 8, 5);
    for (uint32_t i = 0;; i++) {
        if (i % 16 == 0 && env_G->manager.DevReports(M::UPDATE_COMB_STATE).size() > reports) {
            break;
        }
        ASSERT_LT(BenchClock::now() - rebuildStart, std::chrono::minutes(5)) << "the rebuild did not end";
        const uint32_t offset = (uint32_t)(rng() % (kRangeLbs / 8)) * 8;
        const BenchClock::time_point t = BenchClock::now();
        ASSERT_EQ(client.Write(Io(kIoComb, offset, 8), data).code, (uint32_t)MOS_RC__SUCCESS);
        duringMicros.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t).count());
    }
    const double rebuildSeconds = std::chrono::duration<double>(BenchClock::now() - rebuildStart).count();
    M::CombReport report = {};
    ASSERT_TRUE(M::DecodeCombReport(env_G->manager.DevReports(M::UPDATE_COMB_STATE).back().body, &report));
    EXPECT_EQ(report.raidState, M::RAID_COPY_DONE);
    const double idleP99 = Percentile(beforeMicros, 99);
    const double duringP99 = Percentile(duringMicros, 99);
    printf("rebuild of 1 GiB: %.1f s (%.0f MB/s); 4k qd1 writes to another comb: p99 %.1f us during it (%zu writes), "
           "%.1f us just before (p50 %.1f us)\n",
           rebuildSeconds, kRangeBytes / rebuildSeconds / 1e6, duringP99, duringMicros.size(), idleP99, before.p50us);

    printf("target kav_mirrored_randwrite_4k_qd1_p50_us: %.1f (goal <= %.1f)\n", w1.p50us,
           fioW1.p50us + 2 * rtt + 30);
    printf("target kav_mirrored_randwrite_4k_qd32_iops: %.2f (goal >= 0.4)\n", w32.iops / fioW32.iops);
    printf("target kav_randread_4k_qd32_iops: %.2f (goal >= 0.8)\n", r32.iops / fioR32.iops);
    printf("target kav_mirrored_seqwrite_128k_mbps: %.2f (goal >= 0.4)\n", seq.mbps / fioSeq.mbps);
    printf("target write_p99_in_rebuild: %.2f (goal <= 2.0)\n", idleP99 > 0 ? duringP99 / idleP99 : 0.0);
    fflush(stdout);
}

} // namespace
