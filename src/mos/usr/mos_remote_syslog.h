// Remote syslog writer: event lines forwarded over TCP to up to four
// collectors. Each writer owns a bounded pool of message slots, a queue and an
// OS thread that connects, sends and reconnects; posting formats the line on
// the caller's thread and never waits for a slot or the network.
//
// Lock order: a writer's lock before its queue's lock. Posting takes the queue
// lock, then (after releasing it) the writer lock only to signal the thread.
#pragma once

#include <cstddef>

#include "eventlog/mos_eventlog.h"
#include "mos_ds_dlist.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_net_addr.h"

#define MOS_RSYSLOG__MAX_WRITERS 4
#define MOS_RSYSLOG__DEFAULT_PORT 1468
#define MOS_RSYSLOG__DEFAULT_FACILITY 16 // local0
#define MOS_RSYSLOG__MAX_FACILITY 23
#define MOS_RSYSLOG__CONNECT_TIMEOUT_MS 1000
#define MOS_RSYSLOG__VERSION_STR "1"
#define MOS_RSYSLOG__MACHINE_NAME_LEN 32
#define MOS_RSYSLOG__STATE_NAME_LEN 32

// A slot's buffer: the priority prefix ("<191>" at most) is written into its
// first MOS_RSYSLOG__EVENT_PRI_SIZE bytes so that it ends where the line
// starts, and the whole is sent in one piece.
#define MOS_RSYSLOG__EVENT_PRI_SIZE 6
#define MOS_RSYSLOG__EVENT_BUFFER_PREFIX_SIZE 32
#define MOS_RSYSLOG__EVENT_BUFFER_SIZE \
    (EVENT_MESSAGE_LEN * 2 + MOS_RSYSLOG__EVENT_PRI_SIZE + MOS_RSYSLOG__EVENT_BUFFER_PREFIX_SIZE)
// Characters of a line, newline included; the terminating NUL follows.
#define MOS_RSYSLOG__LINE_MAX_LEN 1054
static_assert(MOS_RSYSLOG__EVENT_BUFFER_SIZE == 1062);
static_assert(MOS_RSYSLOG__EVENT_PRI_SIZE + MOS_RSYSLOG__LINE_MAX_LEN + 1 <= MOS_RSYSLOG__EVENT_BUFFER_SIZE);

#define MOS_RSYSLOG_STATE_LIST(X) \
    X(INIT, 0)                    \
    X(STARTED, 1)                 \
    X(BEING_STARTED, 2)           \
    X(STOPPED, 3)                 \
    X(BEING_STOPPED, 4)

typedef enum MosRSyslogState : UINT32 {
#define MOS_RSYSLOG_STATE__ENUMERATOR(name, value) MOS_RSYSLOG_STATE__##name = (value),
    MOS_RSYSLOG_STATE_LIST(MOS_RSYSLOG_STATE__ENUMERATOR)
#undef MOS_RSYSLOG_STATE__ENUMERATOR
    MOS_RSYSLOG_STATE__LAST = 5,
} MosRSyslogState;

extern const CHAR_A *const g_rsyslogStateNames[MOS_RSYSLOG_STATE__LAST];

// One posted line.
typedef struct _MosRemoteSyslogMsg {
    GenericListNode node;
    UINT32 severity; // syslog severity (0..7)
    CHAR_A buffer[MOS_RSYSLOG__EVENT_BUFFER_SIZE];
} MosRemoteSyslogMsg;
static_assert(sizeof(MosRemoteSyslogMsg) == 1088);

typedef struct _MosRSyslogEventsQueue {
    MosMemPool eventsPool;        // slots; len of them when inflated, else 1
    MosFastlock_Base lock;        // guards postedQueue, overflowCounter and bActive
    GenericListAnchor postedQueue; // oldest at the head
    UINT32 overflowCounter;       // posts dropped for want of a slot since last reported
    UINT32 len;
    BOOL bActive;                 // posts are accepted
    BOOL bInflated;
} MosRSyslogEventsQueue;

typedef struct _MosRemoteSyslogCon {
    NetAddrString hostName;
    Port port;
    NetAddress addr;
    SOCKET socket; // INVALID_SOCKET when closed
    BOOL bTcpKeepaliveEnabled;
} MosRemoteSyslogCon;

typedef struct _MosRSyslogWriter {
    MosRSyslogEventsQueue queue;
    MosRemoteSyslogCon con;
    MosOsThrd writerThrd;
    MosFastlock_Base lock;   // guards state, settings and bSignaled
    MosOsw_CondVar condVar;  // with lock: wakes the thread
    MosRSyslogState state;
    BOOL bSignaled;
    BOOL bAttachEventCode;
    UINT8 facility;
    MosObj dbgObj;
} MosRSyslogWriter;

