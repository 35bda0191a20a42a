/*
 * Turns a library id into a fixed file name and wraps dlopen, dlsym and dlclose, tracing failed
 * opens and lookups with the loader's own text. Function addresses may be used only while their
 * handle is open.
 */
#include "usr/mos_dynamic_lib.h"

#include <dlfcn.h>

#include "usr/mos_trace.h"

const CHAR_A *mosDynamicLib_FileName(MosDynamicLibraryId libraryId)
{
    switch (libraryId) {
    case MOS_DYNAMIC_LIBRARY_ID__OPENSSL_SSL:
        return "libssl.so.3";
    case MOS_DYNAMIC_LIBRARY_ID__OPENSSL_CRYPTO:
        return "libcrypto.so.3";
    case MOS_DYNAMIC_LIBRARY_ID__OPENLDAP:
        return "libldap-2.4.so.2";
    case MOS_DYNAMIC_LIBRARY_ID__SMARTCTL:
        // The slash makes dlopen take this path from the working directory; the bare names above
        // go through the system's library search.
        return "./smart.so";
    case MOS_DYNAMIC_LIBRARY_ID__INVALID:
    default:
        return nullptr;
    }
}

static const CHAR_A *mosDynamicLib_LastError(void)
{
    // dlerror clears the error it returns, so it is read once; the empty string keeps %s valid
    // when none is pending.
    const CHAR_A *pError = dlerror();
    return pError != nullptr ? pError : "";
}

void *mosDynamicLib_Open(MosDynamicLibraryId libraryId)
{
    const CHAR_A *pFileName = mosDynamicLib_FileName(libraryId);
    if (pFileName == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Invalid library ID (%d)", (int)libraryId);
        return nullptr;
    }
    void *handle = dlopen(pFileName, RTLD_NOW);
    if (handle == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open library %s (%s)", pFileName, mosDynamicLib_LastError());
    }
    return handle;
}

void *mosDynamicLib_Load(void *handle, const CHAR_A *funcName)
{
    (void)dlerror();
    void *pFunc = dlsym(handle, funcName);
    // A symbol whose value is NULL also counts as a failure, then with an empty reason.
    if (pFunc == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to load function %s (%s)", funcName, mosDynamicLib_LastError());
    }
    return pFunc;
}

void mosDynamicLib_Close(void *handle)
{
    dlclose(handle);
}
