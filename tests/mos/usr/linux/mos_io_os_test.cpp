// The in-use test of block devices, driven through a fake host: a mount table
// and a sysfs tree written in the build tree, device nodes that stand for
// files of the build tree, and an exclusive-open rule like the kernel's. No
// real disk is opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/direct_io.h"
#include "support/runtime_layers.h"
#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "usr/mos_io.h"

KAV_TEST_LAYERS(KavTest_Layer{mosIOLayer_Init, mosIOLayer_Destroy});

namespace {

// The code under test knows a device by its number, not by its path, so two nodes may carry the
// same devNum: a by-uuid name and nvme0n1p2 both stand for 259:2 in the first test.
struct FakeNode {
    bool bBlk;
    dev_t devNum;
    std::string backing; // the file that an open of the node opens
    UINT64 size;         // what the size query answers; 0: it fails
};

struct FakeOpen {
    std::string path;
    int flags;
};

// The fake host the environment's functions read.
struct FakeHost {
    std::map<std::string, FakeNode> nodes;
    std::set<std::string> heldByOthers;   // exclusive opens are refused
    // Keyed by descriptor, so that a close, which knows only the number, can end the hold on the
    // path.
    std::map<int, std::string> exclusive; // our exclusive descriptors
    std::vector<FakeOpen> opens;
    int closes = 0;
};

// The environment takes plain function pointers without a context argument, so the fakes reach the
// running test's host through this pointer. SetUp sets it and TearDown clears it; no fake may be
// called outside that span.
FakeHost *fakeHost_G;

Mos_RC FakeStat(const CHAR_A *pPath, BOOL *pBBlk, dev_t *pDevNum)
{
    // A path that is not in the table leaves both outputs unwritten and answers NOT_FOUND.
    auto it = fakeHost_G->nodes.find(pPath);
    if (it == fakeHost_G->nodes.end()) {
        return MOS_RC__NOT_FOUND;
    }
    *pBBlk = it->second.bBlk ? TRUE : FALSE;
    *pDevNum = it->second.devNum;
    return MOS_RC__SUCCESS;
}

int FakeOpenFunc(const CHAR_A *pPath, int flags)
{
    // Recorded before the exclusive rule is applied, so refused attempts appear in the log too.
    fakeHost_G->opens.push_back({pPath, flags});
    // at() throws for an unknown path, so a test must register each node that it lets the code
    // open.
    const FakeNode &node = fakeHost_G->nodes.at(pPath);
    if ((flags & O_EXCL) != 0) {
        bool bHeld = fakeHost_G->heldByOthers.count(pPath) != 0;
        // A path that we already hold exclusively is refused as well. Code that tried to claim one
        // device twice, instead of sharing the first claim, would get EBUSY here.
        for (const auto &[fd, path] : fakeHost_G->exclusive) {
            bHeld = bHeld || path == pPath;
        }
        if (bHeld) {
            errno = EBUSY;
            return -1;
        }
    }
    // O_EXCL is taken off because the backing is a regular file, where the flag has no meaning
    // without O_CREAT. The other flags, O_DIRECT among them, reach the real open, hence the direct
    // I/O check in SetUp.
    int fd = open(node.backing.c_str(), flags & ~O_EXCL);
    if (fd >= 0 && (flags & O_EXCL) != 0) {
        fakeHost_G->exclusive[fd] = pPath;
    }
    return fd;
}

int FakeClose(int fd)
{
    fakeHost_G->closes++;
    // Data descriptors come through here as well; erasing a number that is not in the map does
    // nothing.
    fakeHost_G->exclusive.erase(fd);
    return close(fd);
}

// The descriptor is ignored: the answer is the first nonzero size in path order, whichever node
// was opened. A test should therefore give a size to one node only. With no size set, the query
// fails with ENOTTY.
int FakeGetSize(int fd, UINT64 *pSize)
{
    (void)fd;
    for (const auto &[path, node] : fakeHost_G->nodes) {
        (void)path;
        if (node.size != 0) {
            *pSize = node.size;
            return 0;
        }
    }
    errno = ENOTTY;
    return -1;
}

class MosIOBlkDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        root_ = kavTest_TmpPath("mosio_blk");
        // A run that ended before its TearDown may have left a tree here, whose stale sysfs
        // entries would mix with the new ones.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/sys/dev/block");
        fakeHost_G = &host_;
        mountFile_ = root_ + "/mtab";
        sysRoot_ = root_ + "/sys";
        // env_ keeps pointers into mountFile_ and sysRoot_, so both strings must have their final
        // value by now and stay unchanged until TearDown.
        env_ = {mountFile_.c_str(), sysRoot_.c_str(), FakeStat, FakeOpenFunc, FakeClose, FakeGetSize};
        mosIOOS_SetBlkDevEnv(&env_);
        Mounts({"proc /proc proc rw 0 0", "tmpfs /run tmpfs rw 0 0"});
    }
    void TearDown() override
    {
        // The environment is withdrawn while the strings and the host it points into still exist.
        mosIOOS_SetBlkDevEnv(nullptr);
        fakeHost_G = nullptr;
        std::filesystem::remove_all(root_);
    }

    // A disk node and sysfs's view of its partitions.
    void Disk(const std::string &name, unsigned maj, unsigned min, std::vector<std::pair<std::string, unsigned>> parts)
    {
        // The disk and its partitions share one backing file; only their device numbers tell them
        // apart.
        std::string backing = root_ + "/" + name + ".img";
        std::ofstream(backing).close();
        std::filesystem::resize_file(backing, 1048576);
        // The size starts at 0, so the size query fails until a test sets one. The length of the
        // backing file plays no part in it.
        host_.nodes["/dev/" + name] = {true, makedev(maj, min), backing, 0};
        // Linux names these directories by device number, so nvme0n1 at 259, 0 gets
        // sys/dev/block/259:0.
        std::string diskDir = sysRoot_ + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
        std::filesystem::create_directories(diskDir + "/queue"); // not a partition: no "partition" file
        for (const auto &[partName, partMin] : parts) {
            host_.nodes["/dev/" + partName] = {true, makedev(maj, partMin), backing, 0};
            std::filesystem::create_directories(diskDir + "/" + partName);
            // The partition number is the distance from the disk's minor: sda2 with minor 2 on a
            // disk with minor 0 writes 2, and its dev file reads 8:2.
            std::ofstream(diskDir + "/" + partName + "/partition") << partMin - min << "\n";
            std::ofstream(diskDir + "/" + partName + "/dev") << maj << ":" << partMin << "\n";
        }
    }
    void Mounts(std::vector<std::string> lines)
    {
        // Opening truncates the file, so each call replaces the whole table, and the stream is
        // closed on return, before the code under test reads it.
        std::ofstream mtab(mountFile_);
        for (const std::string &line : lines) {
            mtab << line << "\n";
        }
    }
    // Counts attempts, refused ones included, over the whole test, as the log is not cleared
    // between opens.
    int ExclusiveOpens() const
    {
        int num = 0;
        for (const FakeOpen &o : host_.opens) {
            num += (o.flags & O_EXCL) != 0 ? 1 : 0;
        }
        return num;
    }

    std::string root_;
    std::string mountFile_;
    std::string sysRoot_;
    FakeHost host_;
    MosIOOS_BlkDevEnv env_ = {};
};

