// The peer probe (net_peer_probe.cpp) as a process of a test: started on an
// unused loopback port, "ready" awaited, ended by closing its standard input.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net_peer_node.h"
#include "../support/net_loopback.h"

inline const char *const kPeerProbe = KAV_PROBE_DIR "/net_peer_probe";

// One peer process; it ends when its standard input closes.
struct PeerProcess {
    pid_t pid = -1;
    int stdinFd = -1;
    Port port = 0;

    // env: variables set in the probe's environment (its TLS set-up).
    bool Start(ConId conId, const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        int family = kavTest_LoopbackUsable(AF_INET6) ? AF_INET6 : AF_INET;
        port = kavTest_UnusedPort(family);
        int inPipe[2];
        int outPipe[2];
        if (pipe(inPipe) != 0 || pipe(outPipe) != 0) {
            return false;
        }
        char idText[32];
        snprintf(idText, sizeof(idText), "%lx", (unsigned long)conId);
        std::string portText = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            for (const auto &var : env) {
                setenv(var.first.c_str(), var.second.c_str(), 1);
            }
            dup2(inPipe[0], STDIN_FILENO);
            dup2(outPipe[1], STDOUT_FILENO);
            close(inPipe[1]);
            close(outPipe[0]);
            execl(kPeerProbe, kPeerProbe, idText, portText.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        stdinFd = inPipe[1];
        // "ready" once the probe listens; bounded by the probe's own alarm.
        char line[64] = {};
        size_t got = 0;
        while (got < sizeof(line) - 1 && strchr(line, '\n') == nullptr) {
            ssize_t n = read(outPipe[0], line + got, sizeof(line) - 1 - got);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
        }
        close(outPipe[0]);
        return strncmp(line, "ready", 5) == 0;
    }

    void Stop()
    {
        if (pid <= 0) {
            return;
        }
        close(stdinFd);
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

