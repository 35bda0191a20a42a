// The cleaning after a snapshot-deletion generation on a mirror pair: each
// server's rare loop (a minute after start-up, then every 10 s) has its
// devices clean their combs up to the generation the manager announced. The
// primary (A) cleans at once; the secondary (B) leaves a comb to a pass
// after the one that first saw the generation, so that its primary cleans
// first. Data the trees still see stays on both copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kSeed = 11;
// The first pass comes a minute after start-up; two more 10 s apart.
constexpr int kCleanLimitMs = 150000;

class KavPairCleanWatchdogTest : public testing::Test {
protected:
    typedef KavManager M;
    void SetUp() override
    {
        ASSERT_TRUE(pair.Start());
        // The test echoes no keep-alives: a lease longer than the test.
        for (KavRun *pKav : {&pair.a, &pair.b}) {
            const UINT32 code = pKav->Code(TGT_MSG_TYPE__ADD_RUD,
                                           kavManager_AddRudRecord(0xa1, pKav->tgtId, pKav->gen, false, false, 600000));
            ASSERT_TRUE(code == MOS_RC__SUCCESS || code == MOS_RC__ALREADY_EXISTS) << code;
        }
    }
    void TearDown() override
    {
        pair.a.Kill();
        pair.b.Kill();
    }
    // The lines of kav's trace that end a cleaning pass, in order.
    static std::vector<std::string> Passes(KavRun &kav)
    {
        std::vector<std::string> out;
        const std::string key = "Finish clean combs: ";
        const std::string trace = kav.Log();
        for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
            out.push_back(trace.substr(at + key.size(), trace.find('\n', at) - at - key.size()));
        }
        return out;
    }
    static bool Done(KavRun &kav)
    {
        for (const std::string &p : Passes(kav)) {
            if (p == "all done") {
                return true;
            }
        }
        return false;
    }
    // The deletion generation kav reports done for the tree.
    static UINT64 DoneGeneration(KavRun &kav)
    {
        const KavManagerReply r =
            kav.Cmd(TGT_MSG_TYPE__QUERY_VTREE_DEL_GEN, M::VtreeDelGenRecord(kav.gen, {KavPair::kTree}));
        std::vector<M::DelGen> gens;
        if (r.code != MOS_RC__SUCCESS || !M::DecodeDelGens(r.body, &gens) || gens.size() != 1) {
            ADD_FAILURE() << "deletion generations answered " << r.code;
            return 0;
        }
        return gens[0].generation;
    }

    KavPair pair{env_G, "kpclean"};
};

TEST_F(KavPairCleanWatchdogTest, ThePrimaryCleansAtOnceTheSecondaryAPassLaterAndBothFinish)
{
    KavClient client;
    ASSERT_TRUE(client.Open(pair.a.port, 0x7301));
    for (uint32_t comb = 1; comb <= pair.numCombs; comb++) {
        ASSERT_EQ(client.Write(KavPair::ClientIo(comb, 0, kToothLbs),
                               KavClient::Pattern(KavPair::CombIdOf(comb), 0, kToothLbs, kSeed))
                      .code,
                  (uint32_t)MOS_RC__SUCCESS);
    }
    client.Close();
    const UINT64 before = DoneGeneration(pair.a);
    // The manager announces the next deletion generation to both.
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        ASSERT_EQ(pKav->Code(TGT_MSG_TYPE__UPDATE_VTREE,
                             M::UpdateVtreeRecord(pKav->gen, false, {{KavPair::kTree, 2, 0, (UINT32)KavPair::kTree}})),
                  (UINT32)MOS_RC__SUCCESS);
    }
    ASSERT_TRUE(kavTest_WaitFor([&] { return Done(pair.a) && Done(pair.b); }, kCleanLimitMs))
        << "A: " << Passes(pair.a).size() << " passes, B: " << Passes(pair.b).size();
    const std::vector<std::string> passesA = Passes(pair.a);
    const std::vector<std::string> passesB = Passes(pair.b);
    EXPECT_EQ(passesA.front(), "all done") << "the primary waited";
    ASSERT_GE(passesB.size(), 2u);
    EXPECT_EQ(passesB.front(), "not all done") << "the secondary did not wait a pass";
    EXPECT_NE(DoneGeneration(pair.a), before);
    EXPECT_EQ(DoneGeneration(pair.a), DoneGeneration(pair.b));

    // What the tree still sees is on both copies.
    ASSERT_TRUE(client.Open(pair.a.port, 0x7302));
    KavClient partner;
    ASSERT_TRUE(partner.Open(pair.b.port, 0x7303, 0x01280000u, NET_OWNER_TYPE__TGT));
    for (uint32_t comb = 1; comb <= pair.numCombs; comb++) {
        const KavClientReply ra = client.Read(KavPair::ClientIo(comb, 0, kToothLbs));
        ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_EQ(KavClient::FirstWrongLb(ra.payload, KavPair::CombIdOf(comb), 0, kSeed), -1) << "A, comb " << comb;
        const KavClientReply rb = partner.Call(TGT_MSG_TYPE__IO_READ_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                                               KavClient::ReadSecRecord(KavPair::CombIdOf(comb), 0, kToothLbs, 1,
                                                                        (uint32_t)KavPair::kTree, 1, 0));
        ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_EQ(KavClient::FirstWrongLb(rb.payload, KavPair::CombIdOf(comb), 0, kSeed), -1) << "B, comb " << comb;
    }
}

} // namespace
