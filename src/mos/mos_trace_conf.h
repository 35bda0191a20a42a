// Trace levels: one level per trace component decides whether a trace line
// is produced. The levels travel as a zipped map of 20 bytes (2 bits per
// component) in the manager's commands and as a 40-letter string in the
// configuration. The component table is shared by every component of the
// cluster, so its numbers never change.
#pragma once

#include "mos_assert.h"
#include "mos_types.h"

typedef enum MosTraceFrequency : UINT32 {
    MOS_FREQ_NONE = 0, // the component is silent
    MOS_FREQ_LOW = 1,
    MOS_FREQ_MED = 2,
    MOS_FREQ_HIGH = 3,
    MOS_FREQ_LAST = 4,
} MosTraceFrequency;

// X(name, number, start level). Number 44 is not used by any component; its
// slot keeps the numbers of the others fixed.
#define MOS_TRACE_COMPONENT_LIST(X)                      \
    X(MOS, 0, MOS_FREQ_MED)                              \
    X(NET, 1, MOS_FREQ_LOW)                              \
    X(IO, 2, MOS_FREQ_MED)                               \
    X(MEMPOOL, 3, MOS_FREQ_MED)                          \
    X(SYNC, 4, MOS_FREQ_MED)                             \
    X(UTHREAD, 5, MOS_FREQ_MED)                          \
    X(UTEST, 6, MOS_FREQ_MED)                            \
    X(EVENTLOG, 7, MOS_FREQ_MED)                         \
    X(RAID, 8, MOS_FREQ_MED)                             \
    X(RUD_CAP_MGR, 9, MOS_FREQ_MED)                      \
    X(RUD_MULTIHEAD_MGR, 10, MOS_FREQ_MED)               \
    X(RUD_MULTIHEAD, 11, MOS_FREQ_MED)                   \
    X(RUD_RAID, 12, MOS_FREQ_MED)                        \
    X(RUD_CONTROL, 13, MOS_FREQ_MED)                     \
    X(RUD_NET, 14, MOS_FREQ_MED)                         \
    X(RUD_TGT_MSG, 15, MOS_FREQ_MED)                     \
    X(RUD_TGT, 16, MOS_FREQ_MED)                         \
    X(RUD_V2C, 17, MOS_FREQ_MED)                         \
    X(RUD_KEEPALIVE, 18, MOS_FREQ_MED)                   \
    X(RUD_VOL_MGR, 19, MOS_FREQ_MED)                     \
    X(RUD_REP, 20, MOS_FREQ_MED)                         \
    X(RUD_CARPAD, 21, MOS_FREQ_MED)                      \
    X(RUD_MGR_OBJ, 22, MOS_FREQ_MED)                     \
    X(RUD_OBJ, 23, MOS_FREQ_MED)                         \
    X(RUD_FD_MGR, 24, MOS_FREQ_MED)                      \
    X(RUD_OBJ_CONTAINER, 25, MOS_FREQ_MED)               \
    X(RUD_INI, 26, MOS_FREQ_MED)                         \
    X(RUD_INI_MSG, 27, MOS_FREQ_MED)                     \
    X(RUD_CLI_MSG, 28, MOS_FREQ_MED)                     \
    X(RUD_UPD_TRCK, 29, MOS_FREQ_MED)                    \
    X(TGT_GENERAL, 30, MOS_FREQ_MED)                     \
    X(TGT_CONT, 31, MOS_FREQ_MED)                        \
    X(TGT_NET, 32, MOS_FREQ_MED)                         \
    X(TGT_IOH, 33, MOS_FREQ_MED)                         \
    X(TGT_PHY, 34, MOS_FREQ_MED)                         \
    X(TGT_RAID, 35, MOS_FREQ_MED)                        \
    X(TGT_RCACHE, 36, MOS_FREQ_MED)                      \
    X(TGT_FCACHE, 37, MOS_FREQ_MED)                      \
    X(TGT_VTREE, 38, MOS_FREQ_MED)                       \
    X(TGT_KALIVE, 39, MOS_FREQ_MED)                      \
    X(ACTOR, 40, MOS_FREQ_MED)                           \
    X(VOTER, 41, MOS_FREQ_MED)                           \
    X(SCSI_TARGET, 42, MOS_FREQ_MED)                     \
    X(THROTTLE, 43, MOS_FREQ_MED)                        \
    X(UNUSED_44, 44, MOS_FREQ_MED)                       \
    X(RUD_AUTH_MGR, 45, MOS_FREQ_MED)                    \
    X(DEV_CONT, 46, MOS_FREQ_MED)                        \
    X(VOG_IOCTL, 47, MOS_FREQ_LOW)                       \
    X(VOG_CONF, 48, MOS_FREQ_LOW)                        \
    X(VOG_INIT, 49, MOS_FREQ_LOW)                        \
    X(VOG_BLK, 50, MOS_FREQ_LOW)                         \
    X(VOG_NET, 51, MOS_FREQ_LOW)                         \
    X(VOG_MAP, 52, MOS_FREQ_LOW)                         \
    X(RUD_OBJ_REFERENCE, 53, MOS_FREQ_MED)               \
    X(RUD_EVENT_LOG, 54, MOS_FREQ_MED)                   \
    X(T10DIF, 55, MOS_FREQ_MED)                          \
    X(NET_RPC, 56, MOS_FREQ_LOW)                         \
    X(NET_PATH_MNGR, 57, MOS_FREQ_LOW)                   \
    X(TGT_CON_MONITOR, 58, MOS_FREQ_MED)                 \
    X(RUD_CON_MATRIX, 59, MOS_FREQ_MED)                  \
    X(MOS_UT, 60, MOS_FREQ_MED)                          \
    X(RUD_LDAP_AUTH_MGR, 61, MOS_FREQ_MED)               \
    X(RUD_NATIVE_AUTH_MGR, 62, MOS_FREQ_MED)             \
    X(CONTENTION, 63, MOS_FREQ_MED)                      \
    X(MOS_PROFILING, 64, MOS_FREQ_LOW)                   \
    X(SYNCER, 65, MOS_FREQ_MED)

