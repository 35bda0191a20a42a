/*
 * Grows a sparse array chunk by chunk: creation sets up just a zeroed table of chunk pointers, and
 * allocating an index fills the table slot it falls into. Resizing is a loop over that allocation.
 * Chunk creation is serialised by the array's fastlock, while element readers take no lock and
 * rely on the release store that publishes a chunk. The layer's init must run before the first
 * array is created, because arrays register with the type object it sets up.
 */
#include "mos_dynamic_array.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define MOS_DYNAMIC_ARRAY__LOCK_ID 29

static MosObj_Type mosDynamicArrayObjType_G;

Mos_RC mosDynamicArray_Create(MosDynamicArray *pArray, const char *pName, PMosDynamicArray_InitCK pInitCK,
                              UINT32 blockSizeInBytes, UINT32 allocationSize, UINT32 maxNumOfBlocks)
{
    MOS_ASSERT(pArray != nullptr);
    MOS_ASSERT(blockSizeInBytes > 0);
    MOS_ASSERT(allocationSize > 0);
    MOS_ASSERT(maxNumOfBlocks > 0);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "blockSizeInBytes %u allocationSize %u maxNumObBlocks %u\n",
              blockSizeInBytes, allocationSize, maxNumOfBlocks);
    memset(static_cast<void *>(pArray), 0, sizeof(*pArray));
    pArray->pBlocks = static_cast<UINT8 **>(
        mos_MemCalloc((UINT64)maxNumOfBlocks * sizeof(UINT8 *), MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    // Neither the lock nor the registration exists yet, so there is nothing to undo.
    if (pArray->pBlocks == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    pArray->pInitCK = pInitCK;
    pArray->blockSizeInBytes = blockSizeInBytes;
    pArray->allocationSize = allocationSize;
    pArray->maxNumOfBlocks = maxNumOfBlocks;
    mosFastlock_Create(&pArray->fastlock, MOS_DYNAMIC_ARRAY__LOCK_ID);
    // Registered last: a debug query takes the lock and reads the sizes, so both must be in place
    // by then.
    mosObjType_RegObj(&mosDynamicArrayObjType_G, &pArray->obj, pName);
    return MOS_RC__SUCCESS;
}

// The chunk of element `index`: created zeroed and initialised when missing.
static Mos_RC mosDynamicArray_AllocChunkLocked(MosDynamicArray *pArray, UINT32 index)
{
    UINT32 chunk = MOS_DYNAMIC_ARRAY_GET_BLOCK(pArray, index);
    // Tested under the lock, so of two threads allocating indexes of one chunk the second finds it
    // made. Its elements are not initialised again.
    if (pArray->pBlocks[chunk] != nullptr) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "index %u\n", index);
    // 64-bit product: 65536 elements of 65536 bytes would wrap to 0 in 32 bits.
    UINT64 chunkBytes = (UINT64)pArray->allocationSize * pArray->blockSizeInBytes;
    UINT8 *pChunk = static_cast<UINT8 *>(mos_MemCalloc(chunkBytes, MOS_MEM__NO_MAX_SIZE, __func__, TRUE));
    if (pChunk == nullptr) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "no memory index %u\n", index);
        return MOS_RC__NO_RESOURCES;
    }
    // The callback runs with the array's lock held, so it must not allocate from this same array.
    if (pArray->pInitCK != nullptr) {
        for (UINT32 i = 0; i < pArray->allocationSize; i++) {
            pArray->pInitCK(pChunk + (UINT64)i * pArray->blockSizeInBytes, pArray->blockSizeInBytes);
        }
    }
    // Published last: readers without the lock see only initialised chunks.
    __atomic_store_n(&pArray->pBlocks[chunk], pChunk, __ATOMIC_RELEASE);
    pArray->arraySize += pArray->blockSizeInBytes;
    return MOS_RC__SUCCESS;
}

Mos_RC mosDynamicArray_Alloc(MosDynamicArray *pArray, UINT32 index)
{
    MOS_ASSERT((UINT64)index < (UINT64)pArray->maxNumOfBlocks * pArray->allocationSize);
    MosFastlockGuard guard(&pArray->fastlock);
    return mosDynamicArray_AllocChunkLocked(pArray, index);
}

void mosDynamicArray_Free(MosDynamicArray *pArray, UINT32 index)
{
    // The element is not reset: a later Alloc of this index succeeds without calling pInitCK, and
    // the old contents are still there.
    MosFastlockGuard guard(&pArray->fastlock);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "index %u\n", index);
}

Mos_RC mosDynamicArray_Resize(MosDynamicArray *pArray, UINT32 newSize)
{
    if (newSize == 0) {
        return MOS_RC__SUCCESS;
    }
    // With 64 elements per chunk and newSize 130, the last index 129 lies in chunk 2, so indexes
    // 0, 64 and 128 are allocated. Chunks made before a failure stay.
    UINT32 lastChunk = MOS_DYNAMIC_ARRAY_GET_BLOCK(pArray, newSize - 1);
    for (UINT32 chunk = 0; chunk <= lastChunk; chunk++) {
        Mos_RC rc = mosDynamicArray_Alloc(pArray, chunk * pArray->allocationSize);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

void mosDynamicArray_Destroy(MosDynamicArray *pArray)
{
    // Runs without the lock, so no other thread may still use the array or an element pointer.
    for (UINT32 chunk = 0; chunk < pArray->maxNumOfBlocks; chunk++) {
        mos_MemFree(pArray->pBlocks[chunk]);
    }
    mos_MemFree(pArray->pBlocks);
    mosObjType_UnregObj(&mosDynamicArrayObjType_G, &pArray->obj);
    mosFastlock_Destroy(&pArray->fastlock);
    memset(static_cast<void *>(pArray), 0, sizeof(*pArray));
}

void mosDynamicArray_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosDynamicArray *pArray = MOS_START_OF_STRUCT(pObj, MosDynamicArray, obj);
    MosDynamic_Array__Query *pQuery = static_cast<MosDynamic_Array__Query *>(pData);
    memset(pQuery, 0, sizeof(*pQuery));
    mosObj_CopyQueryName(pQuery->name, sizeof(pQuery->name), pName);
    // arraySize changes under this lock when a chunk is added.
    MosFastlockGuard guard(&pArray->fastlock);
    pQuery->arraySize = pArray->arraySize;
    pQuery->blockSizeInBytes = pArray->blockSizeInBytes;
    pQuery->allocationSize = pArray->allocationSize;
}

Mos_RC mosDynamicArrayLayer_Init(void *pArg)
{
    (void)pArg;
    mosObjType_RegObjType(&mosDynamicArrayObjType_G, mosDynamicArray_Query, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_DYNAMIC_ARRARY, sizeof(MosDynamic_Array__Query));
    return MOS_RC__SUCCESS;
}

void mosDynamicArrayLayer_Destroy(void)
{
    mosObjType_UnregObjType(&mosDynamicArrayObjType_G);
}
