// Keep-alive of the paths of a messaging instance. Time is counted in
// iterations of 100 ms; every iteration looks at how many bytes each path's
// socket moved in each direction and decides whether the path needs a
// keep-alive frame, has a silent peer, or cannot send. The thresholds are
// settings, so that a test can run the whole rule in a second or two.
#pragma once

#include "mos_types.h"
#include "net/net_conf.h"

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
