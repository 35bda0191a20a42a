/*
 * Proves a node's identity with a challenge and a signed response, and signs certificate requests
 * with the node's key. One global manager holds the certificate, private key, trust store and
 * digest context, all loaded from a configuration that can be replaced at run time. One side
 * creates a challenge of random bytes and the peer's identifier; the peer signs both and returns
 * them with its certificate; the first side then checks the echo, the certificate and the
 * signature. Work that needs the manager's keys runs under its lock, which exists between
 * mosAuth_Init and mosAuth_Fini. Lengths inside messages are big-endian.
 */
#include "usr/security/mos_auth.h"

#include <endian.h>

#include <cstdio>
#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_security_cert.h"
#include "usr/security/mos_security_keypair.h"
#include "usr/security/mos_security_lib.h"
#include "usr/security/mos_ssl_handle.h"

// The single state of the process. Apart from bLockCreated, which is read atomically, the
// configuration in it is to be touched under the lock once mosAuth_Init has published it.
static MosAuth_Manager mosAuth_Manager_G;

MosAuth_Manager *mosAuth_GetManager(void)
{
    return &mosAuth_Manager_G;
}

// PEM_read_PrivateKey calls this back for an encrypted key. The password is in the manager only
// while mosAuth_LoadKeyPair runs, so the callback is of use only during that call.
int mosAuth_PasswordCB(char *buf, int size, int, void *)
{
    return mosSecurity_CopyPassword(buf, size, mosAuth_Manager_G.password, sizeof(Password));
}

// ---- Configuration -------------------------------------------------------------------
static void mosAuth_DeleteConf(void)
{
    // Each pointer is set to null after its release, so this can run on a partly loaded or already
    // empty state. The lock and the blocking object are left alone, because a new configuration
    // may follow.
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    if (pMgr->pContext != nullptr) {
        EVP_MD_CTX_free_p(pMgr->pContext);
        pMgr->pContext = nullptr;
    }
    mosSecurity_FreeCert(pMgr->pCertificate);
    pMgr->pCertificate = nullptr;
    if (pMgr->pPrivateKey != nullptr) {
        EVP_PKEY_free_p(pMgr->pPrivateKey);
        pMgr->pPrivateKey = nullptr;
    }
    if (pMgr->pTrustCertStore != nullptr) {
        X509_STORE_free_p(pMgr->pTrustCertStore);
        pMgr->pTrustCertStore = nullptr;
    }
    pMgr->bEnable = FALSE;
}

// Certificate and private key from the PEM file keyPairFile.
static Mos_RC mosAuth_LoadKeyPair(const MosAuthConf *pConf)
{
    // Expects the certificate and key pointers to be null on entry: the final check takes a null
    // private key as the sign of failure. What was loaded before a failure stays in the manager
    // for mosAuth_ApplyConf to release.
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    FILE *pFile = fopen(pConf->keyPairFile, "r");
    if (pFile == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open file %s", pConf->keyPairFile);
        MOS_ERROR(MOS_COMP_MOS, "Failed to load key-pair");
        return MOS_RC__ERROR_LOADING_AUTH_KEY_PAIR;
    }
    // The callback takes no context pointer here and reads the password from the manager, so it
    // must be in place before the key is read.
    memcpy(pMgr->password, pConf->password, sizeof(Password));
    // Drops errors left in the library's queue by earlier calls, so that what is printed below
    // belongs to this load.
    mosSecurity_ClearLibErrors();
    pMgr->pCertificate = PEM_read_X509_p(pFile, nullptr, nullptr, nullptr);
    if (pMgr->pCertificate == nullptr) {
        mosSecurity_PrintLibError("PEM_read_X509");
        MOS_ERROR(MOS_COMP_MOS, "Failed to read certificate from %s", pConf->keyPairFile);
    } else {
        // Both items are in one file. Reading the certificate moved the position past it, so
        // starting over finds the key whether it stands before or after the certificate.
        rewind(pFile);
        pMgr->pPrivateKey = PEM_read_PrivateKey_p(pFile, nullptr, mosAuth_PasswordCB, nullptr);
        if (pMgr->pPrivateKey == nullptr) {
            mosSecurity_PrintLibError("PEM_read_PrivateKey");
            MOS_ERROR(MOS_COMP_MOS, "Failed to read private key from %s", pConf->keyPairFile);
        }
    }
    // Reached on success and on failure alike, so the password copy does not outlive the load.
    // OPENSSL_cleanse is used because a plain memset of data no longer read may be optimized away.
    OPENSSL_cleanse_p(pMgr->password, sizeof(Password));
    fclose(pFile);
    // Covers both failures: when the certificate could not be read, the key was not tried and is
    // still null.
    if (pMgr->pPrivateKey == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to load key-pair");
        return MOS_RC__ERROR_LOADING_AUTH_KEY_PAIR;
    }
    return MOS_RC__SUCCESS;
}

