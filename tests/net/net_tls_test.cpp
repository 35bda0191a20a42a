// TLS on messaging paths between two processes: this test's instance (its
// client connections carry TLS parameters) and the peer probe, whose server
// half runs TLS on keys of the test CA. Requests, replies and notifications
// cross TLS paths both ways; the server's policies take or refuse plain
// paths; certificates of another CA are refused; and the openssl command's
// client and server complete handshakes with the messaging halves through a
// relay that makes the plain 128-byte exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/net_sec.h"
#include "net_peer_node.h"
#include "net_peer_process.h"
#include "net_raw_client.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "usr/security/mos_ssl_handle.h"

namespace {

// kMyConId is also what the s_server test searches for in the decrypted connection block.
// kPeerConId goes both to the probe when it starts and to the client connection when it is
// allocated, so the two sides agree on the id.
constexpr ConId kMyConId = 0xA;
constexpr ConId kPeerConId = 0xB;

class LayersEnv : public testing::Environment {
public:
    void SetUp() override { kavPeer_LayersStart(); }
    void TearDown() override { kavPeer_LayersStop(); }
};
KAV_TEST_FILE_ENV(layersEnv_G, new LayersEnv());

std::atomic<int> requests_G{0};
// Global because the receive callbacks below are plain functions that answer through it. Each test
// initialises it in SetUp and takes it down in TearDown.
KavPeerNode node_G;

// Counts before it answers, so whoever has seen the answer can rely on the count already including
// that request.
void RecvRequest(HNetCon, void *, PNetRpcData pReq)
{
    requests_G++;
    kavPeer_AnswerRequest(&node_G.net, pReq);
}

void RecvRpcResponse(void *, PNetRpcMsg pMsg)
{
    kavPeer_FreeBuffer(nullptr, 0, &pMsg->msgSnd.rpcRes.iov);
}

// Nothing to release here: the notifications these tests send live on the sender's stack, and the
// sender destroys them itself.
void SendAsyncDone(void *, PNetRpcMsg)
{
}

typedef std::vector<std::pair<std::string, std::string>> Env;

// Gives each test a started messaging instance, but no TLS of its own. A test that connects with
// TLS first calls StartOwnTls with the pair and trust it wants, then starts the probe, then calls
// Connect, which reads the probe's port.
class NetTlsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kavTest_SharedKeys(&keys));
        requests_G = 0;
        node_G.Init(kMyConId, NET_OWNER_TYPE__TGT);
        // The callbacks and groups are in place before net_Start, so a message that arrives early
        // already finds its handler.
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, RecvRequest, RecvRpcResponse, SendAsyncDone);
        PNetRecvGroup pGroup = net_AllocRecvGroup(pNet(), KAV_PEER__GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        netRecvGroup_SetNumOfWorkers(pGroup, 2);
        // Takes the same callbacks as the group above, but no worker count is set for it.
        net_AllocRecvGroup(pNet(), KAV_PEER__REPLY_ONLY_GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        net_Start(pNet(), 0);
    }
    // The order matters: connections go first, then the probe, then the node. net_Destroy runs in
    // a uthread on the node's workers, so that scheduler may only be destroyed after it. The
    // security layer and the certificate record go last, because the connections were set up to
    // use them.
    void TearDown() override
    {
        for (HNetCon hCon : cons_) {
            node_G.Disconnect(hCon);
        }
        peer_.Stop();
        EXPECT_TRUE(node_G.Stop());
        kavPeer_RunInUmt(&node_G.workers.base, [] { net_Destroy(&node_G.net); });
        mosUmtSchedThrd_Destroy(&node_G.workers);
        mosSecurityLayer_Destroy();
        mosSecurity_FreeCertOpaque(pCertOpq_);
    }

    static PNet pNet() { return &node_G.net; }

    // The probe's environment for a TLS server half with policy.
    Env PeerTls(int policy) const
    {
        // The probe's pair and CA both come from the shared keys. The tests that want a
        // certificate refused leave these alone and change this side's pair or trust instead.
        return {{"KAV_PEER_TLS_PAIR", keys.nodePair},
                {"KAV_PEER_TLS_PASS", keys.password},
                {"KAV_PEER_TLS_CA", keys.caCert},
                {"KAV_PEER_TLS_POLICY", std::to_string(policy)}};
    }
    // This side's security: its key pair and the CA it trusts.
    void StartOwnTls(const std::string &pair, const std::string &trust)
    {
        // pair names a single PEM file holding the certificate and its encrypted key, as
        // ForeignPair builds it. The shared password opens either pair, so only the paths vary
        // between tests.
        ASSERT_TRUE(kavPeer_StartTls(pair.c_str(), keys.password.c_str(), trust.c_str()));
    }
    // A client connection to the probe (TLS when bTls, the server's check
    // recorded in pCertOpq_); connected within limitMs or not.
    bool Connect(bool bTls, int limitMs, UINT32 numPaths = 1)
    {
        NetSecConParams params = kavPeer_TlsParams(pCertOpq_);
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = numPaths;
        hosts.hostsCount = 1;
        hosts.port = peer_.port;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        strcpy(hosts.hosts[0], "127.0.0.1");
        // Null security parameters make this a plain connection; the callbacks and hosts are the
        // same in both cases.
        hCon_ = netConManager_AllocClientCon(&pNet()->conManager, pNet(), kPeerConId, NET_OWNER_TYPE__RUD,
                                             &node_G.conCb, &hosts, bTls ? &params : nullptr);
        if (hCon_ == NET_CON__INVALID_HCON) {
            return false;
        }
        // Remembered before the connection attempt, so TearDown disconnects it even when it never
        // comes up.
        cons_.push_back(hCon_);
        // The acquired reference keeps pCon usable while its state is polled. The outcome is
        // stored first and the reference released afterwards, on success and time-out alike.
        PNetCon pCon = netConManager_AcquireCon(&pNet()->conManager, hCon_);
        netCon_Connect(pCon, FALSE);
        const bool bConnected = kavTest_WaitFor([&] { return netCon_IsConnected(pCon) != FALSE; }, limitMs);
        netConManager_ReleaseCon(&pNet()->conManager, pCon);
        return bConnected;
    }
    // A request to the probe: its result, the probe's code in *pCode and the
    // echoed payload in *pData.
    static Mos_RC Request(HNetCon hCon, UINT32 context, UINT32 *pCode, std::string *pData = nullptr,
                          const std::string &payload = "", MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__5SEC)
    {
        // The timer queue bounds the wait for the reply: five seconds unless the caller chooses
        // otherwise. The policy test takes the one-second queue because some of its requests are
        // meant to get no answer.
        return kavPeer_Request(&node_G, hCon, context, q, pCode, pData, payload);
    }
    // Byte i is i * 131 plus i / 512, modulo 256. Bytes 0, 1 and 2 are 0, 131 and 6, while byte
    // 512 is 1 instead of 0: each 512-byte block is shifted by one from the block before it, so a
    // lost or swapped block shows up in a comparison. A shorter pattern is a prefix of a longer
    // one.
    static std::string Pattern(size_t len)
    {
        std::string s(len, '\0');
        for (size_t i = 0; i < len; i++) {
            s[i] = (char)(i * 131 + (i >> 9));
        }
        return s;
    }

    KavTestKeys keys;
    PeerProcess peer_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
    std::vector<HNetCon> cons_;
    // Filled by the client's check of the server. bValid means that a refusal was recorded, with
    // its reason in rc; it does not mean that the certificate is valid.
    PMosSecurityCertOpaque pCertOpq_ = mosSecurity_AllocCertOpaque();
};

