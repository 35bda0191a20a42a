/*
 * Sets up the layers for asynchronous-I/O tests, records completions, and puts an adjustable
 * wrapper in front of the kernel calls. A started request carries a pointer to its completion
 * recorder, which the callback follows to append the request and wake waiters. Submissions and
 * event collection pass through static functions that find the installed wrapper, apply the faults
 * set on it and forward to the native operations. Each recorder and each wrapper guards its state
 * with its own mutex, because tests and I/O threads touch it concurrently.
 */
#include "support/async_io_env.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <unistd.h>

KavTestAioLayers::KavTestAioLayers(const MosAsyncIO_InitParams *pParams)
{
    EXPECT_EQ(mosIOLayer_Init(nullptr), MOS_RC__SUCCESS);
    EXPECT_EQ(mosAsyncIOLayer_Create(pParams), MOS_RC__SUCCESS);
}

// Tears down in reverse order of construction, as asynchronous I/O was created on top of file I/O.
KavTestAioLayers::~KavTestAioLayers()
{
    mosAsyncIOLayer_Destroy();
    mosIOLayer_Destroy();
}

void KavTestAioDone::CK(MosAsyncObj *pAsyncObj)
{
    // The callback receives only the embedded callerCK member, so the enclosing request is
    // recovered from that member's address.
    KavTestAioReq *pReq = MOS_START_OF_STRUCT(pAsyncObj, KavTestAioReq, req.callerCK);
    KavTestAioDone *pDone = pReq->pDone;
    std::lock_guard<std::mutex> guard(pDone->mutex_);
    pReq->ckTid = gettid();
    pReq->numCalls++;
    pDone->done_.push_back(pReq);
    pDone->cond_.notify_all();
}

// Counts from the recorder's construction, not from this call: after 3 completions, WaitFor(3)
// returns at once and one more needs WaitFor(4).
bool KavTestAioDone::WaitFor(size_t n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return done_.size() >= n; });
}

std::vector<KavTestAioReq *> KavTestAioDone::Done()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
}

void kavTest_AioStart(KavTestAioReq *pReq, KavTestAioDone *pDone, MosAsyncIO_FileHandle *pHandle, void *pBuf,
                      UINT64 offset, UINT32 size, bool bWrite)
{
    // These fields are set before the hand-over because the callback may run before
    // mosAsyncIO_DoIO returns.
    pReq->pDone = pDone;
    pReq->ckTid = 0;
    pReq->numCalls = 0;
    mosAsyncIOReq_Init(&pReq->req, pHandle->pFile, KavTestAioDone::CK, pBuf, offset, size, bWrite ? TRUE : FALSE);
    EXPECT_EQ(mosAsyncIO_DoIO(&pReq->req), MOS_RC__PENDING);
}

// Yields an empty string when the thread has already exited, since its comm file can no longer be
// opened.
std::string kavTest_ThreadName(pid_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

#define KAV_TEST_AIO_BOUND std::chrono::seconds(5)

const MosAsyncIO_KernelOps KavTestAioKernel::ops_ = {io_setup, KavTestAioKernel::Submit, KavTestAioKernel::GetEvents,
                                                     io_destroy};
// The operations are plain functions without an instance argument, so Submit and GetEvents reach
// the wrapper through this pointer.
KavTestAioKernel *KavTestAioKernel::pInstalled_ = nullptr;

KavTestAioKernel::KavTestAioKernel()
{
    EXPECT_EQ(pInstalled_, nullptr);
    pInstalled_ = this;
    mosAsyncIOOS_SetKernelOps(&ops_);
}

KavTestAioKernel::~KavTestAioKernel()
{
    // The table is withdrawn before the pointer is cleared, because Submit and GetEvents
    // dereference pInstalled_ unchecked.
    mosAsyncIOOS_SetKernelOps(nullptr);
    pInstalled_ = nullptr;
}

void KavTestAioKernel::RefuseWithEagain(int numSubmissions)
{
    std::lock_guard<std::mutex> guard(mutex_);
    eagainLeft_ = numSubmissions;
}

void KavTestAioKernel::AcceptOnly(long numRequests)
{
    std::lock_guard<std::mutex> guard(mutex_);
    acceptLimit_ = numRequests;
}

void KavTestAioKernel::FailSubmissions(int err)
{
    std::lock_guard<std::mutex> guard(mutex_);
    otherError_ = err;
}

void KavTestAioKernel::FailCompletionsAt(std::initializer_list<UINT64> offsets)
{
    std::lock_guard<std::mutex> guard(mutex_);
    failOffsets_ = offsets;
}

std::vector<KavTestAioSubmitCall> KavTestAioKernel::Calls()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

void KavTestAioKernel::CloseGate()
{
    std::lock_guard<std::mutex> guard(mutex_);
    bGateClosed_ = true;
}

void KavTestAioKernel::OpenGate()
{
    std::lock_guard<std::mutex> guard(mutex_);
    bGateClosed_ = false;
    cond_.notify_all();
}

bool KavTestAioKernel::ReaperAtGate()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, KAV_TEST_AIO_BOUND, [&] { return bReaperAtGate_; });
}

