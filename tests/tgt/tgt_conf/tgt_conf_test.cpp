// The server's key table as the configuration reader meets it: every key's
// name, type, bounds, step, default and target, then real files that set
// values on and off the rules, and the performance parameters with their
// debug-query record.
#include "tgt_conf/tgt_conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_tmp.h"

namespace {

// The enumerators take the table's own type codes, so a row's type and an expected kind can be
// compared as plain ints, and the rows below can use short unscoped names.
enum Kind { KINT = MOS_CONF_ENTRY_TYPE__INT, KBOOL = MOS_CONF_ENTRY_TYPE__BOOL, KSTRING = MOS_CONF_ENTRY_TYPE__STRING };

// One expected row of the key table, filled by position in kExpectedKeys, so a member moved here
// shifts the columns of the whole list. It stays an aggregate without a constructor, and the
// default on its last member lets rows leave that column out.
struct ExpectedKey {
    const char *pName;
    Kind kind;
    // Rows give the four numbers in this order: tgt_port's 1024, 65535, 1, 7072 reads as a least
    // value of 1024, a greatest of 65535, steps of 1 and a default of 7072. For booleans only
    // defVal is compared, and for strings none of the four is.
    UINT64 minValue, maxValue, step, defVal; // booleans: 0..1 and their default
    // An untyped address lets one column hold UINT64, BOOL and character array fields. Nothing but
    // kind tells which type is behind it, so kind must be right before the pointer is cast back
    // and read.
    const void *pTarget;
    // Compared with the row's default text and, after a load without a file, with the target's
    // content. tgt_rep__name leaves it at this value, while tgt_cert_private_key_password
    // overrides it.
    const char *pDefString = "rep_tgt.txt"; // strings only
};

// Rows stand in the same order as the server's table, since the table test pairs the two by index.
// A key added in the middle of the table needs its row at the same place here, or the rows after
// it are held against the wrong keys. Where minimum and maximum are equal, as with 2048 and 2048
// for tgt_raid__io_size_in_lbs, the key accepts just that one value.
const ExpectedKey kExpectedKeys[] = {
    {"tgt_thread__keepalive", KINT, 1ull, 2ull, 1, 1ull, &tgtInitParam_G.threadKeepalive},
    {"tgt_port", KINT, 1024ull, 65535ull, 1, 7072ull, &tgtInitParam_G.port},
    {"tgt_thread__control", KINT, 1ull, 20ull, 1, 10ull, &tgtInitParam_G.threadCont},
    {"tgt_thread__control_second", KINT, 0ull, 20ull, 1, 10ull, &tgtInitParam_G.threadContSecond},
    {"tgt_thread__ixo", KINT, 0ull, 20ull, 1, 5ull, &tgtInitParam_G.threadIxo},
    {"tgt_thread__wex", KINT, 0ull, 20ull, 1, 5ull, &tgtInitParam_G.threadWex},
    {"tgt_dev__min_capacity_in_lbs", KINT, 4194304ull, 4294967295ull, 1, 188743680ull, &tgtInitParam_G.phyDevMinCapacityInLbs},
    {"tgt_dev__max_capacity_in_gbs", KINT, 1024ull, 10240ull, 1, 8704ull, &tgtInitParam_G.phyDevMaxCapacityInGbs},
    {"tgt_dev__dirty_granularity_in_lbs", KINT, 2048ull, 2048ull, 2, 2048ull, &tgtInitParam_G.phyDevDirtyGranularityInLbs},
    {"tgt_dev__dirty_fine_granularity_in_lbs", KINT, 8ull, 8ull, 2, 8ull, &tgtInitParam_G.phyDevDirtyFineGranularityInLbs},
    {"tgt_dev__fine_drl_size_of_memory_in_mb", KINT, 2ull, 10ull, 2, 2ull, &tgtInitParam_G.phyDevFineDrlSizeOfMemoryMb},
    {"tgt_dev__sim_dev_size_in_gb", KINT, 20ull, 1048576ull, 1, 512ull, &tgtInitParam_G.phyDevSimulatedDevSizeInGb},
    {"tgt_keepalive__sleep_between_requests_in_sec", KINT, 1ull, 600ull, 1, 1ull, &tgtInitParam_G.keepAliveSleepBtwnReqInSec},
    {"tgt_con_monitor__sleep_between_msgs_in_sec", KINT, 1ull, 600ull, 1, 1ull, &tgtInitParam_G.conMonitorSleepBtwnMsgsInSec},
    {"tgt_mem__stmp_size_in_lbs", KINT, 32768ull, 524288ull, 2048, 262144ull, &tgtInitParam_G.stmpMemorySizeInLbs},
    {"tgt_mem__zmp_size_in_buffers", KINT, 1ull, 64ull, 1, 8ull, &tgtInitParam_G.zmpMemorySizeInbuffers},
    {"tgt_mem__guard_page_enable_mask", KINT, 0ull, 255ull, 1, 0ull, &tgtInitParam_G.guardPageEnableMask},
    {"tgt_raid__io_size_in_lbs", KINT, 2048ull, 2048ull, 2, 2048ull, &tgtInitParam_G.raidMigrationIoSize},
    {"tgt_raid__reset_bits_on_last_io", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.raidResetBitsOnLastIo},
    {"tgt_bm__write_size_in_lbs", KINT, 4ull, 32ull, 2, 8ull, &tgtInitParam_G.bmWriteSizeInLbs},
    {"tgt_wd__first_access_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bWdFirstAccessEnabled},
    {"tgt_wd__freq_loop_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bFreqWdEnabled},
    {"tgt_wd__rare_loop_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bRareWdEnabled},
    {"tgt_wd__device_loop_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bDeviceWdEnabled},
    {"tgt_wd__thread_device_loop_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bThreadDeviceWdEnabled},
    {"tgt_wd__abort_all_wd", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bAbortAllWd},
    {"tgt_elock__lock_in_tooth", KINT, 1ull, 256ull, 2, 256ull, &tgtInitParam_G.elockNumberOfLocksInTooth},
    {"tgt_probo__extra", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bProboExtraInfo},
    {"tgt_net__send_timeout", KINT, 2ull, 9ull, 1, 5ull, &tgtInitParam_G.netParam.sendTimeout},
    {"rud_to_tgt_net__send_timeout", KINT, 1000ull, 300000ull, 1, 4500ull, &tgtInitParam_G.rudToTgtNetSendTimeout},
    {"tgt_net__crash_on_send_timeout", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.netParam.bCrashOnSendTimeout},
    {"tgt_net__max_pathless_cons_per_addr", KINT, 1ull, 4096ull, 1, 256ull, &tgtInitParam_G.netParam.maxPathlessConsPerAddr},
    {"tgt_net__close_quite_socket_timeout", KINT, 0ull, 100000ull, 100, 2000ull, &tgtInitParam_G.netParam.kaRcvcQuiteSocketTimeoutMs},
    {"tgt_net__max_worker_thread", KINT, 2ull, 32ull, 1, 16ull, &tgtInitParam_G.netParam.maxNumOfWorkers},
    {"tgt_net__max_priority_sends", KINT, 0ull, 18446744073709551615ull, 1, 16ull, &tgtInitParam_G.netParam.maxPrioritySends},
    {"tgt_net__use_separate_sched", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.netParam.bUseSeparateSched},
    {"tgt_net__quickack", KINT, 0ull, 2ull, 1, 2ull, &tgtInitParam_G.netParam.quickAck},
    {"tgt_net__poll_micro_delay", KINT, 0ull, 10000ull, 1, 0ull, &tgtInitParam_G.netParam.pollMicroDelay},
    {"tgt_net__poll_delay_count", KINT, 0ull, 10000ull, 1, 0ull, &tgtInitParam_G.netParam.pollDelayCount},
    {"tgt_net__poll_cpu", KINT, 0ull, 4294967295ull, 1, 4294967295ull, &tgtInitParam_G.netParam.pollCpu},
    {"tgt_net__poll_timeout", KINT, 0ull, 100000ull, 1, 250ull, &tgtInitParam_G.netParam.pollTimeout},
    {"tgt_net__break_do_io_loop", KINT, 0ull, 100ull, 1, 0ull, &tgtInitParam_G.netParam.breakDoIOLoop},
    {"tgt_net__break_recv_loop", KINT, 0ull, 1024ull, 1, 10ull, &tgtInitParam_G.netParam.breakRcvLoop},
    {"tgt_net__use_yield", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.netParam.bUseYield},
    {"tgt_net__use_keepalive", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.netParam.bUseKeepalive},
    {"tgt_net__use_loopback_fastpath", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.netParam.bUseLoopbackFastpath},
    {"tgt_net__important_umt", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.netParam.bImportantUmt},
    {"tgt_net__max_rcv_msg", KINT, 1000ull, 10000ull, 1, 10000ull, &tgtInitParam_G.netParam.maxRcvMsg},
    {"tgt_net__poll_timer", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.netParam.bPollTimers},
    {"tgt_dit__enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bDit},
    {"tgt_dit__extra_enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bDitExtra},
    {"tgt_dit__detailed_dump", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bDetailedDump},
    {"tgt_vtree_cnt__enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bVtreeCnt},
    {"tgt_comb_cnt_trace__enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bCombCntTrace},
    {"tgt_disk_test_trace__enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bDiskTestTrace},
    {"tgt_disk_test_num_jobs", KINT, 0ull, 32ull, 1, 32ull, &tgtInitParam_G.diskTestNumJobs},
    {"tgt_trace__suppress_vtree_at", KINT, 0ull, 4294967295ull, 1, 500ull, &tgtInitParam_G.maxVtreesToTrace},
    {"tgt_scheme_3_throttling_debug__enabled", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bScehme3ThrottlingDebug},
    {"tgt_fine_drl_trace", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bFineDrlTrace},
    {"tgt_allow_different_request_len__enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bAllowDifferentRequestLen},
    {"tgt_dev__io_enabled", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bPhyDevIoEnabled},
    {"tgt_dev__always_force_device_takeover", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bAlwaysForceDeviceTakeover},
    {"tgt_dev__write_zeroes_to_new_dev", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bWriteZeroesToNewDev},
    {"tgt_dev__io_enabled_md", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bPhyDevIoEnabledMd},
    {"tgt_dev__fix_header", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bPhyDevFixHeader},
    {"tgt_dev__long_inflight_ios_check", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bInflightLongIosCheck},
    {"tgt_dev__read_id_threashold", KINT, 1000ull, 50000ull, 1, 3000ull, &tgtInitParam_G.devReadIdThresholdInMillis},
    {"tgt_dev__read_id_sleep_retries", KINT, 100ull, 50000ull, 1, 300ull, &tgtInitParam_G.devReadIdSleepRetries},
    {"tgt_dev__read_id_lock_retries", KINT, 10ull, 500ull, 1, 100ull, &tgtInitParam_G.devReadIdLockRetries},
    {"tgt_dev__long_inflight_ios_notif_threashold", KINT, 1000ull, 50000ull, 1, 7000ull, &tgtInitParam_G.devInflightLongIosNotifyThreas},
    {"tgt_dev__long_inflight_ios_base_threashold", KINT, 1000ull, 70000ull, 1, 3000ull, &tgtInitParam_G.devInflightLongIosBaseThreas},
    {"tgt_dev__long_inflight_ios_threashold", KINT, 1000ull, 70000ull, 1, 10000ull, &tgtInitParam_G.devInflightLongIosLowThreas},
    {"tgt_dev__long_inflight_ios_high_threashold", KINT, 1000ull, 240000ull, 1, 45000ull, &tgtInitParam_G.devInflightLongIosHighThreas},
    {"tgt_dev__long_successful_ios_threshold_ms", KINT, 1ull, 10000ull, 1, 3000ull, &tgtInitParam_G.devLongSuccessfulIosTimeMs},
    {"tgt_dev__long_successful_gap_notify", KINT, 1ull, 100ull, 1, 3ull, &tgtInitParam_G.devLongSuccessfulGapToNotify},
    {"tgt_dev__long_inflight_ios_error_action", KINT, 0ull, 300ull, 1, 100ull, &tgtInitParam_G.devInflightLongIosErrorAction},
    {"tgt_dev__long_inflight_report_dev_error", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bInflightLongIosReportDevErr},
    {"tgt_dev__treat_long_pending_as_gap", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bTreatLongIoAsGap},
    {"tgt_dev__long_pending_to_gap_threshold", KINT, 1ull, 90000ull, 1, 20000ull, &tgtInitParam_G.devLongIoToGapThreshold},
    {"tgt_dev__elock_time_check", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bElockTimeCheck},
    {"tgt_dev__elock_time_threshold", KINT, 1000ull, 120000ull, 1, 15000ull, &tgtInitParam_G.bElockTimeThresh},
    {"tgt_io_total_threshold", KINT, 1000ull, 15000ull, 1, 10000ull, &tgtInitParam_G.ioTimeLimit},
    {"tgt_dev__enable_multipath", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bPhyDevEnableMultipath},
    {"tgt_dev__enable_metadata_polling", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bDevMetadataPolling},
    {"tgt_dev__metadata_polling_frequency", KINT, 2ull, 9ull, 1, 8ull, &tgtInitParam_G.devMetadataPollingFreq},
    {"tgt_dev__metadata_polling_frequency_after_failures", KINT, 2ull, 9ull, 1, 9ull, &tgtInitParam_G.devMetadataPollingFreqFailure},
    {"tgt_dev__all_flash", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bAllDevicesAreFlash},
    {"tgt_dev__all_spindle", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bAllDevicesAreSpindle},
    {"tgt_phy__comb_allocation_size", KINT, 1ull, 8192ull, 1, 8ull, &tgtInitParam_G.phyCombAllocationSize},
    {"tgt_phy_comb__allow_first_access_failure", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bPhyCombAllowFirstAccessFailure},
    {"tgt_rep__name", KSTRING, 0, 255, 1, 0, tgtInitParam_G.repName},
    {"tgt_print_compare_error_data", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bPrintCompareErrorTeethData},
    {"tgt_umt_num", KINT, 50ull, 50000ull, 1, 1600ull, &tgtInitParam_G.totalUmts},
    {"tgt_umt_stack_size_kb", KINT, 16ull, 1024ull, 1, 32ull, &tgtInitParam_G.umtStackSizeKb},
    {"tgt_umt_quota_per_os_thrd", KINT, 0ull, 100000ull, 1, 0ull, &tgtInitParam_G.umtPerThrdQuota},
    {"tgt_sched_thread_stuck_thresh_milli", KINT, 0ull, 60000ull, 100, 1500ull, &tgtInitParam_G.schedThrdStuckThreshMilli},
    {"tgt_sched_guard_panic_ratio", KINT, 2ull, 1000ull, 1, 3ull, &tgtInitParam_G.schedGuardPanicRatio},
    {"tgt_sched_thread_stuck_allowed_milli", KINT, 0ull, 4294967295ull, 1, 120000ull, &tgtInitParam_G.schedThrdStuckAllowedMilli},
    {"tgt_umt_run_thresh_ms", KINT, 0ull, 100000ull, 100, 10000ull, &tgtInitParam_G.umtRunThreshMs},
    {"tgt_umt_run_should_panic_on_thresh", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.umtShouldPanicOnThreshTicks},
    {"tgt_umt_use_guard_page", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bUmtGuardPage},
    {"tgt_umt_sched_policy", KINT, 0ull, 3ull, 1, 0ull, &tgtInitParam_G.umtSchedPolicy},
    {"tgt_asyncio_thrds", KINT, 1ull, 50ull, 1, 1ull, &tgtInitParam_G.asyncIOThrds},
    {"tgt_asyncio_max_global_reqs", KINT, 100ull, 100000ull, 1, 1000ull, &tgtInitParam_G.maxGlobalAsyncIOReqs},
    {"tgt_asyncio_is_native", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bNativeAsync},
    {"tgt_umt_cpu_mask0", KINT, 0ull, 18446744073709551615ull, 1, 0ull, &tgtInitParam_G.umtCpuMask0},
    {"tgt_umt_cpu_mask1", KINT, 0ull, 18446744073709551615ull, 1, 0ull, &tgtInitParam_G.umtCpuMask1},
    {"tgt_asyncio_cpu_mask0", KINT, 0ull, 18446744073709551615ull, 1, 0ull, &tgtInitParam_G.asyncIOCpuMask0},
    {"tgt_asyncio_cpu_mask1", KINT, 0ull, 18446744073709551615ull, 1, 0ull, &tgtInitParam_G.asyncIOCpuMask1},
    {"tgt_umt_poll", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bUmtSchedPoll},
    {"tgt_memset_threshold_in_bytes", KINT, 1024ull, 18446744073709551615ull, 1, 8388608ull, &tgtInitParam_G.largeMemsetSizeThresholdBytes},
    {"tgt_memset_threshold_in_milliseconds", KINT, 0ull, 1000ull, 1, 10ull, &tgtInitParam_G.largeMemsetTimeoutThresholdMillis},
    {"tgt_ramcache__core_dump_exclude", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bRamcacheCoreDumpExclude},
    {"tgt_ramcache__protect_data_buffers", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bRamcacheProtectDataBuffers},
    {"rcache_host_memory_threshold", KINT, 0ull, 18446744073709551615ull, 1048576, 33554432ull, &tgtInitParam_G.ramcacheHostMemoryThershold},
    {"rcache_allowed_high_memory_percentage", KINT, 0ull, 100ull, 1, 75ull, &tgtInitParam_G.ramcacheAllowedHighMemoryPercentage},
    {"rcache_allowed_low_memory_percentage", KINT, 0ull, 100ull, 1, 50ull, &tgtInitParam_G.ramcacheAllowedLowMemoryPercentage},
    {"rcache_hash_size_multiply", KINT, 1ull, 10ull, 1, 1ull, &tgtInitParam_G.ramcacheHashSizeMultiply},
    {"tgt_phy__tooth_remainder", KINT, 0ull, 1000ull, 1, 100ull, &tgtInitParam_G.phyToothRemainder},
    {"tgt_phy_tooth_map_harden__num_of_ios_threshold", KINT, 0ull, 4294967295ull, 1, 5ull, &tgtInitParam_G.phyToothMapHardenNumIosThreshold},
    {"tgt_phy_tooth_map_harden_all_thresh_hdd", KINT, 0ull, 4294967295ull, 1, 10ull, &tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllHDD},
    {"tgt_phy_tooth_map_harden_all_thresh_ssd", KINT, 0ull, 4294967295ull, 1, 200ull, &tgtInitParam_G.phyToothMapHardenNumTeethToHardenAllSSD},
    {"tgt_allow_fine_drl", KBOOL, 0, 1, 1, 1, &tgtInitParam_G.bAllowFineDrl},
    {"tgt_fine_drl_tooth_too_dirty_threshold", KINT, 1ull, 256ull, 1, 10ull, &tgtInitParam_G.fineDrlToothTooDirtyThreshold},
    {"tgt_fine_drl_type", KINT, 0ull, 3ull, 1, 2ull, &tgtInitParam_G.rebuildDrlType},
    {"t10dif_restart_when_verify_fail", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bT10DifRestartWhenVerifyFail},
    {"t10dif_strict_verify_failure_dump_data", KINT, 0ull, 2ull, 1, 0ull, &tgtInitParam_G.t10DifStrictVerifyFailDumpPolicy},
    {"tgt_ramcache_lock_in_mem", KBOOL, 0, 1, 1, 0, &tgtInitParam_G.bRamcacheLockInMem},
    {"tgt_cert_private_key_password", KSTRING, 0, 255, 1, 0, tgtInitParam_G.certKeyPassword, ""},
};

// Gives a test the server's key table and a directory for its configuration file. The fields the
// keys point to lie in the global tgtInitParam_G, which outlives a test and is not reset here, so
// a test has to call Load before it reads a field instead of counting on what an earlier test
// left.
class TgtConfTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Fetches the table's address and its number of rows together. Load and the row-by-row
        // test rely on both, so this has to run before them.
        tgtConf_Init(&pTable_, &numEntries_);
        dir_ = kavTest_TmpPath("tgtconf");
        // create_directories accepts a directory that already exists and makes missing parents, so
        // what an interrupted run left behind does not stop the fixture.
        std::filesystem::create_directories(dir_);
        path_ = dir_ + "/conf.txt";
    }
    // remove_all deletes the directory with conf.txt in it, and finding nothing there is not an
    // error.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Loads the server table alone from text (nullptr: no file at all).
    void Load(const char *pText)
    {
        // Stays null unless text is given, and null is then what mosConf_ProcessFile gets in place
        // of a path.
        const char *pFile = nullptr;
        // The test is on the pointer, not on the length: an empty text would still write an empty
        // file and pass its path, which is a different case from having no file.
        if (pText != nullptr) {
            kavTest_WriteFile(path_, pText);
            pFile = path_.c_str();
        }
        // The parser takes an array of tables and a matching array of row counts. With one table,
        // the address of numEntries_ serves as a count array of one element, and the final 1 says
        // how many tables there are. A second table would need a real array of counts.
        const MosConfEntry *tables[] = {pTable_};
        // Success is demanded for values off the rules as well, since cases such as tgt_port 1023
        // pass through here: a bad value costs the key its setting but does not fail the load. A
        // failed ASSERT leaves just this helper, and the test body goes on to its own checks.
        ASSERT_EQ(mosConf_ProcessFile(pFile, tables, &numEntries_, 1), MOS_RC__SUCCESS);
    }

    // Filled by tgtConf_Init in SetUp. The fixture neither allocates nor frees the table.
    MosConfEntry *pTable_ = nullptr;
    UINT32 numEntries_ = 0;
    std::string dir_, path_;
};

TEST_F(TgtConfTest, EveryKeyHasItsTypeBoundsStepDefaultAndField)
{
    // Both counts are settled before the loop because it indexes kExpectedKeys by the table's row
    // count, and with a longer table it would read past the end of the expected list. ASSERT ends
    // the test here, where EXPECT would run on into the loop.
    ASSERT_EQ(numEntries_, (UINT32)TGT_CONF__NUM_ENTRIES);
    ASSERT_EQ(sizeof(kExpectedKeys) / sizeof(kExpectedKeys[0]), (size_t)TGT_CONF__NUM_ENTRIES);
    for (UINT32 i = 0; i < numEntries_; i++) {
        const ExpectedKey &e = kExpectedKeys[i];
        const MosConfEntry &row = pTable_[i];
        // Adds the key's name to the messages of the checks below, which would otherwise show bare
        // numbers that could belong to many keys.
        SCOPED_TRACE(e.pName);
        EXPECT_STREQ(row.pName, e.pName);
        // Fatal because the switch picks the params member by the row's type and compares it with
        // columns meant for e.kind. After a mismatch, a boolean row would be held against an
        // integer key's default and address.
        ASSERT_EQ((int)row.type, (int)e.kind);
        switch (row.type) {
        case MOS_CONF_ENTRY_TYPE__INT:
            EXPECT_EQ(row.params.intParams.minValue, e.minValue);
            EXPECT_EQ(row.params.intParams.maxValue, e.maxValue);
            EXPECT_EQ(row.params.intParams.multiple, e.step);
            EXPECT_EQ(row.params.intParams.defVal, e.defVal);
            // Addresses are compared, not values, so two keys wired to each other's fields are
            // caught even when their numbers agree: tgt_thread__ixo and tgt_thread__wex both have
            // 0 to 20, step 1 and default 5, and differ in name and target alone.
            EXPECT_EQ((const void *)row.params.intParams.pVar, e.pTarget);
            break;
        case MOS_CONF_ENTRY_TYPE__BOOL:
            // Widened to UINT64 to match the defVal column that integers and booleans share, where
            // 1 is on and 0 is off.
            EXPECT_EQ((UINT64)row.params.boolParams.bDefValue, e.defVal);
            EXPECT_EQ((const void *)row.params.boolParams.pBVar, e.pTarget);
            break;
        case MOS_CONF_ENTRY_TYPE__STRING:
            EXPECT_STREQ(row.params.stringParams.pDefString, e.pDefString);
            // Both string keys are held to the same size constant, the password key too, so a
            // different size for one of them would need a column of its own in ExpectedKey.
            EXPECT_EQ(row.params.stringParams.maxStringSize, (UINT64)TGT_CONF__REP_NAME_SIZE);
            EXPECT_EQ((const void *)row.params.stringParams.pValString, e.pTarget);
            break;
        }
    }
}

TEST_F(TgtConfTest, WithoutAFileEveryKeyTakesItsDefault)
{
    // The pattern makes a skipped key visible. A UINT64 field left alone would read
    // 0xA5A5A5A5A5A5A5A5, which is no key's default, while in a zeroed structure a skipped key
    // with default 0, such as tgt_umt_cpu_mask0, would pass unnoticed.
    memset(&tgtInitParam_G, 0xA5, sizeof(tgtInitParam_G));
    Load(nullptr);
    for (const ExpectedKey &e : kExpectedKeys) {
        SCOPED_TRACE(e.pName);
        if (e.kind == KINT) {
            // Integer keys store into UINT64 fields. The cast follows e.kind, so a wrong kind in
            // the expected list would read the field with the wrong width.
            EXPECT_EQ(*static_cast<const UINT64 *>(e.pTarget), e.defVal);
        } else if (e.kind == KBOOL) {
            EXPECT_EQ((UINT64)*static_cast<const BOOL *>(e.pTarget), e.defVal);
        } else {
            // The target is the character array itself. The comparison stops at the terminator, so
            // pattern bytes left behind it do not matter.
            EXPECT_STREQ(static_cast<const char *>(e.pTarget), e.pDefString);
        }
    }
}

// Values off a key's rules fall back to its default; values on them hold.
TEST_F(TgtConfTest, ValuesOffTheRulesFallBackAndValuesOnThemHold)
{
    // Unlike pTarget, pField is typed, so the compiler accepts nothing but UINT64 fields here, and
    // boolean or string keys need a test of their own.
    struct Case {
        const char *pKey;
        const char *pValue;
        const UINT64 *pField;
        UINT64 expected;
    };
    // Most values sit beside a limit or a step. 1550 is within 0 to 60000 but no multiple of 100,
    // so 1500 is expected, while 1600 holds. 34816 is 17 times 2048 and holds; 34817 gives the
    // default 262144, not the 34816 loaded just before, so a fallback does not keep the previous
    // value. 1000 for tgt_net__max_rcv_msg equals the minimum, which is allowed. The masks take
    // 2^64 - 1, which must survive parsing without a sign or a narrower type getting in the way.
    const Case cases[] = {
        {"tgt_sched_thread_stuck_thresh_milli", "1550", &tgtInitParam_G.schedThrdStuckThreshMilli, 1500},
        {"tgt_sched_thread_stuck_thresh_milli", "1600", &tgtInitParam_G.schedThrdStuckThreshMilli, 1600},
        {"tgt_dev__dirty_granularity_in_lbs", "4096", &tgtInitParam_G.phyDevDirtyGranularityInLbs, 2048},
        {"tgt_dev__dirty_granularity_in_lbs", "1024", &tgtInitParam_G.phyDevDirtyGranularityInLbs, 2048},
        {"tgt_dev__dirty_fine_granularity_in_lbs", "16", &tgtInitParam_G.phyDevDirtyFineGranularityInLbs, 8},
        {"tgt_raid__io_size_in_lbs", "4096", &tgtInitParam_G.raidMigrationIoSize, 2048},
        {"tgt_umt_cpu_mask0", "18446744073709551615", &tgtInitParam_G.umtCpuMask0, 0xFFFFFFFFFFFFFFFFull},
        {"tgt_umt_cpu_mask1", "18446744073709551615", &tgtInitParam_G.umtCpuMask1, 0xFFFFFFFFFFFFFFFFull},
        {"tgt_mem__stmp_size_in_lbs", "34816", &tgtInitParam_G.stmpMemorySizeInLbs, 34816},
        {"tgt_mem__stmp_size_in_lbs", "34817", &tgtInitParam_G.stmpMemorySizeInLbs, 262144},
        {"tgt_port", "1023", &tgtInitParam_G.port, 7072},
        {"tgt_port", "6611", &tgtInitParam_G.port, 6611},
        {"rcache_host_memory_threshold", "1048577", &tgtInitParam_G.ramcacheHostMemoryThershold, 33554432},
        {"tgt_net__send_timeout", "10", &tgtInitParam_G.netParam.sendTimeout, 5},
        {"tgt_net__max_rcv_msg", "1000", &tgtInitParam_G.netParam.maxRcvMsg, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pKey) + "=" + c.pValue);
        // Loads one key at a time. The joined string is a temporary that lives until the end of
        // the full expression, long enough for Load to use its c_str(). Here an equals sign stands
        // between key and value; other tests use a blank, and the parser has to take both.
        Load((std::string(c.pKey) + " = " + c.pValue + "\n").c_str());
        EXPECT_EQ(*c.pField, c.expected);
    }
}

TEST_F(TgtConfTest, RepositoryNameIsTakenFromTheFile)
{
    // The name differs from the default rep_tgt.txt, so the check below cannot pass on a fallback.
    Load("tgt_rep__name other_rep.txt\n");
    EXPECT_STREQ(tgtInitParam_G.repName, "other_rep.txt");
}

TEST_F(TgtConfTest, InertKeysAreAcceptedInAFile)
{
    // 5000 differs from the default 3000, and 1 from the default 0, so the checks show that both
    // lines of the file took effect.
    Load("tgt_dev__long_inflight_ios_base_threashold 5000\ntgt_ramcache__protect_data_buffers 1\n");
    EXPECT_EQ(tgtInitParam_G.devInflightLongIosBaseThreas, 5000u);
    EXPECT_EQ(tgtInitParam_G.bRamcacheProtectDataBuffers, TRUE);
}

TEST_F(TgtConfTest, IoLoopBreakFromTheFileStaysZeroUntilTheManagerSetsIt)
{
    Load("tgt_net__break_do_io_loop 50\n");
    // Shows that 50, which lies within 0 to 100, was really loaded. Without this check the zero
    // expected below could simply be the key's default.
    EXPECT_EQ(tgtInitParam_G.netParam.breakDoIOLoop, 50u);
    // Has to clear the loaded value in netParam and leave zero in the query record too, so that a
    // debug query agrees with the setting. The order counts: a load after this call would bring
    // the file's value back.
    tgtConf_InitPerfParams();
    EXPECT_EQ(tgtInitParam_G.netParam.breakDoIOLoop, 0u);
    EXPECT_EQ(tgtPerfInitParam_G.dbgQuery.breakDoIOLoop, 0u);
}

TEST_F(TgtConfTest, PerformanceDefaultsAndTheMessagingSettingsWithoutKeys)
{
    // 20 differs from the default 16, so the last check of this test can tell a kept value from
    // one put back to its default.
    Load("tgt_net__max_worker_thread 20\n");
    tgtConf_InitPerfParams();
    const TgtPerfParam &p = tgtPerfInitParam_G;
    EXPECT_EQ(p.numOfSocketsPerIpKavToKav, 1);
    EXPECT_EQ(p.keepaliveTimeMs, 5000u);
    EXPECT_EQ(p.maxReqPerAsyncFile, 8u);
    EXPECT_EQ(p.threadIniIo, 100);
    EXPECT_EQ(p.threadTgtIoMain, 100);
    EXPECT_EQ(p.threadTgtIoCopy, 164);
    EXPECT_EQ(p.threadCopyIo, 164);
    EXPECT_EQ(p.umtOsThrds, 4);
    EXPECT_EQ(p.numIoBuffs, 2);
    // pollWorkers, the two buffer sizes and allocRcvBufferWaitMillis have no row in kExpectedKeys,
    // so a configuration file cannot set them through this table and their values have to come
    // from code.
    const NetConfParam &n = tgtInitParam_G.netParam;
    EXPECT_EQ(n.pollWorkers, 4u);
    EXPECT_EQ(n.recvBufferInKb, 0u);
    EXPECT_EQ(n.sendBufferInKb, 0u);
    EXPECT_EQ(n.allocRcvBufferWaitMillis, 1000u);
    EXPECT_EQ(n.maxNumOfWorkers, 20u); // keys of the file are left as loaded
}

// The query record, built byte by byte from its layout, against what the
// debug-query callback copies out.
TEST_F(TgtConfTest, PerformanceQueryRecordMatchesItsLayout)
{
    // Local structures are used instead of the globals, so the record does not depend on what was
    // loaded earlier. The bytes within a multi-byte value differ, as in 0x22334455, which makes a
    // wrong byte order or width show up in the comparison.
    TgtPerfParam perf = {};
    perf.numOfSocketsPerIpKavToKav = 0x11;
    perf.keepaliveTimeMs = 0x22334455;
    perf.maxReqPerAsyncFile = 0x66778899;
    perf.threadIniIo = 0x0102;
    perf.threadTgtIoMain = 0x0304;
    perf.threadTgtIoCopy = 0x0506;
    perf.threadCopyIo = 0x0708;
    perf.umtOsThrds = 0x09;
    perf.numIoBuffs = 0x0A;
    NetConfParam net = {};
    net.pollWorkers = 0x0B;
    net.recvBufferInKb = 0x0C0D0E0F;
    net.sendBufferInKb = 0x10111213;
    net.allocRcvBufferWaitMillis = 0x14151617;
    net.breakDoIOLoop = 0x18191A1B;
    // Nonzero filler goes in before the update. The expected record has zeros in its gaps, so the
    // update has to write those bytes itself instead of leaving what was there.
    memset(&perf.dbgQuery, 0xEE, sizeof(perf.dbgQuery));
    // Copies the values as they stand now into perf.dbgQuery, so the fields of both structures
    // must be set first.
    tgtConf_UpdatePerfParamsQuery(&perf, &net);

    // Values are little-endian. Byte 0 is numOfSocketsPerIpKavToKav, followed by three zeros;
    // keepaliveTimeMs 0x22334455 comes next as 55 44 33 22; pollWorkers starts at byte 8; the four
    // 16-bit thread values take bytes 24 to 31; umtOsThrds and numIoBuffs are bytes 32 and 33 with
    // two zeros behind them; breakDoIOLoop closes the record at bytes 40 to 43.
    const UINT8 expected[44] = {
        0x11, 0,    0,    0,    0x55, 0x44, 0x33, 0x22, 0x0B, 0,    0,    0,    0x0F, 0x0E, 0x0D,
        0x0C, 0x13, 0x12, 0x11, 0x10, 0x99, 0x88, 0x77, 0x66, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05,
        0x08, 0x07, 0x09, 0x0A, 0,    0,    0x17, 0x16, 0x15, 0x14, 0x1B, 0x1A, 0x19, 0x18,
    };
    // The callback is given no length, so this buffer must be at least as large as the record. If
    // the record grows, answer and expected have to grow with it.
    UINT8 answer[44];
    // 0xCC occurs nowhere in expected, so a byte the callback leaves unwritten fails the
    // comparison.
    memset(answer, 0xCC, sizeof(answer));
    // The callback is handed the proboObj member, and the answer has to come from the perf around
    // it, as the global parameters were not given these values.
    perf_params_Query(&perf.proboObj, "", answer);
    EXPECT_EQ(memcmp(answer, expected, sizeof(expected)), 0);
}

} // namespace
