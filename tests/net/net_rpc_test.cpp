// RPC, message objects and receive groups between two messaging instances
// joined by the in-memory wire (the connection layer's place).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_test_wire.h"
#include "support/panic_expect.h"
#include "support/umt_sync_env.h"

// Exercises requests, replies and notifications between two in-process Net instances whose sends
// go through KavWire instead of a network. The fixture builds both instances, their receive groups
// and a channel pair, then links the two connection handles so that what one side sends is handed
// to the other. Group callbacks run on workers and record what they see in an App of atomics,
// which the tests poll with bounded waits. Tests switch off delivery or hold back the send
// completion on one connection to force orders of events that would otherwise be races. Message
// objects mostly live on the test's stack, so a test waits for their completion before it destroys
// them.
KAV_UMT_TEST_ENV(4);
KAV_NET_HASH_ENV();

namespace {

constexpr UINT32 kGroup = 20;
constexpr UINT32 kReplyOnlyGroup = 13;
constexpr HNetCon kConAtoB = 1;
constexpr HNetCon kConBtoA = 101;
constexpr HNetCon kConCtoA = 202; // a second peer of A

// One application object per instance: what its group callbacks saw.
struct App {
    // Set in SetUp once the instance is initialised; the request handler needs it to free or
    // answer a message.
    PNet pNet = nullptr;
    std::atomic<int> requests{0};
    std::atomic<int> notifications{0};
    std::atomic<int> asyncResponses{0};
    std::atomic<int> asyncSendDone{0};
    std::atomic<UINT32> lastRespRc{0};
    std::atomic<bool> bAnswer{true};     // answer requests at once
    std::atomic<bool> bHoldRequests{false}; // keep workers busy until released
    std::atomic<int> inHandler{0};
    // Highest value inHandler has reached, which tells a test how many workers ran handlers at the
    // same time.
    std::atomic<int> maxInHandler{0};
    // Ends the waiting loop in app_Hold. TearDown sets it as well, so that no worker is still
    // inside a handler when the instances are destroyed.
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bKeepNotifications{false};
    // Each entry still occupies a receive message of the instance until net_FreeRpcMsg is called
    // on it.
    std::vector<PNetRpcData> kept; // notifications kept by the application
    std::mutex keptLock;
};

constexpr UINT32 kHeldRead = 100;  // a read that blocks in its handler
constexpr UINT32 kHeldWrite = 101; // a write that blocks in its handler

// Only context 100 counts as a read. The held write (101) and ordinary requests do not, so they
// keep their channel's epoch while their handler runs.
BOOL app_IsRead(void *, PNetRpcData pReq)
{
    return pReq->context == kHeldRead;
}

// Counts the caller in, raises the high-water mark, waits if the request is to be held, and counts
// the caller out again. The handler answers only after this returns, so a held request has no
// reply until bRelease is set.
void app_Hold(App *pApp, UINT32 context)
{
    // Decided once on entry: clearing bHoldRequests later does not free a handler that is already
    // waiting, only bRelease does.
    bool bHold = pApp->bHoldRequests || context == kHeldRead || context == kHeldWrite;
    int now = ++pApp->inHandler;
    int seen = pApp->maxInHandler.load();
    // A failed exchange reloads seen, so the loop ends when this worker has stored its value or
    // another has stored one at least as high. With now 3 and seen 1, a worker storing 2 first
    // makes the exchange fail, seen becomes 2, and the retry stores 3.
    while (now > seen && !pApp->maxInHandler.compare_exchange_weak(seen, now)) {
    }
    while (bHold && !pApp->bRelease) {
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
    }
    --pApp->inHandler;
}

// The return code decides who owns the message. MOS_RC__PENDING leaves it with the application,
// which must call net_FreeRpcMsg later; MOS_RC__SUCCESS ends the application's use of it. The
// payload buffers are given back first in both cases, so a kept message carries no data.
Mos_RC app_RecvNotif(void *pObj, PNetRpcData pReq)
{
    App *pApp = static_cast<App *>(pObj);
    kavWire_FreeBuffer(nullptr, 0, &pReq->iov);
    if (pApp->bKeepNotifications) {
        std::lock_guard<std::mutex> guard(pApp->keptLock);
        pApp->kept.push_back(pReq);
        // Raised after the push, so a test that has seen the count finds the entry in kept.
        pApp->notifications++;
        return MOS_RC__PENDING;
    }
    pApp->notifications++;
    return MOS_RC__SUCCESS;
}

// Drops the request without a reply when bAnswer is off, which leaves the sender to its time-out;
// otherwise replies with "pong" and a code derived from the request. In the first case the request
// must be freed here. In the second it is handed to netRecvGroup_SendResponse and not touched
// again.
void app_RecvRequest(HNetCon hCon, void *pObj, PNetRpcData pReq)
{
    (void)hCon;
    App *pApp = static_cast<App *>(pObj);
    pApp->requests++;
    // The request is already counted at this point, so requests includes those still held.
    app_Hold(pApp, pReq->context);
    if (!pApp->bAnswer) {
        net_FreeRpcMsg(pApp->pNet, pReq);
        return;
    }
    // Static because the vector refers to these bytes instead of owning them, and the buffer is
    // shared by all replies. sizeof counts the terminating zero, so five bytes travel and the
    // receiver can read them as a string.
    static char pong[] = "pong";
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(pApp->pNet, &resp, pReq, TRUE);
    // The offset ties a reply to its request and sets it apart from a result code made by the
    // library: context 7 comes back as 1007, while a refusal comes back as MOS_RC__BUSY.
    pRes->context = 1000 + pReq->context;
    netIov_AddBuffer(&pRes->iov, pong, sizeof(pong), NET_IOV_BUF_TYPE__STATIC);
    netRecvGroup_SendResponse(pApp->pNet, &resp, pReq, TRUE);
    // Takes the pong buffer out of the vector before the message object is destroyed.
    netIov_Reset(&resp.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&resp);
}

// Runs once for an asynchronous request however it ended: by a reply, a time-out or a failed send.
// The message still belongs to the test, which frees the reply's buffers and destroys it.
void app_RecvRpcResponse(void *pObj, PNetRpcMsg pMsg)
{
    App *pApp = static_cast<App *>(pObj);
    pApp->lastRespRc = pMsg->msgSnd.netRc;
    pApp->asyncResponses++;
}

// Counts finished asynchronous notifications. Synchronous sends do not come here, as their caller
// gets the result directly.
void app_SendAsyncDone(void *pObj, PNetRpcMsg)
{
    static_cast<App *>(pObj)->asyncSendDone++;
}

// pObjCont is the pointer that comes back as pObj in the callbacks, so giving each instance its
// own App keeps what the two sides saw apart.
NetRecvGrpCallback app_Callbacks(App *pApp)
{
    NetRecvGrpCallback cb{};
    cb.pAllocBufferFunc = kavWire_AllocBuffer;
    cb.pFreeBufferFunc = kavWire_FreeBuffer;
    cb.pRecvNotifFunc = app_RecvNotif;
    cb.pRecvRequestFunc = app_RecvRequest;
    cb.pRecvRequestIsReadFunc = app_IsRead;
    cb.pRecvRpcResponseFunc = app_RecvRpcResponse;
    cb.pSendAsyncDoneFunc = app_SendAsyncDone;
    cb.pObjCont = pApp;
    return cb;
}

NetConfParam testConf()
{
    NetConfParam conf{};
    conf.sendTimeout = MOS_TIMER_QUEUE_ID__5SEC;
    // The smallest pool is also a known size, so a test can compare the number of free entries
    // with this constant to find a receive message that was not returned.
    conf.maxRcvMsg = NET_MIN_NUM_OF_RECV_MSGS;
    conf.bCrashOnSendTimeout = TRUE;
    return conf;
}

// A (a data server) and B (its manager): A's group 13 exists for replies
// only and has no workers; B answers on both groups.
class NetRpcTest : public testing::Test {
protected:
    // Builds from the inside out: instances, send functions, groups, channels, then the wire. The
    // links come last because they carry the channel pointers made just before them.
    void SetUp() override
    {
        NetConfParam conf = testConf();
        net_Init(&a_, kavUmt_Sched(), nullptr, 32, 1, NET_OWNER_TYPE__TGT, &conf);
        net_Init(&b_, kavUmt_Sched(), nullptr, 32, 2, NET_OWNER_TYPE__RUD, &conf);
        appA_.pNet = &a_;
        appB_.pNet = &b_;
        netRpc_SetConSendFunc(&a_, KavWire::SendMsg);
        netRpc_SetConSendFunc(&b_, KavWire::SendMsg);
        NetRecvGrpCallback cbA = app_Callbacks(&appA_);
        NetRecvGrpCallback cbB = app_Callbacks(&appB_);
        groupA_ = net_AllocRecvGroup(&a_, kGroup, &cbA, MOS_UMT_CLASS__INVALID_ID);
        // No worker count is set for this group, which is what makes A drop the requests and
        // notifications sent to it.
        net_AllocRecvGroup(&a_, kReplyOnlyGroup, &cbA, MOS_UMT_CLASS__INVALID_ID);
        groupB_ = net_AllocRecvGroup(&b_, kGroup, &cbB, MOS_UMT_CLASS__INVALID_ID);
        PNetRecvGroup pB13 = net_AllocRecvGroup(&b_, kReplyOnlyGroup, &cbB, MOS_UMT_CLASS__INVALID_ID);
        netRecvGroup_SetNumOfWorkers(groupA_, 2);
        // ReducingBusyWorkersCompletesAsTheyFinish relies on these four, as it waits for four
        // requests to be in their handlers at once.
        netRecvGroup_SetNumOfWorkers(groupB_, 4);
        netRecvGroup_SetNumOfWorkers(pB13, 1);
        chanAforB_ = netChannelManager_AddOrGet(&a_.channelMng, 2, kConAtoB, TRUE);
        chanBforA_ = netChannelManager_AddOrGet(&b_.channelMng, 1, kConBtoA, FALSE);
        KavWire::Get().Start();
        // An end names the peer instance, the peer's handle for the connection and the channels of
        // both sides. What A sends on handle 1 therefore arrives at B as coming from handle 101,
        // and the next link is the mirror image.
        KavWire::Get().Link(&a_, kConAtoB, KavWireEnd{&b_, kConBtoA, chanBforA_, chanAforB_});
        KavWire::Get().Link(&b_, kConBtoA, KavWireEnd{&a_, kConAtoB, chanAforB_, chanBforA_});
        // The counter is global and keeps its value from test to test, so each test starts it at
        // zero.
        kavWireFreedBuffers_G = 0;
    }

