/*
 * Keeps a static table of diagnostic counters that threads bump without a lock, and reports it
 * through array queries, debug-query objects or the console. One macro list is expanded several
 * times, so an index means the same counter in the table, the component array and the object
 * array. Fields are updated by separate relaxed atomics, so a report may pair a new value with an
 * older datum or tick. mosDiagCounters_Init sets the up-time origin and registers the objects;
 * mosDiagCounters_Finit removes them.
 */
#include "mos_diag_counters.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

namespace {

// Indexed by component, so the order must follow the enumeration. A forgotten entry still compiles
// and leaves a null name.
const CHAR_A *const kComponentNames[MOS_DIAG_COUNTER_COMP__LAST] = {
    "NET", "IO", "MOS", "INI_DEV", "RUD", "T10DIF", "CMATRIX", "KAV",
};

// Same order as kComponentNames; mosDiagCounters_Init pairs each entry with the object type slot
// of the same index.
const ProboExports_ObjType kComponentObjTypes[MOS_DIAG_COUNTER_COMP__LAST] = {
    PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_NET,     PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_IO,
    PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_MOS,     PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_INI_DEV,
    PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_RUD,     PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_T10DIF,
    PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_CMATRIX, PROBO_EXPORTS_OBJ_TYPE__DIAG_COUNTERS_KAV,
};

MosObj_Type diagCountersObjTypes_G[MOS_DIAG_COUNTER_COMP__LAST];
// The debug-query objects of the counters, by index (the table itself is a
// wire record and has no room for them).
MosObj diagCountersObjs_G[MOS_DIAG_COUNTER__LAST];

// Picks the component column out of the counter list; the list's order supplies the index.
constexpr MosDiagCounterComponentType countersCompTypeArray_G[] = {
#define MOS_DIAG_COUNTER__COMP(name, comp, threshold) MOS_DIAG_COUNTER_COMP__##comp,
    MOS_DIAG_COUNTER_LIST(MOS_DIAG_COUNTER__COMP)
#undef MOS_DIAG_COUNTER__COMP
};

// Serves the compile-time check below; at run time the threshold is read from the table entry.
constexpr UINT32 kThresholds[] = {
#define MOS_DIAG_COUNTER__THRESHOLD(name, comp, threshold) MOS_DIAG_COUNTER_THRESHOLD__##threshold,
    MOS_DIAG_COUNTER_LIST(MOS_DIAG_COUNTER__THRESHOLD)
#undef MOS_DIAG_COUNTER__THRESHOLD
};

// Ties the list's length to the enumeration. The loops run to MOS_DIAG_COUNTER__LAST, so a shorter
// list would send them past the table's end.
static_assert(MOS_ARRAY_SIZE(countersCompTypeArray_G) == MOS_DIAG_COUNTER__LAST);

constexpr UINT32 mosDiagCounters_NumNeverAbove()
{
    UINT32 num = 0;
    for (UINT32 threshold : kThresholds) {
        num += threshold == MOS_DIAG_COUNTER_THRESHOLD__NEVER ? 1 : 0;
    }
    return num;
}
// Adding or removing a counter with the NEVER threshold changes this number, so update it together
// with the list.
static_assert(mosDiagCounters_NumNeverAbove() == 63, "63 counters are never above threshold");

// The table: value and threshold, component and counter name, datum and
// tick of the last count. Values are changed only by atomic operations;
// datum and tick of concurrent counts are relaxed stores, the last one wins.
MosDiagCounterExtEntry countersArray_G[] = {
#define MOS_DIAG_COUNTER__ENTRY(name, comp, threshold) \
    {{0, MOS_DIAG_COUNTER_THRESHOLD__##threshold, #comp, #name}, 0, 0},
    MOS_DIAG_COUNTER_LIST(MOS_DIAG_COUNTER__ENTRY)
#undef MOS_DIAG_COUNTER__ENTRY
};

// Set by mosDiagCounters_Init; the up-time counter is measured from it.
MosTicks_Cnt diagCountersStartTick_G;

MosDiagCounterExtEntry *mosDiagCounters_Entry(MosDiagCounterType counter)
{
    // The unsigned cast makes a negative index fail the check as well.
    MOS_ASSERT_DESC((UINT32)counter < MOS_DIAG_COUNTER__LAST, "diagnostic counter index out of range");
    return &countersArray_G[counter];
}

// The record's fields stay plain integers; atomicity comes from the reference wrapped around them.
// Code that touches these fields while others count has to go through this helper and the two
// below.
std::atomic_ref<UINT32> mosDiagCounters_Value(MosDiagCounterExtEntry *pEntry)
{
    return std::atomic_ref<UINT32>(pEntry->base.value);
}

std::atomic_ref<UINT64> mosDiagCounters_ExtData(MosDiagCounterExtEntry *pEntry)
{
    return std::atomic_ref<UINT64>(pEntry->countExtData);
}

std::atomic_ref<MosTicks_Cnt> mosDiagCounters_Tick(MosDiagCounterExtEntry *pEntry)
{
    return std::atomic_ref<MosTicks_Cnt>(pEntry->lastCountTime);
}

// Applies both filters of a query, and a counter must pass each. An empty limitToComp admits every
// component; otherwise the names must agree including their end, so "IN" does not select
// "INI_DEV".
BOOL mosDiagCounters_IsSelected(const MosDiagCountersQuery *pQuery, MosDiagCounterExtEntry *pEntry)
{
    // The comparison is strict: with threshold 5, a value of 5 is left out and 6 is reported.
    if (pQuery->bOnlyAboveThreshold &&
        mosDiagCounters_Value(pEntry).load(std::memory_order_relaxed) <= pEntry->base.threshold) {
        return FALSE;
    }
    // limitToComp may come from a peer without a terminating zero.
    if (pQuery->limitToComp[0] != '\0' &&
        strncmp(pQuery->limitToComp, pEntry->base.compName, MOS_DIAG_COUNTER__COMP_NAME_LEN) != 0) {
        return FALSE;
    }
    return TRUE;
}

// The element of a reported counter; the extended form turns the tick of
// the last count into the milliseconds since it.
void mosDiagCounters_FillElement(const MosDiagCountersQuery *pQuery, UINT32 index, BOOL bExt,
                                 MosDiagCounterExtEntry *pEntry, MosTicks_Cnt now)
{
    MosDiagCounterEntry base = pEntry->base;
    base.value = mosDiagCounters_Value(pEntry).load(std::memory_order_relaxed);
    // The short form writes to pElementsArr and the extended one to pExtElementsArr, so the caller
    // must supply the array that matches bExt, with room at index.
    if (!bExt) {
        pQuery->pElementsArr[index] = base;
        return;
    }
    MosDiagCounterExtEntry *pOut = &pQuery->pExtElementsArr[index];
    pOut->base = base;
    pOut->countExtData = mosDiagCounters_ExtData(pEntry).load(std::memory_order_relaxed);
    MosTicks_Cnt lastTick = mosDiagCounters_Tick(pEntry).load(std::memory_order_relaxed);
    // Tick 0 marks a counter not counted since it was cleared and is reported as 0, the same as a
    // count less than a millisecond old. A count 2.5 seconds ago gives 2500.
    pOut->lastCountTime =
        lastTick == 0 ? 0 : (MosTicks_Cnt)mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, lastTick));
}

} // namespace

