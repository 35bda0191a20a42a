// Oscillation counters: per-object counters that sum failure weights over
// three sliding time windows (short, medium, long) and remember when a
// window's total reached its threshold, that is when the object oscillated.
// The manager reads the counters that changed and tunes their windows.
// Every time is read from the tick source (mos_ticks).
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_net_addr.h"

typedef enum MosOscCnt_CompType : UINT32 {
    MOS_OSC_CNT_COMP_TYPE__NONE = 0,
    MOS_OSC_CNT_COMP_TYPE__DEV = 1,
    MOS_OSC_CNT_COMP_TYPE__KAV = 2,
    MOS_OSC_CNT_COMP_TYPE__VOG = 3,
    MOS_OSC_CNT_COMP_TYPE__RUD = 4,
    MOS_OSC_CNT_COMP_TYPE__RUD_KAV_NET = 5,
    MOS_OSC_CNT_COMP_TYPE__KAV_KAV_NET = 6,
    MOS_OSC_CNT_COMP_TYPE__VOG_KAV_NET = 7,
    MOS_OSC_CNT_COMP_TYPE__VOG_RUD_NET = 8,
    MOS_OSC_CNT_COMP_TYPE__LAST = 9,
} MosOscCnt_CompType;

typedef enum MosOscCnt_VisibilityType : UINT32 {
    MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL = 0,
    MOS_OSC_CNT_VISIBILITY_TYPE__EXTERNAL = 1,
} MosOscCnt_VisibilityType;

// Stored thresholds are base counts times this factor; callers count a
// failure with weight 1, so a stored 300 is reached by the 300th failure.
#define MOS_OSC_CNT__THRESHOLD_FACTOR 100

// X(value, NAME, COMPONENT, VISIBILITY, base thresholds of the three
// windows, debug-query type id). Values travel to the manager: never
// renumber.
// clang-format off
#define MOS_OSC_CNT_TYPE_LIST(X) \
    X(0, INVALID, NONE, INTERNAL, 0, 0, 0, 0) \
    X(1, RUD_KAV_NETWORK_DISCONNECTIONS, RUD_KAV_NET, EXTERNAL, 3, 5, 7, 99) \
    X(2, KAV_KAV_NETWORK_DISCONNECTIONS, KAV_KAV_NET, EXTERNAL, 3, 5, 7, 105) \
    X(3, VOG_KAV_NETWORK_DISCONNECTIONS, VOG_KAV_NET, EXTERNAL, 8, 40, 200, 103) \
    X(4, VOG_RUD_NETWORK_DISCONNECTIONS, VOG_RUD_NET, EXTERNAL, 3, 5, 7, 101) \
    X(5, RUD_KAV_NETWORK_FAILURES, RUD_KAV_NET, INTERNAL, 100, 1000, 10000, 100) \
    X(6, KAV_KAV_NETWORK_FAILURES, KAV_KAV_NET, INTERNAL, 100, 1000, 10000, 106) \
    X(7, VOG_KAV_NETWORK_FAILURES, VOG_KAV_NET, INTERNAL, 100, 1000, 10000, 104) \
    X(8, VOG_RUD_NETWORK_FAILURES, VOG_RUD_NET, INTERNAL, 100, 1000, 10000, 102) \
    X(9, RUD_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, RUD_KAV_NET, INTERNAL, 4, 8, 16, 107) \
    X(10, KAV_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, KAV_KAV_NET, INTERNAL, 4, 8, 16, 108) \
    X(11, VOG_KAV_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, VOG_KAV_NET, INTERNAL, 4, 8, 16, 109) \
    X(12, VOG_RUD_RCV_KEEP_ALIVE_CAUSED_DISCONNECTION, VOG_RUD_NET, INTERNAL, 4, 8, 16, 110) \
    X(13, RUD_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, RUD_KAV_NET, INTERNAL, 4, 8, 16, 111) \
    X(14, KAV_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, KAV_KAV_NET, INTERNAL, 4, 8, 16, 112) \
    X(15, VOG_KAV_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, VOG_KAV_NET, INTERNAL, 4, 8, 16, 113) \
    X(16, VOG_RUD_SND_KEEP_ALIVE_CAUSED_DISCONNECTION, VOG_RUD_NET, INTERNAL, 4, 8, 16, 114) \
    X(17, RUD_KAV_HIGH_LATENCY, RUD_KAV_NET, INTERNAL, 100, 1000, 10000, 115) \
    X(18, KAV_KAV_HIGH_LATENCY, KAV_KAV_NET, INTERNAL, 100, 1000, 10000, 116) \
    X(19, VOG_KAV_HIGH_LATENCY, VOG_KAV_NET, INTERNAL, 100, 1000, 10000, 117) \
    X(20, VOG_RUD_HIGH_LATENCY, VOG_RUD_NET, INTERNAL, 100, 1000, 10000, 118) \
    X(21, RUD_KAV_CRITICAL_LATENCY, RUD_KAV_NET, INTERNAL, 100, 1000, 10000, 119) \
    X(22, KAV_KAV_CRITICAL_LATENCY, KAV_KAV_NET, INTERNAL, 100, 1000, 10000, 120) \
    X(23, VOG_KAV_CRITICAL_LATENCY, VOG_KAV_NET, INTERNAL, 100, 1000, 10000, 121) \
    X(24, VOG_RUD_CRITICAL_LATENCY, VOG_RUD_NET, INTERNAL, 100, 1000, 10000, 122) \
    X(25, VOG_LONG_OPERATIONS, VOG, EXTERNAL, 100, 1000, 10000, 130) \
    X(26, DEVICE_LONG_IO_OPERATIONS, DEV, INTERNAL, 3, 5, 7, 123) \
    X(27, DEVICE_LONG_SUCCESSFUL_IO_OPERATIONS, DEV, EXTERNAL, 8, 40, 200, 124) \
    X(28, KAV_DECOUPLED, KAV, EXTERNAL, 3, 5, 7, 125) \
    X(29, KAV_CONFIGURATION_FAILURES, KAV, EXTERNAL, 3, 5, 7, 126) \
    X(30, MEMORY_ALLOCATION_FAILURES, VOG, EXTERNAL, 3, 5, 7, 127) \
    X(31, SOCKET_ALLOCATION_FAILURES, VOG, EXTERNAL, 3, 5, 7, 128) \
    X(32, KAV_LONG_OPERATIONS, KAV, INTERNAL, 3, 5, 7, 129) \
    X(33, KAV_RECEIVE_BUFFER_ALLOCATION_FAILURES, KAV, EXTERNAL, 200, 2000, 20000, 131) \
    X(34, KAV_NET_PAUSE_TOGGLE, KAV, INTERNAL, 100, 1000, 10000, 132)
