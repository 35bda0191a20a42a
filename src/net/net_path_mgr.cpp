/*
 * Keeps watch over registered paths: a timer task walks the list under the manager lock and, from
 * the byte totals of each socket, decides whether to send a keep-alive, close the socket or do
 * nothing. Thresholds are held as counts of these iterations, not as milliseconds. A path enters
 * through registration and leaves through a task step that waits until no keep-alive send or
 * buffer wait still uses it; both hold a path reference for the list. The same lock and conditions
 * serve receive tasks waiting for buffers and tasks waiting out a freeze. Events are gathered
 * under the lock and reported after its release.
 */
#include "net/net_path_mgr.h"

#include <cstring>

#include "mit/mos_mit_timer.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "net/net_path.h"
#include "net/net_probo.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Saturates instead of truncating: 70000 iterations become 65535, where a plain cast would give
// 4464 and a far shorter timeout.
static UINT16 netPathMgr_ClampIterations(UINT64 iterations)
{
    return iterations > 0xFFFF ? 0xFFFF : (UINT16)iterations;
}

// Sets after how many iterations without sent bytes a path is closed. Zero turns the check off,
// because netPath_KaDecide skips a threshold of 0.
void netPathMgr_SetKaSndIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms)
{
    if (ms == 0) {
        pThresh->kaSndIdleThresh = 0;
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "KA Send-Idle mechanism has been disabled");
        return;
    }
    pThresh->kaSndIdleThresh = netPathMgr_ClampIterations(NET_PATH_KA_IDLE_THRESH_FROM_MILLI(ms));
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "Updated to %u Ms",
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaSndIdleThresh));
}

// Sets the receive limit and the keep-alive interval together, since the interval is a fraction of
// the limit. sndFreq is the number of keep-alives per receive-idle period, not a time. With ms 0
// both mechanisms go off; with sndFreq 0 only the sending does.
void netPathMgr_SetKaRcvParams(NetPathMgr_KaThresh *pThresh, UINT64 ms, UINT64 sndFreq)
{
    if (ms == 0) {
        pThresh->kaRcvIdleThresh = 0;
        pThresh->kaSndFreq = 0;
        MOS_WARNING(MOS_COMP_NET_PATH_MNGR, "KA Receive-idle and send mechanisms has been disabled");
        return;
    }
    pThresh->kaRcvIdleThresh = netPathMgr_ClampIterations(NET_PATH_KA_IDLE_THRESH_FROM_MILLI(ms));
    if (sndFreq == 0) {
        pThresh->kaSndFreq = 0;
        MOS_WARNING(MOS_COMP_NET_PATH_MNGR, "KA send mechanisms has been disabled");
    } else {
        // A limit of 100 iterations and sndFreq 4 give a keep-alive every 25 idle iterations. With
        // sndFreq 200 the division yields 0, which would read as disabled, so the interval is
        // raised to 1.
        const UINT64 every = pThresh->kaRcvIdleThresh / sndFreq;
        pThresh->kaSndFreq = netPathMgr_ClampIterations(every > 1 ? every : 1);
    }
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "Will send every %u Ms, idle after %u Ms",
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaSndFreq),
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaRcvIdleThresh));
}

// Also puts the receive limit back to its default. To choose both values, call
// netPathMgr_SetKaRcvParams; calling the two single setters in turn keeps only the last one's
// choice.
void netPathMgr_SetKaSndFrequency(NetPathMgr_KaThresh *pThresh, UINT64 freq)
{
    netPathMgr_SetKaRcvParams(pThresh, NET_PATH__DEFAULT_KA_RCV_IDLE_THRESH_MIILI, freq);
}

// Also puts the send frequency back to its default, for the interval has to be derived anew from
// the new limit.
void netPathMgr_SetKaRcvIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms)
{
    netPathMgr_SetKaRcvParams(pThresh, ms, NET_PATH__DEFAULT_KA_SND_FREQ);
}

// A configured 0 means the default here, not disabled; only a direct call of the setters with 0
// switches a mechanism off.
void netPathMgr_KaThreshInit(NetPathMgr_KaThresh *pThresh, const NetConfParam *pConf)
{
    *pThresh = {};
    netPathMgr_SetKaSndIdleThreshInMIlli(pThresh, pConf->kaSndQuiteSocketTimeoutMs != 0
                                                      ? pConf->kaSndQuiteSocketTimeoutMs
                                                      : NET_PATH__DEFAULT_KA_SND_IDLE_THRESH_MILLI);
    netPathMgr_SetKaRcvParams(pThresh,
                              pConf->kaRcvcQuiteSocketTimeoutMs != 0 ? pConf->kaRcvcQuiteSocketTimeoutMs
                                                                     : NET_PATH__DEFAULT_KA_RCV_IDLE_THRESH_MIILI,
                              pConf->kaSndFrequency != 0 ? pConf->kaSndFrequency : NET_PATH__DEFAULT_KA_SND_FREQ);
}

