// Client I/O through a mirror pair whose primary (A) serves the volume from
// its RAM read cache: reads after writes, overwrites, zero writes, trims and
// test-and-sets return what was last written, never what the cache kept from
// before; repeated reads are answered from the cache; which I/O bypasses the
// cache follows the volume's, the device's and the cache's own settings; and
// strict-verify I/O is dumped as the dump policy asks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cont/cont_cmd_query.h"
#include "cont/cont_rud.h"
#include "rcache/rcache.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_client.h"
#include "tgt/cont/kav_pair.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
constexpr uint32_t kToothLbs = 2048;
constexpr uint32_t kPeerGroup = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
// The smallest cache the server makes.
constexpr UINT32 kCacheMb = 128;

class KavPairCacheTest : public testing::Test {
protected:
    void TearDown() override
    {
        client.Close();
        partner.Close();
        pair.a.Kill();
        pair.b.Kill();
    }
    // The pair up with A's configuration lines conf; with bCache, A's cache
    // has memory and the volume, the device and its writes use it.
    void StartPair(const std::string &conf, bool bCache, const std::string &confB = "")
    {
        pair.a.conf = conf;
        pair.b.conf = confB;
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(client.Open(pair.a.port, 0x7201));
        // A data client's version is taken from its keep-alives, not from
        // its connection request: without one it is served as 1.32.0.
        ASSERT_TRUE(client.Socket().Send(rawnet::keepAlive(0x01280000u, 0x5150, 0x7201u | 1u)));
        ASSERT_TRUE(partner.Open(pair.b.port, 0x7202, 0x01280000u, NET_OWNER_TYPE__TGT));
        if (!bCache) {
            return;
        }
        // The registration left the cache off.
        ASSERT_EQ(env_G->manager.CacheSize(pair.a.hCon, pair.a.gen, kCacheMb).code, (UINT32)MOS_RC__SUCCESS);
        ASSERT_EQ(env_G->manager.CacheEnable(pair.a.hCon, pair.a.gen, true).code, (UINT32)MOS_RC__SUCCESS);
        ASSERT_NO_FATAL_FAILURE(SetCache(true, true, true));
        ASSERT_TRUE(WaitCacheMemory());
        ASSERT_TRUE(WaitCacheUsable());
    }
    // The volume's, the device's and the device's writes' use of A's cache.
    void SetCache(bool bVol, bool bDev, bool bWrites)
    {
        M::Vol vol = {KavPair::kVol, KavPair::kTree, 1, (UINT32)KavPair::kTree};
        vol.bUseCache = bVol ? 1 : 0;
        ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__UPDATE_VOL, M::UpdateVolRecord(pair.a.gen, {vol})), (UINT32)MOS_RC__SUCCESS);
        ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_USE,
                              M::DevIdValueRecord(pair.a.gen, bDev ? 1 : 0, {KavPair::kDevA})),
                  (UINT32)MOS_RC__SUCCESS);
        ASSERT_EQ(pair.a.Code(TGT_MSG_TYPE__UPDATE_DEV_RAMCACHE_WRITE_MODE,
                              M::DevIdValueRecord(pair.a.gen, bWrites ? TGT_CACHE_HANDLING_MODE__CACHED
                                                                      : TGT_CACHE_HANDLING_MODE__PASSTHROUGH,
                                                  {KavPair::kDevA})),
                  (UINT32)MOS_RC__SUCCESS);
    }
    // A reported its cache memory made.
    bool WaitCacheMemory()
    {
        for (int waited = 0; waited < 30000; waited += 50) {
            for (const M::CacheStateReport &r : env_G->manager.CacheStates()) {
                if (r.tgtId == KavPair::kTgtA && r.state == TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The cache's memory state is reported before its last change of state
    // has settled: I/O of comb 2 runs until one made a cache entry.
    bool WaitCacheUsable()
    {
        KavClientIo io = Io(0, 8);
        io.combId = KavPair::CombIdOf(2);
        const UINT32 before = EntriesMade();
        for (int waited = 0; waited < 10000; waited += 50) {
            if (client.Write(io, KavClient::Pattern(io.combId, 0, 8, 1)).code != MOS_RC__SUCCESS ||
                client.Read(io).code != MOS_RC__SUCCESS) {
                return false;
            }
            if (EntriesMade() > before) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A's device checks guards. The device comes into service in the
    // background after its ADD_DEV, and the command passes over a device
    // not in service yet: it is sent until the device took it.
    bool EnableChecksums()
    {
        for (int tries = 0; tries < 40; tries++) {
            if (pair.a.Code(TGT_MSG_TYPE__UPDATE_DEV_CHECKSUM,
                            M::DevIdValueRecord(pair.a.gen, 1, {KavPair::kDevA})) != MOS_RC__SUCCESS) {
                return false;
            }
            if (pair.a.WaitLogged("devId da1: set NonPersistent T10 DIF to enabled", 250)) {
                return true;
            }
        }
        return false;
    }
    // A's cache counters as the manager reads them.
    RudTgtRsp_RAMCacheCounters CacheCounters()
    {
        RudTgtRsp_RAMCacheCounters c = {};
        const KavManagerReply r = pair.a.Cmd(M::GET_TGT_COUNTERS, {});
        EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        EXPECT_GE(r.body.size(), sizeof(c));
        if (r.body.size() >= sizeof(c)) {
            memcpy(&c, r.body.data(), sizeof(c));
        }
        return c;
    }
    // Every reply has left: no cache block is referenced and every primary
    // I/O buffer is back in its pool. Both go back once a reply's send has
    // completed, which on a loaded machine can come well after the client
    // read the reply: what is still held after the bound was not given back.
    void ExpectNothingHeld()
    {
        constexpr int kGiveBackLimitMs = 10000;
        auto passes = [&](const std::vector<UINT8> &test) {
            return kavTest_WaitFor(
                [&] { return pair.a.Code(TGT_MSG_TYPE__SELF_TEST, test) == (UINT32)MOS_RC__SUCCESS; },
                kGiveBackLimitMs);
        };
        EXPECT_TRUE(passes(kavManager_SelfTestRecord(TGT_SELF_TEST_CMD__RCACHE,
                                                     TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO)))
            << "a cache block is still referenced";
        EXPECT_TRUE(passes(kavManager_SelfTestRecord(TGT_SELF_TEST_CMD__MEM_POOL_STATE, CONT_CMD_QUERY__POOL_PRIMARY, 0)))
            << "a primary I/O buffer was not given back";
    }
    // Entries ever made in A's cache.
    UINT32 EntriesMade()
    {
        const RudTgtRsp_RAMCacheCounters c = CacheCounters();
        UINT32 n = 0;
        for (UINT32 v : c.totalEntryCount) {
            n += v;
        }
        return n;
    }

    static KavClientIo Io(uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t flags = 0)
    {
        return KavPair::ClientIo(1, offsetInComb, sizeInLbs, flags);
    }
    static std::vector<uint8_t> Pattern(uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t seed)
    {
        return KavClient::Pattern(KavPair::CombIdOf(1), offsetInComb, sizeInLbs, seed);
    }

    // What each LB of comb 1 should hold (seed of its pattern, 0: zeros).
    void Record(uint32_t offsetInComb, uint32_t sizeInLbs, uint32_t seed)
    {
        if (model_.size() < offsetInComb + sizeInLbs) {
            model_.resize(offsetInComb + sizeInLbs, 0);
        }
        for (uint32_t lb = 0; lb < sizeInLbs; lb++) {
            model_[offsetInComb + lb] = seed;
        }
    }
    std::vector<uint8_t> Expected(uint32_t offsetInComb, uint32_t sizeInLbs) const
    {
        std::vector<uint8_t> d((size_t)sizeInLbs * KAV_CLIENT__LB, 0);
        for (uint32_t lb = 0; lb < sizeInLbs; lb++) {
            const uint32_t at = offsetInComb + lb;
            if (at < model_.size() && model_[at] != 0) {
                const std::vector<uint8_t> p = Pattern(at, 1, model_[at]);
                std::copy(p.begin(), p.end(), d.begin() + (size_t)lb * KAV_CLIENT__LB);
            }
        }
        return d;
    }
    // The range read from A twice (the second time from what the first
    // left in the cache) and from B's copy, each against the model.
    void CheckRange(uint32_t offsetInComb, uint32_t sizeInLbs, const std::string &what)
    {
        SCOPED_TRACE(what + ": " + std::to_string(sizeInLbs) + " LB at " + std::to_string(offsetInComb));
        const std::vector<uint8_t> want = Expected(offsetInComb, sizeInLbs);
        for (int pass = 0; pass < 2; pass++) {
            const KavClientReply r = client.Read(Io(offsetInComb, sizeInLbs));
            ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS) << "pass " << pass;
            EXPECT_EQ(FirstDifferentLb(r.payload, want), -1) << "on A, pass " << pass;
        }
        const KavClientReply rb = partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup,
                                               KavClient::ReadSecRecord(KavPair::CombIdOf(1), offsetInComb, sizeInLbs,
                                                                        1, (uint32_t)KavPair::kTree, 1, 0));
        ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_EQ(FirstDifferentLb(rb.payload, want), -1) << "on B";
    }
    // The first LB where got is not want; -2 when their sizes differ.
    static int FirstDifferentLb(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
    {
        if (got.size() != want.size()) {
            return -2;
        }
        const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
        return diff.first == got.end() ? -1 : (int)((diff.first - got.begin()) / KAV_CLIENT__LB);
    }
    // The names of A's dump files of this run that carry part.
    std::vector<std::string> DumpFiles(const std::string &part)
    {
        std::vector<std::string> out;
        DIR *pDir = opendir(pair.a.logDir.c_str());
        if (pDir == nullptr) {
            return out;
        }
        for (dirent *pEnt = readdir(pDir); pEnt != nullptr; pEnt = readdir(pDir)) {
            const std::string name = pEnt->d_name;
            if (name.rfind("dump.pid-", 0) == 0 && name.find("." + part + ".log") != std::string::npos) {
                out.push_back(name);
            }
        }
        closedir(pDir);
        return out;
    }

    KavPair pair{env_G, "kpcache"};
    KavClient client;  // the owner data client, on A
    KavClient partner; // as A, a data server, to B
    std::vector<uint32_t> model_;
};

TEST_F(KavPairCacheTest, ReadsReturnTheLastWriteThroughEveryChangeOfACachedRange)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", true));
    const uint32_t t0 = 0;            // first tooth of comb 1
    const uint32_t t1 = kToothLbs;    // the next one
    const UINT32 entriesAtStart = EntriesMade();
    // A cached write, then reads of it, whole and in unaligned parts.
    ASSERT_EQ(client.Write(Io(t0, 64), Pattern(t0, 64, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    Record(t0, 64, 1);
    CheckRange(t0, 64, "cached write");
    CheckRange(t0 + 3, 8, "unaligned part");
    CheckRange(t0 + 61, 3, "tail");
    EXPECT_GT(EntriesMade(), entriesAtStart) << "nothing went through the cache";
    const struct {
        const char *pWhat;
        uint32_t offset;
        uint32_t size;
        uint32_t seed; // 0: a zero write
    } steps[] = {
        {"aligned overwrite", t0 + 16, 8, 2},
        {"unaligned overwrite (not cached)", t0 + 21, 8, 3},
        {"overwrite of odd size", t0 + 40, 5, 4},
        {"zero write", t0 + 32, 16, 0},
        {"overwrite above the cache's largest I/O", t0, 512, 5},
        {"aligned overwrite after it", t0 + 8, 8, 6},
    };
    for (const auto &s : steps) {
        const KavClientReply w = s.seed != 0 ? client.Write(Io(s.offset, s.size), Pattern(s.offset, s.size, s.seed))
                                             : client.WriteZero(Io(s.offset, s.size));
        ASSERT_EQ(w.code, (uint32_t)MOS_RC__SUCCESS) << s.pWhat;
        Record(s.offset, s.size, s.seed);
        CheckRange(t0, 64, s.pWhat);
        CheckRange(s.offset, s.size, s.pWhat);
    }
    // A trimmed tooth reads as absent, and new data in it is read, not
    // what the cache held of the trimmed version.
    ASSERT_EQ(client.Write(Io(t1, 128), Pattern(t1, 128, 9)).code, (uint32_t)MOS_RC__SUCCESS);
    Record(t1, 128, 9);
    CheckRange(t1, 128, "before the trim");
    const KavClientReply trim = client.Trim(Io(t1, 0));
    ASSERT_EQ(trim.code, (uint32_t)MOS_RC__SUCCESS);
    for (int pass = 0; pass < 2; pass++) {
        EXPECT_EQ(client.Read(Io(t1, 128)).code, (uint32_t)MOS_RC__IO_ZERO_BUF) << "pass " << pass;
    }
    // Written back at an unaligned offset, which the cache lets pass by: the
    // data must come from the device, not from pages the cache kept.
    ASSERT_EQ(client.Write(Io(t1 + 4, 124), Pattern(t1 + 4, 124, 10)).code, (uint32_t)MOS_RC__SUCCESS);
    Record(t1 + 4, 124, 10);
    CheckRange(t1 + 4, 124, "after the trim");
    ExpectNothingHeld();
}

TEST_F(KavPairCacheTest, RepeatedReadsAreAnsweredFromTheCache)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", true));
    ASSERT_NO_FATAL_FAILURE(SetCache(true, true, false)); // writes pass by: the first read fills the cache
    ASSERT_EQ(client.Write(Io(0, 32), Pattern(0, 32, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    const UINT32 before = EntriesMade();
    // The device's windows close every few seconds; reads go on until one
    // closed with hits in it.
    UINT32 hits = 0;
    UINT32 fromDev = 0;
    for (int waited = 0; waited < 20000 && hits == 0; waited += 100) {
        for (int i = 0; i < 20; i++) {
            const KavClientReply r = client.Read(Io(8, 16));
            ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
            ASSERT_EQ(KavClient::FirstWrongLb(r.payload, KavPair::CombIdOf(1), 8, 1), -1);
        }
        const KavManagerReply bwc = pair.a.Cmd(M::GET_TGT_DEV_IO_BWC, {});
        ASSERT_EQ(bwc.code, (UINT32)MOS_RC__SUCCESS);
        std::vector<M::DevIoBwc> io;
        ASSERT_TRUE(M::DecodeDevIoBwc(bwc.body, &io));
        ASSERT_EQ(io.size(), 1u);
        fromDev = io[0].windows[2].num;
        hits = io[0].windows[3].num;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(hits, 0u) << "no read of the range came from the cache";
    // One read of the range missed and filled the cache; the rest hit it.
    EXPECT_LT(fromDev, hits);
    EXPECT_EQ(EntriesMade(), before + 1);
}

TEST_F(KavPairCacheTest, WhichIoBypassesTheCacheFollowsItsRules)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", true));
    enum Op { READ, WRITE };
    const struct {
        const char *pWhat;
        bool bVol, bDev, bWrites;
        Op op;
        uint32_t offsetInTooth;
        uint32_t sizeInLbs;
        bool bCached;
        UINT32 largeSkips, unalignedSkips; // counted by the cache's own rule
    } rows[] = {
        {"aligned read", true, true, false, READ, 0, 8, true, 0, 0},
        {"unaligned read within its pages", true, true, false, READ, 3, 250, true, 0, 0},
        {"read above 256 LB", true, true, false, READ, 0, 264, false, 1, 0},
        {"unaligned read over 256 LB of pages", true, true, false, READ, 4, 256, false, 1, 0},
        {"read of a volume that does not use the cache", false, true, true, READ, 0, 8, false, 0, 0},
        {"cached write", true, true, true, WRITE, 0, 8, true, 0, 0},
        {"write of a device whose writes pass by", true, true, false, WRITE, 0, 8, false, 0, 0},
        {"write of unaligned size", true, true, true, WRITE, 0, 12, false, 0, 1},
        {"write at an unaligned offset", true, true, true, WRITE, 4, 8, false, 0, 1},
        {"write above 256 LB", true, true, true, WRITE, 0, 512, false, 1, 0},
        {"write of a volume that does not use the cache", false, true, true, WRITE, 0, 8, false, 0, 0},
        // Last: a device that stops using the cache gives up its memory.
        {"read of a device that does not use the cache", true, false, true, READ, 0, 8, false, 0, 0},
    };
    uint32_t tooth = 4;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.pWhat);
        const uint32_t offset = tooth++ * kToothLbs + row.offsetInTooth;
        // The data comes in before the row's settings, with writes passing
        // by, so that only the row's I/O can fill the cache.
        ASSERT_NO_FATAL_FAILURE(SetCache(true, true, false));
        ASSERT_EQ(client.Write(Io(offset, row.sizeInLbs), Pattern(offset, row.sizeInLbs, 1)).code,
                  (uint32_t)MOS_RC__SUCCESS);
        ASSERT_NO_FATAL_FAILURE(SetCache(row.bVol, row.bDev, row.bWrites));
        const RudTgtRsp_RAMCacheCounters before = CacheCounters();
        const UINT32 entriesBefore = EntriesMade();
        const uint32_t seed = row.op == WRITE ? 2 : 1;
        if (row.op == WRITE) {
            ASSERT_EQ(client.Write(Io(offset, row.sizeInLbs), Pattern(offset, row.sizeInLbs, seed)).code,
                      (uint32_t)MOS_RC__SUCCESS);
        } else {
            const KavClientReply r = client.Read(Io(offset, row.sizeInLbs));
            ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
            EXPECT_EQ(KavClient::FirstWrongLb(r.payload, KavPair::CombIdOf(1), offset, seed), -1);
        }
        const RudTgtRsp_RAMCacheCounters after = CacheCounters();
        EXPECT_EQ(EntriesMade() > entriesBefore, row.bCached);
        EXPECT_EQ(after.skipCountLargeIo - before.skipCountLargeIo, row.largeSkips);
        EXPECT_EQ(after.skipCountUnaligned4kbIo - before.skipCountUnaligned4kbIo, row.unalignedSkips);
        // Whatever the path, the range reads back as last written.
        const KavClientReply r = client.Read(Io(offset, row.sizeInLbs));
        ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
        EXPECT_EQ(KavClient::FirstWrongLb(r.payload, KavPair::CombIdOf(1), offset, seed), -1);
        ExpectNothingHeld();
    }
}

// The manager's I/O limit (MB/s of ADD_RUD, here 1 MB/s) holds client
// reads and writes back: each is charged once it is done, so moving 4 MB
// takes seconds even with the limiter's burst.
TEST_F(KavPairCacheTest, ClientIoIsChargedToTheIoLimiter)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", false));
    RudTgtReq_AddRUD req;
    std::vector<UINT8> rec = kavManager_AddRudRecord(0xa1, pair.a.tgtId, pair.a.gen, true);
    memcpy(&req, rec.data(), sizeof(req));
    req.ioLimitInMBs = 1;
    memcpy(rec.data(), &req, sizeof(req));
    const KavManagerReply r = env_G->manager.Command(pair.a.hCon, TGT_MSG_TYPE__ADD_RUD, rec, 0, 20,
                                                     MOS_TIMER_QUEUE_ID__1MIN);
    ASSERT_TRUE(r.code == MOS_RC__SUCCESS || r.code == MOS_RC__ALREADY_EXISTS) << r.code;
    const uint32_t ioLbs = 512; // 256 KiB
    const uint32_t count = 16;  // 4 MiB each way
    for (const bool bWrite : {true, false}) {
        SCOPED_TRACE(bWrite ? "writes" : "reads");
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t offset = (i % 4) * ioLbs;
            const KavClientReply rep = bWrite ? client.Write(Io(offset, ioLbs), Pattern(offset, ioLbs, 1))
                                              : client.Read(Io(offset, ioLbs));
            ASSERT_EQ(rep.code, (uint32_t)MOS_RC__SUCCESS) << i;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, 2.0);
    }
}

// A scan fix (a copy write of reason SCAN) on the secondary first prints
// what the secondary held of the range to its compare file, then replaces it.
TEST_F(KavPairCacheTest, AScanFixPrintsTheSecondarysDataBeforeReplacingIt)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", false, "tgt_print_compare_error_data 1\n"));
    const uint32_t offset = kToothLbs;
    ASSERT_EQ(client.Write(Io(offset, kToothLbs), Pattern(offset, kToothLbs, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    const std::vector<uint8_t> fix = Pattern(offset, kToothLbs, 2);
    std::vector<uint8_t> payload =
        KavClient::WriteSecRecord(KavPair::CombIdOf(1), offset, kToothLbs, 1, COPY_TYPE__SCAN,
                                  (uint32_t)KavPair::kTree, 1, TGT_IO_WR__T10DIF_ATTACHED);
    payload.insert(payload.end(), fix.begin(), fix.end());
    const std::vector<uint8_t> guards = KavClient::Guards(fix);
    payload.insert(payload.end(), guards.begin(), guards.end());
    ASSERT_EQ(partner.Call(TGT_MSG_TYPE__IO_WRITE_SEC_COPY, CONT_NET__RECV_GROUP__TGT_IO_COPY, payload).code,
              (uint32_t)MOS_RC__SUCCESS);
    char name[96];
    snprintf(name, sizeof(name), "compare_%lx_%u_sec.log", (unsigned long)KavPair::CombIdOf(1), offset);
    const std::string printed = kavTest_ReadFile(pair.b.logDir + "/" + name);
    ASSERT_EQ(printed.size(), (size_t)kToothLbs * KAV_CLIENT__LB) << name;
    EXPECT_EQ(KavClient::FirstWrongLb(std::vector<uint8_t>(printed.begin(), printed.end()), KavPair::CombIdOf(1),
                                      offset, 1),
              -1);
    const KavClientReply rb = partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup,
                                           KavClient::ReadSecRecord(KavPair::CombIdOf(1), offset, kToothLbs, 1,
                                                                    (uint32_t)KavPair::kTree, 1, 0));
    ASSERT_EQ(rb.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(KavClient::FirstWrongLb(rb.payload, KavPair::CombIdOf(1), offset, 2), -1);
}

// A partner's data-path message may come as a notification: it is handled
// as its request would be, and nothing is answered. Here a secondary trim
// sent as a notification takes B's copy of the tooth away.
TEST_F(KavPairCacheTest, APartnersNotificationIsHandledNotDropped)
{
    ASSERT_NO_FATAL_FAILURE(StartPair("", false));
    const uint32_t offset = 3 * kToothLbs;
    ASSERT_EQ(client.Write(Io(offset, 64), Pattern(offset, 64, 1)).code, (uint32_t)MOS_RC__SUCCESS);
    const std::vector<uint8_t> readSec =
        KavClient::ReadSecRecord(KavPair::CombIdOf(1), offset, 64, 1, (uint32_t)KavPair::kTree, 1, 0);
    ASSERT_EQ(partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup, readSec).code, (uint32_t)MOS_RC__SUCCESS);
    constexpr uint32_t kNotif = 0x100;
    ASSERT_TRUE(partner.Socket().Send(rawnet::dataFrame(
        kNotif, TGT_MSG_TYPE__TRIM_SEC, kPeerGroup, 0x7777,
        KavClient::TrimSecRecord(KavPair::CombIdOf(1), offset, 1, (uint32_t)KavPair::kTree, 1), true)));
    uint32_t code = MOS_RC__SUCCESS;
    for (int waited = 0; waited < 5000 && code == MOS_RC__SUCCESS; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        code = partner.Call(TGT_MSG_TYPE__IO_READ_SEC, kPeerGroup, readSec).code;
    }
    EXPECT_EQ(code, (uint32_t)MOS_RC__IO_ZERO_BUF);
    // A's copy stays: only B was told.
    const KavClientReply ra = client.Read(Io(offset, 64));
    ASSERT_EQ(ra.code, (uint32_t)MOS_RC__SUCCESS);
    EXPECT_EQ(KavClient::FirstWrongLb(ra.payload, KavPair::CombIdOf(1), offset, 1), -1);
}

// One policy and one strict-verify write: the write's code and the dumps
// of it and of two strict reads of the range that follow.
struct KavDumpRow {
    UINT32 policy;
    bool bBadGuards;
    UINT32 writeCode;
    size_t writeDumps;
    size_t readDumps;
};

class KavPairDumpTest : public KavPairCacheTest, public testing::WithParamInterface<KavDumpRow> {};

TEST_P(KavPairDumpTest, StrictVerifyIoIsDumpedAsThePolicyAsks)
{
    const KavDumpRow &row = GetParam();
    // With the cache on, the strict reads are answered from its slices.
    ASSERT_NO_FATAL_FAILURE(StartPair("t10dif_strict_verify_failure_dump_data " + std::to_string(row.policy) + "\n", row.policy == 2));
    ASSERT_TRUE(EnableChecksums());
    const uint32_t flags = TGT_IO_WR__T10DIF_ATTACHED | TGT_IO_WR__T10DIF_STRICT_VERIFY;
    std::vector<uint8_t> payload = KavClient::WritePayload(Io(16, 8, flags), Pattern(16, 8, 1));
    if (row.bBadGuards) {
        payload.back() ^= 0x5a;
    }
    EXPECT_EQ(client.Call(TGT_MSG_TYPE__IO_WRITE_PRI, CONT_NET__RECV_GROUP__INI_IO, payload).code, row.writeCode);
    if (row.bBadGuards) {
        ASSERT_EQ(client.Write(Io(16, 8, TGT_IO_WR__T10DIF_ATTACHED), Pattern(16, 8, 1)).code,
                  (uint32_t)MOS_RC__SUCCESS);
    }
    for (int pass = 0; pass < 2; pass++) {
        const KavClientReply r = client.Read(Io(16, 8, TGT_IO_RD__T10DIF_STRICT_VERIFY));
        ASSERT_EQ(r.code, (uint32_t)MOS_RC__SUCCESS);
        ASSERT_EQ(r.payload.size(), 8u * (KAV_CLIENT__LB + 2));
        const std::vector<uint8_t> data(r.payload.begin(), r.payload.begin() + 8 * KAV_CLIENT__LB);
        EXPECT_EQ(KavClient::FirstWrongLb(data, KavPair::CombIdOf(1), 16, 1), -1);
        EXPECT_EQ(std::vector<uint8_t>(r.payload.begin() + 8 * KAV_CLIENT__LB, r.payload.end()),
                  KavClient::Guards(data));
    }
    const std::vector<std::string> writes = DumpFiles("ioh-strict-verify-write-io");
    const std::vector<std::string> reads = DumpFiles("ioh-strict-verify-read-io");
    EXPECT_EQ(writes.size(), row.writeDumps);
    EXPECT_EQ(reads.size(), row.readDumps);
    std::vector<std::string> all = writes;
    all.insert(all.end(), reads.begin(), reads.end());
    for (const std::string &name : all) {
        const std::string path = pair.a.logDir + "/" + name;
        struct stat st = {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(name.rfind("dump.pid-" + std::to_string(pair.a.proc.pid) + ".", 0), 0u) << name;
        const std::string text = kavTest_ReadFile(path);
        EXPECT_NE(text.find("  offsetInComb=16\r\n"), std::string::npos) << name;
        EXPECT_NE(text.find("  sizeInLbs=8\r\n"), std::string::npos) << name;
        EXPECT_NE(text.find("Block#7\r\n"), std::string::npos) << name;
    }
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Policies, KavPairDumpTest,
                         testing::Values(KavDumpRow{0, true, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED, 0, 0},
                                         KavDumpRow{1, false, MOS_RC__SUCCESS, 0, 0},
                                         KavDumpRow{1, true, MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED, 1, 0},
                                         KavDumpRow{2, false, MOS_RC__SUCCESS, 1, 2}),
                         [](const testing::TestParamInfo<KavDumpRow> &info) {
                             return "Policy" + std::to_string(info.param.policy) +
                                    (info.param.bBadGuards ? "BadGuards" : "GoodGuards");
                         });

} // namespace
