// The uthread event: a flag that uthreads wait for. An automatic event lets
// one waiter through per set and clears itself; a manual event stays set,
// letting every waiter through, until it is reset. Setting may be done from
// any OS thread; waiting only from a uthread.
#pragma once

#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

typedef struct _MosUmt_Event {
    MosFastlock_Base lock;
    BOOL bSignalled;
    BOOL bAutomatic;                      // auto-reset: one waiter per set
    MosUmt_UThreadListAnchor waitersList; // newest at the head, served from the tail
} MosUmt_Event;

void mosUmtEvent_Init(MosUmt_Event *pEvent, BOOL bAutomatic);
// Panics while uthreads wait.
void mosUmtEvent_Destroy(MosUmt_Event *pEvent);
// Without waiters: the event becomes set. With waiters: an automatic event
// wakes the oldest one and stays clear; a manual one becomes set and wakes
// them all, oldest first.
void mosUmtEvent_Set(MosUmt_Event *pEvent);
// Clears a manual event; panics on an automatic one.
void mosUmtEvent_Reset(MosUmt_Event *pEvent);
// Returns at once when the event is set (consuming it when automatic), else
// after a set.
void mosUmtEvent_Wait(MosUmt_Event *pEvent);
// Not supported: ends the process.
[[noreturn]] void mosUmtEvent_Pulse(MosUmt_Event *pEvent);
// Waiting uthreads.
UINT32 mosUmtEvent_Waiters(MosUmt_Event *pEvent);
