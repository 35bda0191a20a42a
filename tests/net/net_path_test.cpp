// Paths of the messaging layer against a raw peer on loopback sockets: the
// accepting side's handshake, the receive loop's dispatch and drops, the
// identity rule, the answer to a TLS request and the bounds an outside peer
// meets.
#include <algorithm>
#include <memory>
#include <vector>

#include "net_path_env.h"
#include "net_raw_client.h"

#include "mos_version.h"
#include "probo/probo_exports.h"
#include "support/runtime_layers.h"

KAV_NET_TEST_ENV();
// Stays after the messaging environment: the hash object type and the bandwidth counters are set
// up on top of the messaging layers, and Google Test tears environments down in reverse order.
KAV_PATH_TEST_HASH_LAYER();

namespace {

using namespace pathtest;
using rawnet::get32;

// The version that the raw peers announce. The tests expect it back through onVersion, while
// keep-alives sent by the layer carry mosNumericVersion_G.
constexpr UINT32 kVersion = 0x02030004;

class NetPathTest : public PathFixture {
protected:
    // If the listener gets no port, StartWith records a fatal failure and Google Test skips the
    // test body, but TearDown still runs.
    void SetUp() override { StartWith(Conf()); }

    // A raw peer that connected and sent its connection frame.
    void Handshake(rawnet::Client &c, uint64_t conId, uint32_t stamp = 11, uint32_t magic = 22,
                   uint32_t owner = NET_OWNER_TYPE__INI, const char *srcIp = nullptr)
    {
        // Returns once the frame is written to the socket, not once the server has handled it, so
        // callers wait on an event or on ConnectedPaths before they rely on the connection. A
        // failed ASSERT here ends only this helper; the calling test goes on with its next line.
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
    // A keep-alive carries the sender's identity in words that data frames use otherwise: the time
    // stamp in the channel slot and the magic number in the inline length slot.
    EXPECT_EQ(get32(ka.data(), rawnet::kChan), pNet->myNetIdentifier.timeStamp);
    EXPECT_EQ(get32(ka.data(), rawnet::kInExt), pNet->myNetIdentifier.magicNumber);
    // The id was read low word first.
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    EXPECT_NE(netConManager_GetCon(Mgr(), 0x0000000100000002ull), NET_CON__INVALID_HCON);
    EXPECT_EQ(netConManager_GetCon(Mgr(), 0x0000000200000001ull), NET_CON__INVALID_HCON);
    EXPECT_EQ(events.version, 1);
    EXPECT_EQ(events.lastVersion, kVersion);
}

// Requests and notifications beyond the received-message records wait on
// their path, which stays up, and go on in order as records come back.
class NetPathRecordTest : public NetPathTest {
protected:
    void SetUp() override
    {
        NetConfParam conf = Conf();
        // Two records in all. Because the group keeps each record it is handed, the first two
        // frames use them up and the third has to wait.
        conf.maxRcvMsg = 2;
        StartWith(conf);
        group.bKeepRecords = true;
    }
};

TEST_F(NetPathRecordTest, FramesBeyondTheRecordsWaitUntilOneIsFreed)
{
    rawnet::Client c;
    Handshake(c, 0x52);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    for (uint32_t i = 0; i < 5; i++) {
        // Even frames are requests (0x200) and odd ones notifications (0x100), so both kinds are
        // seen to wait. The contexts run from 3000 to 3004 and later prove the order.
        ASSERT_TRUE(c.Send(rawnet::dataFrame(i % 2 == 0 ? 0x200 : 0x100, 3000 + i, kGroup, i, {1, 2, 3}, true)));
    }
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 2; }));
    // The wait above ends as soon as two frames are in; this pause gives a wrongly delivered third
    // one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(group.Count(), 2u);
    EXPECT_EQ(group.allocAsks.load(), 2) << "buffers are asked for only once a record is held";
    // Each round frees the oldest record, which lets exactly one more frame through, and that
    // frame's record is kept in turn. Freeing the record of 3000 delivers 3002, freeing that of
    // 3001 delivers 3003, and so on, so two records are held throughout.
    for (size_t delivered = 3; delivered <= 5; delivered++) {
        group.FreeKept(pNet);
        ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == delivered; }));
        EXPECT_EQ(group.At(delivered - 1).context, 3000u + (UINT32)delivered - 1);
    }
    EXPECT_EQ(events.discon, 0);
    c.Close();
    // The records of 3003 and 3004 are still held and must go back before TearDown destroys the
    // instance.
    group.FreeKept(pNet);
    group.FreeKept(pNet);
}

TEST_F(NetPathTest, ShortAndFullDataFramesAreDelivered)
{
    rawnet::Client c;
    Handshake(c, 0x51);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    std::vector<uint8_t> small(40), big(5000);
    for (size_t i = 0; i < big.size(); i++) {
        // The pattern repeats only after 256 bytes, so payload shifted by fewer bytes than that
        // fails the comparison.
        big[i] = (uint8_t)(i * 7);
    }
    for (size_t i = 0; i < small.size(); i++) {
        small[i] = (uint8_t)(i + 1);
    }
    // The 5000-byte payload goes out in both forms, and in the short form it has to be put
    // together again from an inline part and the rest. The last frame has no payload at all; the
    // group must still get a message for it, recorded with empty data.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, small, true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2002, kGroup, 9, big, true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2003, kGroup, 0, big, false)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2004, kGroup, 0, {}, false)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 4; }));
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
    // The counters aren't tied to an instance and keep what earlier tests added, so the tests
    // compare against a value read beforehand.
    const UINT32 before = mosDiagCounters_Get(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER);
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1, 2, 3}, true)));
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER), before + 1);
    // The frame was refused before the new-connection callback was asked, so no connection was
    // created for it.
    EXPECT_EQ(newConAsks, 0);
}

