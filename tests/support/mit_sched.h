// Continuation tasks for tests. A scheduler: a few worker uthreads on a
// thread-pool scheduler serve one FIFO of ready tasks, so that tasks run on
// more than one OS thread at once and may continue on another thread after
// every wait; a task queued to run next goes to the head of the FIFO. Task
// records on the heap whose destructor scribbles over and frees them, so that
// any touch of a dead task shows (and the address sanitizer names it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "mit/mos_mit.h"
#include "support/umt_env.h"
#include "umt/mos_umt_sched_thrd.h"

struct KavTest_MitSched {
    MosMit_Scheduler sched; // first: a task's pSched is the object
    MosFastlock_Base lock;  // ready, idle and bStop
    MosMit_Anchor ready = {};
    std::vector<HMosUmt_UThread> idle;
    std::vector<HMosUmt_UThread> workers;
    bool bStop = false;
    std::atomic<UINT64> runs{0};

    // numWorkers uthreads on pUmtSched.
    KavTest_MitSched(MosUmt_Sched *pUmtSched, UINT32 numWorkers)
    {
        sched.pSchedCK = SchedCK;
        sched.pSchedNextCK = SchedNextCK;
        mosFastlock_Create(&lock, 0);
        for (UINT32 i = 0; i < numWorkers; i++) {
            HMosUmt_UThread hUmt =
                mosUmt_CreateUThreadEx(WorkerBody, this, pUmtSched, nullptr, TRUE, kavTest_NoClass());
            EXPECT_NE(hUmt, nullptr);
            workers.push_back(hUmt);
        }
    }

    // Lets the workers run what is queued, then ends them.
    ~KavTest_MitSched()
    {
        mosFastlock_Acquire(&lock);
        bStop = true;
        std::vector<HMosUmt_UThread> toWake;
        toWake.swap(idle);
        mosFastlock_Release(&lock);
        for (HMosUmt_UThread hUmt : toWake) {
            mosUmt_ResumeUThread(hUmt);
        }
        for (HMosUmt_UThread hUmt : workers) {
            mosUmt_JoinSync(hUmt);
        }
        mosFastlock_Destroy(&lock);
    }
    KavTest_MitSched(const KavTest_MitSched &) = delete;
    KavTest_MitSched &operator=(const KavTest_MitSched &) = delete;

    MosMit_Scheduler *Sched() { return &sched; }

    // TRUE on one of this scheduler's workers.
    bool RunsHere()
    {
        HMosUmt_UThread hSelf = mosUmt_GetUThreadHdlNoAssert();
        for (HMosUmt_UThread hUmt : workers) {
            if (hUmt == hSelf) {
                return true;
            }
        }
        return false;
    }

