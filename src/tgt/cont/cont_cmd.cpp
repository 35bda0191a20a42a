/*
 * Runs the commands that arrive for one server: each message becomes a target id plus a record,
 * passes the registration, target and sender checks, and is matched to a row of a static table.
 * The row says how long the record must be, where its reconfiguration flag and generation lie,
 * which lock to hold and which handler answers. General message types branch off before the table
 * and take no row lock. Handlers append buffers to the reply, which owns them from then on, and
 * the result code travels in the reply's context. Two timers on the caller's stack watch the whole
 * run.
 */
#include "cont/cont_cmd.h"

#include <cstring>

#include "cont/cont_cmd_obj.h"
#include "cont/cont_cmd_perf.h"
#include "cont/cont_dev_stat.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "mos_timer.h"
#include "mos_trace_conf.h"
#include "mos_version.h"
#include "net_msg_types.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_auth.h"

// ---- The command table -------------------------------------------------------------
// Lengths, gates and locks as the manager's interface fixes them per code.
#define ROW(code, name, lenKind, fixed, elem, countOff, nonZero, flagKind, flagOff, genKind, genOff, lock, answer, \
            handler)                                                                                          \
    ContCmdRow{(code),                                                                                       \
               (name),                                                                                       \
               CONT_CMD_LEN__##lenKind,                                                                      \
               (fixed),                                                                                      \
               (elem),                                                                                       \
               (countOff),                                                                                   \
               (nonZero),                                                                                    \
               CONT_CMD_FLAG__##flagKind,                                                                    \
               (flagOff),                                                                                    \
               CONT_CMD_GEN__##genKind,                                                                      \
               (genOff),                                                                                     \
               CONT_CMD_LOCK__##lock,                                                                        \
               CONT_CMD_ANSWER__##answer,                                                                    \
               (handler)}
// A fixed length, refused while a reconfiguration is open, generation at
// genOff, read lock, the handler's answer.
#define ROW_PLAIN(code, name, fixed, genOff) \
    ROW(code, name, FIXED, fixed, 0, 0, FALSE, ZERO, 0, AT, genOff, READ, HANDLER, nullptr)
// A query without a length rule that checks only the own generation.
#define ROW_OWN(code, name) ROW(code, name, NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, nullptr)
// A group command: count at 0, flag at +8, generation at +12, lock by flag.
#define ROW_GROUP(code, name, elem) \
    ROW(code, name, ARRAY, 14, elem, 0, TRUE, REC32, 8, AT, 12, BY_FLAG, HANDLER, nullptr)
// Without a length rule a deprecated code passes the length check whatever its record holds, and
// contCmd_RunRow answers it before the gate, so it takes no lock and the generation and flag are
// not looked at.
#define ROW_DEPRECATED(code, name) \
    ROW(code, name, NONE, 0, 0, 0, FALSE, NONE, 0, NONE, 0, NONE, DEPRECATED, nullptr)

