// Fast locks: the short-hold lock under every runtime object. A lock is an
// adaptive POSIX mutex or, when the layer is configured for it, a POSIX spin
// lock; both kinds can coexist because every operation dispatches on the
// lock's own kind. Fast locks are not recursive.
#pragma once

#include <cerrno>
#include <pthread.h>

#include "mos_assert.h"

#include "mos_contention.h"
#include "mos_rc.h"
#include "mos_types.h"

typedef struct _MosFastlock_BaseOs {
    union {
        pthread_mutex_t mutex;
        pthread_spinlock_t spin;
    } u;
    pthread_t owner; // the holder; 0 when free (meaningful to the holder only)
    BOOL bSpinLock;  // TRUE when u holds a spin lock
} MosFastlock_BaseOs;

typedef struct _MosFastlock_Base {
    MosFastlock_BaseOs lock;
    MosContentionLock contObj;
} MosFastlock_Base, *PMosFastlock_Base;

typedef MosFastlock_Base MosFastlock;

// Layer settings, from the runtime keys "instrumented_lock_period_log2",
// "instrumented_lock_max_contention", "instrumented_lock_max_latency_cycles"
// and "lock_use_spinlock".
typedef struct _MosFastlock_InitParams {
    UINT64 acquirePeriodLog; // instrumented locks reset their counters every 2^n acquires
    UINT64 contentionLimit;
    UINT64 maxLatencyCycles;
    BOOL bUseSpinLocks;
} MosFastlock_InitParams;

typedef MosFastlock_InitParams MosFastlock_Layer;

#define MOS_FASTLOCK__DEFAULT_ACQUIRE_PERIOD_LOG 10
#define MOS_FASTLOCK__DEFAULT_CONTENTION_LIMIT 10
#define MOS_FASTLOCK__DEFAULT_MAX_LATENCY_CYCLES 60000

// Stores every non-zero field of pInitParams (NULL keeps the defaults).
// Always MOS_RC__SUCCESS.
Mos_RC mosFastlockLayer_Create(const MosFastlock_InitParams *pInitParams);
// Returns the layer to its defaults.
void mosFastlockLayer_Destroy(void);
// TRUE when mosFastlockBase_Create makes spin locks.
BOOL mosFastlockLayer_UseSpinlocks(void);
// The layer's current settings.
const MosFastlock_Layer *mosFastlockLayer_Get(void);

// Creates a spin lock when the layer says so, else an adaptive mutex.
void mosFastlockBase_Create(MosFastlock_Base *pLock, MosContentionId creationId, const char *pFile,
                            UINT32 line);
// The same; the rank is not used.
void mosFastlockBase_CreateWithRank(MosFastlock_Base *pLock, MosContentionId creationId, UINT16 rank,
                                    const char *pFile, UINT32 line);
// The same choice, with an error-checking mutex in place of the adaptive one.
void mosFastlockBase_CreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                 const char *pFile, UINT32 line);
// Always the named kind. A lock that an OS condition variable waits on must be
// made by mosFastlockBase_AdaptiveCreate.
void mosFastlockBase_AdaptiveCreate(MosFastlock_Base *pLock, MosContentionId creationId,
                                    const char *pFile, UINT32 line);
void mosFastlockBase_AdaptiveCreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                         const char *pFile, UINT32 line);
void mosFastlockBase_SpinCreate(MosFastlock_Base *pLock, MosContentionId creationId,
                                const char *pFile, UINT32 line);
void mosFastlockBase_SpinCreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                     const char *pFile, UINT32 line);

// ---- Acquire and release ------------------------------------------------
// Every runtime object takes a fast lock on its hot path, so acquire and
// release are inline: one try-acquire of the lock's own kind, the owner and
// the thread's held count. Only a lock that is busy leaves the inline path.

// Fast locks the calling OS thread holds. A user-mode thread may be switched
// out only while holding none (it would carry the count to another thread).
// Plain thread-local storage without a constructor, so that the inline paths
// reach it with one instruction.
extern __thread UINT32 tlsLockAcquires_G;
// The calling thread's pthread_self(), kept at its first lock: the library
// call costs as much again as the rest of the bookkeeping.
extern __thread pthread_t tlsLockSelf_G;

inline pthread_t mosFastlock_Self(void)
{
    pthread_t self = tlsLockSelf_G;
    if (MOS_UNLIKELY(self == (pthread_t)0)) {
        self = pthread_self();
        tlsLockSelf_G = self;
    }
    return self;
}

// The operations of each kind, also the rows of the dispatch table. An
// unexpected OS result ends the process.

// A try-acquire's OS result: TRUE when the lock was taken, FALSE when busy.
inline BOOL mosFastlock_TryResult(int rc)
{
    if (MOS_LIKELY(rc == 0)) {
        return TRUE;
    }
    MOS_ASSERT(rc == EBUSY);
    return FALSE;
}

inline BOOL mosFastlock_TryMutexAcquire(MosFastlock_Base *pLock)
{
    return mosFastlock_TryResult(pthread_mutex_trylock(&pLock->lock.u.mutex));
}

inline BOOL mosFastlock_TrySpinAcquire(MosFastlock_Base *pLock)
{
    return mosFastlock_TryResult(pthread_spin_trylock(&pLock->lock.u.spin));
}

inline void mosFastlock_MutexRelease(MosFastlock_Base *pLock)
{
    int rc = pthread_mutex_unlock(&pLock->lock.u.mutex);
    MOS_ASSERT(rc == 0);
}

inline void mosFastlock_SpinRelease(MosFastlock_Base *pLock)
{
    int rc = pthread_spin_unlock(&pLock->lock.u.spin);
    MOS_ASSERT(rc == 0);
}

