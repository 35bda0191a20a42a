/*
 * Wraps pthread condition variables for use with an adaptive fast lock and builds a one-shot
 * joiner on top. An unexpected pthread error ends in an assertion rather than a return code. The
 * plain waits add lock bookkeeping around the Base waits, which hand the lock's mutex to pthread;
 * timed ones first turn their limit into an absolute deadline. A joiner's waiter and reporter meet
 * in bWakeup and finalRC under its lock, so Wake may come before or after Wait.
 */
#include "usr/linux/mos_cond.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "mos_assert.h"

void mosOSWCond_Init(MosOsw_CondVar *pCondVar)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    MOS_ASSERT(rc == 0);
    // Must be the clock mosOSWCond_Deadline reads: on the default realtime clock its deadlines
    // would normally lie far in the past and time out at once.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    MOS_ASSERT(rc == 0);
    rc = pthread_cond_init(&pCondVar->cond, &attr);
    MOS_ASSERT(rc == 0);
    rc = pthread_condattr_destroy(&attr);
    MOS_ASSERT(rc == 0);
}

void mosOSWCond_Destroy(MosOsw_CondVar *pCondVar)
{
    int rc = pthread_cond_destroy(&pCondVar->cond);
    MOS_ASSERT(rc == 0);
}

void mosOSWCond_Signal(MosOsw_CondVar *pCondVar)
{
    int rc = pthread_cond_signal(&pCondVar->cond);
    MOS_ASSERT(rc == 0);
}

void mosOSWCond_Broadcast(MosOsw_CondVar *pCondVar)
{
    int rc = pthread_cond_broadcast(&pCondVar->cond);
    MOS_ASSERT(rc == 0);
}

void mosOSWCond_WaitBase(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock)
{
    MOS_ASSERT(!((pLock)->lock.bSpinLock));
    int rc = pthread_cond_wait(&pCondVar->cond, &pLock->lock.u.mutex);
    MOS_ASSERT(rc == 0);
}

// The deadline starts at the next whole millisecond of the monotonic clock.
static struct timespec mosOSWCond_Deadline(UINT32 timeToWaitMillis)
{
    struct timespec now;
    int rc = clock_gettime(CLOCK_MONOTONIC, &now);
    MOS_ASSERT(rc == 0);
    // Rounds up, so a wait is never cut short: at 1,500,000 ns a 10 ms wait gives 2 + 10 = 12 ms,
    // 10.5 ms away.
    UINT64 nowMillisPart = ((UINT64)now.tv_nsec + 999999) / 1000000;
    UINT64 total = (UINT64)timeToWaitMillis + nowMillisPart;
    struct timespec deadline;
    // Whole seconds are carried over because pthread rejects a tv_nsec of 1,000,000,000 or more:
    // 1000 ms now plus 1500 gives 2 s and 500,000,000 ns.
    deadline.tv_sec = now.tv_sec + (time_t)(total / 1000);
    deadline.tv_nsec = (long)((total % 1000) * 1000000);
    return deadline;
}

Mos_RC mosOSWCond_TimedWaitBase(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock, UINT32 timeToWaitMillis)
{
    MOS_ASSERT(!((pLock)->lock.bSpinLock));
    struct timespec deadline = mosOSWCond_Deadline(timeToWaitMillis);
    int rc = pthread_cond_timedwait(&pCondVar->cond, &pLock->lock.u.mutex, &deadline);
    MOS_ASSERT((rc == 0) || (rc == ETIMEDOUT));
    return rc == 0 ? MOS_RC__SUCCESS : MOS_RC__TIMEOUT;
}

void mosOSWCond_Wait(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock)
{
    // Done while the mutex is still held; during the sleep other threads take the lock and record
    // themselves as its owner.
    mosFastlockBase_ReleaseImplicit(pLock);
    mosOSWCond_WaitBase(pCondVar, pLock);
    mosFastlockBase_AcquireImplicit(pLock);
}

Mos_RC mosOSWCond_TimedWait(MosOsw_CondVar *pCondVar, MosFastlock_Base *pLock, UINT32 timeToWaitMillis)
{
    mosFastlockBase_ReleaseImplicit(pLock);
    Mos_RC rc = mosOSWCond_TimedWaitBase(pCondVar, pLock, timeToWaitMillis);
    // Needed after a timeout too, since pthread retakes the mutex before returning either way.
    mosFastlockBase_AcquireImplicit(pLock);
    return rc;
}

// ---- Joiners ------------------------------------------------------------------

#define MOS_OSW_JOINER__TAG_BIT ((uintptr_t)1)

void mosOSWJoiner_Init(MosOsw_Joiner *pJoiner, MosContentionId lockClass)
{
    mosOSWCond_Init(&pJoiner->cond);
    mosFastlock_CreateAdaptive(&pJoiner->lock, lockClass);
    pJoiner->bWakeup = FALSE;
    pJoiner->finalRC = MOS_RC__ILLEGAL;
}

void mosOSWJoiner_Destroy(MosOsw_Joiner *pJoiner)
{
    mosFastlock_Destroy(&pJoiner->lock);
    mosOSWCond_Destroy(&pJoiner->cond);
}

Mos_RC mosOSWJoiner_Wait(MosOsw_Joiner *pJoiner)
{
    mosFastlock_Acquire(&pJoiner->lock);
    // A condition variable may wake without a signal; only bWakeup says
    // that the end was reported.
    while (!pJoiner->bWakeup) {
        mosOSWCond_Wait(&pJoiner->cond, &pJoiner->lock);
    }
    // Copied before the release, as the record is shared only under its lock.
    Mos_RC finalRc = pJoiner->finalRC;
    mosFastlock_Release(&pJoiner->lock);
    return finalRc;
}

void mosOSWJoiner_Wake(MosOsw_Joiner *pJoiner, Mos_RC finalRc)
{
    // Signalled under the lock: the waiter cannot see bWakeup and tear the
    // record down before the signal is complete.
    mosFastlock_Acquire(&pJoiner->lock);
    pJoiner->bWakeup = TRUE;
    pJoiner->finalRC = finalRc;
    mosOSWCond_Signal(&pJoiner->cond);
    mosFastlock_Release(&pJoiner->lock);
}

void *mosOSWJoiner_Tag(MosOsw_Joiner *pJoiner)
{
    // Bit 0 is free because the record's alignment makes its address even: 0x1000 becomes 0x1001.
    return (void *)((uintptr_t)pJoiner | MOS_OSW_JOINER__TAG_BIT);
}

MosOsw_Joiner *mosOSWJoiner_FromTag(void *pTagged)
{
    if (((uintptr_t)pTagged & MOS_OSW_JOINER__TAG_BIT) == 0) {
        return nullptr;
    }
    return (MosOsw_Joiner *)((uintptr_t)pTagged & ~MOS_OSW_JOINER__TAG_BIT);
}