// Offsets count from the start of the record, which begins after the target id. REM_DEV, for
// example, wants exactly 10 bytes with the 2-byte generation at 8. ADD_TGT with a count of 2 wants
// 14 + 2 x 538 = 1090 bytes, with the flag at 8 choosing the lock. A null handler means
// contCmd_RunRow asks contCmd_FindObjHandler for the code. A wrong offset here makes the gate
// compare unrelated bytes, so a row must change together with the layout of its request.
static const ContCmdRow contCmdTable_G[] = {
    ROW(2000, "GET_VER", FIXED, 0, 0, 0, FALSE, NONE, 0, NONE, 0, READ, SUCCESS, contCmd_GetTgtVersion),
    ROW(2001, "ADD_RUD", FIXED, 70, 0, 0, FALSE, NONE, 0, NONE, 0, NONE, HANDLER, contCmd_AddRud),
    ROW_DEPRECATED(2003, "ADD_DEV_1_30"),
    ROW_PLAIN(2004, "REM_DEV", 10, 8),
    ROW_GROUP(2005, "ADD_TGT", 538),
    ROW_PLAIN(2006, "REM_TGT", 10, 8),
    ROW_GROUP(2007, "ADD_VOL", 56),
    ROW(2008, "UPDATE_VOL", ARRAY, 10, 52, 0, TRUE, ZERO, 0, AT, 8, READ, HANDLER, nullptr),
    ROW_PLAIN(2009, "REM_VOL", 10, 8),
    ROW_DEPRECATED(2010, "ADD_COMB_1_30"),
    ROW_PLAIN(2011, "SET_COMB_STATE", 40, 32),
    ROW_PLAIN(2012, "REM_COMB", 10, 8),
    ROW(2015, "RECONF_START", FIXED, 2, 0, 0, FALSE, NONE, 0, AT, 0, WRITE, HANDLER, nullptr),
    ROW(2016, "RECONF_DONE", FIXED, 2, 0, 0, FALSE, ONE, 0, AT, 0, WRITE, HANDLER, nullptr),
    ROW_PLAIN(2018, "START_MIGRATE", 34, 28),
    ROW_PLAIN(2019, "ABORT_MIGRATE", 20, 16),
    ROW(2020, "CLEAN_UP", FIXED, 2, 0, 0, FALSE, NONE, 0, NONE, 0, WRITE, HANDLER, contCmd_CleanUp),
    ROW_PLAIN(2021, "END_MIGRATE", 38, 32),
    ROW(2022, "GET_DIRTY_INFO", ARRAY, 16, 8, 10, TRUE, ZERO, 0, AT, 14, READ, HANDLER, nullptr),
    ROW_GROUP(2023, "ADD_VTREE", 24),
    ROW(2024, "REM_VTREES", ARRAY, 6, 8, 0, FALSE, ZERO, 0, AT, 4, READ, HANDLER, nullptr),
    ROW(2025, "UPDATE_VTREE", ARRAY, 14, 32, 0, TRUE, REC32, 8, AT, 12, READ, HANDLER, nullptr),
    ROW(2026, "CREATE_SNAP_START", ARRAY, 6, 8, 0, TRUE, ZERO, 0, AT, 4, READ, HANDLER, nullptr),
    ROW_DEPRECATED(2027, "CREATE_SNAP_END_2_010"),
    ROW(2028, "UPDATE_DRL_INFO", FIXED, 6, 0, 0, FALSE, ZERO, 0, AT, 0, READ, SUCCESS, contCmd_UpdateDrlInfo),
    ROW_PLAIN(2029, "SET_NET_COPY_LIMIT", 14, 0),
    ROW(2030, "GET_TGT_DEV_LATENCY_BWC", NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER,
        contCmd_GetTgtDevLatencyBwcCmd),
    ROW_OWN(2031, "GET_TGT_NET_BWC"),
    ROW(2032, "START_NET_TEST", FIXED, 12, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, nullptr),
    ROW_OWN(2033, "GET_NET_TEST_RES"),
    ROW(2034, "START_DISK_TEST", DISK_TEST, 18, 12, 0, FALSE, ZERO, 0, AT, 16, READ, HANDLER, contCmd_DiskTestCmd),
    ROW(2035, "GET_DISK_TEST_RES", ARRAY, 10, 12, 0, FALSE, ZERO, 0, AT, 8, READ, HANDLER, contCmd_GetTgtDiskTest),
    ROW(2036, "GET_TGT_DEV_IO_BWC", NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, contCmd_GetTgtDevIoBwcCmd),
    ROW(2037, "GET_DEV_LATENCY_BWC", FIXED, 8, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, contCmd_GetDevLatencyBwc),
    ROW(2038, "QUERY_VTREE_DEL_GEN", ARRAY, 6, 8, 0, TRUE, ZERO, 0, AT, 4, READ, HANDLER,
        contCmd_QueryVtreeDelGen),
    ROW(2039, "GET_DEV_CAPACITY", NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, contCmd_GetTgtDevCapacityCmd),
    ROW_GROUP(2040, "UPDATE_MULTIHEADS", 8340),
    ROW(2041, "UPDATE_DEV_SNAP_CAP_LIMIT", ARRAY, 10, 16, 2, TRUE, ZERO, 0, AT, 0, READ, HANDLER, nullptr),
    ROW(2042, "QUERY_VTREE_SIZE", FIXED, 10, 0, 0, FALSE, ZERO, 0, AT, 0, READ, HANDLER, contCmd_QueryVtreeSize),
    ROW(2043, "GET_TGT_PROP", FIXED, 0, 0, 0, FALSE, NONE, 0, NONE, 0, READ, SUCCESS, contCmd_GetTgtProp),
    ROW(2044, "GET_CON_STATE", FIXED, 0, 0, 0, FALSE, NONE, 0, NONE, 0, READ, HANDLER, nullptr),
    ROW(2045, "START_DISK_TEST_SYNC", DISK_TEST, 18, 12, 0, FALSE, ZERO, 0, AT, 16, READ, HANDLER,
        contCmd_DiskTestSyncCmd),
    ROW(2046, "UPDATE_DEV_THROTTLING_CONF", ARRAY, 10, 48, 0, FALSE, ZERO, 0, AT, 8, READ, HANDLER, nullptr),
    ROW(2047, "QUERY_IS_QUIET_AND_FLUSHED", FIXED, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, nullptr),
    ROW_PLAIN(2048, "START_QUIESCE", 10, 4),
    ROW_PLAIN(2049, "STOP_QUIESCE", 10, 4),
    ROW_PLAIN(2050, "SET_REBUILD_REBALANCE_DEST_LIMITS_1_30", 10, 0),
    ROW(2051, "QUERY_ALL_VTREES_SIZE", FIXED, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER,
        contCmd_QueryAllVtreesSize),
    ROW(2052, "UPDATE_DEV_SCAN_CONF", ARRAY, 10, 24, 0, FALSE, ZERO, 0, AT, 8, READ, HANDLER, nullptr),
    ROW(2053, "UPDATE_PERF_PARAMS", FIXED, 42, 0, 0, FALSE, REC32, 36, AT, 40, BY_FLAG, HANDLER,
        contCmd_UpdatePerfParamsCmd),
    ROW(2054, "ADD_DEV", ARRAY, 18, 280, 0, FALSE, REC32, 8, AT, 12, BY_FLAG, HANDLER, nullptr),
    // The cache's own answer, also for a refused freeze, enable or purge.
    ROW(2203, "UPDATE_CACHE_FREEZE", FIXED, 6, 0, 0, FALSE, ZERO, 0, AT, 0, READ, HANDLER, contCmd_UpdateCacheFreeze),
    ROW(2204, "UPDATE_CACHE_ENABLE", FIXED, 6, 0, 0, FALSE, ZERO, 0, AT, 0, READ, HANDLER, contCmd_UpdateCacheEnable),
    ROW(2205, "PURGE_CACHE", FIXED, 2, 0, 0, FALSE, ZERO, 0, AT, 0, READ, HANDLER, contCmd_PurgeCache),
    ROW(2206, "UPDATE_CACHE_SIZE", FIXED, 6, 0, 0, FALSE, ZERO, 0, AT, 0, READ, HANDLER, contCmd_UpdateCacheSize),
    ROW(2208, "GET_TGT_COUNTERS", NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER, contCmd_GetCounters),
    ROW(2209, "UPDATE_DEV_RAMCACHE_USE", ARRAY, 10, 8, 6, TRUE, ZERO, 0, AT, 0, READ, HANDLER, nullptr),
    ROW(2210, "UPDATE_DEV_RAMCACHE_WRITE_MODE", ARRAY, 10, 8, 6, TRUE, ZERO, 0, AT, 0, READ, HANDLER, nullptr),
    ROW(2212, "DUMP_CACHE", FIXED, 2, 0, 0, FALSE, ZERO, 0, AT, 0, READ, NO_HANDLER, nullptr),
    ROW(2213, "UPDATE_DEV_CHECKSUM", ARRAY, 10, 8, 6, TRUE, ZERO, 0, AT, 0, READ, HANDLER, nullptr),
    ROW(2214, "FCACHE_SET_CONF_2_013", FIXED, 762, 0, 0, FALSE, REC32, 2, AT, 0, BY_FLAG, HANDLER, nullptr),
    ROW_PLAIN(2215, "FCACHE_DEV_USE_UPDATE", 522, 516),
    ROW_PLAIN(2216, "FCACHE_QUERY", 6, 0),
    ROW(2217, "ADD_COMB", ARRAY, 18, 104, 0, FALSE, REC32, 8, AT, 16, BY_FLAG, HANDLER, nullptr),
    ROW(2219, "UPDATE_OSC_COUNTER", ARRAY, 432, 8, 6, FALSE, REC32, 2, AT, 0, BY_FLAG, HANDLER, nullptr),
    ROW_PLAIN(2220, "GET_OSC_COUNTERS", 10, 0),
    ROW(2221, "CONFIG_SECURITY", FIXED, 14, 0, 0, FALSE, REC32, 0, AT, 4, BY_FLAG, HANDLER, contCmd_ConfigSecurity),
    ROW(2222, "GENERATE_CSR", FIXED, 6, 0, 0, FALSE, REC32, 0, AT, 4, BY_FLAG, HANDLER, contCmd_GenerateCsr),
    ROW(2223, "UPDATE_CERTIFICATE", CERTIFICATE, 10, 0, 6, FALSE, REC32, 0, AT, 4, BY_FLAG, HANDLER, contCmd_UpdateCertificate),
    ROW(2224, "SET_REBUILD_REBALANCE_DEST_LIMITS", REB_LIMITS, 0, 0, 10, TRUE, ZERO, 0, AT, 0, READ, HANDLER,
        contCmd_SetRebuildRebalanceDestLimits),
    ROW(2225, "SELF_TEST", FIXED, 12, 0, 0, FALSE, NONE, 0, NONE, 0, NONE, HANDLER, nullptr),
    ROW(2228, "QUERY_MULTIHEAD_COMB_STATS", NONE, 0, 0, 0, FALSE, ZERO, 0, OWN, 0, READ, HANDLER,
        contCmd_QueryMultiheadCombStats),
    ROW_PLAIN(2229, "UPDATE_LED_STATUS", 38, 0),
    ROW(2230, "QUERY_DEV_METADATA", NONE, 0, 0, 0, FALSE, ZERO, 0, NOT_CHECKED, 0, READ, HANDLER, nullptr),
    ROW_PLAIN(2231, "QUERY_DEV_ADVANCED_METADATA", 34, 0),
    ROW(2232, "CREATE_SNAP_END", ARRAY, 48, 8, 0, TRUE, ZERO, 0, AT, 4, READ, HANDLER, nullptr),
    ROW(2238, "FCACHE_SET_CONF", ARRAY, 28, 89, 16, FALSE, REC8, 2, AT, 0, BY_FLAG, HANDLER, nullptr),
};

