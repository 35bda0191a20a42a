// The server's volume-tree objects: the device layer's tree wrapped with its
// id and the three deletion generations that drive the cleaning of teeth of
// deleted snapshots, registered as CONT_OBJ_TYPE__VTREE under that id. Users
// reach a tree only through the registry, whose life-cycle lock keeps it
// alive while they hold it.
//
// Deletion generations: new is the latest the manager announced, pend the
// one a running cleaning pass works towards, done the one up to which every
// comb of this server has been cleaned. All start at 1; done <= pend <= new.
// A cleaning pass starts (contVtreeMngr_CleanCombsStart) with pend = new on
// every tree with pending deletions, and only a pass in which every device
// succeeded ends it (contVtreeMngr_CleanCombsDone) with done = pend.
//
// Locks: the manager's fastlock (list) before a tree's delFastlock
// (generations); the tree's Vtree fastLock (contVtree_Lock) guards its
// sizes, time and quiesce count.
#pragma once

#include <cstddef>

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "vtree/vtree.h"

struct _Cont;
struct _ContCmdRsp;

typedef struct _ContVtree {
    MosHash_Record hashRecord; // registry
    GenericListNode listNode;  // manager's list
    MosObj proboObj;           // debug query (contVtree_Query)
    ContObjLock accessLock;    // life-cycle lock
    Vtree vtree;
    VTreeId vtreeId;           // never 0
    BOOL bMark;                // reconfiguration mark
    MosFastlock_Base delFastlock; // guards the three generations
    UINT64 newSnapDelGeneration;
    UINT64 pendSnapDelGeneration;
    UINT64 doneSnapDelGeneration;
    UINT32 numOfTeethTrimmed;  // teeth freed by primary trims (atomic), reported in MB
} ContVtree;

// Debug-query record of a tree.
typedef struct _ContVtreeQuery {
    VTreeId vtreeId;
    UINT64 doneSnapDelGeneration;
    UINT64 newSnapDelGeneration;
    VtoTime time;           // current snapshot time
    UINT32 vtreeUsageMB;
    UINT32 baseVolUsageMB;
    UINT32 bEncryption;     // 1 when the tree's data key is not 0
} MOS_PACKED ContVtreeQuery;
static_assert(sizeof(ContVtreeQuery) == 40);
static_assert(offsetof(ContVtreeQuery, doneSnapDelGeneration) == 8);
static_assert(offsetof(ContVtreeQuery, newSnapDelGeneration) == 16);
static_assert(offsetof(ContVtreeQuery, time) == 24);
static_assert(offsetof(ContVtreeQuery, vtreeUsageMB) == 28);
static_assert(offsetof(ContVtreeQuery, baseVolUsageMB) == 32);
static_assert(offsetof(ContVtreeQuery, bEncryption) == 36);

typedef struct _ContVtreeMngr {
    MosFastlock_Base fastlock; // guards vtreeAnchor
    GenericListAnchor vtreeAnchor;
    VtreeMap vtreeMap;         // VTO ids of every tree's nodes
    struct _Cont *pCont;
} ContVtreeMngr;

// ---- Manager records (after the 8-byte target id) ----------------------------
// QUERY_VTREE_DEL_GEN request: numVTrees u32 at 0, generation u16 at 4, ids from 6.
#define CONT_VTREE__DEL_GEN_REQ_HDR 6u
typedef struct _RudTgtRsp_DelGen {
    UINT64 vtreeId;           // 0 for a tree not registered here
    UINT64 snapDelGeneration; // its done generation; 0 for a tree not registered here
} MOS_PACKED RudTgtRsp_DelGen;
static_assert(sizeof(RudTgtRsp_DelGen) == 16);

typedef struct _RudTgtRsp_DelGenHdr {
    UINT32 numVTrees;
    UINT32 delGenStructSize; // sizeof(RudTgtRsp_DelGen)
} MOS_PACKED RudTgtRsp_DelGenHdr;
static_assert(sizeof(RudTgtRsp_DelGenHdr) == 8);

// QUERY_VTREE_SIZE request: generation u16 at 0, vtreeId u64 at 2.
#define CONT_VTREE__SIZE_REQ_ID_OFFSET 2u
typedef struct _RudTgtRsp_QueryVtreeSize {
    UINT64 vtreeId;
    UINT64 vtreeSizeMB;
    UINT64 baseVolSizeMB;
    UINT32 trimmedSizeMB;
} MOS_PACKED RudTgtRsp_QueryVtreeSize;
static_assert(sizeof(RudTgtRsp_QueryVtreeSize) == 28);
static_assert(offsetof(RudTgtRsp_QueryVtreeSize, vtreeSizeMB) == 8);
static_assert(offsetof(RudTgtRsp_QueryVtreeSize, baseVolSizeMB) == 16);
static_assert(offsetof(RudTgtRsp_QueryVtreeSize, trimmedSizeMB) == 24);

