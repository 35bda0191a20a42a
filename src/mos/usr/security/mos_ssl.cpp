/*
 * Builds TLS contexts from a configuration and keeps them in one static manager, one record per
 * context id. A build fills a fresh library context with key pair, trusted certificates, ciphers
 * and verify depth, and only a finished one is put in the record. Users take a reference before
 * they touch a record's context and drop it afterwards; mosSsl_UpdateConf checks that count under
 * the same lock and refuses while it is above zero. An update can also be queued to the manager's
 * blocking object. mosSsl_Init has to come first, once the TLS library is bound, since the library
 * is reached through resolved pointers.
 */
#include "usr/security/mos_ssl.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

// The position is the MosSslMethodType value: mosSsl_GetMethodType returns the matching index as
// the type, so "tlsv1.1" matches entry 1 and gives MOS_SSL_METHOD_TYPE__TLS_1_1. A new name needs
// its enum value at the same place.
const CHAR_A *const mosSslMethodNames_G[MOS_SSL_METHOD_TYPE__LAST] = {"TLSv1.0", "TLSv1.1", "TLSv1.2"};

static MosSsl_Manager mosSsl_Manager_G;

MosSsl_Manager *mosSsl_GetManager(void)
{
    return &mosSsl_Manager_G;
}

static const CHAR_A *mosSsl_OnOff(BOOL bOn)
{
    return bOn ? "Enabled" : "Disabled";
}

MosSslMethodType mosSsl_GetMethodType(const CHAR_A *methodStr)
{
    for (UINT32 type = 0; type < MOS_SSL_METHOD_TYPE__LAST; type++) {
        if (strcasecmp(methodStr, mosSslMethodNames_G[type]) == 0) {
            return (MosSslMethodType)type;
        }
    }
    MOS_WARNING(MOS_COMP_MOS, "Invalid method (%s) - using default", methodStr);
    return MOS_SSL_METHOD_TYPE__DEFAULT;
}

// Each of these library methods speaks exactly one protocol version, so the type fixes the version
// and is not a minimum. An unknown type gets TLS 1.2, the same as MOS_SSL_METHOD_TYPE__DEFAULT.
static const SSL_METHOD *mosSsl_GetMethod(MosSslMethodType methodType)
{
    switch (methodType) {
    case MOS_SSL_METHOD_TYPE__TLS_1_0:
        return TLSv1_method_p();
    case MOS_SSL_METHOD_TYPE__TLS_1_1:
        return TLSv1_1_method_p();
    case MOS_SSL_METHOD_TYPE__TLS_1_2:
    default:
        return TLSv1_2_method_p();
    }
}

// The library calls this while mosSsl_LoadKeyPair reads the key file. userdata carries the context
// id itself, cast to a pointer, and must not be dereferenced. The phrase is in the record only
// during that load; afterwards the field is wiped.
int mosSsl_PasswordCB(char *buf, int size, int, void *userdata)
{
    const uintptr_t contextId = reinterpret_cast<uintptr_t>(userdata);
    MOS_ASSERT(((contextId) < MOS_SSL_CONTEXT_ID__LAST));
    return mosSecurity_CopyPassword(buf, size, mosSsl_Manager_G.contextData[contextId].password, sizeof(Password));
}

void mosSsl_DestroyContext(SSL_CTX **ppContext)
{
    if (*ppContext != nullptr) {
        SSL_CTX_free_p(*ppContext);
        *ppContext = nullptr;
    }
}

// Runs before the context id is checked, so a bad id still shows up in the trace. The pass phrase
// is left out of it.
static void mosSsl_TraceConf(const MosSslConf *pConf, MosSslMethodType methodType)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
              "The SSL configuration is: \n\tState: %s\n\tContext ID: %ld\n\tTrusted Cert File: %s\n\tKey Pair "
              "File: %s\n\tMethod: %s (%d)\n\tClient Authentication: %s\n\tCiphers: %s\n\tCert verification "
              "depth: %ld\n\n",
              mosSsl_OnOff(pConf->bEnable), (long)pConf->contextId, pConf->trustedCertFile, pConf->keyPairFile,
              mosSslMethodNames_G[methodType], (int)methodType, mosSsl_OnOff(!pConf->bDisableClientAuth),
              pConf->sslCipherList, (long)pConf->certVerifyDepth);
}

