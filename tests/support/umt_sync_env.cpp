/*
 * Brings up the uthread runtime with one shared thread-pool scheduler and runs test bodies on it.
 * Spawn moves a body to the heap, the trampoline calls and frees it in the new uthread, and Join
 * waits for the end. Start must come before any of these, and Stop after the last uthread has been
 * joined.
 */
#include "support/umt_sync_env.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/base_layers.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"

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
    ASSERT_EQ(kavTest_BaseLayersStart(FALSE), MOS_RC__SUCCESS);
    mosUmtMgr_Init(classInit);
    ASSERT_EQ(mosUmtSchedThrd_Create(&testSched_G, "umt-test", numOsThreads, numOsThreads, 2), MOS_RC__SUCCESS);
    mosUmtMgr_SetDefaults(&testSched_G.base, nullptr);
}

void kavUmt_Stop(void)
{
    // The default moves off the test scheduler before that scheduler is destroyed, so it never
    // points at a dead one.
    mosUmtMgr_SetDefaults(MOS_UMT_SCHED__FOREIGN, nullptr);
    mosUmtSchedThrd_Destroy(&testSched_G);
    mosUmtMgr_Destroy();
    // Nothing when the manager has ended the classes already.
    mosUmtClassMgr_Fini();
    kavTest_BaseLayersStop();
}

MosUmt_Sched *kavUmt_Sched(void)
{
    return &testSched_G.base;
}

HMosUmt_UThread kavUmt_Spawn(std::function<void()> body)
{
    // The body lives on the heap because the uthread may run after this call has returned.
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

// The predicate is tested before the deadline, so one that already holds gives TRUE even with
// millis 0.
BOOL kavUmt_WaitUntil(const std::function<bool()> &pred, UINT32 millis)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    BOOL bInUmt = mosUmt_GetUThreadHdlNoAssert() != nullptr ? TRUE : FALSE;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return FALSE;
        }
        // A uthread yields because a sleep would block the OS thread under it, which other
        // uthreads may need to make pred true.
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
        // Skips destructors and exit handlers, so no teardown can hang on the stuck uthread.
        std::_Exit(3);
    }
}
