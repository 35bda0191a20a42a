// Certificates in their DER form, for node authentication and the TLS
// handles. Every call goes through the bound TLS library.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/security/mos_security_lib.h"

#define MOS_SECURITY_MAX_CERT_DIGEST_LEN 129
#define MOS_SECURITY_MAX_CERT_FIELD_LEN 150
#define MOS_SECURITY_MAX_VERIFY_ERR_STR_LEN 100

typedef CHAR_A MosSecurityCertFieldBuf[MOS_SECURITY_MAX_CERT_FIELD_LEN];

// A certificate described in text; every field is terminated.
typedef struct _MosSecurityCertQuery {
    CHAR_A digestBuf[MOS_SECURITY_MAX_CERT_DIGEST_LEN]; // SHA-1, "AB:CD:..." upper case
    MosSecurityCertFieldBuf subject;                    // the library's one-line form
    MosSecurityCertFieldBuf issuer;
    MosSecurityCertFieldBuf notValidBefore;             // as the library prints a time
    MosSecurityCertFieldBuf notValidAfter;
    MosSecurityCertFieldBuf notValidBeforeAsn1;         // the raw ASN.1 time text
    MosSecurityCertFieldBuf notValidAfterAsn1;
    Mos_RC verifyRC;                                    // filled only from a peer's record
    CHAR_A verifyErrStr[MOS_SECURITY_MAX_VERIFY_ERR_STR_LEN];
} MosSecurityCertQuery, *PMosSecurityCertQuery;

// Length of pCert's DER form in *pLen. MOS_RC__SUCCESS; MOS_RC__ERROR when
// the library fails or the length is 0.
Mos_RC mosSecurity_GetCertEncodeLen(X509 *pCert, UINT32 *pLen);
// Writes pCert's DER form into pBuf, which holds the length
// mosSecurity_GetCertEncodeLen gave. MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosSecurity_EncodeCert(X509 *pCert, UINT8 *pBuf);
// A certificate decoded from bufLen DER bytes at pBuf into *ppCert (owned by
// the caller, freed with mosSecurity_FreeCert). MOS_RC__SUCCESS or
// MOS_RC__ERROR.
Mos_RC mosSecurity_DecodeCert(const UINT8 *pBuf, UINT32 bufLen, X509 **ppCert);
// Frees a certificate; NULL is allowed.
void mosSecurity_FreeCert(X509 *pCert);

// The library's one-line form of pName in pBuf (bufSize bytes).
// MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosSsl_CertNameToStr(X509_NAME *pName, CHAR_A *pBuf, UINT32 bufSize);
// The library's printed form of pTime in pBuf. MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosSsl_CertTimeToStr(ASN1_TIME *pTime, CHAR_A *pBuf, UINT32 bufSize);
// The raw ASN.1 text of pTime in pBuf; MOS_RC__ERROR when it does not fit.
Mos_RC mosSsl_CertTimeCopyAsn1(ASN1_TIME *pTime, CHAR_A *pBuf, UINT32 bufSize);
// Fills *pQuery (cleared first; verifyRC and verifyErrStr stay cleared) from
// pCert. MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosSecurity_QueryCert(X509 *pCert, PMosSecurityCertQuery pQuery);
