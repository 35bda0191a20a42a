/*
 * Starts a server process: it reads the command line, fills static key values from a configuration
 * file, copies them into the runtime's start parameters and calls mos_Init. mosLoad_Load drives
 * the static helpers in a fixed order, since the parameters are read from the keys and the keys
 * are settled by the reader. The results stay in static storage, and the parameters and getters
 * point into it, so a second load overwrites what earlier callers were handed. No lock guards that
 * storage. Bad configuration ends the process, while a failed mos_Init is returned to the caller.
 * The default setters act on a load that follows them.
 */
#include "usr/mos_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mos_assert.h"
#include "mos_trace_conf.h"
#include "mos_version.h"
#include "usr/mos_trace.h"

// Room for 255 characters and the terminator.
#define MOS_LOAD__STR_SIZE 256
// Serves as the upper bound of integer keys that have no practical limit, and as the saturated
// result of mosLoad_MbToBytes.
#define MOS_LOAD__ALL_ONES 0xFFFFFFFFFFFFFFFFull
// Upper bound for keys whose values are later cast to UINT32; a larger bound would let the cast
// drop high bits.
#define MOS_LOAD__UINT32_MAX 0xFFFFFFFFull
// Must lie within the 0 to 2000 range of exp_milli_wait_dump_traces, whose default it is until
// mosLoad_SetDefaultTraceOptions replaces it.
#define MOS_LOAD__DEFAULT_WAIT_DUMP_TRACES_MILLI 100

