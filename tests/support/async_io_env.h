// Helpers of the asynchronous-I/O tests: the layers they stand on, requests
// that record their completion, and a scratch file opened in a context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_layers.h"
#include "support/trace_capture.h"
#include "support/wait_for.h"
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

// Polls pred until it holds: true, or false after 5 s. For what a reaper
// finishes after the callbacks a test waits for (giving context slots back,
// closing a file whose last request completed).
template <typename Pred>
bool kavTest_AioEventually(Pred pred)
{
    return kavTest_WaitFor(pred);
}

// The kernel name of a thread.
std::string kavTest_ThreadName(pid_t tid);

// One submission the kernel was offered: the offering thread and the byte
// offsets of its requests, in order.
struct KavTestAioSubmitCall {
    pid_t tid;
    std::vector<UINT64> offsets;
};

// A wrapper around the kernel's calls for the contexts created while it
// lives: it passes requests on to the real kernel, records every submission,
// and on request refuses submissions (EAGAIN or another error), accepts only
// part of a batch, reports EIO for completions at chosen offsets, or holds
// the reaper before it collects events (the gate) so that a test sees the
// state between two of its turns. One at a time.
class KavTestAioKernel {
public:
    KavTestAioKernel();
    ~KavTestAioKernel();
    KavTestAioKernel(const KavTestAioKernel &) = delete;
    KavTestAioKernel &operator=(const KavTestAioKernel &) = delete;

    void RefuseWithEagain(int numSubmissions);
    void AcceptOnly(long numRequests);      // of the next batch
    void FailSubmissions(int err);          // every later one, with -err
    void FailCompletionsAt(std::initializer_list<UINT64> offsets);
    std::vector<KavTestAioSubmitCall> Calls();

    void CloseGate();
    void OpenGate();
    // Waits (at most 5 s) until the reaper stands at the closed gate.
    bool ReaperAtGate();
    // Lets the reaper collect at least minEvents completions and run one
    // whole turn; waits (at most 5 s) until it is back at the gate.
    bool Step(long minEvents);

private:
    static int Submit(io_context_t ctx, long nr, struct iocb **ppIocbs);
    static int GetEvents(io_context_t ctx, long minNr, long nr, struct io_event *pEvents, struct timespec *pTimeout);
    static const MosAsyncIO_KernelOps ops_;
    static KavTestAioKernel *pInstalled_;

    std::mutex mutex_;
    std::condition_variable cond_;
    int eagainLeft_ = 0;
    long acceptLimit_ = 0;
    int otherError_ = 0;
    std::vector<UINT64> failOffsets_;
    std::vector<KavTestAioSubmitCall> calls_;
    bool bGateClosed_ = false;
    int steps_ = 0;
    long stepMinEvents_ = 1;
    int passes_ = 0;
    bool bReaperAtGate_ = false;
};
