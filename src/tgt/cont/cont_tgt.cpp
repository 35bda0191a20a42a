/*
 * Keeps the peer data servers of a Cont and the state of the link to each. A peer is initialized
 * and linked into the manager's list; contTgt_Add then opens a connection or takes the one the
 * peer made, and a pool worker sends dummy writes until one succeeds. contTgt_Rem stops that sync
 * and waits for its end, so it belongs before contTgt_Destroy, which does not wait. In a peer,
 * syncChannelFastLock covers the handle and sync state, fastlock the known addresses and their
 * counters. The manager's lock covers list changes and the network test, and is taken before a
 * peer's. Manager queries copy the ids out and acquire peers one by one.
 */
#include "cont/cont_tgt.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "net/net_channel.h"
#include "net/net_frame.h"
#include "net/net_rpc.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"
#include "net_msg_types.h"
#include "usr/mos_trace.h"

#define CONT_TGT__PERMIT_LOCK_ID 0

// The memset comes first because it would wipe the lock and the condition. It also leaves
// bAnswered false, so no answer counts as valid before the first request has ended.
void contTgt_InitDegradePermit(ContTgtDegradePermit *pPermit)
{
    memset(static_cast<void *>(pPermit), 0, sizeof(*pPermit));
    mosFastlock_Create(&pPermit->fastlock, CONT_TGT__PERMIT_LOCK_ID);
    mosUmtCond_Init(&pPermit->cond);
    pPermit->lastResponse = MOS_RC__RETRY;
}

// The condition is destroyed under the lock, and the inner block ends so that the guard lets go of
// the lock before the lock itself is destroyed.
void contTgt_DestroyDegradePermit(ContTgtDegradePermit *pPermit)
{
    {
        MosFastlockGuard guard(&pPermit->fastlock);
        mosUmtCond_Destroy(&pPermit->cond);
    }
    mosFastlock_Destroy(&pPermit->fastlock);
}

// Tells whether the kept answer may still be used; callers here hold the permit's lock. An answer
// of exactly CONT_TGT__PERMIT_VALID_MS has expired, and a negative age, where the tick count went
// backwards, counts as expired too.
BOOL contTgt_IsPermitValid(ContTgtDegradePermit *pPermit)
{
    if (!pPermit->bAnswered) {
        return FALSE;
    }
    const MosTicks_Cnt age = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pPermit->lastTicks);
    return age >= 0 && mosTicks_TicksToMillis(age) < CONT_TGT__PERMIT_VALID_MS;
}

// Only a grant or a refusal is kept as such; any other code, a failed send included, becomes
// MOS_RC__RETRY. That retry is stored with a time like a real answer, so askers within the
// validity period get it without a new request.
static Mos_RC contTgt_KeptAnswer(Mos_RC rc)
{
    return rc == MOS_RC__SUCCESS || rc == MOS_RC__ABORTED ? rc : MOS_RC__RETRY;
}

// Called with the permit's lock held and returns with it held, but lets go of it during the
// request. bInProgress is set before the release, so an asker arriving meanwhile waits instead of
// sending a second request.
Mos_RC contTgt_SendDegradeRequest(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId)
{
    pPermit->bInProgress = TRUE;
    mosFastlock_Release(&pPermit->fastlock);

    const RudTgtReq_DegradeCombPermit req = {cont_GetTgtId(pCont), peerTgtId};
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "[DEGRADE permit request] - sending degrade permit request (priTgtId=%016lx, secTgtId=%016lx)",
              (UINT64)req.priTgtId, (UINT64)req.secTgtId);
    const Mos_RC rc = contRud_SendRequest(pCont, RUD_MSG_TYPE__DEGRADE_COMB_PERMIT,
                                          CONT_TGT__DEGRADE_PERMIT_RUD_GROUP, &req, sizeof(req));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "[DEGRADE permit request] - responseRC= %s (priTgtId=%016lx, secTgtId=%016lx)", MOS_RC__GET_STR(rc),
              (UINT64)req.priTgtId, (UINT64)req.secTgtId);

    mosFastlock_Acquire(&pPermit->fastlock);
    // The whole answer is written under one hold of the lock, so a woken asker sees code, time and
    // flags that belong together. The caller gets the kept code, not the raw one from the send.
    pPermit->lastResponse = contTgt_KeptAnswer(rc);
    pPermit->lastTicks = mosTicks_GetCurrentTick();
    pPermit->bAnswered = TRUE;
    pPermit->bInProgress = FALSE;
    return pPermit->lastResponse;
}

// Wakes the askers once the lock is let go, so that none of them runs into
// it still held.
static void contTgt_ReleaseAndWake(ContTgtDegradePermit *pPermit)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    // The waiters are gathered on a local list under the lock and resumed only after its release.
    // Passing the condition's total weight covers all of them, since one answer serves everybody.
    mosUmtCond_SignalDeferred(&pPermit->cond, pPermit->cond.totalWeight, TRUE, &woken);
    mosFastlock_Release(&pPermit->fastlock);
    mosUmtCond_ResumeWoken(&woken);
}

// An asker takes one of three ways: a valid kept answer is returned at once, a request in flight
// is waited for, and otherwise this asker sends the request and wakes the others. So at most one
// request per permit is in flight.
Mos_RC contTgt_CheckDegradePermit(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId)
{
    mosFastlock_Acquire(&pPermit->fastlock);
    if (contTgt_IsPermitValid(pPermit)) {
        const Mos_RC rc = pPermit->lastResponse;
        mosFastlock_Release(&pPermit->fastlock);
        return rc;
    }
    if (pPermit->bInProgress) {
        (void)mosUmtCond_TimedWait(&pPermit->cond, &pPermit->fastlock, CONT_TGT__PERMIT_WAIT_MS);
        // The outcome of the wait does not matter; the validity of the answer decides. After a
        // time-out with no fresh answer the asker is told to retry.
        const Mos_RC rc = contTgt_IsPermitValid(pPermit) ? pPermit->lastResponse : MOS_RC__RETRY;
        mosFastlock_Release(&pPermit->fastlock);
        return rc;
    }
    const Mos_RC rc = contTgt_SendDegradeRequest(pPermit, pCont, peerTgtId);
    contTgt_ReleaseAndWake(pPermit);
    return rc;
}

// ---- Peer data servers -----------------------------------------------------------
#define CONT_TGT__LOCK_ID 0

// Row k of a peer's oscCnt array counts the type at index k here. The order must also follow
// NetOscType, because contTgt_OscillationNotif finds the row by subtracting the first enum value.
static const MosOscCnt_CounterType contTgtOscTypes_G[CONT_TGT__NUM_OSC_KINDS] = {
    MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_DISCONNECTIONS,
    MOS_OSC_CNT_TYPE__KAV_KAV_NETWORK_FAILURES,
    MOS_OSC_CNT_TYPE__KAV_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION,
    MOS_OSC_CNT_TYPE__KAV_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION,
    MOS_OSC_CNT_TYPE__KAV_KAV_HIGH_LATENCY,
    MOS_OSC_CNT_TYPE__KAV_KAV_CRITICAL_LATENCY,
};

// The counter kind of a peer counter type; CONT_TGT__NUM_OSC_KINDS for
// another type.
static UINT32 contTgt_OscKindOfType(MosOscCnt_CounterType type)
{
    for (UINT32 k = 0; k < CONT_TGT__NUM_OSC_KINDS; k++) {
        if (contTgtOscTypes_G[k] == type) {
            return k;
        }
    }
    return CONT_TGT__NUM_OSC_KINDS;
}

static void contTgt_SyncChannel(GenericListNode *pNode);