static Mos_RC mosAuth_LoadTrust(const MosAuthConf *pConf)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    // The store is created even when no file is named. An empty store lets the configuration load,
    // but it holds no trust anchor for a peer's certificate to verify against.
    pMgr->pTrustCertStore = X509_STORE_new_p();
    BOOL bLoaded = pMgr->pTrustCertStore != nullptr;
    if (!bLoaded) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create cert store");
    } else if (pConf->trustedCertFile[0] == '\0') {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "No certificates file");
    } else {
        mosSecurity_ClearLibErrors();
        // The null argument is the directory of certificates; trust comes from the one file alone.
        bLoaded = X509_STORE_load_locations_p(pMgr->pTrustCertStore, pConf->trustedCertFile, nullptr) == 1;
        if (!bLoaded) {
            mosSecurity_PrintLibError("Failed to load certificates");
        }
    }
    if (!bLoaded) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to load certificates");
        return MOS_RC__ERROR_LOADING_AUTH_TRUST;
    }
    return MOS_RC__SUCCESS;
}

// Loads pConf into the cleared state; a failure releases what was loaded.
static Mos_RC mosAuth_ApplyConf(const MosAuthConf *pConf)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    // Reached through mosAuth_UpdateConf as well, where the previous configuration is already gone
    // by now, so a null pointer leaves authentication off.
    if (pConf == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid authentication configuration");
        return MOS_RC__ERROR;
    }
    // Switching authentication off is a valid configuration and counts as success; no file is
    // opened.
    if (!pConf->bEnable) {
        pMgr->bEnable = FALSE;
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Auth is disabled");
        return MOS_RC__SUCCESS;
    }
    // The password is left out of the trace on purpose of what is listed: only the state and the
    // two file names are written.
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
              "The authentication configuration is:\n\tState: %s\n\tKey Pair File: %s\n\tTrusted Certificates "
              "File: %s\n\n",
              "Enabled", pConf->keyPairFile, pConf->trustedCertFile);
    // One digest context serves both signing and verifying, which is one reason why those steps
    // must hold the lock.
    pMgr->pContext = EVP_MD_CTX_new_p();
    Mos_RC rc = MOS_RC__SUCCESS;
    if (pMgr->pContext == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create context");
        rc = MOS_RC__ERROR;
    } else if (pConf->keyPairFile[0] != '\0') {
        rc = mosAuth_LoadKeyPair(pConf);
    } else {
        // Without a key pair the configuration still loads, but mosAuth_CreateSignedCertMsg then
        // answers MOS_RC__ERROR, since it needs both the key and the certificate.
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "No key-pair file");
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosAuth_LoadTrust(pConf);
    }
    if (rc != MOS_RC__SUCCESS) {
        mosAuth_DeleteConf();
        return rc;
    }
    // Set last, after the context, the key pair if named and the trust store are in place, so that
    // an enabled manager is a fully loaded one.
    pMgr->bEnable = TRUE;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Applied configuration successfully");
    return MOS_RC__SUCCESS;
}

// Must finish before other threads use the manager and must not be repeated without mosAuth_Fini,
// because it overwrites the whole state, lock included.
Mos_RC mosAuth_Init(const MosAuthConf *pConf)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    memset(pMgr, 0, sizeof(*pMgr));
    if (mosBlocking_Create(&pMgr->blockingObj, "MOS_Auth_Blocking", 1) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create blocking object");
        return MOS_RC__ERROR;
    }
    // Adaptive: signing holds the lock for a millisecond or more.
    mosFastlock_CreateAdaptive(&pMgr->lock, 0);
    // Runs without the lock: bLockCreated is still FALSE, so the other entry points that need the
    // lock turn back before touching the state.
    const Mos_RC rc = mosAuth_ApplyConf(pConf);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to apply configuration (%s)", mosRC_GetStr(rc));
        // mosAuth_ApplyConf has already released its own objects, so only the lock and the
        // blocking object are left to undo.
        mosFastlock_Destroy(&pMgr->lock);
        mosBlocking_Destroy(&pMgr->blockingObj);
        memset(pMgr, 0, sizeof(*pMgr));
        return rc;
    }
    // The release store pairs with the acquire loads elsewhere: a thread that sees TRUE also sees
    // the finished lock and configuration. It is set for a disabled configuration too, so that
    // mosAuth_UpdateConf can enable authentication later.
    __atomic_store_n(&pMgr->bLockCreated, TRUE, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Authentication initialized successfully");
    return MOS_RC__SUCCESS;
}

