/*
 * Runs TLS connections over memory buffers and records the certificate of a peer that failed the
 * check. The caller moves the bytes: received data goes in through mosSsl_ReadPrepare and comes
 * out decrypted from mosSsl_Read, while mosSsl_WritePrepare encrypts into the write buffer, which
 * the caller fetches with mosSsl_WriteGetData, sends, and empties with mosSsl_WriteDone. The
 * handshake uses the same two buffers. Each handle holds a reference on its context until it is
 * destroyed, which keeps mosSsl_UpdateConf from replacing that context. During verification the
 * library calls back into this code, which finds the caller's record through a data slot on the
 * connection.
 */
#include "usr/security/mos_ssl_handle.h"

#include <cerrno>
#include <cstring>

#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_ssl.h"

// ---- Peer-certificate records --------------------------------------------------------
PMosSecurityCertOpaque mosSecurity_AllocCertOpaque(void)
{
    PMosSecurityCertOpaque pCertOpq =
        static_cast<PMosSecurityCertOpaque>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(MosSecurityCertOpaque)));
    if (pCertOpq == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate opaque");
        return nullptr;
    }
    // Zeroing makes bValid FALSE and pEncodeBuf null, the "nothing stored yet" state that the
    // store, get and free functions test for.
    memset(pCertOpq, 0, sizeof(*pCertOpq));
    return pCertOpq;
}

void mosSecurity_FreeCertOpaque(PMosSecurityCertOpaque pCertOpq)
{
    if (pCertOpq == nullptr) {
        return;
    }
    // The buffer belongs to the record. It may be null in a valid record, when only a failure was
    // noted and no certificate stored.
    if (pCertOpq->bValid && pCertOpq->pEncodeBuf != nullptr) {
        mos_MemFree(pCertOpq->pEncodeBuf);
    }
    mos_MemFree(pCertOpq);
}

// Stores the certificate in encoded form, so the record does not depend on the lifetime of pCert.
// A record is filled once: a second call returns MOS_RC__ALREADY_EXISTS and keeps the first
// certificate.
Mos_RC mosSecurity_StoreCertInOpaque(PMosSecurityCertOpaque pCertOpq, X509 *pCert)
{
    if (pCertOpq == nullptr || pCert == nullptr) {
        return MOS_RC__INVALID;
    }
    if (pCertOpq->bValid) {
        return MOS_RC__ALREADY_EXISTS;
    }
    UINT32 len = 0;
    if (mosSecurity_GetCertEncodeLen(pCert, &len) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get the encoding length");
        return MOS_RC__ERROR;
    }
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len));
    if (pBuf == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate %d bytes", (int)len);
        return MOS_RC__NO_MEMORY;
    }
    if (mosSecurity_EncodeCert(pCert, pBuf) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to encode the certificate");
        mos_MemFree(pBuf);
        return MOS_RC__ERROR;
    }
    // The fields are set only after the encoding succeeded, so a failed call leaves the record
    // empty and usable for another try.
    pCertOpq->pEncodeBuf = pBuf;
    pCertOpq->bufSize = len;
    pCertOpq->rc = MOS_RC__SUCCESS;
    pCertOpq->bValid = TRUE;
    return MOS_RC__SUCCESS;
}

// Can follow mosSecurity_StoreCertInOpaque on the same record: the stored certificate stays and
// only the result and text change. A null pFailureStr keeps the text already there.
void mosSecurity_SetCertOpaqueFailure(PMosSecurityCertOpaque pCertOpq, Mos_RC rc, const CHAR_A *pFailureStr)
{
    if (pCertOpq == nullptr) {
        return;
    }
    if (pFailureStr != nullptr) {
        snprintf(pCertOpq->verifyErrStr, sizeof(pCertOpq->verifyErrStr), "%s", pFailureStr);
    }
    // A failure must not read as success, so MOS_RC__SUCCESS is turned into MOS_RC__ERROR; other
    // codes are kept.
    pCertOpq->rc = rc == MOS_RC__SUCCESS ? MOS_RC__ERROR : rc;
    pCertOpq->bValid = TRUE;
}

