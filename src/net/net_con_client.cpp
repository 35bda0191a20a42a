// A client connection's portals: connecting and disconnecting them, and
// changing them (removal, sockets per address, a new remote list) on a live
// connection. The paths a change tells to go are released after the
// connection lock, as dropping a path's last reference takes that lock.
#include "mos_assert.h"
#include "net/net.h"
#include "net/net_con_intern.h"
#include "net/net_path.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Paths told to disconnect under the connection lock whose owner reference
// is dropped after it (the drop may free the path, which takes the lock).
typedef struct _NetCon_PathsToRelease {
    // There is one slot for each path a connection can have, 8 portals of 8 paths, so a full
    // connection fits as long as no path is entered twice during one change.
    PNetPath paths[NET_CON_MAX_SOCKET_FOR_CON];
    UINT32 num;
} NetCon_PathsToRelease;

// Call it without the connection lock. The count goes back to 0, so a second call on the same
// record drops nothing again.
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
    // Brings a portal's paths in line with its state and configured count: kept paths get the
    // portal's address, absent ones are created and started, surplus ones are told to disconnect
    // and entered in pRel. With bSetAsConnected FALSE a portal in INIT stays there and gets no
    // paths.
    PNetCon pCon = pPortal->pCon;
    if (bSetAsConnected && pPortal->state == CON_STATE__INIT) {
        pPortal->state = CON_STATE__CONNECTING;
        pCon->bAlreadyNotifiedValidation = FALSE;
    }
    // Stays 0 for a portal in any state but CONNECTING or CONNECTED, which makes every path it
    // still has a surplus one.
    UINT32 wanted = 0;
    if (pPortal->state == CON_STATE__CONNECTING || pPortal->state == CON_STATE__CONNECTED) {
        MOS_ASSERT(netAddress_IsValid(&pPortal->addr));
        wanted = pPortal->configuredNumOfPaths;
    }
    const UINT32 existing = netPortal_GetNumPaths(pPortal);
    // Paths are packed from 0, so an index below the existing count is a live slot. With 2 paths
    // and 4 wanted, 0 and 1 get the address and 2 and 3 are created; with 5 paths and 2 wanted, 2
    // to 4 go in the loop below.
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
        // Each new path takes its own connection reference, and does so before it starts, so that
        // the connection cannot be freed under a running path.
        netCon_AddRef(pCon);
        netPath_StartAsClient(pPath);
    }
    for (UINT32 i = wanted; i < existing; i++) {
        PNetPath pPath = pPortal->pPathsArr[i];
        // A path told to go stays in the array until its last reference is dropped, so a later
        // pass can meet it again. Skipping a dying path keeps the portal's single reference from
        // being released twice.
        if (!pPath->bDie) {
            netPath_StartDisconnect(pPath);
            // The portal's (owner's) reference; the path leaves with its last.
            pRel->paths[pRel->num++] = pPath;
        }
    }
}

// Moves the connection to CONNECTING and lets each portal start its paths. In any state but INIT
// and DISCONNECTED it returns FALSE at once, so a second caller does not join a connect already
// under way, even with bSync.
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
    // The event may still be set from an earlier state change. It is reset under the lock and
    // before any path starts, so that a quick result is not wiped out and the wait below does not
    // miss it.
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
    // The event reports any state change, failure and disconnect included, so only the state tells
    // whether the connect succeeded.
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
    // With no path left to die, nothing later would remove this portal, so it goes now. The
    // returned 1 stands for its connection reference, which is dropped after the lock because that
    // drop may free the connection.
    if (pPortal->state == CON_STATE__INIT || pPortal->state == CON_STATE__CANCELLED ||
        netPortal_GetNumPaths(pPortal) == 0) {
        netCon_RemovePortalUnlocked(pCon, pPortal);
        return 1;
    }
    // The state must change before the update, which reads it to find how many paths to keep; a
    // portal still CONNECTED would keep its configured paths.
    pPortal->state = CON_STATE__DISCONNECTING;
    netPortal_ClientUpdatePathsIntrn(pPortal, FALSE, pRel);
    return 0;
}

