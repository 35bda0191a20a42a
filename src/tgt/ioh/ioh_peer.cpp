// The peer messages that keep the two copies of a comb in step, on the
// receiving server: the partner's dirty-region logs read and reset, the
// reverse rebuild's tooth walk, tooth lists read, cleaned and synchronised,
// spare-tooth notices and the hardening of pending-free teeth. The mirrored
// comb does the work; these handlers decide whether this server may do it
// for the sender, and hold the comb still while it runs.
//
// A record's own fields are checked before anything is taken: an offset
// that is not a tooth start, or lies past the comb, would lock and clean a
// tooth the sender never named, and a count past its table would read past
// the record.
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_head.h"
#include "cont/cont_rud.h"
#include "cont/cont_vtree.h"
#include "elock/elock.h"
#include "ioh/ioh.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

namespace {

// HIGH, or LOW with the " (dit)" suffix while tgt_dit__enabled is set.
MosTraceFrequency iohPeerDitFreq()
{
    return tgtInitParam_G.bDit ? MOS_FREQ_LOW : MOS_FREQ_HIGH;
}
const CHAR_A *iohPeerDitSuffix()
{
    return tgtInitParam_G.bDit ? " (dit)" : "";
}

// The comb's size itself is already outside. Only the start is tested, not the end of a range.
BOOL iohPeerInComb(UINT32 offsetInComb)
{
    return offsetInComb < combSizeInLbs_g;
}

// With a tooth of 2048 LBs, 4096 passes and 4100 fails with a remainder of 4. An aligned offset at
// or past the comb's end fails as well.
BOOL iohPeerIsToothStart(UINT32 offsetInComb)
{
    return iohPeerInComb(offsetInComb) && offsetInComb % PHY_DEV__TOOTH_LBS == 0;
}

// A 2234 request's length for its count: 148 + 8 n, n at most 64.
BOOL iohPeerSyncedLenOk(UINT32 numOfTeeth, UINT32 reqLen)
{
    // The count is limited first, so the product below stays small and cannot wrap. Three teeth
    // need exactly 148 + 24 = 172 bytes; a shorter or a longer request is refused.
    return numOfTeeth <= RAID__SYNC_MAX_TEETH &&
           reqLen == sizeof(TgtReq_SyncedCleanToothList) + numOfTeeth * (UINT32)sizeof(VtoOnDev);
}

// The comb's head and the tree that owns the offset (none is allowed); a
// comb's head outlives the comb.
struct IohPeerTree {
    Cont *pCont;
    ContHead *pHead;
    // Null when no tree owns the offset; the release then has only the head to give back.
    ContVtree *pContVtree;
};

// Takes two references, the head first and then the tree found through it. The returned tree may
// be used only until iohPeerReleaseTree, and it is null when the offset has no owner, so the
// callers pass on a null tree in that case.
Vtree *iohPeerAcquireTree(Cont *pCont, CombId combId, UINT32 offsetInComb, IohPeerTree *pTree)
{
    pTree->pCont = pCont;
    pTree->pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(combId));
    MOS_ASSERT_DESC(pTree->pHead != nullptr, "a comb without its head");
    pTree->pContVtree = cont_AcquireVtreeFromHead(pCont, pTree->pHead, offsetInComb);
    return pTree->pContVtree != nullptr ? contVtree_GetVtree(pTree->pContVtree) : nullptr;
}

// Gives the references back in reverse order, as the tree was reached through the head.
void iohPeerReleaseTree(IohPeerTree *pTree)
{
    if (pTree->pContVtree != nullptr) {
        cont_ReleaseVtree(pTree->pCont, pTree->pContVtree);
    }
    cont_ReleaseHead(pTree->pCont, pTree->pHead);
}