// The pool runs contTgt_SyncChannel for all peers. contTgt_StartSyncUnlocked queues to it without
// looking at bPoolStarted, so a manager initialized without the pool must not have peers that
// start a sync.
void contTgtMngr_Init(ContTgtMngr *pTgtMngr, Cont *pCont, BOOL bStartPool)
{
    memset(static_cast<void *>(pTgtMngr), 0, sizeof(*pTgtMngr));
    mosFastlock_Create(&pTgtMngr->fastlock, CONT_TGT__LOCK_ID);
    pTgtMngr->pCont = pCont;
    if (bStartPool) {
        mosUmtPool_Init(&pTgtMngr->syncChannelThreadPool, CONT_TGT__SYNC_POOL_WORKERS, contTgt_SyncChannel, TRUE,
                        tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_SYNC_CHANNEL));
        pTgtMngr->bPoolStarted = TRUE;
    }
}

// All peers must be gone before this call. The pool is ended before the results and the lock are
// released, so that no worker is left running on the manager.
void contTgtMngr_Destroy(ContTgtMngr *pTgtMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pTgtMngr->tgtAnchor), "peers left at destruction");
    if (pTgtMngr->bPoolStarted) {
        const Mos_RC rc = mosUmtPool_Destroy(&pTgtMngr->syncChannelThreadPool);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "sync pool does not end");
    }
    mos_MemFree(pTgtMngr->pTestRes);
    mosFastlock_Destroy(&pTgtMngr->fastlock);
    memset(static_cast<void *>(pTgtMngr), 0, sizeof(*pTgtMngr));
}

// The peer is fully initialized before it is linked, so a walk over the list cannot meet a
// half-built one.
void contTgtMngr_TgtInit(ContTgtMngr *pTgtMngr, ContTgt *pTgt, UINT64 tgtId, UINT16 hostGenNum,
                         const NetCon_RemoteHosts *pHosts)
{
    contTgt_Init(pTgtMngr, pTgt, tgtId, hostGenNum, pHosts);
    contTgtMngr_TgtLink(pTgtMngr, pTgt);
}

void contTgtMngr_TgtLink(ContTgtMngr *pTgtMngr, ContTgt *pTgt)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pTgtMngr->tgtAnchor, &pTgt->listNode);
}

// Unlinking comes first, under the lock, so that no list walk reaches the peer while it is torn
// down.
void contTgtMngr_TgtDestroy(ContTgtMngr *pTgtMngr, ContTgt *pTgt)
{
    {
        MosFastlockGuard guard(&pTgtMngr->fastlock);
        MOS_DLIST__REMOVE_NODE(&pTgtMngr->tgtAnchor, &pTgt->listNode);
    }
    contTgt_Destroy(pTgt);
}

// First half of a mark and sweep: every linked peer gets the mark, and
// contTgtMngr_GetFirstMarkedNode later finds those whose mark was not cleared in between.
void contTgtMngr_MarkAllTgts(ContTgtMngr *pTgtMngr)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    contList_ForEach(&pTgtMngr->tgtAnchor, &ContTgt::listNode, [](ContTgt *pTgt) { pTgt->bMark = TRUE; });
}

// The pointer is returned after the lock is released and without taking a reference, so the caller
// must keep the peer from being destroyed.
ContTgt *contTgtMngr_GetFirstMarkedNode(ContTgtMngr *pTgtMngr)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    return contList_RotateToMarked(&pTgtMngr->tgtAnchor, &ContTgt::listNode, &ContTgt::bMark);
}

UINT32 contTgtMngr_GetNumOfTgts(ContTgtMngr *pTgtMngr)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    return (UINT32)MOS_DLIST__GET_COUNT(&pTgtMngr->tgtAnchor);
}

// Copies the ids into a new array that the caller frees with mos_MemFree, also when the count is
// 0. Count and copy happen under one hold of the lock, so they agree. Peers can leave right
// afterwards, which is why users acquire each id again.
UINT32 contTgtMngr_GetTgtList(ContTgtMngr *pTgtMngr, UINT64 **ppTgtIdArr)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    const UINT32 count = (UINT32)MOS_DLIST__GET_COUNT(&pTgtMngr->tgtAnchor);
    // An empty list still allocates one element, so the caller gets an ordinary array to free.
    UINT64 *pArr = static_cast<UINT64 *>(MOS_MEM_CALLOC(sizeof(UINT64) * (count == 0 ? 1 : count)));
    UINT32 i = 0;
    contList_ForEach(&pTgtMngr->tgtAnchor, &ContTgt::listNode, [&](ContTgt *pTgt) { pArr[i++] = pTgt->tgtId; });
    *ppTgtIdArr = pArr;
    return count;
}

