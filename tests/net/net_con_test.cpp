// Client connections of the messaging layer against a raw server on loopback
// sockets: the connection frame they send, sends that wait for the connect,
// attempts per message, connection callbacks and the connection manager's
// tables.
#include "net_path_env.h"
#include "net_raw_client.h"

#include <arpa/inet.h>

#include <algorithm>

#include "mit/mos_mit_timer.h"
#include "net/net_path.h"

KAV_NET_TEST_ENV();
KAV_PATH_TEST_HASH_LAYER();

namespace {

using namespace pathtest;

// A listening IPv4 socket on 127.0.0.1:port (which must be free), or on
// every local address.
int listenOn(uint16_t port, bool bAnyAddr = false)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(bAnyAddr ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one peer within 3 s into c.
bool acceptInto(int listenFd, rawnet::Client &c)
{
    pollfd pfd{listenFd, POLLIN, 0};
    if (poll(&pfd, 1, 3000) != 1) {
        return false;
    }
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
        return false;
    }
    c.Adopt(fd);
    return true;
}

struct SentMsg {
    NetConMsg msg{};
    NetSmallIov iov;
    std::vector<uint8_t> payload;
    std::atomic<bool> bDone{false};
    UINT8 attemptsAtEnd = 0;

    static void Done(PNetConMsg pMsg)
    {
        SentMsg *self = static_cast<SentMsg *>(pMsg->pArg);
        self->attemptsAtEnd = pMsg->netMit.mitArea.msgSendAttempts;
        self->bDone = true;
    }
    explicit SentMsg(UINT32 context, std::vector<uint8_t> data = {1, 2, 3}) : payload(std::move(data))
    {
        memset(static_cast<void *>(&iov), 0, sizeof(iov));
        netIov_Reset(&iov);
        if (!payload.empty()) {
            netIov_AddBuffer(&iov, payload.data(), (UINT32)payload.size(), NET_IOV_BUF_TYPE__STATIC);
        }
        msg.pIov = &iov;
        msg.msgType = NET_MSG_TYPE__NOTIFICATION;
        msg.context = context;
        msg.grpId = 13;
        msg.pDoneCK = Done;
        msg.pArg = this;
    }
    ~SentMsg() { netIov_Destroy(&iov); }
};

class NetConTest : public PathFixture {
protected:
    HNetCon hCon = NET_CON__INVALID_HCON;

    void SetUp() override
    {
        NetConfParam conf = Conf();
        conf.connectRetriesNum = 50; // 5 s of silent retries
        StartWith(conf);
    }

