// The instance's calls on a connection named by its handle: each finds the
// connection, holds a reference for the call and forwards to net_con.
#include <cstring>

#include "net/net.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "usr/mos_trace.h"

namespace {
// Runs fn on the connection hCon names, holding a reference for the call;
// ifNone when it names none.
template <typename R, typename Fn>
R net_WithCon(PNet pNet, HNetCon hCon, R ifNone, Fn fn)
{
    // NULL comes back for handle 0 and for a stale handle alike, so callers of the functions below
    // cannot tell the two apart.
    PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
    if (pCon == nullptr) {
        return ifNone;
    }
    // R is deduced from ifNone alone and fn's result is converted to it, which is why callers cast
    // FALSE to BOOL. No manager lock is held here; the reference alone keeps pCon alive if the
    // connection is invalidated meanwhile.
    R result = fn(pCon);
    // This may be the last reference, in which case the connection is destroyed here. The result
    // is therefore taken before it, and pCon must not be touched after it.
    netConManager_ReleaseCon(&pNet->conManager, pCon);
    return result;
}
} // namespace

HNetCon net_AllocClientConList(PNet pNet, ConId conId, NetOwnerType ownerType, PNetConCallback pCallback,
                               const NetCon_RemoteHosts *pHosts, const NetSecConParams *pSecParams)
{
    return netConManager_AllocClientCon(&pNet->conManager, pNet, conId, ownerType, pCallback, pHosts, pSecParams);
}

// Wraps the single host in a one-entry list and goes through net_AllocClientConList, so a
// duplicate id or a full table fails in the same way, with the invalid handle.
HNetCon net_AllocClientConIntr(PNet pNet, ConId conId, UINT32 conIdType, NetOwnerType ownerType,
                               PNetConCallback pCallback, const CHAR_A *pHostName, Port port,
                               const NetSecConParams *pSecParams)
{
    (void)conIdType;
    NetCon_RemoteHosts hosts{};
    hosts.numOfSocketPerIp = 1;
    hosts.hostsCount = 1;
    hosts.port = port;
    hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
    // The NULL test must come first because strlen cannot take NULL. Using >= keeps a byte for the
    // terminator: an array of 64 bytes would accept 63 characters and refuse 64.
    if (pHostName == nullptr || strlen(pHostName) >= sizeof(hosts.hosts[0])) {
        MOS_ERROR(MOS_COMP_NET, "Host name %s does not fit", pHostName != nullptr ? pHostName : "(null)");
        return NET_CON__INVALID_HCON;
    }
    strcpy(hosts.hosts[0], pHostName);
    return net_AllocClientConList(pNet, conId, ownerType, pCallback, &hosts, pSecParams);
}

BOOL net_ConnectInternal(PNet pNet, HNetCon hCon, BOOL bSync)
{
    // Handle 0 is a caller's error here, whereas a stale handle just yields FALSE.
    MOS_ASSERT(hCon != NET_CON__INVALID_HCON);
    return net_WithCon(pNet, hCon, (BOOL)FALSE, [&](PNetCon pCon) { return netCon_Connect(pCon, bSync); });
}

BOOL net_Connect(PNet pNet, HNetCon hCon, BOOL bSync)
{
    return net_ConnectInternal(pNet, hCon, bSync);
}

void net_Disconnect(PNet pNet, HNetCon hCon)
{
    // The zeros are placeholders, since net_WithCon needs a value to return. A handle that names
    // no connection is ignored without telling the caller.
    net_WithCon(pNet, hCon, 0, [](PNetCon pCon) {
        netCon_Disconnect(pCon);
        return 0;
    });
}

Mos_RC net_ClientConModRemoteAddr(PNet pNet, HNetCon hCon, const NetCon_RemoteHosts *pHosts)
{
    // The caller gets the same error whether the connection is gone or the new hosts were refused.
    return net_WithCon(pNet, hCon, MOS_RC__ERROR, [&](PNetCon pCon) {
        return netCon_ReconfigRemotes(pCon, pHosts) ? MOS_RC__SUCCESS : MOS_RC__ERROR;
    });
}

Mos_RC net_UpdateNumOfSocketsPerIp(PNet pNet, HNetCon hCon, UINT32 numOfSocketsPerIp)
{
    // Checked before the lookup, so an excessive count asserts even with a stale handle.
    MOS_ASSERT(numOfSocketsPerIp <= NET_CON__MAX_NUM_OF_SOCKETS_PER_IP);
    return net_WithCon(pNet, hCon, MOS_RC__ERROR, [&](PNetCon pCon) {
        netCon_UpdateAllPortalsNumOfSocketsPerIp(pCon, numOfSocketsPerIp);
        return MOS_RC__SUCCESS;
    });
}

