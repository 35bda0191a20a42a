/*
 * Keeps one connection together: a portal per peer address, the paths under each portal, the
 * peer's identity and version, and the connection state. The connection's fastlock guards these,
 * and the Unlocked functions leave the locking to their caller. Paths enter through
 * netCon_AddServerPath or under the portals a client adds, netCon_UpdateConState turns the number
 * of connected paths into a state and an event, and netPortal_PathDied takes a path out again.
 * Portals and paths hold references on the connection's handle, which are given back after the
 * lock is released. netCon_Init has to succeed before the rest is used, and netCon_Destroy expects
 * all portals to be gone.
 */
#include "net/net_con.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con_intern.h"
#include "net/net_con_manager.h"
#include "net/net_mit.h"
#include "net/net_probo.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// The table macro expands to one case per entry, so the names follow the table. A value outside it
// gives "UNKNOWN" rather than NULL, so the result can go straight into a %s.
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

PNetConManger netCon_Mgr(const NetCon *pCon)
{
    return net_GetConManager(pCon->pNet);
}

// The tick alone cannot order two connections orphaned in the same tick; the manager-wide sequence
// gives each its own number. The increment is relaxed because it only has to be unique and orders
// no other memory. netCon_AddServerPath clears the flag again.
void netCon_MarkOrphanUnlocked(NetCon *pCon)
{
    pCon->bOrphan = TRUE;
    pCon->orphanSinceTicks = mosTicks_GetCurrentTick();
    pCon->orphanSeq = __atomic_add_fetch(&netCon_Mgr(pCon)->orphanSeq, 1, __ATOMIC_RELAXED);
}

// The assert fails only when the reference cannot be taken and the handle query also answers
// MOS_RC__INVALID; any other answer of the query is let through.
void netCon_AddRef(PNetCon pCon)
{
    void *pMem = nullptr;
    MOS_ASSERT(mosPMem_Ref(&netCon_Mgr(pCon)->conPMem, pCon->hCon, &pMem) == MOS_RC__SUCCESS ||
               mosPMem_QueryHandle(&netCon_Mgr(pCon)->conPMem, pCon->hCon, nullptr) != MOS_RC__INVALID);
}

void netCon_DropRef(PNetCon pCon)
{
    mosPMem_Deref(&netCon_Mgr(pCon)->conPMem, pCon->hCon);
}

// Forgetting the identity also clears the notified flag, so the next identity gets its own
// verification callback. The diagnostic counter includes the call made by netCon_Init, not only
// resets after a disconnect.
static void netCon_ResetPeerIdAndVersionUnlocked(PNetCon pCon)
{
    NET_CON__TRACE(pCon, MOS_FREQ_MED, "Resetting");
    mosDiagCounters_CountExt(MOS_DIAG_COUNTER__NET_CON_PEER_ID_RESET, pCon->conId);
    pCon->peerId = NetIdentifier{NET_ID_TIME_STAMP_UNKNOWN, NET_ID_MAGIC_NUMBER_UNKNOWN};
    pCon->peerVersion = NET_PEER_VERSION__UNKNOWN;
    pCon->bAlreadyNotifiedValidation = FALSE;
}

// Returns the new handle, or NET_CON__INVALID_HCON when none can be had. In that case no lock,
// condition or channel reference exists yet, so netCon_Destroy must not be run on the record, and
// its memory is still the caller's to release.
HNetCon netCon_Init(PNetCon pCon, PNet pNet, ConId conId, NetOwnerType ownerType, PNetConCallback pCallback,
                    ConState conState, const NetSecConParams *pSecParams, ConType conType)
{
    // Later code leans on these zeroes: slots are counted up to the first null pointer, and
    // netCon_SetIndependentId takes 0 as not yet set.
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
    // Has to follow the assignment of conId, which the reset hands to the diagnostic counter.
    netCon_ResetPeerIdAndVersionUnlocked(pCon);
    // Without parameters the field keeps the zeroes of the memset above.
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

// Frees the record and clears the caller's pointer. A client connection must be in INIT,
// DISCONNECTED or CANCELLED, so one still CONNECTING trips the assert; a server connection may be
// in any state as long as its last portal is gone.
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
    // The channel is looked up by conId, so this must come before the memset that wipes conId and
    // pNet.
    if (pCon->pChan != nullptr) {
        netChannelManager_Free(&pCon->pNet->channelMng, pCon->conId);
    }
    memset(static_cast<void *>(pCon), 0, sizeof(*pCon));
    mos_MemFree(pCon);
    *ppCon = nullptr;
}

