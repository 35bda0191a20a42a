// The poll object of a messaging instance: the bound uthread "net_poll" on an
// OS thread of its own waits in edge-triggered epoll for readiness of every
// socket of the instance, calls the sockets' readiness callbacks, fires the
// runtime's timer queues when so configured, and runs the tasks handed to its
// own small scheduler, one per turn. A socket leaves through a two-step
// removal that completes on the poll thread, so that no event of its
// descriptor is dispatched after it has been told the removal is done.
#pragma once

#include <cstddef>

#include "mit/mos_mit.h"
#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "umt/mos_umt_bound.h"
#include "umt/mos_umt_event.h"
#include "usr/linux/mos_epoll.h"
#include "usr/linux/mos_fastlock.h"

struct _Net;
typedef struct _Net Net, *PNet;

#define NET_POLL__SOCKET_ARRAY__SIZE 128 // events taken from one epoll wait
#define NET_POLL__MAGIC 0x123410cafa104321ULL
#define NET_POLL_OVERHEAD_TICKS 1
// After a wait that brought events the loop looks again without sleeping
// for this long: in a request-reply exchange the next frame comes within
// microseconds, and a sleeping poll thread would add a kernel wake-up of
// its own to each.
#define NET_POLL__BUSY_POLL_NS (100ULL * 1000)
// Without a timer range the loop polls none (net_SetPollTimerQs sets it).
#define NET_POLL__NO_TIMER_Q MOS_TIMER_QUEUE_ID__INVALID

struct _NetPoll_RegFd;
typedef void (*PNetPoll_EventCK)(struct _NetPoll_RegFd *pRegFd);

MOS_DLIST__TYPEDEF_BASIC_NODE(NetPollRegFd_Node);
MOS_DLIST__TYPEDEF_ANCHOR(NetPollRegFd_Anchor, NetPollRegFd_Node);

// Embedded in each socket.
typedef struct _NetPoll_RegFd {
    PNetPoll_EventCK pReadReadyCK;  // EPOLLIN
    PNetPoll_EventCK pWriteReadyCK; // EPOLLOUT
    PNetPoll_EventCK pErrorCK;      // EPOLLERR or EPOLLHUP
    PNetPoll_EventCK pUnregDoneCK;  // on the poll thread once the removal is complete
    NetPollRegFd_Node node;         // on the removal list; pPrev NULL: not linked
    SOCKET sock;
    UINT64 magic;                   // NET_POLL__MAGIC while registered, else 0
} NetPoll_RegFd, *PNetPoll_RegFd;

// Debug-query record: seven UINT32.
typedef struct _NetPollQuery {
    UINT32 numOfDummyWakeup;    // waits that returned no event
    UINT32 numOfGoodWakeup;     // waits that returned events
    UINT32 numOfFdSet;          // events returned in all
    UINT32 numOfWakeup;         // stays 0
    UINT32 numOfDelay;          // stays 0
    UINT32 numOfSockets;        // the size of the event array
    UINT32 numOfSocketsInArray; // sockets registered now (atomic)
} MOS_PACKED NetPollQuery;
static_assert(sizeof(NetPollQuery) == 28);
static_assert(offsetof(NetPollQuery, numOfSocketsInArray) == 24);

typedef struct _NetPoll_OS {
    MosFastlock_Base pollFastlock; // guards remSocketList
    NetPoll_RegFd evtReg;          // the wake-up object's registration
    MosNet_IoEvt epollEvt;         // the wake-up object
    OsNet_EpollFdArr epollSet;
    NetPollRegFd_Anchor remSocketList; // registrations waiting to be removed
} NetPoll_OS;

