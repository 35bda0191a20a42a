// TLS handles: the TLS state of one messaging socket. The handle never
// touches the socket: messaging feeds the ciphertext it receives into the
// handle's read buffer and sends what the handle leaves in its write
// buffer, so every call returns at once and MOS_RC__PENDING asks the caller
// to move bytes and call again. Both buffers are memory buffers whose empty
// state asks the reader to retry instead of reporting the end of the data.
//
// Every call into the library clears the thread's error queue and errno
// first: a stale EAGAIN would read as "retry" and a stale queue entry as
// this call's failure.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_cert.h"
#include "usr/security/mos_security_lib.h"
#include "usr/security/mos_ssl_params.h"

#define MOS_SSL_MAX_COMMON_NAME 256

// The peer certificate and the outcome of its check, owned by whoever
// allocated it (mosSecurity_AllocCertOpaque).
typedef struct _MosSecurityCertOpaque {
    BOOL bValid;         // holds a certificate or an outcome
    UINT8 *pEncodeBuf;   // the certificate, DER; owned
    UINT32 bufSize;      // length of pEncodeBuf
    Mos_RC rc;           // MOS_RC__SUCCESS or the failure of the check
    CHAR_A verifyErrStr[MOS_SECURITY_MAX_VERIFY_ERR_STR_LEN];
} MosSecurityCertOpaque;

typedef struct _MosSslSocketHandle {
    SSL *pSsl;                     // owns both buffers once attached
    MosSslContextIdType contextId; // referenced for the handle's whole life
    volatile BOOL bConnected;      // the handshake is complete
    BIO *pReadBio;                 // received ciphertext not yet decrypted
    BIO *pWriteBio;                // ciphertext waiting to be sent
} MosSslSocketHandle, *PMosSslSocketHandle;

// ---- Peer-certificate records --------------------------------------------------------
// A cleared record, NULL (traced) without memory.
PMosSecurityCertOpaque mosSecurity_AllocCertOpaque(void);
// Frees the record and its certificate; NULL is allowed.
void mosSecurity_FreeCertOpaque(PMosSecurityCertOpaque pCertOpq);
// Keeps pCert's DER form: MOS_RC__INVALID for a NULL argument,
// MOS_RC__ALREADY_EXISTS when the record is valid already (the first
// certificate stays), MOS_RC__NO_MEMORY, MOS_RC__ERROR when encoding fails,
// else MOS_RC__SUCCESS with rc SUCCESS.
Mos_RC mosSecurity_StoreCertInOpaque(PMosSecurityCertOpaque pCertOpq, X509 *pCert);
// Records a failure rc (SUCCESS is stored as MOS_RC__ERROR) and up to 99
// characters of pFailureStr; NULL record: nothing.
void mosSecurity_SetCertOpaqueFailure(PMosSecurityCertOpaque pCertOpq, Mos_RC rc, const CHAR_A *pFailureStr);
// The record's certificate, decoded, in *ppCert (freed by the caller):
// MOS_RC__INVALID for NULL or an undecodable copy, MOS_RC__NOT_FOUND when
// not valid, MOS_RC__NET_SECURITY_DISABLED_ON_SERVER when that is its outcome.
Mos_RC mosSecurity_GetCertFromOpaque(PMosSecurityCertOpaque pCertOpq, X509 **ppCert);

// ---- Memory buffers ------------------------------------------------------------------
// A memory buffer that answers "retry" while empty; NULL (traced) on failure.
BIO *mosSecurity_AllocMemBio(void);
// The bytes waiting in pBio: MOS_RC__SUCCESS; MOS_RC__NO_MORE_ELEMENTS with
// *pDataSize 0 when empty; MOS_RC__ERROR when the buffer cannot report.
Mos_RC mosSecurity_BioGetData(BIO *pBio, UINT8 **ppData, UINT32 *pDataSize);

// ---- Handles -------------------------------------------------------------------------
// A handle on the context pParams names, in the accepting role when
// bIsServer. NULL on any failure, with nothing left allocated and no
// context reference held (a context never built fails).
PMosSslSocketHandle mosSsl_CreateSocketHandle(const MosSslSessionParams *pParams, BOOL bIsServer);
// Drops the context reference and frees everything; NULL is allowed.
void mosSsl_DestroySocketHandle(PMosSslSocketHandle pHandle);
// Marks the session ended (no closing message is sent); MOS_RC__SUCCESS.
Mos_RC mosSsl_Disconnect(PMosSslSocketHandle pHandle);

// One handshake step. MOS_RC__SUCCESS once the library reports the session
// established (the call after the completing step, which answers PENDING);
// MOS_RC__PENDING with *pShouldWrite when ciphertext waits to be sent and
// *pShouldRead when the library needs more received bytes; another code
// (mosSsl_HandleError) when the handshake failed. MOS_RC__ILLEGAL for NULL.
Mos_RC mosSsl_Handshake(PMosSslSocketHandle pHandle, BOOL *pShouldRead, BOOL *pShouldWrite);
// The connecting side's check after the handshake: MOS_RC__CERT_VERIFY_FAILURE
// when the library's check failed or the peer's common name is none of
// allowedNames (compared over 256 characters; no names: any), MOS_RC__ERROR
// without a handle, a peer certificate or a common name.
Mos_RC mosSsl_VerifyPeer(PMosSslSocketHandle pHandle, const CHAR_A *const *allowedNames, UINT32 allowedNamesNum);
// The library's certificate check callback on handles with a record:
// records the peer's certificate and maps the failure (18 -> 523;
// 2, 19, 20, 21 -> 524; else 418).
int mosSsl_VerificationCallback(int status, X509_STORE_CTX *pX509Ctx);
// Maps a failed library call's result to a code: MOS_RC__NOT_CONN when the
// peer closed the session, MOS_RC__PENDING when the library waits for I/O,
// MOS_RC__ERROR otherwise (traced with the library's text).
Mos_RC mosSsl_HandleError(int sslRC, const CHAR_A *errorMsg, PMosSslSocketHandle pHandle);

// Appends bufSize received bytes to the read buffer: MOS_RC__SUCCESS;
// MOS_RC__ERROR when refused; MOS_RC__NO_RESOURCES when taken in part.
Mos_RC mosSsl_ReadPrepare(PMosSslSocketHandle pHandle, const void *buf, UINT32 bufSize);
// Decrypts up to bufSize bytes: SUCCESS with *pReadBytes > 0, else
// *pReadBytes 0 and mosSsl_HandleError's code (PENDING: feed more bytes).
Mos_RC mosSsl_Read(PMosSslSocketHandle pHandle, void *buf, UINT32 bufSize, UINT32 *pReadBytes);
// TRUE when decrypted bytes wait in the library.
BOOL mosSsl_HasPending(PMosSslSocketHandle pHandle);
// Encrypts bufSize bytes into the write buffer: SUCCESS with the count taken.
Mos_RC mosSsl_WritePrepare(PMosSslSocketHandle pHandle, const void *buf, UINT32 bufSize, UINT32 *pWriteBytes);
// The ciphertext waiting in the write buffer (mosSecurity_BioGetData).
Mos_RC mosSsl_WriteGetData(PMosSslSocketHandle pHandle, UINT8 **ppData, UINT32 *pDataSize);
// Empties the write buffer once all of its bytes are sent.
void mosSsl_WriteDone(PMosSslSocketHandle pHandle);

// Describes the peer's certificate: MOS_RC__NOT_FOUND without a handle or one.
Mos_RC mosSsl_QueryPeerCert(PMosSslSocketHandle pHandle, PMosSecurityCertQuery pQuery);