// The slots are packed from the front, so the first null marks the end: A, B, null gives 2. The
// bound stops the walk when the array is full and holds no null. netCon_RemovePortalUnlocked keeps
// the packing by filling the hole it makes.
UINT32 netCon_GetNumPortalsUnlocked(const NetCon *pCon)
{
    UINT32 n = 0;
    while (n < NET_CON__MAX_NUM_OF_IP_PER_HOST && pCon->pPortalsArr[n] != nullptr) {
        n++;
    }
    return n;
}

// Relies on the same packing as the portals; netPortal_PathDied moves the last path into the freed
// slot to keep it.
UINT32 netPortal_GetNumPaths(const NetPortal *pPortal)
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
    // One walk serves the three counts below. With two portals of 2 and 1 paths, one of them not
    // connected, the count of paths is 3 and the count of connected paths is 2.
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
    // As the slots are packed, the count is also the index of the first free one.
    const UINT32 idx = netCon_GetNumPortalsUnlocked(pCon);
    if (idx == NET_CON__MAX_NUM_OF_IP_PER_HOST) {
        return nullptr;
    }
    // Cleared memory matters here: a null in the first path slot is what makes the new portal
    // count as empty.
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
    // This reference belongs to the portal itself, apart from those of its paths.
    // netCon_RemovePortalUnlocked does not give it back; whoever calls that function has to.
    netCon_AddRef(pCon);
    return pPortal;
}

// Returns the path's slot in its portal, or NET__ILLEGAL_PATH_IDX with the path left unattached.
// The slot holds only for the moment: when another path of the portal dies, the last one moves
// into its place.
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
        // Matching is by similarity here, while the client side asks for equality, so server paths
        // with similar peer addresses share one portal.
        if (netAddress_IsSimilar(&pCon->pPortalsArr[i]->addr, pPeer)) {
            pPortal = pCon->pPortalsArr[i];
            break;
        }
    }
    if (pPortal == nullptr) {
        // A portal made for an accepted path starts CONNECTED and with the maximum as its path
        // count; a client's portal starts in INIT with the count the caller asked for.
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
    // The path's own reference. The first path of a new portal thus adds two, one here and one in
    // netCon_BuildPortal, and netPortal_PathDied drops both when that path turns out to be the
    // last.
    netCon_AddRef(pCon);
    // A server connection becomes an orphan when its last portal goes; a new path takes it out of
    // that state under the same lock.
    pCon->bOrphan = FALSE;
    return (UINT8)idx;
}

// Duplicates and a full table give different codes and are both counted in the diagnostics;
// running out of memory gives MOS_RC__NO_RESOURCES and is not counted.
Mos_RC netCon_ClientAddPortalUnlocked(PNetCon pCon, const NetAddress *pAddr, UINT32 numOfSockets)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        if (netAddress_IsEqual(&pCon->pPortalsArr[i]->addr, pAddr)) {
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ADD_PORTAL, pCon->conId);
            return MOS_RC__ALREADY_EXISTS;
        }
    }
    // Tested before netCon_BuildPortal because that function returns NULL both for a full table
    // and for lack of memory. With this test in front, its NULL can only mean the second.
    if (netCon_GetNumPortalsUnlocked(pCon) == NET_CON__MAX_NUM_OF_IP_PER_HOST) {
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_ADD_PORTAL, pCon->conId);
        return MOS_RC__TOO_MANY_IPS;
    }
    return netCon_BuildPortal(pCon, pAddr, CON_STATE__INIT, numOfSockets) != nullptr ? MOS_RC__SUCCESS
                                                                                       : MOS_RC__NO_RESOURCES;
}

// The last portal fills the hole, so the order may change: removing A from A, B, C leaves C, B.
// The portal must have no paths left and is freed here, so the caller's pointer is dead
// afterwards. The portal's reference stays with the caller, to be dropped once the lock is
// released.
void netCon_RemovePortalUnlocked(PNetCon pCon, PNetPortal pPortal)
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

