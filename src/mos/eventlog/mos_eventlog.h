// Event log: cluster events (type, severity, message, additional text, host,
// time) queued by posting threads into a fixed set of preallocated records
// and written by one writer thread in batched transactions into a local
// SQLite database; each event is also forwarded to the remote syslog writer.
// A rotation thread runs an outside script on the database every ten minutes.
//
// queueLock guards both queues only; it is never held while a record is
// filled, the syslog writer is called or the database is written.
#pragma once

#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_cond.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/mos_conf.h"

#define TIMESTAMP_SIZE 34
#define HOST_NAME_SIZE 64
#define EVENT_MESSAGE_LEN 512
#define MOS_EVENTLOG__FILE_NAME_LEN 256
#define MOS_EVENTLOG__CMD_LEN 1024
#define MOS_EVENTLOG__NUM_CONF_ENTRIES 7
// The rotation script's period.
#define MOS_ROTATE_TIME_WAIT 600000
// The file name the rotation script is told, whatever eventlog_filename says.
#define MOS_EVENTLOG__DEFAULT_FILE_NAME "eventlog.db"

typedef char EventMessage[EVENT_MESSAGE_LEN];

typedef enum mosEvent_Scope : UINT32 {
    mosEventScope_Undefined = 0,
    mosEventScope_Internal = 1,
    mosEventScope_Public = 2,
} mosEvent_Scope;

typedef enum mosEvent_Severity : UINT32 {
    mosSeverity_Undefined = 0,
    mosSeverity_Info = 1,
    mosSeverity_Warning = 2,
    mosSeverity_Error = 3,
    mosSeverity_Critical = 4,
    mosSeverity_Last = 5,
} mosEvent_Severity;

extern const char *const mosSeverityNames[mosSeverity_Last + 1];

