// Linux side of the user-mode thread core: the first context of a fresh
// block, the address-sanitizer bookkeeping of stack switches, the bounds of
// OS thread stacks and the cheap thread-tick sample taken at every resumption.
#pragma once

#include <time.h>

#include <cstddef>

#include "umt/mos_umt_uthread.h"

// The uthread state of one OS thread.
typedef struct _MosUmt_Tls {
    HMosUmt_UThread pUmt; // running here; during a switch, the uthread that just left
    MosUmt_Sched *pSched; // the scheduler whose thread this OS thread is
    void *pSchedThrd;     // that scheduler's record of this OS thread
    // Linux side.
    void **ppFakeStack;         // where the sanitizer keeps the state of the context being left
    const void *pOsStackBottom; // this OS thread's own stack, once read
    size_t osStackSize;
    struct timespec tickCoarse; // coarse clock at the last tick read
    MosTicks_Cnt tick;
    BOOL bTickValid;
    // This OS thread's wait counters (the umtWaits of its MosOsThrd), when
    // only this thread writes them; NULL: counted through the OS-thread layer.
    UINT64 *pUmtWaits;
} MosUmt_Tls;

// The calling OS thread's record. A uthread may go on on another OS thread
// after any switch, and an address of a thread-local computed before the
// switch would still name the old thread's copy: every use goes through this
// call, which the compiler may neither inline nor reuse.
MosUmt_Tls *mosUmt_Tls(void);

// Gives a block its entry context: resuming hUmt->umtEntry runs
// mosUmt_StartFunc(hUmt) on the block's own stack, with an empty frame chain.
void mosUmt_PrepareEntry(HMosUmt_UThread hUmt);
// The routine of every uthread (defined by the core).
[[noreturn]] void mosUmt_StartFunc(void *pArg);

// The bounds of the stack the calling code runs on: the block of the running
// uthread when the address lies in it, else the OS thread's own stack.
void mosUmt_CurrentStackBounds(HMosUmt_UThread hRunning, const void **ppBottom, size_t *pSize);

// The thread tick (mosTicks_GetCurrentThreadTick), read from the tick layer
// only when the coarse monotonic clock has moved since this OS thread last
// read it: ticks move only at clock interrupts, and a switch must not pay a
// system call. pTls is the calling OS thread's record.
MosTicks_Cnt mosUmt_SampleThreadTick(MosUmt_Tls *pTls);
