// One kav process for tests that drive it as its manager: its own directory
// under the build tree (repository file, configuration, an empty partition
// list, one log directory per run), a port kept across restarts, and the
// manager's connection to it.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"

struct KavRun {
    KavManagerEnv *pEnv = nullptr;
    UINT64 tgtId = 0;
    UINT16 gen = 1;
    std::string dir;
    std::string logDir;
    uint16_t port = 0;
    int runs = 0;
    KavTestProcess proc;
    HNetCon hCon = NET_CON__INVALID_HCON;

    KavRun(KavManagerEnv *pManagerEnv, UINT64 id, const std::string &name) : pEnv(pManagerEnv), tgtId(id)
    {
        dir = std::string(KAV_TEST_TMP) + "/" + name + "_" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kavTest_WriteFile(dir + "/partitions", "major minor  #blocks  name\n\n");
        port = kavTest_UnusedPort(AF_INET);
        kavTest_WriteFile(dir + "/conf.txt", "tgt_port " + std::to_string(port) + "\n");
    }
    ~KavRun()
    {
        Kill();
        std::filesystem::remove_all(dir);
    }

    // Starts the process, waits for its start-up and connects the manager.
    // The bounds only stop a wait: a sanitized kav on a loaded machine may
    // take this long to start.
    bool Start(int limitMs = 30000)
    {
        runs++;
        logDir = dir + "/log" + std::to_string(runs);
        std::filesystem::create_directories(logDir);
        KavTestRunOptions opt;
        opt.cwd = dir;
        opt.env = {{"KAV_PARTITION_FILE", dir + "/partitions"}};
        proc = kavTest_Start({std::string(KAV_BIN_DIR) + "/kav", "--log_dir", logDir, "--conf_file", dir + "/conf.txt"},
                             opt);
        if (proc.pid <= 0 || !kavTest_WaitFor([&] { return Logged("Start-up done: stage 100"); }, limitMs)) {
            return false;
        }
        hCon = pEnv->manager.Connect((Port)port, 3000, pEnv->nextKavConId++);
        if (hCon != NET_CON__INVALID_HCON) {
            pEnv->cons.push_back(hCon);
        }
        return hCon != NET_CON__INVALID_HCON;
    }
    // Registration and an empty reconfiguration: the server is configured.
    bool Register()
    {
        const KavManagerReply r = pEnv->manager.Command(hCon, TGT_MSG_TYPE__ADD_RUD,
                                                        kavManager_AddRudRecord(0xa1, tgtId, gen, true), 0, 20,
                                                        MOS_TIMER_QUEUE_ID__1MIN);
        if (r.code != MOS_RC__SUCCESS && r.code != MOS_RC__ALREADY_EXISTS) {
            return false;
        }
        return Code(TGT_MSG_TYPE__RECONF_START, KavManager::GenRecord(gen)) == MOS_RC__SUCCESS &&
               Code(TGT_MSG_TYPE__RECONF_DONE, KavManager::GenRecord(gen)) == MOS_RC__SUCCESS;
    }
    bool StartAndRegister() { return Start() && Register(); }
    KavManagerReply Cmd(UINT32 type, const std::vector<UINT8> &rec)
    {
        return pEnv->manager.Command(hCon, type, rec, 0, 20, MOS_TIMER_QUEUE_ID__15SEC);
    }
    UINT32 Code(UINT32 type, const std::vector<UINT8> &rec) { return Cmd(type, rec).code; }
    std::string Log() { return kavTest_ReadFile(logDir + "/trc.0"); }
    bool Logged(const std::string &text) { return Log().find(text) != std::string::npos; }
    size_t Count(const std::string &text)
    {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            n++;
        }
        return n;
    }
    bool WaitLogged(const std::string &text, int limitMs = 8000)
    {
        return kavTest_WaitFor([&] { return Logged(text); }, limitMs);
    }
    void Kill()
    {
        if (hCon != NET_CON__INVALID_HCON) {
            pEnv->manager.Disconnect(hCon);
            hCon = NET_CON__INVALID_HCON;
        }
        if (proc.pid > 0) {
            kill(proc.pid, SIGKILL);
            kavTest_Wait(proc, 3000);
            proc.pid = 0;
        }
    }
};
