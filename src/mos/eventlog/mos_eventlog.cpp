/*
 * Takes events from any thread, hands them to a writer thread and keeps a periodic rotation script
 * running beside it. A record moves from the free queue to the posting thread, which fills it,
 * passes it to remote syslog, links it into the posted queue and wakes the writer.
 * mosEventLog_Init must follow the loading of the configuration, because it reads the file name
 * and queue size once. Until it has started the writer, posts are merely traced. The per-type
 * tables are generated from one event list, so an event number indexes each of them.
 */
#include "eventlog/mos_eventlog.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "eventlog/mos_eventlog_sql.h"
#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_process.h"
#include "usr/linux/mos_sock.h"
#include "usr/mos_remote_syslog.h"
#include "usr/mos_trace.h"

#define MOS_EVENTLOG__LOCK_CLASS ((MosContentionId)0)
// The type's format and the caller's more-info format, joined by a BEL.
#define MOS_EVENTLOG__JOINED_LEN 1024
// The first BEL in the finished text is taken as the split point, so neither a type's format nor
// the arguments it prints may contain one.
#define MOS_EVENTLOG__MORE_SEPARATOR '\a'

EventLog g_eventLog;

// These defaults hold until the configuration loader writes through the key table below. The table
// repeats each of them as its last argument, so a default has to be changed in both places.
MosEventlogConfig g_eventlogConfig = {
    MOS_EVENTLOG__DEFAULT_FILE_NAME, // filename
    1000,                            // queueSize
    1,                               // writerSleepTimeSec
    1000,                            // eventsPerBurst
    TRUE,                            // bDumpEvents
    50,                              // milliToDumpEvents
    TRUE,                            // rotateWithPython
};

// Each row points into g_eventlogConfig, so loading a key changes the live setting. A new row also
// needs MOS_EVENTLOG__NUM_CONF_ENTRIES raised, since that count sizes the array and is reported to
// the loader.
static const MosConfEntry g_eventLogConfEntries[MOS_EVENTLOG__NUM_CONF_ENTRIES] = {
    mosConfEntry_String("eventlog_filename", g_eventlogConfig.filename, MOS_EVENTLOG__DEFAULT_FILE_NAME),
    mosConfEntry_Int("eventlog_queue_size", &g_eventlogConfig.queueSize, 1, 10000, 1, 1000),
    mosConfEntry_Int("eventlog_writer_sleep_sec", &g_eventlogConfig.writerSleepTimeSec, 1, 10000, 1, 1),
    mosConfEntry_Int("eventlog_events_per_burst", &g_eventlogConfig.eventsPerBurst, 100, 1000000, 1, 1000),
    mosConfEntry_Bool("eventlog_dump_events", &g_eventlogConfig.bDumpEvents, TRUE),
    mosConfEntry_Int("eventlog_dump_events_wait_milli", &g_eventlogConfig.milliToDumpEvents, 0, 10000, 1, 50),
    mosConfEntry_Bool("eventlog_rotate_with_python", &g_eventlogConfig.rotateWithPython, TRUE),
};

// Indexed by mosEvent_Severity, so the order must follow the enum: mosSeverity_Error is 3 and
// finds "Error".
const char *const mosSeverityNames[mosSeverity_Last + 1] = {"Undefined", "Info",     "Warning",
                                                            "Error",     "Critical", "Last"};

