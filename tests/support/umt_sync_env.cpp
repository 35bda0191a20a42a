#include "support/umt_sync_env.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

namespace {

MosUmt_SchedThrd testSched_G;

void kavUmt_Trampoline(void *pArg)
{
    std::function<void()> *pBody = static_cast<std::function<void()> *>(pArg);
    (*pBody)();
    delete pBody;
}

} // namespace

void kavUmt_Start(UINT32 numOsThreads, PMosUmt_ClassInitFunc classInit)
{
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosTimer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosMemPoolLayer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosDynamicMemPoolLayer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosBlockingLayer_Init(nullptr), MOS_RC__SUCCESS);
    mosUmtMgr_Init(classInit);
    ASSERT_EQ(mosUmtSchedThrd_Create(&testSched_G, "umt-test", numOsThreads, numOsThreads, 2), MOS_RC__SUCCESS);
    mosUmtMgr_SetDefaults(&testSched_G.base, nullptr);
}

void kavUmt_Stop(void)
{
    mosUmtMgr_SetDefaults(MOS_UMT_SCHED__FOREIGN, nullptr);
    mosUmtSchedThrd_Destroy(&testSched_G);
    mosUmtMgr_Destroy();
    // Nothing when the manager has ended the classes already.
    mosUmtClassMgr_Fini();
    mosBlockingLayer_Destroy();
    mosDynamicMemPoolLayer_Destroy();
    mosMemPoolLayer_Destroy();
    mosTimer_Delete();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
    mosTicks_Destroy();
}

MosUmt_Sched *kavUmt_Sched(void)
{
    return &testSched_G.base;
}

HMosUmt_UThread kavUmt_Spawn(std::function<void()> body)
{
    auto *pBody = new std::function<void()>(std::move(body));
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(kavUmt_Trampoline, pBody, kavUmt_Sched(), nullptr, TRUE, MOS_UMT_CLASS__INVALID_ID);
    EXPECT_NE(hUmt, nullptr);
    return hUmt;
}

void kavUmt_Join(HMosUmt_UThread hUmt)
{
    mosUmt_JoinSync(hUmt);
}

void kavUmt_Run(std::function<void()> body)
{
    kavUmt_Join(kavUmt_Spawn(std::move(body)));
}

BOOL kavUmt_WaitUntil(const std::function<bool()> &pred, UINT32 millis)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    BOOL bInUmt = mosUmt_GetUThreadHdlNoAssert() != nullptr ? TRUE : FALSE;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return FALSE;
        }
        if (bInUmt) {
            mosUmt_Yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return TRUE;
}

void kavUmt_AwaitOrDie(const std::function<bool()> &pred, const char *pWhat, UINT32 millis)
{
    if (!kavUmt_WaitUntil(pred, millis)) {
        fprintf(stderr, "FATAL: %s did not happen within %u ms\n", pWhat, millis);
        fflush(stderr);
        std::_Exit(3);
    }
}
