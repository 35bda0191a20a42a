/*
 * Tests the file, directory and control device helpers: return codes, file modes, cut names and
 * the text of failure reports. FileTest gives each test a temporary directory and removes it with
 * its contents afterwards. Most results are checked by independent means such as stat,
 * std::filesystem or the password database. The last large test runs a table of failing actions
 * and compares the lines each one leaves in the error file or the trace.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "usr/linux/mos_file.h"

namespace {

class FileTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("mos_file");
        // Made here because the open calls do not create folders, as the "/no/such/dir" checks
        // show.
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const char *pName) const { return dir_ + "/" + pName; }

    static mode_t ModeOf(const std::string &path)
    {
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so a stray special bit would also break a comparison with 0600.
        return info.st_mode & 07777;
    }

    std::string dir_;
};

TEST(FileNameTest, FullNameIsCutToTheBuffer)
{
    char buf[8];
    // "abc/defgh" has 9 characters, but 8 bytes leave room for 7 and the terminator, which gives
    // "abc/def".
    mos_CreateFullFileName(buf, sizeof(buf), "abc", "defgh");
    EXPECT_STREQ(buf, "abc/def");
    char big[32];
    mos_CreateFullFileName(big, sizeof(big), "/var/log", "trc.0");
    EXPECT_STREQ(big, "/var/log/trc.0");
}

TEST_F(FileTest, WrittenBytesReadBackAndEndOfFileIsAnError)
{
    FILE *pFile = mos_FileOpen(dir_.c_str(), "data", TRUE);
    ASSERT_NE(pFile, nullptr);
    const char text[] = "hello, device";
    // sizeof counts the terminator, so 14 bytes are written for 13 characters and the text reads
    // back as a complete string.
    EXPECT_EQ(mos_FileWrite(pFile, text, sizeof(text)), MOS_RC__SUCCESS);
    EXPECT_EQ(mos_FileClose(pFile), MOS_RC__SUCCESS);

    pFile = mos_FileOpen(dir_.c_str(), "data", FALSE);
    ASSERT_NE(pFile, nullptr);
    char readBack[64] = {};
    // The length goes both ways: 64 is the room offered and 14 comes back as the count read. It
    // must therefore be set anew before each read.
    UINT64 len = sizeof(readBack);
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__SUCCESS);
    EXPECT_EQ(len, sizeof(text)) << "the count read, not the count asked";
    EXPECT_STREQ(readBack, text);
    len = sizeof(readBack);
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__ERROR);
    EXPECT_EQ(len, 0u);
    // The failed read left the stream at its end; without going back, the five bytes asked for
    // next could not be read.
    mos_FileRewind(pFile);
    len = 5;
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__SUCCESS);
    EXPECT_EQ(std::string(readBack, 5), "hello");

    char name[512];
    EXPECT_EQ(mos_FileGetName(pFile, name, sizeof(name)), MOS_RC__SUCCESS);
    // Compared with the canonical path because the name comes back resolved, which differs from
    // the path used if the temporary directory lies behind a symbolic link.
    EXPECT_EQ(std::filesystem::path(name), std::filesystem::canonical(Path("data")));
    // A name that does not fit is cut and still reported as success, unlike the directory calls,
    // which refuse a small buffer.
    char tiny[4];
    EXPECT_EQ(mos_FileGetName(pFile, tiny, sizeof(tiny)), MOS_RC__SUCCESS);
    EXPECT_EQ(strlen(tiny), 3u) << "terminated within the buffer";
    EXPECT_EQ(mos_FileClose(pFile), MOS_RC__SUCCESS);
}

TEST_F(FileTest, WriteToAReadOnlyStreamFails)
{
    std::ofstream(Path("ro")) << "x";
    FILE *pFile = mos_FullFileNameOpen(Path("ro").c_str(), FALSE);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(mos_FileWrite(pFile, "abc", 3), MOS_RC__ERROR);
    mos_FileClose(pFile);
    // Opening for reading must not create the file.
    EXPECT_EQ(mos_FileOpen(dir_.c_str(), "missing", FALSE), nullptr);
}

// A key file that already exists with a wider mode must end up empty and
// owner-only, not keep its old mode.
TEST_F(FileTest, RestrictedFileIsEmptyAndOwnerOnlyEvenWhenItExisted)
{
    std::ofstream(Path("key")) << "old secret";
    // The mode is set explicitly, since the one given at creation depends on the umask.
    chmod(Path("key").c_str(), 0644);
    ASSERT_EQ(mos_FileCreateRestricted(dir_.c_str(), "key"), MOS_RC__SUCCESS);
    EXPECT_EQ(ModeOf(Path("key")), 0600u);
    EXPECT_EQ(std::filesystem::file_size(Path("key")), 0u);

    // Here the file does not exist yet, so the mode comes from creating it and not from narrowing
    // an old one.
    FILE *pFile = mos_FileOpenRestricted(dir_.c_str(), "new");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(mos_FileWrite(pFile, "k", 1), MOS_RC__SUCCESS);
    mos_FileClose(pFile);
    EXPECT_EQ(ModeOf(Path("new")), 0600u);

    chmod(Path("new").c_str(), 0666);
    EXPECT_EQ(mos_FileSetRestrictedMode(dir_.c_str(), "new"), MOS_RC__SUCCESS);
    EXPECT_EQ(ModeOf(Path("new")), 0600u);
    EXPECT_EQ(std::filesystem::file_size(Path("new")), 1u) << "setting the mode keeps the content";

    EXPECT_EQ(mos_FileCreateRestricted((dir_ + "/no/such/dir").c_str(), "key"), MOS_RC__ERROR);
    EXPECT_EQ(mos_FullFileNameOpenRestricted((dir_ + "/no/such/dir/key").c_str()), nullptr);
    EXPECT_EQ(mos_FullFileNameSetRestrictedMode(Path("missing").c_str()), MOS_RC__ERROR);
}

TEST_F(FileTest, DeleteReportsWhetherTheFileWasThere)
{
    std::ofstream(Path("doomed")) << "x";
    EXPECT_TRUE(mos_FullFileNameDelete(Path("doomed").c_str()));
    EXPECT_FALSE(mos_FullFileNameDelete(Path("doomed").c_str()));
}

TEST(DirectoryTest, HomeAndWorkingDirectories)
{
    char buf[4096];
    ASSERT_EQ(mos_GetCurrDirectory(buf, sizeof(buf)), MOS_RC__SUCCESS);
    EXPECT_EQ(std::filesystem::path(buf), std::filesystem::current_path());
    // Two bytes hold no more than "/" and its terminator; a longer directory must be refused, not
    // cut.
    char tiny[2];
    EXPECT_EQ(mos_GetCurrDirectory(tiny, sizeof(tiny)), MOS_RC__ERROR);

    // The expected home is the user's password database entry, not the HOME variable.
    struct passwd *pPwd = getpwuid(getuid());
    ASSERT_NE(pPwd, nullptr);
    ASSERT_EQ(mos_GetHomeDirectory(buf, sizeof(buf)), MOS_RC__SUCCESS);
    EXPECT_STREQ(buf, pPwd->pw_dir);
    EXPECT_EQ(mos_GetHomeDirectory(tiny, sizeof(tiny)), MOS_RC__ERROR);
}

TEST(DevTest, ControlDeviceOpenIoctlAndClose)
{
    EXPECT_EQ(mos_DevOpen("/dev/no-such-control-device", 0), -1);
    int hDev = mos_DevOpen("/dev/null", 0);
    ASSERT_NE(hDev, -1);
    int fionread = 0;
    // /dev/null takes no ioctl.
    EXPECT_EQ(mos_DevSendIoctl(hDev, 0x541B /* FIONREAD */, &fionread, sizeof(fionread)), MOS_RC__ERROR);
    mos_DevClose(hDev);
}

