// Channels: epochs of the messages from one peer, checked by the receive
// workers (uthreads, since the checks take uthread reader-writer locks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mos_diag_counters.h"
#include "net/net_channel.h"
#include "net_test_wire.h"
#include "support/umt_sync_env.h"

// Drives one channel of a channel manager through its receive and send numbers, its connection
// handle and its references. The fixture gives each of its tests a fresh manager with a channel
// for kPeer, and message checks run inside uthreads. A check that accepts a message keeps the
// current epoch busy until netChannel_Done, so the two calls must pair up. References pair up as
// well, since the teardown expects an empty manager.
KAV_UMT_TEST_ENV(4);
KAV_NET_HASH_ENV();

namespace {

constexpr ObjectId kPeer = 0x77;
constexpr HNetCon kCon = 5;

struct SerialCase {
    UINT32 a;
    UINT32 b;
    BOOL bNewer;
};

TEST(NetChannelSerial, ComparesAcrossTheWrap)
{
    // The comparison works on the distance modulo 2^32: 5 - 0xFFFFFFF0 gives 21, a short step
    // forward, so 5 is newer. At a distance of exactly 0x80000000 both directions are equally
    // long, and the smaller value counts as newer.
    const SerialCase cases[] = {
        {2, 1, TRUE},
        {1, 2, FALSE},
        {7, 7, FALSE},
        {5, 0xFFFFFFF0u, TRUE},          // 16 below the wrap, then 5: newer
        {0xFFFFFFE0u, 0xFFFFFFF0u, FALSE}, // 32 below the wrap: older
        {0x7FFFFFFFu, 0, TRUE},          // the farthest newer number
        {0x80000000u, 0, FALSE},         // half the ring: only the smaller-is-newer side
        {0, 0x80000000u, TRUE},
    };
    for (const SerialCase &c : cases) {
        EXPECT_EQ(MOS_IS_FIRST_BIGGER_32(c.a, c.b), c.bNewer) << c.a << " vs " << c.b;
    }
}

class NetChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        netChannelManager_Init(&mng_);
        pChan_ = netChannelManager_AddOrGet(&mng_, kPeer, kCon, FALSE);
    }
    void TearDown() override
    {
        // Gives back the reference taken in SetUp. The count reaches 0 only if the test has
        // dropped every further reference it took.
        netChannelManager_Free(&mng_, kPeer);
        EXPECT_EQ(netChannelManager_Count(&mng_), 0u);
        netChannelManager_Destroy(&mng_);
    }

    // Validates in a uthread and, when accepted, ends the message at once.
    BOOL check(UINT32 num, HNetCon hCon, UINT32 syncStamp)
    {
        BOOL bAccepted = FALSE;
        kavUmt_Run([&] {
            bAccepted = netChannel_ValidateChanNum(pChan_, num, hCon, syncStamp);
            // Only an accepted message is ended; a refused one holds nothing that Done could give
            // back.
            if (bAccepted) {
                netChannel_Done(pChan_, &mng_);
            }
        });
        return bAccepted;
    }

    void setRecvNum(UINT32 num)
    {
        kavUmt_Run([&] { netChannel_ChangeChanNum(pChan_, num, FALSE); });
    }

    NetChannelManger mng_;
    PNetChannel pChan_ = nullptr;
};

TEST_F(NetChannelTest, NewerNumberAcrossTheWrapIsAdoptedAndAnOlderOneRefused)
{
    // Numbers only move forward, less than half the ring at a time.
    setRecvNum(0x7FFFFFF0u);
    // Each of these two steps is 0x40000000. A single jump from 0 to 0xFFFFFFF0 would read as 16
    // backwards.
    setRecvNum(0xBFFFFFF0u);
    setRecvNum(0xFFFFFFF0u);
    ASSERT_EQ(netChannel_GetRecvNum(pChan_), 0xFFFFFFF0u);
    EXPECT_TRUE(check(5, kCon, 0));
    EXPECT_EQ(netChannel_GetRecvNum(pChan_), 5u);
    UINT32 refusedBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_CHAN_REJECTED_MSG);
    // 0xFFFFFFE0 lies 37 behind 5, so it is refused and counted.
    EXPECT_FALSE(check(0xFFFFFFE0u, kCon, 0));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_CHAN_REJECTED_MSG), refusedBefore + 1);
    EXPECT_EQ(netChannel_GetRecvNum(pChan_), 5u);
}

TEST_F(NetChannelTest, MessageOfAReplacedConnectionIsRefusedWithoutCounting)
{
    // The same peer under a new handle gets the same channel, now tied to kCon + 1. Number 0 is
    // then refused or accepted by the handle alone.
    PNetChannel pSame = netChannelManager_AddOrGet(&mng_, kPeer, kCon + 1, FALSE);
    ASSERT_EQ(pSame, pChan_);
    UINT32 refusedBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_CHAN_REJECTED_MSG);
    EXPECT_FALSE(check(0, kCon, 0));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_CHAN_REJECTED_MSG), refusedBefore);
    EXPECT_TRUE(check(0, kCon + 1, 0));
    netChannel_DecRef(pSame, &mng_);
}