// Compares the running byte total with the one seen at the last visit. Equal totals lengthen the
// idle streak by one; a change ends it, so a single byte moved between two visits is enough to
// count as alive.
static void netPath_KaCountIdle(NetPath_KA *pKa, UINT64 total)
{
    if (total == pKa->sockTotalBytes) {
        pKa->idleItr++;
    } else {
        pKa->idleItr = 0;
        pKa->sockTotalBytes = total;
    }
}

// Advances both idle streaks and picks at most one verdict, so it must run once per path and
// iteration: an additional call would age the path faster. The receive limit is tested first, then
// the send limit, then the keep-alive interval. It works on its arguments alone and leaves acting
// on the result to netPathMgr_VisitPath.
NetPath_KaDecision netPath_KaDecide(const NetPathMgr_KaThresh *pThresh, NetPath_KA ka[2],
                                    const NetPath_KaInput *pIn)
{
    NetPath_KaDecision d{};
    netPath_KaCountIdle(&ka[NET_PATH_KA__SND], pIn->sndTotalBytes);
    netPath_KaCountIdle(&ka[NET_PATH_KA__RCV], pIn->rcvTotalBytes);
    const UINT32 s = ka[NET_PATH_KA__SND].idleItr;
    const UINT32 r = ka[NET_PATH_KA__RCV].idleItr;
    // A connection with a CLI owner uses a fixed receive limit in place of the configured one; S
    // and F stay the instance's.
    const UINT32 R = pIn->bCliOwner ? NET_PATH_KA_IDLE_THRESH_FROM_MILLI(NET_CLI_DEFUALT_RECV_IDLE_THRESH_MS)
                                    : pThresh->kaRcvIdleThresh;
    const UINT32 S = pThresh->kaSndIdleThresh;
    const UINT32 F = pThresh->kaSndFreq;

    // A streak this long means the path is still being visited well after its limit should have
    // brought it down. The flag is independent of the verdict chosen below.
    if ((S != 0 && s >= S * NET_PATH_KA_ASSERT_FACTOR) || (R != 0 && r >= R * NET_PATH_KA_ASSERT_FACTOR)) {
        d.bDeadlocked = TRUE;
    }
    if (R != 0 && r >= R) {
        // In grace the limit is stretched by the grace factor, and control falls through to the
        // send checks, so keep-alives can still go out. With R 10 and a factor of 3, r 10 starts
        // the grace and r 11 to 29 pass without a close.
        if (pIn->bGrace && r < R * NET_PATH_KA_GRACE_FACTOR) {
            d.bGraceStarted = r == R;
        } else {
            // Equality rather than >= makes the close fire at the crossing points only, not on
            // each later visit while the socket is going down. Past the limit the early return
            // also suppresses further keep-alives.
            if (r == R || r == R * NET_PATH_KA_GRACE_FACTOR) {
                d.verdict = NET_PATH_KA_VERDICT__CLOSE_RCV;
                d.oscType = NET_OSC_TYPE__RCV_KA_DISCONNECT;
            }
            return d;
        }
    }
    // Fires once per streak, as s grows by one per visit.
    if (S != 0 && s == S) {
        d.verdict = NET_PATH_KA_VERDICT__CLOSE_SND;
        d.oscType = NET_OSC_TYPE__SND_KA_DISCONNECT;
        return d;
    }
    // With F 25 a keep-alive is due at s 25, 50, 75 and so on; s > 0 keeps a path that has just
    // sent from matching 0 % F. With sends in flight none is added, and a stuck send is left to
    // the S limit.
    if (F != 0 && s > 0 && s % F == 0 && pIn->inflightSends == 0) {
        d.verdict = NET_PATH_KA_VERDICT__SEND_KA;
    }
    return d;
}

// ---- the manager ------------------------------------------------------------

static PNetPath netPathMgr_PathOfNode(NetPath_Node *pNode)
{
    return MOS_START_OF_STRUCT(pNode, NetPath, regMgr.node);
}

