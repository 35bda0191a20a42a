#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "usr/linux/mos_console.h"
#include "usr/mos_trace.h"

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

// Reads a key from a pseudo-terminal standing in for the console (in a
// child, since standard input is replaced): the key arrives without a line
// end and the terminal is back in line mode afterwards.
TEST(ConsoleTest, GetCharTakesOneKeyAndRestoresTheTerminal)
{
    EXPECT_EXIT(
        {
            alarm(5); // a read still waiting for a line end would hang
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) {
                exit(2);
            }
            int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            if (slave == -1 || dup2(slave, STDIN_FILENO) == -1 || write(master, "k", 1) != 1) {
                exit(3);
            }
            char key = 0;
            Mos_RC rc = mos_GetChar(&key, FALSE);
            struct termios after;
            tcgetattr(STDIN_FILENO, &after);
            bool bLineModeBack = (after.c_lflag & ICANON) && (after.c_lflag & ECHO);
            exit(rc == MOS_RC__SUCCESS && key == 'k' && bLineModeBack ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The failure names the step and the system's reason; the child copies its
// trace to standard error, where the death test reads it.
TEST(ConsoleTest, GetCharWithoutATerminalFails)
{
    EXPECT_EXIT(
        {
            int devNull = open("/dev/null", O_RDONLY);
            dup2(devNull, STDIN_FILENO);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            mosTrcLayer_DumpToStdout(TRUE);
            char key = 0;
            exit(mos_GetChar(&key, FALSE) == MOS_RC__ERROR ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "ERROR: Failed to get console attributes \\(on tcgetattr\\), Error : Inappropriate ioctl for device");
}

} // namespace
