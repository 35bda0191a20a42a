// The data path of a mirror pair beyond plain writes: test-and-set with and
// without a data key, copy-on-write of teeth a snapshot shares, guards by
// the client's version with checksums on, the refusal codes of the volume,
// reservation and comb checks, a read's zero fill while the partner is
// degraded, and malformed records a thousand times over on the primary,
// after which it still serves deep I/O correctly. What A answers is
// checked against what B's copy holds, read as A reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/file_env.h"
#include "tgt/cont/kav_bad_records.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kLb = KAV_CLIENT__LB;
constexpr uint32_t kIniGroup = CONT_NET__RECV_GROUP__INI_IO;
constexpr uint32_t kPeerGroup = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
constexpr uint32_t kNewVersion = 0x01280000u; // the first client version that takes guards
constexpr uint32_t kOldVersion = 0x0127FFFFu;
constexpr uint64_t kKey = 0x0123456789ABCDEFull;

// Data as stored under a data key: every 8-byte word XORed with it.
std::vector<uint8_t> Keyed(std::vector<uint8_t> d, uint64_t key)
{
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
        uint64_t w;
        memcpy(&w, &d[i], 8);
        w ^= key;
        memcpy(&d[i], &w, 8);
    }
    return d;
}

std::vector<uint8_t> Zeros(uint32_t sizeInLbs)
{
    return std::vector<uint8_t>((size_t)sizeInLbs * kLb, 0);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &d, uint32_t fromLb, uint32_t lbs)
{
    return std::vector<uint8_t>(d.begin() + (size_t)fromLb * kLb, d.begin() + (size_t)(fromLb + lbs) * kLb);
}

void Overlay(std::vector<uint8_t> *pTooth, uint32_t offsetInTooth, const std::vector<uint8_t> &d)
{
    std::copy(d.begin(), d.end(), pTooth->begin() + (size_t)offsetInTooth * kLb);
}

class KavPairDataTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Under a data key the untouched part of a new tooth must be
        // written as zeros under the key.
        pair.treeKey = TreeKey();
        pair.bZeroPad = true;
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(client.Open(pair.a.port, 0x7301));
        ASSERT_TRUE(partner.Open(pair.b.port, 0x7302, kNewVersion, NET_OWNER_TYPE__TGT));
    }
    void TearDown() override
    {
        client.Close();
        partner.Close();
        pair.a.Kill();
        pair.b.Kill();
    }
    virtual uint64_t TreeKey() const { return 0; }

    static KavClientIo Io(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t flags = 0)
    {
        return KavPair::ClientIo(comb, offsetInComb, sizeInLbs, flags);
    }
    static std::vector<uint8_t> Data(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t seed)
    {
        return KavClient::Pattern(KavPair::CombIdOf(comb), offsetInComb, sizeInLbs, seed);
    }
    // B's copy of a range, of the data version (vtoId, time), as stored.
    // The connection is opened afresh: it may have been silent longer than
    // B lets a connection without keep-alives live.
    KavClientReply ReadB(uint32_t comb, uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t time = 1)
    {
        partner.Close();
        EXPECT_TRUE(partner.Open(pair.b.port, readerConId_++, kNewVersion, NET_OWNER_TYPE__TGT));
        return partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup,
                            KavClient::ReadSecRecord(KavPair::CombIdOf(comb), offsetInComb, sizeInLbs, 1,
                                                     (uint32_t)KavPair::kTree, time, 0));
    }
    // A reply holds plain (as stored when bKeyed) or, for an empty plain,
    // answers that the range has no tooth.
    void ExpectData(const KavClientReply &r, const std::vector<uint8_t> &plain, bool bKeyed, const char *pWhere)
    {
        if (plain.empty()) {
            EXPECT_EQ(r.code, (uint32_t)MOS_RC__IO_ZERO_BUF) << pWhere;
            return;
        }
        ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << pWhere;
        EXPECT_EQ(KavClient::FirstDifferentLb(r.payload, bKeyed ? Keyed(plain, TreeKey()) : plain), -1) << pWhere;
    }
    // A whole tooth as the volume reads it on A and as B's copy holds it
    // (the data version of time 1); an empty want: the tooth is absent.
    void ExpectTooth(uint32_t comb, uint32_t tooth, const std::vector<uint8_t> &want)
    {
        ExpectData(client.Read(Io(comb, tooth * kToothLbs, kToothLbs)), want, false, "on A");
        ExpectData(ReadB(comb, tooth * kToothLbs, kToothLbs), want, true, "on B");
    }

    KavPair pair{env_G, "kpdata"};
    KavClient client;  // the owner data client, on A, of version 1.40.0
    KavClient partner; // as A, a data server, to B
    uint64_t readerConId_ = 0x7380;
};

