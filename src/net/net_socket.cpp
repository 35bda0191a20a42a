/*
 * Moves bytes over non-blocking sockets for tasks written as continuation steps, and runs the
 * sockets' life from creation through listen, connect or accept to disconnect. Poll callbacks and
 * transfer steps meet in the two directions: an event raises readyID under the direction's lock
 * and signals its condition, while a step notes readyID before its system call and waits only if
 * it is unchanged. The state field decides who may proceed: steps transfer while it is CONNECTED,
 * and changing it before waking waiters is what makes them give up. Raw sends pass through a queue
 * with one owner at a time, whereas receives rely on a single receiving task and its read-ahead
 * buffer. Teardown runs in a fixed order: stop senders, drop TLS, wake the receiver, unregister
 * from the poll thread, then close.
 */
#include "net/net_socket.h"

#include <cerrno>
#include <cstring>

#include "mos_assert.h"
#include "net/net.h"
#include "net/net_sec.h"
#include "usr/mos_trace.h"
#include "umt/mos_umt_uthread.h"

// ---- Objects ----------------------------------------------------------------------

static PNetSocket netSocket_OfReg(PNetPoll_RegFd pRegFd)
{
    // The registration is embedded in the socket, so its address leads back to the socket; pRegFd
    // must therefore be the pollReg member of a NetSocket.
    return MOS_START_OF_STRUCT(pRegFd, NetSocket, pollReg);
}

static PNetPoll netSocket_Poll(PNetSocket pSock)
{
    return &pSock->pNet->poll;
}

SocketState netSocket_GetState(PNetSocket pSock)
{
    // The acquire load pairs with the release store in netSocket_SetState, so a reader without the
    // lock that sees a new state also sees what was written before it. Code holding the send lock
    // reads the field directly.
    return __atomic_load_n(&pSock->state, __ATOMIC_ACQUIRE);
}

// Written under the send lock; read without it by steps that re-check it
// under the lock before they wait.
static void netSocket_SetState(PNetSocket pSock, SocketState state)
{
    __atomic_store_n(&pSock->state, state, __ATOMIC_RELEASE);
}

BOOL netSocket_Create(PNetSocket pSock, PNet pNet, const NetAddress *pAddr, NetSocketRole type)
{
    // Zeroing comes first because the later steps fill in just part of the socket; readyID, the
    // send queue and the read-ahead marks start from these zeros.
    memset(static_cast<void *>(pSock), 0, sizeof(*pSock));
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket (%p) with type %d", pSock, (int)type);
    pSock->state = SOCKET_STATE__INIT;
    pSock->type = type;
    pSock->pNet = pNet;
    // A null or invalid address is accepted and leaves a freshly initialised one, to be filled in
    // later by netSocket_ModifyAddr or netSocket_InitPeerAddr.
    if (pAddr != nullptr && netAddress_IsValid(pAddr)) {
        pSock->addr = *pAddr;
    } else {
        netAddress_Init(&pSock->addr);
    }
    netSec_InitSocket(pSock);
    for (NetSocket_Direction &dir : pSock->os.directions) {
        mosFastlock_Create(&dir.lock, 0);
        mosMitCond_Init(&dir.cond);
    }
    for (NetSocket_DirectionStat &stat : pSock->dirStat) {
        mosStat_Init(&stat.totalBytes);
    }
    mosMitCond_Init(&pSock->os.sendList.stopCond);
    pSock->os.quickAck = (UINT32)pNet->confParam.quickAck;
    return TRUE;
}

void netSocket_Destroy(PNetSocket pSock)
{
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket %p destroyed.", pSock);
    // The socket must have been taken down first: netSocket_CloseUnregistered is what brings an
    // opened socket back to INIT with descriptor -1. Destroying it earlier would remove conditions
    // and locks that poll callbacks still use.
    MOS_ASSERT(pSock->state == SOCKET_STATE__INIT);
    MOS_ASSERT(pSock->socket == (-1));
    for (NetSocket_Direction &dir : pSock->os.directions) {
        mosMitCond_Destroy(&dir.cond);
        mosFastlock_Destroy(&dir.lock);
    }
    for (NetSocket_DirectionStat &stat : pSock->dirStat) {
        mosStat_Destroy(&stat.totalBytes);
    }
    mosMitCond_Destroy(&pSock->os.sendList.stopCond);
    netSec_DestroySocket(pSock);
}

// Opens the listening socket on the port held in addr, whose type also selects the socket type, so
// the address has to be set beforehand. MOS_RC__NOT_SUPPORTED goes back to the caller, a failed
// bind closes the descriptor and gives MOS_RC__ERROR, and another failure to get a socket trips
// the assertion.
Mos_RC netSocket_SetServer(PNetSocket pSock)
{
    NetSocketType sockType = netSocket_GetSockType(pSock);
    SOCKET fd = INVALID_SOCKET;
    Mos_RC rc = osNet_Socket(&fd, sockType);
    if (rc == MOS_RC__NOT_SUPPORTED) {
        return rc;
    }
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    pSock->socket = fd;
    netSocket_PrepSock(pSock, sockType);
    if (!osNet_Bind(fd, netAddress_GetPort(&pSock->addr), sockType)) {
        MOS_ERROR(MOS_COMP_NET, "Cannot bind port %u", (UINT32)netAddress_GetPort(&pSock->addr));
        osNet_Close(fd);
        pSock->socket = INVALID_SOCKET;
        return MOS_RC__ERROR;
    }
    (void)osNet_Listen(fd);
    // A listener gets no write callback, since it is never armed for writing here; incoming
    // connections arrive as read events and wake netSock_Accept_CK.
    netPollRegFD_Init(&pSock->pollReg, fd, netSocket_UnregDoneEvt, netSocket_ReadEvt, nullptr, netSocket_ErrorEvt);
    // A listener counts as CONNECTED too. The state is set before registration because an error
    // event that found the socket in INIT would panic in netSocket_ErrorEvt.
    netSocket_SetState(pSock, SOCKET_STATE__CONNECTED);
    netPoll_AddSocket(netSocket_Poll(pSock), &pSock->pollReg);
    netPollRegFd_SetTriggers(netSocket_Poll(pSock), &pSock->pollReg, TRUE, FALSE, TRUE);
    return MOS_RC__SUCCESS;
}

