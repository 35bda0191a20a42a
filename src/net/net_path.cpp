/*
 * Carries framed messages over one socket on behalf of a connection. A reference-counted record
 * holds the socket, the peer's identity and the connected flag, while cooperative tasks move the
 * bytes. The receive loop starts the send loop, then reads a fixed-size lead block per frame,
 * checks and classifies it, and either hands the payload to a receive group or reads it off and
 * discards it. The send loop fetches queued messages under the connection's lock and resumes each
 * message's own task to write its frame. When receiving ends, the send loop is stopped and joined
 * before the peer identity is cleared. State that must last across a blocking call lives in the
 * path or the task area, not in locals.
 */
#include "net/net_path.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "net/net_path_intern.h"
#include "net/net_probo.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// The table is expanded into one case per entry, so a type added there gets its name here too. The
// result is a string literal that must not be freed, and a value outside the table yields
// "UNKNOWN" rather than null.
const CHAR_A *PATH_CON_TYPE__STRINGS(UINT32 conType)
{
    switch (conType) {
#define PATH_CON_TYPE__CASE(name, value) \
    case value:                          \
        return #name;
        PATH_CON_TYPE__TABLE(PATH_CON_TYPE__CASE)
#undef PATH_CON_TYPE__CASE
    default:
        return "UNKNOWN";
    }
}

// ---- record, references, identity ---------------------------------------------------

void netPath_Init(PNetPath pPath, PNet pNet)
{
    // Fields not set below depend on this: pPortal, pSndBatch and pRcvMsg start as null,
    // bConnected and bDie as false. A record still in use must not be passed in, as its lock and
    // batch pointer would be wiped.
    memset(static_cast<void *>(pPath), 0, sizeof(*pPath));
    mosFastlock_Create(&pPath->lock, 0);
    mosMitCond_Init(&pPath->cond);
    pPath->pNet = pNet;
    netIov_Reset(&pPath->rcvIov);
    mosObjType_RegObj(&netProbo_GetTypes()->pathObjType, &pPath->proboObj, "net_path");
    pPath->conType = PATH_CON_TYPE__NONE;
    netPath_ResetPeerIdAndVersion(pPath);
    // Remembers the generation in force now. The receive loop compares it with the current one and
    // applies the socket settings again when they differ.
    pPath->netConfGeneration = net_GetConfGeneration(pNet);
    // The creator holds this first reference, so a single netPath_DecreaseRefCount with no
    // increase before it ends the path.
    pPath->refCount = 1;
    __atomic_add_fetch(&pNet->numOfLivePaths, 1, __ATOMIC_RELAXED);
}

void netPath_InitClient(PNetPath pPath, PNet pNet, UINT64 connectRetriesNum)
{
    netPath_Init(pPath, pNet);
    pPath->conType = PATH_CON_TYPE__CLIENT;
    pPath->maxConnectRetries = (UINT8)connectRetriesNum;
}

// Frees the record and nulls the caller's pointer. The path must have left its portal, and nobody
// else may still use it, since the lock itself is destroyed here.
void netPath_Destroy(PNetPath *ppPath)
{
    PNetPath pPath = *ppPath;
    PNet pNet = pPath->pNet;
    MOS_ASSERT(pPath->pPortal == nullptr);
    mosObjType_UnregObj(&netProbo_GetTypes()->pathObjType, &pPath->proboObj);
    mosMitCond_Destroy(&pPath->cond);
    mosFastlock_Destroy(&pPath->lock);
    netIov_Destroy(&pPath->rcvIov);
    if (pPath->pSndBatch != nullptr) {
        mos_MemFree(pPath->pSndBatch);
    }
    memset(static_cast<void *>(pPath), 0, sizeof(*pPath));
    mos_MemFree(pPath);
    *ppPath = nullptr;
    // Comes last, and release ordering keeps it behind the teardown: a thread that reads the lower
    // count with acquire ordering knows the record is gone. pNet was saved at the top because the
    // record can no longer be read.
    __atomic_sub_fetch(&pNet->numOfLivePaths, 1, __ATOMIC_RELEASE);
}

// The caller must already hold a reference. A count of zero means the path is on its way out and
// cannot be revived.
void netPath_IncreaseRefCount(PNetPath pPath)
{
    MosFastlockGuard guard(&pPath->lock);
    MOS_ASSERT(pPath->refCount > 0);
    pPath->refCount++;
}

// Gives back one reference; the last one ends the path. Afterwards the caller must not touch pPath
// unless it holds another reference.
void netPath_DecreaseRefCount(PNetPath pPath)
{
    mosFastlock_Acquire(&pPath->lock);
    MOS_ASSERT(pPath->refCount > 0);
    const UINT32 left = --pPath->refCount;
    // Released before any teardown, because netPath_Destroy destroys this same lock. The decision
    // rests on the copy in left, as refCount may change once the lock is free. With two
    // references, the first call gets left = 1 and returns, the second gets 0 and goes on.
    mosFastlock_Release(&pPath->lock);
    if (left > 0) {
        return;
    }
    // A path that still has a portal is handed to it for its end; an ownerless one is destroyed
    // directly.
    if (pPath->pPortal != nullptr) {
        netPortal_PathDied(&pPath);
    } else {
        NET_PATH__TRACE(pPath, MOS_FREQ_MED, "path with no owner died");
        netPath_Destroy(&pPath);
    }
}

// Task destructor that returns the reference taken for the task, so the path outlives the task
// using it. netPath_StartSendLoop installs it and takes the matching reference.
void netPath_DecreaseRefCountMitDtor(PMosMit pMit)
{
    netPath_DecreaseRefCount(netMit_AreaOf(pMit)->pPath);
}

// A known identity may be set again or replaced by the unknown one, but not by a different known
// one. Taking on another peer needs a reset in between.
void netPath_SetPeerId(PNetPath pPath, const NetIdentifier *pId)
{
    MOS_ASSERT(!netId_IsKnown(&pPath->peerId) || !netId_IsKnown(pId) || netId_IsEqual(&pPath->peerId, pId));
    pPath->peerId = *pId;
}