    // Handlers are released first, since a held one would keep its request open. The wait of 8
    // seconds outlasts a request left on the 5-second queue. The wire is stopped before the
    // channels it refers to are freed, and the instances go last.
    void TearDown() override
    {
        appA_.bRelease = appB_.bRelease = true;
        ASSERT_TRUE(kavUmt_WaitUntil([&] { return netRpc_GetNumOfPending(&a_) == 0; }, 8000));
        KavWire::Get().Stop();
        netChannelManager_Free(&a_.channelMng, 2);
        netChannelManager_Free(&b_.channelMng, 1);
        kavUmt_Run([&] {
            net_Destroy(&a_);
            net_Destroy(&b_);
        });
    }

    // A synchronous request from A on hCon in a uthread; its result, with
    // the reply's code in *pReplyRc.
    Mos_RC syncRequest(UINT32 context, UINT32 grpId, MosTimerQ_ID q, UINT32 *pReplyRc, HNetCon hCon = kConAtoB,
                       std::string *pPayload = nullptr, UINT32 *pMsgId = nullptr)
    {
        // A value none of the tests expects, so a body that never ran cannot pass for a result.
        Mos_RC rc = MOS_RC__ILLEGAL;
        // A synchronous request blocks its caller, so it is sent from a uthread and not from the
        // test's own thread.
        kavUmt_Run([&] {
            NetRpcMsg msg;
            PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
            pReq->context = context;
            pReq->grpId = grpId;
            // The id is settled by the initialisation. It is copied out here because the message
            // is gone when the function returns, and a test may want to forge a reply to it.
            if (pMsgId != nullptr) {
                *pMsgId = msg.msgSnd.msgId;
            }
            rc = netRpc_SendRequestWithTO(&a_, hCon, &msg, TRUE, q);
            *pReplyRc = msg.msgSnd.rpcRes.context;
            // A time-out or a refusal leaves the reply's vector empty, and *pPayload is then left
            // as it was. The text is copied before the buffers are freed below.
            if (pPayload != nullptr && msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
                *pPayload = static_cast<const char *>(netIov_lGet(&msg.msgSnd.rpcRes.iov, 0)->iov_base);
            }
            kavWire_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
            netMsgSndAsync_Destroy(&msg);
        });
        return rc;
    }