// The memset leaves the freeze, stop and started flags clear and the counters at 0. No task runs
// until netPathMgr_Start, so nothing here needs the lock.
void netPathMgr_Init(PNetPathMgr pMgr, PNet pNet, const NetConfParam *pConf)
{
    memset(static_cast<void *>(pMgr), 0, sizeof(*pMgr));
    mosFastlock_Create(&pMgr->lock, 62);
    mosMitCond_Init(&pMgr->waitForMem);
    mosMitCond_Init(&pMgr->unfreezeCond);
    MOS_DLIST__RESET_LIST(&pMgr->regPaths);
    pMgr->pNet = pNet;
    pMgr->kaMaxBlocks = NET_PATH_MGR__KA_MITS_NUM_BLOCKS;
    pMgr->pNullBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(NET_PATH_MGR__NULL_BUF_SIZE));
    netPathMgr_KaThreshInit(&pMgr->thresh, pConf);
    mosObjType_RegObj(&netProbo_GetTypes()->pathMgrObjType, &pMgr->proboObj, "net_path_mgr");
    pMgr->handshakeThreshItr = NET_PATH_KA_IDLE_THRESH_FROM_MILLI(
        pConf->handshakeTimeoutMs != 0 ? pConf->handshakeTimeoutMs : NET_PATH_MGR__DEF_HANDSHAKE_MILLI);
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW,
              "Path MGR %p starting. KA-RCV-idle %d Ms. KA-SEND-idle %d Ms KA-SEND-freq %d Ms", (void *)pMgr,
              (int)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pMgr->thresh.kaRcvIdleThresh),
              (int)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pMgr->thresh.kaSndIdleThresh),
              (int)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pMgr->thresh.kaSndFreq));
}

// The manager's periodic task: one iteration per tick of the 100 ms timer queue, until
// netPathMgr_Stop raises bStopKa.
static MOS_MIT__DEFINE_CALLBACK(netPathMgr_KA_CK)
{
    MOS_MIT__VARS;
    PNetPathMgr pMgr = static_cast<PNetPathMgr>(netMit_AreaOf(pMit)->pSample);
    MOS_MIT__BEGIN;
    for (;;) {
        MOS_MIT_TIMER__WAIT_BY_Q(MOS_TIMER_QUEUE_ID__100MILLI);
        // Locals do not survive a wait of the task, so the manager is fetched from the area again
        // after each one.
        pMgr = static_cast<PNetPathMgr>(netMit_AreaOf(pMit)->pSample);
        if (pMgr->bStopKa) {
            break;
        }
        netPathMgr_Iterate(pMgr);
    }
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

void netPathMgr_Start(PNetPathMgr pMgr, PMosMit_Scheduler pSched)
{
    netMit_InitEx(&pMgr->kaMit, pSched, pMgr->pNet, nullptr, FALSE, TRUE);
    // The keep-alive task is the manager's own: its area names the manager.
    pMgr->kaMit.mitArea.pSample = pMgr;
    pMgr->bStarted = TRUE;
    mosMit_Start(&pMgr->kaMit.mit, netPathMgr_KA_CK);
}

// Blocks the calling thread until the task has seen the flag, which happens at its next timer
// tick. Without a preceding start, or when called again, it does nothing; netPathMgr_Destroy
// relies on that.
void netPathMgr_Stop(PNetPathMgr pMgr)
{
    if (!pMgr->bStarted) {
        return;
    }
    __atomic_store_n(&pMgr->bStopKa, TRUE, __ATOMIC_RELEASE);
    mosMit_JoinSync(&pMgr->kaMit.mit);
    pMgr->bStarted = FALSE;
}

// The task is stopped first because it walks the list and takes the lock destroyed below. Paths
// must have been unregistered before this call.
void netPathMgr_Destroy(PNetPathMgr pMgr)
{
    netPathMgr_Stop(pMgr);
    MOS_ASSERT(MOS_DLIST__GET_COUNT(&pMgr->regPaths) == 0);
    mosObjType_UnregObj(&netProbo_GetTypes()->pathMgrObjType, &pMgr->proboObj);
    mos_MemFree(pMgr->pNullBuf);
    mosMitCond_Destroy(&pMgr->unfreezeCond);
    mosMitCond_Destroy(&pMgr->waitForMem);
    mosFastlock_Destroy(&pMgr->lock);
}

// ---- keep-alive send tasks -----------------------------------------------------

typedef struct _NetPathMgr_KaUnit {
    NetMit mit; // first: the unit is the task
    NetSmallIov iov;
    PNetPathMgr pMgr;
} NetPathMgr_KaUnit;

// Ends a keep-alive send: frees the unit, gives its place in the quota back and lets a waiting
// unregistration go on.
static void netPathMgr_KaMitDtor(PMosMit pMit)
{
    NetPathMgr_KaUnit *pUnit = reinterpret_cast<NetPathMgr_KaUnit *>(netMit_FromMit(pMit));
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    // Path and manager are copied out first, because the area and the unit holding them are freed
    // before the lock is taken.
    PNetPath pPath = pArea->pPath;
    PNetPathMgr pMgr = pUnit->pMgr;
    MOS_ASSERT(pPath != nullptr);
    pArea->pPath = nullptr;
    netIov_Destroy(&pUnit->iov);
    mos_MemFree(pUnit);
    mosFastlock_Acquire(&pMgr->lock);
    MOS_ASSERT(pPath->regMgr.bSendingKA);
    pPath->regMgr.bSendingKA = FALSE;
    pMgr->kaThreadsNum--;
    // netPathMgr_UnRegPath_CK sleeps on this condition while bSendingKA is set. The flag is
    // cleared under the same lock, so the wakeup cannot fall between its test and its sleep.
    if (pPath->regMgr.bWantOut) {
        mosMitCond_Broadcast(&pPath->regMgr.cond, MOS_RC__SUCCESS);
    }
    mosFastlock_Release(&pMgr->lock);
    // Dropped last and outside the lock: until here this reference keeps the path valid even if
    // the unregistration has already finished, and the drop may be the one that disposes of the
    // path.
    netPath_DecreaseRefCount(pPath);
}

// Manager lock held: starts a keep-alive send task for the path.
static void netPathMgr_PathNeedsKA(PNetPathMgr pMgr, PNetPath pPath)
{
    MOS_ASSERT(!pPath->regMgr.bSendingKA);
    // The blocks are only a quota on running tasks, as each unit is allocated singly. A full quota
    // grows by one extension step until it reaches its maximum; after that the request is counted
    // as failed and dropped. An idle path asks again at its next multiple of the send interval.
    if (pMgr->kaThreadsNum >= pMgr->kaMaxBlocks * NET_PATH_MGR__KA_MITS_NUM_PER_BLOCK) {
        const UINT32 maxBlocks = NET_PATH_MGR__KA_MITS_NUM_BLOCKS * NET_PATH_MGR__KA_MITS_MAX_EXTEND_FACTOR;
        if (pMgr->kaMaxBlocks < maxBlocks) {
            pMgr->kaMaxBlocks += NET_PATH_MGR__KA_MITS_EXTEND_NUM_BLOCKS;
            MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "KA pool extended to %d blocks (Mgr %p)",
                      (int)pMgr->kaMaxBlocks, (void *)pMgr);
            mosDiagCounters_Count(MOS_DIAG_COUNTER__NET_KA_POOL_EXTENDED);
        } else {
            MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "KA pool reached its maximal size (Mgr %p)", (void *)pMgr);
            pMgr->kaAllocFailed++;
            mosDiagCounters_Count(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_KA);
            return;
        }
    }
    NetPathMgr_KaUnit *pUnit = static_cast<NetPathMgr_KaUnit *>(
        mos_MemCalloc(sizeof(NetPathMgr_KaUnit), MOS_MAX_MALLOC_SIZE, __func__, TRUE));
    if (pUnit == nullptr) {
        pMgr->kaAllocFailed++;
        mosDiagCounters_Count(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_KA);
        return;
    }
    pMgr->kaSent++;
    pMgr->kaThreadsNum++;
    pUnit->pMgr = pMgr;
    netIov_Reset(&pUnit->iov);
    netMit_InitEx(&pUnit->mit, net_GetWorkGroupSched(pMgr->pNet), pMgr->pNet, netPathMgr_KaMitDtor, TRUE, FALSE);
    // Flag, area and reference are set before the start, since the new task uses the path and its
    // destructor undoes all of them.
    pPath->regMgr.bSendingKA = TRUE;
    Net_MitArea *pArea = &pUnit->mit.mitArea;
    pArea->pPath = pPath;
    pArea->pIov = &pUnit->iov;
    pArea->sockArea.pSock = &pPath->sock;
    netPath_IncreaseRefCount(pPath);
    mosMit_Start(&pUnit->mit.mit, netPath_SendKA_CK);
}

