// Starting a path: the accepting side (handshake, refusal of a TLS request,
// tear-down of a path that never ran) and the connecting side (connect and
// reconnect), each up to the receive loop.
#include <unistd.h>

#include "mit/mos_mit_timer.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "net/net_path_intern.h"
#include "net/net_sec.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// A socket that was opened is closed through the disconnect step; one that
// never connected (or was closed already) needs nothing.
static BOOL netPath_SocketNeedsDisconnect(PNetPath pPath)
{
    const SocketState state = netSocket_GetState(&pPath->sock);
    return state == SOCKET_STATE__CONNECTED || state == SOCKET_STATE__IN_ERR;
}

// ---- the accepting side's answer to a TLS request ---------------------------------------

// This instance runs without TLS: a TLS request is answered with the refusal
// and the peer is given 100 ms to read it before the socket closes.
static MOS_MIT__DEFINE_CALLBACK(netPath_RefuseSsl_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    MOS_MIT__BEGIN;
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL connections are rejected in this mode (%d)",
              (int)NET_SEC_MODE__UNSECURE);
    netPath_BuildResponse(netPath_AreaExt(pArea), MOS_RC__NET_SECURITY_DISABLED_ON_SERVER);
    MOS_MIT__CALL(netPath_SendMsg_CK);
    MOS_MIT_TIMER__WAIT_BY_Q(MOS_TIMER_QUEUE_ID__100MILLI);
    // Returned whether or not the send worked, so the handshake fails either way and the caller
    // closes the path.
    MOS_MIT__RETURN(MOS_RC__NOT_READY);
    MOS_MIT__FINISH;
}

// ---- accepting side --------------------------------------------------------------------

// Starts the path's own task at first on the work group; the task holds a
// reference to the path until its end.
static void netPath_StartTask(PNetPath pPath, PMosMit_CK first)
{
    netMit_InitEx(&pPath->rcvMit, net_GetWorkGroupSched(pPath->pNet), pPath->pNet, netPath_DecreaseRefCountMitDtor,
                  FALSE, FALSE);
    pPath->rcvMit.mitArea.pPath = pPath;
    // Taken before the start, because the task may run to its end on another thread at once and
    // its destructor, netPath_DecreaseRefCountMitDtor, then drops this reference.
    netPath_IncreaseRefCount(pPath);
    mosMit_Start(&pPath->rcvMit.mit, first);
}

// A path's own task works on the path's socket and receive vector.
static void netPath_PointAreaAtPath(Net_MitArea *pArea, PNetPath pPath)
{
    pArea->sockArea.pSock = &pPath->sock;
    pArea->pIov = &pPath->rcvIov;
}

// Ends an accepted path: the connection hears of it, the socket closes.
static MOS_MIT__DEFINE_CALLBACK(netPath_ServerTeardown_CK)
{
    MOS_MIT__VARS;
    PNetPath pPath = netMit_AreaOf(pMit)->pPath;
    MOS_MIT__BEGIN;
    // Both flags change under one hold of the lock, so whoever reads them under it never sees this
    // step half done.
    mosFastlock_Acquire(&pPath->lock);
    pPath->bConnected = FALSE;
    pPath->bDie = TRUE;
    mosFastlock_Release(&pPath->lock);
    // There is no connection to tell when the path was refused before net_AssignPathWithServerCon
    // filed it, for example because its address is not allowed.
    if (netPath_GetCon(pPath) != nullptr) {
        MOS_MIT__CALL_INTF(netCon_UpdateConState, pPath, FALSE);
        pPath = netMit_AreaOf(pMit)->pPath;
    }
    if (netPath_SocketNeedsDisconnect(pPath)) {
        MOS_MIT__CALL(netSock_Disconnect_CK);
        pPath = netMit_AreaOf(pMit)->pPath;
    }
    netSocket_Destroy(&pPath->sock);
    netPath_ResetPeerIdAndVersion(pPath);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Unregisters from the path manager, then tears down.
static MOS_MIT__DEFINE_CALLBACK(netPath_ServerUnregAndTeardown_CK)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    // The manager must let go first. This step waits until no keep-alive task uses the path, and
    // the teardown then destroys the socket such a task would send on.
    MOS_MIT__CALL(netPathMgr_UnRegPath_CK);
    MOS_MIT__CALL_AND_RETURN(netPath_ServerTeardown_CK);
    MOS_MIT__FINISH;
}