TEST_F(NetPathTest, InvalidLeadBlocksEndThePath)
{
    struct Case {
        const char *name;
        uint32_t prop, dataLen, inExt;
    };
    // Each row breaks one header rule and leaves the others intact: version, prefix, inline length
    // above 100, inline length above dataLen.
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
        ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x60) == 1; }));
        rawnet::Lead b{};
        rawnet::put32(b.data(), rawnet::kProp, k.prop);
        rawnet::put32(b.data(), rawnet::kDataLen, k.dataLen);
        rawnet::put32(b.data(), rawnet::kGrp, kGroup);
        rawnet::put32(b.data(), rawnet::kInExt, k.inExt);
        ASSERT_TRUE(c.Send(b));
        EXPECT_TRUE(c.ClosedWithin(3000));
        // All rounds use the same connection id. Without this wait, the check for one connected
        // path in the next round could be satisfied by the path that is still closing.
        ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x60) == 0; }));
    }
}

TEST_F(NetPathTest, RequestToMissingGroupIsDroppedAndTheNextFrameServed)
{
    rawnet::Client c;
    Handshake(c, 0x52);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    // Three frames are dropped below but only two are counted: the request to group 9, which
    // doesn't exist, and the frame of type 0x500. The request to group 1, the keep-alive group, is
    // dropped without a count.
    const UINT32 dropped = mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS);
    std::vector<uint8_t> big(5000, 0xAB);
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2002, 9, 1, big, false)));
    // Reserved and unknown types are dropped too; keep-alive group requests silently.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x500, 2005, kGroup, 0, std::vector<uint8_t>(10, 1), true)));
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x200, 2006, 1, 2, std::vector<uint8_t>(300, 1), false)));
    // Arrives intact only if the payloads of the dropped frames, 5000, 10 and 300 bytes, were read
    // off the stream. Otherwise the loop would take payload bytes for the next lead block.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2003, kGroup, 0, {7, 8, 9}, true)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(group.At(0).context, 2003u);
    EXPECT_EQ(group.At(0).data, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__DROPPED_REQUESTS), dropped + 2);
    EXPECT_EQ(ConnectedPaths(0x52), 1u);
}

TEST_F(NetPathTest, BufferWaitGivesUpAfterAboutASecondAndTheNextFrameIsServed)
{
    rawnet::Client c;
    Handshake(c, 0x53);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    group.bStarved = true;
    const UINT32 failed = mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(500, 1), false)));
    // The group has to stay starved until the first frame is given up; if buffers came back
    // sooner, a retry would succeed and 2001 would arrive before 2002. The second new count of a
    // failed allocation is taken as the sign of that.
    ASSERT_TRUE(kavTest_WaitFor(
        [&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER) > failed + 1; }));
    group.bStarved = false;
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2002, kGroup, 0, {4, 5}, true)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(group.At(0).context, 2002u);
    // The wait is bounded by allocRcvBufferWaitMillis (1000): not given up early.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(ConnectedPaths(0x53), 1u);
}

TEST_F(NetPathTest, AbortedBufferWaitDropsTheFrameAndTheNextIsServed)
{
    // Twenty seconds is far beyond the waits of this test, so the path can't get past the starved
    // frame by timing out; only the abort can release it.
    ASSERT_EQ(net_SetAllocBufferWaitMillis(pNet, 20000), MOS_RC__SUCCESS);
    rawnet::Client c;
    Handshake(c, 0x59);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    group.bStarved = true;
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(500, 1), false)));
    PNetPathMgr pMgr = net_GetPathMgr(pNet);
    // The abort is sent only once the path is really asleep on waitForMem. The number of waiters
    // is read under the manager's lock.
    ASSERT_TRUE(kavTest_WaitFor([&] {
        MosFastlockGuard guard(&pMgr->lock);
        return mosMitCond_WaitersNum(&pMgr->waitForMem) == 1;
    }));
    // The reference keeps the connection alive while its path is looked up and aborted, and has to
    // be given back afterwards. With one peer from one address, the path is the first one of the
    // first portal.
    PNetCon pCon = Acquire(0x59);
    ASSERT_NE(pCon, nullptr);
    PNetPath pPath = pCon->pPortalsArr[0]->pPathsArr[0];
    netPathMgr_AbortPathAlloc(pMgr, pPath);
    netConManager_ReleaseCon(Mgr(), pCon);
    // Buffers come back only after the abort. The other way round, a retry could find a buffer and
    // deliver 2001, and the check for 2002 as the first message would fail.
    group.bStarved = false;
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2002, kGroup, 0, {4, 5}, true)));
    // Well inside the 20-second wait the aborted frame is gone and the next served.
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }, 3000));
    EXPECT_EQ(group.At(0).context, 2002u);
    EXPECT_EQ(ConnectedPaths(0x59), 1u);
}

