// Two kav processes that the manager makes peers of each other: which one
// dials, the channel sync of both sides, the connectivity vectors, a peer
// killed and restarted, a peer removed while its sync retries, and the
// network test between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_env.h"
#include "net_msg_types.h"
#include "support/net_loopback.h"
#include "tgt/cont/kav_run.h"

namespace {

// Runs two kav servers against one shared manager environment and checks what each reports about
// the other. The fixture holds one server with a lower and one with a higher id; nothing starts
// until a test calls StartAndRegister, and a peer is added only after that. Evidence comes from
// three places: reply codes and bodies of manager commands, lines in each server's log, and the
// connectivity vectors the manager receives. Since syncs, vectors and network tests finish
// asynchronously, most checks wait with a bound before comparing exact values.
KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

// The order of the two ids matters, not just that they differ: the tests expect the server with
// the higher id to dial. Swapping the values would turn the Client and Server log checks around.
constexpr UINT64 kLow = 5;
constexpr UINT64 kHigh = 9;

KavManager &Manager()
{
    return env_G->manager;
}

// The vector of `from` lists exactly `peer` with the given connection state.
auto Shows(UINT64 peer, bool bConnected)
{
    // Captures by value, because the returned predicate is called after Shows has returned and its
    // parameters are gone.
    return [=](const KavManager::ConVector &v) {
        return v.bWellFormed && v.peers.size() == 1 && v.peers[0].tgtId == peer &&
               (v.peers[0].bConnected != 0) == bConnected;
    };
}

// Lower-case hex without a prefix, to match ids as the log lines print them.
std::string Hex(UINT64 v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%lx", (unsigned long)v);
    return buf;
}

// "Success!! <own> tgt ID <peer>": the sync toward the peer succeeded.
std::string SyncDone(UINT64 own, UINT64 peer)
{
    return "Success!! " + Hex(own) + " tgt ID " + Hex(peer);
}

// Works in one direction only: kav learns of peer, not the reverse, so a full pairing takes two
// calls. The record carries kav's own gen with the peer's id and port.
UINT32 AddPeer(KavRun &kav, const KavRun &peer)
{
    return kav.Code(TGT_MSG_TYPE__ADD_TGT, KavManager::AddTgtRecord(kav.gen, false, {{peer.tgtId, peer.port}}));
}

// Peers in a GET_CON_STATE reply (the ones this server dials).
std::vector<UINT64> DialledPeers(KavRun &kav)
{
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__GET_CON_STATE, {});
    std::vector<UINT64> ids;
    UINT32 n = 0, size = 0;
    if (r.code != MOS_RC__SUCCESS || r.body.size() < 8) {
        // An id no test uses, so a failed or too short reply cannot pass for an empty peer list.
        return {0xBAD};
    }
    memcpy(&n, r.body.data(), 4);
    memcpy(&size, r.body.data() + 4, 4);
    // The body is two 32-bit words, count and entry size, then entries of 624 bytes with the id in
    // the last 8 (616 + 8). The bound keeps a count larger than the body from reading past its
    // end: the first entry needs 632 bytes.
    for (UINT32 i = 0; i < n && size == 624 && 8 + 624ull * (i + 1) <= r.body.size(); i++) {
        UINT64 id = 0;
        memcpy(&id, r.body.data() + 8 + 624ull * i + 616, 8);
        ids.push_back(id);
    }
    return ids;
}

class KavPeerTest : public testing::Test {
protected:
    // Both servers up and registered, each peer of the other, both syncs done.
    void Pair()
    {
        ASSERT_TRUE(low.StartAndRegister());
        ASSERT_TRUE(high.StartAndRegister());
        ASSERT_EQ(AddPeer(low, high), MOS_RC__SUCCESS);
        ASSERT_EQ(AddPeer(high, low), MOS_RC__SUCCESS);
        // Waiting for both syncs here lets the tests look for the lines logged on the way without
        // waiting again.
        ASSERT_TRUE(low.WaitLogged(SyncDone(kLow, kHigh)));
        ASSERT_TRUE(high.WaitLogged(SyncDone(kHigh, kLow)));
    }
    KavRun low{env_G, kLow, "kavpeer_low"};
    KavRun high{env_G, kHigh, "kavpeer_high"};
};