// Row 13 of the event list puts its format in slot 13 here and "EVENT__CLI_COMMAND_FAILED" in slot
// 13 of the code names. A gap in the numbers would leave a null format that mosEvent_Post hands to
// vsnprintf.
const char *const mosEvent_Messages[MOS_EVENT__NUM_TYPES] = {
#define MOS_EVENT__MESSAGE(name, number, severity, scope, bConf, format) [number] = format,
    ALL_EVENTS_TABLE(MOS_EVENT__MESSAGE)
#undef MOS_EVENT__MESSAGE
};
const char *const mosEvent_CodeNames[MOS_EVENT__NUM_TYPES] = {
#define MOS_EVENT__CODE_NAME(name, number, severity, scope, bConf, format) [number] = "EVENT__" #name,
    ALL_EVENTS_TABLE(MOS_EVENT__CODE_NAME)
#undef MOS_EVENT__CODE_NAME
};
const mosEvent_Severity mosEvent_Severities[MOS_EVENT__NUM_TYPES] = {
#define MOS_EVENT__SEVERITY(name, number, severity, scope, bConf, format) [number] = mosSeverity_##severity,
    ALL_EVENTS_TABLE(MOS_EVENT__SEVERITY)
#undef MOS_EVENT__SEVERITY
};
const mosEvent_Scope mosEvent_Scopes[MOS_EVENT__NUM_TYPES] = {
#define MOS_EVENT__SCOPE(name, number, severity, scope, bConf, format) [number] = mosEventScope_##scope,
    ALL_EVENTS_TABLE(MOS_EVENT__SCOPE)
#undef MOS_EVENT__SCOPE
};
// TRUE for the two configuration-command events, 51 and 53; mosEventLog_PostInternal passes the
// flag on to the syslog writer.
const BOOL mosEvent_bIsConfArr[MOS_EVENT__NUM_TYPES] = {
#define MOS_EVENT__CONF(name, number, severity, scope, bConf, format) [number] = (bConf),
    ALL_EVENTS_TABLE(MOS_EVENT__CONF)
#undef MOS_EVENT__CONF
};

// Set once the writer thread runs; read without the queue lock by a panic on
// any thread.
static BOOL bEventLogRunning_G;
// Set on the first call of mosEventLog_Init and kept even if that call fails, so a failed start
// can't be retried in the same process.
static BOOL bEventLogInitCalled_G;

// The acquire load pairs with the release store in mosEventLog_Init: a thread that sees TRUE also
// sees the queues, the lock and the host name set up before it.
static BOOL mosEventLog_IsRunning(void)
{
    return __atomic_load_n(&bEventLogRunning_G, __ATOMIC_ACQUIRE);
}

void mosEventlog_GetConfVec(const MosConfEntry **ppVec, UINT32 *pVecSize)
{
    *ppVec = g_eventLogConfEntries;
    *pVecSize = MOS_EVENTLOG__NUM_CONF_ENTRIES;
}

// Uses the wall clock, so timestamps can step backwards when the system time is changed. The text
// takes 26 characters and a terminator, within the 34 of TIMESTAMP_SIZE.
Mos_RC mosEventLog_GetTimestampNow(char out_timestamp[TIMESTAMP_SIZE])
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    struct tm local;
    // The reentrant form is needed because several threads may post at once.
    localtime_r(&secs, &local);
    // Six digits: the field is microseconds, and a shorter one would read
    // 5 ms as ".5000".
    int len = snprintf(out_timestamp, TIMESTAMP_SIZE, "%04d-%02d-%02d %02d:%02d:%02d.%06d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (int)now.tv_usec);
    MOS_ASSERT(len > 0 && len < TIMESTAMP_SIZE);
    return MOS_RC__SUCCESS;
}

// ---- Rotation -----------------------------------------------------------------

MosEventLogRotateLayer mosEventLogRotateLayer_G = {};

// Stores the period without a lock, so it has to run before the rotation thread starts. A value of
// 0 counts as unset and mosEventLog_InitRotate replaces it with the default.
void mosEventLog_SetRotatePeriod(UINT32 periodMillis)
{
    mosEventLogRotateLayer_G.periodMillis = periodMillis;
}

