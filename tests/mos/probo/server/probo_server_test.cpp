// The debug-query server of a running kav, as an outside tool sees it: a
// probe client on 127.0.0.1 writes requests byte by byte from the wire
// layout and reads the replies. Each kav gets its own ports, directory and
// partition list in the build tree.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "net/net_raw_client.h"
#include "probo/probo_exports.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/tgt_dev_env.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "net_msg_types.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/kav_run.h"

namespace {

const std::string kSpanfile = std::string(KAV_BIN_DIR) + "/spanfile";
constexpr int kStopLimitMs = 8000;
constexpr UINT32 kConRecordSize = 656;
constexpr UINT32 kMsgVersion = 0x01000000;
// Connections kav holds while the slow client asks for them: their records
// outgrow what the two sockets buffer for a client that reads nothing.
constexpr int kPeerConnections = 400;
// A probe client gives up on any one receive after this long.
constexpr int kProbeTimeoutMs = 5000;
constexpr UINT32 kModuleTgt = 2;
constexpr UINT32 kMib = 1024 * 1024;

std::vector<UINT8> Words(std::initializer_list<UINT32> words)
{
    std::vector<UINT8> bytes;
    for (UINT32 w : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back((UINT8)(w >> shift));
        }
    }
    return bytes;
}

// data followed by 0xFF bytes up to size.
std::vector<UINT8> Padded(std::vector<UINT8> data, size_t size)
{
    data.resize(size, 0xFF);
    return data;
}

UINT32 WordAt(const std::vector<UINT8> &bytes, size_t offset)
{
    return (UINT32)bytes[offset] | (UINT32)bytes[offset + 1] << 8 | (UINT32)bytes[offset + 2] << 16 |
           (UINT32)bytes[offset + 3] << 24;
}