// Works on the array itself, so it must stay after the table and cannot be applied to the pointer
// that contCmd_GetTable returns.
#define CONT_CMD__NUM_ROWS (sizeof(contCmdTable_G) / sizeof(contCmdTable_G[0]))

// Hands out the static table itself: the caller must not free it, and pNumRows has to point at
// writable storage because it is written unconditionally.
const ContCmdRow *contCmd_GetTable(UINT32 *pNumRows)
{
    *pNumRows = CONT_CMD__NUM_ROWS;
    return contCmdTable_G;
}

// A linear search that stops at the first match, so a second row with the same code would have no
// effect. Returns nullptr for a code without a row, which contCmd_Dispatch turns into UNKNOWN_MSG.
const ContCmdRow *contCmd_FindRow(UINT32 code)
{
    for (const ContCmdRow &row : contCmdTable_G) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// ---- Reading records ---------------------------------------------------------------
// Every field is read through these: FALSE when the record ends before it.
static BOOL contCmd_ReadU32(const ContCmdRec *pRec, UINT32 offset, UINT32 *pValue)
{
    // The sum is taken in 64 bits so that an offset near the top of 32 bits cannot wrap to a small
    // number and pass. Reading at offset 8 needs a record of at least 12 bytes. On FALSE the
    // caller's value is left as it was.
    if ((UINT64)offset + sizeof(UINT32) > pRec->len) {
        return FALSE;
    }
    // Copied rather than read through a cast pointer, since fields lie at offsets such as 2, 6 or
    // 10 where a 32-bit value need not be aligned. The bytes are taken in the host's order.
    memcpy(pValue, pRec->pRec + offset, sizeof(UINT32));
    return TRUE;
}

// The gate reads generations through this. In a REM_DEV record of 10 bytes the generation at 8
// just fits, as 8 + 2 = 10; with 9 bytes the read is refused.
static BOOL contCmd_ReadU16(const ContCmdRec *pRec, UINT32 offset, UINT16 *pValue)
{
    if ((UINT64)offset + sizeof(UINT16) > pRec->len) {
        return FALSE;
    }
    memcpy(pValue, pRec->pRec + offset, sizeof(UINT16));
    return TRUE;
}

// Serves flags of one byte, such as the one at offset 2 of FCACHE_SET_CONF, where a 32-bit read
// would take in the neighbouring fields as well.
static BOOL contCmd_ReadU8(const ContCmdRec *pRec, UINT32 offset, UINT8 *pValue)
{
    if ((UINT64)offset + 1 > pRec->len) {
        return FALSE;
    }
    *pValue = pRec->pRec[offset];
    return TRUE;
}

// The record length the row requires, in 64 bits (a count from the wire
// times an element size may not fit 32); FALSE when a field it depends on
// lies past the record, or when a count that must not be 0 is.
static BOOL contCmd_RequiredLen(const ContCmdRow *pRow, const ContCmdRec *pRec, UINT64 *pLen)
{
    UINT32 n = 0;
    // The counts are read before the length is known to be right, so each goes through the bounded
    // readers. The result is only a number to compare with the record's length; nothing is read
    // from the elements here.
    switch (pRow->lenKind) {
    case CONT_CMD_LEN__FIXED:
        *pLen = pRow->lenFixed;
        return TRUE;
    // GET_DIRTY_INFO with a count of 3 at offset 10 needs 16 + 8 x 3 = 40 bytes. The 64-bit
    // product matters for large elements: UPDATE_MULTIHEADS with a count of 514985 gives 8340 x
    // 514985 = 4294974900, which in 32 bits would wrap to 7604 and let a short record match.
    case CONT_CMD_LEN__ARRAY:
        if (!contCmd_ReadU32(pRec, pRow->countOffset, &n) || (pRow->bCountNonZero && n == 0)) {
            return FALSE;
        }
        *pLen = pRow->lenFixed + (UINT64)pRow->lenElemSize * n;
        return TRUE;
    // Two arrays follow one another here, so two counts decide the length: one at offset 0 for
    // elements of 12 bytes and one at 8 for elements of 16. Counts of 2 and 1 need 18 + 24 + 16 =
    // 58 bytes. Both counts may be 0, which leaves the bare 18.
    case CONT_CMD_LEN__DISK_TEST: {
        UINT32 m = 0;
        if (!contCmd_ReadU32(pRec, 0, &n) || !contCmd_ReadU32(pRec, 8, &m)) {
            return FALSE;
        }
        *pLen = 18 + 12ull * n + 16ull * m;
        return TRUE;
    }
    // The field at countOffset is a size in bytes, not a number of elements: a value of 1200 asks
    // for 10 + 1200 = 1210 bytes. A size of 0 is accepted by this step.
    case CONT_CMD_LEN__CERTIFICATE:
        if (!contCmd_ReadU32(pRec, pRow->countOffset, &n)) {
            return FALSE;
        }
        *pLen = pRow->lenFixed + (UINT64)n;
        return TRUE;
    // This record describes its own layout, giving the element size at 2, the header size at 6 and
    // the count at 10. Sizes larger than the minimum are accepted, so a sender may use longer
    // headers or elements. The smallest sizes with a count of 3 give 14 + 16 x 3 = 62 bytes.
    case CONT_CMD_LEN__REB_LIMITS: {
        UINT32 elemSize = 0;
        UINT32 hdrSize = 0;
        // The minimum header of 14 bytes is what it takes to hold the three fields just read, the
        // last of which ends at 10 + 4. A count of 0 is refused here directly, without consulting
        // the row's bCountNonZero.
        if (!contCmd_ReadU32(pRec, 2, &elemSize) || !contCmd_ReadU32(pRec, 6, &hdrSize) ||
            !contCmd_ReadU32(pRec, 10, &n) || n == 0 || elemSize < 16 || hdrSize < 14) {
            return FALSE;
        }
        *pLen = hdrSize + (UINT64)elemSize * n;
        return TRUE;
    }
    // contCmd_LengthMatches returns before asking about a row without a length rule, so FALSE here
    // is the answer for a length kind this switch does not know.
    case CONT_CMD_LEN__NONE:
    default:
        return FALSE;
    }
}

// Step 7: with lengths checked, the record must have exactly the row's length.
static BOOL contCmd_LengthMatches(const ContCmdRow *pRow, const ContCmdRec *pRec)
{
    // With bAllowDifferentRequestLen set no length is compared at all, and neither are the
    // non-zero counts and minimum sizes that contCmd_RequiredLen enforces. The gate and the
    // handlers therefore have to bound their own reads and cannot rely on the row's length.
    if (tgtInitParam_G.bAllowDifferentRequestLen || pRow->lenKind == CONT_CMD_LEN__NONE) {
        return TRUE;
    }
    UINT64 required = 0;
    // Longer records are refused as well as shorter ones. A REM_DEV record of 11 bytes fails just
    // as one of 9 does.
    return contCmd_RequiredLen(pRow, pRec, &required) && required == pRec->len;
}

// The record's reconfiguration flag as a BOOL; FALSE when it lies past the record.
static BOOL contCmd_ReadFlag(const ContCmdRow *pRow, const ContCmdRec *pRec, BOOL *pbFlag)
{
    // The flag states which mode the command believes the server is in. ZERO and ONE fix that
    // belief per command, while REC32 and REC8 let the sender state it, any non-zero value
    // counting as TRUE.
    switch (pRow->flagKind) {
    case CONT_CMD_FLAG__ZERO:
        *pbFlag = FALSE;
        return TRUE;
    case CONT_CMD_FLAG__ONE:
        *pbFlag = TRUE;
        return TRUE;
    case CONT_CMD_FLAG__REC32: {
        UINT32 flag = 0;
        // A failed read leaves the local flag at 0, so the caller's BOOL is set to FALSE even when
        // the function reports failure. The return value has to be checked before the flag is
        // used.
        const BOOL bRead = contCmd_ReadU32(pRec, pRow->flagOffset, &flag);
        *pbFlag = flag != 0;
        return bRead;
    }
    case CONT_CMD_FLAG__REC8: {
        UINT8 flag = 0;
        const BOOL bRead = contCmd_ReadU8(pRec, pRow->flagOffset, &flag);
        *pbFlag = flag != 0;
        return bRead;
    }
    // FALSE is a placeholder here: contCmd_ApplyRowGate looks at flagKind again and skips the mode
    // check for these rows.
    case CONT_CMD_FLAG__NONE:
    default:
        *pbFlag = FALSE;
        return TRUE;
    }
}

// Maps a row and record to the lock needed, without taking it. For BY_FLAG rows a command sent as
// part of a reconfiguration gets the write lock and the same command outside one gets the read
// lock: ADD_TGT with 1 at offset 8 is exclusive, with 0 it shares the lock with other readers.
LockState contCmd_RowLockState(const ContCmdRow *pRow, const ContCmdRec *pRec)
{
    switch (pRow->lockKind) {
    case CONT_CMD_LOCK__READ:
        return READ_LOCKED;
    case CONT_CMD_LOCK__WRITE:
        return WRITE_LOCKED;
    case CONT_CMD_LOCK__BY_FLAG: {
        BOOL bFlag = FALSE;
        const BOOL bRead = contCmd_ReadFlag(pRow, pRec, &bFlag);
        // The caller must have made sure that the flag lies inside the record.
        // contCmd_ApplyRowGate does so by reading it first and refusing the record if that fails.
        MOS_ASSERT_DESC(bRead, "lock decided on a flag past the record");
        return bFlag ? WRITE_LOCKED : READ_LOCKED;
    }
    case CONT_CMD_LOCK__NONE:
    default:
        return UNLOCKED;
    }
}

// ---- Lock and gate -----------------------------------------------------------------
LockState contCmd_LockByType(Cont *pCont, LockState lockState)
{
    // Only the two real lock states are accepted; UNLOCKED panics, which is why
    // contCmd_ApplyRowGate returns early for rows that take no lock. The state comes back so that
    // the caller can keep it for contCmd_Unlock.
    switch (lockState) {
    case READ_LOCKED:
        mosUmtRWLock_AcquireReadLock(&pCont->rwLock);
        break;
    case WRITE_LOCKED:
        mosUmtRWLock_AcquireWriteLock(&pCont->rwLock);
        break;
    default:
        MOS_PANIC("lock state to take neither read nor write");
    }
    return lockState;
}

// Must be given the state that was really taken, since a read lock and a write lock are released
// by different calls. UNLOCKED does nothing, so a caller can run one common exit path whether or
// not its gate got as far as locking.
void contCmd_Unlock(Cont *pCont, LockState lockState)
{
    switch (lockState) {
    case UNLOCKED:
        break;
    case READ_LOCKED:
        mosUmtRWLock_ReleaseReadLock(&pCont->rwLock);
        break;
    case WRITE_LOCKED:
        mosUmtRWLock_ReleaseWriteLock(&pCont->rwLock);
        break;
    default:
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Unknown locking state %d", (int)lockState);
        MOS_PANIC("Unknown locking state");
    }
}

// TRUE means refuse. The sender's view must equal the server's, and bRecvReconStartAtleastOnce
// must be set too: until then even a command with the matching flag is turned away. RECONF_START
// has no flag to check, so it can pass in either mode.
static BOOL contCmd_ReconfMismatch(Cont *pCont, BOOL bReconfigInProgress)
{
    const BOOL bServer = __atomic_load_n(&pCont->bReconfigInProgress, __ATOMIC_ACQUIRE) != 0;
    const BOOL bSeen = __atomic_load_n(&pCont->bRecvReconStartAtleastOnce, __ATOMIC_ACQUIRE) != 0;
    return (bReconfigInProgress != 0) != bServer || !bSeen;
}

// Reads the generation afresh on each call. contCmd_DoubleCheckLock depends on that to notice a
// change between its two looks.
static UINT16 contCmd_ServerGen(Cont *pCont)
{
    return __atomic_load_n(&pCont->rudTgtConnectionGenNum, __ATOMIC_ACQUIRE);
}

// The caller must pass *pLockState to contCmd_Unlock even after a refusal: a check that fails
// before locking leaves it UNLOCKED, while one that fails afterwards returns with the lock still
// held. lockState has to be a read or write lock.
Mos_RC contCmd_DoubleCheckLock(Cont *pCont, BOOL bReconfigInProgress, BOOL bCheckReconfig,
                               UINT16 rudTgtConnectionGenNum, BOOL bCheckGen, LockState lockState,
                               LockState *pLockState)
{
    *pLockState = UNLOCKED;
    // The first pass runs without the lock, so a command that is already stale is refused at once
    // instead of waiting behind a long writer. It cannot stand alone, because the values may
    // change until the lock is held.
    if (bCheckReconfig && contCmd_ReconfMismatch(pCont, bReconfigInProgress)) {
        return MOS_RC__WRONG_RECONF_MODE;
    }
    if (bCheckGen && rudTgtConnectionGenNum != contCmd_ServerGen(pCont)) {
        return MOS_RC__TGT_WRONG_GEN_NUM;
    }
    *pLockState = contCmd_LockByType(pCont, lockState);
    // Checked again under the lock: a registration or reconfiguration may
    // have moved on while the command waited for it.
    if (bCheckGen && rudTgtConnectionGenNum != contCmd_ServerGen(pCont)) {
        // Suppose a command carries generation 7 and waits while a writer moves the server to 8.
        // The first check passed, this one refuses it, and the handler does not run against the
        // newer state.
        return MOS_RC__TGT_WRONG_GEN_NUM;
    }
    if (bCheckReconfig && contCmd_ReconfMismatch(pCont, bReconfigInProgress)) {
        return MOS_RC__WRONG_RECONF_MODE;
    }
    return MOS_RC__SUCCESS;
}

// Step 8 for a row: reads the row's flag and generation (refusing a record
// too short for them) and applies the gate, or takes the row's lock.
static Mos_RC contCmd_ApplyRowGate(Cont *pCont, const ContCmdRow *pRow, const ContCmdRec *pRec,
                                   LockState *pLockState)
{
    *pLockState = UNLOCKED;
    BOOL bFlag = FALSE;
    // Read before the lock is chosen, because a BY_FLAG row takes its lock from this field and
    // contCmd_RowLockState asserts that it can be read.
    if (!contCmd_ReadFlag(pRow, pRec, &bFlag)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    UINT16 gen = 0;
    switch (pRow->genKind) {
    case CONT_CMD_GEN__AT:
        if (!contCmd_ReadU16(pRec, pRow->genOffset, &gen)) {
            return MOS_RC__INTERFACE_ERROR;
        }
        break;
    // The command carries no generation, so the server's current one stands in for it. The first
    // comparison then normally matches, and what the gate really catches is a generation that
    // changes while the command waits for the lock.
    case CONT_CMD_GEN__OWN:
        gen = contCmd_ServerGen(pCont);
        break;
    // The generation stays 0 for these kinds, and bCheckGen below is FALSE for them, so the 0 is
    // not compared with anything.
    default:
        break;
    }
    // Such rows run unlocked and without a mode or generation check. ADD_RUD is one: its handler
    // takes the write lock itself, after work that has to be done outside it.
    if (pRow->lockKind == CONT_CMD_LOCK__NONE) {
        return MOS_RC__SUCCESS;
    }
    const BOOL bCheckReconfig = pRow->flagKind != CONT_CMD_FLAG__NONE;
    const BOOL bCheckGen = pRow->genKind == CONT_CMD_GEN__AT || pRow->genKind == CONT_CMD_GEN__OWN;
    return contCmd_DoubleCheckLock(pCont, bFlag, bCheckReconfig, gen, bCheckGen, contCmd_RowLockState(pRow, pRec),
                                   pLockState);
}

// ---- Replies -----------------------------------------------------------------------
void contCmdRsp_AddBuf(ContCmdRsp *pRsp, UINT8 *pBuf, UINT32 len)
{
    MOS_ASSERT_DESC(pRsp->numBufs < CONT_CMD__MAX_RSP_BUFS, "reply body of too many buffers");
    pRsp->pBufs[pRsp->numBufs] = pBuf;
    pRsp->bufLens[pRsp->numBufs] = len;
    pRsp->numBufs++;
}

// Resets the count and the pointers, so calling it twice, or on a reply that has no buffers, does
// nothing further. The context is left alone.
void contCmdRsp_Free(ContCmdRsp *pRsp)
{
    for (UINT32 i = 0; i < pRsp->numBufs; i++) {
        mos_MemFree(pRsp->pBufs[i]);
        pRsp->pBufs[i] = nullptr;
    }
    pRsp->numBufs = 0;
}

// ---- Handlers ------------------------------------------------------------------------
Mos_RC contCmd_GetTgtVersion(Cont *, const ContCmdRec *, ContCmdRsp *pRsp)
{
    // The structure starts zeroed, so the bytes behind a short version string go out as zeros and
    // not as leftover heap contents.
    RudTgtRsp_GetVer *pVer = static_cast<RudTgtRsp_GetVer *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_GetVer)));
    pVer->version = mosNumericVersion_G;
    pVer->maxVersionLen = CONT_CMD__MAX_VERSION_LEN;
    strncpy(pVer->verString, pMosVersionExposed_G, CONT_CMD__MAX_VERSION_LEN - 1);
    // strncpy writes no terminator when the source fills the whole space it is given, so the last
    // byte is set explicitly and a long version string is cut instead of running on.
    pVer->verString[CONT_CMD__MAX_VERSION_LEN - 1] = '\0';
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pVer), sizeof(*pVer));
    return MOS_RC__SUCCESS;
}

