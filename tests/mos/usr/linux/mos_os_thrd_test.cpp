/*
 * Runs real threads through the thread layer and checks what the layer, the kernel and the debug
 * query report about them, then tests the process settings for the out-of-memory killer and NUMA
 * binding. Most thread tests follow one pattern: a body records what it sees and waits at a Gate,
 * the test inspects the parked thread, opens the gate and destroys the thread, which waits for the
 * body to end. The gate has to be opened before the destroy, or both sides would wait for good.
 * The fixture brings up the object layer before the thread layer, whose types are registered in
 * it. The NUMA binding is tested with a table of fake operations first and on the real machine
 * last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/runtime_layers.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_numa.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_utils.h"

namespace {

const MosContentionId kTestLockId = 3;

// A gate that thread bodies wait at until the test opens it, and a count of
// bodies that have reached it.
class Gate {
public:
    Gate()
    {
        mosFastlock_CreateAdaptive(&lock_, kTestLockId);
        mosOSWCond_Init(&cond_);
    }
    ~Gate()
    {
        mosOSWCond_Destroy(&cond_);
        mosFastlock_Destroy(&lock_);
    }
    void Arrive()
    {
        // The lock covers both the count and the flag, so a body cannot miss an opening that
        // happens between its check and its wait.
        MosFastlockGuard guard(&lock_);
        arrived_++;
        // Broadcast, because the test and the parked bodies wait on the same condition; waking
        // just one waiter could pick another body and leave the test asleep.
        mosOSWCond_Broadcast(&cond_);
        // An arrival also wakes the bodies already parked, so each must look at the flag again.
        // The gate does not close again: a body that arrives after the opening passes straight
        // through.
        while (!bOpen_) {
            mosOSWCond_Wait(&cond_, &lock_);
        }
    }
    void WaitForArrivals(int count)
    {
        MosFastlockGuard guard(&lock_);
        // The count is the total of arrivals and does not fall when bodies leave, so tests that
        // start threads one by one wait for i + 1.
        while (arrived_ < count) {
            mosOSWCond_Wait(&cond_, &lock_);
        }
    }
    void Open()
    {
        MosFastlockGuard guard(&lock_);
        bOpen_ = true;
        mosOSWCond_Broadcast(&cond_);
    }

private:
    MosFastlock_Base lock_;
    MosOsw_CondVar cond_;
    int arrived_ = 0;
    bool bOpen_ = false;
};

// What a body saw of its own thread.
struct BodyRecord {
    // Null lets the body return at once; otherwise it parks at the gate after filling the record.
    Gate *pGate = nullptr;
    // Set by the test before the thread is created, for the body to compare itself with. The
    // fields below are written by the body, and the test may read them only after the arrival or
    // after the destroy.
    MosOsThrd *pThrd = nullptr;
    MosOsThrd_ID tid = 0;
    BOOL bEqualCurr = FALSE;
    MosOsThrd *pCurrRecord = nullptr;
    stack_t altStack = {};
    Mos_CpuSet affinity = {};
};

void RecordingBody(void *pArg)
{
    BodyRecord *pRecord = (BodyRecord *)pArg;
    pRecord->tid = mosOsThrd_GetCurThrdID();
    pRecord->bEqualCurr = mosOsThrd_EqualCurr(pRecord->pThrd);
    pRecord->pCurrRecord = mosOsThrd_GetCurrThrd();
    // With no new stack given, the call only reports the current one. It has to run in the body,
    // since each thread has its own alternate stack.
    sigaltstack(nullptr, &pRecord->altStack);
    mos_GetCurThreadAffinity(&pRecord->affinity);
    if (pRecord->pGate != nullptr) {
        // Last, so that once WaitForArrivals returns, the whole record is written; the gate's lock
        // makes the writes visible to the test.
        pRecord->pGate->Arrive();
    }
}

std::vector<MosOsThrd_ID> ActiveIds()
{
    MosOsThrd_ID *pIds = nullptr;
    UINT32 count = 0;
    EXPECT_EQ(mosOsThrdLayer_GetActiveThrdIDs(&pIds, &count), MOS_RC__SUCCESS);
    std::vector<MosOsThrd_ID> ids(pIds, pIds + count);
    // The array belongs to the caller and comes from the mos_Mem functions, so it goes back
    // through mos_MemFree. With no active thread there is no array.
    if (pIds != nullptr) {
        mos_MemFree(pIds);
    }
    return ids;
}

// Runs RecordingBody on pThrd to its end; what the body saw.
BodyRecord RunRecordingThread(MosOsThrd *pThrd)
{
    BodyRecord record;
    record.pThrd = pThrd;
    EXPECT_EQ(mosOsThrd_Create(pThrd, RecordingBody, &record), MOS_RC__SUCCESS);
    // The body writes into the local record, so the destroy must wait for its end before the
    // record is returned.
    mosOsThrd_Destroy(pThrd);
    return record;
}

class OsThrdTest : public testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The thread layer registers its object types, so the object layer has to exist first;
        // TearDown goes the other way round.
        ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
        ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        // The debug query test has already destroyed the thread layer by itself when it gets here,
        // so this call has to cope with a layer that is gone.
        mosOsThrdLayer_Destroy();
        mosObjLayer_Destroy();
        // Undoes the setup of the interrupt context test, whose crash setting would otherwise
        // reach later tests.
        mosUtilsLayer_Destroy();
    }
};

TEST_F(OsThrdTest, ThreadIsListedWhileItsBodyRunsAndNotAfter)
{
    Gate gate;
    MosOsThrd thrd;
    BodyRecord record;
    record.pGate = &gate;
    record.pThrd = &thrd;
    ASSERT_EQ(mosOsThrd_Create(&thrd, RecordingBody, &record), MOS_RC__SUCCESS);
    // Without this wait the body might not have written its id yet. The list then holds just that
    // thread: the test's own thread was not made by the layer and is not in it.
    gate.WaitForArrivals(1);
    EXPECT_EQ(ActiveIds(), std::vector<MosOsThrd_ID>{record.tid});
    EXPECT_EQ(thrd.tid, record.tid);
    gate.Open();
    mosOsThrd_Destroy(&thrd);
    EXPECT_TRUE(ActiveIds().empty());
}

TEST_F(OsThrdTest, BodyThatReturnsAtOnceLeavesNoTrace)
{
    MosOsThrd thrd;
    BodyRecord record = RunRecordingThread(&thrd);
    EXPECT_NE(record.tid, 0);
    EXPECT_TRUE(ActiveIds().empty());
    // Both outputs start with wrong values, a valid pointer and 7, so the checks show that an
    // empty list writes null and 0 rather than leaving them alone.
    MosOsThrd_ID *pIds = &record.tid;
    UINT32 count = 7;
    EXPECT_EQ(mosOsThrdLayer_GetActiveThrdIDs(&pIds, &count), MOS_RC__SUCCESS);
    EXPECT_EQ(pIds, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(OsThrdTest, ActiveIdsComeInStartOrder)
{
    Gate gate;
    MosOsThrd thrds[3];
    BodyRecord records[3];
    std::vector<MosOsThrd_ID> started;
    for (int i = 0; i < 3; i++) {
        records[i].pGate = &gate;
        records[i].pThrd = &thrds[i];
        ASSERT_EQ(mosOsThrd_Create(&thrds[i], RecordingBody, &records[i]), MOS_RC__SUCCESS);
        // Each thread is parked before the next is created, which makes the start order certain;
        // created in a burst, they could start in another order.
        gate.WaitForArrivals(i + 1);
        started.push_back(records[i].tid);
    }
    EXPECT_EQ(ActiveIds(), started);
    gate.Open();
    for (auto &thrd : thrds) {
        mosOsThrd_Destroy(&thrd);
    }
}

TEST_F(OsThrdTest, BodySeesItsOwnRecordAndOthersDoNot)
{
    MosOsThrd thrd;
    BodyRecord record = RunRecordingThread(&thrd);
    EXPECT_TRUE(record.bEqualCurr);
    EXPECT_EQ(record.pCurrRecord, &thrd);
    // The same question asked from the test's thread: the answer depends on who calls, not on the
    // record alone. The thread has ended, so only its address is used.
    EXPECT_FALSE(mosOsThrd_EqualCurr(&thrd));
    EXPECT_NE(mosOsThrd_GetCurrThrd(), &thrd) << "the test's own thread uses the shared placeholder";
}

TEST_F(OsThrdTest, NamedThreadCarriesItsNameInTheKernel)
{
    Gate gate;
    MosOsThrd thrd;
    BodyRecord record;
    record.pGate = &gate;
    record.pThrd = &thrd;
    ASSERT_EQ(mosOsThrd_CreateNamed(&thrd, RecordingBody, &record, "device thread wd-and-more"), MOS_RC__SUCCESS);
    gate.WaitForArrivals(1);
    // Read while the thread is parked, because its directory under /proc goes away when it ends.
    std::ifstream comm("/proc/self/task/" + std::to_string(record.tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "device thread w") << "cut to the kernel's 15 characters";
    // The record keeps the shortened name as well, so both places agree.
    EXPECT_STREQ(thrd.name, "device thread w");
    gate.Open();
    mosOsThrd_Destroy(&thrd);
}

TEST_F(OsThrdTest, ThreadRunsWithAnAlternateSignalStackOfAtLeastTheSystemMinimum)
{
    MosOsThrd thrd;
    BodyRecord record = RunRecordingThread(&thrd);
    // sysconf answers -1 when it has no value; that comparison then holds by itself, and the fixed
    // 8192 is the bound that counts.
    long sysMin = sysconf(_SC_SIGSTKSZ);
    // A cleared SS_DISABLE means that a stack is really installed.
    EXPECT_EQ(record.altStack.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(record.altStack.ss_size, 8192u);
    EXPECT_GE((long)record.altStack.ss_size, sysMin);
    EXPECT_EQ((uintptr_t)record.altStack.ss_sp % mos_PageSize(), 0u);
}

// Threads take the processor set the process had when the layer started,
// not the one of the thread that creates them.
TEST_F(OsThrdTest, ThreadsInheritTheProcessorSetOfLayerStart)
{
    Mos_CpuSet original;
    ASSERT_EQ(mos_GetCurThreadAffinity(&original), MOS_RC__SUCCESS);
    // With a single processor there is no smaller set to narrow the creating thread to.
    if (CPU_COUNT(&original) < 2) {
        GTEST_SKIP() << "needs two processors";
    }
    Mos_CpuSet onlyFirst;
    CPU_ZERO(&onlyFirst);
    for (int cpu = 0; cpu < MOS_OS_THRD__MAX_CPUS; cpu++) {
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &onlyFirst);
            break;
        }
    }
    // Done after SetUp has started the layer. A new thread normally inherits its creator's set, so
    // without the layer's own set the body would record onlyFirst.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(onlyFirst), &onlyFirst), 0);
    MosOsThrd thrd;
    BodyRecord record;
    record.pThrd = &thrd;
    Mos_RC rc = mosOsThrd_Create(&thrd, RecordingBody, &record);
    if (rc == MOS_RC__SUCCESS) {
        mosOsThrd_Destroy(&thrd);
    }
    // The full set is restored before rc is asserted, because a failed ASSERT leaves the test at
    // once and the tests after it would run on one processor.
    pthread_setaffinity_np(pthread_self(), sizeof(original), &original);
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(CPU_EQUAL(&record.affinity, &original));
}

void WaitAtGate(void *pArg)
{
    ((Gate *)pArg)->Arrive();
}

TEST_F(OsThrdTest, BindToCpuRestrictsTheThreadAndRefusesNumbersPastTheSet)
{
    Gate gate;
    MosOsThrd thrd;
    ASSERT_EQ(mosOsThrd_Create(&thrd, WaitAtGate, &gate), MOS_RC__SUCCESS);
    gate.WaitForArrivals(1);
    // glibc's processor set has room for numbers 0 to 1023, so 1024 is the first that does not
    // fit. It must be refused before it is used as an index.
    EXPECT_EQ(mosOsThrd_BindToCpu(&thrd, 1024), MOS_RC__ERROR);
    Mos_CpuSet current;
    ASSERT_EQ(mos_GetCurThreadAffinity(&current), MOS_RC__SUCCESS);
    int firstCpu = 0;
    // Searches for a processor this thread may use, as 0 can be outside the set in a container.
    // The loop ends because a running thread has at least one.
    while (!CPU_ISSET(firstCpu, &current)) {
        firstCpu++;
    }
    EXPECT_EQ(mosOsThrd_BindToCpu(&thrd, (UINT32)firstCpu), MOS_RC__SUCCESS);
    Mos_CpuSet bound;
    // Asks the kernel rather than the record, while the thread is parked and its native handle is
    // still valid.
    ASSERT_EQ(pthread_getaffinity_np(thrd.nativeThrd, sizeof(bound), &bound), 0);
    EXPECT_EQ(CPU_COUNT(&bound), 1);
    EXPECT_TRUE(CPU_ISSET(firstCpu, &bound));
    gate.Open();
    mosOsThrd_Destroy(&thrd);
}

TEST_F(OsThrdTest, HighPriorityIsRoundRobinWhenGranted)
{
    Gate gate;
    MosOsThrd thrd;
    ASSERT_EQ(mosOsThrd_Create(&thrd, WaitAtGate, &gate), MOS_RC__SUCCESS);
    gate.WaitForArrivals(1);
    // Real-time scheduling needs a privilege the test may not have, so both outcomes are accepted,
    // but the result code and the actual policy must agree.
    Mos_RC rc = mosOsThrd_SetHighPrio(&thrd);
    int policy = -1;
    struct sched_param param;
    // Has to come before the gate opens; the handle may not be used once the thread is destroyed.
    ASSERT_EQ(pthread_getschedparam(thrd.nativeThrd, &policy, &param), 0);
    gate.Open();
    mosOsThrd_Destroy(&thrd);
    if (rc == MOS_RC__SUCCESS) {
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_RR));
    } else {
        EXPECT_EQ(rc, MOS_RC__ERROR);
        EXPECT_NE(policy, SCHED_RR);
    }
}

void ExitEarly(void *)
{
    mosOsThrd_ExitCurThrd();
}

// A thread that leaves through mosOsThrd_ExitCurThrd must still leave the
// active list, or the list would keep a record its owner may free.
TEST_F(OsThrdTest, ThreadThatExitsEarlyLeavesTheActiveList)
{
    MosOsThrd thrd;
    ASSERT_EQ(mosOsThrd_Create(&thrd, ExitEarly, nullptr), MOS_RC__SUCCESS);
    // The destroy works as usual for a thread that left early, and its object must be gone from
    // the debug registry as well as its id from the list.
    mosOsThrd_Destroy(&thrd);
    EXPECT_TRUE(ActiveIds().empty());
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD), 0u);
}

struct SignalMaskRecord {
    sigset_t mask;
};

void BlockSignalsBody(void *pArg)
{
    mosOsThrd_BlockAllSignals();
    // With no new set given, the call changes nothing and only stores the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &((SignalMaskRecord *)pArg)->mask);
}

TEST_F(OsThrdTest, BlockAllSignalsLeavesOnlySigusr1Open)
{
    MosOsThrd thrd;
    SignalMaskRecord record;
    ASSERT_EQ(mosOsThrd_Create(&thrd, BlockSignalsBody, &record), MOS_RC__SUCCESS);
    mosOsThrd_Destroy(&thrd);
    // The mask was taken inside the thread and outlives it in the record, so it can be read after
    // the destroy.
    EXPECT_FALSE(sigismember(&record.mask, SIGUSR1));
    EXPECT_TRUE(sigismember(&record.mask, SIGTERM));
    EXPECT_TRUE(sigismember(&record.mask, SIGUSR2));
}

struct CounterCase {
    MosOsThrd_UmtWaitType waitType;
    // Chooses the sum in which this kind of wait must appear, so one test body serves all the
    // kinds.
    UINT64 MosOsThrdLayer_Query::*pField;
    const char *pName;
};

// GoogleTest finds this by its name and argument type and prints the case name instead of the raw
// bytes.
void PrintTo(const CounterCase &c, std::ostream *os)
{
    *os << c.pName;
}

struct CounterBodyArg {
    Gate *pGate;
    MosOsThrd_UmtWaitType waitType;
};

// Two allocations, one free and two waits of one kind, then waits at the gate.
void CountingBody(void *pArg)
{
    CounterBodyArg *pBodyArg = (CounterBodyArg *)pArg;
    void *pFirst = MOS_MEM_MALLOC(16);
    void *pSecond = MOS_MEM_CALLOC(16);
    // Two allocations and one free leave numMallocs at 1 while the thread is parked.
    mos_MemFree(pFirst);
    mosOsThrd_UpdateUmtWaits(pBodyArg->waitType, TRUE);
    mosOsThrd_UpdateUmtWaits(pBodyArg->waitType, TRUE);
    // Adds 5 acquires and 2 contentions, the values the queries must return for each thread.
    mosOsThrd_UpdateLockStats(5, 2);
    pBodyArg->pGate->Arrive();
    // Freed after the gate, so the block still counts when the test takes its queries.
    mos_MemFree(pSecond);
}

class OsThrdCounterTest : public OsThrdTest, public testing::WithParamInterface<CounterCase> {};

TEST_P(OsThrdCounterTest, LayerQuerySumsTheRunningThreadsCounters)
{
    Gate gate;
    CounterBodyArg arg = {&gate, GetParam().waitType};
    MosOsThrd thrds[2];
    for (auto &thrd : thrds) {
        ASSERT_EQ(mosOsThrd_Create(&thrd, CountingBody, &arg), MOS_RC__SUCCESS);
    }
    // Both bodies have finished counting and still run; the queries must come between here and the
    // opening, since the layer sums running threads only.
    gate.WaitForArrivals(2);
    MosOsThrdLayer_Query layerQuery;
    mosOsThrdLayer_Query(&layerQuery);
    MosOsThrd_Query thrdQuery;
    mosOsThrd_Query(&thrds[0], &thrdQuery);
    gate.Open();
    for (auto &thrd : thrds) {
        mosOsThrd_Destroy(&thrd);
    }
    // Two threads with two waits each.
    EXPECT_EQ(layerQuery.*(GetParam().pField), 4u);
    // All five kinds together must give 4. A smaller total would wrap around in the unsigned
    // subtraction and fail the check as well.
    UINT64 otherWaits = layerQuery.yielders + layerQuery.readWaiters + layerQuery.writeWaiters +
                        layerQuery.eventWaiters + layerQuery.condWaiters - 4;
    EXPECT_EQ(otherWaits, 0u) << "waits counted under another kind";
    // One block still held by each of the two threads.
    EXPECT_EQ(layerQuery.mallocs, 2u);
    EXPECT_EQ(thrdQuery.tid, (UINT64)thrds[0].tid);
    EXPECT_EQ(thrdQuery.numMallocs, 1);
    EXPECT_EQ(thrdQuery.numLocksAcquires, 5u);
    EXPECT_EQ(thrdQuery.numLocksContentions, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    WaitKinds, OsThrdCounterTest,
    testing::Values(CounterCase{MOS_OS_THRD__UMT_WAIT_TYPE__COND, &MosOsThrdLayer_Query::condWaiters, "Cond"},
                    CounterCase{MOS_OS_THRD__UMT_WAIT_TYPE__READER, &MosOsThrdLayer_Query::readWaiters, "Reader"},
                    CounterCase{MOS_OS_THRD__UMT_WAIT_TYPE__WRITER, &MosOsThrdLayer_Query::writeWaiters, "Writer"},
                    CounterCase{MOS_OS_THRD__UMT_WAIT_TYPE__YIELD, &MosOsThrdLayer_Query::yielders, "Yield"},
                    CounterCase{MOS_OS_THRD__UMT_WAIT_TYPE__EVENT, &MosOsThrdLayer_Query::eventWaiters, "Event"}),
    [](const testing::TestParamInfo<CounterCase> &info) { return std::string(info.param.pName); });

// What the debug-query server reads: one object per running thread, in
// start order, and the layer's one object with the sums; both types leave
// the registry with the layer.
TEST_F(OsThrdTest, RunningThreadsAndTheLayerAnswerTheDebugQuery)
{
    // The layer's own object is there from its creation, while thread objects come only with
    // running threads.
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD), 0u);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER), 1u);
    MosOsThrdLayer_Query idle = kavTest_QueryObj<MosOsThrdLayer_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER, 0);
    EXPECT_EQ(idle.condWaiters + idle.mallocs, 0u);

    Gate gate;
    CounterBodyArg arg = {&gate, MOS_OS_THRD__UMT_WAIT_TYPE__COND};
    MosOsThrd thrds[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(mosOsThrd_Create(&thrds[i], CountingBody, &arg), MOS_RC__SUCCESS);
        // Waiting for each arrival fixes the start order, so object i below belongs to thrds[i].
        gate.WaitForArrivals(i + 1);
    }
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD), 2u);
    for (UINT32 i = 0; i < 2; i++) {
        MosOsThrd_Query q = kavTest_QueryObj<MosOsThrd_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD, i);
        EXPECT_EQ(q.tid, (UINT64)thrds[i].tid) << "thread " << i;
        EXPECT_EQ(q.numLocksAcquires, 5u);
        EXPECT_EQ(q.numLocksContentions, 2u);
        EXPECT_EQ(q.numMallocs, 1);
    }
    MosOsThrdLayer_Query sums = kavTest_QueryObj<MosOsThrdLayer_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER, 0);
    EXPECT_EQ(sums.condWaiters, 4u);
    EXPECT_EQ(sums.mallocs, 2u);
    gate.Open();
    for (auto &thrd : thrds) {
        mosOsThrd_Destroy(&thrd);
    }
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD), 0u);

    // Destroyed inside the test, because the registry can show the types gone only while the
    // object layer still stands.
    mosOsThrdLayer_Destroy();
    EXPECT_EQ(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD), nullptr);
    EXPECT_EQ(mosObjType_GetPtrByID(PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER), nullptr);
}

TEST_F(OsThrdTest, InterruptContextNestsAndMattersOnlyWithTheCrashSetting)
{
    // The calls nest: two entries and one exit leave a depth of 1, so the thread still counts as
    // being in interrupt context.
    mosOsThrd_SetIsInIntrContext(TRUE);
    mosOsThrd_SetIsInIntrContext(TRUE);
    mosOsThrd_SetIsInIntrContext(FALSE);
    EXPECT_TRUE(mosOsThrd_GetIsInIntrContext());
    EXPECT_TRUE(mosOsThrd_NoIntrViolation()) << "intr_violation_crash is off";
    // The first value turns the crash setting on; the same context that was accepted a moment ago
    // now counts as a violation.
    MosUtils_InitParams utilsParams = {TRUE, 0, 0, 0};
    mosUtilsLayer_Init(&utilsParams);
    EXPECT_FALSE(mosOsThrd_NoIntrViolation());
    // Brings the depth back to 0. The test's thread uses the shared placeholder record, so an
    // unbalanced entry would show in later tests.
    mosOsThrd_SetIsInIntrContext(FALSE);
    EXPECT_FALSE(mosOsThrd_GetIsInIntrContext());
    EXPECT_TRUE(mosOsThrd_NoIntrViolation());
}

// Uses no fixture on purpose: the thread layer must not have been created when the call is made.
TEST(OsThrdDeathTest, CreatingAThreadBeforeTheLayerEndsTheProcess)
{
    MosOsThrd thrd;
    EXPECT_EXIT(mosOsThrd_Create(&thrd, ExitEarly, nullptr), testing::ExitedWithCode(255), "");
}

// The out-of-memory settings are written into this process's /proc files,
// so the check runs in a child.
TEST(OsThrdOomTest, OomSettingSucceedsOnlyWhenBothValuesAreInPlace)
{
    // Lowering the score needs a privilege, so either outcome passes if result and file agree. A
    // failure with a score of 0 is consistent and exits with 0; a success with any score but -999
    // exits with 1.
    EXPECT_EXIT(
        {
            Mos_RC rc = mos_ConfigProcessOomKiller();
            std::ifstream scoreFile("/proc/self/oom_score_adj");
            int score = 0;
            scoreFile >> score;
            bool bConsistent = (rc == MOS_RC__SUCCESS) == (score == -999);
            fprintf(stderr, "rc %u score %d\n", (unsigned)rc, score);
            exit(bConsistent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A NUMA machine of four nodes that records what the binding asked for.
struct FakeNuma {
    // The two nodes start at -1, which means that the binding was not asked for; real nodes start
    // at 0.
    BOOL bAvailable = TRUE;
    BOOL bRunSucceeds = TRUE;
    INT64 runNode = -1;
    INT64 memNode = -1;
};

// Global because the operations are lambdas turned into plain function pointers, which cannot
// capture anything.
FakeNuma fakeNuma_G;

const MosNuma_Ops kFakeNumaOps = {
    [] { return fakeNuma_G.bAvailable; },
    []() -> INT32 { return 3; },
    [](UINT32 node) -> BOOL { return node <= 3; },
    [](UINT32 node) {
        // Recorded before the answer, so a refused binding still shows which node was asked for.
        fakeNuma_G.runNode = node;
        return fakeNuma_G.bRunSucceeds;
    },
    [](UINT32 node) { fakeNuma_G.memNode = node; },
    [](UINT32) -> BOOL { return TRUE; },
    [](UINT32) -> INT64 { return 1LL << 30; },
};

// Inputs first, then what must follow from them; an expected node of -1 says that the operation
// must not be called at all.
struct NumaCase {
    const char *pName;
    BOOL bAvailable;
    BOOL bRunSucceeds;
    UINT64 node;
    BOOL bMemory;
    Mos_RC expectedRc;
    INT64 expectedRunNode;
    INT64 expectedMemNode;
};

void PrintTo(const NumaCase &c, std::ostream *os)
{
    *os << c.pName;
}

class NumaAffinityTest : public testing::TestWithParam<NumaCase> {
protected:
    void SetUp() override
    {
        // Clears what the previous case recorded, since the fake outlives each test.
        fakeNuma_G = FakeNuma{};
        mosNuma_SetOps(&kFakeNumaOps);
    }
    void TearDown() override { mosNuma_SetOps(nullptr); }
};

TEST_P(NumaAffinityTest, BindsTheProcessToOneNode)
{
    const NumaCase &c = GetParam();
    fakeNuma_G.bAvailable = c.bAvailable;
    fakeNuma_G.bRunSucceeds = c.bRunSucceeds;
    // The order of checks shows in the records: availability and node range come before any
    // binding, and memory is bound only after the processors.
    EXPECT_EQ(mos_SetProcessNumaAffinity(c.node, c.bMemory), c.expectedRc);
    EXPECT_EQ(fakeNuma_G.runNode, c.expectedRunNode);
    EXPECT_EQ(fakeNuma_G.memNode, c.expectedMemNode);
}

// Node 4 is one past the highest and gives INVALID with nothing bound. Without NUMA even node 0
// gives ERROR. In the refused case node 1 was asked for, but the memory node stays at -1 although
// memory was wanted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumaAffinityTest,
    testing::Values(NumaCase{"ProcessorsOnly", TRUE, TRUE, 2, FALSE, MOS_RC__SUCCESS, 2, -1},
                    NumaCase{"ProcessorsAndMemory", TRUE, TRUE, 3, TRUE, MOS_RC__SUCCESS, 3, 3},
                    NumaCase{"NodeBeyondTheHighest", TRUE, TRUE, 4, TRUE, MOS_RC__INVALID, -1, -1},
                    NumaCase{"NoNuma", FALSE, TRUE, 0, TRUE, MOS_RC__ERROR, -1, -1},
                    NumaCase{"BindingRefused", TRUE, FALSE, 1, TRUE, MOS_RC__ERROR, 1, -1}),
    [](const testing::TestParamInfo<NumaCase> &info) { return std::string(info.param.pName); });

// On the real machine: node 0, the default, binds; a node beyond the highest
// is refused and leaves the processor set as it was.
TEST(NumaRealTest, NodeZeroBindsAndANodePastTheLastIsRefused)
{
    Mos_CpuSet before;
    ASSERT_EQ(mos_GetCurThreadAffinity(&before), MOS_RC__SUCCESS);
    // On a machine without NUMA support the default node fails too, and there is nothing more to
    // compare.
    if (!mosNuma_IsAvailable()) {
        EXPECT_EQ(mos_SetProcessNumaAffinity(0, FALSE), MOS_RC__ERROR);
        return;
    }
    EXPECT_EQ(mos_SetProcessNumaAffinity((UINT64)mosNuma_MaxNode() + 1, FALSE), MOS_RC__INVALID);
    Mos_CpuSet after;
    ASSERT_EQ(mos_GetCurThreadAffinity(&after), MOS_RC__SUCCESS);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    // Comes last because a successful binding may narrow the processor set, which would spoil the
    // comparison above.
    EXPECT_EQ(mos_SetProcessNumaAffinity(0, FALSE), MOS_RC__SUCCESS);
}

} // namespace
