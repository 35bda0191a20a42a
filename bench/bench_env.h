// What the benchmark programs share: where their scratch files go and the
// runtime layers a device-layer benchmark stands on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "mos_bwc.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_timer.h"
#include "probo/probo_exports.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_sched_thrd.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_async_io.h"
#include "usr/mos_blocking.h"
#include "usr/mos_io.h"

// The build tree the program runs from (its directory's parent).
inline std::filesystem::path benchEnv_BuildDir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

// argv[1] when given, else <build>/testtmp; created if needed.
inline std::string benchEnv_ScratchDir(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : (benchEnv_BuildDir() / "testtmp").string();
    std::filesystem::create_directories(dir);
    return dir;
}

// The runtime layers, a scheduler of numThreads OS threads as the default,
// file and asynchronous I/O, and the server keys at their defaults. FALSE
// when the scheduler or the keys cannot be set up.
inline bool benchEnv_StartRuntime(MosUmt_SchedThrd *pSched, const char *pName, UINT32 numThreads, UINT32 quota,
                                  PMosUmt_ClassInitFunc classInit)
{
    mosTicks_Init(nullptr);
    mosObjLayer_Create(nullptr);
    mosOsThrdLayer_Create(nullptr);
    mosTimer_Init(nullptr);
    mosMemPoolLayer_Init(nullptr);
    mosDynamicMemPoolLayer_Init(nullptr);
    mosBlockingLayer_Init(nullptr);
    mosUmtMgr_Init(classInit);
    if (mosUmtSchedThrd_Create(pSched, pName, numThreads, numThreads, quota) != MOS_RC__SUCCESS) {
        return false;
    }
    mosUmtMgr_SetDefaults(&pSched->base, nullptr);
    mosBWCLayer_Init(nullptr);
    mosIOLayer_Init(nullptr);
    mosAsyncIOLayer_Create(nullptr);
    return tgtConf_LoadDefaults() == MOS_RC__SUCCESS;
}

// Output of a shell command, empty when it could not run or failed.
inline std::string benchEnv_Capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    return pclose(p) == 0 ? out : std::string();
}

// A preallocated file of sizeGiB made by spanfile at path (replaced); false
// with a message when spanfile fails.
inline bool benchEnv_SpanFile(const std::string &path, UINT64 sizeGiB)
{
    std::filesystem::remove(path);
    const std::string span = (benchEnv_BuildDir() / "bin" / "spanfile").string() + " --create_file --size_gb " +
                             std::to_string(sizeGiB) + " --file_name " + path + " >/dev/null 2>&1";
    if (system(span.c_str()) != 0) {
        fprintf(stderr, "spanfile could not make %s\n", path.c_str());
        return false;
    }
    return true;
}

// Writes a pattern over [offset, offset + size) of the file at path with
// O_DIRECT, in MiB pieces. A file just reserved holds unwritten extents,
// whose reads the file system answers with zeros without asking the device:
// a read benchmark over them times the system call, not the device. False
// with a message when the file cannot be written.
inline bool benchEnv_WriteRange(const std::string &path, UINT64 offset, UINT64 size)
{
    constexpr size_t kPiece = 1 << 20;
    const int fd = open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    void *pBuf = nullptr;
    bool bOk = fd >= 0 && posix_memalign(&pBuf, 4096, kPiece) == 0;
    if (bOk) {
        memset(pBuf, 0xA5, kPiece);
    }
    for (UINT64 at = offset; bOk && at < offset + size; at += kPiece) {
        const size_t n = (size_t)std::min<UINT64>(kPiece, offset + size - at);
        bOk = pwrite(fd, pBuf, n, (off_t)at) == (ssize_t)n;
    }
    free(pBuf);
    if (fd >= 0) {
        close(fd);
    }
    if (!bOk) {
        fprintf(stderr, "could not write %s\n", path.c_str());
    }
    return bOk;
}

// What a device bring-up needs beyond the runtime: devices of 1 GiB and up,
// and the scratch budget at its default size.
inline void benchEnv_StartDevLayer()
{
    tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
    static MosObj_Type stmpType;
    mosObjType_RegObjType(&stmpType, stmp_Query, nullptr, PROBO_EXPORTS_OBJ_TYPE__TGT_STMP, sizeof(StmpQuery));
    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &stmpType);
}
