// One kav process under test, the way every test starts one: its own
// directory under the build tree (its working directory, where its
// repository file outlives a run), an empty partition list named by
// KAV_PARTITION_FILE so that it never opens a real disk, a configuration
// naming a free tgt_port, one log directory per run; and, for tests that
// drive it as its manager, the manager's connection to it.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cyclic_env.h"
#include "support/net_loopback.h"
#include "support/run_program.h"
#include "support/tgt_dev_env.h"
#include "support/test_tmp.h"
#include "support/wait_for.h"
#include "tgt/cont/kav_manager.h"

// Bounds of waits only: a sanitized kav on a loaded machine may take this
// long to start.
constexpr int KAV_RUN__START_LIMIT_MS = 30000;
constexpr int KAV_RUN__STOP_LIMIT_MS = 15000;
constexpr int KAV_RUN__CONNECT_LIMIT_MS = 3000;
// Device files are sparse: their size costs nothing.
constexpr UINT64 KAV_RUN__DEV_BYTES = 100ull << 30;

inline std::string kavRun_Program()
{
    return std::string(KAV_BIN_DIR) + "/kav";
}

// The balance of kav's receive pools as its stop traced it.
struct KavRunPoolLine {
    unsigned recFree = 0, recAll = 1, ctxFree = 0, ctxAll = 1;
    bool bFound = false;
};

struct KavRun {
    KavManagerEnv *pEnv = nullptr; // the manager that connects at every start; none when null
    UINT64 tgtId = 0;
    UINT16 gen = 1;
    std::string dir;
    std::string logDir; // this run's
    uint16_t port = 0;  // kept across restarts
    int runs = 0;
    // The lease the registration grants (see KAV_MANAGER__LEASE_MS).
    UINT32 leaseMs = KAV_MANAGER__LEASE_MS;
    // Configuration lines after tgt_port, and additions to kav's environment,
    // for every run.
    std::string conf;
    std::vector<std::pair<std::string, std::string>> env;
    KavTestProcess proc;
    HNetCon hCon = NET_CON__INVALID_HCON;
    std::vector<std::string> devFiles;   // made by DevFile
    std::vector<std::string> listedDevs; // their names in the partition list

    // A kav that talks to nobody but the test (name: its directory's stem).
    explicit KavRun(const std::string &name)
    {
        dir = kavTest_TmpPath(name.c_str());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kavTest_WriteFile(dir + "/partitions", "major minor  #blocks  name\n\n");
        port = kavTest_UnusedPort(AF_INET);
    }
    // A kav that pManagerEnv's manager connects to and registers as id.
    KavRun(KavManagerEnv *pManagerEnv, UINT64 id, const std::string &name) : KavRun(name)
    {
        pEnv = pManagerEnv;
        tgtId = id;
    }
    ~KavRun()
    {
        Kill();
        std::filesystem::remove_all(dir);
        for (const std::string &f : devFiles) {
            unlink(f.c_str());
        }
    }

    // A sparse device file of the build tree, with a header naming (tgtId,
    // devId) unless both are 0, listed with every earlier one in this kav's
    // partition list; its name as the block-device walk gives it. The file
    // goes with the KavRun.
    std::string DevFile(const std::string &name, UINT64 bytes = KAV_RUN__DEV_BYTES, UINT64 tgtId = 0, UINT64 devId = 0)
    {
        const std::string path = std::string(KAV_TEST_TMP) + "/" + name + "_" + std::to_string(getpid());
        devFiles.push_back(path);
        kavTest_WriteDevFile(path, bytes, tgtId, devId);
        const std::string devName = "/dev/.." + path;
        listedDevs.push_back(devName);
        std::string text = "major minor  #blocks  name\n\n";
        for (const std::string &d : listedDevs) {
            text += "   8        0     1024 " + d.substr(strlen("/dev/")) + "\n";
        }
        kavTest_WriteFile(dir + "/partitions", text);
        return devName;
    }
    // The file behind a device name DevFile gave.
    static std::string FileOf(const std::string &devName) { return devName.substr(strlen("/dev/..")); }

