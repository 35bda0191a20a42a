// A running kav driving the flash read cache through the driver's stand-in
// (KAV_FCACHE_DOUBLE), configured by the test manager: the records the
// driver receives byte for byte, the monitor's passes (4 s apart) that apply,
// check, revert and report, enabling over a driver left running by an
// earlier process, and every refusal of the manager's requests. Devices are
// sparse files in the build tree named by kav's own partition list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "support/tgt_dev_env.h"
#include "tgt/cont/kav_run.h"
#include "tgt/fcache/fcache_double.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
typedef FcacheDouble D;

constexpr UINT64 kOwn = 0x48;
constexpr UINT64 kDataBytes = 100ull << 30;
constexpr UINT64 kCacheBytes = 1ull << 30;
// Bound of a wait for the monitor's next pass (4 s apart), on a loaded machine.
constexpr int kPassLimitMs = 15000;

// Error bits of the manager's interface.
constexpr UINT32 kStuckIo = 8, kApiVersion = 32, kCardIo = 64, kInconsistentSource = 256, kDriverPath = 512,
                 kDoesNotExist = 2, kInUse = 1;

class KavFcacheTest : public testing::Test {
protected:
    void TearDown() override
    {
        kav.Kill();
        if (drv) {
            drv->Stop();
        }
    }
    // Starts the stand-in and kav (with handleFile as "./rfchdl" unless empty).
    void Start(const std::string &handleFile = "")
    {
        {
            std::lock_guard<std::mutex> guard(env_G->manager.devReportLock);
            env_G->manager.devReports.clear();
            env_G->manager.devReportAnswer = MOS_RC__SUCCESS;
        }
        sock_ = FcacheDouble::SocketPath();
        drv = std::make_unique<D>(sock_);
        ASSERT_TRUE(drv->Listening());
        if (!handleFile.empty()) {
            kavTest_WriteFile(kav.dir + "/rfchdl", handleFile);
        }
        kav.env = {{"KAV_FCACHE_DOUBLE", sock_}};
        ASSERT_TRUE(kav.StartAndRegister());
    }
    // A sparse device file listed in kav's partition list: its name as the
    // walk gives it, known to the stand-in under handle (unless 0).
    std::string Device(const std::string &name, UINT64 bytes, UINT64 handle, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        const std::string devName = kav.DevFile(name, bytes, tgtId, devId);
        if (handle != 0) {
            drv->SetDevice(devName, handle, bytes);
        }
        return devName;
    }
    static std::vector<UINT8> HeaderBlock(const std::string &devName)
    {
        std::vector<UINT8> b(1024);
        const int fd = open(devName.substr(strlen("/dev/..")).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), b.size(), 64 * 512), (ssize_t)b.size());
        close(fd);
        return b;
    }
    // The header a flash-cache device of this server carries, 1024 bytes.
    static std::vector<UINT8> OurHeader(UINT64 devId)
    {
        std::vector<UINT8> h(1024, 0);
        D::Put64(h, 0, 0x1357924680ACDFEBull);
        D::Put64(h, 8, 5);
        D::Put64(h, 16, kOwn);
        D::Put64(h, 24, devId);
        D::Put64(h, 112, 0x1357924680ACDFEBull);
        D::Put32(h, 124, 1);
        return h;
    }
    void AddData(const std::vector<M::Dev> &devs)
    {
        const KavManagerReply r = kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, devs));
        ASSERT_EQ(r.code, MOS_RC__SUCCESS);
        std::vector<M::DevResult> res;
        ASSERT_TRUE(M::DecodeAddDev(r.body, &res));
        for (const M::DevResult &d : res) {
            EXPECT_EQ(d.specRc, (UINT32)MOS_RC__SUCCESS) << d.devId;
        }
    }
    struct SetConfResult {
        UINT32 code;
        UINT32 globalErr;
        std::vector<M::FcacheDevResult> devs;
    };
    SetConfResult SetConf(const M::FcacheConf &c)
    {
        const KavManagerReply r = kav.Cmd(M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, c));
        SetConfResult out{r.code, 0, {}};
        if (r.code == MOS_RC__SUCCESS) {
            EXPECT_TRUE(M::DecodeFcacheSetConf(r.body, &out.globalErr, &out.devs));
        }
        return out;
    }
    M::FcacheQueryRes Query()
    {
        const KavManagerReply r = kav.Cmd(M::FCACHE_QUERY, M::FcacheQueryRecord(kav.gen));
        M::FcacheQueryRes q = {};
        EXPECT_EQ(r.code, MOS_RC__SUCCESS);
        EXPECT_TRUE(M::DecodeFcacheQuery(r.body, &q));
        return q;
    }
    // Waits for a settled configuration (the query is valid again).
    bool WaitSettled(M::FcacheQueryRes *pOut = nullptr)
    {
        M::FcacheQueryRes q = {};
        const bool b = kavTest_WaitFor(
            [&] {
                q = Query();
                return q.valid != 0;
            },
            kPassLimitMs);
        if (pOut != nullptr) {
            *pOut = q;
        }
        return b;
    }
    // Waits for n more statistics than seen now: n more monitor passes.
    bool WaitPasses(size_t n) { return drv->WaitCount(D::STATS, drv->Count(D::STATS) + n, n * kPassLimitMs); }
    std::vector<M::FcacheErrReport> Reports()
    {
        std::vector<M::FcacheErrReport> out;
        for (const KavManager::DevReport &r : env_G->manager.DevReports(M::UPDATE_FCACHE_ERROR)) {
            M::FcacheErrReport e = {};
            EXPECT_TRUE(M::DecodeFcacheError(r.body, &e));
            out.push_back(e);
        }
        return out;
    }
    static std::vector<UINT32> CommandNumbers(const std::vector<D::Cmd> &cmds)
    {
        std::vector<UINT32> out;
        for (const D::Cmd &c : cmds) {
            out.push_back(c.command);
        }
        return out;
    }

    KavRun kav{env_G, kOwn, "kfc"};
    std::unique_ptr<D> drv;
    std::string sock_;
};

