/*
 * Keeps the server's volumes and stands between client I/O and the volume manager's commands. A
 * request is checked by contVol_Validate and its reply is marked by contVol_DelayResponse. After
 * the I/O, contVol_hangDelayResponse either parks a copy on pendIoAnchor or hands the reply back
 * to the caller. Updates change generations, key and flags under fastLock. A change of quiesce
 * also moves the count of the volume's tree, so it takes the manager's lock, the tree's lock and
 * fastLock, in that order. Ending a quiesce clears the flag first and then drains pendIoAnchor
 * with no lock held across a send.
 */
#include "cont/cont_vol.h"

#include <cstring>

#include "cont/cont.h"
#include "probo/tgt_probo.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_VOL__LOCK_ID 0
#define CONT_VOL__SERIAL_HALF (1ull << 63)

BOOL contVol_IsGenNewer(GenNum a, GenNum b)
{
    // Unsigned subtraction makes the order survive a wrap: a = 0 and b = 2^64 - 1 give diff 1, so
    // a is newer. With a = 3 and b = 5, diff is 2^64 - 2 and the answer is FALSE. Equal values are
    // not newer, and two values exactly 2^63 apart are not newer either way round.
    const UINT64 diff = a - b;
    return diff != 0 && diff < CONT_VOL__SERIAL_HALF;
}

// ---- Registry accessors -------------------------------------------------------

ContVol *cont_AcquireVol(Cont *pCont, VolId volId)
{
    return static_cast<ContVol *>(contObj_Acquire(&pCont->objs, volId, CONT_OBJ_TYPE__VOL));
}

void cont_ReleaseVol(Cont *pCont, ContVol *pVol)
{
    contObj_ReleaseObj(&pCont->objs, &pVol->accessLock, pVol->volId, CONT_OBJ_TYPE__VOL);
}

ContVol *cont_AcquireVolForRead(Cont *pCont, VolId volId)
{
    return static_cast<ContVol *>(contObj_AcquireReadLock(&pCont->objs, volId, CONT_OBJ_TYPE__VOL));
}

void cont_ReleaseVolForRead(Cont *pCont, ContVol *pVol)
{
    contObj_ReleaseReadLock(&pCont->objs, pVol->volId, CONT_OBJ_TYPE__VOL);
}

ContVtree *cont_AcquireVtreeFromVol(Cont *pCont, ContVol *pVol)
{
    VTreeId vtreeId = 0;
    {
        // The tree's id is copied while fastLock keeps contVolMngr_DetachVtree from clearing
        // pVtree, so the tree is still there to be read. The reference is then taken by id with
        // the lock dropped, and id 0 stands for no tree.
        MosFastlockGuard guard(&pVol->fastLock);
        if (pVol->pVtree != nullptr) {
            vtreeId = pVol->pVtree->vtreeId;
        }
    }
    return vtreeId == 0 ? nullptr : cont_AcquireVtree(pCont, vtreeId);
}

// ---- Locks of a volume and its tree -----------------------------------------------
// The manager's lock keeps pVtree from being detached (and the tree freed)
// while the tree's lock is taken through it. Returns the tree, or NULL.
static ContVtree *contVol_LockWithTree(ContVol *pVol)
{
    mosFastlock_Acquire(&pVol->pCont->volMngr.fastlock);
    ContVtree *pVtree = pVol->pVtree;
    if (pVtree != nullptr) {
        contVtree_Lock(pVtree);
    }
    // Taken last to keep the lock order. With all three locks held, pVtree, bQuiesced and the
    // tree's count can change as one step.
    mosFastlock_Acquire(&pVol->fastLock);
    return pVtree;
}

// pVtree must be the pointer that contVol_LockWithTree returned, NULL included, so that exactly
// the locks taken there are released, in reverse order.
static void contVol_UnlockWithTree(ContVol *pVol, ContVtree *pVtree)
{
    mosFastlock_Release(&pVol->fastLock);
    if (pVtree != nullptr) {
        contVtree_Unlock(pVtree);
    }
    mosFastlock_Release(&pVol->pCont->volMngr.fastlock);
}

