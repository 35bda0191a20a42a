#include "mos_hash.h"

#include <cctype>
#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"

#define MOS_HASH__ENUM_BEFORE_FIRST 0xFFFFFFFFu
#define MOS_HASH__ENUM_LOCK_RANK 1

static MosObj_Type hashObjType_G;

// ---- Layer ----------------------------------------------------------------

Mos_RC mosHashLayer_Create(void)
{
    mosObjType_RegObjType(&hashObjType_G, mosHash_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_HASH,
                          sizeof(MosHash_Query));
    return MOS_RC__SUCCESS;
}

void mosHashLayer_Destroy(void)
{
    mosObjType_UnregObjType(&hashObjType_G);
}

// ---- Hashing and matching -------------------------------------------------

BOOL mosHash_IsPowerOf2(UINT32 numOfBuckets)
{
    return numOfBuckets != 0 && (numOfBuckets & (numOfBuckets - 1)) == 0;
}

static UINT32 mosHash_StringSum(const CHAR_A *pStr)
{
    UINT32 sum = 0;
    for (; *pStr != '\0'; pStr++) {
        sum += (UINT32)tolower((unsigned char)*pStr);
    }
    return sum;
}

static inline UINT32 mosHash_IndexOf(const MosHash *pHash, UINT64 key)
{
    UINT32 hashIndex;
    switch (pHash->hashingMethod) {
    case MOS_HASHING_METHOD__MODULO:
        hashIndex = (UINT32)(key & pHash->hashingMethodParm);
        break;
    case MOS_HASHING_METHOD__STRING:
        hashIndex = (UINT32)(mosHash_StringSum((const CHAR_A *)key) & pHash->hashingMethodParm);
        break;
    default:
        hashIndex = pHash->pHashingFunc(key, pHash->hashingMethodParm);
        break;
    }
    MOS_ASSERT(hashIndex < pHash->numOfBuckets);
    return hashIndex;
}

static inline BOOL mosHash_KeyMatches(const MosHash *pHash, UINT64 recordKey, UINT64 key)
{
    if (pHash->pCompareFunc != nullptr) {
        return pHash->pCompareFunc(recordKey, key, pHash->hashingMethodParm);
    }
    if (pHash->hashingMethod == MOS_HASHING_METHOD__STRING) {
        return strcmp((const CHAR_A *)recordKey, (const CHAR_A *)key) == 0;
    }
    return recordKey == key;
}

static inline MosHash_Bucket *mosHash_BucketOf(const MosHash *pHash, UINT64 key)
{
    return &pHash->pBuckets[mosHash_IndexOf(pHash, key)];
}

MosHash_Bucket *mosHash_GetBucketPtrByKey(MosHash *pHash, UINT64 key)
{
    return mosHash_BucketOf(pHash, key);
}

void mosHash_AssertBucketNotEnumerated(const MosHash_Bucket *pBucket)
{
    MOS_ASSERT((pBucket)->anchorData.bEnumActive == ((BOOL)0));
}

// The flag is tested under the lock: an enumeration sets it under the same
// lock, so a change that races with the start of an enumeration either ends
// before the walk begins or is refused, never slips into the walk.
void mosHash_LockBucket(MosHash_Bucket *pBucket)
{
    mosFastlock_Acquire(&pBucket->anchorData.lock);
    mosHash_AssertBucketNotEnumerated(pBucket);
}

// ---- Creation and deletion ------------------------------------------------

static void mosHash_CheckMethod(UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod, UINT64 hashingMethodParm,
                                PMosHash_HashingFunc pHashingFunc)
{
    switch (hashingMethod) {
    case MOS_HASHING_METHOD__MODULO:
    case MOS_HASHING_METHOD__STRING:
        MOS_ASSERT(pHashingFunc == ((void *)0));
        MOS_ASSERT(hashingMethodParm == 0);
        MOS_ASSERT(mosHash_IsPowerOf2(numOfBuckets));
        break;
    case MOS_HASHING_METHOD__USER_DEFINED:
        MOS_ASSERT(pHashingFunc != ((void *)0));
        break;
    default:
        MOS_PANIC("ALWAYS_ASSERT");
    }
}