// Resets one kind of counter or gives it a new window, on every known address of every linked
// peer. pParams is not read when bReset is set.
Mos_RC contTgtMngr_UpdateOscCounter(ContTgtMngr *pTgtMngr, MosOscCnt_CounterType type, BOOL bReset,
                                    const MosOscCnt_CounterParams *pParams)
{
    const UINT32 kind = contTgt_OscKindOfType(type);
    if (kind == CONT_TGT__NUM_OSC_KINDS) {
        return MOS_RC__INVALID;
    }
    // Checked before anything changes: a counter that refused its window
    // half-way would leave the peers with different windows.
    if (!bReset && mosOscCnt_CheckParams(pParams) != MOS_RC__SUCCESS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    Cont *pCont = pTgtMngr->pCont;
    if (!bReset) {
        // Kept in the Cont as well, because contTgt_KnownAddrIndex creates the counters of
        // addresses met later with these parameters.
        pCont->perTypeOscCntParams[type] = *pParams;
    }
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    contList_ForEach(&pTgtMngr->tgtAnchor, &ContTgt::listNode, [&](ContTgt *pTgt) {
        MosFastlockGuard tgtGuard(&pTgt->fastlock);
        for (UINT32 a = 0; a < pTgt->numKnownAddrs; a++) {
            if (bReset) {
                mosOscCnt_ResetCounter(&pTgt->oscCnt[kind][a]);
            } else {
                const Mos_RC rc = mosOscCnt_SetParams(&pTgt->oscCnt[kind][a], pParams);
                MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a checked window refused");
            }
        }
    });
    return MOS_RC__SUCCESS;
}

// Copies out the counters for which mosOscCnt_HasCounterChanged holds with the given time span and
// returns how many were written. Once maxCounters is reached the remaining peers are still walked
// but nothing more is stored, so a result equal to maxCounters may be incomplete.
UINT32 contTgtMngr_GatherOscCounters(ContTgtMngr *pTgtMngr, MosOscCnt_QueryCounter *pQCountersArr, UINT32 maxCounters,
                                     UINT64 timeDeltaMillis)
{
    UINT32 n = 0;
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    contList_ForEach(&pTgtMngr->tgtAnchor, &ContTgt::listNode, [&](ContTgt *pTgt) {
        MosFastlockGuard tgtGuard(&pTgt->fastlock);
        for (UINT32 a = 0; a < pTgt->numKnownAddrs; a++) {
            for (UINT32 kind = 0; kind < CONT_TGT__NUM_OSC_KINDS && n < maxCounters; kind++) {
                MosOscCnt_Counter *pCounter = &pTgt->oscCnt[kind][a];
                if (mosOscCnt_HasCounterChanged(pCounter, timeDeltaMillis)) {
                    mosOscCnt_GetCounter(pCounter, &pQCountersArr[n++]);
                }
            }
        }
    });
    return n;
}

// ---- Peer ----------------------------------------------------------------------------
BOOL contTgt_AreHostsValid(const NetCon_RemoteHosts *pHosts)
{
    // The counts are checked before anything else because hostsCount bounds the loop over the
    // names below.
    if (pHosts->hostsCount < 1 || pHosts->hostsCount > NET_CON__MAX_NUM_OF_IP_PER_HOST ||
        pHosts->numOfSocketPerIp < 1 || pHosts->numOfSocketPerIp > NET_CON__MAX_NUM_OF_SOCKETS_PER_IP ||
        pHosts->port == 0 || pHosts->port > 0xFFFF) {
        return FALSE;
    }
    BOOL bAnyName = FALSE;
    for (UINT32 i = 0; i < pHosts->hostsCount; i++) {
        // Each name needs a terminator within its field, since it is used as a string later.
        // Single names may be empty, as long as one is not.
        if (memchr(pHosts->hosts[i], '\0', NET_CON__HOST_NAME_LEN) == nullptr) {
            return FALSE;
        }
        bAnyName = bAnyName || pHosts->hosts[i][0] != '\0';
    }
    return bAnyName;
}

// Keeps the first non-empty name as remoteHost, cut to its size, and then traces all non-empty
// ones. If every name is empty, remoteHost stays as it was.
static void contTgt_UpdateClientIps(ContTgt *pTgt, const NetCon_RemoteHosts *pHosts)
{
    for (UINT32 i = 0; i < pHosts->hostsCount && i < NET_CON__MAX_NUM_OF_IP_PER_HOST; i++) {
        if (pHosts->hosts[i][0] != '\0') {
            strncpy(pTgt->remoteHost, pHosts->hosts[i], CONT_TGT__HOST_LEN - 1);
            // strncpy writes no terminator when the name fills the space, so the last byte is set
            // by hand.
            pTgt->remoteHost[CONT_TGT__HOST_LEN - 1] = '\0';
            break;
        }
    }
    for (UINT32 i = 0; i < pHosts->hostsCount && i < NET_CON__MAX_NUM_OF_IP_PER_HOST; i++) {
        if (pHosts->hosts[i][0] != '\0') {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Tgt %lx Ip: %.64s", pTgt->tgtId, pHosts->hosts[i]);
        }
    }
}

void contTgt_Init(ContTgtMngr *pTgtMngr, ContTgt *pTgt, UINT64 tgtId, UINT16 hostGenNum,
                  const NetCon_RemoteHosts *pHosts)
{
    // Clears the peer before the locks, condition and semaphore are created, as these would not
    // survive it.
    memset(static_cast<void *>(pTgt), 0, sizeof(*pTgt));
    mosFastlock_Create(&pTgt->fastlock, CONT_TGT__LOCK_ID);
    mosFastlock_Create(&pTgt->syncChannelFastLock, CONT_TGT__LOCK_ID);
    mosUmtCond_Init(&pTgt->syncChannelCond);
    mosUmtSem_Init(&pTgt->waitForSyncChannelToEndSem);
    contTgt_InitDegradePermit(&pTgt->degradePermit);
    pTgt->tgtId = tgtId;
    pTgt->hostGenNum = hostGenNum;
    pTgt->pTgtMngr = pTgtMngr;
    pTgt->pCont = pTgtMngr->pCont;
    contTgt_UpdateClientIps(pTgt, pHosts);
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    // Both monitors start as connected from now on, so a new peer is not reported as unreachable
    // before a disconnection has been notified.
    pTgt->isConnectedMon = ContTgtConMon{now, TRUE};
    pTgt->isFullyConnectedMon = ContTgtConMon{now, TRUE};
    pTgt->lastKnownVersion = CONT_TGT__UNKNOWN_VERSION;
    // Registered last, because contTgt_Query can read the fields and take the lock of a registered
    // peer.
    TGT_PROBO__REG_OBJ(tgtObjType, &pTgt->proboObj);
}

// Undoes contTgt_Init. The object is unregistered first so that no query finds it while its locks
// are being destroyed. No sync may be running any more, as nothing here stops or awaits one.
void contTgt_Destroy(ContTgt *pTgt)
{
    TGT_PROBO__UNREG_OBJ(tgtObjType, &pTgt->proboObj);
    {
        MosFastlockGuard guard(&pTgt->fastlock);
        // Counters exist only for the addresses below numKnownAddrs, so exactly those are
        // destroyed.
        for (UINT32 k = 0; k < CONT_TGT__NUM_OSC_KINDS; k++) {
            for (UINT32 a = 0; a < pTgt->numKnownAddrs; a++) {
                mosOscCnt_Destroy(&pTgt->oscCnt[k][a]);
            }
        }
        pTgt->numKnownAddrs = 0;
    }
    contTgt_DestroyDegradePermit(&pTgt->degradePermit);
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        mosUmtCond_Destroy(&pTgt->syncChannelCond);
    }
    mosUmtSem_Destroy(&pTgt->waitForSyncChannelToEndSem);
    mosFastlock_Destroy(&pTgt->syncChannelFastLock);
    mosFastlock_Destroy(&pTgt->fastlock);
}

static PNet contTgt_Net(ContTgt *pTgt)
{
    return &pTgt->pCont->contNet.net;
}

// Asks the network layer for the peer's version with no lock held and takes the lock only to store
// it. An unreadable or unknown version returns early, so a version once learned is not overwritten
// by an unknown one.
void contTgt_UpdatePeerVersion(ContTgt *pTgt)
{
    const HNetCon hCon = contTgt_GetCon(pTgt);
    UINT32 version = CONT_TGT__UNKNOWN_VERSION;
    if (hCon == NET_CON__INVALID_HCON || !net_GetPeerVersion(contTgt_Net(pTgt), hCon, FALSE, 0, &version) ||
        version == NET_PEER_VERSION__UNKNOWN) {
        return;
    }
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    const UINT32 old = pTgt->lastKnownVersion;
    if (version != old) {
        pTgt->lastKnownVersion = version;
        // The version packs 8, 8 and 16 bits: 0x05020010 is printed as 5.2.16.
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
                  "TgtId=%lx - peer version updated: old=%u.%u.%u, new=%u.%u.%u", pTgt->tgtId, old >> 24,
                  (old >> 16) & 0xFF, old & 0xFFFF, version >> 24, (version >> 16) & 0xFF, version & 0xFFFF);
    }
}

// Queues a sync; the caller holds syncChannelFastLock and no sync runs.
static void contTgt_StartSyncUnlocked(ContTgt *pTgt)
{
    pTgt->bChannelSyncInProg = TRUE;
    // A count of 0 makes contTgt_SyncChannel send its first attempt without waiting.
    pTgt->numOfChannelSyncs = 0;
    mosUmtPool_AddWorkRequest(&pTgt->pTgtMngr->syncChannelThreadPool, &pTgt->syncChannelNode);
}

