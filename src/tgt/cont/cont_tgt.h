// The degrade permit toward one peer server: before mirroring drops a failed
// partner copy of a comb it asks the metadata manager, and the answer for a
// peer is shared by every asker for one second. While a request is on its
// way, further askers for the same peer wait for its answer (at most one
// second) instead of sending another, so at most one permit request per
// peer is outstanding and permit requests stay near one per peer per second
// however many combs degrade at once.
//
// The permit lives in the peer object (ContTgt, below).
#pragma once

#include <cstddef>

#include "cont/cont_obj_lock.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_osc_cnt.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_path_mgr.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread_pool.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

struct _Cont;

#define CONT_TGT__DEGRADE_PERMIT_RUD_GROUP 13
// How long an answer holds, and how long an asker waits for one on its way.
#define CONT_TGT__PERMIT_VALID_MS 1000
#define CONT_TGT__PERMIT_WAIT_MS 1000

typedef struct _RudTgtReq_DegradeCombPermit {
    UINT64 priTgtId; // this server
    UINT64 secTgtId; // the peer whose copies would be dropped
} MOS_PACKED RudTgtReq_DegradeCombPermit;
static_assert(sizeof(RudTgtReq_DegradeCombPermit) == 16);
static_assert(offsetof(RudTgtReq_DegradeCombPermit, secTgtId) == 8);

typedef struct _ContTgtDegradePermit {
    MosFastlock_Base fastlock; // guards every field below
    MosTicks_Cnt lastTicks;    // when the last answer came
    Mos_RC lastResponse;       // SUCCESS, ABORTED or RETRY
    BOOL bAnswered;            // an answer has come at all
    BOOL bInProgress;          // a request is on its way
    MosUmt_Cond cond;          // askers waiting for that request's answer
} ContTgtDegradePermit;

// No answer, nothing in progress.
void contTgt_InitDegradePermit(ContTgtDegradePermit *pPermit);
// Nobody may wait.
void contTgt_DestroyDegradePermit(ContTgtDegradePermit *pPermit);
// TRUE when the last answer came less than a second ago; the caller holds
// the permit's lock.
BOOL contTgt_IsPermitValid(ContTgtDegradePermit *pPermit);
// Whether this server may drop its copies toward peerTgtId (from a
// uthread): MOS_RC__SUCCESS (may), MOS_RC__ABORTED (the manager forbids it)
// or MOS_RC__RETRY (no answer yet; ask again later).
Mos_RC contTgt_CheckDegradePermit(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId);
// Sends the request and stores its answer (anything but SUCCESS or ABORTED
// as RETRY); entered and left holding the permit's lock, which is let go
// while the request is on its way. Waking the askers that wait for the
// answer is the caller's (contTgt_CheckDegradePermit). Returns the stored
// answer.
Mos_RC contTgt_SendDegradeRequest(ContTgtDegradePermit *pPermit, struct _Cont *pCont, UINT64 peerTgtId);

// ---- Peer data servers -----------------------------------------------------------
// Every other data server the manager lists becomes a ContTgt, registered as
// CONT_OBJ_TYPE__TGT under its server id, which is also the id of the
// messaging connection to it. Of two peers the one with the higher id dials;
// the other takes whatever connection arrives under the peer's id. After
// every (re)connection a channel sync runs on the manager's pool: a
// privileged 1-byte dummy write, retried once a second, whose success takes
// the connection's send numbering over and lets ordinary traffic flow.
//
// Locks: the manager's fastlock (list, test state) before a peer's locks; a
// peer's syncChannelFastLock (handle, channel data, sync flags) is never held
// across a send; its fastlock guards the known addresses and their counters.

#define CONT_TGT__MAX_KNOWN_ADDRS 8u
#define CONT_TGT__NUM_OSC_KINDS 6u
#define CONT_TGT__SYNC_POOL_WORKERS 10u
#define CONT_TGT__SYNC_GROUP 23u
#define CONT_TGT__UNKNOWN_VERSION 0xFFFFFFFFu
#define CONT_TGT__HOST_LEN 64u

// Network test: 256-KiB dummy writes, 1 to 16 in flight.
#define CONT_TGT__NET_TEST_LBS_PER_IO 512u
#define CONT_TGT__NET_TEST_IO_BYTES (CONT_TGT__NET_TEST_LBS_PER_IO * 512u)
#define CONT_TGT__NET_TEST_MAX_PARALLEL 16u
#define CONT_TGT__LBS_PER_GB 2097152ull

