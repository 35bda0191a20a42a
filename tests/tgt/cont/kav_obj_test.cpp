// One kav process commanded as its manager would: peers, volume trees,
// volumes and heads added, refreshed, updated and removed, the sweeps of a
// reconfiguration, and records that are short or name bad elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_env.h"
#include "net_msg_types.h"
#include "support/net_loopback.h"
#include "tgt/cont/kav_run.h"

namespace {

// These tests drive one kav process through manager commands and judge it from outside, by reply
// codes, tree queries and its log. The fixture's helpers build a record, stamp it with the
// generation kav.gen holds and send it, so a test body reads as a sequence of commands. Objects
// depend on each other: a volume needs a registered tree, and that tree a snapshot node, so trees
// and nodes go first. No query exists here for volumes and peers, so a removal doubles as the
// probe: SUCCESS means the object was there, NOT_FOUND that it was not.
KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

// Higher than the peer ids 3 and 4 used below, which makes this server the side that dials them.
constexpr UINT64 kOwn = 9;
// Tree ids stay small because AddTreesWithNodes reuses them as 32-bit VTO ids, and distinct
// because those ids must differ across trees. The log prints them in lower-case hex, so 0xA1
// appears as a1.
constexpr UINT64 kTreeA = 0xA1;
constexpr UINT64 kTreeB = 0xB2;
constexpr UINT64 kTreeC = 0xC3;
// Not registered by any test here, so it stands for a tree the server cannot find.
constexpr UINT64 kNoTree = 0xDEAD;

typedef KavManager M;

class KavObjTest : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so the same ids can be used again from test to
    // test. A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(kav.StartAndRegister()); }

    UINT32 Code(UINT32 type, const std::vector<UINT8> &rec) { return kav.Code(type, rec); }
    // bReconf states the mode the sender believes the server is in. It must be true between
    // RECONF_START and RECONF_DONE and false otherwise, or the command is answered with
    // WRONG_RECONF_MODE; the same flag goes into the volume, peer and head records.
    UINT32 AddTrees(const std::vector<M::Vtree> &trees, bool bReconf = false)
    {
        return Code(TGT_MSG_TYPE__ADD_VTREE, M::AddVtreeRecord(kav.gen, bReconf, trees));
    }
    // Trees with one snapshot node each, which a volume needs; a node's VTO
    // id names it among every tree's nodes, here the tree's id.
    void AddTreesWithNodes(const std::vector<UINT64> &ids)
    {
        // The tree must be registered before its node is sent, hence two commands in this order. A
        // tree that already exists still answers SUCCESS, so tests also call this to give a node
        // to a tree they registered without one.
        std::vector<M::Vtree> trees;
        std::vector<M::Node> nodes;
        for (UINT64 id : ids) {
            trees.push_back({id});
            nodes.push_back({id, 1, 0, (UINT32)id});
        }
        ASSERT_EQ(AddTrees(trees), MOS_RC__SUCCESS);
        ASSERT_EQ(Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(kav.gen, false, nodes)), MOS_RC__SUCCESS);
    }
    UINT32 AddVols(const std::vector<M::Vol> &vols, bool bReconf = false)
    {
        return Code(TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(kav.gen, bReconf, vols));
    }
    UINT32 AddPeers(const std::vector<M::Peer> &peers, bool bReconf = false)
    {
        return Code(TGT_MSG_TYPE__ADD_TGT, M::AddTgtRecord(kav.gen, bReconf, peers));
    }
    UINT32 AddHeads(const std::vector<std::pair<UINT32, UINT64>> &heads, bool bReconf = false)
    {
        return Code(TGT_MSG_TYPE__UPDATE_MULTIHEADS, M::HeadsRecord(kav.gen, bReconf, heads));
    }
    // Removes the volume if it exists, so a probe that finds one also consumes it: a second call
    // for the same id answers NOT_FOUND.
    UINT32 RemVol(UINT64 volId) { return Code(TGT_MSG_TYPE__REM_VOL, M::IdGenRecord(volId, kav.gen)); }
    UINT32 RemPeer(UINT64 tgtId) { return Code(TGT_MSG_TYPE__REM_TGT, M::IdGenRecord(tgtId, kav.gen)); }
    std::vector<UINT64> Trees()
    {
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_ALL_VTREES_SIZE, {});
        std::vector<M::VtreeSize> sizes;
        EXPECT_EQ(r.code, MOS_RC__SUCCESS);
        EXPECT_TRUE(M::DecodeVtreeSizes(r.body, &sizes));
        std::vector<UINT64> ids;
        for (const M::VtreeSize &s : sizes) {
            ids.push_back(s.vtreeId);
        }
        // Sorted so that callers can compare with a literal list without relying on the order of
        // the server's reply.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // A peer this server dials (its id is lower), at a port nobody serves.
    M::Peer DeadPeer(UINT64 tgtId) { return {tgtId, kavTest_UnusedPort(AF_INET)}; }
    // Runs inside between the start and done commands. If the start is refused, inside is not run
    // and no done is sent. What the lists left out is checked only after this returns, since the
    // sweep belongs to the end of the reconfiguration.
    bool Reconf(const std::function<void()> &inside)
    {
        if (Code(TGT_MSG_TYPE__RECONF_START, M::GenRecord(kav.gen)) != MOS_RC__SUCCESS) {
            return false;
        }
        inside();
        return Code(TGT_MSG_TYPE__RECONF_DONE, M::GenRecord(kav.gen)) == MOS_RC__SUCCESS;
    }

    KavRun kav{env_G, kOwn, "kavobj"};
};

