// The control interface of the flash read-cache kernel driver: one ioctl on
// its control device carrying a 24-byte command header that points at one
// command record. The layouts are the driver's (little-endian, packed); the
// server fills only the fields named here and leaves every other byte zero.
#pragma once

#include <cstddef>

#include "mos_types.h"

// _IOWR(0x5A, 100, 24 bytes).
#define QCACHE_IOCTL__REQUEST 0xC0185A64u
#define QCACHE_IOCTL__DEVICE_PATH "/dev/qcache"

// The underlying type is fixed to 32 bits to match the command field of the header. The values
// belong to the driver, so they must not be renumbered to close the gaps.
typedef enum QcacheCmd : UINT32 {
    QCACHE_CMD__GET_IOCTL_VERSION = 116,
    QCACHE_CMD__CONFIG_CACHE_POOL = 1101, // start the cache
    QCACHE_CMD__STOP_CACHE = 1102,
    QCACHE_CMD__STATISTICS = 1104,
    QCACHE_CMD__ENABLE_SOURCE = 1105,
    QCACHE_CMD__STOP_SOURCE = 1106,
} QcacheCmd;

// The only driver interface version the server drives.
#define QCACHE_IOCTL__VERSION 1ull
// The statistics command's status while the driver cannot answer yet.
#define QCACHE_STATUS__BUSY 0x800Fu

// The driver's device states (DwcDeviceOpState_t).
#define QCACHE_DFLAG__INIT 0u
// Compare these states as whole values, not bit by bit: THROTTLE is 15 and so contains the bit of
// STOPPED as well as those of STARTED, PASSTHRU_RD and PASSTHRU_WR.
#define QCACHE_DFLAG__STOPPED 1u
#define QCACHE_DFLAG__STARTED 2u
#define QCACHE_DFLAG__PASSTHRU_RD 6u
#define QCACHE_DFLAG__PASSTHRU_WR 10u
#define QCACHE_DFLAG__PASSTHRU_RW 14u
#define QCACHE_DFLAG__THROTTLE 15u
#define QCACHE_DFLAG__NO_PASSTHRU 258u
// One above the highest state in the list, not a state itself.
#define QCACHE_DFLAG__MAX 259u

// Kinds of device in the statistics (DwcDeviceType_t).
#define QCACHE_DEV_TYPE__UNKNOWN 0u
#define QCACHE_DEV_TYPE__SOURCE 1u
#define QCACHE_DEV_TYPE__CACHE 2u

// Length of every name array in the records below. Another value would shift each field that
// follows a name and break the size checks.
#define QCACHE__NAME_LEN 256u
// Sizes the device arrays of both the start record and the statistics record, which always carry
// all eight entries however many are in use.
#define QCACHE__MAX_CACHE_DEVS 8u
// Source entries the statistics buffer holds beyond the record's first.
#define QCACHE__EXTRA_SOURCES 64u

// Four 32-bit fields fill the first 16 bytes, so the 64-bit address that follows is aligned
// although the structure is packed.
typedef struct _DwcIocmd {
    UINT32 version;
    UINT32 command;
    UINT32 status;
    UINT32 iocmdBufSize;
    // Address of the command record, kept as a 64-bit integer so that the layout does not depend
    // on the pointer size of the build.
    UINT64 pUserIocmdBuf;
} MOS_PACKED DwcIocmd;
// The request number carries this size too: 0x18 in its third and fourth hex digits is 24, so a
// header of another length would need another request number.
static_assert(sizeof(DwcIocmd) == 24);
static_assert(offsetof(DwcIocmd, command) == 4 && offsetof(DwcIocmd, status) == 8 &&
              offsetof(DwcIocmd, iocmdBufSize) == 12 && offsetof(DwcIocmd, pUserIocmdBuf) == 16);

// The reserved bytes count towards the record length: 8 + 64 = 72.
typedef struct _DwcIocmdGetDriverIoctlVersion {
    UINT64 ioctl_version;
    UINT8 reserved[64];
} MOS_PACKED DwcIocmdGetDriverIoctlVersion;
static_assert(sizeof(DwcIocmdGetDriverIoctlVersion) == 72);

