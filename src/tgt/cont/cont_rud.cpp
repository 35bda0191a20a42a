/*
 * Keeps the pair of manager id and server id that this server belongs to, in memory and in a
 * one-block repository file, and decides which registrations may take it. A request goes through
 * contRud_AddRudArrive without the command lock, then under it through contRud_AddRudLocked,
 * contRud_Register and contRud_RegisterIntrn, where contRud_ValidateRud gives the verdict and
 * contRud_AddRud stores the pair. The keep-alive lease decides whether a different pair may force
 * its way in. contRud_Unregister undoes this: objects first, then the identity, then the
 * registration gate. The comb size is process-wide state that the first accepted registration
 * fixes.
 */
#include "cont/cont_rud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "probo/tgt_probo.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_file.h"
#include "usr/mos_io.h"
#include "usr/mos_trace.h"

// Both values come from one constant and contRud_UpdateInfoOnAddRud changes them together, so a
// comb stays teethInComb_g times 2048 LB: 16777216 / 2048 = 8192 teeth at the start.
UINT32 combSizeInLbs_g = CONT_RUD__START_COMB_SIZE_IN_LBS;
UINT32 teethInComb_g = CONT_RUD__START_COMB_SIZE_IN_LBS / CONT_RUD__LBS_IN_TOOTH;

// The oldest manager version whose rejection is reported as "too old"
// rather than as a plain error: anything from major version 2 on.
#define CONT_RUD__TOO_OLD_VERSION_FLOOR 0x1FFFFFFu
// Sixteen digits of 4 bits fill a UINT64; one more shift would push the top digit out unnoticed.
#define CONT_RUD__MAX_HEX_DIGITS 16

void contRud_Init(ContRud *pRud, struct _Cont *pCont)
{
    // Must come first, since it would wipe what the calls below set up. It also clears the
    // clean-up hook and the send operations, so these have to be installed after contRud_Init.
    memset(static_cast<void *>(pRud), 0, sizeof(*pRud));
    kalive_Init(&pRud->kalive, pCont);
    cmonitor_Init(&pRud->conMonitor);
    pRud->bFirstConfig = TRUE;
    pRud->bSecurityEnabled = FALSE;
    // These globals lie outside the zeroed struct and need their own reset. With bCombSizeFixed
    // cleared by the memset, the next accepted registration may choose the size again.
    combSizeInLbs_g = CONT_RUD__START_COMB_SIZE_IN_LBS;
    teethInComb_g = CONT_RUD__START_COMB_SIZE_IN_LBS / CONT_RUD__LBS_IN_TOOTH;
    // Registered last, so that a debug query finds a link that is already initialised.
    TGT_PROBO__REG_OBJ(rudObjType, &pRud->proboObj);
}

void contRud_Destroy(ContRud *pRud)
{
    // Taken out first, so the debug object is withdrawn before the parts of the link it belongs to
    // are torn down.
    TGT_PROBO__UNREG_OBJ(rudObjType, &pRud->proboObj);
    cmonitor_Destroy(&pRud->conMonitor);
    kalive_Destroy(&pRud->kalive);
}

void contRud_SetCleanUp(ContRud *pRud, PContRud_CleanUpCK pCleanUpCK)
{
    pRud->pCleanUpCK = pCleanUpCK;
}

void contRud_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContRud *pRud = MOS_START_OF_STRUCT(pObj, ContRud, proboObj);
    _RudQuery *pQuery = static_cast<_RudQuery *>(pData);
    // Clears the reserved field as well, which none of the assignments below fills.
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    pQuery->tgtId = pRud->tgtId;
    pQuery->rudId = pRud->rudId;
    pQuery->stage = pRud->stage;
}