    static NetCon_RemoteHosts Hosts(uint16_t serverPort, UINT32 paths, std::vector<const char *> names)
    {
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = paths;
        hosts.hostsCount = (UINT32)names.size();
        hosts.port = serverPort;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        for (size_t i = 0; i < names.size(); i++) {
            strcpy(hosts.hosts[i], names[i]);
        }
        return hosts;
    }
    HNetCon NewClient(uint16_t serverPort, UINT32 paths, ConId conId = 0x4242,
                      std::vector<const char *> names = {"127.0.0.1"})
    {
        const NetCon_RemoteHosts hosts = Hosts(serverPort, paths, names);
        hCon = netConManager_AllocClientCon(Mgr(), pNet, conId, NET_OWNER_TYPE__TGT, &conCb, &hosts, nullptr);
        return hCon;
    }
    PNetCon Con() { return netConManager_AcquireCon(Mgr(), hCon); }
    void Connect()
    {
        PNetCon pCon = Con();
        ASSERT_NE(pCon, nullptr);
        EXPECT_TRUE(netCon_Connect(pCon, FALSE));
        netConManager_ReleaseCon(Mgr(), pCon);
    }
    void Disconnect()
    {
        if (inst == nullptr) {
            return; // the test stopped the instance itself
        }
        PNetCon pCon = Con();
        if (pCon != nullptr) {
            netCon_Disconnect(pCon);
            netConManager_ReleaseCon(Mgr(), pCon);
        }
    }
    void TearDown() override
    {
        Disconnect();
        PathFixture::TearDown();
        if (listenFd_ >= 0) {
            close(listenFd_);
        }
    }
    int listenFd_ = -1;
    // A client connection of paths paths to a raw server listening here,
    // connecting.
    void StartConnecting(UINT32 paths)
    {
        uint16_t serverPort = 0;
        listenFd_ = kavTest_ListenLoopback(AF_INET, &serverPort);
        ASSERT_GE(listenFd_, 0);
        ASSERT_NE(NewClient(serverPort, paths), NET_CON__INVALID_HCON);
        Connect();
    }
    // A client connection of two paths, both accepted by the raw server a, b.
    void ConnectTwoPaths(rawnet::Client &a, rawnet::Client &b)
    {
        ASSERT_NO_FATAL_FAILURE(StartConnecting(2));
        ASSERT_TRUE(acceptInto(listenFd_, a));
        ASSERT_TRUE(acceptInto(listenFd_, b));
        ASSERT_TRUE(kavTest_WaitFor([&] { return ClientConnectedPaths() == 2; }));
    }
    // A client connection of one path, accepted by the raw server, whose
    // connection frame is read into *pLead.
    void ConnectOnePath(rawnet::Client &server, rawnet::Lead *pLead)
    {
        ASSERT_NO_FATAL_FAILURE(StartConnecting(1));
        ASSERT_TRUE(acceptInto(listenFd_, server));
        ASSERT_TRUE(kavTest_WaitFor([&] { return ClientConnectedPaths() == 1; }));
        ASSERT_TRUE(server.RecvLead(pLead));
    }
    UINT32 ClientConnectedPaths()
    {
        PNetCon pCon = Con();
        if (pCon == nullptr) {
            return 0;
        }
        mosFastlock_Acquire(&pCon->conFastlock);
        const UINT32 n = pCon->connectedPaths;
        mosFastlock_Release(&pCon->conFastlock);
        netConManager_ReleaseCon(Mgr(), pCon);
        return n;
    }
};

TEST_F(NetConTest, SendOnAConnectingConnectionWaitsAndGoesOutOnceConnected)
{
    const uint16_t serverPort = kavTest_UnusedPort(AF_INET);
    ASSERT_NE(NewClient(serverPort, 1), NET_CON__INVALID_HCON);
    Connect();
    SentMsg m(2500, {9, 8, 7});
    ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &m.msg, FALSE, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(m.bDone) << "the send must wait for the connect";
    EXPECT_EQ(events.con, 0);

    const int listenFd = listenOn(serverPort);
    ASSERT_GE(listenFd, 0);
    rawnet::Client server;
    ASSERT_TRUE(acceptInto(listenFd, server));
    rawnet::Lead lead;
    ASSERT_TRUE(server.RecvLead(&lead));
    // The connection frame: our id low word first, our kind, version and identity.
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kProp), 0x42890441u | NET_OWNER_TYPE__TGT);
    EXPECT_EQ(rawnet::get32(lead.data(), 4), 0x00000001u);
    EXPECT_EQ(rawnet::get32(lead.data(), 8), 0x77000000u);
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kMsgId), mosNumericVersion_G);
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kChan), pNet->myNetIdentifier.timeStamp);
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kInExt), pNet->myNetIdentifier.magicNumber);
    ASSERT_TRUE(server.RecvSkippingKeepAlives(&lead));
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kProp), 0x42890141u);
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 2500u);
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kInExt), 3u);
    EXPECT_EQ(lead[28], 9);
    ASSERT_TRUE(kavTest_WaitFor([&] { return m.bDone.load(); }));
    EXPECT_EQ(m.msg.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(m.attemptsAtEnd, 1);
    EXPECT_EQ(events.con, 1);
}

TEST_F(NetConTest, SendWaitingForAConnectThatFailsEndsNotConnected)
{
    pNet->confParam.connectRetriesNum = 0; // the first failure is reported
    ASSERT_NE(NewClient(kavTest_UnusedPort(AF_INET), 1), NET_CON__INVALID_HCON);
    Connect();
    SentMsg m(2501);
    ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &m.msg, FALSE, FALSE));
    ASSERT_TRUE(kavTest_WaitFor([&] { return m.bDone.load(); }));
    EXPECT_EQ(m.msg.rc, MOS_RC__NOT_CONN);
    EXPECT_EQ(events.con, 0);
}

