// File I/O on real files in the build tree: opening, direct I/O, zero writes,
// space reservation and the failures callers see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mos_diag_counters.h"
#include "support/direct_io.h"
#include "support/runtime_layers.h"
#include "support/test_tmp.h"
#include "support/trace_capture.h"
#include "usr/mos_io.h"

KAV_TEST_LAYERS(KavTest_Layer{mosIOLayer_Init, mosIOLayer_Destroy});

class MosIOTest : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        path_ = kavTest_TmpPath("mosio");
        std::filesystem::remove(path_);
    }
    void TearDown() override
    {
        // An fd of -1 marks a closed handle, both initially and after mosIO_close, so a test that
        // closed the file itself does not get it closed twice.
        if (io_.fd >= 0) {
            mosIO_close(&io_);
        }
        std::filesystem::remove(path_);
    }
    // A plain file of size bytes, every byte fill.
    void MakeFile(size_t size, unsigned char fill)
    {
        std::vector<unsigned char> data(size, fill);
        // Uses plain system calls, so preparing a file does not depend on the code under test.
        // O_TRUNC matters when one test makes several files at the same path: 511 bytes after 1000
        // must really leave 511.
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), size), (ssize_t)size);
        close(fd);
    }
    std::vector<unsigned char> ReadBack()
    {
        std::vector<unsigned char> data(std::filesystem::file_size(path_));
        int fd = open(path_.c_str(), O_RDONLY);
        // EXPECT instead of ASSERT, because ASSERT can only be used in functions returning void.
        EXPECT_EQ(read(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return data;
    }

    std::string path_;
    MosIO io_ = {-1, 0, 0};
};

TEST_F(MosIOTest, CreatedFileIsOwnerOnlyWhateverTheUmask)
{
    // With no mask bits set, the 0600 seen below must come from mosIO_open itself. The mask
    // belongs to the whole process, so it is put back before any assertion can leave the test.
    mode_t oldMask = umask(0);
    Mos_RC rc = mosIO_open(&io_, path_.c_str(), TRUE, TRUE);
    umask(oldMask);
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mosIO_GetSize(&io_), 0u);
}

TEST_F(MosIOTest, ExistingFileOpensWithItsSizeAndCacheChoice)
{
    struct Case {
        size_t size;
        BOOL bDisableCache;
        UINT64 sizeLb;
    };
    // sizeLb counts whole 512-byte blocks and drops the rest: 1000 bytes give 1, 511 give 0, and
    // 1048576 + 1023 give 2048 + 1 = 2049.
    const Case cases[] = {{1000, TRUE, 1}, {511, FALSE, 0}, {512, TRUE, 1}, {1048576 + 1023, FALSE, 2049}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        MakeFile(c.size, 0x11);
        ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, c.bDisableCache), MOS_RC__SUCCESS);
        EXPECT_EQ(mosIO_GetSize(&io_), c.size);
        EXPECT_EQ(mosIO_GetSizeLb(&io_), c.sizeLb);
        // Asks the kernel for the descriptor's real flags: O_DIRECT has to follow bDisableCache,
        // while access stays read-write in both cases.
        int flags = fcntl(io_.fd, F_GETFL);
        EXPECT_EQ((flags & O_DIRECT) != 0, c.bDisableCache != FALSE);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(mosIO_close(&io_), 0);
        EXPECT_EQ(io_.fd, -1);
        EXPECT_EQ(mosIO_GetSize(&io_), 0u);
    }
}

TEST_F(MosIOTest, MissingPathWithoutCreationIsNotFoundAndWarns)
{
    KavTestTraceCapture capture;
    EXPECT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, TRUE), MOS_RC__NOT_FOUND);
    EXPECT_EQ(io_.fd, -1);
    EXPECT_FALSE(std::filesystem::exists(path_));
    std::vector<std::string> lines = capture.TakeErrorLines();
    // One line only, and it speaks of the mount status: a missing path is noticed by that check
    // and not reported a second time as a failed open.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARNING: Failed to get mount status for " + path_ + " (NOT_FOUND)"), std::string::npos)
        << lines[0];
}

TEST_F(MosIOTest, OpenFailureIsReportedWithTheFlags)
{
    // SetUp removed path_, so the parent folders do not exist and even an open with creation fails
    // with errno 2. The result is the general ERROR, not the NOT_FOUND of an open without
    // creation.
    std::string inMissingDir = path_ + "/no/such/dir/file";
    KavTestTraceCapture capture;
    EXPECT_EQ(mosIO_open(&io_, inMissingDir.c_str(), TRUE, TRUE), MOS_RC__ERROR);
    std::vector<std::string> lines = capture.TakeErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARNING: Failed to open file " + inMissingDir +
                            " (create 1, disable cache 1): errno 2 No such file or directory"),
              std::string::npos)
        << lines[0];
}

