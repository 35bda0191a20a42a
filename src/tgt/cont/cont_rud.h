// The manager link of the root object: which metadata manager this server
// belongs to and under which server id, kept in memory and in the
// repository file so that, also after a restart, another pair is refused
// until the manager asks for a clean-up; and the registration decision of
// ADD_RUD built on it.
//
// The command layer decodes the ADD_RUD record and calls, with the command
// lock held for writing: contRud_CheckVersion (with the sender's version),
// contRud_Register, and contRud_UpdateInfoOnAddRud with its result; for
// CLEAN_UP, contRud_Unregister. The start-up counts its steps in `stage`.
#pragma once

#include <cstddef>

#include "cmonitor/cmonitor.h"
#include "kalive/kalive.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "mos_version.h"
#include "raid/raid_sync.h"
#include "usr/security/mos_security.h"

struct _Cont;

// The value of ContRud.stage once the start-up has finished.
#define CONT_RUD__STAGE_DONE 100

// Comb size until a registration names one: 8192 teeth of 2048 LB. It is
// also the largest comb: a head's usage map covers 1024 entries of 16384 LB.
#define CONT_RUD__LBS_IN_TOOTH 2048u
#define CONT_RUD__LBS_PER_MB 2048u
#define CONT_RUD__START_COMB_SIZE_IN_LBS 16777216u
#define CONT_RUD__MAX_COMB_SIZE_IN_LBS CONT_RUD__START_COMB_SIZE_IN_LBS

// The repository file: one block at offset 0.
#define CONT_RUD__REP_DEFAULT_NAME "rep_tgt.txt"
#define CONT_RUD__REP_BLOCK_SIZE 512u
#define CONT_RUD__REP_FORMAT "rudId=%lx,tgtId=%lx"
#define CONT_RUD__REP_WRITE_ATTEMPTS 10
#define CONT_RUD__REP_REMOVE_ATTEMPTS 5

// The comb size in LB and the teeth per comb, process-wide; set once for the
// life of the process by the first accepted registration.
extern UINT32 combSizeInLbs_g;
extern UINT32 teethInComb_g;

typedef UINT64 TgtId;
typedef UINT64 RudId;

// ADD_RUD request record (after the 8-byte target id).
typedef struct _RudTgtReq_AddRUD {
    UINT64 rudId;
    UINT64 tgtId;
    UINT32 bForceClean;
    UINT32 bNew;
    UINT32 combSizeInLbs;
    UINT32 rebuildLimitInMBs;
    UINT32 rebalanceLimitInMBs;
    UINT16 rudTgtConnectionGenNum;
    UINT32 ioLimitInMBs;
    UINT32 quiesceGeneration;
    UINT32 bQuiesce;
    UINT32 bCacheEnabled;
    UINT32 bCacheFrozen;
    UINT32 cacheSizeInMb;
    UINT32 numIoBuffs;
    UINT32 keepaliveTimeoutMs;
} MOS_PACKED RudTgtReq_AddRUD;
static_assert(sizeof(RudTgtReq_AddRUD) == 70);
static_assert(offsetof(RudTgtReq_AddRUD, tgtId) == 8);
static_assert(offsetof(RudTgtReq_AddRUD, bForceClean) == 16);
static_assert(offsetof(RudTgtReq_AddRUD, bNew) == 20);
static_assert(offsetof(RudTgtReq_AddRUD, combSizeInLbs) == 24);
static_assert(offsetof(RudTgtReq_AddRUD, rebuildLimitInMBs) == 28);
static_assert(offsetof(RudTgtReq_AddRUD, rebalanceLimitInMBs) == 32);
static_assert(offsetof(RudTgtReq_AddRUD, rudTgtConnectionGenNum) == 36);
static_assert(offsetof(RudTgtReq_AddRUD, ioLimitInMBs) == 38);
static_assert(offsetof(RudTgtReq_AddRUD, quiesceGeneration) == 42);
static_assert(offsetof(RudTgtReq_AddRUD, bQuiesce) == 46);
static_assert(offsetof(RudTgtReq_AddRUD, bCacheEnabled) == 50);
static_assert(offsetof(RudTgtReq_AddRUD, bCacheFrozen) == 54);
static_assert(offsetof(RudTgtReq_AddRUD, cacheSizeInMb) == 58);
static_assert(offsetof(RudTgtReq_AddRUD, numIoBuffs) == 62);
static_assert(offsetof(RudTgtReq_AddRUD, keepaliveTimeoutMs) == 66);