// Runs the script directly, each argument a word of its own: a folder name
// holding blanks or shell characters reaches the script as it is.
static void mosEventLog_RunRotateScript(MosEventLogRotateLayer *pRotate)
{
    // A writable local array, because the argument vector takes non-const pointers.
    char dbArg[] = "--event_db_file_name=" MOS_EVENTLOG__DEFAULT_FILE_NAME;
    CHAR_A *argv[] = {pRotate->scriptPath, pRotate->confDirArg, dbArg, nullptr};
    Mos_RC rc = mosProcess_RunWithPipe(argv, nullptr, FALSE);
    // A failed run is traced and otherwise ignored; the rotation thread tries again after the next
    // period.
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_RUD_EVENT_LOG, MOS_FREQ_LOW, "Failed running %s command. System RC: %d\n",
                  pRotate->cmdToExecute, (int)rc);
    }
}

// Uses a timed wait as its sleep: a timeout means the period has passed and the script is due,
// while any other result ends the thread. The first run therefore comes one full period after the
// start.
static void mosEventLog_MainRotateThrd(void *pArg)
{
    MosEventLogRotateLayer *pRotate = static_cast<MosEventLogRotateLayer *>(pArg);
    MOS_TRACE(MOS_COMP_RUD_EVENT_LOG, MOS_FREQ_LOW, "Event Log Rotation: Started using '%s' command\n",
              pRotate->cmdToExecute);
    for (;;) {
        Mos_RC rc;
        {
            // The inner scope releases the lock before the script runs, so it isn't held for as
            // long as the outside process takes.
            MosFastlockGuard guard(&pRotate->lock);
            rc = mosOSWCond_TimedWait(&pRotate->condVar, &pRotate->lock, pRotate->periodMillis);
        }
        if (rc != MOS_RC__TIMEOUT) {
            return;
        }
        mosEventLog_RunRotateScript(pRotate);
    }
}

// Folders given with at most one character stand for "beside the log folder".
static BOOL mosEventLog_IsPathGiven(const char *pPath)
{
    // NULL, "" and a single character such as "/" all count as not given.
    return pPath != nullptr && strlen(pPath) > 1;
}

// Prepares the script path and its arguments, then starts the thread. With log folder
// "/opt/app/logs" and no other folders given, the script is "/opt/app/logs/../bin/eventLogger.py"
// and the configuration folder "/opt/app/logs/../cfg/".
static Mos_RC mosEventLog_InitRotate(const char *pLogPath, const char *pBinPath, const char *pCfgPath)
{
    MosEventLogRotateLayer *pRotate = &mosEventLogRotateLayer_G;
    char confDir[MOS_EVENTLOG__FILE_NAME_LEN];
    if (mosEventLog_IsPathGiven(pCfgPath)) {
        snprintf(confDir, sizeof(confDir), "%s", pCfgPath);
    } else {
        snprintf(confDir, sizeof(confDir), "%s%s..%s%s%s", pLogPath, "/", "/", "cfg", "/");
    }
    const char *pScript = g_eventlogConfig.rotateWithPython ? "eventLogger.py" : "eventLogger.sh";
    if (mosEventLog_IsPathGiven(pBinPath)) {
        snprintf(pRotate->scriptPath, sizeof(pRotate->scriptPath), "%s%s%s", pBinPath, "/", pScript);
    } else {
        snprintf(pRotate->scriptPath, sizeof(pRotate->scriptPath), "%s%s..%s%s%s%s", pLogPath, "/", "/", "bin", "/",
                 pScript);
    }
    snprintf(pRotate->confDirArg, sizeof(pRotate->confDirArg), "--conf_dir=%s", confDir);
    snprintf(pRotate->eventLogFileName, sizeof(pRotate->eventLogFileName), "%s", MOS_EVENTLOG__DEFAULT_FILE_NAME);
    // Only traced: a cut text changes nothing that runs.
    if (snprintf(pRotate->cmdToExecute, sizeof(pRotate->cmdToExecute), "\"%s\" %s --event_db_file_name=%s",
                 pRotate->scriptPath, pRotate->confDirArg, pRotate->eventLogFileName) >=
        (int)sizeof(pRotate->cmdToExecute)) {
        MOS_TRACE(MOS_COMP_RUD_EVENT_LOG, MOS_FREQ_LOW, "Rotation command text cut\n");
    }
    // Non-zero here means mosEventLog_SetRotatePeriod was called earlier, and that value is kept.
    if (pRotate->periodMillis == 0) {
        pRotate->periodMillis = MOS_ROTATE_TIME_WAIT;
    }
    mosFastlock_CreateAdaptive(&pRotate->lock, MOS_EVENTLOG__LOCK_CLASS);
    mosOSWCond_Init(&pRotate->condVar);
    // Everything the thread reads, including the period, lock and condition, must be ready by now,
    // because it may run before this call returns.
    Mos_RC rc = mosOsThrd_CreateNamed(&pRotate->rotateThrd, mosEventLog_MainRotateThrd, pRotate, "evlog-rotate");
    if (rc == MOS_RC__SUCCESS) {
        pRotate->bInit = TRUE;
    }
    return rc;
}