// Writes the fields directly, so it works whatever identity was known. After it, the next header
// passed to netPath_SetOrValidatePeerIdAndVersion is matched against the connection again.
void netPath_ResetPeerIdAndVersion(PNetPath pPath)
{
    pPath->peerId = NetIdentifier{NET_ID_TIME_STAMP_UNKNOWN, NET_ID_MAGIC_NUMBER_UNKNOWN};
    pPath->peerVersion = NET_PEER_VERSION__UNKNOWN;
}

void netPath_SetPeerVersion(PNetPath pPath, UINT32 version)
{
    pPath->peerVersion = version;
}

BOOL netPath_IsPeerIdValidated(const NetPath *pPath)
{
    return netId_IsKnown(&pPath->peerId);
}

// A relaxed snapshot taken without the lock: it can be out of date at once and orders no other
// data. Code that must change the flag and the socket together holds the path lock, as
// netPath_MarkAsError does.
BOOL netPath_IsConnected(PNetPath pPath)
{
    return __atomic_load_n(&pPath->bConnected, __ATOMIC_RELAXED);
}

const NetAddress *netPath_GetPeerAddr(const NetPath *pPath)
{
    return &pPath->peerAddr;
}

PNet netPath_GetNet(const NetPath *pPath)
{
    return pPath->pNet;
}

// The connection is reached through the portal, so a path without one has no connection and gives
// null.
PNetCon netPath_GetCon(const NetPath *pPath)
{
    return pPath->pPortal != nullptr ? pPath->pPortal->pCon : nullptr;
}

// Gives 0 when there is no connection, so error paths can count without a check of their own.
static ConId netPath_ConIdForCounters(const NetPath *pPath)
{
    PNetCon pCon = netPath_GetCon(pPath);
    return pCon != nullptr ? pCon->conId : 0;
}

// Learns the peer's identity and version from a header or matches them against the connection. The
// identity is looked at only while the path has none. FALSE means that the path has no connection
// or that the identity did not match; for a keep-alive the receive loop then ends.
BOOL netPath_SetOrValidatePeerIdAndVersion(PNetPath pPath, const Socket_Header *pHeader, BOOL bNewCon)
{
    PNetCon pCon = netPath_GetCon(pPath);
    if (pCon == nullptr) {
        return FALSE;
    }
    if (!netPath_IsPeerIdValidated(pPath)) {
        const NetIdentifier id{pHeader->ka_NetIdTimeStamp, pHeader->ka_NetIdMagicNumber};
        if (!netCon_SetOrMatchPeerId(pCon, &id, pPath)) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__MESSAGE_PEER_ID_MISMATCH, pCon->conId);
            NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "Peer id mismatch in con ID %lx owner %d", pCon->conId,
                            (int)pCon->ownerType);
            return FALSE;
        }
        // With other owner types the identity is not stored at this point. While it stays unknown
        // on the path, the match above is repeated for later headers.
        if (pCon->ownerType == NET_OWNER_TYPE__CLI) {
            netPath_SetPeerId(pPath, &id);
        }
    }
    // This case returns before the version step, so neither the path nor the connection takes a
    // version from such a header.
    if (bNewCon && pCon->ownerType == NET_OWNER_TYPE__INI) {
        return TRUE;
    }
    // The version is taken once. If the path's version is unknown and the header says 5, the path
    // stores 5 and the connection is offered it; a later 6 changes nothing. A header with version
    // 0 is passed over.
    if (pHeader->ka_MosVersion != 0 && pPath->peerVersion == NET_PEER_VERSION__UNKNOWN) {
        netPath_SetPeerVersion(pPath, pHeader->ka_MosVersion);
        netCon_SetPeerVersionIfNeeded(pCon, pHeader->ka_MosVersion);
    }
    return TRUE;
}

// Fills a snapshot for the registered probe object. The path is found from the address of its
// embedded proboObj, so pObj must be that member, and pData must point to a NetPath_Query, which
// is cleared first.
void netPath_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PNetPath pPath = MOS_START_OF_STRUCT(pObj, NetPath, proboObj);
    NetPath_Query *pQuery = static_cast<NetPath_Query *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    NetSocketQuery sockQuery;
    netSocket_Query(&pPath->sock, &sockQuery);
    memcpy(&pQuery->sockQuery, &sockQuery, sizeof(sockQuery));
    // The socket was queried before this lock was taken, so its state and the flags below can stem
    // from slightly different moments. netPath_StartDisconnect changes bDie and bConnected under
    // this lock, so the two are read as a pair.
    MosFastlockGuard guard(&pPath->lock);
    pQuery->bConnected = pPath->bConnected;
    pQuery->bDie = pPath->bDie;
    pQuery->kaSendItr = pPath->ka[NET_PATH_KA__SND].idleItr;
    pQuery->kaRcvItr = pPath->ka[NET_PATH_KA__RCV].idleItr;
    pQuery->remoteTimeStamp = pPath->peerId.timeStamp;
    pQuery->remoteMagicNumber = pPath->peerId.magicNumber;
    pQuery->remoteVersion = pPath->peerVersion;
    const NetCon *pCon = netPath_GetCon(pPath);
    pQuery->ownerType = pCon != nullptr ? (UINT32)pCon->ownerType : 0;
}

// ---- failing and disconnecting ------------------------------------------------------

void netPath_StartDisconnect(PNetPath pPath)
{
    MosFastlockGuard guard(&pPath->lock);
    // Set whether or not the path is connected, unlike in netPath_MarkAsError, which leaves bDie
    // alone. The broadcast follows the changes under the same lock, so a woken waiter finds both
    // flags updated.
    pPath->bDie = TRUE;
    if (pPath->bConnected) {
        netSocket_MarkAsError(&pPath->sock);
        pPath->bConnected = FALSE;
    }
    mosMitCond_Broadcast(&pPath->cond, MOS_RC__SUCCESS);
}

// Fails the connection but keeps the path: bDie stays as it is and nobody waiting on cond is
// woken. The loops notice through bConnected or through the failed socket. A repeated call finds
// bConnected already false and does nothing.
void netPath_MarkAsError(PNetPath pPath)
{
    MosFastlockGuard guard(&pPath->lock);
    if (pPath->bConnected) {
        netSocket_MarkAsError(&pPath->sock);
        pPath->bConnected = FALSE;
    }
}

// The condition in the name is the bConnected test inside netPath_MarkAsError.
void netPath_MarkAsErrorIfNeeded(PNetPath pPath)
{
    netPath_MarkAsError(pPath);
}