void cont_DumpAllProbo(MosObj *pObj, UINT32 backdoorOp, UINT32, ProboConfStr *)
{
    if (backdoorOp != CONT_RUD__DUMP_ALL_CMD) {
        return;
    }
    // The link is the root object's: its comb manager is beside it.
    Cont *pCont = MOS_START_OF_STRUCT(MOS_START_OF_STRUCT(pObj, ContRud, proboObj), Cont, rud);
    // Mode "w" truncates, so each dump replaces the previous one.
    FILE *pFile = fopen(CONT_RUD__DUMP_FILE_NAME, "w");
    if (pFile == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Cannot open %s: errno %d", CONT_RUD__DUMP_FILE_NAME, errno);
        return;
    }
    contCombMngr_PrintAllCombs(&pCont->combMngr, pFile);
    fclose(pFile);
}

void contRud_SetSendOps(ContRud *pRud, const ContRudSendOps *pOps)
{
    pRud->sendOps = *pOps;
}

Mos_RC contRud_SendNotif(struct _Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                         UINT32 bodyLen)
{
    const PContRud_SendCK pSend = pCont->rud.sendOps.pSendNotif;
    return pSend == nullptr ? MOS_RC__NOT_CONN : pSend(pCont, msgType, rudRecvGroup, pBody, bodyLen);
}

Mos_RC contRud_SendRequest(struct _Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                           UINT32 bodyLen)
{
    const PContRud_SendCK pSend = pCont->rud.sendOps.pSendRequest;
    return pSend == nullptr ? MOS_RC__TIMEOUT : pSend(pCont, msgType, rudRecvGroup, pBody, bodyLen);
}

BOOL contRud_IsBlocked(ContRud *pRud)
{
    return kalive_IsBlocked(&pRud->kalive);
}

// ---- Repository file ----------------------------------------------------

const CHAR_A *contRud_RepName(void)
{
    // The default is a relative name and therefore resolves against the working directory of the
    // process.
    return tgtInitParam_G.repName[0] != '\0' ? tgtInitParam_G.repName : CONT_RUD__REP_DEFAULT_NAME;
}

// Lower-case or upper-case hexadecimal digits up to a delimiter: the number
// and the position after it, or NULL when there is none or it overflows.
static const CHAR_A *contRud_ParseHex(const CHAR_A *p, const CHAR_A *pEnd, UINT64 *pValue)
{
    UINT64 value = 0;
    UINT32 digits = 0;
    // Each digit shifts the value by 4 bits: "1f" gives 1, then 1 * 16 + 15 = 31. The loop ends at
    // the first other character, which the caller has to judge.
    for (; p < pEnd; p++, digits++) {
        const CHAR_A c = *p;
        UINT32 nibble;
        if (c >= '0' && c <= '9') {
            nibble = (UINT32)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            nibble = (UINT32)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            nibble = (UINT32)(c - 'A' + 10);
        } else {
            break;
        }
        // Tested before the shift, so a 17th digit is refused. Leading zeros count as digits too.
        if (digits == CONT_RUD__MAX_HEX_DIGITS) {
            return nullptr;
        }
        value = value << 4 | nibble;
    }
    if (digits == 0) {
        return nullptr;
    }
    *pValue = value;
    return p;
}

// Matches the literal pName at p and then the number behind it, returning the position after the
// number so that calls can be chained. p must not be NULL; contRud_ParseRep tests for that between
// its two calls.
static const CHAR_A *contRud_ParseField(const CHAR_A *p, const CHAR_A *pEnd, const CHAR_A *pName, UINT64 *pValue)
{
    const size_t nameLen = strlen(pName);
    // The length test comes first to keep memcmp inside the text.
    if ((size_t)(pEnd - p) < nameLen || memcmp(p, pName, nameLen) != 0) {
        return nullptr;
    }
    return contRud_ParseHex(p + nameLen, pEnd, pValue);
}

