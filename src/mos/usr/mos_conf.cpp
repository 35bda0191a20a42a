#include "usr/mos_conf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mos_assert.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

// What separates a key from its value, and what a key never contains.
static const CHAR_A kKeySeparators[] = "= \t\r\n";
// What ends a value; spaces and "=" inside a value are kept.
static const CHAR_A kValueEnds[] = "\t\r\n";

namespace {
// Closes the file on every way out of a call.
class MosConf_FileGuard {
public:
    MosConf_FileGuard(MosConf_Info *pInfo, const CHAR_A *pFileName) : pInfo_(pInfo)
    {
        (void)mosConf_Open(pInfo_, pFileName);
    }
    ~MosConf_FileGuard() { mosConf_Close(pInfo_); }
    MosConf_FileGuard(const MosConf_FileGuard &) = delete;
    MosConf_FileGuard &operator=(const MosConf_FileGuard &) = delete;

private:
    MosConf_Info *pInfo_;
};
} // namespace

BOOL mosConf_Open(MosConf_Info *pIniInfo, const CHAR_A *pFileName)
{
    pIniInfo->pFileName = pFileName;
    pIniInfo->lineNo = 0;
    pIniInfo->pFile = pFileName != nullptr ? fopen(pFileName, "r") : nullptr;
    return pIniInfo->pFile != nullptr ? TRUE : FALSE;
}

void mosConf_Close(MosConf_Info *pIniInfo)
{
    if (pIniInfo->pFile != nullptr) {
        (void)fclose(pIniInfo->pFile);
        pIniInfo->pFile = nullptr;
    }
}

static BOOL mosConf_Rewind(MosConf_Info *pInfo)
{
    if (pInfo->pFile == nullptr || fseek(pInfo->pFile, 0, SEEK_SET) != 0) {
        return FALSE;
    }
    pInfo->lineNo = 0;
    return TRUE;
}

// Reads the next line, without its line feed, into pLine
// (MOS_CONF__LINE_BUF_SIZE bytes). FALSE at the end of the file. Whatever
// follows the first MOS_CONF__MAX_LINE_LEN characters is dropped up to the
// end of the line, so that the tail of a long line (a comment, say) can
// never be read as a setting; *pbCut tells whether anything but a carriage
// return was dropped.
static BOOL mosConf_ReadLine(MosConf_Info *pInfo, CHAR_A *pLine, BOOL *pbCut)
{
    *pbCut = FALSE;
    int c = getc(pInfo->pFile);
    if (c == EOF) {
        return FALSE;
    }
    UINT32 len = 0;
    for (; c != EOF && c != '\n'; c = getc(pInfo->pFile)) {
        if (len < MOS_CONF__MAX_LINE_LEN) {
            pLine[len++] = (CHAR_A)c;
        } else if (c != '\r') {
            *pbCut = TRUE;
        }
    }
    pLine[len] = '\0';
    pInfo->lineNo++;
    return TRUE;
}

// Splits off the line's first token in place and returns it, or NULL for a
// line without one. *ppRest is what follows the one separator that ended the
// token.
static CHAR_A *mosConf_SplitToken(CHAR_A *pLine, CHAR_A **ppRest)
{
    CHAR_A *pToken = pLine + strspn(pLine, kKeySeparators);
    if (*pToken == '\0') {
        return nullptr;
    }
    CHAR_A *pEnd = pToken + strcspn(pToken, kKeySeparators);
    if (*pEnd != '\0') {
        *pEnd++ = '\0';
    }
    *ppRest = pEnd;
    return pToken;
}

static BOOL mosConf_IsSetting(const CHAR_A *pToken)
{
    return pToken != nullptr && pToken[0] != '#' ? TRUE : FALSE;
}

// The value in what follows a key's separator, trimmed and possibly empty,
// or NULL when nothing follows but line ends.
static CHAR_A *mosConf_ValueOf(CHAR_A *pRest)
{
    CHAR_A *pValue = pRest + strspn(pRest, kValueEnds);
    pValue[strcspn(pValue, kValueEnds)] = '\0';
    if (*pValue == '\0') {
        return nullptr;
    }
    while (isspace((unsigned char)*pValue) || *pValue == '=') {
        pValue++;
    }
    return mos_TrimWhitespace(pValue);
}