TEST_F(KavObjTest, AVolumeNeedsARegisteredTreeWithANodeAndIsRefreshedOnlyByAChange)
{
    EXPECT_EQ(AddVols({{0x11, kTreeA}}), MOS_RC__ERROR) << "tree not registered";
    // The refused add must leave nothing behind under that id.
    EXPECT_EQ(RemVol(0x11), MOS_RC__NOT_FOUND);
    // Registers the tree without a node, which separates this refusal from the one above.
    ASSERT_EQ(AddTrees({{kTreeA}}), MOS_RC__SUCCESS);
    EXPECT_EQ(AddVols({{0x11, kTreeA}}), MOS_RC__ERROR) << "tree without snapshot nodes";
    EXPECT_EQ(RemVol(0x11), MOS_RC__NOT_FOUND);

    AddTreesWithNodes({kTreeA});
    ASSERT_EQ(AddVols({{0x11, kTreeA, 5}}), MOS_RC__SUCCESS);
    EXPECT_EQ(AddVols({{0x11, kTreeA, 5}}), MOS_RC__SUCCESS) << "unchanged: already there";
    EXPECT_EQ(AddVols({{0x11, kTreeA, 6}}), MOS_RC__SUCCESS) << "a newer generation refreshes it";
    // Generation 5 is now the older one: the refresh above took place.
    EXPECT_EQ(AddVols({{0x11, kTreeA, 5}}), MOS_RC__ERROR);
    EXPECT_EQ(RemVol(0x11), MOS_RC__SUCCESS);
    EXPECT_EQ(RemVol(0x11), MOS_RC__NOT_FOUND);
}

TEST_F(KavObjTest, APeersHostNamesChangeOnlyWithANewHostGeneration)
{
    // Kept in one variable so that the port stays the same and only the host names and their
    // generation vary between the three adds.
    M::Peer peer = DeadPeer(3);
    ASSERT_EQ(AddPeers({peer}), MOS_RC__SUCCESS);
    EXPECT_TRUE(kav.WaitLogged("Tgt 3 Ip: 127.0.0.1"));
    peer.hosts = {"127.0.0.2"};
    // SUCCESS here does not mean the new name was taken; the log check at the end shows that it
    // was not.
    EXPECT_EQ(AddPeers({peer}), MOS_RC__SUCCESS);
    peer.hostGen = 2;
    peer.hosts = {"127.0.0.3"};
    EXPECT_EQ(AddPeers({peer}), MOS_RC__SUCCESS);
    EXPECT_TRUE(kav.WaitLogged("Tgt 3 Ip: 127.0.0.3"));
    EXPECT_FALSE(kav.Logged("Tgt 3 Ip: 127.0.0.2")) << "same generation, names kept";
    EXPECT_EQ(RemPeer(3), MOS_RC__SUCCESS);
}

