/*
 * Pins the numbers of the debug-query protocol: object type ids, record sizes, the sizes of
 * requests and replies, and the byte layout of the two headers. The expected values are literals,
 * because a peer on the other end of the port relies on them and a change to a struct or
 * enumerator would otherwise go unseen. Each test calls the proboExports functions or compares
 * types directly and keeps no state for the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "probo/probo_exports.h"

namespace {

// The record sizes the debug-query port carries for the types the data
// server registers, as the tools at the other end of the port expect them.
TEST(ProboExportsTest, QuerySizesOfTheServerTypesMatchTheWire)
{
    struct Row {
        UINT32 id;
        UINT32 size;
    };
    const Row rows[] = {
        {2, 48},    {3, 36},   {4, 32},   {5, 80},   {6, 68},   {7, 24},  {8, 56},   {9, 12},  {10, 96},
        {12, 44},   {13, 48},  {14, 60},  {34, 260}, {38, 140}, {41, 24},  {42, 16},  {16, 28},  {17, 24},  {18, 232}, {19, 656}, {20, 8},  {21, 16},
        {22, 36},   {32, 32},  {33, 48},  {43, 44},  {44, 24},  {45, 88},  {46, 408}, {47, 400}, {48, 40},
        {49, 40},   {50, 8},   {51, 96},  {133, 352}, {135, 40}, {139, 93200}, {142, 93200}, {143, 15900},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(proboExports_ObjTypeQuerySize(row.id), row.size) << "type " << row.id;
    }
    // These ids form two unbroken runs with one record size each: 91 to 98 are eight types of 64
    // bytes, 99 to 132 are 34 types of 240. An id inserted into a run shifts the ones after it and
    // breaks this test or the next.
    for (UINT32 id = 91; id <= 98; id++) {
        EXPECT_EQ(proboExports_ObjTypeQuerySize(id), 64u) << "diagnostic counter type " << id;
    }
    for (UINT32 id = 99; id <= 132; id++) {
        EXPECT_EQ(proboExports_ObjTypeQuerySize(id), 240u) << "oscillation counter type " << id;
    }
}

TEST(ProboExportsTest, NamesKeepTheirSharedIds)
{
    struct Row {
        ProboExports_ObjType type;
        UINT32 id;
    };
    const Row rows[] = {
        {PROBO_EXPORTS_OBJ_TYPE__START_DONT_USE, 1},
        {PROBO_EXPORTS_OBJ_TYPE__MOS_HASH, 6},
        {PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_ARRARY, 13},
        {PROBO_EXPORTS_OBJ_TYPE__NET_WORK_GRP, 22},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_RUD, 44},
        {PROBO_EXPORTS_OBJ_TYPE__TGT_COMB, 51},
        {PROBO_EXPORTS_OBJ_TYPE__RUD_FAULT_SET, 90},
        {PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_MOS, 91},
        {PROBO_EXPORTS_OBJ_TYPE__OSC_CNT_KAV_NET_PAUSE_TOGGLE, 132},
        {PROBO_EXPORTS_OBJ_TYPE__MOS_EXECUTION_STACK, 143},
        {PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END, 0x0FFFFFF0},
        {PROBO_EXPORTS_OBJ_TYPE__INVALID, 0x0FFFFFFF},
    };
    for (const Row &row : rows) {
        EXPECT_EQ((UINT32)row.type, row.id);
    }
}

TEST(ProboExportsTest, OnlyListedIdsBesideTheReservedOneAreRegistrable)
{
    struct Row {
        UINT32 id;
        BOOL bRegistrable;
    };
    const Row rows[] = {{0, FALSE},   {1, FALSE},          {2, TRUE},          {143, TRUE},
                        {144, FALSE}, {0x0FFFFFF0, FALSE}, {0x0FFFFFFF, FALSE}};
    for (const Row &row : rows) {
        EXPECT_EQ(proboExports_IsRegistrableObjType(row.id), row.bRegistrable) << "id " << row.id;
        if (!row.bRegistrable) {
            // Size 0 marks an id without a record. The range markers, such as RESPONSE_END, answer
            // this way too.
            EXPECT_EQ(proboExports_ObjTypeQuerySize(row.id), 0u) << "id " << row.id;
        }
    }
}

TEST(ProboExportsTest, RequestAndReplySizesFollowTheirRules)
{
    const UINT32 pool = PROBO_EXPORTS_OBJ_TYPE__MOS_MEMPOOL; // 56-byte records
    const UINT32 listed[] = {pool, PROBO_EXPORTS_OBJ_TYPE__NET_PERF, 200};
    struct Row {
        UINT32 type;
        UINT32 n;
        UINT64 cmdSize;
        UINT64 responseSize;
    };
    // With three entries, type 2 replies in 20 + 3 * 68 = 224 bytes. Type 4 takes 8 + 8 * 3 = 32
    // bytes to ask and 16 + 36 + 56 = 108 to answer: each listed id costs 12 bytes, but only the
    // pool adds a record.
    const Row rows[] = {
        {1, 0, 8, 8},
        {2, 3, 8, 20 + 3 * (12 + 56)},
        // A count no 32-bit sum could hold.
        {2, 0xFFFFFFFF, 8, 20 + 0xFFFFFFFFull * (12 + 56)},
        {3, 0, 4, 8},
        {4, 3, 32, 16 + 12 * 3 + 56},
        {4, 0xFFFFFFFF, 8 + 8 * 0xFFFFFFFFull, 0}, // response size not asked below
        {5, 0, 4, 4},
        {6, 0, 340, 4},
        {0, 0, 0, 0},
        {7, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("request type " + std::to_string(row.type));
        EXPECT_EQ(proboExports_CalcSizeOfCmd(row.type, row.n), row.cmdSize);
        // The listed array has three ids, so a reply size for 0xFFFFFFFF of them would read far
        // past its end.
        if (row.type == 4 && row.n > 3) {
            continue;
        }
        const UINT32 *pTypes = row.type == 4 ? listed : &pool;
        EXPECT_EQ(proboExports_CalcSizeOfResponse(row.type, pTypes, row.n), row.responseSize);
    }
}

TEST(ProboExportsTest, HeadersLieOnTheWireAsWritten)
{
    const UINT8 wire[] = {0xDE, 0xAB, 0xB9, 0x8D, 0x08, 0, 0, 0, 0x64, 0, 0, 0};
    ProboExports_MsgHeader header = {PROBO_EXPORTS__MESSAGE_MAGIC, 8, 100};
    // Comparing the 12 raw bytes also shows that three 32-bit fields lie without padding, lowest
    // byte first: the length 100 appears as 0x64 followed by three zeros.
    EXPECT_EQ(memcmp(&header, wire, sizeof(wire)), 0);
    const UINT8 end[] = {0xF0, 0xFF, 0xFF, 0x0F, 3, 0, 0, 0, 0, 0, 0, 0};
    ProboExports_ObjHeader endHeader = {PROBO_EXPORTS_OBJ_TYPE__RESPONSE_END, 3, 0};
    EXPECT_EQ(memcmp(&endHeader, end, sizeof(end)), 0);
}

} // namespace
