#include "net/net_con.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con_manager.h"
#include "net/net_mit.h"
#include "net/net_probo.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define NET_CON__TRACE(pCon, freq, fmt, ...)                                                                   \
    MOS_TRACE(MOS_COMP_NET, freq, "con %lx %s/%s: " fmt, (pCon)->conId, CON_TYPE__STRINGS((pCon)->conType),    \
              CON_STATE__STRINGS((pCon)->conState) __VA_OPT__(, ) __VA_ARGS__)

const CHAR_A *CON_TYPE__STRINGS(UINT32 conType)
{
    switch (conType) {
#define CON_TYPE__CASE(name, value) \
    case value:                     \
        return #name;
        CON_TYPE__TABLE(CON_TYPE__CASE)
#undef CON_TYPE__CASE
    default:
        return "UNKNOWN";
    }
}

const CHAR_A *CON_STATE__STRINGS(UINT32 conState)
{
    switch (conState) {
#define CON_STATE__CASE(name, value) \
    case value:                      \
        return #name;
        CON_STATE__TABLE(CON_STATE__CASE)
#undef CON_STATE__CASE
    default:
        return "UNKNOWN";
    }
}

static PNetConManger netCon_Mgr(const NetCon *pCon)
{
    return net_GetConManager(pCon->pNet);
}

// A portal's or a path's reference on the connection.
static void netCon_AddRef(PNetCon pCon)
{
    void *pMem = nullptr;
    MOS_ASSERT(mosPMem_Ref(&netCon_Mgr(pCon)->conPMem, pCon->hCon, &pMem) == MOS_RC__SUCCESS ||
               mosPMem_QueryHandle(&netCon_Mgr(pCon)->conPMem, pCon->hCon, nullptr) != MOS_RC__INVALID);
}

static void netCon_DropRef(PNetCon pCon)
{
    mosPMem_Deref(&netCon_Mgr(pCon)->conPMem, pCon->hCon);
}

static void netCon_ResetPeerIdAndVersionUnlocked(PNetCon pCon)
{
    NET_CON__TRACE(pCon, MOS_FREQ_MED, "Resetting");
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__NET_CON_PEER_ID_RESET, pCon->conId);
    pCon->peerId = NetIdentifier{NET_ID_TIME_STAMP_UNKNOWN, NET_ID_MAGIC_NUMBER_UNKNOWN};
    pCon->peerVersion = NET_PEER_VERSION__UNKNOWN;
    pCon->bAlreadyNotifiedValidation = FALSE;
}

HNetCon netCon_Init(PNetCon pCon, PNet pNet, ConId conId, NetOwnerType ownerType, PNetConCallback pCallback,
                    ConState conState, const NetSecConParams *pSecParams, ConType conType)
{
    memset(static_cast<void *>(pCon), 0, sizeof(*pCon));
    pCon->pNet = pNet;
    pCon->hCon = netConMgr_AllocMemHandle(net_GetConManager(pNet), pCon);
    if (pCon->hCon == NET_CON__INVALID_HCON) {
        MOS_ERROR(MOS_COMP_NET, "Failed to allocate a memory handle for conId%lx", conId);
        return NET_CON__INVALID_HCON;
    }
    MOS_ASSERT(pCallback != nullptr && pCallback->pConFunc != nullptr && pCallback->pDisconFunc != nullptr &&
               pCallback->pObjCon != nullptr);
    mosFastlock_Create(&pCon->conFastlock, 0);
    mosMitCond_Init(&pCon->conMsgWaiters);
    mosMitCond_Init(&pCon->conStateChangeCond);
    mosMitCond_Init(&pCon->privilegedCond);
    mosMitCond_Init(&pCon->senderCond);
    mosUmtCond_Init(&pCon->peerVersionCond);
    mosUmtCond_Init(&pCon->peerIdCond);
    mosUmtEvent_Init(&pCon->waitForConnect, FALSE);
    mosBWC_Create(&pCon->sendSizeBwc, MOS_BWC__DEFAULT_WIN_SIZE);
    mosBWC_Create(&pCon->sendLatencyBwc, MOS_BWC__DEFAULT_WIN_SIZE);
    mosObjType_RegObj(&netProbo_GetTypes()->conObjType, &pCon->proboObj, "net_con");
    pCon->pConCB = pCallback;
    pCon->conId = conId;
    pCon->ownerType = ownerType;
    pCon->conState = conState;
    pCon->conType = conType;
    netCon_ResetPeerIdAndVersionUnlocked(pCon);
    if (pSecParams != nullptr) {
        pCon->securityParams = *pSecParams;
    }
    MOS_DLIST__RESET_LIST(&pCon->msgQueue);
    MOS_DLIST__RESET_LIST(&pCon->prioritizedMsgQueue);
    // The peer's channel moves to this connection; it goes with the last of
    // the peer's connections and received messages.
    pCon->pChan = netChannelManager_AddOrGet(&pNet->channelMng, conId, pCon->hCon, conType == CON_TYPE__CLIENT);
    return pCon->hCon;
}

void netCon_Destroy(PNetCon *ppCon)
{
    PNetCon pCon = *ppCon;
    MOS_ASSERT(netCon_GetNumPortalsUnlocked(pCon) == 0);
    MOS_ASSERT(pCon->conType == CON_TYPE__SERVER || pCon->conState == CON_STATE__INIT ||
               pCon->conState == CON_STATE__DISCONNECTED || pCon->conState == CON_STATE__CANCELLED);
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Destroying");
    mosUmtEvent_Destroy(&pCon->waitForConnect);
    mosUmtCond_Destroy(&pCon->peerIdCond);
    mosUmtCond_Destroy(&pCon->peerVersionCond);
    mosMitCond_Destroy(&pCon->senderCond);
    mosMitCond_Destroy(&pCon->privilegedCond);
    mosMitCond_Destroy(&pCon->conStateChangeCond);
    mosMitCond_Destroy(&pCon->conMsgWaiters);
    mosObjType_UnregObj(&netProbo_GetTypes()->conObjType, &pCon->proboObj);
    mosBWC_Destroy(&pCon->sendSizeBwc);
    mosBWC_Destroy(&pCon->sendLatencyBwc);
    mosFastlock_Destroy(&pCon->conFastlock);
    if (pCon->pChan != nullptr) {
        netChannelManager_Free(&pCon->pNet->channelMng, pCon->conId);
    }
    memset(static_cast<void *>(pCon), 0, sizeof(*pCon));
    mos_MemFree(pCon);
    *ppCon = nullptr;
}

UINT32 netCon_GetNumPortalsUnlocked(const NetCon *pCon)
{
    UINT32 n = 0;
    while (n < NET_CON__MAX_NUM_OF_IP_PER_HOST && pCon->pPortalsArr[n] != nullptr) {
        n++;
    }
    return n;
}

static UINT32 netPortal_GetNumPaths(const NetPortal *pPortal)
{
    UINT32 n = 0;
    while (n < NET_CON__MAX_NUM_OF_SOCKETS_PER_IP && pPortal->pPathsArr[n] != nullptr) {
        n++;
    }
    return n;
}

template <typename Pred>
static UINT32 netCon_CountPaths(const NetCon *pCon, Pred pred)
{
    UINT32 count = 0;
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        const NetPortal *pPortal = pCon->pPortalsArr[i];
        for (UINT32 j = 0; j < netPortal_GetNumPaths(pPortal); j++) {
            count += pred(pPortal->pPathsArr[j]) ? 1 : 0;
        }
    }
    return count;
}

UINT32 netCon_GetNumPathsUnlocked(const NetCon *pCon)
{
    return netCon_CountPaths(pCon, [](const NetPath *) { return true; });
}