TEST_F(NetPathTest, SecurityParametersOfAServerConnectionAreRefused)
{
    rawnet::Client c;
    Handshake(c, 0x5A);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x5A) == 1; }));
    NetSecConParams tls{};
    tls.secMode = NET_SEC_MODE__SECURE_SSL;
    EXPECT_EQ(net_UpdateConSecParams(pNet, netConManager_GetCon(Mgr(), 0x5A), &tls), MOS_RC__ILLEGAL);
    // The accepted path stays as it was.
    EXPECT_FALSE(c.ClosedWithin(200));
    EXPECT_EQ(ConnectedPaths(0x5A), 1u);
}

TEST_F(NetPathTest, TwoConnectionFramesWithOneIdGiveOneConnection)
{
    rawnet::Client a, b;
    Handshake(a, 0x54);
    Handshake(b, 0x54);
    // Both peers share the source address and the identity, so the second path joins the first
    // one's portal. The connect callback runs for the first path only; the second is reported
    // through the verify callback.
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x54) == 2; }));
    EXPECT_EQ(netConManager_NumOfCons(Mgr()), 1u);
    EXPECT_EQ(Portals(0x54), 1u);
    EXPECT_EQ(events.con, 1);
    EXPECT_EQ(events.verifyOk, 1);
    // The managers' debug-query records say the same.
    const auto mgr = kavTest_QueryObj<NetPathMgr_Query>(PROBO_EXPORTS_OBJ_TYPE__NET_PATH_MGR, 0);
    EXPECT_EQ(mgr.numRegPaths, 2u);
    // A lower bound: each path gets one keep-alive at once, and the periodic ones may already have
    // added more.
    EXPECT_GE(mgr.kaSent, 2u);
    EXPECT_EQ(mgr.kaMaxThreads, 1024u);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__NET_PATH), 2u);
    // Both peers used the default time stamp, magic number and owner type, so the checks hold
    // whichever of the two paths comes first.
    const auto path = kavTest_QueryObj<NetPath_Query>(PROBO_EXPORTS_OBJ_TYPE__NET_PATH, 0);
    EXPECT_EQ(path.bConnected, TRUE);
    EXPECT_EQ(path.remoteTimeStamp, 11u);
    EXPECT_EQ(path.remoteMagicNumber, 22u);
    EXPECT_EQ(path.ownerType, (UINT32)NET_OWNER_TYPE__INI);
    const auto cons = kavTest_QueryObj<NetConManagerQuery>(PROBO_EXPORTS_OBJ_TYPE__NET_CON_MNG, 0);
    EXPECT_EQ(cons.numOfCons, 1u);
    EXPECT_EQ(cons.numOfReq, 0u);
}

TEST_F(NetPathTest, SecondPathWithAnotherIdentityIsRefusedWhileTheFirstStays)
{
    rawnet::Client a, b;
    Handshake(a, 0x55, 100, 200);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x55) == 1; }));
    const UINT32 mismatch = mosDiagCounters_Get(MOS_DIAG_COUNTER__MESSAGE_PEER_ID_MISMATCH);
    // Only the time stamp differs (101 against 100), which shows that one differing half of the
    // identity is enough for a refusal.
    Handshake(b, 0x55, 101, 200);
    EXPECT_TRUE(b.ClosedWithin(3000));
    EXPECT_EQ(events.verifyFail, 1);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__MESSAGE_PEER_ID_MISMATCH), mismatch + 1);
    // The first path still carries frames.
    ASSERT_TRUE(a.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(ConnectedPaths(0x55), 1u);
}

TEST_F(NetPathTest, RestartedPeerIsAcceptedOnceItsOldPathsAreGone)
{
    rawnet::Client old;
    Handshake(old, 0x56, 100, 200);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    old.Close();
    // The old path must be gone before the peer returns with a new identity. While it was still
    // connected, the new one would be compared with it and refused, as in the test before this
    // one.
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.discon == 1; }));
    rawnet::Client restarted;
    Handshake(restarted, 0x56, 300, 400);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 2; }));
    ASSERT_TRUE(restarted.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
    EXPECT_EQ(events.verifyFail, 0);
    EXPECT_EQ(netConManager_NumOfCons(Mgr()), 1u);
}

TEST_F(NetPathTest, KeepAliveOfAValidatedPathIsNotComparedAgain)
{
    // The identity is compared while a path's own is unknown; once validated
    // a path's keep-alives pass whatever they carry.
    rawnet::Client a;
    Handshake(a, 0x57, 100, 200);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x57) == 1; }));
    ASSERT_TRUE(a.Send(rawnet::keepAlive(kVersion, 100, 200)));
    ASSERT_TRUE(a.Send(rawnet::keepAlive(kVersion, 555, 666)));
    ASSERT_TRUE(a.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, {1}, true)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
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
    // The answer is sent before the socket closes, and the new-connection callback is not
    // involved, since no connection id was ever received.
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
        ASSERT_TRUE(kavTest_WaitFor([&] { return Portals(0x58) == (UINT32)i; })) << src;
    }
    rawnet::Client ninth;
    Handshake(ninth, 0x58, 100, 200, NET_OWNER_TYPE__INI, "127.0.0.9");
    EXPECT_TRUE(ninth.ClosedWithin(3000));
    EXPECT_EQ(Portals(0x58), 8u);
    EXPECT_EQ(ConnectedPaths(0x58), 8u);
}

} // namespace

