/*
 * Turns the manager's object commands into changes of the registry pCont->objs, for peers, volume
 * trees, volumes and heads, and brackets a reconfiguration. contCmd_FindObjHandler picks a
 * handler, which checks the record's length, copies the packed elements out and calls a contCmd_
 * operation; additions go through contCmdObj_AddOrRefresh and removals through contCmdObj_Rem. A
 * group flagged as a reconfiguration first marks the objects of its kind, a refresh clears the
 * mark, and the sweep removes what is still marked. Marked devices wait for contCmd_ReconfDone. A
 * tree must be registered, with nodes, before volumes can hang on it.
 */
#include "cont/cont_cmd_obj.h"
#include "cont/cont_cmd_query.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd_comb.h"
#include "cont/cont_cmd_dev.h"
#include "cont/cont_list.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// ---- Reading records ---------------------------------------------------------------
BOOL contCmdObj_Read(const ContCmdRec *pRec, UINT64 offset, void *pOut, UINT32 size)
{
    // A read may end exactly at the record's end: with len 20, 8 bytes at offset 12 pass and 8
    // bytes at offset 13 do not. On FALSE pOut is left as it was, so callers must test the result
    // before using the value.
    if (offset + size > pRec->len) {
        return FALSE;
    }
    memcpy(pOut, pRec->pRec + offset, size);
    return TRUE;
}

// The u32 count at countOffset, when the record holds hdr bytes and count
// elements of perElem bytes (in 64 bits: a count from the wire times a size
// may not fit 32).
BOOL contCmdObj_Count(const ContCmdRec *pRec, UINT32 countOffset, UINT32 hdr, UINT32 perElem, UINT32 *pCount)
{
    // With perElem 8 and n 0x20000000 the product is 0x100000000, which cut to 32 bits would be 0
    // and pass any length. A record longer than needed is accepted, and *pCount is written only on
    // success.
    UINT32 n = 0;
    if (!contCmdObj_Read(pRec, countOffset, &n, sizeof(n)) || hdr > pRec->len ||
        (UINT64)hdr + (UINT64)perElem * n > pRec->len) {
        return FALSE;
    }
    *pCount = n;
    return TRUE;
}

// For fields whose place an earlier contCmdObj_Count has already covered: a miss here is a
// caller's mistake and asserts, it is not answered as a bad record.
static UINT32 contCmdObj_U32At(const ContCmdRec *pRec, UINT64 offset)
{
    UINT32 value = 0;
    const BOOL bRead = contCmdObj_Read(pRec, offset, &value, sizeof(value));
    MOS_ASSERT_DESC(bRead, "field past a checked record");
    return value;
}

// MOS_RC__ALREADY_EXISTS is the normal answer for a refreshed object, so a group that only repeats
// known objects still succeeds.
static BOOL contCmdObj_IsOk(Mos_RC rc)
{
    return rc == MOS_RC__SUCCESS || rc == MOS_RC__ALREADY_EXISTS;
}

// ---- Registry steps shared by every kind -------------------------------------------
// Add or refresh: an existing object (write-locked) is refreshed by
// refresh(pObj), which returns the element's answer (MOS_RC__ALREADY_EXISTS
// unless the change was refused); otherwise a new T is built by init(pObj),
// which must not wait and cannot fail (every refusal is decided before),
// and published. The new object, or NULL when it existed, in *ppNew.
template <typename T, typename Refresh, typename Init>
static Mos_RC contCmdObj_AddOrRefresh(Cont *pCont, UINT64 id, ContObjType type, Refresh refresh, Init init,
                                      T **ppNew = nullptr)
{
    // Cleared at the start, so a caller that finds NULL on return knows that nothing new was built
    // and the result came from refresh().
    if (ppNew != nullptr) {
        *ppNew = nullptr;
    }
    // Allocated first: between a start that finds nothing and the
    // publication nothing may wait.
    T *pFresh = static_cast<T *>(MOS_MEM_CALLOC(sizeof(T)));
    // Leaves one of two states to close. A pointer is the registered object, write-locked, and is
    // released below; NULL is an open addition of this id, which contObj_AddSyncDone and
    // contObj_AddDone must finish with the same id and type.
    void *pExisting = contObj_AddStart(&pCont->objs, id, type);
    if (pExisting != nullptr) {
        mos_MemFree(pFresh);
        T *pObj = static_cast<T *>(pExisting);
        const Mos_RC rc = refresh(pObj);
        // Cleared even when refresh() refused the change: the manager still names the object, so
        // the sweep at the group's end must not take it. It is done before the write lock goes.
        pObj->bMark = FALSE;
        contObj_ReleaseWriteLock(&pCont->objs, id, type);
        return rc;
    }
    // init() gets zeroed memory and has to leave the object complete, since the next call hands it
    // to the registry under its id.
    T *pObj = pFresh;
    init(pObj);
    contObj_AddSyncDone(&pCont->objs, &pObj->accessLock, id, type, pObj, &pObj->hashRecord);
    contObj_AddDone(&pCont->objs, &pObj->accessLock, id, type);
    if (ppNew != nullptr) {
        *ppNew = pObj;
    }
    return MOS_RC__SUCCESS;
}

