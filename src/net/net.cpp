/*
 * Builds, starts, stops and frees one messaging instance, and holds its settings, peer white list,
 * receive groups and receive-record pool. An instance goes through net_Init, net_Start, net_Stop
 * and net_Destroy in that order: the first and last handle the tables, pool and schedulers, the
 * middle two the workers, poller, listener, paths and connections. Accepted sockets travel from
 * the listener through a path to a server connection, which the owner's callback must approve. The
 * state shared by these steps lives in the instance: netFastlock guards white-list changes, socket
 * buffer sizes and the paused flag, while several single-word settings are read and written
 * atomically.
 */
#include "net/net.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net_path.h"
#include "net/net_probo.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_trace.h"

// Leaves every hook at its default, so an owner fills in just the ones it wants. The pause,
// allocation-failure and new-connection hooks are tested for nullptr before they are called.
void net_InitEmptyNetCallback(PNetCallback pCb)
{
    *pCb = NetCallback{};
}

// The process's identity, drawn once: a restarted process must present
// another one, so it is the start time and a random word, neither of them
// the "unknown" value.
static void net_SetNetIdentifier(NetIdentifier *pIdentifier)
{
    std::random_device rd;
    // Both words are drawn again until netId_IsKnown accepts the pair, so a random word that
    // happens to equal the reserved value never leaves this function.
    do {
        pIdentifier->timeStamp = (UINT32)time(nullptr);
        pIdentifier->magicNumber = rd();
    } while (!netId_IsKnown(pIdentifier));
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Network identification set with time stamp %X and magic number %X",
              pIdentifier->timeStamp, pIdentifier->magicNumber);
}

// The key is the address of a PackedNetAddress cast to an integer, not the value itself. The loop
// is FNV-1a over the bytes it points to, reduced to a bucket number.
static UINT32 net_WhitelistHashFunc(UINT64 key, UINT64 parm)
{
    (void)parm;
    const UINT8 *pBytes = reinterpret_cast<const UINT8 *>(key);
    UINT32 hash = 2166136261u;
    for (UINT32 i = 0; i < sizeof(PackedNetAddress); i++) {
        hash = (hash ^ pBytes[i]) * 16777619u;
    }
    return hash % NET_WHITELIST_HASH_NUM_BUCKETS;
}

// Compares the same bytes that the hash function covers, so equal keys share a bucket. Any
// differing byte makes another key, including bytes a given address family leaves unused, so
// addresses must be packed the same way for storing and for lookup.
static BOOL net_WhitelistCompareFunc(UINT64 recordKey, UINT64 key, UINT64 parm)
{
    (void)parm;
    return memcmp(reinterpret_cast<const void *>(recordKey), reinterpret_cast<const void *>(key),
                  sizeof(PackedNetAddress)) == 0;
}

// Network workers on OS threads of their own, so that receive-group workers
// and the application cannot hold them up.
static void net_CreateSeparateSched(PNet pNet)
{
    // The caller either supplies a scheduler or asks for a separate one, never both. net_Init
    // stores the given pointer before calling here so that this check can see it.
    MOS_ASSERT_DESC(pNet->pUmtSched == nullptr, "a separate network scheduler replaces the given one");
    // Kept in 64 bits until the range check has passed; narrowing first could turn a huge setting
    // into a small one that looks valid.
    const UINT64 workers = pNet->confParam.pollWorkers;
    MOS_ASSERT_DESC(workers >= 1 && workers <= NET_SEPARATE_SCHED__MAX_THREADS, "network scheduler threads");
    pNet->pSeparateSched = static_cast<MosUmt_SchedThrd *>(MOS_MEM_CALLOC(sizeof(MosUmt_SchedThrd)));
    MOS_ASSERT_DESC(pNet->pSeparateSched != nullptr, "network scheduler");
    const Mos_RC rc = mosUmtSchedThrd_Create(pNet->pSeparateSched, "NetSchedWorkers", NET_SEPARATE_SCHED__MAX_THREADS,
                                             (UINT32)workers, 0);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "network scheduler");
    mosUmtSchedThrd_SetSchedPolicy(pNet->pSeparateSched, MOS_UMT_SCHED_THRD_POLICY__SOFT_AFFINITY);
    // Points into the scheduler owned by the instance, so it is usable only until net_Destroy
    // frees pSeparateSched.
    pNet->pNetWorkerSched = &pNet->pSeparateSched->base;
    MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Successfully allocated a separate network scheduler %p",
              static_cast<void *>(pNet->pSeparateSched));
}