void mosAuth_Fini(void)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    // Makes the call harmless before a successful mosAuth_Init and when it is repeated.
    if (!__atomic_load_n(&pMgr->bLockCreated, __ATOMIC_ACQUIRE)) {
        return;
    }
    // Cleared before anything is torn down, so that new callers are turned away. It does not wait
    // for calls already past their check; the caller has to see that those have ended.
    __atomic_store_n(&pMgr->bLockCreated, FALSE, __ATOMIC_RELEASE);
    mosAuth_DeleteConf();
    mosFastlock_Destroy(&pMgr->lock);
    mosBlocking_Destroy(&pMgr->blockingObj);
    memset(pMgr, 0, sizeof(*pMgr));
}

// Takes the lock when authentication is on; otherwise traces and answers
// MOS_RC__NOT_READY with the lock not held. Before mosAuth_Init there is no
// lock to take: a manager may ask before security was ever started.
static Mos_RC mosAuth_LockEnabled(void)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    if (!__atomic_load_n(&pMgr->bLockCreated, __ATOMIC_ACQUIRE)) {
        MOS_WARNING(MOS_COMP_MOS, "Authentication is disabled");
        return MOS_RC__NOT_READY;
    }
    mosFastlock_Acquire(&pMgr->lock);
    // bEnable is read under the lock because mosAuth_UpdateConf changes it there. On success the
    // lock stays held, and the caller must release it on each of its paths.
    if (!pMgr->bEnable) {
        mosFastlock_Release(&pMgr->lock);
        MOS_WARNING(MOS_COMP_MOS, "Authentication is disabled");
        return MOS_RC__NOT_READY;
    }
    return MOS_RC__SUCCESS;
}

// Replaces the configuration as a whole. The old one is not kept for a fallback: when the new one
// fails to load, authentication stays disabled until a later update succeeds.
Mos_RC mosAuth_UpdateConf(const MosAuthConf *pConf)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    if (!__atomic_load_n(&pMgr->bLockCreated, __ATOMIC_ACQUIRE)) {
        MOS_WARNING(MOS_COMP_MOS, "Authentication is not initialized");
        return MOS_RC__NOT_READY;
    }
    // Deleting and loading happen in one hold of the lock, so a signer or verifier sees either the
    // old or the new configuration, not a mix. File reading is part of that hold, and other
    // callers wait for it.
    mosFastlock_Acquire(&pMgr->lock);
    mosAuth_DeleteConf();
    const Mos_RC rc = mosAuth_ApplyConf(pConf);
    mosFastlock_Release(&pMgr->lock);
    return rc;
}

// Fits mosAuth_UpdateConf to the signature of a work function; its result code travels back as an
// int.
static int mosAuth_UpdateConfWork(void *pContext)
{
    return (int)mosAuth_UpdateConf(static_cast<const MosAuthConf *>(pContext));
}

// The returned MOS_RC__SUCCESS does not tell how the update went; that code is what the work
// function returns. The blocking object must exist, so mosAuth_Init has to come first.
Mos_RC mosAuth_UpdateConfAsync(MosBlocking_Req *pReq, const MosAuthConf *pConf)
{
    memset(pReq, 0, sizeof(*pReq));
    pReq->workFunc = mosAuth_UpdateConfWork;
    // Only the pointer is stored, so *pConf must stay valid until the work has run. The const is
    // dropped to fit the field, and the work function puts it back.
    pReq->pContext = const_cast<MosAuthConf *>(pConf);
    (void)mosBlocking_SubmitWait(&mosAuth_Manager_G.blockingObj, pReq);
    return MOS_RC__SUCCESS;
}

// ---- Messages ------------------------------------------------------------------------
const MosAuthChallengeMsg *mosAuth_ChallengeMsgSanityCheck(const void *pChallengeData, UINT32 challengeDataLen)
{
    // The fixed header must be there in full before its length fields may be read.
    if (challengeDataLen < MOS_AUTH_CHALLENGE__HDR_SIZE) {
        MOS_WARNING(MOS_COMP_MOS, "Challenge is too short (%u)", challengeDataLen);
        return nullptr;
    }
    const MosAuthChallengeMsg *pMsg = static_cast<const MosAuthChallengeMsg *>(pChallengeData);
    const UINT32 randomLen = be32toh(pMsg->randomLen);
    const UINT32 peerIdLen = be32toh(pMsg->peerIdLen);
    // The random bytes sit in a fixed-size field. A shorter length is accepted, while a longer one
    // would make later reads run past the field.
    if (randomLen > MOS_AUTH_RANDOM_BYTES_LEN) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid Challenge - random length is %u", randomLen);
        return nullptr;
    }
    // The identifier must fill the rest exactly: with a 5-byte identifier the message is the
    // header plus 5 bytes. Adding in 64 bits keeps a huge peerIdLen from wrapping round to a
    // matching sum.
    if ((UINT64)MOS_AUTH_CHALLENGE__HDR_SIZE + peerIdLen != challengeDataLen) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid Challenge - peer id length is %u", peerIdLen);
        return nullptr;
    }
    return pMsg;
}

