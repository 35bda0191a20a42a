/*
 * Keeps one trace level per component in a global array and converts the whole set between that
 * array, a zipped map and a string of letters. A string from outside is first turned into a map,
 * and the map is unzipped and stored slot by slot; reading the settings out runs the same path
 * backwards. The modify flag gates changes from outside, while a reset goes past it. Names, start
 * levels and the numbering check all come from the one component list, so they cannot drift apart.
 */
#include "mos_trace_conf.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "usr/mos_trace.h"

namespace {

struct MosTraceConf_Comp {
    const CHAR_A *pName;
    MosTraceFrequency startLevel;
};

// Built at compile time and placed by number rather than by list position, so a component number
// indexes its name and start level directly.
constexpr std::array<MosTraceConf_Comp, MOS_COMP_LAST> MOS_TRACE_CONF_COMPS = [] {
    std::array<MosTraceConf_Comp, MOS_COMP_LAST> table{};
#define MOS_TRACE_CONF__COMP_ENTRY(name, number, level) table[number] = {#name, level};
    MOS_TRACE_COMPONENT_LIST(MOS_TRACE_CONF__COMP_ENTRY)
#undef MOS_TRACE_CONF__COMP_ENTRY
    return table;
}();

// The list is written in number order and fills every slot once, so the
// level array below can be initialised from it in list order.
constexpr bool mosTraceConf_ListIsDense()
{
    UINT32 position = 0;
    bool bDense = true;
// A mismatch clears bDense, and the short circuit then stops position from counting, so a gap, a
// duplicate or a swapped pair fails the build. Without entry 44, for example, number 45 would meet
// position 44.
#define MOS_TRACE_CONF__COMP_CHECK(name, number, level) bDense = bDense && (number) == position++;
    MOS_TRACE_COMPONENT_LIST(MOS_TRACE_CONF__COMP_CHECK)
#undef MOS_TRACE_CONF__COMP_CHECK
    return bDense && position == MOS_COMP_LAST;
}
static_assert(mosTraceConf_ListIsDense(), "trace components must be listed 0 to 65, each once");

// Indexed by level, as are the colours below; both must stay in the order of MosTraceFrequency.
const CHAR_A *const MOS_TRACE_CONF_FREQ_NAMES[MOS_FREQ_LAST] = {"None", "Low", "Medium", "High"};
// Row colours of the print-out by level.
const CHAR_A *const MOS_TRACE_CONF_FREQ_COLOURS[MOS_FREQ_LAST] = {"\033[90m", "\033[32m", "\033[33m", "\033[31m"};
const CHAR_A MOS_TRACE_CONF_COLOUR_RESET[] = "\033[0m";
// 2 + 28 + 2 + 41 + 1 characters, the width of one table row; changing the column widths in the
// print-out means changing this too.
#define MOS_TRACE_CONF__PRINT_RULE_LEN 74

BOOL bAllowModify_G = TRUE;

// Checks neither the range of comp nor the modify flag; both are left to the callers.
void mosTraceConf_Store(UINT32 comp, MosTraceFrequency level)
{
    __atomic_store_n(&mosTraceConfFreqs_G[comp], level, __ATOMIC_RELAXED);
}

void mosTraceConf_CheckSizes(UINT32 zippedSize, UINT32 numComps)
{
    MOS_ASSERT(zippedSize == MOS_TRACE_CONF__ZIPPED_SIZE);
    MOS_ASSERT(numComps == MOS_COMP_LAST);
}

} // namespace

// Filled in list order, which the static_assert above proves equal to number order. The
// initialisers are constants, so the levels are in place before any constructor runs.
MosTraceFrequency mosTraceConfFreqs_G[MOS_COMP_LAST + 1] = {
#define MOS_TRACE_CONF__START_LEVEL(name, number, level) level,
    MOS_TRACE_COMPONENT_LIST(MOS_TRACE_CONF__START_LEVEL)
#undef MOS_TRACE_CONF__START_LEVEL
        MOS_FREQ_NONE,
};