    Net a_;
    Net b_;
    App appA_;
    App appB_;
    PNetRecvGroup groupA_ = nullptr;
    PNetRecvGroup groupB_ = nullptr;
    PNetChannel chanAforB_ = nullptr;
    PNetChannel chanBforA_ = nullptr;
};

// Context 7 must come back as 1000 + 7, which only B's handler produces, and the finished request
// must have left A's table of pending ones.
TEST_F(NetRpcTest, SyncRequestCompletesWithTheHandlersCodeAndData)
{
    UINT32 replyRc = 0;
    std::string payload;
    EXPECT_EQ(syncRequest(7, kGroup, MOS_TIMER_QUEUE_ID__5SEC, &replyRc, kConAtoB, &payload), MOS_RC__SUCCESS);
    EXPECT_EQ(replyRc, 1007u);
    EXPECT_EQ(payload, "pong");
    EXPECT_EQ(appB_.requests, 1);
    EXPECT_EQ(netRpc_GetNumOfPending(&a_), 0u);
}

TEST_F(NetRpcTest, NotificationReachesThePeersGroupAndAsyncSendCompletes)
{
    kavUmt_Run([&] {
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
        pReq->context = 5;
        pReq->grpId = kGroup;
        EXPECT_EQ(netRpc_SendNotification(&a_, kConAtoB, &msg, TRUE), MOS_RC__SUCCESS);
        netMsgSndAsync_Destroy(&msg);
    });
    NetRpcMsg asyncMsg;
    PNetRpcData pReq = netMsgSndAsync_Init(&asyncMsg, &a_, NET_MSG_TYPE__NOTIFICATION, FALSE, nullptr);
    pReq->grpId = kGroup;
    EXPECT_EQ(netRpc_SendNotification(&a_, kConAtoB, &asyncMsg, FALSE), MOS_RC__SUCCESS);
    // Delivery at B and the send completion at A are separate events. The second must be awaited
    // too, because asyncMsg is in use until then.
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appB_.notifications == 2 && appA_.asyncSendDone == 1; }));
    netMsgSndAsync_Destroy(&asyncMsg);
}

