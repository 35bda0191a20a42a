// Diagnostic counters: one fixed, process-wide table of named event counters
// for events that are handled rather than fatal. Each counter belongs to a
// component and has a threshold above which its value is worth reporting;
// the table is read through debug queries and the manager's counter query.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_ticks.h"

typedef enum MosDiagCounterComponentType : UINT32 {
    MOS_DIAG_COUNTER_COMP__NET = 0,
    MOS_DIAG_COUNTER_COMP__IO = 1,
    MOS_DIAG_COUNTER_COMP__MOS = 2,
    MOS_DIAG_COUNTER_COMP__INI_DEV = 3,
    MOS_DIAG_COUNTER_COMP__RUD = 4,
    MOS_DIAG_COUNTER_COMP__T10DIF = 5,
    MOS_DIAG_COUNTER_COMP__CMATRIX = 6,
    MOS_DIAG_COUNTER_COMP__KAV = 7,
    MOS_DIAG_COUNTER_COMP__LAST = 8,
} MosDiagCounterComponentType;

// Thresholds: ANY reports every non-zero value as above threshold, NEVER
// keeps the counter out of above-threshold queries whatever its value.
#define MOS_DIAG_COUNTER_THRESHOLD__ANY 0u
#define MOS_DIAG_COUNTER_THRESHOLD__NEVER 0xFFFFFFFFu