// Loads the key pair of pConf into pCtx, the pass phrase read from the
// context's record through mosSsl_PasswordCB.
static Mos_RC mosSsl_LoadKeyPair(SSL_CTX *pCtx, const MosSslConf *pConf, PMosSslContextData pContextData)
{
    // The phrase must be in the record before the files are read, because the callback fetches it
    // from there in the middle of the read.
    memcpy(pContextData->password, pConf->password, sizeof(Password));
    SSL_CTX_set_default_passwd_cb_p(pCtx, mosSsl_PasswordCB);
    SSL_CTX_set_default_passwd_cb_userdata_p(pCtx, reinterpret_cast<void *>((uintptr_t)pConf->contextId));
    Mos_RC rc = MOS_RC__SUCCESS;
    mosSecurity_ClearLibErrors();
    // One file supplies both the certificate chain and the private key. The certificate goes
    // first: the library then compares the key with it and rejects a key that does not belong to
    // it.
    if (SSL_CTX_use_certificate_chain_file_p(pCtx, pConf->keyPairFile) != 1) {
        mosSecurity_PrintLibError("Failed to read certificate file");
        MOS_ERROR(MOS_COMP_MOS, "Failed to read certificate file (%s)", pConf->keyPairFile);
        rc = MOS_RC__ERROR_LOADING_SSL_KEY_PAIR;
    } else if (SSL_CTX_use_PrivateKey_file_p(pCtx, pConf->keyPairFile, SSL_FILETYPE_PEM) != 1) {
        mosSecurity_PrintLibError("Failed to read key file");
        MOS_ERROR(MOS_COMP_MOS, "Failed to read key file (%s)", pConf->keyPairFile);
        rc = MOS_RC__ERROR_LOADING_SSL_KEY_PAIR;
    }
    // Reached after success and failure alike, so the phrase does not outlive the load. Unlike a
    // plain memset, this call is not dropped by the optimiser as a dead store.
    OPENSSL_cleanse_p(pContextData->password, sizeof(Password));
    return rc;
}

// Steps after the library context exists; a failure leaves pCtx for the
// caller to free.
static Mos_RC mosSsl_ConfigureContext(SSL_CTX *pCtx, const MosSslConf *pConf, PMosSslContextData pContextData)
{
    // An empty file name means "not configured": the step is skipped and is no error. The same
    // goes for the trusted certificates below.
    if (pConf->keyPairFile[0] != '\0') {
        const Mos_RC rc = mosSsl_LoadKeyPair(pCtx, pConf, pContextData);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    if (pConf->trustedCertFile[0] != '\0') {
        mosSecurity_ClearLibErrors();
        if (SSL_CTX_load_verify_locations_p(pCtx, pConf->trustedCertFile, nullptr) != 1) {
            mosSecurity_PrintLibError("Failed to load CAs file");
            MOS_ERROR(MOS_COMP_MOS, "Failed to load CAs file (%s)", pConf->trustedCertFile);
            return MOS_RC__ERROR_LOADING_SSL_TRUST;
        }
    }
    // Entries left by earlier calls would otherwise be traced as the reason for a bad cipher list,
    // as mosSecurity_PrintLibError reports the oldest one.
    mosSecurity_ClearLibErrors();
    if (SSL_CTX_set_cipher_list_p(pCtx, pConf->sslCipherList) != 1) {
        mosSecurity_PrintLibError("Failed to set ciphers list");
        MOS_ERROR(MOS_COMP_MOS, "Failed to set ciphers list (%s)", pConf->sslCipherList);
        MOS_ERROR(MOS_COMP_MOS, "Failed to set SSL context options");
        return MOS_RC__INVALID_SSL_CIPHERS;
    }
    SSL_CTX_set_verify_depth_p(pCtx, (int)pConf->certVerifyDepth);
    return MOS_RC__SUCCESS;
}

// Builds the library context pConf describes into *ppNewCtx without
// touching the record's current one. MOS_RC__SUCCESS with *ppNewCtx NULL
// when TLS is switched off.
static Mos_RC mosSsl_BuildContext(const MosSslConf *pConf, SSL_CTX **ppNewCtx)
{
    *ppNewCtx = nullptr;
    if (pConf == nullptr) {
        MOS_WARNING(MOS_COMP_MOS, "Invalid SSL configuration");
        return MOS_RC__ERROR;
    }
    mosSsl_Manager_G.bEnable = pConf->bEnable;
    // This return comes before the context id is checked, so success with a NULL context says
    // nothing about the id.
    if (!pConf->bEnable) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "SSL is disabled");
        return MOS_RC__SUCCESS;
    }
    const MosSslMethodType methodType = mosSsl_GetMethodType(pConf->sslMethodStr);
    mosSsl_TraceConf(pConf, methodType);
    if (pConf->contextId >= MOS_SSL_CONTEXT_ID__LAST) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid SSL context ID (%d)", (int)pConf->contextId);
        return MOS_RC__ERROR;
    }
    const SSL_METHOD *pMethod = mosSsl_GetMethod(methodType);
    if (pMethod == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to get method");
        return MOS_RC__ERROR;
    }
    SSL_CTX *pCtx = SSL_CTX_new_p(pMethod);
    if (pCtx == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create context");
        return MOS_RC__ERROR;
    }
    // The record is indexed only now that the id has been checked. It is passed along to hold the
    // pass phrase; its current context is not touched.
    const Mos_RC rc = mosSsl_ConfigureContext(pCtx, pConf, &mosSsl_Manager_G.contextData[pConf->contextId]);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create SSL context (%s)", mosRC_GetStr(rc));
        mosSsl_DestroyContext(&pCtx);
        return rc;
    }
    *ppNewCtx = pCtx;
    return MOS_RC__SUCCESS;
}

