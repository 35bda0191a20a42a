// Client writes on the primary (A) while its maintenance holder (B) is
// synchronised back. The holder has the newer teeth: a write of part of a
// tooth merges into the holder's tooth, and it completes even when the
// holder is just pushing that tooth to A, with its copy read-locked until A
// answers (A's side of the tooth is held by the write, which must write the
// holder's copy too). When the pull has ended, A's own copy and B's hold
// every tooth of the holder with the client's writes over it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kSlotLbs = 8;
constexpr UINT32 kMmDiffSync = 1024;
constexpr UINT32 kReversePull = 1026; // COPY with MM_DIFF_SYNC
constexpr UINT32 kCopyError = 128;
constexpr uint32_t kHolderSeed = 1;
// Rounds of writes go on while the pull runs, each into a slot of its own.
constexpr uint32_t kMaxRounds = 48;

class KavPairReverseTest : public testing::Test {
protected:
    void SetUp() override
    {
        pair.numCombs = 1;
        pair.extraProtsA = {{KavPair::kTgtB, kMmDiffSync, M::PROT_MAINTENANCE}};
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(client.Open(pair.a.port, 0x7201));
        ASSERT_TRUE(asA.Open(pair.b.port, 0x7202, 0x01280000u, NET_OWNER_TYPE__TGT));
    }
    void TearDown() override
    {
        client.Close();
        asA.Close();
        pair.a.Kill();
        pair.b.Kill();
    }

    static KavClientIo Io(uint32_t offsetInComb, uint32_t sizeInLbs)
    {
        KavClientIo io;
        io.combId = kComb;
        io.offsetInComb = offsetInComb;
        io.sizeInLbs = sizeInLbs;
        io.combGenNum = 1;
        io.volId = KavPair::kVol;
        io.volGenNum = 1;
        return io;
    }
    // The maintenance protection of A's comb asked into state newRaid.
    UINT32 SetMaint(UINT32 newRaid, UINT32 curRaid, UINT16 cmdGen)
    {
        M::CombState s = {kComb, M::COMB_PRIMARY, M::COMB_PRIMARY, newRaid, curRaid, 1, cmdGen};
        s.raidType = M::PROT_MAINTENANCE;
        return pair.a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(pair.a.gen, s));
    }
    // The end of the pull as A reported it (COPY_DONE or COPY_ERROR of the
    // maintenance protection), 0 while none came.
    UINT32 PullEnd(size_t reportsBefore)
    {
        const std::vector<KavManager::DevReport> reports = env_G->manager.DevReports(M::UPDATE_COMB_STATE);
        for (size_t i = reportsBefore; i < reports.size(); i++) {
            M::CombReport r = {};
            if (M::DecodeCombReport(reports[i].body, &r) && r.combId == kComb && r.protType == M::PROT_MAINTENANCE &&
                (r.raidState == M::RAID_COPY_DONE || r.raidState == kCopyError)) {
                return r.raidState;
            }
        }
        return 0;
    }
    // A tooth as it must read: the holder's, with every round's slot over it.
    static std::vector<uint8_t> Expected(uint32_t tooth, uint32_t rounds)
    {
        std::vector<uint8_t> d = KavClient::Pattern(kComb, tooth * kToothLbs, kToothLbs, kHolderSeed);
        for (uint32_t r = 0; r < rounds; r++) {
            const std::vector<uint8_t> w = KavClient::Pattern(kComb, Slot(tooth, r), kSlotLbs, Seed(r));
            std::copy(w.begin(), w.end(), d.begin() + (size_t)r * kSlotLbs * KAV_CLIENT__LB);
        }
        return d;
    }
    // What the holder kept while A was away: whole teeth 0 to teeth - 1,
    // which A does not have.
    void HolderHas(uint32_t teeth)
    {
        for (uint32_t t = 0; t < teeth; t++) {
            std::vector<uint8_t> req = KavClient::WriteSecRecord(kComb, t * kToothLbs, kToothLbs, 1, 0,
                                                                 (uint32_t)KavPair::kTree, 1, 0);
            const std::vector<uint8_t> data = KavClient::Pattern(kComb, t * kToothLbs, kToothLbs, kHolderSeed);
            req.insert(req.end(), data.begin(), data.end());
            ASSERT_EQ(asA.Call(TGT_MSG_TYPE__IO_WRITE_SEC, CONT_NET__RECV_GROUP__TGT_IO_COPY, req).code,
                      (uint32_t)MOS_RC__SUCCESS)
                << "tooth " << t;
        }
        // The raw client sends no keep-alives: a connection silent while the
        // holder was filled (slow under a sanitizer) may have been dropped.
        client.Close();
        ASSERT_TRUE(client.Open(pair.a.port, 0x7204));
    }
    // B's copy of a tooth, read as A reads it.
    KavClientReply ReadB(uint32_t tooth)
    {
        return asA.Call(TGT_MSG_TYPE__IO_READ_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                        KavClient::ReadSecRecord(kComb, tooth * kToothLbs, kToothLbs, 1, (uint32_t)KavPair::kTree, 1,
                                                 0));
    }
    // The tooth as the client reads it from A and as A reads B's copy.
    void ExpectBothHold(uint32_t tooth, const std::vector<uint8_t> &want)
    {
        SCOPED_TRACE("tooth " + std::to_string(tooth));
        const KavClientReply ra = client.Read(Io(tooth * kToothLbs, kToothLbs));
        ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(ra.payload == want) << "A's copy";
        const KavClientReply rb = ReadB(tooth);
        ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(rb.payload == want) << "B's copy";
    }
    static uint32_t Slot(uint32_t tooth, uint32_t round) { return tooth * kToothLbs + round * kSlotLbs; }
    static uint32_t Seed(uint32_t round) { return 10 + round; }

    static constexpr UINT64 kComb = KavPair::CombIdOf(1);
    KavPair pair{env_G, "kprev"};
    KavClient client; // the owner data client, on A
    KavClient asA;    // as A, a data server, to B
};

