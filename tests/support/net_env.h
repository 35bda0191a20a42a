// Messaging tests: the runtime layers the messaging engine stands on, with
// the timer queues in poll mode so that the instance's poll loop fires them
// as it does in the data server; an instance with its work group on an
// OS-thread pool of its own and its poll thread; and messaging tasks that
// run one socket step and are waited for from the test's OS thread.
#pragma once

#include <gtest/gtest.h>

#include "support/file_env.h"
#include "mit/mos_mit.h"
#include "net/net.h"
#include "net/net_mit.h"
#include "net/net_socket.h"
#include "umt/mos_umt_sched_thrd.h"

// Starts ticks, the object registry, OS threads, timer queues (poll mode),
// pools, the blocking pool, the uthread manager and the messaging object
// types; ignores SIGPIPE as the runtime's signal set-up would. Stop undoes
// it in reverse.
void kavNet_LayersStart(void);
void kavNet_LayersStop(void);

class KavNet_Env : public testing::Environment {
public:
    void SetUp() override { kavNet_LayersStart(); }
    void TearDown() override { kavNet_LayersStop(); }
};

#define KAV_NET_TEST_ENV() \
    KAV_TEST_FILE_ENV(kavNetTestEnv_G, new KavNet_Env())

// The settings the data server starts with, but for the values the tests
// choose: workers, and the timer queue of connect time-outs.
NetConfParam kavNet_DefaultConf(void);

// A messaging instance: workers on a pool of osThreads OS threads, the poll
// thread firing all ten timer queues.
struct KavNet_Instance {
    MosUmt_SchedThrd workerPool;
    PNet pNet = nullptr;

    KavNet_Instance(UINT32 numWorkers, UINT32 maxWorkers, UINT32 osThreads,
                    const NetConfParam &conf = kavNet_DefaultConf());
    ~KavNet_Instance();
    KavNet_Instance(const KavNet_Instance &) = delete;
    KavNet_Instance &operator=(const KavNet_Instance &) = delete;
};

// A messaging task that runs one socket step (or any step) on the
// instance's work group and can be joined from an OS thread.
struct KavNet_Task {
    NetMit mit;
    bool bStarted = false;

    KavNet_Task(PNet pNet, PNetSocket pSock);
    ~KavNet_Task();
    KavNet_Task(const KavNet_Task &) = delete;
    KavNet_Task &operator=(const KavNet_Task &) = delete;

    Net_MitArea &Area() { return mit.mitArea; }
    void Start(PMosMit_CK step);
    bool IsDead();
    // Waits (bounded) for the task's end and returns its result.
    Mos_RC Join();
};

// Runs step on pSock in a task and returns its result.
Mos_RC kavNet_RunStep(PNet pNet, PNetSocket pSock, PMosMit_CK step, PNetSmallIov pIov = nullptr);

// OS threads of the process now.
UINT32 kavNet_ThreadCount(void);