// The ids decide who connects, so exactly one side does: with own id 5 and peer 3 this side is the
// client, while target 3 sees 5 as the higher id and acts as server. Both sides then start a sync.
// On failure an allocated handle stays in the peer for contTgt_Rem to disconnect.
Mos_RC contTgt_Add(Cont *pCont, ContTgt *pTgt, const NetCon_RemoteHosts *pHosts)
{
    PNet pNet = &pCont->contNet.net;
    const UINT64 ownId = cont_GetTgtId(pCont);
    if (pTgt->tgtId < ownId) {
        const HNetCon hCon = contNet_AllocCon(&pCont->contNet, pTgt->tgtId, pHosts);
        if (hCon == NET_CON__INVALID_HCON) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Alloc client con failed, tgt %lx", pTgt->tgtId);
            return MOS_RC__NOT_READY;
        }
        {
            MosFastlockGuard guard(&pTgt->syncChannelFastLock);
            // Stored before the connection is set up, so contTgt_Rem finds the handle even if one
            // of the next steps fails.
            pTgt->hTgtNetCon = hCon;
            pTgt->bClient = TRUE;
        }
        // The connection is made privileged before it connects and stays so until a dummy write
        // succeeds; contTgt_SyncChannel then switches it off.
        if (net_SetConPrivilegedSend(pNet, hCon, TRUE) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Set privilege failed, tgt %lx", pTgt->tgtId);
            return MOS_RC__NOT_READY;
        }
        if (!net_Connect(pNet, hCon, FALSE)) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Connect async failed, tgt %lx", pTgt->tgtId);
            return MOS_RC__COMMUNICATION_ERROR;
        }
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Client %lx tgt ID %lx", ownId, pTgt->tgtId);
    } else {
        // The peer may not have connected yet, which leaves an invalid handle here.
        // contTgt_ConnectedNotif stores the real one later, and the sync reads the handle afresh
        // on each attempt.
        const HNetCon hCon = net_GetCon(pNet, pTgt->tgtId);
        {
            MosFastlockGuard guard(&pTgt->syncChannelFastLock);
            pTgt->hTgtNetCon = hCon;
            pTgt->bClient = FALSE;
        }
        contTgt_UpdatePeerVersion(pTgt);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Server %lx tgt ID %lx", ownId, pTgt->tgtId);
    }
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    // contTgt_ConnectedNotif may have started a sync already; queuing again would put the same
    // syncChannelNode into the pool twice.
    if (!pTgt->bChannelSyncInProg) {
        contTgt_StartSyncUnlocked(pTgt);
    }
    return MOS_RC__SUCCESS;
}

// The sync of pTgt has ended; the caller holds syncChannelFastLock.
static void contTgt_EndSyncUnlocked(ContTgt *pTgt)
{
    // The flag and the semaphore change under the lock, and contTgt_Rem relies on that to tell
    // this sync's unit from those of earlier ones.
    pTgt->bChannelSyncInProg = FALSE;
    mosUmtSem_Inc(&pTgt->waitForSyncChannelToEndSem, 1);
}

// One privileged 1-byte dummy write; the peer's answer, or the send's failure.
static Mos_RC contTgt_SendDummyWrite(ContTgt *pTgt, HNetCon hCon)
{
    PNet pNet = contTgt_Net(pTgt);
    static UINT8 dummy = 0;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData->context = TGT_MSG_TYPE__IO_WRITE_DUMMY;
    pData->grpId = CONT_TGT__SYNC_GROUP;
    netIov_AddBuffer(&pData->iov, &dummy, sizeof(dummy), NET_IOV_BUF_TYPE__STATIC);
    Mos_RC rc = netRpc_SendPrivilegedRequest(pNet, hCon, &msg, TRUE);
    // A successful send only means that a reply came; the peer's own verdict is in the reply's
    // context.
    if (rc == MOS_RC__SUCCESS) {
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
    }
    // Runs on success and failure alike. The reply's buffers and the request's vector are members
    // of msg, so they are dealt with before the message is destroyed.
    contNet_FreeBufferIov(pTgt->pCont, &msg.msgSnd.rpcRes.iov);
    netIov_Reset(&msg.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&msg);
    return rc;
}

// Makes one sync attempt per work request. Success or an abort ends the sync; a failure queues the
// same node again, so a worker is not tied to one peer until it answers.
static void contTgt_SyncChannel(GenericListNode *pNode)
{
    ContTgt *pTgt = contList_Owner(pNode, &ContTgt::syncChannelNode);
    const UINT64 ownId = cont_GetTgtId(pTgt->pCont);
    mosFastlock_Acquire(&pTgt->syncChannelFastLock);
    // The first attempt goes out at once, later ones wait on the one-second queue. The abort flag
    // is checked before sleeping because a broadcast sent earlier would not be seen, and again
    // after waking.
    if (!pTgt->bAbortChannelSync && pTgt->numOfChannelSyncs != 0) {
        // A signal is an abort; a time-out is the next attempt.
        const Mos_RC waitRc = mosUmtCond_TimedWaitByQ(&pTgt->syncChannelCond, &pTgt->syncChannelFastLock,
                                                      MOS_TIMER_QUEUE_ID__1SEC);
        (void)waitRc;
    }
    if (pTgt->bAbortChannelSync) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Timer aborted!! %lx tgt ID %lx", ownId, pTgt->tgtId);
        contTgt_EndSyncUnlocked(pTgt);
        mosFastlock_Release(&pTgt->syncChannelFastLock);
        return;
    }
    pTgt->numOfChannelSyncs++;
    // The handle is copied under the lock and the write is sent without it, so that notifications
    // and contTgt_Rem can proceed while the reply is awaited.
    const HNetCon hCon = pTgt->hTgtNetCon;
    mosFastlock_Release(&pTgt->syncChannelFastLock);

    // A missing handle counts as a failed attempt, so the sync goes on until the peer connects.
    Mos_RC rc = MOS_RC__NOT_CONN;
    if (hCon != NET_CON__INVALID_HCON) {
        rc = contTgt_SendDummyWrite(pTgt, hCon);
    }
    if (rc == MOS_RC__SUCCESS) {
        PNet pNet = contTgt_Net(pTgt);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Success!! %lx tgt ID %lx", ownId, pTgt->tgtId);
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        // The connection's send number goes into channelData, which contTgt_ConnectedNotif copies
        // to the next connection. It is taken over before the privilege is switched off.
        netChannelManager_UpdateSendId(&pNet->channelMng, &pTgt->channelData,
                                       net_GetConChannelSendNum(pNet, hCon));
        (void)net_SetConPrivilegedSend(pNet, hCon, FALSE);
        contTgt_EndSyncUnlocked(pTgt);
        return;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Failure!! %lx tgt ID %lxrc=%s", ownId, pTgt->tgtId,
              MOS_RC__GET_STR(rc));
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    // An abort may have come during the write, when nobody waited on the condition. Ending here
    // spares another round through the pool.
    if (pTgt->bAbortChannelSync) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Timer aborted!! %lx tgt ID %lx", ownId, pTgt->tgtId);
        contTgt_EndSyncUnlocked(pTgt);
        return;
    }
    // bChannelSyncInProg stays set across the re-queue, so contTgt_Rem still waits and no second
    // sync is started. The count is above 0 now, so the next run waits before it sends.
    mosUmtPool_AddWorkRequest(&pTgt->pTgtMngr->syncChannelThreadPool, &pTgt->syncChannelNode);
}

// Tells a running sync to stop; the caller holds syncChannelFastLock.
static void contTgt_AbortSyncUnlocked(ContTgt *pTgt)
{
    // The flag reaches a sync that is sending or queued, the broadcast one that sleeps between
    // attempts; both are needed.
    pTgt->bAbortChannelSync = TRUE;
    mosUmtCond_Broadcast(&pTgt->syncChannelCond);
}

// Stops the sync, disconnects on the client side and returns only when the sync has ended, so the
// peer may be destroyed afterwards.
void contTgt_Rem(ContTgt *pTgt)
{
    const UINT64 ownId = cont_GetTgtId(pTgt->pCont);
    mosFastlock_Acquire(&pTgt->syncChannelFastLock);
    const BOOL bClient = pTgt->bClient;
    const HNetCon hCon = pTgt->hTgtNetCon;
    BOOL bWait = FALSE;
    // Units left by syncs that ended earlier are dropped under the lock. The running sync needs
    // that lock to end, so its unit cannot be lost here, and the wait below is for this sync
    // alone.
    if (pTgt->bChannelSyncInProg) {
        contTgt_AbortSyncUnlocked(pTgt);
        (void)mosUmtSem_DecAll(&pTgt->waitForSyncChannelToEndSem, FALSE);
        bWait = TRUE;
    }
    mosFastlock_Release(&pTgt->syncChannelFastLock);
    // Only the side that opened the connection closes it. This and the wait run with the lock
    // free, since the ending sync must take it.
    if (bClient) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Client %lx tgt ID %lx", ownId, pTgt->tgtId);
        if (hCon != NET_CON__INVALID_HCON) {
            net_Disconnect(contTgt_Net(pTgt), hCon);
        }
    } else {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Server  %lx tgt ID %lx", ownId, pTgt->tgtId);
    }
    if (bWait) {
        (void)mosUmtSem_Dec(&pTgt->waitForSyncChannelToEndSem, 1);
    }
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    // Cleared only after the sync is over and the disconnection has been requested, both of which
    // worked with the handle.
    pTgt->hTgtNetCon = NET_CON__INVALID_HCON;
}