const MosAuthResponseMsg *mosAuth_ResponseMsgSanityCheck(const void *pResponseData, UINT32 responseDataLen)
{
    // True for anything shorter than the header, so the four lengths can be read below.
    if (responseDataLen <= MOS_AUTH_RESPONSE__HDR_SIZE - 1) {
        MOS_WARNING(MOS_COMP_MOS, "Response is too short (%u)", responseDataLen);
        return nullptr;
    }
    const MosAuthResponseMsg *pMsg = static_cast<const MosAuthResponseMsg *>(pResponseData);
    // In 64 bits, so that lengths cannot wrap around to the received length.
    const UINT64 total = (UINT64)MOS_AUTH_RESPONSE__HDR_SIZE + be32toh(pMsg->randomLen) + be32toh(pMsg->idLen) +
                         be32toh(pMsg->certLen) + be32toh(pMsg->sigLen);
    // An exact match means that the four parts, laid one after another, end at the last received
    // byte. mosAuth_VerifyLocked depends on this when it derives its pointers.
    if (total != responseDataLen) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid response - total length is %lu instead of %u", (unsigned long)total,
                    responseDataLen);
        return nullptr;
    }
    // Zero is the same in both byte orders, so no conversion is needed for this test or the next
    // one.
    if (pMsg->certLen == 0) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid response - no certificate");
        return nullptr;
    }
    if (pMsg->sigLen == 0) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid response - no signature");
        return nullptr;
    }
    return pMsg;
}

static void mosAuth_CopyPart(UINT8 **ppPos, const void *pPart, UINT32 len)
{
    // A null part is skipped but its length still counts, which leaves a gap for the caller to
    // fill. mosAuth_BuildResponse uses this to encode the certificate in place.
    if (pPart != nullptr && len > 0) {
        memcpy(*ppPos, pPart, len);
    }
    *ppPos += len;
}

// Lays out the header, then random bytes, identifier, certificate and signature without padding.
// The caller owns the result and frees it with mosAuth_DestroyMsg; on failure the result is null
// and *pMsgLen is untouched.
UINT8 *mosAuth_AllocResponseMsg(const void *pRandom, UINT32 randomLen, const void *pId, UINT32 idLen,
                                const void *pCertData, UINT32 certDataLen, const void *pSig, UINT32 sigLen,
                                UINT32 *pMsgLen)
{
    // Four 32-bit lengths cannot overflow a 64-bit sum. A total above UINT32_MAX is refused, since
    // *pMsgLen could not express it.
    const UINT64 len = (UINT64)MOS_AUTH_RESPONSE__HDR_SIZE + randomLen + idLen + certDataLen + sigLen;
    UINT8 *pBuf = len <= UINT32_MAX ? static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len)) : nullptr;
    if (pBuf == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to allocate %lu bytes for message", (unsigned long)len);
        return nullptr;
    }
    MosAuthResponseMsg hdr = {htobe32(randomLen), htobe32(idLen), htobe32(certDataLen), htobe32(sigLen)};
    memcpy(pBuf, &hdr, sizeof(hdr));
    UINT8 *pPos = pBuf + sizeof(hdr);
    mosAuth_CopyPart(&pPos, pRandom, randomLen);
    mosAuth_CopyPart(&pPos, pId, idLen);
    mosAuth_CopyPart(&pPos, pCertData, certDataLen);
    mosAuth_CopyPart(&pPos, pSig, sigLen);
    *pMsgLen = (UINT32)len;
    return pBuf;
}

void mosAuth_DestroyMsg(void *pBuf)
{
    // Null is accepted, so that error paths can pass buffers that were not allocated.
    if (pBuf != nullptr) {
        mos_MemFree(pBuf);
    }
}

