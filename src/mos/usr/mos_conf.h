// The configuration-file reader: one plain text file of lines, each a key and
// a value, turned into typed values. Every component describes its settings
// as a table of key rows (MosConfEntry); start-up hands the reader all the
// tables at once, and every row's target receives the file's value or, where
// the file is silent or the value is not acceptable, the row's default.
//
// The file: one setting per line, the key first, then the value, separated by
// "=", blanks or tabs; blank lines are allowed; a line whose first token
// begins with "#" is a comment. Keys are compared without regard to case.
// There are no sections, no quoting and no escapes.
//
// The reader runs during start-up only, on the main OS thread, before any
// other thread exists; each call opens and closes the file itself.
#pragma once

#include <cstdio>

#include "mos_rc.h"
#include "mos_types.h"

// Longest line read; the rest of a longer line is dropped (see
// mosConf_GetToken), never read as a line of its own.
#define MOS_CONF__MAX_LINE_LEN 255
// The line buffer every caller of mosConf_GetIniValue and mosConf_GetToken
// hands in.
#define MOS_CONF__LINE_BUF_SIZE (MOS_CONF__MAX_LINE_LEN + 1)

// The open file.
typedef struct _MosConf_Info {
    FILE *pFile;             // NULL when there is no file or it could not be opened
    const CHAR_A *pFileName; // the caller's text
    UINT32 lineNo;           // number of the line last read, from 1
} MosConf_Info;

typedef enum MosConfEntry_Type : UINT32 {
    MOS_CONF_ENTRY_TYPE__INT = 1,
    MOS_CONF_ENTRY_TYPE__BOOL = 2,
    MOS_CONF_ENTRY_TYPE__STRING = 3,
} MosConfEntry_Type;

typedef struct _MosConfEntry_IntParams {
    UINT64 *pVar;
    void *pPad; // not used
    UINT64 minValue;
    UINT64 maxValue;
    UINT64 multiple; // 1 or more
    UINT64 defVal;
} MosConfEntry_IntParams;

typedef struct _MosConfEntry_BoolParams {
    BOOL *pBVar;
    void *pPad; // not used
    BOOL bDefValue;
} MosConfEntry_BoolParams;

typedef struct _MosConfEntry_StringParams {
    CHAR_A *pValString;       // the target buffer
    const CHAR_A *pDefString; // shorter than maxStringSize
    UINT64 maxStringSize;     // size of pValString; an accepted value is shorter
} MosConfEntry_StringParams;

typedef union _MosConfEntry_Params {
    MosConfEntry_IntParams intParams;
    MosConfEntry_BoolParams boolParams;
    MosConfEntry_StringParams stringParams;
} MosConfEntry_Params;

// One key row. Rows whose name contains "password" or "token", in any case,
// are secrets: their values are never traced.
typedef struct _MosConfEntry {
    const CHAR_A *pName;
    MosConfEntry_Type type;
    MosConfEntry_Params params;
    const CHAR_A *pHelp; // what the key sets, for the operator; may be NULL
} MosConfEntry;

// Row builders for key tables.
constexpr MosConfEntry mosConfEntry_Int(const CHAR_A *pName, UINT64 *pVar, UINT64 minValue, UINT64 maxValue,
                                        UINT64 multiple, UINT64 defVal, const CHAR_A *pHelp = nullptr)
{
    return MosConfEntry{pName, MOS_CONF_ENTRY_TYPE__INT,
                        {.intParams = {pVar, nullptr, minValue, maxValue, multiple, defVal}}, pHelp};
}
constexpr MosConfEntry mosConfEntry_Bool(const CHAR_A *pName, BOOL *pBVar, BOOL bDefValue,
                                         const CHAR_A *pHelp = nullptr)
{
    return MosConfEntry{pName, MOS_CONF_ENTRY_TYPE__BOOL, {.boolParams = {pBVar, nullptr, bDefValue}}, pHelp};
}
constexpr MosConfEntry mosConfEntry_String(const CHAR_A *pName, CHAR_A *pValString, UINT64 maxStringSize,
                                           const CHAR_A *pDefString, const CHAR_A *pHelp = nullptr)
{
    return MosConfEntry{pName, MOS_CONF_ENTRY_TYPE__STRING,
                        {.stringParams = {pValString, pDefString, maxStringSize}}, pHelp};
}
// The same for a target array, whose size is the buffer size.
template <size_t N>
constexpr MosConfEntry mosConfEntry_String(const CHAR_A *pName, CHAR_A (&valString)[N], const CHAR_A *pDefString,
                                           const CHAR_A *pHelp = nullptr)
{
    return mosConfEntry_String(pName, valString, N, pDefString, pHelp);
}

