/*
 * Measures event counts and weights over fixed time windows. Each counter has two windows, the
 * current one and the one before it, and no timer drives them: recording an event first moves the
 * windows on to the present tick, while a query works out from the clock which window ended last
 * and changes nothing. Window size and enable state may be set per counter or left at a default
 * that is looked up in the layer on each use. The layer must therefore be initialised before a
 * counter that uses its window size is created.
 */
#include "mos_bwc.h"

#include <atomic>
#include <cstring>

#include "mos_assert.h"

namespace {

// The layer's settings change while counters on other threads read them,
// so both are atomics.
struct MosBWC_Layer {
    // Zero before initialisation and after destruction, which the assertion in mosBWC_WinSizeTicks
    // relies on.
    std::atomic<MosTicks_Cnt> winSizeTicks;
    // Holds enabled or disabled, not the default state, because the default refers to this very
    // field.
    std::atomic<UINT32> enabledState;
};

MosBWC_Layer bwcLayer_G;

BOOL mosBWC_IsValidWinSizeSec(UINT32 winSizeSec)
{
    return winSizeSec >= 1 && winSizeSec <= MOS_BWC__MAX_WIN_SIZE_SEC ? TRUE : FALSE;
}

MosTicks_Cnt mosBWC_SecToTicks(UINT32 winSizeSec)
{
    // Widening before the multiplication keeps the product in 64 bits.
    return mosTicks_MillisToTicks((UINT64)winSizeSec * 1000);
}

// The default is resolved on each call instead of being copied into the counter, so a change of
// the layer's size reaches such counters without visiting them.
UINT64 mosBWC_WinSizeTicks(const MosBWC_Counter *pCounter)
{
    MosTicks_Cnt size = pCounter->winSizeTicks;
    if (size == (MosTicks_Cnt)MOS_BWC__DEFAULT_WIN_SIZE) {
        size = bwcLayer_G.winSizeTicks.load(std::memory_order_relaxed);
    }
    MOS_ASSERT_DESC(size > 0, "bandwidth counter used before its layer");
    return (UINT64)size;
}

UINT64 mosBWC_Now()
{
    return (UINT64)mosTicks_GetCurrentTick();
}

// Clears a window and places it at [start, start + size).
void mosBWC_PlaceWindow(MosBWC_Window *pWin, UINT64 start, UINT64 size)
{
    memset(pWin, 0, sizeof(*pWin));
    pWin->startCNT = start;
    pWin->endCNT = start + size;
}

// Makes the current window the one that holds now, when the current one has
// ended. The other window then always is the one just before it.
void mosBWC_Advance(MosBWC_Counter *pCounter, UINT64 now)
{
    MosBWC_Window *pCurr = &pCounter->windows[pCounter->currWinIndex];
    // The end tick is exclusive: an event at exactly endCNT belongs to the next window.
    if (now < pCurr->endCNT) {
        return;
    }
    // This is the size now in force; windows already placed keep the length they were given.
    const UINT64 size = mosBWC_WinSizeTicks(pCounter);
    // When now lies beyond the window that follows the current one, the
    // current one is replaced by an empty window just before the one that
    // holds now, so that no event lands in a window that has ended.
    if (now - pCurr->endCNT >= size) {
        // With size 100, current window [200, 300) and now 570, the empty window becomes [400,
        // 500) and the new one [500, 600). At now 350 this step is skipped, so [200, 300) keeps
        // its counts and [300, 400) follows. The subtraction cannot wrap, because now is at least
        // size here.
        mosBWC_PlaceWindow(pCurr, size * (now / size) - size, size);
    }
    // After the flip pCurr still points at the window just left, whose end is the start of the new
    // one.
    pCounter->currWinIndex ^= 1;
    mosBWC_PlaceWindow(&pCounter->windows[pCounter->currWinIndex], pCurr->endCNT, size);
}

// Rounds down to whole seconds, but gives at least 1 because mosBWC_GetLastAvgs divides by the
// result.
UINT32 mosBWC_WindowSeconds(UINT64 lengthTicks)
{
    UINT64 seconds = mosTicks_TicksToMillis((MosTicks_Cnt)lengthTicks) / 1000;
    return seconds == 0 ? 1 : (UINT32)seconds;
}

UINT32 mosBWC_DivRoundUp(UINT32 value, UINT32 divisor)
{
    // The sum is made in 64 bits so that a large value cannot overflow. 10 over 4 gives 3, and any
    // non-zero value gives at least 1, so light traffic does not show as none.
    return (UINT32)(((UINT64)value + divisor - 1) / divisor);
}

} // namespace