void netPath_ModifyAddr(PNetPath pPath, const NetAddress *pAddr)
{
    pPath->peerAddr = *pAddr;
    // TRUE from the socket means the current connection has to be failed. The new address stays
    // stored in the path in either case.
    if (netSocket_ModifyAddr(&pPath->sock, pAddr)) {
        netPath_MarkAsError(pPath);
    }
}

// ---- frame writer and lead-block exchange ----------------------------------------------

Socket_ExtendedHeader *netPath_AreaExt(Net_MitArea *pArea)
{
    // The lead block lives as raw bytes inside the task area, so the pointer is good only as long
    // as that area, and a task can prepare just one header at a time.
    return reinterpret_cast<Socket_ExtendedHeader *>(pArea->extHeader);
}

// Puts the frame's head (and padding) around the area's payload vector.
static void netPath_WrapFrame(Net_MitArea *pArea)
{
    Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    NetSmallIov *pIov = pArea->pIov;
    // Measured before the head is added, because the form depends on the payload alone. An empty
    // vector has no entry 0 to look at, hence firstLen 0.
    const UINT32 dataLen = netIov_lGetSize(pIov);
    const UINT32 firstLen = dataLen > 0 ? (UINT32)netIov_lGet(pIov, 0)->iov_len : 0;
    const NetPath_FrameForm form = netPath_ChooseForm(dataLen, firstLen);
    pExt->header.dataLen = dataLen;
    // For data frames this tells the receiver how many payload bytes arrive inside the lead block.
    // Control frames keep the value they were built with.
    if (!socketHeader_IsControl(socketHeader_GetType(&pExt->header))) {
        pExt->header.dataLenInExt = form.inlineLen;
    }
    if (!netPath_IsHeaderValid(&pExt->header)) {
        MOS_ERROR(MOS_COMP_NET, "ASSERT condition (%s) failed.", "netPath_IsHeaderValid(&pExt->header)");
    }
    netIov_AddNetBuf(pIov, pExt, form.headLen);
    // The receiver reads a full Socket_ExtendedHeader before anything else. Without filler behind
    // a short frame, that read would swallow the beginning of the next one.
    if (form.paddingLen > 0) {
        netIov_AddBuffer(pIov, pExt->metaData, form.paddingLen, NET_IOV_BUF_TYPE__NET_STATIC_PADDING);
    }
}

// Restores the caller's vector: the head, and the padding that only a short
// head of a payload below 100 bytes has.
static void netPath_UnwrapFrame(Net_MitArea *pArea)
{
    const Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    // Padding was added last, so it goes first. Its presence is not stored but worked out again: a
    // bare header with dataLen 40 is below the limit of 100, so one entry is popped; with dataLen
    // 100 none is. The header must therefore stay unchanged during the send.
    if (pArea->pIov->netBuf->iov_len == sizeof(Socket_Header) &&
        pExt->header.dataLen < SOCKET_HEADER__META_DATA_LEN) {
        netIov_PopBuffer(pArea->pIov);
    }
    netIov_PopNetBuf(pArea->pIov);
}

// Shared by single and batched sends; a failed batch is reported once, however many frames it
// held.
static void netPath_ReportSendError(PNetPath pPath)
{
    netCon_ReportOscEvent(NET_OSC_TYPE__IO_ERROR, netPath_GetCon(pPath), &pPath->peerAddr);
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__SND_ERR, netPath_ConIdForCounters(pPath));
}

// Wraps, sends and unwraps one frame. Unwrapping happens after a failed send too, so the caller
// gets its payload vector back in both cases along with the socket's return code.
static MOS_MIT__DEFINE_CALLBACK(netPath_SendIntrn_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    MOS_MIT__BEGIN;
    netPath_WrapFrame(pArea);
    pArea->sockArea.pSock = &pPath->sock;
    pArea->sockArea.offsetInReq = 0;
    MOS_MIT__CALL(netSock_Send_CK);
    if (__rc != MOS_RC__SUCCESS) {
        netPath_ReportSendError(pPath);
    }
    netPath_UnwrapFrame(pArea);
    MOS_MIT__RETURN_LAST_RC;
    MOS_MIT__FINISH;
}

// ---- batched frames ------------------------------------------------------------------

// Takes the frame of pArea into the batch when its bounds (its buffers plus
// a head and a padding slot; its payload plus the largest head) fit, or
// when it is the first.
static BOOL netPath_BatchTake(NetPath_SndBatch *pBatch, Net_MitArea *pArea)
{
    // An upper bound taken before wrapping: the head adds one slot and padding may add another.
    // Three payload buffers are charged as 5 slots even if the wrapped frame ends up with 4.
    const UINT32 slots = netIov_lGetOsIovCount(pArea->pIov) + 2;
    // Computed in 64 bits, so a payload length near the 32-bit limit cannot wrap round and pass
    // the byte test.
    const UINT64 bytes = (UINT64)netIov_lGetSize(pArea->pIov) + sizeof(Socket_ExtendedHeader);
    if (pBatch->numFrames > 0 &&
        (pBatch->numFrames == NET_PATH__BATCH_FRAMES || pBatch->numSlots + slots > NET_PATH__BATCH_SLOTS ||
         pBatch->numBytes + bytes > NET_PATH__BATCH_BYTES)) {
        // A refused frame leaves the batch untouched, so the batch can be sent as it stands and
        // the frame kept for another one.
        return FALSE;
    }
    pBatch->pAreas[pBatch->numFrames++] = pArea;
    pBatch->numSlots += slots;
    pBatch->numBytes = (UINT32)(pBatch->numBytes + bytes);
    return TRUE;
}

