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

void contObj_Init(ContObj *pObj, ContObjType firstObjType, ContObjType lastObjType)
{
    MOS_ASSERT(firstObjType < lastObjType);
    const size_t size = sizeof(ContObjDs) * ((size_t)lastObjType + 1);
    pObj->pObjs = static_cast<ContObjDs *>(MOS_MEM_CALLOC(size));
    MOS_ASSERT(pObj->pObjs != nullptr);
    pObj->maxOfObjType = lastObjType;
    for (UINT32 type = firstObjType; type <= lastObjType; type++) {
        ContObjHash *pHash = &pObj->pObjs[type].hash;
        const BOOL bOk = mosHash_CreateNamedHash(&pHash->combHash, contObj_BucketsOf(type), MOS_HASHING_METHOD__MODULO,
                                                 0, nullptr, nullptr, CONT_OBJ__LOCK_ID, CONT_OBJ_HASH__NAME);
        MOS_ASSERT_DESC(bOk, "object registry hash not created");
        for (MosFastlock_Base &lock : pHash->fastLockArray) {
            mosFastlock_Create(&lock, CONT_OBJ__LOCK_ID);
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
        mosHash_Delete(&pHash->combHash);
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

// The stripe lock of id, taken.
static MosFastlock_Base *contObj_LockStripe(ContObjHash *pHash, UINT64 id)
{
    MosFastlock_Base *pStripe = &pHash->fastLockArray[id & CONT_OBJ_HASH__STRIPE_MASK];
    mosFastlock_Acquire(pStripe);
    return pStripe;
}

// The life-cycle lock of id, or NULL; under its stripe lock.
static ContObjLock *contObj_Find(ContObjHash *pHash, UINT64 id)
{
    void *pData = nullptr;
    if (mosHash_GetRecordByKey2(&pHash->combHash, id, 0, &pData) == nullptr) {
        return nullptr;
    }
    return static_cast<ContObjLock *>(pData);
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
    MosFastlock_Base *pStripe = &pHash->fastLockArray[id & CONT_OBJ_HASH__STRIPE_MASK];
    contObjLock_Init(pObjLock, pUnique);
    contObjLock_AcquireInitial(pObjLock);
    // A lock nobody else can see yet: taking it never waits.
    const Mos_RC rc = mosUmtRWLock_TryAcquireWriteLock(&pObjLock->rwlock);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    MOS_ASSERT_DESC(!mosHash_ContainsKey(&pHash->combHash, id), "object id registered twice");
    MOS_ASSERT(pHashRecord != nullptr);
    mosHash_Add(&pHash->combHash, pHashRecord, id, (UINT64)(uintptr_t)pObjLock);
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
        void *pData = nullptr;
        MosHash *pHash = &contObj_HashOf(pObj, objType)->combHash;
        MosHash_Record *pRecord = mosHash_GetRecordByKey2(pHash, id, MOS_HASH_FLAGS__DELETE_RECORD, &pData);
        MOS_ASSERT_DESC(pRecord != nullptr && pData == pLock, "removed object missing from its hash");
        pRemoved = pUnique;
    }
    mosFastlock_Release(pStripe);
    return pRemoved;
}
