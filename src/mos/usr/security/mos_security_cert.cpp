/*
 * Converts certificates between the library's objects and DER bytes, and describes them as text.
 * Encoding takes two calls: mosSecurity_GetCertEncodeLen gives the size, the caller provides the
 * buffer, and mosSecurity_EncodeCert fills it. mosSecurity_QueryCert combines the digest, name and
 * time helpers into one record. The encoding, decoding and digest functions clear the library's
 * error queue before they call it, so that an error left by earlier work is not taken for theirs.
 */
#include "usr/security/mos_security_cert.h"

#include <cstdio>
#include <cstring>

#include "usr/mos_trace.h"

Mos_RC mosSecurity_GetCertEncodeLen(X509 *pCert, UINT32 *pLen)
{
    mosSecurity_ClearLibErrors();
    // With a NULL output the library writes nothing and only returns the encoded length.
    const int len = i2d_X509_p(pCert, nullptr);
    if (len < 0) {
        mosSecurity_PrintLibError("Failed to get certificate's length");
        return MOS_RC__ERROR;
    }
    if (len == 0) {
        MOS_ERROR(MOS_COMP_MOS, "The certificate's length is zero");
        return MOS_RC__ERROR;
    }
    *pLen = (UINT32)len;
    return MOS_RC__SUCCESS;
}