UINT32 netCon_GetNumConnectedPathsUnlocked(const NetCon *pCon)
{
    return netCon_CountPaths(pCon, [](const NetPath *pPath) { return pPath->bConnected != FALSE; });
}

UINT32 netCon_GetNumValidatedPahtsUnlocked(const NetCon *pCon)
{
    return netCon_CountPaths(pCon, [](const NetPath *pPath) { return netPath_IsPeerIdValidated(pPath) != FALSE; });
}

// Connection lock held: a new portal in the next free slot, or NULL when all
// 8 are used or no memory is left.
static PNetPortal netCon_BuildPortal(PNetCon pCon, const NetAddress *pAddr, ConState state, UINT32 numOfPaths)
{
    const UINT32 idx = netCon_GetNumPortalsUnlocked(pCon);
    if (idx == NET_CON__MAX_NUM_OF_IP_PER_HOST) {
        return nullptr;
    }
    PNetPortal pPortal = static_cast<PNetPortal>(mos_MemCalloc(sizeof(NetPortal), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    if (pPortal == nullptr) {
        MOS_ERROR(MOS_COMP_NET, "Failed to allocate a new portal for conId%lx address %s port %u", pCon->conId,
                  netAddress_ToStr(pAddr), netAddress_GetPort(pAddr));
        return nullptr;
    }
    pPortal->state = state;
    pPortal->addr = *pAddr;
    pPortal->configuredNumOfPaths = (UINT8)numOfPaths;
    pPortal->pCon = pCon;
    pCon->pPortalsArr[idx] = pPortal;
    netCon_AddRef(pCon);
    return pPortal;
}

UINT8 netCon_AddServerPath(PNetCon pCon, PNetPath pPath)
{
    const NetAddress *pPeer = netPath_GetPeerAddr(pPath);
    if (!netAddress_IsValid(pPeer)) {
        MOS_ERROR(MOS_COMP_NET, "Failed to retrieve peer address");
        return NET__ILLEGAL_PATH_IDX;
    }
    if (pCon->conType != CON_TYPE__SERVER) {
        MOS_ERROR(MOS_COMP_NET, "Server path blocked conId %lx type %s not adequate", pCon->conId,
                  CON_TYPE__STRINGS(pCon->conType));
        return NET__ILLEGAL_PATH_IDX;
    }
    MosFastlockGuard guard(&pCon->conFastlock);
    PNetPortal pPortal = nullptr;
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        if (netAddress_IsSimilar(&pCon->pPortalsArr[i]->addr, pPeer)) {
            pPortal = pCon->pPortalsArr[i];
            break;
        }
    }
    if (pPortal == nullptr) {
        pPortal = netCon_BuildPortal(pCon, pPeer, CON_STATE__CONNECTED, NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
        if (pPortal == nullptr) {
            MOS_ERROR(MOS_COMP_NET, "No new portal entries available for address %s port %u", netAddress_ToStr(pPeer),
                      netAddress_GetPort(pPeer));
            return NET__ILLEGAL_PATH_IDX;
        }
    }
    const UINT32 idx = netPortal_GetNumPaths(pPortal);
    if (idx == NET_CON__MAX_NUM_OF_SOCKETS_PER_IP) {
        MOS_ERROR(MOS_COMP_NET, "No available path entries");
        return NET__ILLEGAL_PATH_IDX;
    }
    pPortal->pPathsArr[idx] = pPath;
    pPath->pPortal = pPortal;
    netCon_AddRef(pCon);
    pCon->bOrphan = FALSE;
    return (UINT8)idx;
}

Mos_RC netCon_ClientAddPortalUnlocked(PNetCon pCon, const NetAddress *pAddr, UINT32 numOfSockets)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        if (netAddress_IsEqual(&pCon->pPortalsArr[i]->addr, pAddr)) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ADD_PORTAL, pCon->conId);
            return MOS_RC__ALREADY_EXISTS;
        }
    }
    if (netCon_GetNumPortalsUnlocked(pCon) == NET_CON__MAX_NUM_OF_IP_PER_HOST) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ADD_PORTAL, pCon->conId);
        return MOS_RC__TOO_MANY_IPS;
    }
    return netCon_BuildPortal(pCon, pAddr, CON_STATE__INIT, numOfSockets) != nullptr ? MOS_RC__SUCCESS
                                                                                       : MOS_RC__NO_RESOURCES;
}

// Connection lock held: the portal leaves the array (the last one moves into
// its slot) and is freed; the caller drops its connection reference.
static void netCon_RemovePortalUnlocked(PNetCon pCon, PNetPortal pPortal)
{
    const UINT32 num = netCon_GetNumPortalsUnlocked(pCon);
    UINT32 idx = 0;
    while (idx < num && pCon->pPortalsArr[idx] != pPortal) {
        idx++;
    }
    MOS_ASSERT(idx < num);
    pCon->pPortalsArr[idx] = pCon->pPortalsArr[num - 1];
    pCon->pPortalsArr[num - 1] = nullptr;
    MOS_ASSERT(netPortal_GetNumPaths(pPortal) == 0);
    mos_MemFree(pPortal);
}

Mos_RC netCon_ClientAddPortalList(PNetCon pCon, const NetCon_RemoteHosts *pHosts)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    MOS_ASSERT(pHosts->hostsCount >= 1 && pHosts->hostsCount <= NET_CON__MAX_NUM_OF_IP_PER_HOST);
    MOS_ASSERT(pHosts->numOfSocketPerIp >= 1 && pHosts->numOfSocketPerIp <= NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
    NetAddress addrs[NET_CON__MAX_NUM_OF_IP_PER_HOST];
    for (UINT32 i = 0; i < pHosts->hostsCount; i++) {
        const Mos_RC rc = netAddress_BuildFromString(&addrs[i], pHosts->hosts[i], (Port)pHosts->port);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "Failed to retrieve net address for host %s idx %u with %s", pHosts->hosts[i], i,
                      MOS_RC__GET_STR(rc));
            return rc;
        }
    }
    for (UINT32 i = 0; i < pHosts->hostsCount; i++) {
        mosFastlock_Acquire(&pCon->conFastlock);
        const Mos_RC rc = netCon_ClientAddPortalUnlocked(pCon, &addrs[i], pHosts->numOfSocketPerIp);
        mosFastlock_Release(&pCon->conFastlock);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "Failed index %u with %s", i, MOS_RC__GET_STR(rc));
            mosFastlock_Acquire(&pCon->conFastlock);
            UINT32 added = 0;
            while (netCon_GetNumPortalsUnlocked(pCon) > 0) {
                netCon_RemovePortalUnlocked(pCon, pCon->pPortalsArr[0]);
                added++;
            }
            mosFastlock_Release(&pCon->conFastlock);
            while (added-- > 0) {
                netCon_DropRef(pCon);
            }
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

// Connection lock held: every queued message is taken and resumed aborted.
static void netCon_AbortQueuedMsgsUnlocked(PNetCon pCon);

