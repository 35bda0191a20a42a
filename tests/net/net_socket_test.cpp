// Messaging sockets and the listener on real loopback sockets: echo service
// by tasks on two workers, back-pressure of a full send buffer, disconnect
// with queued senders, connect failures and peer close, IPv4 peers on the
// dual-stack listener, stopping and restarting the listener, and receives
// served from bytes read ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/net.h"
#include "net/net_listen.h"
#include "net/net_socket.h"
#include "support/net_env.h"
#include "support/net_loopback.h"
#include "support/umt_env.h"
#include "usr/linux/mos_sock.h"

// Runs the socket steps for connect, send, receive and disconnect, and the listener, against
// ordinary blocking sockets that the test holds as the peer. The steps run as tasks on an
// instance's workers; a test puts a vector into the task's area, starts the step and joins the
// task for its result. Where order matters, it first polls one of the socket's counters, read
// atomically because workers change it, until the step is known to wait. Accepted connections go
// to AcceptSink, which owns their records until Drain. A socket record must be back in INIT before
// it is destroyed.
KAV_NET_TEST_ENV();

namespace {

// Every blocking call of the test's own peer gives up after this long, so a
// broken engine fails the test instead of hanging it.
constexpr int kPeerTimeoutSec = 5;

// A read or write that runs out of time returns -1, which ReadFull and WriteFull report as false.
void SetPeerTimeouts(int fd)
{
    timeval tv = {kPeerTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Connects to the loopback address of the given family. The caller owns the returned descriptor;
// on failure it is closed here and the result is -1, which some tests expect as proof that nobody
// listens.
int ConnectPlain(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd == -1) {
        return -1;
    }
    // Set before connecting because on Linux the send time-out also limits connect.
    SetPeerTimeouts(fd);
    sockaddr_storage storage = {};
    socklen_t len;
    if (family == AF_INET6) {
        auto *pIn6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_addr = in6addr_loopback;
        pIn6->sin6_port = htons(port);
        len = sizeof(*pIn6);
    } else {
        auto *pIn = reinterpret_cast<sockaddr_in *>(&storage);
        pIn->sin_family = AF_INET;
        pIn->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pIn->sin_port = htons(port);
        len = sizeof(*pIn);
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&storage), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stream may deliver fewer bytes than asked for, so it reads on from where it stopped: 4 bytes
// may come as 1 and then 3. End of stream, an error and a time-out all give false.
bool ReadFull(int fd, void *pBuf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char *>(pBuf) + got, len - got);
        if (n <= 0) {
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

// The counterpart of ReadFull: write may accept only part of the data when the socket's buffer is
// nearly full, so the rest is offered again.
bool WriteFull(int fd, const void *pBuf, size_t len)
{
    size_t put = 0;
    while (put < len) {
        ssize_t n = write(fd, static_cast<const char *>(pBuf) + put, len - put);
        if (n <= 0) {
            return false;
        }
        put += (size_t)n;
    }
    return true;
}

// A vector over one buffer.
struct OneBufIov {
    NetSmallIov iov;
    // The vector only points to pBuf, so the caller's memory must outlive this object and any task
    // that uses it.
    OneBufIov(void *pBuf, UINT32 len)
    {
        // The memory is uninitialised here, so it is cleared before the vector's own reset works
        // on it.
        memset(static_cast<void *>(&iov), 0, sizeof(iov));
        netIov_Reset(&iov);
        netIov_AddBuffer(&iov, pBuf, len, NET_IOV_BUF_TYPE__STATIC);
    }
    ~OneBufIov() { netIov_Destroy(&iov); }
};

// An accepted socket served by one task that sends back whatever arrives
// until the peer goes, then disconnects.
struct EchoConn {
    // Must stay the first member: echo_Mit gets a pointer to the task inside it and casts that to
    // the whole EchoConn.
    NetMit mit;
    NetSocket sock;
    NetSmallIov rxIov;
    NetSmallIov txIov;
    // Used for receiving and sending in turn. One buffer is enough because a chunk is sent back
    // completely before the next receive starts.
    UINT8 buf[256];
};

// Receives into buf, sends back just what came, and repeats until either step fails; both ways out
// lead to the disconnect. The two pointers are worked out from pMit ahead of MOS_MIT__BEGIN, and
// what has to last from one step to the next is kept in EchoConn or the task's area, not in
// locals.
MOS_MIT__DEFINE_CALLBACK(echo_Mit)
{
    MOS_MIT__VARS;
    EchoConn *pConn = reinterpret_cast<EchoConn *>(pMit);
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    MOS_MIT__BEGIN;
    for (;;) {
        netIov_Reset(&pConn->rxIov);
        netIov_AddBuffer(&pConn->rxIov, pConn->buf, sizeof(pConn->buf), NET_IOV_BUF_TYPE__STATIC);
        pArea->pIov = &pConn->rxIov;
        // Without this the receive would wait for all 256 bytes, and a short message such as "echo
        // 7" would never be answered.
        pArea->sockArea.bPartialRecv = TRUE;
        MOS_MIT__CALL(netSock_Recv_CK);
        if (MOS_MIT__LAST_RC != MOS_RC__SUCCESS) {
            break;
        }
        netIov_Reset(&pConn->txIov);
        // Sends only the bytes that arrived: 6 for "echo 7", not the whole buffer.
        netIov_AddBuffer(&pConn->txIov, pConn->buf, pArea->sockArea.partialRecvOffset, NET_IOV_BUF_TYPE__STATIC);
        pArea->pIov = &pConn->txIov;
        // The area is shared by both steps, so the receive's setting is taken back here and made
        // again at the top of the loop.
        pArea->sockArea.bPartialRecv = FALSE;
        MOS_MIT__CALL(netSock_Send_CK);
        if (MOS_MIT__LAST_RC != MOS_RC__SUCCESS) {
            break;
        }
    }
    // Brings the socket back to INIT, which Drain checks before it destroys the record.
    MOS_MIT__CALL(netSock_Disconnect_CK);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Takes what the listener accepts: an echo task per socket, or only the
// count and the peer address when bEcho is off (the descriptor is closed).
struct AcceptSink {
    explicit AcceptSink(PNet pNetIn) : pNet(pNetIn) {}
    PNet pNet;
    bool bEcho = true;
    std::mutex mtx;
    std::vector<EchoConn *> conns;
    std::vector<NetAddress> peers;
    std::atomic<int> accepted{0};

    // The listener knows only a plain function and a context pointer; this passes the socket on to
    // the sink behind that pointer.
    static void Handler(NetListen *pListen, SOCKET socket, void *pCtx)
    {
        (void)pListen;
        static_cast<AcceptSink *>(pCtx)->Take(socket);
    }

    // Makes a record for the accepted descriptor, notes the peer's address and starts the task
    // that will end in a disconnect. The record stays in conns until Drain deletes it.
    void Take(SOCKET socket)
    {
        EchoConn *pConn = new EchoConn;
        // Both vectors are prepared even when no echo is wanted, because Drain destroys them in
        // either case.
        memset(static_cast<void *>(&pConn->rxIov), 0, sizeof(pConn->rxIov));
        memset(static_cast<void *>(&pConn->txIov), 0, sizeof(pConn->txIov));
        netIov_Reset(&pConn->rxIov);
        netIov_Reset(&pConn->txIov);
        // No address is given, as the peer's is read from the accepted descriptor by
        // netSocket_InitPeerAddr below.
        netSocket_Create(&pConn->sock, pNet, nullptr, SOCKET_ROLE__SNDRCV);
        netSocket_ConnectViaAccept(&pConn->sock, socket);
        EXPECT_TRUE(netSocket_InitPeerAddr(&pConn->sock));
        {
            std::lock_guard<std::mutex> guard(mtx);
            // A copy, so the address can still be checked after Drain has deleted the record.
            peers.push_back(pConn->sock.addr);
            conns.push_back(pConn);
        }
        netMit_Init(&pConn->mit, pNet, TRUE);
        pConn->mit.mitArea.sockArea.pSock = &pConn->sock;
        // Counted after the record is in conns, so a test that has waited for the count can call
        // Drain and find every connection.
        accepted++;
        if (bEcho) {
            mosMit_Start(&pConn->mit.mit, echo_Mit);
        } else {
            // The disconnect step serves as the whole task and closes the descriptor.
            mosMit_Start(&pConn->mit.mit, netSock_Disconnect_CK);
        }
    }

    // Joins every connection's task (their peers must be gone) and frees it.
    void Drain()
    {
        std::lock_guard<std::mutex> guard(mtx);
        for (EchoConn *pConn : conns) {
            // Waits for the end of the task with a limit before joining it, so a task that is
            // stuck fails the test instead of blocking the join.
            ASSERT_TRUE(kavTest_WaitFor([&] {
                return __atomic_load_n(&pConn->mit.mit.state, __ATOMIC_SEQ_CST) == MOS_MIT_STATE__DEAD;
            }, 8000));
            EXPECT_EQ(mosMit_JoinSync(&pConn->mit.mit), MOS_RC__SUCCESS);
            EXPECT_EQ(pConn->sock.state, SOCKET_STATE__INIT);
            netSocket_Destroy(&pConn->sock);
            netIov_Destroy(&pConn->rxIov);
            netIov_Destroy(&pConn->txIov);
            delete pConn;
        }
        conns.clear();
    }
};

// Includes the listening socket: with 64 connections and a running listener it gives 65.
UINT32 RegisteredSockets(PNet pNet)
{
    return __atomic_load_n(&pNet->poll.dbgQuery.numOfSocketsInArray, __ATOMIC_SEQ_CST);
}

// The listener uses IPv6 where the host has it, so the port is looked for in the same family.
Port FreeListenPort()
{
    return kavTest_LoopbackUsable(AF_INET6) ? kavTest_UnusedPort(AF_INET6) : kavTest_UnusedPort(AF_INET);
}

class NetSocketTest : public testing::Test {
protected:
    // The order of the members matters: pNet is taken from inst, and sink from pNet.
    KavNet_Instance inst{2, 4, 2};
    PNet pNet = inst.pNet;
    AcceptSink sink{pNet};
};

TEST_F(NetSocketTest, SixtyFourEchoSocketsAreServedByTwoWorkersWithoutNewThreads)
{
    constexpr int kSockets = 64;
    netListen_SetNewSocketHandler(&pNet->listen, AcceptSink::Handler, &sink);
    netListen_Start(&pNet->listen, FreeListenPort());
    Port port = netListen_GetPort(&pNet->listen);
    ASSERT_NE(port, 0);
    // Taken with the listener already running, so any growth later on would be due to the
    // connections.
    UINT32 threadsBefore = kavNet_ThreadCount();

    std::vector<int> clients;
    for (int i = 0; i < kSockets; i++) {
        int fd = ConnectPlain(AF_INET, port);
        ASSERT_NE(fd, -1);
        clients.push_back(fd);
    }
    ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == kSockets; }));
    // Every socket at once: all requests are in flight before any answer is read.
    for (int i = 0; i < kSockets; i++) {
        char msg[32];
        int len = snprintf(msg, sizeof(msg), "echo %d", i);
        // len leaves out the terminating zero, so only the text is sent. The answer is read into a
        // zeroed array, which makes it a string again.
        ASSERT_TRUE(WriteFull(clients[i], msg, (size_t)len));
    }
    for (int i = 0; i < kSockets; i++) {
        char expect[32];
        int len = snprintf(expect, sizeof(expect), "echo %d", i);
        char got[32] = {};
        ASSERT_TRUE(ReadFull(clients[i], got, (size_t)len)) << "socket " << i;
        EXPECT_STREQ(got, expect);
    }
    // Serving 64 connections must not have started a single thread.
    EXPECT_EQ(kavNet_ThreadCount(), threadsBefore);
    EXPECT_EQ(netWorkGroup_GetNumOfWorkers(&pNet->wrkGrp), 2u);
    EXPECT_EQ(RegisteredSockets(pNet), (UINT32)kSockets + 1);

    for (int fd : clients) {
        // An echo task ends only when its peer goes, so the clients are closed before Drain waits
        // for the tasks.
        close(fd);
    }
    sink.Drain();
    EXPECT_EQ(RegisteredSockets(pNet), 1u);
}

// A socket in CONNECTED state over the server end of a plain loopback pair.
struct AcceptedPair {
    NetSocket sock;
    int peer = -1;
    // Gives the server end to sock and keeps the other end as peer. The destructor closes only
    // peer; the test itself must disconnect and destroy sock.
    AcceptedPair(PNet pNet)
    {
        int server = -1;
        EXPECT_TRUE(kavTest_ConnectedPair(AF_INET, &peer, &server));
        SetPeerTimeouts(peer);
        netSocket_Create(&sock, pNet, nullptr, SOCKET_ROLE__SNDRCV);
        netSocket_ConnectViaAccept(&sock, server);
    }
    ~AcceptedPair()
    {
        // A test that closes the peer early sets it to -1, so that the number is not closed a
        // second time.
        if (peer != -1) {
            close(peer);
        }
    }
};

// Byte i is 7 * i + seed, cut to 8 bits: seed 3 gives 3, 10, 17 and so on. The sequence repeats
// only after 256 bytes, so lost, doubled or swapped pieces show up in a comparison.
std::vector<UINT8> Pattern(size_t len, UINT8 seed)
{
    std::vector<UINT8> data(len);
    for (size_t i = 0; i < len; i++) {
        data[i] = (UINT8)(i * 7 + seed);
    }
    return data;
}

constexpr size_t kBigSend = 1024 * 1024; // far past any loopback buffer

// Small socket buffers; the parameter is breakDoIOLoop (0: a step never
// yields between its system calls).
class NetSocketSmallBufferTest : public testing::TestWithParam<UINT64> {
protected:
    static NetConfParam SmallBuffers(UINT64 breakDoIOLoop)
    {
        NetConfParam conf = kavNet_DefaultConf();
        // Small enough that a send of kBigSend must stop and wait many times before it is through.
        conf.sendBufferInKb = 16;
        conf.recvBufferInKb = 16;
        conf.breakDoIOLoop = breakDoIOLoop;
        return conf;
    }
    KavNet_Instance inst{2, 4, 2, SmallBuffers(GetParam())};
    PNet pNet = inst.pNet;
};

INSTANTIATE_TEST_SUITE_P(BreakDoIOLoop, NetSocketSmallBufferTest, testing::Values(0, 1, 3));

TEST_P(NetSocketSmallBufferTest, SendIntoFullBufferWaitsForWritabilityAndCompletes)
{
    AcceptedPair pair(pNet);
    // The kernel reports more than was asked for, since Linux doubles the value for its own
    // bookkeeping; hence the factor.
    EXPECT_EQ(netSocket_GetSndBufSizeInBs(&pair.sock), 16 * 1024 * SOCKET_BUF_ACTUAL_SIZE_FACTOR);
    EXPECT_EQ(netSocket_GetRcvBufSizeInBs(&pair.sock), 16 * 1024 * SOCKET_BUF_ACTUAL_SIZE_FACTOR);
    std::vector<UINT8> data = Pattern(kBigSend, 3);
    OneBufIov iov(data.data(), (UINT32)data.size());
    KavNet_Task sender(pNet, &pair.sock);
    sender.Area().pIov = &iov.iov;
    sender.Start(netSock_Send_CK);
    NetSocket_DirectionStat *pSendStat = &pair.sock.dirStat[NET_SOCKET_DIRECTION_VAL__SEND];
    // Nobody reads yet, so the send has to run into the full buffer. The counter shows that it
    // stopped there, and the task must still be alive.
    ASSERT_TRUE(kavTest_WaitFor([&] { return __atomic_load_n(&pSendStat->brokenOps, __ATOMIC_SEQ_CST) >= 1; }));
    EXPECT_FALSE(sender.IsDead());

    std::vector<UINT8> got(kBigSend);
    // Each read makes room and lets the waiting task go on, so the data can only arrive completely
    // if the task is woken every time.
    ASSERT_TRUE(ReadFull(pair.peer, got.data(), got.size()));
    EXPECT_EQ(sender.Join(), MOS_RC__SUCCESS);
    // Compared as a plain condition so that a failure does not print a megabyte of bytes.
    EXPECT_TRUE(got == data);
    EXPECT_GE(pSendStat->brokenOps, 1u);
    EXPECT_EQ(pSendStat->totalBytes.total, kBigSend);

    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&pair.sock);
}

TEST_P(NetSocketSmallBufferTest, DisconnectAbortsBlockedAndQueuedSendersAndReturnsSocketToInit)
{
    AcceptedPair pair(pNet);
    UINT32 registeredBefore = RegisteredSockets(pNet);
    std::vector<UINT8> data = Pattern(kBigSend, 9);
    OneBufIov iov(data.data(), (UINT32)data.size());
    KavNet_Task blocked(pNet, &pair.sock);
    KavNet_Task queued1(pNet, &pair.sock);
    KavNet_Task queued2(pNet, &pair.sock);
    for (KavNet_Task *pTask : {&blocked, &queued1, &queued2}) {
        // One vector serves all three tasks, since the queued ones are aborted before their turn
        // comes.
        pTask->Area().pIov = &iov.iov;
    }
    blocked.Start(netSock_Send_CK);
    // The first sender must be the current one before the others start, so that it is clear which
    // task is blocked and which are queued.
    ASSERT_TRUE(kavTest_WaitFor([&] {
        return __atomic_load_n(&pair.sock.dirStat[NET_SOCKET_DIRECTION_VAL__SEND].brokenOps, __ATOMIC_SEQ_CST) >= 1;
    }));
    queued1.Start(netSock_Send_CK);
    queued2.Start(netSock_Send_CK);
    ASSERT_TRUE(kavTest_WaitFor([&] {
        // The list counts only tasks that wait for their turn. The blocked sender is the current
        // one, so two are expected here and not three.
        return __atomic_load_n(&pair.sock.os.sendList.mitList.counter, __ATOMIC_SEQ_CST) == 2;
    }));

    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    // The sender stopped in the middle of its data and those that never started get the same code,
    // and all of them can be joined.
    EXPECT_EQ(blocked.Join(), MOS_RC__ABORTED);
    EXPECT_EQ(queued1.Join(), MOS_RC__ABORTED);
    EXPECT_EQ(queued2.Join(), MOS_RC__ABORTED);
    EXPECT_EQ(pair.sock.state, SOCKET_STATE__INIT);
    EXPECT_EQ(pair.sock.socket, -1);
    EXPECT_EQ(pair.sock.os.sendList.pCurrMit, nullptr);
    EXPECT_EQ(RegisteredSockets(pNet), registeredBefore - 1);
    // Once in INIT the queue refuses new senders instead of queueing them.
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Send_CK, &iov.iov), MOS_RC__NOT_CONN);
    netSocket_Destroy(&pair.sock);
}