namespace {

using namespace pathtest;

// The bounds an outside peer meets, each set small.
class NetPathBoundsTest : public PathFixture {
protected:
    void SetUp() override
    {
        NetConfParam conf = Conf();
        // Both times are far below the 3 seconds that the tests allow for a close, so they see the
        // limit at work without long waits. The recording group is set up with a limit of 0 of its
        // own, which leaves the 1000 bytes set here in force.
        conf.handshakeTimeoutMs = 300;
        conf.orphanConGraceMs = 300;
        conf.rcvGroupMaxDataLen = 1000;
        StartWith(conf);
    }
    void Handshake(rawnet::Client &c, uint64_t conId, uint32_t owner)
    {
        ASSERT_TRUE(c.Connect("127.0.0.1", port));
        ASSERT_TRUE(c.Send(rawnet::newCon(conId, owner, kVersion, 11, 22)));
    }
};

TEST_F(NetPathBoundsTest, FrameLargerThanTheGroupTakesClosesThePathBeforeAnyBuffer)
{
    rawnet::Client c;
    Handshake(c, 0x70, NET_OWNER_TYPE__INI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x70) == 1; }));
    // Exactly at the limit, so it must still be delivered; the bound is inclusive.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(1000, 1), false)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }));
    // Only the header: a hostile length needs no payload behind it.
    std::vector<uint8_t> head = rawnet::dataFrame(0x100, 2002, kGroup, 0, {}, false);
    // Overwrites the length of a complete empty frame. As no payload follows, the close can only
    // come from the header. The single allocation request counted below belongs to the 1000-byte
    // frame.
    rawnet::put32(head.data(), rawnet::kDataLen, 0xFFFFFF00u);
    ASSERT_TRUE(c.Send(head));
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(group.allocAsks, 1);
}

TEST_F(NetPathBoundsTest, AcceptedSocketWithoutConnectionFrameIsClosed)
{
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    EXPECT_TRUE(c.ClosedWithin(3000));
    EXPECT_EQ(newConAsks, 0);
    // Refusing the socket isn't enough: its path must also leave the manager's list, which
    // TearDown waits to see empty.
    ASSERT_TRUE(kavTest_WaitFor([&] { return MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 0; }));
}

TEST_F(NetPathBoundsTest, PathOfAnotherOwnerTypeUnderAnExistingIdIsRefused)
{
    rawnet::Client a, b;
    Handshake(a, 0x71, NET_OWNER_TYPE__INI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x71) == 1; }));
    // Address and identity are the same as for the first peer, so only the owner type can be the
    // reason for the refusal.
    Handshake(b, 0x71, NET_OWNER_TYPE__RUD);
    EXPECT_TRUE(b.ClosedWithin(3000));
    EXPECT_EQ(ConnectedPaths(0x71), 1u);
    PNetCon pCon = Acquire(0x71);
    ASSERT_NE(pCon, nullptr);
    EXPECT_EQ(pCon->ownerType, NET_OWNER_TYPE__INI);
    netConManager_ReleaseCon(Mgr(), pCon);
}

TEST_F(NetPathBoundsTest, ServerConnectionWithoutPathsIsFreedAfterItsGrace)
{
    rawnet::Client a;
    Handshake(a, 0x72, NET_OWNER_TYPE__INI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    // Kept to show two things once the grace has passed: the old handle no longer gives a
    // connection, and the same id later gets a different handle. Code that still holds the old one
    // therefore can't reach the new connection by mistake.
    const HNetCon hOld = netConManager_GetCon(Mgr(), 0x72);
    a.Close();
    ASSERT_TRUE(kavTest_WaitFor([&] { return netConManager_GetCon(Mgr(), 0x72) == NET_CON__INVALID_HCON; }));
    EXPECT_EQ(netConManager_AcquireCon(Mgr(), hOld), nullptr);
    EXPECT_EQ(events.discon, 1);
    // The same id comes back as a new connection.
    rawnet::Client again;
    Handshake(again, 0x72, NET_OWNER_TYPE__INI);
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 2; }));
    EXPECT_NE(netConManager_GetCon(Mgr(), 0x72), hOld);
}

TEST_F(NetPathBoundsTest, ManyShortLivedConnectionIdsDoNotUseUpTheHandles)
{
    // Far fewer than 4096 here; what matters is that the live count returns
    // to zero, so the table cannot fill up over time.
    for (uint64_t id = 0x1000; id < 0x1020; id++) {
        // Each peer drops its socket at the end of its round, leaving a connection without paths.
        // All 32 ids must then disappear once their 300 ms of grace are over.
        rawnet::Client c;
        Handshake(c, id, NET_OWNER_TYPE__INI);
        ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(id) == 1; }));
    }
    ASSERT_TRUE(kavTest_WaitFor([&] {
        for (uint64_t id = 0x1000; id < 0x1020; id++) {
            if (netConManager_GetCon(Mgr(), id) != NET_CON__INVALID_HCON) {
                return false;
            }
        }
        return true;
    }));
}

