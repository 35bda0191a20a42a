/*
 * Exercises the process-wide diagnostic counters through their calls: counting with or without a
 * datum, resetting, querying in plain and extended form, printing, and lookup as debug-query
 * objects. The fixture brings up the object layer and then the counters, clears the counts, and
 * undoes this in reverse order. A test then counts a few events, may move the fake clock, and
 * compares what a query reports with literal names, indices, sizes or bytes. Two parameterised
 * suites derive from the same fixture and share its query helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ticks_scope.h"
#include "mos_diag_counters.h"
#include "usr/mos_trace.h"

namespace {

class DiagCountersTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The object layer has to be up before the counters, which are later looked up as its
        // objects. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosDiagCounters_Init(), MOS_RC__SUCCESS);
        // Counts belong to the process, not to the fixture, so they are cleared here rather than
        // relying on Init to do it.
        mosDiagCounters_ResetAll();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the counters go while the object layer still exists.
        mosDiagCounters_Finit();
        mosObjLayer_Destroy();
    }

    // The names a query reports, in order.
    static std::vector<std::string> QueryNames(BOOL bOnlyAbove, const char *pComp, Mos_RC *pRc = nullptr)
    {
        // One element per counter, so the query cannot run out of room and the loop below stays
        // inside the array.
        std::vector<MosDiagCounterEntry> elements(MOS_DIAG_COUNTER__LAST);
        MosDiagCountersQuery query = {};
        // In and out field: the capacity going in, the number of reported elements coming out.
        query.numOfElements = MOS_DIAG_COUNTER__LAST;
        query.bOnlyAboveThreshold = bOnlyAbove;
        // Copies no terminator; the zeroed query supplies it for a shorter name. A name longer
        // than the field is cut to the field's size.
        memcpy(query.limitToComp, pComp, std::min(strlen(pComp), sizeof(query.limitToComp)));
        query.pElementsArr = elements.data();
        Mos_RC rc = mosDiagCounters_Query(&query);
        if (pRc != nullptr) {
            *pRc = rc;
        }
        std::vector<std::string> names;
        for (UINT32 i = 0; i < query.numOfElements; i++) {
            names.emplace_back(elements[i].name);
        }
        return names;
    }

    // Fetches every counter and picks one by its enum value. That works only because an unfiltered
    // query reports all counters in index order, so the element's position is the counter's index.
    static MosDiagCounterExtEntry QueryOneExt(MosDiagCounterType counter)
    {
        std::vector<MosDiagCounterExtEntry> elements(MOS_DIAG_COUNTER__LAST);
        MosDiagCountersQuery query = {};
        query.numOfElements = MOS_DIAG_COUNTER__LAST;
        query.pExtElementsArr = elements.data();
        EXPECT_EQ(mosDiagCounters_QueryExt(&query, TRUE), MOS_RC__SUCCESS);
        EXPECT_EQ(query.numOfElements, MOS_DIAG_COUNTER__LAST);
        return elements[counter];
    }

    // As a member it is built before SetUp and destroyed after TearDown, so its lifetime encloses
    // both Init and Finit.
    KavFakeTicks ticks_;
};

// The extended element as the manager receives it, laid out by hand.
TEST_F(DiagCountersTest, ExtendedElementMatchesWireLayoutByteForByte)
{
    // Eight different bytes, so any swapped or shifted byte of the datum shows in the comparison.
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RPC_TIMED_OUT, 0x1122334455667788ull);
    KavFakeTicks::advanceMs(250);

    MosDiagCounterExtEntry elem = QueryOneExt(MOS_DIAG_COUNTER__RPC_TIMED_OUT);

    // Starts as all zeros, so the unused tails of the two name fields must be zero as well, not
    // just terminated.
    UINT8 expected[64] = {};
    expected[0] = 1; // value
    // threshold 0 at 4
    memcpy(&expected[8], "NET", 3);
    memcpy(&expected[16], "RPC_TIMED_OUT", 13);
    // The datum in little-endian order: the lowest byte, 0x88, comes first.
    const UINT8 extData[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    memcpy(&expected[48], extData, 8);
    // 250 still fits in one byte, so the rest of the time field stays zero.
    expected[56] = 250; // milliseconds since the count
    EXPECT_EQ(memcmp(&elem, expected, sizeof(expected)), 0);
}

// The manager's request header as it arrives, read through the record.
TEST_F(DiagCountersTest, QueryHeaderReadsManagerBytes)
{
    // Covers the header only. Query fields behind these 24 bytes stay unset and are not read here.
    UINT8 wire[24] = {};
    // 195 fits in the lowest byte of the little-endian number; the three bytes behind it stay
    // zero.
    wire[0] = 195;                 // numOfElements
    wire[4] = 1;                   // bOnlyAboveThreshold
    // The zero byte that follows in the wire array ends the string for the comparison below.
    memcpy(&wire[8], "T10DIF", 6); // limitToComp
    MosDiagCountersQuery query;
    memcpy(&query, wire, sizeof(wire));
    EXPECT_EQ(query.numOfElements, 195u);
    EXPECT_EQ(query.bOnlyAboveThreshold, TRUE);
    EXPECT_STREQ(query.limitToComp, "T10DIF");
}

TEST_F(DiagCountersTest, TooSmallArrayGetsOnlyWhatFitsAndAsksForAll)
{
    // Seven counters for five places, listed in the order in which the query is expected to report
    // them, so the last two are the ones left out.
    const MosDiagCounterType counted[] = {
        MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT,   MOS_DIAG_COUNTER__WRITE_KA_CAUSED_DISCONNECT,
        MOS_DIAG_COUNTER__FAILED_TO_ALLOC_KA,     MOS_DIAG_COUNTER__RPC_TIMED_OUT,
        MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER, MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_MSG,
        MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER,
    };
    for (MosDiagCounterType counter : counted) {
        mosDiagCounters_Count(counter);
    }
    // Six elements, although the query is told of five. The sixth is a guard: its 0xAB pattern
    // must survive.
    MosDiagCounterEntry elements[6];
    memset(elements, 0xAB, sizeof(elements));
    MosDiagCountersQuery query = {};
    query.numOfElements = 5;
    query.bOnlyAboveThreshold = TRUE;
    query.pElementsArr = elements;

    // The trace goes to stdout only while this is on, so it is switched on before the query. The
    // capture ends before the checks, whose own messages would otherwise land in it.
    mosTrcLayer_DumpToStdout(TRUE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mosDiagCounters_Query(&query), MOS_RC__NO_RESOURCES);
    const std::string trace = testing::internal::GetCapturedStdout();
    mosTrcLayer_DumpToStdout(FALSE);
    EXPECT_NE(trace.find("Given array size (5) is too small, may need (195)"), std::string::npos) << trace;
    // The size asked for is that of the whole table, 195, not the seven counters that matched, so
    // a caller who retries with it has room whatever is counted in between.
    EXPECT_EQ(query.numOfElements, 195u);
    const char *expectedNames[] = {"KA_CAUSED_DISCONNECT", "WRITE_KA_CAUSED_DISCONNECT", "FAILED_TO_ALLOC_KA",
                                   "RPC_TIMED_OUT", "FAILED_TO_ALLOC_RCV_BUFFER"};
    for (UINT32 i = 0; i < 5; i++) {
        EXPECT_STREQ(elements[i].name, expectedNames[i]);
    }
    const UINT8 *pUntouched = reinterpret_cast<const UINT8 *>(&elements[5]);
    for (size_t i = 0; i < sizeof(elements[5]); i++) {
        // ASSERT stops at the first changed byte instead of reporting each one.
        ASSERT_EQ(pUntouched[i], 0xAB) << "byte " << i << " behind the array was written";
    }
}

TEST_F(DiagCountersTest, ExactCapacityIsEnough)
{
    mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_FAILURE);
    MosDiagCounterEntry element;
    MosDiagCountersQuery query = {};
    // The boundary next to the test above: one match and one place is success, so the size error
    // may come only when a further match finds no room.
    query.numOfElements = 1;
    query.bOnlyAboveThreshold = TRUE;
    query.pElementsArr = &element;
    EXPECT_EQ(mosDiagCounters_Query(&query), MOS_RC__SUCCESS);
    EXPECT_EQ(query.numOfElements, 1u);
    EXPECT_STREQ(element.name, "IO_FAILURE");
}

// One filter setting and what it must select from the counts made in the test body.
struct FilterCase {
    BOOL bOnlyAbove;
    const char *pComp;
    std::vector<std::string> expected; // empty: only the count below is checked
    size_t expectedCount;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case, so it
// has to stay in the namespace of FilterCase.
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << (c.bOnlyAbove ? "above threshold in \"" : "all in \"") << c.pComp << '"';
}

class DiagCountersFilterTest : public DiagCountersTest, public testing::WithParamInterface<FilterCase> {};

// Counted: one NET counter with threshold 0, one NET counter that is never
// above threshold (three times), one IO counter.
TEST_P(DiagCountersFilterTest, ReportsTheSelectedCountersInIndexOrder)
{
    // Counted before the NET counter but expected behind it, which tells index order from the
    // order of counting.
    mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_FAILURE);
    mosDiagCounters_Count(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT);
    // The threshold of this counter is 0xFFFFFFFF, the largest 32-bit value, so no count can
    // exceed it; three counts must still leave it out of the filtered result.
    for (int i = 0; i < 3; i++) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__PRIO_SND_LIMIT_REACHED);
    }
    const FilterCase &c = GetParam();
    Mos_RC rc;
    std::vector<std::string> names = QueryNames(c.bOnlyAbove, c.pComp, &rc);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(names.size(), c.expectedCount);
    if (!c.expected.empty()) {
        EXPECT_EQ(names, c.expected);
    }
}

// The unfiltered component rows add up to the whole table: 50 + 53 + 15 + 18 + 3 + 42 + 13 + 1 =
// 195, so a counter added or moved to another component changes a number here. MOS has nothing
// above threshold because the fake clock has not moved and its seconds counter is still 0. An
// unknown component is no error, just an empty result.
INSTANTIATE_TEST_SUITE_P(
    Filters, DiagCountersFilterTest,
    testing::Values(FilterCase{TRUE, "", {"KA_CAUSED_DISCONNECT", "IO_FAILURE"}, 2},
                    FilterCase{TRUE, "NET", {"KA_CAUSED_DISCONNECT"}, 1},
                    FilterCase{TRUE, "MOS", {}, 0},
                    FilterCase{FALSE, "", {}, 195},
                    FilterCase{FALSE, "NET", {}, 50},
                    FilterCase{FALSE, "IO", {}, 53},
                    FilterCase{FALSE, "INI_DEV", {}, 15},
                    FilterCase{FALSE, "MOS", {}, 18},
                    FilterCase{FALSE, "RUD", {}, 3},
                    FilterCase{FALSE, "T10DIF", {}, 42},
                    FilterCase{FALSE, "CMATRIX", {}, 13},
                    FilterCase{FALSE, "KAV", {"KAV_IO_VERSION_UNKNOWN"}, 1},
                    FilterCase{FALSE, "NONE", {}, 0}));

// What is fixed for one counter: its position, both names and its threshold.
struct PlaceCase {
    MosDiagCounterType counter;
    // Written as a plain number so that an enumerator inserted or removed further up makes the
    // case fail instead of moving along unnoticed.
    UINT32 index;
    const char *pName;
    const char *pComp;
    UINT32 threshold;
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.pName;
}

class DiagCountersPlaceTest : public DiagCountersTest, public testing::WithParamInterface<PlaceCase> {};

// Other modules and the manager's tools know counters by index.
TEST_P(DiagCountersPlaceTest, CounterSitsAtItsIndexWithItsNameComponentAndThreshold)
{
    const PlaceCase &c = GetParam();
    EXPECT_EQ((UINT32)c.counter, c.index);
    // Looks the element up by position, so the checks below also tie the table's contents to the
    // enum.
    MosDiagCounterExtEntry elem = QueryOneExt(c.counter);
    EXPECT_STREQ(elem.base.name, c.pName);
    EXPECT_STREQ(elem.base.compName, c.pComp);
    EXPECT_EQ(elem.base.threshold, c.threshold);
}

// Several cases sit where one component ends and the next begins, in step with the filter counts:
// IO starts at 49 and INI_DEV at 102, giving 53 IO counters; MOS starts at 117, giving 15 for
// INI_DEV; RUD starts at 135, giving 18 for MOS. NET holds 0 to 48 and comes back at 193, which
// makes its 50.
INSTANTIATE_TEST_SUITE_P(
    KnownIndices, DiagCountersPlaceTest,
    testing::Values(
        PlaceCase{MOS_DIAG_COUNTER__PRIO_SND_LIMIT_REACHED, 0, "PRIO_SND_LIMIT_REACHED", "NET", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, 8, "RECEIVED_ILLEGAL_HEADER", "NET", 0},
        PlaceCase{MOS_DIAG_COUNTER__EPOLL_WAIT_INTERRUPTED, 43, "EPOLL_WAIT_INTERRUPTED", "NET", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__NET_KA_POOL_EXTENDED, 48, "NET_KA_POOL_EXTENDED", "NET", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__IO_EXCEEDED_RETRY_QUOTA, 49, "IO_EXCEEDED_RETRY_QUOTA", "IO", 0},
        PlaceCase{MOS_DIAG_COUNTER__IO_THROTTLED_TO_WAITER_LIST, 89, "IO_THROTTLED_TO_WAITER_LIST", "IO", 0},
        PlaceCase{MOS_DIAG_COUNTER__IO_LONG_INFLIGHT_TICKS_NOT_SET, 94, "IO_LONG_INFLIGHT_TICKS_NOT_SET", "IO", 0},
        PlaceCase{MOS_DIAG_COUNTER__COMMAND_FAILED, 101, "COMMAND_FAILED", "IO", 0},
        PlaceCase{MOS_DIAG_COUNTER__CREATED_DEVICES, 102, "CREATED_DEVICES", "INI_DEV", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__SECONDS_FROM_UP_TIME, 117, "SECONDS_FROM_UP_TIME", "MOS", 0},
        PlaceCase{MOS_DIAG_COUNTER__DYING_SCHEDULER_PICKED, 121, "DYING_SCHEDULER_PICKED", "MOS", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__OSC_CNT_WIN_OUT_OF_RANGE, 126, "OSC_CNT_WIN_OUT_OF_RANGE", "MOS", 0},
        PlaceCase{MOS_DIAG_COUNTER__REP_UPGRADE_SKIPPED_WRITES, 135, "REP_UPGRADE_SKIPPED_WRITES", "RUD", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI_TestAndSet, 145, "T10DIF_GEN_WR_PRI_TestAndSet", "T10DIF",
                  0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__FAILED_TO_MAP_PHY_MEM, 179, "FAILED_TO_MAP_PHY_MEM", "T10DIF", 0},
        PlaceCase{MOS_DIAG_COUNTER__CMATRIX_STALE_ROW_IDENTIFIED, 192, "CMATRIX_STALE_ROW_IDENTIFIED", "CMATRIX", 0},
        PlaceCase{MOS_DIAG_COUNTER__NETSMALLIOV_LARGE, 193, "NETSMALLIOV_LARGE", "NET", 0xFFFFFFFF},
        PlaceCase{MOS_DIAG_COUNTER__KAV_IO_VERSION_UNKNOWN, 194, "KAV_IO_VERSION_UNKNOWN", "KAV", 0xFFFFFFFF}));

TEST_F(DiagCountersTest, EveryQueryReportsSecondsSinceStart)
{
    // 42700 ms must read as 42: whole seconds, rounded down. Another 1000 ms make 43700 and so 43.
    KavFakeTicks::advanceMs(42700);
    EXPECT_EQ(QueryOneExt(MOS_DIAG_COUNTER__SECONDS_FROM_UP_TIME).base.value, 42u);
    KavFakeTicks::advanceMs(1000);
    EXPECT_EQ(QueryOneExt(MOS_DIAG_COUNTER__SECONDS_FROM_UP_TIME).base.value, 43u);
    // Counted like a clock, never by events.
    EXPECT_EQ(QueryNames(TRUE, "MOS"), std::vector<std::string>{"SECONDS_FROM_UP_TIME"});
}

TEST_F(DiagCountersTest, PlainCountHasNoDatumAndResetForgetsEverything)
{
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__SND_ERR, 77);
    // The plain count raises the value to 2 and also replaces the datum 77, so the datum describes
    // the latest count only.
    mosDiagCounters_Count(MOS_DIAG_COUNTER__SND_ERR);
    MosDiagCounterExtEntry elem = QueryOneExt(MOS_DIAG_COUNTER__SND_ERR);
    EXPECT_EQ(elem.base.value, 2u);
    EXPECT_EQ(elem.countExtData, MOS_DIAG_COUNTER__NO_EXT_DATA);

    mosDiagCounters_Reset(MOS_DIAG_COUNTER__SND_ERR);
    elem = QueryOneExt(MOS_DIAG_COUNTER__SND_ERR);
    EXPECT_EQ(elem.base.value, 0u);
    // A reset leaves 0 as the datum, whereas a plain count stores the no-datum marker.
    EXPECT_EQ(elem.countExtData, 0u);
    EXPECT_EQ(elem.lastCountTime, 0) << "a counter never counted reports 0 ms";
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__SND_ERR), 0u);
}

TEST_F(DiagCountersTest, ConcurrentCountsAreNeverLost)
{
    constexpr int kThreads = 4;
    constexpr int kCountsPerThread = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread index is captured by value because the loop changes t while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kCountsPerThread; i++) {
                mosDiagCounters_CountExt(MOS_DIAG_COUNTER__IO_PROCESSED, (UINT64)t);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Read after all joins, so the sum is final: 4 * 100000 = 400000. An increment that was not
    // atomic would come out lower.
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__IO_PROCESSED), (UINT32)(kThreads * kCountsPerThread));
    // Each thread passes its own index as the datum, so whichever count came last, the value must
    // be below 4.
    EXPECT_LT(QueryOneExt(MOS_DIAG_COUNTER__IO_PROCESSED).countExtData, (UINT64)kThreads);
}

// Fills up with blanks on the right: "Value" at width 20 gets 15. The text must not be longer than
// the width, because the difference is unsigned.
std::string Pad(const char *pText, size_t width)
{
    std::string text(pText);
    return text + std::string(width - text.size(), ' ');
}

TEST_F(DiagCountersTest, PrintAllListsCountersAboveThresholdHighlighted)
{
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__IO_TIMEDOUT, 5);
    mosDiagCounters_Count(MOS_DIAG_COUNTER__IO_PROCESSED); // never above threshold
    testing::internal::CaptureStdout();
    mosDiagCounters_PrintAll();
    const std::string out = testing::internal::GetCapturedStdout();

    // Searching backwards from position 0 can match only at the very start, so this checks what
    // the output begins with.
    EXPECT_EQ(out.rfind("DIAGNOSTIC COUNTERS\n", 0), 0u) << out;
    const std::string columns = Pad("Component", 9) + "::" + Pad("Counter", 33) + "::" + Pad("Value", 20) + "::" +
                                Pad("ExtData", 22) + "::" + Pad("Last Counted(Ms)", 20) + "\n";
    EXPECT_NE(out.find(columns), std::string::npos) << out;
    // The escape sequence switches a terminal to bold red; the component is padded to its
    // nine-character column.
    EXPECT_NE(out.find("\033[1;31mIO       ::IO_TIMEDOUT"), std::string::npos) << out;
    EXPECT_EQ(out.find("IO_PROCESSED"), std::string::npos) << out;
}

// The debug-query server finds each counter under its component's type.
TEST_F(DiagCountersTest, CountersAreDebugQueryObjectsOfTheirComponentsType)
{
    // Type id and number of objects per component, the same numbers as in the filter cases.
    const struct {
        UINT32 typeId;
        UINT32 numObjects;
    } types[] = {{93, 50}, {92, 53}, {91, 18}, {95, 15}, {94, 3}, {96, 42}, {97, 13}, {98, 1}};
    for (const auto &t : types) {
        MosObj_Type *pType = mosObjType_GetPtrByID(t.typeId);
        ASSERT_NE(pType, nullptr) << t.typeId;
        EXPECT_EQ(mosObjType_GetObjNum(pType), t.numObjects) << t.typeId;
        // 64 bytes is the size of the extended element compared byte by byte in the layout test.
        EXPECT_EQ(mosObjType_SizeAssociated(pType), 64u);
    }

    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__NETSMALLIOV_LARGE, 9);
    KavFakeTicks::advanceMs(30);
    MosObj_Type *pNet = mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_NET);
    // Positions count from 0 within the type: the counters at 0 to 48 come first, so position 49
    // is the fiftieth.
    MosObj *pObj = mosObjType_GetNthObj(pNet, 49); // the last NET counter is the one at index 193
    ASSERT_NE(pObj, nullptr);
    EXPECT_STREQ(pObj->pName, "NETSMALLIOV_LARGE");
    MosDiagCounterExtEntry record;
    mosObj_Query(pObj, pNet, &record);
    // Pairs with GetNthObj and comes after the last use of pObj; the checks below read the copied
    // record.
    mosObjType_ReleaseNthObj(pNet);
    EXPECT_EQ(record.base.value, 1u);
    EXPECT_EQ(record.countExtData, 9u);
    EXPECT_EQ(record.lastCountTime, 30);
}

TEST(DiagCountersDeathTest, IndexPastTheTableIsABrokenInvariant)
{
    // The table's valid indices are 0 to 194, so LAST is the first one outside. The statement runs
    // in a child process, which must exit with 255; the empty pattern accepts whatever it prints.
    EXPECT_EXIT(mosDiagCounters_Count((MosDiagCounterType)MOS_DIAG_COUNTER__LAST), testing::ExitedWithCode(255), "");
}

} // namespace
