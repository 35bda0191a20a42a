/*
 * Runs the poll loop of a network instance on a thread of its own. Each turn polls the sockets,
 * fires the instance's timer queues when an interval has passed, executes the socket events and
 * runs at most one task from the loop's own scheduler. Other threads reach the loop through the
 * waiter list, guarded by the lock, through the pause event and through the stop flag.
 * netPoll_Init must come before netPoll_Start, and netPoll_Destroy expects that no sockets or
 * queued tasks remain.
 */
#include "net/net_poll.h"

#include <chrono>
#include <cstring>
#include <sched.h>

#include "mos_assert.h"
#include "net/net.h"
#include "net/net_probo.h"
#include "common_umt/common_umt.h"
#include "umt/mos_umt_class.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

// The component's class table names the shared class; a process that
// installed none (a test of the layer alone) runs it without a class.
static MosUmtClassId netPoll_Class(void)
{
    if (common_GetClassIdFunc_G == nullptr) {
        return MOS_UMT_CLASS__INVALID_ID;
    }
    return common_GetUmtClassId(MOS_UMT_CLASS_TYPE__COMMON_NET_POLL);
}

void netPoll_Init(PNetPoll pPoll, PNet pNet, PNetConfParam pConfParam)
{
    memset(static_cast<void *>(pPoll), 0, sizeof(*pPoll));
    pPoll->pNet = pNet;
    pPoll->pConfParam = pConfParam;
    pPoll->dbgQuery.numOfSockets = NET_POLL__SOCKET_ARRAY__SIZE;
    pPoll->sched.pSchedCK = netPoll_SingleShotMitScheduler;
    pPoll->sched.pSchedNextCK = nullptr;
    netPoll_InitIntrn(pPoll);
    mosObjType_RegObj(&netProbo_GetTypes()->pollType, &pPoll->proboObj, "NetPoll");
    mosFastlock_Create(&pPoll->lock, 0);
    mosUmtEvent_Init(&pPoll->pauseEvent, FALSE);
    // Set from the start, so the wait at the top of each turn passes until netPoll_Pause resets
    // the event.
    mosUmtEvent_Set(&pPoll->pauseEvent);
}

PMosMit_Scheduler netPoll_GetSched(PNetPoll pPoll)
{
    return &pPoll->sched;
}

// Only queues the task, at the tail, so tasks run in the order they came; netPoll_RunOneMit runs
// it later on the poll thread.
void netPoll_SingleShotMitScheduler(PMosMit pMit)
{
    PNetPoll pPoll = MOS_START_OF_STRUCT(pMit->pSched, NetPoll, sched);
    mosFastlock_Acquire(&pPoll->lock);
    // A task may stand in the list only once; linking a node that is still queued would break the
    // list.
    MOS_ASSERT((&pMit->node)->pPrev == nullptr);
    MOS_DLIST__ADD_NODE_AT_TAIL(&pPoll->mitWaiters, &pMit->node);
    mosFastlock_Release(&pPoll->lock);
}

// Does not wait for the loop: a turn in progress still finishes, and the next one blocks before it
// polls, fires timers or runs tasks.
void netPoll_Pause(PNetPoll pPoll, BOOL bPause)
{
    if (bPause) {
        mosUmtEvent_Reset(&pPoll->pauseEvent);
    } else {
        mosUmtEvent_Set(&pPoll->pauseEvent);
    }
}

void netPoll_Query(MosObj *pObj, const CHAR_A *data, void *pData)
{
    (void)data;
    PNetPoll pPoll = MOS_START_OF_STRUCT(pObj, NetPoll, proboObj);
    NetPollQuery query = pPoll->dbgQuery;
    query.numOfSocketsInArray = __atomic_load_n(&pPoll->dbgQuery.numOfSocketsInArray, __ATOMIC_RELAXED);
    memcpy(pData, &query, sizeof(query));
}

// Timing of the loop, fixed at its start.
typedef struct _NetPoll_LoopTiming {
    BOOL bCrashOnIntrViolation;
    UINT32 overshootFactor;
    UINT64 loopIntervalMilli;
    MosTicks_Cnt loopIntervalTicks;
    // Start of the current interval; both the sleep time and the next firing are counted from it.
    MosTicks_Cnt lastQSampleTicks;
} NetPoll_LoopTiming;

