// Hash tables: a fixed array of buckets, each an intrusive list with its own
// fast lock, over records that the caller owns and embeds in its objects. A
// table never allocates after creation, never grows and keeps several records
// of one key in the order they were added. Keys are 64-bit values, pointers
// to zero-terminated strings, or whatever the caller's hashing function
// understands; each record also carries one 64-bit data word.
//
// Locks: the enumeration lock is always taken before a bucket lock, and a
// caller holding one bucket takes a second one only through
// MOS_HASH__GET_SECOND_BUCKET_HANDLE.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// ---- Records and buckets ------------------------------------------------
// Defined ahead of the registry's header: a registry type links itself into
// the registry by a hash record, while a named table embeds a registry object.

typedef struct _MosHash_RecordKeyData {
    UINT64 key;
    UINT64 data;
} MosHash_RecordKeyData;

// Embedded in the caller's object; NULL links while it is in no table.
MOS_DLIST__TYPEDEF_NODE(MosHash_Record, MosHash_RecordKeyData);

typedef struct _MosHash_BucketData {
    MosFastlock_Base lock;
    BOOL bEnumActive; // an enumeration of the table is open; changes are refused
} MosHash_BucketData;

MOS_DLIST__TYPEDEF_ANCHOR_WITH_DATA(MosHash_RecordListAnchor, MosHash_Record, MosHash_BucketData);
typedef MosHash_RecordListAnchor MosHash_Bucket;

#include "mos_obj.h"

typedef enum MosHash_HashingMethod : UINT32 {
    MOS_HASHING_METHOD__INVALID = 0,
    MOS_HASHING_METHOD__USER_DEFINED = 1, // the caller's hashing function
    MOS_HASHING_METHOD__MODULO = 2,       // key AND (bucket count - 1)
    MOS_HASHING_METHOD__STRING = 3,       // the key is a zero-terminated string
} MosHash_HashingMethod;

// Bucket index of key; must be below the bucket count.
typedef UINT32 (*PMosHash_HashingFunc)(UINT64 key, UINT64 hashingMethodParm);
// TRUE when a record's key matches the searched key.
typedef BOOL (*PMosHash_CompareFunc)(UINT64 recordKey, UINT64 key, UINT64 hashingMethodParm);

typedef struct _MosHash {
    MosFastlock_Base enumLock;       // guards the enumeration state below
    MosHash_Bucket *pBuckets;        // numOfBuckets buckets
    MosObj obj;                      // debug-query registration of a named table
    UINT32 numOfBuckets;
    MosHash_HashingMethod hashingMethod;
    UINT64 hashingMethodParm;        // MODULO and STRING: the index mask
    BOOL bEnumActive;
    BOOL bEnumEnd;                   // the open enumeration has returned its last record
    UINT32 enumCurBucketIndex;       // bucket of pEnumCurRecord; 0xFFFFFFFF before the first
    MosHash_Record *pEnumCurRecord;  // the record returned last
    PMosHash_CompareFunc pCompareFunc;
    PMosHash_HashingFunc pHashingFunc;
    BOOL bOwnerSerialised;           // made by mosHash_CreateOwnerSerialised
} MosHash;

// Debug-query record of a named table (little-endian, no padding).
typedef struct MOS_PACKED _MosHash_Query {
    UINT32 numOfRecordsInHash;
    UINT32 numOfBucketsInHash;
    UINT32 numOfEmptyBuckets;
    UINT32 mostLoadedIndex;  // first bucket with the highest count
    UINT32 mostLoadedCount;
    UINT32 leastLoadedIndex; // first non-empty bucket with the lowest count; 0 when all are empty
    UINT32 leastLoadedCount;
    BOOL bEnumActive;
    BOOL bEnumEnd;
    CHAR_A hashName[32];     // at most 31 characters of the name, zero-filled
} MosHash_Query;

static_assert(sizeof(MosHash_Query) == 68);
static_assert(offsetof(MosHash_Query, numOfRecordsInHash) == 0);
static_assert(offsetof(MosHash_Query, numOfBucketsInHash) == 4);
static_assert(offsetof(MosHash_Query, numOfEmptyBuckets) == 8);
static_assert(offsetof(MosHash_Query, mostLoadedIndex) == 12);
static_assert(offsetof(MosHash_Query, mostLoadedCount) == 16);
static_assert(offsetof(MosHash_Query, leastLoadedIndex) == 20);
static_assert(offsetof(MosHash_Query, leastLoadedCount) == 24);
static_assert(offsetof(MosHash_Query, bEnumActive) == 28);
static_assert(offsetof(MosHash_Query, bEnumEnd) == 32);
static_assert(offsetof(MosHash_Query, hashName) == 36);

