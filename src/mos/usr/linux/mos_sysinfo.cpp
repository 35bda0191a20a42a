/*
 * Answers resource queries from the NUMA layer, sysinfo, statvfs and /proc/self/statm, and puts OS
 * threads to sleep. The RAM query tries the bound NUMA nodes first and falls back to system-wide
 * RAM; the core size estimate builds on the resident page count. The queries write their output
 * only on success, so check the return code before using it.
 */
#include "usr/linux/mos_sysinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_numa.h"
#include "usr/mos_trace.h"

// KiB of the nodes memory is bound to; FALSE when the binding is empty or
// covers every node (the whole system's RAM then applies).
static BOOL mos_GetBoundNodesRam(UINT64 *pTotalRamKb)
{
    if (!mosNuma_IsAvailable()) {
        return FALSE;
    }
    INT32 maxNode = mosNuma_MaxNode();
    UINT32 numPresent = 0;
    UINT32 numBound = 0;
    UINT64 boundBytes = 0;
    // Node numbers may have gaps, so absent ones are skipped and stay out of numPresent.
    for (INT32 node = 0; node <= maxNode; node++) {
        if (!mosNuma_IsNodePresent((UINT32)node)) {
            continue;
        }
        numPresent++;
        if (!mosNuma_IsMemBoundToNode((UINT32)node)) {
            continue;
        }
        numBound++;
        INT64 nodeBytes = mosNuma_NodeSizeBytes((UINT32)node);
        // A negative size cast to UINT64 would add a huge amount.
        if (nodeBytes > 0) {
            boundBytes += (UINT64)nodeBytes;
        }
    }
    // With 4 nodes present, 2 bound give their sum, while 0 or 4 send the caller to sysinfo.
    if (numBound == 0 || numBound == numPresent) {
        return FALSE;
    }
    *pTotalRamKb = boundBytes / 1024;
    return TRUE;
}

Mos_RC mos_GetNodeTotalRam(UINT64 *pTotalRam)
{
    if (mos_GetBoundNodesRam(pTotalRam)) {
        return MOS_RC__SUCCESS;
    }
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes give 16777216 KiB.
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to get system info. errono %d: %s\n", errno, strerror(errno));
        return MOS_RC__ERROR;
    }
    *pTotalRam = (UINT64)info.totalram * info.mem_unit / 1024;
    return MOS_RC__SUCCESS;
}

Mos_RC mos_GetAvailableDiskSpace(const CHAR_A *dirName, UINT64 *pAvailableSpaceBytes)
{
    // f_bavail is counted in f_frsize units, hence the product below.
    struct statvfs fsInfo;
    if (statvfs(dirName, &fsInfo) != 0) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to get file system information for %s. errono %d: %s", dirName, errno,
                    strerror(errno));
        return MOS_RC__ERROR;
    }
    *pAvailableSpaceBytes = (UINT64)fsInfo.f_bavail * fsInfo.f_frsize;
    return MOS_RC__SUCCESS;
}

// The process's resident pages (RSS).
static Mos_RC mos_GetResidentPages(UINT64 *pResidentPages)
{
    FILE *pFile = fopen("/proc/self/statm", "r");
    if (pFile == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to open memory usage file");
        return MOS_RC__ERROR;
    }
    unsigned long totalPages = 0;
    unsigned long residentPages = 0;
    // The total size comes first in statm and is read only to reach the resident count.
    int numRead = fscanf(pFile, "%lu %lu", &totalPages, &residentPages);
    fclose(pFile);
    if (numRead != 2) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to read memory usage file");
        return MOS_RC__ERROR;
    }
    *pResidentPages = residentPages;
    return MOS_RC__SUCCESS;
}

Mos_RC mos_GetEstimatedCoreSize(UINT64 *coreSizeBytes)
{
    // 1000 resident pages of 4096 bytes give 4096000 + 209715200 = 213811200 bytes.
    UINT64 residentPages = 0;
    if (mos_GetResidentPages(&residentPages) != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to get RSS");
        return MOS_RC__ERROR;
    }
    *coreSizeBytes = residentPages * mos_PageSize() + MOS_SYSINFO__CORE_OVERHEAD_BYTES;
    return MOS_RC__SUCCESS;
}

void mos_NanoSleep(UINT64 nanos)
{
    struct timespec request;
    request.tv_sec = (time_t)(nanos / 1000000000ULL);
    // nanosleep rejects a tv_nsec of a full second or more, so 1500000000 ns is split into 1 s and
    // 500000000 ns.
    request.tv_nsec = (long)(nanos % 1000000000ULL);
    struct timespec remaining;
    // Only EINTR resumes, with the time left; another error ends the sleep.
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
        request = remaining;
    }
}
