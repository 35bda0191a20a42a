// The manager's security commands: enabling security and node
// authentication, the certificate request and the installation of the
// certificate the manager signed.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd.h"
#include "cont/cont_rud.h"
#include "sha2/sha2.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_load.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_keypair.h"

// Room for the longest given name contRud_GenerateCsr can print: "KAV-" is 4 characters, a 32-bit
// id has at most 8 hex digits, and the terminator makes 13.
#define CONT_RUD__GIVEN_NAME_SIZE 17

// Joins the configuration directory and fileName, adding a slash only where one is lacking:
// "/etc/x" and "/etc/x/" both give "/etc/x/name", and an empty directory gives the bare name,
// relative to the working directory. On FALSE pPath may hold a cut path, so callers must not use
// it.
BOOL contRud_SecurityPath(const CHAR_A *fileName, CHAR_A pPath[CONT_RUD__SECURITY_PATH_SIZE])
{
    const CHAR_A *pDir = mosLoad_GetCfgDir();
    const size_t dirLen = strlen(pDir);
    const CHAR_A *pSep = dirLen > 0 && pDir[dirLen - 1] != '/' ? "/" : "";
    const int n = snprintf(pPath, CONT_RUD__SECURITY_PATH_SIZE, "%s%s%s", pDir, pSep, fileName);
    // snprintf returns the length it wanted to write without the terminator, so a result equal to
    // the size has already lost a character.
    if (n < 0 || n >= CONT_RUD__SECURITY_PATH_SIZE) {
        MOS_ERROR(MOS_COMP_TGT_GENERAL, "The path of %s in %s is longer than %d characters", fileName, pDir,
                  CONT_RUD__SECURITY_PATH_SIZE - 1);
        return FALSE;
    }
    return TRUE;
}

// Fills pPassword with the configured pass phrase or, when none is configured, with the leading
// characters of the SHA-256 string of the target id. The derived one comes out the same on each
// call, so the key file written by contRud_GenerateCsr can be opened later without storing the
// phrase. A FALSE return leaves the buffer zeroed.
BOOL contRud_CertPassword(ContRud *pRud, Password pPassword)
{
    memset(pPassword, 0, sizeof(Password));
    const CHAR_A *pConfigured = tgtInitParam_G.certKeyPassword;
    if (pConfigured[0] != '\0') {
        // A phrase as long as the buffer is refused too, since it would leave no byte for the
        // terminator. Cutting it instead would silently use another pass phrase than the
        // configured one.
        if (strlen(pConfigured) >= sizeof(Password)) {
            MOS_ERROR(MOS_COMP_TGT_GENERAL, "tgt_cert_private_key_password is longer than %d characters",
                      (int)sizeof(Password) - 1);
            return FALSE;
        }
        memcpy(pPassword, pConfigured, strlen(pConfigured));
        return TRUE;
    }
    CHAR_A digest[SHA256_DIGEST_STRING_LENGTH];
    const UINT64 tgtId = pRud->tgtId;
    SHA256_Data(&tgtId, sizeof(tgtId), digest);
    // One byte less than the buffer is copied; the zero left by the memset above ends the string.
    memcpy(pPassword, digest, sizeof(Password) - 1);
    return TRUE;
}

// Node authentication with the certificate file and its pass phrase.
static Mos_RC contRud_ConfigureAuth(ContRud *pRud, const CHAR_A *certPath)
{
    // The settings are edited in place in the configuration that mosSecurity_GetConf hands out,
    // and mosAuth_UpdateConf then applies them.
    PMosSecurityConf pConf = mosSecurity_GetConf();
    pConf->authConf.bEnable = TRUE;
    snprintf(pConf->authConf.keyPairFile, sizeof(pConf->authConf.keyPairFile), "%s", certPath);
    if (!contRud_CertPassword(pRud, pConf->authConf.password)) {
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    const Mos_RC rc = mosAuth_UpdateConf(&pConf->authConf);
    // The pass phrase is wiped on success and failure alike, so it stays in the shared
    // configuration only for the update. Each later call has to fill it in again.
    memset(pConf->authConf.password, 0, sizeof(pConf->authConf.password));
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Error while updating security configuration: %s",
                  MOS_RC__GET_STR(rc));
        return rc == MOS_RC__ERROR ? MOS_RC__ERROR_LOADING_SECURITY : rc;
    }
    return MOS_RC__SUCCESS;
}