// Each failure says what failed: the file, and the system's reason where
// there is one. Tagged lines go to the error file, the device lines only to
// the trace.
TEST_F(FileTest, FailuresReportWhatFailed)
{
    // The actions capture this string by reference, so it has to outlive the table.
    const std::string missingDirKey = Path("no/such/dir/key");
    int nullDev = open("/dev/null", O_RDWR);
    ASSERT_NE(nullDev, -1);
    // Each case lists the fragments expected in order, one for each line reported; an extra or
    // lacking line fails the case.
    struct Case {
        const char *pWhy;
        std::function<void()> action;
        bool bErrorFile; // else the lines are looked for in the trace
        std::vector<std::string> lines;
    } cases[] = {
        {"deleting a missing file", [&] { EXPECT_FALSE(mos_FullFileNameDelete(Path("missing").c_str())); }, true,
         {std::string("ERROR: Failed to delete file (") + strerror(ENOENT) + ")"}},
        {"a restricted file in a missing folder",
         [&] { EXPECT_EQ(mos_FullFileNameCreateRestricted(missingDirKey.c_str()), MOS_RC__ERROR); }, true,
         {"WARNING: Failed to open file '" + missingDirKey + "'"}},
        {"opening a restricted file in a missing folder",
         [&] { EXPECT_EQ(mos_FullFileNameOpenRestricted(missingDirKey.c_str()), nullptr); }, true,
         {"WARNING: Failed to open file '" + missingDirKey + "'",
          "WARNING: Failed to create file '" + missingDirKey + "'"}},
        // The buffered byte can only be written at the close, and the device
        // refuses it: the path must have been taken while the file was open.
        {"a close that cannot write its buffer",
         [&] {
             FILE *pFull = fopen("/dev/full", "w");
             ASSERT_NE(pFull, nullptr);
             fputc('x', pFull);
             EXPECT_EQ(mos_FileClose(pFull), MOS_RC__ERROR);
         },
         true,
         {"ERROR: Failed to close file /dev/full, (errno " + std::to_string(ENOSPC) + ": " + strerror(ENOSPC) + ")"}},
        {"a close whose descriptor is already gone",
         [&] {
             FILE *pFile = fopen(Path("orphan").c_str(), "w");
             ASSERT_NE(pFile, nullptr);
             // Closing the descriptor beneath the stream takes away both things the close needs:
             // the file name can no longer be looked up, hence "<unknown>", and the close itself
             // fails with EBADF.
             close(fileno(pFile));
             EXPECT_EQ(mos_FileClose(pFile), MOS_RC__ERROR);
         },
         true,
         {"ERROR: Failed to close file <unknown>, (errno " + std::to_string(EBADF) + ": " + strerror(EBADF) + ")"}},
        {"the working directory into a tiny buffer",
         [&] {
             char tiny[2];
             EXPECT_EQ(mos_GetCurrDirectory(tiny, sizeof(tiny)), MOS_RC__ERROR);
         },
         true,
         {"WARNING: Failed to get the current directory. errono " + std::to_string(ERANGE) + ": " + strerror(ERANGE)}},
        {"a missing control device", [&] { EXPECT_EQ(mos_DevOpen("/dev/no-such-control-device", 0), -1); }, false,
         {std::string("Failed to open device /dev/no-such-control-device. errono ") + std::to_string(ENOENT) + ": " +
          strerror(ENOENT)}},
        {"an ioctl the device refuses",
         [&] {
             int count = 0;
             // The message prints the request in decimal: 0x541B is 21531.
             EXPECT_EQ(mos_DevSendIoctl(nullDev, 0x541B /* FIONREAD */, &count, sizeof(count)), MOS_RC__ERROR);
         },
         false, {"Failed to send ioctl 21531 to fd " + std::to_string(nullDev) + ". errno "}},
    };
    KavTestTraceCapture capture;
    for (const Case &c : cases) {
        c.action();
        // Both captures are emptied in each round, whichever one is compared, so that no line is
        // left over to be counted for the next case.
        std::vector<std::string> errors = capture.TakeErrorLines();
        std::vector<std::string> traces = capture.TakeTraceLines();
        const std::vector<std::string> &lines = c.bErrorFile ? errors : traces;
        // An assert, because the loop below uses one index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.pWhy;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << c.pWhy << ": " << lines[i];
        }
        if (!c.bErrorFile) {
            // The streamed text is evaluated when the check fails, and then errors has at least
            // one element, so errors[0] exists.
            EXPECT_TRUE(errors.empty()) << c.pWhy << ": " << errors[0];
        }
    }
    close(nullDev);
}

TEST(DevDeathTest, ClosingTheInvalidHandleEndsTheProcess)
{
    // -1 is what a failed mos_DevOpen returns, so a caller must check the handle before closing
    // it.
    EXPECT_EXIT(mos_DevClose(-1), testing::ExitedWithCode(255), "");
}

} // namespace