static UINT64 mosHash_BucketBytes(UINT32 numOfBuckets)
{
    return (UINT64)numOfBuckets * sizeof(MosHash_Bucket);
}

static void mosHash_SetUp(MosHash *pHash, MosHash_Bucket *pBuckets, UINT32 numOfBuckets,
                          MosHash_HashingMethod hashingMethod, UINT64 hashingMethodParm,
                          PMosHash_HashingFunc pHashingFunc, PMosHash_CompareFunc pCompareFunc,
                          MosContentionId creationId, UINT16 lockRank)
{
    memset(pHash, 0, sizeof(*pHash));
    pHash->pBuckets = pBuckets;
    pHash->numOfBuckets = numOfBuckets;
    pHash->hashingMethod = hashingMethod;
    pHash->hashingMethodParm = hashingMethod == MOS_HASHING_METHOD__USER_DEFINED ? hashingMethodParm : numOfBuckets - 1;
    pHash->pHashingFunc = pHashingFunc;
    pHash->pCompareFunc = pCompareFunc;
    pHash->enumCurBucketIndex = MOS_HASH__ENUM_BEFORE_FIRST;
    mosFastlock_CreateWithRank(&pHash->enumLock, creationId, lockRank);
}

static BOOL mosHash_CreateRanked(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                                 UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                                 PMosHash_CompareFunc pCompareFunc, MosContentionId creationId, UINT16 lockRank)
{
    MOS_ASSERT(pHash != ((void *)0));
    MOS_ASSERT(numOfBuckets != 0);
    mosHash_CheckMethod(numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc);

    // The bucket count is the caller's constant, not outside input; an
    // impossible size is a failed allocation, reported as such.
    const UINT64 bucketBytes = mosHash_BucketBytes(numOfBuckets);
    MosHash_Bucket *pBuckets =
        (MosHash_Bucket *)mos_MemCalloc(bucketBytes, MOS_MEM__NO_MAX_SIZE, __func__, TRUE);
    if (pBuckets == nullptr) {
        return FALSE;
    }
    // Lookups reach the buckets of a large table at random; on huge pages
    // they miss the address translation far less often. Advised before the
    // bucket locks below touch the array for the first time.
    mos_MemAdviseHugePages(pBuckets, bucketBytes);
    mosHash_SetUp(pHash, pBuckets, numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc, pCompareFunc,
                  creationId, lockRank);
    for (UINT32 i = 0; i < numOfBuckets; i++) {
        mosFastlock_CreateWithRank(&pBuckets[i].anchorData.lock, (MosContentionId)(creationId + 1), lockRank + 1);
    }
    return TRUE;
}

BOOL mosHash_Create(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                    UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                    PMosHash_CompareFunc pCompareFunc, MosContentionId creationId)
{
    return mosHash_CreateRanked(pHash, numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc, pCompareFunc,
                                creationId, MOS_HASH__ENUM_LOCK_RANK);
}

// A zeroed fast lock is a plain mutex, free, with no owner: what the bucket
// locks of such a table are, for as long as the table lives. It excludes as
// the lock layer's kind does and differs only in how a waiter waits, and no
// thread ever waits at these buckets.
BOOL mosHash_CreateOwnerSerialised(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                                   UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                                   PMosHash_CompareFunc pCompareFunc, MosContentionId creationId)
{
    MOS_ASSERT(pHash != ((void *)0));
    MOS_ASSERT(numOfBuckets != 0);
    mosHash_CheckMethod(numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc);
    MosHash_Bucket *pBuckets = (MosHash_Bucket *)mos_AllocZeroedPages(mosHash_BucketBytes(numOfBuckets));
    if (pBuckets == nullptr) {
        return FALSE;
    }
    mosHash_SetUp(pHash, pBuckets, numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc, pCompareFunc,
                  creationId, MOS_HASH__ENUM_LOCK_RANK);
    pHash->bOwnerSerialised = TRUE;
    return TRUE;
}