// Takes the object out of the registry once its users are gone and hands it
// to destroy(pObj) before freeing it; MOS_RC__NOT_FOUND when absent.
template <typename T, typename Destroy>
static Mos_RC contCmdObj_Rem(Cont *pCont, UINT64 id, ContObjType type, BOOL bRollback, Destroy destroy)
{
    // After this call the id no longer leads to the object, and a second removal of the same id
    // gets NULL. A rollback takes back what its own command has just published, hence the
    // assertion when that is missing.
    T *pObj = static_cast<T *>(contObj_Rem(&pCont->objs, id, type));
    if (pObj == nullptr) {
        MOS_ASSERT_DESC(!bRollback, "rollback of an object not registered");
        return MOS_RC__NOT_FOUND;
    }
    // Runs before the free because it still needs the object's fields to release what the object
    // holds; mos_MemFree gives back only the struct itself.
    destroy(pObj);
    mos_MemFree(pObj);
    return MOS_RC__SUCCESS;
}

// Removes every object still marked, one at a time.
template <typename T, typename Next, typename Rem>
static void contCmdObj_Sweep(Cont *pCont, Next next, Rem rem, UINT64 T::*pIdMember)
{
    // The search starts afresh after each removal, as the object just handled has been freed and
    // cannot lead to the next one. The loop ends only because a removal takes the object off the
    // list that next() looks through.
    for (T *pObj = next(); pObj != nullptr; pObj = next()) {
        const Mos_RC rc = rem(pCont, pObj->*pIdMember, FALSE);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a marked object not removed");
    }
}

// ---- Reconfiguration brackets ------------------------------------------------------------
Mos_RC contCmd_ReconfStart(Cont *pCont)
{
    // The flags are separate stores, not one step: after an earlier completed bracket, a reader
    // can briefly see both bReconfigInProgress and bReconfigDoneReceived TRUE. The third flag
    // records that a start has been seen, and contCmd_ReconfDone does not reset it.
    __atomic_store_n(&pCont->bReconfigInProgress, TRUE, __ATOMIC_RELEASE);
    __atomic_store_n(&pCont->bReconfigDoneReceived, FALSE, __ATOMIC_RELEASE);
    __atomic_store_n(&pCont->bRecvReconStartAtleastOnce, TRUE, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Reconfiguration started");
    return MOS_RC__SUCCESS;
}

Mos_RC contCmd_ReconfDone(Cont *pCont)
{
    // Set first, so that it covers the device removals and the comb steps that follow.
    mosUmt_SetTimeLimitMilli(MOS_UMT__NO_TIME_LIMIT_MILLI);
    // A device whose removal the device layer refused stays, unmarked; the
    // rest of the bracket still closes.
    const Mos_RC devRc = contCmd_RemMarkedDevs(pCont);
    phy_ReconfigureStageDone(&pCont->phy);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Harden all combs array");
    phy_HardenAllCombArr(&pCont->phy);
    // The flags change only after the marked devices and the comb steps are dealt with, so a
    // reader that loads bReconfigDoneReceived as TRUE with acquire order also sees that work.
    // Between the two stores both flags are FALSE.
    __atomic_store_n(&pCont->bReconfigInProgress, FALSE, __ATOMIC_RELEASE);
    __atomic_store_n(&pCont->bReconfigDoneReceived, TRUE, __ATOMIC_RELEASE);
    rcache_ReconfDone(cont_GetReadCache(pCont));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Reconfiguration done");
    // The device result is handed back only here: MOS_RC__ERROR tells of a device that stayed, not
    // of a bracket left open.
    return devRc;
}

// ---- Peers ---------------------------------------------------------------------------------
Mos_RC contCmd_RemTgtIntern(Cont *pCont, UINT64 tgtId, BOOL bRollback)
{
    // contTgt_Rem runs once the peer is out of the registry and before its memory goes. On a
    // rollback it is skipped, because contCmd_AddTgt has already called it.
    return contCmdObj_Rem<ContTgt>(pCont, tgtId, CONT_OBJ_TYPE__TGT, bRollback, [&](ContTgt *pTgt) {
        if (!bRollback) {
            contTgt_Rem(pTgt);
        }
        contTgtMngr_TgtDestroy(&pCont->tgtMngr, pTgt);
    });
}

Mos_RC contCmd_AddTgt(Cont *pCont, const RudTgtReq_AddTgt *pAddTgt)
{
    const UINT64 tgtId = pAddTgt->tgtId;
    const UINT16 hostGenNum = pAddTgt->hostGenNum;
    NetCon_RemoteHosts hosts;
    // Copied by offset rather than used through a pointer to the member, as the record is packed
    // and hosts need not be aligned in it.
    memcpy(&hosts, reinterpret_cast<const UINT8 *>(pAddTgt) + offsetof(RudTgtReq_AddTgt, hosts), sizeof(hosts));
    // A node is never its own peer, and id 0 stands for no peer. All of this is decided before the
    // registry is touched, so a refusal leaves an existing peer as it was, its mark included.
    if (tgtId == 0 || tgtId == cont_GetTgtId(pCont) || !contTgt_AreHostsValid(&hosts)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add tgt %lx refused: own or invalid id, or invalid hosts", tgtId);
        return MOS_RC__INVALID;
    }
    ContTgt *pNew = nullptr;
    const Mos_RC rc = contCmdObj_AddOrRefresh<ContTgt>(
        pCont, tgtId, CONT_OBJ_TYPE__TGT,
        [&](ContTgt *pTgt) {
            contTgt_Validate(pTgt, hostGenNum, &hosts);
            return MOS_RC__ALREADY_EXISTS;
        },
        // Built under the registry's stripe lock; linked to the manager's
        // list only once published (the monitor takes the manager's lock
        // first, then the registry's).
        [&](ContTgt *pTgt) { contTgt_Init(&pCont->tgtMngr, pTgt, tgtId, hostGenNum, &hosts); }, &pNew);
    // The peer was already registered and contTgt_Validate has dealt with it; linking it a second
    // time or adding its connections again would be wrong.
    if (pNew == nullptr) {
        return rc;
    }
    contTgtMngr_TgtLink(&pCont->tgtMngr, pNew);
    // Needs the peer published and linked, so from here on a failure has to be undone through the
    // registry and not by a plain free.
    const Mos_RC addRc = contTgt_Add(pCont, pNew, &hosts);
    if (addRc != MOS_RC__SUCCESS) {
        // A connection that was made but not started goes with the peer.
        contTgt_Rem(pNew);
        const Mos_RC remRc = contCmd_RemTgtIntern(pCont, tgtId, TRUE);
        MOS_ASSERT_DESC(remRc == MOS_RC__SUCCESS, "rollback of a new peer failed");
    }
    // The answer is the failure of contTgt_Add, not the result of the rollback.
    return addRc;
}

// ---- Volume trees -------------------------------------------------------------------------
Mos_RC contCmd_RemVtreeIntern(Cont *pCont, VTreeId vtreeId, BOOL bRollback)
{
    return contCmdObj_Rem<ContVtree>(pCont, vtreeId, CONT_OBJ_TYPE__VTREE, bRollback, [&](ContVtree *pVtree) {
        contVtreeMngr_VtreeDestroy(&pCont->vtreeMngr, pVtree);
    });
}

Mos_RC contCmd_AddVtree(Cont *pCont, const RudTgtReq_AddVtree *pAddVtree, BOOL bSuppressTrace)
{
    const RudTgtReq_AddVtree e = *pAddVtree;
    // These checks carry the promise that init cannot fail: once contCmdObj_AddOrRefresh has
    // opened the addition there is no way to refuse it, and the init step below asserts success.
    if (e.vtreeId == 0 || e.bThin > 1 || e.currentSnapTime == 0) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Add vtree %lx refused: thin %u, time %u", e.vtreeId, e.bThin,
                  e.currentSnapTime);
        return MOS_RC__INVALID;
    }
    if (!bSuppressTrace) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "The Vtree is %s", e.bThin ? "thin" : "thick");
    }
    return contCmdObj_AddOrRefresh<ContVtree>(
        pCont, e.vtreeId, CONT_OBJ_TYPE__VTREE,
        [&](ContVtree *pVtree) {
            (void)contVtree_HandleExistingAddedVtree(pVtree, e.currentSnapTime);
            return MOS_RC__ALREADY_EXISTS;
        },
        [&](ContVtree *pVtree) {
            const Mos_RC rc = contVtreeMngr_VtreeInit(&pCont->vtreeMngr, pVtree, e.vtreeId, e.encryption,
                                                      e.currentSnapTime, e.bThin, bSuppressTrace);
            MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "checked tree refused");
        });
}

