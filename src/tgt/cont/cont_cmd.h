// The dispatcher of control commands: every command of the metadata manager,
// the installation agent and the storage management service passes through
// contCmd_Execute. It guards the command's running time with two timers,
// applies the registration gate and the target check, optionally checks the
// record length, applies the reconfiguration and generation gate of the
// command's row with the command lock, runs the handler and turns its result
// into the reply's code. One table, contCmd_GetTable, holds every command
// the server knows with its length rule, gate, lock and handler.
//
// A request is one buffer: the 8-byte target server id, then the record.
// Nothing of a record is read past its length: a record too short for a
// field the gate or a handler reads is refused with MOS_RC__INTERFACE_ERROR.
#pragma once

#include <cstddef>

#include "cont/cont.h"
#include "mos_rc.h"
#include "mos_types.h"

#define CONT_CMD__TGT_ID_SIZE 8u
#define CONT_CMD__MAX_RSP_BUFS 4u

typedef enum LockState : UINT32 {
    UNLOCKED = 0,
    READ_LOCKED = 1,
    WRITE_LOCKED = 2,
} LockState;

// A reply: its code and its body, heap buffers (mos_MemMalloc) that the
// reply owns until contCmdRsp_Free or until they are handed on.
typedef struct _ContCmdRsp {
    UINT32 context; // the reply's Mos_RC
    UINT32 numBufs;
    UINT8 *pBufs[CONT_CMD__MAX_RSP_BUFS];
    UINT32 bufLens[CONT_CMD__MAX_RSP_BUFS];
} ContCmdRsp;

// A command's record (the request without its target id).
typedef struct _ContCmdRec {
    UINT32 msgType;
    const UINT8 *pRec;
    UINT32 len;
    // Where the command came from: its connection (NET_CON__INVALID_HCON for
    // a caller inside the process, which passes no sender check), the
    // version of the sender's software and the kind of process at the other
    // end of the connection.
    HNetCon hCon = NET_CON__INVALID_HCON;
    MosNumericVersion senderVersion = 0;
    NetOwnerType ownerType = NET_OWNER_TYPE__NONE;
} ContCmdRec;

typedef Mos_RC (*ContCmdHandler)(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);

// How the record length is checked when tgt_allow_different_request_len__enabled
// is FALSE. n is the u32 element count at countOffset.
typedef enum ContCmdLenKind : UINT32 {
    CONT_CMD_LEN__NONE = 0,    // not checked
    CONT_CMD_LEN__FIXED,       // L == fixed
    CONT_CMD_LEN__ARRAY,       // L == fixed + elemSize * n
    CONT_CMD_LEN__DISK_TEST,   // L == 18 + 12 n + 16 m, m at +8
    CONT_CMD_LEN__CERTIFICATE, // L == 10 + the u32 at +6
    CONT_CMD_LEN__REB_LIMITS,  // element size at +2, header size at +6, count at +10
} ContCmdLenKind;

// The reconfiguration flag handed to the gate.
typedef enum ContCmdFlagKind : UINT32 {
    CONT_CMD_FLAG__NONE = 0, // no reconfiguration check
    CONT_CMD_FLAG__ZERO,     // refused while a reconfiguration is open
    CONT_CMD_FLAG__ONE,      // needs an open reconfiguration
    CONT_CMD_FLAG__REC32,    // the u32 at flagOffset of the record
    CONT_CMD_FLAG__REC8,     // the byte at flagOffset of the record
} ContCmdFlagKind;

typedef enum ContCmdGenKind : UINT32 {
    CONT_CMD_GEN__NONE = 0,
    CONT_CMD_GEN__AT,          // the u16 at genOffset of the record
    CONT_CMD_GEN__OWN,         // the server's own, read before the lock
    CONT_CMD_GEN__NOT_CHECKED, // the record carries one that is not compared
} ContCmdGenKind;

typedef enum ContCmdLockKind : UINT32 {
    CONT_CMD_LOCK__READ = 0,
    CONT_CMD_LOCK__WRITE,
    CONT_CMD_LOCK__BY_FLAG, // write when the record's flag is set, read otherwise
    CONT_CMD_LOCK__NONE,
} ContCmdLockKind;