// ---- Start --------------------------------------------------------------------

static void mosEventLog_InitQueues(void)
{
    // Runs before the writer thread exists, so the queues are filled without taking queueLock.
    EventLog *pLog = &g_eventLog;
    mosOSWCond_Init(&pLog->postedCondVar);
    mosOSWCond_Init(&pLog->dumpCondVar);
    MOS_DLIST__RESET_LIST(&pLog->postedEventsQueue);
    MOS_DLIST__RESET_LIST(&pLog->freeEventsQueue);
    mosFastlock_CreateAdaptive(&pLog->queueLock, MOS_EVENTLOG__LOCK_CLASS);
    // The size is copied once, so a later change of the setting can't disagree with the allocated
    // array.
    pLog->numEventRecs = (UINT32)g_eventlogConfig.queueSize;
    // This one allocation bounds the log's backlog. At the default of 1000 records, the two
    // 512-byte texts alone come to about 1 MB.
    pLog->eventRecs = static_cast<EventRecord *>(
        mos_MemCalloc(sizeof(EventRecord) * pLog->numEventRecs, sizeof(EventRecord) * pLog->numEventRecs, __func__, FALSE));
    // At the start each record is free; from then on records circulate between the two queues and
    // are not allocated per event.
    for (UINT32 i = 0; i < pLog->numEventRecs; i++) {
        MOS_DLIST__ADD_NODE_AT_HEAD(&pLog->freeEventsQueue, &pLog->eventRecs[i].queueNode);
    }
}

// The order matters: path and host name first, then the queues, then the writer that uses them,
// and the running flag last of these. A failure to start rotation is returned too, but the writer
// keeps running and events are still recorded, so an error result does not always mean the log is
// off.
Mos_RC mosEventLog_Init(const char *pLogPath, const char *pBinPath, const char *pCfgPath)
{
    MOS_ASSERT(pLogPath != nullptr);
    MOS_ASSERT_DESC(!bEventLogInitCalled_G, "the event log starts once");
    bEventLogInitCalled_G = TRUE;
    EventLog *pLog = &g_eventLog;
    // snprintf returns the length it needed, so a result equal to the buffer size already means a
    // cut path. The 256-byte buffer holds at most 255 characters, and a cut path would name a
    // different database.
    if (snprintf(pLog->fileName, sizeof(pLog->fileName), "%s/%s", pLogPath, g_eventlogConfig.filename) >=
        (int)sizeof(pLog->fileName)) {
        MOS_ERROR(MOS_COMP_EVENTLOG, "Event log path too long: %s/%s", pLogPath, g_eventlogConfig.filename);
        return MOS_RC__INVALID;
    }
    // Not fatal: the log starts without a proper host name, because recording events matters more
    // than that column.
    if (mosNet_GetHostName(pLog->machineName, sizeof(pLog->machineName)) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Error getting hostname. Error=%d\n", errno);
    }
    mosEventLog_InitQueues();
    Mos_RC rc = mosOsThrd_CreateNamed(&pLog->writerThrd, mosEventLog_WriterThreadFunc, pLog, "eventlog");
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Published after the writer thread has been created, so no event is queued without a
    // consumer. Events posted earlier are traced and do not reach the database.
    __atomic_store_n(&bEventLogRunning_G, TRUE, __ATOMIC_RELEASE);
    rc = mosEventLog_InitRotate(pLogPath, pBinPath, pCfgPath);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "Failed stating mosEventLog_InitRotate=%d\n", (int)rc);
    }
    return rc;
}

