// The peers' network test against the messaging layer it runs on, in one
// run on loopback: two kav processes made peers of each other by a manager
// in this process, the higher one testing the lower with 16 dummy writes of
// 256 KiB in flight for a fixed time, against 16 uthreads of a plain
// messaging instance streaming the same 256-KiB requests to a messaging
// server process that answers each with an empty reply. The two alternate
// in rounds; the best round of each is reported.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "../tests/tgt/cont/kav_manager.h"
#include "bench_fork.h"
#include "bench_kav.h"
#include "net_msg_types.h"
#include "tgt_conf/tgt_conf.h"

namespace {

constexpr int kRounds = 4;
constexpr UINT32 kInFlight = 16;
constexpr UINT32 kTestMillis = 3000;
constexpr UINT32 kIoBytes = 256 * 1024;
constexpr UINT32 kPeerGroup = 23;
constexpr int kWaitLimitMs = 15000;
constexpr UINT64 kLow = 5;
constexpr UINT64 kHigh = 9;

KavPeerNode *pServer_G = nullptr;

// The messaging settings kav runs with (its configuration's defaults), so
// that both sides of the comparison send and receive alike.
NetConfParam KavNetConf()
{
    if (tgtConf_LoadDefaults() != MOS_RC__SUCCESS) {
        fprintf(stderr, "no configuration defaults\n");
        exit(1);
    }
    return tgtInitParam_G.netParam;
}

Mos_RC ServerNotif(void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    return MOS_RC__SUCCESS;
}

// Every request is answered MOS_RC__SUCCESS with an empty reply, as kav
// answers the dummy write.
void ServerRequest(HNetCon, void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(&pServer_G->net, &resp, pReq, TRUE);
    pRes->context = MOS_RC__SUCCESS;
    netRecvGroup_SendResponse(&pServer_G->net, &resp, pReq, TRUE);
    netMsgSndAsync_Destroy(&resp);
}

void Ignore(void *, PNetRpcMsg)
{
}

// The messaging server process on port, until its standard input closes.
pid_t ForkServer(Port port, int *pStdinFd)
{
    return benchFork_Server(
        [&] {
            kavPeer_LayersStart();
            static KavPeerNode node;
            pServer_G = &node;
            node.Init(0xB, NET_OWNER_TYPE__TGT, KavNetConf());
            NetRecvGrpCallback cb = kavPeer_GroupCallbacks(ServerNotif, ServerRequest, Ignore, Ignore);
            PNetRecvGroup pGroup = net_AllocRecvGroup(&node.net, kPeerGroup, &cb, MOS_UMT_CLASS__INVALID_ID);
            netRecvGroup_SetNumOfWorkers(pGroup, (UINT32)tgtPerfInitParam_G.threadTgtIoMain); // as kav's peer group
            netRecvGroup_SetMaxDataLen(pGroup, 2 * kIoBytes); // as kav's peer group takes a whole write
            net_Start(&node.net, port);
        },
        pStdinFd);
}

// Bytes per second of 256-KiB requests kept kInFlight in flight by one
// uthread for kTestMillis, replies taken in sending order (as the network
// test does).
double RpcStream(KavPeerNode *pNode, HNetCon hCon)
{
    static std::vector<UINT8> buf(kIoBytes, 0x5A);
    UINT64 done = 0;
    double seconds = 0;
    kavPeer_RunInUmt(&pNode->workers.base, [&] {
        struct Io {
            NetRpcMsg msg;
            MosUmt_Sem sem;
            bool bSent = false;
        };
        static Io ios[kInFlight];
        const auto start = Clock::now();
        const auto end = start + std::chrono::milliseconds(kTestMillis);
        bool bStop = false;
        for (UINT32 slot = 0;; slot = (slot + 1) % kInFlight) {
            Io &io = ios[slot];
            if (io.bSent) {
                if (netRpc_WaitForResponse(&pNode->net, &io.msg) == MOS_RC__SUCCESS &&
                    io.msg.msgSnd.rpcRes.context == MOS_RC__SUCCESS) {
                    done++;
                }
                kavPeer_FreeBuffer(nullptr, 0, &io.msg.msgSnd.rpcRes.iov);
                netIov_Reset(&io.msg.msgSnd.rpcReq.iov);
                netMsgSndAsync_Destroy(&io.msg);
                io.bSent = false;
            }
            bStop = bStop || Clock::now() >= end;
            if (!bStop) {
                mosUmtSem_Init(&io.sem);
                PNetRpcData pReq = netMsgSndAsync_Init(&io.msg, &pNode->net, NET_MSG_TYPE__SNDRCV, TRUE, &io.sem);
                pReq->context = TGT_MSG_TYPE__IO_WRITE_DUMMY;
                pReq->grpId = kPeerGroup;
                netIov_AddBuffer(&pReq->iov, buf.data(), kIoBytes, NET_IOV_BUF_TYPE__STATIC);
                if (netRpc_SendRequest(&pNode->net, hCon, &io.msg, FALSE) == MOS_RC__SUCCESS) {
                    io.bSent = true;
                } else {
                    netIov_Reset(&pReq->iov);
                    netMsgSndAsync_Destroy(&io.msg);
                    bStop = true;
                }
            }
            if (bStop && std::none_of(ios, ios + kInFlight, [](const Io &i) { return i.bSent; })) {
                break;
            }
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    return (double)done * kIoBytes / seconds;
}

struct Server {
    UINT64 tgtId;
    std::string dir;
    Kav kav;
    HNetCon hCon = NET_CON__INVALID_HCON;
};

bool WaitFor(const std::function<bool()> &pred, int limitMs = kWaitLimitMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Logged(const Server &s, const std::string &text)
{
    std::ifstream in(s.dir + "/log/trc.0");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return log.find(text) != std::string::npos;
}

// Started, connected, registered and configured.
bool Bring(KavManager &manager, Server &s, ConId kavConId)
{
    Clock::time_point execTime;
    s.kav = StartKav(s.dir, &execTime);
    if (s.kav.pid <= 0 || !WaitFor([&] { return Accepts(s.kav.port); })) {
        return false;
    }
    s.hCon = manager.Connect((Port)s.kav.port, 3000, kavConId);
    if (s.hCon == NET_CON__INVALID_HCON) {
        return false;
    }
    const UINT16 gen = 1;
    const KavManagerReply r = manager.Command(s.hCon, TGT_MSG_TYPE__ADD_RUD,
                                              kavManager_AddRudRecord(0xa1, s.tgtId, gen, true), 0, 20,
                                              MOS_TIMER_QUEUE_ID__15SEC);
    return r.code == MOS_RC__SUCCESS &&
           manager.Command(s.hCon, TGT_MSG_TYPE__RECONF_START, KavManager::GenRecord(gen)).code == MOS_RC__SUCCESS &&
           manager.Command(s.hCon, TGT_MSG_TYPE__RECONF_DONE, KavManager::GenRecord(gen)).code == MOS_RC__SUCCESS;
}

bool Peer(KavManager &manager, Server &s, const Server &peer)
{
    return manager.Command(s.hCon, TGT_MSG_TYPE__ADD_TGT,
                           KavManager::AddTgtRecord(1, false, {{peer.tgtId, peer.kav.port}}))
               .code == MOS_RC__SUCCESS;
}

// One network test of kTestMillis from the tester; its bytes per second, 0
// when it failed.
double NetTest(KavManager &manager, Server &tester)
{
    if (manager.Command(tester.hCon, TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(kInFlight, 0, kTestMillis))
            .code != MOS_RC__SUCCESS) {
        return 0;
    }
    KavManagerReply r;
    if (!WaitFor([&] {
            r = manager.Command(tester.hCon, TGT_MSG_TYPE__GET_NET_TEST_RES, {});
            return r.code != MOS_RC__RETRY;
        })) {
        return 0;
    }
    std::vector<KavManager::NetTestResult> results;
    if (r.code != MOS_RC__SUCCESS || !KavManager::DecodeNetTest(r.body, &results) || results.size() != 1 ||
        results[0].rc != MOS_RC__SUCCESS || results[0].millis == 0) {
        return 0;
    }
    return (double)results[0].lbs * 512 / (results[0].millis / 1000.0);
}

} // namespace

int main()
{
    const std::string scratch = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                 "testtmp" / ("net_test_bench_" + std::to_string(getpid())))
                                    .string();
    Port rpcPort = UnusedPort();
    int serverStdin = -1;
    const pid_t rpcServer = ForkServer(rpcPort, &serverStdin);
    kavPeer_LayersStart();
    static KavPeerNode client;
    client.Init(0xC, NET_OWNER_TYPE__TGT, KavNetConf());
    // Replies come back on the group their requests name.
    NetRecvGrpCallback cb = kavPeer_GroupCallbacks(ServerNotif, ServerRequest, Ignore, Ignore);
    netRecvGroup_SetNumOfWorkers(net_AllocRecvGroup(&client.net, kPeerGroup, &cb, MOS_UMT_CLASS__INVALID_ID), 2);
    net_Start(&client.net, 0);
    const HNetCon hRpc = client.Connect(0xB, NET_OWNER_TYPE__TGT, rpcPort);
    static KavManager manager;
    manager.Start();
    Server low{kLow, scratch + "/low", Kav{}, NET_CON__INVALID_HCON};
    Server high{kHigh, scratch + "/high", Kav{}, NET_CON__INVALID_HCON};
    const char *pFailed = hRpc == NET_CON__INVALID_HCON                                 ? "messaging connection"
                          : !Bring(manager, low, 0x300) || !Bring(manager, high, 0x301) ? "kav start or registration"
                          : !Peer(manager, low, high) || !Peer(manager, high, low)      ? "peer addition"
                          : !WaitFor([&] { return Logged(high, "Success!! 9 tgt ID 5"); }) ? "channel sync"
                                                                                           : nullptr;
    const bool bReady = pFailed == nullptr;
    double bestTest = 0;
    double bestRpc = 0;
    for (int round = 0; bReady && round < kRounds; round++) {
        const double rpc = RpcStream(&client, hRpc);
        const double test = NetTest(manager, high);
        printf("round %d: network test %.0f MB/s, messaging stream %.0f MB/s\n", round, test / 1e6, rpc / 1e6);
        bestTest = std::max(bestTest, test);
        bestRpc = std::max(bestRpc, rpc);
    }
    if (!bReady) {
        fprintf(stderr, "set-up failed: %s\n", pFailed);
    }
    printf("network test of %u x 256 KiB in flight: %.0f MB/s; messaging stream of the same: %.0f MB/s\n", kInFlight,
           bestTest / 1e6, bestRpc / 1e6);
    printf("target net_test_vs_rpc_stream: %.2f (goal >= 0.8)\n", bestRpc > 0 ? bestTest / bestRpc : 0.0);
    fflush(stdout);
    StopKav(low.kav);
    StopKav(high.kav);
    close(serverStdin);
    waitpid(rpcServer, nullptr, 0);
    std::filesystem::remove_all(scratch);
    _exit(bReady ? 0 : 1);
}
