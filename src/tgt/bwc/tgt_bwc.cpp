/*
 * Counts I/O in two ways: through a MosBWC counter behind a lock, and in a ring of time frames
 * that tells whether traffic has stayed low. Each structure has its own fast lock, which must be
 * created by its init function before any other call. TgtBwcSlidingWindow_AddIO adds to the frame
 * of the current tick, and TgtBwcSlidingWindow_IsSilent holds the frames against the limits. No
 * timer empties the frames; both functions do so when they meet a frame from another cycle.
 */
#include "bwc/tgt_bwc.h"

#include <cstring>

#include "mos_assert.h"

#define TGT_BWC__LOCK_CLASS ((MosContentionId)3401)
#define TGT_BWC__SLIDING_LOCK_CLASS ((MosContentionId)3402)
#define TGT_BWC__MIN_SLIDING_WINDOW_MS 10

void tgtBwc_Init(TgtBwc *pTgtBwc)
{
    mosBWC_Create(&pTgtBwc->counter, MOS_BWC__DEFAULT_WIN_SIZE);
    mosFastlock_Create(&pTgtBwc->fastLock, TGT_BWC__LOCK_CLASS);
}

void tgtBwc_Destroy(TgtBwc *pTgtBwc)
{
    mosBWC_Destroy(&pTgtBwc->counter);
    mosFastlock_Destroy(&pTgtBwc->fastLock);
}

Mos_RC tgtBwc_GetLastWindow(TgtBwc *pTgtBwc, MosBWC_QueryWindow *pLastWindow)
{
    MosFastlockGuard guard(&pTgtBwc->fastLock);
    return mosBWC_GetLastWindow(&pTgtBwc->counter, pLastWindow);
}

Mos_RC tgtBWC_EventOccurrenceIntrn(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num, BOOL bValidate)
{
    // Only the weight is checked, and only on request; the two wrappers below differ in nothing
    // but this flag.
    if (bValidate) {
        MOS_ASSERT(weight <= TGT_BWC__MAX_VALIDATED_WEIGHT);
    }
    MosFastlockGuard guard(&pTgtBwc->fastLock);
    return mosBWC_EventOccurrence(&pTgtBwc->counter, weight, num);
}

Mos_RC tgtBWC_EventOccurrence(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num)
{
    return tgtBWC_EventOccurrenceIntrn(pTgtBwc, weight, num, TRUE);
}

Mos_RC tgtBWC_EventOccurrenceNoValidation(TgtBwc *pTgtBwc, UINT32 weight, UINT32 num)
{
    return tgtBWC_EventOccurrenceIntrn(pTgtBwc, weight, num, FALSE);
}

// ---- Sliding window ---------------------------------------------------------

static MosTicks_Cnt tgtBwcSliding_FrameTicks(const TgtBwcSlidingWindow *pWin)
{
    return mosTicks_MillisToTicks(pWin->frameSizeInMS);
}

// Empties a frame last written in another cycle and gives it the current one.
static void tgtBwcSliding_Refresh(TgtBwcSlide *pFrame, MosTicks_Cnt cycle)
{
    // Despite its name, lastUpdateTick holds a cycle number, the current tick divided by the
    // window's ticks.
    if (pFrame->lastUpdateTick != cycle) {
        pFrame->currNumOfIOs = 0;
        pFrame->currLbs = 0;
        pFrame->lastUpdateTick = cycle;
    }
}

