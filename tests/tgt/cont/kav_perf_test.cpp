// A registered kav tuned by its manager: sets refused whole, settings applied
// in order, socket buffer floors, scheduler threads as the OS lists them,
// worker groups and the copy-job pool shrunk before any grows, a shrink of
// busy workers (on one server, and on a primary whose writes wait for a
// stopped secondary) that waits while further re-sizing is refused, and the
// I/O buffer count kept when its pools refuse.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../net/net_raw_client.h"
#include "cont/cont_net.h"
#include "net_msg_types.h"
#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_pair.h"
#include "tgt/cont/kav_run.h"

namespace {

// Bounds of waits only: a sanitized kav on a loaded machine re-sizes slowly.
constexpr int kResizeLimitMs = 60000;
// The tests follow the re-sizing by its trace lines: written as they come.
constexpr const char *kSyncTrace = "trc_file_async 0\n";

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
typedef M::PerfParams P;

constexpr const char *kResized = "Re-Configuring UMT resources completed";

// Threads of the server's scheduler pool as /proc lists them.
int SchedThreads(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *pDir = opendir(dir.c_str());
    if (pDir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent *pEnt = readdir(pDir)) {
        std::ifstream comm(dir + "/" + pEnt->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("Tgt-UMT-SC-", 0) == 0) {
            n++;
        }
    }
    closedir(pDir);
    return n;
}

UINT32 PerfUpdate(KavRun &kav, const P &p, bool bReconf = false)
{
    return kav.Code(M::UPDATE_PERF_PARAMS, M::PerfParamsRecord(kav.gen, bReconf, p));
}

// Sends p and waits for its re-sizing uthread to end.
void PerfUpdateAndWait(KavRun &kav, const P &p)
{
    const size_t before = kav.Count(kResized);
    ASSERT_EQ(PerfUpdate(kav, p), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(kavTest_WaitFor([&] { return kav.Count(kResized) > before; }, kResizeLimitMs));
}

class KavPerfTest : public testing::Test {
protected:
    void SetUp() override
    {
        kav.conf = kSyncTrace;
        ASSERT_TRUE(kav.StartAndRegister());
    }
    void TearDown() override { kav.Kill(); }
    UINT32 Update(const P &p, bool bReconf = false) { return PerfUpdate(kav, p, bReconf); }
    void UpdateAndWait(const P &p) { PerfUpdateAndWait(kav, p); }

    KavRun kav{env_G, 0x3a, "kperf"};
};

TEST_F(KavPerfTest, SetOfTheRunningValuesChangesNothing)
{
    UpdateAndWait(P{});
    EXPECT_FALSE(kav.Logged("Reducing maximum UMTs limit"));
    EXPECT_FALSE(kav.Logged("IN: rcacheNetBuf_resize"));
    EXPECT_FALSE(kav.Logged("Change pPerfParams"));
    EXPECT_FALSE(kav.Logged("mosUmtSched_Resize returned"));
    EXPECT_EQ(SchedThreads(kav.proc.pid), 4);
}

// Each set carries one value outside its range beside a scheduler thread
// count of 6, which would show in /proc had anything been applied.
TEST_F(KavPerfTest, SetWithAValueOutOfRangeIsRefusedWhole)
{
    struct Case {
        const char *pName;
        void (*set)(P &);
    };
    const Case cases[] = {
        {"sockets 0", [](P &p) { p.socketsKavToKav = 0; }},
        {"sockets 9", [](P &p) { p.socketsKavToKav = 9; }},
        {"keep-alive 1999", [](P &p) { p.keepaliveMs = 1999; }},
        {"keep-alive 3600001", [](P &p) { p.keepaliveMs = 3600001; }},
        {"net workers 1", [](P &p) { p.netWorkers = 1; }},
        {"net workers 17", [](P &p) { p.netWorkers = 17; }},
        {"net workers above OS threads", [](P &p) { p.netWorkers = 8; }},
        {"receive buffer", [](P &p) { p.recvKb = 131073; }},
        {"send buffer", [](P &p) { p.sendKb = 131073; }},
        {"requests per file 0", [](P &p) { p.maxReqPerFile = 0; }},
        {"requests per file 2001", [](P &p) { p.maxReqPerFile = 2001; }},
        {"client workers 99", [](P &p) { p.iniIo = 99; }},
        {"client workers 501", [](P &p) { p.iniIo = 501; }},
        {"peer workers 501", [](P &p) { p.tgtIoMain = 501; }},
        {"peer copy workers 165", [](P &p) { p.tgtIoCopy = 165; }},
        {"copy uthreads 99", [](P &p) { p.copyIo = 99; }},
        {"copy uthreads 165", [](P &p) { p.copyIo = 165; }},
        {"OS threads 33", [](P &p) { p.osThrds = 33; }},
        {"I/O buffers 0", [](P &p) { p.ioBuffs = 0; }},
        {"I/O buffers 11", [](P &p) { p.ioBuffs = 11; }},
        {"buffer wait 99", [](P &p) { p.allocWaitMs = 99; }},
        {"buffer wait 10001", [](P &p) { p.allocWaitMs = 10001; }},
        {"I/O loop break 101", [](P &p) { p.breakLoop = 101; }},
    };
    for (const Case &c : cases) {
        P p;
        p.osThrds = 6;
        p.ioBuffs = 3;
        c.set(p);
        EXPECT_EQ(Update(p), (UINT32)MOS_RC__INVALID_PERFORMANCE_PARAMETER) << c.pName;
    }
    // Traces reach the file a little after the answers.
    EXPECT_TRUE(kavTest_WaitFor([&] { return kav.Count("Invalid parameters") == std::size(cases); }, kResizeLimitMs));
    EXPECT_FALSE(kav.Logged(kResized));
    EXPECT_FALSE(kav.Logged("IN: rcacheNetBuf_resize"));
    EXPECT_EQ(SchedThreads(kav.proc.pid), 4);
}

// OS threads of 1 would leave fewer than the network workers: refused; with
// the workers lowered too, both follow.
TEST_F(KavPerfTest, SchedulerThreadsFollowTheSetAsTheOsListsThem)
{
    ASSERT_EQ(SchedThreads(kav.proc.pid), 4);
    UpdateAndWait(P{.osThrds = 6});
    EXPECT_TRUE(kavTest_WaitFor([&] { return SchedThreads(kav.proc.pid) == 6; }, kResizeLimitMs));
    P fewer;
    fewer.osThrds = 2;
    EXPECT_EQ(Update(fewer), (UINT32)MOS_RC__INVALID_PERFORMANCE_PARAMETER);
    fewer.netWorkers = 2;
    UpdateAndWait(fewer);
    EXPECT_TRUE(kavTest_WaitFor([&] { return SchedThreads(kav.proc.pid) == 2; }, kResizeLimitMs));
    EXPECT_TRUE(kav.Logged("Decrease UMT resources"));
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__GET_VER, {}), (UINT32)MOS_RC__SUCCESS);
}

