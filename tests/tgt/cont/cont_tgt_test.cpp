// The degrade permit with a stand-in for the manager: one request per peer
// however many ask at once, the answer shared for a second, and anything
// but a yes or a no reported as "ask again".
#include "cont/cont_tgt.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_cmd_obj.h"
#include "net_msg_types.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/tgt_probo_scope.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr UINT64 kOwnId = 0x5eed01;
constexpr UINT64 kPeerId = 0x5eed07;

// The manager's side: counts requests, holds each until released, answers
// with `answer`.
struct FakeManager {
    std::atomic<int> requests{0};
    std::atomic<bool> bHold{false};
    std::atomic<int> answer{MOS_RC__SUCCESS};
    RudTgtReq_DegradeCombPermit last = {};
    UINT32 lastType = 0, lastGroup = 0, lastLen = 0;
};
FakeManager *pManager_G;

Mos_RC fakeSendRequest(struct _Cont *, UINT32 msgType, UINT32 group, const void *pBody, UINT32 len)
{
    FakeManager *pM = pManager_G;
    pM->lastType = msgType;
    pM->lastGroup = group;
    pM->lastLen = len;
    memcpy(&pM->last, pBody, sizeof(pM->last));
    pM->requests++;
    kavUmt_WaitUntil([&] { return !pM->bHold.load(); }, 20000);
    return (Mos_RC)pM->answer.load();
}

class ContTgtPermitTest : public testing::Test {
protected:
    void SetUp() override
    {
        pManager_G = &manager;
        pCont.reset(new Cont());
        contRud_Init(&pCont->rud, pCont.get());
        pCont->rud.tgtId = kOwnId;
        const ContRudSendOps ops = {nullptr, fakeSendRequest};
        contRud_SetSendOps(&pCont->rud, &ops);
        contTgt_InitDegradePermit(&permit);
    }
    void TearDown() override
    {
        contTgt_DestroyDegradePermit(&permit);
        contRud_Destroy(&pCont->rud);
    }

    Mos_RC ask()
    {
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = contTgt_CheckDegradePermit(&permit, pCont.get(), kPeerId); });
        return rc;
    }
    // Makes the last answer a second old.
    void age()
    {
        MosFastlockGuard guard(&permit.fastlock);
        permit.lastTicks -= mosTicks_MillisToTicks(CONT_TGT__PERMIT_VALID_MS);
    }

    FakeManager manager;
    std::unique_ptr<Cont> pCont;
    ContTgtDegradePermit permit;
};

TEST_F(ContTgtPermitTest, AnswerIsKeptForASecondThenAskedAgain)
{
    EXPECT_EQ(ask(), MOS_RC__SUCCESS);
    EXPECT_EQ(manager.requests, 1);
    EXPECT_EQ(manager.lastType, (UINT32)RUD_MSG_TYPE__DEGRADE_COMB_PERMIT);
    EXPECT_EQ(manager.lastGroup, (UINT32)CONT_TGT__DEGRADE_PERMIT_RUD_GROUP);
    EXPECT_EQ(manager.lastLen, sizeof(RudTgtReq_DegradeCombPermit));
    EXPECT_EQ(manager.last.priTgtId, kOwnId);
    EXPECT_EQ(manager.last.secTgtId, kPeerId);

    manager.answer = MOS_RC__ABORTED;
    EXPECT_EQ(ask(), MOS_RC__SUCCESS); // still the kept answer
    EXPECT_EQ(manager.requests, 1);
    age();
    EXPECT_EQ(ask(), MOS_RC__ABORTED);
    EXPECT_EQ(manager.requests, 2);
}

