// Two messaging instances in separate processes on loopback: this test's
// instance (a data server's side, with group 13 kept for replies only) and
// net_peer_probe (a manager's side) exchange notifications and requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net_peer_node.h"
#include "support/net_loopback.h"

namespace {

const char *const kProbe = KAV_PROBE_DIR "/net_peer_probe";
constexpr ConId kMyConId = 0xA;

class LayersEnv : public testing::Environment {
public:
    void SetUp() override { kavPeer_LayersStart(); }
    void TearDown() override { kavPeer_LayersStop(); }
};
testing::Environment *const layersEnv_G = testing::AddGlobalTestEnvironment(new LayersEnv());

// One peer process; it ends when its standard input closes.
struct PeerProcess {
    pid_t pid = -1;
    int stdinFd = -1;
    Port port = 0;

    bool Start(ConId conId)
    {
        int family = kavTest_LoopbackUsable(AF_INET6) ? AF_INET6 : AF_INET;
        port = kavTest_UnusedPort(family);
        int inPipe[2];
        int outPipe[2];
        if (pipe(inPipe) != 0 || pipe(outPipe) != 0) {
            return false;
        }
        char idText[32];
        snprintf(idText, sizeof(idText), "%lx", (unsigned long)conId);
        std::string portText = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            dup2(inPipe[0], STDIN_FILENO);
            dup2(outPipe[1], STDOUT_FILENO);
            close(inPipe[1]);
            close(outPipe[0]);
            execl(kProbe, kProbe, idText, portText.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        stdinFd = inPipe[1];
        // "ready" once the probe listens; bounded by the probe's own alarm.
        char line[64] = {};
        size_t got = 0;
        while (got < sizeof(line) - 1 && strchr(line, '\n') == nullptr) {
            ssize_t n = read(outPipe[0], line + got, sizeof(line) - 1 - got);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
        }
        close(outPipe[0]);
        return strncmp(line, "ready", 5) == 0;
    }

    void Stop()
    {
        if (pid <= 0) {
            return;
        }
        close(stdinFd);
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// What this side's groups saw.
struct Seen {
    std::atomic<int> asyncResponses{0};
    std::atomic<UINT32> lastAsyncCode{0};
    std::atomic<int> requests{0};
};
Seen seen_G;

Mos_RC RecvNotif(void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    return MOS_RC__SUCCESS;
}

KavPeerNode node_G;

void RecvRequest(HNetCon, void *, PNetRpcData pReq)
{
    seen_G.requests++;
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(&node_G.net, &resp, pReq, TRUE);
    pRes->context = 1000 + pReq->context;
    netRecvGroup_SendResponse(&node_G.net, &resp, pReq, TRUE);
    netMsgSndAsync_Destroy(&resp);
}

void RecvRpcResponse(void *, PNetRpcMsg pMsg)
{
    seen_G.lastAsyncCode = pMsg->msgSnd.rpcRes.context;
    kavPeer_FreeBuffer(nullptr, 0, &pMsg->msgSnd.rpcRes.iov);
    seen_G.asyncResponses++;
}

void SendAsyncDone(void *, PNetRpcMsg)
{
}

template <typename Pred>
bool WaitFor(Pred pred, int millis = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class NetTwoProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        node_G.Init(kMyConId, NET_OWNER_TYPE__TGT);
    NetRecvGrpCallback cb = kavPeer_GroupCallbacks(RecvNotif, RecvRequest, RecvRpcResponse, SendAsyncDone);
        PNetRecvGroup pGroup = net_AllocRecvGroup(pNet(), KAV_PEER__GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        netRecvGroup_SetNumOfWorkers(pGroup, 2);
        // Kept for replies only, as the data server keeps group 13.
        net_AllocRecvGroup(pNet(), KAV_PEER__REPLY_ONLY_GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        net_Start(pNet(), 0);
        ASSERT_TRUE(peerB_.Start(0xB));
        hB_ = node_G.Connect(0xB, NET_OWNER_TYPE__RUD, peerB_.port);
        ASSERT_NE(hB_, NET_CON__INVALID_HCON);
    }

    void TearDown() override
    {
        for (HNetCon hCon : {hB_, hC_}) {
            if (hCon != NET_CON__INVALID_HCON) {
                node_G.Disconnect(hCon);
            }
        }
        peerB_.Stop();
        peerC_.Stop();
        EXPECT_TRUE(node_G.Stop());
        kavPeer_RunInUmt(&node_G.workers.base, [] { net_Destroy(&node_G.net); });
        mosUmtSchedThrd_Destroy(&node_G.workers);
    }

    static PNet pNet() { return &node_G.net; }

    // A synchronous request from a uthread of this side: its result, with
    // the peer's code in *pCode and the reply's data in *pData.
    static Mos_RC Request(HNetCon hCon, UINT32 context, MosTimerQ_ID q, UINT32 *pCode, std::string *pData = nullptr,
                          const std::string &payload = "")
    {
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavPeer_RunInUmt(&node_G.workers.base, [&] {
            NetRpcMsg msg;
            PNetRpcData pReq = netMsgSndAsync_Init(&msg, pNet(), NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
            pReq->context = context;
            pReq->grpId = KAV_PEER__GROUP;
            if (!payload.empty()) {
                netIov_AddBuffer(&pReq->iov, const_cast<char *>(payload.data()), (UINT32)payload.size(),
                                 NET_IOV_BUF_TYPE__STATIC);
            }
            rc = netRpc_SendRequestWithTO(pNet(), hCon, &msg, TRUE, q);
            *pCode = msg.msgSnd.rpcRes.context;
            if (pData != nullptr && msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
                NetIovBuf *pBuf = netIov_lGet(&msg.msgSnd.rpcRes.iov, 0);
                pData->assign(static_cast<const char *>(pBuf->iov_base), pBuf->iov_len);
            }
            kavPeer_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
            netIov_Reset(&msg.msgSnd.rpcReq.iov);
            netMsgSndAsync_Destroy(&msg);
        });
        return rc;
    }

    PeerProcess peerB_;
    PeerProcess peerC_;
    HNetCon hB_ = NET_CON__INVALID_HCON;
    HNetCon hC_ = NET_CON__INVALID_HCON;
};

TEST_F(NetTwoProcessTest, NotificationsAndRequestsCrossBothWays)
{
    constexpr UINT32 kNotifications = 50;
    kavPeer_RunInUmt(&node_G.workers.base, [&] {
        for (UINT32 i = 0; i < kNotifications; i++) {
            NetRpcMsg msg;
            PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet(), NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
            pData->grpId = KAV_PEER__GROUP;
            EXPECT_EQ(netRpc_SendNotification(pNet(), hB_, &msg, TRUE), MOS_RC__SUCCESS);
            netMsgSndAsync_Destroy(&msg);
        }
    });
    UINT32 code = 0;
    std::string data;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code, &data, "hello"), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u);
    EXPECT_EQ(data, "hello");
    EXPECT_TRUE(WaitFor([&] {
        UINT32 count = 0;
        return Request(hB_, KAV_PEER_REQ__COUNT, MOS_TIMER_QUEUE_ID__5SEC, &count) == MOS_RC__SUCCESS &&
               count == kNotifications;
    }));
    // The peer's own request reaches this side's handler; its notification
    // to group 13, which has no workers here, is dropped and counted.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__NOTIFY_BACK, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1005u);
    EXPECT_EQ(seen_G.requests, 1);
    EXPECT_TRUE(WaitFor([&] { return node_G.net.numOfDroppedNoWorkers == 1; }));
}

TEST_F(NetTwoProcessTest, RequestToASilentHandlerTimesOutAfterOneSecond)
{
    UINT32 code = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__SILENT, MOS_TIMER_QUEUE_ID__1SEC, &code), MOS_RC__TIMEOUT);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(millis.count(), 900);
    EXPECT_LT(millis.count(), 3000);
    EXPECT_EQ(netRpc_GetNumOfPending(pNet()), 0u);
}

TEST_F(NetTwoProcessTest, ReplyAfterTheTimeOutIsDropped)
{
    UINT32 dropsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND);
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__LATE, MOS_TIMER_QUEUE_ID__1SEC, &code), MOS_RC__TIMEOUT);
    EXPECT_TRUE(WaitFor([&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND) == dropsBefore + 1; }));
    EXPECT_EQ(netRpc_GetNumOfPending(pNet()), 0u);
}

