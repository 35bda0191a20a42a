// Where the flash read-cache control meets the driver: opening its control
// device, one command through the ioctl, and the device number of a path.
// Everything the control does to the driver passes through these three
// calls, so that the driver can be replaced as a whole.
//
// Without the environment variable KAV_FCACHE_DOUBLE (tests only) the calls
// go to the control device named by the caller, ioctl(2) and stat(2). With
// it, they go to a process that stands in for the driver over the Unix
// stream socket the variable names:
// - open: a connection to the socket and on it {u32 op 3, u32 length, the
//   control device's path}, answered {i32 result (0 or -1), u32 8, u64 0};
//   the connection is the control handle until closed;
// - command: on that connection the frame {u32 op 1, u32 length, the 24-byte
//   header followed by its record}; the answer {i32 result, u32 length, the
//   header and the record as the driver left them};
// - device number: on a connection of its own, {u32 op 2, u32 length, the
//   path}; the answer {i32 result, u32 8, u64 number}, -1 for no device.
// A stand-in that does not answer within FCACHE_DRV__IO_LIMIT_MS fails the
// call.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "qcache/common/qcache_ioctl.h"

#define FCACHE_DRV__DOUBLE_ENV "KAV_FCACHE_DOUBLE"
#define FCACHE_DRV__IO_LIMIT_MS 10000
#define FCACHE_DRV__OP_IOCTL 1u
#define FCACHE_DRV__OP_DEVNUM 2u
#define FCACHE_DRV__OP_OPEN 3u
// The largest frame either side sends: a header with the statistics record.
#define FCACHE_DRV__MAX_FRAME (sizeof(DwcIocmd) + QCACHE__STATS_RECORD_SIZE)
#define FCACHE_DRV__NO_HANDLE ((UINT64)-1)

// The control device opened read-write: its handle, or -1.
int fcacheDrv_Open(const CHAR_A *pPath);
void fcacheDrv_Close(int hCtl);
// Sends one command: pCmd's record is the iocmdBufSize bytes at
// pUserIocmdBuf, which the driver may rewrite, as it may pCmd->status.
// MOS_RC__SUCCESS when the ioctl itself succeeded, else MOS_RC__ERROR.
Mos_RC fcacheDrv_Ioctl(int hCtl, DwcIocmd *pCmd);
// The device number (st_rdev) of a path, printed to standard output as the
// driver's tools expect; FCACHE_DRV__NO_HANDLE when it cannot be found.
UINT64 fcacheDrv_GetKernelHandle(const CHAR_A *pPath);