// No buffer size is passed, so pBuf must have room for the length that
// mosSecurity_GetCertEncodeLen reports for the same certificate.
Mos_RC mosSecurity_EncodeCert(X509 *pCert, UINT8 *pBuf)
{
    mosSecurity_ClearLibErrors();
    // The library moves the pointer it is given past the last byte written, hence the copy.
    UINT8 *p = pBuf;
    if (i2d_X509_p(pCert, &p) <= 0) {
        mosSecurity_PrintLibError("Failed to encode the certificate");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// On success the caller owns the new certificate and releases it with mosSecurity_FreeCert; on
// failure *ppCert is left as it was.
Mos_RC mosSecurity_DecodeCert(const UINT8 *pBuf, UINT32 bufLen, X509 **ppCert)
{
    mosSecurity_ClearLibErrors();
    const UINT8 *p = pBuf;
    X509 *pCert = d2i_X509_p(nullptr, &p, (long)bufLen);
    if (pCert == nullptr) {
        mosSecurity_PrintLibError("Failed to decode the certificate");
        return MOS_RC__ERROR;
    }
    *ppCert = pCert;
    return MOS_RC__SUCCESS;
}

void mosSecurity_FreeCert(X509 *pCert)
{
    if (pCert != nullptr) {
        X509_free_p(pCert);
    }
}

// A name longer than the buffer is cut to fit, with its terminator, and still counts as success.
Mos_RC mosSsl_CertNameToStr(X509_NAME *pName, CHAR_A *pBuf, UINT32 bufSize)
{
    if (X509_NAME_oneline_p(pName, pBuf, (int)bufSize) == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get oneline string");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// The library prints a time only to a BIO, so the text goes through one in memory, which is freed
// on success and failure alike. The result reads like "Jan  1 00:00:00 2024 GMT".
Mos_RC mosSsl_CertTimeToStr(ASN1_TIME *pTime, CHAR_A *pBuf, UINT32 bufSize)
{
    BIO *pBio = BIO_new_p(BIO_s_mem_p());
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create BIO");
        return MOS_RC__ERROR;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    if (ASN1_TIME_print_p(pBio, pTime) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to write the time to BIO");
        rc = MOS_RC__ERROR;
    } else if (BIO_gets_p(pBio, pBuf, (int)bufSize) <= 0) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to read the time from BIO");
        rc = MOS_RC__ERROR;
    }
    BIO_free_p(pBio);
    return rc;
}

// Copies the time as the certificate stores it, without reformatting: "240101000000Z" has 13
// characters and needs a bufSize of at least 14, as the terminator is added here.
Mos_RC mosSsl_CertTimeCopyAsn1(ASN1_TIME *pTime, CHAR_A *pBuf, UINT32 bufSize)
{
    const int len = ASN1_STRING_length_p(pTime);
    if (len < 0 || (UINT32)len >= bufSize) {
        MOS_ERROR(MOS_COMP_MOS, "The buffer is too small (%d <= %d)", (int)bufSize, len);
        return MOS_RC__ERROR;
    }
    memcpy(pBuf, ASN1_STRING_get0_data_p(pTime), (size_t)len);
    pBuf[len] = '\0';
    return MOS_RC__SUCCESS;
}

// SHA-1 of pCert as upper-case hexadecimal pairs joined by ':'.
static Mos_RC mosSecurity_CertDigestToStr(X509 *pCert, CHAR_A *pBuf, UINT32 bufSize)
{
    // Sized for the library's largest digest; SHA-1 fills 20 bytes of it.
    UINT8 digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    mosSecurity_ClearLibErrors();
    if (X509_digest_p(pCert, EVP_sha1_p(), digest, &len) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to compute certificate's digest (digest type = %d)", 0);
        return MOS_RC__ERROR;
    }
    UINT32 pos = 0;
    // Each round wants room for two digits, a colon and the terminator. The last of 20 bytes
    // starts at position 57, so the full text of 59 characters takes a buffer of at least 61
    // bytes; a smaller one ends the loop early.
    for (unsigned int i = 0; i < len && pos + 3 < bufSize; i++) {
        pos += (UINT32)snprintf(pBuf + pos, bufSize - pos, i + 1 < len ? "%02X:" : "%02X", digest[i]);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosSecurity_QueryCert(X509 *pCert, PMosSecurityCertQuery pQuery)
{
    if (pQuery == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "NULL query pointer");
        return MOS_RC__ERROR;
    }
    // Fields that a failed step does not reach stay empty strings. After an error the record may
    // be partly filled.
    memset(pQuery, 0, sizeof(*pQuery));
    if (mosSecurity_CertDigestToStr(pCert, pQuery->digestBuf, sizeof(pQuery->digestBuf)) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get the certificate's digest (%s)", mosRC_GetStr(MOS_RC__ERROR));
        return MOS_RC__ERROR;
    }
    // The steps touch only their own field: all run, the first failure is
    // the one reported.
    struct Step {
        Mos_RC rc;
        const CHAR_A *pFailure;
    };
    // Building this array is what makes the six calls, in the order listed; the loop below only
    // reads their results. The names and times passed in belong to pCert and must not be freed
    // here.
    const Step steps[] = {
        {mosSsl_CertNameToStr(X509_get_subject_name_p(pCert), pQuery->subject, sizeof(pQuery->subject)),
         "Failed to get the certificate's subject name"},
        {mosSsl_CertNameToStr(X509_get_issuer_name_p(pCert), pQuery->issuer, sizeof(pQuery->issuer)),
         "Failed to get the certificate's issuer name"},
        {mosSsl_CertTimeToStr(X509_getm_notBefore_p(pCert), pQuery->notValidBefore, sizeof(pQuery->notValidBefore)),
         "Failed to get the certificate's not-before"},
        {mosSsl_CertTimeToStr(X509_getm_notAfter_p(pCert), pQuery->notValidAfter, sizeof(pQuery->notValidAfter)),
         "Failed to get the certificate's not-after"},
        {mosSsl_CertTimeCopyAsn1(X509_getm_notBefore_p(pCert), pQuery->notValidBeforeAsn1,
                                 sizeof(pQuery->notValidBeforeAsn1)),
         "Failed to get the certificate's not-before (ASN.1)"},
        {mosSsl_CertTimeCopyAsn1(X509_getm_notAfter_p(pCert), pQuery->notValidAfterAsn1,
                                 sizeof(pQuery->notValidAfterAsn1)),
         "Failed to get the certificate's not-after (ASN.1)"},
    };
    for (const Step &step : steps) {
        if (step.rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_MOS, "%s", step.pFailure);
            return MOS_RC__ERROR;
        }
    }
    return MOS_RC__SUCCESS;
}
