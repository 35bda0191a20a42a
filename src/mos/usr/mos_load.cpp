#include "usr/mos_load.h"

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

#define MOS_LOAD__STR_SIZE 256
#define MOS_LOAD__ALL_ONES 0xFFFFFFFFFFFFFFFFull
#define MOS_LOAD__UINT32_MAX 0xFFFFFFFFull
#define MOS_LOAD__DEFAULT_WAIT_DUMP_TRACES_MILLI 100

// The runtime keys' values.
typedef struct _MosLoad_Keys {
    BOOL expFileEnabled;
    CHAR_A expFilePrefix[MOS_LOAD__STR_SIZE];
    UINT64 expFileHistory, expFileSize;
    BOOL expDumpTraces;
    UINT64 expMilliWaitDumpTraces;
    BOOL dbgEnableCore, dbgEnableBacktrace;
    UINT64 dbgCoreType;
    BOOL dbgPlannedCrashPanic;
    UINT64 dbgCoreMinDiskSpaceMb;
    BOOL trcFileEnabled, errFileEnabled;
    CHAR_A errFilePrefix[MOS_LOAD__STR_SIZE];
    BOOL trcStdout, trcFileAsync;
    UINT64 trcUsedBufPercentDump, trcAsyncBufSize, trcAsyncThreadSleepMilli;
    CHAR_A trcFilePrefix[MOS_LOAD__STR_SIZE];
    CHAR_A trcFrequencyStrMap[MOS_LOAD__STR_SIZE];
    BOOL trcFrequencyAllowModify;
    UINT64 trcFileHistory, trcFileSize;
    UINT64 bwcWinSizeSec;
    BOOL bwcEnable, timerUseThreads;
    UINT64 proboPort;
    UINT64 lockPeriodLog2, lockMaxContention, lockMaxLatencyCycles;
    UINT64 numaAffinity;
    BOOL numaMemoryAffinity, lockUseSpinlock, shmServerOn;
    UINT64 shmServerPort;
    BOOL dbgIoTimeoutEnable;
    UINT64 dbgIoTimeoutMillis, dbgIoGoodIos;
    BOOL configOomKiller, useFifoFile;
    CHAR_A fifoFilename[MOS_LOAD__STR_SIZE];
    BOOL printConf, printDetailedConf, umtUseRealThreadTicks;
    UINT64 maxCallbackTimeUsec, pollLoopTimeFactor, pollLoopMaxOvershootFactor;
    BOOL intrViolationCrash, netsmalliovUseMemPool;
    UINT64 netsmalliovMemPoolSize, debugDoubleExpWaitSec, memsetThresholdBytes, memsetThresholdMilli;
    CHAR_A cfgDirPath[MOS_LOAD__STR_SIZE], binDirPath[MOS_LOAD__STR_SIZE];
    CHAR_A repDirPath[MOS_LOAD__STR_SIZE], diagDirPath[MOS_LOAD__STR_SIZE];
    BOOL hwLsiGenInfo, hwHpGenInfo, hwVarnGenInfo, hwLsiVdiskInfo, hwHpVdiskInfo, hwVarnVdiskInfo;
} MosLoad_Keys;

static MosLoad_Keys mosLoadKeys_G;
static MosConfEntry mosLoadConfEntries_G[MOS_LOAD__NUM_CONF_ENTRIES];
static Mos_InitParam mosLoadParams_G;

static CHAR_A logDirPath_G[MOS_LOAD__DIR_SIZE];
static BOOL bLogDir_G;
static CHAR_A cfgDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A binDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A repDirPath_G[MOS_LOAD__DIR_SIZE];
static CHAR_A diagDirPath_G[MOS_LOAD__DIR_SIZE];

static UINT64 mosLoadDefaultNuma_G = 0;
static UINT64 mosLoadDefaultWaitDumpTraces_G = MOS_LOAD__DEFAULT_WAIT_DUMP_TRACES_MILLI;