TEST_F(NetTlsTest, TlsPathsCarryRequestsRepliesAndNotificationsBothWays)
{
    StartOwnTls(keys.nodePair, keys.caCert);
    // The probe refuses plain paths: whatever crosses, crossed inside TLS.
    ASSERT_TRUE(peer_.Start(kPeerConId, PeerTls(NET_SEC_SERVER_POLICY__SOCKET)));
    ASSERT_TRUE(Connect(true, 5000, 2));
    EXPECT_FALSE(pCertOpq_->bValid); // the server's certificate passed

    // The probe's count is compared for equality, so a notification delivered twice fails the test
    // just as a lost one does.
    constexpr UINT32 kNotifications = 50;
    kavPeer_RunInUmt(&node_G.workers.base, [&] {
        for (UINT32 i = 0; i < kNotifications; i++) {
            NetRpcMsg msg;
            PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet(), NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
            pData->grpId = KAV_PEER__GROUP;
            EXPECT_EQ(netRpc_SendNotification(pNet(), hCon_, &msg, TRUE), MOS_RC__SUCCESS);
            netMsgSndAsync_Destroy(&msg);
        }
    });
    // The sizes go from a few bytes to 1 MiB. A TLS record carries at most 16384 bytes of plain
    // text, so the last payload needs at least 64 records each way and has to be put together
    // again from them.
    for (size_t len : {(size_t)5, (size_t)4096, (size_t)(1u << 20)}) {
        const std::string payload = Pattern(len);
        UINT32 code = 0;
        std::string echoed;
        ASSERT_EQ(Request(hCon_, KAV_PEER_REQ__ECHO, &code, &echoed, payload), MOS_RC__SUCCESS) << len;
        EXPECT_EQ(code, 1001u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of
        // payload.
        EXPECT_TRUE(echoed == payload) << len;
    }
    // Notifications have no reply to wait for, so the test keeps asking the probe how many it has
    // counted.
    EXPECT_TRUE(kavTest_WaitFor([&] {
        UINT32 count = 0;
        return Request(hCon_, KAV_PEER_REQ__COUNT, &count) == MOS_RC__SUCCESS && count == kNotifications;
    }));
    // The probe's own request comes back over the TLS path and is answered.
    UINT32 code = 0;
    EXPECT_EQ(Request(hCon_, KAV_PEER_REQ__NOTIFY_BACK, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1005u);
    EXPECT_EQ(requests_G, 1);
}

TEST_F(NetTlsTest, ConcurrentSendersOnOneTlsPathAllArriveWhole)
{
    StartOwnTls(keys.nodePair, keys.caCert);
    ASSERT_TRUE(peer_.Start(kPeerConId, PeerTls(NET_SEC_SERVER_POLICY__SOCKET)));
    // One path only, so the six senders have to share a single TLS session.
    ASSERT_TRUE(Connect(true, 5000, 1));
    std::atomic<int> good{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go away.
        senders.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                // The 120 lengths run from 1000 to 6474 bytes and no two are equal: 977 is not a
                // multiple of 31, and i stays below 20. Since patterns of different lengths share
                // their beginning, it is the length that exposes a reply handed to the wrong
                // sender.
                const std::string payload = Pattern(1000 + 977 * t + 31 * i);
                UINT32 c = 0;
                std::string echoed;
                if (Request(hCon_, KAV_PEER_REQ__ECHO, &c, &echoed, payload) == MOS_RC__SUCCESS && c == 1001u &&
                    echoed == payload) {
                    good++;
                }
            }
        });
    }
    for (std::thread &t : senders) {
        t.join();
    }
    EXPECT_EQ(good, 120);
}