// clang-format on

typedef enum MosOscCnt_CounterType : UINT32 {
#define MOS_OSC_CNT_TYPE__ENUMERATOR(value, name, comp, vis, t0, t1, t2, objType) MOS_OSC_CNT_TYPE__##name = (value),
    MOS_OSC_CNT_TYPE_LIST(MOS_OSC_CNT_TYPE__ENUMERATOR)
#undef MOS_OSC_CNT_TYPE__ENUMERATOR
    MOS_OSC_CNT_TYPE__LAST = 35,
} MosOscCnt_CounterType;

#define MOS_OSC_CNT__NUM_WINDOWS 3
// Default window sizes of every type, in seconds.
#define MOS_OSC_CNT__DEFAULT_SHORT_WIN_SEC 60
#define MOS_OSC_CNT__DEFAULT_MEDIUM_WIN_SEC 3600
#define MOS_OSC_CNT__DEFAULT_LONG_WIN_SEC 86400
// The largest window a counter accepts (one day); 0 switches a window off.
#define MOS_OSC_CNT__MAX_WIN_SIZE_SEC 86400
// descriptorSize of network and device counters.
#define MOS_OSC_CNT__NET_DESCRIPTOR_SIZE 32

// What a counter counts for: a network peer's address with the peer's id,
// a server or a device. Travels to the manager inside the query record.
typedef struct MosOscCnt_CounterDescriptor {
    MosOscCnt_CounterType type;
    UINT32 descriptorSize; // bytes of OSCDesc in use
    union {
        struct {
            NetAddress addr;
            ObjectId remoteObjId;
        } netDesc;
        struct {
            ObjectId tgtId;
        } tgtDesc;
        struct {
            ObjectId devId;
        } devDesc;
    } OSCDesc;
} MosOscCnt_CounterDescriptor;

static_assert(sizeof(MosOscCnt_CounterDescriptor) == 40);
static_assert(offsetof(MosOscCnt_CounterDescriptor, descriptorSize) == 4);
static_assert(offsetof(MosOscCnt_CounterDescriptor, OSCDesc) == 8);
static_assert(offsetof(MosOscCnt_CounterDescriptor, OSCDesc.netDesc.remoteObjId) == 32);

typedef struct MosOscCnt_Window {
    UINT32 threshold;           // total weight at which the window oscillates
    MosTicks_Cnt winSizeTicks;  // 0: window off
    MosTicks_Cnt startCNT;      // tick the current window started
    UINT32 totalWeight;         // weight in the current window
    UINT32 lastOscillationCount;
    MosTicks_Cnt lastOscillationTime; // 0: never oscillated
    UINT32 maxFailuresCount;          // largest total of any window
    MosTicks_Cnt maxFailuresTime;
    UINT32 windowCnt; // windows started
} MosOscCnt_Window;

