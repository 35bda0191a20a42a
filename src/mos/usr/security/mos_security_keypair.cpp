/*
 * Makes RSA key pairs with self-signed certificates and optional requests, issues certificates for
 * requests of others, and swaps the certificate inside an existing key-pair file. Generation
 * collects subject fields, builds the key and the certificate in library objects, turns them into
 * PEM text in memory buffers and hands the finished text to mosSecurity_WriteFileAtomic, which the
 * certificate update uses too. A key-pair file holds its private key before its certificate, and
 * the update relies on that order when it cuts the text at the first certificate marker. The one
 * changing state shared between calls is the atomic counter for temporary file names.
 */
#include "usr/security/mos_security_keypair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "umt/mos_umt_blocking.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_cert.h"
#include "usr/security/mos_security_lib.h"

// ---- Subject fields ------------------------------------------------------------------
#define MOS_SECURITY_CERT_FIELD_TABLE(X)                       \
    X(GIVEN_NAME, "GN", 16, "")                               \
    X(COMMON_NAME, "CN", 64, "")                              \
    X(LOCALITY, "L", 128, "Brackwood")                        \
    X(STATE, "ST", 128, "Pellavanshire")                      \
    X(COUNTRY, "C", 2, "US")                                  \
    X(ORG, "O", 64, "Qor")                                    \
    X(ORG_UNIT, "OU", 64, "WVX")                              \
    X(EMAIL_ADDRESS, "emailAddress", 255, "")

// Each of these four macros picks one column of the field table, so the arrays below cannot drift
// apart. The row X(COUNTRY, "C", 2, "US") puts "C", "COUNTRY", 2 and "US" at index 4 of the four
// arrays. The arrays are indexed by MosCertFieldType, so the rows must keep the order of that
// enum; a row too many does not compile, while a missing one leaves a null or zero entry at the
// end.
#define MOS_SECURITY__FIELD_ACRONYM(name, acronym, len, def) acronym,
#define MOS_SECURITY__FIELD_NAME(name, acronym, len, def) #name,
#define MOS_SECURITY__FIELD_LEN(name, acronym, len, def) len,
#define MOS_SECURITY__FIELD_DEFAULT(name, acronym, len, def) def,
const CHAR_A *const mosSecurityCertFieldAcronyms[MOS_SECURITY_CERT_FIELD__LAST] = {
    MOS_SECURITY_CERT_FIELD_TABLE(MOS_SECURITY__FIELD_ACRONYM)};
// Used for traces only in this code; the library is given the short names instead.
const CHAR_A *const mosSecurityCertFieldNames[MOS_SECURITY_CERT_FIELD__LAST] = {
    MOS_SECURITY_CERT_FIELD_TABLE(MOS_SECURITY__FIELD_NAME)};
// Inclusive maxima, compared with strlen and therefore counted in bytes, not in characters of a
// multi-byte text.
const UINT32 mosSecurityCertFieldLengths[MOS_SECURITY_CERT_FIELD__LAST] = {
    MOS_SECURITY_CERT_FIELD_TABLE(MOS_SECURITY__FIELD_LEN)};
// The given-name and common-name entries are not read, because mosSecurity_InitCertConfDefaults
// takes those two from its caller.
static const CHAR_A *const mosSecurityCertFieldDefaults_G[MOS_SECURITY_CERT_FIELD__LAST] = {
    MOS_SECURITY_CERT_FIELD_TABLE(MOS_SECURITY__FIELD_DEFAULT)};