TEST_F(KavPeerTest, HigherIdDialsBothSyncVectorsShowEachOtherAcrossAKillAndRestart)
{
    Pair();
    EXPECT_TRUE(high.Logged("Client " + Hex(kHigh) + " tgt ID " + Hex(kLow)));
    EXPECT_TRUE(low.Logged("Server " + Hex(kLow) + " tgt ID " + Hex(kHigh)));
    // No peer id in the pattern, so a dial by the lower server toward anyone would fail this.
    EXPECT_FALSE(low.Logged("Client " + Hex(kLow)));
    EXPECT_EQ(DialledPeers(high), std::vector<UINT64>{kLow});
    EXPECT_EQ(DialledPeers(low), std::vector<UINT64>{});
    // Both sides read their connection's bandwidth windows.
    for (KavRun *pKav : {&low, &high}) {
        const KavManagerReply bwc = pKav->Cmd(TGT_MSG_TYPE__GET_TGT_NET_BWC, {});
        ASSERT_EQ(bwc.code, MOS_RC__SUCCESS);
        ASSERT_EQ(bwc.body.size(), 8u + 48u);
        UINT32 n = 0, size = 0;
        UINT64 id = 0;
        memcpy(&n, bwc.body.data(), 4);
        memcpy(&size, bwc.body.data() + 4, 4);
        // The id is the last 8 bytes of the 48-byte entry, at 40 after the 8-byte header.
        memcpy(&id, bwc.body.data() + 8 + 40, 8);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(size, 48u);
        EXPECT_EQ(id, pKav == &low ? kHigh : kLow);
    }
    EXPECT_TRUE(Manager().WaitVector(kHigh, Shows(kLow, true)));
    EXPECT_TRUE(Manager().WaitVector(kLow, Shows(kHigh, true)));

    low.Kill();
    EXPECT_TRUE(Manager().WaitVector(kHigh, [](const KavManager::ConVector &v) {
        // The killed peer stays listed, as disconnected, instead of vanishing from the vector.
        return Shows(kLow, false)(v) && v.nDisconnected == 1;
    }));

    ASSERT_TRUE(low.StartAndRegister()); // same port, new process
    // Only the restarted server is told of its peer again; the other still has its entry and must
    // reconnect from that.
    ASSERT_EQ(AddPeer(low, high), MOS_RC__SUCCESS);
    EXPECT_TRUE(low.WaitLogged(SyncDone(kLow, kHigh)));
    EXPECT_TRUE(Manager().WaitVector(kHigh, Shows(kLow, true)));
    EXPECT_TRUE(Manager().WaitVector(kLow, Shows(kHigh, true)));
}

