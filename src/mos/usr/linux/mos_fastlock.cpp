/*
 * Creates, takes and destroys locks that are either adaptive mutexes or spin locks, and keeps
 * usage statistics for the extended variant. Process-wide settings pick the kind when a lock is
 * created through the general create calls; the lock then records its kind, and later operations
 * follow that record. The extended lock wraps a base lock and updates its counters only while
 * holding it, so they need no atomics. The layer settings are plain variables, so they should be
 * set before threads start to create or use locks.
 */
#include "usr/linux/mos_fastlock.h"

#include <cerrno>
#include <x86intrin.h>

#include "mos_assert.h"

// One copy per thread, so counting needs no synchronisation.
__thread UINT32 tlsLockAcquires_G;
__thread pthread_t tlsLockSelf_G;

static MosFastlock_Layer lockLayer_G = {
    MOS_FASTLOCK__DEFAULT_ACQUIRE_PERIOD_LOG,
    MOS_FASTLOCK__DEFAULT_CONTENTION_LIMIT,
    MOS_FASTLOCK__DEFAULT_MAX_LATENCY_CYCLES,
    FALSE,
};

typedef void (*MosFastlock_CreateFunc)(MosFastlock_Base *, MosContentionId, const char *, UINT32);

// One row of operations per lock kind; the initialisers of dispatchFunc_G are positional and must
// follow this field order.
typedef struct _MosFastlock_Dispatch {
    MosFastlock_CreateFunc pCreateCK;
    MosFastlock_CreateFunc pCreateDbgCK;
    void (*pAcquireCK)(MosFastlock_Base *);
    BOOL (*pTryAcquireCK)(MosFastlock_Base *);
    void (*pReleaseCK)(MosFastlock_Base *);
    void (*pDestroyCK)(MosFastlock_Base *);
} MosFastlock_Dispatch;

static void mosFastlock_InitContention(MosFastlock_Base *pLock, MosContentionId creationId,
                                       const char *pFile, UINT32 line)
{
    Mos_RC rc = MosContention_Init(&pLock->contObj, creationId, MOS_CONT_LOCK_TYPE__FASTLOCK, pFile, line);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
}

// Shared by the normal and debug mutex forms, which differ only in the mutex type. The attribute
// object is needed just for the initialisation and can be destroyed while the mutex lives on.
static void mosFastlock_MutexCreate(MosFastlock_Base *pLock, int mutexType, MosContentionId creationId,
                                    const char *pFile, UINT32 line)
{
    MOS_ASSERT(pLock != nullptr);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    MOS_ASSERT(rc == 0);
    rc = pthread_mutexattr_settype(&attr, mutexType);
    MOS_ASSERT(rc == 0);
    rc = pthread_mutex_init(&pLock->lock.u.mutex, &attr);
    MOS_ASSERT(rc == 0);
    rc = pthread_mutexattr_destroy(&attr);
    MOS_ASSERT(rc == 0);
    pLock->lock.owner = 0;
    // Recorded in the lock itself because mosFastlock_LockRow picks the acquire and destroy
    // functions from it; a wrong value would apply spin calls to a mutex.
    pLock->lock.bSpinLock = FALSE;
    mosFastlock_InitContention(pLock, creationId, pFile, line);
}

void mosFastlockBase_AdaptiveCreate(MosFastlock_Base *pLock, MosContentionId creationId,
                                    const char *pFile, UINT32 line)
{
    // The adaptive type spins briefly before sleeping, which suits short critical sections.
    mosFastlock_MutexCreate(pLock, PTHREAD_MUTEX_ADAPTIVE_NP, creationId, pFile, line);
}

void mosFastlockBase_AdaptiveCreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                         const char *pFile, UINT32 line)
{
    // With the error-checking type, a second lock by the owning thread returns an error, which
    // trips the assertion in mosFastlock_MutexAcquire instead of deadlocking.
    mosFastlock_MutexCreate(pLock, PTHREAD_MUTEX_ERRORCHECK, creationId, pFile, line);
}

void mosFastlockBase_SpinCreate(MosFastlock_Base *pLock, MosContentionId creationId,
                                const char *pFile, UINT32 line)
{
    MOS_ASSERT(pLock != nullptr);
    // Process-private: the lock must not be placed in memory shared with another process.
    int rc = pthread_spin_init(&pLock->lock.u.spin, PTHREAD_PROCESS_PRIVATE);
    MOS_ASSERT(rc == 0);
    pLock->lock.owner = 0;
    pLock->lock.bSpinLock = TRUE;
    mosFastlock_InitContention(pLock, creationId, pFile, line);
}

// Spin locks have no checking form.
void mosFastlockBase_SpinCreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                     const char *pFile, UINT32 line)
{
    mosFastlockBase_SpinCreate(pLock, creationId, pFile, line);
}

static void mosFastlock_MutexAcquire(MosFastlock_Base *pLock)
{
    int rc = pthread_mutex_lock(&pLock->lock.u.mutex);
    MOS_ASSERT(rc == 0);
}