// The driver's header of a command with its record size, up to the
// record's address (the sender's, at 16).
std::vector<UINT8> CmdHeader(UINT32 command, UINT32 recSize)
{
    std::vector<UINT8> h(16, 0);
    D::Put32(h, 4, command);
    D::Put32(h, 12, recSize);
    return h;
}
std::vector<UINT8> Head(const D::Cmd &c)
{
    return std::vector<UINT8>(c.header.begin(), c.header.begin() + 16);
}

TEST_F(KavFcacheTest, PoolOfTwoDevicesAndThreeSourcesRunsThenStops)
{
    ASSERT_NO_FATAL_FAILURE(Start()); // no handle file: handle 100
    std::vector<std::string> data;
    for (UINT32 i = 0; i < 4; i++) {
        data.push_back(Device("kfd" + std::to_string(i), kDataBytes, i < 3 ? 0x801 + i : 0));
    }
    const std::string c1 = Device("kfc1", kCacheBytes, 0x8A1);
    const std::string c2 = Device("kfc2", kCacheBytes, 0x8A2);
    std::vector<M::Dev> adds;
    for (UINT32 i = 0; i < 4; i++) {
        M::Dev d = {0xD1 + i, data[i]};
        d.bUseFcache = i < 3;
        adds.push_back(d);
    }
    AddData(adds);

    M::FcacheConf conf;
    conf.devs = {{0xC1, c1}, {0xC2, c2}};
    SetConfResult r = SetConf(conf);
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.globalErr, 0u);
    ASSERT_EQ(r.devs.size(), 2u);
    EXPECT_EQ(r.devs[0].devId, 0xC1u);
    EXPECT_EQ(r.devs[0].path, c1);
    EXPECT_EQ(r.devs[1].path, c2);
    EXPECT_EQ(r.devs[1].err, 0u);
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xC1));
    EXPECT_EQ(HeaderBlock(c2), OurHeader(0xC2));
    // Enabling: the version, then statistics of an idle driver (nothing to
    // stop), read twice; the monitor's pass follows once the request is done.
    std::vector<UINT32> first = CommandNumbers(drv->Commands());
    first.resize(3);
    EXPECT_EQ(first, (std::vector<UINT32>{D::GET_VERSION, D::STATS, D::STATS}));

    // The monitor's next pass starts the pool, then each source in the order added.
    ASSERT_TRUE(drv->WaitCount(D::START_SOURCE, 3, kPassLimitMs));
    M::FcacheQueryRes q = {};
    ASSERT_TRUE(WaitSettled(&q));
    const std::vector<D::Cmd> cmds = drv->Commands();
    ASSERT_GE(cmds.size(), 8u);
    // The server's counters carry the running pool's cache devices.
    const KavManagerReply counters = kav.Cmd(M::GET_TGT_COUNTERS, {});
    ASSERT_EQ(counters.code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_GE(counters.body.size(), 388u);
    UINT32 numFcacheDevs = 0;
    memcpy(&numFcacheDevs, counters.body.data() + 384, sizeof(numFcacheDevs));
    EXPECT_EQ(numFcacheDevs, 2u);
    EXPECT_EQ(CommandNumbers(std::vector<D::Cmd>(cmds.begin() + 3, cmds.begin() + 8)),
              (std::vector<UINT32>{D::START_CACHE, D::START_SOURCE, D::START_SOURCE, D::START_SOURCE, D::STATS}));

    std::vector<UINT8> pool(2776, 0);
    D::Put32(pool, 4, 100);
    D::PutStr(pool, 8, "Vostrel_FCache", 256);
    D::Put32(pool, 264, 2);
    const std::string cachePaths[] = {c1, c2};
    for (UINT32 i = 0; i < 2; i++) {
        const size_t at = 272 + 304 * i;
        D::Put32(pool, at, 10001 + i);
        D::Put64(pool, at + 8, 0x8A1 + i);
        D::PutStr(pool, at + 16, cachePaths[i], 256);
    }
    D::Put32(pool, 2704 + 12, 4096);               // page size in bytes
    D::Put32(pool, 2704 + 16, 128);                // maximum I/O size, as the manager gave it
    D::Put32(pool, 2704 + 56, 6);                  // PASS_THROUGH_READ as the driver's state
    D::Put64(pool, 2704 + 64, 4096ull << 32);
    EXPECT_EQ(Head(cmds[3]), CmdHeader(D::START_CACHE, 2776));
    EXPECT_EQ(cmds[3].rec, pool);
    // The sources start in the order the device additions reached the cache
    // (one uthread each): each record as its device's, ids counting on.
    std::vector<UINT32> ids;
    for (UINT32 k = 0; k < 3; k++) {
        const D::Cmd &c = cmds[4 + k];
        EXPECT_EQ(Head(c), CmdHeader(D::START_SOURCE, 296)) << k;
        const UINT64 j = D::U64(c.rec, 264) - 0x801;
        ASSERT_LT(j, 3u);
        std::vector<UINT8> src(296, 0);
        D::Put32(src, 4, 10003 + k);
        D::PutStr(src, 8, data[j], 256);
        D::Put64(src, 264, 0x801 + j);
        D::Put32(src, 272, 100);
        D::Put32(src, 288, 6);
        EXPECT_EQ(c.rec, src) << k;
        ids.push_back(0xD1 + (UINT32)j);
    }
    std::vector<UINT8> statsAsked(59360, 0);
    D::Put32(statsAsked, 0, 100);
    D::Put32(statsAsked, 4756, 64);
    EXPECT_EQ(Head(cmds[7]), CmdHeader(D::STATS, 59360));
    EXPECT_EQ(cmds[7].rec, statsAsked);

    EXPECT_EQ(q.maxIoSize, 128u);
    EXPECT_EQ(q.opmode, 2u);
    EXPECT_EQ(q.pageSize, 4u);
    EXPECT_EQ(q.cacheIds, (std::vector<UINT64>{0xC1, 0xC2}));
    EXPECT_EQ(q.cachePaths, (std::vector<std::string>{c1, c2}));
    EXPECT_EQ(q.cacheSizes, (std::vector<UINT64>{kCacheBytes, kCacheBytes}));
    EXPECT_EQ(q.sourceIds, std::vector<UINT64>(ids.begin(), ids.end()));

    // The same configuration again changes nothing and lists the devices again.
    r = SetConf(conf);
    EXPECT_EQ(r.globalErr, 0u);
    EXPECT_EQ(r.devs.size(), 2u);
    // A data device that is not a source leaves the sources alone; a source's removal stops it.
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__REM_DEV, M::IdGenRecord(0xD4, kav.gen)), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(WaitPasses(1));
    EXPECT_EQ(drv->Count(D::START_CACHE), 1u);
    EXPECT_EQ(drv->Count(D::STOP_SOURCE), 0u);
    EXPECT_FALSE(kav.Logged("new source configuration"));
    EXPECT_EQ(kav.Code(TGT_MSG_TYPE__REM_DEV, M::IdGenRecord(0xD3, kav.gen)), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(drv->WaitCount(D::STOP_SOURCE, 1, kPassLimitMs));
    EXPECT_EQ(D::U64(drv->Commands(D::STOP_SOURCE)[0].rec, 264), 0x803u);
    EXPECT_EQ(drv->Sources().size(), 2u);

    // Mode 0: both sources and the pool stop and the control device closes, in one pass.
    conf.opmode = 0;
    EXPECT_EQ(SetConf(conf).globalErr, 0u);
    ASSERT_TRUE(drv->WaitFor([&] { return drv->OpenControls() == 0 && drv->Count(D::STOP_CACHE) == 1; },
                             kPassLimitMs));
    std::vector<UINT32> tail = CommandNumbers(drv->Commands());
    tail.erase(tail.begin(), tail.end() - 4);
    EXPECT_EQ(tail, (std::vector<UINT32>{D::STOP_SOURCE, D::STOP_SOURCE, D::STOP_CACHE, D::STATS}));
    EXPECT_FALSE(drv->PoolRunning());
    ASSERT_TRUE(WaitSettled(&q));
    EXPECT_EQ(q.opmode, 0u);
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xC1)); // still configured

    // No device: the unused devices go and their headers are zeroed.
    conf.devs.clear();
    r = SetConf(conf);
    EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_TRUE(r.devs.empty());
    const std::vector<UINT8> zero(1024, 0);
    EXPECT_TRUE(kavTest_WaitFor([&] { return HeaderBlock(c1) == zero && HeaderBlock(c2) == zero; }, kPassLimitMs));
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(drv->Malformed().empty());
}