// Server connections left without paths, kept for the product's minute, on
// a table that the tests fill through real sockets.
class NetPathPathlessTest : public PathFixture {
protected:
    // This fixture has no SetUp, so each test calls this first to choose its own share.
    void StartWithShare(UINT32 maxPathlessPerAddr)
    {
        NetConfParam conf = Conf();
        conf.maxPathlessConsPerAddr = maxPathlessPerAddr;
        StartWith(conf);
    }
    bool Registered(ConId id) { return netConManager_GetCon(Mgr(), id) != NET_CON__INVALID_HCON; }
    // The first condition is needed because Portals also returns 0 for an id that isn't
    // registered; without it, a reclaimed connection would pass for a pathless one.
    bool Pathless(ConId id) { return Registered(id) && Portals(id) == 0; }
    // Peers with ids firstId.. from srcIp (NULL: 127.0.0.1), batch at a time:
    // each sends its connection frame and is seen connected, then the batch
    // drops its sockets and is seen without paths (or already reclaimed).
    void OpenAndDrop(ConId firstId, UINT32 n, const char *srcIp, UINT32 batch = 1)
    {
        // The last batch is cut to what is left: 20 peers in batches of 8 would make 8, 8 and 4.
        // With a batch of 1 the connections lose their paths strictly in id order, so a test can
        // tell which ones are the oldest. Within a larger batch the order is open.
        for (ConId base = firstId; base < firstId + n; base += batch) {
            const ConId end = std::min<ConId>(base + batch, firstId + n);
            std::vector<std::unique_ptr<rawnet::Client>> clients;
            for (ConId id = base; id < end; id++) {
                clients.push_back(std::make_unique<rawnet::Client>());
                ASSERT_TRUE(clients.back()->Connect("127.0.0.1", port, srcIp));
                // The id doubles as the magic number, so a peer that comes back under an id has to
                // send stamp 11 and that same number to be recognised.
                ASSERT_TRUE(clients.back()->Send(rawnet::newCon(id, NET_OWNER_TYPE__INI, kVersion, 11, (UINT32)id)));
            }
            ASSERT_TRUE(kavTest_WaitFor([&] {
                for (ConId id = base; id < end; id++) {
                    if (ConnectedPaths(id) != 1) {
                        return false;
                    }
                }
                return true;
            })) << "peer " << base;
            clients.clear();
            ASSERT_TRUE(kavTest_WaitFor([&] {
                for (ConId id = base; id < end; id++) {
                    // An id that is no longer registered counts as done: when its address is over
                    // its share, a connection may be reclaimed before this loop looks at it.
                    if (Registered(id) && Portals(id) != 0) {
                        return false;
                    }
                }
                return true;
            })) << "peer " << base;
        }
    }
};

TEST_F(NetPathPathlessTest, OneAddressKeepsItsShareAndNeverTakesOtherAddressesOrLiveConnections)
{
    StartWithShare(8);
    // These three lose their paths first and are the oldest in the table. They must survive the 20
    // that follow, because an address over its share gives up its own connections only.
    OpenAndDrop(0x3000, 3, "127.0.0.3");
    OpenAndDrop(0x2000, 20, "127.0.0.2");
    // The address keeps its newest eight; the other address keeps its own.
    for (ConId id = 0x2000; id < 0x2014; id++) {
        // Of the ids 0x2000 to 0x2013, the newest eight start at 0x200C.
        EXPECT_EQ(Pathless(id), id >= 0x200C) << std::hex << id;
    }
    for (ConId id = 0x3000; id < 0x3003; id++) {
        EXPECT_TRUE(Pathless(id)) << std::hex << id;
    }
    // 20 opened less the share of 8 makes 12 reclaimed. The channels left are those 8 plus the 3
    // of the other address.
    EXPECT_EQ(netConManager_NumOfReclaimed(Mgr()), 12u);
    EXPECT_EQ(netChannelManager_Count(&pNet->channelMng), 11u);

    // A known peer comes back to its own connection, which then has a path
    // and is not reclaimed while the address opens and drops eight more.
    const HNetCon hKnown = netConManager_GetCon(Mgr(), 0x2013);
    rawnet::Client back;
    ASSERT_TRUE(back.Connect("127.0.0.1", port, "127.0.0.2"));
    // Uses the same stamp and magic number as in OpenAndDrop, so this is the same peer returning
    // and not a new one with a known id.
    ASSERT_TRUE(back.Send(rawnet::newCon(0x2013, NET_OWNER_TYPE__INI, kVersion, 11, 0x2013)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x2013) == 1; }));
    EXPECT_EQ(netConManager_GetCon(Mgr(), 0x2013), hKnown);
    OpenAndDrop(0x2100, 8, "127.0.0.2");
    EXPECT_EQ(netConManager_GetCon(Mgr(), 0x2013), hKnown);
    EXPECT_EQ(ConnectedPaths(0x2013), 1u);
    for (ConId id = 0x200C; id < 0x2013; id++) {
        EXPECT_FALSE(Registered(id)) << std::hex << id;
    }
    for (ConId id = 0x2100; id < 0x2108; id++) {
        EXPECT_TRUE(Pathless(id)) << std::hex << id;
    }
    // With 0x2013 connected again, the address had 7 pathless connections, 0x200C to 0x2012. Eight
    // more made 15, which is 7 over the share, so the count went from 12 to 19. The channels left
    // belong to the 8 new ones, the live one and the 3 of the other address.
    EXPECT_EQ(netConManager_NumOfReclaimed(Mgr()), 19u);
    EXPECT_EQ(netChannelManager_Count(&pNet->channelMng), 12u);
}