// Adopts a descriptor that netSock_Accept_CK delivered. The TCP connection already stands, so the
// socket goes straight from INIT to CONNECTED, again before the poll thread can report anything
// about it. From here on netSock_Disconnect_CK closes the descriptor.
void netSocket_ConnectViaAccept(PNetSocket pSock, SOCKET serverSock)
{
    MOS_ASSERT(pSock->state == SOCKET_STATE__INIT);
    pSock->socket = serverSock;
    netSocket_SetState(pSock, SOCKET_STATE__CONNECTED);
    netSocket_PrepSock(pSock, NET_SOCKET_TYPE__NONE);
    netPollRegFD_Init(&pSock->pollReg, serverSock, netSocket_UnregDoneEvt, netSocket_ReadEvt, netSocket_WriteEvt,
                      netSocket_ErrorEvt);
    netPoll_AddSocket(netSocket_Poll(pSock), &pSock->pollReg);
    netPollRegFd_SetTriggers(netSocket_Poll(pSock), &pSock->pollReg, TRUE, FALSE, TRUE);
}

// Replaces the stored address with the peer's as the system reports it for the descriptor, so the
// socket must already hold a connected one.
BOOL netSocket_InitPeerAddr(PNetSocket pSock)
{
    return mosNet_GetPeerAddress(pSock->socket, &pSock->addr);
}

NetAddress *netSocket_GetPeerAddr(PNetSocket pSock)
{
    return &pSock->addr;
}

// Returns TRUE when the stored address differed and was replaced, FALSE when it was equal. An
// invalid address that differs resets the stored one, and the result is still TRUE. An open
// connection is not touched: the new address counts at the next connect or bind.
BOOL netSocket_ModifyAddr(PNetSocket pSock, const NetAddress *pAddr)
{
    if (netAddress_IsEqual(&pSock->addr, pAddr)) {
        return FALSE;
    }
    if (netAddress_IsValid(pAddr)) {
        pSock->addr = *pAddr;
    } else {
        netAddress_Init(&pSock->addr);
    }
    return TRUE;
}

NetSocketType netSocket_GetSockType(PNetSocket pSock)
{
    return netAddress_AddressTypeToSocketType(pSock->addr.type);
}

// Takes the same path as an error reported by the poll thread: a CONNECTED socket goes to IN_ERR
// and its waiters are aborted. It acquires the send lock itself, and a socket still in INIT ends
// in the panic there.
void netSocket_MarkAsError(PNetSocket pSock)
{
    netSocket_ErrorEvt(&pSock->pollReg);
}

// ---- Poll callbacks ---------------------------------------------------------------

void netSocket_ReadEvt(PNetPoll_RegFd pRegFd)
{
    PNetSocket pSock = netSocket_OfReg(pRegFd);
    NetSocket_Direction *pDir = netSocket_GetRcv(pSock);
    NetSocket_DirectionStat *pStat = &pSock->dirStat[NET_SOCKET_DIRECTION_VAL__RCV];
    mosFastlock_Acquire(&pDir->lock);
    // A waiting receiver is marked as woken but not yet running; netSock_DoIO sets the status to
    // READY once it continues.
    if (pStat->condWaitStatus == MOS_COND_WAIT_STATUS__WAIT_COND) {
        pStat->condWaitStatus = MOS_COND_WAIT_STATUS__WAIT_SCHED;
    }
    // Raised even when nobody waits. A receiver that found the socket empty just before this event
    // compares the number under the same lock and reads again instead of sleeping through the
    // data.
    pDir->readyID = pDir->readyID + 1;
    PMosMit pWoken = mosMitCond_SignalDeferred(&pDir->cond);
    mosFastlock_Release(&pDir->lock);
    // The resume is held back until the lock is free, because the woken receiver's first act is to
    // use that lock.
    if (pWoken != nullptr) {
        mosMit_Resume(pWoken, MOS_RC__SUCCESS);
    }
}

void netSocket_WriteEvt(PNetPoll_RegFd pRegFd)
{
    PNetSocket pSock = netSocket_OfReg(pRegFd);
    NetSocket_Direction *pDir = netSocket_GetSnd(pSock);
    mosFastlock_Acquire(&pDir->lock);
    // The write trigger is armed by a sender just before it waits, so it is switched off again
    // here; a socket with room in its send buffer would otherwise keep reporting write events.
    // Reading and errors stay armed.
    netPollRegFd_SetTriggers(netSocket_Poll(pSock), pRegFd, TRUE, FALSE, TRUE);
    pDir->readyID = pDir->readyID + 1;
    (void)mosMitCond_Signal(&pDir->cond, MOS_RC__SUCCESS);
    mosFastlock_Release(&pDir->lock);
}