// ---- registration --------------------------------------------------------------

void netPathMgr_RegPath(PNetPathMgr pMgr, PNetPath pPath, BOOL bSendKaInstantly, BOOL bHandshakePending)
{
    NetPathMgr_Reg *pReg = &pPath->regMgr;
    MOS_ASSERT(!pReg->bRegistered);
    memset(static_cast<void *>(pReg), 0, sizeof(*pReg));
    mosMitCond_Init(&pReg->cond);
    pReg->bHandshakePending = bHandshakePending;
    memset(pPath->ka, 0, sizeof(pPath->ka));
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_MED, "Registering path %p ", (void *)pPath);
    // The list's reference, dropped at the end of netPathMgr_UnRegPath_CK.
    netPath_IncreaseRefCount(pPath);
    MosFastlockGuard guard(&pMgr->lock);
    pReg->bRegistered = TRUE;
    MOS_DLIST__ADD_NODE_AT_TAIL(&pMgr->regPaths, &pReg->node);
    if (bSendKaInstantly) {
        netPathMgr_PathNeedsKA(pMgr, pPath);
    }
}

// Moves the path from the handshake limit to the keep-alive rules. The idle streaks restart at 0,
// and a keep-alive goes out at once unless one is already being sent.
void netPathMgr_HandshakeDone(PNetPathMgr pMgr, PNetPath pPath)
{
    MosFastlockGuard guard(&pMgr->lock);
    pPath->regMgr.bHandshakePending = FALSE;
    memset(pPath->ka, 0, sizeof(pPath->ka));
    if (!pPath->regMgr.bSendingKA) {
        netPathMgr_PathNeedsKA(pMgr, pPath);
    }
}