// ---- Test-and-set ------------------------------------------------------------------------

// The tree without a data key, and with one.
class KavPairKeyTest : public KavPairDataTest, public testing::WithParamInterface<uint64_t> {
protected:
    uint64_t TreeKey() const override { return GetParam(); }
};

// What the compare half of a case holds.
enum class Cmp { kCurrent, kCurrentLastLbChanged, kZeros, kKeyWords, kOtherData };

// The compare half matches exactly when it equals what the range holds
// (zeros for a tooth never written, whatever the key); a mismatch answers
// 19 and changes nothing on either copy, and a tooth taken for it is given
// back.
TEST_P(KavPairKeyTest, AMismatchChangesNothingAndAnAbsentToothComparesAsZeros)
{
    const uint64_t key = GetParam();
    std::map<uint32_t, std::vector<uint8_t>> teeth; // present teeth of comb 1, plain
    teeth[1] = Data(1, kToothLbs, kToothLbs, 1);
    ASSERT_EQ(client.Write(Io(1, kToothLbs, kToothLbs), teeth[1]).code, (uint32_t)MOS_RC__SUCCESS);
    const struct {
        const char *pName;
        uint32_t tooth;
        uint32_t offsetInTooth;
        uint32_t sizeInLbs;
        Cmp cmp;
    } cases[] = {
        {"existing tooth, compare half as it holds", 1, 64, 64, Cmp::kCurrent},
        {"existing tooth, last LB of the compare half differs", 1, 64, 64, Cmp::kCurrentLastLbChanged},
        {"existing tooth, compared with zeros", 1, 0, 8, Cmp::kZeros},
        {"absent tooth, compare half of data", 4, 100, 16, Cmp::kOtherData},
        {"absent tooth, compare half of the key's words", 3, 0, 8, Cmp::kKeyWords},
        {"absent tooth, compare half of zeros", 5, 8, 8, Cmp::kZeros},
        {"half an existing tooth as it holds", 1, 1024, 1024, Cmp::kCurrent},
    };
    uint32_t seed = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        const uint32_t offset = c.tooth * kToothLbs + c.offsetInTooth;
        const bool bPresent = teeth.count(c.tooth) != 0;
        const std::vector<uint8_t> current =
            bPresent ? Slice(teeth[c.tooth], c.offsetInTooth, c.sizeInLbs) : Zeros(c.sizeInLbs);
        std::vector<uint8_t> cmp;
        switch (c.cmp) {
        case Cmp::kCurrent:
            cmp = current;
            break;
        case Cmp::kCurrentLastLbChanged:
            cmp = current;
            cmp[cmp.size() - 1] ^= 0x01;
            break;
        case Cmp::kZeros:
            cmp = Zeros(c.sizeInLbs);
            break;
        case Cmp::kKeyWords:
            cmp = Keyed(Zeros(c.sizeInLbs), key);
            break;
        case Cmp::kOtherData:
            cmp = Data(1, offset, c.sizeInLbs, 99);
            break;
        }
        const bool bMatch = cmp == current;
        const std::vector<uint8_t> data = Data(1, offset, c.sizeInLbs, seed++);
        EXPECT_EQ(client.TestAndSet(Io(1, offset, c.sizeInLbs), cmp, data).code,
                  bMatch ? (uint32_t)MOS_RC__SUCCESS : (uint32_t)MOS_RC__IO_FAULT_TEST_FAILED);
        if (bMatch) {
            if (!bPresent) {
                teeth[c.tooth] = Zeros(kToothLbs);
            }
            Overlay(&teeth[c.tooth], c.offsetInTooth, data);
        }
        ExpectTooth(1, c.tooth, bMatch || bPresent ? teeth[c.tooth] : std::vector<uint8_t>());
    }
}

// ---- Copy-on-write ----------------------------------------------------------------------------

constexpr uint64_t kSnapVol = 0x7002;
constexpr uint32_t kSnapVto = 0xB;

// A snapshot of the volume: the tree gets a node taken from the volume's
// at time 2 (on both servers, inside the snapshot bracket), which a second
// volume on A reads.
void TakeSnapshot(KavPair &pair)
{
    const UINT32 vto = (UINT32)KavPair::kTree;
    const std::vector<M::Node> nodes = {{KavPair::kTree, 1, 0, vto, 1}, {KavPair::kTree, 1, vto, kSnapVto, 2}};
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__CREATE_SNAP_START, M::IdListRecord(pair.a.gen, {KavPair::kVol})),
              (UINT32)MOS_RC__SUCCESS);
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        ASSERT_EQ(pKav->Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(pKav->gen, false, nodes)),
                  (UINT32)MOS_RC__SUCCESS);
    }
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__CREATE_SNAP_END, M::IdListRecord(pair.a.gen, {KavPair::kVol}, 42)),
              (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__ADD_VOL,
                          M::AddVolRecord(pair.a.gen, false, {{kSnapVol, KavPair::kTree, 1, kSnapVto}})),
              (UINT32)MOS_RC__SUCCESS);
}

