/*
 * Adds up the weight of failures per counter in several time windows of different length and
 * records when a window's total reaches its threshold, which is called an oscillation. A counter
 * is created from checked window parameters, registered as a debug object of its type, fed with
 * failures, and read through a query copy or a changed-since check. Each counter has its own lock,
 * while a layer-wide lock guards one notification callback per counter type. The callbacks are
 * separate from the counters: counting a failure does not notify, and notifying counts nothing.
 * The layer must be initialised after the object registry and before the first counter.
 */
#include "mos_osc_cnt.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "usr/mos_trace.h"

// Contention ids of the locks below (the contention hooks keep no data).
#define MOS_OSC_CNT__LOCK_ID 80
#define MOS_OSC_CNT__LAYER_LOCK_ID 81

namespace {

struct MosOscCnt_TypeInfo {
    MosOscCnt_CompType comp;
    MosOscCnt_VisibilityType visibility;
    UINT32 baseThresholds[MOS_OSC_CNT__NUM_WINDOWS];
    const CHAR_A *pName;
    // The id under which counters of this type appear in the debug-object registry.
    UINT32 objTypeId;
};

// Indexed directly by counter type. The macro ignores the list's value column, so the entries must
// stand in value order, without gaps, or a type would get its neighbour's name and thresholds.
constexpr MosOscCnt_TypeInfo kTypeInfo[MOS_OSC_CNT_TYPE__LAST] = {
#define MOS_OSC_CNT__TYPE_INFO(value, name, comp, vis, t0, t1, t2, objType) \
    {MOS_OSC_CNT_COMP_TYPE__##comp, MOS_OSC_CNT_VISIBILITY_TYPE__##vis, {t0, t1, t2}, #name, objType},
    MOS_OSC_CNT_TYPE_LIST(MOS_OSC_CNT__TYPE_INFO)
#undef MOS_OSC_CNT__TYPE_INFO
};

// Same positions as baseThresholds: short window first, long window last.
constexpr UINT32 kDefaultWinSec[MOS_OSC_CNT__NUM_WINDOWS] = {
    MOS_OSC_CNT__DEFAULT_SHORT_WIN_SEC,
    MOS_OSC_CNT__DEFAULT_MEDIUM_WIN_SEC,
    MOS_OSC_CNT__DEFAULT_LONG_WIN_SEC,
};

struct MosOscCntLayer {
    BOOL bInitalized;
    MosObj_Type objTypes[MOS_OSC_CNT_TYPE__LAST]; // slot 0 (INVALID) unused
    // One slot per type, NULL while free; guarded by lock.
    MosOscCnt_FailureNotifyCK mosOscCntFailureNotifyCKs[MOS_OSC_CNT_TYPE__LAST];
    MosFastlock_Base lock;
};

MosOscCntLayer oscCntLayer_G;

BOOL mosOscCnt_IsCreatableType(UINT32 type)
{
    return type > MOS_OSC_CNT_TYPE__INVALID && type < MOS_OSC_CNT_TYPE__LAST ? TRUE : FALSE;
}

// Zero passes, as it is the way to switch a window off.
BOOL mosOscCnt_IsWinSizeValid(UINT32 sizeInSec)
{
    return sizeInSec <= MOS_OSC_CNT__MAX_WIN_SIZE_SEC ? TRUE : FALSE;
}

MosTicks_Cnt mosOscCnt_SecToTicks(UINT32 sizeInSec)
{
    // Widened before multiplying: in 32 bits, 4294968 seconds times 1000 would wrap. Zero stays
    // zero because winSizeTicks == 0 marks a window that is off.
    return sizeInSec == 0 ? 0 : mosTicks_MillisToTicks((UINT64)sizeInSec * 1000);
}

// Clears what a window has measured; size and threshold stay.
void mosOscCnt_ClearWindowStats(MosOscCnt_Window *pWin)
{
    pWin->startCNT = 0;
    pWin->totalWeight = 0;
    pWin->lastOscillationCount = 0;
    pWin->lastOscillationTime = 0;
    pWin->maxFailuresCount = 0;
    pWin->maxFailuresTime = 0;
    // With windowCnt back at 0, the next failure opens a new window whatever the clock says.
    pWin->windowCnt = 0;
}

// A lastOscillationTime of 0 stands for "never". The caller holds the counter's lock, as for the
// other functions ending in Locked.
BOOL mosOscCnt_EverOscillatedLocked(const MosOscCnt_Counter *pCounter)
{
    for (const MosOscCnt_Window &win : pCounter->windows) {
        if (win.lastOscillationTime != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// A pending change report survives until HasCounterChanged has delivered it.
void mosOscCnt_MarkResetLocked(MosOscCnt_Counter *pCounter)
{
    if (mosOscCnt_EverOscillatedLocked(pCounter)) {
        pCounter->wasReset = TRUE;
    }
}

// Adds one failure to a window that is switched on. With threshold 5 and three failures of weight
// 2 in one window, the total goes 2, 4, 6: the third records an oscillation with count 6. A
// further failure of weight 1 in that window updates the record to 7 and its time. The caller
// holds the counter's lock.
void mosOscCnt_WindowFailure(MosOscCnt_Window *pWin, UINT32 weight, MosTicks_Cnt now)
{
    // The very first failure starts the first window; later ones start a
    // window once the current one has expired, so windows are not aligned.
    if (pWin->windowCnt == 0 || mosTicks_IsFirstBigger(now, pWin->startCNT + pWin->winSizeTicks)) {
        pWin->startCNT = now;
        pWin->totalWeight = 0;
        pWin->windowCnt++;
    }
    // Added after a possible restart, so the failure that opens a window is counted in it.
    pWin->totalWeight += weight;
    if (pWin->totalWeight >= pWin->threshold) {
        pWin->lastOscillationCount = pWin->totalWeight;
        pWin->lastOscillationTime = now;
    }
    // On a tie the later time wins: if an earlier window peaked at 6 and this one reaches 6 too,
    // maxFailuresTime moves to now.
    if (pWin->totalWeight >= pWin->maxFailuresCount) {
        pWin->maxFailuresCount = pWin->totalWeight;
        pWin->maxFailuresTime = now;
    }
}

UINT64 mosOscCnt_NowMillis()
{
    return mosTicks_TicksToMillis(mosTicks_GetCurrentTick());
}

UINT64 mosOscCnt_TickToMillis(MosTicks_Cnt tick)
{
    // Tick 0 means "never" and must stay 0 instead of being converted.
    return tick == 0 ? 0 : mosTicks_TicksToMillis(tick);
}

void mosOscCnt_FillQueryWindow(const MosOscCnt_Window *pWin, MosOscCnt_QueryWindow *pOut)
{
    memset(pOut, 0, sizeof(*pOut));
    // A window that is off is reported as all zeroes, its threshold included.
    if (pWin->winSizeTicks == 0) {
        return;
    }
    pOut->threshold = pWin->threshold;
    pOut->windowSizeInSec = (UINT32)(mosTicks_TicksToMillis(pWin->winSizeTicks) / 1000);
    pOut->lastOscillationCount = pWin->lastOscillationCount;
    pOut->lastOscillationTime = mosOscCnt_TickToMillis(pWin->lastOscillationTime);
    pOut->maxFailuresCount = pWin->maxFailuresCount;
    pOut->maxFailuresTime = mosOscCnt_TickToMillis(pWin->maxFailuresTime);
    pOut->windowCnt = pWin->windowCnt;
}

// Compares instead of subtracting, because the difference of two unsigned values can wrap: 1 minus
// 2 would come out as a large positive number.
template <typename T>
int mosOscCnt_Cmp(T first, T second)
{
    return first < second ? -1 : (first > second ? 1 : 0);
}

// Orders by address type first, then by value. For IPv6 the first differing word decides. Two
// addresses of the same type that is neither IPv4 nor IPv6 compare as equal.
int mosOscCnt_CompareAddr(const NetAddress *pFirst, const NetAddress *pSecond)
{
    if (pFirst->type != pSecond->type) {
        return mosOscCnt_Cmp(pFirst->type, pSecond->type);
    }
    if (pFirst->type == NET_ADDRESS_TYPE__IPV4) {
        return mosOscCnt_Cmp(pFirst->addr.ipv4Addr, pSecond->addr.ipv4Addr);
    }
    if (pFirst->type == NET_ADDRESS_TYPE__IPV6) {
        for (UINT32 i = 0; i < 4; i++) {
            int cmp = mosOscCnt_Cmp(pFirst->addr.ipv6Addr.words[i], pSecond->addr.ipv6Addr.words[i]);
            if (cmp != 0) {
                return cmp;
            }
        }
    }
    return 0;
}

} // namespace

Mos_RC mosOscCntLayer_Init(void)
{
    memset(&oscCntLayer_G, 0, sizeof(oscCntLayer_G));
    mosFastlock_Create(&oscCntLayer_G.lock, MOS_OSC_CNT__LAYER_LOCK_ID);
    // Starts after INVALID, so slot 0 is never registered and no counter can be created for it.
    for (UINT32 type = MOS_OSC_CNT_TYPE__INVALID + 1; type < MOS_OSC_CNT_TYPE__LAST; type++) {
        mosObjType_RegObjType(&oscCntLayer_G.objTypes[type], mosOscCnt_ProboQueryFunc, nullptr,
                              kTypeInfo[type].objTypeId, sizeof(MosOscCnt_ProboQuery));
    }
    // Set last, once the lock and all object types are ready; the callback functions and the
    // destroy check this flag.
    oscCntLayer_G.bInitalized = TRUE;
    return MOS_RC__SUCCESS;
}

void mosOscCntLayer_Destroy(void)
{
    if (!oscCntLayer_G.bInitalized) {
        return;
    }
    // All slots are checked, slot 0 too, because registration accepts each type below LAST.
    for (MosOscCnt_FailureNotifyCK notifyCK : oscCntLayer_G.mosOscCntFailureNotifyCKs) {
        MOS_ASSERT_DESC(notifyCK == nullptr, "failure-notification callback still registered");
    }
    for (UINT32 type = MOS_OSC_CNT_TYPE__INVALID + 1; type < MOS_OSC_CNT_TYPE__LAST; type++) {
        // Ends the process if a counter of this type still exists, so counters must be destroyed
        // before the layer.
        mosObjType_UnregObjType(&oscCntLayer_G.objTypes[type]);
    }
    mosFastlock_Destroy(&oscCntLayer_G.lock);
    // Clears bInitalized as well, which turns a second destroy into a no-op.
    memset(&oscCntLayer_G, 0, sizeof(oscCntLayer_G));
}

Mos_RC mosOscCnt_Create(MosOscCnt_Counter *pCounter, const MosOscCnt_CounterParams *pInitParams,
                        const MosOscCnt_CounterDescriptor *pDesc)
{
    // Zeroed before any check, so after a refusal the type reads INVALID and mosOscCnt_Destroy
    // does nothing.
    memset(pCounter, 0, sizeof(*pCounter));
    if (!mosOscCnt_IsCreatableType(pDesc->type)) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid counter type %u", (UINT32)pDesc->type);
        return MOS_RC__INVALID;
    }
    if (mosOscCnt_CheckParams(pInitParams) != MOS_RC__SUCCESS) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__OSC_CNT_WIN_OUT_OF_RANGE);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    for (UINT32 i = 0; i < MOS_OSC_CNT__NUM_WINDOWS; i++) {
        pCounter->windows[i].threshold = pInitParams->windowParams[i].threshold;
        pCounter->windows[i].winSizeTicks = mosOscCnt_SecToTicks(pInitParams->windowParams[i].sizeInSec);
    }
    pCounter->desc = *pDesc;
    mosFastlock_Create(&pCounter->lock, MOS_OSC_CNT__LOCK_ID);
    MosObj_Type *pObjType = &oscCntLayer_G.objTypes[pDesc->type];
    // Comes last: from here on a debug query can reach the counter through its type, and that
    // query takes the counter's lock and reads its windows.
    mosObjType_RegObj(pObjType, &pCounter->proboObj, kTypeInfo[pDesc->type].pName);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Registered object #%u of type %s", mosObjType_GetObjNum(pObjType),
              kTypeInfo[pDesc->type].pName);
    return MOS_RC__SUCCESS;
}

void mosOscCnt_Destroy(MosOscCnt_Counter *pCounter)
{
    if (pCounter->desc.type == MOS_OSC_CNT_TYPE__INVALID) {
        return;
    }
    // Unregistering takes the type lock, which is also held while a query callback runs. Once it
    // returns, no query is using this counter, and its lock can be destroyed. Taking the type lock
    // while holding a counter's lock would reverse the order the query uses.
    mosObjType_UnregObj(&oscCntLayer_G.objTypes[pCounter->desc.type], &pCounter->proboObj);
    mosFastlock_Destroy(&pCounter->lock);
    memset(pCounter, 0, sizeof(*pCounter));
}

void mosOscCnt_FailureOccurrence(MosOscCnt_Counter *pCounter, UINT32 weight)
{
    MosFastlockGuard guard(&pCounter->lock);
    // One time for all windows, so they agree on when this failure happened.
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    for (MosOscCnt_Window &win : pCounter->windows) {
        if (win.winSizeTicks != 0) {
            mosOscCnt_WindowFailure(&win, weight, now);
        }
    }
}

void mosOscCnt_GetCounter(MosOscCnt_Counter *pCounter, MosOscCnt_QueryCounter *pQuery)
{
    {
        MosFastlockGuard guard(&pCounter->lock);
        pQuery->desc = pCounter->desc;
        for (UINT32 i = 0; i < MOS_OSC_CNT__NUM_WINDOWS; i++) {
            mosOscCnt_FillQueryWindow(&pCounter->windows[i], &pQuery->windows[i]);
        }
    }
    // Done outside the lock, as it works on the caller's copy alone. The clock is read after the
    // times were copied, so a time does not lie ahead of it and the unsigned differences do not
    // wrap.
    mosOscCnt_ReCalcDeltasFromTimes(pQuery);
}

// A pending reset counts as a change whatever the time span; otherwise some window must have
// oscillated within it. With a delta of 5000, an oscillation 3 seconds ago gives TRUE and one 8
// seconds ago does not. A delta of 0 asks whether the counter has oscillated at all since it was
// last cleared.
static BOOL mosOscCnt_ChangedSince(MosOscCnt_Counter *pCounter, UINT64 timeDeltaInMillis, BOOL bDeliverReset)
{
    MosFastlockGuard guard(&pCounter->lock);
    if (pCounter->wasReset) {
        // Only a delivering caller uses up the reset report; a peek leaves it for later.
        if (bDeliverReset) {
            pCounter->wasReset = FALSE;
        }
        return TRUE;
    }
    const MosTicks_Cnt since = timeDeltaInMillis == 0
                                   ? 0
                                   : mosTicks_DiffInTicks(mosTicks_GetCurrentTick(),
                                                          mosTicks_MillisToTicks(timeDeltaInMillis));
    for (const MosOscCnt_Window &win : pCounter->windows) {
        if (win.lastOscillationTime == 0) {
            continue;
        }
        if (timeDeltaInMillis == 0 || mosTicks_IsFirstBigger(win.lastOscillationTime, since)) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL mosOscCnt_HasCounterChanged(MosOscCnt_Counter *pCounter, UINT64 timeDeltaInMillis)
{
    return mosOscCnt_ChangedSince(pCounter, timeDeltaInMillis, TRUE);
}

// For callers that may not be able to pass the change on yet: asking again gives the same reset
// report.
BOOL mosOscCnt_PeekCounterChanged(MosOscCnt_Counter *pCounter, UINT64 timeDeltaInMillis)
{
    return mosOscCnt_ChangedSince(pCounter, timeDeltaInMillis, FALSE);
}

Mos_RC mosOscCnt_SetWindowParams(MosOscCnt_Counter *pCounter, UINT32 windowIndexToSet,
                                 const MosOscCnt_WindowParams *pWinParams)
{
    if (windowIndexToSet >= MOS_OSC_CNT__NUM_WINDOWS || !mosOscCnt_IsWinSizeValid(pWinParams->sizeInSec)) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__OSC_CNT_WIN_OUT_OF_RANGE);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    const MosTicks_Cnt newSizeTicks = mosOscCnt_SecToTicks(pWinParams->sizeInSec);
    MosFastlockGuard guard(&pCounter->lock);
    MosOscCnt_Window *pWin = &pCounter->windows[windowIndexToSet];
    // Totals gathered over one length mean nothing for another, so a new size clears this window.
    // A new threshold alone keeps the statistics and applies from the next failure. The reset mark
    // comes before the clearing because it looks at lastOscillationTime.
    if (newSizeTicks != pWin->winSizeTicks) {
        mosOscCnt_MarkResetLocked(pCounter);
        mosOscCnt_ClearWindowStats(pWin);
    }
    pWin->winSizeTicks = newSizeTicks;
    pWin->threshold = pWinParams->threshold;
    return MOS_RC__SUCCESS;
}

// Windows are set one by one, each under its own hold of the lock. If window 1 is refused, window
// 0 already has its new values, so a caller that needs all or nothing runs mosOscCnt_CheckParams
// first.
Mos_RC mosOscCnt_SetParams(MosOscCnt_Counter *pCounter, const MosOscCnt_CounterParams *pCounterParams)
{
    for (UINT32 i = 0; i < MOS_OSC_CNT__NUM_WINDOWS; i++) {
        Mos_RC rc = mosOscCnt_SetWindowParams(pCounter, i, &pCounterParams->windowParams[i]);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

void mosOscCnt_ResetCounter(MosOscCnt_Counter *pCounter)
{
    MosFastlockGuard guard(&pCounter->lock);
    mosOscCnt_MarkResetLocked(pCounter);
    for (MosOscCnt_Window &win : pCounter->windows) {
        mosOscCnt_ClearWindowStats(&win);
    }
}

Mos_RC mosOscCnt_CheckParams(const MosOscCnt_CounterParams *pParams)
{
    for (const MosOscCnt_WindowParams &params : pParams->windowParams) {
        if (!mosOscCnt_IsWinSizeValid(params.sizeInSec)) {
            return MOS_RC__PARAMETER_OUT_OF_RANGE;
        }
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosOscCnt_InitOscParamsWithDefaults(MosOscCnt_CounterType type, MosOscCnt_CounterParams *pOscCntParams)
{
    // The cast also sends negative values out of range, here and in the look-ups below.
    if ((UINT32)type >= MOS_OSC_CNT_TYPE__LAST) {
        return MOS_RC__INVALID;
    }
    for (UINT32 i = 0; i < MOS_OSC_CNT__NUM_WINDOWS; i++) {
        pOscCntParams->windowParams[i].sizeInSec = kDefaultWinSec[i];
        pOscCntParams->windowParams[i].threshold = kTypeInfo[type].baseThresholds[i] * MOS_OSC_CNT__THRESHOLD_FACTOR;
    }
    return MOS_RC__SUCCESS;
}

void mosOscCnt_CopyOscParams(MosOscCnt_CounterParams *pDst, const MosOscCnt_CounterParams *pSrc)
{
    *pDst = *pSrc;
}

// Turns times into ages. At clock 100000 ms, a time of 97000 gives a delta of 3000. Zero times
// stay zero.
void mosOscCnt_ReCalcDeltasFromTimes(MosOscCnt_QueryCounter *pQuery)
{
    const UINT64 nowMillis = mosOscCnt_NowMillis();
    for (MosOscCnt_QueryWindow &win : pQuery->windows) {
        win.lastOscillationTimeDeltaMillis = win.lastOscillationTime == 0 ? 0 : nowMillis - win.lastOscillationTime;
        win.maxFailuresTimeDeltaMillis = win.maxFailuresTime == 0 ? 0 : nowMillis - win.maxFailuresTime;
    }
}

// The reverse, against the clock of whoever calls it: at clock 500000 ms, a delta of 3000 gives
// the time 497000. The old time field still matters, since its 0 is what tells "never" from "just
// now", both of which have delta 0.
void mosOscCnt_ReCalcTimesFromDeltas(MosOscCnt_QueryCounter *pQuery)
{
    const UINT64 nowMillis = mosOscCnt_NowMillis();
    for (MosOscCnt_QueryWindow &win : pQuery->windows) {
        win.lastOscillationTime = win.lastOscillationTime == 0 ? 0 : nowMillis - win.lastOscillationTimeDeltaMillis;
        win.maxFailuresTime = win.maxFailuresTime == 0 ? 0 : nowMillis - win.maxFailuresTimeDeltaMillis;
    }
}

BOOL mosOscCnt_IsNonZeroCounter(const MosOscCnt_QueryCounter *pQuery)
{
    for (const MosOscCnt_QueryWindow &win : pQuery->windows) {
        // A threshold of 0 is left out because a count of 0 would reach it.
        if (win.windowSizeInSec != 0 && win.threshold != 0 && win.lastOscillationCount >= win.threshold) {
            return TRUE;
        }
    }
    return FALSE;
}

MosOscCnt_CompType mosOscCnt_GetCounterComponentType(MosOscCnt_CounterType type)
{
    return (UINT32)type < MOS_OSC_CNT_TYPE__LAST ? kTypeInfo[type].comp : MOS_OSC_CNT_COMP_TYPE__NONE;
}

MosOscCnt_VisibilityType mosOscCnt_GetCounterVisibilityType(MosOscCnt_CounterType type)
{
    return (UINT32)type < MOS_OSC_CNT_TYPE__LAST ? kTypeInfo[type].visibility : MOS_OSC_CNT_VISIBILITY_TYPE__INTERNAL;
}

const CHAR_A *mosOscCnt_GetTypeName(MosOscCnt_CounterType type)
{
    return (UINT32)type < MOS_OSC_CNT_TYPE__LAST ? kTypeInfo[type].pName : "UNKNOWN";
}

BOOL mosOscCnt_IsNetCounter(MosOscCnt_CounterType type)
{
    MosOscCnt_CompType comp = mosOscCnt_GetCounterComponentType(type);
    // A range test, so the network component types must stay next to each other between these two
    // enum values.
    return comp >= MOS_OSC_CNT_COMP_TYPE__RUD_KAV_NET && comp <= MOS_OSC_CNT_COMP_TYPE__VOG_RUD_NET ? TRUE : FALSE;
}

int mosOscCnt_CompareCnts(const MosOscCnt_QueryCounter *pFirst, const MosOscCnt_QueryCounter *pSecond)
{
    const MosOscCnt_CounterDescriptor first = pFirst->desc;
    const MosOscCnt_CounterDescriptor second = pSecond->desc;
    // The network descriptor is compared only when both counters are network ones; otherwise the
    // type alone decides.
    if (!mosOscCnt_IsNetCounter(first.type) || !mosOscCnt_IsNetCounter(second.type)) {
        return mosOscCnt_Cmp(first.type, second.type);
    }
    // Component, then remote object, then address, with the type last, so counters of different
    // types for the same peer address sort next to each other.
    int cmp = mosOscCnt_Cmp(mosOscCnt_GetCounterComponentType(first.type),
                            mosOscCnt_GetCounterComponentType(second.type));
    if (cmp == 0) {
        cmp = mosOscCnt_Cmp(first.OSCDesc.netDesc.remoteObjId, second.OSCDesc.netDesc.remoteObjId);
    }
    if (cmp == 0) {
        cmp = mosOscCnt_CompareAddr(&first.OSCDesc.netDesc.addr, &second.OSCDesc.netDesc.addr);
    }
    return cmp != 0 ? cmp : mosOscCnt_Cmp(first.type, second.type);
}

Mos_RC mosOscCnt_RegisterFailureNotifyCallback(MosOscCnt_CounterType type, MosOscCnt_FailureNotifyCK notifyCK)
{
    if ((UINT32)type >= MOS_OSC_CNT_TYPE__LAST) {
        return MOS_RC__INVALID;
    }
    MOS_ASSERT_DESC(oscCntLayer_G.bInitalized, "oscillation-counter layer not initialised");
    MosFastlockGuard guard(&oscCntLayer_G.lock);
    // One callback per type: a second registration is refused, even with the same function.
    if (oscCntLayer_G.mosOscCntFailureNotifyCKs[type] != nullptr) {
        return MOS_RC__ALREADY_EXISTS;
    }
    oscCntLayer_G.mosOscCntFailureNotifyCKs[type] = notifyCK;
    return MOS_RC__SUCCESS;
}

Mos_RC mosOscCnt_UnregisterFailureNotifyCallback(MosOscCnt_CounterType type, MosOscCnt_FailureNotifyCK notifyCK)
{
    if ((UINT32)type >= MOS_OSC_CNT_TYPE__LAST) {
        return MOS_RC__INVALID;
    }
    MOS_ASSERT_DESC(oscCntLayer_G.bInitalized, "oscillation-counter layer not initialised");
    MosFastlockGuard guard(&oscCntLayer_G.lock);
    // Only the function that was registered can free the slot, so one module cannot remove
    // another's callback.
    if (oscCntLayer_G.mosOscCntFailureNotifyCKs[type] != notifyCK) {
        return MOS_RC__NOT_FOUND;
    }
    oscCntLayer_G.mosOscCntFailureNotifyCKs[type] = nullptr;
    return MOS_RC__SUCCESS;
}

void mosOscCnt_FailureOccurrenceNotify(MosOscCnt_CounterType type, UINT32 weight)
{
    if ((UINT32)type >= MOS_OSC_CNT_TYPE__LAST || !oscCntLayer_G.bInitalized) {
        return;
    }
    MosOscCnt_FailureNotifyCK notifyCK;
    {
        MosFastlockGuard guard(&oscCntLayer_G.lock);
        notifyCK = oscCntLayer_G.mosOscCntFailureNotifyCKs[type];
    }
    // Called after the lock is released, so the callback may itself register or unregister. It
    // also means that a call can still be running when mosOscCnt_UnregisterFailureNotifyCallback
    // returns on another thread.
    if (notifyCK != nullptr) {
        notifyCK(type, weight);
    }
}

void mosOscCnt_ProboQueryFunc(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The registry knows only the embedded MosObj; the counter is found from its offset.
    MosOscCnt_Counter *pCounter = MOS_START_OF_STRUCT(pObj, MosOscCnt_Counter, proboObj);
    MosOscCnt_ProboQuery *pQuery = static_cast<MosOscCnt_ProboQuery *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    MosFastlockGuard guard(&pCounter->lock);
    pQuery->desc = pCounter->desc;
    // A raw copy, so the two windows arrays must keep the same layout. Times and sizes stay in
    // ticks here, unlike in mosOscCnt_GetCounter.
    memcpy(pQuery->windows, pCounter->windows, sizeof(pQuery->windows));
    // Copied without clearing, so a debug query does not use up the pending change report.
    pQuery->wasReset = pCounter->wasReset;
}
