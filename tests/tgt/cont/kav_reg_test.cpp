// Registration of a manager with a running kav, over the messaging protocol
// and with kav's real repository file, across real restarts of the process:
// the registration matrix, the sender check, CLEAN_UP and the keep-alive
// lease. The finer decisions are covered by the registration module's own
// tests; these show that the wiring carries them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/file_env.h"
#include "cont/cont_cmd.h"
#include "net_msg_types.h"
#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"

namespace {

const std::string kKav = std::string(KAV_BIN_DIR) + "/kav";
constexpr int kStartLimitMs = 6000;
constexpr UINT64 kA = 0xa1;
constexpr UINT64 kB = 0xb2;
constexpr UINT64 kX = 0x5eed01;
constexpr UINT64 kY = 0x5eed02;
constexpr UINT32 kLongLeaseMs = 60000;

class ManagerEnv : public testing::Environment {
public:
    void SetUp() override
    {
        kavPeer_LayersStart();
        manager.Start();
        other.Start(NET_OWNER_TYPE__RUD, KAV_MANAGER__CON_ID + 2);
    }
    void TearDown() override
    {
        EXPECT_TRUE(manager.Stop(cons));
        EXPECT_TRUE(other.Stop(otherCons));
        kavPeer_LayersStop();
    }
    KavManager manager;
    KavManager other; // a second manager process, or the manager over again on a new connection
    std::vector<HNetCon> cons; // every connection made, disconnected at the end
    std::vector<HNetCon> otherCons;
    ConId nextKavConId = 0x100;
};

KAV_TEST_FILE_ENV(env_G, new ManagerEnv());

std::vector<UINT8> AddRudRecord(UINT64 rudId, UINT64 tgtId, UINT16 gen, bool bNew, bool bForce = false,
                                UINT32 leaseMs = kLongLeaseMs)
{
    RudTgtReq_AddRUD req = {};
    req.rudId = rudId;
    req.tgtId = tgtId;
    req.bForceClean = bForce;
    req.bNew = bNew;
    req.combSizeInLbs = CONT_RUD__START_COMB_SIZE_IN_LBS;
    req.rudTgtConnectionGenNum = gen;
    req.keepaliveTimeoutMs = leaseMs;
    std::vector<UINT8> rec(sizeof(req));
    memcpy(rec.data(), &req, sizeof(req));
    return rec;
}

// One kav in its own directory under the build tree; its repository file
// "rep_tgt.txt" lives in that directory, its working directory, and
// outlives the process.
class KavRegTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir = std::string(KAV_TEST_TMP) + "/kavreg_" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kavTest_WriteFile(dir + "/partitions", "major minor  #blocks  name\n\n");
    }
    void TearDown() override
    {
        Kill();
        std::filesystem::remove_all(dir);
    }

    // Starts kav (a new log directory and port per run) and connects the
    // manager to it; false when it did not come up.
    bool Start()
    {
        runs++;
        const std::string logDir = dir + "/log" + std::to_string(runs);
        std::filesystem::create_directories(logDir);
        port = kavTest_UnusedPort(AF_INET);
        kavTest_WriteFile(dir + "/conf.txt", "tgt_port " + std::to_string(port) + "\n");
        KavTestRunOptions opt;
        opt.cwd = dir;
        opt.env = {{"KAV_PARTITION_FILE", dir + "/partitions"}};
        proc = kavTest_Start({kKav, "--log_dir", logDir, "--conf_file", dir + "/conf.txt"}, opt);
        if (!kavTest_WaitFor(
                [&] {
                    return kavTest_ReadFile(logDir + "/trc.0").find("Start-up done: stage 100") != std::string::npos;
                },
                kStartLimitMs)) {
            return false;
        }
        hCon = Connect();
        return hCon != NET_CON__INVALID_HCON;
    }
    HNetCon Connect()
    {
        const HNetCon h = env_G->manager.Connect((Port)port, 3000, env_G->nextKavConId++);
        if (h != NET_CON__INVALID_HCON) {
            env_G->cons.push_back(h);
        }
        return h;
    }
    void Kill()
    {
        if (hCon != NET_CON__INVALID_HCON) {
            env_G->manager.Disconnect(hCon); // the manager stops asking this run
            hCon = NET_CON__INVALID_HCON;
        }
        if (proc.pid > 0) {
            kill(proc.pid, SIGKILL);
            kavTest_Wait(proc, 3000);
            proc.pid = 0;
        }
    }
    bool Restart()
    {
        Kill();
        return Start();
    }

    HNetCon ConnectOther()
    {
        const HNetCon h = env_G->other.Connect((Port)port, 3000, env_G->nextKavConId++);
        if (h != NET_CON__INVALID_HCON) {
            env_G->otherCons.push_back(h);
        }
        return h;
    }

    KavManagerReply AddRud(HNetCon h, const std::vector<UINT8> &rec, KavManager &m = env_G->manager)
    {
        return m.Command(h, TGT_MSG_TYPE__ADD_RUD, rec);
    }
    UINT32 Code(HNetCon h, UINT32 type, const std::vector<UINT8> &rec = {}, KavManager &m = env_G->manager)
    {
        return m.Command(h, type, rec).code;
    }
    std::string RepPath() { return dir + "/rep_tgt.txt"; }
    std::string RepText()
    {
        const std::string bytes = kavTest_ReadFile(RepPath());
        return bytes.substr(0, bytes.find('\0'));
    }

    std::string dir;
    uint16_t port = 0;
    int runs = 0;
    KavTestProcess proc;
    HNetCon hCon = NET_CON__INVALID_HCON;
};