// Takes the task's path off the list, waiting first for whoever still uses its registration
// record.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_UnRegPath_CK)
{
    MOS_MIT__VARS;
    PNetPath pPath = netMit_AreaOf(pMit)->pPath;
    PNetPathMgr pMgr = net_GetPathMgr(pPath->pNet);
    MOS_MIT__BEGIN;
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_MED, "Un-Registering start - path %p", (void *)pPath);
    mosFastlock_Acquire(&pMgr->lock);
    MOS_ASSERT(pPath->regMgr.bRegistered && !pPath->regMgr.bWaitForMem);
    // From here iterations skip the path and a buffer wait gives up when it next wakes. Setting
    // the flag does not itself wake that wait.
    pPath->regMgr.bWantOut = TRUE;
    // The condition wait returns with the lock held, so the flags are tested again and the node is
    // removed in one locked stretch. Path and manager are reloaded as the locals were lost in the
    // wait.
    while (pPath->regMgr.bSendingKA || pPath->regMgr.bWaitForMem || pPath->regMgr.bBusy) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pPath->regMgr.cond, &pMgr->lock, 0);
        pPath = netMit_AreaOf(pMit)->pPath;
        pMgr = net_GetPathMgr(pPath->pNet);
    }
    MOS_DLIST__REMOVE_NODE(&pMgr->regPaths, &pPath->regMgr.node);
    pPath->regMgr.bRegistered = FALSE;
    pPath->regMgr.bWantOut = FALSE;
    mosFastlock_Release(&pMgr->lock);
    mosMitCond_Destroy(&pPath->regMgr.cond);
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_MED, "Un-Registering done path %p", (void *)pPath);
    // May be the last reference, so the path must not be touched after this.
    netPath_DecreaseRefCount(pPath);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Holds the calling task back while the manager is frozen. The flag is tested again after each
