/*
 * Checks what a process leaves behind when it panics, crashes on purpose or gets a signal. Since
 * that ends the process, most tests start a separate probe program with an action and options,
 * wait for it, and collect its exit status, output and two record files in a ProbeRun. The probe
 * prints its process id, thread ids and function addresses, which the helpers pick out and look
 * for in the recorded backtraces. The frame walk tests at the end run in the test process itself
 * and need functions that keep their own stack frames.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/cyclic_env.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "usr/mos_debug.h"

namespace fs = std::filesystem;

namespace {

// The directory is joined to the name as adjacent string literals, so KAV_PROBE_DIR has to be
// defined as a quoted string.
const char *const kProbe = KAV_PROBE_DIR "/mos_crash_probe";
const int kRunLimitMs = 10000;
// Room a return address may lie at past the start of the function it returns into.
const uintptr_t kFunctionSpan = 512;

// A final newline does not produce an extra empty line, and a last line without one is still
// returned.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Holds one finished run. Status is the raw wait status and is meaningful only if the run did not
// time out, which both checks test first.
struct ProbeRun {
    int status = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string exp; // exp.0 of the work directory
    std::string trc; // trc.0 of the work directory

    bool exitedWith(int code) const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int signalNum) const { return !timedOut && WIFSIGNALED(status) && WTERMSIG(status) == signalNum; }
};

// Lets an assertion add "<< r" and show the whole run, which is often the only trace of what the
// probe did.
std::ostream &operator<<(std::ostream &os, const ProbeRun &run)
{
    return os << "status " << run.status << (run.timedOut ? " (timed out)" : "") << "\n--- stdout\n"
              << run.out << "--- stderr\n"
              << run.err << "--- exp.0\n"
              << run.exp << "--- trc.0\n"
              << run.trc;
}

// What the probe said on a line "probe: <key> ..." (the rest of the line).
std::string probeSaid(const std::string &out, const std::string &key)
{
    // rfind with position 0 matches at the start of the line alone. For the key "pid" the line
    // "probe: pid 12" gives "12". The space behind the key keeps it from matching a longer word,
    // the first matching line wins, and a missing one gives an empty string.
    for (const std::string &line : splitLines(out)) {
        if (line.rfind("probe: " + key + " ", 0) == 0) {
            return line.substr(strlen("probe: ") + key.size() + 1);
        }
    }
    return "";
}

// "<word> <value>" inside a probe line, e.g. the "fn" or "tid" of "panic fn 0x.. tid 12".
std::string fieldOf(const std::string &said, const std::string &word)
{
    std::stringstream in(said);
    std::string token;
    // Reads word by word and returns the one behind the match. If the match is the last word, the
    // inner read fails and the result is empty.
    while (in >> token) {
        if (token == word && in >> token) {
            return token;
        }
    }
    return "";
}

// Base 16 accepts the leading 0x. A missing field gives 0, which is then no useful function
// address, so the backtrace checks can be expected to fail.
uintptr_t addressField(const std::string &said, const std::string &word)
{
    return (uintptr_t)strtoull(fieldOf(said, word).c_str(), nullptr, 16);
}

// The lines under a framed backtrace title up to the next title or banner.
std::vector<std::string> backtraceBlock(const std::string &text, const std::string &title)
{
    std::vector<std::string> block;
    bool inside = false;
    // The order of the three steps matters: the end is tested before a line is stored and the
    // title after it, so neither frame line lands in the block. An empty result means that the
    // title is missing or has nothing under it.
    for (const std::string &line : splitLines(text)) {
        bool isTitle = line.rfind("----------==========", 0) == 0;
        bool isBanner = contains(line, "**********");
        if (inside && (isTitle || isBanner)) {
            break;
        }
        if (inside) {
            block.push_back(line);
        }
        // The whole line is compared, so that the title of thread 12 does not match the one of
        // thread 123.
        if (isTitle && line == "----------========== " + title + " ==========----------") {
            inside = true;
        }
    }
    return block;
}

// The "[0x...]" addresses of symbol lines.
std::vector<uintptr_t> addressesOf(const std::vector<std::string> &lines)
{
    std::vector<uintptr_t> addresses;
    for (const std::string &line : lines) {
        // The last "[0x" of the line is taken, and parsing stops by itself at the closing bracket.
        // Lines without an address are left out, so positions in the result need not match those
        // in the input.
        size_t open = line.rfind("[0x");
        if (open != std::string::npos) {
            addresses.push_back((uintptr_t)strtoull(line.c_str() + open + 1, nullptr, 16));
        }
    }
    return addresses;
}

bool anyReturnInto(const std::vector<uintptr_t> &addresses, uintptr_t function)
{
    for (uintptr_t address : addresses) {
        // The lower bound is exclusive because a return address lies behind a call instruction and
        // so cannot be the function's first byte. The upper bound is an estimate: a probe function
        // that grows past it would need a larger span.
        if (address > function && address < function + kFunctionSpan) {
            return true;
        }
    }
    return false;
}

// Gives each probe run an empty work directory, which receives its captured output and is passed
// to it as its second argument.
class MosDebugProbe : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("dbg");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // A failed test leaves its files for inspection. SetUp clears whatever is at the path
        // before the next use.
        if (!HasFailure()) {
            fs::remove_all(dir_);
        }
    }

    // Starts the probe in its own process group with its output in files.
    pid_t start(const std::string &action, const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {kProbe, action, dir_.string()};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers refer to the strings in args, so they are collected only after the last
        // insert; a later one could move the strings.
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        // execv needs a null pointer as the end of the argument list.
        argv.push_back(nullptr);
        // The paths are built before the fork so that the child has little to do before it turns
        // into the probe.
        std::string outPath = (dir_ / "stdout").string();
        std::string errPath = (dir_ / "stderr").string();
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                // 126 means that the output could not be redirected and 127 that the probe could
                // not be started. _exit ends the child without running the exit handlers it shares
                // with the test process or flushing its copy of buffered output.
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        // In the parent a failed fork gives -1 and is recorded as a failure here; the value is
        // still returned.
        EXPECT_GT(pid, 0);
        return pid;
    }

    // Call this after the process has ended, since the files are read as they are at that moment.
    ProbeRun collect(int status, bool timedOut)
    {
        ProbeRun run;
        run.status = status;
        run.timedOut = timedOut;
        run.out = kavTest_ReadFile(dir_ / "stdout");
        run.err = kavTest_ReadFile(dir_ / "stderr");
        run.exp = kavTest_ReadFile(dir_ / "exp.0");
        run.trc = kavTest_ReadFile(dir_ / "trc.0");
        return run;
    }

    // Covers the usual case of one process that ends by itself. A test that must follow a second
    // process uses start and collect directly.
    ProbeRun run(const std::string &action, const std::vector<std::string> &options = {})
    {
        pid_t pid = start(action, options);
        bool timedOut = false;
        int status = kavTest_WaitPid(pid, kRunLimitMs, &timedOut);
        return collect(status, timedOut);
    }

    fs::path dir_;
};

// ---- Panic --------------------------------------------------------------------

TEST_F(MosDebugProbe, PanicRecordsCauseAndEveryBacktraceAndExitsWith255)
{
    // The probe reports the panicking thread and a sleeping one, so both the thread's own
    // backtrace and one taken from outside can be checked.
    ProbeRun r = run("panic");
    ASSERT_TRUE(r.exitedWith(255)) << r;
    std::string pid = probeSaid(r.out, "pid");
    std::string panicked = probeSaid(r.out, "panic");
    std::string sleeper = probeSaid(r.out, "sleeper");

    // Stays empty if no panic record is found, and the checks below then fail and print the run.
    std::string record;
    for (const std::string &line : splitLines(r.exp)) {
        if (contains(line, "Panic in file ")) {
            record = line;
        }
    }
    EXPECT_TRUE(kavTest_StartsWithTimePrefix(record)) << r;
    EXPECT_TRUE(contains(record, "mos_crash_probe.cpp, line ")) << r;
    EXPECT_TRUE(contains(record, ", function probe_PanicHere, PID " + pid +
                                     ".Panic Expression probeValue_G == 4 probe assert."))
        << r;
    std::vector<std::string> own = backtraceBlock(r.exp, "Backtrace of current thread " + fieldOf(panicked, "tid"));
    // An address inside the panicking function shows that the walk really reached the code that
    // failed and not just the reporting routines.
    EXPECT_TRUE(anyReturnInto(addressesOf(own), addressField(panicked, "fn"))) << r;

    EXPECT_TRUE(contains(r.exp, "BACKTRACES START")) << r;
    EXPECT_TRUE(contains(r.exp, "BACKTRACES END")) << r;
    std::vector<std::string> other = backtraceBlock(r.exp, "Backtrace of thread " + fieldOf(sleeper, "tid"));
    EXPECT_TRUE(anyReturnInto(addressesOf(other), addressField(sleeper, "fn"))) << r;
    // Guards the access to the first line below.
    ASSERT_FALSE(other.empty());
    EXPECT_FALSE(kavTest_StartsWithTimePrefix(other[0])) << r;
    // The panicking thread was not stopped by the collector.
    EXPECT_TRUE(backtraceBlock(r.exp, "Backtrace of thread " + fieldOf(panicked, "tid")).empty()) << r;

    // The trace has the record and the calling thread's backtrace, although
    // both were written after the traces were first flushed.
    EXPECT_TRUE(contains(r.trc, ": ---Panic in file ")) << r;
    EXPECT_TRUE(contains(r.trc, ", function probe_PanicHere, PID " + pid + ".Panic Expression")) << r;
    EXPECT_TRUE(contains(r.trc, "Backtrace of current thread " + fieldOf(panicked, "tid") + ":")) << r;

    // Other threads still ran: the process ended without running static
    // destructors.
    EXPECT_FALSE(contains(r.out, "probe: static destructor ran")) << r;
}

TEST_F(MosDebugProbe, WithoutPanicRecordFileTheRecordGoesToStdoutAndTheBacktraceToStderr)
{
    // With exp=0 the probe must make no record file, so the same facts are looked for in its two
    // output streams.
    ProbeRun r = run("panic", {"exp=0"});
    ASSERT_TRUE(r.exitedWith(255)) << r;
    EXPECT_FALSE(fs::exists(dir_ / "exp.0"));
    std::string panicked = probeSaid(r.out, "panic");
    EXPECT_TRUE(contains(r.out, "function probe_PanicHere, PID " + probeSaid(r.out, "pid") + ".Panic Expression")) << r;
    std::vector<std::string> own = backtraceBlock(r.err, "Backtrace of current thread " + fieldOf(panicked, "tid"));
    EXPECT_TRUE(anyReturnInto(addressesOf(own), addressField(panicked, "fn"))) << r;
    // The closing banner of the collected backtraces goes to stdout, unlike the calling thread's
    // own backtrace above.
    EXPECT_TRUE(contains(r.out, "BACKTRACES END")) << r;
}

TEST_F(MosDebugProbe, WithoutLeaveToTraceOtherThreadsAreSkippedAndTheReportCompletes)
{
    // The sleeping thread cannot be attached to here. The report has to name it, go on and still
    // reach its closing banner.
    ProbeRun r = run("panic", {"no_ptrace=1"});
    ASSERT_TRUE(r.exitedWith(255)) << r;
    std::string sleeperTid = fieldOf(probeSaid(r.out, "sleeper"), "tid");
    // The search ends before the error number, so the test does not depend on which one the system
    // gives.
    EXPECT_TRUE(contains(r.exp, "\nUnable to attach to thread " + sleeperTid + " (errno ")) << r;
    EXPECT_TRUE(backtraceBlock(r.exp, "Backtrace of thread " + sleeperTid).empty()) << r;
    EXPECT_TRUE(contains(r.exp, "Backtrace of current thread " + fieldOf(probeSaid(r.out, "panic"), "tid"))) << r;
    EXPECT_TRUE(contains(r.exp, "BACKTRACES END")) << r;
}

TEST_F(MosDebugProbe, WithoutBacktracesOnlyTheCallingThreadIsShown)
{
    // The calling thread's backtrace does not depend on this option; the collection from other
    // threads does.
    ProbeRun r = run("panic", {"backtrace=0"});
    ASSERT_TRUE(r.exitedWith(255)) << r;
    EXPECT_TRUE(contains(r.exp, "Backtrace of current thread")) << r;
    EXPECT_FALSE(contains(r.exp, "BACKTRACES START")) << r;
}

TEST_F(MosDebugProbe, SecondPanicWaitsUntilTheFirstHasWrittenItsReport)
{
    // The first report is a SIGTERM's; its stop routine returns only once
    // the second panicking thread sleeps in the gate.
    ProbeRun r = run("double-panic");
    ASSERT_TRUE(r.exitedWith(255)) << r;
    EXPECT_TRUE(contains(r.out, "probe: second panic waits in the gate\n")) << r;
    EXPECT_TRUE(contains(r.exp, "Termination due to signal 15. PID " + probeSaid(r.out, "pid"))) << r;
    // The second panic's text must not show up in the record, neither mixed into the first report
    // nor behind it.
    EXPECT_FALSE(contains(r.exp, "second")) << r;
}

// ---- Planned crash ----------------------------------------------------------

TEST_F(MosDebugProbe, PlannedCrashExitsWith254WithoutPanicRecordOrBacktraces)
{
    // A planned crash has its own exit code, 254 instead of 255, so a parent can tell the two
    // apart. The reason is looked for in the trace, and the panic record must be absent.
    ProbeRun r = run("planned-crash");
    ASSERT_TRUE(r.exitedWith(254)) << r;
    EXPECT_TRUE(contains(r.trc, ": ---Planned crash, reason: probe reason ---\n")) << r;
    EXPECT_FALSE(contains(r.exp, "Panic in file")) << r;
    EXPECT_FALSE(contains(r.exp + r.err + r.out, "Backtrace")) << r;
    EXPECT_FALSE(contains(r.exp + r.out, "BACKTRACES")) << r;
}

TEST_F(MosDebugProbe, CrashModuleRecordsItsCallerAndExitsWith254)
{
    ProbeRun r = run("crash-module");
    ASSERT_TRUE(r.exitedWith(254)) << r;
    // The text is compared literally, including the missing space behind "42,". Anyone who tidies
    // the message has to change it here too.
    EXPECT_TRUE(contains(r.exp, "mosDbg_CrashModule called from file probe_file.cpp, line 42,function probe_func "
                                "Counter=7.\n"))
        << r;
    EXPECT_FALSE(contains(r.exp, "BACKTRACES")) << r;
}

// ---- Signals ----------------------------------------------------------------

struct SignalCase {
    // Passed to the probe as its action and also printed as the name of the case.
    const char *action;
    int signalNum;
    bool bBacktraces;
};

// Without this the test framework would print the raw bytes of the struct when a case fails.
std::ostream &operator<<(std::ostream &os, const SignalCase &c)
{
    return os << c.action;
}

class MosDebugSignal : public MosDebugProbe, public testing::WithParamInterface<SignalCase> {};

TEST_P(MosDebugSignal, HandledSignalIsRecordedAndEndsTheProcessWith255)
{
    const SignalCase &c = GetParam();
    ProbeRun r = run(c.action);
    ASSERT_TRUE(r.exitedWith(255)) << r;
    // Ends before the address, which differs from signal to signal; the same text must appear in
    // both the record file and the trace.
    std::string record = "Termination due to signal " + std::to_string(c.signalNum) + ". PID " + probeSaid(r.out, "pid") +
                         " Faulting address ";
    EXPECT_TRUE(contains(r.exp, record)) << r;
    EXPECT_TRUE(contains(r.trc, ": ---" + record)) << r;
    // Comparing with the flag checks both directions: the backtraces must be there for the cases
    // that want them and absent for the others.
    EXPECT_EQ(contains(r.trc, "Writing backtraces for all UMTs:"), c.bBacktraces) << r;
    EXPECT_EQ(contains(r.exp, "BACKTRACES END"), c.bBacktraces) << r;
    EXPECT_EQ(contains(r.exp, "Backtrace of current thread"), c.bBacktraces) << r;
}

// The number in the action is what the probe receives, while the constant is what the record is
// compared with, so the two must agree. SIGUSR2 is the one case here that expects no backtraces.
INSTANTIATE_TEST_SUITE_P(Signals, MosDebugSignal,
                         testing::Values(SignalCase{"signal=2", SIGINT, true}, SignalCase{"signal=3", SIGQUIT, true},
                                         SignalCase{"signal=5", SIGTRAP, true}, SignalCase{"signal=6", SIGABRT, true},
                                         SignalCase{"signal=7", SIGBUS, true}, SignalCase{"signal=8", SIGFPE, true},
                                         SignalCase{"signal=12", SIGUSR2, false}),
                         [](const testing::TestParamInfo<SignalCase> &info) {
                             return "Signal" + std::to_string(info.param.signalNum);
                         });

class MosDebugFault : public MosDebugProbe, public testing::WithParamInterface<const char *> {};

// The handler runs on the failing thread's small alternate signal stack:
// the runtime thread's own and that of a thread the OS-thread layer started.
TEST_P(MosDebugFault, SegmentationFaultRecordsTheAddressAndWhereItStruck)
{
    ProbeRun r = run(GetParam());
    ASSERT_TRUE(r.exitedWith(255)) << r;
    std::string faulted = probeSaid(r.out, "segv");
    // The probe faults at the small fixed address 0x10, so the recorded address can be compared
    // exactly.
    EXPECT_TRUE(contains(r.exp, "Termination due to signal 11. PID " + probeSaid(r.out, "pid") +
                                    " Faulting address 0x10. errno "))
        << r;
    std::vector<std::string> own = backtraceBlock(r.exp, "Backtrace of current thread " + fieldOf(faulted, "tid"));
    // The signal frame's caller is the faulting function itself, not a return.
    std::vector<uintptr_t> addresses = addressesOf(own);
    uintptr_t function = addressField(faulted, "fn");
    bool found = false;
    for (uintptr_t address : addresses) {
        // The lower bound is inclusive, unlike in anyReturnInto, because the fault may have struck
        // at the function's very first instruction.
        found = found || (address >= function && address < function + kFunctionSpan);
    }
    EXPECT_TRUE(found) << r;
    EXPECT_TRUE(contains(r.exp, "BACKTRACES END")) << r;
}

// Runs the same fault on two kinds of thread, since each kind gets its alternate stack in a
// different way.
INSTANTIATE_TEST_SUITE_P(Threads, MosDebugFault, testing::Values("segv", "segv-thread"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "segv" ? "RuntimeThread" : "OsLayerThread";
                         });

TEST_F(MosDebugProbe, BacktraceAlarmEndsTheProcessAtOnceWithoutRecord)
{
    // Signal 14 is the alarm. It shares exit code 255 with the other signals, so the missing
    // record is what sets it apart.
    ProbeRun r = run("signal=14");
    ASSERT_TRUE(r.exitedWith(255)) << r;
    EXPECT_FALSE(contains(r.exp + r.out, "Termination due to signal")) << r;
}

TEST_F(MosDebugProbe, SigtermRunsTheStopRoutineThenRecordsWithoutBacktracesAndExitsWith255)
{
    ProbeRun r = run("sigterm");
    ASSERT_TRUE(r.exitedWith(255)) << r;
    std::string pid = probeSaid(r.out, "pid");
    // The stop routine ran on a thread, not inside the signal handler (which
    // blocks every signal while it runs).
    EXPECT_TRUE(contains(r.out, "probe: stop routine ran with SIGSEGV blocked 0\n")) << r;
    EXPECT_FALSE(contains(r.out, "probe: static destructor ran")) << r;
    EXPECT_TRUE(contains(r.exp, "Termination due to signal 15. PID " + pid)) << r;
    // Positions are kept instead of a yes or no, because the interception must be traced before
    // the termination.
    size_t intercepted = r.trc.find("SIGTERM intercepted. PID is " + pid + ". issuing stop CK\n");
    size_t terminated = r.trc.find(": ---Termination due to signal 15. PID " + pid);
    EXPECT_NE(intercepted, std::string::npos) << r;
    // Needed besides the order check: a missing second text gives npos, the largest value, and
    // would let the comparison below pass.
    EXPECT_NE(terminated, std::string::npos) << r;
    EXPECT_LT(intercepted, terminated) << r;
    EXPECT_FALSE(contains(r.exp, "Backtrace")) << r;
    EXPECT_FALSE(contains(r.exp, "BACKTRACES")) << r;
}

TEST_F(MosDebugProbe, DeathOfTheParentEndsTheProcessWith255WithoutBacktraces)
{
    // The probe's child is reparented to this process when the probe ends,
    // so that its status can be collected here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    // Two processes matter here: the probe itself, which ends normally, and its child, which has
    // to notice that. Hence start is used and each one is waited for in turn.
    pid_t parent = start("parent-death", {});
    bool timedOut = false;
    int status = kavTest_WaitPid(parent, kRunLimitMs, &timedOut);
    ASSERT_FALSE(timedOut);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << collect(status, timedOut);
    // The child's id is read from the probe's output once the probe has ended; without it there
    // would be nothing to wait for.
    std::string childPid = probeSaid(kavTest_ReadFile(dir_ / "stdout"), "child pid");
    ASSERT_FALSE(childPid.empty()) << collect(status, timedOut);

    status = kavTest_WaitPid((pid_t)std::stoi(childPid), kRunLimitMs, &timedOut);
    // Collected again because the child goes on writing to the same directory after its parent has
    // ended.
    ProbeRun r = collect(status, timedOut);
    ASSERT_TRUE(r.exitedWith(255)) << r;
    // The death of the parent reaches the child as signal 12, SIGUSR2, which is recorded but
    // brings no backtraces.
    EXPECT_TRUE(contains(r.exp, "Termination due to signal 12. PID " + childPid)) << r;
    EXPECT_FALSE(contains(r.exp, "BACKTRACES")) << r;
}

// ---- Core files -------------------------------------------------------------

struct CoreRefusal {
    // The option that makes the core dump impossible, used in addition to the ones that ask for
    // it.
    const char *option;
    const char *lineStart; // after the time prefix
    // An empty string accepts any ending, for messages whose last part is not fixed.
    const char *lineEnd;
};

std::ostream &operator<<(std::ostream &os, const CoreRefusal &c)
{
    return os << c.option;
}

class MosDebugCoreRefused : public MosDebugProbe, public testing::WithParamInterface<CoreRefusal> {};

TEST_P(MosDebugCoreRefused, CoreDumpThatCannotBeCheckedOrDoesNotFitIsRefusedAndThePanicExitsWith255)
{
    const CoreRefusal &c = GetParam();
    // Core dumps are switched on so that the refusal can happen. Backtraces are off because they
    // play no part in this.
    ProbeRun r = run("panic", {"core=1", "backtrace=0", c.option});
    ASSERT_TRUE(r.exitedWith(255)) << r;
    bool found = false;
    for (const std::string &line : splitLines(r.exp)) {
        // A line of 22 characters or fewer has no text behind a time prefix and becomes empty,
        // which cannot match a message start.
        std::string text = line.size() > 22 ? line.substr(22) : "";
        found = found || (kavTest_StartsWithTimePrefix(line) && text.rfind(c.lineStart, 0) == 0 &&
                          text.size() >= strlen(c.lineEnd) &&
                          text.compare(text.size() - strlen(c.lineEnd), std::string::npos, c.lineEnd) == 0);
    }
    EXPECT_TRUE(found) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, MosDebugCoreRefused,
    testing::Values(
        // 2^40 MB: more than any file system has.
        CoreRefusal{"min_space_mb=1099511627776", "Insufficient disk space for a core dump (Estimated size: ",
                    "MB, Minimum Space: 1099511627776MB)"},
        CoreRefusal{"cwd_gone=1", "Failed to get current directory for core dump", ""}),
    [](const testing::TestParamInfo<CoreRefusal> &info) {
        return info.index == 0 ? std::string("TooLittleSpace") : std::string("WorkingDirectoryGone");
    });

struct CoreCase {
    const char *action;
    // True if the process must die of SIGABRT; otherwise it must exit with 255 although core dumps
    // are allowed.
    bool bAborts;
    bool bSignal; // the abort of a fault signal is announced in the trace
};

std::ostream &operator<<(std::ostream &os, const CoreCase &c)
{
    return os << c.action;
}

class MosDebugCore : public MosDebugProbe, public testing::WithParamInterface<CoreCase> {};

// With no minimum the core test always passes; the probe keeps the core
// itself from being written.
TEST_P(MosDebugCore, AllowedCoreDumpAbortsOnPanicsAndFaultsOnly)
{
    const CoreCase &c = GetParam();
    ProbeRun r = run(c.action, {"core=1", "min_space_mb=0", "backtrace=0"});
    if (c.bAborts) {
        // A process killed by a signal has no exit code, so this also proves that the usual exit
        // with 255 was not taken.
        EXPECT_TRUE(r.killedBy(SIGABRT)) << r;
    } else {
        EXPECT_TRUE(r.exitedWith(255)) << r;
    }
    // The flag counts only together with bAborts, so its value in the two cases that do not abort
    // has no effect.
    if (c.bAborts && c.bSignal) {
        EXPECT_TRUE(contains(r.trc, "Termination due to signal 11. Calling abort(), attempting to write core file.\n"))
            << r;
    }
    // Both refusal messages contain "core dump", so its absence shows that the check let the dump
    // through.
    EXPECT_FALSE(contains(r.exp, "core dump")) << r;
}

// Of the four causes, the panic and the segmentation fault abort; an interrupt and a SIGTERM are
// requests to stop and end without a core.
INSTANTIATE_TEST_SUITE_P(Causes, MosDebugCore,
                         testing::Values(CoreCase{"panic", true, false}, CoreCase{"segv", true, true},
                                         CoreCase{"signal=2", false, true}, CoreCase{"sigterm", false, true}),
                         [](const testing::TestParamInfo<CoreCase> &info) {
                             std::string name = info.param.action;
                             return name == "panic" ? std::string("Panic")
                                    : name == "segv" ? std::string("Segv")
                                    : name == "signal=2" ? std::string("Sigint")
                                                         : std::string("Sigterm");
                         });

// ---- Layer ------------------------------------------------------------------

TEST_F(MosDebugProbe, LayerGivesItsThreadAnAlternateStackOfAtLeastTheSystemMinimum)
{
    ProbeRun r = run("stop-layers");
    ASSERT_TRUE(r.exitedWith(0)) << r;
    // stoul throws if the probe did not print the line, which also fails the test.
    unsigned long size = std::stoul(probeSaid(r.out, "alt stack"));
    EXPECT_GE(size, 8192ul);
    // Asked at run time because the size the system needs for a signal frame can depend on the
    // processor.
    EXPECT_GE(size, (unsigned long)sysconf(_SC_SIGSTKSZ));
}

TEST_F(MosDebugProbe, StoppedLayerLeavesItsRecordFileAndTheProcessEndsNormally)
{
    ProbeRun r = run("stop-layers");
    // Exit code 0 shows that stopping the layers did not itself count as a crash.
    ASSERT_TRUE(r.exitedWith(0)) << r;
    EXPECT_TRUE(contains(r.out, "probe: layers stopped\n")) << r;
    EXPECT_TRUE(fs::exists(dir_ / "exp.0"));
}

// ---- Frame walk -------------------------------------------------------------

struct WalkResult {
    std::vector<std::string> symbols;
};

// Starts the walk at its own frame, so the first address found is the return into walkMiddle and
// the second the return into walkOuter. It must not be inlined, or that frame would belong to a
// caller.
__attribute__((noinline)) void walkInner(WalkResult *pResult)
{
    CHAR_A **ppSymbols = nullptr;
    UINT32 depth = 0;
    mosDbg_BackTraceByEbpToStrArr(__builtin_frame_address(0), &ppSymbols, &depth);
    for (UINT32 i = 0; i < depth; i++) {
        // Copied into strings before the array is freed; the single free below is the only release
        // made.
        pResult->symbols.push_back(ppSymbols[i]);
    }
    free(ppSymbols);
    __asm__ volatile("" ::: "memory"); // no tail call
}

// The barrier behind the call gives the function something left to do, so its frame stays on the
// stack while walkInner runs.
__attribute__((noinline)) void walkMiddle(WalkResult *pResult)
{
    walkInner(pResult);
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void walkOuter(WalkResult *pResult)
{
    walkMiddle(pResult);
    __asm__ volatile("" ::: "memory");
}

TEST(MosDbgFrameWalk, FollowsTheSavedFramePointersIntoEachCaller)
{
    WalkResult result;
    walkOuter(&result);
    std::vector<uintptr_t> addresses = addressesOf(result.symbols);
    // Two frames are certain to be there; what lies above walkOuter belongs to the test framework
    // and is not checked, apart from the limit on the count.
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_LE(addresses.size(), (size_t)MOS_DBG__MAX_EBP_FRAMES);
    // The order is checked as well: each address is tested alone against the one caller expected
    // at that depth.
    EXPECT_TRUE(anyReturnInto({addresses[0]}, (uintptr_t)walkMiddle));
    EXPECT_TRUE(anyReturnInto({addresses[1]}, (uintptr_t)walkOuter));
}

TEST(MosDbgFrameWalk, UnreadableFramePointerGivesNoFrames)
{
    long pageSize = sysconf(_SC_PAGESIZE);
    // A page without any access right, so the address is mapped but reading a frame from it would
    // fault.
    void *pPage = mmap(nullptr, (size_t)pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pPage, MAP_FAILED);
    for (void *pBp : {pPage, (void *)nullptr}) {
        // Both outputs start with wrong values on purpose. The checks below pass only if the call
        // itself resets them to null and 0.
        CHAR_A **ppSymbols = (CHAR_A **)&pPage;
        UINT32 depth = 99;
        mosDbg_BackTraceByEbpToStrArr(pBp, &ppSymbols, &depth);
        EXPECT_EQ(ppSymbols, nullptr);
        EXPECT_EQ(depth, 0u);
    }
    munmap(pPage, (size_t)pageSize);
}

TEST(MosDbgFrameWalk, FrameChainThatLoopsStopsAtTheFrameLimit)
{
    // A frame whose saved frame pointer is itself.
    uintptr_t frame[2];
    // The first word is the saved frame pointer and the second the return address. Pointing the
    // first at the frame itself makes the chain endless.
    frame[0] = (uintptr_t)frame;
    // One past the function's start, so that it looks like a return address within known code.
    frame[1] = (uintptr_t)walkOuter + 1;
    CHAR_A **ppSymbols = nullptr;
    UINT32 depth = 0;
    mosDbg_BackTraceByEbpToStrArr(frame, &ppSymbols, &depth);
    // An exact match shows that the limit ended the walk and that the repeated frame was accepted
    // each time until then.
    EXPECT_EQ(depth, (UINT32)MOS_DBG__MAX_EBP_FRAMES);
    free(ppSymbols);
}

} // namespace