// Accepts exactly the form the writer prints: "rudId=1f,tgtId=2a" gives rudId 31 and tgtId 42. The
// outputs are assigned after the whole text has matched, so a failure leaves the caller's values
// as they were.
Mos_RC contRud_ParseRep(const CHAR_A *pBlock, UINT32 len, TgtId *pTgtId, RudId *pRudId)
{
    MOS_ASSERT(len <= CONT_RUD__REP_BLOCK_SIZE);
    const CHAR_A *pNul = static_cast<const CHAR_A *>(memchr(pBlock, '\0', len));
    // The writer's text is far shorter than a block, so a full block without a NUL is not its
    // work. A shorter file may lack the NUL, because its size ends the text.
    if (pNul == nullptr && len == CONT_RUD__REP_BLOCK_SIZE) {
        return MOS_RC__NO_RESULTS_RETURNED;
    }
    const CHAR_A *pEnd = pNul != nullptr ? pNul : pBlock + len;
    UINT64 rudId = 0;
    UINT64 tgtId = 0;
    const CHAR_A *p = contRud_ParseField(pBlock, pEnd, "rudId=", &rudId);
    p = p != nullptr ? contRud_ParseField(p, pEnd, ",tgtId=", &tgtId) : nullptr;
    // The number must reach the end of the text: a trailing newline or other character, as a text
    // editor may add, makes the file count as holding no pair.
    if (p == nullptr || p != pEnd) {
        return MOS_RC__NO_RESULTS_RETURNED;
    }
    *pTgtId = tgtId;
    *pRudId = rudId;
    return MOS_RC__SUCCESS;
}

static PContRud_FsyncSeam contRud_fsyncSeam_g = nullptr;
static void *contRud_fsyncSeamCtx_g = nullptr;

// Function and context are two separate plain stores, so set them while no repository write is
// running.
void contRud_SetFsyncSeam(PContRud_FsyncSeam pSeam, void *pCtx)
{
    contRud_fsyncSeam_g = pSeam;
    contRud_fsyncSeamCtx_g = pCtx;
}

static int contRud_Fsync(int fd)
{
    return contRud_fsyncSeam_g != nullptr ? contRud_fsyncSeam_g(contRud_fsyncSeamCtx_g, fd) : fsync(fd);
}

// The identity decides who may take the server over: nobody else on the
// node reads it. A file left wider by an older release or by hand is
// narrowed; FALSE when that is refused.
static BOOL contRud_NarrowMode(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return FALSE;
    }
    // Tests the group and other bits alone: 0640 leaves 040 and is narrowed, while 0600 or 0400
    // passes unchanged.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return TRUE;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Repository file %s had mode %o, set to 0600", contRud_RepName(),
              (UINT32)(st.st_mode & 0777));
    return fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

// A new file is durable only once the directory entry naming it is.
static BOOL contRud_SyncRepDir(void)
{
    // Sized for both possible names together, so the copy is not cut whichever one contRud_RepName
    // returns.
    CHAR_A dir[sizeof(tgtInitParam_G.repName) + sizeof(CONT_RUD__REP_DEFAULT_NAME)];
    snprintf(dir, sizeof(dir), "%s", contRud_RepName());
    CHAR_A *pSlash = strrchr(dir, '/');
    if (pSlash == nullptr) {
        snprintf(dir, sizeof(dir), ".");
    } else {
        // For "/a/rep" the cut leaves "/a". For "/rep" the slash is itself the directory and must
        // stay, or the path would become empty.
        pSlash[pSlash == dir ? 1 : 0] = '\0';
    }
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return FALSE;
    }
    const int rc = contRud_Fsync(fd);
    close(fd);
    return rc == 0;
}