static_assert(sizeof(MosOscCnt_Window) == 64);

// A counter, a debug-query object of its type from creation to destruction.
// Every field is read and written under lock, so failures counted at the
// same moment on several threads all count.
typedef struct MosOscCnt_Counter {
    MosOscCnt_CounterDescriptor desc;
    MosOscCnt_Window windows[MOS_OSC_CNT__NUM_WINDOWS];
    BOOL wasReset; // a change worth reporting once: the counter had oscillated before a reset
    MosObj proboObj;
    MosFastlock_Base lock;
} MosOscCnt_Counter, *PMosOscCnt_Counter;

// The debug-query record of a counter: its descriptor, windows (times in
// ticks) and reset mark as they stand.
typedef struct MosOscCnt_ProboQuery {
    MosOscCnt_CounterDescriptor desc;
    MosOscCnt_Window windows[MOS_OSC_CNT__NUM_WINDOWS];
    BOOL wasReset;
    UINT32 padding; // zero
} MosOscCnt_ProboQuery;

static_assert(sizeof(MosOscCnt_ProboQuery) == 240);
static_assert(offsetof(MosOscCnt_ProboQuery, windows) == 40);
static_assert(offsetof(MosOscCnt_ProboQuery, wasReset) == 232);

typedef struct MosOscCnt_WindowParams {
    UINT32 sizeInSec; // 0: window off
    UINT32 threshold;
} MosOscCnt_WindowParams;

typedef struct MosOscCnt_CounterParams {
    MosOscCnt_WindowParams windowParams[MOS_OSC_CNT__NUM_WINDOWS];
} MosOscCnt_CounterParams;

static_assert(sizeof(MosOscCnt_CounterParams) == 24);

// The query form of one window (times in milliseconds of the tick clock).
typedef struct MosOscCnt_QueryWindow {
    UINT32 threshold;
    UINT32 windowSizeInSec;
    UINT32 lastOscillationCount;
    UINT64 lastOscillationTime;
    UINT64 lastOscillationTimeDeltaMillis;
    UINT32 maxFailuresCount;
    UINT64 maxFailuresTime;
    UINT64 maxFailuresTimeDeltaMillis;
    UINT32 windowCnt;
} MOS_PACKED MosOscCnt_QueryWindow;

static_assert(sizeof(MosOscCnt_QueryWindow) == 52);
static_assert(offsetof(MosOscCnt_QueryWindow, windowSizeInSec) == 4);
static_assert(offsetof(MosOscCnt_QueryWindow, lastOscillationCount) == 8);
static_assert(offsetof(MosOscCnt_QueryWindow, lastOscillationTime) == 12);
static_assert(offsetof(MosOscCnt_QueryWindow, lastOscillationTimeDeltaMillis) == 20);
static_assert(offsetof(MosOscCnt_QueryWindow, maxFailuresCount) == 28);
static_assert(offsetof(MosOscCnt_QueryWindow, maxFailuresTime) == 32);
static_assert(offsetof(MosOscCnt_QueryWindow, maxFailuresTimeDeltaMillis) == 40);
static_assert(offsetof(MosOscCnt_QueryWindow, windowCnt) == 48);

// The record the manager receives per counter; a window that is off is all zero.
typedef struct MosOscCnt_QueryCounter {
    MosOscCnt_CounterDescriptor desc;
    MosOscCnt_QueryWindow windows[MOS_OSC_CNT__NUM_WINDOWS];
} MOS_PACKED MosOscCnt_QueryCounter;

static_assert(sizeof(MosOscCnt_QueryCounter) == 196);
static_assert(offsetof(MosOscCnt_QueryCounter, windows) == 40);

// Called for failures counted by type rather than on a counter.
typedef void (*MosOscCnt_FailureNotifyCK)(MosOscCnt_CounterType type, UINT32 weight);

// Creates the layer's lock and registers a debug-query type per counter type
// (the registry must exist); MOS_RC__SUCCESS.
Mos_RC mosOscCntLayer_Init(void);
// A notification callback or a counter still registered is a broken invariant.
void mosOscCntLayer_Destroy(void);

// Sets up *pCounter (owned by the caller) from the parameters and the
// descriptor. MOS_RC__INVALID (counter left zeroed) for a type outside 1 to
// 34; MOS_RC__PARAMETER_OUT_OF_RANGE for a window above
// MOS_OSC_CNT__MAX_WIN_SIZE_SEC.
Mos_RC mosOscCnt_Create(MosOscCnt_Counter *pCounter, const MosOscCnt_CounterParams *pInitParams,
                        const MosOscCnt_CounterDescriptor *pDesc);