// Takes over new addresses when the generation number differs in either direction; an equal number
// means nothing to do. Only a client has an address to connect to, so on the server side just the
// recorded host and number change.
void contTgt_Validate(ContTgt *pTgt, UINT16 hostGenNum, const NetCon_RemoteHosts *pHosts)
{
    if (hostGenNum == pTgt->hostGenNum) {
        return;
    }
    contTgt_UpdateClientIps(pTgt, pHosts);
    HNetCon hCon = NET_CON__INVALID_HCON;
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        if (pTgt->bClient) {
            hCon = pTgt->hTgtNetCon;
        }
        pTgt->hostGenNum = hostGenNum;
    }
    if (hCon != NET_CON__INVALID_HCON) {
        (void)net_ClientConModRemoteAddr(contTgt_Net(pTgt), hCon, pHosts);
    }
}

// Stores the new connection and hands it the peer's saved channel data, which
// contTgt_DisconnectedNotif had taken from the previous one. The channel numbering thus carries on
// over a reconnection.
void contTgt_ConnectedNotif(ContTgt *pTgt, HNetCon hCon, PNetConChannelData pChannelData)
{
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        pTgt->hTgtNetCon = hCon;
        pTgt->isConnectedMon = ContTgtConMon{mosTicks_GetCurrentTick(), TRUE};
        pTgt->dbgState = CONT_TGT_CON_STATE__CONNECTED;
        if (pChannelData != nullptr) {
            *pChannelData = pTgt->channelData;
        }
        // Takes back the abort left by an earlier disconnection; otherwise the next sync would end
        // before sending.
        pTgt->bAbortChannelSync = FALSE;
        // A server syncs anew for each connection, while a client's sync was queued by
        // contTgt_Add. A sync still in progress is left alone, as its next attempt uses the handle
        // stored above.
        if (!pTgt->bClient && !pTgt->bChannelSyncInProg) {
            contTgt_StartSyncUnlocked(pTgt);
        }
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "%lx Tgt connect, tgt %lx hCon %lx", cont_GetTgtId(pTgt->pCont),
              pTgt->tgtId, (UINT64)hCon);
    // Called outside the block because it takes syncChannelFastLock itself.
    contTgt_UpdatePeerVersion(pTgt);
}

// Records the loss and saves the channel data for the next connection. A client keeps its handle,
// which contTgt_Rem needs for the disconnection; a server drops it, since the peer will come back
// on a new connection.
void contTgt_DisconnectedNotif(ContTgt *pTgt, HNetCon hCon, PNetConChannelData pChannelData)
{
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        const MosTicks_Cnt now = mosTicks_GetCurrentTick();
        pTgt->isConnectedMon = ContTgtConMon{now, FALSE};
        pTgt->isFullyConnectedMon = ContTgtConMon{now, FALSE};
        pTgt->dbgState = CONT_TGT_CON_STATE__DISCONNECTED;
        if (pChannelData != nullptr) {
            pTgt->channelData = *pChannelData;
        }
        // A connection of another handle is an older one of this peer's id
        // going away: the peer's own stays.
        if (!pTgt->bClient && hCon == pTgt->hTgtNetCon) {
            // The sync is only told to stop. Its end is not awaited here, as it needs the lock
            // this function holds.
            if (pTgt->bChannelSyncInProg) {
                contTgt_AbortSyncUnlocked(pTgt);
            }
            pTgt->hTgtNetCon = NET_CON__INVALID_HCON;
        }
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "%lx Tgt disconnect, tgt %lx hCon %lx", cont_GetTgtId(pTgt->pCont),
              pTgt->tgtId, (UINT64)hCon);
}

// The known address of pAddr, added when new; CONT_TGT__MAX_KNOWN_ADDRS when
// all eight are taken. The caller holds fastlock.
static UINT32 contTgt_KnownAddrIndex(ContTgt *pTgt, const NetAddress *pAddr)
{
    for (UINT32 a = 0; a < pTgt->numKnownAddrs; a++) {
        if (netAddress_IsSimilar(&pTgt->knownAddrs[a], pAddr)) {
            return a;
        }
    }
    NetAddrString text;
    (void)netAddress_ToStrCopy(pAddr, text);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Unknown address %s. Trying to add.", (const CHAR_A *)text);
    // When the table is full, the event for a new address is dropped, while the known addresses go
    // on counting.
    if (pTgt->numKnownAddrs >= CONT_TGT__MAX_KNOWN_ADDRS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "New address %s was not added. Notification dismissed", (const CHAR_A *)text);
        return CONT_TGT__MAX_KNOWN_ADDRS;
    }
    const UINT32 a = pTgt->numKnownAddrs;
    pTgt->knownAddrs[a] = *pAddr;
    // A new address gets one counter of each kind, created with the parameters last set through
    // contTgtMngr_UpdateOscCounter. All of them must exist before the count is raised, because
    // updating, gathering and destruction go by numKnownAddrs.
    for (UINT32 k = 0; k < CONT_TGT__NUM_OSC_KINDS; k++) {
        MosOscCnt_CounterDescriptor desc = {};
        desc.type = contTgtOscTypes_G[k];
        desc.descriptorSize = MOS_OSC_CNT__NET_DESCRIPTOR_SIZE;
        desc.OSCDesc.netDesc.addr = *pAddr;
        desc.OSCDesc.netDesc.remoteObjId = pTgt->tgtId;
        const Mos_RC rc = mosOscCnt_Create(&pTgt->oscCnt[k][a], &pTgt->pCont->perTypeOscCntParams[desc.type], &desc);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "peer counter not created");
    }
    pTgt->numKnownAddrs++;
    return a;
}

// Counts one failure of the given type for the address it happened on. A type out of range panics,
// since it would index past the counter rows.
void contTgt_OscillationNotif(ContTgt *pTgt, NetOscType counterType, const NetAddress *pAddr)
{
    if (counterType < NET_OSC_TYPE__SOCKET_DOWN || counterType > NET_OSC_TYPE__RPC_LINGERED_3SEC) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Unsupported counter type %u", (UINT32)counterType);
        MOS_PANIC("unsupported peer counter type");
    }
    MosFastlockGuard guard(&pTgt->fastlock);
    const UINT32 a = contTgt_KnownAddrIndex(pTgt, pAddr);
    if (a == CONT_TGT__MAX_KNOWN_ADDRS) {
        return;
    }
    static_assert(NET_OSC_TYPE__SOCKET_DOWN == 1 && NET_OSC_TYPE__RPC_LINGERED_3SEC == 6);
    // Types 1 to 6 map to rows 0 to 5, in the order of contTgtOscTypes_G; the assertion above
    // holds the two ends of that range in place.
    mosOscCnt_FailureOccurrence(&pTgt->oscCnt[counterType - NET_OSC_TYPE__SOCKET_DOWN][a], 1);
}

// Returns a pointer into the peer, usable only while the caller keeps the peer alive. No lock is
// taken.
NetConChannelData *contTgt_GetChannelData(ContTgt *pTgt)
{
    return pTgt == nullptr ? nullptr : &pTgt->channelData;
}

