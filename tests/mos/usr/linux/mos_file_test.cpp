#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_tmp.h"
#include "usr/linux/mos_file.h"

namespace {

class FileTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("mos_file");
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const char *pName) const { return dir_ + "/" + pName; }

    static mode_t ModeOf(const std::string &path)
    {
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    std::string dir_;
};

TEST(FileNameTest, FullNameIsCutToTheBuffer)
{
    char buf[8];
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
    EXPECT_EQ(mos_FileWrite(pFile, text, sizeof(text)), MOS_RC__SUCCESS);
    EXPECT_EQ(mos_FileClose(pFile), MOS_RC__SUCCESS);

    pFile = mos_FileOpen(dir_.c_str(), "data", FALSE);
    ASSERT_NE(pFile, nullptr);
    char readBack[64] = {};
    UINT64 len = sizeof(readBack);
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__SUCCESS);
    EXPECT_EQ(len, sizeof(text)) << "the count read, not the count asked";
    EXPECT_STREQ(readBack, text);
    len = sizeof(readBack);
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__ERROR);
    EXPECT_EQ(len, 0u);
    mos_FileRewind(pFile);
    len = 5;
    EXPECT_EQ(mos_FileRead(pFile, readBack, &len), MOS_RC__SUCCESS);
    EXPECT_EQ(std::string(readBack, 5), "hello");

    char name[512];
    EXPECT_EQ(mos_FileGetName(pFile, name, sizeof(name)), MOS_RC__SUCCESS);
    EXPECT_EQ(std::filesystem::path(name), std::filesystem::canonical(Path("data")));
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
    EXPECT_EQ(mos_FileOpen(dir_.c_str(), "missing", FALSE), nullptr);
}

// A key file that already exists with a wider mode must end up empty and
// owner-only, not keep its old mode.
TEST_F(FileTest, RestrictedFileIsEmptyAndOwnerOnlyEvenWhenItExisted)
{
    std::ofstream(Path("key")) << "old secret";
    chmod(Path("key").c_str(), 0644);
    ASSERT_EQ(mos_FileCreateRestricted(dir_.c_str(), "key"), MOS_RC__SUCCESS);
    EXPECT_EQ(ModeOf(Path("key")), 0600u);
    EXPECT_EQ(std::filesystem::file_size(Path("key")), 0u);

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
    char tiny[2];
    EXPECT_EQ(mos_GetCurrDirectory(tiny, sizeof(tiny)), MOS_RC__ERROR);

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

TEST(DevDeathTest, ClosingTheInvalidHandleEndsTheProcess)
{
    EXPECT_EXIT(mos_DevClose(-1), testing::ExitedWithCode(255), "");
}

} // namespace