Mos_RC mosSecurity_InitCertConf(PMosSecurityCertConf pCertConf, const CHAR_A *compUniqName, const CHAR_A *commonName,
                                const CHAR_A *locality, const CHAR_A *state, const CHAR_A *country,
                                const CHAR_A *organization, const CHAR_A *organizationUnit, const CHAR_A *emailAddr)
{
    // The order here must be that of MosCertFieldType: the loop pairs entry i with limit i, and
    // the array is later copied over certFields as a whole.
    const CHAR_A *const fields[MOS_SECURITY_CERT_FIELD__LAST] = {
        compUniqName, commonName, locality, state, country, organization, organizationUnit, emailAddr};
    // NULL counts as length 0 and passes. The limit itself is allowed: for the country, "US" (2)
    // passes and "USA" (3 > 2) is refused.
    for (UINT32 i = 0; i < MOS_SECURITY_CERT_FIELD__LAST; i++) {
        const size_t len = fields[i] != nullptr ? strlen(fields[i]) : 0;
        if (len > mosSecurityCertFieldLengths[i]) {
            MOS_WARNING(MOS_COMP_MOS, "WARNING: %s is too long (%u > %u)", mosSecurityCertFieldNames[i], (UINT32)len,
                        mosSecurityCertFieldLengths[i]);
            return MOS_RC__PARAMETER_OUT_OF_RANGE;
        }
    }
    // Reached only when every field has passed, so a refused call leaves *pCertConf as it was.
    // Only pointers are copied.
    memcpy(pCertConf->certFields, fields, sizeof(fields));
    return MOS_RC__SUCCESS;
}

Mos_RC mosSecurity_InitCertConfDefaults(PMosSecurityCertConf pCertConf, const CHAR_A *compUniqName,
                                        const CHAR_A *commonName)
{
    const CHAR_A *const *d = mosSecurityCertFieldDefaults_G;
    return mosSecurity_InitCertConf(pCertConf, compUniqName, commonName, d[MOS_SECURITY_CERT_FIELD__LOCALITY],
                                    d[MOS_SECURITY_CERT_FIELD__STATE], d[MOS_SECURITY_CERT_FIELD__COUNTRY],
                                    d[MOS_SECURITY_CERT_FIELD__ORG], d[MOS_SECURITY_CERT_FIELD__ORG_UNIT],
                                    d[MOS_SECURITY_CERT_FIELD__EMAIL_ADDRESS]);
}

static BOOL mosSecurity_FieldIsSet(const CHAR_A *pField)
{
    return pField != nullptr && pField[0] != '\0';
}

// ---- Files ---------------------------------------------------------------------------
static BOOL mosSecurity_WriteAll(int fd, const UINT8 *pData, UINT32 len)
{
    // write may take fewer bytes than asked, so the loop moves on by what was taken: of 5000 bytes
    // with 4096 written, 904 remain for the next round. An interrupted call is repeated from the
    // same place. A result of 0 counts as failure, as the loop could otherwise spin without
    // progress. A length of 0 succeeds without a write.
    while (len > 0) {
        const ssize_t n = write(fd, pData, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return FALSE;
        }
        pData += n;
        len -= (UINT32)n;
    }
    return TRUE;
}

Mos_RC mosSecurity_WriteFileAtomic(const CHAR_A *path, const void *pData, UINT32 len)
{
    // Keeps the temporary names of concurrent calls in one process apart; the process id in the
    // name does so between processes.
    static std::atomic<UINT32> tmpSeq_G{0};
    CHAR_A tmpPath[MOS_SECURITY__FULL_NAME_SIZE];
    // The temporary name extends the target's own, for example "/d/k.pem" gives
    // "/d/k.pem.tmp.412.0" in process 412. It thus lies in the same directory, which rename needs
    // in order to replace the target in one step within a file system.
    const int n = snprintf(tmpPath, sizeof(tmpPath), "%s.tmp.%d.%u", path, (int)getpid(), tmpSeq_G.fetch_add(1));
    if (n < 0 || (size_t)n >= sizeof(tmpPath)) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: File name too long (%s)", path);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    // With O_EXCL a file already present under the temporary name, such as one left by a process
    // that died, makes the call fail instead of being reused.
    const int fd = open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create the file %s (%s)", tmpPath, strerror(errno));
        return MOS_RC__NOT_FOUND;
    }
    // The creation mode is cut by the umask; the file is the owner's alone
    // whatever the umask allows.
    BOOL bOk = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && mosSecurity_WriteAll(fd, static_cast<const UINT8 *>(pData), len) &&
               fsync(fd) == 0;
    // close stands left of && so that it runs even after a failed write; the other order would
    // leak the descriptor. Its own failure counts too, since it can report a late write error.
    bOk = close(fd) == 0 && bOk;
    // The rename comes after the sync, so that the name is not moved to data the system has yet to
    // store. Until this call succeeds, readers of path see the old file.
    if (bOk && rename(tmpPath, path) != 0) {
        bOk = FALSE;
    }
    if (!bOk) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to write the file %s (%s)", path, strerror(errno));
        // Every failure after the creation passes here, so the temporary file, which may hold part
        // of a key, does not stay behind.
        unlink(tmpPath);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// The bytes a memory buffer holds, written to path.
