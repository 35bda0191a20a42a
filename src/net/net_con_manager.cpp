#include "net/net_con_manager.h"
#include "net/net_con_intern.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_probo.h"
#include "net/net_rpc.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

static void netConMgr_ConMemFreeDone(void *pMem)
{
    PNetCon pCon = static_cast<PNetCon>(pMem);
    netCon_Destroy(&pCon);
}

void netConManager_Init(PNetConManger pConMng, UINT64 orphanGraceMillis, UINT32 maxPathlessPerAddr)
{
    memset(static_cast<void *>(pConMng), 0, sizeof(*pConMng));
    mosFastlock_Create(&pConMng->conMngFastlock, 76);
    MOS_ASSERT(mosHash_CreateNamedHash(&pConMng->conHash, NET_CON_MNGR__HASH_BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                                       nullptr, nullptr, 0, "net_conManager_con_hash"));
    MOS_ASSERT(mosPMemFactory_Create(&pConMng->conPMem, netConMgr_ConMemFreeDone, NET_CON_MNGR__MAX_NUM_OF_CON) ==
               MOS_RC__SUCCESS);
    pConMng->pConByIdx = static_cast<PNetCon *>(MOS_MEM_CALLOC(sizeof(PNetCon) * NET_CON_MNGR__MAX_NUM_OF_CON));
    pConMng->orphanGraceMillis = orphanGraceMillis;
    MOS_ASSERT(maxPathlessPerAddr >= 1);
    pConMng->maxPathlessPerAddr = maxPathlessPerAddr;
    mosObjType_RegObj(&netProbo_GetTypes()->conMngObjType, &pConMng->proboObj, "net_con_manager");
}

void netConManager_Destroy(PNetConManger pConMng)
{
    mosObjType_UnregObj(&netProbo_GetTypes()->conMngObjType, &pConMng->proboObj);
    mosPMemFactory_Destroy(&pConMng->conPMem);
    mosHash_Delete(&pConMng->conHash);
    mos_MemFree(pConMng->pConByIdx);
    mosFastlock_Destroy(&pConMng->conMngFastlock);
}

HNetCon netConMgr_AllocMemHandle(PNetConManger pMgr, PNetCon pCon)
{
    return mosPMemFactory_AllocHandle(&pMgr->conPMem, pCon);
}

PNetCon netConManager_AcquireCon(PNetConManger pConMng, HNetCon hCon)
{
    if (hCon == NET_CON__INVALID_HCON) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Invalid hCon");
        return nullptr;
    }
    void *pMem = nullptr;
    if (mosPMem_Ref(&pConMng->conPMem, hCon, &pMem) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "No connection hCon: %lx", hCon);
        return nullptr;
    }
    PNetCon pCon = static_cast<PNetCon>(pMem);
    MOS_ASSERT(pCon->hCon == hCon);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Acquired");
    return pCon;
}

void netConManager_ReleaseCon(PNetConManger pConMng, PNetCon pCon)
{
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_HIGH, "Released");
    mosPMem_Deref(&pConMng->conPMem, pCon->hCon);
}

HNetCon netConManager_GetCon(PNetConManger pConMng, ConId conId)
{
    UINT64 hCon = NET_CON__INVALID_HCON;
    if (mosHash_GetRecordByKey(&pConMng->conHash, conId, 0, &hCon) == nullptr) {
        return NET_CON__INVALID_HCON;
    }
    return hCon;
}

// Manager lock held.
static void netConManager_Register(PNetConManger pConMng, PNetCon pCon)
{
    mosHash_Add(&pConMng->conHash, &pCon->conHashNode, pCon->conId, pCon->hCon);
    pConMng->pConByIdx[MOS_PMEM__INDEX_OF(pCon->hCon)] = pCon;
    pCon->bRegistered = TRUE;
    pConMng->dbgQuery.numOfCons++;
}

// Manager lock held. TRUE when the id entry was this connection's.
static BOOL netConManager_DeleteCon(PNetConManger pConMng, PNetCon pCon)
{
    if (!pCon->bRegistered) {
        return FALSE;
    }
    MOS_ASSERT(mosHash_DeleteRecordByKeyAndPtr(&pConMng->conHash, pCon->conId, &pCon->conHashNode));
    pConMng->pConByIdx[MOS_PMEM__INDEX_OF(pCon->hCon)] = nullptr;
    pCon->bRegistered = FALSE;
    return TRUE;
}