TEST_F(ContTgtPermitTest, AnythingButYesOrNoIsReportedAsRetry)
{
    const struct {
        Mos_RC answer, reported;
    } cases[] = {
        {MOS_RC__SUCCESS, MOS_RC__SUCCESS}, {MOS_RC__ABORTED, MOS_RC__ABORTED}, {MOS_RC__TIMEOUT, MOS_RC__RETRY},
        {MOS_RC__ERROR, MOS_RC__RETRY},     {MOS_RC__RETRY, MOS_RC__RETRY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(MOS_RC__GET_STR(c.answer));
        manager.answer = c.answer;
        age();
        EXPECT_EQ(ask(), c.reported);
        EXPECT_EQ(ask(), c.reported); // kept, whatever it is
    }
    EXPECT_EQ(manager.requests, 5);
}

TEST_F(ContTgtPermitTest, WithoutAWayToTheManagerTheAnswerIsRetry)
{
    const ContRudSendOps none = {nullptr, nullptr};
    contRud_SetSendOps(&pCont->rud, &none);
    EXPECT_EQ(ask(), MOS_RC__RETRY);
}

// Askers that come while a request is on its way wait for its answer and
// send nothing themselves.
TEST_F(ContTgtPermitTest, ConcurrentAskersShareOneRequest)
{
    manager.bHold = true;
    manager.answer = MOS_RC__ABORTED;
    constexpr int kAskers = 5;
    std::vector<std::atomic<int>> results(kAskers);
    std::vector<HMosUmt_UThread> umts;
    umts.push_back(kavUmt_Spawn([&] { results[0] = contTgt_CheckDegradePermit(&permit, pCont.get(), kPeerId); }));
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return manager.requests == 1; }));
    for (int i = 1; i < kAskers; i++) {
        umts.push_back(kavUmt_Spawn([&, i] { results[i] = contTgt_CheckDegradePermit(&permit, pCont.get(), kPeerId); }));
    }
    ASSERT_TRUE(kavUmt_WaitUntil([&] {
        MosFastlockGuard guard(&permit.fastlock);
        return mosUmtCond_Waiters(&permit.cond) == kAskers - 1;
    }));
    manager.bHold = false;
    for (HMosUmt_UThread h : umts) {
        kavUmt_Join(h);
    }
    EXPECT_EQ(manager.requests, 1);
    for (int i = 0; i < kAskers; i++) {
        EXPECT_EQ(results[i], MOS_RC__ABORTED) << i;
    }
}

// An answer that does not come within the wait leaves the waiter with
// "ask again"; the request itself still completes.
TEST_F(ContTgtPermitTest, WaiterWhoseAnswerDoesNotComeInTimeGetsRetry)
{
    manager.bHold = true;
    std::atomic<int> first{-1};
    HMosUmt_UThread hFirst = kavUmt_Spawn([&] { first = contTgt_CheckDegradePermit(&permit, pCont.get(), kPeerId); });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return manager.requests == 1; }));
    EXPECT_EQ(ask(), MOS_RC__RETRY); // waits its second, then gives up
    manager.bHold = false;
    kavUmt_Join(hFirst);
    EXPECT_EQ(first, MOS_RC__SUCCESS);
    EXPECT_EQ(manager.requests, 1);
}

