// Test hooks: the named points in the code where a test could make the
// system misbehave, and the threshold functions (when a hook fires) and
// action functions (what it then does) a hook is made of. In this system
// configuring a hook has no effect and no hook point consults the hooks.
#pragma once

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"

// clang-format off
#define MOS_UT_ENTRY_LIST(X) \
    X(ChooseSendPath) \
    X(CreateKernelSocket) \
    X(NetPath_RcvLoop) \
    X(PhyDevWriteIODelay) \
    X(PhyToothMapHardenAllIODelay) \
    X(SocketDoIo) \
    X(T10Dif_UtHook_IohPriWr1Encrypt) \
    X(T10Dif_UtHook_IohPriWr2Encrypt) \
    X(T10Dif_UtHook_IohRead) \
    X(T10Dif_UtHook_IohReadDecrypt) \
    X(T10Dif_UtHook_IohSecWriteEncrypt) \
    X(T10Dif_UtHook_PhyDevDecrypt) \
    X(T10Dif_UtHook_PhyDevRead) \
    X(T10Dif_UtHook_PhyDevWrite) \
    X(T10Dif_UtHook_RCacheDecrypt) \
    X(T10Dif_UtHook_TestAndSetCmp) \
    X(osNet_Recv) \
    X(osNet_RecvV) \
    X(osNet_Send) \
    X(osNet_SendV) \
    X(suspendUThread)

#define MOS_UT_THRESH_FUNC_LIST(X) \
    X(mosUtThresh_Always) \
    X(mosUtThresh_EqualsTo) \
    X(mosUtThresh_BiggerThan) \
    X(mosUtThresh_SmallerThan) \
    X(mosUtThresh_DifferentThan) \
    X(mosUtThresh_RandOneOf) \
    X(mosUtThresh_IsEven) \
    X(mosUtThresh_IsOdd) \
    X(mosUtThresh_CountTimes)

#define MOS_UT_ACTION_FUNC_LIST(X) \
    X(mosUtAction_ReturnConstant) \
    X(mosUtAction_ReturnUserCtx) \
    X(mosUtAction_ReturnRandLimited) \
    X(mosUtAction_SpinInPlace) \
    X(mosUtAction_DelayThread)
// clang-format on

typedef enum MosUTEntrieID : UINT32 {
#define MOS_UT_ENTRY__ENUMERATOR(name) MOS_UT_ENTRY__##name,
    MOS_UT_ENTRY_LIST(MOS_UT_ENTRY__ENUMERATOR)
#undef MOS_UT_ENTRY__ENUMERATOR
    MOS_UT_ENTRY__LAST,
} MosUTEntrieID;

typedef enum MosUtThreshFuncType : UINT32 {
    MOS_UT_THRESH_FUNC__NONE = 0,
#define MOS_UT_THRESH_FUNC__ENUMERATOR(name) MOS_UT_THRESH_FUNC__##name,
    MOS_UT_THRESH_FUNC_LIST(MOS_UT_THRESH_FUNC__ENUMERATOR)
#undef MOS_UT_THRESH_FUNC__ENUMERATOR
    MOS_UT_THRESH_FUNC__LAST,
} MosUtThreshFuncType;

typedef enum MosUtActionFuncType : UINT32 {
    MOS_UT_ACTION_FUNC__NONE = 0,
#define MOS_UT_ACTION_FUNC__ENUMERATOR(name) MOS_UT_ACTION_FUNC__##name,
    MOS_UT_ACTION_FUNC_LIST(MOS_UT_ACTION_FUNC__ENUMERATOR)
#undef MOS_UT_ACTION_FUNC__ENUMERATOR
    MOS_UT_ACTION_FUNC__LAST,
} MosUtActionFuncType;

static_assert(MOS_UT_ENTRY__LAST == 21);
static_assert(MOS_UT_THRESH_FUNC__LAST == 10);
static_assert(MOS_UT_ACTION_FUNC__LAST == 6);

// Names are compared over at most this many characters.
#define MOS_UT__NAME_LEN 64

// One configured hook.
typedef struct MosUTHookEntry {
    MosUtThreshFuncType threshFuncId;
    UINT64 threshFuncParam;
    MosUtActionFuncType actionFuncId;
    UINT64 actionFuncParam;
    BOOL bReturnFromHook; // the hook point returns the action's value instead of going on
} MosUTHookEntry;