static Mos_RC mosSecurity_WriteBioToFile(BIO *pBio, const CHAR_A *path)
{
    char *pData = nullptr;
    // The control call returns the number of bytes held and points pData into the buffer itself.
    // Nothing is copied, so the BIO must stay alive until the file is written. An empty buffer is
    // an error, which keeps an empty file from replacing a good one.
    const long len = BIO_ctrl_p(pBio, BIO_CTRL_INFO, 0, &pData);
    if (len <= 0) {
        return MOS_RC__ERROR;
    }
    return mosSecurity_WriteFileAtomic(path, pData, (UINT32)len);
}

// dirName + "/" + fileName; FALSE (traced) when it does not fit.
static BOOL mosSecurity_FullName(const CHAR_A *dirName, const CHAR_A *fileName,
                                 CHAR_A fullName[MOS_SECURITY__FULL_NAME_SIZE])
{
    const int n = snprintf(fullName, MOS_SECURITY__FULL_NAME_SIZE, "%s/%s", dirName, fileName);
    // The longest full name accepted is 4094 characters. One that passes can still be refused by
    // mosSecurity_WriteFileAtomic, whose temporary name is longer.
    if (n < 0 || n > MOS_SECURITY__FULL_NAME_SIZE - 2) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: File name too long (%s/%s)", dirName, fileName);
        return FALSE;
    }
    return TRUE;
}

// ---- Generation ----------------------------------------------------------------------
static EVP_PKEY *mosSecurity_NewRsaKey(void)
{
    RSA *pRsa = RSA_generate_key_p(MOS_SECURITY__RSA_BITS, RSA_F4, nullptr, nullptr);
    if (pRsa == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to generate an RSA key-pair");
        return nullptr;
    }
    EVP_PKEY *pKey = EVP_PKEY_new_p();
    if (pKey == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create the key");
        RSA_free_p(pRsa);
        return nullptr;
    }
    // A successful assign hands pRsa over to pKey, and freeing pKey then frees both. Before that
    // point, or when the assign fails, pRsa has to be freed separately. The caller owns the
    // returned key.
    if (EVP_PKEY_assign_p(pKey, EVP_PKEY_RSA, pRsa) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to assign the RSA key-pair");
        RSA_free_p(pRsa);
        EVP_PKEY_free_p(pKey);
        return nullptr;
    }
    return pKey;
}