// The runtime's keys, one row each, in the order they are read and printed:
// B(field, name, default, help) for a boolean, I(field, name, default, min,
// max, step, help) for an integer (range inclusive), S(field, name, default,
// help) for a string of MOS_LOAD__STR_SIZE bytes. The key values, the rows
// the reader fills and prints, and their count are all made from this list.
// The defaults of "probo_port", "numa_affinity" and
// "exp_milli_wait_dump_traces" are those of the load in progress.
#define MOS_LOAD_KEYS(B, I, S)                                                                                    \
    B(expFileEnabled, "exp_file_enabled", TRUE, "panic-record file wanted")                                     \
    S(expFilePrefix, "exp_file_prefix", "exp", "panic-record file prefix")                                      \
    I(expFileHistory, "exp_file_history", 5, 0, 20, 1, "panic-record files kept, 0 for none")                   \
    I(expFileSize, "exp_file_size", 1048576, 1024, 1048576, 1, "bytes per panic-record file")                   \
    B(expDumpTraces, "exp_dump_traces", TRUE, "flush the trace ring on a panic")                                \
    I(expMilliWaitDumpTraces, "exp_milli_wait_dump_traces", mosLoadDefaultWaitDumpTraces_G, 0, 2000, 1,         \
      "how long a panic waits for the trace flush, ms")                                                         \
    B(dbgEnableCore, "dbg_enable_core", FALSE, "core dumps")                                                    \
    B(dbgEnableBacktrace, "dbg_enable_backtrace", TRUE, "backtraces of all threads on a panic")                 \
    I(dbgCoreType, "dbg_core_type", 0, 0, 3, 1, "core type, reported only")                                     \
    B(dbgPlannedCrashPanic, "dbg_planned_crash_panic", FALSE, "planned-crash flag, kept only")                  \
    I(dbgCoreMinDiskSpaceMb, "dbg_core_min_disk_space_mb", 500, 0, MOS_LOAD__ALL_ONES, 1,                       \
      "free disk space left after a core, MB")                                                                  \
    B(trcFileEnabled, "trc_file_enabled", TRUE, "trace files wanted")                                           \
    B(errFileEnabled, "err_file_enabled", FALSE, "error files wanted")                                          \
    S(errFilePrefix, "err_file_prefix", "err", "error file prefix")                                             \
    B(trcStdout, "trc_stdout", FALSE, "copy traces to standard output")                                         \
    B(trcFileAsync, "trc_file_async", TRUE, "trace and error files written through the ring")                   \
    I(trcUsedBufPercentDump, "trc_used_buf_percent_dump", 10, 1, 50, 1, "ring fill that makes the writer dump, %") \
    I(trcAsyncBufSize, "trc_async_buf_size", 5242880, 262144, 104857600, 1, "trace ring size, bytes")           \
    I(trcAsyncThreadSleepMilli, "trc_async_thread_sleep_millisecond", 1000, 100, 10000, 1,                      \
      "trace writer period, ms")                                                                                \
    S(trcFilePrefix, "trc_file_prefix", "trc", "trace file prefix")                                             \
    S(trcFrequencyStrMap, "trc_frequency_str_map", "", "trace levels, 40 letters A to P")                       \
    B(trcFrequencyAllowModify, "trc_frequency_allow_modify", TRUE, "trace levels may change after start")       \
    I(trcFileHistory, "trc_file_history", 5, 0, 200, 1, "trace and error files kept, 0 for none")               \
    I(trcFileSize, "trc_file_size", 52428800, 1024, 104857600, 1, "bytes per trace or error file")              \
    I(bwcWinSizeSec, "bwc_win_size_sec", 5, 1, 120, 1, "bandwidth-counter window, s")                           \
    B(bwcEnable, "bwc_enable", TRUE, "bandwidth counters on")                                                   \
    B(timerUseThreads, "timer_use_threads", FALSE, "timer queues on threads of their own")                      \
    I(proboPort, "probo_port", portForProbo, 0, 65535, 1, "debug-query port")                                   \
    S(proboListenAddress, "probo_listen_address", PROBO_SERVER__DEFAULT_LISTEN_ADDRESS,                        \
      "debug-query listen address, \"::\" for every address")                                                  \
    I(lockPeriodLog2, "instrumented_lock_period_log2", 10, 1, 32, 1, "fast-lock sampling period, log2")         \
    I(lockMaxContention, "instrumented_lock_max_contention", 100, 1, MOS_LOAD__ALL_ONES, 1,                     \
      "fast-lock contention limit")                                                                             \
    I(lockMaxLatencyCycles, "instrumented_lock_max_latency_cycles", 500000, 1, MOS_LOAD__ALL_ONES, 1,           \
      "fast-lock latency limit, CPU cycles")                                                                    \
    I(numaAffinity, "numa_affinity", mosLoadDefaultNuma_G, 0, MOS_LOAD__MAX_NUMA_NODES - 1, 1,                  \
      "NUMA node of threads and memory")                                                                        \
    B(numaMemoryAffinity, "numa_memory_affinity", TRUE, "bind memory to the NUMA node too")                     \
    B(lockUseSpinlock, "lock_use_spinlock", FALSE, "fast locks as spin locks")                                  \
    B(shmServerOn, "shm_server_on", FALSE, "shared-memory server")                                              \
    I(shmServerPort, "shm_server_port", 0, 0, 65535, 1, "shared-memory server port")                            \
    B(dbgIoTimeoutEnable, "dbg_io_timeout_enable", FALSE, "debug time-outs of asynchronous I/O")                \
    I(dbgIoTimeoutMillis, "dbg_io_timeout_millis", 15000, 0, MOS_LOAD__UINT32_MAX, 1, "debug I/O time-out, ms") \
    I(dbgIoGoodIos, "dbg_io_good_ios", 5000, 0, MOS_LOAD__UINT32_MAX, 1, "good I/Os before debug time-outs")    \
    B(configOomKiller, "config_oom_killer", FALSE, "adjust the out-of-memory score")                            \
    B(useFifoFile, "use_fifo_file", FALSE, "command FIFO")                                                      \
    S(fifoFilename, "fifo_filename", MOS_FIFO__DEFAULT_FILE_NAME, "command FIFO path")                          \
    B(printConf, "print_conf", TRUE, "print all keys after start")                                             \
    B(printDetailedConf, "print_detailed_conf", TRUE, "print keys at their defaults too")                       \
    B(umtUseRealThreadTicks, "umt_use_real_thread_ticks", FALSE, "thread ticks from the thread's CPU time")     \
    I(maxCallbackTimeUsec, "max_callback_time_usec", 1000, 1, MOS_LOAD__ALL_ONES, 1, "longest callback, us")    \
    I(pollLoopTimeFactor, "poll_loop_time_factor", 0, 0, MOS_LOAD__UINT32_MAX, 1, "poll-loop time factor")      \
    I(pollLoopMaxOvershootFactor, "poll_loop_max_overshoot_factor", 0, 0, MOS_LOAD__UINT32_MAX, 1,              \
      "poll-loop overshoot factor")                                                                             \
    B(intrViolationCrash, "intr_violation_crash", FALSE, "blocking where it is forbidden panics")               \
    B(netsmalliovUseMemPool, "netsmalliov_use_mem_pool", TRUE, "I/O vectors from a pool")                       \
    I(netsmalliovMemPoolSize, "netsmalliov_mem_pool_size", 30000, 1, MOS_LOAD__UINT32_MAX, 1,                   \
      "I/O vector pool size")                                                                                   \
    I(debugDoubleExpWaitSec, "debug_double_exp_wait_sec", 1, 1, 1000, 1, "second-panic wait, s")                \
    I(memsetThresholdBytes, "mos_memset_threshold_in_bytes", 8388608, 1024, MOS_LOAD__ALL_ONES, 1,              \
      "yielding-memset chunk, bytes")                                                                           \
    I(memsetThresholdMilli, "mos_memset_threshold_in_milliseconds", 10, 0, 1000, 1,                             \
      "yielding-memset period, ms")                                                                             \
    S(cfgDirPath, "cfg_dir_path", "", "configuration directory")                                                \
    S(binDirPath, "bin_dir_path", "", "program directory")                                                      \
    S(repDirPath, "rep_dir_path", "", "repository directory")                                                   \
    S(diagDirPath, "diag_dir_path", "", "diagnostic directory")                                                 \
    B(hwLsiGenInfo, "hw_aware_enable_lsi_gen_info", FALSE, "media query: LSI general info")                     \
    B(hwHpGenInfo, "hw_aware_enable_hp_gen_info", TRUE, "media query: HP general info")                         \
    B(hwVarnGenInfo, "hw_aware_enable_varn_gen_info", FALSE, "media query: Varn general info")                  \
    B(hwLsiVdiskInfo, "hw_aware_enable_lsi_vdisk_info", TRUE, "media query: LSI virtual disks")                 \
    B(hwHpVdiskInfo, "hw_aware_enable_hp_vdisk_info", TRUE, "media query: HP virtual disks")                    \
    B(hwVarnVdiskInfo, "hw_aware_enable_varn_vdisk_info", TRUE, "media query: Varn virtual disks")