TEST_F(MosIOBlkDevTest, DeviceIsMountedWhenItOrAPartitionOfItIsASource)
{
    Disk("sda", 8, 0, {{"sda1", 1}, {"sda2", 2}});
    Disk("sdb", 8, 16, {});
    Disk("nvme0n1", 259, 0, {{"nvme0n1p1", 1}, {"nvme0n1p2", 2}});
    Disk("mmcblk0", 179, 0, {{"mmcblk0p1", 1}});
    // A mount by another name of the same node (a by-uuid link) counts by
    // its device number.
    host_.nodes["/dev/disk/by-uuid/1234"] = {true, makedev(259, 2), "", 0};
    host_.nodes["/dev/char0"] = {false, 0, "", 0};
    struct Case {
        const char *pMount; // the block device line of the mount table ("" for none)
        const char *pDev;
        bool bMounted;
    };
    // One mount of sda2 marks sda2 itself and the whole disk sda, but neither the sibling sda1 nor
    // the other disk sdb. The last case asks about a node that is not a block device, which is a
    // successful "not mounted" and no error.
    const Case cases[] = {
        {"/dev/sda2 /data ext4 rw 0 0", "/dev/sda", true},
        {"/dev/sda2 /data ext4 rw 0 0", "/dev/sda2", true},
        {"/dev/sda2 /data ext4 rw 0 0", "/dev/sda1", false},
        {"/dev/sda2 /data ext4 rw 0 0", "/dev/sdb", false},
        {"/dev/sdb /data xfs rw 0 0", "/dev/sdb", true},
        {"/dev/disk/by-uuid/1234 /data xfs rw 0 0", "/dev/nvme0n1", true},
        {"/dev/nvme0n1p1 /boot vfat rw 0 0", "/dev/nvme0n1", true},
        {"/dev/mmcblk0p1 /boot vfat rw 0 0", "/dev/mmcblk0", true},
        {"/dev/mmcblk0p1 /boot vfat rw 0 0", "/dev/nvme0n1", false},
        {"", "/dev/sda", false},
        {"/dev/sda1 /data ext4 rw 0 0", "/dev/char0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pDev) + " with " + c.pMount);
        Mounts({"proc /proc proc rw 0 0", c.pMount, "tmpfs /run tmpfs rw 0 0"});
        // Starts as the opposite of the expected answer, so a call that succeeds without writing
        // its output is caught.
        BOOL bMounted = !c.bMounted;
        EXPECT_EQ(mosIO_IsMounted(c.pDev, &bMounted), MOS_RC__SUCCESS);
        EXPECT_EQ(bMounted != FALSE, c.bMounted);
    }
}

TEST_F(MosIOBlkDevTest, MountStatusFailures)
{
    Disk("sda", 8, 0, {});
    // TRUE beforehand, so the check below shows that a failed lookup still writes FALSE.
    BOOL bMounted = TRUE;
    EXPECT_EQ(mosIO_IsMounted("/dev/missing", &bMounted), MOS_RC__NOT_FOUND);
    EXPECT_FALSE(bMounted);

    // Without the mount table the status is unknown, and an open must then fail rather than go
    // ahead. No open is logged, so the check comes before the first descriptor.
    std::filesystem::remove(mountFile_);
    KavTestTraceCapture capture;
    EXPECT_EQ(mosIO_IsMounted("/dev/sda", &bMounted), MOS_RC__ERROR);
    MosIO io = {-1, 0, 0};
    EXPECT_EQ(mosIO_open(&io, "/dev/sda", FALSE, TRUE), MOS_RC__ERROR);
    EXPECT_TRUE(host_.opens.empty());
    std::vector<std::string> lines = capture.TakeErrorLines();
    // The two calls give three lines together; the last one comes from the open and names the
    // device.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("WARNING: Failed to open mount file: errno 2 No such file or directory"),
              std::string::npos);
    EXPECT_NE(lines[2].find("WARNING: Failed to get mount status for /dev/sda (ERROR)"), std::string::npos)
        << lines[2];
}