Mos_RC contCmd_GetTgtProp(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    RudTgtRsp_GetTgtProp *pProp =
        static_cast<RudTgtRsp_GetTgtProp *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_GetTgtProp)));
    pProp->rudId = pCont->rud.rudId;
    pProp->tgtId = pCont->rud.tgtId;
    // Both ids being 0 is taken as no identity in memory yet, which can happen because this
    // command is open before registration. The stored ids are tried then; if they cannot be read
    // the reply still succeeds and carries zeros.
    if (pProp->rudId == 0 && pProp->tgtId == 0) {
        UINT64 tgtId = 0;
        UINT64 rudId = 0;
        if (contRud_ReadValuesFromRepository(pCont, &tgtId, &rudId) == MOS_RC__SUCCESS) {
            pProp->tgtId = tgtId;
            pProp->rudId = rudId;
        }
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Fetched values from repository file: tgtId=%lx, rudId=%lx",
                  pProp->tgtId, pProp->rudId);
    }
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pProp), sizeof(*pProp));
    return MOS_RC__SUCCESS;
}

// ---- Read-cache commands ---------------------------------------------------------------
#define CONT_CMD__CACHE_VALUE_OFFSET 2u

// The value sits at offset 2, behind the 2-byte generation at 0 that the gate has already
// compared. Any non-zero value freezes and 0 unfreezes, and the cache's own result becomes the
// answer.
Mos_RC contCmd_UpdateCacheFreeze(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 bFreeze = 0;
    // The bound is checked again because the row's length check can be switched off by
    // bAllowDifferentRequestLen.
    if (!contCmd_ReadU32(pRec, CONT_CMD__CACHE_VALUE_OFFSET, &bFreeze)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return rcache_FreezeUnfreeze(cont_GetReadCache(pCont), bFreeze != 0);
}

Mos_RC contCmd_UpdateCacheEnable(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 bEnable = 0;
    if (!contCmd_ReadU32(pRec, CONT_CMD__CACHE_VALUE_OFFSET, &bEnable)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return rcache_EnableDisable(cont_GetReadCache(pCont), bEnable != 0);
}

// Needs nothing from the record: its 2 bytes are the generation, already used up by the gate.
Mos_RC contCmd_PurgeCache(Cont *pCont, const ContCmdRec *, ContCmdRsp *)
{
    return rcache_Purge(cont_GetReadCache(pCont));
}

// The size arrives in MB and the cache takes it in units of RCACHE__LB_PER_MB per MB, the same
// conversion that contCmd_AddRud applies to the size sent at registration.
Mos_RC contCmd_UpdateCacheSize(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 sizeInMb = 0;
    if (!contCmd_ReadU32(pRec, CONT_CMD__CACHE_VALUE_OFFSET, &sizeInMb)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // In 64 bits: from 2 TiB on, MB x 2048 does not fit 32.
    return rcache_ChangeSize(cont_GetReadCache(pCont), (UINT64)sizeInMb * RCACHE__LB_PER_MB);
}

// ---- Registration --------------------------------------------------------------------
Mos_RC contCmd_AddRud(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    RudTgtReq_AddRUD req;
    Mos_RC rc = contRud_AddRudArrive(pCont, pRec->senderVersion, pRec->pRec, pRec->len, &req);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // A manager registering again may be about to reconfigure around this
    // server: a device stuck meanwhile must be seen first.
    if (pCont->bRecvAddRud) {
        contDevMngr_CheckLongInflightIos(&pCont->devMngr, FALSE);
    }
    // Filled by contRud_AddRudLocked and used only if that call sets bBody. It lives on the stack
    // so that the heap copy can wait until the lock is released.
    RudTgtRsp_AddRUD rsp;
    BOOL bBody = FALSE;
    const LockState lockState = contCmd_LockByType(pCont, WRITE_LOCKED);
    rc = contRud_AddRudLocked(pCont, &req, &rsp, &bBody);
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__ALREADY_EXISTS) {
        // A caller inside the process has no connection to name the manager by.
        if (pRec->hCon != NET_CON__INVALID_HCON) {
            // The connection id is updated only for a new registration, while the lines below also
            // run for ALREADY_EXISTS. A manager that reconnects and registers again is thereby
            // recorded under its new connection.
            if (rc == MOS_RC__SUCCESS) {
                contNet_UpdateConId(&pCont->contNet, req.tgtId);
            }
            // From this store on contCmd_SenderMayCommand accepts this connection as the
            // manager's. It reads the handle without the lock, so the release here pairs with its
            // acquire.
            __atomic_store_n(&pCont->hRudCon, pRec->hCon, __ATOMIC_RELEASE);
            ioh_UpdateQuiesce(&pCont->ioh, req.quiesceGeneration, req.bQuiesce != 0);
        }
        rcache_UpdateState(cont_GetReadCache(pCont), req.bCacheEnabled != 0, req.bCacheFrozen != 0,
                           (UINT64)req.cacheSizeInMb * RCACHE__LB_PER_MB);
    }
    contCmd_Unlock(pCont, lockState);
    // A body may accompany a refusal too, and contCmd_ExecuteFrom keeps it for ADD_RUD whatever
    // the result.
    if (bBody) {
        RudTgtRsp_AddRUD *pBody = static_cast<RudTgtRsp_AddRUD *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_AddRUD)));
        *pBody = rsp;
        contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody));
    }
    return rc;
}

