// kelb_extract is driven as a real process on bundles that the tests build
// here: hand-made headers and archives for the byte-level cases, and real
// packages from rpmbuild and archives from cpio for the outside checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cyclic_env.h"
#include "support/run_program.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

const std::string KELB = KAV_BIN_DIR "/kelb_extract";

// Every process a test starts is killed after KAV_TEST_RUN_TIMEOUT_MS.
using RunResult = KavTestRunResult;

struct RunOptions {
    fs::path cwd;
    std::string pathEnv;                // replaces PATH when not empty
    fs::path stdinPath = "/dev/null";
    rlim_t fileSizeLimit = 0;           // RLIMIT_FSIZE when not 0, with SIGXFSZ ignored
};

// Numbers in an RPM header are big-endian: 1000 becomes 00 00 03 E8. The list of characters keeps
// zero bytes that a C string would end at.
std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Low byte first: the octal magic 070707 is 71C7 in hexadecimal and becomes C7 71.
std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// The full path of a program found through PATH, empty when there is none.
std::string findProgram(const char *name)
{
    // Without PATH in the environment the two usual directories are searched.
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty element, which a shell takes for the current directory, is passed over.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return {};
}

bool hasProgram(const char *name) { return !findProgram(name).empty(); }

// ---- RPM header structure ----

struct Tag {
    uint32_t tag;
    uint32_t type;
    // Counted from the start of the data area behind the index, not from the start of the header.
    uint32_t offset;
    uint32_t count;
};

// The 16 bytes in front of the index: three of magic, the version, four zeros and two big-endian
// counts. The counts are written as given and need not agree with what follows, which the damaged
// headers rely on.
std::string rpmIntro(uint32_t entries, uint32_t dataSize, uint8_t version = 1)
{
    std::string s = "\x8E\xAD\xE8";
    s += static_cast<char>(version);
    s += std::string(4, '\0');
    return s + be32(entries) + be32(dataSize);
}

// Puts the index entries, 16 bytes each, between the intro and the data. Offsets in the tags are
// not checked against the data, so a test can point one past the end.
std::string rpmHeader(const std::vector<Tag> &tags, const std::string &data)
{
    std::string s = rpmIntro(static_cast<uint32_t>(tags.size()), static_cast<uint32_t>(data.size()));
    for (const Tag &t : tags) {
        s += be32(t.tag) + be32(t.type) + be32(t.offset) + be32(t.count);
    }
    return s + data;
}

constexpr uint32_t TAG_NAME = 1000;
constexpr uint32_t TAG_COMPRESSOR = 1125;
constexpr uint32_t TYPE_STRING = 6;

// A header naming the package and, unless `compressor` is empty, its compressor.
std::string compressorHeader(const std::string &compressor)
{
    // The name and its zero take 8 + 1 = 9 bytes, so the compressor's string starts at offset 9.
    // Adding the zero as a character keeps it in the string, where a zero inside a literal would
    // be lost.
    std::string data = std::string("kelbtest") + '\0';
    std::vector<Tag> tags = {{TAG_NAME, TYPE_STRING, 0, 1}};
    if (!compressor.empty()) {
        tags.push_back({TAG_COMPRESSOR, TYPE_STRING, static_cast<uint32_t>(data.size()), 1});
        data += compressor + '\0';
    }
    return rpmHeader(tags, data);
}

// ---- cpio archives ----

constexpr uint32_t MODE_DIR = 0040000;
constexpr uint32_t MODE_FILE = 0100000;
constexpr uint32_t MODE_LINK = 0120000;

// The outer remainder turns a full step into none: for an alignment of 4, size 5 gives 3 zeros,
// and size 8 gives (4 - 0) % 4 = 0.
std::string padTo(size_t size, size_t align) { return std::string((align - size % align) % align, '\0'); }

struct NewcOptions {
    // The defaults describe a valid entry; a test for damage overrides just the fields it wants to
    // be wrong.
    std::string magic = "070701";
    // Entries with the same inode number and a link count above 1 are names of one hard-linked
    // file.
    uint32_t ino = 1;
    uint32_t nlink = 1;
    long nameSize = -1; // -1: the name's length with its zero
    bool nameZero = true;
    std::string fileSizeField; // replaces the file size field when not empty
};

// Writes the ASCII format: magic, 13 fields of eight hexadecimal digits, name and data. The header
// takes 6 + 13 * 8 = 110 bytes, and padding is counted from its start: with the name abc and its
// zero that makes 114, so two zeros follow and the data starts at 116.
std::string newcEntry(const std::string &name, uint32_t mode, const std::string &data, const NewcOptions &o = {})
{
    uint32_t nameSize = o.nameSize >= 0 ? static_cast<uint32_t>(o.nameSize) : static_cast<uint32_t>(name.size() + 1);
    char fields[13 * 8 + 1];
    snprintf(fields, sizeof(fields), "%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", o.ino, mode, 0u, 0u,
             o.nlink, 0u, static_cast<uint32_t>(data.size()), 0u, 0u, 0u, 0u, nameSize, 0u);
    std::string header = o.magic + fields;
    if (!o.fileSizeField.empty()) {
        // The file size is the seventh field: 6 bytes of magic and 6 * 8 digits stand before it,
        // which makes 54.
        header.replace(54, 8, o.fileSizeField);
    }
    std::string name0 = name + (o.nameZero ? std::string(1, '\0') : std::string());
    std::string s = header + name0;
    s += padTo(s.size(), 4);
    return s + data + padTo(data.size(), 4);
}

// An entry of this name marks the end of an archive; whatever follows it does not belong to the
// archive.
std::string newcTrailer() { return newcEntry("TRAILER!!!", 0, ""); }

// Writes the old binary format: 13 words of 16 bits, 26 bytes in all, then name and data, each
// padded to an even length. The size is split with its high half first, though each half is
// little-endian: 70000 is 11170 in hexadecimal and becomes 01 00 70 11.
std::string binEntry(const std::string &name, uint32_t mode, const std::string &data, uint16_t magic = 070707)
{
    uint32_t size = static_cast<uint32_t>(data.size());
    std::string s = le16(magic) + le16(0) + le16(1) + le16(static_cast<uint16_t>(mode)) + le16(0) + le16(0) +
                    le16(1) + le16(0) + le16(0) + le16(0) + le16(static_cast<uint16_t>(name.size() + 1)) +
                    le16(static_cast<uint16_t>(size >> 16)) + le16(static_cast<uint16_t>(size));
    s += name + '\0';
    s += padTo(s.size(), 2);
    return s + data + padTo(data.size(), 2);
}

