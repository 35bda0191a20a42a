// The media records of the flash-cache devices: a running kav with a data
// device and a flash-cache device (configured through the driver's stand-in,
// KAV_FCACHE_DOUBLE) asks the node's installation agent (KavAgent on the
// agent's fixed port) for both, and the manager's metadata queries carry
// the flash-cache device's records after the data devices' and the
// controllers'.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "tgt/cont/kav_agent.h"
#include "tgt/cont/kav_run.h"
#include "tgt/fcache/fcache_double.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr UINT64 kOwn = 0x4C;
// The poller's period here: every second.
constexpr const char *kPollConf =
    "tgt_dev__metadata_polling_frequency 2\ntgt_dev__metadata_polling_frequency_after_failures 6\n";
constexpr int kRoundLimitMs = 20000;

typedef KavManager M;

class KavFcacheMediaAgentTest : public testing::Test {
protected:
    void TearDown() override
    {
        kav.Kill();
        if (drv) {
            drv->Stop();
        }
    }
    KavRun kav{env_G, kOwn, "kfcagent"};
    std::unique_ptr<FcacheDouble> drv;
    std::unique_ptr<KavAgent> agent;
};

TEST_F(KavFcacheMediaAgentTest, FlashCacheDevicesMediaRecordsReachTheMetadataQueries)
{
    const std::string sock = FcacheDouble::SocketPath();
    drv = std::make_unique<FcacheDouble>(sock);
    ASSERT_TRUE(drv->Listening());
    kav.conf = kPollConf;
    kav.env = {{"KAV_FCACHE_DOUBLE", sock}};
    ASSERT_TRUE(kav.StartAndRegister());
    agent = std::make_unique<KavAgent>();
    ASSERT_TRUE(agent->Start(kav.proc.pid));

    const std::string data = kav.DevFile("kfma");
    const std::string cache = kav.DevFile("kfmc", 1ull << 30);
    drv->SetDevice(cache, 0x8C1, 1ull << 30);
    agent->AnswerMedia(data, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-DATA", "R1", 11)});
    const KavAgentAnswer flash = {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-FLASH", "R2", 22)};
    agent->AnswerMedia(cache, flash);
    const KavManagerReply add = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {{0xA1, data}}));
    ASSERT_EQ(add.code, (UINT32)MOS_RC__SUCCESS);
    M::FcacheConf conf;
    conf.devs = {{0xC1, cache}};
    // The command answers SUCCESS whatever became of the devices: the reply
    // says whether the flash-cache device was taken.
    const KavManagerReply set = kav.Cmd(M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, conf));
    ASSERT_EQ(set.code, (UINT32)MOS_RC__SUCCESS);
    UINT32 globalErr = 0;
    std::vector<M::FcacheDevResult> taken;
    ASSERT_TRUE(M::DecodeFcacheSetConf(set.body, &globalErr, &taken));
    ASSERT_EQ(globalErr, 0u);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].err, 0u);

    // Two whole rounds after the flash-cache device came: each asked twice.
    auto asked = [&](const std::string &path) {
        size_t n = 0;
        for (const KavAgentRequest &q : agent->From(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO)) {
            n += std::string(reinterpret_cast<const char *>(q.body.data()), q.body.size()) == path + '\0';
        }
        return n;
    };
    ASSERT_TRUE(kavTest_WaitFor([&] { return asked(cache) >= 2 && asked(data) >= 2; }, kRoundLimitMs));

    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_METADATA, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    KavDevMetadata md;
    ASSERT_TRUE(kavManager_DecodeDevMetadata(r.body, &md));
    EXPECT_EQ(md.devs, (std::vector<std::pair<UINT64, std::string>>{{0xA1, "SER-DATA"}}));
    EXPECT_EQ(md.fcacheDevs, (std::vector<std::pair<UINT64, std::string>>{{0xC1, "SER-FLASH"}}));
    std::vector<std::string> raids = md.raidSerials;
    std::sort(raids.begin(), raids.end());
    EXPECT_EQ(raids, (std::vector<std::string>{"R1", "R2"}));

    // While a round waits for the flash-cache device's reply, having asked
    // the data device, a query still finds both controllers: the list
    // changes only between rounds.
    KavAgentAnswer held = flash;
    held.delayMs = 4000;
    agent->AnswerMedia(cache, held);
    const size_t before = asked(cache);
    ASSERT_TRUE(kavTest_WaitFor([&] { return asked(cache) > before; }, kRoundLimitMs));
    KavDevMetadata mid;
    ASSERT_TRUE(kavManager_DecodeDevMetadata(kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_METADATA, {}).body, &mid));
    raids = mid.raidSerials;
    std::sort(raids.begin(), raids.end());
    EXPECT_EQ(raids, (std::vector<std::string>{"R1", "R2"}));
    agent->AnswerMedia(cache, flash);

    // The frequent record of either kind of device by its id.
    const struct {
        UINT64 devId;
        UINT32 code;
        UINT32 smartValue;
    } cases[] = {{0xA1, MOS_RC__SUCCESS, 11}, {0xC1, MOS_RC__SUCCESS, 22}, {0xD4, MOS_RC__TGT_DEVICE_NOT_FOUND, 0}};
    for (const auto &c : cases) {
        const KavManagerReply adv =
            kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA, kavManager_AdvMetadataRecord(kav.gen, c.devId));
        ASSERT_EQ(adv.code, c.code) << std::hex << c.devId;
        if (c.code != MOS_RC__SUCCESS) {
            continue;
        }
        ASSERT_EQ(adv.body.size(), 4424u);
        UINT64 devId = 0;
        UINT32 smartValue = 0;
        memcpy(&devId, adv.body.data(), 8);
        memcpy(&smartValue, adv.body.data() + 8, 4);
        EXPECT_EQ(devId, c.devId);
        EXPECT_EQ(smartValue, c.smartValue) << std::hex << c.devId;
    }

    // Without the flash-cache device its records go with it (the monitor's
    // next pass, 4 s apart, removes the device).
    conf.devs.clear();
    ASSERT_EQ(kav.Code(M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, conf)), (UINT32)MOS_RC__SUCCESS);
    KavDevMetadata after;
    EXPECT_TRUE(kavTest_WaitFor(
        [&] {
            after = KavDevMetadata();
            return kavManager_DecodeDevMetadata(kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_METADATA, {}).body, &after) &&
                   after.numFcacheDevs == 0 && after.fcacheDevs.empty();
        },
        kRoundLimitMs));
    EXPECT_EQ(after.devs.size(), 1u);
}

} // namespace
