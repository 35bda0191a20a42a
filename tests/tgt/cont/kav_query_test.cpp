// A registered kav answering the manager's queries from its own state:
// quiet-and-flushed, quiesce with the devices' log mode, the oscillation
// counters, the self test, the locate LED and the media metadata of a server
// that has no agent behind it; and a quiesced primary's client I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "tgt/cont/kav_pair.h"
#include "tgt/cont/kav_run.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr UINT64 kOwn = 0x42;
constexpr UINT32 kSizeOutOfRange = 86401; // one second past the longest window

typedef KavManager M;

class KavQueryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // No agent answers here: the link stays off, so that a LED request
        // has no connection.
        kav.conf = "tgt_dev__enable_metadata_polling 0\n";
        ASSERT_TRUE(kav.StartAndRegister());
    }
    void TearDown() override { kav.Kill(); }

    // The answer of ADD_DEV for a known device whose log mode the manager
    // names: ALREADY_EXISTS (7) when the device's mode is that one.
    UINT32 RefreshCode(UINT64 devId, const std::string &path, bool bMemDrl)
    {
        M::Dev d{devId, path, false};
        d.bMemDrl = bMemDrl;
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {d}));
        std::vector<M::DevResult> res;
        EXPECT_TRUE(M::DecodeAddDev(r.body, &res));
        return res.size() == 1 ? res[0].specRc : 0xFFFFFFFFu;
    }

    KavRun kav{env_G, kOwn, "kquery"};
};

TEST_F(KavQueryTest, QuietAndFlushedIsFalseUntilTheFirstFlush)
{
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_IS_QUIET_AND_FLUSHED, {});
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(r.body.size(), 8u);
    UINT32 flushed = 1;
    memcpy(&flushed, r.body.data() + 4, 4);
    EXPECT_EQ(flushed, 0u); // the watchdog flushes a minute after start
    EXPECT_TRUE(kav.WaitLogged("QueryIsQuietAndFlushed: return value is FALSE"));
}

TEST_F(KavQueryTest, QuiesceSwitchesTheLogModeOnlyWhenItsGenerationIsTaken)
{
    const std::string a = kav.DevFile("kqa");
    const std::vector<UINT8> add = M::AddDevRecord(kav.gen, false, {{0xA1, a}});
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__ADD_DEV, add), (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(RefreshCode(0xA1, a, false), (UINT32)MOS_RC__ALREADY_EXISTS);

    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__START_QUIESCE, kavManager_QuiesceRecord(kav.gen, 5, true)),
              (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(RefreshCode(0xA1, a, true), (UINT32)MOS_RC__ALREADY_EXISTS);
    // An older generation is refused and the logs stay in memory mode.
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__START_QUIESCE, kavManager_QuiesceRecord(kav.gen, 3, false)),
              (UINT32)MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__STOP_QUIESCE, kavManager_QuiesceRecord(kav.gen, 4, false)),
              (UINT32)MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_EQ(RefreshCode(0xA1, a, true), (UINT32)MOS_RC__ALREADY_EXISTS);

    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__STOP_QUIESCE, kavManager_QuiesceRecord(kav.gen, 5, false)),
              (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(RefreshCode(0xA1, a, false), (UINT32)MOS_RC__ALREADY_EXISTS);
}