TEST_F(NetConTest, AttemptsPerMessageAreTheConnectedPathsUpToThree)
{
    for (UINT32 paths : {1u, 2u, 5u}) {
        SCOPED_TRACE(testing::Message() << paths << " paths");
        uint16_t serverPort = 0;
        const int listenFd = kavTest_ListenLoopback(AF_INET, &serverPort);
        ASSERT_GE(listenFd, 0);
        ASSERT_NE(NewClient(serverPort, paths, 0x5000 + paths), NET_CON__INVALID_HCON);
        Connect();
        std::vector<std::unique_ptr<rawnet::Client>> peers;
        for (UINT32 i = 0; i < paths; i++) {
            peers.push_back(std::make_unique<rawnet::Client>());
            ASSERT_TRUE(acceptInto(listenFd, *peers.back()));
        }
        ASSERT_TRUE(kavTest_WaitFor([&] { return ClientConnectedPaths() == paths; }));
        SentMsg m(2600);
        ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &m.msg, FALSE, FALSE));
        ASSERT_TRUE(kavTest_WaitFor([&] { return m.bDone.load(); }));
        EXPECT_EQ(m.msg.rc, MOS_RC__SUCCESS);
        EXPECT_EQ(m.attemptsAtEnd, std::min(paths, 3u));
        Disconnect();
        ASSERT_TRUE(kavTest_WaitFor([&] { return MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 0; }));
        close(listenFd);
    }
}

// Without the socket race a message takes the least busy connected path
// itself; with equally idle paths the round robin alternates between them.
TEST_F(NetConTest, LinearPathChoiceAlternatesBetweenIdlePaths)
{
    rawnet::Client a, b;
    ConnectTwoPaths(a, b);
    pNet->netMsgSchedType = NET_MSG_SCHED_METHOD__LINEAR_SEARCH;
    for (UINT32 i = 0; i < 4; i++) {
        SentMsg m(3000 + i);
        ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &m.msg, FALSE, FALSE));
        ASSERT_TRUE(kavTest_WaitFor([&] { return m.bDone.load(); }));
        EXPECT_EQ(m.msg.rc, MOS_RC__SUCCESS);
    }
    std::vector<UINT32> contexts[2];
    rawnet::Client *servers[2] = {&a, &b};
    for (int s = 0; s < 2; s++) {
        rawnet::Lead lead;
        ASSERT_TRUE(servers[s]->RecvLead(&lead)); // the connection frame
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(servers[s]->RecvSkippingKeepAlives(&lead));
            contexts[s].push_back(rawnet::get32(lead.data(), rawnet::kContext));
        }
    }
    std::sort(contexts, contexts + 2);
    EXPECT_EQ(contexts[0], (std::vector<UINT32>{3000, 3002}));
    EXPECT_EQ(contexts[1], (std::vector<UINT32>{3001, 3003}));
    pNet->netMsgSchedType = NET_MSG_SCHED_METHOD__SOCKET_RACE;
}

// A send on an idle path is written by the sender itself, one that finds the
// path busy is queued for the path's send loop; a burst larger than the
// socket buffers mixes both, and the peer must still see every frame whole
// and in the order of the sends.
TEST_F(NetConTest, BurstOnOnePathArrivesWholeAndInOrder)
{
    rawnet::Client server;
    rawnet::Lead lead;
    ASSERT_NO_FATAL_FAILURE(ConnectOnePath(server, &lead));

    const UINT32 kMsgs = 48;
    const size_t kPayload = 256 * 1024;
    std::vector<std::unique_ptr<SentMsg>> msgs;
    for (UINT32 i = 0; i < kMsgs; i++) {
        msgs.push_back(std::make_unique<SentMsg>(7000 + i, std::vector<uint8_t>(kPayload, (uint8_t)i)));
        ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &msgs.back()->msg, FALSE, FALSE));
    }
    std::vector<uint8_t> body;
    for (UINT32 i = 0; i < kMsgs; i++) {
        ASSERT_TRUE(server.RecvSkippingKeepAlives(&lead)) << "frame " << i;
        ASSERT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 7000 + i);
        ASSERT_EQ(rawnet::get32(lead.data(), rawnet::kDataLen), kPayload);
        const UINT32 inLead = rawnet::get32(lead.data(), rawnet::kInExt);
        ASSERT_LE(inLead, kPayload);
        body.resize(kPayload - inLead);
        ASSERT_TRUE(server.Recv(body.data(), body.size()));
        EXPECT_EQ(std::count(body.begin(), body.end(), (uint8_t)i), (long)body.size()) << "frame " << i;
    }
    for (auto &m : msgs) {
        ASSERT_TRUE(kavTest_WaitFor([&] { return m->bDone.load(); }));
        EXPECT_EQ(m->msg.rc, MOS_RC__SUCCESS);
    }
}

