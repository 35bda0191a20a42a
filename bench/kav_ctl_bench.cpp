// The data server's control path as a process: the time from exec to the
// listener accepting, the round trip of GET_VER against the messaging
// layer's own request round trip (an in-process server answering the same
// reply from a receive-group worker, measured in the same run), and the
// resident memory of an idle kav with default keys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tgt/cont/kav_manager.h"
#include "bench_kav.h"
#include "net_msg_types.h"

namespace {

constexpr int kStartRuns = 5;
constexpr int kWarmup = 200;
constexpr int kRoundTrips = 4000;
constexpr int kRounds = 40;
constexpr int kWaitLimitMs = 10000;

// Milliseconds from exec to the first accepted connection, or -1.
double ExecToAccepting(const std::string &dir)
{
    Clock::time_point start;
    Kav kav = StartKav(dir, &start);
    double ms = -1;
    while (kav.pid > 0 && std::chrono::duration<double, std::milli>(Clock::now() - start).count() < kWaitLimitMs) {
        if (Accepts(kav.port)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    StopKav(kav);
    return ms;
}

double ResidentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

// Microseconds per round trip of n requests in a row.
template <typename Send>
double RoundTripMicros(Send send, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        send();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// The messaging layer's own request round trip: a server in this process
// whose group-20 worker answers with a reply of the version record's size.
KavPeerNode baseline_G;

void BaselineRequest(HNetCon, void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(&baseline_G.net, &resp, pReq, TRUE);
    pRes->context = MOS_RC__SUCCESS;
    static UINT8 body[58];
    netIov_AddBuffer(&pRes->iov, body, sizeof(body), NET_IOV_BUF_TYPE__STATIC);
    netRecvGroup_SendResponse(&baseline_G.net, &resp, pReq, TRUE);
    netIov_Reset(&pRes->iov);
    netMsgSndAsync_Destroy(&resp);
}

Mos_RC BaselineNotif(void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    return MOS_RC__SUCCESS;
}
void Ignore(void *, PNetRpcMsg) {}

} // namespace

int main()
{
    kavPeer_LayersStart();
    const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/kav_ctl_" +
                            std::to_string(getpid());

    std::vector<double> starts;
    for (int i = 0; i < kStartRuns; i++) {
        std::filesystem::remove_all(dir);
        starts.push_back(ExecToAccepting(dir));
    }
    std::sort(starts.begin(), starts.end());
    const double startMs = starts[starts.size() / 2];

    std::filesystem::remove_all(dir);
    Clock::time_point execTime;
    Kav kav = StartKav(dir, &execTime);
    while (!Accepts(kav.port) && std::chrono::duration<double, std::milli>(Clock::now() - execTime).count() < kWaitLimitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // idle
    const double rssMiB = ResidentMiB(kav.pid);

    baseline_G.Init(0, NET_OWNER_TYPE__TGT);
    NetRecvGrpCallback cb = kavPeer_GroupCallbacks(BaselineNotif, BaselineRequest, Ignore, Ignore);
    PNetRecvGroup pGroup = net_AllocRecvGroup(&baseline_G.net, 20, &cb, MOS_UMT_CLASS__INVALID_ID);
    netRecvGroup_SetNumOfWorkers(pGroup, 10);
    net_Start(&baseline_G.net, UnusedPort());

    KavManager toKav;
    toKav.Start(NET_OWNER_TYPE__RUD, KAV_MANAGER__CON_ID);
    KavManager toBaseline;
    toBaseline.Start(NET_OWNER_TYPE__RUD, KAV_MANAGER__CON_ID + 1);
    const HNetCon hKav = toKav.Connect(kav.port);
    const HNetCon hBase = toBaseline.Connect(baseline_G.net.listenPort);
    if (hKav == NET_CON__INVALID_HCON || hBase == NET_CON__INVALID_HCON) {
        fprintf(stderr, "no connection (kav %lu, baseline %lu)\n", hKav, hBase);
        StopKav(kav);
        return 1;
    }
    const std::vector<UINT8> noRecord;
    auto getVer = [&] {
        const KavManagerReply r = toKav.Command(hKav, TGT_MSG_TYPE__GET_VER, noRecord);
        if (r.code != MOS_RC__SUCCESS || r.body.size() != 58) {
            fprintf(stderr, "GET_VER answered %u\n", r.code);
            abort();
        }
    };
    auto baseline = [&] { toBaseline.Command(hBase, TGT_MSG_TYPE__GET_VER, noRecord); };
    RoundTripMicros(getVer, kWarmup);
    RoundTripMicros(baseline, kWarmup);
    // Short interleaved rounds, medians of each: load of the shared machine
    // then weighs on both alike.
    std::vector<double> verRounds, baseRounds;
    for (int round = 0; round < kRounds; round++) {
        verRounds.push_back(RoundTripMicros(getVer, kRoundTrips / kRounds));
        baseRounds.push_back(RoundTripMicros(baseline, kRoundTrips / kRounds));
    }
    std::sort(verRounds.begin(), verRounds.end());
    std::sort(baseRounds.begin(), baseRounds.end());
    const double verUs = verRounds[kRounds / 2];
    const double baseUs = baseRounds[kRounds / 2];
    StopKav(kav);
    std::filesystem::remove_all(dir);

    printf("exec to accepting: median of %d runs %.1f ms (runs:", kStartRuns, startMs);
    for (double s : starts) {
        printf(" %.1f", s);
    }
    printf(")\nGET_VER round trip %.1f us, messaging request round trip %.1f us (medians of rounds)\n", verUs, baseUs);
    printf("target kav_exec_to_accepting: %.1f ms (goal < 500 ms)\n", startMs);
    printf("target kav_get_ver_round_trip_ratio: %.2fx (goal <= 1.2x)\n", verUs / baseUs);
    printf("target kav_idle_rss: %.1f MiB (goal < 256 MiB)\n", rssMiB);
    fflush(stdout);
    _exit(0); // the messaging instances of this process are not torn down
}