// Signs dataLen bytes at pData with the node's key; the signature in
// *ppSig (heap) and *pSigLen. Called under the lock.
static Mos_RC mosAuth_Sign(const UINT8 *pData, UINT32 dataLen, UINT8 **ppSig, UINT32 *pSigLen)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    EVP_MD_CTX *pCtx = pMgr->pContext;
    // Starts as an error, and only the last branch changes it, so a failure at any step of the
    // chain falls through to the common cleanup.
    Mos_RC rc = MOS_RC__ERROR;
    size_t sigLen = 0;
    UINT8 *pSig = nullptr;
    mosSecurity_ClearLibErrors();
    // The context is shared with verification, so state from an earlier operation is dropped
    // before a new one starts.
    EVP_MD_CTX_reset_p(pCtx);
    if (EVP_DigestSignInit_p(pCtx, nullptr, EVP_sha256_p(), nullptr, pMgr->pPrivateKey) != 1) {
        mosSecurity_PrintLibError("Sign init failed");
    } else if (EVP_DigestSignUpdate_p(pCtx, pData, dataLen) != 1) {
        // With a null buffer this call only asks for the largest possible signature size, which
        // the allocation then uses.
        mosSecurity_PrintLibError("Sign update failed");
    } else if (EVP_DigestSignFinal_p(pCtx, nullptr, &sigLen) != 1) {
        mosSecurity_PrintLibError("Failed to get signature's size");
    } else if ((pSig = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(sigLen))) == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to allocate %u bytes", (UINT32)sigLen);
    } else if (EVP_DigestSignFinal_p(pCtx, pSig, &sigLen) != 1) {
        mosSecurity_PrintLibError("Signature failed");
    } else {
        rc = MOS_RC__SUCCESS;
    }
    // Done on success and failure, so that the context does not keep a reference to the key after
    // the operation.
    EVP_MD_CTX_reset_p(pCtx);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to sign %d bytes", (int)dataLen);
        mosAuth_DestroyMsg(pSig);
        return rc;
    }
    *ppSig = pSig;
    *pSigLen = (UINT32)sigLen;
    return MOS_RC__SUCCESS;
}

// Steps under the lock: sign random and identifier, then lay out the
// response with the DER certificate. *ppBuf is set only on success.
static Mos_RC mosAuth_BuildResponse(const UINT8 *pRandom, UINT32 randomLen, const UINT8 *pId, UINT32 idLen,
                                    UINT8 **ppBuf, UINT32 *pLen)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    UINT32 dataMsgLen = 0;
    // A scratch message without certificate and signature; it serves to place the random bytes and
    // the identifier next to each other for signing.
    UINT8 *pDataMsg = mosAuth_AllocResponseMsg(pRandom, randomLen, pId, idLen, nullptr, 0, nullptr, 0, &dataMsgLen);
    if (pDataMsg == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to allocate memory for data");
        return MOS_RC__NO_RESOURCES;
    }
    UINT8 *pSig = nullptr;
    UINT32 sigLen = 0;
    UINT32 certLen = 0;
    UINT8 *pBuf = nullptr;
    // The header is skipped, so the signature covers the random bytes and the identifier only.
    // mosAuth_VerifyLocked checks exactly the same range.
    Mos_RC rc = mosAuth_Sign(pDataMsg + MOS_AUTH_RESPONSE__HDR_SIZE, randomLen + idLen, &pSig, &sigLen);
    if (rc == MOS_RC__SUCCESS && pMgr->pCertificate == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get certificate's length");
        rc = MOS_RC__ERROR;
    } else if (rc == MOS_RC__SUCCESS && mosSecurity_GetCertEncodeLen(pMgr->pCertificate, &certLen) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get certificate's length");
        rc = MOS_RC__ERROR;
    }
    if (rc == MOS_RC__SUCCESS) {
        // A null certificate with its real length reserves the gap. With 32 random bytes and a
        // 5-byte identifier, the certificate starts 37 bytes after the header and the signature
        // certLen bytes later. *pLen is set here, so it has meaning only when the whole function
        // succeeds.
        pBuf = mosAuth_AllocResponseMsg(pRandom, randomLen, pId, idLen, nullptr, certLen, pSig, sigLen, pLen);
        if (pBuf == nullptr) {
            MOS_ERROR(MOS_COMP_MOS, "Failed to allocate memory for the response");
            rc = MOS_RC__NO_RESOURCES;
        } else if (mosSecurity_EncodeCert(pMgr->pCertificate,
                                          pBuf + MOS_AUTH_RESPONSE__HDR_SIZE + randomLen + idLen) != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_MOS, "Failed to encode the certificate");
            rc = MOS_RC__ERROR;
        }
    }
    // The response holds its own copies, so the scratch message and the signature go on each path.
    mosAuth_DestroyMsg(pDataMsg);
    mosAuth_DestroyMsg(pSig);
    if (rc != MOS_RC__SUCCESS) {
        mosAuth_DestroyMsg(pBuf);
        return rc;
    }
    *ppBuf = pBuf;
    return MOS_RC__SUCCESS;
}