// X(name, number, severity, scope, bConf, message format). Six numbers have no
// named event; they keep their rows (Undefined severity, a plain text) so
// that numbers stay dense. Types without a format of their own take one text.
#define ALL_EVENTS_TABLE(X) \
    X(NONE, 0, Undefined, Undefined, FALSE, "None") \
    X(TEST_EVENT, 1, Info, Internal, FALSE, "This is a test event number %d, with text: %s") \
    X(RUD_STARTED, 2, Info, Public, FALSE, "%s") \
    X(CLI_COMMAND_RECEIVED, 3, Info, Public, FALSE, "%s") \
    X(CLI_COMMAND_ENDED, 4, Info, Public, FALSE, "%s") \
    X(RUD_BECOMING_MASTER, 5, Warning, Public, FALSE, "%s") \
    X(KAV_DEV_ERROR_REPORT, 6, Error, Public, FALSE, "%s") \
    X(RESERVED_7, 7, Undefined, Public, FALSE, "%s") \
    X(KAV_DECOUPLED, 8, Error, Public, FALSE, "%s") \
    X(RUD_DATA_NORMAL, 9, Info, Public, FALSE, "%s") \
    X(RUD_DATA_DEGRADED, 10, Error, Public, FALSE, "%s") \
    X(RUD_DATA_FAILED, 11, Critical, Public, FALSE, "%s") \
    X(CLI_COMMAND_SUCCEEDED, 12, Info, Public, FALSE, "Command %s succeeded. [%u]") \
    X(CLI_COMMAND_FAILED, 13, Warning, Public, FALSE, "Command %s was not successful. Error code: %s [%u]") \
    X(CUSTOM_INFO, 14, Info, Public, FALSE, "Info: %s") \
    X(CUSTOM_WARNING, 15, Warning, Public, FALSE, "%s") \
    X(CUSTOM_ERROR, 16, Error, Public, FALSE, "%s") \
    X(CUSTOM_CRITICAL, 17, Critical, Public, FALSE, "%s") \
    X(CREATE_SNAPSHOT_FAILED, 18, Error, Public, FALSE, "%s") \
    X(OPEN_KAV_DEVICE_FAILED, 19, Error, Public, FALSE, "%s") \
    X(AUTHENTICATION_FAILED, 20, Error, Public, FALSE, "%s") \
    X(KAV_RECONNECTED, 21, Info, Public, FALSE, "%s") \
    X(DISPOSABLE_SNAP_DELETED, 22, Warning, Public, FALSE, "%s") \
    X(NEW_VOG_CONNECTED, 23, Warning, Public, FALSE, "%s") \
    X(SP_THIN_CAPACITY_BECAME_NORMAL, 24, Info, Public, FALSE, "%s") \
    X(SP_THIN_CAPACITY_BECAME_LOW, 25, Warning, Public, FALSE, "%s") \
    X(SP_THIN_CAPACITY_BECAME_NO_SPARES, 26, Error, Public, FALSE, "%s") \
    X(VOG_CONNECTED, 27, Info, Public, FALSE, "%s") \
    X(VOG_DISCONNECTED, 28, Warning, Public, FALSE, "%s") \
    X(KAV_REMOVE_DONE, 29, Info, Public, FALSE, "%s") \
    X(DEV_CAPACITY_USAGE_NORMAL, 30, Info, Public, FALSE, "%s") \
    X(DEV_CAPACITY_USAGE_HIGH, 31, Warning, Public, FALSE, "%s") \
    X(DEV_CAPACITY_USAGE_CRITICAL, 32, Error, Public, FALSE, "%s") \
    X(NO_REBUILD_PROGRESS_WARNING, 33, Warning, Public, FALSE, "%s") \
    X(NO_REBUILD_PROGRESS_ERROR, 34, Error, Public, FALSE, "%s") \
    X(NO_REBUILD_PROGRESS_CRITICAL, 35, Critical, Public, FALSE, "%s") \
    X(REBUILD_PROGRESS_RESUMED, 36, Info, Public, FALSE, "%s") \
    X(RESERVED_37, 37, Undefined, Public, FALSE, "%s") \
    X(RESERVED_38, 38, Undefined, Public, FALSE, "%s") \
    X(RESERVED_39, 39, Undefined, Public, FALSE, "%s") \
    X(RESERVED_40, 40, Undefined, Public, FALSE, "%s") \
    X(UPGRADE_STARTED, 41, Info, Public, FALSE, "%s") \
    X(UPGRADE_FINISHED, 42, Info, Public, FALSE, "%s") \
    X(UPGRADE_FAILED, 43, Error, Public, FALSE, "%s") \
    X(AUTHENTICATION_FAILED2, 44, Warning, Public, FALSE, "%s") \
    X(KAV_CONFIG_CORRUPTION, 45, Critical, Public, FALSE, "%s") \
    X(KAV_FIX_DISK_ERROR, 46, Warning, Public, FALSE, "%s") \
    X(SNAPSHOT_VOLUMES_FAILED_BY_ID, 47, Error, Public, FALSE, "%s") \
    X(SNAPSHOT_VOLUMES_FAILED_BY_NAME, 48, Error, Public, FALSE, "%s") \
    X(REMOTE_SYSLOG_MODULE_INITIALIZED, 49, Info, Public, FALSE, "Initialized the remote syslog module") \
    X(RUD_CLI_COMMAND_RECEIVED, 50, Info, Public, FALSE, "%s") \
    X(RUD_CLI_CONF_COMMAND_RECEIVED, 51, Info, Public, TRUE, "%s") \
    X(DEVICE_TEST_FAILED, 52, Warning, Public, FALSE, "%s") \
    X(CLI_CONF_COMMAND_RECEIVED, 53, Info, Public, TRUE, "%s") \
    X(RUD_CLUSTER_DEGRADED, 54, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_NORMAL, 55, Info, Public, FALSE, "%s") \
    X(RUD_CLUSTER_BECOMING_MASTER, 56, Warning, Public, FALSE, "%s") \
    X(RUD_CLUSTER_NODE_FAILURE, 57, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_VOTER_FAILURE, 58, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_VOTER_NOT_CONFIG, 59, Error, Public, FALSE, "%s") \
    X(KAV_CONFIG_INVALID, 60, Critical, Public, FALSE, "%s") \
    X(SCANNER_COMPARE_REPORT, 61, Error, Public, FALSE, "%s") \
    X(PERFORMANCE_PARAMETER_INVALID, 62, Warning, Public, FALSE, "%s") \
    X(DI_SCAN_REPORT, 63, Error, Public, FALSE, "%s") \
    X(UPGRADE_PROCESS_STARTED, 64, Info, Public, FALSE, "%s") \
    X(UPGRADE_PROCESS_ABORTED, 65, Info, Public, FALSE, "%s") \
    X(UPGRADE_PROCESS_COMPLETED, 66, Info, Public, FALSE, "%s") \
    X(KAV_MAINTENANCE_MODE_ENDED, 67, Info, Public, FALSE, "%s") \
    X(RUD_CLUSTER_UPGRADED, 68, Info, Public, FALSE, "%s") \
    X(KAV_UPGRADED, 69, Info, Public, FALSE, "%s") \
    X(VOG_UPGRADED, 70, Info, Public, FALSE, "%s") \
    X(RUD_UPGRADED, 71, Info, Public, FALSE, "%s") \
    X(RESERVED_72, 72, Undefined, Public, FALSE, "%s") \
    X(RUD_MANAGER_START, 73, Info, Public, FALSE, "%s") \
    X(OSCILLATION_COUNTER_PASSED_THRESHOLD, 74, Warning, Public, FALSE, "%s") \
    X(DEV_OSCILLATION_COUNTER_PASSED_THRESHOLD, 75, Warning, Public, FALSE, "%s") \
    X(NET_OSCILLATION_COUNTER_PASSED_THRESHOLD, 76, Warning, Public, FALSE, "%s") \
    X(NOT_ENOUGH_FREE_UMTS_AVAILABLE, 77, Warning, Public, FALSE, "%s") \
    X(CLUSTER_GAINED_VOTER_LEASE, 78, Info, Public, FALSE, "%s") \
    X(CLUSTER_LOST_VOTER_LEASE, 79, Warning, Public, FALSE, "%s") \
    X(KAV_AUTHENTICATION_FAILED, 80, Error, Public, FALSE, "%s") \
    X(KAV_MAINTENANCE_MODE_ENTRY_FAILED, 81, Warning, Public, FALSE, "%s") \
    X(KAV_MAINTENANCE_MODE_EXIT_FAILED, 82, Warning, Public, FALSE, "%s") \
    X(RUD_FAILED_LOADING_AUTHENTICATION, 83, Critical, Public, FALSE, "%s") \
    X(RUD_FAILED_LOADING_CLIENTS_SECURITY, 84, Critical, Public, FALSE, "%s") \
    X(RUD_CLUSTER_SLAVE_ERROR, 85, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_NOT_RESPOND, 86, Warning, Public, FALSE, "%s") \
    X(RUD_CLUSTER_LOST_CONNECTION, 87, Warning, Public, FALSE, "%s") \
    X(RUD_CLUSTER_CONNECTED, 88, Info, Public, FALSE, "%s") \
    X(RUD_CLUSTER_NODE_DEGRADED, 89, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_NODE_NORMAL, 90, Info, Public, FALSE, "%s") \
    X(FCACHE_ERROR, 91, Info, Public, FALSE, "%s") \
    X(KAV_DEV_WARNING, 92, Warning, Public, FALSE, "%s") \
    X(KAV_DEV_NOTICE, 93, Info, Public, FALSE, "%s") \
    X(KAV_IN_COOL_DOWN, 94, Warning, Public, FALSE, "%s") \
    X(RUD_CLUSTER_FAILED_EXPOSE_VIRT_IP, 95, Error, Public, FALSE, "%s") \
    X(TOO_MANY_VIRT_IPS_IN_UPGRADE, 96, Info, Public, FALSE, "%s") \
    X(KAV_DEV_MOVED_TO_FAILURE_STATE, 97, Error, Public, FALSE, "%s") \
    X(KAV_DEV_TEMPERATURE_PASSED_THRESHOLD, 98, Error, Public, FALSE, "%s") \
    X(KAV_DEV_SSD_EOL_PASSED_THRESHOLD, 99, Error, Public, FALSE, "%s") \
    X(FCACHE_DEV_MOVED_TO_FAILURE_STATE, 100, Error, Public, FALSE, "%s") \
    X(FCACHE_DEV_TEMPERATURE_PASSED_THRESHOLD, 101, Error, Public, FALSE, "%s") \
    X(FCACHE_DEV_SSD_EOL_PASSED_THRESHOLD, 102, Error, Public, FALSE, "%s") \
    X(RUD_CLUSTER_FAILED_CREATE_VIRT_IP, 103, Error, Public, FALSE, "%s") \
    X(LAST, 104, Undefined, Undefined, FALSE, "Last")

