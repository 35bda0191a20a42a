/*
 * Supplies the name and function tables of the test hooks, the lookups from name to id, and the
 * threshold and action functions themselves. Ids, names and function pointers are generated from
 * the same lists, so one id indexes both the name table and the function table of its kind. A
 * threshold function judges a caller's value against the hook's threshFuncParam, and an action
 * function yields a value or burns time according to actionFuncParam. Configuration calls accept
 * their input, store nothing and report success.
 */
#include "mos_ut.h"

#include <cstring>
#include <x86intrin.h>

#include "mos_assert.h"
#include "usr/linux/mos_ticks.h"

// Has no "None" slot, unlike the two tables below: id 0 is already the first hook point.
const CHAR_A *const entryNamesTable[MOS_UT_ENTRY__LAST] = {
#define MOS_UT__NAME(name) #name,
    MOS_UT_ENTRY_LIST(MOS_UT__NAME)};

const CHAR_A *const threshFuncNamesTable[MOS_UT_THRESH_FUNC__LAST] = {"None", MOS_UT_THRESH_FUNC_LIST(MOS_UT__NAME)};

const CHAR_A *const actionFuncNamesTable[MOS_UT_ACTION_FUNC__LAST] = {"None", MOS_UT_ACTION_FUNC_LIST(MOS_UT__NAME)};
#undef MOS_UT__NAME

#define MOS_UT__FUNC(name) name,
// Slot 0 matches "None" and holds no function, so an id must be checked against it before a call
// through either table.
const MosUtThreshFunc threshFuncTable[MOS_UT_THRESH_FUNC__LAST] = {nullptr, MOS_UT_THRESH_FUNC_LIST(MOS_UT__FUNC)};
const MosUtActionFunc actionFuncTable[MOS_UT_ACTION_FUNC__LAST] = {nullptr, MOS_UT_ACTION_FUNC_LIST(MOS_UT__FUNC)};
#undef MOS_UT__FUNC

namespace {

// Returns numNames when nothing matches, which the callers cast to the LAST value of their
// enumeration. The comparison respects case and stops after 64 characters, so a name that fills
// its configuration field without a terminating zero is not read past its end.
UINT32 mosUt_FindName(const CHAR_A *const *pTable, UINT32 numNames, const CHAR_A *pName)
{
    if (pName == nullptr) {
        return numNames;
    }
    for (UINT32 i = 0; i < numNames; i++) {
        if (strncmp(pTable[i], pName, MOS_UT__NAME_LEN) == 0) {
            return i;
        }
    }
    return numNames;
}

UINT64 mosUt_CurrentTick()
{
    return (UINT64)mosTicks_GetCurrentTick();
}

} // namespace

MosUTEntrieID mosUt_GetEntryIdFromName(const CHAR_A *pName)
{
    return (MosUTEntrieID)mosUt_FindName(entryNamesTable, MOS_UT_ENTRY__LAST, pName);
}

MosUtThreshFuncType mosUt_GetThreshFuncIdFromName(const CHAR_A *pName)
{
    return (MosUtThreshFuncType)mosUt_FindName(threshFuncNamesTable, MOS_UT_THRESH_FUNC__LAST, pName);
}

MosUtActionFuncType mosUt_GetActionFuncIdFromName(const CHAR_A *pName)
{
    return (MosUtActionFuncType)mosUt_FindName(actionFuncNamesTable, MOS_UT_ACTION_FUNC__LAST, pName);
}

Mos_RC mosUt_ConfigureEntry(MosUTEntrieID, MosUtThreshFuncType, UINT64, MosUtActionFuncType, UINT64, BOOL)
{
    return MOS_RC__SUCCESS;
}

Mos_RC mosUt_DigestConfArray(const MosUTConfEntry *, UINT32)
{
    return MOS_RC__SUCCESS;
}

Mos_RC mosUt_LayerInit(void *)
{
    return MOS_RC__SUCCESS;
}

void mosUt_LayerFinit(void) {}

void mosUt_ProboEntryQueryFunc(MosObj *, const CHAR_A *, void *) {}

