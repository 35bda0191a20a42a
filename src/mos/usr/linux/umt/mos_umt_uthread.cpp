// The thread-local record, its accessors and the sanitizer hooks of the
// uthread core: what they must guarantee is part of the switch protocol
// written at the top of umt/mos_umt_uthread.cpp.
#include "usr/linux/umt/mos_umt_uthread.h"

#include <pthread.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "mos_assert.h"
#include "usr/linux/x86_64/mos_jmp.h"

static thread_local MosUmt_Tls umtTls_G;

// The address of this OS thread's record. Used only inside the accessors
// below, none of which switches: their noipa attribute is what keeps a
// caller from reusing an address across a switch; the asm keeps the compiler
// from proving the result constant and treating the accessors as pure.
#define MOS_UMT__TLS() \
    ({                                         \
        MosUmt_Tls *pTls_ = &umtTls_G;         \
        __asm__ volatile("" : "+r"(pTls_));    \
        pTls_;                                 \
    })

__attribute__((noipa)) MosUmt_Tls *mosUmt_Tls(void)
{
    return MOS_UMT__TLS();
}

// The accessors read the record directly, one call per access on the
// switch path.
__attribute__((noipa)) MosUmt_Sched *mosUmt_GetCurSched(void)
{
    return MOS_UMT__TLS()->pSched;
}

__attribute__((noipa)) void mosUmt_SetCurSched(MosUmt_Sched *pSched)
{
    MOS_UMT__TLS()->pSched = pSched;
}

__attribute__((noipa)) void *mosUmt_GetCurSchedThrd(void)
{
    return MOS_UMT__TLS()->pSchedThrd;
}

__attribute__((noipa)) void mosUmt_SetCurSchedThrd(void *pSchedThrd)
{
    MOS_UMT__TLS()->pSchedThrd = pSchedThrd;
}

__attribute__((noipa)) HMosUmt_UThread mosUmt_SetCurUmt(HMosUmt_UThread hUmt)
{
    MosUmt_Tls *pTls = MOS_UMT__TLS();
    HMosUmt_UThread hPrev = pTls->pUmt;
    pTls->pUmt = hUmt;
    return hPrev;
}

__attribute__((noipa)) MosUmt_Sched *mosUmt_GetCurSchedAndThrd(void **ppSchedThrd)
{
    MosUmt_Tls *pTls = MOS_UMT__TLS();
    *ppSchedThrd = pTls->pSchedThrd;
    return pTls->pSched;
}

__attribute__((noipa)) void mosUmt_SetCurWaitCounters(UINT64 *pUmtWaits)
{
    MOS_UMT__TLS()->pUmtWaits = pUmtWaits;
}

__attribute__((noipa)) HMosUmt_UThread mosUmt_GetNoStateCheck(void)
{
    return MOS_UMT__TLS()->pUmt;
}

void mosUmt_PrepareEntry(HMosUmt_UThread hUmt)
{
    mos_JmpInitContext(&hUmt->umtEntry, mosUmt_StackTop(hUmt), mosUmt_StartFunc, hUmt);
}

#if defined(__SANITIZE_ADDRESS__)

void mosUmt_SwitchOut(void **ppFakeStack)
{
    mosUmt_Tls()->ppFakeStack = ppFakeStack;
}

void mosUmt_SwitchIn(void *pFakeStack)
{
    __sanitizer_finish_switch_fiber(pFakeStack, nullptr, nullptr);
}

void mosUmt_SwitchStart(const void *pBottom, size_t size)
{
    __sanitizer_start_switch_fiber(mosUmt_Tls()->ppFakeStack, pBottom, size);
}

static void mosUmt_OsStackBounds(const void **ppBottom, size_t *pSize)
{
    MosUmt_Tls *pTls = mosUmt_Tls();
    if (pTls->pOsStackBottom == nullptr) {
        pthread_attr_t attr;
        void *pAddr = nullptr;
        size_t size = 0;
        int ret = pthread_getattr_np(pthread_self(), &attr);
        MOS_ASSERT(ret == 0);
        ret = pthread_attr_getstack(&attr, &pAddr, &size);
        MOS_ASSERT(ret == 0);
        pthread_attr_destroy(&attr);
        pTls->pOsStackBottom = pAddr;
        pTls->osStackSize = size;
    }
    *ppBottom = pTls->pOsStackBottom;
    *pSize = pTls->osStackSize;
}

void mosUmt_CurrentStackBounds(HMosUmt_UThread hRunning, const void **ppBottom, size_t *pSize)
{
    // The frame, not a local: with fake stacks the sanitizer moves locals
    // to the heap.
    const char *pHere = static_cast<const char *>(__builtin_frame_address(0));
    if (hRunning != nullptr && pHere >= (const char *)hRunning->pEndStack && pHere < (const char *)hRunning) {
        *ppBottom = hRunning->pEndStack;
        *pSize = (size_t)((const char *)hRunning - (const char *)hRunning->pEndStack);
        return;
    }
    mosUmt_OsStackBounds(ppBottom, pSize);
}

#else

void mosUmt_CurrentStackBounds(HMosUmt_UThread, const void **ppBottom, size_t *pSize)
{
    *ppBottom = nullptr;
    *pSize = 0;
}

#endif

MosTicks_Cnt mosUmt_SampleThreadTick(MosUmt_Tls *pTls)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (!pTls->bTickValid || pTls->tickCoarse.tv_nsec != now.tv_nsec || pTls->tickCoarse.tv_sec != now.tv_sec) {
        pTls->tick = mosTicks_GetCurrentThreadTick();
        pTls->tickCoarse = now;
        pTls->bTickValid = TRUE;
    }
    return pTls->tick;
}
