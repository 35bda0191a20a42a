// The layered start-up: the runtime starts as an ordered list of layers,
// each a load routine taking one parameter and an unload routine. Loading
// goes down the list and undoes what it loaded when a layer fails.
#pragma once

#include <type_traits>

#include "mos_rc.h"
#include "mos_types.h"

typedef Mos_RC (*PMosLoader_LoadCK)(void *pParam);
typedef void (*PMosLoader_UnloadCK)(void);

// One layer.
typedef struct _MosLoader_FuncPair {
    PMosLoader_LoadCK pLoadCK;
    void *pLoadFuncParam; // NULL for layers without parameters
    PMosLoader_UnloadCK pUnloadCK;
} MosLoader_FuncPair;

// Runs the load routines from the first row. At the first that does not
// answer MOS_RC__SUCCESS, runs the unload routines of the rows loaded before
// it, the nearest first (not the failing row's own), and answers its code.
Mos_RC mosLoader_Load(MosLoader_FuncPair *pFuncs, UINT32 numOfFuncs);
// Runs every unload routine, the last row first.
void mosLoader_Unload(MosLoader_FuncPair *pFuncs, UINT32 numOfFuncs);

// Layer routines are declared with their own parameter type, or none; the
// loader hands every one the same untyped pointer.
template <typename T>
struct MosLoader_ParamOf;
template <typename P>
struct MosLoader_ParamOf<Mos_RC (*)(P)> {
    using Type = P;
};
template <auto LoadFunc>
Mos_RC mosLoader_CallLoad(void *pParam)
{
    if constexpr (std::is_invocable_v<decltype(LoadFunc)>) {
        (void)pParam;
        return LoadFunc();
    } else {
        return LoadFunc(static_cast<typename MosLoader_ParamOf<decltype(LoadFunc)>::Type>(pParam));
    }
}

// A row of a layer list.
#define MOS_LOADER__ROW(loadFunc, pParam, unloadFunc) \
    MosLoader_FuncPair{mosLoader_CallLoad<loadFunc>, (void *)(pParam), unloadFunc}