void netPortal_PathDied(PNetPath *ppPath)
{
    PNetPath pPath = *ppPath;
    PNetPortal pPortal = pPath->pPortal;
    PNetCon pCon = pPortal->pCon;
    BOOL bPortalDied = FALSE;
    {
        MosFastlockGuard guard(&pCon->conFastlock);
        MOS_ASSERT(__atomic_load_n(&pPath->inflightSends, __ATOMIC_RELAXED) == 0);
        const UINT32 num = netPortal_GetNumPaths(pPortal);
        UINT32 idx = 0;
        while (idx < num && pPortal->pPathsArr[idx] != pPath) {
            idx++;
        }
        MOS_ASSERT(idx < num);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "removing entry %u and placing %u instead", idx, num - 1);
        pPortal->pPathsArr[idx] = pPortal->pPathsArr[num - 1];
        pPortal->pPathsArr[num - 1] = nullptr;
        pPath->pPortal = nullptr;
        netPath_Destroy(ppPath);
        if (num == 1) {
            pPortal->state = CON_STATE__DISCONNECTED;
            if (netCon_GetNumConnectedPathsUnlocked(pCon) == 0 &&
                (pCon->conState == CON_STATE__CONNECTED || pCon->conState == CON_STATE__DISCONNECTING)) {
                pCon->conState = CON_STATE__DISCONNECTED;
                netCon_ResetPeerIdAndVersionUnlocked(pCon);
                netCon_AbortQueuedMsgsUnlocked(pCon);
            }
            netCon_RemovePortalUnlocked(pCon, pPortal);
            bPortalDied = TRUE;
            if (pCon->conType == CON_TYPE__SERVER && netCon_GetNumPortalsUnlocked(pCon) == 0) {
                pCon->bOrphan = TRUE;
                pCon->orphanSinceTicks = mosTicks_GetCurrentTick();
            }
        }
    }
    netCon_DropRef(pCon); // the path's
    if (bPortalDied) {
        netCon_DropRef(pCon); // the portal's
    }
}

BOOL netCon_IsConnected(PNetCon pCon)
{
    const BOOL bConnected = __atomic_load_n(&pCon->conState, __ATOMIC_RELAXED) == CON_STATE__CONNECTED;
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "we are%s", bConnected ? "" : " not");
    return bConnected;
}

void netCon_ReportOscEvent(NetOscType oscType, PNetCon pCon, const NetAddress *pAddr)
{
    if (pCon != nullptr && pCon->pConCB->pOscCK != nullptr) {
        pCon->pConCB->pOscCK(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, oscType, pAddr);
    }
}

void netCon_ModifyPrivilegedSend(PNetCon pCon, BOOL newValue)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    pCon->bPrivilegedSend = newValue;
    if (!newValue) {
        mosMitCond_Broadcast(&pCon->privilegedCond, MOS_RC__SUCCESS);
    }
}

void netCon_SetIndependentId(PNetCon pCon, UINT64 independentId)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    MOS_ASSERT(pCon->independentNetId == 0);
    pCon->independentNetId = independentId;
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Successfully changed independent Net ID to %lu", independentId);
}

void netCon_ResetPeerIdAndVersion(PNetCon pCon)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    netCon_ResetPeerIdAndVersionUnlocked(pCon);
}

BOOL netCon_SetOrMatchPeerId(PNetCon pCon, const NetIdentifier *pId, PNetPath pPath)
{
    if (pCon->ownerType == NET_OWNER_TYPE__CLI) {
        return TRUE;
    }
    mosFastlock_Acquire(&pCon->conFastlock);
    if (!netId_IsKnown(&pCon->peerId)) {
        pCon->peerId = *pId;
        NET_CON__TRACE(pCon, MOS_FREQ_LOW, "peer identity updated timeStamp=0x%X, magic=0x%X", pId->timeStamp,
                       pId->magicNumber);
    } else if (!netId_IsEqual(&pCon->peerId, pId)) {
        NET_CON__TRACE(pCon, MOS_FREQ_LOW,
                       "Peer identity MISMATCH:ours: timeStamp 0x%X magicNumber 0x%X, theirs: timeStamp 0x%X "
                       "magicNumber 0x%X",
                       pCon->peerId.timeStamp, pCon->peerId.magicNumber, pId->timeStamp, pId->magicNumber);
        if (netCon_GetNumValidatedPahtsUnlocked(pCon) == 0) {
            netCon_ResetPeerIdAndVersionUnlocked(pCon);
        }
        mosUmtCond_Broadcast(&pCon->peerIdCond);
        mosFastlock_Release(&pCon->conFastlock);
        if (pCon->pConCB->pPeerVerificationCK != nullptr) {
            pCon->pConCB->pPeerVerificationCK(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, FALSE);
        }
        return FALSE;
    }
    netPath_SetPeerId(pPath, pId);
    BOOL bTell = FALSE;
    if (netCon_GetNumValidatedPahtsUnlocked(pCon) == netCon_GetNumPathsUnlocked(pCon) &&
        !pCon->bAlreadyNotifiedValidation) {
        pCon->bAlreadyNotifiedValidation = TRUE;
        mosUmtCond_Broadcast(&pCon->peerIdCond);
        bTell = TRUE;
    }
    mosFastlock_Release(&pCon->conFastlock);
    if (bTell && pCon->pConCB->pPeerVerificationCK != nullptr) {
        pCon->pConCB->pPeerVerificationCK(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, TRUE);
    }
    return TRUE;
}

void netCon_SetPeerVersionIfNeeded(PNetCon pCon, UINT32 version)
{
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pCon->peerVersion != NET_PEER_VERSION__UNKNOWN) {
        mosFastlock_Release(&pCon->conFastlock);
        return;
    }
    pCon->peerVersion = version;
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "peer version updated to %u.%u.%u", version >> 24, (version >> 16) & 0xFF,
                   version & 0xFFFF);
    mosUmtCond_Broadcast(&pCon->peerVersionCond);
    mosFastlock_Release(&pCon->conFastlock);
    if (pCon->pConCB->pVersionDiscoveryCK != nullptr) {
        pCon->pConCB->pVersionDiscoveryCK(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, version);
    }
}

BOOL netCon_GetPeerVersion(PNetCon pCon, BOOL bBlock, UINT32 timeoutMillis, UINT32 *pVersion)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    if (pCon->peerVersion == NET_PEER_VERSION__UNKNOWN && bBlock) {
        mosUmtCond_TimedWait(&pCon->peerVersionCond, &pCon->conFastlock, timeoutMillis);
    }
    if (pCon->peerVersion == NET_PEER_VERSION__UNKNOWN) {
        return FALSE;
    }
    *pVersion = pCon->peerVersion;
    return TRUE;
}

// ---- state change ------------------------------------------------------------

// The step's own frame: the path is the task's, the direction its area's.
static MOS_MIT__DEFINE_CALLBACK(netCon_UpdateConState_CK);

MOS_MIT__DEFINE_INTF(netCon_UpdateConState, PNetPath pPath, BOOL bDueToConnect)
{
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    pArea->pPath = pPath;
    pArea->conStateArea.bDueToConnect = bDueToConnect;
    return mosMit_PushAndCall(pMit, netCon_UpdateConState_CK);
}

// Connection lock held: the new state after the paths changed, and the event
// to report (NULL for none).
static NetCon_ConnEvt netCon_ApplyPathChangeUnlocked(PNetCon pCon)
{
    pCon->connectedPaths = (UINT8)netCon_GetNumConnectedPathsUnlocked(pCon);
    switch (pCon->conState) {
    case CON_STATE__CONNECTED:
    case CON_STATE__DISCONNECTING:
        if (pCon->connectedPaths == 0) {
            NET_CON__TRACE(pCon, MOS_FREQ_LOW, "state changed %s => %s", CON_STATE__STRINGS(pCon->conState),
                           CON_STATE__STRINGS(CON_STATE__DISCONNECTED));
            pCon->conState = CON_STATE__DISCONNECTED;
            netCon_ResetPeerIdAndVersionUnlocked(pCon);
            netCon_AbortQueuedMsgsUnlocked(pCon);
            return pCon->pConCB->pDisconFunc;
        }
        return nullptr;
    case CON_STATE__CONNECTING:
    case CON_STATE__DISCONNECTED:
        if (pCon->connectedPaths > 0) {
            NET_CON__TRACE(pCon, MOS_FREQ_LOW, "state changed %s => %s", CON_STATE__STRINGS(pCon->conState),
                           CON_STATE__STRINGS(CON_STATE__CONNECTED));
            pCon->conState = CON_STATE__CONNECTED;
            return pCon->pConCB->pConFunc;
        }
        return nullptr;
    default:
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Bad connection state %u", (UINT32)pCon->conState);
        MOS_PANIC("connection state does not allow a path change");
    }
    return nullptr;
}