// The first lead block of an accepted path, and the connection it names.
// MOS_RC__SUCCESS with the path filed in its connection.
static MOS_MIT__DEFINE_CALLBACK(netPath_ServerHandshake_CK)
{
    // The type of the first block picks the route. A TLS request goes through netSec_SslAccept_CK,
    // which puts the block read inside TLS into the area, and a plain connection request must pass
    // the security check. Both routes then meet at the type check, the link to the connection and
    // the peer check.
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    const Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    MOS_MIT__BEGIN;
    MOS_MIT__CALL(netPath_RecvMsg_CK);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__RETURN_LAST_RC;
    }
    if (socketHeader_GetType(&pExt->header) == SOCKET_HEADER_TYPE__NEW_SSL_CON) {
        if (net_GetSecConf(pPath->pNet)->serverParams.secMode != NET_SEC_MODE__SECURE_SSL) {
            MOS_MIT__CALL(netPath_RefuseSsl_CK);
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "secure accept failure (%s)", MOS_RC__GET_STR(__rc));
            MOS_MIT__RETURN_LAST_RC;
        }
        // The client's connection block follows inside TLS, read into the area.
        MOS_MIT__CALL(netSec_SslAccept_CK);
        pArea = netMit_AreaOf(pMit);
        pPath = pArea->pPath;
        pExt = netPath_AreaExt(pArea);
        if (__rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "secure accept failure (%s)", MOS_RC__GET_STR(__rc));
            MOS_MIT__RETURN_LAST_RC;
        }
    } else if (socketHeader_GetType(&pExt->header) == SOCKET_HEADER_TYPE__NEW_CON &&
               !netSec_PlainPathAllowed(pPath->pNet, &pPath->peerAddr)) {
        MOS_WARNING(MOS_COMP_NET, "Rejecting non-secured connection");
        MOS_MIT__RETURN(MOS_RC__ILLEGAL);
    } else if (socketHeader_GetType(&pExt->header) == SOCKET_HEADER_TYPE__NEW_CON) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Allowing non-secured connection (mode = %d)",
                  (int)net_GetSecConf(pPath->pNet)->serverParams.secMode);
    }
    // Checks both routes: after a TLS accept the area holds the inner block, and a first block of
    // any other type falls through the branches above to this point. A second TLS request inside
    // TLS is therefore refused here.
    if (socketHeader_GetType(&pExt->header) != SOCKET_HEADER_TYPE__NEW_CON) {
        MOS_ERROR(MOS_COMP_NET, "Socket received a non connect request type %d",
                  (int)socketHeader_GetType(&pExt->header));
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, 0);
        MOS_MIT__RETURN(MOS_RC__ILLEGAL);
    }
    {
        const ConId conId = socketHeader_GetConId(pExt);
        const NetOwnerType owner = (NetOwnerType)socketHeader_GetOwnerType(&pExt->header);
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "New connection request from con ID %lx owner 0x%x", conId,
                        (UINT32)owner);
        // Once this succeeds the path has a connection, so the teardown after a later failure also
        // reports the loss to it.
        if (net_AssignPathWithServerCon(pPath->pNet, conId, owner, pPath) == NET_CON__INVALID_HCON) {
            NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "failed to link Connection ID %lx owner 0x%x", conId,
                            (UINT32)owner);
            MOS_MIT__RETURN(MOS_RC__ERROR);
        }
    }
    // Ends the deadline that began with the registration. It covers the TLS accept as well, since
    // nothing earlier in this step clears it. The default of 10000 ms is 100 iterations of 100 ms.
    netPathMgr_HandshakeDone(net_GetPathMgr(pPath->pNet), pPath);
    // A mismatch shows up only after the path was linked and its keep-alive started, so the caller
    // has to undo both.
    if (!netPath_SetOrValidatePeerIdAndVersion(pPath, &pExt->header, TRUE)) {
        MOS_WARNING(MOS_COMP_NET, "failed Peer ID validation");
        MOS_MIT__RETURN(MOS_RC__PEER_ID_MISMATCH);
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// The whole life of an accepted path on its own task. Before the registration a failure goes
// straight to netPath_ServerTeardown_CK; after it each exit must pass through
// netPath_ServerUnregAndTeardown_CK, or the manager would keep the path registered together with
// its reference.
static MOS_MIT__DEFINE_CALLBACK(netPath_StartAsServer_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    MOS_MIT__BEGIN;
    netPath_PointAreaAtPath(pArea, pPath);
    if (!netSocket_InitPeerAddr(&pPath->sock)) {
        MOS_ERROR(MOS_COMP_NET, "Failed to retrieve the peer's address");
        MOS_MIT__CALL_AND_RETURN(netPath_ServerTeardown_CK);
    }
    pPath->peerAddr = *netSocket_GetPeerAddr(&pPath->sock);
    if (!net_IsPeerAllowed(pPath->pNet, &pPath->peerAddr)) {
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Rejected connection from %s (Not in whitelist).",
                        netAddress_ToStr(&pPath->peerAddr));
        MOS_MIT__CALL_AND_RETURN(netPath_ServerTeardown_CK);
    }
    NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "started");
    // Registered before the first frame so that a peer that never sends its
    // connection frame is closed by the keep-alive iteration.
    netPathMgr_RegPath(net_GetPathMgr(pPath->pNet), pPath, FALSE, TRUE);
    MOS_MIT__CALL(netPath_ServerHandshake_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__CALL_AND_RETURN(netPath_ServerUnregAndTeardown_CK);
    }
    // bConnected is set and bDie read under one hold of the lock, so a close requested during the
    // handshake is noticed here and the receive loop is not entered.
    mosFastlock_Acquire(&pPath->lock);
    pPath->bConnected = TRUE;
    if (!pPath->bDie) {
        mosFastlock_Release(&pPath->lock);
        MOS_MIT__CALL_INTF(netCon_UpdateConState, pPath, TRUE);
        MOS_MIT__CALL(netPath_RcvLoop_CK);
    } else {
        mosFastlock_Release(&pPath->lock);
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Noticed dying state");
    }
    // Also reached by a path that was already dying. It never reported TRUE, yet its connection
    // still gets FALSE from the teardown.
    MOS_MIT__CALL_AND_RETURN(netPath_ServerUnregAndTeardown_CK);
    MOS_MIT__FINISH;
}