TEST_F(MosIOTest, DirectWriteAndReadRoundTrip)
{
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), TRUE, TRUE), MOS_RC__SUCCESS);
    // Direct I/O wants buffer address, length and offset aligned, hence the special buffers and
    // multiples of 4096. Writing 12288 bytes at offset 8192 must leave a file of 20480 bytes, the
    // untouched start included.
    KavTestAlignedBuf out(3 * 4096, 7);
    KavTestAlignedBuf in(3 * 4096);
    memset(in.p, 0, in.size);
    ASSERT_EQ(mosIO_write(&io_, out.p, (UINT32)out.size, 8192), MOS_RC__SUCCESS);
    ASSERT_EQ(mosIO_read(&io_, in.p, (UINT32)in.size, 8192), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(in.p, out.p, out.size), 0);
    EXPECT_EQ(mosIO_flush(&io_), MOS_RC__SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(path_), 8192u + out.size);
}

TEST_F(MosIOTest, FailedAndShortTransfersAreErrorsAndCounted)
{
    MakeFile(4096, 0x22);
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, TRUE), MOS_RC__SUCCESS);
    KavTestAlignedBuf buf(8192);
    struct Case {
        const char *pName;
        bool bWrite;
        unsigned char *pBuf;
        UINT32 size;
        UINT64 offset;
        const char *pLine;
    };
    // The file holds 4096 bytes. Asking for 8192 at offset 0 moves 4096, and asking for 4096 at
    // offset 4096 moves none; both count as errors although the system call itself succeeds.
    const Case cases[] = {
        // Only half of the asked range exists: a short read.
        {"short read", false, buf.p, 8192, 0, "ERROR: mosIO_read: short transfer of 4096 of 8192 bytes"},
        {"read at the end", false, buf.p, 4096, 4096, "ERROR: mosIO_read: short transfer of 0 of 4096 bytes"},
        // Direct I/O refuses a buffer that is not aligned.
        {"unaligned write", true, buf.p + 1, 4096, 0, "ERROR: mosIO_write: Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // A fresh capture and a fresh counter value for each case, so the single line and the step
        // of one belong to this transfer alone.
        KavTestTraceCapture capture;
        UINT32 errorsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__PHY_IO_ERROR);
        Mos_RC rc = c.bWrite ? mosIO_write(&io_, c.pBuf, c.size, c.offset) : mosIO_read(&io_, c.pBuf, c.size, c.offset);
        EXPECT_EQ(rc, MOS_RC__ERROR);
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__PHY_IO_ERROR), errorsBefore + 1);
        std::vector<std::string> lines = capture.TakeErrorLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.pLine), std::string::npos) << lines[0];
    }
}

TEST_F(MosIOTest, WriteZeroClearsExactlyTheRangeAcrossSeveralPieces)
{
    const size_t fileSize = 4 * 1048576;
    const UINT64 offset = 4096;
    const UINT64 zeroSize = 2 * 1048576 + 524288; // two whole buffers and a half
    MakeFile(fileSize, 0xA5);
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosIO_writeZero(&io_, zeroSize, offset), MOS_RC__SUCCESS);
    std::vector<unsigned char> data = ReadBack();
    ASSERT_EQ(data.size(), fileSize);
    for (size_t i = 0; i < fileSize; i++) {
        // The range is half open: bytes 4096 to 2625535 must be zero, while 4095 and 2625536 keep
        // 0xA5. A piece written at a wrong offset or with a wrong length would show here.
        bool bInRange = i >= offset && i < offset + zeroSize;
        ASSERT_EQ(data[i], bInRange ? 0 : 0xA5) << "byte " << i;
    }
}

TEST_F(MosIOTest, WriteZeroStopsAtTheFirstFailure)
{
    MakeFile(4096, 0x33);
    // Without write permission on the descriptor every piece fails; the
    // first failure ends the loop.
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, TRUE), MOS_RC__SUCCESS);
    // O_DIRECT is kept, so the missing write permission is the only difference from the descriptor
    // it replaces.
    int readOnlyFd = open(path_.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(readOnlyFd, 0);
    int savedFd = io_.fd;
    io_.fd = readOnlyFd;
    UINT32 errorsBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__PHY_IO_ERROR);
    EXPECT_EQ(mosIO_writeZero(&io_, 3 * 1048576, 0), MOS_RC__ERROR);
    // Three mebibytes would take three pieces of the 1 MiB zero buffer; a rise of only one shows
    // that the later pieces were not tried.
    EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__PHY_IO_ERROR), errorsBefore + 1);
    // TearDown must close the descriptor that mosIO_open obtained. The checks since the swap are
    // EXPECTs, so a failing one cannot skip this step.
    io_.fd = savedFd;
    close(readOnlyFd);
}