void netSocket_ConnectDoneEvt(PNetPoll_RegFd pRegFd)
{
    PNetSocket pSock = netSocket_OfReg(pRegFd);
    NetSocket_Direction *pDir = netSocket_GetSnd(pSock);
    mosFastlock_Acquire(&pDir->lock);
    // The state check makes a late or repeated event harmless to a connect that has already moved
    // on. If the event comes before the connecting task waits, the changed state tells that task
    // not to sleep, so readyID is not needed here.
    if (pSock->state == SOCKET_STATE__CONNECTING) {
        netSocket_SetState(pSock, SOCKET_STATE__CONNECT_DONE);
        (void)mosMitCond_Signal(&pDir->cond, MOS_RC__SUCCESS);
    }
    mosFastlock_Release(&pDir->lock);
}

// Wakes every waiter of both directions with MOS_RC__ABORTED; called with
// the send lock held.
static void netSock_AbortAll(PNetSocket pSock)
{
    (void)mosMitCond_Broadcast(&netSocket_GetSnd(pSock)->cond, MOS_RC__ABORTED);
    // The receive lock is taken inside the send lock. Code that needs both must keep this order,
    // or two threads could block each other.
    NetSocket_Direction *pRcv = netSocket_GetRcv(pSock);
    mosFastlock_Acquire(&pRcv->lock);
    (void)mosMitCond_Broadcast(&pRcv->cond, MOS_RC__ABORTED);
    mosFastlock_Release(&pRcv->lock);
}

void netSocket_ErrorEvt(PNetPoll_RegFd pRegFd)
{
    PNetSocket pSock = netSocket_OfReg(pRegFd);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Error event to socket %d state %d", pSock->socket, (int)pSock->state);
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    mosFastlock_Acquire(&pSnd->lock);
    switch (pSock->state) {
    case SOCKET_STATE__CONNECTED:
        // The state changes before the waiters are woken. A receiver about to wait checks the
        // state under its own lock, so it either sees IN_ERR or is already waiting and gets the
        // broadcast.
        netSocket_SetState(pSock, SOCKET_STATE__IN_ERR);
        netSock_AbortAll(pSock);
        break;
    // While connecting, the outcome is left to netSock_ConnectFinish, which asks the socket for
    // its error. In IN_ERR the waiters were already aborted, and in CLOSING the disconnect wakes
    // them itself.
    case SOCKET_STATE__CONNECTING:
    case SOCKET_STATE__CONNECT_DONE:
    case SOCKET_STATE__IN_ERR:
    case SOCKET_STATE__CLOSING:
        break;
    default:
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Unexpected state %d during error callback", (int)pSock->state);
        MOS_PANIC("error event on a socket that is not open");
    }
    mosFastlock_Release(&pSnd->lock);
}

void netSocket_UnregDoneEvt(PNetPoll_RegFd pRegFd)
{
    PNetSocket pSock = netSocket_OfReg(pRegFd);
    PMosMit pMit = pSock->pUnregMit;
    MOS_ASSERT(pMit != nullptr);
    // Cleared before the task is scheduled, because that task may at once close the descriptor and
    // use the socket again.
    pSock->pUnregMit = nullptr;
    mosMit_GenCKSched(pMit, MOS_RC__SUCCESS);
}

// ---- Transfer ---------------------------------------------------------------------

// The most slots a view of a vector has: the header slot and every buffer.
constexpr UINT32 NET_SOCK__MAX_VIEW_SLOTS = NET_IOV__LARGE_SLOTS;

// Writes to pSlots (room for NET_SOCK__MAX_VIEW_SLOTS) the slots of what is
// left of the vector from byte offset on, pointing into its buffers; returns
// their count. Slots before offset and empty ones are left out.
static UINT32 netSock_ViewFrom(const NetSmallIov *pIov, UINT32 offset, NetIovBuf *pSlots)
{
    const NetIovBuf *pSrc = netIov_lGetOsIov(pIov);
    const UINT32 numSrc = netIov_lGetOsIovCount(pIov);
    MOS_ASSERT(numSrc <= NET_SOCK__MAX_VIEW_SLOTS);
    UINT32 num = 0;
    for (UINT32 i = 0; i < numSrc; i++) {
        // For slots of 16, 0 and 100 bytes and offset 20, the first slot takes 16 off the offset,
        // the empty one takes nothing, and the third yields a single view slot starting at byte 4
        // with 96 bytes. The source vector stays unchanged, so a view can be built again after a
        // further partial transfer.
        if (offset >= pSrc[i].iov_len) {
            offset -= (UINT32)pSrc[i].iov_len;
            continue;
        }
        pSlots[num].iov_base = static_cast<UINT8 *>(pSrc[i].iov_base) + offset;
        pSlots[num].iov_len = pSrc[i].iov_len - offset;
        num++;
        offset = 0;
    }
    return num;
}

// One system call over what is left of the vector from offset on.
static Mos_RC netSock_CallOnView(PNetSocket_IOVFunc pFunc, PNetSocket pSock, PNetSmallIov pIov, UINT32 offset,
                                 UINT32 *pBytes)
{
    // With nothing moved yet the vector's own slots serve as they are, which spares building a
    // view.
    if (offset == 0) {
        return pFunc(pSock->socket, netIov_lGetOsIov(pIov), netIov_lGetOsIovCount(pIov), pBytes);
    }
    NetIovBuf slots[NET_SOCK__MAX_VIEW_SLOTS];
    const UINT32 numSlots = netSock_ViewFrom(pIov, offset, slots);
    return pFunc(pSock->socket, slots, numSlots, pBytes);
}

