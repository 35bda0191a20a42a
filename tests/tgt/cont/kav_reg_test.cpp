// Registration of a manager with a running kav, over the messaging protocol
// and with kav's real repository file, across real restarts of the process:
// the registration matrix, the sender check, CLEAN_UP and the keep-alive
// lease. The finer decisions are covered by the registration module's own
// tests; these show that the wiring carries them.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_env.h"
#include "cont/cont_cmd.h"
#include "net/net_raw_client.h"
#include "net_msg_types.h"
#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/kav_run.h"

namespace {

constexpr UINT64 kA = 0xa1;
constexpr UINT64 kB = 0xb2;
constexpr UINT64 kX = 0x5eed01;
constexpr UINT64 kY = 0x5eed02;
constexpr UINT32 kLongLeaseMs = 60000;

class ManagerEnv : public KavManagerEnv {
public:
    ManagerEnv() { nextKavConId = 0x100; }
    void SetUp() override
    {
        KavManagerEnv::SetUp();
        other.Start(NET_OWNER_TYPE__RUD, KAV_MANAGER__CON_ID + 2);
        service.Start(NET_OWNER_TYPE__WEX, KAV_MANAGER__CON_ID + 3);
    }
    void TearDown() override
    {
        EXPECT_TRUE(other.Stop(otherCons));
        EXPECT_TRUE(service.Stop(serviceCons));
        KavManagerEnv::TearDown();
    }
    KavManager other; // a second manager process, or the manager over again on a new connection
    std::vector<HNetCon> otherCons;
    KavManager service; // the storage management service's side
    std::vector<HNetCon> serviceCons;
};

KAV_TEST_FILE_ENV(env_G, new ManagerEnv());

std::vector<UINT8> AddRudRecord(UINT64 rudId, UINT64 tgtId, UINT16 gen, bool bNew, bool bForce = false,
                                UINT32 leaseMs = kLongLeaseMs)
{
    return kavManager_AddRudRecord(rudId, tgtId, gen, bNew, bForce, leaseMs);
}

// One kav whose repository file "rep_tgt.txt" lives in its directory, its
// working directory, and outlives the process.
class KavRegTest : public testing::Test {
protected:
    HNetCon ConnectService() { return kav.Connect(env_G->service, env_G->serviceCons); }
    HNetCon ConnectOther() { return kav.Connect(env_G->other, env_G->otherCons); }

    // The first registration builds the extent locks (a large pool), which
    // on a busy machine, sanitized, can take longer than 15 seconds.
    KavManagerReply AddRud(HNetCon h, const std::vector<UINT8> &rec, KavManager &m = env_G->manager)
    {
        return m.Command(h, TGT_MSG_TYPE__ADD_RUD, rec, 0, 20, MOS_TIMER_QUEUE_ID__1MIN);
    }
    UINT32 Code(HNetCon h, UINT32 type, const std::vector<UINT8> &rec = {}, KavManager &m = env_G->manager)
    {
        return m.Command(h, type, rec).code;
    }
    std::string RepPath() { return kav.dir + "/rep_tgt.txt"; }
    std::string RepText()
    {
        const std::string bytes = kavTest_ReadFile(RepPath());
        return bytes.substr(0, bytes.find('\0'));
    }

    KavRun kav{env_G, 0, "kavreg"};
};

TEST_F(KavRegTest, FirstRegistrationSamePairOnANewConnectionSenderCheckAndCleanUp)
{
    ASSERT_TRUE(kav.Start());
    // A manager that believes it owns this empty server is refused; the gate
    // opens, but not for the connection of a refused registration.
    KavManagerReply r = AddRud(kav.hCon, AddRudRecord(kA, kX, 1, false));
    EXPECT_EQ(r.code, MOS_RC__NOT_FOUND);
    EXPECT_EQ(r.body.size(), sizeof(RudTgtRsp_AddRUD));
    EXPECT_FALSE(std::filesystem::exists(RepPath()));
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__CLEAN_UP, {0, 0}), MOS_RC__WRONG_RECONF_MODE);

    r = AddRud(kav.hCon, AddRudRecord(kA, kX, 1, true));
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
    const KavManagerReply prop = env_G->manager.Command(kav.hCon, TGT_MSG_TYPE__GET_TGT_PROP, {});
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
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__CLEAN_UP, {0, 0}), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_TRUE(std::filesystem::exists(RepPath()));
    // The three commands open to every connection stay open.
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__GET_VER), MOS_RC__SUCCESS);
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__GET_TGT_PROP), MOS_RC__SUCCESS);

    EXPECT_EQ(Code(hNew, TGT_MSG_TYPE__CLEAN_UP, {2, 0}, other), MOS_RC__SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(RepPath()));
    EXPECT_EQ(Code(hNew, TGT_MSG_TYPE__CLEAN_UP, {2, 0}, other), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_EQ(other.Command(hNew, TGT_MSG_TYPE__GET_TGT_PROP, {}).body, std::vector<UINT8>(16, 0));
    // A clean server takes the next manager.
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kB, kY, 3, true)).code, MOS_RC__SUCCESS);
    EXPECT_EQ(RepText(), "rudId=b2,tgtId=5eed02");
}