// A change of quiesce state moves the tree's count by one; under the tree's
// lock and the volume's.
static void contVol_SetQuiescedLocked(ContVol *pVol, ContVtree *pVtree, BOOL bQuiesced)
{
    // Only a real change moves the count, so repeated calls are harmless: TRUE, TRUE, FALSE raises
    // it once and lowers it once. A volume whose tree has been detached still changes its own flag
    // but counts nowhere.
    if (pVol->bQuiesced != bQuiesced && pVtree != nullptr) {
        contVtree_UpdateQuiescedCounter(pVtree, bQuiesced);
    }
    // Stored atomically because contVol_DelayResponse reads the flag without fastLock.
    __atomic_store_n(&pVol->bQuiesced, bQuiesced, __ATOMIC_RELEASE);
}

// ---- Manager ---------------------------------------------------------------------

void contVolMngr_Init(ContVolMngr *pVolMngr)
{
    // Zeroing also leaves volAnchor as the empty list; nothing else sets it up.
    memset(static_cast<void *>(pVolMngr), 0, sizeof(*pVolMngr));
    mosFastlock_Create(&pVolMngr->fastlock, CONT_VOL__LOCK_ID);
}

void contVolMngr_Destroy(ContVolMngr *pVolMngr)
{
    MOS_ASSERT_DESC(MOS_DLIST__IS_EMPTY(&pVolMngr->volAnchor), "volumes left at destruction");
    mosFastlock_Destroy(&pVolMngr->fastlock);
    memset(static_cast<void *>(pVolMngr), 0, sizeof(*pVolMngr));
}

Mos_RC contVolMngr_VolInit(ContVolMngr *pVolMngr, Cont *pCont, ContVol *pVol, VolId volId, GenNum volGenNum,
                           GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog, VTreeId vtreeId, VtoId vtoId,
                           ContVtree *pVtree, BOOL bQuiesced, BOOL bUseCache)
{
    // Checked before anything is written, so on refusal pVol keeps its former content and nothing
    // has to be undone.
    if (volId == 0 || vtreeId == 0 || vtoId == 0 || pVtree == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH, "Volume %lx refused: vtree %lx vto %u tree %p", volId, vtreeId,
                  vtoId, (void *)pVtree);
        return MOS_RC__INVALID;
    }
    memset(static_cast<void *>(pVol), 0, sizeof(*pVol));
    pVol->pCont = pCont;
    pVol->pVtree = pVtree;
    pVol->volId = volId;
    pVol->volGenNum = volGenNum;
    pVol->scsiGenNum = scsiGenNum;
    pVol->vtreeId = vtreeId;
    pVol->vtoId = vtoId;
    pVol->regKey = regKey;
    pVol->bTeachVog = bTeachVog;
    pVol->bUseCache = bUseCache;
    // A spin lock: every request takes it to validate, for a few reads.
    mosFastlock_CreateSpin(&pVol->fastLock, CONT_VOL__LOCK_ID);
    {
        // Counted and linked in one step under the manager's lock, so that a
        // detach of the tree sees the volume together with its share.
        MosFastlockGuard guard(&pVolMngr->fastlock);
        contVtree_Lock(pVtree);
        // bQuiesced is still FALSE from the memset and is set only here, so a volume created
        // quiesced counts as a change and raises the tree's count exactly once.
        contVol_SetQuiescedLocked(pVol, pVtree, bQuiesced);
        contVtree_Unlock(pVtree);
        MOS_DLIST__ADD_NODE_AT_TAIL(&pVolMngr->volAnchor, &pVol->listNode);
    }
    TGT_PROBO__REG_OBJ(volObjType, &pVol->proboObj);
    return MOS_RC__SUCCESS;
}

void contVolMngr_VolDestroy(ContVolMngr *pVolMngr, ContVol *pVol)
{
    {
        MosFastlockGuard guard(&pVolMngr->fastlock);
        MOS_DLIST__REMOVE_NODE(&pVolMngr->volAnchor, &pVol->listNode);
    }
    // Out of quiesce first: no reply can be held any more once the held
    // ones are sent.
    ContVtree *pVtree = contVol_LockWithTree(pVol);
    contVol_SetQuiescedLocked(pVol, pVtree, FALSE);
    contVol_UnlockWithTree(pVol, pVtree);
    // Has to come before the lock is destroyed and the structure zeroed: the drain takes fastLock,
    // walks pendIoAnchor and sends through pCont.
    contVol_ReleaseDelayResponse(pVol);
    TGT_PROBO__UNREG_OBJ(volObjType, &pVol->proboObj);
    mosFastlock_Destroy(&pVol->fastLock);
    memset(static_cast<void *>(pVol), 0, sizeof(*pVol));
}