std::string binTrailer() { return binEntry("TRAILER!!!", 0, ""); }

// Byte-swapped: a binary archive written on a big-endian machine.
std::string binEntryBigEndian(const std::string &name, uint32_t mode, const std::string &data)
{
    std::string s = binEntry(name, mode, data);
    // Swaps the bytes of the 13 header words, so the magic C7 71 turns into 71 C7. Name and data
    // are plain bytes and read the same on both kinds of machine.
    for (size_t i = 0; i < 26; i += 2) {
        std::swap(s[i], s[i + 1]);
    }
    return s;
}

// ---- the fixture ----

class KelbExtractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name together give each test a directory of its own. Names of
        // parameterized tests contain slashes, which would otherwise create nested directories.
        std::string id = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : id) {
            if (c == '/') {
                c = '_';
            }
        }
        dir_ = fs::path(KAV_TEST_TMP) / "kelb_extract" / id;
        fs::remove_all(dir_);
        // Uncompressed inputs go to log, the bundle and its extracted files to pkg, and outside
        // stands for a place the tool must not touch. Keeping the inputs out of pkg lets a test
        // compare everything found there with what it expects.
        fs::create_directories(dir_ / "log");
        fs::create_directories(pkg_ = dir_ / "pkg");
        fs::create_directories(outside_ = dir_ / "outside");
    }

    RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {})
    {
        KavTestRunOptions runOpt;
        runOpt.cwd = opt.cwd.string();
        runOpt.stdinPath = opt.stdinPath.string();
        runOpt.fileSizeLimit = opt.fileSizeLimit;
        // At its default the signal would kill the tool at the limit. Ignored, the write fails
        // with an error instead, and the tool's own handling is what gets tested.
        runOpt.bIgnoreFileSizeSignal = opt.fileSizeLimit != 0;
        if (!opt.pathEnv.empty()) {
            runOpt.env.emplace_back("PATH", opt.pathEnv);
        }
        return kavTest_Run(argv, runOpt);
    }

    RunResult extract(const fs::path &bundle, const RunOptions &opt = {}) { return run({KELB, bundle.string()}, opt); }

    std::string compress(const std::string &bytes, const std::string &program)
    {
        // The counter gives each input its own file, so a test may compress several times and its
        // inputs can still be looked at afterwards.
        fs::path raw = dir_ / "log" / ("raw" + std::to_string(runs_++));
        kavTest_WriteFile(raw, bytes);
        RunResult r = run({program, "-c", raw.string()});
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        return r.out;
    }

    // Joins the header and the compressed archive without anything between them. Without a path it
    // overwrites bundle.kelb in pkg, which lets a loop reuse the name. The program that compresses
    // is independent of the one named in the header, so the two can be made to disagree.
    fs::path writeBundle(const std::string &header, const std::string &cpio, const std::string &program = "gzip",
                         const fs::path &at = {})
    {
        fs::path path = at.empty() ? pkg_ / "bundle.kelb" : at;
        kavTest_WriteFile(path, header + compress(cpio, program));
        return path;
    }

    // Names below `folder` other than `keep`, recursively, without following links.
    static std::set<std::string> namesIn(const fs::path &folder, const std::set<std::string> &keep = {})
    {
        // The names in keep are compared as paths relative to the folder, so a file further down
        // has to be given with its directories, as in rel.d/bundle.
        std::set<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(folder)) {
            std::string rel = e.path().lexically_relative(folder).string();
            if (keep.count(rel) == 0) {
                names.insert(rel);
            }
        }
        return names;
    }

    // The payload file beside the bundle must be gone after every run.
    void expectNoPayloadLeft(const fs::path &folder)
    {
        for (const auto &e : fs::recursive_directory_iterator(folder)) {
            // The name ends in characters that change from run to run, so the fixed part in the
            // middle is what can be searched for.
            EXPECT_EQ(e.path().filename().string().find(".data."), std::string::npos) << e.path();
        }
    }

    static unsigned permsOf(const fs::path &p)
    {
        // lstat reports on a link itself, so a link in place of a file does not pass with the mode
        // of its target.
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    // What `ours` holds matches `ref`: the same directories, and regular files
    // with the same contents and permission bits; symbolic links of `ref` are
    // not extracted. Nothing else is in `ours` but the names in `keep`.
    void expectSameTree(const fs::path &ref, const fs::path &ours, const std::set<std::string> &keep)
    {
        size_t files = 0;
        for (const auto &e : fs::recursive_directory_iterator(ref)) {
            fs::path rel = e.path().lexically_relative(ref);
            // Neither status follows links; otherwise a link in our tree could pass for the file
            // or directory it leads to.
            fs::file_status refSt = fs::symlink_status(e.path());
            fs::file_status ourSt = fs::symlink_status(ours / rel);
            if (fs::is_symlink(refSt)) {
                EXPECT_FALSE(fs::exists(ourSt)) << rel << ": links are passed over";
            } else if (fs::is_directory(refSt)) {
                EXPECT_TRUE(fs::is_directory(ourSt)) << rel;
            } else {
                // A failed ASSERT leaves just this helper, and the calling test goes on after it.
                ASSERT_TRUE(fs::is_regular_file(ourSt)) << rel;
                EXPECT_EQ(kavTest_ReadFile(ours / rel), kavTest_ReadFile(e.path())) << rel;
                // Bits above 0777 are left out of the comparison, and modes of directories are not
                // compared.
                EXPECT_EQ(permsOf(ours / rel) & 0777, permsOf(e.path()) & 0777) << rel;
                files++;
            }
        }
        // An empty reference tree would pass the loop without checking anything. The trees built
        // below hold four regular files each, counting both names of a hard-linked file.
        EXPECT_GE(files, 3u);
        // The loop above finds what is absent or different; this second pass, from our side, finds
        // what is there in excess.
        for (const std::string &rel : namesIn(ours, keep)) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(ref / rel))) << rel << " extracted but not in the reference";
        }
    }

    fs::path dir_;
    fs::path pkg_;
    fs::path outside_;
    int runs_ = 0;
};