TEST_F(MosIOTest, ReserveGrowsAndNeverShrinks)
{
    MakeFile(1048576, 0x44);
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, TRUE), MOS_RC__SUCCESS);
    ASSERT_EQ(mosIO_ExtendAndReserveFile(&io_, 8 * 1048576), MOS_RC__SUCCESS);
    EXPECT_EQ(mosIO_GetSize(&io_), 8u * 1048576);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ((UINT64)st.st_size, 8u * 1048576);
    // st_blocks counts units of 512 bytes, so 8 MiB needs at least 16384 of them. A file that was
    // merely lengthened would have the size but not the blocks.
    EXPECT_GE((UINT64)st.st_blocks * 512, 8u * 1048576) << "the space is reserved, not sparse";

    ASSERT_EQ(mosIO_ExtendAndReserveFile(&io_, 4096), MOS_RC__SUCCESS);
    EXPECT_EQ(mosIO_GetSize(&io_), 8u * 1048576);
    EXPECT_EQ(std::filesystem::file_size(path_), 8u * 1048576);
    // The old content stays.
    EXPECT_EQ(ReadBack()[1048575], 0x44);
}

TEST_F(MosIOTest, SectorSizeOfAFileIsAnError)
{
    MakeFile(4096, 0);
    ASSERT_EQ(mosIO_open(&io_, path_.c_str(), FALSE, FALSE), MOS_RC__SUCCESS);
    KavTestTraceCapture capture;
    // An arbitrary start value, to show that a failed call leaves the output alone. BLKSSZGET is
    // meant for block devices, and errno 25 (ENOTTY) is the refusal for a regular file.
    UINT32 sectorSize = 12345;
    EXPECT_EQ(mosIO_GetSectorSizeInBytes(&io_, &sectorSize), MOS_RC__ERROR);
    EXPECT_EQ(sectorSize, 12345u);
    std::vector<std::string> lines = capture.TakeErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR: Failed to send ioctl BLKSSZGET. errno 25 : "), std::string::npos) << lines[0];
}

TEST_F(MosIOTest, IsFileOnlyForRegularFiles)
{
    MakeFile(777, 0);
    UINT64 size = 0;
    EXPECT_TRUE(mosIO_IsFile(path_.c_str(), &size));
    EXPECT_EQ(size, 777u);
    // A directory and a character device both exist, so existence alone is not enough for a yes.
    EXPECT_FALSE(mosIO_IsFile(KAV_TEST_TMP, &size));
    EXPECT_FALSE(mosIO_IsFile("/dev/null", &size));
    EXPECT_FALSE(mosIO_IsFile((path_ + ".missing").c_str(), nullptr));
    // Starts as TRUE so that the FALSE checked below must have been written by the call.
    BOOL bMounted = TRUE;
    EXPECT_EQ(mosIO_IsMounted(path_.c_str(), &bMounted), MOS_RC__SUCCESS);
    EXPECT_FALSE(bMounted) << "a regular file is never mounted";
}

TEST(MosIOLayerTest, ZeroBufferIsOneMebibyteOfZerosThatCannotBeWritten)
{
    UINT32 size = 0;
    const unsigned char *pZero = static_cast<const unsigned char *>(mosIOLayer_ZeroBufDetails(&size));
    ASSERT_NE(pZero, nullptr);
    EXPECT_EQ(size, 1048576u);
    // An address on a 4096-byte boundary lets the buffer be handed to direct I/O as it is.
    EXPECT_EQ((uintptr_t)pZero % 4096, 0u);
    for (UINT32 i = 0; i < size; i++) {
        ASSERT_EQ(pZero[i], 0) << i;
    }
    EXPECT_EQ(mosIOLayer_ZeroBufDetails(nullptr), pZero);
    // The cast removes const only for the compiler; the memory itself has to refuse the write.
    // EXPECT_DEATH runs the statement in a child process, so the test program survives it.
    EXPECT_DEATH(const_cast<unsigned char *>(pZero)[100] = 1, "");
}