// Before the pull has brought a tooth, A has no copy of it: a write of
// part of it takes the rest from the holder, so that A's own copy is whole
// (the holder's data, the write over it) even if no pull ever comes; a zero
// write merges zeros. The holder gets the written range.
TEST_F(KavPairReverseTest, APartialWriteBeforeThePullMergesTheHoldersTooth)
{
    HolderHas(2);
    const std::vector<uint8_t> data = KavClient::Pattern(kComb, 100, kSlotLbs, 7);
    ASSERT_EQ(client.Write(Io(100, kSlotLbs), data).code, (uint32_t)MOS_RC__SUCCESS);
    ASSERT_EQ(client.WriteZero(Io(kToothLbs + 200, 16)).code, (uint32_t)MOS_RC__SUCCESS);

    std::vector<std::vector<uint8_t>> want = {KavClient::Pattern(kComb, 0, kToothLbs, kHolderSeed),
                                              KavClient::Pattern(kComb, kToothLbs, kToothLbs, kHolderSeed)};
    std::copy(data.begin(), data.end(), want[0].begin() + 100 * KAV_CLIENT__LB);
    std::fill(want[1].begin() + 200 * KAV_CLIENT__LB, want[1].begin() + 216 * KAV_CLIENT__LB, 0);
    for (uint32_t t = 0; t < 2; t++) {
        SCOPED_TRACE("tooth " + std::to_string(t));
        const KavClientReply rb = ReadB(t);
        ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(rb.payload == want[t]) << "the holder's copy";
        // Once the holder has no such tooth, A's reads are its own copy's.
        ASSERT_EQ(asA.Call(TGT_MSG_TYPE__TRIM_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                           KavClient::TrimSecRecord(kComb, t * kToothLbs, 1, (uint32_t)KavPair::kTree, 1))
                      .code,
                  (uint32_t)MOS_RC__SUCCESS);
        const KavClientReply ra = client.Read(Io(t * kToothLbs, kToothLbs));
        ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(ra.payload == want[t]) << "A's own copy";
    }
}

TEST_F(KavPairReverseTest, PartialWritesDuringThePullCompleteAndBothCopiesHoldTheMerge)
{
    constexpr uint32_t kTeeth = 24;
    HolderHas(kTeeth);

    const size_t reportsBefore = env_G->manager.DevReports(M::UPDATE_COMB_STATE).size();
    ASSERT_EQ(SetMaint(kReversePull, kMmDiffSync, 2), (UINT32)MOS_RC__SUCCESS);
    // Every round writes one slot of every tooth, all at once, so that the
    // writes meet the holder's pushes of their teeth; rounds go on until the
    // pull has ended.
    uint32_t rounds = 0;
    do {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reqs;
        for (uint32_t t = 0; t < kTeeth; t++) {
            reqs.push_back({TGT_MSG_TYPE__IO_WRITE_PRI,
                            KavClient::WritePayload(Io(Slot(t, rounds), kSlotLbs),
                                                    KavClient::Pattern(kComb, Slot(t, rounds), kSlotLbs,
                                                                       Seed(rounds)))});
        }
        const std::vector<KavClientReply> replies = client.Pipeline(reqs);
        for (uint32_t t = 0; t < kTeeth; t++) {
            ASSERT_EQ(replies[t].code, (uint32_t)MOS_RC__SUCCESS) << "round " << rounds << " tooth " << t;
        }
        rounds++;
    } while (PullEnd(reportsBefore) == 0 && rounds < kMaxRounds);
    ASSERT_TRUE(kavTest_WaitFor([&] { return PullEnd(reportsBefore) != 0; }, 60000));
    EXPECT_EQ(PullEnd(reportsBefore), M::RAID_COPY_DONE);
    RecordProperty("rounds", (int)rounds);
    RecordProperty("busy_pushes", (int)pair.a.Count("busy, the holder is asked to push again"));

    // The holder is in step again; A's reads are its own copy's. The raw
    // connection to B sent no keep-alives meanwhile: a fresh one reads.
    ASSERT_EQ(SetMaint(M::RAID_MM_NORMAL, M::RAID_COPY_DONE, 3), (UINT32)MOS_RC__SUCCESS);
    asA.Close();
    ASSERT_TRUE(asA.Open(pair.b.port, 0x7203, 0x01280000u, NET_OWNER_TYPE__TGT));
    for (uint32_t t = 0; t < kTeeth; t++) {
        ExpectBothHold(t, Expected(t, rounds));
    }
}

} // namespace