BOOL mosHash_CreateNamedHashEx(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                               UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                               PMosHash_CompareFunc pCompareFunc, MosContentionId creationId,
                               const CHAR_A *pHashName, UINT16 lockRank)
{
    MOS_ASSERT(pHashName != ((void *)0));
    if (!mosHash_CreateRanked(pHash, numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc, pCompareFunc,
                              creationId, lockRank)) {
        return FALSE;
    }
    mosObjType_RegObj(&hashObjType_G, &pHash->obj, pHashName);
    return TRUE;
}

BOOL mosHash_CreateNamedHash(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                             UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                             PMosHash_CompareFunc pCompareFunc, MosContentionId creationId,
                             const CHAR_A *pHashName)
{
    return mosHash_CreateNamedHashEx(pHash, numOfBuckets, hashingMethod, hashingMethodParm, pHashingFunc,
                                     pCompareFunc, creationId, pHashName, MOS_HASH__ENUM_LOCK_RANK);
}

void mosHash_Delete(MosHash *pHash)
{
    MOS_ASSERT(mosHash_GetRecNum(pHash) == 0);
    MOS_ASSERT(pHash->bEnumActive == ((BOOL)0));
    if (pHash->obj.pName != nullptr) {
        mosObjType_UnregObj(&hashObjType_G, &pHash->obj);
    }
    if (pHash->bOwnerSerialised) {
        // Plain mutexes need no destruction, and destroying them would touch
        // every page of the buckets that no record ever reached.
        mos_FreeZeroedPages(pHash->pBuckets, mosHash_BucketBytes(pHash->numOfBuckets));
    } else {
        for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
            mosFastlock_Destroy(&pHash->pBuckets[i].anchorData.lock);
        }
        mos_MemFree(pHash->pBuckets);
    }
    pHash->pBuckets = nullptr;
    mosFastlock_Destroy(&pHash->enumLock);
}

// ---- Records within a bucket (the caller holds its lock) --------------------

static void mosHash_Link(MosHash_Record *pRecord, UINT64 key, UINT64 data, MosHash_Bucket *pBucket)
{
    MOS_ASSERT((pRecord)->pPrev == ((void *)0));
    mosHash_AssertBucketNotEnumerated(pBucket);
    pRecord->userData.key = key;
    pRecord->userData.data = data;
    MOS_DLIST__ADD_NODE_AT_TAIL(pBucket, pRecord);
}

static void mosHash_Unlink(MosHash_Record *pRecord, MosHash_Bucket *pBucket)
{
    mosHash_AssertBucketNotEnumerated(pBucket);
    MOS_DLIST__REMOVE_NODE(pBucket, pRecord);
}

// The first record at or after pFrom whose key matches; NULL when none.
// Tables of plain 64-bit keys, the common kind, get a loop of their own
// that compares in place.
static inline MosHash_Record *mosHash_FindFrom(const MosHash *pHash, MosHash_Record *pFrom, UINT64 key)
{
    if (pHash->pCompareFunc == nullptr && pHash->hashingMethod != MOS_HASHING_METHOD__STRING) {
        for (MosHash_Record *pRecord = pFrom; pRecord != nullptr; pRecord = MOS_DLIST__GET_NEXT(pRecord)) {
            if (pRecord->userData.key == key) {
                return pRecord;
            }
        }
        return nullptr;
    }
    for (MosHash_Record *pRecord = pFrom; pRecord != nullptr; pRecord = MOS_DLIST__GET_NEXT(pRecord)) {
        if (mosHash_KeyMatches(pHash, pRecord->userData.key, key)) {
            return pRecord;
        }
    }
    return nullptr;
}

static BOOL mosHash_BucketHolds(const MosHash_Bucket *pBucket, const MosHash_Record *pRecord)
{
    for (MosHash_Record *pCur = pBucket->pFirst; pCur != nullptr; pCur = MOS_DLIST__GET_NEXT(pCur)) {
        if (pCur == pRecord) {
            return TRUE;
        }
    }
    return FALSE;
}

