// Two messaging instances in separate processes on loopback: this test's
// instance (a data server's side, with group 13 kept for replies only) and
// net_peer_probe (a manager's side) exchange notifications and requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/file_env.h"
#include "net_peer_node.h"
#include "net_peer_process.h"
#include "net_raw_client.h"
#include "support/net_loopback.h"
#include "support/umt_env.h"

namespace {

// Peers B and C use 0xB and 0xC, so the three instances have distinct ids.
constexpr ConId kMyConId = 0xA;

class LayersEnv : public testing::Environment {
public:
    void SetUp() override { kavPeer_LayersStart(); }
    void TearDown() override { kavPeer_LayersStop(); }
};
KAV_TEST_FILE_ENV(layersEnv_G, new LayersEnv());

// What this side's groups saw.
struct Seen {
    // Atomic because the handlers run on the node's workers while the test thread reads. The
    // counts are not reset between tests: requests and asyncResponses are each compared with 1 by
    // a single test, so another test that raises one of them would have to compare with a value
    // read beforehand.
    std::atomic<int> asyncResponses{0};
    std::atomic<UINT32> lastAsyncCode{0};
    std::atomic<int> requests{0};
};
Seen seen_G;

KavPeerNode node_G;

// The count goes up before the answer leaves, so a test that has seen the exchange complete can
// read it without waiting.
void RecvRequest(HNetCon, void *, PNetRpcData pReq)
{
    seen_G.requests++;
    kavPeer_AnswerRequest(&node_G.net, pReq);
}

// The code is stored before the counter goes up: a test waits for the counter and then reads the
// code, so the reverse order could let it see an old one.
void RecvRpcResponse(void *, PNetRpcMsg pMsg)
{
    seen_G.lastAsyncCode = pMsg->msgSnd.rpcRes.context;
    kavPeer_FreeBuffer(nullptr, 0, &pMsg->msgSnd.rpcRes.iov);
    seen_G.asyncResponses++;
}

// Left empty because the messages sent here belong to the tests, which destroy them on their own
// stacks.
void SendAsyncDone(void *, PNetRpcMsg)
{
}

// Every test starts with this instance running and connected to peer B. Peer C is there for the
// one test that needs a second connection and is started by that test itself.
class NetTwoProcessTest : public testing::Test {
protected:
    void SetUp() override
    {
        node_G.Init(kMyConId, NET_OWNER_TYPE__TGT);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, RecvRequest, RecvRpcResponse, SendAsyncDone);
        PNetRecvGroup pGroup = net_AllocRecvGroup(pNet(), KAV_PEER__GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        netRecvGroup_SetNumOfWorkers(pGroup, 2);
        // Kept for replies only, as the data server keeps group 13.
        net_AllocRecvGroup(pNet(), KAV_PEER__REPLY_ONLY_GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        net_Start(pNet(), 0);
        ASSERT_TRUE(peerB_.Start(0xB));
        // The probe's port is known only once it has started, so Start comes before Connect.
        hB_ = node_G.Connect(0xB, NET_OWNER_TYPE__RUD, peerB_.port);
        ASSERT_NE(hB_, NET_CON__INVALID_HCON);
    }

    void TearDown() override
    {
        for (HNetCon hCon : {hB_, hC_}) {
            // hC_ stays invalid unless a test connects to C, and the test that disconnects B
            // itself resets hB_, so only live handles are disconnected here.
            if (hCon != NET_CON__INVALID_HCON) {
                node_G.Disconnect(hCon);
            }
        }
        peerB_.Stop();
        peerC_.Stop();
        EXPECT_TRUE(node_G.Stop());
        // Runs on the node's workers, so they must still exist; they are destroyed on the next
        // line.
        kavPeer_RunInUmt(&node_G.workers.base, [] { net_Destroy(&node_G.net); });
        mosUmtSchedThrd_Destroy(&node_G.workers);
    }

    static PNet pNet() { return &node_G.net; }

    // A synchronous request from a uthread of this side: its result, with
    // the peer's code in *pCode and the reply's data in *pData.
    static Mos_RC Request(HNetCon hCon, UINT32 context, MosTimerQ_ID q, UINT32 *pCode, std::string *pData = nullptr,
                          const std::string &payload = "")
    {
        return kavPeer_Request(&node_G, hCon, context, q, pCode, pData, payload);
    }

    PeerProcess peerB_;
    PeerProcess peerC_;
    HNetCon hB_ = NET_CON__INVALID_HCON;
    HNetCon hC_ = NET_CON__INVALID_HCON;
};

TEST_F(NetTwoProcessTest, NotificationsAndRequestsCrossBothWays)
{
    constexpr UINT32 kNotifications = 50;
    // The sends run inside a uthread of the node's scheduler. Each message is initialised, sent
    // and destroyed within one pass of the loop, so nothing outlives the stack.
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
    // No reply confirms a notification, so the peer is asked for its count until it reaches
    // exactly 50; a duplicate would push the count past that and fail the wait.
    EXPECT_TRUE(kavTest_WaitFor([&] {
        UINT32 count = 0;
        return Request(hB_, KAV_PEER_REQ__COUNT, MOS_TIMER_QUEUE_ID__5SEC, &count) == MOS_RC__SUCCESS &&
               count == kNotifications;
    }));
    // The peer's own request reaches this side's handler; its notification
    // to group 13, which has no workers here, is dropped and counted.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__NOTIFY_BACK, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1005u);
    EXPECT_EQ(seen_G.requests, 1);
    // The drop is polled because the notification travels independently of the reply that has just
    // arrived.
    EXPECT_TRUE(kavTest_WaitFor([&] { return node_G.net.numOfDroppedNoWorkers == 1; }));
}

TEST_F(NetTwoProcessTest, RequestToASilentHandlerTimesOutAfterOneSecond)
{
    UINT32 code = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__SILENT, MOS_TIMER_QUEUE_ID__1SEC, &code), MOS_RC__TIMEOUT);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The lower bound leaves 100 ms for a timer that fires slightly early, and the upper one
    // leaves room for a busy machine while still telling one second from the five-second queue.
    EXPECT_GE(millis.count(), 900);
    EXPECT_LT(millis.count(), 3000);
    // A timed-out request must also leave the table of pending requests, or entries would pile up
    // for replies that never come.
    EXPECT_EQ(netRpc_GetNumOfPending(pNet()), 0u);
}