typedef enum mosEvent_Type : UINT32 {
#define MOS_EVENT__ENUMERATOR(name, number, severity, scope, bConf, format) EVENT__##name = (number),
    ALL_EVENTS_TABLE(MOS_EVENT__ENUMERATOR)
#undef MOS_EVENT__ENUMERATOR
} mosEvent_Type;

#define MOS_EVENT__NUM_TYPES (EVENT__LAST + 1)
static_assert(MOS_EVENT__NUM_TYPES == 105);

// Indexed by type.
extern const char *const mosEvent_Messages[MOS_EVENT__NUM_TYPES];
extern const char *const mosEvent_CodeNames[MOS_EVENT__NUM_TYPES];
extern const mosEvent_Severity mosEvent_Severities[MOS_EVENT__NUM_TYPES];
extern const mosEvent_Scope mosEvent_Scopes[MOS_EVENT__NUM_TYPES];
extern const BOOL mosEvent_bIsConfArr[MOS_EVENT__NUM_TYPES];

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
    UINT64 queueSize;
    UINT64 writerSleepTimeSec;
    UINT64 eventsPerBurst;
    BOOL bDumpEvents;          // flush on demand (before going down)
    UINT64 milliToDumpEvents;  // how long a flush waits; 0: without limit
    BOOL rotateWithPython;
} MosEventlogConfig;