// Without parameters the counters are enabled with the default size, and a winSize of 0 also
// selects that size. The range check comes before both stores, so a rejected size leaves the
// settings as they were.
Mos_RC mosBWCLayer_Init(const MosBWC_InitParams *pInitParams)
{
    UINT32 winSizeSec = MOS_BWC__DEFAULT_LAYER_WIN_SIZE_SEC;
    BOOL bEnable = TRUE;
    if (pInitParams != nullptr) {
        winSizeSec = pInitParams->winSize == 0 ? MOS_BWC__DEFAULT_LAYER_WIN_SIZE_SEC : pInitParams->winSize;
        bEnable = pInitParams->bEnableCounters;
    }
    if (!mosBWC_IsValidWinSizeSec(winSizeSec)) {
        return MOS_RC__INVALID;
    }
    bwcLayer_G.winSizeTicks.store(mosBWC_SecToTicks(winSizeSec), std::memory_order_relaxed);
    bwcLayer_G.enabledState.store(bEnable ? MOS_BWC_ENABLE_STATE__ENABLED : MOS_BWC_ENABLE_STATE__DISABLED,
                                  std::memory_order_relaxed);
    return MOS_RC__SUCCESS;
}

// Counters that follow the layer's state refuse events from here on.
void mosBWCLayer_Destroy(void)
{
    bwcLayer_G.winSizeTicks.store(0, std::memory_order_relaxed);
    bwcLayer_G.enabledState.store(MOS_BWC_ENABLE_STATE__DISABLED, std::memory_order_relaxed);
}

// Windows start at multiples of their size, not at the moment of creation: with size 100 and now
// 570 the current window is [500, 600) and the previous one [400, 500).
void mosBWC_Create(MosBWC_Counter *pBWC, UINT32 winSize)
{
    MOS_ASSERT_DESC(winSize == MOS_BWC__DEFAULT_WIN_SIZE || mosBWC_IsValidWinSizeSec(winSize),
                    "bandwidth window size out of range");
    // Clearing also sets currWinIndex to 0, which makes windows[0], placed below, the current one.
    memset(pBWC, 0, sizeof(*pBWC));
    pBWC->state = MOS_BWC_ENABLE_STATE__DEFAULT;
    pBWC->winSizeTicks = winSize == MOS_BWC__DEFAULT_WIN_SIZE ? (MosTicks_Cnt)MOS_BWC__DEFAULT_WIN_SIZE
                                                               : mosBWC_SecToTicks(winSize);
    const UINT64 size = mosBWC_WinSizeTicks(pBWC);
    const UINT64 start = size * (mosBWC_Now() / size);
    mosBWC_PlaceWindow(&pBWC->windows[0], start, size);
    // The other window stands for the empty one before, so that a reader of
    // a new counter sees a window of the right length.
    mosBWC_PlaceWindow(&pBWC->windows[1], start - size, size);
}

void mosBWC_Destroy(MosBWC_Counter *pCounter)
{
    memset(pCounter, 0, sizeof(*pCounter));
}

// weight is the total for the whole call and is added once, not multiplied by num; maximum and
// minimum are therefore per call, not per event. A disabled counter returns MOS_RC__INVALID
// without moving its windows.
Mos_RC mosBWC_EventOccurrence(MosBWC_Counter *pCounter, UINT32 weight, UINT32 num)
{
    if (!mosBWC_IsEnabled(pCounter)) {
        return MOS_RC__INVALID;
    }
    // Must come before the window is picked, since it may switch currWinIndex.
    mosBWC_Advance(pCounter, mosBWC_Now());
    MosBWC_Window *pWin = &pCounter->windows[pCounter->currWinIndex];
    pWin->numOccured += num;
    pWin->totalWeight += weight;
    if (weight > pWin->maxWeight) {
        pWin->maxWeight = weight;
    }
    // A minimum of 0 means nothing is recorded yet, as a newly placed window is zeroed; without
    // that test no weight could be below it. Weights 30, 10 and 20 leave a minimum of 10.
    if (pWin->minWeight == 0 || weight < pWin->minWeight) {
        pWin->minWeight = weight;
    }
    return MOS_RC__SUCCESS;
}