// Writes into teeth the snapshot shares go to new teeth of time 2 on both
// copies; the snapshot still reads its data on A, and B keeps it as the
// version of time 1.
TEST_P(KavPairKeyTest, WritesAfterASnapshotLeaveItsDataOnBothCopies)
{
    std::map<uint32_t, std::vector<uint8_t>> before; // what the snapshot holds
    before[0] = Data(1, 0, kToothLbs, 1);
    ASSERT_EQ(client.Write(Io(1, 0, kToothLbs), before[0]).code, (uint32_t)MOS_RC__SUCCESS);
    before[1] = Zeros(kToothLbs);
    Overlay(&before[1], 100, Data(1, kToothLbs + 100, 8, 2));
    ASSERT_EQ(client.Write(Io(1, kToothLbs + 100, 8), Data(1, kToothLbs + 100, 8, 2)).code,
              (uint32_t)MOS_RC__SUCCESS);
    before[2] = Data(1, 2 * kToothLbs, kToothLbs, 3);
    ASSERT_EQ(client.Write(Io(1, 2 * kToothLbs, kToothLbs), before[2]).code, (uint32_t)MOS_RC__SUCCESS);
    before[3] = Data(1, 3 * kToothLbs, kToothLbs, 4);
    ASSERT_EQ(client.Write(Io(1, 3 * kToothLbs, kToothLbs), before[3]).code, (uint32_t)MOS_RC__SUCCESS);
    TakeSnapshot(pair);
    ASSERT_FALSE(HasFatalFailure());

    std::map<uint32_t, std::vector<uint8_t>> now = before;
    const struct {
        const char *pName;
        uint32_t tooth;
        uint32_t offsetInTooth;
        uint32_t sizeInLbs;
        uint32_t seed; // 0: a zero write
    } cases[] = {
        {"8 LB into a shared tooth", 0, 8, 8, 11},
        {"a whole shared tooth", 2, 0, kToothLbs, 12},
        {"8 LB into a shared tooth a short write made", 1, 1000, 8, 13},
        {"a zero write into a shared tooth", 3, 128, 64, 0},
        {"again into a tooth the volume no longer shares", 0, 16, 8, 14},
        {"a zero write into a tooth the volume no longer shares", 2, 64, 8, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        const uint32_t offset = c.tooth * kToothLbs + c.offsetInTooth;
        const KavClientIo io = Io(1, offset, c.sizeInLbs);
        const std::vector<uint8_t> data = c.seed == 0 ? Zeros(c.sizeInLbs) : Data(1, offset, c.sizeInLbs, c.seed);
        ASSERT_EQ((c.seed == 0 ? client.WriteZero(io) : client.Write(io, data)).code, (uint32_t)MOS_RC__SUCCESS);
        Overlay(&now[c.tooth], c.offsetInTooth, data);

        KavClientIo whole = Io(1, c.tooth * kToothLbs, kToothLbs);
        ExpectData(client.Read(whole), now[c.tooth], false, "the volume on A");
        whole.volId = kSnapVol;
        ExpectData(client.Read(whole), before[c.tooth], false, "the snapshot on A");
        ExpectData(ReadB(1, c.tooth * kToothLbs, kToothLbs, 1), before[c.tooth], true, "time 1 on B");
        ExpectData(ReadB(1, c.tooth * kToothLbs, kToothLbs, 2), now[c.tooth], true, "time 2 on B");
    }
    // A tree with snapshots is not trimmed.
    EXPECT_EQ(client.Trim(Io(1, 0, 0)).code, (uint32_t)MOS_RC__IO_FAULT_VOL_HAS_SNAPSHOTS);
}

// While the partner is degraded a read of an absent tooth writes the tooth
// with zeros (answering that it had none); the tooth then reads as zeros,
// also under a key, and takes a later short write among its zeros.
TEST_P(KavPairKeyTest, AToothAReadFillsWhileThePartnerIsDegradedReadsAsZeros)
{
    constexpr UINT32 kRemoteDegraded = 16;
    const UINT64 comb = KavPair::CombIdOf(1);
    const M::CombState degraded = {comb, M::COMB_PRIMARY, M::COMB_PRIMARY, kRemoteDegraded, M::RAID_NORMAL, 1, 2};
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__SET_COMB_STATE, M::SetCombStateRecord(pair.a.gen, degraded)),
              (UINT32)MOS_RC__SUCCESS);
    const uint32_t offset = 3 * kToothLbs;
    EXPECT_EQ(client.Read(Io(1, offset + 64, 8)).code, (uint32_t)MOS_RC__IO_ZERO_BUF);
    std::vector<uint8_t> tooth = Zeros(kToothLbs);
    ExpectData(client.Read(Io(1, offset, kToothLbs)), tooth, false, "the filled tooth");
    const std::vector<uint8_t> data = Data(1, offset + 100, 8, 5);
    ASSERT_EQ(client.Write(Io(1, offset + 100, 8), data).code, (uint32_t)MOS_RC__SUCCESS);
    Overlay(&tooth, 100, data);
    ExpectData(client.Read(Io(1, offset, kToothLbs)), tooth, false, "after a short write");
}