// Walks all linked volumes under the manager's lock and the tree's lock, taking each fastLock in
// turn. Once it returns, no volume on the list points to the tree.
void contVolMngr_DetachVtree(ContVolMngr *pVolMngr, ContVtree *pVtree)
{
    MosFastlockGuard guard(&pVolMngr->fastlock);
    contVtree_Lock(pVtree);
    contList_ForEach(&pVolMngr->volAnchor, &ContVol::listNode, [&](ContVol *pVol) {
        MosFastlockGuard volGuard(&pVol->fastLock);
        if (pVol->pVtree == pVtree) {
            // The volume's share leaves the count, but bQuiesced stays as it was, so the volume
            // goes on holding replies. As pVtree is NULL from here on, a later end of the quiesce
            // skips the count and the share is not dropped twice.
            if (pVol->bQuiesced) {
                contVtree_UpdateQuiescedCounter(pVtree, FALSE);
            }
            pVol->pVtree = nullptr;
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Volume %lx detached from vtree %lx", pVol->volId,
                      pVtree->vtreeId);
        }
    });
    contVtree_Unlock(pVtree);
}

void contVolMngr_MarkAllVols(ContVolMngr *pVolMngr)
{
    // The manager's lock keeps the list stable during the walk. The volumes' own locks are not
    // taken, so bMark belongs to the manager's lock.
    MosFastlockGuard guard(&pVolMngr->fastlock);
    contList_ForEach(&pVolMngr->volAnchor, &ContVol::listNode, [](ContVol *p) { p->bMark = TRUE; });
}

ContVol *contVolMngr_GetFirstMarkedNode(ContVolMngr *pVolMngr)
{
    MosFastlockGuard guard(&pVolMngr->fastlock);
    return contList_RotateToMarked(&pVolMngr->volAnchor, &ContVol::listNode, &ContVol::bMark);
}

// ---- Updates ---------------------------------------------------------------------

BOOL contVol_IsUpdateNeeded(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, VtoId vtoId,
                            BOOL bQuiesced)
{
    // All five values are compared under one hold of fastLock, so they belong to the same update.
    // A difference in bTeachVog, vtreeId or bUseCache takes no part in the answer.
    MosFastlockGuard guard(&pVol->fastLock);
    return pVol->volGenNum != volGenNum || pVol->scsiGenNum != scsiGenNum || pVol->regKey != regKey ||
           pVol->vtoId != vtoId || pVol->bQuiesced != bQuiesced;
}

// The manager's values for a known volume: no id 0, no generation going
// back. Read under the volume's lock.
static Mos_RC contVol_CheckUpdate(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, VTreeId vtreeId, VtoId vtoId)
{
    // The stored value is asked whether it is newer than the given one, so an equal generation
    // passes. With 7 stored, 7 and 8 are accepted and 6 is refused. Either generation going back
    // is enough to refuse the whole update.
    if (vtreeId == 0 || vtoId == 0 || contVol_IsGenNewer(pVol->volGenNum, volGenNum) ||
        contVol_IsGenNewer(pVol->scsiGenNum, scsiGenNum)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_HIGH,
                  "Volume %lx update refused: gen %lu (has %lu) scsi gen %lu (has %lu) vtree %lx vto %u", pVol->volId,
                  volGenNum, pVol->volGenNum, scsiGenNum, pVol->scsiGenNum, vtreeId, vtoId);
        return MOS_RC__INVALID;
    }
    return MOS_RC__SUCCESS;
}