TEST_F(KavObjTest, TreeRemovalsVolumeUpdatesAndTreeUpdatesByRuns)
{
    AddTreesWithNodes({kTreeA, kTreeB, kTreeC});
    // The unknown tree sits between two known ones: it neither changes the answer nor stops the
    // removal of tree C behind it.
    EXPECT_EQ(Code(TGT_MSG_TYPE__REM_VTREES, M::IdListRecord(kav.gen, {kTreeA, kNoTree, kTreeC})), MOS_RC__SUCCESS);
    EXPECT_EQ(Trees(), std::vector<UINT64>{kTreeB});

    ASSERT_EQ(AddVols({{0x21, kTreeB}, {0x23, kTreeB}}), MOS_RC__SUCCESS);
    // Volume 0x22 is not registered, which decides the answer for the whole record, yet 0x23 after
    // it must still be updated.
    EXPECT_EQ(Code(TGT_MSG_TYPE__UPDATE_VOL, M::UpdateVolRecord(kav.gen, {{0x21, kTreeB, 2}, {0x22, kTreeB, 2},
                                                                          {0x23, kTreeB, 2}})),
              MOS_RC__NOT_FOUND);
    // Both registered volumes took generation 2: 1 is now older.
    for (UINT64 volId : {0x21ull, 0x23ull}) {
        EXPECT_EQ(Code(TGT_MSG_TYPE__UPDATE_VOL, M::UpdateVolRecord(kav.gen, {{volId, kTreeB, 1}})), MOS_RC__INVALID)
            << volId;
    }

    AddTreesWithNodes({kTreeA});
    const std::string runA = "Update vtree a1, delete generation";
    const std::string runB = "Update vtree b2, delete generation";
    // Fixes the baseline before the next command. Tree A's node was sent twice, before its removal
    // and after it was registered again, and tree B's once, so the counts are 2 and 1.
    ASSERT_TRUE(kavTest_WaitFor([&] { return kav.Count(runA) == 2 && kav.Count(runB) == 1; }));
    // Neighbouring nodes of the same tree form one run, and a tree that comes back later starts
    // another. A, B, A therefore adds two lines for A and one for B: 2 + 2 = 4 and 1 + 1 = 2.
    EXPECT_EQ(Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(kav.gen, false, {{kTreeA, 1, 0, (UINT32)kTreeA},
                                                                      {kTreeB, 1, 0, (UINT32)kTreeB},
                                                                      {kTreeA, 1, 0, (UINT32)kTreeA}})),
              MOS_RC__SUCCESS);
    EXPECT_TRUE(kavTest_WaitFor([&] { return kav.Count(runA) == 4 && kav.Count(runB) == 2; }))
        << "A, B, A: three runs";
}

TEST_F(KavObjTest, ARunWithALowerDeletionGenerationIsRefusedTheOthersApply)
{
    ASSERT_EQ(AddTrees({{kTreeA}, {kTreeB}}), MOS_RC__SUCCESS);
    // Sets tree A's deletion generation to 5, so the 3 in the next record is a step back.
    ASSERT_EQ(Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(kav.gen, false, {{kTreeA, 5}})), MOS_RC__SUCCESS);
    EXPECT_EQ(Code(TGT_MSG_TYPE__UPDATE_VTREE,
                   M::UpdateVtreeRecord(kav.gen, false, {{kTreeA, 3, 0, 2, 2}, {kTreeB, 1, 0, (UINT32)kTreeB}})),
              MOS_RC__INVALID);
    // Tree B had no node before that record, and a volume on such a tree is refused, so this
    // success shows that B's run was applied despite the INVALID answer.
    EXPECT_EQ(AddVols({{0x31, kTreeB}}), MOS_RC__SUCCESS) << "B's run gave it its node";
}

