/*
 * Checks the version number packed into 32 bits, the version texts, the split into four separate
 * parts and the comparison macros. The same release shows up in each form: 2, 0 and 14002 in the
 * packed number, with 105 carried only by the texts and the details. The comparison rows are
 * evaluated into a table first and then checked in one loop, several of them against the current
 * version.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "mos_version.h"

// Major takes the top 8 bits, minor the next 8 and build the low 16, so V(2, 0, 14002) is
// 0x020036B2 and a plain integer compare ranks major before minor before build.
#define V(major, minor, build) MOS_VERSION__MAKE(major, minor, build)

TEST(MosVersionTest, NumericVersionsAndTheirParts)
{
    EXPECT_EQ(mosNumericVersion_G, 0x020036B2u);
    EXPECT_EQ(mosNumericMajorVersion_G, 0x02000000u);
    EXPECT_EQ(MOS_VERSION__UNKNOWN, 0xFFFFFFFFu);
    EXPECT_EQ(MOS_VERSION__OLD, 0u);
    // Each field gets a different value that fills its width, so a wrong shift or mask shows up.
    // The three fields use all 32 bits, and the patch reads as 0.
    const MosNumericVersion v = V(0xAB, 0xCD, 0xEF01);
    EXPECT_EQ(MOS_VERSION__GET_MAJOR(v), 0xABu);
    EXPECT_EQ(MOS_VERSION__GET_MINOR(v), 0xCDu);
    EXPECT_EQ(MOS_VERSION__GET_BUILD(v), 0xEF01u);
    EXPECT_EQ(MOS_VERSION__GET_PATCH(v), 0u);
}

TEST(MosVersionTest, Texts)
{
    EXPECT_STREQ(pMosVersionExposed_G, "Qor Vostrel Version: R2_0.14002.105");
    const std::string version = mosVersion_Get();
    const std::string prefix = "private Vostrel R2_0.14002.105_Release ";
    // Must stop the test on a mismatch: the substr below throws when the text is shorter than the
    // prefix.
    ASSERT_EQ(version.substr(0, prefix.size()), prefix);
    // The build date as the compiler spells it: "Mmm dd yyyy", the day padded
    // with a blank.
    const std::string date = version.substr(prefix.size());
    ASSERT_EQ(date.size(), 11u) << date;
    // One pattern letter per character of the date. Letters without a case of their own below, d
    // and Y, require a digit; D also takes a blank, as in "Jan  5 2024".
    const char *pShape = "Aaa_Dd_YYYY";
    for (size_t i = 0; i < date.size(); i++) {
        // The ctype functions are undefined for negative values, which a plain char can hold.
        const unsigned char ch = date[i];
        const bool ok = pShape[i] == 'A'   ? isupper(ch)
                        : pShape[i] == 'a' ? islower(ch)
                        : pShape[i] == '_' ? ch == ' '
                        : pShape[i] == 'D' ? (ch == ' ' || (ch >= '1' && ch <= '3'))
                                           : isdigit(ch);
        EXPECT_TRUE(ok) << date << " at " << i;
    }
    EXPECT_FALSE(mosVersion_IsDebugBuild());
}

TEST(MosVersionTest, DetailsGoOnlyWhereAsked)
{
    // 99 is none of the expected values, so an output left unwritten is noticed. The two calls
    // swap which pointers are null, so each output is both asked for and skipped once.
    UINT32 majorHigh = 99, minorLow = 99;
    mosVersion_GetDetails(&majorHigh, nullptr, nullptr, &minorLow);
    EXPECT_EQ(majorHigh, 2u);
    EXPECT_EQ(minorLow, 105u);
    UINT32 majorLow = 99, minorHigh = 99;
    mosVersion_GetDetails(nullptr, &majorLow, &minorHigh, nullptr);
    EXPECT_EQ(majorLow, 0u);
    EXPECT_EQ(minorHigh, 14002u);
}

// The "major" rules also look at the minor, rounded down to tens: 2.0 and 2.9 count as the same
// major version, 2.0 and 2.10 do not, and 2.5 is lower than 2.12 because 0 < 10.
TEST(MosVersionTest, ComparisonRules)
{
    // Compatible means equal major and minor and a build in the same ten thousand: 10000 and 19999
    // both give 1 and match, while 14002 and 9999 give 1 and 0 and do not.
    const struct {
        const char *pWhat;
        bool result;
        bool expected;
    } cases[] = {
        {"plain: unknown is the highest", MOS_VERSION__IS_HIGHER(MOS_VERSION__UNKNOWN, V(0xFF, 0xFF, 0xFFFE)), true},
        {"plain: lower-equal on equal", MOS_VERSION__IS_LOWER_EQUAL(V(2, 0, 5), V(2, 0, 5)), true},
        {"plain: build decides", MOS_VERSION__IS_LOWER(V(2, 0, 5), V(2, 0, 6)), true},
        {"plain: major outweighs build", MOS_VERSION__IS_HIGHER_EQUAL(V(1, 0, 0xFFFF), V(2, 0, 0)), false},

        {"same major: minors 0 and 9", MOS_VERSION__IS_SAME_MAJOR_VERSION(V(2, 0, 1), V(2, 9, 7)), true},
        {"same major: minors 0 and 10", MOS_VERSION__IS_SAME_MAJOR_VERSION(V(2, 0, 1), V(2, 10, 1)), false},
        {"same major: other major", MOS_VERSION__IS_SAME_MAJOR_VERSION(V(1, 0, 0), V(2, 0, 0)), false},

        {"lower major: lower major, higher minor", MOS_VERSION__IS_LOWER_MAJOR_VERSION(V(1, 99, 0), V(2, 0, 0)), true},
        {"lower major: minors 5 and 12", MOS_VERSION__IS_LOWER_MAJOR_VERSION(V(2, 5, 0), V(2, 12, 0)), true},
        {"lower major: same rounded minor", MOS_VERSION__IS_LOWER_MAJOR_VERSION(V(2, 1, 0), V(2, 9, 0)), false},
        {"lower or equal major: same rounded minor", MOS_VERSION__IS_LOWER_OR_EQUAL_MAJOR_VERSION(V(2, 9, 0), V(2, 1, 0)),
         true},
        {"lower or equal major: higher minor", MOS_VERSION__IS_LOWER_OR_EQUAL_MAJOR_VERSION(V(2, 10, 0), V(2, 9, 0)),
         false},

        {"same minor: builds differ", MOS_VERSION__IS_SAME_MINOR_VERSION(V(2, 0, 1), V(2, 0, 9999)), true},
        {"same minor: minors differ", MOS_VERSION__IS_SAME_MINOR_VERSION(V(2, 0, 1), V(2, 1, 1)), false},

        {"compatible: builds 14002 and 12000", MOS_VERSION__IS_COMPATIBLE(mosNumericVersion_G, MOS_VERSION__2_01_2), true},
        {"compatible: builds 14002 and 0", MOS_VERSION__IS_COMPATIBLE(mosNumericVersion_G, MOS_VERSION__1_40), false},
        {"compatible: builds 10000 and 19999", MOS_VERSION__IS_COMPATIBLE(V(2, 0, 10000), V(2, 0, 19999)), true},
        {"compatible: minors differ", MOS_VERSION__IS_COMPATIBLE(V(2, 1, 14002), V(2, 0, 14002)), false},

        {"current or newer: compatible", MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION_OR_NEWER(MOS_VERSION__2_01), true},
        {"current or newer: newer", MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION_OR_NEWER(V(2, 1, 0)), true},
        {"current or newer: older", MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION_OR_NEWER(V(2, 0, 9999)), false},
        {"lower than current", MOS_VERSION__IS_LOWER_THAN_CURRENT_VERSION(MOS_VERSION__2_01_4_HF1), true},

        {"upgradable: 1.32.x", MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(V(1, 32, 7)), true},
        {"upgradable: 1.33", MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(MOS_VERSION__1_33), true},
        {"upgradable: 2.0.x", MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(MOS_VERSION__2_01_1), true},
        {"upgradable: 1.31.1", MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(MOS_VERSION__1_31_P1), false},
        {"upgradable: 1.34", MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(V(1, 34, 0)), false},
    };
    for (const auto &c : cases) {
        // The macros have already run by now, so the row's text is what tells which rule failed;
        // the loop goes on to the remaining rows.
        EXPECT_EQ(c.result, c.expected) << c.pWhat;
    }
}
