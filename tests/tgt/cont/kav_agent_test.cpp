// A registered kav with device files and the node's installation agent
// (KavAgent on the agent's fixed port): the metadata poller's rounds, what
// of the agent's replies reaches the manager's metadata queries, the
// poller's slow-down after failed rounds, an agent that starts late, the
// locate LED requests, and a stop of the server that ends the poller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "tgt/cont/kav_agent.h"
#include "tgt/cont/kav_run.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

constexpr UINT64 kOwn = 0x4A;
// The poller's periods here: every second, every 5 s after failures.
constexpr const char *kPollConf =
    "tgt_dev__metadata_polling_frequency 2\ntgt_dev__metadata_polling_frequency_after_failures 5\n";
constexpr int kRoundLimitMs = 20000;

typedef KavManager M;

class KavAgentTest : public testing::Test {
protected:
    void SetUp() override { kav.conf = kPollConf; }
    void TearDown() override { kav.Kill(); }

    // The agent, admitting this test's kav (started before it).
    bool StartAgent()
    {
        agent = std::make_unique<KavAgent>();
        return agent->Start(kav.proc.pid);
    }
    // Adds the devices (ids and paths) in one group; every element must succeed.
    void AddDevs(const std::vector<M::Dev> &devs)
    {
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, devs));
        std::vector<M::DevResult> res;
        ASSERT_TRUE(M::DecodeAddDev(r.body, &res));
        for (const M::DevResult &d : res) {
            ASSERT_EQ(d.specRc, (UINT32)MOS_RC__SUCCESS) << d.path;
        }
    }
    std::vector<KavAgentRequest> Media() { return agent->From(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO); }
    std::vector<KavAgentRequest> Leds() { return agent->From(kav.proc.pid, IXO_MSG_TYPE__CHANGE_MEDIA_LED); }
    static double Seconds(const KavAgentRequest &a, const KavAgentRequest &b)
    {
        return std::chrono::duration<double>(b.at - a.at).count();
    }

    KavRun kav{env_G, kOwn, "kagent"};
    std::unique_ptr<KavAgent> agent;
};

TEST_F(KavAgentTest, MediaRecordsReachTheMetadataQueries)
{
    ASSERT_TRUE(kav.StartAndRegister());
    ASSERT_TRUE(StartAgent());
    const std::string a = kav.DevFile("kaa");
    const std::string b = kav.DevFile("kab");
    const std::string c = kav.DevFile("kac");
    agent->AnswerMedia(a, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-A", "R1", 77)});
    agent->AnswerMedia(b, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-B", "R1")}); // the same controller
    // One byte short of both records: a failed query of c, none of it kept.
    std::vector<UINT8> shortReply = kavAgent_MediaReply("SER-C", "R9");
    shortReply.pop_back();
    agent->AnswerMedia(c, {MOS_RC__SUCCESS, shortReply});
    AddDevs({{0xA1, a}, {0xB2, b}, {0xC3, c}});

    // Two whole rounds: every reply of the first one has been stored.
    ASSERT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO, 6, kRoundLimitMs));
    for (const KavAgentRequest &q : Media()) { // each a device's path and its terminator
        const std::string body(reinterpret_cast<const char *>(q.body.data()), q.body.size());
        EXPECT_TRUE(body == a + '\0' || body == b + '\0' || body == c + '\0') << body;
    }

    const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_METADATA, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    KavDevMetadata md;
    ASSERT_TRUE(kavManager_DecodeDevMetadata(r.body, &md));
    std::sort(md.devs.begin(), md.devs.end()); // the group adds its devices in parallel
    EXPECT_EQ(md.devs, (std::vector<std::pair<UINT64, std::string>>{{0xA1, "SER-A"}, {0xB2, "SER-B"}, {0xC3, ""}}));
    EXPECT_EQ(md.raidSerials, (std::vector<std::string>{"R1"}));
    EXPECT_EQ(md.numFcacheDevs, 0u);
    EXPECT_TRUE(kav.WaitLogged("Get device metadata request failed"));

    const KavManagerReply adv =
        kav.Cmd(TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA, kavManager_AdvMetadataRecord(kav.gen, 0xA1));
    ASSERT_EQ(adv.code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(adv.body.size(), 4424u);
    UINT64 devId = 0;
    UINT32 smartValue = 0;
    memcpy(&devId, adv.body.data(), 8);
    memcpy(&smartValue, adv.body.data() + 8, 4);
    EXPECT_EQ(devId, 0xA1u);
    EXPECT_EQ(smartValue, 77u);
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__QUERY_DEV_ADVANCED_METADATA, kavManager_AdvMetadataRecord(kav.gen, 0xD4)),
              (UINT32)MOS_RC__TGT_DEVICE_NOT_FOUND);
}

