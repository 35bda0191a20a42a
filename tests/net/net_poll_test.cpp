// The poll thread: removal that wakes a sleeping loop and completes before
// any later event of the descriptor, the order of callbacks within one event,
// the poll scheduler's one task per turn, the timer queues it fires, and the
// loop going back to sleep after its events.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "mos_timer.h"
#include "net/net.h"
#include "net/net_poll.h"
#include "support/net_env.h"
#include "support/runtime_layers.h"
#include "support/umt_env.h"

KAV_NET_TEST_ENV();

namespace {

NetConfParam Conf(BOOL bPollTimers, UINT64 pollTimeout)
{
    NetConfParam conf = kavNet_DefaultConf();
    conf.bPollTimers = bPollTimers;
    conf.pollTimeout = pollTimeout;
    return conf;
}

// A registration whose callbacks log, on the poll thread, what they saw.
struct LoggedReg {
    NetPoll_RegFd reg;
    std::string log; // written by the poll thread only
    std::atomic<int> reads{0};
    std::atomic<bool> unregDone{false};

    static LoggedReg *Of(PNetPoll_RegFd pReg) { return MOS_START_OF_STRUCT(pReg, LoggedReg, reg); }
    static void Read(PNetPoll_RegFd pReg)
    {
        Of(pReg)->log += 'R';
        Of(pReg)->reads++;
    }
    static void Error(PNetPoll_RegFd pReg) { Of(pReg)->log += 'E'; }
    static void UnregDone(PNetPoll_RegFd pReg)
    {
        EXPECT_EQ(pReg->magic, 0u);
        Of(pReg)->unregDone = true;
    }
    explicit LoggedReg(SOCKET fd) { netPollRegFD_Init(&reg, fd, UnregDone, Read, nullptr, Error); }
};

// One task on the poll scheduler, with the number of wake-ups seen when it ran.
struct PollTask {
    KavNet_Task task;
    static std::atomic<UINT32> turnsSeen[2];
    PollTask(PNet pNet) : task(pNet, nullptr) { task.mit.mit.pSched = netPoll_GetSched(&pNet->poll); }
};
std::atomic<UINT32> PollTask::turnsSeen[2];
PNetPoll pollOfTest = nullptr;

UINT32 Turns(PNetPoll pPoll)
{
    return __atomic_load_n(&pPoll->dbgQuery.numOfGoodWakeup, __ATOMIC_SEQ_CST) +
           __atomic_load_n(&pPoll->dbgQuery.numOfDummyWakeup, __ATOMIC_SEQ_CST);
}

template <int N>
MOS_MIT__DEFINE_CALLBACK(turn_Mit)
{
    (void)mitEntryRc;
    (void)pMit;
    PollTask::turnsSeen[N] = Turns(pollOfTest);
    return MOS_RC__SUCCESS;
}

// Runs one task on the poll thread, cutting the wait short, and returns once
// it has run: every event of the turn before it has been dispatched.
void AwaitPollTurn(PNet pNet)
{
    pollOfTest = &pNet->poll;
    PollTask marker(pNet);
    marker.task.Start(turn_Mit<0>);
    netPoll_Wakeup(&pNet->poll);
    EXPECT_EQ(marker.task.Join(), MOS_RC__SUCCESS);
}

TEST(NetPollTest, RemovalWakesTheSleepingLoopAndNoLaterEventIsDispatched)
{
    // A 5 s interval: only the removal's wake-up can end the wait early.
    KavNet_Instance inst(1, 2, 1, Conf(FALSE, 5000));
    PNetPoll pPoll = &inst.pNet->poll;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    LoggedReg logged(fds[0]);
    netPoll_AddSocket(pPoll, &logged.reg);
    netPollRegFd_SetTriggers(pPoll, &logged.reg, TRUE, FALSE, TRUE);
    EXPECT_EQ(pPoll->dbgQuery.numOfSocketsInArray, 1u);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(kavTest_WaitFor([&] { return logged.reads.load() == 1; }, 3000));

    EXPECT_EQ(netPoll_RemSocket(pPoll, &logged.reg), MOS_RC__PENDING);
    EXPECT_EQ(pPoll->dbgQuery.numOfSocketsInArray, 0u);
    EXPECT_TRUE(kavTest_WaitFor([&] { return logged.unregDone.load(); }, 3000));

    ASSERT_EQ(write(fds[1], "b", 1), 1);
    AwaitPollTurn(inst.pNet);
    AwaitPollTurn(inst.pNet);
    EXPECT_EQ(logged.reads.load(), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(NetPollTest, ErrorCallbackRunsBeforeReadCallbackOfOneEvent)
{
    KavNet_Instance inst(1, 2, 1);
    PNetPoll pPoll = &inst.pNet->poll;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    // Data and a hang-up are both pending before registration: the first
    // event carries EPOLLIN and EPOLLHUP together.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
    ASSERT_EQ(shutdown(fds[0], SHUT_WR), 0);
    LoggedReg logged(fds[0]);
    netPoll_AddSocket(pPoll, &logged.reg);
    netPollRegFd_SetTriggers(pPoll, &logged.reg, TRUE, FALSE, TRUE);
    ASSERT_TRUE(kavTest_WaitFor([&] { return logged.reads.load() == 1; }, 3000));
    netPoll_RemSocket(pPoll, &logged.reg);
    ASSERT_TRUE(kavTest_WaitFor([&] { return logged.unregDone.load(); }, 3000));
    // Epoll reports a hang-up even before read events are asked for, so an
    // error-only event may come first; the event that carries the data has
    // both, and its error callback runs first.
    ASSERT_GE(logged.log.size(), 2u);
    EXPECT_EQ(logged.log.substr(logged.log.size() - 2), "ER") << logged.log;
    EXPECT_EQ(logged.log.find('R'), logged.log.size() - 1) << logged.log;
    close(fds[0]);
    close(fds[1]);
}

TEST(NetPollTest, TwoTasksHandedInOneIntervalRunInSuccessiveTurns)
{
    KavNet_Instance inst(1, 2, 1, Conf(FALSE, 50));
    pollOfTest = &inst.pNet->poll;
    PollTask first(inst.pNet);
    PollTask second(inst.pNet);
    first.task.Start(turn_Mit<0>);
    second.task.Start(turn_Mit<1>);
    EXPECT_EQ(first.task.Join(), MOS_RC__SUCCESS);
    EXPECT_EQ(second.task.Join(), MOS_RC__SUCCESS);
    EXPECT_GT(PollTask::turnsSeen[1].load(), PollTask::turnsSeen[0].load());
}

std::atomic<int> timerFired{0};

void TimerCK(MosAsyncObj *pAsyncObj)
{
    (void)pAsyncObj;
    timerFired++;
}

TEST(NetPollTest, LoopFiresTheTimerQueuesOnlyWhenConfiguredTo)
{
    struct Case {
        BOOL bPollTimers;
        UINT64 pollTimeout;
        bool bFires;
    };
    for (const Case &c : {Case{TRUE, NET_POLL__DEF_TIMEOUT, true}, Case{FALSE, 20, false}}) {
        KavNet_Instance inst(1, 2, 1, Conf(c.bPollTimers, c.pollTimeout));
        PNetPoll pPoll = &inst.pNet->poll;
        timerFired = 0;
        MosTimer_Req req;
        mosTimerReq_Init(&req, TimerCK);
        ASSERT_EQ(mosTimerReq_AddByQ(&req, MOS_TIMER_QUEUE_ID__100MILLI), MOS_RC__PENDING);
        if (c.bFires) {
            EXPECT_TRUE(kavTest_WaitFor([] { return timerFired.load() == 1; }, 3000));
        } else {
            // Twenty turns of 20 ms: well past the 100 ms queue's period.
            UINT32 start = Turns(pPoll);
            ASSERT_TRUE(kavTest_WaitFor([&] { return Turns(pPoll) >= start + 20; }, 3000));
            EXPECT_EQ(timerFired.load(), 0);
            EXPECT_EQ(mosTimerReq_Abort(&req), MOS_RC__SUCCESS);
        }
        mosTimerReq_Destroy(&req);
    }
}

TEST(NetPollTest, IdleLoopCountsDummyWakeupsAndQueryReportsTheObject)
{
    KavNet_Instance inst(1, 2, 1, Conf(FALSE, 20));
    PNetPoll pPoll = &inst.pNet->poll;
    UINT32 start = pPoll->dbgQuery.numOfDummyWakeup;
    ASSERT_TRUE(kavTest_WaitFor([&] { return pPoll->dbgQuery.numOfDummyWakeup >= start + 3; }, 3000));
    NetPollQuery query = kavTest_QueryObj<NetPollQuery>(PROBO_EXPORTS_OBJ_TYPE__NET_POLL, 0);
    EXPECT_EQ(query.numOfSockets, (UINT32)NET_POLL__SOCKET_ARRAY__SIZE);
    EXPECT_EQ(query.numOfSocketsInArray, 0u);
    EXPECT_EQ(query.numOfWakeup, 0u);
    EXPECT_EQ(query.numOfDelay, 0u);
    EXPECT_GE(query.numOfDummyWakeup, start + 3);
}

// After events the loop looks again without sleeping for a moment only: once
// traffic has stopped it is back to one wake-up per interval.
TEST(NetPollTest, LoopSleepsAgainSoonAfterTheLastEvent)
{
    KavNet_Instance inst(1, 2, 1, Conf(FALSE, 20));
    PNetPoll pPoll = &inst.pNet->poll;
    for (int i = 0; i < 100; i++) {
        AwaitPollTurn(inst.pNet);
    }
    usleep(50 * 1000);
    UINT32 start = __atomic_load_n(&pPoll->dbgQuery.numOfDummyWakeup, __ATOMIC_SEQ_CST);
    usleep(300 * 1000);
    // 15 intervals of 20 ms; a loop still looking would count thousands.
    EXPECT_LE(__atomic_load_n(&pPoll->dbgQuery.numOfDummyWakeup, __ATOMIC_SEQ_CST) - start, 40u);
}

} // namespace
