// The data server's own configuration: the key table that start-up hands to
// the loader beside the security layer's and the runtime's, the values it
// fills (tgtInitParam_G), and the performance parameters (tgtPerfInitParam_G),
// which start from built-in defaults and which the metadata manager may change
// while the server runs.
//
// A value outside a key's bounds or off its step takes the key's default; the
// configuration reader decides that, nothing here refuses a value.
#pragma once

#include <cstddef>

#include "mos_obj.h"
#include "mos_types.h"
#include "net/net_conf.h"
#include "usr/mos_conf.h"

#define TGT_CONF__NUM_ENTRIES 129
#define TGT_CONF__REP_NAME_SIZE 256
// Refused as the server's port although the key admits it: the end of the
// start-up ends the process on it.
#define TGT_CONF__FORBIDDEN_PORT 6611

// One field per key, in the order of the key table; the key's name follows
// each field. Integer keys are UINT64, boolean keys BOOL.
typedef struct _TgtConfParam {
    UINT64 threadKeepalive; // tgt_thread__keepalive
    UINT64 port; // tgt_port
    UINT64 threadCont; // tgt_thread__control
    UINT64 threadContSecond; // tgt_thread__control_second
    UINT64 threadIxo; // tgt_thread__ixo
    UINT64 threadWex; // tgt_thread__wex
    UINT64 phyDevMinCapacityInLbs; // tgt_dev__min_capacity_in_lbs
    UINT64 phyDevMaxCapacityInGbs; // tgt_dev__max_capacity_in_gbs
    UINT64 phyDevDirtyGranularityInLbs; // tgt_dev__dirty_granularity_in_lbs
    UINT64 phyDevDirtyFineGranularityInLbs; // tgt_dev__dirty_fine_granularity_in_lbs
    UINT64 phyDevFineDrlSizeOfMemoryMb; // tgt_dev__fine_drl_size_of_memory_in_mb
    UINT64 phyDevSimulatedDevSizeInGb; // tgt_dev__sim_dev_size_in_gb
    UINT64 keepAliveSleepBtwnReqInSec; // tgt_keepalive__sleep_between_requests_in_sec
    UINT64 conMonitorSleepBtwnMsgsInSec; // tgt_con_monitor__sleep_between_msgs_in_sec
    UINT64 stmpMemorySizeInLbs; // tgt_mem__stmp_size_in_lbs
    UINT64 zmpMemorySizeInbuffers; // tgt_mem__zmp_size_in_buffers
    UINT64 guardPageEnableMask; // tgt_mem__guard_page_enable_mask
    UINT64 raidMigrationIoSize; // tgt_raid__io_size_in_lbs
    BOOL raidResetBitsOnLastIo; // tgt_raid__reset_bits_on_last_io
    UINT64 bmWriteSizeInLbs; // tgt_bm__write_size_in_lbs
    BOOL bWdFirstAccessEnabled; // tgt_wd__first_access_enabled
    BOOL bFreqWdEnabled; // tgt_wd__freq_loop_enabled
    BOOL bRareWdEnabled; // tgt_wd__rare_loop_enabled
    BOOL bDeviceWdEnabled; // tgt_wd__device_loop_enabled
    BOOL bThreadDeviceWdEnabled; // tgt_wd__thread_device_loop_enabled
    BOOL bAbortAllWd; // tgt_wd__abort_all_wd
    UINT64 elockNumberOfLocksInTooth; // tgt_elock__lock_in_tooth
    BOOL bProboExtraInfo; // tgt_probo__extra
    NetConfParam netParam; // every "tgt_net__*" key; handed to the messaging instance as it stands
    UINT64 rudToTgtNetSendTimeout; // rud_to_tgt_net__send_timeout
    BOOL bDit; // tgt_dit__enabled
    BOOL bDitExtra; // tgt_dit__extra_enabled
    BOOL bDetailedDump; // tgt_dit__detailed_dump
    BOOL bVtreeCnt; // tgt_vtree_cnt__enabled
    BOOL bCombCntTrace; // tgt_comb_cnt_trace__enabled
    BOOL bDiskTestTrace; // tgt_disk_test_trace__enabled
    UINT64 diskTestNumJobs; // tgt_disk_test_num_jobs
    UINT64 maxVtreesToTrace; // tgt_trace__suppress_vtree_at
    BOOL bScehme3ThrottlingDebug; // tgt_scheme_3_throttling_debug__enabled
    BOOL bFineDrlTrace; // tgt_fine_drl_trace
    BOOL bAllowDifferentRequestLen; // tgt_allow_different_request_len__enabled
    BOOL bPhyDevIoEnabled; // tgt_dev__io_enabled
    BOOL bAlwaysForceDeviceTakeover; // tgt_dev__always_force_device_takeover
    BOOL bWriteZeroesToNewDev; // tgt_dev__write_zeroes_to_new_dev
    BOOL bPhyDevIoEnabledMd; // tgt_dev__io_enabled_md
    BOOL bPhyDevFixHeader; // tgt_dev__fix_header
    BOOL bInflightLongIosCheck; // tgt_dev__long_inflight_ios_check
    UINT64 devReadIdThresholdInMillis; // tgt_dev__read_id_threashold
    UINT64 devReadIdSleepRetries; // tgt_dev__read_id_sleep_retries
    UINT64 devReadIdLockRetries; // tgt_dev__read_id_lock_retries
    UINT64 devInflightLongIosNotifyThreas; // tgt_dev__long_inflight_ios_notif_threashold
    UINT64 devInflightLongIosBaseThreas; // tgt_dev__long_inflight_ios_base_threashold
    UINT64 devInflightLongIosLowThreas; // tgt_dev__long_inflight_ios_threashold
    UINT64 devInflightLongIosHighThreas; // tgt_dev__long_inflight_ios_high_threashold
    UINT64 devLongSuccessfulIosTimeMs; // tgt_dev__long_successful_ios_threshold_ms
    UINT64 devLongSuccessfulGapToNotify; // tgt_dev__long_successful_gap_notify
    UINT64 devInflightLongIosErrorAction; // tgt_dev__long_inflight_ios_error_action
    BOOL bInflightLongIosReportDevErr; // tgt_dev__long_inflight_report_dev_error
    BOOL bTreatLongIoAsGap; // tgt_dev__treat_long_pending_as_gap
    UINT64 devLongIoToGapThreshold; // tgt_dev__long_pending_to_gap_threshold
    BOOL bElockTimeCheck; // tgt_dev__elock_time_check
    UINT64 bElockTimeThresh; // tgt_dev__elock_time_threshold
    UINT64 ioTimeLimit; // tgt_io_total_threshold
    BOOL bPhyDevEnableMultipath; // tgt_dev__enable_multipath
    BOOL bDevMetadataPolling; // tgt_dev__enable_metadata_polling
    UINT64 devMetadataPollingFreq; // tgt_dev__metadata_polling_frequency
    UINT64 devMetadataPollingFreqFailure; // tgt_dev__metadata_polling_frequency_after_failures
    BOOL bAllDevicesAreFlash; // tgt_dev__all_flash
    BOOL bAllDevicesAreSpindle; // tgt_dev__all_spindle
    UINT64 phyCombAllocationSize; // tgt_phy__comb_allocation_size
    BOOL bPhyCombAllowFirstAccessFailure; // tgt_phy_comb__allow_first_access_failure
    CHAR_A repName[TGT_CONF__REP_NAME_SIZE]; // tgt_rep__name
    BOOL bPrintCompareErrorTeethData; // tgt_print_compare_error_data
    UINT64 totalUmts; // tgt_umt_num
    UINT64 umtStackSizeKb; // tgt_umt_stack_size_kb
    UINT64 umtPerThrdQuota; // tgt_umt_quota_per_os_thrd
    UINT64 schedThrdStuckThreshMilli; // tgt_sched_thread_stuck_thresh_milli
    UINT64 schedGuardPanicRatio; // tgt_sched_guard_panic_ratio
    UINT64 schedThrdStuckAllowedMilli; // tgt_sched_thread_stuck_allowed_milli
    UINT64 umtRunThreshMs; // tgt_umt_run_thresh_ms
    BOOL umtShouldPanicOnThreshTicks; // tgt_umt_run_should_panic_on_thresh
    BOOL bUmtGuardPage; // tgt_umt_use_guard_page
    UINT64 umtSchedPolicy; // tgt_umt_sched_policy
    UINT64 asyncIOThrds; // tgt_asyncio_thrds
    UINT64 maxGlobalAsyncIOReqs; // tgt_asyncio_max_global_reqs
    BOOL bNativeAsync; // tgt_asyncio_is_native
    UINT64 umtCpuMask0; // tgt_umt_cpu_mask0
    UINT64 umtCpuMask1; // tgt_umt_cpu_mask1
    UINT64 asyncIOCpuMask0; // tgt_asyncio_cpu_mask0
    UINT64 asyncIOCpuMask1; // tgt_asyncio_cpu_mask1
    BOOL bUmtSchedPoll; // tgt_umt_poll
    UINT64 largeMemsetSizeThresholdBytes; // tgt_memset_threshold_in_bytes
    UINT64 largeMemsetTimeoutThresholdMillis; // tgt_memset_threshold_in_milliseconds
    BOOL bRamcacheCoreDumpExclude; // tgt_ramcache__core_dump_exclude
    BOOL bRamcacheProtectDataBuffers; // tgt_ramcache__protect_data_buffers
    UINT64 ramcacheHostMemoryThershold; // rcache_host_memory_threshold
    UINT64 ramcacheAllowedHighMemoryPercentage; // rcache_allowed_high_memory_percentage
    UINT64 ramcacheAllowedLowMemoryPercentage; // rcache_allowed_low_memory_percentage
    UINT64 ramcacheHashSizeMultiply; // rcache_hash_size_multiply
    UINT64 phyToothRemainder; // tgt_phy__tooth_remainder
    UINT64 phyToothMapHardenNumIosThreshold; // tgt_phy_tooth_map_harden__num_of_ios_threshold
    UINT64 phyToothMapHardenNumTeethToHardenAllHDD; // tgt_phy_tooth_map_harden_all_thresh_hdd
    UINT64 phyToothMapHardenNumTeethToHardenAllSSD; // tgt_phy_tooth_map_harden_all_thresh_ssd
    BOOL bAllowFineDrl; // tgt_allow_fine_drl
    UINT64 fineDrlToothTooDirtyThreshold; // tgt_fine_drl_tooth_too_dirty_threshold
    UINT64 rebuildDrlType; // tgt_fine_drl_type
    BOOL bT10DifRestartWhenVerifyFail; // t10dif_restart_when_verify_fail
    UINT64 t10DifStrictVerifyFailDumpPolicy; // t10dif_strict_verify_failure_dump_data
    BOOL bRamcacheLockInMem; // tgt_ramcache_lock_in_mem
    // tgt_cert_private_key_password: the pass phrase of the certificate file's
    // key; empty means the one derived from the server id.
    CHAR_A certKeyPassword[TGT_CONF__REP_NAME_SIZE];
} TgtConfParam;

