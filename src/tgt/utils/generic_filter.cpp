/*
 * Stores a caller's predicate with its context and item count, and runs the predicate on request;
 * the count is plain bookkeeping that filtering neither reads nor changes.
 */
#include "utils/generic_filter.h"

#include "mos_assert.h"

void genericFilter_Create(GenericFilter *pGenericFilter, PFilterFunc pFilterFunc, void *pContext,
                          UINT32 numOfItemsInFilter)
{
    // Checked once here because genericFilter_Filter calls the pointer without a test.
    MOS_ASSERT(pFilterFunc != nullptr);
    pGenericFilter->pFilterFunc = pFilterFunc;
    pGenericFilter->pContext = pContext;
    pGenericFilter->numOfItemsInFilter = numOfItemsInFilter;
}

BOOL genericFilter_Filter(GenericFilter *pGenericFilter, void *pItem)
{
    return pGenericFilter->pFilterFunc(pGenericFilter->pContext, pItem);
}

UINT32 genericFilter_GetNumOfItemsInFilter(const GenericFilter *pGenericFilter)
{
    return pGenericFilter->numOfItemsInFilter;
}

void genericFilter_SetNumOfItemsInFilter(GenericFilter *pGenericFilter, UINT32 numOfItemsInFilter)
{
    pGenericFilter->numOfItemsInFilter = numOfItemsInFilter;
}
