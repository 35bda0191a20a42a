// A registered kav's device statistics and disk tests on device files: reply
// sizes of an empty server, records per device in list order, windows fed by
// a new device's zeroing writes, the refusals while bandwidth counting is
// off, and the disk test's results, its exclusion of a second test, its
// sequence of two tests, its synchronous form and the requests it refuses;
// and a mirror pair's statistics after client I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_msg_types.h"
#include "support/file_env.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_pair.h"
#include "tgt/cont/kav_run.h"

namespace {

KAV_TEST_FILE_ENV(env_G, new KavManagerEnv());

typedef KavManager M;
constexpr UINT64 kDevA = 0xA1;
constexpr UINT64 kDevB = 0xB2;
constexpr UINT32 kReadSeq = 3;
constexpr UINT32 kReadRand = 4;

class KavDevStatTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Short windows, so that a window closes soon after a test's reads.
        kav.conf = "bwc_win_size_sec 2\n";
        ASSERT_TRUE(kav.StartAndRegister());
    }
    void TearDown() override { kav.Kill(); }
    void AddTwoDevices()
    {
        const std::string a = kav.DevFile("ksta");
        const std::string b = kav.DevFile("kstb");
        const KavManagerReply r =
            kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {{kDevA, a}, {kDevB, b}}));
        ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        std::vector<M::DevResult> res;
        ASSERT_TRUE(M::DecodeAddDev(r.body, &res));
        ASSERT_EQ(res.size(), 2u);
        ASSERT_EQ(res[0].specRc, (UINT32)MOS_RC__SUCCESS);
        ASSERT_EQ(res[1].specRc, (UINT32)MOS_RC__SUCCESS);
        pathA = a;
    }
    UINT32 StartTest(const std::vector<M::DevTest> &devIds, const std::vector<M::TestParams> &tests)
    {
        return kav.Code(M::START_DISK_TEST, M::DiskTestRecord(kav.gen, devIds, tests));
    }
    // Asks for results until the test has ended.
    std::vector<M::TestResult> Results(const std::vector<M::DevTest> &devIds)
    {
        KavManagerReply r;
        EXPECT_TRUE(kavTest_WaitFor(
            [&] {
                r = kav.Cmd(M::GET_DISK_TEST_RES, M::DiskTestResRecord(kav.gen, devIds));
                return r.code != MOS_RC__RETRY;
            },
            20000));
        EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        std::vector<M::TestResult> res;
        EXPECT_TRUE(M::DecodeTestResults(r.body, &res));
        return res;
    }
    // The slot of a device's results that carries testNum; null when none does.
    static const M::TestResult *Slot(const std::vector<M::TestResult> &res, size_t dev, UINT32 testNum, UINT32 pattern)
    {
        for (size_t i = 2 * dev; i < 2 * dev + 2 && i < res.size(); i++) {
            if (res[i].testNum == testNum && res[i].rc == MOS_RC__SUCCESS && res[i].pattern == pattern) {
                return &res[i];
            }
        }
        return nullptr;
    }

    KavRun kav{env_G, 0x3c, "kstat"};
    std::string pathA;
};

