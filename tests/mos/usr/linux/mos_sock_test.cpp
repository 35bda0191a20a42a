/*
 * Drives the socket wrappers against real loopback connections, mostly once for IPv4 and once for
 * IPv6. The fixture records descriptors as they are made and closes them after the test, so a body
 * that closes one itself must first take it off the list. Listeners are bound to port 0 and the
 * port chosen by the kernel is read back, which avoids fixed ports. Death tests run in a child
 * process and expect exit code 255 where a wrapper treats a failure as a broken invariant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/net_loopback.h"
#include "usr/linux/mos_sock.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time. The result is cut to whole
// milliseconds, so 249.9 ms counts as 249.
long MillisSince(Clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int FamilyOf(NetAddressType type)
{
    return type == NET_ADDRESS_TYPE__IPV6 ? AF_INET6 : AF_INET;
}

bool IsNonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The port a socket is bound to (mosNet_GetMyAddress refuses the IPv4
// any-address a listener is bound to).
Port LocalPort(int fd)
{
    // Large enough for either family; the family the kernel fills in decides which port field is
    // read.
    sockaddr_storage storage;
    socklen_t len = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &len) != 0) {
        // Port 0 stands for failure, as a bound TCP socket has a non-zero port.
        return 0;
    }
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

// Loopback delivers at once; the bound only keeps a broken run short.
bool WaitReadable(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    // A timeout gives 0 and an error -1, so both count as not readable. A hang-up also gives 1,
    // which lets callers wait for the end of a connection.
    return poll(&pfd, 1, 2000) == 1;
}

// Every test here runs once per family; the IPv6 runs are skipped on a
// machine without ::1.
class SockTest : public testing::TestWithParam<NetAddressType> {
protected:
    void SetUp() override
    {
        // As in the daemon, a dead peer must show as an error, not a signal.
        signal(SIGPIPE, SIG_IGN);
        if (!kavTest_LoopbackUsable(Family())) {
            GTEST_SKIP() << "no loopback address of this family";
        }
    }
    void TearDown() override
    {
        // Runs after a skipped or aborted test as well, so early returns in a body leak nothing
        // that was owned.
        for (int fd : fds_) {
            close(fd);
        }
    }

    NetAddressType Type() const { return GetParam(); }
    NetSocketType SockType() const { return netAddress_AddressTypeToSocketType(Type()); }
    int Family() const { return FamilyOf(Type()); }
    // Returns its argument so that it can wrap the call that creates the descriptor. A body must
    // not close an owned descriptor directly: the number could be reused and the second close
    // would hit another socket.
    int Own(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    // Ownership passes to the test body (it closes the socket itself).
    void Disown(int fd) { fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end()); }

    // The socket is owned from the start, so callers may pass the result straight into a call
    // without keeping it.
    SOCKET NewSocket()
    {
        SOCKET fd = INVALID_SOCKET;
        EXPECT_EQ(osNet_Socket(&fd, SockType()), MOS_RC__SUCCESS);
        return Own(fd);
    }
    NetAddress Loopback(Port port)
    {
        NetAddress addr;
        EXPECT_EQ(netAddress_BuildIpListener(Type(), &addr, port), MOS_RC__SUCCESS);
        return addr;
    }
    // The two ends are owned only once the connection stands; before that the output values mean
    // nothing.
    void Pair(int *pClient, int *pServer)
    {
        ASSERT_TRUE(kavTest_ConnectedPair(Family(), pClient, pServer));
        Own(*pClient);
        Own(*pServer);
    }

    std::vector<int> fds_;
};

// The generated name ends up in the test's name, so a failure shows which family it belongs to.
INSTANTIATE_TEST_SUITE_P(Families, SockTest, testing::Values(NET_ADDRESS_TYPE__IPV4, NET_ADDRESS_TYPE__IPV6),
                         [](const testing::TestParamInfo<NetAddressType> &info) {
                             return std::string(NET_ADDRESS_TYPE__GET_STR(info.param));
                         });

// A daemon started with standard input closed gets descriptor 0 for its
// first socket; it must serve like any other.
TEST(SockFdZeroTest, DescriptorZeroIsAUsableSocket)
{
    // The child process may close its own descriptor 0 without disturbing the test runner. One
    // thread can play both ends, because the kernel completes the connection in the listen queue
    // before accept is called. Each stage leaves with its own code from 1 to 5, which tells where
    // a failure happened.
    EXPECT_EXIT(
        {
            close(0);
            SOCKET listener = INVALID_SOCKET;
            if (osNet_Socket(&listener, NET_SOCKET_TYPE__IPV4) != MOS_RC__SUCCESS || listener != 0) {
                // The system hands out the lowest free number, so the first socket must be 0; with
                // any other number the rest would prove nothing about descriptor zero.
                _exit(1);
            }
            if (!osNet_Bind(listener, 0, NET_SOCKET_TYPE__IPV4) || !osNet_Listen(listener)) {
                _exit(2);
            }
            NetAddress target;
            netAddress_BuildIpListener(NET_ADDRESS_TYPE__IPV4, &target, LocalPort(listener));
            SOCKET client = INVALID_SOCKET;
            osNet_Socket(&client, NET_SOCKET_TYPE__IPV4);
            if (!osNet_BlockConnect(client, &target, 2000)) {
                _exit(3);
            }
            SOCKET accepted = osNet_Accept(listener);
            if (accepted == INVALID_SOCKET || osNet_SendFull(client, "z", 1) != MOS_RC__SUCCESS) {
                _exit(4);
            }
            osNet_Close(listener);
            char byte = 0;
            if (osNet_RcvFull(accepted, &byte, 1) != MOS_RC__SUCCESS || byte != 'z') {
                _exit(5);
            }
            osNet_Close(accepted);
            osNet_Close(client);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SockDeathTest, ClosingNoSocketIsABrokenInvariant)
{
    EXPECT_EXIT(osNet_Close(INVALID_SOCKET), testing::ExitedWithCode(255), "");
}

TEST_P(SockTest, BlockConnectSucceedsOnlyWhenTheConnectionStands)
{
    uint16_t listenPort;
    Own(kavTest_ListenLoopback(Family(), &listenPort));
    // A listener whose accept queue is full drops further connection
    // requests, so a connect to it stays under way.
    uint16_t fullPort;
    // On Linux a backlog of 0 still admits one waiting connection, and the filler below takes that
    // place.
    Own(kavTest_ListenLoopback(Family(), &fullPort, 0));
    int filler = Own(socket(Family(), SOCK_STREAM, 0));
    NetAddress fullAddr = Loopback(fullPort);
    ASSERT_TRUE(osNet_BlockConnect(filler, &fullAddr, 2000));

    // A wait of 0 selects the plain blocking connect and a positive value the one with a limit.
    // Both forms are tried on a listening and on a refusing port, while the full listener is tried
    // only with a limit.
    struct {
        const char *pName;
        Port port;
        UINT32 millis;
        BOOL bConnected;
    } cases[] = {
        {"listening, waited", listenPort, 2000, TRUE},
        {"listening, blocking", listenPort, 0, TRUE},
        {"refused, waited", kavTest_UnusedPort(Family()), 2000, FALSE},
        {"refused, blocking", kavTest_UnusedPort(Family()), 0, FALSE},
        {"never answered", fullPort, 200, FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        SOCKET fd = NewSocket();
        NetAddress addr = Loopback(c.port);
        EXPECT_EQ(osNet_BlockConnect(fd, &addr, c.millis), c.bConnected);
        // This must hold after a refusal and after the 200 ms limit too, since callers go on to
        // use the socket in its usual mode.
        EXPECT_FALSE(IsNonBlocking(fd)) << "left blocking";
        NetAddress peer;
        // Asks the kernel independently: a socket has a peer address only while its connection
        // stands, so a wrong TRUE would show here.
        EXPECT_EQ(mosNet_GetPeerAddress(fd, &peer), c.bConnected);
        if (c.bConnected) {
            EXPECT_TRUE(netAddress_IsEqual(&peer, &addr));
        }
    }
}

TEST_P(SockTest, ConnectReportsPendingRefusedAndUnusableAddresses)
{
    uint16_t port;
    Own(kavTest_ListenLoopback(Family(), &port));
    NetAddress addr = Loopback(port);

    SOCKET nonBlocking = NewSocket();
    osNet_ChangeBlockMode(nonBlocking, TRUE);
    // A non-blocking TCP connect returns before the handshake is reported, even on loopback, so
    // pending is expected here and is not an error.
    EXPECT_EQ(mosNet_Connect(nonBlocking, &addr), MOS_RC__PENDING);

    SOCKET blocking = NewSocket();
    EXPECT_EQ(mosNet_Connect(blocking, &addr), MOS_RC__SUCCESS);

    NetAddress refused = Loopback(kavTest_UnusedPort(Family()));
    EXPECT_EQ(mosNet_Connect(NewSocket(), &refused), MOS_RC__ERROR);

    // An unusable port has its own code, distinct from the error for a connection that was
    // refused.
    NetAddress noPort = Loopback(NET__INVALID_PORT);
    EXPECT_EQ(mosNet_Connect(NewSocket(), &noPort), MOS_RC__INVALID);
}

// The predecessor's socket goes away while the retries run.
TEST_P(SockTest, BindWaitsForABusyPortToBeFreed)
{
    SOCKET holder = NewSocket();
    // Port 0 lets the kernel choose a free port, which is then the one under contention.
    ASSERT_TRUE(osNet_Bind(holder, 0, SockType()));
    ASSERT_TRUE(osNet_Listen(holder));
    Port heldPort = LocalPort(holder);
    // The thread closes this socket. Left on the list, its number would be closed again in
    // TearDown, when it may already belong to another socket.
    Disown(holder);

    // With pauses of 100 ms, the attempts at about 0, 100 and 200 ms find the port busy and the
    // one near 300 ms succeeds, well before the attempts run out.
    const int kHoldMs = 250;
    std::thread releaser([holder, kHoldMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        osNet_Close(holder);
    });
    SOCKET fd = NewSocket();
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(osNet_Bind(fd, heldPort, SockType()));
    // The clock starts slightly after the thread does, so the measured time may fall a little
    // short of the hold time; the 10 ms allow for that.
    EXPECT_GE(MillisSince(start), kHoldMs - 10) << "bound only once the holder was gone";
    // The thread must be joined before its object goes out of scope, or the program would
    // terminate.
    releaser.join();
    EXPECT_EQ(LocalPort(fd), heldPort);
}

TEST(SockBindTest, PortThatStaysBusyFailsAfterAllAttempts)
{
    SOCKET holder = INVALID_SOCKET;
    ASSERT_EQ(osNet_Socket(&holder, NET_SOCKET_TYPE__IPV4), MOS_RC__SUCCESS);
    ASSERT_TRUE(osNet_Bind(holder, 0, NET_SOCKET_TYPE__IPV4));
    ASSERT_TRUE(osNet_Listen(holder));
    Port heldPort = LocalPort(holder);

    SOCKET fd = INVALID_SOCKET;
    ASSERT_EQ(osNet_Socket(&fd, NET_SOCKET_TYPE__IPV4), MOS_RC__SUCCESS);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(osNet_Bind(fd, heldPort, NET_SOCKET_TYPE__IPV4));
    long elapsed = MillisSince(start);
    // Nineteen pauses of 100 ms lie between the twenty attempts.
    EXPECT_GE(elapsed, (OS_NET__BIND_ATTEMPTS - 1) * OS_NET__BIND_RETRY_SLEEP_MS);
    // The lower bound comes to 19 * 100 = 1900 ms; this upper bound leaves ample room for a slow
    // machine while still catching endless retries.
    EXPECT_LT(elapsed, 8000);
    osNet_Close(fd);
    osNet_Close(holder);
}

TEST_P(SockTest, OtherBindErrorsFailAtOnce)
{
    SOCKET fd = NewSocket();
    ASSERT_TRUE(osNet_Bind(fd, 0, SockType()));
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(osNet_Bind(fd, 0, SockType())) << "a socket binds once";
    // Less than a single pause has passed, so the error was not retried: only a busy port is worth
    // waiting for, and a socket that is already bound will not change.
    EXPECT_LT(MillisSince(start), OS_NET__BIND_RETRY_SLEEP_MS);
}

TEST_P(SockTest, ListenerQueuesUpToTheBacklog)
{
    SOCKET fd = NewSocket();
    ASSERT_TRUE(osNet_Bind(fd, 0, SockType()));
    ASSERT_TRUE(osNet_Listen(fd));
    int somaxconn = OS_NET__LISTEN_BACKLOG;
    // If the file cannot be opened, the extraction leaves the variable alone and the backlog
    // itself serves as the limit.
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    struct tcp_info info;
    ASSERT_EQ(osNet_GetSocket_Info(fd, &info), MOS_RC__SUCCESS);
    // For a listener the kernel reports its accept-queue limit here.
    EXPECT_EQ((int)info.tcpi_sacked, std::min(OS_NET__LISTEN_BACKLOG, somaxconn));
}

TEST(SockDualStackTest, Ipv6ListenerTakesIpv4PeersAsMappedAddresses)
{
    if (!kavTest_LoopbackUsable(AF_INET6)) {
        GTEST_SKIP() << "no ::1";
    }
    SOCKET listener = INVALID_SOCKET;
    ASSERT_EQ(osNet_Socket(&listener, NET_SOCKET_TYPE__IPV6), MOS_RC__SUCCESS);
    // Switches the option on first, so that the 0 read back comes from the next call and not from
    // the system's default. Both calls come before the bind, as Linux refuses to change this
    // option afterwards.
    osNet_SetSockOpt(listener, IPPROTO_IPV6, IPV6_V6ONLY);
    osNet_SetSockOpt_NoIpv6Only(listener);
    EXPECT_EQ(mosNet_GetSockOpt(listener, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    ASSERT_TRUE(osNet_Bind(listener, 0, NET_SOCKET_TYPE__IPV6));
    ASSERT_TRUE(osNet_Listen(listener));

    SOCKET client = INVALID_SOCKET;
    ASSERT_EQ(osNet_Socket(&client, NET_SOCKET_TYPE__IPV4), MOS_RC__SUCCESS);
    NetAddress target;
    // An IPv4 loopback address with the port of the IPv6 listener: the connection can succeed only
    // if the listener serves both families.
    netAddress_BuildIpListener(NET_ADDRESS_TYPE__IPV4, &target, LocalPort(listener));
    ASSERT_TRUE(osNet_BlockConnect(client, &target, 2000));
    SOCKET accepted = osNet_Accept(listener);
    ASSERT_NE(accepted, INVALID_SOCKET);

    NetAddress peer;
    ASSERT_TRUE(mosNet_GetPeerAddress(accepted, &peer));
    // The kernel presents the peer as ::ffff:127.0.0.1. The type therefore stays IPv6, while the
    // text form below shows the plain IPv4 address.
    EXPECT_EQ(netAddress_GetType(&peer), NET_ADDRESS_TYPE__IPV6);
    EXPECT_TRUE(netAddress_IsIPv4MappedIpv6Addr(&peer));
    EXPECT_TRUE(netAddress_IsLocalHost(&peer));
    EXPECT_STREQ(netAddress_ToStr(&peer), "127.0.0.1");
    NetAddress clientSide;
    ASSERT_TRUE(mosNet_GetMyAddress(client, &clientSide));
    // The two sides hold the same host in different families, so they are compared for similarity,
    // and the port is checked separately.
    EXPECT_TRUE(netAddress_IsSimilar(&peer, &clientSide));
    EXPECT_EQ(netAddress_GetPort(&peer), netAddress_GetPort(&clientSide));
    osNet_Close(accepted);
    osNet_Close(client);
    osNet_Close(listener);
}

TEST_P(SockTest, EachEndSeesTheOtherAsPeer)
{
    int client;
    int server;
    Pair(&client, &server);
    NetAddress clientPeer, clientMine, serverPeer, serverMine;
    ASSERT_TRUE(mosNet_GetPeerAddress(client, &clientPeer));
    ASSERT_TRUE(mosNet_GetMyAddress(client, &clientMine));
    ASSERT_TRUE(mosNet_GetPeerAddress(server, &serverPeer));
    ASSERT_TRUE(mosNet_GetMyAddress(server, &serverMine));
    // Each address is obtained from both ends, so the check needs no fixed port: what one end
    // calls its peer must be what the other calls itself.
    EXPECT_TRUE(netAddress_IsEqual(&clientPeer, &serverMine));
    EXPECT_TRUE(netAddress_IsEqual(&serverPeer, &clientMine));
    EXPECT_TRUE(netAddress_IsLocalHost(&clientPeer));

    NetAddress none;
    EXPECT_FALSE(mosNet_GetPeerAddress(NewSocket(), &none)) << "not connected";
}

TEST_P(SockTest, SendAndReceiveReportWhatTheSocketDid)
{
    int client;
    int server;
    Pair(&client, &server);
    osNet_ChangeBlockMode(client, TRUE);
    osNet_ChangeBlockMode(server, TRUE);
    // Starts at a value no call here should report, so the 0 below proves that the call wrote the
    // count even though it received nothing.
    UINT32 bytes = 99;
    char buf[64];

    EXPECT_EQ(osNet_Recv(server, buf, sizeof(buf), &bytes), MOS_RC__NOT_READY);
    EXPECT_EQ(bytes, 0u);

    // Gathered on one side, scattered into other cuts on the other.
    char a[] = "abc", b[] = "defgh", c[] = "ij";
    // The lengths leave out the terminating zeros: 3 + 5 + 2 = 10 bytes go out as one stream.
    struct iovec out[] = {{a, 3}, {b, 5}, {c, 2}};
    EXPECT_EQ(osNet_SendV(client, out, 3, &bytes), MOS_RC__SUCCESS);
    EXPECT_EQ(bytes, 10u);
    ASSERT_TRUE(WaitReadable(server));
    // The first buffer takes "abcd" and the second the remaining six bytes, so the cuts do not
    // match those of the sender.
    char x[4] = {}, y[16] = {};
    struct iovec in[] = {{x, sizeof(x)}, {y, sizeof(y)}};
    EXPECT_EQ(osNet_RecvV(server, in, 2, &bytes), MOS_RC__SUCCESS);
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(std::string(x, 4) + std::string(y, 6), "abcdefghij");

    EXPECT_EQ(osNet_Send(server, "back", 4, &bytes), MOS_RC__SUCCESS);
    EXPECT_EQ(bytes, 4u);

    // The peer's end of data reads as a closed connection.
    EXPECT_TRUE(osNet_BlockSending(client));
    // The end of data must have arrived first; a non-blocking receive made too early would report
    // not ready instead of closed.
    ASSERT_TRUE(WaitReadable(server));
    EXPECT_EQ(osNet_Recv(server, buf, sizeof(buf), &bytes), MOS_RC__CLOSED);
    EXPECT_EQ(bytes, 0u);
}

TEST_P(SockTest, FullSocketIsNotReady)
{
    int client;
    int server;
    Pair(&client, &server);
    // Small buffers on both ends fill soon, and nothing reads from the server, so sending has to
    // stall.
    osNet_SetSockOpt_SndBuf(client, 4096);
    osNet_SetSockOpt_RcvBuf(server, 4096);
    osNet_ChangeBlockMode(client, TRUE);
    std::vector<char> chunk(65536, 'q');
    UINT32 bytes = 0;
    Mos_RC rc = MOS_RC__SUCCESS;
    UINT64 total = 0;
    // A send that takes only part of the chunk still counts as success and the loop goes on. It
    // ends at the first send that takes nothing; the bound of 10000 rounds merely stops a run in
    // which that never happens.
    for (int i = 0; i < 10000 && rc == MOS_RC__SUCCESS; i++) {
        rc = osNet_Send(client, chunk.data(), (UINT32)chunk.size(), &bytes);
        total += bytes;
    }
    EXPECT_EQ(rc, MOS_RC__NOT_READY);
    EXPECT_EQ(bytes, 0u);
    EXPECT_GT(total, 0u);
}

// A zero linger makes close reset the connection: the peer sees an error,
// not an orderly end, and both directions report a closed connection.
TEST_P(SockTest, LingerZeroCloseResetsThePeer)
{
    int client;
    int server;
    Pair(&client, &server);
    // The option has to be set before the close, as it decides how the close ends the connection.
    osNet_SetSockOpt_Linger(client);
    Disown(client);
    osNet_Close(client);

    char buf[16];
    // The server socket is blocking, so this call waits for the reset to arrive. It also takes the
    // pending error off the socket, so the wrappers below meet the state that follows a reset.
    ssize_t got = recv(server, buf, sizeof(buf), 0);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ECONNRESET);
    UINT32 bytes = 7;
    EXPECT_EQ(osNet_Recv(server, buf, sizeof(buf), &bytes), MOS_RC__CLOSED);
    EXPECT_EQ(osNet_Send(server, "x", 1, &bytes), MOS_RC__CLOSED);
    EXPECT_EQ(bytes, 0u);
}

TEST_P(SockTest, FullTransfersWaitOutAFullSocket)
{
    int client;
    int server;
    Pair(&client, &server);
    // More than the socket buffers hold: the sender sees a full socket and
    // retries.
    osNet_ChangeBlockMode(client, TRUE);
    // 16 << 20 is 16 MiB, or 16777216 bytes.
    std::vector<UINT8> sent(16 << 20);
    for (size_t i = 0; i < sent.size(); i++) {
        // The product alone repeats every 256 bytes; the added i >> 12 shifts the pattern every
        // 4096 bytes. Offsets 0 and 4096 hold 0 and 1, so a lost or swapped block shows up.
        sent[i] = (UINT8)(i * 131 + (i >> 12));
    }
    std::vector<UINT8> received(sent.size());
    Mos_RC recvRc = MOS_RC__ERROR;
    // The reader must run alongside the sender: with nobody draining the connection, the full send
    // could not finish. Its result is read only after the join.
    std::thread reader([&] { recvRc = osNet_RcvFull(server, received.data(), (UINT32)received.size()); });
    EXPECT_EQ(osNet_SendFull(client, sent.data(), (UINT32)sent.size()), MOS_RC__SUCCESS);
    reader.join();
    EXPECT_EQ(recvRc, MOS_RC__SUCCESS);
    EXPECT_TRUE(sent == received);
}

TEST_P(SockTest, FullReceiveFailsShortOfItsSize)
{
    int client;
    int server;
    Pair(&client, &server);
    char buf[32];
    EXPECT_EQ(osNet_RcvFull(server, buf, 0), MOS_RC__ERROR) << "nothing to receive is no success";

    osNet_ChangeBlockMode(server, TRUE);
    // A full receive does not wait on a non-blocking socket, unlike the full send, which retries
    // when the socket is full. Callers who want to wait need a blocking socket, which the next
    // line restores.
    EXPECT_EQ(osNet_RcvFull(server, buf, 8), MOS_RC__ERROR) << "would block";
    osNet_ChangeBlockMode(server, FALSE);

    ASSERT_EQ(osNet_SendFull(client, "0123456789", 10), MOS_RC__SUCCESS);
    osNet_Shutdown(client);
    // Ten of the twenty bytes can be read before the end of data, and a partial result counts as
    // an error.
    EXPECT_EQ(osNet_RcvFull(server, buf, 20), MOS_RC__ERROR) << "the peer ended after 10 bytes";

    EXPECT_EQ(osNet_SendFull(client, "x", 1), MOS_RC__ERROR) << "shut for sending";
}

TEST_P(SockTest, OptionsReadBackAsSet)
{
    SOCKET fd = NewSocket();
    osNet_SetSockOpt_ReuseAddr(fd);
    EXPECT_EQ(mosNet_GetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    osNet_ResetSockOpt(fd, SO_REUSEADDR);
    EXPECT_EQ(mosNet_GetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR), 0);

    osNet_SetSockOpt_NoDelay(fd);
    EXPECT_EQ(osNet_GetSockOpt_NoDelay(fd), 1);

    osNet_SetSockOpt_KeepAlive(fd);
    EXPECT_EQ(mosNet_GetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // These times are in seconds: the first probe goes out after 1 idle second and 5 unanswered
    // probes follow 1 second apart, so a dead peer is noticed after about 6 seconds.
    EXPECT_EQ(mosNet_GetSockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(mosNet_GetSockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(mosNet_GetSockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);

    osNet_SetSockOpt_Linger(fd);
    // This option is a struct and not a single int, so it is read with getsockopt directly. On
    // with a time of 0 is the pair that makes a close reset the connection.
    struct linger lingerVal = {};
    socklen_t len = sizeof(lingerVal);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerVal, &len), 0);
    EXPECT_EQ(lingerVal.l_onoff, 1);
    EXPECT_EQ(lingerVal.l_linger, 0);

    osNet_SetSockOpt_SndBuf(fd, 65536);
    osNet_SetSockOpt_RcvBuf(fd, 32768);
    // Linux doubles the requested buffer size for its own bookkeeping and reports the enlarged
    // figure, hence the factor. Requests above the system's limit would be cut, which would break
    // this equality.
    EXPECT_EQ(osNet_GetSockOpt_SndBuf(fd), 65536 * SOCKET_BUF_ACTUAL_SIZE_FACTOR);
    EXPECT_EQ(osNet_GetSockOpt_RcvBuf(fd), 32768 * SOCKET_BUF_ACTUAL_SIZE_FACTOR);

    osNet_SetSockOpt_LoopbackFastPath(fd);
    EXPECT_EQ(mosNet_GetSockOpt(fd, SOL_SOCKET, SO_ACCEPTCONN), 0);
    // Reading an option of an invalid socket reports -1, while the setters in the next test end
    // the process.
    EXPECT_EQ(mosNet_GetSockOpt(INVALID_SOCKET, SOL_SOCKET, SO_REUSEADDR), -1);
}

TEST(SockOptDeathTest, RefusedOptionIsABrokenInvariant)
{
    EXPECT_EXIT(osNet_SetSockOpt_NoDelay(INVALID_SOCKET), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(osNet_ChangeBlockMode(INVALID_SOCKET, TRUE), testing::ExitedWithCode(255), "");
}

TEST(SockHostTest, HostNameAndAddressesOfNames)
{
    char name[256] = {};
    ASSERT_EQ(mosNet_GetHostName(name, sizeof(name)), MOS_RC__SUCCESS);
    EXPECT_GT(strlen(name), 0u);
    char tiny[1];
    // One byte has room for the terminating zero only, so a name that does not fit must be an
    // error and not a silently shortened result.
    EXPECT_EQ(mosNet_GetHostName(tiny, sizeof(tiny)), MOS_RC__ERROR);

    // Addresses are compared in network byte order, the form inet_addr returns. Literal addresses
    // need no lookup, while localhost relies on the machine's own name resolution.
    struct {
        const char *pName;
        Mos_RC rc;
        IPV4 ip;
    } cases[] = {
        {"127.0.0.1", MOS_RC__SUCCESS, NET__IPV4_LOOPBACK_ADDR},
        {"10.1.2.3", MOS_RC__SUCCESS, inet_addr("10.1.2.3")},
        {"localhost", MOS_RC__SUCCESS, NET__IPV4_LOOPBACK_ADDR},
        {"a..b", MOS_RC__ERROR, 0}, // no valid host name: refused without asking a server
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        IPV4 ip = 0;
        EXPECT_EQ(osNet_GetHostIPByName(c.pName, &ip), c.rc);
        if (c.rc == MOS_RC__SUCCESS) {
            EXPECT_EQ(ip, c.ip);
        }
    }
}

TEST(SockHostTest, MasksOfTheInterfacesThatHoldTheAddresses)
{
    const IPV4 ips[3] = {NET__IPV4_LOOPBACK_ADDR, inet_addr("203.0.113.77"), NET__IPV4_LOOPBACK_ADDR};
    IPV4 masks[3] = {};
    UINT32 filled = 99;
    ASSERT_EQ(mosNet_GetMaskForAllIPs(ips, 3, masks, &filled), MOS_RC__SUCCESS);
    EXPECT_EQ(filled, 2u) << "an address of no interface adds nothing";
    EXPECT_EQ(masks[0], inet_addr("255.0.0.0"));
    // Masks are packed without gaps: entry 1 belongs to the third address, because the second one
    // matched nothing. Positions in the result therefore need not match positions in the input.
    EXPECT_EQ(masks[1], inet_addr("255.0.0.0"));

    // An empty list and each missing pointer are refused as invalid arguments, apart from the case
    // of addresses that match no interface.
    EXPECT_EQ(mosNet_GetMaskForAllIPs(ips, 0, masks, &filled), MOS_RC__INVALID);
    EXPECT_EQ(mosNet_GetMaskForAllIPs(nullptr, 1, masks, &filled), MOS_RC__INVALID);
    EXPECT_EQ(mosNet_GetMaskForAllIPs(ips, 1, nullptr, &filled), MOS_RC__INVALID);
    EXPECT_EQ(mosNet_GetMaskForAllIPs(ips, 1, masks, nullptr), MOS_RC__INVALID);
}

} // namespace
