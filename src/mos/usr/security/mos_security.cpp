/*
 * Holds the process-wide security configuration and starts and stops the layer built on it. A
 * start binds the TLS library, then builds the TLS context, then starts authentication; the
 * teardown runs the other way round. mosSecurityLayer_Load picks between running mosSecurity_Init
 * on the calling thread and queueing it on the layer's own thread. Both paths report through one
 * atomic flag, which mosSecurity_Init raises as its last step, so that other threads can ask
 * whether the library may be called.
 */
#include "usr/security/mos_security.h"

#include <cstring>

#include "umt/mos_umt_blocking.h"
#include "usr/mos_trace.h"
#include "usr/security/mos_auth.h"
#include "usr/security/mos_security_lib.h"
#include "usr/security/mos_ssl.h"

typedef struct _MosSecurity_Manager {
    BOOL bInitialized; // atomic: a background load sets it
} MosSecurity_Manager;

// bBlockingCreated is set by mosSecurity_InitAsync. The teardown reads it to know whether there is
// a thread to stop, and mosSecurity_IsSupported to tell that a background load was begun.
typedef struct _MosSecurity_Blocking {
    MosBlocking blockingObj;
    BOOL bBlockingCreated;
} MosSecurity_Blocking;

static MosSecurityConf mosSecurityConf_G;
static MosSecurity_Manager mosSecurity_Manager_G;
static MosSecurity_Blocking mosSecurity_Blocking_G;
// Static, so that the request outlives the call of mosSecurityLayer_Load that queues it.
static MosBlocking_Req mosSecurity_LoadReq_G;

// Each row ties a key to a field of mosSecurityConf_G. The declared size and the row count must
// change together: an extra row does not compile, but a missing one leaves a zeroed entry that
// mosSecurity_GetConfEntry still counts.
static MosConfEntry mosSecurityConfEntries_G[MOS_SECURITY__NUM_CONF_ENTRIES] = {
    mosConfEntry_Bool("security_enable", &mosSecurityConf_G.bEnable, FALSE),
    mosConfEntry_Bool("security_asynchronous_load", &mosSecurityConf_G.bAsynchronousLoad, FALSE),
    mosConfEntry_Bool("security_allow_unsecure", &mosSecurityConf_G.bServerAllowUnsecure, FALSE),
    mosConfEntry_Bool("ssl_enable", &mosSecurityConf_G.sslConf.bEnable, FALSE),
    mosConfEntry_Bool("ssl_disable_client_auth", &mosSecurityConf_G.sslConf.bDisableClientAuth, FALSE),
    mosConfEntry_String("ssl_trust_cert_file", mosSecurityConf_G.sslConf.trustedCertFile, ""),
    mosConfEntry_String("ssl_key_pair_file", mosSecurityConf_G.sslConf.keyPairFile, ""),
    mosConfEntry_String("ssl_private_key_password", mosSecurityConf_G.sslConf.password, ""),
    mosConfEntry_String("ssl_cipher_list", mosSecurityConf_G.sslConf.sslCipherList, MOS_SSL_STRONG_CIPHER_LIST),
    mosConfEntry_String("ssl_method", mosSecurityConf_G.sslConf.sslMethodStr, "TLSv1.2"),
    mosConfEntry_Int("ssl_context_id", &mosSecurityConf_G.sslConf.contextId, 0, MOS_SSL_CONTEXT_ID__LAST - 1, 1, 0),
    mosConfEntry_Int("ssl_cert_verify_depth", &mosSecurityConf_G.sslConf.certVerifyDepth,
                     MOS_SSL_MIN_CERT_VERIFY_DEPTH, MOS_SSL_MAX_CERT_VERIFY_DEPTH, 1,
                     MOS_SSL_DEFAULT_CERT_VERIFY_DEPTH),
    mosConfEntry_Bool("auth_enable", &mosSecurityConf_G.authConf.bEnable, FALSE),
    mosConfEntry_String("auth_key_pair_file", mosSecurityConf_G.authConf.keyPairFile, ""),
    mosConfEntry_String("auth_private_key_password", mosSecurityConf_G.authConf.password, ""),
    mosConfEntry_String("auth_trust_cert_file", mosSecurityConf_G.authConf.trustedCertFile, ""),
};