TEST_F(NetTwoProcessTest, RequestWithAnOlderChannelNumberIsAnsweredBusy)
{
    PNetChannel pChan = net_GetConChannel(pNet(), hB_);
    ASSERT_NE(pChan, nullptr);
    netChannel_UpdateSendId(pChan, 7);
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u); // the peer moved on to number 7
    // A sender that went back (which the send rule never does by itself).
    __atomic_store_n(&pChan->sendCurrChanNum, 3u, __ATOMIC_RELEASE);
    std::string data;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code, &data, "x"), MOS_RC__SUCCESS);
    EXPECT_EQ(code, (UINT32)MOS_RC__BUSY);
    EXPECT_TRUE(data.empty());
}

bool IsConnected(HNetCon hCon)
{
    PNetCon pCon = netConManager_AcquireCon(&node_G.net.conManager, hCon);
    if (pCon == nullptr) {
        return false;
    }
    bool bConnected = netCon_IsConnected(pCon);
    netConManager_ReleaseCon(&node_G.net.conManager, pCon);
    return bConnected;
}

TEST_F(NetTwoProcessTest, PausedInstanceDropsItsPathsAndReconnectsWhenResumed)
{
    net_Pause(pNet(), TRUE, TRUE);
    EXPECT_TRUE(WaitFor([&] { return !IsConnected(hB_); }));
    net_Pause(pNet(), FALSE, TRUE);
    EXPECT_TRUE(WaitFor([&] { return IsConnected(hB_); }, 8000));
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u);
}

