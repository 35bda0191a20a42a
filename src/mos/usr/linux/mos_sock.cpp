/*
 * Wraps the Linux calls for TCP sockets and turns their errno values into Mos_RC codes or BOOL. A
 * server goes through osNet_Socket, osNet_Bind, osNet_Listen and osNet_Accept; a client follows
 * osNet_Socket with mosNet_Connect or the time-limited osNet_BlockConnect. Single reads and writes
 * share osNet_IoResult, which separates "nothing possible now" from "connection over", and the
 * Full variants loop over them until the whole buffer has moved. Option setters assert or panic
 * when the kernel refuses, whereas the getters report failure to the caller. No state is kept
 * between calls beyond the socket itself.
 */
#include "usr/linux/mos_sock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_utils.h"

#define OS_NET__HOSTENT_BUF_SIZE 1024
#define OS_NET__HOSTENT_BIG_BUF_SIZE 2048

Mos_RC mosNetLayer_Create(void)
{
    return MOS_RC__SUCCESS;
}

void mosNetLayer_Destroy(void) {}

// --- Sockets and connections ------------------------------------------------

Mos_RC osNet_Socket(SOCKET *pSocketFd, NetSocketType sockType)
{
    int family = netAddress_SocketTypeToAddressFamily(sockType);
    SOCKET fd = socket(family, SOCK_STREAM, 0);
    if (fd != INVALID_SOCKET) {
        *pSocketFd = fd;
        return MOS_RC__SUCCESS;
    }
    int err = errno;
    *pSocketFd = INVALID_SOCKET;
    // The system lacks the address family or protocol, for example with IPv6 switched off. The
    // separate code lets a caller tell this from a failure such as running out of descriptors.
    if (err == EAFNOSUPPORT || err == EPROTONOSUPPORT) {
        MOS_WARNING(MOS_COMP_NET, "Socket type %u is not supported (errno 0x%x)", (UINT32)sockType, err);
        return MOS_RC__NOT_SUPPORTED;
    }
    MOS_ERROR(MOS_COMP_NET, "Failed to create a socket with errno(0x%x)", err);
    return MOS_RC__ERROR;
}

// Binds to the wildcard address of the socket's family. Only EADDRINUSE is worth waiting for,
// since another socket may give the port up; other errors end the loop at once.
BOOL osNet_Bind(SOCKET socketFd, Port port, NetSocketType sockType)
{
    NetAddress anyAddr;
    Mos_RC rc = netAddress_BuildAnyAddr(&anyAddr, netAddress_SocketTypeToAddressType(sockType), port);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    struct sockaddr_storage storage;
    socklen_t len;
    rc = NetAddress_ToSockAddr(&anyAddr, &storage, &len, FALSE);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);

    for (UINT32 attempt = 1; attempt <= OS_NET__BIND_ATTEMPTS; attempt++) {
        if (bind(socketFd, reinterpret_cast<struct sockaddr *>(&storage), len) == 0) {
            return TRUE;
        }
        if (errno != EADDRINUSE) {
            MOS_WARNING(MOS_COMP_NET, "Bind error %u", (UINT32)errno);
            return FALSE;
        }
        // No sleep after the last attempt, so n attempts cost at most n - 1 pauses.
        if (attempt < OS_NET__BIND_ATTEMPTS) {
            mos_NanoSleep((UINT64)OS_NET__BIND_RETRY_SLEEP_MS * 1000000ULL);
        }
    }
    MOS_WARNING(MOS_COMP_NET, "Binding port %u failed, loop ended", (UINT32)port);
    return FALSE;
}

// A refused listen trips the assertion, so FALSE is never returned.
BOOL osNet_Listen(SOCKET socketFd)
{
    int ret = listen(socketFd, OS_NET__LISTEN_BACKLOG);
    MOS_ASSERT(ret == 0);
    return TRUE;
}