typedef enum MosTraceComponent : UINT32 {
#define MOS_TRACE_COMPONENT__ENUMERATOR(name, number, startLevel) MOS_COMP_##name = (number),
    MOS_TRACE_COMPONENT_LIST(MOS_TRACE_COMPONENT__ENUMERATOR)
#undef MOS_TRACE_COMPONENT__ENUMERATOR
    MOS_COMP_LAST = 66,
} MosTraceComponent;

// The zipped map: component c in byte c / 4, bits 2 * (c % 4) and up.
#define MOS_TRACE_CONF__ZIPPED_SIZE 20
#define MOS_TRACE_CONF__COMPS_PER_BYTE 4
// The string form: two letters 'A' + nibble per zipped byte, low nibble first.
#define MOS_TRACE_CONF__STRING_LEN 40
#define MOS_TRACE_CONF__STRING_SIZE (MOS_TRACE_CONF__STRING_LEN + 1)

static_assert(MOS_COMP_LAST <= MOS_TRACE_CONF__ZIPPED_SIZE * MOS_TRACE_CONF__COMPS_PER_BYTE);
static_assert(MOS_TRACE_CONF__STRING_LEN == 2 * MOS_TRACE_CONF__ZIPPED_SIZE);
static_assert(MOS_FREQ_LAST == 4, "a level must fit in two bits");

// The levels, slot MOS_COMP_LAST unused. Read and written with relaxed
// atomics: a reader may see a map that is being changed half old, half new,
// which is harmless, but never a torn level.
extern MosTraceFrequency mosTraceConfFreqs_G[MOS_COMP_LAST + 1];

// The level of a component; a number of 66 or more ends the process. Inline:
// this read and one compare are all a trace costs while its level is off.
static inline MosTraceFrequency mosTraceConf_GetComponentFreq(UINT32 comp)
{
    MOS_ASSERT(comp < MOS_COMP_LAST);
    return __atomic_load_n(&mosTraceConfFreqs_G[comp], __ATOMIC_RELAXED);
}

// Sets one level while modification is allowed; otherwise traces that it is
// ignored. A component or level out of range ends the process.
void mosTraceConf_SetComponentFrequency(UINT32 comp, UINT32 level);
// Allows or forbids later level changes (allowed at start).
void mosTraceConf_SetModifyMode(BOOL bAllowModify);
BOOL mosTraceConf_GetModifyMode(void);

// Level array (66 levels) to zipped map (20 bytes) and back; other sizes end
// the process. Levels must be below MOS_FREQ_LAST.
void mosTraceConf_Zip(UINT8 *pConfZipped, const MosTraceFrequency *pConfExpFull, UINT32 zippedSize, UINT32 numComps);
void mosTraceConf_Unzip(const UINT8 *pConfZipped, MosTraceFrequency *pConfExp, UINT32 zippedSize, UINT32 numComps);
// The current levels, zipped into pConf (zippedSize must be 20).
void mosTraceConf_GetZipped(UINT8 *pConf, UINT32 zippedSize);
// Zipped map to its 40 letters and a terminating zero (stringSize 41, mapSize 20).
void mosTraceConf_MapToString(CHAR_A *pString, UINT32 stringSize, const UINT8 *pMap, UINT32 mapSize);
// 40 letters to the zipped map (stringLen 40, mapSize 20). Every letter must
// lie between 'A' and 'P', else the process ends.
void mosTraceConf_StringToMap(const CHAR_A *pString, UINT32 stringLen, UINT8 *pMap, UINT32 mapSize);
// The current levels as a string (strSize 41).
void mosTraceConf_GetConfString(CHAR_A *pStr, UINT32 strSize);

// Applies a zipped map from outside (a manager's command): ignored while
// modification is forbidden, when it is all zeros, or when its size is not
// 20 (with an error line).
void mosTraceConf_SetFromdZipped(const UINT8 *pConf, UINT32 size);
// Applies a string from outside (the configuration): a length other than 40
// is refused with an error line; otherwise as mosTraceConf_SetFromdZipped.
void mosTraceConf_SetFromdString(const CHAR_A *pConfStr, UINT32 strSize);

// Name of a component without its MOS_COMP_ prefix ("UNKNOWN" out of range;
// static text).
const CHAR_A *mosTraceConf_GetCompName(UINT32 comp);
// Component of a name, any case; MOS_COMP_LAST for a name outside the table.
MosTraceComponent mosTraceConf_GetCompEnum(const CHAR_A *pName);
// "None", "Low", "Medium", "High" ("Unknown" out of range; static text).
const CHAR_A *mosTraceConf_GetFreqName(UINT32 freq);
// Level of one of the four names as a whole word, any case; MOS_FREQ_LAST
// for anything else.
MosTraceFrequency mosTraceConf_GetFreqEnum(const CHAR_A *pName);

// Prints a table of listSize (at most 66) levels, one coloured row per
// component, and their string form to standard output.
void mosTraceConf_PrintConfiguration(const MosTraceFrequency *pFreqs, UINT32 listSize);

// Back to the start levels with modification allowed.
void mosTraceConf_Reset(void);