// bConnects tells whether the server takes the path, which is not the same as what Connect returns
// for a plain client. policy matters only when bServerTls is set.
struct PolicyCase {
    const char *name;
    bool bServerTls;
    int policy;
    bool bClientTls;
    bool bConnects;
    Mos_RC recorded; // MOS_RC__SUCCESS: nothing recorded
};

class NetTlsPolicyTest : public NetTlsTest, public testing::WithParamInterface<PolicyCase> {};

TEST_P(NetTlsPolicyTest, ServerTakesOrRefusesThePath)
{
    const PolicyCase &c = GetParam();
    StartOwnTls(keys.nodePair, keys.caCert);
    // With an empty environment the probe gets no TLS settings and runs as a plain server.
    ASSERT_TRUE(peer_.Start(kPeerConId, c.bServerTls ? PeerTls(c.policy) : Env{}));
    // A plain client counts itself connected once its block is sent: only
    // the answer to a request shows whether the server took the path.
    const bool bConnected = Connect(c.bClientTls, c.bConnects ? 5000 : 1500);
    // Checked in one direction only: a path the server should take must connect, but a plain
    // client may report a connection that the server then refuses.
    EXPECT_TRUE(bConnected || !c.bConnects);
    if (c.recorded != MOS_RC__SUCCESS) {
        EXPECT_TRUE(pCertOpq_->bValid);
        EXPECT_EQ(pCertOpq_->rc, c.recorded);
    }
    if (bConnected) {
        UINT32 code = 0;
        std::string echoed;
        // This settles the plain cases: the echo must come back exactly when the server is
        // expected to take the path. On a refused path the request ends with an error or with the
        // one-second time-out.
        const Mos_RC rc = Request(hCon_, KAV_PEER_REQ__ECHO, &code, &echoed, "across", MOS_TIMER_QUEUE_ID__1SEC);
        EXPECT_EQ(rc == MOS_RC__SUCCESS && echoed == "across", c.bConnects) << MOS_RC__GET_STR(rc);
    }
}