TEST_F(NetPathPathlessTest, FullTableGivesUpItsOldestPathlessConnectionsAndEverythingComesBack)
{
    // One address may fill the whole table here.
    StartWithShare(NET_CON_MNGR__MAX_NUM_OF_CON);
    constexpr ConId kFirst = 0x10000;
    // Equals the batch size passed below. Each batch is without paths before the next one
    // connects, so the 64 connections given up for the surplus are exactly the first batch,
    // whatever the order within it.
    constexpr UINT32 kMore = 64;
    OpenAndDrop(kFirst, NET_CON_MNGR__MAX_NUM_OF_CON + kMore, nullptr, 64);
    EXPECT_EQ(netConManager_NumOfReclaimed(Mgr()), kMore);
    EXPECT_FALSE(Registered(kFirst));
    EXPECT_FALSE(Registered(kFirst + kMore - 1));
    EXPECT_TRUE(Pathless(kFirst + kMore));
    EXPECT_TRUE(Pathless(kFirst + NET_CON_MNGR__MAX_NUM_OF_CON + kMore - 1));
    // The table is full at this point, so the next peer can get a handle only if another
    // connection gives up its own.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&Mgr()->conPMem.pool), 0u);
    EXPECT_EQ(netChannelManager_Count(&pNet->channelMng), NET_CON_MNGR__MAX_NUM_OF_CON);

    // A new peer still gets in, and stays connected.
    rawnet::Client fresh;
    ASSERT_TRUE(fresh.Connect("127.0.0.1", port));
    ASSERT_TRUE(fresh.Send(rawnet::newCon(0x1, NET_OWNER_TYPE__RUD, kVersion, 33, 44)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x1) == 1; }));
    EXPECT_EQ(netConManager_NumOfReclaimed(Mgr()), kMore + 1);
    // The peers of one batch connected in no set order: the one given up is
    // one of the oldest batch left, and every later one stays.
    UINT32 numGone = 0;
    for (ConId id = kFirst + kMore; id < kFirst + 2 * kMore; id++) {
        numGone += Registered(id) ? 0 : 1;
    }
    EXPECT_EQ(numGone, 1u);
    EXPECT_TRUE(Pathless(kFirst + 2 * kMore));
    fresh.Close();
    // The loop below frees connections without paths until a pass finds none. If 0x1 still had its
    // path, it would be left over and the two counts that follow would be off by one.
    ASSERT_TRUE(kavTest_WaitFor([&] { return Pathless(0x1); }));

    // Every handle and every channel comes back.
    while (netConManager_ReapOrphans(Mgr(), TRUE) > 0) {
    }
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&Mgr()->conPMem.pool), NET_CON_MNGR__MAX_NUM_OF_CON);
    EXPECT_EQ(netChannelManager_Count(&pNet->channelMng), 0u);
}

// Keep-alive on live sockets with a receive threshold of 10 iterations (1 s)
// and a keep-alive after every 2 idle send iterations.
class NetPathKeepAliveTest : public PathFixture {
protected:
    void SetUp() override
    {
        NetConfParam conf = Conf();
        // One iteration lasts 100 ms, so 1000 ms make 10 of them, and the send interval is a
        // quarter of that, rounded down to 2.
        conf.kaRcvcQuiteSocketTimeoutMs = 1000;
        // Longer than twice the receive threshold (2 s), so that a path can reach the end of its
        // grace while it is still waiting for a buffer.
        conf.allocRcvBufferWaitMillis = 3000;
        StartWith(conf);
    }
};

TEST_F(NetPathKeepAliveTest, SilentPeerGetsKeepAlivesAndIsClosed)
{
    const UINT32 kaClosed = mosDiagCounters_Get(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT);
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x80, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    int keepAlives = 0;
    rawnet::Lead lead;
    // The peer sends nothing after its connection frame and only reads, so the loop ends when the
    // server closes the socket.
    while (c.RecvLead(&lead)) {
        EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kProp), 0x42890641u);
        keepAlives++;
    }
    // The first at once, then one per 2 idle iterations (each resets the
    // count) until the close at 10: 1 + 3.
    EXPECT_GE(keepAlives, 3);
    EXPECT_LE(keepAlives, 5);
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT), kaClosed + 1);
    // Waited for, because the peer may see its socket close before the callback has run.
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.osc[NET_OSC_TYPE__RCV_KA_DISCONNECT] == 1; }));
}

TEST_F(NetPathKeepAliveTest, PeerThatAnswersKeepsItsPath)
{
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x81, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    int keepAlives = 0;
    rawnet::Lead lead;
    // Ten of our keep-alives (about three receive thresholds) answered.
    while (keepAlives < 10 && c.RecvLead(&lead)) {
        keepAlives++;
        // Any received bytes restart the receive count. Without these answers the path would be
        // closed after about a second, well before the tenth keep-alive.
        ASSERT_TRUE(c.Send(rawnet::keepAlive(kVersion, 11, 22)));
    }
    EXPECT_EQ(keepAlives, 10);
    EXPECT_EQ(ConnectedPaths(0x81), 1u);
    EXPECT_EQ(events.osc[NET_OSC_TYPE__RCV_KA_DISCONNECT], 0);
}