// Packing keeps the compiler from inserting gaps, so the gaps of the driver's layout are written
// out as pad fields. Without pad0 the kernel handle would start at byte 4 instead of 8.
typedef struct _DwcConfigCacheDevice {
    UINT32 ccd_kmd_handle;
    UINT32 pad0;
    UINT64 ccd_deviceKernelHandle;
    CHAR_A ccd_deviceName[QCACHE__NAME_LEN];
    UINT64 ccd_cacheSize;
    UINT64 ccd_phys_offset;
    UINT64 ccd_effective_offset;
    UINT32 ccd_part_disk;
    UINT32 pad1;
} MOS_PACKED DwcConfigCacheDevice;
// The fields add up as 16 bytes before the name, 256 for the name, 24 for the three sizes and
// offsets and 8 for the last pair, 304 in all.
static_assert(sizeof(DwcConfigCacheDevice) == 304);
static_assert(offsetof(DwcConfigCacheDevice, ccd_deviceKernelHandle) == 8 &&
              offsetof(DwcConfigCacheDevice, ccd_deviceName) == 16 &&
              offsetof(DwcConfigCacheDevice, ccd_cacheSize) == 272 &&
              offsetof(DwcConfigCacheDevice, ccd_part_disk) == 296);

typedef struct _DwcConfigCachePoolParams {
    UINT32 opmode; // DwcOpModeFlag_t, not set by the server
    UINT32 ccd_use_ddup;
    UINT32 ccd_ddup_gain;
    UINT32 ccd_page_size;   // bytes
    UINT32 ccd_max_io_size;
    UINT32 cc_driver_maxio_size;
    // Holds a stretch of the driver's parameters as plain bytes, only to keep the later fields in
    // place: six 32-bit fields end at 24, and 24 + 32 = 56 is where ccd_opmode_override must
    // begin.
    UINT8 throttleAndAdaptive[32]; // offsets 24 to 55
    UINT32 ccd_opmode_override;    // a driver device state
    UINT32 pad;
    UINT64 cpd_maxSize;
} MOS_PACKED DwcConfigCachePoolParams;
static_assert(sizeof(DwcConfigCachePoolParams) == 72);
static_assert(offsetof(DwcConfigCachePoolParams, ccd_page_size) == 12 &&
              offsetof(DwcConfigCachePoolParams, ccd_max_io_size) == 16 &&
              offsetof(DwcConfigCachePoolParams, ccd_opmode_override) == 56 &&
              offsetof(DwcConfigCachePoolParams, cpd_maxSize) == 64);

// The start record. Its length is fixed: 272 bytes up to the devices, 8 * 304 = 2432 for them and
// 72 for the parameters give 2776, whatever num_devs says.
typedef struct _DwcIocmdConfigCachePool {
    UINT32 ccd_version;
    UINT32 cache_handle;
    CHAR_A cache_name[QCACHE__NAME_LEN];
    UINT32 num_devs;
    UINT32 pad;
    DwcConfigCacheDevice cache_devs[QCACHE__MAX_CACHE_DEVS];
    DwcConfigCachePoolParams pool_config_params;
} MOS_PACKED DwcIocmdConfigCachePool;
static_assert(sizeof(DwcIocmdConfigCachePool) == 2776);
static_assert(offsetof(DwcIocmdConfigCachePool, cache_handle) == 4 &&
              offsetof(DwcIocmdConfigCachePool, cache_name) == 8 &&
              offsetof(DwcIocmdConfigCachePool, num_devs) == 264 &&
              offsetof(DwcIocmdConfigCachePool, cache_devs) == 272 &&
              offsetof(DwcIocmdConfigCachePool, pool_config_params) == 2704);
// Must fit into cache_name; its 14 characters and the terminator take 15 of the 256 bytes.
#define QCACHE__CACHE_NAME "Vostrel_FCache"

typedef struct _DwcIocmdEnableSource {
    UINT32 es_version;
    INT32 es_kmdHandle;
    CHAR_A es_deviceName[QCACHE__NAME_LEN];
    UINT64 es_devKernelHandle;
    UINT32 es_cache_handle;
    UINT32 es_opmode;
    UINT32 es_isPELK;
    UINT32 es_generic_id;
    UINT32 es_opmode_override;
    // Rounds the record up to a multiple of eight. The five 32-bit fields before it end at byte
    // 292, and the driver's record has 296.
    UINT32 pad;
} MOS_PACKED DwcIocmdEnableSource;
static_assert(sizeof(DwcIocmdEnableSource) == 296);
static_assert(offsetof(DwcIocmdEnableSource, es_deviceName) == 8 &&
              offsetof(DwcIocmdEnableSource, es_devKernelHandle) == 264 &&
              offsetof(DwcIocmdEnableSource, es_cache_handle) == 272 &&
              offsetof(DwcIocmdEnableSource, es_opmode_override) == 288);

// ---- Statistics -----------------------------------------------------------------
typedef struct _DwcCommonLogicalCounters {
    UINT64 dev_opmode, read_hit, read_miss, write_hit, write_miss, ios_outstanding, cur_rdpending, cur_wrpending,
        exceeded_rm_allocs;
} MOS_PACKED DwcCommonLogicalCounters;
static_assert(sizeof(DwcCommonLogicalCounters) == 72);