const std::string USAGE = "\nUsage: kelb_extract <kelb_file_path>\n\n";
// Accompanies the message about the particular cause when unpacking stops, so the tests look for
// both.
const std::string UNPACK_FAILED = "Error: Error unpacking cpio data.";

// ---- command line ----

TEST_F(KelbExtractTest, WrongArgumentCountPrintsUsageAndFails)
{
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{KELB}, std::vector<std::string>{KELB, "a.kelb", "b.kelb"}}) {
        RunResult r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(KelbExtractTest, ExtractsDirectoriesAndFilesWithTheirModesAndReportsEachStep)
{
    // Stepping by 7 runs through all 256 byte values, zero and line feed included. The odd length
    // needs 3 bytes of padding, since 10001 % 4 is 1; without them the entry after it would be
    // misread.
    std::string big(10001, '\0');
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<char>(i * 7 + 3);
    }
    std::string cpio = newcEntry("d", MODE_DIR | 0755, "") + newcEntry("d/a.txt", MODE_FILE | 0640, "hello") +
                       newcEntry("d/big.bin", MODE_FILE | 0600, big) + newcEntry("d/run", MODE_FILE | 0755, "#!") +
                       newcTrailer();
    fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);

    RunResult r = extract(bundle);

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Printed for each header read, the trailer's included, so four entries yield it five times.
    std::string entry = "Ascii cpio header detected.\nHeader read successfully.\n";
    EXPECT_EQ(r.out, "Extracting files from " + bundle.string() +
                         "...\nHeader was read successfully.\nArchive data was fetched successfully.\n" + entry +
                         "Extracting d\n" + entry + "Extracting d/a.txt\n" + entry + "Extracting d/big.bin\n" +
                         entry + "Extracting d/run\n" + entry + "End of acrhive.\nOperation completed successfully.\n");
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "d/a.txt"), "hello");
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "d/big.bin"), big);
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "d/run"), "#!");
    EXPECT_EQ(permsOf(pkg_ / "d/a.txt"), 0640u);
    EXPECT_EQ(permsOf(pkg_ / "d/big.bin"), 0600u);
    EXPECT_EQ(permsOf(pkg_ / "d/run"), 0755u);
    EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}),
              (std::set<std::string>{"d", "d/a.txt", "d/big.bin", "d/run"}));
}

TEST_F(KelbExtractTest, MissingBundleFailsToOpen)
{
    RunResult r = extract(pkg_ / "none.kelb");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Unable to open file " + (pkg_ / "none.kelb").string()), std::string::npos) << r.err;
    // The progress line is expected even though the bundle cannot be opened.
    EXPECT_NE(r.out.find("Extracting files from " + (pkg_ / "none.kelb").string() + "..."), std::string::npos);
}

// ---- the header structure ----