TEST_F(NetPathKeepAliveTest, UnblockingReceivingRetriesAWaitingAllocationAtOnce)
{
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x83, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x83) == 1; }));
    group.bStarved = true;
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(500, 1), false)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return group.allocAsks >= 1; }));
    // Asleep on the 2 s queue (3 s allowed): only the unblock wakes it early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Buffers must be available before the unblock, or the retry it triggers would be refused too.
    // The pause above is needed because the request is counted before the path goes to sleep.
    group.bStarved = false;
    netPathMgr_Unblock(net_GetPathMgr(pNet));
    // One second is shorter than the 2 s timer, so a delivery in this time can only come from the
    // unblock. Exactly two requests, the refused one and the retry, show that nothing polled in
    // between.
    EXPECT_TRUE(kavTest_WaitFor([&] { return group.Count() == 1; }, 1000));
    EXPECT_EQ(group.allocAsks, 2);
}

TEST_F(NetPathKeepAliveTest, FreezingClosesEveryRegisteredPath)
{
    rawnet::Client a, b;
    ASSERT_TRUE(a.Connect("127.0.0.1", port));
    ASSERT_TRUE(a.Send(rawnet::newCon(0x84, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    ASSERT_TRUE(b.Connect("127.0.0.1", port));
    ASSERT_TRUE(b.Send(rawnet::newCon(0x85, NET_OWNER_TYPE__INI, kVersion, 33, 44)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 2; }));
    netPathMgr_Freeze(net_GetPathMgr(pNet), TRUE, TRUE);
    EXPECT_TRUE(a.ClosedWithin(1000));
    EXPECT_TRUE(b.ClosedWithin(1000));
    // The freeze is lifted before the disconnect callbacks are awaited and before TearDown waits
    // for the list of paths to empty.
    netPathMgr_Freeze(net_GetPathMgr(pNet), FALSE, TRUE);
    EXPECT_TRUE(kavTest_WaitFor([&] { return events.discon == 2; }));
}

TEST_F(NetPathKeepAliveTest, PathWaitingForBuffersGetsGraceUntilTwiceTheThreshold)
{
    const UINT32 grace = mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_KA_GRACE_TIME);
    const UINT32 kaClosed = mosDiagCounters_Get(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT);
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x82, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return ConnectedPaths(0x82) == 1; }));
    group.bStarved = true;
    const auto start = std::chrono::steady_clock::now();
    // The frame needs a buffer that the group refuses, so the path stops reading and looks silent
    // from the moment its wait begins.
    ASSERT_TRUE(c.Send(rawnet::dataFrame(0x100, 2001, kGroup, 0, std::vector<uint8_t>(500, 1), false)));
    // Marked down at 20 silent iterations, before the 3 s buffer wait ends.
    ASSERT_TRUE(kavTest_WaitFor(
        [&] { return mosDiagCounters_Get(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT) == kaClosed + 1; }, 2800));
    const auto lasted = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__NET_KA_GRACE_TIME), grace + 1);
    // Not at 10 silent iterations (1 s), the threshold without grace.
    EXPECT_GE(lasted, std::chrono::milliseconds(1500));
    // Six seconds reach past the end of the 3 s buffer wait, in case the socket closes only after
    // the receive loop has come out of it.
    EXPECT_TRUE(c.ClosedWithin(6000));
}

} // namespace

namespace {

using namespace pathtest;

// A message sent by the layer, with its result.
struct SentMsg {
    NetConMsg msg{};
    std::atomic<bool> bDone{false};
    // Owns the payload. The message's buffers point into these vectors, so they must neither
    // change nor go away until the send is done.
    std::vector<std::vector<uint8_t>> bufs;
    UINT8 attemptsAtEnd = 0;

