// Running a program as a real process from a test: its output captured, its
// run bounded in time, and the few limits a test sets on the child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Every run is killed after this long. A bound only: a run that formats a
// device file took over 8 s with the machine at load 24.
constexpr int KAV_TEST_RUN_TIMEOUT_MS = 60000;

struct KavTestRunOptions {
    std::string cwd;                      // the child's working directory when not empty
    std::string stdinPath = "/dev/null";  // the child's standard input
    rlim_t fileSizeLimit = 0; // RLIMIT_FSIZE when not 0 (SIGXFSZ keeps its default unless ignored below)
    bool bIgnoreFileSizeSignal = false;   // SIGXFSZ ignored, so a write past the limit fails with EFBIG
    rlim_t processLimit = 0;  // RLIMIT_NPROC when not 0 (it binds users other than root)
    uid_t uid = 0;            // the child runs as this user and group when not 0
    std::vector<std::pair<std::string, std::string>> env; // set in the child's environment
};

struct KavTestRunResult {
    int status = -1; // exit status; -1 when ended by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] through PATH) and waits for it at most
// KAV_TEST_RUN_TIMEOUT_MS; a run that takes longer is killed and fails the
// current test.
KavTestRunResult kavTest_Run(const std::vector<std::string> &argv, const KavTestRunOptions &opt = {});

// A program started in the background (a daemon the test talks to or
// signals), with its output collected in files.
struct KavTestProcess {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

// Starts argv as kavTest_Run does, without waiting.
KavTestProcess kavTest_Start(const std::vector<std::string> &argv, const KavTestRunOptions &opt = {});
// Waits at most limitMs for pid, a child of this process, to end; one still
// running then is killed with its process group (*pTimedOut). The raw wait
// status.
int kavTest_WaitPid(pid_t pid, int limitMs, bool *pTimedOut);
// Waits at most limitMs for the process to end; one still running then is
// killed (timedOut) and fails the current test. Collects and removes its output.
KavTestRunResult kavTest_Wait(KavTestProcess &proc, int limitMs = KAV_TEST_RUN_TIMEOUT_MS);