Mos_RC contCmd_UpdateVtree(Cont *pCont, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes,
                           BOOL bReconfigInProgress)
{
    // The limit is compared with the number of nodes, not of trees: with a limit of 100, a single
    // tree of 101 nodes already turns the per-tree traces off.
    const BOOL bSuppress = numOfNodes > tgtInitParam_G.maxVtreesToTrace;
    if (bSuppress) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Updating large number of vtrees (%d). Logging supressed",
                  (INT32)numOfNodes);
    }
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 start = 0; start < numOfNodes;) {
        // Neighbouring nodes with the same vtreeId form one run, applied in one call. Ids 5, 5, 7,
        // 5 give the runs 0-1, 2 and 3, so tree 5 is updated twice; a sender must keep a tree's
        // nodes together for them to count as one update.
        UINT32 end = start + 1;
        while (end < numOfNodes && pNodes[end].vtreeId == pNodes[start].vtreeId) {
            end++;
        }
        const VTreeId vtreeId = pNodes[start].vtreeId;
        ContVtree *pVtree =
            static_cast<ContVtree *>(contObj_AcquireWriteLock(&pCont->objs, vtreeId, CONT_OBJ_TYPE__VTREE));
        // A tree that is not registered is passed over and does not change the result.
        if (pVtree != nullptr) {
            // Read before the update, which may replace it, so that the trace can show both
            // generations.
            const UINT64 oldGen = pVtree->newSnapDelGeneration;
            BOOL bMovedToCandidate = FALSE;
            const Mos_RC rc = contVtree_Update(pVtree, end - start, pNodes + start, pNodes[start].snapDelGeneration,
                                               bSuppress, bReconfigInProgress, &bMovedToCandidate);
            if (!bSuppress) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Update vtree %lx, delete generation %lu => %lu Reconf:%s",
                          vtreeId, oldGen, pNodes[start].snapDelGeneration, bReconfigInProgress ? "TRUE" : "FALSE");
            }
            // A refused run changes nothing; the others still apply.
            if (rc != MOS_RC__SUCCESS) {
                result = MOS_RC__INVALID;
            }
            // The lock covers one run only. The command is not atomic over several trees: earlier
            // ones are already changed when a later one is refused.
            contObj_ReleaseWriteLock(&pCont->objs, vtreeId, CONT_OBJ_TYPE__VTREE);
        }
        start = end;
    }
    return result;
}