// ---- Posting ------------------------------------------------------------------

static EventRecord *mosEventLog_TakeFreeRecord(void)
{
    // The lock covers just the unlinking. A record that is off both queues belongs to the thread
    // that took it, which can then fill it without the lock.
    MosFastlockGuard guard(&g_eventLog.queueLock);
    GenericQueueNode *pNode = MOS_DLIST__REMOVE_NODE_AT_TAIL(&g_eventLog.freeEventsQueue);
    // Null when the free queue is empty. Posting threads don't wait for the database; the event is
    // dropped instead.
    return pNode != nullptr ? MOS_START_OF_STRUCT(pNode, EventRecord, queueNode) : nullptr;
}

// Fills a free record, forwards it to syslog and queues it for the writer. Null texts are treated
// as empty. An event that arrives before the log runs, or when no record is free, is traced and
// goes to neither syslog nor the database.
Mos_RC mosEventLog_PostInternal(UINT32 eventTypeId, mosEvent_Severity severity, const char *message,
                                const char *moreInfo)
{
    // Keeps the index into mosSeverityNames below mosSeverity_Last.
    MOS_ASSERT(severity < mosSeverity_Last);
    message = message != nullptr ? message : "";
    moreInfo = moreInfo != nullptr ? moreInfo : "";
    if (!mosEventLog_IsRunning()) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW,
                  "New event traced. Message: \"%s\". Additional info: \"%s\" Severity: %s\n", message, moreInfo,
                  mosSeverityNames[severity]);
        return MOS_RC__SUCCESS;
    }
    EventRecord *pRec = mosEventLog_TakeFreeRecord();
    if (pRec == nullptr) {
        MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW,
                  "New event arrived, but was not writted, since the queue is full. EventType: %d; Message: "
                  "\"%s\". Additional info: \"%s\" Severity: %s\n",
                  (int)eventTypeId, message, moreInfo, mosSeverityNames[severity]);
        return MOS_RC__NO_RESOURCES;
    }
    pRec->eventTypeId = eventTypeId;
    pRec->severity = severity;
    // Longer text is cut to 511 characters plus the terminator, in the record and therefore also
    // in syslog.
    snprintf(pRec->message, sizeof(pRec->message), "%s", message);
    snprintf(pRec->moreInfo, sizeof(pRec->moreInfo), "%s", moreInfo);
    // The host name is written during start, before the running flag is set, so it can be read
    // here without a lock.
    memcpy(pRec->machineName, g_eventLog.machineName, sizeof(pRec->machineName));
    mosEventLog_GetTimestampNow(pRec->timestamp);
    // The type is a plain number here, without the range assertion of mosEvent_Post, so it is
    // checked before it indexes the table.
    BOOL bConf = eventTypeId < MOS_EVENT__NUM_TYPES ? mosEvent_bIsConfArr[eventTypeId] : FALSE;
    // Must come before the record is queued. Once linked, it belongs to the writer, which may
    // reuse it while its texts are still being read here.
    mosRSyslog_PostMore(eventTypeId, severity, bConf, pRec->message, pRec->moreInfo);
    {
        // Linking and signalling under one lock means the writer can't check the queue, find it
        // empty and go to sleep between the two steps.
        MosFastlockGuard guard(&g_eventLog.queueLock);
        MOS_DLIST__ADD_NODE_AT_HEAD(&g_eventLog.postedEventsQueue, &pRec->queueNode);
        mosOSWCond_Signal(&g_eventLog.postedCondVar);
    }
    // Prints the caller's strings and not pRec, which is no longer this thread's to read.
    MOS_TRACE(MOS_COMP_EVENTLOG, MOS_FREQ_LOW, "New event added. Message: \"%s\". Additional info: \"%s\" Severity: %s\n",
              message, moreInfo, mosSeverityNames[severity]);
    return MOS_RC__SUCCESS;
}

