// The server's volumes: one ContVol per volume of which this server holds
// combs, registered as CONT_OBJ_TYPE__VOL under its VolId. The I/O path
// checks every client request against it (contVol_Validate), and it holds
// back the replies of I/O done while the volume is quiesced (between the
// manager's CREATE_SNAP_START and CREATE_SNAP_END, or from an ADD_VOL in
// quiesced state) until the quiesce ends or the volume goes, so that a
// snapshot taken meanwhile is consistent from the clients' point of view.
//
// Each quiesced volume adds one to its tree's quiesce count while it stays
// quiesced. A volume points to the tree given at its creation; a tree that
// is destroyed first detaches from its volumes (contVolMngr_DetachVtree),
// after which the volume has no tree and its operations skip the tree.
// Whoever creates a volume holds a registry reference on its tree until the
// volume is linked, so that no detach can miss it.
//
// Generations are serial numbers: a is newer than b when (a - b), unsigned
// 64-bit, lies in 1 .. 2^63 - 1.
//
// Locks, in this order: the volume manager's fastlock, the tree's lock
// (contVtree_Lock), the volume's fastLock. Held replies are sent with no
// lock held.
#pragma once

#include <cstddef>

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "cont/cont_vtree.h"
#include "ioh/ioh_resp.h"
#include "mos_ds_dlist.h"
#include "mos_hash.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "tgt_io_flags.h"

struct _Cont;

// The I/O path looks a volume up, validates and checks it for every request:
// what that touches (hash record, generations, key, flags, fastLock, id and
// the life-cycle lock's counters) comes first, in as few cache lines as the
// lock sizes allow.
typedef struct _ContVol {
    MosHash_Record hashRecord;      // registry
    // Guarded by fastLock (the generations and bQuiesced are also read without it):
    GenNum volGenNum;
    GenNum scsiGenNum;
    ScsiRegKey regKey;              // 0: no reservation
    BOOL bTeachVog;                 // answer a SCSI generation mismatch with old/new hints
    BOOL bQuiesced;
    MosFastlock_Base fastLock;      // guards the fields above and below, pendIoAnchor included
    VolId volId;
    ContObjLock accessLock;         // life-cycle lock
    GenericListNode listNode;       // manager's list
    MosObj proboObj;                // debug query (contVol_Query)
    GenericListAnchor pendIoAnchor; // held replies, in the order their I/O finished
    struct _Cont *pCont;
    ContVtree *pVtree;              // the tree given at creation; NULL once it was destroyed
    VTreeId vtreeId;                // never 0
    VtoId vtoId;                    // never 0
    BOOL bMark;                     // reconfiguration mark
    BOOL bUseCache;                 // reads may use the RAM read cache
} ContVol;

// Debug-query record of a volume; the last 4 bytes stay zero (the record is
// 40 bytes on the debug-query wire).
typedef struct _ContVolQuery {
    VolId volId;
    GenNum volGenNum;
    GenNum scsiGenNum;
    VTreeId vtreeId;
    UINT32 bQuiesced;
    UINT32 reserved;
} MOS_PACKED ContVolQuery;
static_assert(sizeof(ContVolQuery) == 40);
static_assert(offsetof(ContVolQuery, volGenNum) == 8);
static_assert(offsetof(ContVolQuery, scsiGenNum) == 16);
static_assert(offsetof(ContVolQuery, vtreeId) == 24);
static_assert(offsetof(ContVolQuery, bQuiesced) == 32);

typedef struct _ContVolMngr {
    MosFastlock_Base fastlock; // guards volAnchor and every volume's pVtree
    GenericListAnchor volAnchor;
} ContVolMngr;

// One held reply, owned by its volume until sent: the reply descriptor with
// its own vector, the reply's receive context, the request's I/O buffer
// descriptor with its own vectors, and the request.
typedef struct _ContVolPendIo {
    GenericListNode node;
    NetRpcData res;
    KAVIOCtx resCtx;
    RCacheIoBuf cacheIob;
    PNetRpcData pReq;
} ContVolPendIo;
static_assert(sizeof(KAVIOCtx) == 72);

// a newer than b, as serial numbers.
BOOL contVol_IsGenNewer(GenNum a, GenNum b);

// ---- Registry accessors -------------------------------------------------------
ContVol *cont_AcquireVol(struct _Cont *pCont, VolId volId);
void cont_ReleaseVol(struct _Cont *pCont, ContVol *pVol);
// With the volume's read lock.
ContVol *cont_AcquireVolForRead(struct _Cont *pCont, VolId volId);
void cont_ReleaseVolForRead(struct _Cont *pCont, ContVol *pVol);
// A reference on the volume's tree; NULL when the volume has none any more
// or the tree is not registered. Released with cont_ReleaseVtree.
ContVtree *cont_AcquireVtreeFromVol(struct _Cont *pCont, ContVol *pVol);

