/*
 * Runs a real trace layer over a scratch folder and hands a test the lines its code traced. The
 * constructor empties the folder, resets the trace levels and starts the cyclic layers before the
 * trace layer; the destructor takes them down in reverse. Each Take call reads a whole file again
 * and skips the lines already handed out.
 */
#include "support/trace_capture.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

#include "mos_trace_conf.h"
#include "support/cyclic_env.h"
#include "support/test_tmp.h"
#include "usr/mos_trace.h"

// Large enough that no test's lines make a file rotate.
#define KAV_TEST_TRACE_FILE_SIZE (1u << 20)
#define KAV_TEST_TIME_PREFIX_LEN 22

// The result keeps bare pointers into dir and pPrefix, so both must outlive its use; the caller
// passes the member dir_ and literals.
static MosCyclicFile_InitParams kavTest_TraceFileParams(const std::string &dir, const char *pPrefix)
{
    MosCyclicFile_InitParams params = {};
    params.bUseFile = TRUE;
    // Synchronous: a line is in the file when the call that wrote it returns.
    params.bAsync = FALSE;
    params.pDir = dir.c_str();
    params.pPrefix = pPrefix;
    params.history = 1;
    params.maxFileSize = KAV_TEST_TRACE_FILE_SIZE;
    return params;
}

KavTestTraceCapture::KavTestTraceCapture() : dir_(kavTest_TmpPath("tracecap"))
{
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    mosTraceConf_Reset();
    kavTest_StartCyclicLayers();
    MosTrc_InitParams params = {};
    params.traceFileParams = kavTest_TraceFileParams(dir_, "trc");
    params.errFileParams = kavTest_TraceFileParams(dir_, "err");
    EXPECT_EQ(mosTrcLayer_Create(&params), MOS_RC__SUCCESS);
}

KavTestTraceCapture::~KavTestTraceCapture()
{
    mosTrcLayer_Destroy();
    kavTest_StopCyclicLayers();
    mosTraceConf_Reset();
    std::filesystem::remove_all(dir_);
}

// The count covers every line passed so far, the process-started line included. With 4 lines in
// the file and a count of 1, indexes 1 to 3 are returned and the count becomes 4.
std::vector<std::string> KavTestTraceCapture::TakeLines(const char *pName, size_t *pNumTaken)
{
    std::istringstream content(kavTest_ReadFile(dir_ + "/" + pName));
    std::vector<std::string> lines;
    std::string line;
    for (size_t index = 0; std::getline(content, line); index++) {
        if (index >= *pNumTaken) {
            lines.push_back(line.substr(std::min<size_t>(KAV_TEST_TIME_PREFIX_LEN, line.size())));
        }
    }
    *pNumTaken += lines.size();
    return lines;
}

std::vector<std::string> KavTestTraceCapture::TakeErrorLines()
{
    return TakeLines("err.0", &numErrorLinesTaken_);
}

std::vector<std::string> KavTestTraceCapture::TakeTraceLines()
{
    return TakeLines("trc.0", &numTraceLinesTaken_);
}