const PolicyCase kPolicies[] = {
    {"PlainRefusedWhileTheServerRunsTls", true, NET_SEC_SERVER_POLICY__SOCKET, false, false, MOS_RC__SUCCESS},
    {"TlsAcceptedWhileTheServerRunsTls", true, NET_SEC_SERVER_POLICY__SOCKET, true, true, MOS_RC__SUCCESS},
    {"PlainAcceptedByAllowUnsecure", true, NET_SEC_SERVER_POLICY__ALLOW_UNSECURE, false, true, MOS_RC__SUCCESS},
    {"TlsAcceptedByAllowUnsecure", true, NET_SEC_SERVER_POLICY__ALLOW_UNSECURE, true, true, MOS_RC__SUCCESS},
    {"PlainFromLoopbackAcceptedByAllowLocal", true, NET_SEC_SERVER_POLICY__ALLOW_LOCAL_UNSECURE, false, true,
     MOS_RC__SUCCESS},
    {"TlsToAPlainServerRefused432", false, 0, true, false, MOS_RC__NET_SECURITY_DISABLED_ON_SERVER},
};

// The name field becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Policies, NetTlsPolicyTest, testing::ValuesIn(kPolicies),
                         [](const testing::TestParamInfo<PolicyCase> &info) { return std::string(info.param.name); });

// A key pair for this side signed by the CA the probe does not trust.
std::string ForeignPair(const KavTestKeys &keys)
{
    const std::string dir = kavTest_TmpPath("foreign");
    std::filesystem::create_directories(dir);
    const std::string pass = "pass:" + keys.password;
    // The steps depend on each other: a new encrypted key with a signing request, the certificate
    // signed by the other CA, then certificate and key joined into one file. The serial file is
    // put in dir, so signing does not create one beside the shared CA.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-newkey", "rsa:2048", "-keyout", dir + "/f.key", "-passout", pass, "-out", dir + "/f.csr",
         "-subj", "/CN=kav-foreign-node"},
        {"openssl", "x509", "-req", "-in", dir + "/f.csr", "-CA", keys.otherCaCert, "-CAkey",
         keys.dir + "/other_ca.key", "-CAcreateserial", "-CAserial", dir + "/f.srl", "-out", dir + "/f.pem", "-days",
         "2"},
        {"sh", "-c", "cat " + dir + "/f.pem " + dir + "/f.key > " + dir + "/pair.pem"},
    };
    for (const std::vector<std::string> &argv : steps) {
        const KavTestRunResult res = kavTest_Run(argv);
        EXPECT_EQ(res.status, 0) << argv[1] << ": " << res.err;
    }
    return dir + "/pair.pem";
}

TEST_F(NetTlsTest, ClientCertificateOfAnotherCaIsRefusedAndTheRefusalTraced)
{
    // This side still trusts the right CA, so the handshake can fail only on the probe's check of
    // the client certificate.
    StartOwnTls(ForeignPair(keys), keys.caCert);
    const std::string traceDir = kavTest_TmpPath("probe_trace");
    // A trace left from an earlier run could satisfy the search below, so the directory starts
    // empty.
    std::filesystem::remove_all(traceDir);
    std::filesystem::create_directories(traceDir);
    Env env = PeerTls(NET_SEC_SERVER_POLICY__SOCKET);
    env.push_back({"KAV_PEER_TRACE_DIR", traceDir});
    ASSERT_TRUE(peer_.Start(kPeerConId, env));
    EXPECT_FALSE(Connect(true, 1500));
    EXPECT_FALSE(pCertOpq_->bValid); // the server's own certificate was fine
    // The probe refused the handshake and said why.
    EXPECT_TRUE(kavTest_WaitFor(
        [&] {
            const std::string err = kavTest_ReadFile(traceDir + "/err.0");
            return err.find("SSL accept failed") != std::string::npos &&
                   err.find("certificate verify failed") != std::string::npos;
        },
        3000))
        << kavTest_ReadFile(traceDir + "/err.0");
}