TEST_F(KavFcacheTest, EarlierDriverStoppedAfterBusyStatistics)
{
    ASSERT_NO_FATAL_FAILURE(Start("101"));
    const std::string src = Device("kfs", kDataBytes, 0x811);
    const std::string c1 = Device("kfe1", kCacheBytes, 0x8B1);
    M::Dev d = {0xE1, src};
    d.bUseFcache = true;
    AddData({d});
    // An earlier process left a pool with two sources this server never named.
    drv->StartWith({{0x777, "/dev/old_cache", kCacheBytes}}, {{0x771, "/dev/old1", 0}, {0x772, "/dev/old2", 0}}, 6);
    drv->AnswerBusy(3);
    M::FcacheConf conf;
    conf.devs = {{0xCE, c1}};
    const auto start = std::chrono::steady_clock::now();
    const SetConfResult r = SetConf(conf);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.globalErr, 0u);
    // Three busy answers a second apart, then the fourth served.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    std::vector<D::Cmd> cmds = drv->Commands();
    ASSERT_GE(cmds.size(), 9u);
    cmds.resize(9);
    EXPECT_EQ(CommandNumbers(cmds), (std::vector<UINT32>{D::GET_VERSION, D::STATS, D::STATS, D::STATS, D::STATS,
                                                         D::STOP_SOURCE, D::STOP_SOURCE, D::STOP_CACHE, D::STATS}));
    EXPECT_EQ(D::U64(cmds[5].rec, 264), 0x771u);
    EXPECT_EQ(D::U64(cmds[6].rec, 264), 0x772u);
    // Then the monitor starts the target; the handle file's 101 names the ids.
    ASSERT_TRUE(drv->WaitCount(D::START_SOURCE, 1, kPassLimitMs));
    const std::vector<D::Cmd> starts = drv->Commands(D::START_CACHE);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(D::U32(starts[0].rec, 4), 101u);
    EXPECT_EQ(D::U32(starts[0].rec, 272), 10101u);
    EXPECT_EQ(D::U32(drv->Commands(D::START_SOURCE)[0].rec, 4), 10102u);
    EXPECT_EQ(D::U32(drv->Commands(D::START_SOURCE)[0].rec, 272), 101u);
    EXPECT_TRUE(drv->Malformed().empty());
}

