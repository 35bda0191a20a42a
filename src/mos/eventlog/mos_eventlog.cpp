#include "eventlog/mos_eventlog.h"

EventLog g_eventLog;

MosEventlogConfig g_eventlogConfig = {
    "eventlog.db", // filename
    1000,          // queueSize
    1,             // writerSleepTimeSec
    1000,          // eventsPerBurst
    TRUE,          // bDumpEvents
    50,            // milliToDumpEvents
    TRUE,          // rotateWithPython
};

// Set once the writer thread runs; read without the queue lock by a panic on
// any thread.
static BOOL bEventLogRunning_G;

void mosEventlog_DumpNow(void)
{
    if (!__atomic_load_n(&bEventLogRunning_G, __ATOMIC_ACQUIRE) || !g_eventlogConfig.bDumpEvents) {
        return;
    }
    MosFastlockGuard guard(&g_eventLog.queueLock);
    if (MOS_DLIST__GET_COUNT(&g_eventLog.postedEventsQueue) == 0) {
        return;
    }
    mosOSWCond_Signal(&g_eventLog.postedCondVar);
    if (g_eventlogConfig.milliToDumpEvents == 0) {
        mosOSWCond_Wait(&g_eventLog.dumpCondVar, &g_eventLog.queueLock);
    } else {
        (void)mosOSWCond_TimedWait(&g_eventLog.dumpCondVar, &g_eventLog.queueLock,
                                   g_eventlogConfig.milliToDumpEvents);
    }
}