// Opens a batch with the caller's own frame. The batch record is allocated on first use and then
// kept by the path until netPath_Destroy, so later batches only reset the counts. FALSE means that
// memory ran out, since a first frame is not held to the limits.
BOOL netPath_BatchStart(PNetPath pPath, Net_MitArea *pOwnArea)
{
    if (pPath->pSndBatch == nullptr) {
        pPath->pSndBatch = static_cast<NetPath_SndBatch *>(
            mos_MemCalloc(sizeof(NetPath_SndBatch), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
        if (pPath->pSndBatch == nullptr) {
            return FALSE;
        }
    }
    NetPath_SndBatch *pBatch = pPath->pSndBatch;
    pBatch->numFrames = 0;
    pBatch->numSlots = 0;
    pBatch->numBytes = 0;
    return netPath_BatchTake(pBatch, pOwnArea);
}

// Needs a batch opened by netPath_BatchStart, which creates the record used here. FALSE means the
// frame does not fit and was not added.
BOOL netPath_BatchAdd(PNetPath pPath, Net_MitArea *pArea)
{
    return netPath_BatchTake(pPath->pSndBatch, pArea);
}

UINT32 netPath_BatchNumFrames(const NetPath *pPath)
{
    return pPath->pSndBatch->numFrames;
}

Net_MitArea *netPath_BatchArea(const NetPath *pPath, UINT32 frame)
{
    MOS_ASSERT(frame < pPath->pSndBatch->numFrames);
    return pPath->pSndBatch->pAreas[frame];
}

// Tells whether the first moved bytes of the batch cover this whole frame. Wrapped frames of 200
// and 300 bytes end at 200 and 500: with moved = 450, frame 0 is sent and frame 1 is not; with 500
// both are. The ends are known only once netPath_BatchGather has run.
BOOL netPath_BatchFrameSent(const NetPath *pPath, UINT32 frame, UINT32 moved)
{
    MOS_ASSERT(frame < pPath->pSndBatch->numFrames);
    return pPath->pSndBatch->frameEnd[frame] <= moved ? TRUE : FALSE;
}

// Wraps every frame and lays their slots end to end in the batch.
static void netPath_BatchGather(NetPath_SndBatch *pBatch, NetSocket_MitArea *pSockArea)
{
    UINT32 numSlots = 0;
    UINT32 end = 0;
    for (UINT32 i = 0; i < pBatch->numFrames; i++) {
        Net_MitArea *pArea = pBatch->pAreas[i];
        netPath_WrapFrame(pArea);
        // Counted after wrapping, so head and padding are included; netPath_BatchTake charged at
        // least room for both.
        const UINT32 count = netIov_lGetOsIovCount(pArea->pIov);
        MOS_ASSERT(numSlots + count <= NET_PATH__BATCH_SLOTS);
        // Copies the slot descriptors, not the bytes they point to. The headers in the areas and
        // the payload buffers must stay in place until the send is over.
        memcpy(&pBatch->slots[numSlots], netIov_lGetOsIov(pArea->pIov), count * sizeof(NetIovBuf));
        numSlots += count;
        // The running total includes heads and padding, so frameEnd holds offsets in the byte
        // stream rather than payload counts.
        end += netIov_lGetSize(pArea->pIov);
        pBatch->frameEnd[i] = end;
    }
    pSockArea->pGather = pBatch->slots;
    pSockArea->gatherCount = numSlots;
    pSockArea->gatherTotal = end;
}

// Sends the gathered frames as one request driven by this task's area. A single return code covers
// them all; to tell frames apart after a failure, netPath_BatchFrameSent compares their ends with
// a byte count.
MOS_MIT__DEFINE_CALLBACK(netPath_SendBatch_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    MOS_MIT__BEGIN;
    netPath_BatchGather(pPath->pSndBatch, &pArea->sockArea);
    pArea->sockArea.pSock = &pPath->sock;
    pArea->sockArea.offsetInReq = 0;
    pArea->sockArea.movedInReq = 0;
    MOS_MIT__CALL(netSock_Send_CK);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    // The area can also serve single-frame sends, which do not touch pGather themselves, so the
    // pointer must not outlast this request.
    pArea->sockArea.pGather = nullptr;
    if (__rc != MOS_RC__SUCCESS) {
        netPath_ReportSendError(pPath);
    }
    // Runs after failure as well and over the whole batch, so each message's vector holds just its
    // payload again, sent or not.
    for (UINT32 i = 0; i < pPath->pSndBatch->numFrames; i++) {
        netPath_UnwrapFrame(pPath->pSndBatch->pAreas[i]);
    }
    MOS_MIT__RETURN_LAST_RC;
    MOS_MIT__FINISH;
}

// Entry point for a single frame; the work is in the callback it shares with the keep-alive
// sender.
MOS_MIT__DEFINE_CALLBACK(netPath_Send_CK)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__CALL_AND_RETURN(netPath_SendIntrn_CK);
    MOS_MIT__FINISH;
}

// Receives one lead block into the area outside the receive loop.
MOS_MIT__DEFINE_CALLBACK(netPath_RecvMsg_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    MOS_MIT__BEGIN;
    // sockArea.pSock is not set here, so the area must already point to its socket.
    netIov_Reset(pArea->pIov);
    netIov_AddBuffer(pArea->pIov, pExt, sizeof(*pExt), NET_IOV_BUF_TYPE__STATIC);
    pArea->sockArea.offsetInReq = 0;
    MOS_MIT__CALL(netSock_Recv_CK);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Failed to receive");
        // A failed read and an invalid header both end as MOS_RC__ERROR; the caller cannot tell
        // them apart by the code.
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    if (!netPath_IsHeaderValid(&pExt->header)) {
        MOS_WARNING(MOS_COMP_NET, "Received corrupt header. Length %d. Ext-length %d", (int)pExt->header.dataLen,
                    (int)pExt->header.dataLenInExt);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, netPath_ConIdForCounters(pArea->pPath));
        MOS_MIT__RETURN(MOS_RC__ERROR);
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Sends the lead block built in the area (a control frame).
MOS_MIT__DEFINE_CALLBACK(netPath_SendMsg_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    MOS_MIT__BEGIN;
    // Sends the lead block at full size without the wrapping step, so no lengths are filled in
    // here: the header must be complete beforehand.
    netIov_Reset(pArea->pIov);
    netIov_AddBuffer(pArea->pIov, pArea->extHeader, sizeof(Socket_ExtendedHeader), NET_IOV_BUF_TYPE__STATIC);
    pArea->pSample = nullptr;
    pArea->sockArea.offsetInReq = 0;
    MOS_MIT__CALL(netSock_Send_CK);
    if (__rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Failed to send message (%s)", MOS_RC__GET_STR(__rc));
    }
    MOS_MIT__RETURN_LAST_RC;
    MOS_MIT__FINISH;
}

// The keep-alive is built in the area's lead block and sent with an empty vector, so the frame
// consists of what wrapping adds. It carries this side's version and identity, which the receiving
// side checks in netPath_SetOrValidatePeerIdAndVersion.
MOS_MIT__DEFINE_CALLBACK(netPath_SendKA_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    MOS_MIT__BEGIN;
    netPath_BuildKeepAlive(netPath_AreaExt(pArea), net_GetMyVersion(pPath->pNet), net_GetMyNetIdentifier(pPath->pNet));
    netIov_Reset(pArea->pIov);
    NET_PATH__TRACE(pPath, MOS_FREQ_HIGH, "sending KA. KA iteration %d", (int)pPath->ka[NET_PATH_KA__SND].idleItr);
    MOS_MIT__CALL_AND_RETURN(netPath_SendIntrn_CK);
    MOS_MIT__FINISH;
}

// ---- receive loop ----------------------------------------------------------------------

static PNetConManger netPath_ConMgr(const NetPath *pPath)
{
    return net_GetConManager(pPath->pNet);
}

// Reads and discards dataToDrop bytes into the manager's scratch buffer.
static MOS_MIT__DEFINE_CALLBACK(netPath_DropMsg_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    const Socket_Header *pHeader = &netPath_AreaExt(pArea)->header;
    UINT32 bufSize = 0;
    // Nothing may rely on the contents of this buffer; it exists only as a place to read unwanted
    // bytes into.
    UINT8 *pNullBuf = netPathMgr_GetNullBuf(net_GetPathMgr(pPath->pNet), &bufSize);
    MOS_MIT__BEGIN;
    // Keep-alive traffic is discarded as a matter of course and is not counted as dropped
    // requests.
    if (socketHeader_GetType(pHeader) != SOCKET_HEADER_TYPE__KEEPALIVE && pHeader->grpID != NET__RECV_GROUP__KA) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__DROPPED_REQUESTS, netPath_ConIdForCounters(pPath));
    }
    // Goes through the payload in pieces no larger than the buffer: 10000 bytes with a 4096-byte
    // buffer take reads of 4096, 4096 and 1808. The remainder is kept in the path because it must
    // survive the blocking reads. At 0 nothing is read.
    while (pPath->dataToDrop > 0) {
        netIov_Reset(pArea->pIov);
        netIov_AddBuffer(pArea->pIov, pNullBuf, pPath->dataToDrop < bufSize ? pPath->dataToDrop : bufSize,
                         NET_IOV_BUF_TYPE__STATIC);
        pArea->sockArea.offsetInReq = 0;
        MOS_MIT__CALL(netSock_Recv_CK);
        pArea = netMit_AreaOf(pMit);
        pPath = pArea->pPath;
        if (__rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Failed to receive");
            MOS_MIT__RETURN_LAST_RC;
        }
        // Counts the vector's full size, relying on a successful receive having filled it.
        pPath->dataToDrop -= netIov_lGetSize(pArea->pIov);
    }
    netIov_Reset(pArea->pIov);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Completes the payload of the current frame into the group's buffers.
static MOS_MIT__DEFINE_CALLBACK(netPath_ReadAppData_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    const Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    MOS_MIT__BEGIN;
    if (pExt->header.dataLen == 0) {
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    }
    MOS_ASSERT(!NET_IOV__IS_EMPTY(pArea->pIov) && !socketHeader_IsControl(socketHeader_GetType(&pExt->header)));
    // The lead block may already have brought the start of the payload, which must fit in the
    // first buffer. With dataLen 250 and dataLenInExt 100, 100 bytes are copied and 150 remain to
    // be read; with 60 and 60 the socket is not asked at all.
    if (pExt->header.dataLenInExt > 0) {
        NetIovBuf *pFirst = netIov_lGet(pArea->pIov, 0);
        MOS_ASSERT(pFirst->iov_len >= pExt->header.dataLenInExt);
        memcpy(pFirst->iov_base, pExt->metaData, pExt->header.dataLenInExt);
        if (pExt->header.dataLenInExt == pExt->header.dataLen) {
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
    }
    // Starts behind the copied bytes, so the receive fills the rest of the vector without
    // overwriting them.
    pArea->sockArea.offsetInReq = pExt->header.dataLenInExt;
    MOS_MIT__CALL_AND_RETURN(netSock_Recv_CK);
    MOS_MIT__FINISH;
}

// Hands a completed frame to its receive group (replies too, until requests
// are matched with their replies).
static void netPath_NotifyOnMsg(PNetPath pPath, Net_MitArea *pArea)
{
    const Socket_Header *pHeader = &netPath_AreaExt(pArea)->header;
    PNetCon pCon = netPath_GetCon(pPath);
    NetRcvData data{};
    data.context = pHeader->context;
    data.grpId = pHeader->grpID;
    data.msgType = socketHeader_GetType(pHeader);
    data.msgId = pHeader->msgID;
    data.recvChanNum = pHeader->chanNum;
    data.senderVersion = pCon->peerVersion;
    data.bOriginatedInLocalHost = netAddress_IsLocalHost(&pPath->peerAddr);
    data.hCon = pCon->hCon;
    data.conId = pCon->conId;
    data.pIov = pArea->pIov;
    data.pRcvMsg = pPath->pRcvMsg;
    __atomic_add_fetch(&pCon->recvMsg, 1, __ATOMIC_RELAXED);
    netRcvTarget_RecvMsg(netConManager_GetRecvGroup(netPath_ConMgr(pPath), pHeader->grpID), &data);
    // The target may keep the record it was given. Whatever comes back in data is what the path
    // still holds, and netPath_ReturnRcvMsg then frees it.
    pPath->pRcvMsg = data.pRcvMsg;
}

// A record the frame's group did not keep goes back to the pool.
static void netPath_ReturnRcvMsg(PNetPath pPath)
{
    // Null when the group kept the record or when none was reserved, as for
    // SOCKET_HEADER_TYPE__SND_RCV_CB frames.
    if (pPath->pRcvMsg != nullptr) {
        net_FreeRecvMsg(pPath->pNet, pPath->pRcvMsg);
        pPath->pRcvMsg = nullptr;
    }
}

// The path still reads: neither it nor its socket has been marked failed.
static BOOL netPath_IsReceiving(PNetPath pPath)
{
    return netPath_IsConnected(pPath) && netSocket_GetState(&pPath->sock) == SOCKET_STATE__CONNECTED;
}

// Takes the record of a request or notification before any buffer is asked
// for, so that buffers are only ever held by messages that have a record.
// While none is free the path reads nothing more and TCP pushes back on the
// peer. Waiters are served in arrival order (a newcomer queues behind them);
// each wait is bounded so that a path that failed meanwhile stops waiting.
// MOS_RC__SUCCESS with pRcvMsg set, MOS_RC__ABORTED when the path failed.
static MOS_MIT__DEFINE_CALLBACK(netPath_ReserveRcvMsg_CK)
{
    MOS_MIT__VARS;
    PNetPath pPath = netMit_AreaOf(pMit)->pPath;
    PNet pNet = pPath->pNet;
    MOS_MIT__BEGIN;
    MOS_ASSERT(pPath->pRcvMsg == nullptr);
    // Short cut without the lock, open only while nobody queues; otherwise a newcomer could take a
    // record ahead of those waiting. A relaxed read is enough, as an outdated value affects only
    // the order of service.
    if (__atomic_load_n(&pNet->numOfRcvMsgWaiters, __ATOMIC_RELAXED) == 0) {
        pPath->pRcvMsg = net_AllocMsgForRecv(pNet);
        if (pPath->pRcvMsg != nullptr) {
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
    }
    mosFastlock_Acquire(&pNet->netFastlock);
    // The waiter is announced before the next attempt. With the fence, either the freeing side
    // sees this count or the attempt below sees the freed record. In the opposite order a record
    // could be freed in between without anyone being woken for it.
    __atomic_add_fetch(&pNet->numOfRcvMsgWaiters, 1, __ATOMIC_RELAXED);
    // Pairs with the fence in net_FreeRecvMsg.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    pPath->bWaitForRcvMsg = TRUE;
    for (;;) {
        pPath->pRcvMsg = net_AllocMsgForRecv(pNet);
        // The attempt comes before the state check, so a path that fails at this moment may still
        // return with a record. The receive loop gives it back after the delivery attempt.
        if (pPath->pRcvMsg != nullptr || !netPath_IsReceiving(pPath)) {
            break;
        }
        // A signal and an expired time limit are treated alike: both lead to another attempt. The
        // wait comes back with netFastlock held, which the release after the loop depends on.
        MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &pNet->rcvMsgWaiters, &pNet->netFastlock,
                           MOS_TIMER_QUEUE_ID__100MILLI);
        pPath = netMit_AreaOf(pMit)->pPath;
        pNet = pPath->pNet;
    }
    pPath->bWaitForRcvMsg = FALSE;
    __atomic_sub_fetch(&pNet->numOfRcvMsgWaiters, 1, __ATOMIC_RELAXED);
    mosFastlock_Release(&pNet->netFastlock);
    MOS_MIT__RETURN(pPath->pRcvMsg != nullptr ? MOS_RC__SUCCESS : MOS_RC__ABORTED);
    MOS_MIT__FINISH;
}

// What the loop does with a frame once its lead block is valid.
enum NetPath_FrameAction : UINT32 {
    NET_PATH_FRAME__DELIVER = 0, // a data frame for an existing group
    NET_PATH_FRAME__DROP = 1,    // read and discard the payload, continue
    NET_PATH_FRAME__END = 2,     // end the loop (the path closes)
};

// A frame that announces more than it may ever carry: the peer is broken or
// hostile, and reading (or discarding) gigabytes for it would only feed it.
static NetPath_FrameAction netPath_RefuseLength(PNetPath pPath, const Socket_Header *pHeader)
{
    MOS_WARNING(MOS_COMP_NET, "received corrupt header.Length %d. Ext-length %d", (int)pHeader->dataLen,
                (int)pHeader->dataLenInExt);
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, netPath_ConIdForCounters(pPath));
    return NET_PATH_FRAME__END;
}

// Decides a frame's fate from its header. An unknown group or header type costs only that frame,
// while a length beyond the group's bound, a connect request or a failed identity check ends the
// loop. For keep-alives it also records the peer's identity and version.
static NetPath_FrameAction netPath_ClassifyFrame(PNetPath pPath, const Socket_Header *pHeader)
{
    const UINT32 type = socketHeader_GetType(pHeader);
    const ConId conId = netPath_ConIdForCounters(pPath);
    switch (type) {
    case SOCKET_HEADER_TYPE__SND_RCV:
    case SOCKET_HEADER_TYPE__SND_RCV_CB:
        // Tested before the group lookup, so this group need not exist and its frames raise
        // neither a warning nor a counter.
        if (pHeader->grpID == NET__RECV_GROUP__KA) {
            return NET_PATH_FRAME__DROP;
        }
        [[fallthrough]];
    case SOCKET_HEADER_TYPE__NOTIF:
        if (!netConManager_DoesRecvGroupIdExist(netPath_ConMgr(pPath), pHeader->grpID)) {
            MOS_WARNING(MOS_COMP_NET, "Bad receive group %u noticed. Context %u", pHeader->grpID, pHeader->context);
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, conId);
            return NET_PATH_FRAME__DROP;
        }
        // Checked before a record or buffer is asked for, so the announced length cannot cause an
        // allocation beyond the group's bound.
        if (!netRcvTarget_IsLenAllowed(netConManager_GetRecvGroup(netPath_ConMgr(pPath), pHeader->grpID),
                                       pHeader->dataLen)) {
            return netPath_RefuseLength(pPath, pHeader);
        }
        return NET_PATH_FRAME__DELIVER;
    case SOCKET_HEADER_TYPE__NEW_CON:
        MOS_ERROR(MOS_COMP_NET, "received unexpected connect request");
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, conId);
        return NET_PATH_FRAME__END;
    case SOCKET_HEADER_TYPE__KEEPALIVE:
        if (!netPath_SetOrValidatePeerIdAndVersion(pPath, pHeader, FALSE)) {
            MOS_WARNING(MOS_COMP_NET, "failed Peer ID validation");
            return NET_PATH_FRAME__END;
        }
        return NET_PATH_FRAME__DROP;
    default:
        MOS_ERROR(MOS_COMP_NET, "received unexpected header type %d. Owner %dLength %d. Ext-length %d", (int)type,
                  (int)socketHeader_GetOwnerType(pHeader), (int)pHeader->dataLen, (int)pHeader->dataLenInExt);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, conId);
        return NET_PATH_FRAME__DROP;
    }
}

