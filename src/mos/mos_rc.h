// Return codes: the result of every operation of every component of the
// cluster, and the code every reply carries on the wire. The enumeration and
// the tables of names, user texts and types are all generated from the one
// list in rc_gen/mos_rc_list.h.
#pragma once

#include <array>

#include "mos_types.h"
#include "rc_gen/mos_rc_list.h"

// A 32-bit code. The fixed unsigned underlying type keeps any value read
// from a peer well defined, however far outside the list it lies.
typedef enum Mos_RC : UINT32 {
#define MOS_RC__ENUMERATOR(value, name, type, text) MOS_RC__##name = (value),
    MOS_RC_LIST(MOS_RC__ENUMERATOR)
#undef MOS_RC__ENUMERATOR
    // One past the highest code; sizes the tables.
    MOS_RC__LAST = 2552,
} Mos_RC;

static_assert(sizeof(Mos_RC) == 4, "return codes travel as 32-bit words");

typedef enum MosRCType : UINT32 {
    MOS_RC_TYPE__INVALID = 0,       // no code has this value
    MOS_RC_TYPE__INTERNAL = 1,      // a failure the operator cannot act on
    MOS_RC_TYPE__CLIENT = 2,        // a result worth showing to the operator
    MOS_RC_TYPE__CLIENT_HIDDEN = 3, // reserved; no code carries it
} MosRCType;

// Slot n of each table belongs to code n. Undefined slots hold "" (names and
// texts) and MOS_RC_TYPE__INVALID (types).
extern const std::array<const char *, MOS_RC__LAST> MOS_RC_NAMES_TABLE; // name without MOS_RC__
extern const std::array<const char *, MOS_RC__LAST> MOS_RC_DESC_TABLE;  // user text
extern const std::array<MosRCType, MOS_RC__LAST> MOS_RC_TYPES_TABLE;

#define MOS_RC__UNKNOWN_STR "MOS_RC__UNKNOWN"

#define MOS_RC__IS_SUCCESS(rc) ((rc) == MOS_RC__SUCCESS)

// Name of a code for trace lines (static text, never NULL): the table slot,
// or "MOS_RC__UNKNOWN" past the table. An undefined slot gives "".
static inline const char *mosRC_GetStr(UINT32 rc)
{
    return rc < MOS_RC__LAST ? MOS_RC_NAMES_TABLE[rc] : MOS_RC__UNKNOWN_STR;
}

// Type of a code: the table slot, or MOS_RC_TYPE__INVALID past the table.
static inline MosRCType mosRC_GetType(UINT32 rc)
{
    return rc < MOS_RC__LAST ? MOS_RC_TYPES_TABLE[rc] : MOS_RC_TYPE__INVALID;
}

// User text of a code (static text, never NULL): "MOS_RC__UNKNOWN" past the
// table or for a slot without text.
const char *getSpecStr(Mos_RC rc);

#define MOS_RC__GET_STR(rc) mosRC_GetStr((UINT32)(rc))
#define MOS_RC__GET_SPEC_STR(rc) getSpecStr((Mos_RC)(rc))
#define MOS_RC__GET_TYPE(rc) mosRC_GetType((UINT32)(rc))

// Does nothing at run time; its switch over every code makes the build fail
// when two codes share a value.
void __uniqueEnums(Mos_RC rc);