TEST_F(KelbExtractTest, DamagedOrOversizedHeaderIsRefusedBeforeAnythingIsWritten)
{
    // The intro announces one entry and 8 bytes of data, so a whole header takes 16 + 16 + 8 = 40
    // bytes. The cut cases stop after 10, 16 + 9 = 25 and 16 + 16 + 4 = 36.
    const std::string intro = rpmIntro(1, 8);
    const std::string tag = be32(TAG_NAME) + be32(TYPE_STRING) + be32(0) + be32(1);
    // The cut-short cases end the file where they stop; the others are
    // followed by a valid payload that must not matter.
    struct Case {
        const char *what;
        std::string bytes;
        bool payload;
        const char *message;
    } cases[] = {
        {"shorter than the intro", intro.substr(0, 10), false, "Error: Failed to read Header's header."},
        {"wrong magic", "\x8E\xAD\xE9" + intro.substr(3) + tag + "12345678", true,
         "Error: Header's header Magic/Version mismatch."},
        {"version 3", rpmIntro(1, 8, 3) + tag + "12345678", true, "Error: Header's header Magic/Version mismatch."},
        {"index cut short", intro + tag.substr(0, 9), false, "Error: Failed to read header."},
        {"data cut short", intro + tag + "1234", false, "Error: Failed to read header."},
        {"65536 entries", rpmIntro(65536, 0), true, "Error: Header's index or data size out of bounds"},
        {"data over 256 MiB", rpmIntro(0, (256u << 20) + 1), true, "Error: Header's index or data size out of bounds"},
        // 16n + d wraps to 16 in 32 bits.
        {"size wrapping in 32 bits", rpmIntro(0x10000000u, 16) + std::string(16, 'x'), true,
         "Error: Header's index or data size out of bounds"},
        {"all ones", rpmIntro(0xFFFFFFFFu, 0xFFFFFFFFu), true, "Error: Header's index or data size out of bounds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path bundle = pkg_ / "bundle.kelb";
        // With a good archive behind the bad header, a tool that read on regardless could report
        // success, and the checks below would notice.
        kavTest_WriteFile(bundle, c.bytes + (c.payload ? compress(newcTrailer(), "gzip") : std::string()));
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Header was read successfully."), std::string::npos);
        EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
    }
}

TEST_F(KelbExtractTest, PayloadCompressorTagSelectsTheDecompressor)
{
    // Three bytes, so offset 3 is the first one behind them. With two tags that is where gzip
    // begins; with this data alone it lies just outside.
    const std::string xzTail = std::string("xz") + '\0';
    struct Case {
        const char *what;
        std::string header;
        const char *program; // compresses the payload
    } cases[] = {
        {"no tag", compressorHeader(""), "gzip"},
        {"gzip", compressorHeader("gzip"), "gzip"},
        {"xz", compressorHeader("xz"), "xz"},
        {"first of two tags", rpmHeader({{TAG_COMPRESSOR, TYPE_STRING, 0, 1}, {TAG_COMPRESSOR, TYPE_STRING, 3, 1}},
                                        xzTail + "gzip" + '\0'),
         "xz"},
        // Unreadable tags fall back to gzip instead of reading past the data.
        {"offset past the data", rpmHeader({{TAG_COMPRESSOR, TYPE_STRING, 3, 1}}, xzTail), "gzip"},
        {"no zero inside the data", rpmHeader({{TAG_COMPRESSOR, TYPE_STRING, 0, 1}}, "xz"), "gzip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(pkg_ / "f");
        // The case's name is the content of the file, so a file left by another case would not
        // pass for this one.
        fs::path bundle = writeBundle(c.header, newcEntry("f", MODE_FILE | 0644, c.what) + newcTrailer(), c.program);
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kavTest_ReadFile(pkg_ / "f"), c.what);
        expectNoPayloadLeft(pkg_);
    }
}

TEST_F(KelbExtractTest, UnknownCompressorIsRefusedAndThePayloadFileRemoved)
{
    // The payload really is gzip data and would unpack, so the refusal can come only from the name
    // in the header. At that point the payload file has been written, which is why its removal is
    // checked.
    fs::path bundle = writeBundle(compressorHeader("bzip2"), newcEntry("f", MODE_FILE | 0644, "x") + newcTrailer());
    RunResult r = extract(bundle);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Unexpected data compressor bzip2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Archive data was fetched successfully."), std::string::npos);
    EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
}

TEST_F(KelbExtractTest, FailingDecompressorIsReportedWithItsCommand)
{
    // An empty directory as the whole PATH makes the lookup of gzip fail. It applies to the tool's
    // run alone; the payloads were compressed with the normal PATH.
    fs::path noTools = dir_ / "no-tools";
    fs::create_directories(noTools);
    struct Case {
        const char *what;
        std::string header;
        std::string payload;
        std::string pathEnv;
        const char *program;
    } cases[] = {
        {"payload not compressed", compressorHeader("gzip"), "not gzip data at all", "", "gzip"},
        {"payload of the other compressor", compressorHeader("xz"), compress(newcTrailer(), "gzip"), "", "xz"},
        {"decompressor not installed", compressorHeader("gzip"), compress(newcTrailer(), "gzip"), noTools.string(),
         "gzip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path bundle = pkg_ / "bundle.kelb";
        kavTest_WriteFile(bundle, c.header + c.payload);
        RunOptions opt;
        opt.pathEnv = c.pathEnv;
        RunResult r = extract(bundle, opt);
        EXPECT_EQ(r.status, 1);
        // The path is compared up to its changing end, so the text behind it is looked for
        // separately.
        std::string command = std::string("Error: Calling ") + c.program + " -cd " + (pkg_ / "bundle.data.").string();
        EXPECT_NE(r.err.find(command), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" failed.\n"), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
    }
}

// ---- where things go ----

// A dot in a directory name must not decide where the payload file and the
// extracted files go. A wrapper in front of gzip records how it is called.
TEST_F(KelbExtractTest, PayloadFileAndFilesStayBesideTheBundleWhenADirectoryNameHasADot)
{
    fs::path wrappers = dir_ / "wrappers";
    fs::create_directories(wrappers);
    fs::path calls = dir_ / "gzip-calls";
    // The real gzip is started by its full path: by name the wrapper would find itself again,
    // since its directory comes first in PATH.
    kavTest_WriteFile(wrappers / "gzip", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + calls.string() + "'\nexec '" +
                                      findProgram("gzip") + "' \"$@\"\n");
    fs::permissions(wrappers / "gzip", fs::perms(0755));
    fs::path folder = pkg_ / "rel.d";
    fs::create_directories(folder);
    // The bundle's own name has no dot. Cutting the whole path at its last dot would cut inside
    // rel.d and put the payload file into pkg, with a name starting with rel.data.
    fs::path bundle = writeBundle(compressorHeader("gzip"), newcEntry("f", MODE_FILE | 0644, "in rel.d") + newcTrailer(),
                                  "gzip", folder / "bundle");
    RunOptions opt;
    opt.pathEnv = wrappers.string() + ":" + getenv("PATH");
    RunResult r = extract(bundle, opt);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string args = kavTest_ReadFile(calls);
    std::string payloadStart = (folder / "bundle.data.").string();
    // Searching backwards from position 0 can match only at the start, so this asks whether args
    // begins with that text.
    ASSERT_EQ(args.rfind("-cd\n" + payloadStart, 0), 0u) << args;
    // The 4 stands for -cd and its line feed. An exact length also rules out further arguments.
    EXPECT_EQ(args.size(), 4 + payloadStart.size() + 6 + 1) << args; // six unique characters and the newline
    EXPECT_EQ(kavTest_ReadFile(folder / "f"), "in rel.d");
    EXPECT_EQ(namesIn(pkg_, {"rel.d", "rel.d/bundle"}), std::set<std::string>{"rel.d/f"});
}

TEST_F(KelbExtractTest, BundleNamedWithoutDirectoryExtractsIntoTheCurrentDirectory)
{
    writeBundle(compressorHeader("gzip"), newcEntry("here", MODE_DIR | 0755, "") +
                                              newcEntry("here/f", MODE_FILE | 0644, "cwd") + newcTrailer());
    RunOptions opt;
    // With a bare file name there is no directory part to take from the argument, so the current
    // directory decides where the files go.
    opt.cwd = pkg_;
    RunResult r = run({KELB, "bundle.kelb"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "here/f"), "cwd");
    expectNoPayloadLeft(pkg_);
}

// The paths reach the decompressor as arguments: a shell would run the command
// hidden in the bundle's name.
TEST_F(KelbExtractTest, BundleNameIsNeverInterpretedByAShell)
{
    // Besides the two commands the name holds a blank and a single quote: the blank would split it
    // into two arguments, and the quote would end simple quoting around it.
    const std::string name = "x;touch INJECTED;$(touch INJECTED2) 'q.kelb";
    writeBundle(compressorHeader("gzip"), newcEntry("f", MODE_FILE | 0644, "safe") + newcTrailer(), "gzip",
                pkg_ / name);
    RunOptions opt;
    opt.cwd = pkg_;
    RunResult r = run({KELB, name}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "f"), "safe");
    EXPECT_FALSE(fs::exists(pkg_ / "INJECTED"));
    EXPECT_FALSE(fs::exists(pkg_ / "INJECTED2"));
    expectNoPayloadLeft(pkg_);
}

TEST_F(KelbExtractTest, PayloadFileThatCannotBeCreatedFails)
{
    // Through /proc/self/fd/0 the bundle is readable while its "directory"
    // takes no new file, even for root.
    fs::path bundle = writeBundle(compressorHeader("gzip"), newcTrailer());
    RunOptions opt;
    opt.stdinPath = bundle;
    // The path has no dot in its last part, so the payload's ending is expected directly after the
    // 0.
    RunResult r = run({KELB, "/proc/self/fd/0"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Can't open file /proc/self/fd/0.data."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" for writing"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Header was read successfully."), std::string::npos);
}

TEST_F(KelbExtractTest, PayloadFileCutShortByAWriteFailureFails)
{
    // The fixed seed makes each run use the same bytes. Random bytes hardly compress, so the
    // payload stays well above the size limit set below.
    std::mt19937 gen(7);
    std::string noise(64 * 1024, '\0');
    for (char &c : noise) {
        c = static_cast<char>(gen());
    }
    fs::path bundle =
        writeBundle(compressorHeader("gzip"), newcEntry("f", MODE_FILE | 0644, noise) + newcTrailer());
    ASSERT_GT(fs::file_size(bundle), 16384u);
    RunOptions opt;
    // Applies to the files the tool writes. Copying the payload hits it after 8192 bytes, before
    // gzip is started, so the failure is that of the copy.
    opt.fileSizeLimit = 8192;
    RunResult r = extract(bundle, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Incomplete write to " + (pkg_ / "bundle.data.").string()), std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
}

// ---- archive entries ----

TEST_F(KelbExtractTest, ArchiveOfOnlyTheTrailerExtractsNothing)
{
    // The trailer must be recognised as the first entry in both formats, without a file of that
    // name being made.
    for (const std::string &cpio : {newcTrailer(), binTrailer()}) {
        fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("End of acrhive.\nOperation completed successfully.\n"), std::string::npos);
        EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
    }
}

// "abc" takes 4 bytes with its zero and 5 bytes of data take one byte of
// padding: the next entry starts 36 bytes in.
TEST_F(KelbExtractTest, BinaryArchiveEntriesArePaddedToEvenLengths)
{
    std::string first = binEntry("abc", MODE_FILE | 0644, "12345");
    ASSERT_EQ(first.size(), 26u + 4 + 5 + 1);
    // The link's data is 3 bytes and one of padding. The tool makes no link but has to step over
    // all four to find the trailer.
    std::string cpio = first + binEntry("dd", MODE_DIR | 0750, "") + binEntry("dd/odd", MODE_FILE | 0604, "xyz") +
                       binEntry("dd/lnk", MODE_LINK | 0777, "odd") + binTrailer();
    fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Binary cpio header detected.\nHeader read successfully.\nExtracting abc\n"),
              std::string::npos);
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "abc"), "12345");
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "dd/odd"), "xyz");
    EXPECT_EQ(permsOf(pkg_ / "dd/odd"), 0604u);
    EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), (std::set<std::string>{"abc", "dd", "dd/odd"}));
}