// Lookup flag: unlink the record found.
#define MOS_HASH_FLAGS__DELETE_RECORD 0x01

// ---- Layer ----------------------------------------------------------------

// Registers the debug-query type of hash tables (MOS_HASH, 68-byte record);
// MOS_RC__SUCCESS. The registry layer must be up.
Mos_RC mosHashLayer_Create(void);
// Unregisters it; every named table must be deleted by then.
void mosHashLayer_Destroy(void);

// ---- Tables -------------------------------------------------------------

// TRUE when n is a power of two (0 is not).
BOOL mosHash_IsPowerOf2(UINT32 numOfBuckets);

// Creates an unnamed table: zeroed buckets, the enumeration lock (rank 1) and
// the bucket locks (creationId + 1, rank 2). MODULO and STRING take a power
// of two bucket count, parameter 0 and no hashing function; USER_DEFINED
// takes a hashing function. pCompareFunc (optional) replaces the plain key
// comparison. FALSE, with nothing created, only when the bucket array cannot
// be allocated; misuse ends the process.
BOOL mosHash_Create(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                    UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                    PMosHash_CompareFunc pCompareFunc, MosContentionId creationId);
// The same for a table that its owner uses only under a lock of its own, so
// that no two threads ever meet at a bucket: the bucket locks are left as the
// zeroed (plain) mutexes of a zero-filled bucket array in a mapping of its
// own, and a bucket's page costs nothing until a record lands in it. A large
// table that stays mostly empty (a device's fine dirty log) is then created
// without touching its pages; creating its locks one by one touched them all.
BOOL mosHash_CreateOwnerSerialised(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                                   UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                                   PMosHash_CompareFunc pCompareFunc, MosContentionId creationId);
// mosHash_Create, then registers the table as a debug-query object under
// pHashName, which must outlive the table.
BOOL mosHash_CreateNamedHash(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                             UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                             PMosHash_CompareFunc pCompareFunc, MosContentionId creationId,
                             const CHAR_A *pHashName);
// The same with the enumeration lock at lockRank and the bucket locks one above.
BOOL mosHash_CreateNamedHashEx(MosHash *pHash, UINT32 numOfBuckets, MosHash_HashingMethod hashingMethod,
                               UINT64 hashingMethodParm, PMosHash_HashingFunc pHashingFunc,
                               PMosHash_CompareFunc pCompareFunc, MosContentionId creationId,
                               const CHAR_A *pHashName, UINT16 lockRank);
// Deletes an empty table: unregisters a named one, destroys the locks and
// frees the buckets. A record left in it ends the process.
void mosHash_Delete(MosHash *pHash);

// Links the unlinked pRecord under key with data behind every record of its
// bucket. The record stays the caller's memory.
void mosHash_Add(MosHash *pHash, MosHash_Record *pRecord, UINT64 key, UINT64 data);
// The first record added under key, with its data in *pDataOut (may be NULL);
// NULL when there is none. MOS_HASH_FLAGS__DELETE_RECORD also unlinks it.
MosHash_Record *mosHash_GetRecordByKey(MosHash *pHash, UINT64 key, UINT32 flags, UINT64 *pDataOut);
// The same with the data as a pointer.
MosHash_Record *mosHash_GetRecordByKey2(MosHash *pHash, UINT64 key, UINT32 flags, void **ppDataOut);
// TRUE when a record with key is in the table.
BOOL mosHash_ContainsKey(MosHash *pHash, UINT64 key);
// Unlinks exactly pRecord if it is in key's bucket; FALSE when it is not.
BOOL mosHash_DeleteRecordByKeyAndPtr(MosHash *pHash, UINT64 key, MosHash_Record *pRecord);
// TRUE while pRecord is linked in a table.
BOOL mosHash_IsRecordConnected(const MosHash_Record *pRecord);
// Records in the table; a snapshot that concurrent changes may already have
// made stale.
UINT32 mosHash_GetRecNum(MosHash *pHash);
// Unlinks every record (their links become NULL).
void mosHash_Clear(MosHash *pHash);

// ---- Enumeration ------------------------------------------------------------
// One enumeration per table at a time. While it is open every change to the
// table but the enumerator's own bDeletePrevious ends the process; plain
// lookups go on. Order: buckets by ascending index, oldest record first.

