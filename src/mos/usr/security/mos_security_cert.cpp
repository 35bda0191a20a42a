#include "usr/security/mos_security_cert.h"

#include "usr/mos_trace.h"

Mos_RC mosSecurity_GetCertEncodeLen(X509 *pCert, UINT32 *pLen)
{
    mosSecurity_ClearLibErrors();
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

Mos_RC mosSecurity_EncodeCert(X509 *pCert, UINT8 *pBuf)
{
    mosSecurity_ClearLibErrors();
    UINT8 *p = pBuf;
    if (i2d_X509_p(pCert, &p) <= 0) {
        mosSecurity_PrintLibError("Failed to encode the certificate");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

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
