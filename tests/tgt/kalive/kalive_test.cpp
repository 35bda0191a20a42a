// The keep-alive lease on a hand-driven tick source (one tick a
// millisecond): when it holds, what moves it, and which echoes are dropped.
#include "kalive/kalive.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net_msg_types.h"
#include "support/fake_ticks_scope.h"

namespace {

constexpr UINT64 kTgtId = 0x1234;
constexpr UINT32 kRunId = 77;
constexpr UINT32 kLeaseMs = 3000;

class KaliveTest : public testing::Test {
protected:
    void SetUp() override { kalive_Init(&alive, nullptr); }
    void TearDown() override { kalive_Destroy(&alive); }

    Mos_RC echo(MosTicks_Cnt sentAt, UINT64 tgtId = kTgtId, UINT32 runId = kRunId,
                UINT32 type = TGT_MSG_TYPE__KEEP_ALIVE_RSP, UINT32 len = sizeof(RudTgtNot_KeepAlive))
    {
        RudTgtNot_KeepAlive rec = {(UINT64)sentAt, tgtId, runId};
        return kalive_RecvEcho(&alive, type, &rec, len, kRunId);
    }

    KavFakeTicks ticks;
    Kalive alive;
};

TEST_F(KaliveTest, BlockedUntilStartedThenLapsesALeaseAfterTheLastEchoedSend)
{
    EXPECT_TRUE(kalive_IsBlocked(&alive));
    kalive_Start(&alive, kTgtId, kLeaseMs);
    EXPECT_FALSE(kalive_IsBlocked(&alive));

    KavFakeTicks::advanceMs(1000);
    const MosTicks_Cnt sent = KavFakeTicks::get();
    KavFakeTicks::advanceMs(2500); // the echo arrives late: the lease still counts from the send
    EXPECT_EQ(echo(sent), MOS_RC__SUCCESS);
    KavFakeTicks::set(sent + kLeaseMs - 1);
    EXPECT_FALSE(kalive_IsBlocked(&alive));
    KavFakeTicks::set(sent + kLeaseMs);
    EXPECT_TRUE(kalive_IsBlocked(&alive));
    EXPECT_EQ(alive.numOfGoodMsg, 1u);
}

TEST_F(KaliveTest, EchoOfAnOlderKeepAliveCountsButNeverMovesTheLeaseBack)
{
    kalive_Start(&alive, kTgtId, kLeaseMs);
    const MosTicks_Cnt start = KavFakeTicks::get();
    KavFakeTicks::advanceMs(2500);
    EXPECT_EQ(echo(start + 2000), MOS_RC__SUCCESS);
    EXPECT_EQ(echo(start + 1000), MOS_RC__SUCCESS);
    EXPECT_EQ(alive.numOfRcvMsg, 2u);
    EXPECT_EQ(alive.numOfGoodMsg, 1u);
    EXPECT_EQ(alive.lastGoodTime, start + 2000);
    KavFakeTicks::set(start + 2000 + kLeaseMs - 1);
    EXPECT_FALSE(kalive_IsBlocked(&alive));
}

// An echo can only carry the send time of a keep-alive already sent: one
// dated after now would hold the lease until that time.
TEST_F(KaliveTest, EchoDatedLaterThanNowIsDroppedAndTheLeaseLapsesOnTime)
{
    kalive_Start(&alive, kTgtId, kLeaseMs);
    const MosTicks_Cnt sent = KavFakeTicks::get();
    KavFakeTicks::advanceMs(100);
    EXPECT_EQ(echo(sent), MOS_RC__SUCCESS);
    for (const MosTicks_Cnt future : {KavFakeTicks::get() + 1, KavFakeTicks::get() + 3600 * 1000}) {
        EXPECT_EQ(echo(future), MOS_RC__INVALID);
    }
    EXPECT_EQ(alive.lastGoodTime, sent);
    EXPECT_EQ(echo(KavFakeTicks::get()), MOS_RC__SUCCESS) << "an echo of a keep-alive sent just now counts";
    const MosTicks_Cnt lastGood = KavFakeTicks::get();
    KavFakeTicks::set(lastGood + kLeaseMs - 1);
    EXPECT_FALSE(kalive_IsBlocked(&alive));
    KavFakeTicks::set(lastGood + kLeaseMs);
    EXPECT_TRUE(kalive_IsBlocked(&alive));
}

// Echoes that must not keep the lease alive: none of them counts.
TEST_F(KaliveTest, StaleForeignAndMalformedEchoesAreDropped)
{
    kalive_Start(&alive, kTgtId, kLeaseMs);
    const MosTicks_Cnt later = KavFakeTicks::get() + 2000;
    struct Case {
        const char *pName;
        UINT64 tgtId;
        UINT32 runId, type, len;
        Mos_RC rc;
    } cases[] = {
        {"previous process's run id", kTgtId, kRunId + 1, TGT_MSG_TYPE__KEEP_ALIVE_RSP, 20, MOS_RC__ABORTED},
        {"another server's id", kTgtId + 1, kRunId, TGT_MSG_TYPE__KEEP_ALIVE_RSP, 20, MOS_RC__INVALID},
        {"another message type", kTgtId, kRunId, RUD_MSG_TYPE__KEEP_ALIVE, 20, MOS_RC__INVALID},
        {"shorter than the record", kTgtId, kRunId, TGT_MSG_TYPE__KEEP_ALIVE_RSP, 19, MOS_RC__INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(echo(later, c.tgtId, c.runId, c.type, c.len), c.rc);
    }
    EXPECT_EQ(kalive_RecvEcho(&alive, TGT_MSG_TYPE__KEEP_ALIVE_RSP, nullptr, 20, kRunId), MOS_RC__INVALID);
    EXPECT_EQ(alive.numOfRcvMsg, 0u);
    KavFakeTicks::advanceMs(kLeaseMs);
    EXPECT_TRUE(kalive_IsBlocked(&alive));
}

TEST_F(KaliveTest, PauseBlocksAtOnceAndALaterUpdateRestartsTheLease)
{
    kalive_Start(&alive, kTgtId, kLeaseMs);
    kalive_Pause(&alive, TRUE);
    EXPECT_TRUE(kalive_IsBlocked(&alive));
    EXPECT_EQ(echo(KavFakeTicks::get() + 10), MOS_RC__ABORTED); // arriving while stopped: stale

    KavFakeTicks::advanceMs(10 * kLeaseMs);
    kalive_Update(&alive, kTgtId + 1, kLeaseMs);
    EXPECT_FALSE(kalive_IsBlocked(&alive));
    EXPECT_EQ(alive.myTgtId, kTgtId + 1);
    // While running, an update changes the id and the lease length only.
    KavFakeTicks::advanceMs(kLeaseMs - 1);
    kalive_Update(&alive, kTgtId + 1, kLeaseMs);
    KavFakeTicks::advanceMs(1);
    EXPECT_TRUE(kalive_IsBlocked(&alive));
}

} // namespace