TEST_F(KavFcacheTest, RefusedSourceRevertedReportedUntilAcceptedAndRetried)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<M::Dev> adds;
    std::vector<std::string> data;
    for (UINT32 i = 0; i < 3; i++) {
        data.push_back(Device("kfr" + std::to_string(i), kDataBytes, 0x821 + i));
        M::Dev d = {0xF1 + i, data[i]};
        d.bUseFcache = true;
        adds.push_back(d);
    }
    AddData(adds);
    const std::string c1 = Device("kfrc", kCacheBytes, 0x8C1);
    drv->SetStuck(0x8C1, 1);
    drv->Refuse(D::START_SOURCE, 1); // the first source start fails once
    env_G->manager.devReportAnswer = MOS_RC__TIMEOUT;
    M::FcacheConf conf;
    conf.devs = {{0xCF, c1}};
    EXPECT_EQ(SetConf(conf).globalErr, 0u);

    // Pass 1: the pool starts, the first source is refused and the rest are
    // not tried; the driver lists no source, the source part is reverted and
    // reported with the cache device's stuck I/O; the manager refuses the report.
    ASSERT_TRUE(kavTest_WaitFor([&] { return Reports().size() >= 1; }, kPassLimitMs));
    EXPECT_EQ(drv->Count(D::START_SOURCE), 1u);
    std::vector<M::FcacheErrReport> reports = Reports();
    EXPECT_EQ(reports[0].tgtId, kOwn);
    EXPECT_EQ(reports[0].globalErrors, kInconsistentSource);
    EXPECT_EQ(reports[0].cacheDevErrs, (std::vector<std::pair<UINT64, UINT32>>{{0xCF, kStuckIo}}));
    EXPECT_TRUE(reports[0].sourceErrs.empty());
    // Pass 2: the sources are started again; the unanswered errors go again.
    ASSERT_TRUE(drv->WaitCount(D::START_SOURCE, 4, kPassLimitMs));
    EXPECT_EQ(drv->Sources().size(), 3u);
    env_G->manager.devReportAnswer = MOS_RC__SUCCESS;
    ASSERT_TRUE(kavTest_WaitFor([&] { return Reports().size() >= 2; }, kPassLimitMs));
    reports = Reports();
    EXPECT_EQ(reports[1].globalErrors & kInconsistentSource, kInconsistentSource);
    EXPECT_EQ(reports[1].cacheDevErrs[0].second & kStuckIo, kStuckIo);
    // Accepted: the bits are cleared; only what is still wrong comes back.
    drv->SetStuck(0x8C1, 0);
    const size_t accepted = Reports().size();
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_LE(Reports().size(), accepted + 1);
    M::FcacheQueryRes q = {};
    ASSERT_TRUE(WaitSettled(&q));
    EXPECT_EQ(q.sourceIds.size(), 3u);
    EXPECT_TRUE(drv->Malformed().empty());
}