// The request header {magic, body size, expected size} and the body.
std::vector<UINT8> Request(const std::vector<UINT8> &body, UINT32 expected, UINT32 magic = 0x8db9abde)
{
    std::vector<UINT8> bytes = Words({magic, (UINT32)body.size(), expected});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A type-6 body: command, object, argument count, then the given arguments
// of 64 bytes each.
std::vector<UINT8> SpecialBody(UINT32 objType, UINT32 index, UINT32 argCount, UINT32 argSlots)
{
    std::vector<UINT8> body = Words({6, 1, objType, index, argCount});
    body.resize(body.size() + 64 * argSlots, 'a');
    return body;
}

// One client of the debug-query port.
class Probe {
public:
    ~Probe() { Close(); }
    bool Connect(const char *host, uint16_t port, int rcvBuf = 0, int maxSeg = 0)
    {
        Close();
        const int family = strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return false;
        }
        timeval tv{kProbeTimeoutMs / 1000, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (rcvBuf != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        }
        if (maxSeg != 0) {
            setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &maxSeg, sizeof(maxSeg));
        }
        sockaddr_storage addr{};
        socklen_t len;
        if (family == AF_INET) {
            auto *p = reinterpret_cast<sockaddr_in *>(&addr);
            p->sin_family = AF_INET;
            p->sin_port = htons(port);
            inet_pton(AF_INET, host, &p->sin_addr);
            len = sizeof(*p);
        } else {
            auto *p = reinterpret_cast<sockaddr_in6 *>(&addr);
            p->sin6_family = AF_INET6;
            p->sin6_port = htons(port);
            inet_pton(AF_INET6, host, &p->sin6_addr);
            len = sizeof(*p);
        }
        return connect(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    }
    void Close()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    bool Send(const std::vector<UINT8> &bytes)
    {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    // Up to len bytes; fewer when the server closes first (or the probe's
    // time-out passes).
    std::vector<UINT8> Recv(size_t len)
    {
        std::vector<UINT8> bytes(len);
        size_t got = 0;
        while (got < len) {
            const ssize_t n = recv(fd_, bytes.data() + got, len - got, 0);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
        }
        bytes.resize(got);
        return bytes;
    }
    // Whether the server closed the connection without sending a byte. A
    // server that closes with request bytes still unread resets it instead.
    bool Closed()
    {
        UINT8 byte;
        const ssize_t n = recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Sends a request and reads its reply of expected bytes.
    std::vector<UINT8> Ask(const std::vector<UINT8> &body, UINT32 expected)
    {
        return Send(Request(body, expected)) ? Recv(expected) : std::vector<UINT8>{};
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A kav with its debug-query server on a port of its own.
struct Kav : KavRun {
    explicit Kav(const std::string &name) : KavRun("probo_" + name) {}
    // Starts kav with extraConf added to its configuration, on the given
    // debug-query port or (0) one nobody uses.
    bool Start(const std::string &extraConf = "", uint16_t port = 0)
    {
        proboPort = port != 0 ? port : kavTest_UnusedPort(AF_INET);
        conf = "probo_port " + std::to_string(proboPort) + "\n" + extraConf;
        return KavRun::Start();
    }
    int Stop() { return KavRun::Stop(kStopLimitMs); }
    uint16_t proboPort = 0;
};

// The object count of a type, or -1 when it is not registered.
long CountOf(uint16_t port, UINT32 objType)
{
    Probe p;
    if (!p.Connect("127.0.0.1", port)) {
        return -2;
    }
    const std::vector<UINT8> r = p.Ask(Words({1, objType}), 8);
    return r.size() == 8 && WordAt(r, 0) == 1 ? (long)WordAt(r, 4) : -1;
}

struct Record {
    UINT32 type, index, rawSize;
};

// Parses a reply of object headers and records after its leading words and
// checks the end header; the records found.
std::vector<Record> ParseObjects(const std::vector<UINT8> &r, size_t offset, UINT32 *pEndCount)
{
    std::vector<Record> recs;
    while (offset + 12 <= r.size() && WordAt(r, offset) != PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END) {
        Record rec{WordAt(r, offset), WordAt(r, offset + 4), WordAt(r, offset + 8)};
        recs.push_back(rec);
        offset += 12 + rec.rawSize;
    }
    *pEndCount = offset + 12 <= r.size() && WordAt(r, offset + 8) == 0 ? WordAt(r, offset + 4) : 0xFFFFFFFFu;
    return recs;
}

class ProboServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kav_.Start()); }
    Kav kav_{"server"};
};

// A reply of exactly the expected size, and the session goes on: the next
// request on the same connection is answered from its first byte, so
// nothing was sent past the expected size.
TEST_F(ProboServerTest, RepliesAndRefusalsAsTheWireStates)
{
    struct Case {
        const char *what;
        std::vector<UINT8> body;
        UINT32 expected;
        std::vector<UINT8> data; // before the 0xFF padding
    };
    const UINT32 missingType = PROBO_EXPORTS_OBJ_TYPE__RUD_TGT_MGR; // another component's
    const Case cases[] = {
        {"module id", Words({3}), 8, Words({1, kModuleTgt})},
        {"module id padded", Words({3}), 100, Words({1, kModuleTgt})},
        {"module id with no room", Words({3}), 7, Words({3})},
        {"count of an unregistered type", Words({1, missingType}), 16, Words({4})},
        {"count of an id past the table", Words({1, 0x0FFFFFF0}), 8, Words({4})},
        {"all of an unregistered type", Words({2, 0xFFFFFFFF}), 8, Words({4})},
        // One OS-thread layer: 20 + 1 * (12 + 48) bytes are needed.
        {"all objects one byte short", Words({2, PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER}), 79, Words({3})},
        {"no objects listed", Words({4, 0}), 16, Words({6})},
        {"eleven objects listed", Words({4, 11}), 16, Words({6})},
        {"six arguments", SpecialBody(8, 0, 6, 5), 4, Words({4})},
        // The count is read and refused before the body must hold the
        // arguments it names.
        {"six arguments in a short body", SpecialBody(8, 0, 6, 0), 4, Words({4})},
        {"command on an object", SpecialBody(PROBO_EXPORTS_OBJ_TYPE__MOS_UMT_CLASS, 0, 2, 5), 8, Words({1})},
        {"command on an unregistered type", SpecialBody(missingType, 0, 0, 5), 8, Words({4})},
        {"command on a missing index", SpecialBody(8, 0xFFFFFFFF, 1, 5), 8, Words({4})},
        {"crash", Words({5}), 4, Words({4})},
        {"type 0", Words({0}), 4, Words({2})},
        {"type 7", Words({7}), 12, Words({2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Probe p;
        ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
        const std::vector<UINT8> r = p.Ask(c.body, c.expected);
        ASSERT_EQ(r.size(), c.expected);
        EXPECT_EQ(r, Padded(c.data, c.expected));
        EXPECT_EQ(p.Ask(Words({3}), 8), Words({1, kModuleTgt}));
    }
}

TEST_F(ProboServerTest, MalformedRequestsCloseWithoutAByteAndTheNextClientIsServed)
{
    struct Case {
        const char *what;
        std::vector<UINT8> request;
    };
    const Case cases[] = {
        {"wrong magic", Request(Words({3}), 8, 0x8db9abdf)},
        {"body without a request type", Request(Words({}), 8)},
        {"body above 1 MiB", Words({0x8db9abde, kMib + 1, 8})},
        {"expected size above 64 MiB", Request(Words({3}), 64 * kMib + 1)},
        {"error word with no room", Request(Words({9}), 3)},
        {"count without its type", Request(Words({1}), 8)},
        {"fewer pairs than counted", Request(Words({4, 2, 8, 0}), 64)},
        {"command shorter than its fields", Request(Words({6, 1, 8, 0}), 8)},
        {"fewer arguments than counted", Request(SpecialBody(8, 0, 2, 1), 8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Probe p;
        ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
        ASSERT_TRUE(p.Send(c.request));
        EXPECT_TRUE(p.Closed());
        Probe next;
        ASSERT_TRUE(next.Connect("127.0.0.1", kav_.proboPort));
        EXPECT_EQ(next.Ask(Words({3}), 8), Words({1, kModuleTgt}));
    }
}

// The largest reply a client may ask for is padded out whole.
TEST_F(ProboServerTest, ExpectedSizeAtTheCapIsPaddedOut)
{
    Probe p;
    ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
    const std::vector<UINT8> r = p.Ask(Words({3}), 64 * kMib);
    ASSERT_EQ(r.size(), 64u * kMib);
    EXPECT_EQ(std::vector<UINT8>(r.begin(), r.begin() + 8), Words({1, kModuleTgt}));
    EXPECT_EQ(std::count(r.begin() + 8, r.end(), 0xFF), (long)(64 * kMib - 8));
    EXPECT_EQ(p.Ask(Words({3}), 8), Words({1, kModuleTgt}));
}

// Every type kav registers has a row in the table, and every record it sends
// has its row's size: counts, all objects and listed objects agree.
TEST_F(ProboServerTest, RecordsOfEveryRegisteredTypeHaveTheirTableSize)
{
    UINT32 registered = 0;
    for (UINT32 objType = 1; objType < PROBO_EXPORTS_OBJ_TYPE__NUM; objType++) {
        SCOPED_TRACE("type " + std::to_string(objType));
        const long count = CountOf(kav_.proboPort, objType);
        ASSERT_GE(count, -1);
        if (count < 0) {
            continue;
        }
        registered++;
        const UINT32 row = proboExports_ObjTypeQuerySize(objType);
        EXPECT_NE(row, 0u) << "a registered type without a row sends headers without records";
        Probe p;
        ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
        // Room for more objects than there are: the rest is padding.
        const UINT32 expected = (UINT32)std::min<UINT64>(20 + (count + 16) * (12ull + row), 64 * kMib);
        const std::vector<UINT8> r = p.Ask(Words({2, objType}), expected);
        ASSERT_EQ(r.size(), expected);
        ASSERT_EQ(WordAt(r, 0), 1u);
        const UINT32 n = WordAt(r, 4);
        UINT32 endCount = 0;
        const std::vector<Record> recs = ParseObjects(r, 8, &endCount);
        EXPECT_EQ(recs.size(), n);
        EXPECT_EQ(endCount, n);
        for (UINT32 i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].type, objType);
            EXPECT_EQ(recs[i].index, i);
            EXPECT_EQ(recs[i].rawSize, row);
        }
    }
    // Pools, threads, timers, counters and the rest.
    EXPECT_GT(registered, 40u);
}

TEST_F(ProboServerTest, ListedObjectsComeInOrderAndAMissingOneEndsTheReply)
{
    const long pools = CountOf(kav_.proboPort, PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL);
    ASSERT_GE(pools, 3);
    const UINT32 mp = PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL;
    const UINT32 thrdLayer = PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER;
    Probe p;
    ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
    // 16 + 12 * 3 + 56 + 56 + 48 bytes; one short is refused.
    const std::vector<UINT8> body = Words({4, 3, mp, 2, thrdLayer, 0, mp, 0});
    EXPECT_EQ(p.Ask(body, 211), Padded(Words({3}), 211));
    const std::vector<UINT8> r = p.Ask(body, 212);
    ASSERT_EQ(r.size(), 212u);
    EXPECT_EQ(WordAt(r, 0), 1u);
    UINT32 endCount = 0;
    const std::vector<Record> recs = ParseObjects(r, 4, &endCount);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(endCount, 3u);
    const Record want[] = {{mp, 2, 56}, {thrdLayer, 0, 48}, {mp, 0, 56}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(recs[i].type, want[i].type);
        EXPECT_EQ(recs[i].index, want[i].index);
        EXPECT_EQ(recs[i].rawSize, want[i].rawSize);
    }

    // The second object is not there: the first goes out, then the
    // connection closes with no end header and no padding.
    ASSERT_TRUE(p.Send(Request(Words({4, 2, mp, 0, thrdLayer, 1}), 200)));
    const std::vector<UINT8> cut = p.Recv(200);
    ASSERT_EQ(cut.size(), 4u + 12 + 56);
    EXPECT_EQ(WordAt(cut, 0), 1u);
    EXPECT_EQ(WordAt(cut, 4), mp);
}

// A client that stays silent is dropped after the idle time-out, and a stop
// never waits on a connected client.
TEST_F(ProboServerTest, IdleClientIsDroppedAfterTheTimeOut)
{
    Probe p;
    ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
    EXPECT_EQ(p.Ask(Words({3}), 8), Words({1, kModuleTgt}));
    const auto start = std::chrono::steady_clock::now();
    pollfd pfd{p.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 15000), 1);
    EXPECT_TRUE(p.Closed());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 9000);
    EXPECT_LE(waited.count(), 13000);
}

TEST_F(ProboServerTest, SigtermStopsKavWhileAClientIsConnected)
{
    Probe served;
    ASSERT_TRUE(served.Connect("127.0.0.1", kav_.proboPort));
    EXPECT_EQ(served.Ask(Words({3}), 8), Words({1, kModuleTgt}));
    // A second client waits in the listen queue behind the first.
    Probe waiting;
    ASSERT_TRUE(waiting.Connect("127.0.0.1", kav_.proboPort));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kav_.Stop(), 255);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(served.Closed());
}

// Without authentication the port stays on the loopback address unless the
// configuration names another; "::" serves every address of both families.
TEST(ProboServerAddressTest, LoopbackByDefaultAndEveryAddressWithTheDualStackAny)
{
    struct Case {
        const char *what;
        std::string conf;
        std::vector<std::pair<const char *, bool>> served; // host, served
    };
    std::vector<Case> cases = {
        {"default", "", {{"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"dual-stack any", "probo_listen_address ::\n", {{"127.0.0.1", true}, {"127.0.0.2", true}}},
        {"another loopback address", "probo_listen_address 127.0.0.2\n", {{"127.0.0.1", false}, {"127.0.0.2", true}}},
    };
    if (kavTest_LoopbackUsable(AF_INET6)) {
        cases[1].served.push_back({"::1", true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Kav kav(std::string("address") + std::to_string(&c - cases.data()));
        ASSERT_TRUE(kav.Start(c.conf));
        for (const auto &[host, bServed] : c.served) {
            SCOPED_TRACE(host);
            Probe p;
            if (!bServed) {
                EXPECT_FALSE(p.Connect(host, kav.proboPort));
                EXPECT_EQ(errno, ECONNREFUSED);
                continue;
            }
            ASSERT_TRUE(p.Connect(host, kav.proboPort));
            EXPECT_EQ(p.Ask(Words({3}), 8), Words({1, kModuleTgt}));
        }
        EXPECT_EQ(kav.Stop(), 255);
    }
}

// spanfile starts the runtime as module UNKNOWN: no listening socket, seen
// in the system calls it makes.
TEST(ProboServerModuleTest, SpanfileOpensNoPort)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string dir = kavTest_TmpPath("probo_spanfile");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/strace.txt";
    // Arguments it refuses: the runtime is up before they are read. A
    // sanitizer build's leak check cannot run under a tracer.
    KavTestRunOptions opt;
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    const KavTestRunResult r = kavTest_Run(
        {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve,socket,bind,listen", "-o", log, kSpanfile, "--size_gb"},
        opt);
    const std::string calls = kavTest_ReadFile(log);
    if (calls.find("execve(") == std::string::npos) {
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    }
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_EQ(calls.find("bind("), std::string::npos) << calls;
    EXPECT_EQ(calls.find("listen("), std::string::npos) << calls;
    std::filesystem::remove_all(dir);
}

// The port may still be held by a previous run: the bind is tried again
// every 100 ms for 2 s, then kav goes on without the server.
TEST(ProboServerPortTest, PortInUseIsTriedAgainForTwoSeconds)
{
    struct Case {
        const char *what;
        int holdMs;
        bool bServed;
    };
    const Case cases[] = {{"freed within the tries", 800, true}, {"held past the tries", 5000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t port = 0;
        const int holder = kavTest_ListenLoopback(AF_INET, &port);
        ASSERT_GE(holder, 0);
        // kav must not inherit the holder and keep the port itself.
        ASSERT_EQ(fcntl(holder, F_SETFD, FD_CLOEXEC), 0);
        Kav kav(std::string("port") + std::to_string(&c - cases));
        const auto start = std::chrono::steady_clock::now();
        std::thread release([&] {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(c.holdMs));
            close(holder);
        });
        const bool bStarted = kav.Start("", port);
        release.join();
        ASSERT_TRUE(bStarted);
        Probe p;
        if (c.bServed) {
            ASSERT_TRUE(kavTest_WaitFor([&] { return p.Connect("127.0.0.1", port); }, 3000));
            EXPECT_EQ(p.Ask(Words({3}), 8), Words({1, kModuleTgt}));
        } else {
            EXPECT_TRUE(kavTest_WaitFor(
                [&] { return kav.Logged("probo server failed to start on port " + std::to_string(port)); }, 3000));
            EXPECT_FALSE(p.Connect("127.0.0.1", port));
        }
        EXPECT_EQ(kav.Stop(), 255);
    }
}

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

// A registered kav with one object of every kind the manager creates (a
// peer, a device, a volume tree with its node, a volume, a head): every type
// of the server's own table answers, with the records its row fixes, and at
// least the objects this server holds. The manager link's dump command 1
// writes the combs into dump.txt in kav's directory; any other command
// writes nothing.
TEST(ProboServerTableTest, EveryServerTypeAnswersRecordsOfItsRowAndTheDumpCommandWritesTheCombs)
{
    typedef KavManager M;
    KavRun kav(env_G, 0x39, "probo_table");
    const uint16_t proboPort = kavTest_UnusedPort(AF_INET);
    kav.conf = "probo_port " + std::to_string(proboPort) + "\n";
    ASSERT_TRUE(kav.StartAndRegister());

    // Short enough for a device path (64 characters with the "/dev/.." prefix).
    const std::string devPath = std::string(KAV_TEST_TMP) + "/probo_dev_" + std::to_string(getpid());
    struct Unlinked {
        std::string path;
        ~Unlinked() { unlink(path.c_str()); }
    } devFile{devPath};
    kavTest_WriteDevFile(devPath, 100ull << 30, 0, 0);
    const std::string devName = "/dev/.." + devPath;
    kavTest_WriteFile(kav.dir + "/partitions",
                      "major minor  #blocks  name\n\n   8        0     1024 " + devName.substr(strlen("/dev/")) + "\n");
    const KavManagerReply dev = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {{0xD1, devName}}));
    ASSERT_EQ(dev.code, MOS_RC__SUCCESS);
    std::vector<M::DevResult> devs;
    ASSERT_TRUE(M::DecodeAddDev(dev.body, &devs));
    ASSERT_EQ(devs.size(), 1u);
    ASSERT_EQ(devs[0].specRc, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__ADD_TGT, M::AddTgtRecord(kav.gen, false, {{0x77, kavTest_UnusedPort(AF_INET)}})),
              MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__ADD_VTREE, M::AddVtreeRecord(kav.gen, false, {{0x71}})), MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_VTREE, M::UpdateVtreeRecord(kav.gen, false, {{0x71, 1, 0, 0x71}})),
              MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__ADD_VOL, M::AddVolRecord(kav.gen, false, {{0x51, 0x71, 1, 0x71}})),
              MOS_RC__SUCCESS);
    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__UPDATE_MULTIHEADS, M::HeadsRecord(kav.gen, false, {{3, 1}})), MOS_RC__SUCCESS);

    // The server's table (the flash cache's two rows aside): type, record
    // size, objects this kav holds at least.
    const struct {
        UINT32 type, size, minObjects;
    } rows[] = {
        {PROBO_EXPORTS_OBJ_TYPE__TGT_FILE, 400, 1},     {PROBO_EXPORTS_OBJ_TYPE__TGT_KALIVE, 32, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_CON_MONITOR, 48, 1}, {PROBO_EXPORTS_OBJ_TYPE__TGT_IOH, 260, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE, 144, 1},   {PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF, 140, 2},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, 24, 1},      {PROBO_EXPORTS_OBJ_TYPE__TGT_ZMP, 16, 2},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_COMB, 96, 0},      {PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_LAYER, 8, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_RAID, 72, 0},      {PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_POOL, 52, 0},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_TGT, 88, 1},       {PROBO_EXPORTS_OBJ_TYPE__TGT_DEV, 408, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_VOL, 40, 1},       {PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD, 8, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE, 40, 1},     {PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, 24, 1},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_PERF_PARAMS, 44, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        EXPECT_EQ(proboExports_ObjTypeQuerySize(row.type), row.size);
        const long count = CountOf(proboPort, row.type);
        ASSERT_GE(count, (long)row.minObjects);
        Probe p;
        ASSERT_TRUE(p.Connect("127.0.0.1", proboPort));
        const UINT32 expected = 20 + (UINT32)(count + 4) * (12 + row.size);
        const std::vector<UINT8> r = p.Ask(Words({2, row.type}), expected);
        ASSERT_EQ(r.size(), expected);
        ASSERT_EQ(WordAt(r, 0), 1u);
        UINT32 endCount = 0;
        const std::vector<Record> recs = ParseObjects(r, 8, &endCount);
        EXPECT_EQ(recs.size(), (size_t)count);
        EXPECT_EQ(endCount, (UINT32)count);
        for (const Record &rec : recs) {
            EXPECT_EQ(rec.type, row.type);
            EXPECT_EQ(rec.rawSize, row.size);
        }
    }

    const std::string dump = kav.dir + "/dump.txt";
    auto command = [&](UINT32 cmd) {
        Probe p;
        ASSERT_TRUE(p.Connect("127.0.0.1", proboPort));
        std::vector<UINT8> body = Words({6, cmd, PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, 0, 0});
        body.resize(body.size() + 64 * PROBO_EXPORTS_CMD__CONFIG_VECTOR_SIZE, 0);
        EXPECT_EQ(p.Ask(body, 4).size(), 4u);
    };
    command(2);
    EXPECT_FALSE(std::filesystem::exists(dump));
    command(1);
    EXPECT_EQ(kavTest_ReadFile(dump), "Total # of combs: 0\n\n");
    EXPECT_EQ(kav.Stop(kStopLimitMs), 255);
}

