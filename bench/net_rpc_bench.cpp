// Messaging speed against plain TCP, measured side by side in one run on
// loopback, each side a process of its own:
// - round trip of an empty request and its empty reply between two messaging
//   instances, against a ping-pong of 128-byte messages between two minimal
//   processes with TCP_NODELAY (p50 and p99 of both). They alternate in
//   blocks, each plain block with a fresh pair of processes: where the
//   kernel happens to place one pair moves its whole result, and the
//   alternation lets every side see the same machine. The messaging pairs
//   run twice: with quick-ack 0, which leaves acknowledgements to the
//   kernel as the plain pair does (the target), and with the default 2,
//   which has every received frame acknowledged at once, a segment of its
//   own (reported beside);
// - a one-way stream of 4 KiB notifications against plain 4 KiB writes;
// - 64 connections each keeping 8 requests in flight;
// - 8 connections each keeping 64 requests in flight (far more than the
//   server's groups serve at once, so its receive side holds the senders
//   back), against a plain echo of the same 128-byte lead blocks over 8
//   connections with as many in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/net/net_peer_node.h"
#include "bench_fork.h"
#include "mos_types.h"
#include "usr/mos_net_addr.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kLatencyBlocks = 10;
const int kRoundsPerBlock = 2000;
const int kWarmUpRounds = 100;
const size_t kPingPongBytes = 128;
const size_t kStreamChunk = 4096;
const double kStreamSeconds = 1.0;

struct Latency {
    double p50Micros;
    double p99Micros;
};

int ListenLoopback(Port *pPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *pPort = ntohs(addr.sin_port);
    return fd;
}

int ConnectLoopback(Port port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool ReadFull(int fd, char *pBuf, size_t len)
{
    while (len != 0) {
        ssize_t n = read(fd, pBuf, len);
        if (n <= 0) {
            return false;
        }
        pBuf += n;
        len -= (size_t)n;
    }
    return true;
}

bool WriteFull(int fd, const char *pBuf, size_t len)
{
    while (len != 0) {
        ssize_t n = write(fd, pBuf, len);
        if (n <= 0) {
            return false;
        }
        pBuf += n;
        len -= (size_t)n;
    }
    return true;
}

// A child process that accepts one connection and runs serve on it.
template <typename Serve>
pid_t ForkServer(int listenFd, Serve serve)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = accept(listenFd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        serve(fd);
        _exit(0);
    }
    return pid;
}