// Success means only that the stored bytes decoded into *ppCert. Whether the peer passed
// verification is in the record's rc, which is not returned here except for the one code tested
// below.
Mos_RC mosSecurity_GetCertFromOpaque(PMosSecurityCertOpaque pCertOpq, X509 **ppCert)
{
    if (pCertOpq == nullptr) {
        return MOS_RC__INVALID;
    }
    if (!pCertOpq->bValid) {
        return MOS_RC__NOT_FOUND;
    }
    // Tested before the buffer, because a record holding only this result has no certificate and
    // would otherwise come back as MOS_RC__INVALID.
    if (pCertOpq->rc == MOS_RC__NET_SECURITY_DISABLED_ON_SERVER) {
        return MOS_RC__NET_SECURITY_DISABLED_ON_SERVER;
    }
    if (pCertOpq->pEncodeBuf == nullptr ||
        mosSecurity_DecodeCert(pCertOpq->pEncodeBuf, pCertOpq->bufSize, ppCert) != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: The opaque %p is invalid", (void *)pCertOpq);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// ---- Memory buffers ------------------------------------------------------------------
BIO *mosSecurity_AllocMemBio(void)
{
    BIO *pBio = BIO_new_p(BIO_s_mem_p());
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create a memory BIO");
        return nullptr;
    }
    // An empty buffer means "nothing yet", never the end of the stream.
    BIO_ctrl_p(pBio, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
    return pBio;
}

// Hands out a pointer into the BIO's own memory without copying or consuming anything. The pointer
// holds only until the BIO is next written, read or reset, and the caller must not free it. With
// no bytes waiting the size is 0 and the result MOS_RC__NO_MORE_ELEMENTS.
Mos_RC mosSecurity_BioGetData(BIO *pBio, UINT8 **ppData, UINT32 *pDataSize)
{
    char *pData = nullptr;
    const long len = BIO_ctrl_p(pBio, BIO_CTRL_INFO, 0, &pData);
    if (len < 0) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get data from BIO");
        return MOS_RC__ERROR;
    }
    *ppData = reinterpret_cast<UINT8 *>(pData);
    *pDataSize = (UINT32)len;
    return len == 0 ? MOS_RC__NO_MORE_ELEMENTS : MOS_RC__SUCCESS;
}

// ---- Handles -------------------------------------------------------------------------
static void mosSsl_ClearErrors(void)
{
    mosSecurity_ClearLibErrors();
    errno = 0;
}

// Step 7 of creation: the peer check the context and the caller ask for.
static BOOL mosSsl_SetVerification(PMosSslSocketHandle pHandle, const MosSslSessionParams *pParams,
                                   PMosSslContextData pContextData)
{
    const int mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    // A caller that supplies a record gets the callback, which fills the record on failure.
    // Without one the library's own check runs with no callback, and when bDisableClientAuth is
    // set too, the mode the connection took from its context stays.
    if (pParams->pPeerCertOpq != nullptr) {
        // The slot holds the bare pointer, so the record must outlive any handshake on this
        // connection.
        if (SSL_set_ex_data_p(pHandle->pSsl, mosSsl_GetManager()->sslDataIndex, pParams->pPeerCertOpq) != 1) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set data (index = %d)", mosSsl_GetManager()->sslDataIndex);
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to set verification mode");
            return FALSE;
        }
        const int setMode = pContextData->bDisableClientAuth ? SSL_VERIFY_NONE : mode;
        SSL_set_verify_p(pHandle->pSsl, setMode, mosSsl_VerificationCallback);
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Verification mode is: 0x%x, call-back is %s set", setMode, "");
    } else if (!pContextData->bDisableClientAuth) {
        SSL_set_verify_p(pHandle->pSsl, mode, nullptr);
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Verification mode is: 0x%x, call-back is %s set", mode, "not");
    }
    return TRUE;
}

