// Key pairs, self-signed certificates and certificate requests, and the
// certificate update of a key-pair file. Every file written here goes to a
// new temporary file beside its name (created exclusively, never through a
// symbolic link, owner read and write only), is synced and then renamed
// over the name: a failure leaves the old file as it was, and a symbolic
// link at the name is replaced rather than followed.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"

typedef enum MosCertFieldType : UINT32 {
    MOS_SECURITY_CERT_FIELD__GIVEN_NAME = 0,
    MOS_SECURITY_CERT_FIELD__COMMON_NAME = 1,
    MOS_SECURITY_CERT_FIELD__LOCALITY = 2,
    MOS_SECURITY_CERT_FIELD__STATE = 3,
    MOS_SECURITY_CERT_FIELD__COUNTRY = 4,
    MOS_SECURITY_CERT_FIELD__ORG = 5,
    MOS_SECURITY_CERT_FIELD__ORG_UNIT = 6,
    MOS_SECURITY_CERT_FIELD__EMAIL_ADDRESS = 7,
    MOS_SECURITY_CERT_FIELD__LAST = 8,
} MosCertFieldType;

// Subject fields of a generated certificate; NULL or "" is unset. The texts
// are not copied and must outlive the generation.
typedef struct _MosSecurityCertConf {
    const CHAR_A *certFields[MOS_SECURITY_CERT_FIELD__LAST];
} MosSecurityCertConf, *PMosSecurityCertConf;

typedef struct _MosSecurityKeyPairGenParams {
    const CHAR_A *dirName;
    const CHAR_A *fileName;
    const UINT8 *password;
    UINT32 passwordLen;
    PMosSecurityCertConf pCertConf;
    const CHAR_A *csrFileName; // NULL: no request
} MosSecurityKeyPairGenParams;

// Full file names are built in buffers of this size; a longer one is refused.
#define MOS_SECURITY__FULL_NAME_SIZE 4096
#define MOS_SECURITY__RSA_BITS 2048
#define MOS_SECURITY__CERT_VALIDITY_START_SEC 90000L
#define MOS_SECURITY__CERT_EXPIRATION_SEC 315360000L
#define MOS_SECURITY__SIGNED_CERT_DAYS 3650
#define MOS_SECURITY__MAX_CERT_SERIAL_NUM_DIGITS 8

// Short names ("GN"), field names ("GIVEN_NAME") and maximum lengths.
extern const CHAR_A *const mosSecurityCertFieldAcronyms[MOS_SECURITY_CERT_FIELD__LAST];
extern const CHAR_A *const mosSecurityCertFieldNames[MOS_SECURITY_CERT_FIELD__LAST];
extern const UINT32 mosSecurityCertFieldLengths[MOS_SECURITY_CERT_FIELD__LAST];

// Checks each given text against its field's maximum and keeps the
// pointers: MOS_RC__SUCCESS, or MOS_RC__PARAMETER_OUT_OF_RANGE (traced
// "%s is too long (%u > %u)").
Mos_RC mosSecurity_InitCertConf(PMosSecurityCertConf pCertConf, const CHAR_A *compUniqName, const CHAR_A *commonName,
                                const CHAR_A *locality, const CHAR_A *state, const CHAR_A *country,
                                const CHAR_A *organization, const CHAR_A *organizationUnit, const CHAR_A *emailAddr);
// The same with the default locality, state, country, organisation and unit.
Mos_RC mosSecurity_InitCertConfDefaults(PMosSecurityCertConf pCertConf, const CHAR_A *compUniqName,
                                        const CHAR_A *commonName);

// Writes len bytes to path through a temporary file beside it (see top).
// MOS_RC__SUCCESS; MOS_RC__PARAMETER_OUT_OF_RANGE for a name too long for
// its temporary name; MOS_RC__NOT_FOUND when the temporary file cannot be
// created; MOS_RC__ERROR when writing, syncing or renaming fails.
Mos_RC mosSecurity_WriteFileAtomic(const CHAR_A *path, const void *pData, UINT32 len);

