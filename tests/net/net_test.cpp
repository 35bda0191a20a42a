// The messaging instance's own state: settings and their bounds, the
// white-list and the block state.
#include <gtest/gtest.h>

#include "mos_diag_counters.h"
#include "net/net.h"
#include "net_test_wire.h"
#include "support/umt_sync_env.h"

// Exercises one messaging instance through its return codes and direct reads of its fields:
// settings, receive groups, white-list, pause state and receive-message pool. The fixture builds a
// new instance for each test, with four group slots and the minimum number of receive messages,
// and destroys it afterwards, so settings changed by one test don't reach the next. The pause
// callback reports through a file-level counter that setup zeroes. No wire is started, so the
// tests work on local state alone.
KAV_UMT_TEST_ENV(2);
// Keep this below the uthread environment: googletest tears environments down in reverse order of
// registration.
KAV_NET_HASH_ENV();

namespace {

int toggles_G = 0;
// Counts calls only; whether the instance was paused or resumed has to be read from the instance
// itself.
void onToggle(void *)
{
    toggles_G++;
}

class NetTest : public testing::Test {
protected:
    void SetUp() override
    {
        NetConfParam conf{};
        conf.sendTimeout = MOS_TIMER_QUEUE_ID__5SEC;
        conf.maxRcvMsg = NET_MIN_NUM_OF_RECV_MSGS;
        NetCallback cb;
        net_InitEmptyNetCallback(&cb);
        // The callback struct is an uninitialized local, so it must be emptied before this one
        // entry is set.
        cb.pOnNetPausedToggleFunc = onToggle;
        net_Init(&net_, nullptr, &cb, 4, 1, NET_OWNER_TYPE__TGT, &conf);
        // Zeroed after net_Init, so a test counts only the toggles it causes itself.
        toggles_G = 0;
    }
    void TearDown() override
    {
        kavUmt_Run([&] { net_Destroy(&net_); });
    }
    Net net_;
};

TEST_F(NetTest, SendTimeoutInMillisIsBoundedAndTakesTheClosestQueue)
{
    // Both limits are inclusive: 100 and 300000 pass, 99 and 300001 fail. 4500 lies 500 ms from
    // both the 4 and 5 second queues.
    struct {
        UINT32 millis;
        Mos_RC rc;
        MosTimerQ_ID q;
    } const cases[] = {
        {99, MOS_RC__PARAMETER_OUT_OF_RANGE, MOS_TIMER_QUEUE_ID__5SEC},
        {300001, MOS_RC__PARAMETER_OUT_OF_RANGE, MOS_TIMER_QUEUE_ID__5SEC},
        {4500, MOS_RC__SUCCESS, MOS_TIMER_QUEUE_ID__4SEC}, // a tie goes to the shorter queue
        {100, MOS_RC__SUCCESS, MOS_TIMER_QUEUE_ID__100MILLI},
        {300000, MOS_RC__SUCCESS, MOS_TIMER_QUEUE_ID__5MIN},
    };
    for (const auto &c : cases) {
        // Restores a known queue before each case, so a rejected value must still read back as
        // 5SEC and not as the previous case's result.
        net_.confParam.sendTimeout = MOS_TIMER_QUEUE_ID__5SEC;
        EXPECT_EQ(net_SetSendTimeoutInMilli(&net_, c.millis), c.rc) << c.millis;
        EXPECT_EQ(net_GetSendTimeoutQ(&net_), c.q) << c.millis;
    }
    EXPECT_EQ(net_SetSendTimeoutTimerQ(&net_, 10), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(net_SetSendTimeoutTimerQ(&net_, MOS_TIMER_QUEUE_ID__1SEC), MOS_RC__SUCCESS);
    EXPECT_EQ(net_GetSendTimeoutQ(&net_), MOS_TIMER_QUEUE_ID__1SEC);
}

// The instance and its paths look groups up in one table with one bound:
// a group filed before the start is the paths' target at once, with the
// instance's payload bound, and the id of the slot count is beyond both.
TEST_F(NetTest, GroupsAreFiledInOneTableWithOneBound)
{
    NetRecvGrpCallback cb{};
    cb.pAllocBufferFunc = [](void *, UINT32, PNetSmallIov, UINT32, Context, UINT32, void *) { return MOS_RC__ERROR; };
    cb.pFreeBufferFunc = [](void *, UINT32, PNetSmallIov) {};
    cb.pRecvNotifFunc = [](void *, PNetRpcData) { return MOS_RC__SUCCESS; };
    cb.pRecvRequestFunc = [](HNetCon, void *, PNetRpcData) {};
    cb.pRecvRpcResponseFunc = [](void *, PNetRpcMsg) {};
    cb.pSendAsyncDoneFunc = [](void *, PNetRpcMsg) {};
    // With four slots, 3 is the highest id that can be filed.
    PNetRecvGroup pLast = net_AllocRecvGroup(&net_, 3, &cb, MOS_UMT_CLASS__INVALID_ID);
    PNetConManger pMgr = net_GetConManager(&net_);
    EXPECT_EQ(net_GetRecvGroup(&net_, 3), pLast);
    // Compares addresses, so the manager must return the group's own target and not an equal copy.
    EXPECT_EQ(netConManager_GetRecvGroup(pMgr, 3), &pLast->target);
    EXPECT_EQ(pLast->target.maxDataLen, NET_RCV_TARGET__DEF_MAX_DATA_LEN);
    // Id 2 is within the bound but unfiled: it has a slot and no group. Ids 4 and 5 have neither.
    for (UINT32 grpId : {2u, 4u, 5u}) {
        EXPECT_EQ(net_GetRecvGroup(&net_, grpId), nullptr) << grpId;
        EXPECT_FALSE(netConManager_DoesRecvGroupIdExist(pMgr, grpId)) << grpId;
        EXPECT_EQ(net_GetRecvGroupSlot(&net_, grpId) == nullptr, grpId >= 4) << grpId;
    }
}

TEST_F(NetTest, SocketBufferSizesAreBoundedAndOnlyNonZeroOnesChange)
{
    net_.confParam.sendBufferInKb = 128;
    net_.confParam.recvBufferInKb = 128;
    // The generation is a UINT8, so the later check casts gen + 1 back: after 255 the expected
    // value is 0, not 256.
    UINT8 gen = net_.confGeneration;
    EXPECT_EQ(net_SetSocketBufferSize(&net_, 0, 0), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(net_SetSocketBufferSize(&net_, 32, 256), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(net_SetSocketBufferSize(&net_, 64, 131073), MOS_RC__PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(net_.confGeneration, gen);
    // Zero leaves that size alone: send stays 128 while receive becomes 256, and the generation
    // moves by one.
    EXPECT_EQ(net_SetSocketBufferSize(&net_, 0, 256), MOS_RC__SUCCESS);
    EXPECT_EQ(net_.confParam.sendBufferInKb, 128u);
    EXPECT_EQ(net_.confParam.recvBufferInKb, 256u);
    EXPECT_EQ(net_.confGeneration, (UINT8)(gen + 1));
}

TEST_F(NetTest, WhiteListIsOnWhileItHoldsAnAddress)
{
    PackedNetAddress one{};
    PackedNetAddress two{};
    ASSERT_EQ(packedNetAddress_BuildFromIpv4(&one, 0x0A000001), MOS_RC__SUCCESS);
    ASSERT_EQ(packedNetAddress_BuildFromIpv4(&two, 0x0A000002), MOS_RC__SUCCESS);
    EXPECT_FALSE(net_.whitelistEnabled);
    EXPECT_EQ(net_AddAddressToWhiteList(&net_, &one), MOS_RC__SUCCESS);
    EXPECT_TRUE(net_.whitelistEnabled);
    // A duplicate is refused and adds no second entry, which is why the single removal below is
    // enough to switch the list off.
    EXPECT_EQ(net_AddAddressToWhiteList(&net_, &one), MOS_RC__ALREADY_EXISTS);
    EXPECT_TRUE(net_IsAddressInWhiteList(&net_, &one));
    EXPECT_FALSE(net_IsAddressInWhiteList(&net_, &two));
    EXPECT_EQ(net_RmvAddressFromWhiteList(&net_, &two), MOS_RC__NOT_FOUND);
    EXPECT_EQ(net_RmvAddressFromWhiteList(&net_, &one), MOS_RC__SUCCESS);
    EXPECT_FALSE(net_.whitelistEnabled);
}

TEST_F(NetTest, BlockStateCallsTheToggleOnlyOnAChange)
{
    // The diagnostic counter isn't tied to this instance, so the test measures its growth from
    // here.
    UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_PAUSED_TOGGLE);
    net_SetBlockState(&net_, FALSE);
    EXPECT_EQ(toggles_G, 0);
    net_SetBlockState(&net_, TRUE);
    EXPECT_TRUE(net_IsPaused(&net_));
    // Repeating TRUE adds nothing: the four calls leave the count at 0, 1, 1 and 2.
    net_SetBlockState(&net_, TRUE);
    net_SetBlockState(&net_, FALSE);
    EXPECT_EQ(toggles_G, 2);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_PAUSED_TOGGLE), before + 2);
}

TEST_F(NetTest, IdentityIsDrawnAndRecvMessagesComeFromABoundedPool)
{
    EXPECT_NE(net_.myNetIdentifier.magicNumber, 0u);
    std::vector<PNetMsgRcv> taken;
    // An exhausted pool returns null, which ends the loop; the messages are kept so they can all
    // be given back before teardown.
    while (PNetMsgRcv pMsg = net_AllocMsgForRecv(&net_)) {
        taken.push_back(pMsg);
    }
    EXPECT_EQ(taken.size(), (size_t)NET_MIN_NUM_OF_RECV_MSGS);
    for (PNetMsgRcv pMsg : taken) {
        net_FreeRecvMsg(&net_, pMsg);
    }
}

} // namespace