// The largest payload any group of the instance takes.
static UINT32 netPath_LargestGroupBound(PNet pNet)
{
    UINT32 largest = 0;
    PNetRecvGroupSlot pSlot;
    // A null slot marks the end of the table, whereas a slot without a target is merely skipped.
    // Bounds of 4096, no target and 65536 give 65536. With no groups the result is 0, and any
    // frame with payload left to discard is then refused.
    for (UINT32 grpId = 0; (pSlot = net_GetRecvGroupSlot(pNet, grpId)) != nullptr; grpId++) {
        // Acquire ordering makes what was written to the target before its pointer was published
        // visible here.
        PNetRcvTarget pGrp = __atomic_load_n(&pSlot->pTarget, __ATOMIC_ACQUIRE);
        if (pGrp != nullptr) {
            const UINT32 bound = __atomic_load_n(&pGrp->maxDataLen, __ATOMIC_RELAXED);
            largest = bound > largest ? bound : largest;
        }
    }
    return largest;
}

// A frame whose payload is to be read and discarded (no group takes it) is
// held to the bound of the frames that are received.
static NetPath_FrameAction netPath_BoundDrop(PNetPath pPath, const Socket_Header *pHeader, NetPath_FrameAction action)
{
    // Needs dataToDrop set by the receive loop beforehand; it leaves out the bytes that came in
    // the lead block. The bound itself still passes: with 65536, a remainder of 65536 is discarded
    // and 65537 ends the loop.
    if (action != NET_PATH_FRAME__DROP || pPath->dataToDrop <= netPath_LargestGroupBound(pPath->pNet)) {
        return action;
    }
    return netPath_RefuseLength(pPath, pHeader);
}

