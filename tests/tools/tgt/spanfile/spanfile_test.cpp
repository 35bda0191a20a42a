// spanfile runs as a real process on paths in the build tree; a reservation
// that cannot succeed comes from a file-size limit set on the child.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cyclic_env.h"
#include "support/run_program.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

// KAV_BIN_DIR has to be a string literal macro, because it is joined to the program name by
// literal concatenation at compile time.
const std::string SPANFILE = KAV_BIN_DIR "/spanfile";
// Compared byte for byte with the tool's output, either alone or after an error line, so any
// change to the help text has to be repeated here.
const std::string USAGE = "Usage:\n--create_file\nCreates a new file\n   Mandatory parameter:\n"
                          "       --size_gb <SIZE_IN_GB> The file size in gigabyte\n"
                          "       --file_name <FILE_NAME> The name of the file to be created\n";
constexpr off_t GIB = 1LL << 30;
// A limit far below one GiB: reserving the file is refused with EFBIG.
constexpr rlim_t SMALL_FILE_LIMIT = 1 << 20;

// googletest builds a new fixture object for each test, so a test may change file_ or the
// directory's permissions without affecting the next one.
class Spanfile : public testing::Test {
protected:
    // Clears the directory first, since a run that died before TearDown leaves its files behind.
    // The path in file_ is only named, not created, which lets tests take its existence as proof
    // that the tool made it.
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("spanfile");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / "dev0").string();
    }

    void TearDown() override { fs::remove_all(dir_); }

    // Puts the program path in front as argv[0]; opt carries the limits, user and environment for
    // the child.
    KavTestRunResult run(const std::vector<std::string> &args, const KavTestRunOptions &opt = {})
    {
        std::vector<std::string> argv = {SPANFILE};
        argv.insert(argv.end(), args.begin(), args.end());
        return kavTest_Run(argv, opt);
    }

    // Reads file_ at the time of the call, so a test can point it elsewhere first. The size is
    // passed as text, which allows values that fit no integer type.
    KavTestRunResult create(const std::string &size, const KavTestRunOptions &opt = {})
    {
        return run({"--create_file", "--size_gb", size, "--file_name", file_}, opt);
    }

    // The progress line expected ahead of any create or reservation result; the size appears as it
    // was typed.
    std::string creating(const std::string &size) const
    {
        return "Creating file " + file_ + " with size " + size + " GB\n";
    }

    fs::path dir_;
    std::string file_;
};

TEST_F(Spanfile, FailedRuntimeStartIsReportedBeforeAnythingElse)
{
    // As a user allowed no process beyond itself, the runtime cannot start
    // its threads. The user is this test's alone: another process of it
    // would already use up the limit.
    ASSERT_EQ(getuid(), 0u) << "needs root to run the tool as another user";
    // The directory belongs to root, so the other user needs write access here. Without it, the
    // missing file checked at the end could be put down to permissions instead of the early stop.
    fs::permissions(dir_, fs::perms::all);
    KavTestRunOptions noThreads;
    // Linux does not hold root to a process limit, so the child has to run under another uid for
    // the limit to bite.
    noThreads.uid = 4331;
    noThreads.processLimit = 1;
    // The leak check at exit needs a thread of its own too.
    noThreads.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    // Even --help, which otherwise exits with 0, has to fail here: this shows that the runtime
    // starts before the options are acted on.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                 std::vector<std::string>{"--create_file", "--size_gb", "1",
                                                                          "--file_name", file_}}) {
        KavTestRunResult r = run(args, noThreads);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "Failed to initialize MOS environment. Status NO_RESOURCES\n") << args[0];
    }
    EXPECT_FALSE(fs::exists(file_));
}

struct CommandLineCase {
    const char *what;
    std::vector<std::string> args; // "FILE" stands for the test's path
    int status;
    std::string out;
};

