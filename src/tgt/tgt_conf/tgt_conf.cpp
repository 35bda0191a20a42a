/*
 * Describes the server's configuration keys and holds the values they load into. One table of rows
 * expands into the array of entries that main hands to the loader, and the entries point straight
 * into tgtInitParam_G, so no separate copy step follows a load. tgtConf_InitPerfParams then sets
 * the performance parameters, which have no rows in the table, and overwrites some network fields,
 * so it has to run after the load. tgtConf_UpdatePerfParamsQuery mirrors both sets into one
 * record, and perf_params_Query copies that record out.
 */
#include "tgt_conf/tgt_conf.h"

#include <cstring>


// Filled through the addresses stored in the entries, including the nested netParam for most
// tgt_net keys. Start-up code such as tgt_CreateSched reads the fields directly, so it must not
// run before the load: until then static storage leaves them at 0, not at the defaults of the
// table.
TgtConfParam tgtInitParam_G;
// tgt_ServiceInit registers the proboObj inside this struct, so the struct must stay at its
// address while the object is registered. Its dbgQuery is a mirror of the other fields and of some
// network parameters; whoever changes one of those has to call tgtConf_UpdatePerfParamsQuery for a
// query to show it.
TgtPerfParam tgtPerfInitParam_G;

// The key table, one row per key: X_INT(key, field, min, max, step, default),
// X_BOOL(key, field, default), X_STRING(key, field, default).
#define TGT_CONF_KEY_TABLE(X_INT, X_BOOL, X_STRING) \
    X_INT(tgt_thread__keepalive, threadKeepalive, 1, 2, 1, 1) \
    X_INT(tgt_port, port, 1024, 65535, 1, 7072) \
    X_INT(tgt_thread__control, threadCont, 1, 20, 1, 10) \
    X_INT(tgt_thread__control_second, threadContSecond, 0, 20, 1, 10) \
    X_INT(tgt_thread__ixo, threadIxo, 0, 20, 1, 5) \
    X_INT(tgt_thread__wex, threadWex, 0, 20, 1, 5) \
    X_INT(tgt_dev__min_capacity_in_lbs, phyDevMinCapacityInLbs, 4194304, 4294967295ull, 1, 188743680) \
    X_INT(tgt_dev__max_capacity_in_gbs, phyDevMaxCapacityInGbs, 1024, 10240, 1, 8704) \
    X_INT(tgt_dev__dirty_granularity_in_lbs, phyDevDirtyGranularityInLbs, 2048, 2048, 2, 2048) \
    X_INT(tgt_dev__dirty_fine_granularity_in_lbs, phyDevDirtyFineGranularityInLbs, 8, 8, 2, 8) \
    X_INT(tgt_dev__fine_drl_size_of_memory_in_mb, phyDevFineDrlSizeOfMemoryMb, 2, 10, 2, 2) \
    X_INT(tgt_dev__sim_dev_size_in_gb, phyDevSimulatedDevSizeInGb, 20, 1048576, 1, 512) \
    X_INT(tgt_keepalive__sleep_between_requests_in_sec, keepAliveSleepBtwnReqInSec, 1, 600, 1, 1) \
    X_INT(tgt_con_monitor__sleep_between_msgs_in_sec, conMonitorSleepBtwnMsgsInSec, 1, 600, 1, 1) \
    X_INT(tgt_mem__stmp_size_in_lbs, stmpMemorySizeInLbs, 32768, 524288, 2048, 262144) \
    X_INT(tgt_mem__zmp_size_in_buffers, zmpMemorySizeInbuffers, 1, 64, 1, 8) \
    X_INT(tgt_mem__guard_page_enable_mask, guardPageEnableMask, 0, 255, 1, 0) \
    X_INT(tgt_raid__io_size_in_lbs, raidMigrationIoSize, 2048, 2048, 2, 2048) \
    X_BOOL(tgt_raid__reset_bits_on_last_io, raidResetBitsOnLastIo, TRUE) \
    X_INT(tgt_bm__write_size_in_lbs, bmWriteSizeInLbs, 4, 32, 2, 8) \
    X_BOOL(tgt_wd__first_access_enabled, bWdFirstAccessEnabled, TRUE) \
    X_BOOL(tgt_wd__freq_loop_enabled, bFreqWdEnabled, TRUE) \
    X_BOOL(tgt_wd__rare_loop_enabled, bRareWdEnabled, TRUE) \
    X_BOOL(tgt_wd__device_loop_enabled, bDeviceWdEnabled, TRUE) \
    X_BOOL(tgt_wd__thread_device_loop_enabled, bThreadDeviceWdEnabled, TRUE) \
    X_BOOL(tgt_wd__abort_all_wd, bAbortAllWd, FALSE) \
    X_INT(tgt_elock__lock_in_tooth, elockNumberOfLocksInTooth, 1, 256, 2, 256) \
    X_BOOL(tgt_probo__extra, bProboExtraInfo, TRUE) \
    X_INT(tgt_net__send_timeout, netParam.sendTimeout, 2, 9, 1, 5) \
    X_INT(rud_to_tgt_net__send_timeout, rudToTgtNetSendTimeout, 1000, 300000, 1, 4500) \
    X_BOOL(tgt_net__crash_on_send_timeout, netParam.bCrashOnSendTimeout, TRUE) \
    X_INT(tgt_net__max_pathless_cons_per_addr, netParam.maxPathlessConsPerAddr, 1, 4096, 1, 256) \
    X_INT(tgt_net__close_quite_socket_timeout, netParam.kaRcvcQuiteSocketTimeoutMs, 0, 100000, 100, 2000) \
    X_INT(tgt_net__max_worker_thread, netParam.maxNumOfWorkers, 2, 32, 1, 16) \
    X_INT(tgt_net__max_priority_sends, netParam.maxPrioritySends, 0, 18446744073709551615ull, 1, 16) \
    X_BOOL(tgt_net__use_separate_sched, netParam.bUseSeparateSched, FALSE) \
    X_INT(tgt_net__quickack, netParam.quickAck, 0, 2, 1, 2) \
    X_INT(tgt_net__poll_micro_delay, netParam.pollMicroDelay, 0, 10000, 1, 0) \
    X_INT(tgt_net__poll_delay_count, netParam.pollDelayCount, 0, 10000, 1, 0) \
    X_INT(tgt_net__poll_cpu, netParam.pollCpu, 0, 4294967295ull, 1, 4294967295ull) \
    X_INT(tgt_net__poll_timeout, netParam.pollTimeout, 0, 100000, 1, 250) \
    X_INT(tgt_net__break_do_io_loop, netParam.breakDoIOLoop, 0, 100, 1, 0) \
    X_INT(tgt_net__break_recv_loop, netParam.breakRcvLoop, 0, 1024, 1, 10) \
    X_BOOL(tgt_net__use_yield, netParam.bUseYield, FALSE) \
    X_BOOL(tgt_net__use_keepalive, netParam.bUseKeepalive, FALSE) \
    X_BOOL(tgt_net__use_loopback_fastpath, netParam.bUseLoopbackFastpath, TRUE) \
    X_BOOL(tgt_net__important_umt, netParam.bImportantUmt, TRUE) \
    X_INT(tgt_net__max_rcv_msg, netParam.maxRcvMsg, 1000, 10000, 1, 10000) \
    X_BOOL(tgt_net__poll_timer, netParam.bPollTimers, TRUE) \
    X_BOOL(tgt_dit__enabled, bDit, FALSE) \
    X_BOOL(tgt_dit__extra_enabled, bDitExtra, FALSE) \
    X_BOOL(tgt_dit__detailed_dump, bDetailedDump, FALSE) \
    X_BOOL(tgt_vtree_cnt__enabled, bVtreeCnt, FALSE) \
    X_BOOL(tgt_comb_cnt_trace__enabled, bCombCntTrace, FALSE) \
    X_BOOL(tgt_disk_test_trace__enabled, bDiskTestTrace, FALSE) \
    X_INT(tgt_disk_test_num_jobs, diskTestNumJobs, 0, 32, 1, 32) \
    X_INT(tgt_trace__suppress_vtree_at, maxVtreesToTrace, 0, 4294967295ull, 1, 500) \
    X_BOOL(tgt_scheme_3_throttling_debug__enabled, bScehme3ThrottlingDebug, FALSE) \
    X_BOOL(tgt_fine_drl_trace, bFineDrlTrace, FALSE) \
    X_BOOL(tgt_allow_different_request_len__enabled, bAllowDifferentRequestLen, TRUE) \
    X_BOOL(tgt_dev__io_enabled, bPhyDevIoEnabled, TRUE) \
    X_BOOL(tgt_dev__always_force_device_takeover, bAlwaysForceDeviceTakeover, TRUE) \
    X_BOOL(tgt_dev__write_zeroes_to_new_dev, bWriteZeroesToNewDev, TRUE) \
    X_BOOL(tgt_dev__io_enabled_md, bPhyDevIoEnabledMd, TRUE) \
    X_BOOL(tgt_dev__fix_header, bPhyDevFixHeader, FALSE) \
    X_BOOL(tgt_dev__long_inflight_ios_check, bInflightLongIosCheck, TRUE) \
    X_INT(tgt_dev__read_id_threashold, devReadIdThresholdInMillis, 1000, 50000, 1, 3000) \
    X_INT(tgt_dev__read_id_sleep_retries, devReadIdSleepRetries, 100, 50000, 1, 300) \
    X_INT(tgt_dev__read_id_lock_retries, devReadIdLockRetries, 10, 500, 1, 100) \
    X_INT(tgt_dev__long_inflight_ios_notif_threashold, devInflightLongIosNotifyThreas, 1000, 50000, 1, 7000) \
    X_INT(tgt_dev__long_inflight_ios_base_threashold, devInflightLongIosBaseThreas, 1000, 70000, 1, 3000) \
    X_INT(tgt_dev__long_inflight_ios_threashold, devInflightLongIosLowThreas, 1000, 70000, 1, 10000) \
    X_INT(tgt_dev__long_inflight_ios_high_threashold, devInflightLongIosHighThreas, 1000, 240000, 1, 45000) \
    X_INT(tgt_dev__long_successful_ios_threshold_ms, devLongSuccessfulIosTimeMs, 1, 10000, 1, 3000) \
    X_INT(tgt_dev__long_successful_gap_notify, devLongSuccessfulGapToNotify, 1, 100, 1, 3) \
    X_INT(tgt_dev__long_inflight_ios_error_action, devInflightLongIosErrorAction, 0, 300, 1, 100) \
    X_BOOL(tgt_dev__long_inflight_report_dev_error, bInflightLongIosReportDevErr, TRUE) \
    X_BOOL(tgt_dev__treat_long_pending_as_gap, bTreatLongIoAsGap, TRUE) \
    X_INT(tgt_dev__long_pending_to_gap_threshold, devLongIoToGapThreshold, 1, 90000, 1, 20000) \
    X_BOOL(tgt_dev__elock_time_check, bElockTimeCheck, TRUE) \
    X_INT(tgt_dev__elock_time_threshold, bElockTimeThresh, 1000, 120000, 1, 15000) \
    X_INT(tgt_io_total_threshold, ioTimeLimit, 1000, 15000, 1, 10000) \
    X_BOOL(tgt_dev__enable_multipath, bPhyDevEnableMultipath, FALSE) \
    X_BOOL(tgt_dev__enable_metadata_polling, bDevMetadataPolling, TRUE) \
    X_INT(tgt_dev__metadata_polling_frequency, devMetadataPollingFreq, 2, 9, 1, 8) \
    X_INT(tgt_dev__metadata_polling_frequency_after_failures, devMetadataPollingFreqFailure, 2, 9, 1, 9) \
    X_BOOL(tgt_dev__all_flash, bAllDevicesAreFlash, FALSE) \
    X_BOOL(tgt_dev__all_spindle, bAllDevicesAreSpindle, FALSE) \
    X_INT(tgt_phy__comb_allocation_size, phyCombAllocationSize, 1, 8192, 1, 8) \
    X_BOOL(tgt_phy_comb__allow_first_access_failure, bPhyCombAllowFirstAccessFailure, FALSE) \
    X_STRING(tgt_rep__name, repName, "rep_tgt.txt") \
    X_BOOL(tgt_print_compare_error_data, bPrintCompareErrorTeethData, FALSE) \
    X_INT(tgt_umt_num, totalUmts, 50, 50000, 1, 1600) \
    X_INT(tgt_umt_stack_size_kb, umtStackSizeKb, 16, 1024, 1, 32) \
    X_INT(tgt_umt_quota_per_os_thrd, umtPerThrdQuota, 0, 100000, 1, 0) \
    X_INT(tgt_sched_thread_stuck_thresh_milli, schedThrdStuckThreshMilli, 0, 60000, 100, 1500) \
    X_INT(tgt_sched_guard_panic_ratio, schedGuardPanicRatio, 2, 1000, 1, 3) \
    X_INT(tgt_sched_thread_stuck_allowed_milli, schedThrdStuckAllowedMilli, 0, 4294967295ull, 1, 120000) \
    X_INT(tgt_umt_run_thresh_ms, umtRunThreshMs, 0, 100000, 100, 10000) \
    X_BOOL(tgt_umt_run_should_panic_on_thresh, umtShouldPanicOnThreshTicks, FALSE) \
    X_BOOL(tgt_umt_use_guard_page, bUmtGuardPage, TRUE) \
    X_INT(tgt_umt_sched_policy, umtSchedPolicy, 0, 3, 1, 0) \
    X_INT(tgt_asyncio_thrds, asyncIOThrds, 1, 50, 1, 1) \
    X_INT(tgt_asyncio_max_global_reqs, maxGlobalAsyncIOReqs, 100, 100000, 1, 1000) \
    X_BOOL(tgt_asyncio_is_native, bNativeAsync, TRUE) \
    X_INT(tgt_umt_cpu_mask0, umtCpuMask0, 0, 18446744073709551615ull, 1, 0) \
    X_INT(tgt_umt_cpu_mask1, umtCpuMask1, 0, 18446744073709551615ull, 1, 0) \
    X_INT(tgt_asyncio_cpu_mask0, asyncIOCpuMask0, 0, 18446744073709551615ull, 1, 0) \
    X_INT(tgt_asyncio_cpu_mask1, asyncIOCpuMask1, 0, 18446744073709551615ull, 1, 0) \
    X_BOOL(tgt_umt_poll, bUmtSchedPoll, FALSE) \
    X_INT(tgt_memset_threshold_in_bytes, largeMemsetSizeThresholdBytes, 1024, 18446744073709551615ull, 1, 8388608) \
    X_INT(tgt_memset_threshold_in_milliseconds, largeMemsetTimeoutThresholdMillis, 0, 1000, 1, 10) \
    X_BOOL(tgt_ramcache__core_dump_exclude, bRamcacheCoreDumpExclude, TRUE) \
    X_BOOL(tgt_ramcache__protect_data_buffers, bRamcacheProtectDataBuffers, FALSE) \
    X_INT(rcache_host_memory_threshold, ramcacheHostMemoryThershold, 0, 18446744073709551615ull, 1048576, 33554432) \
    X_INT(rcache_allowed_high_memory_percentage, ramcacheAllowedHighMemoryPercentage, 0, 100, 1, 75) \
    X_INT(rcache_allowed_low_memory_percentage, ramcacheAllowedLowMemoryPercentage, 0, 100, 1, 50) \
    X_INT(rcache_hash_size_multiply, ramcacheHashSizeMultiply, 1, 10, 1, 1) \
    X_INT(tgt_phy__tooth_remainder, phyToothRemainder, 0, 1000, 1, 100) \
    X_INT(tgt_phy_tooth_map_harden__num_of_ios_threshold, phyToothMapHardenNumIosThreshold, 0, 4294967295ull, 1, 5) \
    X_INT(tgt_phy_tooth_map_harden_all_thresh_hdd, phyToothMapHardenNumTeethToHardenAllHDD, 0, 4294967295ull, 1, 10) \
    X_INT(tgt_phy_tooth_map_harden_all_thresh_ssd, phyToothMapHardenNumTeethToHardenAllSSD, 0, 4294967295ull, 1, 200) \
    X_BOOL(tgt_allow_fine_drl, bAllowFineDrl, TRUE) \
    X_INT(tgt_fine_drl_tooth_too_dirty_threshold, fineDrlToothTooDirtyThreshold, 1, 256, 1, 10) \
    X_INT(tgt_fine_drl_type, rebuildDrlType, 0, 3, 1, 2) \
    X_BOOL(t10dif_restart_when_verify_fail, bT10DifRestartWhenVerifyFail, FALSE) \
    X_INT(t10dif_strict_verify_failure_dump_data, t10DifStrictVerifyFailDumpPolicy, 0, 2, 1, 0) \
    X_BOOL(tgt_ramcache_lock_in_mem, bRamcacheLockInMem, FALSE) \
    X_STRING(tgt_cert_private_key_password, certKeyPassword, "")