// Copies len bytes to the vector's slots from byte offset on.
static void netSock_CopyToIov(PNetSmallIov pIov, UINT32 offset, const UINT8 *pSrc, UINT32 len)
{
    NetIovBuf slots[NET_SOCK__MAX_VIEW_SLOTS];
    const UINT32 numSlots = netSock_ViewFrom(pIov, offset, slots);
    for (UINT32 i = 0; i < numSlots && len != 0; i++) {
        const UINT32 n = slots[i].iov_len < len ? (UINT32)slots[i].iov_len : len;
        memcpy(slots[i].iov_base, pSrc, n);
        pSrc += n;
        len -= n;
    }
}

// A receive: bytes read ahead first; then, unless the socket is known to be
// drained since readyID, one read of what is left of the vector followed by
// the read-ahead buffer. *pbCalled tells whether a system call was made.
static Mos_RC netSock_RecvCall(PNetSocket pSock, NetSocket_MitArea *pSockArea, PNetSmallIov pIov, UINT64 readyID,
                               UINT32 *pBytes, BOOL *pbCalled)
{
    NetSocket_RcvAhead *pAhead = &pSock->rcvAhead;
    const UINT32 want = pIov->totalSizeOfData - pSockArea->offsetInReq;
    *pbCalled = FALSE;
    // Buffered bytes are handed out without a system call and may satisfy just part of the
    // request. With 300 bytes ahead and 100 wanted, 100 are copied and start moves up by 100; the
    // loop in netSock_DoIO comes back for more if the request is larger than the buffer's content.
    if (pAhead->end != pAhead->start) {
        UINT32 n = pAhead->end - pAhead->start;
        n = n < want ? n : want;
        netSock_CopyToIov(pIov, pSockArea->offsetInReq, pAhead->buf + pAhead->start, n);
        pAhead->start += n;
        if (pAhead->start == pAhead->end) {
            // An empty buffer must have both marks at 0, since the next read fills it from its
            // first byte and sets end alone.
            pAhead->start = pAhead->end = 0;
        }
        *pBytes = n;
        return MOS_RC__SUCCESS;
    }
    // The last read came back short and no read event has arrived since, so another call would
    // most likely find nothing. Answering NOT_READY sends the caller to its wait, where a newer
    // readyID makes it try again.
    if (pAhead->bDrained && pAhead->drainedReadyID == readyID) {
        return MOS_RC__NOT_READY;
    }
    // One slot more than a full view needs, for the read-ahead buffer that goes last.
    NetIovBuf slots[NET_SOCK__MAX_VIEW_SLOTS + 1];
    const UINT32 numSlots = netSock_ViewFrom(pIov, pSockArea->offsetInReq, slots);
    slots[numSlots].iov_base = pAhead->buf;
    slots[numSlots].iov_len = sizeof(pAhead->buf);
    UINT32 moved = 0;
    Mos_RC rc = pIOFuncs[1](pSock->socket, slots, numSlots + 1, &moved);
    *pbCalled = TRUE;
    *pBytes = 0;
    if (rc == MOS_RC__SUCCESS) {
        // A read that did not fill all the room offered has emptied the socket as of readyID. That
        // number was taken before the call, so data arriving during or after it raises the
        // direction's readyID and makes the mark void.
        pAhead->bDrained = moved < want + sizeof(pAhead->buf) ? TRUE : FALSE;
        pAhead->drainedReadyID = readyID;
        // Bytes beyond the request landed in the read-ahead buffer. With 100 wanted and 160 read,
        // end becomes 60 and the caller is told 100, which keeps its offset within the request.
        if (moved > want) {
            pAhead->end = moved - want;
            moved = want;
        }
        *pBytes = moved;
    } else {
        pAhead->bDrained = FALSE;
    }
    return rc;
}

// Drops the first moved bytes of a gathered send from its slots.
static void netSock_ConsumeGather(NetSocket_MitArea *pSockArea, UINT32 moved)
{
    // Works on the gathered slots in place. With slots of 10 and 20 bytes and 15 moved, the first
    // slot is dropped and the second is left with its base 5 further on and a length of 15. The
    // slot array is used up by the send, so a gathered send has to be set up anew each time.
    while (moved > 0) {
        NetIovBuf *pSlot = pSockArea->pGather;
        MOS_ASSERT(pSockArea->gatherCount > 0);
        if (moved < pSlot->iov_len) {
            pSlot->iov_base = static_cast<UINT8 *>(pSlot->iov_base) + moved;
            pSlot->iov_len -= moved;
            return;
        }
        moved -= (UINT32)pSlot->iov_len;
        pSockArea->pGather++;
        pSockArea->gatherCount--;
    }
}

// The bytes the transfer moves in all.
static UINT32 netSock_TransferSize(const NetSocket_MitArea *pSockArea, const NetSmallIov *pIov)
{
    // gatherTotal stays fixed while the gathered slots shrink, so it can be compared with the
    // running offset.
    return pSockArea->pGather != nullptr ? pSockArea->gatherTotal : pIov->totalSizeOfData;
}

// Step 5 of a transfer: one system call over what is left of the vector (or
// of the gathered slots); a plain receive goes through the read-ahead buffer.
static Mos_RC netSock_IoCall(PNetSocket pSock, NetSocket_MitArea *pSockArea, PNetSmallIov pIov, UINT64 readyID,
                             UINT32 *pBytes, BOOL *pbCalled)
{
    if (pSockArea->bRecv) {
        return netSock_RecvCall(pSock, pSockArea, pIov, readyID, pBytes, pbCalled);
    }
    *pbCalled = TRUE;
    if (pSockArea->pGather != nullptr) {
        const Mos_RC rc = pIOFuncs[0](pSock->socket, pSockArea->pGather, pSockArea->gatherCount, pBytes);
        if (rc == MOS_RC__SUCCESS) {
            netSock_ConsumeGather(pSockArea, *pBytes);
        }
        return rc;
    }
    return netSock_CallOnView(pIOFuncs[0], pSock, pIov, pSockArea->offsetInReq, pBytes);
}