// The three field macros keep the first argument of a row and discard the rest through the
// ellipsis. That is why the list can name portForProbo and the mosLoadDefault variables although
// neither is in scope where the struct is defined.
#define MOS_LOAD_BOOL_FIELD(field, ...) BOOL field;
#define MOS_LOAD_INT_FIELD(field, ...) UINT64 field;
// Strings are stored inside the struct, so a pointer to one stays valid for the life of the
// process, though a later load may change its text.
#define MOS_LOAD_STR_FIELD(field, ...) CHAR_A field[MOS_LOAD__STR_SIZE];

// The runtime keys' values.
typedef struct _MosLoad_Keys {
    // Expands to one member per row, in list order. A key added to the list gets its storage here,
    // its table row in mosLoad_BuildConfEntries, and needs MOS_LOAD__NUM_CONF_ENTRIES raised by
    // one.
    MOS_LOAD_KEYS(MOS_LOAD_BOOL_FIELD, MOS_LOAD_INT_FIELD, MOS_LOAD_STR_FIELD)
} MosLoad_Keys;

// Written through the pointers held in mosLoadConfEntries_G, then read by the fill functions. It
// has to be static because both the table and the start parameters keep addresses inside it.
static MosLoad_Keys mosLoadKeys_G;
// Outlives mosLoad_Load because the caller's ppEntries array still points at it after the return.
static MosConfEntry mosLoadConfEntries_G[MOS_LOAD__NUM_CONF_ENTRIES];
static Mos_InitParam mosLoadParams_G;

static CHAR_A logDirPath_G[MOS_LOAD__DIR_SIZE];
// Tells "no log directory" apart from an empty path: mosLoad_SetDir and mosLoad_GetLogDir test
// this flag, not the text.
static BOOL bLogDir_G;
static CHAR_A cfgDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A binDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A repDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A diagDirPath_G[MOS_LOAD__DIR_SIZE];

