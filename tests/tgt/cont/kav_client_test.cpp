// The data path of a running kav as its clients and peers see it, over real
// sockets on 127.0.0.1: peer types only for data servers, the dummy write,
// I/O to a comb the server does not hold, and malformed requests of every
// data type, each answered with its code while the same connection goes on
// serving, and every receive buffer and context back in its pool at the
// end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/net_frame.h"
#include "raid/raid.h"
#include "support/cyclic_env.h"
#include "tgt/cont/kav_bad_records.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_run.h"

namespace {

constexpr uint64_t kComb = (0x31ull << 15) | 0x2;
constexpr uint32_t kIniGroup = CONT_NET__RECV_GROUP__INI_IO;
constexpr uint32_t kPeerGroup = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
constexpr uint32_t kCopyGroup = CONT_NET__RECV_GROUP__TGT_IO_COPY;
// The comb size until a manager registers (LB).
constexpr uint32_t kCombLbs = 16777216;

KavClientIo Io(uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t flags = 0)
{
    KavClientIo io;
    io.combId = kComb;
    io.offsetInComb = offsetInComb;
    io.sizeInLbs = sizeInLbs;
    io.combGenNum = 1;
    io.volId = 0x77;
    io.flags = flags;
    return io;
}

std::vector<uint8_t> WithData(std::vector<uint8_t> rec, size_t dataBytes)
{
    rec.resize(rec.size() + dataBytes, 0x5A);
    return rec;
}

class KavClientTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kav.Start()); }
    void TearDown() override
    {
        client.Close();
        peer.Close();
        const KavRunPoolLine line = kav.StopAndReadPools();
        ASSERT_TRUE(line.bFound);
        EXPECT_EQ(line.recFree, line.recAll);
        EXPECT_EQ(line.ctxFree, line.ctxAll);
    }

    KavRun kav{"kav_client"};
    KavClient client; // a data client of version 1.40.0
    KavClient peer;   // a data server
};

TEST_F(KavClientTest, PeerTypesAreServedOnlyToDataServers)
{
    ASSERT_TRUE(client.Open(kav.port, 0x7001));
    ASSERT_TRUE(peer.Open(kav.port, 0x7002, 0x01280000u, NET_OWNER_TYPE__TGT));
    const std::vector<uint8_t> writeSec =
        WithData(KavClient::WriteSecRecord(kComb, 0, 8, 1, COPY_TYPE__NONE, 1, 1, 0), 8 * 512);
    const struct {
        uint32_t type;
        uint32_t grp;
        std::vector<uint8_t> payload;
    } cases[] = {
        {TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup, KavClient::ReadSecRecord(kComb, 0, 8, 1, 1, 1, 0)},
        {TGT_MSG_TYPE__IO_WRITE_SEC, kPeerGroup, writeSec},
        {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, kPeerGroup, KavClient::WriteSecRecord(kComb, 0, 8, 1, 0, 1, 1, 0)},
        {TGT_MSG_TYPE__IO_WRITE_SEC_COPY, kCopyGroup,
         WithData(KavClient::WriteSecRecord(kComb, 0, 8, 1, COPY_TYPE__FWD_REBUILD, 1, 1, 0), 8 * 512)},
        {TGT_MSG_TYPE__TRIM_SEC, kPeerGroup, KavClient::TrimSecRecord(kComb, 0, 1, 1, 1)},
        {TGT_MSG_TYPE__CHECK_FOR_ERROR, kPeerGroup, KavClient::ReadSecRecord(kComb, 0, 8, 1, 1, 1, 1)},
    };
    for (const auto &c : cases) {
        // A client on its own group or the peer's: refused as unknown.
        EXPECT_EQ(client.Call(c.type, kIniGroup, c.payload).code, (uint32_t)MOS_RC__UNKNOWN_MSG) << c.type;
        EXPECT_EQ(client.Call(c.type, c.grp, c.payload).code, (uint32_t)MOS_RC__UNKNOWN_MSG) << c.type;
        // A data server reaches the road, which finds no comb.
        EXPECT_EQ(peer.Call(c.type, c.grp, c.payload).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB) << c.type;
    }
}

template <typename T>
std::vector<uint8_t> RecordBytes(const T &rec)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&rec);
    return std::vector<uint8_t>(p, p + sizeof(rec));
}