// ADD_RUD reply body, sent with every reply that reached the registration
// step.
typedef struct _RudTgtRsp_AddRUD {
    UINT32 bReconfigDoneReceived;
    UINT32 bIsVmware;
    UINT32 cacheSizeLimitInMb;
    UINT32 bTgtAfterRestart; // no RECONF_START seen since the process started
} MOS_PACKED RudTgtRsp_AddRUD;
static_assert(sizeof(RudTgtRsp_AddRUD) == 16);
static_assert(offsetof(RudTgtRsp_AddRUD, bIsVmware) == 4);
static_assert(offsetof(RudTgtRsp_AddRUD, cacheSizeLimitInMb) == 8);
static_assert(offsetof(RudTgtRsp_AddRUD, bTgtAfterRestart) == 12);

// CLEAN_UP request record; the generation is not checked.
typedef struct _RudTgtReq_Cleanup {
    UINT16 rudTgtConnectionGenNum;
} MOS_PACKED RudTgtReq_Cleanup;
static_assert(sizeof(RudTgtReq_Cleanup) == 2);

// Debug-query record of the manager link; the last 4 bytes stay zero (the
// record is 24 bytes on the debug-query wire).
typedef struct _RudQuery {
    UINT64 tgtId;
    UINT64 rudId;
    UINT32 stage;
    UINT32 reserved;
} MOS_PACKED _RudQuery;
static_assert(sizeof(_RudQuery) == 24);
static_assert(offsetof(_RudQuery, rudId) == 8);
static_assert(offsetof(_RudQuery, stage) == 16);

// The debug command of the manager link's type that writes every comb to
// "dump.txt" in the working directory.
#define CONT_RUD__DUMP_ALL_CMD 1u
#define CONT_RUD__DUMP_FILE_NAME "dump.txt"

// Empties the server through one internal reconfiguration (the command
// layer's clean-up); MOS_RC__SUCCESS or why not.
typedef Mos_RC (*PContRud_CleanUpCK)(struct _Cont *pCont);

// Sends bodyLen bytes of pBody (not owned) to the manager as a message of
// msgType addressed to its receive group rudRecvGroup, on the manager
// connection, blocking the calling uthread until it is queued (a
// notification) or answered (a request, waiting at most one second). A
// notification returns the send's result; a request the manager's return
// code, or MOS_RC__TIMEOUT for any failure of the exchange.
typedef Mos_RC (*PContRud_SendCK)(struct _Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                                  UINT32 bodyLen);
typedef struct _ContRudSendOps {
    PContRud_SendCK pSendNotif;
    PContRud_SendCK pSendRequest;
} ContRudSendOps;

typedef struct _ContRud {
    TgtId tgtId;        // own server id from the last accepted registration; 0 = none
    RudId rudId;        // the registered manager; 0 = none
    Kalive kalive;
    ConMonitor conMonitor;
    BOOL bFirstConfig;  // until the first accepted registration has started the keep-alive
    UINT32 stage;       // start-up steps done; CONT_RUD__STAGE_DONE at the end
    BOOL bSecurityEnabled;
    RaidSyncPool syncPool; // the copy-job pool: the server's start-up creates it
    BOOL bCombSizeFixed; // a registration has set combSizeInLbs_g for the process's life
    PContRud_CleanUpCK pCleanUpCK; // installed by the command layer; NULL until it exists
    ContRudSendOps sendOps;        // installed by the messaging glue; NULL until it exists
    MosObj proboObj;               // debug query (contRud_Query), from init to destroy
} ContRud;

// Zeroes the link, initialises the keep-alive, sets bFirstConfig and puts
// the comb size back to its start value (a process start).
void contRud_Init(ContRud *pRud, struct _Cont *pCont);
void contRud_Destroy(ContRud *pRud);
// Installs the clean-up that a forced registration and CLEAN_UP run.
void contRud_SetCleanUp(ContRud *pRud, PContRud_CleanUpCK pCleanUpCK);
// The link's debug-query callback (pObj: its proboObj; pData: a _RudQuery).
void contRud_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// The debug-command callback of the link's type (pObj: the root object's
// rud.proboObj): CONT_RUD__DUMP_ALL_CMD writes CONT_RUD__DUMP_FILE_NAME in the
// working directory with every comb the comb manager prints; any other
// command does nothing.
void cont_DumpAllProbo(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);
// Installs how messages reach the manager (copied).
void contRud_SetSendOps(ContRud *pRud, const ContRudSendOps *pOps);
// A notification to the manager: the send's result; MOS_RC__NOT_CONN while
// no way to send is installed.
Mos_RC contRud_SendNotif(struct _Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                         UINT32 bodyLen);
// A request to the manager: its answer, or MOS_RC__TIMEOUT when the
// exchange failed (also while no way to send is installed).
Mos_RC contRud_SendRequest(struct _Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                           UINT32 bodyLen);

