// TLS contexts: up to three library contexts built from MosSslConf, each
// with a reference count that keeps it from being rebuilt while TLS handles
// or queries use it. mosSsl_Init runs on the security layer's load, once the
// TLS library is bound (mos_security_lib.h).
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_blocking.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_lib.h"

typedef enum MosSslMethodType : UINT32 {
    MOS_SSL_METHOD_TYPE__TLS_1_0 = 0,
    MOS_SSL_METHOD_TYPE__TLS_1_1 = 1,
    MOS_SSL_METHOD_TYPE__TLS_1_2 = 2,
    MOS_SSL_METHOD_TYPE__LAST = 3,
} MosSslMethodType;
#define MOS_SSL_METHOD_TYPE__DEFAULT MOS_SSL_METHOD_TYPE__TLS_1_2

// "TLSv1.0", "TLSv1.1", "TLSv1.2", by MosSslMethodType.
extern const CHAR_A *const mosSslMethodNames_G[MOS_SSL_METHOD_TYPE__LAST];

typedef struct _MosSslContextData {
    Password password;       // the key's pass phrase, held only while the context is built
    SSL_CTX *pSslCtx;        // owned; NULL while not built
    UINT32 refCnt;           // handles and queries using pSslCtx; under lock
    MosFastlock_Base lock;   // guards refCnt and the replacement of pSslCtx
    BOOL bDisableClientAuth; // copied from the configuration that built pSslCtx
} MosSslContextData, *PMosSslContextData;

typedef struct _MosSsl_Manager {
    MosSslContextData contextData[MOS_SSL_CONTEXT_ID__NUM];
    MosBlocking blockingObj; // "MOS_SSL_Blocking": configuration updates
    INT32 sslDataIndex;      // the library's per-connection slot "MOS SSL Data"
    BOOL bEnable;            // copy of sslConf.bEnable
    BOOL bBlockingCreated;
} MosSsl_Manager;

// Clears the manager, starts "MOS_SSL_Blocking", registers the
// per-connection slot, creates the three locks and builds the context
// pSslConf names. MOS_RC__SUCCESS or the code of mosSsl_ApplyConf (nothing
// is left behind then); MOS_RC__ERROR when the thread does not start.
Mos_RC mosSsl_Init(const MosSslConf *pSslConf);
// Frees every context (traced when still referenced), the locks and the thread.
void mosSsl_Fini(void);
// Builds the context pConf->contextId names. MOS_RC__SUCCESS (also when TLS
// is switched off: nothing built); MOS_RC__ERROR for a NULL configuration,
// a bad context id, a method or context the library will not make;
// MOS_RC__ERROR_LOADING_SSL_KEY_PAIR (486), MOS_RC__ERROR_LOADING_SSL_TRUST
// (487), MOS_RC__INVALID_SSL_CIPHERS (488). A failure builds nothing.
Mos_RC mosSsl_ApplyConf(const MosSslConf *pConf);
// Rebuilds one context while nobody holds it: the new context is built
// first and replaces the old one only when complete, so a failure leaves
// the old one serving. MOS_RC__ERROR_UPDATING_SECURITY_CONF (588) for a bad
// id, a context in use or a build that failed with MOS_RC__ERROR; the
// other codes of mosSsl_ApplyConf as they are.
Mos_RC mosSsl_UpdateConf(const MosSslConf *pConf);
// Queues mosSsl_UpdateConf(pConf) on "MOS_SSL_Blocking"; MOS_RC__SUCCESS once
// queued (pReq and pConf must live until it has run; its result is not
// reported).
Mos_RC mosSsl_UpdateConfAsync(MosBlocking_Req *pReq, const MosSslConf *pConf);
// Takes a reference on context contextId (< 3); the record, which stays valid.
PMosSslContextData mosSsl_GetContextRef(MosSslContextIdType contextId);
// Drops a reference taken by mosSsl_GetContextRef.
void mosSsl_FreeContextRef(MosSslContextIdType contextId);
// The method named by methodStr, any case; TLS 1.2 (traced) for any other name.
MosSslMethodType mosSsl_GetMethodType(const CHAR_A *methodStr);
// The pass-phrase callback handed to the library; userdata is the context id.
int mosSsl_PasswordCB(char *buf, int size, int rwflag, void *userdata);
// Frees a library context and clears the pointer; nothing when already NULL.
void mosSsl_DestroyContext(SSL_CTX **ppContext);
// The manager, for the TLS handles and for tests.
MosSsl_Manager *mosSsl_GetManager(void);