static MOS_MIT__DEFINE_CALLBACK(netCon_UpdateConState_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetCon pCon = netPath_GetCon(pArea->pPath);
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pCon->conFastlock);
    while (pCon->bOngoingStateChange) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pCon->conStateChangeCond, &pCon->conFastlock, 0);
        pArea = netMit_AreaOf(pMit);
        pCon = netPath_GetCon(pArea->pPath);
    }
    pCon->bOngoingStateChange = TRUE;
    {
        const ConState before = pCon->conState;
        NetCon_ConnEvt pEvt = netCon_ApplyPathChangeUnlocked(pCon);
        if (before == CON_STATE__CONNECTING) {
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Connection waiters %u connected paths %u",
                           mosMitCond_WaitersNum(&pCon->conMsgWaiters), (UINT32)pCon->connectedPaths);
            mosMitCond_Broadcast(&pCon->conMsgWaiters, MOS_RC__SUCCESS);
        }
        if (!pArea->conStateArea.bDueToConnect) {
            mosUmtCond_Broadcast(&pCon->peerVersionCond);
            mosUmtCond_Broadcast(&pCon->peerIdCond);
        }
        mosFastlock_Release(&pCon->conFastlock);
        mosUmtEvent_Set(&pCon->waitForConnect);
        if (pEvt != nullptr) {
            NetConChannelData chanData{pCon->conId, 0, 0};
            pEvt(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, pCon->ownerType, &chanData);
        }
    }
    mosFastlock_Acquire(&pCon->conFastlock);
    pCon->bOngoingStateChange = FALSE;
    mosMitCond_Signal(&pCon->conStateChangeCond, MOS_RC__SUCCESS);
    mosFastlock_Release(&pCon->conFastlock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// ---- send side ------------------------------------------------------------------

static PNetConMsg netCon_MsgOfNode(MsgListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, NetConMsg, node);
}

static PNetConMsg netCon_MsgOfMit(PMosMit pMit)
{
    return reinterpret_cast<PNetConMsg>(netMit_FromMit(pMit));
}

PNetConMsg netCon_FetchMsg(PNetCon pCon)
{
    MsgListAnchor *queues[] = {&pCon->prioritizedMsgQueue, &pCon->msgQueue};
    for (MsgListAnchor *pQueue : queues) {
        if (pQueue->counter > 0) {
            MsgListNode *pNode = pQueue->pFirst;
            MOS_DLIST__REMOVE_NODE(pQueue, pNode);
            return netCon_MsgOfNode(pNode);
        }
    }
    return nullptr;
}

static void netCon_AbortQueuedMsgsUnlocked(PNetCon pCon)
{
    for (PNetConMsg pMsg = netCon_FetchMsg(pCon); pMsg != nullptr; pMsg = netCon_FetchMsg(pCon)) {
        netMit_AreaOf(&pMsg->netMit.mit)->pPath = nullptr;
        mosMit_Resume(&pMsg->netMit.mit, MOS_RC__ABORTED);
    }
}

static void netCon_CountUnreachable(PNetCon pCon)
{
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__REMOTE_IS_UNREACHABLE, pCon->conId);
    if (pCon->ownerType == NET_OWNER_TYPE__RUD) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__RUD_IS_UNREACHABLE, pCon->conId);
    }
}

// Task destructor: reports the result and drops the send's connection reference.
static void netCon_SendDone(PMosMit pMit)
{
    PNetConMsg pMsg = netCon_MsgOfMit(pMit);
    PNetCon pCon = pMsg->pOldConPtr;
    pMsg->rc = pMit->nextRC;
    pMsg->flags |= NET_MSG_SND_FLAGS__SEND_DONE;
    PNetConManger pMgr = netCon_Mgr(pCon);
    if (pMsg->pDoneCK != nullptr) {
        pMsg->pDoneCK(pMsg);
    }
    netConManager_ReleaseCon(pMgr, pCon);
}

// Hands the path that just sent on to the next queued message, or back to its
// own send loop.
static void netCon_HandPathOn(PNetCon pCon, PNetPath pPath)
{
    const UINT64 maxInRow = net_GetConf(pCon->pNet)->maxPrioritySends != 0 ? net_GetConf(pCon->pNet)->maxPrioritySends
                                                                            : NET_CON__DEF_CONSEQ_PRIORITY_SENDS;
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pPath->prioSenderCount < maxInRow && pPath->bSndMitActive && pPath->bConnected) {
        PNetConMsg pNext = netCon_FetchMsg(pCon);
        if (pNext != nullptr) {
            netMit_AreaOf(&pNext->netMit.mit)->pPath = pPath;
            netPath_IncreaseRefCount(pPath);
            pPath->prioSenderCount++;
            mosFastlock_Release(&pCon->conFastlock);
            mosMit_ResumeNow(&pNext->netMit.mit, MOS_RC__SUCCESS);
            return;
        }
    } else if (pPath->prioSenderCount >= maxInRow) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__PRIO_SND_LIMIT_REACHED, pCon->conId);
    }
    pPath->prioSenderCount = 0;
    mosFastlock_Release(&pCon->conFastlock);
    mosMit_Resume(&pPath->sndMit.mit, MOS_RC__NOTHING_TO_DO);
}

// Lock held: a connected path whose send loop waits for messages and that no
// other sender writes on directly, taken for the caller (a path reference
// and the direct-send mark); NULL when there is none or messages are queued.
// Queued messages keep their order: a direct send only starts on empty
// queues, and the socket writes whole frames one after another.
static PNetPath netCon_TakeIdlePathUnlocked(PNetCon pCon)
{
    if (pCon->prioritizedMsgQueue.counter != 0 || pCon->msgQueue.counter != 0) {
        return nullptr;
    }
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        PNetPortal pPortal = pCon->pPortalsArr[i];
        for (UINT32 j = 0; j < netPortal_GetNumPaths(pPortal); j++) {
            PNetPath pPath = pPortal->pPathsArr[j];
            if (pPath->bSndLoopWaiting && !pPath->bDirectSend && pPath->bSndMitActive && pPath->bConnected) {
                pPath->bDirectSend = TRUE;
                netPath_IncreaseRefCount(pPath);
                return pPath;
            }
        }
    }
    return nullptr;
}

// The end of a direct send. The path's send loop never stopped waiting, and
// every message queued meanwhile signalled it, so nothing is handed on.
static void netCon_ReleaseDirectPath(PNetCon pCon, PNetPath pPath)
{
    mosFastlock_Acquire(&pCon->conFastlock);
    MOS_ASSERT(pPath->bDirectSend);
    pPath->bDirectSend = FALSE;
    mosFastlock_Release(&pCon->conFastlock);
}