CHAR_A *mosConf_GetIniValue(const CHAR_A *pKeyName, MosConf_Info *pIniInfo, CHAR_A *pVal)
{
    // Every key is looked up from the top: the file is small and read once,
    // at start-up, so no index of it is kept.
    if (!mosConf_Rewind(pIniInfo)) {
        return nullptr;
    }
    BOOL bCut;
    while (mosConf_ReadLine(pIniInfo, pVal, &bCut)) {
        CHAR_A *pRest;
        CHAR_A *pToken = mosConf_SplitToken(pVal, &pRest);
        if (!mosConf_IsSetting(pToken) || strcasecmp(pToken, pKeyName) != 0) {
            continue;
        }
        // A key without a value does not count: a later line may give one.
        CHAR_A *pValue = mosConf_ValueOf(pRest);
        if (pValue != nullptr) {
            return pValue;
        }
    }
    return nullptr;
}

CHAR_A *mosConf_GetToken(MosConf_Info *pIniInfo, BOOL bFirst, CHAR_A *pVal)
{
    if (pIniInfo->pFile == nullptr || (bFirst && !mosConf_Rewind(pIniInfo))) {
        return nullptr;
    }
    BOOL bCut;
    while (mosConf_ReadLine(pIniInfo, pVal, &bCut)) {
        if (bCut) {
            MOS_WARNING(MOS_COMP_MOS,
                        "Configuration file %s line %u is longer than %u characters; the rest of it is ignored",
                        pIniInfo->pFileName != nullptr ? pIniInfo->pFileName : "", pIniInfo->lineNo,
                        (UINT32)MOS_CONF__MAX_LINE_LEN);
        }
        CHAR_A *pRest;
        CHAR_A *pToken = mosConf_SplitToken(pVal, &pRest);
        if (mosConf_IsSetting(pToken)) {
            return pToken;
        }
    }
    return nullptr;
}

// The part of a value that is read as a number or a word: up to the first
// blank, which may only be followed by a comment. FALSE when other text
// follows, so that "12abc" or "7 days" is no number.
static BOOL mosConf_SingleWord(const CHAR_A *pValue, size_t *pLen)
{
    size_t len = strcspn(pValue, " \t");
    const CHAR_A *pRest = pValue + len;
    pRest += strspn(pRest, " \t");
    *pLen = len;
    return *pRest == '\0' || *pRest == '#' ? TRUE : FALSE;
}

// A decimal number, optionally with a leading minus (two's complement),
// that fits 64 bits and is followed by nothing but a comment.
static BOOL mosConf_ParseNumber(const CHAR_A *pValue, UINT64 *pNumber)
{
    size_t len;
    if (!mosConf_SingleWord(pValue, &len)) {
        return FALSE;
    }
    const size_t sign = pValue[0] == '-' ? 1 : 0;
    if (len == sign || strspn(pValue + sign, "0123456789") != len - sign) {
        return FALSE;
    }
    errno = 0;
    CHAR_A *pEnd;
    *pNumber = strtoull(pValue, &pEnd, 10);
    return errno == 0 && pEnd == pValue + len ? TRUE : FALSE;
}

// 0/1 or a word pair, in any case.
static BOOL mosConf_ParseBool(const CHAR_A *pValue, BOOL *pbValue)
{
    static const struct {
        const CHAR_A *pWord;
        BOOL bValue;
    } kWords[] = {{"0", FALSE},  {"1", TRUE},  {"false", FALSE}, {"true", TRUE},
                  {"no", FALSE}, {"yes", TRUE}, {"off", FALSE},  {"on", TRUE}};
    size_t len;
    if (!mosConf_SingleWord(pValue, &len)) {
        return FALSE;
    }
    for (const auto &word : kWords) {
        if (strlen(word.pWord) == len && strncasecmp(pValue, word.pWord, len) == 0) {
            *pbValue = word.bValue;
            return TRUE;
        }
    }
    return FALSE;
}

// A value the file gives but the row cannot take is said once, on standard
// output: the reader runs before the trace files exist, and a key that
// silently keeps its default (security off for "true", say) is worse than a
// line at start-up.
static void mosConf_ReportRejected(const MosConfEntry *pEntry, const CHAR_A *pValue, const CHAR_A *pWhy,
                                   const CHAR_A *pDefault)
{
    if (pEntry->pHelp != nullptr) {
        printf("WARNING: configuration key %s (%s): value \"%s\" %s; the default %s is used\n", pEntry->pName,
               pEntry->pHelp, pValue, pWhy, pDefault);
    } else {
        printf("WARNING: configuration key %s: value \"%s\" %s; the default %s is used\n", pEntry->pName, pValue,
               pWhy, pDefault);
    }
    fflush(stdout);
}

