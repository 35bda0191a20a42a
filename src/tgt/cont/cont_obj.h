// The server's typed object registry: every peer server, device, volume
// tree, volume, comb, head and flash-cache device that the metadata manager
// creates is found here by its 64-bit id and its type, and reached only
// through the registry, which keeps each object's life-cycle lock.
//
// Per type, a hash of the objects' life-cycle locks and 256 stripe locks. An
// id is spread over the buckets by a multiplicative hash (ids that differ
// only in their high bits, or that count up, still land apart); the stripe
// of an id is the low byte of its bucket index, so that every bucket belongs
// to exactly one stripe and its chain is guarded by that stripe lock alone.
// The buckets are bare chain heads, eight to a cache line: the I/O path
// looks up a volume for every request, and a lookup should cost the bucket's
// line and the object's own.
//
// A stripe lock is held only for the lookup and the usage change, never
// across a wait, with one exception: between a contObj_AddStart that
// returns NULL and the contObj_AddSyncDone that must follow it, in which the
// adder must not wait.
#pragma once

#include "cont/cont_obj_lock.h"
#include "mos_hash.h"
#include "mos_types.h"

typedef enum ContObjType : UINT32 {
    CONT_OBJ_TYPE__NONE = 0,
    CONT_OBJ_TYPE__RUD = 1,
    CONT_OBJ_TYPE__TGT = 2, // peer server
    CONT_OBJ_TYPE__DEV = 3,
    CONT_OBJ_TYPE__VTREE = 4,
    CONT_OBJ_TYPE__VOL = 5,
    CONT_OBJ_TYPE__COMB = 6,
    CONT_OBJ_TYPE__HEAD = 7,
    CONT_OBJ_TYPE__FCACHE = 8, // flash-cache device
    CONT_OBJ_TYPE__EXAMPLE = 9,
    CONT_OBJ_TYPE__END = 10,
} ContObjType;

#define CONT_OBJ_HASH__NUMBER_OF_LOCKS 256
#define CONT_OBJ_HASH__STRIPE_MASK 0xFFull
#define CONT_OBJ_HASH__BUCKETS_DEFAULT 1024
#define CONT_OBJ_HASH__BUCKETS_VTREE_VOL 65536
#define CONT_OBJ_HASH__BUCKETS_COMB 32768
static_assert(CONT_OBJ_HASH__STRIPE_MASK + 1 == CONT_OBJ_HASH__NUMBER_OF_LOCKS);
static_assert(CONT_OBJ_HASH__BUCKETS_DEFAULT >= CONT_OBJ_HASH__NUMBER_OF_LOCKS,
              "a bucket must belong to a single stripe");

typedef struct _ContObjHash {
    UINT32 inUse;
    UINT32 bucketShift;          // 64 - log2(bucket count): the hash keeps the product's top bits
    MosHash_Record **ppBuckets;  // chain heads; records linked by pNext, key: id, data: the ContObjLock
    UINT32 numOfRecords;
    MosFastlock_Base fastLockArray[CONT_OBJ_HASH__NUMBER_OF_LOCKS];
} ContObjHash;

// Fibonacci hashing: the top bits of the id times 2^64 / golden ratio.
#define CONT_OBJ_HASH__MULTIPLIER 0x9E3779B97F4A7C15ull

inline UINT32 contObjHash_BucketIndex(const ContObjHash *pHash, UINT64 id)
{
    return (UINT32)((id * CONT_OBJ_HASH__MULTIPLIER) >> pHash->bucketShift);
}

inline UINT32 contObjHash_StripeIndex(const ContObjHash *pHash, UINT64 id)
{
    return contObjHash_BucketIndex(pHash, id) & CONT_OBJ_HASH__STRIPE_MASK;
}

typedef union _ContObjDs {
    ContObjHash hash;
} ContObjDs;

typedef struct _ContObj {
    ContObjDs *pObjs; // indexed by type, 0..maxOfObjType; unused slots zeroed
    ContObjType maxOfObjType;
} ContObj;

// Builds the hashes of the types firstObjType..lastObjType (first < last).
// Failure to allocate ends the process.
void contObj_Init(ContObj *pObj, ContObjType firstObjType, ContObjType lastObjType);
// Deletes the hashes, which must be empty, and frees the array.
void contObj_Destroy(ContObj *pObj);

// Every operation below first requires objType <= maxOfObjType (else the
// process ends).

// Id registered: a forced reference and the object's write lock (waited for
// outside the stripe lock); returns the object for the caller to refresh and
// release with contObj_ReleaseWriteLock. An id whose object is being removed
// is waited for until the removal has finished, and then treated as absent.
// Id absent: NULL, with the stripe lock held for contObj_AddSyncDone.
void *contObj_AddStart(ContObj *pObj, UINT64 id, ContObjType objType);
// Right after a NULL contObj_AddStart: the object (pUnique, embedding
// pObjLock and pHashRecord) enters the hash ADD_IN_PROG, write-locked and
// referenced once by the adder; the stripe lock is released.
void contObj_AddSyncDone(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType, void *pUnique,
                         MosHash_Record *pHashRecord);
// The add has finished: the object turns NORMAL, and the adder's write lock
// and reference are dropped.
void contObj_AddDone(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType);
// A reference on a NORMAL object; NULL when absent, being added or removed.
void *contObj_Acquire(ContObj *pObj, UINT64 id, ContObjType objType);
// Drops a reference; the id must be registered.
void contObj_Release(ContObj *pObj, UINT64 id, ContObjType objType);
// The same for a caller that has the object's life-cycle lock at hand: no
// lookup, only the stripe lock.
void contObj_ReleaseObj(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType);
// A forced reference (an object being added counts) and the object's write
// (read) lock, waited for; NULL when absent or being removed.
void *contObj_AcquireWriteLock(ContObj *pObj, UINT64 id, ContObjType objType);
void *contObj_AcquireReadLock(ContObj *pObj, UINT64 id, ContObjType objType);
// Releases the lock and the reference; the id must be registered.
void contObj_ReleaseWriteLock(ContObj *pObj, UINT64 id, ContObjType objType);
void contObj_ReleaseReadLock(ContObj *pObj, UINT64 id, ContObjType objType);
// Removes the object once its add has finished and its last user has gone:
// returns it, out of the hash, to exactly one remover, who unlinks and frees
// it; NULL to every other remover and when the id is absent.
void *contObj_Rem(ContObj *pObj, UINT64 id, ContObjType objType);
// TRUE while id is in its type's hash, whatever its state.
BOOL contObj_IsInHash(ContObj *pObj, UINT64 id, ContObjType objType);
