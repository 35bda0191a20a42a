// The copy-job pool: queueing, the four limiters, abort-all and counters;
// the worker picks the job body from the queued protection element.
#include "raid/raid_sync.h"

#include <cstddef>
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "raid/raid.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_limiter.h"
#include "usr/mos_trace.h"

namespace {

// Runs comb copies as jobs on a pool of uthreads. Adding a job counts it under the pool lock and
// then queues the element's embedded node; a worker turns the node back into its element, calls
// the copy body and uncounts the job when the body returns. An abort-all raises the flag of its
// kind, sleeps until that kind's in-progress count is zero and lowers the flag again. Migrations
// and rebuilds have separate flags, counts, conditions and serializers but share the queue, the
// workers and the lock. raidSyncPool_Init has to come first, since it zeroes the whole structure.
BOOL raidSyncIsMigration(const RaidCombProt *pProt)
{
    return pProt->protType == RAID_PROT_TYPE__MIGRATE;
}

// The queue links elements through their embedded copyNode, so stepping back by the member's
// offset gives the element. This holds only for nodes that really are a RaidCombProt's copyNode;
// nothing else may be queued on the pool.
RaidCombProt *raidSyncProtOf(GenericListNode *pNode)
{
    return reinterpret_cast<RaidCombProt *>(reinterpret_cast<UINT8 *>(pNode) - offsetof(RaidCombProt, copyNode));
}

// The job's kind is done: the count drops and an abort-all waiting for the
// last job of the kind is woken.
void raidSyncJobEnded(RaidSyncPool *pRaidSync, BOOL bMigration)
{
    // Lowered before the locked count, so that a waiter who sees that count reach zero finds the
    // query counter already lowered for this job.
    __atomic_fetch_sub(bMigration ? &pRaidSync->raidSyncPoolQuery.numOfMigrations
                                  : &pRaidSync->raidSyncPoolQuery.numOfRebuilds,
                       1u, __ATOMIC_RELAXED);
    MosFastlockGuard guard(&pRaidSync->lock);
    UINT32 *pCount = bMigration ? &pRaidSync->numOfMigrationsInProg : &pRaidSync->numOfRebuildsInProg;
    // The count is unsigned: one decrement too many would wrap it to 4294967295, and an abort-all
    // would go on waiting for zero.
    MOS_ASSERT_DESC(*pCount != 0, "copy job ended that was never counted");
    (*pCount)--;
    const BOOL bAbortAll = bMigration ? pRaidSync->bAbortAllMigrations : pRaidSync->bAbortAllRebuilds;
    // Only an abort-all waits on these conditions, so without the flag there is no one to wake.
    // With two rebuilds left during an abort, the first takes the count from 2 to 1 silently and
    // the second, from 1 to 0, wakes the waiter.
    if (bAbortAll && *pCount == 0) {
        (void)mosUmtCond_Broadcast(bMigration ? &pRaidSync->migrationCond : &pRaidSync->rebuildCond);
    }
}

void raidSyncPool_StartJob(GenericListNode *pNode)
{
    RaidCombProt *pProt = raidSyncProtOf(pNode);
    RaidComb *pComb = pProt->pComb;
    MOS_ASSERT_DESC(pComb != nullptr, "copy job without a comb");
    Cont *pCont = pComb->pCont;
    RaidSyncPool *pRaidSync = &pCont->rud.syncPool;
    // Taken before the copy body runs, and pProt is not read after it, so the count lowered at the
    // end is the one raised for this kind at queueing.
    const BOOL bMigration = raidSyncIsMigration(pProt);
    // Lives on the worker's stack, so it must be unregistered before this function returns. pComb
    // is set before registration because raidSync_Query asserts it.
    RaidSyncThread job = {};
    job.pComb = pComb;
    TGT_PROBO__REG_OBJ(raidObjType, &job.proboObj);
    switch (pProt->protType) {
    case RAID_PROT_TYPE__SECONDARY:
        raidRebuild_Start(pCont, pComb);
        break;
    case RAID_PROT_TYPE__MAINTENANCE:
        // A maintenance element serves two copies, and only the reason tells them apart; every
        // reason other than reverse rebuild runs the maintenance rebuild.
        if (pProt->copyReason == COPY_TYPE__REVERSE_REBUILD) {
            raidReverseRebuild_Start(pCont, pComb);
        } else {
            raidMaintRebuild_Start(pCont, pComb);
        }
        break;
    case RAID_PROT_TYPE__MIGRATE:
        raidMigrate_Start(pCont, pProt);
        break;
    default:
        MOS_ASSERT_DESC(FALSE, "copy job of an unknown kind");
    }
    TGT_PROBO__UNREG_OBJ(raidObjType, &job.proboObj);
    // Comes last, so an abort-all that returns knows the copy body is over and the job's debug
    // object is gone.
    raidSyncJobEnded(pRaidSync, bMigration);
}

void raidSyncAddJob(RaidSyncPool *pRaidSync, RaidCombProt *pProt, BOOL bMigration)
{
    {
        // The flag check and the increment share one hold of the lock: either an abort-all finds
        // this job counted and waits for it, or the assertion here sees the flag.
        MosFastlockGuard guard(&pRaidSync->lock);
        if (bMigration) {
            MOS_ASSERT_DESC(!pRaidSync->bAbortAllMigrations, "migration queued during an abort of all migrations");
            MOS_ASSERT_DESC(pProt->protType == RAID_PROT_TYPE__MIGRATE, "migration job of another element");
            pRaidSync->numOfMigrationsInProg++;
        } else {
            MOS_ASSERT_DESC(!pRaidSync->bAbortAllRebuilds, "rebuild queued during an abort of all rebuilds");
            MOS_ASSERT_DESC(pProt->protType == RAID_PROT_TYPE__SECONDARY ||
                                pProt->protType == RAID_PROT_TYPE__MAINTENANCE,
                            "rebuild job of another element");
            pRaidSync->numOfRebuildsInProg++;
        }
    }
    __atomic_fetch_add(bMigration ? &pRaidSync->raidSyncPoolQuery.numOfMigrations
                                  : &pRaidSync->raidSyncPoolQuery.numOfRebuilds,
                       1u, __ATOMIC_RELAXED);
    // From here a worker may run and end the job at once, so both counts must already include it;
    // otherwise raidSyncJobEnded could find a zero count and assert.
    mosUmtPool_AddWorkRequest(&pRaidSync->rebuildThreadPool, &pProt->copyNode);
}

// Jobs are counted from queueing on, so the wait covers queued ones as well as running ones. A job
// must not call this for its own kind, as it would wait for its own count to drop.
void raidSyncAbortAll(RaidSyncPool *pRaidSync, BOOL bMigration)
{
    const CHAR_A *pKind = bMigration ? "migrations" : "rebuilds";
    MosUmt_RWLock *pSerializer =
        bMigration ? &pRaidSync->abortMigrationSerializer : &pRaidSync->abortRebuildSerializer;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Abort all %s (dit)", pKind);
    // Held across the whole wait, during which the pool lock is given up. Without it, the first of
    // two overlapping aborts would clear the flag while the second still relied on it.
    mosUmtRWLock_AcquireWriteLock(pSerializer);
    {
        MosFastlockGuard guard(&pRaidSync->lock);
        BOOL *pbFlag = bMigration ? &pRaidSync->bAbortAllMigrations : &pRaidSync->bAbortAllRebuilds;
        const UINT32 *pCount = bMigration ? &pRaidSync->numOfMigrationsInProg : &pRaidSync->numOfRebuildsInProg;
        *pbFlag = TRUE;
        // Tested again after each wake-up. With no job in progress the flag goes up and down
        // within one hold of the lock.
        while (*pCount != 0) {
            (void)mosUmtCond_Wait(bMigration ? &pRaidSync->migrationCond : &pRaidSync->rebuildCond,
                                  &pRaidSync->lock);
        }
        *pbFlag = FALSE;
    }
    mosUmtRWLock_ReleaseWriteLock(pSerializer);
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Abort all %s - Done (dit)", pKind);
}

} // namespace