// A loopback listener of the test's own, and its address.
int ListenWithAddress(NetAddress *pAddr)
{
    uint16_t port = 0;
    int listener = kavTest_ListenLoopback(AF_INET, &port);
    EXPECT_NE(listener, -1);
    EXPECT_EQ(netAddress_BuildFromString(pAddr, "127.0.0.1", port), MOS_RC__SUCCESS);
    return listener;
}

// The next connection on listener, with the peer's time-outs set.
int AcceptPeer(int listener)
{
    int peer = accept(listener, nullptr, nullptr);
    EXPECT_NE(peer, -1);
    SetPeerTimeouts(peer);
    return peer;
}

TEST_F(NetSocketTest, ConnectSendsAndReceivesThroughAPlainPeer)
{
    NetAddress addr;
    int listener = ListenWithAddress(&addr);
    NetSocket sock;
    netSocket_Create(&sock, pNet, &addr, SOCKET_ROLE__SNDRCV);
    // Succeeds before the test accepts, because the kernel finishes the handshake for a listening
    // socket by itself.
    ASSERT_EQ(kavNet_RunStep(pNet, &sock, netSock_Connect_CK), MOS_RC__SUCCESS);
    EXPECT_EQ(sock.state, SOCKET_STATE__CONNECTED);
    int peer = AcceptPeer(listener);

    char out[] = "ping";
    // Length 4 leaves out the string's terminating zero.
    OneBufIov txIov(out, 4);
    EXPECT_EQ(kavNet_RunStep(pNet, &sock, netSock_Send_CK, &txIov.iov), MOS_RC__SUCCESS);
    char got[4];
    ASSERT_TRUE(ReadFull(peer, got, 4));
    EXPECT_EQ(memcmp(got, "ping", 4), 0);

    // The reply arrives in two pieces; the receive waits for the whole vector.
    char in[8] = {};
    OneBufIov rxIov(in, 8);
    KavNet_Task receiver(pNet, &sock);
    receiver.Area().pIov = &rxIov.iov;
    receiver.Start(netSock_Recv_CK);
    ASSERT_TRUE(WriteFull(peer, "pong", 4));
    // Four of the eight bytes have been taken in, so the check that follows shows that the receive
    // is really waiting for the rest.
    ASSERT_TRUE(kavTest_WaitFor([&] {
        return __atomic_load_n(&sock.dirStat[NET_SOCKET_DIRECTION_VAL__RCV].totalBytes.total, __ATOMIC_SEQ_CST) >= 4;
    }));
    EXPECT_FALSE(receiver.IsDead());
    ASSERT_TRUE(WriteFull(peer, "PONG", 4));
    EXPECT_EQ(receiver.Join(), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(in, "pongPONG", 8), 0);

    EXPECT_EQ(kavNet_RunStep(pNet, &sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&sock);
    close(peer);
    close(listener);
}

TEST_F(NetSocketTest, PartialReceiveEndsAfterTheFirstBytesAndReportsThem)
{
    AcceptedPair pair(pNet);
    char in[64] = {};
    OneBufIov rxIov(in, sizeof(in));
    KavNet_Task receiver(pNet, &pair.sock);
    receiver.Area().pIov = &rxIov.iov;
    receiver.Area().sockArea.bPartialRecv = TRUE;
    receiver.Start(netSock_Recv_CK);
    ASSERT_TRUE(WriteFull(pair.peer, "abcde", 5));
    EXPECT_EQ(receiver.Join(), MOS_RC__SUCCESS);
    // The count of received bytes is reported here, 5 of a possible 64, while the offset within
    // the request is back at 0 for the next step.
    EXPECT_EQ(receiver.Area().sockArea.partialRecvOffset, 5u);
    EXPECT_EQ(receiver.Area().sockArea.offsetInReq, 0u);
    EXPECT_EQ(memcmp(in, "abcde", 5), 0);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&pair.sock);
}

