// Client I/O end to end through two mirror partners: a data client writes
// to the primary (A), reads back from it, and the secondary's copy (B),
// read as its partner reads it, holds the same LBs. Every LB the test has
// written is checked against a model of what each LB should hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/file_env.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kPeerGroup = CONT_NET__RECV_GROUP__TGT_IO_MAIN;

class KavPairIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(client.Open(pair.a.port, 0x7101));
        ASSERT_TRUE(partner.Open(pair.b.port, 0x7102, 0x01280000u, NET_OWNER_TYPE__TGT));
    }
    void TearDown() override
    {
        client.Close();
        partner.Close();
        pair.a.Kill();
        pair.b.Kill();
    }

    static KavClientIo Io(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs)
    {
        return KavPair::ClientIo(comb, offsetInComb, sizeInLbs);
    }
    // B's copy of a range, read as A reads it (the tree's snapshot node).
    KavClientReply ReadSecondary(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs)
    {
        return partner.Call(
            TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup,
            KavClient::ReadSecRecord(KavPair::CombIdOf(comb), offsetInComb, sizeInLbs, 1, (uint32_t)KavPair::kTree, 1, 0));
    }

    // What each written LB holds: the seed of its pattern, 0 for zeros.
    // Teeth the model holds and that were never trimmed exist on both.
    void Record(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t seed)
    {
        std::vector<uint32_t> &tooth = model_[{comb, offsetInComb / kToothLbs}];
        tooth.resize(kToothLbs, 0);
        for (uint32_t lb = 0; lb < sizeInLbs; lb++) {
            tooth[offsetInComb % kToothLbs + lb] = seed;
        }
    }
    std::vector<uint8_t> Expected(uint32_t comb, uint32_t tooth) const
    {
        const std::vector<uint32_t> &seeds = model_.at({comb, tooth});
        std::vector<uint8_t> d((size_t)kToothLbs * KAV_CLIENT__LB, 0);
        for (uint32_t lb = 0; lb < kToothLbs; lb++) {
            if (seeds[lb] != 0) {
                const std::vector<uint8_t> p =
                    KavClient::Pattern(KavPair::CombIdOf(comb), tooth * kToothLbs + lb, 1, seeds[lb]);
                std::copy(p.begin(), p.end(), d.begin() + (size_t)lb * KAV_CLIENT__LB);
            }
        }
        return d;
    }
    // Every modelled tooth, whole, from A and from B's copy.
    void CheckAllTeeth()
    {
        for (const auto &t : model_) {
            const uint32_t comb = t.first.first;
            const uint32_t tooth = t.first.second;
            SCOPED_TRACE("comb " + std::to_string(comb) + " tooth " + std::to_string(tooth));
            const std::vector<uint8_t> want = Expected(comb, tooth);
            const KavClientReply ra = client.Read(Io(comb, tooth * kToothLbs, kToothLbs));
            ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
            EXPECT_EQ(KavClient::FirstDifferentLb(ra.payload, want), -1) << "on A";
            const KavClientReply rb = ReadSecondary(comb, tooth * kToothLbs, kToothLbs);
            ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
            EXPECT_EQ(KavClient::FirstDifferentLb(rb.payload, want), -1) << "on B";
        }
    }
    // A's volume quiesced or not, as the manager sets it.
    UINT32 SetQuiesced(bool bQuiesced)
    {
        KavManager::Vol vol = {KavPair::kVol, KavPair::kTree, 1, (UINT32)KavPair::kTree};
        vol.bQuiesced = bQuiesced ? 1 : 0;
        return pair.a.Code(TGT_MSG_TYPE__ADD_VOL, KavManager::AddVolRecord(pair.a.gen, false, {vol}));
    }
    // Whether a reply reached the client within ms; keep-alives are taken
    // off the socket, a reply is left on it.
    bool ReplyWithin(int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            pollfd pfd{client.Socket().Fd(), POLLIN, 0};
            rawnet::Lead lead;
            if (poll(&pfd, 1, 20) <= 0 ||
                recv(pfd.fd, lead.data(), lead.size(), MSG_PEEK | MSG_DONTWAIT) != (ssize_t)lead.size()) {
                continue;
            }
            if ((rawnet::get32(lead.data(), rawnet::kProp) & 0xF00u) != 0x600u) {
                return true;
            }
            EXPECT_TRUE(client.Socket().RecvLead(&lead));
        }
        return false;
    }

    KavPair pair{env_G, "kpio"};
    KavClient client;  // the owner data client, on A
    KavClient partner; // as A, a data server, to B
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> model_;
};