void raidSyncPool_Init(RaidSyncPool *pRaidSync, UINT32 numWorkers)
{
    // Also clears the counts, abort flags and bInit, so this must not be called on a live pool.
    memset(pRaidSync, 0, sizeof(*pRaidSync));
    mosUmtCond_Init(&pRaidSync->migrationCond);
    mosUmtCond_Init(&pRaidSync->rebuildCond);
    mosUmtRWLock_Init(&pRaidSync->abortRebuildSerializer);
    mosUmtRWLock_Init(&pRaidSync->abortMigrationSerializer);
    mosFastlock_Create(&pRaidSync->lock, RAID_SYNC__LOCK_ID);
    for (MosLimiter *pLimiter : {&pRaidSync->copyLimiterSrc, &pRaidSync->copyLimiterRebuildSrc,
                                 &pRaidSync->copyLimiterRebalanceSrc, &pRaidSync->ioLimiter}) {
        mosLimiter_Init(pLimiter, 0, RAID_SYNC__SLOT_MUL);
    }
    // Workers start only once the lock, conditions and limiters that jobs use are ready.
    mosUmtPool_Init(&pRaidSync->rebuildThreadPool, numWorkers, raidSyncPool_StartJob, TRUE,
                    tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_RAID_SYNC_POOL));
    pRaidSync->bInit = TRUE;
    TGT_PROBO__REG_OBJ(raidPoolObjType, &pRaidSync->proboObj);
}