// ADD_RUD from arrival to reply, for the command layer. Before the command
// lock: the record's length (MOS_RC__INTERFACE_ERROR for one shorter than
// the record; the dispatcher's length rule refuses any other length while
// lengths are checked), the version
// gate and the stuck-scheduler refusal (MOS_RC__ERROR); on success the
// record is copied to *pReq. recordLen counts the bytes after the target id.
Mos_RC contRud_AddRudArrive(struct _Cont *pCont, MosNumericVersion senderVersion, const void *pRecord,
                            UINT32 recordLen, RudTgtReq_AddRUD *pReq);
// With the command lock held for writing: the cache-size refusal of a new
// server (MOS_RC__TGT_CACHE_EXCEEDS_LIMIT, no body), then contRud_Register
// and contRud_UpdateInfoOnAddRud. The reply carries the result and, when
// *pbBody, *pRsp.
Mos_RC contRud_AddRudLocked(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, RudTgtRsp_AddRUD *pRsp,
                            BOOL *pbBody);

// The version gate: MOS_RC__SUCCESS for a compatible or higher version;
// else MOS_RC__RUD_TOO_OLD when senderVersion is above 0x1FFFFFF, otherwise
// MOS_RC__ERROR.
Mos_RC contRud_CheckVersion(MosNumericVersion senderVersion);
// Refuses, with MOS_RC__INVALID, a record the manager must never send: a
// server id, manager id or generation of 0, or a comb size that is not a
// non-zero multiple of 2048 LB up to the largest comb, or that differs from
// the one a registration already fixed.
Mos_RC contRud_CheckAddRudRecord(ContRud *pRud, const RudTgtReq_AddRUD *pReq);
// TRUE when the record's generation is older than the server's (16-bit
// wrap-around) for the server's own non-zero id.
BOOL contRud_IsStaleGeneration(const struct _Cont *pCont, const RudTgtReq_AddRUD *pReq);

// The registration step of ADD_RUD (the command lock held for writing):
// the record check, the stale-generation refusal (MOS_RC__ERROR), the
// deferred start-up on the first registration, validation and registration,
// the generation. *pbBody tells whether *pRsp was filled and goes with the
// reply (not for a refused record or a stale generation). Returns the
// command's result.
Mos_RC contRud_Register(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, RudTgtRsp_AddRUD *pRsp, BOOL *pbBody);
// Validation against the known identity and, when it allows, registration:
// MOS_RC__ALREADY_EXISTS, MOS_RC__SUCCESS, or the refusal's code.
Mos_RC contRud_RegisterIntrn(struct _Cont *pCont, TgtId tgtId, RudId rudId, UINT32 keepaliveTimeoutMs,
                             BOOL bForceClean, BOOL bNew);
// The known identity (memory, else the repository file) in *pKnownTgtId and
// *pKnownRudId, and the verdict on the requested pair: ALREADY_EXISTS (7),
// SUCCESS (65), TGT_ACTIVE/ALREADY_ATTACH_TO_THIS_RUD (74/75) or
// TGT_ACTIVE/ALREADY_ATTACH_TO_OTHER_RUD (76/77) by the keep-alive lease.
Mos_RC contRud_ValidateRud(struct _Cont *pCont, ContRud *pRud, TgtId tgtId, RudId rudId, TgtId *pKnownTgtId,
                           RudId *pKnownRudId);
// Takes the requested pair: MOS_RC__NOT_FOUND when the server has no
// identity and bNew is not set; MOS_RC__ERROR when the repository file
// cannot be written (memory keeps its pair); else MOS_RC__SUCCESS with the
// keep-alive started or updated.
Mos_RC contRud_AddRud(ContRud *pRud, struct _Cont *pCont, TgtId tgtId, RudId rudId, UINT32 keepaliveTimeoutMs,
                      BOOL bNew, TgtId knownTgtId, RudId knownRudId);
// After contRud_Register, for rc SUCCESS or ALREADY_EXISTS only: the
// keep-alive's id and lease, the performance keep-alive time and the comb
// size (fixed by the first accepted registration).
void contRud_UpdateInfoOnAddRud(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, Mos_RC rc);
// The copy-job pool's limits in LB per second (0 = unlimited), once the
// pool exists.
void contRud_UpdateLimits(ContRud *pRud, UINT64 rebuildLbsPerSec, UINT64 rebalanceLbsPerSec, UINT64 ioLbsPerSec,
                          UINT32 slotMul);
