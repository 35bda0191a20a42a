// The flash read cache's fixed rules, by table: the manager's operational
// modes against the driver's device states, the error bit of each request
// code, and when two configurations count as equal.
#include "fcache/fcache.h"

#include <gtest/gtest.h>

namespace {

// The two conversions undo each other for modes 1 to 5 but signal an unknown value differently:
// 259 from mode to state, 0 from state to mode.
TEST(FcacheRulesTest, ModesAndDriverStates)
{
    struct Case {
        UINT32 mode;
        UINT32 state;
    };
    // The states do not rise with the modes (mode 1 gives 258, mode 5 gives 2), so each pair is
    // listed rather than computed.
    const Case cases[] = {{1, 258}, {2, 6}, {3, 10}, {4, 14}, {5, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(fcache_RudToDriverOpmode(c.mode), c.state);
        EXPECT_EQ(fcache_DriverOpmodeToRud(c.state), c.mode);
    }
    for (UINT32 mode : {0u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(fcache_RudToDriverOpmode(mode), 259u) << mode;
    }
    // The driver's other states have no mode: initial, stopped, throttled, max.
    for (UINT64 state : {0ull, 1ull, 15ull, 259ull, 1ull << 40}) {
        // 259 is also the answer to an unknown mode, so converting mode 6 there and back yields 0,
        // not 6.
        EXPECT_EQ(fcache_DriverOpmodeToRud(state), 0u) << state;
    }
}

TEST(FcacheRulesTest, ErrorBitOfEachCode)
{
    struct Case {
        Mos_RC rc;
        UINT32 bit;
    };
    // Several codes share a bit, so a bit cannot be turned back into its code; ALREADY_EXISTS sets
    // none, just like success.
    const Case cases[] = {
        {MOS_RC__SUCCESS, 0},
        {MOS_RC__ALREADY_EXISTS, 0},
        {MOS_RC__NO_RESOURCES, 4},
        {MOS_RC__NO_MEMORY, 4},
        {MOS_RC__FCACHE_INVALID_DRIVER_PATH, 512},
        {MOS_RC__FCACHE_API_VERSION_MISMATCH, 32},
        {MOS_RC__FCACHE_DEV_NOT_FOUND, 2},
        {MOS_RC__DEV_ALREADY_TAKEN_BY_ANOTHER, 1},
        {MOS_RC__DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER, 1},
        {MOS_RC__FCACHE_DEV_IS_PARTITIONED, 1},
        {MOS_RC__FCACHE_MULTIPLE_PATHS_TO_DEVICE, 64},
        {MOS_RC__ERROR, 64},
        {MOS_RC__TGT_ADD_FCACHE_DEV_OPEN_ERROR, 64},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fcache_RcToFCacheError(c.rc), c.bit) << c.rc;
    }
}

TEST(FcacheRulesTest, ConfigurationsEqual)
{
    // In order: maximum I/O, mode, page size, number of devices, device ids.
    const Fcache_cacheConf base = {128, 2, 4, 2, {0xC1, 0xC2}};
    struct Case {
        const char *pName;
        Fcache_cacheConf other;
        BOOL bEqual;
    };
    const Case cases[] = {
        {"same", base, TRUE},
        {"devices in another order", {128, 2, 4, 2, {0xC2, 0xC1}}, TRUE},
        {"another device", {128, 2, 4, 2, {0xC1, 0xC3}}, FALSE},
        {"one device less", {128, 2, 4, 1, {0xC1}}, FALSE},
        {"another mode", {128, 3, 4, 2, {0xC1, 0xC2}}, FALSE},
        {"another page size", {128, 2, 8, 2, {0xC1, 0xC2}}, FALSE},
        {"another maximum I/O", {64, 2, 4, 2, {0xC1, 0xC2}}, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(fcache_CacheConfigurationEqual(&base, &c.other), c.bEqual);
        // Asked both ways round because a comparison that only looked up the first list's devices
        // in the second would accept {0xC1} against {0xC1, 0xC2}.
        EXPECT_EQ(fcache_CacheConfigurationEqual(&c.other, &base), c.bEqual);
    }
    // Two empty lists are equal whatever the rest says.
    const Fcache_cacheConf emptyA = {128, 2, 4, 0, {}};
    const Fcache_cacheConf emptyB = {0, 0, 0, 0, {}};
    EXPECT_TRUE(fcache_CacheConfigurationEqual(&emptyA, &emptyB));

    Fcache_sourceConf a = {};
    Fcache_sourceConf b = {};
    a.sourceDevListSize = b.sourceDevListSize = 2;
    // The indexes cross: a holds D1, D2 and b holds D2, D1, so equality must not depend on
    // position.
    a.sourceDevList[0] = b.sourceDevList[1] = 0xD1;
    a.sourceDevList[1] = b.sourceDevList[0] = 0xD2;
    EXPECT_TRUE(fcache_SourceConfigurationEqual(&a, &b));
    // b is now D3, D1; the shared D1 is not enough for a match.
    b.sourceDevList[0] = 0xD3;
    EXPECT_FALSE(fcache_SourceConfigurationEqual(&a, &b));
    // Only D3 still counts in b, so size and content both differ from a.
    b.sourceDevListSize = 1;
    EXPECT_FALSE(fcache_SourceConfigurationEqual(&a, &b));
}

} // namespace
