// The messaging instance, as far as the work group, the poll thread, the
// sockets and the listener need it: the schedulers, the configuration, the
// timer queues the poll loop fires and the listening port. The connection
// and path layers extend it with what they own.
#pragma once

#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_con_manager.h"
#include "net/net_conf.h"
#include "net/net_frame.h"
#include "net/net_listen.h"
#include "net/net_path_mgr.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_net_addr.h"

typedef enum NetMsgSchedType : UINT32 {
    NET_MSG_SCHED_METHOD__LINEAR_SEARCH = 0,
    NET_MSG_SCHED_METHOD__SOCKET_RACE = 1,
    NET_MSG_SCHED_METHOD__LAST = 2,
} NetMsgSchedType;

// The process's answers to the messaging layer: which callbacks and
// privileged flag a new server connection gets (anything but
// MOS_RC__SUCCESS refuses it), and a call when receive buffers ran out.
typedef Mos_RC (*PNet_NewConnectionFunc)(void *pArg, ConId conId, NetOwnerType ownerType,
                                         PNetConCallback *ppCallback, BOOL *pbPrivilegedSend);
typedef void (*PNet_AllocFailFunc)(void *pArg);
typedef struct _NetCallback {
    PNet_NewConnectionFunc pNewConnectionFunc;
    void *pNewConnectionArg;
    PNet_AllocFailFunc pAllocFailFunc;
    void *pAllocFailArg;
} NetCallback;

struct _Net {
    MosUmt_Sched *pNetWorkerSched; // first: carries the network workers (NULL: the default)
    MosUmt_Sched *pUmtSched;       // carries receive-group workers (NULL: the default)
    NetWorkGroup wrkGrp;
    NetPoll poll;
    NetListen listen;
    NetConfParam confParam;        // copied at initialisation
    Port listenPort;               // 0: no listener
    BOOL bHighPrioPollThrd;
    MosTimerQ_ID startQ;           // timer queues the poll loop fires
    MosTimerQ_ID endQ;
    // Paths and connections.
    NetPathMgr pathMgr;
    NetConManger conManager;
    NetIdentifier myNetIdentifier; // drawn once at start
    ConId myConId;                 // announced in this process's connection frames
    NetOwnerType ownerType;        // this process's kind
    NetCallback netCB;
    UINT8 confGeneration;          // bumped whenever confParam changes
};

// The poll loop fires the timer queues startQ..endQ (set before it starts).
void net_SetPollTimerQs(PNet pNet, MosTimerQ_ID startQ, MosTimerQ_ID endQ);
// The scheduler of the instance's network tasks (its work group).
PMosMit_Scheduler net_GetWorkGroupSched(PNet pNet);
// How paths take messages on this operating system: from their connection's
// shared queue (NET_MSG_SCHED_METHOD__SOCKET_RACE).
NetMsgSchedType net_GetMsgSchedMethod(void);

// Sets up the path manager and the connection manager (numOfRecvGroup group
// slots) over an instance whose work group and poll thread exist, draws the
// process identity and hands accepted sockets of the listener to paths.
void net_InitPaths(PNet pNet, UINT32 numOfRecvGroup, NetOwnerType ownerType, ConId myConId,
                   const NetCallback *pCallback);
// Starts the keep-alive task on the poll thread.
void net_StartPaths(PNet pNet);
// Ends the keep-alive task; connections and paths must be gone.
void net_DestroyPaths(PNet pNet);
// Registers a receive group in its slot; a group without its own payload
// bound takes the instance's (rcvGroupMaxDataLen, else 80 MiB).
void net_AddRecvGroup(PNet pNet, PNetRecvGroup pGrp);

PNetConManger net_GetConManager(PNet pNet);
PNetPathMgr net_GetPathMgr(PNet pNet);
const NetConfParam *net_GetConf(PNet pNet);
UINT8 net_GetConfGeneration(PNet pNet);
const NetIdentifier *net_GetMyNetIdentifier(PNet pNet);
ConId net_GetMyConId(PNet pNet);
NetOwnerType net_GetOwnerType(PNet pNet);
// Calls the process's allocation-failure callback, when set.
void net_NotifyAllocFailure(PNet pNet);
// Asks the new-connection callback, then files an accepted path in its server
// connection; the connection's handle, or 0 when refused.
HNetCon net_AssignPathWithServerCon(PNet pNet, ConId conId, NetOwnerType ownerType, PNetPath pPath);