TEST_F(NetSocketTest, RefusedConnectEndsNotConnectedWithSocketBackInInit)
{
    UINT32 registeredBefore = RegisteredSockets(pNet);
    NetAddress addr;
    // Nobody listens on this port, so the loopback answers the attempt with a refusal at once.
    ASSERT_EQ(netAddress_BuildFromString(&addr, "127.0.0.1", kavTest_UnusedPort(AF_INET)), MOS_RC__SUCCESS);
    NetSocket sock;
    netSocket_Create(&sock, pNet, &addr, SOCKET_ROLE__SNDRCV);
    EXPECT_EQ(kavNet_RunStep(pNet, &sock, netSock_Connect_CK), MOS_RC__NOT_CONN);
    EXPECT_EQ(sock.state, SOCKET_STATE__INIT);
    EXPECT_EQ(sock.socket, -1);
    // A failed connect must clean up after itself: the descriptor is closed and taken out of the
    // poll set without a disconnect step.
    EXPECT_EQ(RegisteredSockets(pNet), registeredBefore);
    // The record can be used again: a second attempt fails the same way.
    EXPECT_EQ(kavNet_RunStep(pNet, &sock, netSock_Connect_CK), MOS_RC__NOT_CONN);
    netSocket_Destroy(&sock);
}

