#include "support/tgt_dev_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/async_io_env.h"
#include "support/runtime_layers.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "mos_bwc.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_conf.h"

void kavTest_TgtConfDefaults(void)
{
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
