// The data path's wire contract: the 100-byte records that every data-path
// request of types 2101 to 2112 carries in its first buffer, the two
// 100-byte reply records, the 32-bit request flags those records carry, and
// the in-memory flag words that the data path hands to mirroring and
// mirroring to the device layer (one-bit fields of a 32-bit word, from
// bit 0).
//
// Every record is packed and little-endian, exactly 100 bytes, and ends in a
// zero pad that senders fill with zeros and receivers ignore.
#pragma once

#include <cstddef>

#include "mos_types.h"

// ---- Identifiers shared with the device layer ------------------------------

typedef UINT64 CombId;
typedef UINT64 CombGenNum;
typedef UINT64 GenNum;
typedef UINT64 VolId;
typedef UINT64 ScsiRegKey;
typedef UINT32 VtoId;
typedef UINT32 VtoTime;

// A data version: the volume-tree object and its time. Ordered by time, then
// vtoId, both unsigned.
typedef struct _VtoOnDev {
    VtoId vtoId;
    VtoTime time; // 0 is never stored
} MOS_PACKED VtoOnDev;
static_assert(sizeof(VtoOnDev) == 8);
static_assert(offsetof(VtoOnDev, time) == 4);

// Why a copy runs; travels in the secondary records below.
typedef enum _CombCopyReason : UINT32 {
    COPY_TYPE__NONE = 0,
    COPY_TYPE__MIGRATION = 1,
    COPY_TYPE__FWD_REBUILD = 2,
    COPY_TYPE__DEGRADED_BACK_REBUILD = 3,
    COPY_TYPE__SCAN = 4,
    COPY_TYPE__REVERSE_REBUILD = 5,
    COPY_TYPE__NORM_BACK_REBUILD = 6,
    COPY_TYPE__MAINT_REBUILD = 7,
    COPY_TYPE__COUNT = 8,
} CombCopyReason;
static_assert(sizeof(CombCopyReason) == 4);

// ---- Request flags ---------------------------------------------------------

// Request flags of reads.
#define TGT_IO_RD__NONE 0x0u
#define TGT_IO_RD__T10DIF_STRICT_VERIFY 0x10u
// Request flags of writes.
#define TGT_IO_WR__NONE 0x0u
#define TGT_IO_WR__SEC_DO_OBFUSCATE 0x1u
#define TGT_IO_WR__PRI_OBFUSCATED 0x2u
#define TGT_IO_WR__T10DIF_ATTACHED 0x4u
#define TGT_IO_WR__T10DIF_ATTACH_FAIL 0x8u
#define TGT_IO_WR__T10DIF_STRICT_VERIFY 0x10u

typedef UINT32 TgtReq_IoReadFlags;
typedef UINT32 TgtReq_IoWriteFlags;

// ---- Records -----------------------------------------------------------------

#define TGT_IO_RECORD__BYTES 100u

// Primary read (2101), and with the write flags primary write, zero write
// and test-and-set write (2103, 2107, 2109): the flags are one 32-bit word
// in both, so one layout serves.
typedef struct _TgtReq_IoRead {
    CombId combId;
    UINT32 sizeInLbs;
    UINT32 offsetInComb; // first LB within the comb
    CombGenNum combGenNum;
    VolId volId;
    GenNum volGenNum;
    GenNum scsiGenNum; // top bit set: the reservation checks are skipped
    ScsiRegKey regKey;
    UINT32 flags;      // TgtReq_IoReadFlags or TgtReq_IoWriteFlags
    UINT8 zeroPad[40];
} MOS_PACKED TgtReq_IoRead;
typedef TgtReq_IoRead TgtReq_IoWrite;
static_assert(sizeof(TgtReq_IoRead) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_IoRead, combId) == 0);
static_assert(offsetof(TgtReq_IoRead, sizeInLbs) == 8);
static_assert(offsetof(TgtReq_IoRead, offsetInComb) == 12);
static_assert(offsetof(TgtReq_IoRead, combGenNum) == 16);
static_assert(offsetof(TgtReq_IoRead, volId) == 24);
static_assert(offsetof(TgtReq_IoRead, volGenNum) == 32);
static_assert(offsetof(TgtReq_IoRead, scsiGenNum) == 40);
static_assert(offsetof(TgtReq_IoRead, regKey) == 48);
static_assert(offsetof(TgtReq_IoRead, flags) == 56);
static_assert(offsetof(TgtReq_IoRead, zeroPad) == 60);