void netConManager_InvalidateCon(PNetConManger pConMng, PNetCon pCon)
{
    mosFastlock_Acquire(&pConMng->conMngFastlock);
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "Invalidating");
    const BOOL bDeleted = netConManager_DeleteCon(pConMng, pCon);
    if (bDeleted) {
        mosPMem_Invalidate(&pConMng->conPMem, pCon->hCon);
    }
    mosFastlock_Release(&pConMng->conMngFastlock);
    if (bDeleted) {
        // The registration's reference; holders of other references keep the
        // object until they drop theirs.
        mosPMem_Deref(&pConMng->conPMem, pCon->hCon);
    }
}

// Manager lock held: a server connection without paths for at least
// minTicks is removed from the tables and its handle invalidated; the caller
// drops the registration's reference once it may (the connection may still
// be held elsewhere). FALSE when it has a path (or is not such a connection)
// and stays. Checked under both locks, so that no path can be filed in it
// between the check and its removal.
static BOOL netConManager_UnregisterIfPathlessUnlocked(PNetConManger pConMng, PNetCon pCon, MosTicks_Cnt minTicks)
{
    if (pCon == nullptr || pCon->conType != CON_TYPE__SERVER) {
        return FALSE;
    }
    MosFastlockGuard conGuard(&pCon->conFastlock);
    if (!pCon->bOrphan || netCon_GetNumPortalsUnlocked(pCon) != 0 ||
        mosTicks_GetCurrentTick() - pCon->orphanSinceTicks < minTicks) {
        return FALSE;
    }
    MOS_ASSERT(netConManager_DeleteCon(pConMng, pCon));
    mosPMem_Invalidate(&pConMng->conPMem, pCon->hCon);
    return TRUE;
}

// Manager lock held: the path-less server connection that has been so for
// the longest time, among those charged to pAddr (any address for NULL), and
// how many such connections pAddr holds.
static PNetCon netConManager_OldestPathlessUnlocked(PNetConManger pConMng, const NetAddress *pAddr,
                                                    UINT32 *pNumOfAddr)
{
    PNetCon pOldest = nullptr;
    UINT32 num = 0;
    for (UINT32 i = 0; i < NET_CON_MNGR__MAX_NUM_OF_CON; i++) {
        PNetCon pCon = pConMng->pConByIdx[i];
        if (pCon == nullptr || pCon->conType != CON_TYPE__SERVER ||
            (pAddr != nullptr && !netAddress_IsSimilar(&pCon->srcAddr, pAddr))) {
            continue;
        }
        MosFastlockGuard conGuard(&pCon->conFastlock);
        if (!pCon->bOrphan || netCon_GetNumPortalsUnlocked(pCon) != 0) {
            continue;
        }
        num++;
        if (pOldest == nullptr || pCon->orphanSeq < pOldest->orphanSeq) {
            pOldest = pCon;
        }
    }
    if (pNumOfAddr != nullptr) {
        *pNumOfAddr = num;
    }
    return pOldest;
}

// Manager lock held: frees the oldest path-less server connection (of pAddr
// when given). FALSE when there is none.
static BOOL netConManager_ReclaimOldestUnlocked(PNetConManger pConMng, const NetAddress *pAddr)
{
    PNetCon pCon = netConManager_OldestPathlessUnlocked(pConMng, pAddr, nullptr);
    if (!netConManager_UnregisterIfPathlessUnlocked(pConMng, pCon, 0)) {
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Reclaiming server con %lx left without paths (peer %s)", pCon->conId,
              netAddress_ToStr(&pCon->srcAddr));
    pConMng->numReclaimed++;
    // The registration's reference. Destroying the connection takes no
    // lock of the manager, so the handle comes free here unless someone
    // still holds the connection.
    mosPMem_Deref(&pConMng->conPMem, pCon->hCon);
    return TRUE;
}

// Manager lock held: room for one more connection. A new server connection
// of pSrcAddr first makes its address keep within its share; a full table
// then gives up its oldest path-less connections until a handle is free.
static void netConManager_MakeRoomUnlocked(PNetConManger pConMng, const NetAddress *pSrcAddr)
{
    if (pSrcAddr != nullptr) {
        UINT32 numOfAddr = 0;
        (void)netConManager_OldestPathlessUnlocked(pConMng, pSrcAddr, &numOfAddr);
        while (numOfAddr >= pConMng->maxPathlessPerAddr && netConManager_ReclaimOldestUnlocked(pConMng, pSrcAddr)) {
            numOfAddr--;
        }
    }
    while (mosMemPool_GetNumOfFreeEntries(&pConMng->conPMem.pool) == 0 &&
           netConManager_ReclaimOldestUnlocked(pConMng, nullptr)) {
    }
}

