// Node authentication: a verifier sends a challenge (random bytes and the
// identifier it expects); the node answers with the same bytes, its
// certificate and its signature over random bytes and identifier (RSA,
// SHA-256). The data server answers; building challenges and checking
// responses serve the other components of the runtime and the tests.
//
// Length fields of both messages are big-endian u32, unlike the rest of the
// system's records.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_blocking.h"
#include "usr/security/mos_security.h"

// The library's object types, declared as its own headers do, so that
// users of this header need not include them.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct x509_store_st X509_STORE;

#define MOS_AUTH_RANDOM_BYTES_LEN 32

// Challenge: this header, then peerIdLen identifier bytes.
typedef struct _MosAuthChallengeMsg {
    UINT32 randomLen; // big-endian; random bytes in use, at most 32
    UINT32 peerIdLen; // big-endian; N
    UINT8 randomData[MOS_AUTH_RANDOM_BYTES_LEN];
} MOS_PACKED MosAuthChallengeMsg, *PMosAuthChallengeMsg;
static_assert(sizeof(MosAuthChallengeMsg) == 40);
static_assert(offsetof(MosAuthChallengeMsg, peerIdLen) == 4);
static_assert(offsetof(MosAuthChallengeMsg, randomData) == 8);
#define MOS_AUTH_CHALLENGE__HDR_SIZE ((UINT32)sizeof(MosAuthChallengeMsg))

// Response: this header, then random (R), identifier (N), DER certificate
// (K) and signature (S) bytes, without padding.
typedef struct _MosAuthResponseMsg {
    UINT32 randomLen; // big-endian; R
    UINT32 idLen;     // big-endian; N
    UINT32 certLen;   // big-endian; K
    UINT32 sigLen;    // big-endian; S
} MOS_PACKED MosAuthResponseMsg, *PMosAuthResponseMsg;
static_assert(sizeof(MosAuthResponseMsg) == 16);
static_assert(offsetof(MosAuthResponseMsg, idLen) == 4);
static_assert(offsetof(MosAuthResponseMsg, certLen) == 8);
static_assert(offsetof(MosAuthResponseMsg, sigLen) == 12);
#define MOS_AUTH_RESPONSE__HDR_SIZE ((UINT32)sizeof(MosAuthResponseMsg))

typedef struct _MosAuth_Manager {
    Password password;           // the key's pass phrase while it is read
    X509 *pCertificate;          // owned; NULL without a key pair
    EVP_PKEY *pPrivateKey;       // owned; NULL without a key pair
    EVP_MD_CTX *pContext;        // owned; signing and verifying share it, under lock
    X509_STORE *pTrustCertStore; // owned
    MosBlocking blockingObj;     // "MOS_Auth_Blocking": configuration updates
    MosFastlock_Base lock;       // guards every field above and bEnable
    BOOL bEnable;                // loaded and usable
    BOOL bLockCreated;           // atomic: mosAuth_Init has made lock and thread
} MosAuth_Manager;

// Creates "MOS_Auth_Blocking" and the lock and applies pConf.
// MOS_RC__SUCCESS; MOS_RC__ERROR; MOS_RC__ERROR_LOADING_AUTH_KEY_PAIR (489);
// MOS_RC__ERROR_LOADING_AUTH_TRUST (490). A failure leaves nothing made.
Mos_RC mosAuth_Init(const MosAuthConf *pConf);
// Releases the configuration, the lock and the thread.
void mosAuth_Fini(void);
// Replaces the configuration under the lock; the codes of mosAuth_Init, and
// MOS_RC__NOT_READY when authentication was never started.
Mos_RC mosAuth_UpdateConf(const MosAuthConf *pConf);
// Queues mosAuth_UpdateConf(pConf) on "MOS_Auth_Blocking"; MOS_RC__SUCCESS
// once queued (pReq and pConf must live until it has run).
Mos_RC mosAuth_UpdateConfAsync(MosBlocking_Req *pReq, const MosAuthConf *pConf);

// The answer to the challenge of challengeDataLen bytes at pChallengeData,
// for this node's identifier (idLen bytes at pId): in *ppBuf (owned by the
// caller, freed with mosAuth_DestroyMsg) and *pLen. MOS_RC__SUCCESS;
// MOS_RC__INVALID (11) for a malformed challenge or another identifier;
// MOS_RC__NOT_READY (6) while authentication is off or was never started;
// MOS_RC__NO_RESOURCES (67); MOS_RC__ERROR when signing or encoding fails.
Mos_RC mosAuth_CreateResponseMsg(const void *pId, UINT32 idLen, const void *pChallengeData,
                                 UINT32 challengeDataLen, UINT8 **ppBuf, UINT32 *pLen);
// A challenge of 32 random bytes for identifier pId (idLen > 0), in *ppBuf
// (freed with mosAuth_DestroyMsg) and *pLen. MOS_RC__SUCCESS;
// MOS_RC__INVALID for idLen 0; MOS_RC__ERROR. The TLS library must be bound.
Mos_RC mosAuth_CreateChallengeMsg(const void *pId, UINT32 idLen, UINT8 **ppBuf, UINT32 *pLen);
// Checks a response to challenge: identifier and random bytes, the
// certificate against the trust store and the signature. MOS_RC__SUCCESS;
// MOS_RC__INVALID for a NULL message; MOS_RC__SIG_VERIFY_FAILURE (431) for
// anything the peer got wrong; MOS_RC__NOT_READY (6); MOS_RC__ERROR when the
// check cannot run (no store, a library failure). pQuery, when given,
// receives a description of the peer's certificate.
Mos_RC mosAuth_VerifyResponseMsg(const void *challenge, const void *response, UINT32 responseLen,
                                 struct _MosSecurityCertQuery *pQuery);

// This node as an authority: the PEM request of certReqLen bytes signed
// with this node's key, its certificate the issuer (SHA-256), as a PEM
// certificate in *ppCertBuf (freed with mosAuth_DestroyMsg) and *pCertLen.
// MOS_RC__SUCCESS; the codes of mosSecurity_DecodeCSR; MOS_RC__NOT_READY
// while authentication is off; MOS_RC__NO_RESOURCES; MOS_RC__ERROR.
Mos_RC mosAuth_CreateSignedCertMsg(const void *pCertReqBuf, UINT32 certReqLen, UINT8 **ppCertBuf,
                                   UINT32 *pCertLen);

// The message when its lengths agree with len, else NULL (traced).
const MosAuthChallengeMsg *mosAuth_ChallengeMsgSanityCheck(const void *pChallengeData, UINT32 challengeDataLen);
const MosAuthResponseMsg *mosAuth_ResponseMsgSanityCheck(const void *pResponseData, UINT32 responseDataLen);
// A response of 16 + R + N + K + S bytes with its lengths written and each
// part given copied in (a NULL part is left for the caller); its length in
// *pMsgLen. NULL (traced) without memory or when it would pass 4 GiB.
UINT8 *mosAuth_AllocResponseMsg(const void *pRandom, UINT32 randomLen, const void *pId, UINT32 idLen,
                                const void *pCertData, UINT32 certDataLen, const void *pSig, UINT32 sigLen,
                                UINT32 *pMsgLen);
// Frees a challenge or a response; NULL is allowed.
void mosAuth_DestroyMsg(void *pBuf);
// Pass-phrase callback for reading the private key.
int mosAuth_PasswordCB(char *buf, int size, int rwflag, void *userdata);
// The state, for tests.
MosAuth_Manager *mosAuth_GetManager(void);