TEST_F(NetTwoProcessTest, ReplyAfterTheTimeOutIsDropped)
{
    // The counter is read without naming an instance and keeps what earlier tests added, so the
    // test checks for an increase of one instead of a fixed value.
    UINT32 dropsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND);
    UINT32 code = 0;
    // The peer answers this request after more than a second, which is too late for the one-second
    // queue. The reply then finds no pending request and is counted as a drop.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__LATE, MOS_TIMER_QUEUE_ID__1SEC, &code), MOS_RC__TIMEOUT);
    EXPECT_TRUE(kavTest_WaitFor(
        [&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND) == dropsBefore + 1; }));
    EXPECT_EQ(netRpc_GetNumOfPending(pNet()), 0u);
}

TEST_F(NetTwoProcessTest, RequestWithAnOlderChannelNumberIsAnsweredBusy)
{
    PNetChannel pChan = net_GetConChannel(pNet(), hB_);
    ASSERT_NE(pChan, nullptr);
    // Raises the number that the next request carries. The echo below makes the peer take 7 as the
    // current number, and that is what makes the later 3 an old one.
    netChannel_UpdateSendId(pChan, 7);
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u); // the peer moved on to number 7
    // A sender that went back (which the send rule never does by itself).
    __atomic_store_n(&pChan->sendCurrChanNum, 3u, __ATOMIC_RELEASE);
    std::string data;
    // The request itself succeeds, since a reply does come back; the refusal is in the reply's
    // code. The payload is not echoed, so data stays empty.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code, &data, "x"), MOS_RC__SUCCESS);
    EXPECT_EQ(code, (UINT32)MOS_RC__BUSY);
    EXPECT_TRUE(data.empty());
}

// A handle that names no connection counts as not connected. Otherwise the reference taken here is
// released before returning, so calling this in a polling loop leaves none behind.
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
    // The drop has to be seen before resuming; otherwise the wait for a connection could be
    // satisfied by the old path.
    EXPECT_TRUE(kavTest_WaitFor([&] { return !IsConnected(hB_); }));
    net_Pause(pNet(), FALSE, TRUE);
    // Nothing calls Connect again: the same handle comes back by itself. The longer limit gives
    // the reconnect time to happen.
    EXPECT_TRUE(kavTest_WaitFor([&] { return IsConnected(hB_); }, 8000));
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u);
}