// ---- Device settings ------------------------------------------------------------------
#define CONT_CMD__DRL_MEM_MODE_OFFSET 2u

// Applies one mode to the devices in a single call, non-zero selecting TRUE. The row answers
// SUCCESS whatever this function returns, so its return value does not reach the sender.
Mos_RC contCmd_UpdateDrlInfo(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 bMemDrl = 0;
    if (!contCmd_ReadU32(pRec, CONT_CMD__DRL_MEM_MODE_OFFSET, &bMemDrl)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    contDevMngr_UpdateDrlModeOnAll(&pCont->devMngr, bMemDrl != 0);
    return MOS_RC__SUCCESS;
}

// Hands over the whole record with its length, header included, because the sizes of header and
// elements are themselves fields of the record.
Mos_RC contCmd_SetRebuildRebalanceDestLimits(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contDevMngr_SetRebuildRebalanceDestLimits(&pCont->devMngr, pRec->pRec, pRec->len);
}

// Runs under the write lock its row takes, so no command holding the read lock is in progress
// while the server unregisters.
Mos_RC contCmd_CleanUp(Cont *pCont, const ContCmdRec *, ContCmdRsp *)
{
    const Mos_RC rc = contRud_Unregister(pCont);
    if (rc == MOS_RC__SUCCESS) {
        // Forgets the manager only once unregistering has succeeded; after a failure the old
        // connection stays the one entitled to command. Once cleared, no live connection matches
        // the stored handle until another registration sets it.
        __atomic_store_n(&pCont->hRudCon, NET_CON__INVALID_HCON, __ATOMIC_RELEASE);
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Cleanup command from RUD %s", MOS_RC__GET_STR(rc));
    return rc;
}

// ---- General message types ---------------------------------------------------------
static Mos_RC contCmd_DiagCountersQuery(const ContCmdRec *pRec, ContCmdRsp *pRsp, BOOL bExt)
{
    if (pRec->len < CONT_CMD__DIAG_QUERY_HDR_SIZE) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const UINT32 numCounters = mosDiagCounters_GetNumOfCounters();
    const UINT32 entrySize = bExt ? CONT_CMD__DIAG_EXT_ENTRY_SIZE : CONT_CMD__DIAG_ENTRY_SIZE;
    const UINT32 size = CONT_CMD__DIAG_QUERY_HDR_SIZE + numCounters * entrySize;
    // The allocation grows with the number of counters, so it uses the variant that may fail and
    // answers NO_RESOURCES.
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(size));
    if (pBuf == nullptr) {
        MOS_ERROR(MOS_COMP_TGT_CONT, "ERROR: QUERY_DIAG_COUNTERS: Failed to allocate a query for %u elements",
                  numCounters);
        return MOS_RC__NO_RESOURCES;
    }
    memset(pBuf, 0, size);
    MosDiagCountersQuery query;
    // The request header is copied straight into the query structure, so the two must have the
    // same size; a field added to one alone stops the build here.
    static_assert(sizeof(query) == CONT_CMD__DIAG_QUERY_HDR_SIZE);
    memcpy(&query, pRec->pRec, sizeof(query));
    query.numOfElements = numCounters;
    // Points the query into the reply buffer, so the entries are written in place behind the
    // header and need no second copy.
    query.pElementsArr = reinterpret_cast<MosDiagCounterEntry *>(pBuf + CONT_CMD__DIAG_QUERY_HDR_SIZE);
    const Mos_RC rc = mosDiagCounters_QueryExt(&query, bExt);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_TGT_CONT, "ERROR: QUERY_DIAG_COUNTERS: unexpected number of elements");
        // The buffer has not been added to the reply yet, so nobody else would free it on this
        // path.
        mos_MemFree(pBuf);
        return rc;
    }
    // The header goes back as it came, with the count of this server.
    memcpy(pBuf, pRec->pRec, CONT_CMD__DIAG_QUERY_HDR_SIZE);
    // Must follow the copy of the header, which would otherwise overwrite the count. The header is
    // taken from the request and not from the local query, because the query now holds a pointer
    // into this process that has no meaning for the receiver.
    memcpy(pBuf, &numCounters, sizeof(numCounters));
    contCmdRsp_AddBuf(pRsp, pBuf, size);
    return MOS_RC__SUCCESS;
}