// Releases what Create set up and zeroes the counter; a zeroed counter is
// left alone.
void mosOscCnt_Destroy(MosOscCnt_Counter *pCounter);
// Adds weight to every window that is on, starting a new window first where
// the current one has expired (or none has started yet).
void mosOscCnt_FailureOccurrence(MosOscCnt_Counter *pCounter, UINT32 weight);
// Fills *pQuery (the caller's) with the descriptor and every window that is on.
void mosOscCnt_GetCounter(MosOscCnt_Counter *pCounter, MosOscCnt_QueryCounter *pQuery);
// TRUE once after a reset of a counter that had oscillated; otherwise TRUE
// when a window oscillated within the last timeDeltaInMillis milliseconds
// (0: ever).
BOOL mosOscCnt_HasCounterChanged(MosOscCnt_Counter *pCounter, UINT64 timeDeltaInMillis);
// The same answer, leaving a pending reset report in place.
BOOL mosOscCnt_PeekCounterChanged(MosOscCnt_Counter *pCounter, UINT64 timeDeltaInMillis);
// Stores one window's size and threshold; a new size clears the window's
// statistics. MOS_RC__PARAMETER_OUT_OF_RANGE for an index above 2 or a size
// above MOS_OSC_CNT__MAX_WIN_SIZE_SEC (both counted as
// MOS_DIAG_COUNTER__OSC_CNT_WIN_OUT_OF_RANGE).
Mos_RC mosOscCnt_SetWindowParams(MosOscCnt_Counter *pCounter, UINT32 windowIndexToSet,
                                 const MosOscCnt_WindowParams *pWinParams);
// The three windows in order; stops at, and returns, the first refusal.
Mos_RC mosOscCnt_SetParams(MosOscCnt_Counter *pCounter, const MosOscCnt_CounterParams *pCounterParams);
// Clears every window's statistics; sizes and thresholds stay.
void mosOscCnt_ResetCounter(MosOscCnt_Counter *pCounter);

// MOS_RC__SUCCESS when a counter accepts every window of pParams, else
// MOS_RC__PARAMETER_OUT_OF_RANGE; lets a caller refuse before changing anything.
Mos_RC mosOscCnt_CheckParams(const MosOscCnt_CounterParams *pParams);
// The default windows of a type; MOS_RC__INVALID for a type of 35 or more.
Mos_RC mosOscCnt_InitOscParamsWithDefaults(MosOscCnt_CounterType type, MosOscCnt_CounterParams *pOscCntParams);
void mosOscCnt_CopyOscParams(MosOscCnt_CounterParams *pDst, const MosOscCnt_CounterParams *pSrc);
// Times from deltas against the current clock, and the reverse; a time of 0
// (never) stays 0 and has delta 0.
void mosOscCnt_ReCalcTimesFromDeltas(MosOscCnt_QueryCounter *pQuery);
void mosOscCnt_ReCalcDeltasFromTimes(MosOscCnt_QueryCounter *pQuery);
// TRUE when a window that is on has a non-zero threshold and oscillated.
BOOL mosOscCnt_IsNonZeroCounter(const MosOscCnt_QueryCounter *pQuery);
// TRUE for the types of network peers (1 to 24).
BOOL mosOscCnt_IsNetCounter(MosOscCnt_CounterType type);
// Sort order of query records (<0, 0, >0): by type unless both are network
// counters, which go by component, remote id, address family, address, type.
int mosOscCnt_CompareCnts(const MosOscCnt_QueryCounter *pFirst, const MosOscCnt_QueryCounter *pSecond);
// Component and visibility of a type; NONE / INTERNAL for a type of 35 or more.
MosOscCnt_CompType mosOscCnt_GetCounterComponentType(MosOscCnt_CounterType type);
MosOscCnt_VisibilityType mosOscCnt_GetCounterVisibilityType(MosOscCnt_CounterType type);
// The type's name without prefix (static text); "UNKNOWN" for 35 or more.
const CHAR_A *mosOscCnt_GetTypeName(MosOscCnt_CounterType type);

// One callback per type: MOS_RC__INVALID for a type of 35 or more,
// MOS_RC__ALREADY_EXISTS when the type has one.
Mos_RC mosOscCnt_RegisterFailureNotifyCallback(MosOscCnt_CounterType type, MosOscCnt_FailureNotifyCK notifyCK);
// MOS_RC__INVALID for a type of 35 or more, MOS_RC__NOT_FOUND when notifyCK
// is not the type's callback.
Mos_RC mosOscCnt_UnregisterFailureNotifyCallback(MosOscCnt_CounterType type, MosOscCnt_FailureNotifyCK notifyCK);
// Calls the type's callback, if any, outside the layer lock.
void mosOscCnt_FailureOccurrenceNotify(MosOscCnt_CounterType type, UINT32 weight);
// Debug-query callback: the MosOscCnt_ProboQuery of the counter of pObj.
void mosOscCnt_ProboQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