// CLEAN_UP after its gate (command lock held for writing):
// MOS_RC__RUD_DOES_NOT_EXIST when not registered; otherwise the clean-up,
// and when it succeeds the extent locks destroyed, the repository file
// deleted and the registration gate closed. Returns the clean-up's result.
Mos_RC contRud_Unregister(struct _Cont *pCont);

// Deletes the repository file (up to five attempts) and forgets the
// identity either way: MOS_RC__SUCCESS, or MOS_RC__ERROR when it could not
// be removed (a missing file too).
Mos_RC contRud_RemRud(ContRud *pRud);
// Writes the pair as one 512-byte block with direct I/O (up to ten
// attempts): TRUE once an attempt wrote the block, synced the file and then
// synced the directory that names it, so that the identity survives a power
// loss. An existing file readable by others is brought to mode 0600 first.
BOOL contRud_WriteRep(struct _Cont *pCont, RudId rudId, TgtId tgtId);
// Replaces fsync(2) for the repository file and its directory (NULL: the
// real call), for tests that watch the order of the syncs; pCtx is handed
// back.
typedef int (*PContRud_FsyncSeam)(void *pCtx, int fd);
void contRud_SetFsyncSeam(PContRud_FsyncSeam pSeam, void *pCtx);
// The pair held by the repository file (a file readable by others is
// brought to mode 0600 on the way): MOS_RC__SUCCESS with both ids; the
// open's result when it cannot be opened; MOS_RC__NO_RESULTS_RETURNED when
// the block cannot be read, holds no NUL in its first 512 bytes, or does
// not hold the two numbers.
Mos_RC contRud_ReadValuesFromRepository(struct _Cont *pCont, TgtId *pTgtId, RudId *pRudId);
// Parses the first len bytes of a repository block (the text ends at the
// first NUL, or at len when len is below a block): MOS_RC__SUCCESS or
// MOS_RC__NO_RESULTS_RETURNED.
Mos_RC contRud_ParseRep(const CHAR_A *pBlock, UINT32 len, TgtId *pTgtId, RudId *pRudId);
// The repository file's name: the key tgt_rep__name, its default when empty.
const CHAR_A *contRud_RepName(void);

// The keep-alive lease has lapsed (or was never started).
BOOL contRud_IsBlocked(ContRud *pRud);

// ---- Security set-up -----------------------------------------------------------------
// The key pair and certificate file and the request file, in the
// configuration directory (the working directory when it has none).
#define CONT_RUD__CERT_FILE_NAME "kav_certificate.pem"
#define CONT_RUD__CSR_FILE_NAME "kav.csr"
#define CONT_RUD__SECURITY_PATH_SIZE 256

// The path of fileName in the configuration directory; FALSE (traced) when
// it does not fit CONT_RUD__SECURITY_PATH_SIZE - 1 characters, which is
// refused rather than cut to another file's name.
BOOL contRud_SecurityPath(const CHAR_A *fileName, CHAR_A pPath[CONT_RUD__SECURITY_PATH_SIZE]);
// The pass phrase of the certificate file's key: the key
// tgt_cert_private_key_password, or when it is empty the hexadecimal
// SHA-256 of the server id's 8 bytes cut to 31 characters. FALSE when the
// key is longer than a pass phrase may be.
BOOL contRud_CertPassword(ContRud *pRud, Password pPassword);
// Starts the security layer once per process and, with
// bUseExistingCertificate, node authentication with the certificate file.
// MOS_RC__SUCCESS; MOS_RC__ERROR_LOADING_SECURITY (479) for a library or
// authentication failure reported as MOS_RC__ERROR, a name or pass phrase
// too long; another failure as itself.
Mos_RC contRud_EnableSecurity(ContRud *pRud, BOOL bUseExistingCertificate);
void contRud_DisableSecurity(ContRud *pRud);
// A new key pair, self-signed certificate and request file:
// MOS_RC__SECURITY_IS_DISABLED (484) unless enabled; 479 for a name or pass
// phrase too long or a generation that failed with MOS_RC__ERROR.
Mos_RC contRud_GenerateCsr(ContRud *pRud);
// Installs the manager's certificate in the certificate file when it is a
// PEM certificate of the file's key, then restarts node authentication with
// it: 484 unless enabled; MOS_RC__CERTIFICATE_DOES_NOT_EXIST (536) when the
// file cannot be read; 479 (the file unchanged) for any other certificate,
// a failed write or authentication refusing the file.
Mos_RC contRud_UpdateCertificate(ContRud *pRud, const CHAR_A *certificate, UINT32 certificateLen);