Mos_RC contRud_ReadValuesFromRepository(struct _Cont *, TgtId *pTgtId, RudId *pRudId)
{
    MosIO io;
    Mos_RC rc = mosIO_open(&io, contRud_RepName(), FALSE, TRUE);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    (void)contRud_NarrowMode(io.fd);
    StmpScratch block(1);
    CHAR_A *pBlock = static_cast<CHAR_A *>(block.get());
    // A partial read is allowed: a file shorter than a block ends the text
    // at its size.
    const ssize_t got = pread(io.fd, pBlock, CONT_RUD__REP_BLOCK_SIZE, 0);
    (void)mosIO_close(&io);
    // A negative count is caught before the cast to UINT32. An empty file gives a length of 0,
    // which the parser refuses with the same code.
    return got < 0 ? MOS_RC__NO_RESULTS_RETURNED : contRud_ParseRep(pBlock, (UINT32)got, pTgtId, pRudId);
}

// One attempt: open (created when missing), write the block at 0, sync the
// file, close, sync its directory.
static BOOL contRud_WriteRepOnce(const CHAR_A *pBlock)
{
    MosIO io;
    if (mosIO_open(&io, contRud_RepName(), TRUE, TRUE) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    // The order matters: the mode is narrowed before the identity is written, a refusal there
    // leaves the content untouched, and the sync follows a complete write.
    const BOOL bWritten = contRud_NarrowMode(io.fd) &&
                          mosIO_write(&io, pBlock, CONT_RUD__REP_BLOCK_SIZE, 0) == MOS_RC__SUCCESS &&
                          contRud_Fsync(io.fd) == 0;
    // Closed on success and failure alike, so that repeated attempts do not leak descriptors. A
    // failing close makes the attempt fail.
    const int closeRc = mosIO_close(&io);
    return bWritten && closeRc == 0 && contRud_SyncRepDir();
}

BOOL contRud_WriteRep(struct _Cont *, RudId rudId, TgtId tgtId)
{
    StmpScratch block(1, TRUE);
    CHAR_A *pBlock = static_cast<CHAR_A *>(block.get());
    // The longest text is 6 + 16 + 7 + 16 = 45 characters, so it fits the block together with the
    // NUL that contRud_ParseRep looks for.
    snprintf(pBlock, CONT_RUD__REP_BLOCK_SIZE, CONT_RUD__REP_FORMAT, rudId, tgtId);
    BOOL bWritten = FALSE;
    for (UINT32 attempt = 0; attempt < CONT_RUD__REP_WRITE_ATTEMPTS && !bWritten; attempt++) {
        bWritten = contRud_WriteRepOnce(pBlock);
        if (!bWritten) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Write of repository file %s failed, attempt %u",
                      contRud_RepName(), attempt + 1);
            // The caller may be running outside a uthread, where there is nothing to yield. Inside
            // one, other uthreads get a chance to run between attempts.
            if (mosUmt_GetUThreadHdlNoAssert() != nullptr) {
                mosUmt_YieldIfShould();
            }
        }
    }
    return bWritten;
}

Mos_RC contRud_RemRud(ContRud *pRud)
{
    int err = 0;
    BOOL bRemoved = FALSE;
    for (UINT32 attempt = 0; attempt < CONT_RUD__REP_REMOVE_ATTEMPTS && !bRemoved; attempt++) {
        bRemoved = unlink(contRud_RepName()) == 0;
        // errno is saved at once, before a later call can overwrite it.
        err = bRemoved ? 0 : errno;
    }
    // Cleared even when the file remains. In that case contRud_ValidateRud finds the old pair in
    // the file at the next registration, since memory then holds none.
    pRud->tgtId = 0;
    pRud->rudId = 0;
    if (!bRemoved) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Remove local file failed, error %u (%s)", (UINT32)err,
                  strerror(err));
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// ---- Registration -------------------------------------------------------

Mos_RC contRud_CheckVersion(MosNumericVersion senderVersion)
{
    if (MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION(senderVersion) ||
        MOS_VERSION__IS_HIGHER_THAN_CURRENT_VERSION(senderVersion)) {
        return MOS_RC__SUCCESS;
    }
    // 0x2000000 is above the floor and is reported as too old; 0x1FFFFFF and below give the plain
    // error.
    return senderVersion > CONT_RUD__TOO_OLD_VERSION_FLOOR ? MOS_RC__RUD_TOO_OLD : MOS_RC__ERROR;
}