// Needs fastLock held and the values already passed by contVol_CheckUpdate. It leaves out
// bQuiesced, which must go through contVol_SetQuiescedLocked to keep the tree's count right, and
// pVtree, which stays the tree given at creation.
static void contVol_StoreUpdate(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                                BOOL bTeachVog, VTreeId vtreeId, VtoId vtoId, BOOL bUseCache)
{
    pVol->volGenNum = volGenNum;
    pVol->scsiGenNum = scsiGenNum;
    pVol->bTeachVog = bTeachVog;
    pVol->vtreeId = vtreeId;
    pVol->vtoId = vtoId;
    pVol->regKey = regKey;
    pVol->bUseCache = bUseCache;
}

Mos_RC contVol_UpdateFull(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog,
                          VTreeId vtreeId, VtoId vtoId, BOOL bQuiesced, BOOL bUseCache)
{
    // All three locks are needed because the update may change the quiesce state, and with it the
    // tree's count. Check and store share one hold, so no other update can slip in between them.
    ContVtree *pVtree = contVol_LockWithTree(pVol);
    const Mos_RC rc = contVol_CheckUpdate(pVol, volGenNum, scsiGenNum, vtreeId, vtoId);
    if (rc == MOS_RC__SUCCESS) {
        contVol_StoreUpdate(pVol, volGenNum, scsiGenNum, regKey, bTeachVog, vtreeId, vtoId, bUseCache);
        contVol_SetQuiescedLocked(pVol, pVtree, bQuiesced);
    }
    // Read while fastLock is still held, after any change made above. It is also TRUE for a volume
    // that was not quiesced before; the drain then simply finds an empty list.
    const BOOL bRelease = !pVol->bQuiesced;
    contVol_UnlockWithTree(pVol, pVtree);
    // The drain comes after the unlock because it takes fastLock itself and sends replies with no
    // lock held.
    if (rc == MOS_RC__SUCCESS && bRelease) {
        contVol_ReleaseDelayResponse(pVol);
    }
    return rc;
}

Mos_RC contVol_UpdatePartial(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, BOOL bTeachVog,
                             VTreeId vtreeId, VtoId vtoId, BOOL bUseCache)
{
    // fastLock alone is enough here, as neither the quiesce state nor the tree's count is touched.
    // For the same reason no held replies have to be sent.
    MosFastlockGuard guard(&pVol->fastLock);
    const Mos_RC rc = contVol_CheckUpdate(pVol, volGenNum, scsiGenNum, vtreeId, vtoId);
    if (rc == MOS_RC__SUCCESS) {
        contVol_StoreUpdate(pVol, volGenNum, scsiGenNum, regKey, bTeachVog, vtreeId, vtoId, bUseCache);
    }
    return rc;
}

void contVol_UpdateQuiesced(ContVol *pVol, BOOL bQuiesced)
{
    ContVtree *pVtree = contVol_LockWithTree(pVol);
    contVol_SetQuiescedLocked(pVol, pVtree, bQuiesced);
    contVol_UnlockWithTree(pVol, pVtree);
    // The flag is cleared before the drain. From then on contVol_hangDelayResponse sees FALSE
    // under fastLock and adds nothing more, so replies held before the clear are all on the list
    // when the drain starts.
    if (!bQuiesced) {
        contVol_ReleaseDelayResponse(pVol);
    }
}

BOOL contVol_IsQuiesced(ContVol *pVol)
{
    MosFastlockGuard guard(&pVol->fastLock);
    return pVol->bQuiesced;
}

// ---- The I/O path ----------------------------------------------------------------