// A snapshot: the handle may be replaced or dropped as soon as the lock is released.
HNetCon contTgt_GetCon(ContTgt *pTgt)
{
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    return pTgt->hTgtNetCon;
}

BOOL contTgt_IsSyncInProgress(ContTgt *pTgt)
{
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    return pTgt->bChannelSyncInProg;
}

// ---- Registry accessors ---------------------------------------------------------------
ContTgt *cont_AcquireTgt(Cont *pCont, UINT64 tgtId)
{
    // Each non-null result must be paired with one cont_ReleaseTgt, or with cont_ReleaseTgtCon for
    // the same id.
    return static_cast<ContTgt *>(contObj_Acquire(&pCont->objs, tgtId, CONT_OBJ_TYPE__TGT));
}

void cont_ReleaseTgt(Cont *pCont, ContTgt *pTgt)
{
    contObj_Release(&pCont->objs, pTgt->tgtId, CONT_OBJ_TYPE__TGT);
}

// Returns the peer's handle together with a reference to the peer. The reference is held only if
// the handle is valid; otherwise *ppTgt is null and there is nothing to release. For an unknown id
// *pbNotReachable stays FALSE, so it must be read along with the returned handle.
HNetCon cont_AcquireTgtCon2(Cont *pCont, UINT64 tgtId, ContTgt **ppTgt, BOOL *pbNotReachable)
{
    *ppTgt = nullptr;
    if (pbNotReachable != nullptr) {
        *pbNotReachable = FALSE;
    }
    ContTgt *pTgt = cont_AcquireTgt(pCont, tgtId);
    if (pTgt == nullptr) {
        return NET_CON__INVALID_HCON;
    }
    HNetCon hCon;
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        hCon = pTgt->hTgtNetCon;
        // Read under the same lock as the handle, so both describe one moment. It is set even if
        // the handle proves invalid below.
        if (pbNotReachable != nullptr) {
            *pbNotReachable = !pTgt->isConnectedMon.bConnected;
        }
    }
    if (hCon == NET_CON__INVALID_HCON) {
        cont_ReleaseTgt(pCont, pTgt);
        return hCon;
    }
    *ppTgt = pTgt;
    return hCon;
}

HNetCon cont_AcquireTgtCon(Cont *pCont, UINT64 tgtId, ContTgt **ppTgt)
{
    return cont_AcquireTgtCon2(pCont, tgtId, ppTgt, nullptr);
}

void cont_ReleaseTgtCon(Cont *pCont, UINT64 tgtId)
{
    contObj_Release(&pCont->objs, tgtId, CONT_OBJ_TYPE__TGT);
}

// Gives CONT_TGT__UNKNOWN_VERSION both for an unregistered peer and for one whose version has not
// been learned.
UINT32 cont_GetTgtVersion(Cont *pCont, UINT64 tgtId)
{
    ContTgt *pTgt = cont_AcquireTgt(pCont, tgtId);
    if (pTgt == nullptr) {
        return CONT_TGT__UNKNOWN_VERSION;
    }
    UINT32 version;
    {
        MosFastlockGuard guard(&pTgt->syncChannelFastLock);
        version = pTgt->lastKnownVersion;
    }
    cont_ReleaseTgt(pCont, pTgt);
    return version;
}

// A peer removed while combs still name it is asked for too: it answers as
// a peer whose version is not known yet.
Mos_RC cont_GetLastKnownPeerVersion(Cont *pCont, UINT64 tgtId, UINT32 *pVersion)
{
    const UINT32 version = cont_GetTgtVersion(pCont, tgtId);
    if (version == CONT_TGT__UNKNOWN_VERSION) {
        return MOS_RC__ERROR;
    }
    *pVersion = version;
    return MOS_RC__SUCCESS;
}

// Sets a flag that cont_GetAllPeersConState reads and clears; the flag is atomic, so neither side
// takes a lock. An unknown peer is ignored and still answered with success.
Mos_RC cont_LogNetHiccup(Cont *pCont, UINT64 tgtId)
{
    ContTgt *pTgt = cont_AcquireTgt(pCont, tgtId);
    if (pTgt != nullptr) {
        __atomic_store_n(&pTgt->bNetHiccups, TRUE, __ATOMIC_RELEASE);
        cont_ReleaseTgt(pCont, pTgt);
    }
    return MOS_RC__SUCCESS;
}

// The permit lives inside the peer, so the reference is held through the whole request or wait. An
// unknown peer gives MOS_RC__RETRY, not a refusal.
Mos_RC cont_CheckDegradePermit(Cont *pCont, UINT64 peerTgtId)
{
    ContTgt *pTgt = cont_AcquireTgt(pCont, peerTgtId);
    if (pTgt == nullptr) {
        return MOS_RC__RETRY;
    }
    const Mos_RC rc = contTgt_CheckDegradePermit(&pTgt->degradePermit, pCont, peerTgtId);
    cont_ReleaseTgt(pCont, pTgt);
    return rc;
}

// Fills one entry per peer in list order. The list is walked without the manager's lock, so the
// caller must keep it unchanged meanwhile and pass no more than the number of linked peers.
Mos_RC cont_GetAllPeersConState(Cont *pCont, RudTgtNot_PeerConState *pStateArr, UINT32 nPeerTgts)
{
    ContTgtMngr *pTgtMngr = &pCont->tgtMngr;
    GenericListNode *pNode = MOS_DLIST__GET_FIRST(&pTgtMngr->tgtAnchor);
    for (UINT32 i = 0; i < nPeerTgts; i++) {
        MOS_ASSERT_DESC(pNode != nullptr, "fewer peers than counted");
        const UINT64 tgtId = contList_Owner(pNode, &ContTgt::listNode)->tgtId;
        pStateArr[i].tgtId = tgtId;
        ContTgt *pTgt = cont_AcquireTgt(pCont, tgtId);
        // A peer still on the list but no longer to be acquired is reported as disconnected with
        // hiccups.
        if (pTgt == nullptr) {
            pStateArr[i].bConnected = FALSE;
            pStateArr[i].bHiccups = TRUE;
        } else {
            const HNetCon hCon = net_GetCon(&pCont->contNet.net, tgtId);
            pStateArr[i].bConnected = hCon != NET_CON__INVALID_HCON && net_IsConnected(&pCont->contNet.net, hCon);
            // Reading and clearing in one step means a hiccup logged at the same time is either
            // reported now or left for the next call.
            pStateArr[i].bHiccups = __atomic_exchange_n(&pTgt->bNetHiccups, FALSE, __ATOMIC_ACQ_REL);
            cont_ReleaseTgt(pCont, pTgt);
        }
        pNode = MOS_DLIST__GET_NEXT(pNode);
    }
    return MOS_RC__SUCCESS;
}

// ---- Network test ----------------------------------------------------------------------
UINT32 contTgtMngr_ClampParallel(UINT32 parallelIOs)
{
    // 0 becomes 1 and larger values are cut to the maximum. contTgt_TestOnePeer depends on both
    // ends: it takes a remainder by this number and uses it to index a fixed array.
    return parallelIOs < 1 ? 1 : (parallelIOs > CONT_TGT__NET_TEST_MAX_PARALLEL ? CONT_TGT__NET_TEST_MAX_PARALLEL
                                                                                  : parallelIOs);
}

// One slot of the test's ring. bSent means the message is in flight and has to be collected before
// the slot is used again or goes away.
typedef struct _ContTgtTestIo {
    NetRpcMsg msg;
    MosUmt_Sem sem;
    BOOL bSent;
} ContTgtTestIo;