Mos_RC mosDiagCounters_Init(void)
{
    // Taken before registration, because a query on a registered object computes the up time from
    // it.
    diagCountersStartTick_G = mosTicks_GetCurrentTick();
    for (UINT32 comp = 0; comp < MOS_DIAG_COUNTER_COMP__LAST; comp++) {
        // The registered size must equal what the callback writes, one extended entry.
        mosObjType_RegObjType(&diagCountersObjTypes_G[comp], mosDiagCounters_ProboQueryFunc, nullptr,
                              kComponentObjTypes[comp], sizeof(MosDiagCounterExtEntry));
    }
    for (UINT32 i = 0; i < MOS_DIAG_COUNTER__LAST; i++) {
        // Object i stands for counter i; the query callback relies on this to find the entry. The
        // name lives in the static table and so outlives the registration.
        mosObjType_RegObj(&diagCountersObjTypes_G[countersCompTypeArray_G[i]], &diagCountersObjs_G[i],
                          countersArray_G[i].base.name);
    }
    return MOS_RC__SUCCESS;
}

void mosDiagCounters_Finit(void)
{
    // Objects go before the types they are registered on.
    for (UINT32 i = 0; i < MOS_DIAG_COUNTER__LAST; i++) {
        mosObjType_UnregObj(&diagCountersObjTypes_G[countersCompTypeArray_G[i]], &diagCountersObjs_G[i]);
    }
    for (MosObj_Type &type : diagCountersObjTypes_G) {
        mosObjType_UnregObjType(&type);
    }
}