static PNetCon netConManager_NewConRecord(ConId conId, NetOwnerType ownerType)
{
    PNetCon pCon = static_cast<PNetCon>(mos_MemCalloc(sizeof(NetCon), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    if (pCon == nullptr) {
        MOS_ERROR(MOS_COMP_NET, "Failed to allocate a network connection for con %lx owner %#x", conId,
                  (UINT32)ownerType);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
    }
    return pCon;
}

HNetCon netConManager_AllocClientCon(PNetConManger pConMng, PNet pNet, ConId conId, NetOwnerType ownerType,
                                     PNetConCallback pCallback, const NetCon_RemoteHosts *pHosts,
                                     const NetSecConParams *pSecParams)
{
    MosFastlockGuard guard(&pConMng->conMngFastlock);
    if (mosHash_ContainsKey(&pConMng->conHash, conId)) {
        MOS_WARNING(MOS_COMP_NET, "New client con ignored %lx. Connection with such ID already exists", conId);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
        return NET_CON__INVALID_HCON;
    }
    netConManager_MakeRoomUnlocked(pConMng, nullptr);
    PNetCon pCon = netConManager_NewConRecord(conId, ownerType);
    if (pCon == nullptr) {
        return NET_CON__INVALID_HCON;
    }
    if (netCon_Init(pCon, pNet, conId, ownerType, pCallback, CON_STATE__INIT, pSecParams, CON_TYPE__CLIENT) ==
        NET_CON__INVALID_HCON) {
        mos_MemFree(pCon);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
        return NET_CON__INVALID_HCON;
    }
    const Mos_RC rc = netCon_ClientAddPortalList(pCon, pHosts);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_NET, "Failed to create a portal list of %u hosts", pHosts->hostsCount);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
        mosPMem_Deref(&pConMng->conPMem, pCon->hCon); // destroys it
        return NET_CON__INVALID_HCON;
    }
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "New client con %lx", conId);
    netConManager_Register(pConMng, pCon);
    return pCon->hCon;
}

// Manager lock held: the registered connection of conId with a reference, or
// NULL.
static PNetCon netConManager_AcquireById(PNetConManger pConMng, ConId conId)
{
    const HNetCon hCon = netConManager_GetCon(pConMng, conId);
    return hCon == NET_CON__INVALID_HCON ? nullptr : netConManager_AcquireCon(pConMng, hCon);
}

HNetCon netConManager_AssignPathWithServerCon(PNetConManger pConMng, PNet pNet, ConId conId,
                                              NetOwnerType ownerType, PNetConCallback pCallback, PNetPath pPath,
                                              BOOL bPrivilegedSend)
{
    MosFastlockGuard guard(&pConMng->conMngFastlock);
    PNetCon pCon = netConManager_AcquireById(pConMng, conId);
    BOOL bAcquired = pCon != nullptr;
    if (pCon != nullptr && pCon->ownerType != ownerType) {
        // One id names one peer: a path of another kind of process under the
        // same id would mix two peers' messages on one connection.
        MOS_WARNING(MOS_COMP_NET, "Path of owner %#x refused for con ID %lx of owner %#x", (UINT32)ownerType, conId,
                    (UINT32)pCon->ownerType);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
        netConManager_ReleaseCon(pConMng, pCon);
        return NET_CON__INVALID_HCON;
    }
    if (pCon == nullptr) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED, "conId %lx wasn't found, allocating.", conId);
        netConManager_MakeRoomUnlocked(pConMng, netPath_GetPeerAddr(pPath));
        pCon = netConManager_NewConRecord(conId, ownerType);
        if (pCon == nullptr) {
            return NET_CON__INVALID_HCON;
        }
        if (netCon_Init(pCon, pNet, conId, ownerType, pCallback, CON_STATE__CONNECTING, nullptr, CON_TYPE__SERVER) ==
            NET_CON__INVALID_HCON) {
            MOS_ERROR(MOS_COMP_NET, "Failed to inialize a server connection con %lx owner %#x", conId,
                      (UINT32)ownerType);
            mos_MemFree(pCon);
            mosDiagCounters_CountExt(MOS_DIAG_COUNTER__FAILED_TO_CREATE_CON, conId);
            return NET_CON__INVALID_HCON;
        }
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "New server con %lx owner %#x", conId, (UINT32)ownerType);
        netConManager_Register(pConMng, pCon);
        pCon->bPrivilegedSend = bPrivilegedSend;
        pCon->srcAddr = *netPath_GetPeerAddr(pPath);
        // Without paths from birth until its first path is filed: a path
        // that cannot be filed must not leave the connection behind for good.
        netCon_MarkOrphanUnlocked(pCon);
    }
    HNetCon hCon = pCon->hCon;
    if (netCon_AddServerPath(pCon, pPath) == NET__ILLEGAL_PATH_IDX) {
        hCon = NET_CON__INVALID_HCON;
    } else {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "assigned to con ID %lx (peer %s port %u)", conId,
                  netAddress_ToStr(netPath_GetPeerAddr(pPath)), netAddress_GetPort(netPath_GetPeerAddr(pPath)));
    }
    if (bAcquired) {
        netConManager_ReleaseCon(pConMng, pCon);
    }
    return hCon;
}

