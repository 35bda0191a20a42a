// The server's combs: one ContComb per comb copy held on a device of this
// server, registered as CONT_OBJ_TYPE__COMB under its CombId. The manager
// keeps them in the order of addition and in the list of combs still
// awaiting their first access, lets a reconfiguration mark and sweep them,
// walks them for the periodic passes, and gathers the multi-head size
// statistics.
//
// Writers of the lists (adds and removals with bLock, a reconfiguration
// sweep from mark to finish) hold itrRwLock for writing and announce
// themselves in abortItr before they wait for it; the long walks hold it for
// reading, look at abortItr before every comb and stop when it is raised, so
// that a writer waits for at most one comb's step. A walk yields its OS
// thread after every 100 ms of work.
#pragma once

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "elock/elock.h"
#include "ioh/ioh.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "phy/phy_tooth_map.h"
#include "raid/raid.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;
struct _ContCmdRsp;

// The parts of a comb id (masks and shifts of the device layer).
constexpr UINT32 COMBID__GET_MULTI_HEAD_ID(CombId combId)
{
    return (UINT32)((combId & COMBID_MULTIHEAD_ID_MASK) >> COMBID_MULTIHEAD_ID_SHIFT);
}
constexpr UINT32 COMBID__GET_HEAD_INDEX(CombId combId)
{
    return (UINT32)((combId & COMBID_HEAD_INDEX_MASK) >> COMBID_HEAD_INDEX_SHIFT);
}
constexpr UINT32 COMBID__GET_ROW_INDEX(CombId combId)
{
    return (UINT32)((combId & COMBID_ROW_INDEX_MASK) >> COMBID_ROW_INDEX_SHIFT);
}

#define CONT_COMB__STATS_SLOTS 2048u
#define CONT_COMB__STATS_SLOT_MASK 0xFFFFu
#define CONT_COMB__PASS_SLICE_MILLIS 100u

typedef struct _ContCombLists {
    MosHash_Record hashRecord;          // registry
    GenericListNode listNode;           // manager's comb list
    GenericListNode firstAccesslistNode; // manager's first-access list
    ContObjLock accessLock;             // life-cycle lock
    MosObj proboObj;                    // debug query (contComb_Query)
} ContCombLists;

typedef struct _ContComb {
    ElockComb elockComb;
    IohComb iohComb;
    RaidComb raidComb;
    ContCombLists lists;
    GenericListNode nodeInDevCombList;              // the device's scan-order list
    GenericListNode nodeInDevCombListForCleanCombs; // the device's clean-order list
    ObjectId devId;
    CombId combId;
    UINT64 doneCleanGen;     // highest tree deletion generation cleaned on this comb
    UINT64 prevCleanCombGen; // generation first seen by a secondary comb, cleaned on the next pass
    BOOL bMark;              // reconfiguration mark
    struct _Cont *pCont;
} ContComb;

typedef struct _MH_CombSizeStats {
    UINT32 multiHeadId;
    UINT32 maxCombSizeMb;
    UINT32 maxCombBaseSizeMb;
    UINT32 minCombSizeMb;
    UINT32 minCombBaseSizeMb;
} MH_CombSizeStats;

typedef struct _ContCombMngr {
    GenericListAnchor combAnchor;            // every comb, in order of addition
    GenericListAnchor combFirstAccessAnchor; // combs not yet through their first access
    MosFastlock_Base addRemFastlock;         // the lists, for changes inside a sweep
    MosUmt_RWLock itrRwLock;                 // walks read; adds, removals and sweeps write
    UINT32 abortItr;                         // writers waiting for itrRwLock (atomic)
    struct _Cont *pCont;
    MosFastlock_Base combStatsFastlock;      // guards bCombStatsIsItering
    BOOL bCombStatsIsItering;
    MH_CombSizeStats combSizeStats[CONT_COMB__STATS_SLOTS]; // by multi-head slot
    BOOL combSizeStatsUsed[CONT_COMB__STATS_SLOTS];
} ContCombMngr;

// QUERY_MULTIHEAD_COMB_STATS reply: a 26-byte header, then one record per
// multi-head in ascending slot order.
typedef struct _RudTgt_CombSizeStatsHdr {
    UINT16 numMultiHeads;
    UINT8 reserved[24];
} MOS_PACKED RudTgt_CombSizeStatsHdr;
static_assert(sizeof(RudTgt_CombSizeStatsHdr) == 26);

typedef struct _RudTgt_CombSizeStats {
    UINT32 multiHeadId;
    UINT32 maxCombSizeMb;
    UINT32 maxCombBaseSizeMb;
    UINT32 minCombSizeMb;
    UINT32 minCombBaseSizeMb;
    UINT8 reserved[24];
} MOS_PACKED RudTgt_CombSizeStats;
static_assert(sizeof(RudTgt_CombSizeStats) == 44);

// One comb's step of a walk; the comb stays linked while it runs.
typedef void (*ContCombStep)(ContComb *pComb, void *pArg);
// The used size and used base size of a comb in MB, read under its usage lock.
typedef void (*ContCombUsageRead)(ContComb *pComb, UINT32 *pSizeMb, UINT32 *pBaseSizeMb, void *pArg);

// ---- Registry accessors -------------------------------------------------------
// The comb's I/O-path part, acquired; NULL when absent.
IohComb *cont_AcquireIohComb(struct _Cont *pCont, CombId combId);
void cont_ReleaseIohComb(struct _Cont *pCont, IohComb *pIohComb);
// The comb's mirrored part, acquired; NULL when absent.
RaidComb *cont_AcquireRaidComb(struct _Cont *pCont, CombId combId);
void cont_ReleaseRaidComb(struct _Cont *pCont, RaidComb *pRaidComb);

