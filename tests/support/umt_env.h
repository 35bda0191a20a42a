// What uthread tests stand on: the runtime layers below the uthread manager
// and the manager itself, a way to run a test body in a uthread and wait for
// it from the test's OS thread, and a one-waiter event built directly on
// the suspend primitive.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/file_env.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "support/wait_for.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"

// Ids of no class: uthreads of the tests belong to none.
inline MosUmtClassId kavTest_NoClass()
{
    return MosUmtClassId{0xFFFFFFFF, 0};
}

// Starts ticks, the object registry, OS threads, memory pools, the blocking
// pool, the timer queues (thread mode) and the uthread manager; Stop undoes
// it in reverse.
inline void kavTest_UmtLayersStart()
{
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosMemPoolLayer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosBlockingLayer_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosTimer_Init(nullptr), MOS_RC__SUCCESS);
    mosUmtMgr_Init(nullptr);
}

inline void kavTest_UmtLayersStop()
{
    mosUmtMgr_Destroy();
    mosTimer_Delete();
    mosBlockingLayer_Destroy();
    mosMemPoolLayer_Destroy();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
    mosTicks_Destroy();
}

class KavTest_UmtEnv : public testing::Environment {
public:
    void SetUp() override { kavTest_UmtLayersStart(); }
    void TearDown() override { kavTest_UmtLayersStop(); }
};

// The layers around the tests of the file.
#define KAV_TEST_UMT_LAYERS() \
    KAV_TEST_FILE_ENV(kavTestUmtLayers_G, new KavTest_UmtEnv())

// A routine for mosUmt_CreateUThreadEx that calls a std::function.
inline void kavTest_UmtBody(void *pArg)
{
    (*static_cast<std::function<void()> *>(pArg))();
}

// The kernel's id of the calling OS thread.
inline pid_t kavTest_RealTid()
{
    return (pid_t)syscall(SYS_gettid);
}

// A thread-pool scheduler of numThreads OS threads for one test.
struct KavTest_UmtPool {
    MosUmt_SchedThrd sched;
    explicit KavTest_UmtPool(UINT32 numThreads, UINT32 quota = 0, const char *pName = "test-pool")
    {
        EXPECT_EQ(mosUmtSchedThrd_Create(&sched, pName, numThreads, numThreads, quota), MOS_RC__SUCCESS);
    }
    ~KavTest_UmtPool() { mosUmtSchedThrd_Destroy(&sched); }
    KavTest_UmtPool(const KavTest_UmtPool &) = delete;
    KavTest_UmtPool &operator=(const KavTest_UmtPool &) = delete;
    MosUmt_Sched *Sched() { return &sched.base; }
};

// A uthread of no class on pSched with a block of pAlloc that calls *pBody,
// which must outlive it; NULL when no block is free.
inline HMosUmt_UThread kavTest_CreateUmt(std::function<void()> *pBody, MosUmt_Sched *pSched,
                                         MosUmt_Allocator *pAlloc = nullptr, BOOL bJoinable = TRUE)
{
    return mosUmt_CreateUThreadEx(kavTest_UmtBody, pBody, pSched, pAlloc, bJoinable, kavTest_NoClass());
}

// Runs body in a joinable uthread on pSched with a block of pAlloc and
// waits, on this OS thread (which must run no uthread), until it has ended.
inline void kavTest_RunInUmt(MosUmt_Sched *pSched, std::function<void()> body, MosUmt_Allocator *pAlloc = nullptr)
{
    HMosUmt_UThread hUmt = kavTest_CreateUmt(&body, pSched, pAlloc);
    ASSERT_NE(hUmt, nullptr);
    mosUmt_JoinSync(hUmt);
}

// One uthread waits until another thread (any OS thread) signals. The waiter
// suspends holding the event's lock, so a signal can never find it still
// running; the signaller resumes it after releasing the lock, so that a
// waiter on the foreign scheduler may run inside the signal call.
struct KavTest_UmtEvent {
    MosFastlock_Base lock;
    HMosUmt_UThread hWaiter = nullptr;
    bool bSignalled = false;

    KavTest_UmtEvent() { mosFastlock_Create(&lock, 0); }
    ~KavTest_UmtEvent() { mosFastlock_Destroy(&lock); }
    KavTest_UmtEvent(const KavTest_UmtEvent &) = delete;
    KavTest_UmtEvent &operator=(const KavTest_UmtEvent &) = delete;

    void Wait()
    {
        mosFastlock_Acquire(&lock);
        while (!bSignalled) {
            __atomic_store_n(&hWaiter, mosUmt_GetUThreadHdl(), __ATOMIC_SEQ_CST);
            mosUmt_SuspendUThread(&lock, MOS_OS_THRD__UMT_WAIT_TYPE__EVENT, this);
        }
        bSignalled = false;
        mosFastlock_Release(&lock);
    }

    // TRUE once a uthread has begun to wait.
    bool HasWaiter() { return __atomic_load_n(&hWaiter, __ATOMIC_SEQ_CST) != nullptr; }

    void Signal()
    {
        mosFastlock_Acquire(&lock);
        bSignalled = true;
        HMosUmt_UThread hResume = hWaiter;
        __atomic_store_n(&hWaiter, (HMosUmt_UThread) nullptr, __ATOMIC_SEQ_CST);
        mosFastlock_Release(&lock);
        if (hResume != nullptr) {
            mosUmt_ResumeUThread(hResume);
        }
    }
};