// Prepares everything that needs no running thread of the network layer. The settings are copied,
// so later setters change the instance's copy and the caller's structure may go away. pCallback
// may be nullptr, pConfParam may not.
void net_Init(PNet pNet, MosUmt_Sched *pUmtSched, PNetCallback pCallback, UINT32 numOfRecvGroup, ConId myConId,
              NetOwnerType ownerType, PNetConfParam pConfParam)
{
    // Clears the whole instance, so anything set on it before this call is lost. Later code relies
    // on the zeros: no listen port, not started, no group slots, no separate scheduler.
    memset(static_cast<void *>(pNet), 0, sizeof(*pNet));
    mosFastlock_Create(&pNet->netFastlock, NET__LOCK_CLASS);
    if (pCallback != nullptr) {
        pNet->netCB = *pCallback;
    }
    pNet->myConId = myConId;
    pNet->ownerType = ownerType;
    pNet->confParam = *pConfParam;
    net_SetNetIdentifier(&pNet->myNetIdentifier);
    pNet->whitelistEnabled = FALSE;
    BOOL bCreated = mosHash_CreateNamedHash(&pNet->whitelistHash, NET_WHITELIST_HASH_NUM_BUCKETS,
                                            MOS_HASHING_METHOD__USER_DEFINED, 0, net_WhitelistHashFunc,
                                            net_WhitelistCompareFunc, NET__LOCK_CLASS, "net_whiltelist_addr_hash");
    MOS_ASSERT_DESC(bCreated, "white-list table");
    bCreated = mosHash_CreateNamedHash(&pNet->rpcHash, NET_RPC_HASH_NUM_BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                                       nullptr, nullptr, NET__LOCK_CLASS, "net_rpc_hash");
    MOS_ASSERT_DESC(bCreated, "pending-request table");
    pNet->pUmtSched = pUmtSched;
    // By default network workers share the given scheduler; net_CreateSeparateSched overwrites
    // this pointer when the settings ask for separate threads.
    pNet->pNetWorkerSched = pUmtSched;
    if (pConfParam->bUseSeparateSched) {
        net_CreateSeparateSched(pNet);
    }
    pNet->startQ = MOS_TIMER_QUEUE_ID__1SEC;
    pNet->endQ = MOS_TIMER_QUEUE_ID__5MIN;
    // Message ids start at a pseudo-random point instead of zero, and net_UniqId counts on from
    // there.
    pNet->nextMsgId = (UINT32)lrand48();
    pNet->netMsgSchedType = net_GetMsgSchedMethod();
    // A value outside the range on either side becomes the maximum, not the nearest bound: 0, or
    // one below the minimum, also gives the largest pool.
    UINT64 maxRcvMsg = pConfParam->maxRcvMsg;
    if (maxRcvMsg < NET_MIN_NUM_OF_RECV_MSGS || maxRcvMsg > NET_MAX_NUM_OF_RECV_MSGS) {
        maxRcvMsg = NET_MAX_NUM_OF_RECV_MSGS;
    }
    mosMemPool_CreateEx(&pNet->recvMsgPool, "Network - Receive messages", nullptr, nullptr, sizeof(NetMsgRcv),
                        (UINT32)maxRcvMsg, alignof(NetMsgRcv), FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    mosMitCond_Init(&pNet->rcvMsgWaiters);
    netChannelManager_Init(&pNet->channelMng);
    net_InitRecvGroups(pNet, numOfRecvGroup);
    pNet->pConSendMsgFunc = netRpc_ConSendMsg;
}

// Brings up the parts in dependency order: workers, poller, listener object, paths, and last the
// listening socket. If listening fails, its code is returned while the other parts stay up, so
// net_Stop is still needed.
Mos_RC net_Start(PNet pNet, Port listenPort)
{
    const NetConfParam *pConf = &pNet->confParam;
    netWorkGroup_Init(&pNet->wrkGrp, (UINT32)pConf->maxNumOfWorkers, (UINT32)pConf->pollWorkers,
                      pConf->bImportantUmt, pNet);
    netPoll_Init(&pNet->poll, pNet, &pNet->confParam);
    // The priority flag is passed on here, so net_SetPollThrdPrioHigh has to be called between
    // net_Init and net_Start to count.
    netPoll_Start(&pNet->poll, pNet->bHighPrioPollThrd);
    // Must precede net_InitPaths, which installs the accept handler on this object.
    netListen_Init(&pNet->listen, pNet);
    // net_InitPaths writes its callback argument into netCB, so it is given a separate copy of the
    // table that is already there.
    NetCallback callback = pNet->netCB;
    net_InitPaths(pNet, pNet->ownerType, pNet->myConId, &callback);
    pNet->bStarted = TRUE;
    // The path manager runs on the poller's scheduler, so the poller has to be initialised by now.
    net_StartPaths(pNet);
    Mos_RC rc = MOS_RC__SUCCESS;
    // Listening comes last so that the first accepted socket finds its handler, the path manager
    // and the connection manager ready. Port 0 means an instance that only connects out.
    if (listenPort != 0) {
        rc = netListen_Start(&pNet->listen, listenPort);
        // The port is read back from the listener, and the stored value is what net_Stop tests and
        // net_Pause listens on again.
        pNet->listenPort = netListen_GetPort(&pNet->listen);
    }
    return rc;
}

// Closes the entrance first so that no new path can appear, then waits for the existing paths to
// go. The poller and the workers stay up until then, because the last tasks of a path may still
// need them to finish.
void net_Stop(PNet pNet)
{
    if (pNet->listenPort != 0) {
        netListen_Stop(&pNet->listen);
    }
    net_DestroyPaths(pNet);
    pNet->bStarted = FALSE;
    netPoll_Destroy(&pNet->poll);
    netWorkGroup_Destroy(&pNet->wrkGrp);
}

// The handle is resolved to a record that is held only while the field is read. On
// MOS_RC__NOT_FOUND *pOwnerType is left as it was.
Mos_RC net_GetConOwnerType(PNet pNet, HNetCon hCon, NetOwnerType *pOwnerType)
{
    PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
    if (pCon == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    *pOwnerType = pCon->ownerType;
    netConManager_ReleaseCon(&pNet->conManager, pCon);
    return MOS_RC__SUCCESS;
}

// Returns 0 for a handle that no longer resolves; net_UpdateConId refuses 0 as an id. The invalid
// handle value itself is a caller error and asserts.
ConId net_GetConID(PNet pNet, HNetCon hCon)
{
    MOS_ASSERT(hCon != NET_CON__INVALID_HCON);
    PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
    if (pCon == nullptr) {
        return 0;
    }
    ConId conId = pCon->conId;
    netConManager_ReleaseCon(&pNet->conManager, pCon);
    return conId;
}

PNetChannel net_GetConChannel(PNet pNet, HNetCon hCon)
{
    PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
    if (pCon == nullptr) {
        return nullptr;
    }
    PNetChannel pChan = pCon->pChan;
    netConManager_ReleaseCon(&pNet->conManager, pCon);
    return pChan;
}

// A vanished connection answers with the initial sequence number, which a caller cannot tell from
// a channel that really is at its start.
UINT32 net_GetConChannelSendNum(PNet pNet, HNetCon hCon)
{
    PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
    if (pCon == nullptr) {
        return NET_CHAN__INIT_SEQ_NUM;
    }
    const UINT32 chanNum = netChannel_GetSendNum(pCon->pChan);
    netConManager_ReleaseCon(&pNet->conManager, pCon);
    return chanNum;
}

// Undoes net_Init. A started instance goes through net_Stop first: the connection manager knows
// the targets inside the receive groups, so it has to be gone before the groups are freed here.
void net_Destroy(PNet pNet)
{
    net_DestroyRecvGroups(pNet);
    netChannelManager_Destroy(&pNet->channelMng);
    mosMitCond_Destroy(&pNet->rcvMsgWaiters);
    mosMemPool_Destroy(&pNet->recvMsgPool);
    mosHash_Delete(&pNet->rpcHash);
    mosHash_Delete(&pNet->whitelistHash);
    // Freed after the groups, channels and pool. The pointer is nullptr when the instance ran on
    // the caller's scheduler, which is not ours to destroy.
    if (pNet->pSeparateSched != nullptr) {
        mosUmtSchedThrd_Destroy(pNet->pSeparateSched);
        mos_MemFree(pNet->pSeparateSched);
        pNet->pSeparateSched = nullptr;
    }
    mosFastlock_Destroy(&pNet->netFastlock);
}

// net_Start passes the id stored here to the path set-up.
void net_UpdateConId(PNet pNet, ConId myConId)
{
    MOS_ASSERT_DESC(myConId != 0, "connection id 0");
    pNet->myConId = myConId;
}

// Replaces the range set by net_Init, from the one-second to the five-minute queue. Both ends may
// name the same queue.
void net_SetPollTimerQs(PNet pNet, MosTimerQ_ID startQ, MosTimerQ_ID endQ)
{
    MOS_ASSERT(startQ <= endQ && endQ < MOS_TIMER_QUEUE_ID__LAST);
    pNet->startQ = startQ;
    pNet->endQ = endQ;
}

PMosMit_Scheduler net_GetWorkGroupSched(PNet pNet)
{
    return &pNet->wrkGrp.sched;
}

// sendTimeout holds a timer queue id, not a duration, although the field is 64 bits wide. The
// store is atomic so that senders can read it without a lock while it changes.
Mos_RC net_SetSendTimeoutTimerQ(PNet pNet, UINT32 timeoutQueueId)
{
    if (timeoutQueueId >= MOS_TIMER_QUEUE_ID__LAST) {
        MOS_ERROR(MOS_COMP_NET, "allowed range is %u..%u, given %u", 0u, MOS_TIMER_QUEUE_ID__LAST - 1,
                  timeoutQueueId);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    __atomic_store_n(&pNet->confParam.sendTimeout, (UINT64)timeoutQueueId, __ATOMIC_RELAXED);
    return MOS_RC__SUCCESS;
}

Mos_RC net_SetSendTimeoutInMilli(PNet pNet, UINT32 timeoutInMilli)
{
    if (timeoutInMilli < NET_RPC_TIMEOUT__MIN_MILLI || timeoutInMilli > NET_RPC_TIMEOUT__MAX_MILLI) {
        MOS_ERROR(MOS_COMP_NET, "allowed range is %u..%u, given %u", NET_RPC_TIMEOUT__MIN_MILLI,
                  NET_RPC_TIMEOUT__MAX_MILLI, timeoutInMilli);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    // Converted to the nearest timer queue, so the effective timeout can differ from the one asked
    // for, and net_GetSendTimeoutQ returns the queue, not the milliseconds.
    __atomic_store_n(&pNet->confParam.sendTimeout, (UINT64)mosTimer_GetClosestQ(timeoutInMilli), __ATOMIC_RELAXED);
    return MOS_RC__SUCCESS;
}

MosTimerQ_ID net_GetSendTimeoutQ(PNet pNet)
{
    return (MosTimerQ_ID)__atomic_load_n(&pNet->confParam.sendTimeout, __ATOMIC_RELAXED);
}

// 0 passes because it means "leave this size alone"; any other size must lie within the bounds,
// ends included.
static BOOL net_SocketBufSizeValid(UINT32 sizeInKB)
{
    return sizeInKB == 0 || (sizeInKB >= NET_SOCKET_BUF__MIN_KB && sizeInKB <= NET_SOCKET_BUF__MAX_KB);
}

// Sets one or both sizes. A call with send 0 and a valid receive size changes the receive size
// alone; 0 for both is refused as there is nothing to change. Both values are checked before
// either is stored, so a refused call changes nothing.
Mos_RC net_SetSocketBufferSize(PNet pNet, UINT32 sndBufSizeInKB, UINT32 rcvBufSizeInKB)
{
    if ((sndBufSizeInKB == 0 && rcvBufSizeInKB == 0) || !net_SocketBufSizeValid(sndBufSizeInKB) ||
        !net_SocketBufSizeValid(rcvBufSizeInKB)) {
        MOS_ERROR(MOS_COMP_NET, "Illegal value, allowed range is %u..%u, given rcv %u snd %u", NET_SOCKET_BUF__MIN_KB,
                  NET_SOCKET_BUF__MAX_KB, rcvBufSizeInKB, sndBufSizeInKB);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    mosFastlock_Acquire(&pNet->netFastlock);
    if (sndBufSizeInKB != 0) {
        pNet->confParam.sendBufferInKb = sndBufSizeInKB;
    }
    if (rcvBufSizeInKB != 0) {
        pNet->confParam.recvBufferInKb = rcvBufSizeInKB;
    }
    // Raised under the same lock as the sizes, once per accepted call, so a holder of an earlier
    // generation can notice that the settings moved on.
    pNet->confGeneration++;
    mosFastlock_Release(&pNet->netFastlock);
    return MOS_RC__SUCCESS;
}

Mos_RC net_SetBreakDoIOLoop(PNet pNet, UINT64 value)
{
    pNet->confParam.breakDoIOLoop = value;
    return MOS_RC__SUCCESS;
}

Mos_RC net_SetAllocBufferWaitMillis(PNet pNet, UINT64 millis)
{
    pNet->confParam.allocRcvBufferWaitMillis = millis;
    return MOS_RC__SUCCESS;
}

// Ids are distinct across threads because the increment is atomic. The 32-bit counter wraps, so an
// id is unique only among the latest 2^32 handed out.
UINT32 net_UniqId(PNet pNet)
{
    return __atomic_fetch_add(&pNet->nextMsgId, 1, __ATOMIC_RELAXED);
}

// Never waits: with the pool used up it counts the failure and returns nullptr, leaving it to the
// caller to wait or drop.
PNetMsgRcv net_AllocMsgForRecv(PNet pNet)
{
    void *pMsg = nullptr;
    if (mosMemPool_AllocNoWait(&pNet->recvMsgPool, &pMsg) != MOS_RC__SUCCESS) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_MSG);
        return nullptr;
    }
    PNetMsgRcv pRcv = static_cast<PNetMsgRcv>(pMsg);
    // Pool records are reused, so traces of the previous message are wiped. The vector is then
    // reset because net_FreeRecvMsg destroys it even if nothing was ever received into it.
    memset(static_cast<void *>(pRcv), 0, sizeof(*pRcv));
    netIov_Reset(&pRcv->req.iov);
    return pRcv;
}

// Returns the record to the pool, wakes a task waiting for one and lets go of the message's
// channel.
void net_FreeRecvMsg(PNet pNet, PNetMsgRcv pMsg)
{
    netIov_Destroy(&pMsg->req.iov);
    // Taken out before the record goes back, since another thread may be given the record at once
    // and overwrite the field.
    PNetChannel pChan = pMsg->pChan;
    pMsg->pChan = nullptr;
    mosMemPool_Free(&pNet->recvMsgPool, pMsg);
    // Pairs with the fence of a task that joins the waiters and then looks
    // at the pool: either it finds this record or this free finds it waiting.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The usual case, nobody waiting, costs no lock. With a waiter, the signal is sent under
    // netFastlock.
    if (__atomic_load_n(&pNet->numOfRcvMsgWaiters, __ATOMIC_RELAXED) != 0) {
        MosFastlockGuard guard(&pNet->netFastlock);
        (void)mosMitCond_Signal(&pNet->rcvMsgWaiters, MOS_RC__SUCCESS);
    }
    // A record may have no channel. The reference is dropped last, when nothing here needs the
    // channel any more.
    if (pChan != nullptr) {
        netChannel_DecRef(pChan, &pNet->channelMng);
    }
}

// The request handed to a receive group belongs to a receive record, so releasing it releases that
// whole record; pReq must not be used afterwards.
void net_FreeRpcMsg(PNet pNet, PNetRpcData pReq)
{
    net_FreeRecvMsg(pNet, netRecvGroup_MsgFromReq(pReq));
}

HNetCon net_GetHConFromRPC(PNetRpcData pReq)
{
    return netRecvGroup_GetHcon(pReq);
}

// Makes an array indexed by group id: with 4 groups the valid ids are 0 to 3. Zeroed slots mean
// "id free", and an instance without groups is allowed.
void net_InitRecvGroups(PNet pNet, UINT32 numOfRecvGroup)
{
    MOS_ASSERT_DESC(pNet->pRecvGroupSlots == nullptr, "group slots made twice");
    pNet->numOfRecvGroups = numOfRecvGroup;
    pNet->pRecvGroupSlots = static_cast<PNetRecvGroupSlot>(MOS_MEM_CALLOC(sizeof(NetRecvGroupSlot) * numOfRecvGroup));
    MOS_ASSERT_DESC(numOfRecvGroup == 0 || pNet->pRecvGroupSlots != nullptr, "group slots");
}

// Skips ids that were never taken. The count is reset along with the array so that a later lookup
// returns nullptr.
void net_DestroyRecvGroups(PNet pNet)
{
    for (UINT32 grpId = 0; grpId < pNet->numOfRecvGroups; grpId++) {
        PNetRecvGroup pGroup = pNet->pRecvGroupSlots[grpId].pGroup;
        if (pGroup != nullptr) {
            netRecvGroup_Destroy(pGroup);
            mos_MemFree(pGroup);
        }
    }
    mos_MemFree(pNet->pRecvGroupSlots);
    pNet->pRecvGroupSlots = nullptr;
    pNet->numOfRecvGroups = 0;
}

PNetRecvGroupSlot net_GetRecvGroupSlot(PNet pNet, UINT32 grpId)
{
    return grpId < pNet->numOfRecvGroups ? &pNet->pRecvGroupSlots[grpId] : nullptr;
}

// Takes a free id, builds the group and makes it known to lookups and to the connection manager.
// That manager is initialised by net_InitPaths, as part of net_Start.
PNetRecvGroup net_AllocRecvGroup(PNet pNet, UINT32 conGrpId, PNetRecvGrpCallback pRecvCB, MosUmtClassId classId)
{
    PNetRecvGroupSlot pSlot = net_GetRecvGroupSlot(pNet, conGrpId);
    MOS_ASSERT_DESC(pSlot != nullptr, "group id beyond the instance's slots");
    MOS_ASSERT_DESC(pSlot->pGroup == nullptr, "group id taken");
    PNetRecvGroup pGroup = static_cast<PNetRecvGroup>(MOS_MEM_MALLOC(sizeof(NetRecvGroup)));
    netRecvGroup_Init(pGroup, pRecvCB, pNet, classId, conGrpId);
    // The release store follows the initialisation, and net_GetRecvGroup loads with acquire, so a
    // thread that sees the pointer also sees a fully built group.
    __atomic_store_n(&pSlot->pGroup, pGroup, __ATOMIC_RELEASE);
    net_AddRecvGroup(pNet, &pGroup->target);
    return pGroup;
}

// Returns nullptr both for an id beyond the slots and for one whose group has not been allocated.
PNetRecvGroup net_GetRecvGroup(PNet pNet, UINT32 grpId)
{
    PNetRecvGroupSlot pSlot = net_GetRecvGroupSlot(pNet, grpId);
    return pSlot == nullptr ? nullptr : __atomic_load_n(&pSlot->pGroup, __ATOMIC_ACQUIRE);
}

// Looks for an exact entry and ignores whether the list is in force; net_IsPeerAllowed makes that
// decision.
BOOL net_IsAddressInWhiteList(PNet pNet, const PackedNetAddress *pAddr)
{
    return mosHash_ContainsKey(&pNet->whitelistHash, reinterpret_cast<UINT64>(pAddr));
}

// While the list is off everyone is admitted, and the local host is admitted even when it is on.
// Otherwise the peer needs an entry, either in the form it arrived in or, for a mapped address, in
// its plain IPv4 form.
BOOL net_IsPeerAllowed(PNet pNet, const NetAddress *pPeer)
{
    if (!__atomic_load_n(&pNet->whitelistEnabled, __ATOMIC_ACQUIRE) || netAddress_IsLocalHost(pPeer)) {
        return TRUE;
    }
    PackedNetAddress packed;
    netAddress_GetPacked(pPeer, &packed);
    if (net_IsAddressInWhiteList(pNet, &packed)) {
        return TRUE;
    }
    // An IPv4 peer of a dual-stack listener appears mapped into IPv6; it is
    // the same peer as its IPv4 entry.
    return netAddress_IsIPv4MappedIpv6Addr(pPeer) &&
           packedNetAddress_BuildFromIpv4(&packed, *netAddress_GetInnerIPv4MappedAddr(pPeer)) == MOS_RC__SUCCESS &&
           net_IsAddressInWhiteList(pNet, &packed);
}

namespace {
// A white-list entry owns its copy of the address, which is its key.
struct NetWhitelistRecord {
    // The table's key is a pointer to addr inside this same allocation, so an entry must not be
    // moved or freed while it is linked.
    MosHash_Record record;
    PackedNetAddress addr;
};
} // namespace

// The first entry also puts the list into force: from then on remote peers without an entry are
// refused.
Mos_RC net_AddAddressToWhiteList(PNet pNet, const PackedNetAddress *pAddr)
{
    mosFastlock_Acquire(&pNet->netFastlock);
    // Looked up under the lock that also covers the insertion, so two callers adding the same
    // address cannot both succeed.
    if (net_IsAddressInWhiteList(pNet, pAddr)) {
        mosFastlock_Release(&pNet->netFastlock);
        return MOS_RC__ALREADY_EXISTS;
    }
    NetWhitelistRecord *pRec = static_cast<NetWhitelistRecord *>(MOS_MEM_CALLOC(sizeof(NetWhitelistRecord)));
    pRec->addr = *pAddr;
    mosHash_Add(&pNet->whitelistHash, &pRec->record, reinterpret_cast<UINT64>(&pRec->addr),
                reinterpret_cast<UINT64>(pRec));
    // Set after the entry is linked, so the list is not switched on while it is still empty.
    pNet->whitelistEnabled = TRUE;
    mosFastlock_Release(&pNet->netFastlock);
    return MOS_RC__SUCCESS;
}

// Removing the last entry switches the list off, which admits every peer again rather than none.
Mos_RC net_RmvAddressFromWhiteList(PNet pNet, const PackedNetAddress *pAddr)
{
    mosFastlock_Acquire(&pNet->netFastlock);
    void *pData = nullptr;
    // Lookup and unlinking are one step. pData receives the pointer given to mosHash_Add, the
    // entry itself, so freeing it also frees the embedded record and key; pRecord serves only as a
    // found marker.
    MosHash_Record *pRecord = mosHash_GetRecordByKey2(&pNet->whitelistHash, reinterpret_cast<UINT64>(pAddr),
                                                      MOS_HASH_FLAGS__DELETE_RECORD, &pData);
    if (pRecord == nullptr) {
        mosFastlock_Release(&pNet->netFastlock);
        return MOS_RC__NOT_FOUND;
    }
    mos_MemFree(pData);
    if (mosHash_GetRecNum(&pNet->whitelistHash) == 0) {
        pNet->whitelistEnabled = FALSE;
    }
    mosFastlock_Release(&pNet->netFastlock);
    return MOS_RC__SUCCESS;
}

// Sets the paused flag and reports real changes: pausing twice in a row calls the hook and counts
// once.
void net_SetBlockState(PNet pNet, BOOL bPaused)
{
    mosFastlock_Acquire(&pNet->netFastlock);
    BOOL bChanged = pNet->bPaused != bPaused;
    pNet->bPaused = bPaused;
    mosFastlock_Release(&pNet->netFastlock);
    // Done after the lock is released, so the hook may call net_IsPaused, which takes the same
    // lock. The hook receives only its own argument and has to ask for the new state.
    if (bChanged) {
        if (pNet->netCB.pOnNetPausedToggleFunc != nullptr) {
            pNet->netCB.pOnNetPausedToggleFunc(pNet->netCB.pOnNetPausedToggleArg);
        }
        mosDiagCounters_Count(MOS_DIAG_COUNTER__NET_PAUSED_TOGGLE);
    }
    // Runs on each call that clears the flag, even if it was clear already. Before net_Start there
    // is no initialised path manager to unblock.
    if (!bPaused && pNet->bStarted) {
        netPathMgr_Unblock(&pNet->pathMgr);
    }
}

// Stops or resumes listening and freezes or thaws the paths. It does not touch bPaused, so
// net_IsPaused reports only what net_SetBlockState set.
void net_Pause(PNet pNet, BOOL bPause, BOOL bWithLocks)
{
    if (pNet->listenPort != 0) {
        if (bPause) {
            netListen_Stop(&pNet->listen);
        } else {
            (void)netListen_Start(&pNet->listen, pNet->listenPort); // a failure is written as an error
        }
    }
    netPathMgr_Freeze(&pNet->pathMgr, bPause, bWithLocks);
}

BOOL net_IsPaused(PNet pNet)
{
    mosFastlock_Acquire(&pNet->netFastlock);
    BOOL bPaused = pNet->bPaused;
    mosFastlock_Release(&pNet->netFastlock);
    return bPaused;
}

// ---- paths and connections ---------------------------------------------------


// How long a server connection without paths stays before it is freed when
// the settings name no other bound.
static constexpr UINT64 NET__DEF_ORPHAN_CON_GRACE_MILLI = 60000;

// Sets up both managers and the accept handler without starting anything. The identity and
// callbacks passed in replace those from net_Init.
void net_InitPaths(PNet pNet, NetOwnerType ownerType, ConId myConId, const NetCallback *pCallback)
{
    netPathMgr_Init(&pNet->pathMgr, pNet, &pNet->confParam);
    // The per-address bound on connections without paths: 0 selects the default, and a value above
    // the connection manager's capacity is cut to it while still 64 bits wide, so the cast loses
    // nothing.
    const UINT64 maxPathless = pNet->confParam.maxPathlessConsPerAddr;
    netConManager_Init(&pNet->conManager,
                       pNet->confParam.orphanConGraceMs != 0 ? pNet->confParam.orphanConGraceMs
                                                             : NET__DEF_ORPHAN_CON_GRACE_MILLI,
                       maxPathless == 0                               ? NET_CON_MNGR__DEF_MAX_PATHLESS_PER_ADDR
                       : maxPathless > NET_CON_MNGR__MAX_NUM_OF_CON ? NET_CON_MNGR__MAX_NUM_OF_CON
                                                                      : (UINT32)maxPathless);
    pNet->myConId = myConId;
    pNet->ownerType = ownerType;
    pNet->netCB = *pCallback;
    netListen_SetNewSocketHandler(&pNet->listen, netPath_NewSocketAccepted, pNet);
}

void net_StartPaths(PNet pNet)
{
    netPathMgr_Start(&pNet->pathMgr, &pNet->poll.sched);
}

// Waits for the paths, and does not itself ask them to close, before it frees the managers they
// use.
void net_DestroyPaths(PNet pNet)
{
    // A path leaves the manager's list before its last task ends and lets
    // go of it (and of its connection): the connections may go only once
    // every path record has.
    for (UINT32 i = 0; __atomic_load_n(&pNet->numOfLivePaths, __ATOMIC_ACQUIRE) != 0; i++) {
        // Each round sleeps one millisecond, so the bound is about NET__PATHS_END_WAIT_MILLIS in
        // time; running past it asserts.
        MOS_ASSERT_DESC(i < NET__PATHS_END_WAIT_MILLIS, "paths still alive when the instance stops");
        mos_NanoSleep(1000ULL * 1000);
    }
    netPathMgr_Destroy(&pNet->pathMgr);
    // With the paths gone, connections are reaped until a pass reports none, leaving the manager
    // empty before it is destroyed.
    while (netConManager_ReapOrphans(&pNet->conManager, TRUE) > 0) {
    }
    netConManager_Destroy(&pNet->conManager);
}

// A limit the group already carries is kept; only 0 is filled in from the settings.
void net_AddRecvGroup(PNet pNet, PNetRcvTarget pGrp)
{
    if (pGrp->maxDataLen == 0) {
        const UINT64 bound = pNet->confParam.rcvGroupMaxDataLen;
        // 0 in the settings means the default, and anything beyond 32 bits is capped. A setting of
        // 0x100000000 becomes 0xFFFFFFFF, where a bare cast would give 0.
        pGrp->maxDataLen = bound == 0 ? NET_RCV_TARGET__DEF_MAX_DATA_LEN : bound > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)bound;
    }
    netConManager_AddRecvGroup(&pNet->conManager, pGrp, pGrp->grpId);
}

PNetConManger net_GetConManager(PNet pNet)
{
    return &pNet->conManager;
}

PNetPathMgr net_GetPathMgr(PNet pNet)
{
    return &pNet->pathMgr;
}

const NetConfParam *net_GetConf(PNet pNet)
{
    return &pNet->confParam;
}

// The result has eight bits and comes round again after 256 changes, so compare it for difference,
// not for order.
UINT8 net_GetConfGeneration(PNet pNet)
{
    return __atomic_load_n(&pNet->confGeneration, __ATOMIC_RELAXED);
}

const NetIdentifier *net_GetMyNetIdentifier(PNet pNet)
{
    return &pNet->myNetIdentifier;
}

// A stored 0 means no version of its own, and the process-wide one is used; net_SetMyVersion with
// 0 returns to that.
MosNumericVersion net_GetMyVersion(PNet pNet)
{
    const MosNumericVersion version = __atomic_load_n(&pNet->myVersion, __ATOMIC_RELAXED);
    return version != 0 ? version : mosNumericVersion_G;
}

void net_SetMyVersion(PNet pNet, MosNumericVersion version)
{
    __atomic_store_n(&pNet->myVersion, version, __ATOMIC_RELAXED);
}

ConId net_GetMyConId(PNet pNet)
{
    return pNet->myConId;
}

NetOwnerType net_GetOwnerType(PNet pNet)
{
    return pNet->ownerType;
}

void net_NotifyAllocFailure(PNet pNet)
{
    if (pNet->netCB.pOnRcvBufferAllocFailureFunc != nullptr) {
        pNet->netCB.pOnRcvBufferAllocFailureFunc(pNet->netCB.pOnRcvBufferAllocFailureArg);
    }
}

// Asks the owner whether to accept the peer before any connection is looked up or made. The hook
// also supplies the connection's callbacks and its privileged-send flag. Without a hook the answer
// is a refusal, so an instance that should accept connections must set one.
HNetCon net_AssignPathWithServerCon(PNet pNet, ConId conId, NetOwnerType ownerType, PNetPath pPath)
{
    PNetConCallback pCallback = nullptr;
    BOOL bPrivilegedSend = FALSE;
    const Mos_RC rc = pNet->netCB.pNewConnectionFunc != nullptr
                          ? pNet->netCB.pNewConnectionFunc(pNet->netCB.pObjNet, conId, ownerType,
                                                           &pCallback, &bPrivilegedSend)
                          : MOS_RC__ERROR;
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_NET, MOS_FREQ_LOW, "Rejected new connection ID %lx owner 0x%x (%s)", conId,
                  (UINT32)ownerType, MOS_RC__GET_STR(rc));
        return NET_CON__INVALID_HCON;
    }
    return netConManager_AssignPathWithServerCon(&pNet->conManager, pNet, conId, ownerType, pCallback, pPath,
                                                 bPrivilegedSend);
}