// Takes over an accepted socket and hands the path to a new task. The path must not be connected
// yet. The socket is created with an empty address because the peer's real one is read later, in
// netPath_StartAsServer_CK.
void netPath_StartAsServer(PNetPath pPath, SOCKET sock)
{
    MOS_ASSERT(!pPath->bConnected);
    pPath->pPortal = nullptr;
    pPath->conType = PATH_CON_TYPE__SERVER;
    NetAddress empty;
    netAddress_Init(&empty);
    MOS_ASSERT(netSocket_Create(&pPath->sock, pPath->pNet, &empty, SOCKET_ROLE__SNDRCV));
    netSocket_ConnectViaAccept(&pPath->sock, sock);
    netPath_StartTask(pPath, netPath_StartAsServer_CK);
}

// Listener callback with the instance as pCtx. The socket passes to the new path, whose teardown
// closes it; if no path can be allocated, it is closed here.
void netPath_NewSocketAccepted(struct _NetListen *pListen, SOCKET socket, void *pCtx)
{
    (void)pListen;
    PNet pNet = static_cast<PNet>(pCtx);
    PNetPath pPath = static_cast<PNetPath>(mos_MemCalloc(sizeof(NetPath), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    if (pPath == nullptr) {
        MOS_ERROR(MOS_COMP_NET, "Failed to allocate a path for an accepted socket");
        close(socket);
        return;
    }
    netPath_Init(pPath, pNet);
    // Must come before the release below: it adds the task's reference, which keeps the path alive
    // once this one is dropped.
    netPath_StartAsServer(pPath, socket);
    // The listener's reference: the path now lives as long as its tasks.
    netPath_DecreaseRefCount(pPath);
}

// ---- connecting side --------------------------------------------------------------------

static MOS_MIT__DEFINE_CALLBACK(netPath_Connect_CK)
{
    // One attempt: socket connect, security step, then this side's connection block. The path is
    // registered only after the first two, so a failed send is the one failure that has to
    // unregister it, and it does so before the socket closes. The caller decides about a retry.
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    PNetCon pCon = netPath_GetCon(pPath);
    MOS_MIT__BEGIN;
    MOS_MIT__CALL(netSock_Connect_CK);
    if (__rc != MOS_RC__SUCCESS) {
        NET_PATH__TRACE(pPath, MOS_FREQ_MED, "connect failure (%s)", MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN_LAST_RC;
    }
    MOS_MIT__CALL(netSec_Connect_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    pCon = netPath_GetCon(pPath);
    if (__rc != MOS_RC__SUCCESS) {
        // The reason stays in the trace and in the connection's certificate record.
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "secure connect failure (%s)", MOS_RC__GET_STR(__rc));
        MOS_MIT__CALL(netSock_Disconnect_CK);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    pArea->sockArea.offsetInReq = 0;
    // No handshake deadline: the last argument is for accepted paths, which wait for the
    // connection frame that this side sends.
    netPathMgr_RegPath(net_GetPathMgr(pPath->pNet), pPath, FALSE, FALSE);
    // A non-zero independentNetId replaces the instance's own ID: with 7 the block carries 7, with
    // 0 it carries the result of net_GetMyConId.
    netPath_BuildNewCon(netPath_AreaExt(pArea),
                        pCon->independentNetId != 0 ? pCon->independentNetId : net_GetMyConId(pPath->pNet),
                        net_GetOwnerType(pPath->pNet), net_GetMyVersion(pPath->pNet), net_GetMyNetIdentifier(pPath->pNet));
    MOS_MIT__CALL(netPath_SendMsg_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "APP connection ID %lx connect status %s connection to %s",
                    netPath_GetCon(pPath)->conId, MOS_RC__GET_STR(__rc), netAddress_ToStr(&pPath->peerAddr));
    if (__rc != MOS_RC__SUCCESS) {
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Send failed(%s), will declare disconnected", MOS_RC__GET_STR(__rc));
        MOS_MIT__CALL(netPathMgr_UnRegPath_CK);
        MOS_MIT__CALL(netSock_Disconnect_CK);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// One connected stretch of a client path, from the connect to the closed socket.
static MOS_MIT__DEFINE_CALLBACK(netPath_ClientRun_CK)
{
    MOS_MIT__VARS;
    PNetPath pPath = netMit_AreaOf(pMit)->pPath;
    MOS_MIT__BEGIN;
    // The retries count only up to a successful connect. With 0 left, a failed reconnect later on
    // is reported to the connection at once.
    pPath->maxConnectRetries = 0;
    NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "connected to ip %s port %u", netAddress_ToStr(&pPath->peerAddr),
                    netAddress_GetPort(&pPath->peerAddr));
    mosFastlock_Acquire(&pPath->lock);
    pPath->bConnected = TRUE;
    if (!pPath->bDie) {
        mosFastlock_Release(&pPath->lock);
        MOS_MIT__CALL_INTF(netCon_UpdateConState, pPath, TRUE);
        MOS_MIT__CALL(netPath_RcvLoop_CK);
        pPath = netMit_AreaOf(pMit)->pPath;
        // Taken again so that the write below happens under the lock either way; a dying path
        // skips this block with the lock still held.
        mosFastlock_Acquire(&pPath->lock);
    }
    pPath->bConnected = FALSE;
    mosFastlock_Release(&pPath->lock);
    // Sent even if the path was already dying and TRUE was never reported, so the connection has
    // to cope with FALSE alone.
    MOS_MIT__CALL_INTF(netCon_UpdateConState, pPath, FALSE);
    MOS_MIT__CALL(netPathMgr_UnRegPath_CK);
    pPath = netMit_AreaOf(pMit)->pPath;
    if (netPath_SocketNeedsDisconnect(pPath)) {
        MOS_MIT__CALL(netSock_Disconnect_CK);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "socket disconnection done");
    // A paused instance holds the task here, before netPath_StartAsClient_CK can try the next
    // connect.
    MOS_MIT__CALL_AND_RETURN(netPathMgr_WaitIfFrozen_CK);
    MOS_MIT__FINISH;
}

// Connects, serves the connection, waits and connects again. A lost connection and a failed
// connect lead to the same wait, and only bDie ends the loop. The socket object serves all rounds
// and is destroyed after the last one.
static MOS_MIT__DEFINE_CALLBACK(netPath_StartAsClient_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    MOS_MIT__BEGIN;
    netPath_PointAreaAtPath(pArea, pPath);
    for (;;) {
        MOS_MIT__CALL(netPath_Connect_CK);
        pPath = netMit_AreaOf(pMit)->pPath;
        if (__rc == MOS_RC__SUCCESS) {
            MOS_MIT__CALL(netPath_ClientRun_CK);
        } else if (pPath->maxConnectRetries == 0) {
            // No retries are left, so the failure is reported. With maxConnectRetries at 2, the
            // first two failures only count down to 1 and 0, and the third comes here, as do
            // further ones while the count stays 0.
            MOS_MIT__CALL_INTF(netCon_UpdateConState, pPath, FALSE);
            MOS_MIT__CALL(netPathMgr_WaitIfFrozen_CK);
        } else {
            pPath->maxConnectRetries--;
            NET_PATH__TRACE(pPath, MOS_FREQ_MED, "Number of connect retries is now %u",
                            (UINT32)pPath->maxConnectRetries);
        }
        pPath = netMit_AreaOf(pMit)->pPath;
        mosFastlock_Acquire(&pPath->lock);
        if (pPath->bDie) {
            mosFastlock_Release(&pPath->lock);
            NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Noticed dying state");
            break;
        }
        // The wait begins under the lock that covered the check of bDie, so a closer that sets the
        // flag under it and signals cannot slip in between. The wait ends by a signal or the 100
        // ms timer queue and returns with the lock held, which is why both ways out below release
        // it.
        MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &pPath->cond, &pPath->lock, MOS_TIMER_QUEUE_ID__100MILLI);
        pPath = netMit_AreaOf(pMit)->pPath;
        if (pPath->bDie) {
            mosFastlock_Release(&pPath->lock);
            break;
        }
        NET_PATH__TRACE(pPath, MOS_FREQ_MED, "retrying connect");
        mosFastlock_Release(&pPath->lock);
    }
    netSocket_Destroy(&pPath->sock);
    NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Done");
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Needs an unconnected path with its portal set, which supplies the address. The connect itself
// runs later in the path's task, and its outcome reaches the connection through
// netCon_UpdateConState.
void netPath_StartAsClient(PNetPath pPath)
{
    MOS_ASSERT(!pPath->bConnected && pPath->pPortal != nullptr);
    pPath->peerAddr = pPath->pPortal->addr;
    MOS_ASSERT(netSocket_Create(&pPath->sock, pPath->pNet, &pPath->pPortal->addr, SOCKET_ROLE__SNDRCV));
    netPath_StartTask(pPath, netPath_StartAsClient_CK);
}