TEST_F(KavPairIoTest, WritesIntoNewAndExistingTeethReadBackFromAAndFromBsCopy)
{
    const struct {
        const char *pName;
        uint32_t comb;
        uint32_t offsetInComb;
        uint32_t sizeInLbs;
    } cases[] = {
        {"8 LB opening a new tooth", 1, 0, 8},
        {"a whole new tooth", 1, kToothLbs, kToothLbs},
        {"inside an existing tooth", 1, 8, 16},
        {"to the end of an existing tooth", 1, kToothLbs + 1000, kToothLbs - 1000},
        {"8 LB at the end of a new tooth", 1, 5 * kToothLbs + kToothLbs - 8, 8},
        {"a whole existing tooth", 1, 5 * kToothLbs, kToothLbs},
        {"a new tooth of the second comb", 2, 3 * kToothLbs + 512, 1024},
    };
    uint32_t seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        const uint64_t combId = KavPair::CombIdOf(c.comb);
        const std::vector<uint8_t> data = KavClient::Pattern(combId, c.offsetInComb, c.sizeInLbs, seed);
        ASSERT_EQ(client.Write(Io(c.comb, c.offsetInComb, c.sizeInLbs), data).code, (uint32_t)MOS_RC__SUCCESS);
        Record(c.comb, c.offsetInComb, c.sizeInLbs, seed);
        const KavClientReply ra = client.Read(Io(c.comb, c.offsetInComb, c.sizeInLbs));
        ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
        ASSERT_EQ(ra.payload.size(), data.size());
        EXPECT_EQ(KavClient::FirstWrongLb(ra.payload, combId, c.offsetInComb, seed), -1);
        const KavClientReply rb = ReadSecondary(c.comb, c.offsetInComb, c.sizeInLbs);
        ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
        ASSERT_EQ(rb.payload.size(), data.size());
        EXPECT_EQ(KavClient::FirstWrongLb(rb.payload, combId, c.offsetInComb, seed), -1);
        seed++;
    }
    // Later writes left the earlier LBs of their teeth as they were, and
    // what no write reached reads as zeros.
    CheckAllTeeth();
}

