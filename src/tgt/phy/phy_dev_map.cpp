/*
 * Keeps two hash tables: device id to path, rebuilt by a scan, and path to a long-lived read
 * record. A read request is a result queued on its path's record; the first request starts a
 * reader uthread, later ones join it, and the reader copies its answer into each queued result and
 * raises that result's semaphore. The record's fast lock guards the queue and the answer, while
 * the map's read-write lock shields id lookups and iteration from a scan. A requester that stops
 * waiting must take its result off the queue before the result or semaphore goes away.
 */
#include "phy/phy_dev_map.h"

#include <time.h>

#include <cstring>

#include "mos_assert.h"
#include "phy/phy_dev.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_blkdev.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"

namespace {

UINT32 readIdTimeoutMillis(void)
{
    return (UINT32)tgtInitParam_G.devReadIdThresholdInMillis;
}

// A path needs room for its NUL, so 63 characters fit and 64 do not. strnlen stops at 64, so a
// longer string is not read to its end.
BOOL pathFits(const CHAR_A *devName)
{
    return strnlen(devName, PHY_DEV_MAP__PATH_LEN) < PHY_DEV_MAP__PATH_LEN;
}

// Caller holds the record's fast lock.
void waiters_Append(PhyDevPath_Record *pRecord, PhyDevPath_Result *pResult)
{
    // New waiters go to the tail and the reader takes from the head, so requests are answered in
    // order of arrival.
    pResult->pNextWaiter = nullptr;
    pResult->pPrevWaiter = pRecord->pLastWaiter;
    if (pRecord->pLastWaiter != nullptr) {
        pRecord->pLastWaiter->pNextWaiter = pResult;
    } else {
        pRecord->pFirstWaiter = pResult;
    }
    pRecord->pLastWaiter = pResult;
    pResult->bWaiting = TRUE;
}

// The caller holds the record's fast lock and has seen bWaiting set. Calling this for a result
// that is not queued would be harmful: its null links would set both pFirstWaiter and pLastWaiter
// to null and drop everyone else in the queue.
void waiters_Remove(PhyDevPath_Record *pRecord, PhyDevPath_Result *pResult)
{
    if (pResult->pPrevWaiter != nullptr) {
        pResult->pPrevWaiter->pNextWaiter = pResult->pNextWaiter;
    } else {
        pRecord->pFirstWaiter = pResult->pNextWaiter;
    }
    if (pResult->pNextWaiter != nullptr) {
        pResult->pNextWaiter->pPrevWaiter = pResult->pPrevWaiter;
    } else {
        pRecord->pLastWaiter = pResult->pPrevWaiter;
    }
    pResult->pNextWaiter = pResult->pPrevWaiter = nullptr;
    pResult->bWaiting = FALSE;
}

// The new record belongs to devPathHash and stays there until the map is destroyed, so results and
// readers can keep plain pointers to it. The caller has already checked the length with pathFits.
PhyDevPath_Record *PhyDevPath_Create(PhyDevMap *pDevMap, const CHAR_A *devName, struct _Cont *pCont)
{
    PhyDevPath_Record *pRecord = static_cast<PhyDevPath_Record *>(
        mos_MemCalloc(sizeof(PhyDevPath_Record), sizeof(PhyDevPath_Record), __func__, FALSE));
    MOS_ASSERT_DESC(pRecord != nullptr, "no memory for a device path record");
    // Copies at most 63 bytes into zeroed memory, so the last byte stays NUL.
    strncpy(pRecord->devPath, devName, PHY_DEV_MAP__PATH_LEN - 1);
    pRecord->status = PHY_DEV_PATH_INVALID;
    pRecord->pCont = pCont;
    pRecord->pDevMap = pDevMap;
    mosFastlock_Create(&pRecord->fastLock, 0);
    // The key is the address of the record's own copy of the path, not of devName, because the
    // caller's buffer may be gone while the record is still in the table.
    mosHash_Add(&pDevMap->devPathHash, &pRecord->hashRecord, (UINT64)pRecord->devPath, (UINT64)pRecord);
    return pRecord;
}

// Body of the reader uthread, one at a time for each record. It reads without the lock, then
// publishes the answer and empties the queue in a single hold of the lock.
void phyDevMap_ThreadedReadDevId(void *pArg)
{
    PhyDevPath_Record *pRecord = static_cast<PhyDevPath_Record *>(pArg);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Start path:%s (dit)\n", pRecord->devPath);
    const UINT64 start = mosTicks_MonotonicMillis();
    pRecord->startTick = start;
    UINT64 devId = 0;
    UINT64 tgtId = 0;
    // The fast lock is not held during this read, which may be slow, so other requests can still
    // join the queue and waiters that time out can leave it.
    const Mos_RC rc = phyDev_ReadDevIdOnAio(pRecord->devPath, pRecord->pDevMap->pAsyncIO, &devId, &tgtId);
    const UINT64 took = mosTicks_MonotonicMillis() - start;
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Failed to read DeviceId of %s. rc=%u took %lu milli\n",
                  pRecord->devPath, rc, took);
    } else if (took > tgtInitParam_G.devReadIdThresholdInMillis) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Read DeviceId of %s. rc=%u took %lu milli\n", pRecord->devPath,
                  rc, took);
    }
    mosFastlockBase_Acquire(&pRecord->fastLock);
    pRecord->devId = devId;
    pRecord->tgtId = tgtId;
    pRecord->rc = rc;
    pRecord->totalTime = took;
    while (pRecord->pFirstWaiter != nullptr) {
        PhyDevPath_Result *pResult = pRecord->pFirstWaiter;
        // Unlinking first clears bWaiting, which tells a waiter that later takes the lock that the
        // answer is in its result.
        waiters_Remove(pRecord, pResult);
        pResult->devId = devId;
        pResult->tgtId = tgtId;
        pResult->rc = rc;
        if (pResult->pDeviceFilter != nullptr) {
            DevPathToFilter item = {pResult->devPath, devId};
            // The filter is first asked about this device and then, with a null item, whether it
            // is satisfied as a whole. If so, the semaphore gets the full item count at once,
            // which ends a scan's wait early. With 10 paths and the filter satisfied by the third
            // answer, the count reaches 2 + 10 + 1, enough for a wait of 10.
            if (genericFilter_Filter(pResult->pDeviceFilter, &item) &&
                genericFilter_Filter(pResult->pDeviceFilter, nullptr)) {
                mosUmtSem_Inc(pResult->pSemaphore, genericFilter_GetNumOfItemsInFilter(pResult->pDeviceFilter));
            }
        }
        // This is the last use of pResult in the loop; a synchronous caller keeps it on its stack
        // and may return once the count arrives.
        mosUmtSem_Inc(pResult->pSemaphore, 1);
    }
    // Set in the same hold of the lock that emptied the queue. Were the lock released in between,
    // a request could join a reader that has already finished answering and would never be woken.
    pRecord->status = PHY_DEV_PATH_UPDATED;
    mosFastlockBase_Release(&pRecord->fastLock);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "End path:%s rc=%u devId:%lx tgtId:%lx time:%lumilli (dit)\n",
              pRecord->devPath, rc, devId, tgtId, took);
}