TEST_F(NetRpcTest, RequestToASilentPeerTimesOutAfterOneSecond)
{
    appB_.bAnswer = false;
    UINT32 replyRc = 0;
    auto start = std::chrono::steady_clock::now();
    // The bounds around the one-second queue are loose on purpose: 900 ms leaves room for a coarse
    // timer, 3000 ms for a busy host.
    EXPECT_EQ(syncRequest(1, kGroup, MOS_TIMER_QUEUE_ID__1SEC, &replyRc), MOS_RC__TIMEOUT);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(millis.count(), 900);
    EXPECT_LT(millis.count(), 3000);
    EXPECT_EQ(netRpc_GetNumOfPending(&a_), 0u);
}

TEST_F(NetRpcTest, LateReplyIsDroppedAndItsBuffersReturned)
{
    KavWire::Get().End(&b_, kConBtoA)->bDeliver = true;
    KavWire::Get().End(&a_, kConAtoB)->bDeliver = false; // the request never arrives
    UINT32 replyRc = 0;
    UINT32 msgId = 0;
    EXPECT_EQ(syncRequest(1, kGroup, MOS_TIMER_QUEUE_ID__1SEC, &replyRc, kConAtoB, nullptr, &msgId),
              MOS_RC__TIMEOUT);
    // A reply made by hand, with one allocated buffer, for the id of the request that has just
    // timed out.
    NetRpcData late{};
    netIov_Reset(&late.iov);
    netIov_AddBuffer(&late.iov, malloc(16), 16, KAV_WIRE__BUF_TYPE);
    late.grpId = kGroup;
    late.context = MOS_RC__SUCCESS;
    // FALSE means that no pending request matched. The buffer must have been freed all the same,
    // and the count of exactly 1 also shows that syncRequest's own free of an empty vector adds
    // nothing.
    EXPECT_FALSE(netRpc_RecvResponse(&a_, kConAtoB, &late, msgId, TRUE));
    EXPECT_EQ(kavWireFreedBuffers_G, 1);
    netIov_Destroy(&late.iov);
}

// The id a peer names is not enough: only the connection the request went
// out on may complete it.
TEST_F(NetRpcTest, ReplyOnOtherConnectionDoesNotCompleteRequest)
{
    KavWire::Get().End(&a_, kConAtoB)->bDeliver = false;
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->grpId = kGroup;
    ASSERT_EQ(netRpc_SendRequestWithTO(&a_, kConAtoB, &msg, FALSE, MOS_TIMER_QUEUE_ID__5SEC), MOS_RC__SUCCESS);
    // With the send phase over, a matching reply would complete the request at once, so the
    // refusal below can only come from the wrong connection.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return (msg.msgSnd.flags & NET_MSG_SND_FLAGS__SEND_DONE) != 0; }));

    NetRpcData forged{};
    netIov_Reset(&forged.iov);
    forged.grpId = kGroup;
    forged.context = 99;
    // The handle was never linked to the wire, which does not matter here: the reply is handed in
    // directly, and only the handle's value is compared.
    EXPECT_FALSE(netRpc_RecvResponse(&a_, kConCtoA, &forged, msg.msgSnd.msgId, TRUE));
    EXPECT_EQ(netRpc_GetNumOfPending(&a_), 1u);
    EXPECT_EQ(appA_.asyncResponses, 0);

    NetRpcData genuine{};
    netIov_Reset(&genuine.iov);
    genuine.grpId = kGroup;
    genuine.context = 42;
    // The same id on the right connection still completes the request, so the refused reply
    // neither used it up nor left its code 99 behind.
    EXPECT_TRUE(netRpc_RecvResponse(&a_, kConAtoB, &genuine, msg.msgSnd.msgId, TRUE));
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 1; }));
    EXPECT_EQ(msg.msgSnd.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(msg.msgSnd.rpcRes.context, 42u);
    netMsgSndAsync_Destroy(&msg);
}