static void mosFastlock_MutexDestroy(MosFastlock_Base *pLock)
{
    // A mutex that is still held makes this call return EBUSY, so the lock must be released before
    // it is destroyed.
    int rc = pthread_mutex_destroy(&pLock->lock.u.mutex);
    MOS_ASSERT(rc == 0);
}

static void mosFastlock_SpinAcquire(MosFastlock_Base *pLock)
{
    int rc = pthread_spin_lock(&pLock->lock.u.spin);
    MOS_ASSERT(rc == 0);
}

static void mosFastlock_SpinDestroy(MosFastlock_Base *pLock)
{
    int rc = pthread_spin_destroy(&pLock->lock.u.spin);
    MOS_ASSERT(rc == 0);
}

// Row 0: adaptive mutexes; row 1: spin locks. The inline acquire and release
// of the header branch on the kind and call the row's try-acquire and
// release directly: an indirect call on every lock of every hot path costs
// more than the lock itself when it is free.
static const MosFastlock_Dispatch dispatchFunc_G[2] = {
    {mosFastlockBase_AdaptiveCreate, mosFastlockBase_AdaptiveCreateDebug, mosFastlock_MutexAcquire,
     mosFastlock_TryMutexAcquire, mosFastlock_MutexRelease, mosFastlock_MutexDestroy},
    {mosFastlockBase_SpinCreate, mosFastlockBase_SpinCreateDebug, mosFastlock_SpinAcquire,
     mosFastlock_TrySpinAcquire, mosFastlock_SpinRelease, mosFastlock_SpinDestroy},
};

// Used for creation only, where no lock kind has been recorded yet.
static const MosFastlock_Dispatch *mosFastlock_LayerRow(void)
{
    return &dispatchFunc_G[lockLayer_G.bUseSpinLocks ? 1 : 0];
}

// Goes by the lock and not by the layer: a lock made by mosFastlockBase_SpinCreate is a spin lock
// even when the layer default is adaptive, and a lock keeps its kind if the layer setting changes
// later.
static const MosFastlock_Dispatch *mosFastlock_LockRow(const MosFastlock_Base *pLock)
{
    return &dispatchFunc_G[pLock->lock.bSpinLock ? 1 : 0];
}

// A zero field means "keep the current value", so a caller fills in only what it wants to change.
// With acquirePeriodLog 5 and all else zero, only the period changes. A null pointer changes
// nothing.
Mos_RC mosFastlockLayer_Create(const MosFastlock_InitParams *pInitParams)
{
    if (pInitParams == nullptr) {
        return MOS_RC__SUCCESS;
    }
    if (pInitParams->acquirePeriodLog != 0) {
        lockLayer_G.acquirePeriodLog = pInitParams->acquirePeriodLog;
    }
    if (pInitParams->contentionLimit != 0) {
        lockLayer_G.contentionLimit = pInitParams->contentionLimit;
    }
    if (pInitParams->maxLatencyCycles != 0) {
        lockLayer_G.maxLatencyCycles = pInitParams->maxLatencyCycles;
    }
    // This can only switch spin locks on; FALSE leaves an earlier TRUE in force until
    // mosFastlockLayer_Destroy.
    if (pInitParams->bUseSpinLocks) {
        lockLayer_G.bUseSpinLocks = TRUE;
    }
    return MOS_RC__SUCCESS;
}

// Returning to the defaults lets a later start-up of the runtime in the same
// process choose again.
void mosFastlockLayer_Destroy(void)
{
    lockLayer_G = MosFastlock_Layer{MOS_FASTLOCK__DEFAULT_ACQUIRE_PERIOD_LOG, MOS_FASTLOCK__DEFAULT_CONTENTION_LIMIT,
                                    MOS_FASTLOCK__DEFAULT_MAX_LATENCY_CYCLES, FALSE};
}

BOOL mosFastlockLayer_UseSpinlocks(void)
{
    return lockLayer_G.bUseSpinLocks;
}

// Points to the live settings, so later changes show through it.
const MosFastlock_Layer *mosFastlockLayer_Get(void)
{
    return &lockLayer_G;
}

void mosFastlockBase_Create(MosFastlock_Base *pLock, MosContentionId creationId, const char *pFile,
                            UINT32 line)
{
    mosFastlock_LayerRow()->pCreateCK(pLock, creationId, pFile, line);
}

// The rank is accepted but not used; the lock is the same as one from mosFastlockBase_Create.
void mosFastlockBase_CreateWithRank(MosFastlock_Base *pLock, MosContentionId creationId, UINT16,
                                    const char *pFile, UINT32 line)
{
    mosFastlockBase_Create(pLock, creationId, pFile, line);
}

void mosFastlockBase_CreateDebug(MosFastlock_Base *pLock, MosContentionId creationId,
                                 const char *pFile, UINT32 line)
{
    mosFastlock_LayerRow()->pCreateDbgCK(pLock, creationId, pFile, line);
}

// Waits until the lock is obtained, using the blocking call of the lock's own kind.
void mosFastlock_AcquireBusy(MosFastlock_Base *pLock)
{
    mosFastlock_LockRow(pLock)->pAcquireCK(pLock);
}