// Ownership changes hands midway. Until SSL_set_bio_p the two buffers belong to this function and
// are freed one by one; from then on the connection owns them, and mosSsl_DestroySocketHandle
// releases everything.
PMosSslSocketHandle mosSsl_CreateSocketHandle(const MosSslSessionParams *pParams, BOOL bIsServer)
{
    if (pParams->sslContextId >= MOS_SSL_CONTEXT_ID__LAST) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Invalid context ID (%d)", (int)pParams->sslContextId);
        return nullptr;
    }
    PMosSslSocketHandle pHandle =
        static_cast<PMosSslSocketHandle>(MOS_MEM_MALLOC_CAN_FAIL(sizeof(MosSslSocketHandle)));
    if (pHandle == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate socket handle");
        return nullptr;
    }
    memset(pHandle, 0, sizeof(*pHandle));
    pHandle->contextId = (MosSslContextIdType)pParams->sslContextId;
    // Taken before pSslCtx is read, so that mosSsl_UpdateConf cannot replace the context between
    // the read and SSL_new_p. Each failure path below has to give the reference back.
    PMosSslContextData pContextData = mosSsl_GetContextRef(pHandle->contextId);
    pHandle->pReadBio = mosSecurity_AllocMemBio();
    if (pHandle->pReadBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate read BIO");
    } else {
        pHandle->pWriteBio = mosSecurity_AllocMemBio();
        if (pHandle->pWriteBio == nullptr) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate write BIO");
        }
    }
    if (pHandle->pWriteBio != nullptr) {
        mosSsl_ClearErrors();
        // The context is null when TLS is switched off or nothing was built for this id; the
        // handle then fails like any other allocation.
        pHandle->pSsl = pContextData->pSslCtx != nullptr ? SSL_new_p(pContextData->pSslCtx) : nullptr;
        if (pHandle->pSsl == nullptr) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to create SSL object");
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate socket structure");
        }
    }
    // A null pSsl stands for a failure at any of the steps above, and the null checks free just
    // what was made.
    if (pHandle->pSsl == nullptr) {
        if (pHandle->pReadBio != nullptr) {
            BIO_free_p(pHandle->pReadBio);
        }
        if (pHandle->pWriteBio != nullptr) {
            BIO_free_p(pHandle->pWriteBio);
        }
        mosSsl_FreeContextRef(pHandle->contextId);
        mos_MemFree(pHandle);
        return nullptr;
    }
    SSL_set_bio_p(pHandle->pSsl, pHandle->pReadBio, pHandle->pWriteBio);
    if (!mosSsl_SetVerification(pHandle, pParams, pContextData)) {
        mosSsl_DestroySocketHandle(pHandle);
        return nullptr;
    }
    // Sets which side of the handshake SSL_do_handshake_p will play; it has to be known before the
    // first call.
    if (bIsServer) {
        SSL_set_accept_state_p(pHandle->pSsl);
    } else {
        SSL_set_connect_state_p(pHandle->pSsl);
    }
    return pHandle;
}

void mosSsl_DestroySocketHandle(PMosSslSocketHandle pHandle)
{
    if (pHandle == nullptr) {
        return;
    }
    // Frees both buffers along with the connection, so they must not be freed separately. The
    // context reference goes back only once the connection is gone.
    SSL_free_p(pHandle->pSsl);
    mosSsl_FreeContextRef(pHandle->contextId);
    mos_MemFree(pHandle);
}

// Only marks the handle as not connected. The connection, its buffers and the context reference
// stay until mosSsl_DestroySocketHandle.
Mos_RC mosSsl_Disconnect(PMosSslSocketHandle pHandle)
{
    if (pHandle == nullptr) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Disconnecting (handle: %p)", (void *)pHandle);
    pHandle->bConnected = FALSE;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Disconnected (handle: %p)", (void *)pHandle);
    return MOS_RC__SUCCESS;
}