// Puts pNewCtx (may be NULL) in the record of pConf's context in place of
// the one there, which is freed.
static void mosSsl_InstallContext(const MosSslConf *pConf, SSL_CTX *pNewCtx)
{
    // The caller must have checked contextId, and no one may be using the old context.
    // bDisableClientAuth is stored along with the context because mosSsl_SetVerification reads the
    // two as a pair.
    PMosSslContextData pContextData = &mosSsl_Manager_G.contextData[pConf->contextId];
    mosSsl_DestroyContext(&pContextData->pSslCtx);
    pContextData->pSslCtx = pNewCtx;
    pContextData->bDisableClientAuth = pConf->bDisableClientAuth;
}

Mos_RC mosSsl_ApplyConf(const MosSslConf *pConf)
{
    SSL_CTX *pNewCtx = nullptr;
    const Mos_RC rc = mosSsl_BuildContext(pConf, &pNewCtx);
    // With TLS switched off there is nothing to install, and the context id has not been checked
    // by then, so the record must not be indexed.
    if (rc == MOS_RC__SUCCESS && pNewCtx != nullptr) {
        mosSsl_InstallContext(pConf, pNewCtx);
    }
    return rc;
}

Mos_RC mosSsl_UpdateConf(const MosSslConf *pConf)
{
    // Checked here as well as in mosSsl_BuildContext, because the record is indexed for its lock
    // before the build starts.
    if (pConf->contextId >= MOS_SSL_CONTEXT_ID__LAST) {
        MOS_WARNING(MOS_COMP_MOS, "Cannot update configuration - Invalid SSL context ID (%d)",
                    (int)pConf->contextId);
        return MOS_RC__ERROR_UPDATING_SECURITY_CONF;
    }
    PMosSslContextData pContextData = &mosSsl_Manager_G.contextData[pConf->contextId];
    // Held through the whole build, file reads included. A caller of mosSsl_GetContextRef waits
    // meanwhile, so a count found to be 0 stays 0 until the new context is in place.
    mosFastlock_Acquire(&pContextData->lock);
    Mos_RC rc;
    if (pContextData->refCnt > 0) {
        MOS_WARNING(MOS_COMP_MOS, "Cannot update configuration - resource is in use (ref count = %d)",
                    (int)pContextData->refCnt);
        rc = MOS_RC__ERROR_UPDATING_SECURITY_CONF;
    } else {
        SSL_CTX *pNewCtx = nullptr;
        rc = mosSsl_BuildContext(pConf, &pNewCtx);
        // Unlike mosSsl_ApplyConf, this also installs NULL: an update that switches TLS off frees
        // the context, and new handles on it then fail to open.
        if (rc == MOS_RC__SUCCESS) {
            mosSsl_InstallContext(pConf, pNewCtx);
        } else if (rc == MOS_RC__ERROR) {
            rc = MOS_RC__ERROR_UPDATING_SECURITY_CONF;
        }
    }
    mosFastlock_Release(&pContextData->lock);
    return rc;
}

// Adapts mosSsl_UpdateConf to the signature of a blocking request; pContext is the configuration
// given to mosSsl_UpdateConfAsync.
static int mosSsl_UpdateConfWork(void *pContext)
{
    return (int)mosSsl_UpdateConf(static_cast<const MosSslConf *>(pContext));
}