TEST_F(KavPerfTest, SocketBuffersBelowTheirFloorAreRaisedAndStoredAsApplied)
{
    UpdateAndWait(P{.recvKb = 256, .sendKb = 256});
    EXPECT_FALSE(kav.Logged("Change pPerfParams"));
    UpdateAndWait(P{.recvKb = 0, .sendKb = 32});
    EXPECT_TRUE(kav.Logged("Change pPerfParams->recvBufferInKb to 128"));
    EXPECT_TRUE(kav.Logged("Change pPerfParams->sendBufferInKb to 64"));
    // The sizes as applied are the running ones: asked again, nothing changes.
    const size_t changes = kav.Count("Change pPerfParams");
    UpdateAndWait(P{.recvKb = 128, .sendKb = 64});
    EXPECT_EQ(kav.Count("Change pPerfParams"), changes);
}

TEST_F(KavPerfTest, WorkerGroupsShrinkBeforeAnyGrows)
{
    UpdateAndWait(P{.iniIo = 200});
    EXPECT_FALSE(kav.Logged("Reducing maximum UMTs limit"));
    const size_t from = kav.Log().size();
    UpdateAndWait(P{.iniIo = 100, .tgtIoMain = 300, .tgtIoCopy = 120});
    const std::string log = kav.Log().substr(from);
    const size_t shrink22 = log.find("Reducing maximum UMTs limit for RcvGrp 22 from 200 to 100");
    const size_t shrink24 = log.find("Reducing maximum UMTs limit for RcvGrp 24 from 164 to 120");
    const size_t grow = log.find("Increase UMT resources");
    ASSERT_NE(shrink22, std::string::npos);
    ASSERT_NE(shrink24, std::string::npos);
    ASSERT_NE(grow, std::string::npos);
    EXPECT_LT(shrink22, shrink24);
    EXPECT_LT(shrink24, grow);
    EXPECT_EQ(log.find("RcvGrp 23"), std::string::npos); // it only grew
}

