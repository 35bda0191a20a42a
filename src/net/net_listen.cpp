/*
 * Runs one listening socket together with the joinable task that accepts on it. A start opens the
 * socket, trying address families in order, and then launches the task, which passes descriptors
 * to the registered handler. A stop marks the socket as closing, wakes the task and joins it. The
 * task itself unregisters and closes the descriptor, so the socket record may be destroyed only
 * after the join.
 */
#include "net/net_listen.h"

#include <cstring>

#include "mos_assert.h"
#include "net/net.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_trace.h"

void netListen_Init(PNetListen pListen, PNet pNet)
{
    memset(static_cast<void *>(pListen), 0, sizeof(*pListen));
    pListen->pNet = pNet;
}

// The two fields are stored one after the other without a lock and the accept task reads them, so
// a change while it runs could pair one handler with another's context.
void netListen_SetNewSocketHandler(PNetListen pListen, PNetListen_NewSocketCK pFunc, void *pCtx)
{
    pListen->pNewSocketCK = pFunc;
    pListen->pNewSocketCtx = pCtx;
}

void netListen_NewSocketAccepted(PNetListen pListen, SOCKET socket)
{
    if (pListen->pNewSocketCK == nullptr) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "No taker for accepted socket %d, closed", socket);
        osNet_Close(socket);
        return;
    }
    pListen->pNewSocketCK(pListen, socket, pListen->pNewSocketCtx);
}

// The accept task: accepts until the listener is stopped, yielding after
// every batch; on the stop it removes the socket from the poll thread and
// closes it before it ends, so that nothing of this run is left behind when
// the records are reused.
static MOS_MIT__DEFINE_CALLBACK(netListen_Mit)
{
    MOS_MIT__VARS;
    PNetListen pListen = MOS_START_OF_STRUCT(netMit_FromMit(pMit), NetListen, mit);
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    MOS_MIT__BEGIN;
    pArea->sockArea.pSock = &pListen->listenSocket;
    pListen->acceptsInBatch = 1;
    for (;;) {
        MOS_MIT__CALL(netSock_Accept_CK);
        // The state is looked at only after a failed accept: a descriptor accepted while a stop is
        // under way still reaches the handler, and a later failure ends the loop.
        if (MOS_MIT__LAST_RC == MOS_RC__SUCCESS) {
            netListen_NewSocketAccepted(pListen, pArea->sockArea.acceptedSocket);
        } else if (netSocket_GetState(&pListen->listenSocket) == SOCKET_STATE__CLOSING) {
            break;
        } else {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Error (%s) accepting", MOS_RC__GET_STR(MOS_MIT__LAST_RC));
        }
        // Failed accepts count too, so a run of errors also yields. Counting from 1, the ninth
        // pass reaches 10; after the reset to 0 it takes ten.
        if (++pListen->acceptsInBatch >= NET_LISTEN__ACCEPTS_PER_YIELD) {
            pListen->acceptsInBatch = 0;
            MOS_MIT__YIELD;
        }
    }
    // Unregistering comes before the close because the kernel may give a closed descriptor's
    // number to another socket at once.
    MOS_MIT__CALL(netSock_Unregister_CK);
    osNet_Close(pListen->listenSocket.socket);
    pListen->listenSocket.socket = -1;
    pListen->listenSocket.state = SOCKET_STATE__INIT;
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

Mos_RC netListen_Start(PNetListen pListen, Port port)
{
    MOS_ASSERT(!pListen->bStarted);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Listening on port %d", (int)port);
    Mos_RC rc = MOS_RC__ERROR;
    BOOL bFirst = TRUE;
    for (NetAddressType family : NET_ORDERED_ADDR_TYPES) {
        NetAddress addr;
        netAddress_Init(&addr);
        MOS_ASSERT(netAddress_BuildIpListener(family, &addr, port) == MOS_RC__SUCCESS);
        if (bFirst) {
            (void)netSocket_Create(&pListen->listenSocket, pListen->pNet, &addr, SOCKET_ROLE__LISTEN);
            bFirst = FALSE;
        } else {
            (void)netSocket_ModifyAddr(&pListen->listenSocket, &addr);
        }
        rc = netSocket_SetServer(&pListen->listenSocket);
        // Only an unsupported family leads to the next one; any other error, such as a port in
        // use, ends the search.
        if (rc != MOS_RC__NOT_SUPPORTED) {
            break;
        }
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Cannot listen on port %d (%s)", (int)port, MOS_RC__GET_STR(rc));
        pListen->listenSocket.socket = INVALID_SOCKET; // closed, or never opened
        netSocket_Destroy(&pListen->listenSocket);
        return rc;
    }
    netMit_Init(&pListen->mit, pListen->pNet, TRUE);
    pListen->bStarted = TRUE;
    mosMit_Start(&pListen->mit.mit, netListen_Mit);
    return MOS_RC__SUCCESS;
}

void netListen_Stop(PNetListen pListen)
{
    if (!pListen->bStarted) {
        return;
    }
    PNetSocket pSock = &pListen->listenSocket;
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    NetSocket_Direction *pRcv = netSocket_GetRcv(pSock);
    mosFastlock_Acquire(&pSnd->lock);
    // CLOSING must be set before the signal below, or the woken task could take the abort for an
    // ordinary error and accept again, leaving the join waiting. The two locks are held in turn,
    // not nested.
    __atomic_store_n(&pSock->state, SOCKET_STATE__CLOSING, __ATOMIC_RELEASE);
    mosFastlock_Release(&pSnd->lock);
    mosFastlock_Acquire(&pRcv->lock);
    (void)mosMitCond_Signal(&pRcv->cond, MOS_RC__ABORTED);
    mosFastlock_Release(&pRcv->lock);
    (void)mosMit_JoinSync(&pListen->mit.mit);
    netSocket_Destroy(pSock);
    pListen->bStarted = FALSE;
}

Port netListen_GetPort(PNetListen pListen)
{
    if (!pListen->bStarted) {
        return 0;
    }
    NetAddress local;
    // A failed address query also gives 0, so 0 alone does not prove that the listener is stopped.
    if (!mosNet_GetMyAddress(pListen->listenSocket.socket, &local)) {
        return 0;
    }
    return netAddress_GetPort(&local);
}