// Empties the id table but keeps the table itself. Each round opens an enumeration, takes one key
// and closes it again, so no record is removed while an enumeration is open.
void phyDevMap_CleanDb(PhyDevMap *pDevMap)
{
    UINT64 key = 0;
    void *pData = nullptr;
    MosHash_Record *pRec;
    while (mosHash_GetRecNum(&pDevMap->devHash) != 0) {
        mosHash_EnumStart(&pDevMap->devHash);
        BOOL bFound = mosHash_EnumGetNextRecord2(&pDevMap->devHash, FALSE, &key, &pData);
        mosHash_EnumStop(&pDevMap->devHash);
        MOS_ASSERT(bFound);
        pRec = mosHash_GetRecordByKey(&pDevMap->devHash, key, MOS_HASH_FLAGS__DELETE_RECORD, nullptr);
        // hashRecord is the first member of PhyDevMap_Record, so this pointer is also the start of
        // the allocation.
        mos_MemFree(pRec);
    }
}

// Frees every path record with its lock. No reader may be running and no result may still point to
// a record, since both use the record's fast lock.
void phyDevMap_CleanPathHash(PhyDevMap *pDevMap)
{
    UINT64 key = 0;
    void *pData = nullptr;
    while (mosHash_GetRecNum(&pDevMap->devPathHash) != 0) {
        mosHash_EnumStart(&pDevMap->devPathHash);
        BOOL bFound = mosHash_EnumGetNextRecord2(&pDevMap->devPathHash, FALSE, &key, &pData);
        mosHash_EnumStop(&pDevMap->devPathHash);
        MOS_ASSERT(bFound);
        PhyDevPath_Record *pRecord = static_cast<PhyDevPath_Record *>(pData);
        // The key points into the record itself, so the record must leave the table before it is
        // freed.
        MOS_ASSERT(mosHash_DeleteRecordByKeyAndPtr(&pDevMap->devPathHash, key, &pRecord->hashRecord));
        mosFastlockBase_Destroy(&pRecord->fastLock);
        mos_MemFree(pRecord);
    }
}

} // namespace