// Starts a receive of the whole vector and returns once it waits for data.
void StartWaitingReceive(KavNet_Task *pReceiver, PNetSocket pSock, OneBufIov *pIov)
{
    pReceiver->Area().pIov = &pIov->iov;
    pReceiver->Start(netSock_Recv_CK);
    // The counter rises when the receive finds no data and stops. Waiting for it makes sure that
    // the event a test raises next meets a waiting receive and not one that has yet to start.
    ASSERT_TRUE(kavTest_WaitFor([&] {
        return __atomic_load_n(&pSock->dirStat[NET_SOCKET_DIRECTION_VAL__RCV].brokenOps, __ATOMIC_SEQ_CST) >= 1;
    }));
}

TEST_F(NetSocketTest, PeerCloseEndsWaitingReceiveNotConnected)
{
    AcceptedPair pair(pNet);
    char in[16];
    OneBufIov rxIov(in, sizeof(in));
    KavNet_Task receiver(pNet, &pair.sock);
    StartWaitingReceive(&receiver, &pair.sock, &rxIov);
    close(pair.peer);
    pair.peer = -1;
    // A close by the peer gives NOT_CONN, unlike the ABORTED of a socket marked as in error. The
    // socket still needs its disconnect step to return to INIT.
    EXPECT_EQ(receiver.Join(), MOS_RC__NOT_CONN);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    EXPECT_EQ(pair.sock.state, SOCKET_STATE__INIT);
    netSocket_Destroy(&pair.sock);
}