TEST_F(NetRpcTest, ReplyRacingTheSendCompletionCompletesOnce)
{
    // The reply is matched while the send completion is held back; the
    // completion then runs and must not complete the request again.
    KavWire::Get().End(&a_, kConAtoB)->bHoldSendDone = true;
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->context = 3;
    pReq->grpId = kGroup;
    ASSERT_EQ(netRpc_SendRequestWithTO(&a_, kConAtoB, &msg, FALSE, MOS_TIMER_QUEUE_ID__5SEC), MOS_RC__SUCCESS);
    // The reply is already recorded in the message, yet the response callback must wait until the
    // send has finished with it.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return (msg.msgSnd.flags & NET_MSG_SND_FLAGS__RSP_ARRIVED) != 0; }));
    EXPECT_EQ(appA_.asyncResponses, 0); // the send phase has not ended yet
    ASSERT_TRUE(KavWire::Get().CompleteHeld(MOS_RC__SUCCESS));
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 1; }));
    // Gives a wrong second completion time to show up; the wait above would already be satisfied
    // by the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(appA_.asyncResponses, 1);
    EXPECT_EQ(msg.msgSnd.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(msg.msgSnd.rpcRes.context, 1003u);
    kavWire_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
    netMsgSndAsync_Destroy(&msg);
}

TEST_F(NetRpcTest, TimeOutBeforeTheSendEndsCompletesWithTimeOutAtTheSendCompletion)
{
    // Nothing can arrive and the send never ends by itself, so the 100 ms timer is sure to fire
    // during the send phase.
    KavWire::Get().End(&a_, kConAtoB)->bHoldSendDone = true;
    KavWire::Get().End(&a_, kConAtoB)->bDeliver = false;
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->grpId = kGroup;
    ASSERT_EQ(netRpc_SendRequestWithTO(&a_, kConAtoB, &msg, FALSE, MOS_TIMER_QUEUE_ID__100MILLI), MOS_RC__SUCCESS);
    // The timer only marks the message, because the send still refers to it. The response callback
    // is left to the send completion.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return msg.msgSnd.bMsgAborted == TRUE; }));
    EXPECT_EQ(appA_.asyncResponses, 0);
    ASSERT_TRUE(KavWire::Get().CompleteHeld(MOS_RC__SUCCESS));
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 1; }));
    // The held send was completed with success, yet the result is the time-out that was recorded
    // before it.
    EXPECT_EQ(msg.msgSnd.netRc, MOS_RC__TIMEOUT);
    EXPECT_TRUE(msg.msgSnd.flags & NET_MSG_SND_FLAGS__TIMER_EXP_BEFORE_SEND);
    EXPECT_TRUE(msg.msgSnd.flags & NET_MSG_SND_FLAGS__ABNORMAL);
    netMsgSndAsync_Destroy(&msg);
}

TEST_F(NetRpcTest, FailedSendEndsTheRequestWithTheSendError)
{
    KavWire::Get().End(&a_, kConAtoB)->bHoldSendDone = true;
    KavWire::Get().End(&a_, kConAtoB)->bDeliver = false;
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
    pReq->grpId = kGroup;
    ASSERT_EQ(netRpc_SendRequestWithTO(&a_, kConAtoB, &msg, FALSE, MOS_TIMER_QUEUE_ID__5SEC), MOS_RC__SUCCESS);
    // The send error ends the request right away; it does not stay pending until its 5-second
    // queue runs out.
    ASSERT_TRUE(KavWire::Get().CompleteHeld(MOS_RC__NOT_CONN));
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 1; }));
    EXPECT_EQ(msg.msgSnd.netRc, MOS_RC__NOT_CONN);
    EXPECT_EQ(netRpc_GetNumOfPending(&a_), 0u);
    netMsgSndAsync_Destroy(&msg);
}

TEST_F(NetRpcTest, StaleHandleIsRefusedAndLeavesNothingPending)
{
    UINT32 replyRc = 0;
    // Handle 999 was never linked, so the send itself fails. The request must leave the pending
    // table on that path too, or TearDown would find it there.
    EXPECT_EQ(syncRequest(1, kGroup, MOS_TIMER_QUEUE_ID__1SEC, &replyRc, 999), MOS_RC__ERROR);
    EXPECT_EQ(netRpc_GetNumOfPending(&a_), 0u);
}

// Group 13 of the data server exists so that replies addressed to it pass;
// a request or notification sent to it has nobody to handle it.
TEST_F(NetRpcTest, GroupWithoutWorkersDropsRequestsButRepliesToItAreMatched)
{
    // The counter is not reset between tests, so only its growth is compared.
    UINT32 dropsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS);
    UINT32 replyRc = 0;
    // B's group 13 has a worker and answers 1004. The reply is addressed to group 13 of A, where
    // matching it to its request needs no worker.
    EXPECT_EQ(syncRequest(4, kReplyOnlyGroup, MOS_TIMER_QUEUE_ID__5SEC, &replyRc), MOS_RC__SUCCESS);
    EXPECT_EQ(replyRc, 1004u);

    kavUmt_Run([&] {
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, &b_, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
        pReq->grpId = kReplyOnlyGroup;
        EXPECT_EQ(netRpc_SendNotification(&b_, kConBtoA, &msg, TRUE), MOS_RC__SUCCESS);
        netMsgSndAsync_Destroy(&msg);
    });
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return a_.numOfDroppedNoWorkers == 1; }));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS), dropsBefore + 1);
    EXPECT_EQ(appA_.notifications, 0);
    // The dropped notification must give its receive message back, or a peer could empty the pool
    // by sending to this group.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&a_.recvMsgPool), (UINT32)NET_MIN_NUM_OF_RECV_MSGS);
}

