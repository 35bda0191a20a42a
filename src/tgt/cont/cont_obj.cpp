#include "cont/cont_obj.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_timer.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"

#define CONT_OBJ__LOCK_ID 0

static UINT32 contObj_BucketsOf(UINT32 objType)
{
    switch (objType) {
    case CONT_OBJ_TYPE__VTREE:
    case CONT_OBJ_TYPE__VOL:
        return CONT_OBJ_HASH__BUCKETS_VTREE_VOL;
    case CONT_OBJ_TYPE__COMB:
        return CONT_OBJ_HASH__BUCKETS_COMB;
    default:
        return CONT_OBJ_HASH__BUCKETS_DEFAULT;
    }
}

static UINT32 contObj_Log2(UINT32 numOfBuckets)
{
    MOS_ASSERT(numOfBuckets != 0 && (numOfBuckets & (numOfBuckets - 1)) == 0);
    return (UINT32)__builtin_ctz(numOfBuckets);
}

void contObj_Init(ContObj *pObj, ContObjType firstObjType, ContObjType lastObjType)
{
    MOS_ASSERT(firstObjType < lastObjType);
    const size_t size = sizeof(ContObjDs) * ((size_t)lastObjType + 1);
    pObj->pObjs = static_cast<ContObjDs *>(MOS_MEM_CALLOC(size));
    MOS_ASSERT(pObj->pObjs != nullptr);
    pObj->maxOfObjType = lastObjType;
    for (UINT32 type = firstObjType; type <= lastObjType; type++) {
        ContObjHash *pHash = &pObj->pObjs[type].hash;
        const UINT32 numOfBuckets = contObj_BucketsOf(type);
        pHash->bucketShift = 64 - contObj_Log2(numOfBuckets);
        pHash->ppBuckets = static_cast<MosHash_Record **>(MOS_MEM_CALLOC(sizeof(MosHash_Record *) * numOfBuckets));
        MOS_ASSERT_DESC(pHash->ppBuckets != nullptr, "object registry hash not created");
        // Spin locks: a stripe is held for a chain walk and a count change,
        // never across a wait, and every request's volume lookup takes one
        // twice; a free spin lock is given back by a plain store.
        for (MosFastlock_Base &lock : pHash->fastLockArray) {
            mosFastlock_CreateSpin(&lock, CONT_OBJ__LOCK_ID);
        }
        pHash->inUse = 1;
    }
}

void contObj_Destroy(ContObj *pObj)
{
    for (UINT32 type = 0; type <= pObj->maxOfObjType; type++) {
        ContObjHash *pHash = &pObj->pObjs[type].hash;
        if (!pHash->inUse) {
            continue;
        }
        MOS_ASSERT_DESC(pHash->numOfRecords == 0, "object registry destroyed while objects are registered");
        mos_MemFree(pHash->ppBuckets);
        for (MosFastlock_Base &lock : pHash->fastLockArray) {
            mosFastlock_Destroy(&lock);
        }
    }
    mos_MemFree(pObj->pObjs);
    memset(pObj, 0, sizeof(*pObj));
}

static ContObjHash *contObj_HashOf(ContObj *pObj, ContObjType objType)
{
    MOS_ASSERT(objType <= pObj->maxOfObjType);
    ContObjHash *pHash = &pObj->pObjs[objType].hash;
    MOS_ASSERT(pHash->inUse);
    return pHash;
}

static MosFastlock_Base *contObj_StripeOf(ContObjHash *pHash, UINT64 id)
{
    return &pHash->fastLockArray[contObjHash_StripeIndex(pHash, id)];
}

// The stripe lock of id, taken.
static MosFastlock_Base *contObj_LockStripe(ContObjHash *pHash, UINT64 id)
{
    MosFastlock_Base *pStripe = contObj_StripeOf(pHash, id);
    mosFastlock_Acquire(pStripe);
    return pStripe;
}