// Fills every row of every table (vectors tables, table i holding
// pNumEntries[i] rows), in table order and row order. MOS_RC__SUCCESS, also
// without a file name or with a file that cannot be opened (every row then
// takes its default; a loader that was given a name checks that it exists).
// A value a row cannot take keeps the row's default and is reported on
// standard output, once, with the key, the value and the default. A row of an unknown type returns MOS_RC__INVALID at
// once: the rows before it keep their new values, the rows after it are not
// touched.
Mos_RC mosConf_ProcessFile(const CHAR_A *pFileName, const MosConfEntry *const *ppConfEntries,
                           const UINT32 *pNumEntries, UINT32 vectors);
// Traces "Unknown token <key>" (MOS, level MED) for every line of the file
// whose key is in none of the tables, and a warning for every line longer
// than MOS_CONF__MAX_LINE_LEN. Silent when the file cannot be opened.
void mosConf_ValidateConfFile(const CHAR_A *pFileName, const MosConfEntry *const *ppConfEntries,
                              const UINT32 *pNumEntries, UINT32 vectors);
// Traces one table (MOS, level LOW): a secret row as "Skipping printout of
// <name>" only; any other row when bPrintAll is 1 or its value differs from
// its default, as "Conf: <name> = <value> (<default>)". A row of an unknown
// type ends the process.
void mosConf_Trace(const MosConfEntry *pEntries, UINT32 numEntries, BOOL bPrintAll);

// Opens pFileName for reading into pIniInfo. FALSE (pFile NULL) without a
// name or when the file cannot be opened.
BOOL mosConf_Open(MosConf_Info *pIniInfo, const CHAR_A *pFileName);
// Closes the file, if open.
void mosConf_Close(MosConf_Info *pIniInfo);

// The value text of the first line of the file that names pKeyName and gives
// a value (a pointer into pVal, MOS_CONF__LINE_BUF_SIZE bytes, trimmed and
// possibly empty), or NULL. Reads the file from its top on every call.
CHAR_A *mosConf_GetIniValue(const CHAR_A *pKeyName, MosConf_Info *pIniInfo, CHAR_A *pVal);
// The key of the next line that has one and is not a comment (a pointer into
// pVal, MOS_CONF__LINE_BUF_SIZE bytes), from the top of the file when bFirst
// is TRUE; NULL at the end of the file. A line longer than
// MOS_CONF__MAX_LINE_LEN is traced as a warning; here, where each line is
// visited once, rather than on every key lookup.
CHAR_A *mosConf_GetToken(MosConf_Info *pIniInfo, BOOL bFirst, CHAR_A *pVal);

// Fill one row's target from the file: the value when acceptable, else the
// default, with the report above (integers: a decimal number, possibly
// followed by a comment, within minValue..maxValue and a multiple of
// multiple; booleans: 0/1, true/false, yes/no or on/off in any case; strings:
// shorter than maxStringSize, copied with the rest of the buffer zeroed).
void mosConf_GetPrefValueInt(MosConf_Info *pIniInfo, const CHAR_A *pName, const MosConfEntry_IntParams *pParams);
void mosConf_GetPrefValueBool(MosConf_Info *pIniInfo, const CHAR_A *pName, const MosConfEntry_BoolParams *pParams);
void mosConf_GetPrefValueString(MosConf_Info *pIniInfo, const CHAR_A *pName,
                                const MosConfEntry_StringParams *pParams);