// Does not consult the modify flag, so it also works while changes are forbidden.
void mosTraceConf_Reset(void)
{
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        mosTraceConf_Store(comp, MOS_TRACE_CONF_COMPS[comp].startLevel);
    }
    __atomic_store_n(&bAllowModify_G, TRUE, __ATOMIC_RELAXED);
}

void mosTraceConf_SetModifyMode(BOOL bAllowModify)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Setting modify mode to %d", (int)bAllowModify);
    // Any nonzero argument is stored as TRUE, so the getter returns just TRUE or FALSE.
    __atomic_store_n(&bAllowModify_G, bAllowModify ? TRUE : FALSE, __ATOMIC_RELAXED);
}

BOOL mosTraceConf_GetModifyMode(void)
{
    return __atomic_load_n(&bAllowModify_G, __ATOMIC_RELAXED);
}

// The ranges are asserted before the flag is read, so a bad component or level ends the process
// even while modification is forbidden.
void mosTraceConf_SetComponentFrequency(UINT32 comp, UINT32 level)
{
    MOS_ASSERT(comp < MOS_COMP_LAST);
    MOS_ASSERT(level < MOS_FREQ_LAST);
    if (!mosTraceConf_GetModifyMode()) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Ignoring trace freq modification (comp %u, level %u)", comp, level);
        return;
    }
    mosTraceConf_Store(comp, (MosTraceFrequency)level);
}

// ---- Encodings ----------------------------------------------------------

void mosTraceConf_Zip(UINT8 *pConfZipped, const MosTraceFrequency *pConfExpFull, UINT32 zippedSize, UINT32 numComps)
{
    mosTraceConf_CheckSizes(zippedSize, numComps);
    // The loop only ORs bits in, so old contents would mix with the levels. Clearing also leaves
    // the bits past component 65 at zero: the upper half of byte 16 and bytes 17 to 19.
    memset(pConfZipped, 0, zippedSize);
    for (UINT32 comp = 0; comp < numComps; comp++) {
        MOS_ASSERT(pConfExpFull[comp] < MOS_FREQ_LAST);
        UINT32 shift = 2 * (comp % MOS_TRACE_CONF__COMPS_PER_BYTE);
        // Component 5 at Medium (2) lands in byte 5 / 4 = 1 with shift 2 * (5 % 4) = 2, adding 2
        // << 2 = 8 to that byte.
        pConfZipped[comp / MOS_TRACE_CONF__COMPS_PER_BYTE] |= (UINT8)(pConfExpFull[comp] << shift);
    }
}

void mosTraceConf_Unzip(const UINT8 *pConfZipped, MosTraceFrequency *pConfExp, UINT32 zippedSize, UINT32 numComps)
{
    mosTraceConf_CheckSizes(zippedSize, numComps);
    for (UINT32 comp = 0; comp < numComps; comp++) {
        UINT32 shift = 2 * (comp % MOS_TRACE_CONF__COMPS_PER_BYTE);
        // The mask leaves 0 to 3, each of them a valid level, so the result needs no range check.
        pConfExp[comp] = (MosTraceFrequency)((pConfZipped[comp / MOS_TRACE_CONF__COMPS_PER_BYTE] >> shift) & 0x3);
    }
}

void mosTraceConf_GetZipped(UINT8 *pConf, UINT32 zippedSize)
{
    // Copied with one atomic read per component, because mosTraceConf_Zip reads its input with
    // plain loads.
    MosTraceFrequency levels[MOS_COMP_LAST];
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        levels[comp] = mosTraceConf_GetComponentFreq(comp);
    }
    mosTraceConf_Zip(pConf, levels, zippedSize, MOS_COMP_LAST);
}

