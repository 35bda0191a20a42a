// A running kav for tests that talk to it: started in an empty scratch
// directory of its own (log/, an empty partition list so that it never opens a
// real disk, a configuration naming a free tgt_port), and waited for until
// its start-up is done.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"

constexpr int KAV_SCRATCH__START_LIMIT_MS = 30000; // a sanitized kav on a loaded machine

struct KavScratch {
    std::string dir;
    uint16_t port = 0;
    KavTestProcess proc;
};

// Starts kav in dir (emptied first); extraConf is appended to the
// configuration file. False when it did not start or did not finish its
// start-up within limitMs; the process, when one started, is in *pKav either
// way for the caller to end.
inline bool kavScratch_Start(const std::string &dir, KavScratch *pKav, const std::string &extraConf = "",
                             int limitMs = KAV_SCRATCH__START_LIMIT_MS)
{
    pKav->dir = dir;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/log");
    kavTest_WriteFile(dir + "/partitions", "major minor  #blocks  name\n\n");
    pKav->port = kavTest_UnusedPort(AF_INET);
    kavTest_WriteFile(dir + "/conf.txt", "tgt_port " + std::to_string(pKav->port) + "\n" + extraConf);
    KavTestRunOptions opt;
    opt.cwd = dir;
    opt.env = {{"KAV_PARTITION_FILE", dir + "/partitions"}};
    pKav->proc = kavTest_Start(
        {std::string(KAV_BIN_DIR) + "/kav", "--log_dir", dir + "/log", "--conf_file", dir + "/conf.txt"}, opt);
    if (pKav->proc.pid <= 0) {
        return false;
    }
    return kavTest_WaitFor(
        [&] { return kavTest_ReadFile(dir + "/log/trc.0").find("Start-up done: stage 100") != std::string::npos; },
        limitMs);
}