static BOOL netPoll_FiresTimers(PNetPoll pPoll)
{
    return pPoll->pConfParam->bPollTimers && pPoll->pNet->startQ != NET_POLL__NO_TIMER_Q ? TRUE : FALSE;
}

// Step 1: the interval is pollTimeout, or the period of the first fired
// timer queue when that is shorter, so that the queue fires on time.
static void netPoll_LoopSetup(PNetPoll pPoll, NetPoll_LoopTiming *pTiming)
{
    pTiming->bCrashOnIntrViolation = mosUtilsLayer_GetCrashOnIntrViolation();
    pTiming->overshootFactor = mosUtilsLayer_GetPollLoopMaxOvershootFactor();
    pTiming->loopIntervalMilli = pPoll->pConfParam->pollTimeout;
    if (netPoll_FiresTimers(pPoll)) {
        UINT32 qMilli = mosTimerQ_GetSleepTimeMillis(pPoll->pNet->startQ);
        // With a pollTimeout of 500 and a queue period of 100 the interval becomes 100; a
        // pollTimeout of 50 stays as it is.
        if (qMilli < pTiming->loopIntervalMilli) {
            MOS_TRACE(MOS_COMP_NET, MOS_FREQ_MED,
                      "Overriding poll timeout due to timer Q restrictions.Timeout given %ld. Overwritten value %d",
                      (long)pTiming->loopIntervalMilli, (int)qMilli);
            pTiming->loopIntervalMilli = qMilli;
        }
    }
    pTiming->loopIntervalTicks = mosTicks_MillisToTicks(pTiming->loopIntervalMilli);
    pTiming->lastQSampleTicks = mosTicks_GetCurrentTick();
}

// Step 3: what is left of the interval since the last timer sample.
static int netPoll_SleepTimeMilli(const NetPoll_LoopTiming *pTiming)
{
    MosTicks_Cnt elapsed = mosTicks_GetCurrentTick() - pTiming->lastQSampleTicks;
    MosTicks_Cnt sleepTicks = 0;
    // With an interval of 100 ticks and 30 elapsed, 70 remain, less the overhead allowance. Past
    // the interval the sleep stays 0, so the poll returns at once and the timers get their turn.
    if (elapsed <= pTiming->loopIntervalTicks) {
        sleepTicks = pTiming->loopIntervalTicks - elapsed;
        if (sleepTicks >= 2) {
            sleepTicks -= NET_POLL_OVERHEAD_TICKS;
        }
    }
    UINT64 sleepTimeMilli = mosTicks_TicksToMillis(sleepTicks);
    if (!(sleepTimeMilli <= pTiming->loopIntervalMilli)) {
        MOS_ERROR(MOS_COMP_MOS, "ASSERT condition (%s) failed.", "sleepTimeMilli <= loopIntervalMilli");
    }
    return (int)sleepTimeMilli;
}

// Step 5: a whole interval has passed since the last sample: fire the timers.
static void netPoll_SampleTimers(PNetPoll pPoll, NetPoll_LoopTiming *pTiming)
{
    MosTicks_Cnt now = mosTicks_GetCurrentTick();
    if (pTiming->lastQSampleTicks + pTiming->loopIntervalTicks > now) {
        return;
    }
    if (pTiming->bCrashOnIntrViolation) {
        UINT64 loopTimeDeltaMilli =
            mosTicks_TicksToMillis(now - (pTiming->lastQSampleTicks + pTiming->loopIntervalTicks));
        UINT64 loopIntervalMilli = pTiming->loopIntervalMilli;
        // The lateness times the factor must fit in the interval: with a factor of 2 and 100 ms,
        // 50 ms late passes and 51 ms asserts.
        MOS_ASSERT_DESC(pTiming->overshootFactor * loopTimeDeltaMilli <= loopIntervalMilli,
                        "pollLoopMaxOvershootFactor * loopTimeDeltaMilli <= loopIntervalMilli");
    }
    if (netPoll_FiresTimers(pPoll)) {
        mosTimer_PollQRange(pPoll->pNet->startQ, pPoll->pNet->endQ);
    }
    // The next interval counts from now, not from the time that was due, so missed intervals are
    // not made up: due at tick 1100 but sampled at 1130, an interval of 100 ends next at 1230.
    pTiming->lastQSampleTicks = now;
}