// Message ids are sequential: another peer can name an id that is pending
// with the first. Its reply must not complete the request.
TEST_F(NetTwoProcessTest, ReplyOnOtherConnectionDoesNotCompleteRequest)
{
    // Only this test needs a second peer. It plays the one that replies to a request it was never
    // sent.
    ASSERT_TRUE(peerC_.Start(0xC));
    hC_ = node_G.Connect(0xC, NET_OWNER_TYPE__RUD, peerC_.port);
    ASSERT_NE(hC_, NET_CON__INVALID_HCON);
    UINT32 dropsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND);

    // The message stays on this stack while the request is pending, so it may only be destroyed
    // after its reply has been seen below.
    NetRpcMsg slow;
    PNetRpcData pReq = netMsgSndAsync_Init(&slow, pNet(), NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->context = KAV_PEER_REQ__SLOW;
    pReq->grpId = KAV_PEER__GROUP;
    ASSERT_EQ(netRpc_SendRequestWithTO(pNet(), hB_, &slow, FALSE, MOS_TIMER_QUEUE_ID__5SEC), MOS_RC__SUCCESS);
    // The id is read after the send and passed to C as its raw bytes, so that C can put it into a
    // reply of its own.
    UINT32 pendingId = slow.msgSnd.msgId;
    std::string payload(reinterpret_cast<const char *>(&pendingId), sizeof(pendingId));
    UINT32 code = 0;
    // C answers this request normally with 1006 and also sends a reply that names the request
    // pending at B.
    EXPECT_EQ(Request(hC_, KAV_PEER_REQ__FORGE, MOS_TIMER_QUEUE_ID__5SEC, &code, nullptr, payload), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1006u);
    EXPECT_TRUE(kavTest_WaitFor([&] { return seen_G.asyncResponses == 1; }));
    // Code 1007 is B's answer to the slow request. Had C's reply been accepted, the code would not
    // come from B, and the drop counter checked below would not have gone up by one.
    EXPECT_EQ(seen_G.lastAsyncCode, 1007u);
    EXPECT_EQ(slow.msgSnd.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RCV_MSG_RPC_NOT_FOUND), dropsBefore + 1);
    netMsgSndAsync_Destroy(&slow);
}

// ---- the instance's operations by connection handle ------------------------------

TEST_F(NetTwoProcessTest, HandleOperationsReachTheConnectedPeer)
{
    // The lookup works both ways: id 0xB gives the handle, and the handle gives the id.
    EXPECT_EQ(net_GetCon(pNet(), 0xB), hB_);
    EXPECT_EQ(net_GetConID(pNet(), hB_), 0xBu);
    NetOwnerType ownerType = NET_OWNER_TYPE__NONE;
    EXPECT_EQ(net_GetConOwnerType(pNet(), hB_, &ownerType), MOS_RC__SUCCESS);
    EXPECT_EQ(ownerType, NET_OWNER_TYPE__RUD);
    EXPECT_TRUE(net_IsConnected(pNet(), hB_));
    EXPECT_TRUE(net_IsFullyConnected(pNet(), hB_));
    // Validation is the step after the connection frame: it may still be on
    // its way when the path already counts as connected.
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsFullyValidated(pNet(), hB_, FALSE); }));
    UINT32 version = 0;
    EXPECT_TRUE(net_GetPeerVersion(pNet(), hB_, TRUE, 2000, &version));

    NetAddress addr;
    // Filled with a pattern first, so the address checks below cannot pass on memory that merely
    // happened to be suitable. The call also returns the pointer it was given.
    memset(static_cast<void *>(&addr), 0xAB, sizeof(addr));
    EXPECT_EQ(net_GetPeerAddr(pNet(), hB_, &addr), &addr);
    EXPECT_TRUE(netAddress_IsValid(&addr));
    EXPECT_TRUE(netAddress_IsLocalHost(&addr));

    NetCon_GetConState state{};
    ASSERT_TRUE(net_GetConState(pNet(), hB_, &state));
    // Asserted, not just expected, because hosts[0] is read next.
    ASSERT_EQ(state.hostsCount, 1u);
    EXPECT_TRUE(state.hosts[0].isConnected);
    EXPECT_EQ(state.hosts[0].connectedCount, 1u);

    // Starts as TRUE so that the FALSE checked below must have been written by the call. The
    // setting is turned on, read back and turned off again, so the requests that follow run
    // without it.
    BOOL bPrivileged = TRUE;
    EXPECT_EQ(net_GetConPrivilegedSend(pNet(), hB_, &bPrivileged), MOS_RC__SUCCESS);
    EXPECT_FALSE(bPrivileged);
    EXPECT_EQ(net_SetConPrivilegedSend(pNet(), hB_, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(net_GetConPrivilegedSend(pNet(), hB_, &bPrivileged), MOS_RC__SUCCESS);
    EXPECT_TRUE(bPrivileged);
    EXPECT_EQ(net_SetConPrivilegedSend(pNet(), hB_, FALSE), MOS_RC__SUCCESS);

    // More paths per address: the connection grows to three connected paths
    // and still carries requests.
    EXPECT_EQ(net_UpdateNumOfSocketsPerIp(pNet(), hB_, 3), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] {
        // Each poll starts from a cleared state, and the counts are looked at only after the call
        // has succeeded.
        NetCon_GetConState now{};
        return net_GetConState(pNet(), hB_, &now) && now.hosts[0].connectedCount == 3 &&
               net_IsFullyConnected(pNet(), hB_);
    }));
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code, nullptr, std::string(1024, 'x')),
              MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u);
    NetConBwc bwc;
    EXPECT_EQ(net_GetConBwc(pNet(), hB_, &bwc), MOS_RC__SUCCESS);
}

