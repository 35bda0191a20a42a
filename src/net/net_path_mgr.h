// Keep-alive of the paths of a messaging instance. Time is counted in
// iterations of 100 ms; every iteration looks at how many bytes each path's
// socket moved in each direction and decides whether the path needs a
// keep-alive frame, has a silent peer, or cannot send. The thresholds are
// settings, so that a test can run the whole rule in a second or two.
#pragma once

#include "mit/mos_mit_cond.h"
#include "mos_obj.h"
#include "mos_ds_dlist.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "net/net_mit.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

// Failure events of a path reported to its connection's owner.
enum NetOscType : UINT32 {
    NET_OSC_TYPE__INVALID = 0,
    NET_OSC_TYPE__SOCKET_DOWN = 1,
    NET_OSC_TYPE__IO_ERROR = 2,
    NET_OSC_TYPE__RCV_KA_DISCONNECT = 3,
    NET_OSC_TYPE__SND_KA_DISCONNECT = 4,
    NET_OSC_TYPE__RPC_LINGERED_1SEC = 5,
    NET_OSC_TYPE__RPC_LINGERED_3SEC = 6,
    NET_OSC_TYPE__LAST = 7,
};

constexpr UINT32 NET_PATH_KA_ITERATION_MILLI = 100;
constexpr UINT32 NET_PATH_KA_IDLE_THRESH_FROM_MILLI(UINT64 ms)
{
    return ms / NET_PATH_KA_ITERATION_MILLI > 1 ? (UINT32)(ms / NET_PATH_KA_ITERATION_MILLI) : 1;
}
constexpr UINT64 NET_PATH_KA_IDLE_THRESH_TO_MILLI(UINT64 n)
{
    return n * NET_PATH_KA_ITERATION_MILLI;
}
constexpr UINT32 NET_PATH__DEFAULT_KA_RCV_IDLE_THRESH_MIILI = 2000;
constexpr UINT32 NET_PATH__DEFAULT_KA_SND_IDLE_THRESH_MILLI = 6000;
constexpr UINT32 NET_PATH__DEFAULT_KA_SND_FREQ = 4;
constexpr UINT32 NET_PATH_KA_GRACE_FACTOR = 2;
constexpr UINT32 NET_PATH_KA_ASSERT_FACTOR = 15;
constexpr UINT32 NET_PATH_MGR__MAX_CONSEQ_PATHS = 20;
constexpr UINT32 NET_CLI_DEFUALT_RECV_IDLE_THRESH_MS = 2000;
constexpr UINT32 NET_PATH_MGR__NULL_BUF_SIZE = 1024 * 16;

// Idle count of one direction of a path: index 0 send, index 1 receive.
typedef struct _NetPath_KA {
    UINT32 idleItr;
    UINT64 sockTotalBytes;
} NetPath_KA;
constexpr UINT32 NET_PATH_KA__SND = 0;
constexpr UINT32 NET_PATH_KA__RCV = 1;

// The three thresholds in iterations; 0 turns a check off.
typedef struct _NetPathMgr_KaThresh {
    UINT16 kaRcvIdleThresh;
    UINT16 kaSndIdleThresh;
    UINT16 kaSndFreq;
} NetPathMgr_KaThresh;

// Thresholds from an instance's settings (0 in a setting means its default).
void netPathMgr_KaThreshInit(NetPathMgr_KaThresh *pThresh, const NetConfParam *pConf);
// 0 turns the send check off; otherwise max(ms / 100, 1) iterations.
void netPathMgr_SetKaSndIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms);
// 0 ms turns the receive check and keep-alives off; otherwise the receive
// threshold is max(ms / 100, 1) and a keep-alive goes out every
// max(threshold / sndFreq, 1) idle send iterations (none with sndFreq 0).
void netPathMgr_SetKaRcvParams(NetPathMgr_KaThresh *pThresh, UINT64 ms, UINT64 sndFreq);
void netPathMgr_SetKaSndFrequency(NetPathMgr_KaThresh *pThresh, UINT64 freq);
void netPathMgr_SetKaRcvIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms);