typedef struct _RudTgtRsp_AllVtreesSizeHdr {
    UINT32 numVTrees;
    UINT32 vtreeStructSize; // sizeof(RudTgtRsp_QueryVtreeSize)
} MOS_PACKED RudTgtRsp_AllVtreesSizeHdr;
static_assert(sizeof(RudTgtRsp_AllVtreesSizeHdr) == 8);

// ---- Registry accessors -------------------------------------------------------
// A reference on the registered tree vtreeId; NULL when it is absent, still
// being added or being removed. The caller gives it back with
// cont_ReleaseVtree.
ContVtree *cont_AcquireVtree(struct _Cont *pCont, VTreeId vtreeId);
void cont_ReleaseVtree(struct _Cont *pCont, ContVtree *pContVtree);

// ---- Manager ---------------------------------------------------------------------
void contVtreeMngr_Init(ContVtreeMngr *pVtreeMngr, struct _Cont *pCont);
// The list must be empty.
void contVtreeMngr_Destroy(ContVtreeMngr *pVtreeMngr);
// Builds the tree (generations 1, unmarked) and appends it. The values come
// from the manager: vtreeId 0, bThin other than 0 or 1 or currentSnapTime 0
// answer MOS_RC__INVALID with nothing built.
Mos_RC contVtreeMngr_VtreeInit(ContVtreeMngr *pVtreeMngr, ContVtree *pVtree, VTreeId vtreeId, UINT64 encryption,
                               VtoTime currentSnapTime, BOOL bThin, BOOL bSuppressTrace);
// The remover of a tree (out of the registry, its last user gone): first
// detaches it from every volume that names it (their quiesce shares
// dropped), then unlinks and destroys it; the caller frees it.
void contVtreeMngr_VtreeDestroy(ContVtreeMngr *pVtreeMngr, ContVtree *pVtree);
// Reconfiguration sweep: mark every tree; then, one at a time, the next
// marked tree (rotated to the tail), NULL after a full turn without one.
void contVtreeMngr_MarkAllVtrees(ContVtreeMngr *pVtreeMngr);
ContVtree *contVtreeMngr_GetFirstMarkedNode(ContVtreeMngr *pVtreeMngr);

// The start of a cleaning pass: pend = new on every tree whose new differs
// from done; the largest such new (0: nothing to clean, no pass).
UINT64 contVtreeMngr_CleanCombsStart(ContVtreeMngr *pVtreeMngr);
// The end of a pass in which every device succeeded: done = pend everywhere.
void contVtreeMngr_CleanCombsDone(ContVtreeMngr *pVtreeMngr);

// ---- Tree ------------------------------------------------------------------------
// UPDATE_VTREE for this tree: the nodes (as vtree_Update, under the
// snapshot lock) and the new deletion generation snapDelGeneration, which
// must not be below the tree's new one (MOS_RC__INVALID, nothing changed).
// *pbMovedToCandidate as vtree_Update's.
Mos_RC contVtree_Update(ContVtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes,
                        UINT64 snapDelGeneration, BOOL bSuppressTrace, BOOL bReconfigInProgress,
                        BOOL *pbMovedToCandidate);
BOOL contVtree_HandleExistingAddedVtree(ContVtree *pVtree, VtoTime currentSnapTime);
// A cleaning pass works on this tree (done != pend).
BOOL contVtree_NeedDelete(ContVtree *pVtree);
// Deletions announced and not yet cleaned (done != new).
BOOL contVtree_WaitingDelete(ContVtree *pVtree);
UINT64 contVtree_GetDoneDelGen(ContVtree *pVtree);

VTreeId contVtree_GetVtreeId(ContVtree *pVtree); // 0 for NULL
Vtree *contVtree_Get(ContVtree *pContVtree);
Vtree *contVtree_GetVtree(ContVtree *pContVtree);
ContVtree *contVtree_GetOwner(Vtree *pVtree);
UINT64 contVtree_GetEncryption(ContVtree *pVtree);
BOOL contVtree_IsThin(ContVtree *pVtree);
BOOL contVtree_HasSnapshots(ContVtree *pVtree);
BOOL contVtree_IsDeleting(ContVtree *pVtree);
void contVtree_Lock(ContVtree *pVtree);
void contVtree_Unlock(ContVtree *pVtree);
// Under contVtree_Lock.
void contVtree_UpdateQuiescedCounter(ContVtree *pVtree, BOOL bQuiesce);
BOOL contVtree_IsQuiesced(ContVtree *pVtree);
VtoId contVtree_GetHeadVto(ContVtree *pVtree);
VtoId contVtree_GetTailVto(ContVtree *pVtree);
VtoTime contVtree_GetHeadTime(ContVtree *pVtree);
// The tree's debug-query callback (pObj: its proboObj; pData: a
// ContVtreeQuery): the generations under delFastlock, the rest under the
// tree's lock.
void contVtree_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
