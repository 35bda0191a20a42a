// The runtime a device-layer probe stands on, brought up as the server brings
// it up (the key table is loaded and adjusted by the probe first), and one
// uthread that runs the probe's work.
#pragma once

#include "mos_bwc.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"
#include "usr/mos_blocking.h"
#include "usr/mos_io.h"

// Brings the layers up, runs pBody(pAio) in a uthread of a two-thread
// scheduler named pName and waits for it. FALSE when a layer does not come up.
inline BOOL phyProbe_RunInUthread(const char *pName, void (*pBody)(void *))
{
    if (mosTicks_Init(nullptr) != MOS_RC__SUCCESS || mosObjLayer_Create(nullptr) != MOS_RC__SUCCESS ||
        mosOsThrdLayer_Create(nullptr) != MOS_RC__SUCCESS || mosTimer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosMemPoolLayer_Init(nullptr) != MOS_RC__SUCCESS || mosDynamicMemPoolLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosBlockingLayer_Init(nullptr) != MOS_RC__SUCCESS || mosBWCLayer_Init(nullptr) != MOS_RC__SUCCESS ||
        mosIOLayer_Init(nullptr) != MOS_RC__SUCCESS || mosAsyncIOLayer_Create(nullptr) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    mosUmtMgr_Init(tgt_UmtClassInit);
    static MosUmt_SchedThrd sched;
    if (mosUmtSchedThrd_Create(&sched, pName, 2, 2, 2) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    mosUmtMgr_SetDefaults(&sched.base, nullptr);
    static MosObj_Type stmpType;
    mosObjType_RegObjType(&stmpType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &stmpType);
    static MosAsyncIO aio;
    if (mosAsyncIO_Create(&aio, 256, 1, TRUE) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(pBody, &aio, &sched.base, nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    if (hUmt == nullptr) {
        return FALSE;
    }
    mosUmt_JoinSync(hUmt);
    return TRUE;
}