void mosTraceConf_MapToString(CHAR_A *pString, UINT32 stringSize, const UINT8 *pMap, UINT32 mapSize)
{
    MOS_ASSERT(stringSize == MOS_TRACE_CONF__STRING_SIZE);
    MOS_ASSERT(mapSize == MOS_TRACE_CONF__ZIPPED_SIZE);
    for (UINT32 i = 0; i < mapSize; i++) {
        // Byte 0xA6 becomes "GK": low nibble 6 gives 'G', high nibble 10 gives 'K'.
        pString[2 * i] = (CHAR_A)('A' + (pMap[i] & 0xF));
        pString[2 * i + 1] = (CHAR_A)('A' + (pMap[i] >> 4));
    }
    pString[MOS_TRACE_CONF__STRING_LEN] = '\0';
}

void mosTraceConf_StringToMap(const CHAR_A *pString, UINT32 stringLen, UINT8 *pMap, UINT32 mapSize)
{
    MOS_ASSERT(stringLen == MOS_TRACE_CONF__STRING_LEN);
    MOS_ASSERT(mapSize == MOS_TRACE_CONF__ZIPPED_SIZE);
    for (UINT32 i = 0; i < mapSize; i++) {
        UINT8 nibbles[2];
        for (UINT32 half = 0; half < 2; half++) {
            CHAR_A mapVal = pString[2 * i + half];
            MOS_ASSERT(mapVal >= 'A');
            // A letter past 'P' would spill into the next component's bits.
            MOS_ASSERT(mapVal <= 'P');
            nibbles[half] = (UINT8)(mapVal - 'A');
        }
        // The reverse of mosTraceConf_MapToString: "GK" gives nibbles 6 and 10, and 6 | (10 << 4)
        // is 0xA6 again.
        pMap[i] = (UINT8)(nibbles[0] | (nibbles[1] << 4));
    }
}

void mosTraceConf_GetConfString(CHAR_A *pStr, UINT32 strSize)
{
    UINT8 zipped[MOS_TRACE_CONF__ZIPPED_SIZE];
    mosTraceConf_GetZipped(zipped, sizeof(zipped));
    mosTraceConf_MapToString(pStr, strSize, zipped, sizeof(zipped));
}

// ---- Levels from outside ------------------------------------------------

void mosTraceConf_SetFromdZipped(const UINT8 *pConf, UINT32 size)
{
    if (!mosTraceConf_GetModifyMode()) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Ignoring trace freq modification");
        return;
    }
    // The size comes with the map in a manager's command; unzipping any
    // other size would end the process.
    if (size != MOS_TRACE_CONF__ZIPPED_SIZE) {
        MOS_ERROR(MOS_COMP_MOS, "Expected %u sized map, got %u", (UINT32)MOS_TRACE_CONF__ZIPPED_SIZE, size);
        return;
    }
    static const UINT8 zeros[MOS_TRACE_CONF__ZIPPED_SIZE] = {};
    // Level 0 is None, so applying such a map would silence every component at once.
    if (memcmp(pConf, zeros, sizeof(zeros)) == 0) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "received an all zeroes map, ignoring.");
        return;
    }
    // Unzipped into a local array first, since mosTraceConf_Unzip writes with plain stores and the
    // global levels need atomic ones.
    MosTraceFrequency levels[MOS_COMP_LAST];
    mosTraceConf_Unzip(pConf, levels, size, MOS_COMP_LAST);
    for (UINT32 comp = 0; comp < MOS_COMP_LAST; comp++) {
        mosTraceConf_Store(comp, levels[comp]);
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Trace frequencies configured from map.");
}

void mosTraceConf_SetFromdString(const CHAR_A *pConfStr, UINT32 strSize)
{
    // strSize counts the letters without the terminating zero.
    if (strSize != MOS_TRACE_CONF__STRING_LEN) {
        MOS_ERROR(MOS_COMP_MOS, "Expected %u sized string, got %u", (UINT32)MOS_TRACE_CONF__STRING_SIZE, strSize);
        return;
    }
    UINT8 zipped[MOS_TRACE_CONF__ZIPPED_SIZE];
    mosTraceConf_StringToMap(pConfStr, strSize, zipped, sizeof(zipped));
    // The modify flag and the all-zeros rule are applied in this call, so a string of forty 'A'
    // letters changes nothing.
    mosTraceConf_SetFromdZipped(zipped, sizeof(zipped));
}

