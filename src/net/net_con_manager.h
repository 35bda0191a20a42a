// The registry of a messaging instance's connections: connection id to
// handle, handle to referenced connection, and the receive-group lookup of
// the paths (into the instance's one group table). It
// creates client connections and the server connection of an accepted path.
// Handles are protected, so a stale handle is refused instead of reaching a
// freed connection.
//
// Server connections left without paths are kept for a grace period so that
// a peer coming back finds its connection; they are also the first to go when
// room is needed: one source address holds at most maxPathlessPerAddr of
// them (its oldest goes for a new one), and when the handle table is full the
// oldest of all goes. A connection with a path is never reclaimed, so a peer
// that is connected, or comes back under a known id, is never locked out by
// peers that open connections and drop them.
#pragma once

#include "mos_hash.h"
#include "mos_pmem.h"
#include "usr/linux/mos_ticks.h"
#include "mos_types.h"
#include "net/net_con.h"
#include "net/net_rcv_target.h"
#include "usr/linux/mos_fastlock.h"

constexpr UINT32 NET_CON_MNGR__MAX_NUM_OF_CON = 4 * 1024;
constexpr UINT32 NET_CON_MNGR__HASH_BUCKETS = 1024;
// Default share of one source address in path-less server connections: a
// sixteenth of the table, so that at least sixteen addresses are needed to
// fill it with connections opened and dropped.
constexpr UINT32 NET_CON_MNGR__DEF_MAX_PATHLESS_PER_ADDR = NET_CON_MNGR__MAX_NUM_OF_CON / 16;

typedef struct MOS_PACKED _NetConManagerQuery {
    UINT32 numOfCons;
    UINT32 numOfReq; // requests of the instance waiting for their replies
} NetConManagerQuery;
static_assert(sizeof(NetConManagerQuery) == 8 && offsetof(NetConManagerQuery, numOfReq) == 4);

typedef struct _NetConManger {
    MosFastlock_Base conMngFastlock; // creation, invalidation
    MosHash conHash;                 // ConId -> handle
    NetConManagerQuery dbgQuery;
    MosObj proboObj;
    PNetCon *pConByIdx;              // registered connections by handle index (orphan sweep)
    MosPMem_Factory conPMem;
    // How long a server connection without paths stays before it is freed.
    UINT64 orphanGraceMillis;
    // Server connections without paths one source address may hold.
    UINT32 maxPathlessPerAddr;
    UINT32 numReclaimed; // path-less connections freed to make room
    // Orders connections by when they lost their last path: ticks can tie.
    UINT64 orphanSeq;
} NetConManger, *PNetConManger;

// Creates the tables; failure is a broken invariant.
void netConManager_Init(PNetConManger pConMng, UINT64 orphanGraceMillis, UINT32 maxPathlessPerAddr);
void netConManager_Destroy(PNetConManger pConMng);

// A new handle for a connection, 0 when all 4096 are in use.
HNetCon netConMgr_AllocMemHandle(PNetConManger pMgr, PNetCon pCon);
// Takes a reference through the handle: the connection, or NULL for handle
// 0 or a stale handle. The caller gives it back with netConManager_ReleaseCon.
PNetCon netConManager_AcquireCon(PNetConManger pConMng, HNetCon hCon);
void netConManager_ReleaseCon(PNetConManger pConMng, PNetCon pCon);
// Handle of a connection id without a reference; 0 when none.
HNetCon netConManager_GetCon(PNetConManger pConMng, ConId conId);
// Removes the connection from the id table and invalidates its handle; it is
// freed when its last reference goes.
void netConManager_InvalidateCon(PNetConManger pConMng, PNetCon pCon);

// Creates a client connection with portals for pHosts; 0 on a duplicate id or
// a failure (a full table whose connections all have paths).
HNetCon netConManager_AllocClientCon(PNetConManger pConMng, PNet pNet, ConId conId, NetOwnerType ownerType,
                                     PNetConCallback pCallback, const NetCon_RemoteHosts *pHosts,
                                     const NetSecConParams *pSecParams);
// Finds or creates the server connection of an accepted path and files the
// path in it; its handle, or 0 when refused (a full table whose connections
// all have paths, an existing connection of another owner type, or no free
// portal or path slot). A new connection is charged to the path's peer
// address.
HNetCon netConManager_AssignPathWithServerCon(PNetConManger pConMng, PNet pNet, ConId conId,
                                              NetOwnerType ownerType, PNetConCallback pCallback, PNetPath pPath,
                                              BOOL bPrivilegedSend);

// Frees server connections left without paths for longer than the grace
// period (any time with bIgnoreGrace); the number freed. Run from the
// keep-alive iteration.
UINT32 netConManager_ReapOrphans(PNetConManger pConMng, BOOL bIgnoreGrace);

// Receive targets in the instance's group slots (net_GetRecvGroupSlot
// bounds the id), each added once; the lookup is NULL beyond the table or
// for an empty slot.
void netConManager_AddRecvGroup(PNetConManger pConMng, PNetRcvTarget pRcvGrp, UINT32 conGrpId);
BOOL netConManager_DoesRecvGroupIdExist(PNetConManger pConMng, UINT32 groupId);
PNetRcvTarget netConManager_GetRecvGroup(PNetConManger pConMng, UINT32 groupId);

UINT32 netConManager_NumOfCons(PNetConManger pConMng);
// Path-less connections freed so far to make room for new ones.
UINT32 netConManager_NumOfReclaimed(PNetConManger pConMng);
// Copies dbgQuery (NetConManagerQuery).
void netConManager_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
