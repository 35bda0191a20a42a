// Running kav as a process from a benchmark: a free loopback port, the
// process started in a directory of its own (an empty partition list, its
// configuration and log directory there) and killed at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string BinDir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/bin";
}

uint16_t UnusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool Accepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

struct Kav {
    pid_t pid = -1;
    uint16_t port = 0;
};

// Starts kav in dir on a free port; the exec time is when posix_spawn returns.
Kav StartKav(const std::string &dir, Clock::time_point *pExecTime)
{
    Kav kav;
    kav.port = UnusedPort();
    std::filesystem::create_directories(dir + "/log");
    std::ofstream(dir + "/partitions") << "major minor  #blocks  name\n\n";
    // Its repository file in its own directory: kavs started side by side
    // register apart.
    std::ofstream(dir + "/conf.txt") << "tgt_port " << kav.port << "\ntgt_rep__name " << dir << "/rep_tgt.txt\n";
    const std::string kav_path = BinDir() + "/kav";
    const std::string logDir = dir + "/log";
    const std::string conf = dir + "/conf.txt";
    const std::string partEnv = "KAV_PARTITION_FILE=" + dir + "/partitions";
    std::vector<char *> argv = {const_cast<char *>(kav_path.c_str()), const_cast<char *>("--log_dir"),
                                const_cast<char *>(logDir.c_str()), const_cast<char *>("--conf_file"),
                                const_cast<char *>(conf.c_str()), nullptr};
    std::vector<char *> envp = {const_cast<char *>(partEnv.c_str())};
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "KAV_PARTITION_FILE=", 19) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    *pExecTime = Clock::now();
    if (posix_spawn(&kav.pid, kav_path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        kav.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return kav;
}

void StopKav(Kav &kav)
{
    if (kav.pid > 0) {
        kill(kav.pid, SIGKILL);
        waitpid(kav.pid, nullptr, 0);
        kav.pid = -1;
    }
}


} // namespace