// wakeup, so a new freeze set in the meantime keeps the task waiting.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_WaitIfFrozen_CK)
{
    MOS_MIT__VARS;
    PNetPathMgr pMgr = net_GetPathMgr(netMit_AreaOf(pMit)->pNet);
    MOS_MIT__BEGIN;
    mosFastlock_Acquire(&pMgr->lock);
    while (pMgr->bFreeze) {
        MOS_MIT__CALL_INTF(mosMitCond_WaitIntf, &pMgr->unfreezeCond, &pMgr->lock, 0);
        pMgr = net_GetPathMgr(netMit_AreaOf(pMit)->pNet);
    }
    mosFastlock_Release(&pMgr->lock);
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

// Lifting a freeze needs the lock, because the waiters are woken under it; hence the assertion
// that a call without locks can only freeze.
void netPathMgr_Freeze(PNetPathMgr pMgr, BOOL bShouldFreeze, BOOL bWithLocks)
{
    MOS_ASSERT(bWithLocks || bShouldFreeze);
    if (!bWithLocks) {
        netPathMgr_FreezeUnlock(pMgr);
        return;
    }
    MosFastlockGuard guard(&pMgr->lock);
    pMgr->bFreeze = bShouldFreeze;
    if (!bShouldFreeze) {
        mosMitCond_Broadcast(&pMgr->unfreezeCond, MOS_RC__SUCCESS);
    }
}

// Sets the freeze without taking the lock, for callers that cannot take it. Tasks already past
// their test are not stopped, and the sockets are failed by the next iteration.
void netPathMgr_FreezeUnlock(PNetPathMgr pMgr)
{
    __atomic_store_n(&pMgr->bFreeze, TRUE, __ATOMIC_RELAXED);
}

// ---- receive buffers ---------------------------------------------------------------

UINT8 *netPathMgr_GetNullBuf(PNetPathMgr pMgr, UINT32 *pBufSize)
{
    *pBufSize = NET_PATH_MGR__NULL_BUF_SIZE;
    return pMgr->pNullBuf;
}

// To be called when receive memory may have become available. It wakes the sleeping receivers and
// changes freeID for those that have failed an attempt but are not asleep yet.
void netPathMgr_Unblock(PNetPathMgr pMgr)
{
    MosFastlockGuard guard(&pMgr->lock);
    mosMitCond_Broadcast(&pMgr->waitForMem, MOS_RC__SUCCESS);
    __atomic_add_fetch(&pMgr->freeID, 1, __ATOMIC_RELAXED);
}

// grpID must name the group the buffer was allocated from, which is the one in the frame's header.
void netPathMgr_ReleaseBufferForRecv(PNetPath pPath, UINT32 grpID, NetSmallIov *pIov)
{
    netRcvTarget_FreeBuffer(netConManager_GetRecvGroup(net_GetConManager(pPath->pNet), grpID), pIov);
}

// Gets the payload buffer for the frame header in the task's area, retrying until the configured
// wait time is over. Success leaves a vector of exactly dataLen bytes, or an empty one for a frame
// without payload. ABORTED means that time ran out, the path is being unregistered or the wait was
// aborted.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_AllocBufferForRecv)
{
    MOS_MIT__VARS;
    Net_MitArea *pArea = netMit_AreaOf(pMit);
    PNetPath pPath = pArea->pPath;
    PNetPathMgr pMgr = net_GetPathMgr(pPath->pNet);
    const Socket_ExtendedHeader *pExt = reinterpret_cast<const Socket_ExtendedHeader *>(pArea->extHeader);
    MOS_MIT__BEGIN;
    MOS_ASSERT(!pPath->regMgr.bWaitForMem);
    netIov_Reset(pArea->pIov);
    if (pExt->header.dataLen == 0) {
        MOS_MIT__RETURN(MOS_RC__SUCCESS);
    }
    MOS_ASSERT(net_GetConf(pPath->pNet)->allocRcvBufferWaitMillis != 0);
    pPath->regMgr.allocRcvBufferEndTicks =
        mosTicks_GetCurrentTick() + mosTicks_MillisToTicks(net_GetConf(pPath->pNet)->allocRcvBufferWaitMillis);
    for (;;) {
        // Sampled before the attempt so that memory freed during it is noticed. If 7 is read, the
        // attempt fails and netPathMgr_Unblock makes it 8, the comparison under the lock differs
        // and the loop retries instead of sleeping through a wakeup that has already happened.
        pPath->allocFreeId = pMgr->freeID;
        netRcvTarget_AllocBufferForRecv(netConManager_GetRecvGroup(net_GetConManager(pPath->pNet), pExt->header.grpID),
                                        pArea->pIov, pExt->header.dataLen, pExt->header.context,
                                        socketHeader_GetType(&pExt->header), pExt);
        if (!NET_IOV__IS_EMPTY(pArea->pIov)) {
            MOS_ASSERT(netIov_lGetSize(pArea->pIov) == pExt->header.dataLen);
            MOS_MIT__RETURN(MOS_RC__SUCCESS);
        }
        mosDiagCounters_Count(MOS_DIAG_COUNTER__FAILED_TO_ALLOC_RCV_BUFFER);
        net_NotifyAllocFailure(pPath->pNet);
        // Tested after the attempt, so at least one is made even if the deadline has passed. The
        // signed difference stays right when the tick counter wraps.
        if ((INT64)(mosTicks_GetCurrentTick() - pPath->regMgr.allocRcvBufferEndTicks) >= 0) {
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
        mosFastlock_Acquire(&pMgr->lock);
        if (pPath->allocFreeId != pMgr->freeID) {
            mosFastlock_Release(&pMgr->lock);
            continue;
        }
        // Under the lock, so that the task does not start a wait which the unregistration would
        // then have to sit out.
        if (pPath->regMgr.bWantOut) {
            mosFastlock_Release(&pMgr->lock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_HIGH, "Will go to sleep now.Current ticks is %ld, Limit ticks is %ld",
                  (long)mosTicks_GetCurrentTick(), (long)pPath->regMgr.allocRcvBufferEndTicks);
        pPath->regMgr.bWaitForMem = TRUE;
        {
            const MosTicks_Cnt now = mosTicks_GetCurrentTick();
            const UINT64 leftMs = pPath->regMgr.allocRcvBufferEndTicks > now
                                      ? mosTicks_TicksToMillis(pPath->regMgr.allocRcvBufferEndTicks - now)
                                      : 0;
            // Sleeps on a timer queue chosen from the time left, then loops for another attempt.
            // When no queue fits, the 100 ms one is used, so the last wait can run past the
            // deadline.
            MosTimerQ_ID q = mosTimer_GetClosestQBelow(leftMs);
            pPath->allocWaitQ = (q == MOS_TIMER_QUEUE_ID__LAST) ? MOS_TIMER_QUEUE_ID__100MILLI : q;
        }
        MOS_MIT__CALL_INTF(mosMitCond_WaitByQIntf, &pMgr->waitForMem, &pMgr->lock, pPath->allocWaitQ);
        pArea = netMit_AreaOf(pMit);
        pPath = pArea->pPath;
        pMgr = net_GetPathMgr(pPath->pNet);
        pExt = reinterpret_cast<const Socket_ExtendedHeader *>(pArea->extHeader);
        // Cleared under the lock before the broadcast below; the unregistration waits for just
        // this flag and would go back to sleep if it still saw it set.
        pPath->regMgr.bWaitForMem = FALSE;
        if (pPath->regMgr.bWantOut) {
            mosMitCond_Broadcast(&pPath->regMgr.cond, MOS_RC__SUCCESS);
            mosFastlock_Release(&pMgr->lock);
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
        mosFastlock_Release(&pMgr->lock);
        // A timeout and a wakeup by netPathMgr_Unblock both lead to a further attempt; only an
        // abort ends the wait early.
        if (__rc == MOS_RC__ABORTED) { // netPathMgr_AbortPathAlloc
            MOS_MIT__RETURN(MOS_RC__ABORTED);
        }
    }
    MOS_MIT__FINISH;
}

// ---- the iteration -----------------------------------------------------------------

// Events found under the lock and reported after it, with a path reference each.
typedef struct _NetPathMgr_Event {
    PNetPath pPath;
    NetOscType oscType;
} NetPathMgr_Event;

// Manager lock held: one path's part of an iteration.
static void netPathMgr_VisitPath(PNetPathMgr pMgr, PNetPath pPath, NetPathMgr_Event *pEvt)
{
    NetPathMgr_Reg *pReg = &pPath->regMgr;
    pEvt->oscType = NET_OSC_TYPE__INVALID;
    // During a freeze each visited socket is failed, and no idle streak or handshake count
    // advances.
    if (pMgr->bFreeze) {
        netSocket_MarkAsError(&pPath->sock);
        return;
    }
    if (pReg->bHandshakePending) {
        // Equality closes the socket once, at the limit. The return below keeps the keep-alive
        // rules off a path that has not finished its handshake.
        if (++pReg->handshakeItr == pMgr->handshakeThreshItr) {
            MOS_WARNING(MOS_COMP_NET_PATH_MNGR, "no connect request from %s within %u Ms. Closing",
                        netAddress_ToStr(&pPath->peerAddr),
                        (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pMgr->handshakeThreshItr));
            mosDiagCounters_Count(MOS_DIAG_COUNTER__RECEIVED_ILLEGAL_HEADER);
            netSocket_MarkAsError(&pPath->sock);
        }
        return;
    }
    PNetCon pCon = netPath_GetCon(pPath);
    NetPath_KaInput in{};
    in.sndTotalBytes = pPath->sock.dirStat[NET_SOCKET_DIRECTION_VAL__SEND].totalBytes.total;
    in.rcvTotalBytes = pPath->sock.dirStat[NET_SOCKET_DIRECTION_VAL__RCV].totalBytes.total;
    in.bCliOwner = pCon != nullptr && pCon->ownerType == NET_OWNER_TYPE__CLI;
    // Grace applies where silence need not mean a dead peer: the receive task waits here for
    // memory, for a record or to be scheduled, or a CLS connection's peer has a version below
    // mosNumericVersion_G.
    in.bGrace = pReg->bWaitForMem || __atomic_load_n(&pPath->bWaitForRcvMsg, __ATOMIC_RELAXED) ||
                pPath->sock.dirStat[NET_SOCKET_DIRECTION_VAL__RCV].condWaitStatus == MOS_COND_WAIT_STATUS__WAIT_SCHED ||
                (pCon != nullptr && pCon->ownerType == NET_OWNER_TYPE__CLS && pPath->peerVersion < mosNumericVersion_G);
    in.inflightSends = __atomic_load_n(&pPath->inflightSends, __ATOMIC_RELAXED);
    const NetPath_KaDecision d = netPath_KaDecide(&pMgr->thresh, pPath->ka, &in);
    const ConId conId = pCon != nullptr ? pCon->conId : 0;
    if (d.bDeadlocked) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "DEBUG ASSERT, Reason:%s", "Socket deadlocked. Crashing.");
    }
    if (d.bGraceStarted) {
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "Grace time for receiving a KA");
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__NET_KA_GRACE_TIME, conId);
    }
    switch (d.verdict) {
    case NET_PATH_KA_VERDICT__CLOSE_RCV:
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW,
                  "didn't receive message for %d iterations from %s:%d. Marking as down",
                  (int)pPath->ka[NET_PATH_KA__RCV].idleItr, netAddress_ToStr(&pPath->peerAddr),
                  (int)netAddress_GetPort(&pPath->peerAddr));
        netSocket_MarkAsError(&pPath->sock);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__KA_CAUSED_DISCONNECT, conId);
        break;
    case NET_PATH_KA_VERDICT__CLOSE_SND:
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW,
                  "didn't manage to send message for %d iteration. Marking as down",
                  (int)pPath->ka[NET_PATH_KA__SND].idleItr);
        netSocket_MarkAsError(&pPath->sock);
        mosDiagCounters_CountExt(MOS_DIAG_COUNTER__WRITE_KA_CAUSED_DISCONNECT, conId);
        break;
    case NET_PATH_KA_VERDICT__SEND_KA:
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_HIGH, "need to send KA. KA iteration %d",
                  (int)pPath->ka[NET_PATH_KA__SND].idleItr);
        // A send task from an earlier iteration may still be running; netPathMgr_PathNeedsKA
        // asserts that there is none.
        if (!pReg->bSendingKA) {
            netPathMgr_PathNeedsKA(pMgr, pPath);
        }
        break;
    default:
        break;
    }
    // An event is reported against a connection, so without one the path is closed silently. The
    // reference keeps the path alive from the release of the lock to the report.
    if (d.oscType != NET_OSC_TYPE__INVALID && pCon != nullptr) {
        pEvt->oscType = d.oscType;
        pEvt->pPath = pPath;
        netPath_IncreaseRefCount(pPath);
    }
}