TEST_F(KavQueryTest, OscillationCounterUpdatesAnswerByTheirRecord)
{
    const KavOscParams good{30, {{60, 1}, {3600, 2}, {86400, 3}}};
    const KavOscParams tooLong{30, {{kSizeOutOfRange, 1}, {3600, 2}, {86400, 3}}};
    const KavOscParams unsupported{1, {{60, 1}, {3600, 2}, {86400, 3}}};
    struct Case {
        const char *pName;
        std::vector<UINT8> rec;
        UINT32 code;
    } cases[] = {
        {"one server counter", kavManager_UpdateOscRecord(kav.gen, false, {good}), MOS_RC__SUCCESS},
        // The unsupported type is skipped and the refused window behind it still answers.
        {"unsupported, then refused", kavManager_UpdateOscRecord(kav.gen, false, {unsupported, tooLong}),
         MOS_RC__PARAMETER_OUT_OF_RANGE},
        {"no counter", kavManager_UpdateOscRecord(kav.gen, false, {}), MOS_RC__INVALID},
        {"fourteen counters", kavManager_UpdateOscRecord(kav.gen, false, {good}, {}, 14), MOS_RC__INVALID},
        // A reset of everything ignores the record's counters and their count.
        {"reset all", kavManager_UpdateOscRecord(kav.gen, true, {tooLong}, {}, 0), MOS_RC__SUCCESS},
        {"device ids past the record", [&] {
             std::vector<UINT8> rec = kavManager_UpdateOscRecord(kav.gen, false, {good}, {0xA1});
             rec.resize(rec.size() - 1);
             return rec;
         }(),
         MOS_RC__INTERFACE_ERROR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_OSC_COUNTER, c.rec), c.code) << c.pName;
    }
    EXPECT_TRUE(kav.WaitLogged("Unsupported Counter Type 1"));
}

TEST_F(KavQueryTest, CountersUnchangedWithinTheWindowGiveAnEmptyList)
{
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__GET_OSC_COUNTERS, kavManager_GetOscRecord(kav.gen, 60000));
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<MosOscCnt_QueryCounter> cnts;
    ASSERT_TRUE(kavManager_DecodeOsc(r.body, &cnts));
    EXPECT_TRUE(cnts.empty());
    EXPECT_EQ(r.body.size(), 4u);
}

TEST_F(KavQueryTest, SelfTestAnswersAndTheServerStaysUp)
{
    constexpr UINT32 kPools = 1, kCtx = 16;
    struct Case {
        const char *pName;
        std::vector<UINT8> rec;
        UINT32 code;
    } cases[] = {
        // An idle server has free contexts: "empty" does not hold.
        {"context pool empty", kavManager_SelfTestRecord(1, 0, kCtx), MOS_RC__ERROR},
        // Only the context of the self test itself is in use.
        {"context pool unused", kavManager_SelfTestRecord(1, kCtx, 0), MOS_RC__SUCCESS},
        {"primary pools unused", kavManager_SelfTestRecord(1, kPools, 0), MOS_RC__SUCCESS},
        {"a pool in both masks", kavManager_SelfTestRecord(1, kPools, kPools), MOS_RC__INVALID},
        {"read cache, no reference held", kavManager_SelfTestRecord(0, 0), MOS_RC__SUCCESS},
        {"read cache, unknown check", kavManager_SelfTestRecord(0, 1), MOS_RC__INVALID},
        {"command 2", kavManager_SelfTestRecord(2, 0), MOS_RC__INVALID},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kav.Code(TGT_MSG_TYPE__SELF_TEST, c.rec), c.code) << c.pName;
    }
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__GET_TGT_PROP, {}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(kav.WaitLogged("SelfTest: cmd=Mem Pool State"));
}

TEST_F(KavQueryTest, ServerWithoutDevicesAnswersTheMetadataHeaderAlone)
{
    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_METADATA, {});
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    KavDevMetadata md;
    ASSERT_TRUE(kavManager_DecodeDevMetadata(r.body, &md));
    EXPECT_EQ(r.body.size(), 70u);
    EXPECT_EQ(md.numDevs + md.numRaidCtrls + md.numFcacheDevs, 0);

    const KavManagerReply adv =
        kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA, kavManager_AdvMetadataRecord(kav.gen, 0xBAD));
    EXPECT_EQ(adv.code, (UINT32)MOS_RC__TGT_DEVICE_NOT_FOUND);
    EXPECT_TRUE(adv.body.empty());
}

TEST_F(KavQueryTest, LedRequestsNeedAKnownDeviceAndTheAgent)
{
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_LED_STATUS, kavManager_LedRecord(kav.gen, 0xBAD, true)),
              (UINT32)MOS_RC__TGT_DEVICE_NOT_FOUND);
    const std::string a = kav.DevFile("kql");
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {{0xA2, a}})), (UINT32)MOS_RC__SUCCESS);
    // Without metadata polling there is no agent connection.
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_LED_STATUS, kavManager_LedRecord(kav.gen, 0xA2, true)),
              (UINT32)MOS_RC__NOT_CONN);
}

