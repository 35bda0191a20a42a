/*
 * Exercises a pool of threads that runs work functions and then calls completion callbacks. Each
 * request is wrapped in a Job whose work function logs its id and whose callback logs the negated
 * id and raises a shared counter, so the log shows the order of work and completion. A Latch holds
 * a work function in place while the test looks at the pool. Tests wait for the counter, or for
 * the pool's destruction, before they read the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/panic_expect.h"
#include "support/runtime_layers.h"
#include "usr/mos_blocking.h"

namespace {

// Blocking pools start OS threads; the layer starts the default instance.
KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ,
                KavTest_Layer{[](void *) { return mosOsThrdLayer_Create(nullptr); }, mosOsThrdLayer_Destroy},
                KavTest_Layer{mosBlockingLayer_Init, mosBlockingLayer_Destroy});

// A latch a work function blocks on until the test opens it.
class Latch {
public:
    // The entry is counted before the caller blocks, so WaitEntered can return while the work is
    // still held. An open latch stays open, and later callers pass straight through.
    void Wait()
    {
        std::unique_lock<std::mutex> lk(m_);
        entered_++;
        // Workers and the test wait on the same condition variable for different conditions.
        // Waking just one could pick a held worker and leave WaitEntered asleep.
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    void WaitEntered(int n)
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return entered_ >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lk(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

struct Job {
    MosBlocking_Req req{};
    int id = 0;
    // With null, Work returns without blocking.
    Latch *pLatch = nullptr;
    std::vector<int> *pLog = nullptr;
    std::mutex *pLogLock = nullptr;
    std::atomic<int> *pDone = nullptr;

    void log(int v)
    {
        std::lock_guard<std::mutex> lk(*pLogLock);
        pLog->push_back(v);
    }
    static int Work(void *pContext)
    {
        Job *pJob = static_cast<Job *>(pContext);
        pJob->log(pJob->id);
        if (pJob->pLatch != nullptr) {
            pJob->pLatch->Wait();
        }
        // The pool stores this result in req.status: id 1 gives 101.
        return 100 + pJob->id;
    }
    static void Done(MosAsyncObj *pAsyncObj)
    {
        Job *pJob = reinterpret_cast<Job *>(MOS_START_OF_STRUCT(pAsyncObj, MosBlocking_Req, asyncObj));
        pJob->log(-pJob->id);
        // Counted last, so that once waitDone returns the log entry is already there and the test
        // can read log_ without the lock.
        pJob->pDone->fetch_add(1);
    }
};
// Done casts the request's address straight to a Job, which holds only while req is the first
// member.
static_assert(offsetof(Job, req) == 0);

class Blocking : public testing::Test {
protected:
    void make(Job &job, int id, Latch *pLatch)
    {
        job.id = id;
        job.pLatch = pLatch;
        job.pLog = &log_;
        job.pLogLock = &logLock_;
        job.pDone = &done_;
        job.req.workFunc = Job::Work;
        job.req.pContext = &job;
        job.req.asyncObj.pCK = Job::Done;
    }
    // A one-thread pool running `running_` (held at latch_) with `queued_`
    // waiting behind it.
    void startBusyPool(MosBlocking *pPool, const char *pName)
    {
        ASSERT_EQ(mosBlocking_Create(pPool, pName, 1), MOS_RC__SUCCESS);
        make(running_, 1, &latch_);
        make(queued_, 2, nullptr);
        EXPECT_EQ(mosBlocking_SubmitWait(pPool, &running_.req), MOS_RC__PENDING);
        // Without this wait the first request might still be queued, and the waiter count would
        // not reliably be 1.
        latch_.WaitEntered(1);
        EXPECT_EQ(mosBlocking_SubmitWait(pPool, &queued_.req), MOS_RC__PENDING);
    }
    void waitDone(int n)
    {
        while (done_.load() < n) {
            std::this_thread::yield();
        }
    }
    std::vector<int> log_;
    std::mutex logLock_;
    std::atomic<int> done_{0};
    Latch latch_;
    Job running_, queued_;
};

TEST_F(Blocking, OneThreadRunsRequestsInSubmissionOrderAndReportsTheirStatus)
{
    MosBlocking pool;
    startBusyPool(&pool, "one");
    EXPECT_EQ(mosBlocking_GetNumWaiters(&pool), 1u);
    // Registered behind the default instance.
    MosBlocking_Query q = kavTest_QueryObj<MosBlocking_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_BLOCKING, 1);
    // The whole record is compared: a 32-byte name padded with zeros, then three 4-byte counts at
    // offsets 32, 36 and 40.
    UINT8 expected[44] = {'o', 'n', 'e'};
    expected[32] = 1; // numBlockingThreads
    expected[36] = 1; // numRunningThreads
    expected[40] = 1; // waiters
    EXPECT_EQ(memcmp(&q, expected, sizeof(expected)), 0);

    latch_.Open();
    waitDone(2);
    EXPECT_EQ(log_, (std::vector<int>{1, -1, 2, -2}));
    EXPECT_EQ(running_.req.status, 101);
    EXPECT_EQ(queued_.req.status, 102);
    EXPECT_EQ(mosBlocking_GetNumWaiters(&pool), 0u);
    mosBlocking_Destroy(&pool);
}

// A pool that ran the jobs one by one would hang in WaitEntered(3), as the first job keeps the
// latch.
TEST_F(Blocking, SeveralThreadsRunRequestsSideBySide)
{
    MosBlocking pool;
    ASSERT_EQ(mosBlocking_Create(&pool, "three", 3), MOS_RC__SUCCESS);
    Latch latch;
    Job jobs[3];
    for (int i = 0; i < 3; i++) {
        make(jobs[i], i + 1, &latch);
        mosBlocking_SubmitWait(&pool, &jobs[i].req);
    }
    // All three are inside their work at once.
    latch.WaitEntered(3);
    latch.Open();
    waitDone(3);
    mosBlocking_Destroy(&pool);
}

TEST_F(Blocking, DestroyJoinsTheThreadsWithoutRunningQueuedWork)
{
    MosBlocking pool;
    startBusyPool(&pool, "stop");
    // Destroy blocks this thread until the worker ends, so another thread has to open the latch.
    std::thread opener([&] {
        // The running request finishes only once Destroy has begun.
        for (BOOL bDie = FALSE; !bDie; std::this_thread::yield()) {
            MosFastlockGuard guard(&pool.fastlock);
            bDie = pool.bDie;
        }
        latch_.Open();
    });
    mosBlocking_Destroy(&pool);
    opener.join();
    // Request 2 was neither run nor called back, hence no 2 and no -2.
    EXPECT_EQ(log_, (std::vector<int>{1, -1}));
}

// Completion callbacks run without the pool's lock: one may submit again.
TEST_F(Blocking, CallbackMaySubmitToTheSamePool)
{
    // Static, because a lambda used as a plain function pointer cannot capture locals.
    static MosBlocking pool;
    static Job chained;
    ASSERT_EQ(mosBlocking_Create(&pool, "chain", 1), MOS_RC__SUCCESS);
    Job first;
    make(first, 1, nullptr);
    make(chained, 2, nullptr);
    first.req.asyncObj.pCK = [](MosAsyncObj *pAsyncObj) {
        Job::Done(pAsyncObj);
        EXPECT_EQ(mosBlocking_GetNumWaiters(&pool), 0u);
        mosBlocking_SubmitWait(&pool, &chained.req);
    };
    mosBlocking_SubmitWait(&pool, &first.req);
    waitDone(2);
    EXPECT_EQ(log_, (std::vector<int>{1, -1, 2, -2}));
    mosBlocking_Destroy(&pool);
}

TEST_F(Blocking, DefaultInstanceServesNullPoolAndRequestsWithoutCallback)
{
    MosBlocking_Query q = kavTest_QueryObj<MosBlocking_Query>(PROBO_EXPORTS_OBJ_TYPE__MOS_BLOCKING, 0);
    EXPECT_STREQ(q.name, "Default blocker");
    EXPECT_EQ(q.numBlockingThreads, 1u);
    Job silent, loud;
    make(silent, 1, nullptr);
    silent.req.asyncObj.pCK = nullptr;
    make(loud, 2, nullptr);
    EXPECT_EQ(mosBlocking_SubmitWait(nullptr, &silent.req), MOS_RC__PENDING);
    EXPECT_EQ(mosBlocking_SubmitWait(nullptr, &loud.req), MOS_RC__PENDING);
    // Only loud has a callback, so the count stops at 1. The single thread finished silent before
    // it, which makes silent's status readable too.
    waitDone(1);
    EXPECT_EQ(log_, (std::vector<int>{1, 2, -2}));
    EXPECT_EQ(silent.req.status, 101);
    EXPECT_EQ(mosBlocking_GetNumWaiters(nullptr), 0u);
}

TEST_F(Blocking, MisuseEndsTheProcess)
{
    // Pool threads are running: the child must not inherit their locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MosBlocking pool;
    KAV_EXPECT_PANIC("numThreads > 0", mosBlocking_Create(&pool, "none", 0));
    startBusyPool(&pool, "twice");
    // The closed latch keeps queued_ in the pool's list, so a second submission trips the check on
    // its list node.
    KAV_EXPECT_PANIC("pNode->pPrev ==", mosBlocking_SubmitWait(&pool, &queued_.req));
    latch_.Open();
    waitDone(2);
    mosBlocking_Destroy(&pool);
}

} // namespace