TEST_F(KavRegTest, FirstRegistrationSamePairOnANewConnectionSenderCheckAndCleanUp)
{
    ASSERT_TRUE(Start());
    // A manager that believes it owns this empty server is refused; the gate
    // opens, but not for the connection of a refused registration.
    KavManagerReply r = AddRud(hCon, AddRudRecord(kA, kX, 1, false));
    EXPECT_EQ(r.code, MOS_RC__NOT_FOUND);
    EXPECT_EQ(r.body.size(), sizeof(RudTgtRsp_AddRUD));
    EXPECT_FALSE(std::filesystem::exists(RepPath()));
    EXPECT_EQ(Code(hCon, TGT_MSG_TYPE__CLEAN_UP, {0, 0}), MOS_RC__WRONG_RECONF_MODE);

    r = AddRud(hCon, AddRudRecord(kA, kX, 1, true));
    ASSERT_EQ(r.code, MOS_RC__SUCCESS);
    ASSERT_EQ(r.body.size(), sizeof(RudTgtRsp_AddRUD));
    RudTgtRsp_AddRUD body;
    memcpy(&body, r.body.data(), sizeof(body));
    EXPECT_EQ(body.bTgtAfterRestart, 1u);
    EXPECT_EQ(RepText(), "rudId=a1,tgtId=5eed01");
    EXPECT_EQ(kavTest_ReadFile(RepPath()).size(), CONT_RUD__REP_BLOCK_SIZE);
    struct stat st;
    ASSERT_EQ(stat(RepPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const KavManagerReply prop = env_G->manager.Command(hCon, TGT_MSG_TYPE__GET_TGT_PROP, {});
    ASSERT_EQ(prop.body.size(), 16u);
    UINT64 ids[2];
    memcpy(ids, prop.body.data(), sizeof(ids));
    EXPECT_EQ(ids[0], kA);
    EXPECT_EQ(ids[1], kX);

    // The same pair on a new connection (kav tells connections apart by the
    // peer's id) moves the manager there; the old one may no longer command.
    KavManager &other = env_G->other;
    const HNetCon hNew = ConnectOther();
    ASSERT_NE(hNew, NET_CON__INVALID_HCON);
    EXPECT_EQ(Code(hNew, TGT_MSG_TYPE__CLEAN_UP, {0, 0}, other), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_EQ(AddRud(hNew, AddRudRecord(kA, kX, 2, false), other).code, MOS_RC__ALREADY_EXISTS);
    EXPECT_EQ(Code(hCon, TGT_MSG_TYPE__CLEAN_UP, {0, 0}), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_TRUE(std::filesystem::exists(RepPath()));
    // The three commands open to every connection stay open.
    EXPECT_EQ(Code(hCon, TGT_MSG_TYPE__GET_VER), MOS_RC__SUCCESS);
    EXPECT_EQ(Code(hCon, TGT_MSG_TYPE__GET_TGT_PROP), MOS_RC__SUCCESS);

    EXPECT_EQ(Code(hNew, TGT_MSG_TYPE__CLEAN_UP, {2, 0}, other), MOS_RC__SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(RepPath()));
    EXPECT_EQ(Code(hNew, TGT_MSG_TYPE__CLEAN_UP, {2, 0}, other), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_EQ(other.Command(hNew, TGT_MSG_TYPE__GET_TGT_PROP, {}).body, std::vector<UINT8>(16, 0));
    // A clean server takes the next manager.
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kB, kY, 3, true)).code, MOS_RC__SUCCESS);
    EXPECT_EQ(RepText(), "rudId=b2,tgtId=5eed02");
}

TEST_F(KavRegTest, OlderGenerationAcrossTheWrapIsRefusedWithoutBody)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(AddRud(hCon, AddRudRecord(kA, kX, 0xFFFF, true)).code, MOS_RC__SUCCESS);
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kA, kX, 2, false)).code, MOS_RC__ALREADY_EXISTS); // newer across the wrap
    const KavManagerReply r = AddRud(hCon, AddRudRecord(kA, kX, 0xFFFF, false));
    EXPECT_EQ(r.code, MOS_RC__ERROR);
    EXPECT_TRUE(r.body.empty());
}