static const CHAR_A *netSock_DirName(BOOL bRecv)
{
    return bRecv ? "receiving" : "sending";
}

// Moves one transfer in either direction, looping over system calls until the request is complete,
// a partial receive got something, or the connection fails. When the socket is not ready it waits
// on the direction's condition. Locals are set before MOS_MIT__BEGIN or assigned again after a
// wait, and a change has to keep that: progress that must outlast a wait belongs in the task's
// area, as offsetInReq does.
MOS_MIT__DEFINE_CALLBACK(netSock_DoIO)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    NetSocket_MitArea *pSockArea = &pArea->sockArea;
    PNetSocket pSock = pSockArea->pSock;
    PNetSmallIov pIov = pArea->pIov;
    const UINT32 dirIdx = pSockArea->bRecv ? NET_SOCKET_DIRECTION_VAL__RCV : NET_SOCKET_DIRECTION_VAL__SEND;
    NetSocket_Direction *pDir = &pSock->os.directions[dirIdx];
    NetSocket_DirectionStat *pStat = &pSock->dirStat[dirIdx];
    const UINT64 breakDoIOLoop = pSock->pNet->confParam.breakDoIOLoop;
    UINT64 readyID;
    UINT32 iterations;
    UINT32 moved;
    BOOL bCalled;
    Mos_RC ioRc;
    MOS_MIT__BEGIN;
    MOS_ASSERT(pSockArea->bRecv == FALSE || pSockArea->bRecv == TRUE);
    iterations = 0;
    __rc = MOS_RC__NOT_CONN;
    for (;;) {
        if (netSocket_GetState(pSock) != SOCKET_STATE__CONNECTED) {
            __rc = MOS_RC__NOT_CONN;
            break;
        }
        MOS_ASSERT_DESC(netSock_TransferSize(pSockArea, pIov), "pIOV->totalSizeOfData");
        // Must be read before the system call. An event that arrives between the call and the wait
        // then shows up as a changed number.
        readyID = pDir->readyID;
        // Keeps a busy socket from holding the thread: with breakDoIOLoop at 16, the task yields
        // after 16 calls in a row and starts counting anew. A value of 0 turns the limit off.
        // After the yield the state is checked again from the top.
        if (breakDoIOLoop != 0 && breakDoIOLoop == iterations) {
            MOS_MIT__YIELD;
            iterations = 0;
            continue;
        }
        iterations++;
        moved = 0;
        ioRc = netSock_IoCall(pSock, pSockArea, pIov, readyID, &moved, &bCalled);
        if (bCalled) {
            pStat->numCalls++;
        }
        if (ioRc == MOS_RC__SUCCESS) {
            // On a stream socket a receive of 0 bytes means the peer closed its side, so the
            // transfer ends with NOT_CONN.
            if (moved == 0) {
                MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Socket %p (%d) received 0 bytes, considered error", pSock,
                          pSock->socket);
                __rc = MOS_RC__NOT_CONN;
                break;
            }
            mosStat_AddValue(&pStat->totalBytes, moved);
            MOS_ASSERT_DESC(moved <= netSock_TransferSize(pSockArea, pIov),
                            "dataFilledBytes <= pIOV->totalSizeOfData");
            pSockArea->offsetInReq += moved;
            // A full request ends the transfer, and so does the first successful read of a partial
            // receive, however few bytes it brought.
            if (pSockArea->offsetInReq == netSock_TransferSize(pSockArea, pIov) ||
                (pSockArea->bRecv && pSockArea->bPartialRecv)) {
                MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket %p (%d) finished %s %s %d bytes", pSock,
                          pSock->socket, netSock_DirName(pSockArea->bRecv), "total", (int)pSockArea->offsetInReq);
                __rc = MOS_RC__SUCCESS;
                break;
            }
            continue;
        }
        if (ioRc != MOS_RC__NOT_READY) {
            pStat->numFailures++;
            __rc = MOS_RC__NOT_CONN;
            break;
        }
        if (!pSockArea->bRecv) {
            // Write events are armed just for a blocked send, and before the send lock is taken.
            // If the socket becomes writable at once, netSocket_WriteEvt raises readyID and the
            // check below catches it.
            netPollRegFd_SetTriggers(netSocket_Poll(pSock), &pSock->pollReg, TRUE, TRUE, TRUE);
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket send blocking conditions");
        }
        pStat->brokenOps++;
        if (pSockArea->bRecv) {
            // What the last frame woke on this OS thread (the request's
            // handler, the waiter of a reply) goes first: the option call
            // below need not delay it.
            if (mosUmt_GetUThreadHdlNoAssert() != nullptr && mosUmt_CurrentSchedulerHasWaiters()) {
                mosUmt_Yield();
            }
            netSocket_SetQuickAck(pSock);
        }
        mosFastlock_Acquire(&pDir->lock);
        // An event came after readyID was noted, so its signal found no waiter. Sleeping now could
        // last until some later event; trying the call again costs little.
        if (pDir->readyID != readyID) {
            mosFastlock_Release(&pDir->lock);
            continue;
        }
        // Checked again under the direction's lock, because an abort that ran since the top of the
        // loop found nobody waiting and would not be repeated.
        if (netSocket_GetState(pSock) != SOCKET_STATE__CONNECTED) {
            mosFastlock_Release(&pDir->lock);
            __rc = MOS_RC__NOT_CONN;
            break;
        }
        pStat->condWaitStatus = MOS_COND_WAIT_STATUS__WAIT_COND;
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pDir->cond, &pDir->lock, 0);
        pStat->condWaitStatus = MOS_COND_WAIT_STATUS__READY;
        mosFastlock_Release(&pDir->lock);
        // A wait ended by an abort finishes the transfer; a normal wake-up starts a fresh count of
        // calls.
        if (MOS_MIT__LAST_RC != MOS_RC__SUCCESS) {
            break;
        }
        iterations = 0;
    }
    if (pSockArea->bRecv && pSockArea->bPartialRecv) {
        pSockArea->partialRecvOffset = pSockArea->offsetInReq;
    }
    // The count of moved bytes is kept for the caller even after a failure. The offset returns to
    // 0 here because the next transfer does not clear it at its start.
    pSockArea->movedInReq = pSockArea->offsetInReq;
    pSockArea->offsetInReq = 0;
    MOS_MIT__FINISH;
}

