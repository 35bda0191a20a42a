// The server's heads: its copy of one multi-head's allocation state as the
// metadata manager sends it (UPDATE_MULTIHEADS): the capacity-change
// generation, which 8-MB allocation blocks of a comb-sized column are in use
// (usage bitmap) and by which volume tree (the device layer's Head).
// Registered as CONT_OBJ_TYPE__HEAD under the 32-bit head id.
//
// Locks: the manager's fastlock guards the list; a head's fastLock guards
// its state and the updates of its usage map.
#pragma once

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "head/head.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"

struct _Cont;

typedef UINT32 HeadId;

typedef struct _ContHead {
    MosHash_Record hashRecord; // registry
    GenericListNode listNode;  // manager's list
    MosObj proboObj;           // debug query (contHead_Query)
    ContObjLock accessLock;    // life-cycle lock
    MosFastlock_Base fastLock; // guards headState and updates of head
    HeadId headId;
    PhyCombHead headState;
    Head head;
    BOOL bMark;                // reconfiguration mark
} ContHead;

// Debug-query record of a head.
typedef struct _ContHeadQuery {
    UINT64 headId; // the 32-bit head id, widened
} MOS_PACKED ContHeadQuery;
static_assert(sizeof(ContHeadQuery) == 8);

typedef struct _ContHeadMngr {
    MosFastlock_Base fastlock; // guards headAnchor
    GenericListAnchor headAnchor;
} ContHeadMngr;

ContHead *cont_AcquireHead(struct _Cont *pCont, HeadId headId);
void cont_ReleaseHead(struct _Cont *pCont, ContHead *pHead);
// The tree that owns the column of a comb offset (in LB), acquired; NULL
// when the column is not in use or its tree is not registered. Released
// with cont_ReleaseVtree.
struct _ContVtree *cont_AcquireVtreeFromHead(struct _Cont *pCont, ContHead *pHead, UINT32 offsetInComb);
// The same tree id, without acquiring.
VTreeId cont_GetVtreeFromHead(ContHead *pHead, UINT32 offsetInComb);

void contHeadMngr_Init(ContHeadMngr *pHeadMngr);
// The list must be empty.
void contHeadMngr_Destroy(ContHeadMngr *pHeadMngr);
// Builds the head (its bitmap and usage map copied) and appends it.
void contHeadMngr_HeadInit(ContHeadMngr *pHeadMngr, struct _Cont *pCont, ContHead *pHead, HeadId headId,
                           GenNum capChangeGen, const CombUsageBM *pUsageBM,
                           const VTreeId usageMap[HEAD__NUM_COLUMNS]);
// Unlinks and destroys the head; the caller frees it.
void contHeadMngr_HeadDestroy(ContHeadMngr *pHeadMngr, ContHead *pHead);
// Reconfiguration sweep: mark all; then the next marked head (rotated to the
// tail), NULL after a full turn without one, which leaves the order as it was.
void contHeadMngr_MarkAllHeads(ContHeadMngr *pHeadMngr);
ContHead *contHeadMngr_GetFirstMarkedNode(ContHeadMngr *pHeadMngr);

// The generation differs from the stored one. headId must be the head's own.
BOOL contHead_IsUpdateNeeded(ContHead *pHead, HeadId headId, GenNum capChangeGen);
// Replaces the state; of the usage map only the entries that are not 0.
void contHead_UpdateFull(ContHead *pHead, HeadId headId, GenNum capChangeGen, const CombUsageBM *pUsageBM,
                         const VTreeId usageMap[HEAD__NUM_COLUMNS]);
void contHead_CopyHeadState(ContHead *pHead, PhyCombHead *pHeadState);
Head *contHead_Get(ContHead *pHead);
// The head's debug-query callback (pObj: its proboObj; pData: a ContHeadQuery).
void contHead_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
// Traces the id, the first eight 64-bit words of the bitmap (highest first)
// and the generation; with tgt_vtree_cnt__enabled every column in use.
void contHead_PrintHead(ContHead *pHead);