// Takes or drops the tooth for writing. Both calls must name the same tooth start, which the
// callers have checked before; a lock from an unaligned offset would reach into the neighbouring
// tooth.
void iohPeerLockTooth(Cont *pCont, IohComb *pComb, UINT32 offsetInComb, BOOL bLock)
{
    if (bLock) {
        elockComb_Lock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, PHY_DEV__TOOTH_LBS);
    } else {
        elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, PHY_DEV__TOOTH_LBS);
    }
}

// The generation check of a request: an older generation fails (traced as
// pWhat), a newer one is adopted when bAdopt.
BOOL iohPeerGenOk(RaidComb *pComb, CombGenNum cmdGen, BOOL bAdopt, const CHAR_A *pWhat)
{
    // Read before the validation, which may adopt a newer generation, so the trace shows what the
    // comb had when the request came.
    const CombGenNum combGen = raidComb_GetCombGenNum(pComb, TRUE);
    if (raidComb_ValidateCombGen(pComb, cmdGen, bAdopt)) {
        return TRUE;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "%s received request from old comb generation combId %lx combGen:%lu cmdGen:%lu",
              pWhat, pComb->combId, combGen, cmdGen);
    return FALSE;
}

// The secondary's part of a log read, under the whole-comb read lock.
BOOL iohPeerReadDrlLocked(RaidComb *pComb, const TgtReq_ReadCombDrl *pCmd, TgtRsp_ReadCombFineDrl *pRes,
                          BOOL bIsFine)
{
    // The log is not read at all when the hardening fails, so the partner gets a refusal and not a
    // log that ignores those teeth.
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read Drl %lx - Failed to harden pending free teeth  (dit)",
                  pComb->combId);
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, iohPeerDitFreq(), "Read Drl:combId=%lx, bAllTeeth=%u - %s%s", pCmd->combId,
              pCmd->bAllTeeth, bIsFine ? "Fine" : "Regular", iohPeerDitSuffix());
    return raidComb_ReadDrl(pComb, pRes, bIsFine);
}

// The checks of a log reset, in order, the pending-free teeth hardened last.
BOOL iohPeerResetAllowed(Cont *pCont, RaidComb *pComb, const TgtReq_ResetCombDrl *pCmd)
{
    // The role, the block and the device come before the generation check because that one may
    // adopt the sender's newer generation: a request refused by these three leaves the comb's
    // generation as it was.
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl -  %lx - Not secondary  (dit)", pCmd->combId);
        return FALSE;
    }
    if (cont_IsRudBlocked(pCont)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl %lx - RUD is blocked (dit)", pCmd->combId);
        return FALSE;
    }
    if (raidComb_IsDeviceInError(pComb)) {
        // The device error is passed on where that is still needed, and the reset is refused in
        // either case.
        raidComb_SendDeviceErrorIfNeeded(pComb);
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl %lx - Device Error  (dit)", pCmd->combId);
        return FALSE;
    }
    // The T-KAV test only picks the wording of the trace; the check itself is the same for both.
    if (!iohPeerGenOk(pComb, pCmd->combGenNum, TRUE,
                      raidComb_IsT(pComb) ? "Reset comb DRL at T-KAV -" : "Reset comb DRL at Secondary -")) {
        return FALSE;
    }
    // A failure here refuses the reset, but a generation adopted just above stays adopted.
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl %lx - Failed to harden pending free teeth  (dit)",
                  pCmd->combId);
        return FALSE;
    }
    return TRUE;
}