// Waits for the reply of one request in flight; its code (the send's
// failure, or the peer's answer). The request may be sent again after.
static Mos_RC contTgt_TestCollect(Cont *pCont, ContTgtTestIo *pIo)
{
    PNet pNet = &pCont->contNet.net;
    Mos_RC rc = netRpc_WaitForResponse(pNet, &pIo->msg);
    // The transport's result comes first; only when a reply arrived is the peer's own code taken
    // from it.
    if (rc == MOS_RC__SUCCESS) {
        rc = (Mos_RC)pIo->msg.msgSnd.rpcRes.context;
    }
    contNet_FreeBufferIov(pCont, &pIo->msg.msgSnd.rpcRes.iov);
    netIov_Reset(&pIo->msg.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&pIo->msg);
    pIo->bSent = FALSE;
    return rc;
}

// Tests one peer: up to parallelIOs dummy writes in flight, replies taken in
// sending order, until the byte budget or the time is spent or a send fails.
static void contTgt_TestOnePeer(ContTgtMngr *pTgtMngr, UINT64 tgtId, UINT8 *pBuf, RudTgtRsp_NetTest *pRes)
{
    Cont *pCont = pTgtMngr->pCont;
    PNet pNet = &pCont->contNet.net;
    const MosTicks_Cnt start = mosTicks_GetCurrentTick();
    pRes->tgtId = tgtId;
    ContTgt *pTgt = nullptr;
    const HNetCon hCon = cont_AcquireTgtCon(pCont, tgtId, &pTgt);
    // Without a connection the peer gets an error result; millis keeps the zero the caller put
    // there.
    if (hCon == NET_CON__INVALID_HCON) {
        pRes->rc = MOS_RC__ERROR;
        pRes->lbs = 0;
        return;
    }
    const UINT32 parallel = pTgtMngr->parallelIOs;
    ContTgtTestIo ios[CONT_TGT__NET_TEST_MAX_PARALLEL];
    // Only the flag is set. The message and semaphore of a slot are initialized just before each
    // send.
    for (UINT32 i = 0; i < parallel; i++) {
        ios[i].bSent = FALSE;
    }
    Mos_RC testRc = MOS_RC__SUCCESS;
    UINT64 lbsSent = 0;
    BOOL bStop = FALSE;
    // The slots are used as a ring: with 3 in flight the order is 0, 1, 2, 0 and so on, so the
    // next slot holds the oldest request. Waiting for it keeps the window full and takes the
    // replies in sending order.
    for (UINT32 slot = 0;; slot = (slot + 1) % parallel) {
        ContTgtTestIo *pIo = &ios[slot];
        if (pIo->bSent) {
            const Mos_RC rc = contTgt_TestCollect(pCont, pIo);
            // The first failure is kept; codes from replies collected later do not replace it.
            if (rc != MOS_RC__SUCCESS && testRc == MOS_RC__SUCCESS) {
                testRc = rc;
            }
        }
        if (!bStop) {
            const UINT64 elapsedMs = mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start));
            // A limit of 0 means none, so with both at 0 the test runs until something fails. The
            // budget is checked before each send, so the total can exceed it by less than one
            // request.
            bStop = (pTgtMngr->lbsForEachTgt != 0 && lbsSent >= pTgtMngr->lbsForEachTgt) ||
                    (pTgtMngr->maxLenInMsForEachTgt != 0 && elapsedMs >= pTgtMngr->maxLenInMsForEachTgt) ||
                    testRc != MOS_RC__SUCCESS;
        }
        if (!bStop) {
            // The message owns its semaphore from here: destroying the
            // message destroys it.
            mosUmtSem_Init(&pIo->sem);
            PNetRpcData pData = netMsgSndAsync_Init(&pIo->msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, &pIo->sem);
            pData->context = TGT_MSG_TYPE__IO_WRITE_DUMMY;
            pData->grpId = CONT_TGT__SYNC_GROUP;
            netIov_AddBuffer(&pData->iov, pBuf, CONT_TGT__NET_TEST_IO_BYTES, NET_IOV_BUF_TYPE__STATIC);
            // The slot stays marked unsent, so the message of a failed send is torn down here and
            // not by contTgt_TestCollect.
            if (netRpc_SendRequest(pNet, hCon, &pIo->msg, FALSE) != MOS_RC__SUCCESS) {
                netIov_Reset(&pIo->msg.msgSnd.rpcReq.iov);
                netMsgSndAsync_Destroy(&pIo->msg);
                testRc = MOS_RC__COMMUNICATION_ERROR;
                bStop = TRUE;
            } else {
                pIo->bSent = TRUE;
                lbsSent += CONT_TGT__NET_TEST_LBS_PER_IO;
            }
        }
        // After the stop the loop keeps going round to collect what is still in flight and leaves
        // only when no slot is marked. The slots are on this stack and the requests point into
        // pBuf, so none may be outstanding on return.
        if (bStop) {
            BOOL bAnyInFlight = FALSE;
            for (UINT32 i = 0; i < parallel; i++) {
                bAnyInFlight = bAnyInFlight || ios[i].bSent;
            }
            if (!bAnyInFlight) {
                break;
            }
        }
    }
    cont_ReleaseTgtCon(pCont, tgtId);
    pRes->rc = testRc;
    // Counts what was sent, whatever the peers answered. The time below includes collecting the
    // last replies.
    pRes->lbs = lbsSent;
    pRes->millis = (UINT32)mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start));
}

// Body of the test's own uthread, testing the peers one after another. It reads the parameters
// without the lock because contTgtMngr_NetTest refuses to change them while bTestInProg is set.
static void contTgtMngr_TestRun(void *pArg)
{
    ContTgtMngr *pTgtMngr = static_cast<ContTgtMngr *>(pArg);
    Cont *pCont = pTgtMngr->pCont;
    UINT8 *pDif = nullptr;
    // One buffer serves all requests to all peers, so it is freed only after the last peer's
    // replies are in.
    UINT8 *pBuf = rcacheNetBuf_Allocate(&pCont->cachePri, CONT_TGT__NET_TEST_LBS_PER_IO, TRUE, &pDif);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Network test: %u peers, %lu LB each, %u in flight, %u ms each",
              pTgtMngr->numOfTests, pTgtMngr->lbsForEachTgt, pTgtMngr->parallelIOs, pTgtMngr->maxLenInMsForEachTgt);
    for (UINT32 i = 0; i < pTgtMngr->numOfTests; i++) {
        RudTgtRsp_NetTest res = {};
        contTgt_TestOnePeer(pTgtMngr, pTgtMngr->pTgtIdArr[i], pBuf, &res);
        MosFastlockGuard guard(&pTgtMngr->fastlock);
        pTgtMngr->pTestRes[i] = res;
    }
    rcacheNetBuf_Free(&pCont->cachePri, pBuf, pDif, CONT_TGT__NET_TEST_LBS_PER_IO);
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    mos_MemFree(pTgtMngr->pTgtIdArr);
    pTgtMngr->pTgtIdArr = nullptr;
    // Cleared last, under the lock. From then on results can be fetched and a new test may replace
    // the arrays.
    pTgtMngr->bTestInProg = FALSE;
}