// The peer's address is not collected here; mosNet_GetPeerAddress gets it from the accepted
// socket. On failure the result is -1 with errno set.
SOCKET osNet_Accept(SOCKET socketFd)
{
    return accept(socketFd, nullptr, nullptr);
}

Mos_RC mosNet_Connect(SOCKET socketFd, const NetAddress *pAddr)
{
    MOS_ASSERT(pAddr->type == NET_ADDRESS_TYPE__IPV4 || pAddr->type == NET_ADDRESS_TYPE__IPV6);
    struct sockaddr_storage storage;
    socklen_t len;
    Mos_RC rc = NetAddress_ToSockAddr(pAddr, &storage, &len, TRUE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Failed to build the socket address socket %d rc %u", socketFd,
                  (UINT32)rc);
        return rc;
    }
    if (connect(socketFd, reinterpret_cast<struct sockaddr *>(&storage), len) == 0) {
        return MOS_RC__SUCCESS;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer: the handshake goes on in the
    // kernel, and its outcome shows later through poll and SO_ERROR, as in osNet_WaitConnected.
    if (errno == EAGAIN || errno == EINPROGRESS) {
        return MOS_RC__PENDING;
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Socket connecting error %d %d", socketFd, errno);
    return MOS_RC__ERROR;
}

// Waits for a connect under way; TRUE only when it completed without error.
// Writability alone also follows a failed connect, so the socket's pending
// error decides.
static BOOL osNet_WaitConnected(SOCKET socketFd, UINT32 millis)
{
    struct pollfd pfd;
    pfd.fd = socketFd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int ready = poll(&pfd, 1, (int)millis);
    MOS_ASSERT(ready >= 0);
    // The comparison is exact on purpose: a refused connect typically reports POLLOUT together
    // with POLLERR and POLLHUP, and that must not pass. A time-out gives ready == 0 and ends here
    // as well.
    if (ready != 1 || pfd.fd != socketFd || pfd.revents != POLLOUT) {
        return FALSE;
    }
    return mosNet_GetSockOpt(socketFd, SOL_SOCKET, SO_ERROR) == 0 ? TRUE : FALSE;
}

// With millis 0 the connect runs in whatever mode the socket has, and a pending connect counts as
// failure. Otherwise the socket is made non-blocking so that poll can bound the wait.
BOOL osNet_BlockConnect(SOCKET socketFd, const NetAddress *pAddr, UINT32 millis)
{
    if (millis == 0) {
        return mosNet_Connect(socketFd, pAddr) == MOS_RC__SUCCESS ? TRUE : FALSE;
    }
    osNet_ChangeBlockMode(socketFd, TRUE);
    BOOL bConnected;
    switch (mosNet_Connect(socketFd, pAddr)) {
    case MOS_RC__SUCCESS:
        bConnected = TRUE;
        break;
    case MOS_RC__PENDING:
        bConnected = osNet_WaitConnected(socketFd, millis);
        break;
    default:
        bConnected = FALSE;
        break;
    }
    // Runs on every outcome, so the socket ends up blocking even if it was non-blocking before the
    // call. After a time-out the kernel may still be connecting it.
    osNet_ChangeBlockMode(socketFd, FALSE);
    return bConnected;
}

// Closes only the sending half: the peer reads end of stream after the data already queued, while
// this side can go on receiving.
BOOL osNet_BlockSending(SOCKET socketFd)
{
    return shutdown(socketFd, SHUT_WR) == 0 ? TRUE : FALSE;
}

// Ends both directions but keeps the descriptor, so osNet_Close is still needed. Failure is only
// traced, because a connection that is already gone gives ENOTCONN.
void osNet_Shutdown(SOCKET socketFd)
{
    if (shutdown(socketFd, SHUT_RDWR) != 0) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "shutdown failed for socket %d with err %u", socketFd, (UINT32)errno);
    }
}