typedef struct _NetPoll {
    MosUmt_Bound umtBound; // "net_poll"
    MosObj proboObj;
    PNet pNet;
    PNetConfParam pConfParam;
    NetPollQuery dbgQuery;
    MosMit_Scheduler sched; // pSchedCK = netPoll_SingleShotMitScheduler, no run-next
    MosMit_Anchor mitWaiters;
    NetPoll_OS os;
    MosFastlock_Base lock;   // guards mitWaiters
    MosUmt_Event pauseEvent; // set: running; reset: the loop stops at the top of its next turn
    BOOL bStop;               // the loop ends at the top of its next turn
    BOOL bStarted;
} NetPoll, *PNetPoll;

// ---- Poll object (net_poll) -------------------------------------------------

// Sets the object up (epoll set, event array, wake-up object) and registers
// it for debug queries; pConfParam must outlive it. No thread runs yet. The
// loop fires the instance's timer queues startQ..endQ (none while startQ is
// NET_POLL__NO_TIMER_Q).
void netPoll_Init(PNetPoll pPoll, PNet pNet, PNetConfParam pConfParam);
// The OS part of netPoll_Init; failures end the process.
void netPoll_InitIntrn(PNetPoll pPoll);
// Starts "net_poll"; a failure ends the process.
void netPoll_Start(PNetPoll pPoll, BOOL bPollThrdHighPrio);
// Ends the loop and its thread (from an OS thread that runs no uthread),
// completes pending removals, closes the epoll set and the wake-up object
// and unregisters the object. Every socket must have been removed.
void netPoll_Destroy(PNetPoll pPoll);
// TRUE stops the loop at the top of its next turn; FALSE lets it go on.
void netPoll_Pause(PNetPoll pPoll, BOOL bPause);
// Cuts the current epoll wait short.
void netPoll_Wakeup(PNetPoll pPoll);
// Debug-query callback: copies dbgQuery.
void netPoll_Query(MosObj *pObj, const CHAR_A *data, void *pData);
// The poll scheduler's queueing call: appends to mitWaiters; does not wake
// the loop (the task runs within one interval).
void netPoll_SingleShotMitScheduler(PMosMit pMit);
// The scheduler of tasks that run on the poll thread.
PMosMit_Scheduler netPoll_GetSched(PNetPoll pPoll);

// ---- Registration (src/linux/net/net_poll) ----------------------------------

// Clears the record (magic 0) with the descriptor and callbacks; NULL
// callbacks do nothing.
void netPollRegFD_Init(PNetPoll_RegFd pRegFD, SOCKET sock, PNetPoll_EventCK pUnregDoneCK,
                       PNetPoll_EventCK pReadReadyCK, PNetPoll_EventCK pWriteReadyCK, PNetPoll_EventCK pErrorCK);
// Adds an unregistered record: edge-triggered, no events yet.
void netPoll_AddSocket(PNetPoll pPoll, PNetPoll_RegFd pReg);
// The events the descriptor reports from now on (always edge-triggered).
void netPollRegFd_SetTriggers(PNetPoll pPoll, PNetPoll_RegFd pReg, BOOL bReadEvt, BOOL bWriteEvt, BOOL bErrorEvt);
void netPollRegFd_ModWriteCK(PNetPoll_RegFd pReg, PNetPoll_EventCK pWriteCK);
// Asks for removal; always MOS_RC__PENDING: pUnregDoneCK follows on the poll
// thread, after which no event of the descriptor is dispatched.
Mos_RC netPoll_RemSocket(PNetPoll pPoll, PNetPoll_RegFd pReg);
// Poll-thread steps: completes the pending removals / dispatches the n
// events of the last wait.
void netPoll_ProcessToRemSockets(PNetPoll pPoll);
void netPoll_ExecuteEvents(PNetPoll pPoll, UINT32 numEvents);
// The epoll wait of one turn: removals first, then at most
// NET_POLL__SOCKET_ARRAY__SIZE events within timeoutMilli; the count.
int netPoll_Poll(PNetPoll pPoll, int timeoutMilli);
// Releases the OS part (epoll set, events, wake-up object).
void netPoll_DestroyIntrn(PNetPoll pPoll);
// The callback that does nothing.
void netPollEvt_Nop(PNetPoll_RegFd pRegFd);