// Steps 3 to 7: subject, version, serial, key, validity and signature.
static BOOL mosSecurity_FillCert(X509 *pCert, EVP_PKEY *pKey, const MosSecurityCertConf *pGivenConf)
{
    // Works on a copy, as defaults and the host name may be filled in below and the caller's field
    // set must not change.
    MosSecurityCertConf conf = *pGivenConf;
    BOOL bAnyOptional = FALSE;
    // Looks at the fields from locality to e-mail address only. The defaults come in as a group
    // when none of these is set: a caller who gives just the state gets no default country or
    // organisation.
    for (UINT32 i = MOS_SECURITY_CERT_FIELD__LOCALITY; i < MOS_SECURITY_CERT_FIELD__LAST; i++) {
        bAnyOptional = bAnyOptional || mosSecurity_FieldIsSet(conf.certFields[i]);
    }
    if (!bAnyOptional) {
        // Passing pointers out of conf while conf is being refilled works, because
        // mosSecurity_InitCertConf gathers all of them in a local array before it writes.
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Setting to default values");
        (void)mosSecurity_InitCertConfDefaults(&conf, conf.certFields[MOS_SECURITY_CERT_FIELD__GIVEN_NAME],
                                               conf.certFields[MOS_SECURITY_CERT_FIELD__COMMON_NAME]);
    }
    // Declared at function level because conf may point to it until the subject has been built;
    // inside the if block it would be gone too early.
    CHAR_A hostName[256];
    if (!mosSecurity_FieldIsSet(conf.certFields[MOS_SECURITY_CERT_FIELD__COMMON_NAME])) {
        if (gethostname(hostName, sizeof(hostName)) != 0) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get the host name");
            return FALSE;
        }
        // gethostname need not terminate a name it had to shorten.
        hostName[sizeof(hostName) - 1] = '\0';
        conf.certFields[MOS_SECURITY_CERT_FIELD__COMMON_NAME] = hostName;
    }
    // The value 0 stands for X.509 version 1, a form without extensions; none are added here.
    if (X509_set_version_p(pCert, 0) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set version");
        return FALSE;
    }
    if (ASN1_INTEGER_set_p(X509_get_serialNumber_p(pCert), 1) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set serial number");
        return FALSE;
    }
    if (X509_set_pubkey_p(pCert, pKey) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set the public key");
        return FALSE;
    }
    // This is the certificate's own name object, not a copy: the entries added below land directly
    // in the certificate, and it must not be freed here.
    X509_NAME *pName = X509_get_subject_name_p(pCert);
    if (pName == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get the subject name");
        return FALSE;
    }
    // Unset fields are skipped, so they leave no empty entry in the subject. The arguments -1, -1,
    // 0 let the library measure the text, append at the end and start a new name component, so the
    // subject follows the table's order.
    for (UINT32 i = 0; i < MOS_SECURITY_CERT_FIELD__LAST; i++) {
        const CHAR_A *pText = conf.certFields[i];
        if (mosSecurity_FieldIsSet(pText) &&
            X509_NAME_add_entry_by_txt_p(pName, mosSecurityCertFieldAcronyms[i], MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(pText), -1, -1, 0) != 1) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set the subject name (field %s)", mosSecurityCertFieldNames[i]);
            return FALSE;
        }
    }
    // Copies the subject as the issuer, which makes the certificate self-issued. It has to follow
    // the loop, or the issuer would lack entries and differ from the subject.
    if (X509_set_issuer_name_p(pCert, pName) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set the issuer name");
        return FALSE;
    }
    // Both times are offsets from the current time. The start lies in the past so that a peer
    // whose clock is up to 90000 / 3600 = 25 hours behind still finds the certificate valid.
    if (X509_gmtime_adj_p(X509_getm_notBefore_p(pCert), -MOS_SECURITY__CERT_VALIDITY_START_SEC) == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to adjust the not-valid-before time");
        return FALSE;
    }
    // Counted from now and not from the start time: 315360000 / 86400 = 3650 days ahead, so the
    // whole span is 3651 days and 1 hour.
    if (X509_gmtime_adj_p(X509_getm_notAfter_p(pCert), MOS_SECURITY__CERT_EXPIRATION_SEC) == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to adjust the not-valid-after time");
        return FALSE;
    }
    // Must be the last step, since the signature covers all that was set above. The library
    // returns the signature's length, hence the test for a value above 0.
    if (X509_sign_p(pCert, pKey, EVP_sha1_p()) <= 0) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to sign the certificate");
        return FALSE;
    }
    return TRUE;
}