void mosLoad_SetDefaultNumaAffinity(UINT64 affinity)
{
    MOS_ASSERT(affinity < MOS_LOAD__MAX_NUMA_NODES);
    mosLoadDefaultNuma_G = affinity;
}

void mosLoad_SetDefaultTraceOptions(UINT32 waitForDumpMilli)
{
    mosLoadDefaultWaitDumpTraces_G = waitForDumpMilli;
}

// Step 1: the 64 runtime keys, with the defaults of this load.
static void mosLoad_BuildConfEntries(UINT16 portForProbo)
{
    MosLoad_Keys &k = mosLoadKeys_G;
    const MosConfEntry rows[] = {
        mosConfEntry_Bool("exp_file_enabled", &k.expFileEnabled, TRUE),
        mosConfEntry_String("exp_file_prefix", k.expFilePrefix, "exp"),
        mosConfEntry_Int("exp_file_history", &k.expFileHistory, 0, 20, 1, 5),
        mosConfEntry_Int("exp_file_size", &k.expFileSize, 1024, 1048576, 1, 1048576),
        mosConfEntry_Bool("exp_dump_traces", &k.expDumpTraces, TRUE),
        mosConfEntry_Int("exp_milli_wait_dump_traces", &k.expMilliWaitDumpTraces, 0, 2000, 1,
                         mosLoadDefaultWaitDumpTraces_G),
        mosConfEntry_Bool("dbg_enable_core", &k.dbgEnableCore, FALSE),
        mosConfEntry_Bool("dbg_enable_backtrace", &k.dbgEnableBacktrace, TRUE),
        mosConfEntry_Int("dbg_core_type", &k.dbgCoreType, 0, 3, 1, 0),
        mosConfEntry_Bool("dbg_planned_crash_panic", &k.dbgPlannedCrashPanic, FALSE),
        mosConfEntry_Int("dbg_core_min_disk_space_mb", &k.dbgCoreMinDiskSpaceMb, 0, MOS_LOAD__ALL_ONES, 1, 500),
        mosConfEntry_Bool("trc_file_enabled", &k.trcFileEnabled, TRUE),
        mosConfEntry_Bool("err_file_enabled", &k.errFileEnabled, FALSE),
        mosConfEntry_String("err_file_prefix", k.errFilePrefix, "err"),
        mosConfEntry_Bool("trc_stdout", &k.trcStdout, FALSE),
        mosConfEntry_Bool("trc_file_async", &k.trcFileAsync, TRUE),
        mosConfEntry_Int("trc_used_buf_percent_dump", &k.trcUsedBufPercentDump, 1, 50, 1, 10),
        mosConfEntry_Int("trc_async_buf_size", &k.trcAsyncBufSize, 262144, 104857600, 1, 5242880),
        mosConfEntry_Int("trc_async_thread_sleep_millisecond", &k.trcAsyncThreadSleepMilli, 100, 10000, 1, 1000),
        mosConfEntry_String("trc_file_prefix", k.trcFilePrefix, "trc"),
        mosConfEntry_String("trc_frequency_str_map", k.trcFrequencyStrMap, ""),
        mosConfEntry_Bool("trc_frequency_allow_modify", &k.trcFrequencyAllowModify, TRUE),
        mosConfEntry_Int("trc_file_history", &k.trcFileHistory, 0, 200, 1, 5),
        mosConfEntry_Int("trc_file_size", &k.trcFileSize, 1024, 104857600, 1, 52428800),
        mosConfEntry_Int("bwc_win_size_sec", &k.bwcWinSizeSec, 1, 120, 1, 5),
        mosConfEntry_Bool("bwc_enable", &k.bwcEnable, TRUE),
        mosConfEntry_Bool("timer_use_threads", &k.timerUseThreads, FALSE),
        mosConfEntry_Int("probo_port", &k.proboPort, 0, 65535, 1, portForProbo),
        mosConfEntry_Int("instrumented_lock_period_log2", &k.lockPeriodLog2, 1, 32, 1, 10),
        mosConfEntry_Int("instrumented_lock_max_contention", &k.lockMaxContention, 1, MOS_LOAD__ALL_ONES, 1, 100),
        mosConfEntry_Int("instrumented_lock_max_latency_cycles", &k.lockMaxLatencyCycles, 1, MOS_LOAD__ALL_ONES, 1,
                         500000),
        mosConfEntry_Int("numa_affinity", &k.numaAffinity, 0, MOS_LOAD__MAX_NUMA_NODES - 1, 1,
                         mosLoadDefaultNuma_G),
        mosConfEntry_Bool("numa_memory_affinity", &k.numaMemoryAffinity, TRUE),
        mosConfEntry_Bool("lock_use_spinlock", &k.lockUseSpinlock, FALSE),
        mosConfEntry_Bool("shm_server_on", &k.shmServerOn, FALSE),
        mosConfEntry_Int("shm_server_port", &k.shmServerPort, 0, 65535, 1, 0),
        mosConfEntry_Bool("dbg_io_timeout_enable", &k.dbgIoTimeoutEnable, FALSE),
        mosConfEntry_Int("dbg_io_timeout_millis", &k.dbgIoTimeoutMillis, 0, MOS_LOAD__UINT32_MAX, 1, 15000),
        mosConfEntry_Int("dbg_io_good_ios", &k.dbgIoGoodIos, 0, MOS_LOAD__UINT32_MAX, 1, 5000),
        mosConfEntry_Bool("config_oom_killer", &k.configOomKiller, FALSE),
        mosConfEntry_Bool("use_fifo_file", &k.useFifoFile, FALSE),
        mosConfEntry_String("fifo_filename", k.fifoFilename, MOS_FIFO__DEFAULT_FILE_NAME),
        mosConfEntry_Bool("print_conf", &k.printConf, TRUE),
        mosConfEntry_Bool("print_detailed_conf", &k.printDetailedConf, TRUE),
        mosConfEntry_Bool("umt_use_real_thread_ticks", &k.umtUseRealThreadTicks, FALSE),
        mosConfEntry_Int("max_callback_time_usec", &k.maxCallbackTimeUsec, 1, MOS_LOAD__ALL_ONES, 1, 1000),
        mosConfEntry_Int("poll_loop_time_factor", &k.pollLoopTimeFactor, 0, MOS_LOAD__UINT32_MAX, 1, 0),
        mosConfEntry_Int("poll_loop_max_overshoot_factor", &k.pollLoopMaxOvershootFactor, 0, MOS_LOAD__UINT32_MAX, 1,
                         0),
        mosConfEntry_Bool("intr_violation_crash", &k.intrViolationCrash, FALSE),
        mosConfEntry_Bool("netsmalliov_use_mem_pool", &k.netsmalliovUseMemPool, TRUE),
        mosConfEntry_Int("netsmalliov_mem_pool_size", &k.netsmalliovMemPoolSize, 1, MOS_LOAD__UINT32_MAX, 1, 30000),
        mosConfEntry_Int("debug_double_exp_wait_sec", &k.debugDoubleExpWaitSec, 1, 1000, 1, 1),
        mosConfEntry_Int("mos_memset_threshold_in_bytes", &k.memsetThresholdBytes, 1024, MOS_LOAD__ALL_ONES, 1,
                         8388608),
        mosConfEntry_Int("mos_memset_threshold_in_milliseconds", &k.memsetThresholdMilli, 0, 1000, 1, 10),
        mosConfEntry_String("cfg_dir_path", k.cfgDirPath, ""),
        mosConfEntry_String("bin_dir_path", k.binDirPath, ""),
        mosConfEntry_String("rep_dir_path", k.repDirPath, ""),
        mosConfEntry_String("diag_dir_path", k.diagDirPath, ""),
        mosConfEntry_Bool("hw_aware_enable_lsi_gen_info", &k.hwLsiGenInfo, FALSE),
        mosConfEntry_Bool("hw_aware_enable_hp_gen_info", &k.hwHpGenInfo, TRUE),
        mosConfEntry_Bool("hw_aware_enable_varn_gen_info", &k.hwVarnGenInfo, FALSE),
        mosConfEntry_Bool("hw_aware_enable_lsi_vdisk_info", &k.hwLsiVdiskInfo, TRUE),
        mosConfEntry_Bool("hw_aware_enable_hp_vdisk_info", &k.hwHpVdiskInfo, TRUE),
        mosConfEntry_Bool("hw_aware_enable_varn_vdisk_info", &k.hwVarnVdiskInfo, TRUE),
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == MOS_LOAD__NUM_CONF_ENTRIES);
    memcpy(mosLoadConfEntries_G, rows, sizeof(rows));
}

