/*
 * Turns read and write flag words into comma-separated tags for traces; one formatter walks the
 * bits, using a tag table from each wrapper.
 */
#include "tgt_io_flags.h"

#include <cstring>

static const CHAR_A *tgtIoFlags_Fmt(UINT32 word, const CHAR_A *const *ppTags, UINT32 numTags, IoFlagsFmtStr *pOut)
{
    CHAR_A *pAt = pOut->str;
    for (UINT32 bit = 0; bit < numTags; bit++) {
        if ((word & (1u << bit)) != 0) {
            // With the write tags, word 0x21 gives "Pri,T10," and keeps the final comma.
            memcpy(pAt, ppTags[bit], IO_FLAGS_FMT__TAG_CHARS);
            pAt[IO_FLAGS_FMT__TAG_CHARS] = ',';
            pAt += IO_FLAGS_FMT__TAG_CHARS + 1;
        }
    }
    *pAt = '\0';
    return pOut->str;
}

const CHAR_A *tgtIoFlags_FmtWr(WrIoFlags flags, IoFlagsFmtStr *pOut)
{
    // Entry i names bit i, so the order must match WrIoFlags; bit 8 lies past the table and prints
    // nothing.
    static const CHAR_A *const tags[] = {"Pri", "Thr", "ZWr", "ZPd", "T&S", "T10", "NTH", "TRM"};
    static_assert(sizeof(tags) / sizeof(tags[0]) * (IO_FLAGS_FMT__TAG_CHARS + 1) <= IO_FLAGS_FMT__MAX_CHARS);
    return tgtIoFlags_Fmt(flags.word, tags, sizeof(tags) / sizeof(tags[0]), pOut);
}

const CHAR_A *tgtIoFlags_FmtRd(RdIoFlags flags, IoFlagsFmtStr *pOut)
{
    static const CHAR_A *const tags[] = {"Pri", "Lcl", "T10", "IIE"};
    return tgtIoFlags_Fmt(flags.word, tags, sizeof(tags) / sizeof(tags[0]), pOut);
}
