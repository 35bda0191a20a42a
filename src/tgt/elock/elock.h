// Extent locks: keep I/O that overlaps on a comb's LB ranges apart, and let
// whole-comb work exclude the comb's writers or all of its I/O.
//
// Every comb has two comb-wide reader-writer locks: every I/O holds one of
// them shared for its whole life (reads entireCombRLock, writes
// entireCombWLock), and a whole-comb lock takes them exclusively. Within a
// tooth (2048 LB) an I/O holds, in its own mode, the granule locks of the
// LBs it touches: N locks per tooth, each covering 2048 / N LB. The
// per-tooth lock arrays exist only while some I/O holds a range in the
// tooth, and come from a pool bounded by the number of uthreads, so memory
// does not grow with the number of teeth. All waits are uthread waits.
//
// Lock order: comb-wide hold, then the comb's fast lock (briefly), then the
// tooth's granules in ascending order; a whole-comb lock takes
// entireCombWLock before entireCombRLock. A range never spans two teeth.
#pragma once

#include <cstddef>

#include "mos_mem_pool.h"
#include "mos_types.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"

#define ELOCK__LBS_IN_TOOTH 2048u
// Each granule lock must cover at least this many LB.
#define ELOCK__MIN_LBS_PER_LOCK 8u
#define ELOCK__SIZE_COVERED_BY_ONE_LOCK(numLocks) (ELOCK__LBS_IN_TOOTH / (numLocks))
#define ELOCK_TEETH_LOCK_ARR__MAGIC 0x12349876u

#define ELOCK__PTR_POOL_NAME "Elock - teeth array - G1"
#define ELOCK__LOCK_ARR_POOL_NAME "Elock - rw lock array - G2"

// The lock array of one tooth with I/O in progress.
typedef struct _ElockTeethLockArray {
    UINT64 padDontUse; // the block pool links free blocks through these bytes
    UINT32 magic;      // ELOCK_TEETH_LOCK_ARR__MAGIC
    UINT32 usage;      // ranges held in this tooth; guarded by the comb's fast lock
    MosUmt_RWLockArr rwLockArray; // the N granule locks, made once with the pool block
} ElockTeethLockArray;
static_assert(offsetof(ElockTeethLockArray, magic) == 8);

// A pool block holds the array record; its N locks are the runtime lock
// array's own memory, allocated once when the pool is made.
#define ELOCK__TEETH_LOCK_ARRAY_SIZE(numLocks) ((UINT32)sizeof(ElockTeethLockArray))

typedef struct _Elock {
    MosUmt_Sem elockSegSem;          // one token per tooth array that may still be handed out
    MosMemPool combTeethArrPtrPool;  // per comb with I/O: teethInComb tooth-array pointers, all null when free
    MosMemPool teethLockArrPool;     // ElockTeethLockArray blocks
    UINT32 numOfCombs;               // blocks in each pool; tokens at start
    UINT32 locksInTooth;             // N in force
    UINT32 teethInComb;              // pointers per pointer block
    BOOL bInitialized;
} Elock;

// Counters of one comb (debug query), updated atomically when the extra
// debug information is on.
typedef struct _ElockQuery {
    UINT32 pendIos;   // I/O waiting for its range
    UINT32 inProgIos; // I/O holding its range
    UINT32 ioCount;   // I/O that asked for a range, wrapping
    BOOL bAllCombLock;
} ElockQuery;
static_assert(sizeof(ElockQuery) == 16);
static_assert(offsetof(ElockQuery, inProgIos) == 4);
static_assert(offsetof(ElockQuery, ioCount) == 8);
static_assert(offsetof(ElockQuery, bAllCombLock) == 12);

typedef struct _ElockComb {
    MosUmt_RWLock entireCombRLock; // shared by every read; exclusive for a whole-comb write lock
    MosUmt_RWLock entireCombWLock; // shared by every write; exclusive for every whole-comb lock
    MosFastlock_Base eCombFastLock; // guards ppTeethLockArr, the arrays' usage and ioInProgress
    ElockQuery query;
    UINT32 ioInProgress;            // ranges held in the comb: the sum of its teeth's usage
    ElockTeethLockArray **ppTeethLockArr; // null while the comb has no range held
} ElockComb;