// Step 8: the encrypted key, then the certificate.
static Mos_RC mosSecurity_WriteKeyPair(const CHAR_A *path, EVP_PKEY *pKey, X509 *pCert, const UINT8 *password,
                                       UINT32 passwordLen)
{
    // The PEM text is built in memory, so the file is written in one go and a failing library call
    // leaves the disk untouched.
    BIO *pBio = BIO_new_p(BIO_s_mem_p());
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create BIO");
        return MOS_RC__ERROR;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    mosSecurity_ClearLibErrors();
    // The key goes first: mosSecurity_UpdateKeyPairCert drops everything from the first
    // certificate marker on, and a key placed after the certificate would be lost there.
    if (PEM_write_bio_PrivateKey_traditional_p(pBio, pKey, EVP_des_ede3_cbc_p(), password, (int)passwordLen, nullptr,
                                               nullptr) != 1) {
        mosSecurity_PrintLibError("ERROR: Failed to write the private key to file");
        rc = MOS_RC__ERROR;
    } else if (PEM_write_bio_X509_p(pBio, pCert) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to write the certificate to file");
        rc = MOS_RC__ERROR;
    } else {
        rc = mosSecurity_WriteBioToFile(pBio, path);
    }
    BIO_free_p(pBio);
    return rc;
}

// Step 9: a request from the certificate's subject and the key, SHA-256.
static Mos_RC mosSecurity_WriteCsr(const CHAR_A *path, EVP_PKEY *pKey, X509 *pCert)
{
    mosSecurity_ClearLibErrors();
    // Takes subject and public key from the finished certificate, so the request matches the
    // key-pair file, and signs with the private key to show possession of it.
    X509_REQ *pReq = X509_to_X509_REQ_p(pCert, pKey, EVP_sha256_p());
    if (pReq == nullptr) {
        mosSecurity_PrintLibError("ERROR: Failed to create the request");
        return MOS_RC__ERROR;
    }
    Mos_RC rc = MOS_RC__ERROR;
    BIO *pBio = BIO_new_p(BIO_s_mem_p());
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create BIO");
    } else if (PEM_write_bio_X509_REQ_p(pBio, pReq) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to write the request to file");
    } else {
        rc = mosSecurity_WriteBioToFile(pBio, path);
    }
    if (pBio != nullptr) {
        BIO_free_p(pBio);
    }
    X509_REQ_free_p(pReq);
    return rc;
}

Mos_RC mosSecurity_GenerateKeyPairFileBlocking(const MosSecurityKeyPairGenParams *pArgs)
{
    CHAR_A keyPath[MOS_SECURITY__FULL_NAME_SIZE];
    CHAR_A csrPath[MOS_SECURITY__FULL_NAME_SIZE];
    // Both names are built before the key, so a name that is too long costs no key generation and
    // writes no file. csrPath stays unset without a request name and is read only under the same
    // condition.
    if (!mosSecurity_FullName(pArgs->dirName, pArgs->fileName, keyPath) ||
        (pArgs->csrFileName != nullptr && !mosSecurity_FullName(pArgs->dirName, pArgs->csrFileName, csrPath))) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    EVP_PKEY *pKey = mosSecurity_NewRsaKey();
    if (pKey == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create a key-pair");
        return MOS_RC__ERROR;
    }
    X509 *pCert = X509_new_p();
    Mos_RC rc = MOS_RC__SUCCESS;
    if (pCert == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create a certificate");
        rc = MOS_RC__ERROR;
    } else if (!mosSecurity_FillCert(pCert, pKey, pArgs->pCertConf)) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to initialize the certificate");
        rc = MOS_RC__ERROR;
    } else {
        rc = mosSecurity_WriteKeyPair(keyPath, pKey, pCert, pArgs->password, pArgs->passwordLen);
        // The request is written after the key pair. When it fails, the call returns an error
        // although the new key-pair file is already in place.
        if (rc == MOS_RC__SUCCESS && pArgs->csrFileName != nullptr) {
            rc = mosSecurity_WriteCsr(csrPath, pKey, pCert);
        }
    }
    // pCert can be NULL here, which mosSecurity_FreeCert allows. The certificate holds its own
    // reference to the public key, so both objects are freed.
    mosSecurity_FreeCert(pCert);
    EVP_PKEY_free_p(pKey);
    return rc;
}