typedef enum ContTgtConState : UINT32 {
    CONT_TGT_CON_STATE__NONE = 0,
    CONT_TGT_CON_STATE__CONNECTED = 1,
    CONT_TGT_CON_STATE__DISCONNECTED = 2,
} ContTgtConState;

typedef struct _ContTgtConMon {
    MosTicks_Cnt lastGoodTick;
    BOOL bConnected;
} ContTgtConMon;

struct _ContTgtMngr;

typedef struct _ContTgt {
    MosFastlock_Base fastlock; // guards the known addresses and their counters
    MosHash_Record hashRecord; // registry
    GenericListNode listNode;  // manager's list
    MosUmt_Cond syncChannelCond;          // wakes a waiting sync early (abort)
    MosFastlock_Base syncChannelFastLock; // handle, channel data, sync flags
    MosUmt_Sem waitForSyncChannelToEndSem;
    GenericListNode syncChannelNode;      // the sync's work item on the manager's pool
    ContObjLock accessLock;               // life-cycle lock
    MosObj proboObj;                      // debug query (contTgt_Query), from init to destroy
    CHAR_A remoteHost[CONT_TGT__HOST_LEN]; // first non-empty host of the list
    ContTgtConMon isConnectedMon;
    ContTgtConMon isFullyConnectedMon;
    BOOL bNetHiccups; // a request to the peer failed since the last connectivity vector
    UINT16 numKnownAddrs;
    NetAddress knownAddrs[CONT_TGT__MAX_KNOWN_ADDRS];
    // Per known address, in the order of the messaging layer's event types 1
    // to 6: socket drops, I/O errors, keep-alive disconnections by receive
    // and by send, requests lingering over 1 s and over 3 s.
    MosOscCnt_Counter oscCnt[CONT_TGT__NUM_OSC_KINDS][CONT_TGT__MAX_KNOWN_ADDRS];
    UINT64 tgtId;
    HNetCon hTgtNetCon; // 0 while none
    struct _Cont *pCont;
    struct _ContTgtMngr *pTgtMngr;
    ContTgtConState dbgState;
    BOOL bClient; // this server dials
    BOOL bMark;   // reconfiguration mark
    BOOL bChannelSyncInProg;
    BOOL bAbortChannelSync;
    UINT16 hostGenNum;
    UINT32 numOfChannelSyncs;
    UINT32 lastKnownVersion;
    ContTgtDegradePermit degradePermit;
    NetConChannelData channelData; // kept across reconnections
} ContTgt;

// Debug-query record of a peer server.
typedef struct _TgtQuery {
    UINT64 tgtId;
    UINT32 state; // a ContTgtConState
    BOOL bClient;
    BOOL bNotReachable; // notifications last saw the peer disconnected
    CHAR_A remoteHost[CONT_TGT__HOST_LEN];
    UINT32 numOfChannelSyncs;
} MOS_PACKED _TgtQuery;
static_assert(sizeof(_TgtQuery) == 88);
static_assert(offsetof(_TgtQuery, state) == 8);
static_assert(offsetof(_TgtQuery, bClient) == 12);
static_assert(offsetof(_TgtQuery, bNotReachable) == 16);
static_assert(offsetof(_TgtQuery, remoteHost) == 20);
static_assert(offsetof(_TgtQuery, numOfChannelSyncs) == 84);

// One peer's network-test result as GET_NET_TEST_RES carries it.
typedef struct _RudTgtRsp_NetTest {
    UINT32 rc;   // Mos_RC; PENDING until the peer was tested
    UINT64 lbs;  // LB sent
    UINT64 tgtId;
    UINT32 millis;
} MOS_PACKED RudTgtRsp_NetTest;
static_assert(sizeof(RudTgtRsp_NetTest) == 24);
static_assert(offsetof(RudTgtRsp_NetTest, lbs) == 4 && offsetof(RudTgtRsp_NetTest, tgtId) == 12 &&
              offsetof(RudTgtRsp_NetTest, millis) == 20);

typedef struct _RudTgtRsp_NetBwc {
    NetConBwc bwc;
    UINT64 tgtId;
} MOS_PACKED RudTgtRsp_NetBwc;
static_assert(sizeof(RudTgtRsp_NetBwc) == 48 && offsetof(RudTgtRsp_NetBwc, tgtId) == 40);

