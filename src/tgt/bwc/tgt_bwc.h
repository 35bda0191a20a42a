// Locked bandwidth counters and the sliding window of recent I/O. A TgtBwc is
// the runtime's bandwidth counter under a fast lock of its own, so device and
// comb statistics can be fed from any uthread; the sliding window splits a
// window into ten frames and tells whether user I/O has been quiet lately.
#pragma once

#include "mos_bwc.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"

// A weight above this in a validated event is a broken invariant (LBs of one
// I/O, at most 1 MiB).
#define TGT_BWC__MAX_VALIDATED_WEIGHT 2048

typedef struct _TgtBwc {
    MosBWC_Counter counter; // windows of the layer's default size
    MosFastlock_Base fastLock;
} TgtBwc;

void tgtBwc_Init(TgtBwc *pTgtBwc);
void tgtBwc_Destroy(TgtBwc *pTgtBwc);
// The last complete window into *pLastWindow; the counter's code.
Mos_RC tgtBwc_GetLastWindow(TgtBwc *pTgtBwc, MosBWC_QueryWindow *pLastWindow);
// Adds num events of total weight; with bValidate a weight above
// TGT_BWC__MAX_VALIDATED_WEIGHT is a broken invariant. The counter's code.
Mos_RC tgtBWC_EventOccurrenceIntrn(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num, BOOL bValidate);
Mos_RC tgtBWC_EventOccurrence(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num);
Mos_RC tgtBWC_EventOccurrenceNoValidation(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num);

#define BWC_SLIDING_WINDOW_SIZE_IN_FRAMES 10

typedef struct _TgtBwcSlide {
    UINT32 currNumOfIOs;
    UINT32 currLbs;
    MosTicks_Cnt lastUpdateTick; // the window cycle in which the frame was last written
} TgtBwcSlide;

typedef struct _TgtBwcSlidingWindow {
    UINT32 frameSizeInMS;
    TgtBwcSlide frames[BWC_SLIDING_WINDOW_SIZE_IN_FRAMES];
    MosFastlock_Base fastLock;
    UINT32 maxAllowedNumOfIOsInSilence;
    UINT32 maxAllowedLbsInSilence;
} TgtBwcSlidingWindow;

// A window of windowSizeInMS (at least 10 ms, else a broken invariant) in ten
// frames, quiet while no frame holds more than the given I/Os and LBs.
void TgtBwcSlidingWindow_Init(TgtBwcSlidingWindow *pSlidingWindow, UINT32 windowSizeInMS,
                              UINT32 maxAllowedNumOfIOsInSilence, UINT32 maxAllowedLbsInSilence);
// New size and limits; every frame starts empty.
void TgtBwcSlidingWindow_UpdateParams(TgtBwcSlidingWindow *pSlidingWindow, UINT32 windowSizeInMS,
                                      UINT32 maxAllowedNumOfIOsInSilence, UINT32 maxAllowedLbsInSilence);
void TgtBwcSlidingWindow_Destroy(TgtBwcSlidingWindow *pSlidingWindow);
// Counts I/Os and LBs in the current frame.
void TgtBwcSlidingWindow_AddIO(TgtBwcSlidingWindow *pSlidingWindow, UINT32 numOfIOsToAdd, UINT32 LbsToAdd);
// TRUE when no frame of the current cycle holds more than the limits; frames
// last written in an earlier cycle count as empty.
BOOL TgtBwcSlidingWindow_IsSilent(TgtBwcSlidingWindow *pSlidingWindow);