// Reports the last complete window without advancing the counter. For size 100 and current window
// [200, 300), now 250 reports the other window, now 350 reports the current one, which has ended,
// and now 400 or later reports an empty window, since the last complete one saw no events.
Mos_RC mosBWC_GetLastWindow(MosBWC_Counter *pCounter, MosBWC_QueryWindow *pLastWindow)
{
    if (!mosBWC_IsEnabled(pCounter)) {
        return MOS_RC__INVALID;
    }
    memset(pLastWindow, 0, sizeof(*pLastWindow));
    const UINT64 now = mosBWC_Now();
    const UINT64 size = mosBWC_WinSizeTicks(pCounter);
    const MosBWC_Window *pCurr = &pCounter->windows[pCounter->currWinIndex];
    const MosBWC_Window *pLast;
    if (now < pCurr->endCNT) {
        pLast = &pCounter->windows[pCounter->currWinIndex ^ 1];
    } else if (now - pCurr->endCNT < size) {
        pLast = pCurr;
    } else {
        // Counts and weights stay at the zeros set above; the length is still filled in so that
        // averages can be divided by it.
        pLastWindow->numSeconds = mosBWC_WindowSeconds(size);
        return MOS_RC__SUCCESS;
    }
    pLastWindow->numOccured = pLast->numOccured;
    pLastWindow->totalWeight = pLast->totalWeight;
    pLastWindow->maxWeight = pLast->maxWeight;
    pLastWindow->minWeight = pLast->minWeight;
    // Taken from the window itself, because the configured size may have changed since it was
    // placed.
    pLastWindow->numSeconds = mosBWC_WindowSeconds(pLast->endCNT - pLast->startCNT);
    return MOS_RC__SUCCESS;
}

// Gives per-second averages of the last complete window, rounded up. When the counter is disabled
// the outputs are left untouched.
Mos_RC mosBWC_GetLastAvgs(MosBWC_Counter *pCounter, UINT32 *pLastAvgWeight, UINT32 *pLastAvgOccur)
{
    MosBWC_QueryWindow last;
    Mos_RC rc = mosBWC_GetLastWindow(pCounter, &last);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    *pLastAvgWeight = mosBWC_DivRoundUp(last.totalWeight, last.numSeconds);
    *pLastAvgOccur = mosBWC_DivRoundUp(last.numOccured, last.numSeconds);
    return MOS_RC__SUCCESS;
}

Mos_RC mosBWC_SetActiveState(MosBWC_Counter *pCounter, UINT32 newState)
{
    // The layer handle is compared before any field is read, as it does not stand for a real
    // counter.
    if (pCounter == MOS_BWC__LAYER) {
        if (newState != MOS_BWC_ENABLE_STATE__DISABLED && newState != MOS_BWC_ENABLE_STATE__ENABLED) {
            return MOS_RC__INVALID;
        }
        bwcLayer_G.enabledState.store(newState, std::memory_order_relaxed);
        return MOS_RC__SUCCESS;
    }
    // Checked on the raw number before the cast, so no value beyond the known states is stored.
    if (newState > MOS_BWC_ENABLE_STATE__DEFAULT) {
        return MOS_RC__INVALID;
    }
    pCounter->state = (MosBWC_EnableState)newState;
    return MOS_RC__SUCCESS;
}

// Touches the setting alone: the current window runs to its old end, and the new size applies from
// the next one placed.
Mos_RC mosBWC_ChangeWindowSize(MosBWC_Counter *pCounter, UINT32 newWindowSize)
{
    // Storing the marker makes the counter follow the layer again; the layer has nothing to
    // follow, so it goes on to the range check.
    if (pCounter != MOS_BWC__LAYER && newWindowSize == MOS_BWC__DEFAULT_WIN_SIZE) {
        pCounter->winSizeTicks = (MosTicks_Cnt)MOS_BWC__DEFAULT_WIN_SIZE;
        return MOS_RC__SUCCESS;
    }
    if (!mosBWC_IsValidWinSizeSec(newWindowSize)) {
        return MOS_RC__INVALID;
    }
    if (pCounter == MOS_BWC__LAYER) {
        bwcLayer_G.winSizeTicks.store(mosBWC_SecToTicks(newWindowSize), std::memory_order_relaxed);
    } else {
        pCounter->winSizeTicks = mosBWC_SecToTicks(newWindowSize);
    }
    return MOS_RC__SUCCESS;
}

BOOL mosBWC_IsEnabled(MosBWC_Counter *pCounter)
{
    UINT32 state = MOS_BWC_ENABLE_STATE__DEFAULT;
    if (pCounter != MOS_BWC__LAYER) {
        state = pCounter->state;
    }
    // A counter's own enabled or disabled state wins over the layer's; the default state and the
    // layer handle both end up reading the layer.
    if (state == MOS_BWC_ENABLE_STATE__DEFAULT) {
        state = bwcLayer_G.enabledState.load(std::memory_order_relaxed);
    }
    return state == MOS_BWC_ENABLE_STATE__ENABLED ? TRUE : FALSE;
}