TEST_F(NetChannelTest, MessageTakenInBeforeAResyncIsRefusedAfterIt)
{
    setRecvNum(7);
    UINT32 stampBefore = netChannel_GetSyncNum(pChan_);
    EXPECT_TRUE(check(0, kCon, stampBefore)); // the peer resynchronises
    EXPECT_EQ(netChannel_GetRecvNum(pChan_), 0u);
    // The resync moves the stamp on by one. By number alone 7 would pass as newer than 0, so only
    // its old stamp gets it refused.
    EXPECT_EQ(netChannel_GetSyncNum(pChan_), stampBefore + 1);
    // Numbered in the old epoch and stamped before the resync.
    EXPECT_FALSE(check(7, kCon, stampBefore));
    // The peer's first number after the resync, stamped after it.
    EXPECT_TRUE(check(1, kCon, stampBefore + 1));
    EXPECT_EQ(netChannel_GetRecvNum(pChan_), 1u);
}

TEST_F(NetChannelTest, SendNumberTakesZeroAlwaysAndNeverAnOlderOne)
{
    netChannel_UpdateSendId(pChan_, 10);
    netChannel_UpdateSendId(pChan_, 9);
    EXPECT_EQ(netChannel_GetSendNum(pChan_), 10u);
    netChannel_UpdateSendId(pChan_, 0);
    EXPECT_EQ(netChannel_GetSendNum(pChan_), 0u);

    // 3 is behind the 4 in data and changes nothing; 6 is ahead and reaches both data and the
    // peer's channel.
    NetConChannelData data{kPeer, 4, 0};
    netChannelManager_UpdateSendId(&mng_, &data, 3);
    EXPECT_EQ(data.sendChannelNum, 4u);
    netChannelManager_UpdateSendId(&mng_, &data, 6);
    EXPECT_EQ(data.sendChannelNum, 6u);
    EXPECT_EQ(netChannel_GetSendNum(pChan_), 6u);
}

TEST_F(NetChannelTest, ClientReconnectStartsBothNumbersAgain)
{
    netChannel_UpdateSendId(pChan_, 4);
    setRecvNum(9);
    // TRUE asks for the restart: the 4 and the 9 set above both return to 0.
    PNetChannel pSame = netChannelManager_AddOrGet(&mng_, kPeer, kCon + 1, TRUE);
    EXPECT_EQ(netChannel_GetSendNum(pSame), 0u);
    EXPECT_EQ(netChannel_GetRecvNum(pSame), 0u);
    netChannel_DecRef(pSame, &mng_);
}

// The new epoch waits for every message of the old one.
TEST_F(NetChannelTest, NewerNumberWaitsUntilTheCurrentEpochIsDone)
{
    setRecvNum(1);
    std::atomic<bool> bNewerAccepted{false};
    std::atomic<bool> bFirstDone{false};
    std::atomic<bool> bHolding{false};
    std::atomic<bool> bRelease{false};
    HNetCon hCon = kCon;
    HMosUmt_UThread hFirst = kavUmt_Spawn([&] {
        ASSERT_TRUE(netChannel_ValidateChanNum(pChan_, 1, hCon, 0));
        bHolding = true;
        while (!bRelease) {
            mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
        }
        // Set before Done, because Done can let the second uthread through at once, and that one
        // checks this flag.
        bFirstDone = true;
        netChannel_Done(pChan_, &mng_);
    });
    // The second uthread may start only once number 1 is held; otherwise 2 could be adopted first
    // and 1 refused as older.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return bHolding.load(); }));
    HMosUmt_UThread hSecond = kavUmt_Spawn([&] {
        EXPECT_TRUE(netChannel_ValidateChanNum(pChan_, 2, hCon, 0));
        EXPECT_TRUE(bFirstDone.load());
        bNewerAccepted = true;
        netChannel_Done(pChan_, &mng_);
    });
    // Gives the second uthread time to reach its wait while the first still holds the epoch.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bNewerAccepted.load());
    bRelease = true;
    kavUmt_Join(hFirst);
    kavUmt_Join(hSecond);
    EXPECT_TRUE(bNewerAccepted.load());
    EXPECT_EQ(netChannel_GetRecvNum(pChan_), 2u);
}

TEST_F(NetChannelTest, ChannelOutlivesItsConnectionWhileAMessageHoldsIt)
{
    PNetChannel pHeld = netChannelManager_AddOrGet(&mng_, kPeer + 1, kCon, FALSE);
    netChannel_IncRef(pHeld); // a received notification kept by the application
    netChannelManager_Free(&mng_, kPeer + 1); // the connection is destroyed
    PNetChannel pFound = nullptr;
    // GetUnlocked expects the caller to hold this lock. It adds no reference, so the one DecRef
    // below is enough to remove the channel.
    mosFastlock_Acquire(&mng_.fastLock);
    EXPECT_TRUE(netChannelManager_GetUnlocked(&mng_, kPeer + 1, &pFound));
    mosFastlock_Release(&mng_.fastLock);
    EXPECT_EQ(pFound, pHeld);
    netChannel_DecRef(pHeld, &mng_); // the application frees it
    // The channel left is the fixture's own, for kPeer.
    EXPECT_EQ(netChannelManager_Count(&mng_), 1u);
}

} // namespace