void raidSyncPool_Destroy(RaidSyncPool *pRaidSync)
{
    if (!pRaidSync->bInit) {
        return;
    }
    // Goes first, so that debug queries no longer find the pool while its parts are taken down.
    TGT_PROBO__UNREG_OBJ(raidPoolObjType, &pRaidSync->proboObj);
    MOS_ASSERT_DESC(mosUmtPool_Destroy(&pRaidSync->rebuildThreadPool) == MOS_RC__SUCCESS,
                    "copy-job pool destroyed with jobs");
    // The limiters, locks and conditions outlive the worker pool, because jobs use them until they
    // end.
    for (MosLimiter *pLimiter : {&pRaidSync->copyLimiterSrc, &pRaidSync->copyLimiterRebuildSrc,
                                 &pRaidSync->copyLimiterRebalanceSrc, &pRaidSync->ioLimiter}) {
        mosLimiter_Destroy(pLimiter);
    }
    mosUmtRWLock_Destroy(&pRaidSync->abortRebuildSerializer);
    mosUmtRWLock_Destroy(&pRaidSync->abortMigrationSerializer);
    mosFastlock_Destroy(&pRaidSync->lock);
    mosUmtCond_Destroy(&pRaidSync->migrationCond);
    mosUmtCond_Destroy(&pRaidSync->rebuildCond);
    pRaidSync->bInit = FALSE;
}

UINT64 raidSyncPool_TotalCopyLimit(UINT64 rebuildLimitMaxInSec, UINT64 rebalanceLimitMaxInSec)
{
    // Zero has to be caught before the comparison: the larger of 0 and 1000 is 1000, which would
    // cap the unlimited kind. With 4000 and 1000 the total is 4000, not 5000, so both kinds
    // running together share the larger budget.
    if (rebuildLimitMaxInSec == 0 || rebalanceLimitMaxInSec == 0) {
        return 0;
    }
    return rebuildLimitMaxInSec > rebalanceLimitMaxInSec ? rebuildLimitMaxInSec : rebalanceLimitMaxInSec;
}

void raidSyncPool_UpdateLimits(RaidSyncPool *pRaidSync, UINT64 rebuildLimitMaxInSec, UINT64 rebalanceLimitMaxInSec,
                               UINT64 ioLimitMaxInSec, UINT32 slotMulMax)
{
    mosLimiter_UpdateLimits(&pRaidSync->copyLimiterSrc,
                            raidSyncPool_TotalCopyLimit(rebuildLimitMaxInSec, rebalanceLimitMaxInSec), slotMulMax);
    mosLimiter_UpdateLimits(&pRaidSync->copyLimiterRebuildSrc, rebuildLimitMaxInSec, slotMulMax);
    mosLimiter_UpdateLimits(&pRaidSync->copyLimiterRebalanceSrc, rebalanceLimitMaxInSec, slotMulMax);
    mosLimiter_UpdateLimits(&pRaidSync->ioLimiter, ioLimitMaxInSec, slotMulMax);
}

void raidSyncPool_AddRebuildJob(RaidSyncPool *pRaidSync, RaidCombProt *pRebuild)
{
    raidSyncAddJob(pRaidSync, pRebuild, FALSE);
}

void raidSyncPool_AddMigrateJob(RaidSyncPool *pRaidSync, RaidCombProt *pMigrate)
{
    raidSyncAddJob(pRaidSync, pMigrate, TRUE);
}

