// Uthread classes: every uthread belongs to one class that names its role
// (a receive-group worker, a watchdog, a copy job). Classes group uthreads
// for debug queries and number them in creation order, which the
// soft-affinity placement of the schedulers spreads by.
//
// The class table is fixed at start-up: the component hands its array of
// class attributes to mosUmtClassMgr_Init and keeps the ids it gets back.
// The array never changes afterwards; each class keeps its live uthreads on
// a list of its own under its own lock.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_obj.h"
#include "mos_stat.h"
#include "mos_types.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

#define MOS_UMT_CLASS_ID_MAGIC 0xDCBA1234u
#define MOS_UMT_CLASS__TYPE_MAX_STR_LEN 60

// MosUmtClassId ({opaqueLow = index into the class array, opaqueHigh = the
// magic}) and the list node of a uthread in its class come with the uthread
// record. Only an id handed out by mosUmtClassMgr_Init is valid.
#define MOS_UMT_CLASS__INVALID_ID (MosUmtClassId{0xFFFFFFFFu, 0})
// printf arguments of "<%x,%u>" for an id.
#define MOS_UMT_CLASS_ID__FMT "<%x,%u>"
#define MOS_UMT_CLASS_ID__ARGS(id) (unsigned)(id).opaqueHigh, (unsigned)(id).opaqueLow

typedef CHAR_A MosUmtClassName[MOS_UMT_CLASS__TYPE_MAX_STR_LEN];

typedef struct _MosUmt_ClassAttr {
    MosUmtClassName name; // at most 59 characters and a zero
} MosUmt_ClassAttr;

// Nothing is counted per class in this system; the container keeps the
// place of the statistics.
typedef struct _MosUmtClassStats {
} MosUmtClassStats;

typedef struct _MosUmtClass {
    MosUmt_ClassAttr attr;
    MosUmtClassListAnchor umtList; // live uthreads of the class, creation order
    MosFastlock_Base lock;         // guards umtList and creationCounter
    MosUmtClassStats statsContainer;
    UINT32 creationCounter;        // uthreads ever added
    MosObj obj;                    // debug-query registration under the class name
} MosUmtClass;

typedef struct _MosUmtClassMgr {
    MosUmtClass *classesArray;
    UINT32 classesNum;
    MosObj_Type classObjType;
} MosUmtClassMgr;

// ---- Class types --------------------------------------------------------

// The classes every component of the cluster shares: X(name) per type, in
// type order from 0. A component's own table follows these.
#define COMMON_UMT_CLASS_TYPE_TABLE(X)        \
    X(COMMON_REPOSITORY_POOL)                 \
    X(COMMON_RUD_CLUSTER_ACTOR)               \
    X(COMMON_RUD_CLUSTER_VOTER)               \
    X(COMMON_RUD_CLUSTER_SYNCER)              \
    X(COMMON_RUD_CLUSTER_DEGRADOR)            \
    X(COMMON_NET_POLL)                        \
    X(NET_COMMON_EPOLL_WORK_GROUP)            \
    X(NET_RECV_GRP_COMMON_COMMANDS)           \
    X(NET_RECV_GRP_COMMON_NET_DEF)            \
    X(NET_RECV_GRP_COMMON_ACTOR_VOTER)        \
    X(NET_RECV_GRP_COMMON_ACTOR_CLI)          \
    X(NET_RECV_GRP_COMMON_ACTOR_COMMON_CMD)   \
    X(NET_RECV_GRP_COMMON_VOTER)              \
    X(NET_RECV_GRP_COMMON_ACTOR_CTRL)         \
    X(NET_RECV_GRP_COMMON_TGT_CTRL)           \
    X(NET_RECV_GRP_COMMON_TGT_CTRL_SEC)       \
    X(NET_RECV_GRP_COMMON_INI_IO)             \
    X(NET_RECV_GRP_COMMON_TGT_IO_MAIN)        \
    X(NET_RECV_GRP_COMMON_TGT_IO_COPY)        \
    X(NET_RECV_GRP_COMMON_TGT_KEEP_ALIVE)     \
    X(NET_RECV_GRP_COMMON_TGT_IXO)            \
    X(NET_RECV_GRP_COMMON_TGT_WEX)            \
    X(NET_RECV_GRP_COMMON_SYNCER_RESYNC)      \
    X(NET_RECV_GRP_COMMON_RUD_CONTROL)        \
    X(COMMON_SCHED_THRD_GUARD)

// Generators for a component's enumeration and attribute array:
//   typedef enum MosUmtClassType : UINT32 {
//       COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
//       MOS_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
//       MOS_UMT_CLASS_TYPE__LAST
//   } MosUmtClassType;
//   const MosUmt_ClassAttr attrs[] = {
//       COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
//       MOS_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ATTR)
//   };
// A name longer than 59 characters does not compile.
#define MOS_UMT_CLASS_TYPE__ENUMERATOR(name) MOS_UMT_CLASS_TYPE__##name,
#define MOS_UMT_CLASS_TYPE__ATTR(name) MosUmt_ClassAttr{#name},

