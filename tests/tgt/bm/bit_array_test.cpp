// Bit arrays in shared memory: an object left by an earlier run is reused
// only when it is this user's, mode 0600 and of the array's size; anything
// else counts as absent (fresh bits, every tooth dirty) and is replaced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "bm/bit_array.h"
#include "bm/bits.h"

namespace {

constexpr UINT32 kBits = 8192; // two LBs: 1024 bytes

class BitArrayShmTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id is part of the name, so test programs running at once use different
        // objects: pid 0x1234 gives device id 0x7E59000000123400.
        devId_ = 0x7E59000000000000ULL | ((UINT64)getpid() << 8);
        snprintf(name_, sizeof(name_), BIT_ARRAY__SHARED_MEM_FORMAT, (unsigned long)devId_, 2u, 'P');
    }
    void TearDown() override { (void)shm_unlink(name_); }

    // Leaves an object as a stopped server would: bits 5 and 100 set.
    void Plant(mode_t mode, off_t size, const std::function<void(int)> &tweak = nullptr)
    {
        (void)shm_unlink(name_);
        // The name was unlinked just before, so O_EXCL fails only if something else makes the
        // object in between.
        int fd = shm_open(name_, O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // Sixteen bytes reach bit 127, enough for bit 100 in byte 12; ftruncate has already made
        // the rest of the object zero.
        UINT8 bytes[16] = {};
        bits_SetBit(bytes, 5);
        bits_SetBit(bytes, 100);
        ASSERT_EQ(pwrite(fd, bytes, sizeof(bytes), 0), (ssize_t)sizeof(bytes));
        // Set explicitly because the umask can take bits away from a mode given to shm_open but
        // does not affect fchmod.
        ASSERT_EQ(fchmod(fd, mode), 0);
        if (tweak) {
            tweak(fd);
        }
        close(fd);
    }
    // Opens the object by name again, so it reports what bitArray_Init left there and not what
    // Plant made.
    struct stat Stat()
    {
        struct stat info = {};
        int fd = shm_open(name_, O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(fstat(fd, &info), 0);
        close(fd);
        return info;
    }

    UINT64 devId_ = 0;
    char name_[BIT_ARRAY__SHARED_MEM_NAME_LEN];
};

TEST_F(BitArrayShmTest, OnlyATrustedObjectIsReused)
{
    struct Case {
        const char *pName;
        mode_t mode;
        off_t size;
        bool bForeign;
        BOOL bReused;
    };
    // Each row after the first differs from it in one property, so a wrong result points at that
    // check. The right size is 8192 / 8 = 1024 bytes.
    const Case cases[] = {
        {"ours, 0600, right size", 0600, 1024, false, TRUE},
        {"readable by others", 0644, 1024, false, FALSE},
        {"writable by the group", 0660, 1024, false, FALSE},
        {"too small", 0600, 512, false, FALSE},
        {"too large", 0600, 4096, false, FALSE},
        {"another owner", 0600, 1024, true, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        if (c.bForeign && geteuid() != 0) {
            continue; // only root can give an object away
        }
        Plant(c.mode, c.size, [&](int fd) {
            if (c.bForeign) {
                ASSERT_EQ(fchown(fd, 4242, 4242), 0);
            }
        });
        BitArray array;
        BOOL bReused = bitArray_Init(&array, kBits, TRUE, FALSE, TRUE, devId_, 2, 'P');
        EXPECT_EQ(bReused, c.bReused);
        if (c.bReused) {
            // The exact count shows that nothing was set besides the two planted bits.
            EXPECT_EQ(bitArray_CountSetBits(&array, 0, kBits), 2u);
            EXPECT_TRUE(bitArray_IsBitSet(&array, 5));
            EXPECT_TRUE(bitArray_IsBitSet(&array, 100));
        } else {
            EXPECT_TRUE(bitArray_IsAllSet(&array, 0, kBits)) << "absent: every tooth dirty";
        }
        // Checked for reused and replaced objects alike: after bitArray_Init the name must lead to
        // an object with this user's id, mode 0600 and 1024 bytes. The mask drops the file type
        // from st_mode.
        struct stat info = Stat();
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_size, 1024);
        bitArray_Destroy(&array, TRUE);
        EXPECT_EQ(shm_open(name_, O_RDONLY, 0), -1) << "destroyed with the array";
    }
}

// The planted object is the one the first test accepts, so only the flags passed to bitArray_Init
// can make it ignored here.
TEST_F(BitArrayShmTest, WritingANewArrayIgnoresWhatWasThere)
{
    Plant(0600, 1024);
    BitArray array;
    EXPECT_FALSE(bitArray_Init(&array, kBits, FALSE, TRUE, TRUE, devId_, 2, 'P'));
    EXPECT_TRUE(bitArray_IsAllReset(&array, 0, kBits));
    bitArray_Destroy(&array, TRUE);
}

// Bit 77 is set in private memory and must survive both moves. The object has to be created before
// the bits move in, and it is destroyed only after they have moved out.
TEST_F(BitArrayShmTest, BitsMoveBetweenPrivateMemoryAndTheObject)
{
    BitArray array;
    bitArray_Init(&array, kBits, FALSE, TRUE, FALSE, 0, 0, 'P');
    bitArray_SetBit(&array, 77);
    ASSERT_TRUE(bitArray_CreateShm(&array, devId_, 2, 'P'));
    bitArray_MoveToSharedMem(&array);
    EXPECT_TRUE(array.bSharedMem);
    EXPECT_TRUE(bitArray_IsBitSet(&array, 77));
    EXPECT_FALSE(bitArray_CreateShm(&array, devId_, 2, 'P')) << "already shared";
    ASSERT_TRUE(bitArray_MoveToDisk(&array));
    EXPECT_FALSE(array.bSharedMem);
    EXPECT_TRUE(bitArray_IsBitSet(&array, 77));
    bitArray_DestroyShm(&array);
    EXPECT_EQ(shm_open(name_, O_RDONLY, 0), -1);
    // FALSE here, as bitArray_DestroyShm has already removed the object.
    bitArray_Destroy(&array, FALSE);
}

TEST(BitArray, WholeBytesGoInAndOut)
{
    BitArray array;
    bitArray_Init(&array, 64, FALSE, TRUE, FALSE, 0, 0, 'P');
    const UINT8 in[2] = {0x81, 0x40};
    // Bits count from the high end of each byte: 0x81 at offset 8 sets bits 8 and 15, and 0x40
    // sets bit 17. The result is the number of bits that changed, so the same call again gives 0.
    EXPECT_EQ(bitArray_SetBits(&array, 8, 16, in), 3u);
    EXPECT_EQ(bitArray_SetBits(&array, 8, 16, in), 0u);
    UINT8 out[3] = {};
    bitArray_ReadBits(&array, 0, 24, out);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x81);
    EXPECT_EQ(out[2], 0x40);
    // The search starts past bit 8 and covers the remaining 64 - 9 = 55 bits, so it finds 15.
    EXPECT_EQ(bitArray_FindNextSetBit(&array, 9, 55), 15u);
    EXPECT_EQ(bitArray_FindLastSetBit(&array, 0, 64), 17u);
    EXPECT_EQ(bitArray_CountResetBits(&array, 0, 64), 61u);
    bitArray_Destroy(&array, FALSE);
}

} // namespace