Mos_RC contRud_CheckAddRudRecord(ContRud *pRud, const RudTgtReq_AddRUD *pReq)
{
    const UINT32 combSize = pReq->combSizeInLbs;
    if (pReq->tgtId == 0 || pReq->rudId == 0 || pReq->rudTgtConnectionGenNum == 0) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddRud refused: tgtId=%lx rudId=%lx generation=%u",
                  (UINT64)pReq->tgtId, (UINT64)pReq->rudId, (UINT32)pReq->rudTgtConnectionGenNum);
        return MOS_RC__INVALID;
    }
    // Zero needs its own test because 0 % 2048 is 0. A first registration may name 4096, but not
    // 3000, which leaves a remainder of 952. Once a size is fixed, no other passes.
    if (combSize == 0 || combSize % CONT_RUD__LBS_IN_TOOTH != 0 || combSize > CONT_RUD__MAX_COMB_SIZE_IN_LBS ||
        (pRud->bCombSizeFixed && combSize != combSizeInLbs_g)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddRud refused: comb size %u LB, in force %u LB", combSize,
                  combSizeInLbs_g);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

BOOL contRud_IsStaleGeneration(const struct _Cont *pCont, const RudTgtReq_AddRUD *pReq)
{
    const UINT16 own = pCont->rudTgtConnectionGenNum;
    // The 16-bit difference read as signed survives the wrap: own 5 and received 3 give 2, stale;
    // own 2 and received 65535 give 3, stale; own 65535 and received 2 give -3, newer. Equal
    // generations give 0 and pass, which lets a request be repeated.
    const INT16 ownMinusReceived = (INT16)(UINT16)(own - pReq->rudTgtConnectionGenNum);
    // An own generation of 0 means none has been accepted yet, so nothing can be older than it.
    return own != 0 && ownMinusReceived > 0 && pCont->rud.tgtId != 0 && pReq->tgtId == pCont->rud.tgtId;
}

// Known pair from memory or, when memory holds none, from the file.
Mos_RC contRud_ValidateRud(struct _Cont *pCont, ContRud *pRud, TgtId tgtId, RudId rudId, TgtId *pKnownTgtId,
                           RudId *pKnownRudId)
{
    *pKnownTgtId = pRud->tgtId;
    *pKnownRudId = pRud->rudId;
    if (tgtId == pRud->tgtId && rudId == pRud->rudId) {
        return MOS_RC__ALREADY_EXISTS;
    }
    // The file is consulted while memory holds no pair, as after a restart. Otherwise memory
    // decides.
    if (tgtId != pRud->tgtId && pRud->tgtId == 0 && pRud->rudId == 0) {
        TgtId fileTgtId = 0;
        RudId fileRudId = 0;
        // A missing, unreadable or malformed file counts as no known identity, not as an error of
        // the registration.
        if (contRud_ReadValuesFromRepository(pCont, &fileTgtId, &fileRudId) != MOS_RC__SUCCESS) {
            fileTgtId = 0;
            fileRudId = 0;
        }
        *pKnownTgtId = fileTgtId;
        *pKnownRudId = fileRudId;
        // SUCCESS rather than ALREADY_EXISTS, because contRud_AddRud still has to load the pair
        // into memory and start the keep-alive. It skips the file write, as requested and known
        // pair are equal.
        if (fileTgtId == tgtId && fileRudId == rudId) {
            return MOS_RC__SUCCESS;
        }
    }
    // No owner is known. Whether the pair may be taken now depends on bNew, which contRud_AddRud
    // checks.
    if (*pKnownTgtId == 0 && *pKnownRudId == 0) {
        return MOS_RC__SUCCESS;
    }
    // The lease separates the ALREADY codes, which bForceClean can override in
    // contRud_RegisterIntrn, from the ACTIVE codes, which it cannot.
    const BOOL bLapsed = kalive_IsBlocked(&pRud->kalive);
    // The same manager under another server id ends here too, since an equal pair has returned
    // above.
    if (*pKnownRudId == rudId) {
        return bLapsed ? MOS_RC__TGT_ALREADY_ATTACH_TO_THIS_RUD : MOS_RC__TGT_ACTIVE_ATTACH_TO_THIS_RUD;
    }
    return bLapsed ? MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD : MOS_RC__TGT_ACTIVE_ATTACH_TO_OTHER_RUD;
}