// Ten thousand peers, each with an id of its own, that send their
// connection frame and drop the socket (more than the 4096 connections kav
// can hold): the manager connected before keeps being served, and a manager
// that comes afterwards connects and registers in its usual time.
// A flood of connections from eight threads: a load test, run alone.
using KavRegLoadTest = KavRegTest;

TEST_F(KavRegLoadTest, ConnectionsOpenedAndDroppedByTheThousandLeaveRoomForTheManager)
{
    ASSERT_TRUE(kav.Start());
    constexpr UINT64 kPeers = 10000;
    constexpr UINT64 kThreads = 8;
    std::atomic<UINT64> sent{0};
    std::vector<std::thread> threads;
    for (UINT64 t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (UINT64 i = t; i < kPeers; i += kThreads) {
                // A full accept queue may time a connect out; the peer tries again.
                for (int attempt = 0; attempt < 3; attempt++) {
                    rawnet::Client peer;
                    if (peer.Connect("127.0.0.1", kav.port) &&
                        peer.Send(rawnet::newCon(0xF100D000000ull + i, NET_OWNER_TYPE__INI, 0x02030004, 11, (UINT32)i))) {
                        sent++;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    ASSERT_EQ(sent.load(), kPeers);
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__GET_VER), MOS_RC__SUCCESS);
    const HNetCon hNew = ConnectOther();
    ASSERT_NE(hNew, NET_CON__INVALID_HCON);
    EXPECT_EQ(AddRud(hNew, AddRudRecord(kA, kX, 1, true), env_G->other).code, MOS_RC__SUCCESS);
    EXPECT_EQ(RepText(), "rudId=a1,tgtId=5eed01");
}

TEST_F(KavRegTest, OlderGenerationAcrossTheWrapIsRefusedWithoutBody)
{
    ASSERT_TRUE(kav.Start());
    ASSERT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 0xFFFF, true)).code, MOS_RC__SUCCESS);
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 2, false)).code, MOS_RC__ALREADY_EXISTS); // newer across the wrap
    const KavManagerReply r = AddRud(kav.hCon, AddRudRecord(kA, kX, 0xFFFF, false));
    EXPECT_EQ(r.code, MOS_RC__ERROR);
    EXPECT_TRUE(r.body.empty());
}

// The file kav wrote for (A, X) decides after each restart; no keep-alive
// has been echoed since, so the old registration's lease counts as lapsed.
TEST_F(KavRegTest, RestartWithAFileDecidesByTheFileAndTheForceFlag)
{
    ASSERT_TRUE(kav.Start());
    ASSERT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 1, true)).code, MOS_RC__SUCCESS);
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
        kav.Kill();
        kavTest_WriteFile(RepPath(), fileOfAX);
        ASSERT_TRUE(kav.Start());
        EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(c.rudId, c.tgtId, 1, false, c.bForce)).code, c.rc);
        EXPECT_EQ(RepText(), c.pFileAfter);
    }
}

// Keep-alives go to the manager every second; echoes keep a 3-second lease
// alive, counted from when kav sent the echoed keep-alive.
TEST_F(KavRegTest, LeaseHeldByEchoesLapsesWithoutThemAndOldEchoesDoNotRenewIt)
{
    KavManager &m = env_G->manager;
    ASSERT_TRUE(kav.Start());
    ASSERT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 1, true, false, 3000)).code, MOS_RC__SUCCESS);
    const std::vector<UINT8> first = m.NextKeepAlive();
    ASSERT_EQ(first.size(), 20u);
    UINT64 tgtId = 0;
    memcpy(&tgtId, &first[8], 8);
    EXPECT_EQ(tgtId, kX);
    ASSERT_TRUE(m.EchoNextKeepAlive(kav.hCon));

    // While the lease lives even a forced take-over is refused.
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kB, kX, 2, false, true, 3000)).code, MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD);
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kY, 2, false, true, 3000)).code, MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD);

    // No more echoes: the lease lapses (bounded wait), and an echo of the
    // first, older keep-alive does not bring it back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    UINT32 code = 0;
    while ((code = AddRud(kav.hCon, AddRudRecord(kB, kX, 2, false, false, 3000)).code) !=
               MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(code, MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);
    ASSERT_EQ(m.Notify(kav.hCon, KavManager::KEEP_ALIVE_RSP, first, 25), MOS_RC__SUCCESS);
    m.NextKeepAlive(); // a period for the echo to be taken in
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kB, kX, 2, false, false, 3000)).code,
              MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);
    // Nor does an echo dated far after now: it would hold the lease until then.
    std::vector<UINT8> future = first;
    UINT64 ticks = 0;
    memcpy(&ticks, future.data(), 8);
    ticks += 1ull << 50;
    memcpy(future.data(), &ticks, 8);
    ASSERT_EQ(m.Notify(kav.hCon, KavManager::KEEP_ALIVE_RSP, future, 25), MOS_RC__SUCCESS);
    m.NextKeepAlive();
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kB, kX, 2, false, false, 3000)).code,
              MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);

    // After a restart the previous run's keep-alive is stale: its echo does
    // not make the registration alive again.
    ASSERT_TRUE(kav.Restart());
    ASSERT_EQ(m.Notify(kav.hCon, KavManager::KEEP_ALIVE_RSP, first, 25), MOS_RC__SUCCESS);
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kB, kX, 1, false, false, 3000)).code,
              MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD);
}