// ---- Volumes ---------------------------------------------------------------------------------
Mos_RC contCmd_RemVolIntern(Cont *pCont, VolId volId, BOOL bRollback)
{
    return contCmdObj_Rem<ContVol>(pCont, volId, CONT_OBJ_TYPE__VOL, bRollback,
                                   [&](ContVol *pVol) { contVolMngr_VolDestroy(&pCont->volMngr, pVol); });
}

// A tree the volume may hang on: registered and holding a snapshot node.
static ContVtree *contCmdObj_AcquireVolTree(Cont *pCont, VTreeId vtreeId)
{
    ContVtree *pVtree = cont_AcquireVtree(pCont, vtreeId);
    // Head node 0 means that the tree holds no snapshot node. The reference just taken is given
    // back here, so the caller has to release only what it receives.
    if (pVtree != nullptr && contVtree_GetHeadVto(pVtree) == 0) {
        cont_ReleaseVtree(pCont, pVtree);
        pVtree = nullptr;
    }
    return pVtree;
}

Mos_RC contCmd_AddVol(Cont *pCont, const RudTgtReq_AddVol *pAddVol, BOOL bUseCache)
{
    const RudTgtReq_AddVol e = *pAddVol;
    if (e.volId == 0 || e.vtreeId == 0 || e.vtoId == 0) {
        return MOS_RC__INVALID;
    }
    // Taken before the addition starts, since init must not wait, and held until after it: a
    // removal waits for the users of an object, so the tree cannot go while the volume is being
    // tied to it.
    ContVtree *pVtree = contCmdObj_AcquireVolTree(pCont, e.vtreeId);
    if (pVtree == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Vol %lx: vtree %lx missing or without nodes", e.volId, e.vtreeId);
        return MOS_RC__ERROR;
    }
    const Mos_RC rc = contCmdObj_AddOrRefresh<ContVol>(
        pCont, e.volId, CONT_OBJ_TYPE__VOL,
        [&](ContVol *pVol) {
            // Nothing is written when the generations, reserver key, node and quiesced state call
            // for no update, so a repeated ADD_VOL leaves the volume alone.
            if (!contVol_IsUpdateNeeded(pVol, e.volGenNum, e.scsiGenNum, e.reserverKey, e.vtoId, e.bQuiesced != 0)) {
                return MOS_RC__ALREADY_EXISTS;
            }
            const Mos_RC updRc = contVol_UpdateFull(pVol, e.volGenNum, e.scsiGenNum, e.reserverKey,
                                                    e.bTeachAboutScsiGen != 0, e.vtreeId, e.vtoId, e.bQuiesced != 0,
                                                    bUseCache);
            // Success becomes MOS_RC__ALREADY_EXISTS, the answer for a refreshed object. A refusal
            // keeps its own code, which contCmdObj_Group then counts as a failed element.
            return updRc == MOS_RC__SUCCESS ? MOS_RC__ALREADY_EXISTS : updRc;
        },
        [&](ContVol *pVol) {
            const Mos_RC initRc = contVolMngr_VolInit(&pCont->volMngr, pCont, pVol, e.volId, e.volGenNum, e.scsiGenNum,
                                                      e.reserverKey, e.bTeachAboutScsiGen != 0, e.vtreeId, e.vtoId,
                                                      pVtree, e.bQuiesced != 0, bUseCache);
            MOS_ASSERT_DESC(initRc == MOS_RC__SUCCESS, "checked volume refused");
        });
    cont_ReleaseVtree(pCont, pVtree);
    return rc;
}

Mos_RC contCmd_UpdateVol(Cont *pCont, const RudTgtReq_UpdateVol *pUpdateVol, BOOL bUseCache)
{
    const RudTgtReq_UpdateVol e = *pUpdateVol;
    if (e.volId == 0 || e.vtreeId == 0 || e.vtoId == 0) {
        return MOS_RC__INVALID;
    }
    // Unlike contCmd_AddVol this never creates: a missing volume is MOS_RC__NOT_FOUND. The tree is
    // not acquired or checked here, only its id must not be 0.
    ContVol *pVol = cont_AcquireVolForRead(pCont, e.volId);
    if (pVol == nullptr) {
        return MOS_RC__NOT_FOUND;
    }
    // The partial form takes no quiesced state; here that is set by contCmd_AddVol or by the
    // snapshot bracket.
    const Mos_RC rc = contVol_UpdatePartial(pVol, e.volGenNum, e.scsiGenNum, e.reserverKey,
                                           e.bTeachAboutScsiGen != 0, e.vtreeId, e.vtoId, bUseCache);
    cont_ReleaseVolForRead(pCont, pVol);
    return rc;
}

// CREATE_SNAP_START (TRUE) and CREATE_SNAP_END (FALSE): unregistered
// volumes are skipped.
static void contCmdObj_QuiesceVolumes(Cont *pCont, UINT32 numOfVols, const UINT8 *pIds, BOOL bQuiesced)
{
    for (UINT32 i = 0; i < numOfVols; i++) {
        VolId volId = 0;
        // The ids lie packed in the record at any alignment, so each is copied out before use.
        memcpy(&volId, pIds + (size_t)i * sizeof(volId), sizeof(volId));
        ContVol *pVol = cont_AcquireVol(pCont, volId);
        if (pVol != nullptr) {
            // Each volume is held only for its own change, so the volumes of one command switch
            // one after another, not at one moment.
            contVol_UpdateQuiesced(pVol, bQuiesced);
            cont_ReleaseVol(pCont, pVol);
        }
    }
}

