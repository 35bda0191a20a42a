// Uthread reader-writer locks. Waiters queue in arrival order and a reader
// never overtakes a waiting writer; a release hands the lock on to the oldest
// waiter: a writer alone, or every reader queued before the next writer.
//
// MosUmt_RWLockIntr has no lock of its own: its calls are made with a fast
// lock held (and the waits suspend holding it), which lets a caller guard the
// lock together with data of its own. MosUmt_RWLock pairs one with its fast
// lock; MosUmt_RWLockArr keeps many under one fast lock.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

typedef enum MosUMTRW_LockerType : UINT32 {
    MOS_UMT_RW_TYPE_NONE = 0,
    MOS_UMT_RW_TYPE_READER = 1,
    MOS_UMT_RW_TYPE_WRITER = 2,
} MosUMTRW_LockerType;

// Kept in the waiting uthread's scratch space.
typedef struct _MosUmtRWLock_Context {
    MosUMTRW_LockerType lockerType;
} MosUmtRWLock_Context;
static_assert(sizeof(MosUmtRWLock_Context) <= MOS_UMT__SCRATCH_SPACE_IN_BYTES);

typedef struct _MosUmt_RWLockIntr {
    UINT32 countActiveReaders;
    BOOL bHasWriter;
    MosUmt_UThreadListAnchor waitersList; // newest at the head, served from the tail
    HMosUmt_UThread writer;               // the holding writer, NULL when none
} MosUmt_RWLockIntr;

typedef struct _MosUmt_RWLock {
    MosFastlock_Base fastlock;
    MosUmt_RWLockIntr lock;
} MosUmt_RWLock;

typedef struct _MosUmt_RWLockArr {
    MosFastlock_Base fastlock; // one for every lock of the array
    UINT32 size;
    MosUmt_RWLockIntr *lockArr;
} MosUmt_RWLockArr;

// ---- Without a lock of its own (the caller holds its fast lock) ---------

void mosUmtRWLockIntr_Init(MosUmt_RWLockIntr *pRWLock);
// Panics while held or waited for.
void mosUmtRWLockIntr_Destroy(MosUmt_RWLockIntr *pRWLock);
// The waits suspend with pFastlock, the lock the caller holds.
void mosUmtRWLockIntr_AcquireReadLock(MosUmt_RWLockIntr *pRWLock, MosFastlock_Base *pFastlock);
void mosUmtRWLockIntr_AcquireWriteLock(MosUmt_RWLockIntr *pRWLock, MosFastlock_Base *pFastlock);
// MOS_RC__SUCCESS, or MOS_RC__BUSY: read while a writer holds or anybody
// waits; write while anybody holds.
Mos_RC mosUmtRWLockIntr_TryAcquireReadLock(MosUmt_RWLockIntr *pRWLock);
Mos_RC mosUmtRWLockIntr_TryAcquireWriteLock(MosUmt_RWLockIntr *pRWLock);
// Panic unless the lock is held the matching way.
void mosUmtRWLockIntr_ReleaseReadLock(MosUmt_RWLockIntr *pRWLock);
void mosUmtRWLockIntr_ReleaseWriteLock(MosUmt_RWLockIntr *pRWLock);

// ---- With its own fast lock ---------------------------------------------

void mosUmtRWLock_Init(MosUmt_RWLock *pRWLock);
// Panics while held or waited for.
void mosUmtRWLock_Destroy(MosUmt_RWLock *pRWLock);
void mosUmtRWLock_AcquireReadLock(MosUmt_RWLock *pRWLock);
Mos_RC mosUmtRWLock_TryAcquireReadLock(MosUmt_RWLock *pRWLock);
void mosUmtRWLock_AcquireWriteLock(MosUmt_RWLock *pRWLock);
Mos_RC mosUmtRWLock_TryAcquireWriteLock(MosUmt_RWLock *pRWLock);
void mosUmtRWLock_ReleaseReadLock(MosUmt_RWLock *pRWLock);
void mosUmtRWLock_ReleaseWriteLock(MosUmt_RWLock *pRWLock);

// ---- Arrays -------------------------------------------------------------

// size locks (size 0 panics); the array memory cannot be had: panic.
void mosUmtRWLockArr_Init(MosUmt_RWLockArr *pArr, UINT32 size);
// Panics while any lock is held or waited for.
void mosUmtRWLockArr_Destroy(MosUmt_RWLockArr *pArr);
// Act on locks startLock to startLock + numOfLocks - 1, taken in ascending
// order, which keeps users of one array free of deadlock among themselves.
// A range past the end panics.
void mosUmtRWLockArr_AcquireReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
void mosUmtRWLockArr_AcquireWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
// All of the range or none, without waiting: MOS_RC__SUCCESS, or
// MOS_RC__BUSY when any lock of it could not be had as the single-lock
// tries would have it.
Mos_RC mosUmtRWLockArr_TryAcquireReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
Mos_RC mosUmtRWLockArr_TryAcquireWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
void mosUmtRWLockArr_ReleaseReadLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
void mosUmtRWLockArr_ReleaseWriteLock(MosUmt_RWLockArr *pArr, UINT32 startLock, UINT32 numOfLocks);
