/*
 * Runs TLS over a path's socket with a handle that works on memory, while the raw socket calls
 * move the ciphertext. For a TLS connection netSec_Connect_CK and netSec_SslAccept_CK first
 * exchange a plain request and response, then attach the handle and run the handshake. Afterwards
 * netSec_Send_CK encrypts a whole transfer and sends it as the sole owner of the sending side, and
 * netSec_Recv_CK decrypts what the handle has before it reads more. Raw transfers borrow the
 * task's area, so the caller's transfer is parked meanwhile. netSec_Disconnect_CK waits for the
 * senders before the handle is freed.
 */
#include "net/net_sec.h"

#include <cstring>

#include "mit/mos_mit_cond.h"
#include "mit/mos_mit_timer.h"
#include "mos_assert.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_path_intern.h"
#include "net/net_socket.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_ssl_handle.h"

// Both values also index saved and cipherIov, so each direction has its own slot and a send and a
// receive can be parked on one socket at the same time.
#define NET_SEC__SND NET_SOCKET_DIRECTION_VAL__SEND
#define NET_SEC__RCV NET_SOCKET_DIRECTION_VAL__RCV

// ---- Configuration -------------------------------------------------------------------
void netSecConf_ResetConParams(NetSecConParams *pConParams)
{
    memset(pConParams, 0, sizeof(*pConParams));
    pConParams->secMode = NET_SEC_MODE__UNSECURE;
    pConParams->serverSecPolicy = NET_SEC_SERVER_POLICY__SOCKET;
}

void netSecConf_Reset(NetSecConf *pConf)
{
    netSecConf_ResetConParams(&pConf->serverParams);
    netSecConf_ResetConParams(&pConf->clientParams);
}

void netSecConf_Init(NetSecConf *pConf)
{
    // The reset comes first, so that with SSL disabled both roles are left plain and not half set.
    netSecConf_Reset(pConf);
    const PMosSecurityConf pSecConf = mosSecurity_GetConf();
    if (!pSecConf->sslConf.bEnable) {
        return;
    }
    // Client and server role get the same settings here. A certificate object is not part of these
    // shared defaults, so its pointer is cleared.
    for (NetSecConParams *pParams : {&pConf->serverParams, &pConf->clientParams}) {
        pParams->secMode = NET_SEC_MODE__SECURE_SSL;
        pParams->serverSecPolicy =
            pSecConf->bServerAllowUnsecure ? NET_SEC_SERVER_POLICY__ALLOW_UNSECURE : NET_SEC_SERVER_POLICY__SOCKET;
        pParams->protoParams.sslContextId = pSecConf->sslConf.contextId;
        pParams->protoParams.pPeerCertOpq = nullptr;
    }
}

BOOL netSec_PlainPathAllowed(PNet pNet, const NetAddress *pPeer)
{
    // The server role's settings decide, since they say what this side accepts. In SSL mode,
    // ALLOW_LOCAL_UNSECURE admits a plain path from the local host and refuses one from another
    // host; the SOCKET policy refuses both.
    const NetSecConParams *pServer = &net_GetSecConf(pNet)->serverParams;
    if (pServer->secMode != NET_SEC_MODE__SECURE_SSL ||
        pServer->serverSecPolicy == NET_SEC_SERVER_POLICY__ALLOW_UNSECURE) {
        return TRUE;
    }
    return pServer->serverSecPolicy == NET_SEC_SERVER_POLICY__ALLOW_LOCAL_UNSECURE && netAddress_IsLocalHost(pPeer);
}

// ---- Socket state --------------------------------------------------------------------
void netSec_InitSocket(PNetSocket pSock)
{
    // The other fields must be zero already: netSec_DestroySocket tests the vectors' magic and
    // frees pRawReadBuf even on a socket that never ran TLS, and netSec_SocketSetSsl takes a
    // non-null buffer as allocated.
    NetSecSocket *pSec = &pSock->secSocket;
    pSec->secMode = NET_SEC_MODE__UNSECURE;
    mosFastlock_Create(&pSec->secSendListLock, 0);
    mosMitCond_Init(&pSec->secSendList.stopCond);
}

