/*
 * Runs real shells and programs through the process runner and checks three results together: the
 * return code, the descriptor handed out and the text traced. Descriptors start at -1, so a run
 * that fails must leave that value standing. The scripts choose how the child ends: a clean exit,
 * an error code, a signal or a sleep beyond the limit.
 */
#include "usr/linux/mos_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/runtime_layers.h"

namespace {

// The argument vector of "/bin/sh -c <script>".
struct ShellCommand {
    explicit ShellCommand(const char *pScript) : script_(pScript) {}
    // The vector points into this object's own strings, so it is valid only while the object
    // lives. The closing nullptr marks the end of the arguments.
    CHAR_A *const *Argv()
    {
        argv_ = {sh_.data(), dashC_.data(), script_.data(), nullptr};
        return argv_.data();
    }
    std::string sh_ = "/bin/sh";
    std::string dashC_ = "-c";
    std::string script_;
    std::vector<CHAR_A *> argv_;
};

std::string ReadAll(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    return out;
}

TEST(MosProcessTest, OutputOfProgramReadsWholeFromTheStartOfANamelessFile)
{
    // With no argument after the script, the shell sets $0 to its own name, so the second line
    // ends in /bin/sh.
    ShellCommand cmd("printf 'first line\\n'; printf 'second %s\\n' \"$0\"");
    int fd = -1;
    ASSERT_EQ(mosProcess_RunWithPipeTimeout(cmd.Argv(), &fd, TRUE, 5), MOS_RC__SUCCESS);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << "the temporary file keeps no name";
    // Nothing seeks before this read, so the descriptor must arrive positioned at offset 0.
    EXPECT_EQ(ReadAll(fd), "first line\nsecond /bin/sh\n");
    close(fd);
}

TEST(MosProcessTest, ProgramThatDoesNotSucceedIsAnError)
{
    struct Case {
        const char *pWhat;
        const char *pScript;
        const char *pErrorText;
    };
    const Case cases[] = {
        {"non-zero exit", "echo partial; exit 3", "failed to execute, returned 3"},
        {"killed by a signal", "kill -KILL $$", "killed by signal 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        ShellCommand cmd(c.pScript);
        int fd = -1;
        Mos_RC rc = MOS_RC__SUCCESS;
        const std::string traces =
            kavTest_TracesOf([&] { rc = mosProcess_RunWithPipeTimeout(cmd.Argv(), &fd, TRUE, 5); });
        EXPECT_EQ(rc, MOS_RC__ERROR);
        EXPECT_EQ(fd, -1) << "no descriptor is handed out on failure";
        EXPECT_NE(traces.find(c.pErrorText), std::string::npos) << traces;
    }
}

TEST(MosProcessTest, PathThatCannotBeExecutedFailsWithoutShell)
{
    for (std::string path : {"/nonexistent/kav-no-such-program", "/dev/null"}) {
        SCOPED_TRACE(path);
        CHAR_A *argv[] = {path.data(), nullptr};
        int fd = -1;
        Mos_RC rc = MOS_RC__SUCCESS;
        const std::string traces =
            kavTest_TracesOf([&] { rc = mosProcess_RunWithPipeTimeout(argv, &fd, TRUE, 5); });
        EXPECT_EQ(rc, MOS_RC__ERROR);
        EXPECT_EQ(fd, -1);
        // A shell in between would report 127 or 126 for such paths, not 255.
        EXPECT_NE(traces.find("failed to execute, returned 255"), std::string::npos) << traces;
    }

    // No search of the path either: a bare name is not looked up.
    std::string bare = "true";
    CHAR_A *bareArgv[] = {bare.data(), nullptr};
    EXPECT_EQ(mosProcess_RunWithPipeTimeout(bareArgv, nullptr, FALSE, 5), MOS_RC__ERROR);
}

TEST(MosProcessTest, ProgramRunningPastTheTimeOutIsKilled)
{
    // The exec turns the shell into the sleep, so the process killed is the sleep itself and no
    // grandchild lives on.
    ShellCommand cmd("echo started; exec sleep 30");
    int fd = -1;
    EXPECT_EQ(mosProcess_RunWithPipeTimeout(cmd.Argv(), &fd, TRUE, 1), MOS_RC__TIMEOUT);
    EXPECT_EQ(fd, -1);

    ShellCommand bare("exec sleep 30");
    mos_CreateProcessWithTimeout(bare.Argv(), 1); // returns once killed and reaped
}

TEST(MosProcessTest, OtherChildrenOfTheProcessAreNotReaped)
{
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(7);
    }
    // Let the other child end first, so that a wait for any child would take it.
    usleep(100000);
    ShellCommand cmd("sleep 0.2");
    EXPECT_EQ(mosProcess_RunWithPipeTimeout(cmd.Argv(), nullptr, TRUE, 5), MOS_RC__SUCCESS);
    int status = 0;
    // Had the runner collected this child, waitpid would return -1 here.
    ASSERT_EQ(waitpid(other, &status, 0), other) << "the other child was reaped by the runner";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

} // namespace