// The checks of a clean request after its tooth is locked.
Mos_RC iohPeerCleanLocked(RaidComb *pComb, const TgtReq_CleanToothList *pCmd, Vtree *pVtree)
{
    // Checked under the tooth lock, so no clean starts for an older generation. The count was held
    // against the size of vtoBuf before the lock was taken.
    if (!iohPeerGenOk(pComb, pCmd->combGenNum, TRUE, "Clean tooth list")) {
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    return raidComb_CleanToothList(pComb, pCmd->offsetInComb, pVtree, pCmd->numOfTeeth, pCmd->vtoBuf, TRUE, nullptr,
                                   nullptr);
}

Mos_RC iohPeerSyncedLocked(Cont *pCont, RaidComb *pComb, const TgtReq_SyncedCleanToothList *pReq,
                           TgtRsp_SyncedCleanToothList *pRsp)
{
    // Each refusal has its own code, tested in the order role, block, generation. A refused
    // request leaves the reply's count at the zero the caller put there.
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Synced Clean tooth list failed - %lx Not secondary (dit)",
                  pComb->combId);
        return MOS_RC__IO_FAULT_NOT_SEC;
    }
    if (cont_IsRudBlocked(pCont)) {
        return MOS_RC__IO_FAULT_BLOCKED;
    }
    if (!iohPeerGenOk(pComb, pReq->combGenNum, TRUE, "Synced Clean tooth list-")) {
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    // Both tables start directly behind their fixed records. The request's table is covered by the
    // length check in ioh_CheckPeerRecord; for the reply, the caller must provide room for the
    // local table behind the record.
    const VtoOnDev *pRemote = reinterpret_cast<const VtoOnDev *>(pReq + 1);
    VtoOnDev *pLocal = reinterpret_cast<VtoOnDev *>(pRsp + 1);
    UINT32 numOfTeeth = 0;
    // The flags from the message are turned into plain TRUE or FALSE, so any nonzero value counts
    // as set.
    const Mos_RC rc = raidComb_SyncedCleanToothListSec(pComb, pReq->offsetInComb, pReq->bByRemoteOnly != 0,
                                                       pReq->bHardenRemote != 0, pReq->numOfTeeth, pRemote,
                                                       pReq->zeroRefs, &numOfTeeth, pLocal);
    // Stored whatever the result is; a clean that fails before it sets the count reports zero
    // teeth.
    pRsp->numOfTeeth = numOfTeeth;
    return rc;
}

// Returns nothing: a notice that is refused or whose clean fails leaves only a trace. Unlike the
// log reset and the synced clean, this work belongs to the primary.
void iohPeerSpareLocked(Cont *pCont, RaidComb *pComb, const TgtReq_SpareToothNotif *pNotif, Vtree *pVtree)
{
    if (!raidComb_IsPrimary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Spare tooth notif failed - %lx Not primary (dit)", pComb->combId);
        return;
    }
    if (cont_IsRudBlocked(pCont)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Spare tooth notif-RUD is blocked combId %lx", pComb->combId);
        return;
    }
    // A notice is never a reason to move to another generation: only the
    // generation the sender and this primary share is cleaned.
    if (!iohPeerGenOk(pComb, pNotif->combGenNum, FALSE, "Spare tooth notif -")) {
        return;
    }
    const Mos_RC rc = raidComb_SyncedCleanToothListIntern(pComb, pNotif->offsetInComb, FALSE, FALSE, pVtree, nullptr, 0);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Spare tooth notif - synced clean failed,  combId %lx combGen:%lu cmdGen:%lu rc: %s",
                  pComb->combId, raidComb_GetCombGenNum(pComb, TRUE), pNotif->combGenNum, MOS_RC__GET_STR(rc));
    }
}

Mos_RC iohPeerHardenLocked(Cont *pCont, RaidComb *pComb, const TgtReq_HardenPendingFreeTeeth *pReq)
{
    // The same order of checks as in the synced clean. The caller holds the whole comb for reading
    // and has already seen that something is pending.
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        return MOS_RC__IO_FAULT_NOT_SEC;
    }
    if (cont_IsRudBlocked(pCont)) {
        return MOS_RC__IO_FAULT_BLOCKED;
    }
    if (!iohPeerGenOk(pComb, pReq->combGenNum, TRUE, "Harden pending free teeth")) {
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    return raidComb_HardenPendingFreeListIfNeeded(pComb);
}