// The manager proves this server holds its key: the answer is signed for
// the server's own id, as its 8 bytes lie in memory.
static Mos_RC contCmd_ChallengeResponse(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Challenge response command received");
    const UINT64 ownId = cont_GetTgtId(pCont);
    UINT8 *pBuf = nullptr;
    UINT32 len = 0;
    Mos_RC rc = mosAuth_CreateResponseMsg(&ownId, sizeof(ownId), pRec->pRec, pRec->len, &pBuf, &len);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Failed to process the challenge (%s)", MOS_RC__GET_STR(rc));
        // A plain ERROR is reported as ERROR_LOADING_SECURITY, so the sender can tell it from a
        // general failure; other codes pass unchanged. No buffer is added to the reply on this
        // path.
        return rc == MOS_RC__ERROR ? MOS_RC__ERROR_LOADING_SECURITY : rc;
    }
    // The response buffer was allocated by the authentication call and is passed on without
    // copying; from here the reply frees it.
    contCmdRsp_AddBuf(pRsp, pBuf, len);
    return MOS_RC__SUCCESS;
}

// These types have no table row, so nothing here is covered by a row's length rule, generation
// check or lock, and each case has to check its own record. They still need a completed
// registration, which contCmd_Dispatch tests first.
static Mos_RC contCmd_General(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    switch (pRec->msgType) {
    case NET_MSG_TYPE__CONFIGURE_TRACE_FREQS: {
        // Only a minimum is required: a longer record is accepted and the bytes behind the
        // structure are ignored.
        if (pRec->len < sizeof(RudTgtReq_ConfigureTraceFreqs)) {
            return MOS_RC__INTERFACE_ERROR;
        }
        RudTgtReq_ConfigureTraceFreqs req;
        memcpy(&req, pRec->pRec, sizeof(req));
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "got a configure traces command");
        // The map travels in the record: a size claiming more than it holds
        // is refused rather than read past the record.
        if (req.mapSize > sizeof(req.pFreqsMap)) {
            return MOS_RC__INTERFACE_ERROR;
        }
        mosTraceConf_SetFromdZipped(req.pFreqsMap, req.mapSize);
        return MOS_RC__SUCCESS;
    }
    case NET_MSG_TYPE__QUERY_DIAG_COUNTERS:
        return contCmd_DiagCountersQuery(pRec, pRsp, FALSE);
    case NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT:
        return contCmd_DiagCountersQuery(pRec, pRsp, TRUE);
    case NET_MSG_TYPE__RESET_DIAG_COUNTERS:
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Reset all diagnostics counters command received");
        mosDiagCounters_ResetAll();
        return MOS_RC__SUCCESS;
    case NET_MSG_TYPE__CHALLENGE_RESPONSE:
        return contCmd_ChallengeResponse(pCont, pRec, pRsp);
    // The keep-alive type falls inside the range of contCmd_IsGeneral but is not a command, so it
    // gets the same answer as an unknown type.
    case NET_MSG_TYPE__NET_KA:
    default:
        return MOS_RC__UNKNOWN_MSG;
    }
}