void mosLoad_PrintVersion(void)
{
    printf("%s\n", pMosVersionExposed_G);
    fflush(stdout);
}

// Step 3: long options only; *ppConfFile and *ppLogDir stay NULL when absent.
static void mosLoad_ParseCommandLine(int argc, char *argv[], const CHAR_A **ppConfFile, const CHAR_A **ppLogDir)
{
    enum { OPT_CONF_FILE = 1, OPT_LOG_DIR, OPT_HELP, OPT_VERSION };
    static const struct option options[] = {
        {"conf_file", required_argument, nullptr, OPT_CONF_FILE},
        {"log_dir", required_argument, nullptr, OPT_LOG_DIR},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case OPT_CONF_FILE:
            *ppConfFile = optarg;
            break;
        case OPT_LOG_DIR:
            *ppLogDir = optarg;
            break;
        case OPT_HELP:
            printf("%s\n", MOS_LOAD__USAGE_TEXT);
            fflush(stdout);
            exit(0);
        case OPT_VERSION:
            mosLoad_PrintVersion();
            exit(0);
        default: // reported by getopt itself
            break;
        }
    }
}

// A file named on the command line that is there but cannot be read as a
// file would silently give every key its default; that is refused.
static Mos_RC mosLoad_CheckConfFile(const CHAR_A *pConfFile)
{
    struct stat st;
    if (pConfFile == nullptr || stat(pConfFile, &st) != 0) {
        return MOS_RC__SUCCESS;
    }
    const int fd = open(pConfFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MOS_RC__ERROR;
    }
    const BOOL bRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return bRegular ? MOS_RC__SUCCESS : MOS_RC__INVALID;
}

