/*
 * Exercises a set of failure counters that has one counter per peer address and a default one for
 * failures that match no address. The fixture starts the object layer and then the oscillation
 * counter layer, creates the set through Create and destroys it before those layers. Tests feed in
 * failures and read them back either as raw short-window weights or as the records a reader of
 * changed counters would get. Replacing addresses, resetting and changing parameters are checked
 * by what these two views show afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "mos_net_osc_counters.h"
#include "support/fake_ticks_scope.h"

namespace {

NetAddress Ip(const char *pText, Port port = 7072)
{
    NetAddress addr;
    if (strchr(pText, ':') != nullptr) {
        IPV6 ip;
        EXPECT_EQ(inet_pton(AF_INET6, pText, &ip), 1);
        netAddress_BuildFromIpv6(&addr, &ip, port);
    } else {
        IPV4 ip;
        EXPECT_EQ(inet_pton(AF_INET, pText, &ip), 1);
        netAddress_BuildFromIpv4(&addr, ip, port);
    }
    return addr;
}

// Every window oscillates at the first failure.
const MosOscCnt_CounterParams kParams = {{{60, 1}, {3600, 1}, {86400, 1}}};

class NetOscCountersTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        // The counters belong to the oscillation counter layer's world, so the set goes before the
        // layer does.
        mosNetOscCounters_Destroy(&set_);
        mosOscCntLayer_Destroy();
        mosObjLayer_Destroy();
    }

    // A failed ASSERT in here leaves only this helper; the calling test would carry on.
    void Create(std::vector<NetAddress> addrs)
    {
        ASSERT_EQ(mosNetOscCounters_Create(&set_, MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_FAILURES, &kParams, 0x77,
                                           addrs.data(), (UINT32)addrs.size()),
                  MOS_RC__SUCCESS);
    }

    // Short-window weight of each address counter, then of the default one.
    std::vector<UINT32> Weights()
    {
        std::vector<UINT32> weights;
        for (UINT32 i = 0; i < set_.numNetAddresses; i++) {
            weights.push_back(set_.oscCounters[i].windows[0].totalWeight);
        }
        // The default counter has a fixed index of its own, not the one after the last address, so
        // the result always has numNetAddresses + 1 entries.
        weights.push_back(set_.oscCounters[set_.defaultCntIndex].windows[0].totalWeight);
        return weights;
    }

    std::vector<MosOscCnt_QueryCounter> Changed(UINT32 room, Mos_RC expectedRc)
    {
        std::vector<MosOscCnt_QueryCounter> records(room + 1);
        // Preset to a value above any room used here, so a call that leaves it unwritten fails the
        // check against room.
        UINT32 num = 0xFFFF;
        EXPECT_EQ(mosNetOscCounters_GetChangedCounters(&set_, 0, records.data(), room, &num), expectedRc);
        EXPECT_LE(num, room);
        records.resize(num);
        return records;
    }

    KavFakeTicks ticks_;
    // Zeroed so that TearDown does not hand indeterminate values to Destroy when a test stops
    // before Create.
    MosNetOscCounters set_ = {};
};

TEST_F(NetOscCountersTest, FailureCountsOnTheFirstSimilarAddressElseOnTheDefault)
{
    Create({Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("fe80::5")});
    NetAddress mapped = Ip("::ffff:10.0.0.2", 9999);
    NetAddress otherPort = Ip("fe80::5", 1);
    NetAddress unknown = Ip("10.0.0.3");
    mosNetOscCounters_FailureOccurence(&set_, &mapped, 1);
    mosNetOscCounters_FailureOccurence(&set_, &otherPort, 2);
    mosNetOscCounters_FailureOccurence(&set_, &unknown, 4);
    mosNetOscCounters_FailureOccurence(&set_, nullptr, 8);
    EXPECT_EQ(Weights(), (std::vector<UINT32>{0, 1, 2, 12}));
}

TEST_F(NetOscCountersTest, CountersDescribeTheirPeer)
{
    Create({Ip("10.0.0.1")});
    // Called after creation, so it has to update descriptors that already exist, the default one
    // included.
    mosNetOscCounters_SetRemoteObjId(&set_, 0xABC);
    mosNetOscCounters_FailureOccurence(&set_, nullptr, 1);
    const MosOscCnt_Counter &def = set_.oscCounters[MOS_NET_OSC_CNT__DEFAULT_CNT_INDEX];
    EXPECT_EQ(def.desc.type, MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_FAILURES);
    EXPECT_EQ(def.desc.descriptorSize, 32u);
    // The default counter stands for no particular peer, so its descriptor carries an empty
    // address.
    EXPECT_EQ(def.desc.OSCDesc.netDesc.addr.type, NET_ADDRESS_TYPE__NONE);
    EXPECT_EQ(def.desc.OSCDesc.netDesc.remoteObjId, 0xABCu);
    NetAddress first = Ip("10.0.0.1");
    EXPECT_TRUE(netAddress_IsSimilar(&set_.oscCounters[0].desc.OSCDesc.netDesc.addr, &first));
    EXPECT_EQ(set_.oscCounters[0].desc.OSCDesc.netDesc.remoteObjId, 0xABCu);
}

TEST_F(NetOscCountersTest, NewAddressListKeepsCountersOfSimilarPositionsOnly)
{
    Create({Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3")});
    for (const char *pIp : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        NetAddress addr = Ip(pIp);
        mosNetOscCounters_FailureOccurence(&set_, &addr, 1);
    }
    // Position 0 stays (another port), 1 changes, 2 goes away.
    std::vector<NetAddress> next = {Ip("10.0.0.1", 1), Ip("10.0.0.9")};
    ASSERT_EQ(mosNetOscCounters_SetNetAddresses(&set_, &kParams, next.data(), (UINT32)next.size()),
              MOS_RC__SUCCESS);
    EXPECT_EQ(set_.numNetAddresses, 2u);
    // Position 0 is the same host and keeps its 1, position 1 starts again at 0 for the new host,
    // and the last entry is the untouched default.
    EXPECT_EQ(Weights(), (std::vector<UINT32>{1, 0, 0}));
    NetAddress gone = Ip("10.0.0.3");
    // The host that left the list no longer has a counter, so its failure goes to the default.
    mosNetOscCounters_FailureOccurence(&set_, &gone, 1);
    EXPECT_EQ(Weights(), (std::vector<UINT32>{1, 0, 1}));

    // Growing again creates counters for the new positions.
    std::vector<NetAddress> grown = {Ip("10.0.0.1"), Ip("10.0.0.9"), Ip("10.0.0.10")};
    ASSERT_EQ(mosNetOscCounters_SetNetAddresses(&set_, &kParams, grown.data(), (UINT32)grown.size()),
              MOS_RC__SUCCESS);
    NetAddress added = Ip("10.0.0.10");
    mosNetOscCounters_FailureOccurence(&set_, &added, 1);
    EXPECT_EQ(Weights(), (std::vector<UINT32>{1, 0, 1, 1}));
}

TEST_F(NetOscCountersTest, AtMostSixteenAddressesAreKept)
{
    std::vector<NetAddress> addrs;
    for (int i = 1; i <= 17; i++) {
        addrs.push_back(Ip(("10.0.1." + std::to_string(i)).c_str()));
    }
    // A list that is too long is accepted and cut, not refused: Create still expects success for
    // 17 addresses.
    Create(addrs);
    EXPECT_EQ(set_.numNetAddresses, 16u);
    mosNetOscCounters_FailureOccurence(&set_, &addrs[16], 1);
    EXPECT_EQ(Weights().back(), 1u) << "the 17th address counts on the default counter";
}

TEST_F(NetOscCountersTest, ChangedCountersAreCopiedInOrderUpToTheRoomGiven)
{
    Create({Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3")});
    NetAddress a1 = Ip("10.0.0.1");
    NetAddress a3 = Ip("10.0.0.3");
    // Reported for the third address before the first, to show that the records follow address
    // order and not the order of the failures.
    mosNetOscCounters_FailureOccurence(&set_, &a3, 1);
    mosNetOscCounters_FailureOccurence(&set_, &a1, 1);
    mosNetOscCounters_FailureOccurence(&set_, nullptr, 1);

    std::vector<MosOscCnt_QueryCounter> records = Changed(4, MOS_RC__SUCCESS);
    ASSERT_EQ(records.size(), 2u) << "the default counter is never reported";
    NetAddress first = records[0].desc.OSCDesc.netDesc.addr;
    NetAddress second = records[1].desc.OSCDesc.netDesc.addr;
    EXPECT_TRUE(netAddress_IsSimilar(&first, &a1));
    EXPECT_TRUE(netAddress_IsSimilar(&second, &a3));

    // The earlier read did not use the two records up. With room for one, one is copied and the
    // return code tells the reader that more was left.
    EXPECT_EQ(Changed(1, MOS_RC__BUF_TOO_SMALL).size(), 1u);
}

// A reset report that finds no room must still reach the next reader.
TEST_F(NetOscCountersTest, ResetReportLeftOutForLackOfRoomIsKept)
{
    Create({Ip("10.0.0.1"), Ip("10.0.0.2")});
    NetAddress a1 = Ip("10.0.0.1");
    NetAddress a2 = Ip("10.0.0.2");
    mosNetOscCounters_FailureOccurence(&set_, &a1, 1);
    mosNetOscCounters_FailureOccurence(&set_, &a2, 1);
    mosNetOscCounters_Reset(&set_);

    EXPECT_EQ(Changed(1, MOS_RC__BUF_TOO_SMALL).size(), 1u);
    std::vector<MosOscCnt_QueryCounter> rest = Changed(1, MOS_RC__SUCCESS);
    ASSERT_EQ(rest.size(), 1u);
    NetAddress reported = rest[0].desc.OSCDesc.netDesc.addr;
    EXPECT_TRUE(netAddress_IsSimilar(&reported, &a2));
    EXPECT_TRUE(Changed(1, MOS_RC__SUCCESS).empty());
}

TEST_F(NetOscCountersTest, RefusedParametersChangeNothing)
{
    Create({Ip("10.0.0.1")});
    // Only the third window is out of range (100000, where 86400 is accepted below), yet the whole
    // set of parameters is refused.
    const MosOscCnt_CounterParams tooLong = {{{30, 5}, {3600, 5}, {100000, 5}}};
    EXPECT_EQ(mosNetOscCounters_SetParameters(&set_, &tooLong), MOS_RC__PARAMETER_OUT_OF_RANGE);
    // Still the threshold from kParams, so the valid first window was not applied either.
    EXPECT_EQ(set_.oscCounters[0].windows[0].threshold, 1u);
    std::vector<NetAddress> next = {Ip("10.0.0.2")};
    // The parameters are refused before the address list is touched, as the kept address shows.
    EXPECT_EQ(mosNetOscCounters_SetNetAddresses(&set_, &tooLong, next.data(), 1), MOS_RC__PARAMETER_OUT_OF_RANGE);
    NetAddress kept = Ip("10.0.0.1");
    EXPECT_TRUE(netAddress_IsSimilar(&set_.netAddresses[0], &kept));

    const MosOscCnt_CounterParams accepted = {{{30, 5}, {3600, 5}, {86400, 5}}};
    EXPECT_EQ(mosNetOscCounters_SetParameters(&set_, &accepted), MOS_RC__SUCCESS);
    EXPECT_EQ(set_.oscCounters[0].windows[0].threshold, 5u);
    // New parameters reach the default counter as well as the address counters.
    EXPECT_EQ(set_.oscCounters[MOS_NET_OSC_CNT__DEFAULT_CNT_INDEX].windows[0].threshold, 5u);
}

TEST(NetOscCountersCreateTest, UnknownTypeLeavesNothingCreated)
{
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
    // Deliberately not initialised: a refused Create has to set the address count to 0 itself, and
    // the set must still be fit for Destroy.
    MosNetOscCounters set;
    NetAddress addr = Ip("10.0.0.1");
    EXPECT_EQ(mosNetOscCounters_Create(&set, MOS_OSC_CNT_TYPE__INVALID, &kParams, 1, &addr, 1), MOS_RC__INVALID);
    EXPECT_EQ(set.numNetAddresses, 0u);
    mosNetOscCounters_Destroy(&set);
    mosOscCntLayer_Destroy();
    mosObjLayer_Destroy();
}

} // namespace
