// Event log: cluster events queued by posting threads and written by one
// writer thread into a local database. What the rest of the runtime relies
// on today is the flush before going down, which the panic path calls; it
// returns at once while the log is not running.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"

#define TIMESTAMP_SIZE 34
#define HOST_NAME_SIZE 64
#define EVENT_MESSAGE_LEN 512
#define MOS_EVENTLOG__FILE_NAME_LEN 256

typedef char EventMessage[EVENT_MESSAGE_LEN];

// Both queues are doubly linked: posting puts a record at the head, the
// writer takes the oldest from the tail.
typedef GenericListNode GenericQueueNode;
typedef GenericListAnchor GenericQueueAnchor;

// One queued event.
typedef struct _EventRecord {
    UINT32 eventTypeId;
    UINT32 severity;
    char timestamp[TIMESTAMP_SIZE];
    char machineName[HOST_NAME_SIZE];
    EventMessage message;
    EventMessage moreInfo;
    GenericQueueNode queueNode;
} EventRecord;

// The single instance g_eventLog.
typedef struct _EventLog {
    EventRecord *eventRecs;
    UINT32 numEventRecs;
    GenericQueueAnchor postedEventsQueue;
    GenericQueueAnchor freeEventsQueue;
    MosFastlock_Base queueLock; // guards both queues
    MosOsw_CondVar postedCondVar; // wakes the writer
    char machineName[HOST_NAME_SIZE];
    char fileName[MOS_EVENTLOG__FILE_NAME_LEN]; // the database path
    MosOsThrd writerThrd;
    MosOsw_CondVar dumpCondVar; // signalled after each writer pass
} EventLog;

// Settings from the event log's key table.
typedef struct _MosEventlogConfig {
    char filename[MOS_EVENTLOG__FILE_NAME_LEN];
    UINT32 queueSize;
    UINT32 writerSleepTimeSec;
    UINT32 eventsPerBurst;
    BOOL bDumpEvents;          // flush on demand (before going down)
    UINT32 milliToDumpEvents;  // how long a flush waits; 0: without limit
    BOOL rotateWithPython;
} MosEventlogConfig;

extern EventLog g_eventLog;
extern MosEventlogConfig g_eventlogConfig;

// Lets queued events reach the database before the process goes down: when
// the log runs and flushing is configured and events are queued, wakes the
// writer and waits for its pass (at most milliToDumpEvents ms; 0: without
// limit). Returns at once otherwise. Never fails.
void mosEventlog_DumpNow(void);