// A handle whose connection is gone changes nothing and answers as a handle
// that names no connection.
TEST_F(NetTwoProcessTest, DisconnectedHandleGivesTheNoConnectionResults)
{
    net_Disconnect(pNet(), hB_);
    // The old handle value is kept for the calls below, while hB_ is reset so that TearDown does
    // not disconnect it again.
    const HNetCon hStale = hB_;
    hB_ = NET_CON__INVALID_HCON;
    EXPECT_EQ(net_GetCon(pNet(), 0xB), NET_CON__INVALID_HCON);

    // A complete, usable host list, so the error from ClientConModRemoteAddr is down to the handle
    // and not to its arguments.
    NetCon_RemoteHosts hosts{};
    hosts.numOfSocketPerIp = 1;
    hosts.hostsCount = 1;
    hosts.port = peerB_.port;
    strcpy(hosts.hosts[0], "127.0.0.1");
    BOOL bFlag = FALSE;
    UINT32 version = 0;
    NetCon_GetConState state{};
    NetConBwc bwc;
    NetOwnerType ownerType = NET_OWNER_TYPE__NONE;
    // The calls are made while the table is being built, from top to bottom; the loop below only
    // compares. INT64 holds the BOOL, Mos_RC and id results in one column. What a gone connection
    // gives differs by call: FALSE, one of three error codes, or id 0.
    const struct {
        const char *pName;
        INT64 got;
        INT64 expected;
    } cases[] = {
        {"IsConnected", net_IsConnected(pNet(), hStale), FALSE},
        {"IsFullyConnected", net_IsFullyConnected(pNet(), hStale), FALSE},
        {"IsFullyValidated", net_IsFullyValidated(pNet(), hStale, FALSE), FALSE},
        {"GetPeerVersion", net_GetPeerVersion(pNet(), hStale, FALSE, 0, &version), FALSE},
        {"GetConState", net_GetConState(pNet(), hStale, &state), FALSE},
        {"Connect", net_Connect(pNet(), hStale, FALSE), FALSE},
        {"GetConBwc", net_GetConBwc(pNet(), hStale, &bwc), MOS_RC__ERROR},
        {"ClientConModRemoteAddr", net_ClientConModRemoteAddr(pNet(), hStale, &hosts), MOS_RC__ERROR},
        {"UpdateNumOfSocketsPerIp", net_UpdateNumOfSocketsPerIp(pNet(), hStale, 2), MOS_RC__ERROR},
        {"UpdateConSecParams", net_UpdateConSecParams(pNet(), hStale, nullptr), MOS_RC__ERROR},
        {"SetConPrivilegedSend", net_SetConPrivilegedSend(pNet(), hStale, TRUE), MOS_RC__INVALID},
        {"GetConPrivilegedSend", net_GetConPrivilegedSend(pNet(), hStale, &bFlag), MOS_RC__INVALID},
        {"SetConIndependentId", net_SetConIndependentId(pNet(), hStale, 7), MOS_RC__INVALID},
        {"GetConOwnerType", net_GetConOwnerType(pNet(), hStale, &ownerType), MOS_RC__NOT_FOUND},
        {"GetConID", (INT64)net_GetConID(pNet(), hStale), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.pName;
    }
    NetAddress addr;
    // The call must overwrite the 0xAB pattern with zeros. Both buffers are filled with memset
    // because memcmp compares padding bytes as well.
    memset(static_cast<void *>(&addr), 0xAB, sizeof(addr));
    net_GetPeerAddr(pNet(), hStale, &addr);
    NetAddress cleared;
    memset(static_cast<void *>(&cleared), 0, sizeof(cleared));
    EXPECT_EQ(memcmp(&addr, &cleared, sizeof(addr)), 0);
    net_Disconnect(pNet(), hStale); // nothing to do
}

TEST_F(NetTwoProcessTest, NewSecurityParametersMakeThePathsReconnect)
{
    const UINT64 downsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__SOCKET_DOWN);
    // Null parameters are accepted for a live connection, and even then the paths are closed and
    // made anew.
    EXPECT_EQ(net_UpdateConSecParams(pNet(), hB_, nullptr), MOS_RC__SUCCESS);
    // Waiting for a socket to go down first matters: the connection may still count as connected
    // on its old path, and the next wait would then pass at once.
    EXPECT_TRUE(kavTest_WaitFor([&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__SOCKET_DOWN) > downsBefore; }));
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsConnected(pNet(), hB_) == TRUE; }, 8000));
    UINT32 code = 0;
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1001u);
}