// ---- Heads ---------------------------------------------------------------------------------
Mos_RC contCmd_RemHeadIntern(Cont *pCont, HeadId headId, BOOL bRollback)
{
    // The trace comes first in the callback, as the head's fields may not be read once it has been
    // destroyed.
    return contCmdObj_Rem<ContHead>(pCont, headId, CONT_OBJ_TYPE__HEAD, bRollback, [&](ContHead *pHead) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Head %u removed", pHead->headId);
        contHeadMngr_HeadDestroy(&pCont->headMngr, pHead);
    });
}

Mos_RC contCmd_AddHead(Cont *pCont, const RudTgtReq_UpdateMultiHead *pHead)
{
    const HeadId headId = pHead->mhId;
    if (headId == 0) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Head id is zero - error");
    }
    const GenNum capChangeGen = pHead->capChangeGen;
    CombUsageBM usageBM;
    memcpy(usageBM, pHead->usageBM, sizeof(usageBM));
    // Copied out whole: 128 bytes of bitmap and 1024 entries, whatever the
    // element's length fields say.
    VTreeId *pUsageMap = static_cast<VTreeId *>(MOS_MEM_CALLOC(sizeof(VTreeId) * HEAD__NUM_COLUMNS));
    memcpy(pUsageMap, reinterpret_cast<const UINT8 *>(pHead) + offsetof(RudTgtReq_UpdateMultiHead, usageMap),
           sizeof(VTreeId) * HEAD__NUM_COLUMNS);
    const Mos_RC rc = contCmdObj_AddOrRefresh<ContHead>(
        pCont, headId, CONT_OBJ_TYPE__HEAD,
        [&](ContHead *pObj) {
            // MOS_RC__ALREADY_EXISTS is returned whether or not the capacity generation called for
            // an update, so the caller cannot tell the two apart.
            if (contHead_IsUpdateNeeded(pObj, headId, capChangeGen)) {
                contHead_UpdateFull(pObj, headId, capChangeGen, &usageBM, pUsageMap);
            }
            return MOS_RC__ALREADY_EXISTS;
        },
        [&](ContHead *pObj) {
            contHeadMngr_HeadInit(&pCont->headMngr, pCont, pObj, headId, capChangeGen, &usageBM, pUsageMap);
        });
    // The map belongs to this call and goes whichever branch ran, so a head must not keep a
    // pointer to it.
    mos_MemFree(pUsageMap);
    return rc;
}

// ---- Group commands ------------------------------------------------------------------------
// One kind's group: the header's flag, the elements (elemSize each, read
// whole into a T), then trailing words per element when trailing is set.
template <typename T, typename Mark, typename Add, typename Sweep>
static Mos_RC contCmdObj_Group(const ContCmdRec *pRec, UINT32 trailingPerElem, Mark mark, Add add, Sweep sweep)
{
    UINT32 n = 0;
    // The trailing words are counted in from the start, so every later read of an element or its
    // word lies inside the record. A refusal here comes before mark(), and no object is touched.
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_OBJ__GROUP_HDR, sizeof(T) + trailingPerElem, &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    const BOOL bReconf = contCmdObj_U32At(pRec, 8) != 0;
    // Marking has to come before the first element: a mark set later would also hit objects that
    // this very group had refreshed.
    if (bReconf) {
        mark();
    }
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < n; i++) {
        T elem;
        memcpy(&elem, pRec->pRec + CONT_CMD_OBJ__GROUP_HDR + (size_t)i * sizeof(T), sizeof(T));
        UINT32 trailing = 0;
        if (trailingPerElem != 0) {
            // The words follow the whole array and do not sit next to their elements. With n = 3
            // and elements of S bytes, the word of element 2 is at the header's size + 3 * S + 8.
            trailing = contCmdObj_U32At(pRec, CONT_CMD_OBJ__GROUP_HDR + (UINT64)n * sizeof(T) + 4ull * i);
        }
        // A failed element does not stop the group. The reply is one MOS_RC__ERROR for any number
        // of failures, and the single codes are not kept.
        if (!contCmdObj_IsOk(add(elem, trailing))) {
            result = MOS_RC__ERROR;
        }
    }
    // Runs even when elements failed. A registered object whose element was refused before its
    // lookup, such as a volume whose tree is missing, still has its mark and is removed here. With
    // n = 0 everything marked goes.
    if (bReconf) {
        sweep();
    }
    return result;
}

static Mos_RC contCmdObj_AddTgtGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdObj_Group<RudTgtReq_AddTgt>(
        pRec, 0, [&] { contTgtMngr_MarkAllTgts(&pCont->tgtMngr); },
        [&](const RudTgtReq_AddTgt &e, UINT32) { return contCmd_AddTgt(pCont, &e); },
        [&] {
            contCmdObj_Sweep<ContTgt>(
                pCont, [&] { return contTgtMngr_GetFirstMarkedNode(&pCont->tgtMngr); }, contCmd_RemTgtIntern,
                &ContTgt::tgtId);
        });
}

