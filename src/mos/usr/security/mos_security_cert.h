// Certificates in their DER form, for node authentication and the TLS
// handles. Every call goes through the bound TLS library.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/security/mos_security_lib.h"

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
