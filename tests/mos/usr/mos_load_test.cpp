// The configuration loader as a component's main meets it: a probe program
// started as a real process with a command line, in a folder of its own.
#include "usr/mos_load.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mos_version.h"
#include "support/test_tmp.h"

namespace {

// What one run of the probe left behind. Lines without "=", such as warnings and the usage text,
// are found only in out.
struct ProbeRun {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::map<std::string, std::string> values; // the "name=value" lines
};

// A probe that hangs is killed by SIGALRM after this time, which shows up as exit code -1 instead
// of blocking the whole test run.
constexpr int kProbeTimeLimitSec = 8;

// Gives each test a fresh folder. The probe works in its run subfolder, while probe.conf and the
// log folder lie beside it, so whatever appears in run was written by the probe itself.
class MosConfLoaderTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kavTest_TmpPath("load");
        // A test that was killed earlier may have left its folder behind; old files would spoil
        // the checks that nothing was written.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/run");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string WriteConf(const std::string &text)
    {
        const std::string path = dir_ + "/probe.conf";
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // closed before a probe opens it. A second call in the same test overwrites the first
        // configuration.
        std::ofstream(path) << text;
        return path;
    }

    // Runs the probe in <dir>/run with args; its standard output is collected.
    ProbeRun Run(std::vector<std::string> args, bool bNoTables = false)
    {
        int pipeFds[2];
        EXPECT_EQ(pipe(pipeFds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            // The codes 120 and 121 tell a failed chdir or execv from the 0 and 1 that the load
            // itself ends with.
            if (chdir((dir_ + "/run").c_str()) != 0) {
                _exit(120);
            }
            // Set in the child alone, so later runs from the same test process do not inherit it.
            if (bNoTables) {
                setenv("PROBE_NO_TABLES", "1", 1);
            }
            std::string path = std::string(KAV_PROBE_DIR) + "/mos_load_probe";
            std::vector<char *> argv = {path.data()};
            // By reference, because argv keeps pointers into these strings; a loop copy would be
            // gone before execv reads them.
            for (std::string &a : args) {
                argv.push_back(a.data());
            }
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            // A pending alarm survives execv, so the limit set here still holds for the probe.
            alarm(kProbeTimeLimitSec);
            execv(path.c_str(), argv.data());
            _exit(121);
        }
        // The parent has to drop its own write end; otherwise read would never see end of file and
        // the loop below would not finish.
        close(pipeFds[1]);
        ProbeRun run;
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waitpid. A child with more output than the pipe holds would
        // block in write, and a parent already waiting for it would never return.
        while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
            run.out.append(buf, (size_t)n);
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the first "=", so a value may hold more of them. "cfg_dir=" stores an
            // empty text, and a name printed twice keeps its last value.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                run.values[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return run;
    }

    // Names in the probe's working folder, in no fixed order. The tests use it to show that a run
    // left nothing there.
    std::vector<std::string> RunFolderEntries()
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/run")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Root of this test's files: probe.conf, run, and log where a test creates it.
    std::string dir_;
};

TEST_F(MosConfLoaderTest, VersionAndHelpPrintAndExitWithZeroBeforeReadingAnything)
{
    // A configuration that cannot be loaded shows the file was never read.
    const std::string badConf = dir_ + "/run";
    // --version comes after the configuration file here and --help before it below, so the result
    // must not depend on the order of the options. Comparing the whole output also rules out any
    // further line.
    ProbeRun version = Run({"--conf_file", badConf, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string(pMosVersionExposed_G) + "\n");

    ProbeRun help = Run({"--help", "--conf_file", badConf});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, std::string(MOS_LOAD__USAGE_TEXT) + "\n");
    EXPECT_TRUE(RunFolderEntries().empty());
}

TEST_F(MosConfLoaderTest, ConfigurationThatExistsButCannotBeReadEndsWithOne)
{
    // A folder stands in for the unreadable file: it exists, yet reading it fails even for root,
    // whom permission bits would not stop.
    ProbeRun run = Run({"--conf_file", dir_ + "/run"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Error loading configuration file " + dir_ + "/run. Status "), std::string::npos)
        << run.out;

    // The output is compared as a whole, so the load has to give up on zero tables before it
    // prints anything else.
    ProbeRun noTables = Run({}, true);
    EXPECT_EQ(noTables.exitCode, 1);
    EXPECT_EQ(noTables.out, "Array of configuration entries vector is 0. Cannot load\n");
}

// Only a file that was asked for by name is required; a run without --conf_file starts with the
// defaults, as a test below shows.
TEST_F(MosConfLoaderTest, NamedConfigurationFileThatDoesNotExistEndsWithOne)
{
    const std::string missing = dir_ + "/no-such.conf";
    ProbeRun run = Run({"--conf_file", missing});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Configuration file " + missing + " cannot be opened: No such file or directory"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Error loading configuration file " + missing + ". Status "), std::string::npos)
        << run.out;
    // The probe prints rc as soon as the load returns, so a missing rc means that the process
    // ended inside the load.
    EXPECT_EQ(run.values.count("rc"), 0u) << "the runtime was not started";
}

// The words an operator writes mean what they say, and a value that no key
// can take is named at start-up with the default used instead.
TEST_F(MosConfLoaderTest, BooleanWordsAreReadAndBadValuesAreReportedOnce)
{
    // The lines mix "=" and a blank as separator and different cases of the words. The last two
    // carry bad values: 101 is above the limit of 100, and 2048x starts like a number but has a
    // letter left over.
    ProbeRun run = Run({"--conf_file", WriteConf("ssl_enable=true\nsecurity_enable Yes\nprobe_value 101\n"
                                                 "exp_file_size 2048x\n")});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.values["ssl_enable"], "1");
    EXPECT_EQ(run.values["security_enable"], "1");
    EXPECT_EQ(run.values["probe_value"], "42");
    const std::string rangeReport =
        "WARNING: configuration key probe_value: value \"101\" is outside 1..100; the default 42 is used\n";
    const std::string numberReport = "WARNING: configuration key exp_file_size (bytes per panic-record file): value "
                                     "\"2048x\" is not a decimal number; the default 1048576 is used\n";
    for (const std::string &report : {rangeReport, numberReport}) {
        // The second search starts one character after the first hit, so it finds only a repeated
        // report.
        const size_t at = run.out.find(report);
        EXPECT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(report, at + 1), std::string::npos) << "reported once";
    }
}