    // For a scheduler without workers: runs what is queued on this thread,
    // as a poll loop does; returns how many ran.
    UINT32 RunQueued()
    {
        UINT32 ran = 0;
        for (;;) {
            mosFastlock_Acquire(&lock);
            MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&ready);
            mosFastlock_Release(&lock);
            if (pNode == nullptr) {
                return ran;
            }
            PMosMit pMit = MOS_START_OF_STRUCT(pNode, MosMit, node);
            mosMit_Run(pMit, pMit->nextRC);
            ran++;
        }
    }

    static KavTest_MitSched *Of(PMosMit pMit) { return reinterpret_cast<KavTest_MitSched *>(pMit->pSched); }

    static void SchedCK(PMosMit pMit) { Of(pMit)->Queue(pMit, true); }
    static void SchedNextCK(PMosMit pMit) { Of(pMit)->Queue(pMit, false); }

    void Queue(PMosMit pMit, bool bAtTail)
    {
        HMosUmt_UThread hWake = nullptr;
        mosFastlock_Acquire(&lock);
        if (bAtTail) {
            MOS_DLIST__ADD_NODE_AT_TAIL(&ready, &pMit->node);
        } else {
            MOS_DLIST__ADD_NODE_AT_HEAD(&ready, &pMit->node);
        }
        if (!idle.empty()) {
            hWake = idle.back();
            idle.pop_back();
        }
        mosFastlock_Release(&lock);
        if (hWake != nullptr) {
            mosUmt_ResumeUThread(hWake);
        }
    }

    static void WorkerBody(void *pArg) { static_cast<KavTest_MitSched *>(pArg)->Work(); }

    void Work()
    {
        mosFastlock_Acquire(&lock);
        for (;;) {
            MosMit_Node *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&ready);
            if (pNode != nullptr) {
                mosFastlock_Release(&lock);
                PMosMit pMit = MOS_START_OF_STRUCT(pNode, MosMit, node);
                mosMit_Run(pMit, pMit->nextRC);
                runs++;
                mosFastlock_Acquire(&lock);
                continue;
            }
            if (bStop) {
                break;
            }
            // Suspends holding the lock, so a queueing thread that finds this
            // worker idle can only resume it once it has left its OS thread.
            idle.push_back(mosUmt_GetUThreadHdl());
            mosUmt_SuspendUThread(&lock, MOS_OS_THRD__UMT_WAIT_TYPE__COND, this);
        }
        mosFastlock_Release(&lock);
    }
};

// What the destructors of a test's tasks report.
struct KavTest_MitEnds {
    std::atomic<int> dtors{0};
    std::atomic<UINT32> lastFinal{MOS_RC__ILLEGAL}; // nextRC seen by the last destructor
};

#define KAV_TEST_MIT__FRAMES 8

struct KavTest_Mit {
    union {
        MosMit mit;
        UINT8 space[MOS_MIT__SIZE(KAV_TEST_MIT__FRAMES)];
    };
    KavTest_MitEnds *pEnds;
};

inline void kavTest_MitDtor(PMosMit pMit)
{
    KavTest_Mit *pTask = reinterpret_cast<KavTest_Mit *>(pMit);
    KavTest_MitEnds *pEnds = pTask->pEnds;
    pEnds->lastFinal = pMit->nextRC;
    memset(pTask->space, 0xA5, sizeof(pTask->space));
    // Keeps the compiler from dropping the scribble as a store before free.
    __asm__ __volatile__("" : : "r"(pTask->space) : "memory");
    delete pTask;
    pEnds->dtors++;
}

// An INIT task of KAV_TEST_MIT__FRAMES user frames on pSched whose
// destructor reports to pEnds.
inline PMosMit kavTest_NewMit(PMosMit_Scheduler pSched, void *pContext, KavTest_MitEnds *pEnds, bool bJoinable)
{
    KavTest_Mit *pTask = new KavTest_Mit;
    pTask->pEnds = pEnds;
    mosMit_Init(&pTask->mit, pSched, kavTest_MitDtor, pContext, KAV_TEST_MIT__FRAMES);
    if (bJoinable) {
        mosMit_SetJoinable(&pTask->mit);
    }
    return &pTask->mit;
}

inline MosMit_State kavTest_MitState(PMosMit pMit)
{
    return __atomic_load_n(&pMit->state, __ATOMIC_SEQ_CST);
}

// Waits (bounded) until the joinable pMit has died, then joins it from
// this OS thread and returns its final result.
inline Mos_RC kavTest_JoinWhenDead(PMosMit pMit)
{
    EXPECT_TRUE(kavTest_WaitFor([&] { return kavTest_MitState(pMit) == MOS_MIT_STATE__DEAD; }));
    return mosMit_JoinSync(pMit);
}

// Two worker uthreads on two OS threads, so that a task resumed from one
// thread may run on the other before the step that waited has returned.
class KavTest_MitFixture : public testing::Test {
protected:
    KavTest_UmtPool pool{2};
    KavTest_MitSched sched{pool.Sched(), 2};
    KavTest_MitEnds ends;
};