// X(NAME, COMPONENT, THRESHOLD), in value order. Values are reported to the
// manager and named by peers' tools: append only, never reorder.
// clang-format off
#define MOS_DIAG_COUNTER_LIST(X) \
    X(PRIO_SND_LIMIT_REACHED, NET, NEVER) \
    X(KA_CAUSED_DISCONNECT, NET, ANY) \
    X(WRITE_KA_CAUSED_DISCONNECT, NET, ANY) \
    X(FAILED_TO_ALLOC_KA, NET, ANY) \
    X(RPC_TIMED_OUT, NET, ANY) \
    X(FAILED_TO_ALLOC_RCV_BUFFER, NET, ANY) \
    X(FAILED_TO_ALLOC_RCV_MSG, NET, ANY) \
    X(DROPPED_REQUESTS, NET, NEVER) \
    X(RECEIVED_ILLEGAL_HEADER, NET, ANY) \
    X(SND_ERR, NET, ANY) \
    X(RCV_ERR, NET, ANY) \
    X(SOCKET_DOWN, NET, ANY) \
    X(CONNECTION_DOWN, NET, ANY) \
    X(FAILED_TO_ABORT_TIMER, NET, ANY) \
    X(RPC_SEND_LINGERED_5SEC, NET, ANY) \
    X(RPC_LINGERED_1SEC, NET, NEVER) \
    X(RPC_LINGERED_3SEC, NET, ANY) \
    X(RPC_EXCEEDED_EXP_SIZE, NET, ANY) \
    X(MESSAGE_PEER_ID_MISMATCH, NET, NEVER) \
    X(NET_CON_PEER_ID_RESET, NET, NEVER) \
    X(NET_PAUSED_TOGGLE, NET, ANY) \
    X(FAILED_TO_CREATE_CON, NET, ANY) \
    X(FAILED_TO_ADD_PORTAL, NET, ANY) \
    X(NET_CHAN_REJECTED_MSG, NET, ANY) \
    X(NET_CHAN_UPDATED, NET, NEVER) \
    X(REMOTE_IS_UNREACHABLE, NET, ANY) \
    X(RUD_IS_UNREACHABLE, NET, ANY) \
    X(SND_ERR_NOT_CONNECTED, NET, NEVER) \
    X(SND_TIMEOUT, NET, NEVER) \
    X(RCV_TIMEOUT, NET, NEVER) \
    X(NET_IO_ABORTED, NET, NEVER) \
    X(SND_SOCK_IO_ERR, NET, ANY) \
    X(RCV_SOCK_IO_ERR, NET, ANY) \
    X(SND_MSG_FORMAT_ERROR, NET, NEVER) \
    X(RCV_MSG_FORMAT_ERROR, NET, NEVER) \
    X(RCV_MSG_RPC_NOT_FOUND, NET, NEVER) \
    X(SND_IOV_INIT_ERROR, NET, NEVER) \
    X(RCV_IOV_INIT_ERROR, NET, NEVER) \
    X(RPC_INIT_ERROR, NET, ANY) \
    X(RPC_WAS_THROTTLED, NET, NEVER) \
    X(NET_KA_GRACE_TIME, NET, NEVER) \
    X(NET_SOCK_TYPE_NOT_SUPPORTED, NET, NEVER) \
    X(NET_CHAN_ESTABLISH_ERROR, NET, ANY) \
    X(EPOLL_WAIT_INTERRUPTED, NET, NEVER) \
    X(NET_CON_CK_EXCEEDED_LIMIT, NET, NEVER) \
    X(SOCKET_CK_EXCEEDED_LIMIT, NET, NEVER) \
    X(POLL_EXEC_EVENTS_EXCEEDED_LIMIT, NET, NEVER) \
    X(CON_SND_MSG_ABORTED, NET, NEVER) \
    X(NET_KA_POOL_EXTENDED, NET, NEVER) \
    X(IO_EXCEEDED_RETRY_QUOTA, IO, ANY) \
    X(IO_EAGER_ZEOR_WRITTEN_MB, IO, NEVER) \
    X(IO_FAILURE, IO, ANY) \
    X(IO_TEST_AND_SET_FAILURE, IO, ANY) \
    X(IO_RESERVATION_CONFLICT, IO, ANY) \
    X(IO_ZERO_BUF_FAILURE, IO, ANY) \
    X(IO_SIZE_MISMATCH, IO, ANY) \
    X(IO_FAULT_OLD_SCSI_GEN, IO, ANY) \
    X(IO_ABORTED, IO, ANY) \
    X(IO_HARD_ERROR, IO, ANY) \
    X(IO_ZERO_BUF, IO, NEVER) \
    X(IO_PROCESSED, IO, NEVER) \
    X(UNKNOWN_MSG, IO, ANY) \
    X(IO_LONG_120, IO, ANY) \
    X(IO_LONG_60, IO, ANY) \
    X(IO_LONG_30, IO, ANY) \
    X(IO_LONG_15, IO, ANY) \
    X(IO_LONG_5, IO, ANY) \
    X(IO_LONG_1, IO, NEVER) \
    X(IO_RETRY_10, IO, ANY) \
    X(IO_RETRY_6, IO, ANY) \
    X(IO_RETRY_3, IO, ANY) \
    X(IO_FAULT_NOT_PRI, IO, ANY) \
    X(IO_FAULT_NOT_SEC, IO, ANY) \
    X(IO_FAULT_BLOCKED, IO, ANY) \
    X(IO_FAULT_NO_VOL, IO, ANY) \
    X(IO_FAULT_NO_COMB, IO, ANY) \
    X(IO_FAULT_WRONG_VOL_GEN, IO, ANY) \
    X(IO_FAULT_WRONG_COMB_GEN, IO, ANY) \
    X(IO_FAULT_TEST_FAILED, IO, ANY) \
    X(IO_FAULT_NEW_SCSI_GEN, IO, ANY) \
    X(IO_FAULT_RESERVATION_CONFLICT, IO, ANY) \
    X(IO_FAULT_NO_SPACE, IO, ANY) \
    X(IO_FAULT_VOL_NOT_THIN, IO, ANY) \
    X(IO_FAULT_VOL_HAS_SNAPSHOTS, IO, ANY) \
    X(IO_FAULT_HARD_ERROR, IO, ANY) \
    X(IO_FAULT_QUIESCED, IO, ANY) \
    X(IO_FAULT_IS_QUIESCED, IO, ANY) \
    X(IO_TIMEDOUT, IO, ANY) \
    X(NT_IO_SPLITTED_MDL, IO, ANY) \
    X(IO_THROTTLED_TO_WAITER_LIST, IO, ANY) \
    X(IO_ERROR_DEFAULT, IO, ANY) \
    X(IO_SILENTLY_DROP_ERROR_TRPORT, IO, ANY) \
    X(NT_MDL_ALLOC_FAILED, IO, ANY) \
    X(IO_FAULT_VOL_HAS_SNAPS_FAILURE, IO, ANY) \
    X(IO_LONG_INFLIGHT_TICKS_NOT_SET, IO, ANY) \
    X(ZOMBIE_LB_INFO, IO, NEVER) \
    X(TASK_EXECUTED, IO, ANY) \
    X(COMMAND_GOING_TO_BE_EXECUTED, IO, ANY) \
    X(COMMAND_EXECUTED, IO, ANY) \
    X(COMMAND_DONE, IO, ANY) \
    X(COMMAND_ABORTED, IO, ANY) \
    X(COMMAND_FAILED, IO, ANY) \
    X(CREATED_DEVICES, INI_DEV, NEVER) \
    X(DESTROYED_DEVICES, INI_DEV, ANY) \
    X(CREATED_PE_DEVICES, INI_DEV, NEVER) \
    X(DESTROYED_PE_DEVICES, INI_DEV, ANY) \
    X(CREATED_VVOL_DEVICES, INI_DEV, NEVER) \
    X(DESTROYED_VVOL_DEVICES, INI_DEV, ANY) \
    X(REUSE_DEVICES, INI_DEV, ANY) \
    X(FAILED_CREATING_DEVICE, INI_DEV, ANY) \
    X(FAILED_DESTROYING_DEVICE, INI_DEV, ANY) \
    X(ILLEGAL_DESTROY_DEVICE, INI_DEV, ANY) \
    X(DEAD_DEVICE, INI_DEV, ANY) \
    X(ESX_ADD_PEND_DEVICE, INI_DEV, ANY) \
    X(NORMAL_DEVICE, INI_DEV, ANY) \
    X(RUD_RM_PENDING_DEVICE, INI_DEV, ANY) \
    X(ESX_RM_PENDING_DEVICE, INI_DEV, ANY) \
    X(SECONDS_FROM_UP_TIME, MOS, ANY) \
    X(PHY_IO_ERROR, MOS, ANY) \
    X(RUD_SCAN_FAILURE, MOS, ANY) \
    X(SCHEDULER_STUCK, MOS, ANY) \
    X(DYING_SCHEDULER_PICKED, MOS, NEVER) \
    X(FAILED_TO_CREATE_THRD, MOS, ANY) \
    X(FAILED_TO_SET_THRD_HPRIORITY, MOS, ANY) \
    X(UMT_GRACEFULLY_PREEMPTED, MOS, NEVER) \
    X(OSC_CNT_UNKNOWN_TYPE, MOS, NEVER) \
    X(OSC_CNT_WIN_OUT_OF_RANGE, MOS, ANY) \
    X(IO_SUBMIT_EXCEEDED_LIMIT, MOS, NEVER) \
    X(ASYNC_IO_CK_EXCEEDED_LIMIT, MOS, NEVER) \
    X(TIMER_CK_EXCEEDED_LIMIT, MOS, NEVER) \
    X(POLL_Q_RANGE_EXCEEDED_LIMIT, MOS, NEVER) \
    X(MEM_ALLOC_EXCEEDED_LIMIT, MOS, NEVER) \
    X(MALLOC_FAILED, MOS, NEVER) \
    X(MALLOC_CAUSED_YIELD, MOS, NEVER) \
    X(MEMPOOL_CAUSED_YIELD, MOS, NEVER) \
    X(REP_UPGRADE_SKIPPED_WRITES, RUD, NEVER) \
    X(REP_UPGRADE_SKIPPED_PAGES, RUD, NEVER) \
    X(REP_UPGRADE_SKIPPED_SECTIONS, RUD, NEVER) \
    X(T10DIF_WR_PRI_WITH_DIF, T10DIF, NEVER) \
    X(T10DIF_WR_PRI_NO_DIF, T10DIF, NEVER) \
    X(T10DIF_WR_SEC_WITH_DIF, T10DIF, NEVER) \
    X(T10DIF_WR_SEC_NO_DIF, T10DIF, NEVER) \
    X(T10DIF_WR_SEC_DIF_MISSING, T10DIF, ANY) \
    X(T10DIF_RD_SEC_DIF_MISSING, T10DIF, ANY) \
    X(T10DIF_GEN_WR_PRI, T10DIF, NEVER) \
    X(T10DIF_GEN_WR_PRI_TestAndSet, T10DIF, NEVER) \
    X(T10DIF_GEN_READ_FROM_DRIVE, T10DIF, NEVER) \
    X(T10DIF_GEN_READ_INTO_CACHE, T10DIF, NEVER) \
    X(T10DIF_GEN_READ_INTO_NETBUF, T10DIF, NEVER) \
    X(T10DIF_GEN_READ_CACHE, T10DIF, NEVER) \
    X(T10DIF_VERIFY_WR_DISK, T10DIF, NEVER) \
    X(T10DIF_VERIFY_READ_PRI, T10DIF, NEVER) \
    X(T10DIF_VERIFY_READ_SEC, T10DIF, NEVER) \
    X(T10DIF_ENCRYPT_WR_PRI, T10DIF, NEVER) \
    X(T10DIF_WR_SUPPORT_ATTACH_FAIL, T10DIF, ANY) \
    X(T10DIF_RD_STRICT_VERIFY, T10DIF, ANY) \
    X(T10DIF_WR_STRICT_VERIFY, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_PHY_WRITE, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_IOH_READ_PRI, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_IOH_READ_SEC, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_IOH_TS_CMP, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_DISK_RD_PRI, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_DISK_RD_SEC, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_IOH_RD_PRI, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_IOH_RD_SEC, T10DIF, ANY) \
    X(T10DIF_VERIFY_FAIL_CACHE_DCRPT, T10DIF, ANY) \
    X(T10DIF_FAILED_TO_ALLOCATE_BUF, T10DIF, ANY) \
    X(T10DIF_FAILED_TO_MAP_PHY_MEM, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_IOH_RD, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_IOH_PRI_WR1, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_IOH_PRI_WR2, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_IOH_SEC_WR, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_DISK_PRI_RD, T10DIF, ANY) \
    X(VERIFY_FAIL_ENCRT_DISK_SEC_RD, T10DIF, ANY) \
    X(T10DIF_NO_CHECKSUM_RECEIVED, T10DIF, ANY) \
    X(T10DIF_FAIL_RD_WRONGLENGTH, T10DIF, ANY) \
    X(T10DIF_FAIL_WR_NO_DIF_FLAGS, T10DIF, ANY) \
    X(T10DIF_FAIL_WR_BY_KAV, T10DIF, ANY) \
    X(T10DIF_FAIL_RD_BY_VOG, T10DIF, ANY) \
    X(FAILED_TO_MAP_PHY_MEM, T10DIF, ANY) \
    X(CMATRIX_VECTOR_NOT_SENT, CMATRIX, ANY) \
    X(CMATRIX_VECTOR_DROPPED_INVALID, CMATRIX, ANY) \
    X(CMATRIX_VECTOR_DROPPED_OLD, CMATRIX, ANY) \
    X(CMATRIX_VECTOR_DROPPED_LOCKED, CMATRIX, ANY) \
    X(CMATRIX_VECTOR_DROPPED_IGNORED, CMATRIX, ANY) \
    X(CMATRIX_VECTOR_FULLY_RECEIVED, CMATRIX, ANY) \
    X(CMATRIX_REPORTED_CELL_NOT_FOUND, CMATRIX, ANY) \
    X(CMATRIX_DEGRADE_PERMIT_GRANTED, CMATRIX, ANY) \
    X(CMATRIX_DEGRADE_PERMIT_DENIED, CMATRIX, ANY) \
    X(CMATRIX_MATRIX_REALLOCED, CMATRIX, ANY) \
    X(CMATRIX_MATRIX_FULLY_ANALYZED, CMATRIX, NEVER) \
    X(CMATRIX_MATRIX_POLICY_CHANGED, CMATRIX, ANY) \
    X(CMATRIX_STALE_ROW_IDENTIFIED, CMATRIX, ANY) \
    X(NETSMALLIOV_LARGE, NET, NEVER) \
    X(KAV_IO_VERSION_UNKNOWN, KAV, NEVER)