Mos_RC mosAuth_CreateResponseMsg(const void *pId, UINT32 idLen, const void *pChallengeData,
                                 UINT32 challengeDataLen, UINT8 **ppBuf, UINT32 *pLen)
{
    const MosAuthChallengeMsg *pChallenge = mosAuth_ChallengeMsgSanityCheck(pChallengeData, challengeDataLen);
    if (pChallenge == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid challenge message");
        return MOS_RC__INVALID;
    }
    const UINT8 *pPeerId = static_cast<const UINT8 *>(pChallengeData) + MOS_AUTH_CHALLENGE__HDR_SIZE;
    // Answers a challenge only when it names this node's own identifier. The lengths are compared
    // first, so memcmp stays inside both buffers.
    if (idLen == 0 || idLen != be32toh(pChallenge->peerIdLen) || memcmp(pId, pPeerId, idLen) != 0) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid identifier");
        return MOS_RC__INVALID;
    }
    // The message checks above need no shared state and come before the lock; a malformed
    // challenge does not make others wait.
    Mos_RC rc = mosAuth_LockEnabled();
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // On success the caller owns *ppBuf and frees it with mosAuth_DestroyMsg.
    rc = mosAuth_BuildResponse(pChallenge->randomData, be32toh(pChallenge->randomLen), pPeerId, idLen, ppBuf, pLen);
    mosFastlock_Release(&mosAuth_Manager_G.lock);
    return rc;
}

// Step 3: the certificate in PEM form, copied into a buffer of ours.
static Mos_RC mosAuth_CertToPem(X509 *pCert, UINT8 **ppCertBuf, UINT32 *pCertLen)
{
    BIO *pBio = mosSecurity_AllocMemBio();
    if (pBio == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate memory BIO");
        return MOS_RC__NO_RESOURCES;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    UINT8 *pData = nullptr;
    UINT32 len = 0;
    if (PEM_write_bio_X509_p(pBio, pCert) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to write the certificate");
        rc = MOS_RC__ERROR;
    } else if (mosSecurity_BioGetData(pBio, &pData, &len) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to get data from BIO");
        rc = MOS_RC__ERROR;
    } else {
        *ppCertBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len));
        if (*ppCertBuf == nullptr) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to allocate buffer (length %ld)", (long)len);
            rc = MOS_RC__NO_RESOURCES;
        } else {
            // The data belongs to the BIO and goes with it below, hence the copy. Exactly len
            // bytes are copied and no terminating zero is added, so the caller must use the
            // length.
            memcpy(*ppCertBuf, pData, len);
            *pCertLen = len;
        }
    }
    BIO_free_p(pBio);
    return rc;
}

// Turns a certificate request into a PEM certificate issued by this node. The caller owns
// *ppCertBuf on success.
Mos_RC mosAuth_CreateSignedCertMsg(const void *pCertReqBuf, UINT32 certReqLen, UINT8 **ppCertBuf,
                                   UINT32 *pCertLen)
{
    X509_REQ *pReq = nullptr;
    // Decoding works on the caller's buffer alone, so it is done before the lock is taken.
    Mos_RC rc = mosSecurity_DecodeCSR(pCertReqBuf, certReqLen, &pReq);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to decode the CSR (%s)", mosRC_GetStr(rc));
        return rc;
    }
    X509 *pCert = nullptr;
    rc = mosAuth_LockEnabled();
    if (rc == MOS_RC__SUCCESS) {
        MosAuth_Manager *pMgr = &mosAuth_Manager_G;
        // The node's key signs, and its certificate stands as the issuer, so both are needed; a
        // configuration without a key pair ends here.
        rc = pMgr->pPrivateKey != nullptr && pMgr->pCertificate != nullptr
                 ? mosSecurity_SignCertReq(pReq, pMgr->pPrivateKey, pMgr->pCertificate, &pCert)
                 : MOS_RC__ERROR;
        // The new certificate is separate from the manager's objects, so it can be converted to
        // PEM without holding up other callers.
        mosFastlock_Release(&pMgr->lock);
        if (rc != MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_MOS, "ERROR: Failed to sign the CSR");
        }
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosAuth_CertToPem(pCert, ppCertBuf, pCertLen);
    }
    mosSecurity_FreeCert(pCert);
    mosSecurity_FreeCertReq(pReq);
    return rc;
}