// The peers' log, tooth-list and tooth-walk messages reach their handlers
// for data servers only (here they find no comb), and what no comb could
// take is refused before: a spare-tooth notice that breaks its rules is
// dropped, answered success as every notice.
TEST_F(KavClientTest, PeerLogAndToothListMessagesReachTheirHandlers)
{
    ASSERT_TRUE(client.Open(kav.port, 0x7009));
    ASSERT_TRUE(peer.Open(kav.port, 0x700A, 0x01280000u, NET_OWNER_TYPE__TGT));
    TgtReq_ReadCombDrl drl = {};
    drl.combId = kComb;
    drl.combGenNum = 1;
    TgtReq_ReadCombDrl drlAll = drl;
    drlAll.bAllTeeth = 1;
    TgtReq_ResetCombDrl reset = {};
    reset.combId = kComb;
    reset.combGenNum = 1;
    TgtReq_GetNextTooth next = {};
    next.combId = kComb;
    next.combGenNum = 1;
    TgtReq_GetToothList list = {};
    list.combId = kComb;
    TgtReq_CleanToothList clean = {};
    clean.combId = kComb;
    TgtReq_SyncedCleanToothList synced = {};
    synced.combId = kComb;
    TgtReq_SpareToothNotif spare = {};
    spare.combId = kComb;
    spare.offsetInComb = 8;
    TgtReq_IsSpareToothNotifAllowed allowed = {};
    allowed.combId = kComb;
    TgtReq_HardenPendingFreeTeeth harden = {};
    harden.combId = kComb;
    std::vector<uint8_t> syncedCut = RecordBytes(synced);
    syncedCut.resize(syncedCut.size() + 4);
    std::vector<uint8_t> listShort = RecordBytes(list);
    listShort.pop_back();
    const struct {
        const char *pName;
        uint32_t type;
        std::vector<uint8_t> rec;
        Mos_RC rc;
    } cases[] = {
        {"clean", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, RecordBytes(clean), MOS_RC__IO_FAULT_NO_COMB},
        {"old log read", TGT_MSG_TYPE__READ_COMB_BM, RecordBytes(drl), MOS_RC__IO_HARD_ERROR},
        {"old log read of all teeth", TGT_MSG_TYPE__READ_COMB_BM, RecordBytes(drlAll), MOS_RC__INVALID},
        {"log reset", TGT_MSG_TYPE__RESET_COMB_BM, RecordBytes(reset), MOS_RC__IO_HARD_ERROR},
        {"tooth walk", TGT_MSG_TYPE__GET_NEXT_TOOTH, RecordBytes(next), MOS_RC__ERROR},
        {"tooth list", TGT_MSG_TYPE__READ_TOOTH_LIST, RecordBytes(list), MOS_RC__IO_FAULT_NO_COMB},
        {"tooth list cut short", TGT_MSG_TYPE__READ_TOOTH_LIST, listShort, MOS_RC__INVALID},
        {"log read", TGT_MSG_TYPE__READ_COMB_FINE_DRL, RecordBytes(drl), MOS_RC__IO_HARD_ERROR},
        {"synchronised clean", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, RecordBytes(synced), MOS_RC__IO_FAULT_NO_COMB},
        {"synchronised clean with half a stamp", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, syncedCut, MOS_RC__INVALID},
        {"spare notice inside a tooth", TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, RecordBytes(spare), MOS_RC__SUCCESS},
        {"notice allowed", TGT_MSG_TYPE__IS_SPARE_TOOTH_NOTIF_ALLOWED, RecordBytes(allowed), MOS_RC__IO_FAULT_NO_COMB},
        {"harden", TGT_MSG_TYPE__HARDEN_PENDING_FREE_TEETH, RecordBytes(harden), MOS_RC__IO_FAULT_NO_COMB},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(client.Call(c.type, kPeerGroup, c.rec).code, (uint32_t)MOS_RC__UNKNOWN_MSG) << c.pName;
        const KavClientReply r = peer.Call(c.type, kPeerGroup, c.rec);
        EXPECT_EQ(r.code, (uint32_t)c.rc) << c.pName;
        EXPECT_TRUE(r.payload.empty()) << c.pName;
    }
}

TEST_F(KavClientTest, TheDummyWriteIsAnsweredSuccessAndNothingElse)
{
    ASSERT_TRUE(client.Open(kav.port, 0x7003));
    for (uint32_t grp : {kIniGroup, kPeerGroup}) {
        const KavClientReply r = client.Call(TGT_MSG_TYPE__IO_WRITE_DUMMY, grp, std::vector<uint8_t>(100, 0));
        EXPECT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << grp;
        EXPECT_TRUE(r.payload.empty()) << grp;
    }
}

TEST_F(KavClientTest, IoToACombTheServerDoesNotHoldAnswersNoComb)
{
    ASSERT_TRUE(client.Open(kav.port, 0x7004, 0xFFFFFFFFu)); // a client of unknown version
    const std::vector<uint8_t> data = KavClient::Pattern(kComb, 16, 8, 1);
    EXPECT_EQ(client.Read(Io(16, 8)).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    EXPECT_EQ(client.Write(Io(16, 8), data).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    EXPECT_EQ(client.Write(Io(16, 8, TGT_IO_WR__T10DIF_ATTACHED), data).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    EXPECT_EQ(client.WriteZero(Io(16, 8)).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    EXPECT_EQ(client.TestAndSet(Io(16, 8), data, data).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    EXPECT_EQ(client.Trim(Io(2048, 0)).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    // A read of nothing takes no buffer and finds no comb either.
    EXPECT_EQ(client.Read(Io(0, 0)).code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    // Many in flight at once.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reqs;
    for (uint32_t i = 0; i < 200; i++) {
        reqs.push_back({TGT_MSG_TYPE__IO_WRITE_PRI, KavClient::WritePayload(Io(i * 8, 8), data)});
    }
    for (const KavClientReply &r : client.Pipeline(reqs)) {
        EXPECT_EQ(r.code, (uint32_t)MOS_RC__IO_FAULT_NO_COMB);
    }
}

// Each case gets its code, and the connection then serves a good request.
TEST_F(KavClientTest, MalformedRequestsOfEveryTypeGetTheirCodeAndTheConnectionGoesOn)
{
    ASSERT_TRUE(client.Open(kav.port, 0x7005));
    ASSERT_TRUE(peer.Open(kav.port, 0x7006, 0x01280000u, NET_OWNER_TYPE__TGT));
    const std::vector<KavBadRecord> cases = KavBadRecords(Io(0, 0), kCombLbs);
    for (int round = 0; round < 20; round++) {
        for (const KavBadRecord &c : cases) {
            KavClient &who = c.bFromPeer ? peer : client;
            EXPECT_EQ(who.Call(c.type, c.grp, c.payload).code, c.code) << c.pName;
            EXPECT_EQ(who.Call(TGT_MSG_TYPE__IO_WRITE_DUMMY, c.grp, std::vector<uint8_t>(100, 0)).code,
                      (uint32_t)MOS_RC__SUCCESS)
                << "after " << c.pName;
            if (HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