TEST_F(KelbExtractTest, SymbolicLinkAndDeviceEntriesArePassedOver)
{
    // The link carries 14 bytes of target and 2 of padding. That the file after is extracted shows
    // that skipped entries are passed over by their full length. Type 0020000 is a character
    // device.
    std::string cpio = newcEntry("lnk", MODE_LINK | 0777, "target-of-link") +
                       newcEntry("dev", 0020000 | 0600, "") + newcEntry("after", MODE_FILE | 0644, "next") +
                       newcTrailer();
    fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Extracting lnk\n"), std::string::npos);
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "after"), "next");
    EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{"after"});
}

TEST_F(KelbExtractTest, ExtractingAgainAcceptsExistingDirectoriesAndOverwritesFiles)
{
    auto archive = [](const std::string &content, uint32_t perms) {
        return newcEntry("d", MODE_DIR | 0755, "") + newcEntry("d/f", MODE_FILE | perms, content) + newcTrailer();
    };
    fs::path bundle = writeBundle(compressorHeader("gzip"), archive("a much longer first version", 0644));
    ASSERT_EQ(extract(bundle).status, 0);
    // The shorter content shows whether the old file is cut down, as leftovers of the first
    // version would follow it otherwise. The changed mode shows that permissions are set on an
    // existing file too.
    writeBundle(compressorHeader("gzip"), archive("second", 0600));
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "d/f"), "second");
    EXPECT_EQ(permsOf(pkg_ / "d/f"), 0600u);
}

// The ASCII format stores a hard-linked file's data only with the last name
// of its set; the names before it must not stay empty.
TEST_F(KelbExtractTest, HardLinkedNamesReceiveTheDataOfTheLastEntryOfTheirSet)
{
    // Claims three names for an inode. Inode 7 gets its three entries, while inode 8 gets one and
    // so never receives any data.
    auto linked = [](uint32_t ino) {
        NewcOptions o;
        o.ino = ino;
        o.nlink = 3;
        return o;
    };
    // The names a and d/b come first and empty, and an entry of another inode stands between them
    // and d/c with the data. The tool therefore has to remember waiting names by inode, not just
    // the previous entry.
    std::string cpio = newcEntry("d", MODE_DIR | 0755, "") + newcEntry("a", MODE_FILE | 0640, "", linked(7)) +
                       newcEntry("d/b", MODE_FILE | 0640, "", linked(7)) +
                       newcEntry("lonely", MODE_FILE | 0644, "", linked(8)) +
                       newcEntry("d/c", MODE_FILE | 0640, "shared", linked(7)) +
                       newcEntry("other", MODE_FILE | 0644, "own data") + newcTrailer();
    fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"a", "d/b", "d/c"}) {
        EXPECT_EQ(kavTest_ReadFile(pkg_ / name), "shared") << name;
        EXPECT_EQ(permsOf(pkg_ / name), 0640u) << name;
    }
    // The same inode behind both paths shows that they are links to one file, not copies with
    // equal content.
    EXPECT_TRUE(fs::equivalent(pkg_ / "a", pkg_ / "d/c"));
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "lonely"), ""); // its data never came
    EXPECT_EQ(kavTest_ReadFile(pkg_ / "other"), "own data");
}