bool KavTestAioKernel::Step(long minEvents)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The pass count is read under the same lock that grants the step, so a pass finished earlier
    // cannot satisfy the wait below.
    int passes = passes_;
    stepMinEvents_ = minEvents;
    steps_ = 1;
    cond_.notify_all();
    return cond_.wait_for(lock, KAV_TEST_AIO_BOUND, [&] { return passes_ > passes && bReaperAtGate_; });
}

int KavTestAioKernel::Submit(io_context_t ctx, long nr, struct iocb **ppIocbs)
{
    KavTestAioKernel *pSelf = pInstalled_;
    long offered = nr;
    {
        std::lock_guard<std::mutex> guard(pSelf->mutex_);
        KavTestAioSubmitCall call{gettid(), {}};
        for (long i = 0; i < nr; i++) {
            call.offsets.push_back((UINT64)ppIocbs[i]->u.c.offset);
        }
        // Recorded before any fault applies, so Calls() also lists refused batches, with all the
        // offsets offered.
        pSelf->calls_.push_back(call);
        if (pSelf->otherError_ != 0) {
            return -pSelf->otherError_;
        }
        if (pSelf->eagainLeft_ > 0) {
            pSelf->eagainLeft_--;
            return -EAGAIN;
        }
        // With a limit of 3 and a batch of 8, only the first 3 requests are forwarded and the
        // limit is cleared; a batch of 3 or fewer passes whole and leaves it set.
        if (pSelf->acceptLimit_ > 0 && pSelf->acceptLimit_ < nr) {
            offered = pSelf->acceptLimit_;
            pSelf->acceptLimit_ = 0;
        }
    }
    return mosAsyncIOOS_GetNativeOps()->pSubmit(ctx, offered, ppIocbs);
}

int KavTestAioKernel::GetEvents(io_context_t ctx, long minNr, long nr, struct io_event *pEvents,
                                struct timespec *pTimeout)
{
    KavTestAioKernel *pSelf = pInstalled_;
    struct timespec stepTimeout = {5, 0}; // a step waits for its events even on a loaded machine
    {
        std::unique_lock<std::mutex> lock(pSelf->mutex_);
        if (pSelf->bGateClosed_) {
            pSelf->bReaperAtGate_ = true;
            pSelf->cond_.notify_all();
            // The wait releases the mutex, letting a test call Step or OpenGate; when the bound
            // expires, the reaper goes on with its own arguments.
            pSelf->cond_.wait_for(lock, KAV_TEST_AIO_BOUND, [&] { return !pSelf->bGateClosed_ || pSelf->steps_ > 0; });
            pSelf->bReaperAtGate_ = false;
            if (pSelf->steps_ > 0) {
                pSelf->steps_--;
                pSelf->passes_++;
                minNr = pSelf->stepMinEvents_;
                pTimeout = &stepTimeout;
            }
        }
    }
    // Called without the mutex, as collecting can block and would otherwise stall submissions and
    // the test's control calls.
    int num = mosAsyncIOOS_GetNativeOps()->pGetEvents(ctx, minNr, nr, pEvents, pTimeout);
    std::lock_guard<std::mutex> guard(pSelf->mutex_);
    for (int i = 0; i < num; i++) {
        UINT64 offset = (UINT64)pEvents[i].obj->u.c.offset;
        if (std::find(pSelf->failOffsets_.begin(), pSelf->failOffsets_.end(), offset) != pSelf->failOffsets_.end()) {
            // The real transfer has already taken place; only its reported result is replaced, by
            // a negative errno value.
            pEvents[i].res = (unsigned long)(long)-EIO;
        }
    }
    return num;
}