// Makes both pools with numOfCombs blocks and as many FIFO tokens. N is the
// key tgt_elock__lock_in_tooth; a value that does not divide a tooth is
// brought down to the largest power of two below it. numOfCombs 0 or an N
// whose locks would cover fewer than 8 LB end the process.
void elock_Init(Elock *pElock, UINT32 numOfCombs);
// Destroys the pools (and the lock arrays of their blocks) and the
// semaphore; every range must have been released.
void elock_Destroy(Elock *pElock);
// TRUE between elock_Init and elock_Destroy.
BOOL elock_IsInitialized(const Elock *pElock);

// One pointer block of teethInComb null pointers, without waiting; an empty
// pool is a broken invariant. The block goes back with every pointer null.
ElockTeethLockArray **elock_AllocPtrArray(Elock *pElock);
void elock_FreePtrArray(Elock *pElock, ElockTeethLockArray **ppBuff);
// Waits without limit for a token, then takes a lock array (usage 0, magic
// set). Free returns the array and its token.
ElockTeethLockArray *elock_AllocTeethLockArray(Elock *pElock);
void elock_FreeTeethLockArray(Elock *pElock, ElockTeethLockArray *pLockArray);
// Free blocks of the pointer pool and of the lock-array pool.
UINT32 elock_FreePtrArrays(Elock *pElock);
UINT32 elock_FreeTeethLockArrays(Elock *pElock);

// Pool block set-up and tear-down: a zeroed pointer block; an array's magic,
// usage and N locks; destroying the N locks.
void elockCombToothArray_InitCK(void *pBlock, UINT32 blockSizeInBytes);
void elockTeethLockArray_InitCK(ElockTeethLockArray *pLockArray, UINT32 blockSizeInBytes, UINT32 numLocks);
void elockTeethLockArray_DestroyCK(void *pBlock);

// Granule work on one tooth's array: the granules of [offsetInTooth,
// offsetInTooth + sizeInLbs) in the given mode, ascending.
void elockTeethLockArray_Lock(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                              UINT32 offsetInTooth, UINT32 sizeInLbs);
void elockTeethLockArray_Unlock(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                                UINT32 offsetInTooth, UINT32 sizeInLbs);
// Releases every granule of the tooth except those of the given range.
void elockTeethLockArray_UnlockAllXcluding(ElockTeethLockArray *pLockArray, UINT32 locksInTooth, BOOL bWrite,
                                           UINT32 offsetInTooth, UINT32 sizeInLbs);

// The comb's locks and counters; destroying a comb that still holds a range
// is a broken invariant.
void elockComb_Init(ElockComb *pComb);
void elockComb_Destroy(ElockComb *pComb);
// Takes the range [offsetInComb, offsetInComb + sizeInLbs) (inside one
// tooth) for reading or writing, waiting as long as it takes. A size of 0
// takes granule 0 of tooth 0.
void elockComb_Lock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs);
// The same without waiting: MOS_RC__SUCCESS with the range held, or
// MOS_RC__BUSY with nothing held when any part of it (the comb-wide hold,
// a tooth array, a granule) could not be had at once.
Mos_RC elockComb_TryLock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs);
// Releases a range taken with the same arguments.
void elockComb_Unlock(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs);
// Of a held range of a whole tooth, keeps only the granules of the given
// range; the final elockComb_Unlock names the kept range.
void elockComb_UnlockAllXcluding(ElockComb *pComb, Elock *pElock, BOOL bWrite, UINT32 offsetInComb,
                                 UINT32 sizeInLbs);
// Whole-comb lock: with bWrite FALSE it excludes the comb's writes, with
// TRUE all its I/O. Unlock with the same bWrite.
void elockComb_LockAll(ElockComb *pComb, BOOL bWrite);
void elockComb_UnlockAll(ElockComb *pComb, BOOL bWrite);
// A copy of the comb's counters.
void elockComb_Query(ElockComb *pComb, ElockQuery *pQuery);