PMosSecurityConf mosSecurity_GetConf(void)
{
    return &mosSecurityConf_G;
}

// Zeros are not the defaults of the key table: after a reset certVerifyDepth is 0, not 4, and the
// cipher list is empty until the table has been applied.
void mosSecurity_ConfReset(void)
{
    memset(&mosSecurityConf_G, 0, sizeof(mosSecurityConf_G));
}

// Has a side effect on the configuration: values set earlier through mosSecurity_GetConf are lost,
// so ask for the table before changing fields in place.
void mosSecurity_GetConfEntry(MosConfEntry **ppEntries, UINT32 *pEntriesSize)
{
    mosSecurity_ConfReset();
    *ppEntries = mosSecurityConfEntries_G;
    *pEntriesSize = MOS_SECURITY__NUM_CONF_ENTRIES;
}

static const CHAR_A *mosSecurity_OnOff(BOOL bOn)
{
    return bOn ? "Enabled" : "Disabled";
}

// Each step needs the ones before it, so a failure undoes the finished steps in reverse order and
// returns the failing step's code. MOS_RC__SUCCESS alone does not mean that the library is bound,
// since a configuration with security switched off returns it too and leaves the flag FALSE.
Mos_RC mosSecurity_Init(PMosSecurityConf pConf)
{
    __atomic_store_n(&mosSecurity_Manager_G.bInitialized, FALSE, __ATOMIC_RELEASE);
    if (pConf == nullptr) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Using default security configuration");
        pConf = &mosSecurityConf_G;
    }
    // One of the three switches is enough: with only auth_enable set, the library is still bound
    // and mosSsl_Init still runs with its own part of the configuration.
    if (!MOS_SECURITY_CONF_IS_ENABLED(pConf)) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Security is disabled");
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
              "The security configuration is:\n\tState: %s\n\tAccept Unsecured Connections: %s\n\tAsynchronous "
              "Load: %s\n",
              mosSecurity_OnOff(TRUE), mosSecurity_OnOff(pConf->bServerAllowUnsecure),
              mosSecurity_OnOff(pConf->bAsynchronousLoad));
    Mos_RC rc = mosSecurity_InitIntrn();
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open security dynamic libraries (%s)", mosRC_GetStr(rc));
        return rc;
    }
    rc = mosSsl_Init(&pConf->sslConf);
    if (rc != MOS_RC__SUCCESS) {
        mosSecurity_FiniIntrn();
        MOS_ERROR(MOS_COMP_MOS, "Failed to initialize SSL/TLS");
        return rc;
    }
    rc = mosAuth_Init(&pConf->authConf);
    if (rc != MOS_RC__SUCCESS) {
        mosSsl_Fini();
        mosSecurity_FiniIntrn();
        MOS_ERROR(MOS_COMP_MOS, "Failed to initialize authentication");
        return rc;
    }
    // Raised last, with release order, so a thread that reads TRUE through the acquire load in
    // mosSecurity_IsInitialized also sees everything the steps above have written.
    __atomic_store_n(&mosSecurity_Manager_G.bInitialized, TRUE, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "MOS Security library initialized successfully");
    return MOS_RC__SUCCESS;
}

static int mosSecurity_InitWork(void *pContext)
{
    return (int)mosSecurity_Init((PMosSecurityConf)pContext);
}

// Only the pointer pConf is stored, so the configuration must stay valid until the work has run. A
// NULL is passed on and resolved by mosSecurity_Init.
Mos_RC mosSecurity_InitAsync(MosBlocking_Req *pReq, PMosSecurityConf pConf)
{
    __atomic_store_n(&mosSecurity_Manager_G.bInitialized, FALSE, __ATOMIC_RELEASE);
    if (mosBlocking_Create(&mosSecurity_Blocking_G.blockingObj, "MOS_Security_Init_Blocking", 1) !=
        MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to create blocking object");
        return MOS_RC__ERROR;
    }
    // Set only once the object exists, because mosSecurityLayer_Destroy destroys the object
    // whenever this is TRUE.
    mosSecurity_Blocking_G.bBlockingCreated = TRUE;
    memset(pReq, 0, sizeof(*pReq));
    pReq->workFunc = mosSecurity_InitWork;
    pReq->pContext = pConf;
    (void)mosBlocking_SubmitWait(&mosSecurity_Blocking_G.blockingObj, pReq);
    return MOS_RC__SUCCESS;
}