typedef struct _MosRSyslogLayer {
    MosRSyslogWriter writersArr[MOS_RSYSLOG__MAX_WRITERS];
    CHAR_A pMachineName[MOS_RSYSLOG__MACHINE_NAME_LEN]; // "-" when the host name cannot be read
    UINT64 timeBetweenReconnectsInNanos;
    MosFastlock_Base lock;
    BOOL bInitialized;
    UINT8 numOfWriters;
    MosObj_Type dbgWriterObjType;
} MosRSyslogLayer;

// Debug-query record of one writer.
typedef struct _MosRSyslogWriterQuery {
    BOOL bQueueActive;
    BOOL bQueueInflated;
    UINT32 overflows;
    UINT32 queueLen;
    UINT32 numOfEnqueued;
    NetAddrString hostName;
    NetAddrString resolvedHostName;
    UINT16 port;
    UINT8 pad1[2];
    INT32 socket;
    UINT8 pad2[4];
    UINT64 pWriter;
    CHAR_A state[MOS_RSYSLOG__STATE_NAME_LEN];
    UINT32 facility;
    BOOL bSignaled;
    BOOL bAttachEventCode;
    UINT8 pad3[4];
} MOS_PACKED MosRSyslogWriterQuery;
static_assert(sizeof(MosRSyslogWriterQuery) == 216);
static_assert(offsetof(MosRSyslogWriterQuery, numOfEnqueued) == 16);
static_assert(offsetof(MosRSyslogWriterQuery, hostName) == 20);
static_assert(offsetof(MosRSyslogWriterQuery, resolvedHostName) == 84);
static_assert(offsetof(MosRSyslogWriterQuery, port) == 148);
static_assert(offsetof(MosRSyslogWriterQuery, socket) == 152);
static_assert(offsetof(MosRSyslogWriterQuery, pWriter) == 160);
static_assert(offsetof(MosRSyslogWriterQuery, state) == 168);
static_assert(offsetof(MosRSyslogWriterQuery, facility) == 200);
static_assert(offsetof(MosRSyslogWriterQuery, bSignaled) == 204);
static_assert(offsetof(MosRSyslogWriterQuery, bAttachEventCode) == 208);

extern MosRSyslogLayer mosRSyslogLayer_G;

// Initialises the module once (the object registry, OS-thread and memory-pool
// layers must be up): numOfWriters writers (1 to 4; more are cut to 4, 0 is a
// broken invariant), each with a pool of queueSize slots and its thread, in
// state INIT, where posts are queued. A second call only warns.
void mosRSyslog_Init(UINT32 queueSize, UINT64 timeBetweenReconnectsInMillis, UINT32 numOfWriters,
                     BOOL bTcpKeepaliveEnabled);
// Nothing: the writer threads live as long as the process.
void mosRSyslog_FinitOnce(void);
// Starts writer instanceIdx towards hostName:port asynchronously.
// MOS_RC__SUCCESS from INIT or STOPPED; MOS_RC__INVALID for an index not
// below the number of writers; MOS_RC__ALREADY_IN_START_STATE (310) when
// started; MOS_RC__REMOTE_SYSLOG_IS_BUSY (312) in a transition.
Mos_RC mosRSyslog_Start(UINT32 instanceIdx, const CHAR_A *hostName, Port port, UINT32 facility,
                        BOOL bAttachEventCode);
// Stops writer instanceIdx asynchronously: posts are refused at once, queued
// lines are still sent while connected. MOS_RC__SUCCESS from INIT or STARTED;
// MOS_RC__INVALID for an index not below the number of writers;
// MOS_RC__ALREADY_IN_STOPPED_STATE (311) when stopped; 312 in a transition.
Mos_RC mosRSyslog_Stop(UINT32 instanceIdx);
// Facility of a writer; one above 23 sets the default 16.
void mosRSyslog_SetFacility(UINT32 instanceIdx, UINT32 facility);
// Forwards an event to every active writer; never blocks. Does nothing while
// the module is not initialised (an event log may run without it).
void mosRSyslog_Post(UINT32 eventTypeId, mosEvent_Severity severity, BOOL bConf, const CHAR_A *message);
void mosRSyslog_PostMore(UINT32 eventTypeId, mosEvent_Severity severity, BOOL bConf, const CHAR_A *info,
                         const CHAR_A *moreInfo);
UINT32 mosRSyslog_GetNumOfWriters(void);
// The syslog severity an event is sent with (Undefined/Info of a
// configuration event: 5).
UINT32 mosRSyslog_SyslogSeverity(mosEvent_Severity severity, BOOL bConf);

Port mosRSyslog_GetDefaultPort(void);
UINT32 mosRSyslog_GetDefaultFacility(void);
BOOL mosRSyslog_ValidateFacilityValue(UINT32 facility);
IPV4 mosRSyslog_GetInitialIp(void);
BOOL mosRSyslog_IsValidIp(IPV4 ipv4);

// Fills the query record of writer writerIdx (below 4); *pbConfigured (when
// given) tells whether it is STARTED.
void mosRSyslogWriter_QueryFunc(MosRSyslogWriterQuery *pQuery, UINT32 writerIdx, BOOL *pbConfigured);