TEST_F(KavObjTest, AReconfigurationSweepsWhatItsListsLeaveOut)
{
    AddTreesWithNodes({kTreeA, kTreeB});
    ASSERT_EQ(AddVols({{0x41, kTreeA}, {0x42, kTreeB}}), MOS_RC__SUCCESS);
    ASSERT_EQ(AddHeads({{1, 1}, {2, 1}}), MOS_RC__SUCCESS);
    ASSERT_EQ(AddPeers({DeadPeer(3), DeadPeer(4)}), MOS_RC__SUCCESS);
    // The mode must match the server's.
    EXPECT_EQ(AddTrees({{kTreeA}}, true), MOS_RC__WRONG_RECONF_MODE);

    // Tree B, volume 0x42, head 2 and peer 4 are missing from the lists below, and each must be
    // gone afterwards.
    ASSERT_TRUE(Reconf([&] {
        // The reverse of the mismatch above: an ordinary add while the server is reconfiguring.
        EXPECT_EQ(AddTrees({{kTreeA}}), MOS_RC__WRONG_RECONF_MODE);
        EXPECT_EQ(AddTrees({{kTreeA}}, true), MOS_RC__SUCCESS) << "an existing one counts as success";
        // One element fails; the others are added or kept, the rest swept.
        EXPECT_EQ(AddVols({{0x41, kTreeA}, {0x43, kNoTree}, {0x44, kTreeA}}, true), MOS_RC__ERROR);
        EXPECT_EQ(AddHeads({{1, 1}}, true), MOS_RC__SUCCESS);
        EXPECT_EQ(AddPeers({DeadPeer(3)}, true), MOS_RC__SUCCESS);
    }));
    EXPECT_EQ(Trees(), std::vector<UINT64>{kTreeA});
    EXPECT_EQ(RemVol(0x42), MOS_RC__NOT_FOUND);
    // Volume 0x43 was listed but names an unknown tree, so it was never added, unlike 0x42, which
    // was swept.
    EXPECT_EQ(RemVol(0x43), MOS_RC__NOT_FOUND);
    EXPECT_EQ(RemPeer(4), MOS_RC__NOT_FOUND);
    EXPECT_TRUE(kav.WaitLogged("Head 2 removed"));
    // Has to come before the second reconfiguration, which does remove head 1 and logs it.
    EXPECT_FALSE(kav.Logged("Head 1 removed"));

    // Empty lists remove every object of every kind.
    ASSERT_TRUE(Reconf([&] {
        EXPECT_EQ(AddPeers({}, true), MOS_RC__SUCCESS);
        EXPECT_EQ(AddVols({}, true), MOS_RC__SUCCESS);
        EXPECT_EQ(AddTrees({}, true), MOS_RC__SUCCESS);
        EXPECT_EQ(AddHeads({}, true), MOS_RC__SUCCESS);
    }));
    EXPECT_EQ(Trees(), std::vector<UINT64>{});
    EXPECT_EQ(RemVol(0x41), MOS_RC__NOT_FOUND);
    EXPECT_EQ(RemVol(0x44), MOS_RC__NOT_FOUND);
    EXPECT_EQ(RemPeer(3), MOS_RC__NOT_FOUND);
    EXPECT_TRUE(kav.WaitLogged("Head 1 removed"));
}

TEST_F(KavObjTest, RecordsShorterThanTheirCountAnnounceAreRefusedBeforeAnyChange)
{
    AddTreesWithNodes({kTreeA});
    const UINT16 g = kav.gen;
    // Each record announces two elements and holds one (or lacks its
    // trailing words); what the one names must not appear.
    auto cut = [](std::vector<UINT8> rec, size_t drop) {
        rec.resize(rec.size() - drop);
        return rec;
    };
    // Overwrites the element count, which is the first 4 bytes of these records. With 2 written
    // over a record built from one element, the second element would lie past the end.
    auto withCount = [](std::vector<UINT8> rec, UINT32 n) {
        memcpy(rec.data(), &n, 4);
        return rec;
    };
    struct Case {
        const char *pWhat;
        UINT32 type;
        std::vector<UINT8> rec;
    };
    const Case cases[] = {
        {"ADD_TGT", TGT_MSG_TYPE__ADD_TGT, withCount(M::AddTgtRecord(g, false, {DeadPeer(3)}), 2)},
        {"ADD_VOL words", TGT_MSG_TYPE__ADD_VOL, cut(M::AddVolRecord(g, false, {{0x51, kTreeA}}), 4)},
        {"ADD_VOL", TGT_MSG_TYPE__ADD_VOL, withCount(M::AddVolRecord(g, false, {{0x51, kTreeA}}), 2)},
        {"ADD_VTREE", TGT_MSG_TYPE__ADD_VTREE, withCount(M::AddVtreeRecord(g, false, {{kTreeC}}), 2)},
        {"UPDATE_MULTIHEADS", TGT_MSG_TYPE__UPDATE_MULTIHEADS, withCount(M::HeadsRecord(g, false, {{7, 1}}), 2)},
        {"UPDATE_VOL", TGT_MSG_TYPE__UPDATE_VOL, cut(M::UpdateVolRecord(g, {{0x51, kTreeA}}), 1)},
        {"UPDATE_VTREE", TGT_MSG_TYPE__UPDATE_VTREE, withCount(M::UpdateVtreeRecord(g, false, {{kTreeA, 9}}), 2)},
        {"REM_VTREES", TGT_MSG_TYPE__REM_VTREES, withCount(M::IdListRecord(g, {kTreeA}), 2)},
        {"CREATE_SNAP_START", TGT_MSG_TYPE__CREATE_SNAP_START, withCount(M::IdListRecord(g, {0x51}), 2)},
        {"CREATE_SNAP_END", TGT_MSG_TYPE__CREATE_SNAP_END, withCount(M::IdListRecord(g, {0x51}, 42), 2)},
        {"CREATE_SNAP_END header", TGT_MSG_TYPE__CREATE_SNAP_END, M::IdListRecord(g, {}, 30)},
        {"START_NET_TEST", TGT_MSG_TYPE__START_NET_TEST, cut(M::NetTestRecord(1, 1, 0), 2)},
    };
    for (const Case &c : cases) {
        // The length check has to come first: volume 0x51 does not exist, so a server that looked
        // up elements before checking the length could answer with a different code.
        EXPECT_EQ(Code(c.type, c.rec), MOS_RC__INTERFACE_ERROR) << c.pWhat;
    }
    // Covers two cases at once: tree C was not added by the short ADD_VTREE, and tree A was not
    // removed by the short REM_VTREES.
    EXPECT_EQ(Trees(), std::vector<UINT64>{kTreeA});
    EXPECT_EQ(RemVol(0x51), MOS_RC__NOT_FOUND);
    EXPECT_EQ(RemPeer(3), MOS_RC__NOT_FOUND);
    EXPECT_FALSE(kav.Logged("Tgt 3 Ip"));
}