TEST_F(NetSocketTest, ErrorEventAbortsWaitingReceiveAndLeavesSocketInError)
{
    AcceptedPair pair(pNet);
    char in[16];
    OneBufIov rxIov(in, sizeof(in));
    KavNet_Task receiver(pNet, &pair.sock);
    StartWaitingReceive(&receiver, &pair.sock, &rxIov);
    // Stands in for an error event from the poll, which is hard to bring about on loopback.
    netSocket_MarkAsError(&pair.sock);
    EXPECT_EQ(receiver.Join(), MOS_RC__ABORTED);
    EXPECT_EQ(pair.sock.state, SOCKET_STATE__IN_ERR);
    // The vector only fills the argument: a socket in error refuses the send before any byte
    // leaves.
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Send_CK, &rxIov.iov), MOS_RC__NOT_CONN);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&pair.sock);
}

TEST_F(NetSocketTest, IPv4PeerAppearsAsMappedAddressOnDualStackListener)
{
    if (!kavTest_LoopbackUsable(AF_INET6)) {
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    // Only the peers' addresses matter here, so the connections are dropped as soon as they are
    // accepted.
    sink.bEcho = false;
    netListen_SetNewSocketHandler(&pNet->listen, AcceptSink::Handler, &sink);
    netListen_Start(&pNet->listen, FreeListenPort());
    EXPECT_EQ(pNet->listen.listenSocket.addr.type, NET_ADDRESS_TYPE__IPV6);
    Port port = netListen_GetPort(&pNet->listen);
    int v4 = ConnectPlain(AF_INET, port);
    ASSERT_NE(v4, -1);
    int v6 = ConnectPlain(AF_INET6, port);
    ASSERT_NE(v6, -1);
    ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == 2; }));
    // Must come before the lock below, because Drain takes the same mutex, which cannot be locked
    // twice by one thread.
    sink.Drain();
    std::lock_guard<std::mutex> guard(sink.mtx);
    ASSERT_EQ(sink.peers.size(), 2u);
    int mapped = 0;
    for (const NetAddress &peer : sink.peers) {
        EXPECT_EQ(peer.type, NET_ADDRESS_TYPE__IPV6);
        EXPECT_TRUE(netAddress_IsLocalHost(&peer));
        // Counts the mapped addresses instead of looking at a fixed position, so the test does not
        // depend on which client was accepted first.
        mapped += netAddress_IsIPv4MappedIpv6Addr(&peer) ? 1 : 0;
    }
    EXPECT_EQ(mapped, 1);
    close(v4);
    close(v6);
}

