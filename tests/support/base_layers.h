// The runtime layers below the uthread manager, started and stopped in one
// order for every test program, probe and benchmark that stands on them.
// Header-only and free of the test framework: the probes and benchmarks link
// the runtime libraries alone.
#pragma once

#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_timer.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

// Starts ticks, the object registry, OS threads, the timer queues, the fixed
// and dynamic memory pools and the blocking pool. With bTimersPolled the
// queues get no threads of their own: a messaging instance's poll thread
// fires them, as in the data server. The first failure, or MOS_RC__SUCCESS.
inline Mos_RC kavTest_BaseLayersStart(BOOL bTimersPolled)
{
    Mos_RC rc = mosTicks_Init(nullptr);
    if (rc == MOS_RC__SUCCESS) {
        rc = mosObjLayer_Create(nullptr);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosOsThrdLayer_Create(nullptr);
    }
    if (rc == MOS_RC__SUCCESS) {
        MosTimer_InitParam timerParams = {};
        timerParams.bDontUseThrds = bTimersPolled;
        rc = mosTimer_Init(&timerParams);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosMemPoolLayer_Init(nullptr);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosDynamicMemPoolLayer_Init(nullptr);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosBlockingLayer_Init(nullptr);
    }
    return rc;
}

// Stops what kavTest_BaseLayersStart started, in reverse.
inline void kavTest_BaseLayersStop(void)
{
    mosBlockingLayer_Destroy();
    mosDynamicMemPoolLayer_Destroy();
    mosMemPoolLayer_Destroy();
    mosTimer_Delete();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
    mosTicks_Destroy();
}