void mosUt_ProboThreshQueryFunc(MosObj *, const CHAR_A *, void *) {}

void mosUt_ProboActionQueryFunc(MosObj *, const CHAR_A *, void *) {}

void mosUt_ProboBackdoorFunc(MosObj *, UINT32, UINT32, ProboConfStr *) {}

BOOL mosUtThresh_Always(MosUTHookEntry *, UINT64)
{
    return TRUE;
}

BOOL mosUtThresh_EqualsTo(MosUTHookEntry *pHook, UINT64 userCtx)
{
    return userCtx == pHook->threshFuncParam ? TRUE : FALSE;
}

BOOL mosUtThresh_BiggerThan(MosUTHookEntry *pHook, UINT64 userCtx)
{
    return userCtx > pHook->threshFuncParam ? TRUE : FALSE;
}

// The comparison is unsigned, so with a parameter of 0 this never fires.
BOOL mosUtThresh_SmallerThan(MosUTHookEntry *pHook, UINT64 userCtx)
{
    return userCtx < pHook->threshFuncParam ? TRUE : FALSE;
}

BOOL mosUtThresh_DifferentThan(MosUTHookEntry *pHook, UINT64 userCtx)
{
    return userCtx != pHook->threshFuncParam ? TRUE : FALSE;
}

BOOL mosUtThresh_RandOneOf(MosUTHookEntry *pHook, UINT64)
{
    const UINT64 param = pHook->threshFuncParam;
    // The test for 0 comes first and keeps the modulo from dividing by zero. With a parameter of
    // 4, tick 8 fires and tick 9 does not.
    return param == 0 || mosUt_CurrentTick() % param == 0 ? TRUE : FALSE;
}

BOOL mosUtThresh_IsEven(MosUTHookEntry *, UINT64 userCtx)
{
    return userCtx % 2 == 0 ? TRUE : FALSE;
}

BOOL mosUtThresh_IsOdd(MosUTHookEntry *, UINT64 userCtx)
{
    return userCtx % 2 != 0 ? TRUE : FALSE;
}

BOOL mosUtThresh_CountTimes(MosUTHookEntry *pHook, UINT64)
{
    UINT64 left = __atomic_load_n(&pHook->threshFuncParam, __ATOMIC_RELAXED);
    while (left > 0) {
        // When another thread changed the count first, the exchange fails and loads the new value
        // into left, so the loop retries with it or ends at 0. A parameter of 2 gives TRUE twice,
        // then FALSE, and never drops below 0.
        if (__atomic_compare_exchange_n(&pHook->threshFuncParam, &left, left - 1, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return TRUE;
        }
    }
    return FALSE;
}

UINT64 mosUtAction_ReturnConstant(MosUTHookEntry *pHook, UINT64)
{
    return pHook->actionFuncParam;
}

UINT64 mosUtAction_ReturnUserCtx(MosUTHookEntry *, UINT64 userCtx)
{
    return userCtx;
}

UINT64 mosUtAction_ReturnRandLimited(MosUTHookEntry *pHook, UINT64)
{
    MOS_ASSERT_DESC(pHook->actionFuncParam != 0, "the limit of a random return must not be 0");
    // The result lies between 0 and actionFuncParam - 1; a limit of 1 always gives 0.
    return mosUt_CurrentTick() % pHook->actionFuncParam;
}

UINT64 mosUtAction_SpinInPlace(MosUTHookEntry *pHook, UINT64)
{
    const UINT64 cycles = pHook->actionFuncParam;
    const UINT64 start = __rdtsc();
    // Unsigned differences survive a wrap of the counter.
    while (__rdtsc() - start < cycles) {
        _mm_pause();
    }
    return cycles;
}

UINT64 mosUtAction_DelayThread(MosUTHookEntry *pHook, UINT64)
{
    const UINT64 millis = pHook->actionFuncParam;
    // Converted once before the start tick is taken, so the loop compares ticks with ticks.
    const MosTicks_Cnt delay = mosTicks_MillisToTicks(millis);
    const MosTicks_Cnt start = mosTicks_GetCurrentTick();
    while (mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start) < delay) {
        _mm_pause();
    }
    return millis;
}