TEST_F(KavPairIoTest, ZeroWritesReadAsZerosAndATrimmedToothIsAbsentOnBoth)
{
    const uint32_t tooth = 3 * kToothLbs;
    const uint64_t combId = KavPair::CombIdOf(1);
    ASSERT_EQ(client.Write(Io(1, tooth, kToothLbs), KavClient::Pattern(combId, tooth, kToothLbs, 7)).code,
              (uint32_t)MOS_RC__SUCCESS);
    Record(1, tooth, kToothLbs, 7);
    ASSERT_EQ(client.WriteZero(Io(1, tooth + 100, 200)).code, (uint32_t)MOS_RC__SUCCESS);
    Record(1, tooth + 100, 200, 0);
    CheckAllTeeth();

    // A zero write of a tooth nobody wrote reads as zeros, or as absent.
    ASSERT_EQ(client.WriteZero(Io(1, 4 * kToothLbs, 64)).code, (uint32_t)MOS_RC__SUCCESS);
    const KavClientReply rz = client.Read(Io(1, 4 * kToothLbs, 64));
    if (rz.code == MOS_RC__SUCCESS) {
        EXPECT_EQ(rz.payload, std::vector<uint8_t>(64 * KAV_CLIENT__LB, 0));
    } else {
        EXPECT_EQ(rz.code, (uint32_t)MOS_RC__IO_ZERO_BUF);
    }

    ASSERT_EQ(client.Trim(Io(1, tooth, 0)).code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(client.Read(Io(1, tooth, kToothLbs)).code, (uint32_t)MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(ReadSecondary(1, tooth, kToothLbs).code, (uint32_t)MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(client.Read(Io(1, tooth + 100, 8)).code, (uint32_t)MOS_RC__IO_ZERO_BUF);
}

// The replies of a quiesced volume wait for the end of the quiesce; the
// writes behind them are on both copies already.
TEST_F(KavPairIoTest, AQuiescedVolumesWritesLandOnBothAndTheirRepliesComeWhenItEnds)
{
    const uint64_t combId = KavPair::CombIdOf(1);
    ASSERT_EQ(SetQuiesced(true), (UINT32)MOS_RC__SUCCESS);
    const struct {
        uint32_t offsetInComb;
        uint32_t sizeInLbs;
    } writes[] = {{6 * kToothLbs, 64}, {6 * kToothLbs + 64, kToothLbs - 64}};
    std::vector<uint32_t> ids;
    uint32_t seed = 11;
    for (const auto &w : writes) {
        ids.push_back(client.Send(TGT_MSG_TYPE__IO_WRITE_PRI, CONT_NET__RECV_GROUP__INI_IO,
                                  KavClient::WritePayload(Io(1, w.offsetInComb, w.sizeInLbs),
                                                          KavClient::Pattern(combId, w.offsetInComb, w.sizeInLbs,
                                                                             seed))));
        // B's copy has the data while A holds the reply.
        bool bOnB = false;
        for (int i = 0; i < 200 && !bOnB; i++) {
            const KavClientReply rb = ReadSecondary(1, w.offsetInComb, w.sizeInLbs);
            bOnB = rb.code == MOS_RC__SUCCESS &&
                   KavClient::FirstWrongLb(rb.payload, combId, w.offsetInComb, seed) == -1;
            if (!bOnB) {
                usleep(50000);
            }
        }
        EXPECT_TRUE(bOnB) << w.offsetInComb;
        Record(1, w.offsetInComb, w.sizeInLbs, seed);
        seed++;
    }
    EXPECT_FALSE(ReplyWithin(500)) << "a reply of a quiesced volume was sent";
    ASSERT_EQ(SetQuiesced(false), (UINT32)MOS_RC__SUCCESS);
    for (uint32_t id : ids) {
        KavClientReply r;
        ASSERT_TRUE(client.Recv(&r));
        EXPECT_EQ(r.msgId, id) << "replies out of completion order";
        EXPECT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
    }
    CheckAllTeeth();
}

} // namespace

namespace {

// A write while the partner is degraded lands on A only, marked dirty; the
// rebuild the manager then asks for brings it to B's copy, ends in
// COPY_DONE, and the manager's NORMAL is accepted.
TEST_F(KavPairIoTest, AWriteWhileThePartnerIsDegradedReachesItThroughTheRebuild)
{
    typedef KavManager M;
    constexpr UINT32 kRemoteDegraded = 16;
    KavRun &a = pair.a;
    const UINT64 comb = KavPair::CombIdOf(1);
    const uint32_t offset = 3 * kToothLbs + 8;
    const M::CombState degraded = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, kRemoteDegraded, M::RAID_NORMAL, 1, 2};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, degraded)), (UINT32)MOS_RC__SUCCESS);
    const std::vector<uint8_t> data = KavClient::Pattern(comb, offset, 64, 11);
    ASSERT_EQ(client.Write(Io(1, offset, 64), data).code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_NE(ReadSecondary(1, offset, 64).payload, data) << "the degraded partner got the write";

    const size_t reportsBefore = env_G->manager.DevReports(M::UPDATE_COMB_STATE).size();
    const M::CombState copy = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_COPY, kRemoteDegraded, 1, 3};
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, copy)), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(env_G->manager.WaitDevReports(M::UPDATE_COMB_STATE, reportsBefore + 1, 30000));
    M::CombReport report = {};
    ASSERT_TRUE(M::DecodeCombReport(env_G->manager.DevReports(M::UPDATE_COMB_STATE).back().body, &report));
    EXPECT_EQ(report.raidState, M::RAID_COPY_DONE);
    const M::CombState normal = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, M::RAID_NORMAL, M::RAID_COPY_DONE, 1, 4};
    EXPECT_EQ(a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(a.gen, normal)), (UINT32)MOS_RC__SUCCESS);

    const KavClientReply b = ReadSecondary(1, offset, 64);
    ASSERT_EQ(b.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(b.payload, data);
}

} // namespace

namespace {

// With B gone, A's write asks the manager whether B may be declared bad: a
// permit lets the write succeed on A alone; no decision, or the manager
// keeping B, fails it.
struct PermitCase {
    const char *pName;
    UINT32 permit;
    UINT32 writeCode;
};

class KavPairPermitTest : public KavPairIoTest, public testing::WithParamInterface<PermitCase> {};

TEST_P(KavPairPermitTest, AWriteWithThePartnerGoneAnswersByTheManagersPermit)
{
    typedef KavManager M;
    pair.b.Kill();
    {
        std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
        env_G->manager.permitAnswers = {GetParam().permit, GetParam().permit, GetParam().permit};
    }
    const UINT64 comb = KavPair::CombIdOf(1);
    const std::vector<uint8_t> data = KavClient::Pattern(comb, 8, 64, 5);
    EXPECT_EQ(client.Write(Io(1, 8, 64), data).code, GetParam().writeCode);
    EXPECT_FALSE(env_G->manager.DevReports(M::DEGRADE_COMB_PERMIT).empty()) << "no permit was asked";
}

INSTANTIATE_TEST_SUITE_P(Permits, KavPairPermitTest,
                         testing::Values(PermitCase{"Granted", MOS_RC__SUCCESS, MOS_RC__SUCCESS},
                                         PermitCase{"Undecided", MOS_RC__RETRY, MOS_RC__IO_HARD_ERROR},
                                         PermitCase{"PartnerKept", MOS_RC__ABORTED, MOS_RC__IO_HARD_ERROR}),
                         [](const testing::TestParamInfo<PermitCase> &info) { return info.param.pName; });

} // namespace