// Frees the handle and makes the socket plain; nothing may use the handle.
static void netSec_ReleaseHandle(PNetSocket pSock)
{
    NetSecSocket *pSec = &pSock->secSocket;
    // Handle and mode are taken back under the lock, so a task in netSec_AcquireSend_CK sees
    // either the attached handle or none. Disconnecting and destroying follow outside the lock on
    // the local copy.
    mosFastlock_Acquire(&pSec->secSendListLock);
    PMosSslSocketHandle pHandle = pSec->pSslSocketHandle;
    pSec->pSslSocketHandle = nullptr;
    pSec->secMode = NET_SEC_MODE__UNSECURE;
    mosFastlock_Release(&pSec->secSendListLock);
    if (pHandle != nullptr) {
        (void)mosSsl_Disconnect(pHandle);
        mosSsl_DestroySocketHandle(pHandle);
    }
}

void netSec_DestroySocket(PNetSocket pSock)
{
    NetSecSocket *pSec = &pSock->secSocket;
    netSec_ReleaseHandle(pSock);
    for (NetSmallIov &iov : pSec->cipherIov) {
        // Only a socket that ran TLS has set its vectors up.
        if (iov.initializedMagic != 0) {
            netIov_Destroy(&iov);
        }
    }
    mos_MemFree(pSec->pRawReadBuf);
    pSec->pRawReadBuf = nullptr;
    mosMitCond_Destroy(&pSec->secSendList.stopCond);
    mosFastlock_Destroy(&pSec->secSendListLock);
}

// Attaches the handle: from now on the socket's bytes are TLS records.
static BOOL netSec_SocketSetSsl(PNetSocket pSock, PMosSslSocketHandle pHandle)
{
    NetSecSocket *pSec = &pSock->secSocket;
    // The read buffer is allocated at the first attach and kept until netSec_DestroySocket, so a
    // later session reuses it. On failure the handle is not attached and still belongs to the
    // caller.
    if (pSec->pRawReadBuf == nullptr) {
        pSec->pRawReadBuf =
            static_cast<UINT8 *>(mos_MemMalloc(NET_SEC__RAW_READ_SIZE, MOS_MAX_MALLOC_SIZE, __func__, TRUE));
        if (pSec->pRawReadBuf == nullptr) {
            return FALSE;
        }
    }
    mosFastlock_Acquire(&pSec->secSendListLock);
    // An old handle must have been released before; overwriting it here would leave nobody to free
    // it.
    MOS_ASSERT(pSec->pSslSocketHandle == nullptr);
    pSec->pSslSocketHandle = pHandle;
    pSec->secMode = NET_SEC_MODE__SECURE_SSL;
    mosFastlock_Release(&pSec->secSendListLock);
    return TRUE;
}

// ---- The caller's transfer parked beside a raw one ------------------------------------
static void netSec_Park(Net_MitArea *pArea, UINT32 dir, void *pBuf, UINT32 len)
{
    NetSecSocket *pSec = &pArea->sockArea.pSock->secSocket;
    NetSocket_MitArea *pSockArea = &pArea->sockArea;
    NetSecSavedIo *pSaved = &pSec->saved[dir];
    // The raw socket calls take their transfer from the same area fields as the caller's, so those
    // are saved before they are replaced. Each park must be followed by netSec_Unpark with the
    // same direction, on failure too, or the caller's vector stays lost.
    pSaved->pIov = pArea->pIov;
    pSaved->offsetInReq = pSockArea->offsetInReq;
    pSaved->pGather = pSockArea->pGather;
    pSaved->gatherCount = pSockArea->gatherCount;
    pSaved->gatherTotal = pSockArea->gatherTotal;
    pSaved->bPartialRecv = pSockArea->bPartialRecv;
    netIov_Reset(&pSec->cipherIov[dir]);
    netIov_AddBuffer(&pSec->cipherIov[dir], pBuf, len, NET_IOV_BUF_TYPE__STATIC);
    pArea->pIov = &pSec->cipherIov[dir];
    pSockArea->offsetInReq = 0;
    pSockArea->pGather = nullptr;
    pSockArea->bRecv = dir == NET_SEC__RCV ? TRUE : FALSE;
    // A raw receive may end with fewer bytes than asked for, as the length of the arriving
    // ciphertext is not known beforehand. A raw send has to move the whole buffer.
    pSockArea->bPartialRecv = pSockArea->bRecv;
    pSockArea->partialRecvOffset = 0;
}

