/*
 * Checks a writer that stores lines either straight in a numbered set of files or through an
 * in-memory ring that a separate writer empties. The fixture installs a fake clock, starts the
 * layers, and gives the test an empty directory. Tests build parameters, open a writer, write,
 * force a dump or close, then compare the exact bytes on disk. Reading before a dump or close
 * would race with the writer in the ring mode. Expected texts are computed from slot, ring and
 * prefix sizes, so a change to those sizes in the writer must be followed here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cyclic_env.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_cyclic_file.h"

namespace {

// Ticks stand still unless a test moves them, so the writer's own period
// never dumps a ring behind a test's back.
std::atomic<MosTicks_Cnt> fakeTicks_G{1000};
// Atomic because a test may advance the count while another thread is reading it.
MosTicks_Cnt FakeTick(void)
{
    return fakeTicks_G.load();
}
// At 100 ticks a second one tick stands for 10 ms, which is the scale for any amount added to
// fakeTicks_G.
INT64 FakeOsFreq(void)
{
    return 100;
}
const MosTicks_OsSource kFakeTicks = {FakeTick, FakeOsFreq};

// Long enough that no test waits for it.
const UINT32 kLongWriterPeriodMillis = 10000;
const UINT32 kDumpWaitMillis = 5000;

// Owns the directory and the open writers of one test. Writers registered in open_ are destroyed
// by TearDown even when an ASSERT leaves the test early.
class CyclicFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock goes in before the layers start and comes out after they stop, so the
        // layers do not see a change of clock while they run.
        mosTicks_SetOsSource(&kFakeTicks);
        kavTest_StartCyclicLayers();
        dir_ = kavTest_TmpPath("cyclic");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // Writers are destroyed while the layers still run, and the directory goes last because
        // destroying a writer can still write to it.
        for (MosCyclicFile *pFile : open_) {
            mosCyclicFile_Destroy(pFile);
            delete pFile;
        }
        kavTest_StopCyclicLayers();
        mosTicks_SetOsSource(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // The long period and the 99 percent mark keep the ring quiet until a test asks for a dump.
    // Tests that do not depend on a particular ring size pass 0 for logBufSize. The result points
    // into dir_, so it must not outlive the fixture or a change of that string.
    MosCyclicFile_InitParams Params(BOOL bAsync, UINT32 history, UINT32 maxFileSize, UINT32 logBufSize) const
    {
        MosCyclicFile_InitParams params = {};
        params.bUseFile = TRUE;
        params.bAsync = bAsync;
        params.pDir = dir_.c_str();
        params.pPrefix = "trc";
        params.history = history;
        params.maxFileSize = maxFileSize;
        params.dumpOnPercent = 99;
        params.thrdSleepMilli = kLongWriterPeriodMillis;
        params.logBufSize = logBufSize;
        return params;
    }

    // A failed create is reported as a test failure and gives nullptr, so callers stop with
    // ASSERT_NE. Such a writer is freed here and not put in open_, which keeps TearDown from
    // destroying something that was never created.
    MosCyclicFile *Open(const MosCyclicFile_InitParams &params)
    {
        MosCyclicFile *pFile = new MosCyclicFile;
        Mos_RC rc = mosCyclicFile_Create(pFile, &params);
        EXPECT_EQ(rc, MOS_RC__SUCCESS);
        if (rc != MOS_RC__SUCCESS) {
            delete pFile;
            return nullptr;
        }
        open_.push_back(pFile);
        return pFile;
    }

    // Taking the pointer out of open_ keeps TearDown from destroying and deleting it a second
    // time. Tests use this when they need the final flush on disk before they read, or when they
    // open several writers in turn.
    void Close(MosCyclicFile *pFile)
    {
        mosCyclicFile_Destroy(pFile);
        std::erase(open_, pFile);
        delete pFile;
    }

    // The name must match the "trc" prefix set in Params; a writer opened with another prefix has
    // to be read by its own path.
    std::string Path(UINT32 index) const { return dir_ + "/trc." + std::to_string(index); }
    std::string Content(UINT32 index) const { return kavTest_ReadFile(Path(index)); }

    // The text goes through "%s", so a percent sign in it is not taken as a format. The FALSE and
    // nullptr say that the arguments follow the format directly instead of coming from a va_list.
    static void Write(MosCyclicFile *pFile, BOOL bWriteTime, const std::string &text)
    {
        mosCyclicFile_WriteFormatted(pFile, bWriteTime, TRUE, FALSE, nullptr, "%s", text.c_str());
    }

    std::string dir_;
    std::vector<MosCyclicFile *> open_;
};

// ---- Rotation -------------------------------------------------------------

struct RotationCase {
    BOOL bAsync;
    UINT32 history;
};

class CyclicRotationTest : public CyclicFileTest, public testing::WithParamInterface<RotationCase> {};

// Each line is longer than the maximum size, so every write rotates: after r
// rotations file j (1 <= j < history) holds the line of generation r-j and
// file 0 is new and empty; nothing beyond history-1 ever exists.
TEST_P(CyclicRotationTest, EachRotationShiftsTheSetAndDropsTheOldest)
{
    const RotationCase &param = GetParam();
    MosCyclicFile *pFile = Open(Params(param.bAsync, param.history, 64, 0));
    ASSERT_NE(pFile, nullptr);
    // With a one-digit number a line has 13 + 64 + 1 = 78 bytes, which is over the maximum of 64
    // given to Open.
    auto generation = [](int r) { return "generation " + std::to_string(r) + " " + std::string(64, 'g') + "\n"; };
    for (int r = 1; r <= 6; r++) {
        Write(pFile, FALSE, generation(r - 1));
        // The dump makes the ring case comparable with the direct one: without it the line could
        // still be in memory when the files are read.
        mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
        EXPECT_EQ(Content(0), "") << "after rotation " << r;
        for (UINT32 j = 1; j < param.history; j++) {
            // The cast keeps the subtraction signed. In round 1, file 3 gives 1 - 3 = -2, meaning
            // that no generation has reached it yet; unsigned arithmetic would give a huge number
            // instead.
            int holds = r - (int)j;
            EXPECT_EQ(Content(j), holds >= 0 ? generation(holds) : "") << "file " << j << " after rotation " << r;
            // Content alone cannot tell an empty file from one that was never made, so existence
            // is checked separately.
            EXPECT_EQ(kavTest_FileExists(Path(j)), holds >= 0) << "file " << j << " after rotation " << r;
        }
        EXPECT_FALSE(kavTest_FileExists(Path(param.history))) << "after rotation " << r;
    }
    // A line below the maximum stays in file 0.
    Write(pFile, FALSE, "short");
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    EXPECT_EQ(Content(0), "short\n");
}

// A history of 1 is the edge case: there is no older file to shift into, so the inner loop does
// not run and rotation must leave just an empty file 0.
INSTANTIATE_TEST_SUITE_P(SyncAndAsync, CyclicRotationTest,
                         testing::Values(RotationCase{FALSE, 5}, RotationCase{TRUE, 5}, RotationCase{FALSE, 1},
                                         RotationCase{TRUE, 1}),
                         [](const testing::TestParamInfo<RotationCase> &info) {
                             return std::string(info.param.bAsync ? "Async" : "Sync") + "History" +
                                    std::to_string(info.param.history);
                         });

// The limit is tested at the moment of opening. A file of 100 bytes with a maximum of 100 already
// counts as full and moves to file 1, while with a maximum of 200 it stays and "new" is added
// behind it.
TEST_F(CyclicFileTest, OpeningAFullFileRotatesItAtOnceAndAShorterOneIsAppended)
{
    const std::string old(100, 'o');
    struct Case {
        UINT32 maxFileSize;
        std::string file0;
        std::string file1;
    } cases[] = {
        {100, "new\n", old},
        {200, old + "new\n", ""},
    };
    for (const Case &c : cases) {
        // The set is cleared for each case because a file 1 left by the first would spoil the
        // second, which expects none.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // The unnamed stream is destroyed at the end of the statement, so the old content is
        // flushed and closed before the writer opens the file.
        std::ofstream(Path(0)) << old;
        MosCyclicFile *pFile = Open(Params(FALSE, 5, c.maxFileSize, 0));
        ASSERT_NE(pFile, nullptr);
        Write(pFile, FALSE, "new");
        Close(pFile);
        EXPECT_EQ(Content(0), c.file0) << "maximum " << c.maxFileSize;
        EXPECT_EQ(Content(1), c.file1) << "maximum " << c.maxFileSize;
    }
}

TEST_F(CyclicFileTest, CreateRefusesLongNamesAndMissingDirectories)
{
    // Directory and prefix may take 236 characters together.
    const std::string longDir = dir_ + "/" + std::string(232 - dir_.size(), 'd');
    // longDir has size + 1 + (232 - size) = 233 characters whatever the length of dir_. Keeping
    // dir_ under 200 also ensures that dir_ with a prefix of 33 stays below 236 together, so that
    // case is refused for the prefix alone and not for the sum.
    ASSERT_LT(dir_.size(), 200u);
    std::filesystem::create_directories(longDir);
    const std::string missing = dir_ + "/missing";
    struct Case {
        std::string dir;
        std::string prefix;
        Mos_RC rc;
    } cases[] = {
        {dir_, std::string(32, 'p'), MOS_RC__SUCCESS},
        {dir_, std::string(33, 'p'), MOS_RC__NO_RESOURCES},
        {longDir, "trc", MOS_RC__SUCCESS},   // 233 + 3 + 20 = 256
        {longDir, "trcx", MOS_RC__NO_RESOURCES},
        {missing, "trc", MOS_RC__ERROR},
    };
    for (BOOL bAsync : {FALSE, TRUE}) {
        for (const Case &c : cases) {
            MosCyclicFile_InitParams params = Params(bAsync, 5, 1024, 0);
            params.pDir = c.dir.c_str();
            params.pPrefix = c.prefix.c_str();
            // This writer is a local and is not in open_, so the loop has to destroy it itself,
            // and does so only after a successful create.
            MosCyclicFile file;
            Mos_RC rc = mosCyclicFile_Create(&file, &params);
            EXPECT_EQ(rc, c.rc) << "directory length " << c.dir.size() << ", prefix " << c.prefix;
            if (rc == MOS_RC__SUCCESS) {
                // File 0 must exist as soon as create succeeds, before anything is written.
                EXPECT_TRUE(kavTest_FileExists(c.dir + "/" + c.prefix + ".0"));
                mosCyclicFile_Destroy(&file);
            }
        }
    }
}

// ---- Formatted lines ------------------------------------------------------

TEST_F(CyclicFileTest, FormattedLinesEndWithOneNewlineAndAreCutToTheirRoom)
{
    // A ring line has a slot of 512 bytes with its newline, which leaves 511 for text, or 511 - 22
    // = 489 behind a time prefix. A direct line has 1024 bytes: 22 + 1001 + 1. A newline is added
    // only where the text does not end in one, so "two\n\n" stays as it is, and a text that is cut
    // loses its own newline but still ends in one.
    struct Case {
        BOOL bAsync;
        BOOL bWriteTime;
        std::string text;
        std::string expectedText; // what follows the time prefix
    } cases[] = {
        {TRUE, FALSE, "abc", "abc\n"},
        {TRUE, FALSE, "abc\n", "abc\n"},
        {TRUE, FALSE, "two\n\n", "two\n\n"},
        {TRUE, FALSE, "", "\n"},
        {TRUE, FALSE, std::string(511, 'x'), std::string(511, 'x') + "\n"},
        {TRUE, FALSE, std::string(512, 'x'), std::string(511, 'x') + "\n"},
        {TRUE, TRUE, std::string(489, 'y'), std::string(489, 'y') + "\n"},
        {TRUE, TRUE, std::string(490, 'y'), std::string(489, 'y') + "\n"},
        {TRUE, TRUE, std::string(700, 'y') + "\n", std::string(489, 'y') + "\n"},
        {FALSE, TRUE, "sync", "sync\n"},
        {FALSE, TRUE, std::string(1001, 'z'), std::string(1001, 'z') + "\n"},
        {FALSE, TRUE, std::string(1002, 'z'), std::string(1001, 'z') + "\n"},
    };
    for (const Case &c : cases) {
        // An existing file is appended to, so the previous case's line has to go first.
        std::filesystem::remove(Path(0));
        MosCyclicFile *pFile = Open(Params(c.bAsync, 5, 1 << 20, 0));
        ASSERT_NE(pFile, nullptr);
        Write(pFile, c.bWriteTime, c.text);
        mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
        // Read before Close, so that the line is there because of the dump and not because of the
        // flush on destroy.
        std::string content = Content(0);
        Close(pFile);
        SCOPED_TRACE(std::string(c.bAsync ? "async" : "sync") + " line of " + std::to_string(c.text.size()));
        if (c.bWriteTime) {
            EXPECT_TRUE(kavTest_StartsWithTimePrefix(content)) << content.substr(0, 22);
            // The min keeps substr from throwing when the content is shorter than the 22 bytes of
            // the prefix; the comparison below then reports the failure.
            content = content.substr(std::min<size_t>(22, content.size()));
        }
        EXPECT_EQ(content, c.expectedText);
    }
}

TEST_F(CyclicFileTest, ArgumentsComeFromTheParameterListWhenAsked)
{
    MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 20, 0));
    ASSERT_NE(pFile, nullptr);
    // The fourth argument is TRUE here, so the values are taken from the va_list handed over by
    // address and none follow the format. The list must stay open until the call returns, hence
    // va_end after it.
    auto writeList = [pFile](const char *pFormat, ...) {
        va_list args;
        va_start(args, pFormat);
        mosCyclicFile_WriteFormatted(pFile, FALSE, TRUE, TRUE, &args, pFormat);
        va_end(args);
    };
    writeList("%s=%d", "answer", 42);
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    EXPECT_EQ(Content(0), "answer=42\n");
}

// ---- The ring -------------------------------------------------------------

std::string SkippedTail(UINT32 len)
{
    // Builds the exact bytes expected for a skipped tail of len bytes; len must be at least 1. For
    // len 100 the notice has 1 + 35 + 33 + 35 = 104 bytes and is cut to 100.
    const std::string stars(35, '*');
    const std::string notice = "\n" + stars + "Skipped " + std::to_string(len) + " bytes due to wrapping" + stars;
    std::string tail(len, '*');
    tail.replace(0, std::min<size_t>(notice.size(), len), notice.substr(0, len));
    // Line breaks start right behind the notice and repeat each 160 bytes. A tail of 300 gets them
    // at 104 and 264; a tail shorter than the notice gets none here.
    for (size_t pos = notice.size(); pos < len; pos += 160) {
        tail[pos] = '\n';
    }
    // The last byte is a newline even where it cuts the notice, so that the next line in the file
    // starts on its own.
    tail[len - 1] = '\n';
    return tail;
}

// A line of the fill of a skipped ring tail: '*' characters around the
// notice, which may be cut short.
bool IsWrapFill(const std::string &text)
{
    // With the stars gone, what is left must be empty or a beginning of the notice, since the fill
    // can end anywhere in it.
    std::string rest;
    for (char c : text) {
        if (c != '*') {
            rest += c;
        }
    }
    const std::string head = "Skipped ";
    // Covers an empty line, a line of stars alone and a notice cut inside "Skipped ".
    if (rest.size() <= head.size()) {
        return head.compare(0, rest.size(), rest) == 0;
    }
    if (rest.compare(0, head.size(), head) != 0) {
        return false;
    }
    // The search gives npos when the digits run to the end of the text, and min turns that into
    // the length. For "Skipped 30" the full notice becomes "Skipped 30 bytes due to wrapping", of
    // which the text is a valid beginning.
    size_t digitsEnd = std::min(rest.find_first_not_of("0123456789", head.size()), rest.size());
    std::string full = rest.substr(0, digitsEnd) + " bytes due to wrapping";
    return rest.size() <= full.size() && full.compare(0, rest.size(), rest) == 0;
}

struct WrapCase {
    UINT32 tailFree;    // bytes between the end of the data and the end of the ring
    int linesBeforeDump;
};

class CyclicWrapTest : public CyclicFileTest, public testing::WithParamInterface<WrapCase> {};

// A line that does not fit in the ring's tail goes to the ring's start; the
// tail reaches the file as a '*' fill behind a notice, in lines of 160 bytes.
TEST_P(CyclicWrapTest, ALineThatDoesNotFitTheTailStartsTheRingAgain)
{
    const UINT32 kRing = 4096;
    const WrapCase &param = GetParam();
    MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 20, kRing));
    ASSERT_NE(pFile, nullptr);
    // Writing and dumping this block leaves the ring empty but with its position tailFree bytes
    // before the end, which is the state the test needs.
    std::string raw(kRing - param.tailFree, 'r');
    raw.back() = '\n';
    mosCyclicFile_WriteRaw(pFile, raw.data(), (UINT32)raw.size(), FALSE, TRUE);
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    ASSERT_EQ(Content(0), raw);

    std::string expected = raw;
    // A formatted line asks for a slot of 512 bytes. A tail of exactly 512 still takes one, so
    // there is no fill and the second line is the one that starts the ring again.
    if (param.tailFree < 512) {
        expected += SkippedTail(param.tailFree);
    }
    for (int i = 0; i < param.linesBeforeDump; i++) {
        // 600 characters are cut to 511 and a newline, so each line uses its slot in full.
        std::string line(600, (char)('a' + i));
        Write(pFile, FALSE, line);
        expected += line.substr(0, 511) + "\n";
    }
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    EXPECT_EQ(Content(0), expected);

    // The ring goes on from where the wrapped line ended.
    Write(pFile, FALSE, "after the wrap");
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    EXPECT_EQ(Content(0), expected + "after the wrap\n");
}

// 100 is shorter than the notice and cuts it, 300 shows the whole notice with line breaks in the
// fill, and 512 is the smallest tail that needs no fill.
INSTANTIATE_TEST_SUITE_P(TailSizes, CyclicWrapTest,
                         testing::Values(WrapCase{100, 1}, WrapCase{300, 1}, WrapCase{512, 2}),
                         [](const testing::TestParamInfo<WrapCase> &info) {
                             return "Tail" + std::to_string(info.param.tailFree);
                         });

// Every line either reaches the file whole, in order, or is counted in the
// notice of the next dump.
TEST_F(CyclicFileTest, AFullRingLosesLinesAndTheNextDumpCountsThem)
{
    MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 20, 2048));
    ASSERT_NE(pFile, nullptr);
    // The 20 lines have 2000 bytes and would fit in 2048. Lines are lost all the same because a
    // write needs a free slot of 512 bytes, however short its text turns out to be.
    const int kLines = 20;
    auto line = [](int i) {
        char text[24]; // room for any int, which -O1 cannot bound
        snprintf(text, sizeof(text), "line %03d ", i);
        return std::string(text) + std::string(90, '.') + "\n"; // 100 bytes
    };
    for (int i = 0; i < kLines; i++) {
        Write(pFile, FALSE, line(i));
    }
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    std::string content = Content(0);
    int kept = 0;
    // Stops at the first 100 bytes that are not the next expected line, which is where the notice
    // begins.
    while (content.compare(kept * 100, 100, line(kept)) == 0) {
        kept++;
    }
    // A 512-byte slot fits while 100 * kept + 512 <= 2048.
    EXPECT_EQ(kept, 16);
    std::string notice = content.substr(kept * 100);
    EXPECT_TRUE(kavTest_StartsWithTimePrefix(notice));
    EXPECT_EQ(notice.substr(std::min<size_t>(22, notice.size())),
              "-----Skipped " + std::to_string(kLines - kept) + " traces-----\n");

    // The count starts again after it was written (the next line wraps to
    // the ring's start behind the fill of the tail).
    Write(pFile, FALSE, "next");
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
    std::string after = Content(0);
    ASSERT_EQ(after.compare(0, content.size(), content), 0);
    after = after.substr(content.size());
    // The 16 kept lines end at 1600, so 448 bytes of tail are filled. The notice of the lost lines
    // took no room in the ring, or the tail would be shorter.
    EXPECT_EQ(after, SkippedTail((UINT32)(2048 - kept * 100)) + "next\n");
}

// Lines of exactly 512 bytes reach the start of the data after the ring has
// wrapped (start 1024) or just as it wraps (start 512); a ring filled up to
// its start would look empty and lose all it holds.
TEST_F(CyclicFileTest, TheLineThatWouldFillTheRingUpToItsStartIsLost)
{
    // From 1024 the lines go to 1024, 1536 and 0, and the fourth would end at 1024. From 512 they
    // go to 512, 1024 and 1536, and the fourth would end at 512. Both times the end would meet the
    // start, so three lines are kept and one is counted.
    for (UINT32 start : {1024u, 512u}) {
        std::filesystem::remove(Path(0));
        MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 20, 2048));
        ASSERT_NE(pFile, nullptr);
        std::string expected(start, 'r');
        // The raw block is dumped at once; its purpose is to move the start of the data to the
        // wanted offset.
        mosCyclicFile_WriteRaw(pFile, expected.data(), start, FALSE, TRUE);
        mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
        for (int i = 0; i < 4; i++) {
            std::string line(600, (char)('a' + i));
            Write(pFile, FALSE, line);
            if (i < 3) {
                expected += line.substr(0, 511) + "\n";
            }
        }
        mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
        std::string content = Content(0);
        Close(pFile);
        ASSERT_EQ(content.compare(0, expected.size(), expected), 0) << "start " << start;
        std::string notice = content.substr(expected.size());
        EXPECT_EQ(notice.substr(std::min<size_t>(22, notice.size())), "-----Skipped 1 traces-----\n")
            << "start " << start;
    }
}

TEST_F(CyclicFileTest, LinesFromManyThreadsAreWholeInOrderOrCounted)
{
    // The large maximum keeps the output from rotating, so file 0 holds everything that is counted
    // below.
    MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 30, 8192));
    ASSERT_NE(pFile, nullptr);
    const int kThreads = 4;
    const int kLinesPerThread = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([pFile, t] {
            for (int i = 0; i < kLinesPerThread; i++) {
                mosCyclicFile_WriteFormatted(pFile, FALSE, TRUE, FALSE, nullptr, "T%d %05d %s", t, i,
                                             "0123456789abcdefghijklmnopqrstuvwxyz");
                // Each thread forces a dump after 50 lines, so dumps overlap with writes and with
                // each other.
                if (i % 50 == 49) {
                    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // With the writers joined, this last dump brings out the remaining lines and any count not yet
    // reported; the sum at the end depends on it.
    mosCyclicFile_DumpAllNow(pFile, kDumpWaitMillis);

    std::istringstream content(Content(0));
    std::string text;
    // Starting at -1 lets sequence number 0 pass the strict comparison. Gaps are allowed because
    // lines may be lost, but a repeat or a step back fails.
    std::vector<int> lastSeq(kThreads, -1);
    long kept = 0;
    long skipped = 0;
    while (std::getline(content, text)) {
        int t = 0;
        int seq = 0;
        char tail[64] = {};
        int skippedNow = 0;
        // The width 63 leaves room for the terminating zero in tail. Lines of the three kinds are
        // told apart by trying the traced line first, then the notice behind its time prefix, then
        // the wrap fill.
        if (sscanf(text.c_str(), "T%d %05d %63s", &t, &seq, tail) == 3) {
            ASSERT_EQ(std::string(tail), "0123456789abcdefghijklmnopqrstuvwxyz") << text;
            ASSERT_TRUE(t >= 0 && t < kThreads) << text;
            ASSERT_GT(seq, lastSeq[t]) << text;
            lastSeq[t] = seq;
            kept++;
        } else if (text.size() > 22 && sscanf(text.c_str() + 22, "-----Skipped %d traces-----", &skippedNow) == 1) {
            skipped += skippedNow;
        } else {
            ASSERT_TRUE(IsWrapFill(text)) << text;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_EQ(kept + skipped, (long)kThreads * kLinesPerThread);
}

TEST_F(CyclicFileTest, ARawWriteThatFillsTheRingToItsMarkWakesTheWriter)
{
    // Half of 4096 is 2048: the first write of 1000 bytes stays below the mark and the second
    // brings the total to 2100.
    MosCyclicFile_InitParams params = Params(TRUE, 5, 1 << 20, 4096);
    params.dumpOnPercent = 50;
    MosCyclicFile *pFile = Open(params);
    ASSERT_NE(pFile, nullptr);
    std::string first(1000, 'a');
    std::string second(1100, 'b');
    mosCyclicFile_WriteRaw(pFile, first.data(), (UINT32)first.size(), FALSE, TRUE);
    mosCyclicFile_WriteRaw(pFile, second.data(), (UINT32)second.size(), FALSE, TRUE);
    // Neither the period (ticks stand still) nor a dump request moves the
    // data: only the wake-up of the second write.
    (void)kavTest_WaitFor([&] { return Content(0).size() >= first.size() + second.size(); });
    // The result of the wait is ignored because this comparison fails with the actual content if
    // the wait ran out.
    EXPECT_EQ(Content(0), first + second);
}

TEST_F(CyclicFileTest, TheWriterDumpsOnItsOwnOnceItsPeriodHasPassed)
{
    MosCyclicFile_InitParams params = Params(TRUE, 5, 1 << 20, 0);
    // At 10 ms a tick a period of 20 ms needs two ticks, so the three added below are enough to
    // pass it.
    params.thrdSleepMilli = 20;
    MosCyclicFile *pFile = Open(params);
    ASSERT_NE(pFile, nullptr);
    Write(pFile, FALSE, "periodic");
    fakeTicks_G += 3; // 30 ms at 100 ticks a second
    (void)kavTest_WaitFor([&] { return !Content(0).empty(); });
    EXPECT_EQ(Content(0), "periodic\n");
}

TEST_F(CyclicFileTest, DestroyWritesWhatTheRingStillHolds)
{
    // Room for one line's slot only.
    MosCyclicFile *pFile = Open(Params(TRUE, 5, 1 << 20, 516));
    ASSERT_NE(pFile, nullptr);
    // "kept" takes 5 bytes with its newline. The next slot would need 5 + 512 = 517 of 516 bytes,
    // so the second line is lost.
    Write(pFile, FALSE, "kept");
    Write(pFile, FALSE, "lost");
    // No dump is requested before this, so both the line and the notice must come from destroying
    // the writer.
    Close(pFile);
    std::string content = Content(0);
    ASSERT_EQ(content.substr(0, 5), "kept\n");
    EXPECT_EQ(content.substr(std::min<size_t>(5 + 22, content.size())), "-----Skipped 1 traces-----\n");
}

TEST_F(CyclicFileTest, AfterBlockAllIONothingMoreIsWritten)
{
    // In this style the child starts the test program anew and runs this test from its SetUp,
    // instead of going on from a fork of a process with running threads. The line in the ring must
    // be dumped before blocking, or it could not reach its file any more.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Blocking is for the life of the process: it runs in a child.
    EXPECT_EXIT(
        {
            MosCyclicFile *pSync = Open(Params(FALSE, 5, 1 << 20, 0));
            MosCyclicFile_InitParams asyncParams = Params(TRUE, 5, 1 << 20, 0);
            asyncParams.pPrefix = "async";
            MosCyclicFile *pAsync = Open(asyncParams);
            Write(pSync, FALSE, "before");
            Write(pAsync, FALSE, "before");
            mosCyclicFile_DumpAllNow(pAsync, kDumpWaitMillis);
            mosCyclicFile_BlockAllIO();
            Write(pSync, FALSE, "after");
            Write(pAsync, FALSE, "after");
            mosCyclicFile_WriteRaw(pSync, "raw\n", 4, FALSE, TRUE);
            mosCyclicFile_WriteRaw(pAsync, "raw\n", 4, FALSE, TRUE);
            mosCyclicFile_DumpAllNow(pAsync, 0); // returns at once
            Close(pSync);
            Close(pAsync);
            bool ok = Content(0) == "before\n" && kavTest_ReadFile(dir_ + "/async.0") == "before\n";
            fprintf(stderr, ok ? "unchanged" : "written after blocking");
            // The child has a folder of its own, and _exit skips TearDown.
            std::filesystem::remove_all(dir_);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "unchanged");
}

} // namespace