// One round over the registered paths. Reports and the reaping of orphans come after the lock is
// released, so they do not run inside it.
void netPathMgr_Iterate(PNetPathMgr pMgr)
{
    NetPathMgr_Event events[NET_PATH_MGR__MAX_CONSEQ_PATHS];
    UINT32 numEvents = 0;
    mosFastlock_Acquire(&pMgr->lock);
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_HIGH, "Path Mgr iteration. %d paths",
              (int)MOS_DLIST__GET_COUNT(&pMgr->regPaths));
    NetPath_Node *pNode;
    MOS_DLIST__SCAN_FORWARD(&pMgr->regPaths, pNode)
    {
        PNetPath pPath = netPathMgr_PathOfNode(pNode);
        if (pPath->regMgr.bWantOut) {
            continue;
        }
        // Each visit writes to the first free slot; it is kept only if the visit left an event
        // type in it, otherwise the next path overwrites it.
        netPathMgr_VisitPath(pMgr, pPath, &events[numEvents]);
        if (events[numEvents].oscType != NET_OSC_TYPE__INVALID) {
            numEvents++;
        }
        // Leaving as soon as the array is full keeps the next slot index in range. Paths further
        // down the list are not visited this round, so their idle streaks stand still for it.
        if (numEvents == MOS_ARRAY_SIZE(events)) {
            // Reported next time round: a path found dead stays closed.
            break;
        }
    }
    mosFastlock_Release(&pMgr->lock);
    for (UINT32 i = 0; i < numEvents; i++) {
        netCon_ReportOscEvent(events[i].oscType, netPath_GetCon(events[i].pPath), &events[i].pPath->peerAddr);
        netPath_DecreaseRefCount(events[i].pPath);
    }
    netConManager_ReapOrphans(net_GetConManager(pMgr->pNet), FALSE);
}