// The storage management service commands the server beside its manager,
// under the same gates; a second manager connection may not.
TEST_F(KavRegTest, ManagementServiceIsServedAfterRegistrationASecondManagerIsNot)
{
    ASSERT_TRUE(kav.Start());
    KavManager &service = env_G->service;
    const HNetCon hService = ConnectService();
    ASSERT_NE(hService, NET_CON__INVALID_HCON);
    // GET_CON_STATE passes every gate: its answer (an empty peer list)
    // once the sender may command, 70 when it may not.
    EXPECT_EQ(service.Command(hService, TGT_MSG_TYPE__GET_CON_STATE, {}, 0, 27).code, MOS_RC__WRONG_RECONF_MODE);
    ASSERT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 1, true)).code, MOS_RC__SUCCESS);
    for (UINT32 grpId : {27u, 20u}) {
        EXPECT_EQ(service.Command(hService, TGT_MSG_TYPE__GET_CON_STATE, {}, kX, grpId).code, MOS_RC__SUCCESS)
            << grpId;
    }
    EXPECT_EQ(Code(kav.hCon, TGT_MSG_TYPE__GET_CON_STATE), MOS_RC__SUCCESS);
    const HNetCon hSecond = ConnectOther();
    ASSERT_NE(hSecond, NET_CON__INVALID_HCON);
    EXPECT_EQ(Code(hSecond, TGT_MSG_TYPE__GET_CON_STATE, {}, env_G->other), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_EQ(Code(hSecond, TGT_MSG_TYPE__CLEAN_UP, {1, 0}, env_G->other), MOS_RC__WRONG_RECONF_MODE);
    EXPECT_TRUE(std::filesystem::exists(RepPath()));
    // The service's clean-up is served: the manager is forgotten, and the
    // clean-up runs its internal reconfiguration.
    EXPECT_EQ(service.Command(hService, TGT_MSG_TYPE__CLEAN_UP, {1, 0}, 0, 27).code, MOS_RC__SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(RepPath()));
    EXPECT_TRUE(kavTest_WaitFor(
        [&] { return kavTest_ReadFile(kav.logDir + "/trc.0").find("Reconfiguration done") != std::string::npos; },
        3000));
}

// The identity file of an earlier run readable by others is narrowed when
// the restarted server reads it.
TEST_F(KavRegTest, RepositoryFileFound0644AtARestartIs0600Afterwards)
{
    ASSERT_TRUE(kav.Start());
    ASSERT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 1, true)).code, MOS_RC__SUCCESS);
    kav.Kill();
    ASSERT_EQ(chmod(RepPath().c_str(), 0644), 0);
    ASSERT_TRUE(kav.Start());
    EXPECT_EQ(AddRud(kav.hCon, AddRudRecord(kA, kX, 1, false)).code, MOS_RC__SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(RepPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(RepText(), "rudId=a1,tgtId=5eed01");
}

// The host's read-cache limit is known before the listener opens: a
// registration that comes as early as a connection can is not refused for a
// cache size within the limit.
TEST_F(KavRegTest, EarlyRegistrationWithACacheSizeIsServed)
{
    ASSERT_TRUE(kav.Launch());
    std::vector<UINT8> rec = AddRudRecord(kA, kX, 1, true);
    const UINT32 cacheMb = 1;
    memcpy(&rec[58], &cacheMb, sizeof(cacheMb));
    // The moment the port takes a connection, without waiting for the end
    // of the start-up.
    ASSERT_TRUE(kavTest_WaitFor(
        [&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(kav.port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool bOpen = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
            close(fd);
            return bOpen;
        },
        KAV_RUN__START_LIMIT_MS));
    kav.hCon = kav.Connect(env_G->manager, env_G->cons);
    ASSERT_NE(kav.hCon, NET_CON__INVALID_HCON);
    EXPECT_EQ(AddRud(kav.hCon, rec).code, MOS_RC__SUCCESS) << kavTest_ReadFile(kav.logDir + "/trc.0");
    std::string trace;
    EXPECT_TRUE(kavTest_WaitFor(
        [&] {
            trace = kavTest_ReadFile(kav.logDir + "/trc.0");
            return trace.find("Start-up done") != std::string::npos;
        },
        KAV_RUN__START_LIMIT_MS));
    const size_t limitAt = trace.find("Host: read-cache limit");
    ASSERT_NE(limitAt, std::string::npos);
    EXPECT_LT(limitAt, trace.find("Listening on port"));
}

} // namespace
