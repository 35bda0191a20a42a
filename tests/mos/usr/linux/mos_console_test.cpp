#include <gtest/gtest.h>

#include <string>

#include "usr/linux/mos_console.h"

namespace {

TEST(ConsoleTest, ColorCodes)
{
    EXPECT_STREQ(mos_GetAnsiColorCode(COLOR_DEFAULT), "\033[0m");
    EXPECT_STREQ(mos_GetAnsiColorCode(COLOR_RED), "\033[31m");
    EXPECT_STREQ(mos_GetAnsiColorCode(COLOR_CYAN), "\033[36m");
    EXPECT_STREQ(mos_GetAnsiColorCode(COLOR_WAIT), "\033[37m");
}

TEST(ConsoleDeathTest, UnknownColorEndsTheProcess)
{
    EXPECT_EXIT(mos_GetAnsiColorCode((MosColor)8), testing::ExitedWithCode(255), "");
}

// Output captured by a test is no terminal, so no escape sequences appear.
TEST(ConsoleTest, PrettyPrintIsPlainWithoutATerminal)
{
    testing::internal::CaptureStdout();
    mos_PrettyPrint(COLOR_RED, "%d devices %s\n", 3, "ready");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "3 devices ready\n");
    EXPECT_FALSE(mos_ShouldUseColor());
}

} // namespace
