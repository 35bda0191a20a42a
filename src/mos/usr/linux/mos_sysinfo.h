// System information: RAM of the process's NUMA nodes, free disk space, the
// estimated size of a core file, and sleeping an OS thread.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

// Room kept for what a core file holds besides the resident pages.
#define MOS_SYSINFO__CORE_OVERHEAD_BYTES 209715200ULL

// RAM in KiB: of the NUMA nodes the process's memory is bound to, when NUMA
// is available and the binding is neither empty nor every node; else of the
// whole system. MOS_RC__ERROR when the system information cannot be read.
Mos_RC mos_GetNodeTotalRam(UINT64 *pTotalRam);
// Bytes available to unprivileged users on the file system of dirName.
Mos_RC mos_GetAvailableDiskSpace(const CHAR_A *dirName, UINT64 *pAvailableSpaceBytes);
// Resident memory plus 200 MiB.
Mos_RC mos_GetEstimatedCoreSize(UINT64 *coreSizeBytes);
// Sleeps the whole time, resuming after signal interruptions.
void mos_NanoSleep(UINT64 nanos);
