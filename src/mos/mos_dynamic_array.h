// Dynamic arrays: a sparse array of fixed-size elements whose chunks of
// allocationSize elements appear, zeroed and initialised, the first time an
// index in them is allocated, and never move until the array is destroyed.
// Readers index elements without the lock through the macros below once
// mosDynamicArray_Alloc has succeeded for that index.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// Called once per element of a new chunk, in index order.
typedef void (*PMosDynamicArray_InitCK)(void *pElement, UINT32 elementSize);

typedef struct _MosDynamicArray {
    MosFastlock_Base fastlock; // serialises chunk creation
    UINT8 **pBlocks;           // maxNumOfBlocks chunk pointers, NULL until a chunk exists
    UINT32 arraySize;          // grows by blockSizeInBytes for every chunk allocated
    PMosDynamicArray_InitCK pInitCK;
    UINT32 blockSizeInBytes;   // bytes per element
    UINT32 allocationSize;     // elements per chunk
    UINT32 maxNumOfBlocks;     // chunks at most
    MosObj obj;                // debug-query registration; obj.pName is the array's name
} MosDynamicArray;

// Chunk of element `index` and the element's byte offset in it.
#define MOS_DYNAMIC_ARRAY_GET_BLOCK(pArray, index) ((index) / (pArray)->allocationSize)
#define MOS_DYNAMIC_ARRAY_GET_OFFSET_IN_BLOCK(pArray, index) \
    ((UINT64)((index) % (pArray)->allocationSize) * (pArray)->blockSizeInBytes)

// Element `index`, or NULL while its chunk does not exist.
static inline void *mosDynamicArray_GetElement(const MosDynamicArray *pArray, UINT32 index)
{
    UINT8 *pChunk = __atomic_load_n(&pArray->pBlocks[MOS_DYNAMIC_ARRAY_GET_BLOCK(pArray, index)], __ATOMIC_ACQUIRE);
    return pChunk == nullptr ? nullptr : pChunk + MOS_DYNAMIC_ARRAY_GET_OFFSET_IN_BLOCK(pArray, index);
}

#define MOS_DYNAMIC_ARRAY__QUERY_NAME_LEN 32

// Debug-query record of one array.
typedef struct _MosDynamic_Array__Query {
    CHAR_A name[MOS_DYNAMIC_ARRAY__QUERY_NAME_LEN]; // not terminated when the name fills it
    UINT32 arraySize;
    UINT32 lastIndex; // always 0
    UINT32 blockSizeInBytes;
    UINT32 allocationSize;
} MOS_PACKED MosDynamic_Array__Query;
static_assert(sizeof(MosDynamic_Array__Query) == 48);
static_assert(offsetof(MosDynamic_Array__Query, arraySize) == 32);
static_assert(offsetof(MosDynamic_Array__Query, lastIndex) == 36);
static_assert(offsetof(MosDynamic_Array__Query, blockSizeInBytes) == 40);
static_assert(offsetof(MosDynamic_Array__Query, allocationSize) == 44);

// Creates an array of at most maxNumOfBlocks chunks of allocationSize
// elements of blockSizeInBytes bytes (all three > 0); no chunk exists yet.
// The array is registered for debug queries (the layer must be up); pName
// (may be NULL) must outlive it. MOS_RC__SUCCESS, or
// MOS_RC__NO_RESOURCES (no array) when the chunk table cannot be allocated.
Mos_RC mosDynamicArray_Create(MosDynamicArray *pArray, const char *pName, PMosDynamicArray_InitCK pInitCK,
                              UINT32 blockSizeInBytes, UINT32 allocationSize, UINT32 maxNumOfBlocks);
// Makes sure the chunk of index (< maxNumOfBlocks * allocationSize, asserted)
// exists: MOS_RC__SUCCESS, or MOS_RC__NO_RESOURCES with the chunk missing.
Mos_RC mosDynamicArray_Alloc(MosDynamicArray *pArray, UINT32 index);
// Keeps the memory: chunks live until the array is destroyed.
void mosDynamicArray_Free(MosDynamicArray *pArray, UINT32 index);
// Makes sure the chunks of elements 0 to newSize - 1 exist; the first
// failure is returned.
Mos_RC mosDynamicArray_Resize(MosDynamicArray *pArray, UINT32 newSize);
// Unregisters the array and frees every chunk and the chunk table.
void mosDynamicArray_Destroy(MosDynamicArray *pArray);
// Debug-query callback: fills the MosDynamic_Array__Query at pData (zeroed
// first) for the array that embeds pObj.
void mosDynamicArray_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// Layer start and stop of the runtime: the arrays' debug-query type.
// MOS_RC__SUCCESS.
Mos_RC mosDynamicArrayLayer_Init(void *pArg);
void mosDynamicArrayLayer_Destroy(void);