// Lock held: fills the frame header of one attempt in the task's area.
static void netCon_FillHeader(Net_MitArea *pArea, const NetConMsg *pMsg)
{
    Socket_ExtendedHeader *pExt = reinterpret_cast<Socket_ExtendedHeader *>(pArea->extHeader);
    memset(pExt, 0, sizeof(*pExt));
    pExt->header.prop = SOCKET_HEADER_STATIC | pMsg->msgType;
    pExt->header.context = pMsg->context;
    pExt->header.grpID = pMsg->grpId;
    pExt->header.msgID = pMsg->msgId;
    pExt->header.chanNum = pMsg->chanNum;
    pArea->pIov = pMsg->pIov;
    pArea->pPath = nullptr;
}

// The waits before a send: for the connect of a CONNECTING connection, and
// for the end of privileged mode. MOS_RC__SUCCESS with the connection lock
// held, or the send's failure with the lock released.
static MOS_MIT__DEFINE_CALLBACK(netCon_SendGates_CK)
{
    MOS_MIT__VARS;
    PNetConMsg pMsg = netCon_MsgOfMit(pMit);
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetCon pCon = pMsg->pOldConPtr;
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pCon->conState == CON_STATE__CONNECTING) {
        NET_CON__TRACE(pCon, MOS_FREQ_MED, "Send when connecting, waiting");
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pCon->conMsgWaiters, &pCon->conFastlock, 0);
        pMsg = netCon_MsgOfMit(pMit);
        pArea = netMit_AreaOf(pMit);
        pCon = pMsg->pOldConPtr;
        NET_CON__TRACE(pCon, MOS_FREQ_MED, "Send finished waiting for connect");
    }
    if (pCon->bPrivilegedSend && (pArea->mitFlags & NET_MIT_FLAG__PRIVILEGED_SEND) == 0) {
        if (pCon->conState == CON_STATE__CONNECTED && !pMsg->bAborted) {
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Connection is still in privileged mode. Will wait.");
            MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &pCon->privilegedCond, &pCon->conFastlock,
                               MOS_TIMER_QUEUE_ID__2SEC);
            pMsg = netCon_MsgOfMit(pMit);
            pArea = netMit_AreaOf(pMit);
            pCon = pMsg->pOldConPtr;
            if (__rc != MOS_RC__SUCCESS || pCon->bPrivilegedSend) {
                mosFastlock_Release(&pCon->conFastlock);
                MOS_MIT__RETURN(MOS_RC__NOT_CONN);
            }
        } else if (pCon->conState != CON_STATE__CONNECTED) {
            pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Send failed, not connected.");
            mosFastlock_Release(&pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        } else {
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Send failed, timeout while waiting for non-privileged send.");
            mosFastlock_Release(&pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

static MOS_MIT__DEFINE_CALLBACK(netCon_Send_CK)
{
    MOS_MIT__VARS;
    PNetConMsg pMsg = netCon_MsgOfMit(pMit);
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetCon pCon = pMsg->pOldConPtr;
    MOS_MIT__BEGIN;
    MOS_MIT__CALL(netCon_SendGates_CK);
    pMsg = netCon_MsgOfMit(pMit);
    pArea = netMit_AreaOf(pMit);
    pCon = pMsg->pOldConPtr;
    if (__rc != MOS_RC__SUCCESS) {
        MOS_MIT__RETURN_LAST_RC;
    }
    pArea->msgSendAttempts =
        (UINT8)(pCon->connectedPaths < NET_CON_MAX_MSG_SEND_ATTEMPTS ? pCon->connectedPaths
                                                                      : NET_CON_MAX_MSG_SEND_ATTEMPTS);
    if (pArea->msgSendAttempts == 0) {
        netCon_CountUnreachable(pCon);
        mosFastlock_Release(&pCon->conFastlock);
        MOS_MIT__RETURN(MOS_RC__NOT_CONN);
    }
    for (;;) {
        // Lock held at the top of every attempt.
        if (pCon->conState != CON_STATE__CONNECTED) {
            pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            mosFastlock_Release(&pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        if (pMsg->bAborted) {
            mosFastlock_Release(&pCon->conFastlock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
        netCon_FillHeader(pArea, pMsg);
        pArea->mitFlags &= (UINT8)~NET_MIT_FLAG__DIRECT_SEND;
        if (pCon->pNet->netMsgSchedType == NET_MSG_SCHED_METHOD__LINEAR_SEARCH) {
            pArea->pPath = netCon_ChoosePathLinearUnlocked(pCon);
            mosFastlock_Release(&pCon->conFastlock);
        } else if ((pArea->pPath = netCon_TakeIdlePathUnlocked(pCon)) != nullptr) {
            // An idle path is written on from here: waking its send loop only to
            // have it resume this task would cost two hand-overs per message.
            pArea->mitFlags |= NET_MIT_FLAG__DIRECT_SEND;
            mosFastlock_Release(&pCon->conFastlock);
        } else {
            MOS_DLIST__ADD_NODE_AT_TAIL(pMsg->netMit.bImportant ? &pCon->prioritizedMsgQueue : &pCon->msgQueue,
                                        &pMsg->node);
            mosMitCond_Signal(&pCon->senderCond, MOS_RC__SUCCESS);
            MOS_MIT__STASH_AND_UNLOCK(&pCon->conFastlock, FALSE);
            pMsg = netCon_MsgOfMit(pMit);
            pArea = netMit_AreaOf(pMit);
            pCon = pMsg->pOldConPtr;
        }
        if (pArea->pPath == nullptr) {
            pMsg->flags |= NET_MSG_SND_FLAGS__SEND_ERROR;
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Send failed - no path is eligible.");
            netCon_CountUnreachable(pCon);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        pMsg->flags |= NET_MSG_SND_FLAGS__PICKED_BY_SOCKET;
        __atomic_add_fetch(&pArea->pPath->inflightSends, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&pCon->sendMsg, 1, __ATOMIC_RELAXED);
        pArea->mitFlags &= (UINT8)~NET_MIT_FLAG__PATH_SEND_FAILED;
        MOS_MIT__CALL(netPath_Send_CK);
        pMsg = netCon_MsgOfMit(pMit);
        pArea = netMit_AreaOf(pMit);
        pCon = pMsg->pOldConPtr;
        if (__rc != MOS_RC__SUCCESS) {
            netPath_MarkAsErrorIfNeeded(pArea->pPath);
            pArea->mitFlags |= NET_MIT_FLAG__PATH_SEND_FAILED;
            NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Send failed on path %p (%s), %d attempts left", pArea->pPath,
                           MOS_RC__GET_STR(__rc), pArea->msgSendAttempts - 1);
        }
        {
            PNetPath pPath = pArea->pPath;
            __atomic_sub_fetch(&pPath->inflightSends, 1, __ATOMIC_RELAXED);
            pArea->pPath = nullptr;
            if (pArea->mitFlags & NET_MIT_FLAG__DIRECT_SEND) {
                netCon_ReleaseDirectPath(pCon, pPath);
            } else if (pCon->pNet->netMsgSchedType != NET_MSG_SCHED_METHOD__LINEAR_SEARCH) {
                // A linearly chosen path was never taken from its send loop.
                netCon_HandPathOn(pCon, pPath);
            }
            netPath_DecreaseRefCount(pPath);
        }
        if ((pArea->mitFlags & NET_MIT_FLAG__PATH_SEND_FAILED) == 0) {
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
        if (--pArea->msgSendAttempts == 0) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__CON_SND_MSG_ABORTED, pCon->conId);
            MOS_MIT__RETURN(MOS_RC__NOT_CONN);
        }
        mosFastlock_Acquire(&pCon->conFastlock);
    }
    MOS_MIT__FINISH;
}

BOOL netCon_SendMsg(PNet pNet, HNetCon hCon, PNetConMsg pMsg, BOOL bHead, BOOL bPrivilegedSend)
{
    PNetCon pCon = netConManager_AcquireCon(net_GetConManager(pNet), hCon);
    if (pCon == nullptr) {
        pMsg->rc = MOS_RC__ERROR;
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Send failed no connection. hCon %lx", hCon);
        return FALSE;
    }
    pMsg->pOldConPtr = pCon;
    pMsg->flags = NET_MSG_SND_FLAGS__INIT;
    pMsg->bAborted = FALSE;
    netMit_InitEx(&pMsg->netMit, net_GetWorkGroupSched(pNet), pNet, netCon_SendDone, bPrivilegedSend, FALSE);
    netMit_SetImportance(&pMsg->netMit, bHead);
    mosMit_StartNow(&pMsg->netMit.mit, netCon_Send_CK);
    return TRUE;
}

// ---- client connect and disconnect --------------------------------------------------

// Paths told to disconnect under the connection lock whose owner reference
// is dropped after it (the drop may free the path, which takes the lock).
typedef struct _NetCon_PathsToRelease {
    PNetPath paths[NET_CON_MAX_SOCKET_FOR_CON];
    UINT32 num;
} NetCon_PathsToRelease;

static void netCon_ReleasePaths(NetCon_PathsToRelease *pRel)
{
    for (UINT32 i = 0; i < pRel->num; i++) {
        netPath_DecreaseRefCount(pRel->paths[i]);
    }
    pRel->num = 0;
}

// Connection lock held.
static void netPortal_ClientUpdatePathsIntrn(PNetPortal pPortal, BOOL bSetAsConnected, NetCon_PathsToRelease *pRel)
{
    PNetCon pCon = pPortal->pCon;
    if (bSetAsConnected && pPortal->state == CON_STATE__INIT) {
        pPortal->state = CON_STATE__CONNECTING;
        pCon->bAlreadyNotifiedValidation = FALSE;
    }
    UINT32 wanted = 0;
    if (pPortal->state == CON_STATE__CONNECTING || pPortal->state == CON_STATE__CONNECTED) {
        MOS_ASSERT(netAddress_IsValid(&pPortal->addr));
        wanted = pPortal->configuredNumOfPaths;
    }
    const UINT32 existing = netPortal_GetNumPaths(pPortal);
    for (UINT32 i = 0; i < wanted; i++) {
        if (i < existing) {
            netPath_ModifyAddr(pPortal->pPathsArr[i], &pPortal->addr);
            continue;
        }
        PNetPath pPath = static_cast<PNetPath>(mos_MemCalloc(sizeof(NetPath), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
        MOS_ASSERT_DESC(pPath != nullptr, "a client path record could not be allocated");
        netPath_InitClient(pPath, pCon->pNet, net_GetConf(pCon->pNet)->connectRetriesNum);
        pPortal->pPathsArr[i] = pPath;
        pPath->pPortal = pPortal;
        netCon_AddRef(pCon);
        netPath_StartAsClient(pPath);
    }
    for (UINT32 i = wanted; i < existing; i++) {
        PNetPath pPath = pPortal->pPathsArr[i];
        if (!pPath->bDie) {
            netPath_StartDisconnect(pPath);
            // The portal's (owner's) reference; the path leaves with its last.
            pRel->paths[pRel->num++] = pPath;
        }
    }
}

BOOL netCon_Connect(PNetCon pCon, BOOL bSync)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pCon->conState != CON_STATE__INIT && pCon->conState != CON_STATE__DISCONNECTED) {
        mosFastlock_Release(&pCon->conFastlock);
        return FALSE;
    }
    MOS_ASSERT(netCon_GetNumConnectedPathsUnlocked(pCon) == 0);
    pCon->conState = CON_STATE__CONNECTING;
    mosUmtEvent_Reset(&pCon->waitForConnect);
    NetCon_PathsToRelease rel{};
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        netPortal_ClientUpdatePathsIntrn(pCon->pPortalsArr[i], TRUE, &rel);
    }
    mosFastlock_Release(&pCon->conFastlock);
    netCon_ReleasePaths(&rel);
    if (!bSync) {
        return TRUE;
    }
    mosUmtEvent_Wait(&pCon->waitForConnect);
    if (!netCon_IsConnected(pCon)) {
        netCon_Disconnect(pCon);
        return FALSE;
    }
    return TRUE;
}

// Connection lock held: removes a client portal; one with paths goes
// DISCONNECTING and dies with its last path. The number of portal references
// the caller drops.
static UINT32 netCon_ClientRemovePortalUnlocked(PNetCon pCon, PNetPortal pPortal, NetCon_PathsToRelease *pRel)
{
    if (pPortal->state == CON_STATE__INIT || pPortal->state == CON_STATE__CANCELLED ||
        netPortal_GetNumPaths(pPortal) == 0) {
        netCon_RemovePortalUnlocked(pCon, pPortal);
        return 1;
    }
    pPortal->state = CON_STATE__DISCONNECTING;
    netPortal_ClientUpdatePathsIntrn(pPortal, FALSE, pRel);
    return 0;
}

void netCon_Disconnect(PNetCon pCon)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    mosFastlock_Acquire(&pCon->conFastlock);
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Disconnecting");
    const ConState before = pCon->conState;
    switch (before) {
    case CON_STATE__INIT:
        pCon->conState = CON_STATE__CANCELLED;
        break;
    case CON_STATE__CONNECTING:
    case CON_STATE__DISCONNECTED:
        mosMitCond_Broadcast(&pCon->conMsgWaiters, MOS_RC__ABORTED);
        [[fallthrough]];
    case CON_STATE__CONNECTED:
        pCon->conState = CON_STATE__DISCONNECTING;
        mosMitCond_Broadcast(&pCon->privilegedCond, MOS_RC__ABORTED);
        break;
    default:
        NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Cannot disconnect state %s", CON_STATE__STRINGS(before));
        mosFastlock_Release(&pCon->conFastlock);
        return;
    }
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "state changed %s => %s", CON_STATE__STRINGS(before),
                   CON_STATE__STRINGS(pCon->conState));
    mosUmtEvent_Set(&pCon->waitForConnect);
    UINT32 portalRefs = 0;
    NetCon_PathsToRelease rel{};
    // Removal moves the last portal into the freed slot: walk from the end.
    for (UINT32 i = netCon_GetNumPortalsUnlocked(pCon); i > 0; i--) {
        portalRefs += netCon_ClientRemovePortalUnlocked(pCon, pCon->pPortalsArr[i - 1], &rel);
    }
    const BOOL bNoPaths = netCon_GetNumPathsUnlocked(pCon) == 0;
    if (bNoPaths && before != CON_STATE__INIT) {
        // Nothing will run the state change: settle it here.
        pCon->conState = CON_STATE__DISCONNECTED;
    }
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Found %u active paths", netCon_GetNumPathsUnlocked(pCon));
    mosFastlock_Release(&pCon->conFastlock);
    netCon_ReleasePaths(&rel);
    while (portalRefs-- > 0) {
        netCon_DropRef(pCon);
    }
    if (before == CON_STATE__INIT) {
        NetConChannelData chanData{pCon->conId, 0, 0};
        pCon->pConCB->pDisconFunc(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, pCon->ownerType, &chanData);
    }
    netConManager_InvalidateCon(netCon_Mgr(pCon), pCon);
}

// ---- client portal changes and state reports -------------------------------------------

static BOOL netCon_IsReconfigurable(const NetCon *pCon)
{
    return pCon->conState == CON_STATE__INIT || pCon->conState == CON_STATE__CONNECTING ||
           pCon->conState == CON_STATE__CONNECTED || pCon->conState == CON_STATE__DISCONNECTED;
}

// Connection lock held: the portals' paths follow their state; paths told to
// go are released by the caller after the lock.
static void netCon_ClientUpdateAllPortalsPathsUnlocked(PNetCon pCon, BOOL bSetAsConnected,
                                                       NetCon_PathsToRelease *pRel)
{
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        netPortal_ClientUpdatePathsIntrn(pCon->pPortalsArr[i], bSetAsConnected, pRel);
    }
}

// Lock held; the portal references to drop after it.
static UINT32 netCon_ClientRemovePortalByIdxUnlocked(PNetCon pCon, UINT32 portalIdx, NetCon_PathsToRelease *pRel)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT && portalIdx < netCon_GetNumPortalsUnlocked(pCon));
    return netCon_ClientRemovePortalUnlocked(pCon, pCon->pPortalsArr[portalIdx], pRel);
}