// Null for any length but the exact one. The checks below test for null before they look at a
// field, so a short record is not read past its end.
template <typename Rec> const Rec *iohPeerRec(const void *pReq, UINT32 reqLen)
{
    return reqLen == sizeof(Rec) ? static_cast<const Rec *>(pReq) : nullptr;
}

} // namespace

// Looks only at the record, never at the comb, so it can run before anything is acquired. The
// synced clean's handler relies on it, because that handler is not given the length and cannot
// tell whether the table behind the record is complete.
Mos_RC ioh_CheckPeerRecord(UINT32 msgType, const void *pReq, UINT32 reqLen)
{
    BOOL bOk = TRUE;
    switch (msgType) {
    case TGT_MSG_TYPE__READ_COMB_BM: {
        // The old form lists only the dirty teeth; a request for all of them
        // is not one an old sender makes.
        const TgtReq_ReadCombDrl *p = iohPeerRec<TgtReq_ReadCombDrl>(pReq, reqLen);
        bOk = p != nullptr && p->bAllTeeth == 0;
        break;
    }
    case TGT_MSG_TYPE__READ_TOOTH_LIST: {
        const TgtReq_GetToothList *p = iohPeerRec<TgtReq_GetToothList>(pReq, reqLen);
        // Any offset inside the comb will do for a read, while the cleaning messages need a tooth
        // start because they lock from that offset.
        bOk = p != nullptr && iohPeerInComb(p->offsetInComb);
        break;
    }
    case TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST: {
        const TgtReq_CleanToothList *p = iohPeerRec<TgtReq_CleanToothList>(pReq, reqLen);
        bOk = p != nullptr && iohPeerIsToothStart(p->offsetInComb) && p->numOfTeeth <= RAID__TOOTH_LIST_MAX_TEETH;
        break;
    }
    case TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST: {
        const TgtReq_SyncedCleanToothList *p = static_cast<const TgtReq_SyncedCleanToothList *>(pReq);
        // The order matters: the count may be read only once the length is known to cover the
        // fixed record, and it then decides the full length.
        bOk = reqLen >= sizeof(*p) && iohPeerSyncedLenOk(p->numOfTeeth, reqLen) &&
              iohPeerIsToothStart(p->offsetInComb);
        break;
    }
    case TGT_MSG_TYPE__SPARE_TOOTH_NOTIF: {
        const TgtReq_SpareToothNotif *p = iohPeerRec<TgtReq_SpareToothNotif>(pReq, reqLen);
        bOk = p != nullptr && iohPeerIsToothStart(p->offsetInComb);
        break;
    }
    // Types without a case pass here with no check of their length.
    default:
        break;
    }
    if (!bOk) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Peer message %u of %u bytes refused: its record does not hold",
                  msgType, reqLen);
    }
    return bOk ? MOS_RC__SUCCESS : MOS_RC__INVALID;
}

// FALSE stands for a missing comb, a wrong role, a device in error, a failed hardening and a
// failed read alike; the sender cannot tell them apart. The reply record is not touched before the
// log read itself.
BOOL ioh_ReadCombDrl(Cont *pCont, const TgtReq_ReadCombDrl *pReadDrlCmd, TgtRsp_ReadCombFineDrl *pReadDrlRes,
                     BOOL bIsFine)
{
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pReadDrlCmd->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read Drl - No combId %lx (dit)", pReadDrlCmd->combId);
        return FALSE;
    }
    RaidComb *pComb = pIohComb->pRaid;
    BOOL bRes = FALSE;
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read Drl %lx - Not secondary  (dit)", pReadDrlCmd->combId);
    } else if (raidComb_IsDeviceInError(pComb)) {
        raidComb_SendDeviceErrorIfNeeded(pComb);
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Read Drl %lx - Device Error  (dit)", pReadDrlCmd->combId);
    } else {
        // One read lock covers the hardening and the log read together; taking it twice would let
        // a writer in between the two.
        elockComb_LockAll(pIohComb->pElock, FALSE);
        bRes = iohPeerReadDrlLocked(pComb, pReadDrlCmd, pReadDrlRes, bIsFine);
        elockComb_UnlockAll(pIohComb->pElock, FALSE);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return bRes;
}