// ---- Manager ---------------------------------------------------------------------
void contVolMngr_Init(ContVolMngr *pVolMngr);
// The list must be empty.
void contVolMngr_Destroy(ContVolMngr *pVolMngr);
// Builds the volume and links it. volId, vtreeId or vtoId 0, or no tree:
// MOS_RC__INVALID, nothing built. A quiesced volume raises its tree's
// quiesce count.
Mos_RC contVolMngr_VolInit(ContVolMngr *pVolMngr, struct _Cont *pCont, ContVol *pVol, VolId volId, GenNum volGenNum,
                           GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog, VTreeId vtreeId, VtoId vtoId,
                           ContVtree *pVtree, BOOL bQuiesced, BOOL bUseCache);
// Unlinks and destroys the volume (its held replies sent, its quiesce share
// dropped); the caller frees it.
void contVolMngr_VolDestroy(ContVolMngr *pVolMngr, ContVol *pVol);
// Every volume of pVtree lets go of it: its quiesce share is dropped and its
// pVtree becomes NULL. Called before the tree is destroyed.
void contVolMngr_DetachVtree(ContVolMngr *pVolMngr, ContVtree *pVtree);
// Reconfiguration sweep: mark all; then the next marked volume (rotated to
// the tail), NULL after a full turn without one.
void contVolMngr_MarkAllVols(ContVolMngr *pVolMngr);
ContVol *contVolMngr_GetFirstMarkedNode(ContVolMngr *pVolMngr);

// ---- Volume ----------------------------------------------------------------------
// TRUE when any of the five differs from the stored value.
BOOL contVol_IsUpdateNeeded(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, VtoId vtoId,
                            BOOL bQuiesced);
// ADD_VOL of a known volume: everything but the tree pointer; a change of
// quiesce moves the tree's count, and a volume no longer quiesced sends its
// held replies. A generation older than the stored one, vtreeId or vtoId 0:
// MOS_RC__INVALID, nothing changed.
Mos_RC contVol_UpdateFull(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog,
                          VTreeId vtreeId, VtoId vtoId, BOOL bQuiesced, BOOL bUseCache);
// UPDATE_VOL: the same without the quiesce state, under the volume's lock only.
Mos_RC contVol_UpdatePartial(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog,
                             VTreeId vtreeId, VtoId vtoId, BOOL bUseCache);
// CREATE_SNAP_START (TRUE) and CREATE_SNAP_END (FALSE).
void contVol_UpdateQuiesced(ContVol *pVol, BOOL bQuiesced);
BOOL contVol_IsQuiesced(ContVol *pVol);

// The I/O path's check of a client request: MOS_RC__IO_FAULT_WRONG_VOL_GEN,
// then (unless the request's SCSI generation is negative)
// MOS_RC__IO_FAULT_RESERVATION_CONFLICT or, with bTeachVog,
// MOS_RC__IO_FAULT_OLD_SCSI_GEN / MOS_RC__IO_FAULT_NEW_SCSI_GEN.
// *pCurScsiGenNum (when given) receives the stored SCSI generation.
Mos_RC contVol_Validate(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                        GenNum *pCurScsiGenNum);
// Before the I/O: sets pIoRes->bDelayResp while the volume is quiesced.
void contVol_DelayResponse(ContVol *pVol, IohResp *pIoRes);
// After the I/O of a reply marked held: the volume takes a copy of the reply
// (its buffers with it) while it is still quiesced; otherwise bDelayResp is
// cleared and the caller sends the reply itself.
void contVol_hangDelayResponse(struct _Cont *pCont, ContVol *pVol, IohResp *pIoRes);
// Sends every held reply, in the order they were held.
void contVol_ReleaseDelayResponse(ContVol *pVol);

VtoId contVol_GetVto(ContVol *pVol);
GenNum contVol_GetVolGen(ContVol *pVol);
GenNum contVol_GetScsiGen(ContVol *pVol);
ScsiRegKey contVol_GetScsiRegKey(ContVol *pVol);
BOOL contVol_IsVolCached(ContVol *pVol);
// One more tooth freed by a primary trim, counted on the volume's tree.
void contVol_IncreaseTrimCounter(ContVol *pVol);
// The volume's debug-query callback (pObj: its proboObj; pData: a
// ContVolQuery), read under the volume's fastLock.
void contVol_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
