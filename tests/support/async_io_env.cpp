#include "support/async_io_env.h"

#include <fstream>
#include <unistd.h>

KavTestAioLayers::KavTestAioLayers(const MosAsyncIO_InitParams *pParams)
{
    EXPECT_EQ(mosIOLayer_Init(nullptr), MOS_RC__SUCCESS);
    EXPECT_EQ(mosAsyncIOLayer_Create(pParams), MOS_RC__SUCCESS);
}

KavTestAioLayers::~KavTestAioLayers()
{
    mosAsyncIOLayer_Destroy();
    mosIOLayer_Destroy();
}

void KavTestAioDone::CK(MosAsyncObj *pAsyncObj)
{
    KavTestAioReq *pReq = MOS_START_OF_STRUCT(pAsyncObj, KavTestAioReq, req.callerCK);
    KavTestAioDone *pDone = pReq->pDone;
    std::lock_guard<std::mutex> guard(pDone->mutex_);
    pReq->ckTid = gettid();
    pReq->numCalls++;
    pDone->done_.push_back(pReq);
    pDone->cond_.notify_all();
}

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
    pReq->pDone = pDone;
    pReq->ckTid = 0;
    pReq->numCalls = 0;
    mosAsyncIOReq_Init(&pReq->req, pHandle->pFile, KavTestAioDone::CK, pBuf, offset, size, bWrite ? TRUE : FALSE);
    EXPECT_EQ(mosAsyncIO_DoIO(&pReq->req), MOS_RC__PENDING);
}

std::string kavTest_ThreadName(pid_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