TEST_F(KavPeerTest, RemovingAPeerThatIsDownEndsItsSyncRetriesBeforeTheReply)
{
    ASSERT_TRUE(high.StartAndRegister());
    // The higher id makes the running server the dialling side, and with nothing listening on this
    // port its sync keeps failing.
    const KavManager::Peer down{kLow, kavTest_UnusedPort(AF_INET)};
    ASSERT_EQ(high.Code(TGT_MSG_TYPE__ADD_TGT, KavManager::AddTgtRecord(high.gen, false, {down})), MOS_RC__SUCCESS);
    const std::string failure = "Failure!! " + Hex(kHigh) + " tgt ID " + Hex(kLow);
    // One failure would only show the first attempt; a second proves a retry.
    ASSERT_TRUE(kavTest_WaitFor([&] { return high.Count(failure) >= 2; }, 10000)) << "the sync retries";

    EXPECT_EQ(high.Code(TGT_MSG_TYPE__REM_TGT, KavManager::IdGenRecord(kLow, high.gen)), MOS_RC__SUCCESS);
    EXPECT_TRUE(high.WaitLogged("Timer aborted!! " + Hex(kHigh) + " tgt ID " + Hex(kLow)));
    // Counted after the abort line, so failures logged before the removal are not held against it.
    const size_t failures = high.Count(failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(high.Count(failure), failures) << "a sync went on after the removal";
    // The second removal finds nothing, which shows the first one dropped the entry.
    EXPECT_EQ(high.Code(TGT_MSG_TYPE__REM_TGT, KavManager::IdGenRecord(kLow, high.gen)), MOS_RC__NOT_FOUND);
}

TEST_F(KavPeerTest, NetworkTestBoundsAnswersAndResults)
{
    ASSERT_TRUE(high.StartAndRegister());
    EXPECT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(1, 0, 100)), MOS_RC__NOT_FOUND);
    ASSERT_TRUE(low.StartAndRegister());
    ASSERT_EQ(AddPeer(low, high), MOS_RC__SUCCESS);
    ASSERT_EQ(AddPeer(high, low), MOS_RC__SUCCESS);
    ASSERT_TRUE(high.WaitLogged(SyncDone(kHigh, kLow)));

    EXPECT_EQ(high.Code(TGT_MSG_TYPE__GET_NET_TEST_RES, {}), MOS_RC__NO_TEST);
    // With both the size and the time at 0 nothing would end the test, so the start is refused.
    EXPECT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(4, 0, 0)),
              MOS_RC__NETWORK_TEST_MUST_LIMIT_EITHER_TIME_OR_SIZE);

    struct Case {
        UINT32 parallel;
        const char *pInFlight;
    };
    // The parallel count is clamped at both ends: 0 runs as 1 and 40 as 16.
    for (const Case &c : {Case{0, "1 in flight"}, Case{40, "16 in flight"}}) {
        ASSERT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(c.parallel, 0, 600)),
                  MOS_RC__SUCCESS);
        // The 600 ms run is still going here, so results are not ready and a second start is
        // refused.
        EXPECT_EQ(high.Code(TGT_MSG_TYPE__GET_NET_TEST_RES, {}), MOS_RC__RETRY);
        EXPECT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(c.parallel, 0, 600)),
                  MOS_RC__ALREADY_EXISTS);
        KavManagerReply r;
        ASSERT_TRUE(kavTest_WaitFor(
            [&] {
                // Keeps the last reply, since the one that ends the wait also carries the results
                // decoded below.
                r = high.Cmd(TGT_MSG_TYPE__GET_NET_TEST_RES, {});
                return r.code != MOS_RC__RETRY;
            },
            10000));
        ASSERT_EQ(r.code, MOS_RC__SUCCESS);
        std::vector<KavManager::NetTestResult> results;
        ASSERT_TRUE(KavManager::DecodeNetTest(r.body, &results));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].tgtId, kLow);
        EXPECT_EQ(results[0].rc, (UINT32)MOS_RC__SUCCESS);
        EXPECT_GT(results[0].lbs, 0u);
        EXPECT_EQ(results[0].lbs % 512, 0u);
        EXPECT_GE(results[0].millis, 600u);
        EXPECT_TRUE(high.WaitLogged(c.pInFlight)) << c.parallel;
    }
    // A size limit alone ends the test too: 1 GB is 2097152 LB. Between two
    // sanitized servers sharing a loaded machine with other tests that took
    // past 30 seconds; the bound only stops the wait.
    ASSERT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(16, 1, 0)), MOS_RC__SUCCESS);
    KavManagerReply r;
    ASSERT_TRUE(kavTest_WaitFor(
        [&] {
            r = high.Cmd(TGT_MSG_TYPE__GET_NET_TEST_RES, {});
            return r.code != MOS_RC__RETRY;
        },
        60000));
    std::vector<KavManager::NetTestResult> results;
    ASSERT_TRUE(KavManager::DecodeNetTest(r.body, &results));
    ASSERT_EQ(results.size(), 1u);
    // Exact, not a minimum: the run stops right at its budget, 4096 times 512 LB.
    EXPECT_EQ(results[0].lbs, 2097152u);
    // 2048 GB is 2^32 LB: a budget that 32 bits would make 0, no limit.
    ASSERT_EQ(high.Code(TGT_MSG_TYPE__START_NET_TEST, KavManager::NetTestRecord(16, 2048, 100)), MOS_RC__SUCCESS);
    EXPECT_TRUE(high.WaitLogged("4294967296 LB each"));
    EXPECT_TRUE(kavTest_WaitFor([&] { return high.Code(TGT_MSG_TYPE__GET_NET_TEST_RES, {}) == MOS_RC__SUCCESS; }));
}

} // namespace