Mos_RC contRud_AddRud(ContRud *pRud, struct _Cont *pCont, TgtId tgtId, RudId rudId, UINT32 keepaliveTimeoutMs,
                      BOOL bNew, TgtId knownTgtId, RudId knownRudId)
{
    if (tgtId != pRud->tgtId || rudId != pRud->rudId) {
        if (knownTgtId == 0 && knownRudId == 0 && !bNew) {
            return MOS_RC__NOT_FOUND;
        }
        // Memory never holds a pair the file does not: a restart would
        // otherwise hand the server to the previous owner.
        if ((tgtId != knownTgtId || rudId != knownRudId) && !contRud_WriteRep(pCont, rudId, tgtId)) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Repository file %s not written, registration refused",
                      contRud_RepName());
            return MOS_RC__ERROR;
        }
    }
    // Set after the file write has succeeded, so a refused registration leaves the previous
    // identity in force.
    pRud->tgtId = tgtId;
    pRud->rudId = rudId;
    // contRud_Unregister and contRud_RemRud do not set this flag again themselves, so a
    // registration after a clean-up updates the running keep-alive and monitor instead of starting
    // them twice.
    if (pRud->bFirstConfig) {
        kalive_Start(&pRud->kalive, tgtId, keepaliveTimeoutMs);
        cmonitor_Start(&pRud->conMonitor, pCont, tgtId);
        pRud->bFirstConfig = FALSE;
    } else {
        kalive_Update(&pRud->kalive, tgtId, keepaliveTimeoutMs);
        cmonitor_Update(&pRud->conMonitor, tgtId);
    }
    return MOS_RC__SUCCESS;
}

// The clean-up's internal reconfiguration. Until the reconfiguration
// installs it the objects it would remove cannot exist yet, but a clean-up
// answered SUCCESS without it must not pass unseen.
static Mos_RC contRud_CleanUpObjects(struct _Cont *pCont)
{
    const PContRud_CleanUpCK pCleanUp = pCont->rud.pCleanUpCK;
    if (pCleanUp == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Clean-up hook missing: no object removed");
        return MOS_RC__SUCCESS;
    }
    return pCleanUp(pCont);
}

Mos_RC contRud_RegisterIntrn(struct _Cont *pCont, TgtId tgtId, RudId rudId, UINT32 keepaliveTimeoutMs,
                             BOOL bForceClean, BOOL bNew)
{
    ContRud *pRud = &pCont->rud;
    TgtId knownTgtId = 0;
    RudId knownRudId = 0;
    const Mos_RC rc = contRud_ValidateRud(pCont, pRud, tgtId, rudId, &knownTgtId, &knownRudId);
    switch (rc) {
    case MOS_RC__SUCCESS:
        return contRud_AddRud(pRud, pCont, tgtId, rudId, keepaliveTimeoutMs, bNew, knownTgtId, knownRudId);
    case MOS_RC__TGT_ALREADY_ATTACH_TO_THIS_RUD:
    case MOS_RC__TGT_ALREADY_ATTACH_TO_OTHER_RUD:
        if (!bForceClean) {
            return rc;
        }
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Call cleanup, rc is %s", MOS_RC__GET_STR(rc));
        {
            const Mos_RC cleanRc = contRud_CleanUpObjects(pCont);
            // A failed clean-up ends the takeover with the old pair still in memory and in the
            // file.
            if (cleanRc != MOS_RC__SUCCESS) {
                return cleanRc;
            }
        }
        // The known pair is still the old, non-zero one, so this passes the NOT_FOUND test even
        // without bNew, and the new pair overwrites the file.
        return contRud_AddRud(pRud, pCont, tgtId, rudId, keepaliveTimeoutMs, bNew, knownTgtId, knownRudId);
    // ALREADY_EXISTS and the two ACTIVE codes: nothing is changed here, even with bForceClean set.
    default:
        return rc;
    }
}

