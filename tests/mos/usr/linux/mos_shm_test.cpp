/*
 * Exercises the life of a named shared memory object: create or open, map, unmap, close and
 * destroy. The tests compare the handle's fields with what the system reports about the same name.
 * Closing gives up only the handle, while destroying also removes the name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "usr/linux/mos_shm.h"

namespace {

class ShmTest : public testing::Test {
protected:
    // The process id in the name keeps test runs going on at the same time apart.
    void SetUp() override { name_ = "/kav_test_shm_" + std::to_string(getpid()); }
    // Removes the name even when a failed assertion left the test early; after a destroy there is
    // nothing left to unlink and the result is ignored.
    void TearDown() override { shm_unlink(name_.c_str()); }

    std::string name_;
};

// The object outlives a close, holding its contents, and is gone only after
// a destroy.
TEST_F(ShmTest, ObjectPersistsAcrossCloseUntilDestroyed)
{
    const UINT32 kSize = 3 * 4096;
    MosShm shm;
    ASSERT_EQ(mosShmUmt_Create(&shm, name_.c_str(), kSize, TRUE, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosShm_Map(&shm, FALSE), MOS_RC__SUCCESS);
    // New shared memory reads as zero, so a non-zero fill proves the contents survived.
    memset(shm.pMem, 0x5A, kSize);
    mosShm_Close(&shm);
    EXPECT_EQ(shm.pMem, nullptr);
    EXPECT_EQ(shm.shmFD, MOS_SHM__CLOSED_FD);

    MosShm again;
    ASSERT_EQ(mosShmUmt_Create(&again, name_.c_str(), 0, FALSE, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(again.memSize, kSize) << "size 0 takes the object's own size";
    ASSERT_EQ(mosShm_Map(&again, FALSE), MOS_RC__SUCCESS);
    // The last byte, at index 12287, shows that the whole length was kept.
    EXPECT_EQ(((UINT8 *)again.pMem)[kSize - 1], 0x5A);
    mosShmUmt_Destroy(&again);
    EXPECT_EQ(again.pMem, nullptr);

    MosShm gone;
    EXPECT_EQ(mosShmUmt_Create(&gone, name_.c_str(), 0, FALSE, FALSE), MOS_RC__ERROR);
}

TEST_F(ShmTest, ExclusiveCreateRefusesAnExistingObject)
{
    MosShm first;
    ASSERT_EQ(mosShmUmt_Create(&first, name_.c_str(), 4096, TRUE, TRUE), MOS_RC__SUCCESS);
    MosShm second;
    EXPECT_EQ(mosShmUmt_Create(&second, name_.c_str(), 4096, TRUE, TRUE), MOS_RC__ERROR);
    // Without bExclusive the existing object is opened and resized.
    ASSERT_EQ(mosShmUmt_Create(&second, name_.c_str(), 8192, TRUE, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(second.memSize, 8192u);
    mosShm_Close(&second);
    // One destroy is enough, since both handles named the same object.
    mosShmUmt_Destroy(&first);
}

TEST_F(ShmTest, OpeningAMissingObjectFailsAndCreatesNothing)
{
    MosShm shm;
    EXPECT_EQ(mosShmUmt_Create(&shm, name_.c_str(), 4096, FALSE, FALSE), MOS_RC__ERROR);
    EXPECT_EQ(shm.shmFD, MOS_SHM__CLOSED_FD);
    // Without O_CREAT this open can succeed only if the failed call left an object behind.
    EXPECT_EQ(shm_open(name_.c_str(), O_RDONLY, 0), -1);
}

TEST_F(ShmTest, ObjectIsOwnerOnly)
{
    MosShm shm;
    ASSERT_EQ(mosShmUmt_Create(&shm, name_.c_str(), 4096, TRUE, TRUE), MOS_RC__SUCCESS);
    struct stat info;
    ASSERT_EQ(fstat(shm.shmFD, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    mosShmUmt_Destroy(&shm);
}

TEST_F(ShmTest, UnmapLeavesTheObjectOpenWithoutASize)
{
    MosShm shm;
    ASSERT_EQ(mosShmUmt_Create(&shm, name_.c_str(), 4096, TRUE, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosShm_Map(&shm, FALSE), MOS_RC__SUCCESS);
    mosShm_Unmap(&shm);
    EXPECT_EQ(shm.pMem, nullptr);
    EXPECT_EQ(shm.memSize, 0u);
    EXPECT_NE(shm.shmFD, MOS_SHM__CLOSED_FD);
    mosShmUmt_Destroy(&shm);
}

TEST_F(ShmTest, MisuseEndsTheProcess)
{
    MosShm shm;
    // The statement runs in a child process, so this process's handle stays unused and can be
    // created below.
    EXPECT_EXIT(mosShmUmt_Create(&shm, name_.c_str(), 0, TRUE, TRUE), testing::ExitedWithCode(255), "")
        << "creating without a size";
    ASSERT_EQ(mosShmUmt_Create(&shm, name_.c_str(), 4096, TRUE, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosShm_Map(&shm, FALSE), MOS_RC__SUCCESS);
    EXPECT_EXIT(mosShm_Map(&shm, FALSE), testing::ExitedWithCode(255), "") << "mapping twice";
    mosShmUmt_Destroy(&shm);
}

} // namespace