void mosHash_EnumStart(MosHash *pHash);
// TRUE with the next record's key and data; FALSE when none is left (a
// further call ends the process). bDeletePrevious unlinks the record the
// previous call returned.
BOOL mosHash_EnumGetNextRecord(MosHash *pHash, BOOL bDeletePrevious, UINT64 *pKeyOut, UINT64 *pDataOut);
// The same with the data as a pointer.
BOOL mosHash_EnumGetNextRecord2(MosHash *pHash, BOOL bDeletePrevious, UINT64 *pKeyOut, void **ppDataOut);
void mosHash_EnumStop(MosHash *pHash);

// Query callback of the debug-query type: fills a MosHash_Query at pData
// for the table that embeds pObj.
void mosHash_Query(MosObj *pObj, const CHAR_A *pName, void *pData);

// ---- Bucket level -------------------------------------------------------------
// For callers that hold a bucket lock across several steps (taken and
// released through the macros below). Every function here expects the lock
// of pBucket to be held by the caller.

// The bucket of key (no lock taken).
MosHash_Bucket *mosHash_GetBucketPtrByKey(MosHash *pHash, UINT64 key);
// mosHash_Add into pBucket, key's bucket.
void mosHash_AddToBucket(MosHash *pHash, MosHash_Record *pRecord, UINT64 key, UINT64 data, MosHash_Bucket *pBucket);
// mosHash_GetRecordByKey within pBucket.
MosHash_Record *mosHash_GetRecordFromBucket(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                            UINT64 *pDataOut);
MosHash_Record *mosHash_GetRecordFromBucket2(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                             void **ppDataOut);
// TRUE with *ppNextRecord (and its data) the next record after pRecord in
// pBucket whose key matches; FALSE when there is none.
BOOL mosHash_GetNextRecordFromBucket(MosHash *pHash, MosHash_Bucket *pBucket, UINT64 key, MosHash_Record *pRecord,
                                     MosHash_Record **ppNextRecord, UINT64 *pDataOut);
// pRecord when that very record is in pBucket under a matching key, else NULL.
MosHash_Record *mosHash_GetRecordFromBucketByPtr(MosHash *pHash, UINT64 key, UINT32 flags, MosHash_Bucket *pBucket,
                                                 MosHash_Record *pRecord, UINT64 *pDataOut);
// Unlinks pRecord if it is in pBucket; FALSE when it is not.
BOOL mosHash_DeleteRecordFromBucket(MosHash *pHash, MosHash_Record *pRecord, MosHash_Bucket *pBucket);
BOOL mosHash_IsRecordInBucket(MosHash *pHash, MosHash_Record *pRecord, MosHash_Bucket *pBucket);

// Changing a bucket under enumeration ends the process.
void mosHash_AssertBucketNotEnumerated(const MosHash_Bucket *pBucket);
// Takes the lock of pBucket and checks it may be changed.
void mosHash_LockBucket(MosHash_Bucket *pBucket);

#define MOS_HASH__GET_BUCKET_HANDLE(pHash, key, pBucket)    \
    do {                                                    \
        (pBucket) = mosHash_GetBucketPtrByKey((pHash), (key)); \
        mosHash_LockBucket(pBucket);                        \
    } while (0)
#define MOS_HASH__GET_BUCKET_HANDLE_NOT_LOCKED(pHash, key, pBucket) \
    ((pBucket) = mosHash_GetBucketPtrByKey((pHash), (key)))
// pSecondBucket is locked only when it differs from the held pFirstBucket.
#define MOS_HASH__GET_SECOND_BUCKET_HANDLE(pHash, key, pFirstBucket, pSecondBucket) \
    do {                                                                          \
        (pSecondBucket) = mosHash_GetBucketPtrByKey((pHash), (key));              \
        if ((pSecondBucket) != (pFirstBucket)) {                                  \
            mosHash_LockBucket(pSecondBucket);                                    \
        }                                                                         \
    } while (0)
#define MOS_HASH__RELEASE_BUCKET(pBucket) mosFastlock_Release(&(pBucket)->anchorData.lock)
// Releases a bucket taken by MOS_HASH__GET_SECOND_BUCKET_HANDLE.
#define MOS_HASH__RELEASE_SECOND_BUCKET(pFirstBucket, pSecondBucket) \
    do {                                                           \
        if ((pSecondBucket) != (pFirstBucket)) {                   \
            MOS_HASH__RELEASE_BUCKET(pSecondBucket);               \
        }                                                          \
    } while (0)