INSTANTIATE_TEST_SUITE_P(Keys, KavPairKeyTest, testing::Values(0ull, kKey),
                         [](const testing::TestParamInfo<uint64_t> &info) {
                             return info.param == 0 ? std::string("NoKey") : std::string("Keyed");
                         });

// ---- Guards by the client's version ----------------------------------------------------

// Checksums on both devices and a data key on the tree: guards attached to
// a write are checked while the key is applied.
class KavPairChecksumTest : public KavPairDataTest {
protected:
    void SetUp() override
    {
        KavPairDataTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        for (KavRun *pKav : {&pair.a, &pair.b}) {
            ASSERT_EQ(pKav->Code(TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM,
                                 M::DevIdValueRecord(pKav->gen, 1, {pair.DevOf(*pKav)})),
                      (UINT32)MOS_RC__SUCCESS);
        }
        ASSERT_TRUE(oldClient.Open(pair.a.port, 0x7303, kOldVersion));
    }
    void TearDown() override
    {
        oldClient.Close();
        KavPairDataTest::TearDown();
    }
    uint64_t TreeKey() const override { return kKey; }

    static std::vector<uint8_t> With(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    KavClient oldClient; // a data client of version 0x0127FFFF, on A
};

// A client of 1.40.0 and later sends and gets guards, an older one neither;
// guards that do not fit their data answer 411 (also under strict
// verification), a write without a guard flag from a new client 409, and
// neither changes what either copy holds. B's copy goes with guards of the
// data as stored.
TEST_F(KavPairChecksumTest, GuardsGoToNewClientsOnlyAndWrongOnesAreRefused)
{
    enum Kind { kWrite, kZero, kTestAndSet };
    constexpr uint32_t kAtt = TGT_IO_WR__T10DIF_ATTACHED;
    const struct {
        const char *pName;
        bool bOld;
        Kind kind;
        uint32_t flags;
        bool bBadGuard; // the first guard does not fit its LB
        uint32_t code;
    } cases[] = {
        {"guards attached", false, kWrite, kAtt, false, MOS_RC__SUCCESS},
        {"guards attached, one wrong", false, kWrite, kAtt, true, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
        {"strict verification, one guard wrong", false, kWrite, kAtt | TGT_IO_WR__T10DIF_STRICT_VERIFY, true,
         MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
        {"no guard flag", false, kWrite, 0, false, MOS_RC__DIF_ATTACH_MISSING},
        {"guards failed to attach", false, kWrite, TGT_IO_WR__T10DIF_ATTACH_FAIL, false, MOS_RC__SUCCESS},
        {"zero write without a guard flag", false, kZero, 0, false, MOS_RC__SUCCESS},
        {"test-and-set, guards attached", false, kTestAndSet, kAtt, false, MOS_RC__SUCCESS},
        {"test-and-set, a compare guard wrong", false, kTestAndSet, kAtt, true,
         MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
        {"test-and-set without a guard flag", false, kTestAndSet, 0, false, MOS_RC__DIF_ATTACH_MISSING},
        {"older client, no guard flag", true, kWrite, 0, false, MOS_RC__SUCCESS},
        {"older client, guards attached", true, kWrite, kAtt, false, MOS_RC__SUCCESS},
        {"older client, zero write", true, kZero, 0, false, MOS_RC__SUCCESS},
        {"older client, guards attached, one wrong", true, kWrite, kAtt, true,
         MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED},
    };
    constexpr uint32_t kComb = 2;
    constexpr uint32_t kSize = 64;
    std::vector<uint8_t> tooth = Data(kComb, kToothLbs, kToothLbs, 1);
    ASSERT_EQ(client.Write(Io(kComb, kToothLbs, kToothLbs, kAtt), tooth).code, (uint32_t)MOS_RC__SUCCESS);
    uint32_t seed = 20;
    uint32_t offsetInTooth = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        const uint32_t offset = kToothLbs + offsetInTooth;
        const KavClientIo io = Io(kComb, offset, kSize, c.flags);
        const std::vector<uint8_t> data =
            c.kind == kZero ? Zeros(kSize) : Data(kComb, offset, kSize, seed++);
        const std::vector<uint8_t> sent =
            c.kind == kTestAndSet ? With(Slice(tooth, offsetInTooth, kSize), data) : data;
        std::vector<uint8_t> payload = KavClient::IoRecord(io);
        uint32_t type = TGT_MSG_TYPE__IO_WRITE_PRI_ZERO;
        if (c.kind != kZero) {
            type = c.kind == kWrite ? TGT_MSG_TYPE__IO_WRITE_PRI : TGT_MSG_TYPE__IO_WRITE_TEST_A_SET;
            payload = With(payload, sent);
            if (c.flags & kAtt) {
                std::vector<uint8_t> guards = KavClient::Guards(sent);
                guards[0] ^= c.bBadGuard ? 0xFF : 0;
                payload = With(payload, guards);
            }
        }
        EXPECT_EQ((c.bOld ? oldClient : client).Call(type, kIniGroup, payload).code, c.code);
        if (c.code == MOS_RC__SUCCESS) {
            Overlay(&tooth, offsetInTooth, data);
        }
        const std::vector<uint8_t> plain = Slice(tooth, offsetInTooth, kSize);
        const KavClientReply rNew = client.Read(Io(kComb, offset, kSize));
        ASSERT_EQ(rNew.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(rNew.payload == With(plain, KavClient::Guards(plain))) << "the new client's read";
        const KavClientReply rOld = oldClient.Read(Io(kComb, offset, kSize));
        ASSERT_EQ(rOld.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_TRUE(rOld.payload == plain) << "the older client's read";
        const KavClientReply rB = ReadB(kComb, offset, kSize);
        ASSERT_EQ(rB.code, (uint32_t)MOS_RC__SUCCESS);
        const std::vector<uint8_t> stored = Keyed(plain, kKey);
        EXPECT_TRUE(rB.payload == With(stored, KavClient::Guards(stored))) << "B's copy";
        offsetInTooth += kSize;
    }
}

// ---- Refusal codes ---------------------------------------------------------------------------

// A's volume with a SCSI reservation of key 0x1234: of generation 5 with
// generation hints, or (as the manager changes the hint with a new
// generation) of generation 6 without.
M::Vol ReservedVol(bool bTeach)
{
    M::Vol vol = {KavPair::kVol, KavPair::kTree, 1, (UINT32)KavPair::kTree};
    vol.scsiGen = bTeach ? 5 : 6;
    vol.regKey = 0x1234;
    vol.bTeachScsiGen = bTeach ? 1 : 0;
    return vol;
}

// Reads, writes and trims that the volume, reservation or comb checks
// refuse answer their code and change nothing; an old SCSI generation's
// answer carries the volume's.
TEST_F(KavPairDataTest, TheVolumeReservationAndCombChecksAnswerTheirCodes)
{
    const std::vector<uint8_t> tooth = Data(1, 0, kToothLbs, 1);
    ASSERT_EQ(client.Write(Io(1, 0, kToothLbs), tooth).code, (uint32_t)MOS_RC__SUCCESS);
    const struct {
        const char *pName;
        bool bTeach;
        uint32_t comb;
        uint64_t volId;
        uint64_t volGen;
        uint64_t combGen;
        uint64_t scsiGen;
        uint64_t regKey;
        uint32_t readCode;
        uint32_t writeCode;
        uint32_t trimCode;
    } cases[] = {
        {"as the volume and comb are", true, 1, KavPair::kVol, 1, 1, 5, 0x1234, MOS_RC__SUCCESS, MOS_RC__SUCCESS,
         MOS_RC__SUCCESS},
        {"no such volume", true, 1, 0x9999, 1, 1, 5, 0x1234, MOS_RC__IO_FAULT_NO_VOL, MOS_RC__IO_FAULT_NO_VOL,
         MOS_RC__IO_FAULT_NO_VOL},
        {"no such comb", true, 9, KavPair::kVol, 1, 1, 5, 0x1234, MOS_RC__IO_FAULT_NO_COMB, MOS_RC__IO_FAULT_NO_COMB,
         MOS_RC__IO_FAULT_NO_COMB},
        {"volume generation behind", true, 1, KavPair::kVol, 0, 1, 5, 0x1234, MOS_RC__IO_FAULT_WRONG_VOL_GEN,
         MOS_RC__IO_FAULT_WRONG_VOL_GEN, MOS_RC__IO_FAULT_WRONG_VOL_GEN},
        {"volume generation ahead", true, 1, KavPair::kVol, 2, 1, 5, 0x1234, MOS_RC__IO_FAULT_WRONG_VOL_GEN,
         MOS_RC__IO_FAULT_WRONG_VOL_GEN, MOS_RC__IO_FAULT_WRONG_VOL_GEN},
        {"comb generation behind", true, 1, KavPair::kVol, 1, 0, 5, 0x1234, MOS_RC__IO_FAULT_WRONG_COMB_GEN,
         MOS_RC__IO_FAULT_WRONG_COMB_GEN, MOS_RC__SUCCESS},
        {"comb generation ahead", true, 1, KavPair::kVol, 1, 2, 5, 0x1234, MOS_RC__IO_FAULT_WRONG_COMB_GEN,
         MOS_RC__IO_FAULT_WRONG_COMB_GEN, MOS_RC__SUCCESS},
        {"older SCSI generation", true, 1, KavPair::kVol, 1, 1, 3, 0x1234, MOS_RC__IO_FAULT_OLD_SCSI_GEN,
         MOS_RC__IO_FAULT_OLD_SCSI_GEN, MOS_RC__IO_FAULT_OLD_SCSI_GEN},
        {"newer SCSI generation", true, 1, KavPair::kVol, 1, 1, 7, 0x1234, MOS_RC__IO_FAULT_NEW_SCSI_GEN,
         MOS_RC__IO_FAULT_NEW_SCSI_GEN, MOS_RC__IO_FAULT_NEW_SCSI_GEN},
        {"another reservation key", true, 1, KavPair::kVol, 1, 1, 5, 0x77, MOS_RC__IO_FAULT_RESERVATION_CONFLICT,
         MOS_RC__IO_FAULT_RESERVATION_CONFLICT, MOS_RC__IO_FAULT_RESERVATION_CONFLICT},
        {"older SCSI generation, no generation hints", false, 1, KavPair::kVol, 1, 1, 3, 0x1234,
         MOS_RC__IO_FAULT_RESERVATION_CONFLICT, MOS_RC__IO_FAULT_RESERVATION_CONFLICT,
         MOS_RC__IO_FAULT_RESERVATION_CONFLICT},
    };
    bool bTeach = true;
    ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(pair.a.gen, false, {ReservedVol(bTeach)})),
              (UINT32)MOS_RC__SUCCESS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pName);
        if (c.bTeach != bTeach) {
            bTeach = c.bTeach;
            ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(pair.a.gen, false, {ReservedVol(bTeach)})),
                      (UINT32)MOS_RC__SUCCESS);
        }
        KavClientIo io = Io(c.comb, 8, 8);
        io.volId = c.volId;
        io.volGenNum = c.volGen;
        io.combGenNum = c.combGen;
        io.scsiGenNum = c.scsiGen;
        io.regKey = c.regKey;
        KavClientIo trim = io;
        trim.offsetInComb = 7 * kToothLbs; // a tooth never written
        const struct {
            const char *pKind;
            KavClientReply r;
            uint32_t code;
        } replies[] = {
            {"read", client.Read(io), c.readCode},
            {"write", client.Write(io, Slice(tooth, 8, 8)), c.writeCode},
            {"trim", client.Trim(trim), c.trimCode},
        };
        for (const auto &r : replies) {
            EXPECT_EQ(r.r.code, r.code) << r.pKind;
            if (r.code == MOS_RC__IO_FAULT_OLD_SCSI_GEN) {
                // One TgtRes_IoRW, the volume's SCSI generation first.
                ASSERT_EQ(r.r.payload.size(), 100u) << r.pKind;
                uint64_t scsiGen = 0;
                memcpy(&scsiGen, r.r.payload.data(), 8);
                EXPECT_EQ(scsiGen, 5u) << r.pKind;
            } else if (r.code != MOS_RC__SUCCESS) {
                EXPECT_TRUE(r.r.payload.empty()) << r.pKind;
            }
        }
    }
    KavClientIo whole = Io(1, 0, kToothLbs);
    whole.scsiGenNum = 6;
    whole.regKey = 0x1234;
    ExpectData(client.Read(whole), tooth, false, "on A");
    ExpectData(ReadB(1, 0, kToothLbs), tooth, true, "on B");
}