// Message ids are sequential: another peer can name an id that is pending
// with the first. Its reply must not complete the request.
TEST_F(NetTwoProcessTest, ReplyOnOtherConnectionDoesNotCompleteRequest)
{
    ASSERT_TRUE(peerC_.Start(0xC));
    hC_ = node_G.Connect(0xC, NET_OWNER_TYPE__RUD, peerC_.port);
    ASSERT_NE(hC_, NET_CON__INVALID_HCON);
    UINT32 dropsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND);

    NetRpcMsg slow;
    PNetRpcData pReq = netMsgSndAsync_Init(&slow, pNet(), NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->context = KAV_PEER_REQ__SLOW;
    pReq->grpId = KAV_PEER__GROUP;
    ASSERT_EQ(netRpc_SendRequestWithTO(pNet(), hB_, &slow, FALSE, MOS_TIMER_QUEUE_ID__5SEC), MOS_RC__SUCCESS);
    UINT32 pendingId = slow.msgSnd.msgId;
    std::string payload(reinterpret_cast<const char *>(&pendingId), sizeof(pendingId));
    UINT32 code = 0;
    EXPECT_EQ(Request(hC_, KAV_PEER_REQ__FORGE, MOS_TIMER_QUEUE_ID__5SEC, &code, nullptr, payload), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1006u);
    EXPECT_TRUE(WaitFor([&] { return seen_G.asyncResponses == 1; }));
    EXPECT_EQ(seen_G.lastAsyncCode, 1007u);
    EXPECT_EQ(slow.msgSnd.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND), dropsBefore + 1);
    netMsgSndAsync_Destroy(&slow);
}

} // namespace