TEST_F(NetSocketTest, ListenerStoppedAndRestartedThreeTimesAcceptsEachTime)
{
    sink.bEcho = false;
    netListen_SetNewSocketHandler(&pNet->listen, AcceptSink::Handler, &sink);
    // Measured before the first start, so it does not include the listener; a running one adds
    // exactly 1.
    UINT32 registeredIdle = RegisteredSockets(pNet);
    Port port = FreeListenPort();
    for (int round = 1; round <= 3; round++) {
        netListen_Start(&pNet->listen, port);
        EXPECT_EQ(netListen_GetPort(&pNet->listen), port);
        EXPECT_EQ(RegisteredSockets(pNet), registeredIdle + 1);
        int client = ConnectPlain(AF_INET, port);
        ASSERT_NE(client, -1) << "round " << round;
        // accepted is never reset, so after round n it must stand at n.
        ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == round; })) << "round " << round;
        close(client);

        netListen_Stop(&pNet->listen);
        // Unregistered, task ended, descriptor closed: nobody listens any more.
        EXPECT_EQ(RegisteredSockets(pNet), registeredIdle);
        EXPECT_EQ(ConnectPlain(AF_INET, port), -1) << "round " << round;
        EXPECT_EQ(pNet->listen.listenSocket.socket, -1);
    }
    sink.Drain();
}

// A connection accepted by the listener outlives it; a new listener on the
// same port binds at once and both the old connection and new ones work.
TEST_F(NetSocketTest, ListenerRestartsOnItsPortWhileAnAcceptedConnectionLives)
{
    netListen_SetNewSocketHandler(&pNet->listen, AcceptSink::Handler, &sink);
    const Port port = FreeListenPort();
    ASSERT_EQ(netListen_Start(&pNet->listen, port), MOS_RC__SUCCESS);
    int old = ConnectPlain(AF_INET, port);
    ASSERT_NE(old, -1);
    ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == 1; }));
    netListen_Stop(&pNet->listen);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(netListen_Start(&pNet->listen, port), MOS_RC__SUCCESS);
    // Bound at the first attempt, not after the bind's retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OS_NET__BIND_RETRY_SLEEP_MS));
    EXPECT_EQ(netListen_GetPort(&pNet->listen), port);
    int fresh = ConnectPlain(AF_INET, port);
    ASSERT_NE(fresh, -1);
    ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == 2; }));
    // The connection from before the restart and the one after it must both still have a working
    // echo task.
    for (int fd : {old, fresh}) {
        ASSERT_TRUE(WriteFull(fd, "ping", 4));
        char got[5] = {};
        ASSERT_TRUE(ReadFull(fd, got, 4));
        EXPECT_STREQ(got, "ping");
        close(fd);
    }
    netListen_Stop(&pNet->listen);
    sink.Drain();
}

