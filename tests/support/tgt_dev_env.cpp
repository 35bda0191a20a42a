/*
 * Sets up what device tests stand on: the I/O layers over default configuration, a scratch file
 * opened as a device, and a made-up partition list with device files to go in it. Destructors undo
 * the set-up in reverse order. A failed step fails the test but does not stop the set-up. The
 * partition list takes effect through the KAV_PARTITION_FILE environment variable, whose former
 * value is put back at the end.
 */
#include "support/tgt_dev_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/async_io_env.h"
#include "support/runtime_layers.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "mos_bwc.h"
#include "phy/phy_dev.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_conf.h"

void kavTest_TgtConfDefaults(void)
{
    // ASSERT_EQ returns from this function only; a constructor that calls it carries on.
    ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
}

KavTestDevLayers::KavTestDevLayers()
{
    kavTest_TgtConfDefaults();
    EXPECT_EQ(mosBWCLayer_Init(nullptr), MOS_RC__SUCCESS);
    EXPECT_EQ(mosIOLayer_Init(nullptr), MOS_RC__SUCCESS);
    EXPECT_EQ(mosAsyncIOLayer_Create(nullptr), MOS_RC__SUCCESS);
}

KavTestDevLayers::~KavTestDevLayers()
{
    mosAsyncIOLayer_Destroy();
    mosIOLayer_Destroy();
    mosBWCLayer_Destroy();
}

KavTestDevFile::KavTestDevFile(const char *pPrefix, UINT64 sizeInBytes) : path_(kavTest_TmpPath(pPrefix))
{
    std::filesystem::remove(path_);
    int fd = open(path_.c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    // Extending the file writes no data, so it stays sparse and reads as zeros.
    EXPECT_EQ(ftruncate(fd, (off_t)sizeInBytes), 0);
    close(fd);
    EXPECT_EQ(mosAsyncIO_Create(&aio_, 256, 1, TRUE), MOS_RC__SUCCESS);
    kavUmt_Run([&] {
        file_Init(&file_, nullptr, nullptr);
        EXPECT_EQ(file_Open(&file_, path_.c_str(), &aio_), MOS_RC__SUCCESS);
    });
}

KavTestDevFile::~KavTestDevFile()
{
    kavUmt_Run([&] {
        file_Close(&file_);
        file_Destroy(&file_);
    });
    // A reaper may still hold the file for a moment after the last completion.
    EXPECT_TRUE(kavTest_AioEventually(
        [] { return kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_ASYNC_IO_FILE) == 0; }));
    // The wait above comes first so that aio_ is not destroyed while a file object is still
    // registered.
    mosAsyncIO_Destroy(&aio_);
    std::filesystem::remove(path_);
}

std::string KavTestDevFile::ReadBytes(UINT64 offset, size_t size) const
{
    std::string bytes(size, '\0');
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), size, (off_t)offset), (ssize_t)size);
    close(fd);
    return bytes;
}

KavTestPartitions::KavTestPartitions(const char *pPrefix) : path_(kavTest_TmpPath(pPrefix))
{
    // Writes a list with only the heading, so the file exists before the variable points to it.
    List({});
    const char *pOld = getenv("KAV_PARTITION_FILE");
    bHadOld_ = pOld != nullptr;
    // Copied because setenv may invalidate the pointer from getenv. bHadOld_ tells a variable that
    // was unset from one that was empty.
    old_ = bHadOld_ ? pOld : "";
    setenv("KAV_PARTITION_FILE", path_.c_str(), 1);
}

KavTestPartitions::~KavTestPartitions()
{
    for (const std::string &p : files_) {
        unlink(p.c_str());
    }
    unlink(path_.c_str());
    if (bHadOld_) {
        setenv("KAV_PARTITION_FILE", old_.c_str(), 1);
    } else {
        unsetenv("KAV_PARTITION_FILE");
    }
}

std::string KavTestPartitions::Device(const char *pName, UINT64 sizeBytes, UINT64 tgtId, UINT64 devId,
                                      UINT32 combSizeInLbs)
{
    const std::string path = std::string(KAV_TEST_TMP) + "/" + pName + "_" + std::to_string(getpid());
    files_.push_back(path);
    kavTest_WriteDevFile(path, sizeBytes, tgtId, devId, combSizeInLbs);
    // With an absolute path such as /tmp/x the name is /dev/../tmp/x, which starts with /dev/ but
    // resolves to /tmp/x. kavTest_DevNamePath turns it back into the plain path.
    return "/dev/.." + path;
}

void KavTestPartitions::List(const std::vector<std::string> &devs)
{
    std::string text = "major minor  #blocks  name\n\n";
    for (const std::string &d : devs) {
        // The list holds names relative to /dev/, so /dev/../tmp/x is listed as ../tmp/x. The
        // prefix is cut by length without a check, so each entry must begin with it.
        text += "   8        0     1024 " + d.substr(strlen("/dev/")) + "\n";
    }
    kavTest_WriteFile(path_, text);
}

void kavTest_WriteDevFile(const std::string &path, UINT64 sizeBytes, UINT64 tgtId, UINT64 devId, UINT32 combSizeInLbs)
{
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)sizeBytes), 0);
    // With both ids 0 no header is written and the device stays blank, all zeros.
    if (tgtId != 0 || devId != 0) {
        PhyDevHeader h = {};
        h.sigStart = h.sigEnd = PHY_DEV__SIGNATURE;
        h.devVersion = PHY_DEV__STRUCT_VERSION;
        h.tgtId = tgtId;
        h.devId = devId;
        h.combSizeInLbs = combSizeInLbs;
        EXPECT_EQ(pwrite(fd, &h, sizeof(h), PHY_DEV__HEADER_OFFSET * 512), (ssize_t)sizeof(h));
    }
    close(fd);
}

std::string kavTest_DevNamePath(const std::string &devName)
{
    // Expects a name made by KavTestPartitions::Device; the first seven characters are dropped
    // unchecked.
    return devName.substr(strlen("/dev/.."));
}
