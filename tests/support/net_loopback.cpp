#include "support/net_loopback.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    bool ok = client != -1 && connect(client, reinterpret_cast<sockaddr *>(&storage), len) == 0;
    int server = ok ? accept(listener, nullptr, nullptr) : -1;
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

uint16_t kavTest_UnusedPort(int family)
{
    uint16_t port = 0;
    int fd = BindLoopback(family, &port);
    if (fd != -1) {
        close(fd);
    }
    return port;
}
