// Running a RAID controller's command-line tool and reading its answer: the
// tool runs directly (no shell) through the process runner, and its output
// is scanned line by line for keys.
#pragma once

#include <cstddef>
#include <cstdio>

#include "mos_rc.h"
#include "mos_types.h"

// A line read holds at most this many characters (a longer line is read as
// several).
#define MOS_MEDIA_TOOL__LINE_MAX 249
// Argument words after the tool's path, at most.
#define MOS_MEDIA_TOOL__MAX_WORDS 12
// Numbers in tool output (enclosure, slot, device id, logical drive, HP
// slot) above this are refused as unparsable.
#define MOS_MEDIA_TOOL__MAX_NUMBER 65535

typedef CHAR_A MosMediaTool_Line[MOS_MEDIA_TOOL__LINE_MAX + 1];

// Runs pToolPath with the words after it, for at most the seam's time-out.
// On MOS_RC__SUCCESS *ppOutput (when ppOutput is not NULL) is the tool's
// output from its start, owned by the caller (fclose). MOS_RC__TIMEOUT when
// the tool was killed; MOS_RC__ERROR when it failed.
Mos_RC mosMediaTool_Run(const CHAR_A *pToolPath, const CHAR_A *const pWords[], UINT32 numWords, FILE **ppOutput,
                        BOOL bPrintError);
// The next line (its newline removed) into line; FALSE at the end.
BOOL mosMediaTool_ReadLine(FILE *pOutput, MosMediaTool_Line line);

// How a value follows its key on a line.
typedef enum MosMediaTool_ValueStyle : UINT32 {
    // The MegaRAID tools' JSON: after the first ": ", one leading quote
    // skipped, up to the last quote, else the last comma, else the end.
    MOS_MEDIA_TOOL__VALUE_JSON,
    // The HP tool: after the first ": " up to the end of the line.
    MOS_MEDIA_TOOL__VALUE_TEXT,
} MosMediaTool_ValueStyle;

// The value of line into pDest (cut to destSize - 1 and terminated); FALSE
// (pDest untouched) when the line has no ": ".
BOOL mosMediaTool_GetValue(const CHAR_A *line, MosMediaTool_ValueStyle style, CHAR_A *pDest, size_t destSize);

// A decimal number of at most MOS_MEDIA_TOOL__MAX_NUMBER at p (leading blanks
// skipped); *ppEnd (when not NULL) after its last digit. FALSE without a
// digit or above the bound.
BOOL mosMediaTool_ParseNumber(const CHAR_A *p, UINT32 *pValue, const CHAR_A **ppEnd);

// A text field of a record and the key whose first line fills it.
typedef struct _MosMediaTool_Field {
    const CHAR_A *pKey;
    size_t offset;
    size_t size;
} MosMediaTool_Field;
#define MOS_MEDIA_TOOL__FIELD(key, rec, member) {key, offsetof(rec, member), sizeof(((rec *)nullptr)->member)}

// Scans the whole output: each field takes the value of the first line that
// contains its key and has a value.
void mosMediaTool_FillFields(FILE *pOutput, const MosMediaTool_Field *pFields, UINT32 numFields,
                             MosMediaTool_ValueStyle style, void *pRecord);