void phyDevMap_Init(PhyDevMap *pDevMap, PMosAsyncIO pAsyncIO)
{
    memset(static_cast<void *>(pDevMap), 0, sizeof(*pDevMap));
    MOS_ASSERT(mosHash_Create(&pDevMap->devHash, PHY_DEV_MAP__BUCKETS, MOS_HASHING_METHOD__MODULO, 0, nullptr,
                              nullptr, 0));
    // Hashing by string lets a lookup succeed with a key at another address, such as the path copy
    // inside a result.
    MOS_ASSERT(mosHash_Create(&pDevMap->devPathHash, PHY_DEV_MAP__BUCKETS, MOS_HASHING_METHOD__STRING, 0, nullptr,
                              nullptr, 0));
    mosUmtRWLock_Init(&pDevMap->rwLock);
    pDevMap->pAsyncIO = pAsyncIO;
}

// Records are freed before their tables are deleted, because the cleaning walks the tables. The
// final memset leaves the map unusable until phyDevMap_Init runs again.
void phyDevMap_Destroy(PhyDevMap *pDevMap)
{
    phyDevMap_CleanDb(pDevMap);
    phyDevMap_CleanPathHash(pDevMap);
    mosHash_Delete(&pDevMap->devHash);
    mosHash_Delete(&pDevMap->devPathHash);
    mosUmtRWLock_Destroy(&pDevMap->rwLock);
    memset(static_cast<void *>(pDevMap), 0, sizeof(*pDevMap));
}

// Must run before the result is passed to phyDevMap_ReadDevIdEx: the zeroed memory supplies the
// NUL after the copied path, and a null pRecord marks a result that never joined a queue.
void PhyDevPathResult_Init(PhyDevPath_Result *pResult, MosUmt_Sem *pSemaphore, GenericFilter *pDeviceFilter,
                           BOOL bResultIsDynamicallyAllocated)
{
    memset(static_cast<void *>(pResult), 0, sizeof(*pResult));
    pResult->pSemaphore = pSemaphore;
    pResult->pDeviceFilter = pDeviceFilter;
    pResult->bAllocated = bResultIsDynamicallyAllocated;
    // A result that is never answered thus reads as a time-out without further work.
    pResult->rc = MOS_RC__TIMEOUT;
}

