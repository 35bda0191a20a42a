#include "net/net.h"

#include "mos_assert.h"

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

// ---- paths and connections ---------------------------------------------------

#include <ctime>
#include <random>

#include "net/net_path.h"
#include "usr/mos_trace.h"

// How long a server connection without paths stays before it is freed when
// the settings name no other bound.
static constexpr UINT64 NET__DEF_ORPHAN_CON_GRACE_MILLI = 60000;

void net_InitPaths(PNet pNet, UINT32 numOfRecvGroup, NetOwnerType ownerType, ConId myConId,
                   const NetCallback *pCallback)
{
    netPathMgr_Init(&pNet->pathMgr, pNet, &pNet->confParam);
    netConManager_Init(&pNet->conManager, numOfRecvGroup,
                       pNet->confParam.orphanConGraceMs != 0 ? pNet->confParam.orphanConGraceMs
                                                             : NET__DEF_ORPHAN_CON_GRACE_MILLI);
    // A restarted process must present another identity: the start time and
    // a random word.
    std::random_device rd;
    do {
        pNet->myNetIdentifier.timeStamp = (UINT32)time(nullptr);
        pNet->myNetIdentifier.magicNumber = rd();
    } while (!netId_IsKnown(&pNet->myNetIdentifier));
    pNet->myConId = myConId;
    pNet->ownerType = ownerType;
    pNet->netCB = *pCallback;
    netListen_SetNewSocketHandler(&pNet->listen, netPath_NewSocketAccepted, pNet);
}

void net_StartPaths(PNet pNet)
{
    netPathMgr_Start(&pNet->pathMgr, &pNet->poll.sched);
}

void net_DestroyPaths(PNet pNet)
{
    netPathMgr_Destroy(&pNet->pathMgr);
    while (netConManager_ReapOrphans(&pNet->conManager, TRUE) > 0) {
    }
    netConManager_Destroy(&pNet->conManager);
}

void net_AddRecvGroup(PNet pNet, PNetRecvGroup pGrp)
{
    if (pGrp->maxDataLen == 0) {
        const UINT64 bound = pNet->confParam.rcvGroupMaxDataLen;
        pGrp->maxDataLen = bound == 0 ? NET_RECV_GROUP__DEF_MAX_DATA_LEN : bound > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)bound;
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

UINT8 net_GetConfGeneration(PNet pNet)
{
    return __atomic_load_n(&pNet->confGeneration, __ATOMIC_RELAXED);
}

const NetIdentifier *net_GetMyNetIdentifier(PNet pNet)
{
    return &pNet->myNetIdentifier;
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
    if (pNet->netCB.pAllocFailFunc != nullptr) {
        pNet->netCB.pAllocFailFunc(pNet->netCB.pAllocFailArg);
    }
}

HNetCon net_AssignPathWithServerCon(PNet pNet, ConId conId, NetOwnerType ownerType, PNetPath pPath)
{
    PNetConCallback pCallback = nullptr;
    BOOL bPrivilegedSend = FALSE;
    const Mos_RC rc = pNet->netCB.pNewConnectionFunc != nullptr
                          ? pNet->netCB.pNewConnectionFunc(pNet->netCB.pNewConnectionArg, conId, ownerType,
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