TEST_F(KavDevStatTest, EmptyServerRepliesCarryOnlyTheirHeaders)
{
    KavManagerReply r = kav.Cmd(M::GET_TGT_DEV_IO_BWC, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.body, (std::vector<UINT8>{0, 128, 1, 0, 0})); // 0 devices of 384 bytes
    r = kav.Cmd(M::GET_TGT_DEV_LATENCY_BWC, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.body, (std::vector<UINT8>{0, 164, 0, 0, 0}));
    r = kav.Cmd(M::GET_DEV_CAPACITY, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(r.body, (std::vector<UINT8>{0, 0, 0, 0, 32, 0, 0, 0}));
    r = kav.Cmd(M::GET_TGT_COUNTERS, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DevCounters> counters;
    EXPECT_TRUE(M::DecodeCounters(r.body, &counters));
    EXPECT_EQ(r.body.size(), 1540u);
}

// Devices are added in parallel: the list order is the order they were
// created in, the same in every reply.
TEST_F(KavDevStatTest, EveryDeviceGivesItsRecordInListOrder)
{
    AddTwoDevices();
    KavManagerReply r = kav.Cmd(M::GET_TGT_DEV_IO_BWC, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DevIoBwc> io;
    ASSERT_TRUE(M::DecodeDevIoBwc(r.body, &io));
    ASSERT_EQ(io.size(), 2u);
    const std::vector<UINT64> order = {io[0].devId, io[1].devId};
    EXPECT_TRUE((order == std::vector<UINT64>{kDevA, kDevB}) || (order == std::vector<UINT64>{kDevB, kDevA}));
    for (const M::DevIoBwc &d : io) {
        for (const M::Window &w : d.windows) {
            EXPECT_GE(w.seconds, 1u); // every window was read
        }
    }
    r = kav.Cmd(M::GET_DEV_CAPACITY, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    UINT32 filled = 0;
    std::vector<M::Capacity> caps;
    ASSERT_TRUE(M::DecodeCapacity(r.body, &filled, &caps));
    ASSERT_EQ(filled, 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(caps[i].devId, order[i]);
        EXPECT_EQ(caps[i].snapTeeth + caps[i].baseTeeth + caps[i].thinTeeth, 0u); // no comb holds a tooth
    }
    r = kav.Cmd(M::GET_TGT_COUNTERS, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DevCounters> counters;
    ASSERT_TRUE(M::DecodeCounters(r.body, &counters));
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[0].devId, order[0]);
    EXPECT_EQ(counters[1].devId, order[1]);
    r = kav.Cmd(M::GET_TGT_DEV_LATENCY_BWC, {});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::DevLatency> lat;
    ASSERT_TRUE(M::DecodeDevLatencies(r.body, &lat));
    ASSERT_EQ(lat.size(), 2u);
    EXPECT_EQ(lat[0].devId, order[0]);
    EXPECT_EQ(lat[1].devId, order[1]);
    EXPECT_EQ(lat[order[0] == kDevA ? 0 : 1].path, pathA);
    EXPECT_EQ(kav.Code(M::GET_DEV_LATENCY_BWC, {0x99, 0, 0, 0, 0, 0, 0, 0}), (UINT32)MOS_RC__NOT_FOUND);
}

// A new device's metadata area is zeroed in chunks of 2048 LB some seconds
// after its addition: a window of each device's file shows those writes,
// with their latencies, under the device's own id and path.
TEST_F(KavDevStatTest, FileWindowsShowEachDevicesOwnWrites)
{
    AddTwoDevices();
    bool seen[2] = {false, false};
    ASSERT_TRUE(kavTest_WaitFor(
        [&] {
            const KavManagerReply r = kav.Cmd(M::GET_TGT_DEV_LATENCY_BWC, {});
            std::vector<M::DevLatency> lat;
            if (r.code != MOS_RC__SUCCESS || !M::DecodeDevLatencies(r.body, &lat)) {
                return false;
            }
            for (const M::DevLatency &d : lat) {
                if (d.writeSize.max == 2048 && d.writeLatency.num == d.writeSize.num) {
                    seen[d.devId == kDevA ? 0 : 1] = true;
                }
            }
            return seen[0] && seen[1];
        },
        30000));
    const KavManagerReply r = kav.Cmd(M::GET_DEV_LATENCY_BWC, {(UINT8)kDevA, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    ASSERT_EQ(r.body.size(), 164u);
    UINT32 maxPathLen = 0;
    memcpy(&maxPathLen, r.body.data(), 4);
    EXPECT_EQ(maxPathLen, 64u);
    M::DevLatency one;
    M::DecodeLatencyOne(r.body.data(), &one);
    EXPECT_EQ(one.devId, kDevA);
    EXPECT_EQ(one.path, pathA);
    EXPECT_NE(one.sampleGrn, 0u);
}

TEST_F(KavDevStatTest, SecondTestWhileOneRunsIsRefusedAndResultsWait)
{
    AddTwoDevices();
    ASSERT_EQ(StartTest({{kDevA, 21}, {kDevB, 21}}, {{kReadRand, 64, 0, 3}}), (UINT32)MOS_RC__SUCCESS);
    EXPECT_EQ(StartTest({{kDevA, 22}}, {{kReadSeq, 64, 8, 0}}), (UINT32)MOS_RC__ALREADY_EXISTS);
    EXPECT_EQ(kav.Code(M::GET_DISK_TEST_RES, M::DiskTestResRecord(kav.gen, {{kDevA, 21}})), (UINT32)MOS_RC__RETRY);
    const std::vector<M::TestResult> res = Results({{kDevA, 21}, {kDevB, 21}, {0x77, 21}});
    ASSERT_EQ(res.size(), 6u);
    for (size_t dev = 0; dev < 2; dev++) {
        const M::TestResult *pRes = Slot(res, dev, 21, kReadRand);
        ASSERT_NE(pRes, nullptr) << dev;
        EXPECT_GT(pRes->numOfIos, 0u);
        EXPECT_EQ(pRes->totalLbs, 128ull * pRes->numOfIos);
        EXPECT_GE(pRes->millis, 3000u);
        // The other slot holds no result of this number.
        const M::TestResult &other = &res[2 * dev] == pRes ? res[2 * dev + 1] : res[2 * dev];
        EXPECT_EQ(other.rc, (UINT32)MOS_RC__NO_TEST);
        EXPECT_EQ(other.testNum, 21u);
    }
    EXPECT_EQ(res[4].devId, 0x77u);
    EXPECT_EQ(res[4].rc, (UINT32)MOS_RC__NO_DEVICES);
    EXPECT_EQ(res[5].rc, (UINT32)MOS_RC__NO_DEVICES);
    // The refused request left nothing: a result of number 22 nowhere.
    EXPECT_EQ(Slot(res, 0, 22, kReadSeq), nullptr);
}

TEST_F(KavDevStatTest, TwoTestsOfOneRequestRunOneAfterTheOther)
{
    AddTwoDevices();
    ASSERT_EQ(StartTest({{kDevA, 31}, {kDevB, 31}}, {{kReadSeq, 32, 4, 0}, {kReadRand, 16, 2, 0}}),
              (UINT32)MOS_RC__SUCCESS);
    const std::vector<M::TestResult> res = Results({{kDevA, 31}, {kDevB, 31}});
    for (size_t dev = 0; dev < 2; dev++) {
        const M::TestResult *pSeq = Slot(res, dev, 31, kReadSeq);
        const M::TestResult *pRand = Slot(res, dev, 31, kReadRand);
        ASSERT_NE(pSeq, nullptr) << dev;
        ASSERT_NE(pRand, nullptr) << dev;
        EXPECT_EQ(pSeq->totalLbs, 64ull * pSeq->numOfIos);
        EXPECT_EQ(pRand->totalLbs, 32ull * pRand->numOfIos);
        EXPECT_GT(pSeq->totalLbs, 0u);
        EXPECT_LE(pSeq->totalLbs, 4ull * 2048); // the size bound held
    }
}

TEST_F(KavDevStatTest, SynchronousTestAnswersWithItsResults)
{
    AddTwoDevices();
    const KavManagerReply r =
        kav.Cmd(M::START_DISK_TEST_SYNC, M::DiskTestRecord(kav.gen, {{kDevB, 41}}, {{kReadSeq, 64, 0, 2}}));
    ASSERT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
    std::vector<M::TestResult> res;
    ASSERT_TRUE(M::DecodeTestResults(r.body, &res));
    ASSERT_EQ(res.size(), 2u);
    const M::TestResult *pRes = Slot(res, 0, 41, kReadSeq);
    ASSERT_NE(pRes, nullptr);
    EXPECT_EQ(pRes->devId, kDevB);
    EXPECT_GE(pRes->millis, 2000u);
    // Over: a background test may start at once.
    EXPECT_EQ(StartTest({{kDevB, 42}}, {{kReadSeq, 64, 1, 0}}), (UINT32)MOS_RC__SUCCESS);
    ASSERT_NE(Slot(Results({{kDevB, 42}}), 0, 42, kReadSeq), nullptr);
}

// Requests outside what the test can run, and synchronous ones that could
// outlast the command's 5-minute guard: refused, nothing started.
TEST_F(KavDevStatTest, DiskTestsOutsideTheirLimitsAreRefused)
{
    AddTwoDevices();
    const std::vector<M::DevTest> one = {{kDevA, 51}};
    std::vector<M::DevTest> tooMany;
    for (UINT64 i = 0; i < 65; i++) {
        tooMany.push_back({0x1000 + i, 51});
    }
    const M::TestParams ok = {kReadSeq, 64, 1, 0};
    struct Case {
        const char *pName;
        UINT32 type;
        std::vector<M::DevTest> devIds;
        std::vector<M::TestParams> tests;
    };
    const Case cases[] = {
        {"pattern 0", M::START_DISK_TEST, one, {{0, 64, 1, 0}}},
        {"pattern 5", M::START_DISK_TEST, one, {{5, 64, 1, 0}}},
        {"I/O size 0", M::START_DISK_TEST, one, {{kReadSeq, 0, 1, 0}}},
        {"I/O size above 1 MiB", M::START_DISK_TEST, one, {{kReadSeq, 1025, 1, 0}}},
        {"no bound", M::START_DISK_TEST, one, {{kReadSeq, 64, 0, 0}}},
        {"no test", M::START_DISK_TEST, one, {}},
        {"three tests", M::START_DISK_TEST, one, {ok, ok, ok}},
        {"no devices", M::START_DISK_TEST, {}, {ok}},
        {"65 devices", M::START_DISK_TEST, tooMany, {ok}},
        {"sync without a time bound", M::START_DISK_TEST_SYNC, one, {{kReadSeq, 64, 1, 0}}},
        {"sync beyond the guard", M::START_DISK_TEST_SYNC, one, {{kReadSeq, 64, 0, 200}, {kReadSeq, 64, 0, 41}}},
        {"sync second test unbounded in time", M::START_DISK_TEST_SYNC, one, {{kReadSeq, 64, 0, 1}, ok}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kav.Code(c.type, M::DiskTestRecord(kav.gen, c.devIds, c.tests)), (UINT32)MOS_RC__INVALID)
            << c.pName;
    }
    // Nothing runs: results are ready, and no slot holds number 51.
    const std::vector<M::TestResult> res = Results(one);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].rc, (UINT32)MOS_RC__NO_TEST);
    EXPECT_EQ(res[1].rc, (UINT32)MOS_RC__NO_TEST);
}

TEST(KavDevStatBwcOffTest, WindowRepliesAreRefusedWhileCountingIsOff)
{
    KavRun kav{env_G, 0x3d, "kstoff"};
    kav.conf = "bwc_enable 0\n";
    ASSERT_TRUE(kav.StartAndRegister());
    const std::string a = kav.DevFile("kstoffa");
    ASSERT_EQ(kav.Cmd(TGT_MSG_TYPE__ADD_DEV, M::AddDevRecord(kav.gen, false, {{kDevA, a}})).code,
              (UINT32)MOS_RC__SUCCESS);
    const std::vector<UINT8> devA = {(UINT8)kDevA, 0, 0, 0, 0, 0, 0, 0};
    const std::pair<UINT32, std::vector<UINT8>> refused[] = {
        {M::GET_TGT_DEV_LATENCY_BWC, {}},
        {M::GET_TGT_DEV_IO_BWC, {}},
        {M::GET_DEV_LATENCY_BWC, devA},
        {M::GET_TGT_COUNTERS, {}},
    };
    for (const auto &[type, rec] : refused) {
        EXPECT_EQ(kav.Code(type, rec), (UINT32)MOS_RC__INVALID) << type;
    }
    // Capacity is no window.
    EXPECT_EQ(kav.Code(M::GET_DEV_CAPACITY, {}), (UINT32)MOS_RC__SUCCESS);
    kav.Kill();
}

// Client writes to the primary (A) of a pair: A's primary-write window and
// B's secondary-write window count them with their size, neither shows the
// other's kind; both devices' capacity is the teeth written, one fewer after
// a trim; and the background scan that the manager switches on shows in
// A's counters.
TEST(KavDevStatPairTest, ClientWritesShowInWindowsCapacityAndScanCounters)
{
    constexpr uint32_t kTeeth = 5;
    constexpr uint32_t kToothLbs = 2048;
    constexpr uint32_t kLbs = 64;
    constexpr size_t kPrimaryWrites = 0, kSecondaryWrites = 4; // window indexes
    KavPair pair(env_G, "kstpair");
    pair.a.conf = pair.b.conf = "bwc_win_size_sec 2\n";
    ASSERT_TRUE(pair.Start());
    KavRun &a = pair.a;
    // READ scan, no bandwidth limit, counters kept.
    std::vector<UINT8> scan(24, 0);
    memcpy(scan.data(), &KavPair::kDevA, 8);
    scan[8] = 2;
    ASSERT_EQ(a.Code(TGT_MSG_TYPE__UPDATE_DEV_SCAN_CONF, M::DevConfRecord(a.gen, 24, {scan})), (UINT32)MOS_RC__SUCCESS);

    KavClient client;
    ASSERT_TRUE(client.Open(a.port, 0x7401));
    const UINT64 comb = KavPair::CombIdOf(1);
    auto io = [](uint32_t offset, uint32_t lbs) { return KavPair::ClientIo(1, offset, lbs); };
    for (uint32_t t = 0; t < kTeeth; t++) {
        ASSERT_EQ(client.Write(io(t * kToothLbs, kLbs), KavClient::Pattern(comb, t * kToothLbs, kLbs, 1)).code,
                  (uint32_t)MOS_RC__SUCCESS);
    }

    // A closed window that holds the writes, on each side.
    struct Side {
        KavRun *pKav;
        size_t counted;
        size_t other;
    } sides[] = {{&pair.a, kPrimaryWrites, kSecondaryWrites}, {&pair.b, kSecondaryWrites, kPrimaryWrites}};
    for (const Side &side : sides) {
        SCOPED_TRACE(side.pKav == &pair.a ? "A" : "B");
        M::DevIoBwc dev = {};
        ASSERT_TRUE(kavTest_WaitFor(
            [&] {
                std::vector<M::DevIoBwc> io;
                const KavManagerReply r = side.pKav->Cmd(M::GET_TGT_DEV_IO_BWC, {});
                if (r.code != MOS_RC__SUCCESS || !M::DecodeDevIoBwc(r.body, &io) || io.size() != 1) {
                    return false;
                }
                dev = io[0];
                return dev.windows[side.counted].num != 0;
            },
            10000));
        EXPECT_EQ(dev.devId, pair.DevOf(*side.pKav));
        EXPECT_LE(dev.windows[side.counted].num, kTeeth);
        EXPECT_EQ(dev.windows[side.counted].max, kLbs);
        EXPECT_EQ(dev.windows[side.counted].min, kLbs);
        EXPECT_EQ(dev.windows[side.counted].total, kLbs * dev.windows[side.counted].num);
        EXPECT_EQ(dev.windows[side.other].num, 0u);
    }

    auto teeth = [](KavRun &kav) {
        UINT32 filled = 0;
        std::vector<M::Capacity> caps;
        const KavManagerReply r = kav.Cmd(M::GET_DEV_CAPACITY, {});
        EXPECT_EQ(r.code, (UINT32)MOS_RC__SUCCESS);
        EXPECT_TRUE(M::DecodeCapacity(r.body, &filled, &caps));
        EXPECT_EQ(filled, 1u);
        return caps.size() == 1 ? caps[0] : M::Capacity{};
    };
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        const M::Capacity c = teeth(*pKav);
        EXPECT_EQ(c.devId, pair.DevOf(*pKav));
        EXPECT_EQ(c.baseTeeth, kTeeth) << pKav->tgtId;
        EXPECT_EQ(c.thinTeeth, kTeeth) << pKav->tgtId;
        EXPECT_EQ(c.snapTeeth, 0u) << pKav->tgtId;
    }
    ASSERT_EQ(client.Trim(io(0, 0)).code, (uint32_t)MOS_RC__SUCCESS);
    for (KavRun *pKav : {&pair.a, &pair.b}) {
        EXPECT_EQ(teeth(*pKav).baseTeeth, kTeeth - 1) << pKav->tgtId;
    }

    // The scan starts half a minute after the device, one comb a second.
    M::DevCounters counters = {};
    EXPECT_TRUE(kavTest_WaitFor(
        [&] {
            std::vector<M::DevCounters> devs;
            const KavManagerReply r = a.Cmd(M::GET_TGT_COUNTERS, {});
            if (r.code != MOS_RC__SUCCESS || !M::DecodeCounters(r.body, &devs) || devs.size() != 1) {
                return false;
            }
            counters = devs[0];
            return counters.mbsScanned != 0;
        },
        60000));
    EXPECT_EQ(counters.devId, KavPair::kDevA);
    EXPECT_EQ(counters.compareErrors, 0u);
    client.Close();
    pair.a.Kill();
    pair.b.Kill();
}

} // namespace
