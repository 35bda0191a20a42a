/*
 * Builds a messaging instance for tests on top of the base layers and runs single steps on it as
 * tasks. The layers must be up before an instance is made, and the instance must outlive its
 * tasks. A task is set up and started on the test's thread, runs on the instance's workers, and is
 * joined by polling its state until it is dead.
 */
#include "support/net_env.h"

#include <csignal>
#include <cstring>
#include <dirent.h>

#include "net/net.h"
#include "net/net_probo.h"
#include "support/base_layers.h"
#include "support/umt_env.h"
#include "umt/mos_umt_class.h"

void kavNet_LayersStart(void)
{
    // Writing to a socket whose peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(kavTest_BaseLayersStart(TRUE), MOS_RC__SUCCESS);
    mosUmtMgr_Init(nullptr);
    net_GlobalInit();
}

void kavNet_LayersStop(void)
{
    netProbo_Unregister();
    mosUmtMgr_Destroy();
    mosUmtClassMgr_Fini();
    kavTest_BaseLayersStop();
}

NetConfParam kavNet_DefaultConf(void)
{
    NetConfParam conf = {};
    conf.quickAck = 2;
    conf.sendTimeout = MOS_TIMER_QUEUE_ID__5SEC;
    conf.connectTimeoutQ = MOS_TIMER_QUEUE_ID__2SEC;
    conf.allocRcvBufferWaitMillis = 1000;
    conf.breakRcvLoop = 10;
    // Goes with the TRUE given to kavTest_BaseLayersStart: the timer queues have no threads of
    // their own, so the poll loop has to fire them.
    conf.bPollTimers = TRUE;
    conf.pollCpu = 0xFFFFFFFFULL;
    conf.pollTimeout = NET_POLL__DEF_TIMEOUT;
    conf.pollWorkers = 4;
    conf.maxNumOfWorkers = 16;
    conf.bImportantUmt = TRUE;
    conf.bUseLoopbackFastpath = TRUE;
    conf.maxRcvMsg = 10000;
    conf.maxPrioritySends = 16;
    return conf;
}

KavNet_Instance::KavNet_Instance(UINT32 numWorkers, UINT32 maxWorkers, UINT32 osThreads, const NetConfParam &conf)
{
    EXPECT_EQ(mosUmtSchedThrd_Create(&workerPool, "NetSchedWorkers", 32, osThreads, 0), MOS_RC__SUCCESS);
    pNet = new Net;
    // new leaves plain members unset, so all of them are zeroed before the fields below are filled
    // in.
    memset(static_cast<void *>(pNet), 0, sizeof(*pNet));
    pNet->pNetWorkerSched = &workerPool.base;
    // The instance keeps its own copy, as conf may be a temporary; netPoll_Init below is given a
    // pointer to this copy.
    pNet->confParam = conf;
    // Paths take a received-message record for every request and
    // notification before its buffers.
    mosFastlock_Create(&pNet->netFastlock, NET__LOCK_CLASS);
    // A maxRcvMsg of 0 falls back to NET_MAX_NUM_OF_RECV_MSGS; the default settings give 10000
    // records.
    mosMemPool_CreateEx(&pNet->recvMsgPool, "Network - Receive messages", nullptr, nullptr, sizeof(NetMsgRcv),
                        (UINT32)(conf.maxRcvMsg != 0 ? conf.maxRcvMsg : NET_MAX_NUM_OF_RECV_MSGS), alignof(NetMsgRcv),
                        FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    mosMitCond_Init(&pNet->rcvMsgWaiters);
    net_SetPollTimerQs(pNet, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
    netWorkGroup_Init(&pNet->wrkGrp, maxWorkers, numWorkers, conf.bImportantUmt, pNet);
    netPoll_Init(&pNet->poll, pNet, &pNet->confParam);
    netPoll_Start(&pNet->poll, FALSE);
    netListen_Init(&pNet->listen, pNet);
}

KavNet_Instance::~KavNet_Instance()
{
    // Listening, polling and the work group end before the pool of OS threads they may use, and
    // the pool before the memory they share.
    netListen_Stop(&pNet->listen);
    netPoll_Destroy(&pNet->poll);
    netWorkGroup_Destroy(&pNet->wrkGrp);
    mosUmtSchedThrd_Destroy(&workerPool);
    mosMitCond_Destroy(&pNet->rcvMsgWaiters);
    // Checked once the workers are gone: a record still out now was never given back.
    EXPECT_EQ(mosMemPool_GetNumOfFreeEntries(&pNet->recvMsgPool), mosMemPool_GetSize(&pNet->recvMsgPool))
        << "received-message records still out";
    mosMemPool_Destroy(&pNet->recvMsgPool);
    mosFastlock_Destroy(&pNet->netFastlock);
    delete pNet;
}

KavNet_Task::KavNet_Task(PNet pNet, PNetSocket pSock)
{
    netMit_Init(&mit, pNet, TRUE);
    mit.mitArea.sockArea.pSock = pSock;
}

KavNet_Task::~KavNet_Task()
{
    // The task's record lies inside this object, so destroying it while the task runs would leave
    // the workers on dead memory.
    EXPECT_TRUE(!bStarted) << "a started task must be joined";
}

void KavNet_Task::Start(PMosMit_CK step)
{
    bStarted = true;
    mosMit_Start(&mit.mit, step);
}

bool KavNet_Task::IsDead()
{
    // Atomic because a worker thread changes the state while the test's thread polls it.
    return __atomic_load_n(&mit.mit.state, __ATOMIC_SEQ_CST) == MOS_MIT_STATE__DEAD;
}

Mos_RC KavNet_Task::Join()
{
    EXPECT_TRUE(kavTest_WaitFor([&] { return IsDead(); }, 8000)) << "task did not end";
    if (!IsDead()) {
        // A task that never ends cannot be joined; the program cannot go on.
        fprintf(stderr, "FATAL: messaging task did not end\n");
        // _Exit skips destructors and exit handlers, which would tear things down under the live
        // task.
        std::_Exit(3);
    }
    bStarted = false;
    return mosMit_JoinSync(&mit.mit);
}

Mos_RC kavNet_RunStep(PNet pNet, PNetSocket pSock, PMosMit_CK step, PNetSmallIov pIov)
{
    KavNet_Task task(pNet, pSock);
    // Set before Start, since the step may run on a worker at once.
    task.Area().pIov = pIov;
    task.Start(step);
    return task.Join();
}

UINT32 kavNet_ThreadCount(void)
{
    // Linux lists one numbered entry for each thread here; the dot test drops "." and "..". A
    // result of 0 means the folder could not be opened.
    UINT32 count = 0;
    DIR *pDir = opendir("/proc/self/task");
    if (pDir == nullptr) {
        return 0;
    }
    while (struct dirent *pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] != '.') {
            count++;
        }
    }
    closedir(pDir);
    return count;
}