// Peer objects without a process around them: the per-address counters of
// network trouble, their window updates, and what a removed peer answers.
class ContTgtPeerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The debug-object layer is the test environment's.
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        pCont.reset(new Cont());
        for (UINT32 type = 0; type < MOS_OSC_CNT_TYPE__LAST; type++) {
            mosOscCnt_InitOscParamsWithDefaults((MosOscCnt_CounterType)type, &pCont->perTypeOscCntParams[type]);
        }
        contObj_Init(&pCont->objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
        contTgtMngr_Init(&pCont->tgtMngr, pCont.get(), FALSE);
        hosts.numOfSocketPerIp = 1;
        hosts.hostsCount = 1;
        hosts.port = 7072;
        hosts.maxNumHosts = 8;
        strcpy(hosts.hosts[0], "127.0.0.1");
        for (UINT64 id : {kPeerA, kPeerB}) {
            ContTgt *pTgt = new ContTgt();
            contTgtMngr_TgtInit(&pCont->tgtMngr, pTgt, id, 1, &hosts);
            peers.push_back(pTgt);
        }
    }
    void TearDown() override
    {
        for (ContTgt *pTgt : peers) {
            contTgtMngr_TgtDestroy(&pCont->tgtMngr, pTgt);
            delete pTgt;
        }
        contTgtMngr_Destroy(&pCont->tgtMngr);
        contObj_Destroy(&pCont->objs);
        mosHashLayer_Destroy();
        mosOscCntLayer_Destroy();
    }
    static NetAddress Addr(UINT32 lastByte)
    {
        NetAddress addr;
        netAddress_BuildFromIpv4(&addr, htonl(0x0A000000u | lastByte), 7072);
        return addr;
    }
    // The current window's weight of the counter of kind k (0 socket drops,
    // 1 I/O errors, ...) for the peer's a-th known address.
    static UINT32 Weight(ContTgt *pTgt, UINT32 k, UINT32 a) { return pTgt->oscCnt[k][a].windows[0].totalWeight; }

    static constexpr UINT64 kPeerA = 0x21;
    static constexpr UINT64 kPeerB = 0x22;
    std::unique_ptr<Cont> pCont;
    NetCon_RemoteHosts hosts = {};
    std::vector<ContTgt *> peers;
};

TEST_F(ContTgtPeerTest, EightAddressesAreCountedANinthIsDropped)
{
    ContTgt *pTgt = peers[0];
    for (UINT32 i = 1; i <= 9; i++) {
        const NetAddress addr = Addr(i);
        contTgt_OscillationNotif(pTgt, NET_OSC_TYPE__SOCKET_DOWN, &addr);
    }
    ASSERT_EQ(pTgt->numKnownAddrs, 8u);
    const NetAddress first = Addr(1);
    contTgt_OscillationNotif(pTgt, NET_OSC_TYPE__IO_ERROR, &first);
    contTgt_OscillationNotif(pTgt, NET_OSC_TYPE__RPC_LINGERED_3SEC, &first);
    const NetAddress ninth = Addr(9);
    contTgt_OscillationNotif(pTgt, NET_OSC_TYPE__IO_ERROR, &ninth);
    EXPECT_EQ(pTgt->numKnownAddrs, 8u);
    EXPECT_EQ(Weight(pTgt, 0, 0), 1u);
    EXPECT_EQ(Weight(pTgt, 1, 0), 1u);
    EXPECT_EQ(Weight(pTgt, 5, 0), 1u);
    for (UINT32 a = 1; a < 8; a++) {
        const NetAddress expected = Addr(a + 1);
        EXPECT_TRUE(netAddress_IsSimilar(&pTgt->knownAddrs[a], &expected)) << a;
        EXPECT_FALSE(netAddress_IsSimilar(&pTgt->knownAddrs[a], &ninth)) << a;
        EXPECT_EQ(Weight(pTgt, 0, a), 1u) << a;
        EXPECT_EQ(Weight(pTgt, 1, a), 0u) << a;
    }
}