TEST_F(KavObjTest, BadElementsAreRefusedTheGroupAnswersErrorAndGoodOnesStillApply)
{
    AddTreesWithNodes({kTreeA});
    // Long enough to fill the name field with no room for a terminating NUL.
    std::string noNul(64, 'x');
    struct Case {
        const char *pWhat;
        M::Peer peer;
    };
    const UINT32 port = kavTest_UnusedPort(AF_INET);
    // The last two values of a peer are its socket count and its announced host count. The host
    // cases announce 0 or 9 while the list still holds one name, so the count itself is what gets
    // refused.
    const Case cases[] = {
        {"id 0", {0, port}},
        {"own id", {kOwn, port}},
        {"no hosts", {3, port, 1, {"127.0.0.1"}, 1, 0}},
        {"nine hosts", {3, port, 1, {"127.0.0.1"}, 1, 9}},
        {"no socket", {3, port, 1, {"127.0.0.1"}, 0}},
        {"nine sockets", {3, port, 1, {"127.0.0.1"}, 9}},
        {"port 0", {3, 0}},
        {"port above 65535", {3, 65536}},
        {"only empty names", {3, port, 1, {"", ""}}},
        {"name without NUL", {3, port, 1, {noNul}}},
    };
    for (const Case &c : cases) {
        // The good peer 4 beside it is still added.
        EXPECT_EQ(AddPeers({c.peer, DeadPeer(4)}), MOS_RC__ERROR) << c.pWhat;
        EXPECT_EQ(RemPeer(c.peer.tgtId), MOS_RC__NOT_FOUND) << c.pWhat;
        // Shows that the good peer was added, and clears it so that the next round's add has to
        // create it again.
        EXPECT_EQ(RemPeer(4), MOS_RC__SUCCESS) << c.pWhat;
    }
    struct VolCase {
        const char *pWhat;
        M::Vol vol;
    };
    // The fourth value of a volume is its VTO id, the node it refers to within the tree.
    const VolCase volCases[] = {
        {"volume 0", {0, kTreeA}},
        {"tree 0", {0x61, 0}},
        {"vtoId 0", {0x61, kTreeA, 1, 0}},
    };
    for (const VolCase &c : volCases) {
        EXPECT_EQ(AddVols({c.vol}), MOS_RC__ERROR) << c.pWhat;
        EXPECT_EQ(RemVol(c.vol.volId), MOS_RC__NOT_FOUND) << c.pWhat;
    }
    // The values after the tree id are the snapshot time and bThin. Each of the two records breaks
    // just one of them, and tree B must not show up in the list afterwards.
    EXPECT_EQ(AddTrees({{kTreeB, 1, 2}}), MOS_RC__ERROR) << "bThin 2";
    EXPECT_EQ(AddTrees({{kTreeB, 0}}), MOS_RC__ERROR) << "snapshot time 0";
    EXPECT_EQ(Trees(), std::vector<UINT64>{kTreeA});
}

} // namespace