void PhyDevPathResult_Destroy(PhyDevPath_Result **ppResult)
{
    PhyDevPath_Result *pResult = *ppResult;
    if (pResult->pRecord != nullptr) {
        // A reader that has not answered yet must never answer a released result.
        MosFastlockGuard guard(&pResult->pRecord->fastLock);
        if (pResult->bWaiting) {
            waiters_Remove(pResult->pRecord, pResult);
        }
    }
    if (pResult->bAllocated) {
        mos_MemFree(pResult);
    }
    *ppResult = nullptr;
}

// On success pResult is queued and must stay valid until it is answered or withdrawn. On refusal
// it is not queued and its semaphore is not raised, so the caller must not wait for it.
Mos_RC phyDevMap_ReadDevIdEx(PhyDevMap *pDevMap, struct _Cont *pCont, PhyDevPath_Result *pResult,
                             const CHAR_A *devName)
{
    if (!pathFits(devName)) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Device path too long: %.63s...\n", devName);
        pResult->rc = MOS_RC__INVALID_DEVICE_PATH;
        return MOS_RC__INVALID_DEVICE_PATH;
    }
    strncpy(pResult->devPath, devName, PHY_DEV_MAP__PATH_LEN - 1);
    MosHash_Record *pRec = mosHash_GetRecordByKey(&pDevMap->devPathHash, (UINT64)pResult->devPath, 0, nullptr);
    // pCont is stored only when the record is created; later requests for the same path leave the
    // first one in place.
    PhyDevPath_Record *pRecord = pRec != nullptr ? reinterpret_cast<PhyDevPath_Record *>(pRec)
                                                 : PhyDevPath_Create(pDevMap, devName, pCont);
    mosFastlockBase_Acquire(&pRecord->fastLock);
    // Queuing and the status check share one hold of the lock, so a running reader is certain to
    // find this result before it finishes.
    waiters_Append(pRecord, pResult);
    pResult->pRecord = pRecord;
    if (pRecord->status == PHY_DEV_PATH_WORK_IN_PROGRESS) {
        mosFastlockBase_Release(&pRecord->fastLock);
        return MOS_RC__SUCCESS;
    }
    // An updated record is read afresh and its stored devId is not handed out, so sharing happens
    // only between overlapping requests. Setting the status before the release keeps a second
    // request from starting another reader.
    pRecord->status = PHY_DEV_PATH_WORK_IN_PROGRESS;
    mosFastlockBase_Release(&pRecord->fastLock);
    HMosUmt_UThread h = mosUmt_CreateUThreadEx(phyDevMap_ThreadedReadDevId, pRecord, nullptr, nullptr, FALSE,
                                               tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_PHY_DEV_PATH));
    // The record is already marked as in progress, so without a reader this request and all that
    // join it would go unanswered.
    MOS_ASSERT_DESC(h != nullptr, "no uthread for a device path read");
    return MOS_RC__SUCCESS;
}

// Returns a result even when the path is refused, so a caller can count one semaphore unit for
// each call. The result, semaphore and filter must outlive the wait.
PhyDevPath_Result *phyDevMap_ReadDevIdAsync(const CHAR_A *devName, PhyDevMap *pDevMap, struct _Cont *pCont,
                                            MosUmt_Sem *pSemaphore, GenericFilter *pDeviceFilter)
{
    PhyDevPath_Result *pResult = static_cast<PhyDevPath_Result *>(
        mos_MemCalloc(sizeof(PhyDevPath_Result), sizeof(PhyDevPath_Result), __func__, FALSE));
    MOS_ASSERT_DESC(pResult != nullptr, "no memory for a device path result");
    PhyDevPathResult_Init(pResult, pSemaphore, pDeviceFilter, TRUE);
    if (phyDevMap_ReadDevIdEx(pDevMap, pCont, pResult, devName) != MOS_RC__SUCCESS) {
        // Answered at once: the refusal.
        mosUmtSem_Inc(pSemaphore, 1);
    }
    return pResult;
}