// ---- process-wide set-up and single instances -------------------------------------

void net_GlobalInit(void)
{
    netProbo_Register();
}

// Allocates the instance and runs net_Init on it, but starts nothing, so options such as the poll
// thread's priority can still be set before net_SingleStart.
PNet net_SingleCreate(PNetCallback pCallback, MosUmt_Sched *pUmtSched, UINT32 maxNumReceiveGroups,
                      ConId myConIdPrimary, NetOwnerType ownerType, PNetConfParam pConfParam)
{
    PNet pNet = static_cast<PNet>(MOS_MEM_CALLOC(sizeof(Net)));
    MOS_ASSERT_DESC(pNet != nullptr, "messaging instance");
    net_Init(pNet, pUmtSched, pCallback, maxNumReceiveGroups, myConIdPrimary, ownerType, pConfParam);
    return pNet;
}

void net_SingleStart(PNet pNet, Port listenPort)
{
    net_Start(pNet, listenPort);
}

void net_SetPollThrdPrioHigh(PNet pNet)
{
    pNet->bHighPrioPollThrd = TRUE;
}

// ---- keep-alive, workers and security settings --------------------------------------

void net_SetKaSndFrequency(PNet pNet, UINT64 freq)
{
    // The keep-alive iteration reads the thresholds under this lock.
    MosFastlockGuard guard(&pNet->pathMgr.lock);
    netPathMgr_SetKaSndFrequency(&pNet->pathMgr.thresh, freq);
}

