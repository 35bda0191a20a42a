// kav as a running process, spoken to over the messaging protocol by a test
// manager in this process: version and identity before registration, the
// registration gate, records too short for their target id, the data-path
// groups and the refusal of an installation agent's connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/file_env.h"
#include "cont/cont_cmd.h"
#include "net_msg_types.h"
#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/kav_run.h"

namespace {

// The runtime of this process and one kav for all tests of the program.
class KavEnv : public testing::Environment {
public:
    void SetUp() override
    {
        kavPeer_LayersStart();
        kav = std::make_unique<KavRun>("kavnet");
        (void)kav->Start();
        manager.Start();
        hCon = manager.Connect((Port)kav->port);
    }
    void TearDown() override
    {
        kav.reset();
        EXPECT_TRUE(manager.Stop({hCon}));
        if (bAgentStarted) {
            EXPECT_TRUE(agent.Stop({hAgent}));
        }
        kavPeer_LayersStop();
    }

    std::unique_ptr<KavRun> kav;
    KavManager manager;
    HNetCon hCon = NET_CON__INVALID_HCON;
    // An installation agent's side, started by the test that needs it.
    KavManager agent;
    bool bAgentStarted = false;
    HNetCon hAgent = NET_CON__INVALID_HCON;
};

KAV_TEST_FILE_ENV(env_G, new KavEnv());

class KavNetTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(env_G->hCon, NET_CON__INVALID_HCON) << "kav did not accept the manager"; }
    KavManagerReply Command(UINT32 type, const std::vector<UINT8> &record, UINT64 tgtId = 0, UINT32 grpId = 20)
    {
        return env_G->manager.Command(env_G->hCon, type, record, tgtId, grpId);
    }
};

TEST_F(KavNetTest, VersionIsServedBeforeRegistrationOnEveryCommandGroup)
{
    for (UINT32 grpId : {20u, 21u, 26u, 27u}) {
        const KavManagerReply r = Command(TGT_MSG_TYPE__GET_VER, {}, 0, grpId);
        ASSERT_EQ(r.netRc, MOS_RC__SUCCESS) << grpId;
        EXPECT_EQ(r.code, MOS_RC__SUCCESS) << grpId;
        ASSERT_EQ(r.body.size(), 58u) << grpId;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.body[8])), "Qor Vostrel Version: R2_0.14002.105");
    }
}

TEST_F(KavNetTest, PropertiesOfAServerThatWasNeverRegisteredAreZero)
{
    const KavManagerReply r = Command(TGT_MSG_TYPE__GET_TGT_PROP, {});
    ASSERT_EQ(r.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(r.code, MOS_RC__SUCCESS);
    EXPECT_EQ(r.body, std::vector<UINT8>(16, 0));
}

TEST_F(KavNetTest, CommandsBeforeRegistrationAreRefused)
{
    for (UINT32 type : {(UINT32)TGT_MSG_TYPE__REM_VOL, (UINT32)TGT_MSG_TYPE__RECONF_DONE,
                        (UINT32)TGT_MSG_TYPE__DUMP_CACHE, (UINT32)TGT_MSG_TYPE__ADD_DEV_1_30, 2233u,
                        (UINT32)NET_MSG_TYPE__QUERY_DIAG_COUNTERS}) {
        const KavManagerReply r = Command(type, std::vector<UINT8>(40, 0), 0x1234);
        ASSERT_EQ(r.netRc, MOS_RC__SUCCESS) << type;
        EXPECT_EQ(r.code, MOS_RC__WRONG_RECONF_MODE) << type;
        EXPECT_TRUE(r.body.empty()) << type;
    }
}

TEST_F(KavNetTest, RequestShorterThanTheTargetIdIsAnInterfaceError)
{
    for (size_t len : {1, 7}) {
        const KavManagerReply r =
            env_G->manager.Send(env_G->hCon, TGT_MSG_TYPE__GET_VER, {std::vector<UINT8>(len, 0)});
        ASSERT_EQ(r.netRc, MOS_RC__SUCCESS);
        EXPECT_EQ(r.code, MOS_RC__INTERFACE_ERROR) << len;
    }
    const KavManagerReply empty = env_G->manager.Send(env_G->hCon, TGT_MSG_TYPE__GET_TGT_PROP, {});
    EXPECT_EQ(empty.code, MOS_RC__INTERFACE_ERROR);
}

// Data-path requests are received into their buffers by kind and reach the
// I/O handler, which finds no comb: no command creates one yet.
TEST_F(KavNetTest, ClientWritesAreReceivedByTheirSizesAndAnswered)
{
    struct Case {
        UINT32 type;
        UINT32 sizeInLbs;
        UINT32 flags;
        UINT32 dataLbs;  // on the wire
        bool bDif;       // guards on the wire
    };
    const Case cases[] = {
        {TGT_MSG_TYPE__IO_WRITE_PRI, 8, 0x4, 8, true},      // 100 + 8 x 514 = 4212
        {TGT_MSG_TYPE__IO_WRITE_PRI, 8, 0x0, 8, false},     // 4196; its guards are local
        {TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, 8, 0x4, 0, false}, // the record alone
        {TGT_MSG_TYPE__IO_WRITE_PRI, 2048, 0x4, 2048, true},
    };
    for (const Case &c : cases) {
        std::vector<UINT8> record(100, 0);
        memcpy(&record[8], &c.sizeInLbs, 4);
        memcpy(&record[56], &c.flags, 4);
        std::vector<std::vector<UINT8>> payload = {record};
        if (c.dataLbs != 0) {
            payload.push_back(std::vector<UINT8>(c.dataLbs * 512, 0xA5));
        }
        if (c.bDif) {
            payload.push_back(std::vector<UINT8>(c.dataLbs * 2, 0x5A));
        }
        const KavManagerReply r = env_G->manager.Send(env_G->hCon, c.type, payload, 22);
        ASSERT_EQ(r.netRc, MOS_RC__SUCCESS) << c.type << " " << c.sizeInLbs;
        EXPECT_EQ(r.code, MOS_RC__IO_FAULT_NO_COMB);
    }
    const KavManagerReply read =
        env_G->manager.Send(env_G->hCon, TGT_MSG_TYPE__IO_READ_PRI, {std::vector<UINT8>(100, 0)}, 22);
    EXPECT_EQ(read.code, MOS_RC__IO_FAULT_NO_COMB);
}

TEST_F(KavNetTest, InstallationAgentConnectionIsRefusedAndTheManagerStaysServed)
{
    KavManager &agent = env_G->agent;
    agent.Start(NET_OWNER_TYPE__IXO, 0x7E57000000000002ull);
    env_G->bAgentStarted = true;
    const HNetCon hAgent = env_G->hAgent = agent.Dial((Port)env_G->kav->port);
    ASSERT_NE(hAgent, NET_CON__INVALID_HCON);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (env_G->kav->Log().find("of owner type IXO refused") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(env_G->kav->Log().find("of owner type IXO refused"), std::string::npos);
    // Every path the agent brings up is refused, so its request is never served.
    const KavManagerReply r = agent.Send(hAgent, TGT_MSG_TYPE__GET_VER, {std::vector<UINT8>(8, 0)}, 20,
                                         MOS_TIMER_QUEUE_ID__1SEC);
    EXPECT_NE(r.netRc, MOS_RC__SUCCESS);
    EXPECT_EQ(Command(TGT_MSG_TYPE__GET_VER, {}).code, MOS_RC__SUCCESS);
}

} // namespace