// Settles the new state and wakes the waiters under the lock, then takes down the portals and
// drops references after it. In a state that cannot be disconnected it returns without
// invalidating the connection.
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
        // Sends waiting for the connection to come up end with MOS_RC__ABORTED. The fall through
        // then also wakes the ordinary sends held back by privileged mode, the only ones woken
        // when CONNECTED.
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
    // Wakes a netCon_Connect waiting with bSync, which then sees that the state is not CONNECTED.
    mosUmtEvent_Set(&pCon->waitForConnect);
    UINT32 portalRefs = 0;
    NetCon_PathsToRelease rel{};
    // Removal moves the last portal into the freed slot: walk from the end.
    for (UINT32 i = netCon_GetNumPortalsUnlocked(pCon); i > 0; i--) {
        portalRefs += netCon_ClientRemovePortalUnlocked(pCon, pCon->pPortalsArr[i - 1], &rel);
    }
    const BOOL bNoPaths = netCon_GetNumPathsUnlocked(pCon) == 0;
    // A connection cancelled from INIT keeps CANCELLED. When paths remain, the state stays
    // DISCONNECTING here and their own state-change step carries it on.
    if (bNoPaths && before != CON_STATE__INIT) {
        // Nothing will run the state change: settle it here.
        pCon->conState = CON_STATE__DISCONNECTED;
    }
    NET_CON__TRACE(pCon, MOS_FREQ_LOW, "Found %u active paths", netCon_GetNumPathsUnlocked(pCon));
    mosFastlock_Release(&pCon->conFastlock);
    netCon_ReleasePaths(&rel);
    // These are the references of the portals removed at once. The caller's own reference still
    // holds the connection for the callback and the invalidation below.
    while (portalRefs-- > 0) {
        netCon_DropRef(pCon);
    }
    // A connection in INIT never started a path, so no path would report its end and the owner is
    // told from here, without the lock.
    if (before == CON_STATE__INIT) {
        NetConChannelData chanData{pCon->conId, 0, 0};
        pCon->pConCB->pDisconFunc(pCon->pConCB->pObjCon, pCon->hCon, pCon->conId, pCon->ownerType, &chanData);
    }
    // Has to come last: the caller's reference goes with it, and pCon may be freed.
    netConManager_InvalidateCon(netCon_Mgr(pCon), pCon);
}

// ---- portal changes on a live connection -----------------------------------------------

static BOOL netCon_IsReconfigurable(const NetCon *pCon)
{
    // DISCONNECTING and CANCELLED are left out, since their portals are already being taken down.
    return pCon->conState == CON_STATE__INIT || pCon->conState == CON_STATE__CONNECTING ||
           pCon->conState == CON_STATE__CONNECTED || pCon->conState == CON_STATE__DISCONNECTED;
}

// Connection lock held: the portals' paths follow their state; paths told to
// go are released by the caller after the lock.
static void netCon_ClientUpdateAllPortalsPathsUnlocked(PNetCon pCon, BOOL bSetAsConnected,
                                                       NetCon_PathsToRelease *pRel)
{
    // The update only marks paths and never removes a portal, so walking upward skips none.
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

// Entered with the connection lock held and left without it. Paths and portal references are
// dropped only after the release; the caller needs a reference of its own to keep pCon valid
// throughout.
static void netCon_FinishPortalChange(PNetCon pCon, NetCon_PathsToRelease *pRel, UINT32 portalRefs)
{
    mosFastlock_Release(&pCon->conFastlock);
    netCon_ReleasePaths(pRel);
    while (portalRefs-- > 0) {
        netCon_DropRef(pCon);
    }
}

// A removal can move the last portal into the freed slot, so an index obtained before another
// removal may name a different portal.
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
            // The search and the removal share one hold of the lock, so the index still names the
            // portal found. The loop ends here, as the array may have been reordered.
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
    // A server connection is refused with FALSE, whereas a count outside 1 to 8 is a caller error
    // and asserts.
    if (pCon->conType != CON_TYPE__CLIENT || !netCon_IsReconfigurable(pCon)) {
        mosFastlock_Release(&pCon->conFastlock);
        return FALSE;
    }
    for (UINT32 i = 0; i < netCon_GetNumPortalsUnlocked(pCon); i++) {
        pCon->pPortalsArr[i]->configuredNumOfPaths = (UINT8)numOfSocketsPerIp;
    }
    // FALSE leaves portals in INIT without paths; they just keep the new count for a later
    // connect. On a connected portal going from 4 to 2, paths 2 and 3 are told to disconnect.
    netCon_ClientUpdateAllPortalsPathsUnlocked(pCon, FALSE, &rel);
    netCon_FinishPortalChange(pCon, &rel, 0);
    return TRUE;
}

BOOL netCon_ReconfigRemotes(PNetCon pCon, const NetCon_RemoteHosts *pConf)
{
    MOS_ASSERT(pCon->conType == CON_TYPE__CLIENT);
    // The port is 32 bits wide here but is cast to the 16-bit Port below, where 70000 would turn
    // into 4464.
    if (pConf->port == 0 || pConf->port > 0xFFFF) {
        MOS_ERROR(MOS_COMP_NET, "Invalid port %u configuration requested", pConf->port);
        return FALSE;
    }
    // A hostsCount of 0 is accepted and removes every portal, while 0 sockets per address is
    // refused.
    if (pConf->hostsCount > NET_CON__MAX_NUM_OF_IP_PER_HOST || pConf->numOfSocketPerIp == 0 ||
        pConf->numOfSocketPerIp > NET_CON__MAX_NUM_OF_SOCKETS_PER_IP) {
        MOS_ERROR(MOS_COMP_NET, "Invalid number of hosts, requested %u, allowed %u", pConf->hostsCount,
                  NET_CON__MAX_NUM_OF_IP_PER_HOST);
        return FALSE;
    }
    // All hosts are translated before the lock is taken, so one bad name leaves the connection
    // untouched.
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
        // The portal count is read anew each time, as additions raise it. With 2 portals and 3
        // hosts, portals 0 and 1 are rewritten and host 2 gets a new one.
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
    // Reached on failure too, so that the lock is always released.
    netCon_FinishPortalChange(pCon, &rel, portalRefs);
    return bOk;
}