extern TgtConfParam tgtInitParam_G;

// The debug-query record of the performance parameters
// (PROBO_EXPORTS_OBJ_TYPE__TGT_PERF_PARAMS): a snapshot refreshed whenever a
// parameter changes.
typedef struct _PerfParamsQuery {
    UINT8 numOfSocketsPerIpKavToKav;
    UINT8 pad1[3];
    UINT32 keepaliveTimeMs;
    UINT8 numNetWorkerThreads;
    UINT8 pad9[3];
    UINT32 recvBufferInKb;
    UINT32 sendBufferInKb;
    UINT32 maxReqPerAsyncFile;
    UINT16 threadIniIo;
    UINT16 threadTgtIoMain;
    UINT16 threadTgtIoCopy;
    UINT16 threadCopyIo;
    UINT8 umtOsThrds;
    UINT8 numIoBuffs;
    UINT8 pad34[2];
    UINT32 allocRcvBufferWaitMillis;
    UINT32 breakDoIOLoop;
} MOS_PACKED PerfParamsQuery;
static_assert(sizeof(PerfParamsQuery) == 44);
static_assert(offsetof(PerfParamsQuery, keepaliveTimeMs) == 4);
static_assert(offsetof(PerfParamsQuery, numNetWorkerThreads) == 8);
static_assert(offsetof(PerfParamsQuery, recvBufferInKb) == 12);
static_assert(offsetof(PerfParamsQuery, sendBufferInKb) == 16);
static_assert(offsetof(PerfParamsQuery, maxReqPerAsyncFile) == 20);
static_assert(offsetof(PerfParamsQuery, threadIniIo) == 24);
static_assert(offsetof(PerfParamsQuery, threadTgtIoMain) == 26);
static_assert(offsetof(PerfParamsQuery, threadTgtIoCopy) == 28);
static_assert(offsetof(PerfParamsQuery, threadCopyIo) == 30);
static_assert(offsetof(PerfParamsQuery, umtOsThrds) == 32);
static_assert(offsetof(PerfParamsQuery, numIoBuffs) == 33);
static_assert(offsetof(PerfParamsQuery, allocRcvBufferWaitMillis) == 36);
static_assert(offsetof(PerfParamsQuery, breakDoIOLoop) == 40);

