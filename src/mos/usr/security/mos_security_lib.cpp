/*
 * Binds OpenSSL at run time and wraps the library calls for clearing, reading and tracing errors
 * and for copying a pass phrase. Loading goes in three stages, each needing the one before: both
 * files are opened, every listed function is resolved into its global pointer, and the library is
 * started through those pointers. A failure in any stage closes the files and nulls the pointers
 * again. The handles, the pointers and the loaded flag are process-wide. The error helpers call
 * through the pointers, so they need a successful load first.
 */
#include "usr/security/mos_security_lib.h"

#include <cstring>

#include "usr/mos_dynamic_lib.h"
#include "usr/mos_trace.h"

// The same lists drive definition, clearing and resolving, so a function added to one gets all
// three. For SSL_new the line becomes a null pointer SSL_new_p with the type of &::SSL_new.
#define MOS_SECURITY_LIB__DEFINE_FUNC(name) decltype(&::name) name##_p = nullptr;
MOS_SECURITY_LIB_SSL_FUNCS(MOS_SECURITY_LIB__DEFINE_FUNC)
MOS_SECURITY_LIB_CRYPTO_FUNCS(MOS_SECURITY_LIB__DEFINE_FUNC)
#undef MOS_SECURITY_LIB__DEFINE_FUNC

enum { MOS_SECURITY_LIB__SSL = 0, MOS_SECURITY_LIB__CRYPTO = 1, MOS_SECURITY_LIB__NUM = 2 };

// The order must follow the enum above, because mosSecurity_ResolveTable picks each handle by that
// index. A null handle means "not open".
static MosDynamicLibData mosSecurityLibraries_G[MOS_SECURITY_LIB__NUM] = {
    {nullptr, MOS_DYNAMIC_LIBRARY_ID__OPENSSL_SSL},
    {nullptr, MOS_DYNAMIC_LIBRARY_ID__OPENSSL_CRYPTO},
};
static BOOL mosSecurityLib_bLoaded_G;

static void mosSecurity_ClearTable(void)
{
#define MOS_SECURITY_LIB__CLEAR_FUNC(name) name##_p = nullptr;
    MOS_SECURITY_LIB_SSL_FUNCS(MOS_SECURITY_LIB__CLEAR_FUNC)
    MOS_SECURITY_LIB_CRYPTO_FUNCS(MOS_SECURITY_LIB__CLEAR_FUNC)
#undef MOS_SECURITY_LIB__CLEAR_FUNC
}

// Works on a half-done load too, since handles that never opened are skipped. The pointers are
// nulled first because they lead into code that closing may unmap.
static void mosSecurity_CloseLibraries(void)
{
    mosSecurity_ClearTable();
    for (MosDynamicLibData &lib : mosSecurityLibraries_G) {
        if (lib.handle != nullptr) {
            mosDynamicLib_Close(lib.handle);
            lib.handle = nullptr;
        }
    }
}

// TRUE when a handle is open: a load that succeeded and was not undone.
static BOOL mosSecurity_LibrariesAreOpen(void)
{
    for (const MosDynamicLibData &lib : mosSecurityLibraries_G) {
        if (lib.handle != nullptr) {
            MOS_ERROR(MOS_COMP_MOS, "Library %d is already open", (int)lib.libraryId);
            return TRUE;
        }
    }
    return FALSE;
}

// Stops at the first file that fails and leaves an earlier handle open; mosSecurity_InitIntrn
// closes it.
static BOOL mosSecurity_OpenLibraries(void)
{
    for (MosDynamicLibData &lib : mosSecurityLibraries_G) {
        lib.handle = mosDynamicLib_Open(lib.libraryId);
        if (lib.handle == nullptr) {
            return FALSE;
        }
    }
    return TRUE;
}

// Resolves name from handle into *ppFunc; FALSE (traced) when missing.
template <typename Func>
static BOOL mosSecurity_Resolve(void *handle, const CHAR_A *name, Func *ppFunc)
{
    *ppFunc = reinterpret_cast<Func>(mosDynamicLib_Load(handle, name));
    return *ppFunc != nullptr;
}