static Mos_RC contCmdObj_AddVolGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    // The trailing word of each volume is its cache flag, and any value but 0 means TRUE.
    return contCmdObj_Group<RudTgtReq_AddVol>(
        pRec, sizeof(UINT32), [&] { contVolMngr_MarkAllVols(&pCont->volMngr); },
        [&](const RudTgtReq_AddVol &e, UINT32 bUseCache) { return contCmd_AddVol(pCont, &e, bUseCache != 0); },
        [&] {
            contCmdObj_Sweep<ContVol>(
                pCont, [&] { return contVolMngr_GetFirstMarkedNode(&pCont->volMngr); }, contCmd_RemVolIntern,
                &ContVol::volId);
        });
}

static Mos_RC contCmdObj_AddVtreeGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 n = 0;
    // The count is read ahead of the group only to choose the tracing. A record that fails the
    // check gives FALSE here and is then refused by contCmdObj_Group, which checks it again.
    const BOOL bSuppress = contCmdObj_Count(pRec, 0, CONT_CMD_OBJ__GROUP_HDR, sizeof(RudTgtReq_AddVtree), &n) &&
                           n > tgtInitParam_G.maxVtreesToTrace;
    if (bSuppress) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Adding large number of vtrees (%d). Logging supressed", (INT32)n);
    }
    return contCmdObj_Group<RudTgtReq_AddVtree>(
        pRec, 0, [&] { contVtreeMngr_MarkAllVtrees(&pCont->vtreeMngr); },
        [&](const RudTgtReq_AddVtree &e, UINT32) { return contCmd_AddVtree(pCont, &e, bSuppress); },
        [&] {
            contCmdObj_Sweep<ContVtree>(
                pCont, [&] { return contVtreeMngr_GetFirstMarkedNode(&pCont->vtreeMngr); }, contCmd_RemVtreeIntern,
                &ContVtree::vtreeId);
        });
}

static Mos_RC contCmdObj_AddHeadGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdObj_Group<RudTgtReq_UpdateMultiHead>(
        pRec, 0, [&] { contHeadMngr_MarkAllHeads(&pCont->headMngr); },
        [&](const RudTgtReq_UpdateMultiHead &e, UINT32) { return contCmd_AddHead(pCont, &e); },
        [&] {
            // Written out because contCmdObj_Sweep takes a pointer to a UINT64 id member, which
            // headId is not. The rule is the same: each removal must take the head off the list
            // before the next search.
            for (ContHead *pHead = contHeadMngr_GetFirstMarkedNode(&pCont->headMngr); pHead != nullptr;
                 pHead = contHeadMngr_GetFirstMarkedNode(&pCont->headMngr)) {
                const Mos_RC rc = contCmd_RemHeadIntern(pCont, pHead->headId, FALSE);
                MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a marked head not removed");
            }
        });
}

// ---- Single commands ----------------------------------------------------------------------
static Mos_RC contCmdObj_ReconfStart(Cont *pCont, const ContCmdRec *, ContCmdRsp *)
{
    return contCmd_ReconfStart(pCont);
}

static Mos_RC contCmdObj_ReconfDone(Cont *pCont, const ContCmdRec *, ContCmdRsp *)
{
    return contCmd_ReconfDone(pCont);
}