// The rotation thread and what it runs.
typedef struct _MosEventLogRotateLayer {
    CHAR_A eventLogFileName[MOS_EVENTLOG__FILE_NAME_LEN];
    CHAR_A cmdToExecute[MOS_EVENTLOG__CMD_LEN]; // the command, for the traces
    CHAR_A scriptPath[MOS_EVENTLOG__FILE_NAME_LEN];
    CHAR_A confDirArg[MOS_EVENTLOG__CMD_LEN];   // "--conf_dir=<dir>"
    MosOsThrd rotateThrd;
    MosOsw_CondVar condVar;
    MosFastlock_Base lock;
    UINT32 periodMillis; // MOS_ROTATE_TIME_WAIT unless a test shortens it
    BOOL bInit;
} MosEventLogRotateLayer;

extern EventLog g_eventLog;
extern MosEventlogConfig g_eventlogConfig;
extern MosEventLogRotateLayer mosEventLogRotateLayer_G;

// Starts the log: records, the writer thread (which sets up the database
// "<pLogPath>/<filename>") and the rotation thread. pBinPath and pCfgPath
// (may be NULL or "") name the rotation script's folder and the
// configuration folder. A NULL log path or a second call is a broken
// invariant. MOS_RC__SUCCESS, or the failure of a thread start.
Mos_RC mosEventLog_Init(const char *pLogPath, const char *pBinPath, const char *pCfgPath);
// Posts an event whose message is the type's format applied to the
// arguments. MOS_RC__SUCCESS (also while the log is not running: then it is
// only traced); MOS_RC__NO_RESOURCES when no free record is left.
Mos_RC mosEvent_Post(mosEvent_Type eventType, ...);
// The same with additional text formatted from moreInfoFormat with the
// arguments that follow the type's own.
Mos_RC mosEvent_PostMore(mosEvent_Type eventType, const char *moreInfoFormat, ...);
// The common posting step.
Mos_RC mosEventLog_PostInternal(UINT32 eventTypeId, mosEvent_Severity severity, const char *message,
                                const char *moreInfo);
// Lets queued events reach the database before the process goes down: when
// the log runs and flushing is configured and events are queued, wakes the
// writer and waits for its pass (at most milliToDumpEvents ms; 0: without
// limit). Returns at once otherwise. Never fails.
void mosEventlog_DumpNow(void);
// The key table (MOS_EVENTLOG__NUM_CONF_ENTRIES rows) for the configuration
// loader; it fills g_eventlogConfig.
void mosEventlog_GetConfVec(const MosConfEntry **ppVec, UINT32 *pVecSize);
// Local time as "YYYY-MM-DD hh:mm:ss.uuuuuu". MOS_RC__SUCCESS.
Mos_RC mosEventLog_GetTimestampNow(char out_timestamp[TIMESTAMP_SIZE]);
// Sets the rotation period; for tests, before mosEventLog_Init.
void mosEventLog_SetRotatePeriod(UINT32 periodMillis);
