/*
 * Runs programs with fork and exec, their output sent to two files, and waits for them by polling
 * against a deadline. The child gets a process group of its own, so that a timeout also kills the
 * descendants that stay in it. kavTest_Wait reads the output files and then removes them, so it is
 * meant to be called once per started process. A child whose set-up fails exits with 126, and one
 * whose exec fails with 127.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "support/cyclic_env.h"
#include "support/test_tmp.h"

namespace {

[[noreturn]] void execChild(const std::vector<std::string> &argv, const KavTestRunOptions &opt, int out, int err)
{
    // The new group's id is the child's pid, which lets kavTest_WaitPid signal -pid.
    setpgid(0, 0);
    int in = open(opt.stdinPath.c_str(), O_RDONLY);
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive the exec while out
    // and err themselves are closed by it.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) {
        _exit(126);
    }
    if (opt.bIgnoreFileSizeSignal) {
        signal(SIGXFSZ, SIG_IGN);
    }
    for (auto [resource, limit] : {std::pair{RLIMIT_FSIZE, opt.fileSizeLimit}, std::pair{RLIMIT_NPROC, opt.processLimit}}) {
        struct rlimit lim = {limit, limit};
        if (limit != 0 && setrlimit(resource, &lim) != 0) {
            _exit(126);
        }
    }
    for (const auto &[name, value] : opt.env) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // The group changes first: once setuid has given up root, setgid would be refused.
    if (opt.uid != 0 && (setgid(opt.uid) != 0 || setuid(opt.uid) != 0)) {
        _exit(126);
    }
    std::vector<char *> cargv;
    for (const std::string &a : argv) {
        cargv.push_back(const_cast<char *>(a.c_str()));
    }
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run and be written twice.
    _exit(127);
}

} // namespace

KavTestProcess kavTest_Start(const std::vector<std::string> &argv, const KavTestRunOptions &opt)
{
    // Keeps the output files of several runs within one test apart.
    static int runs = 0;
    std::string base = kavTest_TmpPath("run") + "_" + std::to_string(runs++);
    KavTestProcess proc;
    proc.outPath = base + ".out";
    proc.errPath = base + ".err";
    int out = open(proc.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(proc.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(out >= 0 && err >= 0) << base;
    proc.pid = fork();
    if (proc.pid == 0) {
        execChild(argv, opt, out, err);
    }
    close(out);
    close(err);
    EXPECT_GT(proc.pid, 0);
    return proc;
}

int kavTest_WaitPid(pid_t pid, int limitMs, bool *pTimedOut)
{
    int status = 0;
    *pTimedOut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            // The group may not exist yet if the child has not reached setpgid, so the child is
            // also killed directly.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *pTimedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

KavTestRunResult kavTest_Wait(KavTestProcess &proc, int limitMs)
{
    KavTestRunResult r;
    int status = 0;
    const pid_t pid = proc.pid;
    if (pid > 0) {
        status = kavTest_WaitPid(pid, limitMs, &r.timedOut);
    }
    EXPECT_FALSE(r.timedOut) << "process " << pid << " did not end in time";
    proc.pid = -1;
    // A program that calls exit(3) gives 3; one ended by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = kavTest_ReadFile(proc.outPath);
    r.err = kavTest_ReadFile(proc.errPath);
    std::remove(proc.outPath.c_str());
    std::remove(proc.errPath.c_str());
    return r;
}

KavTestRunResult kavTest_Run(const std::vector<std::string> &argv, const KavTestRunOptions &opt)
{
    KavTestProcess proc = kavTest_Start(argv, opt);
    return kavTest_Wait(proc);
}
