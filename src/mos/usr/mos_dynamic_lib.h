// Libraries the process opens at run time by file name instead of linking
// them: the TLS library's two halves and the plug-ins of other components.
#pragma once

#include "mos_types.h"

typedef enum MosDynamicLibraryId : UINT32 {
    MOS_DYNAMIC_LIBRARY_ID__INVALID = 99,
    MOS_DYNAMIC_LIBRARY_ID__OPENSSL_SSL = 100,    // "libssl.so.3"
    MOS_DYNAMIC_LIBRARY_ID__OPENSSL_CRYPTO = 101, // "libcrypto.so.3"
    MOS_DYNAMIC_LIBRARY_ID__OPENLDAP = 102,       // "libldap-2.4.so.2", opened by nothing here
    MOS_DYNAMIC_LIBRARY_ID__SMARTCTL = 103,       // "./smart.so"
} MosDynamicLibraryId;

typedef struct _MosDynamicLibData {
    void *handle; // NULL while closed
    MosDynamicLibraryId libraryId;
} MosDynamicLibData;

// The file the id names; NULL for an id without one.
const CHAR_A *mosDynamicLib_FileName(MosDynamicLibraryId libraryId);
// Opens the file the id names with every symbol bound at once; the handle,
// owned by the caller until mosDynamicLib_Close, or NULL (traced with the
// system's reason).
void *mosDynamicLib_Open(MosDynamicLibraryId libraryId);
// The address of funcName in the library, or NULL (traced with the name).
void *mosDynamicLib_Load(void *handle, const CHAR_A *funcName);
void mosDynamicLib_Close(void *handle);