TEST_F(MosConfLoaderTest, MissingKeysGiveEveryKeyItsDefault)
{
    // No file at all and a file with a single empty line have to give the same values.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--conf_file", WriteConf("\n")}}) {
        ProbeRun run = Run(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.values["rc"], std::to_string(MOS_RC__SUCCESS));
        // This is the length the load stored for the runtime's own table, so it has to change
        // along with the number of rows in that table.
        EXPECT_EQ(run.values["runtime_rows"], "65");
        EXPECT_EQ(run.values["probe_value"], "42");
        EXPECT_EQ(run.values["ssl_cert_verify_depth"], "4");
        EXPECT_EQ(run.values["probo_port"], "25640");
        EXPECT_EQ(run.values["probo_listen_address"], "127.0.0.1");
        // The default is 500 MB and the parameter is in bytes: 500 * 1048576 = 524288000.
        EXPECT_EQ(run.values["core_min_bytes"], std::to_string(500ull << 20));
    }
}

TEST_F(MosConfLoaderTest, WithoutLogDirectoryNothingIsWrittenWhateverTheFileSays)
{
    // The file asks for shared files, debug output and an error file, and the missing log
    // directory overrules it. probe_value 7 is there to prove that the file was read, since
    // otherwise the zeros below could simply be defaults.
    const std::string conf = WriteConf("use_fifo_file 1\nshm_server_on 1\ndbg_io_timeout_enable 1\n"
                                       "err_file_enabled 1\nprobe_value 7\n");
    ProbeRun run = Run({"--conf_file", conf});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.values["probe_value"], "7") << "the file was read";
    EXPECT_EQ(run.values["log_dir"], "NULL");
    EXPECT_EQ(run.values["fifo"], "0");
    EXPECT_EQ(run.values["shm"], "0");
    EXPECT_EQ(run.values["io_debug"], "0");
    EXPECT_EQ(run.values["exp_file"], "0");
    EXPECT_EQ(run.values["cfg_dir"], "");
    EXPECT_TRUE(RunFolderEntries().empty());
}

TEST_F(MosConfLoaderTest, LogDirectoryGetsTheFilesAndIsTheBaseOfTheOtherDirectories)
{
    const std::string logDir = dir_ + "/log";
    std::filesystem::create_directories(logDir);
    // rep_dir_path is the one directory set by key; the others are derived from the log directory
    // by appending "/../cfg/" and the like. The trace size and history are set without any size
    // for the error file, which has to take them over. 2097152 for exp_file_size is too large and
    // gives the default.
    const std::string conf = WriteConf("err_file_enabled 1\ntrc_file_size 4096\ntrc_file_history 3\n"
                                       "rep_dir_path /srv/rep/\nexp_file_size 2097152\n");
    ProbeRun run = Run({"--conf_file", conf, "--log_dir", logDir});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.values["log_dir"], logDir);
    EXPECT_EQ(run.values["cfg_dir"], logDir + "/../cfg/");
    EXPECT_EQ(run.values["bin_dir"], logDir + "/../bin/");
    EXPECT_EQ(run.values["diag_dir"], logDir + "/../diag/");
    EXPECT_EQ(run.values["rep_dir"], "/srv/rep/") << "a key that is set wins";
    EXPECT_EQ(run.values["err_file_size"], "4096") << "the error file follows the trace file";
    EXPECT_EQ(run.values["err_file_history"], "3");
    EXPECT_EQ(run.values["exp_file_size"], "1048576") << "out of range falls back to the default";
    EXPECT_TRUE(std::filesystem::exists(logDir + "/trc.0"));
    EXPECT_TRUE(std::filesystem::exists(logDir + "/err.0"));
}