Mos_RC phyDevMap_ReadDevId(const CHAR_A *devName, PhyDevMap *pDevMap, struct _Cont *pCont, UINT64 *pDevId,
                           UINT64 *pTgtId)
{
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    PhyDevPath_Result result;
    PhyDevPathResult_Init(&result, &sem, nullptr, FALSE);
    Mos_RC rc = phyDevMap_ReadDevIdEx(pDevMap, pCont, &result, devName);
    if (rc == MOS_RC__SUCCESS) {
        if (mosUmtSem_DecTimed(&sem, 1, readIdTimeoutMillis()) != MOS_RC__SUCCESS) {
            // The result and semaphore live on this stack, so the result has to be off the queue
            // before returning. Taking the lock also waits out a reader that is just answering.
            MosFastlockGuard guard(&result.pRecord->fastLock);
            // If the flag is already clear, the answer came between the time-out and the lock, and
            // the reader's rc is returned instead of MOS_RC__TIMEOUT.
            if (result.bWaiting) {
                waiters_Remove(result.pRecord, &result);
                result.rc = MOS_RC__TIMEOUT;
            }
        }
        rc = result.rc;
    }
    if (pDevId != nullptr) {
        *pDevId = rc == MOS_RC__SUCCESS ? result.devId : 0;
    }
    if (pTgtId != nullptr) {
        *pTgtId = rc == MOS_RC__SUCCESS ? result.tgtId : 0;
    }
    mosUmtSem_Destroy(&sem);
    return rc;
}

Mos_RC phyDevMap_ReloadSpecificUpdate(PhyDevMap *pDevMap, const CHAR_A *devName, UINT64 devId)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found device %s ,%lx\n", devName, devId);
    // Id 0 is kept out of the table because phyDevMap_GetNextDev returns 0 to mean the end.
    if (devId == 0) {
        return MOS_RC__INVALID_DEV_ID;
    }
    MosHash_Record *pRec = mosHash_GetRecordByKey(&pDevMap->devHash, devId, 0, nullptr);
    if (pRec != nullptr) {
        PhyDevMap_Record *pKnown = reinterpret_cast<PhyDevMap_Record *>(pRec);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Found second device %s with the same ID %lx\n", pKnown->devPath,
                  devId);
        // The first path stays and only the count grows: if two paths report id 5, the record
        // keeps the first path with numOfDevices 2.
        pKnown->numOfDevices++;
        return MOS_RC__SUCCESS;
    }
    PhyDevMap_Record *pNew = static_cast<PhyDevMap_Record *>(
        mos_MemCalloc(sizeof(PhyDevMap_Record), sizeof(PhyDevMap_Record), __func__, FALSE));
    MOS_ASSERT_DESC(pNew != nullptr, "no memory for a device map record");
    strncpy(pNew->devPath, devName, PHY_DEV_MAP__PATH_LEN - 1);
    pNew->numOfDevices = 1;
    // The data value is 0 because lookups cast the returned hash record itself, which works as
    // long as hashRecord stays the first member.
    mosHash_Add(&pDevMap->devHash, &pNew->hashRecord, devId, 0);
    return MOS_RC__SUCCESS;
}

// The waiting half of phyDevMap_ReloadSpecific: it can block up to the read threshold and leaves
// devHash untouched.
Mos_RC phyDevMap_ReloadSpecificPrepare(PhyDevMap *pDevMap, struct _Cont *pCont, const CHAR_A *devName,
                                       UINT64 *pDevId)
{
    Mos_RC rc = phyDevMap_ReadDevId(devName, pDevMap, pCont, pDevId, nullptr);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Failed to read DeviceId of %s. rc=%u\n", devName, rc);
    }
    return rc;
}

Mos_RC phyDevMap_ReloadSpecific(PhyDevMap *pDevMap, struct _Cont *pCont, const CHAR_A *devName)
{
    UINT64 devId = 0;
    Mos_RC rc = phyDevMap_ReloadSpecificPrepare(pDevMap, pCont, devName, &devId);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    return phyDevMap_ReloadSpecificUpdate(pDevMap, devName, devId);
}