static void mosConf_FillInt(MosConf_Info *pIniInfo, const MosConfEntry *pEntry)
{
    const MosConfEntry_IntParams *pParams = &pEntry->params.intParams;
    MOS_ASSERT(pParams->multiple != 0);
    CHAR_A line[MOS_CONF__LINE_BUF_SIZE];
    const CHAR_A *pValue = mosConf_GetIniValue(pEntry->pName, pIniInfo, line);
    *pParams->pVar = pParams->defVal;
    if (pValue == nullptr) {
        return;
    }
    CHAR_A why[96];
    UINT64 number = 0;
    if (!mosConf_ParseNumber(pValue, &number)) {
        snprintf(why, sizeof(why), "is not a decimal number");
    } else if (number < pParams->minValue || number > pParams->maxValue) {
        snprintf(why, sizeof(why), "is outside %lu..%lu", pParams->minValue, pParams->maxValue);
    } else if (number % pParams->multiple != 0) {
        snprintf(why, sizeof(why), "is not a multiple of %lu", pParams->multiple);
    } else {
        *pParams->pVar = number;
        return;
    }
    CHAR_A def[24];
    snprintf(def, sizeof(def), "%lu", pParams->defVal);
    mosConf_ReportRejected(pEntry, pValue, why, def);
}

static void mosConf_FillBool(MosConf_Info *pIniInfo, const MosConfEntry *pEntry)
{
    const MosConfEntry_BoolParams *pParams = &pEntry->params.boolParams;
    CHAR_A line[MOS_CONF__LINE_BUF_SIZE];
    const CHAR_A *pValue = mosConf_GetIniValue(pEntry->pName, pIniInfo, line);
    *pParams->pBVar = pParams->bDefValue;
    if (pValue != nullptr && !mosConf_ParseBool(pValue, pParams->pBVar)) {
        mosConf_ReportRejected(pEntry, pValue, "is not 0/1, true/false, yes/no or on/off",
                               pParams->bDefValue ? "true" : "false");
    }
}

static void mosConf_FillString(MosConf_Info *pIniInfo, const MosConfEntry *pEntry)
{
    const MosConfEntry_StringParams *pParams = &pEntry->params.stringParams;
    const CHAR_A *pName = pEntry->pName;
    MOS_ASSERT(pParams->maxStringSize != 0);
    MOS_ASSERT(pParams->pDefString != nullptr && strlen(pParams->pDefString) < pParams->maxStringSize);
    CHAR_A line[MOS_CONF__LINE_BUF_SIZE];
    const CHAR_A *pValue = mosConf_GetIniValue(pName, pIniInfo, line);
    const CHAR_A *pText = pParams->pDefString;
    if (pValue != nullptr && strlen(pValue) < pParams->maxStringSize) {
        pText = pValue;
    } else if (pValue != nullptr) {
        CHAR_A why[48];
        snprintf(why, sizeof(why), "is longer than %lu characters", pParams->maxStringSize - 1);
        CHAR_A def[MOS_CONF__LINE_BUF_SIZE];
        snprintf(def, sizeof(def), "\"%s\"", pParams->pDefString);
        mosConf_ReportRejected(pEntry, pValue, why, def);
    }
    // Zeroing the rest of the buffer keeps no trace of an earlier value.
    size_t len = strlen(pText);
    memcpy(pParams->pValString, pText, len);
    memset(pParams->pValString + len, 0, pParams->maxStringSize - len);
}

void mosConf_GetPrefValueInt(MosConf_Info *pIniInfo, const CHAR_A *pName, const MosConfEntry_IntParams *pParams)
{
    const MosConfEntry entry = {pName, MOS_CONF_ENTRY_TYPE__INT, {.intParams = *pParams}, nullptr};
    mosConf_FillInt(pIniInfo, &entry);
}

void mosConf_GetPrefValueBool(MosConf_Info *pIniInfo, const CHAR_A *pName, const MosConfEntry_BoolParams *pParams)
{
    const MosConfEntry entry = {pName, MOS_CONF_ENTRY_TYPE__BOOL, {.boolParams = *pParams}, nullptr};
    mosConf_FillBool(pIniInfo, &entry);
}

void mosConf_GetPrefValueString(MosConf_Info *pIniInfo, const CHAR_A *pName, const MosConfEntry_StringParams *pParams)
{
    const MosConfEntry entry = {pName, MOS_CONF_ENTRY_TYPE__STRING, {.stringParams = *pParams}, nullptr};
    mosConf_FillString(pIniInfo, &entry);
}