TEST_F(KelbExtractTest, EntriesThatWouldLandOutsideTheDirectoryAreSkipped)
{
    struct stat st;
    // The machine may have a file of this name already, so its absence is checked at the end only
    // if it was absent before.
    bool etcXExisted = lstat("/etc/x", &st) == 0;
    for (const char *name : {"../x", "a/../../x", "/etc/x", "..", "a/.."}) {
        SCOPED_TRACE(name);
        for (uint32_t type : {MODE_FILE, MODE_DIR}) {
            // The directory a is created first, so that a/../../x and a/.. lead through a
            // directory that exists. The entry after the refused one shows that its 7 bytes of
            // data and one of padding are skipped and extraction goes on.
            std::string cpio = newcEntry("a", MODE_DIR | 0755, "") + newcEntry(name, type | 0644, "escaped") +
                               newcEntry("inside", MODE_FILE | 0644, "stays") + newcTrailer();
            fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
            RunResult r = extract(bundle);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(std::string("Warning: Skipping ") + name), std::string::npos) << r.err;
            EXPECT_EQ(kavTest_ReadFile(pkg_ / "inside"), "stays");
            // Both ../x and a/../../x lead from pkg to x in the test's own directory, one level
            // up.
            EXPECT_EQ(namesIn(dir_, {"log"}).count("x"), 0u);
            EXPECT_FALSE(fs::exists(pkg_ / "x"));
            EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), (std::set<std::string>{"a", "inside"}));
            if (!etcXExisted) {
                EXPECT_NE(lstat("/etc/x", &st), 0);
            }
        }
    }
}

// A link planted where the archive puts a file or a directory is never
// followed: writing through it would change files outside the directory.
TEST_F(KelbExtractTest, ExistingSymbolicLinkAtATargetIsNeverFollowed)
{
    kavTest_WriteFile(outside_ / "victim", "keep");
    fs::create_symlink(outside_ / "victim", pkg_ / "file");
    // The link leads to a real directory, so a check that follows links would accept it as the
    // directory sub that the archive asks for.
    fs::create_symlink(outside_, pkg_ / "sub");
    struct Case {
        const char *what;
        std::string cpio;
        const char *message;
    } cases[] = {
        {"file over a link", newcEntry("file", MODE_FILE | 0644, "overwritten") + newcTrailer(),
         "Error: Can't open file "},
        {"file below a linked directory", newcEntry("sub", MODE_DIR | 0755, "") +
                                              newcEntry("sub/victim", MODE_FILE | 0644, "overwritten") + newcTrailer(),
         "Error: Can't open file "},
        {"directory below a linked directory", newcEntry("sub/new", MODE_DIR | 0755, "") + newcTrailer(),
         "Error: Failed to create directory."},
    };
    // All cases start from the same planted links: a run that failed as expected has changed
    // neither them nor the victim.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path bundle = writeBundle(compressorHeader("gzip"), c.cpio);
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(UNPACK_FAILED), std::string::npos) << r.err;
        EXPECT_EQ(kavTest_ReadFile(outside_ / "victim"), "keep");
        EXPECT_EQ(namesIn(outside_), std::set<std::string>{"victim"});
    }
}

TEST_F(KelbExtractTest, EntryThatCannotBeCreatedFails)
{
    // No entry creates missing, and the tool does not make parent directories on its own: an
    // archive has to list a directory before what lies in it.
    const std::string target = (pkg_ / "missing/f").string();
    struct Case {
        std::string cpio;
        std::vector<std::string> messages;
        int status;
    } cases[] = {
        {newcEntry("missing/sub", MODE_DIR | 0755, "") + newcTrailer(), {"Error: Failed to create directory.\n"}, 1},
        {newcEntry("missing/f", MODE_FILE | 0644, "x") + newcTrailer(),
         {"Error: Can't open file " + target + " for writing", "Error: Error writing new file " + target},
         1},
    };
    for (const Case &c : cases) {
        fs::path bundle = writeBundle(compressorHeader("gzip"), c.cpio);
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, c.status);
        for (const std::string &m : c.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find(UNPACK_FAILED), std::string::npos) << r.err;
        expectNoPayloadLeft(pkg_);
    }
}

