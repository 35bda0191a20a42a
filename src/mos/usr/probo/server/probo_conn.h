// The sockets of the debug-query server: the listener, and the byte moves of
// one client's session (a whole request in, a whole reply out). Every call
// moves all its bytes or fails; a partial transfer ends the session.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// Tries of a bind while the port is in use, and the pause between them.
#define PROBO_CONN__BIND_TRIES 20
#define PROBO_CONN__BIND_RETRY_MILLI 100
#define PROBO_CONN__LISTEN_BACKLOG 128
// A client that sends nothing for this long is dropped, so that one idle
// tool does not hold the only server thread.
#define PROBO_CONN__IDLE_TIMEOUT_SEC 10

// A request read from a client: the header's sizes and the body, owned by
// the record until proboConn_ReleaseRequest.
typedef struct _ProboConn_Request {
    UINT8 *pBody;
    UINT32 bodySize;
    UINT32 expectedResponseSize;
} ProboConn_Request;

// A listening socket on the numeric address pAddress (IPv4, or IPv6 taking
// IPv4 too) and port, its address reused. A port in use is tried again
// PROBO_CONN__BIND_TRIES times unless *pbStop turns TRUE. The socket in
// *pFd; MOS_RC__INVALID for an address that is not numeric, MOS_RC__ERROR
// when the socket cannot be made, bound or put to listen.
Mos_RC proboConn_OpenListener(const CHAR_A *pAddress, UINT16 port, const BOOL *pbStop, int *pFd);
// Makes a newly accepted client's socket drop the client after
// PROBO_CONN__IDLE_TIMEOUT_SEC without a byte.
void proboConn_SetIdleTimeout(int fd);
// Reads one request: magic, sizes and body. MOS_RC__INTERFACE_ERROR for a
// wrong magic or a size out of bounds (body 4 to 1 MiB, reply at most
// 64 MiB), MOS_RC__NO_RESOURCES when the body cannot be allocated,
// MOS_RC__NOT_CONN when the socket closed, failed or timed out; nothing is
// owned then.
Mos_RC proboConn_GetNextRequest(int fd, ProboConn_Request *pReq);
void proboConn_ReleaseRequest(ProboConn_Request *pReq);
// Sends len bytes; MOS_RC__NOT_CONN when the socket fails first.
Mos_RC proboConn_Send(int fd, const void *pData, UINT64 len);
// Sends count bytes 0xFF, a block at a time.
Mos_RC proboConn_SendPadding(int fd, UINT64 count);