// A history of 0 outweighs err_file_enabled 1, even with a log directory present.
TEST_F(MosConfLoaderTest, NoTraceHistoryMeansNeitherTraceNorErrorFiles)
{
    const std::string logDir = dir_ + "/log";
    std::filesystem::create_directories(logDir);
    ProbeRun run = Run({"--conf_file", WriteConf("trc_file_history 0\nerr_file_enabled 1\n"), "--log_dir", logDir});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_FALSE(std::filesystem::exists(logDir + "/trc.0"));
    EXPECT_FALSE(std::filesystem::exists(logDir + "/err.0"));
}

// Megabytes become bytes by a shift of 20 bits, so the limit is 2^64 / 2^20 = 2^44 =
// 17592186044416. One less still fits; from 2^44 on the result has to stay at the largest UINT64.
// Plain shifting would turn 2^44 MB into 0 bytes and so drop the minimum altogether.
TEST_F(MosConfLoaderTest, CoreSpaceInBytesSaturatesInsteadOfWrapping)
{
    const struct {
        const char *pMb;
        std::string expectedBytes;
    } cases[] = {
        {"0", "0"},
        {"1", "1048576"},
        {"17592186044415", std::to_string(17592186044415ull << 20)}, // the largest that fits
        {"17592186044416", "18446744073709551615"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto &c : cases) {
        ProbeRun run = Run({"--conf_file", WriteConf(std::string("dbg_core_min_disk_space_mb ") + c.pMb + "\n")});
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.values["core_min_bytes"], c.expectedBytes) << c.pMb << " MB";
    }
}

// The characters sit next to the permitted range: "@" comes just before A and "Q" just after P,
// and "z" checks lower case. They stand at the first or last position, so a scan that skips either
// end is noticed. Lengths 39 and 41 enclose the required 40.
TEST_F(MosConfLoaderTest, TraceLevelStringOfWrongLengthOrLettersEndsStartUpWithOne)
{
    const std::string good(40, 'B');
    const std::string kLength = "its length is not 40";
    const std::string kLetters = "it holds characters other than the letters A to P";
    const struct {
        std::string map;
        std::string why;
    } cases[] = {
        {std::string(39, 'B'), kLength},         {std::string(41, 'B'), kLength},
        {"@" + good.substr(1), kLetters},        {good.substr(1) + "Q", kLetters},
        {good.substr(1) + "z", kLetters},
    };
    for (const auto &c : cases) {
        ProbeRun run = Run({"--conf_file", WriteConf("trc_frequency_str_map " + c.map + "\n")});
        EXPECT_EQ(run.exitCode, 1) << c.map;
        EXPECT_NE(run.out.find("Error in configuration key trc_frequency_str_map \"" + c.map + "\": " + c.why + "\n"),
                  std::string::npos)
            << run.out;
    }
    // The unspoiled string has to start, which shows that the endings above came from the one
    // changed character or length.
    ProbeRun run = Run({"--conf_file", WriteConf("trc_frequency_str_map " + good + "\n")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
}

} // namespace

TEST_F(MosConfLoaderTest, MemsetThresholdsReachTheUthreadUtilitiesLayer)
{
    ProbeRun defaults = Run({});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.out;
    EXPECT_EQ(defaults.values["memset_millis"], "10");
    EXPECT_EQ(defaults.values["memset_bytes"], "8388608");

    // Both values differ from the defaults of 10 ms and 8388608 bytes (8 * 1048576) and from each
    // other, so a key that is ignored or stored in the other's field is noticed.
    ProbeRun set = Run({"--conf_file", WriteConf("mos_memset_threshold_in_milliseconds 5\n"
                                                 "mos_memset_threshold_in_bytes 4096\n")});
    ASSERT_EQ(set.exitCode, 0) << set.out;
    EXPECT_EQ(set.values["memset_millis"], "5");
    EXPECT_EQ(set.values["memset_bytes"], "4096");
}