Mos_RC mosConf_ProcessFile(const CHAR_A *pFileName, const MosConfEntry *const *ppConfEntries,
                           const UINT32 *pNumEntries, UINT32 vectors)
{
    MosConf_Info info;
    MosConf_FileGuard guard(&info, pFileName);
    for (UINT32 table = 0; table < vectors; table++) {
        for (UINT32 row = 0; row < pNumEntries[table]; row++) {
            const MosConfEntry *pEntry = &ppConfEntries[table][row];
            switch (pEntry->type) {
            case MOS_CONF_ENTRY_TYPE__BOOL:
                mosConf_FillBool(&info, pEntry);
                break;
            case MOS_CONF_ENTRY_TYPE__STRING:
                mosConf_FillString(&info, pEntry);
                break;
            case MOS_CONF_ENTRY_TYPE__INT:
                mosConf_FillInt(&info, pEntry);
                break;
            default:
                return MOS_RC__INVALID;
            }
        }
    }
    return MOS_RC__SUCCESS;
}

static BOOL mosConf_IsKnownKey(const CHAR_A *pToken, const MosConfEntry *const *ppConfEntries,
                               const UINT32 *pNumEntries, UINT32 vectors)
{
    for (UINT32 table = 0; table < vectors; table++) {
        for (UINT32 row = 0; row < pNumEntries[table]; row++) {
            if (strcasecmp(pToken, ppConfEntries[table][row].pName) == 0) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

void mosConf_ValidateConfFile(const CHAR_A *pFileName, const MosConfEntry *const *ppConfEntries,
                              const UINT32 *pNumEntries, UINT32 vectors)
{
    MosConf_Info info;
    MosConf_FileGuard guard(&info, pFileName);
    CHAR_A line[MOS_CONF__LINE_BUF_SIZE];
    for (const CHAR_A *pToken = mosConf_GetToken(&info, TRUE, line); pToken != nullptr;
         pToken = mosConf_GetToken(&info, FALSE, line)) {
        if (!mosConf_IsKnownKey(pToken, ppConfEntries, pNumEntries, vectors)) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "Unknown token %s", pToken);
        }
    }
}

// Keys are written in any case, so a secret is recognised in any case too.
static BOOL mosConf_IsSecret(const CHAR_A *pName)
{
    return strcasestr(pName, "password") != nullptr || strcasestr(pName, "token") != nullptr ? TRUE : FALSE;
}

static void mosConf_TraceEntry(const MosConfEntry *pEntry, BOOL bPrintAll)
{
    switch (pEntry->type) {
    case MOS_CONF_ENTRY_TYPE__INT: {
        const MosConfEntry_IntParams *pInt = &pEntry->params.intParams;
        if (bPrintAll == TRUE || *pInt->pVar != pInt->defVal) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Conf: %s = %lu (%lu)", pEntry->pName, *pInt->pVar, pInt->defVal);
        }
        break;
    }
    case MOS_CONF_ENTRY_TYPE__BOOL: {
        const MosConfEntry_BoolParams *pBool = &pEntry->params.boolParams;
        if (bPrintAll == TRUE || *pBool->pBVar != pBool->bDefValue) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Conf: %s = %u (%u)", pEntry->pName, (UINT32)*pBool->pBVar,
                      (UINT32)pBool->bDefValue);
        }
        break;
    }
    case MOS_CONF_ENTRY_TYPE__STRING: {
        const MosConfEntry_StringParams *pStr = &pEntry->params.stringParams;
        if (bPrintAll == TRUE || strncmp(pStr->pValString, pStr->pDefString, pStr->maxStringSize) != 0) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Conf: %s = %s (%s)", pEntry->pName, pStr->pValString,
                      pStr->pDefString);
        }
        break;
    }
    default:
        // A row of an unknown type is a broken table.
        MOS_ASSERT(!(1));
    }
}

void mosConf_Trace(const MosConfEntry *pEntries, UINT32 numEntries, BOOL bPrintAll)
{
    for (UINT32 row = 0; row < numEntries; row++) {
        const MosConfEntry *pEntry = &pEntries[row];
        if (mosConf_IsSecret(pEntry->pName)) {
            MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Skipping printout of %s", pEntry->pName);
            continue;
        }
        mosConf_TraceEntry(pEntry, bPrintAll);
    }
}