// Turns a library result into a code the caller can act on: MOS_RC__PENDING to try again later,
// MOS_RC__NOT_CONN when the peer closed the session, MOS_RC__ERROR otherwise. It must run on the
// same thread right after the failed call, since the error queue and errno are per thread.
Mos_RC mosSsl_HandleError(int sslRC, const CHAR_A *errorMsg, PMosSslSocketHandle pHandle)
{
    // Saved first because the library calls below may change errno.
    const int savedErrno = errno;
    // A result of 0 together with the received-shutdown flag is the peer's orderly close, so it is
    // traced but not reported as an error.
    if (sslRC == 0 && (SSL_get_shutdown_p(pHandle->pSsl) & SSL_RECEIVED_SHUTDOWN) != 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "%s:, SSL session has been closed (handle: %p)", errorMsg,
                  (void *)pHandle);
        return MOS_RC__NOT_CONN;
    }
    const int err = SSL_get_error_p(pHandle->pSsl, sslRC);
    CHAR_A errStr[MOS_SECURITY_LIB__ERROR_STR_LEN];
    errStr[0] = '\0';
    switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return MOS_RC__PENDING;
    case SSL_ERROR_SYSCALL: {
        if (savedErrno == EAGAIN) {
            return MOS_RC__PENDING;
        }
        const unsigned long libErr = ERR_peek_last_error_p();
        if (libErr != 0) {
            ERR_error_string_n_p(libErr, errStr, sizeof(errStr));
        }
        // A negative result with an empty error queue names no actual failure and counts as "try
        // again": sslRC -1, errno 0 and no queued entry give MOS_RC__PENDING. A result of 0 in the
        // same state is an error.
        if (sslRC < 0) {
            if (libErr == 0) {
                return MOS_RC__PENDING;
            }
            MOS_ERROR(MOS_COMP_MOS, "ERROR: %s: %s, SSL error: %d (errno: %d)", errorMsg, errStr, err, savedErrno);
        } else {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: %s: %s, SSL error: %d", errorMsg, errStr, err);
        }
        return MOS_RC__ERROR;
    }
    case SSL_ERROR_SSL: {
        const unsigned long libErr = ERR_peek_last_error_p();
        if (libErr != 0) {
            ERR_error_string_n_p(libErr, errStr, sizeof(errStr));
        }
        MOS_ERROR(MOS_COMP_MOS, "ERROR: %s: %s, SSL error: %d", errorMsg, errStr, err);
        return MOS_RC__ERROR;
    }
    default:
        MOS_ERROR(MOS_COMP_MOS, "ERROR: %s:, SSL error: %d", errorMsg, err);
        return MOS_RC__ERROR;
    }
}

// Advances the handshake by one step and is called repeatedly. *pShouldWrite asks the caller to
// send what is in the write buffer, *pShouldRead to feed in more from the peer; both can be set at
// once.
Mos_RC mosSsl_Handshake(PMosSslSocketHandle pHandle, BOOL *pShouldRead, BOOL *pShouldWrite)
{
    if (pHandle == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Invalid handle");
        return MOS_RC__ILLEGAL;
    }
    *pShouldRead = FALSE;
    *pShouldWrite = FALSE;
    if (SSL_is_init_finished_p(pHandle->pSsl)) {
        pHandle->bConnected = TRUE;
        return MOS_RC__SUCCESS;
    }
    mosSsl_ClearErrors();
    const int ret = SSL_do_handshake_p(pHandle->pSsl);
    // Checked whatever the result was, because a step that ends in an error may still have
    // produced bytes for the peer, such as an alert.
    if (BIO_ctrl_pending_p(pHandle->pWriteBio) > 0) {
        *pShouldWrite = TRUE;
    }
    // Even a finished handshake returns MOS_RC__PENDING, since its last message may still sit in
    // the write buffer. The next call sees the finished state above, sets bConnected and returns
    // success.
    if (ret > 0) {
        return MOS_RC__PENDING;
    }
    // A result of 0 is a handshake the library ended: retrying it would
    // only spin, so it is reported like any other failure.
    if (ret < 0 && SSL_get_error_p(pHandle->pSsl, ret) == SSL_ERROR_WANT_READ) {
        *pShouldRead = TRUE;
        return MOS_RC__PENDING;
    }
    return mosSsl_HandleError(ret, "Handshake", pHandle);
}