// ---- Serialised send queue ----------------------------------------------------------

Mos_RC netSocket_ReleaseExclusiveMit(PMosMit pMit, PNetSocket pSock, NetSocketMitList *pMitList,
                                     PMosFastlock_Base pLock, Mos_RC rc)
{
    // Hands the exclusive right to send to the next waiter, or clears the queue when the socket is
    // no longer CONNECTED. The caller must be the current owner, pLock must be the lock that
    // guards pMitList, and rc passes through unchanged so a step can return it directly. The list
    // is a parameter, so the function is not tied to the raw send queue.
    MOS_ASSERT(pMitList->pCurrMit == pMit);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Mit %p releasing on socket %u.", pMit, (UINT32)pSock->socket);
    mosFastlock_Acquire(pLock);
    pMitList->pCurrMit = nullptr;
    if (pSock->state == SOCKET_STATE__CONNECTED) {
        MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pMitList->mitList);
        if (pNode == nullptr) {
            mosFastlock_Release(pLock);
            return rc;
        }
        PMosMit pNext = MOS_START_OF_STRUCT(pNode, MosMit, node);
        // The successor becomes owner before the lock is released, so a newly arriving sender
        // queues up behind it. With A sending and B and C waiting, A's release makes B the owner
        // and leaves C at the head.
        pMitList->pCurrMit = pNext;
        mosFastlock_Release(pLock);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Scheduled Mit %p for socket %u", pNext, (UINT32)pSock->socket);
        mosMit_Resume(pNext, MOS_RC__SUCCESS);
        return rc;
    }
    // New senders are already refused by the state check, so the queue cannot refill after this.
    // Once it is empty with no owner, stopCond lets a waiting netSock_Disconnect_CK go on.
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Socket disconnected. Will clean up Mit waiters list.");
    for (;;) {
        MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pMitList->mitList);
        if (pNode == nullptr) {
            break;
        }
        mosMit_Resume(MOS_START_OF_STRUCT(pNode, MosMit, node), MOS_RC__ABORTED);
    }
    (void)mosMitCond_Signal(&pMitList->stopCond, MOS_RC__SUCCESS);
    mosFastlock_Release(pLock);
    return rc;
}

// Sends one whole request as the sole owner of the raw send path, so that partial writes of two
// tasks cannot mix on the stream.
MOS_MIT__DEFINE_CALLBACK(netSock_SendRaw_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    NetSocketMitList *pSendList = &pSock->os.sendList;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pSnd->lock);
    if (pSock->state != SOCKET_STATE__CONNECTED) {
        mosFastlock_Release(&pSnd->lock);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    // The task queues under the lock and sleeps. When it is resumed with success,
    // netSocket_ReleaseExclusiveMit has already made it the owner; after a failed wake-up it owns
    // nothing and must leave without releasing.
    if (pSendList->pCurrMit != nullptr) {
        MOS_DLIST__ADD_NODE_AT_TAIL(&pSendList->mitList, &pMit->node);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Mit %p will wait on socket %u", pMit, (UINT32)pSock->socket);
        MOS_MIT__STASH_AND_UNLOCK(&pSnd->lock, FALSE);
        if (MOS_MIT__LAST_RC != MOS_RC__SUCCESS) {
            MOS_MIT__RETURN(MOS_MIT__LAST_RC);
        }
    } else {
        pSendList->pCurrMit = pMit;
        mosFastlock_Release(&pSnd->lock);
    }
    MOS_MIT__CALL(netSock_DoIO);
    // The release runs whatever the transfer returned; skipping it on an error would leave the
    // queued senders and a disconnect waiting.
    MOS_MIT__RETURN(netSocket_ReleaseExclusiveMit(pMit, pSock, pSendList, &pSnd->lock, MOS_MIT__LAST_RC));
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(netSock_RecvRaw_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    MOS_MIT__BEGIN;
    // One receiver at a time is a precondition: the read-ahead buffer is used without a lock, and
    // a read event wakes a single waiter.
    MOS_ASSERT_DESC(mosMitCond_WaitersNum(&netSocket_GetRcv(pSock)->cond) == 0,
                    "mosMitCond_WaitersNum(&netSocket_GetRcv(pNetSock)->cond) == 0");
    MOS_MIT__CALL_AND_RETURN(netSock_DoIO);
    MOS_MIT__FINISH;
}

// Sets the direction of the transfer; TRUE when the socket runs TLS, whose
// steps then move the transfer.
static BOOL netSock_EnterTransfer(PMosMit pMit, BOOL bRecv)
{
    NetSocket_MitArea *pSockArea = &netMit_AreaOf(pMit)->sockArea;
    // netSock_DoIO picks its direction, lock and condition from this flag, so it has to be set
    // before any transfer step runs, on plain and TLS sockets alike.
    pSockArea->bRecv = bRecv;
    return pSockArea->pSock->secSocket.secMode != NET_SEC_MODE__UNSECURE ? TRUE : FALSE;
}

// Entry point for sends: the secure mode decides between the encrypting step and the raw queue.
// Either call also returns its result, so the raw step is not reached on a TLS socket.
MOS_MIT__DEFINE_CALLBACK(netSock_Send_CK)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    if (netSock_EnterTransfer(pMit, FALSE)) {
        MOS_MIT__CALL_AND_RETURN(netSec_Send_CK);
    }
    MOS_MIT__CALL_AND_RETURN(netSock_SendRaw_CK);
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(netSock_Recv_CK)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    if (netSock_EnterTransfer(pMit, TRUE)) {
        MOS_MIT__CALL_AND_RETURN(netSec_Recv_CK);
    }
    MOS_MIT__CALL_AND_RETURN(netSock_RecvRaw_CK);
    MOS_MIT__FINISH;
}