// clang-format on

typedef enum MosDiagCounterType : UINT32 {
#define MOS_DIAG_COUNTER__ENUMERATOR(name, comp, threshold) MOS_DIAG_COUNTER__##name,
    MOS_DIAG_COUNTER_LIST(MOS_DIAG_COUNTER__ENUMERATOR)
#undef MOS_DIAG_COUNTER__ENUMERATOR
    MOS_DIAG_COUNTER__LAST,
} MosDiagCounterType;

static_assert(MOS_DIAG_COUNTER__LAST == 195);
static_assert(MOS_DIAG_COUNTER__SECONDS_FROM_UP_TIME == 117);

#define MOS_DIAG_COUNTER__COMP_NAME_LEN 8
#define MOS_DIAG_COUNTER__NAME_LEN 32
// The datum of a count that gave none.
#define MOS_DIAG_COUNTER__NO_EXT_DATA 0xFFFFFFFFull

// One counter as the manager receives it (general message type 3). The
// natural layout has no padding; the asserts pin it.
typedef struct MosDiagCounterEntry {
    UINT32 value;
    UINT32 threshold; // a value above it is above threshold
    CHAR_A compName[MOS_DIAG_COUNTER__COMP_NAME_LEN];
    CHAR_A name[MOS_DIAG_COUNTER__NAME_LEN];
} MosDiagCounterEntry;