// Secondary read of one data version (2102).
typedef struct _TgtReq_IoReadSec {
    CombId combId;
    UINT32 sizeInLbs;
    UINT32 offsetInComb;
    CombGenNum combGenNum;
    VtoOnDev devVto;
    CombCopyReason copyReason;
    UINT8 zeroPad[64];
} MOS_PACKED TgtReq_IoReadSec;
static_assert(sizeof(TgtReq_IoReadSec) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_IoReadSec, combId) == 0);
static_assert(offsetof(TgtReq_IoReadSec, sizeInLbs) == 8);
static_assert(offsetof(TgtReq_IoReadSec, offsetInComb) == 12);
static_assert(offsetof(TgtReq_IoReadSec, combGenNum) == 16);
static_assert(offsetof(TgtReq_IoReadSec, devVto) == 24);
static_assert(offsetof(TgtReq_IoReadSec, devVto) + offsetof(VtoOnDev, time) == 28);
static_assert(offsetof(TgtReq_IoReadSec, copyReason) == 32);
static_assert(offsetof(TgtReq_IoReadSec, zeroPad) == 36);

// The scan's check read (2112).
typedef struct _TgtReq_CheckForError {
    CombId combId;
    UINT32 sizeInLbs;
    UINT32 offsetInComb;
    CombGenNum combGenNum;
    VtoOnDev devVto;
    BOOL bReturnChecksum;
    UINT8 zeroPad[64];
} MOS_PACKED TgtReq_CheckForError;
static_assert(sizeof(TgtReq_CheckForError) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_CheckForError, combId) == 0);
static_assert(offsetof(TgtReq_CheckForError, sizeInLbs) == 8);
static_assert(offsetof(TgtReq_CheckForError, offsetInComb) == 12);
static_assert(offsetof(TgtReq_CheckForError, combGenNum) == 16);
static_assert(offsetof(TgtReq_CheckForError, devVto) == 24);
static_assert(offsetof(TgtReq_CheckForError, bReturnChecksum) == 32);
static_assert(offsetof(TgtReq_CheckForError, zeroPad) == 36);

// Secondary write: mirrored, copy and scan-fix writes (2104, 2105, 2108).
// devVto follows the 4-byte copyReason, so it is not 8-byte aligned.
typedef struct _TgtReq_IoWriteSec {
    CombId combId;
    UINT32 sizeInLbs;
    UINT32 offsetInComb;
    CombGenNum combGenNum;
    CombCopyReason copyReason; // COPY_TYPE__NONE for mirrored writes
    VtoOnDev devVto;
    TgtReq_IoWriteFlags flags;
    VolId volId; // traced
    BOOL bScanIncLocalFixesCounter;
    UINT32 randId; // traced
    UINT8 zeroPad[44];
} MOS_PACKED TgtReq_IoWriteSec;
static_assert(sizeof(TgtReq_IoWriteSec) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_IoWriteSec, combId) == 0);
static_assert(offsetof(TgtReq_IoWriteSec, sizeInLbs) == 8);
static_assert(offsetof(TgtReq_IoWriteSec, offsetInComb) == 12);
static_assert(offsetof(TgtReq_IoWriteSec, combGenNum) == 16);
static_assert(offsetof(TgtReq_IoWriteSec, copyReason) == 24);
static_assert(offsetof(TgtReq_IoWriteSec, devVto) == 28);
static_assert(offsetof(TgtReq_IoWriteSec, devVto) + offsetof(VtoOnDev, time) == 32);
static_assert(offsetof(TgtReq_IoWriteSec, flags) == 36);
static_assert(offsetof(TgtReq_IoWriteSec, volId) == 40);
static_assert(offsetof(TgtReq_IoWriteSec, bScanIncLocalFixesCounter) == 48);
static_assert(offsetof(TgtReq_IoWriteSec, randId) == 52);
static_assert(offsetof(TgtReq_IoWriteSec, zeroPad) == 56);

// Primary trim of one whole tooth (2110).
typedef struct _TgtReq_Trim {
    CombId combId;
    UINT32 reserved;
    UINT32 offsetInComb;
    CombGenNum combGenNum;
    VolId volId;
    GenNum volGenNum;
    GenNum scsiGenNum;
    ScsiRegKey regKey;
    UINT8 zeroPad[44];
} MOS_PACKED TgtReq_Trim;
static_assert(sizeof(TgtReq_Trim) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_Trim, combId) == 0);
static_assert(offsetof(TgtReq_Trim, reserved) == 8);
static_assert(offsetof(TgtReq_Trim, offsetInComb) == 12);
static_assert(offsetof(TgtReq_Trim, combGenNum) == 16);
static_assert(offsetof(TgtReq_Trim, volId) == 24);
static_assert(offsetof(TgtReq_Trim, volGenNum) == 32);
static_assert(offsetof(TgtReq_Trim, scsiGenNum) == 40);
static_assert(offsetof(TgtReq_Trim, regKey) == 48);
static_assert(offsetof(TgtReq_Trim, zeroPad) == 56);

