// Bandwidth counters: two alternating fixed-length time windows that total
// event counts and weights (bytes, latencies); readers see the last complete
// window and its averages per second. A counter is not locked: its owner
// serialises access. Every time is read from the tick source (mos_ticks).
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_ticks.h"

typedef enum MosBWC_EnableState : UINT32 {
    MOS_BWC_ENABLE_STATE__DISABLED = 0,
    MOS_BWC_ENABLE_STATE__ENABLED = 1,
    MOS_BWC_ENABLE_STATE__DEFAULT = 2, // follow the layer
} MosBWC_EnableState;

// A window size in seconds (or in ticks, in winSizeTicks) that selects the
// layer's size.
#define MOS_BWC__DEFAULT_WIN_SIZE 0xFFFFFFFFu
#define MOS_BWC__DEFAULT_LAYER_WIN_SIZE_SEC 5
#define MOS_BWC__MAX_WIN_SIZE_SEC 3600
// The counter pointer that addresses the layer in SetActiveState,
// ChangeWindowSize and IsEnabled.
#define MOS_BWC__LAYER ((MosBWC_Counter *)~(uintptr_t)0)

typedef struct MosBWC_Window {
    UINT64 startCNT; // tick the window starts
    UINT64 endCNT;   // tick it ends (not included)
    UINT32 numOccured;
    UINT32 totalWeight;
    UINT32 maxWeight;
    UINT32 minWeight; // 0: none yet
} MosBWC_Window;

typedef struct MosBWC_Counter {
    MosBWC_Window windows[2];
    MosTicks_Cnt winSizeTicks; // MOS_BWC__DEFAULT_WIN_SIZE: the layer's size
    MosBWC_EnableState state;
    UINT32 currWinIndex;
} MosBWC_Counter;

typedef struct MosBWC_InitParams {
    UINT32 winSize; // seconds; 0: 5
    BOOL bEnableCounters;
} MosBWC_InitParams;

// The last complete window as debug queries and the manager's replies carry it.
typedef struct MosBWC_QueryWindow {
    UINT32 numOccured;
    UINT32 totalWeight;
    UINT32 maxWeight;
    UINT32 minWeight;
    UINT32 numSeconds; // the window's length, at least 1
} MOS_PACKED MosBWC_QueryWindow;

static_assert(sizeof(MosBWC_QueryWindow) == 20);
static_assert(offsetof(MosBWC_QueryWindow, totalWeight) == 4);
static_assert(offsetof(MosBWC_QueryWindow, maxWeight) == 8);
static_assert(offsetof(MosBWC_QueryWindow, minWeight) == 12);
static_assert(offsetof(MosBWC_QueryWindow, numSeconds) == 16);

// Stores the layer's window size and state (NULL: 5 s, enabled); ticks must
// be initialised. MOS_RC__INVALID for a size above 3600 s.
Mos_RC mosBWCLayer_Init(const MosBWC_InitParams *pInitParams);
void mosBWCLayer_Destroy(void);

// Sets up *pBWC (the caller's) following the layer's state, with windows of
// winSize seconds (1 to 3600; anything else but MOS_BWC__DEFAULT_WIN_SIZE is
// a broken invariant), the first aligned to a multiple of the size.
void mosBWC_Create(MosBWC_Counter *pBWC, UINT32 winSize);
void mosBWC_Destroy(MosBWC_Counter *pCounter);
// Adds num events of total weight to the current window, moving to the next
// window as time passes. MOS_RC__INVALID when the counter is disabled.
Mos_RC mosBWC_EventOccurrence(MosBWC_Counter *pCounter, UINT32 weight, UINT32 num);
// The last complete window into *pLastWindow (the caller's); all zero but
// numSeconds once it is more than one window length old. MOS_RC__INVALID
// when the counter is disabled.
Mos_RC mosBWC_GetLastWindow(MosBWC_Counter *pCounter, MosBWC_QueryWindow *pLastWindow);
// Weight and events per second of the last complete window, rounded up.
// MOS_RC__INVALID when the counter is disabled.
Mos_RC mosBWC_GetLastAvgs(MosBWC_Counter *pCounter, UINT32 *pLastAvgWeight, UINT32 *pLastAvgOccur);
// The layer takes DISABLED or ENABLED, a counter any of the three;
// MOS_RC__INVALID otherwise.
Mos_RC mosBWC_SetActiveState(MosBWC_Counter *pCounter, UINT32 newState);
// Seconds from 1 to 3600, or for a counter MOS_BWC__DEFAULT_WIN_SIZE;
// MOS_RC__INVALID otherwise. The current windows keep their bounds.
Mos_RC mosBWC_ChangeWindowSize(MosBWC_Counter *pCounter, UINT32 newWindowSize);
// The counter's own state, or the layer's when it follows the layer.
BOOL mosBWC_IsEnabled(MosBWC_Counter *pCounter);
