// Formatting a new 100 GiB device (a sparse file) through the device layer,
// as the devformat probe does it, against dd writing the same 200 MiB of
// zeros with O_DIRECT, side by side in one run. Formatting writes little
// besides the zeroed metadata area, so it should cost about what dd does.
//
//   phy_dev_format_bench [DIR]   (scratch files in DIR, by default
//                                 <build>/testtmp beside this program's directory)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_env.h"

namespace {

constexpr off_t kDevBytes = 100ll << 30;
constexpr int kRounds = 7;

bool MakeSparse(const std::string &path)
{
    std::filesystem::remove(path);
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ftruncate(fd, kDevBytes) == 0;
    close(fd);
    return ok;
}

// Runs argv with its output discarded; seconds taken, or a negative value
// when it failed.
double TimeRun(const std::vector<std::string> &argv)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::filesystem::path build = benchEnv_BuildDir();
    std::string dir = benchEnv_ScratchDir(argc, argv);
    std::string probe = (build / "probes" / "phy_devformat_probe").string();
    std::string devPath = dir + "/format_bench_dev.img";
    std::string ddPath = dir + "/format_bench_dd.img";

    std::vector<double> formatSecs;
    std::vector<double> ddSecs;
    for (int round = 0; round < kRounds; round++) {
        if (!MakeSparse(devPath) || !MakeSparse(ddPath)) {
            fprintf(stderr, "cannot create the scratch files in %s\n", dir.c_str());
            return 1;
        }
        double format = TimeRun({probe, devPath, "0x1", "0x2", "new"});
        double dd = TimeRun({"dd", "if=/dev/zero", "of=" + ddPath, "bs=1M", "count=200", "oflag=direct",
                             "conv=notrunc", "status=none"});
        if (format < 0 || dd < 0) {
            fprintf(stderr, "a run failed (format %f, dd %f)\n", format, dd);
            return 1;
        }
        formatSecs.push_back(format);
        ddSecs.push_back(dd);
    }
    std::filesystem::remove(devPath);
    std::filesystem::remove(ddPath);
    double format = Median(formatSecs);
    double dd = Median(ddSecs);
    printf("format 100 GiB: %.3f s, dd 200 MiB O_DIRECT: %.3f s (medians of %d)\n", format, dd, kRounds);
    printf("target format_100g_vs_dd: %.2fx (goal <= 1.5x)\n", format / dd);
    return 0;
}