// A data frame for an existing group: buffers, payload, hand-off.
// MOS_RC__SUCCESS when handed on; otherwise its payload is to be dropped
// (bBuffersTaken says whether buffers must go back first).
static MOS_MIT__DEFINE_CALLBACK(netPath_DeliverFrame_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    const Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    MOS_MIT__BEGIN;
    // These frames go on without a record, so a shortage of records cannot hold them up.
    if (socketHeader_GetType(&pExt->header) != SOCKET_HEADER_TYPE__SND_RCV_CB) {
        MOS_MIT__CALL(netPath_ReserveRcvMsg_CK);
        if (__rc != MOS_RC__SUCCESS) {
            MOS_MIT__RETURN_LAST_RC;
        }
    }
    MOS_MIT__CALL(netPathMgr_AllocBufferForRecv);
    // Lack of a buffer does not end the path. The error makes the receive loop read the payload
    // off, and the next frame can follow.
    if (__rc != MOS_RC__SUCCESS) {
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "failed to allocate receive buffer. Status %s", MOS_RC__GET_STR(__rc));
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER, netPath_ConIdForCounters(pPath));
        net_NotifyAllocFailure(pPath->pNet);
        MOS_MIT__RETURN_LAST_RC;
    }
    // Set only after the allocation succeeded, and false for an empty frame, so the receive loop
    // knows whether there is anything to release if the payload read fails.
    pPath->bBuffersTaken = pExt->header.dataLen > 0;
    MOS_MIT__CALL(netPath_ReadAppData_CK);
    if (__rc != MOS_RC__SUCCESS) {
        NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "failed to receive application data (Size %d) Status %s",
                        (int)pExt->header.dataLen, MOS_RC__GET_STR(__rc));
        MOS_MIT__RETURN_LAST_RC;
    }
    netPath_NotifyOnMsg(pPath, pArea);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