TEST_F(KavFcacheTest, UntrustedStatisticsEndThePassAndAreReadAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string c1 = Device("kfu", kCacheBytes, 0x8D1);
    M::FcacheConf conf;
    conf.devs = {{0xC9, c1}};
    EXPECT_EQ(SetConf(conf).globalErr, 0u);
    ASSERT_TRUE(drv->WaitCount(D::START_CACHE, 1, kPassLimitMs));
    ASSERT_TRUE(WaitSettled());
    const D::Corrupt cases[] = {D::Corrupt::TOO_MANY_CACHE_DEVS, D::Corrupt::TOO_MANY_SOURCES,
                                D::Corrupt::WRONG_KIND, D::Corrupt::UNKNOWN_DEVICE};
    for (D::Corrupt c : cases) {
        SCOPED_TRACE((int)c);
        drv->SetCorrupt(c);
        ASSERT_TRUE(WaitPasses(2));
        // Nothing is reverted or reported, and nothing is started or stopped again.
        EXPECT_TRUE(Reports().empty());
        EXPECT_EQ(drv->Count(D::START_CACHE), 1u);
        EXPECT_EQ(drv->Count(D::STOP_CACHE), 0u);
    }
    drv->SetCorrupt(D::Corrupt::NONE);
    // A statistics command the driver refuses ends the pass the same way;
    // the next pass reads them again.
    drv->Refuse(D::STATS, 1);
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(drv->Count(D::START_CACHE), 1u);
    EXPECT_EQ(Query().cacheIds, (std::vector<UINT64>{0xC9}));
    EXPECT_FALSE(kav.Logged("inconsistent"));
}