static_assert(sizeof(MosDiagCounterEntry) == 48);
static_assert(offsetof(MosDiagCounterEntry, threshold) == 4);
static_assert(offsetof(MosDiagCounterEntry, compName) == 8);
static_assert(offsetof(MosDiagCounterEntry, name) == 16);

// The extended form (general message type 6, and the debug-query record).
// In the process-wide table lastCountTime is the tick of the last count (0:
// never); in a query record it holds the milliseconds since that count (0:
// never counted).
typedef struct MosDiagCounterExtEntry {
    MosDiagCounterEntry base;
    UINT64 countExtData; // datum of the last count
    MosTicks_Cnt lastCountTime;
} MosDiagCounterExtEntry;

static_assert(sizeof(MosDiagCounterExtEntry) == 64);
static_assert(offsetof(MosDiagCounterExtEntry, countExtData) == 48);
static_assert(offsetof(MosDiagCounterExtEntry, lastCountTime) == 56);

// A query; its first 24 bytes travel in the manager's request and reply.
typedef struct MosDiagCountersQuery {
    UINT32 numOfElements;     // in: capacity of the array; out: elements filled
    BOOL bOnlyAboveThreshold; // report only counters whose value is above their threshold
    CHAR_A limitToComp[MOS_DIAG_COUNTER__COMP_NAME_LEN]; // empty: every component
    union {
        MosDiagCounterEntry *pElementsArr;       // the plain form
        MosDiagCounterExtEntry *pExtElementsArr; // the extended form
    };
} MosDiagCountersQuery;