// The arguments must match the type's own format in number and kind. Type 13 with "add", "EINVAL"
// and 7u gives "Command add was not successful. Error code: EINVAL [7]".
Mos_RC mosEvent_Post(mosEvent_Type eventType, ...)
{
    MOS_ASSERT(eventType < MOS_EVENT__NUM_TYPES);
    char message[EVENT_MESSAGE_LEN];
    va_list args;
    va_start(args, eventType);
    vsnprintf(message, sizeof(message), mosEvent_Messages[eventType], args);
    va_end(args);
    return mosEventLog_PostInternal(eventType, mosEvent_Severities[eventType], message, "");
}

// Both formats are joined so that a single vsnprintf call walks the arguments in order; a va_list
// can't portably be read on after vsnprintf has used it. Type 12 with "took %d ms" and the
// arguments "sync", 5u, 40 formats to one text that splits into the message "Command sync
// succeeded. [5]" and the additional text "took 40 ms".
Mos_RC mosEvent_PostMore(mosEvent_Type eventType, const char *moreInfoFormat, ...)
{
    MOS_ASSERT(eventType < MOS_EVENT__NUM_TYPES);
    char joinedFormat[MOS_EVENTLOG__JOINED_LEN];
    (void)snprintf(joinedFormat, sizeof(joinedFormat), "%s%c%s", mosEvent_Messages[eventType], MOS_EVENTLOG__MORE_SEPARATOR,
             moreInfoFormat != nullptr ? moreInfoFormat : "");
    char text[MOS_EVENTLOG__JOINED_LEN];
    va_list args;
    va_start(args, moreInfoFormat);
    vsnprintf(text, sizeof(text), joinedFormat, args);
    va_end(args);
    // A text cut before the separator keeps it all as the message.
    char *pSeparator = strchr(text, MOS_EVENTLOG__MORE_SEPARATOR);
    const char *pMoreInfo = "";
    if (pSeparator != nullptr) {
        *pSeparator = '\0';
        // Both parts still point into the local text buffer, which is sufficient because
        // mosEventLog_PostInternal copies them into the record before it returns.
        pMoreInfo = pSeparator + 1;
    }
    return mosEventLog_PostInternal(eventType, mosEvent_Severities[eventType], text, pMoreInfo);
}

void mosEventlog_DumpNow(void)
{
    // The running check comes first because queueLock does not exist before mosEventLog_Init, and
    // a panic can reach this point at any time.
    if (!mosEventLog_IsRunning() || !g_eventlogConfig.bDumpEvents) {
        return;
    }
    MosFastlockGuard guard(&g_eventLog.queueLock);
    if (MOS_DLIST__GET_COUNT(&g_eventLog.postedEventsQueue) == 0) {
        return;
    }
    // Sent while holding queueLock, which the wait below gives up as it goes to sleep. A writer
    // that takes the same lock to signal completion can't do so before this thread is waiting.
    mosOSWCond_Signal(&g_eventLog.postedCondVar);
    // With 0 the wait has no limit and depends on the writer still being alive; the default of 50
    // ms bounds the delay to a process going down. Either way there is one wait, and the queue is
    // not counted again afterwards.
    if (g_eventlogConfig.milliToDumpEvents == 0) {
        mosOSWCond_Wait(&g_eventLog.dumpCondVar, &g_eventLog.queueLock);
    } else {
        (void)mosOSWCond_TimedWait(&g_eventLog.dumpCondVar, &g_eventLog.queueLock,
                                   (UINT32)g_eventlogConfig.milliToDumpEvents);
    }
}