// A client is refused on the secondary, whose copy stays as A wrote it; a
// control type on the data path is unknown there; the primary has no fine
// log to give its partner.
TEST_F(KavPairDataTest, TheSecondaryAControlTypeAndAPrimarysLogAnswerTheirCodes)
{
    const std::vector<uint8_t> tooth = Data(1, 0, kToothLbs, 1);
    ASSERT_EQ(client.Write(Io(1, 0, kToothLbs), tooth).code, (uint32_t)MOS_RC__SUCCESS);
    KavClient onB;
    ASSERT_TRUE(onB.Open(pair.b.port, 0x7304));
    KavClient partnerOfA;
    ASSERT_TRUE(partnerOfA.Open(pair.a.port, 0x7305, kNewVersion, NET_OWNER_TYPE__TGT));
    std::vector<uint8_t> drl(100, 0);
    KavClient::Put64(drl, 0, KavPair::CombIdOf(1));
    KavClient::Put64(drl, 8, 1);
    const struct {
        const char *pName;
        KavClient *pFrom;
        uint32_t type;
        uint32_t grp;
        std::vector<uint8_t> payload;
        uint32_t code;
    } cases[] = {
        {"a read on B", &onB, TGT_MSG_TYPE__IO_READ_PRI, kIniGroup, KavClient::IoRecord(Io(1, 8, 8)),
         MOS_RC__IO_FAULT_NOT_PRI},
        {"a write on B", &onB, TGT_MSG_TYPE__IO_WRITE_PRI, kIniGroup,
         KavClient::WritePayload(Io(1, 8, 8), Data(1, 8, 8, 2)), MOS_RC__IO_FAULT_NOT_PRI},
        {"a zero write on B", &onB, TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, kIniGroup, KavClient::IoRecord(Io(1, 8, 8)),
         MOS_RC__IO_FAULT_NOT_PRI},
        {"a trim on B", &onB, TGT_MSG_TYPE__TRIM_PRI, kIniGroup, KavClient::TrimRecord(Io(1, 0, 0)),
         MOS_RC__IO_FAULT_NOT_PRI},
        {"a control type on A", &client, 2007, kIniGroup, KavClient::IoRecord(Io(1, 8, 8)), MOS_RC__UNKNOWN_MSG},
        {"a control type on B", &onB, 2007, kIniGroup, KavClient::IoRecord(Io(1, 8, 8)), MOS_RC__UNKNOWN_MSG},
        {"the fine log of A's comb", &partnerOfA, TGT_MSG_TYPE__READ_COMB_FINE_DRL, kPeerGroup, drl,
         MOS_RC__IO_HARD_ERROR},
    };
    for (const auto &c : cases) {
        const KavClientReply r = c.pFrom->Call(c.type, c.grp, c.payload);
        EXPECT_EQ(r.code, c.code) << c.pName;
        EXPECT_TRUE(r.payload.empty()) << c.pName;
    }
    ExpectTooth(1, 0, tooth);
    onB.Close();
    partnerOfA.Close();
}