// ---- Manager ---------------------------------------------------------------------
void contCombMngr_Init(ContCombMngr *pCombMngr, struct _Cont *pCont);
// The lists must be empty.
void contCombMngr_Destroy(ContCombMngr *pCombMngr);
// Builds the comb's extent locks, mirrored part (partner raidTgtId,
// maintenance holder maintTgtId or 0, bTKav: held as maintenance holder)
// and I/O-path view; lists cleared, devId and combId set, clean
// generations and mark 0.
void contCombMngr_CombInit(ContCombMngr *pCombMngr, ContComb *pComb, struct _Cont *pCont, ObjectId devId,
                           CombId combId, TgtId raidTgtId, TgtId maintTgtId, UINT16 tgtCombCmdGenNum, BOOL bTKav);
// Stops the comb's mirroring activity before its removal.
void contCombMngr_CombPrepareDestroy(ContCombMngr *pCombMngr, ContComb *pComb);
// Appends the comb to both lists. bLock: as a writer of itrRwLock; without
// it the caller holds the write lock of a sweep. Linked already: broken
// invariant.
void contCombMngr_CombAdd(ContCombMngr *pCombMngr, ContComb *pComb, BOOL bLock);
// Unlinks the comb from the comb list (it must be there) and from the
// first-access list when still there; locking as contCombMngr_CombAdd.
void contCombMngr_CombRem(ContCombMngr *pCombMngr, ContComb *pComb, BOOL bLock);
// The comb must be unlinked; destroys its parts and clears it. The caller frees it.
void contCombMngr_CombDestroy(ContCombMngr *pCombMngr, ContComb *pComb);

// Debug-query record of a comb.
typedef struct _ContCombQuery {
    ElockQuery elockQuery;
    RaidQuery raidQuery;
    UINT64 combId;
} ContCombQuery;
static_assert(sizeof(ContCombQuery) == 96);
static_assert(offsetof(ContCombQuery, raidQuery) == 16);
static_assert(offsetof(ContCombQuery, combId) == 88);
// The comb's debug-query callback (pObj: its lists.proboObj; pData: a
// ContCombQuery).
void contComb_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// doneCleanGen of the comb that embeds pIohComb.
UINT64 contComb_GetDoneCleanGen(IohComb *pIohComb);

// Reconfiguration sweep: takes itrRwLock for writing (announced in abortItr)
// and keeps it, marks every comb; then the next marked comb after pComb
// (from the head when NULL), or NULL; contCombMngr_FinishCombLoop releases
// the lock. In between, adds and removals go without bLock.
void contCombMngr_MarkAllCombs(ContCombMngr *pCombMngr);
ContComb *contCombMngr_GetNextMarkedNode(ContCombMngr *pCombMngr, ContComb *pComb);
void contCombMngr_FinishCombLoop(ContCombMngr *pCombMngr);
// Returns once every running walk has stopped.
void contCombMngr_AbortOldItr(ContCombMngr *pCombMngr);

// ---- Walks -------------------------------------------------------------------------
// step on every comb in list order under itrRwLock read, stopping before a
// comb when a writer waits ("Abort <pName>" traced); TRUE when every comb
// was stepped.
BOOL contCombMngr_WalkCombs(ContCombMngr *pCombMngr, const CHAR_A *pName, ContCombStep step, void *pArg);
// Takes combs off the first-access list one at a time and runs step on
// each, under itrRwLock read, until the list is empty (TRUE) or a writer
// waits (FALSE).
BOOL contCombMngr_WalkFirstAccess(ContCombMngr *pCombMngr, ContCombStep step, void *pArg);

// The periodic passes (run by the watchdogs), each giving way to a writer
// of the lists. Tooth validation: every comb's quiet reset of its ACTIVE log
// and capacity check. First access: every comb still waiting for it, each
// taken off that list once tried. State reports: each comb in turn is moved
// to the tail and, with the lists unlocked, reached through the registry and
// reported to the manager when due. Remote log reset: every comb's cleanup
// of its partner's log.
// Writes "Total # of combs: N" and every comb (raidComb_PrintComb) to pFile,
// or to standard output when NULL. From a uthread or an OS thread (the
// debug-query server's dump command).
void contCombMngr_PrintAllCombs(ContCombMngr *pCombMngr, FILE *pFile);
void contCombMngr_UpdateCombs(ContCombMngr *pCombMngr);
void contCombMngr_UpdateAllCombFirstAccess(ContCombMngr *pCombMngr);
void contCombMngr_UpdateRudOnAllCombs(ContCombMngr *pCombMngr, struct _Cont *pCont);
void contCombMngr_ResetRemoteDrls(ContCombMngr *pCombMngr, struct _Cont *pCont);

// Multi-head statistics: MOS_RC__ABORTED while another statistics pass runs.
// Otherwise every comb's sizes (readUsage) go into the slot of its
// multi-head (low 16 bits of the multi-head id): a comb whose slot is 2048
// or more, or holds another multi-head, is left out and traced. The reply
// (26 + 44 m bytes) lists the slots in ascending order with the minimum
// and maximum size, each with its own base size. MOS_RC__SUCCESS.
Mos_RC contCombMngr_GetCombStats(ContCombMngr *pCombMngr, ContCombUsageRead readUsage, void *pArg,
                                 struct _ContCmdRsp *pRsp);
// A comb's used size and used base size from its device part.
void contComb_ReadUsage(ContComb *pComb, UINT32 *pSizeMb, UINT32 *pBaseSizeMb, void *pArg);
// QUERY_MULTIHEAD_COMB_STATS (2228) over the server's combs.
Mos_RC contCmd_QueryMultiheadCombStats(struct _Cont *pCont, const struct _ContCmdRec *pRec,
                                       struct _ContCmdRsp *pRsp);