// A small send buffer and a server that reads only once everything is
// queued: the queued frames go out several to a write, and the writes end in
// the middle of frames. Every frame arrives whole, in order, with its own
// bytes, and every message ends sent.
class NetConSmallSendBufferTest : public NetConTest {
protected:
    void SetUp() override
    {
        NetConfParam conf = Conf();
        conf.connectRetriesNum = 50;
        conf.sendBufferInKb = 4;
        StartWith(conf);
        // Queued sends, as a started instance makes them.
        pNet->netMsgSchedType = NET_MSG_SCHED_METHOD__SOCKET_RACE;
    }
    // The send statistics of the connection's only path.
    NetSocket_DirectionStat SendStat()
    {
        PNetCon pCon = Con();
        const NetSocket_DirectionStat stat =
            pCon->pPortalsArr[0]->pPathsArr[0]->sock.dirStat[NET_SOCKET_DIRECTION_VAL__SEND];
        netConManager_ReleaseCon(Mgr(), pCon);
        return stat;
    }
};

TEST_F(NetConSmallSendBufferTest, QueuedFramesOfMixedSizesCrossPartialWritesWholeAndInOrder)
{
    rawnet::Client server;
    rawnet::Lead lead;
    ASSERT_NO_FATAL_FAILURE(ConnectOnePath(server, &lead));
    const NetSocket_DirectionStat before = SendStat();

    // Around the short form's bounds (inline data, padding), across slots, and
    // larger than the send buffer.
    const size_t kSizes[] = {0, 1, 27, 99, 100, 101, 700, 4095, 9000, 3};
    const UINT32 kMsgs = 400;
    std::vector<std::unique_ptr<SentMsg>> msgs;
    for (UINT32 i = 0; i < kMsgs; i++) {
        std::vector<uint8_t> data(kSizes[i % std::size(kSizes)]);
        for (size_t k = 0; k < data.size(); k++) {
            data[k] = (uint8_t)(i * 31 + k);
        }
        msgs.push_back(std::make_unique<SentMsg>(9000 + i, std::move(data)));
        ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &msgs.back()->msg, FALSE, FALSE));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<uint8_t> body;
    for (UINT32 i = 0; i < kMsgs; i++) {
        ASSERT_TRUE(server.RecvSkippingKeepAlives(&lead)) << "frame " << i;
        ASSERT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 9000 + i);
        const std::vector<uint8_t> &want = msgs[i]->payload;
        ASSERT_EQ(rawnet::get32(lead.data(), rawnet::kDataLen), want.size()) << "frame " << i;
        const UINT32 inLead = rawnet::get32(lead.data(), rawnet::kInExt);
        ASSERT_LE(inLead, want.size());
        body.assign(lead.begin() + 28, lead.begin() + 28 + inLead);
        body.resize(want.size());
        ASSERT_TRUE(server.Recv(body.data() + inLead, want.size() - inLead));
        ASSERT_EQ(body, want) << "frame " << i;
    }
    for (auto &m : msgs) {
        ASSERT_TRUE(kavTest_WaitFor([&] { return m->bDone.load(); }));
        EXPECT_EQ(m->msg.rc, MOS_RC__SUCCESS);
    }
    const NetSocket_DirectionStat after = SendStat();
    // Frames went out several to a system call (one each would be kMsgs calls
    // at least), and some writes had to wait.
    EXPECT_LT(after.numCalls - before.numCalls, kMsgs) << "brokenOps " << after.brokenOps - before.brokenOps;
    EXPECT_GT(after.brokenOps, before.brokenOps);
}