// Uses no part of the manager and takes no lock, so it works with authentication disabled. The
// caller has to keep the message, because mosAuth_VerifyResponseMsg compares the response with it.
Mos_RC mosAuth_CreateChallengeMsg(const void *pId, UINT32 idLen, UINT8 **ppBuf, UINT32 *pLen)
{
    // The names ending in _p are reached through the loaded library, so the library must be loaded
    // before RAND_bytes_p is called.
    MOS_ASSERT(mosSecurity_LibIsLoaded());
    if (idLen == 0) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid ID");
        return MOS_RC__INVALID;
    }
    const UINT64 len = (UINT64)MOS_AUTH_CHALLENGE__HDR_SIZE + idLen;
    UINT8 *pBuf = len <= UINT32_MAX ? static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(len)) : nullptr;
    if (pBuf == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to allocate %u bytes for message", (UINT32)len);
        return MOS_RC__ERROR;
    }
    MosAuthChallengeMsg hdr = {htobe32(MOS_AUTH_RANDOM_BYTES_LEN), htobe32(idLen), {}};
    mosSecurity_ClearLibErrors();
    const int randRc = RAND_bytes_p(hdr.randomData, MOS_AUTH_RANDOM_BYTES_LEN);
    // RAND_bytes returns 1 on success. Anything else must stop the message, since a predictable
    // challenge would let an old response match.
    if (randRc != 1) {
        if (randRc < 0) {
            MOS_ERROR(MOS_COMP_MOS, "Not supported by the current RAND method");
        } else {
            mosSecurity_PrintLibError("Failed to generate random data");
        }
        mosAuth_DestroyMsg(pBuf);
        return MOS_RC__ERROR;
    }
    memcpy(pBuf, &hdr, sizeof(hdr));
    // The identifier follows the header directly, where mosAuth_ChallengeMsgSanityCheck expects it
    // to fill the rest of the message.
    memcpy(pBuf + sizeof(hdr), pId, idLen);
    *ppBuf = pBuf;
    *pLen = (UINT32)len;
    return MOS_RC__SUCCESS;
}

// The peer's certificate against the trust store. Called under the lock.
static Mos_RC mosAuth_VerifyCert(X509 *pCert)
{
    MosAuth_Manager *pMgr = &mosAuth_Manager_G;
    if (pMgr->pTrustCertStore == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "No certificates store");
        MOS_WARNING(MOS_COMP_MOS, "Failed to verify the certificate");
        return MOS_RC__ERROR;
    }
    X509_STORE_CTX *pStoreCtx = X509_STORE_CTX_new_p();
    // The last argument passes no extra intermediate certificates, so the chain has to be built
    // from the peer's certificate and the trust store.
    if (pStoreCtx == nullptr || X509_STORE_CTX_init_p(pStoreCtx, pMgr->pTrustCertStore, pCert, nullptr) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to init store context");
        MOS_WARNING(MOS_COMP_MOS, "Failed to verify the certificate");
        if (pStoreCtx != nullptr) {
            X509_STORE_CTX_free_p(pStoreCtx);
        }
        return MOS_RC__ERROR;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    if (X509_verify_cert_p(pStoreCtx) != 1) {
        mosSecurity_PrintLibX509StoreCtxError("Auth certificate verification error", pStoreCtx, nullptr, nullptr);
        MOS_WARNING(MOS_COMP_MOS, "Failed to verify the certificate");
        // A rejected certificate gets its own code; MOS_RC__ERROR above means that the check could
        // not be carried out.
        rc = MOS_RC__SIG_VERIFY_FAILURE;
    }
    X509_STORE_CTX_free_p(pStoreCtx);
    return rc;
}

// The signature over dataLen bytes at pData with pCert's public key.
// Called under the lock.
static Mos_RC mosAuth_VerifySignature(X509 *pCert, const UINT8 *pData, UINT32 dataLen, const UINT8 *pSig,
                                      UINT32 sigLen)
{
    EVP_MD_CTX *pCtx = mosAuth_Manager_G.pContext;
    // X509_get_pubkey hands out a reference of its own, which is released at the end apart from
    // the certificate.
    EVP_PKEY *pKey = X509_get_pubkey_p(pCert);
    Mos_RC rc = MOS_RC__ERROR;
    mosSecurity_ClearLibErrors();
    EVP_MD_CTX_reset_p(pCtx);
    if (pKey == nullptr || EVP_DigestVerifyInit_p(pCtx, nullptr, EVP_sha256_p(), nullptr, pKey) != 1) {
        mosSecurity_PrintLibError("Verify init failed");
    } else if (EVP_DigestVerifyUpdate_p(pCtx, pData, dataLen) != 1) {
        mosSecurity_PrintLibError("Verify update failed");
    } else if (EVP_DigestVerifyFinal_p(pCtx, pSig, sigLen) != 1) {
        mosSecurity_PrintLibError("Verification failed");
        rc = MOS_RC__SIG_VERIFY_FAILURE;
    } else {
        rc = MOS_RC__SUCCESS;
    }
    // The reset comes before the key is released, so that the shared context lets go of it as
    // well.
    EVP_MD_CTX_reset_p(pCtx);
    if (pKey != nullptr) {
        EVP_PKEY_free_p(pKey);
    }
    return rc;
}

