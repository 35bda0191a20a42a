#include "tgt/tgt.h"

#include "cont/cont.h"
#include "cont/cont_wd.h"
#include "mos_assert.h"
#include "net/net.h"
#include "net/net_path_mgr.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"

#define TGT__CPU_MASK_BITS 128

MosUmt_SchedThrd tgtSched_g;
MosUmt_PoolAllocator tgtAllocator_g;
MosUmt_Sem shutDownSem_g;
MosFastlock_Base waitForShutDownToEndLock_g;
MosOsw_CondVar waitForShutDownToEndCondVar_g;

#define TGT__LOCK_ID 0

// The scheduler pool on the CPUs of the configured 128-bit mask; a pool that
// cannot be bound runs unbound.
static void tgt_CreateSched(void)
{
    const TgtConfParam &p = tgtInitParam_G;
    mosUmtSchedThrd_SetDefaultSchedGuardValues(p.schedThrdStuckThreshMilli, p.schedGuardPanicRatio);
    const Mos_RC rc =
        mosUmtSchedThrd_CreateEx(&tgtSched_g, TGT__SCHED_NAME, TGT__SCHED_MAX_OS_THREADS, tgtPerfInitParam_G.umtOsThrds,
                                 (UINT32)p.umtPerThrdQuota, FALSE, p.bUmtSchedPoll);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "scheduler pool not created");
    const UINT64 mask[2] = {p.umtCpuMask0, p.umtCpuMask1};
    if (mosUmtSchedThrd_BindToCpus(&tgtSched_g, mask, TGT__CPU_MASK_BITS) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Failed to bind to CPU masks: %lx,%lx.", p.umtCpuMask0,
                  p.umtCpuMask1);
    }
    mosUmtSchedThrd_SetSchedPolicy(&tgtSched_g, (MosUmtSchedThrd_Policy)p.umtSchedPolicy);
}

void tgt_InitUmt(void)
{
    const TgtConfParam &p = tgtInitParam_G;
    mosUmtMgr_Init(tgt_UmtClassInit);
    tgt_CreateSched();
    const Mos_RC rc = mosUmtPoolAllocator_Create(&tgtAllocator_g, TGT__ALLOCATOR_NAME, (UINT32)p.totalUmts,
                                                 (UINT32)(p.umtStackSizeKb * 1024), p.bUmtGuardPage);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "uthread allocator not created");
    mosUmtMgr_SetDefaults(&tgtSched_g.base, &tgtAllocator_g.allocator);
    // A start-up step may hold a scheduler thread for long: the stuck check
    // stays off until the root object is built.
    mosUmtSchedThrd_SetLivnessThreshold(nullptr, 0);
    mosUmtMgr_SetRunThreshTicks(mosTicks_MillisToTicks(p.umtRunThreshMs), p.umtShouldPanicOnThreshTicks);

    mosUmtSem_Init(&shutDownSem_g);
    mosFastlock_CreateAdaptive(&waitForShutDownToEndLock_g, TGT__LOCK_ID);
    mosOSWCond_Init(&waitForShutDownToEndCondVar_g);
    HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(tgt_ShutdownCode, nullptr, nullptr, nullptr, FALSE,
                                                  tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_SHUTDOWN));
    MOS_ASSERT_DESC(hUmt != nullptr, "shut-down uthread not created");
}

void tgt_ServiceInit(void)
{
    tgtProbo_Register();
    net_GlobalInit();
    mosObjType_RegObj(&tgtProbo_Get()->perfParamsObjType, &tgtPerfInitParam_G.proboObj, nullptr);
    HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(mainThread, nullptr, nullptr, nullptr, FALSE,
                                                  tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_SERVICE_INIT));
    MOS_ASSERT_DESC(hUmt != nullptr, "start-up uthread not created");
}

void tgt_ServiceStop(void)
{
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "tgt_serviceStop() was called");
    mosUmtSem_IncInter(&shutDownSem_g, 1, TRUE);
    mosFastlock_Acquire(&waitForShutDownToEndLock_g);
    mosOSWCond_TimedWait(&waitForShutDownToEndCondVar_g, &waitForShutDownToEndLock_g, TGT__STOP_WAIT_MILLI);
    mosFastlock_Release(&waitForShutDownToEndLock_g);
    // The condition stays: a shut-down uthread that could not run within the
    // wait signals it later, and after "SHUTDOWN" on the command FIFO the
    // process lives on.
}

void tgt_ShutdownCode(void *)
{
    const Mos_RC rc = mosUmtSem_Dec(&shutDownSem_g, 1);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    cont_g.bWasShutdownCalled = TRUE;
    // The paths freeze so no new work starts while the process ends; no lock
    // is taken because a stuck holder must not keep the stop from finishing.
    // Nothing is sent and no device is closed.
    if (cont_g.rud.stage >= CONT__STAGE_NET_STARTED) {
        // Before the paths close: every message done by now shows as a
        // record and a context back in their pools.
        contNet_TraceReceivePools(&cont_g);
        netPathMgr_FreezeUnlock(net_GetPathMgr(&cont_g.contNet.net));
    }
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Abort all WD");
    contWd_StopAllWd(&cont_g);
    // A stop that leaves the process running (the command FIFO's) must not
    // leave it querying the agent about devices it no longer serves.
    // (Its lock exists once the start-up has passed the agent link.)
    if (cont_g.rud.stage >= CONT_RUD__STAGE_DONE) {
        contIxo_Abort(&cont_g.contIxo);
    }
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Shut-down uthread done");
    mosOSWCond_Signal(&waitForShutDownToEndCondVar_g);
}

void mainThread(void *)
{
    cont_Init(&cont_g, (Port)tgtInitParam_G.port, 0, TRUE, TRUE);
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Start-up done: stage %u, read-cache limit %u MB",
              cont_g.rud.stage, cont_g.cacheSizeLimitInMb);
    MOS_ASSERT_DESC(tgtInitParam_G.port != TGT_CONF__FORBIDDEN_PORT, "tgt_port 6611 is not allowed");
}