TEST_F(NetTwoProcessTest, KeepAliveSettersReachThePathManager)
{
    struct Expected {
        UINT32 rcv, snd, freq;
    };
    // The rows build on each other, so their order is part of the test. Thresholds are read back
    // in units of 100 ms: 1000 ms gives 10, and with 4 per threshold the frequency is 10 / 4,
    // rounded down to 2. 3000 ms gives 30. A send idle time of 50 ms is less than a unit and gives
    // 1, because 0 is how "off" reads back.
    const struct {
        const char *pName;
        void (*set)(PNet);
        Expected expected;
    } cases[] = {
        {"receive 1 s, 4 per threshold", [](PNet p) { net_SetKaRcvParams(p, 1000, 4); }, {10, 60, 2}},
        {"receive off", [](PNet p) { net_SetKaRcvParams(p, 0, 4); }, {0, 60, 0}},
        {"send frequency 5", [](PNet p) { net_SetKaSndFrequency(p, 5); }, {20, 60, 4}},
        {"receive 3 s", [](PNet p) { net_SetKaRcvIdleThreshInMIlli(p, 3000); }, {30, 60, 7}},
        {"send idle 50 ms", [](PNet p) { net_SetKaSndIdleThreshInMIlli(p, 50); }, {30, 1, 7}},
        {"send idle off", [](PNet p) { net_SetKaSndIdleThreshInMIlli(p, 0); }, {30, 0, 7}},
    };
    for (const auto &c : cases) {
        // Applied to the same instance each time, so a value that a row does not mention is
        // checked to have survived from the row before.
        c.set(pNet());
        UINT32 rcv = 0, snd = 0, freq = 0;
        netPathMgr_GetKaParams(net_GetPathMgr(pNet()), &rcv, &snd, &freq);
        EXPECT_EQ(rcv, c.expected.rcv) << c.pName;
        EXPECT_EQ(snd, c.expected.snd) << c.pName;
        EXPECT_EQ(freq, c.expected.freq) << c.pName;
    }
}

TEST_F(NetTwoProcessTest, NetworkWorkersAreResizedThroughTheInstance)
{
    // Starting the instance configures workers too, so the test lets that finish before it reads
    // the count and asks for a change.
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsNumberOfWorkersBeingConfigured(pNet()) == FALSE; }));
    const UINT32 before = net_GetNumOfNetWorkers(pNet());
    EXPECT_EQ(net_ReSetNumOfNetWorkers(pNet(), before + 1), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsNumberOfWorkersBeingConfigured(pNet()) == FALSE; }));
    EXPECT_EQ(net_GetNumOfNetWorkers(pNet()), before + 1);
    UINT32 code = 0;
    // Sent after the growth, and again after the shrink to one worker, to show that the existing
    // connection is still served each time.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(net_ReSetNumOfNetWorkers(pNet(), 1), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsNumberOfWorkersBeingConfigured(pNet()) == FALSE; }));
    EXPECT_EQ(net_GetNumOfNetWorkers(pNet()), 1u);
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
}