// Works in two passes: all host strings are parsed before the first portal is added, so a bad one
// returns with the connection unchanged. An address given twice fails in the second pass with
// MOS_RC__ALREADY_EXISTS, and the portals are taken out again.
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
            // Slot 0 can be removed repeatedly because each removal moves the last portal into it;
            // A, B, C go in the order A, C, B.
            while (netCon_GetNumPortalsUnlocked(pCon) > 0) {
                netCon_RemovePortalUnlocked(pCon, pCon->pPortalsArr[0]);
                added++;
            }
            mosFastlock_Release(&pCon->conFastlock);
            // One reference for each portal removed, matching the one netCon_BuildPortal took. The
            // count is carried out of the locked part so that no reference is dropped under the
            // lock.
            while (added-- > 0) {
                netCon_DropRef(pCon);
            }
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

// Detaches and destroys a dead path. If it was the portal's last, the portal goes too, and if no
// connected path is left under another portal, the connection falls to DISCONNECTED. The whole
// change is made in one hold of the lock, so others see it either not begun or complete.
void netPortal_PathDied(PNetPath *ppPath)
{
    PNetPath pPath = *ppPath;
    // Both pointers are fetched now because the path's link is cleared and the path destroyed
    // below, while the portal and the connection are still needed.
    PNetPortal pPortal = pPath->pPortal;
    PNetCon pCon = pPortal->pCon;
    BOOL bPortalDied = FALSE;
    {
        MosFastlockGuard guard(&pCon->conFastlock);
        // Senders must have let go of the path by now, since it is destroyed a few steps later.
        MOS_ASSERT(__atomic_load_n(&pPath->inflightSends, __ATOMIC_RELAXED) == 0);
        const UINT32 num = netPortal_GetNumPaths(pPortal);
        UINT32 idx = 0;
        while (idx < num && pPortal->pPathsArr[idx] != pPath) {
            idx++;
        }
        MOS_ASSERT(idx < num);
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "removing entry %u and placing %u instead", idx, num - 1);
        // With three paths and idx 0, path 2 moves to slot 0 and slot 2 becomes null. If the dead
        // path is itself the last, it is copied onto itself and then cleared.
        pPortal->pPathsArr[idx] = pPortal->pPathsArr[num - 1];
        pPortal->pPathsArr[num - 1] = nullptr;
        pPath->pPortal = nullptr;
        netPath_Destroy(ppPath);
        // num was counted before the removal, so 1 means that the portal is now empty.
        if (num == 1) {
            pPortal->state = CON_STATE__DISCONNECTED;
            // The count covers all portals, so a connected path elsewhere keeps the connection up.
            // Other states, CONNECTING among them, are left as they are.
            if (netCon_GetNumConnectedPathsUnlocked(pCon) == 0 &&
                (pCon->conState == CON_STATE__CONNECTED || pCon->conState == CON_STATE__DISCONNECTING)) {
                pCon->conState = CON_STATE__DISCONNECTED;
                netCon_ResetPeerIdAndVersionUnlocked(pCon);
                netCon_AbortQueuedMsgsUnlocked(pCon);
            }
            // Frees the portal, so pPortal must not be touched after this; what the code below
            // needs to know is kept in bPortalDied.
            netCon_RemovePortalUnlocked(pCon, pPortal);
            bPortalDied = TRUE;
            if (pCon->conType == CON_TYPE__SERVER && netCon_GetNumPortalsUnlocked(pCon) == 0) {
                netCon_MarkOrphanUnlocked(pCon);
            }
        }
    }
    // Dropped only after the guard's block has ended, because the lock lies inside the connection
    // that these references keep.
    netCon_DropRef(pCon); // the path's
    if (bPortalDied) {
        netCon_DropRef(pCon); // the portal's
    }
}

// Reads the state without the lock, so the answer may be out of date as soon as it is returned.
// Use it as a hint, not to protect a later step.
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

// Only clearing the flag wakes the waiters of privilegedCond; setting it lets nobody go on, so no
// signal is sent.
void netCon_ModifyPrivilegedSend(PNetCon pCon, BOOL newValue)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    pCon->bPrivilegedSend = newValue;
    if (!newValue) {
        mosMitCond_Broadcast(&pCon->privilegedCond, MOS_RC__SUCCESS);
    }
}

// Can be set once: 0 stands for unset, and a second call after a nonzero id trips the assert even
// if it brings the same id.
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