// Hands out the data of a record found (if any) and unlinks it on request.
static inline MosHash_Record *mosHash_TakeFound(MosHash_Record *pRecord, UINT32 flags, MosHash_Bucket *pBucket,
                                                UINT64 *pDataOut)
{
    if (pRecord == nullptr) {
        return nullptr;
    }
    if (pDataOut != nullptr) {
        *pDataOut = pRecord->userData.data;
    }
    if (flags & MOS_HASH_FLAGS__DELETE_RECORD) {
        mosHash_Unlink(pRecord, pBucket);
    }
    return pRecord;
}

void mosHash_AddToBucket(MosHash *pHash, MosHash_Record *pRecord, UINT64 key, UINT64 data, MosHash_Bucket *pBucket)
{
    // A record in the wrong bucket could never be found by its key.
    MOS_ASSERT(mosHash_GetBucketPtrByKey(pHash, key) == pBucket);
    MOS_ASSERT(mosFastlockBase_IsLockedByCurrentThread(&pBucket->anchorData.lock));
    mosHash_Link(pRecord, key, data, pBucket);
}

MosHash_Record *mosHash_GetRecordFromBucket(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                            UINT64 *pDataOut)
{
    return mosHash_TakeFound(mosHash_FindFrom(pHash, pBucket->pFirst, key), flags, pBucket, pDataOut);
}

MosHash_Record *mosHash_GetRecordFromBucket2(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                             void **ppDataOut)
{
    UINT64 data = 0;
    MosHash_Record *pRecord = mosHash_GetRecordFromBucket(pHash, key, flags, pBucket, &data);
    if (pRecord != nullptr && ppDataOut != nullptr) {
        *ppDataOut = (void *)data;
    }
    return pRecord;
}

BOOL mosHash_GetNextRecordFromBucket(MosHash *pHash, MosHash_Bucket *pBucket, UINT64 key, MosHash_Record *pRecord,
                                     MosHash_Record **ppNextRecord, UINT64 *pDataOut)
{
    (void)pBucket;
    MOS_ASSERT(mosHash_IsRecordConnected(pRecord));
    MosHash_Record *pNext = mosHash_FindFrom(pHash, MOS_DLIST__GET_NEXT(pRecord), key);
    if (pNext == nullptr) {
        return FALSE;
    }
    *ppNextRecord = pNext;
    if (pDataOut != nullptr) {
        *pDataOut = pNext->userData.data;
    }
    return TRUE;
}

MosHash_Record *mosHash_GetRecordFromBucketByPtr(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                                 MosHash_Record *pRecord, UINT64 *pDataOut)
{
    if (!mosHash_BucketHolds(pBucket, pRecord) || !mosHash_KeyMatches(pHash, pRecord->userData.key, key)) {
        return nullptr;
    }
    return mosHash_TakeFound(pRecord, flags, pBucket, pDataOut);
}

BOOL mosHash_DeleteRecordFromBucket(MosHash *pHash, MosHash_Record *pRecord, MosHash_Bucket *pBucket)
{
    (void)pHash;
    mosHash_AssertBucketNotEnumerated(pBucket);
    if (!mosHash_BucketHolds(pBucket, pRecord)) {
        return FALSE;
    }
    mosHash_Unlink(pRecord, pBucket);
    return TRUE;
}

BOOL mosHash_IsRecordInBucket(MosHash *pHash, MosHash_Record *pRecord, MosHash_Bucket *pBucket)
{
    (void)pHash;
    return mosHash_BucketHolds(pBucket, pRecord);
}

// ---- Whole-table operations ----------------------------------------------------

void mosHash_Add(MosHash *pHash, MosHash_Record *pRecord, UINT64 key, UINT64 data)
{
    MosHash_Bucket *pBucket = mosHash_GetBucketPtrByKey(pHash, key);
    MosFastlockGuard guard(&pBucket->anchorData.lock);
    mosHash_Link(pRecord, key, data, pBucket);
}

MosHash_Record *mosHash_GetRecordByKey(MosHash *pHash, UINT64 key, UINT32 flags, UINT64 *pDataOut)
{
    MosHash_Bucket *pBucket = mosHash_BucketOf(pHash, key);
    MosFastlockGuard guard(&pBucket->anchorData.lock);
    return mosHash_TakeFound(mosHash_FindFrom(pHash, pBucket->pFirst, key), flags, pBucket, pDataOut);
}