void osNet_Close(SOCKET socketFd)
{
    MOS_ASSERT(socketFd != INVALID_SOCKET);
    int ret = close(socketFd);
    MOS_ASSERT(ret == 0);
}

void osNet_ChangeBlockMode(SOCKET socketFd, BOOL bNonBlocking)
{
    int flags = fcntl(socketFd, F_GETFL);
    MOS_ASSERT(flags != -1);
    // Changes the one bit and keeps the other status flags, since F_SETFL replaces the whole set.
    flags = bNonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    int ret = fcntl(socketFd, F_SETFL, flags);
    MOS_ASSERT(ret == 0);
    int readBack = fcntl(socketFd, F_GETFL);
    MOS_ASSERT(readBack == flags);
}

// Common signature of getpeername and getsockname, which lets one routine serve both ends of a
// connection.
typedef int (*POsNet_GetNameFunc)(int fd, struct sockaddr *pAddr, socklen_t *pLen);

// pWhich ("peer" or "local") names the address in the failure lines.
static BOOL mosNet_GetSocketAddress(SOCKET socketFd, NetAddress *pAddr, POsNet_GetNameFunc pGetName,
                                    const CHAR_A *pWhich)
{
    MOS_ASSERT(pAddr != nullptr && socketFd != INVALID_SOCKET);
    struct sockaddr_in6 storage; // room for either family
    socklen_t len = sizeof(storage);
    memset(&storage, 0, sizeof(storage));
    if (pGetName(socketFd, reinterpret_cast<struct sockaddr *>(&storage), &len) != 0) {
        MOS_WARNING(MOS_COMP_NET, "Failed to retrieve socket %s address for socket %u with Errno %d", pWhich,
                    (UINT32)socketFd, errno);
        return FALSE;
    }
    if (!mosNet_GetAddressFromSockaddr(reinterpret_cast<struct sockaddr *>(&storage), pAddr)) {
        MOS_ERROR(MOS_COMP_NET, "Failed to retrieve socket %s address for socket %u", pWhich, (UINT32)socketFd);
        return FALSE;
    }
    return TRUE;
}

BOOL mosNet_GetPeerAddress(SOCKET socketFd, NetAddress *pAddr)
{
    return mosNet_GetSocketAddress(socketFd, pAddr, getpeername, "peer");
}

BOOL mosNet_GetMyAddress(SOCKET socketFd, NetAddress *pAddr)
{
    return mosNet_GetSocketAddress(socketFd, pAddr, getsockname, "local");
}

// --- Host ---------------------------------------------------------------------