// The first identity seen is adopted, and later paths must bring the same one. FALSE means a
// mismatch, and the path is not marked with the id. Callbacks run after the lock is released, so
// they may call functions here that take it.
BOOL netCon_SetOrMatchPeerId(PNetCon pCon, const NetIdentifier *pId, PNetPath pPath)
{
    // For this owner nothing is compared or stored, and the path is not marked either.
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
        // While a path validated against the stored identity remains, that identity stands. With
        // none left it is forgotten, so this call still fails but the next one adopts the id it
        // brings.
        if (netCon_GetNumValidatedPahtsUnlocked(pCon) == 0) {
            netCon_ResetPeerIdAndVersionUnlocked(pCon);
        }
        // Waiters are woken on a mismatch too, so they look at the state again instead of sleeping
        // out their timeout.
        mosUmtCond_Broadcast(&pCon->peerIdCond);
        mosFastlock_Release(&pCon->conFastlock);
        if (pCon->pConCB->pPeerVerificationCK != nullptr) {
            pCon->pConCB->pPeerVerificationCK(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, FALSE);
        }
        return FALSE;
    }
    // Set before the counting so that this path is included: with three of four validated, the
    // fourth makes the numbers equal and triggers the report.
    netPath_SetPeerId(pPath, pId);
    // Carries the decision past the unlock. The flag on the connection limits the report to one
    // per identity, so a path added and validated later does not cause another until a reset.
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

// The first version reported wins and later ones are ignored until a reset makes it unknown again.
// The callback therefore runs once per discovered version, outside the lock.
void netCon_SetPeerVersionIfNeeded(PNetCon pCon, UINT32 version)
{
    mosFastlock_Acquire(&pCon->conFastlock);
    if (pCon->peerVersion != NET_PEER_VERSION__UNKNOWN) {
        mosFastlock_Release(&pCon->conFastlock);
        return;
    }
    pCon->peerVersion = version;
    // The top byte, the next byte and the low 16 bits are the three parts: 0x02030004 prints as
    // 2.3.4.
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
        // Waits once and does not loop. A disconnect also signals this condition, so waking up
        // does not mean that a version has arrived; the test below decides. On FALSE the caller's
        // *pVersion has not been written.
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

// The arguments are stored in the task's area because the step may be suspended while it waits for
// its turn and has to find them again when it resumes.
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
    // Counted afresh from the paths rather than adjusted by one, so one call can cover several
    // path changes and a repeated call does no harm.
    pCon->connectedPaths = (UINT8)netCon_GetNumConnectedPathsUnlocked(pCon);
    switch (pCon->conState) {
    case CON_STATE__CONNECTED:
    case CON_STATE__DISCONNECTING:
        // Losing some of the paths is not an event: going from 4 to 3 changes nothing, going from
        // 1 to 0 disconnects. The state, the identity and the queue change under one hold of the
        // lock, so nobody sees a disconnected connection with the old peer's identity.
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
        // DISCONNECTED is accepted here as well, which is how a connection comes back when a path
        // reconnects. Without a connected path, CONNECTING stays as it is and no event is
        // reported.
        if (pCon->connectedPaths > 0) {
            NET_CON__TRACE(pCon, MOS_FREQ_LOW, "state changed %s => %s", CON_STATE__STRINGS(pCon->conState),
                           CON_STATE__STRINGS(CON_STATE__CONNECTED));
            pCon->conState = CON_STATE__CONNECTED;
            return pCon->pConCB->pConFunc;
        }
        return nullptr;
    // In the remaining states, such as INIT or CANCELLED, a path change is a caller's error and
    // ends in a panic. The connection must have left INIT before its paths report here.
    default:
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Bad connection state %u", (UINT32)pCon->conState);
        MOS_PANIC("connection state does not allow a path change");
    }
    return nullptr;
}