    // Starts the process (a new log directory); false when it did not start.
    bool Launch()
    {
        runs++;
        logDir = dir + "/log" + std::to_string(runs);
        std::filesystem::create_directories(logDir);
        // The first registration allocates pools of a hundred megabytes and
        // more; on a loaded machine that can keep a scheduler thread past the
        // stuck threshold, and the guard's refusal of the next command is not
        // what a managed kav's tests ask.
        const std::string guard = pEnv != nullptr ? "tgt_sched_thread_stuck_thresh_milli 60000\n" : "";
        // The tests read the trace file to see what kav did: the writer's
        // shortest period makes a line visible within 100 ms instead of a
        // second, which every wait on the trace would otherwise spend.
        const std::string trace = "trc_async_thread_sleep_millisecond 100\n";
        kavTest_WriteFile(dir + "/conf.txt", "tgt_port " + std::to_string(port) + "\n" + guard + trace + conf);
        proc = kavTest_Start({kavRun_Program(), "--log_dir", logDir, "--conf_file", dir + "/conf.txt"}, Options());
        return proc.pid > 0;
    }
    // How kav runs here: in dir, with its partition list and env.
    KavTestRunOptions Options() const
    {
        KavTestRunOptions opt;
        opt.cwd = dir;
        opt.env = {{"KAV_PARTITION_FILE", dir + "/partitions"}};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        return opt;
    }
    bool WaitStarted(int limitMs = KAV_RUN__START_LIMIT_MS) { return WaitLogged("Start-up done: stage 100", limitMs); }
    // Launches, waits for the start-up and connects the manager, if any.
    bool Start(int limitMs = KAV_RUN__START_LIMIT_MS)
    {
        if (!Launch() || !WaitStarted(limitMs)) {
            ADD_FAILURE() << "kav in " << dir << " not started within " << limitMs << " ms";
            return false;
        }
        if (pEnv == nullptr) {
            return true;
        }
        hCon = Connect(pEnv->manager, pEnv->cons);
        if (hCon == NET_CON__INVALID_HCON) {
            ADD_FAILURE() << "the manager could not connect to kav on port " << port;
            return false;
        }
        return true;
    }
    // A connection of manager m (one of the file's managers), kept in cons
    // for the manager's stop.
    HNetCon Connect(KavManager &m, std::vector<HNetCon> &cons, int limitMs = KAV_RUN__CONNECT_LIMIT_MS)
    {
        const HNetCon h = m.Connect((Port)port, limitMs, pEnv->nextKavConId++);
        if (h != NET_CON__INVALID_HCON) {
            cons.push_back(h);
        }
        return h;
    }
    // Registration and an empty reconfiguration: the server is configured.
    bool Register()
    {
        const KavManagerReply r = pEnv->manager.Command(hCon, TGT_MSG_TYPE__ADD_RUD,
                                                        kavManager_AddRudRecord(0xa1, tgtId, gen, true, false, leaseMs),
                                                        0, 20, MOS_TIMER_QUEUE_ID__1MIN);
        if (r.code != MOS_RC__SUCCESS && r.code != MOS_RC__ALREADY_EXISTS) {
            ADD_FAILURE() << "ADD_RUD answered " << r.code;
            return false;
        }
        for (const UINT32 type : {TGT_MSG_TYPE__RECONF_START, TGT_MSG_TYPE__RECONF_DONE}) {
            const UINT32 code = Code(type, KavManager::GenRecord(gen));
            if (code != MOS_RC__SUCCESS) {
                ADD_FAILURE() << "reconfiguration step " << type << " answered " << code;
                return false;
            }
        }
        return true;
    }
    bool StartAndRegister() { return Start() && Register(); }
    bool Restart()
    {
        Kill();
        return Start();
    }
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
    // Every trace file of this run, concatenated.
    std::string Trace()
    {
        std::string all;
        for (const auto &entry : std::filesystem::directory_iterator(logDir)) {
            if (entry.path().filename().string().rfind("trc", 0) == 0) {
                all += kavTest_ReadFile(entry.path().string());
            }
        }
        return all;
    }
    // Stops kav with SIGTERM; the pool balance it traced on the way out.
    KavRunPoolLine StopAndReadPools()
    {
        KavRunPoolLine line;
        EXPECT_NE(Stop(), -1);
        const std::string trace = Trace();
        const size_t at = trace.rfind("Receive pools: ");
        if (at != std::string::npos) {
            line.bFound = sscanf(trace.c_str() + at, "Receive pools: records free %u of %u, I/O contexts free %u of %u",
                                 &line.recFree, &line.recAll, &line.ctxFree, &line.ctxAll) == 4;
        }
        return line;
    }
    // SIGTERM, which runs kav's stop; its exit status, -1 when it had to be
    // killed.
    int Stop(int limitMs = KAV_RUN__STOP_LIMIT_MS)
    {
        Disconnect();
        if (proc.pid <= 0) {
            return -1;
        }
        kill(proc.pid, SIGTERM);
        const KavTestRunResult r = kavTest_Wait(proc, limitMs);
        proc.pid = 0;
        return r.timedOut ? -1 : r.status;
    }
    void Kill()
    {
        Disconnect();
        if (proc.pid > 0) {
            kill(proc.pid, SIGKILL);
            const KavTestRunResult r = kavTest_Wait(proc, 3000);
            proc.pid = 0;
            if (testing::Test::HasFailure()) {
                PrintEnd(r);
            }
        }
    }

private:
    // What a failed test needs to tell why: the end of this run's error
    // output (a sanitizer's report, a panic) and of its trace.
    void PrintEnd(const KavTestRunResult &r)
    {
        auto tail = [](const std::string &text, size_t lines) {
            size_t at = text.size();
            while (lines-- > 0 && at > 0) {
                at = text.rfind('\n', at - 1);
                if (at == std::string::npos) {
                    return text;
                }
            }
            return text.substr(at);
        };
        fprintf(stderr, "---- kav in %s (run %d): end of its error output\n%s\n---- end of its trace\n%s\n----\n",
                dir.c_str(), runs, tail(r.err, 40).c_str(), tail(Log(), 80).c_str());
    }
    void Disconnect()
    {
        if (hCon != NET_CON__INVALID_HCON) {
            pEnv->manager.Disconnect(hCon); // the manager stops asking this run
            hCon = NET_CON__INVALID_HCON;
        }
    }
};