TEST_F(KavFcacheTest, RequestsRefusedWithTheirCodes)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string c1 = Device("kfq1", kCacheBytes, 0x8E1);
    const std::string twin1 = Device("kfqa", kCacheBytes, 0x8E2, kOwn, 0xC7);
    const std::string twin2 = Device("kfqb", kCacheBytes, 0x8E3, kOwn, 0xC7);
    const std::string noNumber = Device("kfqn", kCacheBytes, 0);
    const std::string data = Device("kfqd", kDataBytes, 0x8E9);
    AddData({{0xDA, data}});
    const M::FcacheQueryRes before = Query();

    // The manager's records, refused before anything changes.
    struct RecCase {
        const char *pName;
        UINT32 type;
        std::vector<UINT8> rec;
        UINT32 code;
    };
    M::FcacheConf nine;
    for (UINT64 i = 0; i < 9; i++) {
        nine.devs.push_back({0xB0 + i, c1});
    }
    M::FcacheConf narrow;
    narrow.devs = {{0xC1, c1}};
    narrow.elementSize = 50;
    M::FcacheConf outside;
    outside.devs = {{0xC1, c1}};
    outside.numDevs = 2;
    M::FcacheConf overlap;
    overlap.devs = {{0xC1, c1}};
    overlap.devArrOffset = 4;
    M::FcacheConf unterminated;
    unterminated.devs = {{0xC1, c1, true}};
    std::vector<UINT64> sixtyFive(64, 0xDA);
    const RecCase recs[] = {
        {"nine cache devices", M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, nine), MOS_RC__INVALID},
        {"elements narrower than a device", M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, narrow),
         MOS_RC__INTERFACE_ERROR},
        {"elements past the record", M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, outside),
         MOS_RC__INTERFACE_ERROR},
        {"elements over the header", M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, overlap),
         MOS_RC__INTERFACE_ERROR},
        {"path without terminator", M::FCACHE_SET_CONF, M::FcacheSetConfRecord(kav.gen, unterminated),
         MOS_RC__INVALID},
        {"old form, nine devices", M::FCACHE_SET_CONF_2_013, M::FcacheV2013Record(kav.gen, nine), MOS_RC__INVALID},
        {"old form, path without terminator", M::FCACHE_SET_CONF_2_013, M::FcacheV2013Record(kav.gen, unterminated),
         MOS_RC__INVALID},
        {"65 sources", M::FCACHE_DEV_USE_UPDATE, M::FcacheSourcesRecord(kav.gen, sixtyFive, 65), MOS_RC__INVALID},
        {"unknown data device", M::FCACHE_DEV_USE_UPDATE, M::FcacheSourcesRecord(kav.gen, {0xDA, 0x1234}),
         MOS_RC__TGT_DEVICE_NOT_FOUND},
    };
    for (const RecCase &c : recs) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(kav.Code(c.type, c.rec), c.code);
    }
    EXPECT_EQ(Query().cacheIds, before.cacheIds);
    EXPECT_EQ(Query().sourceIds, before.sourceIds);
    EXPECT_TRUE(drv->Commands().empty());

    // Devices that cannot be prepared: the failing one follows those before it.
    struct DevCase {
        const char *pName;
        std::vector<M::FcacheDev> devs;
        UINT32 err;
    };
    const DevCase devCases[] = {
        {"device under two paths", {{0xC1, c1}, {0xC7, twin1}}, kCardIo},
        {"path without a device number", {{0xC8, noNumber}}, kDoesNotExist},
    };
    for (const DevCase &c : devCases) {
        SCOPED_TRACE(c.pName);
        M::FcacheConf conf;
        conf.devs = c.devs;
        const SetConfResult r = SetConf(conf);
        ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        EXPECT_EQ(r.globalErr, 0u);
        ASSERT_EQ(r.devs.size(), c.devs.size());
        EXPECT_EQ(r.devs.back().devId, c.devs.back().devId);
        EXPECT_EQ(r.devs.back().err, c.err);
        for (size_t i = 0; i + 1 < c.devs.size(); i++) {
            EXPECT_EQ(r.devs[i].err, 0u);
        }
    }
    // The device this request created is gone again: its header is zeroed.
    EXPECT_EQ(HeaderBlock(c1), std::vector<UINT8>(1024, 0));

    // Enabling refused: the code's bit in the reply, the cache stays off.
    struct EnableCase {
        const char *pName;
        std::function<void()> setUp;
        UINT32 err;
    };
    const EnableCase enables[] = {
        {"driver of another version", [&] { drv->SetVersion(2); }, kApiVersion},
        {"earlier source that will not stop",
         [&] {
             drv->SetVersion(1);
             drv->StartWith({}, {{0x779, "/dev/old", 0}}, 6);
             drv->Refuse(D::STOP_SOURCE);
         },
         kCardIo},
        {"no control device", [&] { drv->SetControlDevice(false); }, kDriverPath},
    };
    for (const EnableCase &c : enables) {
        SCOPED_TRACE(c.pName);
        c.setUp();
        M::FcacheConf conf;
        conf.devs = {{0xC1, c1}};
        const SetConfResult r = SetConf(conf);
        ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        EXPECT_EQ(r.globalErr, c.err);
        ASSERT_EQ(r.devs.size(), 1u);
        EXPECT_EQ(r.devs[0].err, 0u);
        EXPECT_TRUE(drv->WaitFor([&] { return drv->OpenControls() == 0; }, 3000));
        EXPECT_EQ(HeaderBlock(c1), std::vector<UINT8>(1024, 0));
    }
    EXPECT_EQ(drv->Count(D::START_CACHE), 0u);
}