    static void Done(PNetConMsg pMsg)
    {
        SentMsg *self = static_cast<SentMsg *>(pMsg->pArg);
        self->attemptsAtEnd = pMsg->netMit.mitArea.msgSendAttempts;
        // Set last, since a test that sees it may read the result and destroy this object right
        // away.
        self->bDone = true;
    }
    SentMsg(UINT32 context, UINT32 grpId, std::vector<std::vector<uint8_t>> buffers) : bufs(std::move(buffers))
    {
        msg.pIov = new NetSmallIov;
        // new leaves the plain members of the vector unset, so they are cleared before the reset
        // and before any buffer is added.
        memset(static_cast<void *>(msg.pIov), 0, sizeof(*msg.pIov));
        netIov_Reset(msg.pIov);
        for (auto &b : bufs) {
            netIov_AddBuffer(msg.pIov, b.data(), (UINT32)b.size(), NET_IOV_BUF_TYPE__STATIC);
        }
        msg.msgType = NET_MSG_TYPE__NOTIFICATION;
        msg.context = context;
        msg.grpId = grpId;
        msg.pDoneCK = Done;
        // The done callback finds this object through the pointer, so a SentMsg must stay where it
        // was created until bDone is set.
        msg.pArg = this;
    }
    ~SentMsg()
    {
        // Only the vector itself is released here; the payload belongs to bufs, which is destroyed
        // after this body.
        netIov_Destroy(msg.pIov);
        delete msg.pIov;
    }
    std::vector<uint8_t> Payload() const
    {
        std::vector<uint8_t> all;
        for (auto &b : bufs) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
};

class NetPathSendTest : public PathFixture {
protected:
    void SetUp() override { StartWith(Conf()); }
};

TEST_F(NetPathSendTest, FramesGoOutInTheShortOrTheFullFormWithExactByteCounts)
{
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x90, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    const HNetCon hCon = netConManager_GetCon(Mgr(), 0x90);
    auto bytes = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            // Each buffer has its own seed, so swapped or mixed-up buffers give a different
            // payload.
            v[i] = (uint8_t)(seed + i * 3);
        }
        return v;
    };
    struct Case {
        std::vector<std::vector<uint8_t>> bufs;
        uint32_t inExt;   // expected dataLenInExt
        size_t wireBytes; // expected bytes on the wire
    };
    // The same 300 bytes go out differently depending on the first buffer. Split into 60 and 240,
    // they use the short form: 60 + 40 bytes inline, 200 after the block, 328 in all. As one
    // buffer of 300, nothing goes inline and the wire carries 128 + 300 = 428.
    const std::vector<Case> cases = {
        {{}, 0, 128},
        {{bytes(1, 1)}, 1, 128},
        {{bytes(40, 2)}, 40, 128},
        {{bytes(99, 3)}, 99, 128},
        {{bytes(100, 4)}, 100, 128},
        {{bytes(60, 5), bytes(240, 6)}, 100, 328},
        {{bytes(101, 7)}, 0, 229},
        {{bytes(300, 8)}, 0, 428},
    };
    UINT32 context = 3000;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "frame with context " << context);
        SentMsg m(context, 13, k.bufs);
        ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &m.msg, FALSE, FALSE));
        // Comes before the result is read, and also before m goes out of scope at the end of the
        // round.
        ASSERT_TRUE(kavTest_WaitFor([&] { return m.bDone.load(); }));
        EXPECT_EQ(m.msg.rc, MOS_RC__SUCCESS);
        rawnet::Lead lead;
        ASSERT_TRUE(c.RecvSkippingKeepAlives(&lead));
        const std::vector<uint8_t> payload = m.Payload();
        EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kProp), 0x42890141u);
        EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kDataLen), payload.size());
        EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kContext), context);
        EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kGrp), 13u);
        // Inline data starts at byte 28 of the block, so the maximum of 100 bytes ends exactly at
        // byte 128.
        const uint32_t inExt = rawnet::get32(lead.data(), rawnet::kInExt);
        EXPECT_EQ(inExt, k.inExt);
        // The wire holds exactly the expected bytes: the rest of the payload
        // follows the 128 bytes read, and the next frame starts right after.
        std::vector<uint8_t> got(lead.begin() + 28, lead.begin() + 28 + inExt);
        std::vector<uint8_t> rest(k.wireBytes - 128);
        ASSERT_TRUE(c.Recv(rest.data(), rest.size()));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, payload);
        context++;
    }
    // Nothing but keep-alives after the last frame.
    SentMsg last(4000, 13, {bytes(5, 9)});
    // Had an earlier frame sent even one byte too many, this block would be read from the wrong
    // offset and its context would not be 4000.
    ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &last.msg, FALSE, FALSE));
    rawnet::Lead lead;
    ASSERT_TRUE(c.RecvSkippingKeepAlives(&lead));
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 4000u);
    // The peer may have the frame before the done callback runs; last must not be destroyed until
    // then.
    ASSERT_TRUE(kavTest_WaitFor([&] { return last.bDone.load(); }));
}

TEST_F(NetPathSendTest, OrdinarySendsWaitWhileTheConnectionIsPrivileged)
{
    // Set before the peer connects, because NewCon hands the flag over when the server connection
    // is created.
    bPrivilegedNewCons = true;
    rawnet::Client c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_TRUE(c.Send(rawnet::newCon(0x91, NET_OWNER_TYPE__INI, kVersion, 11, 22)));
    ASSERT_TRUE(kavTest_WaitFor([&] { return events.con == 1; }));
    const HNetCon hCon = netConManager_GetCon(Mgr(), 0x91);
    SentMsg ordinary(5001, 13, {{1}});
    SentMsg privileged(5002, 13, {{2}});
    // Queued first but held back. The peer gets 5002 first, and 5001 follows only after the
    // connection's privilege is taken away below.
    ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &ordinary.msg, FALSE, FALSE));
    ASSERT_TRUE(netCon_SendMsg(pNet, hCon, &privileged.msg, FALSE, TRUE));
    rawnet::Lead lead;
    ASSERT_TRUE(c.RecvSkippingKeepAlives(&lead));
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 5002u);
    EXPECT_FALSE(ordinary.bDone);
    PNetCon pCon = netConManager_AcquireCon(Mgr(), hCon);
    ASSERT_NE(pCon, nullptr);
    netCon_ModifyPrivilegedSend(pCon, FALSE);
    netConManager_ReleaseCon(Mgr(), pCon);
    ASSERT_TRUE(c.RecvSkippingKeepAlives(&lead));
    EXPECT_EQ(rawnet::get32(lead.data(), rawnet::kContext), 5001u);
    ASSERT_TRUE(kavTest_WaitFor([&] { return ordinary.bDone && privileged.bDone; }));
    EXPECT_EQ(ordinary.msg.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(privileged.msg.rc, MOS_RC__SUCCESS);
}

TEST_F(NetPathSendTest, SendOnAStaleHandleFails)
{
    SentMsg m(1, 13, {});
    // No peer has connected, so the handle can't belong to a connection. The call returns false
    // and also leaves its error in the message's rc.
    EXPECT_FALSE(netCon_SendMsg(pNet, 0x123456789ull, &m.msg, FALSE, FALSE));
    EXPECT_EQ(m.msg.rc, MOS_RC__ERROR);
}

} // namespace
