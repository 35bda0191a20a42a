// The runtime layers a benchmark that runs uthreads stands on.
#pragma once

#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

// Ticks, debug objects, OS threads, memory pools, the blocking pool and the
// uthread manager (classInit: its class-init callback, or NULL).
inline void benchLayers_Start(PMosUmt_ClassInitFunc classInit)
{
    mosTicks_Init(nullptr);
    mosObjLayer_Create(nullptr);
    mosOsThrdLayer_Create(nullptr);
    mosMemPoolLayer_Init(nullptr);
    mosBlockingLayer_Init(nullptr);
    mosUmtMgr_Init(classInit);
}