static void netCon_FinishPortalChange(PNetCon pCon, NetCon_PathsToRelease *pRel, UINT32 portalRefs)
{
    mosFastlock_Release(&pCon->conFastlock);
    netCon_ReleasePaths(pRel);
    while (portalRefs-- > 0) {
        netCon_DropRef(pCon);
    }
}

void netCon_ClientRemovePortalByIdx(PNetCon pCon, UINT32 portalIdx)
{
    NetCon_PathsToRelease rel{};
    mosFastlock_Acquire(&pCon->conFastlock);
    const UINT32 refs = netCon_ClientRemovePortalByIdxUnlocked(pCon, portalIdx, &rel);
    netCon_FinishPortalChange(pCon, &rel, refs);
}

Mos_RC netCon_ClientRemovePortal(PNetCon pCon, const NetAddress *pAddr)
{
    NetCon_PathsToRelease rel{};
    mosFastlock_Acquire(&pCon->conFastlock);
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        if (netAddress_IsEqual(&pCon->pPortalsArr[i]->addr, pAddr)) {
            const UINT32 refs = netCon_ClientRemovePortalByIdxUnlocked(pCon, i, &rel);
            netCon_FinishPortalChange(pCon, &rel, refs);
            return MOS_RC__SUCCESS;
        }
    }
    mosFastlock_Release(&pCon->conFastlock);
    return MOS_RC__NOT_FOUND;
}