Mos_RC contRud_Register(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, RudTgtRsp_AddRUD *pRsp, BOOL *pbBody)
{
    *pbBody = FALSE;
    Mos_RC rc = contRud_CheckAddRudRecord(&pCont->rud, pReq);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Checked before the gate opens, so a late request from an earlier connection causes no
    // start-up work and no change of identity.
    if (contRud_IsStaleGeneration(pCont, pReq)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddRud with old generation %u, own %u",
                  (UINT32)pReq->rudTgtConnectionGenNum, (UINT32)pCont->rudTgtConnectionGenNum);
        return MOS_RC__ERROR;
    }
    // The registration gate opens before validation: a registration that is
    // refused next leaves it open.
    if (!pCont->bRecvAddRud) {
        // Runs once for each opening of the gate. contRud_Unregister closes it, so the first
        // registration after a clean-up comes through here again.
        cont_InitEnd(pCont);
        pCont->bRecvAddRud = TRUE;
    }
    rc = contRud_RegisterIntrn(pCont, pReq->tgtId, pReq->rudId, pReq->keepaliveTimeoutMs, pReq->bForceClean != 0,
                               pReq->bNew != 0);
    // A refused request must not advance the generation, or the rightful manager's next request
    // could look stale. ALREADY_EXISTS does advance it, which covers a manager that reconnects.
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__ALREADY_EXISTS) {
        pCont->rudTgtConnectionGenNum = pReq->rudTgtConnectionGenNum;
    }
    // Filled for refusals by validation as well, so the manager learns the server's state along
    // with the error code.
    pRsp->bReconfigDoneReceived = pCont->bReconfigDoneReceived;
    pRsp->bIsVmware = pCont->bIsVmware;
    pRsp->cacheSizeLimitInMb = pCont->cacheSizeLimitInMb;
    pRsp->bTgtAfterRestart = !pCont->bRecvReconStartAtleastOnce;
    *pbBody = TRUE;
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "%s %lx - %s rc = %s", "TgtId", (UINT64)pReq->tgtId, "Done",
              MOS_RC__GET_STR(rc));
    return rc;
}

void contRud_UpdateInfoOnAddRud(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, Mos_RC rc)
{
    if (rc != MOS_RC__SUCCESS && rc != MOS_RC__ALREADY_EXISTS) {
        return;
    }
    ContRud *pRud = &pCont->rud;
    // Needed for ALREADY_EXISTS, where contRud_AddRud did not run and the lease would keep its old
    // timeout. After SUCCESS it repeats the same values.
    kalive_Update(&pRud->kalive, pReq->tgtId, pReq->keepaliveTimeoutMs);
    tgtPerfInitParam_G.keepaliveTimeMs = pReq->keepaliveTimeoutMs;
    if (!pRud->bCombSizeFixed) {
        combSizeInLbs_g = pReq->combSizeInLbs;
        teethInComb_g = pReq->combSizeInLbs / CONT_RUD__LBS_IN_TOOTH;
        pRud->bCombSizeFixed = TRUE;
    }
    // Widened to 64 bits before multiplying: 2097152 MB times 2048 is 2^32 and would wrap to 0,
    // which means unlimited. A limit of 100 MB becomes 204800 LB.
    contRud_UpdateLimits(pRud, (UINT64)pReq->rebuildLimitInMBs * CONT_RUD__LBS_PER_MB,
                         (UINT64)pReq->rebalanceLimitInMBs * CONT_RUD__LBS_PER_MB,
                         (UINT64)pReq->ioLimitInMBs * CONT_RUD__LBS_PER_MB, RAID_SYNC__SLOT_MUL);
}