static void netSec_Unpark(Net_MitArea *pArea, UINT32 dir)
{
    NetSecSocket *pSec = &pArea->sockArea.pSock->secSocket;
    NetSocket_MitArea *pSockArea = &pArea->sockArea;
    const NetSecSavedIo *pSaved = &pSec->saved[dir];
    // partialRecvOffset and movedInReq are not put back: the first gives netSec_SslRecv_CK its
    // byte count, the second is set by netSec_Send_CK and netSec_Recv_CK when they end.
    netIov_Reset(&pSec->cipherIov[dir]);
    pArea->pIov = pSaved->pIov;
    pSockArea->offsetInReq = pSaved->offsetInReq;
    pSockArea->pGather = pSaved->pGather;
    pSockArea->gatherCount = pSaved->gatherCount;
    pSockArea->gatherTotal = pSaved->gatherTotal;
    pSockArea->bPartialRecv = pSaved->bPartialRecv;
    pSockArea->bRecv = dir == NET_SEC__RCV ? TRUE : FALSE;
}

// TRUE for a socket in TLS mode; another is traced.
static BOOL netSec_IsTls(PNetSocket pSock)
{
    if (pSock->secSocket.secMode != NET_SEC_MODE__SECURE_SSL) {
        MOS_WARNING(MOS_COMP_NET, "Invalid security mode (%d)", (int)pSock->secSocket.secMode);
        return FALSE;
    }
    return TRUE;
}

static Mos_RC netSec_AbortedIsNotConn(Mos_RC rc)
{
    return rc == MOS_RC__ABORTED ? MOS_RC__NOT_CONN : rc;
}

// ---- Raw ciphertext ------------------------------------------------------------------
// Sends what the handle's write buffer holds.
static MOS_MIT__DEFINE_CALLBACK(netSec_SslSend_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetSocket pSock = pArea->sockArea.pSock;
    PMosSslSocketHandle pHandle = pSock->secSocket.pSslSocketHandle;
    UINT8 *pData = nullptr;
    UINT32 len = 0;
    Mos_RC rc;
    MOS_MIT__BEGIN;
    rc = mosSsl_WriteGetData(pHandle, &pData, &len);
    if (rc == MOS_RC__NO_MORE_ELEMENTS) {
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Failed to get data to send (%s)", MOS_RC__GET_STR(rc));
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Sending %u bytes on socket %d (handle %p)", len, (int)pSock->socket,
              (void *)pHandle);
    // pData points into the handle, so the handle learns through mosSsl_WriteDone that the bytes
    // are gone only after the raw send has succeeded.
    netSec_Park(pArea, NET_SEC__SND, pData, len);
    MOS_MIT__CALL(netSock_SendRaw_CK);
    // The task can be suspended in the call, so area and socket are fetched again after it and the
    // locals are not carried across. The callbacks below do the same.
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    netSec_Unpark(pArea, NET_SEC__SND);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Could not send on socket %d (handle %p) (%s)", (int)pSock->socket,
                  (void *)pSock->secSocket.pSslSocketHandle, MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN(netSec_AbortedIsNotConn(__rc));
    }
    mosSsl_WriteDone(pSock->secSocket.pSslSocketHandle);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Reads what has arrived (at least one byte) and hands it to the handle.