// Uthreads that become ready together, each sending a few frames in a row:
// a sender with others ready on its OS thread queues its frame rather than
// writing it alone, so the frames go out several to a write. Each sender's
// frames arrive whole and in its order, and every message ends sent.
TEST_F(NetConSmallSendBufferTest, SendersReadyTogetherShareWritesEachInItsOrder)
{
    rawnet::Client server;
    rawnet::Lead lead;
    ASSERT_NO_FATAL_FAILURE(ConnectOnePath(server, &lead));
    const NetSocket_DirectionStat before = SendStat();

    const UINT32 kSenders = 16;
    const UINT32 kPerSender = 8;
    struct Sender {
        PNet pNet;
        HNetCon hCon;
        std::atomic<bool> *pGo;
        std::vector<std::unique_ptr<SentMsg>> msgs;
        static void Run(void *pArg)
        {
            Sender *self = static_cast<Sender *>(pArg);
            while (!self->pGo->load()) {
                mosUmt_Yield();
            }
            for (auto &m : self->msgs) {
                (void)netCon_SendMsg(self->pNet, self->hCon, &m->msg, FALSE, FALSE);
            }
        }
    };
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<Sender>> senders;
    for (UINT32 s = 0; s < kSenders; s++) {
        senders.push_back(std::make_unique<Sender>(Sender{pNet, hCon, &go, {}}));
        for (UINT32 i = 0; i < kPerSender; i++) {
            senders.back()->msgs.push_back(std::make_unique<SentMsg>(100 * s + i));
        }
    }
    for (auto &sender : senders) {
        ASSERT_NE(mosUmt_CreateUThreadEx(Sender::Run, sender.get(), &inst->workerPool.base, nullptr, FALSE,
                                         MosUmtClassId{0xFFFFFFFF, 0}),
                  nullptr);
    }
    go = true;

    std::vector<UINT32> next(kSenders, 0);
    for (UINT32 n = 0; n < kSenders * kPerSender; n++) {
        ASSERT_TRUE(server.RecvSkippingKeepAlives(&lead)) << "frame " << n;
        const UINT32 context = rawnet::get32(lead.data(), rawnet::kContext);
        ASSERT_EQ(rawnet::get32(lead.data(), rawnet::kDataLen), 3u);
        const UINT32 s = context / 100;
        ASSERT_LT(s, kSenders);
        EXPECT_EQ(context % 100, next[s]) << "sender " << s;
        next[s] = context % 100 + 1;
    }
    for (auto &sender : senders) {
        for (auto &m : sender->msgs) {
            ASSERT_TRUE(kavTest_WaitFor([&] { return m->bDone.load(); }));
            EXPECT_EQ(m->msg.rc, MOS_RC__SUCCESS);
        }
    }
    // Written one to a call whenever the path is free, they take 30 to 90
    // calls; queued while others are ready, a few calls carry them all (2 to
    // 7 on 8 cores, up to 17 seen on 2, where the senders' threads interleave
    // differently).
    EXPECT_LE(SendStat().numCalls - before.numCalls, kSenders * kPerSender / 5);
}

TEST_F(NetConTest, DisconnectBeforeEverConnectingCallsTheDisconnectCallbackOnce)
{
    ASSERT_NE(NewClient(kavTest_UnusedPort(AF_INET), 2), NET_CON__INVALID_HCON);
    Disconnect();
    EXPECT_EQ(events.discon, 1);
    EXPECT_EQ(events.con, 0);
    EXPECT_EQ(netConManager_GetCon(Mgr(), 0x4242), NET_CON__INVALID_HCON);
    EXPECT_EQ(netConManager_AcquireCon(Mgr(), hCon), nullptr);
}

TEST_F(NetConTest, TwoPathsConnectingTogetherGiveOneConnectCallback)
{
    rawnet::Client a, b;
    ConnectTwoPaths(a, b);
    EXPECT_EQ(events.con, 1);
    // The peer answers as one process on both paths: validated once.
    ASSERT_TRUE(a.Send(rawnet::keepAlive(0x01000000, 5, 6)));
    ASSERT_TRUE(b.Send(rawnet::keepAlive(0x01000000, 5, 6)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.verifyOk == 1; }));
    EXPECT_EQ(events.version, 1);
    a.Close();
    b.Close();
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.discon == 1; }));
    EXPECT_EQ(events.con, 1);
}