// What a path's state adds to one iteration's decision.
typedef struct _NetPath_KaInput {
    UINT64 sndTotalBytes; // the socket's byte totals now
    UINT64 rcvTotalBytes;
    BOOL bGrace;          // waits for receive buffers or for the scheduler, or an older cluster peer
    BOOL bCliOwner;       // command-line peers use a fixed receive threshold
    UINT32 inflightSends;
} NetPath_KaInput;

enum NetPath_KaVerdict : UINT32 {
    NET_PATH_KA_VERDICT__NONE = 0,
    NET_PATH_KA_VERDICT__SEND_KA = 1,
    NET_PATH_KA_VERDICT__CLOSE_RCV = 2, // the peer is silent
    NET_PATH_KA_VERDICT__CLOSE_SND = 3, // nothing could be sent
};

typedef struct _NetPath_KaDecision {
    NetPath_KaVerdict verdict;
    NetOscType oscType;   // event to report, INVALID when none
    BOOL bGraceStarted;   // the receive threshold was reached under grace
    BOOL bDeadlocked;     // an idle count reached 15 times its threshold
} NetPath_KaDecision;

// One iteration for one path: updates both idle counts from the byte totals
// and returns what the manager must do.
NetPath_KaDecision netPath_KaDecide(const NetPathMgr_KaThresh *pThresh, NetPath_KA ka[2],
                                    const NetPath_KaInput *pIn);

// ---- the manager ------------------------------------------------------------

struct _NetPath;
typedef struct _NetPath NetPath, *PNetPath;
struct _Net;
typedef struct _Net Net, *PNet;

MOS_DLIST__TYPEDEF_BASIC_NODE(NetPath_Node);
MOS_DLIST__TYPEDEF_ANCHOR(NetPath_Anchor, NetPath_Node);

// Keep-alive send tasks running at once: 16 per block, 64 blocks, grown by 8
// blocks up to 10 times that.
constexpr UINT32 NET_PATH_MGR__KA_MITS_NUM_PER_BLOCK = 16;
constexpr UINT32 NET_PATH_MGR__KA_MITS_NUM_BLOCKS = 64;
constexpr UINT32 NET_PATH_MGR__KA_MITS_EXTEND_NUM_BLOCKS = 8;
constexpr UINT32 NET_PATH_MGR__KA_MITS_MAX_EXTEND_FACTOR = 10;
// An accepted socket must bring its connection frame within this bound
// (iterations of 100 ms) unless the instance sets another.
constexpr UINT32 NET_PATH_MGR__DEF_HANDSHAKE_MILLI = 10000;

// A path's registration (inside the path); every field under the manager's lock.
typedef struct _NetPathMgr_Reg {
    NetPath_Node node;
    MosMitCond cond;         // the unregistering task waits here
    BOOL bWaitForMem;        // the receive task waits for receive buffers
    BOOL bWantOut;           // unregistration in progress
    BOOL bSendingKA;         // a keep-alive task runs for the path
    BOOL bBusy;              // the keep-alive task reports an event of the path without the lock
    BOOL bHandshakePending;  // accepted, connection frame not yet taken
    UINT32 handshakeItr;
    BOOL bRegistered;
    MosTicks_Cnt allocRcvBufferEndTicks;
} NetPathMgr_Reg;

typedef struct _NetPathMgr {
    NetMit kaMit;
    MosObj proboObj;
    MosFastlock_Base lock;
    NetPath_Anchor regPaths;
    PNet pNet;
    MosMitCond waitForMem;
    UINT32 kaAllocFailed;
    UINT32 kaSent;
    UINT32 kaThreadsNum;     // keep-alive tasks running
    UINT32 kaMaxBlocks;
    volatile UINT32 freeID;
    UINT8 *pNullBuf;
    NetPathMgr_KaThresh thresh;
    UINT32 handshakeThreshItr;
    BOOL bFreeze;
    MosMitCond unfreezeCond;
    BOOL bStarted;
    BOOL bStopKa;            // the keep-alive task ends at its next wake-up
} NetPathMgr, *PNetPathMgr;