static UINT64 mosLoadDefaultNuma_G = 0;
static UINT64 mosLoadDefaultWaitDumpTraces_G = MOS_LOAD__DEFAULT_WAIT_DUMP_TRACES_MILLI;

// The value is picked up when mosLoad_BuildConfEntries next runs, so a call made after the load
// leaves the current numa_affinity as it is.
void mosLoad_SetDefaultNumaAffinity(UINT64 affinity)
{
    // Keeps the default inside the key's own range, whose maximum is MOS_LOAD__MAX_NUMA_NODES - 1:
    // 1023 passes and 1024 does not.
    MOS_ASSERT(affinity < MOS_LOAD__MAX_NUMA_NODES);
    mosLoadDefaultNuma_G = affinity;
}

void mosLoad_SetDefaultTraceOptions(UINT32 waitForDumpMilli)
{
    // Widened to 64 bits because integer rows carry UINT64 values.
    mosLoadDefaultWaitDumpTraces_G = waitForDumpMilli;
}

// Step 1: the runtime keys, with the defaults of this load.
static void mosLoad_BuildConfEntries(UINT16 portForProbo)
{
    MosLoad_Keys &k = mosLoadKeys_G;
#define MOS_LOAD_BOOL_ROW(field, pName, def, pHelp) mosConfEntry_Bool(pName, &k.field, def, pHelp),
// The list puts the default before the range, while mosConfEntry_Int takes it after the step, so
// this macro reorders them. For exp_file_history the list's 5, 0, 20, 1 is passed on as 0, 20, 1,
// 5.
#define MOS_LOAD_INT_ROW(field, pName, def, minValue, maxValue, step, pHelp) \
    mosConfEntry_Int(pName, &k.field, minValue, maxValue, step, def, pHelp),
// No address operator here: the field is an array and decays to a pointer to its first character.
#define MOS_LOAD_STR_ROW(field, pName, def, pHelp) mosConfEntry_String(pName, k.field, def, pHelp),
    // Built afresh on each call, so the defaults taken from variables are current; a static array
    // would freeze those of the first load. The row for probo_port picks up this function's
    // parameter by name, so renaming portForProbo here breaks the list.
    const MosConfEntry rows[] = {MOS_LOAD_KEYS(MOS_LOAD_BOOL_ROW, MOS_LOAD_INT_ROW, MOS_LOAD_STR_ROW)};
    // Ties the hand-written count in the header to the list at compile time. It also guarantees
    // that the copy below fills the static table exactly, neither overrunning it nor leaving blank
    // rows at its end.
    static_assert(sizeof(rows) / sizeof(rows[0]) == MOS_LOAD__NUM_CONF_ENTRIES);
    memcpy(mosLoadConfEntries_G, rows, sizeof(rows));
}

// Uses plain standard output because "--version" is handled before mos_Init has started the
// runtime.
void mosLoad_PrintVersion(void)
{
    printf("%s\n", pMosVersionExposed_G);
    fflush(stdout);
}

// Step 3: long options only; *ppConfFile and *ppLogDir stay NULL when absent.
static void mosLoad_ParseCommandLine(int argc, char *argv[], const CHAR_A **ppConfFile, const CHAR_A **ppLogDir)
{
    // Numbering starts at 1 because getopt_long returns 0 for options that store through a flag
    // pointer. The values 1 to 4 also stay clear of '?', which it returns for an unknown option or
    // a missing argument.
    enum { OPT_CONF_FILE = 1, OPT_LOG_DIR, OPT_HELP, OPT_VERSION };
    static const struct option options[] = {
        {"conf_file", required_argument, nullptr, OPT_CONF_FILE},
        {"log_dir", required_argument, nullptr, OPT_LOG_DIR},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in this global. Resetting it makes a second load scan its
    // arguments from the start instead of from where the previous scan stopped.
    optind = 1;
    int opt;
    // The empty string declares no short options. optarg points into argv, so the two results are
    // borrowed, not copied, and when an option is repeated the last one wins.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case OPT_CONF_FILE:
            *ppConfFile = optarg;
            break;
        case OPT_LOG_DIR:
            *ppLogDir = optarg;
            break;
        // Exits during the scan, before the configuration file is looked at, so help is available
        // even when the named file is missing.
        case OPT_HELP:
            printf("%s\n", MOS_LOAD__USAGE_TEXT);
            fflush(stdout);
            exit(0);
        case OPT_VERSION:
            mosLoad_PrintVersion();
            exit(0);
        // An unknown option does not stop start-up; the scan goes on with the next argument.
        default: // reported by getopt itself
            break;
        }
    }
}