// Adapts the generation to the pool's callback form; the result code travels as an int and is cast
// back by the submitter.
static int mosSecurity_GenerateWork(void *pContext)
{
    return (int)mosSecurity_GenerateKeyPairFileBlocking(static_cast<const MosSecurityKeyPairGenParams *>(pContext));
}

Mos_RC mosSecurity_GenerateKeyPairFileConf(const CHAR_A *dirName, const CHAR_A *fileName, const UINT8 *password,
                                           UINT32 passwordLen, PMosSecurityCertConf pCertConf,
                                           const CHAR_A *csrFileName)
{
    // Lives on this stack and is handed over by address. That holds because the submit call does
    // not return before the work is done.
    MosSecurityKeyPairGenParams params = {dirName, fileName, password, passwordLen, pCertConf, csrFileName};
    return (Mos_RC)mosUmtBlocking_Submit(nullptr, mosSecurity_GenerateWork, &params);
}

Mos_RC mosSecurity_GenerateKeyPairFile(const CHAR_A *dirName, const CHAR_A *fileName, const UINT8 *password,
                                       UINT32 passwordLen, const CHAR_A *compUniqName, const CHAR_A *csrFileName)
{
    MosSecurityCertConf conf;
    // Fails before any key is made when compUniqName exceeds the given-name limit: 16 bytes pass,
    // 17 do not. conf only has to last for the call below, which waits for the generation.
    const Mos_RC rc = mosSecurity_InitCertConfDefaults(&conf, compUniqName, "");
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    return mosSecurity_GenerateKeyPairFileConf(dirName, fileName, password, passwordLen, &conf, csrFileName);
}

// ---- Requests signed here ------------------------------------------------------------
Mos_RC mosSecurity_DecodeCSR(const void *pCertReqBuf, UINT32 certReqLen, X509_REQ **ppCertReq)
{
    mosSecurity_ClearLibErrors();
    // The BIO reads straight from the caller's bytes without a copy, and is freed again before
    // this function returns. When it cannot be created, *ppCertReq is not written.
    BIO *pBio = BIO_new_mem_buf_p(pCertReqBuf, (int)certReqLen);
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate read-only BIO (len = %u)", certReqLen);
        return MOS_RC__NO_RESOURCES;
    }
    *ppCertReq = PEM_read_bio_X509_REQ_p(pBio, nullptr, nullptr, nullptr);
    BIO_free_p(pBio);
    if (*ppCertReq == nullptr) {
        mosSecurity_PrintLibError("ERROR: Failed to read the CSR");
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// NULL is allowed, which is what mosSecurity_DecodeCSR leaves when the bytes hold no request.
void mosSecurity_FreeCertReq(X509_REQ *pCertReq)
{
    if (pCertReq != nullptr) {
        X509_REQ_free_p(pCertReq);
    }
}

// Step 3: 4 random bytes as an unsigned number, its first 8 decimal digits.
static BOOL mosSecurity_SetRandomSerial(X509 *pCert)
{
    UINT32 random = 0;
    if (RAND_bytes_p(reinterpret_cast<unsigned char *>(&random), sizeof(random)) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get random number");
        return FALSE;
    }
    CHAR_A digits[16];
    snprintf(digits, sizeof(digits), "%u", random);
    // Cuts the text to 8 digits: 4294967295 becomes "42949672". A shorter number such as 57
    // already ends earlier, so this terminator changes nothing. The longest 32-bit number has 10
    // digits and fits the buffer.
    digits[MOS_SECURITY__MAX_CERT_SERIAL_NUM_DIGITS] = '\0';
    ASN1_INTEGER *pSerial = s2i_ASN1_INTEGER_p(nullptr, digits);
    if (pSerial == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to convert nmuber to ASN.1 integer (%s)", digits);
        return FALSE;
    }
    const BOOL bSet = X509_set_serialNumber_p(pCert, pSerial) == 1;
    // The certificate took a copy of the number, so this one is freed whether or not setting it
    // worked.
    ASN1_STRING_free_p(pSerial);
    if (!bSet) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set serial number");
    }
    return bSet;
}