// The answer is FALSE both when a check refuses the reset and when the reset itself fails. The
// comb's reference is given back on either way out.
BOOL ioh_ResetCombDrl(Cont *pCont, const TgtReq_ResetCombDrl *pResetDrlCmd)
{
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pResetDrlCmd->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl - No combID %lx (dit)", pResetDrlCmd->combId);
        return FALSE;
    }
    RaidComb *pComb = pIohComb->pRaid;
    BOOL bRes = iohPeerResetAllowed(pCont, pComb, pResetDrlCmd);
    if (bRes) {
        if (tgtInitParam_G.bDit) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Reset Drl %lx (dit)", pResetDrlCmd->combId);
        }
        bRes = raidComb_ResetDrl(pComb);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return bRes;
}

// Does not test the comb's role, and a missing comb answers the general ERROR where the other
// handlers use a code of their own.
Mos_RC ioh_GetCombNextTooth(Cont *pCont, const TgtReq_GetNextTooth *pGetNextToothCmd,
                            TgtRsp_GetNextTooth *pGetNextToothRes, HNetCon hCon)
{
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pGetNextToothCmd->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Get Next Comb Tooth %lx - No comb (dit)", pGetNextToothCmd->combId);
        return MOS_RC__ERROR;
    }
    if (tgtInitParam_G.bDit) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Get Next Comb Tooth %lx %d (dit)", pGetNextToothCmd->combId,
                  (INT32)pGetNextToothCmd->toothIndex);
    }
    RaidComb *pComb = pIohComb->pRaid;
    Mos_RC rc;
    // Tested before the generation, so a blocked server does not adopt a newer generation for a
    // walk it will not do.
    if (cont_IsRudBlocked(pCont)) {
        rc = MOS_RC__IO_FAULT_BLOCKED;
    } else if (!iohPeerGenOk(pComb, pGetNextToothCmd->combGenNum, TRUE, "Get next tooth")) {
        rc = MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    } else {
        // The walk's position comes from the request, so no state of it is kept here between two
        // calls. The connection is handed on together with the server's net.
        rc = raidReverseRebuild_GetNextTooth(pCont, pComb, pGetNextToothCmd->toothInComb, pGetNextToothCmd->toothIndex,
                                             pGetNextToothRes, &pCont->contNet.net, hCon);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}

Mos_RC ioh_ReadToothList(Cont *pCont, const TgtReq_GetToothList *pGetToothListCmd,
                         TgtRsp_GetToothList *pGetToothListRsp)
{
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pGetToothListCmd->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Get tooth list - No combId %lx (dit)", pGetToothListCmd->combId);
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    RaidComb *pComb = pIohComb->pRaid;
    Mos_RC rc;
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Get tooth list %lx - Not secondary  (dit)",
                  pGetToothListCmd->combId);
        rc = MOS_RC__IO_FAULT_NOT_SEC;
    } else if (!iohPeerInComb(pGetToothListCmd->offsetInComb)) {
        rc = MOS_RC__INVALID;
    } else {
        // The whole comb is locked although the list of one tooth is wanted, because the hardening
        // works on the comb and not on a single tooth.
        elockComb_LockAll(pIohComb->pElock, FALSE);
        if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Get tooth list %lx - Failed to harden pending free teeth  (dit)",
                      pGetToothListCmd->combId);
            // The list is not read in this case, so the sender gets a hard error and not a list
            // with unhardened frees behind it.
            rc = MOS_RC__IO_HARD_ERROR;
        } else {
            rc = raidComb_ReadToothList(pComb, pGetToothListCmd->offsetInComb, pGetToothListRsp);
        }
        elockComb_UnlockAll(pIohComb->pElock, FALSE);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}