TEST_F(KavFcacheTest, HandleFileWithoutANumberFailsTheEnable)
{
    ASSERT_NO_FATAL_FAILURE(Start("ab\n"));
    const std::string c1 = Device("kfh", kCacheBytes, 0x8F7);
    M::FcacheConf conf;
    conf.devs = {{0xCE, c1}};
    const SetConfResult r = SetConf(conf);
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.globalErr, kCardIo); // MOS_RC__ERROR's bit
    EXPECT_EQ(drv->OpenControls(), 0);
    EXPECT_TRUE(drv->Commands().empty());
}

TEST_F(KavFcacheTest, KnownCacheDeviceUnderAnotherNumberIsInUse)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string c1 = Device("kfk", kCacheBytes, 0x8F1);
    M::FcacheConf conf;
    conf.devs = {{0xCA, c1}};
    EXPECT_EQ(SetConf(conf).globalErr, 0u);
    ASSERT_TRUE(drv->WaitCount(D::START_CACHE, 1, kPassLimitMs));
    ASSERT_TRUE(WaitSettled());
    // The same path now resolves to another device number.
    drv->SetDevice(c1, 0x8F2, kCacheBytes);
    const SetConfResult r = SetConf(conf);
    ASSERT_EQ(r.devs.size(), 1u);
    EXPECT_EQ(r.devs[0].err, kInUse);
    // The device that was there before the request stays, with its header.
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xCA));
}

TEST_F(KavFcacheTest, OldFormAnswersWithItsCode)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string c1 = Device("kfo1", kCacheBytes, 0x8F5);
    const std::string gone = Device("kfo2", kCacheBytes, 0);
    M::FcacheConf conf;
    conf.devs = {{0xCB, c1}};
    KavManagerReply r = kav.Cmd(M::FCACHE_SET_CONF_2_013, M::FcacheV2013Record(kav.gen, conf));
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(r.body.size(), 708u);
    EXPECT_EQ(D::U32(r.body, 0), 1u);
    EXPECT_EQ(D::U64(r.body, 4), 0xCBu);
    EXPECT_EQ(D::Str(r.body, 196, 64), c1);
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xCB));
    // A device without a number fails the request with its code and no body.
    conf.devs = {{0xCB, c1}, {0xCC, gone}};
    r = kav.Cmd(M::FCACHE_SET_CONF_2_013, M::FcacheV2013Record(kav.gen, conf));
    EXPECT_EQ(r.code, (UINT32)MOS_RC__FCACHE_DEV_NOT_FOUND);
    EXPECT_TRUE(r.body.empty());
    // The device named before stays registered and ours.
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xCB));
}