typedef struct _RudTgtRsp_ConState {
    NetCon_GetConState conState;
    UINT64 tgtId;
} MOS_PACKED RudTgtRsp_ConState;
static_assert(sizeof(RudTgtRsp_ConState) == 624 && offsetof(RudTgtRsp_ConState, tgtId) == 616);

// A list reply's header: count, element size.
typedef struct _RudTgtRsp_ListHdr {
    UINT32 count;
    UINT32 elemSize;
} MOS_PACKED RudTgtRsp_ListHdr;
static_assert(sizeof(RudTgtRsp_ListHdr) == 8);

typedef struct _ContTgtMngr {
    MosUMT_UThreadPool syncChannelThreadPool;
    MosFastlock_Base fastlock; // guards the list and the test state
    GenericListAnchor tgtAnchor;
    RudTgtRsp_NetTest *pTestRes; // results of the last network test, numOfTests of them
    struct _Cont *pCont;
    UINT64 *pTgtIdArr;           // peers of the running test
    UINT64 lbsForEachTgt;        // 0: no byte limit
    UINT32 numOfTests;
    UINT32 parallelIOs;
    BOOL bTestInProg;
    UINT32 maxLenInMsForEachTgt; // 0: no time limit
    BOOL bPoolStarted;
} ContTgtMngr;

// ---- Manager -----------------------------------------------------------------------
// Zeroes, creates the lock and, with bStartPool, starts the sync pool (from
// a process whose uthread classes exist).
void contTgtMngr_Init(ContTgtMngr *pTgtMngr, struct _Cont *pCont, BOOL bStartPool);
// The list must be empty; the sync pool (when started) is stopped.
void contTgtMngr_Destroy(ContTgtMngr *pTgtMngr);
// Appends a peer built by contTgt_Init: the registry's adder links it once
// published, since the monitor takes the manager's lock before the
// registry's.
void contTgtMngr_TgtLink(ContTgtMngr *pTgtMngr, ContTgt *pTgt);
// Builds the peer (contTgt_Init) and appends it.
void contTgtMngr_TgtInit(ContTgtMngr *pTgtMngr, ContTgt *pTgt, UINT64 tgtId, UINT16 hostGenNum,
                         const NetCon_RemoteHosts *pHosts);
// Unlinks and destroys the peer; the caller frees it.
void contTgtMngr_TgtDestroy(ContTgtMngr *pTgtMngr, ContTgt *pTgt);
void contTgtMngr_MarkAllTgts(ContTgtMngr *pTgtMngr);
ContTgt *contTgtMngr_GetFirstMarkedNode(ContTgtMngr *pTgtMngr);
UINT32 contTgtMngr_GetNumOfTgts(ContTgtMngr *pTgtMngr);
// Every peer id in list order in a new array (mos_MemFree); the count.
UINT32 contTgtMngr_GetTgtList(ContTgtMngr *pTgtMngr, UINT64 **ppTgtIdArr);
// New window parameters (bReset FALSE) or a reset of every peer's counters
// of one of the six peer types. Parameters a counter would refuse answer
// MOS_RC__PARAMETER_OUT_OF_RANGE with nothing changed.
Mos_RC contTgtMngr_UpdateOscCounter(ContTgtMngr *pTgtMngr, MosOscCnt_CounterType type, BOOL bReset,
                                    const MosOscCnt_CounterParams *pParams);
// Appends, peer by peer and address by address, each peer counter changed
// within timeDeltaMillis to pQCountersArr (room for maxCounters): the number
// appended.
UINT32 contTgtMngr_GatherOscCounters(ContTgtMngr *pTgtMngr, MosOscCnt_QueryCounter *pQCountersArr, UINT32 maxCounters,
                                     UINT64 timeDeltaMillis);

// ---- Network test and queries -------------------------------------------------------
// Starts a test of every peer in the background: MOS_RC__NOT_FOUND without
// peers, MOS_RC__ALREADY_EXISTS while one runs, else MOS_RC__SUCCESS.
Mos_RC contTgtMngr_NetTest(ContTgtMngr *pTgtMngr, UINT64 lbsForEachTgt, UINT32 parallelIOs,
                           UINT32 maxLenInMsForEachTgt);