// The role, the record and the block are settled before any lock; the generation is checked only
// under the tooth lock. Every path that acquired the comb leaves through the one release at the
// end.
Mos_RC ioh_CleanToothList(Cont *pCont, const TgtReq_CleanToothList *pCleanToothListCmd)
{
    const CombId combId = pCleanToothListCmd->combId;
    const UINT32 offsetInComb = pCleanToothListCmd->offsetInComb;
    IohComb *pIohComb = cont_AcquireIohComb(pCont, combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Clean tooth list - No comb ID %lx (dit)", combId);
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    RaidComb *pComb = pIohComb->pRaid;
    Mos_RC rc;
    if (!raidComb_IsSecondary(pComb, TRUE)) {
        rc = MOS_RC__IO_FAULT_NOT_SEC;
    } else if (!iohPeerIsToothStart(offsetInComb) || pCleanToothListCmd->numOfTeeth > RAID__TOOTH_LIST_MAX_TEETH) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Clean tooth on comb %lx, offset %u LBs is not at the beginning of tooth",
                  combId, offsetInComb);
        rc = MOS_RC__INVALID;
    } else if (cont_IsRudBlocked(pCont)) {
        rc = MOS_RC__IO_FAULT_BLOCKED;
    } else {
        // The tree is acquired before the tooth is locked and released after the unlock, so it
        // stays valid for the whole clean.
        IohPeerTree tree;
        Vtree *pVtree = iohPeerAcquireTree(pCont, combId, offsetInComb, &tree);
        iohPeerLockTooth(pCont, pIohComb, offsetInComb, TRUE);
        rc = iohPeerCleanLocked(pComb, pCleanToothListCmd, pVtree);
        iohPeerLockTooth(pCont, pIohComb, offsetInComb, FALSE);
        iohPeerReleaseTree(&tree);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}

Mos_RC ioh_HandleSyncedCleanToothListReq(Cont *pCont, const TgtReq_SyncedCleanToothList *pSyncedCleanToothListReq,
                                         TgtRsp_SyncedCleanToothList *pSyncedCleanToothListRsp)
{
    const TgtReq_SyncedCleanToothList *pReq = pSyncedCleanToothListReq;
    // Cleared before the first return, so each refusal sends a defined record with a count of
    // zero. Only the fixed record is cleared, not the table behind it.
    memset(pSyncedCleanToothListRsp, 0, sizeof(*pSyncedCleanToothListRsp));
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pReq->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "No comb ID %lx (dit)", pReq->combId);
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    Mos_RC rc;
    // The count is limited again here because it bounds the reading of the table behind the
    // request.
    if (!iohPeerIsToothStart(pReq->offsetInComb) || pReq->numOfTeeth > RAID__SYNC_MAX_TEETH) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "comb %lx, offset %u LBs is not at the beginning of tooth",
                  pReq->combId, pReq->offsetInComb);
        rc = MOS_RC__INVALID;
    } else {
        // No tree is acquired, in contrast to the plain clean: the secondary's part works from the
        // teeth and zeroRefs that the request carries.
        iohPeerLockTooth(pCont, pIohComb, pReq->offsetInComb, TRUE);
        rc = iohPeerSyncedLocked(pCont, pIohComb->pRaid, pReq, pSyncedCleanToothListRsp);
        iohPeerLockTooth(pCont, pIohComb, pReq->offsetInComb, FALSE);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}