Mos_RC mosNet_GetHostName(CHAR_A *buf, UINT32 bufSize)
{
    // With glibc a name that does not fit buf together with its terminating zero fails instead of
    // being cut.
    return gethostname(buf, bufSize) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

// One lookup into a work buffer of bufSize bytes: the library's result,
// and *pbFound when it named an IPv4 address.
static int osNet_LookupHost(const CHAR_A *pHostName, IPV4 *pIPv4, size_t bufSize, int *pHErrno, BOOL *pbFound)
{
    char buf[OS_NET__HOSTENT_BIG_BUF_SIZE];
    // bufSize may be less than the array but never more, since gethostbyname_r trusts it as the
    // room it can write to.
    MOS_ASSERT(bufSize <= sizeof(buf));
    struct hostent hostEnt;
    struct hostent *pResult = nullptr;
    int ret = gethostbyname_r(pHostName, &hostEnt, buf, bufSize, &pResult, pHErrno);
    *pbFound = (ret == 0 && pResult != nullptr && pResult->h_addrtype == AF_INET &&
                pResult->h_addr_list[0] != nullptr)
                   ? TRUE
                   : FALSE;
    if (*pbFound) {
        // The address list points into buf, which ends with this function, so the address is
        // copied out now. It stays in network byte order.
        memcpy(pIPv4, pResult->h_addr_list[0], sizeof(*pIPv4));
    }
    return ret;
}

Mos_RC osNet_GetHostIPByName(const CHAR_A *pHostName, IPV4 *pIPv4)
{
    // A numeric address is taken as it is, without asking the resolver.
    if (mosIpFromStr(pHostName, pIPv4) == MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    int hErrno = 0;
    BOOL bFound;
    int ret = osNet_LookupHost(pHostName, pIPv4, OS_NET__HOSTENT_BUF_SIZE, &hErrno, &bFound);
    // ERANGE means the work buffer was too small for the host's names and addresses, so the lookup
    // is repeated once with 2048 bytes instead of 1024. A second ERANGE leaves bFound FALSE and
    // counts as failure.
    if (ret == ERANGE) {
        ret = osNet_LookupHost(pHostName, pIPv4, OS_NET__HOSTENT_BIG_BUF_SIZE, &hErrno, &bFound);
    }
    if (!bFound) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "gethostbyname_r failed (host=%s rc=%d error=%d)", pHostName, ret,
                  hErrno);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// The netmask of the first interface whose IPv4 address is ip.
static BOOL mosNet_FindMask(const struct ifaddrs *pIfList, IPV4 ip, IPV4 *pMask)
{
    for (const struct ifaddrs *pIf = pIfList; pIf != nullptr; pIf = pIf->ifa_next) {
        // Interfaces can be listed without an address, and the same interface appears again for
        // other families; the sockaddr_in casts below hold only for AF_INET.
        if (pIf->ifa_addr == nullptr || pIf->ifa_addr->sa_family != AF_INET || pIf->ifa_netmask == nullptr) {
            continue;
        }
        if (reinterpret_cast<const struct sockaddr_in *>(pIf->ifa_addr)->sin_addr.s_addr == ip) {
            *pMask = reinterpret_cast<const struct sockaddr_in *>(pIf->ifa_netmask)->sin_addr.s_addr;
            return TRUE;
        }
    }
    return FALSE;
}

// Masks are packed without gaps: an address that no interface carries is skipped. With three
// addresses of which the second is unknown, the masks of the first and third land in pMasks[0] and
// pMasks[1] and the count is 2, so an index into pMasks need not match pIps.
Mos_RC mosNet_GetMaskForAllIPs(const IPV4 *pIps, UINT32 numIps, IPV4 *pMasks, UINT32 *pNumMasksFilled)
{
    if (pIps == nullptr || pMasks == nullptr || pNumMasksFilled == nullptr || numIps == 0) {
        return MOS_RC__INVALID;
    }
    *pNumMasksFilled = 0;
    struct ifaddrs *pIfList = nullptr;
    if (getifaddrs(&pIfList) != 0) {
        return MOS_RC__ERROR;
    }
    for (UINT32 i = 0; i < numIps; i++) {
        if (mosNet_FindMask(pIfList, pIps[i], &pMasks[*pNumMasksFilled])) {
            (*pNumMasksFilled)++;
        }
    }
    freeifaddrs(pIfList);
    return MOS_RC__SUCCESS;
}

// --- Data on a non-blocking socket --------------------------------------------

// The result of one read or write on fd that moved `moved` bytes (-1:
// errno; 0: the peer's end for a read).
static Mos_RC osNet_IoResult(SOCKET fd, ssize_t moved, UINT32 *pBytes)
{
    if (moved > 0) {
        *pBytes = (UINT32)moved;
        return MOS_RC__SUCCESS;
    }
    if (moved == 0) {
        return MOS_RC__CLOSED;
    }
    // errno still belongs to the read or write because nothing is called in between; keep it that
    // way.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return MOS_RC__NOT_READY;
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "declaring socket %u as closed due to Err %d", (UINT32)fd, errno);
    return MOS_RC__CLOSED;
}

// A write that moves nothing is tried again a few times before the socket
// counts as dead. pWrite performs one write and returns its count.
template <typename WriteFunc>
static Mos_RC osNet_WriteRetryingZero(SOCKET fd, UINT32 *pBytes, WriteFunc pWrite)
{
    *pBytes = 0;
    for (UINT32 zeroWrites = 0; zeroWrites < OS_NET__ZERO_WRITES_BEFORE_CLOSED; zeroWrites++) {
        ssize_t moved = pWrite();
        if (moved != 0) {
            return osNet_IoResult(fd, moved, pBytes);
        }
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Zero bytes in write to socket %u, closing", (UINT32)fd);
    return MOS_RC__CLOSED;
}

// One write, which may take only part of the data; *pBytes tells how much. Size 0 moves nothing on
// each try and therefore ends as MOS_RC__CLOSED.
Mos_RC osNet_Send(SOCKET fd, const void *pData, UINT32 size, UINT32 *pBytes)
{
    return osNet_WriteRetryingZero(fd, pBytes, [&] { return write(fd, pData, size); });
}

// numVecs must not exceed IOV_MAX (1024 on Linux): writev then fails with EINVAL, which
// osNet_IoResult reports as MOS_RC__CLOSED.
Mos_RC osNet_SendV(SOCKET fd, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes)
{
    return osNet_WriteRetryingZero(fd, pBytes, [&] { return writev(fd, pVec, (int)numVecs); });
}

Mos_RC osNet_Recv(SOCKET fd, void *pData, UINT32 size, UINT32 *pBytes)
{
    *pBytes = 0;
    return osNet_IoResult(fd, read(fd, pData, size), pBytes);
}

Mos_RC osNet_RecvV(SOCKET fd, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes)
{
    *pBytes = 0;
    return osNet_IoResult(fd, readv(fd, pVec, (int)numVecs), pBytes);
}

Mos_RC osNet_SendFull(SOCKET fd, const void *pBuffer, UINT32 size)
{
    const UINT8 *pNext = static_cast<const UINT8 *>(pBuffer);
    UINT32 left = size;
    while (left > 0) {
        UINT32 sent = 0;
        Mos_RC rc = osNet_Send(fd, pNext, left, &sent);
        // A full send buffer is retried at once without sleeping, so on a non-blocking socket the
        // thread stays busy until the peer takes data.
        if (rc == MOS_RC__NOT_READY) {
            continue;
        }
        if (rc != MOS_RC__SUCCESS) {
            return MOS_RC__ERROR;
        }
        // Continues behind a partial write: of 10 bytes with 4 sent, the next round starts at
        // offset 4 with 6 left.
        pNext += sent;
        left -= sent;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC osNet_RcvFull(SOCKET fd, void *pBuffer, UINT32 size)
{
    UINT8 *pNext = static_cast<UINT8 *>(pBuffer);
    UINT32 left = size;
    // At least one receive, so that size 0 reports the peer's end like a
    // receive of nothing does.
    do {
        UINT32 received = 0;
        // Unlike osNet_SendFull, this gives up on MOS_RC__NOT_READY too, so a non-blocking socket
        // fails whenever the data has not all arrived. The bytes received before a failure are in
        // pBuffer, but their number is not reported.
        if (osNet_Recv(fd, pNext, left, &received) != MOS_RC__SUCCESS) {
            return MOS_RC__ERROR;
        }
        pNext += received;
        left -= received;
    } while (left > 0);
    return MOS_RC__SUCCESS;
}

// --- Options ------------------------------------------------------------------

static void osNet_SetIntOpt(SOCKET fd, int level, int option, int value)
{
    int ret = setsockopt(fd, level, option, &value, sizeof(value));
    MOS_ASSERT(ret == 0);
}

void osNet_SetSockOpt(SOCKET fd, int level, int option)
{
    osNet_SetIntOpt(fd, level, option, 1);
}

void osNet_ResetSockOpt(SOCKET fd, int option)
{
    osNet_SetIntOpt(fd, SOL_SOCKET, option, 0);
}

// Returns -1 when the option cannot be read, which osNet_WaitConnected, expecting 0, takes as a
// failed connect.
int mosNet_GetSockOpt(SOCKET fd, int level, int option)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, option, &value, &len) != 0) {
        return -1;
    }
    return value;
}

void osNet_SetSockOpt_ReuseAddr(SOCKET fd)
{
    osNet_SetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR);
}

