/*
 * Exercises the dump manager on a real directory: how file names are built, how dumps are created,
 * numbered and protected, and how many stay on disk. The name tests call the builders directly
 * with fixed input. The others share a fixture with one manager and one directory, and judge the
 * result by listing and reading what is on disk. A test calls init before it makes a file, and a
 * finished init is matched by one dumpMgr_Destroy, either in the test, which then clears bInit, or
 * in TearDown. Dump files and compare files have separate listing helpers because each kind has
 * its own bound.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/panic_expect.h"
#include "support/test_tmp.h"
#include "tgt_dump_mgr/tgt_dump_mgr.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string, so
// a missing file shows as a mismatch against nonempty expected text.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The dump files in dir, by name.
std::vector<std::string> dumpFilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix. is_regular_file follows links, so the separate
        // is_symlink test is what keeps out a link that leads to a regular file.
        if (name.rfind("dump.pid-", 0) == 0 && e.is_regular_file() && !e.is_symlink()) {
            names.push_back(name);
        }
    }
    // Directory order is unspecified. Within one process the names share the pid part, so sorting
    // puts zero-padded file numbers in order, 0002 before 0010.
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileNumberOf(const std::string &name)
{
    // The search starts behind the prefix because the prefix holds a dot itself. In
    // dump.pid-4242.0002.date-05-03 the dot is found at index 13 and the four characters from 14
    // give 0002. Four characters cover numbers up to 9999.
    size_t afterPid = name.find('.', strlen("dump.pid-"));
    return name.substr(afterPid + 1, 4);
}

TEST(DumpMgrTest, FileNameCarriesProcessNumberDateAndNamePart)
{
    // tm_mon counts from 0, so 2 is printed as 03 and 11 as 12. The file number is padded to four
    // digits but not cut: 2 becomes 0002 and 12345 stays whole.
    struct Case {
        long pid;
        UINT32 fileNum;
        int mday, mon, hour, min, sec;
        const char *pNamePart;
        const char *pExpected;
    } cases[] = {
        {4242, 2, 5, 2, 7, 8, 9, "ioh-strict-verify-write-io",
         "dump.pid-4242.0002.date-05-03.07-08-09.ioh-strict-verify-write-io.log"},
        {7, 12345, 31, 11, 23, 59, 59, "ioh-strict-verify-read-io",
         "dump.pid-7.12345.date-31-12.23-59-59.ioh-strict-verify-read-io.log"},
    };
    for (const Case &c : cases) {
        struct tm t = {};
        t.tm_mday = c.mday;
        t.tm_mon = c.mon;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        char name[256];
        ASSERT_TRUE(dumpMgr_BuildFileName(name, sizeof(name), c.pid, c.fileNum, &t, c.pNamePart));
        EXPECT_STREQ(name, c.pExpected);
        // A size equal to the name's length leaves no room for the terminator, so the builder must
        // refuse instead of cutting the name. This comes after the text check because it reuses
        // the buffer.
        EXPECT_FALSE(dumpMgr_BuildFileName(name, (UINT32)strlen(c.pExpected), c.pid, c.fileNum, &t, c.pNamePart));
    }
}

// A dump directory of the test's own.
class DumpMgrDirTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir = kavTest_TmpPath("dump");
        // Clears leftovers and does not create the directory, since making it is part of what
        // dumpMgr_Init is tested for.
        fs::remove_all(dir);
    }
    void TearDown() override
    {
        // Guards against destroying a manager that was never initialised or that the test has
        // already destroyed.
        if (bInit) {
            dumpMgr_Destroy(&mgr);
        }
        fs::remove_all(dir);
    }

    void init(const std::string &path)
    {
        dumpMgr_Init(&mgr, path.c_str());
        bInit = true;
    }

    // Creates one dump file holding text and closes it; its name, or "" when
    // none was made.
    std::string createWith(const std::string &text)
    {
        std::vector<std::string> before = dumpFilesIn(dir);
        // A non-null dummy, so a null seen afterwards must have been written by the call. It is
        // never used as a stream.
        FILE *pFile = reinterpret_cast<FILE *>(1);
        EXPECT_EQ(dumpMgr_CreateFile(&mgr, "test-part", &pFile), MOS_RC__SUCCESS);
        if (pFile == nullptr) {
            return "";
        }
        fwrite(text.data(), 1, text.size(), pFile);
        dumpMgr_CloseFile(&mgr, pFile);
        // The new name is the one absent from the earlier listing. Comparing names instead of
        // counts still works when the manager removes an old dump to make room.
        for (const std::string &name : dumpFilesIn(dir)) {
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                return name;
            }
        }
        // Differs from the empty string, so a file that was made but cannot be found is not
        // mistaken for a skipped dump.
        return "?";
    }

    std::string dir;
    DumpMgr mgr;
    bool bInit = false;
};

TEST_F(DumpMgrDirTest, InitCreatesTheDirectoryAndEndsThePathInASlash)
{
    init(dir);
    EXPECT_EQ(std::string(mgr.path), dir + "/");
    EXPECT_TRUE(fs::is_directory(dir));
    dumpMgr_Destroy(&mgr);
    // Covers a path that already has its slash, which must not be doubled, and a directory that
    // already exists.
    init(dir + "/");
    EXPECT_EQ(std::string(mgr.path), dir + "/");
    dumpMgr_Destroy(&mgr);
    // The manager was destroyed just above, so TearDown must not do it again.
    bInit = false;

    DumpMgr noDir;
    dumpMgr_Init(&noDir, nullptr);
    EXPECT_STREQ(noDir.path, "./");
    dumpMgr_Destroy(&noDir);
}

// Dump files hold raw user data: readable by the owner alone whatever the
// process's umask.
TEST_F(DumpMgrDirTest, FilesAreNumberedFromZeroAndOwnerOnly)
{
    init(dir);
    // With nothing masked, mode 0600 has to come from the manager itself. Under a umask of 077
    // even a file opened with 0666 would end up as 0600 and prove nothing.
    mode_t oldMask = umask(0);
    std::string first = createWith("a");
    std::string second = createWith("b");
    // The umask belongs to the whole process, so it is restored before the ASSERTs, which could
    // leave the test early.
    umask(oldMask);
    ASSERT_NE(first, "");
    ASSERT_NE(second, "");
    std::string pidPart = "dump.pid-" + std::to_string(getpid()) + ".";
    EXPECT_EQ(first.rfind(pidPart + "0000.date-", 0), 0u) << first;
    EXPECT_EQ(second.rfind(pidPart + "0001.date-", 0), 0u) << second;
    EXPECT_NE(first.find(".test-part.log"), std::string::npos) << first;
    for (const std::string &name : {first, second}) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(mgr.numDumpFilesCreated, 2u);
    EXPECT_EQ(mgr.numOpenFiles, 0u);
}

// Something already at the name a dump file is about to take is neither
// overwritten nor followed: the dump is skipped.
TEST_F(DumpMgrDirTest, ExistingFileOrLinkAtTheNameIsNotFollowedOrOverwritten)
{
    enum Kind { REGULAR, LINK_TO_FILE, DANGLING_LINK };
    for (Kind kind : {REGULAR, LINK_TO_FILE, DANGLING_LINK}) {
        init(dir);
        std::string target = dir + "/target";
        if (kind == LINK_TO_FILE) {
            kavTest_WriteFile(target, "keep me");
        }
        // Plant at the names of the next file for this and the next two
        // seconds, so that a second boundary cannot slip past.
        std::vector<std::string> planted;
        time_t now = time(nullptr);
        for (int s = 0; s < 3; s++) {
            // Adding to the time before conversion lets minutes and days roll over: from 10:00:59
            // the planted names carry 10:00:59, 10:01:00 and 10:01:01.
            time_t when = now + s;
            struct tm t;
            localtime_r(&when, &t);
            char name[256];
            // Uses the manager's own counter, so the planted name carries the number its next file
            // would get.
            ASSERT_TRUE(dumpMgr_BuildFileName(name, sizeof(name), (long)getpid(), mgr.numDumpFilesCreated, &t,
                                              "test-part"));
            std::string path = dir + "/" + name;
            if (kind == REGULAR) {
                kavTest_WriteFile(path, "planted");
            } else {
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            }
            planted.push_back(path);
        }

        FILE *pFile = reinterpret_cast<FILE *>(1);
        // A skipped dump is still reported as success; the null stream is the sign that no file
        // was made.
        EXPECT_EQ(dumpMgr_CreateFile(&mgr, "test-part", &pFile), MOS_RC__SUCCESS);
        EXPECT_EQ(pFile, nullptr) << kind;
        EXPECT_EQ(mgr.numOpenFiles, 0u);
        for (const std::string &path : planted) {
            if (kind == REGULAR) {
                EXPECT_EQ(readFile(path), "planted");
            } else {
                EXPECT_TRUE(fs::is_symlink(path));
            }
        }
        if (kind == LINK_TO_FILE) {
            EXPECT_EQ(readFile(target), "keep me");
        }
        if (kind == DANGLING_LINK) {
            // symlink_status looks at the target without following links. A create that went
            // through the dangling link would have made this file.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link was followed";
        }
        dumpMgr_Destroy(&mgr);
        bInit = false;
        fs::remove_all(dir);
    }
}

// The directory keeps at most the bound: the oldest dumps make room for new
// ones, and nothing that is not a dump file is touched or counted.
TEST_F(DumpMgrDirTest, DirectoryKeepsAtMostTheBoundRemovingTheOldest)
{
    init(dir);
    kavTest_WriteFile(dir + "/trc.0", "trace");
    kavTest_WriteFile(dir + "/outside", "outside");
    // The link's name matches the dump pattern, so it shows that the manager judges an entry by
    // more than its name.
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/dump.pid-1.0000.date-01-01.00-00-00.x.log").c_str()), 0);

    const UINT32 kMade = DUMP_MGR__MAX_KEPT_FILES + 8;
    for (UINT32 i = 0; i < kMade; i++) {
        ASSERT_NE(createWith("dump " + std::to_string(i)), "");
        EXPECT_LE(dumpFilesIn(dir).size(), (size_t)DUMP_MGR__MAX_KEPT_FILES);
    }
    std::vector<std::string> kept = dumpFilesIn(dir);
    ASSERT_EQ(kept.size(), (size_t)DUMP_MGR__MAX_KEPT_FILES);
    // The newest are kept, whole.
    for (UINT32 k = 0; k < kept.size(); k++) {
        // The first eight dumps are gone, so the kept ones start at number 8: for k = 0 the number
        // is 0008 and the text is dump 8.
        UINT32 num = kMade - DUMP_MGR__MAX_KEPT_FILES + k;
        char expectedNum[8];
        snprintf(expectedNum, sizeof(expectedNum), "%04u", num);
        EXPECT_EQ(fileNumberOf(kept[k]), expectedNum);
        EXPECT_EQ(readFile(dir + "/" + kept[k]), "dump " + std::to_string(num));
    }
    EXPECT_EQ(readFile(dir + "/trc.0"), "trace");
    EXPECT_EQ(readFile(dir + "/outside"), "outside");
    EXPECT_TRUE(fs::is_symlink(dir + "/dump.pid-1.0000.date-01-01.00-00-00.x.log"));
}

// The scan's compare dumps, by name.
std::vector<std::string> compareFilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("compare_", 0) == 0 && e.is_regular_file() && !e.is_symlink()) {
            names.push_back(name);
        }
    }
    // Sorting only makes two listings comparable. It is not offset order, as compare_12_10240
    // comes before compare_12_2048.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DumpMgrTest, CompareFileNameIsCombOffsetAndSide)
{
    // The comb is written in hex without a prefix and the offset in decimal, so 0x12 and 4096 give
    // 12_4096. The last case uses the widest values of both types.
    struct Case {
        UINT64 combId;
        UINT32 offsetInComb;
        const char *pSide;
        const char *pExpected;
    } cases[] = {
        {0x12, 4096, DUMP_MGR__COMPARE_SIDE_PRI, "compare_12_4096_pri.log"},
        {0x1100ab, 6144, DUMP_MGR__COMPARE_SIDE_SEC, "compare_1100ab_6144_sec.log"},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, DUMP_MGR__COMPARE_SIDE_PRI,
         "compare_ffffffffffffffff_4294967295_pri.log"},
    };
    for (const Case &c : cases) {
        char name[128];
        ASSERT_TRUE(dumpMgr_BuildCompareFileName(name, sizeof(name), c.combId, c.offsetInComb, c.pSide));
        EXPECT_STREQ(name, c.pExpected);
        EXPECT_FALSE(
            dumpMgr_BuildCompareFileName(name, (UINT32)strlen(c.pExpected), c.combId, c.offsetInComb, c.pSide));
    }
}

// A compare dump of the same comb and offset replaces the last one's bytes,
// and is the owner's alone even where a file readable by others stood; a
// symbolic link at the name is neither followed nor replaced.
TEST_F(DumpMgrDirTest, CompareFileIsRewrittenForTheOwnerOnlyAndLinksAreRefused)
{
    init(dir);
    const std::string path = dir + "/compare_12_4096_pri.log";
    // The old content is longer than the new, so bytes left over from an incomplete replacement
    // would show.
    kavTest_WriteFile(path, std::string(100, 'x'));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string data = "tooth";
    EXPECT_EQ(dumpMgr_WriteCompareFile(&mgr, 0x12, 4096, DUMP_MGR__COMPARE_SIDE_PRI, data.data(), data.size()),
              MOS_RC__SUCCESS);
    EXPECT_EQ(readFile(path), data);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string target = dir + "/target";
    kavTest_WriteFile(target, "keep me");
    const std::string linked = dir + "/compare_12_8192_sec.log";
    const std::string dangling = dir + "/compare_12_10240_sec.log";
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
    // Unlike dumpMgr_CreateFile, which reports success for a skipped dump, a refused compare file
    // is an error.
    EXPECT_EQ(dumpMgr_WriteCompareFile(&mgr, 0x12, 8192, DUMP_MGR__COMPARE_SIDE_SEC, data.data(), data.size()),
              MOS_RC__ERROR);
    EXPECT_EQ(dumpMgr_WriteCompareFile(&mgr, 0x12, 10240, DUMP_MGR__COMPARE_SIDE_SEC, data.data(), data.size()),
              MOS_RC__ERROR);
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_FALSE(fs::exists(dir + "/nowhere"));
}

// Compare dumps are bounded as dump files are, each kind on its own: the
// oldest compare dumps go, a rewrite at the bound removes nothing, and dump
// files are neither counted nor removed.
TEST_F(DumpMgrDirTest, CompareFilesKeepAtMostTheBound)
{
    init(dir);
    ASSERT_NE(createWith("a dump"), "");
    const std::string data = "tooth";
    const UINT32 kMade = DUMP_MGR__MAX_KEPT_FILES + 8;
    for (UINT32 i = 0; i < kMade; i++) {
        // Stepping the offset by 2048 gives a new name each round, so the files pile up instead of
        // being rewritten.
        ASSERT_EQ(dumpMgr_WriteCompareFile(&mgr, 0x12, i * 2048, DUMP_MGR__COMPARE_SIDE_PRI, data.data(),
                                           data.size()),
                  MOS_RC__SUCCESS);
        EXPECT_LE(compareFilesIn(dir).size(), (size_t)DUMP_MGR__MAX_KEPT_FILES);
    }
    std::vector<std::string> kept = compareFilesIn(dir);
    ASSERT_EQ(kept.size(), (size_t)DUMP_MGR__MAX_KEPT_FILES);
    EXPECT_FALSE(fs::exists(dir + "/compare_12_0_pri.log"));
    const std::string newest = "compare_12_" + std::to_string((kMade - 1) * 2048) + "_pri.log";
    EXPECT_TRUE(fs::exists(dir + "/" + newest));
    // The newest again: the same set stays.
    ASSERT_EQ(dumpMgr_WriteCompareFile(&mgr, 0x12, (kMade - 1) * 2048, DUMP_MGR__COMPARE_SIDE_PRI, data.data(),
                                       data.size()),
              MOS_RC__SUCCESS);
    EXPECT_EQ(compareFilesIn(dir), kept);
    EXPECT_EQ(dumpFilesIn(dir).size(), 1u);
}

TEST(DumpMgrDeathTest, PathThatDoesNotFitWithItsSlashIsABrokenInvariant)
{
    DumpMgr mgr;
    // One character below the constant: the slash that init adds brings the path to the full
    // constant, which must already be too long.
    std::string longPath(DUMP_MGR__DIR_NAME_MAX_LEN - 1, 'a');
    KAV_EXPECT_PANIC("dump directory path too long", dumpMgr_Init(&mgr, longPath.c_str()));
}

} // namespace
