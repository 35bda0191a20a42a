/*
 * Keeps a hash table from type id to MosObj_Type and, in each type, a linked list of its
 * registered objects. A module registers its type first, then objects join and leave the list
 * under the type's own lock. A reader looks a type up by id, then walks the list between start and
 * stop calls or asks for the object at a position, and passes each object to the type's callbacks.
 * Positional access is built on the enumeration, so both share the type lock and the pEnumObj
 * cursor. The registry must exist before the first type and outlive the last.
 */
#include "mos_obj.h"

#include <cstring>

#include "mos_assert.h"

#define MOS_OBJ__TYPES_HASH_BUCKETS 64
#define MOS_OBJ__TYPES_HASH_CREATION_ID 45
#define MOS_OBJ__TYPE_LOCK_CREATION_ID 1
#define MOS_OBJ__TYPE_LOCK_RANK 16

// The registry: types by id, data = the type's address.
typedef struct _MosObjLayer {
    MosHash typesHash;
} MosObjLayer;

static MosObjLayer mosObjLayer_G;

Mos_RC mosObjLayer_Create(void *pArgs)
{
    (void)pArgs;
    if (!mosHash_Create(&mosObjLayer_G.typesHash, MOS_OBJ__TYPES_HASH_BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                        nullptr, nullptr, MOS_OBJ__TYPES_HASH_CREATION_ID)) {
        return MOS_RC__NO_RESOURCES;
    }
    return MOS_RC__SUCCESS;
}

void mosObjLayer_Destroy(void)
{
    UINT32 objNum = mosHash_GetRecNum(&mosObjLayer_G.typesHash);
    MOS_ASSERT(objNum == 0);
    mosHash_Delete(&mosObjLayer_G.typesHash);
}

// ---- Types ------------------------------------------------------------------

void mosObjType_RegObjType(MosObj_Type *pType, PMosObj_QueryFunc pQueryFunc, PMosObj_BackDoor pBackdoorFunc,
                           UINT32 typeID, UINT32 querySize)
{
    // Layers that register types start after the registry; a missing one
    // would otherwise fault somewhere inside the table.
    MOS_ASSERT_DESC(mosObjLayer_G.typesHash.pBuckets != nullptr, "object registry not created");
    MOS_ASSERT(proboExports_IsRegistrableObjType(typeID));
    // A result of 0 means the table fixes no size for this id, and any querySize is accepted.
    UINT32 fixedSize = proboExports_ObjTypeQuerySize(typeID);
    MOS_ASSERT_DESC(fixedSize == 0 || fixedSize == querySize, "query size differs from the exported table");

    // The record is filled in and its lock created before the insertion below, because a look-up
    // can find the type as soon as it is in the table.
    memset(pType, 0, sizeof(*pType));
    pType->pFunc = pQueryFunc;
    pType->pBackdoorFunc = pBackdoorFunc;
    pType->typeID = typeID;
    pType->queryDataSize = querySize;
    mosFastlock_CreateWithRank(&pType->lock, MOS_OBJ__TYPE_LOCK_CREATION_ID, MOS_OBJ__TYPE_LOCK_RANK);

    // Look-up and insertion under one bucket lock, so that two modules
    // registering the same id at once cannot both succeed.
    MosHash *pTypesHash = &mosObjLayer_G.typesHash;
    MosHash_Bucket *pBucket;
    MOS_HASH__GET_BUCKET_HANDLE(pTypesHash, typeID, pBucket);
    void *pTypeInHash = nullptr;
    mosHash_GetRecordFromBucket2(pTypesHash, typeID, 0, pBucket, &pTypeInHash);
    MOS_ASSERT(pTypeInHash == ((void *)0));
    // The hash record is embedded in the type, so *pType must stay at its address until it is
    // unregistered.
    mosHash_AddToBucket(pTypesHash, &pType->hashRec, typeID, (UINT64)pType, pBucket);
    MOS_HASH__RELEASE_BUCKET(pBucket);
}

void mosObjType_UnregObjType(MosObj_Type *pType)
{
    MosHash *pTypesHash = &mosObjLayer_G.typesHash;
    MosHash_Bucket *pBucket;
    MOS_HASH__GET_BUCKET_HANDLE(pTypesHash, pType->typeID, pBucket);
    void *pTypeInHash = nullptr;
    // Finding and removing the record is one step under the bucket lock; the asserts below then
    // check that the removed entry was this very type and not another one under the same id.
    MosHash_Record *pRec =
        mosHash_GetRecordFromBucket2(pTypesHash, pType->typeID, MOS_HASH_FLAGS__DELETE_RECORD, pBucket, &pTypeInHash);
    MOS_HASH__RELEASE_BUCKET(pBucket);
    MOS_ASSERT(pRec != ((void *)0));
    MOS_ASSERT(pTypeInHash == pType);
    MOS_ASSERT(pRec == &pType->hashRec);
    MOS_ASSERT(((&pType->objList)->counter) == 0);

    mosFastlock_Destroy(&pType->lock);
    // Zeroed, the record is recognisably unregistered (typeID 0) and its
    // cache empty.
    memset(pType, 0, sizeof(*pType));
}

MosObj_Type *mosObjType_GetPtrByID(UINT32 typeID)
{
    void *pType = nullptr;
    mosHash_GetRecordByKey2(&mosObjLayer_G.typesHash, typeID, 0, &pType);
    return (MosObj_Type *)pType;
}