TEST_F(ContTgtPeerTest, AWindowACounterWouldRefuseChangesNoPeer)
{
    for (ContTgt *pTgt : peers) {
        const NetAddress addr = Addr(1);
        contTgt_OscillationNotif(pTgt, NET_OSC_TYPE__SOCKET_DOWN, &addr);
    }
    const MosOscCnt_CounterType type = MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_DISCONNECTIONS;
    const MosOscCnt_CounterParams before = pCont->perTypeOscCntParams[type];
    MosOscCnt_CounterParams params = before;
    params.windowParams[0].sizeInSec = 120;
    params.windowParams[2].sizeInSec = MOS_OSC_CNT__MAX_WIN_SIZE_SEC + 1;
    EXPECT_EQ(contTgtMngr_UpdateOscCounter(&pCont->tgtMngr, type, FALSE, &params), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(memcmp(&pCont->perTypeOscCntParams[type], &before, sizeof(before)), 0);
    for (ContTgt *pTgt : peers) {
        EXPECT_EQ(pTgt->oscCnt[0][0].windows[0].winSizeTicks,
                  mosTicks_MillisToTicks(1000ull * before.windowParams[0].sizeInSec));
        EXPECT_EQ(Weight(pTgt, 0, 0), 1u) << "statistics kept";
    }
    params.windowParams[2].sizeInSec = MOS_OSC_CNT__MAX_WIN_SIZE_SEC;
    EXPECT_EQ(contTgtMngr_UpdateOscCounter(&pCont->tgtMngr, type, FALSE, &params), MOS_RC__SUCCESS);
    for (ContTgt *pTgt : peers) {
        EXPECT_EQ(pTgt->oscCnt[0][0].windows[0].winSizeTicks, mosTicks_MillisToTicks(120000));
    }
    EXPECT_EQ(contTgtMngr_UpdateOscCounter(&pCont->tgtMngr, type, TRUE, nullptr), MOS_RC__SUCCESS);
    for (ContTgt *pTgt : peers) {
        EXPECT_EQ(Weight(pTgt, 0, 0), 0u) << "reset";
    }
}

// The peer fixture with the server's debug-query types registered for its
// whole life.
class ContTgtPeerProboTest : public ContTgtPeerTest {
protected:
    KavTgtProboScope probo_;
};

// What the debug-query server reads of each peer, by type and position: its
// id and first host from creation, the connection state the notifications
// leave, and nothing once it is destroyed.
TEST_F(ContTgtPeerProboTest, EachPeerIsInTheDebugQueryFromCreationToDestruction)
{
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_TGT), 2u);
    auto expectRecord = [](UINT32 index, UINT64 tgtId, UINT32 state, BOOL bNotReachable) {
        const _TgtQuery q = kavTest_QueryObj<_TgtQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_TGT, index);
        EXPECT_EQ(q.tgtId, tgtId) << "object " << index;
        EXPECT_EQ(q.state, state) << "object " << index;
        EXPECT_EQ(q.bNotReachable, bNotReachable) << "object " << index;
        EXPECT_EQ(q.bClient, FALSE) << "object " << index;
        EXPECT_STREQ(q.remoteHost, "127.0.0.1") << "object " << index;
        EXPECT_EQ(q.numOfChannelSyncs, 0u) << "object " << index;
    };
    expectRecord(0, kPeerA, CONT_TGT_CON_STATE__NONE, FALSE);
    expectRecord(1, kPeerB, CONT_TGT_CON_STATE__NONE, FALSE);

    // Another handle than the peer's own: only the state changes.
    contTgt_DisconnectedNotif(peers[1], (HNetCon)0x77, nullptr);
    expectRecord(1, kPeerB, CONT_TGT_CON_STATE__DISCONNECTED, TRUE);

    contTgtMngr_TgtDestroy(&pCont->tgtMngr, peers[0]);
    delete peers[0];
    peers.erase(peers.begin());
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_TGT), 1u);
    expectRecord(0, kPeerB, CONT_TGT_CON_STATE__DISCONNECTED, TRUE);
}

// A peer the manager removed while combs still name it answers as one whose
// version is not known yet.
TEST_F(ContTgtPeerTest, TheVersionOfAnAbsentPeerIsUnknownNotAPanic)
{
    kavUmt_Run([&] {
        UINT32 version = 0x1234;
        EXPECT_EQ(cont_GetLastKnownPeerVersion(pCont.get(), kPeerA, &version), MOS_RC__ERROR);
        EXPECT_EQ(version, 0x1234u);
        EXPECT_EQ(cont_GetTgtVersion(pCont.get(), kPeerA), CONT_TGT__UNKNOWN_VERSION);
    });
}

} // namespace