// Runs one state change at a time per connection. The ongoing flag stays set while the callback
// runs without the lock, so a second change cannot deliver its event before the first callback has
// returned.
static MOS_MIT__DEFINE_CALLBACK(netCon_UpdateConState_CK)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetCon pCon = netPath_GetCon(pArea->pPath);
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pCon->conFastlock);
    // A loop, since another task may set the flag between the signal and this task getting the
    // lock back.
    while (pCon->bOngoingStateChange) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pCon->conStateChangeCond, &pCon->conFastlock, 0);
        // The locals are worked out again after the wait instead of being trusted across a
        // suspension.
        pArea = netMit_AreaOf(pMit);
        pCon = netPath_GetCon(pArea->pPath);
    }
    pCon->bOngoingStateChange = TRUE;
    {
        const ConState before = pCon->conState;
        NetCon_ConnEvt pEvt = netCon_ApplyPathChangeUnlocked(pCon);
        // Waiters are woken even if the state is still CONNECTING, so those waiting for the
        // outcome also get to see a failed attempt.
        if (before == CON_STATE__CONNECTING) {
            NET_CON__TRACE(pCon, MOS_FREQ_MED, "Connection waiters %u connected paths %u",
                           mosMitCond_WaitersNum(&pCon->conMsgWaiters), (UINT32)pCon->connectedPaths);
            mosMitCond_Broadcast(&pCon->conMsgWaiters, MOS_RC__SUCCESS);
        }
        // When a path is lost, the version or identity may not come any more, so its waiters are
        // woken to check again. After a connect they go on waiting, as it may still arrive.
        if (!pArea->conStateArea.bDueToConnect) {
            mosUmtCond_Broadcast(&pCon->peerVersionCond);
            mosUmtCond_Broadcast(&pCon->peerIdCond);
        }
        // Released before the callback so that it can use functions such as
        // netCon_IsFullyConnected, which take this lock.
        mosFastlock_Release(&pCon->conFastlock);
        // Set for both directions and even without a change of state, so whoever waits for it must
        // read the state to learn the result.
        mosUmtEvent_Set(&pCon->waitForConnect);
        if (pEvt != nullptr) {
            NetConChannelData chanData{pCon->conId, 0, 0};
            pEvt(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, pCon->ownerType, &chanData);
        }
    }
    mosFastlock_Acquire(&pCon->conFastlock);
    pCon->bOngoingStateChange = FALSE;
    // One waiter is enough, because only one change can proceed; when finished, it signals the
    // next in turn.
    mosMitCond_Signal(&pCon->conStateChangeCond, MOS_RC__SUCCESS);
    mosFastlock_Release(&pCon->conFastlock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// ---- state reports ---------------------------------------------------------------------

BOOL netCon_IsFullyConnected(PNetCon pCon)
{
    MosFastlockGuard guard(&pCon->conFastlock);
    // The state has to be tested too: a connection without paths has equal counts, 0 and 0, but is
    // not connected.
    return pCon->conState == CON_STATE__CONNECTED &&
           netCon_GetNumConnectedPathsUnlocked(pCon) == netCon_GetNumPathsUnlocked(pCon);
}

// With bSync it waits at most once and then evaluates the condition anew, whatever ended the wait.
// A connection without paths compares 0 with 0 and so counts as validated.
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

// Gives the address of the first connected path that has a valid one. If there is none, *pAddrIn
// is not written, so the caller should preset it to tell the cases apart.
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
    // The clearing also gives the connectedCount of each host its starting value, as the loop
    // below only adds to it.
    memset(static_cast<void *>(pState), 0, sizeof(*pState));
    pState->maxHostsLen = NET_CON__MAX_NUM_OF_IP_PER_HOST;
    pState->hostsCount = netCon_GetNumPortalsUnlocked(pCon);
    for (UINT32 i = 0; i < pState->hostsCount; i++) {
        const NetPortal *pPortal = pCon->pPortalsArr[i];
        NetCon_PortalState *pHost = &pState->hosts[i];
        // The reported length leaves out the terminating zero, while the copy below is given the
        // full buffer size.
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

// Sizes are counted in whole units, so 1300 bytes weigh 2 and the rest is dropped. Anything below
// one unit would weigh 0 and is left out of both counters, the latency as well.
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

// Only for client connections; NULL resets the parameters to their defaults. The paths are marked
// as failed in the same hold of the lock that replaces the parameters, so the portal list cannot
// change between the two.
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
        // The result has room for a single socket count, so the first portal speaks for all.
        // Portals added by one netCon_ClientAddPortalList call share the same count.
        if (i == 0) {
            pIps->numOfSocketPerIp = pPortal->configuredNumOfPaths;
        }
        pIps->ports[i] = netAddress_GetPort(&pPortal->addr);
        netAddress_ToStrCopyBuf(&pPortal->addr, pIps->ipAddrs[i], NET_CON__HOST_NAME_LEN, FALSE);
    }
}

// Fills the debug record in separate steps under different locks, so the channel numbers, the
// usage and the connection's fields may come from slightly different moments.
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
        // If the peer has no channel in the table, both numbers stay 0 from the memset.
        if (netChannelManager_GetUnlocked(pChanMng, pCon->conId, &pChan)) {
            pQuery->chanSendNum = netChannel_GetSendNum(pChan);
            pQuery->chanRecvNum = netChannel_GetRecvNum(pChan);
        }
    }
    UINT32 usage = 0;
    // A handle that can no longer be queried is reported as being removed, and its usage stays 0.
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
