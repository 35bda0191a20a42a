// The connectivity monitor: from the first accepted registration on, a
// uthread sends the manager every period a vector with the connection state
// of every peer data server (notification 1007 to the manager's group 13).
// The vector is built under the monitor's lock and then the peer manager's
// lock, sized to the peer count each period, and sent with neither held.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

struct _Cont;

#define CMONITOR__RUD_RECV_GROUP 13u
#define CMONITOR__ELEM_SIZE 16u

typedef struct _RudTgtNot_ConVector {
    UINT32 conStateStructSize; // CMONITOR__ELEM_SIZE
    UINT64 tgtId;
    UINT32 conVectorGenNum;    // 1 for the first vector after start
    UINT32 nPeerTgts;
    UINT32 nDisconnected;      // elements not connected or with hiccups
} MOS_PACKED RudTgtNot_ConVector;
static_assert(sizeof(RudTgtNot_ConVector) == 24 && offsetof(RudTgtNot_ConVector, conVectorGenNum) == 12 &&
              offsetof(RudTgtNot_ConVector, nDisconnected) == 20);

typedef struct _ConMonitorStats {
    MosTicks_Cnt initTime;
    MosTicks_Cnt startTime;
    MosTicks_Cnt lastGoodTime;
    UINT32 numMsgs;     // vectors built
    UINT32 numGoodMsgs; // vectors sent
} ConMonitorStats;

typedef struct _ConMonitor {
    MosFastlock_Base fastlock;
    struct _Cont *pCont;
    UINT32 vectorGenNum;
    UINT64 myTgtId;
    BOOL bStop;   // TRUE until started
    BOOL bPaused; // TRUE until started
    ConMonitorStats stats;
    BOOL bLoopRunning;    // the sending uthread exists
    MosUmt_Cond loopCond; // it sleeps here between periods
    MosObj proboObj;      // debug query (cmonitor_Query), from init to destroy
} ConMonitor;

// Debug-query record of the monitor (48 bytes on the debug-query wire; the
// 4 bytes after bStop stay zero).
typedef struct _CmonitorQuery {
    UINT64 myTgtId;
    BOOL bStop;
    UINT32 reserved;
    UINT64 initTicks;
    UINT64 startTicks;
    UINT64 lastGoodTicks;
    UINT32 numMsgs;
    UINT32 numGoodMsgs;
} MOS_PACKED CmonitorQuery;
static_assert(sizeof(CmonitorQuery) == 48);
static_assert(offsetof(CmonitorQuery, bStop) == 8);
static_assert(offsetof(CmonitorQuery, initTicks) == 16);
static_assert(offsetof(CmonitorQuery, startTicks) == 24);
static_assert(offsetof(CmonitorQuery, lastGoodTicks) == 32);
static_assert(offsetof(CmonitorQuery, numMsgs) == 40);
static_assert(offsetof(CmonitorQuery, numGoodMsgs) == 44);

// Stopped and paused.
void cmonitor_Init(ConMonitor *pMonitor);
// The end of the process's root object (and of tests): the sending
// uthread is told to stop and waited for.
void cmonitor_Destroy(ConMonitor *pMonitor);
// Once per process (a second start ends it): starts the sending uthread.
void cmonitor_Start(ConMonitor *pMonitor, struct _Cont *pCont, UINT64 tgtId);
// A later registration: the id, and un-paused.
void cmonitor_Update(ConMonitor *pMonitor, UINT64 tgtId);
void cmonitor_Pause(ConMonitor *pMonitor, BOOL bPause);
// Builds the next vector (a new buffer, mos_MemFree) of *pLen bytes.
UINT8 *cmonitor_BuildVector(ConMonitor *pMonitor, UINT32 *pLen);
// The monitor's debug-query callback (pObj: its proboObj; pData: a
// CmonitorQuery), read under the monitor's lock.
void cmonitor_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
