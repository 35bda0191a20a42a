// The device path map: which block device of the host carries which device
// id, learnt by reading the device header of every path in parallel
// uthreads under a time-out. Each path has one record for the life of the
// map; concurrent requests for one path share its one reader, which answers
// every waiting request when it ends. A full scan rebuilds the id map from
// nothing under the map's lock held for writing.
#pragma once

#include "mos_hash.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_async_io.h"
#include "utils/generic_filter.h"

struct _Cont;

#define PHY_DEV_MAP__PATH_LEN 64u
#define PHY_DEV_MAP__BUCKETS 64u

typedef enum _PhyDevPath_Status : UINT32 {
    PHY_DEV_PATH_INVALID = 0,          // never read
    PHY_DEV_PATH_WORK_IN_PROGRESS = 1, // a reader runs
    PHY_DEV_PATH_UPDATED = 2,          // the last read finished
} PhyDevPath_Status;

typedef struct _PhyDevPath_Result PhyDevPath_Result;
typedef struct _PhyDevMap PhyDevMap;

typedef struct _PhyDevPath_Record {
    MosHash_Record hashRecord;
    CHAR_A devPath[PHY_DEV_MAP__PATH_LEN];
    MosFastlock_Base fastLock;      // waiters, status and the answer
    PhyDevPath_Result *pFirstWaiter;
    PhyDevPath_Result *pLastWaiter;
    UINT64 startTick;
    UINT64 totalTime;               // milliseconds of the last read
    struct _Cont *pCont;
    PhyDevMap *pDevMap;
    PhyDevPath_Status status;
    UINT64 devId;
    UINT64 tgtId;
    Mos_RC rc;
} PhyDevPath_Record;

struct _PhyDevPath_Result {
    CHAR_A devPath[PHY_DEV_MAP__PATH_LEN];
    PhyDevPath_Record *pRecord;     // the record waited on; NULL when answered at once
    MosUmt_Sem *pSemaphore;
    GenericFilter *pDeviceFilter;
    PhyDevPath_Result *pNextWaiter; // links in the record's waiters
    PhyDevPath_Result *pPrevWaiter;
    BOOL bWaiting;                  // on the record's waiters
    PhyDevPath_Result *pNextGathered; // link in a scan's results
    UINT64 devId;
    UINT64 tgtId;
    Mos_RC rc;
    BOOL bAllocated;
};

typedef struct _PhyDevMap_Record {
    MosHash_Record hashRecord;
    CHAR_A devPath[PHY_DEV_MAP__PATH_LEN];
    UINT32 numOfDevices; // paths that carried the id in the scan; the first path is kept
} PhyDevMap_Record;

struct _PhyDevMap {
    MosHash devHash;       // device id to PhyDevMap_Record
    MosHash devPathHash;   // path to PhyDevPath_Record
    MosUmt_RWLock rwLock;  // readers look up; a full scan writes
    PMosAsyncIO pAsyncIO;  // where paths are opened
    BOOL bIterating;
};

// pAsyncIO: the context headers are read on.
void phyDevMap_Init(PhyDevMap *pDevMap, PMosAsyncIO pAsyncIO);
void phyDevMap_Destroy(PhyDevMap *pDevMap);
// The full scan of the block devices (KAV_PARTITION_FILE or the kernel's
// list). bTimedWaitAvailable FALSE: the polling wait of start-up.
void phyDevMap_Reload(PhyDevMap *pDevMap, struct _Cont *pCont, BOOL bTimedWaitAvailable,
                      GenericFilter *pDeviceFilter);
// Reads one path and records its id. A path of 64 characters or more is
// refused with MOS_RC__INVALID_DEVICE_PATH (never cut to another path).
Mos_RC phyDevMap_ReloadSpecific(PhyDevMap *pDevMap, struct _Cont *pCont, const CHAR_A *devName);
Mos_RC phyDevMap_ReloadSpecificPrepare(PhyDevMap *pDevMap, struct _Cont *pCont, const CHAR_A *devName,
                                       UINT64 *pDevId);
Mos_RC phyDevMap_ReloadSpecificUpdate(PhyDevMap *pDevMap, const CHAR_A *devName, UINT64 devId);
// Synchronous read of one path within tgt_dev__read_id_threashold:
// MOS_RC__TIMEOUT when no answer came in time (the reader goes on).
Mos_RC phyDevMap_ReadDevId(const CHAR_A *devName, PhyDevMap *pDevMap, struct _Cont *pCont, UINT64 *pDevId,
                           UINT64 *pTgtId);
// Starts or joins a read; pSemaphore gets 1 when it is answered (and the
// filter's item count more when the filter is satisfied). The caller
// releases the result with PhyDevPathResult_Destroy.
PhyDevPath_Result *phyDevMap_ReadDevIdAsync(const CHAR_A *devName, PhyDevMap *pDevMap, struct _Cont *pCont,
                                            MosUmt_Sem *pSemaphore, GenericFilter *pDeviceFilter);
// Joins or starts the read of a path for pResult.
Mos_RC phyDevMap_ReadDevIdEx(PhyDevMap *pDevMap, struct _Cont *pCont, PhyDevPath_Result *pResult,
                             const CHAR_A *devName);
void PhyDevPathResult_Init(PhyDevPath_Result *pResult, MosUmt_Sem *pSemaphore, GenericFilter *pDeviceFilter,
                           BOOL bResultIsDynamicallyAllocated);
// Leaves the record's waiters when not answered yet; frees an allocated result.
void PhyDevPathResult_Destroy(PhyDevPath_Result **ppResult);
// The path that carries devId (64 characters, the last one NUL) and how many
// paths carried it; FALSE for an unknown id.
BOOL phyDevMap_GetDevPath(PhyDevMap *pDevMap, UINT64 devId, CHAR_A *pDevPath, UINT32 *pNumOfDevices);
// Iteration over the known ids: the start takes the read lock, the next
// call returns 0 at the end and releases it.
void phyDevMap_StartDevItr(PhyDevMap *pDevMap);
UINT64 phyDevMap_GetNextDev(PhyDevMap *pDevMap);
// The polling wait of start-up: MOS_RC__SUCCESS or MOS_RC__TIMEOUT.
Mos_RC phyDevMap_SemDecTimed(MosUmt_Sem *pSemaphore, UINT32 val, UINT32 timeToWaitMillis);