// Megabytes to bytes, saturating: all ones means "as much as there is".
static UINT64 mosLoad_MbToBytes(UINT64 mb)
{
    return mb > (MOS_LOAD__ALL_ONES >> 20) ? MOS_LOAD__ALL_ONES : mb << 20;
}

// Step 6: what holds with or without a log directory.
static void mosLoad_FillParams(Mos_InitParam *p, UINT32 module)
{
    const MosLoad_Keys &k = mosLoadKeys_G;
    memset(p, 0, sizeof(*p));
    p->proboParams.module = module;
    p->proboParams.proboPort = (UINT16)k.proboPort;
    p->bwcParams.winSize = (UINT32)k.bwcWinSizeSec;
    p->bwcParams.bEnableCounters = k.bwcEnable;
    p->timerParams.bDontUseThrds = !k.timerUseThreads;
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
    pEnv->dbgParams.coreMinDiskSpaceBytes = mosLoad_MbToBytes(k.dbgCoreMinDiskSpaceMb);
    pEnv->trcParams.bToStdout = k.trcStdout;
    pEnv->thrdParams.numaAffinity = k.numaAffinity;
    pEnv->thrdParams.numaMemoryAffinity = k.numaMemoryAffinity;
    pEnv->thrdParams.bConfigOomKiller = k.configOomKiller;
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
    if (pKeyValue[0] != '\0') {
        snprintf(pDir, MOS_LOAD__DIR_SIZE, "%s", pKeyValue);
    } else if (bLogDir_G) {
        const int len = snprintf(pDir, MOS_LOAD__DIR_SIZE, "%s/../%s/", logDirPath_G, pName);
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

// Step 9: the trace levels in string form.
static void mosLoad_ApplyTraceMap(void)
{
    const MosLoad_Keys &k = mosLoadKeys_G;
    if (k.trcFrequencyStrMap[0] == '\0') {
        return;
    }
    if (strlen(k.trcFrequencyStrMap) != MOS_TRACE_CONF__STRING_LEN) {
        MOS_PANIC("Unexpected trc_frequency_str_map string length");
    }
    // Letters outside 'A'..'P' end the process there: a level outside its
    // two bits would spill into the next component's.
    mosTraceConf_SetFromdString(k.trcFrequencyStrMap, MOS_TRACE_CONF__STRING_LEN);
    if (!k.trcFrequencyAllowModify) {
        mosTraceConf_SetModifyMode(FALSE);
    }
}

Mos_RC mosLoad_Load(int argc, char *argv[], MosConfEntry **ppEntries, UINT32 *pVectorLengths, UINT32 entriesVector,
                    UINT32 module, UINT16 portForProbo)
{
    mosLoad_BuildConfEntries(portForProbo);
    if (entriesVector == 0) {
        printf("Array of configuration entries vector is 0. Cannot load\n");
        fflush(stdout);
        exit(1);
    }
    const CHAR_A *pConfFile = nullptr;
    const CHAR_A *pLogDir = nullptr;
    mosLoad_ParseCommandLine(argc, argv, &pConfFile, &pLogDir);

    ppEntries[entriesVector - 1] = mosLoadConfEntries_G;
    pVectorLengths[entriesVector - 1] = MOS_LOAD__NUM_CONF_ENTRIES;
    Mos_RC rc = mosLoad_CheckConfFile(pConfFile);
    if (rc == MOS_RC__SUCCESS) {
        rc = mosConf_ProcessFile(pConfFile, ppEntries, pVectorLengths, entriesVector);
    }
    if (rc != MOS_RC__SUCCESS) {
        printf("Error loading configuration file %s. Status %s(%d)\n", pConfFile != nullptr ? pConfFile : "unknown",
               mosRC_GetStr(rc), (int)rc);
        fflush(stdout);
        exit(1);
    }

    mosLoad_FillParams(&mosLoadParams_G, module);
    bLogDir_G = FALSE;
    logDirPath_G[0] = '\0';
    if (pLogDir != nullptr) {
        snprintf(logDirPath_G, sizeof(logDirPath_G), "%s", pLogDir);
        bLogDir_G = TRUE;
        mosLoad_FillLogDirParams(&mosLoadParams_G);
    }
    mosLoad_SetDir(cfgDirPath_G, mosLoadKeys_G.cfgDirPath, "cfg");
    mosLoad_SetDir(binDirPath_G, mosLoadKeys_G.binDirPath, "bin");
    mosLoad_SetDir(diagDirPath_G, mosLoadKeys_G.diagDirPath, "diag");
    mosLoad_SetDir(repDirPath_G, mosLoadKeys_G.repDirPath, "rep");

    const Mos_RC initRc = mos_Init(&mosLoadParams_G);
    mosLoad_ApplyTraceMap();
    if (pConfFile != nullptr && initRc == MOS_RC__SUCCESS) {
        mosConf_ValidateConfFile(pConfFile, ppEntries, pVectorLengths, entriesVector);
    }
    if (mosLoadKeys_G.printConf) {
        for (UINT32 table = 0; table < entriesVector; table++) {
            mosConf_Trace(ppEntries[table], pVectorLengths[table], mosLoadKeys_G.printDetailedConf);
        }
    }
    return initRc;
}

const CHAR_A *mosLoad_GetLogDir(void)
{
    return bLogDir_G ? logDirPath_G : nullptr;
}

const CHAR_A *mosLoad_GetCfgDir(void)
{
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
    return &mosLoadParams_G;
}