// The whole file at path in *ppData (freed with mos_MemFree; NULL for an
// empty file) and its length in *pLen: MOS_RC__SUCCESS; MOS_RC__NOT_FOUND
// when it cannot be opened or read; MOS_RC__NO_MEMORY.
Mos_RC mosSecurity_ReadFile(const CHAR_A *path, UINT8 **ppData, UINT32 *pLen);

// Generates an RSA key, a self-signed certificate (version field 0, serial
// 1, valid from 25 hours ago for 3650 days, SHA-1: a trust anchor's own
// signature is never checked) and, with csrFileName, a request signed with
// SHA-256. The key-pair file holds the key as a traditional "RSA PRIVATE
// KEY" PEM encrypted with DES-EDE3-CBC under the pass phrase, then the
// certificate. MOS_RC__SUCCESS; MOS_RC__PARAMETER_OUT_OF_RANGE for a name
// longer than the full-name buffer; the codes of mosSecurity_WriteFileAtomic;
// MOS_RC__ERROR when the library fails. Runs on the calling OS thread.
Mos_RC mosSecurity_GenerateKeyPairFileBlocking(const MosSecurityKeyPairGenParams *pArgs);
// The same on the runtime's default blocking pool; the calling user-mode
// thread sleeps until it is done.
Mos_RC mosSecurity_GenerateKeyPairFileConf(const CHAR_A *dirName, const CHAR_A *fileName, const UINT8 *password,
                                           UINT32 passwordLen, PMosSecurityCertConf pCertConf,
                                           const CHAR_A *csrFileName);
// The default subject with compUniqName as given name and the host name as
// common name, then mosSecurity_GenerateKeyPairFileConf.
Mos_RC mosSecurity_GenerateKeyPairFile(const CHAR_A *dirName, const CHAR_A *fileName, const UINT8 *password,
                                       UINT32 passwordLen, const CHAR_A *compUniqName, const CHAR_A *csrFileName);

// The library's object types, declared as its own headers do.
typedef struct X509_req_st X509_REQ;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A PEM request read from certReqLen bytes at pCertReqBuf into *ppCertReq
// (freed with mosSecurity_FreeCertReq): MOS_RC__SUCCESS;
// MOS_RC__NO_RESOURCES without a buffer for it; MOS_RC__INVALID when the
// bytes hold no request.
Mos_RC mosSecurity_DecodeCSR(const void *pCertReqBuf, UINT32 certReqLen, X509_REQ **ppCertReq);
void mosSecurity_FreeCertReq(X509_REQ *pCertReq);
// A certificate for the request's subject and key, issued by pCaCert's
// subject with a random serial number of at most 8 decimal digits, valid
// from 25 hours ago to 3650 days ahead and signed by pCaPrivKey with
// SHA-256 (the library refuses SHA-1 signatures of another key). *ppCert is
// the caller's on MOS_RC__SUCCESS; MOS_RC__ERROR otherwise.
Mos_RC mosSecurity_SignCertReq(X509_REQ *pReq, EVP_PKEY *pCaPrivKey, X509 *pCaCert, X509 **ppCert);

// Replaces the certificate of the key-pair file keyPairFile: the file's text
// up to its first certificate begin marker (all of it without one) followed
// by the certLen characters at pCertPem. The new certificate must be a PEM
// certificate whose public key is that of the file's private key (read with
// the pass phrase). MOS_RC__SUCCESS; MOS_RC__CERTIFICATE_DOES_NOT_EXIST when
// the file cannot be read; MOS_RC__INVALID for text that is not such a
// certificate or a key that does not open (the file unchanged); the codes
// of mosSecurity_WriteFileAtomic.
Mos_RC mosSecurity_UpdateKeyPairCert(const CHAR_A *keyPairFile, const CHAR_A *password, UINT32 passwordSize,
                                     const CHAR_A *pCertPem, UINT32 certLen);
