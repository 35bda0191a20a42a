// Loopback sockets for tests, made with the plain system calls so that they
// do not lean on the code under test: listeners bound to 127.0.0.1 or ::1
// only, connected pairs, and ports nobody listens on.
#pragma once

#include <cstdint>

// Can a socket of the family (AF_INET or AF_INET6) bind the loopback
// address? Machines without ::1 skip their IPv6 cases.
bool kavTest_LoopbackUsable(int family);

// A listening socket on the family's loopback address with a port the
// kernel picks (*pPort, host order); -1 on failure.
int kavTest_ListenLoopback(int family, uint16_t *pPort, int backlog = 16);

// A blocking connection over the family's loopback address: the client end
// and the accepted end. False on failure.
bool kavTest_ConnectedPair(int family, int *pClient, int *pServer);

// A port on which nothing listens, for a server that binds it later (a kav's
// tgt_port, a peer started by the test) or for a refused connection. It lies
// below the kernel's ephemeral range, so no test's outgoing connection can
// take it meanwhile as its local port, and it stays reserved against the
// other test processes until this process ends.
uint16_t kavTest_UnusedPort(int family);