// A request whose channel number is older than the receiver's is answered
// BUSY by the worker and never reaches the handler.
TEST_F(NetRpcTest, ChannelRefusedRequestIsAnsweredBusyWithoutReachingItsHandler)
{
    // B's side of the channel moves to 5 while A still sends 3, so the next request is older than
    // what B accepts.
    kavUmt_Run([&] { EXPECT_TRUE(netChannel_ChangeChanNum(chanBforA_, 5, FALSE)); });
    netChannel_UpdateSendId(chanAforB_, 3);
    UINT32 replyRc = 0;
    std::string payload;
    // The call itself succeeds because a reply did arrive; the refusal is in the reply's context.
    EXPECT_EQ(syncRequest(1, kGroup, MOS_TIMER_QUEUE_ID__5SEC, &replyRc, kConAtoB, &payload), MOS_RC__SUCCESS);
    EXPECT_EQ(replyRc, (UINT32)MOS_RC__BUSY);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(appB_.requests, 0);

    netChannel_UpdateSendId(chanAforB_, 6); // newer: adopted by the receiver
    EXPECT_EQ(syncRequest(1, kGroup, MOS_TIMER_QUEUE_ID__5SEC, &replyRc), MOS_RC__SUCCESS);
    EXPECT_EQ(replyRc, 1001u);
    EXPECT_EQ(netChannel_GetRecvNum(chanBforA_), 6u);
}

TEST_F(NetRpcTest, InitRespTakesTheRequestsIdAndIds_AreUnique)
{
    PNetMsgRcv pRcv = net_AllocMsgForRecv(&b_);
    NetRpcData data{};
    netIov_Reset(&data.iov);
    // A received request is made up with a known id. The reply must carry that same id, as it is
    // what the requester finds its pending entry by.
    netMsgRcv_Init(pRcv, &data, NET_MSG_TYPE__SNDRCV, 0xABCDu, kConBtoA, nullptr, 0, nullptr);
    NetRpcMsg resp;
    netMsgSndAsync_InitResp(&resp, &b_, pRcv, NET_MSG_TYPE__SNDRCV_CB, FALSE);
    EXPECT_EQ(resp.msgSnd.msgId, 0xABCDu);
    netMsgSndAsync_Destroy(&resp);
    net_FreeRecvMsg(&b_, pRcv);

    // Starts just below the 32-bit limit, so the counter wraps within the first few of the 40000
    // ids.
    a_.nextMsgId = 0xFFFFFFFEu;
    std::vector<UINT32> ids(2 * 20000);
    // The threads write to separate halves of the vector, so only the id counter is shared between
    // them.
    std::thread t1([&] {
        for (int i = 0; i < 20000; i++) {
            ids[i] = net_UniqId(&a_);
        }
    });
    std::thread t2([&] {
        for (int i = 0; i < 20000; i++) {
            ids[20000 + i] = net_UniqId(&a_);
        }
    });
    t1.join();
    t2.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(NetRpcTest, AReplyIsSentOnlyOnce)
{
    // The second send of the same object is the one that must panic, since no new initialisation
    // stands between the two.
    KAV_EXPECT_PANIC("a reply is sent once", {
        NetRpcMsg resp;
        PNetRpcData pRes = netMsgSndAsync_Init(&resp, &b_, NET_MSG_TYPE__SNDRCV_CB, FALSE, nullptr);
        pRes->context = MOS_RC__SUCCESS;
        pRes->grpId = kGroup;
        netRpc_SendResponse(&b_, kConBtoA, &resp, FALSE);
        netRpc_SendResponse(&b_, kConBtoA, &resp, FALSE);
    });
}

TEST_F(NetRpcTest, KeptNotificationHoldsItsChannelUntilFreed)
{
    appB_.bKeepNotifications = true;
    UINT32 refsBefore = netChannel_GetRefCnt(chanBforA_);
    NetRpcMsg msg;
    PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__NOTIFICATION, FALSE, nullptr);
    pReq->grpId = kGroup;
    ASSERT_EQ(netRpc_SendNotification(&a_, kConAtoB, &msg, FALSE), MOS_RC__SUCCESS);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return appB_.notifications == 1 && appA_.asyncSendDone == 1; }));
    // While the application keeps the notification, it holds one reference to the channel and one
    // entry of the receive pool. net_FreeRpcMsg must give back both.
    EXPECT_EQ(netChannel_GetRefCnt(chanBforA_), refsBefore + 1);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&b_.recvMsgPool), (UINT32)NET_MIN_NUM_OF_RECV_MSGS - 1);
    net_FreeRpcMsg(&b_, appB_.kept.at(0));
    EXPECT_EQ(netChannel_GetRefCnt(chanBforA_), refsBefore);
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&b_.recvMsgPool), (UINT32)NET_MIN_NUM_OF_RECV_MSGS);
    netMsgSndAsync_Destroy(&msg);
}

