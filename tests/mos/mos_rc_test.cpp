/*
 * Checks the MOS return codes against lists written out by hand: number, name, type and text. One
 * test compares selected codes in full, another walks the whole table and decides for each number
 * whether it is defined, and a third looks up numbers in gaps and past the end. The lists here are
 * independent of the tables under test, so a change to a code must be made in both places. The two
 * number sets near the middle drive the walk over the table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mos_rc.h"

namespace {

// One expected code. A null pText means that the text is not compared for that row, while number,
// name and type still are.
struct RcCase {
    Mos_RC rc;
    UINT32 value;
    const char *pName;
    MosRCType type;
    const char *pText;
};

// The codes whose texts operators see from the data server's subsystems,
// exactly as published.
const RcCase PUBLISHED_CODES[] = {
    {MOS_RC__ERROR, 1, "ERROR", MOS_RC_TYPE__INTERNAL,
     "Error"},
    {MOS_RC__PENDING, 2, "PENDING", MOS_RC_TYPE__INTERNAL,
     "Pending"},
    {MOS_RC__NOT_FOUND, 3, "NOT_FOUND", MOS_RC_TYPE__INTERNAL,
     "Not found"},
    {MOS_RC__NOT_CONN, 4, "NOT_CONN", MOS_RC_TYPE__INTERNAL,
     "Not connected"},
    {MOS_RC__ALREADY_EXISTS, 7, "ALREADY_EXISTS", MOS_RC_TYPE__INTERNAL,
     "Already exists"},
    {MOS_RC__INVALID, 11, "INVALID", MOS_RC_TYPE__INTERNAL,
     "Invalid"},
    {MOS_RC__INTERFACE_ERROR, 26, "INTERFACE_ERROR", MOS_RC_TYPE__INTERNAL,
     "Interface error"},
    {MOS_RC__RETRY, 32, "RETRY", MOS_RC_TYPE__INTERNAL,
     "Retry"},
    {MOS_RC__NO_DEVICES, 45, "NO_DEVICES", MOS_RC_TYPE__INTERNAL,
     "No devices specified for KAV"},
    {MOS_RC__UNKNOWN_MSG, 46, "UNKNOWN_MSG", MOS_RC_TYPE__CLIENT,
     "Unknown error. Please contact Customer Support"},
    {MOS_RC__NO_TEST, 50, "NO_TEST", MOS_RC_TYPE__INTERNAL,
     "Test not found"},
    {MOS_RC__NEED_WRITE_ACCESS, 58, "NEED_WRITE_ACCESS", MOS_RC_TYPE__INTERNAL,
     "Write access is needed"},
    {MOS_RC__WRONG_TGT_ID, 59, "WRONG_TGT_ID", MOS_RC_TYPE__INTERNAL,
     "Wrong KAV ID. The provided hostnames probably belong to other KAV's or the provided KAV ID format is illegal."},
    {MOS_RC__PARAMETER_OUT_OF_RANGE, 64, "PARAMETER_OUT_OF_RANGE", MOS_RC_TYPE__INTERNAL,
     "Parameter out of range"},
    {MOS_RC__SUCCESS, 65, "SUCCESS", MOS_RC_TYPE__CLIENT,
     "Success"},
    {MOS_RC__NO_RESOURCES, 67, "NO_RESOURCES", MOS_RC_TYPE__CLIENT,
     "Insufficient resources"},
    {MOS_RC__TIMEOUT, 68, "TIMEOUT", MOS_RC_TYPE__CLIENT,
     "A timeout occurred"},
    {MOS_RC__COMMUNICATION_ERROR, 69, "COMMUNICATION_ERROR", MOS_RC_TYPE__CLIENT,
     "Communication error"},
    {MOS_RC__WRONG_RECONF_MODE, 70, "WRONG_RECONF_MODE", MOS_RC_TYPE__CLIENT,
     "KAV is being configured. Please retry the command"},
    {MOS_RC__TGT_ADD_DEV_SIZE_PROBLEM, 72, "TGT_ADD_DEV_SIZE_PROBLEM", MOS_RC_TYPE__CLIENT,
     "The KAV device size is out of the supported range"},
    {MOS_RC__TGT_ADD_DEV_IO_ERROR, 73, "TGT_ADD_DEV_IO_ERROR", MOS_RC_TYPE__CLIENT,
     "Add KAV device IO error"},
    {MOS_RC__DUPLICATE_TGT_DEVICE_NAME, 100, "DUPLICATE_TGT_DEVICE_NAME", MOS_RC_TYPE__CLIENT,
     "Duplicate KAV device name"},
    {MOS_RC__TGT_DEVICE_NOT_FOUND, 126, "TGT_DEVICE_NOT_FOUND", MOS_RC_TYPE__CLIENT,
     "Could not find the KAV device"},
    {MOS_RC__INVALID_DEV_ID, 139, "INVALID_DEV_ID", MOS_RC_TYPE__CLIENT,
     "The device ID is invalid. Please use a valid device ID."},
    {MOS_RC__TOO_MANY_IPS, 186, "TOO_MANY_IPS", MOS_RC_TYPE__CLIENT,
     "There are too many IP addresses for KAV"},
    {MOS_RC__NO_RESULTS_RETURNED, 209, "NO_RESULTS_RETURNED", MOS_RC_TYPE__CLIENT,
     "No results have been returned"},
    {MOS_RC__INVALID_DEVICE_PATH, 292, "INVALID_DEVICE_PATH", MOS_RC_TYPE__CLIENT,
     "The path to the device is invalid. Please ensure that you are using the correct path."},
    {MOS_RC__NOT_SUPPORTED, 297, "NOT_SUPPORTED", MOS_RC_TYPE__CLIENT,
     "This command is not supported."},
    {MOS_RC__DISABLED, 321, "DISABLED", MOS_RC_TYPE__INTERNAL,
     "Feature is disabled."},
    {MOS_RC__INVALID_DEVICE_HEADER_SIGNATURE, 351, "INVALID_DEVICE_HEADER_SIGNATURE", MOS_RC_TYPE__CLIENT,
     "Found an invalid device header signature"},
    {MOS_RC__INVALID_PERFORMANCE_PARAMETER, 408, "INVALID_PERFORMANCE_PARAMETER", MOS_RC_TYPE__CLIENT,
     "Performance parameter value is out of range. Please refer to the events log for further details"},
    {MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED, 411, "LOGICAL_BLOCK_CHECK_GUARD_FAILED", MOS_RC_TYPE__CLIENT,
     "T10 DIF 'guard' failed a verification check"},
    {MOS_RC__LOGICAL_BLOCK_CHECK_APP_TAG_FAILED, 412, "LOGICAL_BLOCK_CHECK_APP_TAG_FAILED", MOS_RC_TYPE__CLIENT,
     "T10 DIF 'AppTag' failed a verification check"},
    {MOS_RC__LOGICAL_BLOCK_CHECK_REF_TAG_FAILED, 413, "LOGICAL_BLOCK_CHECK_REF_TAG_FAILED", MOS_RC_TYPE__CLIENT,
     "T10 DIF 'RefTag' failed a verification check"},
    {MOS_RC__UMT_NUM_UPDATE_IS_STUCK, 416, "UMT_NUM_UPDATE_IS_STUCK", MOS_RC_TYPE__CLIENT,
     "Update of UMT num takes too long"},
    {MOS_RC__DEPRECATED_MSG, 422, "DEPRECATED_MSG", MOS_RC_TYPE__CLIENT,
     "Deprecated message. Please contact Customer Support."},
    {MOS_RC__NO_MEMORY, 433, "NO_MEMORY", MOS_RC_TYPE__CLIENT,
     "Out of memory"},
    {MOS_RC__RUD_DOES_NOT_EXIST, 444, "RUD_DOES_NOT_EXIST", MOS_RC_TYPE__CLIENT,
     "The RUD could not be found"},
    {MOS_RC__RUD_TOO_OLD, 466, "RUD_TOO_OLD", MOS_RC_TYPE__CLIENT,
     "The version of the RUD is too old"},
    {MOS_RC__ERROR_LOADING_SECURITY, 479, "ERROR_LOADING_SECURITY", MOS_RC_TYPE__CLIENT,
     "Failed loading the security module"},
    {MOS_RC__SECURITY_IS_DISABLED, 484, "SECURITY_IS_DISABLED", MOS_RC_TYPE__CLIENT,
     "This command cannot be used when secure communication is disabled"},
    {MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, 515, "DEV_ALREADY_TAKEN_BY_ANOTHER", MOS_RC_TYPE__CLIENT,
     "Device already added to another KAV. To override, add the specific kav device with force device takeover."},
    {MOS_RC__TGT_CACHE_EXCEEDS_LIMIT, 531, "TGT_CACHE_EXCEEDS_LIMIT", MOS_RC_TYPE__CLIENT,
     "Requested cache size exceeds limit"},
    {MOS_RC__CERTIFICATE_DOES_NOT_EXIST, 536, "CERTIFICATE_DOES_NOT_EXIST", MOS_RC_TYPE__CLIENT,
     "The certificate file could not be found"},
    {MOS_RC__SECTOR_SIZE_NOT_SUPPORTED, 557, "SECTOR_SIZE_NOT_SUPPORTED", MOS_RC_TYPE__CLIENT,
     "One of the devices is using a sector size different than 512 bytes per sector. Currently, Vostrel system only supports KAV devices with 512 bytes per sector."},
    {MOS_RC__TGT_ADD_FCACHE_DEV_OPEN_ERROR, 559, "TGT_ADD_FCACHE_DEV_OPEN_ERROR", MOS_RC_TYPE__CLIENT,
     "Could not open Fcache Device"},
    {MOS_RC__TGT_ADD_FCACHE_DEV_IO_ERROR, 584, "TGT_ADD_FCACHE_DEV_IO_ERROR", MOS_RC_TYPE__CLIENT,
     "Add Fcache Device device IO error"},
    {MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER, 589, "DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER", MOS_RC_TYPE__CLIENT,
     "Device already added to another KAV. To override, add the specific kav device with force device takeover."},
    {MOS_RC__ILLEGAL, 0, "ILLEGAL", MOS_RC_TYPE__INTERNAL, nullptr},
    // TRUE and FALSE are macros as well: the list must keep them as names.
    {MOS_RC__FALSE, 414, "FALSE", MOS_RC_TYPE__CLIENT, nullptr},
    {MOS_RC__TRUE, 415, "TRUE", MOS_RC_TYPE__CLIENT, nullptr},
    {MOS_RC__MARROWE_INSUFFICIENT_STORAGE_POOL_CAPACITY, 2551, "MARROWE_INSUFFICIENT_STORAGE_POOL_CAPACITY",
     MOS_RC_TYPE__CLIENT, nullptr},
};

// Expands ranges whose two ends both belong to them: {44, 45} gives 44 and 45, and {64, 64} gives
// 64 alone.
std::set<UINT32> rangeSet(std::initializer_list<std::pair<UINT32, UINT32>> ranges)
{
    std::set<UINT32> values;
    for (auto [first, last] : ranges) {
        // The bound is inclusive, so a range must not end at 0xFFFFFFFF: v would wrap to 0 and the
        // loop would not end.
        for (UINT32 v = first; v <= last; v++) {
            values.insert(v);
        }
    }
    return values;
}

// A defined code outside this set is expected to be of the client type. For example, 46 lies
// between {44, 45} and {47, 48} and is a client code, as is 65, the success code. Numbers without
// a definition may fall inside a range without harm, because the walk skips them before it
// consults the set.
const std::set<UINT32> INTERNAL_CODES =
    rangeSet({{0, 36}, {38, 42}, {44, 45}, {47, 48}, {50, 54}, {56, 61}, {64, 64}, {204, 205}, {214, 214}, {221, 221},
              {321, 321}, {362, 362}, {402, 403}, {409, 409}, {417, 418}, {438, 438}, {457, 457}, {595, 596},
              {621, 622}, {627, 628}});

// Codes whose description is just "Internal Error #". The gaps are internal codes with a text of
// their own: 7, 11, 26 and 32 are left out here and appear above as "Already exists", "Invalid",
// "Interface error" and "Retry". Giving one of the listed codes a proper text means taking it out
// of this set.
const std::set<UINT32> INTERNAL_ERROR_TEXT_CODES =
    rangeSet({{5, 6}, {8, 10}, {12, 25}, {27, 31}, {33, 36}, {39, 39}, {42, 42}, {44, 44}, {47, 48}, {51, 53},
              {56, 57}, {60, 60}, {362, 362}});

} // namespace

// Goes through the lookup macros, so it covers both the enum values and the tables behind them.
// The trace scope puts the code's name into a failure message.
TEST(MosRcTest, PublishedCodesHaveTheirValueNameTypeAndText)
{
    for (const RcCase &c : PUBLISHED_CODES) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ((UINT32)c.rc, c.value);
        EXPECT_STREQ(MOS_RC__GET_STR(c.rc), c.pName);
        EXPECT_EQ(MOS_RC__GET_TYPE(c.rc), c.type);
        // The null check is needed because a null pointer here means "not compared", and
        // EXPECT_STREQ would treat it as a value to match.
        if (c.pText != nullptr) {
            EXPECT_STREQ(MOS_RC__GET_SPEC_STR(c.rc), c.pText);
        }
    }
}

TEST(MosRcTest, EveryDefinedCodeHasNameTextAndTheRightType)
{
    UINT32 numDefined = 0;
    // MOS_RC__LAST is an exclusive bound, so the walk visits each slot of the tables once, gaps
    // included.
    for (UINT32 v = 0; v < MOS_RC__LAST; v++) {
        SCOPED_TRACE(v);
        // An empty name marks a number that has no code. The three tables must agree on this: such
        // a slot also has an empty description and the invalid type, so a code added to only one
        // table is caught.
        const bool bDefined = MOS_RC_NAMES_TABLE[v][0] != '\0';
        if (!bDefined) {
            EXPECT_STREQ(MOS_RC_DESC_TABLE[v], "");
            EXPECT_EQ(MOS_RC_TYPES_TABLE[v], MOS_RC_TYPE__INVALID);
            continue;
        }
        numDefined++;
        EXPECT_STRNE(MOS_RC_DESC_TABLE[v], "");
        // The text lookup falls back to this string for a gap such as 127. A defined code must
        // never get it, or operators would see a known error as unknown.
        EXPECT_STRNE(MOS_RC__GET_SPEC_STR(v), "MOS_RC__UNKNOWN");
        const MosRCType expected = INTERNAL_CODES.count(v) ? MOS_RC_TYPE__INTERNAL : MOS_RC_TYPE__CLIENT;
        EXPECT_EQ(MOS_RC_TYPES_TABLE[v], expected);
        // Comparing the two truth values checks both directions: a code with the generic text must
        // be in the set, and a code in the set must have the generic text.
        EXPECT_EQ(std::string(MOS_RC_DESC_TABLE[v]) == "Internal Error #", INTERNAL_ERROR_TEXT_CODES.count(v) == 1)
            << MOS_RC_NAMES_TABLE[v];
    }
    // A code removed from all three tables would look like an ordinary gap and pass the loop, so
    // the total is pinned as well. Adding or removing a code means changing this number.
    EXPECT_EQ(numDefined, 695u);
}

// Expected results for one looked-up number; as above, a null pText leaves the text unchecked.
struct FallbackCase {
    UINT32 value;
    const char *pName;
    const char *pText;
    MosRCType type;
};

TEST(MosRcTest, LookupsFallBackOutsideTheList)
{
    // Inside a gap the name comes straight from the table and is empty, while the text already
    // falls back. From 2552 on, just past the last code 2551, there is no slot to read and both
    // lookups fall back. The row for 2551 guards against a bound that is one too small.
    const FallbackCase cases[] = {
        {127, "", "MOS_RC__UNKNOWN", MOS_RC_TYPE__INVALID},   // gap between 126 and 133
        {1287, "", "MOS_RC__UNKNOWN", MOS_RC_TYPE__INVALID},  // gap before 2500
        {2552, "MOS_RC__UNKNOWN", "MOS_RC__UNKNOWN", MOS_RC_TYPE__INVALID},
        {0xFFFFFFFFu, "MOS_RC__UNKNOWN", "MOS_RC__UNKNOWN", MOS_RC_TYPE__INVALID},
        {2551, "MARROWE_INSUFFICIENT_STORAGE_POOL_CAPACITY", nullptr, MOS_RC_TYPE__CLIENT},
    };
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(MOS_RC__GET_STR(c.value), c.pName);
        if (c.pText != nullptr) {
            EXPECT_STREQ(MOS_RC__GET_SPEC_STR(c.value), c.pText);
        }
        EXPECT_EQ(MOS_RC__GET_TYPE(c.value), c.type);
    }
    // A negative int from a careless caller is still outside the table.
    EXPECT_STREQ(MOS_RC__GET_STR(-1), "MOS_RC__UNKNOWN");
}

TEST(MosRcTest, OnlySuccessIsSuccess)
{
    EXPECT_TRUE(MOS_RC__IS_SUCCESS(MOS_RC__SUCCESS));
    // Success is 65, not 0, so MOS_RC__ILLEGAL with its value 0 must not pass for it. Nor may
    // MOS_RC__TRUE, which answers a question and is a different code.
    for (Mos_RC rc : {MOS_RC__ILLEGAL, MOS_RC__ERROR, MOS_RC__PENDING, MOS_RC__TRUE, MOS_RC__LAST}) {
        EXPECT_FALSE(MOS_RC__IS_SUCCESS(rc)) << MOS_RC__GET_STR(rc);
    }
}