TEST_F(NetTlsTest, ServerCertificateOfAnUntrustedIssuerIsRecorded524)
{
    // The reverse of the test above: this side's own pair is good, but it trusts a CA that did not
    // sign the probe's certificate, so the refusal happens here.
    StartOwnTls(keys.nodePair, keys.otherCaCert);
    ASSERT_TRUE(peer_.Start(kPeerConId, PeerTls(NET_SEC_SERVER_POLICY__SOCKET)));
    EXPECT_FALSE(Connect(true, 1500));
    EXPECT_TRUE(pCertOpq_->bValid);
    EXPECT_EQ(pCertOpq_->rc, MOS_RC__ISSUER_CERT_NOT_TRUSTED);
    X509 *pCert = nullptr;
    // The record also keeps the refused certificate. The caller receives an X509 of its own and
    // must free it, as is done at the end.
    ASSERT_EQ(mosSecurity_GetCertFromOpaque(pCertOpq_, &pCert), MOS_RC__SUCCESS);
    MosSecurityCertQuery query;
    EXPECT_EQ(mosSecurity_QueryCert(pCert, &query), MOS_RC__SUCCESS);
    EXPECT_NE(std::string(query.subject).find("kav-test-node"), std::string::npos);
    mosSecurity_FreeCert(pCert);
}

// ---- Relays for the openssl command -----------------------------------------------------
// A listening socket on 127.0.0.1 and its port.
int Listen(uint16_t *pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still zero, so the kernel picks a free one at bind; getsockname then
    // reads back which. On failure the socket is closed and *pPort is left as it was.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *pPort = ntohs(addr.sin_port);
    return fd;
}

int AcceptWithin(int lfd, int limitMs)
{
    // Polling first puts a limit on accept. Without it, a relay thread whose client never arrives
    // would block the test in join.
    pollfd pfd{lfd, POLLIN, 0};
    return poll(&pfd, 1, limitMs) == 1 ? accept(lfd, nullptr, nullptr) : -1;
}

// Copies bytes both ways until a side closes or limitMs passes.
void Pump(int a, int b, int limitMs)
{
    uint8_t buf[16384];
    // Every round is charged 20 ms, even if poll returns sooner, so a limitMs of 3000 allows at
    // most 150 rounds.
    for (int waited = 0; waited < limitMs; waited += 20) {
        pollfd pfds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(pfds, 2, 20) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            // Hang-ups and errors count as readable too: recv then returns zero or an error, and
            // that ends the pump.
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = recv(pfds[i].fd, buf, sizeof(buf), 0);
            // What came from one socket goes to the other, 1 - i. MSG_NOSIGNAL turns a write to a
            // closed socket into an error instead of a SIGPIPE that would kill the test process.
            if (n <= 0 || send(pfds[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) != n) {
                return;
            }
        }
    }
}

TEST_F(NetTlsTest, OpenSslClientCompletesAHandshakeWithAMessagingServerThroughARelay)
{
    ASSERT_TRUE(peer_.Start(kPeerConId, PeerTls(NET_SEC_SERVER_POLICY__SOCKET)));
    uint16_t relayPort = 0;
    const int lfd = Listen(&relayPort);
    ASSERT_GE(lfd, 0);
    // The relay has to run in its own thread because kavTest_Run below waits for the command to
    // finish. It makes the plain exchange with the probe first; whatever openssl has already sent
    // waits in the socket until Pump starts, so openssl sees nothing but TLS. If the probe does
    // not agree, closing cfd ends the openssl session.
    std::thread relay([&] {
        const int cfd = AcceptWithin(lfd, 8000);
        rawnet::Client server;
        rawnet::Lead rsp{};
        if (cfd >= 0 && server.Connect("127.0.0.1", peer_.port) && server.Send(rawnet::sslRequest()) &&
            server.RecvLead(&rsp) && rawnet::get32(rsp.data(), rawnet::kChan) == MOS_RC__SUCCESS) {
            Pump(cfd, server.Fd(), 8000);
        }
        if (cfd >= 0) {
            close(cfd);
        }
    });
    // With -verify_return_error a certificate that fails the check ends the handshake, so the exit
    // status reflects the verification too.
    const KavTestRunResult res = kavTest_Run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relayPort), "-tls1_2", "-cert",
         keys.dir + "/node.pem", "-key", keys.dir + "/node.key", "-pass", "pass:" + keys.password, "-CAfile",
         keys.caCert, "-verify", "4", "-verify_return_error"});
    // The relay uses lfd, so it is joined before the socket is closed.
    relay.join();
    close(lfd);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("Verify return code: 0 (ok)"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("subject=CN = kav-test-node"), std::string::npos) << res.out;
}

