/*
 * Checks which lines the tracing layer writes, to which outputs and in what form, by letting it
 * write real files in a temporary folder and reading them back. A test fills in parameters,
 * creates the layer, traces something and then compares whole lines, including the source line
 * number. Component levels are shared by the process, so the fixture resets them before and after
 * each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mos_trace_conf.h"
#include "mos_version.h"
#include "support/cyclic_env.h"
#include "support/test_tmp.h"
#include "usr/mos_trace.h"

namespace {

const UINT32 kDumpWaitMillis = 5000;

class TraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosTraceConf_Reset();
        kavTest_StartCyclicLayers();
        dir_ = kavTest_TmpPath("trace");
        // Leftovers of an earlier run would spoil the checks that the folder is empty or that a
        // file is absent.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The trace layer goes before the cyclic layers that were started ahead of it. A test may
        // already have destroyed it, as the first one does, so the call has to bear repeating.
        mosTrcLayer_Destroy();
        kavTest_StopCyclicLayers();
        mosTraceConf_Reset();
        std::filesystem::remove_all(dir_);
    }

    MosCyclicFile_InitParams FileParams(const char *pPrefix) const
    {
        MosCyclicFile_InitParams params = {};
        params.bUseFile = TRUE;
        params.bAsync = TRUE;
        // Only the pointer is stored, so dir_ must not change while the parameters are in use.
        params.pDir = dir_.c_str();
        params.pPrefix = pPrefix;
        params.history = 5;
        params.maxFileSize = 1 << 20;
        params.logBufSize = 1 << 16;
        return params;
    }

    MosTrc_InitParams Params(BOOL bErrFile) const
    {
        MosTrc_InitParams params = {};
        params.traceFileParams = FileParams("trc");
        params.errFileParams = FileParams("err");
        // Both files share the same settings apart from the prefix; this switch alone decides
        // whether errors get their own file.
        params.errFileParams.bUseFile = bErrFile;
        return params;
    }

    // The lines of a file after the process-started line, each without its
    // time prefix (which every line must have).
    std::vector<std::string> LinesAfterStart(const char *pName) const
    {
        // The files are written asynchronously, so lines may still be in memory. Without this dump
        // the read could miss them.
        mosTrace_DumpNow(kDumpWaitMillis);
        std::istringstream content(kavTest_ReadFile(dir_ + "/" + pName));
        std::vector<std::string> lines;
        std::string line;
        bool bFirst = true;
        while (std::getline(content, line)) {
            EXPECT_TRUE(kavTest_StartsWithTimePrefix(line)) << line;
            if (!bFirst) {
                // The time prefix takes 22 characters. The minimum keeps substr from throwing on a
                // shorter line, which the check above has already reported.
                lines.push_back(line.substr(std::min<size_t>(22, line.size())));
            }
            bFirst = false;
        }
        return lines;
    }

    // "(nil)" is how glibc prints a null pointer, and TestBody is the function into which
    // GoogleTest puts the body of a test.
    static std::string TraceHead(int line) { return "(nil):TestBody:" + Padded(line) + ": "; }
    static std::string ErrorHead(int line) { return "TestBody:" + Padded(line) + ": "; }
    static std::string Padded(int line)
    {
        // Pads with zeros to five digits: 42 becomes "00042".
        char text[16];
        snprintf(text, sizeof(text), "%05d", line);
        return text;
    }

    std::string dir_;
};

TEST_F(TraceTest, NoFileIsWrittenUnlessTheTraceFileIsWanted)
{
    struct Case {
        const char *pWhy;
        bool bParams;
        BOOL bUseTraceFile;
        UINT32 history;
        const char *pTraceDir;
    } cases[] = {
        {"no parameters", false, TRUE, 5, nullptr},
        {"trace file not wanted", true, FALSE, 5, nullptr},
        {"history 0", true, TRUE, 0, nullptr},
        {"trace directory missing", true, TRUE, 5, "missing"},
    };
    for (const Case &c : cases) {
        // An error file is asked for in each case, yet the folder stays empty: without a working
        // trace file there is no error file either.
        MosTrc_InitParams params = Params(TRUE);
        params.traceFileParams.bUseFile = c.bUseTraceFile;
        params.traceFileParams.history = c.history;
        // Must outlive the create call, because the parameters only point to its text.
        const std::string missingDir = dir_ + "/missing";
        if (c.pTraceDir != nullptr) {
            params.traceFileParams.pDir = missingDir.c_str();
        }
        // Creation succeeds even when the trace directory is missing; tracing is then simply off.
        EXPECT_EQ(mosTrcLayer_Create(c.bParams ? &params : nullptr), MOS_RC__SUCCESS) << c.pWhy;
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "a trace");
        MOS_ERROR(MOS_COMP_MOS, "an error");
        mosTrace_DumpNow(kDumpWaitMillis);
        mosTrcLayer_Destroy();
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.pWhy;
    }
}

TEST_F(TraceTest, EachFileStartsWithTheProcessStartedLine)
{
    MosTrc_InitParams params = Params(TRUE);
    ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    mosTrace_DumpNow(kDumpWaitMillis);
    // The PID is that of this process, so the line cannot be a leftover from another run.
    const std::string expected = std::string("---------- Process started. Version ") + mosVersion_Get() + ". PID " +
                                 std::to_string(getpid()) + " ----------\n";
    for (const char *pName : {"trc.0", "err.0"}) {
        std::string content = kavTest_ReadFile(dir_ + "/" + pName);
        EXPECT_TRUE(kavTest_StartsWithTimePrefix(content)) << pName;
        EXPECT_EQ(content.substr(std::min<size_t>(22, content.size())), expected) << pName;
    }
}

TEST_F(TraceTest, ALineIsWrittenWhenItsLevelIsOnAndOnlyThenAreItsArgumentsEvaluated)
{
    MosTrc_InitParams params = Params(FALSE);
    ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    // A line is written when its level is not above that of its component; at MOS_FREQ_NONE even a
    // low line is dropped.
    struct Case {
        MosTraceFrequency componentLevel;
        MosTraceFrequency lineLevel;
        bool bWritten;
    } cases[] = {
        {MOS_FREQ_MED, MOS_FREQ_LOW, true},   {MOS_FREQ_MED, MOS_FREQ_MED, true},
        {MOS_FREQ_MED, MOS_FREQ_HIGH, false}, {MOS_FREQ_HIGH, MOS_FREQ_HIGH, true},
        {MOS_FREQ_NONE, MOS_FREQ_LOW, false},
    };
    int evaluated = 0;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_PHY, c.componentLevel);
        // Names the line on which the macro begins, so nothing may be put between this statement
        // and the trace. The same holds wherever a test takes __LINE__ + 1.
        int line = __LINE__ + 1;
        MOS_TRACE(MOS_COMP_TGT_PHY, c.lineLevel, "level %u line %u, evaluation %d", c.componentLevel, c.lineLevel,
                  ++evaluated);
        if (c.bWritten) {
            expected.push_back(TraceHead(line) + "level " + std::to_string(c.componentLevel) + " line " +
                               std::to_string(c.lineLevel) + ", evaluation " + std::to_string(evaluated));
        }
    }
    // Three of the five cases are written. A skipped line that still evaluated its arguments would
    // raise this count.
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(LinesAfterStart("trc.0"), expected);
}

TEST_F(TraceTest, ErrorsAndWarningsGoToTheErrorFileAndToTheTrace)
{
    MosTrc_InitParams params = Params(TRUE);
    ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    int errorLine = __LINE__ + 1;
    MOS_ERROR(MOS_COMP_TGT_PHY, "device %d failed", 3);
    int warningLine = __LINE__ + 1;
    MOS_WARNING(MOS_COMP_TGT_PHY, "device %d slow", 4);
    // A silenced component still reports its errors to the error file.
    mosTraceConf_SetComponentFrequency(MOS_COMP_TGT_PHY, MOS_FREQ_NONE);
    int silentLine = __LINE__ + 1;
    MOS_ERROR(MOS_COMP_TGT_PHY, "silenced");

    EXPECT_EQ(LinesAfterStart("err.0"), (std::vector<std::string>{
                                            ErrorHead(errorLine) + "ERROR: device 3 failed",
                                            ErrorHead(warningLine) + "WARNING: device 4 slow",
                                            ErrorHead(silentLine) + "ERROR: silenced",
                                        }));
    // The silenced error is absent here: the component's level governs the trace but not the error
    // file.
    EXPECT_EQ(LinesAfterStart("trc.0"), (std::vector<std::string>{
                                            TraceHead(errorLine) + "ERROR: device 3 failed",
                                            TraceHead(warningLine) + "WARNING: device 4 slow",
                                        }));
}

TEST_F(TraceTest, WithoutAnErrorFileErrorsGoToTheTraceOnly)
{
    MosTrc_InitParams params = Params(FALSE);
    ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    int errorLine = __LINE__ + 1;
    MOS_ERROR(MOS_COMP_MOS, "only traced");
    EXPECT_EQ(LinesAfterStart("trc.0"), std::vector<std::string>{TraceHead(errorLine) + "ERROR: only traced"});
    EXPECT_FALSE(kavTest_FileExists(dir_ + "/err.0"));
}

TEST_F(TraceTest, StandardOutputGetsTheLineWithoutTimePrefixUntilTurnedOff)
{
    MosTrc_InitParams params = Params(FALSE);
    params.bToStdout = TRUE;
    ASSERT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
    // Capturing begins after the layer is created, so only what the test itself traces is
    // compared.
    testing::internal::CaptureStdout();
    int shownLine = __LINE__ + 1;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "shown %s", "here");
    // Ends the copy to standard output only; the next line must still reach the file.
    mosTrcLayer_DumpToStdout(FALSE);
    int fileOnlyLine = __LINE__ + 1;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "file only");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), TraceHead(shownLine) + "shown here\n");
    EXPECT_EQ(LinesAfterStart("trc.0"), (std::vector<std::string>{TraceHead(shownLine) + "shown here",
                                                                  TraceHead(fileOnlyLine) + "file only"}));
}

TEST_F(TraceTest, AnErrorFileThatCannotBeCreatedEndsTheProcess)
{
    // In this style the child runs the test again from its start, SetUp included, and so has a
    // folder of its own. Plain forking is risky once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's own folder would outlive it; this one the parent removes.
    const std::string sharedDir = std::string(KAV_TEST_TMP) + "/trace_death_" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(sharedDir);
    MosTrc_InitParams params = Params(TRUE);
    params.traceFileParams.pDir = sharedDir.c_str();
    // The 33-character prefix is the only unusual setting of the error file. The trace file gets a
    // valid folder, so the failure comes from the error file alone.
    const std::string longPrefix(33, 'e');
    params.errFileParams.pPrefix = longPrefix.c_str();
    EXPECT_EXIT(
        {
            std::filesystem::remove_all(dir_); // the child's own
            mosTrcLayer_Create(&params);
        },
        testing::ExitedWithCode(255), "");
    // The child ended inside the create call and could not clean up, so the parent removes the
    // shared folder.
    std::filesystem::remove_all(sharedDir);
}

} // namespace