// Starts a test in the background and returns at once; contTgtMngr_GetNetTest fetches the results.
// Only one test runs at a time, and starting another discards the results of the previous one.
Mos_RC contTgtMngr_NetTest(ContTgtMngr *pTgtMngr, UINT64 lbsForEachTgt, UINT32 parallelIOs,
                           UINT32 maxLenInMsForEachTgt)
{
    UINT64 *pIds = nullptr;
    // Fetched before the lock is taken below, because contTgtMngr_GetTgtList takes the same lock.
    const UINT32 count = contTgtMngr_GetTgtList(pTgtMngr, &pIds);
    if (count == 0) {
        mos_MemFree(pIds);
        return MOS_RC__NOT_FOUND;
    }
    {
        MosFastlockGuard guard(&pTgtMngr->fastlock);
        if (pTgtMngr->bTestInProg) {
            mos_MemFree(pIds);
            return MOS_RC__ALREADY_EXISTS;
        }
        mos_MemFree(pTgtMngr->pTestRes);
        pTgtMngr->pTestRes = static_cast<RudTgtRsp_NetTest *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_NetTest) * count));
        for (UINT32 i = 0; i < count; i++) {
            pTgtMngr->pTestRes[i].rc = MOS_RC__PENDING;
            pTgtMngr->pTestRes[i].tgtId = pIds[i];
        }
        // The id array now belongs to the manager, and contTgtMngr_TestRun frees it at the end.
        pTgtMngr->pTgtIdArr = pIds;
        pTgtMngr->numOfTests = count;
        pTgtMngr->lbsForEachTgt = lbsForEachTgt;
        pTgtMngr->parallelIOs = contTgtMngr_ClampParallel(parallelIOs);
        pTgtMngr->maxLenInMsForEachTgt = maxLenInMsForEachTgt;
        pTgtMngr->bTestInProg = TRUE;
    }
    HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(contTgtMngr_TestRun, pTgtMngr, nullptr, nullptr, FALSE,
                                                  tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_NET_TEST));
    MOS_ASSERT_DESC(hUmt != nullptr, "network test uthread not created");
    return MOS_RC__SUCCESS;
}

// A list reply: header and count elements of elemSize in one new buffer.
static UINT8 *contTgt_NewList(UINT32 count, UINT32 elemSize, UINT32 *pLen)
{
    *pLen = (UINT32)sizeof(RudTgtRsp_ListHdr) + count * elemSize;
    // The buffer is zeroed, so elements left unfilled read as zero. The allocation may fail; the
    // result is then null although *pLen is already set.
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(*pLen));
    if (pBuf != nullptr) {
        memset(pBuf, 0, *pLen);
        const RudTgtRsp_ListHdr hdr = {count, elemSize};
        memcpy(pBuf, &hdr, sizeof(hdr));
    }
    return pBuf;
}

// Copies the finished results into a list the caller owns. A running test gives MOS_RC__RETRY and
// a manager that has run none gives MOS_RC__NO_TEST. The results are kept, so they can be fetched
// again.
Mos_RC contTgtMngr_GetNetTest(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen)
{
    MosFastlockGuard guard(&pTgtMngr->fastlock);
    if (pTgtMngr->bTestInProg) {
        return MOS_RC__RETRY;
    }
    if (pTgtMngr->pTestRes == nullptr) {
        return MOS_RC__NO_TEST;
    }
    UINT8 *pBuf = contTgt_NewList(pTgtMngr->numOfTests, sizeof(RudTgtRsp_NetTest), pLen);
    if (pBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memcpy(pBuf + sizeof(RudTgtRsp_ListHdr), pTgtMngr->pTestRes, sizeof(RudTgtRsp_NetTest) * pTgtMngr->numOfTests);
    *ppBuf = pBuf;
    return MOS_RC__SUCCESS;
}

// Fills one element per peer for which fill succeeds; the count in the
// header is the number filled, the buffer sized for every peer.
template <typename T, typename Fill>
static Mos_RC contTgtMngr_PeerList(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen, Fill fill)
{
    UINT64 *pIds = nullptr;
    const UINT32 count = contTgtMngr_GetTgtList(pTgtMngr, &pIds);
    UINT8 *pBuf = contTgt_NewList(count, sizeof(T), pLen);
    if (pBuf == nullptr) {
        mos_MemFree(pIds);
        return MOS_RC__NOT_FOUND;
    }
    UINT32 filled = 0;
    for (UINT32 i = 0; i < count; i++) {
        T elem = {};
        // fill runs without the manager's lock, so a peer may have gone since the ids were copied;
        // it then returns FALSE and leaves no gap in the list.
        if (fill(pIds[i], &elem)) {
            memcpy(pBuf + sizeof(RudTgtRsp_ListHdr) + filled * sizeof(T), &elem, sizeof(T));
            filled++;
        }
    }
    // Overwrites the count, which must therefore stay the first field of RudTgtRsp_ListHdr. With 5
    // peers of which 3 were filled, the header says 3 while *pLen still spans 5 elements, the last
    // two zero.
    memcpy(pBuf, &filled, sizeof(filled));
    mos_MemFree(pIds);
    *ppBuf = pBuf;
    return MOS_RC__SUCCESS;
}

// Lists the bandwidth counters of peers with a valid handle. The reference is released before the
// result is looked at, so both outcomes give it back.
Mos_RC contTgtMngr_GetNetBwc(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen)
{
    Cont *pCont = pTgtMngr->pCont;
    return contTgtMngr_PeerList<RudTgtRsp_NetBwc>(pTgtMngr, ppBuf, pLen, [&](UINT64 tgtId, RudTgtRsp_NetBwc *pElem) {
        ContTgt *pTgt = nullptr;
        const HNetCon hCon = cont_AcquireTgtCon(pCont, tgtId, &pTgt);
        if (hCon == NET_CON__INVALID_HCON) {
            return FALSE;
        }
        NetConBwc bwc;
        const BOOL bRead = net_GetConBwc(&pCont->contNet.net, hCon, &bwc) == MOS_RC__SUCCESS;
        cont_ReleaseTgtCon(pCont, tgtId);
        if (bRead) {
            pElem->bwc = bwc;
            pElem->tgtId = tgtId;
        }
        return bRead;
    });
}

// Lists only connections this side opened as client; a peer that connected to this side is left
// out even when its handle is valid.
Mos_RC contTgtMngr_GetTgtConState(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen)
{
    Cont *pCont = pTgtMngr->pCont;
    return contTgtMngr_PeerList<RudTgtRsp_ConState>(
        pTgtMngr, ppBuf, pLen, [&](UINT64 tgtId, RudTgtRsp_ConState *pElem) {
            ContTgt *pTgt = nullptr;
            const HNetCon hCon = cont_AcquireTgtCon(pCont, tgtId, &pTgt);
            if (hCon == NET_CON__INVALID_HCON) {
                return FALSE;
            }
            BOOL bRead = FALSE;
            if (pTgt->bClient) {
                NetCon_GetConState state;
                memset(&state, 0, sizeof(state));
                bRead = net_GetConState(&pCont->contNet.net, hCon, &state);
                if (bRead) {
                    pElem->conState = state;
                    pElem->tgtId = tgtId;
                }
            }
            cont_ReleaseTgtCon(pCont, tgtId);
            return bRead;
        });
}

// Fills the query for a probed peer, found from the object embedded in it. The id is set once at
// initialization and read without the lock; the rest changes with the connection and is read under
// it.
void contTgt_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContTgt *pTgt = MOS_START_OF_STRUCT(pObj, ContTgt, proboObj);
    _TgtQuery *pQuery = static_cast<_TgtQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    pQuery->tgtId = pTgt->tgtId;
    MosFastlockGuard guard(&pTgt->syncChannelFastLock);
    pQuery->state = pTgt->dbgState;
    pQuery->bClient = pTgt->bClient;
    pQuery->bNotReachable = pTgt->isConnectedMon.bConnected ? FALSE : TRUE;
    // Copies as many bytes as the query's field has, so the peer's remoteHost must be at least
    // that large.
    memcpy(pQuery->remoteHost, pTgt->remoteHost, sizeof(pQuery->remoteHost));
    pQuery->numOfChannelSyncs = pTgt->numOfChannelSyncs;
}