// Slow replies are counted above one and three seconds, never on a
// connection to the installation agent.
TEST_F(NetRpcTest, SlowRepliesAreCountedByHowLongTheyTook)
{
    KavWire::Get().End(&a_, kConAtoB)->bDeliver = false;
    // The limits add up: 3500 ms raises both counters and 1500 ms only the first. The last row is
    // just as slow, but with bCountLinger off it counts nowhere.
    struct {
        UINT64 millis;
        BOOL bCountLinger;
        UINT32 over1;
        UINT32 over3;
    } const cases[] = {
        {500, TRUE, 0, 0},
        {1500, TRUE, 1, 0},
        {3500, TRUE, 1, 1},
        {3500, FALSE, 0, 0},
    };
    for (const auto &c : cases) {
        UINT32 over1 = mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_1SEC);
        UINT32 over3 = mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_3SEC);
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
        pReq->grpId = kGroup;
        ASSERT_EQ(netRpc_SendRequestWithTO(&a_, kConAtoB, &msg, FALSE, MOS_TIMER_QUEUE_ID__15SEC), MOS_RC__SUCCESS);
        ASSERT_TRUE(kavUmt_WaitUntil([&] { return (msg.msgSnd.flags & NET_MSG_SND_FLAGS__SEND_DONE) != 0; }));
        // Moving the start time back stands in for a real wait. The request sits on the 15-second
        // queue, so it does not time out during the case.
        msg.startTime -= (MosTicks_Cnt)mosTicks_MillisToTicks(c.millis); // as if handed over that long ago
        NetRpcData res{};
        netIov_Reset(&res.iov);
        res.grpId = kGroup;
        int before = appA_.asyncResponses;
        EXPECT_TRUE(netRpc_RecvResponse(&a_, kConAtoB, &res, msg.msgSnd.msgId, c.bCountLinger));
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_1SEC), over1 + c.over1) << c.millis;
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_LINGERED_3SEC), over3 + c.over3) << c.millis;
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == before + 1; }));
        netMsgSndAsync_Destroy(&msg);
    }
}

// A request that blocks holds its channel's epoch unless it is a read.
TEST_F(NetRpcTest, BlockingReadDoesNotHoldBackAChannelChangeButABlockingWriteDoes)
{
    for (UINT32 held : {kHeldRead, kHeldWrite}) {
        appA_.asyncResponses = 0;
        // The first round leaves this set, and the held write of the second round would then not
        // block.
        appB_.bRelease = false;
        NetRpcMsg msgs[2];
        for (int i = 0; i < 2; i++) {
            PNetRpcData pReq = netMsgSndAsync_Init(&msgs[i], &a_, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
            pReq->grpId = kGroup;
            pReq->context = i == 0 ? held : 7;
        }
        ASSERT_EQ(netRpc_SendRequest(&a_, kConAtoB, &msgs[0], FALSE), MOS_RC__SUCCESS);
        // The first request must be inside its handler before the channel number moves on, so that
        // it belongs to the older epoch.
        ASSERT_TRUE(kavUmt_WaitUntil([&] { return appB_.inHandler == 1; }));
        // The second request now carries a newer number, and B has to change the channel over
        // before it can handle it.
        netChannel_UpdateSendId(chanAforB_, netChannel_GetSendNum(chanAforB_) + 1);
        ASSERT_EQ(netRpc_SendRequest(&a_, kConAtoB, &msgs[1], FALSE), MOS_RC__SUCCESS);
        if (held == kHeldRead) {
            // One response while the read is still held can only be that of the second request.
            EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 1; }));
        } else {
            // Nothing signals that a request is being held back, so the test allows 300 ms in
            // which a wrong early answer would be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(appA_.asyncResponses, 0);
        }
        appB_.bRelease = true;
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 2; }));
        EXPECT_EQ(msgs[1].msgSnd.rpcRes.context, 1007u);
        for (NetRpcMsg &msg : msgs) {
            kavWire_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
            netMsgSndAsync_Destroy(&msg);
        }
    }
}

