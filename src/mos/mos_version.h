// The build's version: the numeric form every peer sends in its connection
// and keep-alive frames, the texts shown to operators, and the rules by which
// two numeric versions are compared.
#pragma once

#include "mos_types.h"

// major << 24 | minor << 16 | build.
typedef UINT32 MosNumericVersion;

#define MOS_VERSION__MAKE(major, minor, build) \
    ((MosNumericVersion)(((UINT32)(major) << 24) | ((UINT32)(minor) << 16) | (UINT32)(build)))
#define MOS_VERSION__GET_MAJOR(v) (((UINT32)(v) >> 24) & 0xFFu)
#define MOS_VERSION__GET_MINOR(v) (((UINT32)(v) >> 16) & 0xFFu)
#define MOS_VERSION__GET_BUILD(v) ((UINT32)(v) & 0xFFFFu)
#define MOS_VERSION__GET_PATCH(v) 0u

// Printing a numeric version: MOS_VERSION__FORMAT over major, minor, build.
#define MOS_VERSION__FORMAT "%u.%u.%u"
#define MOS_VERSION__MAX_VERSION_STRING_SIZE 32

// This build's numbers.
#define MOS_VERSION__MAJOR_HIGH 2
#define MOS_VERSION__MAJOR_LOW 0
#define MOS_VERSION__MINOR_BUILD_HIGH 14002
#define MOS_VERSION__MINOR_BUILD_LOW 105

// Named versions of the cluster's history.
#define MOS_VERSION__1_30 MOS_VERSION__MAKE(1, 30, 0)
#define MOS_VERSION__1_31 MOS_VERSION__MAKE(1, 31, 0)
#define MOS_VERSION__1_31_P1 MOS_VERSION__MAKE(1, 31, 1)
#define MOS_VERSION__1_32 MOS_VERSION__MAKE(1, 32, 0)
#define MOS_VERSION__1_33 MOS_VERSION__MAKE(1, 33, 0)
#define MOS_VERSION__1_40 MOS_VERSION__MAKE(2, 0, 0)
#define MOS_VERSION__2_01 MOS_VERSION__MAKE(2, 0, 10000)
#define MOS_VERSION__2_01_1 MOS_VERSION__MAKE(2, 0, 11000)
#define MOS_VERSION__2_01_2 MOS_VERSION__MAKE(2, 0, 12000)
#define MOS_VERSION__2_01_4_HF1 MOS_VERSION__MAKE(2, 0, 14001)
#define MOS_VERSION__UNKNOWN MOS_VERSION__MAKE(0xFF, 0xFF, 0xFFFF) // also the highest value
#define MOS_VERSION__OLD MOS_VERSION__MAKE(0, 0, 0)                // also the lowest value

// MOS_VERSION__MAKE(2, 0, 14002): this build.
extern const MosNumericVersion mosNumericVersion_G;
// MOS_VERSION__MAKE(2, 0, 0): this build's major version.
extern const MosNumericVersion mosNumericMajorVersion_G;
// "Qor Vostrel Version: R2_0.14002.105" (static text).
extern const char *const pMosVersionExposed_G;

// Minor versions within one major version come in steps of ten.
constexpr UINT32 mosVersion_RoundedMinor(MosNumericVersion v)
{
    return MOS_VERSION__GET_MINOR(v) / 10 * 10;
}

constexpr bool mosVersion_IsSameMajor(MosNumericVersion a, MosNumericVersion b)
{
    return MOS_VERSION__GET_MAJOR(a) == MOS_VERSION__GET_MAJOR(b) && mosVersion_RoundedMinor(a) == mosVersion_RoundedMinor(b);
}

// a's major version is lower than b's (bOrEqual: or the same).
constexpr bool mosVersion_IsLowerMajor(MosNumericVersion a, MosNumericVersion b, bool bOrEqual)
{
    if (MOS_VERSION__GET_MAJOR(a) != MOS_VERSION__GET_MAJOR(b)) {
        return MOS_VERSION__GET_MAJOR(a) < MOS_VERSION__GET_MAJOR(b);
    }
    const INT32 minorA = (INT32)mosVersion_RoundedMinor(a);
    const INT32 minorB = (INT32)mosVersion_RoundedMinor(b);
    return bOrEqual ? minorA <= minorB : minorA < minorB;
}