MosHash_Record *mosHash_GetRecordByKey2(MosHash *pHash, UINT64 key, UINT32 flags, void **ppDataOut)
{
    MosHash_Bucket *pBucket = mosHash_GetBucketPtrByKey(pHash, key);
    MosFastlockGuard guard(&pBucket->anchorData.lock);
    return mosHash_GetRecordFromBucket2(pHash, key, flags, pBucket, ppDataOut);
}

BOOL mosHash_ContainsKey(MosHash *pHash, UINT64 key)
{
    return mosHash_GetRecordByKey(pHash, key, 0, nullptr) != nullptr;
}

BOOL mosHash_DeleteRecordByKeyAndPtr(MosHash *pHash, UINT64 key, MosHash_Record *pRecord)
{
    MosHash_Bucket *pBucket = mosHash_GetBucketPtrByKey(pHash, key);
    MosFastlockGuard guard(&pBucket->anchorData.lock);
    return mosHash_DeleteRecordFromBucket(pHash, pRecord, pBucket);
}

BOOL mosHash_IsRecordConnected(const MosHash_Record *pRecord)
{
    return pRecord->pPrev != nullptr;
}

// Bucket counters change under their own locks; the sum is read without them.
static UINT32 mosHash_BucketCount(const MosHash_Bucket *pBucket)
{
    return __atomic_load_n(&pBucket->counter, __ATOMIC_RELAXED);
}

UINT32 mosHash_GetRecNum(MosHash *pHash)
{
    UINT32 sum = 0;
    for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
        sum += mosHash_BucketCount(&pHash->pBuckets[i]);
    }
    return sum;
}

// Each bucket is emptied under its lock, so a lookup running meanwhile never
// follows a link that is being cleared.
void mosHash_Clear(MosHash *pHash)
{
    for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
        MosHash_Bucket *pBucket = &pHash->pBuckets[i];
        // No other thread is at the buckets of an owner-serialised table:
        // an empty one is passed by, not locked, so that a page no record
        // ever reached is only read.
        if (pHash->bOwnerSerialised && mosHash_BucketCount(pBucket) == 0) {
            continue;
        }
        MosFastlockGuard guard(&pBucket->anchorData.lock);
        while (pBucket->pFirst != nullptr) {
            mosHash_Unlink(pBucket->pFirst, pBucket);
        }
    }
}

// ---- Enumeration ------------------------------------------------------------

static void mosHash_MarkBuckets(MosHash *pHash, BOOL bEnumActive)
{
    for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
        MosHash_Bucket *pBucket = &pHash->pBuckets[i];
        MosFastlockGuard guard(&pBucket->anchorData.lock);
        pBucket->anchorData.bEnumActive = bEnumActive;
    }
}

void mosHash_EnumStart(MosHash *pHash)
{
    MosFastlockGuard guard(&pHash->enumLock);
    MOS_ASSERT(pHash->bEnumActive == ((BOOL)0));
    mosHash_MarkBuckets(pHash, TRUE);
    pHash->bEnumActive = TRUE;
    pHash->bEnumEnd = FALSE;
    pHash->pEnumCurRecord = nullptr;
    pHash->enumCurBucketIndex = MOS_HASH__ENUM_BEFORE_FIRST;
}

void mosHash_EnumStop(MosHash *pHash)
{
    MosFastlockGuard guard(&pHash->enumLock);
    MOS_ASSERT(pHash->bEnumActive);
    pHash->bEnumActive = FALSE;
    mosHash_MarkBuckets(pHash, FALSE);
}

// The record after the current one in enumeration order, with its bucket in
// *pIndex; NULL when none is left. Only the enumerator changes buckets while
// the enumeration is open, so their links are read without their locks.
static MosHash_Record *mosHash_EnumFindNext(const MosHash *pHash, UINT32 *pIndex)
{
    UINT32 index = pHash->enumCurBucketIndex;
    if (index != MOS_HASH__ENUM_BEFORE_FIRST) {
        MosHash_Record *pNext = MOS_DLIST__GET_NEXT(pHash->pEnumCurRecord);
        if (pNext != nullptr) {
            *pIndex = index;
            return pNext;
        }
    }
    // Wraps the before-first marker to bucket 0.
    for (index++; index < pHash->numOfBuckets; index++) {
        if (pHash->pBuckets[index].pFirst != nullptr) {
            *pIndex = index;
            return pHash->pBuckets[index].pFirst;
        }
    }
    return nullptr;
}