// Initializes the security library if needed and, on request, loads the certificate already on
// disk. The flag is set last, so a failure on the way leaves it as it was. Without an existing
// certificate the manager can go on with contRud_GenerateCsr and contRud_UpdateCertificate, which
// both require the flag.
Mos_RC contRud_EnableSecurity(ContRud *pRud, BOOL bUseExistingCertificate)
{
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Enabling security");
    CHAR_A certPath[CONT_RUD__SECURITY_PATH_SIZE];
    if (!contRud_SecurityPath(CONT_RUD__CERT_FILE_NAME, certPath)) {
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    // Initialization is skipped when security is enabled a second time, for example after
    // contRud_DisableSecurity, which does not undo it.
    if (!mosSecurity_IsInitialized()) {
        mosSecurity_GetConf()->bEnable = TRUE;
        const Mos_RC rc = mosSecurity_Init(nullptr);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Error loading security: %s", MOS_RC__GET_STR(rc));
            return rc == MOS_RC__ERROR ? MOS_RC__ERROR_LOADING_SECURITY : rc;
        }
    }
    if (bUseExistingCertificate) {
        const Mos_RC rc = contRud_ConfigureAuth(pRud, certPath);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    pRud->bSecurityEnabled = TRUE;
    return MOS_RC__SUCCESS;
}

// Clears only the flag that gates the CSR and certificate commands. The security library stays
// initialized and its authentication settings stay in place.
void contRud_DisableSecurity(ContRud *pRud)
{
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Disabling security");
    pRud->bSecurityEnabled = FALSE;
}

// The configuration directory as generation takes it: "." when there is none.
static const CHAR_A *contRud_CfgDirForFiles(void)
{
    const CHAR_A *pDir = mosLoad_GetCfgDir();
    // For an empty directory contRud_SecurityPath yields a bare file name; "." makes generation
    // write to that same working directory.
    return pDir[0] != '\0' ? pDir : ".";
}

// Writes a new key pair file and the matching CSR file into the configuration directory,
// protecting the key with the pass phrase from contRud_CertPassword. contCmd_GenerateCsr reads the
// CSR back from disk afterwards.
Mos_RC contRud_GenerateCsr(ContRud *pRud)
{
    if (!pRud->bSecurityEnabled) {
        MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Can't generate CSR when security is not enabled");
        return MOS_RC__SECURITY_IS_DISABLED;
    }
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Generate the CSR");
    CHAR_A certPath[CONT_RUD__SECURITY_PATH_SIZE];
    CHAR_A csrPath[CONT_RUD__SECURITY_PATH_SIZE];
    Password password;
    // The two paths serve only as a length check here, since generation takes the directory and
    // the file names separately. A path too long to be read back is refused before any key is
    // made.
    if (!contRud_SecurityPath(CONT_RUD__CERT_FILE_NAME, certPath) ||
        !contRud_SecurityPath(CONT_RUD__CSR_FILE_NAME, csrPath) || !contRud_CertPassword(pRud, password)) {
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    CHAR_A givenName[CONT_RUD__GIVEN_NAME_SIZE];
    // Only the low 32 bits of the id enter the name, padded to three hex digits: id 10 gives
    // "KAV-00a" and id 0x12345 gives "KAV-12345".
    snprintf(givenName, sizeof(givenName), "KAV-%03x", (UINT32)pRud->tgtId);
    const Mos_RC rc =
        mosSecurity_GenerateKeyPairFile(contRud_CfgDirForFiles(), CONT_RUD__CERT_FILE_NAME,
                                        reinterpret_cast<const UINT8 *>(password), (UINT32)strlen(password),
                                        givenName, CONT_RUD__CSR_FILE_NAME);
    memset(password, 0, sizeof(password));
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_TGT_GENERAL, "Failed to generate the key pair and the CSR (%s)", MOS_RC__GET_STR(rc));
        return rc == MOS_RC__ERROR ? MOS_RC__ERROR_LOADING_SECURITY : rc;
    }
    return MOS_RC__SUCCESS;
}