// The file kav wrote for (A, X) decides after each restart; no keep-alive
// has been echoed since, so the old registration's lease counts as lapsed.
TEST_F(KavRegTest, RestartWithAFileDecidesByTheFileAndTheForceFlag)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(AddRud(hCon, AddRudRecord(kA, kX, 1, true)).code, MOS_RC__SUCCESS);
    const std::string fileOfAX = kavTest_ReadFile(RepPath());
    struct Case {
        const char *pName;
        UINT64 rudId, tgtId;
        bool bForce;
        Mos_RC rc;
        const char *pFileAfter;
    } cases[] = {
        {"A for X", kA, kX, false, MOS_RC__SUCCESS, "rudId=a1,tgtId=5eed01"},
        {"A for Y", kA, kY, false, MOS_RC__TGT_ALREADY_ATTACH_TO_THIS_RUD, "rudId=a1,tgtId=5eed01"},
        {"A for Y, forced", kA, kY, true, MOS_RC__SUCCESS, "rudId=a1,tgtId=5eed02"},
        {"B for X", kB, kX, false, MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD, "rudId=a1,tgtId=5eed01"},
        {"B for X, forced", kB, kX, true, MOS_RC__SUCCESS, "rudId=b2,tgtId=5eed01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        Kill();
        kavTest_WriteFile(RepPath(), fileOfAX);
        ASSERT_TRUE(Start());
        EXPECT_EQ(AddRud(hCon, AddRudRecord(c.rudId, c.tgtId, 1, false, c.bForce)).code, c.rc);
        EXPECT_EQ(RepText(), c.pFileAfter);
    }
}

// Keep-alives go to the manager every second; echoes keep a 3-second lease
// alive, counted from when kav sent the echoed keep-alive.
TEST_F(KavRegTest, LeaseHeldByEchoesLapsesWithoutThemAndOldEchoesDoNotRenewIt)
{
    KavManager &m = env_G->manager;
    ASSERT_TRUE(Start());
    ASSERT_EQ(AddRud(hCon, AddRudRecord(kA, kX, 1, true, false, 3000)).code, MOS_RC__SUCCESS);
    const std::vector<UINT8> first = m.NextKeepAlive();
    ASSERT_EQ(first.size(), 20u);
    UINT64 tgtId = 0;
    memcpy(&tgtId, &first[8], 8);
    EXPECT_EQ(tgtId, kX);
    ASSERT_TRUE(m.EchoNextKeepAlive(hCon));

    // While the lease lives even a forced take-over is refused.
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kB, kX, 2, false, true, 3000)).code, MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD);
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kA, kY, 2, false, true, 3000)).code, MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD);

    // No more echoes: the lease lapses (bounded wait), and an echo of the
    // first, older keep-alive does not bring it back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    UINT32 code = 0;
    while ((code = AddRud(hCon, AddRudRecord(kB, kX, 2, false, false, 3000)).code) !=
               MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(code, MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);
    ASSERT_EQ(m.Notify(hCon, KavManager::KEEP_ALIVE_RSP, first, 25), MOS_RC__SUCCESS);
    m.NextKeepAlive(); // a period for the echo to be taken in
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kB, kX, 2, false, false, 3000)).code,
              MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);

    // After a restart the previous run's keep-alive is stale: its echo does
    // not make the registration alive again.
    ASSERT_TRUE(Restart());
    ASSERT_EQ(m.Notify(hCon, KavManager::KEEP_ALIVE_RSP, first, 25), MOS_RC__SUCCESS);
    EXPECT_EQ(AddRud(hCon, AddRudRecord(kB, kX, 1, false, false, 3000)).code,
              MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);
}

} // namespace