TEST_F(NetConTest, ClientPathWaitsWhileFrozenAndReconnectsAfterwards)
{
    uint16_t serverPort = 0;
    const int listenFd = kavTest_ListenLoopback(AF_INET, &serverPort);
    ASSERT_GE(listenFd, 0);
    ASSERT_NE(NewClient(serverPort, 1), NET_CON__INVALID_HCON);
    Connect();
    rawnet::Client first;
    ASSERT_TRUE(acceptInto(listenFd, first));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    netPathMgr_Freeze(net_GetPathMgr(pNet), TRUE, TRUE);
    EXPECT_TRUE(first.ClosedWithin(1000));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.discon == 1; }));
    pollfd pfd{listenFd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 300), 0) << "no reconnect while frozen";
    netPathMgr_Freeze(net_GetPathMgr(pNet), FALSE, TRUE);
    rawnet::Client second;
    ASSERT_TRUE(acceptInto(listenFd, second));
    EXPECT_TRUE(kavTest_WaitFor([&] { return events.con == 2; }));
    close(listenFd);
}

TEST_F(NetConTest, KeepAliveWithAnotherIdentityOnAnUnvalidatedPathEndsThatPath)
{
    rawnet::Client a, b;
    ConnectTwoPaths(a, b);
    ASSERT_TRUE(a.Send(rawnet::keepAlive(0x01000000, 5, 6)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.version == 1; }));
    ASSERT_TRUE(b.Send(rawnet::keepAlive(0x01000000, 7, 8)));
    EXPECT_TRUE(b.ClosedWithin(3000));
    EXPECT_EQ(events.verifyFail, 1);
    EXPECT_EQ(events.verifyOk, 0);
    // The validated path stays; the connection too.
    EXPECT_EQ(events.discon, 0);
}

TEST_F(NetConTest, DuplicateClientIdIsRefused)
{
    const UINT32 failed = mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON);
    ASSERT_NE(NewClient(kavTest_UnusedPort(AF_INET), 1), NET_CON__INVALID_HCON);
    const HNetCon first = hCon;
    EXPECT_EQ(NewClient(kavTest_UnusedPort(AF_INET), 1), NET_CON__INVALID_HCON);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON), failed + 1);
    hCon = first;
}

TEST_F(NetConTest, PortalTableRefusesADuplicateAndANinthAddress)
{
    ASSERT_NE(NewClient(kavTest_UnusedPort(AF_INET), 1), NET_CON__INVALID_HCON);
    PNetCon pCon = Con();
    ASSERT_NE(pCon, nullptr);
    mosFastlock_Acquire(&pCon->conFastlock);
    NetAddress addr;
    EXPECT_EQ(netCon_ClientAddPortalUnlocked(pCon, &pCon->pPortalsArr[0]->addr, 1), MOS_RC__ALREADY_EXISTS);
    for (int i = 2; i <= 8; i++) {
        ASSERT_EQ(netAddress_BuildFromString(&addr, ("127.0.0." + std::to_string(i)).c_str(), 7000), MOS_RC__SUCCESS);
        EXPECT_EQ(netCon_ClientAddPortalUnlocked(pCon, &addr, 1), MOS_RC__SUCCESS);
    }
    ASSERT_EQ(netAddress_BuildFromString(&addr, "127.0.0.9", 7000), MOS_RC__SUCCESS);
    EXPECT_EQ(netCon_ClientAddPortalUnlocked(pCon, &addr, 1), MOS_RC__TOO_MANY_IPS);
    EXPECT_EQ(netCon_GetNumPortalsUnlocked(pCon), 8u);
    mosFastlock_Release(&pCon->conFastlock);
    netConManager_ReleaseCon(Mgr(), pCon);
}