TEST_F(MosIOBlkDevTest, DiskWithAMountedPartitionIsNotOpened)
{
    Disk("nvme0n1", 259, 0, {{"nvme0n1p1", 1}});
    // With a valid size, the refusal can come only from the mounted partition, not from a failed
    // size query.
    host_.nodes["/dev/nvme0n1"].size = 1048576;
    Mounts({"/dev/nvme0n1p1 /boot vfat rw 0 0"});
    MosIO io = {-1, 0, 0};
    EXPECT_EQ(mosIO_open(&io, "/dev/nvme0n1", FALSE, TRUE), MOS_RC__DEV_MOUNTED);
    EXPECT_EQ(io.fd, -1);
    EXPECT_TRUE(host_.opens.empty());
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 0u);
}

TEST_F(MosIOBlkDevTest, DeviceHeldByAnotherIsRefusedAsInUse)
{
    Disk("sdc", 8, 32, {});
    host_.nodes["/dev/sdc"].size = 1048576;
    host_.heldByOthers.insert("/dev/sdc"); // say, a RAID member
    KavTestTraceCapture capture;
    MosIO io = {-1, 0, 0};
    // EBUSY from the exclusive open is reported with the same code as a mounted device; the
    // warning line is what tells the two apart.
    EXPECT_EQ(mosIO_open(&io, "/dev/sdc", FALSE, TRUE), MOS_RC__DEV_MOUNTED);
    EXPECT_EQ(io.fd, -1);
    ASSERT_EQ(host_.opens.size(), 1u) << "only the exclusive attempt";
    EXPECT_NE(host_.opens[0].flags & O_EXCL, 0);
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 0u);
    std::vector<std::string> lines = capture.TakeErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARNING: Block device /dev/sdc is held by another user"), std::string::npos);
}