// Waits by trying, yielding and now and then sleeping, instead of blocking on the semaphore. A
// time of 0 means a single try.
Mos_RC phyDevMap_SemDecTimed(MosUmt_Sem *pSemaphore, UINT32 val, UINT32 timeToWaitMillis)
{
    if (timeToWaitMillis == 0) {
        return mosUmtSem_TryDec(pSemaphore, val) == MOS_RC__SUCCESS ? MOS_RC__SUCCESS : MOS_RC__TIMEOUT;
    }
    // Integer division: the wait must be at least devReadIdSleepRetries, or the step is 0 and the
    // assert fires. A wait of 3000 with 100 retries gives a step of 30.
    const UINT64 step = timeToWaitMillis / tgtInitParam_G.devReadIdSleepRetries;
    MOS_ASSERT_DESC(step != 0, "polling step of 0");
    const UINT64 start = mosTicks_MonotonicMillis();
    for (UINT64 i = 1;; i++) {
        // Sleeps on every devReadIdLockRetries-th pass and just yields on the others; with 50, on
        // passes 50, 100 and so on. The parameter must not be 0. nanosleep stops the whole thread,
        // not just this uthread.
        if (i % tgtInitParam_G.devReadIdLockRetries == 0) {
            struct timespec ts = {(time_t)(step * 1000 / 1000000000ull), (long)(step * 1000 % 1000000000ull)};
            nanosleep(&ts, nullptr);
        }
        if (mosUmtSem_TryDec(pSemaphore, val) == MOS_RC__SUCCESS) {
            return MOS_RC__SUCCESS;
        }
        // Lets other uthreads run, among them the readers whose answers are awaited.
        mosUmt_Yield();
        if (mosTicks_MonotonicMillis() - start >= timeToWaitMillis) {
            return MOS_RC__TIMEOUT;
        }
    }
}

void phyDevMap_Reload(PhyDevMap *pDevMap, struct _Cont *pCont, BOOL bTimedWaitAvailable,
                      GenericFilter *pDeviceFilter)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "Start (dit)\n");
    Mos_EnumBlkDevContext ctx;
    if (mos_StartBlkDevEnum(&ctx) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Unable to iterate over blk devices list\n");
        return;
    }
    CHAR_A name[PHY_DEV_MAP__PATH_LEN];
    UINT32 n = 0;
    // A separate counting pass, because the filter needs its item count before the first reader
    // can answer and use it.
    while (mos_GetNextBlkDev(&ctx, name, sizeof(name)) == MOS_RC__SUCCESS) {
        n++;
    }
    mos_FinishBlkDevEnum(&ctx);
    if (pDeviceFilter != nullptr) {
        genericFilter_SetNumOfItemsInFilter(pDeviceFilter, n);
    }
    MosUmt_Sem sem;
    mosUmtSem_Init(&sem);
    if (mos_StartBlkDevEnum(&ctx) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Unable to iterate over blk devices list\n");
        mosUmtSem_Destroy(&sem);
        return;
    }
    mosUmtRWLock_AcquireWriteLock(&pDevMap->rwLock);
    // Both enumerations have been started by now, so a failure to start either one leaves the
    // previous ids in place.
    phyDevMap_CleanDb(pDevMap);
    PhyDevPath_Result *pFirst = nullptr;
    // Appending at the tail keeps the order of enumeration, which decides the path that is kept
    // when several carry the same id.
    PhyDevPath_Result **ppTail = &pFirst;
    UINT32 started = 0;
    // Devices may come or go between the two passes. Stopping at n keeps started from exceeding
    // the filter's item count, and the wait below uses started, so missing devices are not waited
    // for.
    while (started < n && mos_GetNextBlkDev(&ctx, name, sizeof(name)) == MOS_RC__SUCCESS) {
        PhyDevPath_Result *pResult = phyDevMap_ReadDevIdAsync(name, pDevMap, pCont, &sem, pDeviceFilter);
        *ppTail = pResult;
        ppTail = &pResult->pNextGathered;
        started++;
    }
    if (started != 0) {
        const Mos_RC waitRc = bTimedWaitAvailable ? mosUmtSem_DecTimed(&sem, started, readIdTimeoutMillis())
                                                  : phyDevMap_SemDecTimed(&sem, started, readIdTimeoutMillis());
        // A time-out does not end the scan: the answers that did arrive are still recorded below.
        if (waitRc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "sem wait timeout %lu (dit)\n",
                      tgtInitParam_G.devReadIdThresholdInMillis);
        }
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "sem dec done (dit)\n");
    for (PhyDevPath_Result *pResult = pFirst; pResult != nullptr;) {
        // Read before the release below frees pResult.
        PhyDevPath_Result *pNext = pResult->pNextGathered;
        BOOL bAnswered = TRUE;
        if (pResult->pRecord != nullptr) {
            MosFastlockGuard guard(&pResult->pRecord->fastLock);
            // A time-out or an early end through the filter can leave results unanswered. The flag
            // is read under the lock, so a set bAnswered means the reader has finished filling in
            // this result; an answer that lands later is ignored.
            bAnswered = !pResult->bWaiting;
        }
        if (bAnswered && pResult->rc == MOS_RC__SUCCESS) {
            (void)phyDevMap_ReloadSpecificUpdate(pDevMap, pResult->devPath, pResult->devId);
        }
        PhyDevPathResult_Destroy(&pResult);
        pResult = pNext;
    }
    // Safe to destroy only after the loop has withdrawn all results, since a late reader would
    // otherwise raise a semaphore on a dead stack frame.
    mosUmtSem_Destroy(&sem);
    mosUmtRWLock_ReleaseWriteLock(&pDevMap->rwLock);
    mos_FinishBlkDevEnum(&ctx);
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "End (dit)\n");
}

