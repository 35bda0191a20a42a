// The security layer: its configuration (16 keys) and its place in the
// layered start-up. When the configuration switches security on, the load
// binds the TLS library at run time (mos_security_lib.h), builds the TLS
// context the configuration names (mos_ssl.h) and starts node
// authentication (mos_auth.h). This header stays free of the library's own.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_blocking.h"
#include "usr/mos_conf.h"

#define MOS_SECURITY__FILE_NAME_SIZE 256
#define MOS_SECURITY__PASSWORD_SIZE 32
#define MOS_SECURITY__NUM_CONF_ENTRIES 16

#define MOS_SSL_STRONG_CIPHER_LIST                                                                          \
    "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:ECDH+3DES:DH+3DES:RSA+AESGCM:RSA+AES:" \
    "RSA+3DES:!aNULL:!eNULL:!EXPORT:!MD5:!DSS:!DES:!RC4"
#define MOS_SSL_DEFAULT_CIPHER_LIST MOS_SSL_STRONG_CIPHER_LIST
#define MOS_SSL_AUTH_ONLY_CIPHER_LIST "ECDH+eNULL:RSA+eNULL:!aNULL:!MD5:!DSS"
#define MOS_SSL_MIN_CERT_VERIFY_DEPTH 1
#define MOS_SSL_MAX_CERT_VERIFY_DEPTH 100
#define MOS_SSL_DEFAULT_CERT_VERIFY_DEPTH 4

typedef enum MosSslContextIdType : UINT32 {
    MOS_SSL_CONTEXT_ID__DEFAULT = 0,
    MOS_SSL_CONTEXT_ID__CUSTOM_1 = 1,
    MOS_SSL_CONTEXT_ID__CUSTOM_2 = 2,
    MOS_SSL_CONTEXT_ID__LAST = 3,
} MosSslContextIdType;
#define MOS_SSL_CONTEXT_ID__NUM MOS_SSL_CONTEXT_ID__LAST

typedef CHAR_A MosSecurityFileName[MOS_SECURITY__FILE_NAME_SIZE];
typedef CHAR_A Password[MOS_SECURITY__PASSWORD_SIZE];

typedef struct _MosSslConf {
    MosSecurityFileName trustedCertFile; // "" means none
    MosSecurityFileName keyPairFile;     // "" means the context has no own certificate
    Password password;
    CHAR_A sslCipherList[MOS_SECURITY__FILE_NAME_SIZE];
    CHAR_A sslMethodStr[MOS_SECURITY__FILE_NAME_SIZE];
    UINT64 contextId; // the context this configuration builds, 0 to 2
    UINT64 certVerifyDepth;
    BOOL bEnable;
    BOOL bDisableClientAuth;
} MosSslConf;

typedef struct _MosAuthConf {
    MosSecurityFileName keyPairFile;
    MosSecurityFileName trustedCertFile;
    Password password;
    BOOL bEnable;
} MosAuthConf;

typedef struct _MosSecurityConf {
    MosSslConf sslConf;
    MosAuthConf authConf;
    BOOL bEnable;
    BOOL bAsynchronousLoad;
    BOOL bServerAllowUnsecure;
} MosSecurityConf, *PMosSecurityConf;

// Security is wanted at all.
#define MOS_SECURITY_CONF_IS_ENABLED(pConf) \
    ((pConf)->bEnable || (pConf)->sslConf.bEnable || (pConf)->authConf.bEnable)

// The process-wide configuration; callers read and change it in place.
PMosSecurityConf mosSecurity_GetConf(void);
// Clears the configuration to zeros.
void mosSecurity_ConfReset(void);
// Clears the configuration and hands out the key table that fills it
// (*ppEntries, static) and its row count (*pEntriesSize, 16).
void mosSecurity_GetConfEntry(MosConfEntry **ppEntries, UINT32 *pEntriesSize);

#define MOS_SECURITY_MIN_SUPPORTED_VERSION 0x1000105fUL

// The runtime layer: starts security with the process-wide configuration,
// on a background thread when it asks for an asynchronous load (a failure
// there only leaves security off). Security switched off: MOS_RC__SUCCESS
// and nothing loaded.
Mos_RC mosSecurityLayer_Load(void);
// Ends authentication and TLS, unbinds the library, stops the load thread.
void mosSecurityLayer_Destroy(void);
// Starts security with pConf (NULL: the process-wide configuration).
// MOS_RC__SUCCESS; MOS_RC__ERROR_LOADING_OPENSSL (485) when the library does
// not open or start; MOS_RC__OPENSSL_VERSION_TOO_OLD (535) when it lacks a
// function; the codes of mosSsl_Init and mosAuth_Init. A failure leaves
// nothing loaded.
Mos_RC mosSecurity_Init(PMosSecurityConf pConf);
// The same on the layer's own thread: MOS_RC__SUCCESS once queued; the
// outcome shows only in mosSecurity_IsInitialized.
Mos_RC mosSecurity_InitAsync(MosBlocking_Req *pReq, PMosSecurityConf pConf);
// TRUE once security has been started successfully.
BOOL mosSecurity_IsInitialized(void);
// MOS_RC__SUCCESS when started; MOS_RC__PENDING while a background load's
// thread exists; otherwise the result of binding and unbinding the library
// once on the default blocking pool (the calling user-mode thread waits).
Mos_RC mosSecurity_IsSupported(void);
// The library's version text in pVersionBuf (bufLen bytes) and, when
// pbIsSupported is given, whether its number is at least
// MOS_SECURITY_MIN_SUPPORTED_VERSION. MOS_RC__SUCCESS;
// MOS_RC__SECURITY_NOT_SUPPORTED (550) before security is started;
// MOS_RC__BUF_TOO_SMALL (10); MOS_RC__ERROR without a text.
Mos_RC mosSecurity_GetLibVersion(CHAR_A *pVersionBuf, UINT32 bufLen, BOOL *pbIsSupported);