typedef enum MosUmtCommonClassType : UINT32 {
    COMMON_UMT_CLASS_TYPE_TABLE(MOS_UMT_CLASS_TYPE__ENUMERATOR)
    MOS_UMT_CLASS_TYPE__COMMON_LAST
} MosUmtCommonClassType;
static_assert(MOS_UMT_CLASS_TYPE__COMMON_LAST == 25, "25 shared class types");

// ---- Debug-query record -------------------------------------------------

#define MOS_UMT_CLASS__COUNTER_NAME_LEN 50

typedef struct _MosUmtClassCounterQuery {
    UINT64 value;
    CHAR_A name[MOS_UMT_CLASS__COUNTER_NAME_LEN];
    UINT8 reserved[6];
} MOS_PACKED MosUmtClassCounterQuery;
static_assert(sizeof(MosUmtClassCounterQuery) == 64);

typedef struct _MosUmtClassStatQuery {
    MosStat_Query stat;
    CHAR_A name[MOS_UMT_CLASS__COUNTER_NAME_LEN];
    UINT8 reserved[6];
} MOS_PACKED MosUmtClassStatQuery;
static_assert(sizeof(MosUmtClassStatQuery) == 112);
static_assert(offsetof(MosUmtClassStatQuery, name) == 56);

typedef struct _MosUmtClassQuery {
    MosUmtClassName className;
    UINT8 reserved[4];
    MosUmtClassCounterQuery classCountersArray[1];
    MosUmtClassStatQuery umtStatsArray[1];
    MosUmtClassStatQuery umtCountersArray[1];
} MOS_PACKED MosUmtClassQuery;
static_assert(sizeof(MosUmtClassQuery) == 352);
static_assert(offsetof(MosUmtClassQuery, classCountersArray) == 64);
static_assert(offsetof(MosUmtClassQuery, umtStatsArray) == 128);
static_assert(offsetof(MosUmtClassQuery, umtCountersArray) == 240);

// ---- Manager ------------------------------------------------------------

// Creates classesNum classes from classAttrArray (copied) and writes the id
// of class i into classIdArray[i]. Nothing happens for 0 classes. A second
// initialisation, or a class array that cannot be allocated, ends the
// process. The object registry must be up.
void mosUmtClassMgr_Init(const MosUmt_ClassAttr *classAttrArray, UINT32 classesNum, MosUmtClassId *classIdArray);
// Unregisters and frees every class; uthreads still listed are only warned
// about (they are unlinked from a class that no longer exists).
void mosUmtClassMgr_Fini(void);
// Classes created.
UINT32 mosUmtClassMgr_GetClassesNum(void);

// TRUE when the id carries the magic and names an existing class.
BOOL mosUmtClassId_IsValid(const MosUmtClassId *pClassId);
// The class's name (owned by the class), or "invalid".
const CHAR_A *mosUmtClassMgr_GetClassName(MosUmtClassId classId);
// The class's attributes / uthread list (owned by the class); NULL for an
// invalid id.
const MosUmt_ClassAttr *mosUmtClassMgr_GetAttr(MosUmtClassId classId);
MosUmtClassListAnchor *mosUmtClassMgr_GetList(MosUmtClassId classId);
// Fills *pQuery (owned by the caller); MOS_RC__INVALID for an invalid id.
Mos_RC mosUmtClassMgr_Query(MosUmtClassId classId, MosUmtClassQuery *pQuery);
const MosUmt_ClassAttr *mosUmtClass_GetAttr(MosUmtClass *pClass);
MosUmtClassListAnchor *mosUmtClass_GetList(MosUmtClass *pClass);
// Live uthreads of the class, read under its lock.
UINT32 mosUmtClass_GetCount(MosUmtClass *pClass);

// ---- Membership (called by the uthread core) ----------------------------
// A uthread's classRefNode has the class as userData while the uthread
// belongs to one, NULL otherwise.

// Appends the uthread's unlinked node to the class and sets *pPosInClass to
// its creation number in the class: TRUE. FALSE (node left unlinked, with
// NULL userData, *pPosInClass 0) for an invalid id.
BOOL mosUmtClass_AddToClass(MosUmtClassId classId, MosUmtClassListNode *pClassRefNode, UINT32 *pPosInClass);
// Unlinks the node from its class; nothing for a node in no class.
void mosUmtClass_DelFromClass(MosUmtClassListNode *pClassRefNode);

// Debug-query callbacks of the class object type.
void mosUmtClass_QueryObj(MosObj *pObj, const CHAR_A *pName, void *pData);
void mosUmtClass_DumpObj(MosObj *pObj, UINT32 backdoorOp, UINT32 argCount, ProboConfStr *argVec);