Mos_RC mosSecurity_SignCertReq(X509_REQ *pReq, EVP_PKEY *pCaPrivKey, X509 *pCaCert, X509 **ppCert)
{
    mosSecurity_ClearLibErrors();
    // Gives a certificate with the request's subject and key, valid from now for the given days,
    // and already signed. The library also enters the request's subject as issuer, so issuer,
    // serial number and start time are replaced below; the end time stays.
    X509 *pCert = X509_REQ_to_X509_p(pReq, MOS_SECURITY__SIGNED_CERT_DAYS, pCaPrivKey);
    if (pCert == nullptr) {
        mosSecurity_PrintLibError("ERROR: Failed to sign the request");
        return MOS_RC__ERROR;
    }
    X509_NAME *pCaName = X509_get_subject_name_p(pCaCert);
    BOOL bOk = pCaName != nullptr;
    if (!bOk) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get CA's subject name");
    } else if (X509_set_issuer_name_p(pCert, pCaName) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set the issuer name");
        bOk = FALSE;
    } else if (!mosSecurity_SetRandomSerial(pCert)) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set the serial number");
        bOk = FALSE;
    } else if (X509_gmtime_adj_p(X509_getm_notBefore_p(pCert), -MOS_SECURITY__CERT_VALIDITY_START_SEC) == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to adjust the not-valid-before time");
        bOk = FALSE;
    } else if (X509_sign_p(pCert, pCaPrivKey, EVP_sha256_p()) <= 0) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to sign the certificate");
        bOk = FALSE;
    }
    if (!bOk) {
        mosSecurity_FreeCert(pCert);
        return MOS_RC__ERROR;
    }
    *ppCert = pCert;
    return MOS_RC__SUCCESS;
}

// ---- Certificate update --------------------------------------------------------------
static const CHAR_A mosSecurity_CertBeginMarker_G[] = "-----BEGIN CERTIFICATE-----";

static BOOL mosSecurity_ReadWholeFile(const CHAR_A *path, std::string *pContent)
{
    FILE *pFile = fopen(path, "rb");
    if (pFile == nullptr) {
        return FALSE;
    }
    char buf[4096];
    size_t n = 0;
    // Appends to *pContent without clearing it, so callers pass an empty string. fread gives 0
    // both at the end and on an error, and ferror tells them apart; after an error part of the
    // file may be in the string.
    while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) {
        pContent->append(buf, n);
    }
    const BOOL bOk = ferror(pFile) == 0;
    fclose(pFile);
    return bOk;
}

Mos_RC mosSecurity_ReadFile(const CHAR_A *path, UINT8 **ppData, UINT32 *pLen)
{
    *ppData = nullptr;
    *pLen = 0;
    std::string content;
    // A file whose size does not fit the 32-bit *pLen is reported like one that cannot be read.
    if (!mosSecurity_ReadWholeFile(path, &content) || content.size() > UINT32_MAX) {
        return MOS_RC__NOT_FOUND;
    }
    if (content.empty()) {
        return MOS_RC__SUCCESS;
    }
    *ppData = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(content.size()));
    if (*ppData == nullptr) {
        return MOS_RC__NO_MEMORY;
    }
    memcpy(*ppData, content.data(), content.size());
    *pLen = (UINT32)content.size();
    return MOS_RC__SUCCESS;
}

