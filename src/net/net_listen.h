// The listener of a messaging instance: one dual-stack IPv6 socket (IPv4
// peers appear as IPv4-mapped addresses), or an IPv4 socket on a host
// without IPv6, and an accept task on the work group that hands every
// accepted descriptor on. Stopping unregisters the socket, ends the accept
// task and closes the descriptor, so that a later start opens the port
// again and reuses the records.
#pragma once

#include "mos_types.h"
#include "net/net_mit.h"
#include "net/net_socket.h"
#include "usr/mos_net_addr.h"

struct _NetListen;
// Takes an accepted descriptor; it owns it from then on.
typedef void (*PNetListen_NewSocketCK)(struct _NetListen *pListen, SOCKET socket, void *pCtx);

// Accepts taken in a row before the accept task lets other tasks of its
// worker run (one fewer before the first yield).
#define NET_LISTEN__ACCEPTS_PER_YIELD 10

typedef struct _NetListen {
    NetMit mit;              // the accept task
    NetSocket listenSocket;
    PNet pNet;
    PNetListen_NewSocketCK pNewSocketCK; // the path layer's; NULL: accepted descriptors are closed
    void *pNewSocketCtx;
    UINT32 acceptsInBatch;
    BOOL bStarted;
} NetListen, *PNetListen;

// Zeroes the listener and stores the instance.
void netListen_Init(PNetListen pListen, PNet pNet);
// Who takes the accepted descriptors (set before the start).
void netListen_SetNewSocketHandler(PNetListen pListen, PNetListen_NewSocketCK pFunc, void *pCtx);
// Opens the listening socket on port (0: the kernel picks), reusing the
// address so that connections accepted by an earlier listener on the port do
// not keep it from binding, and starts the accept task: MOS_RC__SUCCESS, or
// the error of the last family tried (MOS_RC__ERROR when the port is taken)
// with the listener not started.
Mos_RC netListen_Start(PNetListen pListen, Port port);
// Stops accepting: the socket leaves the poll thread, the accept task ends
// and the descriptor is closed. Waits for the task, blocking the calling OS
// thread for as long as that takes, so it is never called from a worker of
// the instance's work group (the task may need that worker to end). Nothing
// when not started.
void netListen_Stop(PNetListen pListen);
// The port the listener is bound to (the kernel's choice for port 0), 0 when
// not listening.
Port netListen_GetPort(PNetListen pListen);
// Hands an accepted descriptor to the handler.
void netListen_NewSocketAccepted(PNetListen pListen, SOCKET socket);