Mos_RC mosSsl_UpdateConfAsync(MosBlocking_Req *pReq, const MosSslConf *pConf)
{
    memset(pReq, 0, sizeof(*pReq));
    pReq->workFunc = mosSsl_UpdateConfWork;
    // The const is cast away only to fit the field; mosSsl_UpdateConfWork puts it back before use.
    pReq->pContext = const_cast<MosSslConf *>(pConf);
    (void)mosBlocking_SubmitWait(&mosSsl_Manager_G.blockingObj, pReq);
    return MOS_RC__SUCCESS;
}

// The record lives in the static manager, so the pointer stays good after the lock is released.
// What the count protects is pSslCtx: mosSsl_UpdateConf will not replace it until each reference
// has gone back through mosSsl_FreeContextRef.
PMosSslContextData mosSsl_GetContextRef(MosSslContextIdType contextId)
{
    MOS_ASSERT(contextId < MOS_SSL_CONTEXT_ID__LAST);
    PMosSslContextData pContextData = &mosSsl_Manager_G.contextData[contextId];
    mosFastlock_Acquire(&pContextData->lock);
    pContextData->refCnt++;
    mosFastlock_Release(&pContextData->lock);
    return pContextData;
}

void mosSsl_FreeContextRef(MosSslContextIdType contextId)
{
    MOS_ASSERT(contextId < MOS_SSL_CONTEXT_ID__LAST);
    PMosSslContextData pContextData = &mosSsl_Manager_G.contextData[contextId];
    mosFastlock_Acquire(&pContextData->lock);
    MOS_ASSERT(pContextData->refCnt > 0);
    pContextData->refCnt--;
    mosFastlock_Release(&pContextData->lock);
}

// Frees every context and lock; the records end cleared.
static void mosSsl_ReleaseContexts(void)
{
    for (MosSslContextData &contextData : mosSsl_Manager_G.contextData) {
        if (contextData.pSslCtx != nullptr && contextData.refCnt != 0) {
            MOS_WARNING(MOS_COMP_MOS, "Reference count for context %p is not zero (%u)",
                        (void *)contextData.pSslCtx, contextData.refCnt);
        }
        // The context is freed even when references remain; the warning above is the only sign of
        // it. The lock must be destroyed before the memset wipes it.
        mosSsl_DestroyContext(&contextData.pSslCtx);
        mosFastlock_Destroy(&contextData.lock);
        memset(&contextData, 0, sizeof(contextData));
    }
}

Mos_RC mosSsl_Init(const MosSslConf *pSslConf)
{
    // Wipes whatever the manager held, so a second call needs mosSsl_Fini before it.
    memset(&mosSsl_Manager_G, 0, sizeof(mosSsl_Manager_G));
    if (mosBlocking_Create(&mosSsl_Manager_G.blockingObj, "MOS_SSL_Blocking", 1) != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create blocking object");
        return MOS_RC__ERROR;
    }
    // Tells mosSsl_Fini that there is something to tear down. It stays FALSE when the blocking
    // object could not be created.
    mosSsl_Manager_G.bBlockingCreated = TRUE;
    // Reserves a slot in which each connection can carry a pointer to the caller's certificate
    // record. No free callback is given, so the library does not release that record with the
    // connection.
    mosSsl_Manager_G.sslDataIndex = CRYPTO_get_ex_new_index_p(CRYPTO_EX_INDEX_SSL, 0, (void *)"MOS SSL Data",
                                                              nullptr, nullptr, nullptr);
    for (MosSslContextData &contextData : mosSsl_Manager_G.contextData) {
        memset(&contextData, 0, sizeof(contextData));
        mosFastlock_Create(&contextData.lock, 0);
    }
    const Mos_RC rc = mosSsl_ApplyConf(pSslConf);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to apply configuration (%s)", mosRC_GetStr(rc));
        // By now all the locks exist, which mosSsl_ReleaseContexts relies on when it destroys
        // them.
        mosSsl_Fini();
        return rc;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "SSL initialized successfully");
    return MOS_RC__SUCCESS;
}

void mosSsl_Fini(void)
{
    if (mosSsl_Manager_G.bBlockingCreated) {
        mosSsl_ReleaseContexts();
        mosBlocking_Destroy(&mosSsl_Manager_G.blockingObj);
    }
    // Also resets bBlockingCreated, so a repeated call finds nothing to release.
    memset(&mosSsl_Manager_G, 0, sizeof(mosSsl_Manager_G));
}
