// Helpers of the asynchronous-I/O tests: the layers they stand on, requests
// that record their completion, and a scratch file opened in a context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/runtime_layers.h"
#include "usr/mos_async_io.h"
#include "usr/mos_io.h"

Mos_RC kavTest_AsyncIOLayerLoad(void *pArg);

// The registry, file I/O and asynchronous I/O (fault injection off). The
// OS-thread layer comes with each test's KavTestTraceCapture, which must
// therefore exist before a context starts its threads and stay until it is
// destroyed.
#define KAV_TEST_LAYERS__ASYNC_IO()                                                                    \
    KAV_TEST_LAYERS(KAV_TEST_LAYER__OBJ, (KavTest_Layer{mosIOLayer_Init, mosIOLayer_Destroy}),         \
                    (KavTest_Layer{kavTest_AsyncIOLayerLoad, mosAsyncIOLayer_Destroy}))

class KavTestAioDone;

// A request whose callback records it with its KavTestAioDone.
struct KavTestAioReq {
    MosAsyncIO_Req req;
    KavTestAioDone *pDone;
    pid_t ckTid; // the thread the callback ran on
    int numCalls;
};

// Completions in the order their callbacks ran.
class KavTestAioDone {
public:
    static void CK(MosAsyncObj *pAsyncObj);
    // Waits (at most 5 s) until n callbacks have run; FALSE on time-out.
    bool WaitFor(size_t n);
    std::vector<KavTestAioReq *> Done();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<KavTestAioReq *> done_;
};

// Prepares and hands over a read or write of pReq into pDone.
void kavTest_AioStart(KavTestAioReq *pReq, KavTestAioDone *pDone, MosAsyncIO_FileHandle *pHandle, void *pBuf,
                      UINT64 offset, UINT32 size, bool bWrite);

// The kernel name of a thread.
std::string kavTest_ThreadName(pid_t tid);