static Mos_RC contCmdObj_RemTgt(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT64 tgtId = 0;
    if (!contCmdObj_Read(pRec, 0, &tgtId, sizeof(tgtId))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return contCmd_RemTgtIntern(pCont, tgtId, FALSE);
}

static Mos_RC contCmdObj_RemVol(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    VolId volId = 0;
    if (!contCmdObj_Read(pRec, 0, &volId, sizeof(volId))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    return contCmd_RemVolIntern(pCont, volId, FALSE);
}

static Mos_RC contCmdObj_UpdateVolGroup(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    constexpr UINT32 elemSize = sizeof(RudTgtReq_UpdateVol);
    UINT32 n = 0;
    // The flag word is added to the element size, so one check covers both the array of elements
    // and the array of flags behind it.
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_OBJ__UPDATE_VOL_HDR, elemSize + sizeof(UINT32), &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    Mos_RC result = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < n; i++) {
        RudTgtReq_UpdateVol e;
        memcpy(&e, pRec->pRec + CONT_CMD_OBJ__UPDATE_VOL_HDR + (size_t)i * elemSize, elemSize);
        const UINT32 bUseCache =
            contCmdObj_U32At(pRec, CONT_CMD_OBJ__UPDATE_VOL_HDR + (UINT64)n * elemSize + 4ull * i);
        const Mos_RC rc = contCmd_UpdateVol(pCont, &e, bUseCache != 0);
        if (!contCmdObj_IsOk(rc)) {
            // Keeps the code of the last failure, where the add groups answer a plain
            // MOS_RC__ERROR. If volume 1 is not found and volume 2 is refused, the reply carries
            // the code of volume 2; a later success does not clear it.
            result = rc;
        }
    }
    return result;
}

static Mos_RC contCmdObj_RemVtrees(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    // Only a malformed record fails this command. The result of each removal is dropped, so an id
    // that is absent or listed twice does no harm and the others still go.
    UINT32 n = 0;
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_OBJ__REM_VTREES_HDR, sizeof(VTreeId), &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    for (UINT32 i = 0; i < n; i++) {
        VTreeId vtreeId = 0;
        memcpy(&vtreeId, pRec->pRec + CONT_CMD_OBJ__REM_VTREES_HDR + (size_t)i * sizeof(vtreeId), sizeof(vtreeId));
        (void)contCmd_RemVtreeIntern(pCont, vtreeId, FALSE);
    }
    return MOS_RC__SUCCESS;
}

static Mos_RC contCmdObj_UpdateVtree(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    UINT32 n = 0;
    if (!contCmdObj_Count(pRec, 0, CONT_CMD_OBJ__UPDATE_VTREE_HDR, sizeof(RudTgtReq_VtreeNode), &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Passed on to contVtree_Update for every run. In this command the flag marks and sweeps
    // nothing, so trees that the record leaves out stay.
    const BOOL bReconf = contCmdObj_U32At(pRec, 8) != 0;
    // The nodes are copied out: the record is not aligned for them.
    RudTgtReq_VtreeNode *pNodes =
        static_cast<RudTgtReq_VtreeNode *>(MOS_MEM_CALLOC(sizeof(RudTgtReq_VtreeNode) * (n == 0 ? 1 : n)));
    // For n = 0 one element is allocated and no byte copied, which spares the allocator a request
    // of size 0; the update loop then does nothing.
    memcpy(pNodes, pRec->pRec + CONT_CMD_OBJ__UPDATE_VTREE_HDR, sizeof(RudTgtReq_VtreeNode) * (size_t)n);
    const Mos_RC rc = contCmd_UpdateVtree(pCont, n, pNodes, bReconf);
    mos_MemFree(pNodes);
    return rc;
}

static Mos_RC contCmdObj_SnapBracket(Cont *pCont, const ContCmdRec *pRec, UINT32 hdr, BOOL bQuiesced)
{
    // The two snapshot commands have headers of different size, so the caller passes its own; both
    // the length check and the start of the id array depend on it.
    UINT32 n = 0;
    if (!contCmdObj_Count(pRec, 0, hdr, sizeof(VolId), &n)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Volumes that are not registered do not show in the reply: once the record fits, the answer
    // is MOS_RC__SUCCESS.
    contCmdObj_QuiesceVolumes(pCont, n, pRec->pRec + hdr, bQuiesced);
    return MOS_RC__SUCCESS;
}

static Mos_RC contCmdObj_SnapStart(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdObj_SnapBracket(pCont, pRec, CONT_CMD_OBJ__SNAP_START_HDR, TRUE);
}

static Mos_RC contCmdObj_SnapEnd(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    return contCmdObj_SnapBracket(pCont, pRec, CONT_CMD_OBJ__SNAP_END_HDR, FALSE);
}

// ---- Network test and queries -----------------------------------------------------------
static Mos_RC contCmdObj_NetTest(Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    RudTgtReq_NetTest req;
    if (!contCmdObj_Read(pRec, 0, &req, sizeof(req))) {
        return MOS_RC__INTERFACE_ERROR;
    }
    // Neither limit would run the test for ever, holding the test and its
    // buffer.
    if (req.networkTestSizeGb == 0 && req.networkTestLengthMilli == 0) {
        return MOS_RC__NETWORK_TEST_MUST_LIMIT_EITHER_TIME_OR_SIZE;
    }
    // The size is widened before it is multiplied, as gigabytes turned into blocks may not fit 32
    // bits. One of the two limits is enough and the other may be 0.
    return contTgtMngr_NetTest(&pCont->tgtMngr, (UINT64)req.networkTestSizeGb * CONT_TGT__LBS_PER_GB,
                               req.parallelIOs, req.networkTestLengthMilli);
}

// A list query's reply body, on success.
static Mos_RC contCmdObj_ListReply(ContCmdRsp *pRsp, Mos_RC rc, UINT8 *pBuf, UINT32 len)
{
    // The buffer is attached only on success; on a failure the reply carries the code alone and
    // pBuf is not touched here.
    if (rc == MOS_RC__SUCCESS) {
        contCmdRsp_AddBuf(pRsp, pBuf, len);
    }
    return rc;
}

static Mos_RC contCmdObj_GetNetTest(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    // Starts as NULL with length 0 and is filled in by the peer manager, so the size of the list
    // need not be known here. The two queries below work the same way.
    UINT8 *pBuf = nullptr;
    UINT32 len = 0;
    const Mos_RC rc = contTgtMngr_GetNetTest(&pCont->tgtMngr, &pBuf, &len);
    return contCmdObj_ListReply(pRsp, rc, pBuf, len);
}

static Mos_RC contCmdObj_GetNetBwc(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    UINT8 *pBuf = nullptr;
    UINT32 len = 0;
    const Mos_RC rc = contTgtMngr_GetNetBwc(&pCont->tgtMngr, &pBuf, &len);
    return contCmdObj_ListReply(pRsp, rc, pBuf, len);
}

static Mos_RC contCmdObj_GetConState(Cont *pCont, const ContCmdRec *, ContCmdRsp *pRsp)
{
    UINT8 *pBuf = nullptr;
    UINT32 len = 0;
    const Mos_RC rc = contTgtMngr_GetTgtConState(&pCont->tgtMngr, &pBuf, &len);
    return contCmdObj_ListReply(pRsp, rc, pBuf, len);
}

// ---- Clean-up -----------------------------------------------------------------------------
Mos_RC contCmd_CleanUpObjects(Cont *pCont)
{
    (void)contCmd_ReconfStart(pCont);
    // No copy may run into a comb the sweep below removes.
    if (pCont->rud.syncPool.bInit) {
        // Needs the pool to be initialised, hence the test above; a container whose pool never
        // came up skips both aborts.
        raidSyncPool_AbortAllMigrations(&pCont->rud.syncPool);
        raidSyncPool_AbortAllRebuilds(&pCont->rud.syncPool);
    }
    // Marking everything and refreshing nothing makes the sweep remove all objects of the kind.
    // Volumes go first because they hang on the trees swept next.
    contVolMngr_MarkAllVols(&pCont->volMngr);
    contCmdObj_Sweep<ContVol>(
        pCont, [&] { return contVolMngr_GetFirstMarkedNode(&pCont->volMngr); }, contCmd_RemVolIntern,
        &ContVol::volId);
    contVtreeMngr_MarkAllVtrees(&pCont->vtreeMngr);
    contCmdObj_Sweep<ContVtree>(
        pCont, [&] { return contVtreeMngr_GetFirstMarkedNode(&pCont->vtreeMngr); }, contCmd_RemVtreeIntern,
        &ContVtree::vtreeId);
    // Has to come before the devices are removed at the end: the device layer refuses to remove a
    // device that still has combs placed on it.
    contCmd_RemoveAllCombs(pCont);
    contHeadMngr_MarkAllHeads(&pCont->headMngr);
    for (ContHead *pHead = contHeadMngr_GetFirstMarkedNode(&pCont->headMngr); pHead != nullptr;
         pHead = contHeadMngr_GetFirstMarkedNode(&pCont->headMngr)) {
        const Mos_RC rc = contCmd_RemHeadIntern(pCont, pHead->headId, FALSE);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a head not removed");
    }
    contTgtMngr_MarkAllTgts(&pCont->tgtMngr);
    contCmdObj_Sweep<ContTgt>(
        pCont, [&] { return contTgtMngr_GetFirstMarkedNode(&pCont->tgtMngr); }, contCmd_RemTgtIntern,
        &ContTgt::tgtId);
    // Devices go at the bracket's end, as any device an empty list left
    // marked.
    contDevMngr_MarkAllDevs(&pCont->devMngr);
    // Closes the bracket opened at the top and removes the devices just marked. Its result is
    // MOS_RC__ERROR when a device was refused; the sweeps above report a failure by assertion
    // only.
    return contCmd_ReconfDone(pCont);
}

// ---- The handlers of the table's rows -----------------------------------------------------
typedef struct _ContCmdObjHandlerRow {
    UINT32 code;
    ContCmdHandler pHandler;
} ContCmdObjHandlerRow;

// Codes served here directly. The group handlers and the single ones share one signature, so a new
// command needs only its handler and a row; an unused response parameter stays unnamed.
static const ContCmdObjHandlerRow contCmdObjHandlers_G[] = {
    {TGT_MSG_TYPE__ADD_TGT, contCmdObj_AddTgtGroup},
    {TGT_MSG_TYPE__REM_TGT, contCmdObj_RemTgt},
    {TGT_MSG_TYPE__ADD_VOL, contCmdObj_AddVolGroup},
    {TGT_MSG_TYPE__UPDATE_VOL, contCmdObj_UpdateVolGroup},
    {TGT_MSG_TYPE__REM_VOL, contCmdObj_RemVol},
    {TGT_MSG_TYPE__RECONF_START, contCmdObj_ReconfStart},
    {TGT_MSG_TYPE__RECONF_DONE, contCmdObj_ReconfDone},
    {TGT_MSG_TYPE__ADD_VTREE, contCmdObj_AddVtreeGroup},
    {TGT_MSG_TYPE__REM_VTREES, contCmdObj_RemVtrees},
    {TGT_MSG_TYPE__UPDATE_VTREE, contCmdObj_UpdateVtree},
    {TGT_MSG_TYPE__CREATE_SNAP_START, contCmdObj_SnapStart},
    {TGT_MSG_TYPE__GET_TGT_NET_BWC, contCmdObj_GetNetBwc},
    {TGT_MSG_TYPE__START_NET_TEST, contCmdObj_NetTest},
    {TGT_MSG_TYPE__GET_NET_TEST_RES, contCmdObj_GetNetTest},
    {TGT_MSG_TYPE__UPDATE_MULTIHEADS, contCmdObj_AddHeadGroup},
    {TGT_MSG_TYPE__GET_CON_STATE, contCmdObj_GetConState},
    {TGT_MSG_TYPE__CREATE_SNAP_END, contCmdObj_SnapEnd},
};

ContCmdHandler contCmd_FindObjHandler(UINT32 code)
{
    // A plain search in table order, where the first row with the code wins.
    for (const ContCmdObjHandlerRow &row : contCmdObjHandlers_G) {
        if (row.code == code) {
            return row.pHandler;
        }
    }
    // Device, comb and query handlers are asked in turn, each only when the one before had none. A
    // code in the table above therefore hides the same code in the later finders.
    ContCmdHandler pHandler = contCmd_FindDevHandler(code);
    if (pHandler == nullptr) {
        pHandler = contCmd_FindCombHandler(code);
    }
    // The query finder is the last to be asked, so its answer is returned as it is and callers
    // must be ready for NULL.
    return pHandler != nullptr ? pHandler : contCmd_FindQueryHandler(code);
}