static void netPath_StartSendLoop(PNetPath pPath)
{
    MOS_ASSERT(!pPath->bSndMitActive);
    netMit_InitEx(&pPath->sndMit, net_GetWorkGroupSched(pPath->pNet), pPath->pNet, netPath_DecreaseRefCountMitDtor,
                  FALSE, TRUE);
    pPath->sndMit.mitArea.pPath = pPath;
    // The reference and the flag both come before the start, because the task may run at once: it
    // would leave its loop on a false bSndMitActive, and its destructor would give back a
    // reference that was not yet taken.
    netPath_IncreaseRefCount(pPath);
    pPath->bSndMitActive = TRUE;
    mosMit_Start(&pPath->sndMit.mit, netPath_SendLoop_CK);
}

// The loop has ended: the send loop is told and joined.
static void netPath_StopSendLoop(PNetPath pPath)
{
    PNetCon pCon = netPath_GetCon(pPath);
    mosFastlock_Acquire(&pCon->conFastlock);
    // Changed under the lock that the send loop holds while it tests the flag and goes to sleep.
    // Without it, the broadcast could fall between test and sleep and be lost, leaving the join
    // waiting.
    pPath->bSndMitActive = FALSE;
    mosMitCond_Broadcast(&pCon->senderCond, MOS_RC__ABORTED);
    mosFastlock_Release(&pCon->conFastlock);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Signaled sender");
}