// There is no result to return, so an unknown comb or a wrong offset ends in a trace alone. The
// order of tree and tooth lock is the same as in ioh_CleanToothList.
void ioh_HandleSpareToothNotif(Cont *pCont, const TgtReq_SpareToothNotif *pSpareToothNotif)
{
    const CombId combId = pSpareToothNotif->combId;
    const UINT32 offsetInComb = pSpareToothNotif->offsetInComb;
    MOS_TRACE(MOS_COMP_TGT_IOH, iohPeerDitFreq(), "Spare tooth notif - received request for comb %lx offset: %u randId: %u%s",
              combId, offsetInComb, pSpareToothNotif->randId, iohPeerDitSuffix());
    IohComb *pIohComb = cont_AcquireIohComb(pCont, combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "No comb ID %lx (dit)", combId);
        return;
    }
    if (!iohPeerIsToothStart(offsetInComb)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "comb %lx, offset %u LBs is not at the beginning of tooth", combId,
                  offsetInComb);
    } else {
        IohPeerTree tree;
        Vtree *pVtree = iohPeerAcquireTree(pCont, combId, offsetInComb, &tree);
        iohPeerLockTooth(pCont, pIohComb, offsetInComb, TRUE);
        iohPeerSpareLocked(pCont, pIohComb->pRaid, pSpareToothNotif, pVtree);
        iohPeerLockTooth(pCont, pIohComb, offsetInComb, FALSE);
        iohPeerReleaseTree(&tree);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
}

// Answers a question and cleans nothing itself, so it takes no extent lock.
Mos_RC ioh_IsSpareToothNotifAllowed(Cont *pCont, const TgtReq_IsSpareToothNotifAllowed *pIsNotifAllowedReq)
{
    const TgtReq_IsSpareToothNotifAllowed *pReq = pIsNotifAllowedReq;
    MOS_TRACE(MOS_COMP_TGT_IOH, iohPeerDitFreq(), "Is Allowed Spare tooth notif - comb %lx maxPendDelGen: %lu TGT ID: %lx randId: %u%s",
              pReq->combId, pReq->maxPendDelGen, pReq->tgtId, pReq->randId, iohPeerDitSuffix());
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pReq->combId);
    if (pIohComb == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "No comb ID %lx (dit)", pReq->combId);
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    RaidComb *pComb = pIohComb->pRaid;
    Mos_RC rc;
    if (!raidComb_IsPrimary(pComb, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Is spare tooth notif allowed failed - %lx Not primary (dit)",
                  pReq->combId);
        rc = MOS_RC__IO_FAULT_NOT_PRI;
    } else {
        // The decision is made from two generations, this comb's finished clean generation and the
        // highest pending one the sender names; its code is returned as it is.
        rc = raidComb_HandleIsSpareToothNotifAllowed(pComb, contComb_GetDoneCleanGen(pIohComb), pReq->maxPendDelGen,
                                                     pReq->tgtId);
        MOS_TRACE(MOS_COMP_TGT_IOH, iohPeerDitFreq(), "Is spare notif allowed for comb %lx maxPendDelGen: %lu rc: %s%s",
                  pReq->combId, pReq->maxPendDelGen, MOS_RC__GET_STR(rc), iohPeerDitSuffix());
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}

Mos_RC ioh_HardenPendingFreeTeeth(Cont *pCont, const TgtReq_HardenPendingFreeTeeth *pHardenReq)
{
    IohComb *pIohComb = cont_AcquireIohComb(pCont, pHardenReq->combId);
    if (pIohComb == nullptr) {
        return MOS_RC__IO_FAULT_NO_COMB;
    }
    RaidComb *pComb = pIohComb->pRaid;
    Mos_RC rc = MOS_RC__SUCCESS;
    // With nothing pending the answer is SUCCESS at once: no lock is taken, and the role, the
    // block and the generation are not looked at, so a newer generation is not adopted either.
    if (raidComb_HasPendingFreeList(pComb)) {
        // Locking the comb for reading is enough here, as it is for the hardening before a log or
        // list read; the checks run inside the lock, next to the work they allow.
        elockComb_LockAll(pIohComb->pElock, FALSE);
        rc = iohPeerHardenLocked(pCont, pComb, pHardenReq);
        elockComb_UnlockAll(pIohComb->pElock, FALSE);
    }
    cont_ReleaseIohComb(pCont, pIohComb);
    return rc;
}