// The key becomes the text looked up, and the field may be a nested path. The row for tgt_port
// turns into mosConfEntry_Int("tgt_port", &tgtInitParam_G.port, 1024, 65535, 1, 7072) with a comma
// after it. That comma is part of the macro because the rows of the table have no separators of
// their own. Renaming a key in the table therefore changes what a configuration file must contain,
// while renaming a field does not.
#define TGT_CONF__ROW_INT(key, field, lo, hi, step, def) \
    mosConfEntry_Int(#key, &tgtInitParam_G.field, lo, hi, step, def),
#define TGT_CONF__ROW_BOOL(key, field, def) mosConfEntry_Bool(#key, &tgtInitParam_G.field, def),
// The field goes in without the & of the other two rows: for a character array the plain name
// already gives the address of its first character.
#define TGT_CONF__ROW_STRING(key, field, def) mosConfEntry_String(#key, tgtInitParam_G.field, def),

// The table receives the three row macros as arguments and yields the entries in the order of its
// rows. The entries keep addresses inside tgtInitParam_G, which stay valid for the whole run
// because that struct is static too.
static MosConfEntry tgtConfEntries_G[] = {
    TGT_CONF_KEY_TABLE(TGT_CONF__ROW_INT, TGT_CONF__ROW_BOOL, TGT_CONF__ROW_STRING)
};
// Stops the build when a row is added or removed without adjusting TGT_CONF__NUM_ENTRIES.
// tgtConf_Init hands out that constant as the length: one row too many and the last key would be
// left out, one too few and the reader would run one entry past the end of the array.
static_assert(sizeof(tgtConfEntries_G) / sizeof(tgtConfEntries_G[0]) == TGT_CONF__NUM_ENTRIES);

// Hands out the static array itself, not a copy, so the caller must not free it, and two callers
// share the same entries. Nothing is loaded here; the parameters change when the table is
// processed.
void tgtConf_Init(MosConfEntry **ppEntries, UINT32 *pNumEntries)
{
    *ppEntries = tgtConfEntries_G;
    *pNumEntries = TGT_CONF__NUM_ENTRIES;
}

// Prepares the parameters without a configuration file, by processing the same table that main
// loads, with null in place of the file. The result of that processing is passed on to the caller.
// On failure the performance parameters and the query record keep what they held before.
Mos_RC tgtConf_LoadDefaults(void)
{
    MosConfEntry *pTable = nullptr;
    UINT32 numEntries = 0;
    tgtConf_Init(&pTable, &numEntries);
    // The processing call takes an array of tables and a matching array of lengths. With a single
    // table, the address of numEntries serves as the array of lengths, and the final 1 counts
    // tables, not entries.
    const MosConfEntry *tables[] = {pTable};
    const Mos_RC rc = mosConf_ProcessFile(nullptr, tables, &numEntries, 1);
    // The order matches main: values first, performance step second. The other way round,
    // processing the table would write breakDoIOLoop again after it had been set to 0.
    if (rc == MOS_RC__SUCCESS) {
        tgtConf_InitPerfParams();
    }
    return rc;
}

// Assigns constants whatever the fields held before, so a second call discards changes made to
// them in between. Network fields it does not name, such as sendTimeout and maxNumOfWorkers, keep
// their loaded values. main calls it before the scheduler pool exists.
void tgtConf_InitPerfParams(void)
{
    TgtPerfParam *p = &tgtPerfInitParam_G;
    p->numOfSocketsPerIpKavToKav = TGT_PERF__DEF_SOCKETS_PER_IP;
    p->keepaliveTimeMs = TGT_PERF__DEF_KEEPALIVE_TIME_MS;
    p->maxReqPerAsyncFile = TGT_PERF__DEF_MAX_REQ_PER_ASYNC_FILE;
    p->threadIniIo = TGT_PERF__DEF_THREAD_INI_IO;
    p->threadTgtIoMain = TGT_PERF__DEF_THREAD_TGT_IO_MAIN;
    p->threadTgtIoCopy = TGT_PERF__DEF_THREAD_TGT_IO_COPY;
    p->threadCopyIo = TGT_PERF__DEF_THREAD_COPY_IO;
    // tgt_CreateSched passes this to the creation of the scheduler pool, next to the maximum of 32
    // OS threads. Before this assignment the field is 0 from static storage.
    p->umtOsThrds = TGT_PERF__DEF_UMT_OS_THRDS;
    p->numIoBuffs = TGT_PERF__DEF_NUM_IO_BUFFS;

    // These fields sit among the loaded parameters, yet apart from breakDoIOLoop the table has no
    // rows for them, so their values come from here. pollWorkers is separate from maxNumOfWorkers,
    // which tgt_net__max_worker_thread loads.
    NetConfParam *pNet = &tgtInitParam_G.netParam;
    pNet->pollWorkers = TGT_PERF__DEF_POLL_WORKERS;
    pNet->recvBufferInKb = 0;
    pNet->sendBufferInKb = 0;
    pNet->allocRcvBufferWaitMillis = TGT_PERF__DEF_ALLOC_RCV_BUFFER_WAIT_MS;
    // The file's value is loaded but not used: only the manager's
    // performance parameters set the I/O-loop break.
    pNet->breakDoIOLoop = 0;
    // Comes last so that the record shows the values just set. With tgt_net__break_do_io_loop at
    // 100 in the file, for instance, the record still reports 0, the value in effect.
    tgtConf_UpdatePerfParamsQuery(p, pNet);
}

// Rebuilds the record from two sources, since the network values live outside TgtPerfParam. pPerf
// is source and target at once: its dbgQuery is written, its other fields are read. The record
// does not follow later changes by itself, and a new field needs a line here as well, or it reads
// as 0.
void tgtConf_UpdatePerfParamsQuery(TgtPerfParam *pPerf, const NetConfParam *pNet)
{
    PerfParamsQuery *q = &pPerf->dbgQuery;
    // The record leaves as raw bytes in perf_params_Query, so it is cleared first: a field that no
    // line below assigns reads as 0 instead of an older value.
    memset(q, 0, sizeof(*q));
    q->numOfSocketsPerIpKavToKav = pPerf->numOfSocketsPerIpKavToKav;
    q->keepaliveTimeMs = pPerf->keepaliveTimeMs;
    // Filled from pollWorkers in spite of the more general name. The cast keeps the low 8 bits: 16
    // stays 16, but 256 would show as 0, so the count has to stay at 255 or below to be reported
    // correctly.
    q->numNetWorkerThreads = (UINT8)pNet->pollWorkers;
    q->recvBufferInKb = (UINT32)pNet->recvBufferInKb;
    q->sendBufferInKb = (UINT32)pNet->sendBufferInKb;
    q->maxReqPerAsyncFile = pPerf->maxReqPerAsyncFile;
    q->threadIniIo = pPerf->threadIniIo;
    q->threadTgtIoMain = pPerf->threadTgtIoMain;
    q->threadTgtIoCopy = pPerf->threadTgtIoCopy;
    q->threadCopyIo = pPerf->threadCopyIo;
    q->umtOsThrds = pPerf->umtOsThrds;
    q->numIoBuffs = pPerf->numIoBuffs;
    q->allocRcvBufferWaitMillis = (UINT32)pNet->allocRcvBufferWaitMillis;
    q->breakDoIOLoop = (UINT32)pNet->breakDoIOLoop;
}

// Expects the proboObj embedded in a TgtPerfParam, such as the one tgt_ServiceInit registers. The
// struct's start is found by stepping back from the member: if proboObj lay at offset 200, a pObj
// of 1200 would give 1000. A MosObj from another kind of struct would lead to a wrong address.
void perf_params_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    const TgtPerfParam *pPerf = MOS_START_OF_STRUCT(pObj, TgtPerfParam, proboObj);
    // Copies the mirror, not the live fields, so the answer is as recent as the last
    // tgtConf_UpdatePerfParamsQuery. pData must have room for a whole PerfParamsQuery, because no
    // length comes with it.
    memcpy(pData, &pPerf->dbgQuery, sizeof(pPerf->dbgQuery));
}
