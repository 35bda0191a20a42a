/*
 * Starts an external command-line tool and turns what it prints into text fields. mosMediaTool_Run
 * hands the caller a stream, and mosMediaTool_FillFields reads that stream to its end, looks for
 * the wanted keys in each line and writes the values into the caller's record.
 * mosMediaTool_ParseNumber is a separate step for text that holds a number. Nothing is kept
 * between calls.
 */
#include "usr/linux/mos_media_tool.h"

#include <cstring>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_process.h"
#include "usr/mos_media.h"
#include "usr/mos_trace.h"

Mos_RC mosMediaTool_Run(const CHAR_A *pToolPath, const CHAR_A *const pWords[], UINT32 numWords, FILE **ppOutput,
                        BOOL bPrintError)
{
    MOS_ASSERT(numWords <= MOS_MEDIA_TOOL__MAX_WORDS);
    // Two entries more than the words: the path in front and the null that ends the vector. With
    // 12 words they fill argv[1] to argv[12] and the null is argv[13].
    CHAR_A *argv[MOS_MEDIA_TOOL__MAX_WORDS + 2];
    // The runner's vector is not const only because execv's is not; nothing
    // writes through it.
    argv[0] = const_cast<CHAR_A *>(pToolPath);
    for (UINT32 i = 0; i < numWords; i++) {
        argv[i + 1] = const_cast<CHAR_A *>(pWords[i]);
    }
    argv[numWords + 1] = nullptr;
    int fd = -1;
    const Mos_RC rc = mosProcess_RunWithPipeTimeout(argv, ppOutput != nullptr ? &fd : nullptr, bPrintError,
                                                    mosMedia_GetSeam()->toolTimeoutSec);
    if (rc != MOS_RC__SUCCESS || ppOutput == nullptr) {
        return rc;
    }
    *ppOutput = fdopen(fd, "r");
    // fdopen owns the descriptor only when it succeeds, so here it must be closed by hand or it
    // would leak.
    if (*ppOutput == nullptr) {
        close(fd);
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

BOOL mosMediaTool_ReadLine(FILE *pOutput, MosMediaTool_Line line)
{
    if (fgets(line, MOS_MEDIA_TOOL__LINE_MAX + 1, pOutput) == nullptr) {
        return FALSE;
    }
    // Without a line end strcspn gives the length, and the terminator is just written over itself.
    line[strcspn(line, "\r\n")] = '\0';
    return TRUE;
}

static void mosMediaTool_CopyCut(CHAR_A *pDest, size_t destSize, const CHAR_A *pStart, size_t len)
{
    if (len > destSize - 1) {
        len = destSize - 1;
    }
    memcpy(pDest, pStart, len);
    pDest[len] = '\0';
}

BOOL mosMediaTool_GetValue(const CHAR_A *line, MosMediaTool_ValueStyle style, CHAR_A *pDest, size_t destSize)
{
    MOS_ASSERT(destSize > 0);
    const CHAR_A *pStart = strstr(line, ": ");
    if (pStart == nullptr) {
        return FALSE;
    }
    pStart += 2;
    const CHAR_A *pLineEnd = pStart + strlen(pStart);
    const CHAR_A *pEnd = pLineEnd;
    // For `"Size" : "1 TB",` the value is 1 TB. For `"DID" : 7,` the last quote belongs to the key
    // and lies before the start, so the comma ends the value: 7.
    if (style == MOS_MEDIA_TOOL__VALUE_JSON) {
        if (*pStart == '"') {
            pStart++;
        }
        // The closing quote, else the comma after a bare number; either may
        // lie before the start on a malformed line, and then the rest of the
        // line is the value rather than a negative length.
        const CHAR_A *pQuote = strrchr(line, '"');
        const CHAR_A *pComma = strrchr(line, ',');
        if (pQuote != nullptr && pQuote >= pStart) {
            pEnd = pQuote;
        } else if (pComma != nullptr && pComma >= pStart) {
            pEnd = pComma;
        }
    }
    mosMediaTool_CopyCut(pDest, destSize, pStart, (size_t)(pEnd - pStart));
    return TRUE;
}

BOOL mosMediaTool_ParseNumber(const CHAR_A *p, UINT32 *pValue, const CHAR_A **ppEnd)
{
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    if (*p < '0' || *p > '9') {
        return FALSE;
    }
    UINT32 value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (UINT32)(*p - '0');
        // Tested after each digit, so value never exceeds 655359 (65535 * 10 + 9) and cannot
        // overflow.
        if (value > MOS_MEDIA_TOOL__MAX_NUMBER) {
            return FALSE;
        }
    }
    *pValue = value;
    if (ppEnd != nullptr) {
        *ppEnd = p;
    }
    return TRUE;
}

void mosMediaTool_FillFields(FILE *pOutput, const MosMediaTool_Field *pFields, UINT32 numFields,
                             MosMediaTool_ValueStyle style, void *pRecord)
{
    UINT64 filled = 0;
    MOS_ASSERT(numFields <= 64);
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        for (UINT32 i = 0; i < numFields; i++) {
            // Bit i of filled marks field i as done, hence the limit of 64 fields. One line may
            // fill several fields.
            if ((filled & (1ULL << i)) != 0 || strstr(line, pFields[i].pKey) == nullptr) {
                continue;
            }
            if (mosMediaTool_GetValue(line, style, (CHAR_A *)pRecord + pFields[i].offset, pFields[i].size)) {
                filled |= 1ULL << i;
            }
        }
    }
}