// A range test that depends on the numeric order of the message types. A type numbered between
// these two bounds goes to contCmd_General even if it has a table row, so a new table command
// needs a code outside the range.
static BOOL contCmd_IsGeneral(UINT32 msgType)
{
    return msgType >= NET_MSG_TYPE__NET_KA && msgType <= NET_MSG_TYPE__QUERY_DIAG_COUNTERS_EXT;
}

// ---- Guard timers ------------------------------------------------------------------
typedef struct _ContCmdTimer {
    // The callbacks receive a pointer to the asyncObj inside this request and work back to the
    // enclosing record, so the request must be embedded here and not held through a pointer.
    MosTimer_Req req;
    UINT32 msgType;
    // The thread that runs the command, noted because the expiry callback may run on another one
    // and its trace must name the thread that is stuck.
    HMosUmt_UThread hUmt;
    Cont *pCont;
} ContCmdTimer;

// Expiry of the guard timer is fatal by design: the trace records the command and its thread
// first, because the panic ends the run.
static void contCmd_TimerExpired(MosAsyncObj *pAsyncObj)
{
    ContCmdTimer *pTimer = MOS_START_OF_STRUCT(pAsyncObj, ContCmdTimer, req.asyncObj);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Command took too long - %u, Umt %p, context=%u", pTimer->msgType,
              (void *)pTimer->hUmt, pTimer->msgType);
    MOS_PANIC("Command took too long");
}

// The milder counterpart: it traces and counts the slow command, which then carries on.
static void contCmd_SmallTimerExpired(MosAsyncObj *pAsyncObj)
{
    ContCmdTimer *pTimer = MOS_START_OF_STRUCT(pAsyncObj, ContCmdTimer, req.asyncObj);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Long operation detected - %u, Umt %p, context=%u", pTimer->msgType,
              (void *)pTimer->hUmt, pTimer->msgType);
    mosOscCnt_FailureOccurrence(&pTimer->pCont->longOpOscCnt, 1);
}

// The record must stay alive and in place until contCmd_DisarmTimer returns, as the timer queue
// keeps referring to it.
static void contCmd_ArmTimer(ContCmdTimer *pTimer, Cont *pCont, UINT32 msgType, PMosAsyncObj_CK pCK,
                             MosTimerQ_ID qID)
{
    // The fields are filled in before the request is queued, since the callback may read them from
    // another thread at any time after that.
    pTimer->msgType = msgType;
    pTimer->hUmt = mosUmt_GetUThreadHdl();
    pTimer->pCont = pCont;
    mosTimerReq_Init(&pTimer->req, pCK);
    const Mos_RC rc = mosTimerReq_AddByQ(&pTimer->req, qID);
    // PENDING is the result of a request that was queued. Anything else would leave the command
    // unwatched.
    MOS_ASSERT(rc == MOS_RC__PENDING);
}

// Step 12: a timer that fired may still run its callback on the poll
// thread; its record lives on this stack, so the abort waits for it.
static void contCmd_DisarmTimer(ContCmdTimer *pTimer)
{
    mosTimerReq_AbortAndWait(&pTimer->req);
    mosTimerReq_Destroy(&pTimer->req);
}

// ---- The dispatcher ----------------------------------------------------------------
// Steps 5 and 6: the registration gate and the target check.
static BOOL contCmd_IsOpenToAll(UINT32 msgType)
{
    return msgType == TGT_MSG_TYPE__GET_VER || msgType == TGT_MSG_TYPE__ADD_RUD || msgType == TGT_MSG_TYPE__GET_TGT_PROP;
}

static Mos_RC contCmd_CheckRegistrationAndTarget(Cont *pCont, UINT32 msgType, UINT64 tgtId)
{
    if (contCmd_IsOpenToAll(msgType)) {
        return MOS_RC__SUCCESS;
    }
    // Answered with the reconfiguration error although no flag was compared, so a sender gets the
    // same code for a server that is not registered yet as for one in the other mode.
    if (!__atomic_load_n(&pCont->bRecvAddRud, __ATOMIC_ACQUIRE)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Command before Add Rud");
        return MOS_RC__WRONG_RECONF_MODE;
    }
    // A target id of 0 addresses whichever server receives the message. The comparison with the
    // own id runs without the lock first, which spares the usual matching command from taking it.
    if (tgtId == 0 || tgtId == cont_GetTgtId(pCont)) {
        return MOS_RC__SUCCESS;
    }
    // A registration may be changing the own id: ask again under the lock.
    mosUmtRWLock_AcquireReadLock(&pCont->rwLock);
    const UINT64 ownId = cont_GetTgtId(pCont);
    // Released before the answer is given, because the row takes its own lock later, possibly for
    // writing, and waiting for that while still holding the read lock would block for good.
    mosUmtRWLock_ReleaseReadLock(&pCont->rwLock);
    if (tgtId != ownId) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Wrong TGT id %lx - %lx, command %u", tgtId, ownId, msgType);
        return MOS_RC__WRONG_TGT_ID;
    }
    return MOS_RC__SUCCESS;
}

// The installation agent and the storage management service command the
// server beside its manager, each under its rows' rules. Every other
// connection may act only as the manager, and only the registered one: the
// registration gate stays open after a refused registration, and a second
// manager-type connection must not command a server another manager owns.
static BOOL contCmd_SenderMayCommand(Cont *pCont, const ContCmdRec *pRec)
{
    // An invalid handle marks a call from inside the process. It is let through here, before the
    // comparison below, so the invalid value that contCmd_CleanUp stores in hRudCon is not matched
    // against a real sender.
    if (pRec->hCon == NET_CON__INVALID_HCON || contCmd_IsOpenToAll(pRec->msgType) ||
        pRec->ownerType == NET_OWNER_TYPE__IXO || pRec->ownerType == NET_OWNER_TYPE__WEX) {
        return TRUE;
    }
    const HNetCon hRudCon = __atomic_load_n(&pCont->hRudCon, __ATOMIC_ACQUIRE);
    if (pRec->hCon == hRudCon) {
        return TRUE;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Command %u from con %lx (%s), not the manager's %lx", pRec->msgType,
              (UINT64)pRec->hCon, NET_OWNER_TYPE__GET_STR(pRec->ownerType), (UINT64)hRudCon);
    return FALSE;
}