// The debug-query records of this side's connection to B and of its groups,
// read through the object registry as the debug-query server reads them.
TEST_F(NetTwoProcessTest, ConnectionAndGroupsAnswerDebugQueries)
{
    // One finished request before the query, so that the sent and received counters in the record
    // have something to show.
    UINT32 code = 0;
    ASSERT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);

    MosObj_Type *pConType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__NET_CON);
    ASSERT_NE(pConType, nullptr);
    // The offsets below belong to a record of exactly this size, and the buffers passed to the
    // query are allocated to match, so a different size must stop the test here.
    ASSERT_EQ(mosObjType_SizeAssociated(pConType), 656u);
    std::vector<UINT8> raw;
    // Walks all objects of the connection type and keeps the record whose id, at offset 632, is
    // B's. If none matches, raw stays empty, which the callers check before indexing. The walk is
    // closed with EnumStop on the same path that opened it.
    auto queryConToB = [&] {
        raw.clear();
        mosObjType_EnumStart(pConType);
        for (MosObj *pObj = mosObjType_EnumGetNextObj(pConType); pObj != nullptr;
             pObj = mosObjType_EnumGetNextObj(pConType)) {
            std::vector<UINT8> rec(656);
            mosObj_Query(pObj, pConType, rec.data());
            UINT64 conId = 0;
            memcpy(&conId, rec.data() + 632, sizeof(conId));
            if (conId == 0xB) {
                raw = rec;
            }
        }
        mosObjType_EnumStop(pConType);
    };
    // A client learns its server's identity from the server's keep-alives,
    // not from replies: the first one may come after the echo's reply.
    EXPECT_TRUE(kavTest_WaitFor([&] {
        queryConToB();
        return raw.size() == 656u && (raw[640] | raw[641] | raw[642] | raw[643] | raw[644] | raw[645] | raw[646] |
                                      raw[647]) != 0;
    }));
    // The wait above may have timed out with no record, so the size is asserted before any offset
    // is read.
    ASSERT_EQ(raw.size(), 656u);
    // Copied with memcpy instead of read through a cast pointer, which keeps the access valid
    // whatever the alignment of the bytes.
    auto u32At = [&](size_t off) {
        UINT32 v;
        memcpy(&v, raw.data() + off, sizeof(v));
        return v;
    };
    auto u64At = [&](size_t off) {
        UINT64 v;
        memcpy(&v, raw.data() + off, sizeof(v));
        return v;
    };
    EXPECT_EQ(u32At(0), 1u);                                    // paths per address
    EXPECT_EQ(u32At(4), 1u);                                    // one host
    // The port is stored low byte first: port 5001, which is 0x1389, would appear as 0x89 in byte
    // 8 and 0x13 in byte 9.
    EXPECT_EQ((UINT32)(raw[8] | raw[9] << 8), peerB_.port);     // its port
    EXPECT_STREQ(reinterpret_cast<const char *>(&raw[24]), "127.0.0.1");
    EXPECT_GE(u64At(576), 1u);                                  // received: the reply
    EXPECT_GE(u64At(584), 1u);                                  // sent: the request
    EXPECT_GE(u32At(592), 1u);                                  // handle users
    EXPECT_EQ(u32At(596), (UINT32)FALSE);                       // not being removed
    EXPECT_EQ(u32At(600), (UINT32)CON_TYPE__CLIENT);
    EXPECT_EQ(u32At(604), (UINT32)NET_OWNER_TYPE__RUD);
    EXPECT_EQ(u32At(608), (UINT32)CON_STATE__CONNECTED);
    EXPECT_EQ(u32At(624), 1u);                                  // paths
    EXPECT_NE(u32At(640) | u32At(644), 0u);                     // the peer's identity

    MosObj_Type *pGrpType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__NET_RECV_GRP);
    ASSERT_NE(pGrpType, nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(pGrpType), 16u);
    EXPECT_EQ(mosObjType_GetObjNum(pGrpType), 2u); // groups 20 and 13
    // GetNthObj is paired with ReleaseNthObj, and the query is made between the two.
    MosObj *pGrp = mosObjType_GetNthObj(pGrpType, 0);
    ASSERT_NE(pGrp, nullptr);
    // Two 64-bit counters make up the 16-byte record. They start at 99 so that the zeros expected
    // below must come from the query.
    UINT64 counts[2] = {99, 99};
    mosObj_Query(pGrp, pGrpType, counts);
    mosObjType_ReleaseNthObj(pGrpType);
    EXPECT_EQ(counts[0], 0u); // nothing queued
    EXPECT_EQ(counts[1], 0u); // nothing in progress
}

struct OscSeen {
    // One counter per event type, raised from a callback and read by the test thread.
    std::atomic<int> byType[NET_OSC_TYPE__LAST] = {};
};
OscSeen oscSeen_G;
// Counts an event only when it comes with a valid address, so a test that checks the count checks
// the address too. The comparison with LAST keeps the index inside the array.
void RecordOsc(void *, HNetCon, ConId, NetOscType type, const NetAddress *pAddr)
{
    if (type < NET_OSC_TYPE__LAST && netAddress_IsValid(pAddr)) {
        oscSeen_G.byType[type]++;
    }
}