UINT32 netConManager_ReapOrphans(PNetConManger pConMng, BOOL bIgnoreGrace)
{
    PNetCon toFree[64];
    UINT32 numToFree = 0;
    const MosTicks_Cnt grace = bIgnoreGrace ? 0 : mosTicks_MillisToTicks(pConMng->orphanGraceMillis);
    {
        MosFastlockGuard guard(&pConMng->conMngFastlock);
        for (UINT32 i = 0; i < NET_CON_MNGR__MAX_NUM_OF_CON && numToFree < MOS_ARRAY_SIZE(toFree); i++) {
            PNetCon pCon = pConMng->pConByIdx[i];
            if (netConManager_UnregisterIfPathlessUnlocked(pConMng, pCon, grace)) {
                MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Freeing server con %lx left without paths", pCon->conId);
                toFree[numToFree++] = pCon;
            }
        }
    }
    for (UINT32 i = 0; i < numToFree; i++) {
        mosPMem_Deref(&pConMng->conPMem, toFree[i]->hCon); // the registration's reference
    }
    return numToFree;
}

// The groups are the instance's table; the manager is part of its instance.
static PNetRecvGroupSlot netConManager_GroupSlot(PNetConManger pConMng, UINT32 groupId)
{
    return net_GetRecvGroupSlot(MOS_START_OF_STRUCT(pConMng, Net, conManager), groupId);
}

void netConManager_AddRecvGroup(PNetConManger pConMng, PNetRcvTarget pRcvGrp, UINT32 conGrpId)
{
    PNetRecvGroupSlot pSlot = netConManager_GroupSlot(pConMng, conGrpId);
    MOS_ASSERT(pSlot != nullptr);
    MOS_ASSERT(pSlot->pTarget == nullptr);
    __atomic_store_n(&pSlot->pTarget, pRcvGrp, __ATOMIC_RELEASE);
}

BOOL netConManager_DoesRecvGroupIdExist(PNetConManger pConMng, UINT32 groupId)
{
    return netConManager_GetRecvGroup(pConMng, groupId) != nullptr;
}

PNetRcvTarget netConManager_GetRecvGroup(PNetConManger pConMng, UINT32 groupId)
{
    PNetRecvGroupSlot pSlot = netConManager_GroupSlot(pConMng, groupId);
    return pSlot == nullptr ? nullptr : __atomic_load_n(&pSlot->pTarget, __ATOMIC_ACQUIRE);
}

UINT32 netConManager_NumOfCons(PNetConManger pConMng)
{
    MosFastlockGuard guard(&pConMng->conMngFastlock);
    return pConMng->dbgQuery.numOfCons;
}

UINT32 netConManager_NumOfReclaimed(PNetConManger pConMng)
{
    MosFastlockGuard guard(&pConMng->conMngFastlock);
    return pConMng->numReclaimed;
}

void netConManager_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PNetConManger pConMng = MOS_START_OF_STRUCT(pObj, NetConManger, proboObj);
    NetConManagerQuery *pQuery = static_cast<NetConManagerQuery *>(pData);
    // The manager is part of its instance, whose table matches the replies.
    PNet pNet = MOS_START_OF_STRUCT(pConMng, Net, conManager);
    MosFastlockGuard guard(&pConMng->conMngFastlock);
    pQuery->numOfCons = pConMng->dbgQuery.numOfCons;
    pQuery->numOfReq = (UINT32)netRpc_GetNumOfPending(pNet);
}