void contRud_UpdateLimits(ContRud *pRud, UINT64 rebuildLbsPerSec, UINT64 rebalanceLbsPerSec, UINT64 ioLbsPerSec,
                          UINT32 slotMul)
{
    // Limits that arrive before the pool is initialised are not stored here; a later accepted
    // registration passes its own again.
    if (pRud->syncPool.bInit) {
        raidSyncPool_UpdateLimits(&pRud->syncPool, rebuildLbsPerSec, rebalanceLbsPerSec, ioLbsPerSec, slotMul);
    }
}

Mos_RC contRud_Unregister(struct _Cont *pCont)
{
    if (!pCont->bRecvAddRud) {
        return MOS_RC__RUD_DOES_NOT_EXIST;
    }
    // Comes first because it can fail: identity and gate are then still intact, and the manager
    // can repeat the command.
    const Mos_RC rc = contRud_CleanUpObjects(pCont);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    cont_CleanUpEnd(pCont);
    (void)contRud_RemRud(&pCont->rud);
    // The gate closes even when the file could not be removed; a pair left there is weighed again
    // at the next registration.
    pCont->bRecvAddRud = FALSE;
    return MOS_RC__SUCCESS;
}

Mos_RC contRud_AddRudArrive(struct _Cont *pCont, MosNumericVersion senderVersion, const void *pRecord,
                            UINT32 recordLen, RudTgtReq_AddRUD *pReq)
{
    // Whatever the length rule of the dispatcher (which refuses any other
    // length when lengths are checked), nothing is read past the record.
    if (recordLen < sizeof(RudTgtReq_AddRUD)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Checked before the record is copied or its fields are used, so a refused version leaves
    // *pReq untouched.
    const Mos_RC rc = contRud_CheckVersion(senderVersion);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddRud from version %x refused, own version %x", senderVersion,
                  mosNumericVersion_G);
        return rc;
    }
    memcpy(pReq, pRecord, sizeof(*pReq));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
              "Processing AddRudCmd: tgtId=%lx, rudId=%lx, bCacheEnabled=%s, bCahceFrozen=%s, cacheSize=%dMB",
              (UINT64)pReq->tgtId, (UINT64)pReq->rudId, pReq->bCacheEnabled ? "TRUE" : "FALSE",
              pReq->bCacheFrozen ? "TRUE" : "FALSE", (int)pReq->cacheSizeInMb);
    // *pReq is already filled at this point, so the caller has to go by the result and not by the
    // record.
    if (cont_IsSchedThredStuck(pCont)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "AddRud failed due to busy sched thread");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC contRud_AddRudLocked(struct _Cont *pCont, const RudTgtReq_AddRUD *pReq, RudTgtRsp_AddRUD *pRsp,
                            BOOL *pbBody)
{
    *pbBody = FALSE;
    // The limit applies to a new server alone; a known one that registers again is not measured
    // against it. Refusing here leaves gate, generation and identity unchanged.
    if (pReq->bNew && pReq->cacheSizeInMb > pCont->cacheSizeLimitInMb) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "TGT: %016lx Requested cache size %d exceeds limit %d",
                  (UINT64)pReq->tgtId, (int)pReq->cacheSizeInMb, (int)pCont->cacheSizeLimitInMb);
        return MOS_RC__TGT_CACHE_EXCEEDS_LIMIT;
    }
    const Mos_RC rc = contRud_Register(pCont, pReq, pRsp, pbBody);
    // Called for refusals too, since it ignores any result other than SUCCESS and ALREADY_EXISTS.
    contRud_UpdateInfoOnAddRud(pCont, pReq, rc);
    return rc;
}