TEST_F(NetConTest, NewHostListRemovesTheLastPortalsAndAdjustsPathCounts)
{
    const uint16_t serverPort = kavTest_UnusedPort(AF_INET);
    const int listenFd = listenOn(serverPort, true);
    ASSERT_GE(listenFd, 0);
    ASSERT_NE(NewClient(serverPort, 1, 0x4242, {"127.0.0.1", "127.0.0.2"}), NET_CON__INVALID_HCON);
    Connect();
    rawnet::Client a, b;
    ASSERT_TRUE(acceptInto(listenFd, a));
    ASSERT_TRUE(acceptInto(listenFd, b));
    ASSERT_TRUE(kavTest_WaitFor([&] { return ClientConnectedPaths() == 2; }));
    PNetCon pCon = Con();
    ASSERT_NE(pCon, nullptr);
    NetCon_GetConState state;
    netCon_GetConState(pCon, &state);
    EXPECT_EQ(state.hostsCount, 2u);
    EXPECT_STREQ(state.hosts[1].hostName, "127.0.0.2");
    // One host with two paths: the second portal goes, the first gains a path.
    const NetCon_RemoteHosts one = Hosts(serverPort, 2, {"127.0.0.1"});
    EXPECT_TRUE(netCon_ReconfigRemotes(pCon, &one));
    rawnet::Client c;
    ASSERT_TRUE(acceptInto(listenFd, c));
    ASSERT_TRUE(kavTest_WaitFor([&] {
        netCon_GetConState(pCon, &state);
        return state.hostsCount == 1 && state.hosts[0].connectedCount == 2;
    }));
    EXPECT_TRUE(kavTest_WaitFor([&] { return netCon_IsFullyConnected(pCon) != FALSE; }));
    // Back to one path: the surplus path is told to go.
    EXPECT_TRUE(netCon_UpdateAllPortalsNumOfSocketsPerIp(pCon, 1));
    ASSERT_TRUE(kavTest_WaitFor([&] {
        netCon_GetConState(pCon, &state);
        return state.hosts[0].connectedCount == 1 && MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 1;
    }));
    NetAddress peer;
    netAddress_Init(&peer);
    netCon_GetPeerAddr(pCon, &peer);
    EXPECT_TRUE(netAddress_IsValid(&peer));
    EXPECT_EQ(events.discon, 0);
    netConManager_ReleaseCon(Mgr(), pCon);
    close(listenFd);
}

TEST_F(NetConTest, GroupSlots)
{
    RecordingGroup g27;
    g27.Init(27);
    net_AddRecvGroup(pNet, &g27.grp);
    EXPECT_TRUE(netConManager_DoesRecvGroupIdExist(Mgr(), 27));
    EXPECT_EQ(netConManager_GetRecvGroup(Mgr(), 27), &g27.grp);
    EXPECT_FALSE(netConManager_DoesRecvGroupIdExist(Mgr(), 28));
    EXPECT_FALSE(netConManager_DoesRecvGroupIdExist(Mgr(), 26));
}

// A task that holds a path past its unregistration and lets go of it a
// moment later, as the last task of a dying path does.
std::atomic<bool> lateReleaseDone{false};

MOS_MIT__DEFINE_CALLBACK(lateRelease_Mit)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT_TIMER__WAIT_BY_Q(MOS_TIMER_QUEUE_ID__100MILLI);
    netPath_DecreaseRefCount(static_cast<PNetPath>(pMit->pContext));
    lateReleaseDone = true;
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Stopping the instance once no path is registered still waits for the
// last holder of a path before the connections go: the path's end reaches
// back into its connection.
TEST_F(NetConTest, StopWaitsForAPathHeldPastItsUnregistration)
{
    rawnet::Client a, b;
    ConnectTwoPaths(a, b);
    PNetCon pCon = Con();
    ASSERT_NE(pCon, nullptr);
    mosFastlock_Acquire(&pCon->conFastlock);
    PNetPath pPath = pCon->pPortalsArr[0]->pPathsArr[0];
    netPath_IncreaseRefCount(pPath);
    mosFastlock_Release(&pCon->conFastlock);
    netConManager_ReleaseCon(Mgr(), pCon);
    Disconnect();
    ASSERT_TRUE(kavTest_WaitFor([&] { return MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 0; }));
    lateReleaseDone = false;
    KavNet_Task holder(pNet, nullptr);
    holder.mit.mit.pContext = pPath;
    holder.Start(lateRelease_Mit);
    netListen_Stop(&pNet->listen);
    DestroyPaths();
    EXPECT_TRUE(lateReleaseDone.load());
    EXPECT_EQ(__atomic_load_n(&pNet->numOfLivePaths, __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(holder.Join(), MOS_RC__SUCCESS);
    inst.reset();
}

} // namespace