void TgtBwcSlidingWindow_UpdateParams(TgtBwcSlidingWindow *pSlidingWindow, UINT32 windowSizeInMS,
                                      UINT32 maxAllowedNumOfIOsInSilence, UINT32 maxAllowedLbsInSilence)
{
    // The frame size becomes a divisor when ticks are mapped to frames, so it must not round down
    // to 0 ms.
    MOS_ASSERT(windowSizeInMS >= TGT_BWC__MIN_SLIDING_WINDOW_MS);
    MosFastlockGuard guard(&pSlidingWindow->fastLock);
    // The division drops the remainder, so the window really covered can be a little shorter than
    // the one asked for.
    pSlidingWindow->frameSizeInMS = windowSizeInMS / BWC_SLIDING_WINDOW_SIZE_IN_FRAMES;
    pSlidingWindow->maxAllowedNumOfIOsInSilence = maxAllowedNumOfIOsInSilence;
    pSlidingWindow->maxAllowedLbsInSilence = maxAllowedLbsInSilence;
    // Old frames carry cycle numbers computed from the previous frame size, which cannot be
    // compared with new ones. The history is dropped, so the window counts as silent until new I/O
    // arrives.
    memset(pSlidingWindow->frames, 0, sizeof(pSlidingWindow->frames));
}

void TgtBwcSlidingWindow_Init(TgtBwcSlidingWindow *pSlidingWindow, UINT32 windowSizeInMS,
                              UINT32 maxAllowedNumOfIOsInSilence, UINT32 maxAllowedLbsInSilence)
{
    memset(pSlidingWindow, 0, sizeof(*pSlidingWindow));
    // The lock must exist before the parameters are set, because TgtBwcSlidingWindow_UpdateParams
    // takes it.
    mosFastlock_Create(&pSlidingWindow->fastLock, TGT_BWC__SLIDING_LOCK_CLASS);
    TgtBwcSlidingWindow_UpdateParams(pSlidingWindow, windowSizeInMS, maxAllowedNumOfIOsInSilence,
                                     maxAllowedLbsInSilence);
}

void TgtBwcSlidingWindow_Destroy(TgtBwcSlidingWindow *pSlidingWindow)
{
    mosFastlock_Destroy(&pSlidingWindow->fastLock);
}

void TgtBwcSlidingWindow_AddIO(TgtBwcSlidingWindow *pSlidingWindow, UINT32 numOfIOsToAdd, UINT32 LbsToAdd)
{
    MosFastlockGuard guard(&pSlidingWindow->fastLock);
    MosTicks_Cnt frameTicks = tgtBwcSliding_FrameTicks(pSlidingWindow);
    MosTicks_Cnt windowTicks = frameTicks * BWC_SLIDING_WINDOW_SIZE_IN_FRAMES;
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    // If a frame were 100 ticks and the window 1000, tick 2345 would fall in cycle 2 and frame 345
    // / 100 = 3.
    TgtBwcSlide *pFrame = &pSlidingWindow->frames[(now % windowTicks) / frameTicks];
    // Must come before the additions, or they would pile onto counts left from an earlier cycle.
    tgtBwcSliding_Refresh(pFrame, now / windowTicks);
    pFrame->currNumOfIOs += numOfIOsToAdd;
    pFrame->currLbs += LbsToAdd;
}

BOOL TgtBwcSlidingWindow_IsSilent(TgtBwcSlidingWindow *pSlidingWindow)
{
    // The query needs the lock as well, since refreshing writes to the frames.
    MosFastlockGuard guard(&pSlidingWindow->fastLock);
    MosTicks_Cnt windowTicks = tgtBwcSliding_FrameTicks(pSlidingWindow) * BWC_SLIDING_WINDOW_SIZE_IN_FRAMES;
    MosTicks_Cnt cycle = mosTicks_GetCurrentTick() / windowTicks;
    BOOL bSilent = TRUE;
    for (TgtBwcSlide &frame : pSlidingWindow->frames) {
        tgtBwcSliding_Refresh(&frame, cycle);
        // Each frame is judged by itself, not by the sum, and reaching a limit is still silent:
        // with a limit of 5 I/Os, two frames of 5 pass and one of 6 does not.
        if (frame.currNumOfIOs > pSlidingWindow->maxAllowedNumOfIOsInSilence ||
            frame.currLbs > pSlidingWindow->maxAllowedLbsInSilence) {
            bSilent = FALSE;
        }
    }
    return bSilent;
}