// A port another process listens on cannot be bound: the start answers an
// error (after the bind's retries) instead of ending the process, and the
// listener starts once the port is free.
TEST_F(NetSocketTest, ListenerOnATakenPortFailsWithAnErrorAndStartsOnceItIsFree)
{
    netListen_SetNewSocketHandler(&pNet->listen, AcceptSink::Handler, &sink);
    const Port port = kavTest_UnusedPort(AF_INET);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(blocker, -1);
    int one = 1;
    // Lets the blocker bind even if the kernel still remembers an earlier use of the port.
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    // The address was left at zero, which means all IPv4 addresses, so the blocker takes the port
    // whichever of them the listener wants.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    const UINT32 registeredIdle = RegisteredSockets(pNet);

    EXPECT_EQ(netListen_Start(&pNet->listen, port), MOS_RC__ERROR);
    // A listener that did not start reports port 0 and must leave nothing in the poll set.
    EXPECT_EQ(netListen_GetPort(&pNet->listen), 0);
    EXPECT_EQ(RegisteredSockets(pNet), registeredIdle);
    netListen_Stop(&pNet->listen); // nothing to stop

    close(blocker);
    ASSERT_EQ(netListen_Start(&pNet->listen, port), MOS_RC__SUCCESS);
    int client = ConnectPlain(AF_INET, port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(kavTest_WaitFor([&] { return sink.accepted.load() == 1; }));
    close(client);
    netListen_Stop(&pNet->listen);
    sink.Drain();
}

TEST_F(NetSocketTest, QueryReportsDescriptorStateAndTraffic)
{
    AcceptedPair pair(pNet);
    char out[] = "0123456789";
    OneBufIov txIov(out, 10);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Send_CK, &txIov.iov), MOS_RC__SUCCESS);
    NetSocketQuery query;
    netSocket_Query(&pair.sock, &query);
    EXPECT_EQ(query.socket, (UINT32)pair.sock.socket);
    EXPECT_EQ(query.state, (UINT32)SOCKET_STATE__CONNECTED);
    EXPECT_NE(query.noDelay, 0);
    EXPECT_NE(query.localPort, 0);
    EXPECT_EQ(query.sendBytes.total, 10u);
    EXPECT_EQ(query.sendCalls, 1u);
    EXPECT_EQ(query.quickAck, 2u);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Query(&pair.sock, &query);
    // The descriptor is closed after the disconnect, so there is no local port to report, yet the
    // record itself can still be queried.
    EXPECT_EQ(query.localPort, 0);
    EXPECT_EQ(query.state, (UINT32)SOCKET_STATE__INIT);
    netSocket_Destroy(&pair.sock);
}

// Counts reads from the socket and not receive steps: a receive served from bytes read ahead
// leaves it unchanged.
UINT32 RecvCalls(PNetSocket pSock)
{
    return __atomic_load_n(&pSock->dirStat[NET_SOCKET_DIRECTION_VAL__RCV].numCalls, __ATOMIC_SEQ_CST);
}

// A receive of len bytes into a vector of two buffers split at len / 2.
std::vector<UINT8> RecvInTwoBuffers(PNet pNet, PNetSocket pSock, UINT32 len)
{
    std::vector<UINT8> got(len);
    NetSmallIov iov;
    memset(static_cast<void *>(&iov), 0, sizeof(iov));
    netIov_Reset(&iov);
    // With len 1 the first half is 0 bytes long and is left out, so the vector never holds an
    // empty buffer. With len 11 the halves are 5 and 6.
    if (len / 2 != 0) {
        netIov_AddBuffer(&iov, got.data(), len / 2, NET_IOV_BUF_TYPE__STATIC);
    }
    netIov_AddBuffer(&iov, got.data() + len / 2, len - len / 2, NET_IOV_BUF_TYPE__STATIC);
    EXPECT_EQ(kavNet_RunStep(pNet, pSock, netSock_Recv_CK, &iov), MOS_RC__SUCCESS);
    netIov_Destroy(&iov);
    return got;
}

TEST_F(NetSocketTest, SmallPiecesWrittenTogetherAreReceivedOneByOneFromOneRead)
{
    AcceptedPair pair(pNet);
    // 8 + 11 + 8 = 27 bytes go out in one write, so they are all there before the first receive
    // asks for its 8.
    ASSERT_TRUE(WriteFull(pair.peer, "HEADER01payload-oneHEADER02", 27));
    EXPECT_EQ(RecvInTwoBuffers(pNet, &pair.sock, 8), std::vector<UINT8>({'H', 'E', 'A', 'D', 'E', 'R', '0', '1'}));
    const char *pPayload = "payload-one";
    EXPECT_EQ(RecvInTwoBuffers(pNet, &pair.sock, 11), std::vector<UINT8>(pPayload, pPayload + 11));
    EXPECT_EQ(RecvInTwoBuffers(pNet, &pair.sock, 8), std::vector<UINT8>({'H', 'E', 'A', 'D', 'E', 'R', '0', '2'}));
    // The first receive took in all 27 bytes, and the other two were served from what was left
    // over, without another read.
    EXPECT_EQ(RecvCalls(&pair.sock), 1u);
    EXPECT_EQ(pair.sock.dirStat[NET_SOCKET_DIRECTION_VAL__RCV].totalBytes.total, 27u);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&pair.sock);
}