// Steps 7 to 10 for a command of the table.
static Mos_RC contCmd_RunRow(Cont *pCont, const ContCmdRow *pRow, const ContCmdRec *pRec, ContCmdRsp *pRsp)
{
    // Length comes before the gate so that a malformed record is refused without waiting for the
    // lock.
    if (!contCmd_LengthMatches(pRow, pRec)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    if (pRow->answer == CONT_CMD_ANSWER__DEPRECATED) {
        return MOS_RC__DEPRECATED_MSG;
    }
    // The object commands keep their handlers beside the table.
    const ContCmdHandler pHandler = pRow->pHandler != nullptr ? pRow->pHandler : contCmd_FindObjHandler(pRow->code);
    LockState lockState = UNLOCKED;
    Mos_RC rc = contCmd_ApplyRowGate(pCont, pRow, pRec, &lockState);
    if (rc == MOS_RC__SUCCESS) {
        // The command has still passed its gate and held its lock by now, so a stale DUMP_CACHE is
        // refused, while a valid one succeeds with nothing done.
        if (pRow->answer == CONT_CMD_ANSWER__NO_HANDLER) {
            rc = MOS_RC__SUCCESS;
        } else if (pHandler == nullptr) {
            // Reached when neither the row nor the object commands supply a handler. As this
            // follows the gate, a wrong generation or mode is reported in preference to the
            // unknown command.
            rc = MOS_RC__UNKNOWN_MSG;
        } else {
            rc = pHandler(pCont, pRec, pRsp);
            // The handler's own result is dropped for these rows. Refusals by the gate are not
            // affected, because this branch is entered only after the gate has passed.
            if (pRow->answer == CONT_CMD_ANSWER__SUCCESS) {
                rc = MOS_RC__SUCCESS;
            }
        }
    }
    // Runs after refusals too, since the gate can fail its second check with the lock already
    // taken. A return added above this line would have to release the lock itself.
    contCmd_Unlock(pCont, lockState);
    return rc;
}

static Mos_RC contCmd_Dispatch(Cont *pCont, const ContCmdRec *pRec, UINT64 tgtId, ContCmdRsp *pRsp)
{
    // Registration and target are tested first and apply to general and table commands alike, so a
    // counter query sent before ADD_RUD is refused with WRONG_RECONF_MODE.
    Mos_RC rc = contCmd_CheckRegistrationAndTarget(pCont, pRec->msgType, tgtId);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (contCmd_IsGeneral(pRec->msgType)) {
        return contCmd_General(pCont, pRec, pRsp);
    }
    if (!contCmd_SenderMayCommand(pCont, pRec)) {
        return MOS_RC__WRONG_RECONF_MODE;
    }
    const ContCmdRow *pRow = contCmd_FindRow(pRec->msgType);
    return pRow != nullptr ? contCmd_RunRow(pCont, pRow, pRec, pRsp) : MOS_RC__UNKNOWN_MSG;
}

// Traces only codes that the dispatcher itself or shared plumbing produces. WRONG_TGT_ID is
// missing because it is traced where it is found, with both ids; results particular to a handler
// are left to that handler.
static void contCmd_TraceFailure(UINT32 msgType, Mos_RC rc)
{
    switch (rc) {
    case MOS_RC__INTERFACE_ERROR:
    case MOS_RC__TGT_WRONG_GEN_NUM:
    case MOS_RC__UNKNOWN_MSG:
    case MOS_RC__NO_RESOURCES:
    case MOS_RC__WRONG_RECONF_MODE:
    case MOS_RC__DEPRECATED_MSG:
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Command %u failed %s", msgType, MOS_RC__GET_STR(rc));
        break;
    default:
        break;
    }
}

// Entry for callers inside the process. The invalid connection handle passes the sender check and
// keeps contCmd_AddRud from changing the recorded manager connection, and the sender's version is
// this server's own.
void contCmd_Execute(Cont *pCont, UINT32 msgType, const UINT8 *pMsg, UINT32 msgLen, ContCmdRsp *pRsp)
{
    contCmd_ExecuteFrom(pCont, msgType, pMsg, msgLen, NET_CON__INVALID_HCON, NET_OWNER_TYPE__NONE,
                        mosNumericVersion_G, pRsp);
}

// The message starts with the target id and the record is what follows it; the record only points
// into pMsg, which must stay valid until this returns. When it returns, any buffers left in pRsp
// belong to the caller, to be freed with contCmdRsp_Free.
void contCmd_ExecuteFrom(Cont *pCont, UINT32 msgType, const UINT8 *pMsg, UINT32 msgLen, HNetCon hCon,
                         NetOwnerType ownerType, MosNumericVersion senderVersion, ContCmdRsp *pRsp)
{
    // Clears the reply without freeing anything, so a reply that is used again must have been
    // emptied with contCmdRsp_Free beforehand or its buffers are lost.
    memset(pRsp, 0, sizeof(*pRsp));
    mosUmt_SetMyDebugInfo(msgType);
    ContCmdTimer guardTimer;
    ContCmdTimer longOpTimer;
    // Armed before the command can block on a lock, so time spent waiting counts towards both
    // limits. A command that runs for 40 seconds trips the 10-second timer and is counted; one
    // still running after 5 minutes brings the process down.
    contCmd_ArmTimer(&guardTimer, pCont, msgType, contCmd_TimerExpired, MOS_TIMER_QUEUE_ID__5MIN);
    mosUmt_SetTimeLimitMilli((UINT32)tgtInitParam_G.rudToTgtNetSendTimeout);
    contCmd_ArmTimer(&longOpTimer, pCont, msgType, contCmd_SmallTimerExpired, MOS_TIMER_QUEUE_ID__10SEC);

    // The answer for a message too short to hold a target id. Nothing is read from pMsg then, and
    // subtracting the id's size below cannot go under 0.
    Mos_RC rc = MOS_RC__INTERFACE_ERROR;
    if (msgLen >= CONT_CMD__TGT_ID_SIZE) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH, "Executing command:pMsgCtx=%p, msgLen=%u, msgType=%u",
                  (const void *)pMsg, msgLen, msgType);
        UINT64 tgtId = 0;
        memcpy(&tgtId, pMsg, sizeof(tgtId));
        const ContCmdRec rec = {msgType, pMsg + CONT_CMD__TGT_ID_SIZE, msgLen - CONT_CMD__TGT_ID_SIZE, hCon,
                                senderVersion, ownerType};
        rc = contCmd_Dispatch(pCont, &rec, tgtId, pRsp);
        // A code of 0 is not passed on as a result: it becomes UNKNOWN_MSG before the trace and
        // the reply see it, and so counts as a refusal when the body is dropped.
        if (rc == 0) {
            rc = MOS_RC__UNKNOWN_MSG;
        }
    }
    contCmd_TraceFailure(msgType, rc);
    // A refusal carries no body, but for ADD_RUD's, which goes with every
    // result of the registration step, and SET_COMB_STATE's, the comb's view
    // the manager resends against.
    if (rc != MOS_RC__SUCCESS && msgType != TGT_MSG_TYPE__ADD_RUD && msgType != TGT_MSG_TYPE__SET_COMB_STATE) {
        contCmdRsp_Free(pRsp);
    }
    // The result travels beside the body, so the receiver learns it even when the body has been
    // freed.
    pRsp->context = rc;

    // Both timers have to be disarmed on each way out, because their records vanish with this
    // stack frame. That is why the function has one exit and failures are carried in rc instead of
    // returning early.
    contCmd_DisarmTimer(&longOpTimer);
    contCmd_DisarmTimer(&guardTimer);
    // Lifts the limit set above, which belongs to the thread and not to the command, and would
    // otherwise stay in force for whatever the thread runs next.
    mosUmt_SetTimeLimitMilli(MOS_UMT__NO_TIME_LIMIT_MILLI);
}