// The copy-job pool shrinks with the groups, before anything grows, and
// grows after them.
TEST_F(KavPerfTest, CopyPoolShrinksBeforeTheClientGroupGrowsAndGrowsAfterIt)
{
    struct Case {
        const char *pName;
        P set;
        const char *pFirst;  // after "Decrease UMT resources"
        const char *pSecond; // after "Increase UMT resources"
    };
    const Case cases[] = {
        {"copy pool down, client group up", P{.iniIo = 200, .copyIo = 100}, "Resizing copy io UMTs from 164 to 100",
         nullptr},
        {"client group down, copy pool up", P{},
         "Reducing maximum UMTs limit for RcvGrp 22 from 200 to 100", "Resizing copy io UMTs from 100 to 164"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const size_t from = kav.Log().size();
        UpdateAndWait(c.set);
        const std::string log = kav.Log().substr(from);
        const size_t decrease = log.find("Decrease UMT resources");
        const size_t first = log.find(c.pFirst);
        const size_t increase = log.find("Increase UMT resources");
        ASSERT_NE(first, std::string::npos);
        ASSERT_NE(increase, std::string::npos);
        EXPECT_LT(decrease, first);
        EXPECT_LT(first, increase);
        if (c.pSecond != nullptr) {
            EXPECT_LT(increase, log.find(c.pSecond));
            EXPECT_NE(log.find(c.pSecond), std::string::npos);
        }
        EXPECT_EQ(log.find("copy io UMTs is stuck"), std::string::npos); // idle workers leave at once
    }
}

// Inside a reconfiguration the buffer count is applied even when unchanged.
TEST_F(KavPerfTest, OpenReconfigurationReappliesTheIoBufferCount)
{
    UpdateAndWait(P{});
    EXPECT_FALSE(kav.Logged("IN: rcacheNetBuf_resize"));
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__RECONF_START, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
    const size_t before = kav.Count(kResized);
    EXPECT_EQ(Update(P{}, true), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(kavTest_WaitFor([&] { return kav.Count(kResized) > before; }, kResizeLimitMs));
    EXPECT_EQ(kav.Count("IN: rcacheNetBuf_resize"), 2u); // primary and secondary
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__RECONF_DONE, M::GenRecord(kav.gen)), (UINT32)MOS_RC__SUCCESS);
}

// The manager's record is 42 bytes; its parameters are the first 36.
TEST_F(KavPerfTest, RecordShorterThanItsParametersIsRefused)
{
    std::vector<UINT8> rec = M::PerfParamsRecord(kav.gen, false, P{});
    rec.resize(30);
    EXPECT_EQ(kav.Code(M::UPDATE_PERF_PARAMS, rec), (UINT32)MOS_RC__INTERFACE_ERROR);
    UpdateAndWait(P{});
    EXPECT_EQ(kav.Count("Update Perf Params"), 1u); // the refused record reached no handler
}

