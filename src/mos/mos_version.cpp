/*
 * Assembles the version texts and numbers of the build from the constants in the header. The texts
 * are joined from string literals at compile time, so the functions just hand out fixed data and
 * need no set-up.
 */
#include "mos_version.h"

#define MOS_VERSION__TEXT(x) #x
// The extra step is needed because # does not expand its argument: MOS_VERSION__TEXT alone would
// give the macro's name instead of its number.
#define MOS_VERSION__NUM_STR(x) MOS_VERSION__TEXT(x)

#define MOS_VERSION__MAKER_NAME "Qor"
#define MOS_VERSION__PRODUCT_NAME "Vostrel"
#define MOS_VERSION__BUILD_KIND "private"
#define MOS_VERSION__BUILD_TYPE "Release"

// "R2_0.14002.105"
#define MOS_VERSION__RELEASE_NUMBERS                                                                     \
    "R" MOS_VERSION__NUM_STR(MOS_VERSION__MAJOR_HIGH) "_" MOS_VERSION__NUM_STR(MOS_VERSION__MAJOR_LOW) "." \
        MOS_VERSION__NUM_STR(MOS_VERSION__MINOR_BUILD_HIGH) "." MOS_VERSION__NUM_STR(MOS_VERSION__MINOR_BUILD_LOW)

// Leaves out MOS_VERSION__MINOR_BUILD_LOW, so builds that differ only there share this value.
const MosNumericVersion mosNumericVersion_G =
    MOS_VERSION__MAKE(MOS_VERSION__MAJOR_HIGH, MOS_VERSION__MAJOR_LOW, MOS_VERSION__MINOR_BUILD_HIGH);
const MosNumericVersion mosNumericMajorVersion_G = MOS_VERSION__MAKE(MOS_VERSION__MAJOR_HIGH, MOS_VERSION__MAJOR_LOW, 0);

const char *const pMosVersionExposed_G =
    MOS_VERSION__MAKER_NAME " " MOS_VERSION__PRODUCT_NAME " Version: " MOS_VERSION__RELEASE_NUMBERS;

// Returns static text that must not be freed. __DATE__ is the day this source was compiled.
const char *mosVersion_Get(void)
{
    return MOS_VERSION__BUILD_KIND " " MOS_VERSION__PRODUCT_NAME " " MOS_VERSION__RELEASE_NUMBERS
                                   "_" MOS_VERSION__BUILD_TYPE " " __DATE__;
}

// Each pointer may be NULL when the caller does not want that part.
void mosVersion_GetDetails(UINT32 *pMajorHigh, UINT32 *pMajorLow, UINT32 *pMinorHigh, UINT32 *pMinorLow)
{
    if (pMajorHigh != nullptr) {
        *pMajorHigh = MOS_VERSION__MAJOR_HIGH;
    }
    if (pMajorLow != nullptr) {
        *pMajorLow = MOS_VERSION__MAJOR_LOW;
    }
    if (pMinorHigh != nullptr) {
        *pMinorHigh = MOS_VERSION__MINOR_BUILD_HIGH;
    }
    if (pMinorLow != nullptr) {
        *pMinorLow = MOS_VERSION__MINOR_BUILD_LOW;
    }
}

BOOL mosVersion_IsDebugBuild(void)
{
    return FALSE;
}