// Meant for use after the handshake. The library's verification result comes first; then the
// subject's common name must equal one of allowedNames, compared with case. With a null or empty
// list the verification result alone decides.
Mos_RC mosSsl_VerifyPeer(PMosSslSocketHandle pHandle, const CHAR_A *const *allowedNames, UINT32 allowedNamesNum)
{
    if (pHandle == nullptr || pHandle->pSsl == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Invalid SSL handle (%p)", (void *)pHandle);
        return MOS_RC__ERROR;
    }
    const long verifyResult = SSL_get_verify_result_p(pHandle->pSsl);
    if (verifyResult != X509_V_OK) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: SSL certificate verification failed (%s)",
                    X509_verify_cert_error_string_p(verifyResult));
        return MOS_RC__CERT_VERIFY_FAILURE;
    }
    if (allowedNames == nullptr || allowedNamesNum == 0) {
        return MOS_RC__SUCCESS;
    }
    X509 *pCert = SSL_get1_peer_certificate_p(pHandle->pSsl);
    if (pCert == nullptr) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to get peer certificate");
        return MOS_RC__ERROR;
    }
    CHAR_A commonName[MOS_SSL_MAX_COMMON_NAME];
    const int len = X509_NAME_get_text_by_NID_p(X509_get_subject_name_p(pCert), NID_commonName, commonName,
                                                sizeof(commonName));
    // Can be freed already, as the name was copied into commonName; the subject name itself
    // belongs to the certificate and must not be used after this.
    X509_free_p(pCert);
    // A negative length means the subject has no common name to compare, which is reported as an
    // error and not as a mismatch.
    if (len < 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to get certificate's subject name");
        return MOS_RC__ERROR;
    }
    for (UINT32 i = 0; i < allowedNamesNum; i++) {
        if (strncmp(commonName, allowedNames[i], MOS_SSL_MAX_COMMON_NAME) == 0) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Verified certificate of %s", commonName);
            return MOS_RC__SUCCESS;
        }
    }
    MOS_WARNING(MOS_COMP_MOS, "WARNING: Certificate of '%s' is not allowed", commonName);
    return MOS_RC__CERT_VERIFY_FAILURE;
}

// Separates a peer that signed its own certificate from one whose issuer is not known or trusted
// here. Other reasons, an expired certificate for example, become MOS_RC__CERT_VERIFY_FAILURE.
static Mos_RC mosSsl_MapVerifyError(int verifyErr)
{
    switch (verifyErr) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return MOS_RC__SELF_SIGNED_CERT_NOT_TRUSTED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return MOS_RC__ISSUER_CERT_NOT_TRUSTED;
    default:
        return MOS_RC__CERT_VERIFY_FAILURE;
    }
}

// Called by the library during chain checking, with status 1 when the step passed. On a failure it
// saves the peer's certificate and the reason in the caller's record. Each path after the first
// test returns 0, so trouble with the record never turns a failed check into a passed one.
int mosSsl_VerificationCallback(int status, X509_STORE_CTX *pX509Ctx)
{
    if (status == 1) {
        return 1;
    }
    STACK_OF(X509) *pChain = X509_STORE_CTX_get0_chain_p(pX509Ctx);
    if (pChain == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Failed to get the certificate chain");
        return 0;
    }
    // Entry 0 of the chain is the peer's own certificate. It is the one saved even if the error
    // concerns an issuer further up.
    X509 *pCert = static_cast<X509 *>(OPENSSL_sk_value_p(reinterpret_cast<const OPENSSL_STACK *>(pChain), 0));
    if (pCert == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Failed to get the certificate");
        return 0;
    }
    // The library attaches the connection to the verification context under this index, and it is
    // the only way from here to the caller's record.
    SSL *pSsl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data_p(pX509Ctx, SSL_get_ex_data_X509_STORE_CTX_idx_p()));
    if (pSsl == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Failed to get the SSL struct");
        return 0;
    }
    PMosSecurityCertOpaque pCertOpq =
        static_cast<PMosSecurityCertOpaque>(SSL_get_ex_data_p(pSsl, mosSsl_GetManager()->sslDataIndex));
    if (pCertOpq == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Failed to get the opaque");
        return 0;
    }
    const Mos_RC storeRc = mosSecurity_StoreCertInOpaque(pCertOpq, pCert);
    // A record that already holds a certificate keeps it, but its failure reason is still updated
    // below.
    if (storeRc != MOS_RC__SUCCESS && storeRc != MOS_RC__ALREADY_EXISTS) {
        MOS_WARNING(MOS_COMP_MOS, "WARNING: Failed to store certificate in opaque");
        return 0;
    }
    int verifyErr = 0;
    const CHAR_A *pErrStr = nullptr;
    mosSecurity_PrintLibX509StoreCtxError("SSL certificate verification error", pX509Ctx, &verifyErr, &pErrStr);
    mosSecurity_SetCertOpaqueFailure(pCertOpq, mosSsl_MapVerifyError(verifyErr), pErrStr);
    return 0;
}