// The control object keeps 128 source entries; an entry of a source that
// left the target list is freed only by the monitor once the configuration
// is settled. Requests that would need a 129th entry before then are
// answered NO_RESOURCES and leave the target list as it was. Device I/O is
// simulated: 129 data devices come and go without files.
TEST_F(KavFcacheTest, SourceEntriesRunOutBeforeTheMonitorFreesThem)
{
    kav.conf = "tgt_dev__io_enabled 0\ntgt_dev__io_enabled_md 0\ntgt_dev__sim_dev_size_in_gb 100\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    auto addRound = [&](UINT64 first, UINT32 n) {
        std::vector<UINT64> ids;
        for (UINT32 i = 0; i < n; i++) {
            AddData({{first + i, "/dev/kfsim" + std::to_string(first + i)}});
            ids.push_back(first + i);
        }
        return ids;
    };
    for (UINT64 first : {0x1000, 0x2000}) {
        SCOPED_TRACE(first);
        const std::vector<UINT64> ids = addRound(first, 64);
        EXPECT_EQ(kav.Code(M::FCACHE_DEV_USE_UPDATE, M::FcacheSourcesRecord(kav.gen, ids)),
                  (UINT32)MOS_RC__SUCCESS);
        for (UINT64 id : ids) {
            ASSERT_EQ(kav.Code(TGT_MSG_TYPE__REM_DEV, M::IdGenRecord(id, kav.gen)), (UINT32)MOS_RC__SUCCESS);
        }
    }
    const std::vector<UINT64> last = addRound(0x3000, 1);
    EXPECT_EQ(kav.Code(M::FCACHE_DEV_USE_UPDATE, M::FcacheSourcesRecord(kav.gen, last)),
              (UINT32)MOS_RC__NO_RESOURCES);

    // A pass of the monitor (woken by a configuration whose enabling fails)
    // settles the configuration and frees the entries of removed sources.
    const std::string c1 = Device("kfsc", kCacheBytes, 0x8F9);
    drv->SetControlDevice(false);
    M::FcacheConf conf;
    conf.devs = {{0xCD, c1}};
    EXPECT_EQ(SetConf(conf).globalErr, kDriverPath);
    M::FcacheQueryRes q = {};
    ASSERT_TRUE(WaitSettled(&q));
    EXPECT_TRUE(q.sourceIds.empty());
    EXPECT_EQ(kav.Code(M::FCACHE_DEV_USE_UPDATE, M::FcacheSourcesRecord(kav.gen, last)), (UINT32)MOS_RC__SUCCESS);
}

// A clean-up removes the data devices and with them their sources; the
// flash-cache pool and its devices are the cache configuration's, which the
// clean-up leaves alone.
TEST_F(KavFcacheTest, CleanUpStopsTheSourcesAndKeepsThePool)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string src = Device("kfcu", kDataBytes, 0x831);
    const std::string c1 = Device("kfcuc", kCacheBytes, 0x8D1);
    M::Dev d = {0xF1, src};
    d.bUseFcache = true;
    AddData({d});
    M::FcacheConf conf;
    conf.devs = {{0xC1, c1}};
    ASSERT_EQ(SetConf(conf).code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(drv->WaitCount(D::START_SOURCE, 1, kPassLimitMs));

    ASSERT_EQ(kav.Code(TGT_MSG_TYPE__CLEAN_UP, {0, 0}), (UINT32)MOS_RC__SUCCESS);
    ASSERT_TRUE(drv->WaitCount(D::STOP_SOURCE, 1, kPassLimitMs));
    EXPECT_EQ(D::U64(drv->Commands(D::STOP_SOURCE)[0].rec, 264), 0x831u);
    EXPECT_TRUE(drv->Sources().empty());
    ASSERT_TRUE(WaitPasses(1));
    EXPECT_TRUE(drv->PoolRunning());
    EXPECT_EQ(drv->Count(D::STOP_CACHE), 0u);
    EXPECT_EQ(HeaderBlock(c1), OurHeader(0xC1));
    EXPECT_TRUE(drv->Malformed().empty());
}

} // namespace
