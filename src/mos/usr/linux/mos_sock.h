// Sockets: thin wrappers around the TCP socket, option, connect, send and
// receive calls, with the options every socket of the cluster uses.
//
// A socket is an int descriptor; INVALID_SOCKET (-1) is "no socket". 0 is a
// valid socket: a daemon started with standard input closed gets it.
// Failures the network or a peer can cause are return codes; failures that
// only our own code can cause (an option refused, listen, close, fcntl) end
// the process. The runtime blocks SIGPIPE, so a send to a dead peer returns
// an error; a program that does not start the runtime must ignore SIGPIPE.
#pragma once

#include <netinet/tcp.h>
#include <sys/uio.h>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_net_addr.h"

typedef enum NetSocket_DirectionVal : UINT32 {
    NET_SOCKET_DIRECTION_VAL__SEND = 0,
    NET_SOCKET_DIRECTION_VAL__RCV = 1,
    NET_SOCKET_DIRECTION_VAL__LAST = 2,
} NetSocket_DirectionVal;

#define OS_NET__LISTEN_BACKLOG 128
// A port still held by a closing predecessor gets 20 tries 100 ms apart.
#define OS_NET__BIND_ATTEMPTS 20
#define OS_NET__BIND_RETRY_SLEEP_MS 100
// Linux reports twice the buffer size that was set.
#define SOCKET_BUF_ACTUAL_SIZE_FACTOR 2
// Keep-alive probes: the first after 1 s idle, then every 1 s, 5 unanswered
// ones drop the connection.
#define OS_NET__KEEPALIVE_IDLE_SEC 1
#define OS_NET__KEEPALIVE_COUNT 5
#define OS_NET__KEEPALIVE_INTERVAL_SEC 1
// A write that moves nothing this many times in a row means a dead socket.
#define OS_NET__ZERO_WRITES_BEFORE_CLOSED 3

static_assert(sizeof(struct tcp_info) == 104, "the socket query record copies a 104-byte tcp_info");

// The net layer keeps no state: MOS_RC__SUCCESS / nothing.
Mos_RC mosNetLayer_Create(void);
void mosNetLayer_Destroy(void);

// --- Sockets and connections ------------------------------------------------

// A TCP socket of the family into *pSocketFd: MOS_RC__SUCCESS;
// MOS_RC__NOT_SUPPORTED when the kernel has no such family; MOS_RC__ERROR
// otherwise.
Mos_RC osNet_Socket(SOCKET *pSocketFd, NetSocketType sockType);
// Binds the any-address of the family with the port (0: the kernel picks);
// while the port is in use, retries as said above. TRUE when bound.
BOOL osNet_Bind(SOCKET socketFd, Port port, NetSocketType sockType);
// Listens with a backlog of OS_NET__LISTEN_BACKLOG; TRUE.
BOOL osNet_Listen(SOCKET socketFd);
// The accepted socket, or INVALID_SOCKET with errno kept for the caller.
SOCKET osNet_Accept(SOCKET socketFd);
// Connects as the socket's mode says: MOS_RC__SUCCESS when connected,
// MOS_RC__PENDING when a non-blocking connect is under way, MOS_RC__INVALID
// for an address without address or port, MOS_RC__ERROR when refused.
Mos_RC mosNet_Connect(SOCKET socketFd, const NetAddress *pAddr);
// Connects waiting at most millis ms and leaves the socket blocking; with
// millis 0 it is mosNet_Connect in the socket's own mode. TRUE only when
// the connection stands.
BOOL osNet_BlockConnect(SOCKET socketFd, const NetAddress *pAddr, UINT32 millis);
// Shuts the write side; TRUE when done.
BOOL osNet_BlockSending(SOCKET socketFd);
// Shuts both sides (a failure is only traced).
void osNet_Shutdown(SOCKET socketFd);
// Closes a socket the caller owns.
void osNet_Close(SOCKET socketFd);
// Sets (TRUE) or clears O_NONBLOCK.
void osNet_ChangeBlockMode(SOCKET socketFd, BOOL bNonBlocking);