// A client that sends reads and never takes the replies keeps the client
// workers waiting for room to send; a shrink of their group then waits past
// its 2-second rounds, the server stays up, a second request meanwhile is
// answered 416, and the shrink ends once the client goes.
TEST(KavPerfBusyTest, ShrinkOfBusyWorkersWaitsAndRefusesASecondResize)
{
    KavRun kav{env_G, 0x3e, "kperfb"};
    // The client's path stays open while the server cannot read it.
    kav.conf = std::string(kSyncTrace) + "tgt_net__close_quite_socket_timeout 30000\n";
    ASSERT_TRUE(kav.StartAndRegister());
    auto Update = [&](const P &p) { return PerfUpdate(kav, p); };
    auto UpdateAndWait = [&](const P &p) { PerfUpdateAndWait(kav, p); };
    UpdateAndWait(P{.recvKb = 64, .sendKb = 64, .iniIo = 200});
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    rawnet::Client client;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kav.port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
    client.Adopt(fd, 1000);
    ASSERT_TRUE(client.Send(rawnet::newCon(0x7070, NET_OWNER_TYPE__RUD, 0x01000000, 0x5150, 0x7071)));
    // Enough replies to fill both socket buffers and keep more client
    // workers waiting than the shrink removes, few enough to leave the
    // server receive contexts for its manager's commands.
    constexpr uint32_t kRequests = 4000;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::vector<uint8_t> record(CONT_NET__IO_RECORD_SIZE, 0);
        for (uint32_t id = 1; !stop && id <= kRequests; id++) {
            if (!client.Send(rawnet::dataFrame(0x200, TGT_MSG_TYPE__IO_READ_PRI, CONT_NET__RECV_GROUP__INI_IO, id,
                                               record, true))) {
                break; // the server no longer reads: its workers wait
            }
        }
    });
    // The server drops a path whose sends are stuck for about 6 s: the
    // shrink must begin well before.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const size_t before = kav.Count(kResized);
    EXPECT_EQ(Update(P{.recvKb = 64, .sendKb = 64}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(kav.WaitLogged("Configuration of RcvGrp 22 UMTs is taking too long!!!", 10000));
    EXPECT_EQ(Update(P{.recvKb = 64, .sendKb = 64}), (UINT32)MOS_RC__UMT_NUM_UPDATE_IS_STUCK);
    EXPECT_EQ(kav.Count(kResized), before);
    stop = true;
    sender.join();
    client.Close();
    EXPECT_TRUE(kavTest_WaitFor([&] { return kav.Count(kResized) > before; }, kResizeLimitMs));
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__GET_VER, {}), (UINT32)MOS_RC__SUCCESS);
    UpdateAndWait(P{}); // the next one runs again
    kav.Kill();
}

// Guard pages on the secondary I/O buffers keep those pools at their size:
// the count stays what it was, so the same count later changes nothing and
// the larger one is refused again.
TEST(KavPerfGuardTest, RefusedIoBufferResizeKeepsTheCountAndAnswers456)
{
    KavRun kav{env_G, 0x3b, "kperfg"};
    kav.conf = std::string(kSyncTrace) + "tgt_mem__guard_page_enable_mask 2\n";
    ASSERT_TRUE(kav.StartAndRegister());
    EXPECT_EQ(kav.Code(M::UPDATE_PERF_PARAMS, M::PerfParamsRecord(kav.gen, false, P{.ioBuffs = 3})),
              (UINT32)MOS_RC__KAV_PERF_PARAM_CHANGE_FAILED);
    // Traces reach the file a little after the answers.
    ASSERT_TRUE(kavTest_WaitFor([&] { return kav.Count("IN: rcacheNetBuf_resize") == 2; }, kResizeLimitMs));
    EXPECT_EQ(kav.Code(M::UPDATE_PERF_PARAMS, M::PerfParamsRecord(kav.gen, false, P{})), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(kav.WaitLogged(kResized, kResizeLimitMs));
    EXPECT_EQ(kav.Count(kResized), 1u); // the refused set stopped at the buffers
    EXPECT_EQ(kav.Count("IN: rcacheNetBuf_resize"), 2u);
    EXPECT_EQ(kav.Code(M::UPDATE_PERF_PARAMS, M::PerfParamsRecord(kav.gen, false, P{.ioBuffs = 3})),
              (UINT32)MOS_RC__KAV_PERF_PARAM_CHANGE_FAILED);
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__GET_VER, {}), (UINT32)MOS_RC__SUCCESS);
    kav.Kill();
}

