// Work groups: resizing (range, busy, shrink that stops new tasks at once),
// the run-next slot and the local queue of a worker, the watch of a worker
// between quick tasks, and the debug query.
// Workers run on a pool of one OS thread where a test must hold them still:
// a task that spins keeps every other worker from running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/net_work_group.h"
#include "support/net_env.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"

KAV_NET_TEST_ENV();

namespace {

std::atomic<bool> spinning{false};
std::atomic<bool> releaseSpin{false};

// Holds its worker's OS thread until released.
MOS_MIT__DEFINE_CALLBACK(spin_Mit)
{
    (void)mitEntryRc;
    (void)pMit;
    spinning = true;
    while (!releaseSpin.load()) {
    }
    return MOS_RC__SUCCESS;
}

// Index of the worker running the caller, -1 outside the group.
int CurrentWorker(PNetWorkGroup pGrp)
{
    HMosUmt_UThread hSelf = mosUmt_GetUThreadHdlNoAssert();
    for (UINT32 i = 0; i < pGrp->maxNumOfThreads; i++) {
        if (pGrp->pWorkThreadArr[i].hUmt == hSelf) {
            return (int)i;
        }
    }
    return -1;
}

PNetWorkGroup workGroupOfTest = nullptr;
std::atomic<int> ranOnWorker[16];

MOS_MIT__DEFINE_CALLBACK(record_Mit)
{
    (void)mitEntryRc;
    (void)pMit;
    ranOnWorker[CurrentWorker(workGroupOfTest)]++;
    return MOS_RC__SUCCESS;
}

class NetWorkGroupTest : public testing::Test {
protected:
    void Hold(KavNet_Task *pSpin)
    {
        spinning = false;
        releaseSpin = false;
        pSpin->Start(spin_Mit);
        ASSERT_TRUE(kavTest_WaitFor([] { return spinning.load(); }));
    }
    void AwaitSettled(PNetWorkGroup pGrp)
    {
        ASSERT_TRUE(kavTest_WaitFor([&] { return !netWorkGroup_IsNumberOfWorkersBeingConfigured(pGrp); }));
    }
};

TEST_F(NetWorkGroupTest, ResizeOutsideOneToMaximumIsRefused)
{
    KavNet_Instance inst(2, 4, 2);
    PNetWorkGroup pGrp = &inst.pNet->wrkGrp;
    AwaitSettled(pGrp);
    for (UINT32 size : {0u, 5u, 1000u}) {
        EXPECT_EQ(netWorkGroup_Resize(pGrp, size), MOS_RC__PARAMETER_OUT_OF_RANGE) << size;
        EXPECT_EQ(netWorkGroup_GetNumOfWorkers(pGrp), 2u) << size;
        EXPECT_FALSE(netWorkGroup_IsNumberOfWorkersBeingConfigured(pGrp)) << size;
    }
    for (UINT32 size : {1u, 4u, 2u}) {
        EXPECT_EQ(netWorkGroup_Resize(pGrp, size), MOS_RC__SUCCESS) << size;
        EXPECT_EQ(netWorkGroup_GetNumOfWorkers(pGrp), size);
        AwaitSettled(pGrp);
    }
}

TEST_F(NetWorkGroupTest, ResizeWhileWorkersAreStillStartingIsBusy)
{
    KavNet_Instance inst(2, 4, 1);
    PNetWorkGroup pGrp = &inst.pNet->wrkGrp;
    AwaitSettled(pGrp);
    KavNet_Task spin(inst.pNet, nullptr);
    Hold(&spin);
    EXPECT_EQ(netWorkGroup_Resize(pGrp, 4), MOS_RC__SUCCESS);
    EXPECT_EQ(netWorkGroup_GetNumOfWorkers(pGrp), 4u);
    // The new workers cannot run while the only OS thread is held.
    EXPECT_TRUE(netWorkGroup_IsNumberOfWorkersBeingConfigured(pGrp));
    EXPECT_EQ(netWorkGroup_Resize(pGrp, 3), MOS_RC__BUSY);
    EXPECT_EQ(netWorkGroup_GetNumOfWorkers(pGrp), 4u);
    releaseSpin = true;
    EXPECT_EQ(spin.Join(), MOS_RC__SUCCESS);
    AwaitSettled(pGrp);
    EXPECT_EQ(netWorkGroup_Resize(pGrp, 3), MOS_RC__SUCCESS);
}

TEST_F(NetWorkGroupTest, ShrinkStopsNewTasksForRemovedWorkersAtOnceAndEndsThemAfterwards)
{
    KavNet_Instance inst(4, 4, 1);
    PNetWorkGroup pGrp = &inst.pNet->wrkGrp;
    workGroupOfTest = pGrp;
    for (std::atomic<int> &count : ranOnWorker) {
        count = 0;
    }
    AwaitSettled(pGrp);
    KavNet_Task spin(inst.pNet, nullptr);
    Hold(&spin);
    EXPECT_EQ(netWorkGroup_Resize(pGrp, 2), MOS_RC__SUCCESS);
    EXPECT_EQ(netWorkGroup_GetNumOfWorkers(pGrp), 2u);
    EXPECT_TRUE(netWorkGroup_IsNumberOfWorkersBeingConfigured(pGrp));
    EXPECT_TRUE(netWorkThread_IsDying(&pGrp->pWorkThreadArr[2]));
    EXPECT_TRUE(netWorkThread_IsDying(&pGrp->pWorkThreadArr[3]));

    constexpr int kTasks = 8;
    std::vector<std::unique_ptr<KavNet_Task>> tasks;
    for (int i = 0; i < kTasks; i++) {
        tasks.push_back(std::make_unique<KavNet_Task>(inst.pNet, nullptr));
        tasks.back()->Start(record_Mit);
    }
    // Queued behind the held thread, spread over the two remaining workers.
    NetWorkGroupQuery query = kavTest_QueryObj<NetWorkGroupQuery>(PROBO_EXPORTS_OBJ_TYPE__NET_WORK_GRP, 0);
    EXPECT_EQ(query.numUmts, 2u);
    EXPECT_EQ(query.remoteMitWaiters, (UINT32)kTasks);
    EXPECT_EQ(query.numActiveUmts, 2u);
    EXPECT_EQ(query.maxActiveUmt, (UINT32)kTasks / 2);
    EXPECT_EQ(query.minActiveUmt, (UINT32)kTasks / 2);

    releaseSpin = true;
    EXPECT_EQ(spin.Join(), MOS_RC__SUCCESS);
    for (auto &pTask : tasks) {
        EXPECT_EQ(pTask->Join(), MOS_RC__SUCCESS);
    }
    AwaitSettled(pGrp);
    EXPECT_EQ(ranOnWorker[0] + ranOnWorker[1], kTasks);
    EXPECT_EQ(ranOnWorker[2] + ranOnWorker[3], 0);
    query = kavTest_QueryObj<NetWorkGroupQuery>(PROBO_EXPORTS_OBJ_TYPE__NET_WORK_GRP, 0);
    EXPECT_EQ(query.remoteMitWaiters, 0u);
    EXPECT_GE(query.remoteScheds, (UINT32)kTasks);
}

// Run-next and the local queue: a task on the only worker starts one task
// (local queue) and resumes a suspended one to run next; the resumed one
// runs first.
std::vector<char> order;
PMosMit pParked = nullptr;

MOS_MIT__DEFINE_CALLBACK(parked_Mit)
{
    MOS_MIT__VARS;
    MOS_MIT__BEGIN;
    MOS_MIT__STASH_AND_DO(__atomic_store_n(&pParked, pMit, __ATOMIC_SEQ_CST), FALSE);
    order.push_back('N');
    MOS_MIT__RETURN(MOS_RC__SUCCESS);
    MOS_MIT__FINISH;
}

MOS_MIT__DEFINE_CALLBACK(local_Mit)
{
    (void)mitEntryRc;
    (void)pMit;
    order.push_back('L');
    return MOS_RC__SUCCESS;
}

KavNet_Task *pLocalTask = nullptr;

MOS_MIT__DEFINE_CALLBACK(starter_Mit)
{
    (void)mitEntryRc;
    (void)pMit;
    pLocalTask->Start(local_Mit);
    mosMit_ResumeNow(pParked, MOS_RC__SUCCESS);
    order.push_back('S');
    return MOS_RC__SUCCESS;
}

TEST_F(NetWorkGroupTest, RunNextFromWorkerRunsBeforeItsLocallyQueuedTask)
{
    KavNet_Instance inst(1, 2, 1);
    order.clear();
    pParked = nullptr;
    KavNet_Task parked(inst.pNet, nullptr);
    parked.Start(parked_Mit);
    ASSERT_TRUE(kavTest_WaitFor([] { return __atomic_load_n(&pParked, __ATOMIC_SEQ_CST) != nullptr; }));
    KavNet_Task local(inst.pNet, nullptr);
    pLocalTask = &local;
    KavNet_Task starter(inst.pNet, nullptr);
    starter.Start(starter_Mit);
    EXPECT_EQ(starter.Join(), MOS_RC__SUCCESS);
    EXPECT_EQ(parked.Join(), MOS_RC__SUCCESS);
    EXPECT_EQ(local.Join(), MOS_RC__SUCCESS);
    EXPECT_EQ(std::string(order.begin(), order.end()), "SNL");
    PNetWorkThread pWorker = &inst.pNet->wrkGrp.pWorkThreadArr[0];
    EXPECT_EQ(pWorker->priorityScheds, 1u);
    EXPECT_GE(pWorker->localScheds, 1u);
}

double ProcessCpuMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// Tasks handed in back to back: the worker watches its queue between them
// (each runs, and none is lost), and once they stop it sleeps and takes no
// CPU.
TEST_F(NetWorkGroupTest, WorkerOfQuickTasksRunsEachAndSleepsOnceTheyStop)
{
    KavNet_Instance inst(1, 2, 1);
    workGroupOfTest = &inst.pNet->wrkGrp;
    ranOnWorker[0] = 0;
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; i++) {
        KavNet_Task task(inst.pNet, nullptr);
        task.Start(record_Mit);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!task.IsDead() && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(task.Join(), MOS_RC__SUCCESS);
    }
    EXPECT_EQ(ranOnWorker[0].load(), kTasks);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = ProcessCpuMillis();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(ProcessCpuMillis() - before, 20.0);
}

} // namespace