TEST_F(MosIOBlkDevTest, OpensOfOneDeviceShareOneClaimUntilTheLastCloses)
{
    Disk("sdd", 8, 48, {});
    // Seven times the length of the backing file, so a size taken from the file instead of the
    // query would show.
    host_.nodes["/dev/sdd"].size = 7 * 1048576;
    MosIO first = {-1, 0, 0};
    MosIO second = {-1, 0, 0};
    ASSERT_EQ(mosIO_open(&first, "/dev/sdd", FALSE, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(mosIO_GetSize(&first), 7u * 1048576);
    // The device layer reads headers of devices it already holds.
    ASSERT_EQ(mosIO_open(&second, "/dev/sdd", FALSE, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(ExclusiveOpens(), 1);
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 1u);
    // In order: the exclusive claim, the data descriptor of the first open, and that of the
    // second, which reuses the claim.
    ASSERT_EQ(host_.opens.size(), 3u);
    // The data descriptors: read-write, direct as asked, never exclusive.
    EXPECT_EQ(host_.opens[1].flags & (O_ACCMODE | O_DIRECT | O_EXCL | O_CREAT), O_RDWR | O_DIRECT);
    EXPECT_EQ(host_.opens[2].flags & (O_ACCMODE | O_DIRECT | O_EXCL | O_CREAT), O_RDWR);

    // Someone else cannot take the device while either open stays.
    EXPECT_EQ(mosIO_close(&first), 0);
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 1u);
    // The claim's descriptor outlives the open that made it; only the last close gives it up.
    EXPECT_EQ(host_.exclusive.size(), 1u);
    EXPECT_EQ(mosIO_close(&second), 0);
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 0u);
    EXPECT_TRUE(host_.exclusive.empty());

    // A fresh open claims again.
    ASSERT_EQ(mosIO_open(&first, "/dev/sdd", FALSE, TRUE), MOS_RC__SUCCESS);
    // The total over the test: one claim for the first two opens and one for this open.
    EXPECT_EQ(ExclusiveOpens(), 2);
    mosIO_close(&first);
}

TEST_F(MosIOBlkDevTest, FailedSizeQueryClosesAndGivesTheClaimBack)
{
    Disk("sde", 8, 64, {}); // size 0: the query fails
    // Both the claim and the data descriptor are already open when the size query fails, so the
    // failing open has two things to undo.
    KavTestTraceCapture capture;
    MosIO io = {-1, 0, 0};
    EXPECT_EQ(mosIO_open(&io, "/dev/sde", FALSE, TRUE), MOS_RC__ERROR);
    EXPECT_EQ(io.fd, -1);
    EXPECT_EQ(mosIOOS_ClaimedBlkDevsNum(), 0u);
    EXPECT_TRUE(host_.exclusive.empty());
    std::vector<std::string> lines = capture.TakeErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    // This is the text of the ENOTTY that FakeGetSize set, so the errno of the query has to reach
    // the message unchanged.
    EXPECT_NE(lines[0].find("ERROR: mosIO_open: Inappropriate ioctl for device"), std::string::npos) << lines[0];
}

} // namespace