// Debug-query record of the manager.
typedef struct MOS_PACKED _NetPathMgr_Query {
    UINT32 numRegPaths;
    UINT32 kaSent;
    UINT32 kaAllocFailed;
    UINT32 memWaiters;   // receive tasks waiting for buffers
    UINT32 kaMaxThreads; // keep-alive tasks allowed at once
    UINT32 kaThreadsNum; // keep-alive tasks running
} NetPathMgr_Query;
static_assert(sizeof(NetPathMgr_Query) == 24);
static_assert(offsetof(NetPathMgr_Query, memWaiters) == 12 && offsetof(NetPathMgr_Query, kaThreadsNum) == 20);
// Fills NetPathMgr_Query.
void netPathMgr_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Sets the manager up from the instance's settings.
void netPathMgr_Init(PNetPathMgr pMgr, PNet pNet, const NetConfParam *pConf);
// Starts the keep-alive task on pSched (the poll loop's).
void netPathMgr_Start(PNetPathMgr pMgr, PMosMit_Scheduler pSched);
// Ends the keep-alive task (blocks the calling OS thread until it has ended).
void netPathMgr_Stop(PNetPathMgr pMgr);
void netPathMgr_Destroy(PNetPathMgr pMgr);

// Registers a path (takes a reference); bSendKaInstantly starts a keep-alive
// at once; bHandshakePending: an accepted path still waiting for its
// connection frame, closed when it does not come in time.
void netPathMgr_RegPath(PNetPathMgr pMgr, PNetPath pPath, BOOL bSendKaInstantly, BOOL bHandshakePending);
// The connection frame of a pending accepted path arrived; starts a keep-alive.
void netPathMgr_HandshakeDone(PNetPathMgr pMgr, PNetPath pPath);
// Step run by the path's own task: waits until nothing of the manager uses the
// path, then unlinks it and drops the registration's reference.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_UnRegPath_CK);
// Step: waits while the instance is paused.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_WaitIfFrozen_CK);
void netPathMgr_Freeze(PNetPathMgr pMgr, BOOL bShouldFreeze, BOOL bWithLocks);
// Freezes without the lock: for the shut-down path, which must not wait on a
// lock that a stuck task may hold.
void netPathMgr_FreezeUnlock(PNetPathMgr pMgr);
// Step of the receive task: receive buffers for the frame in the area, waiting
// at most the instance's allocRcvBufferWaitMillis; MOS_RC__ABORTED without.
MOS_MIT__DEFINE_CALLBACK(netPathMgr_AllocBufferForRecv);
// Gives back buffers of a frame whose payload was dropped.
void netPathMgr_ReleaseBufferForRecv(PNetPath pPath, UINT32 grpID, NetSmallIov *pIov);
// Wakes every task waiting for receive buffers (receiving unblocked).
void netPathMgr_Unblock(PNetPathMgr pMgr);
UINT8 *netPathMgr_GetNullBuf(PNetPathMgr pMgr, UINT32 *pBufSize);
// One keep-alive iteration over every registered path (the task's body).
void netPathMgr_Iterate(PNetPathMgr pMgr);
// Ends the path's wait for receive buffers, if it waits: its frame is
// dropped (MOS_RC__ABORTED). The unlocked form with the manager's lock held.
void netPathMgr_AbortPathAlloc(PNetPathMgr pMgr, PNetPath pPath);
void netPathMgr_AbortPathAllocUnlocked(PNetPathMgr pMgr, PNetPath pPath);
// The three keep-alive thresholds in iterations (0: that check is off).
void netPathMgr_GetKaParams(PNetPathMgr pMgr, UINT32 *pRcvIdleThresh, UINT32 *pSendIdleThresh, UINT32 *pSendFreq);
