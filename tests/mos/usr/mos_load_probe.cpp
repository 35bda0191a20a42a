// A component's main in miniature: its own key table and the security
// table beside the runtime's, loaded from the command line; then it prints
// what the tests check, one "name=value" line each, and ends without
// unloading, as a daemon does.
#include <cstdio>
#include <cstdlib>

#include "probo/server/probo_server.h"
#include "usr/mos_load.h"
#include "usr/security/mos_security.h"

// Zero until the load writes it. It has static storage because the key row below holds its
// address.
static UINT64 probeValue_G;

int main(int argc, char *argv[])
{
    // A value in the file counts only inside 1..100: 7 is printed as 7, while 101 falls back to
    // the default 42.
    MosConfEntry probeEntries[] = {mosConfEntry_Int("probe_value", &probeValue_G, 1, 100, 1, 42)};
    MosConfEntry *pSecurityEntries = nullptr;
    UINT32 numSecurityEntries = 0;
    mosSecurity_GetConfEntry(&pSecurityEntries, &numSecurityEntries);

    // The third slot goes in empty with length 0. Its length is printed afterwards as
    // runtime_rows, so the load must be able to write into both arrays.
    MosConfEntry *tables[3] = {probeEntries, pSecurityEntries, nullptr};
    UINT32 lengths[3] = {1, numSecurityEntries, 0};
    // A count of 0 hides the filled arrays from the load, which lets a test reach the path without
    // tables.
    const UINT32 numTables = getenv("PROBE_NO_TABLES") != nullptr ? 0 : 3;
    // The load can end the process itself, with 0 for --help and 1 for a bad file; then no line
    // below is printed.
    const Mos_RC rc = mosLoad_Load(argc, argv, tables, lengths, numTables, PROBO_EXPORTS_MODULE_TYPE__UNKNOWN, 25640);

    const Mos_InitParam *p = mosLoad_GetInitParams();
    const MosEnvSpecific_InitParams *pEnv = &p->envSpecificParams;
    const char *pLogDir = mosLoad_GetLogDir();
    printf("rc=%d\n", (int)rc);
    printf("runtime_rows=%u\n", lengths[2]);
    // The log directory is null when none was named, and printf must not get a null for %s.
    printf("log_dir=%s\n", pLogDir != nullptr ? pLogDir : "NULL");
    printf("cfg_dir=%s\nbin_dir=%s\nrep_dir=%s\ndiag_dir=%s\n", mosLoad_GetCfgDir(), mosLoad_GetBinDir(),
           mosLoad_GetRepDir(), mosLoad_GetDiagDir());
    printf("probe_value=%llu\n", (unsigned long long)probeValue_G);
    printf("ssl_cert_verify_depth=%llu\n", (unsigned long long)mosSecurity_GetConf()->sslConf.certVerifyDepth);
    printf("ssl_enable=%d\nsecurity_enable=%d\n", (int)mosSecurity_GetConf()->sslConf.bEnable,
           (int)mosSecurity_GetConf()->bEnable);
    printf("probo_port=%u\n", (unsigned)p->proboParams.proboPort);
    printf("probo_listen_address=%s\n", p->proboParams.pListenAddress);
    printf("fifo=%d\nshm=%d\nio_debug=%d\n", (int)pEnv->fifoParams.bIsEnabled, (int)pEnv->shmParams.bShmServer,
           (int)pEnv->asyncIoParams.bDebugTimeouts);
    printf("exp_file=%d\nexp_file_size=%u\n", (int)pEnv->dbgParams.fileInfo.bUseFile,
           pEnv->dbgParams.fileInfo.maxFileSize);
    printf("core_min_bytes=%llu\n", (unsigned long long)pEnv->dbgParams.coreMinDiskSpaceBytes);
    printf("err_file_size=%u\nerr_file_history=%u\n", pEnv->trcParams.errFileParams.maxFileSize,
           pEnv->trcParams.errFileParams.history);
    printf("memset_millis=%llu\nmemset_bytes=%llu\n", (unsigned long long)pEnv->umtUtilsParams.timeoutThreshold,
           (unsigned long long)pEnv->umtUtilsParams.sizeThreshold);
    // On a pipe stdout is fully buffered and _exit does not flush it, so without this call the
    // tests would read nothing.
    fflush(stdout);
    _exit(0);
}