// pDevPath must have room for 64 bytes, as the whole array is copied. For an unknown id neither
// output is written.
BOOL phyDevMap_GetDevPath(PhyDevMap *pDevMap, UINT64 devId, CHAR_A *pDevPath, UINT32 *pNumOfDevices)
{
    mosUmtRWLock_AcquireReadLock(&pDevMap->rwLock);
    MosHash_Record *pRec = mosHash_GetRecordByKey(&pDevMap->devHash, devId, 0, nullptr);
    if (pRec != nullptr) {
        const PhyDevMap_Record *pRecord = reinterpret_cast<const PhyDevMap_Record *>(pRec);
        memcpy(pDevPath, pRecord->devPath, PHY_DEV_MAP__PATH_LEN);
        pDevPath[PHY_DEV_MAP__PATH_LEN - 1] = '\0';
        if (pNumOfDevices != nullptr) {
            *pNumOfDevices = pRecord->numOfDevices;
        }
    }
    mosUmtRWLock_ReleaseReadLock(&pDevMap->rwLock);
    // Only compares the pointer; the record may be gone once the lock is released, which is why
    // its fields were copied before.
    return pRec != nullptr;
}

// Returns with the read lock held. The caller must go on calling phyDevMap_GetNextDev until it
// returns 0, or the lock stays held and the next scan cannot start writing.
void phyDevMap_StartDevItr(PhyDevMap *pDevMap)
{
    mosUmtRWLock_AcquireReadLock(&pDevMap->rwLock);
    mosHash_EnumStart(&pDevMap->devHash);
}

UINT64 phyDevMap_GetNextDev(PhyDevMap *pDevMap)
{
    UINT64 key = 0;
    UINT64 data = 0;
    while (mosHash_EnumGetNextRecord(&pDevMap->devHash, FALSE, &key, &data)) {
        if (key != 0) {
            return key;
        }
    }
    // The enumeration is closed while the lock still protects the table. After a return of 0 the
    // lock is gone, so another call needs a new phyDevMap_StartDevItr first.
    mosHash_EnumStop(&pDevMap->devHash);
    mosUmtRWLock_ReleaseReadLock(&pDevMap->rwLock);
    return 0;
}
