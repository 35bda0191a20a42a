// Messaging speed against plain TCP, measured side by side in one run on
// loopback, each side a process of its own:
// - round trip of an empty request and its empty reply between two messaging
//   instances, against a ping-pong of 128-byte messages between two minimal
//   processes with TCP_NODELAY (p50 and p99 of both);
// - a one-way stream of 4 KiB notifications against plain 4 KiB writes;
// - 64 connections each keeping 8 requests in flight.
// The messaging measurements need the connection layer; until it is part of
// the instance, the program measures the plain TCP baselines and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mos_types.h"
#include "usr/mos_net_addr.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kPingPongRounds = 20000;
const size_t kPingPongBytes = 128;
const size_t kStreamChunk = 4096;
const double kStreamSeconds = 1.0;

struct Latency {
    double p50Micros;
    double p99Micros;
};

int ListenLoopback(Port *pPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *pPort = ntohs(addr.sin_port);
    return fd;
}

int ConnectLoopback(Port port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool ReadFull(int fd, char *pBuf, size_t len)
{
    while (len != 0) {
        ssize_t n = read(fd, pBuf, len);
        if (n <= 0) {
            return false;
        }
        pBuf += n;
        len -= (size_t)n;
    }
    return true;
}

bool WriteFull(int fd, const char *pBuf, size_t len)
{
    while (len != 0) {
        ssize_t n = write(fd, pBuf, len);
        if (n <= 0) {
            return false;
        }
        pBuf += n;
        len -= (size_t)n;
    }
    return true;
}

// A child process that accepts one connection and runs serve on it.
template <typename Serve>
pid_t ForkServer(int listenFd, Serve serve)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = accept(listenFd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        serve(fd);
        _exit(0);
    }
    return pid;
}

Latency Percentiles(std::vector<double> &micros)
{
    std::sort(micros.begin(), micros.end());
    return Latency{micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

Latency PlainPingPong()
{
    Port port = 0;
    int listenFd = ListenLoopback(&port);
    pid_t pid = ForkServer(listenFd, [](int fd) {
        char buf[kPingPongBytes];
        while (ReadFull(fd, buf, sizeof(buf)) && WriteFull(fd, buf, sizeof(buf))) {
        }
    });
    close(listenFd);
    int fd = ConnectLoopback(port);
    char buf[kPingPongBytes] = {};
    std::vector<double> micros;
    micros.reserve(kPingPongRounds);
    for (int i = 0; i < kPingPongRounds; i++) {
        auto start = Clock::now();
        WriteFull(fd, buf, sizeof(buf));
        ReadFull(fd, buf, sizeof(buf));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    waitpid(pid, nullptr, 0);
    return Percentiles(micros);
}

// Bytes per second of 4 KiB writes that the peer reads and drops.
double PlainStream()
{
    Port port = 0;
    int listenFd = ListenLoopback(&port);
    pid_t pid = ForkServer(listenFd, [](int fd) {
        std::vector<char> buf(1 << 20);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
    });
    close(listenFd);
    int fd = ConnectLoopback(port);
    std::vector<char> chunk(kStreamChunk, 'x');
    UINT64 bytes = 0;
    auto start = Clock::now();
    double seconds = 0;
    while (seconds < kStreamSeconds) {
        for (int i = 0; i < 256; i++) {
            WriteFull(fd, chunk.data(), chunk.size());
        }
        bytes += 256 * kStreamChunk;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    close(fd);
    waitpid(pid, nullptr, 0);
    return (double)bytes / seconds;
}

} // namespace

int main()
{
    Latency plain = PlainPingPong();
    printf("plain TCP ping-pong of %zu bytes: p50 %.1f us, p99 %.1f us\n", kPingPongBytes, plain.p50Micros,
           plain.p99Micros);
    double plainBps = PlainStream();
    printf("plain TCP stream of %zu-byte writes: %.0f MB/s\n", kStreamChunk, plainBps / 1e6);
    printf("messaging round trip, notification stream and 64x8 requests: not measured, the instance has no "
           "connection layer yet\n");
    return 0;
}