BOOL netCon_UpdateAllPortalsNumOfSocketsPerIp(PNetCon pCon, UINT32 numOfSocketsPerIp)
{
    MOS_ASSERT(numOfSocketsPerIp >= 1 && numOfSocketsPerIp <= NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
    NetCon_PathsToRelease rel{};
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pCon->conType != CON_TYPE__CLIENT || !netCon_IsReconfigurable(pCon)) {
        mosFastlock_Release(&pCon->conFastlock);
        return FALSE;
    }
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        pCon->pPortalsArr[i]->configuredNumOfPaths = (UINT8)numOfSocketsPerIp;
    }
    netCon_ClientUpdateAllPortalsPathsUnlocked(pCon, FALSE, &rel);
    netCon_FinishPortalChange(pCon, &rel, 0);
    return TRUE;
}

BOOL netCon_ReconfigRemotes(PNetCon pCon, const NetCon_RemoteHosts *pConf)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    if (pConf->port == 0 || pConf->port > 0xFFFF) {
        MOS_ERROR(MOS_COMP_NET, "Invalid port %u configuration requested", pConf->port);
        return FALSE;
    }
    if (pConf->hostsCount > NET_CON__MAX_NUM_OF_IP_PER_HOST || pConf->numOfSocketPerIp == 0 ||
        pConf->numOfSocketPerIp > NET_CON__MAX_NUM_OF_SOCKETS_PER_IP) {
        MOS_ERROR(MOS_COMP_NET, "Invalid number of hosts, requested %u, allowed %u", pConf->hostsCount,
                  NET_CON__MAX_NUM_OF_IP_PER_HOST);
        return FALSE;
    }
    NetAddress addrs[NET_CON__MAX_NUM_OF_IP_PER_HOST];
    for (UINT32 i = 0; i < pConf->hostsCount; i++) {
        if (netAddress_BuildFromString(&addrs[i], pConf->hosts[i], (Port)pConf->port) != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "Failed to translate host %s to ip", pConf->hosts[i]);
            return FALSE;
        }
    }
    NetCon_PathsToRelease rel{};
    UINT32 portalRefs = 0;
    mosFastlock_Acquire(&pCon->conFastlock);
    if (!netCon_IsReconfigurable(pCon)) {
        NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Operation is not permitted");
        mosFastlock_Release(&pCon->conFastlock);
        return FALSE;
    }
    BOOL bOk = TRUE;
    for (UINT32 i = 0; i < pConf->hostsCount && bOk; i++) {
        if (i < netCon_GetNumPortalsUnlocked(pCon)) {
            PNetPortal pPortal = pCon->pPortalsArr[i];
            pPortal->addr = addrs[i];
            pPortal->configuredNumOfPaths = (UINT8)pConf->numOfSocketPerIp;
        } else if (netCon_ClientAddPortalUnlocked(pCon, &addrs[i], pConf->numOfSocketPerIp) != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_NET, "Failed to add a portal for address %s port %u numOfSocketPerIp %u",
                      netAddress_ToStr(&addrs[i]), pConf->port, pConf->numOfSocketPerIp);
            bOk = FALSE;
        }
    }
    if (bOk) {
        // A portal with paths stays (DISCONNECTING) until its last path dies:
        // each surplus portal is removed once, from the end.
        for (UINT32 i = netCon_GetNumPortalsUnlocked(pCon); i > pConf->hostsCount; i--) {
            portalRefs += netCon_ClientRemovePortalByIdxUnlocked(pCon, i - 1, &rel);
        }
        // A connection not yet asked to connect keeps its portals idle.
        netCon_ClientUpdateAllPortalsPathsUnlocked(pCon, pCon->conState != CON_STATE__INIT, &rel);
    }
    netCon_FinishPortalChange(pCon, &rel, portalRefs);
    return bOk;
}

BOOL netCon_IsFullyConnected(PNetCon pCon)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    return pCon->conState == CON_STATE__CONNECTED &&
           netCon_GetNumConnectedPathsUnlocked(pCon) == netCon_GetNumPathsUnlocked(pCon);
}

BOOL netCon_IsFullyValidated(PNetCon pCon, BOOL bSync)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    auto validated = [pCon] {
        return netCon_GetNumValidatedPahtsUnlocked(pCon) == netCon_GetNumPathsUnlocked(pCon);
    };
    if (!validated() && bSync) {
        mosUmtCond_TimedWaitByQ(&pCon->peerIdCond, &pCon->conFastlock, MOS_TIMER_QUEUE_ID__5SEC);
    }
    return validated();
}

void netCon_GetPeerAddr(PNetCon pCon, NetAddress *pAddrIn)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        const NetPortal *pPortal = pCon->pPortalsArr[i];
        for (UINT32 j = 0; j < netPortal_GetNumPaths(pPortal); j++) {
            const NetPath *pPath = pPortal->pPathsArr[j];
            if (pPath->bConnected && netAddress_IsValid(&pPath->peerAddr)) {
                *pAddrIn = pPath->peerAddr;
                return;
            }
        }
    }
}