typedef enum ContCmdAnswer : UINT32 {
    CONT_CMD_ANSWER__HANDLER = 0, // the handler's result
    CONT_CMD_ANSWER__SUCCESS,     // MOS_RC__SUCCESS once the gate has passed (the handler runs)
    CONT_CMD_ANSWER__NO_HANDLER,  // nothing runs; MOS_RC__SUCCESS once the gate has passed
    CONT_CMD_ANSWER__DEPRECATED,  // MOS_RC__DEPRECATED_MSG before any lock
} ContCmdAnswer;

typedef struct _ContCmdRow {
    UINT32 code;
    const CHAR_A *pName;
    ContCmdLenKind lenKind;
    UINT32 lenFixed;
    UINT32 lenElemSize;
    UINT32 countOffset;
    BOOL bCountNonZero;
    ContCmdFlagKind flagKind;
    UINT32 flagOffset;
    ContCmdGenKind genKind;
    UINT32 genOffset;
    ContCmdLockKind lockKind;
    ContCmdAnswer answer;
    // NULL where the handler belongs to a part of the server not built yet:
    // the gate and lock apply and the answer is MOS_RC__UNKNOWN_MSG.
    ContCmdHandler pHandler;
} ContCmdRow;

// The command table, in code order; *pNumRows rows.
const ContCmdRow *contCmd_GetTable(UINT32 *pNumRows);
// The row of a code; NULL for a code the table does not list (answered
// MOS_RC__UNKNOWN_MSG), among them every general type.
const ContCmdRow *contCmd_FindRow(UINT32 code);

// ---- Records of the replies built here -----------------------------------------
#define CONT_CMD__MAX_VERSION_LEN 50u
typedef struct _RudTgtRsp_GetVer {
    UINT32 version;
    UINT32 maxVersionLen;
    CHAR_A verString[CONT_CMD__MAX_VERSION_LEN];
} MOS_PACKED RudTgtRsp_GetVer;
static_assert(sizeof(RudTgtRsp_GetVer) == 58);
static_assert(offsetof(RudTgtRsp_GetVer, maxVersionLen) == 4);
static_assert(offsetof(RudTgtRsp_GetVer, verString) == 8);

typedef struct _RudTgtRsp_GetTgtProp {
    UINT64 rudId;
    UINT64 tgtId;
} MOS_PACKED RudTgtRsp_GetTgtProp;
static_assert(sizeof(RudTgtRsp_GetTgtProp) == 16);
static_assert(offsetof(RudTgtRsp_GetTgtProp, tgtId) == 8);

// CONFIG_SECURITY (2221).
typedef struct _RudTgtReq_ConfigSecurity {
    UINT32 bReconfigInProgress;
    UINT16 rudTgtConnectionGenNum;
    UINT32 securityMode; // 0: none, 1: manager-server authentication
    UINT32 bUseExistingCertificate;
} MOS_PACKED RudTgtReq_ConfigSecurity;
static_assert(sizeof(RudTgtReq_ConfigSecurity) == 14);
static_assert(offsetof(RudTgtReq_ConfigSecurity, securityMode) == 6);
static_assert(offsetof(RudTgtReq_ConfigSecurity, bUseExistingCertificate) == 10);

// GENERATE_CSR (2222) and its reply: the length, then the request file's bytes.
typedef struct _RudTgtReq_GenerateCsr {
    UINT32 bReconfigInProgress;
    UINT16 rudTgtConnectionGenNum;
} MOS_PACKED RudTgtReq_GenerateCsr;
static_assert(sizeof(RudTgtReq_GenerateCsr) == 6);
typedef struct _RudTgtRsp_GenerateCsr {
    UINT32 csrLen;
} MOS_PACKED RudTgtRsp_GenerateCsr;
static_assert(sizeof(RudTgtRsp_GenerateCsr) == 4);

// UPDATE_CERTIFICATE (2223): certificateLen characters of PEM follow.
typedef struct _RudTgtReq_UpdateCertificate {
    UINT32 bReconfigInProgress;
    UINT16 rudTgtConnectionGenNum;
    UINT32 certificateLen;
} MOS_PACKED RudTgtReq_UpdateCertificate;
static_assert(sizeof(RudTgtReq_UpdateCertificate) == 10);
static_assert(offsetof(RudTgtReq_UpdateCertificate, certificateLen) == 6);

// General type 2: the zipped trace levels.
#define CONT_CMD__TRACE_MAP_SIZE 20u
typedef struct _RudTgtReq_ConfigureTraceFreqs {
    UINT8 pFreqsMap[CONT_CMD__TRACE_MAP_SIZE];
    UINT32 mapSize;
} MOS_PACKED RudTgtReq_ConfigureTraceFreqs;
static_assert(sizeof(RudTgtReq_ConfigureTraceFreqs) == 24);
static_assert(offsetof(RudTgtReq_ConfigureTraceFreqs, mapSize) == 20);