// The lock goes first and its contention object after it; nobody may hold or wait for the lock at
// this point.
void mosFastlockBase_Destroy(MosFastlock_Base *pLock)
{
    mosFastlock_LockRow(pLock)->pDestroyCK(pLock);
    MosContention_Destroy(&pLock->contObj);
}

// Counts for the calling thread only, not for the process.
UINT32 mosFastlock_NumAcquires(void)
{
    return tlsLockAcquires_G;
}

static void mosFastlockEx_Prepare(MosFastlockEx *pLock, const char *pFile, UINT32 line)
{
    MOS_ASSERT(pFile != nullptr);
    // Only the pointer is kept, so the string must outlive the lock; a literal such as __FILE__
    // does.
    pLock->pFileName = pFile;
    pLock->line = line;
    pLock->startCycles = 0;
    pLock->totalCycles = 0;
    pLock->numAcquires = 0;
    pLock->numContentions = 0;
}

void mosFastlockEx_Create(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile, UINT32 line)
{
    mosFastlockEx_Prepare(pLock, pFile, line);
    mosFastlockBase_Create(&pLock->lock, creationId, pFile, line);
}

void mosFastlockEx_CreateDebug(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                               UINT32 line)
{
    mosFastlockEx_Prepare(pLock, pFile, line);
    mosFastlockBase_CreateDebug(&pLock->lock, creationId, pFile, line);
}

// Fixes the kind regardless of the layer setting, as mosFastlockEx_CreateSpin does for spin locks.
void mosFastlockEx_CreateAdaptive(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                                  UINT32 line)
{
    mosFastlockEx_Prepare(pLock, pFile, line);
    mosFastlockBase_AdaptiveCreate(&pLock->lock, creationId, pFile, line);
}

void mosFastlockEx_CreateSpin(MosFastlockEx *pLock, MosContentionId creationId, const char *pFile,
                              UINT32 line)
{
    mosFastlockEx_Prepare(pLock, pFile, line);
    mosFastlockBase_SpinCreate(&pLock->lock, creationId, pFile, line);
}

// Runs with the lock held, so startCycles belongs to the current holder alone. The timestamp is
// taken last, which leaves the waiting time out of totalCycles.
static void mosFastlockEx_CountAcquire(MosFastlockEx *pLock, UINT32 bWaited)
{
    pLock->numContentions += bWaited;
    pLock->numAcquires++;
    pLock->startCycles = __rdtsc();
}

static void mosFastlockEx_CountRelease(MosFastlockEx *pLock)
{
    pLock->totalCycles += __rdtsc() - pLock->startCycles;
    // The counters start again once a period is full, so they describe the current period and not
    // the lock's whole life. The holder's own cycles are added first and are dropped with the
    // rest.
    if (mosFastlockEx_PeriodArrived(pLock)) {
        pLock->numContentions = 0;
        pLock->numAcquires = 0;
        pLock->totalCycles = 0;
    }
}

UINT32 mosFastlockEx_Acquire(MosFastlockEx *pLock)
{
    UINT32 bWaited = mosFastlockBase_Acquire(&pLock->lock);
    mosFastlockEx_CountAcquire(pLock, bWaited);
    return bWaited;
}

void mosFastlockEx_AcquireImplicit(MosFastlockEx *pLock)
{
    // This path reports no wait, so the acquire is counted as uncontended.
    mosFastlockBase_AcquireImplicit(&pLock->lock);
    mosFastlockEx_CountAcquire(pLock, FALSE);
}

void mosFastlockEx_Release(MosFastlockEx *pLock)
{
    // Must come before the release: afterwards another thread could already be overwriting
    // startCycles and the counters.
    mosFastlockEx_CountRelease(pLock);
    mosFastlockBase_Release(&pLock->lock);
}

void mosFastlockEx_ReleaseImplicit(MosFastlockEx *pLock)
{
    mosFastlockEx_CountRelease(pLock);
    mosFastlockBase_ReleaseImplicit(&pLock->lock);
}

BOOL mosFastlockEx_PeriodArrived(const MosFastlockEx *pLock)
{
    UINT64 periodLog = lockLayer_G.acquirePeriodLog;
    // The period is a power of two, so the mask tests for a multiple of it. With periodLog 4 the
    // mask is 15: 16 acquires give 0 and end the period, 5 do not. Shifting by 64 or more is
    // undefined, hence the all-ones mask there. A count of zero also gives TRUE, as on a new lock.
    UINT64 periodMask = periodLog >= 64 ? ~0ULL : (1ULL << periodLog) - 1;
    return (pLock->numAcquires & periodMask) == 0 ? TRUE : FALSE;
}

void mosFastlockEx_Destroy(MosFastlockEx *pLock)
{
    // The base lock is destroyed before the counters are cleared, so no holder may remain to
    // update them.
    mosFastlockBase_Destroy(&pLock->lock);
    pLock->startCycles = 0;
    pLock->totalCycles = 0;
    pLock->numAcquires = 0;
    pLock->numContentions = 0;
}