static_assert(sizeof(MosDiagCountersQuery) == 24);
static_assert(offsetof(MosDiagCountersQuery, bOnlyAboveThreshold) == 4);
static_assert(offsetof(MosDiagCountersQuery, limitToComp) == 8);
static_assert(offsetof(MosDiagCountersQuery, pElementsArr) == 16);

// Records the start tick that SECONDS_FROM_UP_TIME counts from (ticks must be
// initialised) and registers one debug-query type per component with every
// counter under its name (the registry must exist). Counts made earlier are
// kept. MOS_RC__SUCCESS.
Mos_RC mosDiagCounters_Init(void);
// Removes the counters and their types from the registry.
void mosDiagCounters_Finit(void);

// A counter index of MOS_DIAG_COUNTER__LAST or more is a broken invariant in
// every function below.

// Counts one event with no datum.
void mosDiagCounters_Count(MosDiagCounterType counter);
// Counts one event and remembers extData and the tick as the last count's.
void mosDiagCounters_CountExt(MosDiagCounterType counter, UINT64 extData);
// Clears value, datum and tick of one counter / of every counter.
void mosDiagCounters_Reset(MosDiagCounterType counter);
void mosDiagCounters_ResetAll(void);
UINT32 mosDiagCounters_Get(MosDiagCounterType counter);
// MOS_DIAG_COUNTER__LAST.
UINT32 mosDiagCounters_GetNumOfCounters(void);
// The component a counter belongs to, and its name ("NET", "IO", ...).
MosDiagCounterComponentType mosDiagCounters_GetComponent(MosDiagCounterType counter);
const CHAR_A *mosDiagCounters_GetComponentName(MosDiagCounterComponentType comp);

// Fills the caller's array with the counters the query selects, in index
// order, in the plain form (Query) or the extended form (QueryExt with
// bExt). MOS_RC__SUCCESS with numOfElements set to the number filled; when
// the array is too small, MOS_RC__NO_RESOURCES with the elements that fit
// written and numOfElements set to MOS_DIAG_COUNTER__LAST, the size that
// always suffices.
Mos_RC mosDiagCounters_Query(MosDiagCountersQuery *pQuery);
Mos_RC mosDiagCounters_QueryExt(MosDiagCountersQuery *pQuery, BOOL bExt);

// Prints the elements of an extended query as a table on standard output:
// pHeader, the column names, then one line per counter behind pCounterPref;
// a value above its threshold is highlighted.
void mosDiagCounters_PrintQuery(const MosDiagCountersQuery *pQuery, const CHAR_A *pHeader,
                                const CHAR_A *pCounterPref);
// Prints every counter above its threshold.
void mosDiagCounters_PrintAll(void);
// Debug-query callback: the extended element of the counter pObj stands for.
void mosDiagCounters_ProboQueryFunc(MosObj *pObj, const CHAR_A *pName, void *pData);