static MOS_MIT__DEFINE_CALLBACK(netSec_SslRecv_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetSocket pSock = pArea->sockArea.pSock;
    UINT32 got;
    Mos_RC rc;
    MOS_MIT__BEGIN;
    // There is one read buffer and one parking slot per socket for this direction, so only one
    // task may receive on a socket at a time.
    netSec_Park(pArea, NET_SEC__RCV, pSock->secSocket.pRawReadBuf, NET_SEC__RAW_READ_SIZE);
    MOS_MIT__CALL(netSock_RecvRaw_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    // The bytes that really arrived, from 1 up to NET_SEC__RAW_READ_SIZE. If 100 came, only these
    // 100 go to the handle, whatever the buffer still holds from earlier reads.
    got = pArea->sockArea.partialRecvOffset;
    netSec_Unpark(pArea, NET_SEC__RCV);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__RETURN(netSec_AbortedIsNotConn(__rc));
    }
    MOS_ASSERT(got > 0 && got <= NET_SEC__RAW_READ_SIZE);
    rc = mosSsl_ReadPrepare(pSock->secSocket.pSslSocketHandle, pSock->secSocket.pRawReadBuf, got);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Failed to prepare read of %u bytes (handle %p) (%s)", got,
                  (void *)pSock->secSocket.pSslSocketHandle, MOS_RC__GET_STR(rc));
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// The handshake loop: steps of the handle, its ciphertext sent, more read.
static MOS_MIT__DEFINE_CALLBACK(netSec_SslHandshake_CK)
{
    MOS_MIT__VARS;
    NetSecSocket *pSec = &netMit_AreaOf(pMit)->sockArea.pSock->secSocket;
    Mos_RC rc;
    MOS_MIT__BEGIN;
    for (;;) {
        pSec = &netMit_AreaOf(pMit)->sockArea.pSock->secSocket;
        // The two flags are kept in the socket's state and not in locals, because bShouldRead is
        // still needed after the send below, where the task may have been suspended.
        rc = mosSsl_Handshake(pSec->pSslSocketHandle, &pSec->bShouldRead, &pSec->bShouldWrite);
        if (rc == MOS_RC__SUCCESS) {
            break;
        }
        if (rc != MOS_RC__PENDING) {
            MOS_WARNING(MOS_COMP_NET, "Handshake failed (%s)", MOS_RC__GET_STR(rc));
            MOS_MIT__RETURN(MOS_RC__ERROR);
        }
        // Writing comes before reading: the peer may need these bytes before it answers, and
        // reading first could leave both sides waiting.
        if (pSec->bShouldWrite) {
            MOS_MIT__CALL(netSec_SslSend_CK);
            if (__rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL send failed (%s)", MOS_RC__GET_STR(__rc));
                MOS_MIT__RETURN_LAST_RC;
            }
            pSec = &netMit_AreaOf(pMit)->sockArea.pSock->secSocket;
        }
        if (pSec->bShouldRead) {
            MOS_MIT__CALL(netSec_SslRecv_CK);
            if (__rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL read failed (%s)", MOS_RC__GET_STR(__rc));
                MOS_MIT__RETURN_LAST_RC;
            }
        }
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// ---- Exclusive encrypted sending ---------------------------------------------------------
// Makes the task the owner of the socket's encrypted sending, or queues it
// (important tasks at the head) until the owner hands over. MOS_RC__SUCCESS
// as the owner; MOS_RC__NOT_CONN when the socket is not (or no longer) open.
static MOS_MIT__DEFINE_CALLBACK(netSec_AcquireSend_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    NetSecSocket *pSec = &pSock->secSocket;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pSec->secSendListLock);
    // State and handle are tested under the lock that netSec_ReleaseHandle also takes. A socket
    // that has left the connected state gets no new owner, which netSec_Disconnect_CK relies on.
    if (netSocket_GetState(pSock) != SOCKET_STATE__CONNECTED || pSec->pSslSocketHandle == nullptr) {
        mosFastlock_Release(&pSec->secSendListLock);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    if (pSec->secSendList.pCurrMit == nullptr) {
        pSec->secSendList.pCurrMit = pMit;
        mosFastlock_Release(&pSec->secSendListLock);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Mit %p acquired on socket %u.", pMit, (UINT32)pSock->socket);
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    }
    // Important tasks go to the head one after another. With A and B waiting, important C and then
    // D give the order D, C, A, B.
    if (netMit_FromMit(pMit)->bImportant) {
        MOS_DLIST__ADD_NODE_AT_HEAD(&pSec->secSendList.mitList, &pMit->node);
    } else {
        MOS_DLIST__ADD_NODE_AT_TAIL(&pSec->secSendList.mitList, &pMit->node);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Mit %p will wait on socket %u", pMit, (UINT32)pSock->socket);
    // The task is in the list before the lock is dropped, so an owner that releases afterwards
    // finds it. The waking side passes the result: success means this task is the owner now,
    // anything else that it did not become one and must not release.
    MOS_MIT__STASH_AND_UNLOCK(&pSec->secSendListLock, FALSE);
    MOS_MIT__RETURN(MOS_MIT__LAST_RC == MOS_RC__SUCCESS ? MOS_RC__SUCCESS : MOS_RC__NOT_CONN);
    MOS_MIT__FINISH;
}

static Mos_RC netSec_ReleaseSend(PMosMit pMit, PNetSocket pSock, Mos_RC rc)
{
    NetSecSocket *pSec = &pSock->secSocket;
    // Needed once on each way out after netSec_AcquireSend_CK has succeeded, failures included;
    // otherwise the queued tasks and a disconnect would wait for ever.
    return netSocket_ReleaseExclusiveMit(pMit, pSock, &pSec->secSendList, &pSec->secSendListLock, rc);
}

// Encrypts one buffer whole, retrying a PENDING answer a few times.
static Mos_RC netSec_EncryptBuf(PMosSslSocketHandle pHandle, const UINT8 *pBuf, UINT32 len)
{
    UINT32 retries = 0;
    for (;;) {
        UINT32 taken = 0;
        const Mos_RC rc = mosSsl_WritePrepare(pHandle, pBuf, len, &taken);
        if (rc == MOS_RC__SUCCESS) {
            if (taken != len) {
                MOS_ERROR(MOS_COMP_NET, "Was able to prepare only %u bytes (instead of %lu) (handle %p)", taken,
                          (unsigned long)len, (void *)pHandle);
                return MOS_RC__ERROR;
            }
            return MOS_RC__SUCCESS;
        }
        // The counter rises before the test, so with a limit of 3 there are at most four attempts:
        // the first and three retries. Other errors end at once.
        if (rc != MOS_RC__PENDING || ++retries > MOS_SEC_MAX_IO_RETRY_NUM) {
            if (rc == MOS_RC__PENDING) {
                MOS_ERROR(MOS_COMP_NET, "Max retries num exceeded (handle %p)", (void *)pHandle);
            }
            return MOS_RC__ERROR;
        }
    }
}

// Encrypts what the transfer still has to move: the gathered slots, or the
// vector from the transfer's offset.
static Mos_RC netSec_Encrypt(Net_MitArea *pArea, PMosSslSocketHandle pHandle)
{
    const NetSocket_MitArea *pSockArea = &pArea->sockArea;
    const NetIovBuf *pSlots = pSockArea->pGather;
    UINT32 count = pSockArea->gatherCount;
    UINT32 skip = 0;
    if (pSlots == nullptr) {
        pSlots = netIov_lGetOsIov(pArea->pIov);
        count = netIov_lGetOsIovCount(pArea->pIov);
        skip = pSockArea->offsetInReq;
    }
    for (UINT32 i = 0; i < count; i++) {
        const UINT32 len = (UINT32)pSlots[i].iov_len;
        // Passes slots that were moved before, and empty ones. With slots of 100 and 50 bytes and
        // an offset of 120, the first lowers skip to 20 and the second is encrypted from byte 20,
        // 30 bytes long.
        if (skip >= len) {
            skip -= len;
            continue;
        }
        const Mos_RC rc =
            netSec_EncryptBuf(pHandle, static_cast<const UINT8 *>(pSlots[i].iov_base) + skip, len - skip);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        skip = 0;
    }
    return MOS_RC__SUCCESS;
}

MOS_MIT__DEFINE_CALLBACK(netSec_Send_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetSocket pSock = pArea->sockArea.pSock;
    Mos_RC rc;
    MOS_MIT__BEGIN;
    if (!netSec_IsTls(pSock)) {
        MOS_MIT__RETURN(MOS_RC__ILLEGAL);
    }
    MOS_MIT__CALL(netSec_AcquireSend_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        pArea->sockArea.movedInReq = 0;
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    // Encrypting and sending happen under one ownership, because TLS records must reach the peer
    // in the order they were encrypted. A second sender in between would break the stream.
    rc = netSec_Encrypt(pArea, pSock->secSocket.pSslSocketHandle);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Failed to prepare SSL data to send on socket %d (%s)", (int)pSock->socket,
                  MOS_RC__GET_STR(rc));
        pArea->sockArea.movedInReq = 0;
        MOS_MIT__RETURN(netSec_ReleaseSend(pMit, pSock, MOS_RC__ERROR));
    }
    MOS_MIT__CALL(netSec_SslSend_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    // All or nothing: a part sent leaves the peer's TLS stream unusable.
    pArea->sockArea.movedInReq =
        __rc == MOS_RC__SUCCESS ? (pArea->sockArea.pGather != nullptr ? pArea->sockArea.gatherTotal
                                                                        : pArea->pIov->totalSizeOfData)
                                : 0;
    // movedInReq above reports the full size, including a part before the offset; the offset
    // starts at 0 for the next transfer.
    pArea->sockArea.offsetInReq = 0;
    MOS_MIT__RETURN(netSec_ReleaseSend(pMit, pSock, __rc));
    MOS_MIT__FINISH;
}

// ---- Encrypted receive -------------------------------------------------------------------
// Decrypts into the transfer's vector from its offset until it is full or
// the handle has nothing more: MOS_RC__SUCCESS or PENDING, else the failure.
static Mos_RC netSec_Decrypt(Net_MitArea *pArea, PMosSslSocketHandle pHandle)
{
    NetSocket_MitArea *pSockArea = &pArea->sockArea;
    const NetIovBuf *pSlots = netIov_lGetOsIov(pArea->pIov);
    const UINT32 count = netIov_lGetOsIovCount(pArea->pIov);
    // skip is the position within the current slot. With slots of 10 and 20 bytes and an offset of
    // 12, the first slot lowers it to 2 and decrypting goes on at byte 2 of the second, for at
    // most 18 bytes.
    UINT32 skip = pSockArea->offsetInReq;
    for (UINT32 i = 0; i < count; i++) {
        UINT32 len = (UINT32)pSlots[i].iov_len;
        while (skip < len) {
            UINT32 got = 0;
            const Mos_RC rc =
                mosSsl_Read(pHandle, static_cast<UINT8 *>(pSlots[i].iov_base) + skip, len - skip, &got);
            if (rc != MOS_RC__SUCCESS) {
                return rc;
            }
            skip += got;
            // Advanced with each read, so that a PENDING return keeps what is already decrypted
            // and the next call resumes behind it.
            pSockArea->offsetInReq += got;
        }
        skip -= len;
    }
    return MOS_RC__SUCCESS;
}

MOS_MIT__DEFINE_CALLBACK(netSec_Recv_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetSocket pSock = pArea->sockArea.pSock;
    Mos_RC rc;
    MOS_MIT__BEGIN;
    if (!netSec_IsTls(pSock)) {
        MOS_MIT__RETURN(MOS_RC__ILLEGAL);
    }
    for (;;) {
        pArea = netMit_AreaOf(pMit);
        pSock = pArea->sockArea.pSock;
        // Decrypting is tried before the socket is read: one raw read may have brought several
        // records, and waiting for new bytes while the wanted ones lie in the handle could block
        // for ever.
        rc = netSec_Decrypt(pArea, pSock->secSocket.pSslSocketHandle);
        if (rc != MOS_RC__SUCCESS && rc != MOS_RC__PENDING) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Failed to read data from handle %p (%s)",
                      (void *)pSock->secSocket.pSslSocketHandle, MOS_RC__GET_STR(rc));
            pArea->sockArea.movedInReq = pArea->sockArea.offsetInReq;
            pArea->sockArea.offsetInReq = 0;
            MOS_MIT__RETURN(rc == MOS_RC__NOT_CONN ? MOS_RC__NOT_CONN : MOS_RC__ERROR);
        }
        if (pArea->sockArea.offsetInReq == pArea->pIov->totalSizeOfData) {
            pArea->sockArea.movedInReq = pArea->sockArea.offsetInReq;
            pArea->sockArea.offsetInReq = 0;
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
        MOS_MIT__CALL(netSec_SslRecv_CK);
        if (__rc != MOS_RC__SUCCESS) {
            pArea = netMit_AreaOf(pMit);
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Could not receive SSL data on socket %d (%s)",
                      (int)pArea->sockArea.pSock->socket, MOS_RC__GET_STR(__rc));
            pArea->sockArea.movedInReq = pArea->sockArea.offsetInReq;
            pArea->sockArea.offsetInReq = 0;
            MOS_MIT__RETURN_LAST_RC;
        }
    }
    MOS_MIT__FINISH;
}

// ---- Exchanges -----------------------------------------------------------------------
// A handle in role bServer attached to the area's socket and the handshake
// run while the task owns the encrypted sending, so that no frame is
// encrypted before the session stands.
static MOS_MIT__DEFINE_CALLBACK(netSec_StartSession_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetSocket pSock = pArea->sockArea.pSock;
    MOS_MIT__BEGIN;
    MOS_MIT__CALL(netSec_AcquireSend_CK);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__RETURN_LAST_RC;
    }
    // The handshake sends through netSec_SslSend_CK directly. netSec_Send_CK would queue the task
    // behind itself, as it already owns the sending.
    MOS_MIT__CALL(netSec_SslHandshake_CK);
    pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    MOS_MIT__RETURN(netSec_ReleaseSend(pMit, pSock, __rc));
    MOS_MIT__FINISH;
}

