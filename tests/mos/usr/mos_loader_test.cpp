/*
 * Checks the order in which a table of load and unload functions is run, with and without a
 * failing row. MakeRows builds rows whose functions append to calls_G, Expected spells out the
 * order wanted, and the tests compare the two. calls_G and failRow_G are shared, so each test sets
 * both before it loads.
 */
#include "usr/mos_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr UINT32 kNumRows = 29;

// Every routine notes "L<row>" or "U<row>" in the order it runs; the row whose
// number is in failRow_G answers failCode_G.
std::vector<std::string> calls_G;
// Rows count from 1, so 0 makes none of them fail.
UINT32 failRow_G;
constexpr Mos_RC failCode_G = MOS_RC__NO_RESOURCES;

// The row number is a template argument because a plain function pointer has no room for it. Row *
// 16 gives each row its own parameter, so a mixed-up one is noticed.
template <UINT32 Row>
Mos_RC RecordLoad(void *pParam)
{
    EXPECT_EQ(pParam, reinterpret_cast<void *>(static_cast<uintptr_t>(Row * 16))) << "row " << Row;
    calls_G.push_back("L" + std::to_string(Row));
    return Row == failRow_G ? failCode_G : MOS_RC__SUCCESS;
}

template <UINT32 Row>
void RecordUnload(void)
{
    calls_G.push_back("U" + std::to_string(Row));
}

// Indexes 0..28 become rows 1..29 with parameters 16..464.
template <UINT32... Rows>
std::vector<MosLoader_FuncPair> MakeRows(std::integer_sequence<UINT32, Rows...>)
{
    return {MosLoader_FuncPair{RecordLoad<Rows + 1>, reinterpret_cast<void *>(static_cast<uintptr_t>((Rows + 1) * 16)),
                               RecordUnload<Rows + 1>}...};
}

// Counts down when from is larger: 3 to 1 gives U3, U2, U1. The result is never empty, and
// counting down to 0 would not end, as row is unsigned.
std::vector<std::string> Expected(const char *pKind, UINT32 from, UINT32 to)
{
    std::vector<std::string> out;
    for (UINT32 row = from; from <= to ? row <= to : row >= to; from <= to ? row++ : row--) {
        out.push_back(pKind + std::to_string(row));
    }
    return out;
}

TEST(MosLoaderTest, FailingRowUndoesTheRowsBeforeItNearestFirst)
{
    for (UINT32 failing : {1u, 2u, 12u, kNumRows}) {
        SCOPED_TRACE("failing row " + std::to_string(failing));
        calls_G.clear();
        failRow_G = failing;
        std::vector<MosLoader_FuncPair> rows = MakeRows(std::make_integer_sequence<UINT32, kNumRows>());
        EXPECT_EQ(mosLoader_Load(rows.data(), kNumRows), failCode_G);

        std::vector<std::string> expected = Expected("L", 1, failing);
        // With row 1 failing there is nothing to undo, and Expected("U", 0, 1) would count
        // upwards. The failing row itself is not unloaded.
        if (failing > 1) {
            const std::vector<std::string> undo = Expected("U", failing - 1, 1);
            expected.insert(expected.end(), undo.begin(), undo.end());
        }
        EXPECT_EQ(calls_G, expected);
    }
}

TEST(MosLoaderTest, LoadRunsEveryRowInOrderAndUnloadRunsThemBackwards)
{
    calls_G.clear();
    failRow_G = 0;
    std::vector<MosLoader_FuncPair> rows = MakeRows(std::make_integer_sequence<UINT32, kNumRows>());
    EXPECT_EQ(mosLoader_Load(rows.data(), kNumRows), MOS_RC__SUCCESS);
    EXPECT_EQ(calls_G, Expected("L", 1, kNumRows));

    calls_G.clear();
    mosLoader_Unload(rows.data(), kNumRows);
    EXPECT_EQ(calls_G, Expected("U", kNumRows, 1));
}

} // namespace