// The link that points to id's record (the bucket head or the pNext of the
// record before it), or NULL when id is absent; under its stripe lock.
static MosHash_Record **contObj_FindLink(ContObjHash *pHash, UINT64 id)
{
    MosHash_Record **ppLink = &pHash->ppBuckets[contObjHash_BucketIndex(pHash, id)];
    for (; *ppLink != nullptr; ppLink = &(*ppLink)->pNext) {
        if ((*ppLink)->userData.key == id) {
            return ppLink;
        }
    }
    return nullptr;
}

// The life-cycle lock of id, or NULL; under its stripe lock.
static ContObjLock *contObj_Find(ContObjHash *pHash, UINT64 id)
{
    MosHash_Record **ppLink = contObj_FindLink(pHash, id);
    return ppLink != nullptr ? reinterpret_cast<ContObjLock *>((*ppLink)->userData.data) : nullptr;
}

void *contObj_AddStart(ContObj *pObj, UINT64 id, ContObjType objType)
{
    ContObjHash *pHash = contObj_HashOf(pObj, objType);
    for (;;) {
        MosFastlock_Base *pStripe = contObj_LockStripe(pHash, id);
        ContObjLock *pLock = contObj_Find(pHash, id);
        if (pLock == nullptr) {
            return nullptr; // the stripe lock stays held for contObj_AddSyncDone
        }
        if (pLock->state != CONT_OBJ_LOCK_STATE__REM_IN_PROG) {
            void *pExisting = contObjLock_AcquireWriteLock(pLock, pStripe);
            MOS_ASSERT(pExisting != nullptr);
            return pExisting;
        }
        // The manager may add an id again while its removal still waits for
        // users; the new object must not meet the old one in the hash.
        mosFastlock_Release(pStripe);
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
    }
}

void contObj_AddSyncDone(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType, void *pUnique,
                         MosHash_Record *pHashRecord)
{
    ContObjHash *pHash = contObj_HashOf(pObj, objType);
    MosFastlock_Base *pStripe = contObj_StripeOf(pHash, id);
    contObjLock_Init(pObjLock, pUnique);
    contObjLock_AcquireInitial(pObjLock);
    // A lock nobody else can see yet: taking it never waits.
    const Mos_RC rc = mosUmtRWLock_TryAcquireWriteLock(&pObjLock->rwlock);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    MOS_ASSERT_DESC(contObj_FindLink(pHash, id) == nullptr, "object id registered twice");
    MOS_ASSERT(pHashRecord != nullptr);
    // At the head: the newest object is the likeliest to be looked up next.
    MosHash_Record **ppHead = &pHash->ppBuckets[contObjHash_BucketIndex(pHash, id)];
    pHashRecord->pPrev = nullptr;
    pHashRecord->pNext = *ppHead;
    pHashRecord->userData.key = id;
    pHashRecord->userData.data = (UINT64)(uintptr_t)pObjLock;
    *ppHead = pHashRecord;
    __atomic_add_fetch(&pHash->numOfRecords, 1, __ATOMIC_RELAXED);
    mosFastlock_Release(pStripe);
}

void contObj_AddDone(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType)
{
    ContObjHash *pHash = contObj_HashOf(pObj, objType);
    MosFastlock_Base *pStripe = contObj_LockStripe(pHash, id);
    contObjLock_AddDone(pObjLock);
    mosFastlock_Release(pStripe);
    contObj_ReleaseWriteLock(pObj, id, objType);
}

// The life-cycle lock of id, or NULL; either way under its stripe lock
// (*ppStripe), which the caller releases.
static ContObjLock *contObj_FindLocked(ContObj *pObj, UINT64 id, ContObjType objType, MosFastlock_Base **ppStripe)
{
    ContObjHash *pHash = contObj_HashOf(pObj, objType);
    *ppStripe = contObj_LockStripe(pHash, id);
    return contObj_Find(pHash, id);
}

