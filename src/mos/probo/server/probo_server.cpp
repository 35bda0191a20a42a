/*
 * Runs one background thread that opens a TCP listener, accepts a client, serves its requests
 * until the session ends and then accepts the next. A request goes from the connection layer to
 * the request handler, which builds its reply in memory; the reply is then sent and released
 * before the next request is read. All state lives in one static record, and a mutex guards its
 * two socket slots and the stop flag, so that the thread and Destroy agree on which descriptors
 * may still be shut down. Init fills the record before the thread exists, and Destroy joins the
 * thread before Init may run again.
 */
#include "probo/server/probo_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mos_assert.h"
#include "probo/server/probo_req.h"
#include "usr/mos_trace.h"
#include "usr/probo/server/probo_conn.h"

// Static storage starts as all zeros, so a Destroy without an earlier Init finds bThrdStarted
// FALSE and returns. The socket slots are zero at that point too, which is a valid descriptor
// number; Init therefore has to set them to -1 before a thread can use them.
static Probo_Server proboServer_G;
// Held just for changes to a socket slot or the stop flag and for the shutdown calls in Destroy.
// It is not held across accept or while a client is served, so Destroy gets it quickly even when
// the thread is blocked on a socket.
static pthread_mutex_t proboServerFdLock_G = PTHREAD_MUTEX_INITIALIZER;

// Publishes fd in *pSlot unless Destroy has begun; FALSE then, and the
// caller closes fd itself.
static BOOL proboServer_Publish(int *pSlot, int fd)
{
    // The test of bStop and the store into the slot have to be one step. If Destroy gets the lock
    // first, the flag is seen here and fd stays unpublished; if this call gets it first, Destroy
    // finds fd in the slot and shuts it down. With a gap between the two, Destroy could look at an
    // empty slot, miss the socket and then wait in its join for a thread that nothing wakes.
    pthread_mutex_lock(&proboServerFdLock_G);
    const BOOL bPublished = !proboServer_G.bStop;
    if (bPublished) {
        *pSlot = fd;
    }
    pthread_mutex_unlock(&proboServerFdLock_G);
    return bPublished;
}

// Takes fd out of *pSlot before it is closed, so that Destroy never shuts
// down a number the kernel has given to another file meanwhile.
static void proboServer_Withdraw(int *pSlot)
{
    // Reading the slot and setting it to -1 under one lock leaves Destroy two possible views: the
    // descriptor while it is still open, or no descriptor at all.
    pthread_mutex_lock(&proboServerFdLock_G);
    const int fd = *pSlot;
    *pSlot = -1;
    pthread_mutex_unlock(&proboServerFdLock_G);
    // The close can happen outside the lock because the slot already holds -1. If Destroy came
    // first, it has shut the socket down but not closed it, so this close is still needed to give
    // the descriptor back.
    close(fd);
}

// Sends what the handler built: the data, then, for a reply that goes on,
// the padding up to the size the client expects.
static Mos_RC proboServer_SendReply(int fd, const ProboReply *pReply, ProboReq_Action action, UINT32 expectedSize)
{
    // Nothing is sent for this action. MOS_RC__NOT_CONN serves here as the signal that ends the
    // loop in proboServer_Serve, whose exit leads to the socket being closed.
    if (action == PROBO_REQ__CLOSE) {
        return MOS_RC__NOT_CONN;
    }
    // Keeps the unsigned subtraction in the padding step from wrapping. For example, an error word
    // of 4 bytes against an expected size of 64 is followed by 60 bytes of padding, and a reply of
    // exactly 64 bytes by none.
    MOS_ASSERT(pReply->len <= expectedSize);
    Mos_RC rc = proboConn_Send(fd, pReply->pData, pReply->len);
    // A reply that ends the connection returns MOS_RC__NOT_CONN even when its data went out in
    // full, so the result tells whether the session goes on rather than whether the send worked.
    // It gets no padding: the client sees the stream end short of the size it expected.
    if (rc != MOS_RC__SUCCESS || action == PROBO_REQ__REPLY_AND_CLOSE) {
        return MOS_RC__NOT_CONN;
    }
    return proboConn_SendPadding(fd, (UINT64)expectedSize - pReply->len);
}

