/*
 * Makes loopback TCP sockets and hands out port numbers that nothing is bound to. Listeners bind
 * port 0 and read the kernel's choice back; a connected pair is built on such a listener, which is
 * closed once the connection is accepted. Unused ports are found another way: a lock file named
 * after the port is locked first and the port is then probed with a bind, so processes that share
 * KAV_TEST_TMP do not get the same number. On failure the functions close the descriptors they
 * opened.
 */
#include "support/net_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

namespace {

// A family other than AF_INET6 is filled in as IPv4. The result is the size of the concrete
// address type, as bind and connect expect, not the size of sockaddr_storage.
socklen_t LoopbackSockAddr(int family, uint16_t port, sockaddr_storage *pStorage)
{
    memset(pStorage, 0, sizeof(*pStorage));
    if (family == AF_INET6) {
        auto *pIn6 = reinterpret_cast<sockaddr_in6 *>(pStorage);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_addr = in6addr_loopback;
        pIn6->sin6_port = htons(port);
        return sizeof(*pIn6);
    }
    auto *pIn = reinterpret_cast<sockaddr_in *>(pStorage);
    pIn->sin_family = AF_INET;
    pIn->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pIn->sin_port = htons(port);
    return sizeof(*pIn);
}

// A socket bound to the loopback address with a kernel-picked port.
int BindLoopback(int family, uint16_t *pPort)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd == -1) {
        return -1;
    }
    sockaddr_storage storage;
    // Port 0 lets the kernel choose. getsockname then overwrites storage with the real address,
    // from which the port is taken.
    socklen_t len = LoopbackSockAddr(family, 0, &storage);
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &len) != 0) {
        close(fd);
        return -1;
    }
    *pPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return fd;
}

} // namespace

bool kavTest_LoopbackUsable(int family)
{
    uint16_t port;
    int fd = BindLoopback(family, &port);
    if (fd == -1) {
        return false;
    }
    close(fd);
    return true;
}

int kavTest_ListenLoopback(int family, uint16_t *pPort, int backlog)
{
    int fd = BindLoopback(family, pPort);
    if (fd != -1 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool kavTest_ConnectedPair(int family, int *pClient, int *pServer)
{
    uint16_t port;
    int listener = kavTest_ListenLoopback(family, &port);
    if (listener == -1) {
        return false;
    }
    int client = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage;
    socklen_t len = LoopbackSockAddr(family, port, &storage);
    // A blocking connect completes as soon as the kernel queues the connection in the listener's
    // backlog, so one thread can connect first and accept afterwards without blocking itself.
    bool ok = client != -1 && connect(client, reinterpret_cast<sockaddr *>(&storage), len) == 0;
    int server = ok ? accept(listener, nullptr, nullptr) : -1;
    // Closing the listener does not affect a connection that was already accepted.
    close(listener);
    if (server == -1) {
        if (client != -1) {
            close(client);
        }
        return false;
    }
    *pClient = client;
    *pServer = server;
    return true;
}

namespace {

// Ports handed out lie in [first ephemeral port - span, first ephemeral port).
constexpr unsigned UNUSED_PORT__SPAN = 12288;

unsigned FirstEphemeralPort()
{
    unsigned low = 32768;
    unsigned high = 60999;
    if (FILE *pFile = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A partial match may already have overwritten low, so it is set back to the default.
        if (fscanf(pFile, "%u %u", &low, &high) != 2) {
            low = 32768;
        }
        fclose(pFile);
    }
    return low;
}

// Nothing bound to the port on the family's wildcard address, not even a
// connection in TIME_WAIT: binding without SO_REUSEADDR must succeed.
bool PortFree(int family, uint16_t port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd == -1) {
        return false;
    }
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t len;
    if (family == AF_INET6) {
        auto *pIn6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_addr = in6addr_any;
        pIn6->sin6_port = htons(port);
        len = sizeof(*pIn6);
    } else {
        auto *pIn = reinterpret_cast<sockaddr_in *>(&storage);
        pIn->sin_family = AF_INET;
        pIn->sin_addr.s_addr = htonl(INADDR_ANY);
        pIn->sin_port = htons(port);
        len = sizeof(*pIn);
    }
    // The probe never listens or connects, so closing it leaves the port free for the caller at
    // once.
    const bool bFree = bind(fd, reinterpret_cast<sockaddr *>(&storage), len) == 0;
    close(fd);
    return bFree;
}

} // namespace

uint16_t kavTest_UnusedPort(int family)
{
    // The reservations: a lock file per port, locked for the life of this
    // process (the descriptors are never closed; the kernel drops the locks
    // when the process ends, however it ends).
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    const std::string dir = std::string(KAV_TEST_TMP) + "/ports";
    std::error_code ec;
    // An error is not reported here: without the directory each open below fails and the result is
    // 0.
    std::filesystem::create_directories(dir, ec);

    const unsigned high = FirstEphemeralPort();
    // With a first ephemeral port of 32768, low is 20480 and the ports 20480 to 32767 are tried.
    // With 10000, which is not above 13312, low is 1024.
    const unsigned low = high > 1024 + UNUSED_PORT__SPAN ? high - UNUSED_PORT__SPAN : 1024;
    const unsigned span = high - low;
    std::mt19937 rng(std::random_device{}() ^ (unsigned)getpid());
    const unsigned start = rng() % span;
    for (unsigned i = 0; i < span; i++) {
        // The search starts at a random place and wraps, trying each port at most once: with low
        // 20480, span 12288 and start 12287, i = 0 gives 32767 and i = 1 gives 20480.
        const uint16_t port = (uint16_t)(low + (start + i) % span);
        const int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd == -1) {
            continue;
        }
        // flock belongs to the open file description, so a port this process already holds fails
        // here too, and repeated calls return different ports, whatever the family. The lock comes
        // before the probe so that two processes cannot both find the port free and take it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortFree(family, port)) {
            close(fd);
            continue;
        }
        return port;
    }
    return 0;
}
