// Generic filter: a predicate with its context, handed to code that walks a
// set of items (the device path scan) so that the walker need not know what
// the caller is looking for. Asked with a null item, the predicate answers
// whether every wanted item has been found, which lets the walk stop early.
#pragma once

#include "mos_types.h"

// TRUE for a wanted item; with pItem null, TRUE once every wanted item has
// been seen.
typedef BOOL (*PFilterFunc)(void *pContext, void *pItem);

typedef struct _GenericFilter {
    PFilterFunc pFilterFunc;
    void *pContext;
    UINT32 numOfItemsInFilter;
} GenericFilter;

// The item of the device path scan: a path and the device id its header
// names (0 when it has none).
typedef struct _DevPathToFilter {
    const CHAR_A *pDevPath;
    UINT64 devId;
} DevPathToFilter;

// Fills the filter; pFilterFunc must not be null. The filter does not own
// pContext.
void genericFilter_Create(GenericFilter *pGenericFilter, PFilterFunc pFilterFunc, void *pContext,
                          UINT32 numOfItemsInFilter);
// The predicate's answer for pItem (null: "has everything been found").
BOOL genericFilter_Filter(GenericFilter *pGenericFilter, void *pItem);
// The number of items the filter looks for.
UINT32 genericFilter_GetNumOfItemsInFilter(const GenericFilter *pGenericFilter);
void genericFilter_SetNumOfItemsInFilter(GenericFilter *pGenericFilter, UINT32 numOfItemsInFilter);
