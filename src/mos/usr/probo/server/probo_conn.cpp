/*
 * Opens the server's listening socket and moves whole messages over one client's connection. A
 * numeric address becomes a socket address, then a socket that is bound with retries and put to
 * listen. On an accepted client, the receive time-out is meant to be set first; then requests are
 * read in order of magic, sizes and body, and replies go out through one send loop that padding
 * shares. The receive and send loops hide partial transfers and interrupted calls. The one thing
 * the functions share is a constant block of padding bytes.
 */
#include "usr/probo/server/probo_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "probo/probo_exports.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Padding goes out in blocks of this size: a few system calls per megabyte
// instead of one per byte.
#define PROBO_CONN__PAD_BLOCK_SIZE 65536

// The socket address of a numeric IPv4 or IPv6 address; FALSE when pAddress
// is neither.
static BOOL proboConn_ParseAddress(const CHAR_A *pAddress, UINT16 port, struct sockaddr_storage *pAddr,
                                   socklen_t *pLen)
{
    // Clearing the whole storage leaves the fields not set below, such as the IPv6 scope and flow
    // label, at zero.
    memset(pAddr, 0, sizeof(*pAddr));
    struct sockaddr_in *pIn4 = (struct sockaddr_in *)pAddr;
    if (inet_pton(AF_INET, pAddress, &pIn4->sin_addr) == 1) {
        pIn4->sin_family = AF_INET;
        pIn4->sin_port = htons(port);
        *pLen = sizeof(*pIn4);
        return TRUE;
    }
    struct sockaddr_in6 *pIn6 = (struct sockaddr_in6 *)pAddr;
    if (inet_pton(AF_INET6, pAddress, &pIn6->sin6_addr) == 1) {
        pIn6->sin6_family = AF_INET6;
        pIn6->sin6_port = htons(port);
        *pLen = sizeof(*pIn6);
        return TRUE;
    }
    return FALSE;
}

// A host without IPv6 still serves the IPv4 half of the dual-stack any-address.
static void proboConn_FallBackToIpv4Any(struct sockaddr_storage *pAddr, socklen_t *pLen)
{
    // Read before the memset wipes it. The port is already in network byte order, so it is copied
    // without htons.
    const UINT16 port = ((struct sockaddr_in6 *)pAddr)->sin6_port;
    memset(pAddr, 0, sizeof(*pAddr));
    struct sockaddr_in *pIn4 = (struct sockaddr_in *)pAddr;
    pIn4->sin_family = AF_INET;
    pIn4->sin_port = port;
    pIn4->sin_addr.s_addr = htonl(INADDR_ANY);
    *pLen = sizeof(*pIn4);
}

// May rewrite *pAddr and *pLen to IPv4, so the caller has to bind with the values as they stand
// after this call.
static int proboConn_Socket(struct sockaddr_storage *pAddr, socklen_t *pLen)
{
    int fd = socket(pAddr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Falls back only for the address "::". A specific IPv6 address has no IPv4 counterpart, so
    // there the failure stands.
    if (fd < 0 && pAddr->ss_family == AF_INET6 && errno == EAFNOSUPPORT &&
        IN6_IS_ADDR_UNSPECIFIED(&((struct sockaddr_in6 *)pAddr)->sin6_addr)) {
        proboConn_FallBackToIpv4Any(pAddr, pLen);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        return -1;
    }
    // Both options must be set before bind to have effect. Address reuse lets a restarted server
    // bind while old connections are still in TIME_WAIT.
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // With IPV6_V6ONLY off, an IPv6 listener on "::" also accepts IPv4 clients.
    if (pAddr->ss_family == AF_INET6) {
        const int off = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    return fd;
}

Mos_RC proboConn_OpenListener(const CHAR_A *pAddress, UINT16 port, const BOOL *pbStop, int *pFd)
{
    *pFd = -1;
    struct sockaddr_storage addr;
    socklen_t addrLen = 0;
    if (!proboConn_ParseAddress(pAddress, port, &addr, &addrLen)) {
        MOS_WARNING(MOS_COMP_MOS, "probo server address \"%s\" is not a numeric IPv4 or IPv6 address", pAddress);
        return MOS_RC__INVALID;
    }
    const int fd = proboConn_Socket(&addr, &addrLen);
    if (fd < 0) {
        return MOS_RC__ERROR;
    }
    // Stays -1 when *pbStop is already TRUE before the first try, so the test after the loop
    // closes the socket and reports an error.
    int ret = -1;
    // 20 tries with a pause of 100 ms hold the caller for about 2 seconds at most; the stop flag
    // is looked at before each try.
    for (UINT32 attempt = 0; attempt < PROBO_CONN__BIND_TRIES && !__atomic_load_n(pbStop, __ATOMIC_RELAXED); attempt++) {
        ret = bind(fd, (struct sockaddr *)&addr, addrLen);
        // Waiting helps only when the port is in use; other bind errors end the loop at once.
        if (ret == 0 || errno != EADDRINUSE) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PROBO_CONN__BIND_RETRY_MILLI));
    }
    if (ret != 0 || listen(fd, PROBO_CONN__LISTEN_BACKLOG) != 0) {
        close(fd);
        return MOS_RC__ERROR;
    }
    *pFd = fd;
    return MOS_RC__SUCCESS;
}

