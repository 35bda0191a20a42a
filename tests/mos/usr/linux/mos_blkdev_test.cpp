/*
 * Checks the block device enumeration and the partitioned-disk query against a made-up partition
 * list instead of the machine's own. The fixture writes the list to a temporary file and names it
 * in an environment variable, so both calls work on known devices. Enumerate drives the start,
 * next and finish calls to the end of the list and hands back the names. The parameterised cases
 * ask about single disks, using the same fixture and list.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/test_tmp.h"
#include "usr/linux/mos_blkdev.h"

namespace {

// The list mixes sd and nvme devices, which are reported, with sr0 and dm-0, which must be left
// out. nvme0n1 has a partition and nvme1n1 has none, so a disk whose name ends in a digit is
// covered both ways.
const char kPartitions[] = "major minor  #blocks  name\n"
                           "\n"
                           "   8        0  488386584 sda\n"
                           "   8        1     524288 sda1\n"
                           "  11        0    1048575 sr0\n"
                           " 253        0  104857600 dm-0\n"
                           " 259        0  976762584 nvme0n1\n"
                           " 259        1     524288 nvme0n1p1\n"
                           " 259        2  976762584 nvme1n1\n";

// Each test reads a partition list of its own (tests run side by side), named
// by KAV_PARTITION_FILE as the server reads it.
class BlkDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = kavTest_TmpPath("partitions");
        WriteList(kPartitions);
        // The final 1 overwrites a value left by an earlier test in the same process, such as the
        // ".missing" path set further down.
        setenv(MOS_BLKDEV__PARTITION_FILE_ENV, path_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // The temporary stream is closed at the end of the statement, so the content is on file before
    // anything reads it.
    void WriteList(const std::string &content) { std::ofstream(path_) << content; }

    std::vector<std::string> Enumerate(UINT32 bufSize)
    {
        std::vector<std::string> devices;
        Mos_EnumBlkDevContext context;
        EXPECT_EQ(mos_StartBlkDevEnum(&context), MOS_RC__SUCCESS);
        std::vector<char> buf(bufSize);
        Mos_RC rc;
        // Any code but success ends the loop; the check after it tells a normal end of the list
        // from a failure.
        while ((rc = mos_GetNextBlkDev(&context, buf.data(), bufSize)) == MOS_RC__SUCCESS) {
            devices.emplace_back(buf.data());
        }
        EXPECT_EQ(rc, MOS_RC__NO_MORE_ELEMENTS);
        mos_FinishBlkDevEnum(&context);
        return devices;
    }

    std::string path_;
};

TEST_F(BlkDevTest, EnumerationSkipsHeaderBlankLinesAndIgnoredKinds)
{
    EXPECT_EQ(Enumerate(64), (std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/nvme0n1", "/dev/nvme0n1p1",
                                                       "/dev/nvme1n1"}));
}

TEST_F(BlkDevTest, NamesThatDoNotFitAreSkippedNotCut)
{
    // "/dev/nvme0n1" has 12 characters and just fits 13 bytes with its terminator.
    // "/dev/nvme0n1p1" needs 15 and is passed over, and the enumeration still goes on to nvme1n1.
    EXPECT_EQ(Enumerate(13), (std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/nvme0n1", "/dev/nvme1n1"}));
}

TEST_F(BlkDevTest, BufferUnderTenCharactersIsRefused)
{
    Mos_EnumBlkDevContext context;
    ASSERT_EQ(mos_StartBlkDevEnum(&context), MOS_RC__SUCCESS);
    // "/dev/sda" with its terminator would fit in these nine bytes, so the refusal comes from the
    // minimum size and not from the first name.
    char buf[9];
    EXPECT_EQ(mos_GetNextBlkDev(&context, buf, sizeof(buf)), MOS_RC__BUF_TOO_SMALL);
    mos_FinishBlkDevEnum(&context);
}

TEST_F(BlkDevTest, MissingListCannotBeStarted)
{
    setenv(MOS_BLKDEV__PARTITION_FILE_ENV, (path_ + ".missing").c_str(), 1);
    Mos_EnumBlkDevContext context;
    EXPECT_EQ(mos_StartBlkDevEnum(&context), MOS_RC__ERROR);
}

struct PartitionCase {
    const char *pName;
    const char *pDisk;
    BOOL expected;
};

void PrintTo(const PartitionCase &c, std::ostream *os)
{
    *os << c.pName;
}

class PartitionedTest : public BlkDevTest, public testing::WithParamInterface<PartitionCase> {};

TEST_P(PartitionedTest, FindsPartitionsOfTheDisk)
{
    EXPECT_EQ(mos_IsDiskPartitioned(GetParam().pDisk), GetParam().expected);
}

// "/dev/sr" is a prefix of the listed sr0, which would look like its partition 0 if ignored kinds
// were not filtered out here too.
INSTANTIATE_TEST_SUITE_P(
    Disks, PartitionedTest,
    testing::Values(PartitionCase{"DiskWithTrailingBlank", "/dev/sda ", TRUE},
                    PartitionCase{"DiskWithTrailingSlash", "/dev/sda/", TRUE},
                    PartitionCase{"PartitionItself", "/dev/sda1", FALSE},
                    PartitionCase{"DiskWithoutPartitions", "/dev/sdb", FALSE},
                    PartitionCase{"IgnoredKind", "/dev/sr", FALSE}, PartitionCase{"Null", nullptr, FALSE},
                    PartitionCase{"Blank", "   ", FALSE},
                    // Disks whose names end in a digit number partitions after a "p".
                    PartitionCase{"NumberedDiskWithPartition", "/dev/nvme0n1", TRUE},
                    PartitionCase{"NumberedDiskWithout", "/dev/nvme1n1", FALSE},
                    PartitionCase{"NumberedPartitionItself", "/dev/nvme0n1p1", FALSE}),
    [](const testing::TestParamInfo<PartitionCase> &info) { return std::string(info.param.pName); });

TEST_F(BlkDevTest, PartitionFoundIsPrinted)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mos_IsDiskPartitioned("/dev/sda"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Part /dev/sda /dev/sda1\n");
}

} // namespace
