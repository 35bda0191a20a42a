/*
 * Counts an object's users and takes it through its life-cycle states under the stripe lock. An
 * adder initialises the lock, takes the first reference and later turns the state to NORMAL, after
 * which plain acquires succeed. A remover lets a running add finish, sets REM_IN_PROG so that no
 * new reference is granted, and sleeps on destroySem while usage is above 0. Removers that wait
 * together are counted in numOfDestroy, and the one that brings it back to 0 tears the lock down.
 */
#include "cont/cont_obj_lock.h"

#include "mos_assert.h"

void contObjLock_Init(ContObjLock *pLock, void *pUnique)
{
    MOS_ASSERT(pUnique != nullptr);
    mosUmtRWLock_Init(&pLock->rwlock);
    mosUmtSem_Init(&pLock->destroySem);
    pLock->usage = 0;
    pLock->numOfDestroy = 0;
    pLock->pUnique = pUnique;
    pLock->state = CONT_OBJ_LOCK_STATE__ADD_IN_PROG;
}

void *contObjLock_AcquireInitial(ContObjLock *pLock)
{
    MOS_ASSERT(pLock->state == CONT_OBJ_LOCK_STATE__ADD_IN_PROG);
    // Counted directly, because an unforced contObjLock_Acquire refuses an object in ADD_IN_PROG.
    pLock->usage++;
    return pLock->pUnique;
}

void contObjLock_AddDone(ContObjLock *pLock)
{
    MOS_ASSERT(pLock->state == CONT_OBJ_LOCK_STATE__ADD_IN_PROG);
    pLock->state = CONT_OBJ_LOCK_STATE__NORMAL;
}

void *contObjLock_Acquire(ContObjLock *pLock, BOOL bForce)
{
    MOS_ASSERT(pLock->state != CONT_OBJ_LOCK_STATE__FREE);
    // Tested before bForce, so that even forced callers are refused: once removal has begun usage
    // can only fall, and it reaches 0 once.
    if (pLock->state == CONT_OBJ_LOCK_STATE__REM_IN_PROG) {
        return nullptr;
    }
    if (!bForce && pLock->state != CONT_OBJ_LOCK_STATE__NORMAL) {
        return nullptr;
    }
    pLock->usage++;
    return pLock->pUnique;
}

void contObjLock_Release(ContObjLock *pLock)
{
    MOS_ASSERT(pLock->state != CONT_OBJ_LOCK_STATE__FREE);
    MOS_ASSERT(pLock->usage > 0);
    pLock->usage--;
    if (pLock->usage == 0 && pLock->state == CONT_OBJ_LOCK_STATE__REM_IN_PROG) {
        MOS_ASSERT(pLock->numOfDestroy > 0);
        // Every waiting remover at once; each retakes the stripe lock in
        // turn and only the last one frees.
        mosUmtSem_Inc(&pLock->destroySem, pLock->numOfDestroy);
    }
}

void *contObjLock_AcquireWriteLock(ContObjLock *pLock, MosFastlock_Base *pStripe)
{
    // The reference must be taken before the stripe lock goes, since it alone keeps a remover from
    // finishing while this caller waits for rwlock.
    void *pObj = contObjLock_Acquire(pLock, TRUE);
    mosFastlock_Release(pStripe);
    if (pObj != nullptr) {
        mosUmtRWLock_AcquireWriteLock(&pLock->rwlock);
    }
    return pObj;
}

void *contObjLock_AcquireReadLock(ContObjLock *pLock, MosFastlock_Base *pStripe)
{
    void *pObj = contObjLock_Acquire(pLock, TRUE);
    mosFastlock_Release(pStripe);
    if (pObj != nullptr) {
        mosUmtRWLock_AcquireReadLock(&pLock->rwlock);
    }
    return pObj;
}

void contObjLock_ReleaseWriteLock(ContObjLock *pLock)
{
    mosUmtRWLock_ReleaseWriteLock(&pLock->rwlock);
    contObjLock_Release(pLock);
}

void contObjLock_ReleaseReadLock(ContObjLock *pLock)
{
    mosUmtRWLock_ReleaseReadLock(&pLock->rwlock);
    contObjLock_Release(pLock);
}

// An add in progress ends when the adder drops the write lock it holds
// since the object was registered; the reference keeps the object alive
// while this remover waits for that outside the stripe lock.
static void contObjLock_WaitForAdd(ContObjLock *pLock, MosFastlock_Base *pStripe)
{
    pLock->usage++;
    mosFastlock_Release(pStripe);
    mosUmtRWLock_AcquireWriteLock(&pLock->rwlock);
    mosUmtRWLock_ReleaseWriteLock(&pLock->rwlock);
    mosFastlock_Acquire(pStripe);
    // Another remover may have set REM_IN_PROG meanwhile and be waiting for this very reference;
    // the release then wakes it.
    contObjLock_Release(pLock);
}

// Waits outside the stripe lock until the last user's release raises the
// semaphore.
static void contObjLock_WaitForUsers(ContObjLock *pLock, MosFastlock_Base *pStripe)
{
    pLock->numOfDestroy++;
    mosFastlock_Release(pStripe);
    const Mos_RC rc = mosUmtSem_Dec(&pLock->destroySem, 1);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "wait for the users of an object under removal failed");
    mosFastlock_Acquire(pStripe);
    pLock->numOfDestroy--;
    MOS_ASSERT(pLock->usage == 0);
}

BOOL contObjLock_Destroy(ContObjLock *pLock, MosFastlock_Base *pStripe)
{
    if (pLock->state == CONT_OBJ_LOCK_STATE__ADD_IN_PROG) {
        contObjLock_WaitForAdd(pLock, pStripe);
    }
    MOS_ASSERT_DESC(pLock->state == CONT_OBJ_LOCK_STATE__NORMAL || pLock->state == CONT_OBJ_LOCK_STATE__REM_IN_PROG,
                    "object removed while free or still being added");
    if (pLock->state == CONT_OBJ_LOCK_STATE__REM_IN_PROG) {
        MOS_ASSERT(pLock->numOfDestroy > 0);
        // With usage at 0 the semaphore has already been raised for the counted waiters; a
        // newcomer that slept now would find no later release to wake it.
        if (pLock->usage == 0) {
            return FALSE; // the removers already woken finish the removal
        }
    } else {
        pLock->state = CONT_OBJ_LOCK_STATE__REM_IN_PROG;
    }
    if (pLock->usage > 0) {
        contObjLock_WaitForUsers(pLock, pStripe);
    }
    // With two waiters, the first to retake the stripe lock lowers numOfDestroy from 2 to 1 and
    // leaves with FALSE; the second lowers it to 0 and goes on.
    if (pLock->numOfDestroy > 0) {
        return FALSE;
    }
    pLock->state = CONT_OBJ_LOCK_STATE__FREE;
    // contObj_Rem reads pUnique before calling, as it is gone from here on.
    pLock->pUnique = nullptr;
    mosUmtRWLock_Destroy(&pLock->rwlock);
    mosUmtSem_Destroy(&pLock->destroySem);
    return TRUE;
}