UINT32 mosObjType_GetObjNum(MosObj_Type *pType)
{
    // Read without the type lock, so the number may be out of date as soon as it is returned.
    return __atomic_load_n(&pType->objList.counter, __ATOMIC_RELAXED);
}

UINT32 mosObjType_SizeAssociated(MosObj_Type *pType)
{
    return pType->queryDataSize;
}

// ---- Objects ----------------------------------------------------------------

void mosObjType_RegObj(MosObj_Type *pType, MosObj *pObj, const CHAR_A *pName)
{
    MOS_ASSERT_DESC(pType->typeID != 0, "object type not registered");
    MosFastlockGuard guard(&pType->lock);
    // An unlinked node has a NULL pPrev, so the embedding object must be zeroed before its first
    // registration; an object already in a list stops here.
    MOS_ASSERT((&pObj->node)->pPrev == ((void *)0));
    BOOL bFirst = MOS_DLIST__IS_EMPTY(&pType->objList);
    pObj->pName = pName;
    MOS_DLIST__ADD_NODE_AT_TAIL(&pType->objList, &pObj->node);
    if (bFirst) {
        MOS_ASSERT((&pType->objList)->counter==1);
    }
}

void mosObjType_UnregObj(MosObj_Type *pType, MosObj *pObj)
{
    MOS_ASSERT_DESC(pType->typeID != 0, "object type not registered");
    MosFastlockGuard guard(&pType->lock);
    // Both links NULL means never registered. A linked node has both set, even when it is alone in
    // the list, which the two asserts below rely on.
    if ((&pObj->node)->pPrev == nullptr && (&pObj->node)->pNext == nullptr) {
        return;
    }
    MOS_ASSERT((&pObj->node)->pPrev != ((void *)0));
    MOS_ASSERT((&pObj->node)->pNext != ((void *)0));
    MOS_DLIST__REMOVE_NODE(&pType->objList, &pObj->node);
    // Every later object moved down one position.
    pType->pCachedObj = nullptr;
    pType->cachedIndex = 0;
}

// ---- Enumeration ------------------------------------------------------------

void mosObjType_EnumStart(MosObj_Type *pType)
{
    mosFastlock_Acquire(&pType->lock);
    MOS_ASSERT(pType->pEnumObj == ((void *)0));
}

MosObj *mosObjType_EnumGetNextObj(MosObj_Type *pType)
{
    MOS_ASSERT(mosFastlockBase_IsLockedByCurrentThread(&pType->lock));
    MosObj_Node *pNode;
    // A NULL cursor means the walk has not begun. At the end the cursor stays on the last object.
    if (pType->pEnumObj == nullptr) {
        pNode = pType->objList.pFirst;
    } else {
        MOS_ASSERT((&pType->pEnumObj->node)->pPrev != ((void *)0));
        pNode = MOS_DLIST__GET_NEXT(&pType->pEnumObj->node);
    }
    if (pNode == nullptr) {
        return nullptr;
    }
    pType->pEnumObj = MOS_START_OF_STRUCT(pNode, MosObj, node);
    return pType->pEnumObj;
}

void mosObjType_EnumStop(MosObj_Type *pType)
{
    pType->pEnumObj = nullptr;
    mosFastlock_Release(&pType->lock);
}

// Walks from the head of the list unless the previous call found the same index. On success the
// enumeration is left open, so the caller holds the lock until mosObjType_ReleaseNthObj; on NULL
// it must not release.
MosObj *mosObjType_GetNthObj(MosObj_Type *pType, UINT32 index)
{
    mosObjType_EnumStart(pType);
    if (pType->pCachedObj != nullptr && pType->cachedIndex == index) {
        return pType->pCachedObj;
    }
    MosObj *pObj = nullptr;
    // Index 2 takes three steps (0, 1, 2). The 64-bit step lets the loop end even for the largest
    // UINT32 index, which a 32-bit step could never exceed.
    for (UINT64 step = 0; step <= index; step++) {
        pObj = mosObjType_EnumGetNextObj(pType);
        if (pObj == nullptr) {
            mosObjType_EnumStop(pType);
            return nullptr;
        }
    }
    // The cache stays valid across registrations, since new objects join at the tail and move no
    // position; mosObjType_UnregObj clears it.
    pType->pCachedObj = pObj;
    pType->cachedIndex = index;
    return pObj;
}

void mosObjType_ReleaseNthObj(MosObj_Type *pType)
{
    mosObjType_EnumStop(pType);
}

// ---- Callbacks --------------------------------------------------------------

void mosObj_Query(MosObj *pObj, MosObj_Type *pType, void *pData)
{
    MOS_ASSERT(pType->queryDataSize != 0);
    MOS_ASSERT(pType->pFunc != ((void *)0));
    pType->pFunc(pObj, pObj->pName, pData);
}

void mosObj_Backdoor(MosObj *pObj, MosObj_Type *pType, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec)
{
    if (pType->pBackdoorFunc != nullptr) {
        pType->pBackdoorFunc(pObj, backdoorOp, argCount, argVec);
    }
}

void mosObj_CopyQueryName(CHAR_A *pDest, size_t destLen, const CHAR_A *pName)
{
    if (pName != nullptr) {
        // With destLen 8, "abc" copies 3 bytes and ends at the caller's zeroes, while a
        // 10-character name copies 8 bytes and leaves no terminator.
        memcpy(pDest, pName, strnlen(pName, destLen));
    }
}