Mos_RC contVol_Validate(ContVol *pVol, GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey,
                        GenNum *pCurScsiGenNum)
{
    // Filled before the first check, so the caller gets the stored SCSI generation together with a
    // fault as well as with success.
    if (pCurScsiGenNum != nullptr) {
        *pCurScsiGenNum = __atomic_load_n(&pVol->scsiGenNum, __ATOMIC_RELAXED);
    }
    // A request from an older and one from a newer volume generation get the same fault. This
    // check needs only one field, so it runs without the lock.
    if (volGenNum != __atomic_load_n(&pVol->volGenNum, __ATOMIC_RELAXED)) {
        return MOS_RC__IO_FAULT_WRONG_VOL_GEN;
    }
    // Seen as signed, a value with the top bit set is negative. Such a request ends here with
    // success and is not compared with the SCSI generation or the key.
    if ((INT64)scsiGenNum < 0) {
        return MOS_RC__SUCCESS;
    }
    // The generation is read again under fastLock so that it and regKey come from the same update.
    // Without the lock, a request could be matched against a new generation and an old key.
    MosFastlockGuard guard(&pVol->fastLock);
    if (scsiGenNum == pVol->scsiGenNum) {
        // A stored key of 0 means no reservation, so any request key passes. With 9 stored, a
        // request carrying 9 passes and one carrying 4 gets a reservation conflict.
        return pVol->regKey != 0 && regKey != pVol->regKey ? MOS_RC__IO_FAULT_RESERVATION_CONFLICT : MOS_RC__SUCCESS;
    }
    // Without bTeachVog, a mismatch of SCSI generation is reported as a plain conflict, with no
    // hint which side is behind.
    if (!pVol->bTeachVog) {
        return MOS_RC__IO_FAULT_RESERVATION_CONFLICT;
    }
    return scsiGenNum < pVol->scsiGenNum ? MOS_RC__IO_FAULT_OLD_SCSI_GEN : MOS_RC__IO_FAULT_NEW_SCSI_GEN;
}

// Only a hint for the reply path: contVol_hangDelayResponse decides again
// under the lock, so the flag is read without it.
void contVol_DelayResponse(ContVol *pVol, IohResp *pIoRes)
{
    if (__atomic_load_n(&pVol->bQuiesced, __ATOMIC_ACQUIRE)) {
        pIoRes->bDelayResp = TRUE;
    }
}

// dst takes src's buffers into a vector of its own (a vector must not be
// bit-copied).
static void contVol_CopyIov(NetSmallIov *pDst, NetSmallIov *pSrc)
{
    // pDst holds a bit copy of pSrc's vector at this point. It is wiped, not destroyed, because
    // the buffers it names still belong to pSrc.
    memset(static_cast<void *>(pDst), 0, sizeof(*pDst));
    netIov_Reset(pDst);
    netIov_Copy(pDst, pSrc);
}

void contVol_hangDelayResponse(Cont *pCont, ContVol *pVol, IohResp *pIoRes)
{
    // The decision and the append share one hold of fastLock. Either the reply is on the list
    // before the flag is cleared and the drain sends it, or FALSE is seen here and the caller
    // sends it.
    MosFastlockGuard guard(&pVol->fastLock);
    if (!pVol->bQuiesced) {
        pIoRes->bDelayResp = FALSE;
        return;
    }
    ContVolPendIo *pPend = static_cast<ContVolPendIo *>(MOS_MEM_CALLOC(sizeof(ContVolPendIo)));
    MOS_ASSERT(pPend != nullptr);
    // Copies the descriptor whole, vector bits included; the next step replaces those bits with a
    // vector of its own.
    memcpy(static_cast<void *>(&pPend->res), pIoRes->pRes, sizeof(pPend->res));
    contVol_CopyIov(&pPend->res.iov, &pIoRes->pRes->iov);
    // The reply's buffers are freed by kind through this context when it is
    // sent: it must name the copy of the I/O buffer descriptor.
    pPend->resCtx.rcvGrp = pIoRes->ioCtx.rcvGrp;
    pPend->resCtx.msgCode = pIoRes->ioCtx.msgCode;
    pPend->resCtx.pCacheIob = &pPend->cacheIob;
    const NetIovUserContext userCtx = {&pPend->resCtx, (UINT32)sizeof(pPend->resCtx), 0};
    netIov_AttachUserCtx(&pPend->res.iov, &userCtx);
    memcpy(static_cast<void *>(&pPend->cacheIob), &pIoRes->cacheIob, sizeof(pPend->cacheIob));
    contVol_CopyIov(&pPend->cacheIob.cacheIov, &pIoRes->cacheIob.cacheIov);
    contVol_CopyIov(&pPend->cacheIob.cacheIovDif, &pIoRes->cacheIob.cacheIovDif);
    // The request's context is pointed at the copied descriptor too, as the held reply outlives
    // this call and the one inside pIoRes belongs to the caller.
    KAVIOCtx *pReqCtx = static_cast<KAVIOCtx *>(netIov_GetUserCtx(&pIoRes->pReq->iov)->pUserCtx);
    if (pReqCtx != nullptr) {
        pReqCtx->pCacheIob = &pPend->cacheIob;
    }
    // The request is kept by pointer, not copied, so it has to stay valid until
    // contNet_SendIOResponse has been given it.
    pPend->pReq = pIoRes->pReq;
    MOS_DLIST__ADD_NODE_AT_TAIL(&pVol->pendIoAnchor, &pPend->node);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Hang delay response %u", MOS_DLIST__GET_COUNT(&pVol->pendIoAnchor));
    rcacheNetBuf_PrintNumAllocStatus(cont_GetCachePrimary(pCont), RCACHE_NET_BUF_PRINT_REASON_QUIESCED);
    rcacheNetBuf_PrintNumAllocStatus(cont_GetCacheSecondary(pCont), RCACHE_NET_BUF_PRINT_REASON_QUIESCED);
}

