// The life-cycle lock embedded in every object of the server's registry: it
// counts the object's users, hides an object that is still being added from
// plain acquires, and lets removers wait until the last user is gone. Exactly
// one remover learns that it must free the object.
//
// Every operation is called with the object's stripe lock (a fast lock of
// the registry) held; the ones that wait release it first and say so.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

typedef enum ContObjLockState : UINT32 {
    CONT_OBJ_LOCK_STATE__FREE = 0,
    CONT_OBJ_LOCK_STATE__ADD_IN_PROG = 1,
    CONT_OBJ_LOCK_STATE__NORMAL = 2,
    CONT_OBJ_LOCK_STATE__REM_IN_PROG = 3,
} ContObjLockState;

// Every acquire and release reads usage, state and pUnique: they come first,
// so that an object that puts its lock behind its hash record finds them in
// the record's cache line.
typedef struct _ContObjLock {
    UINT32 usage;          // users holding a reference
    ContObjLockState state;
    void *pUnique;         // the object itself; NULL once FREE again
    UINT32 numOfDestroy;   // removers waiting on destroySem
    MosUmt_RWLock rwlock;  // the object's reader-writer lock
    MosUmt_Sem destroySem; // removers wait here for the last user
} ContObjLock;

// FREE -> ADD_IN_PROG: usage 0, no removers, rwlock and semaphore ready.
// pUnique must not be NULL.
void contObjLock_Init(ContObjLock *pLock, void *pUnique);
// The adder's reference on an ADD_IN_PROG object; returns the object.
void *contObjLock_AcquireInitial(ContObjLock *pLock);
// ADD_IN_PROG -> NORMAL.
void contObjLock_AddDone(ContObjLock *pLock);
// A reference: the object, or NULL while it is being removed and, without
// bForce, while it is being added. A FREE lock ends the process.
void *contObjLock_Acquire(ContObjLock *pLock, BOOL bForce);
// Drops a reference; the last one of an object under removal wakes every
// waiting remover.
void contObjLock_Release(ContObjLock *pLock);
// A forced reference, then the stripe lock is released and the object's
// write (read) lock taken, waiting for it. NULL, with the stripe lock
// released all the same, when the object is being removed.
void *contObjLock_AcquireWriteLock(ContObjLock *pLock, MosFastlock_Base *pStripe);
void *contObjLock_AcquireReadLock(ContObjLock *pLock, MosFastlock_Base *pStripe);
// Releases the write (read) lock, then the reference.
void contObjLock_ReleaseWriteLock(ContObjLock *pLock);
void contObjLock_ReleaseReadLock(ContObjLock *pLock);
// Removes the object: waits (stripe lock released meanwhile and held again on
// return) for an add in progress to finish and for every user to go. TRUE to
// the one remover that must free the object, which is then FREE; FALSE to
// every other remover.
BOOL contObjLock_Destroy(ContObjLock *pLock, MosFastlock_Base *pStripe);
