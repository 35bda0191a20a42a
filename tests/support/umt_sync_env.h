// Uthread tests: the runtime layers that uthreads stand on (ticks, registry,
// OS threads, timer queues driven by their own threads, pools, blocking
// pool, the uthread manager) with a thread-pool scheduler as the default, and
// helpers that run test bodies as uthreads and wait from the test's own OS
// thread with a bound.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "mos_types.h"
#include "support/file_env.h"
#include "umt/mos_umt_uthread.h"

// Starts the layers and a scheduler of numOsThreads threads (classInit, may
// be NULL, goes to the uthread manager); once per test
// process (KAV_UMT_TEST_ENV) or around a single test.
void kavUmt_Start(UINT32 numOsThreads, PMosUmt_ClassInitFunc classInit = nullptr);
void kavUmt_Stop(void);
// The test scheduler.
MosUmt_Sched *kavUmt_Sched(void);

// A joinable uthread on the test scheduler running body.
HMosUmt_UThread kavUmt_Spawn(std::function<void()> body);
// Waits, from an OS thread that runs no uthread, for hUmt to end.
void kavUmt_Join(HMosUmt_UThread hUmt);
// Runs body in a uthread and waits for it.
void kavUmt_Run(std::function<void()> body);

// Polls pred from the calling thread (an OS thread or a uthread, which
// sleeps between polls) until it holds: TRUE, or FALSE after millis.
BOOL kavUmt_WaitUntil(const std::function<bool()> &pred, UINT32 millis = 10000);
// Ends the test program when pred does not hold within millis: a uthread
// that missed a wake-up can neither be joined nor left behind.
void kavUmt_AwaitOrDie(const std::function<bool()> &pred, const char *pWhat, UINT32 millis = 20000);

class KavUmt_Env : public testing::Environment {
public:
    KavUmt_Env(UINT32 numOsThreads, PMosUmt_ClassInitFunc classInit)
        : numOsThreads_(numOsThreads), classInit_(classInit)
    {
    }
    void SetUp() override { kavUmt_Start(numOsThreads_, classInit_); }
    void TearDown() override { kavUmt_Stop(); }

private:
    UINT32 numOsThreads_;
    PMosUmt_ClassInitFunc classInit_;
};

// The layers and a scheduler of numOsThreads threads around the tests of the
// file; an optional second argument is the class-init routine.
#define KAV_UMT_TEST_ENV(numOsThreads, ...)                                                    \
    KAV_TEST_FILE_ENV(kavUmtTestEnv_G, new KavUmt_Env((numOsThreads), kavUmt_ClassInitOrNull(__VA_ARGS__)))

inline PMosUmt_ClassInitFunc kavUmt_ClassInitOrNull(PMosUmt_ClassInitFunc classInit = nullptr)
{
    return classInit;
}