static BOOL mosSecurity_ResolveTable(void)
{
    void *hSsl = mosSecurityLibraries_G[MOS_SECURITY_LIB__SSL].handle;
    void *hCrypto = mosSecurityLibraries_G[MOS_SECURITY_LIB__CRYPTO].handle;
// Each expansion returns at the first missing function, so after FALSE the table may be partly
// filled and the caller has to clear it.
#define MOS_SECURITY_LIB__RESOLVE_SSL(name)                        \
    if (!mosSecurity_Resolve(hSsl, #name, &name##_p)) {            \
        return FALSE;                                              \
    }
#define MOS_SECURITY_LIB__RESOLVE_CRYPTO(name)                     \
    if (!mosSecurity_Resolve(hCrypto, #name, &name##_p)) {         \
        return FALSE;                                              \
    }
    MOS_SECURITY_LIB_SSL_FUNCS(MOS_SECURITY_LIB__RESOLVE_SSL)
    MOS_SECURITY_LIB_CRYPTO_FUNCS(MOS_SECURITY_LIB__RESOLVE_CRYPTO)
#undef MOS_SECURITY_LIB__RESOLVE_SSL
#undef MOS_SECURITY_LIB__RESOLVE_CRYPTO
    return TRUE;
}

void mosSecurity_InitSecurityLibOS(void) {}

// Starts the library once the table stands; FALSE (traced) when it cannot.
static BOOL mosSecurity_StartLibrary(void)
{
    mosSecurity_InitSecurityLibOS();
    // The library reports success as 1. Loading the string tables here is what gives later error
    // codes readable texts.
    if (OPENSSL_init_ssl_p(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to initialize the security libraries");
        return FALSE;
    }
    // A status of 1 means the random generator is seeded; without that the load is undone like any
    // other failure.
    if (RAND_status_p() != 1) {
        MOS_WARNING(MOS_COMP_MOS, "Insufficient entropy for PRNG");
        MOS_ERROR(MOS_COMP_MOS, "Failed to initialize the security libraries");
        return FALSE;
    }
    return TRUE;
}

Mos_RC mosSecurity_InitIntrn(void)
{
    // The library in use stays as it is: only a failure of this attempt is
    // undone below.
    if (mosSecurity_LibrariesAreOpen()) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open security dynamic libraries");
        return MOS_RC__ERROR_LOADING_OPENSSL;
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!mosSecurity_OpenLibraries()) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open security dynamic libraries");
        rc = MOS_RC__ERROR_LOADING_OPENSSL;
    } else if (!mosSecurity_ResolveTable()) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to load security functions");
        rc = MOS_RC__OPENSSL_VERSION_TOO_OLD;
    } else if (!mosSecurity_StartLibrary()) {
        rc = MOS_RC__ERROR_LOADING_OPENSSL;
    }
    if (rc != MOS_RC__SUCCESS) {
        // Left open, the handles would make every later attempt fail as
        // "already open" whatever the library on disk is by then.
        mosSecurity_CloseLibraries();
        return rc;
    }
    // Set last, so mosSecurity_LibIsLoaded turns TRUE only after all three stages succeeded.
    mosSecurityLib_bLoaded_G = TRUE;
    return MOS_RC__SUCCESS;
}

void mosSecurity_FiniIntrn(void)
{
    mosSecurityLib_bLoaded_G = FALSE;
    mosSecurity_CloseLibraries();
}

BOOL mosSecurity_LibIsLoaded(void)
{
    return mosSecurityLib_bLoaded_G;
}

void mosSecurity_ClearLibErrors(void)
{
    ERR_clear_error_p();
}

void mosSecurity_GetLibErrorStr(CHAR_A pBuf[MOS_SECURITY_LIB__ERROR_STR_LEN])
{
    // An empty queue yields 0 and nothing more is written, so the text has to be made empty
    // beforehand.
    pBuf[0] = '\0';
    const unsigned long err = ERR_get_error_p();
    if (err != 0) {
        ERR_error_string_n_p(err, pBuf, MOS_SECURITY_LIB__ERROR_STR_LEN);
    }
    // Only one entry was taken above; the rest are dropped so that they cannot be read as errors
    // of a later call.
    ERR_clear_error_p();
}

void mosSecurity_PrintLibError(const CHAR_A *msg)
{
    CHAR_A errStr[MOS_SECURITY_LIB__ERROR_STR_LEN];
    mosSecurity_GetLibErrorStr(errStr);
    MOS_ERROR(MOS_COMP_MOS, "%s: %s", msg, errStr);
}

void mosSecurity_PrintLibX509StoreCtxError(const CHAR_A *msg, X509_STORE_CTX *pX509Ctx, int *pVerifyErr,
                                           const CHAR_A **pVerifyErrStr)
{
    const int verifyErr = X509_STORE_CTX_get_error_p(pX509Ctx);
    const CHAR_A *pErrStr = X509_verify_cert_error_string_p(verifyErr);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "%s: %s", msg, pErrStr);
    if (pVerifyErr != nullptr) {
        *pVerifyErr = verifyErr;
    }
    if (pVerifyErrStr != nullptr) {
        *pVerifyErrStr = pErrStr;
    }
}

int mosSecurity_CopyPassword(char *buf, int size, const CHAR_A *pPassword, UINT32 passwordSize)
{
    // The count stops at passwordSize, so a phrase that fills its whole field needs no terminator.
    // With size 8, a phrase of 7 characters is copied and 7 returned, while one of 8 is refused
    // and traced as "8 < 9". No terminator is written to buf; the returned length marks the end.
    const int len = (int)strnlen(pPassword, passwordSize);
    // The phrase goes over whole or not at all: a cut one would only fail
    // to open the key, later and less clearly.
    if (size <= 0 || len >= size) {
        MOS_ERROR(MOS_COMP_MOS, "Password buffer is too short (%d < %d)", size, len + 1);
        return 0;
    }
    memcpy(buf, pPassword, (size_t)len);
    return len;
}
