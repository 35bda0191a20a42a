/*
 * Builds a mutex from a semaphore holding one unit plus a record of the owner. The semaphore does
 * the excluding; hOwner serves the checks for recursive acquire and foreign release, and the owner
 * query.
 */
#include "umt/mos_umt_mutex.h"

#include "mos_assert.h"
#include "usr/linux/mos_os_thrd.h"

void mosUmtMutex_Init(MosUmt_Mutex *pMutex)
{
    mosUmtSem_Init(&pMutex->sem);
    mosUmtSem_Inc(&pMutex->sem, 1);
    pMutex->hOwner = nullptr;
}

void mosUmtMutex_Destroy(MosUmt_Mutex *pMutex)
{
    MOS_ASSERT(pMutex->hOwner == ((void *)0));
    mosUmtSem_Destroy(&pMutex->sem);
}

void mosUmtMutex_Acquire(MosUmt_Mutex *pMutex)
{
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
    // Only the caller stores its own handle, so a relaxed load is enough: a stale value left by
    // another uthread cannot equal hSelf.
    MOS_ASSERT_DESC(__atomic_load_n(&pMutex->hOwner, __ATOMIC_RELAXED) != hSelf, "recursive acquire");
    MOS_ASSERT(mosOsThrd_NoIntrViolation());
    mosUmtSem_Dec(&pMutex->sem, 1);
    __atomic_store_n(&pMutex->hOwner, hSelf, __ATOMIC_RELAXED);
}

BOOL mosUmtMutex_TryAcquire(MosUmt_Mutex *pMutex)
{
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdl();
    MOS_ASSERT_DESC(__atomic_load_n(&pMutex->hOwner, __ATOMIC_RELAXED) != hSelf, "recursive acquire");
    if (mosUmtSem_TryDec(&pMutex->sem, 1) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    __atomic_store_n(&pMutex->hOwner, hSelf, __ATOMIC_RELAXED);
    return TRUE;
}

void mosUmtMutex_Release(MosUmt_Mutex *pMutex)
{
    MOS_ASSERT(pMutex->hOwner == mosUmt_GetUThreadHdl());
    // Cleared before the unit goes back: afterwards the next owner may already have stored its
    // handle, which this store would wipe.
    __atomic_store_n(&pMutex->hOwner, nullptr, __ATOMIC_RELAXED);
    mosUmtSem_Inc(&pMutex->sem, 1);
}

HMosUmt_UThread mosUmtMutex_GetOwner(const MosUmt_Mutex *pMutex)
{
    return __atomic_load_n(&pMutex->hOwner, __ATOMIC_RELAXED);
}