// Secondary trim (2111).
typedef struct _TgtReq_TrimSec {
    CombId combId;
    CombGenNum combGenNum;
    VtoOnDev devVto;
    UINT32 offsetInComb;
    UINT32 randId;
    UINT8 zeroPad[68];
} MOS_PACKED TgtReq_TrimSec;
static_assert(sizeof(TgtReq_TrimSec) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtReq_TrimSec, combId) == 0);
static_assert(offsetof(TgtReq_TrimSec, combGenNum) == 8);
static_assert(offsetof(TgtReq_TrimSec, devVto) == 16);
static_assert(offsetof(TgtReq_TrimSec, devVto) + offsetof(VtoOnDev, time) == 20);
static_assert(offsetof(TgtReq_TrimSec, offsetInComb) == 24);
static_assert(offsetof(TgtReq_TrimSec, randId) == 28);
static_assert(offsetof(TgtReq_TrimSec, zeroPad) == 32);

// The only reply buffer of a primary read, write or trim answered
// MOS_RC__IO_FAULT_OLD_SCSI_GEN: the volume's current SCSI generation.
typedef struct _TgtRes_IoRW {
    GenNum scsiGenNum;
    UINT8 zeroPad[92];
} MOS_PACKED TgtRes_IoRW;
static_assert(sizeof(TgtRes_IoRW) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtRes_IoRW, scsiGenNum) == 0);
static_assert(offsetof(TgtRes_IoRW, zeroPad) == 8);

// Reply of a successful copy write: the receiving device's per-job limits in
// LB, which the copying side adopts.
typedef struct _TgtRes_WriteSecCopy {
    UINT32 lbsPerRebuildJobLimit;
    UINT32 lbsPerRebalanceJobLimit;
    UINT8 zeroPad[92];
} MOS_PACKED TgtRes_WriteSecCopy;
static_assert(sizeof(TgtRes_WriteSecCopy) == TGT_IO_RECORD__BYTES);
static_assert(offsetof(TgtRes_WriteSecCopy, lbsPerRebuildJobLimit) == 0);
static_assert(offsetof(TgtRes_WriteSecCopy, lbsPerRebalanceJobLimit) == 4);
static_assert(offsetof(TgtRes_WriteSecCopy, zeroPad) == 8);

// ---- In-memory flag words ------------------------------------------------------

typedef union _RdIoFlags {
    struct {
        UINT32 bPrimary : 1;
        UINT32 bLocalOnly : 1;
        UINT32 bT10Dif : 1;
        UINT32 bIgnorePrevIoErr : 1;
        // The extent lock the reader holds, for a repair that must swap it:
        // held for writing; held over the whole tooth rather than the range.
        UINT32 bElockWrite : 1;
        UINT32 bElockTooth : 1;
    };
    UINT32 word;
} RdIoFlags;

typedef union _WrIoFlags {
    struct {
        UINT32 bPrimary : 1;
        UINT32 bThrottle : 1;
        UINT32 bZeroWrite : 1;
        UINT32 bZeroPad : 1;
        UINT32 bTestAndSet : 1;
        UINT32 bT10Dif : 1;
        UINT32 bNewTooth : 1;
        UINT32 bTrim : 1;
        // A repair of a tooth whose failed reads made the handle refuse
        // writes: the write goes through, as forced reads do. No trace tag.
        UINT32 bIgnorePrevIoErr : 1;
    };
    UINT32 word;
} WrIoFlags;

// Zeroing writes of the device layer.
typedef union _WrZeIoFlags {
    struct {
        UINT32 bIgnorePrevIoErr : 1;
    };
    UINT32 word;
} WrZeIoFlags;

static_assert(sizeof(RdIoFlags) == 4 && sizeof(WrIoFlags) == 4 && sizeof(WrZeIoFlags) == 4);

// A flag word as traces print it: for each set flag in bit order its
// three-character tag and a comma. Eight tags fill 32 characters; the
// terminator makes 33.
#define IO_FLAGS_FMT__TAG_CHARS 3u
#define IO_FLAGS_FMT__MAX_CHARS 32u
typedef struct _IoFlagsFmtStr {
    CHAR_A str[IO_FLAGS_FMT__MAX_CHARS + 1];
} IoFlagsFmtStr;
static_assert(8 * (IO_FLAGS_FMT__TAG_CHARS + 1) == IO_FLAGS_FMT__MAX_CHARS);

// The tags "Pri", "Thr", "ZWr", "ZPd", "T&S", "T10", "NTH", "TRM" of a write
// word; an empty string when no flag is set. Returns pOut->str.
const CHAR_A *tgtIoFlags_FmtWr(WrIoFlags flags, IoFlagsFmtStr *pOut);
// The tags "Pri", "Lcl", "T10", "IIE" of a read word.
const CHAR_A *tgtIoFlags_FmtRd(RdIoFlags flags, IoFlagsFmtStr *pOut);