void contVol_ReleaseDelayResponse(ContVol *pVol)
{
    mosFastlock_Acquire(&pVol->fastLock);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Free delay response %u", MOS_DLIST__GET_COUNT(&pVol->pendIoAnchor));
    GenericListNode *pNode = nullptr;
    // Each entry is unlinked under fastLock, so two drains running at once cannot send the same
    // reply. The lock is dropped for the send, and the head is read afresh on every turn because
    // the list may have changed meanwhile.
    while ((pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(&pVol->pendIoAnchor)) != nullptr) {
        mosFastlock_Release(&pVol->fastLock);
        ContVolPendIo *pPend = MOS_START_OF_STRUCT(pNode, ContVolPendIo, node);
        contNet_SendIOResponse(pVol->pCont, &pPend->res, pPend->pReq);
        // These are the three vectors that contVol_hangDelayResponse built for the entry. They lie
        // inside pPend and must be destroyed before it is freed.
        netIov_Destroy(&pPend->res.iov);
        netIov_Destroy(&pPend->cacheIob.cacheIov);
        netIov_Destroy(&pPend->cacheIob.cacheIovDif);
        mos_MemFree(pPend);
        mosFastlock_Acquire(&pVol->fastLock);
    }
    mosFastlock_Release(&pVol->fastLock);
}

// ---- Accessors -------------------------------------------------------------------

VtoId contVol_GetVto(ContVol *pVol)
{
    // Like the other lock-free getters below, this returns one field intact but unordered with the
    // rest. Two getters called in a row may give values from different updates.
    return __atomic_load_n(&pVol->vtoId, __ATOMIC_RELAXED);
}

GenNum contVol_GetVolGen(ContVol *pVol)
{
    return __atomic_load_n(&pVol->volGenNum, __ATOMIC_RELAXED);
}

GenNum contVol_GetScsiGen(ContVol *pVol)
{
    return __atomic_load_n(&pVol->scsiGenNum, __ATOMIC_RELAXED);
}

ScsiRegKey contVol_GetScsiRegKey(ContVol *pVol)
{
    return __atomic_load_n(&pVol->regKey, __ATOMIC_RELAXED);
}

BOOL contVol_IsVolCached(ContVol *pVol)
{
    return __atomic_load_n(&pVol->bUseCache, __ATOMIC_RELAXED);
}

void contVol_IncreaseTrimCounter(ContVol *pVol)
{
    // Holding fastLock keeps the tree alive: its destruction first has to clear pVtree under this
    // lock.
    MosFastlockGuard guard(&pVol->fastLock);
    if (pVol->pVtree != nullptr) {
        // Atomic because volumes that share a tree each hold only their own fastLock here.
        __atomic_add_fetch(&pVol->pVtree->numOfTeethTrimmed, 1, __ATOMIC_RELAXED);
    }
}

void contVol_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    ContVol *pVol = MOS_START_OF_STRUCT(pObj, ContVol, proboObj);
    ContVolQuery *pQuery = static_cast<ContVolQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    // One hold of fastLock covers all the reads, so generations and quiesce state in the record
    // belong together.
    MosFastlockGuard guard(&pVol->fastLock);
    pQuery->volId = pVol->volId;
    pQuery->volGenNum = pVol->volGenNum;
    pQuery->scsiGenNum = pVol->scsiGenNum;
    pQuery->vtreeId = pVol->vtreeId;
    pQuery->bQuiesced = pVol->bQuiesced;
}
