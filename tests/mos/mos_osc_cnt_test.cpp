/*
 * Checks the oscillation counters on a fake clock: failures are fed to a counter, time is moved by
 * hand, and the statistics of its three time windows are read back through a query. Tests that
 * need a live counter share a fixture that brings up the object layer, then the counter layer, and
 * takes them down in reverse. Parameterised suites cover threshold timing, refused window settings
 * and per-type defaults, while type look-ups and sorting run without any layer set up. The query
 * record is compared byte by byte with a hand-built one, because its layout is a contract with its
 * reader.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mos_diag_counters.h"
#include "mos_osc_cnt.h"
#include "support/fake_ticks_scope.h"
#include "usr/mos_trace.h"

namespace {

// Each pair is a window's size in seconds and its failure threshold, in the order short, medium,
// long. Size 0 leaves that window off. The three brace levels are the struct, its array of windows
// and one window.
MosOscCnt_CounterParams Params(UINT32 size0, UINT32 thr0, UINT32 size1, UINT32 thr1, UINT32 size2, UINT32 thr2)
{
    return MosOscCnt_CounterParams{{{size0, thr0}, {size1, thr1}, {size2, thr2}}};
}

MosOscCnt_CounterDescriptor DevDesc(MosOscCnt_CounterType type, ObjectId devId)
{
    MosOscCnt_CounterDescriptor desc = {};
    desc.type = type;
    // The same size as in NetDesc(), although the payload here is just a device id.
    desc.descriptorSize = MOS_OSC_CNT__NET_DESCRIPTOR_SIZE;
    desc.OSCDesc.devDesc.devId = devId;
    return desc;
}

// Picks the address family from the text: a colon means IPv6, anything else is parsed as dotted
// IPv4. Zeroing the descriptor first matters because some tests compare whole records byte by
// byte.
MosOscCnt_CounterDescriptor NetDesc(MosOscCnt_CounterType type, const char *pIp, ObjectId remoteId, Port port = 0)
{
    MosOscCnt_CounterDescriptor desc = {};
    desc.type = type;
    desc.descriptorSize = MOS_OSC_CNT__NET_DESCRIPTOR_SIZE;
    if (strchr(pIp, ':') != nullptr) {
        IPV6 ip;
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a descriptor.
        EXPECT_EQ(inet_pton(AF_INET6, pIp, &ip), 1);
        netAddress_BuildFromIpv6(&desc.OSCDesc.netDesc.addr, &ip, port);
    } else {
        IPV4 ip;
        EXPECT_EQ(inet_pton(AF_INET, pIp, &ip), 1);
        netAddress_BuildFromIpv4(&desc.OSCDesc.netDesc.addr, ip, port);
    }
    desc.OSCDesc.netDesc.remoteObjId = remoteId;
    return desc;
}

class OscCntTest : public testing::Test {
protected:
    // If an assertion fails here, GoogleTest skips the test body but still runs TearDown().
    void SetUp() override
    {
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOscCntLayer_Init(), MOS_RC__SUCCESS);
        // The out-of-range test expects an exact count, so nothing may be left over from an
        // earlier test.
        mosDiagCounters_ResetAll();
    }
    // The counter goes before its layer, and that layer before the object layer it was started on.
    // The counter may never have been created, or the test may have destroyed it already, so
    // mosOscCnt_Destroy() has to accept both a zeroed and a destroyed counter.
    void TearDown() override
    {
        mosOscCnt_Destroy(&counter_);
        mosOscCntLayer_Destroy();
        mosObjLayer_Destroy();
    }

    // A failed ASSERT leaves just this helper, not the calling test, which then runs on with a
    // counter that was not created.
    void Create(const MosOscCnt_CounterParams &params,
                MosOscCnt_CounterDescriptor desc = DevDesc(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS, 7))
    {
        ASSERT_EQ(mosOscCnt_Create(&counter_, &params, &desc), MOS_RC__SUCCESS);
    }

    // Reports the failures one by one with weight 1, all at the same fake tick, so a threshold of
    // N is met exactly at the Nth call.
    void Fail(UINT32 times)
    {
        for (UINT32 i = 0; i < times; i++) {
            mosOscCnt_FailureOccurrence(&counter_, 1);
        }
    }

    // Takes a fresh snapshot at the current fake time and returns a copy of one window. The index
    // is not checked, so callers must keep it below MOS_OSC_CNT__NUM_WINDOWS.
    MosOscCnt_QueryWindow Window(UINT32 index)
    {
        MosOscCnt_QueryCounter query;
        mosOscCnt_GetCounter(&counter_, &query);
        return query.windows[index];
    }

    // Constructed before SetUp() and destroyed after TearDown(), so it spans the whole life of the
    // layers and the counter.
    KavFakeTicks ticks_;
    MosOscCnt_Counter counter_ = {};
};

// Writes the value low byte first whatever the host's byte order: 3600, which is 0x0E10, becomes
// 10 0E 00 00.
void Put32(UINT8 *pBuf, size_t offset, UINT32 value)
{
    for (int i = 0; i < 4; i++) {
        pBuf[offset + i] = (UINT8)(value >> (8 * i));
    }
}

// The shift reaches 56 bits, so the parameter has to be a 64-bit type. 0x0102030405060708 is
// stored with 08 first and 01 last.
void Put64(UINT8 *pBuf, size_t offset, UINT64 value)
{
    for (int i = 0; i < 8; i++) {
        pBuf[offset + i] = (UINT8)(value >> (8 * i));
    }
}

// The record the manager receives, laid out by hand from the layout table.
TEST_F(OscCntTest, QueryRecordMatchesWireLayoutByteForByte)
{
    Create(Params(60, 3, 0, 0, 3600, 100),
           NetDesc(MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_DISCONNECTIONS, "10.0.0.1", 0x0102030405060708ull, 7072));
    // Times in the record are absolute ticks, so the expected ones are built from the tick of the
    // first failure.
    const UINT64 t0 = (UINT64)KavFakeTicks::get();
    Fail(1);
    KavFakeTicks::advanceMs(1000);
    Fail(2);
    KavFakeTicks::advanceMs(4000);
    MosOscCnt_QueryCounter query;
    mosOscCnt_GetCounter(&counter_, &query);

    // 196 bytes are a 40-byte descriptor and three windows of 52 bytes, which start at 40, 92 and
    // 144. A byte not written below is expected to be zero.
    UINT8 expected[196] = {};
    Put32(expected, 0, 2);  // type
    Put32(expected, 4, 32); // descriptorSize
    expected[8] = 10;       // 10.0.0.1 in network order
    expected[11] = 1;
    Put32(expected, 24, 1);    // NET_ADDRESS_TYPE__IPV4
    // 7072 is 0x1BA0 and goes low byte first, unlike the address above, which stays in network
    // order.
    expected[28] = 0xA0;       // port 7072
    expected[29] = 0x1B;
    Put64(expected, 32, 0x0102030405060708ull);
    // Short window: oscillated at its third failure.
    Put32(expected, 40 + 0, 3);
    Put32(expected, 40 + 4, 60);
    Put32(expected, 40 + 8, 3);
    // The time is that of the failure that last raised the count, not of the window's start at t0.
    Put64(expected, 40 + 12, t0 + 1000);
    // The query is taken at t0 + 5000, so the age of an event at t0 + 1000 is 4000 ms.
    Put64(expected, 40 + 20, 4000);
    Put32(expected, 40 + 28, 3);
    Put64(expected, 40 + 32, t0 + 1000);
    Put64(expected, 40 + 40, 4000);
    Put32(expected, 40 + 48, 1);
    // Medium window off: all zero. Long window: counted, not oscillated.
    Put32(expected, 144 + 0, 100);
    Put32(expected, 144 + 4, 3600);
    // The maximum is kept even though 3 failures stay far below the threshold of 100; the
    // oscillation fields at offsets 8 to 27 of this window remain zero.
    Put32(expected, 144 + 28, 3);
    Put64(expected, 144 + 32, t0 + 1000);
    Put64(expected, 144 + 40, 4000);
    Put32(expected, 144 + 48, 1);

    // Comparing raw bytes also catches a field that moved or padding that crept in, which
    // comparing members by name would miss.
    const UINT8 *pActual = reinterpret_cast<const UINT8 *>(&query);
    for (size_t i = 0; i < sizeof(expected); i++) {
        EXPECT_EQ(pActual[i], expected[i]) << "byte " << i;
    }
}

struct ThresholdCase {
    const char *pName;
    MosTicks_Cnt lastFailureAfterMs; // when the 300th failure comes, after the first
    BOOL bOscillates;
};

void PrintTo(const ThresholdCase &c, std::ostream *os)
{
    *os << c.pName;
}

// Adds the parameter interface to the shared fixture, which derives from plain testing::Test and
// so has none.
class OscCntThresholdTest : public OscCntTest, public testing::WithParamInterface<ThresholdCase> {};

// Threshold 300 of a 60 s window: the 300th failure of weight 1 oscillates
// when it comes within 60 s of the window's first failure, not before.
TEST_P(OscCntThresholdTest, OscillatesAtTheThresholdWithinTheWindow)
{
    MosOscCnt_CounterParams params;
    // For this type the defaults give the short window 60 s and a threshold of 300, the numbers
    // the failure counts below are built on.
    ASSERT_EQ(mosOscCnt_InitOscParamsWithDefaults(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS, &params),
              MOS_RC__SUCCESS);
    Create(params);
    Fail(1);
    KavFakeTicks::advanceMs(GetParam().lastFailureAfterMs / 2);
    // Brings the total to 299, one short of the threshold, halfway through the wait.
    Fail(298);
    EXPECT_EQ(Window(0).lastOscillationCount, 0u) << "oscillated before the threshold";
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 0));

    // Subtracting the first half keeps the sum exact for odd waits: 60001 is split into 30000 and
    // 30001.
    KavFakeTicks::advanceMs(GetParam().lastFailureAfterMs - GetParam().lastFailureAfterMs / 2);
    Fail(1);
    MosOscCnt_QueryWindow win = Window(0);
    EXPECT_EQ(win.lastOscillationCount, GetParam().bOscillates ? 300u : 0u);
    // A second window means that the last failure came too late for the first and opened a new
    // one, where it counts as 1 of 300.
    EXPECT_EQ(win.windowCnt, GetParam().bOscillates ? 1u : 2u);
    EXPECT_EQ(mosOscCnt_HasCounterChanged(&counter_, 0), GetParam().bOscillates);
}

// The window's end is inclusive: a failure exactly 60000 ms after the first still belongs to it,
// one at 60001 ms does not.
INSTANTIATE_TEST_SUITE_P(Windows, OscCntThresholdTest,
                         testing::Values(ThresholdCase{"AllAtOnce", 0, TRUE},
                                         ThresholdCase{"LastAtTheWindowsEnd", 60000, TRUE},
                                         ThresholdCase{"LastJustAfterTheWindow", 60001, FALSE}),
                         [](const testing::TestParamInfo<ThresholdCase> &info) { return info.param.pName; });

// Ticks count from an arbitrary point; a process may meet a clock that is
// still below a window's size. The window must still start at its first
// failure, not at tick 0.
TEST_F(OscCntTest, FirstWindowStartsAtFirstFailureOnAYoungClock)
{
    // The clock reads 1000 ms, less than the 60000 ms window. The last failures come at tick
    // 60500, which is 59.5 s after the first one but already past 60000; a window counted from
    // tick 0 would have split them.
    KavFakeTicks::set(1000);
    Create(Params(60, 300, 0, 0, 0, 0));
    Fail(1);
    KavFakeTicks::advanceMs(59500);
    Fail(299);
    EXPECT_EQ(Window(0).lastOscillationCount, 300u);
    EXPECT_EQ(Window(0).windowCnt, 1u);
}

TEST_F(OscCntTest, SameWindowSizeKeepsStatisticsNewSizeClearsAndReportsOnce)
{
    Create(Params(60, 2, 3600, 2, 86400, 2));
    Fail(2);
    // All three windows have a threshold of 2, so all of them have oscillated at this point.
    ASSERT_TRUE(mosOscCnt_HasCounterChanged(&counter_, 0));

    // Just the threshold changes, from 2 to 5. The recorded count of 2 stays, although it would
    // not reach the new threshold.
    MosOscCnt_WindowParams same = {60, 5};
    ASSERT_EQ(mosOscCnt_SetWindowParams(&counter_, 0, &same), MOS_RC__SUCCESS);
    EXPECT_EQ(Window(0).lastOscillationCount, 2u);
    EXPECT_EQ(Window(0).threshold, 5u);

    // Counts gathered over 60 s say nothing about a window of 120 s, so a new size starts the
    // statistics afresh.
    MosOscCnt_WindowParams larger = {120, 5};
    ASSERT_EQ(mosOscCnt_SetWindowParams(&counter_, 0, &larger), MOS_RC__SUCCESS);
    MosOscCnt_QueryWindow win = Window(0);
    EXPECT_EQ(win.windowSizeInSec, 120u);
    EXPECT_EQ(win.lastOscillationCount, 0u);
    EXPECT_EQ(win.windowCnt, 0u);
    EXPECT_EQ(Window(1).lastOscillationCount, 2u) << "other windows keep their statistics";

    // Reported once even with a delta that the other windows' oscillation
    // is too old for.
    KavFakeTicks::advanceMs(10000);
    EXPECT_TRUE(mosOscCnt_HasCounterChanged(&counter_, 1000));
    // The first query used up the report of the clearing. What remains is the other windows'
    // oscillation, 10 s old against a look-back of 1 s.
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 1000));
}

TEST_F(OscCntTest, SizeZeroSwitchesTheWindowOff)
{
    Create(Params(60, 1, 3600, 1, 86400, 1));
    // The threshold of 1 is dropped along with the size: the whole window, threshold included,
    // must read as zero below.
    MosOscCnt_WindowParams off = {0, 1};
    ASSERT_EQ(mosOscCnt_SetWindowParams(&counter_, 1, &off), MOS_RC__SUCCESS);
    Fail(3);
    MosOscCnt_QueryWindow zero = {};
    MosOscCnt_QueryWindow win = Window(1);
    EXPECT_EQ(memcmp(&win, &zero, sizeof(zero)), 0);
    // The count goes on rising past the threshold: with a threshold of 1, three failures are
    // recorded as 3.
    EXPECT_EQ(Window(0).lastOscillationCount, 3u);
}

// One call to mosOscCnt_SetWindowParams() and its expected result. MOS_RC__SUCCESS marks a setting
// that must be accepted.
struct RefusalCase {
    UINT32 index;
    UINT32 sizeInSec;
    Mos_RC expected;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << "window " << c.index << " of " << c.sizeInSec << " s";
}

class OscCntWindowRangeTest : public OscCntTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(OscCntWindowRangeTest, RefusalLeavesTheWindowAndIsCounted)
{
    Create(Params(60, 3, 3600, 5, 86400, 7));
    const RefusalCase &c = GetParam();
    // 9 differs from the thresholds 3, 5 and 7 set at creation, so finding it in a window proves
    // that the setting was applied.
    MosOscCnt_WindowParams params = {c.sizeInSec, 9};
    EXPECT_EQ(mosOscCnt_SetWindowParams(&counter_, c.index, &params), c.expected);
    const bool bRefused = c.expected != MOS_RC__SUCCESS;
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__OSC_CNT_WIN_OUT_OF_RANGE), bRefused ? 1u : 0u);
    // Window 3 does not exist, and reading it back would run past the array.
    if (bRefused && c.index < MOS_OSC_CNT__NUM_WINDOWS) {
        EXPECT_NE(Window(c.index).threshold, 9u);
    }
}

// A day, 86400 s, is the largest size accepted; one second more is refused. Index 3 is the first
// past the three windows.
INSTANTIATE_TEST_SUITE_P(Params, OscCntWindowRangeTest,
                         testing::Values(RefusalCase{3, 60, MOS_RC__PARAMETER_OUT_OF_RANGE},
                                         RefusalCase{2, 86400, MOS_RC__SUCCESS},
                                         RefusalCase{2, 86401, MOS_RC__PARAMETER_OUT_OF_RANGE},
                                         RefusalCase{0, 0xFFFFFFFF, MOS_RC__PARAMETER_OUT_OF_RANGE}));

TEST_F(OscCntTest, SetParamsStopsAtTheFirstRefusedWindow)
{
    Create(Params(60, 3, 3600, 5, 86400, 7));
    // Window 0 gets a valid 30 s, window 1 an oversized 100000 s, window 2 a valid 10 s.
    MosOscCnt_CounterParams params = Params(30, 1, 100000, 1, 10, 1);
    EXPECT_EQ(mosOscCnt_SetParams(&counter_, &params), MOS_RC__PARAMETER_OUT_OF_RANGE);
    // There is no roll-back: window 0 keeps its new size after the refusal, while window 2 is
    // never reached and keeps its old one.
    EXPECT_EQ(Window(0).windowSizeInSec, 30u);
    EXPECT_EQ(Window(1).windowSizeInSec, 3600u);
    EXPECT_EQ(Window(2).windowSizeInSec, 86400u);
}

TEST_F(OscCntTest, ChangeQueryLooksBackTheGivenMilliseconds)
{
    Create(Params(60, 1, 0, 0, 0, 0));
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 0));
    Fail(1);
    KavFakeTicks::advanceMs(5000);
    // The oscillation is 5000 ms old: a look-back of 10000 ms covers it, one of 4000 ms does not,
    // and 0 sets no limit at all.
    EXPECT_TRUE(mosOscCnt_HasCounterChanged(&counter_, 10000));
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 4000));
    EXPECT_TRUE(mosOscCnt_HasCounterChanged(&counter_, 0));
}

TEST_F(OscCntTest, ResetClearsStatisticsKeepsWindowsAndReportsOnlyAfterAnOscillation)
{
    Create(Params(60, 2, 3600, 5, 0, 0));
    // One failure is below the threshold of 2, so the reset wipes nothing that a reader could have
    // seen as an oscillation.
    Fail(1);
    mosOscCnt_ResetCounter(&counter_);
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 0)) << "nothing had oscillated";

    Fail(2);
    mosOscCnt_ResetCounter(&counter_);
    MosOscCnt_QueryWindow win = Window(0);
    EXPECT_EQ(win.windowSizeInSec, 60u);
    EXPECT_EQ(win.threshold, 2u);
    EXPECT_EQ(win.lastOscillationCount, 0u);
    EXPECT_EQ(win.maxFailuresCount, 0u);
    EXPECT_EQ(win.windowCnt, 0u);
    // The reset wiped an oscillation, and that is reported to one query even though the statistics
    // now read zero. The next query finds nothing.
    EXPECT_TRUE(mosOscCnt_HasCounterChanged(&counter_, 0));
    EXPECT_FALSE(mosOscCnt_HasCounterChanged(&counter_, 0));
}

TEST_F(OscCntTest, ConcurrentFailuresAllCount)
{
    // The clock stands still and the threshold is out of reach, so all failures fall in one window
    // and the maximum is their plain sum, 80000. An update lost between threads would show up as a
    // smaller number.
    Create(Params(86400, 0xFFFFFFFF, 0, 0, 0, 0));
    constexpr int kThreads = 4;
    constexpr int kFailuresPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this] { Fail(kFailuresPerThread); });
    }
    // The count is read after the joins, when no thread is still adding to it.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Window(0).maxFailuresCount, (UINT32)(kThreads * kFailuresPerThread));
}

TEST_F(OscCntTest, CreateRefusesTypesOutsideTheCounters)
{
    MosOscCnt_CounterParams params = Params(60, 1, 0, 0, 0, 0);
    for (UINT32 type : {0u, 35u, 1000u}) {
        MosOscCnt_CounterDescriptor desc = DevDesc((MosOscCnt_CounterType)type, 1);
        MosOscCnt_Counter counter;
        // A fill pattern instead of zeroes shows that the refused Create() itself writes the
        // invalid type.
        memset(&counter, 0x5A, sizeof(counter));
        // Sends traces to stdout, where the capture below picks them up; switched off again so
        // that other tests stay quiet.
        mosTrcLayer_DumpToStdout(TRUE);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mosOscCnt_Create(&counter, &params, &desc), MOS_RC__INVALID) << type;
        const std::string trace = testing::internal::GetCapturedStdout();
        mosTrcLayer_DumpToStdout(FALSE);
        EXPECT_NE(trace.find("ERROR: Invalid counter type " + std::to_string(type) + "\n"), std::string::npos)
            << trace;
        EXPECT_EQ(counter.desc.type, MOS_OSC_CNT_TYPE__INVALID);
        // The invalid type written above lets a refused counter go through Destroy() despite the
        // fill pattern in its other fields.
        mosOscCnt_Destroy(&counter);
    }
}

// Expected static properties of one counter type. The thresholds belong to the windows of 60, 3600
// and 86400 s, in that order.
struct TypeCase {
    MosOscCnt_CounterType type;
    const char *pName;
    MosOscCnt_CompType comp;
    MosOscCnt_VisibilityType visibility;
    UINT32 thresholds[3];
    BOOL bNet;
};

void PrintTo(const TypeCase &c, std::ostream *os)
{
    *os << c.pName;
}

// Has no set-up, so the look-ups must work before the counter layer is initialised.
class OscCntTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(OscCntTypeTest, TypeHasItsNameComponentVisibilityAndDefaultWindows)
{
    const TypeCase &c = GetParam();
    EXPECT_STREQ(mosOscCnt_GetTypeName(c.type), c.pName);
    EXPECT_EQ(mosOscCnt_GetCounterComponentType(c.type), c.comp);
    EXPECT_EQ(mosOscCnt_GetCounterVisibilityType(c.type), c.visibility);
    EXPECT_EQ(mosOscCnt_IsNetCounter(c.type), c.bNet);
    MosOscCnt_CounterParams params;
    ASSERT_EQ(mosOscCnt_InitOscParamsWithDefaults(c.type, &params), MOS_RC__SUCCESS);
    // The default sizes are the same for each type listed; the types differ in their thresholds.
    const UINT32 sizes[3] = {60, 3600, 86400};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(params.windowParams[i].sizeInSec, sizes[i]);
        EXPECT_EQ(params.windowParams[i].threshold, c.thresholds[i]);
    }
}

// In these rows bNet is TRUE exactly where the component joins two kinds of peers, the ones ending
// in NET.
INSTANTIATE_TEST_SUITE_P(
    Types, OscCntTypeTest,
    testing::Values(
        TypeCase{MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "RUD_KAV_NETWORK_DISCONNECTIONS",
                 MOS_OSC_CNT_COMP_TYPE__RUD_KAV_NET, MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {300, 500, 700}, TRUE},
        TypeCase{MOS_OSC_CNT_TYPE__VOG_KAV_NETWORK_DISCONNECTIONS, "VOG_KAV_NETWORK_DISCONNECTIONS",
                 MOS_OSC_CNT_COMP_TYPE__VOG_KAV_NET, MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {800, 4000, 20000}, TRUE},
        TypeCase{MOS_OSC_CNT_TYPE__VOG_RUD_NETWORK_FAILURES, "VOG_RUD_NETWORK_FAILURES",
                 MOS_OSC_CNT_COMP_TYPE__VOG_RUD_NET, MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL, {10000, 100000, 1000000},
                 TRUE},
        TypeCase{MOS_OSC_CNT_TYPE__KAV_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION,
                 "KAV_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION", MOS_OSC_CNT_COMP_TYPE__KAV_KAV_NET,
                 MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL, {400, 800, 1600}, TRUE},
        TypeCase{MOS_OSC_CNT_TYPE__VOG_RUD_CRITICAL_LATENCY, "VOG_RUD_CRITICAL_LATENCY",
                 MOS_OSC_CNT_COMP_TYPE__VOG_RUD_NET, MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL, {10000, 100000, 1000000},
                 TRUE},
        TypeCase{MOS_OSC_CNT_TYPE__VOG_LONG_OPERATIONS, "VOG_LONG_OPERATIONS", MOS_OSC_CNT_COMP_TYPE__VOG,
                 MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {10000, 100000, 1000000}, FALSE},
        TypeCase{MOS_OSC_CNT_TYPE__DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS, "DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS",
                 MOS_OSC_CNT_COMP_TYPE__DEV, MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {800, 4000, 20000}, FALSE},
        TypeCase{MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES, "MEMORY_ALLOCATION_FAILURES",
                 MOS_OSC_CNT_COMP_TYPE__VOG, MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {300, 500, 700}, FALSE},
        TypeCase{MOS_OSC_CNT_TYPE__KAV_RECEIVE_BUFFER_ALLOCATION_FAILURES, "KAV_RECEIVE_BUFFER_ALLOCATION_FAILURES",
                 MOS_OSC_CNT_COMP_TYPE__KAV, MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL, {20000, 200000, 2000000}, FALSE},
        TypeCase{MOS_OSC_CNT_TYPE__KAV_NET_PAUSE_TOGGLE, "KAV_NET_PAUSE_TOGGLE", MOS_OSC_CNT_COMP_TYPE__KAV,
                 MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL, {10000, 100000, 1000000}, FALSE}));

// LAST is the bound of the enumeration, not a counter, so each look-up must give its own "none"
// answer rather than read past its table.
TEST(OscCntTypesTest, UnknownTypeHasNoDefaultsAndNoComponent)
{
    MosOscCnt_CounterParams params;
    EXPECT_EQ(mosOscCnt_InitOscParamsWithDefaults(MOS_OSC_CNT_TYPE__LAST, &params), MOS_RC__INVALID);
    EXPECT_EQ(mosOscCnt_GetCounterComponentType(MOS_OSC_CNT_TYPE__LAST), MOS_OSC_CNT_COMP_TYPE__NONE);
    EXPECT_FALSE(mosOscCnt_IsNetCounter(MOS_OSC_CNT_TYPE__LAST));
}

// A record with empty windows is enough for sorting, which is tested on the descriptor alone.
MosOscCnt_QueryCounter Record(const MosOscCnt_CounterDescriptor &desc)
{
    MosOscCnt_QueryCounter query = {};
    query.desc = desc;
    return query;
}

// Records in the order the manager's reply must hold them.
TEST(OscCntSortTest, SortsByTypeOrByPeerComponentIdFamilyAddressType)
{
    const std::vector<MosOscCnt_QueryCounter> sorted = {
        // Network counters, RUD-KAV component first.
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "10.0.0.9", 1)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_FAILURES, "10.0.0.9", 1)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "10.0.0.1", 2)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "10.0.0.2", 2)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "fe80::1", 2)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__RUD_KAV_NETWORK_DISCONNECTIONS, "fe81::1", 2)),
        Record(NetDesc(MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_DISCONNECTIONS, "10.0.0.1", 0)),
    };
    std::vector<MosOscCnt_QueryCounter> shuffled(sorted.rbegin(), sorted.rend());
    // Breaks up the plain reversal, so that a sort that merely turned the input round would fail.
    std::swap(shuffled[1], shuffled[4]);
    std::sort(shuffled.begin(), shuffled.end(), [](const MosOscCnt_QueryCounter &a, const MosOscCnt_QueryCounter &b) {
        return mosOscCnt_CompareCnts(&a, &b) < 0;
    });
    for (size_t i = 0; i < sorted.size(); i++) {
        EXPECT_EQ(memcmp(&shuffled[i], &sorted[i], sizeof(sorted[i])), 0) << "position " << i;
    }

    // A network counter against another kind goes by type alone.
    MosOscCnt_QueryCounter dev = Record(DevDesc(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS, 1));
    // Checked in both directions, because std::sort needs a comparison that is consistent when its
    // arguments are swapped.
    EXPECT_LT(mosOscCnt_CompareCnts(&sorted.back(), &dev), 0);
    EXPECT_GT(mosOscCnt_CompareCnts(&dev, &sorted.front()), 0);
    EXPECT_EQ(mosOscCnt_CompareCnts(&dev, &dev), 0);
}

TEST_F(OscCntTest, TimesAndDeltasConvertBothWays)
{
    // One failure makes the short window oscillate and leaves the long-threshold one at 1 of 100,
    // giving one window with a time and one without.
    Create(Params(60, 1, 3600, 100, 0, 0));
    Fail(1);
    KavFakeTicks::advanceMs(7000);
    MosOscCnt_QueryCounter query;
    mosOscCnt_GetCounter(&counter_, &query);
    const UINT64 oscTime = query.windows[0].lastOscillationTime;
    ASSERT_EQ(query.windows[0].lastOscillationTimeDeltaMillis, 7000u);

    // A reader whose clock has moved on rebuilds the times from the deltas.
    KavFakeTicks::advanceMs(3000);
    mosOscCnt_ReCalcTimesFromDeltas(&query);
    // The time is the present less the delta. The clock has moved 10000 ms since the failure and
    // the delta is still 7000, so the result lies 3000 ms after the original.
    EXPECT_EQ(query.windows[0].lastOscillationTime, oscTime + 3000);
    EXPECT_EQ(query.windows[1].lastOscillationTime, 0u) << "never stays never";
    mosOscCnt_ReCalcDeltasFromTimes(&query);
    // The reverse step at the same tick gives back the delta it started from.
    EXPECT_EQ(query.windows[0].lastOscillationTimeDeltaMillis, 7000u);
    EXPECT_EQ(query.windows[1].lastOscillationTimeDeltaMillis, 0u);
}

TEST_F(OscCntTest, NonZeroCounterNeedsAWindowOnItsThreshold)
{
    // The second window is on but has threshold 0. If that counted as reached, the first failure
    // would already make the counter non-zero.
    Create(Params(60, 2, 3600, 0, 0, 0));
    MosOscCnt_QueryCounter query;
    Fail(1);
    mosOscCnt_GetCounter(&counter_, &query);
    EXPECT_FALSE(mosOscCnt_IsNonZeroCounter(&query)) << "below threshold, and threshold 0 does not count";
    Fail(1);
    mosOscCnt_GetCounter(&counter_, &query);
    EXPECT_TRUE(mosOscCnt_IsNonZeroCounter(&query));
}

// The callback is a plain function without a context argument, so what it receives has to be kept
// in static members.
struct Notified {
    static inline MosOscCnt_CounterType type;
    static inline UINT32 weight;
    static inline int calls;
    static void CK(MosOscCnt_CounterType t, UINT32 w)
    {
        type = t;
        weight = w;
        calls++;
    }
    // Does nothing; it exists to be a different function from CK, for the calls that must be
    // refused.
    static void OtherCK(MosOscCnt_CounterType, UINT32) {}
};

TEST_F(OscCntTest, FailureNotificationReachesTheOneRegisteredCallback)
{
    // Static members outlive a test, for example when the tests are repeated in one process.
    Notified::calls = 0;
    mosOscCnt_FailureOccurrenceNotify(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, 1);
    EXPECT_EQ(Notified::calls, 0);

    ASSERT_EQ(mosOscCnt_RegisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, Notified::CK),
              MOS_RC__SUCCESS);
    EXPECT_EQ(mosOscCnt_RegisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, Notified::OtherCK),
              MOS_RC__ALREADY_EXISTS);
    EXPECT_EQ(mosOscCnt_RegisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__LAST, Notified::CK), MOS_RC__INVALID);

    // The weight of 4 is passed on in a single call, not as four calls. The second type has no
    // callback, so its notification goes nowhere.
    mosOscCnt_FailureOccurrenceNotify(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, 4);
    mosOscCnt_FailureOccurrenceNotify(MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES, 1);
    EXPECT_EQ(Notified::calls, 1);
    EXPECT_EQ(Notified::type, MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES);
    EXPECT_EQ(Notified::weight, 4u);

    // Unregistering needs the very function that was registered; a mismatch leaves the
    // registration in place.
    EXPECT_EQ(mosOscCnt_UnregisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES,
                                                        Notified::OtherCK),
              MOS_RC__NOT_FOUND);
    // Has to happen before TearDown(), because the layer refuses to end with a callback
    // registered.
    EXPECT_EQ(mosOscCnt_UnregisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, Notified::CK),
              MOS_RC__SUCCESS);
    mosOscCnt_FailureOccurrenceNotify(MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES, 1);
    EXPECT_EQ(Notified::calls, 1);
}

// The debug-query server lists each counter under its type's id, by name,
// while it exists.
TEST_F(OscCntTest, CounterIsADebugQueryObjectOfItsTypeWhileItExists)
{
    Create(Params(60, 2, 0, 0, 0, 0), DevDesc(MOS_OSC_CNT_TYPE__DEVICE_LONG_IO_OPERATIONS, 0x55));
    Fail(2);
    MosObj_Type *pType = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__OSC_CNT_DEVICE_LONG_IO_OPERATIONS);
    ASSERT_NE(pType, nullptr);
    EXPECT_EQ(mosObjType_SizeAssociated(pType), 240u);
    // Each GetNthObj() is paired with a ReleaseNthObj() on the type, done here before the counter
    // is destroyed.
    MosObj *pObj = mosObjType_GetNthObj(pType, 0);
    ASSERT_NE(pObj, nullptr);
    EXPECT_STREQ(pObj->pName, "DEVICE_LONG_IO_OPERATIONS");
    MosOscCnt_ProboQuery record;
    mosObj_Query(pObj, pType, &record);
    mosObjType_ReleaseNthObj(pType);
    EXPECT_EQ(record.desc.OSCDesc.devDesc.devId, 0x55u);
    EXPECT_EQ(record.windows[0].lastOscillationCount, 2u);
    // 60 s are 60000 ticks: one tick is a millisecond.
    EXPECT_EQ(record.windows[0].winSizeTicks, 60000);

    mosOscCnt_Destroy(&counter_);
    // Destroying the counter removes its object, but the type stays, so pType can still be asked.
    EXPECT_EQ(mosObjType_GetObjNum(pType), 0u);
    // The types are registered by the layer, whether or not a counter of that type exists.
    for (UINT32 id = PROBO_EXPORTS_OBJ_TYPE__OSC_CNT_RUD_KAV_NETWORK_DISCONNECTIONS;
         id <= PROBO_EXPORTS_OBJ_TYPE__OSC_CNT_KAV_NET_PAUSE_TOGGLE; id++) {
        EXPECT_NE(mosObjType_GetPtrByID(id), nullptr) << id;
    }
}

TEST(OscCntDeathTest, LayerCannotEndWhileACallbackIsRegistered)
{
    // Runs in a child process, which sets up its own layers and must end with status 255 inside
    // mosOscCntLayer_Destroy().
    EXPECT_EXIT(
        {
            mosObjLayer_Create(nullptr);
            mosOscCntLayer_Init();
            mosOscCnt_RegisterFailureNotifyCallback(MOS_OSC_CNT_TYPE__KAV_DECOUPLED, Notified::CK);
            mosOscCntLayer_Destroy();
        },
        testing::ExitedWithCode(255), "");
}

} // namespace