// Client writes on the primary wait for their copies while the secondary is
// stopped (SIGSTOP), each holding a worker of the client group: a shrink of
// the group below them waits, a second request meanwhile answers 416, the
// primary stays up, and once the secondary runs again every write completes
// and the shrink ends.
TEST(KavPerfPairTest, ClientGroupShrinksWhileWritesWaitOnAStoppedSecondary)
{
    constexpr uint32_t kWrites = 150;
    constexpr uint32_t kToothLbs = 2048;
    KavPair pair(env_G, "kperfp");
    pair.a.conf = kSyncTrace;
    ASSERT_TRUE(pair.Start());
    KavRun &a = pair.a;
    // The manager's lease of the registration: a shorter one would block
    // client I/O once a slow server misses the manager's keep-alives.
    constexpr UINT32 kLeaseMs = 60000;
    PerfUpdateAndWait(a, P{.keepaliveMs = kLeaseMs, .iniIo = 200});
    KavClient client;
    ASSERT_TRUE(client.Open(a.port, 0x7201));

    ASSERT_EQ(kill(pair.b.proc.pid, SIGSTOP), 0);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kWrites; i++) {
        const KavClientIo io = KavPair::ClientIo(1, i * kToothLbs, 8);
        ids.push_back(client.Send(TGT_MSG_TYPE__IO_WRITE_PRI, CONT_NET__RECV_GROUP__INI_IO,
                                  KavClient::WritePayload(io, KavClient::Pattern(io.combId, io.offsetInComb, 8, 3))));
    }
    // The client sends nothing more while it waits: its keep-alives keep
    // the path up.
    struct KeepAlive {
        std::atomic<bool> stop{false};
        std::thread sender;
        ~KeepAlive()
        {
            stop = true;
            sender.join();
        }
    } keepAlive;
    keepAlive.sender = std::thread([&] {
        while (!keepAlive.stop) {
            (void)client.Socket().Send(rawnet::keepAlive(0x01280000u, 0x5150, 0x7201u | 1u));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the writes reach their workers
    const size_t before = a.Count(kResized);
    EXPECT_EQ(PerfUpdate(a, P{.keepaliveMs = kLeaseMs}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(a.WaitLogged("Configuration of RcvGrp 22 UMTs is taking too long!!!", 10000));
    EXPECT_TRUE(a.Logged("Reducing maximum UMTs limit for RcvGrp 22 from 200 to 100"));
    EXPECT_EQ(PerfUpdate(a, P{.keepaliveMs = kLeaseMs}), (UINT32)MOS_RC__UMT_NUM_UPDATE_IS_STUCK);
    EXPECT_EQ(a.Code(TGT_MSG_TYPE__GET_VER, {}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(a.Count(kResized), before);

    ASSERT_EQ(kill(pair.b.proc.pid, SIGCONT), 0);
    for (size_t n = 0; n < ids.size(); n++) {
        KavClientReply r;
        ASSERT_TRUE(client.Recv(&r)) << "after " << n << " replies";
        EXPECT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << "write " << r.msgId;
    }
    EXPECT_TRUE(kavTest_WaitFor([&] { return a.Count(kResized) > before; }, kResizeLimitMs));
    EXPECT_EQ(kill(a.proc.pid, 0), 0);
    client.Close();
    pair.a.Kill();
    pair.b.Kill();
}

} // namespace
