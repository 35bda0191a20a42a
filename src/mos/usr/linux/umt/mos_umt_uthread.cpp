#include "usr/linux/umt/mos_umt_uthread.h"

#include <pthread.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "mos_assert.h"
#include "usr/linux/x86_64/mos_jmp.h"

static thread_local MosUmt_Tls umtTls_G;

__attribute__((noipa)) MosUmt_Tls *mosUmt_Tls(void)
{
    MosUmt_Tls *pTls = &umtTls_G;
    __asm__ volatile("" : "+r"(pTls));
    return pTls;
}

void mosUmt_PrepareEntry(HMosUmt_UThread hUmt)
{
    mos_JmpInitContext(&hUmt->umtEntry, mosUmt_StackTop(hUmt), mosUmt_StartFunc, hUmt);
}

void mosUmt_SwitchOut(void **ppFakeStack)
{
    mosUmt_Tls()->ppFakeStack = ppFakeStack;
}

#if defined(__SANITIZE_ADDRESS__)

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

void mosUmt_SwitchIn(void *) {}

void mosUmt_SwitchStart(const void *, size_t) {}

void mosUmt_CurrentStackBounds(HMosUmt_UThread, const void **ppBottom, size_t *pSize)
{
    *ppBottom = nullptr;
    *pSize = 0;
}

#endif

MosTicks_Cnt mosUmt_SampleThreadTick(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    INT64 nanos = (INT64)now.tv_sec * 1000000000LL + now.tv_nsec;
    MosUmt_Tls *pTls = mosUmt_Tls();
    if (!pTls->bTickValid || pTls->tickCoarseNanos != nanos) {
        pTls->tick = mosTicks_GetCurrentThreadTick();
        pTls->tickCoarseNanos = nanos;
        pTls->bTickValid = TRUE;
    }
    return pTls->tick;
}