// Puts the signed certificate into the key pair file and then reloads authentication from that
// file. It needs the same pass phrase the key was generated with, so the configured phrase must
// not change between the two commands.
Mos_RC contRud_UpdateCertificate(ContRud *pRud, const CHAR_A *certificate, UINT32 certificateLen)
{
    if (!pRud->bSecurityEnabled) {
        MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Can't update the certificate when security is not enabled");
        return MOS_RC__SECURITY_IS_DISABLED;
    }
    CHAR_A certPath[CONT_RUD__SECURITY_PATH_SIZE];
    Password password;
    if (!contRud_SecurityPath(CONT_RUD__CERT_FILE_NAME, certPath) || !contRud_CertPassword(pRud, password)) {
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    MOS_TRACE(MOS_COMP_TGT_GENERAL, MOS_FREQ_LOW, "Build the new certificate file");
    Mos_RC rc = mosSecurity_UpdateKeyPairCert(certPath, password, sizeof(password), certificate, certificateLen);
    memset(password, 0, sizeof(password));
    // Handed on unchanged so that the caller can tell this case from the other installation
    // failures, which all become MOS_RC__ERROR_LOADING_SECURITY.
    if (rc == MOS_RC__CERTIFICATE_DOES_NOT_EXIST) {
        return rc;
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_TGT_GENERAL, "The certificate was not installed (%s)", MOS_RC__GET_STR(rc));
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    return contRud_ConfigureAuth(pRud, certPath);
}

// ---- Command handlers ----------------------------------------------------------------
#define CONT_CMD__SECURITY_MODE_OFFSET ((UINT32)offsetof(RudTgtReq_ConfigSecurity, securityMode))
#define CONT_CMD__SECURITY_USE_EXISTING_OFFSET ((UINT32)offsetof(RudTgtReq_ConfigSecurity, bUseExistingCertificate))
#define CONT_CMD__CERT_LEN_OFFSET ((UINT32)offsetof(RudTgtReq_UpdateCertificate, certificateLen))
// The certificate bytes follow directly after the fixed part of the request.
#define CONT_CMD__CERT_OFFSET ((UINT32)sizeof(RudTgtReq_UpdateCertificate))

// Modes of the configuration command. TGT_SECURITY__LAST only bounds the list: a request with 2
// ends in the default case and is answered MOS_RC__INVALID.
enum TgtSecurity : UINT32 {
    TGT_SECURITY__NONE = 0,
    TGT_SECURITY__RUD_TGT_AUTHENTICATION = 1,
    TGT_SECURITY__LAST = 2,
};

// Reads a 32-bit field if it lies wholly within the record: at offset 8, a length of 12 is enough
// and 11 is not. The sum is formed in 64 bits so it cannot wrap, and memcpy asks no alignment of
// the record.
static BOOL contCmd_RecU32(const ContCmdRec *pRec, UINT32 offset, UINT32 *pValue)
{
    if ((UINT64)offset + sizeof(UINT32) > pRec->len) {
        return FALSE;
    }
    memcpy(pValue, pRec->pRec + offset, sizeof(UINT32));
    return TRUE;
}

// Both fields are read before the mode is looked at, so a record too short for the second one is
// refused even when it only turns security off.
Mos_RC contCmd_ConfigSecurity(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 mode = 0;
    UINT32 bUseExisting = 0;
    if (!contCmd_RecU32(pRec, CONT_CMD__SECURITY_MODE_OFFSET, &mode) ||
        !contCmd_RecU32(pRec, CONT_CMD__SECURITY_USE_EXISTING_OFFSET, &bUseExisting)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    switch (mode) {
    case TGT_SECURITY__NONE:
        contRud_DisableSecurity(&pCont->rud);
        return MOS_RC__SUCCESS;
    case TGT_SECURITY__RUD_TGT_AUTHENTICATION:
        return contRud_EnableSecurity(&pCont->rud, bUseExisting != 0);
    default:
        return MOS_RC__INVALID;
    }
}

// Generates the CSR and answers with two buffers, a header carrying the length and then the file's
// bytes. Both are handed to the response and not freed here.
Mos_RC contCmd_GenerateCsr(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    CHAR_A csrPath[CONT_RUD__SECURITY_PATH_SIZE];
    if (!contRud_SecurityPath(CONT_RUD__CSR_FILE_NAME, csrPath)) {
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    const Mos_RC rc = contRud_GenerateCsr(&pCont->rud);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    UINT8 *pCsr = nullptr;
    UINT32 csrLen = 0;
    // An empty file counts as a failure. pCsr starts as null, so the free below has a defined
    // pointer even if the read set none.
    if (mosSecurity_ReadFile(csrPath, &pCsr, &csrLen) != MOS_RC__SUCCESS || csrLen == 0) {
        MOS_ERROR(MOS_COMP_TGT_GENERAL, "Failed to read the CSR file %s", csrPath);
        mos_MemFree(pCsr);
        return MOS_RC__ERROR_LOADING_SECURITY;
    }
    RudTgtRsp_GenerateCsr *pHdr = static_cast<RudTgtRsp_GenerateCsr *>(MOS_MEM_CALLOC(sizeof(RudTgtRsp_GenerateCsr)));
    pHdr->csrLen = csrLen;
    contCmdRsp_AddBuf(pRsp, reinterpret_cast<UINT8 *>(pHdr), sizeof(*pHdr));
    contCmdRsp_AddBuf(pRsp, pCsr, csrLen);
    return MOS_RC__SUCCESS;
}

// The length comes from the request, so it is checked against the record in 64 bits; a value such
// as 0xFFFFFFFF would wrap a 32-bit sum and pass. The certificate is handed on as a pointer into
// the record plus a length, and nothing here terminates it.
Mos_RC contCmd_UpdateCertificate(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 certLen = 0;
    if (!contCmd_RecU32(pRec, CONT_CMD__CERT_LEN_OFFSET, &certLen) ||
        (UINT64)CONT_CMD__CERT_OFFSET + certLen > pRec->len) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return contRud_UpdateCertificate(&pCont->rud, reinterpret_cast<const CHAR_A *>(pRec->pRec) + CONT_CMD__CERT_OFFSET,
                                     certLen);
}
