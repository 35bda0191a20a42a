// The messaging instance, as far as the work group, the poll thread, the
// sockets and the listener need it: the schedulers, the configuration, the
// timer queues the poll loop fires and the listening port. The connection
// and path layers extend it with what they own.
#pragma once

#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "net/net_listen.h"
#include "net/net_poll.h"
#include "net/net_work_group.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_net_addr.h"

typedef enum NetMsgSchedType : UINT32 {
    NET_MSG_SCHED_METHOD__LINEAR_SEARCH = 0,
    NET_MSG_SCHED_METHOD__SOCKET_RACE = 1,
    NET_MSG_SCHED_METHOD__LAST = 2,
} NetMsgSchedType;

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
};

// The poll loop fires the timer queues startQ..endQ (set before it starts).
void net_SetPollTimerQs(PNet pNet, MosTimerQ_ID startQ, MosTimerQ_ID endQ);
// The scheduler of the instance's network tasks (its work group).
PMosMit_Scheduler net_GetWorkGroupSched(PNet pNet);
// How paths take messages on this operating system: from their connection's
// shared queue (NET_MSG_SCHED_METHOD__SOCKET_RACE).
NetMsgSchedType net_GetMsgSchedMethod(void);