Latency Percentiles(std::vector<double> &micros)
{
    std::sort(micros.begin(), micros.end());
    return Latency{micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Appends the round-trip times of one fresh pair of processes.
void PlainPingPong(std::vector<double> *pMicros)
{
    Port port = 0;
    int listenFd = ListenLoopback(&port);
    pid_t pid = ForkServer(listenFd, [](int fd) {
        char buf[kPingPongBytes];
        while (ReadFull(fd, buf, sizeof(buf)) && WriteFull(fd, buf, sizeof(buf))) {
        }
    });
    close(listenFd);
    int fd = ConnectLoopback(port);
    char buf[kPingPongBytes] = {};
    for (int i = 0; i < kRoundsPerBlock; i++) {
        auto start = Clock::now();
        WriteFull(fd, buf, sizeof(buf));
        ReadFull(fd, buf, sizeof(buf));
        pMicros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    waitpid(pid, nullptr, 0);
}

// Bytes per second of 4 KiB writes that the peer reads and drops.
double PlainStream()
{
    Port port = 0;
    int listenFd = ListenLoopback(&port);
    pid_t pid = ForkServer(listenFd, [](int fd) {
        std::vector<char> buf(1 << 20);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
    });
    close(listenFd);
    int fd = ConnectLoopback(port);
    std::vector<char> chunk(kStreamChunk, 'x');
    UINT64 bytes = 0;
    auto start = Clock::now();
    double seconds = 0;
    while (seconds < kStreamSeconds) {
        for (int i = 0; i < 256; i++) {
            WriteFull(fd, chunk.data(), chunk.size());
        }
        bytes += 256 * kStreamChunk;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(fd);
    waitpid(pid, nullptr, 0);
    return (double)bytes / seconds;
}

const int kPipelinedCons = 8;
const int kPipelinedInFlight = 64;
const double kPipelinedSeconds = 2.0;
const size_t kLeadBytes = 128;

// The plain echo process: it accepts kPipelinedCons connections and answers
// every 128-byte lead block with one of its own, a thread per connection
// and, as on a messaging path, a read and a write per block. Forked before
// this process starts any thread.
pid_t ForkPlainEchoServer(int listenFd)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::thread> conns;
        for (int i = 0; i < kPipelinedCons; i++) {
            int fd = accept(listenFd, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            conns.emplace_back([fd] {
                char frame[kLeadBytes];
                while (ReadFull(fd, frame, sizeof(frame)) && WriteFull(fd, frame, sizeof(frame))) {
                }
                close(fd);
            });
        }
        for (std::thread &t : conns) {
            t.join();
        }
        _exit(0);
    }
    close(listenFd);
    return pid;
}

// Replies per second of kPipelinedCons connections to the echo process on
// port, each keeping kPipelinedInFlight blocks in flight.
double PlainPipelinedEcho(pid_t server, Port port)
{
    std::atomic<bool> bStop{false};
    std::atomic<UINT64> replies{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kPipelinedCons; i++) {
        clients.emplace_back([&] {
            int fd = ConnectLoopback(port);
            char frame[kLeadBytes] = {};
            for (int j = 0; j < kPipelinedInFlight; j++) {
                WriteFull(fd, frame, sizeof(frame));
            }
            UINT64 mine = 0;
            while (!bStop && ReadFull(fd, frame, sizeof(frame)) && WriteFull(fd, frame, sizeof(frame))) {
                mine++;
            }
            replies += mine;
            shutdown(fd, SHUT_WR);
            close(fd);
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kPipelinedSeconds));
    bStop = true;
    for (std::thread &t : clients) {
        t.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    waitpid(server, nullptr, 0);
    return (double)replies.load() / seconds;
}

// ---- Messaging -----------------------------------------------------------------

const int kStreamSenders = 32;
const UINT32 kStreamGroup = KAV_PEER__GROUP;
const int kManyCons = 64;
const int kInFlight = 8;
const double kManySeconds = 2.0;

std::atomic<UINT64> serverNotifBytes_G{0};
KavPeerNode *pNode_G = nullptr;

Mos_RC ServerNotif(void *, PNetRpcData pReq)
{
    serverNotifBytes_G += pReq->iov.totalSizeOfData;
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    return MOS_RC__SUCCESS;
}

// Empty requests get empty replies; KAV_PEER_REQ__COUNT gets the
// notification bytes taken so far, in 4 KiB units.
void ServerRequest(HNetCon, void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(&pNode_G->net, &resp, pReq, TRUE);
    pRes->context = pReq->context == KAV_PEER_REQ__COUNT ? (UINT32)(serverNotifBytes_G.load() / kStreamChunk)
                                                         : (UINT32)MOS_RC__SUCCESS;
    netRecvGroup_SendResponse(&pNode_G->net, &resp, pReq, TRUE);
    netMsgSndAsync_Destroy(&resp);
}

void Ignore(void *, PNetRpcMsg)
{
}

NetConfParam BenchConf(UINT64 quickAck)
{
    NetConfParam conf = kavPeer_Conf();
    conf.quickAck = quickAck;
    conf.pollTimeout = NET_POLL__DEF_TIMEOUT;
    conf.pollWorkers = 4;
    return conf;
}

// The server process: one instance on port, until its standard input closes.
pid_t ForkMessagingServer(Port port, UINT64 quickAck, int *pStdinFd)
{
    return benchFork_Server(
        [&] {
            kavPeer_LayersStart();
            static KavPeerNode node;
            pNode_G = &node;
            node.Init(0xB, NET_OWNER_TYPE__RUD, BenchConf(quickAck));
            NetRecvGrpCallback cb = kavPeer_GroupCallbacks(ServerNotif, ServerRequest, Ignore, Ignore);
            netRecvGroup_SetNumOfWorkers(
                net_AllocRecvGroup(&node.net, kStreamGroup, &cb, MOS_UMT_CLASS__INVALID_ID), 16);
            net_Start(&node.net, port);
        },
        pStdinFd);
}

Mos_RC SyncRequest(PNet pNet, HNetCon hCon, UINT32 context, UINT32 *pCode)
{
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pReq->context = context;
    pReq->grpId = kStreamGroup;
    Mos_RC rc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
    *pCode = msg.msgSnd.rpcRes.context;
    kavPeer_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
    netMsgSndAsync_Destroy(&msg);
    return rc;
}

// Appends the round-trip times of rounds requests, one at a time, after
// kWarmUpRounds unmeasured ones that bring both sides out of their sleep.
void MessagingRoundTrip(KavPeerNode *pNode, HNetCon hCon, int rounds, std::vector<double> *pMicros)
{
    kavPeer_RunInUmt(&pNode->workers.base, [&] {
        for (int i = -kWarmUpRounds; i < rounds; i++) {
            UINT32 code = 0;
            auto start = Clock::now();
            if (SyncRequest(&pNode->net, hCon, 1, &code) != MOS_RC__SUCCESS) {
                fprintf(stderr, "request failed\n");
                exit(1);
            }
            if (i >= 0) {
                pMicros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    });
}

// Bytes per second of 4 KiB notifications, counted once the peer has taken
// them all.
double MessagingStream(KavPeerNode *pNode, HNetCon hCon)
{
    static char chunk[kStreamChunk];
    std::atomic<UINT64> sent{0};
    std::atomic<bool> bStop{false};
    std::atomic<int> running{kStreamSenders};
    auto start = Clock::now();
    struct Sender {
        static void Run(void *pArg) { (*static_cast<std::function<void()> *>(pArg))(); }
    };
    std::function<void()> body = [&] {
        while (!bStop) {
            NetRpcMsg msg;
            PNetRpcData pData = netMsgSndAsync_Init(&msg, &pNode->net, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
            pData->grpId = kStreamGroup;
            netIov_AddBuffer(&pData->iov, chunk, sizeof(chunk), NET_IOV_BUF_TYPE__STATIC);
            if (netRpc_SendNotification(&pNode->net, hCon, &msg, TRUE) == MOS_RC__SUCCESS) {
                sent++;
            }
            netIov_Reset(&pData->iov);
            netMsgSndAsync_Destroy(&msg);
        }
        running--;
    };
    for (int i = 0; i < kStreamSenders; i++) {
        mosUmt_CreateUThreadEx(Sender::Run, &body, &pNode->workers.base, nullptr, FALSE, MosUmtClassId{0xFFFFFFFF, 0});
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kStreamSeconds));
    bStop = true;
    while (running.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UINT32 taken = 0;
    for (int i = 0; i < 10000 && taken < sent.load(); i++) {
        kavPeer_RunInUmt(&pNode->workers.base, [&] { SyncRequest(&pNode->net, hCon, KAV_PEER_REQ__COUNT, &taken); });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (double)sent.load() * kStreamChunk / seconds;
}

// Requests per second and p99 of numCons connections (each its own client
// instance, as that many peers would be, with ids from firstConId), each
// keeping inFlight requests in flight for seconds.
struct ManyResult {
    double rps;
    double p99Micros;
};

ManyResult MessagingManyCons(Port port, int numCons, int inFlight, double seconds, ConId firstConId)
{
    // The instances run until the process ends: nothing here stops them.
    static std::vector<std::unique_ptr<KavPeerNode>> nodes;
    std::vector<HNetCon> cons;
    NetConfParam conf = kavPeer_Conf();
    conf.pollWorkers = 1;
    conf.maxNumOfWorkers = 2;
    conf.pollTimeout = NET_POLL__DEF_TIMEOUT;
    const size_t firstNode = nodes.size();
    for (int i = 0; i < numCons; i++) {
        nodes.push_back(std::make_unique<KavPeerNode>());
        KavPeerNode *pNode = nodes.back().get();
        pNode->Init(firstConId + i, NET_OWNER_TYPE__INI, conf);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(ServerNotif, ServerRequest, Ignore, Ignore);
        netRecvGroup_SetNumOfWorkers(net_AllocRecvGroup(&pNode->net, kStreamGroup, &cb, MOS_UMT_CLASS__INVALID_ID), 1);
        net_Start(&pNode->net, 0);
        cons.push_back(pNode->Connect(0xB, NET_OWNER_TYPE__RUD, port));
        if (cons.back() == NET_CON__INVALID_HCON) {
            fprintf(stderr, "connection %d did not connect\n", i);
            exit(1);
        }
    }
    std::atomic<bool> bStop{false};
    std::atomic<int> running{numCons * inFlight};
    std::mutex lock;
    std::vector<double> micros;
    std::vector<std::function<void()>> bodies;
    bodies.reserve(numCons);
    for (int i = 0; i < numCons; i++) {
        KavPeerNode *pNode = nodes[firstNode + i].get();
        HNetCon hCon = cons[i];
        bodies.push_back([&, pNode, hCon] {
            std::vector<double> mine;
            while (!bStop) {
                UINT32 code = 0;
                auto start = Clock::now();
                if (SyncRequest(&pNode->net, hCon, 1, &code) == MOS_RC__SUCCESS) {
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            micros.insert(micros.end(), mine.begin(), mine.end());
            running--;
        });
    }
    struct Runner {
        static void Run(void *pArg) { (*static_cast<std::function<void()> *>(pArg))(); }
    };
    auto start = Clock::now();
    for (int i = 0; i < numCons; i++) {
        for (int j = 0; j < inFlight; j++) {
            mosUmt_CreateUThreadEx(Runner::Run, &bodies[i], &nodes[firstNode + i]->workers.base, nullptr, FALSE,
                                   MosUmtClassId{0xFFFFFFFF, 0});
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    bStop = true;
    while (running.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ManyResult result{(double)micros.size() / elapsed, Percentiles(micros).p99Micros};
    return result;
}


// A messaging server process and a client instance of this process
// connected to it, both with one quick-ack setting. The servers are forked
// before this process starts its own runtime layers.
struct MessagingPair {
    pid_t server = -1;
    int serverStdin = -1;
    Port port = 0;
    KavPeerNode node;
    HNetCon hCon = NET_CON__INVALID_HCON;

    void StartServer(UINT64 quickAck)
    {
        close(ListenLoopback(&port)); // a free loopback port for the server
        server = ForkMessagingServer(port, quickAck, &serverStdin);
    }
    void Connect(ConId myConId, UINT64 quickAck)
    {
        node.Init(myConId, NET_OWNER_TYPE__TGT, BenchConf(quickAck));
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(ServerNotif, ServerRequest, Ignore, Ignore);
        netRecvGroup_SetNumOfWorkers(net_AllocRecvGroup(&node.net, kStreamGroup, &cb, MOS_UMT_CLASS__INVALID_ID),
                                     2);
        net_Start(&node.net, 0);
        hCon = node.Connect(0xB, NET_OWNER_TYPE__RUD, port);
        if (hCon == NET_CON__INVALID_HCON) {
            fprintf(stderr, "no connection to the messaging server\n");
            exit(1);
        }
    }
    void StopServer()
    {
        close(serverStdin);
        waitpid(server, nullptr, 0);
    }
};

} // namespace

int main()
{
    double plainBps = PlainStream();
    printf("plain TCP stream of %zu-byte writes: %.0f MB/s\n", kStreamChunk, plainBps / 1e6);

    Port plainEchoPort = 0;
    pid_t plainEcho = ForkPlainEchoServer(ListenLoopback(&plainEchoPort));
    static MessagingPair kernelAcks;  // quick-ack 0
    static MessagingPair defaultAcks; // quick-ack 2, the setting's default
    kernelAcks.StartServer(0);
    defaultAcks.StartServer(2);
    kavPeer_LayersStart();
    kernelAcks.Connect(0xA, 0);
    defaultAcks.Connect(0xC, 2);
    std::vector<double> plainMicros;
    std::vector<double> kernelAckMicros;
    std::vector<double> defaultAckMicros;
    for (int block = 0; block < kLatencyBlocks; block++) {
        PlainPingPong(&plainMicros);
        MessagingRoundTrip(&kernelAcks.node, kernelAcks.hCon, kRoundsPerBlock, &kernelAckMicros);
        MessagingRoundTrip(&defaultAcks.node, defaultAcks.hCon, kRoundsPerBlock, &defaultAckMicros);
    }
    Latency plain = Percentiles(plainMicros);
    Latency rpc = Percentiles(kernelAckMicros);
    Latency rpcDefault = Percentiles(defaultAckMicros);
    printf("plain TCP ping-pong of %zu bytes: p50 %.1f us, p99 %.1f us\n", kPingPongBytes, plain.p50Micros,
           plain.p99Micros);
    printf("messaging round trip of an empty request, quick-ack 0: p50 %.1f us, p99 %.1f us\n", rpc.p50Micros,
           rpc.p99Micros);
    printf("messaging round trip of an empty request, quick-ack 2 (default): p50 %.1f us, p99 %.1f us\n",
           rpcDefault.p50Micros, rpcDefault.p99Micros);
    double msgBps = MessagingStream(&defaultAcks.node, defaultAcks.hCon);
    printf("messaging stream of %zu-byte notifications: %.0f MB/s\n", kStreamChunk, msgBps / 1e6);
    ManyResult many = MessagingManyCons(defaultAcks.port, kManyCons, kInFlight, kManySeconds, 0x1000);
    printf("%d connections x %d requests in flight: %.0f requests/s, p99 %.1f us\n", kManyCons, kInFlight, many.rps,
           many.p99Micros);
    ManyResult pipelined =
        MessagingManyCons(defaultAcks.port, kPipelinedCons, kPipelinedInFlight, kPipelinedSeconds, 0x2000);
    double plainPipelinedRps = PlainPipelinedEcho(plainEcho, plainEchoPort);
    printf("%d connections x %d requests in flight: %.0f requests/s, p99 %.1f us; plain echo %.0f replies/s\n",
           kPipelinedCons, kPipelinedInFlight, pipelined.rps, pipelined.p99Micros, plainPipelinedRps);

    printf("target rpc_round_trip_p50_ratio: %.2f (goal <= 2)\n", rpc.p50Micros / plain.p50Micros);
    printf("target rpc_round_trip_p50_ratio_default_quick_ack: %.2f (goal report)\n",
           rpcDefault.p50Micros / plain.p50Micros);
    printf("target notification_stream_ratio: %.2f (goal >= 0.5)\n", msgBps / plainBps);
    printf("target many_connections_requests_per_second: %.0f (goal report)\n", many.rps);
    printf("target many_connections_p99_us: %.1f (goal report)\n", many.p99Micros);
    printf("target rpc_pipelined_8x_vs_plain_tcp: %.2f (goal >= 0.5)\n", pipelined.rps / plainPipelinedRps);
    fflush(stdout);
    kernelAcks.StopServer();
    defaultAcks.StopServer();
    _exit(0);
}
