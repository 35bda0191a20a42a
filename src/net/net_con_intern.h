// Shared by the files of the connection (net_con.cpp: portals, paths, state
// and identity; net_con_client.cpp: a client's portal changes;
// net_con_send.cpp: the send task and its path choice) and by the
// connection manager, which stamps new server connections path-less; no other
// module uses them.
#pragma once

#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "usr/mos_trace.h"

#define NET_CON__TRACE(pCon, freq, fmt, ...)                                                                \
    MOS_TRACE(MOS_COMP_NET, freq, "con %lx %s/%s: " fmt, (pCon)->conId, CON_TYPE__STRINGS((pCon)->conType), \
              CON_STATE__STRINGS((pCon)->conState) __VA_OPT__(, ) __VA_ARGS__)

PNetConManger netCon_Mgr(const NetCon *pCon);
// Connection lock held: pCon, a server connection, has just lost its last
// path (or has none yet); stamps when, for the grace period and for the
// oldest-first reclaim.
void netCon_MarkOrphanUnlocked(NetCon *pCon);
// A portal's or a path's reference on the connection.
void netCon_AddRef(PNetCon pCon);
void netCon_DropRef(PNetCon pCon);
// Connection lock held: the portal leaves the array (the last one moves into
// its slot) and is freed; the caller drops its connection reference.
void netCon_RemovePortalUnlocked(PNetCon pCon, PNetPortal pPortal);
// The portal's paths (they fill its array from the front); lock held.
UINT32 netPortal_GetNumPaths(const NetPortal *pPortal);
// Connection lock held: every queued message is taken and resumed aborted.
void netCon_AbortQueuedMsgsUnlocked(PNetCon pCon);
