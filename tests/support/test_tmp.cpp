/*
 * Builds scratch paths that are distinct per process and test, and writes whole files.
 */
#include "support/test_tmp.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

std::string kavTest_TmpPath(const char *pPrefix)
{
    std::filesystem::create_directories(KAV_TEST_TMP);
    // Outside a test (a global environment's set-up) the path names the program's run.
    const testing::TestInfo *pInfo = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = pInfo != nullptr ? pInfo->name() : "global";
    // Parameterised test names contain slashes, which would name folders that do not exist:
    // "Reads/0" becomes "Reads_0".
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(KAV_TEST_TMP) + "/" + pPrefix + "_" + std::to_string(getpid()) + "_" + name;
}

void kavTest_WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so the check below also catches an error in the last write.
    out.close();
    EXPECT_TRUE(out.good()) << path;
}
