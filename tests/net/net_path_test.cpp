// Paths of the messaging layer against a raw peer on loopback sockets: the
// accepting side's handshake, the receive loop's dispatch and drops, the
// identity rule, the answer to a TLS request and the bounds an outside peer
// meets.
#include "net_path_env.h"
#include "net_raw_client.h"

#include "mos_version.h"

KAV_NET_TEST_ENV();
KAV_PATH_TEST_HASH_LAYER();

namespace {

using namespace pathtest;
using rawnet::get32;

constexpr UINT32 kVersion = 0x02030004;

class NetPathTest : public PathFixture {
protected:
    void SetUp() override { StartWith(Conf()); }

    // A raw peer that connected and sent its connection frame.
    void Handshake(rawnet::Client &c, uint64_t conId, uint32_t stamp = 11, uint32_t magic = 22,
                   uint32_t owner = NET_OWNER_TYPE__INI, const char *srcIp = nullptr)
    {
        ASSERT_TRUE(c.Connect("127.0.0.1", port, srcIp));
        ASSERT_TRUE(c.Send(rawnet::newCon(conId, owner, kVersion, stamp, magic)));
    }
};

TEST_F(NetPathTest, ConnectionFrameCreatesAConnectionAndAKeepAliveAnswersAtOnce)
{
    rawnet::Client c;
    Handshake(c, 0x0000000100000002ull, 11, 22, NET_OWNER_TYPE__RUD);
    rawnet::Lead ka;
    ASSERT_TRUE(c.RecvLead(&ka));
    EXPECT_EQ(get32(ka.data(), rawnet::kProp), 0x42890641u);
    EXPECT_EQ(get32(ka.data(), rawnet::kContext), 1u);
    EXPECT_EQ(get32(ka.data(), rawnet::kGrp), 1u);
    EXPECT_EQ(get32(ka.data(), rawnet::kMsgId), mosNumericVersion_G);
    EXPECT_EQ(get32(ka.data(), rawnet::kChan), pNet->myNetIdentifier.timeStamp);
    EXPECT_EQ(get32(ka.data(), rawnet::kInExt), pNet->myNetIdentifier.magicNumber);
    // The id was read low word first.
    ASSERT_TRUE(waitFor([&] { return events.con == 1; }));
    EXPECT_NE(netConManager_GetCon(Mgr(), 0x0000000100000002ull), NET_CON__INVALID_HCON);
    EXPECT_EQ(netConManager_GetCon(Mgr(), 0x0000000200000001ull), NET_CON__INVALID_HCON);
    EXPECT_EQ(events.version, 1);
    EXPECT_EQ(events.lastVersion, kVersion);
}

TEST_F(NetPathTest, ShortAndFullDataFramesAreDelivered)
{
    rawnet::Client c;
    Handshake(c, 0x51);
    ASSERT_TRUE(waitFor([&] { return events.con == 1; }));
    std::vector<uint8_t> small(40), big(5000);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = (uint8_t)(i * 7);
    }
    for (size_t i = 0; i < small.size(); i++) {
        small[i] = (uint8_t)(i + 1);
    }
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, small, true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2002, kGroup, 9, big, true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2003, kGroup, 0, big, false)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2004, kGroup, 0, {}, false)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 4; }));
    EXPECT_EQ(group.At(0).context, 2001u);
    EXPECT_EQ(group.At(0).data, small);
    EXPECT_EQ(group.At(1).msgType, (UINT32)SOCKET_HEADER_TYPE__SND_RCV);
    EXPECT_EQ(group.At(1).msgId, 9u);
    EXPECT_EQ(group.At(1).data, big);
    EXPECT_EQ(group.At(2).data, big);
    EXPECT_TRUE(group.At(3).data.empty());
}

TEST_F(NetPathTest, FirstFrameOtherThanConnectionFrameIsRefused)
{
    const UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER);
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1, 2, 3}, true)));
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER), before + 1);
    EXPECT_EQ(newConAsks, 0);
}

TEST_F(NetPathTest, InvalidLeadBlocksEndThePath)
{
    struct Case {
        const char *name;
        uint32_t prop, dataLen, inExt;
    };
    const Case cases[] = {
        {"version 0x40", 0x42890140, 0, 0},
        {"prefix 0x4288", 0x42880141, 0, 0},
        {"inline 101", 0x42890141, 200, 101},
        {"inline above dataLen", 0x42890141, 10, 20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rawnet::Client c;
        Handshake(c, 0x60);
        ASSERT_TRUE(waitFor([&] { return ConnectedPaths(0x60) == 1; }));
        rawnet::Lead b{};
        rawnet::put32(b.data(), rawnet::kProp, k.prop);
        rawnet::put32(b.data(), rawnet::kDataLen, k.dataLen);
        rawnet::put32(b.data(), rawnet::kGrp, kGroup);
        rawnet::put32(b.data(), rawnet::kInExt, k.inExt);
        ASSERT_TRUE(c.Send(b));
        EXPECT_TRUE(c.ClosedWithin(3000));
        ASSERT_TRUE(waitFor([&] { return ConnectedPaths(0x60) == 0; }));
    }
}

TEST_F(NetPathTest, RequestToMissingGroupIsDroppedAndTheNextFrameServed)
{
    rawnet::Client c;
    Handshake(c, 0x52);
    ASSERT_TRUE(waitFor([&] { return events.con == 1; }));
    const UINT32 dropped = mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS);
    std::vector<uint8_t> big(5000, 0xAB);
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2002, 9, 1, big, false)));
    // Reserved and unknown types are dropped too; keep-alive group requests silently.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x500, 2005, kGroup, 0, std::vector<uint8_t>(10, 1), true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2006, 1, 2, std::vector<uint8_t>(300, 1), false)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2003, kGroup, 0, {7, 8, 9}, true)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(group.At(0).context, 2003u);
    EXPECT_EQ(group.At(0).data, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS), dropped + 2);
    EXPECT_EQ(ConnectedPaths(0x52), 1u);
}