// A quiesce of the primary refuses its client I/O with 214 (the secondary's
// copy untouched); an older generation is refused and keeps the quiesce and
// the devices' log mode; the end of the quiesce lets the I/O through again.
TEST(KavQueryPairTest, QuiescedPrimaryRefusesClientIoUntilItsGenerationEnds)
{
    KavPair pair(env_G, "kqpair");
    ASSERT_TRUE(pair.Start());
    KavRun &a = pair.a;
    KavClient client;
    ASSERT_TRUE(client.Open(a.port, 0x7301));
    KavClient partner; // as A, to B
    ASSERT_TRUE(partner.Open(pair.b.port, 0x7302, 0x01280000u, NET_OWNER_TYPE__TGT));
    const UINT64 comb = KavPair::CombIdOf(1);
    auto io = [](uint32_t offset, uint32_t lbs) { return KavPair::ClientIo(1, offset, lbs); };
    auto logModeIs = [&](bool bMemDrl) {
        M::Dev d{KavPair::kDevA, pair.devA, false};
        d.bMemDrl = bMemDrl;
        std::vector<M::DevResult> res;
        return M::DecodeAddDev(a.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(a.gen, false, {d})).body, &res) &&
               res.size() == 1 && res[0].specRc == MOS_RC__ALREADY_EXISTS;
    };
    auto onB = [&](uint32_t offset, uint32_t lbs) {
        return partner.Call(TGT_MSG_TYPE__IO_READ_SEC, CONT_NET__RECV_GROUP__TGT_IO_MAIN,
                            KavClient::ReadSecRecord(comb, offset, lbs, 1, (uint32_t)KavPair::kTree, 1, 0));
    };
    ASSERT_EQ(client.Write(io(0, 64), KavClient::Pattern(comb, 0, 64, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    ASSERT_TRUE(logModeIs(false));

    ASSERT_EQ(a.Code(TGT_MSG_TYPE__START_QUIESCE, kavManager_QuiesceRecord(a.gen, 5, true)), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(logModeIs(true));
    const uint32_t kQuiesced = MOS_RC__IO_FAULT_IS_QUIESCED;
    EXPECT_EQ(client.Write(io(0, 64), KavClient::Pattern(comb, 0, 64, 2)).code, kQuiesced);
    EXPECT_EQ(client.Read(io(0, 64)).code, kQuiesced);
    EXPECT_EQ(client.Write(io(4096, 8), KavClient::Pattern(comb, 4096, 8, 2)).code, kQuiesced);

    EXPECT_EQ(a.Code(TGT_MSG_TYPE__START_QUIESCE, kavManager_QuiesceRecord(a.gen, 3, false)),
              (UINT32)MOS_RC__WRONG_QUIESCE_GEN);
    EXPECT_TRUE(logModeIs(true));
    EXPECT_EQ(client.Write(io(0, 64), KavClient::Pattern(comb, 0, 64, 3)).code, kQuiesced);
    const KavClientReply b = onB(0, 64);
    ASSERT_EQ(b.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(KavClient::FirstWrongLb(b.payload, comb, 0, 1), -1) << "a refused write reached the copy";
    EXPECT_NE(onB(4096, 8).code, (uint32_t)MOS_RC__SUCCESS) << "a refused write reached the copy";

    ASSERT_EQ(a.Code(TGT_MSG_TYPE__STOP_QUIESCE, kavManager_QuiesceRecord(a.gen, 5, false)), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(logModeIs(false));
    ASSERT_EQ(client.Write(io(0, 64), KavClient::Pattern(comb, 0, 64, 4)).code, (uint32_t)MOS_RC__SUCCESS);
    const KavClientReply r = client.Read(io(0, 64));
    ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(KavClient::FirstWrongLb(r.payload, comb, 0, 4), -1);
    client.Close();
    partner.Close();
    pair.a.Kill();
    pair.b.Kill();
}

} // namespace