BOOL mosHash_EnumGetNextRecord(MosHash *pHash, BOOL bDeletePrevious, UINT64 *pKeyOut, UINT64 *pDataOut)
{
    MOS_ASSERT(pKeyOut != ((void *)0));
    MOS_ASSERT(pDataOut != ((void *)0));
    MosFastlockGuard guard(&pHash->enumLock);
    MOS_ASSERT(pHash->bEnumActive);
    MOS_ASSERT(!pHash->bEnumEnd);
    MOS_ASSERT(!( (bDeletePrevious) && (((INT32)pHash->enumCurBucketIndex) == -1)));

    MosHash_Record *pPrevious = pHash->pEnumCurRecord;
    UINT32 previousIndex = pHash->enumCurBucketIndex;
    UINT32 index = 0;
    MosHash_Record *pNext = mosHash_EnumFindNext(pHash, &index);
    if (bDeletePrevious) {
        // Lookups may be walking this bucket: unlink under its lock. The
        // bucket is marked for the enumeration, so the plain list removal is
        // used rather than the guarded one.
        MosHash_Bucket *pBucket = &pHash->pBuckets[previousIndex];
        MosFastlockGuard bucketGuard(&pBucket->anchorData.lock);
        MOS_DLIST__REMOVE_NODE(pBucket, pPrevious);
    }
    if (pNext == nullptr) {
        pHash->bEnumEnd = TRUE;
        pHash->pEnumCurRecord = nullptr;
        return FALSE;
    }
    pHash->pEnumCurRecord = pNext;
    pHash->enumCurBucketIndex = index;
    *pKeyOut = pNext->userData.key;
    *pDataOut = pNext->userData.data;
    return TRUE;
}

BOOL mosHash_EnumGetNextRecord2(MosHash *pHash, BOOL bDeletePrevious, UINT64 *pKeyOut, void **ppDataOut)
{
    MOS_ASSERT(ppDataOut != ((void *)0));
    UINT64 data = 0;
    BOOL bFound = mosHash_EnumGetNextRecord(pHash, bDeletePrevious, pKeyOut, &data);
    if (bFound) {
        *ppDataOut = (void *)data;
    }
    return bFound;
}

// ---- Debug query ------------------------------------------------------------

void mosHash_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    MosHash *pHash = MOS_START_OF_STRUCT(pObj, MosHash, obj);
    MosHash_Query query;
    memset(&query, 0, sizeof(query));
    query.numOfBucketsInHash = pHash->numOfBuckets;
    BOOL bAnyRecord = FALSE;
    for (UINT32 i = 0; i < pHash->numOfBuckets; i++) {
        UINT32 count = mosHash_BucketCount(&pHash->pBuckets[i]);
        query.numOfRecordsInHash += count;
        if (count == 0) {
            query.numOfEmptyBuckets++;
            continue;
        }
        if (count > query.mostLoadedCount) {
            query.mostLoadedIndex = i;
            query.mostLoadedCount = count;
        }
        if (!bAnyRecord || count < query.leastLoadedCount) {
            query.leastLoadedIndex = i;
            query.leastLoadedCount = count;
            bAnyRecord = TRUE;
        }
    }
    // The flags belong to the enumeration lock, which ranks below the type
    // lock this query runs under; a relaxed read is enough for a snapshot.
    query.bEnumActive = __atomic_load_n(&pHash->bEnumActive, __ATOMIC_RELAXED);
    query.bEnumEnd = __atomic_load_n(&pHash->bEnumEnd, __ATOMIC_RELAXED);
    if (pName != nullptr) {
        strncpy(query.hashName, pName, sizeof(query.hashName) - 1);
    }
    memcpy(pData, &query, sizeof(query));
}