// A synchronous send that lingers past five seconds is reported once.
TEST_F(NetRpcTest, SyncSendSlowerThanFiveSecondsIsCountedOnce)
{
    KavWire::Get().End(&a_, kConAtoB)->bHoldSendDone = true;
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_SEND_LINGERED_5SEC);
    std::atomic<PNetRpcMsg> pSending{nullptr};
    // The synchronous send blocks until the held completion is let go, so it needs a uthread of
    // its own while the test goes on.
    HMosUmt_UThread hSender = kavUmt_Spawn([&] {
        NetRpcMsg msg;
        PNetRpcData pData = netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
        pData->grpId = kGroup;
        pSending = &msg;
        EXPECT_EQ(netRpc_SendNotification(&a_, kConAtoB, &msg, TRUE), MOS_RC__SUCCESS);
        netMsgSndAsync_Destroy(&msg);
    });
    // Once the wire holds the send, pSending has been published and the sender is waiting, so its
    // start time can be changed from here.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return KavWire::Get().NumHeld() == 1; }));
    pSending.load()->startTime -= (MosTicks_Cnt)mosTicks_MillisToTicks(6000); // as if handed over 6 s ago
    ASSERT_TRUE(KavWire::Get().CompleteHeld(MOS_RC__SUCCESS));
    // The sender does the counting, so the counter is read only after it has ended.
    kavUmt_Join(hSender);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RPC_SEND_LINGERED_5SEC), before + 1);
}

// The one-minute guard of a synchronous send ends the process only when
// the instance is set to.
TEST_F(NetRpcTest, SendGuardEndsTheProcessOnlyWhenSetTo)
{
    NetRpcMsg msg;
    netMsgSndAsync_Init(&msg, &a_, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
    a_.confParam.bCrashOnSendTimeout = FALSE;
    // The expiry function is called directly instead of waiting for a minute. With the setting off
    // it must simply return, which is shown by the test going on.
    netMsgSndSync_GuardExpired(&msg);
    a_.confParam.bCrashOnSendTimeout = TRUE;
    KAV_EXPECT_PANIC("Message send timed out. Crashing.", netMsgSndSync_GuardExpired(&msg));
    netMsgSndAsync_Destroy(&msg);
}

// ---- Receive-group workers ---------------------------------------------------

void sendAsyncRequests(PNet pNet, HNetCon hCon, NetRpcMsg *pMsgs, int n)
{
    for (int i = 0; i < n; i++) {
        PNetRpcData pReq = netMsgSndAsync_Init(&pMsgs[i], pNet, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
        pReq->grpId = kGroup;
        ASSERT_EQ(netRpc_SendRequestWithTO(pNet, hCon, &pMsgs[i], FALSE, MOS_TIMER_QUEUE_ID__15SEC), MOS_RC__SUCCESS);
    }
}

TEST_F(NetRpcTest, ReducingIdleWorkersFromEightToTwoLetsSixLeave)
{
    netRecvGroup_SetNumOfWorkers(groupB_, 8);
    // Lets the eight workers start and become idle, so that the reduction meets waiting workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    netRecvGroup_SetNumOfWorkers(groupB_, 2);
    Mos_RC rc = MOS_RC__ILLEGAL;
    // Setting the number only asks workers to leave. The wait blocks until the surplus of 8 - 2 =
    // 6 has gone, so it runs in a uthread.
    kavUmt_Run([&] { rc = netRecvGroup_WaitForAllUmtRemoval(groupB_, 2000); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(netRecvGroup_IsRemoveInProgress(groupB_));

    // Two workers are left: four requests held in their handlers run two
    // at a time.
    appB_.bHoldRequests = true;
    NetRpcMsg msgs[4];
    sendAsyncRequests(&a_, kConAtoB, msgs, 4);
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appB_.inHandler == 2; }));
    // Two handlers are busy and two requests are left over. A surplus worker would take one of
    // these in this time and raise maxInHandler to 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(appB_.maxInHandler, 2);
    appB_.bRelease = true;
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 4; }));
    for (NetRpcMsg &msg : msgs) {
        kavWire_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
        netMsgSndAsync_Destroy(&msg);
    }
}

TEST_F(NetRpcTest, ReducingBusyWorkersCompletesAsTheyFinish)
{
    appB_.bHoldRequests = true;
    NetRpcMsg msgs[4];
    sendAsyncRequests(&a_, kConAtoB, msgs, 4);
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return appB_.inHandler == 4; }));
    // Three of the four must leave, but all are inside a handler, so none can go yet.
    netRecvGroup_SetNumOfWorkers(groupB_, 1);
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = netRecvGroup_WaitForAllUmtRemoval(groupB_, 300); });
    // Running out of time does not cancel the removal; it stays in progress, and a later wait can
    // take it up again.
    EXPECT_EQ(rc, MOS_RC__TIMEOUT);
    EXPECT_TRUE(netRecvGroup_IsRemoveInProgress(groupB_));

    appB_.bRelease = true;
    kavUmt_Run([&] { rc = netRecvGroup_WaitForAllUmtRemoval(groupB_, 5000); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(netRecvGroup_IsRemoveInProgress(groupB_));
    // Workers that were told to leave still finish the request they hold, so all four are
    // answered.
    EXPECT_TRUE(kavUmt_WaitUntil([&] { return appA_.asyncResponses == 4; }));
    for (NetRpcMsg &msg : msgs) {
        kavWire_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
        netMsgSndAsync_Destroy(&msg);
    }
}

} // namespace
