// The copy-job pool: every background copy of a comb (rebuild of the
// partner copy, maintenance rebuild, reverse rebuild, migration) is a job
// of one pool of uthreads, one per server (ContRud.syncPool). Jobs are
// served first in, first out, except that an aborted job still queued is
// moved to the front so that it starts, sees its abort and ends at once.
//
// Copies are bounded by four rate limiters in LB per second (100-ms slots,
// a burst of three slots, 0 = unlimited): the rebuild limiter, the
// rebalance limiter (migrations), the total copy limiter over both, and the
// general I/O limiter that client I/O and the background scan share.
//
// Locks: `lock` guards the abort flags and the in-progress counts; the
// query counters are atomic; the copy loops read the abort flags without
// the lock. An abort-all holds its kind's serializer for writing while it
// waits, so two of one kind never overlap.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_limiter.h"
#include "mos_obj.h"
#include "mos_types.h"
#include "umt/mos_umt_cond.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_uthread_pool.h"
#include "usr/linux/mos_fastlock.h"

struct _RaidCombProt;
struct _RaidComb;

// Burst of every limiter of the pool: three slots' worth.
#define RAID_SYNC__SLOT_MUL 3u
#define RAID_SYNC__LOCK_ID 0
// Forward-rebuild copy I/Os counted by size: one entry per 256 LB.
#define RAID_SYNC__IO_SIZE_BUCKETS 9u
#define RAID_SYNC__IO_SIZE_BUCKET_LBS 256u

typedef struct _RaidSyncPoolQuery {
    UINT32 numOfMigrations;  // queued or running migration jobs
    UINT32 numOfRebuilds;    // queued or running rebuild-kind jobs
    UINT32 numOfRebuildIOs;  // copy I/Os of forward rebuilds
    UINT32 sizeOfRebuildIOs; // their LBs
    UINT32 rebuildsPerIOsSize[RAID_SYNC__IO_SIZE_BUCKETS];
} MOS_PACKED RaidSyncPoolQuery;
static_assert(sizeof(RaidSyncPoolQuery) == 52);
static_assert(offsetof(RaidSyncPoolQuery, rebuildsPerIOsSize) == 16);

typedef struct _RaidSyncPool {
    MosUMT_UThreadPool rebuildThreadPool; // queue of RaidCombProt.copyNode
    MosUmt_Cond migrationCond;            // the last migration ended during an abort-all
    MosUmt_Cond rebuildCond;              // the last rebuild-kind job ended during an abort-all
    MosFastlock_Base lock;
    MosLimiter copyLimiterSrc;
    MosLimiter copyLimiterRebuildSrc;
    MosLimiter copyLimiterRebalanceSrc;
    MosLimiter ioLimiter;
    RaidSyncPoolQuery raidSyncPoolQuery;
    MosUmt_RWLock abortRebuildSerializer;
    MosUmt_RWLock abortMigrationSerializer;
    BOOL bAbortAllMigrations;
    BOOL bAbortAllRebuilds;
    UINT32 numOfRebuildsInProg;
    UINT32 numOfMigrationsInProg;
    BOOL bInit;
    MosObj proboObj; // debug query (raidSyncPool_Query), from init to destroy
} RaidSyncPool;

// One running copy job, in the debug query for the job's duration.
typedef struct _RaidSyncThread {
    struct _RaidComb *pComb; // the comb being copied
    MosObj proboObj;         // debug query (raidSync_Query): a RaidQuery of the comb
} RaidSyncThread;

// The pool with numWorkers uthreads (the performance parameter
// threadCopyIo), started at once; every limiter unlimited.
void raidSyncPool_Init(RaidSyncPool *pRaidSync, UINT32 numWorkers);
// From a uthread, with no job queued or running.
void raidSyncPool_Destroy(RaidSyncPool *pRaidSync);
// LB per second, 0 = unlimited. The total copy limit is the larger of the
// rebuild and rebalance limits only when both are set: one unlimited kind
// leaves the total unlimited.
void raidSyncPool_UpdateLimits(RaidSyncPool *pRaidSync, UINT64 rebuildLimitMaxInSec, UINT64 rebalanceLimitMaxInSec,
                               UINT64 ioLimitMaxInSec, UINT32 slotMulMax);
// The total copy limit the pool derives from the two kinds' limits.
UINT64 raidSyncPool_TotalCopyLimit(UINT64 rebuildLimitMaxInSec, UINT64 rebalanceLimitMaxInSec);
// Queues a SECONDARY or MAINTENANCE element (rebuild kinds), resp. a MIGRATE
// element. Adding during an abort-all of the kind is a broken invariant.
void raidSyncPool_AddRebuildJob(RaidSyncPool *pRaidSync, struct _RaidCombProt *pRebuild);
void raidSyncPool_AddMigrateJob(RaidSyncPool *pRaidSync, struct _RaidCombProt *pMigrate);
// A still queued element goes to the front; a running job is not affected.
void raidSyncPool_HigherJobPriority(RaidSyncPool *pRaidSync, struct _RaidCombProt *pProt);
// Marks every job of the kind aborted and returns once none is queued or
// running.
void raidSyncPool_AbortAllRebuilds(RaidSyncPool *pRaidSync);
void raidSyncPool_AbortAllMigrations(RaidSyncPool *pRaidSync);
// Charges the rebalance limiter (MIGRATION) or the rebuild limiter (any
// other reason), then the total copy limiter; each may put the uthread to
// sleep.
void raidSyncPool_AddToCopyLimiter(RaidSyncPool *pRaidSync, UINT32 lbsReq, UINT32 copyReason);
void raidSyncPool_AddToIoLimiter(RaidSyncPool *pRaidSync, UINT32 lbsReq);
// One forward-rebuild copy I/O of sizeInLbs in the counters.
void raidSyncPool_CountRebuildIo(RaidSyncPool *pRaidSync, UINT32 sizeInLbs);
void raidSyncPool_Query(RaidSyncPool *pRaidSync, RaidSyncPoolQuery *pQuery);
// The pool's debug-query callback (pObj: its proboObj; pData: a
// RaidSyncPoolQuery).
void raidSyncPool_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// A running job's debug-query callback (pObj: its RaidSyncThread's proboObj;
// pData: a RaidQuery of the job's comb).
void raidSync_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