// One hook in configuration form.
typedef struct MosUTConfEntry {
    CHAR_A entryName[MOS_UT__NAME_LEN];
    CHAR_A threshFuncName[MOS_UT__NAME_LEN];
    UINT64 threshFuncParam;
    CHAR_A actionFuncName[MOS_UT__NAME_LEN];
    UINT64 actionFuncParam;
    BOOL bReturnFromHook;
} MosUTConfEntry;

typedef BOOL (*MosUtThreshFunc)(MosUTHookEntry *pHook, UINT64 userCtx);
typedef UINT64 (*MosUtActionFunc)(MosUTHookEntry *pHook, UINT64 userCtx);

// Names by value (static texts); slot 0 of the function tables is "None".
extern const CHAR_A *const entryNamesTable[MOS_UT_ENTRY__LAST];
extern const CHAR_A *const threshFuncNamesTable[MOS_UT_THRESH_FUNC__LAST];
extern const CHAR_A *const actionFuncNamesTable[MOS_UT_ACTION_FUNC__LAST];
// Functions by id; slot 0 is NULL.
extern const MosUtThreshFunc threshFuncTable[MOS_UT_THRESH_FUNC__LAST];
extern const MosUtActionFunc actionFuncTable[MOS_UT_ACTION_FUNC__LAST];

// The value of the first name equal to pName over 64 characters; the LAST
// value of the enumeration when none is (or pName is NULL).
MosUTEntrieID mosUt_GetEntryIdFromName(const CHAR_A *pName);
MosUtThreshFuncType mosUt_GetThreshFuncIdFromName(const CHAR_A *pName);
MosUtActionFuncType mosUt_GetActionFuncIdFromName(const CHAR_A *pName);

// MOS_RC__SUCCESS; hooks are not consulted in this system.
Mos_RC mosUt_ConfigureEntry(MosUTEntrieID entryId, MosUtThreshFuncType threshFunc, UINT64 threshVal,
                            MosUtActionFuncType actionFunc, UINT64 actionVal, BOOL bReturnFromHook);
Mos_RC mosUt_DigestConfArray(const MosUTConfEntry *pEntries, UINT32 numOfEntries);
Mos_RC mosUt_LayerInit(void *pUnusedArgs);
void mosUt_LayerFinit(void);
// Debug-query callbacks of the hook, threshold and action types; no type is
// registered in this system and they do nothing.
void mosUt_ProboEntryQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
void mosUt_ProboThreshQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
void mosUt_ProboActionQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
void mosUt_ProboBackdoorFunc(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);

// Threshold functions: TRUE when the hook fires for userCtx.
BOOL mosUtThresh_Always(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_EqualsTo(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_BiggerThan(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_SmallerThan(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_DifferentThan(MosUTHookEntry *pHook, UINT64 userCtx);
// threshFuncParam 0, or the current tick is a multiple of it.
BOOL mosUtThresh_RandOneOf(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_IsEven(MosUTHookEntry *pHook, UINT64 userCtx);
BOOL mosUtThresh_IsOdd(MosUTHookEntry *pHook, UINT64 userCtx);
// Fires threshFuncParam times, lowering it by one each time (atomically,
// so that concurrent hook points never fire it more often).
BOOL mosUtThresh_CountTimes(MosUTHookEntry *pHook, UINT64 userCtx);

// Action functions.
UINT64 mosUtAction_ReturnConstant(MosUTHookEntry *pHook, UINT64 userCtx);
UINT64 mosUtAction_ReturnUserCtx(MosUTHookEntry *pHook, UINT64 userCtx);
// The current tick modulo actionFuncParam, which must not be 0.
UINT64 mosUtAction_ReturnRandLimited(MosUTHookEntry *pHook, UINT64 userCtx);
// Busy-waits actionFuncParam processor cycles; returns actionFuncParam.
UINT64 mosUtAction_SpinInPlace(MosUTHookEntry *pHook, UINT64 userCtx);
// Busy-waits actionFuncParam milliseconds of ticks; returns actionFuncParam.
UINT64 mosUtAction_DelayThread(MosUTHookEntry *pHook, UINT64 userCtx);
