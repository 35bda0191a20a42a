// Volume trees: a volume with its snapshots, kept as the metadata manager
// sends it. Each member (a VTO) is a node with its VtoId, the node it was
// taken from, its creation time and its deletion state. The snapshot lookup
// reads the time-ordered node list; the global VTO map tells, for every node
// of every tree of this server, which tree a VtoId belongs to.
//
// Invariants (kept by vtree_Update, which refuses any input that would break
// one): at most VTREE__MAX_NODES nodes; node times strictly increasing along
// the list and never 0; indexForSnapAlgo equal to the position; a node's
// state only moves upward and a DELETED node leaves the tree; every node is
// in the tree's node hash and in the VTO map under the tree's id, and no
// VtoId is held twice, within a tree or across trees.
//
// Locks: snapAlgoRwLock separates updates (writers) from snapshot lookups
// (readers, which only ever try it). fastLock guards time, the head and tail
// queries and the usage counters. The node hash is guarded by
// snapAlgoRwLock; the VTO map by its own bucket locks, and its updateLock
// makes the checks and changes of one update atomic against every other
// tree's update.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "tgt_io_flags.h"
#include "umt/mos_umt_rwlock.h"
#include "usr/linux/mos_fastlock.h"

typedef UINT64 VTreeId;

#define VTREE__MAX_NODES 64u
#define VTREE__NODE_MAP_BUCKETS 64u
#define VTREE__NODE_MAP_NAME "vtree_snapshot_node_map"
#define VTREE_MAP__BUCKETS 65536u
#define VTREE_MAP__NAME "vtree_vol_to_id_map"

typedef enum SnapDelState : UINT32 {
    SNAP_DEL_STATE__INVALID = 0, // never stored
    SNAP_DEL_STATE__NORMAL = 1,
    SNAP_DEL_STATE__CANDIDATE = 2,
    SNAP_DEL_STATE__LOGICALLY_DELETED = 3,
    SNAP_DEL_STATE__DELETED = 4, // never stays in a tree
} SnapDelState;

// One node of the manager's UPDATE_VTREE; the nodes of one tree stand next
// to each other, sorted by time.
typedef struct _RudTgtReq_VtreeNode {
    VTreeId vtreeId;
    UINT64 snapDelGeneration;
    VtoId parentId; // 0: none
    VtoId vtoId;
    VtoTime time;
    SnapDelState nodeState;
} MOS_PACKED RudTgtReq_VtreeNode;
static_assert(sizeof(RudTgtReq_VtreeNode) == 32);
static_assert(offsetof(RudTgtReq_VtreeNode, vtreeId) == 0);
static_assert(offsetof(RudTgtReq_VtreeNode, snapDelGeneration) == 8);
static_assert(offsetof(RudTgtReq_VtreeNode, parentId) == 16);
static_assert(offsetof(RudTgtReq_VtreeNode, vtoId) == 20);
static_assert(offsetof(RudTgtReq_VtreeNode, time) == 24);
static_assert(offsetof(RudTgtReq_VtreeNode, nodeState) == 28);

MOS_DLIST__TYPEDEF_BASIC_NODE(VtreeListNode);
MOS_DLIST__TYPEDEF_ANCHOR(VtreeListAnchor, VtreeListNode);

typedef struct _VtreeNode {
    VtreeListNode node;                 // the tree's time-ordered list
    MosHash_Record vtreeHashNode;       // the tree's node hash, key vtoId
    MosHash_Record globalVtoHashNode;   // the VTO map, key vtoId, data the tree's id
    VtoId parentId;                     // 0: none
    VtoId vtoId;
    VtoTime time;
    SnapDelState nodeState;             // NORMAL, CANDIDATE or LOGICALLY_DELETED
    BOOL bMark;                         // named by the full list being merged
    UINT16 indexForSnapAlgo;            // 0-based position in the list
} VtreeNode;

typedef struct _VtreeMap {
    MosHash vtoIdMap;
    MosFastlock_Base updateLock;
} VtreeMap;