// Steps 4 to 7 of the check, under the lock.
static Mos_RC mosAuth_VerifyLocked(const UINT8 *pChallenge, const UINT8 *pResponse,
                                   PMosSecurityCertQuery pQuery)
{
    // Relies on mosAuth_ResponseMsgSanityCheck having passed: the part pointers below are plain
    // sums of the message's own lengths, with no further bounds check.
    const MosAuthChallengeMsg *pCh = reinterpret_cast<const MosAuthChallengeMsg *>(pChallenge);
    const MosAuthResponseMsg *pRsp = reinterpret_cast<const MosAuthResponseMsg *>(pResponse);
    const UINT32 randomLen = be32toh(pRsp->randomLen);
    const UINT32 idLen = be32toh(pRsp->idLen);
    const UINT8 *pRandom = pResponse + MOS_AUTH_RESPONSE__HDR_SIZE;
    const UINT8 *pId = pRandom + randomLen;
    const UINT8 *pCertData = pId + idLen;
    const UINT8 *pSig = pCertData + be32toh(pRsp->certLen);
    if (idLen != be32toh(pCh->peerIdLen) || memcmp(pId, pChallenge + MOS_AUTH_CHALLENGE__HDR_SIZE, idLen) != 0) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid ID");
        return MOS_RC__SIG_VERIFY_FAILURE;
    }
    // The echoed random bytes tie the response to this challenge; a response recorded for another
    // one fails here. Equal lengths are required first, so memcmp covers the whole value.
    if (randomLen != be32toh(pCh->randomLen) || memcmp(pRandom, pCh->randomData, randomLen) != 0) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid random data");
        return MOS_RC__SIG_VERIFY_FAILURE;
    }
    X509 *pCert = nullptr;
    if (mosSecurity_DecodeCert(pCertData, be32toh(pRsp->certLen), &pCert) != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to decode the certificate");
        return MOS_RC__SIG_VERIFY_FAILURE;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    // The query is optional and runs before the certificate is verified, so what it collects may
    // be relied on only when the whole check succeeds.
    if (pQuery != nullptr && mosSecurity_QueryCert(pCert, pQuery) != MOS_RC__SUCCESS) {
        MOS_WARNING(MOS_COMP_MOS, "Failed to query the peer's certificate");
        rc = MOS_RC__SIG_VERIFY_FAILURE;
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = mosAuth_VerifyCert(pCert);
    }
    if (rc == MOS_RC__SUCCESS) {
        // Checked last, with the key of a certificate that has just passed the trust check. The
        // random bytes and the identifier are adjacent in the response, so one range covers both.
        rc = mosAuth_VerifySignature(pCert, pRandom, randomLen + idLen, pSig, be32toh(pRsp->sigLen));
    }
    mosSecurity_FreeCert(pCert);
    return rc;
}

// The challenge comes without a length, so it must be a complete message as
// mosAuth_CreateChallengeMsg built it.
Mos_RC mosAuth_VerifyResponseMsg(const void *challenge, const void *response, UINT32 responseLen,
                                 PMosSecurityCertQuery pQuery)
{
    if (challenge == nullptr || response == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid input (null pointer)");
        return MOS_RC__INVALID;
    }
    // Checks the lengths before the lock and before anything reads the parts. A malformed response
    // gets the same code as a failed signature.
    if (mosAuth_ResponseMsgSanityCheck(response, responseLen) == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid response (len = %u)", responseLen);
        return MOS_RC__SIG_VERIFY_FAILURE;
    }
    Mos_RC rc = mosAuth_LockEnabled();
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = mosAuth_VerifyLocked(static_cast<const UINT8 *>(challenge), static_cast<const UINT8 *>(response),
                              pQuery);
    mosFastlock_Release(&mosAuth_Manager_G.lock);
    return rc;
}