void osNet_SetSockOpt_Linger(SOCKET fd)
{
    struct linger lingerVal;
    lingerVal.l_onoff = 1;
    // Linger switched on with zero seconds makes close drop unsent data and reset the connection,
    // so the socket does not pass through TIME_WAIT.
    lingerVal.l_linger = 0;
    int ret = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerVal, sizeof(lingerVal));
    MOS_ASSERT(ret == 0);
}

void osNet_SetSockOpt_NoDelay(SOCKET fd)
{
    osNet_SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY);
}

int osNet_GetSockOpt_NoDelay(SOCKET fd)
{
    return mosNet_GetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY);
}

// A buffer size the kernel refuses is traced before the process ends.
static void osNet_SetBufSize(SOCKET fd, int option, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0) {
        MOS_ERROR(MOS_COMP_NET, "Failed socket %u with err %d", (UINT32)fd, errno);
        MOS_PANIC("buffer size refused");
    }
}

void osNet_SetSockOpt_SndBuf(SOCKET fd, int bytes)
{
    osNet_SetBufSize(fd, SO_SNDBUF, bytes);
}

void osNet_SetSockOpt_RcvBuf(SOCKET fd, int bytes)
{
    osNet_SetBufSize(fd, SO_RCVBUF, bytes);
}

