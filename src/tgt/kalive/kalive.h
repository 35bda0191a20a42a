// The keep-alive toward the metadata manager and the lease it yields. The
// server sends a keep-alive every period; the manager echoes each one. The
// newest echoed keep-alive's send tick starts the lease; while the lease has
// lapsed (or the keep-alive is stopped or paused) the server counts itself
// cut off from the manager, and the I/O path, copy jobs and scans hold back.
//
// The lease is measured from when the echoed keep-alive was sent, not from
// when its echo arrived, so a slow echo never extends it.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

struct _Cont;

// The keep-alive (RUD_MSG_TYPE__KEEP_ALIVE) goes to the manager's receive
// group 14; its echo (TGT_MSG_TYPE__KEEP_ALIVE_RSP) comes on our group 25.
#define KALIVE__RUD_RECV_GROUP 14

// The keep-alive and its echo (the echo carries the three values back).
typedef struct _RudTgtNot_KeepAlive {
    UINT64 timeInTicks; // our tick count when the keep-alive was built
    UINT64 tgtId;
    UINT32 runId;
} MOS_PACKED RudTgtNot_KeepAlive;
static_assert(sizeof(RudTgtNot_KeepAlive) == 20);
static_assert(offsetof(RudTgtNot_KeepAlive, tgtId) == 8);
static_assert(offsetof(RudTgtNot_KeepAlive, runId) == 16);

typedef struct _Kalive {
    MosFastlock_Base aliveFastlock; // guards every field below
    struct _Cont *pCont;
    MosTicks_Cnt lastGoodTime;      // send tick of the newest echoed keep-alive, or the last start
    UINT64 myTgtId;                 // the id every keep-alive carries
    UINT32 numOfSndMsg;
    UINT32 numOfRcvMsg;             // echoes of this run
    UINT32 numOfGoodMsg;            // echoes that moved lastGoodTime forward
    UINT32 keepaliveTimeoutMs;      // the lease length
    BOOL bBlocked;                  // TRUE until the first start or the first good echo
    BOOL bStop;                     // stopped or paused
    BOOL bLoopRunning;              // the sending uthread exists; at most one does
    MosUmt_Cond loopCond;           // the sending uthread sleeps here between periods
    MosObj proboObj;                // debug query (kalive_Query), from init to destroy
} Kalive;

// Debug-query record of the keep-alive; the last 4 bytes stay zero (the
// record is 32 bytes on the debug-query wire).
typedef struct _KaliveQuery {
    UINT64 myTgtId;
    BOOL bBlocked;
    BOOL bStop;
    UINT32 numOfSndMsg;
    UINT32 numOfRcvMsg;
    UINT32 numOfGoodMsg;
    UINT32 reserved;
} MOS_PACKED KaliveQuery;
static_assert(sizeof(KaliveQuery) == 32);
static_assert(offsetof(KaliveQuery, bBlocked) == 8);
static_assert(offsetof(KaliveQuery, bStop) == 12);
static_assert(offsetof(KaliveQuery, numOfSndMsg) == 16);
static_assert(offsetof(KaliveQuery, numOfRcvMsg) == 20);
static_assert(offsetof(KaliveQuery, numOfGoodMsg) == 24);

// Stopped and blocked, lastGoodTime now. A keep-alive without a root object
// (pCont NULL) keeps the lease only and sends nothing.
void kalive_Init(Kalive *pAlive, struct _Cont *pCont);
// Stops the sending uthread and waits for its end (from an OS thread or a
// uthread; at most about a period).
void kalive_Destroy(Kalive *pAlive);
// Sets the id and the lease length; when stopped or paused also restarts the
// lease from now, unblocks, and starts the sending uthread (class
// TGT_KEEP_ALIVE) unless it still runs. Update is the same operation.
void kalive_Start(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs);
void kalive_Update(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs);
// Sets the stop flag to bPause (a pause ends the sending uthread at once);
// un-pausing alone does not restart anything.
void kalive_Pause(Kalive *pAlive, BOOL bPause);
// The sending uthread: every tgt_keepalive__sleep_between_requests_in_sec a
// keep-alive (type 1001, the current tick, the id, the run id) to the
// manager's group 14 through contRud_SendNotif, unless the scheduler is
// stuck; a failed send is not looked at. Ends when stopped.
void kalive_StartIntr(void *pArg);

// Records one echo of a keep-alive sent at time: counted, and the lease
// moves forward only when time is later than the newest seen.
void kalive_KeepAlive(Kalive *pAlive, MosTicks_Cnt time);
// The receive step for a message of msgType on the keep-alive group, data
// of dataLen bytes (not owned). A message of another type, one shorter than
// the record, a stale one (other run id, or arriving while stopped), an
// echo naming another server id and one dated later than now are dropped: MOS_RC__SUCCESS only when the
// echo was recorded, else MOS_RC__INVALID (malformed or foreign) or
// MOS_RC__ABORTED (stale).
Mos_RC kalive_RecvEcho(Kalive *pAlive, UINT32 msgType, const void *pData, UINT32 dataLen, UINT32 ownRunId);
// TRUE while the lease has lapsed (keepaliveTimeoutMs or more since
// lastGoodTime), before the first start or good echo, or while stopped.
BOOL kalive_IsBlocked(Kalive *pAlive);
// The keep-alive's debug-query callback (pObj: its proboObj; pData: a
// KaliveQuery), read under the keep-alive's lock.
void kalive_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