// A reply that takes more than a second is reported to the connection's
// owner with the peer's address, and the request enters the connection's
// size and latency counters.
TEST_F(NetTwoProcessTest, SlowReplyIsReportedAndCountedInTheConnectionsWindows)
{
    // The counters are global, so they are cleared before the callback is installed.
    for (auto &n : oscSeen_G.byType) {
        n = 0;
    }
    node_G.conCb.pOscCK = RecordOsc;
    const UINT64 lingered = mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_1SEC);
    UINT32 code = 0;
    // The same request that times out on the one-second queue elsewhere succeeds here, because the
    // five-second queue leaves room for its slow reply.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__LATE, MOS_TIMER_QUEUE_ID__5SEC, &code, nullptr, std::string(2048, 'y')),
              MOS_RC__SUCCESS);
    EXPECT_EQ(code, 1004u);
    // Read without waiting, so the test relies on the report having been made by the time the
    // request returns.
    EXPECT_EQ(oscSeen_G.byType[NET_OSC_TYPE__RPC_LINGERED_1SEC], 1);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_1SEC), lingered + 1);
    // A quick small request is neither reported nor counted.
    EXPECT_EQ(Request(hB_, KAV_PEER_REQ__ECHO, MOS_TIMER_QUEUE_ID__5SEC, &code), MOS_RC__SUCCESS);
    EXPECT_EQ(oscSeen_G.byType[NET_OSC_TYPE__RPC_LINGERED_1SEC], 1);
    NetConBwc bwc{};
    // The figures may appear in the window some time after the request, so they are polled for up
    // to four seconds. Exactly one is expected although two requests were made, which shows that
    // the small echo was left out.
    EXPECT_TRUE(kavTest_WaitFor(
        [&] { return net_GetConBwc(pNet(), hB_, &bwc) == MOS_RC__SUCCESS && bwc.sendSizeBwc.numOccured == 1; },
        4000));
    EXPECT_EQ(bwc.sendSizeBwc.totalWeight, 4u); // 2048 bytes in 512-byte units
    EXPECT_EQ(bwc.sendLatencyBwc.numOccured, 1u);
    // The reply took over a second, and the total passes 1000000, as a latency in microseconds
    // would.
    EXPECT_GT(bwc.sendLatencyBwc.totalWeight, 1000000u);
    // node_G serves the other tests as well, so the callback does not stay installed.
    node_G.conCb.pOscCK = nullptr;
}

// With a separate scheduler the network workers run on OS threads of their
// own, as many as the active workers, and follow a resize.
TEST(NetSeparateSchedTest, WorkersRunOnTheirOwnSchedulerAndItFollowsAResize)
{
    // This test uses an instance of its own without the fixture; no peer is needed, since only the
    // workers and their scheduler are examined.
    NetConfParam conf = kavPeer_Conf();
    conf.bUseSeparateSched = TRUE;
    conf.pollWorkers = 2;
    NetCallback cb;
    NET_CALLBACK__INIT(&cb, KavPeerNode::NewCon, &node_G);
    Net net{};
    // No scheduler is passed in, which is why pUmtSched is null below and the network workers use
    // the instance's own one.
    net_Init(&net, nullptr, &cb, 4, 0x77, NET_OWNER_TYPE__TGT, &conf);
    ASSERT_NE(net.pSeparateSched, nullptr);
    EXPECT_EQ(net.pNetWorkerSched, &net.pSeparateSched->base);
    EXPECT_EQ(net.pUmtSched, nullptr);
    // Two threads before the start already, one for each of the two pollWorkers in the
    // configuration.
    EXPECT_EQ(net.pSeparateSched->thrdNum, 2u);
    net_SetPollTimerQs(&net, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
    net_Start(&net, 0);
    // Starting the first workers is a change in progress of its own.
    EXPECT_TRUE(kavTest_WaitFor([&] {
        // Both the instance and its scheduler must be idle before the resize: the first condition
        // covers the worker count, the second the scheduler's own operations.
        return net_IsNumberOfWorkersBeingConfigured(&net) == FALSE &&
               __atomic_load_n(&net.pSeparateSched->numOfOngoingOps, __ATOMIC_ACQUIRE) == 0;
    }));
    EXPECT_EQ(net_ReSetNumOfNetWorkers(&net, 3), MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] { return net_IsNumberOfWorkersBeingConfigured(&net) == FALSE; }));
    EXPECT_EQ(net_GetNumOfNetWorkers(&net), 3u);
    // Polled separately from the worker count, because the scheduler's threads may follow a little
    // later.
    EXPECT_TRUE(kavTest_WaitFor([&] { return net.pSeparateSched->thrdNum == 3; }));
    net_Stop(&net);
    // There is no node here whose workers could run this, so no scheduler is named for the
    // uthread.
    kavPeer_RunInUmt(nullptr, [&] { net_Destroy(&net); });
}