// ---- Names --------------------------------------------------------------

const CHAR_A *mosTraceConf_GetCompName(UINT32 comp)
{
    return comp < MOS_COMP_LAST ? MOS_TRACE_CONF_COMPS[comp].pName : "UNKNOWN";
}

// A NULL name skips the loop and gives MOS_COMP_LAST. Test for that value before using the result
// as a component, because mosTraceConf_GetComponentFreq asserts on it.
MosTraceComponent mosTraceConf_GetCompEnum(const CHAR_A *pName)
{
    for (UINT32 comp = 0; pName != nullptr && comp < MOS_COMP_LAST; comp++) {
        if (strcasecmp(pName, MOS_TRACE_CONF_COMPS[comp].pName) == 0) {
            return (MosTraceComponent)comp;
        }
    }
    return MOS_COMP_LAST;
}

const CHAR_A *mosTraceConf_GetFreqName(UINT32 freq)
{
    return freq < MOS_FREQ_LAST ? MOS_TRACE_CONF_FREQ_NAMES[freq] : "Unknown";
}

// Searches like mosTraceConf_GetCompEnum; a NULL name gives MOS_FREQ_LAST.
MosTraceFrequency mosTraceConf_GetFreqEnum(const CHAR_A *pName)
{
    for (UINT32 freq = 0; pName != nullptr && freq < MOS_FREQ_LAST; freq++) {
        if (strcasecmp(pName, MOS_TRACE_CONF_FREQ_NAMES[freq]) == 0) {
            return (MosTraceFrequency)freq;
        }
    }
    return MOS_FREQ_LAST;
}

// ---- Print-out ----------------------------------------------------------

static void mosTraceConf_PrintRule(void)
{
    CHAR_A rule[MOS_TRACE_CONF__PRINT_RULE_LEN + 1];
    memset(rule, '=', MOS_TRACE_CONF__PRINT_RULE_LEN);
    rule[MOS_TRACE_CONF__PRINT_RULE_LEN] = '\0';
    printf("%s\n", rule);
}

// Prints the caller's list, not the levels in force, and leaves those untouched.
void mosTraceConf_PrintConfiguration(const MosTraceFrequency *pFreqs, UINT32 listSize)
{
    MOS_ASSERT(listSize <= MOS_COMP_LAST);
    // Components the list does not reach are shown as silent in the map.
    MosTraceFrequency full[MOS_COMP_LAST] = {};
    printf("Trace Configuration:\n");
    mosTraceConf_PrintRule();
    printf("| Component                   | Frequency                                |\n");
    mosTraceConf_PrintRule();
    for (UINT32 comp = 0; comp < listSize; comp++) {
        MosTraceFrequency level = pFreqs[comp];
        // Must come before the row is printed, as the level indexes the colour table there.
        MOS_ASSERT(level < MOS_FREQ_LAST);
        full[comp] = level;
        // The colour is reset before the newline, so it does not run on into the next line of the
        // terminal.
        printf("%s| %-28s| %-41s|%s\n", MOS_TRACE_CONF_FREQ_COLOURS[level], mosTraceConf_GetCompName(comp),
               mosTraceConf_GetFreqName(level), MOS_TRACE_CONF_COLOUR_RESET);
    }
    mosTraceConf_PrintRule();
    UINT8 zipped[MOS_TRACE_CONF__ZIPPED_SIZE];
    // Zips the padded copy because mosTraceConf_Zip accepts only the full 66 levels, while
    // listSize may be smaller.
    mosTraceConf_Zip(zipped, full, sizeof(zipped), MOS_COMP_LAST);
    CHAR_A str[MOS_TRACE_CONF__STRING_SIZE];
    mosTraceConf_MapToString(str, sizeof(str), zipped, sizeof(zipped));
    printf("\n| %-28s| %-41s|\n", "Configuration map:", str);
    mosTraceConf_PrintRule();
}