TEST_F(KelbExtractTest, FileWriteThatFailsMidwayIsReported)
{
    // A "full" device node at the target makes every write fail.
    if (mknod((pkg_ / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot create a device node here (needs root): " << strerror(errno);
    }
    // On a file system mounted without device support the node can be made but not opened. Without
    // this check the tool would fail at opening, which is not the failure wanted here.
    int probe = open((pkg_ / "full").c_str(), O_WRONLY);
    if (probe < 0) {
        GTEST_SKIP() << "device nodes cannot be opened on this file system";
    }
    close(probe);
    // The entry has the node's name, so opening the target succeeds and the error arises on
    // writing the data.
    fs::path bundle = writeBundle(compressorHeader("gzip"), newcEntry("full", MODE_FILE | 0644, "data") + newcTrailer());
    RunResult r = extract(bundle);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Error writing new file " + (pkg_ / "full").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(UNPACK_FAILED), std::string::npos) << r.err;
}

TEST_F(KelbExtractTest, DamagedArchiveIsRefused)
{
    NewcOptions crcMagic;
    crcMagic.magic = "070702";
    NewcOptions badHex;
    // The wrong digit comes last: a conversion that stops at the first bad character would return
    // 0 and let the entry pass as an empty file.
    badHex.fileSizeField = "0000000g";
    NewcOptions longName;
    NewcOptions noZero;
    // The stated size of 3 matches the name abc, so the missing zero is the one thing wrong with
    // the entry.
    noZero.nameZero = false;
    noZero.nameSize = 3;
    NewcOptions zeroNameSize;
    // The zero that is still written falls into the two bytes of padding that a 110-byte header
    // needs, so the data stays where a reader expects it.
    zeroNameSize.nameSize = 0;
    NewcOptions hugeName;
    // The largest positive number of 32 bits with a sign; the length has to be refused before
    // memory for such a name is needed.
    hugeName.nameSize = 0x7FFFFFFF;
    // The header, the name with its zero and the padding take 116 bytes and the data 4 more, with
    // no padding after it. Cutting off 3 bytes therefore leaves one byte of the data.
    const std::string good = newcEntry("ok", MODE_FILE | 0644, "fine");
    struct Case {
        const char *what;
        std::string cpio;
        const char *message; // besides the unpacking failure; nullptr for none
    } cases[] = {
        {"ascii magic of the crc format", newcEntry("f", MODE_FILE | 0644, "x", crcMagic) + newcTrailer(),
         "Error: Ascii header magic verification failed.\n"},
        {"big-endian binary magic", binEntryBigEndian("f", MODE_FILE | 0644, "x") + binTrailer(),
         "Error: Unexpected magic in binary cpio header.\n"},
        {"no hexadecimal number", newcEntry("f", MODE_FILE | 0644, "x", badHex) + newcTrailer(),
         "Error: Invalid number in ascii cpio header."},
        {"name of 4096 characters", newcEntry(std::string(4096, 'n'), MODE_FILE | 0644, "x", longName) + newcTrailer(),
         "Error: Name of cpio entry is longer than 4095 characters."},
        {"name size of 2 GiB", newcEntry("f", MODE_FILE | 0644, "x", hugeName) + newcTrailer(),
         "Error: Name of cpio entry is longer than 4095 characters."},
        {"name without its zero", newcEntry("abc", MODE_FILE | 0644, "x", noZero) + newcTrailer(),
         "Error: Name of cpio entry is not terminated."},
        {"name size 0", newcEntry("", MODE_FILE | 0644, "x", zeroNameSize) + newcTrailer(),
         "Error: Name of cpio entry is not terminated."},
        {"no trailer", good, nullptr},
        {"data cut short", good.substr(0, good.size() - 3), nullptr},
        {"header cut short", good + "0707010000", nullptr},
        {"binary header cut short", binEntry("f", MODE_FILE | 0644, "x").substr(0, 20), nullptr},
        {"three bytes left", good + "070", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A file extracted by the previous case must not be taken for the work of this one.
        fs::remove_all(pkg_);
        fs::create_directories(pkg_);
        fs::path bundle = writeBundle(compressorHeader("gzip"), c.cpio);
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 1);
        if (c.message != nullptr) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find(UNPACK_FAILED), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Operation completed successfully."), std::string::npos);
        // A refused name is never written under a shortened one.
        std::set<std::string> names = namesIn(pkg_, {"bundle.kelb"});
        // The entry ok stands before the damage, so it may have been extracted by the time the
        // error is found.
        names.erase("ok");
        EXPECT_EQ(names, std::set<std::string>{});
    }
}

// ---- outside checks: real packages and real cpio archives ----

// The bundle is a package without its 96-byte lead and its signature header
// (padded to 8 bytes).
std::string bundleOfPackage(const std::string &rpm)
{
    size_t at = 96;
    // Sixteen bytes are the least a header takes, so the counts read below lie inside the string.
    if (rpm.size() < at + 16 || rpm.compare(at, 3, "\x8E\xAD\xE8") != 0) {
        ADD_FAILURE() << "no signature header";
        return {};
    }
    // Reads a big-endian number. Bytes go through uint8_t because char may be signed, and a byte
    // from 80 hexadecimal up would then fill the upper bits with ones.
    auto be = [&](size_t off) {
        return (uint32_t{static_cast<uint8_t>(rpm[off])} << 24) | (uint32_t{static_cast<uint8_t>(rpm[off + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(rpm[off + 2])} << 8) | uint32_t{static_cast<uint8_t>(rpm[off + 3])};
    };
    // Skips the intro, 16 bytes per index entry and the data. With 8 entries and 100 bytes of
    // data, 96 + 16 + 128 + 100 = 340, which the next line rounds up to 344.
    at += 16 + 16 * size_t{be(at + 8)} + be(at + 12);
    at = (at + 7) & ~size_t{7};
    // The second header must begin exactly here; if it does not, the skipped length was wrong and
    // the bundle would be useless.
    if (rpm.size() < at + 16 || rpm.compare(at, 3, "\x8E\xAD\xE8") != 0) {
        ADD_FAILURE() << "no header after the signature";
        return {};
    }
    return rpm.substr(at);
}

// Each directory has a %dir line, /opt included, because the tool creates no parents by itself.
// The chmod of odd.txt also reaches hard.txt, since both names share one inode.
const char PACKAGE_SPEC[] = R"(Name: kelbtest
Version: 1
Release: 1
Summary: kelb_extract test package
License: none
BuildArch: noarch
%description
Files with several modes, a large file, an empty directory, a hard link and a symbolic link.
%install
mkdir -p %{buildroot}/opt/kelbtest/sub %{buildroot}/opt/kelbtest/empty
cp %{kelb_src}/big.bin %{buildroot}/opt/kelbtest/big.bin
printf 'odd!!' > %{buildroot}/opt/kelbtest/odd.txt
printf '#!/bin/sh\nexit 0\n' > %{buildroot}/opt/kelbtest/sub/run.sh
ln %{buildroot}/opt/kelbtest/odd.txt %{buildroot}/opt/kelbtest/sub/hard.txt
chmod 0600 %{buildroot}/opt/kelbtest/big.bin
chmod 0640 %{buildroot}/opt/kelbtest/odd.txt
chmod 0755 %{buildroot}/opt/kelbtest/sub/run.sh
ln -s ../odd.txt %{buildroot}/opt/kelbtest/sub/link
%files
%dir /opt
%dir /opt/kelbtest
%dir /opt/kelbtest/sub
%dir /opt/kelbtest/empty
/opt/kelbtest/big.bin
/opt/kelbtest/odd.txt
/opt/kelbtest/sub/run.sh
/opt/kelbtest/sub/hard.txt
/opt/kelbtest/sub/link
)";

struct PackageCase {
    const char *payload;    // rpmbuild's payload setting
    const char *compressor; // what the header then names
};

// googletest calls this to print a parameter; without it the struct would appear as a dump of its
// bytes.
void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.payload; }

class KelbExtractPackageTest : public KelbExtractTest, public ::testing::WithParamInterface<PackageCase> {
protected:
    fs::path buildPackage(const char *payload)
    {
        fs::path top = dir_ / "rpmtop";
        fs::path src = dir_ / "rpmsrc";
        fs::create_directories(top / "SPECS");
        fs::create_directories(top / "tmp");
        fs::create_directories(src);
        // More than 65535 bytes, so the size does not fit in 16 bits.
        std::string big(70000, '\0');
        for (size_t i = 0; i < big.size(); i++) {
            big[i] = static_cast<char>((i * 40503u) >> 7);
        }
        kavTest_WriteFile(src / "big.bin", big);
        kavTest_WriteFile(top / "SPECS/kelbtest.spec", PACKAGE_SPEC);
        // Build and temporary directories are redirected below the test's own. The settings for
        // build ids, the debug package and the install step afterwards turn off work of rpmbuild
        // that could add files or alter those installed.
        RunResult r = run({"rpmbuild", "-bb", "--define", "_topdir " + top.string(), "--define",
                           "_tmppath " + (top / "tmp").string(), "--define", std::string("_binary_payload ") + payload,
                           "--define", "kelb_src " + src.string(), "--define", "_build_id_links none", "--define",
                           "debug_package %{nil}", "--define", "__os_install_post %{nil}",
                           (top / "SPECS/kelbtest.spec").string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // rpmbuild sorts its packages into a subdirectory and composes the file name, so the
        // result is found by its extension.
        for (const auto &e : fs::recursive_directory_iterator(top / "RPMS")) {
            if (e.path().extension() == ".rpm") {
                return e.path();
            }
        }
        ADD_FAILURE() << "rpmbuild made no package";
        return {};
    }
};

TEST_P(KelbExtractPackageTest, ExtractsWhatRpm2cpioAndCpioExtract)
{
    if (!hasProgram("rpmbuild") || !hasProgram("rpm") || !hasProgram("rpm2cpio") || !hasProgram("cpio")) {
        GTEST_SKIP() << "rpmbuild, rpm, rpm2cpio or cpio is not installed (scripts/test installs rpm and cpio)";
    }
    fs::path rpm = buildPackage(GetParam().payload);
    ASSERT_FALSE(rpm.empty());
    RunResult q = run({"rpm", "-qp", "--qf", "%{PAYLOADCOMPRESSOR}", rpm.string()});
    // Confirms that the payload setting took effect; otherwise both parameters could end up
    // testing the same compressor.
    ASSERT_EQ(q.out, GetParam().compressor) << q.err;

    fs::path bundle = pkg_ / "kelbtest.kelb";
    kavTest_WriteFile(bundle, bundleOfPackage(kavTest_ReadFile(rpm)));
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Ascii cpio header detected."), std::string::npos);

    fs::path ref = dir_ / "ref";
    fs::create_directories(ref);
    RunOptions inRef;
    inRef.cwd = ref;
    // The package's path is handed over as $0, so the shell does not parse it as part of the
    // command. cpio creates directories as needed and gives the reference tree.
    RunResult c = run({"sh", "-c", "rpm2cpio \"$0\" | cpio -idm", rpm.string()}, inRef);
    ASSERT_EQ(c.status, 0) << c.err;
    // Makes sure that the reference holds a link, so that the comparison really checks that links
    // are passed over.
    ASSERT_TRUE(fs::is_symlink(ref / "opt/kelbtest/sub/link"));

    expectSameTree(ref, pkg_, {"kelbtest.kelb"});
    EXPECT_TRUE(fs::is_directory(pkg_ / "opt/kelbtest/empty"));
}

INSTANTIATE_TEST_SUITE_P(Payloads, KelbExtractPackageTest,
                         ::testing::Values(PackageCase{"w9.gzdio", "gzip"}, PackageCase{"w6.xzdio", "xz"}),
                         [](const ::testing::TestParamInfo<PackageCase> &info) {
                             // googletest accepts letters, digits and underscores in these names,
                             // so the payload setting with its dot could not serve.
                             return std::string(info.param.compressor);
                         });

class KelbExtractCpioFormatTest : public KelbExtractTest {
protected:
    // A source tree and its archive in `format`, written by cpio itself.
    std::string archiveOfTree(const fs::path &src, const char *format)
    {
        // The tree mixes modes, an odd size of 9001 bytes, a symbolic link and a hard link, so
        // padding, skipping and linked names all meet an archive that the tests did not lay out
        // themselves.
        fs::create_directories(src / "d/sub");
        kavTest_WriteFile(src / "d/a.txt", "hello");
        kavTest_WriteFile(src / "d/big.bin", std::string(9001, 'b'));
        kavTest_WriteFile(src / "d/sub/run.sh", "#!/bin/sh\n");
        fs::permissions(src / "d/a.txt", fs::perms(0640));
        fs::permissions(src / "d/big.bin", fs::perms(0600));
        fs::permissions(src / "d/sub/run.sh", fs::perms(0755));
        fs::create_symlink("a.txt", src / "d/lnk");
        fs::create_hard_link(src / "d/a.txt", src / "d/sub/hard.txt");
        RunOptions inSrc;
        inSrc.cwd = src;
        // Leaves out the entry for the starting directory itself. The other names begin with ./
        // and find lists a directory before its contents, the order the tool depends on.
        RunResult r = run({"sh", "-c", "find . -mindepth 1 | cpio -o --quiet -H \"$0\"", format}, inSrc);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(KelbExtractCpioFormatTest, ExtractsAnOldBinaryArchiveWrittenByCpio)
{
    if (!hasProgram("cpio")) {
        GTEST_SKIP() << "cpio is not installed (scripts/test installs it)";
    }
    fs::path src = dir_ / "src";
    std::string cpio = archiveOfTree(src, "bin");
    ASSERT_FALSE(cpio.empty());
    fs::path bundle = writeBundle(compressorHeader("gzip"), cpio);
    RunResult r = extract(bundle);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Binary cpio header detected."), std::string::npos);
    // The source tree serves as the reference directly, without unpacking the archive a second
    // time.
    expectSameTree(src, pkg_, {"bundle.kelb"});
}

TEST_F(KelbExtractCpioFormatTest, RefusesPortableAndChecksummedAsciiArchives)
{
    if (!hasProgram("cpio")) {
        GTEST_SKIP() << "cpio is not installed (scripts/test installs it)";
    }
    // Both formats start like the accepted one and are first reported as ASCII. The full magic
    // then differs: 070707 for odc and 070702 for crc, where 070701 is required.
    for (const char *format : {"odc", "crc"}) {
        SCOPED_TRACE(format);
        fs::path src = dir_ / (std::string("src-") + format);
        std::string cpio = archiveOfTree(src, format);
        ASSERT_FALSE(cpio.empty());
        fs::path bundle = writeBundle(compressorHeader("xz"), cpio, "xz");
        RunResult r = extract(bundle);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Ascii cpio header detected."), std::string::npos);
        EXPECT_NE(r.err.find("Error: Ascii header magic verification failed.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(UNPACK_FAILED), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(pkg_, {"bundle.kelb"}), std::set<std::string>{});
    }
}

} // namespace
