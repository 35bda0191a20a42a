// The operating-system part of messaging sockets: vectored transfers, socket
// options and the kernel's view of a socket.
#include "net/net_socket.h"

#include <cerrno>
#include <cstring>

#include "net/net.h"
#include "usr/linux/mos_sock.h"

static Mos_RC netSocket_NonSecureSendV(SOCKET sock, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes)
{
    return osNet_SendV(sock, pVec, numVecs, pBytes);
}

static Mos_RC netSocket_NonSecureRecvV(SOCKET sock, const struct iovec *pVec, UINT32 numVecs, UINT32 *pBytes)
{
    return osNet_RecvV(sock, pVec, numVecs, pBytes);
}

// Slot 0 sends and slot 1 receives; the shared signature lets a caller choose the direction by
// index.
const PNetSocket_IOVFunc pIOFuncs[2] = {netSocket_NonSecureSendV, netSocket_NonSecureRecvV};

// Takes kilobytes while the socket option takes bytes: 64 becomes 65536. The product must fit an
// int, so 2097151 is the largest usable size.
void netSocket_SetRcvBufSize(PNetSocket pSock, UINT32 sizeInKB)
{
    osNet_SetSockOpt_RcvBuf(pSock->socket, (int)(sizeInKB * 1024));
}

void netSocket_SetSndBufSize(PNetSocket pSock, UINT32 sizeInKB)
{
    osNet_SetSockOpt_SndBuf(pSock->socket, (int)(sizeInKB * 1024));
}

// Returns bytes, not the kilobytes of the setter. Linux doubles a requested buffer size for its
// own bookkeeping, so the figure can exceed what was configured.
int netSocket_GetRcvBufSizeInBs(PNetSocket pSock)
{
    return osNet_GetSockOpt_RcvBuf(pSock->socket);
}

int netSocket_GetSndBufSizeInBs(PNetSocket pSock)
{
    return osNet_GetSockOpt_SndBuf(pSock->socket);
}

// A buffer size of 0 means "not configured" and leaves the kernel's own sizing in force; setting
// an explicit size turns off Linux's automatic tuning for that buffer.
void netSocket_ApplyNetConfiguration(PNetSocket pSock)
{
    const NetConfParam *pConf = &pSock->pNet->confParam;
    if (pConf->recvBufferInKb != 0) {
        netSocket_SetRcvBufSize(pSock, (UINT32)pConf->recvBufferInKb);
    }
    if (pConf->sendBufferInKb != 0) {
        netSocket_SetSndBufSize(pSock, (UINT32)pConf->sendBufferInKb);
    }
    if (pConf->bUseLoopbackFastpath) {
        osNet_SetSockOpt_LoopbackFastPath(pSock->socket);
    }
}

// Meant for a new socket before bind, connect or listen: address reuse and the IPv6-only flag
// matter at bind time, and buffer sizes influence the window scaling agreed at connection setup.
// pSock->type (the role) must already be set, while sockType gives the address family.
void netSocket_PrepSock(PNetSocket pSock, NetSocketType sockType)
{
    osNet_ChangeBlockMode(pSock->socket, TRUE);
    osNet_SetSockOpt_NoDelay(pSock->socket);
    osNet_SetSockOpt_Linger(pSock->socket);
    netSocket_ApplyNetConfiguration(pSock);
    if (pSock->type == SOCKET_ROLE__LISTEN) {
        // Connections accepted by an earlier listener on the port (of this
        // process before a pause, or of a previous run) must not keep a new
        // one from binding it.
        osNet_SetSockOpt_ReuseAddr(pSock->socket);
        if (sockType == NET_SOCKET_TYPE__IPV6) {
            // Lets one IPv6 listener also accept IPv4 peers, which appear as mapped addresses.
            osNet_SetSockOpt_NoIpv6Only(pSock->socket);
        }
    }
}

// Linux clears the quick-ack mode after each acknowledgement; a receiver
// sets it again before every wait.
void netSocket_SetQuickAck(PNetSocket pSock)
{
    // Zero leaves the kernel's acknowledgement policy alone and saves a system call per wait.
    if (pSock->os.quickAck != 0) {
        osNet_SetSockOpt_QuickAck(pSock->socket, (int)pSock->os.quickAck);
    }
}

// Reading SO_ERROR also clears it, so a caller must keep the result: a second call would report no
// error.
int netSocket_GetSoError(PNetSocket pSock)
{
    return mosNet_GetSockOpt(pSock->socket, SOL_SOCKET, SO_ERROR);
}

// Fills a snapshot for reporting. The counters are read one after another with no lock taken here,
// so under traffic they may belong to slightly different moments.
void netSocket_Query(PNetSocket pSock, NetSocketQuery *pQuery)
{
    // Fields skipped below, such as localPort and the buffer sizes of a closed socket, therefore
    // read as 0.
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    SOCKET fd = pSock->socket;
    // Descriptor 0 counts as not open, so a zeroed socket object is not mistaken for a live one.
    BOOL bOpen = fd != INVALID_SOCKET && fd != 0 ? TRUE : FALSE;
    pQuery->socket = (UINT32)fd;
    pQuery->peerAddr = pSock->addr;
    if (bOpen) {
        NetAddress local;
        if (mosNet_GetMyAddress(fd, &local)) {
            // If the local address can't be obtained, the port stays 0 and the rest is still
            // reported.
            pQuery->localPort = netAddress_GetPort(&local);
        }
        pQuery->noDelay = osNet_GetSockOpt_NoDelay(fd);
        pQuery->recvBuffer = osNet_GetSockOpt_RcvBuf(fd);
        pQuery->sendBuffer = osNet_GetSockOpt_SndBuf(fd);
    }
    // Reports the configured value, not pSock->os.quickAck, which netSocket_SetQuickAck applies.
    pQuery->quickAck = (UINT32)pSock->pNet->confParam.quickAck;
    const NetSocket_DirectionStat *pSnd = &pSock->dirStat[NET_SOCKET_DIRECTION_VAL__SEND];
    const NetSocket_DirectionStat *pRcv = &pSock->dirStat[NET_SOCKET_DIRECTION_VAL__RCV];
    mosStat_Query(&pSnd->totalBytes, &pQuery->sendBytes);
    mosStat_Query(&pRcv->totalBytes, &pQuery->rcvBytes);
    pQuery->sendCalls = pSnd->numCalls;
    pQuery->rcvCalls = pRcv->numCalls;
    pQuery->failedSends = pSnd->numFailures;
    pQuery->failedRcvs = pRcv->numFailures;
    pQuery->state = (UINT32)netSocket_GetState(pSock);
    pQuery->brokenSends = pSnd->brokenOps;
    pQuery->brokenRcvs = pRcv->brokenOps;
}