// Rows with two faults pin which is reported first. A bare --create_file lacks both size and name,
// and the size error is expected.
TEST_F(Spanfile, CommandLineChecksInOrder)
{
    const std::vector<CommandLineCase> cases = {
        {"help", {"--help"}, 0, USAGE},
        {"help before an unknown option", {"--help", "--bogus"}, 0, USAGE},
        {"help after the other options", {"--create_file", "--size_gb", "1", "--help"}, 0, USAGE},
        {"unknown option before help", {"--bogus", "--help"}, 1, USAGE},
        {"short option", {"-c"}, 1, USAGE},
        {"size without its argument", {"--create_file", "--file_name", "FILE", "--size_gb"}, 1, USAGE},
        {"nothing", {}, 1, "Error: No main command given\n" + USAGE},
        {"no command", {"--size_gb", "1", "--file_name", "FILE"}, 1, "Error: No main command given\n" + USAGE},
        {"no size", {"--create_file", "--file_name", "FILE"}, 1, "Error: No file size given\n" + USAGE},
        {"no size before no name", {"--create_file"}, 1, "Error: No file size given\n" + USAGE},
        {"size 0", {"--create_file", "--size_gb", "0", "--file_name", "FILE"}, 1,
         "Error: Size cannot be zero\n" + USAGE},
        {"size as a word", {"--create_file", "--size_gb", "ten", "--file_name", "FILE"}, 1,
         "Error: Size cannot be zero\n" + USAGE},
        {"negative size", {"--create_file", "--size_gb", "-5", "--file_name", "FILE"}, 1,
         "Error: Size cannot be zero\n" + USAGE},
        {"zero size before no name", {"--create_file", "--size_gb", "0"}, 1, "Error: Size cannot be zero\n" + USAGE},
        {"no name", {"--create_file", "--size_gb", "1"}, 1, "Error: File name not given\n" + USAGE},
    };
    for (const CommandLineCase &c : cases) {
        // The table is const, so the placeholder is replaced in a copy.
        std::vector<std::string> args = c.args;
        for (std::string &a : args) {
            a = a == "FILE" ? file_ : a;
        }
        KavTestRunResult r = run(args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // All rows share one path, so a file left by one row would also fail the rows after it.
        EXPECT_FALSE(fs::exists(file_)) << c.what;
    }
}

TEST_F(Spanfile, CreatesFileWithItsSpaceReserved)
{
    KavTestRunResult r = create("1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, creating("1") + "Successfully created file " + file_ + " with size 1 GB\n");
    struct stat st;
    // An assertion, not an expectation, because st is uninitialised if stat fails.
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, GIB);
    // Reserved, not sparse: the blocks are allocated (the file system may
    // add a few blocks of its own for the extent tree).
    EXPECT_GE((off_t)st.st_blocks * 512, GIB);
    // st_blocks counts 512-byte units whatever the file system's block size: 1 GiB is 2097152 of
    // them, and fewer than 2048 extra are tolerated.
    EXPECT_LT((off_t)st.st_blocks * 512, GIB + (1 << 20));
}

TEST_F(Spanfile, ExistingFileIsGrown)
{
    const std::string data(4096, 'd');
    kavTest_WriteFile(file_, data);
    EXPECT_EQ(create("1").status, 0);
    // The size is the final total, not an amount added to the 4096 bytes already there.
    EXPECT_EQ(fs::file_size(file_), (uintmax_t)GIB);
    // Twice the old length, to cover 4096 old bytes and 4096 new ones. The 'x' filling exposes a
    // short read, as unread bytes would not compare equal to zeros.
    std::string head(2 * data.size(), 'x');
    std::ifstream(file_, std::ios::binary).read(head.data(), (std::streamsize)head.size());
    EXPECT_EQ(head, data + std::string(data.size(), '\0')) << "the old bytes stay, the new ones read as zeros";
}

TEST_F(Spanfile, FileInMissingDirectoryIsACreateError)
{
    // Both create() and creating() pick up the new path.
    file_ = (dir_ / "no_such_dir" / "dev0").string();
    KavTestRunResult r = create("1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, creating("1") + "Error ERROR(1) create file " + file_ + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "no_such_dir"));
}

TEST_F(Spanfile, FailedReservationRemovesOnlyAFileItCreated)
{
    const std::string error = "Error IO_HARD_ERROR(20) allocating storage on disk\n";
    KavTestRunOptions limited;
    limited.fileSizeLimit = SMALL_FILE_LIMIT;

    KavTestRunResult r = create("1", limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, creating("1") + error);
    EXPECT_FALSE(fs::exists(file_)) << "the file this run created is removed";

    // Written by the test process, which the child's limit does not touch.
    kavTest_WriteFile(file_, "somebody's data");
    r = create("1", limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, creating("1") + error);
    EXPECT_EQ(kavTest_ReadFile(file_), "somebody's data") << "an existing file is kept as it was";
}

TEST_F(Spanfile, FailedReservationKeepsADeviceNode)
{
    // A node of the null device: writes vanish and space cannot be reserved.
    if (mknod(file_.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here";
    }
    KavTestRunResult r = create("1");
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 is a prefix test. The status name between prefix and ending is left
    // open.
    EXPECT_EQ(r.out.rfind(creating("1") + "Error ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("allocating storage on disk\n"), std::string::npos) << r.out;
    struct stat st;
    // lstat looks at the directory entry itself and would not follow a link put in its place.
    ASSERT_EQ(lstat(file_.c_str(), &st), 0) << "the device node is never removed";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Spanfile, SizeWhoseByteCountWouldWrapIsRefused)
{
    // 2^34 GiB is 2^64 bytes: wrapped to 0 it would "succeed" with nothing
    // reserved.
    for (const char *size : {"17179869184", "8589934592", "99999999999999999999"}) {
        KavTestRunResult r = create(size);
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_NE(r.out.find("allocating storage on disk\n"), std::string::npos) << size << ": " << r.out;
        EXPECT_FALSE(fs::exists(file_)) << size;
    }
}

} // namespace