// Creates the handle for params and attaches it; FALSE (traced) when it cannot.
static BOOL netSec_AttachHandle(PNetSocket pSock, const NetSecConParams *pParams, BOOL bServer)
{
    PMosSslSocketHandle pHandle = mosSsl_CreateSocketHandle(&pParams->protoParams, bServer);
    if (pHandle == nullptr) {
        MOS_ERROR(MOS_COMP_NET, "Failed to create SSL socket handle on socket %d (context %d)", (int)pSock->socket,
                  (int)pParams->protoParams.sslContextId);
        return FALSE;
    }
    if (!netSec_SocketSetSsl(pSock, pHandle)) {
        // Not attached, so the socket will not free the handle and this method must. After a
        // successful attach netSec_ReleaseHandle does it.
        mosSsl_DestroySocketHandle(pHandle);
        return FALSE;
    }
    return TRUE;
}

static MOS_MIT__DEFINE_CALLBACK(netSec_SslConnect_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    PNetSocket pSock = pArea->sockArea.pSock;
    const Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    Mos_RC rc;
    MOS_MIT__BEGIN;
    if (!mosSecurity_IsInitialized()) {
        MOS_WARNING(MOS_COMP_NET, "WARNING: The security library is not initialized");
        MOS_MIT__RETURN(MOS_RC__NOT_READY);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL connect started on socket %d", (int)pSock->socket);
    // Request and response travel in plain form: the handle is attached only after the server has
    // agreed. Both use the same header in the area, which is why pExt is read again after the
    // receive.
    netPath_BuildSslRequest(netPath_AreaExt(pArea));
    MOS_MIT__CALL(netPath_SendMsg_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "Failed to send SSL connect message on socket %d (%s)", (int)pSock->socket,
                    MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_MIT__CALL(netPath_RecvMsg_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    pSock = pArea->sockArea.pSock;
    pExt = netPath_AreaExt(pArea);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "Failed to receive response message on socket %d (%s)", (int)pSock->socket,
                    MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    if (socketHeader_GetType(&pExt->header) != SOCKET_HEADER_TYPE__RESPONSE ||
        pExt->header.msgID != SOCKET_HEADER_TYPE__NEW_SSL_CON || pExt->header.responseRC != MOS_RC__SUCCESS) {
        // A response with a non-zero code passes that code on, for instance
        // MOS_RC__NET_SECURITY_DISABLED_ON_SERVER from netSec_SslAccept_CK. Another message type,
        // or a zero code with the wrong msgID, gives MOS_RC__ERROR.
        rc = socketHeader_GetType(&pExt->header) == SOCKET_HEADER_TYPE__RESPONSE && pExt->header.responseRC != 0
                 ? (Mos_RC)pExt->header.responseRC
                 : MOS_RC__ERROR;
        MOS_WARNING(MOS_COMP_NET, "The server rejected the connection (%s)", MOS_RC__GET_STR(rc));
        mosSecurity_SetCertOpaqueFailure(netPath_GetCon(pPath)->securityParams.protoParams.pPeerCertOpq, rc,
                                         "The server rejected the connection");
        MOS_MIT__RETURN(rc);
    }
    if (!netSec_AttachHandle(pSock, &netPath_GetCon(pPath)->securityParams, FALSE)) {
        MOS_MIT__RETURN(MOS_RC__NO_RESOURCES);
    }
    MOS_MIT__CALL(netSec_StartSession_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "SSL connect failed on socket %d (%s)", (int)pSock->socket, MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN_LAST_RC;
    }
    // Checked after the handshake, as the peer's certificate is known only then. A refused peer
    // has its session ended and the reason returned, and the handle stays with the socket.
    rc = mosSsl_VerifyPeer(pSock->secSocket.pSslSocketHandle, nullptr, 0);
    if (rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "Peer verification failed");
        (void)mosSsl_Disconnect(pSock->secSocket.pSslSocketHandle);
        MOS_MIT__RETURN(rc);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL connect succeeded on socket %d (handle: %p)", (int)pSock->socket,
              (void *)pSock->secSocket.pSslSocketHandle);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(netSec_Connect_CK)
{
    MOS_MIT__VARS;
    PNetCon pCon = netPath_GetCon(netMit_AreaOf(pMit)->pPath);
    MOS_MIT__BEGIN;
    // The connection's wanted mode decides here, not the socket's, which turns to SSL only when a
    // handle is attached.
    switch (pCon->securityParams.secMode) {
    case NET_SEC_MODE__UNSECURE:
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    case NET_SEC_MODE__SECURE_SSL:
        MOS_MIT__CALL_AND_RETURN(netSec_SslConnect_CK);
    default:
        MOS_WARNING(MOS_COMP_NET, "Invalid security mode (%d)", (int)pCon->securityParams.secMode);
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(netSec_SslAccept_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    PNetSocket pSock = pArea->sockArea.pSock;
    MOS_MIT__BEGIN;
    if (!mosSecurity_IsInitialized()) {
        MOS_WARNING(MOS_COMP_NET, "WARNING: The security library is not initialized");
        // The client is told why before the path fails; netSec_SslConnect_CK returns this code to
        // its caller. The result of the send is not looked at, as the task ends with
        // MOS_RC__NOT_READY either way.
        netPath_BuildResponse(netPath_AreaExt(pArea), MOS_RC__NET_SECURITY_DISABLED_ON_SERVER);
        MOS_MIT__CALL(netPath_SendMsg_CK);
        MOS_MIT_TIMER__WAIT_BY_Q(MOS_TIMER_QUEUE_ID__100MILLI);
        MOS_MIT__RETURN(MOS_RC__NOT_READY);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL accept started on socket %d", (int)pSock->socket);
    netPath_BuildResponse(netPath_AreaExt(pArea), MOS_RC__SUCCESS);
    // This answer must leave before the handle is attached, because the client expects it in plain
    // form and starts its handshake after reading it.
    MOS_MIT__CALL(netPath_SendMsg_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "Failed to send response");
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    if (!netSec_AttachHandle(pSock, &net_GetSecConf(pPath->pNet)->serverParams, TRUE)) {
        MOS_MIT__RETURN(MOS_RC__NO_RESOURCES);
    }
    MOS_MIT__CALL(netSec_StartSession_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "SSL accept failed on socket %d (%s)", (int)pSock->socket, MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN_LAST_RC;
    }
    // The first message over the new session is the client's connect message; it is left in the
    // area for the caller.
    MOS_MIT__CALL(netPath_RecvMsg_CK);
    pArea = netMit_AreaOf(pMit);
    pSock = pArea->sockArea.pSock;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_NET, "Failed to receive connect message on socket %d (%s)", (int)pSock->socket,
                    MOS_RC__GET_STR(__rc));
        (void)mosSsl_Disconnect(pSock->secSocket.pSslSocketHandle);
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "SSL accept succeeded on socket %d (handle: %p)", (int)pSock->socket,
              (void *)pSock->secSocket.pSslSocketHandle);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(netSec_Disconnect_CK)
{
    MOS_MIT__VARS;
    PNetSocket pSock = netMit_AreaOf(pMit)->sockArea.pSock;
    NetSecSocket *pSec = &pSock->secSocket;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pSec->secSendListLock);
    // New senders are refused only once the socket has left the connected state, so that has to
    // happen before this call. Then the owner and the queue can only drain.
    if (pSec->secSendList.pCurrMit != nullptr || MOS_DLIST__GET_COUNT(&pSec->secSendList.mitList) != 0) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pSec->secSendList.stopCond, &pSec->secSendListLock, 0);
        pSock = netMit_AreaOf(pMit)->sockArea.pSock;
        pSec = &pSock->secSocket;
        MOS_ASSERT(pSec->secSendList.pCurrMit == nullptr && MOS_DLIST__GET_COUNT(&pSec->secSendList.mitList) == 0);
    }
    mosFastlock_Release(&pSec->secSendListLock);
    // The owner of the sending uses the handle without the lock, so it may be freed only now that
    // there is none.
    netSec_ReleaseHandle(pSock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}