// Bytes waiting in the probe's receive queue once they stop growing.
int SettledUnread(int fd)
{
    int last = -1;
    for (int i = 0; i < 50; i++) {
        int now = 0;
        ioctl(fd, FIONREAD, &now);
        if (now == last) {
            return now;
        }
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

// A client asks for every connection and reads nothing while the reply
// is far from sent; a manager still connects and registers, since the
// records were built under the connections' lock and are sent after it.
TEST_F(ProboServerTest, ClientThatStopsReadingDoesNotHoldRegistration)
{
    std::vector<std::unique_ptr<rawnet::Client>> peers;
    for (int i = 0; i < kPeerConnections; i++) {
        peers.push_back(std::make_unique<rawnet::Client>());
        ASSERT_TRUE(peers.back()->Connect("127.0.0.1", kav_.port));
        ASSERT_TRUE(peers.back()->Send(
            rawnet::newCon(0x9000 + i, NET_OWNER_TYPE__RUD, kMsgVersion, 0x5150, (uint32_t)(0x9000 + i) | 1u)));
    }
    const UINT32 conType = PROBO_EXPORTS_OBJ_TYPE__NET_CON;
    ASSERT_TRUE(kavTest_WaitFor([&] { return CountOf(kav_.proboPort, conType) >= kPeerConnections; }, 10000));

    // The smallest receive buffer and segment the kernel allows keep what
    // kav can push ahead far below the reply.
    Probe slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", kav_.proboPort, 1, 536));
    const UINT32 expected = 20 + (kPeerConnections + 64) * (12 + kConRecordSize);
    ASSERT_TRUE(slow.Send(Request(Words({2, conType}), expected)));
    const int unread = SettledUnread(slow.Fd());
    ASSERT_GT(unread, 0);
    ASSERT_LT(unread, 20 + kPeerConnections * (12 + kConRecordSize) / 2) << "the reply fitted in the buffers";

    const auto start = std::chrono::steady_clock::now();
    const HNetCon hCon = env_G->manager.Connect(kav_.port, 3000, 0x77);
    ASSERT_NE(hCon, NET_CON__INVALID_HCON);
    env_G->cons.push_back(hCon);
    const KavManagerReply r = env_G->manager.Command(hCon, TGT_MSG_TYPE__ADD_RUD,
                                                     kavManager_AddRudRecord(0xa1, 0x5eed01, 1, true, false, 60000),
                                                     0, 20, MOS_TIMER_QUEUE_ID__15SEC);
    EXPECT_EQ(r.code, MOS_RC__SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // The slow client gets its whole reply: the connections as they were.
    const std::vector<UINT8> reply = slow.Recv(expected);
    ASSERT_EQ(reply.size(), expected);
    ASSERT_EQ(WordAt(reply, 0), 1u);
    const UINT32 n = WordAt(reply, 4);
    EXPECT_GE(n, (UINT32)kPeerConnections);
    UINT32 endCount = 0;
    const std::vector<Record> recs = ParseObjects(reply, 8, &endCount);
    EXPECT_EQ(recs.size(), n);
    EXPECT_EQ(endCount, n);
    for (const Record &rec : recs) {
        EXPECT_EQ(rec.rawSize, kConRecordSize);
    }

    slow.Close(); // the server takes the next client
    // The manager's link is one more connection, listed like the others.
    const long cons = CountOf(kav_.proboPort, conType);
    EXPECT_GE(cons, (long)n + 1);
    Probe p;
    ASSERT_TRUE(p.Connect("127.0.0.1", kav_.proboPort));
    const std::vector<UINT8> last = p.Ask(Words({4, 1, conType, (UINT32)cons - 1}), 16 + 12 + kConRecordSize);
    ASSERT_EQ(last.size(), 16u + 12 + kConRecordSize);
    EXPECT_EQ(WordAt(last, 0), 1u);
    EXPECT_EQ(WordAt(last, 4), conType);
    EXPECT_EQ(WordAt(last, 8), (UINT32)cons - 1);
    EXPECT_EQ(WordAt(last, 12), kConRecordSize);
    env_G->manager.Disconnect(hCon);
}

} // namespace