void *contObj_Acquire(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    ContObjLock *pLock = contObj_FindLocked(pObj, id, objType, &pStripe);
    void *pFound = pLock != nullptr ? contObjLock_Acquire(pLock, FALSE) : nullptr;
    mosFastlock_Release(pStripe);
    return pFound;
}

// The life-cycle lock of a registered id, under its stripe lock (*ppStripe).
static ContObjLock *contObj_FindPresent(ContObj *pObj, UINT64 id, ContObjType objType, MosFastlock_Base **ppStripe)
{
    ContObjLock *pLock = contObj_FindLocked(pObj, id, objType, ppStripe);
    MOS_ASSERT_DESC(pLock != nullptr, "release of an object that is not registered");
    return pLock;
}

void contObj_Release(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    contObjLock_Release(contObj_FindPresent(pObj, id, objType, &pStripe));
    mosFastlock_Release(pStripe);
}

// The reference held keeps the object registered, so it needs no lookup.
void contObj_ReleaseObj(ContObj *pObj, ContObjLock *pObjLock, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = contObj_LockStripe(contObj_HashOf(pObj, objType), id);
    contObjLock_Release(pObjLock);
    mosFastlock_Release(pStripe);
}

// A forced reference and the object's write or read lock.
static void *contObj_AcquireLocked(ContObj *pObj, UINT64 id, ContObjType objType, BOOL bWrite)
{
    MosFastlock_Base *pStripe = nullptr;
    ContObjLock *pLock = contObj_FindLocked(pObj, id, objType, &pStripe);
    if (pLock == nullptr) {
        mosFastlock_Release(pStripe);
        return nullptr;
    }
    return bWrite ? contObjLock_AcquireWriteLock(pLock, pStripe) : contObjLock_AcquireReadLock(pLock, pStripe);
}

void *contObj_AcquireWriteLock(ContObj *pObj, UINT64 id, ContObjType objType)
{
    return contObj_AcquireLocked(pObj, id, objType, TRUE);
}

void *contObj_AcquireReadLock(ContObj *pObj, UINT64 id, ContObjType objType)
{
    return contObj_AcquireLocked(pObj, id, objType, FALSE);
}

void contObj_ReleaseWriteLock(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    contObjLock_ReleaseWriteLock(contObj_FindPresent(pObj, id, objType, &pStripe));
    mosFastlock_Release(pStripe);
}

void contObj_ReleaseReadLock(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    contObjLock_ReleaseReadLock(contObj_FindPresent(pObj, id, objType, &pStripe));
    mosFastlock_Release(pStripe);
}

void *contObj_Rem(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    ContObjLock *pLock = contObj_FindLocked(pObj, id, objType, &pStripe);
    if (pLock == nullptr) {
        mosFastlock_Release(pStripe);
        return nullptr;
    }
    void *pUnique = pLock->pUnique;
    void *pRemoved = nullptr;
    if (contObjLock_Destroy(pLock, pStripe)) {
        ContObjHash *pHash = contObj_HashOf(pObj, objType);
        MosHash_Record **ppLink = contObj_FindLink(pHash, id);
        MOS_ASSERT_DESC(ppLink != nullptr && (*ppLink)->userData.data == (UINT64)(uintptr_t)pLock,
                        "removed object missing from its hash");
        MosHash_Record *pRecord = *ppLink;
        *ppLink = pRecord->pNext;
        pRecord->pNext = nullptr;
        __atomic_sub_fetch(&pHash->numOfRecords, 1, __ATOMIC_RELAXED);
        pRemoved = pUnique;
    }
    mosFastlock_Release(pStripe);
    return pRemoved;
}

BOOL contObj_IsInHash(ContObj *pObj, UINT64 id, ContObjType objType)
{
    MosFastlock_Base *pStripe = nullptr;
    const BOOL bIn = contObj_FindLocked(pObj, id, objType, &pStripe) != nullptr;
    mosFastlock_Release(pStripe);
    return bIn;
}