TEST_F(KavAgentTest, FiveFailedRoundsSlowThePollerAndOneSuccessRestoresIt)
{
    ASSERT_TRUE(kav.StartAndRegister());
    ASSERT_TRUE(StartAgent());
    agent->Answer(IXO_MSG_TYPE__GET_MEDIA_INFO, {MOS_RC__ERROR, {}});
    const std::string a = kav.DevFile("kaf");
    AddDevs({{0xA1, a}});

    ASSERT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO, 6, 30000));
    agent->Answer(IXO_MSG_TYPE__GET_MEDIA_INFO, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-A", "R1")});
    ASSERT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO, 8, 30000));
    const std::vector<KavAgentRequest> q = Media();
    for (size_t i = 1; i < 5; i++) {
        EXPECT_LT(Seconds(q[i - 1], q[i]), 3.0) << "round " << i;
    }
    EXPECT_GT(Seconds(q[4], q[5]), 4.5); // the fifth failure slows the poller
    EXPECT_GT(Seconds(q[5], q[6]), 4.5);
    EXPECT_LT(Seconds(q[6], q[7]), 3.0); // the success of the seventh restores it
    EXPECT_EQ(kav.Count("Too many metadata query failures. Querying with lower frequency"), 1u);
}

TEST_F(KavAgentTest, AnAgentThatStartsLateIsFound)
{
    ASSERT_TRUE(kav.StartAndRegister());
    AddDevs({{0xA1, kav.DevFile("kal")}});
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the poller has tried and failed
    ASSERT_TRUE(StartAgent());
    agent->Answer(IXO_MSG_TYPE__GET_MEDIA_INFO, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-L", "")});
    EXPECT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO, 1, 30000));
    EXPECT_TRUE(kav.WaitLogged("Connected to IXO"));
}

TEST_F(KavAgentTest, LedRequestsArriveAsTheirRecordAndAnswerTheAgentsCode)
{
    ASSERT_TRUE(kav.StartAndRegister());
    ASSERT_TRUE(StartAgent());
    agent->Answer(IXO_MSG_TYPE__CHANGE_MEDIA_LED, {MOS_RC__SUCCESS, {}});
    ASSERT_TRUE(kav.WaitLogged("Connected to IXO", 15000));
    const std::string a = kav.DevFile("kled");
    M::Dev d{0xA1, a};
    d.bLedOn = true;
    AddDevs({d});
    ASSERT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__CHANGE_MEDIA_LED, 1, 10000));

    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_LED_STATUS, kavManager_LedRecord(kav.gen, 0xA1, false)),
              (UINT32)MOS_RC__SUCCESS);
    agent->Answer(IXO_MSG_TYPE__CHANGE_MEDIA_LED, {MOS_RC__NOT_FOUND, {}});
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_LED_STATUS, kavManager_LedRecord(kav.gen, 0xA1, true)),
              (UINT32)MOS_RC__NOT_FOUND);
    const std::vector<KavAgentRequest> leds = Leds();
    ASSERT_EQ(leds.size(), 3u);
    const UINT32 expectOn[] = {1, 0, 1};
    for (size_t i = 0; i < leds.size(); i++) {
        ASSERT_EQ(leds[i].body.size(), 88u) << i;
        UINT32 on = 9, sub = 9;
        memcpy(&on, leds[i].body.data(), 4);
        memcpy(&sub, leds[i].body.data() + 4, 4);
        EXPECT_EQ(on, expectOn[i]) << i;
        EXPECT_EQ(sub, 0u) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(leds[i].body.data() + 8)), a) << i;
        EXPECT_TRUE(std::all_of(leds[i].body.begin() + 72, leds[i].body.end(), [](UINT8 x) { return x == 0; })) << i;
    }
}

// The command FIFO's SHUTDOWN runs the server's stop and leaves the process
// running: the poller, polling every second until then, ends within a period
// and neither queries the agent nor traces a query any more.
TEST_F(KavAgentTest, StopOfTheServerEndsThePoller)
{
    const std::string fifo = kav.dir + "/cmd.fifo";
    kav.conf += "use_fifo_file 1\nfifo_filename " + fifo + "\n";
    ASSERT_TRUE(kav.StartAndRegister());
    ASSERT_TRUE(StartAgent());
    agent->Answer(IXO_MSG_TYPE__GET_MEDIA_INFO, {MOS_RC__SUCCESS, kavAgent_MediaReply("SER-S", "R1")});
    AddDevs({{0xA1, kav.DevFile("kastop")}});
    ASSERT_TRUE(agent->WaitFor(kav.proc.pid, IXO_MSG_TYPE__GET_MEDIA_INFO, 2, kRoundLimitMs));

    // The FIFO takes a command once its reader has it open.
    int fd = -1;
    ASSERT_TRUE(kavTest_WaitFor(
        [&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        },
        10000));
    ASSERT_EQ(write(fd, "SHUTDOWN", 8), 8);
    close(fd);
    ASSERT_TRUE(kav.WaitLogged("Shut-down uthread done", 10000));
    // A query in flight when the paths froze may wait out its 10-s time-out.
    EXPECT_TRUE(kav.WaitLogged("Metadata Poller stopped", 15000));

    const size_t queries = Media().size();
    const size_t traced = kav.Count("Get device metadata");
    std::this_thread::sleep_for(std::chrono::seconds(3)); // three periods
    EXPECT_EQ(Media().size(), queries);
    EXPECT_EQ(kav.Count("Get device metadata"), traced);
    EXPECT_EQ(kill(kav.proc.pid, 0), 0) << "the stop of the FIFO ended the process";
}

} // namespace