void netCon_GetConState(PNetCon pCon, NetCon_GetConState *pState)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    memset(static_cast<void *>(pState), 0, sizeof(*pState));
    pState->maxHostsLen = NET_CON__MAX_NUM_OF_IP_PER_HOST;
    pState->hostsCount = netCon_GetNumPortalsUnlocked(pCon);
    for (UINT32 i = 0; i < pState->hostsCount; i++) {
        const NetPortal *pPortal = pCon->pPortalsArr[i];
        NetCon_PortalState *pHost = &pState->hosts[i];
        pHost->maxHostNameLen = NET_CON__HOST_NAME_LEN - 1;
        netAddress_ToStrCopyBuf(&pPortal->addr, pHost->hostName, NET_CON__HOST_NAME_LEN, FALSE);
        for (UINT32 j = 0; j < netPortal_GetNumPaths(pPortal); j++) {
            pHost->connectedCount += pPortal->pPathsArr[j]->bConnected ? 1 : 0;
        }
        pHost->isConnected = pHost->connectedCount > 0;
    }
}

// ---- bandwidth counters and security parameters -----------------------------------

constexpr UINT64 NET_CON__BWC_SIZE_UNIT = 512;

void netCon_GetBwc(PNetCon pCon, NetConBwc *pBwc)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    // A disabled counter leaves its window cleared.
    *pBwc = NetConBwc{};
    (void)mosBWC_GetLastWindow(&pCon->sendSizeBwc, &pBwc->sendSizeBwc);
    (void)mosBWC_GetLastWindow(&pCon->sendLatencyBwc, &pBwc->sendLatencyBwc);
}

void netCon_CountReply(PNetCon pCon, UINT64 reqBytes, UINT64 elapsedMicros)
{
    if (reqBytes < NET_CON__BWC_SIZE_UNIT) {
        return;
    }
    // Weights are 32 bits wide: larger values saturate.
    auto weight = [](UINT64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)v; };
    MosFastlockGuard guard(&pCon->conFastlock);
    (void)mosBWC_EventOccurrence(&pCon->sendLatencyBwc, weight(elapsedMicros), 1);
    (void)mosBWC_EventOccurrence(&pCon->sendSizeBwc, weight(reqBytes / NET_CON__BWC_SIZE_UNIT), 1);
}

Mos_RC netCon_UpdateConSecParams(PNetCon pCon, const NetSecConParams *pSecurityParams)
{
    if (pCon->conType != CON_TYPE__CLIENT) {
        NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Can be called only for client connections");
        return MOS_RC__ILLEGAL;
    }
    MosFastlockGuard guard(&pCon->conFastlock);
    pCon->securityParams = pSecurityParams != nullptr ? *pSecurityParams : NetSecConParams{};
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        PNetPortal pPortal = pCon->pPortalsArr[i];
        for (UINT32 j = 0; j < NET_CON__MAX_NUM_OF_SOCKETS_PER_IP && pPortal->pPathsArr[j] != nullptr; j++) {
            netPath_MarkAsError(pPortal->pPathsArr[j]);
        }
    }
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Successfully updated security parameters");
    return MOS_RC__SUCCESS;
}

// ---- debug query ----------------------------------------------------------------------

// Connection lock held: the peer addresses, one per portal.
static void netCon_QueryRemotesUnlocked(const NetCon *pCon, NetCon_RemoteIps *pIps)
{
    pIps->hostsCount = netCon_GetNumPortalsUnlocked(pCon);
    for (UINT32 i = 0; i < pIps->hostsCount; i++) {
        const NetPortal *pPortal = pCon->pPortalsArr[i];
        if (i == 0) {
            pIps->numOfSocketPerIp = pPortal->configuredNumOfPaths;
        }
        pIps->ports[i] = netAddress_GetPort(&pPortal->addr);
        netAddress_ToStrCopyBuf(&pPortal->addr, pIps->ipAddrs[i], NET_CON__HOST_NAME_LEN, FALSE);
    }
}

void netCon_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PNetCon pCon = MOS_START_OF_STRUCT(pObj, NetCon, proboObj);
    NetConQuery *pQuery = static_cast<NetConQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    PNet pNet = pCon->pNet;
    // The channel manager's lock is never taken under a connection's lock.
    {
        PNetChannelManger pChanMng = &pNet->channelMng;
        MosFastlockGuard chanGuard(&pChanMng->fastLock);
        PNetChannel pChan = nullptr;
        if (netChannelManager_GetUnlocked(pChanMng, pCon->conId, &pChan)) {
            pQuery->chanSendNum = netChannel_GetSendNum(pChan);
            pQuery->chanRecvNum = netChannel_GetRecvNum(pChan);
        }
    }
    UINT32 usage = 0;
    if (mosPMem_QueryHandle(&net_GetConManager(pNet)->conPMem, pCon->hCon, &usage) == MOS_RC__SUCCESS) {
        pQuery->usage = usage;
    } else {
        pQuery->bRemInProgress = TRUE;
    }
    MosFastlockGuard guard(&pCon->conFastlock);
    netCon_QueryRemotesUnlocked(pCon, &pQuery->peerHostNames);
    (void)mosBWC_GetLastWindow(&pCon->sendSizeBwc, &pQuery->sendSizeBwc);
    (void)mosBWC_GetLastWindow(&pCon->sendLatencyBwc, &pQuery->sendLatencyBwc);
    pQuery->recvMsg = __atomic_load_n(&pCon->recvMsg, __ATOMIC_RELAXED);
    pQuery->sendMsg = __atomic_load_n(&pCon->sendMsg, __ATOMIC_RELAXED);
    pQuery->conType = pCon->conType;
    pQuery->ownerType = pCon->ownerType;
    pQuery->conState = pCon->conState;
    pQuery->conWaiters = mosMitCond_WaitersNum(&pCon->conMsgWaiters);
    pQuery->pathNum = netCon_GetNumPathsUnlocked(pCon);
    pQuery->conId = pCon->conId;
    pQuery->remoteTimeStamp = pCon->peerId.timeStamp;
    pQuery->remoteMagicNumber = pCon->peerId.magicNumber;
    pQuery->remoteVersion = pCon->peerVersion;
    pQuery->sendWaiters = mosMitCond_WaitersNum(&pCon->senderCond);
}

// ---- linear path choice -----------------------------------------------------------------

PNetPath netCon_ChoosePathLinearUnlocked(PNetCon pCon)
{
    const UINT32 numPortals = netCon_GetNumPortalsUnlocked(pCon);
    PNetPath pBest = nullptr;
    PNetPortal pBestPortal = nullptr;
    UINT32 bestInflight = 0;
    for (UINT32 i = 0; i < numPortals; i++) {
        PNetPortal pPortal = pCon->pPortalsArr[(pCon->chooseConPortalIdx + i) % numPortals];
        const UINT32 numPaths = netPortal_GetNumPaths(pPortal);
        for (UINT32 j = 0; j < numPaths; j++) {
            PNetPath pPath = pPortal->pPathsArr[(pPortal->chooseConPortalPathIdx + j) % numPaths];
            if (!pPath->bConnected) {
                continue;
            }
            const UINT32 inflight = __atomic_load_n(&pPath->inflightSends, __ATOMIC_RELAXED);
            if (pBest == nullptr || inflight < bestInflight) {
                pBest = pPath;
                pBestPortal = pPortal;
                bestInflight = inflight;
            }
        }
    }
    if (pBest == nullptr) {
        return nullptr;
    }
    pCon->chooseConPortalIdx = (UINT8)((pCon->chooseConPortalIdx + 1) % NET_CON__MAX_NUM_OF_IP_PER_HOST);
    pBestPortal->chooseConPortalPathIdx =
        (UINT8)((pBestPortal->chooseConPortalPathIdx + 1) % NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
    netPath_IncreaseRefCount(pBest);
    return pBest;
}