Mos_RC mosSecurityLayer_Load(void)
{
    const BOOL bAsync = mosSecurityConf_G.bAsynchronousLoad;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Loading %ssynchronously using default security configuration",
              bAsync ? "a" : "");
    return bAsync ? mosSecurity_InitAsync(&mosSecurity_LoadReq_G, &mosSecurityConf_G)
                  : mosSecurity_Init(&mosSecurityConf_G);
}

void mosSecurityLayer_Destroy(void)
{
    // The load thread goes first: a background load must not be building
    // what is being torn down.
    if (mosSecurity_Blocking_G.bBlockingCreated) {
        mosBlocking_Destroy(&mosSecurity_Blocking_G.blockingObj);
    }
    // Also clears bBlockingCreated, so a repeated teardown does not destroy the object twice and
    // mosSecurity_IsSupported no longer answers MOS_RC__PENDING.
    memset(&mosSecurity_Blocking_G, 0, sizeof(mosSecurity_Blocking_G));
    // Authentication owns certificate, key and store objects of the library, so the library is
    // unbound last. These calls are made even if security was switched off or its load failed, so
    // each must cope with a state that was never built.
    mosAuth_Fini();
    mosSsl_Fini();
    mosSecurity_FiniIntrn();
    __atomic_store_n(&mosSecurity_Manager_G.bInitialized, FALSE, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "MOS Security library terminated");
}

BOOL mosSecurity_IsInitialized(void)
{
    return __atomic_load_n(&mosSecurity_Manager_G.bInitialized, __ATOMIC_ACQUIRE);
}

static int mosSecurity_ProbeWork(void *)
{
    const Mos_RC rc = mosSecurity_InitIntrn();
    if (rc == MOS_RC__SUCCESS) {
        mosSecurity_FiniIntrn();
    }
    return (int)rc;
}

// The two checks precede the probe because a successful probe ends by unbinding the library, which
// must not happen under a load that uses it. After a background load has failed the answer stays
// MOS_RC__PENDING, since only the teardown clears bBlockingCreated.
Mos_RC mosSecurity_IsSupported(void)
{
    if (mosSecurity_IsInitialized()) {
        return MOS_RC__SUCCESS;
    }
    if (mosSecurity_Blocking_G.bBlockingCreated) {
        return MOS_RC__PENDING;
    }
    return (Mos_RC)mosUmtBlocking_Submit(nullptr, mosSecurity_ProbeWork, nullptr);
}

Mos_RC mosSecurity_GetLibVersion(CHAR_A *pVersionBuf, UINT32 bufLen, BOOL *pbIsSupported)
{
    // Must come first: the library's functions are reached through pointers that are bound only by
    // a successful start.
    if (!mosSecurity_IsInitialized()) {
        return MOS_RC__SECURITY_NOT_SUPPORTED;
    }
    const CHAR_A *pVersion = OpenSSL_version_p(OPENSSL_VERSION);
    if (pVersion == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to retrieve the version");
        return MOS_RC__ERROR;
    }
    const size_t len = strlen(pVersion);
    // The terminator needs a byte too: a text of 20 characters is refused with bufLen 20 and fits
    // with 21.
    if (len >= bufLen) {
        MOS_ERROR(MOS_COMP_MOS, "The buffer is too small (%d), should be at least %d", (int)bufLen, (int)len + 1);
        return MOS_RC__BUF_TOO_SMALL;
    }
    memcpy(pVersionBuf, pVersion, len + 1);
    if (pbIsSupported != nullptr) {
        const unsigned long version = OpenSSL_version_num_p();
        *pbIsSupported = version >= MOS_SECURITY_MIN_SUPPORTED_VERSION;
        // An old version is only a warning: the text is already copied and the call still
        // succeeds, so the caller has to look at *pbIsSupported.
        if (!*pbIsSupported) {
            MOS_WARNING(MOS_COMP_MOS, "Unsupported version %lX (<%lX)", version, MOS_SECURITY_MIN_SUPPORTED_VERSION);
        }
    }
    return MOS_RC__SUCCESS;
}