constexpr bool mosVersion_IsSameMinor(MosNumericVersion a, MosNumericVersion b)
{
    return MOS_VERSION__GET_MAJOR(a) == MOS_VERSION__GET_MAJOR(b) && MOS_VERSION__GET_MINOR(a) == MOS_VERSION__GET_MINOR(b);
}

// Builds of one minor version interoperate within a range of 10000.
constexpr bool mosVersion_IsCompatible(MosNumericVersion a, MosNumericVersion b)
{
    return mosVersion_IsSameMinor(a, b) && MOS_VERSION__GET_BUILD(a) / 10000 == MOS_VERSION__GET_BUILD(b) / 10000;
}

// Comparisons of two numeric versions a and b ("a is lower than b", ...).
#define MOS_VERSION__IS_EQUAL(a, b) ((MosNumericVersion)(a) == (MosNumericVersion)(b))
#define MOS_VERSION__IS_LOWER(a, b) ((MosNumericVersion)(a) < (MosNumericVersion)(b))
#define MOS_VERSION__IS_LOWER_EQUAL(a, b) ((MosNumericVersion)(a) <= (MosNumericVersion)(b))
#define MOS_VERSION__IS_HIGHER_EQUAL(a, b) ((MosNumericVersion)(a) >= (MosNumericVersion)(b))
#define MOS_VERSION__IS_HIGHER(a, b) ((MosNumericVersion)(a) > (MosNumericVersion)(b))
#define MOS_VERSION__IS_SAME_MAJOR_VERSION(a, b) mosVersion_IsSameMajor((a), (b))
#define MOS_VERSION__IS_LOWER_MAJOR_VERSION(a, b) mosVersion_IsLowerMajor((a), (b), false)
#define MOS_VERSION__IS_LOWER_OR_EQUAL_MAJOR_VERSION(a, b) mosVersion_IsLowerMajor((a), (b), true)
#define MOS_VERSION__IS_SAME_MINOR_VERSION(a, b) mosVersion_IsSameMinor((a), (b))
#define MOS_VERSION__IS_COMPATIBLE(a, b) mosVersion_IsCompatible((a), (b))

// Comparisons of a version v with this build's.
#define MOS_VERSION__IS_LOWER_THAN_CURRENT_VERSION(v) MOS_VERSION__IS_LOWER((v), mosNumericVersion_G)
#define MOS_VERSION__IS_HIGHER_THAN_CURRENT_VERSION(v) MOS_VERSION__IS_HIGHER((v), mosNumericVersion_G)
#define MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION(v) MOS_VERSION__IS_COMPATIBLE((v), mosNumericVersion_G)
#define MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION_OR_NEWER(v) \
    (MOS_VERSION__IS_COMPATIBLE_WITH_CURRENT_VERSION(v) || MOS_VERSION__IS_HIGHER_THAN_CURRENT_VERSION(v))
#define MOS_VERSION__IS_UPGRADABLE_TO_CURRENT_VERSION(v)                                               \
    (MOS_VERSION__IS_SAME_MINOR_VERSION((v), MOS_VERSION__1_32) ||                                     \
     MOS_VERSION__IS_SAME_MINOR_VERSION((v), MOS_VERSION__1_33) ||                                     \
     MOS_VERSION__IS_SAME_MINOR_VERSION((v), MOS_VERSION__1_40))

// "<build kind> <product> <release tag> <build date>", e.g.
// "private Vostrel R2_0.14002.105_Release Mar  5 2025" (static text).
const char *mosVersion_Get(void);

// Stores this build's major high, major low, minor build high and minor build
// low numbers through whichever pointers are not NULL.
void mosVersion_GetDetails(UINT32 *pMajorHigh, UINT32 *pMajorLow, UINT32 *pMinorHigh, UINT32 *pMinorLow);

// FALSE: this is a release build.
BOOL mosVersion_IsDebugBuild(void);
