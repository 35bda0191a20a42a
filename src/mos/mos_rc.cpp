/*
 * Turns the return code list into lookup tables indexed by code value, all at compile time. The
 * list first becomes an array of rows; static assertions check those rows, and one builder spreads
 * them into separate name, text and type tables. At run time getSpecStr only reads the finished
 * text table.
 */
#include "mos_rc.h"

namespace {

struct MosRCEntry {
    UINT32 value;
    const char *pName;
    const char *pText;
    MosRCType type;
};

constexpr MosRCEntry MOS_RC_ENTRIES[] = {
#define MOS_RC__ENTRY(value, name, type, text) {(value), #name, text, MOS_RC_TYPE__##type},
    MOS_RC_LIST(MOS_RC__ENTRY)
#undef MOS_RC__ENTRY
};

// The enumeration alone would accept two codes with one value; the tables
// would then silently lose one of them.
constexpr bool mosRC_EveryValueOnceInRange()
{
    std::array<bool, MOS_RC__LAST> seen{};
    for (const MosRCEntry &entry : MOS_RC_ENTRIES) {
        // The range test comes first so that seen is not indexed past its end: 2551 is the highest
        // value accepted, and 2552 fails the build.
        if (entry.value >= MOS_RC__LAST || seen[entry.value]) {
            return false;
        }
        seen[entry.value] = true;
    }
    return true;
}
static_assert(mosRC_EveryValueOnceInRange(), "a return code value is used twice or is not below MOS_RC__LAST");

// An empty text would read as "undefined" through getSpecStr.
constexpr bool mosRC_EveryCodeHasNameAndText()
{
    for (const MosRCEntry &entry : MOS_RC_ENTRIES) {
        if (entry.pName[0] == '\0' || entry.pText[0] == '\0') {
            return false;
        }
    }
    return true;
}
static_assert(mosRC_EveryCodeHasNameAndText(), "every return code needs a name and a text");

template <typename T, typename Pick>
constexpr std::array<T, MOS_RC__LAST> mosRC_BuildTable(T undefinedSlot, Pick pick)
{
    std::array<T, MOS_RC__LAST> table{};
    // Value initialisation alone would leave null pointers in the gaps of a text table, and
    // getSpecStr reads the first character of a slot.
    table.fill(undefinedSlot);
    for (const MosRCEntry &entry : MOS_RC_ENTRIES) {
        table[entry.value] = pick(entry);
    }
    return table;
}

} // namespace

// The extern declarations in the header give these constexpr tables external linkage.
constexpr std::array<const char *, MOS_RC__LAST> MOS_RC_NAMES_TABLE =
    mosRC_BuildTable<const char *>("", [](const MosRCEntry &e) { return e.pName; });
constexpr std::array<const char *, MOS_RC__LAST> MOS_RC_DESC_TABLE =
    mosRC_BuildTable<const char *>("", [](const MosRCEntry &e) { return e.pText; });
constexpr std::array<MosRCType, MOS_RC__LAST> MOS_RC_TYPES_TABLE =
    mosRC_BuildTable<MosRCType>(MOS_RC_TYPE__INVALID, [](const MosRCEntry &e) { return e.type; });

static_assert(MOS_RC_NAMES_TABLE.size() == 2552);
// Replies carry these numbers between peers, so renumbering one has to stop the build.
static_assert(MOS_RC__SUCCESS == 65 && MOS_RC__PENDING == 2 && MOS_RC__ERROR == 1 && MOS_RC__ILLEGAL == 0);

const char *getSpecStr(Mos_RC rc)
{
    if ((UINT32)rc >= MOS_RC__LAST || MOS_RC_DESC_TABLE[rc][0] == '\0') {
        return MOS_RC__UNKNOWN_STR;
    }
    return MOS_RC_DESC_TABLE[rc];
}

void __uniqueEnums(Mos_RC rc)
{
    // MOS_RC__LAST is a case too, so a code equal to it would also clash.
    switch (rc) {
#define MOS_RC__CASE(value, name, type, text) case MOS_RC__##name:
        MOS_RC_LIST(MOS_RC__CASE)
#undef MOS_RC__CASE
    case MOS_RC__LAST:
    default:
        break;
    }
}