// Step 7: one task of the poll scheduler per turn.
static void netPoll_RunOneMit(PNetPoll pPoll)
{
    mosFastlock_Acquire(&pPoll->lock);
    MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pPoll->mitWaiters);
    // Released before the task runs, because a task that schedules itself again takes this lock in
    // netPoll_SingleShotMitScheduler.
    mosFastlock_Release(&pPoll->lock);
    if (pNode != nullptr) {
        PMosMit pMit = MOS_START_OF_STRUCT(pNode, MosMit, node);
        mosMit_Run(pMit, pMit->nextRC);
    }
}

static void netPoll_Loop(void *pArg)
{
    PNetPoll pPoll = static_cast<PNetPoll>(pArg);
    NetPoll_LoopTiming timing;
    netPoll_LoopSetup(pPoll, &timing);
    auto busyUntil = std::chrono::steady_clock::time_point{};
    while (!__atomic_load_n(&pPoll->bStop, __ATOMIC_ACQUIRE)) {
        mosUmtEvent_Wait(&pPoll->pauseEvent);
        const BOOL bBusy = std::chrono::steady_clock::now() < busyUntil ? TRUE : FALSE;
        // For NET_POLL__BUSY_POLL_NS after the last events the loop polls without sleeping, so
        // that closely following traffic is picked up at once.
        int sleepMilli = bBusy ? 0 : netPoll_SleepTimeMilli(&timing);
        int numEvents = netPoll_Poll(pPoll, sleepMilli);
        netPoll_SampleTimers(pPoll, &timing);
        if (numEvents > 0) {
            busyUntil = std::chrono::steady_clock::now() + std::chrono::nanoseconds(NET_POLL__BUSY_POLL_NS);
            pPoll->dbgQuery.numOfGoodWakeup++;
            pPoll->dbgQuery.numOfFdSet += (UINT32)numEvents;
            netPoll_ExecuteEvents(pPoll, (UINT32)numEvents);
        } else {
            pPoll->dbgQuery.numOfDummyWakeup++;
            // A busy turn did not sleep in the poll, so it offers the CPU to other threads here.
            if (bBusy) {
                sched_yield();
            }
        }
        netPoll_RunOneMit(pPoll);
    }
}

void netPoll_Start(PNetPoll pPoll, BOOL bPollThrdHighPrio)
{
    Mos_RC rc = mosUmtBound_CreateEx(&pPoll->umtBound, "net_poll", netPoll_Loop, pPoll, nullptr, bPollThrdHighPrio,
                                     netPoll_Class());
    MOS_ASSERT(MOS_RC__SUCCESS == rc);
    pPoll->bStarted = TRUE;
    UINT64 pollCpu = pPoll->pConfParam->pollCpu;
    if (pollCpu != 0xFFFFFFFFULL) {
        (void)mosUmtBound_BindToCpu(&pPoll->umtBound, (UINT32)pollCpu);
    }
}

void netPoll_Destroy(PNetPoll pPoll)
{
    if (pPoll->bStarted) {
        __atomic_store_n(&pPoll->bStop, TRUE, __ATOMIC_RELEASE);
        // A paused loop would never get to read bStop, and one asleep in the poll would read it
        // late; hence the event is set and the poll woken after the flag is stored.
        mosUmtEvent_Set(&pPoll->pauseEvent);
        netPoll_Wakeup(pPoll);
        mosUmtBound_Destroy(&pPoll->umtBound, TRUE);
        pPoll->bStarted = FALSE;
    }
    // Removals still pending are finished here, now that the loop no longer does it, so that the
    // socket count checked next can reach 0.
    netPoll_ProcessToRemSockets(pPoll);
    MOS_ASSERT(pPoll->dbgQuery.numOfSocketsInArray == 0);
    MOS_ASSERT(MOS_DLIST__GET_COUNT(&pPoll->mitWaiters) == 0);
    netPoll_DestroyIntrn(pPoll);
    mosObjType_UnregObj(&netProbo_GetTypes()->pollType, &pPoll->proboObj);
    mosUmtEvent_Destroy(&pPoll->pauseEvent);
    mosFastlock_Destroy(&pPoll->lock);
}