// Waits for a busy lock through its kind's row; out of line, it is the slow
// path.
void mosFastlock_AcquireBusy(MosFastlock_Base *pLock);

// Owner and held-count bookkeeping only, for a lock that another primitive
// (a condition wait) has just taken or is about to give up. owner is written
// by the holder and read by any thread asking whether it is the holder, so
// it goes through relaxed atomics.
inline void mosFastlockBase_AcquireImplicit(MosFastlock_Base *pLock)
{
    __atomic_store_n(&pLock->lock.owner, mosFastlock_Self(), __ATOMIC_RELAXED);
    tlsLockAcquires_G++;
}

inline void mosFastlockBase_ReleaseImplicit(MosFastlock_Base *pLock)
{
    __atomic_store_n(&pLock->lock.owner, (pthread_t)0, __ATOMIC_RELAXED);
    MOS_ASSERT(tlsLockAcquires_G);
    tlsLockAcquires_G--;
}

// Takes the lock; FALSE when it was free, TRUE when the caller had to wait.
inline UINT32 mosFastlockBase_Acquire(MosFastlock_Base *pLock)
{
    BOOL bTaken = pLock->lock.bSpinLock ? mosFastlock_TrySpinAcquire(pLock) : mosFastlock_TryMutexAcquire(pLock);
    UINT32 bWaited = FALSE;
    if (MOS_UNLIKELY(!bTaken)) {
        mosFastlock_AcquireBusy(pLock);
        bWaited = TRUE;
    }
    mosFastlockBase_AcquireImplicit(pLock);
    return bWaited;
}

inline void mosFastlockBase_Release(MosFastlock_Base *pLock)
{
    mosFastlockBase_ReleaseImplicit(pLock);
    if (pLock->lock.bSpinLock) {
        mosFastlock_SpinRelease(pLock);
    } else {
        mosFastlock_MutexRelease(pLock);
    }
}

inline BOOL mosFastlockBase_IsLockedByCurrentThread(const MosFastlock_Base *pLock)
{
    return pthread_equal(__atomic_load_n(&pLock->lock.owner, __ATOMIC_RELAXED), mosFastlock_Self()) ? TRUE : FALSE;
}

// Destroying a held mutex ends the process.
void mosFastlockBase_Destroy(MosFastlock_Base *pLock);

// Fast locks the calling OS thread holds now.
UINT32 mosFastlock_NumAcquires(void);

#define mosFastlock_Create(pLock, creationId) \
    mosFastlockBase_Create((pLock), (creationId), __FILE__, __LINE__)
#define mosFastlock_CreateAdaptive(pLock, creationId) \
    mosFastlockBase_AdaptiveCreate((pLock), (creationId), __FILE__, __LINE__)
#define mosFastlock_CreateSpin(pLock, creationId) \
    mosFastlockBase_SpinCreate((pLock), (creationId), __FILE__, __LINE__)
#define mosFastlock_CreateWithRank(pLock, creationId, rank) \
    mosFastlockBase_CreateWithRank((pLock), (creationId), (rank), __FILE__, __LINE__)
#define mosFastlock_Acquire(pLock) mosFastlockBase_Acquire(pLock)
#define mosFastlock_Release(pLock) mosFastlockBase_Release(pLock)
#define mosFastlock_AcquireImplicit(pLock) mosFastlockBase_AcquireImplicit(pLock)
#define mosFastlock_ReleaseImplicit(pLock) mosFastlockBase_ReleaseImplicit(pLock)
#define mosFastlock_Destroy(pLock) mosFastlockBase_Destroy(pLock)

// Holds a fast lock for the life of a scope.
class MosFastlockGuard {
public:
    explicit MosFastlockGuard(MosFastlock_Base *pLock) : pLock_(pLock) { mosFastlockBase_Acquire(pLock_); }
    ~MosFastlockGuard() { mosFastlockBase_Release(pLock_); }
    MosFastlockGuard(const MosFastlockGuard &) = delete;
    MosFastlockGuard &operator=(const MosFastlockGuard &) = delete;

private:
    MosFastlock_Base *pLock_;
};

// An instrumented fast lock: counts acquires, waits and cycles held, and
// starts a new period every 2^acquirePeriodLog acquires.
typedef struct _MosFastlockEx {
    MosFastlock_Base lock;
    const char *pFileName; // creating source file
    UINT32 line;
    UINT64 startCycles;    // time-stamp counter at the last acquire
    UINT64 totalCycles;    // cycles held in this period
    UINT64 numAcquires;
    UINT64 numContentions; // acquires that had to wait
} MosFastlockEx;

void mosFastlockEx_Create(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                          UINT32 line);
void mosFastlockEx_CreateDebug(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                               UINT32 line);
void mosFastlockEx_CreateAdaptive(MosFastlockEx *pLock, MosContentionId creationId,
                                  const char *pFile, UINT32 line);
void mosFastlockEx_CreateSpin(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                              UINT32 line);
// As mosFastlockBase_Acquire, plus the counters.
UINT32 mosFastlockEx_Acquire(MosFastlockEx *pLock);
void mosFastlockEx_AcquireImplicit(MosFastlockEx *pLock);
void mosFastlockEx_Release(MosFastlockEx *pLock);
void mosFastlockEx_ReleaseImplicit(MosFastlockEx *pLock);
// TRUE when the acquire count has reached the end of a period.
BOOL mosFastlockEx_PeriodArrived(const MosFastlockEx *pLock);
void mosFastlockEx_Destroy(MosFastlockEx *pLock);