// Ten counters (80 bytes), the common block (72) and 22 more counters (176) make 328 bytes. The
// order of the names is the layout: swapping two of them keeps the size, and the checks below
// catch it only at the offsets they name.
typedef struct _DwcCachePoolOnlyStats {
    UINT64 cache_handle, cache_pages, page_size_kb, cache_pages_used, evictions, max_io_size_kb, partial_ios,
        skipped_max_io_size, lock_time_g1sec, inflight_ios_started;
    DwcCommonLogicalCounters common_logical_cntrs;
    UINT64 tag_time_g5sec, inflight_ios_finished, io_time_g5sec, io_time_g_dwc_max_io_time, inflight_ios_no_mem,
        cur_rpended, io_workers, is_special_passthrough_mode, is_emergency_pool_inuse, continuous_mem,
        source_id_mismatch, suspended_requests, suspended_requests_max, suspended_requests_redundant_searches,
        rd_pending_g1sec, rd_pending_g10milli, rd_pending_g1milli, rd_pending_g500micro, wr_pending_g1sec,
        wr_pending_g10milli, wr_pending_g1milli, wr_pending_g500micro;
} MOS_PACKED DwcCachePoolOnlyStats;
static_assert(sizeof(DwcCachePoolOnlyStats) == 328);
static_assert(offsetof(DwcCachePoolOnlyStats, max_io_size_kb) == 40 &&
              offsetof(DwcCachePoolOnlyStats, common_logical_cntrs) == 80 &&
              offsetof(DwcCachePoolOnlyStats, io_workers) == 200 &&
              offsetof(DwcCachePoolOnlyStats, is_special_passthrough_mode) == 208 &&
              offsetof(DwcCachePoolOnlyStats, rd_pending_g1sec) == 264 &&
              offsetof(DwcCachePoolOnlyStats, wr_pending_g500micro) == 320);

// Leads both the cache device and the source entries of the statistics; ds_devType, with the
// QCACHE_DEV_TYPE__ values, tells the kinds apart.
typedef struct _DwcPhysicalDeviceInfo {
    INT32 ds_instance;
    UINT32 pad0;
    UINT64 ds_devHandle; // device number
    CHAR_A ds_devName[QCACHE__NAME_LEN];
    UINT32 ds_devType;
    UINT32 pad1;
    UINT64 ds_size;
} MOS_PACKED DwcPhysicalDeviceInfo;
static_assert(sizeof(DwcPhysicalDeviceInfo) == 288);
static_assert(offsetof(DwcPhysicalDeviceInfo, ds_devHandle) == 8 && offsetof(DwcPhysicalDeviceInfo, ds_devName) == 16 &&
              offsetof(DwcPhysicalDeviceInfo, ds_devType) == 272 && offsetof(DwcPhysicalDeviceInfo, ds_size) == 280);

typedef struct _DwcDeviceCntrs {
    UINT64 ios_received, reads_received, writes_received, inflight_reads, inflight_writes, ios_outstanding,
        last_wr_device_time, rd_device_time, avg_rd_time, wr_device_time, avg_wr_time;
    // Eight separate driver counters held as one array, in the driver's order. They take bytes 88
    // to 151, which puts io_errors at 160.
    UINT64 rdwr_time_buckets[8]; // rd_device_time_g500milli .. wr_device_time_g1min
    UINT64 last_rd_device_time, io_errors, last_io_error;
} MOS_PACKED DwcDeviceCntrs;
static_assert(sizeof(DwcDeviceCntrs) == 176);
static_assert(offsetof(DwcDeviceCntrs, avg_rd_time) == 64 && offsetof(DwcDeviceCntrs, rdwr_time_buckets) == 88 &&
              offsetof(DwcDeviceCntrs, io_errors) == 160);

// Eleven counters, 88 bytes. Several names also occur in the pool statistics, but at other
// offsets, so the two blocks cannot be copied onto each other.
typedef struct _DwcCacheCntrs {
    UINT64 partial_ios, skipped_max_io_size, lock_time_g1sec, last_lock_time, tag_time_g5sec, last_tag_time,
        io_time_g5sec, io_time_g_dwc_max_io_time, last_io_time, monitor_err_outstanding_limit, monitor_err_stuck_io;
} MOS_PACKED DwcCacheCntrs;
static_assert(sizeof(DwcCacheCntrs) == 88);
static_assert(offsetof(DwcCacheCntrs, monitor_err_outstanding_limit) == 72);