TEST_F(NetPathTest, BufferWaitGivesUpAfterAboutASecondAndTheNextFrameIsServed)
{
    rawnet::Client c;
    Handshake(c, 0x53);
    ASSERT_TRUE(waitFor([&] { return events.con == 1; }));
    group.bStarved = true;
    const UINT32 failed = mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(500, 1), false)));
    ASSERT_TRUE(waitFor([&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER) > failed + 1; }));
    group.bStarved = false;
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2002, kGroup, 0, {4, 5}, true)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 1; }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(group.At(0).context, 2002u);
    // The wait is bounded by allocRcvBufferWaitMillis (1000): not given up early.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(ConnectedPaths(0x53), 1u);
}

TEST_F(NetPathTest, TwoConnectionFramesWithOneIdGiveOneConnection)
{
    rawnet::Client a, b;
    Handshake(a, 0x54);
    Handshake(b, 0x54);
    ASSERT_TRUE(waitFor([&] { return ConnectedPaths(0x54) == 2; }));
    EXPECT_EQ(netConManager_NumOfCons(Mgr()), 1u);
    EXPECT_EQ(Portals(0x54), 1u);
    EXPECT_EQ(events.con, 1);
    EXPECT_EQ(events.verifyOk, 1);
}

TEST_F(NetPathTest, SecondPathWithAnotherIdentityIsRefusedWhileTheFirstStays)
{
    rawnet::Client a, b;
    Handshake(a, 0x55, 100, 200);
    ASSERT_TRUE(waitFor([&] { return ConnectedPaths(0x55) == 1; }));
    const UINT32 mismatch = mosDiagCounters_Get(MOS_DIAG_COUNTER__MESSAGE_PEER_ID_MISMATCH);
    Handshake(b, 0x55, 101, 200);
    EXPECT_TRUE(b.ClosedWithin(3000));
    EXPECT_EQ(events.verifyFail, 1);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__MESSAGE_PEER_ID_MISMATCH), mismatch + 1);
    // The first path still carries frames.
    ASSERT_TRUE(a.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(ConnectedPaths(0x55), 1u);
}

TEST_F(NetPathTest, RestartedPeerIsAcceptedOnceItsOldPathsAreGone)
{
    rawnet::Client old;
    Handshake(old, 0x56, 100, 200);
    ASSERT_TRUE(waitFor([&] { return events.con == 1; }));
    old.Close();
    ASSERT_TRUE(waitFor([&] { return events.discon == 1; }));
    rawnet::Client restarted;
    Handshake(restarted, 0x56, 300, 400);
    ASSERT_TRUE(waitFor([&] { return events.con == 2; }));
    ASSERT_TRUE(restarted.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(events.verifyFail, 0);
    EXPECT_EQ(netConManager_NumOfCons(Mgr()), 1u);
}

TEST_F(NetPathTest, KeepAliveOfAValidatedPathIsNotComparedAgain)
{
    // The identity is compared while a path's own is unknown; once validated
    // a path's keep-alives pass whatever they carry.
    rawnet::Client a;
    Handshake(a, 0x57, 100, 200);
    ASSERT_TRUE(waitFor([&] { return ConnectedPaths(0x57) == 1; }));
    ASSERT_TRUE(a.Send(rawnet::keepAlive(kVersion, 100, 200)));
    ASSERT_TRUE(a.Send(rawnet::keepAlive(kVersion, 555, 666)));
    ASSERT_TRUE(a.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(waitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(ConnectedPaths(0x57), 1u);
}

TEST_F(NetPathTest, TlsRequestIsAnsweredWith432AndTheSocketCloses)
{
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::sslRequest()));
    rawnet::Lead rsp;
    ASSERT_TRUE(c.RecvLead(&rsp));
    EXPECT_EQ(get32(rsp.data(), rawnet::kProp), 0x42890841u);
    EXPECT_EQ(get32(rsp.data(), rawnet::kMsgId), 0x700u);
    EXPECT_EQ(get32(rsp.data(), rawnet::kChan), 432u);
    for (size_t off : {rawnet::kDataLen, rawnet::kContext, rawnet::kGrp, rawnet::kInExt}) {
        EXPECT_EQ(get32(rsp.data(), off), 0u) << off;
    }
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(newConAsks, 0);
}

TEST_F(NetPathTest, SecondSourceAddressOpensASecondPortalAndANinthIsRefused)
{
    std::vector<std::unique_ptr<rawnet::Client>> peers;
    for (int i = 1; i <= 8; i++) {
        peers.push_back(std::make_unique<rawnet::Client>());
        const std::string src = "127.0.0." + std::to_string(i);
        Handshake(*peers.back(), 0x58, 100, 200, NET_OWNER_TYPE__INI, src.c_str());
        ASSERT_TRUE(waitFor([&] { return Portals(0x58) == (UINT32)i; })) << src;
    }
    rawnet::Client ninth;
    Handshake(ninth, 0x58, 100, 200, NET_OWNER_TYPE__INI, "127.0.0.9");
    EXPECT_TRUE(ninth.ClosedWithin(3000));
    EXPECT_EQ(Portals(0x58), 8u);
    EXPECT_EQ(ConnectedPaths(0x58), 8u);
}

} // namespace