// ---- Malformed records -----------------------------------------------------------------------

// The malformed-record table a thousand times over on A: every case gets its
// code and the same connection then serves a good request (a client's
// write, a data server's dummy write); afterwards A serves I/O 32 deep,
// both copies hold what it wrote, and every receive buffer and context is
// back in its pool.
// Some fifty thousand requests: run alone, so that the servers' own links
// keep their pace on a loaded machine.
class KavPairBadInputLoadTest : public KavPairDataTest {};

TEST_F(KavPairBadInputLoadTest, MalformedRecordsAThousandTimesOverThenDeepIoStillRuns)
{
    constexpr int kRounds = 1000;
    constexpr uint32_t kSlots = kToothLbs / 8; // 8-LB writes over tooth 0 of comb 1
    const std::vector<KavBadRecord> cases = KavBadRecords(Io(1, 0, 0), CONT_RUD__START_COMB_SIZE_IN_LBS);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fromClient;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fromPeer;
    std::vector<const KavBadRecord *> clientCases;
    std::vector<const KavBadRecord *> peerCases;
    std::vector<uint32_t> lastSeed(kSlots, 0);
    uint32_t writes = 0;
    for (int round = 0; round < kRounds; round++) {
        for (const KavBadRecord &c : cases) {
            if (c.bFromPeer) {
                fromPeer.push_back({c.type, c.payload});
                fromPeer.push_back({TGT_MSG_TYPE__IO_WRITE_DUMMY, std::vector<uint8_t>(100, 0)});
                peerCases.push_back(&c);
                continue;
            }
            const uint32_t slot = writes % kSlots;
            const uint32_t seed = ++writes;
            fromClient.push_back({c.type, c.payload});
            fromClient.push_back({TGT_MSG_TYPE__IO_WRITE_PRI,
                                  KavClient::WritePayload(Io(1, slot * 8, 8), Data(1, slot * 8, 8, seed))});
            lastSeed[slot] = seed;
            clientCases.push_back(&c);
        }
    }
    // A connection that sends nothing for some keep-alive periods is
    // dropped, and these clients send no keep-alives of their own: each
    // phase opens the connections it uses right before.
    uint64_t conId = 0x7310;
    auto reopen = [&](KavClient &c, uint16_t port, uint32_t ownerType) {
        c.Close();
        return c.Open(port, conId++, kNewVersion, ownerType);
    };
    KavClient peer;
    ASSERT_TRUE(reopen(peer, pair.a.port, NET_OWNER_TYPE__TGT));
    const std::vector<KavClientReply> peerReplies = peer.Pipeline(fromPeer, kPeerGroup);
    peer.Close();
    // A write is sent once the write 256 before it to the same LBs has been
    // answered (at most 64 are in flight), so the last one of each stays.
    ASSERT_TRUE(reopen(client, pair.a.port, NET_OWNER_TYPE__INI));
    const std::vector<KavClientReply> clientReplies = client.Pipeline(fromClient);
    ASSERT_TRUE(reopen(partner, pair.b.port, NET_OWNER_TYPE__TGT));
    ASSERT_EQ(clientReplies.size(), fromClient.size());
    ASSERT_EQ(peerReplies.size(), fromPeer.size());
    int wrong = 0;
    auto check = [&](const std::vector<KavClientReply> &replies, const std::vector<const KavBadRecord *> &bad) {
        for (size_t i = 0; i < bad.size() && wrong < 10; i++) {
            if (replies[2 * i].code != bad[i]->code || replies[2 * i + 1].code != MOS_RC__SUCCESS) {
                ADD_FAILURE() << bad[i]->pName << " (request " << 2 * i << "): " << replies[2 * i].code
                              << ", then " << replies[2 * i + 1].code;
                wrong++;
            }
        }
    };
    check(clientReplies, clientCases);
    check(peerReplies, peerCases);
    ASSERT_EQ(wrong, 0);
    std::vector<uint8_t> tooth0;
    for (uint32_t slot = 0; slot < kSlots; slot++) {
        const std::vector<uint8_t> d = Data(1, slot * 8, 8, lastSeed[slot]);
        tooth0.insert(tooth0.end(), d.begin(), d.end());
    }
    ExpectTooth(1, 0, tooth0);

    // 32 deep: 64-LB writes over teeth 1 to 8 of both combs, then reads.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ios;
    std::vector<KavClientIo> ranges;
    for (uint32_t comb = 1; comb <= 2; comb++) {
        for (uint32_t offset = kToothLbs; offset < 9 * kToothLbs; offset += 64) {
            ranges.push_back(Io(comb, offset, 64));
            ios.push_back({TGT_MSG_TYPE__IO_WRITE_PRI, KavClient::WritePayload(ranges.back(), Data(comb, offset, 64, 7))});
        }
    }
    for (const KavClientReply &r : client.Pipeline(ios, kIniGroup, 32)) {
        ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
    }
    ios.clear();
    for (const KavClientIo &io : ranges) {
        ios.push_back({TGT_MSG_TYPE__IO_READ_PRI, KavClient::IoRecord(io)});
    }
    const std::vector<KavClientReply> reads = client.Pipeline(ios, kIniGroup, 32);
    for (size_t i = 0; i < reads.size(); i++) {
        ASSERT_EQ(reads[i].code, (uint32_t)MOS_RC__SUCCESS) << i;
        ASSERT_EQ(KavClient::FirstWrongLb(reads[i].payload, ranges[i].combId, ranges[i].offsetInComb, 7), -1) << i;
    }
    ASSERT_TRUE(reopen(partner, pair.b.port, NET_OWNER_TYPE__TGT));
    for (uint32_t comb = 1; comb <= 2; comb++) {
        for (uint32_t t = 1; t < 9; t++) {
            SCOPED_TRACE("comb " + std::to_string(comb) + " tooth " + std::to_string(t));
            ExpectData(ReadB(comb, t * kToothLbs, kToothLbs), Data(comb, t * kToothLbs, kToothLbs, 7), true, "on B");
        }
    }

    client.Close();
    partner.Close();
    const KavRunPoolLine line = pair.a.StopAndReadPools();
    ASSERT_TRUE(line.bFound);
    EXPECT_EQ(line.recFree, line.recAll);
    EXPECT_EQ(line.ctxFree, line.ctxAll);
}

} // namespace
