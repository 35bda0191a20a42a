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
#include "support/trace_capture.h"
#include "usr/mos_async_io.h"
#include "usr/mos_io.h"

// What an asynchronous-I/O test stands on, for the life of the test: the
// trace capture with the registry, OS-thread, tick and trace layers, then
// file I/O and asynchronous I/O with the given fault injection (NULL: off).
// Constructed before any context, destroyed after the last.
class KavTestAioLayers {
public:
    explicit KavTestAioLayers(const MosAsyncIO_InitParams *pParams = nullptr);
    ~KavTestAioLayers();
    KavTestAioLayers(const KavTestAioLayers &) = delete;
    KavTestAioLayers &operator=(const KavTestAioLayers &) = delete;

    KavTestTraceCapture capture;
};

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