// The peer's / the local address and port of a socket; FALSE when the
// socket has none or it is of another family.
BOOL mosNet_GetPeerAddress(SOCKET socketFd, NetAddress *pAddr);
BOOL mosNet_GetMyAddress(SOCKET socketFd, NetAddress *pAddr);

// --- Host ---------------------------------------------------------------------

// The host name into buf; MOS_RC__ERROR when it does not fit or is unknown.
Mos_RC mosNet_GetHostName(CHAR_A *buf, UINT32 bufSize);
// The first IPv4 address of a host name or dotted text; MOS_RC__ERROR when
// it does not resolve.
Mos_RC osNet_GetHostIPByName(const CHAR_A *pHostName, IPV4 *pIPv4);
// For each of the numIps IPv4 addresses in order, the netmask of the first
// interface that has it is appended to pMasks (room for numIps) and
// counted in *pNumMasksFilled; addresses of no interface add nothing.
// MOS_RC__INVALID for a NULL pointer or a count of 0.
Mos_RC mosNet_GetMaskForAllIPs(const IPV4 *pIps, UINT32 numIps, IPV4 *pMasks, UINT32 *pNumMasksFilled);

// --- Data on a non-blocking socket --------------------------------------------
// *pBytes gets the count moved (0 unless MOS_RC__SUCCESS). MOS_RC__NOT_READY:
// the socket would block; MOS_RC__CLOSED: the connection is dead (a receive
// also when the peer has closed its side).

Mos_RC osNet_Send(SOCKET fd, const void *pData, UINT32 size, UINT32 *pBytes);
Mos_RC osNet_SendV(SOCKET fd, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes);
Mos_RC osNet_Recv(SOCKET fd, void *pData, UINT32 size, UINT32 *pBytes);
Mos_RC osNet_RecvV(SOCKET fd, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes);
// Every byte sent (a full socket is tried again at once): MOS_RC__SUCCESS,
// else MOS_RC__ERROR.
Mos_RC osNet_SendFull(SOCKET fd, const void *pBuffer, UINT32 size);
// Exactly size bytes received: MOS_RC__SUCCESS. MOS_RC__ERROR when the peer
// closes first, a receive fails or would block, and for size 0.
Mos_RC osNet_RcvFull(SOCKET fd, void *pBuffer, UINT32 size);

// --- Options ------------------------------------------------------------------

// The int option set to 1 / the SOL_SOCKET int option set to 0.
void osNet_SetSockOpt(SOCKET fd, int level, int option);
void osNet_ResetSockOpt(SOCKET fd, int option);
// The int value, or -1 when it cannot be read.
int mosNet_GetSockOpt(SOCKET fd, int level, int option);
void osNet_SetSockOpt_ReuseAddr(SOCKET fd);
// Close discards unsent data and resets the connection.
void osNet_SetSockOpt_Linger(SOCKET fd);
void osNet_SetSockOpt_NoDelay(SOCKET fd);
int osNet_GetSockOpt_NoDelay(SOCKET fd);
void osNet_SetSockOpt_SndBuf(SOCKET fd, int bytes);
void osNet_SetSockOpt_RcvBuf(SOCKET fd, int bytes);
// As the kernel reports them (SOCKET_BUF_ACTUAL_SIZE_FACTOR times the set
// size).
int osNet_GetSockOpt_SndBuf(SOCKET fd);
int osNet_GetSockOpt_RcvBuf(SOCKET fd);
// SO_KEEPALIVE with the probe timing above.
void osNet_SetSockOpt_KeepAlive(SOCKET fd);
void osNet_SetSockOpt_QuickAck(SOCKET fd, int value);
// An IPv6 socket also serves IPv4 peers, as IPv4-mapped addresses.
void osNet_SetSockOpt_NoIpv6Only(SOCKET fd);
// Nothing to do on Linux.
void osNet_SetSockOpt_LoopbackFastPath(SOCKET fd);
// TCP_INFO of the socket; MOS_RC__ERROR when it cannot be read.
Mos_RC osNet_GetSocket_Info(SOCKET fd, struct tcp_info *pTcpInfo);