// Puts bytes received from the network into the read buffer, from which the handshake and
// mosSsl_Read take them; nothing is decrypted yet. bufSize must be above 0, because a write of
// zero bytes counts as a failure.
Mos_RC mosSsl_ReadPrepare(PMosSslSocketHandle pHandle, const void *buf, UINT32 bufSize)
{
    mosSsl_ClearErrors();
    const int written = BIO_write_p(pHandle->pReadBio, buf, (int)bufSize);
    if (written < 1) {
        mosSecurity_PrintLibError("Failed to prepare read");
        return MOS_RC__ERROR;
    }
    if ((UINT32)written < bufSize) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Wrote only %u bytes (instead of %u)", (UINT32)written, bufSize);
        return MOS_RC__NO_RESOURCES;
    }
    return MOS_RC__SUCCESS;
}

// Decrypts from the read buffer. When that holds no complete record yet, the result is
// MOS_RC__PENDING with *pReadBytes 0, and the caller has to feed more through mosSsl_ReadPrepare.
Mos_RC mosSsl_Read(PMosSslSocketHandle pHandle, void *buf, UINT32 bufSize, UINT32 *pReadBytes)
{
    mosSsl_ClearErrors();
    const int ret = SSL_read_p(pHandle->pSsl, buf, (int)bufSize);
    if (ret > 0) {
        *pReadBytes = (UINT32)ret;
        return MOS_RC__SUCCESS;
    }
    *pReadBytes = 0;
    return mosSsl_HandleError(ret, "SSL I/O failed", pHandle);
}

// Looks in two places: plaintext already decrypted but not collected, and raw bytes not yet taken
// in. Reading 100 bytes of a 300-byte record leaves 200 in the first while the second may be
// empty. TRUE does not promise data from the next mosSsl_Read, as the raw bytes may be part of a
// record.
BOOL mosSsl_HasPending(PMosSslSocketHandle pHandle)
{
    return SSL_pending_p(pHandle->pSsl) > 0 || BIO_ctrl_pending_p(pHandle->pReadBio) > 0;
}

// Encrypts into the write buffer and sends nothing itself. *pWriteBytes counts plaintext accepted;
// the encrypted data fetched by mosSsl_WriteGetData is longer.
Mos_RC mosSsl_WritePrepare(PMosSslSocketHandle pHandle, const void *buf, UINT32 bufSize, UINT32 *pWriteBytes)
{
    mosSsl_ClearErrors();
    const int ret = SSL_write_p(pHandle->pSsl, buf, (int)bufSize);
    if (ret > 0) {
        *pWriteBytes = (UINT32)ret;
        return MOS_RC__SUCCESS;
    }
    *pWriteBytes = 0;
    return mosSsl_HandleError(ret, "SSL I/O failed", pHandle);
}

// The data stays in the buffer, so calling again before mosSsl_WriteDone returns the same bytes.
Mos_RC mosSsl_WriteGetData(PMosSslSocketHandle pHandle, UINT8 **ppData, UINT32 *pDataSize)
{
    return mosSecurity_BioGetData(pHandle->pWriteBio, ppData, pDataSize);
}

// Drops the whole write buffer, not just a part. Call it after everything from mosSsl_WriteGetData
// has been sent, with no write or handshake step in between, or unsent bytes are lost and the
// peer's stream breaks.
void mosSsl_WriteDone(PMosSslSocketHandle pHandle)
{
    BIO_ctrl_p(pHandle->pWriteBio, BIO_CTRL_RESET, 0, nullptr);
}

Mos_RC mosSsl_QueryPeerCert(PMosSslSocketHandle pHandle, PMosSecurityCertQuery pQuery)
{
    if (pHandle == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Invalid handle");
        return MOS_RC__NOT_FOUND;
    }
    X509 *pCert = SSL_get1_peer_certificate_p(pHandle->pSsl);
    if (pCert == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get peer's certificate (handle: %p)", (void *)pHandle);
        return MOS_RC__NOT_FOUND;
    }
    const Mos_RC rc = mosSecurity_QueryCert(pCert, pQuery);
    // The getter took a reference of its own for this function, so it is released whether or not
    // the query succeeded.
    X509_free_p(pCert);
    return rc;
}