void net_SetKaRcvIdleThreshInMIlli(PNet pNet, UINT64 ms)
{
    // The keep-alive iteration reads the thresholds under this lock.
    MosFastlockGuard guard(&pNet->pathMgr.lock);
    netPathMgr_SetKaRcvIdleThreshInMIlli(&pNet->pathMgr.thresh, ms);
}

void net_SetKaSndIdleThreshInMIlli(PNet pNet, UINT64 ms)
{
    // The keep-alive iteration reads the thresholds under this lock.
    MosFastlockGuard guard(&pNet->pathMgr.lock);
    netPathMgr_SetKaSndIdleThreshInMIlli(&pNet->pathMgr.thresh, ms);
}

// Both values change under one hold of the lock, so a keep-alive iteration cannot combine a new
// threshold with an old frequency.
void net_SetKaRcvParams(PNet pNet, UINT64 ms, UINT64 sndFreq)
{
    // The keep-alive iteration reads the thresholds under this lock.
    MosFastlockGuard guard(&pNet->pathMgr.lock);
    netPathMgr_SetKaRcvParams(&pNet->pathMgr.thresh, ms, sndFreq);
}

Mos_RC net_ReSetNumOfNetWorkers(PNet pNet, UINT32 numOfWorkers)
{
    return netWorkGroup_Resize(&pNet->wrkGrp, numOfWorkers);
}

UINT32 net_GetNumOfNetWorkers(PNet pNet)
{
    return netWorkGroup_GetNumOfWorkers(&pNet->wrkGrp);
}

BOOL net_IsNumberOfWorkersBeingConfigured(PNet pNet)
{
    return netWorkGroup_IsNumberOfWorkersBeingConfigured(&pNet->wrkGrp);
}

// Points at the live settings, not a copy, so a later net_SetSecConf shows through a pointer
// obtained here.
PNetSecConf net_GetSecConf(PNet pNet)
{
    return &pNet->confParam.securityParams;
}

void net_SetSecConf(PNet pNet, const NetSecConf *pConf)
{
    pNet->confParam.securityParams = *pConf;
}
