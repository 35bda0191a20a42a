// The watchdogs: four loops that run the server's periodic passes from the
// end of start-up to the end of the process.
//
// - frequent (a uthread, every second): once a minute the flush of every
//   dirty-region log, bracketed for the quiet-and-flushed query, after the
//   combs' tooth validation;
// - rare (a uthread, every 10 s): the combs' first access and state reports
//   once a minute, the cleaning after volume-tree deletions and the reset
//   of partners' logs every time, the read cache's state once a minute;
// - device (a uthread, every 10 s): header validation, and once a minute the
//   trimming of the copy buffer pools;
// - device thread ("device thread wd", a bound uthread on an OS thread of its
//   own, every second after 5 s): the forced slow-I/O check, which must keep
//   watching the devices while every scheduler thread is stuck, so it waits
//   on an OS condition variable and never on the scheduler.
//
// Every uthread loop first sleeps one minute. A loop skips its work while
// its enable key is FALSE or the abort flag (tgt_wd__abort_all_wd) is set;
// the loops never end. The frequent and rare loops hold the root object's
// combLoopSemaphore while they work, so the two never work at once.
#pragma once

#include "mos_types.h"

struct _Cont;

// Period counts of the loops, in their own periods.
#define CONT_WD__FREQ_PASSES_PER_FLUSH 60u // frequent loop: 1 s periods
#define CONT_WD__RARE_PASSES_PER_MINUTE 6u // rare loop: 10 s periods
#define CONT_WD__DEV_PASSES_PER_MINUTE 6u  // device loop: 10 s periods
#define CONT_WD__DEV_THREAD_FIRST_WAIT_MILLI 5000u
#define CONT_WD__DEV_THREAD_WAIT_MILLI 1000u
// Copy pools: tuned from this many devices on, one minimum block per ten
// devices; a pool idle for this many checks after use gives its spare
// memory back.
#define CONT_WD__COPY_POOL_DEV_THRESHOLD 9u
#define CONT_WD__COPY_POOL_DEVS_PER_BLOCK 10u
#define CONT_WD__COPY_POOL_IDLE_CHECKS 3u
#define CONT_WD__COPY_POOL_RELEASE_BLOCKS 0xFFFFFFFFu

// One copy pool's use as the device loop tracks it.
typedef struct _ContWdPoolUse {
    BOOL bWasUsed;
    UINT32 idleChecks;
} ContWdPoolUse;

// Starts the three watchdog uthreads and the device thread; a failure to
// start any of them ends the process.
void contWd_Init(struct _Cont *pCont);
// Makes every loop idle for good (the loops keep running).
void contWd_StopAllWd(struct _Cont *pCont);
// TRUE while the loops may work (the abort flag is not set).
BOOL contWd_IsActive(void);

// One check of a copy pool with usage units in use: TRUE when the pool
// should give its spare memory back now.
BOOL contWd_PoolCheck(ContWdPoolUse *pUse, UINT32 usage);