// Fills the debug record under the lock, so its numbers belong to one moment. kaMaxThreads is the
// present quota, which grows as the pool is extended.
void netPathMgr_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    PNetPathMgr pMgr = MOS_START_OF_STRUCT(pObj, NetPathMgr, proboObj);
    NetPathMgr_Query *pQuery = static_cast<NetPathMgr_Query *>(pData);
    MosFastlockGuard guard(&pMgr->lock);
    pQuery->numRegPaths = MOS_DLIST__GET_COUNT(&pMgr->regPaths);
    pQuery->kaSent = pMgr->kaSent;
    pQuery->kaAllocFailed = pMgr->kaAllocFailed;
    pQuery->memWaiters = mosMitCond_WaitersNum(&pMgr->waitForMem);
    pQuery->kaMaxThreads = pMgr->kaMaxBlocks * NET_PATH_MGR__KA_MITS_NUM_PER_BLOCK;
    pQuery->kaThreadsNum = pMgr->kaThreadsNum;
}

// Returns iteration counts, not milliseconds; 0 stands for a disabled mechanism.
void netPathMgr_GetKaParams(PNetPathMgr pMgr, UINT32 *pRcvIdleThresh, UINT32 *pSendIdleThresh, UINT32 *pSendFreq)
{
    MosFastlockGuard guard(&pMgr->lock);
    *pRcvIdleThresh = pMgr->thresh.kaRcvIdleThresh;
    *pSendIdleThresh = pMgr->thresh.kaSndIdleThresh;
    *pSendFreq = pMgr->thresh.kaSndFreq;
}

// The caller holds the manager lock. waitForMem is shared by all paths, so only the waiter that is
// this path's receive task is signalled. A path that is not waiting is left alone and the abort is
// not remembered: a later allocation can wait again.
void netPathMgr_AbortPathAllocUnlocked(PNetPathMgr pMgr, PNetPath pPath)
{
    if (pPath->regMgr.bWaitForMem) {
        (void)mosMitCond_SignalWaiter(&pMgr->waitForMem, &pPath->rcvMit.mit, MOS_RC__ABORTED);
    }
}

void netPathMgr_AbortPathAlloc(PNetPathMgr pMgr, PNetPath pPath)
{
    MosFastlockGuard guard(&pMgr->lock);
    netPathMgr_AbortPathAllocUnlocked(pMgr, pPath);
}