// ---- Removal from the poll thread --------------------------------------------------

// Asks the poll thread to drop the registration; the task continues once
// netSocket_UnregDoneEvt resumes it, after which no event of the descriptor
// can be dispatched and it may be closed.
MOS_MIT__DEFINE_CALLBACK(netSock_Unregister_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    MOS_MIT__BEGIN;
    // Stored before the request goes out, because the poll thread may answer right away and
    // netSocket_UnregDoneEvt asserts that a task is there to resume.
    pSock->pUnregMit = pMit;
    MOS_MIT__CALL_ASYNC_FUNC(netPoll_RemSocket, netSocket_Poll(pSock), &pSock->pollReg);
    MOS_MIT__FINISH;
}

// Closes the unregistered descriptor and returns the socket to INIT.
static void netSocket_CloseUnregistered(PNetSocket pSock)
{
    // Unregistration must be complete before this: the system may give the same descriptor number
    // to another socket at once, and a leftover registration would then deliver events for the
    // wrong one.
    osNet_Close(pSock->socket);
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    mosFastlock_Acquire(&pSnd->lock);
    pSock->socket = -1;
    // Unread bytes belong to the old connection and must not reach the next one. The drained mark
    // goes too: readyID is not reset, so an old mark could match and make the first receive of a
    // new connection skip its read.
    pSock->rcvAhead.start = pSock->rcvAhead.end = 0;
    pSock->rcvAhead.bDrained = FALSE;
    netSocket_SetState(pSock, SOCKET_STATE__INIT);
    mosFastlock_Release(&pSnd->lock);
}

// ---- Connect ----------------------------------------------------------------------

// Steps 1 and 2 of a connect: a registered non-blocking descriptor in
// CONNECTING; FALSE when no descriptor could be had.
static BOOL netSock_ConnectPrepare(PNetSocket pSock)
{
    MOS_ASSERT(pSock->state == SOCKET_STATE__INIT);
    SOCKET fd = INVALID_SOCKET;
    if (osNet_Socket(&fd, netSocket_GetSockType(pSock)) != MOS_RC__SUCCESS) {
        pSock->socket = -1;
        return FALSE;
    }
    pSock->socket = fd;
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket 0x%p FD %d doing connect", pSock, fd);
    netSocket_PrepSock(pSock, NET_SOCKET_TYPE__NONE);
    // Set before registration, so that an event from the poll thread finds CONNECTING and not
    // INIT, on which netSocket_ErrorEvt panics. The write callback is netSocket_ConnectDoneEvt at
    // first, since writability is how a pending connect reports its end.
    netSocket_SetState(pSock, SOCKET_STATE__CONNECTING);
    netPollRegFD_Init(&pSock->pollReg, fd, netSocket_UnregDoneEvt, netSocket_ReadEvt, netSocket_ConnectDoneEvt,
                      netSocket_ErrorEvt);
    netPoll_AddSocket(netSocket_Poll(pSock), &pSock->pollReg);
    return TRUE;
}

// Step 5, under the send lock: TRUE when the connection stands.
static BOOL netSock_ConnectFinish(PNetSocket pSock)
{
    netSocket_SetState(pSock, SOCKET_STATE__CONNECT_DONE);
    // Becoming writable says just that the attempt is over; whether it succeeded is told by the
    // socket's own error, where 0 means connected. On failure the state stays CONNECT_DONE and the
    // caller takes the socket down.
    int soError = netSocket_GetSoError(pSock);
    if (soError != 0) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Connect failed for socket %p FD %u with error %d", pSock,
                  (UINT32)pSock->socket, soError);
        return FALSE;
    }
    // Write events are switched off before the callback is exchanged, and CONNECTED comes last,
    // when the registration is ready for ordinary transfers.
    netPollRegFd_SetTriggers(netSocket_Poll(pSock), &pSock->pollReg, TRUE, FALSE, TRUE);
    netPollRegFd_ModWriteCK(&pSock->pollReg, netSocket_WriteEvt);
    netSocket_SetState(pSock, SOCKET_STATE__CONNECTED);
    return TRUE;
}