// The white-list is checked when a socket is accepted: while it holds an
// address, a peer at another address is closed before its connection frame
// is taken; the local host is always let in. On a dual-stack listener an
// IPv4 peer arrives mapped into IPv6 and still matches its IPv4 entry. The
// connections' channels go with the connections.
TEST(NetWhiteListTest, PeerOutsideANonEmptyWhiteListIsRefusedOnAccept)
{
    constexpr UINT32 kVersion = 0x02030004;
    KavPeerNode server;
    server.Init(0x99, NET_OWNER_TYPE__TGT);
    // With a usable IPv6 loopback the listener is an IPv6 one, and the IPv4 clients below then
    // exercise the mapped addresses. Elsewhere the test runs over plain IPv4.
    const Port port = kavTest_LoopbackUsable(AF_INET6) ? kavTest_UnusedPort(AF_INET6) : kavTest_UnusedPort(AF_INET);
    ASSERT_EQ(net_Start(&server.net, port), MOS_RC__SUCCESS);
    PackedNetAddress listed;
    ASSERT_EQ(packedNetAddress_BuildFromIpv4(&listed, inet_addr("127.0.0.3")), MOS_RC__SUCCESS);
    ASSERT_EQ(net_AddAddressToWhiteList(&server.net, &listed), MOS_RC__SUCCESS);
    // An id without a connection gives the invalid handle, which reads as not connected, so this
    // can be polled before the peer has been taken in.
    auto connected = [&](ConId id) { return net_IsConnected(&server.net, net_GetCon(&server.net, id)) == TRUE; };
    struct Case {
        const char *pSrc;
        ConId id;
        bool bAccepted;
    } cases[] = {{"127.0.0.2", 0x52, false}, {"127.0.0.3", 0x53, true}, {"127.0.0.1", 0x51, true}};
    // The cases cover an unlisted address, the listed one and the local host, which is let in
    // although it is not on the list. Each uses its own id, so the results cannot be confused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pSrc);
        rawnet::Client client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port, c.pSrc));
        // A refused peer is closed at accept: its request may find the
        // socket closed already.
        const bool bSent = client.Send(rawnet::newCon(c.id, NET_OWNER_TYPE__INI, kVersion, 11, (UINT32)c.id));
        // Whether the send worked is checked only for accepted peers. For a refused one the proof
        // is that the socket closes and that no connection exists under its id.
        if (c.bAccepted) {
            ASSERT_TRUE(bSent);
            EXPECT_TRUE(kavTest_WaitFor([&] { return connected(c.id); }));
        } else {
            EXPECT_TRUE(client.ClosedWithin(3000));
            EXPECT_EQ(net_GetCon(&server.net, c.id), NET_CON__INVALID_HCON);
        }
    }
    // With the list empty again nobody is refused.
    ASSERT_EQ(net_RmvAddressFromWhiteList(&server.net, &listed), MOS_RC__SUCCESS);
    {
        rawnet::Client client;
        // The address that was refused above now gets in, so the earlier refusal was due to the
        // list alone.
        ASSERT_TRUE(client.Connect("127.0.0.1", port, "127.0.0.2"));
        ASSERT_TRUE(client.Send(rawnet::newCon(0x54, NET_OWNER_TYPE__INI, kVersion, 11, 0x54)));
        EXPECT_TRUE(kavTest_WaitFor([&] { return connected(0x54); }));
        // Three channels: ids 0x53 and 0x51 from the loop and 0x54 from here. The refused 0x52
        // left none behind.
        EXPECT_EQ(netChannelManager_Count(&server.net.channelMng), 3u);
    }
    EXPECT_TRUE(server.Stop());
    // Checked between Stop and net_Destroy, so it is stopping the server that removes the
    // channels, while the instance can still be asked.
    EXPECT_EQ(netChannelManager_Count(&server.net.channelMng), 0u);
    kavPeer_RunInUmt(&server.workers.base, [&] { net_Destroy(&server.net); });
    mosUmtSchedThrd_Destroy(&server.workers);
}

} // namespace