// A stream written in chunks of odd sizes, received in pieces of other odd
// sizes (some within the read-ahead buffer, some far past it), each into
// two buffers: every byte arrives once and in order.
TEST_F(NetSocketTest, StreamReceivedInPiecesOfOtherSizesArrivesIntact)
{
    AcceptedPair pair(pNet);
    const std::vector<UINT8> sent = Pattern(kBigSend, 3);
    // A megabyte does not fit into the socket's buffers, so writing has to go on while the main
    // thread receives.
    std::thread writer([&] {
        const size_t chunks[] = {1, 4095, 128, 9000, 77, 65536};
        size_t put = 0;
        for (size_t i = 0; put < sent.size(); i++) {
            // The last chunk is cut to what is left, so exactly sent.size() bytes are written.
            size_t n = std::min(chunks[i % 6], sent.size() - put);
            ASSERT_TRUE(WriteFull(pair.peer, sent.data() + put, n));
            put += n;
        }
    });
    const UINT32 pieces[] = {128, 1, 3, 4096, 5000, 128, 70000, 17, 4097};
    std::vector<UINT8> got;
    for (size_t i = 0; got.size() < sent.size(); i++) {
        // One round of pieces is 83470 bytes and one round of chunks 78837, so the borders of the
        // two keep shifting against each other and many ways of splitting are met. The last piece
        // is cut to the bytes still due; asking for more would wait for ever.
        UINT32 n = (UINT32)std::min<size_t>(pieces[i % 9], sent.size() - got.size());
        std::vector<UINT8> piece = RecvInTwoBuffers(pNet, &pair.sock, n);
        got.insert(got.end(), piece.begin(), piece.end());
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(kavNet_RunStep(pNet, &pair.sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
    netSocket_Destroy(&pair.sock);
}

// Bytes read ahead on one connection are gone with it: the record connected
// again receives only what its new peer sends.
TEST_F(NetSocketTest, BytesReadAheadDoNotOutliveTheirConnection)
{
    NetAddress addr;
    int listener = ListenWithAddress(&addr);
    NetSocket sock;
    netSocket_Create(&sock, pNet, &addr, SOCKET_ROLE__SNDRCV);
    // Both rounds use the same record. The first leaves "BBBB" unread, and if it survived the
    // disconnect, the second round would receive it instead of "CCCC".
    for (const char *pData : {"AAAABBBB", "CCCCDDDD"}) {
        ASSERT_EQ(kavNet_RunStep(pNet, &sock, netSock_Connect_CK), MOS_RC__SUCCESS);
        int peer = AcceptPeer(listener);
        ASSERT_TRUE(WriteFull(peer, pData, 8));
        EXPECT_EQ(RecvInTwoBuffers(pNet, &sock, 4), std::vector<UINT8>(pData, pData + 4));
        EXPECT_EQ(kavNet_RunStep(pNet, &sock, netSock_Disconnect_CK), MOS_RC__SUCCESS);
        close(peer);
    }
    netSocket_Destroy(&sock);
    close(listener);
}

} // namespace

namespace {

TEST(NetSocketConnectTimeoutTest, ConnectToPeerThatNeverAnswersEndsWhenTheQueueTimesOut)
{
    NetConfParam conf = kavNet_DefaultConf();
    conf.connectTimeoutQ = MOS_TIMER_QUEUE_ID__500MILLI;
    KavNet_Instance inst(2, 4, 2, conf);
    // A listener that never accepts, its queue filled: the kernel drops
    // further handshakes, so a connect gets no answer at all.
    uint16_t port = 0;
    // The last argument asks for the shortest possible queue, so that a few connections are enough
    // to fill it.
    int listener = kavTest_ListenLoopback(AF_INET, &port, 0);
    ASSERT_NE(listener, -1);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, because those that no longer fit into the queue would otherwise hang in
        // connect. Their results are of no interest.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        (void)connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        fillers.push_back(fd);
    }
    // Gives the handshakes that do fit time to finish, so the queue is full before the connect
    // under test starts.
    usleep(50 * 1000);
    NetAddress addr;
    ASSERT_EQ(netAddress_BuildFromString(&addr, "127.0.0.1", port), MOS_RC__SUCCESS);
    NetSocket sock;
    netSocket_Create(&sock, inst.pNet, &addr, SOCKET_ROLE__SNDRCV);
    UINT32 registeredBefore = RegisteredSockets(inst.pNet);
    // No answer and no refusal ever comes, so only the 500 ms queue can end the attempt. The
    // outcome is the same as for a refused one, with the socket in INIT and out of the poll set.
    EXPECT_EQ(kavNet_RunStep(inst.pNet, &sock, netSock_Connect_CK), MOS_RC__NOT_CONN);
    EXPECT_EQ(sock.state, SOCKET_STATE__INIT);
    EXPECT_EQ(sock.socket, -1);
    EXPECT_EQ(RegisteredSockets(inst.pNet), registeredBefore);
    netSocket_Destroy(&sock);
    for (int fd : fillers) {
        close(fd);
    }
    close(listener);
}

} // namespace
