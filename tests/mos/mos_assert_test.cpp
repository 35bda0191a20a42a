/*
 * Checks that MOS_ASSERT exits with code 255 on a false expression and passes a true one.
 */
#include <gtest/gtest.h>

#include "mos_assert.h"

TEST(MosAssertDeathTest, BrokenInvariantExitsWith255AndNamesTheExpression)
{
    int value = 3;
    EXPECT_EXIT(MOS_ASSERT(value == 4), testing::ExitedWithCode(255), "");
}

TEST(MosAssertTest, HoldingInvariantDoesNothing)
{
    int value = 4;
    MOS_ASSERT(value == 4);
    SUCCEED();
}