TEST_F(NetTlsTest, OpenSslServerPrintsTheMessagingClientsConnectionBlockThroughARelay)
{
    StartOwnTls(keys.nodePair, keys.caCert);
    uint16_t sslPort = 0;
    // Bound only to learn a free port, then closed so that s_server can bind that port by number.
    const int probe = Listen(&sslPort);
    close(probe);
    // Its input stays open (an end of input would end the session at once)
    // until the test closes its end of the pipe.
    const std::string fifo = kavTest_TmpPath("s_server_in");
    // A leftover pipe of the same name would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both reading and writing, the pipe does not block waiting for another end, and
    // this descriptor counts as the writer that keeps s_server from seeing the end of its input.
    const int fifoFd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fifoFd, 0);
    KavTestRunOptions opt;
    opt.stdinPath = fifo;
    // -naccept 1 makes s_server exit after one session, which the wait further down depends on.
    // -Verify with a capital letter demands a client certificate instead of merely asking for one.
    KavTestProcess server = kavTest_Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(sslPort), "-naccept", "1", "-tls1_2",
         "-cert", keys.dir + "/node.pem", "-key", keys.dir + "/node.key", "-pass", "pass:" + keys.password,
         "-CAfile", keys.caCert, "-Verify", "4", "-verify_return_error"},
        opt);
    uint16_t relayPort = 0;
    const int lfd = Listen(&relayPort);
    ASSERT_GE(lfd, 0);
    // No probe runs in this test. Connect dials peer_.port, so setting it to the relay's port
    // brings the client here.
    peer_.port = relayPort;
    std::thread relay([&] {
        const int cfd = AcceptWithin(lfd, 8000);
        rawnet::Client client;
        rawnet::Lead req{};
        if (cfd < 0) {
            return;
        }
        client.Adopt(cfd, 8000);
        rawnet::Client tls;
        bool bConnected = false;
        // s_server may not be listening yet, so the relay tries up to 200 times with 20 ms between
        // attempts, about four seconds in all. A failed socket is closed before the next try.
        for (int i = 0; i < 200 && !bConnected; i++) {
            bConnected = tls.Connect("127.0.0.1", sslPort);
            if (!bConnected) {
                tls.Close();
                usleep(20000);
            }
        }
        // The relay plays the server's part of the plain exchange: it reads the client's request
        // block and answers with success in kChan, the field the other relay test reads. After
        // that it only copies bytes, and TLS runs between the client and s_server.
        if (client.RecvLead(&req) && rawnet::get32(req.data(), rawnet::kProp) == 0x42890741u && bConnected) {
            rawnet::Lead rsp{};
            rawnet::put32(rsp.data(), rawnet::kProp, 0x42890841u);
            rawnet::put32(rsp.data(), rawnet::kMsgId, 0x700u);
            rawnet::put32(rsp.data(), rawnet::kChan, MOS_RC__SUCCESS);
            if (client.Send(rsp)) {
                Pump(client.Fd(), tls.Fd(), 3000);
            }
        }
    });
    // The handshake with s_server passes both checks; the client then counts
    // itself connected, its connection block sent inside TLS.
    EXPECT_TRUE(Connect(true, 5000));
    // The client is still connected and the pipe still open, so the pump may run to its
    // three-second limit, which leaves s_server time to receive and print the block.
    relay.join();
    close(lfd);
    for (HNetCon hCon : cons_) {
        node_G.Disconnect(hCon);
    }
    // These connections are already gone; clearing the list keeps TearDown from disconnecting them
    // again.
    cons_.clear();
    // Closing the last writer gives s_server the end of its input, so this must come before
    // waiting for it to exit.
    close(fifoFd);
    const KavTestRunResult res = kavTest_Wait(server);
    // The connection block: NEW_CON with this instance's id in bytes 4-11.
    std::string block(12, '\0');
    rawnet::put32(reinterpret_cast<uint8_t *>(&block[0]), 0, 0x42890441u | (NET_OWNER_TYPE__TGT & 0xF000u));
    rawnet::put32(reinterpret_cast<uint8_t *>(&block[0]), 4, (uint32_t)kMyConId);
    rawnet::put32(reinterpret_cast<uint8_t *>(&block[0]), 8, (uint32_t)(kMyConId >> 32));
    // The block contains zero bytes. std::string::find compares all 12 by length and does not stop
    // at the first zero.
    EXPECT_NE(res.out.find(block), std::string::npos) << res.out << res.err;
    // s_server prints this line when it accepts a certificate of the client's chain, so the
    // client's side was checked as well.
    EXPECT_NE(res.err.find("verify return:1"), std::string::npos) << res.err;
}

} // namespace
