// The TLS library (OpenSSL 3), bound at run time: the process links neither
// half of it. mosSecurity_InitIntrn opens "libssl.so.3" and
// "libcrypto.so.3" by name and resolves every function of
// mos_security_lib_list.h into a pointer named after it with "_p"
// (SSL_new_p); the security code calls the library only through these.
// Each pointer has the type of the function its header declares, so a call
// is checked as a direct call would be.
//
// The library makes itself safe for many threads; it takes no locking or
// thread-id callbacks and no allocator of ours. Its error queue belongs to
// the calling OS thread: code that reads the queue after a failed call
// clears it before the call (mosSecurity_ClearLibErrors) and reads it
// without yielding in between.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
// The table keeps a few functions the library marks as old (TLS version
// methods, RSA_generate_key); their declarations stay, without the warning.
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/security/mos_security_lib_list.h"

#define MOS_SECURITY_LIB__DECLARE_FUNC(name) extern decltype(&::name) name##_p;
MOS_SECURITY_LIB_SSL_FUNCS(MOS_SECURITY_LIB__DECLARE_FUNC)
MOS_SECURITY_LIB_CRYPTO_FUNCS(MOS_SECURITY_LIB__DECLARE_FUNC)
#undef MOS_SECURITY_LIB__DECLARE_FUNC

// Length of one text of the library's error queue.
#define MOS_SECURITY_LIB__ERROR_STR_LEN 256

// Opens both halves, resolves the table and initialises the library.
// MOS_RC__SUCCESS; MOS_RC__ERROR_LOADING_OPENSSL when a file does not open
// or the library cannot start; MOS_RC__OPENSSL_VERSION_TOO_OLD when a
// function of the table is missing (its name traced), and 485 while a
// previous load is still bound (left as it is). Every other failure leaves
// both files closed, so a later attempt starts afresh.
Mos_RC mosSecurity_InitIntrn(void);
// Closes both files and clears the table.
void mosSecurity_FiniIntrn(void);
// TRUE while the table is resolved.
BOOL mosSecurity_LibIsLoaded(void);
// The operating system's hook before the library starts: nothing on Linux.
void mosSecurity_InitSecurityLibOS(void);

// Empties the calling thread's error queue of the library.
void mosSecurity_ClearLibErrors(void);
// The oldest entry of the error queue as text (at most
// MOS_SECURITY_LIB__ERROR_STR_LEN - 1 characters) in pBuf; the queue is
// emptied. "" when the queue is empty.
void mosSecurity_GetLibErrorStr(CHAR_A pBuf[MOS_SECURITY_LIB__ERROR_STR_LEN]);
// Traces "msg: <library text>" as an error.
void mosSecurity_PrintLibError(const CHAR_A *msg);
// Traces "msg: <text of the check's error>" and hands the code and the text
// (owned by the library) back through the optional out-parameters.
void mosSecurity_PrintLibX509StoreCtxError(const CHAR_A *msg, X509_STORE_CTX *pX509Ctx, int *pVerifyErr,
                                           const CHAR_A **pVerifyErrStr);

// The body of the library's pass-phrase callbacks: copies the phrase at
// pPassword (at most passwordSize characters, terminated when shorter) into
// buf when it is shorter than size and returns its length; else traces and
// returns 0.
int mosSecurity_CopyPassword(char *buf, int size, const CHAR_A *pPassword, UINT32 passwordSize);