// Datum and tick describe the latest count alone. The value is unsigned and wraps: one count after
// 0xFFFFFFFF it reads 0 and falls below its threshold again.
void mosDiagCounters_CountExt(MosDiagCounterType counter, UINT64 extData)
{
    MosDiagCounterExtEntry *pEntry = mosDiagCounters_Entry(counter);
    mosDiagCounters_Tick(pEntry).store(mosTicks_GetCurrentTick(), std::memory_order_relaxed);
    mosDiagCounters_ExtData(pEntry).store(extData, std::memory_order_relaxed);
    mosDiagCounters_Value(pEntry).fetch_add(1, std::memory_order_relaxed);
}

void mosDiagCounters_Count(MosDiagCounterType counter)
{
    // Overwrites the datum left by an earlier mosDiagCounters_CountExt on the same counter.
    mosDiagCounters_CountExt(counter, MOS_DIAG_COUNTER__NO_EXT_DATA);
}

// Zeroes the three changing fields and keeps threshold and names. The stores are separate, so a
// count arriving between them may survive in part, for example a tick with value 0.
static void mosDiagCounters_Clear(MosDiagCounterExtEntry *pEntry)
{
    mosDiagCounters_Value(pEntry).store(0, std::memory_order_relaxed);
    mosDiagCounters_ExtData(pEntry).store(0, std::memory_order_relaxed);
    mosDiagCounters_Tick(pEntry).store(0, std::memory_order_relaxed);
}

void mosDiagCounters_Reset(MosDiagCounterType counter)
{
    MosDiagCounterExtEntry *pEntry = mosDiagCounters_Entry(counter);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Reseting %s", pEntry->base.name);
    mosDiagCounters_Clear(pEntry);
}

void mosDiagCounters_ResetAll(void)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Reseting all counters..");
    // The up-time counter is cleared too, but the next query sets it again from the start tick.
    for (MosDiagCounterExtEntry &entry : countersArray_G) {
        mosDiagCounters_Clear(&entry);
    }
}

// For SECONDS_FROM_UP_TIME this is the figure stored by the latest query, not the current up time.
UINT32 mosDiagCounters_Get(MosDiagCounterType counter)
{
    return mosDiagCounters_Value(mosDiagCounters_Entry(counter)).load(std::memory_order_relaxed);
}

UINT32 mosDiagCounters_GetNumOfCounters(void)
{
    return MOS_DIAG_COUNTER__LAST;
}

MosDiagCounterComponentType mosDiagCounters_GetComponent(MosDiagCounterType counter)
{
    MOS_ASSERT_DESC((UINT32)counter < MOS_DIAG_COUNTER__LAST, "diagnostic counter index out of range");
    return countersCompTypeArray_G[counter];
}

const CHAR_A *mosDiagCounters_GetComponentName(MosDiagCounterComponentType comp)
{
    MOS_ASSERT((UINT32)comp < MOS_DIAG_COUNTER_COMP__LAST);
    return kComponentNames[comp];
}

// SECONDS_FROM_UP_TIME is a clock rather than a count: every query sets it.
static void mosDiagCounters_SetUpTime(MosTicks_Cnt now)
{
    // Whole seconds, rounded down: 59999 ms is stored as 59.
    const UINT64 upMillis = mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, diagCountersStartTick_G));
    mosDiagCounters_Value(&countersArray_G[MOS_DIAG_COUNTER__SECONDS_FROM_UP_TIME])
        .store((UINT32)(upMillis / 1000), std::memory_order_relaxed);
}

