// The messaging task (NetMit): a continuation task with room for
// NET_MIT__STACK_SIZE frames and the context every messaging step reads
// through MOS_MIT__GET_CALLER_CONTEXT: the socket part of the current
// transfer, the connection-state part, the path, the vector being moved and
// the frame lead block.
#pragma once

#include "mit/mos_mit.h"
#include "mos_types.h"
#include "usr/mos_net_addr.h"
#include "usr/mos_net_iov.h"

struct _Net;
typedef struct _Net Net, *PNet;
struct _NetSocket;
struct _NetPath;

#define NET_MIT__STACK_SIZE 12
#define NET_MIT__EXT_HEADER_SIZE 128 // the frame lead block

#define NET_MIT_FLAG__PRIVILEGED_SEND 0x01
#define NET_MIT_FLAG__PATH_SEND_FAILED 0x02
#define NET_MIT_FLAG__DIRECT_SEND 0x04 // the sender took an idle path itself
#define NET_MIT_FLAG__BATCHED 0x08     // the path's owner wrote the frame in its batch

// The socket part of a task's context.
typedef struct _NetSocket_MitArea {
    struct _NetSocket *pSock;
    UINT32 offsetInReq;       // bytes already moved of the current vector
    BOOL bRecv;               // direction of the current transfer
    SOCKET acceptedSocket;    // result of an accept
    BOOL bPartialRecv;        // a receive may end after any positive amount
    UINT32 partialRecvOffset; // bytes received when a partial receive ended
    // A send of several frames in one system call: these slots instead of
    // the vector's, consumed in place as bytes go out; NULL otherwise.
    NetIovBuf *pGather;
    UINT32 gatherCount;
    UINT32 gatherTotal;
    UINT32 movedInReq; // bytes moved when the last transfer ended, failed or not
} NetSocket_MitArea;

// Nothing operating-system specific on Linux.
typedef struct _Net_OsMitArea {
} Net_OsMitArea;

// The connection-state part: the event to report and whether it follows a
// connect.
typedef struct _Net_ConState_MitArea {
    void *pEvtCK;
    BOOL bDueToConnect;
} Net_ConState_MitArea;

typedef struct _Net_MitArea {
    PNet pNet;
    NetSocket_MitArea sockArea;
    Net_OsMitArea os;
    Net_ConState_MitArea conStateArea;
    struct _NetPath *pPath;
    PNetSmallIov pIov;                                 // the vector of the current transfer
    alignas(8) UINT8 extHeader[NET_MIT__EXT_HEADER_SIZE]; // frame lead block, laid out by the path layer
    void *pSample;                                     // performance sample
    UINT8 mitFlags;                                    // NET_MIT_FLAG__*
    UINT8 msgSendAttempts;
} Net_MitArea;

typedef struct _NetMit {
    union {
        MosMit mit;
        UINT8 spaceForMit[MOS_MIT__SIZE(NET_MIT__STACK_SIZE)];
    };
    Net_MitArea mitArea; // the task's context
    BOOL bImportant;
} NetMit, *PNetMit;

// The destructor that does nothing.
void netMit_DefDtor(PMosMit pMit);
// Initialises the task on pSched with pDtor (NULL: netMit_DefDtor) and a
// cleared context naming pNet; joinable tasks must be joined once.
void netMit_InitEx(PNetMit pNetMit, PMosMit_Scheduler pSched, PNet pNet, PMosMit_Dtor pDtor, BOOL bPrivilegedSend,
                   BOOL bJoinable);
// The same on the instance's work group, default destructor, not privileged.
void netMit_Init(PNetMit pNetMit, PNet pNet, BOOL bJoinable);
void netMit_SetImportance(PNetMit pMit, BOOL bImportant);
BOOL netMit_GetImportance(PNetMit pMit);
// The context of a messaging task (inside the task).
static inline Net_MitArea *netMit_AreaOf(PMosMit pMit)
{
    return static_cast<Net_MitArea *>(pMit->pContext);
}
static inline PNetMit netMit_FromMit(PMosMit pMit)
{
    return reinterpret_cast<PNetMit>(pMit);
}