// The results (header and one per peer) in a new buffer: MOS_RC__RETRY while
// a test runs, MOS_RC__NO_TEST before any.
Mos_RC contTgtMngr_GetNetTest(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen);
Mos_RC contTgtMngr_GetNetBwc(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen);
Mos_RC contTgtMngr_GetTgtConState(ContTgtMngr *pTgtMngr, UINT8 **ppBuf, UINT32 *pLen);
// The requests in flight the test uses for a given parallelIOs (1 to 16).
UINT32 contTgtMngr_ClampParallel(UINT32 parallelIOs);

// ---- Peer --------------------------------------------------------------------------
// A host list the peer manager accepts: 1 to 8 hosts (the first in use not
// empty), 1 to 8 sockets per address, a port 1 to 65535, every host name
// NUL-terminated within its 64 bytes.
BOOL contTgt_AreHostsValid(const NetCon_RemoteHosts *pHosts);
void contTgt_Init(ContTgtMngr *pTgtMngr, ContTgt *pTgt, UINT64 tgtId, UINT16 hostGenNum,
                  const NetCon_RemoteHosts *pHosts);
void contTgt_Destroy(ContTgt *pTgt);
// Connects (dialling when the peer's id is lower than ours) and starts the
// channel sync: MOS_RC__SUCCESS, MOS_RC__NOT_READY or MOS_RC__COMMUNICATION_ERROR.
Mos_RC contTgt_Add(struct _Cont *pCont, ContTgt *pTgt, const NetCon_RemoteHosts *pHosts);
// Disconnects (dialling side) and ends a running sync, waiting for it.
void contTgt_Rem(ContTgt *pTgt);
// A new host generation replaces the host names (and the dialled addresses).
void contTgt_Validate(ContTgt *pTgt, UINT16 hostGenNum, const NetCon_RemoteHosts *pHosts);
void contTgt_ConnectedNotif(ContTgt *pTgt, HNetCon hCon, PNetConChannelData pChannelData);
void contTgt_DisconnectedNotif(ContTgt *pTgt, HNetCon hCon, PNetConChannelData pChannelData);
void contTgt_UpdatePeerVersion(ContTgt *pTgt);
// One failure on the counter of counterType for the address; a ninth
// address is dropped.
void contTgt_OscillationNotif(ContTgt *pTgt, NetOscType counterType, const NetAddress *pAddr);
NetConChannelData *contTgt_GetChannelData(ContTgt *pTgt);
HNetCon contTgt_GetCon(ContTgt *pTgt);
BOOL contTgt_IsSyncInProgress(ContTgt *pTgt);

// ---- Registry accessors ---------------------------------------------------------------
ContTgt *cont_AcquireTgt(struct _Cont *pCont, UINT64 tgtId);
void cont_ReleaseTgt(struct _Cont *pCont, ContTgt *pTgt);
// The peer's handle with the peer held; 0 (nothing held) when the peer is
// absent or has no connection yet.
HNetCon cont_AcquireTgtCon(struct _Cont *pCont, UINT64 tgtId, ContTgt **ppTgt);
HNetCon cont_AcquireTgtCon2(struct _Cont *pCont, UINT64 tgtId, ContTgt **ppTgt, BOOL *pbNotReachable);
void cont_ReleaseTgtCon(struct _Cont *pCont, UINT64 tgtId);
UINT32 cont_GetTgtVersion(struct _Cont *pCont, UINT64 tgtId);
// MOS_RC__ERROR while the version is unknown or the peer is gone.
Mos_RC cont_GetLastKnownPeerVersion(struct _Cont *pCont, UINT64 tgtId, UINT32 *pVersion);
Mos_RC cont_LogNetHiccup(struct _Cont *pCont, UINT64 tgtId);
// MOS_RC__RETRY when the peer is absent; else the peer's permit answer.
Mos_RC cont_CheckDegradePermit(struct _Cont *pCont, UINT64 peerTgtId);

// The connectivity vector's element.
typedef struct _RudTgtNot_PeerConState {
    UINT64 tgtId;
    UINT32 bConnected;
    UINT32 bHiccups;
} MOS_PACKED RudTgtNot_PeerConState;
static_assert(sizeof(RudTgtNot_PeerConState) == 16);
// One element per peer for the first nPeerTgts peers in list order; the
// caller holds the peer manager's lock.
Mos_RC cont_GetAllPeersConState(struct _Cont *pCont, RudTgtNot_PeerConState *pStateArr, UINT32 nPeerTgts);
// The peer's debug-query callback (pObj: its proboObj; pData: a _TgtQuery).
void contTgt_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