// Number of driver counters folded into the skip array; at 16 * 8 = 128 bytes they reach from
// offset 200 to 328, where integ_read_hit starts.
#define QCACHE__SKIP_COUNTERS 16u
// The parts add up as 72 for the common block, 80 for ten counters, 48 for the completion times,
// 128 for the skip counters and 48 for the last six, 376 in all.
typedef struct _DwcSourceCntrs {
    DwcCommonLogicalCounters common_logical_cntrs;
    UINT64 reads_from_cache, down_reads, down_writes, unaligned_ios, total_read_size, total_read_latency,
        total_write_size, total_write_latency, switched_platform_ios, restored_platform_ios;
    UINT64 completion_times[6]; // rd/wr_req_completion_time_g18sec .. g60sec
    UINT64 skip[QCACHE__SKIP_COUNTERS]; // ios_skipped .. skipped_unaligned_write_tags
    UINT64 integ_read_hit, integ_read_hit_corruption, integ_read_miss, integ_write, integ_sent_update,
        integ_received_update;
} MOS_PACKED DwcSourceCntrs;
static_assert(sizeof(DwcSourceCntrs) == 376);
static_assert(offsetof(DwcSourceCntrs, reads_from_cache) == 72 && offsetof(DwcSourceCntrs, down_reads) == 80 &&
              offsetof(DwcSourceCntrs, skip) == 200 && offsetof(DwcSourceCntrs, integ_read_hit) == 328);

// Shares its first two members, and their offsets 0 and 288, with DwcSourceStats; only the third,
// at 464, differs in type and length.
typedef struct _DwcCacheDevStats {
    DwcPhysicalDeviceInfo cd_phys_dev_info;
    DwcDeviceCntrs cd_device_cntrs;
    DwcCacheCntrs cd_perf_counters;
} MOS_PACKED DwcCacheDevStats;
static_assert(sizeof(DwcCacheDevStats) == 552);
static_assert(offsetof(DwcCacheDevStats, cd_device_cntrs) == 288 && offsetof(DwcCacheDevStats, cd_perf_counters) == 464);

typedef struct _DwcSourceStats {
    DwcPhysicalDeviceInfo ss_phys_dev_info;
    DwcDeviceCntrs ss_device_cntrs;
    DwcSourceCntrs ss_perf_counters;
} MOS_PACKED DwcSourceStats;
// 288 + 176 + 376 = 840, which is also the distance between two source entries in the statistics
// buffer.
static_assert(sizeof(DwcSourceStats) == 840);
static_assert(offsetof(DwcSourceStats, ss_device_cntrs) == 288 && offsetof(DwcSourceStats, ss_perf_counters) == 464);

// With one source entry; the statistics buffer holds QCACHE__EXTRA_SOURCES more.
typedef struct _DwcIocmdCacheStats {
    UINT32 kmd_id;
    UINT32 pad;
    DwcCachePoolOnlyStats cache_pool_only_stats;
    DwcCacheDevStats cache_dev_stats[QCACHE__MAX_CACHE_DEVS];
    UINT32 number_cache_devs;
    UINT32 number_sources;
    // Declared with one element, but further entries follow directly in the larger buffer. A
    // variable of this type has room for the first only, so the buffer must be allocated with
    // QCACHE__STATS_RECORD_SIZE.
    DwcSourceStats source_dev_stats[1];
} MOS_PACKED DwcIocmdCacheStats;
// 8 + 328 = 336 bytes come before the devices, 8 * 552 = 4416 bytes of them end at 4752, the two
// counts end at 4760, and one source of 840 bytes makes 5600.
static_assert(sizeof(DwcIocmdCacheStats) == 5600);
static_assert(offsetof(DwcIocmdCacheStats, cache_pool_only_stats) == 8 &&
              offsetof(DwcIocmdCacheStats, cache_dev_stats) == 336 &&
              offsetof(DwcIocmdCacheStats, number_cache_devs) == 4752 &&
              offsetof(DwcIocmdCacheStats, number_sources) == 4756 &&
              offsetof(DwcIocmdCacheStats, source_dev_stats) == 4760);

// The record already contains one source, so 64 more give 5600 + 64 * 840 = 59360 bytes and room
// for 65 sources. An entry at index 65 or above lies outside the buffer, whatever number_sources
// holds.
#define QCACHE__STATS_RECORD_SIZE (sizeof(DwcIocmdCacheStats) + QCACHE__EXTRA_SOURCES * sizeof(DwcSourceStats))
static_assert(QCACHE__STATS_RECORD_SIZE == 59360);
// The source entries the statistics buffer has room for.
#define QCACHE__STATS_SOURCE_ROOM (QCACHE__EXTRA_SOURCES + 1u)
