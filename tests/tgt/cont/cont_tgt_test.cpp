// The degrade permit with a stand-in for the manager: one request per peer
// however many ask at once, the answer shared for a second, and anything
// but a yes or a no reported as "ask again".
#include "cont/cont_tgt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "cont/cont.h"
#include "net_msg_types.h"
#include "support/umt_sync_env.h"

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

} // namespace