// One client's session: requests until one fails or ends the connection.
static void proboServer_Serve(int fd)
{
    // Done before the first read, because no other client is accepted while this loop waits for
    // the current one.
    proboConn_SetIdleTimeout(fd);
    for (;;) {
        ProboConn_Request req;
        // Leaves without releasing req. The loop releases a request only after a successful fetch,
        // so a failing proboConn_GetNextRequest must not leave anything for the caller to free.
        if (proboConn_GetNextRequest(fd, &req) != MOS_RC__SUCCESS) {
            return;
        }
        ProboReply reply;
        // Needed before the handler runs, since the handler appends to whatever buffer pData
        // names. After this call pData points into reply itself, so the structure must not be
        // copied by value: the copy would still point at the first one's inline bytes.
        proboReply_Init(&reply);
        const ProboReq_Action action = proboReq_HandleRequest(req.pBody, req.bodySize, req.expectedResponseSize,
                                                              proboServer_G.initParams.module, &reply);
        // The result is kept and not acted on at once, so that the reply's block and the request
        // are released on every outcome, including a failed send. The reply has to outlive this
        // call, which reads its data.
        const Mos_RC rc = proboServer_SendReply(fd, &reply, action, req.expectedResponseSize);
        proboReply_Release(&reply);
        proboConn_ReleaseRequest(&req);
        if (rc != MOS_RC__SUCCESS) {
            return;
        }
    }
}

// The thread's whole life: open the listener, publish it, then accept and serve clients in turn.
// It ends when the listener cannot be opened, when Destroy has begun, or when accept fails for
// good. The argument is not needed because the server's state is the static record. This thread
// closes the sockets itself; Destroy just shuts them down.
static void proboServer_ThrdFunc(void *pArg)
{
    (void)pArg;
    // Signals belong to the process's own handlers, never to this thread.
    mosOsThrd_BlockAllSignals();
    Probo_Server *pServer = &proboServer_G;
    int listenFd = -1;
    // No socket is published during this call, so Destroy has none to shut down if it runs now.
    // The address of the stop flag is passed in so that the call can notice the stop by other
    // means than a failing socket.
    if (proboConn_OpenListener(pServer->initParams.pListenAddress, pServer->initParams.proboPort, &pServer->bStop,
                               &listenFd) != MOS_RC__SUCCESS) {
        // The thread ends here, but bThrdStarted stays TRUE, so a later Destroy still joins it.
        // The slots hold -1 at this point and Destroy shuts nothing down.
        MOS_WARNING(MOS_COMP_MOS, "probo server failed to start on port %u", pServer->initParams.proboPort);
        return;
    }
    // Destroy began between the opening of the listener and this point. The descriptor never
    // reached the slot, so it is closed directly and not through proboServer_Withdraw.
    if (!proboServer_Publish(&pServer->listenFd, listenFd)) {
        close(listenFd);
        return;
    }
    // Set once the listener is both open and within reach of Destroy. Destroy clears it again
    // after the join, when this thread can no longer write it.
    pServer->bInitialized = TRUE;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "probo server listening on %s port %u", pServer->initParams.pListenAddress,
              pServer->initParams.proboPort);
    for (;;) {
        // Destroy shuts the listener down, which fails this accept.
        const int clientFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (clientFd < 0) {
            // A signal interrupted the wait, or a client gave up before it was accepted. Neither
            // says anything about the listener, so the loop waits again.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Takes the way out through the withdrawal below, which closes the listener. This is
            // the path of a normal stop, since on Linux accept fails with EINVAL once a listening
            // socket has been shut down.
            break;
        }
        // A client accepted just as Destroy began is closed unserved. Serving it would leave the
        // join waiting on a socket that Destroy never saw in its slot.
        if (!proboServer_Publish(&pServer->clientFd, clientFd)) {
            close(clientFd);
            break;
        }
        // Returns when the session is over. Until then further clients wait in the listener's
        // backlog, and a stop reaches this call by shutting down the published client socket.
        proboServer_Serve(clientFd);
        // Must come before the next accept, because the record has one client slot and the next
        // client overwrites it.
        proboServer_Withdraw(&pServer->clientFd);
    }
    // Both breaks of the loop lead here, so a published listener is closed exactly once and by the
    // thread that opened it.
    proboServer_Withdraw(&pServer->listenFd);
}

