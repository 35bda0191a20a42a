// TLS paths against plain paths of the messaging layer, in one run and
// against one server: the peer probe (a process of its own) runs its server
// half in TLS and takes plain paths too; this process holds two client
// instances, one connected plain and one over TLS, and measures both in
// alternating blocks so that each sees the same machine:
// - the round trip of a 4 KiB request echoed back (p50 of each);
// - the throughput of 1 MiB requests echoed back, four in flight.
// The keys are made with the openssl command in a scratch folder.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/net_peer_node.h"
#include "../tests/net/net_peer_process.h"
#include "net/net_sec.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kBlocks = 6;
const int kRoundsPerBlock = 500;
const int kWarmUpRounds = 50;
const size_t kSmall = 4096;
const size_t kLarge = 1u << 20;
const int kLargeInFlight = 4;
const double kLargeSeconds = 0.5;
const char *const kPhrase = "kav-bench-phrase";

bool Run(const std::string &cmd)
{
    return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

// A CA, and a node key pair it signed (certificate, then the encrypted key).
bool MakeKeys(const std::string &dir)
{
    const std::string pass = std::string("pass:") + kPhrase;
    return Run("mkdir -p " + dir) &&
           Run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 " +
               "-subj /CN=kav-bench-ca") &&
           Run("cd " + dir + " && openssl req -newkey rsa:2048 -keyout node.key -passout " + pass +
               " -out node.csr -subj /CN=kav-bench-node") &&
           Run("cd " + dir + " && openssl x509 -req -in node.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
               "-out node.pem -days 2") &&
           Run("cd " + dir + " && cat node.pem node.key > pair.pem");
}

struct Client {
    KavPeerNode node;
    HNetCon hCon = NET_CON__INVALID_HCON;

    void Connect(ConId myConId, Port port, const NetSecConParams *pSec)
    {
        node.Init(myConId, NET_OWNER_TYPE__TGT);
        NetRecvGrpCallback cb =
            kavPeer_GroupCallbacks(kavPeer_DropNotif, [](HNetCon, void *, PNetRpcData) {},
                                   [](void *, PNetRpcMsg) {}, [](void *, PNetRpcMsg) {});
        net_AllocRecvGroup(&node.net, KAV_PEER__GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        net_Start(&node.net, 0);
        hCon = node.Connect(0xB, NET_OWNER_TYPE__RUD, port, 1, pSec);
        if (hCon == NET_CON__INVALID_HCON) {
            fprintf(stderr, "no connection to the probe\n");
            exit(1);
        }
    }
    void Echo(const std::string &payload)
    {
        UINT32 code = 0;
        std::string echoed;
        if (kavPeer_Request(&node, hCon, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code, &echoed, payload) !=
                MOS_RC__SUCCESS ||
            echoed.size() != payload.size()) {
            fprintf(stderr, "echo of %zu bytes failed\n", payload.size());
            exit(1);
        }
    }
};

// Round-trip times of rounds echoes after warm-up rounds, in microseconds.
void RoundTrips(Client *pClient, const std::string &payload, int rounds, std::vector<double> *pMicros)
{
    for (int i = -kWarmUpRounds; i < rounds; i++) {
        const auto start = Clock::now();
        pClient->Echo(payload);
        if (i >= 0) {
            pMicros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
}

// Bytes per second moved by echoes of payload, kLargeInFlight at a time.
double Throughput(Client *pClient, const std::string &payload)
{
    std::atomic<UINT64> done{0};
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kLargeInFlight; i++) {
        senders.emplace_back([&] {
            while (std::chrono::duration<double>(Clock::now() - start).count() < kLargeSeconds) {
                pClient->Echo(payload);
                done++;
            }
        });
    }
    for (std::thread &t : senders) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 2.0 * (double)done.load() * (double)payload.size() / seconds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/kav_tls_bench_XXXXXX";
    const char *pDir = mkdtemp(tmpl);
    if (pDir == nullptr || !MakeKeys(pDir)) {
        fprintf(stderr, "the openssl command could not make the keys\n");
        return 1;
    }
    const std::string dir = pDir;
    kavPeer_LayersStart();
    if (!kavPeer_StartTls((dir + "/pair.pem").c_str(), kPhrase, (dir + "/ca.pem").c_str())) {
        fprintf(stderr, "security did not start\n");
        return 1;
    }
    PeerProcess probe;
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KAV_PEER_TLS_PAIR", dir + "/pair.pem"},
        {"KAV_PEER_TLS_PASS", kPhrase},
        {"KAV_PEER_TLS_CA", dir + "/ca.pem"},
        {"KAV_PEER_TLS_POLICY", std::to_string(NET_SEC_SERVER_POLICY__ALLOW_UNSECURE)}};
    if (!probe.Start(0xB, env)) {
        fprintf(stderr, "the probe did not start\n");
        return 1;
    }
    static Client plain;
    static Client tls;
    plain.Connect(0xA1, probe.port, nullptr);
    const NetSecConParams tlsParams = kavPeer_TlsParams();
    tls.Connect(0xA2, probe.port, &tlsParams);

    const std::string small(kSmall, 's');
    const std::string large(kLarge, 'l');
    std::vector<double> plainMicros;
    std::vector<double> tlsMicros;
    double plainBps = 0;
    double tlsBps = 0;
    for (int block = 0; block < kBlocks; block++) {
        RoundTrips(&plain, small, kRoundsPerBlock, &plainMicros);
        RoundTrips(&tls, small, kRoundsPerBlock, &tlsMicros);
        plainBps = std::max(plainBps, Throughput(&plain, large));
        tlsBps = std::max(tlsBps, Throughput(&tls, large));
    }
    const double plainP50 = Median(plainMicros);
    const double tlsP50 = Median(tlsMicros);
    printf("4 KiB echo round trip p50: plain %.1f us, TLS %.1f us\n", plainP50, tlsP50);
    printf("1 MiB echoes, %d in flight (best block): plain %.0f MB/s, TLS %.0f MB/s\n", kLargeInFlight,
           plainBps / 1e6, tlsBps / 1e6);
    printf("target tls_rtt_4k_ratio: %.2f (goal <= 1.5)\n", tlsP50 / plainP50);
    printf("target tls_1m_throughput_ratio: %.2f (goal >= 0.2)\n", tlsBps / plainBps);
    fflush(stdout);
    probe.Stop();
    Run("rm -rf " + dir);
    _exit(0);
}