// numOfElements is the array's capacity on entry and the number of filled elements on success. On
// MOS_RC__NO_RESOURCES it becomes the total number of counters, and the elements written so far
// stay in the array.
Mos_RC mosDiagCounters_QueryExt(MosDiagCountersQuery *pQuery, BOOL bExt)
{
    // One tick serves the whole query, so the reported ages share the same reference point.
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    mosDiagCounters_SetUpTime(now);

    const UINT32 capacity = pQuery->numOfElements;
    UINT32 numFilled = 0;
    for (UINT32 i = 0; i < MOS_DIAG_COUNTER__LAST; i++) {
        MosDiagCounterExtEntry *pEntry = &countersArray_G[i];
        if (!mosDiagCounters_IsSelected(pQuery, pEntry)) {
            continue;
        }
        // Tested after the filters, so capacity need cover just the selected counters: with room
        // for 3, three matches succeed and a fourth fails.
        if (numFilled == capacity) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Given array size (%u) is too small, may need (%u)", capacity,
                      (UINT32)MOS_DIAG_COUNTER__LAST);
            // The loop stops here without counting further matches, so it asks for the full table
            // size, which suffices for a retry with any filter.
            pQuery->numOfElements = MOS_DIAG_COUNTER__LAST;
            return MOS_RC__NO_RESOURCES;
        }
        mosDiagCounters_FillElement(pQuery, numFilled, bExt, pEntry, now);
        numFilled++;
    }
    pQuery->numOfElements = numFilled;
    return MOS_RC__SUCCESS;
}

Mos_RC mosDiagCounters_Query(MosDiagCountersQuery *pQuery)
{
    return mosDiagCounters_QueryExt(pQuery, FALSE);
}

void mosDiagCounters_ProboQueryFunc(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The object's position in the array is the counter's index, so pObj must be an element of
    // diagCountersObjs_G.
    const ptrdiff_t index = pObj - diagCountersObjs_G;
    MOS_ASSERT_DESC(index >= 0 && index < MOS_DIAG_COUNTER__LAST, "not a diagnostic counter's object");
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    mosDiagCounters_SetUpTime(now);
    // The filters are not run for a single object. The query merely carries the output pointer,
    // and element 0 is written straight into pData, which must be sized and aligned for an
    // extended entry.
    MosDiagCountersQuery query = {};
    query.pExtElementsArr = static_cast<MosDiagCounterExtEntry *>(pData);
    mosDiagCounters_FillElement(&query, 0, TRUE, &countersArray_G[index], now);
}

#define MOS_DIAG_COUNTERS__HIGHLIGHT "\033[1;31m"
#define MOS_DIAG_COUNTERS__PLAIN "\033[0m"

// Reads pExtElementsArr, so the query must have been filled by mosDiagCounters_QueryExt with bExt
// TRUE. Header and prefix may be null and then print as empty.
void mosDiagCounters_PrintQuery(const MosDiagCountersQuery *pQuery, const CHAR_A *pHeader,
                                const CHAR_A *pCounterPref)
{
    const CHAR_A *pPref = pCounterPref != nullptr ? pCounterPref : "";
    printf("%s\n", pHeader != nullptr ? pHeader : "");
    printf("%s%-9s::%-33s::%-20s::%-22s::%-20s\n", pPref, "Component", "Counter", "Value", "ExtData",
           "Last Counted(Ms)");
    for (UINT32 i = 0; i < pQuery->numOfElements; i++) {
        const MosDiagCounterExtEntry *pElem = &pQuery->pExtElementsArr[i];
        // The same strict comparison as the query filter, so a value equal to its threshold is not
        // highlighted.
        const BOOL bAbove = pElem->base.value > pElem->base.threshold;
        // The precisions stop reading after 8 and 32 characters even if a name has no terminating
        // zero. Widths 9 and 33 keep the columns under the header line.
        printf("%s%s%-9.8s::%-33.32s::%-20u::%-22lu::%-20ld%s\n", bAbove ? MOS_DIAG_COUNTERS__HIGHLIGHT : "",
               pPref, pElem->base.compName, pElem->base.name, pElem->base.value, pElem->countExtData,
               pElem->lastCountTime, bAbove ? MOS_DIAG_COUNTERS__PLAIN : "");
    }
}

// Despite the name, prints just the counters above their thresholds.
void mosDiagCounters_PrintAll(void)
{
    std::array<MosDiagCounterExtEntry, MOS_DIAG_COUNTER__LAST> elements;
    MosDiagCountersQuery query = {};
    // There is a slot for every counter, so the query cannot run out of room and the assertion
    // below holds.
    query.numOfElements = MOS_DIAG_COUNTER__LAST;
    query.bOnlyAboveThreshold = TRUE;
    query.pExtElementsArr = elements.data();
    Mos_RC rc = mosDiagCounters_QueryExt(&query, TRUE);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    mosDiagCounters_PrintQuery(&query, "DIAGNOSTIC COUNTERS", "");
}