// Carries the pass phrase and its size through the single user-data pointer the library's PEM
// callback has.
typedef struct _MosSecurityPhrase {
    const CHAR_A *password;
    UINT32 passwordSize;
} MosSecurityPhrase;

static int mosSecurity_PhraseCB(char *buf, int size, int, void *userdata)
{
    // The library calls this when it meets an encrypted key and takes the returned number as the
    // length of the phrase in buf.
    const MosSecurityPhrase *pPhrase = static_cast<const MosSecurityPhrase *>(userdata);
    return mosSecurity_CopyPassword(buf, size, pPhrase->password, pPhrase->passwordSize);
}

// TRUE when pCertText holds a PEM certificate for the private key in content.
static BOOL mosSecurity_CertMatchesKey(const std::string &content, const std::string &certText,
                                       const MosSecurityPhrase *pPhrase)
{
    mosSecurity_ClearLibErrors();
    BIO *pCertBio = BIO_new_mem_buf_p(certText.data(), (int)certText.size());
    // Both BIOs read in place from the strings, which must outlive them. This one covers the whole
    // file; the key reader passes over PEM blocks that are not private keys.
    BIO *pKeyBio = BIO_new_mem_buf_p(content.data(), (int)content.size());
    X509 *pCert = pCertBio != nullptr ? PEM_read_bio_X509_p(pCertBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *pKey = pKeyBio != nullptr ? PEM_read_bio_PrivateKey_p(pKeyBio, nullptr, mosSecurity_PhraseCB,
                                                                    const_cast<MosSecurityPhrase *>(pPhrase))
                                        : nullptr;
    BOOL bMatch = FALSE;
    if (pCert == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "The new certificate is not a PEM certificate");
    } else if (pKey == nullptr) {
        mosSecurity_PrintLibError("Failed to read the private key of the key-pair file");
    } else {
        // Compares the certificate's public key with the public part of the private key. It checks
        // neither validity times nor the issuer.
        bMatch = X509_check_private_key_p(pCert, pKey) == 1;
        if (!bMatch) {
            MOS_WARNING(MOS_COMP_MOS, "The new certificate does not match the private key");
        }
    }
    mosSecurity_ClearLibErrors();
    mosSecurity_FreeCert(pCert);
    if (pKey != nullptr) {
        EVP_PKEY_free_p(pKey);
    }
    if (pCertBio != nullptr) {
        BIO_free_p(pCertBio);
    }
    if (pKeyBio != nullptr) {
        BIO_free_p(pKeyBio);
    }
    return bMatch;
}

Mos_RC mosSecurity_UpdateKeyPairCert(const CHAR_A *keyPairFile, const CHAR_A *password, UINT32 passwordSize,
                                     const CHAR_A *pCertPem, UINT32 certLen)
{
    std::string content;
    if (!mosSecurity_ReadWholeFile(keyPairFile, &content)) {
        MOS_WARNING(MOS_COMP_MOS, "certificate does not exist");
        return MOS_RC__CERTIFICATE_DOES_NOT_EXIST;
    }
    // Takes at most certLen characters and stops at a terminator, so a length that counts the
    // closing zero does not put that zero into the file.
    const std::string certText(pCertPem, strnlen(pCertPem, certLen));
    const MosSecurityPhrase phrase = {password, passwordSize};
    // The check runs before the text is changed, and changes happen in memory only, so a mismatch
    // leaves the file alone.
    if (!mosSecurity_CertMatchesKey(content, certText, &phrase)) {
        return MOS_RC__INVALID;
    }
    const size_t marker = content.find(mosSecurity_CertBeginMarker_G);
    if (marker != std::string::npos) {
        // Removes everything from the first marker to the end, so further certificates that
        // followed the old one go too.
        content.resize(marker);
    }
    content += certText;
    return mosSecurity_WriteFileAtomic(keyPairFile, content.data(), (UINT32)content.size());
}