void raidSyncPool_HigherJobPriority(RaidSyncPool *pRaidSync, RaidCombProt *pProt)
{
    mosUmtPool_HigherThePriority(&pRaidSync->rebuildThreadPool, &pProt->copyNode);
}

void raidSyncPool_AbortAllRebuilds(RaidSyncPool *pRaidSync)
{
    raidSyncAbortAll(pRaidSync, FALSE);
}

void raidSyncPool_AbortAllMigrations(RaidSyncPool *pRaidSync)
{
    raidSyncAbortAll(pRaidSync, TRUE);
}

// The kind's own limiter is charged first, so a copy held back by it has not yet used up any of
// the budget shared with the other kind.
void raidSyncPool_AddToCopyLimiter(RaidSyncPool *pRaidSync, UINT32 lbsReq, UINT32 copyReason)
{
    mosUmtLimiter_Add(copyReason == COPY_TYPE__MIGRATION ? &pRaidSync->copyLimiterRebalanceSrc
                                                         : &pRaidSync->copyLimiterRebuildSrc,
                      lbsReq);
    mosUmtLimiter_Add(&pRaidSync->copyLimiterSrc, lbsReq);
}

void raidSyncPool_AddToIoLimiter(RaidSyncPool *pRaidSync, UINT32 lbsReq)
{
    mosUmtLimiter_Add(&pRaidSync->ioLimiter, lbsReq);
}

void raidSyncPool_CountRebuildIo(RaidSyncPool *pRaidSync, UINT32 sizeInLbs)
{
    RaidSyncPoolQuery *pQ = &pRaidSync->raidSyncPoolQuery;
    __atomic_fetch_add(&pQ->numOfRebuildIOs, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&pQ->sizeOfRebuildIOs, sizeInLbs, __ATOMIC_RELAXED);
    // Integer division: 0 to 255 LBs fall in bucket 0 and 256 in bucket 1. The last bucket takes
    // everything from 2048 up; 4096 gives 16 and is clamped to 8.
    UINT32 bucket = sizeInLbs / RAID_SYNC__IO_SIZE_BUCKET_LBS;
    if (bucket >= RAID_SYNC__IO_SIZE_BUCKETS) {
        bucket = RAID_SYNC__IO_SIZE_BUCKETS - 1;
    }
    __atomic_fetch_add(&pQ->rebuildsPerIOsSize[bucket], 1u, __ATOMIC_RELAXED);
}

// Each counter is loaded atomically but on its own, so an I/O counted meanwhile may show in one
// field and not yet in another.
void raidSyncPool_Query(RaidSyncPool *pRaidSync, RaidSyncPoolQuery *pQuery)
{
    RaidSyncPoolQuery *pQ = &pRaidSync->raidSyncPoolQuery;
    pQuery->numOfMigrations = __atomic_load_n(&pQ->numOfMigrations, __ATOMIC_RELAXED);
    pQuery->numOfRebuilds = __atomic_load_n(&pQ->numOfRebuilds, __ATOMIC_RELAXED);
    pQuery->numOfRebuildIOs = __atomic_load_n(&pQ->numOfRebuildIOs, __ATOMIC_RELAXED);
    pQuery->sizeOfRebuildIOs = __atomic_load_n(&pQ->sizeOfRebuildIOs, __ATOMIC_RELAXED);
    for (UINT32 i = 0; i < RAID_SYNC__IO_SIZE_BUCKETS; i++) {
        pQuery->rebuildsPerIOsSize[i] = __atomic_load_n(&pQ->rebuildsPerIOsSize[i], __ATOMIC_RELAXED);
    }
}

void raidSyncPool_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    raidSyncPool_Query(MOS_START_OF_STRUCT(pObj, RaidSyncPool, proboObj), static_cast<RaidSyncPoolQuery *>(pData));
}

void raidSync_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The job sits on a worker's stack, so pObj is valid only between the register and unregister
    // calls in raidSyncPool_StartJob.
    RaidSyncThread *pJob = MOS_START_OF_STRUCT(pObj, RaidSyncThread, proboObj);
    MOS_ASSERT_DESC(pJob->pComb != nullptr, "copy job without a comb");
    raidComb_Query(pJob->pComb, static_cast<RaidQuery *>(pData));
}