void proboConn_SetIdleTimeout(int fd)
{
    // When the time runs out, recv fails with EAGAIN, which proboConn_Recv reports as
    // MOS_RC__NOT_CONN. The limit applies to each recv call, not to a whole request.
    struct timeval tv = {PROBO_CONN__IDLE_TIMEOUT_SEC, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Exactly len bytes; a closed socket, an error or the idle time-out fail.
static Mos_RC proboConn_Recv(int fd, void *pData, UINT32 len)
{
    UINT8 *p = (UINT8 *)pData;
    while (len > 0) {
        const ssize_t got = recv(fd, p, len, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means that the peer closed its side; a request cut short this way cannot be completed.
        if (got <= 0) {
            return MOS_RC__NOT_CONN;
        }
        p += got;
        len -= (UINT32)got;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC proboConn_Send(int fd, const void *pData, UINT64 len)
{
    const UINT8 *p = (const UINT8 *)pData;
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process.
        const ssize_t sent = send(fd, p, len, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return MOS_RC__NOT_CONN;
        }
        p += sent;
        len -= (UINT64)sent;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC proboConn_SendPadding(int fd, UINT64 count)
{
    static UINT8 padBlock_S[PROBO_CONN__PAD_BLOCK_SIZE];
    // The initializer of a function-local static runs once, even with several threads, so the
    // block is filled before its first use and only read afterwards.
    static const BOOL bFilled_S = (memset(padBlock_S, PROBO_EXPORTS__PAD_BYTE, sizeof(padBlock_S)), TRUE);
    (void)bFilled_S;
    while (count > 0) {
        // A count of 150000 goes out as 65536, 65536 and 18928 bytes; a count of 0 sends nothing.
        const UINT64 len = count < sizeof(padBlock_S) ? count : sizeof(padBlock_S);
        const Mos_RC rc = proboConn_Send(fd, padBlock_S, len);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        count -= len;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC proboConn_GetNextRequest(int fd, ProboConn_Request *pReq)
{
    // Cleared first, so that after a failure the record holds no body and releasing it does
    // nothing harmful.
    memset(pReq, 0, sizeof(*pReq));
    ProboExports_MsgHeader header;
    // The magic alone first: a stranger's bytes are refused before their
    // sizes are waited for.
    Mos_RC rc = proboConn_Recv(fd, &header.magic, sizeof(header.magic));
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (header.magic != PROBO_EXPORTS__MESSAGE_MAGIC) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Reads the rest of the header in one go, starting at bodySize; this relies on bodySize
    // directly following the magic in the structure.
    rc = proboConn_Recv(fd, &header.bodySize, sizeof(header) - sizeof(header.magic));
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // The sizes come from the client, so they are bounded before one of them decides an
    // allocation.
    if (header.bodySize < PROBO_EXPORTS__MESSAGE_MIN_SIZE || header.bodySize > PROBO_EXPORTS__MESSAGE_MAX_SIZE ||
        header.expectedResponseSize > PROBO_EXPORTS__RESPONSE_MAX_SIZE) {
        return MOS_RC__INTERFACE_ERROR;
    }
    UINT8 *pBody = (UINT8 *)mos_MemCalloc(header.bodySize, MOS_MAX_MALLOC_SIZE, __func__, TRUE);
    if (pBody == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    rc = proboConn_Recv(fd, pBody, header.bodySize);
    if (rc != MOS_RC__SUCCESS) {
        mos_MemFree(pBody);
        return rc;
    }
    // Ownership of the body passes to the record here, after its last byte has arrived.
    pReq->pBody = pBody;
    pReq->bodySize = header.bodySize;
    pReq->expectedResponseSize = header.expectedResponseSize;
    return MOS_RC__SUCCESS;
}

void proboConn_ReleaseRequest(ProboConn_Request *pReq)
{
    if (pReq->pBody != nullptr) {
        mos_MemFree(pReq->pBody);
    }
    // Forgetting the pointer makes a second release harmless.
    memset(pReq, 0, sizeof(*pReq));
}