// Returns MOS_RC__SUCCESS whatever ended the loop; the cause shows only in traces and counters.
// The path must be tied to a connection from start to end, as starting, feeding and stopping the
// send loop all depend on it.
MOS_MIT__DEFINE_CALLBACK(netPath_RcvLoop_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    Socket_ExtendedHeader *pExt = netPath_AreaExt(pArea);
    const NetConfParam *pConf = net_GetConf(pPath->pNet);
    MOS_MIT__BEGIN;
    netPath_StartSendLoop(pPath);
    pArea->sockArea.offsetInReq = 0;
    pPath->rcvBudget = (UINT32)pConf->breakRcvLoop;
    for (;;) {
        // Lets a running path pick up changed settings between frames. A path blocked in the read
        // below takes them over only after its next frame.
        if (net_GetConfGeneration(pPath->pNet) != pPath->netConfGeneration) {
            netSocket_ApplyNetConfiguration(&pPath->sock);
            pPath->netConfGeneration = net_GetConfGeneration(pPath->pNet);
        }
        // Makes a busy path give way to other tasks. With breakRcvLoop 100, the first yield comes
        // after 99 frames and later ones after every further 100. A value of 0 wraps round on the
        // decrement and in effect turns yielding off.
        if (--pPath->rcvBudget == 0) {
            MOS_MIT__YIELD;
            pArea = netMit_AreaOf(pMit);
            pPath = pArea->pPath;
            pExt = netPath_AreaExt(pArea);
            pPath->rcvBudget = (UINT32)net_GetConf(pPath->pNet)->breakRcvLoop;
        }
        netIov_Reset(pArea->pIov);
        netIov_AddBuffer(pArea->pIov, pExt, sizeof(*pExt), NET_IOV_BUF_TYPE__STATIC);
        pArea->sockArea.offsetInReq = 0;
        MOS_MIT__CALL(netSock_Recv_CK);
        pArea = netMit_AreaOf(pMit);
        pPath = pArea->pPath;
        pExt = netPath_AreaExt(pArea);
        if (__rc != MOS_RC__SUCCESS) {
            NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "receive loop ended, Status %s", MOS_RC__GET_STR(__rc));
            break;
        }
        // Without a valid header there is no telling where the next frame begins, so the loop ends
        // instead of skipping ahead.
        if (!netPath_IsHeaderValid(&pExt->header)) {
            MOS_WARNING(MOS_COMP_NET, "received corrupt header.Length %d. Ext-length %d", (int)pExt->header.dataLen,
                        (int)pExt->header.dataLenInExt);
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER, netPath_ConIdForCounters(pPath));
            break;
        }
        // The payload still waiting in the socket: dataLen 250 with 100 bytes in the lead block
        // leaves 150. The subtraction relies on the validity check above for dataLenInExt not
        // exceeding dataLen. Control frames have nothing beyond the lead block.
        pPath->dataToDrop = socketHeader_IsControl(socketHeader_GetType(&pExt->header))
                                ? 0
                                : pExt->header.dataLen - pExt->header.dataLenInExt;
        pPath->frameAction = netPath_BoundDrop(pPath, &pExt->header, netPath_ClassifyFrame(pPath, &pExt->header));
        if (pPath->frameAction == NET_PATH_FRAME__END) {
            break;
        }
        pPath->bBuffersTaken = FALSE;
        if (pPath->frameAction == NET_PATH_FRAME__DELIVER) {
            MOS_MIT__CALL(netPath_DeliverFrame_CK);
            pArea = netMit_AreaOf(pMit);
            pPath = pArea->pPath;
            pExt = netPath_AreaExt(pArea);
            // Done after success and failure alike, so no record is carried into the next frame,
            // where netPath_ReserveRcvMsg_CK asserts that none is held.
            netPath_ReturnRcvMsg(pPath);
            // The payload is fully read and the buffers are no longer this loop's to release, so
            // both steps below are skipped.
            if (__rc == MOS_RC__SUCCESS) {
                continue;
            }
        }
        // Must come before the reset, which empties the vector that lists the buffers; the drop
        // then reuses that vector for the scratch buffer.
        if (pPath->bBuffersTaken) {
            netPathMgr_ReleaseBufferForRecv(pPath, pExt->header.grpID, pArea->pIov);
        }
        netIov_Reset(pArea->pIov);
        // Keeps the stream in step, since the next read has to begin exactly at a lead block.
        MOS_MIT__CALL(netPath_DropMsg_CK);
        pArea = netMit_AreaOf(pMit);
        pPath = pArea->pPath;
        pExt = netPath_AreaExt(pArea);
        if (__rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "failed to drop message");
            break;
        }
    }
    // All exits from the loop come through here, so the send task is stopped and joined whatever
    // the cause.
    netPath_StopSendLoop(pPath);
    // The join runs the send task's destructor (its path reference).
    MOS_MIT__JOIN(&pPath->sndMit.mit);
    pArea = netMit_AreaOf(pMit);
    pPath = pArea->pPath;
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__SOCKET_DOWN, netPath_ConIdForCounters(pPath));
    netCon_ReportOscEvent(NET_OSC_TYPE__SOCKET_DOWN, netPath_GetCon(pPath), &pPath->peerAddr);
    // Lets the path take on a different peer later without tripping the assertion in
    // netPath_SetPeerId.
    netPath_ResetPeerIdAndVersion(pPath);
    NET_PATH__TRACE(pPath, MOS_FREQ_LOW, "receive loop ended");
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// ---- send loop ---------------------------------------------------------------------------

// One of a path's owners; who owns it when is written at the top of
// net_con_send.cpp.
MOS_MIT__DEFINE_CALLBACK(netPath_SendLoop_CK)
{
    MOS_MIT__VARS;
    PNetPath pPath = netMit_AreaOf(pMit)->pPath;
    PNetCon pCon = netPath_GetCon(pPath);
    PNetConMsg pMsg = nullptr;
    MOS_MIT__BEGIN;
    // Held whenever the loop condition is tested or a message is fetched. It is given up only
    // during the wait and while a message's task has the path.
    mosFastlock_Acquire(&pCon->conFastlock);
    while (pPath->bSndMitActive && pPath->bConnected) {
        pMsg = netCon_FetchMsg(pCon);
        if (pMsg == nullptr) {
            pPath->bSndLoopWaiting = TRUE;
            // Comes back with the lock held. The result is not examined: after any wake-up the
            // condition and the queue are looked at afresh, which is how the abort from
            // netPath_StopSendLoop takes effect.
            MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pCon->senderCond, &pCon->conFastlock, 0);
            pPath = netMit_AreaOf(pMit)->pPath;
            pCon = netPath_GetCon(pPath);
            pPath->bSndLoopWaiting = FALSE;
            continue;
        }
        // Released before the message's task runs, so a slow write does not keep
        // netPath_StopSendLoop from getting this lock.
        mosFastlock_Release(&pCon->conFastlock);
        netMit_AreaOf(&pMsg->netMit.mit)->pPath = pPath;
        // A reference for the message's task, separate from the send loop's own. It and the path
        // pointer must be in place before the resume, because the task may run straight away. The
        // loop makes no use of pMsg after that.
        netPath_IncreaseRefCount(pPath);
        // The message's task writes its frame and hands the path back (or on
        // to the next queued message) when it is done.
        MOS_MIT__STASH_AND_DO(mosMit_ResumeNow(&pMsg->netMit.mit, MOS_RC__SUCCESS), FALSE);
        pPath = netMit_AreaOf(pMit)->pPath;
        pCon = netPath_GetCon(pPath);
        mosFastlock_Acquire(&pCon->conFastlock);
    }
    mosFastlock_Release(&pCon->conFastlock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}