// The header of a diagnostic-counter query (general types 3 and 6), as the
// request carries it and the reply returns it.
#define CONT_CMD__DIAG_QUERY_HDR_SIZE 24u
#define CONT_CMD__DIAG_ENTRY_SIZE 48u
#define CONT_CMD__DIAG_EXT_ENTRY_SIZE 64u

// ---- The dispatcher --------------------------------------------------------------
// Runs one command on the calling uthread: pMsg holds msgLen bytes (target
// id and record) and stays the caller's. Fills pRsp (zeroed first): its
// context is the answer, its buffers the body.
void contCmd_Execute(Cont *pCont, UINT32 msgType, const UINT8 *pMsg, UINT32 msgLen, ContCmdRsp *pRsp);
// The same for a command that arrived on connection hCon, whose other end
// is a process of ownerType, from software of senderVersion. The sender
// rule, for the commands of the table other than GET_VER, ADD_RUD and
// GET_TGT_PROP: the installation agent's and the storage management
// service's connections pass to their rows' rules; any other connection
// may act only as the registered manager: it must be the connection that
// registered (hRudCon), else the command is refused with
// MOS_RC__WRONG_RECONF_MODE.
void contCmd_ExecuteFrom(Cont *pCont, UINT32 msgType, const UINT8 *pMsg, UINT32 msgLen, HNetCon hCon,
                         NetOwnerType ownerType, MosNumericVersion senderVersion, ContCmdRsp *pRsp);
// Frees the body buffers still held.
void contCmdRsp_Free(ContCmdRsp *pRsp);
// Adds a heap buffer (mos_MemMalloc) to the body; the reply owns it.
void contCmdRsp_AddBuf(ContCmdRsp *pRsp, UINT8 *pBuf, UINT32 len);

// Takes rwLock for reading or writing; any other state is a broken invariant.
LockState contCmd_LockByType(Cont *pCont, LockState lockState);
void contCmd_Unlock(Cont *pCont, LockState lockState);
// The reconfiguration and generation gate. *pLockState is the state taken,
// also when the answer is a refusal taken under the lock.
Mos_RC contCmd_DoubleCheckLock(Cont *pCont, BOOL bReconfigInProgress, BOOL bCheckReconfig,
                               UINT16 rudTgtConnectionGenNum, BOOL bCheckGen, LockState lockState,
                               LockState *pLockState);
// The lock a row takes for a record (the row's flag must be readable).
LockState contCmd_RowLockState(const ContCmdRow *pRow, const ContCmdRec *pRec);

// ---- Handlers built here -------------------------------------------------------------
Mos_RC contCmd_GetTgtVersion(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GetTgtProp(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// ADD_RUD from arrival to reply: takes the command lock for writing itself,
// after the version gate. Every result that reached the registration step
// carries the 16-byte reply body, refusals included.
Mos_RC contCmd_AddRud(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// The read cache's switches (2203 to 2206), each answering the cache's
// result; the size in MB is taken to LB in 64 bits.
Mos_RC contCmd_UpdateCacheFreeze(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_UpdateCacheEnable(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_PurgeCache(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_UpdateCacheSize(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// CLEAN_UP, with the command lock held for writing: the server forgets its
// manager, its extent locks and its repository file.
Mos_RC contCmd_CleanUp(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// UPDATE_DRL_INFO: the memory-mode flag at +2 to every device; answered 65.
Mos_RC contCmd_UpdateDrlInfo(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// SET_REBUILD_REBALANCE_DEST_LIMITS: contDevMngr_SetRebuildRebalanceDestLimits.
Mos_RC contCmd_SetRebuildRebalanceDestLimits(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// Volume-tree queries: deletion generation (2038), one tree's size (2042),
// every tree's size (2051).
Mos_RC contCmd_QueryVtreeDelGen(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_QueryVtreeSize(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_QueryAllVtreesSize(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
// Security commands: CONFIG_SECURITY (2221: mode 0 disables, 1 enables,
// else MOS_RC__INVALID), GENERATE_CSR (2222: the request file's bytes behind
// their u32 length) and UPDATE_CERTIFICATE (2223).
Mos_RC contCmd_ConfigSecurity(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_GenerateCsr(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
Mos_RC contCmd_UpdateCertificate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *pRsp);
