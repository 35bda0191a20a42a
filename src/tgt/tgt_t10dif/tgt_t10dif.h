// The server's T10-DIF glue: guards (one CRC-16/T10-DIF per 512-byte LB,
// never stored on a device) over message buffer lists, the data key of a
// volume tree applied to a primary write together with its guards, and the
// policy on a guard that does not match. The CRC and the per-buffer
// generate, verify and re-key operations are the runtime's (mos_t10dif).
//
// A data list and its guard list go together: the guard list holds two
// bytes per LB of the data list, and one guard element may cover several
// data elements. Data elements are whole LB.
#pragma once

#include "mos_diag_counters.h"
#include "mos_rc.h"
#include "mos_t10dif.h"
#include "mos_types.h"
#include "tgt_io_flags.h"
#include "usr/mos_net_iov.h"

// "t10dif_strict_verify_failure_dump_data": whether the I/O handler dumps a
// strictly verified I/O.
typedef enum T10DifStrictVerifyFailDumpPolicy : UINT32 {
    T10DIF_STRICT_VERIFY_FAIL_DUMP_POLICY__NONE = 0,
    T10DIF_STRICT_VERIFY_FAIL_DUMP_POLICY__ON_FAIL = 1,
    T10DIF_STRICT_VERIFY_FAIL_DUMP_POLICY__ALWAYS = 2,
} T10DifStrictVerifyFailDumpPolicy;

// Default of "t10dif_restart_when_verify_fail".
#define T10DIF_CONF__DEFAULT_RESTART_WHEN_VERIFY_FAIL FALSE

// Start-up hook: takes the value of "t10dif_restart_when_verify_fail".
void tgtT10Dif_Init(BOOL bRestartWhenVerifyFail);

// Reports a bad guard found by the caller, whose own counter is diagCounter:
// with the restart setting on, the process ends through the panic path (the
// server is restarted from outside); else the counter is counted and the
// caller goes on with its own error handling.
void tgtT10Dif_VerifyFailure(MosDiagCounterType diagCounter);

// Verifies every data element against the guards of pCacheIovDif, taken in
// order as they are consumed: MOS_RC__SUCCESS (an empty list too), or the
// first failure's code. A guard list that is not 2 bytes per LB of the data
// is a broken invariant.
Mos_RC tgtT10Dif_VerifyT10DIFIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif);

// Generates the guards of each of the first numIovElements data elements
// into the guard element of the same index; the lists have as many
// elements each.
void tgtT10Dif_GenT10DIFIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif, UINT32 numIovElements);

// Applies (or removes) the data key over every data element and its guard
// element of the same index, checking each old guard against the data it
// covered. Key 0: MOS_RC__SUCCESS at once. The first failure stops the walk
// and is returned.
Mos_RC tgtT10Dif_EncryptIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif, UINT64 obfuscationKey);

// Prepares a primary write from a data client for the device and the
// partner: guards the client attached are re-keyed with the data (their
// check can fail: MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED); guards wanted
// but not attached are made over the keyed data (zero-block guards for a
// zero write); without guards only the data is keyed. reqFlags are the
// request's TGT_IO_WR__ flags.
Mos_RC tgtT10Dif_HandleWritePri(void *pData, T10Dif *pDifBuf, UINT32 sizeInLbs, UINT64 obfuscationKey,
                                WrIoFlags flags, UINT32 reqFlags);