// Defaults of the performance parameters.
#define TGT_PERF__DEF_SOCKETS_PER_IP 1
#define TGT_PERF__DEF_KEEPALIVE_TIME_MS 5000
#define TGT_PERF__DEF_MAX_REQ_PER_ASYNC_FILE 8
#define TGT_PERF__DEF_THREAD_INI_IO 100
#define TGT_PERF__DEF_THREAD_TGT_IO_MAIN 100
#define TGT_PERF__DEF_THREAD_TGT_IO_COPY 164
#define TGT_PERF__DEF_THREAD_COPY_IO 164
#define TGT_PERF__DEF_UMT_OS_THRDS 4
#define TGT_PERF__DEF_NUM_IO_BUFFS 2
#define TGT_PERF__DEF_POLL_WORKERS 4
#define TGT_PERF__DEF_ALLOC_RCV_BUFFER_WAIT_MS 1000

typedef struct _TgtPerfParam {
    UINT8 numOfSocketsPerIpKavToKav; // sockets per IP address toward a peer data server
    UINT32 keepaliveTimeMs;          // keep-alive time toward the metadata manager
    UINT32 maxReqPerAsyncFile;       // asynchronous requests in flight per device file
    UINT16 threadIniIo;              // workers of receive group 22 (client I/O)
    UINT16 threadTgtIoMain;          // workers of receive group 23 (peer I/O)
    UINT16 threadTgtIoCopy;          // workers of receive group 24 (peer copy I/O)
    UINT16 threadCopyIo;             // copy-job uthreads
    UINT8 umtOsThrds;                // OS threads of the scheduler pool "Tgt-UMT-SCHED"
    UINT8 numIoBuffs;                // multiplier of the network I/O buffer pools
    UINT16 netAllocRcvBufferWaitMillis; // kept for the manager's parameters
    UINT16 netBreakDoIOLoop;            // kept for the manager's parameters
    MosObj proboObj;                 // registered under the performance-parameters type
    PerfParamsQuery dbgQuery;        // answered on the debug-query port
} TgtPerfParam;

extern TgtPerfParam tgtPerfInitParam_G;

// Hands out the server key table (static, rows pointing into tgtInitParam_G)
// and its row count, TGT_CONF__NUM_ENTRIES.
void tgtConf_Init(MosConfEntry **ppEntries, UINT32 *pNumEntries);
// Sets the performance defaults and the messaging settings that no key
// carries (among them breakDoIOLoop back to 0: only the manager changes it),
// then refreshes the snapshot. Runs after the loader.
void tgtConf_InitPerfParams(void);
// Every server key at its default, as the loader sets them without a file,
// then the performance parameters: the set-up of a process that runs server
// layers without the server (test probes, benchmarks); the loader's code.
Mos_RC tgtConf_LoadDefaults(void);
// Copies the fields of the snapshot pPerf->dbgQuery from pPerf and pNet.
void tgtConf_UpdatePerfParamsQuery(TgtPerfParam *pPerf, const NetConfParam *pNet);
// Debug-query callback of the performance parameters: copies the snapshot
// of the TgtPerfParam that embeds pObj into pData (a PerfParamsQuery).
void perf_params_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