// Must not run while a server is started: the record is rewritten without the lock, which is
// correct only because no thread reads it yet. After Destroy it may be called again, since each
// field that a previous run changed is set anew.
Mos_RC proboServer_Init(const ProboServer_InitParam *pParam)
{
    Probo_Server *pServer = &proboServer_G;
    MOS_ASSERT(!pServer->bThrdStarted);
    memset(&pServer->initParams, 0, sizeof(pServer->initParams));
    pServer->initParams.module = pParam != nullptr ? pParam->module : PROBO_EXPORTS_MODULE_TYPE__UNKNOWN;
    pServer->initParams.proboPort = pParam != nullptr ? pParam->proboPort : PROBO_SERVER__DEFAULT_PORT;
    // The order of the tests matters: the first character is read only after pParam and its
    // address pointer are both known to be set.
    const BOOL bAddress = pParam != nullptr && pParam->pListenAddress != nullptr && pParam->pListenAddress[0] != '\0';
    pServer->initParams.pListenAddress = bAddress ? pParam->pListenAddress : PROBO_SERVER__DEFAULT_LISTEN_ADDRESS;
    // Zero would not do as the empty mark, because Destroy shuts down any slot holding zero or
    // more and 0 is a valid descriptor.
    pServer->listenFd = -1;
    pServer->clientFd = -1;
    // A previous Destroy leaves this flag TRUE. If it were not cleared, the new thread could not
    // publish its listener and would end at once.
    pServer->bStop = FALSE;
    pServer->bInitialized = FALSE;
    // Checked after the record is filled, so that proboServer_GetModuleType answers UNKNOWN in a
    // process without a server. bThrdStarted stays FALSE, which makes a later Destroy return at
    // once.
    if (pServer->initParams.module == PROBO_EXPORTS_MODULE_TYPE__UNKNOWN) {
        return MOS_RC__SUCCESS;
    }
    // Comes after every field the thread reads has been set, as the new thread may run before this
    // call returns.
    if (mosOsThrd_CreateNamed(&pServer->listenThrd, proboServer_ThrdFunc, nullptr, "probo_server") !=
        MOS_RC__SUCCESS) {
        // A server that cannot start never stops the component.
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create probo server thread.");
        // The caller cannot tell this case from a started server by the return code. The
        // difference is in bThrdStarted, which stays FALSE and keeps Destroy from joining a thread
        // that does not exist.
        return MOS_RC__SUCCESS;
    }
    // Written here and in Destroy, and not by the server's thread. It has no lock, so Init and
    // Destroy must not overlap.
    pServer->bThrdStarted = TRUE;
    return MOS_RC__SUCCESS;
}

// The order is fixed: raise the flag, wake the thread by shutting its sockets, then join. A socket
// opened before the flag was raised is either found in its slot here or refused when the thread
// tries to publish it, so none escapes the stop. A second call finds bThrdStarted FALSE and does
// nothing.
void proboServer_Destroy(void)
{
    Probo_Server *pServer = &proboServer_G;
    if (!pServer->bThrdStarted) {
        return;
    }
    pthread_mutex_lock(&proboServerFdLock_G);
    // The store is atomic although the lock is held, because proboConn_OpenListener received the
    // flag's address and has no access to this file's static mutex. Relaxed order is enough: the
    // flag alone is the message, and the socket slots are ordered by the mutex.
    __atomic_store_n(&pServer->bStop, TRUE, __ATOMIC_RELAXED);
    // A shutdown wakes the blocked thread but leaves the descriptor number allocated. A close here
    // could let the kernel hand that number to another file while the thread still uses it.
    if (pServer->listenFd >= 0) {
        (void)shutdown(pServer->listenFd, SHUT_RDWR);
    }
    if (pServer->clientFd >= 0) {
        (void)shutdown(pServer->clientFd, SHUT_RDWR);
    }
    // Has to be released before the join. The thread takes this lock in proboServer_Withdraw on
    // its way out, so joining with the lock held would leave both sides waiting for each other.
    pthread_mutex_unlock(&proboServerFdLock_G);
    mosOsThrd_Destroy(&pServer->listenThrd);
    // Cleared after the join, when the thread can no longer touch the record. From here on the
    // assertion in proboServer_Init holds again.
    pServer->bThrdStarted = FALSE;
    pServer->bInitialized = FALSE;
}

// Gives the live record and not a snapshot, and takes no lock. The sockets and flags in it may
// change while the caller reads them as long as the server's thread runs. The pointer itself stays
// valid for the life of the process.
const Probo_Server *proboServer_Get(void)
{
    return &proboServer_G;
}

// The module kept by the last Init. Destroy does not clear it, and it is set even when no thread
// was started. Before the first Init it is 0, which is none of the values in
// ProboExports_ModuleType.
UINT32 proboServer_GetModuleType(void)
{
    return proboServer_G.initParams.module;
}