// Linux doubles the size it is given to cover its own bookkeeping, so this reads back more than
// was set: 65536 comes back as 131072 if the system limit allows it. Do not compare the two for
// equality.
int osNet_GetSockOpt_SndBuf(SOCKET fd)
{
    return mosNet_GetSockOpt(fd, SOL_SOCKET, SO_SNDBUF);
}

int osNet_GetSockOpt_RcvBuf(SOCKET fd)
{
    return mosNet_GetSockOpt(fd, SOL_SOCKET, SO_RCVBUF);
}

// A silent peer is given up after about the idle time plus count times interval, in seconds. The
// three TCP values replace the system-wide defaults for this socket only.
void osNet_SetSockOpt_KeepAlive(SOCKET fd)
{
    osNet_SetSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE);
    osNet_SetIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, OS_NET__KEEPALIVE_IDLE_SEC);
    osNet_SetIntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, OS_NET__KEEPALIVE_COUNT);
    osNet_SetIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, OS_NET__KEEPALIVE_INTERVAL_SEC);
}

// The setting is not permanent: the kernel may leave quick-ack mode by itself, so a caller that
// relies on it has to set it again.
void osNet_SetSockOpt_QuickAck(SOCKET fd, int value)
{
    osNet_SetIntOpt(fd, IPPROTO_TCP, TCP_QUICKACK, value);
}

// Lets an IPv6 socket serve IPv4 peers too, which then appear as mapped addresses
// (::ffff:a.b.c.d). Call it before osNet_Bind, because Linux refuses the change on a bound socket
// and the assertion would fire.
void osNet_SetSockOpt_NoIpv6Only(SOCKET fd)
{
    osNet_SetIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

void osNet_SetSockOpt_LoopbackFastPath(SOCKET) {}

Mos_RC osNet_GetSocket_Info(SOCKET fd, struct tcp_info *pTcpInfo)
{
    socklen_t len = sizeof(*pTcpInfo);
    // A kernel with a shorter tcp_info fills only the front part and still succeeds; the fields it
    // does not know then read as zero.
    memset(pTcpInfo, 0, sizeof(*pTcpInfo));
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, pTcpInfo, &len) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}