// Opens the connection to addr and waits no longer than the connect timeout queue allows. Failures
// are reported as MOS_RC__NOT_CONN, and the socket is then back in INIT without a descriptor, so
// another attempt can start from there.
MOS_MIT__DEFINE_CALLBACK(netSock_Connect_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    Mos_RC connRc;
    MOS_MIT__BEGIN;
    if (!netSock_ConnectPrepare(pSock)) {
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    connRc = mosNet_Connect(pSock->socket, &pSock->addr);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Socket %p sync status %s", pSock, MOS_RC__GET_STR(connRc));
    mosFastlock_Acquire(&pSnd->lock);
    if (connRc == MOS_RC__PENDING) {
        netPollRegFd_SetTriggers(netSocket_Poll(pSock), &pSock->pollReg, FALSE, TRUE, TRUE);
        // The event may already have come between the connect call and taking the lock. The task
        // sleeps just while the state is still CONNECTING; otherwise the attempt has ended and its
        // result is read below.
        if (pSock->state == SOCKET_STATE__CONNECTING) {
            MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &pSnd->cond, &pSnd->lock,
                               (MosTimerQ_ID)pSock->pNet->confParam.connectTimeoutQ);
            // A timeout or an abort arrives here as a code other than success and leads to the
            // cleanup. The lock is held again after the wait, as both exits below release it.
            connRc = MOS_MIT__LAST_RC;
        } else {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Mit: %p.Socket %p not going to sleep. ID %lu", pMit, pSock,
                      (unsigned long)pSnd->readyID);
            connRc = MOS_RC__SUCCESS;
        }
    }
    if (connRc == MOS_RC__SUCCESS && netSock_ConnectFinish(pSock)) {
        mosFastlock_Release(&pSnd->lock);
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    }
    mosFastlock_Release(&pSnd->lock);
    // The descriptor was registered even if the connect failed at once, so it has to leave the
    // poll thread before it is closed.
    MOS_MIT__CALL(netSock_Unregister_CK);
    netSocket_CloseUnregistered(pSock);
    MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    MOS_MIT__FINISH;
}

// ---- Accept -----------------------------------------------------------------------

MOS_MIT__DEFINE_CALLBACK(netSock_Accept_CK)
{
    MOS_MIT__VARS;
    NetSocket_MitArea *pSockArea = &netMit_AreaOf(pMit)->sockArea;
    PNetSocket pSock = pSockArea->pSock;
    NetSocket_Direction *pRcv = netSocket_GetRcv(pSock);
    UINT64 readyID;
    SOCKET fd;
    int acceptErrno;
    MOS_MIT__BEGIN;
    for (;;) {
        readyID = pRcv->readyID;
        fd = osNet_Accept(pSock->socket);
        // Saved right away, because trace or lock calls that follow could overwrite errno.
        acceptErrno = errno;
        if (fd != INVALID_SOCKET) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "New socket %d accepted", fd);
            pSockArea->acceptedSocket = fd;
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
        if (acceptErrno != EAGAIN && acceptErrno != EWOULDBLOCK) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Accept failed with error %d", acceptErrno);
            MOS_MIT__RETURN(MOS_RC__ERROR);
        }
        mosFastlock_Acquire(&pRcv->lock);
        // A connection may have arrived after the failed accept; its event raised readyID with
        // nobody waiting, so accept is tried again.
        if (readyID != pRcv->readyID) {
            mosFastlock_Release(&pRcv->lock);
            continue;
        }
        // A listener being stopped is not waited on again: its stop may have
        // signalled before this task came to wait.
        if (netSocket_GetState(pSock) == SOCKET_STATE__CLOSING) {
            mosFastlock_Release(&pRcv->lock);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pRcv->cond, &pRcv->lock, 0);
        mosFastlock_Release(&pRcv->lock);
        if (MOS_MIT__LAST_RC != MOS_RC__SUCCESS) {
            MOS_MIT__RETURN(MOS_MIT__LAST_RC);
        }
    }
    MOS_MIT__FINISH;
}

// ---- Disconnect -------------------------------------------------------------------

MOS_MIT__DEFINE_CALLBACK(netSock_Disconnect_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    NetSocket_Direction *pSnd = netSocket_GetSnd(pSock);
    NetSocket_Direction *pRcv = netSocket_GetRcv(pSock);
    NetSocketMitList *pSendList = &pSock->os.sendList;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pSnd->lock);
    if (pSock->state != SOCKET_STATE__CONNECTED && pSock->state != SOCKET_STATE__IN_ERR) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Unexpected state %d during disconnect", (int)pSock->state);
        MOS_PANIC("disconnect of a socket that is not open");
    }
    // CLOSING comes first: from now on new senders are turned away, and the current owner's
    // release clears the queue instead of passing it on.
    netSocket_SetState(pSock, SOCKET_STATE__CLOSING);
    (void)mosMitCond_Signal(&pSnd->cond, MOS_RC__ABORTED);
    if (pSendList->pCurrMit != nullptr || MOS_DLIST__GET_COUNT(&pSendList->mitList) != 0) {
        // Waits for the last owner to leave, which signals stopCond under this same lock, so the
        // signal cannot slip in between the check and the wait.
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pSendList->stopCond, &pSnd->lock, 0);
        MOS_ASSERT(pSendList->pCurrMit == nullptr && MOS_DLIST__GET_COUNT(&pSendList->mitList) == 0);
    }
    mosFastlock_Release(&pSnd->lock);
    MOS_MIT__CALL(netSec_Disconnect_CK);
    mosFastlock_Acquire(&pRcv->lock);
    (void)mosMitCond_Signal(&pRcv->cond, MOS_RC__ABORTED);
    mosFastlock_Release(&pRcv->lock);
    MOS_MIT__CALL(netSock_Unregister_CK);
    netSocket_CloseUnregistered(pSock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}