// A file named on the command line must be there and be a readable file:
// starting with every key at its default because of a typing error in a path
// would run the server other than its operator said.
static Mos_RC mosLoad_CheckConfFile(const CHAR_A *pConfFile)
{
    // Without a named file there is nothing to check, and the null name is passed on to
    // mosConf_ProcessFile.
    if (pConfFile == nullptr) {
        return MOS_RC__SUCCESS;
    }
    // Really opening the file tests both that it exists and that this process may read it.
    // O_CLOEXEC keeps the descriptor from leaking into a program started meanwhile by another
    // thread.
    const int fd = open(pConfFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Configuration file %s cannot be opened: %s\n", pConfFile, strerror(errno));
        return MOS_RC__ERROR;
    }
    struct stat st;
    // Needed besides the open, because a directory also opens with O_RDONLY. Asking the descriptor
    // rather than the path examines the very object that was opened, and st is read only when
    // fstat has filled it.
    const BOOL bRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!bRegular) {
        printf("Configuration file %s is not a regular file\n", pConfFile);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// Megabytes to bytes, saturating: all ones means "as much as there is".
static UINT64 mosLoad_MbToBytes(UINT64 mb)
{
    // The limit is 2^44 - 1, the largest count whose product with 2^20 still fits 64 bits. The
    // default of 500 gives 524288000; 2^44 would shift out to 0, asking for no free space at all,
    // so it becomes all ones.
    return mb > (MOS_LOAD__ALL_ONES >> 20) ? MOS_LOAD__ALL_ONES : mb << 20;
}

// Step 6: what holds with or without a log directory.
static void mosLoad_FillParams(Mos_InitParam *p, UINT32 module)
{
    const MosLoad_Keys &k = mosLoadKeys_G;
    // More than tidiness: without a log directory mosLoad_FillLogDirParams is not called, and
    // these zeros are what keep the panic, trace and error files, the shared-memory server, the
    // debug time-outs and the FIFO off.
    memset(p, 0, sizeof(*p));
    p->proboParams.module = module;
    // The narrowing casts in this function rely on the key ranges in MOS_LOAD_KEYS. This key ends
    // at 65535, so 16 bits hold it; widening a range there means checking its cast here.
    p->proboParams.proboPort = (UINT16)k.proboPort;
    // Borrowed from mosLoadKeys_G, not copied, so the pointer stays good after mosLoad_Load
    // returns.
    p->proboParams.pListenAddress = k.proboListenAddress;
    p->bwcParams.winSize = (UINT32)k.bwcWinSizeSec;
    p->bwcParams.bEnableCounters = k.bwcEnable;
    // The parameter has the opposite sense of the key: the default timer_use_threads of FALSE sets
    // bDontUseThrds to TRUE.
    p->timerParams.bDontUseThrds = !k.timerUseThreads;
    // Passed on as an exponent, not as a count: the default 10 stands for a period of 2^10 = 1024.
    p->fastlockParams.acquirePeriodLog = k.lockPeriodLog2;
    p->fastlockParams.contentionLimit = k.lockMaxContention;
    p->fastlockParams.maxLatencyCycles = k.lockMaxLatencyCycles;
    p->fastlockParams.bUseSpinLocks = k.lockUseSpinlock;

    MosEnvSpecific_InitParams *pEnv = &p->envSpecificParams;
    pEnv->dbgParams.bEnableDump = k.dbgEnableCore;
    pEnv->dbgParams.bEnableBacktrace = k.dbgEnableBacktrace;
    pEnv->dbgParams.coreType = (MosDbgCore_Type)k.dbgCoreType;
    pEnv->dbgParams.doubleExpWaitSec = (UINT32)k.debugDoubleExpWaitSec;
    pEnv->dbgParams.bPlannedCrashPanic = k.dbgPlannedCrashPanic;
    pEnv->dbgParams.bDumpTraces = k.expDumpTraces;
    pEnv->dbgParams.milliToDumpTraces = (UINT32)k.expMilliWaitDumpTraces;
    // The key is in megabytes and the parameter in bytes.
    pEnv->dbgParams.coreMinDiskSpaceBytes = mosLoad_MbToBytes(k.dbgCoreMinDiskSpaceMb);
    pEnv->trcParams.bToStdout = k.trcStdout;
    pEnv->thrdParams.numaAffinity = k.numaAffinity;
    pEnv->thrdParams.numaMemoryAffinity = k.numaMemoryAffinity;
    pEnv->thrdParams.bConfigOomKiller = k.configOomKiller;
    // These values are matched by position, so their order must follow the member order of
    // mediaParams; swapping two BOOLs would still compile.
    pEnv->mediaParams = {k.hwLsiGenInfo,   k.hwHpGenInfo,   k.hwVarnGenInfo,
                         k.hwLsiVdiskInfo, k.hwHpVdiskInfo, k.hwVarnVdiskInfo};
    pEnv->umtUtilsParams.timeoutThreshold = k.memsetThresholdMilli;
    pEnv->umtUtilsParams.sizeThreshold = k.memsetThresholdBytes;

    p->ticksParams.bUmtRealThreadTicks = k.umtUseRealThreadTicks;
    p->smallIov_Params.bUseMemPool = k.netsmalliovUseMemPool;
    p->smallIov_Params.memPoolSize = (UINT32)k.netsmalliovMemPoolSize;
    p->mosUtils_Params.bCrashOnIntrViolation = k.intrViolationCrash;
    p->mosUtils_Params.maxCkTimeUsec = k.maxCallbackTimeUsec;
    p->mosUtils_Params.pollLoopTimeFactor = (UINT32)k.pollLoopTimeFactor;
    p->mosUtils_Params.pollLoopMaxOvershootFactor = (UINT32)k.pollLoopMaxOvershootFactor;
}

// The sibling folder of the log directory: "<log dir>/../<name>/".
static void mosLoad_SetDir(CHAR_A *pDir, const CHAR_A *pKeyValue, const CHAR_A *pName)
{
    // An explicit key wins over the log directory and is taken as written, with no slash added.
    // Key strings and directory buffers are both 256 bytes, so it is not cut.
    if (pKeyValue[0] != '\0') {
        snprintf(pDir, MOS_LOAD__DIR_SIZE, "%s", pKeyValue);
    } else if (bLogDir_G) {
        // With log directory /srv/app/log and name cfg this gives /srv/app/log/../cfg/, which the
        // system resolves to /srv/app/cfg/.
        const int len = snprintf(pDir, MOS_LOAD__DIR_SIZE, "%s/../%s/", logDirPath_G, pName);
        // snprintf returns the length it wanted, without the terminator, so 256 or more means the
        // text was cut. The name cfg adds 8 characters: a log directory of 247 gives 255 and fits,
        // one of 248 gives 256 and is dropped.
        if (len >= MOS_LOAD__DIR_SIZE) {
            // A cut path would name another folder: better none.
            printf("Directory %s beside log directory %s does not fit %d characters\n", pName, logDirPath_G,
                   MOS_LOAD__DIR_SIZE - 1);
            pDir[0] = '\0';
        }
    } else {
        pDir[0] = '\0';
    }
}

// Step 7: what only a log directory switches on.
static void mosLoad_FillLogDirParams(Mos_InitParam *p)
{
    const MosLoad_Keys &k = mosLoadKeys_G;
    MosEnvSpecific_InitParams *pEnv = &p->envSpecificParams;
    MosCyclicFile_InitParams *pExp = &pEnv->dbgParams.fileInfo;
    pExp->bUseFile = k.expFileEnabled;
    // Fixed, not taken from a key: trc_file_async governs the trace and error files alone. The
    // ring settings of this entry likewise stay at zero.
    pExp->bAsync = FALSE;
    pExp->pDir = logDirPath_G;
    pExp->pPrefix = k.expFilePrefix;
    pExp->history = (UINT32)k.expFileHistory;
    pExp->maxFileSize = (UINT32)k.expFileSize;

    MosCyclicFile_InitParams *pTrc = &pEnv->trcParams.traceFileParams;
    pTrc->bUseFile = k.trcFileEnabled;
    pTrc->bAsync = k.trcFileAsync;
    pTrc->pDir = logDirPath_G;
    pTrc->pPrefix = k.trcFilePrefix;
    pTrc->history = (UINT32)k.trcFileHistory;
    pTrc->maxFileSize = (UINT32)k.trcFileSize;
    pTrc->dumpOnPercent = (UINT32)k.trcUsedBufPercentDump;
    pTrc->thrdSleepMilli = (UINT32)k.trcAsyncThreadSleepMilli;
    pTrc->logBufSize = (UINT32)k.trcAsyncBufSize;

    // The error file starts as a copy of the trace settings, so the copy must follow the last
    // assignment to pTrc. Directory, history, size and ring settings are then shared, and the
    // switch and prefix are replaced.
    MosCyclicFile_InitParams *pErr = &pEnv->trcParams.errFileParams;
    *pErr = *pTrc;
    pErr->bUseFile = k.errFileEnabled;
    pErr->pPrefix = k.errFilePrefix;

    pEnv->shmParams.bShmServer = k.shmServerOn;
    pEnv->shmParams.serverPort = (UINT32)k.shmServerPort;
    pEnv->asyncIoParams.bDebugTimeouts = k.dbgIoTimeoutEnable;
    pEnv->asyncIoParams.deltaGoodIos = (UINT32)k.dbgIoGoodIos;
    pEnv->asyncIoParams.millisTimeout = (UINT32)k.dbgIoTimeoutMillis;
    pEnv->fifoParams.bIsEnabled = k.useFifoFile;
    pEnv->fifoParams.pFifoFileName = k.fifoFilename;
}

// Step 9 checked before the runtime starts: a trace-level string that
// cannot be applied ends start-up with a message instead of a panic after
// the layers are up.
static void mosLoad_CheckTraceMap(void)
{
    const CHAR_A *pMap = mosLoadKeys_G.trcFrequencyStrMap;
    const size_t len = strlen(pMap);
    // An empty string is the key's default and means that the levels are left alone.
    if (len == 0) {
        return;
    }
    const CHAR_A *pWhy = nullptr;
    // The message spells out 40, so it has to change together with MOS_TRACE_CONF__STRING_LEN.
    if (len != MOS_TRACE_CONF__STRING_LEN) {
        pWhy = "its length is not 40";
    } else if (strspn(pMap, "ABCDEFGHIJKLMNOP") != len) {
        // A letter outside 'A'..'P' would spill into the next component's
        // two bits.
        pWhy = "it holds characters other than the letters A to P";
    }
    // An error here is final: the caller gets no return code, because the process ends with status
    // 1.
    if (pWhy != nullptr) {
        printf("Error in configuration key trc_frequency_str_map \"%s\": %s\n", pMap, pWhy);
        fflush(stdout);
        exit(1);
    }
}

// Step 9: the trace levels in string form, checked already.
static void mosLoad_ApplyTraceMap(void)
{
    const MosLoad_Keys &k = mosLoadKeys_G;
    if (k.trcFrequencyStrMap[0] == '\0') {
        return;
    }
    // The levels are set before changes are switched off below, so the lock applies to the levels
    // from the configuration.
    mosTraceConf_SetFromdString(k.trcFrequencyStrMap, MOS_TRACE_CONF__STRING_LEN);
    if (!k.trcFrequencyAllowModify) {
        mosTraceConf_SetModifyMode(FALSE);
    }
}

Mos_RC mosLoad_Load(int argc, char *argv[], MosConfEntry **ppEntries, UINT32 *pVectorLengths, UINT32 entriesVector,
                    UINT32 module, UINT16 portForProbo)
{
    // Comes first so that the rows carry this load's port and defaults before the reader uses
    // them.
    mosLoad_BuildConfEntries(portForProbo);
    // Guards the index entriesVector - 1 used below, which for an unsigned 0 would wrap to
    // 4294967295.
    if (entriesVector == 0) {
        printf("Array of configuration entries vector is 0. Cannot load\n");
        fflush(stdout);
        exit(1);
    }
    const CHAR_A *pConfFile = nullptr;
    const CHAR_A *pLogDir = nullptr;
    mosLoad_ParseCommandLine(argc, argv, &pConfFile, &pLogDir);

    // A caller with two tables of its own passes 3 and fills elements 0 and 1; the runtime's table
    // then lands in element 2.
    ppEntries[entriesVector - 1] = mosLoadConfEntries_G;
    pVectorLengths[entriesVector - 1] = MOS_LOAD__NUM_CONF_ENTRIES;
    Mos_RC rc = mosLoad_CheckConfFile(pConfFile);
    // The reader runs only after the file has passed the check, and a failure of either step ends
    // in the same message and exit below.
    if (rc == MOS_RC__SUCCESS) {
        rc = mosConf_ProcessFile(pConfFile, ppEntries, pVectorLengths, entriesVector);
    }
    if (rc != MOS_RC__SUCCESS) {
        printf("Error loading configuration file %s. Status %s(%d)\n", pConfFile != nullptr ? pConfFile : "unknown",
               mosRC_GetStr(rc), (int)rc);
        fflush(stdout);
        exit(1);
    }

    // Placed between the reader, which supplies the string, and mos_Init, so a bad string is
    // caught while nothing has been started.
    mosLoad_CheckTraceMap();
    mosLoad_FillParams(&mosLoadParams_G, module);
    // Clears what an earlier load left, so that a load without "--log_dir" does not inherit the
    // old directory.
    bLogDir_G = FALSE;
    logDirPath_G[0] = '\0';
    if (pLogDir != nullptr) {
        snprintf(logDirPath_G, sizeof(logDirPath_G), "%s", pLogDir);
        bLogDir_G = TRUE;
        mosLoad_FillLogDirParams(&mosLoadParams_G);
    }
    // These calls depend on bLogDir_G and logDirPath_G being settled above, and they precede
    // mos_Init so that the directory getters already answer while it runs.
    mosLoad_SetDir(cfgDirPath_G, mosLoadKeys_G.cfgDirPath, "cfg");
    mosLoad_SetDir(binDirPath_G, mosLoadKeys_G.binDirPath, "bin");
    mosLoad_SetDir(diagDirPath_G, mosLoadKeys_G.diagDirPath, "diag");
    mosLoad_SetDir(repDirPath_G, mosLoadKeys_G.repDirPath, "rep");

    // A failure is kept and returned at the end rather than ending the process, so the caller
    // decides what to do.
    const Mos_RC initRc = mos_Init(&mosLoadParams_G);
    mosLoad_ApplyTraceMap();
    // Runs only with a named file and a started runtime. Whatever it finds does not alter the
    // answer, which remains initRc.
    if (pConfFile != nullptr && initRc == MOS_RC__SUCCESS) {
        mosConf_ValidateConfFile(pConfFile, ppEntries, pVectorLengths, entriesVector);
    }
    // Covers the caller's tables as well as the runtime's own, which comes last because it holds
    // the last element.
    if (mosLoadKeys_G.printConf) {
        for (UINT32 table = 0; table < entriesVector; table++) {
            mosConf_Trace(ppEntries[table], pVectorLengths[table], mosLoadKeys_G.printDetailedConf);
        }
    }
    return initRc;
}

const CHAR_A *mosLoad_GetLogDir(void)
{
    // NULL means no log directory was given, or no load has run yet. The other directory getters
    // return an empty string instead, so callers must test the two cases differently.
    return bLogDir_G ? logDirPath_G : nullptr;
}

const CHAR_A *mosLoad_GetCfgDir(void)
{
    // As with the next three getters, the caller receives the static buffer itself: it must not be
    // freed, it is empty before the first load, and a later load rewrites it.
    return cfgDirPath_G;
}

const CHAR_A *mosLoad_GetBinDir(void)
{
    return binDirPath_G;
}

const CHAR_A *mosLoad_GetRepDir(void)
{
    return repDirPath_G;
}

const CHAR_A *mosLoad_GetDiagDir(void)
{
    return diagDirPath_G;
}

const Mos_InitParam *mosLoad_GetInitParams(void)
{
    // All zeros before the first load. The strings inside belong to this module's static storage
    // and must not be freed.
    return &mosLoadParams_G;
}