typedef struct _Vtree {
    VtreeListAnchor snapNodeAnchor; // oldest first
    MosHash snapNodeMap;
    MosFastlock_Base fastLock;
    MosUmt_RWLock snapAlgoRwLock;
    VtreeMap *pVtreeMap;
    VtoTime time;                   // current snapshot time; only grows
    VTreeId vtreeId;                // never 0
    UINT64 encryption;              // the tree's data key
    UINT32 vtreeUsageMB;
    UINT32 baseVolUsageMB;          // never above vtreeUsageMB
    UINT32 quiesceRefCount;
    BOOL bThin;                     // 0 or 1
    BOOL bDeleting;                 // set once no node is NORMAL; never cleared
} Vtree;

// ---- VTO map ---------------------------------------------------------------

// Creates the hash and the update lock; failing to allocate ends the process.
void vtreeMap_Init(VtreeMap *pVtreeMap);
// The map must be empty.
void vtreeMap_Destroy(VtreeMap *pVtreeMap);
// Enters pRecord (inside a node) under vtoId; vtreeId must not be 0.
void vtreeMap_AddVto(VtreeMap *pVtreeMap, MosHash_Record *pRecord, VtoId vtoId, VTreeId vtreeId);
// Removes pRecord, which must be in the map under vtoId.
void vtreeMap_RemVto(VtreeMap *pVtreeMap, MosHash_Record *pRecord, VtoId vtoId);
// The tree that holds vtoId; 0 when none does.
VTreeId vtreeMap_GetVtoVtree(VtreeMap *pVtreeMap, VtoId vtoId);

// ---- Volume tree --------------------------------------------------------------

// Builds an empty tree. The values come from the manager: vtreeId 0, bThin
// other than 0 or 1, or currentSnapTime 0 (teeth would be stamped with a
// time that is never stored) answer MOS_RC__INVALID with pVtree untouched.
Mos_RC vtree_Init(Vtree *pVtree, VTreeId vtreeId, VtreeMap *pVtreeMap, UINT64 encryption, VtoTime currentSnapTime,
                  BOOL bThin, BOOL bSuppressTrace);
// Merges numOfNodes nodes of the manager into the tree (bLock: under
// snapAlgoRwLock as writer; bReconfigInProgress: the nodes are the tree's
// full list and unnamed nodes leave). The whole input is checked first; any
// node that would break an invariant refuses the update with MOS_RC__INVALID
// (the node traced) and nothing changes. MOS_RC__SUCCESS otherwise, with
// *pbMovedToCandidate TRUE when an existing node moved to CANDIDATE.
Mos_RC vtree_Update(Vtree *pVtree, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes, BOOL bLock,
                    BOOL bSuppressTrace, BOOL bReconfigInProgress, BOOL *pbMovedToCandidate);
// An ADD_VTREE for this existing tree: time becomes the larger of time and
// currentSnapTime. Returns TRUE.
BOOL vtree_HandleExistingAddedVtree(Vtree *pVtree, VtoTime currentSnapTime);
// The node with vtoId, or NULL. Callers hold snapAlgoRwLock.
VtreeNode *vtree_GetTreeNode(Vtree *pVtree, VtoId vtoId);
// The first node's vtoId and time, the last node's vtoId; 0 when empty.
VtoId vtree_GetHeadVto(Vtree *pVtree);
VtoTime vtree_GetHeadTime(Vtree *pVtree);
VtoId vtree_GetTailVto(Vtree *pVtree);
BOOL vtree_IsQuiesced(Vtree *pVtree);
// One more (bQuiesce) or one less quiesced volume, under fastLock held by
// the caller; below 0 ends the process.
void vtree_UpdateQuiescedCounter(Vtree *pVtree, BOOL bQuiesce);
// Readers of the node list: MOS_RC__SUCCESS with snapAlgoRwLock held for
// reading, or a failure when a writer holds it or waits for it, in which
// case the reader backs off.
Mos_RC vtree_TryLockForLookup(Vtree *pVtree);
void vtree_UnlockForLookup(Vtree *pVtree);
// Frees every node (out of the hash and the VTO map), deletes the hash and
// the locks and zeroes the tree.
void vtree_Destroy(Vtree *pVtree);