Mos_RC net_UpdateConSecParams(PNet pNet, HNetCon hCon, const NetSecConParams *pSecurityParams)
{
    const Mos_RC rc = net_WithCon(pNet, hCon, MOS_RC__ERROR, [&](PNetCon pCon) {
        return netCon_UpdateConSecParams(pCon, pSecurityParams);
    });
    if (rc == MOS_RC__ERROR) {
        MOS_ERROR(MOS_COMP_NET, "Failed to acquire connection %lx", (unsigned long)hCon);
    }
    return rc;
}

Mos_RC net_SetConPrivilegedSend(PNet pNet, HNetCon hCon, BOOL bPrivileged)
{
    // A missing connection gives MOS_RC__INVALID here, not the MOS_RC__ERROR of the calls above;
    // callers that compare codes depend on the difference.
    return net_WithCon(pNet, hCon, MOS_RC__INVALID, [&](PNetCon pCon) {
        netCon_ModifyPrivilegedSend(pCon, bPrivileged);
        return MOS_RC__SUCCESS;
    });
}

Mos_RC net_GetConPrivilegedSend(PNet pNet, HNetCon hCon, BOOL *pbPrivileged)
{
    // The flag is read atomically without the connection lock; relaxed order says nothing about
    // other fields. On MOS_RC__INVALID the output is left unwritten.
    return net_WithCon(pNet, hCon, MOS_RC__INVALID, [&](PNetCon pCon) {
        *pbPrivileged = __atomic_load_n(&pCon->bPrivilegedSend, __ATOMIC_RELAXED);
        return MOS_RC__SUCCESS;
    });
}

Mos_RC net_SetConIndependentId(PNet pNet, HNetCon hCon, UINT64 independentId)
{
    return net_WithCon(pNet, hCon, MOS_RC__INVALID, [&](PNetCon pCon) {
        netCon_SetIndependentId(pCon, independentId);
        return MOS_RC__SUCCESS;
    });
}

BOOL net_IsConnected(PNet pNet, HNetCon hCon)
{
    // The answer is a snapshot that can be outdated once the reference is dropped, and FALSE also
    // covers a missing connection.
    return net_WithCon(pNet, hCon, (BOOL)FALSE, [](PNetCon pCon) { return netCon_IsConnected(pCon); });
}

BOOL net_IsFullyConnected(PNet pNet, HNetCon hCon)
{
    return net_WithCon(pNet, hCon, (BOOL)FALSE, [](PNetCon pCon) { return netCon_IsFullyConnected(pCon); });
}

BOOL net_IsFullyValidated(PNet pNet, HNetCon hCon, BOOL bSync)
{
    return net_WithCon(pNet, hCon, (BOOL)FALSE,
                       [&](PNetCon pCon) { return netCon_IsFullyValidated(pCon, bSync); });
}

BOOL net_GetPeerVersion(PNet pNet, HNetCon hCon, BOOL bBlock, UINT32 timeoutMillis, UINT32 *pVersion)
{
    // The reference is held for as long as netCon_GetPeerVersion takes, including any blocking. A
    // stale handle returns FALSE at once and leaves *pVersion untouched.
    return net_WithCon(pNet, hCon, (BOOL)FALSE, [&](PNetCon pCon) {
        return netCon_GetPeerVersion(pCon, bBlock, timeoutMillis, pVersion);
    });
}

BOOL net_GetConState(PNet pNet, HNetCon hCon, NetCon_GetConState *pState)
{
    return net_WithCon(pNet, hCon, (BOOL)FALSE, [&](PNetCon pCon) {
        netCon_GetConState(pCon, pState);
        return (BOOL)TRUE;
    });
}

BOOL net_GetConInfo(PNet pNet, HNetCon hCon, NetCon_GetConState *pState)
{
    // Differs from net_GetConState only in asserting on handle 0 instead of returning FALSE.
    MOS_ASSERT(hCon != NET_CON__INVALID_HCON);
    return net_GetConState(pNet, hCon, pState);
}

Mos_RC net_GetConBwc(PNet pNet, HNetCon hCon, NetConBwc *pBwc)
{
    return net_WithCon(pNet, hCon, MOS_RC__ERROR, [&](PNetCon pCon) {
        netCon_GetBwc(pCon, pBwc);
        return MOS_RC__SUCCESS;
    });
}

NetAddress *net_GetPeerAddr(PNet pNet, HNetCon hCon, NetAddress *pAddr)
{
    MOS_ASSERT(pAddr != nullptr);
    // Cleared before the lookup so that an unknown handle yields an all-zero address. The return
    // value is always pAddr and so does not show whether a connection was found.
    memset(static_cast<void *>(pAddr), 0, sizeof(*pAddr));
    net_WithCon(pNet, hCon, 0, [&](PNetCon pCon) {
        netCon_GetPeerAddr(pCon, pAddr);
        return 0;
    });
    return pAddr;
}

HNetCon net_GetCon(PNet pNet, ConId conId)
{
    // The handle carries no reference and may go stale before its use; later calls then find no
    // connection. Check for the invalid handle before net_Connect or net_GetConInfo, which assert
    // on it.
    return netConManager_GetCon(&pNet->conManager, conId);
}
